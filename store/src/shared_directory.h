// shared_directory.h: the meta's index as clients on its host can read it without asking: key
// hash -> where the object lives, in shared memory.
//
// The meta service keeps one directory per store in sealed shared memory; every client on the
// host maps it, read-only. The directory is a table of buckets of kSlots slots, each slot a small seqlock
// record (hash, address, stamp, size) the meta writes and readers copy optimistically (version
// even and unchanged around the copy). A slot only says where to look: the reader then checks the
// block itself -- its stamp and the key stored after it (block_stamp.h) -- so a stale or colliding
// slot never makes a read return another object's bytes; it only sends the reader to the meta.
//
// Every object the meta publishes in a stamped segment gets a slot, unless its bucket is full;
// then the bucket is marked as overflowed and readers ask the meta about keys of that bucket. So
// when a bucket that never overflowed has no slot for a key, the key is absent (as of that
// moment) and the reader answers without a round trip.
#ifndef ZVO_STORE_SHARED_DIRECTORY_H
#define ZVO_STORE_SHARED_DIRECTORY_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "segment_memory.h"

namespace qor::zvo::engine {

// The hash a directory files `key` under (never 0, which marks a free slot).
uint64_t DirectoryHash(const std::string& key);

class SharedDirectory {
 public:
  static constexpr uint32_t kSlots = 4;
  static constexpr uint64_t kBuckets = 1 << 16;

  struct Entry {
    uint64_t address = 0;
    uint64_t stamp = 0;
    uint64_t size = 0;
  };

  // A new directory in sealed shared memory that only this process may write (the meta's
  // side); null with `why`.
  static std::unique_ptr<SharedDirectory> Create(std::string* why);
  // The directory the meta made, mapped read-only from `path` (a client's side), or from `fd`
  // when the meta handed it over (taken in every case); null with `why`.
  static std::unique_ptr<SharedDirectory> Open(const std::string& path, uint64_t capacity,
                                               std::string* why, int fd = -1);
  static uint64_t Bytes();

  const std::string& path() const { return memory_->path(); }
  // The shared memory behind the directory (which file it is).
  const SegmentMemory& memory() const { return *memory_; }
  // The file's size (Bytes() rounded up to whole pages): what Open is given.
  uint64_t capacity() const { return memory_->capacity(); }

  // ---- liveness: the meta beats while it serves; readers trust the directory only while the
  // last beat is recent, so a service that died or stopped is asked (and found gone) instead.
  static constexpr uint64_t kTrustMs = 1000;
  void Beat();    // the meta, at least every kTrustMs / 2
  void Retire();  // the meta, when it stops serving
  bool Alive() const;

  // ---- the meta's side (any number of threads) ----
  void Add(uint64_t hash, const Entry& entry);
  // Frees the slot of the object `stamp` filed under `hash`, if it has one.
  void Drop(uint64_t hash, uint64_t stamp);

  // ---- readers ----
  enum class Lookup { kFound, kAbsent, kUnknown };
  // Calls check(entry) for every slot filed under `hash` until one answers true (kFound, with
  // that entry in `found`). kAbsent when no slot matched and the bucket never overflowed,
  // kUnknown otherwise.
  template <typename Check>
  Lookup Find(uint64_t hash, Check check, Entry* found) const;

 private:
  struct Slot {
    std::atomic<uint64_t> version;  // odd while the meta writes the slot
    std::atomic<uint64_t> hash;     // 0: free
    std::atomic<uint64_t> address;
    std::atomic<uint64_t> stamp;
    std::atomic<uint64_t> size;
    uint64_t padding[3];
  };
  struct Bucket {
    Slot slots[kSlots];
  };
  struct Header {
    std::atomic<uint64_t> overflowed[kBuckets / 64];  // one bit per bucket
    std::atomic<uint64_t> beat_ms;                     // steady clock; 0: retired
    uint64_t padding[7];
  };
  static_assert(sizeof(Slot) == 64, "a slot is one cache line");

  explicit SharedDirectory(std::shared_ptr<SegmentMemory> memory) : memory_(std::move(memory)) {}
  Header& header() const { return *reinterpret_cast<Header*>(memory_->base()); }
  Bucket& bucket(uint64_t hash) const {
    return reinterpret_cast<Bucket*>(memory_->base() + sizeof(Header))[hash % kBuckets];
  }
  // Copies the slot consistently; false when it was being written throughout.
  static bool Read(const Slot& slot, uint64_t* hash, Entry* entry);
  // Takes the slot for writing when its version is even; answers the version taken.
  static bool Claim(Slot& slot, uint64_t* version);

  std::shared_ptr<SegmentMemory> memory_;
};

template <typename Check>
SharedDirectory::Lookup SharedDirectory::Find(uint64_t hash, Check check, Entry* found) const {
  const Bucket& b = bucket(hash);
  bool unsure = false;
  for (const Slot& slot : b.slots) {
    uint64_t slot_hash = 0;
    Entry entry;
    if (!Read(slot, &slot_hash, &entry)) {
      unsure = true;
      continue;
    }
    if (slot_hash != hash) continue;
    if (check(entry)) {
      *found = entry;
      return Lookup::kFound;
    }
    unsure = true;  // a slot for this hash that does not check out: stale, or being replaced
  }
  const uint64_t index = hash % kBuckets;
  const bool overflowed =
      (header().overflowed[index / 64].load(std::memory_order_acquire) >> (index % 64)) & 1;
  return overflowed || unsure ? Lookup::kUnknown : Lookup::kAbsent;
}

}  // namespace qor::zvo::engine

#endif  // ZVO_STORE_SHARED_DIRECTORY_H
