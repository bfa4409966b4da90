"""What the meta service's observability costs puts: 64 KiB puts into a store whose meta service
runs with the metrics endpoint and KV-cache events on (and a subscriber connected, taking every
batch), against the same puts with both off.

One store, one client; MetaService.main() runs on a thread of this process for both sides (its
duties cost the puts something of their own, which is not what is measured here), restarted
between the blocks of puts with the observability off or on. A round is one block of each, in
alternating order; it gives the ratio of the two median chunk times, and the figure is the median
of that ratio over the rounds.
"""
from __future__ import annotations

import ctypes
import os
import signal
import socket
import statistics
import threading
import time

from common import BenchFailure, KiB, Series, check_all

SIZE = 64 * KiB
CHUNK = 128  # puts timed together
CHUNKS = 16  # chunks per block of puts: 128 MiB in all


def _free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def _sigint_handler(libc) -> int:
    action = ctypes.create_string_buffer(256)  # struct sigaction; the handler comes first
    libc.sigaction(signal.SIGINT, None, action)
    return ctypes.c_void_p.from_buffer(action).value


class _RunningService:
    """MetaService.main() on a thread, until stop() sends this process SIGTERM."""

    def __init__(self, zvo, config):
        check_all("MetaService.setup", zvo.MetaService.setup(config))
        libc = ctypes.CDLL(None, use_errno=True)
        before = _sigint_handler(libc)
        self.answer = []
        self.thread = threading.Thread(target=lambda: self.answer.append(zvo.MetaService.main()))
        self.thread.start()
        # main() takes SIGINT over once its metrics and events run (or returns at once).
        while _sigint_handler(libc) == before:
            if not self.thread.is_alive():
                raise BenchFailure(f"MetaService.main() answered {self.answer}")
            time.sleep(0.01)

    def stop(self) -> None:
        os.kill(os.getpid(), signal.SIGTERM)  # main()'s handler is in place until it returns
        self.thread.join()
        check_all("MetaService.main", self.answer[0])


class _Subscriber:
    """Takes every batch as it comes, on a thread of its own."""

    def __init__(self, endpoint: str):
        import zmq
        self.context = zmq.Context()
        self.socket = self.context.socket(zmq.SUB)
        self.socket.connect(endpoint)
        self.socket.setsockopt(zmq.SUBSCRIBE, b"")
        self.batches = 0
        self.running = True
        self.thread = threading.Thread(target=self._run)
        self.thread.start()

    def _run(self) -> None:
        while self.running:
            if self.socket.poll(50):
                self.socket.recv_multipart()
                self.batches += 1

    def close(self) -> None:
        self.running = False
        self.thread.join()
        self.socket.close(linger=0)
        self.context.term()


def _client(zvo, store_url: str, source):
    local = zvo.LocalConfig()
    local.meta_service_url = store_url
    local.dram_size = "192MB"
    local.backend_id = "bench"
    client = zvo.DistributedObjectStore()
    check_all("setup", client.setup(local))
    check_all("init", client.init(0))
    check_all("register_buffer", client.register_buffer(source.ctypes.data, SIZE))
    return client


def _timed_chunk(client, address: int, keys: list) -> float:
    start = time.perf_counter()
    for key in keys:
        status = client.put_from(key, address, SIZE)
        if status != 0:
            raise BenchFailure(f"put_from answered {status}")
    return time.perf_counter() - start


def _service_config(zvo, store_url: str, observed: bool):
    meta = zvo.MetaConfig()
    meta.meta_service_url = store_url
    meta.log_level = "warn"
    if observed:
        meta.metrics_url = f"http://127.0.0.1:{_free_port()}/metrics"
        meta.kv_events_enable = True
        meta.kv_events_endpoint = f"tcp://127.0.0.1:{_free_port()}"
        meta.kv_events_model_name = "bench"
    return meta


def _chunk_times(zvo, client, address: int, store_url: str, observed: bool, name: str) -> tuple:
    """(the chunk times, batches heard) of one block of puts with the service on `observed`."""
    config = _service_config(zvo, store_url, observed)
    service = _RunningService(zvo, config)
    subscriber = None
    times = []
    try:
        subscriber = _Subscriber(config.kv_events_endpoint) if observed else None
        time.sleep(0.3)  # the subscription reaches the publisher; both sides wait alike
        for chunk in range(CHUNKS):
            keys = [f"obs/{name}/{chunk}/{i}" for i in range(CHUNK)]
            times.append(_timed_chunk(client, address, keys))
    finally:
        service.stop()
        if subscriber is not None:
            subscriber.close()
    check_all("remove_all", client.remove_all())
    return times, subscriber.batches if subscriber is not None else 0


def observability_cost(zvo, rounds: int) -> dict:
    import numpy as np

    source = np.full(SIZE, 7, dtype=np.uint8)
    address = source.ctypes.data
    store_url = f"local://bench-observe-{os.getpid()}"
    client = _client(zvo, store_url, source)
    off, on, ratio = Series(), Series(), Series()
    batches = 0
    try:
        for round_index in range(-1, rounds):  # round -1 warms the tier's pages
            # Which side goes first alternates, so that neither always follows the other.
            order = (False, True) if round_index % 2 == 0 else (True, False)
            median = {}
            for observed in order:
                times, heard = _chunk_times(zvo, client, address, store_url, observed,
                                            f"{round_index}/{observed}")
                median[observed] = statistics.median(times)
                batches += heard
            if round_index < 0:
                continue
            off.add(CHUNK * SIZE / median[False] / 1e9)
            on.add(CHUNK * SIZE / median[True] / 1e9)
            ratio.add(median[False] / median[True])
    finally:
        client.unregister_buffer(address, SIZE)
        client.close()
    if batches == 0:
        raise BenchFailure("the subscriber heard no KV-event batch: the events were not on")
    return {"size": SIZE, "puts_per_round": CHUNK * CHUNKS, "off_gbps": off, "on_gbps": on,
            "ratio": ratio, "batches_heard": batches}
