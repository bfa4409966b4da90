"""What standbys that follow the leader's changes (`zelvo-meta --ha --backup`) cost the put path.

A one-member etcd and two `zelvo-meta --ha` services, once with `--backup` (the standby follows
the leader's change stream all along) and once without; in each, four client processes with
memory of their own put 4 KiB values under keys of their own as fast as they can, all at once.
The figure is the puts per second of the four together, per round, and the cost is how much
fewer there are with a standby following (the goal: at most 10 %). Rounds of the two modes
alternate, so that drift of the machine falls on both.

`run()` is what bench/run.py calls (`--only backup_cost`).
"""
from __future__ import annotations

import os
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
for path in (HERE, os.path.join(ROOT, "python", "tests", "e2e")):
    if path not in sys.path:
        sys.path.insert(0, path)

from common import BenchFailure, Series  # noqa: E402
from failover import leader_of  # noqa: E402
from processes import Client, EtcdServer, MetaProcess, free_port, meta_command  # noqa: E402

CLIENTS = 4
PUTS_PER_ROUND = 4000  # per client
VALUE_BYTES = 4096
ROUNDS = 5

PUT_MANY = """
import time
value = b"v" * size
start = time.perf_counter()
failed = 0
for i in range(count):
    if store.put(f"{prefix}/{i}", value) != 0:
        failed += 1
result = (time.perf_counter() - start, failed)
"""

REMOVE_ALL = "result = store.remove_all()"


class Deployment:
    """etcd, two standby services (`--backup` with `backup`) and the clients, on loopback."""

    def __init__(self, log_dir: str, backup: bool):
        self.etcd = EtcdServer(tempfile.mkdtemp(dir=log_dir))
        self.services = []
        self.clients = []
        try:
            for _ in range(2):
                service = MetaProcess(log_path=os.path.join(log_dir, f"meta-{free_port()}.log"))
                service.url = f"tcp://127.0.0.1:{free_port()}"
                service.start_process(meta_command() + [
                    "--url", service.url, "--ha", "--config-store", self.etcd.url,
                    "--log-level", "info", *(["--backup"] if backup else [])])
                self.services.append(service)
            leader = leader_of(self.services)
            standby = next(s for s in self.services if s is not leader)
            standby.wait_for("standing by for leadership", timeout=30)
            if backup and not standby.wait_for("following the leader at", timeout=30):
                raise BenchFailure("the standby did not follow the leader")
            for _ in range(CLIENTS):
                client = Client("", dram_size="512MB", config_store_url=self.etcd.url,
                                client_timeout_seconds=5)
                if client.init_status != 0:
                    raise BenchFailure(f"a client did not join: {client.init_status}")
                self.clients.append(client)
        except BaseException:
            self.close()
            raise

    def round(self, prefix: str) -> float:
        """Puts per second of every client at once."""
        start = time.perf_counter()
        for n, client in enumerate(self.clients):
            client.send(PUT_MANY, prefix=f"{prefix}/{n}", count=PUTS_PER_ROUND, size=VALUE_BYTES)
        answers = [client.answer(timeout=300) for client in self.clients]
        took = time.perf_counter() - start
        if any(failed for _, failed in answers):
            raise BenchFailure(f"puts failed: {[failed for _, failed in answers]}")
        self.clients[0].run(REMOVE_ALL, timeout=120)  # the next round starts with room
        return CLIENTS * PUTS_PER_ROUND / took

    def close(self):
        for client in self.clients:
            client.close()
        for service in self.services:
            service.kill()
        self.etcd.stop()


def run(rounds: int = 0, step=print) -> dict:
    """Both modes side by side (`rounds` is not used: the rounds are fixed)."""
    with tempfile.TemporaryDirectory(prefix="zvo-bench-backup-") as log_dir:
        deployments = {}
        try:
            for mode in ("without", "with"):
                step(f"backup cost: starting the deployment {mode} --backup")
                deployments[mode] = Deployment(log_dir, backup=mode == "with")
            for mode, deployment in deployments.items():
                deployment.round(f"warm-{mode}")
            figures = {mode: Series() for mode in deployments}
            for n in range(ROUNDS):
                for mode, deployment in deployments.items():
                    step(f"backup cost: round {n + 1} of {ROUNDS}, {mode} --backup")
                    figures[mode].add(deployment.round(f"r{n}"))
        finally:
            for deployment in deployments.values():
                deployment.close()
    cost = 1 - figures["with"].median / figures["without"].median
    return {"clients": CLIENTS, "value_bytes": VALUE_BYTES,
            "puts_per_round": CLIENTS * PUTS_PER_ROUND,
            "puts_per_s_without": figures["without"], "puts_per_s_with": figures["with"],
            "cost": cost}


def goals(figures) -> list:
    """The report's row: what following costs the put path."""
    label = (f"puts/s of {CLIENTS} processes with a standby following (`--backup`) / without")
    if not figures:
        return []
    if "error" in figures:
        return [(label, "cost ≤ 10 %", f"not measured: {figures['error']}", False)]
    with_, without = figures["puts_per_s_with"], figures["puts_per_s_without"]
    return [(label, "cost ≤ 10 %",
             f"cost {figures['cost'] * 100:.1f} %: {with_['median']:,.0f} against "
             f"{without['median']:,.0f} puts/s", figures["cost"] <= 0.10)]


if __name__ == "__main__":
    import json
    print(json.dumps(run(), default=lambda s: s.as_dict() if hasattr(s, "as_dict") else str(s),
                     indent=1))
