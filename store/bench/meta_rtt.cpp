// meta_rtt: what one call to the meta service costs beyond gRPC itself.
//
// In one process, on TCP loopback without TLS: a meta service (MetaServer, the service's own
// server and handlers), and two minimal echo services, one on gRPC's synchronous API and one on
// its callback API, all three with the service's server settings. A client joins the meta service
// and keeps its session open, as every client does, then times Ping calls through the client's
// own call path (its channel settings, the session-token and term headers, the deadline);
// the echo services are timed with a channel of the same settings and the same deadline, and
// the synchronous one once more with the session-token header added as the client adds it
// (echo_token: what carrying the token costs gRPC, apart from what the service does with it).
// The same on a Unix-domain socket, as clients of the service's own host call it: the meta
// service's local socket (Ping through the client's local connection, same session) against a
// synchronous echo on a socket of its own (meta_ping_local, echo_sync_local). And the service's
// call lane, which carries the same calls without gRPC (meta_ping_lane), against a thread that
// answers frames of the lane's sizes on a Unix-domain stream socket (echo_unix): the floor
// under any call on this machine.
// Calls to all of them take turns one by one, the order turning round with every turn, so a
// machine that is busy for a while (it is shared) weighs on all three alike, p99 included.
//
// Prints one JSON object on the last line of its output: per target the p50 and p99 of every
// call (µs) and of each round. The service's log says only warnings and errors.
//
//   meta_rtt [--rounds N] [--calls N] [--warmup N]
#include <grpcpp/grpcpp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "echo.grpc.pb.h"
#include "logging.h"
#include "meta.h"
#include "rpc/host_identity.h"
#include "rpc/lane_protocol.h"
#include "rpc/meta.grpc.pb.h"
#include "rpc/meta_server.h"
#include "rpc/remote_calls.h"
#include "rpc/remote_channel.h"
#include "rpc/rpc_common.h"

namespace {

namespace pb = ::zelvo::meta::v1;
namespace eb = ::zelvo::bench::v1;
using namespace qor::zvo::engine;

class SyncEcho final : public eb::Echo::Service {
  grpc::Status Echo(grpc::ServerContext*, const eb::Payload* request,
                    eb::Payload* reply) override {
    *reply = *request;
    return grpc::Status::OK;
  }
};

class CallbackEcho final : public eb::Echo::CallbackService {
  grpc::ServerUnaryReactor* Echo(grpc::CallbackServerContext* context, const eb::Payload* request,
                                 eb::Payload* reply) override {
    *reply = *request;
    grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
    reactor->Finish(grpc::Status::OK);
    return reactor;
  }
};

// An echo service on a port of its own, with the meta service's server settings.
struct EchoServer {
  std::unique_ptr<grpc::Service> service;
  std::unique_ptr<grpc::Server> server;
  int port = 0;
};

// On loopback TCP, or on the Unix-domain socket `local` (a path) when given.
bool StartEcho(std::unique_ptr<grpc::Service> service, EchoServer* out,
               const std::string& local = "") {
  grpc::ServerBuilder builder;
  if (local.empty()) {
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &out->port);
  } else {
    builder.AddListeningPort("unix:" + local, grpc::InsecureServerCredentials(), &out->port);
  }
  ApplyServerArguments(&builder);
  builder.RegisterService(service.get());
  out->service = std::move(service);
  out->server = builder.BuildAndStart();
  return out->server && out->port != 0;
}

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "meta_rtt: %s\n", what.c_str());
  std::exit(1);
}

// One target: a call, its samples (ns) and each round's p50 and p99 (µs).
// A thread that answers every request frame of the lane's size with an answer frame's worth of
// bytes, on one end of a Unix-domain stream socket pair; the other end is the caller's.
class UnixEcho {
 public:
  UnixEcho() {
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends_) != 0) ends_[0] = ends_[1] = -1;
    thread_ = std::thread([this] {
      char request[sizeof(qor::zvo::engine::LaneRequestHeader)];
      char answer[sizeof(qor::zvo::engine::LaneAnswerHeader)] = {};
      while (qor::zvo::engine::LaneReceive(ends_[1], request, sizeof request, 0) &&
             qor::zvo::engine::LaneSend(ends_[1], answer, sizeof answer, 0)) {
      }
    });
  }
  ~UnixEcho() {
    shutdown(ends_[0], SHUT_RDWR);
    thread_.join();
    close(ends_[0]);
    close(ends_[1]);
  }
  bool Call() {
    char request[sizeof(qor::zvo::engine::LaneRequestHeader)] = {};
    char answer[sizeof(qor::zvo::engine::LaneAnswerHeader)];
    return qor::zvo::engine::LaneSend(ends_[0], request, sizeof request, 0) &&
           qor::zvo::engine::LaneReceive(ends_[0], answer, sizeof answer, 0);
  }

 private:
  int ends_[2] = {-1, -1};
  std::thread thread_;
};

struct Target {
  const char* name;
  std::function<bool()> call;
  std::vector<double> samples;
  std::vector<double> round_p50;
  std::vector<double> round_p99;
};

double Quantile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  const size_t at = std::min(values.size() - 1, static_cast<size_t>(q * (values.size() - 1) + 0.5));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(at), values.end());
  return values[at];
}

// `calls` calls to each target, taking turns; kept as a round unless `keep` is false (warm-up).
void Round(std::vector<Target>& targets, int calls, bool keep) {
  std::vector<std::vector<double>> rounds(targets.size());
  for (auto& samples : rounds) samples.reserve(static_cast<size_t>(calls));
  for (int i = 0; i < calls; ++i) {
    for (size_t k = 0; k < targets.size(); ++k) {
      const size_t at = (k + static_cast<size_t>(i)) % targets.size();
      const auto start = std::chrono::steady_clock::now();
      const bool ok = targets[at].call();
      const auto took = std::chrono::steady_clock::now() - start;
      if (!ok) Fail(std::string("a call to ") + targets[at].name + " failed");
      rounds[at].push_back(std::chrono::duration<double, std::micro>(took).count());
    }
  }
  if (!keep) return;
  for (size_t at = 0; at < targets.size(); ++at) {
    Target& target = targets[at];
    target.round_p50.push_back(Quantile(rounds[at], 0.50));
    target.round_p99.push_back(Quantile(rounds[at], 0.99));
    target.samples.insert(target.samples.end(), rounds[at].begin(), rounds[at].end());
  }
}

std::string List(const std::vector<double>& values) {
  std::string text = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    char number[32];
    std::snprintf(number, sizeof number, "%s%.2f", i == 0 ? "" : ", ", values[i]);
    text += number;
  }
  return text + "]";
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 10;
  int calls = 2000;
  int warmup = 2000;
  for (int i = 1; i + 1 < argc; i += 2) {
    const int value = std::atoi(argv[i + 1]);
    if (value <= 0) Fail(std::string("bad value for ") + argv[i]);
    if (std::strcmp(argv[i], "--rounds") == 0) {
      rounds = value;
    } else if (std::strcmp(argv[i], "--calls") == 0) {
      calls = value;
    } else if (std::strcmp(argv[i], "--warmup") == 0) {
      warmup = value;
    } else {
      Fail(std::string("unknown argument ") + argv[i]);
    }
  }

  SetServiceLogLevel(spdlog::level::warn);
  // The meta service, and a client of it that joined and keeps its session open.
  std::unique_ptr<MetaServer> meta_server;
  std::string why;
  if (MetaServer::Start("127.0.0.1:0", std::make_shared<Meta>("meta-rtt"), false, TlsPaths(),
                        &meta_server, &why) != ZVO_OK) {
    Fail("the meta service did not start: " + why);
  }
  const std::string meta_address = "127.0.0.1:" + std::to_string(meta_server->port());
  std::shared_ptr<const Connection> connection;
  if (Connect(meta_address, RemoteOptions(), &connection, &why) != ZVO_OK) Fail(why);
  Link link;
  link.set_connection(connection);
  pb::JoinRequest join;
  join.set_host(HostIdentity());
  join.set_pid(getpid());
  pb::JoinReply joined;
  {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    const grpc::Status status = connection->stub->Join(&context, join, &joined);
    if (!status.ok() || joined.status() != ZVO_OK) {
      Fail("join failed: " + status.error_message() + " " + joined.why());
    }
  }
  auto ticket = std::make_shared<SessionTicket>();
  ticket->token = joined.token();
  ticket->token_text = TokenText(joined.token());
  link.set_session(ticket);
  grpc::ClientContext session_context;
  session_context.AddMetadata(kTokenHeader, ticket->token_text);
  std::unique_ptr<grpc::ClientReader<pb::SessionBeat>> session =
      connection->stub->Session(&session_context, pb::SessionRequest());
  std::thread beats([&session] {
    pb::SessionBeat beat;
    while (session->Read(&beat)) {
    }
  });

  // The same session through the service's local socket.
  pb::LocateReply located;
  {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    if (!connection->stub->Locate(&context, pb::LocateRequest(), &located).ok() ||
        located.local_socket().empty()) {
      Fail("the meta service tells no local socket");
    }
  }
  Link local_link;
  local_link.set_connection(ConnectLocal(meta_address, located.local_socket()));
  local_link.set_session(ticket);
  if (located.lane_socket().empty()) Fail("the meta service tells no call lane");
  Link lane_link;
  lane_link.set_connection(ConnectLocal(meta_address, located.local_socket(),
                                        located.handover_socket(), located.lane_socket()));
  lane_link.set_session(ticket);
  UnixEcho unix_echo;

  // The echo services, and one channel to each with the client's settings.
  EchoServer sync_echo;
  EchoServer callback_echo;
  EchoServer local_echo;
  char echo_directory[] = "/tmp/zelvo-echo-XXXXXX";
  if (mkdtemp(echo_directory) == nullptr) Fail("no directory for the echo's socket");
  const std::string echo_socket = std::string(echo_directory) + "/echo.sock";
  if (!StartEcho(std::make_unique<SyncEcho>(), &sync_echo) ||
      !StartEcho(std::make_unique<CallbackEcho>(), &callback_echo) ||
      !StartEcho(std::make_unique<SyncEcho>(), &local_echo, echo_socket)) {
    Fail("an echo service did not start");
  }
  auto echo_stub = [](int port) {
    return eb::Echo::NewStub(grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port),
                                                       grpc::InsecureChannelCredentials(),
                                                       ClientChannelArguments()));
  };
  std::shared_ptr<eb::Echo::Stub> sync_stub = echo_stub(sync_echo.port);
  std::shared_ptr<eb::Echo::Stub> callback_stub = echo_stub(callback_echo.port);
  std::shared_ptr<eb::Echo::Stub> local_stub = eb::Echo::NewStub(grpc::CreateCustomChannel(
      "unix:" + echo_socket, grpc::InsecureChannelCredentials(), ClientChannelArguments()));
  auto echo_call = [&link](const std::shared_ptr<eb::Echo::Stub>& stub, bool token = false) {
    return [&link, stub, token] {
      grpc::ClientContext context;
      context.set_deadline(std::chrono::system_clock::now() + link.timeout);
      if (token) context.AddMetadata(kTokenHeader, link.session()->token_text);
      eb::Payload request;
      eb::Payload reply;
      return stub->Echo(&context, request, &reply).ok();
    };
  };

  std::vector<Target> targets;
  targets.push_back({"echo_sync", echo_call(sync_stub), {}, {}, {}});
  targets.push_back({"echo_callback", echo_call(callback_stub), {}, {}, {}});
  targets.push_back({"echo_token", echo_call(sync_stub, true), {}, {}, {}});
  auto ping = [](const Link& through) {
    return [&through] {
      pb::ServiceRequest request;
      pb::Status reply;
      return Call(through, &pb::MetaRpc::Stub::Ping, request, &reply) == ZVO_OK &&
             reply.status() == ZVO_OK;
    };
  };
  targets.push_back({"meta_ping", ping(link), {}, {}, {}});
  targets.push_back({"echo_sync_local", echo_call(local_stub), {}, {}, {}});
  targets.push_back({"meta_ping_local", ping(local_link), {}, {}, {}});
  targets.push_back({"echo_unix", [&unix_echo] { return unix_echo.Call(); }, {}, {}, {}});
  targets.push_back({"meta_ping_lane", ping(lane_link), {}, {}, {}});

  Round(targets, warmup, false);
  for (int round = 0; round < rounds; ++round) Round(targets, calls, true);

  std::printf("{\"rounds\": %d, \"calls_per_round\": %d", rounds, calls);
  for (const Target& target : targets) {
    std::printf(", \"%s\": {\"p50_us\": %.2f, \"p99_us\": %.2f, \"round_p50_us\": %s, "
                "\"round_p99_us\": %s}",
                target.name, Quantile(target.samples, 0.50), Quantile(target.samples, 0.99),
                List(target.round_p50).c_str(), List(target.round_p99).c_str());
  }
  std::printf("}\n");
  std::fflush(stdout);

  pb::Status left;
  Call(link, &pb::MetaRpc::Stub::Leave, pb::ServiceRequest(), &left);
  session_context.TryCancel();
  beats.join();
  session->Finish();
  sync_echo.server->Shutdown();
  callback_echo.server->Shutdown();
  local_echo.server->Shutdown();
  unlink(echo_socket.c_str());
  rmdir(echo_directory);
  meta_server->Stop();
  return 0;
}
