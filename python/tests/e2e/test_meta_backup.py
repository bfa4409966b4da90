"""`zelvo-meta --ha --backup`: standbys follow the leader's changes on a real etcd (started here
on loopback ports). When the leader is SIGKILLed, or paused past its lease, its successor keeps
the leases it mirrored: leased objects read back right and cannot be removed (-16) until their
lease ends. Without --backup the same failover loses the leases (the objects survive, from the
clients' segments). A standby paused meanwhile holds up no put and catches up when resumed. A
follower that presents a wrong secret gets nothing, and the secret is never logged; with TLS the
follower shows its certificate as clients do."""
import base64
import json
import os
import re
import signal
import time
import urllib.request

import pytest

from processes import (CertificateAuthority, Client, EtcdServer, await_one_leader,
                       holder_and_reader, leader_and_standby, standby)

EBUSY = -16
FOLLOW_SECRET_KEY = "/zelvo/meta/follow-secret"


@pytest.fixture
def etcd(tmp_path):
    """A one-member etcd in tmp_path; yields its etcd:// URL."""
    server = EtcdServer(tmp_path)
    yield server.url
    server.stop()


def _etcd_call(url, path, body):
    """One call of etcd's JSON gateway (keys and values base64, as etcd wants them)."""
    request = urllib.request.Request(f"http://{url[len('etcd://'):]}/v3/{path}",
                                     data=json.dumps(body).encode(), method="POST")
    with urllib.request.urlopen(request, timeout=5) as reply:
        return json.loads(reply.read())


def _b64(text):
    return base64.b64encode(text.encode()).decode()


def _await(predicate, within, what):
    deadline = time.monotonic() + within
    while not predicate():
        assert time.monotonic() < deadline, what()
        time.sleep(0.05)


@pytest.mark.parametrize("backup,how", [(True, "SIGKILL"), (False, "SIGKILL"), (True, "SIGSTOP")],
                         ids=["with-backup", "without-backup", "with-backup-leader-paused"])
def test_leases_outlive_a_lost_leader_only_with_backup(etcd, backup, how):
    # At debug level a follower logs its mirror's figures, which tell when the leases reached it.
    flags = ["--backup", "--log-level", "debug"] if backup else []
    services = [standby(etcd, *flags), standby(etcd, *flags)]
    clients = []
    try:
        leader, other = leader_and_standby(services)
        if backup:
            other.wait_for("following the leader at")
        clients = holder, reader = holder_and_reader(etcd, leader.output)
        values = {f"k{i}": os.urandom(1000 + i) for i in range(12)}
        for key, value in values.items():
            assert holder.run("result = store.put(key, value)", key=key, value=value) == 0
        leased = ["k0", "k1", "k2", "k3"]
        assert holder.run("result = store.batch_add_lease(keys, 60000)", keys=leased) == [0] * 4
        assert holder.run("result = store.remove('k0')") == EBUSY
        # The stream is asynchronous (no put waits for it): the standby has the leases once its
        # mirror says so.
        if backup:
            other.wait_for(f"{len(values)} objects, {len(leased)} leased", timeout=30)

        if how == "SIGKILL":
            leader.kill()
            other.wait_for("meta service listening on", timeout=30)
        else:
            os.kill(leader.process.pid, signal.SIGSTOP)
            try:
                other.wait_for("meta service listening on", timeout=30)
            finally:
                os.kill(leader.process.pid, signal.SIGCONT)
            # Woken past its term, the old leader ends; its stream fed nobody meanwhile.
            assert leader.process.wait(timeout=10) == 107, leader.output()
        _await(lambda: reader.run("result = store.get('k11')") == values["k11"], 30,
               other.output)
        for key, value in values.items():
            assert reader.run("result = store.get(key)", key=key) == value, key
        if backup:
            assert re.search(r"\b1[2-9] objects of epoch \d+ mirrored", other.output()), \
                other.output()
        expected = EBUSY if backup else 0
        for key in leased:
            assert reader.run("result = store.remove(key)", key=key) == expected, \
                (key, other.output())
        assert reader.run("result = store.remove('k5')") == 0  # never leased: goes either way
        if backup:
            # Released, it goes.
            assert reader.run("result = store.batch_remove_lease(keys)", keys=leased) == 0
            assert reader.run("result = store.remove('k0')") == 0
    finally:
        for client in clients:
            client.close()
        for service in services:
            service.kill()


def test_a_paused_standby_holds_up_no_put_and_catches_up_when_resumed(etcd):
    """Puts and leases go on while the standby is stopped (they would never return if a writer
    waited for it); resumed, it catches up (on its stream, or from a new snapshot if the leader
    gave the stream up), and after the leader dies the leases taken meanwhile hold."""
    flags = ["--backup", "--log-level", "debug"]  # the follower logs its mirror's figures
    services = [standby(etcd, *flags), standby(etcd, *flags)]
    holder = None
    try:
        leader = await_one_leader(services, 30)
        other = services[1 - services.index(leader)]
        other.wait_for("following the leader at")
        holder = Client("", config_store_url=etcd, client_timeout_seconds=5)
        assert holder.init_status == 0, leader.output()
        os.kill(other.process.pid, signal.SIGSTOP)
        try:
            keys = [f"p{i}" for i in range(200)]
            for key in keys:
                assert holder.run("result = store.put(key, b'x' * 3000)", key=key) == 0
            assert holder.run("result = store.batch_add_lease(keys, 60000)", keys=keys) == \
                [0] * len(keys)
            time.sleep(2)  # past the keepalive timeouts: the leader may give the stream up
        finally:
            os.kill(other.process.pid, signal.SIGCONT)
        # The stream resumes, or a new snapshot comes: either way the mirror catches up.
        other.wait_for(f"{len(keys)} objects, {len(keys)} leased", timeout=30)
        leader.kill()
        other.wait_for("meta service listening on", timeout=30)
        _await(lambda: holder.run("result = store.is_exist('p0')") == 1, 30, other.output)
        assert [holder.run("result = store.remove(key)", key=key) for key in keys[::20]] == \
            [EBUSY] * 10, other.output()
    finally:
        if holder is not None:
            holder.close()
        for service in services:
            service.kill()


def test_a_follower_with_a_wrong_secret_is_refused_and_the_secret_is_not_logged(etcd):
    leader = standby(etcd, "--backup")
    follower = None
    try:
        leader.wait_for("meta service listening on")
        found = _etcd_call(etcd, "kv/range", {"key": _b64(FOLLOW_SECRET_KEY)})["kvs"][0]
        value = base64.b64decode(found["value"]).decode()
        epoch, secret = value.split(":")
        assert len(secret) == 32 and int(found["lease"]) != 0  # 128 bits, gone with the term
        # Someone who can write to the config store but is not the leader puts a secret of its
        # own; a standby that follows with it is refused.
        wrong = ("0" if secret[0] != "0" else "1") + secret[1:]
        _etcd_call(etcd, "kv/put", {"key": _b64(FOLLOW_SECRET_KEY),
                                    "value": _b64(f"{epoch}:{wrong}")})
        follower = standby(etcd, "--backup")
        assert follower.wait_for("refuses to be followed: wrong follow secret", timeout=10), \
            leader.output()
        leader.wait_for("refused a follower from ipv4:127.0.0.1:")
        assert "following the leader" not in follower.output()
        for text in (leader.output(), follower.output()):
            assert secret not in text and wrong not in text
    finally:
        for service in (leader, follower):
            if service is not None:
                service.kill()


def test_with_tls_a_standby_follows_with_its_certificate(etcd, tmp_path):
    ca = CertificateAuthority(tmp_path / "pki")
    ca.issue("meta", ip="127.0.0.1")
    tls = ["--tls", "--tls-ca", ca.ca, "--tls-cert", ca.path("meta.pem"),
           "--tls-key", ca.path("meta.key"), "--backup"]
    services = [standby(etcd, *tls), standby(etcd, *tls)]
    try:
        leader = await_one_leader(services, 30)
        other = services[1 - services.index(leader)]
        assert other.wait_for("following the leader at", timeout=30), other.output()
        assert "refused a follower" not in leader.output()
    finally:
        for service in services:
            service.kill()
