"""A leader cut off from etcd while its clients still reach it. Test host a runs etcd, b the
leading meta service, c a standby and a client that only names the config store. b's packets to
etcd are dropped (one way: etcd's to b still arrive), and b keeps its link to c. The leader must
stop serving on its own deadline, before its lease can have ended at etcd and so before the
standby can be elected; the client moves to the new leader by itself, and every put it was
told succeeded reads back right there: the old leader, which still knows the client's segment and
lets go of what it had placed there, writes nothing into it once its term has ended."""
import datetime
import re
import time

from processes import Client, EtcdServer, MetaProcess, free_port, meta_command
from test_multiprocess_stress import CHECKED_VALUES

TTL_S = 2  # the leader's lease TTL of this build

# Puts small checksummed values for `seconds`, about 150 a second (they all fit: nothing is
# evicted), recording each acknowledged key; answers those keys and the statuses of the puts
# that failed (the client rejoining the next leader).
WRITER = CHECKED_VALUES + r"""
import random, time
rng = random.Random(5)
acked, failed = [], {}
n = 0
deadline = time.monotonic() + seconds
while time.monotonic() < deadline:
    key = f"w-{n}"
    status = store.put(key, checked_value(key, rng.getrandbits(32), rng.randint(1, 8)))
    time.sleep(0.005)
    if status == 0:
        acked.append(key)
        n += 1
    elif status == -17:
        n += 1  # an earlier attempt landed after all
    else:
        failed[status] = failed.get(status, 0) + 1
        time.sleep(0.01)
result = (acked, failed)
"""

# The acknowledged keys that do not read back right: (key, length read, its head).
VERIFY = CHECKED_VALUES + r"""
result = []
for key in keys:
    data = store.get(key)
    if not check(key, data):
        result.append((key, len(data), data[:32].rstrip(b"\0")))
"""

# b's packets to one address go nowhere: routed through a neighbour nobody is (the last address
# of the hosts' /24), they wait for an answer to ARP that never comes and are dropped. Packets to
# b, and b's to every other address, pass as before.
def cut_to(address):
    phantom = address.rsplit(".", 1)[0] + ".254"
    return [["ip", "route", "add", f"{address}/32", "via", phantom, "dev", "eth0"]]


def standby(host, config_store, log_path=None):
    service = MetaProcess(host, log_path)
    service.url = f"tcp://{host.ip}:{free_port()}"
    service.start_process(meta_command() + ["--url", service.url, "--ha", "--config-store",
                                            config_store, "--log-level", "info"])
    return service


def logged_at(service, text):
    """When `service` logged the first line containing `text` (its log's own clock)."""
    for line in service.lines:
        if text in line:
            stamp = re.search(r"\d{4}-\d\d-\d\d[ T]\d\d:\d\d:\d\d\.\d+", line)
            assert stamp, line
            return datetime.datetime.fromisoformat(stamp.group(0).replace(" ", "T"))
    raise AssertionError(f"no line with {text!r}:\n{service.output()}")


def test_a_leader_cut_from_etcd_alone_stops_before_the_next_is_elected(hosts, tmp_path):
    etcd = EtcdServer(tmp_path, host=hosts["a"])
    services, client = [], None
    try:
        leader = standby(hosts["b"], etcd.url, str(tmp_path / "b.log"))
        services.append(leader)
        leader.wait_for("meta service listening on")
        other = standby(hosts["c"], etcd.url, str(tmp_path / "c.log"))
        services.append(other)
        other.wait_for("standing by for leadership")
        client = Client("", host=hosts["c"], dram_size="64MB", config_store_url=etcd.url,
                        client_timeout_seconds=5)
        assert client.init_status == 0, leader.output()
        client.send(WRITER, seconds=12)
        time.sleep(2)

        for command in cut_to(hosts.ip("a")):
            hosts.run("b", command, check=True)
        # The leader gives up its term by itself and exits (a supervisor would start it again
        # as a standby); the standby serves.
        assert leader.process.wait(timeout=3 * TTL_S + 10) == 107, leader.output()
        other.wait_for("meta service listening on", timeout=30)
        stepped = logged_at(leader, "meta service steps down as leader")
        elected = logged_at(other, "meta service elected leader")
        assert stepped < elected, (stepped, elected)

        acked, failed = client.answer(60)
        assert len(acked) > 50, (acked, failed, leader.output(), other.output())
        # Puts went on under the new leader, and each acknowledged one reads back right there.
        assert client.run("result = store.put('after', b'new term')") == 0
        assert client.run(VERIFY, keys=acked, timeout=120) == [], (
            failed, leader.output(), other.output())
    finally:
        if client:
            client.close()
        for service in services:
            service.kill()
        etcd.stop()
