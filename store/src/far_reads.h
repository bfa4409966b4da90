// far_reads.h: reads of blocks in other hosts' segments, one batch of one-sided gets, checked by
// the blocks' stamps (block_stamp.h).
//
// Every block's bytes are read, then (after a fence, so that no stamp is read before the last
// byte of its block has arrived) its stamp: a stamp still in place proves the bytes. Within one
// get the order in which bytes arrive is not defined, so a stamp read by the get that reads its
// block's bytes would prove nothing; the stamps always go in gets of their own after the fence.
//
// Per-operation cost dominates small transfers, so blocks of one batch that lie back to back in
// one remote segment (each starting where the previous one's stamped length ends) may be read
// as a run: one get of the run's bytes into a staging buffer, then, for the blocks whose stamps
// held, a copy into their caller memory. Caller memory of a block that moved is left untouched
// by a run (a plain read writes into it directly: its content is then undefined either way).
// Where the owner serves gets in software anyway (over TCP), a run is rather one message the
// owner answers (xnet::Transfers::GetRun): it copies the run's bytes, then the run's stamps, out
// of its own memory, so that the stamps' order after the bytes holds without a second get.
#ifndef ZVO_STORE_FAR_READS_H
#define ZVO_STORE_FAR_READS_H

#include <cstdint>
#include <memory>
#include <vector>

#include "copy_pool.h"
#include "piece.h"
#include "xnet/transport.h"

namespace qor::zvo::engine {

// A read's answer when the block no longer holds the object (internal; never returned to
// callers, who ask the meta again).
inline constexpr int32_t kMoved = 1;

// The gets a far read posts: xnet::Transfers in the store, a double in tests.
class GetBatch {
 public:
  virtual ~GetBatch() = default;
  // As xnet::Transfers::Get, Fence and Wait.
  virtual void Get(const std::shared_ptr<xnet::RemoteRegion>& region, uint64_t offset, void* to,
                   uint64_t length) = 0;
  virtual void Fence() = 0;
  virtual int32_t Wait() = 0;
  // As xnet::Transfers::GetRun.
  virtual void GetRun(const std::shared_ptr<xnet::RemoteRegion>& region,
                      const std::vector<xnet::Transfers::ReadRange>& ranges, size_t first,
                      void* to) = 0;
};

// GetBatch over a batch of the transport.
class TransferGets final : public GetBatch {
 public:
  explicit TransferGets(xnet::Transfers& transfers) : transfers_(transfers) {}
  void Get(const std::shared_ptr<xnet::RemoteRegion>& region, uint64_t offset, void* to,
           uint64_t length) override {
    transfers_.Get(region, offset, to, length);
  }
  void Fence() override { transfers_.Fence(); }
  int32_t Wait() override { return transfers_.Wait(); }
  void GetRun(const std::shared_ptr<xnet::RemoteRegion>& region,
              const std::vector<xnet::Transfers::ReadRange>& ranges, size_t first,
              void* to) override {
    transfers_.GetRun(region, ranges, first, to);
  }

 private:
  xnet::Transfers& transfers_;
};

// When blocks are read as runs.
struct RunLimits {
  // At most this many blocks per run; below 2, no runs (every block read alone).
  uint32_t max_blocks = 1;
  // Blocks larger than this are read alone: their transfer outweighs one get's cost, and a
  // run adds a copy out of the staging buffer and (below) a second pass over its bytes.
  // Measured between test hosts over TCP, runs of 16 KiB blocks read 1.8 times as fast as the
  // blocks alone, of 32 KiB about as fast, of 64 KiB slower.
  uint64_t max_block_bytes = 16 << 10;
  // A run whose stamps lie at most this many bytes apart (on average) reads them with one get,
  // its blocks' bytes between them coming again; one whose stamps lie further apart reads each
  // alone. Between test hosts over TCP one get costs about as much as 25 KB more in another
  // get: one get of the span was faster for 16 KiB blocks, slower for 32 KiB ones.
  uint64_t max_stamp_stride = 24 << 10;
  // Each run read by its segment's owner in one message (GetRun: the run's bytes, then its
  // stamps) instead of one get of its bytes and, after the fence, a get of its stamps (which
  // then does not apply). For transports whose gets the owner serves in software (TCP): its copy
  // costs less than the second pass over the run's bytes that the stamps' get takes. Where the
  // network reads memory by itself (RDMA), one-sided gets leave the owner's cores alone.
  bool owner_reads = false;
};

// Where a block lies, for planning runs: `space` names its remote segment (blocks of different
// spaces never share a run), `offset` its first byte there, `size` its object's bytes and
// `key_bytes` the length of its key, which follows its stamp.
struct BlockPlace {
  const void* space;
  uint64_t offset;
  uint64_t size;
  uint64_t key_bytes;
};

// The runs to read among `blocks`: each a list of indices into `blocks` in ascending offset, of
// 2 to limits.max_blocks blocks of one space, each starting where the one before it ends
// (StampedLength of its size and key), none larger than limits.max_block_bytes. Blocks in no run
// are read alone.
std::vector<std::vector<size_t>> PlanRuns(const std::vector<BlockPlace>& blocks,
                                          const RunLimits& limits);

// One stamped block of another host to read.
struct FarRead {
  std::shared_ptr<xnet::RemoteRegion> region;
  uint64_t offset;       // the block's first byte in `region`
  uint64_t size;         // the object's bytes
  uint64_t key_bytes;    // its key's length
  uint64_t stamp;        // the stamp the meta answered with (not 0)
  const std::vector<Piece>* pieces;  // caller memory for its bytes, back to back
};

// The far reads of one batch. Post their bytes' gets, do other work (copies within this host)
// while they fly, then Finish. Not for sharing between threads.
class FarReads {
 public:
  FarReads(std::vector<FarRead> reads, const RunLimits& limits)
      : reads_(std::move(reads)), limits_(limits) {}
  // Posts the gets of every block's bytes to `batch`: runs into a staging buffer (blocks read
  // alone when it cannot be had), the others into their caller memory.
  void PostBytes(GetBatch& batch);
  // Fences, reads the stamps, waits for `batch` and copies the runs' blocks whose stamps held
  // out of the staging buffer on `pool`. For each read, in the order given: 0, kMoved when its
  // stamp says the block no longer held the object, or the batch's failure.
  std::vector<int32_t> Finish(GetBatch& batch, CopyPool& pool);

  // The number of gets PostBytes and Finish posted, for tests and measurements.
  size_t gets() const { return gets_; }

 private:
  struct Run {
    std::vector<size_t> blocks;  // indices into reads_, in ascending offset
    uint64_t staged = 0;         // where the run's first byte lands in staging_ (with
                                 // owner_reads, its stamps follow its bytes there)
  };
  // Bytes from a run's first block's first byte to its last block's last.
  uint64_t RunSpan(const Run& run) const;
  void Get(GetBatch& batch, const FarRead& read, uint64_t offset, void* to, uint64_t length);

  const std::vector<FarRead> reads_;
  const RunLimits limits_;
  std::vector<Run> runs_;
  std::vector<bool> in_run_;                 // per read
  std::unique_ptr<uint8_t[]> staging_;
  size_t gets_ = 0;
};

}  // namespace qor::zvo::engine

#endif  // ZVO_STORE_FAR_READS_H
