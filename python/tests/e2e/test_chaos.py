"""Chaos across processes and test hosts for a minute (ZVO_CHAOS_SECONDS): the meta service on
host a, clients with memory and writers without memory on hosts b and c, all putting
checksummed values under keys of their own and reading each other's, while the test pauses
clients (SIGSTOP for 0.5-5 s, then SIGCONT), stalls one direction of a host's link (a near-zero
rate on its egress for 1.5 s) and SIGKILLs a writer. Every read that answers 0 must return bytes
written for its key, and every put acknowledged to a client that stayed alive, came back or
wrote without memory (its objects live in others' segments) must be readable at the end."""
import os
import random
import signal
import subprocess
import time


from processes import Client, MetaService
from test_multiprocess_stress import CHECKED_VALUES

SECONDS = float(os.environ.get("ZVO_CHAOS_SECONDS", "60"))
TIMEOUT_S = 3

# Each client puts up to `limit` values under "<name>-<n>" (appending every acknowledged key to
# its log file as soon as the put answers 0), and reads the others' keys all along.
WORK = CHECKED_VALUES + r"""
import random, time
rng = random.Random(seed)
stats = {"puts": 0, "reads": 0, "wrong": 0, "put_errors": {}, "wrong_keys": []}
dst = np.zeros(1 << 20, dtype=np.uint8)
assert store.register_buffer(dst.ctypes.data, dst.nbytes) == 0

def value(key, n):
    return checked_value(key, rng.getrandbits(32), rng.randint(4, 256))

log = open(log_path, "a", buffering=1)
n = 0
deadline = time.monotonic() + seconds
while time.monotonic() < deadline:
    if n < limit and rng.random() < 0.5:
        key = f"{name}-{n}"
        status = store.put(key, value(key, n))
        if status == 0:
            log.write(key + "\n")
            stats["puts"] += 1
            n += 1
        elif status == -17:
            n += 1  # an earlier attempt landed after all
        else:
            stats["put_errors"][status] = stats["put_errors"].get(status, 0) + 1
        continue
    key = f"{rng.choice(names)}-{rng.randrange(max(limit, 1))}"
    if rng.random() < 0.5:
        data = store.get(key)
        if data:
            stats["reads"] += 1
            if not check(key, data):
                stats["wrong"] += 1
                stats["wrong_keys"].append(key)
    else:
        if store.get_into(key, dst.ctypes.data, dst.nbytes) == 0:
            stats["reads"] += 1
            length = struct.unpack("<I", bytes(dst[36:40]))[0]
            if length > dst.nbytes - 40 or not check(key, bytes(dst[:40 + length])):
                stats["wrong"] += 1
                stats["wrong_keys"].append(key)
log.close()
result = stats
"""

VERIFY = CHECKED_VALUES + r"""
missing, wrong = [], []
for key in keys:
    data = store.get(key)
    if not data:
        missing.append(key)
    elif not check(key, data):
        wrong.append(key)
result = (missing, wrong)
"""


# Holds a test host's outgoing traffic (one direction only): a near-zero rate on its link, and
# back.
HOLD = ["tc", "qdisc", "add", "dev", "eth0", "root", "tbf", "rate", "8kbit", "burst", "1600",
        "limit", "3000"]
RELEASE = ["tc", "qdisc", "del", "dev", "eth0", "root"]


def stall(hosts, host, seconds):
    """Holds `host`'s outgoing traffic for `seconds`."""
    hosts.run(host, HOLD, check=True)
    time.sleep(seconds)
    hosts.run(host, RELEASE, check=True)


def test_chaos_never_returns_wrong_bytes_nor_loses_acknowledged_puts(hosts, tmp_path):
    meta = MetaService(str(tmp_path / "meta.log"), host=hosts["a"]).start()
    # name -> (host, settings)
    layout = {
        "ownb": ("b", {"dram_size": "192MB"}),
        "ownc": ("c", {"dram_size": "192MB"}),
        "wrb": ("b", {"init_bm": False}),
        "wrc": ("c", {"init_bm": False}),
    }
    clients = {}
    try:
        for name, (host, settings) in layout.items():
            clients[name] = Client(meta.url, host=hosts[host],
                                   client_timeout_seconds=TIMEOUT_S, **settings)
            assert clients[name].init_status == 0, meta.log_text()
        names = list(layout)
        for i, (name, client) in enumerate(clients.items()):
            client.send(WORK, seed=i, seconds=SECONDS, name=name, names=names, limit=300,
                        log_path=str(tmp_path / f"{name}.acked"))

        rng = random.Random(7)
        killed = set()
        faults = []
        deadline = time.monotonic() + SECONDS - 8  # the last faults end before the loops do
        while time.monotonic() < deadline:
            time.sleep(rng.uniform(1.0, 3.0))
            roll = rng.random()
            if roll < 0.55:
                name = rng.choice([n for n in names if n not in killed])
                pause = rng.uniform(0.5, 5.0)
                os.kill(clients[name].pid, signal.SIGSTOP)
                time.sleep(pause)
                os.kill(clients[name].pid, signal.SIGCONT)
                faults.append(f"paused {name} {pause:.1f}s")
            elif roll < 0.9:
                host = rng.choice(["b", "c"])
                stall(hosts, host, 1.5)
                faults.append(f"stalled {host}")
            elif not killed:
                name = rng.choice(["wrb", "wrc"])
                clients[name].kill()
                killed.add(name)
                faults.append(f"killed {name}")

        results = {name: client.answer(SECONDS + 180)
                   for name, client in clients.items() if name not in killed}
        assert sum(r["wrong"] for r in results.values()) == 0, (faults, results)
        assert all(r["puts"] > 0 for r in results.values()), (faults, results)
        assert sum(r["reads"] for r in results.values()) > 0, (faults, results)

        # Every acknowledged put, of every client (the killed writer's live in the owners'
        # segments), is there with its own bytes once everyone is back.
        acked = []
        for name in names:
            path = tmp_path / f"{name}.acked"
            if path.exists():
                acked += [line for line in path.read_text().splitlines() if line]
        assert acked
        verifier = Client(meta.url, host=hosts["b"], init_bm=False,
                          client_timeout_seconds=TIMEOUT_S)
        try:
            settle = time.monotonic() + 20  # paused owners rejoin and are learnt again
            while True:
                missing, wrong = verifier.run(VERIFY, keys=acked, timeout=120)
                assert wrong == [], (faults, wrong[:10])
                if not missing or time.monotonic() > settle:
                    break
                time.sleep(0.5)
            assert missing == [], (faults, len(missing), missing[:10], meta.log_text()[-3000:])
        finally:
            verifier.close()
    finally:
        for client in clients.values():
            if client.process.poll() is None:
                os.kill(client.pid, signal.SIGCONT)
            client.close()
        for host in ("b", "c"):
            hosts.run(host, RELEASE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        meta.stop()
