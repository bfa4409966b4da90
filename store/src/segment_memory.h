// segment_memory.h: the memory of a segment as a process sees it, and the table of every
// segment mapped in this process.
//
// A segment has two halves. Its memory (this file) is what a client maps and copies into or out
// of; its block table (segment.h) is what the meta owns: which ranges are placed, with which
// generation. Copies find memory through MappedSegments::Translate, from a global address, so
// the handle never needs to know which meta placed a block.
//
// The memory of an embedded store is one anonymous mapping reserved with MAP_NORESERVE: pages
// are backed only once data is written to them. A store served to other processes keeps its
// segments in shared memory instead: a file under /dev/shm, mode 0600 (only the same user can map
// it), made by the client that contributes the segment and mapped by its peers and by the meta
// service. Each mapping takes a segment id, unique in the process, when it is made and gives it
// back when it is unmapped.
#ifndef ZVO_STORE_SEGMENT_MEMORY_H
#define ZVO_STORE_SEGMENT_MEMORY_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace qor::zvo::engine {

class SegmentMemory {
 public:
  // Maps `capacity` bytes (rounded up to whole pages) lazily under a new segment id. Null with
  // a reason in `why` when the size is not usable (0, over kMaxSegmentBytes), every segment id
  // is taken, or the mapping fails.
  static std::shared_ptr<SegmentMemory> Map(uint64_t capacity, std::string* why);
  // Makes the shared-memory file `path` (which must not exist) of `capacity` bytes and maps it;
  // the file is removed when this mapping goes. Null with a reason in `why`.
  static std::shared_ptr<SegmentMemory> CreateShared(const std::string& path, uint64_t capacity,
                                                     std::string* why);
  // Maps the existing shared-memory file `path` of another process, which must be a regular
  // file of `capacity` bytes owned by this user; `wanted_id` (0: any) is the segment id to take
  // if it is free. Null with a reason in `why`.
  static std::shared_ptr<SegmentMemory> AttachShared(const std::string& path, uint64_t capacity,
                                                     uint32_t wanted_id, std::string* why);
  // Writes a process makes to the stamps of a segment it keeps a copy of: `from` (in the copy)
  // was just written at `offset`, `length` bytes, and must reach the segment itself.
  using Mirror = std::function<void(const uint8_t* from, uint64_t offset, uint64_t length)>;
  // Anonymous memory like Map's, standing for a segment of another host: the meta service keeps
  // the stamps of such a segment here and `mirror` carries every stamp write to the segment.
  static std::shared_ptr<SegmentMemory> MapMirrored(uint64_t capacity, Mirror mirror,
                                                    std::string* why);
  // True when `path` names a file a store may make or map: /dev/shm/zelvo-*, one path element,
  // letters, digits, '-', '_' and '.' only.
  static bool UsableSharedPath(const std::string& path);
  ~SegmentMemory();
  SegmentMemory(const SegmentMemory&) = delete;
  SegmentMemory& operator=(const SegmentMemory&) = delete;

  uint32_t id() const { return id_; }
  uint8_t* base() const { return base_; }
  uint64_t capacity() const { return capacity_; }
  // The shared-memory file behind the mapping; empty for an anonymous one.
  const std::string& path() const { return path_; }
  // True when blocks of this memory carry stamps (block_stamp.h): shared or mirrored memory.
  bool stamped() const { return !path_.empty() || mirror_ != nullptr; }
  // Tells the mirror, if any, that [offset, offset + length) was written.
  void Written(uint64_t offset, uint64_t length) const {
    if (mirror_) mirror_(base_ + offset, offset, length);
  }

 private:
  SegmentMemory(uint32_t id, uint8_t* base, uint64_t capacity, std::string path, bool owner)
      : id_(id), base_(base), capacity_(capacity), path_(std::move(path)), owner_(owner) {}
  static std::shared_ptr<SegmentMemory> MapFile(int fd, const std::string& path,
                                                uint64_t capacity, uint32_t wanted_id,
                                                bool owner, std::string* why);

  const uint32_t id_;
  uint8_t* const base_;
  const uint64_t capacity_;
  const std::string path_;
  const bool owner_;  // removes the file when unmapped
  Mirror mirror_;     // set once, before the memory is shared
};

// The segments mapped in this process, by segment id. Thread-safe.
class MappedSegments {
 public:
  // The process's memory for [address, address + length) of a global address, or null when
  // no mapped segment holds the whole range. The caller keeps the segment mapped for as long
  // as it uses the pointer (it holds a block of it).
  static uint8_t* Translate(uint64_t address, uint64_t length);
  // True when [start, start + size) of this process's address space touches any segment.
  static bool Overlaps(uint64_t start, uint64_t size);
};

// True when every byte of [start, start + size) of this process's address space is mapped
// readable (from the kernel's table of this process's mappings); `writable` tells whether every
// byte may be written too. Costs a read of that table: for registrations, not for copies.
bool ProbeCallerMemory(uint64_t start, uint64_t size, bool* writable);

}  // namespace qor::zvo::engine

#endif  // ZVO_STORE_SEGMENT_MEMORY_H
