"""Repair as real processes: a meta service and four clients on one host; objects put with two and
three replicas on a client that is then killed are copied back to their replica count on the
survivors (client to client), read back with their bytes everywhere, and the metrics show the
backlog drain. Objects whose only replica was on the dead client are gone."""
import time
import urllib.request

import numpy as np
import pytest

from processes import Client, MetaService, free_port
from test_multiprocess import pattern

ENOENT = -2
REPAIR_S = 60  # generous for a loaded machine; the figure itself is measured by `make bench`
SIZE = 256 << 10

PUT = """
policy = _pyzvo.ReplicateConfig()
policy.replicaNum = len(ids)
policy.preferredLocalServiceIDs = ids
result = store.put(key, value, policy)
"""

# What every key looks like now from this client: its replicas' services and whether it exists.
LOOK = """
result = {}
for key in keys:
    info = store.get_key_info(key)
    result[key] = (store.is_exist(key), sorted(info.loc_list()))
"""

# The bytes of every key as this client reads them (its own replica first), or the status.
READ = """
result = {}
buffer = np.zeros(size, dtype=np.uint8)
assert store.register_buffer(buffer.ctypes.data, buffer.nbytes) == 0
for key in keys:
    status = store.get_into(key, buffer.ctypes.data, size)
    result[key] = bytes(buffer) if status >= 0 else status
assert store.unregister_buffer(buffer.ctypes.data, buffer.nbytes) == 0
"""


def scrape(port):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=10) as response:
        return response.read().decode()


def sample(text, name):
    for line in text.splitlines():
        if line.startswith(name + " "):
            return float(line.split()[1])
    raise AssertionError(f"{name} not in the metrics")


@pytest.fixture
def repair_meta(tmp_path):
    metrics_port = free_port()
    service = MetaService(str(tmp_path / "meta.log"),
                          metrics_url=f"http://127.0.0.1:{metrics_port}/metrics").start()
    service.metrics_port = metrics_port
    yield service
    assert service.stop() in (0, None, -9)


@pytest.fixture
def four_clients(repair_meta):
    made = [Client(repair_meta.url, dram_size="64MB") for _ in range(4)]
    for client in made:
        assert client.init_status == 0, repair_meta.log_text()
    yield made
    for client in made:
        client.close()


def test_a_killed_clients_replicas_are_copied_back_onto_the_survivors(repair_meta, four_clients):
    ids = [c.run("result = store.get_local_service_id()") for c in four_clients]
    victim_client, victim = four_clients[3], ids[3]
    survivors = four_clients[:3]
    writer = survivors[0]
    # Every object has a replica on the victim; replica counts 2 and 3, and 1 (lost for good).
    wanted = {}
    for i in range(12):
        count = 2 + i % 2
        others = [ids[(i + j) % 3] for j in range(count - 1)]
        wanted[f"r{count}-{i}"] = (count, [victim] + others, i)
    for i in range(4):
        wanted[f"r1-{i}"] = (1, [victim], 100 + i)
    for key, (count, placed_on, seed) in wanted.items():
        assert writer.run(PUT, key=key, value=pattern(SIZE, seed).tobytes(),
                          ids=placed_on) == 0, key
    repaired = {k: v for k, v in wanted.items() if v[0] > 1}
    lost = [k for k, v in wanted.items() if v[0] == 1]

    victim_client.kill()

    deadline = time.monotonic() + REPAIR_S
    while True:
        view = writer.run(LOOK, keys=list(wanted))
        whole = all(view[k][0] == 1 and len(view[k][1]) == repaired[k][0] and
                    victim not in view[k][1] for k in repaired)
        if whole and all(view[k][0] == 0 for k in lost):
            break
        assert time.monotonic() < deadline, (view, repair_meta.log_text())
        time.sleep(0.2)
    for key in repaired:
        holders = view[key][1]
        assert len(set(holders)) == len(holders), (key, holders)
        assert set(holders) <= set(ids[:3]), (key, holders)

    # Every survivor reads every object (its own replica when it has one, the new ones among
    # them) with the bytes that were put; the objects that were only on the victim are gone.
    for client in survivors:
        got = client.run(READ, keys=list(wanted), size=SIZE)
        for key, (count, placed_on, seed) in repaired.items():
            assert got[key] == pattern(SIZE, seed).tobytes(), key
        for key in lost:
            assert got[key] == ENOENT, key

    text = scrape(repair_meta.metrics_port)
    assert sample(text, "zelvo_repairs_total") >= len(repaired)
    assert sample(text, "zelvo_repair_waiting_objects") == 0
    assert sample(text, "zelvo_repair_in_flight_objects") == 0
    assert sample(text, "zelvo_repair_waiting_bytes") == 0
    assert sample(text, "zelvo_repairs_given_up_total") == 0


def test_an_object_waits_for_a_service_that_can_take_its_copy(repair_meta):
    # Two clients, an object on both: when one dies there is no third service to copy to, so
    # the object waits in the backlog (shown in the metrics) until a client joins.
    first = Client(repair_meta.url, dram_size="16MB")
    second = Client(repair_meta.url, dram_size="16MB")
    late = None
    try:
        ids = [c.run("result = store.get_local_service_id()") for c in (first, second)]
        assert first.run(PUT, key="k", value=pattern(SIZE, 5).tobytes(), ids=ids) == 0
        second.kill()
        deadline = time.monotonic() + REPAIR_S
        while sample(scrape(repair_meta.metrics_port), "zelvo_repair_waiting_objects") != 1:
            assert time.monotonic() < deadline, repair_meta.log_text()
            time.sleep(0.2)
        assert sample(scrape(repair_meta.metrics_port), "zelvo_repair_waiting_bytes") == SIZE
        late = Client(repair_meta.url, dram_size="16MB")
        late_id = late.run("result = store.get_local_service_id()")
        while first.run(LOOK, keys=["k"])["k"][1] != sorted([ids[0], late_id]):
            assert time.monotonic() < deadline, repair_meta.log_text()
            time.sleep(0.2)
        assert late.run(READ, keys=["k"], size=SIZE)["k"] == pattern(SIZE, 5).tobytes()
    finally:
        for client in (first, second, late):
            if client is not None:
                client.close()
