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
// segments in sealed shared memory instead: a memfd made by the client that contributes the
// segment, sealed so that nobody can shrink or grow it (a mapping of a file that shrinks takes
// SIGBUS on its next touch), and mapped by its peers and by the meta service. The file has no
// name: others open it as /proc/PID/fd/FD of a process that holds it, which the kernel allows
// only to that process's user (or root), and check its seals before they map it. Each mapping
// takes a segment id, unique in the process, when it is made and gives it back when it is
// unmapped.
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
  // Who may write a sealed segment besides its maker.
  enum class Sharing { kReadWrite, kReadOnly };
  // Makes a sealed memfd of `capacity` bytes (rounded up to whole pages), named `name` in the
  // kernel's tables, and maps it; path() is how other processes open it while this mapping
  // lives. With kReadOnly nobody else may write it or map it writable, ever. Null with a reason
  // in `why`.
  static std::shared_ptr<SegmentMemory> CreateSealed(const std::string& name, uint64_t capacity,
                                                     Sharing sharing, std::string* why);
  // Maps the sealed memory `path` (/proc/PID/fd/FD) of another process, which must be a memfd of
  // `capacity` bytes of this user sealed against shrinking; `wanted_id` (0: any) is the segment
  // id to take if it is free; `inode` (0: any) the file it must be. A kReadOnly mapping may
  // only be read. Null with a reason in `why`.
  static std::shared_ptr<SegmentMemory> AttachShared(const std::string& path, uint64_t capacity,
                                                     uint32_t wanted_id, std::string* why,
                                                     uint64_t inode = 0,
                                                     Sharing sharing = Sharing::kReadWrite);
  // The same for memory this process holds already as `fd` (handed over by its maker), which
  // it takes (and closes: the mapping keeps the memory); `path` is how other processes open
  // it (the maker's /proc/PID/fd/FD).
  static std::shared_ptr<SegmentMemory> AttachSharedFd(int fd, const std::string& path,
                                                       uint64_t capacity, uint32_t wanted_id,
                                                       std::string* why, uint64_t inode = 0,
                                                       Sharing sharing = Sharing::kReadWrite);
  // Writes a process makes to the stamps of a segment it keeps a copy of: `from` (in the copy)
  // was just written at `offset`, `length` bytes, and must reach the segment itself; `commits`
  // marks a stamp word, which must reach it after the rest of what was written before it.
  using Mirror = std::function<void(const uint8_t* from, uint64_t offset, uint64_t length,
                                    bool commits)>;
  // Anonymous memory like Map's, standing for a segment of another host: the meta service keeps
  // the stamps of such a segment here and `mirror` carries every stamp write to the segment.
  static std::shared_ptr<SegmentMemory> MapMirrored(uint64_t capacity, Mirror mirror,
                                                    std::string* why);
  // True when `path` names memory a store may map: /proc/PID/fd/FD, both numbers plain.
  static bool UsableSharedPath(const std::string& path);
  ~SegmentMemory();
  SegmentMemory(const SegmentMemory&) = delete;
  SegmentMemory& operator=(const SegmentMemory&) = delete;

  uint32_t id() const { return id_; }
  uint8_t* base() const { return base_; }
  uint64_t capacity() const { return capacity_; }
  // How another process opens the shared memory behind the mapping; empty for an anonymous one.
  const std::string& path() const { return path_; }
  // The maker's descriptor of the shared memory (what it hands over); -1 for other mappings.
  int fd() const { return fd_; }
  // The device and inode of the shared memory (0 for an anonymous mapping): which file it is.
  uint64_t device() const { return device_; }
  uint64_t inode() const { return inode_; }
  // True when blocks of this memory carry stamps (block_stamp.h): shared or mirrored memory.
  bool stamped() const { return !path_.empty() || mirror_ != nullptr; }
  // Tells the mirror, if any, that [offset, offset + length) was written (a stamp word with
  // `commits`).
  void Written(uint64_t offset, uint64_t length, bool commits = false) const {
    if (mirror_) mirror_(base_ + offset, offset, length, commits);
  }

 private:
  SegmentMemory(uint32_t id, uint8_t* base, uint64_t capacity, std::string path, int fd)
      : id_(id), base_(base), capacity_(capacity), path_(std::move(path)), fd_(fd) {}
  // Maps `fd` under a segment id, and closes it unless this process is the memory's `maker`
  // (whose descriptor keeps `path` open to others until the mapping goes).
  static std::shared_ptr<SegmentMemory> MapFile(int fd, const std::string& path,
                                                uint64_t capacity, uint32_t wanted_id,
                                                bool writable, bool maker, std::string* why);

  const uint32_t id_;
  uint8_t* const base_;
  const uint64_t capacity_;
  std::string path_;  // set once, before the memory is shared
  const int fd_;      // the maker's descriptor, which keeps path_ open to others; -1 for none
  uint64_t device_ = 0;
  uint64_t inode_ = 0;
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
