// read_shortcuts.h: what a client of a meta service may read without asking it: keys it read
// before whose block still carries the stamp it was given, and the service's shared directory
// when the client is on the service's host.
//
// Neither is trusted blindly: a known key counts only while its block carries its stamp, and a
// directory slot only sends the reader to a block that carries the slot's stamp and the key
// itself (block_stamp.h). Both are trusted only while the client has a session and the
// directory's service is alive, so calls of a client whose service is gone say so instead of
// answering from memory. Thread-safe.
#ifndef ZVO_STORE_RPC_READ_SHORTCUTS_H
#define ZVO_STORE_RPC_READ_SHORTCUTS_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "meta_interface.h"
#include "rpc/peer_segments.h"
#include "shared_directory.h"

namespace qor::zvo::engine {

class ReadShortcuts {
 public:
  // Blocks are found through `segments`; nothing is answered while `connected` is false. Both
  // outlive this object.
  ReadShortcuts(PeerSegments* segments, const std::atomic<bool>* connected)
      : segments_(segments), connected_(connected) {}

  // Fills `grant` from the last answer for `key` when its block still carries that answer's
  // stamp, and marks the block used for eviction's sake. The reader checks the stamp again
  // after its copy, so a block that changes meanwhile is caught there.
  bool FindKnown(const std::string& key, ReadGrant* grant);
  // Looks `key` up in the service's shared directory: kFound (with `grant` filled) when a slot
  // sends to a block that carries the slot's stamp and `key` itself, kAbsent when the directory
  // is sure there is none, kUnknown (ask the service) otherwise or without a directory.
  SharedDirectory::Lookup FindInDirectory(const std::string& key, ReadGrant* grant);
  // Keeps where `key` was found, with the stamp that makes the answer valid.
  void Remember(const std::string& key, const ReadGrant& grant);
  // Forgets `key` when what is kept of it carries `stamp` (it moved under a copy).
  void Forget(const std::string& key, uint64_t stamp);
  // A service's numbering: forgets every key, and reads `directory` (null: none) from now on.
  void Reset(std::shared_ptr<SharedDirectory> directory);

 private:
  // Where a key was found last: valid for as long as its block carries `stamp`.
  struct Known {
    uint64_t size;
    Location location;
    uint64_t stamp;
  };
  static constexpr size_t kMaxKnown = 1 << 16;

  PeerSegments* const segments_;
  const std::atomic<bool>* const connected_;
  std::mutex known_mutex_;
  std::unordered_map<std::string, Known> known_;  // guarded by known_mutex_
  // The service's shared directory (read and written with std::atomic_load/store).
  std::shared_ptr<SharedDirectory> directory_;
};

}  // namespace qor::zvo::engine

#endif  // ZVO_STORE_RPC_READ_SHORTCUTS_H
