// meta_fencing_test.cpp: what the meta service's handlers hold for a client it gave up on.
//
// A writer dropped for silence may still be copying into the room it was granted: that room is
// not placed again until its process is gone or it comes back with its old token. A join that
// never opens its session is dropped. The service's own directory is never a segment.
#include <grpcpp/grpcpp.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <functional>
#include <mutex>
#include <vector>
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

struct Joined {
  RpcCaller caller;
  std::string token;  // raw
  uint64_t serial = 0;            // its writer serial
  std::vector<uint64_t> refused;  // the writers it was told to refuse at its join
};

// A service with one client that brings memory (`owner`), and writers without memory that
// place into it.
class FenceFixture {
 public:
  FenceFixture() : meta_(std::make_shared<Meta>("fence-test")), service_(meta_) {
    memory_ = SealedSegment(kSegmentBytes);
    pb::JoinRequest join;
    join.set_pid(getpid());
    pb::SegmentOffer* offer = join.add_segments();
    offer->set_medium(ZVO_MEDIA_DRAM);
    offer->set_capacity(kSegmentBytes);
    offer->set_path(memory_->path());
    owner_ = JoinWith(join);
    OpenSession(owner_, nullptr, [this](const pb::SessionBeat& beat) {
      std::lock_guard<std::mutex> lock(told_mutex_);
      owner_told_.insert(owner_told_.end(), beat.refuse_writers().begin(),
                         beat.refuse_writers().end());
    });
  }
  // The writer serials the owner's session was told to refuse so far.
  std::vector<uint64_t> owner_told() {
    std::lock_guard<std::mutex> lock(told_mutex_);
    return owner_told_;
  }
  ~FenceFixture() {
    service_.Shutdown();
    for (auto& session : sessions_) session.join();
  }

  MetaRpcService& service() { return service_; }
  const SegmentMemory& owner_memory() const { return *memory_; }
  const Joined& owner() const { return owner_; }

  // A writer without memory whose process is `pid`; `previous_token` proves a rejoin.
  Joined JoinWriter(int32_t pid, const std::string& previous_token = "") {
    pb::JoinRequest join;
    join.set_pid(pid);
    join.set_previous_token(previous_token);
    return JoinWith(join);
  }

  // A writer without memory on another host (its process cannot be watched from here).
  Joined JoinRemoteWriter() {
    pb::JoinRequest join;
    join.set_host("another-host");
    return JoinWith(join, /*on_this_host=*/false);
  }

  // Runs `who`'s session on a thread of its own until `stop` is set (the connection "breaks")
  // or the service stops; `beats` (if given) sees every beat.
  void OpenSession(const Joined& who, std::atomic<bool>* stop = nullptr,
                   std::function<void(const pb::SessionBeat&)> beats = nullptr) {
    sessions_.emplace_back([this, caller = who.caller, stop, beats] {
      service_.Session(
          caller,
          [stop, beats](const pb::SessionBeat& beat) {
            if (beats) beats(beat);
            return stop == nullptr || !stop->load();
          },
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
  Joined JoinWith(pb::JoinRequest& join, bool on_this_host = true) {
    if (on_this_host) join.set_host(HostIdentity());
    pb::JoinReply reply;
    EXPECT_TRUE(service_.Join(RpcCaller(), join, &reply).ok());
    EXPECT_EQ(reply.status(), ZVO_OK) << reply.why();
    Joined joined;
    joined.serial = reply.writer_serial();
    joined.refused.assign(reply.refused_writers().begin(), reply.refused_writers().end());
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
  std::mutex told_mutex_;
  std::vector<uint64_t> owner_told_;  // guarded by told_mutex_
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

// A writer of another host (whose process cannot be watched) is dropped mid-put: its room comes
// back once every client live then confirmed that it refuses the writer's serial, each for
// itself; a client that joins later is told the serial at its join.
TEST(Fencing, ARemoteWritersRoomComesBackOnceEveryClientRefusesItsWrites) {
  FenceFixture f;
  const Joined writer = f.JoinRemoteWriter();
  const Joined bystander = f.JoinRemoteWriter();
  ASSERT_NE(writer.serial, 0u);
  ASSERT_NE(writer.serial, bystander.serial);
  std::atomic<bool> broken{false};
  f.OpenSession(writer, &broken);
  f.OpenSession(bystander);
  ASSERT_EQ(f.Place(writer, kBig).first, ZVO_OK);
  f.Drop(&broken);
  ASSERT_TRUE(FenceFixture::Eventually(
      [&] { return f.owner_told() == std::vector<uint64_t>{writer.serial}; }));
  auto confirm = [&](const Joined& who, uint64_t serial) {
    pb::RefusedWriters request;
    request.add_serials(serial);
    pb::Status reply;
    return f.service().ConfirmRefusals(who.caller, request, &reply).ok();
  };
  // The owner confirms another serial, and the bystander's confirmation is still due.
  EXPECT_TRUE(confirm(f.owner(), writer.serial + 1));
  EXPECT_TRUE(confirm(f.owner(), writer.serial));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the reaper looks every 100 ms
  EXPECT_EQ(f.Place(f.owner(), kBig).first, ZVO_ENOMEM) << "placed before every client refused";
  // The fenced writer's own token proves nothing any more.
  EXPECT_FALSE(confirm(writer, writer.serial));
  const Joined late = f.JoinRemoteWriter();
  EXPECT_EQ(late.refused, std::vector<uint64_t>{writer.serial});
  EXPECT_TRUE(confirm(bystander, writer.serial));
  EXPECT_TRUE(FenceFixture::Eventually([&] { return f.Place(f.owner(), kBig).first == ZVO_OK; }));
}

// A writer whose write to another host timed out gives its session up: the room it was granted
// stays held, though its process lives on and it joins again, until the other clients refuse
// its old serial.
TEST(Fencing, AWriterThatGivesUpItsSessionLeavesItsRoomHeldUntilItIsRefused) {
  FenceFixture f;
  const Joined writer = f.JoinWriter(getpid());
  f.OpenSession(writer);
  ASSERT_EQ(f.Place(writer, kBig).first, ZVO_OK);
  pb::Status reply;
  ASSERT_TRUE(f.service().GiveUp(writer.caller, pb::ServiceRequest(), &reply).ok());
  EXPECT_FALSE(f.service().GiveUp(writer.caller, pb::ServiceRequest(), &reply).ok())
      << "its session is over";
  const Joined back = f.JoinWriter(getpid(), writer.token);
  EXPECT_EQ(back.refused, std::vector<uint64_t>{writer.serial});
  EXPECT_NE(back.serial, writer.serial);
  EXPECT_EQ(f.Place(f.owner(), kBig).first, ZVO_ENOMEM) << "placed before the owner refused";
  ASSERT_TRUE(FenceFixture::Eventually(
      [&] { return f.owner_told() == std::vector<uint64_t>{writer.serial}; }));
  pb::RefusedWriters confirm;
  confirm.add_serials(writer.serial);
  ASSERT_TRUE(f.service().ConfirmRefusals(f.owner().caller, confirm, &reply).ok());
  // The writer that came back confirms nothing: it joined after the room was held.
  EXPECT_TRUE(FenceFixture::Eventually([&] { return f.Place(f.owner(), kBig).first == ZVO_OK; }));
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

// The service's own directory offered as a segment is refused; nobody but the service may
// write it, shrink it or grow it; it keeps serving.
TEST(Fencing, TheDirectoryIsNeverASegmentAndOnlyTheServiceWritesIt) {
  auto meta = std::make_shared<Meta>("fence-directory");
  MetaRpcService service(meta);
  std::string why;
  std::shared_ptr<SharedDirectory> directory = SharedDirectory::Create(&why);
  ASSERT_TRUE(directory) << why;
  service.set_directory(directory);
  pb::JoinRequest join;
  join.set_pid(getpid());  // the service's own process: the path names its descriptor
  pb::SegmentOffer* offer = join.add_segments();
  offer->set_medium(ZVO_MEDIA_DRAM);
  offer->set_capacity(directory->capacity());  // as every join reply names it
  offer->set_path(directory->path());
  join.set_host(HostIdentity());
  pb::JoinReply reply;
  ASSERT_TRUE(service.Join(RpcCaller(), join, &reply).ok());
  EXPECT_NE(reply.status(), ZVO_OK) << reply.why();
  EXPECT_EQ(service.client_count(), 0u);
  // What a client of this host can do with the path its join reply gives.
  const int fd = open(directory->path().c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  const char byte = 1;
  EXPECT_EQ(pwrite(fd, &byte, 1, 0), -1);
  EXPECT_EQ(mmap(nullptr, directory->capacity(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0),
            MAP_FAILED);
  EXPECT_EQ(ftruncate(fd, 0), -1);
  EXPECT_EQ(ftruncate(fd, static_cast<off_t>(directory->capacity() * 2)), -1);
  close(fd);
  auto reader = SharedDirectory::Open(directory->path(), directory->capacity(), &why);
  ASSERT_TRUE(reader) << why;
  directory->Beat();
  EXPECT_TRUE(reader->Alive());
  directory->Add(77, SharedDirectory::Entry{4096, 5, 100});
  SharedDirectory::Entry found;
  EXPECT_EQ(reader->Find(77, [](const SharedDirectory::Entry& e) { return e.stamp == 5; }, &found),
            SharedDirectory::Lookup::kFound);
  service.Shutdown();
}

// A client's segment cannot be cut short under the service and its peers, which map it (a
// mapping past a file's end takes SIGBUS at its next touch), not even by the client itself.
TEST(Fencing, NoOneCanShrinkASegment) {
  FenceFixture f;
  const int fd = open(f.owner_memory().path().c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  EXPECT_EQ(ftruncate(fd, 0), -1);
  EXPECT_EQ(errno, EPERM);
  EXPECT_EQ(ftruncate(fd, static_cast<off_t>(kSegmentBytes * 2)), -1);
  close(fd);
  // The service goes on using every byte of it.
  EXPECT_EQ(f.Place(f.owner(), kBig).first, ZVO_OK);
}

}  // namespace
}  // namespace zvo_test
