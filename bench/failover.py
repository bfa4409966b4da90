"""Standby meta services on etcd: how long clients wait for the next leader, and what they find.

A one-member etcd, two `zelvo-meta --ha` services and a client that follows the leader through
the config store (`config_store_url`), with memory of its own. Ten times in a row the leader is
killed (SIGKILL; its lease runs out at etcd, TTL 2 s), then five times stopped (SIGTERM; it hands
the key over). Each figure runs from the signal to the client's first `put` that answers 0
through the new leader (tried once the old leader's process has ended). After every failover every value put so far is read back and checked
(CRC-32): the share readable is of the objects whose bytes survive (all of them: the client that
holds them lives). The stopped service is started again as a standby each time.

`run()` is what bench/run.py calls (`--only failover`).
"""
from __future__ import annotations

import os
import signal
import sys
import tempfile
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
for path in (HERE, os.path.join(ROOT, "python", "tests", "e2e")):
    if path not in sys.path:
        sys.path.insert(0, path)

from common import BenchFailure, Series  # noqa: E402
from processes import Client, EtcdServer, MetaProcess, free_port, meta_command  # noqa: E402

KILLS = 10
STOPS = 5
VALUES_PER_TERM = 50

# Run in the client: puts `key` until a put answers 0 (at most `seconds`); the last status.
PUT_UNTIL_DONE = """
import time
deadline = time.monotonic() + seconds
status = store.put(key, value)
while status != 0 and time.monotonic() < deadline:
    time.sleep(0.005)
    status = store.put(key, value)
result = status
"""

PUT_MANY = """
import os, zlib
crcs = {}
for i in range(count):
    data = os.urandom(size)
    key = f"{prefix}/{i}"
    if store.put(key, data) == 0:
        crcs[key] = zlib.crc32(data)
result = crcs
"""

CHECK_ALL = """
import zlib
result = sum(1 for key, crc in crcs.items()
             if zlib.crc32(store.get(key) or b"") == crc)
"""


def standby(config_store: str, log_dir: str) -> MetaProcess:
    service = MetaProcess(log_path=os.path.join(log_dir, f"meta-{free_port()}.log"))
    service.url = f"tcp://127.0.0.1:{free_port()}"
    service.start_process(meta_command() + ["--url", service.url, "--ha", "--config-store",
                                            config_store, "--log-level", "info"])
    return service


def leader_of(services: list, within: float = 30) -> MetaProcess:
    deadline = time.monotonic() + within
    while time.monotonic() < deadline:
        for service in services:
            if service.process.poll() is None and any(
                    "meta service listening on" in line for line in service.lines):
                return service
        time.sleep(0.02)
    raise BenchFailure("no meta service led within 30 s")


def run(rounds: int = 0, step=print) -> dict:
    """Every figure of the group, in one run (`rounds` is not used: the kills are fixed)."""
    with tempfile.TemporaryDirectory(prefix="zvo-bench-failover-") as log_dir:
        etcd = EtcdServer(log_dir)
        services = [standby(etcd.url, log_dir), standby(etcd.url, log_dir)]
        client = None
        try:
            leader = leader_of(services)
            client = Client("", dram_size="256MB", config_store_url=etcd.url,
                            client_timeout_seconds=5, client_retry_milliseconds=30000)
            if client.init_status != 0:
                raise BenchFailure(f"the client did not join: {client.init_status}")
            crcs = {}
            figures = {"sigkill_s": Series(), "sigterm_s": Series(), "readable": Series()}
            for n, how in enumerate(["SIGKILL"] * KILLS + ["SIGTERM"] * STOPS):
                step(f"failover: {how} of the leader, {n + 1} of {KILLS + STOPS}")
                crcs.update(client.run(PUT_MANY, prefix=f"term{n}", count=VALUES_PER_TERM,
                                       size=4096, timeout=120))
                # The standby must be waiting before the leader goes.
                others = [s for s in services if s is not leader and s.process.poll() is None]
                for other in others:
                    other.wait_for("standing by for leadership", timeout=30)
                start = time.monotonic()
                leader.process.send_signal(signal.SIGKILL if how == "SIGKILL" else signal.SIGTERM)
                # Until the old leader has gone, a put may still be its own: the figure is of
                # the first put the next leader serves.
                leader.process.wait(timeout=30)
                status = client.run(PUT_UNTIL_DONE, key=f"first/{n}", value=b"x" * 100,
                                    seconds=30, timeout=60)
                took = time.monotonic() - start
                if status != 0:
                    raise BenchFailure(f"no put went through the next leader in 30 s ({status})")
                figures["sigkill_s" if how == "SIGKILL" else "sigterm_s"].add(took)
                leader.stop(timeout=30)  # reaped
                readable = client.run(CHECK_ALL, crcs=crcs, timeout=120)
                figures["readable"].add(readable / len(crcs))
                services.append(standby(etcd.url, log_dir))  # the one that went, anew
                leader = leader_of(services)
            return {"kills": KILLS, "stops": STOPS, "objects": len(crcs),
                    "lease_ttl_s": 2, **figures}
        finally:
            if client is not None:
                client.close()
            for service in services:
                service.kill()
            etcd.stop()


if __name__ == "__main__":
    import json
    print(json.dumps(run(), default=lambda s: s.as_dict() if hasattr(s, "as_dict") else str(s),
                     indent=1))
