// meta_console.cpp: the operator's console of a meta service (see meta_console.h).
#include "observe/meta_console.h"

#include <consolet.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <vector>

#include "logging.h"
#include "rpc/local_socket.h"

namespace qor::zvo::engine {
namespace {

constexpr size_t kDefaultKeyLimit = 100;
constexpr size_t kMaxKeyLimit = 10000;  // bounds the copy of keys one listing makes

std::mutex g_mutex;
std::string g_requested_name;        // guarded by g_mutex; empty: the console is off
std::shared_ptr<Meta> g_meta;        // guarded by g_mutex; the meta the commands serve
RoleSource g_role;                   // guarded by g_mutex; null: the only service
bool g_running = false;              // guarded by g_mutex

// The service's role in `detail` (see RoleDetail); the only service when there is no source.
ServiceRole CurrentRole(RoleDetail detail) {
  RoleSource role;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    role = g_role;
  }
  return role ? role(detail) : ServiceRole{};  // called unlocked: it may ask the config store
}

// The meta the store's commands read, or null (the reason printed) when the service does not
// serve one: it stopped, or it stands by.
std::shared_ptr<Meta> ServingMeta() {
  std::shared_ptr<Meta> meta;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    meta = g_meta;
  }
  if (!meta) {
    cli_print_buffer("the meta service is not running\n");
    return nullptr;
  }
  // The state alone: a refusal needs no config store, and must not wait for one.
  if (CurrentRole(RoleDetail::kState).state == ServiceRole::State::kStandby) {
    cli_print_buffer("this meta service stands by and serves no store until it is elected; "
                     "`role` names the leader\n");
    return nullptr;
  }
  return meta;
}

// ---- output ------------------------------------------------------------------------------------

// Hands `text` to the console in pieces the library takes whole (it cuts one call at 8191 bytes).
void Emit(const std::string& text) {
  constexpr size_t kPiece = 8000;
  for (size_t at = 0; at < text.size(); at += kPiece) {
    const std::string piece = text.substr(at, kPiece);
    cli_print_buffer("%s", piece.c_str());
  }
}

std::string Bytes(uint64_t bytes) {
  static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes);
  size_t unit = 0;
  while (value >= 1024 && unit + 1 < sizeof kUnits / sizeof kUnits[0]) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  if (unit == 0) {
    std::snprintf(text, sizeof text, "%" PRIu64 " B", bytes);
  } else {
    std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
  }
  return text;
}

std::string Percent(uint64_t part, uint64_t whole) {
  if (whole == 0) return "-";
  char text[16];
  std::snprintf(text, sizeof text, "%.0f%%", 100.0 * static_cast<double>(part) /
                                                 static_cast<double>(whole));
  return text;
}

const char* TierName(zvo_media medium) { return medium == ZVO_MEDIA_DRAM ? "dram" : "device"; }

bool ValidUtf8(const std::string& text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    size_t more;
    if (c < 0x80) {
      more = 0;
    } else if ((c >> 5) == 0x6) {
      more = 1;
    } else if ((c >> 4) == 0xE) {
      more = 2;
    } else if ((c >> 3) == 0x1E) {
      more = 3;
    } else {
      return false;
    }
    if (more > text.size() - i - 1) return false;
    for (size_t k = 1; k <= more; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) >> 6) != 0x2) return false;
    }
    i += more + 1;
  }
  return true;
}

// A JSON string: quotes, backslashes and control characters escaped; text that is not UTF-8
// has its bytes from 0x80 up written as \u0080..\u00ff (so the JSON stays valid).
std::string Json(const std::string& text) {
  const bool utf8 = ValidUtf8(text);
  std::string out = "\"";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    char escaped[8];
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20 || (c >= 0x80 && !utf8)) {
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

// ---- arguments ---------------------------------------------------------------------------------

// The words of a command without --json; `json` tells whether it was there.
std::vector<std::string> Words(int argc, char** argv, bool* json) {
  std::vector<std::string> words;
  *json = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--json") == 0) {
      *json = true;
    } else {
      words.emplace_back(argv[i]);
    }
  }
  return words;
}

// ---- where a client's memory is ----------------------------------------------------------------

// Mapping start -> file, from this process's table of mappings: a client's shared segment is
// the memfd zelvo-<pid>-... that this process maps ("/memfd:zelvo-<pid>-N (deleted)").
std::map<uintptr_t, std::string> MappedFiles() {
  std::map<uintptr_t, std::string> files;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    const size_t slash = line.find('/');
    if (slash == std::string::npos) continue;
    files[static_cast<uintptr_t>(std::strtoull(line.c_str(), nullptr, 16))] = line.substr(slash);
  }
  return files;
}

struct Whereabouts {
  std::string host = "-";
  std::string pid = "-";
  // ip:port its calls came from when it joined; "local" through the service's local socket
  std::string address = "-";
};

// A peer address in gRPC's form ("ipv4:A.B.C.D:PORT", "ipv6:[ADDR]:PORT") as ip:port; a
// connection to the service's Unix-domain socket as "local".
std::string HostPort(const std::string& peer) {
  if (IsLocalSocketPeer(peer)) return "local";
  for (const char* scheme : {"ipv4:", "ipv6:"}) {
    if (peer.compare(0, std::strlen(scheme), scheme) == 0) return peer.substr(std::strlen(scheme));
  }
  return peer.empty() ? "-" : peer;
}

Whereabouts Locate(const Meta::ServiceView& service,
                   const std::map<uintptr_t, std::string>& files) {
  Whereabouts where;
  where.address = HostPort(service.address);
  // The process the service identified at its join, when it did (a client of this host).
  if (service.pid > 0) where.pid = std::to_string(service.pid);
  for (const Meta::TierView& tier : service.tiers) {
    if (!tier.stamped) {  // memory of this process: a handle of the service process itself
      where.host = "this process";
      where.pid = std::to_string(getpid());
      return where;
    }
    const auto file = files.find(reinterpret_cast<uintptr_t>(tier.base));
    if (file == files.end()) {  // a stamped copy kept for a segment of another host
      where.host = "other host";
      return where;
    }
    where.host = "this host";
    const std::string prefix = "/memfd:zelvo-";
    if (service.pid <= 0 && file->second.compare(0, prefix.size(), prefix) == 0) {
      const std::string rest = file->second.substr(prefix.size());
      const std::string pid = rest.substr(0, rest.find('-'));
      if (!pid.empty() && pid.find_first_not_of("0123456789") == std::string::npos) {
        where.pid = pid;
      }
    }
    return where;
  }
  if (service.pid > 0) where.host = "this host";  // a client of this host without memory
  return where;  // a client without memory of its own
}

// ---- the commands ------------------------------------------------------------------------------

int CmdStat(int argc, char** argv) {
  bool json;
  if (!Words(argc, argv, &json).empty()) {
    cli_show_usage_and_error("stat takes no arguments");
    return -1;
  }
  const std::shared_ptr<Meta> meta = ServingMeta();
  if (!meta) return -1;
  const Meta::StoreView view = meta->Inspect();
  uint64_t capacity[2] = {0, 0};
  uint64_t used[2] = {0, 0};
  for (const auto& service : view.services) {
    for (const auto& tier : service.tiers) {
      capacity[tier.medium] += tier.capacity;
      used[tier.medium] += tier.used;
    }
  }
  std::ostringstream out;
  if (json) {
    out << "{\"store\":" << Json(meta->name()) << ",\"clients\":" << view.services.size()
        << ",\"objects\":" << view.objects << ",\"bytes\":" << view.bytes
        << ",\"leased\":" << view.leased
        << ",\"pending_allocations\":" << view.pending_allocations
        << ",\"evicted\":" << view.evicted << ",\"reclaimed\":" << view.reclaimed
        << ",\"tiers\":{";
    for (int medium : {ZVO_MEDIA_DRAM, ZVO_MEDIA_DEVICE}) {
      out << (medium == ZVO_MEDIA_DRAM ? "" : ",") << "\""
          << TierName(static_cast<zvo_media>(medium)) << "\":{\"capacity\":" << capacity[medium]
          << ",\"used\":" << used[medium] << "}";
    }
    out << "},\"per_client\":[";
    for (size_t s = 0; s < view.services.size(); ++s) {
      const auto& service = view.services[s];
      out << (s ? "," : "") << "{\"id\":" << service.id << ",\"name\":" << Json(service.backend_id)
          << ",\"tiers\":[";
      for (size_t t = 0; t < service.tiers.size(); ++t) {
        const auto& tier = service.tiers[t];
        out << (t ? "," : "") << "{\"tier\":\"" << TierName(tier.medium)
            << "\",\"segment\":" << tier.segment_id << ",\"capacity\":" << tier.capacity
            << ",\"used\":" << tier.used << ",\"objects\":" << tier.objects
            << ",\"bytes\":" << tier.bytes << "}";
      }
      out << "]}";
    }
    out << "]}\n";
    Emit(out.str());
    return 0;
  }
  out << "store " << meta->name() << ": " << view.services.size() << " clients, "
      << view.objects << " objects (" << Bytes(view.bytes) << "), " << view.leased
      << " leased, " << view.pending_allocations << " unfinished allocations; evicted "
      << view.evicted << ", reclaimed " << view.reclaimed << " since start\n";
  char line[256];
  std::snprintf(line, sizeof line, "%-8s %12s %12s %6s\n", "tier", "capacity", "used", "use");
  out << line;
  for (int medium : {ZVO_MEDIA_DRAM, ZVO_MEDIA_DEVICE}) {
    std::snprintf(line, sizeof line, "%-8s %12s %12s %6s\n",
                  TierName(static_cast<zvo_media>(medium)), Bytes(capacity[medium]).c_str(),
                  Bytes(used[medium]).c_str(), Percent(used[medium], capacity[medium]).c_str());
    out << line;
  }
  std::snprintf(line, sizeof line, "%-6s %-16s %-6s %8s %9s %12s %12s %12s %6s\n", "client",
                "name", "tier", "segment", "objects", "bytes", "used", "capacity", "use");
  out << line;
  for (const auto& service : view.services) {
    if (service.tiers.empty()) {
      std::snprintf(line, sizeof line, "%-6d %-16.16s %-6s\n", service.id,
                    service.backend_id.empty() ? "-" : service.backend_id.c_str(), "none");
      out << line;
    }
    for (const auto& tier : service.tiers) {
      std::snprintf(line, sizeof line, "%-6d %-16.16s %-6s %8u %9" PRIu64 " %12s %12s %12s %6s\n",
                    service.id, service.backend_id.empty() ? "-" : service.backend_id.c_str(),
                    TierName(tier.medium), tier.segment_id, tier.objects,
                    Bytes(tier.bytes).c_str(), Bytes(tier.used).c_str(),
                    Bytes(tier.capacity).c_str(), Percent(tier.used, tier.capacity).c_str());
      out << line;
    }
  }
  Emit(out.str());
  return 0;
}

int CmdClients(int argc, char** argv) {
  bool json;
  if (!Words(argc, argv, &json).empty()) {
    cli_show_usage_and_error("clients takes no arguments");
    return -1;
  }
  const std::shared_ptr<Meta> meta = ServingMeta();
  if (!meta) return -1;
  const Meta::StoreView view = meta->Inspect();
  const std::map<uintptr_t, std::string> files = MappedFiles();
  std::ostringstream out;
  char line[256];
  if (json) {
    out << "[";
  } else {
    std::snprintf(line, sizeof line, "%-6s %-16s %-12s %-8s %8s %9s %12s  %s\n", "id", "name",
                  "host", "pid", "segments", "objects", "bytes", "address");
    out << line;
  }
  for (size_t s = 0; s < view.services.size(); ++s) {
    const auto& service = view.services[s];
    const Whereabouts where = Locate(service, files);
    uint64_t objects = 0;
    uint64_t bytes = 0;
    std::string segments;
    for (const auto& tier : service.tiers) {
      objects += tier.objects;
      bytes += tier.bytes;
      segments += (segments.empty() ? "" : ",") + std::to_string(tier.segment_id);
    }
    if (json) {
      out << (s ? "," : "") << "{\"id\":" << service.id << ",\"name\":" << Json(service.backend_id)
          << ",\"host\":" << Json(where.host) << ",\"pid\":"
          << (where.pid == "-" ? "null" : where.pid) << ",\"segments\":[" << segments
          << "],\"objects\":" << objects << ",\"bytes\":" << bytes << ",\"address\":"
          << (where.address == "-" ? "null" : Json(where.address)) << "}";
    } else {
      std::snprintf(line, sizeof line, "%-6d %-16.16s %-12s %-8s %8s %9" PRIu64 " %12s  %s\n",
                    service.id, service.backend_id.empty() ? "-" : service.backend_id.c_str(),
                    where.host.c_str(), where.pid.c_str(),
                    segments.empty() ? "-" : segments.c_str(), objects, Bytes(bytes).c_str(),
                    where.address.c_str());
      out << line;
    }
  }
  out << (json ? "]\n" : "");
  Emit(out.str());
  return 0;
}

int CmdKeys(int argc, char** argv) {
  bool json;
  const std::vector<std::string> words = Words(argc, argv, &json);
  if (words.size() > 2) {
    cli_show_usage_and_error("keys takes at most a prefix and a limit");
    return -1;
  }
  const std::string prefix = words.empty() ? "" : words[0];
  uint32_t limit = kDefaultKeyLimit;
  if (words.size() == 2 && (cli_parse_u32(words[1].c_str(), &limit) != 0 || limit == 0 ||
                            limit > kMaxKeyLimit)) {
    cli_show_usage_and_error("LIMIT must be a number of 1 to %zu: %s", kMaxKeyLimit,
                             words[1].c_str());
    return -1;
  }
  const std::shared_ptr<Meta> meta = ServingMeta();
  if (!meta) return -1;
  size_t matched = 0;
  const std::vector<std::string> keys = meta->ListKeys(prefix, limit, &matched);
  std::ostringstream out;
  if (json) {
    out << "{\"prefix\":" << Json(prefix) << ",\"matched\":" << matched << ",\"keys\":[";
    for (size_t i = 0; i < keys.size(); ++i) out << (i ? "," : "") << Json(keys[i]);
    out << "]}\n";
  } else {
    for (const std::string& key : keys) out << key << "\n";
    out << keys.size() << " of " << matched << " keys"
        << (prefix.empty() ? "" : " starting with \"" + prefix + "\"")
        << (keys.size() < matched ? " (keys PREFIX LIMIT shows more)" : "") << "\n";
  }
  Emit(out.str());
  return 0;
}

int CmdKey(int argc, char** argv) {
  bool json;
  const std::vector<std::string> words = Words(argc, argv, &json);
  if (words.size() != 1) {
    cli_show_usage_and_error("key takes one key");
    return -1;
  }
  const std::shared_ptr<Meta> meta = ServingMeta();
  if (!meta) return -1;
  Meta::KeyView view;
  std::ostringstream out;
  if (!meta->InspectKey(words[0], &view)) {
    if (json) {
      out << "{\"key\":" << Json(words[0]) << ",\"found\":false}\n";
    } else {
      out << "no such key: " << words[0] << "\n";
    }
    Emit(out.str());
    return -1;
  }
  // As KeyInfo prints it: loc (service ids), type (media), gva (global addresses).
  std::string loc = "loc:", type = " type:", gva = " gva:";
  for (const Location& replica : view.replicas) {
    loc += std::to_string(replica.service_id) + ",";
    type += std::to_string(static_cast<int>(replica.medium)) + ",";
    gva += std::to_string(replica.address) + ",";
  }
  const std::string key_info = loc + type + gva + " blobNum:" +
                               std::to_string(view.replicas.size()) + ", size:" +
                               std::to_string(view.size);
  if (json) {
    out << "{\"key\":" << Json(words[0]) << ",\"found\":true,\"size\":" << view.size
        << ",\"lease_left_ms\":" << view.lease_left_ms << ",\"transfers\":" << view.transfers
        << ",\"replicas\":[";
    for (size_t i = 0; i < view.replicas.size(); ++i) {
      const Location& replica = view.replicas[i];
      out << (i ? "," : "") << "{\"service\":" << replica.service_id
          << ",\"type\":" << static_cast<int>(replica.medium) << ",\"tier\":\""
          << TierName(replica.medium) << "\",\"gva\":" << replica.address << "}";
    }
    out << "],\"key_info\":" << Json(key_info) << "}\n";
  } else {
    out << words[0] << ": " << Bytes(view.size) << " (" << view.size << " bytes), "
        << view.replicas.size() << (view.replicas.size() == 1 ? " replica" : " replicas") << ", "
        << (view.lease_left_ms ? "leased for " + std::to_string(view.lease_left_ms) + " ms more"
                               : std::string("not leased"))
        << ", " << view.transfers << " reads in progress\n";
    for (const Location& replica : view.replicas) {
      char line[160];
      std::snprintf(line, sizeof line,
                    "  client %d, %s tier (type %d), global address 0x%016" PRIx64 "\n",
                    replica.service_id, TierName(replica.medium),
                    static_cast<int>(replica.medium), replica.address);
      out << line;
    }
    out << "  KeyInfo: " << key_info << "\n";
  }
  Emit(out.str());
  return 0;
}

int CmdEvict(int argc, char** argv) {
  bool json;
  const std::vector<std::string> words = Words(argc, argv, &json);
  uint32_t percent = 0;
  if (words.size() != 1 || cli_parse_u32(words[0].c_str(), &percent) != 0 || percent > 100) {
    cli_show_usage_and_error("evict takes one percentage, 0 to 100");
    return -1;
  }
  const std::shared_ptr<Meta> meta = ServingMeta();
  if (!meta) return -1;
  const size_t evicted = meta->EvictDownTo(percent);
  ServiceLogger().info("meta service: console evict {}: {} objects evicted", percent, evicted);
  const Meta::StoreView view = meta->Inspect();
  std::ostringstream out;
  if (json) {
    out << "{\"percent\":" << percent << ",\"evicted\":" << evicted
        << ",\"objects\":" << view.objects << ",\"bytes\":" << view.bytes << "}\n";
  } else {
    out << "evicted " << evicted << " objects; " << view.objects << " objects ("
        << Bytes(view.bytes) << ") stay";
    if (view.leased != 0) out << ", " << view.leased << " of them leased";
    out << "\n";
  }
  Emit(out.str());
  return 0;
}

int CmdLogLevel(int argc, char** argv) {
  bool json;
  const std::vector<std::string> words = Words(argc, argv, &json);
  if (words.size() > 1) {
    cli_show_usage_and_error("log_level takes at most one level");
    return -1;
  }
  const auto before = ServiceLogger().level();
  if (words.size() == 1) {
    spdlog::level::level_enum level;
    if (!ParseLogLevel(words[0], &level)) {
      cli_show_usage_and_error("not a log level: %s", words[0].c_str());
      return -1;
    }
    SetServiceLogLevel(level);
  }
  const auto after = ServiceLogger().level();
  const std::string was(spdlog::level::to_string_view(before).data(),
                        spdlog::level::to_string_view(before).size());
  const std::string now(spdlog::level::to_string_view(after).data(),
                        spdlog::level::to_string_view(after).size());
  if (json) {
    Emit("{\"was\":" + Json(was) + ",\"level\":" + Json(now) + "}\n");
  } else if (words.empty()) {
    Emit("log level: " + now + "\n");
  } else {
    Emit("log level: " + was + " -> " + now + "\n");
  }
  return 0;
}

const char* StateName(ServiceRole::State state) {
  switch (state) {
    case ServiceRole::State::kLeader: return "leader";
    case ServiceRole::State::kStandby: return "standby";
    case ServiceRole::State::kSingle: break;
  }
  return "single";
}

int CmdRole(int argc, char** argv) {
  bool json;
  if (!Words(argc, argv, &json).empty()) {
    cli_show_usage_and_error("role takes no arguments");
    return -1;
  }
  const ServiceRole role = CurrentRole(RoleDetail::kWithLeader);
  std::ostringstream out;
  const bool standby = role.state == ServiceRole::State::kStandby;
  if (json) {
    out << "{\"role\":" << Json(StateName(role.state)) << ",\"address\":" << Json(role.address);
    if (role.state != ServiceRole::State::kSingle) {
      out << ",\"config_store\":" << Json(role.config_store);
    }
    if (role.state == ServiceRole::State::kLeader) out << ",\"epoch\":" << role.epoch;
    if (standby && role.leader_unknown.empty()) {
      out << ",\"leader\":" << (role.leader_epoch != 0 ? Json(role.leader) : "null")
          << ",\"leader_epoch\":" << role.leader_epoch;
    } else if (standby) {
      out << ",\"leader\":null,\"leader_unknown\":" << Json(role.leader_unknown);
    }
    if (standby && role.mirror_kept) {
      out << ",\"mirror\":{\"synced\":" << (role.mirror_synced ? "true" : "false")
          << ",\"epoch\":" << role.mirror_epoch << ",\"objects\":" << role.mirror_objects
          << ",\"leased\":" << role.mirror_leased << "}";
    }
    out << "}\n";
  } else if (role.state == ServiceRole::State::kSingle) {
    out << "single meta service (no standbys), serving " << role.address << "\n";
  } else if (role.state == ServiceRole::State::kLeader) {
    out << "leader of epoch " << role.epoch << " on " << role.config_store << ", serving "
        << role.address << "\n";
  } else {
    out << "standby on " << role.config_store << ", to serve " << role.address
        << " once elected; ";
    if (!role.leader_unknown.empty()) {
      out << "the leader is unknown: " << role.leader_unknown << "\n";
    } else if (role.leader_epoch == 0) {
      out << "no service leads now\n";
    } else {
      out << "the leader is " << role.leader << " (epoch " << role.leader_epoch << ")\n";
    }
    if (role.mirror_kept && role.mirror_synced) {
      out << "mirror of the leader's changes (epoch " << role.mirror_epoch << "): objects "
          << role.mirror_objects << ", leased " << role.mirror_leased << "\n";
    } else if (role.mirror_kept) {
      out << "mirror of the leader's changes: no snapshot taken yet\n";
    }
  }
  Emit(out.str());
  return 0;
}

void Usage(cli_command* command, int) {
  static const std::map<std::string, const char*> kUsage = {
      {"stat", "usage: stat [--json]\n  objects, bytes, capacity and use per tier and client\n"},
      {"clients", "usage: clients [--json]\n  id, name, host, pid, segments, objects, bytes and "
                  "address (ip:port at its join, or local) per client\n"},
      {"keys", "usage: keys [PREFIX] [LIMIT] [--json]\n  keys that start with PREFIX, at most "
               "LIMIT (default 100, up to 10000)\n"},
      {"key", "usage: key KEY [--json]\n  size, lease and replicas of one object\n"},
      {"evict", "usage: evict PERCENT [--json]\n  evicts least recently used objects (not "
                "leased, not being read) until every segment is at most PERCENT full\n"},
      {"log_level", "usage: log_level [debug|info|warn|error] [--json]\n  shows or sets the "
                    "service's log level\n"},
      {"role", "usage: role [--json]\n  the only meta service, the leader of standbys (its "
               "epoch), or a standby (and who leads)\n"},
  };
  const auto found = kUsage.find(command->name);
  if (found != kUsage.end()) cli_print_buffer("%s", found->second);
}

cli_command Command(const char* name, const char* description, int (*handler)(int, char**)) {
  cli_command command{};
  std::snprintf(command.name, sizeof command.name, "%s", name);
  std::snprintf(command.description, sizeof command.description, "%s", description);
  command.handler = handler;
  command.usage = Usage;
  return command;
}

const std::vector<cli_command>& Commands() {
  static const std::vector<cli_command> commands = {
      Command("stat", "objects, bytes, capacity per tier and client [--json]", CmdStat),
      Command("clients", "id, name, host, pid, segments, objects, address [--json]",
              CmdClients),
      Command("keys", "keys [PREFIX] [LIMIT] [--json]", CmdKeys),
      Command("key", "key KEY: size, lease, replicas [--json]", CmdKey),
      Command("evict", "evict PERCENT: evict until segments are that full", CmdEvict),
      Command("log_level", "log_level [LEVEL]: show or set the log level", CmdLogLevel),
      Command("role", "single service, leader or standby [--json]", CmdRole),
  };
  return commands;
}

}  // namespace

bool MetaConsole::Requested(std::string* agent_name) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_requested_name.empty()) return false;
  *agent_name = g_requested_name;
  return true;
}

std::unique_ptr<MetaConsole> MetaConsole::Start(std::shared_ptr<Meta> meta,
                                                const std::string& agent_name, RoleSource role,
                                                std::string* why) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_running) {
    *why = "a console already runs in this process";
    return nullptr;
  }
  for (const cli_command& command : Commands()) {
    if (cli_register_command(&command) != 0) {
      *why = std::string("cannot register the command ") + command.name;
      for (const cli_command& registered : Commands()) cli_unregister_command(&registered);
      return nullptr;
    }
  }
  const int agent_id = static_cast<int>(getpid());
  if (consolet_init(agent_id, agent_name.c_str()) != 0) {
    *why = "the console agent cannot start";
    for (const cli_command& command : Commands()) cli_unregister_command(&command);
    return nullptr;
  }
  g_meta = std::move(meta);
  g_role = std::move(role);
  g_running = true;
  return std::unique_ptr<MetaConsole>(new MetaConsole(agent_id));
}

MetaConsole::~MetaConsole() {
  consolet_destroy(agent_id_);
  std::lock_guard<std::mutex> lock(g_mutex);
  for (const cli_command& command : Commands()) cli_unregister_command(&command);
  g_meta.reset();
  g_role = nullptr;
  g_running = false;
}

}  // namespace qor::zvo::engine

extern "C" int32_t zvo_meta_console_enable(const char* agent_name) {
  std::string name = agent_name != nullptr && agent_name[0] != '\0' ? agent_name : "zelvo-meta";
  if (name.size() >= CLI_AGENT_NAME_SIZE) return ZVO_EINVAL;
  std::lock_guard<std::mutex> lock(qor::zvo::engine::g_mutex);
  qor::zvo::engine::g_requested_name = std::move(name);
  return ZVO_OK;
}
