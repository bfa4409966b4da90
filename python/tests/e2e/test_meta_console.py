"""The operator's console of the meta service: `zelvo-meta --console` on test host a, clients on
a, b and c, and the console tool run there as a script runs it
(`consolet --exec CMD --agent zelvo-meta`). The console's port (127.0.0.1:7002) is that of host
a's own network namespace, so the test shares it with nothing else on this machine."""
import json
import os
import signal
import subprocess
import sys
import time

import pytest

from processes import Client, EtcdServer, await_one_leader, free_port, serve, standby

KIB = 1024


def _consolet():
    here = os.path.join(os.path.dirname(sys.executable), "consolet")
    if os.access(here, os.X_OK):
        return here
    build = os.environ.get("ZVO_DEV_BUILD", "")
    there = os.path.join(build, "console", "tool", "consolet")
    if build and os.access(there, os.X_OK):
        return there
    pytest.fail("no console tool: install the package (make install) or set ZVO_DEV_BUILD")


@pytest.fixture
def service(hosts, tmp_path):
    """The meta service with its console on host a; clients on a, b and c, each holding a few
    objects under a prefix of its own."""
    url = f"tcp://{hosts['a'].ip}:{free_port()}"
    meta = serve("--url", url, "--console", host=hosts["a"])
    clients = {}
    try:
        for host, count in (("a", 2), ("b", 3), ("c", 4)):
            client = Client(url, dram_size="8MB", host=hosts[host], backend_id=f"engine-{host}")
            clients[host] = client
            assert client.init_status == 0, meta.output()
            codes = client.run(
                "result = [store.put(f'{prefix}/{i}', bytes([i]) * size) for i in range(count)]",
                prefix=host, count=count, size=64 * KIB)
            assert codes == [0] * count
        yield meta, clients, hosts
    finally:
        for client in clients.values():
            client.close()
        assert meta.stop() == 0, meta.output()


# Run in a client: the local ip:port of its one TCP connection to the meta service at `meta`
# (ip:port), read from the kernel's socket tables of its host (gRPC's sockets may be IPv6 ones
# with IPv4-mapped addresses) and its own descriptors; and its pid.
_CONNECTION_TO_META = """
import os, socket, struct
mine = set()
for fd in os.listdir('/proc/self/fd'):
    try:
        link = os.readlink(f'/proc/self/fd/{fd}')
    except OSError:
        continue
    if link.startswith('socket:['):
        mine.add(link[8:-1])
def address(text):
    ip, port = text.split(':')
    return socket.inet_ntoa(struct.pack('<I', int(ip[-8:], 16))) + ':' + str(int(port, 16))
found = []
for name in ('tcp', 'tcp6'):
    with open(f'/proc/self/net/{name}') as table:
        for line in list(table)[1:]:
            fields = line.split()
            if fields[3] == '01' and fields[9] in mine and address(fields[2]) == meta:
                found.append(address(fields[1]))
result = (found, os.getpid())
"""


def connection_to_meta(client, meta):
    """The client's address as the meta service sees it (ip:port), and its pid."""
    found, pid = client.run(_CONNECTION_TO_META, meta=meta)
    assert len(found) == 1, found
    return found[0], pid


def console(hosts, *words, fails=False, agent="zelvo-meta", timeout=60):
    """Runs one command through the console tool on host a; its standard output. A command
    that `fails` makes the tool exit 1, so that a script can tell. The tool taking longer than
    `timeout` seconds fails the test."""
    done = subprocess.run(hosts["a"].exec_prefix() + [_consolet(), "--exec", " ".join(words),
                                                      "--agent", agent],
                          capture_output=True, text=True, timeout=timeout,
                          env=dict(os.environ, HOME="/tmp", LC_ALL="C"))
    assert done.returncode == (1 if fails else 0), done.stdout + done.stderr
    return done.stdout


def test_stat_and_clients_show_every_client_where_it_runs(service):
    meta, clients, hosts = service
    stat = json.loads(console(hosts, "stat", "--json"))
    assert stat["clients"] == 3 and stat["objects"] == 9
    assert stat["bytes"] == 9 * 64 * KIB
    assert stat["tiers"]["dram"]["capacity"] == 3 * 8 * 1024 * KIB
    per_client = {entry["name"]: entry for entry in stat["per_client"]}
    assert sorted(per_client) == ["engine-a", "engine-b", "engine-c"]
    for host, count in (("a", 2), ("b", 3), ("c", 4)):
        (tier,) = per_client[f"engine-{host}"]["tiers"]
        assert (tier["tier"], tier["objects"], tier["bytes"]) == ("dram", count, count * 64 * KIB)
        assert tier["used"] >= tier["bytes"]

    text = console(hosts, "stat")
    assert "3 clients, 9 objects (576.0 KiB)" in text
    assert "engine-c" in text

    listed = {entry["name"]: entry for entry in json.loads(console(hosts, "clients", "--json"))}
    assert listed["engine-a"]["host"] == "this host"
    assert listed["engine-a"]["pid"] == clients["a"].pid  # the same process, seen from host a
    for host in ("b", "c"):
        assert listed[f"engine-{host}"]["host"] == "other host"
        assert listed[f"engine-{host}"]["pid"] is None
    assert [listed[f"engine-{h}"]["objects"] for h in "abc"] == [2, 3, 4]
    assert all(len(entry["segments"]) == 1 for entry in listed.values())
    text = console(hosts, "clients")
    assert f"this host    {clients['a'].pid}" in text

    # Each client of another host is shown at the address its connection to the service has
    # (its host's address and its own port); the client of the service's host calls through
    # the service's local socket.
    meta_address = meta.process.args[meta.process.args.index("--url") + 1][len("tcp://"):]
    rows = {line.split()[1]: line.split() for line in text.splitlines()[1:] if line.strip()}
    addresses = {}
    for host in "bc":
        address, pid = connection_to_meta(clients[host], meta_address)
        addresses[host] = address
        assert address.split(":")[0] == hosts[host].ip
        assert listed[f"engine-{host}"]["address"] == address
        assert rows[f"engine-{host}"][-1] == address, text
    assert listed["engine-a"]["address"] == rows["engine-a"][-1] == "local", text
    # The service's log names a client by the same address when it joins and when it goes.
    assert f"from ipv4:{addresses['b']} on another host" in meta.output()
    clients["b"].close()
    meta.wait_for(f"at ipv4:{addresses['b']} gone")


def test_keys_and_key_show_what_the_clients_see(service):
    meta, clients, hosts = service
    listing = json.loads(console(hosts, "keys", "b/", "--json"))
    assert listing == {"prefix": "b/", "matched": 3, "keys": ["b/0", "b/1", "b/2"]}
    assert json.loads(console(hosts, "keys", "c/", "2", "--json"))["keys"] == ["c/0", "c/1"]
    text = console(hosts, "keys", "c/", "2")
    assert "2 of 4 keys starting with \"c/\"" in text

    seen_by_client = clients["c"].run("result = str(store.get_key_info('b/1'))")
    info = json.loads(console(hosts, "key", "b/1", "--json"))
    assert info["found"] and info["size"] == 64 * KIB
    assert info["key_info"] == seen_by_client
    assert [r["tier"] for r in info["replicas"]] == ["dram"]
    assert "KeyInfo: " + seen_by_client in console(hosts, "key", "b/1")
    assert "no such key: b/9" in console(hosts, "key", "b/9", fails=True)


def test_evict_spares_leased_objects_and_log_level_changes_the_level(service):
    meta, clients, hosts = service
    assert clients["b"].run("result = store.batch_add_lease(['b/0'], 60000)") == [0]
    assert "evict takes one percentage" in console(hosts, "evict", "150", fails=True)
    assert json.loads(console(hosts, "stat", "--json"))["objects"] == 9  # refused: nothing went

    result = json.loads(console(hosts, "evict", "0", "--json"))
    assert result == {"percent": 0, "evicted": 8, "objects": 1, "bytes": 64 * KIB}
    assert json.loads(console(hosts, "keys", "--json"))["keys"] == ["b/0"]
    assert clients["c"].run("result = store.is_exist('a/0')") == 0
    assert clients["c"].run("result = store.get('b/0')") == bytes([0]) * 64 * KIB

    assert "log level: info -> debug" in console(hosts, "log_level", "debug")
    assert json.loads(console(hosts, "log_level", "--json"))["level"] == "debug"
    assert "not a log level: loud" in console(hosts, "log_level", "loud", fails=True)


def test_role_tells_the_leader_from_a_standby_which_serves_no_store(hosts, tmp_path):
    """Two standby services on one etcd, each with a console of its own name: `role` names the
    leader's epoch on one and, on the other, who leads; the standby refuses the store's commands.
    With etcd paused (SIGSTOP: it holds its connections and answers nothing) the standby's `role`
    still answers, saying why the leader is unknown, and it still refuses the store's commands;
    the leader, unable to keep its lease, stops. Once etcd resumes the standby is elected and
    answers the store's commands as the new leader."""
    etcd = EtcdServer(tmp_path, host=hosts["a"])
    services = {}
    try:
        for name in ("meta-1", "meta-2"):
            services[name] = standby(etcd.url, "--console", name, "--backup", host=hosts["a"])
        for service in services.values():
            service.wait_for("operator's console on")
        leader = await_one_leader(list(services.values()), 30)
        leader_name = next(n for n, s in services.items() if s is leader)
        waiting_name = next(n for n in services if n != leader_name)
        waiting = services[waiting_name]

        said = json.loads(console(hosts, "role", "--json", agent=leader_name))
        assert said["role"] == "leader" and said["address"] == leader.url, said
        assert said["config_store"] == etcd.url and said["epoch"] > 0
        seen = json.loads(console(hosts, "role", "--json", agent=waiting_name))
        mirror = seen.pop("mirror")  # the standby follows the leader's changes (--backup)
        assert seen == {"role": "standby", "address": waiting.url, "config_store": etcd.url,
                        "leader": leader.url, "leader_epoch": said["epoch"]}, seen
        assert set(mirror) == {"synced", "epoch", "objects", "leased"}, mirror
        assert f"the leader is {leader.url}" in console(hosts, "role", agent=waiting_name)

        client = Client(leader.url, dram_size="8MB", host=hosts["b"])
        try:
            assert client.init_status == 0
            assert client.run("result = store.put('k', b'v' * 100)") == 0
            assert json.loads(console(hosts, "keys", "--json", agent=leader_name))["keys"] == ["k"]
            refused = console(hosts, "keys", agent=waiting_name, fails=True)
            assert "stands by and serves no store" in refused, refused
            assert client.run("result = store.batch_add_lease(['k'], 60000)") == [0]
            # The standby's mirror comes to hold the object and its lease.
            deadline = time.monotonic() + 30
            wanted = {"synced": True, "epoch": said["epoch"], "objects": 1, "leased": 1}
            while json.loads(console(hosts, "role", "--json",
                                     agent=waiting_name))["mirror"] != wanted:
                assert time.monotonic() < deadline, waiting.output()
                time.sleep(0.2)
            text = console(hosts, "role", agent=waiting_name)
            assert f"mirror of the leader's changes (epoch {said['epoch']}): objects 1, " \
                   "leased 1" in text, text
        finally:
            client.close()

        os.kill(etcd.process.pid, signal.SIGSTOP)
        try:
            # Each config store read ends at its client's call deadline (2 s), so `role` ends:
            # `hang` only guards against one that never does. It ran, so the tool exits 0.
            hang = 30
            text = console(hosts, "role", agent=waiting_name, timeout=hang)
            assert "standby on " + etcd.url in text, text
            assert "the leader is unknown: config store: get: " in text, text
            unknown = json.loads(console(hosts, "role", "--json", agent=waiting_name,
                                         timeout=hang))
            assert unknown["role"] == "standby" and unknown["leader"] is None, unknown
            assert unknown["leader_unknown"].startswith("config store: get: "), unknown
            refused = console(hosts, "stat", agent=waiting_name, fails=True, timeout=hang)
            assert "stands by and serves no store" in refused, refused
            # Cut from etcd, the leader stops serving and ends as no longer the leader.
            assert leader.process.wait(timeout=30) == 107, leader.output()  # ENOTCONN
        finally:
            os.kill(etcd.process.pid, signal.SIGCONT)

        waiting.wait_for("meta service listening on")
        now = json.loads(console(hosts, "role", "--json", agent=waiting_name))
        assert now["role"] == "leader" and now["epoch"] > said["epoch"], now
        assert json.loads(console(hosts, "stat", "--json", agent=waiting_name))["clients"] == 0
    finally:
        for service in services.values():
            service.kill()
        etcd.stop()
