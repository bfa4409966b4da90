// meta_lane_test.cpp: the call lane of the meta service: calls through it answer as through
// gRPC, frames that do not add up close the connection, other users cannot connect, and a
// client that gets no connection, or no answer in time, says so.
#include <arpa/inet.h>
#include <grpcpp/grpcpp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "meta.h"
#include "rpc/host_identity.h"
#include "rpc/lane_client.h"
#include "rpc/lane_protocol.h"
#include "rpc/lane_server.h"
#include "rpc/meta.grpc.pb.h"
#include "rpc/meta_rpc_service.h"
#include "rpc/meta_server.h"
#include "test_support.h"

namespace zvo_test {
namespace {

namespace pb = ::zelvo::meta::v1;
using qor::zvo::engine::kLaneUnused;
using qor::zvo::engine::LaneAnswerHeader;
using qor::zvo::engine::LaneClient;
using qor::zvo::engine::LaneHello;
using qor::zvo::engine::LaneReceive;
using qor::zvo::engine::LaneRequestHeader;
using qor::zvo::engine::LaneSend;
using qor::zvo::engine::Meta;
using qor::zvo::engine::MetaServer;

constexpr std::chrono::milliseconds kTimeout(5000);
constexpr uint64_t kTerm = 5;
constexpr size_t kTokenBytesForTests = qor::zvo::engine::kTokenBytes;  // the service leads this term among standbys

int ConnectTo(const std::string& path) {
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A meta service, a client of it joined over the network, and the paths Locate tells.
class LaneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_EQ(MetaServer::Start("127.0.0.1:0", std::make_shared<Meta>("lane-test"), false, {},
                                &server_, &why, kTerm),
              ZVO_OK)
        << why;
    stub_ = pb::MetaRpc::NewStub(grpc::CreateChannel(
        "127.0.0.1:" + std::to_string(server_->port()), grpc::InsecureChannelCredentials()));
    grpc::ClientContext locate;
    ASSERT_TRUE(stub_->Locate(&locate, pb::LocateRequest(), &located_).ok());
    ASSERT_FALSE(located_.lane_socket().empty());
    pb::JoinRequest join;
    join.set_host("another-host");  // no memory, no process to watch: a token is all it has
    pb::JoinReply joined;
    grpc::ClientContext context;
    ASSERT_TRUE(stub_->Join(&context, join, &joined).ok());
    ASSERT_EQ(joined.status(), ZVO_OK) << joined.why();
    token_ = joined.token();
  }

  // Ping over gRPC with `token`: ZVO_OK, or the call's failure as a store status.
  int32_t PingOverGrpc(const std::string& token) {
    grpc::ClientContext context;
    context.AddMetadata(qor::zvo::engine::kTokenHeader, qor::zvo::engine::TokenText(token));
    pb::Status reply;
    return qor::zvo::engine::StatusOfCall(stub_->Ping(&context, pb::ServiceRequest(), &reply));
  }

  std::unique_ptr<MetaServer> server_;
  std::unique_ptr<pb::MetaRpc::Stub> stub_;
  pb::LocateReply located_;
  std::string token_;
};

TEST_F(LaneTest, CallsAnswerAsOverGrpcAndNameTheirSession) {
  LaneClient lane(located_.lane_socket());
  uint64_t term = 99;
  pb::Status pinged;
  EXPECT_EQ(lane.Call(20, 0, token_, pb::ServiceRequest(), &pinged, kTimeout, &term), ZVO_OK);
  EXPECT_EQ(pinged.status(), ZVO_OK);
  EXPECT_EQ(term, kTerm) << "every answer names the service's term";
  // No session, or one that is not this service's: refused as gRPC refuses it.
  std::string forged = token_;
  forged[0] = static_cast<char>(forged[0] ^ 1);
  EXPECT_EQ(lane.Call(20, 0, forged, pb::ServiceRequest(), &pinged, kTimeout, &term), -ENOTCONN);
  for (const std::string& token : {std::string(), forged, token_.substr(1)}) {
    EXPECT_EQ(PingOverGrpc(token), -ENOTCONN);
  }
  // Without a session's token the call is not made here at all (it goes over gRPC).
  for (const std::string& token : {std::string(), token_.substr(1)}) {
    EXPECT_EQ(lane.Call(20, 0, token, pb::ServiceRequest(), &pinged, kTimeout, &term),
              kLaneUnused);
  }
  // A put's placement through the lane is the same session's as seen over gRPC: its grant is
  // published there.
  pb::PlaceRequest place;
  place.add_keys("lane-key");
  place.add_sizes(4096);
  place.mutable_config()->set_replica_num(1);
  pb::PlaceReply placed;
  ASSERT_EQ(lane.Call(2, 0, token_, place, &placed, kTimeout, &term), ZVO_OK);
  ASSERT_EQ(placed.grants_size(), 1);
  // A client without memory, alone: nowhere to place it, as gRPC answers too.
  EXPECT_NE(placed.grants(0).status(), ZVO_OK);
  {
    grpc::ClientContext context;
    context.AddMetadata(qor::zvo::engine::kTokenHeader, qor::zvo::engine::TokenText(token_));
    pb::PlaceReply over_grpc;
    ASSERT_TRUE(stub_->Place(&context, place, &over_grpc).ok());
    ASSERT_EQ(over_grpc.grants_size(), 1);
    EXPECT_EQ(over_grpc.grants(0).status(), placed.grants(0).status());
  }
  // A call meant for another term finds no session.
  EXPECT_EQ(lane.Call(20, kTerm + 1, token_, pb::ServiceRequest(), &pinged, kTimeout, &term), -ENOTCONN);
  // Calls of many threads at once, each on a connection of its own.
  std::vector<std::thread> threads;
  std::atomic<int> answered{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 50; ++j) {
        pb::Status reply;
        uint64_t named = 0;
        if (lane.Call(20, 0, token_, pb::ServiceRequest(), &reply, kTimeout, &named) == ZVO_OK &&
            reply.status() == ZVO_OK) {
          ++answered;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(answered.load(), 400);
}

TEST_F(LaneTest, ClientsOfOtherHostsCallOverTcpWithTheirToken) {
  // Without TLS the service offers its lane on a TCP port of its address too.
  ASSERT_NE(located_.lane_port(), 0u);
  LaneClient lane("127.0.0.1", static_cast<int>(located_.lane_port()));
  pb::Status pinged;
  uint64_t term = 0;
  EXPECT_EQ(lane.Call(20, kTerm, token_, pb::ServiceRequest(), &pinged, kTimeout, &term), ZVO_OK);
  EXPECT_EQ(pinged.status(), ZVO_OK);
  EXPECT_EQ(term, kTerm);
  std::string forged = token_;
  forged[kTokenBytesForTests - 1] = static_cast<char>(forged[kTokenBytesForTests - 1] ^ 0x80);
  EXPECT_EQ(lane.Call(20, kTerm, forged, pb::ServiceRequest(), &pinged, kTimeout, &term),
            -ENOTCONN);
  // A frame that does not add up closes only its own connection.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(located_.lane_port()));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  LaneHello hello = {};
  ASSERT_TRUE(LaneReceive(fd, &hello, sizeof hello, 0));
  LaneRequestHeader header = {};
  header.call = 999;
  ASSERT_TRUE(LaneSend(fd, &header, sizeof header, 0));
  LaneAnswerHeader answer = {};
  EXPECT_FALSE(LaneReceive(fd, &answer, sizeof answer, 0));
  close(fd);
  EXPECT_EQ(lane.Call(20, kTerm, token_, pb::ServiceRequest(), &pinged, kTimeout, &term), ZVO_OK);
}

struct FrameCase {
  const char* name;
  uint32_t body_bytes;
  uint16_t call;
  uint8_t token_bytes;
  uint8_t reserved;
  const char* body;
  bool answered;  // an answer comes (the connection stays); false: the connection closes
  int32_t code;   // the answer's gRPC code
};

const FrameCase kFrames[] = {
    {"a well-formed ping without a session", 0, 20, 0, 0, "", true,
     static_cast<int32_t>(grpc::StatusCode::FAILED_PRECONDITION)},
    {"a body that is not its message", 3, 2, 16, 0, "\xff\xff\xff", true,
     static_cast<int32_t>(grpc::StatusCode::INVALID_ARGUMENT)},
    {"an unknown call", 0, 999, 16, 0, "", false, 0},
    {"call 0", 0, 0, 16, 0, "", false, 0},
    {"a token of the wrong length", 0, 20, 5, 0, "", false, 0},
    {"the reserved byte set", 0, 20, 16, 1, "", false, 0},
    {"a body longer than any message", 0xffffffffu, 20, 16, 0, "", false, 0},
};

class LaneFrames : public LaneTest, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(LaneFrames, AFrameThatDoesNotAddUpClosesItsConnectionAndNothingElse) {
  const FrameCase& frame = GetParam();
  const int fd = ConnectTo(located_.lane_socket());
  ASSERT_GE(fd, 0);
  LaneHello hello = {};
  ASSERT_TRUE(LaneReceive(fd, &hello, sizeof hello, 0));
  EXPECT_EQ(hello.magic, qor::zvo::engine::kLaneMagic);
  LaneRequestHeader header = {};
  header.body_bytes = frame.body_bytes;
  header.call = frame.call;
  header.token_bytes = frame.token_bytes;
  header.reserved = frame.reserved;
  std::memcpy(header.token, token_.data(), sizeof header.token);
  const size_t body = std::strlen(frame.body);
  ASSERT_TRUE(LaneSend(fd, &header, sizeof header, 0));
  ASSERT_TRUE(LaneSend(fd, frame.body, body, 0));
  LaneAnswerHeader answer = {};
  const bool answered = LaneReceive(fd, &answer, sizeof answer, 0);
  EXPECT_EQ(answered, frame.answered);
  if (answered) {
    EXPECT_EQ(answer.code, frame.code);
    std::string text(answer.body_bytes, '\0');
    EXPECT_TRUE(LaneReceive(fd, text.data(), text.size(), 0));
  }
  close(fd);
  // The service goes on: the session still answers, through the lane and over gRPC.
  LaneClient lane(located_.lane_socket());
  pb::Status pinged;
  uint64_t term = 0;
  EXPECT_EQ(lane.Call(20, 0, token_, pb::ServiceRequest(), &pinged, kTimeout, &term), ZVO_OK);
  EXPECT_EQ(PingOverGrpc(token_), ZVO_OK);
}

INSTANTIATE_TEST_SUITE_P(Table, LaneFrames, ::testing::ValuesIn(kFrames),
                         [](const ::testing::TestParamInfo<FrameCase>& info) {
                           std::string name = info.param.name;
                           for (char& c : name) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

TEST_F(LaneTest, AnotherUserGetsNoConnection) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to become another user";
  const std::string path = located_.lane_socket();
  const std::string token = token_;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    // The directory keeps it out; were it let in, the service would still refuse it.
    LaneClient lane(path);
    pb::Status pinged;
    uint64_t term = 0;
    _exit(lane.Call(20, 0, token, pb::ServiceRequest(), &pinged, kTimeout, &term) == kLaneUnused
              ? 0
              : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(LaneClientTest, NoServiceMeansNoCallAndASilentOneRunsOutOfTime) {
  char directory[] = "/tmp/zelvo-lane-XXXXXX";
  ASSERT_NE(mkdtemp(directory), nullptr);
  const std::string path = std::string(directory) + "/lane.sock";
  const std::string token(qor::zvo::engine::kTokenBytes, 'x');  // the silent end reads nothing
  pb::Status reply;
  uint64_t term = 0;
  {
    LaneClient lane(path);
    EXPECT_EQ(lane.Call(20, 0, token, pb::ServiceRequest(), &reply, kTimeout, &term),
              kLaneUnused)
        << "nothing listens: the call goes over gRPC";
  }
  // A service that says hello and then never answers (paused): the call runs out of time, and
  // its connection is not used again for another call's answer.
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  std::atomic<int> accepted{0};
  std::atomic<bool> done{false};
  std::thread silent([&] {
    const LaneHello hello = {qor::zvo::engine::kLaneMagic, qor::zvo::engine::kLaneVersion};
    std::vector<int> fds;
    for (int i = 0; i < 3; ++i) {
      const int fd = accept(listener, nullptr, nullptr);
      if (fd < 0) break;
      ++accepted;
      LaneSend(fd, &hello, sizeof hello, 0);
      fds.push_back(fd);
    }
    while (!done.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    for (int fd : fds) close(fd);
  });
  {
    LaneClient lane(path);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(lane.Call(20, 0, token, pb::ServiceRequest(), &reply,
                        std::chrono::milliseconds(200), &term),
              -ETIMEDOUT);
    // It waited for its time (deadlines are kept on a millisecond clock: up to 1 ms short).
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(190));
    EXPECT_EQ(lane.Call(20, 0, token, pb::ServiceRequest(), &reply,
                        std::chrono::milliseconds(200), &term),
              -ETIMEDOUT);
    EXPECT_EQ(accepted.load(), 2) << "the connection that timed out was not used again";
    // Its session found lost meanwhile (its stream broke): the call stops waiting, long before
    // its deadline, as a gRPC call on the broken connection would.
    std::atomic<bool> lost{false};
    std::thread loses([&lost] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      lost = true;
    });
    EXPECT_EQ(lane.Call(20, 0, token, pb::ServiceRequest(), &reply, std::chrono::seconds(600),
                        &term, &lost),
              -ENOTCONN);
    loses.join();
    // Without a session there is no call to make here: it goes over gRPC.
    EXPECT_EQ(lane.Call(20, 0, "", pb::ServiceRequest(), &reply, kTimeout, &term), kLaneUnused);
  }
  done = true;
  silent.join();
  close(listener);
  unlink(path.c_str());
  rmdir(directory);
}

TEST_F(LaneTest, StoppingTheServiceEndsIdleConnectionsAndLaterCallsGoElsewhere) {
  LaneClient lane(located_.lane_socket());
  pb::Status pinged;
  uint64_t term = 0;
  ASSERT_EQ(lane.Call(20, 0, token_, pb::ServiceRequest(), &pinged, kTimeout, &term), ZVO_OK);
  server_->Stop();  // returns with the lane's idle connection open at the client
  const int32_t after = lane.Call(20, 0, token_, pb::ServiceRequest(), &pinged, kTimeout, &term);
  EXPECT_TRUE(after == -ENOTCONN || after == kLaneUnused) << after;
  EXPECT_EQ(lane.Call(20, 0, token_, pb::ServiceRequest(), &pinged, kTimeout, &term), kLaneUnused)
      << "the socket is gone: nothing is sent";
}

}  // namespace
}  // namespace zvo_test
