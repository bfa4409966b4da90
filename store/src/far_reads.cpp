// far_reads.cpp: see far_reads.h.
#include "far_reads.h"

#include <zvo/zelvo_store.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "block_stamp.h"

namespace qor::zvo::engine {

namespace {

// Where a block's stamp lies, from its first byte.
uint64_t StampOffset(uint64_t offset, uint64_t size) {
  return offset + Allocator::RoundedLength(size);
}

}  // namespace

std::vector<std::vector<size_t>> PlanRuns(const std::vector<BlockPlace>& blocks,
                                          const RunLimits& limits) {
  std::vector<std::vector<size_t>> runs;
  if (limits.max_blocks < 2) return runs;
  std::vector<size_t> order;
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (blocks[i].size <= limits.max_block_bytes) order.push_back(i);
  }
  // The batch's order says nothing of where its blocks lie: runs are found in segment order.
  std::sort(order.begin(), order.end(), [&blocks](size_t a, size_t b) {
    return blocks[a].space != blocks[b].space
               ? std::less<const void*>()(blocks[a].space, blocks[b].space)
               : blocks[a].offset < blocks[b].offset;
  });
  std::vector<size_t> run;
  auto close = [&runs, &run] {
    if (run.size() >= 2) runs.push_back(run);
    run.clear();
  };
  for (size_t i : order) {
    if (!run.empty()) {
      const BlockPlace& last = blocks[run.back()];
      const uint64_t length = StampedLength(last.size, last.key_bytes);
      const bool next = blocks[i].space == last.space && length != 0 &&
                        last.offset <= UINT64_MAX - length &&
                        blocks[i].offset == last.offset + length;
      if (!next || run.size() == limits.max_blocks) close();
    }
    run.push_back(i);
  }
  close();
  return runs;
}

uint64_t FarReads::RunSpan(const Run& run) const {
  const FarRead& first = reads_[run.blocks.front()];
  const FarRead& last = reads_[run.blocks.back()];
  return last.offset + last.size - first.offset;
}

void FarReads::Get(GetBatch& batch, const FarRead& read, uint64_t offset, void* to,
                   uint64_t length) {
  batch.Get(read.region, offset, to, length);
  ++gets_;
}

void FarReads::PostBytes(GetBatch& batch) {
  in_run_.assign(reads_.size(), false);
  if (limits_.max_blocks >= 2) {
    std::vector<BlockPlace> places;
    places.reserve(reads_.size());
    for (const FarRead& read : reads_) {
      places.push_back({read.region.get(), read.offset, read.size, read.key_bytes});
    }
    RunLimits limits = limits_;
    // A run the owner reads is one message: its bytes and a stamp per block.
    if (limits.owner_reads) {
      limits.max_blocks = std::min<uint64_t>(limits.max_blocks, xnet::Transfers::kMaxRunPieces - 1);
    }
    uint64_t staged = 0;
    for (std::vector<size_t>& blocks : PlanRuns(places, limits)) {
      Run run{std::move(blocks), staged};
      uint64_t length = RunSpan(run);
      if (limits.owner_reads) {
        length += run.blocks.size() * sizeof(uint64_t);
        if (length > xnet::Transfers::kMaxReadRunBytes) continue;  // its blocks read alone
      }
      runs_.push_back(std::move(run));
      staged += length;
    }
    if (!runs_.empty()) {
      staging_.reset(new (std::nothrow) uint8_t[staged]);
      if (!staging_) runs_.clear();  // every block read alone instead
    }
  }
  for (const Run& run : runs_) {
    const FarRead& first = reads_[run.blocks.front()];
    for (size_t i : run.blocks) in_run_[i] = true;
    if (!limits_.owner_reads) {
      Get(batch, first, first.offset, staging_.get() + run.staged, RunSpan(run));
      continue;
    }
    // The run's bytes, then each block's stamp, back to back in the staging buffer.
    std::vector<xnet::Transfers::ReadRange> ranges = {{first.offset, RunSpan(run)}};
    for (size_t i : run.blocks) {
      ranges.push_back({StampOffset(reads_[i].offset, reads_[i].size), sizeof(uint64_t)});
    }
    batch.GetRun(first.region, ranges, 1, staging_.get() + run.staged);
    ++gets_;
  }
  for (size_t i = 0; i < reads_.size(); ++i) {
    if (in_run_[i]) continue;
    const FarRead& read = reads_[i];
    ForEachSlice(read.size, *read.pieces, [&](uint8_t* to, uint64_t at, uint64_t n) {
      Get(batch, read, read.offset + at, to, n);
    });
  }
}

std::vector<int32_t> FarReads::Finish(GetBatch& batch, CopyPool& pool) {
  std::vector<int32_t> results(reads_.size(), ZVO_OK);
  if (reads_.empty()) return results;
  // No stamp is read before every byte of the batch has arrived.
  batch.Fence();
  std::vector<uint64_t> stamps(reads_.size(), 0);
  // A run's stamps in one get when they lie close enough: the bytes between them come again,
  // but one get costs less than several at these lengths.
  struct Span {
    const Run* run;
    uint64_t from;      // the first stamp's offset in the region
    uint64_t at;        // where the span lands in `spans`
  };
  std::vector<Span> spans;
  uint64_t span_bytes = 0;
  for (const Run& run : runs_) {
    if (limits_.owner_reads) break;  // the owner read the runs' stamps after their bytes
    const FarRead& first = reads_[run.blocks.front()];
    const FarRead& last = reads_[run.blocks.back()];
    const uint64_t from = StampOffset(first.offset, first.size);
    const uint64_t length = StampOffset(last.offset, last.size) + sizeof(uint64_t) - from;
    if (length > limits_.max_stamp_stride * (run.blocks.size() - 1) + sizeof(uint64_t)) continue;
    spans.push_back({&run, from, span_bytes});
    span_bytes += length;
  }
  std::vector<uint8_t> span_memory(span_bytes);
  std::vector<bool> spanned(reads_.size(), false);
  if (limits_.owner_reads) {
    for (const Run& run : runs_) {
      for (size_t i : run.blocks) spanned[i] = true;
    }
  }
  for (const Span& span : spans) {
    const FarRead& first = reads_[span.run->blocks.front()];
    const FarRead& last = reads_[span.run->blocks.back()];
    Get(batch, first, span.from, span_memory.data() + span.at,
        StampOffset(last.offset, last.size) + sizeof(uint64_t) - span.from);
    for (size_t i : span.run->blocks) spanned[i] = true;
  }
  for (size_t i = 0; i < reads_.size(); ++i) {
    if (spanned[i]) continue;
    Get(batch, reads_[i], StampOffset(reads_[i].offset, reads_[i].size), &stamps[i],
        sizeof stamps[i]);
  }
  const int32_t status = batch.Wait();
  if (limits_.owner_reads) {
    for (const Run& run : runs_) {
      const uint8_t* stamp = staging_.get() + run.staged + RunSpan(run);
      for (size_t i : run.blocks) {
        std::memcpy(&stamps[i], stamp, sizeof stamps[i]);
        stamp += sizeof stamps[i];
      }
    }
  }
  for (const Span& span : spans) {
    for (size_t i : span.run->blocks) {
      const uint64_t at = span.at + StampOffset(reads_[i].offset, reads_[i].size) - span.from;
      std::memcpy(&stamps[i], span_memory.data() + at, sizeof stamps[i]);
    }
  }
  for (size_t i = 0; i < reads_.size(); ++i) {
    results[i] = status != ZVO_OK ? status : stamps[i] == reads_[i].stamp ? ZVO_OK : kMoved;
  }
  // Only the blocks whose stamps held reach their caller memory.
  std::vector<CopyPool::Job> copies;
  for (const Run& run : runs_) {
    const uint64_t base = reads_[run.blocks.front()].offset;
    for (size_t i : run.blocks) {
      if (results[i] != ZVO_OK) continue;
      const uint8_t* from = staging_.get() + run.staged + (reads_[i].offset - base);
      ForEachSlice(reads_[i].size, *reads_[i].pieces, [&](uint8_t* to, uint64_t at, uint64_t n) {
        copies.push_back({to, from + at, n});
      });
    }
  }
  pool.Run(copies);
  return results;
}

}  // namespace qor::zvo::engine
