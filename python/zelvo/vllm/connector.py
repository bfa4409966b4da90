"""ZelvoConnector: vLLM's KV connector (API version 1) over the store.

What it does
------------
- Scheduler side. `get_num_new_matched_tokens` names the request's full prompt blocks with chained
  keys (zelvo.keys) and asks the store, in one `batch_is_exist`, which of them it holds; the
  longest run from the first block is the match (capped so the last prompt token is always
  computed). The matched blocks beyond vLLM's own cache hits are leased (`batch_add_lease`,
  `lease_ttl_ms`) so that eviction cannot take them before the worker has read them; the lease is
  given back when the request finishes. `build_connector_meta` hands the workers what to load
  (keys and vLLM block ids) and what to save: every full prompt block computed in this step that
  the store did not already hold.
- Worker side. `register_kv_caches` registers the engine's KV-cache memory with the store once
  (`register_buffer`). A load moves whole blocks, every layer, in one `batch_get_into_layers`
  straight into the paged cache; a save moves them out with one `batch_put_from_layers`, in a
  background thread, so the engine's next step does not wait for it. Requests with saves in
  flight keep their blocks (`request_finished` answers True) until `get_finished` reports the
  saves done; a preemption waits for the saves in flight first (`handle_preemptions`).
- Failure is never fatal. A block that cannot be read by load time (gone, or the store down) is
  reported through `get_block_ids_with_load_errors`, and vLLM computes it again (the connector
  sets vLLM's `kv_load_failure_policy` to "recompute": a cache that is only an optimisation must
  not fail a request). A store or meta service that is down or slow answers nothing for
  `retry_interval_seconds` (zelvo.handle): no match, no save, a log line and a counter.

Settings (kv_connector_extra_config)
------------------------------------
Every `_pyzvo.LocalConfig` member under its own name (`meta_service_url`, `dram_size`,
`protocol`, `config_store_url`, the `tls_*` files, ...), and the connector's own:

    model_tag              names the model in the keys (default: model path, dtype, cache dtype)
    init_bm                True: the worker lends `dram_size` of its memory to the store; False:
                           it joins without memory and its blocks go to other clients (a keeper,
                           `python -m zelvo.keeper`), so they outlive the engine (default True)
    lease_ttl_ms           the lease on matched blocks (default 30000)
    retry_interval_seconds how long the store rests after it failed (default 5)

Defaults that differ from LocalConfig's, since an engine must not wait long:
`client_timeout_seconds` 5, `client_retry_milliseconds` 1000.

Counters of this process: `zelvo.vllm.counters()`.
"""

from __future__ import annotations

import atexit
import queue
import threading
import weakref
from collections import Counter
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, Dict, List, Optional, Set, Tuple

import torch
from vllm.distributed.kv_transfer.kv_connector.v1.base import (
    KVConnectorBase_V1,
    KVConnectorMetadata,
    KVConnectorRole,
)
from vllm.logger import init_logger

from zelvo import keys as zkeys
from zelvo.config import local_config
from zelvo.handle import EngineStore
from zelvo.vllm.counters import COUNTERS, LOCK, count as _count
from zelvo.vllm.layout import BlockLayout, regions
from zelvo.vllm.transfer import load_blocks

if TYPE_CHECKING:
    from vllm.config import VllmConfig
    from vllm.forward_context import ForwardContext
    from vllm.v1.attention.backend import AttentionMetadata
    from vllm.v1.core.kv_cache_manager import KVCacheBlocks
    from vllm.v1.core.sched.output import SchedulerOutput
    from vllm.v1.kv_cache_interface import KVCacheConfig
    from vllm.v1.request import Request

log = init_logger(__name__)

_OWN = {"model_tag", "init_bm", "lease_ttl_ms", "retry_interval_seconds"}
_ENGINE_DEFAULTS = {"client_timeout_seconds": 5, "client_retry_milliseconds": 1000}

_EXIT_WAIT_S = 30.0  # the longest the process's exit waits for saves still queued

@dataclass
class Transfer:
    """Blocks of one request: store keys and the vLLM block ids they go to or come from."""
    req_id: str
    keys: List[str]
    block_ids: List[int]


@dataclass
class ZelvoConnectorMetadata(KVConnectorMetadata):
    loads: List[Transfer] = field(default_factory=list)
    saves: List[Transfer] = field(default_factory=list)
    preempted: bool = False


@dataclass
class _Request:
    """What the scheduler side knows of one request."""
    hashes: List[bytes]            # chained hashes of the full prompt blocks
    in_store: int = 0              # leading blocks the store held at the match
    match_end: int = 0             # blocks before this one are vLLM's or leased for loading
    leased: List[str] = field(default_factory=list)
    load_first: int = 0            # first block to load, and how many
    load_count: int = 0
    load_sent: bool = False
    saved_upto: int = 0            # blocks before this one were saved or scheduled for saving
    had_saves: bool = False


class ZelvoConnector(KVConnectorBase_V1):

    def __init__(self, vllm_config: "VllmConfig", role: KVConnectorRole,
                 kv_cache_config: "KVCacheConfig" = None):
        super().__init__(vllm_config=vllm_config, role=role, kv_cache_config=kv_cache_config)
        extra = dict(self._kv_transfer_config.kv_connector_extra_config or {})
        settings = {**_ENGINE_DEFAULTS, **extra}
        config, own = local_config(settings, own=_OWN)
        mc = vllm_config.model_config
        self._block_size = vllm_config.cache_config.block_size
        self._model_tag = str(own.get("model_tag") or
                              f"{mc.model}|{mc.dtype}|{vllm_config.cache_config.cache_dtype}")
        self._lease_ms = int(own.get("lease_ttl_ms", 30000))
        retry_s = float(own.get("retry_interval_seconds", 5))
        init_bm = own.get("init_bm", True)
        if isinstance(init_bm, str):
            init_bm = init_bm.strip().lower() in ("1", "true", "yes", "on")
        self._prefix = zkeys.key_prefix(self._model_tag, self._block_size)
        groups = len(kv_cache_config.kv_cache_groups) if kv_cache_config is not None else 1
        # One object holds one block of every layer: that needs every layer in one block table.
        self._idle = groups != 1
        if self._idle:
            log.warning("zelvo: %d KV-cache groups (a hybrid model); the connector serves "
                        "models with one and stays idle", groups)
        if role == KVConnectorRole.SCHEDULER:
            if self._kv_transfer_config.kv_load_failure_policy != "recompute":
                log.info("zelvo: kv_load_failure_policy set to 'recompute': a block the store "
                         "cannot give is computed again")
                self._kv_transfer_config.kv_load_failure_policy = "recompute"
            self._reqs: Dict[str, _Request] = {}
            # The scheduler only asks and leases: it lends the store no memory.
            self._store = EngineStore(config, False, retry_s, log, COUNTERS, LOCK,
                                      "scheduler")
        else:
            self._layout: Optional[BlockLayout] = None
            self._load_errors: Set[int] = set()
            self._pending: Counter = Counter()      # req_id -> saves in flight; guarded by _cv
            self._saved_reqs: Set[str] = set()      # requests given saves; guarded by _cv
            self._finished_wait: Set[str] = set()   # of those, finished; guarded by _cv
            self._cv = threading.Condition()
            self._saves: "queue.Queue[Optional[List[Transfer]]]" = queue.Queue()
            self._store = EngineStore(config, bool(init_bm), retry_s, log, COUNTERS, LOCK,
                                      "worker")
            self._saver = threading.Thread(target=self._save_loop, daemon=True,
                                           name="zelvo-save")
            self._saver.start()
            # Saves still queued when the process ends are finished first (bounded).
            me = weakref.ref(self)
            atexit.register(lambda: me() is not None and me()._drain(_EXIT_WAIT_S))

    # ==== scheduler side =========================================================================

    def _request(self, request: "Request") -> _Request:
        state = self._reqs.get(request.request_id)
        if state is None:
            tokens = list(request.prompt_token_ids or [])
            state = _Request(zkeys.chain(self._model_tag, self._block_size, tokens))
            self._reqs[request.request_id] = state
        return state

    def get_num_new_matched_tokens(self, request: "Request",
                                   num_computed_tokens: int) -> Tuple[Optional[int], bool]:
        if self._idle:
            return 0, False
        state = self._request(request)
        bs = self._block_size
        prompt_len = len(request.prompt_token_ids or [])
        # The last prompt token is always computed: vLLM needs its logits.
        limit = min(len(state.hashes), max(prompt_len - 1, 0) // bs)
        local = num_computed_tokens // bs
        if limit <= local or num_computed_tokens % bs:
            return 0, False  # (a local hit ending inside a block: vLLM's own, left alone)
        keys = zkeys.keys_of(self._prefix, state.hashes[:limit])
        found = self._store.call("batch_is_exist", keys)
        if found is None:
            _count("match_skipped")
            return 0, False
        hits = 0
        while hits < limit and found[hits] == 1:
            hits += 1
        state.in_store = max(state.in_store, hits)
        if hits <= local:
            return 0, False
        wanted = keys[local:hits]
        self._release(state)
        leased = self._store.call("batch_add_lease", wanted, self._lease_ms)
        if leased is None:
            return 0, False
        held = 0
        while held < len(wanted) and leased[held] == 0:
            held += 1
        state.leased = wanted[:held]
        state.match_end = local + held
        if held == 0:
            return 0, False
        _count("matched_blocks", held)
        _count("matched_tokens", held * bs)
        return held * bs, False

    def _release(self, state: _Request) -> None:
        if state.leased:
            self._store.call("batch_remove_lease", state.leased)
            state.leased = []

    def update_state_after_alloc(self, request: "Request", blocks: "KVCacheBlocks",
                                 num_external_tokens: int):
        state = self._request(request)
        if num_external_tokens <= 0:
            self._release(state)
            state.load_count = 0
            return
        bs = self._block_size
        # The loaded tokens end where the match ended (vLLM may take fewer than offered).
        state.load_count = num_external_tokens // bs
        state.load_first = state.match_end - state.load_count
        state.load_sent = False

    def build_connector_meta(self, scheduler_output: "SchedulerOutput") -> KVConnectorMetadata:
        meta = ZelvoConnectorMetadata(preempted=bool(scheduler_output.preempted_req_ids))
        if self._idle:
            return meta
        for new in scheduler_output.scheduled_new_reqs:
            state = self._reqs.get(new.req_id)
            if state is None:
                continue
            block_ids = list(new.block_ids[0])
            computed = new.num_computed_tokens
            if state.load_count and not state.load_sent:
                first, n = state.load_first, state.load_count
                meta.loads.append(Transfer(
                    new.req_id, zkeys.keys_of(self._prefix, state.hashes[first:first + n]),
                    block_ids[first:first + n]))
                state.load_sent = True
            self._plan_saves(meta, new.req_id, state, block_ids,
                             computed + scheduler_output.num_scheduled_tokens[new.req_id])
        cached = scheduler_output.scheduled_cached_reqs
        for i, req_id in enumerate(cached.req_ids):
            state = self._reqs.get(req_id)
            if state is None:
                continue
            pending_load = state.load_count and not state.load_sent
            if not pending_load and state.saved_upto >= len(state.hashes):
                continue
            block_ids = self._block_ids(req_id)
            if block_ids is None:
                continue
            if pending_load:  # a preempted request matched again when it resumed
                first, n = state.load_first, state.load_count
                meta.loads.append(Transfer(
                    req_id, zkeys.keys_of(self._prefix, state.hashes[first:first + n]),
                    block_ids[first:first + n]))
                state.load_sent = True
            self._plan_saves(meta, req_id, state, block_ids, cached.num_computed_tokens[i]
                             + scheduler_output.num_scheduled_tokens.get(req_id, 0))
        return meta

    def _block_ids(self, req_id: str) -> Optional[List[int]]:
        manager = self._kv_cache_manager
        if manager is None:
            return None
        groups = manager.get_block_ids(req_id)
        return list(groups[0]) if groups else None

    def _plan_saves(self, meta: ZelvoConnectorMetadata, req_id: str, state: _Request,
                    block_ids: List[int], computed_after: int) -> None:
        full = min(computed_after // self._block_size, len(state.hashes), len(block_ids))
        first = max(state.saved_upto, state.in_store)
        if full > first:
            meta.saves.append(Transfer(
                req_id, zkeys.keys_of(self._prefix, state.hashes[first:full]),
                block_ids[first:full]))
            state.had_saves = True
        state.saved_upto = max(state.saved_upto, full)

    def request_finished(self, request: "Request",
                         block_ids: List[int]) -> Tuple[bool, Optional[Dict[str, Any]]]:
        state = self._reqs.pop(request.request_id, None)
        if state is None:
            return False, None
        self._release(state)
        # Blocks with saves in flight stay until the worker reports them done (get_finished).
        return state.had_saves, None

    # ==== worker side ============================================================================

    def register_kv_caches(self, kv_caches: Dict[str, torch.Tensor]):
        if self._idle:
            return
        num_blocks = self._kv_cache_config.num_blocks if self._kv_cache_config else None
        try:
            if num_blocks is None:
                num_blocks = next(iter(kv_caches.values())).shape[0]
            self._layout = BlockLayout(kv_caches, num_blocks)
        except ValueError as err:
            log.warning("zelvo: the KV cache layout does not suit the store (%s); the connector "
                        "stays idle", err)
            return
        for ptr, size in regions(kv_caches):
            self._store.register(ptr, size)
        log.info("zelvo: %d KV-cache layers registered, %d bytes per block, %d segments",
                 len(kv_caches), self._layout.block_bytes, len(self._layout.planes))

    def start_load_kv(self, forward_context: "ForwardContext", **kwargs: Any) -> None:
        meta = self._connector_metadata
        if not isinstance(meta, ZelvoConnectorMetadata) or not meta.loads:
            return
        keys: List[str] = []
        block_ids: List[int] = []
        for t in meta.loads:
            keys += t.keys
            block_ids += t.block_ids
        failed = load_blocks(self._store, self._layout, keys, block_ids)
        if failed:
            log.warning("zelvo: %d of %d blocks could not be read; vLLM computes them again",
                        len(failed), len(keys))
            self._load_errors.update(failed)

    def wait_for_layer_load(self, layer_name: str) -> None:
        return  # loads complete in start_load_kv, before the forward pass

    def save_kv_layer(self, layer_name: str, kv_layer: torch.Tensor,
                      attn_metadata: "AttentionMetadata", **kwargs: Any) -> None:
        return  # whole blocks of every layer go at once, in wait_for_save

    def wait_for_save(self):
        """Hands this step's saves to the saving thread; the blocks stay the request's until
        get_finished reports them (request_finished answered True for them)."""
        meta = self._connector_metadata
        if not isinstance(meta, ZelvoConnectorMetadata) or not meta.saves:
            return
        with self._cv:
            self._saved_reqs.update(t.req_id for t in meta.saves)
            if self._layout is None:
                _count("save_failed_blocks", sum(len(t.keys) for t in meta.saves))
                return
            for t in meta.saves:
                self._pending[t.req_id] += 1
        self._saves.put(list(meta.saves))

    def _save_loop(self) -> None:
        while True:
            batch = self._saves.get()
            if batch is None:
                return
            try:
                self._save(batch)
            except Exception:  # never let the thread die: the engine waits on its reports
                log.exception("zelvo: a save failed")
            with self._cv:
                for t in batch:
                    self._pending[t.req_id] -= 1
                    if self._pending[t.req_id] <= 0:
                        del self._pending[t.req_id]
                self._cv.notify_all()

    def _save(self, batch: List[Transfer]) -> None:
        keys: List[str] = []
        block_ids: List[int] = []
        for t in batch:
            keys += t.keys
            block_ids += t.block_ids
        ptrs, sizes = self._layout.segments(block_ids)
        result = self._store.call("batch_put_from_layers", keys, ptrs, sizes)
        if result is None:
            _count("save_failed_blocks", len(keys))
            return
        stored = sum(1 for rc in result if rc == 0)
        present = sum(1 for rc in result if rc == -17)  # another engine stored it first
        _count("saved_blocks", stored)
        _count("saved_bytes", stored * self._layout.block_bytes)
        _count("save_failed_blocks", len(keys) - stored - present)

    def handle_preemptions(self, kv_connector_metadata: KVConnectorMetadata):
        """A preempted request's blocks are reused at once: saves reading them finish first."""
        if isinstance(kv_connector_metadata, ZelvoConnectorMetadata) and \
                kv_connector_metadata.preempted:
            self._drain()

    def _drain(self, timeout: Optional[float] = None) -> None:
        with self._cv:
            self._cv.wait_for(lambda: not self._pending, timeout)

    def get_finished(self, finished_req_ids: Set[str]
                     ) -> Tuple[Optional[Set[str]], Optional[Set[str]]]:
        """Requests whose saves are all done, among the finished ones that had saves (the
        scheduler kept their blocks for them)."""
        with self._cv:
            self._finished_wait |= set(finished_req_ids) & self._saved_reqs
            done = {r for r in self._finished_wait if r not in self._pending}
            self._finished_wait -= done
            self._saved_reqs -= done
        return (done or None), None

    def get_block_ids_with_load_errors(self) -> Set[int]:
        failed, self._load_errors = self._load_errors, set()
        return failed

    def shutdown(self):
        if self._role == KVConnectorRole.WORKER:
            self._drain()
            self._saves.put(None)
            self._saver.join(timeout=30)
        self._store.close()
