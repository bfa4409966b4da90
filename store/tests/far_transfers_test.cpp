// Reads and writes of other hosts' blocks, alone and as runs (far_reads.h, far_writes.h): which
// blocks make a run, that every block comes back with its own bytes, that a block whose room
// was taken while it was read answers "moved" and never another object's bytes, and that writes
// sent several to a message land each at its own range. A double serves the gets from memory of
// this process in an order no stamp check may rely on; the other tests run over real
// transports on the loopback device.
#include <gtest/gtest.h>
#include <zvo/zelvo_store.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "block_stamp.h"
#include "copy_pool.h"
#include "far_reads.h"
#include "far_writes.h"
#include "local_settings.h"
#include "xnet/transport.h"

namespace zvo_test {
namespace {

using qor::zvo::Piece;
using qor::zvo::engine::Allocator;
using qor::zvo::engine::BlockPlace;
using qor::zvo::engine::CopyPool;
using qor::zvo::engine::FarRead;
using qor::zvo::engine::FarReads;
using qor::zvo::engine::FarWrite;
using qor::zvo::engine::GetBatch;
using qor::zvo::engine::kMoved;
using qor::zvo::engine::PlanRuns;
using qor::zvo::engine::PostFarWrites;
using qor::zvo::engine::RunLimits;
using qor::zvo::engine::StampedLength;
using qor::zvo::engine::TransferGets;
using qor::zvo::engine::WriteRunLimits;
namespace xnet = qor::zvo::engine::xnet;

// The store's limits but for those given.
RunLimits Limits(uint32_t max_blocks, uint64_t max_block_bytes = RunLimits().max_block_bytes,
                 uint64_t max_stamp_stride = RunLimits().max_stamp_stride) {
  RunLimits limits;
  limits.max_blocks = max_blocks;
  limits.max_block_bytes = max_block_bytes;
  limits.max_stamp_stride = max_stamp_stride;
  return limits;
}

// The same, each run read by its owner in one message.
RunLimits OwnerReads(RunLimits limits) {
  limits.owner_reads = true;
  return limits;
}

// ---- which blocks make a run ----------------------------------------------------------------

// Blocks of `sizes` (keys of `key` bytes) laid back to back in one space from offset 0.
std::vector<BlockPlace> BackToBack(const std::vector<uint64_t>& sizes, uint64_t key = 8,
                                   const void* space = nullptr) {
  std::vector<BlockPlace> blocks;
  uint64_t offset = 0;
  for (uint64_t size : sizes) {
    blocks.push_back({space, offset, size, key});
    offset += StampedLength(size, key);
  }
  return blocks;
}

struct PlanCase {
  const char* name;
  std::vector<BlockPlace> blocks;
  RunLimits limits;
  std::vector<std::vector<size_t>> runs;
};

TEST(PlanRuns, JoinsOnlyBlocksThatLieBackToBackWithinTheLimits) {
  const int a = 0, b = 0;
  std::vector<BlockPlace> shuffled = BackToBack({4096, 100, 4096, 0});
  std::swap(shuffled[0], shuffled[3]);
  std::vector<BlockPlace> gap = BackToBack({4096, 4096, 4096, 4096});
  gap.erase(gap.begin() + 2);  // the third block is not in the batch
  std::vector<BlockPlace> spaces = BackToBack({4096, 4096}, 8, &a);
  for (BlockPlace place : BackToBack({4096, 4096}, 8, &b)) {
    place.offset += StampedLength(4096, 8) * 2;  // where the first space's blocks would go on
    spaces.push_back(place);
  }
  std::vector<BlockPlace> wrong_key = BackToBack({4096, 4096, 4096});
  wrong_key[1].key_bytes = 200;  // its key would take more room than the next block leaves it
  std::vector<BlockPlace> unknown_key = BackToBack({4096, 4096, 4096});
  unknown_key[0].key_bytes = UINT64_MAX;
  const std::vector<PlanCase> cases = {
      {"five back to back", BackToBack({4096, 4096, 4096, 4096, 4096}), Limits(16),
       {{0, 1, 2, 3, 4}}},
      {"found in segment order, whatever the batch's", shuffled, Limits(16), {{3, 1, 2, 0}}},
      {"aggregate_num 1: none", BackToBack({4096, 4096, 4096}), Limits(1), {}},
      {"aggregate_num 0: none", BackToBack({4096, 4096, 4096}), Limits(0), {}},
      {"at most max_blocks a run", BackToBack({64, 64, 64, 64, 64}), Limits(2),
       {{0, 1}, {2, 3}}},
      {"a block not in the batch cuts the run", gap, Limits(16), {{0, 1}}},
      {"a block too large is read alone", BackToBack({4096, 4096, 70000, 4096, 4096}),
       Limits(16), {{0, 1}, {3, 4}}},
      {"blocks of two segments never share a run", spaces, Limits(16), {{0, 1}, {2, 3}}},
      {"the key's room counts", wrong_key, Limits(16), {{0, 1}}},
      {"a key of unknown length joins nothing", unknown_key, Limits(16), {{1, 2}}},
      {"a lone block is no run", BackToBack({4096}), Limits(16), {}},
  };
  for (const PlanCase& c : cases) {
    EXPECT_EQ(PlanRuns(c.blocks, c.limits), c.runs) << c.name;
  }
}

// ---- reading blocks -------------------------------------------------------------------------

constexpr uint64_t kSegmentBytes = 1 << 20;

// A remote segment in this process's memory, with stamped blocks laid back to back.
struct Segment {
  std::vector<uint8_t> memory = std::vector<uint8_t>(kSegmentBytes, 0);
  struct Block {
    uint64_t offset, size, key_bytes, stamp;
  };
  std::vector<Block> blocks;
  uint64_t next = 128;  // not at 0: a run's offsets are not the region's

  // The byte `at` of the object stamped `stamp`.
  static uint8_t ByteOf(uint64_t stamp, uint64_t at) {
    return static_cast<uint8_t>(stamp * 131 + at * 7 + (at >> 8));
  }
  void Fill(uint64_t offset, uint64_t size, uint64_t stamp) {
    for (uint64_t at = 0; at < size; ++at) memory[offset + at] = ByteOf(stamp, at);
    std::memcpy(&memory[offset + Allocator::RoundedLength(size)], &stamp, sizeof stamp);
  }
  void Add(uint64_t size, uint64_t key_bytes = 10) {
    const uint64_t stamp = 1000 + blocks.size();
    blocks.push_back({next, size, key_bytes, stamp});
    Fill(next, size, stamp);
    next += StampedLength(size, key_bytes);
  }
  // The block's room goes to another object: its stamp cleared, then new bytes and a new stamp.
  void Reuse(size_t i) {
    const Block& block = blocks[i];
    const uint64_t zero = 0;
    std::memcpy(&memory[block.offset + Allocator::RoundedLength(block.size)], &zero, 8);
    Fill(block.offset, block.size, block.stamp + 500);
  }
};

// Serves gets from a Segment at Wait, in the order posted; each get's bytes arrive from its
// last to its first, and `hook` runs once, in the middle of the first get that covers the byte
// `split`: after the bytes at and above it arrived, before those below. Records the fence
// each get came after. Runs an owner reads are served after the gets, as the owner would: their
// ranges one after another, each as a get is.
class SegmentGets : public GetBatch {
 public:
  explicit SegmentGets(Segment& segment) : segment_(segment) {}
  void Get(const std::shared_ptr<xnet::RemoteRegion>& /*region*/, uint64_t offset, void* to,
           uint64_t length) override {
    ops.push_back({offset, static_cast<uint8_t*>(to), length, fences});
  }
  void Fence() override { ++fences; }
  int32_t Wait() override {
    if (status == ZVO_OK) {
      for (const Op& op : ops) Serve(op);
      for (const Run& run : runs) {
        uint8_t* to = run.to;
        for (const xnet::Transfers::ReadRange& range : run.ranges) {
          Serve({range.offset, to, range.length, 0});
          to += range.length;
        }
      }
    }
    return status;
  }
  void GetRun(const std::shared_ptr<xnet::RemoteRegion>& /*region*/,
              const std::vector<xnet::Transfers::ReadRange>& ranges, size_t first,
              void* to) override {
    runs.push_back({ranges, first, static_cast<uint8_t*>(to)});
  }

  struct Op {
    uint64_t offset;
    uint8_t* to;
    uint64_t length;
    size_t after_fences;
  };
  std::vector<Op> ops;
  struct Run {
    std::vector<xnet::Transfers::ReadRange> ranges;
    size_t first;
    uint8_t* to;
  };
  std::vector<Run> runs;
  size_t fences = 0;
  std::function<void()> hook;
  uint64_t split = UINT64_MAX;
  int32_t status = ZVO_OK;

 private:
  void Serve(const Op& op) {
    const uint8_t* from = segment_.memory.data();
    const bool splits = hook && op.offset <= split && split < op.offset + op.length;
    if (!splits) {
      std::memcpy(op.to, from + op.offset, op.length);
      return;
    }
    const uint64_t low = split - op.offset;
    std::memcpy(op.to + low, from + split, op.length - low);
    std::function<void()> now = std::move(hook);
    hook = nullptr;
    now();
    std::memcpy(op.to, from + op.offset, low);
  }
  Segment& segment_;
};

// Caller memory for every block of a segment, two pieces each, filled with `kUntouched`.
constexpr uint8_t kUntouched = 0xee;
struct Callers {
  std::vector<std::vector<uint8_t>> memory;
  std::vector<std::vector<Piece>> pieces;
  explicit Callers(const Segment& segment) {
    for (const Segment::Block& block : segment.blocks) {
      memory.emplace_back(block.size + 1, kUntouched);  // one byte more than the object
    }
    for (auto& bytes : memory) {
      const uint64_t first = bytes.size() / 3;
      pieces.push_back({{bytes.data(), first}, {bytes.data() + first, bytes.size() - first}});
    }
  }
  std::vector<FarRead> Reads(const Segment& segment,
                             std::shared_ptr<xnet::RemoteRegion> region = nullptr) const {
    std::vector<FarRead> reads;
    for (size_t i = 0; i < segment.blocks.size(); ++i) {
      const Segment::Block& block = segment.blocks[i];
      reads.push_back({region, block.offset, block.size, block.key_bytes, block.stamp,
                       &pieces[i]});
    }
    return reads;
  }
  // True when block i's caller memory holds its object's bytes, and nothing past them.
  bool Holds(const Segment& segment, size_t i) const {
    const Segment::Block& block = segment.blocks[i];
    for (uint64_t at = 0; at < block.size; ++at) {
      if (memory[i][at] != Segment::ByteOf(block.stamp, at)) return false;
    }
    return memory[i][block.size] == kUntouched;
  }
  bool Untouched(size_t i) const {
    for (uint8_t byte : memory[i]) {
      if (byte != kUntouched) return false;
    }
    return true;
  }
};

// Each block's bytes read before the first fence, its stamp by a get after it.
void ExpectStampsReadAfterTheBytes(const Segment& segment, const SegmentGets& gets) {
  for (const Segment::Block& block : segment.blocks) {
    const uint64_t stamp = block.offset + Allocator::RoundedLength(block.size);
    bool bytes = block.size == 0, stamped = false;
    for (const SegmentGets::Op& op : gets.ops) {
      const uint64_t end = op.offset + op.length;
      if (op.after_fences == 0 && op.offset <= block.offset && block.offset < end) bytes = true;
      if (op.after_fences == 0 && op.offset < block.offset + block.size &&
          block.offset + block.size <= end) {
        bytes = true;
      }
      if (op.after_fences > 0 && op.offset <= stamp && stamp + 8 <= end) stamped = true;
    }
    EXPECT_TRUE(bytes) << "block at " << block.offset;
    EXPECT_TRUE(stamped) << "block at " << block.offset;
  }
}

Segment ManySmallBlocks(size_t count) {
  Segment segment;
  // Mostly 4 KiB, with odd and empty objects among them.
  for (size_t i = 0; i < count; ++i) segment.Add(i % 7 == 3 ? 100 : i % 11 == 5 ? 0 : 4096);
  return segment;
}

struct ReadCase {
  const char* name;
  RunLimits limits;
  size_t data_gets;   // gets before the fence
  size_t stamp_gets;  // after it
};

TEST(FarReads, EveryBlockComesBackWithItsOwnBytesAloneOrAsRuns) {
  CopyPool pool(2);
  // 40 back-to-back blocks (three are empty, six of 100 bytes), each into two pieces of caller
  // memory.
  const uint64_t wide = 1 << 20;
  const std::vector<ReadCase> cases = {
      {"each alone", Limits(1), 37 * 2, 40},
      {"runs of 16, stamps in one get each", Limits(16, 64 << 10, wide), 3, 3},
      {"runs of 16, each stamp alone", Limits(16, 64 << 10, 0), 3, 40},
      {"stamps about 4 KiB apart: one get at the default stride", Limits(16), 3, 3},
      {"stamps further apart than the stride: each alone", Limits(16, 64 << 10, 3000), 3, 40},
      {"runs of 7", Limits(7, 64 << 10, wide), 6, 6},
      // Only blocks 16 (empty) and 17 (100 bytes) lie together among those small enough.
      {"blocks of 4 KiB too large for a run", Limits(16, 4095), 31 * 2 + 5 * 2 + 1, 39},
  };
  for (const ReadCase& c : cases) {
    Segment segment = ManySmallBlocks(40);
    Callers callers(segment);
    SegmentGets gets(segment);
    FarReads reads(callers.Reads(segment), c.limits);
    reads.PostBytes(gets);
    EXPECT_EQ(gets.ops.size(), c.data_gets) << c.name;
    const std::vector<int32_t> results = reads.Finish(gets, pool);
    EXPECT_EQ(gets.ops.size(), c.data_gets + c.stamp_gets) << c.name;
    EXPECT_EQ(gets.fences, 1u) << c.name;
    ExpectStampsReadAfterTheBytes(segment, gets);
    for (size_t i = 0; i < segment.blocks.size(); ++i) {
      EXPECT_EQ(results[i], ZVO_OK) << c.name << ", block " << i;
      EXPECT_TRUE(callers.Holds(segment, i)) << c.name << ", block " << i;
    }
  }
}

// A run its owner reads is one message: the run's bytes, then one stamp per block, each after all
// of the bytes; blocks in no run are read alone with their stamps after the fence as before.
TEST(FarReads, ARunItsOwnerReadsIsOneMessageOfItsBytesThenItsStamps) {
  CopyPool pool(2);
  // Blocks 0..15 lie together; block 16 apart, read alone.
  Segment segment;
  for (int i = 0; i < 16; ++i) segment.Add(i % 5 == 2 ? 100 : 4096);
  segment.next += 4096;
  segment.Add(4096);
  Callers callers(segment);
  SegmentGets gets(segment);
  FarReads reads(callers.Reads(segment), OwnerReads(Limits(16)));
  reads.PostBytes(gets);
  const std::vector<int32_t> results = reads.Finish(gets, pool);
  ASSERT_EQ(gets.runs.size(), 1u);
  const SegmentGets::Run& run = gets.runs[0];
  EXPECT_EQ(run.first, 1u);
  ASSERT_EQ(run.ranges.size(), 17u);
  const Segment::Block& first = segment.blocks[0];
  const Segment::Block& last = segment.blocks[15];
  EXPECT_EQ(run.ranges[0].offset, first.offset);
  EXPECT_EQ(run.ranges[0].length, last.offset + last.size - first.offset);
  for (size_t i = 0; i < 16; ++i) {
    const Segment::Block& block = segment.blocks[i];
    EXPECT_EQ(run.ranges[1 + i].offset, block.offset + Allocator::RoundedLength(block.size)) << i;
    EXPECT_EQ(run.ranges[1 + i].length, 8u) << i;
  }
  // Block 16: its bytes (one get per piece of caller memory) before the fence, its stamp after.
  ASSERT_EQ(gets.ops.size(), 3u);
  EXPECT_EQ(gets.ops[0].after_fences, 0u);
  EXPECT_EQ(gets.ops[1].after_fences, 0u);
  EXPECT_EQ(gets.ops[2].after_fences, 1u);
  EXPECT_EQ(reads.gets(), 4u);
  for (size_t i = 0; i < segment.blocks.size(); ++i) {
    EXPECT_EQ(results[i], ZVO_OK) << i;
    EXPECT_TRUE(callers.Holds(segment, i)) << i;
  }
}

struct MovedCase {
  const char* name;
  size_t victim;
  bool before;  // the room was reused before the read began, not while its bytes came
  uint64_t stamp_stride;  // RunLimits::max_stamp_stride: the run's stamps in one get, or each alone
  bool owner_reads = false;  // runs read by their owner, stamps after bytes in one message
};

TEST(FarReads, ABlockWhoseRoomIsReusedDuringTheReadAnswersMovedNeverOtherBytes) {
  CopyPool pool(1);
  // Blocks 0..15 make one run. The victim's room goes to another object halfway through the
  // run's get: its stamp and upper bytes came before, its lower bytes after. A stamp read by the
  // same get would have held; the one read after the fence says the block moved.
  const uint64_t wide = 1 << 20;
  const std::vector<MovedCase> cases = {
      {"first of a run", 0, false, wide},
      {"first of a run, stamps alone", 0, false, 0},
      {"within a run", 7, false, wide},
      {"last of a run", 15, false, wide},
      {"last of a run, stamps alone", 15, false, 0},
      {"read alone", 16, false, wide},
      {"stale answer, first of a run", 0, true, wide},
      {"first of a run its owner reads", 0, false, wide, true},
      {"within a run its owner reads", 7, false, wide, true},
      {"last of a run its owner reads", 15, false, wide, true},
      {"stale answer, a run its owner reads", 0, true, wide, true},
  };
  for (const MovedCase& c : cases) {
    Segment segment;
    for (int i = 0; i < 16; ++i) segment.Add(4096);
    segment.next += 4096;  // block 16 lies apart: read alone
    segment.Add(4096);
    Callers callers(segment);
    SegmentGets gets(segment);
    const Segment::Block& victim = segment.blocks[c.victim];
    if (c.before) {
      segment.Reuse(c.victim);
    } else {
      gets.split = victim.offset + victim.size / 2;
      gets.hook = [&segment, &c] { segment.Reuse(c.victim); };
    }
    RunLimits limits = Limits(16, 64 << 10, c.stamp_stride);
    limits.owner_reads = c.owner_reads;
    FarReads reads(callers.Reads(segment), limits);
    reads.PostBytes(gets);
    const std::vector<int32_t> results = reads.Finish(gets, pool);
    EXPECT_FALSE(gets.hook) << c.name << ": the room was never reused";
    for (size_t i = 0; i < segment.blocks.size(); ++i) {
      if (i == c.victim) {
        EXPECT_EQ(results[i], kMoved) << c.name;
        // A run copies nothing of a block that moved into its caller's memory.
        if (i < 16) {
          EXPECT_TRUE(callers.Untouched(i)) << c.name;
        }
      } else {
        EXPECT_EQ(results[i], ZVO_OK) << c.name << ", block " << i;
        EXPECT_TRUE(callers.Holds(segment, i)) << c.name << ", block " << i;
      }
    }
  }
}

TEST(FarReads, AFailedBatchFailsEveryReadAndCopiesNothing) {
  CopyPool pool(1);
  Segment segment = ManySmallBlocks(20);
  Callers callers(segment);
  SegmentGets gets(segment);
  gets.status = ZVO_ETIMEDOUT;
  FarReads reads(callers.Reads(segment), Limits(16));
  reads.PostBytes(gets);
  const std::vector<int32_t> results = reads.Finish(gets, pool);
  for (size_t i = 0; i < segment.blocks.size(); ++i) {
    EXPECT_EQ(results[i], ZVO_ETIMEDOUT) << i;
    EXPECT_TRUE(callers.Untouched(i)) << i;
  }
}

// Two transports of this process on the loopback device: an owner that exposes segments and a
// peer that attaches them, as a client of another host does.
struct Loopback {
  std::shared_ptr<xnet::Transport> owner, peer;
  std::vector<std::shared_ptr<xnet::ExposedMemory>> exposed;
  Loopback() {
    xnet::TransportOptions options;
    options.device = "lo";
    std::string why;
    owner = xnet::Transport::Open(options, &why);
    EXPECT_TRUE(owner) << why;
    peer = xnet::Transport::Open(options, &why);
    EXPECT_TRUE(peer) << why;
  }
  // `segment`'s memory, exposed by the owner and attached by the peer (null on failure).
  std::shared_ptr<xnet::RemoteRegion> Attach(Segment& segment) {
    std::string why;
    if (!owner || !peer) return nullptr;
    exposed.push_back(owner->Expose(segment.memory.data(), segment.memory.size(), &why));
    EXPECT_TRUE(exposed.back()) << why;
    if (!exposed.back()) return nullptr;
    std::shared_ptr<xnet::RemoteRegion> region = peer->Attach(
        owner->address(), exposed.back()->base(), segment.memory.size(), exposed.back()->key(),
        &why);
    EXPECT_TRUE(region) << why;
    return region;
  }
};

// Over real transports: a segment of another "host" read as runs.
// (by one-sided gets, and by their owner: one message a run).
TEST(FarReads, RunsOverTheTransportReturnEveryBlocksBytes) {
  for (bool owner_reads : {false, true}) {
    Loopback hosts;
    Segment segment = ManySmallBlocks(200);
    std::shared_ptr<xnet::RemoteRegion> region = hosts.Attach(segment);
    ASSERT_TRUE(region);
    segment.Reuse(50);  // the meta's answer is stale for this one
    Callers callers(segment);
    CopyPool pool(2);
    xnet::Transfers transfers(hosts.peer, 10000);
    TransferGets gets(transfers);
    RunLimits limits = Limits(16, 64 << 10, 1 << 20);
    limits.owner_reads = owner_reads;
    FarReads reads(callers.Reads(segment, region), limits);
    reads.PostBytes(gets);
    const std::vector<int32_t> results = reads.Finish(gets, pool);
    EXPECT_EQ(reads.gets(), (owner_reads ? 1u : 2u) * ((200 + 15) / 16)) << owner_reads;
    for (size_t i = 0; i < segment.blocks.size(); ++i) {
      if (i == 50) {
        EXPECT_EQ(results[i], kMoved) << owner_reads;
        EXPECT_TRUE(callers.Untouched(i)) << owner_reads;
        continue;
      }
      EXPECT_EQ(results[i], ZVO_OK) << owner_reads << ", block " << i;
      EXPECT_TRUE(callers.Holds(segment, i)) << owner_reads << ", block " << i;
    }
  }
}

struct WriteCase {
  const char* name;
  uint32_t max_blocks;
  size_t messages;
};

// Objects of a batch for two segments of one owner, one of them too large for a run, each from
// two pieces of caller memory: with runs, one message per 16 small objects of a segment; each
// object lands at its own range and nothing between them (the blocks' stamps and keys) is
// written.
TEST(FarWrites, SmallObjectsGoSeveralToAMessageEachAtItsOwnRange) {
  // Per segment: 20 small objects (2 empty, whose pieces send nothing), and in the first one
  // object of 100 KiB.
  const std::vector<WriteCase> cases = {
      {"runs of 16", 16, 2 + 2 + 2},
      {"aggregate_num 1: each piece alone", 1, 2 * (20 - 2) * 2 + 2},
  };
  for (const WriteCase& c : cases) {
    Loopback hosts;
    std::vector<Segment> segments(2);
    std::vector<Segment> written(2);  // what the segments should hold afterwards
    std::vector<std::shared_ptr<xnet::RemoteRegion>> regions;
    for (size_t s = 0; s < 2; ++s) {
      for (size_t i = 0; i < 20; ++i) written[s].Add(i % 9 == 4 ? 0 : i % 3 == 0 ? 100 : 4096);
      if (s == 0) written[s].Add(100 << 10);
      regions.push_back(hosts.Attach(segments[s]));
      ASSERT_TRUE(regions.back()) << c.name;
    }
    // Sources from what `written` holds, each object in two pieces; the stamps are not written.
    std::vector<std::vector<uint8_t>> sources;
    std::vector<std::vector<Piece>> pieces;
    for (const Segment& segment : written) {
      for (const Segment::Block& block : segment.blocks) {
        sources.emplace_back(segment.memory.begin() + block.offset,
                             segment.memory.begin() + block.offset + block.size);
      }
    }
    for (auto& bytes : sources) {
      pieces.push_back({{bytes.data(), bytes.size() / 2},
                        {bytes.data() + bytes.size() / 2, bytes.size() - bytes.size() / 2}});
    }
    std::vector<FarWrite> writes;
    size_t n = 0;
    for (size_t k = 0; k < 21; ++k) {  // the segments' objects interleaved, as a batch may come
      for (size_t s = 0; s < 2; ++s) {
        if (k >= written[s].blocks.size()) continue;
        const Segment::Block& block = written[s].blocks[k];
        const size_t index = s == 0 ? k : written[0].blocks.size() + k;
        writes.push_back({regions[s], block.offset, block.size, &pieces[index]});
        ++n;
      }
    }
    ASSERT_EQ(n, sources.size());
    xnet::Transfers transfers(hosts.peer, 10000);
    EXPECT_EQ(PostFarWrites(transfers, writes, WriteRunLimits(c.max_blocks)), c.messages)
        << c.name;
    ASSERT_EQ(transfers.Wait(), ZVO_OK) << c.name;
    for (size_t s = 0; s < 2; ++s) {
      for (const Segment::Block& block : written[s].blocks) {
        const uint64_t stamp = block.offset + Allocator::RoundedLength(block.size);
        for (uint64_t at = block.offset; at < block.offset + block.size; ++at) {
          ASSERT_EQ(segments[s].memory[at], written[s].memory[at]) << c.name << ", byte " << at;
        }
        for (uint64_t at = block.offset + block.size; at < stamp + 64; ++at) {
          ASSERT_EQ(segments[s].memory[at], 0) << c.name << ": written past an object, " << at;
        }
      }
    }
  }
}

// ---- the settings ---------------------------------------------------------------------------

struct SettingCase {
  bool aggregate_io;
  uint32_t aggregate_num;
  uint32_t blocks;
};

TEST(AggregateSettings, OffOrZeroReadsEachBlockAlone) {
  const std::vector<SettingCase> cases = {
      {false, 16, 1}, {true, 16, 16}, {true, 1, 1}, {true, 0, 1}, {true, 1000, 1000},
  };
  for (const SettingCase& c : cases) {
    local_config config = create_default_local_config();
    config.aggregate_io = c.aggregate_io;
    config.aggregate_num = c.aggregate_num;
    qor::zvo::engine::LocalSettings settings;
    std::string why;
    ASSERT_EQ(qor::zvo::engine::ParseLocalConfig(config, &settings, &why), ZVO_OK) << why;
    EXPECT_EQ(settings.aggregate_blocks, c.blocks)
        << c.aggregate_io << " " << c.aggregate_num;
  }
}

}  // namespace
}  // namespace zvo_test
