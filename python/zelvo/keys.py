"""Block keys, chained over the prefix.

A key names one block of `block_size` tokens of the KV cache of one model, and depends on every
token before it, so that two requests that share a prefix share the keys of its full blocks and a
request never finds a block computed after another prefix:

    zelvo/v1/<model>/<block_size>/<hash>

    hash_0 = H(model_tag | block_size | 32 zero bytes | tokens of block 0)
    hash_i = H(model_tag | block_size | hash_{i-1}    | tokens of block i)

`H` is BLAKE2b with a 16-byte digest, written as 32 lower-case hex digits; tokens go in as
little-endian 32-bit unsigned integers and `|` is a zero byte between the text parts. `<model>`
is the model tag with every character outside `[A-Za-z0-9._-]` replaced by `_` (the hash takes
the tag as given, so tags that read the same after that still hash apart). A key ends in the
hash after its last `/`, so the store's KV events carry its low 64 bits as the block hash.

Deployments that must not share blocks (another dtype, a fine-tuned copy with the same name) give
each its own model tag.
"""

from __future__ import annotations

import hashlib
import re
import struct
from typing import Iterable, List, Sequence

ROOT_HASH = bytes(32)
_UNSAFE = re.compile(r"[^A-Za-z0-9._-]")


def block_hash(model_tag: str, block_size: int, parent: bytes, tokens: Sequence[int]) -> bytes:
    """The 16-byte hash of one full block after the block whose hash is `parent`."""
    if len(tokens) != block_size:
        raise ValueError(f"a block holds {block_size} tokens, got {len(tokens)}")
    h = hashlib.blake2b(digest_size=16)
    h.update(model_tag.encode() + b"\0" + str(block_size).encode() + b"\0")
    h.update(parent)
    h.update(struct.pack(f"<{block_size}I", *tokens))
    return h.digest()


def chain(model_tag: str, block_size: int, tokens: Sequence[int]) -> List[bytes]:
    """The hashes of the full blocks of `tokens`, in order (a partial last block has none)."""
    hashes: List[bytes] = []
    parent = ROOT_HASH
    for start in range(0, len(tokens) - block_size + 1, block_size):
        parent = block_hash(model_tag, block_size, parent, tokens[start:start + block_size])
        hashes.append(parent)
    return hashes


def key_prefix(model_tag: str, block_size: int) -> str:
    return f"zelvo/v1/{_UNSAFE.sub('_', model_tag)}/{block_size}/"


def block_keys(model_tag: str, block_size: int, tokens: Sequence[int]) -> List[str]:
    """The store keys of the full blocks of `tokens`, in order."""
    prefix = key_prefix(model_tag, block_size)
    return [prefix + h.hex() for h in chain(model_tag, block_size, tokens)]


def keys_of(prefix: str, hashes: Iterable[bytes]) -> List[str]:
    return [prefix + h.hex() for h in hashes]
