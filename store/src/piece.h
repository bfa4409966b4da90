// piece.h: one contiguous piece of caller memory, and how an object's bytes spread over pieces.
#ifndef ZVO_STORE_PIECE_H
#define ZVO_STORE_PIECE_H

#include <algorithm>
#include <cstdint>
#include <vector>

namespace qor::zvo {

struct Piece {
  uint8_t* data;
  uint64_t size;
};

// Calls `slice(to, at, n)` for each piece an object of `size` bytes fills when laid over
// `pieces` back to back: `n` bytes of the object from its byte `at` go to `to`. Empty slices
// are skipped; pieces past the object's end get none.
template <typename Slice>
void ForEachSlice(uint64_t size, const std::vector<Piece>& pieces, Slice slice) {
  uint64_t at = 0;
  for (const Piece& piece : pieces) {
    const uint64_t n = std::min(piece.size, size - at);
    if (n == 0) continue;
    slice(piece.data, at, n);
    at += n;
  }
}

}  // namespace qor::zvo

#endif  // ZVO_STORE_PIECE_H
