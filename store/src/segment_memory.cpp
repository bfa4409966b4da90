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
      new SegmentMemory(id, static_cast<uint8_t*>(base), length, std::string(), false));
  TheTable().slots[id].store(memory.get(), std::memory_order_release);
  return memory;
}

bool SegmentMemory::UsableSharedPath(const std::string& path) {
  static const std::string kPrefix = "/dev/shm/zelvo-";
  if (path.size() <= kPrefix.size() || path.size() > 200 || path.compare(0, kPrefix.size(), kPrefix) != 0) {
    return false;
  }
  for (size_t i = kPrefix.size(); i < path.size(); ++i) {
    const char c = path[i];
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_' || c == '.';
    if (!plain) return false;
  }
  return path.find("..") == std::string::npos;
}

std::shared_ptr<SegmentMemory> SegmentMemory::MapMirrored(uint64_t capacity, Mirror mirror,
                                                          std::string* why) {
  std::shared_ptr<SegmentMemory> memory = Map(capacity, why);
  if (memory) memory->mirror_ = std::move(mirror);
  return memory;
}

std::shared_ptr<SegmentMemory> SegmentMemory::CreateShared(const std::string& path,
                                                           uint64_t capacity, std::string* why) {
  if (!UsableSharedPath(path)) {
    *why = "'" + path + "' is not a usable shared-memory path";
    return nullptr;
  }
  if (capacity == 0 || capacity > kMaxSegmentBytes) {
    *why = "segment size " + std::to_string(capacity) + " is not usable";
    return nullptr;
  }
  const uint64_t page = PageSize();
  const uint64_t length = (capacity + page - 1) / page * page;
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    *why = "cannot make " + path + ": " + std::strerror(errno);
    return nullptr;
  }
  if (ftruncate(fd, static_cast<off_t>(length)) != 0) {
    *why = "cannot size " + path + ": " + std::strerror(errno);
    close(fd);
    unlink(path.c_str());
    return nullptr;
  }
  std::shared_ptr<SegmentMemory> memory = MapFile(fd, path, length, 0, true, why);
  close(fd);
  if (!memory) unlink(path.c_str());
  return memory;
}

std::shared_ptr<SegmentMemory> SegmentMemory::AttachShared(const std::string& path,
                                                           uint64_t capacity, uint32_t wanted_id,
                                                           std::string* why) {
  if (!UsableSharedPath(path)) {
    *why = "'" + path + "' is not a usable shared-memory path";
    return nullptr;
  }
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    *why = "cannot open " + path + ": " + std::strerror(errno);
    return nullptr;
  }
  struct stat st = {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
      static_cast<uint64_t>(st.st_size) != capacity || capacity == 0 ||
      capacity > kMaxSegmentBytes) {
    *why = path + " is not a segment of " + std::to_string(capacity) + " bytes of this user";
    close(fd);
    return nullptr;
  }
  std::shared_ptr<SegmentMemory> memory = MapFile(fd, path, capacity, wanted_id, false, why);
  close(fd);
  return memory;
}

std::shared_ptr<SegmentMemory> SegmentMemory::MapFile(int fd, const std::string& path,
                                                      uint64_t capacity, uint32_t wanted_id,
                                                      bool owner, std::string* why) {
  const uint32_t id = Claim(wanted_id);
  if (id == 0) {
    *why = "every segment id of this process is in use";
    return nullptr;
  }
  void* base = mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_NORESERVE, fd, 0);
  if (base == MAP_FAILED) {
    *why = "cannot map " + path + ": " + std::strerror(errno);
    Free(id);
    return nullptr;
  }
  std::shared_ptr<SegmentMemory> memory(
      new SegmentMemory(id, static_cast<uint8_t*>(base), capacity, path, owner));
  TheTable().slots[id].store(memory.get(), std::memory_order_release);
  return memory;
}

SegmentMemory::~SegmentMemory() {
  Free(id_);  // first: Overlaps, under the table's mutex, never meets a mapping going away
  munmap(base_, capacity_);
  if (owner_) unlink(path_.c_str());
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
