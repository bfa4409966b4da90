"""The test hosts themselves (scripts/test-hosts.sh and NetHosts): namespaces on one bridge that
reach each other and nothing else, links that are cut and restored, hosts removed with their
processes, no leftovers after a failure; and a meta service with its clients running on them."""
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from netns_hosts import MOUNTS, SCRIPT, HostsUnavailable, NetHosts
from processes import Client, MetaService, free_port, run_client

# Run on a host: listens on IP:PORT, says "ready", answers each connection with b"hi" until killed.
LISTENER = textwrap.dedent("""
    import socket, sys
    server = socket.create_server((sys.argv[1], int(sys.argv[2])))
    print("ready", flush=True)
    while True:
        conn, _ = server.accept()
        conn.sendall(b"hi")
        conn.close()
""")

# Run on a host: exit 0 when IP:PORT answers b"hi" within SECONDS, else 1.
CONNECT = textwrap.dedent("""
    import socket, sys
    seconds = float(sys.argv[3])
    try:
        with socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=seconds) as s:
            s.settimeout(seconds)
            sys.exit(0 if s.recv(2) == b"hi" else 1)
    except OSError:
        sys.exit(1)
""")


def namespaces(prefix=None):
    """The machine's network namespaces; with `prefix`, only those of that run (other test runs
    on this machine make and remove their own meanwhile)."""
    out = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True, check=True)
    names = {line.split()[0] for line in out.stdout.splitlines() if line.strip()}
    return names if prefix is None else {n for n in names if n.startswith(prefix + "-")}


def root_links():
    out = subprocess.run(["ip", "-o", "link"], capture_output=True, text=True, check=True)
    return {line.split(":")[1].strip().split("@")[0] for line in out.stdout.splitlines()}


def script(*args, env=None):
    return subprocess.run([SCRIPT, *args], capture_output=True, text=True, timeout=60, env=env)


@pytest.fixture
def listener(hosts):
    """Starts a listener on a host; (ip, port). Killed at the end."""
    started = []

    def start(host):
        port = free_port()
        process = subprocess.Popen(hosts.exec_prefix(host) + [sys.executable, "-c", LISTENER,
                                                              hosts.ip(host), str(port)],
                                   stdout=subprocess.PIPE, text=True)
        started.append(process)
        assert process.stdout.readline().strip() == "ready"
        return hosts.ip(host), port

    yield start
    for process in started:
        process.kill()
        process.wait()
        process.stdout.close()


def reaches(hosts, host, address, seconds=1.0):
    ip, port = address
    done = hosts.run(host, [sys.executable, "-c", CONNECT, ip, str(port), str(seconds)])
    return done.returncode == 0


def test_hosts_reach_each_other_over_the_switch_and_nothing_is_made_here(hosts_usable):
    before_links = root_links()
    with NetHosts("a", "b", "c") as hosts:
        prefix = hosts.prefix
        assert [hosts.ip(h) for h in "abc"] == ["10.231.0.1", "10.231.0.2", "10.231.0.3"]
        assert namespaces(prefix) == {f"{prefix}-{h}" for h in ("a", "b", "c", "sw")}
        assert root_links() == before_links, "an interface was made in the root namespace"
        for host in "abc":
            out = hosts.run(host, ["ip", "-o", "-4", "addr"], capture_output=True, text=True,
                            check=True).stdout
            addresses = {(f[1], f[3]) for f in map(str.split, out.splitlines())}
            assert addresses == {("lo", "127.0.0.1/8"), ("eth0", f"{hosts.ip(host)}/24")}
        port = free_port()
        server = subprocess.Popen(hosts.exec_prefix("b") + [sys.executable, "-c", LISTENER,
                                                            hosts.ip("b"), str(port)],
                                  stdout=subprocess.PIPE, text=True)
        try:
            assert server.stdout.readline().strip() == "ready"
            assert reaches(hosts, "c", (hosts.ip("b"), port))
            assert reaches(hosts, "a", (hosts.ip("b"), port))
            # This namespace has no way to the test hosts' addresses.
            here = subprocess.run([sys.executable, "-c", CONNECT, hosts.ip("b"), str(port), "0.5"])
            assert here.returncode == 1
        finally:
            server.kill()
            server.wait()
            server.stdout.close()
    assert namespaces(prefix) == set()
    assert root_links() == before_links


def test_processes_of_a_host_share_its_dev_shm_and_no_other_host_sees_it(hosts):
    name = f"/dev/shm/zvo-hosts-test-{os.getpid()}"
    assert hosts.run("b", ["sh", "-c", f"echo b > {name}"]).returncode == 0
    try:
        seen = {h: hosts.run(h, ["cat", name], capture_output=True, text=True).stdout
                for h in "abc"}
        assert seen == {"a": "", "b": "b\n", "c": ""}
        assert not os.path.exists(name)
    finally:
        hosts.run("b", ["rm", "-f", name])


def test_a_cut_link_isolates_its_host_until_restored(hosts, listener):
    address = listener("b")
    assert reaches(hosts, "c", address)
    hosts.link("b", up=False)
    assert not reaches(hosts, "c", address)
    assert not reaches(hosts, "a", address)
    hosts.link("b", up=True)
    assert reaches(hosts, "c", address, seconds=5)
    # The others were never cut off from each other.
    assert reaches(hosts, "a", listener("c"))


def test_removing_a_host_kills_its_processes_and_leaves_the_others(hosts, listener):
    on_b = subprocess.Popen(hosts.exec_prefix("b") + ["sleep", "600"])
    address_c = listener("c")
    hosts.remove("b")
    assert on_b.wait(timeout=10) == -9
    left = namespaces()
    assert hosts.namespace("b") not in left
    assert hosts.namespace("b") not in os.listdir(MOUNTS)
    assert {hosts.namespace("a"), hosts.namespace("c")} <= left
    assert reaches(hosts, "a", address_c)
    with pytest.raises(HostsUnavailable, match="no host 'b'"):
        hosts.remove("b")


def test_teardown_runs_when_the_block_fails_and_down_is_idempotent(hosts_usable):
    with pytest.raises(ZeroDivisionError):
        with NetHosts("x", "y") as hosts:
            prefix = hosts.prefix
            assert len(namespaces(prefix)) == 3
            1 / 0
    assert namespaces(prefix) == set()
    assert not any(n.startswith(prefix + "-") for n in os.listdir(MOUNTS))
    for _ in range(2):
        done = script("down", prefix)
        assert done.returncode == 0, done.stderr


def test_a_failure_half_way_through_up_leaves_nothing(tmp_path, hosts_usable):
    """`ip` fails when asked for the third host's namespace: the two made before go again."""
    real_ip = subprocess.run(["sh", "-c", "command -v ip"], capture_output=True, text=True,
                             check=True).stdout.strip()
    prefix = f"zvo{os.getpid()}half"
    shim = tmp_path / "ip"
    shim.write_text(f'#!/bin/sh\n[ "$*" = "netns add {prefix}-c" ] && exit 1\n'
                    f'exec {real_ip} "$@"\n')
    shim.chmod(0o755)
    before_links = root_links()
    env = dict(os.environ, PATH=f"{tmp_path}:{os.environ['PATH']}")
    done = script("up", prefix, "a", "b", "c", env=env)
    assert done.returncode != 0
    assert "failed; nothing left behind" in done.stderr
    assert done.stdout == ""
    assert namespaces(prefix) == set()
    assert root_links() == before_links
    assert not any(n.startswith(prefix + "-") for n in os.listdir(MOUNTS))


@pytest.mark.parametrize("args, message", [
    (["up", "zvoargs"], "at least one host"),
    (["up", "zvo-args", "a"], "letters or digits"),
    (["up", "zvoargs", "a", "a"], "named twice"),
    (["up", "zvoargs", "sw"], "the switch's"),
    (["up", "zvoargs", "a" * 13], "1 to 12"),
    (["up", "zvoargs", "a;b"], "letters or digits"),
    (["link", "zvoargs", "a", "sideways"], "up or down"),
    (["link", "zvoargs", "a", "down"], "no host 'a'"),
    (["remove", "zvoargs", "a"], "no host 'a'"),
    (["frobnicate"], "test-hosts.sh link PREFIX HOST up|down"),
    ([], "test-hosts.sh down PREFIX"),
])
def test_bad_arguments_are_refused_and_make_nothing(args, message, hosts_usable):
    done = script(*args)
    assert done.returncode != 0
    assert message in done.stderr
    assert namespaces("zvoargs") == namespaces("zvo-args") == set()


def test_up_refuses_a_prefix_in_use(hosts):
    done = script("up", hosts.prefix, "d")
    assert done.returncode != 0 and "exist already" in done.stderr
    assert hosts.namespace("a") in namespaces()  # what was there is left alone


def pattern(size, seed):
    return ((np.arange(size, dtype=np.uint64) * 2654435761 + seed) >> 7).astype(np.uint8)


def test_meta_and_clients_on_hosts(hosts, tmp_path):
    """The meta service on a, listening on a's address. Two clients on a share objects through
    a's shared memory; a client on c without memory of its own joins over the switch and sees
    them in the index."""
    meta = MetaService(str(tmp_path / "meta.log"), host=hosts["a"]).start()
    clients = []
    try:
        assert meta.url == f"tcp://{hosts.ip('a')}:{meta.port}"
        writer = Client(meta.url, host=hosts["a"], client_timeout_seconds=5)
        clients.append(writer)
        reader = Client(meta.url, host=hosts["a"], client_timeout_seconds=5)
        clients.append(reader)
        far = Client(meta.url, host=hosts["c"], init_bm=False, client_timeout_seconds=5)
        clients.append(far)
        assert [c.init_status for c in clients] == [0, 0, 0], meta.log_text()
        assert far.run("result = (config.protocol, config.xnet_url)") == (
            "host_tcp", f"tcp://{hosts.ip('c')}:0")
        size = 200_000
        assert writer.run("result = store.put('k', data.tobytes())", data=pattern(size, 1)) == 0
        assert reader.run("result = store.get('k')") == pattern(size, 1).tobytes()
        assert reader.run("""
dst = np.zeros(size, dtype=np.uint8)
assert store.register_buffer(dst.ctypes.data, dst.nbytes) == 0
result = (store.get_into('k', dst.ctypes.data, size), bytes(dst))
""", size=size) == (0, pattern(size, 1).tobytes())
        assert far.run("result = (store.is_exist('k'), store.get_key_info('k').loc_list())") == (
            1, [writer.run("result = store.get_local_service_id()")])
        # A one-shot client runs its calls to the end.
        report, output = run_client(meta.url, [("put", "one", "shot"), ("get", "one")],
                                    host=hosts["a"])
        assert report == {"setup": 0, "init": 0, "put one": 0, "get one": "shot", "close": 0}, \
            output
    finally:
        for client in clients:
            client.close()
        assert meta.stop() == 0, meta.log_text()


def test_hosts_sharing_this_machine_s_dev_shm(hosts_usable, tmp_path):
    """With share_shm, clients on b and c reach each other's segments through /dev/shm."""
    with NetHosts("a", "b", "c", share_shm=True) as hosts:
        assert hosts.exec_prefix("b") == ["ip", "netns", "exec", hosts.namespace("b")]
        meta = MetaService(str(tmp_path / "meta.log"), host=hosts["a"]).start()
        clients = []
        try:
            clients = [Client(meta.url, host=hosts[h], client_timeout_seconds=5) for h in "bc"]
            assert [c.init_status for c in clients] == [0, 0], meta.log_text()
            assert clients[0].run("result = store.put('k', b'shared')") == 0
            assert clients[1].run("result = store.get('k')") == b"shared"
        finally:
            for client in clients:
                client.close()
            assert meta.stop() == 0, meta.log_text()
