"""Four client processes put, get, remove and lease the same keys against one meta service for a
minute (ZVO_STRESS_SECONDS), with small segments so that eviction runs all along. Every value
carries its key and a checksum of its bytes: every read that succeeds must return bytes written
for the key it asked for."""
import os

from processes import Client, MetaService

SECONDS = float(os.environ.get("ZVO_STRESS_SECONDS", "60"))

# Values that carry their key and a checksum: value(key, seed, kib) makes one, check(key, data)
# says whether data is one made for key. Code run in the clients, ahead of their loops.
CHECKED_VALUES = r"""
import struct, zlib

def checked_value(key, seed, kib):
    body = np.random.default_rng(seed).integers(0, 256, kib * 1024, dtype=np.uint8).tobytes()
    head = key.encode().ljust(32, b"\0") + struct.pack("<II", zlib.crc32(body), len(body))
    return head + body

def check(key, data):
    if len(data) < 40:
        return False
    crc, length = struct.unpack("<II", data[32:40])
    return data[:32].rstrip(b"\0") == key.encode() and length == len(data) - 40 and zlib.crc32(data[40:]) == crc
"""

WORK = CHECKED_VALUES + r"""
import random, time
rng = random.Random(seed)
stats = {"puts": 0, "reads": 0, "wrong": 0, "removes": 0, "leases": 0, "errors": {}}
dst = np.zeros(1 << 20, dtype=np.uint8)
assert store.register_buffer(dst.ctypes.data, dst.nbytes) == 0

def value(key, version):
    return checked_value(key, version, rng.randint(1, 300))

deadline = time.monotonic() + seconds
while time.monotonic() < deadline:
    key = f"s{rng.randrange(64)}"
    op = rng.random()
    if op < 0.35:
        status = store.put(key, value(key, rng.getrandbits(32)))
        stats["puts"] += status == 0
    elif op < 0.55:
        data = store.get(key)
        if data:
            stats["reads"] += 1
            stats["wrong"] += not check(key, data)
    elif op < 0.75:
        status = store.get_into(key, dst.ctypes.data, dst.nbytes)
        if status == 0:
            stats["reads"] += 1
            # The object may have been replaced since the read: only a failed check with the
            # length the read had counts.
            if not check(key, bytes(dst[:40 + struct.unpack("<I", bytes(dst[36:40]))[0]])):
                stats["wrong"] += 1
    elif op < 0.85:
        stats["removes"] += store.remove(key) == 0
    elif op < 0.95:
        stats["leases"] += store.batch_add_lease([key], 200)[0] == 0
    else:
        store.batch_remove_lease([key])
    if op < 0.35 and status not in (0, -17, -12):
        stats["errors"][status] = stats["errors"].get(status, 0) + 1
result = stats
"""


def drive(clients, seconds=SECONDS):
    """Runs WORK in every client at once for `seconds`; then their figures must show reads of
    each client and not one wrong byte."""
    assert [c.init_status for c in clients] == [0] * len(clients)
    # The loops run at once; then their figures are collected.
    for i, client in enumerate(clients):
        client.send(WORK, seed=i, seconds=seconds)
    results = [client.answer(seconds + 120) for client in clients]
    assert sum(r["wrong"] for r in results) == 0, results
    assert all(r["reads"] > 0 and r["puts"] > 0 for r in results), results
    assert all(not r["errors"] for r in results), results
    return results


# Small segments and low watermarks, so that eviction runs all along.
META_SETTINGS = {"evict_threshold_high": 85, "evict_threshold_low": 70}


def test_four_processes_never_read_another_key_s_bytes(tmp_path):
    meta = MetaService(str(tmp_path / "meta.log"), **META_SETTINGS).start()
    clients = [Client(meta.url, dram_size="8MB") for _ in range(4)]
    try:
        drive(clients)
    finally:
        for client in clients:
            client.close()
        assert meta.stop() == 0
