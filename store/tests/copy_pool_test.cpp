// copy_pool_test.cpp: one call's copies split over several threads land exactly where they
// should, however the batch is cut, with several callers at once; and a handle configured with
// several copying threads moves every byte of its batches right.
#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "copy_pool.h"
#include "test_support.h"

namespace zvo_test {
namespace {

using qor::zvo::engine::CopyPool;

struct Shape {
  const char* what;
  std::vector<uint64_t> sizes;
};

std::ostream& operator<<(std::ostream& out, const Shape& shape) { return out << shape.what; }

class CopyPoolShapes : public ::testing::TestWithParam<Shape> {};

// Every job's bytes arrive, the bytes around each destination stay untouched, with one thread
// and with several, and with callers running batches at once.
TEST_P(CopyPoolShapes, CopiesEveryByteAndNothingElse) {
  const Shape& shape = GetParam();
  for (unsigned threads : {1u, 2u, 4u}) {
    CopyPool pool(threads);
    auto run = [&](uint32_t seed) {
      std::vector<std::vector<uint8_t>> sources;
      std::vector<std::vector<uint8_t>> targets;
      std::vector<CopyPool::Job> jobs;
      for (size_t i = 0; i < shape.sizes.size(); ++i) {
        sources.push_back(Pattern(shape.sizes[i], seed + static_cast<uint32_t>(i)));
        targets.emplace_back(shape.sizes[i] + 2, 0xEE);  // one guard byte on each side
      }
      for (size_t i = 0; i < shape.sizes.size(); ++i) {
        jobs.push_back({targets[i].data() + 1, sources[i].data(), shape.sizes[i]});
      }
      pool.Run(jobs);
      for (size_t i = 0; i < shape.sizes.size(); ++i) {
        ASSERT_EQ(targets[i].front(), 0xEE) << shape.what << " job " << i;
        ASSERT_EQ(targets[i].back(), 0xEE) << shape.what << " job " << i;
        ASSERT_TRUE(std::equal(sources[i].begin(), sources[i].end(), targets[i].begin() + 1))
            << shape.what << " job " << i << " with " << threads << " threads";
      }
    };
    std::vector<std::thread> callers;
    for (uint32_t caller = 0; caller < 3; ++caller) {
      callers.emplace_back([&, caller] { run(100 * caller); });
    }
    for (std::thread& caller : callers) caller.join();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Batches, CopyPoolShapes,
    ::testing::Values(Shape{"no job", {}}, Shape{"empty jobs", {0, 0, 0}},
                      Shape{"one small job", {100}},
                      Shape{"one object of many slices, not a multiple of a page",
                            {(9 << 20) + 12345}},
                      Shape{"many blocks of 1 MiB", std::vector<uint64_t>(24, 1 << 20)},
                      Shape{"small and large mixed", {1, 4096, (3 << 20) + 1, 0, 700000, 17}}),
    [](const ::testing::TestParamInfo<Shape>& info) { return "case" + std::to_string(info.index); });

// A handle with several copying threads: batches of large blocks, written and read back in
// one call each, in both directions, come back exactly.
TEST(CopyThreads, BatchesOfLargeBlocksRoundTrip) {
  for (uint32_t threads : {1u, 3u}) {
    local_config config = Config("local://" + StoreName(std::to_string(threads)), "256MB");
    config.read_thread_pool_size = threads;
    config.write_thread_pool_size = threads;
    auto store = std::make_unique<ZelvoStore>();
    ASSERT_EQ(store->Setup(config), 0);
    ASSERT_EQ(store->Init(0, true), 0);
    constexpr size_t kBlocks = 16;
    constexpr size_t kBlock = (2 << 20) + 333;
    std::vector<std::vector<uint8_t>> blocks;
    std::vector<std::vector<uint8_t>> back(kBlocks, std::vector<uint8_t>(kBlock, 0));
    std::vector<std::string> keys;
    std::vector<void*> from, into;
    std::vector<uint64_t> sizes;
    for (size_t i = 0; i < kBlocks; ++i) {
      blocks.push_back(Pattern(kBlock, static_cast<uint32_t>(i + 7 * threads)));
    }
    for (size_t i = 0; i < kBlocks; ++i) {
      ASSERT_EQ(store->RegisterBuffer(Address(blocks[i].data()), kBlock), 0);
      ASSERT_EQ(store->RegisterBuffer(Address(back[i].data()), kBlock), 0);
      keys.push_back("block-" + std::to_string(i));
      from.push_back(blocks[i].data());
      into.push_back(back[i].data());
      sizes.push_back(kBlock);
    }
    EXPECT_EQ(store->BatchPutFrom(keys, from, sizes, XMEM_BM_COPY_HOST_TO_STORE, ReplicateConfig()),
              std::vector<int32_t>(kBlocks, 0));
    EXPECT_EQ(store->BatchGetInto(keys, into, sizes, XMEM_BM_COPY_STORE_TO_HOST),
              std::vector<int32_t>(kBlocks, 0));
    for (size_t i = 0; i < kBlocks; ++i) EXPECT_EQ(back[i], blocks[i]) << "block " << i;
    EXPECT_EQ(store->Close(), 0);
  }
}

// Thread counts past the bound are refused at Setup, with nothing changed.
TEST(CopyThreads, ACountPastTheBoundIsRefused) {
  local_config config = Config("local://" + StoreName());
  config.read_thread_pool_size = 1000;
  ZelvoStore store;
  EXPECT_EQ(store.Setup(config), ZVO_EINVAL);
  config.read_thread_pool_size = 0;  // taken as one
  EXPECT_EQ(store.Setup(config), 0);
}

}  // namespace
}  // namespace zvo_test
