// store_remote_test.cpp: the meta served over RPC within one process: handles reached through
// tcp:// against a MetaServer, the block stamps that keep reads without holds honest, and the
// scan that finds a segment's objects again. Runs under both sanitizers.
#include <gtest/gtest.h>
#include <zvo/zelvo_store.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "allocator.h"
#include "block_stamp.h"
#include "meta.h"
#include "rpc/meta_server.h"
#include "segment_scan.h"
#include "shared_directory.h"
#include "test_support.h"

namespace {

using namespace zvo_test;
using qor::zvo::engine::Allocator;
using qor::zvo::engine::FoundObject;
using qor::zvo::engine::Meta;
using qor::zvo::engine::MetaServer;
using qor::zvo::engine::ScanStamps;
using qor::zvo::engine::SegmentMemory;
using qor::zvo::engine::ServiceTier;
using qor::zvo::engine::WriteGrant;

// A meta service on an ephemeral loopback port for the test's lifetime.
class Served : public ::testing::Test {
 protected:
  void SetUp() override {
    meta_ = std::make_shared<Meta>("served");
    std::string why;
    ASSERT_EQ(MetaServer::Start("127.0.0.1:0", meta_, false, {}, &server_, &why), ZVO_OK) << why;
    url_ = "tcp://127.0.0.1:" + std::to_string(server_->port());
  }
  void TearDown() override {
    if (server_) server_->Stop();
  }
  std::unique_ptr<ZelvoStore> Client(const std::string& dram = "8MB") {
    local_config config = Config(url_, dram);
    config.client_timeout_seconds = 10;
    auto store = std::make_unique<ZelvoStore>();
    EXPECT_EQ(store->Setup(config), ZVO_OK);
    EXPECT_EQ(store->Init(0, true), ZVO_OK);
    return store;
  }

  std::shared_ptr<Meta> meta_;
  std::unique_ptr<MetaServer> server_;
  std::string url_;
};

TEST_F(Served, HandlesShareObjectsThroughTheService) {
  auto a = Client();
  auto b = Client();
  const auto bytes = Pattern(70000, 1);
  ASSERT_EQ(PutBytes(*a, "k", bytes), ZVO_OK);
  EXPECT_EQ(GetBytes(*b, "k"), bytes);
  EXPECT_EQ(b->IsExist("k"), 1);
  EXPECT_EQ(PutBytes(*b, "k", Pattern(10, 2)), ZVO_EEXIST);
  // The second read is served from what b learnt; a removal is still seen.
  EXPECT_EQ(GetBytes(*b, "k"), bytes);
  ASSERT_EQ(a->Remove("k"), ZVO_OK);
  EXPECT_TRUE(GetBytes(*b, "k").empty());
  EXPECT_EQ(b->IsExist("k"), 0);
}

TEST_F(Served, AStoppedServiceIsAnErrorNotAHang) {
  auto a = Client();
  ASSERT_EQ(PutBytes(*a, "k", Pattern(100, 1)), ZVO_OK);
  server_->Stop();
  const int32_t status = a->IsExist("k");
  EXPECT_TRUE(status == ZVO_ENOTCONN || status == ZVO_ETIMEDOUT) << status;
  EXPECT_EQ(a->Close(), ZVO_OK);
}

// Readers and writers on two handles at once: every read that succeeds returns the bytes
// written for its key, whatever removals and evictions happen meanwhile.
TEST_F(Served, ConcurrentReadersNeverSeeAnotherObjectsBytes) {
  auto a = Client("2MB");
  auto b = Client("2MB");
  constexpr int kKeys = 24;
  constexpr int kRounds = 300;
  std::atomic<int> wrong{0};
  std::atomic<int> read{0};
  auto work = [&](ZelvoStore* store, int seed) {
    for (int round = 0; round < kRounds; ++round) {
      const int k = (round * 7 + seed * 13) % kKeys;
      const std::string key = "key" + std::to_string(k);
      switch ((round + seed) % 4) {
        case 0:
        case 1:
          PutBytes(*store, key, Pattern(40000 + 1000 * k, k));
          break;
        case 2: {
          const auto got = GetBytes(*store, key);
          if (!got.empty()) {
            ++read;
            if (got != Pattern(40000 + 1000 * k, k)) ++wrong;
          }
          break;
        }
        default:
          store->Remove(key);
      }
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back(work, t % 2 ? a.get() : b.get(), t);
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(read.load(), 0);
}

// Threads of one handle putting objects into its own segment at once (each put fills the
// handle's extents, asks for the next ones and returns the old), another handle reading each
// back and removing it: every object reads back whole, and at the end the segment holds
// nothing but the unclaimed room of the few extents still held (the others went back).
TEST_F(Served, ConcurrentPutsIntoOwnExtentsLoseNoRoom) {
  auto writer = Client("32MB");
  auto reader = Client("2MB");
  constexpr int kThreads = 6;
  constexpr int kPerThread = 150;  // about 22 MB put in all: several extents' worth
  auto size_of = [](int t, int i) { return static_cast<size_t>(1000 + 997 * ((t * 31 + i) % 50)); };
  std::atomic<int> failed{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const std::string key = "t" + std::to_string(t) + "/" + std::to_string(i);
        const auto bytes = Pattern(size_of(t, i), t * 1000 + i);
        if (PutBytes(*writer, key, bytes) != ZVO_OK) {
          ++failed;
          continue;
        }
        if (GetBytes(*reader, key) != bytes) ++wrong;
        if (reader->Remove(key) != ZVO_OK) ++failed;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
  uint32_t writer_id = 0;
  ASSERT_EQ(writer->GetLocalServiceId(writer_id), ZVO_OK);
  std::shared_ptr<qor::zvo::engine::Segment> own;
  for (const auto& service : meta_->Services()) {
    if (service.id == static_cast<int32_t>(writer_id)) own = service.write_tier();
  }
  ASSERT_TRUE(own);
  EXPECT_EQ(own->block_count(), 0u);
  EXPECT_EQ(own->used_bytes(), own->unclaimed_extent_bytes());
  // The one filled, one retired whose return waits for the next call, one asked for meanwhile.
  EXPECT_LE(own->extent_count(), 3u);
}

// ---- stamps and the scan -------------------------------------------------------------------

// Publishes `bytes` under `key` in the meta's only segment, copying as a handle would.
void Publish(Meta& meta, int32_t service, const std::string& key,
             const std::vector<uint8_t>& bytes) {
  WriteGrant grant;
  ASSERT_EQ(meta.Place(key, bytes.size(), ReplicateConfig(), service, &grant), ZVO_OK);
  std::shared_ptr<void> keep;
  uint8_t* to = meta.Translate(grant.replicas[0].address, bytes.size(), &keep);
  ASSERT_NE(to, nullptr);
  if (!bytes.empty()) std::memcpy(to, bytes.data(), bytes.size());
  ASSERT_EQ(meta.Publish(key, std::move(grant)), ZVO_OK);
}

TEST(Stamps, AScanFindsThePublishedObjectsAndANewMetaServesThemAgain) {
  std::string why;
  auto memory = SealedSegment(4 << 20);
  ASSERT_TRUE(memory);
  {
    Meta first("first");
    int32_t service = -1;
    ASSERT_EQ(first.Join({ServiceTier{ZVO_MEDIA_DRAM, memory}}, &service, ""), ZVO_OK);
    Publish(first, service, "a", Pattern(1000, 1));
    Publish(first, service, std::string(300, 'k'), Pattern(65536, 2));
    Publish(first, service, "gone", Pattern(5000, 3));
    Publish(first, service, "empty", {});
    ASSERT_EQ(first.Remove({"gone"})[0], ZVO_OK);
    // The first meta dies without leaving: its segment's blocks stay as they are.
    const std::vector<FoundObject> found = ScanStamps(*memory);
    ASSERT_EQ(found.size(), 3u);
    std::vector<std::string> keys;
    for (const auto& object : found) keys.push_back(object.key);
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"a", "empty", std::string(300, 'k')}));
    // Another mapping of the same file, as a restarted service makes it.
    auto again = SegmentMemory::AttachShared(memory->path(), memory->capacity(), 0, &why);
    ASSERT_TRUE(again) << why;
    Meta second("second");
    int32_t id = -1;
    ASSERT_EQ(second.Join({ServiceTier{ZVO_MEDIA_DRAM, again}}, &id, ""), ZVO_OK);
    EXPECT_EQ(second.Recover(again->id(), ScanStamps(*again)), 3u);
    EXPECT_EQ(second.ContainsEach({"a", "gone", "empty"}), (std::vector<int32_t>{1, 0, 1}));
    qor::zvo::engine::ReadGrant grant;
    ASSERT_EQ(second.FindForRead(std::string(300, 'k'), id, &grant), ZVO_OK);
    std::shared_ptr<void> keep;
    const uint8_t* data = second.Translate(grant.location.address, grant.size, &keep);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(data, data + grant.size), Pattern(65536, 2));
    // New objects do not land on the recovered ones.
    Publish(second, id, "new", Pattern(200000, 4));
    EXPECT_EQ(second.FindForRead("a", id, &grant), ZVO_OK);
    data = second.Translate(grant.location.address, grant.size, &keep);
    EXPECT_EQ(std::vector<uint8_t>(data, data + grant.size), Pattern(1000, 1));
    second.Leave(id);
    first.Leave(service);
  }
}

// A meta that lost its store to another (a leader whose term ended) still holds the index and
// unfinished grants; whatever it does with them afterwards must not write the segment, where a
// new owner may already have placed other objects over the room it thinks is its own.
TEST(Stamps, AMetaThatLetGoOfItsStoreWritesNoSegmentAgain) {
  auto memory = SealedSegment(1 << 20);
  ASSERT_TRUE(memory);
  Meta old_owner("old");
  int32_t service = -1;
  ASSERT_EQ(old_owner.Join({ServiceTier{ZVO_MEDIA_DRAM, memory}}, &service, ""), ZVO_OK);
  Publish(old_owner, service, "kept", Pattern(3000, 1));
  Publish(old_owner, service, "removed later", Pattern(3000, 2));
  WriteGrant unfinished;
  ASSERT_EQ(old_owner.Place("never published", 3000, ReplicateConfig(), service, &unfinished),
            ZVO_OK);
  const std::vector<uint8_t> before(memory->base(), memory->base() + memory->capacity());

  old_owner.Relinquish();
  // The removal, the late publish and the service leaving all free room or would stamp it:
  // none of it may write a stamp (or anything else) in the segment.
  EXPECT_EQ(old_owner.Remove({"removed later"})[0], ZVO_OK);
  EXPECT_NE(old_owner.Publish("never published", std::move(unfinished)), ZVO_OK);
  old_owner.Leave(service);
  EXPECT_TRUE(std::equal(before.begin(), before.end(), memory->base()));
  EXPECT_EQ(ScanStamps(*memory).size(), 2u);
}

TEST(Stamps, ADamagedStampIsNotTakenForAnObject) {
  auto memory = SealedSegment(1 << 20);
  ASSERT_TRUE(memory);
  Meta meta("damaged");
  int32_t service = -1;
  ASSERT_EQ(meta.Join({ServiceTier{ZVO_MEDIA_DRAM, memory}}, &service, ""), ZVO_OK);
  Publish(meta, service, "one", Pattern(100, 1));
  Publish(meta, service, "two", Pattern(100, 2));
  std::vector<FoundObject> found = ScanStamps(*memory);
  ASSERT_EQ(found.size(), 2u);
  // One flipped byte of the second key: its checksum no longer holds.
  auto* stamp = qor::zvo::engine::StampOf(memory->base() + found[1].offset, found[1].size);
  reinterpret_cast<char*>(stamp + 1)[0] ^= 1;
  found = ScanStamps(*memory);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].key, "one");
  meta.Leave(service);
}

TEST(SharedDirectoryTable, AnswersFoundAbsentOrUnknownAsItsSlotsAllow) {
  using qor::zvo::engine::SharedDirectory;
  using Lookup = SharedDirectory::Lookup;
  std::string why;
  auto directory = SharedDirectory::Create(&why);
  ASSERT_TRUE(directory) << why;
  auto reader = SharedDirectory::Open(directory->path(), directory->capacity(), &why);
  ASSERT_TRUE(reader) << why;
  const uint64_t bucket = 12345;
  auto hash = [&](uint64_t n) { return bucket + n * SharedDirectory::kBuckets; };  // one bucket
  auto accept_stamp = [](uint64_t stamp) {
    return [stamp](const SharedDirectory::Entry& entry) { return entry.stamp == stamp; };
  };
  SharedDirectory::Entry found;
  EXPECT_EQ(reader->Find(hash(1), accept_stamp(7), &found), Lookup::kAbsent);
  directory->Add(hash(1), {0x1000, 7, 100});
  ASSERT_EQ(reader->Find(hash(1), accept_stamp(7), &found), Lookup::kFound);
  EXPECT_EQ(found.address, 0x1000u);
  EXPECT_EQ(found.size, 100u);
  // A slot of the hash whose block does not check out (stale, or another key): ask the meta.
  EXPECT_EQ(reader->Find(hash(1), accept_stamp(8), &found), Lookup::kUnknown);
  // Another hash of the same bucket is absent.
  EXPECT_EQ(reader->Find(hash(2), accept_stamp(7), &found), Lookup::kAbsent);
  directory->Drop(hash(1), 8);  // not its stamp: stays
  EXPECT_EQ(reader->Find(hash(1), accept_stamp(7), &found), Lookup::kFound);
  directory->Drop(hash(1), 7);
  EXPECT_EQ(reader->Find(hash(1), accept_stamp(7), &found), Lookup::kAbsent);
  // A full bucket marks itself: absence there is no longer sure.
  for (uint64_t n = 1; n <= SharedDirectory::kSlots + 1; ++n) directory->Add(hash(n), {n, n, n});
  EXPECT_EQ(reader->Find(hash(1), accept_stamp(1), &found), Lookup::kFound);
  EXPECT_EQ(reader->Find(hash(SharedDirectory::kSlots + 1), accept_stamp(5), &found),
            Lookup::kUnknown);
  EXPECT_EQ(reader->Find(hash(99), accept_stamp(99), &found), Lookup::kUnknown);
  // Liveness: beats make it trusted, retiring ends that.
  directory->Beat();
  EXPECT_TRUE(reader->Alive());
  directory->Retire();
  EXPECT_FALSE(reader->Alive());
}

TEST(Allocator, AllocateAtTakesOnlyFreeRoom) {
  Allocator allocator(4096);
  uint64_t offset = 0;
  ASSERT_TRUE(allocator.Allocate(1000, &offset));  // [0, 1024)
  const struct {
    uint64_t offset, bytes;
    bool taken;
  } cases[] = {
      {512, 64, false},    // inside a placed block
      {1000, 64, false},   // not on a granule
      {1024, 1024, true},  // right after it
      {1536, 64, false},   // now placed
      {4032, 64, true},    // the last granule
      {4032, 128, false},  // past the end
      {3000 / 64 * 64, 64, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(allocator.AllocateAt(c.offset, c.bytes), c.taken) << c.offset << "+" << c.bytes;
  }
  // What AllocateAt took, Free gives back, merged with its free neighbour [2048, 2944).
  allocator.Free(1024, 1024);
  ASSERT_TRUE(allocator.Allocate(1920, &offset));
  EXPECT_EQ(offset, 1024u);
}

}  // namespace
