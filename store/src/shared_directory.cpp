// shared_directory.cpp: the directory clients read without asking the meta (see
// shared_directory.h).
#include "shared_directory.h"

#include <unistd.h>

#include "clock.h"

namespace qor::zvo::engine {

uint64_t DirectoryHash(const std::string& key) {
  uint64_t hash = 1469598103934665603ull;  // FNV-1a: the same in every process
  for (unsigned char c : key) hash = (hash ^ c) * 1099511628211ull;
  return hash == 0 ? 1 : hash;
}

uint64_t SharedDirectory::Bytes() { return sizeof(Header) + kBuckets * sizeof(Bucket); }

std::unique_ptr<SharedDirectory> SharedDirectory::Create(std::string* why) {
  std::shared_ptr<SegmentMemory> memory = SegmentMemory::CreateSealed(
      "zelvo-directory", Bytes(), SegmentMemory::Sharing::kReadOnly, why);
  if (!memory) return nullptr;
  return std::unique_ptr<SharedDirectory>(new SharedDirectory(std::move(memory)));
}

std::unique_ptr<SharedDirectory> SharedDirectory::Open(const std::string& path,
                                                       uint64_t capacity, std::string* why,
                                                       int fd) {
  if (capacity < Bytes()) {
    *why = "the directory " + path + " is smaller than this build's";
    if (fd >= 0) close(fd);
    return nullptr;
  }
  std::shared_ptr<SegmentMemory> memory =
      fd >= 0 ? SegmentMemory::AttachSharedFd(fd, path, capacity, 0, why, /*inode=*/0,
                                              SegmentMemory::Sharing::kReadOnly)
              : SegmentMemory::AttachShared(path, capacity, 0, why, /*inode=*/0,
                                            SegmentMemory::Sharing::kReadOnly);
  if (!memory) return nullptr;
  return std::unique_ptr<SharedDirectory>(new SharedDirectory(std::move(memory)));
}

void SharedDirectory::Beat() { header().beat_ms.store(NowMs(), std::memory_order_release); }

void SharedDirectory::Retire() { header().beat_ms.store(0, std::memory_order_release); }

bool SharedDirectory::Alive() const {
  // The steady clock is the machine's monotonic clock: the same in every process of the host.
  const uint64_t beat = header().beat_ms.load(std::memory_order_acquire);
  return beat != 0 && NowMs() <= beat + kTrustMs;
}

bool SharedDirectory::Read(const Slot& slot, uint64_t* hash, Entry* entry) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    const uint64_t before = slot.version.load(std::memory_order_acquire);
    if (before & 1) continue;
    *hash = slot.hash.load(std::memory_order_relaxed);
    entry->address = slot.address.load(std::memory_order_relaxed);
    entry->stamp = slot.stamp.load(std::memory_order_relaxed);
    entry->size = slot.size.load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (slot.version.load(std::memory_order_relaxed) == before) return true;
  }
  return false;
}

bool SharedDirectory::Claim(Slot& slot, uint64_t* version) {
  uint64_t current = slot.version.load(std::memory_order_relaxed);
  if ((current & 1) ||
      !slot.version.compare_exchange_strong(current, current + 1, std::memory_order_acquire)) {
    return false;
  }
  // The fields' stores below must not be seen before the odd version.
  std::atomic_thread_fence(std::memory_order_release);
  *version = current + 1;
  return true;
}

void SharedDirectory::Add(uint64_t hash, const Entry& entry) {
  Bucket& b = bucket(hash);
  // A slot being written by another thread is passed over; a few rounds find a free one.
  for (int round = 0; round < 4; ++round) {
    for (Slot& slot : b.slots) {
      if (slot.hash.load(std::memory_order_relaxed) != 0) continue;
      uint64_t version = 0;
      if (!Claim(slot, &version)) continue;
      if (slot.hash.load(std::memory_order_relaxed) != 0) {  // taken meanwhile
        slot.version.store(version + 1, std::memory_order_release);
        continue;
      }
      slot.address.store(entry.address, std::memory_order_relaxed);
      slot.stamp.store(entry.stamp, std::memory_order_relaxed);
      slot.size.store(entry.size, std::memory_order_relaxed);
      slot.hash.store(hash, std::memory_order_relaxed);
      slot.version.store(version + 1, std::memory_order_release);
      return;
    }
  }
  const uint64_t index = hash % kBuckets;
  header().overflowed[index / 64].fetch_or(uint64_t{1} << (index % 64), std::memory_order_release);
}

void SharedDirectory::Drop(uint64_t hash, uint64_t stamp) {
  Bucket& b = bucket(hash);
  for (Slot& slot : b.slots) {
    if (slot.hash.load(std::memory_order_relaxed) != hash ||
        slot.stamp.load(std::memory_order_relaxed) != stamp) {
      continue;
    }
    uint64_t version = 0;
    // Writers of one slot are few and brief: wait for the one holding it.
    while (!Claim(slot, &version)) {
    }
    if (slot.hash.load(std::memory_order_relaxed) == hash &&
        slot.stamp.load(std::memory_order_relaxed) == stamp) {
      slot.hash.store(0, std::memory_order_relaxed);
      slot.stamp.store(0, std::memory_order_relaxed);
    }
    slot.version.store(version + 1, std::memory_order_release);
    return;
  }
}

}  // namespace qor::zvo::engine
