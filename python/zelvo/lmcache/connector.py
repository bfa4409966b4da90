"""ZelvoRemoteConnector: LMCache's `RemoteConnector` over the store.

Each LMCache chunk is one store object, under the key `lmcache/<LMCache key text>`, holding the
chunk's bytes exactly (a last, partial chunk holds fewer tokens and so fewer bytes). A read
allocates a full chunk from LMCache's local CPU backend, copies the object into it straight from
the store (`get_into`; the chunk's memory is registered with the store the first time it is
seen), and trims it to the tokens read (`reshape_partial_chunk`). Writes copy the chunk's bytes
into the store in one call (`put` / `put_batch`). Every store call runs in a worker thread, off
LMCache's event loop.

Failure is never fatal: a store that cannot be reached answers "absent" (exists False, get None)
and drops writes, with a log line and a counter (zelvo.handle).
"""

from __future__ import annotations

import asyncio
import threading
from collections import Counter
from typing import List, Optional
from urllib.parse import urlparse

from lmcache.inprocess.v1.storage_backend.connector import ConnectorAdapter, ConnectorContext
from lmcache.inprocess.v1.storage_backend.connector.base_connector import RemoteConnector
from lmcache.logging import init_logger

from zelvo.config import local_config
from zelvo.handle import EngineStore

log = init_logger(__name__)

SCHEME = "zelvo://"
KEY_PREFIX = "lmcache/"
_OWN = {"init_bm", "retry_interval_seconds"}
_ENGINE_DEFAULTS = {"client_timeout_seconds": 5, "client_retry_milliseconds": 1000}
_MAX_REGIONS = 4096  # chunk addresses registered one by one; past this, reads copy through bytes

counters: Counter = Counter()
_counter_lock = threading.Lock()


def _settings(url: str, extra: Optional[dict]) -> dict:
    parsed = urlparse(url)
    if parsed.scheme != "zelvo" or not parsed.hostname or not parsed.port:
        raise ValueError(f"expected zelvo://HOST:PORT, got {url!r}")
    settings = dict(_ENGINE_DEFAULTS)
    for name, value in (extra or {}).items():
        if name.startswith("zelvo."):
            settings[name[len("zelvo."):]] = value
    settings["meta_service_url"] = f"tcp://{parsed.hostname}:{parsed.port}"
    return settings


class ZelvoRemoteConnector(RemoteConnector):

    def __init__(self, url: str, loop: asyncio.AbstractEventLoop, local_cpu_backend, config,
                 metadata):
        super().__init__(config, metadata)
        settings = _settings(url, getattr(config, "extra_config", None))
        store_config, own = local_config(settings, own=_OWN)
        init_bm = own.get("init_bm", True)
        if isinstance(init_bm, str):
            init_bm = init_bm.strip().lower() in ("1", "true", "yes", "on")
        self.loop = loop
        self.local_cpu_backend = local_cpu_backend
        self._store = EngineStore(store_config, bool(init_bm),
                                  float(own.get("retry_interval_seconds", 5)), log, counters,
                                  _counter_lock, "lmcache")
        self._regions = set()
        self._regions_lock = threading.Lock()

    @staticmethod
    def _key(key) -> str:
        return KEY_PREFIX + key.to_string()

    # ---- lookups ---------------------------------------------------------------------------

    def exists_sync(self, key) -> bool:
        found = self._store.call("batch_is_exist", [self._key(key)])
        return bool(found) and found[0] == 1

    async def exists(self, key) -> bool:
        return await asyncio.to_thread(self.exists_sync, key)

    def support_batched_contains(self) -> bool:
        return True

    def batched_contains(self, keys) -> int:
        """How many of `keys`, from the first, the store holds (one call)."""
        if not keys:
            return 0
        found = self._store.call("batch_is_exist", [self._key(k) for k in keys])
        if found is None:
            return 0
        n = 0
        while n < len(found) and found[n] == 1:
            n += 1
        return n

    async def batched_async_contains(self, lookup_id: str, keys, pin: bool = False) -> int:
        return await asyncio.to_thread(self.batched_contains, keys)

    async def list(self) -> List[str]:
        # The store has no listing of keys; LMCache uses list() for diagnostics only.
        return []

    # ---- reads -----------------------------------------------------------------------------

    def _registered(self, ptr: int, size: int) -> bool:
        with self._regions_lock:
            if (ptr, size) in self._regions:
                return True
            if len(self._regions) >= _MAX_REGIONS:
                return False
            self._regions.add((ptr, size))
        self._store.register(ptr, size)
        return True

    def _get_sync(self, key):
        name = self._key(key)
        infos = self._store.call("batch_get_key_info", [name])
        if not infos:
            return None
        size = infos[0].size()
        if size <= 0 or size > self.full_chunk_size_bytes:
            return None
        obj = self.local_cpu_backend.allocate(self.meta_shapes, self.meta_dtypes, self.meta_fmt)
        if obj is None:
            log.warning("zelvo: LMCache has no free chunk to read %s into", name)
            return None
        ok = False
        try:
            ptr = obj.data_ptr
            ptr = ptr() if callable(ptr) else ptr
            physical = obj.get_physical_size()
            if self._registered(ptr, physical):
                ok = self._store.call("get_into", name, ptr, physical) == 0
            else:
                data = self._store.call("get", name)
                if data is not None and len(data) == size:
                    obj.byte_array[:size] = data
                    ok = True
            if ok:
                obj = self.reshape_partial_chunk(obj, size)
        finally:
            if not ok:
                obj.ref_count_down()
        if ok:
            with _counter_lock:
                counters["read_chunks"] += 1
        return obj if ok else None

    async def get(self, key):
        return await asyncio.to_thread(self._get_sync, key)

    def support_batched_get(self) -> bool:
        return True

    async def batched_get(self, keys):
        return await asyncio.to_thread(lambda: [self._get_sync(k) for k in keys])

    # ---- writes ----------------------------------------------------------------------------

    def _put_sync(self, keys, objs) -> None:
        try:
            names = [self._key(k) for k in keys]
            views = [memoryview(o.byte_array)[:o.get_size()] for o in objs]
            result = self._store.call("put_batch", names, views) if len(names) > 1 else \
                self._store.call("put", names[0], views[0])
            if result is not None:
                with _counter_lock:
                    counters["written_chunks" if result in (0, -17) else "write_failed_chunks"] \
                        += len(names)
        finally:
            for o in objs:
                o.ref_count_down()

    async def put(self, key, memory_obj) -> None:
        await asyncio.to_thread(self._put_sync, [key], [memory_obj])

    def support_batched_put(self) -> bool:
        return True

    async def batched_put(self, keys, memory_objs) -> None:
        if keys:
            await asyncio.to_thread(self._put_sync, list(keys), list(memory_objs))

    def remove_sync(self, key) -> bool:
        return self._store.call("remove", self._key(key)) == 0

    async def close(self) -> None:
        self._store.close()


class ZelvoConnectorAdapter(ConnectorAdapter):
    """Makes a ZelvoRemoteConnector for zelvo://HOST:PORT URLs."""

    def __init__(self) -> None:
        super().__init__(SCHEME)

    def create_connector(self, context: ConnectorContext) -> RemoteConnector:
        return ZelvoRemoteConnector(context.url, context.loop, context.local_cpu_backend,
                                    context.config, context.metadata)
