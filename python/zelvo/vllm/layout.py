"""Where one block of the paged KV cache lies in memory, layer by layer.

A store object holds one block of every layer: for each layer in registration order, the block's
bytes of that layer (one segment when the layer's tensor is block-major, as
`[num_blocks, ...]`; two, key then value, when it is `[2, num_blocks, ...]`). The segments are
read and written in place, so each must be contiguous in the engine's tensor; a layout where they
are not is refused (the connector then stays out of the way).
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Dict, List, Sequence, Tuple

import torch


@dataclass(frozen=True)
class _Plane:
    base: int        # address of block 0's segment
    stride: int      # bytes from one block's segment to the next
    size: int        # bytes of one block's segment


class BlockLayout:
    """Addresses of each block's segments across the layers of `kv_caches`."""

    def __init__(self, kv_caches: Dict[str, torch.Tensor], num_blocks: int):
        self.planes: List[_Plane] = []
        for name, t in kv_caches.items():
            if t.device.type != "cpu":
                raise ValueError(f"{name}: the cache is on {t.device}, not in host memory")
            elem = t.element_size()
            if t.dim() >= 2 and t.shape[0] == num_blocks:
                views = [t]
            elif t.dim() >= 3 and t.shape[0] == 2 and t.shape[1] == num_blocks:
                views = [t[0], t[1]]
            else:
                raise ValueError(f"{name}: shape {tuple(t.shape)} has no block dimension of "
                                 f"{num_blocks} first (or after a key/value dimension of 2)")
            for v in views:
                if not v[0].is_contiguous():
                    raise ValueError(f"{name}: a block's bytes are not contiguous "
                                     f"(shape {tuple(t.shape)}, strides {t.stride()})")
                self.planes.append(_Plane(v.data_ptr(), v.stride(0) * elem,
                                          v[0].numel() * elem))
        if not self.planes:
            raise ValueError("no KV-cache layers")

    @property
    def block_bytes(self) -> int:
        return sum(p.size for p in self.planes)

    def segments(self, block_ids: Sequence[int]) -> Tuple[List[List[int]], List[List[int]]]:
        """(segment addresses, segment sizes), one list of each per block."""
        sizes = [p.size for p in self.planes]
        ptrs = [[p.base + b * p.stride for p in self.planes] for b in block_ids]
        return ptrs, [sizes] * len(block_ids)


def regions(kv_caches: Dict[str, torch.Tensor]) -> List[Tuple[int, int]]:
    """The distinct memory regions behind the cache tensors (layers often share one)."""
    seen = {}
    for t in kv_caches.values():
        storage = t.untyped_storage()
        seen[storage.data_ptr()] = max(seen.get(storage.data_ptr(), 0), storage.nbytes())
    return sorted(seen.items())
