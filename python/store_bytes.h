// store_bytes.h: the Python-object side of the byte-level methods: read-only views of the
// caller's buffers for put/put_batch, and the store's returned blocks for get/get_batch.
#ifndef ZVO_PYTHON_STORE_BYTES_H
#define ZVO_PYTHON_STORE_BYTES_H

#include <zvo/zelvo_store.h>

#include <pybind11/pybind11.h>

#include <cstddef>
#include <memory>
#include <vector>

namespace zvo_py {

// Read-only, C-contiguous views, held until this object goes (on every path, lock held).
// A Py_buffer may point into itself (shape of a plain bytes view), so the views live in one
// array that never moves.
class ReadOnlyViews {
 public:
  explicit ReadOnlyViews(size_t capacity);
  ~ReadOnlyViews();
  ReadOnlyViews(const ReadOnlyViews&) = delete;
  ReadOnlyViews& operator=(const ReadOnlyViews&) = delete;

  // Takes a view of obj and describes it. An object that cannot give such a view raises its own
  // Python error (thrown as error_already_set); views already taken stay held until destruction.
  zvo_buffer add(pybind11::handle obj);

 private:
  Py_buffer single_;  // put's one view, without a heap allocation per call
  std::unique_ptr<Py_buffer[]> many_;
  Py_buffer* views_;
  size_t capacity_;
  size_t held_ = 0;
};

// Owns the blocks of a Get/GetBatch answer from the moment the store returned them: each one is
// freed with delete[] right after its copy, and whatever is left (surplus descriptors, blocks
// after a failed copy) when this object goes.
class ReturnedBlocks {
 public:
  // keep_one: a large block may be held back from the allocator until this thread's next such
  // block instead of being freed at once (store_bytes.cpp says why); for single gets.
  explicit ReturnedBlocks(std::vector<zvo_buffer> blocks, bool keep_one = false)
      : many_(std::move(blocks)), blocks_(many_.data()), count_(many_.size()), keep_(keep_one) {}
  // One block (get): held in place, so taking it over allocates nothing.
  explicit ReturnedBlocks(zvo_buffer block, bool keep_one = false)
      : single_(block), blocks_(&single_), count_(1), keep_(keep_one) {}
  ~ReturnedBlocks();
  ReturnedBlocks(const ReturnedBlocks&) = delete;
  ReturnedBlocks& operator=(const ReturnedBlocks&) = delete;

  size_t size() const { return count_; }
  bool present(size_t i) const { return i < count_ && blocks_[i].addr != nullptr; }
  // A new bytes object holding block i (which must be present); frees the block (or keeps it,
  // freeing the one kept before).
  pybind11::bytes take(size_t i);

 private:
  void free_block(size_t i);
  zvo_buffer single_{};
  std::vector<zvo_buffer> many_;
  zvo_buffer* blocks_;
  size_t count_;
  bool keep_;
};

}  // namespace zvo_py

#endif  // ZVO_PYTHON_STORE_BYTES_H
