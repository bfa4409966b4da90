// meta_extents_test.cpp: extents at the meta service's handlers, without a network.
//
// A client fills room of its own segment that it holds ahead of need and publishes ranges of
// it: a hostile or malformed publish gets its error and claims nothing; a publish that loses
// to -EEXIST frees its range; eviction makes room for an extent and, when it cannot, asks
// extents back; a client dropped for silence keeps its extents, unplaced, while its process
// lives, and an extent's unpublished bytes are not learnt again at a rejoin.
#include <grpcpp/grpcpp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "block_stamp.h"
#include "global_address.h"
#include "meta.h"
#include "rpc/host_identity.h"
#include "rpc/meta_rpc_service.h"
#include "rpc/rpc_common.h"
#include "segment.h"
#include "test_support.h"

namespace zvo_test {
namespace {

namespace pb = ::zelvo::meta::v1;
using qor::zvo::engine::Meta;
using qor::zvo::engine::MetaRpcService;
using qor::zvo::engine::RpcCaller;
using qor::zvo::engine::Segment;
using qor::zvo::engine::SegmentMemory;
using qor::zvo::engine::StampedLength;
using qor::zvo::engine::UnpackAddress;

constexpr uint64_t kSegmentBytes = 1 << 20;

template <typename List>
std::vector<int64_t> ListOf(const List& list) {
  return std::vector<int64_t>(list.begin(), list.end());
}

bool Eventually(const std::function<bool()>& done, int ms = 3000) {
  for (int waited = 0; waited < ms; waited += 20) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

// One joined client: its caller identity, raw token, segment and memory.
struct Client {
  RpcCaller caller;
  std::string token;
  int32_t service_id = -1;
  uint32_t segment_id = 0;
  std::shared_ptr<SegmentMemory> memory;
  std::atomic<bool> broken{false};  // set: its session "breaks"
};

// A meta, its handlers and two clients (`a`, `b`) with a 1 MiB DRAM segment each and open
// sessions.
class ExtentFixture {
 public:
  ExtentFixture() : meta_(std::make_shared<Meta>("extent-test")), service_(meta_) {
    Join(&a_, getpid());
    Join(&b_, getpid());
  }
  ~ExtentFixture() {
    service_.Shutdown();
    for (auto& session : sessions_) session.join();
  }

  MetaRpcService& service() { return service_; }
  Meta& meta() { return *meta_; }
  Client& a() { return a_; }
  Client& b() { return b_; }
  std::shared_ptr<Segment> segment(const Client& who) { return meta_->FindSegment(who.segment_id); }

  // Joins `who` as process `pid` with a new segment (or, with `previous_token`, its own one
  // again) and opens its session; `beats` (if given) sees every beat.
  void Join(Client* who, int32_t pid, const std::string& previous_token = "",
            std::function<void(const pb::SessionBeat&)> beats = nullptr) {
    if (!who->memory) who->memory = SealedSegment(kSegmentBytes);
    pb::JoinRequest join;
    join.set_pid(pid);
    join.set_host(qor::zvo::engine::HostIdentity());
    join.set_previous_token(previous_token);
    pb::SegmentOffer* offer = join.add_segments();
    offer->set_medium(ZVO_MEDIA_DRAM);
    offer->set_capacity(kSegmentBytes);
    // The segment is offered as memory of process `pid`, which holds it (a child forked after
    // it was made holds it under the same descriptor).
    std::string path = who->memory->path();
    const std::string mine = "/proc/" + std::to_string(getpid()) + "/";
    if (path.compare(0, mine.size(), mine) == 0) {
      path = "/proc/" + std::to_string(pid) + "/" + path.substr(mine.size());
    }
    offer->set_path(path);
    if (!previous_token.empty()) offer->set_previous_id(who->segment_id);
    pb::JoinReply reply;
    ASSERT_TRUE(service_.Join(RpcCaller(), join, &reply).ok());
    ASSERT_EQ(reply.status(), ZVO_OK) << reply.why();
    who->caller.has_token = true;
    who->caller.token = qor::zvo::engine::TokenText(reply.token());
    who->token = reply.token();
    who->service_id = reply.service_id();
    who->segment_id = reply.segment_ids(0);
    who->broken.store(false);
    sessions_.emplace_back([this, caller = who->caller, broken = &who->broken, beats] {
      service_.Session(
          caller,
          [broken, beats](const pb::SessionBeat& beat) {
            if (beats) beats(beat);
            return !broken->load();
          },
          [broken] { return broken->load(); });
    });
  }

  // Ends `who`'s session without a Leave (a silent client) and waits until it is dropped.
  void Drop(Client* who) {
    const size_t before = service_.client_count();
    who->broken.store(true);
    ASSERT_TRUE(Eventually([&] { return service_.client_count() < before; }));
  }

  pb::ExtentReply TakeExtent(const Client& who, uint64_t need,
                             std::vector<uint64_t> returned = {}, uint64_t ahead = 0) {
    pb::ExtentRequest request;
    request.set_need(need);
    request.set_ahead(ahead);
    for (uint64_t id : returned) request.add_returned(id);
    pb::ExtentReply reply;
    EXPECT_TRUE(service_.TakeExtent(who.caller, request, &reply).ok());
    return reply;
  }

  // Copies `size` bytes of `fill` into `who`'s segment at `offset` (as the client does).
  void Write(const Client& who, uint64_t offset, uint64_t size, char fill) {
    std::memset(who.memory->base() + offset, fill, size);
  }

  // One publish entry, its length the one the object takes unless `length` is given.
  struct Entry {
    std::string key;
    uint64_t extent_id = 0;
    uint64_t offset = 0;
    uint64_t size = 0;
    uint64_t length = 0;  // 0: StampedLength(size, key)
  };
  // The handler's gRPC code and, when OK, the one entry's status.
  std::pair<grpc::StatusCode, int32_t> Publish(const Client& who, const Entry& entry,
                                               pb::ExtentPublishReply* out = nullptr) {
    pb::ExtentPublishRequest request;
    request.add_keys(entry.key);
    request.add_extent_ids(entry.extent_id);
    request.add_offsets(entry.offset);
    request.add_sizes(entry.size);
    request.add_lengths(entry.length != 0 ? entry.length
                                          : StampedLength(entry.size, entry.key.size()));
    pb::ExtentPublishReply reply;
    const grpc::Status status = service_.PublishInExtent(who.caller, request, &reply);
    if (out != nullptr) *out = reply;
    if (!status.ok()) return {status.error_code(), 0};
    EXPECT_EQ(reply.status_size(), 1);
    return {grpc::StatusCode::OK, reply.status_size() == 1 ? reply.status(0) : -9999};
  }

  // Publishes `key` (`size` bytes at the start of `extent`) and asks for the next extent for
  // objects of its length.
  pb::ExtentPublishReply PublishAskingNext(const Client& who, const pb::ExtentReply& extent,
                                           const std::string& key, uint64_t size) {
    const uint64_t length = StampedLength(size, key.size());
    pb::ExtentPublishRequest request;
    request.add_keys(key);
    request.add_extent_ids(extent.extent_id());
    request.add_offsets(extent.offset());
    request.add_sizes(size);
    request.add_lengths(length);
    request.set_next_need(length);
    pb::ExtentPublishReply reply;
    EXPECT_TRUE(service_.PublishInExtent(who.caller, request, &reply).ok());
    return reply;
  }

  // Places and publishes one object of `size` through the grant path for `who` on the
  // services `preferred`; the publish's status (or the placement's failure).
  int32_t PlaceAndPublish(const Client& who, const std::string& key, uint64_t size,
                          std::vector<int32_t> preferred = {}, uint64_t* address = nullptr) {
    pb::PlaceRequest place;
    place.add_keys(key);
    place.add_sizes(size);
    place.mutable_config()->set_replica_num(preferred.empty() ? 1 : preferred.size());
    for (int32_t id : preferred) place.mutable_config()->add_preferred(id);
    pb::PlaceReply placed;
    EXPECT_TRUE(service_.Place(who.caller, place, &placed).ok());
    if (placed.grants(0).status() != ZVO_OK) return placed.grants(0).status();
    if (address != nullptr) *address = placed.grants(0).replicas(0).address();
    pb::PublishRequest publish;
    publish.add_keys(key);
    publish.add_grant_ids(placed.grants(0).grant_id());
    pb::StatusList published;
    EXPECT_TRUE(service_.Publish(who.caller, publish, &published).ok());
    return published.status(0);
  }

  bool Present(const std::string& key) { return meta_->Contains(key); }

 private:
  std::shared_ptr<Meta> meta_;
  MetaRpcService service_;
  Client a_;
  Client b_;
  std::vector<std::thread> sessions_;
};

// ---- the path itself -------------------------------------------------------------------------

// A client copies into its extent and publishes with one call: the object is found where it
// copied it, with the stamp a reader of another process checks, and the extent's room counts
// as used in the segment.
TEST(Extents, APublishedRangeIsAnObjectWhereItWasCopied) {
  ExtentFixture f;
  const uint64_t size = 1000;
  const uint64_t length = StampedLength(size, 3);
  const pb::ExtentReply extent = f.TakeExtent(f.a(), length);
  ASSERT_EQ(extent.status(), ZVO_OK);
  EXPECT_EQ(extent.segment_id(), f.a().segment_id);
  EXPECT_EQ(extent.service_id(), f.a().service_id);
  EXPECT_GE(extent.length(), length);
  // Never more than its share of the free room: 1/8 of this segment.
  EXPECT_LE(extent.length(), kSegmentBytes / qor::zvo::engine::kExtentShareOfFree);
  EXPECT_GE(f.segment(f.a())->used_bytes(), extent.length());
  uint64_t at = extent.offset();
  for (const char* key : {"one", "two"}) {
    f.Write(f.a(), at, size, key[0]);
    EXPECT_EQ(f.Publish(f.a(), {key, extent.extent_id(), at, size}),
              std::make_pair(grpc::StatusCode::OK, ZVO_OK));
    pb::KeysRequest find;
    find.add_keys(key);
    pb::FindReply found;
    ASSERT_TRUE(f.service().FindForRead(f.b().caller, find, &found).ok());
    ASSERT_EQ(found.found(0).status(), ZVO_OK);
    EXPECT_EQ(found.found(0).size(), size);
    EXPECT_EQ(UnpackAddress(found.found(0).location().address()).offset, at);
    EXPECT_EQ(UnpackAddress(found.found(0).location().address()).segment, f.a().segment_id);
    const auto* stamp = qor::zvo::engine::StampOf(f.a().memory->base() + at, size);
    EXPECT_EQ(stamp->stamp.load(), found.found(0).stamp());
    EXPECT_EQ(f.a().memory->base()[at + size - 1], key[0]);
    at += length;
  }
  EXPECT_EQ(f.segment(f.a())->unclaimed_extent_bytes(), extent.length() - 2 * length);
  // Returned, its unclaimed rest is free again; the objects stay.
  const uint64_t used = f.segment(f.a())->used_bytes();
  EXPECT_EQ(f.TakeExtent(f.a(), 0, {extent.extent_id()}).status(), ZVO_OK);
  EXPECT_EQ(f.segment(f.a())->used_bytes(), used - (extent.length() - 2 * length));
  EXPECT_EQ(f.segment(f.a())->unclaimed_extent_bytes(), 0u);
  EXPECT_TRUE(f.Present("one") && f.Present("two"));
}

// The publish that leaves its extent short asks for the next one in the same call: the
// object is published and a new extent comes with the answer, apart from the first.
TEST(Extents, APublishBringsTheNextExtentWhenAsked) {
  ExtentFixture f;
  const uint64_t size = 50000;
  const uint64_t length = StampedLength(size, 1);
  const pb::ExtentReply first = f.TakeExtent(f.a(), length);
  ASSERT_EQ(first.status(), ZVO_OK);
  const pb::ExtentPublishReply reply = f.PublishAskingNext(f.a(), first, "k", size);
  EXPECT_EQ(ListOf(reply.status()), std::vector<int64_t>{ZVO_OK});
  ASSERT_TRUE(reply.has_next());
  EXPECT_EQ(reply.next().status(), ZVO_OK);
  EXPECT_NE(reply.next().extent_id(), first.extent_id());
  EXPECT_GE(reply.next().length(), length);
  const uint64_t first_end = first.offset() + first.length();
  const uint64_t next_end = reply.next().offset() + reply.next().length();
  EXPECT_TRUE(reply.next().offset() >= first_end || next_end <= first.offset())
      << "the extents overlap";
  EXPECT_TRUE(f.Present("k"));
  EXPECT_EQ(f.segment(f.a())->unclaimed_extent_bytes(),
            first.length() - length + reply.next().length());
}

// The next extent a publish asks for is room ahead of any object: it is taken where room is free
// as it is, and nothing is evicted for it (the object just published least of all).
TEST(Extents, TheNextExtentAskedAheadEvictsNothing) {
  ExtentFixture f;
  const uint64_t size = kSegmentBytes * 5 / 8;  // two do not fit
  const uint64_t length = StampedLength(size, 1);
  const pb::ExtentReply first = f.TakeExtent(f.a(), length);
  ASSERT_EQ(first.status(), ZVO_OK);
  f.Write(f.a(), first.offset(), size, 'k');
  const pb::ExtentPublishReply reply = f.PublishAskingNext(f.a(), first, "k", size);
  EXPECT_EQ(ListOf(reply.status()), std::vector<int64_t>{ZVO_OK});
  ASSERT_TRUE(reply.has_next());
  EXPECT_EQ(reply.next().status(), ZVO_ENOMEM);
  EXPECT_TRUE(f.Present("k"));
  // A put at hand does make room: the object goes for it.
  EXPECT_EQ(f.TakeExtent(f.a(), length).status(), ZVO_OK);
  EXPECT_FALSE(f.Present("k"));
}

// An extent holds a batch about to be filled when the segment's share of free room allows,
// never more than that share.
TEST(Extents, AnExtentForABatchHoldsItWithinItsShareOfFreeRoom) {
  ExtentFixture f;
  const uint64_t share = kSegmentBytes / qor::zvo::engine::kExtentShareOfFree;
  const pb::ExtentReply batch = f.TakeExtent(f.a(), 4096, {}, share - 8192);
  ASSERT_EQ(batch.status(), ZVO_OK);
  EXPECT_GE(batch.length(), share - 8192);
  const pb::ExtentReply capped = f.TakeExtent(f.b(), 4096, {}, 4 * share);
  ASSERT_EQ(capped.status(), ZVO_OK);
  EXPECT_LE(capped.length(), share);
  EXPECT_GE(capped.length(), 4096u);
}

TEST(Extents, AClientWithoutMemoryOrAnOversizedNeedGetsNone) {
  ExtentFixture f;
  Client writer;
  pb::JoinRequest join;
  join.set_pid(getpid());
  join.set_host(qor::zvo::engine::HostIdentity());
  pb::JoinReply joined;
  ASSERT_TRUE(f.service().Join(RpcCaller(), join, &joined).ok());
  writer.caller.has_token = true;
  writer.caller.token = qor::zvo::engine::TokenText(joined.token());
  EXPECT_EQ(f.TakeExtent(writer, 4096).status(), ZVO_ENODEV);
  EXPECT_EQ(f.TakeExtent(f.a(), qor::zvo::engine::kExtentMaxBytes + 1).status(), ZVO_EINVAL);
  EXPECT_EQ(f.TakeExtent(f.a(), kSegmentBytes + 4096).status(), ZVO_ENOMEM);
  EXPECT_EQ(f.segment(f.a())->used_bytes(), 0u);
  // At most kMaxExtentsHeld at once; the one refused leaves nothing set aside.
  for (size_t i = 0; i < qor::zvo::engine::kMaxExtentsHeld; ++i) {
    ASSERT_EQ(f.TakeExtent(f.a(), 4096).status(), ZVO_OK);
  }
  const uint64_t used = f.segment(f.a())->used_bytes();
  EXPECT_EQ(f.TakeExtent(f.a(), 4096).status(), ZVO_EBUSY);
  EXPECT_EQ(f.segment(f.a())->used_bytes(), used);
}

// ---- hostile publishes -----------------------------------------------------------------------

// Client a holds an extent whose first object ("first", kSize bytes) is published; a case
// sends one more publish and must get its answer with nothing claimed, and a's next honest
// publish still lands where it should.
constexpr uint64_t kSize = 1000;

struct Held {
  pb::ExtentReply extent;
  uint64_t first = 0;  // where "first" lies
  uint64_t next = 0;   // the first unclaimed byte
  uint64_t length = 0; // what an object of kSize with key "k" occupies
};

struct HostileCase {
  const char* what;
  std::function<std::pair<grpc::StatusCode, int32_t>(ExtentFixture&, const Held&)> run;
  std::pair<grpc::StatusCode, int32_t> expected;
  bool returned = false;  // the case returns the extent first
};

std::ostream& operator<<(std::ostream& out, const HostileCase& c) { return out << c.what; }

using Answer = std::pair<grpc::StatusCode, int32_t>;
const Answer kEntry(int32_t status) { return {grpc::StatusCode::OK, status}; }

const HostileCase kHostile[] = {
    {"another client names a's extent",
     [](ExtentFixture& f, const Held& h) {
       return f.Publish(f.b(), {"k", h.extent.extent_id(), h.next, kSize});
     },
     kEntry(ZVO_ENOENT)},
    {"an extent id never given",
     [](ExtentFixture& f, const Held& h) {
       return f.Publish(f.a(), {"k", h.extent.extent_id() + 1000, h.next, kSize});
     },
     kEntry(ZVO_ENOENT)},
    {"the range lies past the extent's end",
     [](ExtentFixture& f, const Held& h) {
       return f.Publish(f.a(), {"k", h.extent.extent_id(),
                                h.extent.offset() + h.extent.length(), kSize});
     },
     kEntry(ZVO_EINVAL)},
    {"the range runs over the extent's end",
     [](ExtentFixture& f, const Held& h) {
       return f.Publish(f.a(), {"k", h.extent.extent_id(),
                                h.extent.offset() + h.extent.length() - 64, kSize});
     },
     kEntry(ZVO_EINVAL)},
    {"an offset far outside the segment",
     [](ExtentFixture& f, const Held& h) {
       return f.Publish(f.a(), {"k", h.extent.extent_id(), UINT64_MAX - 63, kSize});
     },
     kEntry(ZVO_EINVAL)},
    {"an offset off the granule",
     [](ExtentFixture& f, const Held& h) {
       return f.Publish(f.a(), {"k", h.extent.extent_id(), h.next + 8, kSize});
     },
     kEntry(ZVO_EINVAL)},
    {"the range overlaps the published object",
     [](ExtentFixture& f, const Held& h) {
       return f.Publish(f.a(), {"k", h.extent.extent_id(), h.first + 64, kSize});
     },
     kEntry(ZVO_EINVAL)},
    {"the published range again, under another key",
     [](ExtentFixture& f, const Held& h) {
       return f.Publish(f.a(), {"k", h.extent.extent_id(), h.first, kSize});
     },
     kEntry(ZVO_EINVAL)},
    {"a length short of what the object and its key take",
     [](ExtentFixture& f, const Held& h) {
       return f.Publish(f.a(), {"k", h.extent.extent_id(), h.next, kSize, h.length - 64});
     },
     kEntry(ZVO_EINVAL)},
    {"a length beyond what the object and its key take",
     [](ExtentFixture& f, const Held& h) {
       return f.Publish(f.a(), {"k", h.extent.extent_id(), h.next, kSize, h.length + 64});
     },
     kEntry(ZVO_EINVAL)},
    {"a size larger than the whole extent",
     [](ExtentFixture& f, const Held& h) {
       return f.Publish(f.a(), {"k", h.extent.extent_id(), h.next, h.extent.length() * 2});
     },
     kEntry(ZVO_EINVAL)},
    {"a size that overflows its length",
     [](ExtentFixture& f, const Held& h) {
       return f.Publish(f.a(), {"k", h.extent.extent_id(), h.next, UINT64_MAX - 10, 64});
     },
     kEntry(ZVO_EINVAL)},
    {"an extent returned already",
     [](ExtentFixture& f, const Held& h) {
       return f.Publish(f.a(), {"k", h.extent.extent_id(), h.next, kSize});
     },
     kEntry(ZVO_ENOENT), /*returned=*/true},
    {"entries and offsets that do not pair up",
     [](ExtentFixture& f, const Held& h) {
       pb::ExtentPublishRequest request;
       request.add_keys("k");
       request.add_extent_ids(h.extent.extent_id());
       request.add_sizes(kSize);
       request.add_lengths(h.length);
       pb::ExtentPublishReply reply;
       return Answer{f.service().PublishInExtent(f.a().caller, request, &reply).error_code(),
                     reply.status_size()};
     },
     {grpc::StatusCode::INVALID_ARGUMENT, 0}},
};

class HostilePublish : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostilePublish, GetsItsErrorAndClaimsNothing) {
  ExtentFixture f;
  Held h;
  h.length = StampedLength(kSize, 1);
  const uint64_t first_length = StampedLength(kSize, 5);
  h.extent = f.TakeExtent(f.a(), h.length);
  ASSERT_EQ(h.extent.status(), ZVO_OK);
  h.first = h.extent.offset();
  h.next = h.first + first_length;
  f.Write(f.a(), h.first, kSize, 'f');
  ASSERT_EQ(f.Publish(f.a(), {"first", h.extent.extent_id(), h.first, kSize}), kEntry(ZVO_OK));
  const auto segment = f.segment(f.a());
  if (GetParam().returned) {
    ASSERT_EQ(f.TakeExtent(f.a(), 0, {h.extent.extent_id()}).status(), ZVO_OK);
  }
  const uint64_t unclaimed = segment->unclaimed_extent_bytes();
  const uint64_t used = segment->used_bytes();
  const size_t blocks = segment->block_count();

  EXPECT_EQ(GetParam().run(f, h), GetParam().expected);

  EXPECT_FALSE(f.Present("k") || f.Present(""));
  EXPECT_EQ(segment->unclaimed_extent_bytes(), unclaimed);
  EXPECT_EQ(segment->used_bytes(), used);
  EXPECT_EQ(segment->block_count(), blocks);
  EXPECT_TRUE(f.Present("first"));
  if (!GetParam().returned) {
    // Nothing was claimed: the next honest publish takes the range right after "first".
    EXPECT_EQ(f.Publish(f.a(), {"k", h.extent.extent_id(), h.next, kSize}), kEntry(ZVO_OK));
  }
}

INSTANTIATE_TEST_SUITE_P(Extents, HostilePublish, ::testing::ValuesIn(kHostile));

// ---- -EEXIST, eviction and asking back -------------------------------------------------------

// Two clients put the same key from their own extents: the first wins, the second gets
// -EEXIST, and the loser's range goes back to its segment (a placement takes that very hole).
TEST(Extents, ALosingPublishFreesItsRange) {
  ExtentFixture f;
  const uint64_t size = 5000;
  const uint64_t length = StampedLength(size, 3);
  const pb::ExtentReply mine = f.TakeExtent(f.a(), length);
  const pb::ExtentReply theirs = f.TakeExtent(f.b(), length);
  ASSERT_EQ(mine.status(), ZVO_OK);
  ASSERT_EQ(theirs.status(), ZVO_OK);
  f.Write(f.a(), mine.offset(), size, 'a');
  f.Write(f.b(), theirs.offset(), size, 'b');
  const auto loser = f.segment(f.b());
  const uint64_t used = loser->used_bytes();
  EXPECT_EQ(f.Publish(f.a(), {"dup", mine.extent_id(), mine.offset(), size}), kEntry(ZVO_OK));
  EXPECT_EQ(f.Publish(f.b(), {"dup", theirs.extent_id(), theirs.offset(), size}),
            kEntry(ZVO_EEXIST));
  EXPECT_EQ(loser->used_bytes(), used - length) << "the loser's range is still held";
  EXPECT_EQ(loser->unclaimed_extent_bytes(), theirs.length() - length);
  EXPECT_EQ(loser->block_count(), 0u);
  // The winner's bytes are the object's.
  pb::KeysRequest find;
  find.add_keys("dup");
  pb::FindReply found;
  ASSERT_TRUE(f.service().FindForRead(f.b().caller, find, &found).ok());
  EXPECT_EQ(found.found(0).location().service_id(), f.a().service_id);
  // The freed hole is the best fit for an object of the same room: placed right there.
  uint64_t address = 0;
  EXPECT_EQ(f.PlaceAndPublish(f.b(), "in-the-hole", size, {f.b().service_id}, &address), ZVO_OK);
  EXPECT_EQ(UnpackAddress(address).offset, theirs.offset());
}

// Room for an extent is made by evicting unleased objects, as a placement's is; extents are
// never evicted, and count as used.
TEST(Extents, EvictionMakesRoomForAnExtent) {
  ExtentFixture f;
  const uint64_t object = 100 << 10;
  int stored = 0;
  while (f.PlaceAndPublish(f.a(), "old-" + std::to_string(stored), object) == ZVO_OK &&
         f.meta().index().size() == static_cast<size_t>(stored + 1)) {
    ++stored;
  }
  ASSERT_GE(stored, 7);
  const size_t before = f.meta().index().size();
  const uint64_t need = StampedLength(300 << 10, 1);
  const pb::ExtentReply extent = f.TakeExtent(f.a(), need);
  ASSERT_EQ(extent.status(), ZVO_OK);
  EXPECT_LT(f.meta().index().size(), before) << "nothing was evicted to make room";
  EXPECT_GE(extent.length(), need);
  // A placement that needs more than what is left evicts objects, never the extent.
  EXPECT_EQ(f.PlaceAndPublish(f.a(), "after", 500 << 10), ZVO_OK);
  EXPECT_EQ(f.segment(f.a())->unclaimed_extent_bytes(), extent.length());
  f.Write(f.a(), extent.offset(), 300 << 10, 'x');
  EXPECT_EQ(f.Publish(f.a(), {"k", extent.extent_id(), extent.offset(), 300 << 10}),
            kEntry(ZVO_OK));
}

// When eviction cannot make room (everything is leased), the segment's extents are asked
// back: the owner hears it in its session's beats and in its publishes' answers, a publish
// into the asked-back extent still lands (its room was never placed for anyone), and once the
// owner returns it the placement that needed the room succeeds.
TEST(Extents, AnExtentIsAskedBackWhenNothingElseCanGo) {
  ExtentFixture f;
  std::mutex told_mutex;
  std::vector<uint64_t> told;
  // a joins again, with its session's beats watched.
  Client watched;
  f.Join(&watched, getpid(), "", [&](const pb::SessionBeat& beat) {
    std::lock_guard<std::mutex> lock(told_mutex);
    told.insert(told.end(), beat.extents_asked_back().begin(), beat.extents_asked_back().end());
  });
  const pb::ExtentReply extent = f.TakeExtent(watched, 700 << 10);
  ASSERT_EQ(extent.status(), ZVO_OK);
  EXPECT_EQ(f.PlaceAndPublish(f.b(), "leased", 200 << 10, {watched.service_id}), ZVO_OK);
  pb::LeaseRequest lease;
  lease.add_keys("leased");
  lease.set_ttl_ms(60000);
  pb::StatusList leased;
  ASSERT_TRUE(f.service().AddLeases(f.b().caller, lease, &leased).ok());
  ASSERT_EQ(leased.status(0), ZVO_OK);

  EXPECT_EQ(f.PlaceAndPublish(f.b(), "big", 300 << 10, {watched.service_id}), ZVO_ENOMEM);
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> lock(told_mutex);
    return std::find(told.begin(), told.end(), extent.extent_id()) != told.end();
  })) << "the session was never told";
  pb::ExtentPublishReply reply;
  f.Write(watched, extent.offset(), 1000, 'w');
  EXPECT_EQ(f.Publish(watched, {"k", extent.extent_id(), extent.offset(), 1000}, &reply),
            kEntry(ZVO_OK));
  ASSERT_EQ(reply.asked_back_size(), 1);
  EXPECT_EQ(reply.asked_back(0), extent.extent_id());
  EXPECT_EQ(f.TakeExtent(watched, 0, {extent.extent_id()}).status(), ZVO_OK);
  EXPECT_EQ(f.PlaceAndPublish(f.b(), "big", 300 << 10, {watched.service_id}), ZVO_OK);
  EXPECT_TRUE(f.Present("k") && f.Present("leased"));
}

// ---- a client dropped for silence --------------------------------------------------------------

// A client whose process lives is dropped mid-put: its extent's room stays set aside (the
// segment keeps it, and nobody may take the segment's file) until its process ends.
TEST(Extents, ADroppedClientsExtentIsKeptWhileItsProcessLives) {
  ExtentFixture f;
  Client writer;
  writer.memory = SealedSegment(kSegmentBytes);  // the child holds it too: its memory
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    pause();
    _exit(0);
  }
  // However the test ends, the child does not outlive it.
  std::shared_ptr<void> reap(nullptr, [child](void*) {
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
  });
  f.Join(&writer, child);
  const pb::ExtentReply extent = f.TakeExtent(writer, 200 << 10);
  ASSERT_EQ(extent.status(), ZVO_OK);
  const auto segment = f.segment(writer);
  ASSERT_TRUE(segment);
  f.Drop(&writer);
  EXPECT_EQ(f.service().fenced_count(), 1u);
  // Past a few of the reaper's rounds, the room is still the extent's.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(segment->unclaimed_extent_bytes(), extent.length());
  EXPECT_EQ(segment->used_bytes(), extent.length());
  // Nobody else may bring that memory as theirs meanwhile.
  pb::JoinRequest join;
  join.set_pid(getpid());
  join.set_host(qor::zvo::engine::HostIdentity());
  pb::SegmentOffer* offer = join.add_segments();
  offer->set_medium(ZVO_MEDIA_DRAM);
  offer->set_capacity(kSegmentBytes);
  offer->set_path(writer.memory->path());
  pb::JoinReply refused;
  ASSERT_TRUE(f.service().Join(RpcCaller(), join, &refused).ok());
  EXPECT_EQ(refused.status(), ZVO_EEXIST);
  reap.reset();
  // The reaper lets go of the entry first, then of its room.
  EXPECT_TRUE(Eventually([&] {
    return f.service().fenced_count() == 0 && segment->unclaimed_extent_bytes() == 0;
  }));
}

// A dropped client comes back with its segment: what it published from its extent is learnt
// again from the stamps, what it copied there without publishing is not (it carries no stamp),
// and the old extent is gone with the old session.
TEST(Extents, ARejoinLearnsOnlyWhatWasPublished) {
  ExtentFixture f;
  Client writer;
  f.Join(&writer, getpid());
  const uint64_t size = 2000;
  const pb::ExtentReply extent = f.TakeExtent(writer, StampedLength(size, 9));
  ASSERT_EQ(extent.status(), ZVO_OK);
  f.Write(writer, extent.offset(), size, 'p');
  ASSERT_EQ(f.Publish(writer, {"published", extent.extent_id(), extent.offset(), size}),
            kEntry(ZVO_OK));
  const uint64_t unpublished = extent.offset() + StampedLength(size, 9);
  f.Write(writer, unpublished, size, 'u');
  f.Drop(&writer);
  EXPECT_FALSE(f.Present("published"));
  const std::string old_token = writer.token;
  const RpcCaller old_caller = writer.caller;
  f.Join(&writer, getpid(), old_token);
  EXPECT_EQ(f.service().fenced_count(), 0u);
  EXPECT_TRUE(f.Present("published"));
  EXPECT_EQ(f.meta().index().size(), 1u);
  // The rejoined segment holds the published object only: its extent went with the old session.
  EXPECT_EQ(f.segment(writer)->unclaimed_extent_bytes(), 0u);
  EXPECT_EQ(f.segment(writer)->block_count(), 1u);
  EXPECT_EQ(f.Publish(writer, {"late", extent.extent_id(), unpublished, size}),
            kEntry(ZVO_ENOENT));
  pb::ExtentPublishReply reply;
  pb::ExtentPublishRequest request;
  EXPECT_EQ(f.service().PublishInExtent(old_caller, request, &reply).error_code(),
            grpc::StatusCode::FAILED_PRECONDITION);
}

}  // namespace
}  // namespace zvo_test
