// segment_memory.cpp: segment mappings and the process's table of them (see segment_memory.h).
#include "segment_memory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "global_address.h"

#ifndef F_SEAL_FUTURE_WRITE
#define F_SEAL_FUTURE_WRITE 0x0010  // Linux 5.1; older C libraries lack the name
#endif

namespace qor::zvo::engine {
namespace {

uint64_t PageSize() {
  static const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  return page;
}

// Slot i holds the mapping of segment id i (slot 0 stays empty). Translations load a slot
// without a lock: whoever translates holds a block of that segment, which keeps the mapping (and
// so the slot) alive.
struct Table {
  std::array<std::atomic<SegmentMemory*>, kMaxSegmentId + 1> slots{};
  std::mutex mutex;     // serialises Claim and Free
  uint32_t cursor = 0;  // guarded by mutex; the id given out last
};

Table& TheTable() {
  static Table* table = new Table();  // never destroyed: threads may translate during exit
  return *table;
}

// A free id, the one after the last given out first, so an id comes back as late as possible;
// 0 when all are taken. The slot is reserved until Publish or Free.
SegmentMemory* const kReserved = reinterpret_cast<SegmentMemory*>(uintptr_t{1});

uint32_t Claim(uint32_t wanted = 0) {
  Table& table = TheTable();
  std::lock_guard<std::mutex> lock(table.mutex);
  if (wanted != 0 && wanted <= kMaxSegmentId &&
      table.slots[wanted].load(std::memory_order_relaxed) == nullptr) {
    table.slots[wanted].store(kReserved, std::memory_order_relaxed);
    return wanted;
  }
  for (uint32_t step = 0; step < kMaxSegmentId; ++step) {
    const uint32_t id = table.cursor % kMaxSegmentId + 1;
    table.cursor = id;
    if (table.slots[id].load(std::memory_order_relaxed) == nullptr) {
      table.slots[id].store(kReserved, std::memory_order_relaxed);
      return id;
    }
  }
  return 0;
}

void Free(uint32_t id) {
  Table& table = TheTable();
  std::lock_guard<std::mutex> lock(table.mutex);
  table.slots[id].store(nullptr, std::memory_order_release);
}

SegmentMemory* Mapped(uint32_t id) {
  if (id == 0 || id > kMaxSegmentId) return nullptr;
  SegmentMemory* memory = TheTable().slots[id].load(std::memory_order_acquire);
  return memory == kReserved ? nullptr : memory;
}

}  // namespace

// ---- SegmentMemory ---------------------------------------------------------------------------

std::shared_ptr<SegmentMemory> SegmentMemory::Map(uint64_t capacity, std::string* why) {
  const uint64_t page = PageSize();
  if (capacity == 0 || capacity > kMaxSegmentBytes) {
    *why = "segment size " + std::to_string(capacity) + " is not usable (1 byte to " +
           std::to_string(kMaxSegmentBytes) + " bytes)";
    return nullptr;
  }
  const uint64_t length = (capacity + page - 1) / page * page;
  const uint32_t id = Claim();
  if (id == 0) {
    *why = "every segment id of this process is in use";
    return nullptr;
  }
  void* base = mmap(nullptr, length, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (base == MAP_FAILED) {
    *why = "cannot reserve " + std::to_string(length) + " bytes: " + std::strerror(errno);
    Free(id);
    return nullptr;
  }
#ifdef MADV_HUGEPAGE
  // Large pages cut the page-fault cost of first writes into big blocks; advisory only.
  madvise(base, length, MADV_HUGEPAGE);
#endif
  std::shared_ptr<SegmentMemory> memory(
      new SegmentMemory(id, static_cast<uint8_t*>(base), length, std::string(), -1));
  TheTable().slots[id].store(memory.get(), std::memory_order_release);
  return memory;
}

bool SegmentMemory::UsableSharedPath(const std::string& path) {
  // /proc/PID/fd/FD: two runs of 1 to 10 digits.
  static const std::string kProc = "/proc/";
  static const std::string kFd = "/fd/";
  if (path.compare(0, kProc.size(), kProc) != 0) return false;
  const size_t pid_end = path.find_first_not_of("0123456789", kProc.size());
  if (pid_end == std::string::npos || pid_end == kProc.size() || pid_end - kProc.size() > 10 ||
      path.compare(pid_end, kFd.size(), kFd) != 0) {
    return false;
  }
  const size_t fd_start = pid_end + kFd.size();
  return path.size() > fd_start && path.size() - fd_start <= 10 &&
         path.find_first_not_of("0123456789", fd_start) == std::string::npos;
}

std::shared_ptr<SegmentMemory> SegmentMemory::MapMirrored(uint64_t capacity, Mirror mirror,
                                                          std::string* why) {
  std::shared_ptr<SegmentMemory> memory = Map(capacity, why);
  if (memory) memory->mirror_ = std::move(mirror);
  return memory;
}

std::shared_ptr<SegmentMemory> SegmentMemory::CreateSealed(const std::string& name,
                                                           uint64_t capacity, Sharing sharing,
                                                           std::string* why) {
  if (capacity == 0 || capacity > kMaxSegmentBytes) {
    *why = "segment size " + std::to_string(capacity) + " is not usable";
    return nullptr;
  }
  const uint64_t page = PageSize();
  const uint64_t length = (capacity + page - 1) / page * page;
  const int fd = memfd_create(name.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) {
    *why = "cannot make shared memory " + name + ": " + std::strerror(errno);
    return nullptr;
  }
  if (ftruncate(fd, static_cast<off_t>(length)) != 0 ||
      fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW) != 0) {
    *why = "cannot size and seal shared memory " + name + ": " + std::strerror(errno);
    close(fd);
    return nullptr;
  }
  const std::string path = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(fd);
  std::shared_ptr<SegmentMemory> memory = MapFile(fd, path, length, 0, true, /*maker=*/true, why);
  if (!memory) return nullptr;  // MapFile closed fd
  // Read-only to others: writes through a descriptor and new writable mappings are refused
  // from now on; this process's mapping, made before, stays writable.
  int seals = F_SEAL_SEAL;
  if (sharing == Sharing::kReadOnly) seals |= F_SEAL_FUTURE_WRITE;
  if (fcntl(fd, F_ADD_SEALS, seals) != 0) {
    *why = "cannot seal shared memory " + name + ": " + std::strerror(errno);
    return nullptr;
  }
  return memory;
}

std::shared_ptr<SegmentMemory> SegmentMemory::AttachShared(const std::string& path,
                                                           uint64_t capacity, uint32_t wanted_id,
                                                           std::string* why, uint64_t inode,
                                                           Sharing sharing) {
  if (!UsableSharedPath(path)) {
    *why = "'" + path + "' is not a usable shared-memory path";
    return nullptr;
  }
  const bool writable = sharing == Sharing::kReadWrite;
  // No O_NOFOLLOW: /proc/PID/fd/FD is a link by nature, one the kernel resolves to the file
  // the process holds (and lets only its user, or root, open).
  const int fd = open(path.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
  if (fd < 0) {
    *why = "cannot open " + path + ": " + std::strerror(errno);
    return nullptr;
  }
  return AttachSharedFd(fd, path, capacity, wanted_id, why, inode, sharing);
}

std::shared_ptr<SegmentMemory> SegmentMemory::AttachSharedFd(int fd, const std::string& path,
                                                             uint64_t capacity,
                                                             uint32_t wanted_id, std::string* why,
                                                             uint64_t inode, Sharing sharing) {
  const bool writable = sharing == Sharing::kReadWrite;
  struct stat st = {};
  const int seals = fcntl(fd, F_GET_SEALS);
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
      static_cast<uint64_t>(st.st_size) != capacity || capacity == 0 ||
      capacity > kMaxSegmentBytes || (inode != 0 && st.st_ino != inode)) {
    *why = path + " is not a segment of " + std::to_string(capacity) + " bytes of this user";
    close(fd);
    return nullptr;
  }
  if (seals < 0 || (seals & F_SEAL_SHRINK) == 0) {
    *why = path + " is not sealed against shrinking";
    close(fd);
    return nullptr;
  }
  std::shared_ptr<SegmentMemory> memory = MapFile(fd, path, capacity, wanted_id, writable, /*maker=*/false, why);
  return memory;
}

std::shared_ptr<SegmentMemory> SegmentMemory::MapFile(int fd, const std::string& path,
                                                      uint64_t capacity, uint32_t wanted_id,
                                                      bool writable, bool maker,
                                                      std::string* why) {
  struct stat st = {};
  if (fstat(fd, &st) != 0) {
    *why = "cannot look at " + path + ": " + std::strerror(errno);
    close(fd);
    return nullptr;
  }
  const uint32_t id = Claim(wanted_id);
  if (id == 0) {
    *why = "every segment id of this process is in use";
    close(fd);
    return nullptr;
  }
  void* base = mmap(nullptr, capacity, writable ? PROT_READ | PROT_WRITE : PROT_READ,
                    MAP_SHARED | MAP_NORESERVE, fd, 0);
  if (base == MAP_FAILED) {
    *why = "cannot map " + path + ": " + std::strerror(errno);
    Free(id);
    close(fd);
    return nullptr;
  }
  if (!maker) close(fd);  // the mapping keeps the memory
  std::shared_ptr<SegmentMemory> memory(
      new SegmentMemory(id, static_cast<uint8_t*>(base), capacity, path, maker ? fd : -1));
  memory->device_ = st.st_dev;
  memory->inode_ = st.st_ino;
  TheTable().slots[id].store(memory.get(), std::memory_order_release);
  return memory;
}

SegmentMemory::~SegmentMemory() {
  Free(id_);  // first: Overlaps, under the table's mutex, never meets a mapping going away
  munmap(base_, capacity_);
  if (fd_ >= 0) close(fd_);
}

// ---- MappedSegments --------------------------------------------------------------------------

uint8_t* MappedSegments::Translate(uint64_t address, uint64_t length) {
  const GlobalAddress at = UnpackAddress(address);
  SegmentMemory* memory = Mapped(at.segment);
  if (memory == nullptr) return nullptr;
  if (at.offset > memory->capacity() || length > memory->capacity() - at.offset) return nullptr;
  return memory->base() + at.offset;
}

bool MappedSegments::Overlaps(uint64_t start, uint64_t size) {
  const uint64_t end = size > UINT64_MAX - start ? UINT64_MAX : start + size;
  // Unlike a translation, this holds no block of the segments it looks at: the table's mutex
  // keeps each one from being unmapped (its destructor frees the slot under it) meanwhile.
  Table& table = TheTable();
  std::lock_guard<std::mutex> lock(table.mutex);
  for (uint32_t id = 1; id <= kMaxSegmentId; ++id) {
    const SegmentMemory* memory = Mapped(id);
    if (memory == nullptr) continue;
    const uint64_t base = reinterpret_cast<uint64_t>(memory->base());
    if (start < base + memory->capacity() && base < end) return true;
  }
  return false;
}

// ---- probing caller memory -----------------------------------------------------------------

bool ProbeCallerMemory(uint64_t start, uint64_t size, bool* writable) {
  *writable = true;
  if (size == 0) return true;
  if (size > UINT64_MAX - start) return false;
  const uint64_t end = start + size;
  std::FILE* maps = std::fopen("/proc/self/maps", "re");
  if (maps == nullptr) return false;
  // Lines "low-high perms ...", in address order: the range must be covered without a hole by
  // mappings that are all readable.
  uint64_t covered_to = start;
  char line[512];
  while (covered_to < end && std::fgets(line, sizeof line, maps) != nullptr) {
    unsigned long long low = 0;
    unsigned long long high = 0;
    char perms[8] = {0};
    if (std::sscanf(line, "%llx-%llx %7s", &low, &high, perms) != 3) continue;
    if (high <= covered_to) continue;
    if (low > covered_to || perms[0] != 'r') break;
    if (perms[1] != 'w') *writable = false;
    covered_to = high;
  }
  std::fclose(maps);
  return covered_to >= end;
}

}  // namespace qor::zvo::engine
