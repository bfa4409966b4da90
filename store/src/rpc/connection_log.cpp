// connection_log.cpp: the meta service's log lines about connections (see connection_log.h).
#include "rpc/connection_log.h"

#include <arpa/inet.h>
#include <grpc/support/log.h>
#include <grpc/support/sync.h>
#include <grpcpp/impl/server_builder_option.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/server_context.h>
#include <grpcpp/support/channel_arguments.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "logging.h"
#include "rpc/join_admission.h"

// gRPC's socket mutator, as its core declares it (src/core/lib/iomgr/socket_mutator.h): the
// struct is public as GRPC_ARG_SOCKET_MUTATOR's value, its layout is not in the installed
// headers. These declarations match the library this is built with (its symbols are C++);
// another gRPC needs them checked again.
#include <grpcpp/version_info.h>
#if GRPC_CPP_VERSION_MAJOR != 1 || GRPC_CPP_VERSION_MINOR != 51
#error "check the socket mutator declarations of connection_log.cpp against this gRPC"
#endif

typedef enum {
  GRPC_FD_CLIENT_CONNECTION_USAGE,
  GRPC_FD_SERVER_LISTENER_USAGE,
  GRPC_FD_SERVER_CONNECTION_USAGE,
} grpc_fd_usage;

typedef struct {
  int fd;
  grpc_fd_usage usage;
} grpc_mutate_socket_info;

struct grpc_socket_mutator_vtable {
  bool (*mutate_fd)(int fd, grpc_socket_mutator* mutator);
  int (*compare)(grpc_socket_mutator* a, grpc_socket_mutator* b);
  void (*destroy)(grpc_socket_mutator* mutator);
  bool (*mutate_fd_2)(const grpc_mutate_socket_info* info, grpc_socket_mutator* mutator);
};

struct grpc_socket_mutator {
  const grpc_socket_mutator_vtable* vtable;
  gpr_refcount refcount;
};

void grpc_socket_mutator_init(grpc_socket_mutator* mutator,
                              const grpc_socket_mutator_vtable* vtable);

namespace qor::zvo::engine {
namespace {

// A client can wait this long (seconds) between connecting and its first bytes before it is
// accepted without them.
constexpr int kDeferAcceptSeconds = 5;

struct Pending {
  int fd = -1;
  ino_t socket = 0;   // the descriptor's socket when it was accepted
  bool named = false;  // its first bytes were already told not to fit
};

// Connections accepted that no call has come from yet, by address; every server of the
// process shares it (gRPC's log function is one per process).
std::mutex g_mutex;
std::map<std::string, Pending> g_pending;  // guarded by g_mutex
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
  g_pending_count.store(g_pending.size());
}

void Accepted(int fd, bool tls) {
  const std::string peer = PeerOf(fd);
  if (peer.empty()) return;
  unsigned char first[8];
  const ssize_t got = recv(fd, first, sizeof first, MSG_PEEK | MSG_DONTWAIT);
  const std::string mismatch = FirstBytesMismatch(first, got > 0 ? static_cast<size_t>(got) : 0,
                                                  tls);
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    PruneClosed();
    g_pending[peer] = Pending{fd, SocketOf(fd), !mismatch.empty()};
    g_pending_count.store(g_pending.size());
  }
  ServiceLogger().debug("meta service: connection from {}", peer);
  if (!mismatch.empty()) {
    ServiceLogger().warn("meta service: a client at {} {}; its connection is closed", peer,
                         mismatch);
  }
}

// ---- the socket mutator ----

struct Mutator {
  grpc_socket_mutator base;  // first: gRPC hands back a pointer to it
  bool tls = false;
};

bool MutateFd2(const grpc_mutate_socket_info* info, grpc_socket_mutator* base) {
  const bool tls = reinterpret_cast<Mutator*>(base)->tls;
  if (info->usage == GRPC_FD_SERVER_LISTENER_USAGE) {
    // Accepted once the client has sent something, so that Accepted sees its first bytes.
    const int seconds = kDeferAcceptSeconds;
    setsockopt(info->fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof seconds);
  } else if (info->usage == GRPC_FD_SERVER_CONNECTION_USAGE) {
    Accepted(info->fd, tls);
  }
  return true;  // never refuses a socket
}

bool MutateFd(int, grpc_socket_mutator*) { return true; }  // gRPC calls mutate_fd_2 when set

int Compare(grpc_socket_mutator* a, grpc_socket_mutator* b) { return a < b ? -1 : (a > b); }

void Destroy(grpc_socket_mutator* base) { delete reinterpret_cast<Mutator*>(base); }

const grpc_socket_mutator_vtable kMutatorVtable = {MutateFd, Compare, Destroy, MutateFd2};

class MutatorOption final : public grpc::ServerBuilderOption {
 public:
  explicit MutatorOption(bool tls) : tls_(tls) {}
  void UpdateArguments(grpc::ChannelArguments* args) override {
    auto* mutator = new Mutator();
    mutator->tls = tls_;
    grpc_socket_mutator_init(&mutator->base, &kMutatorVtable);
    args->SetSocketMutator(&mutator->base);  // the arguments own it from here
  }
  void UpdatePlugins(std::vector<std::unique_ptr<grpc::ServerBuilderPlugin>>*) override {}

 private:
  bool tls_;
};

// ---- gRPC's log ----

void HandshakeFailed(const std::string& reason) {
  std::vector<std::string> candidates;
  bool only_named = true;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    PruneClosed();
    for (auto& [peer, pending] : g_pending) {
      candidates.push_back(peer);
      only_named = only_named && pending.named;
    }
    // The one that failed is told of now; a later failure is another connection's.
    if (candidates.size() == 1) g_pending.clear();
    g_pending_count.store(g_pending.size());
  }
  if (candidates.size() == 1 && only_named) return;  // its line is written already
  std::string who;
  if (candidates.empty()) {
    who = "a client (its connection closed before it could be told)";
  } else if (candidates.size() == 1) {
    who = "a client at " + Printable(candidates.front());
  } else {
    who = "a client at one of";
    for (size_t i = 0; i < candidates.size(); ++i) {
      who += (i ? ", " : " ") + Printable(candidates[i]);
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

void WatchConnections(grpc::ServerBuilder* builder, bool tls) {
  builder->SetOption(std::make_unique<MutatorOption>(tls));
  gpr_set_log_function(FromGrpc);
}

void NoteCall(grpc::ServerContext* context) {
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
      {"wrong version number", "it does not speak TLS"},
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

std::string FirstBytesMismatch(const unsigned char* bytes, size_t count, bool tls) {
  if (count < 3) return "";
  // A TLS connection opens with a handshake record: type 22, version 3.x.
  const bool tls_record = bytes[0] == 0x16 && bytes[1] == 0x03 && bytes[2] <= 0x04;
  if (tls && !tls_record) {
    const bool http2 = count >= 3 && bytes[0] == 'P' && bytes[1] == 'R' && bytes[2] == 'I';
    return http2 ? "speaks plain TCP to this TLS service (it opened with HTTP/2 without TLS: a "
                   "client without tls_enable?)"
                 : "speaks plain TCP to this TLS service (its first bytes are not TLS)";
  }
  if (!tls && tls_record) {
    return "speaks TLS to this service, which serves without TLS (a client with tls_enable?)";
  }
  return "";
}

}  // namespace qor::zvo::engine
