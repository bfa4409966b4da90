"""ZelvoConnector in real vLLM engines, each a process of its own, sharing blocks through a meta
service and a keeper process.

Engine A serves prompts and saves their full blocks; engine B, a fresh process, serves prompts
sharing those prefixes and must load the blocks from the store yet answer exactly as an engine
without the connector does. The tests run in file order and share the engines of the module.
"""
import os
import random
import signal
import time

import pytest

from conftest import BLOCK, MODEL_TAG, RETRY_S, TIMEOUT_S, Engine, connector_settings
from zelvo.keys import block_keys

_rng = random.Random(20)


def _tokens(n):
    return [_rng.randrange(3, 1000) for _ in range(n)]


# A's prompts: full blocks and a partial one. B's share A's full blocks and go on differently.
SHARED = _tokens(4 * BLOCK + 12)             # B: all 4 full blocks come from the store
REMOVED = _tokens(5 * BLOCK + 3)             # block 2 removed before B: 2 loaded, the rest computed
GARBLED = _tokens(3 * BLOCK + 5)             # block 0 overwritten before B: the output changes
PAUSED = _tokens(3 * BLOCK + 1)              # asked while the meta service is stopped
RESUMED = _tokens(3 * BLOCK + 2)             # asked after it goes on
B_SHARED = SHARED[:4 * BLOCK] + _tokens(20)
B_REMOVED = REMOVED[:5 * BLOCK] + _tokens(9)
B_GARBLED = GARBLED[:3 * BLOCK] + _tokens(7)
B_PAUSED = PAUSED[:3 * BLOCK] + _tokens(5)
B_RESUMED = RESUMED[:3 * BLOCK] + _tokens(6)
A_PROMPTS = [("shared", SHARED), ("removed", REMOVED), ("garbled", GARBLED), ("paused", PAUSED),
             ("resumed", RESUMED)]
B_PROMPTS = [("shared", B_SHARED), ("removed", B_REMOVED), ("garbled", B_GARBLED),
             ("paused", B_PAUSED), ("resumed", B_RESUMED)]
MAX_TOKENS = 8


@pytest.fixture(scope="module")
def reference(tiny_model):
    """Greedy outputs of an engine without the connector."""
    engine = Engine(tiny_model)
    try:
        return {name: engine.ask(prompt, MAX_TOKENS)["tokens"] for name, prompt in B_PROMPTS}
    finally:
        engine.close()


@pytest.fixture(scope="module")
def stored_by_a(tiny_model, meta, reference):
    """Engine A has served its prompts and its saves are done (the engine waits for them when it
    stops); the answers of its requests, by prompt name."""
    engine = Engine(tiny_model, connector_settings(meta.url))
    try:
        answers = {name: engine.ask(prompt, MAX_TOKENS) for name, prompt in A_PROMPTS}
    finally:
        engine.close()
    return answers


@pytest.fixture(scope="module")
def engine_b(tiny_model, meta, stored_by_a):
    engine = Engine(tiny_model, connector_settings(meta.url))
    yield engine
    engine.close()


def _delta(after, before, name):
    return after["counters"].get(name, 0) - before.get("counters", {}).get(name, 0)


def test_engine_a_saves_every_full_prompt_block(stored_by_a, store_client):
    for name, prompt in A_PROMPTS:
        keys = block_keys(MODEL_TAG, BLOCK, prompt)
        assert store_client.run("result = store.batch_is_exist(keys)", keys=keys) == \
            [1] * len(keys), name
    counters = stored_by_a["resumed"]["counters"]
    assert counters["saved_blocks"] == 4 + 5 + 3 + 3 + 3
    assert counters.get("save_failed_blocks", 0) == 0
    assert counters.get("matched_blocks", 0) == 0


class TestEngineB:
    state = {}

    def test_prefix_blocks_come_from_the_store(self, engine_b, reference):
        answer = engine_b.ask(B_SHARED, MAX_TOKENS)
        assert answer["counters"]["matched_blocks"] == 4
        assert answer["counters"]["loaded_blocks"] == 4
        assert answer["external_hits"] == 4 * BLOCK      # vLLM's own count
        assert answer["num_cached"] == 4 * BLOCK
        assert answer["tokens"] == reference["shared"]
        self.state["last"] = answer

    def test_removed_block_recomputed_from_there(self, engine_b, reference, store_client):
        keys = block_keys(MODEL_TAG, BLOCK, REMOVED)
        assert store_client.run("result = store.remove(key)", key=keys[2]) == 0
        before = self.state["last"]
        answer = engine_b.ask(B_REMOVED, MAX_TOKENS)
        assert _delta(answer, before, "matched_blocks") == 2
        assert _delta(answer, before, "loaded_blocks") == 2
        assert answer["external_hits"] - before["external_hits"] == 2 * BLOCK
        assert answer["num_cached"] == 2 * BLOCK
        assert answer["tokens"] == reference["removed"]
        # B saved again the blocks it computed (2, 3, 4), so the chain is whole once more.
        time.sleep(1)
        assert store_client.run("result = store.batch_is_exist(keys)", keys=keys) == [1] * 5
        self.state["last"] = answer

    def test_loaded_bytes_are_used(self, engine_b, reference, store_client):
        """A stored block overwritten with other bytes of the same size changes B's answer: the
        engine computes with what it loads (and the identical answers above are no accident)."""
        key = block_keys(MODEL_TAG, BLOCK, GARBLED)[0]
        store_client.run(
            "info = store.get_key_info(key)\n"
            "size = info.size()\n"
            "assert store.remove(key) == 0\n"
            "import numpy as np\n"
            "result = store.put(key, np.random.default_rng(5).standard_normal(size // 4)"
            ".astype(np.float32).tobytes()[:size])", key=key)
        before = self.state["last"]
        answer = engine_b.ask(B_GARBLED, MAX_TOKENS)
        assert _delta(answer, before, "loaded_blocks") == 3
        assert answer["tokens"] != reference["garbled"]
        self.state["last"] = answer

    def test_meta_paused_past_the_timeout_then_resumed(self, engine_b, reference, meta):
        """The meta service stopped (SIGSTOP) while B serves: the request waits at most about
        client_timeout_seconds for the store, then is computed as without it; after the service
        goes on, B still answers as without the connector, without waiting on the store again.
        (The store's clients, the keeper's among them, take a pause this long for the service's
        loss, and the service drops their sessions with the keeper's blocks: so the blocks are
        not expected back.)"""
        os.kill(meta.process.pid, signal.SIGSTOP)
        try:
            before = self.state["last"]
            answer = engine_b.ask(B_PAUSED, MAX_TOKENS)
        finally:
            os.kill(meta.process.pid, signal.SIGCONT)
        assert answer["tokens"] == reference["paused"]
        assert _delta(answer, before, "matched_blocks") == 0
        assert _delta(answer, before, "store_errors") >= 1
        assert answer["elapsed_s"] < TIMEOUT_S + 10   # one timeout, not one per call
        time.sleep(RETRY_S + 1)
        resumed = engine_b.ask(B_RESUMED, MAX_TOKENS)
        assert resumed["tokens"] == reference["resumed"]
        assert resumed["elapsed_s"] < TIMEOUT_S
        self.state["last"] = resumed


def test_meta_down_engine_answers_alone(tiny_model, meta, reference, engine_b):
    """The meta service (and the keeper) gone before an engine starts: the engine still starts
    and answers as one without the connector, each request well within client_timeout_seconds,
    counting the store's failures."""
    engine_b.close()
    meta.keeper.kill()
    meta.kill()
    engine = Engine(tiny_model, connector_settings(meta.url))
    try:
        answer = engine.ask(B_SHARED, MAX_TOKENS)
        again = engine.ask(B_REMOVED, MAX_TOKENS)
    finally:
        engine.close()
    assert answer["tokens"] == reference["shared"]
    assert again["tokens"] == reference["removed"]
    for a in (answer, again):
        assert a["counters"].get("matched_blocks", 0) == 0
        assert a["external_hits"] == 0
        assert a["elapsed_s"] < TIMEOUT_S
    assert again["counters"]["store_errors"] >= 1
