// connection_log.cpp: the meta service's log lines about connections (see connection_log.h).
#include "rpc/connection_log.h"

#include <arpa/inet.h>
#include <grpc/support/log.h>
#include <grpcpp/impl/server_builder_option.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/server_context.h>
#include <grpcpp/support/channel_arguments.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "clock.h"
#include "logging.h"
#include "rpc/join_admission.h"
#include "rpc/local_socket.h"
#include "rpc/socket_hook.h"

namespace qor::zvo::engine {
namespace {

struct Pending {
  int fd = -1;
  ino_t socket = 0;  // the descriptor's socket when it was accepted
};

// At most this many connections are noted at once (a flood of connections that never call
// costs bounded memory and bounded work per failure); past it, new ones go unnoted.
constexpr size_t kMaxNoted = 1024;
// A failure line names at most this many connections, then says how many more there were.
constexpr size_t kMaxNamed = 4;

// Connections accepted that no call has come from yet, by address; every server of the
// process shares it (gRPC's log function is one per process).
std::mutex g_mutex;
std::map<std::string, Pending> g_pending;  // guarded by g_mutex
size_t g_prune_at = 64;                    // guarded by g_mutex; g_pending's size that prunes
uint64_t g_unnoted_ms = 0;  // guarded by g_mutex; when a connection last went unnoted (0: never)
// A connection left unnoted may fail its handshake until gRPC's handshake timeout has passed.
constexpr uint64_t kHandshakeTimeoutMs = 120000;
std::atomic<size_t> g_pending_count{0};    // g_pending.size(), read without the mutex

// The address of the peer of `fd` as gRPC writes it; empty for other kinds of sockets.
std::string PeerOf(int fd) {
  sockaddr_storage address = {};
  socklen_t length = sizeof address;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return "";
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
    inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    return std::string("ipv4:") + text + ":" + std::to_string(ntohs(v4->sin_port));
  }
  if (address.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
    const std::string port = std::to_string(ntohs(v6->sin6_port));
    if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
      inet_ntop(AF_INET, &v6->sin6_addr.s6_addr[12], text, sizeof text);
      return std::string("ipv4:") + text + ":" + port;
    }
    inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    return std::string("ipv6:[") + text + "]:" + port;
  }
  return "";
}

ino_t SocketOf(int fd) {
  struct stat st = {};
  return fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode) ? st.st_ino : 0;
}

// Drops noted connections whose descriptor no longer holds their socket. Under g_mutex.
void PruneClosed() {
  for (auto it = g_pending.begin(); it != g_pending.end();) {
    it = SocketOf(it->second.fd) == it->second.socket ? std::next(it) : g_pending.erase(it);
  }
  g_prune_at = std::max<size_t>(64, 2 * g_pending.size());
  g_pending_count.store(g_pending.size());
}

void Accepted(int fd) {
  const std::string peer = PeerOf(fd);
  if (peer.empty()) return;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_pending.size() >= g_prune_at) PruneClosed();  // amortized: the table at least halves
    if (g_pending.size() < kMaxNoted) {
      g_pending[peer] = Pending{fd, SocketOf(fd)};
    } else {
      g_unnoted_ms = NowMs();
    }
    g_pending_count.store(g_pending.size());
  }
  ServiceLogger().debug("meta service: connection from {}", peer);
}

// ---- the socket hook ----

class HookOption final : public grpc::ServerBuilderOption {
 public:
  void UpdateArguments(grpc::ChannelArguments* args) override {
    SetSocketHook(args, [](int fd, SocketUse use) {
      if (use == SocketUse::kServerConnection) {
        NoteLocalConnection(fd);
        Accepted(fd);
      }
      return true;  // never refuses a socket
    });
  }
  void UpdatePlugins(std::vector<std::unique_ptr<grpc::ServerBuilderPlugin>>*) override {}
};

// ---- gRPC's log ----

void HandshakeFailed(const std::string& reason) {
  std::vector<std::string> candidates;
  bool unnoted = false;  // the one that failed may be a connection not noted
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    PruneClosed();
    for (const auto& [peer, pending] : g_pending) candidates.push_back(peer);
    unnoted = g_unnoted_ms != 0 && NowMs() - g_unnoted_ms < kHandshakeTimeoutMs;
    // The one that failed is told of now; a later failure is another connection's.
    if (candidates.size() == 1 && !unnoted) g_pending.clear();
    g_pending_count.store(g_pending.size());
  }
  std::string who;
  if (candidates.empty() || unnoted) {
    who = unnoted ? "a client (too many connections to tell which)"
                  : "a client whose connection had closed already";
  } else if (candidates.size() == 1) {
    who = "a client at " + Printable(candidates.front());
  } else {
    who = "a client at one of";
    for (size_t i = 0; i < candidates.size() && i < kMaxNamed; ++i) {
      who += (i ? ", " : " ") + Printable(candidates[i]);
    }
    if (candidates.size() > kMaxNamed) {
      who += " and " + std::to_string(candidates.size() - kMaxNamed) + " more connecting";
    }
  }
  ServiceLogger().warn("meta service: TLS handshake with {} failed: {}", who, reason);
}

void FromGrpc(gpr_log_func_args* args) {
  std::string message = args->message != nullptr ? args->message : "";
  const std::string failure = HandshakeFailure(message);
  if (!failure.empty()) {
    HandshakeFailed(failure);
    return;
  }
  for (char& c : message) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  const auto level = args->severity == GPR_LOG_SEVERITY_ERROR  ? spdlog::level::err
                     : args->severity == GPR_LOG_SEVERITY_INFO ? spdlog::level::info
                                                               : spdlog::level::debug;
  ServiceLogger().log(level, "meta service: gRPC: {}", message);
}

}  // namespace

void WatchConnections(grpc::ServerBuilder* builder) {
  builder->SetOption(std::make_unique<HookOption>());
  gpr_set_log_function(FromGrpc);
}

void NoteCall(grpc::ServerContextBase* context) {
  if (g_pending_count.load(std::memory_order_relaxed) == 0) return;
  const std::string peer = context->peer();
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_pending.erase(peer) != 0) g_pending_count.store(g_pending.size());
}

std::string HandshakeFailure(const std::string& line) {
  if (line.find("Handshake failed") == std::string::npos) return "";
  // "... SSL_ERROR_SSL: error:0A000086:SSL routines::certificate verify failed."
  std::string reason = line;
  const size_t routines = reason.rfind("::");
  if (routines != std::string::npos) {
    reason = reason.substr(routines + 2);
  } else if (const size_t colon = reason.rfind(": "); colon != std::string::npos) {
    reason = reason.substr(colon + 2);
  } else {
    reason.clear();  // a failure without its reason
  }
  while (!reason.empty() && (reason.back() == '.' || reason.back() == ' ')) reason.pop_back();
  reason = Printable(reason);
  static const std::pair<const char*, const char*> kMeanings[] = {
      {"certificate verify failed",
       "its certificate is not signed by this service's CA, or it is expired or not yet valid"},
      {"wrong version number", "it does not speak TLS: a client without tls_enable?"},
      {"http request", "it speaks plain HTTP, not TLS"},
      {"peer did not return a certificate", "it showed no client certificate"},
      {"certificate required", "it showed no client certificate"},
      {"no shared cipher", "it offers no cipher this service takes"},
      {"unsupported protocol", "its TLS version is too old"},
  };
  for (const auto& [text, meaning] : kMeanings) {
    if (reason.find(text) != std::string::npos) return reason + " (" + meaning + ")";
  }
  return reason.empty() ? "unknown reason" : reason;
}

}  // namespace qor::zvo::engine
