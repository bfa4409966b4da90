// meta_service.cpp: ZvoMetaServiceProcess, the background duties of one store.
//
// Setup checks a meta configuration and applies it: policy figures to the named store's meta,
// level and output to the engine's logger. A refused configuration is remembered: MainForPython
// answers its status until a Setup succeeds, rather than serve settings nobody asked for.
// MainForPython then runs the store's duties (reclaim abandoned allocations, evict segments above
// their high watermark, write figures to the log) every duty period until SIGINT or SIGTERM.
// The signal handler only stores the signal number in a lock-free atomic; the loop polls it
// between short sleeps, so nothing that is not async-signal-safe runs in the handler. The
// handlers that were in place are put back before MainForPython returns.
//
// With metrics_url or kv_events_enable, MainForPython also serves the metrics endpoint and
// publishes KV-cache events for its store while it runs (observe/service_observability.h); with
// the operator's console switched on (zvo_meta_console_enable), it serves the console's commands
// (observe/meta_console.h). The periodic figures are logged when they changed since the last
// line, not every period.
//
// None of this is required for a store to work: handles reclaim and evict lazily on their own.
#include <zvo/zelvo_store.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "clock.h"
#include "ha/change_journal.h"
#include "ha/change_mirror.h"
#include "ha/follow_secret.h"
#include "ha/meta_leadership.h"
#include "ha/standby_follower.h"
#include "local_settings.h"
#include "logging.h"
#include "meta.h"
#include "observe/meta_console.h"
#include "rpc/meta_server.h"
#include "observe/service_observability.h"
#include "store_url.h"

namespace qor::zvo {
namespace {

using engine::ServiceLogger;

std::atomic<int> g_stop_signal{0};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free flag");
std::atomic<bool> g_main_running{false};

extern "C" void OnStopSignal(int signal_number) {
  g_stop_signal.store(signal_number, std::memory_order_relaxed);
}

// Longest sleep between two looks at the stop flag.
constexpr std::chrono::milliseconds kPollStep{10};

// What MainForPython serves, besides the duties: nothing for an embedded store, an RPC address
// for tcp://.
struct Serving {
  std::string address;  // HOST:PORT; empty: in-process clients only
  bool tls = false;
  engine::TlsPaths tls_paths;
  engine::ha::HaSettings ha;  // ha_enable: serve only while elected leader on the config store
  // backup_enable (with ha_enable): standbys follow the leader's changes, and a successor keeps
  // the leases they carry.
  bool backup = false;
};

bool IsLoopbackHost(const std::string& address) {
  const std::string host = address.substr(0, address.rfind(':'));
  return host == "localhost" || host.rfind("127.", 0) == 0 || host == "[::1]";
}

int32_t CheckMetaConfig(const zvo_meta_service_config_t& config, std::string* store_name,
                        Serving* serving, std::string* why) {
  if (config.record_magic != ZVO_META_CONFIG_MAGIC ||
      config.record_size != sizeof(zvo_meta_service_config_t)) {
    *why = "the meta configuration record has another layout";
    return ZVO_EINVAL;
  }
  std::string url = engine::RecordText(config.meta_service_url);
  if (url.empty()) url = "local://default";
  engine::StoreUrl parsed;
  if (!engine::ParseStoreUrl(url, &parsed, why)) return ZVO_EINVAL;
  if (parsed.scheme == "tcp") {
    if (!engine::CheckHostPort(parsed.address, why)) {
      *why = "meta_service_url: " + *why;
      return ZVO_EINVAL;
    }
    serving->address = parsed.address;
    serving->tls = config.tls_enable;
    serving->tls_paths = {engine::RecordText(config.tls_ca_path),
                          engine::RecordText(config.tls_ca_crl_path),
                          engine::RecordText(config.tls_cert_path),
                          engine::RecordText(config.tls_key_path),
                          engine::RecordText(config.tls_key_pass_path),
                          engine::RecordText(config.tls_decrypter_path)};
    *store_name = url;
  } else if (parsed.scheme == "local") {
    *store_name = parsed.address;
  } else {
    *why = "meta_service_url '" + url + "': scheme '" + parsed.scheme +
           "' is not served by this build (use local://NAME or tcp://HOST:PORT)";
    return ZVO_EPROTONOSUPPORT;
  }
  if (!engine::ha::ReadHaSettings(config, url, &serving->ha, why)) return ZVO_EINVAL;
  serving->backup = config.backup_enable;
  if (config.evict_threshold_high > 100 || config.evict_threshold_low > 100) {
    *why = "eviction thresholds are percentages (0 to 100)";
    return ZVO_EINVAL;
  }
  if (config.evict_threshold_low > config.evict_threshold_high) {
    *why = "evict_threshold_low is above evict_threshold_high";
    return ZVO_EINVAL;
  }
  if (config.lease_ttl_ms == 0 || config.alloc_reclaim_ms == 0 || config.duty_period_ms == 0) {
    *why = "lease_ttl_ms, alloc_reclaim_ms and duty_period_ms must be above 0";
    return ZVO_EINVAL;
  }
  if (config.log_level < ZVO_LOG_DEBUG || config.log_level > ZVO_LOG_ERROR) {
    *why = "log_level code " + std::to_string(config.log_level) + " is not 0 to 3";
    return ZVO_EINVAL;
  }
  if (config.log_output_target < ZVO_LOG_TARGET_SCREEN ||
      config.log_output_target > ZVO_LOG_TARGET_BOTH) {
    *why = "log_output_target code " + std::to_string(config.log_output_target) +
           " is not 0 to 2";
    return ZVO_EINVAL;
  }
  if (config.log_output_target != ZVO_LOG_TARGET_SCREEN) {
    if (engine::RecordText(config.log_path).empty()) {
      *why = "logging to a file needs a log_path";
      return ZVO_EINVAL;
    }
    if (config.log_rotation_file_size <= 0 || config.log_rotation_file_count < 0) {
      *why = "log rotation needs a positive file size and a file count of 0 or more";
      return ZVO_EINVAL;
    }
  }
  engine::ObservabilitySettings observability;
  return engine::ParseObservability(config, &observability, why);
}

// Guards the creation of every process object's Impl (they are zero-initialised statics).
std::mutex& ProcessMutex() {
  static std::mutex* mutex = new std::mutex();
  return *mutex;
}

}  // namespace

class ZvoMetaServiceProcess::Impl {
 public:
  std::mutex mutex;
  std::shared_ptr<engine::Meta> meta;  // guarded by mutex
  uint32_t duty_period_ms = 100;       // guarded by mutex
  uint32_t stats_interval_ms = 0;      // guarded by mutex
  Serving serving;                     // guarded by mutex
  engine::ObservabilitySettings observability;  // guarded by mutex
  // The status of the last Setup when it failed (0 otherwise) and why: MainForPython answers it
  // instead of serving settings nobody asked for, until a Setup succeeds.
  int32_t setup_failure = 0;     // guarded by mutex
  std::string setup_failure_why;  // guarded by mutex
};

int32_t ZvoMetaServiceProcess::Setup(const zvo_meta_service_config_t& config) {
  Impl* impl;
  {
    std::lock_guard<std::mutex> lock(ProcessMutex());
    if (impl_ == nullptr) impl_ = new Impl();  // lives as long as the process object
    impl = impl_;
  }
  auto refuse = [impl](int32_t status, std::string why) {
    ServiceLogger().error("meta service Setup refused: {}", why);
    std::lock_guard<std::mutex> lock(impl->mutex);
    impl->setup_failure = status;
    impl->setup_failure_why = std::move(why);
    return status;
  };
  std::string store_name;
  Serving serving;
  std::string why;
  const int32_t status = CheckMetaConfig(config, &store_name, &serving, &why);
  if (status != ZVO_OK) return refuse(status, why);
  if (!engine::SetLogOutput(config.log_output_target, engine::RecordText(config.log_path),
                            static_cast<uint64_t>(config.log_rotation_file_size),
                            static_cast<uint32_t>(config.log_rotation_file_count), &why)) {
    return refuse(ZVO_EINVAL, "cannot open the log file: " + why);
  }
  engine::SetServiceLogLevel(engine::LevelOfCode(config.log_level));
  std::shared_ptr<engine::Meta> meta = engine::MetaRegistry::Get(store_name);
  meta->ApplyConfig(config);
  engine::ObservabilitySettings observability;
  engine::ParseObservability(config, &observability, &why);  // checked above
  std::lock_guard<std::mutex> lock(impl->mutex);
  impl->observability = std::move(observability);
  impl->meta = std::move(meta);
  impl->duty_period_ms = config.duty_period_ms;
  impl->stats_interval_ms = config.stats_interval_ms;
  impl->serving = std::move(serving);
  impl->setup_failure = ZVO_OK;
  impl->setup_failure_why.clear();
  return ZVO_OK;
}

int32_t ZvoMetaServiceProcess::MainForPython() {
  Impl* impl;
  {
    std::lock_guard<std::mutex> lock(ProcessMutex());
    impl = impl_;
  }
  if (impl == nullptr) {
    // Never set up: run the default store with the default figures.
    const int32_t status = Setup(create_default_meta_config());
    if (status != ZVO_OK) return status;
    std::lock_guard<std::mutex> lock(ProcessMutex());
    impl = impl_;
  }
  {
    std::lock_guard<std::mutex> lock(impl->mutex);
    if (impl->setup_failure != ZVO_OK) {
      ServiceLogger().error("meta service cannot start: the last Setup failed ({}): {}",
                            impl->setup_failure, impl->setup_failure_why);
      return impl->setup_failure;
    }
  }
  if (g_main_running.exchange(true)) {
    ServiceLogger().error("meta service is already running in this process");
    return ZVO_EBUSY;
  }
  std::string store_name;
  std::unique_ptr<engine::ServiceObservability> observability;
  std::unique_ptr<engine::MetaServer> server;
  engine::ha::HaSettings ha;
  bool backup = false;
  std::string serving_address;  // what this service serves (or will, once elected)
  {
    std::lock_guard<std::mutex> lock(impl->mutex);
    store_name = impl->meta->name();
    std::string why;
    const int32_t observed =
        engine::ServiceObservability::Start(impl->observability, impl->meta, &observability, &why);
    if (observed != ZVO_OK) {
      ServiceLogger().error("meta service for store {} cannot start: {}", store_name, why);
      g_main_running.store(false);
      return observed;
    }
    const Serving& serving = impl->serving;
    ha = serving.ha;
    backup = serving.backup && ha.enabled;
    if (serving.backup && !ha.enabled) {
      ServiceLogger().warn("meta service: backup_enable does nothing without ha_enable (there is "
                           "no standby to follow this service)");
    }
    serving_address =
        serving.address.empty() ? "local://" + store_name : "tcp://" + serving.address;
    if (!serving.address.empty() && !ha.enabled) {  // a standby serves once elected (below)
      const int32_t started = engine::MetaServer::Start(serving.address, impl->meta, serving.tls,
                                                        serving.tls_paths, &server, &why);
      if (started != ZVO_OK) {
        ServiceLogger().error("meta service cannot start: {}", why);
        g_main_running.store(false);
        return started;
      }
    }
  }
  // The operator's console, when switched on, for the meta of the last Setup; `role` says what
  // the service is at each command.
  auto start_console = [impl](engine::RoleSource role) -> std::unique_ptr<engine::MetaConsole> {
    std::string console_name;
    if (!engine::MetaConsole::Requested(&console_name)) return nullptr;
    std::shared_ptr<engine::Meta> meta;
    {
      std::lock_guard<std::mutex> lock(impl->mutex);
      meta = impl->meta;
    }
    std::string why;
    auto console =
        engine::MetaConsole::Start(std::move(meta), console_name, std::move(role), &why);
    if (console) {
      ServiceLogger().info("meta service: operator's console on: agent \"{}\" connects to the "
                           "console tool on 127.0.0.1:7002 (`consolet`)",
                           console_name);
    } else {
      ServiceLogger().warn("meta service: no operator's console: {}", why);
    }
    return console;
  };
  // The stop signals are taken once everything started (a failure above leaves the process's
  // handlers alone) and before the service says it listens: a signal sent once it says so
  // stops it.
  g_stop_signal.store(0);
  struct sigaction stop = {};
  stop.sa_handler = OnStopSignal;
  sigemptyset(&stop.sa_mask);
  struct sigaction old_int = {};
  struct sigaction old_term = {};
  sigaction(SIGINT, &stop, &old_int);
  sigaction(SIGTERM, &stop, &old_term);
  // ---- among standbys (ha_enable): serve once elected, stop when no longer leading ----
  std::shared_ptr<engine::ha::MetaLeadership> leadership;
  std::unique_ptr<engine::MetaConsole> console;  // goes before the leadership it asks
  if (ha.enabled) {
    std::string why;
    // A term that ends on its own lets go of the clients' memory at once, before another
    // service can have been elected and placed objects where this one's are.
    std::shared_ptr<engine::Meta> led;
    {
      std::lock_guard<std::mutex> lock(impl->mutex);
      led = impl->meta;
    }
    leadership = engine::ha::MetaLeadership::Start(
        ha, [led] { led->Relinquish(); }, &why);
    int32_t failed = leadership ? ZVO_OK : ZVO_EINVAL;
    if (!leadership) ServiceLogger().error("meta service cannot stand for leader: {}", why);
    if (leadership) {
      // A standby's console answers while it waits (role, log_level). Whether this service
      // leads is its own atomic deadline; who else leads is asked of the config store only
      // when `role` wants it (one read, bounded by the config store client's call deadline).
      const std::weak_ptr<engine::ha::MetaLeadership> weak = leadership;
      // With backup_enable, the wait follows the leader's changes into a mirror.
      const std::shared_ptr<engine::ChangeMirror> mirror =
          backup ? std::make_shared<engine::ChangeMirror>() : nullptr;
      console = start_console([weak, ha, mirror](engine::RoleDetail detail) {
        engine::ServiceRole role;
        role.address = ha.address;
        role.config_store = ha.store.url;
        role.state = engine::ServiceRole::State::kStandby;
        const auto election = weak.lock();
        engine::ha::LeaderTerm term;
        if (!election) {
          role.leader_unknown = "the service is stopping";
        } else if (election->Leading(&term)) {
          role.state = engine::ServiceRole::State::kLeader;
          role.epoch = term.epoch;
        } else if (detail == engine::RoleDetail::kWithLeader &&
                   election->CurrentLeader(&term, &role.leader_unknown)) {
          role.leader = term.address;
          role.leader_epoch = term.epoch;
        }
        if (mirror && role.state == engine::ServiceRole::State::kStandby &&
            detail == engine::RoleDetail::kWithLeader) {
          const engine::ChangeMirror::Figures figures = mirror->figures(engine::NowMs());
          role.mirror_kept = true;
          role.mirror_synced = figures.synced;
          role.mirror_epoch = figures.term;
          role.mirror_objects = figures.objects;
          role.mirror_leased = figures.leased;
        }
        return role;
      });
      ServiceLogger().info("meta service for store {} standing by for leadership on {}",
                           store_name, ha.store.url);
      std::unique_ptr<engine::ha::StandbyFollower> follower;
      if (mirror) {
        engine::ha::FollowerSettings follow;
        follow.own_address = ha.address;
        {
          std::lock_guard<std::mutex> lock(impl->mutex);
          follow.tls = impl->serving.tls;
          follow.tls_paths = impl->serving.tls_paths;
        }
        follower = engine::ha::StandbyFollower::Start(leadership, std::move(follow), mirror, &why);
        if (!follower) {
          ServiceLogger().error("meta service cannot follow the leader's changes: {}", why);
          failed = ZVO_EINVAL;
        }
      }
      while (failed == ZVO_OK && g_stop_signal.load(std::memory_order_relaxed) == 0 &&
             !leadership->Leading()) {
        std::this_thread::sleep_for(kPollStep);
      }
      follower.reset();  // the stream's last batch is in before the successor serves
      if (mirror) {
        ServiceLogger().info("meta service: {} objects of epoch {} mirrored; their leases hold "
                             "as clients rejoin",
                             mirror->size(), mirror->term());
        led->InheritLeases([mirror](const std::string& key, uint64_t stamp) {
          return mirror->LeaseEnd(key, stamp);
        });
      }
    }
    engine::ha::LeaderTerm term;
    if (failed == ZVO_OK && leadership && leadership->Leading(&term)) {
      engine::FollowSettings follow;
      if (backup) {
        follow.journal = std::make_shared<engine::ChangeJournal>();
        follow.secret = engine::ha::NewFollowSecret();
        if (!leadership->PublishFollowSecret(term, follow.secret, &why)) {
          ServiceLogger().warn("meta service: no standby can follow this term's changes: the "
                               "config store did not take its follow secret: {}",
                               why);
        }
      }
      std::lock_guard<std::mutex> lock(impl->mutex);
      const Serving& serving = impl->serving;
      failed = engine::MetaServer::Start(serving.address, led, serving.tls,
                                         serving.tls_paths, &server, &why,
                                         static_cast<uint64_t>(term.epoch),
                                         [election = leadership.get()] {
                                           return election->Leading();
                                         },
                                         std::move(follow));
      if (failed != ZVO_OK) ServiceLogger().error("meta service cannot start: {}", why);
    }
    if (failed != ZVO_OK) {
      console.reset();
      leadership.reset();
      observability.reset();
      sigaction(SIGINT, &old_int, nullptr);
      sigaction(SIGTERM, &old_term, nullptr);
      g_main_running.store(false);
      return failed;
    }
  }
  {
    std::lock_guard<std::mutex> lock(impl->mutex);
    const Serving& serving = impl->serving;
    if (server) {
      if (!serving.tls && !IsLoopbackHost(serving.address)) {
        ServiceLogger().warn("meta service listens on {} without TLS: anyone who reaches that "
                             "address can use and change the store (set tls_enable)",
                             serving.address);
      }
      ServiceLogger().info("meta service listening on {}{}", serving.address,
                           serving.tls ? " (TLS, client certificates required)" : "");
    }
  }
  if (!ha.enabled) {  // a standby's console started above
    console = start_console([serving_address](engine::RoleDetail) {
      engine::ServiceRole role;
      role.address = serving_address;
      return role;
    });
  }
  ServiceLogger().info("meta service for store {} running", store_name);
  uint64_t next_duty = 0;
  uint64_t next_figures = engine::NowMs();
  std::string last_figures;
  bool lost_leadership = false;
  while (g_stop_signal.load(std::memory_order_relaxed) == 0) {
    if (leadership && !leadership->Leading()) {
      lost_leadership = true;  // stop serving at once; a fresh start stands by again
      break;
    }
    std::shared_ptr<engine::Meta> meta;
    uint32_t duty_period_ms;
    uint32_t stats_interval_ms;
    {
      // Setup may run on another thread meanwhile: take its latest figures every round.
      std::lock_guard<std::mutex> lock(impl->mutex);
      meta = impl->meta;
      duty_period_ms = impl->duty_period_ms;
      stats_interval_ms = impl->stats_interval_ms;
    }
    const uint64_t now = engine::NowMs();
    if (now >= next_duty) {
      meta->RunDuties();
      if (server) server->Settle();
      next_duty = now + duty_period_ms;
    }
    if (stats_interval_ms != 0 && now >= next_figures) {
      std::string figures = meta->Figures();
      if (figures != last_figures) ServiceLogger().info("{}", figures);
      last_figures = std::move(figures);
      next_figures = now + stats_interval_ms;
    }
    std::this_thread::sleep_for(kPollStep);
  }
  console.reset();
  if (lost_leadership && server) {
    // The step-down let go already, unless the deadline was seen here first.
    server->meta()->Relinquish();
  }
  if (server) server->Stop();
  leadership.reset();  // after serving ended: hands the election key to a standby
  observability.reset();  // sends the events still queued
  const int signal_number = g_stop_signal.load();
  sigaction(SIGINT, &old_int, nullptr);
  sigaction(SIGTERM, &old_term, nullptr);
  g_main_running.store(false);
  if (lost_leadership) {
    ServiceLogger().error("meta service for store {} stopped: it is no longer the leader (its "
                          "config store lease could not be kept)", store_name);
    return ZVO_ENOTCONN;
  }
  ServiceLogger().info("meta service for store {} stopped by signal {}", store_name, signal_number);
  return ZVO_OK;
}

}  // namespace qor::zvo
