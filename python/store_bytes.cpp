// store_bytes.cpp: see store_bytes.h.
#include "store_bytes.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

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
    : views_(new Py_buffer[capacity > 0 ? capacity : 1]), capacity_(capacity) {}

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

}  // namespace

ReturnedBlocks::~ReturnedBlocks() {
  for (size_t i = 0; i < blocks_.size(); ++i) free_block(i);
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
  }
  free_block(i);
  if (bytes == nullptr) {
    PyErr_Clear();
    throw std::runtime_error("Could not allocate bytes object!");
  }
  return py::reinterpret_steal<py::bytes>(bytes);
}

}  // namespace zvo_py
