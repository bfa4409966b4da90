// store_units_test.cpp: engine parts on their own: size parsing, the allocator, segments,
// registered regions, the object index and the tracer's figures.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <thread>

#include "allocator.h"
#include "object_index.h"
#include "registered_regions.h"
#include "segment.h"
#include "size_parse.h"
#include "test_support.h"
#include "tracer.h"

namespace qor::zvo::engine {
namespace {

// ---- size parsing --------------------------------------------------------------------------

struct SizeCase {
  const char* text;
  bool ok;
  uint64_t bytes;
};

class SizeParse : public ::testing::TestWithParam<SizeCase> {};

TEST_P(SizeParse, Parses) {
  const SizeCase& c = GetParam();
  uint64_t bytes = 12345;
  std::string why;
  EXPECT_EQ(ParseSize(c.text, &bytes, &why), c.ok) << c.text;
  if (c.ok) {
    EXPECT_EQ(bytes, c.bytes) << c.text;
  } else {
    EXPECT_FALSE(why.empty()) << "a refusal says why";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, SizeParse,
    ::testing::Values(SizeCase{"4096", true, 4096}, SizeCase{"0", true, 0},
                      SizeCase{"64KB", true, 64 << 10}, SizeCase{"64kb", true, 64 << 10},
                      SizeCase{"64K", true, 64 << 10}, SizeCase{"512MB", true, 512ull << 20},
                      SizeCase{"1GB", true, 1ull << 30}, SizeCase{"2 GB", true, 2ull << 30},
                      SizeCase{"1TB", true, 1ull << 40}, SizeCase{"10B", true, 10},
                      SizeCase{" 7 ", true, 7},
                      SizeCase{"18446744073709551615", true, UINT64_MAX},
                      SizeCase{"18446744073709551616", false, 0},
                      SizeCase{"16777216TB", false, 0}, SizeCase{"16777215TB", true, 16777215ull << 40},
                      SizeCase{"", false, 0}, SizeCase{"GB", false, 0},
                      SizeCase{"-1", false, 0}, SizeCase{"1.5GB", false, 0},
                      SizeCase{"1XB", false, 0}, SizeCase{"1GiB", false, 0},
                      SizeCase{"1 G B", false, 0}, SizeCase{"0x10", false, 0}));

// ---- allocator -----------------------------------------------------------------------------

TEST(AllocatorTest, RoundsToTheGranuleAndRefusesWhatDoesNotFit) {
  Allocator allocator(1000);  // rounds down to 960
  EXPECT_EQ(allocator.capacity(), 960u);
  uint64_t a = 1, b = 1, c = 1;
  ASSERT_TRUE(allocator.Allocate(0, &a)) << "an empty block still gets an address";
  ASSERT_TRUE(allocator.Allocate(65, &b));
  EXPECT_EQ(b - a, 64u);
  EXPECT_EQ(allocator.used_bytes(), 64u + 128u);
  EXPECT_FALSE(allocator.Allocate(960 - 192 + 1, &c));
  ASSERT_TRUE(allocator.Allocate(960 - 192, &c));
  EXPECT_FALSE(allocator.Allocate(1, &c));
  EXPECT_FALSE(allocator.Allocate(UINT64_MAX, &c)) << "rounding must not wrap";
}

TEST(AllocatorTest, FreedNeighboursCoalesceIntoOneExtent) {
  Allocator allocator(64 * 10);
  uint64_t offsets[10];
  for (auto& offset : offsets) ASSERT_TRUE(allocator.Allocate(64, &offset));
  // Free every other block, then the rest in an order that merges from both sides.
  for (int i : {1, 3, 5, 7, 9}) allocator.Free(offsets[i], 64);
  EXPECT_EQ(allocator.free_extent_count(), 5u);
  EXPECT_EQ(allocator.largest_free_extent(), 64u);
  for (int i : {4, 0, 8, 2, 6}) allocator.Free(offsets[i], 64);
  EXPECT_EQ(allocator.free_extent_count(), 1u);
  EXPECT_EQ(allocator.largest_free_extent(), 640u);
  uint64_t whole = 1;
  EXPECT_TRUE(allocator.Allocate(640, &whole));
  EXPECT_EQ(whole, 0u);
}

TEST(AllocatorTest, BestFitTakesTheSmallestHoleThatFits) {
  Allocator allocator(64 * 100);
  uint64_t blocks[6];
  const uint64_t sizes[] = {64 * 8, 64, 64 * 3, 64, 64 * 5, 64};
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(allocator.Allocate(sizes[i], &blocks[i]));
  allocator.Free(blocks[0], sizes[0]);  // hole of 8
  allocator.Free(blocks[2], sizes[2]);  // hole of 3
  allocator.Free(blocks[4], sizes[4]);  // hole of 5
  uint64_t at = 0;
  ASSERT_TRUE(allocator.Allocate(64 * 3, &at));
  EXPECT_EQ(at, blocks[2]);
  ASSERT_TRUE(allocator.Allocate(64 * 4, &at));
  EXPECT_EQ(at, blocks[4]);
}

// Random churn at about half occupancy: after it, the free space must still be usable in large
// pieces (bounded external fragmentation), and freeing everything must give one extent back.
TEST(AllocatorTest, ChurnKeepsFragmentationBounded) {
  const uint64_t capacity = 64ull << 20;
  Allocator allocator(capacity);
  std::mt19937_64 random(42);
  std::uniform_int_distribution<uint64_t> size_of(4 << 10, 1 << 20);
  std::vector<std::pair<uint64_t, uint64_t>> live;
  uint64_t live_bytes = 0;
  for (int step = 0; step < 200000; ++step) {
    const bool grow = live_bytes < capacity / 2 || live.empty() ? true : (random() % 2 == 0);
    if (grow) {
      const uint64_t size = size_of(random);
      uint64_t offset = 0;
      if (allocator.Allocate(size, &offset)) {
        live.emplace_back(offset, size);
        live_bytes += size;
      }
    } else {
      const size_t victim = random() % live.size();
      allocator.Free(live[victim].first, live[victim].second);
      live_bytes -= live[victim].second;
      live[victim] = live.back();
      live.pop_back();
    }
  }
  // With best fit, the largest hole is a large share of all free space and the holes are few.
  EXPECT_GT(allocator.free_bytes(), capacity / 4);
  EXPECT_GE(allocator.largest_free_extent() * 8, allocator.free_bytes())
      << "free " << allocator.free_bytes() << " largest " << allocator.largest_free_extent();
  EXPECT_LE(allocator.free_extent_count(), live.size() + 1);
  for (const auto& [offset, size] : live) allocator.Free(offset, size);
  EXPECT_EQ(allocator.free_extent_count(), 1u);
  EXPECT_EQ(allocator.free_bytes(), capacity);
}

// ---- segments ------------------------------------------------------------------------------

size_t ResidentPages(const Segment& segment) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> flags(segment.capacity() / page);
  EXPECT_EQ(mincore(segment.base(), segment.capacity(), flags.data()), 0);
  return static_cast<size_t>(std::count_if(flags.begin(), flags.end(),
                                           [](unsigned char f) { return f & 1; }));
}

TEST(SegmentTest, MemoryIsReservedLazily) {
  std::string why;
  auto segment = Segment::Create(1ull << 30, ZVO_MEDIA_DRAM, 0, &why);
  ASSERT_NE(segment, nullptr) << why;
  EXPECT_EQ(ResidentPages(*segment), 0u) << "a fresh segment uses no memory";
  BlockRef block = segment->Allocate(256 << 20, false);
  ASSERT_TRUE(block);
  EXPECT_EQ(ResidentPages(*segment), 0u) << "placing a block touches nothing";
  block.data()[0] = 1;
  const size_t resident = ResidentPages(*segment);
  EXPECT_GE(resident, 1u);
  EXPECT_LE(resident * static_cast<size_t>(sysconf(_SC_PAGESIZE)), 2u << 20)
      << "one write backs at most one large page";
}

TEST(SegmentTest, BlocksGoBackWhenTheirLastReferenceGoes) {
  std::string why;
  auto segment = Segment::Create(1 << 20, ZVO_MEDIA_DRAM, 3, &why);
  ASSERT_NE(segment, nullptr) << why;
  BlockRef block = segment->Allocate(1000, true);
  ASSERT_TRUE(block);
  EXPECT_EQ(block.address() % 64, 0u);
  BlockRef copy = block;
  const uint64_t at = block.address();
  block = BlockRef();
  EXPECT_EQ(segment->block_count(), 1u) << "the copy still holds it";
  BlockRef found = segment->FindBlock(at + 10, 990);
  ASSERT_TRUE(found);
  EXPECT_TRUE(found.open_for_writes());
  EXPECT_FALSE(segment->FindBlock(at + 10, 991)) << "past the bytes asked for";
  EXPECT_FALSE(segment->FindBlock(at - 1, 1));
  copy = BlockRef();
  found = BlockRef();
  EXPECT_EQ(segment->block_count(), 0u);
  EXPECT_EQ(segment->used_bytes(), 0u);
  EXPECT_FALSE(segment->FindBlock(at, 1)) << "a freed block is not found";
}

TEST(SegmentTest, ASegmentOutlivesItsOwnerWhileABlockIsHeld) {
  std::string why;
  auto segment = Segment::Create(1 << 20, ZVO_MEDIA_DEVICE, 0, &why);
  BlockRef block = segment->Allocate(100, false);
  std::memset(block.data(), 7, 100);
  segment.reset();
  // Still mapped: reading it is fine (ASan would report a use after unmap otherwise).
  EXPECT_EQ(block.data()[99], 7);
  EXPECT_EQ(block.segment()->medium(), ZVO_MEDIA_DEVICE);
}

// ---- registered regions --------------------------------------------------------------------

TEST(RegisteredRegionsTest, CoversRangesInsideTheUnionOfTheRegions) {
  RegisteredRegions regions;
  ASSERT_EQ(regions.Add(1000, 100), ZVO_OK);  // [1000, 1100)
  ASSERT_EQ(regions.Add(1100, 100), ZVO_OK);  // [1100, 1200), adjacent
  ASSERT_EQ(regions.Add(5000, 1000), ZVO_OK);  // [5000, 6000)
  ASSERT_EQ(regions.Add(5100, 10), ZVO_OK);   // inside the one before
  ASSERT_EQ(regions.Add(5900, 300), ZVO_OK);  // [5900, 6200), overlapping
  ASSERT_EQ(regions.Add(1000, 100), ZVO_EEXIST);
  struct Case {
    uint64_t start;
    uint64_t size;
    bool covered;
  };
  const Case cases[] = {
      {1000, 100, true},   {1000, 200, true},   // adjacent regions cover their union
      {1050, 100, true},   {1100, 101, false},  {999, 2, false},
      {5500, 500, true},   {5105, 100, true},   {5990, 210, true},   // across the overlap
      {5990, 211, false},  {1200, 0, true},     {1201, 0, false},    {0, 0, false},
      {UINT64_MAX, 1, false}, {1000, UINT64_MAX, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(regions.Covers(c.start, c.size), c.covered) << c.start << "+" << c.size;
  }
  // Taking one registration away splits the union again.
  ASSERT_EQ(regions.Remove(1100, 100), ZVO_OK);
  EXPECT_TRUE(regions.Covers(1000, 100));
  EXPECT_FALSE(regions.Covers(1000, 101));
  ASSERT_EQ(regions.Remove(5900, 300), ZVO_OK);
  EXPECT_FALSE(regions.Covers(5990, 11));
  EXPECT_EQ(regions.Remove(5900, 300), ZVO_ENOENT);
}

// ---- object index --------------------------------------------------------------------------

ObjectPtr MakeObject(uint64_t size) {
  auto object = std::make_shared<Object>();
  object->size = size;
  return object;
}

TEST(ObjectIndexTest, ErasedEntriesLiveUntilTheirLastReaderLetsGo) {
  ObjectIndex index;
  ASSERT_EQ(index.Insert("k", MakeObject(10)), ZVO_OK);
  EXPECT_EQ(index.Insert("k", MakeObject(20)), ZVO_EEXIST);
  PinnedObject pinned = index.FindAndPin("k");
  ASSERT_TRUE(pinned);
  EXPECT_TRUE(pinned->pinned());
  std::weak_ptr<Object> watch = index.Find("k");
  EXPECT_EQ(index.Remove("k", 0), ZVO_OK);
  EXPECT_FALSE(index.Contains("k"));
  EXPECT_FALSE(watch.expired()) << "the reader still holds it";
  EXPECT_EQ(pinned->size, 10u);
  pinned = PinnedObject();
  EXPECT_TRUE(watch.expired());
}

TEST(ObjectIndexTest, LeasesBlockRemovalButNotLookups) {
  ObjectIndex index;
  ASSERT_EQ(index.Insert("k", MakeObject(10)), ZVO_OK);
  EXPECT_EQ(index.AddLease("k", 1000), ZVO_OK);
  EXPECT_EQ(index.AddLease("x", 1000), ZVO_ENOENT);
  EXPECT_EQ(index.Remove("k", 999), ZVO_EBUSY);
  EXPECT_TRUE(index.Contains("k"));
  EXPECT_EQ(index.Remove("k", 1000), ZVO_OK) << "a lease ends at its deadline";
  ASSERT_EQ(index.Insert("k", MakeObject(10)), ZVO_OK);
  ASSERT_EQ(index.AddLease("k", 1000), ZVO_OK);
  EXPECT_EQ(index.DropLease("k"), ZVO_OK);
  EXPECT_EQ(index.Remove("k", 0), ZVO_OK);
  EXPECT_EQ(index.DropLease("k"), ZVO_ENOENT);
}

TEST(ObjectIndexTest, DecideSeesTheEntryAndErasesOnlyWhenAsked) {
  ObjectIndex index;
  ObjectPtr first = MakeObject(1);
  ASSERT_EQ(index.Insert("k", first), ZVO_OK);
  ObjectPtr erased;
  const Object* seen = nullptr;
  index.Decide("k", [&](const ObjectPtr& object) {
    seen = object.get();
    return ObjectIndex::Visit::kKeep;
  }, &erased);
  EXPECT_EQ(seen, first.get());
  EXPECT_EQ(erased, nullptr);
  index.Decide("absent", [&](const ObjectPtr& object) {
    seen = object.get();
    return ObjectIndex::Visit::kErase;  // nothing to erase
  }, &erased);
  EXPECT_EQ(seen, nullptr);
  EXPECT_EQ(index.size(), 1u);
  index.Decide("k", [](const ObjectPtr&) { return ObjectIndex::Visit::kErase; }, &erased);
  EXPECT_EQ(erased, first);
  EXPECT_EQ(index.size(), 0u);
}

TEST(ObjectIndexTest, ManyKeysSpreadOverShardsAndAllStayReachable) {
  ObjectIndex index;
  for (int i = 0; i < 10000; ++i) {
    ASSERT_EQ(index.Insert("key-" + std::to_string(i), MakeObject(i)), ZVO_OK);
  }
  EXPECT_EQ(index.size(), 10000u);
  size_t odd = 0;
  index.ForEach([&](const std::string&, ObjectPtr& object) {
    if (object->size % 2 == 1) {
      ++odd;
      return ObjectIndex::Visit::kErase;
    }
    return ObjectIndex::Visit::kKeep;
  });
  EXPECT_EQ(odd, 5000u);
  EXPECT_EQ(index.size(), 5000u);
  EXPECT_TRUE(index.Contains("key-9998"));
  EXPECT_FALSE(index.Contains("key-9999"));
  // The batch form answers in key order whatever shards the keys fall in, repeats included.
  std::vector<std::string> keys;
  std::vector<int32_t> expected;
  for (int i = 0; i < 300; ++i) {
    const int k = (i * 37) % 150;
    keys.push_back("key-" + std::to_string(k));
    expected.push_back(k % 2 == 0 ? 1 : 0);
  }
  keys.push_back("key-0");
  expected.push_back(1);
  EXPECT_EQ(index.ContainsEach(keys), expected);
  EXPECT_TRUE(index.ContainsEach({}).empty());
}

// ---- tracer --------------------------------------------------------------------------------

TEST(TracerTest, FiguresCountSpansPerPointFromManyThreads) {
  ASSERT_FALSE(g_tracer.enabled.load()) << "tracing is off by default";
  ASSERT_EQ(g_tracer.clock, &TracerClock);
  const uint64_t before = g_tracer.clock();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (uint64_t i = 1; i <= 1000; ++i) {
        g_tracer.begin(0x1000B, "TP_ZVO_PYBIND_GET_LAYERS");
        g_tracer.record(0x1000B, i, 0);
      }
      g_tracer.begin(0x10003, "TP_ZVO_PYBIND_PUT_LAYERS");
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_GE(g_tracer.clock(), before);
  const auto points = TracerSnapshot();
  auto find = [&](uint32_t id) {
    return *std::find_if(points.begin(), points.end(),
                         [id](const TracePointFigures& p) { return p.id == id; });
  };
  const TracePointFigures get = find(0x1000B);
  EXPECT_EQ(get.name, "TP_ZVO_PYBIND_GET_LAYERS");
  EXPECT_EQ(get.begins, 4000u);
  EXPECT_EQ(get.records, 4000u);
  EXPECT_EQ(get.total_ns, 4u * 1000 * 1001 / 2);
  EXPECT_EQ(get.min_ns, 1u);
  EXPECT_EQ(get.max_ns, 1000u);
  const TracePointFigures put = find(0x10003);
  EXPECT_EQ(put.begins, 4u);
  EXPECT_EQ(put.records, 0u);
  EXPECT_NE(TracerReport().find("TP_ZVO_PYBIND_GET_LAYERS: begun 4000, recorded 4000, mean 500"),
            std::string::npos)
      << TracerReport();
  TracerClear();
  EXPECT_TRUE(TracerReport().empty());
}

}  // namespace
}  // namespace qor::zvo::engine
