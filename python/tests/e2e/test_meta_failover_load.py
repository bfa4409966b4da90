"""Failover under load. Three meta services stand by for one another on a three-member etcd (all
on test host a); four clients with memory, two on host b and two on host c, name only the config
store and put checksummed values under keys of their own while reading each other's all along.

- The leader goes ten times in a row: SIGKILLed eight times (each killed service is started
  again as a standby, as a supervisor would) and twice paused (SIGSTOP) past its lease and
  resumed once its successor serves; then it is stopped once with SIGTERM. No read ever answers
  0 with wrong bytes, a resumed leader ends at once (it no longer leads), and every put a client
  was told succeeded reads back right at the end.
- etcd loses a member that is not its own leader: the meta leader carries on, unseen. It loses a
  second: the leader steps down, and the clients' calls answer errors in bounded time rather
  than hang; once the members are back a leader serves again and the calls succeed by
  themselves.
"""
import os
import signal
import sys
import time

from processes import Client, EtcdCluster, MetaProcess, free_port, meta_command
from test_chaos import VERIFY, WORK

TTL_S = 2  # the leader's lease TTL of this build
KILLS = 10
PAUSES = (3, 7)  # rounds whose leader is paused and resumed rather than killed
TIMEOUT_S = 5  # the clients' client_timeout_seconds


class Services:
    """Three `zelvo-meta --ha` processes on host a, each on a port of its own for good."""

    def __init__(self, host, config_store, directory):
        self.host, self.config_store, self.directory = host, config_store, directory
        self.urls = [f"tcp://{host.ip}:{free_port()}" for _ in range(3)]
        self.running = [self._start(i) for i in range(3)]

    def _start(self, i):
        service = MetaProcess(self.host, os.path.join(self.directory, f"meta{i}.log"))
        service.start_process(meta_command() + ["--url", self.urls[i], "--ha", "--config-store",
                                                self.config_store, "--log-level", "info"])
        return service

    def restart(self, i):
        """Starts service i again (as a standby) once it has ended."""
        self.running[i].kill()
        self.running[i] = self._start(i)

    def leader(self, within=30, paused=None):
        """The index of the one service that serves, once one does; service `paused`, stopped
        while it led, is not counted."""
        deadline = time.monotonic() + within
        while time.monotonic() < deadline:
            serving = [i for i, s in enumerate(self.running)
                       if s.process.poll() is None and i != paused
                       and any("meta service listening on" in line for line in s.lines)]
            assert len(serving) <= 1, [self.running[i].output()[-2000:] for i in serving]
            if serving:
                return serving[0]
            time.sleep(0.02)
        raise AssertionError("no leader in time:\n" + self.outputs())

    def elections(self):
        return sum(line.count("meta service elected leader")
                   for s in self.running for line in s.lines)

    def outputs(self):
        return "\n---\n".join(s.output()[-3000:] for s in self.running)

    def kill_all(self):
        for service in self.running:
            service.kill()


# Asked on host a: which member is etcd's own leader now, from the members' metrics.
RAFT_LEADER = """
import sys, urllib.request
for i, address in enumerate(sys.argv[1:]):
    try:
        page = urllib.request.urlopen(f"http://{address}/metrics", timeout=2).read().decode()
    except OSError:
        continue
    if "\\netcd_server_is_leader 1" in page:
        print(i)
        break
"""


def raft_leader(hosts, cluster):
    addresses = cluster.url[len("etcd://"):].split(",")
    for _ in range(50):
        done = hosts.run("a", [sys.executable, "-c", RAFT_LEADER, *addresses],
                         capture_output=True, text=True)
        if done.stdout.strip():
            return int(done.stdout.strip())
        time.sleep(0.2)
    raise AssertionError("no etcd member says it leads")


# One put with how long it took, and its status; never more than `bound` seconds in all.
TIMED_PUT = """
import time
start = time.monotonic()
status = store.put(key, b"x" * 4096)
result = (status, time.monotonic() - start)
"""


def test_failover_under_load(hosts, tmp_path):
    cluster = EtcdCluster(tmp_path, size=3, host=hosts["a"])
    services = Services(hosts["a"], cluster.url, str(tmp_path))
    clients = {}
    try:
        services.leader()
        layout = {"b0": "b", "b1": "b", "c0": "c", "c1": "c"}
        for name, host in layout.items():
            clients[name] = Client("", host=hosts[host], dram_size="160MB",
                                   config_store_url=cluster.url,
                                   client_timeout_seconds=TIMEOUT_S)
            assert clients[name].init_status == 0, services.outputs()

        # ---- the leader killed or paused ten times, then a SIGTERM, under load ----
        names = list(layout)
        seconds = KILLS * 4 + 12
        for i, (name, client) in enumerate(clients.items()):
            client.send(WORK, seed=i, seconds=seconds, name=name, names=names, limit=200,
                        log_path=str(tmp_path / f"{name}.acked"))
        took = []
        for kill in range(KILLS + 1):
            time.sleep(2)
            leader = services.leader()
            gone = time.monotonic()
            old = services.running[leader]
            if kill in PAUSES:
                os.kill(old.process.pid, signal.SIGSTOP)
            elif kill < KILLS:
                old.kill()
            else:
                assert old.stop() == 0, old.output()
            try:
                successor = services.leader(paused=leader if kill in PAUSES else None)
                took.append(round(time.monotonic() - gone, 2))
                if kill in PAUSES:
                    time.sleep(1)  # the clients move to the successor and put meanwhile
            finally:
                if kill in PAUSES:
                    os.kill(old.process.pid, signal.SIGCONT)
            assert successor != leader
            if kill in PAUSES:  # woken past its term: it stops, having served nothing more
                assert old.process.wait(timeout=10) == 107, old.output()[-3000:]
            services.restart(leader)
        print(f"leader gone -> next leader serving, seconds: {took}")
        # A dead leader's lease runs out first; a resigning one hands over at once.
        assert max(took[:KILLS]) < 3 * TTL_S + 5, took
        assert took[KILLS] < 2, took

        results = {name: client.answer(seconds + 180) for name, client in clients.items()}
        assert sum(r["wrong"] for r in results.values()) == 0, (took, results)
        assert all(r["puts"] > 0 and r["reads"] > 0 for r in results.values()), results
        acked = []
        for name in names:
            path = tmp_path / f"{name}.acked"
            acked += [line for line in path.read_text().splitlines() if line]
        settle = time.monotonic() + 20  # the last rejoins report their segments
        while True:
            missing, wrong = clients["b0"].run(VERIFY, keys=acked, timeout=120)
            assert wrong == [], wrong[:10]
            if not missing or time.monotonic() > settle:
                break
            time.sleep(0.5)
        assert missing == [], (len(missing), missing[:10], services.outputs())

        # ---- etcd loses members ----
        leader = services.leader()
        elections = services.elections()
        spare = next(i for i in range(3) if i != raft_leader(hosts, cluster))
        cluster.kill(spare)
        for n in range(20):  # nothing to see
            assert clients["c0"].run(TIMED_PUT, key=f"one-member-lost-{n}")[0] == 0
            time.sleep(0.2)
        assert services.leader() == leader and services.elections() == elections

        other = next(i for i in range(3) if i != spare)
        cluster.kill(other)  # no quorum any more
        assert services.running[leader].process.wait(timeout=TTL_S + 10) == 107, \
            services.running[leader].output()
        bound = TIMEOUT_S + 15
        for n in range(3):  # errors, each in bounded time
            status, seconds_taken = clients["b1"].run(TIMED_PUT, key=f"no-quorum-{n}",
                                                      timeout=bound + 30)
            assert status != 0 and seconds_taken < bound, (status, seconds_taken)

        cluster.start(spare)
        cluster.start(other)
        services.restart(leader)
        services.leader(within=60)
        deadline = time.monotonic() + 60
        while clients["b1"].run(TIMED_PUT, key="quorum-back", timeout=90)[0] != 0:
            assert time.monotonic() < deadline, services.outputs()
            time.sleep(0.5)
        # c1 may join the new leader a moment after b1 did: until then its read answers nothing
        # (never other bytes).
        deadline = time.monotonic() + 30
        while (got := clients["c1"].run("result = store.get('quorum-back')")) != b"x" * 4096:
            assert got == b"" and time.monotonic() < deadline, got[:16]
            time.sleep(0.2)
    finally:
        for client in clients.values():
            client.close()
        services.kill_all()
        cluster.stop()
