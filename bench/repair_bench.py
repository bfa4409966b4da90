"""Repair after a client's death, on one host: how long until every object is whole again.

A meta service and four clients with memory. One client puts 1 GiB (256 objects of 4 MiB) with
two replicas each, one of them always on the client that is then killed (SIGKILL). Each figure
runs from the signal until the meta service's metrics show no object waiting for repair and
none in flight, with a replica added back for every object (`zelvo_repairs_total`); then every
object's replicas are checked to be two, on distinct surviving clients, and a sample of objects
is read back from each survivor and checked (CRC-32). Repeated `rounds` times (at most 3),
each on a fresh service.

`run()` is what bench/run.py calls (`--only repair`).
"""
from __future__ import annotations

import os
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
for path in (HERE, os.path.join(ROOT, "python", "tests", "e2e")):
    if path not in sys.path:
        sys.path.insert(0, path)

from common import BenchFailure, Series  # noqa: E402
from processes import Client, MetaService, free_port  # noqa: E402

OBJECT_BYTES = 4 << 20
OBJECTS = 256  # 1 GiB
CLIENT_DRAM = "1536MB"

# Run in the writer: puts the objects, each with a replica on `victim` and one on the writer or
# another survivor in turn; answers key -> CRC-32.
PUT_ALL = """
import zlib
policy = _pyzvo.ReplicateConfig()
policy.replicaNum = 2
crcs = {}
rng = np.random.default_rng(11)
for i in range(count):
    data = rng.integers(0, 256, size, dtype=np.uint8).tobytes()
    policy.preferredLocalServiceIDs = [victim, others[i % len(others)]]
    key = f"repair/{i}"
    status = store.put(key, data, policy)
    if status != 0:
        raise RuntimeError(f"put {key}: {status}")
    crcs[key] = zlib.crc32(data)
result = crcs
"""

HOLDERS = """
result = {key: sorted(store.get_key_info(key).loc_list()) for key in keys}
"""

CHECK = """
import zlib
result = sum(1 for key, crc in crcs.items() if zlib.crc32(store.get(key) or b"") == crc)
"""


def metrics(port: int) -> dict:
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=10) as response:
        text = response.read().decode()
    values = {}
    for line in text.splitlines():
        if line.startswith("zelvo_repair"):
            name, value = line.split()[:2]
            values[name] = float(value)
    return values


def one_round(log_dir: str, step) -> float:
    metrics_port = free_port()
    service = MetaService(os.path.join(log_dir, f"meta-{metrics_port}.log"),
                          metrics_url=f"http://127.0.0.1:{metrics_port}/metrics").start()
    clients = []
    try:
        clients = [Client(service.url, dram_size=CLIENT_DRAM) for _ in range(4)]
        if any(c.init_status != 0 for c in clients):
            raise BenchFailure(f"a client did not join: {[c.init_status for c in clients]}")
        ids = [c.run("result = store.get_local_service_id()") for c in clients]
        victim, survivors = clients[3], clients[:3]
        step(f"repair: putting {OBJECTS} objects of {OBJECT_BYTES >> 20} MiB, two replicas")
        crcs = survivors[0].run(PUT_ALL, count=OBJECTS, size=OBJECT_BYTES, victim=ids[3],
                                others=ids[:3], timeout=600)
        before = metrics(metrics_port).get("zelvo_repairs_total", 0)
        start = time.monotonic()
        victim.kill()
        while True:
            now = metrics(metrics_port)
            if (now.get("zelvo_repairs_total", 0) - before >= OBJECTS and
                    now.get("zelvo_repair_waiting_objects", 1) == 0 and
                    now.get("zelvo_repair_in_flight_objects", 1) == 0):
                break
            if time.monotonic() - start > 120:
                raise BenchFailure(f"repair not done in 120 s: {now}")
            time.sleep(0.01)
        took = time.monotonic() - start
        holders = survivors[0].run(HOLDERS, keys=list(crcs), timeout=120)
        for key, services in holders.items():
            if len(services) != 2 or len(set(services)) != 2 or ids[3] in services:
                raise BenchFailure(f"{key} has replicas on {services} after repair")
        sample = dict(list(crcs.items())[:32])
        for client in survivors:
            readable = client.run(CHECK, crcs=sample, timeout=300)
            if readable != len(sample):
                raise BenchFailure(f"{len(sample) - readable} objects read back wrong")
        return took
    finally:
        for client in clients:
            client.close()
        service.stop()


def run(rounds: int = 3, step=print) -> dict:
    """The repair figure over min(rounds, 3) rounds."""
    figures = Series()
    with tempfile.TemporaryDirectory(prefix="zvo-bench-repair-") as log_dir:
        for n in range(max(1, min(rounds, 3))):
            took = one_round(log_dir, step)
            step(f"repair: 1 GiB whole again {took:.2f} s after the kill (round {n + 1})")
            figures.add(took)
    return {"bytes": OBJECT_BYTES * OBJECTS, "objects": OBJECTS, "repair_s": figures}


if __name__ == "__main__":
    import json
    print(json.dumps(run(), default=lambda s: s.as_dict() if hasattr(s, "as_dict") else str(s),
                     indent=1))
