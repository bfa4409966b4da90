"""The connector's counters, one set per process (scheduler and worker sides together)."""

from __future__ import annotations

import threading
from collections import Counter
from typing import Dict

COUNTERS: Counter = Counter()   # guarded by LOCK
LOCK = threading.Lock()


def counters() -> Dict[str, int]:
    """matched_blocks, matched_tokens, match_skipped, loaded_blocks, loaded_bytes, load_ns,
    load_failed_blocks, saved_blocks, saved_bytes, save_failed_blocks, store_errors."""
    with LOCK:
        return dict(COUNTERS)


def count(name: str, n: int = 1) -> None:
    with LOCK:
        COUNTERS[name] += n
