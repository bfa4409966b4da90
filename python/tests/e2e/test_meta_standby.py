"""`zelvo-meta --ha --config-store etcd://...`: meta services standing by on a real etcd (started
here on loopback ports): exactly one serves; a standby serves when the leader stops or dies; a
leader cut from etcd stops serving; bad standby settings are refused with a reason."""
import os
import signal
import socket
import subprocess
import time

import pytest

from processes import (EtcdServer, await_one_leader, free_port, holder_and_reader,
                       leader_and_standby, meta_command, serving, standby)

TTL_S = 2  # the leader's lease TTL of this build


@pytest.fixture
def etcd(tmp_path):
    """A one-member etcd in tmp_path; yields (url, process)."""
    server = EtcdServer(tmp_path)
    yield server.url, server.process
    server.stop()


def listens(url):
    host, port = url[len("tcp://"):].rsplit(":", 1)
    try:
        socket.create_connection((host, int(port)), timeout=0.5).close()
        return True
    except OSError:
        return False


@pytest.mark.parametrize("how", ["SIGTERM", "SIGKILL"])
def test_one_serves_and_a_standby_takes_over_when_it_goes(etcd, how):
    url, _ = etcd
    services = [standby(url), standby(url)]
    try:
        leader = await_one_leader(services, 30)
        other = services[1 - services.index(leader)]
        assert listens(leader.url)
        # The standby waits and serves nothing meanwhile.
        other.wait_for("standing by for leadership")
        time.sleep(1)
        assert not serving(other) and not listens(other.url), other.output()

        gone = time.monotonic()
        if how == "SIGTERM":
            assert leader.stop(signal.SIGTERM) == 0, leader.output()
        else:
            leader.kill()
        other.wait_for("meta service listening on", timeout=30)
        took = time.monotonic() - gone
        # A resigning leader hands over at once; a dead one's lease runs out first.
        assert took < (2 if how == "SIGTERM" else 3 * TTL_S + 2), (took, other.output())
        assert listens(other.url)
    finally:
        for service in services:
            service.kill()


@pytest.mark.parametrize("how", ["SIGTERM", "SIGKILL"])
def test_clients_follow_the_leader_and_keep_their_objects(etcd, how):
    """Clients that name only the config store join whichever service leads; when it goes they
    join its successor by themselves, and the objects in their segments are found again (the new
    leader learns them from the segments); a client without memory reads them as before."""
    url, _ = etcd
    services = [standby(url), standby(url)]
    clients = []
    try:
        leader, other = leader_and_standby(services)
        clients = holder, reader = holder_and_reader(url, leader.output)
        values = {f"k{i}": os.urandom(1000 + i) for i in range(20)}
        for key, value in values.items():
            assert holder.run("result = store.put(key, value)", key=key, value=value) == 0
        if how == "SIGTERM":
            assert leader.stop(signal.SIGTERM) == 0, leader.output()
        else:
            leader.kill()
        other.wait_for("meta service listening on", timeout=30)
        deadline = time.monotonic() + 30
        while reader.run("result = store.get('k0')") != values["k0"]:
            assert time.monotonic() < deadline, other.output()
            time.sleep(0.2)
        for key, value in values.items():
            assert reader.run("result = store.get(key)", key=key) == value, key
        assert reader.run("result = store.put('after', b'new term')") == 0
        assert holder.run("result = store.get('after')") == b"new term"
    finally:
        for client in clients:
            client.close()
        for service in services:
            service.kill()


def test_a_leader_cut_from_etcd_stops_serving_before_its_lease_ends(etcd):
    url, process = etcd
    service = standby(url)
    try:
        service.wait_for("meta service listening on")
        cut = time.monotonic()
        os.kill(process.pid, signal.SIGSTOP)
        try:
            while listens(service.url) and time.monotonic() - cut < 30:
                time.sleep(0.02)
            stopped = time.monotonic() - cut
            code = service.process.wait(timeout=30)
        finally:
            os.kill(process.pid, signal.SIGCONT)
        # Its own deadline is short of the TTL: it stopped serving before etcd could have let
        # its lease go (the last renewal was sent before the cut).
        assert stopped < TTL_S, (stopped, service.output())
        assert code == 107, service.output()  # ENOTCONN: no longer the leader
        assert "no longer the leader" in service.output()
    finally:
        service.kill()


def test_a_leader_paused_past_its_lease_stops_when_resumed(etcd):
    url, _ = etcd
    services = [standby(url), standby(url)]
    try:
        leader, other = leader_and_standby(services)
        os.kill(leader.process.pid, signal.SIGSTOP)
        try:
            other.wait_for("meta service listening on", timeout=30)
        finally:
            os.kill(leader.process.pid, signal.SIGCONT)
        # Woken past its deadline, the old leader sees at once that it no longer leads.
        assert leader.process.wait(timeout=10) == 107, leader.output()
        assert "no longer the leader" in leader.output()
        assert listens(other.url) and not listens(leader.url)
    finally:
        for service in services:
            service.kill()


@pytest.mark.parametrize("flags, says", [
    (["--ha"], "ha_enable needs a config_store_url"),
    (["--ha", "--config-store", "http://127.0.0.1:2379"], "not of the form etcd://"),
    (["--ha", "--config-store", "etcd://127.0.0.1:0"], "not HOST:PORT"),
    (["--ha", "--config-store", "etcd://127.0.0.1:2379", "--url", "local://x"],
     "tcp://HOST:PORT"),
    (["--ha", "--config-store", "etcd://127.0.0.1:2379", "--config-store-tls",
      "--config-store-tls-ca", "/nonexistent/ca.pem", "--config-store-tls-cert",
      "/nonexistent/c.pem", "--config-store-tls-key", "/nonexistent/k.pem"],
     "config store TLS"),
], ids=["no config store", "not etcd", "bad port", "not tcp", "tls files"])
def test_bad_standby_settings_are_refused_with_a_reason(flags, says):
    argv = meta_command() + ["--url", f"tcp://127.0.0.1:{free_port()}"] + flags
    done = subprocess.run(argv, capture_output=True, text=True, timeout=60)
    assert done.returncode == 22, done.stdout + done.stderr
    assert says in done.stdout + done.stderr


def test_help_lists_the_standby_flags():
    done = subprocess.run(meta_command() + ["--help"], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    for flag in ("--config-store", "--ha", "--backup", "--config-store-tls",
                 "--config-store-tls-ca", "--config-store-tls-crl", "--config-store-tls-cert",
                 "--config-store-tls-key", "--config-store-tls-key-pass",
                 "--config-store-tls-decrypter"):
        assert f"  {flag} " in done.stdout or f"  {flag}\n" in done.stdout, flag
    unused = " ".join(done.stdout.split("not used by this build")[1].split())
    for member in ("ha_enable", "config_store_url", "backup_enable"):
        assert member not in unused, unused
