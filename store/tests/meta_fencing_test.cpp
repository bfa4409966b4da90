// meta_fencing_test.cpp: what the meta service's handlers hold for a client it gave up on.
//
// A writer dropped for silence may still be copying into the room it was granted: that room is
// not placed again until its process is gone or it comes back with its old token. A join that
// never opens its session is dropped. The service's own directory is never a segment.
#include <grpcpp/grpcpp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "meta.h"
#include "rpc/host_identity.h"
#include "rpc/meta_rpc_service.h"
#include "rpc/rpc_common.h"
#include "shared_directory.h"
#include "test_support.h"

namespace zvo_test {
namespace {

namespace pb = ::zelvo::meta::v1;
using qor::zvo::engine::HostIdentity;
using qor::zvo::engine::Meta;
using qor::zvo::engine::MetaRpcService;
using qor::zvo::engine::RpcCaller;
using qor::zvo::engine::SegmentMemory;
using qor::zvo::engine::SharedDirectory;
using qor::zvo::engine::TokenText;

constexpr uint64_t kSegmentBytes = 1 << 20;
constexpr uint64_t kBig = 600 << 10;  // two of these never fit one segment

std::string ShmPath(const std::string& what) {
  static std::atomic<int> next{0};
  return "/dev/shm/zelvo-fencetest-" + std::to_string(getpid()) + "-" + what + "-" +
         std::to_string(next++);
}

struct Joined {
  RpcCaller caller;
  std::string token;  // raw
};

// A service with one client that brings memory (`owner`), and writers without memory that
// place into it.
class FenceFixture {
 public:
  FenceFixture() : meta_(std::make_shared<Meta>("fence-test")), service_(meta_) {
    std::string why;
    memory_ = SegmentMemory::CreateShared(ShmPath("owner"), kSegmentBytes, &why);
    EXPECT_TRUE(memory_) << why;
    pb::JoinRequest join;
    pb::SegmentOffer* offer = join.add_segments();
    offer->set_medium(ZVO_MEDIA_DRAM);
    offer->set_capacity(kSegmentBytes);
    offer->set_path(memory_->path());
    owner_ = JoinWith(join);
    OpenSession(owner_);
  }
  ~FenceFixture() {
    service_.Shutdown();
    for (auto& session : sessions_) session.join();
  }

  MetaRpcService& service() { return service_; }
  const Joined& owner() const { return owner_; }

  // A writer without memory whose process is `pid`; `previous_token` proves a rejoin.
  Joined JoinWriter(int32_t pid, const std::string& previous_token = "") {
    pb::JoinRequest join;
    join.set_pid(pid);
    join.set_previous_token(previous_token);
    return JoinWith(join);
  }

  // Runs `who`'s session on a thread of its own until `stop` is set (the connection "breaks")
  // or the service stops.
  void OpenSession(const Joined& who, std::atomic<bool>* stop = nullptr) {
    sessions_.emplace_back([this, caller = who.caller, stop] {
      service_.Session(
          caller, [stop](const pb::SessionBeat&) { return stop == nullptr || !stop->load(); },
          [stop] { return stop != nullptr && stop->load(); });
    });
  }

  // Places one object of `size` bytes for `who`: its status and grant id.
  std::pair<int32_t, uint64_t> Place(const Joined& who, uint64_t size) {
    pb::PlaceRequest request;
    request.add_sizes(size);
    request.add_keys("key-" + std::to_string(next_key_++));
    request.mutable_config()->set_replica_num(1);
    pb::PlaceReply reply;
    const grpc::Status status = service_.Place(who.caller, request, &reply);
    if (!status.ok()) return {-1000 - status.error_code(), 0};
    return {reply.grants(0).status(), reply.grants(0).grant_id()};
  }

  // Waits up to `ms` for `done`.
  static bool Eventually(const std::function<bool()>& done, int ms = 3000) {
    for (int waited = 0; waited < ms; waited += 20) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
  }

  void Drop(std::atomic<bool>* stop) {
    const size_t before = service_.client_count();
    stop->store(true);
    EXPECT_TRUE(Eventually([&] { return service_.client_count() < before; }));
  }

 private:
  Joined JoinWith(pb::JoinRequest& join) {
    join.set_host(HostIdentity());
    pb::JoinReply reply;
    EXPECT_TRUE(service_.Join(RpcCaller(), join, &reply).ok());
    EXPECT_EQ(reply.status(), ZVO_OK) << reply.why();
    Joined joined;
    joined.caller.has_token = true;
    joined.caller.token = TokenText(reply.token());
    joined.token = reply.token();
    return joined;
  }

  std::shared_ptr<Meta> meta_;
  MetaRpcService service_;
  std::shared_ptr<SegmentMemory> memory_;
  Joined owner_;
  std::vector<std::thread> sessions_;
  int next_key_ = 0;
};

// A writer whose process still runs is dropped mid-put: the room it holds is not placed again
// (another put finds no room) until it comes back with its old token, which lets go of it.
TEST(Fencing, ASilentWritersRoomStaysUntilItComesBack) {
  FenceFixture f;
  const Joined writer = f.JoinWriter(getpid());  // this process: alive throughout
  std::atomic<bool> broken{false};
  f.OpenSession(writer, &broken);
  ASSERT_EQ(f.Place(writer, kBig).first, ZVO_OK);
  f.Drop(&broken);
  EXPECT_EQ(f.service().fenced_count(), 1u);
  EXPECT_EQ(f.Place(f.owner(), kBig).first, ZVO_ENOMEM) << "the fenced room was placed again";
  // Someone else with the writer's token text but no proof gets nothing back.
  const Joined stranger = f.JoinWriter(getpid(), std::string(qor::zvo::engine::kTokenBytes, 'x'));
  EXPECT_EQ(f.service().fenced_count(), 1u);
  EXPECT_EQ(f.Place(f.owner(), kBig).first, ZVO_ENOMEM);
  // The writer comes back (after its calls returned): its old room is free again.
  const Joined back = f.JoinWriter(getpid(), writer.token);
  EXPECT_EQ(f.service().fenced_count(), 0u);
  EXPECT_EQ(f.Place(f.owner(), kBig).first, ZVO_OK);
  EXPECT_NE(back.token, writer.token);
  (void)stranger;
}

// A writer that comes back before the service saw its old session end: the old session goes
// at once, with the room it held.
TEST(Fencing, AWriterBackBeforeItsOldSessionEndedReplacesIt) {
  FenceFixture f;
  const Joined writer = f.JoinWriter(getpid());
  std::atomic<bool> old_session{false};
  f.OpenSession(writer, &old_session);
  ASSERT_EQ(f.Place(writer, kBig).first, ZVO_OK);
  EXPECT_EQ(f.service().client_count(), 2u);
  const Joined back = f.JoinWriter(getpid(), writer.token);
  EXPECT_EQ(f.service().client_count(), 2u) << "the old session is gone, the new one counts";
  EXPECT_EQ(f.service().fenced_count(), 0u);
  EXPECT_EQ(f.Place(f.owner(), kBig).first, ZVO_OK) << "the old session's room is free";
  EXPECT_EQ(f.Place(writer, 64).first, -1000 - grpc::StatusCode::FAILED_PRECONDITION);
  old_session.store(true);
  (void)back;
}

// A writer whose process ends while fenced: its room comes back by itself.
TEST(Fencing, AFencedWritersRoomComesBackWhenItsProcessEnds) {
  FenceFixture f;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    pause();
    _exit(0);
  }
  const Joined writer = f.JoinWriter(child);
  std::atomic<bool> broken{false};
  f.OpenSession(writer, &broken);
  ASSERT_EQ(f.Place(writer, kBig).first, ZVO_OK);
  f.Drop(&broken);
  EXPECT_EQ(f.Place(f.owner(), kBig).first, ZVO_ENOMEM);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  EXPECT_TRUE(FenceFixture::Eventually([&] { return f.service().fenced_count() == 0; }));
  EXPECT_EQ(f.Place(f.owner(), kBig).first, ZVO_OK);
}

// A join that never opens its session is dropped within the bound, and what it placed goes
// with it (its process, 0 here, cannot be watched: nothing is fenced for it).
TEST(Fencing, AJoinWithoutASessionIsDropped) {
  FenceFixture f;
  const Joined writer = f.JoinWriter(0);
  ASSERT_EQ(f.Place(writer, kBig).first, ZVO_OK);
  EXPECT_EQ(f.service().client_count(), 2u);
  EXPECT_TRUE(FenceFixture::Eventually([&] { return f.service().client_count() == 1; },
                                       qor::zvo::engine::kSessionOpenMs + 2000));
  EXPECT_EQ(f.Place(f.owner(), kBig).first, ZVO_OK);
  EXPECT_EQ(f.Place(writer, 64).first, -1000 - grpc::StatusCode::FAILED_PRECONDITION);
}

// The service's own directory offered as a segment is refused, and stays.
TEST(Fencing, TheDirectoryIsNeverASegment) {
  auto meta = std::make_shared<Meta>("fence-directory");
  MetaRpcService service(meta);
  std::string why;
  const std::string path = ShmPath("directory");
  std::shared_ptr<SharedDirectory> directory = SharedDirectory::Create(path, &why);
  ASSERT_TRUE(directory) << why;
  service.set_directory(directory);
  pb::JoinRequest join;
  pb::SegmentOffer* offer = join.add_segments();
  offer->set_medium(ZVO_MEDIA_DRAM);
  offer->set_capacity(directory->capacity());  // as every join reply names it
  offer->set_path(path);
  join.set_host(HostIdentity());
  pb::JoinReply reply;
  ASSERT_TRUE(service.Join(RpcCaller(), join, &reply).ok());
  EXPECT_EQ(reply.status(), ZVO_EACCES) << reply.why();
  EXPECT_EQ(service.client_count(), 0u);
  EXPECT_EQ(access(path.c_str(), F_OK), 0);
  service.Shutdown();
  unlink(path.c_str());
}

}  // namespace
}  // namespace zvo_test
