// far_writes.cpp: see far_writes.h.
#include "far_writes.h"

#include <algorithm>
#include <functional>

namespace qor::zvo::engine {

size_t PostFarWrites(xnet::Transfers& transfers, const std::vector<FarWrite>& writes,
                     const RunLimits& limits) {
  size_t messages = 0;
  auto alone = [&](const FarWrite& write) {
    ForEachSlice(write.size, *write.pieces, [&](uint8_t* from, uint64_t at, uint64_t n) {
      transfers.Put(write.region, write.offset + at, from, n);
      ++messages;
    });
  };
  std::vector<size_t> small;
  for (size_t i = 0; i < writes.size(); ++i) {
    if (limits.max_blocks >= 2 && writes[i].size <= limits.max_block_bytes) {
      small.push_back(i);
    } else {
      alone(writes[i]);
    }
  }
  // Runs by segment, in the batch's order within each.
  std::stable_sort(small.begin(), small.end(), [&writes](size_t a, size_t b) {
    return std::less<const void*>()(writes[a].region.get(), writes[b].region.get());
  });
  for (size_t first = 0; first < small.size();) {
    size_t end = first + 1;
    while (end < small.size() && end - first < limits.max_blocks &&
           writes[small[end]].region == writes[small[first]].region) {
      ++end;
    }
    if (end - first == 1) {
      alone(writes[small[first]]);
    } else {
      std::vector<xnet::Transfers::RunPiece> pieces;
      for (size_t k = first; k < end; ++k) {
        const FarWrite& write = writes[small[k]];
        ForEachSlice(write.size, *write.pieces, [&](uint8_t* from, uint64_t at, uint64_t n) {
          pieces.push_back({write.offset + at, from, n});
        });
      }
      transfers.PutRun(writes[small[first]].region, pieces);
      messages += (pieces.size() + xnet::Transfers::kMaxRunPieces - 1) /
                  xnet::Transfers::kMaxRunPieces;
    }
    first = end;
  }
  return messages;
}

}  // namespace qor::zvo::engine
