// read_shortcuts.cpp: see read_shortcuts.h.
#include "rpc/read_shortcuts.h"

#include <cstring>

#include "block_stamp.h"

namespace qor::zvo::engine {

bool ReadShortcuts::FindKnown(const std::string& key, ReadGrant* grant) {
  if (!connected_->load(std::memory_order_acquire)) return false;
  // What this client learnt is trusted as long as the service is (see FindInDirectory).
  const std::shared_ptr<SharedDirectory> directory = std::atomic_load(&directory_);
  if (directory && !directory->Alive()) return false;
  Known known;
  {
    std::lock_guard<std::mutex> lock(known_mutex_);
    auto it = known_.find(key);
    if (it == known_.end()) return false;
    known = it->second;
  }
  std::shared_ptr<void> keep;
  uint8_t* data = segments_->Translate(known.location.address, StampedLength(known.size), &keep);
  if (data == nullptr && segments_->OnAnotherHost(known.location.address)) {
    // The reader copies, then reads the block's stamp there: a block that changed meanwhile
    // (or a removed object, whose stamp the service cleared before answering) is caught then.
    grant->size = known.size;
    grant->location = known.location;
    grant->stamp = known.stamp;
    return true;
  }
  BlockStamp* stamp = data == nullptr ? nullptr : StampOf(data, known.size);
  if (stamp == nullptr || stamp->stamp.load(std::memory_order_acquire) != known.stamp) {
    Forget(key, known.stamp);
    return false;
  }
  if (stamp->accessed.load(std::memory_order_relaxed) == 0) {
    stamp->accessed.store(1, std::memory_order_relaxed);
  }
  grant->size = known.size;
  grant->location = known.location;
  grant->stamp = known.stamp;
  grant->reach.data = data;
  grant->reach.keep = std::move(keep);
  return true;
}

SharedDirectory::Lookup ReadShortcuts::FindInDirectory(const std::string& key, ReadGrant* grant) {
  // Without a session the service may be gone: calls must say so, not answer from memory.
  if (!connected_->load(std::memory_order_acquire)) return SharedDirectory::Lookup::kUnknown;
  const std::shared_ptr<SharedDirectory> directory = std::atomic_load(&directory_);
  if (!directory || !directory->Alive()) return SharedDirectory::Lookup::kUnknown;
  SharedDirectory::Entry entry;
  Reach found;
  const SharedDirectory::Lookup lookup = directory->Find(
      DirectoryHash(key),
      [&](const SharedDirectory::Entry& candidate) {
        std::shared_ptr<void> keep;
        uint8_t* data = segments_->Translate(
            candidate.address, StampedLength(candidate.size, key.size()), &keep);
        if (data == nullptr) return false;
        const BlockStamp* stamp = StampOf(data, candidate.size);
        if (stamp->stamp.load(std::memory_order_acquire) != candidate.stamp) return false;
        const bool same_key = stamp->key_length == key.size() &&
                              std::memcmp(stamp + 1, key.data(), key.size()) == 0;
        // The key counts only if it was read while the stamp still held.
        std::atomic_thread_fence(std::memory_order_acquire);
        if (!same_key || stamp->stamp.load(std::memory_order_relaxed) != candidate.stamp) {
          return false;
        }
        found.data = data;
        found.keep = std::move(keep);
        return true;
      },
      &entry);
  if (lookup == SharedDirectory::Lookup::kFound) {
    grant->size = entry.size;
    grant->location.address = entry.address;
    grant->location.service_id = -1;
    grant->stamp = entry.stamp;
    grant->reach = std::move(found);
  }
  return lookup;
}

void ReadShortcuts::Remember(const std::string& key, const ReadGrant& grant) {
  std::lock_guard<std::mutex> lock(known_mutex_);
  if (known_.size() >= kMaxKnown) known_.clear();
  known_[key] = Known{grant.size, grant.location, grant.stamp};
}

void ReadShortcuts::Forget(const std::string& key, uint64_t stamp) {
  std::lock_guard<std::mutex> lock(known_mutex_);
  auto it = known_.find(key);
  if (it != known_.end() && it->second.stamp == stamp) known_.erase(it);
}

void ReadShortcuts::Reset(std::shared_ptr<SharedDirectory> directory) {
  {
    std::lock_guard<std::mutex> lock(known_mutex_);
    known_.clear();  // addresses of another service's numbering
  }
  std::atomic_store(&directory_, std::move(directory));
}

}  // namespace qor::zvo::engine
