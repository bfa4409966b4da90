"""A store handle for engines: joins once, and never lets the store stall or break the engine.

`EngineStore` wraps one `_pyzvo.DistributedObjectStore`. Every call goes through `call`, which
answers the store's result, or `None` when the store cannot be used now: not joined yet, or down
(a call answered a connection-class error, such as -107 ENOTCONN, -110 ETIMEDOUT, -111
ECONNREFUSED, -108 ESHUTDOWN). After such an error the handle rests for `retry_interval_s`,
answering `None` at once, so that a dead or slow meta service costs the engine at most one
`client_timeout_seconds` per interval; then calls are tried again (the client rejoins a meta
service that is back by itself). A handle whose first join failed keeps trying in a background
thread. Each failure is counted (`counters`) and logged at most once per interval.

Settings the store refuses (`setup` answers an error) raise ValueError at once. Registered
memory (`register`) is registered again after every new join.
"""

from __future__ import annotations

import errno
import logging
import threading
import time
from collections import Counter
from typing import Any, Callable, List, Optional, Tuple

import _pyzvo

# Answers that say the store as a whole cannot be reached, as opposed to one key's fate.
DOWN = {-errno.ENOTCONN, -errno.ETIMEDOUT, -errno.ECONNREFUSED, -errno.ESHUTDOWN,
        -errno.ECONNRESET, -errno.EPIPE, -errno.EHOSTUNREACH}


def _statuses(result: Any) -> List[int]:
    if isinstance(result, int):
        return [result]
    if isinstance(result, list) and all(isinstance(r, int) for r in result):
        return result
    return []


class EngineStore:
    """One client of the store, used from engine threads; thread-safe."""

    def __init__(self, config: "_pyzvo.LocalConfig", init_bm: bool, retry_interval_s: float,
                 log: logging.Logger, counters: Counter, counter_lock: threading.Lock,
                 name: str):
        self._config = config
        self._init_bm = init_bm
        self._retry_s = retry_interval_s
        self._log = log
        self._counters = counters
        self._counter_lock = counter_lock
        self._name = name
        self._lock = threading.Lock()
        self._store: Optional[_pyzvo.DistributedObjectStore] = None  # guarded by _lock
        self._rest_until = 0.0      # guarded by _lock
        self._last_log = {}         # guarded by _lock
        self._regions: List[Tuple[int, int]] = []  # guarded by _lock
        self._closed = False        # guarded by _lock
        self._joiner: Optional[threading.Thread] = None
        probe = _pyzvo.DistributedObjectStore()
        rc = probe.setup(config)
        probe.close()
        if rc != 0:  # settings the store cannot use: an error at start, not a silent cache
            raise ValueError(f"zelvo {name}: the store refused these settings ({rc}, "
                             f"{_errname(rc)}): {config}")
        if not self._join():
            self._joiner = threading.Thread(target=self._keep_joining, daemon=True,
                                            name=f"zelvo-join-{name}")
            self._joiner.start()

    # ---- joining ---------------------------------------------------------------------------

    def _join(self) -> bool:
        store = _pyzvo.DistributedObjectStore()
        rc = store.setup(self._config)
        if rc == 0:
            rc = store.init(0, self._init_bm)
        if rc != 0:
            self._failed("join", rc)
            store.close()
            return False
        with self._lock:
            if self._closed:
                store.close()
                return False
            for ptr, size in self._regions:
                self._register_locked(store, ptr, size)
            self._store = store
        self._log.info("zelvo %s: joined the store at %s", self._name,
                       self._config.meta_service_url)
        return True

    def _keep_joining(self) -> None:
        while True:
            time.sleep(self._retry_s)
            with self._lock:
                if self._closed or self._store is not None:
                    return
            if self._join():
                return

    @property
    def joined(self) -> bool:
        with self._lock:
            return self._store is not None

    # ---- calls -----------------------------------------------------------------------------

    def count(self, name: str, n: int = 1) -> None:
        with self._counter_lock:
            self._counters[name] += n

    def _failed(self, what: str, rc: int) -> None:
        self.count("store_errors")
        now = time.monotonic()
        with self._lock:
            self._rest_until = now + self._retry_s
            if now - self._last_log.get(what, -1e9) < self._retry_s:
                return
            self._last_log[what] = now
        self._log.warning("zelvo %s: %s answered %d (%s); the engine goes on without the store "
                          "for %.1f s", self._name, what, rc, _errname(rc), self._retry_s)

    def call(self, method: str, *args: Any) -> Any:
        """The store's answer to `method(*args)`, or None when the store cannot be used now."""
        with self._lock:
            store = self._store
            if store is None or time.monotonic() < self._rest_until:
                return None
        try:
            result = getattr(store, method)(*args)
        except (TypeError, ValueError) as err:  # arguments the module refused: ours to fix
            self.count("store_errors")
            self._log.error("zelvo %s: %s refused its arguments: %s", self._name, method, err)
            return None
        down = [rc for rc in _statuses(result) if rc in DOWN]
        if down:
            self._failed(method, down[0])
            return None
        return result

    # ---- registered memory -----------------------------------------------------------------

    def _register_locked(self, store, ptr: int, size: int) -> None:
        rc = store.register_buffer(ptr, size)
        if rc != 0:
            self._log.warning("zelvo %s: register_buffer(%#x, %d) answered %d (%s)", self._name,
                              ptr, size, rc, _errname(rc))

    def register(self, ptr: int, size: int) -> None:
        with self._lock:
            self._regions.append((ptr, size))
            if self._store is not None:
                self._register_locked(self._store, ptr, size)

    def close(self) -> None:
        with self._lock:
            self._closed = True
            store, self._store = self._store, None
        if store is not None:
            store.close()


def _errname(rc: int) -> str:
    return errno.errorcode.get(-rc, "?") if rc < 0 else "?"
