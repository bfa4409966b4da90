// store_bytes.cpp: see store_bytes.h.
#include "store_bytes.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <utility>

#include "store_call.h"

namespace py = pybind11;

namespace zvo_py {

std::vector<void*> to_addresses(const std::vector<uint64_t>& values) {
  std::vector<void*> out;
  out.reserve(values.size());
  for (uint64_t v : values) out.push_back(reinterpret_cast<void*>(static_cast<uintptr_t>(v)));
  return out;
}

std::vector<std::vector<void*>> to_address_lists(const std::vector<std::vector<uint64_t>>& lists) {
  std::vector<std::vector<void*>> out;
  out.reserve(lists.size());
  for (const auto& list : lists) out.push_back(to_addresses(list));
  return out;
}

// ---- views ---------------------------------------------------------------------------------

ReadOnlyViews::ReadOnlyViews(size_t capacity)
    : many_(capacity > 1 ? new Py_buffer[capacity] : nullptr),
      views_(capacity > 1 ? many_.get() : &single_),
      capacity_(capacity) {}

ReadOnlyViews::~ReadOnlyViews() {
  for (size_t i = 0; i < held_; ++i) PyBuffer_Release(&views_[i]);
}

zvo_buffer ReadOnlyViews::add(py::handle obj) {
  if (held_ == capacity_) throw std::logic_error("more buffer views than announced");
  Py_buffer& view = views_[held_];
  // C-contiguous only: a strided view would let the store read the gaps between its items.
  if (PyObject_GetBuffer(obj.ptr(), &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) != 0) {
    throw py::error_already_set();
  }
  ++held_;
  zvo_buffer out;
  out.addr = view.buf;
  out.version = 1;
  out.flags = 0;
  out.media = 0;
  out.reserved = 0;
  // The exporter's byte length: item count times item size for a contiguous view.
  out.len = static_cast<uint64_t>(view.len);
  return out;
}

// ---- returned blocks -----------------------------------------------------------------------

namespace {

// A large bytes object usually lands in memory the process has never touched, and the copy
// would then take one page fault per page. Asking the kernel for all of its pages at once costs
// a fraction of that. Best effort: older kernels refuse the request and the copy faults as usual.
constexpr size_t kPrefaultFrom = 64 * 1024;

void prefault(char* data, size_t len) {
#ifdef MADV_POPULATE_WRITE
  if (len < kPrefaultFrom) return;
  static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t first = (reinterpret_cast<uintptr_t>(data) + page - 1) & ~(page - 1);
  const uintptr_t last = (reinterpret_cast<uintptr_t>(data) + len) & ~(page - 1);
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
#else
  (void)data;
  (void)len;
#endif
}

// ---- the block kept per thread ------------------------------------------------------------
//
// A get whose value the caller drops at once frees two blocks of the value's size per call: the
// store's block and the bytes object. When both lie at the top of the heap they join its free
// top, and once that passes the allocator's trim threshold (which glibc raises to twice the size
// of the largest block it has unmapped) the memory goes back to the kernel, to be faulted in
// again, page by page, by the next call. Holding one block per thread back from the allocator
// keeps the top small: the block kept is the highest one seen below the latest bytes object, so
// the memory freed under it stays a hole that the next get reuses (the store's block lands in
// it), and what is freed above it is never more than one value. The kept block is freed by the
// thread's next large get, or when the thread ends.
//
// Only blocks in the range where this happens are kept: smaller ones never reach the trim
// threshold, and larger ones are mapped and unmapped by the allocator whatever is done here.
constexpr uint64_t kKeepFrom = 64 * 1024;
constexpr uint64_t kKeepAtMost = uint64_t{32} << 20;

class KeptBlock {
 public:
  KeptBlock() = default;
  KeptBlock(const KeptBlock&) = delete;
  KeptBlock& operator=(const KeptBlock&) = delete;
  ~KeptBlock() { delete[] block_; }

  // `block` was just copied into `copy`; keeps it or the block kept so far, and returns the one
  // to free now.
  char* exchange(char* block, const char* copy) {
    const auto at = [](const char* p) { return reinterpret_cast<uintptr_t>(p); };
    // A kept block above the bytes object (a mapped block, far from the heap) protects nothing.
    if (block_ == nullptr || at(block_) > at(copy) || at(block) > at(block_)) {
      std::swap(block, block_);
    }
    return block;
  }

 private:
  char* block_ = nullptr;
};

thread_local KeptBlock kept_block;

}  // namespace

ReturnedBlocks::~ReturnedBlocks() {
  for (size_t i = 0; i < count_; ++i) free_block(i);
}

void ReturnedBlocks::free_block(size_t i) {
  delete[] static_cast<char*>(blocks_[i].addr);
  blocks_[i].addr = nullptr;
}

py::bytes ReturnedBlocks::take(size_t i) {
  const zvo_buffer& block = blocks_[i];
  PyObject* bytes = nullptr;
  // A length beyond what a bytes object can hold would turn negative on the way in.
  if (block.len <= static_cast<uint64_t>(PY_SSIZE_T_MAX)) {
    bytes = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(block.len));
  }
  if (bytes != nullptr) {
    char* to = PyBytes_AS_STRING(bytes);
    prefault(to, block.len);
    std::memcpy(to, block.addr, block.len);
    if (keep_ && block.len >= kKeepFrom && block.len <= kKeepAtMost) {
      delete[] kept_block.exchange(static_cast<char*>(block.addr), to);
      blocks_[i].addr = nullptr;
    }
  }
  free_block(i);
  if (bytes == nullptr) {
    PyErr_Clear();
    throw std::runtime_error("Could not allocate bytes object!");
  }
  return py::reinterpret_steal<py::bytes>(bytes);
}

}  // namespace zvo_py
