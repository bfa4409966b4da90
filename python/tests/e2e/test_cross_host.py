"""The store across hosts: the meta service on test host a, clients on b and c (network
namespaces, see netns_hosts.py). Objects put on b are read on c by every read method; c writes
into b's segment in two phases; a replica on each host keeps an object readable when b goes
away, and a replica lost on b is copied back across hosts onto c; a link cut in the middle of a
read makes it answer an error in time; and a checksummed stress runs with two clients on each of
b and c."""
import contextlib
import os
import signal
import time

import numpy as np
import pytest

from processes import Client, MetaService
from test_multiprocess import REGISTER, pattern, put_from_registered, put_pattern
import test_multiprocess_stress as stress
from test_chaos import RELEASE
from test_faults import hold_toward

ENOENT, EFAULT = -2, -14
TIMEOUT_S = 3  # the clients' client_timeout_seconds
SLACK_S = 5    # what a loaded machine may add to it


@pytest.fixture
def cluster(hosts, tmp_path):
    """The meta service on a; `cluster.client(host, **settings)` starts a client there."""

    class Cluster:
        def __init__(self):
            self.hosts = hosts
            self.meta = MetaService(str(tmp_path / "meta.log"), host=hosts["a"])
            self.clients = []

        def client(self, host, **settings):
            settings.setdefault("client_timeout_seconds", TIMEOUT_S)
            client = Client(self.meta.url, host=hosts[host], **settings)
            self.clients.append(client)
            assert client.init_status == 0, self.meta.log_text()
            return client

    made = Cluster()
    made.meta.start()
    yield made
    for client in made.clients:
        client.close()
    made.meta.stop()


@contextlib.contextmanager
def paused(client):
    """Holds `client`'s process stopped (SIGSTOP) while the body runs, then resumes it."""
    os.kill(client.pid, signal.SIGSTOP)
    try:
        yield
    finally:
        os.kill(client.pid, signal.SIGCONT)


def service_id(client):
    return client.run("result = store.get_local_service_id()")


def test_every_read_method_on_c_reads_objects_of_b(cluster):
    writer = cluster.client("b", dram_size="32MB")
    reader = cluster.client("c", init_bm=False)  # holds no memory: every byte comes from b
    size = 300_000
    assert put_pattern(writer, "obj", size, 1) == 0
    assert put_from_registered(writer, size) == [0, 0, 0]
    b = service_id(writer)
    for key in ("obj", "from", "b0", "b1"):
        assert reader.run("result = store.get_key_info(key).loc_list()", key=key) == [b]

    # Values as bytes.
    assert reader.run("result = store.get('obj')") == pattern(size, 1).tobytes()
    assert reader.run("result = store.get_batch(['b0', 'missing', 'b1'])") == [
        pattern(size, 3).tobytes(), b"", pattern(size, 4).tobytes()]
    # Into registered memory: direct, batched and layered.
    reader.run(REGISTER, name="dst", size=6 * size)
    half = size // 2
    assert reader.run("""
base = buffers["dst"].ctypes.data
result = [store.get_into("from", base, size)]
result += store.batch_get_into(["b0", "b1"], [base + size, base + 2 * size], [size, size])
result.append(store.get_into_layers("obj", [base + 3 * size, base + 3 * size + half], [half, size - half]))
result += store.batch_get_into_layers(["b1", "missing"], [[base + 4 * size], [base + 5 * size]], [[size], [size]])
""", size=size, half=half) == [0, 0, 0, 0, 0, ENOENT]
    got = reader.run("result = bytes(buffers['dst'][:5 * size])", size=size)
    assert got == b"".join(pattern(size, s).tobytes() for s in (2, 3, 4, 1, 4))
    # Through the global address of the committed object, whole and in two layers.
    gva = writer.run("result = store.get_key_info('obj').gva_list()[0]")
    assert reader.run("""
buffers["dst"][:] = 0
base = buffers["dst"].ctypes.data
result = [store.batch_copy([gva], [base], [size], 2),
          store.batch_copy_layers([gva], [[base + size, base + size + half]], [[half, size - half]], 2),
          bytes(buffers["dst"][:2 * size])]
""", gva=gva, size=size, half=half) == [0, 0, pattern(size, 1).tobytes() * 2]


def test_a_reader_on_c_sees_removals_and_new_values_on_b(cluster):
    """c reads b's objects again without asking the service where they are; a removal, or a
    new object under the same key, must still show at once."""
    writer = cluster.client("b", dram_size="16MB")
    reader = cluster.client("c", init_bm=False)
    reader.run(REGISTER, name="dst", size=100_000)
    read_into = "result = (store.get_into(key, buffers['dst'].ctypes.data, size), " \
                "bytes(buffers['dst'][:size]))"
    assert put_pattern(writer, "k", 50_000, 1) == 0
    for _ in range(2):  # the second read comes from what c learnt in the first
        assert reader.run("result = store.get('k')") == pattern(50_000, 1).tobytes()
    # Removed and put again with other bytes, without c reading in between.
    assert writer.run("result = store.remove('k')") == 0
    assert put_pattern(writer, "k", 50_000, 2) == 0
    assert reader.run(read_into, key="k", size=50_000) == (0, pattern(50_000, 2).tobytes())
    assert reader.run("result = store.get_batch(['k'])") == [pattern(50_000, 2).tobytes()]
    # Removed: every read method says so.
    assert writer.run("result = store.remove('k')") == 0
    assert reader.run("result = store.get('k')") == b""
    assert reader.run(read_into, key="k", size=50_000)[0] == ENOENT
    assert reader.run("result = store.is_exist('k')") == 0


EINVAL, EPROTONOSUPPORT = -22, -93


@pytest.mark.parametrize("settings, status", [
    # Verbs hardware is not on this machine: UCX offers none of host_rdma's transports.
    ({"protocol": "host_rdma"}, EPROTONOSUPPORT),
    # The data plane cannot encrypt: refused rather than run unprotected.
    ({"protocol": "host_tcp", "xnet_tls_enable": True}, EPROTONOSUPPORT),
    ({"protocol": "host_tcp", "xnet_url": "tcp://192.0.2.77:0"}, EINVAL),
    ({"protocol": "host_tcp", "xnet_url": "tcp://127.0.0.1:99999"}, EINVAL),
    ({"protocol": "host_tcp", "xnet_url": "no-such-device0"}, EINVAL),
    ({"protocol": "host_tcp", "xnet_url": "tcp://127.0.0.1:0"}, 0),
    ({"protocol": "host_tcp", "xnet_url": "lo"}, 0),
])
def test_data_plane_settings_are_checked_at_init(tmp_path, settings, status):
    meta = MetaService(str(tmp_path / "meta.log")).start()
    client = Client(meta.url, **settings)
    try:
        assert client.init_status == status
    finally:
        client.close()
        meta.stop()


def test_a_client_with_memory_elsewhere_needs_a_transport(hosts, tmp_path):
    meta = MetaService(str(tmp_path / "meta.log"), host=hosts["a"]).start()
    try:
        shm_only = Client(meta.url, host=hosts["b"], protocol="host_shm")
        assert shm_only.init_status == EPROTONOSUPPORT
        shm_only.close()
        # Without memory, it joins; reads of other hosts' objects then fail, not hang.
        holder = Client(meta.url, host=hosts["c"])
        reader = Client(meta.url, host=hosts["b"], protocol="host_shm", init_bm=False)
        assert holder.init_status == 0 and reader.init_status == 0
        assert put_pattern(holder, "k", 1000, 1) == 0
        assert reader.run("result = store.is_exist('k')") == 1
        assert reader.run("result = store.get('k')") == b""
        # get_into says why: the bytes are out of this client's reach (-14), not absent (-2).
        assert reader.run(REGISTER, name="dst", size=4096) > 0
        assert reader.run("result = store.get_into('k', buffers['dst'].ctypes.data, 4096)") == EFAULT
        for client in (holder, reader):
            client.close()
    finally:
        meta.stop()


def test_two_phase_writes_from_c_land_in_b_s_segment(cluster):
    """b allocates in its own segment and hands the global addresses to c; c copies its bytes
    into them; b finishes. batch_put_from on c names b's segment by its service id."""
    holder = cluster.client("b", dram_size="32MB")
    writer = cluster.client("c", init_bm=False)
    b = service_id(holder)
    size = 100_000
    gvas = holder.run("result = store.batch_alloc(['tp0', 'tp1'], [size, size])", size=size)
    assert all(gvas)
    writer.run(REGISTER, name="src", size=4 * size)
    assert writer.run("""
buffers["src"][:] = np.concatenate(parts)
base = buffers["src"].ctypes.data
result = store.batch_copy(gvas, [base, base + size], [size, size])
""", parts=[pattern(size, s) for s in (5, 6, 7, 8)], gvas=gvas, size=size) == 0
    assert holder.run("result = store.batch_write_finish(['tp0', 'tp1'], [0, 0])") == [0, 0]
    assert writer.run("""
config = _pyzvo.ReplicateConfig(); config.preferredLocalServiceIDs = [b]
base = buffers["src"].ctypes.data
result = store.batch_put_from(["pf0", "pf1"], [base + 2 * size, base + 3 * size], [size, size], replicateConfig=config)
""", b=b, size=size) == [0, 0]
    for key, seed in (("tp0", 5), ("tp1", 6), ("pf0", 7), ("pf1", 8)):
        assert writer.run("result = store.get_key_info(key).loc_list()", key=key) == [b]
        # Read where the bytes live: on b, from its own shared memory.
        assert holder.run("result = store.get(key)", key=key) == pattern(size, seed).tobytes()


def test_a_replica_on_each_host_keeps_the_object_readable_when_b_goes(cluster):
    on_b = cluster.client("b", dram_size="16MB")
    on_c = cluster.client("c", dram_size="16MB")
    ids = sorted([service_id(on_b), service_id(on_c)])
    assert put_pattern(on_b, "both", 200_000, 9, replicas=2) == 0
    assert on_c.run("result = sorted(store.get_key_info('both').loc_list())") == ids
    assert put_pattern(on_b, "only_b", 1000, 10) == 0
    cluster.hosts.remove("b")
    deadline = time.monotonic() + 20
    while on_c.run("result = store.get_key_info('both').loc_list()") != [service_id(on_c)]:
        assert time.monotonic() < deadline, "the meta service kept the removed host's replica"
        time.sleep(0.1)
    assert on_c.run("result = store.get('both')") == pattern(200_000, 9).tobytes()
    assert on_c.run("result = store.is_exist('only_b')") == 0


# On c: reads all of `keys` from b once (that must succeed), touches `marker`, then reads them
# again and again until a read answers anything but success; the statuses of that read, how
# long it took and how long after the marker it ended.
READ_UNTIL_CUT = """
import time
dst = np.zeros(len(keys) * size, dtype=np.uint8)
assert store.register_buffer(dst.ctypes.data, dst.nbytes) == 0
ptrs = [dst.ctypes.data + i * size for i in range(len(keys))]
first = store.batch_get_into(keys, ptrs, [size] * len(keys))
if any(first):
    result = ("failed before the cut", first)
else:
    open(marker, "w").close()
    marked = time.monotonic()
    while True:
        start = time.monotonic()
        codes = store.batch_get_into(keys, ptrs, [size] * len(keys))
        end = time.monotonic()
        if any(codes) or end - marked > limit:
            break
    result = ("read", codes, end - start, end - marked)
"""


def put_sevens(holder, prefix, size, count):
    """`count` objects of `size` bytes, all 7s, put by `holder` (one batch); their keys."""
    holder.run(REGISTER, name="src", size=size)
    keys = [f"{prefix}{i}" for i in range(count)]
    assert holder.run("""
base = buffers["src"].ctypes.data
buffers["src"][:] = 7
result = store.batch_put_from(keys, [base] * len(keys), [size] * len(keys))
""", keys=keys, size=size) == [0] * count
    return keys


@pytest.mark.parametrize("size, count, settings", [
    (1 << 20, 128, {}),
    (4096, 4096, {"aggregate_io": True}),  # small objects read as runs
], ids=["1MiB", "4KiB-runs"])
def test_a_link_cut_mid_read_answers_an_error_in_time(cluster, tmp_path, size, count, settings):
    holder = cluster.client("b", dram_size="160MB")
    reader = cluster.client("c", init_bm=False, **settings)
    keys = put_sevens(holder, "big", size, count)
    marker = str(tmp_path / "reading")
    limit = TIMEOUT_S + SLACK_S
    reader.send(READ_UNTIL_CUT, keys=keys, size=size, marker=marker, limit=limit)
    deadline = time.monotonic() + 60
    while not os.path.exists(marker):
        if time.monotonic() > deadline or reader.process.poll() is not None:
            break
        time.sleep(0.01)
    if os.path.exists(marker):
        cluster.hosts.link("b", up=False)
    answer = reader.answer(timeout=60 + limit)
    assert answer[0] == "read", f"the first read of b's objects failed: {answer[1]}"
    _, codes, call_seconds, since_cut = answer
    assert any(code != 0 for code in codes), "reads went on succeeding with b's link cut"
    assert call_seconds <= limit and since_cut <= limit, answer[2:]
    # The client is alive and answers further calls.
    assert reader.run("result = store.is_exist('nothing-here')") == 0
    assert reader.process.poll() is None
    # The service drops b as it drops a client that died: its objects (one replica each) go.
    deadline = time.monotonic() + 20
    while reader.run("result = store.is_exist('big0')") != 0:
        assert time.monotonic() < deadline, "the service kept the cut host's objects"
        time.sleep(0.1)
    assert reader.run("result = store.get('big1')") == b""


def test_checksummed_stress_with_two_clients_on_each_of_two_hosts(hosts, tmp_path):
    meta = MetaService(str(tmp_path / "meta.log"), host=hosts["a"], **stress.META_SETTINGS).start()
    clients = [Client(meta.url, dram_size="8MB", host=hosts[h], client_timeout_seconds=10)
               for h in ("b", "b", "c", "c")]
    try:
        stress.drive(clients)
    finally:
        for client in clients:
            client.close()
        assert meta.stop() == 0


def test_a_replica_lost_on_b_is_copied_across_hosts_to_c(cluster):
    # The object lives on two clients of b; when one dies the only service without a replica
    # is on c, which pulls the bytes from b through the transport.
    on_b = cluster.client("b", dram_size="16MB")
    doomed = cluster.client("b", dram_size="16MB")
    on_c = cluster.client("c", dram_size="16MB")
    b_id, doomed_id, c_id = service_id(on_b), service_id(doomed), service_id(on_c)
    size = 300_000
    assert on_b.run("""
policy = _pyzvo.ReplicateConfig()
policy.replicaNum = 2
policy.preferredLocalServiceIDs = ids
result = store.put("far", data, policy)
""", ids=[b_id, doomed_id], data=pattern(size, 12).tobytes()) == 0
    doomed.kill()
    deadline = time.monotonic() + 30
    while sorted(on_c.run("result = store.get_key_info('far').loc_list()")) != sorted([b_id, c_id]):
        assert time.monotonic() < deadline, cluster.meta.log_text()
        time.sleep(0.1)
    # c reads its own replica, b its own: both hold the bytes that were put.
    assert on_c.run("result = store.get('far')") == pattern(size, 12).tobytes()
    assert on_b.run("result = store.get('far')") == pattern(size, 12).tobytes()


# On c: reads `keys` from b again and again until `stop` exists, checking the bytes of every key
# a read answered 0 for (each object is all 7s); how many reads answered 0 for every key, how
# many did not, the first keys answered 0 with other bytes, and the longest call.
READ_UNTIL_STOP = """
import os, time
dst = np.zeros(len(keys) * size, dtype=np.uint8)
assert store.register_buffer(dst.ctypes.data, dst.nbytes) == 0
ptrs = [dst.ctypes.data + i * size for i in range(len(keys))]
whole = failed = 0
wrong = []
longest = 0.0
while not os.path.exists(stop):
    dst[:] = 0
    start = time.monotonic()
    codes = store.batch_get_into(keys, ptrs, [size] * len(keys))
    longest = max(longest, time.monotonic() - start)
    for i, code in enumerate(codes):
        if code == 0 and not (dst[i * size:(i + 1) * size] == 7).all():
            wrong.append(keys[i])
    whole += all(code == 0 for code in codes)
    failed += any(code != 0 for code in codes)
result = (whole, failed, wrong[:10], longest)
"""


def test_an_owner_paused_while_it_serves_runs_never_makes_a_read_answer_0_with_wrong_bytes(
        cluster, tmp_path):
    """Small objects read as runs that their owner answers itself: the owner is paused (SIGSTOP)
    past every timeout while a reader reads them again and again, then resumed. Reads fail in
    time while it is paused, none answers 0 with other bytes than its object's, and once the
    owner is back they succeed again."""
    size, count = 4096, 2048
    holder = cluster.client("b", dram_size="64MB")
    reader = cluster.client("c", init_bm=False, aggregate_io=True, aggregate_num=16)
    watcher = cluster.client("c", init_bm=False)  # asks while the reader is busy reading
    keys = put_sevens(holder, "run", size, count)
    stop = str(tmp_path / "stop")
    reader.send(READ_UNTIL_STOP, keys=keys, size=size, stop=stop)
    time.sleep(1)
    with paused(holder):
        time.sleep(TIMEOUT_S + 3)
    # Back: the owner rejoins with the objects its segment holds, and reads succeed again.
    deadline = time.monotonic() + 30
    while watcher.run("result = store.is_exist('run0')") != 1:
        assert time.monotonic() < deadline, "the owner's objects did not come back"
        time.sleep(0.2)
    time.sleep(1)
    open(stop, "w").close()
    whole, failed, wrong, longest = reader.answer(timeout=120)
    assert wrong == [], "reads answered 0 with bytes of no object of theirs"
    assert failed > 0, "reads went on succeeding while the owner was paused"
    assert whole > 0
    assert longest <= TIMEOUT_S + SLACK_S
    assert reader.run("""
dst = np.zeros(len(keys) * size, dtype=np.uint8)
assert store.register_buffer(dst.ctypes.data, dst.nbytes) == 0
codes = store.batch_get_into(keys, [dst.ctypes.data + i * size for i in range(len(keys))],
                             [size] * len(keys))
result = (list(codes) == [0] * len(keys), bool((dst == 7).all()))
""", keys=keys, size=size) == (True, True)


def test_an_owner_paused_while_the_service_writes_its_stamps_holds_up_no_one_past_the_timeout(
        cluster, tmp_path):
    """The service clears the stamps of objects of b that c removes while b's owner is paused
    (SIGSTOP) past every timeout. The service waits for those writes before it answers anyone, but
    gives the owner up at their deadline: the other clients' calls (reads of an object on c, puts
    into c's segment) answer in time and no client but b's owner loses its session. Resumed, the
    owner joins again with the objects its segment still holds: nothing removed comes back, and no
    read answers 0 with other bytes than those put."""
    size = 4096
    holder = cluster.client("b", dram_size="64MB")
    # Room for what is put while b's owner is paused; less than b's, so that the objects put
    # before the pause go to b.
    keeper = cluster.client("c", dram_size="16MB")
    writer = cluster.client("c", init_bm=False)
    reader = cluster.client("c", init_bm=False)
    before = put_sevens(holder, "before", size, 64)
    assert reader.run("result = store.get_key_info(key).loc_list()", key=before[0]) == [
        service_id(holder)]
    kept = put_sevens(keeper, "kept", size, 1)
    stop = str(tmp_path / "stop")
    reader.send(READ_UNTIL_STOP, keys=kept, size=size, stop=stop)
    timed = """
import time
start = time.monotonic()
exec(call)
result = (result, time.monotonic() - start)
"""
    writer.run(REGISTER, name="src", size=16 * size)
    during = [f"during{i}" for i in range(16)]
    with paused(holder):
        removed, took = writer.run(timed, call="result = [store.remove(k) for k in keys]",
                                   keys=before[:16])
        put, put_took = writer.run(timed, call="""
buffers["src"][:] = 9
base = buffers["src"].ctypes.data
result = store.batch_put_from(keys, [base + i * size for i in range(len(keys))], [size] * len(keys))
""", keys=during, size=size)
        time.sleep(max(0.0, TIMEOUT_S + 3 - took - put_took))
    deadline = time.monotonic() + 30
    while writer.run("result = store.is_exist(key)", key=before[-1]) != 1:
        assert time.monotonic() < deadline, "the owner's objects did not come back"
        time.sleep(0.2)
    open(stop, "w").close()
    whole, failed, wrong, longest = reader.answer(timeout=60)
    assert set(removed) <= {0, ENOENT} and removed[0] == 0, removed
    assert took < TIMEOUT_S and put == [0] * len(during) and put_took < TIMEOUT_S
    # Reads of c's object went on while b's owner was paused, each within the timeout.
    assert (whole, failed, wrong) == (whole, 0, []) and whole > 0 and longest < TIMEOUT_S
    # Only b's owner joined again.
    log = cluster.meta.log_text()
    assert log.count(" joined (pid") == 5 and log.count("gone (") == 1, log
    got = reader.run("""
dst = np.zeros(size, dtype=np.uint8)
assert store.register_buffer(dst.ctypes.data, dst.nbytes) == 0
result = []
for key in keys:
    dst[:] = 0
    result.append((store.get_into(key, dst.ctypes.data, size), bytes(set(dst.tobytes()))))
""", keys=before + during, size=size)
    # A removal answered 0 stays done; what the service no longer knew when asked to remove it
    # (b's owner given up) came back with its owner.
    assert got == [(ENOENT, b"\0") if code == 0 else (0, b"\x07") for code in removed] + [
        (0, b"\x07")] * 48 + [(0, b"\x09")] * 16


def test_owners_paused_together_hold_a_stamp_round_up_for_the_timeout_once(cluster):
    """Two owners of one host are paused (SIGSTOP) together while c removes an object of each in
    one call: the service's stamp round goes to both and gives them up within one deadline, not
    one after the other, so the removal answers within the client's timeout and only the two
    owners lose their sessions."""
    size = 4096
    owners = [cluster.client("b", dram_size="16MB") for _ in range(2)]
    writer = cluster.client("c", init_bm=False)
    keys = [put_sevens(owner, f"own{n}-", size, 2) for n, owner in enumerate(owners)]
    for owner, mine in zip(owners, keys):
        assert writer.run("result = store.get_key_info(key).loc_list()", key=mine[0]) == [
            service_id(owner)]
    with paused(owners[0]), paused(owners[1]):
        removed, took = writer.run("""
import time
start = time.monotonic()
result = (list(store.remove_batch(keys)), time.monotonic() - start)
""", keys=[keys[0][0], keys[1][0]])
        time.sleep(max(0.0, TIMEOUT_S + 3 - took))
    assert removed == [0, 0] and took < TIMEOUT_S, (removed, took)
    log = cluster.meta.log_text()
    assert log.count("gone (") == 2, log


def test_a_copy_held_back_past_its_owner_s_rejoin_lands_nowhere(cluster):
    """c's copy into b's segment is held back on the way (c's packets to b held, its other
    traffic flowing) while b's owner is paused past every timeout: the service gives the owner
    up, the owner joins again (its segment under a new epoch) and puts an object into the room
    the held copy was meant for (the first room of its emptied segment). Once c's packets go
    through again, the owner lands none of the old copy: the new object keeps its bytes."""
    size = 5 << 20
    owner = cluster.client("b", dram_size="16MB")
    # Its copy must still be on the way when the link is back: a timeout far past the pause.
    writer = cluster.client("c", init_bm=False, client_timeout_seconds=60)
    writer.run(REGISTER, name="src", size=size)
    hold_toward(cluster.hosts, "c", "b")
    lifted = False
    try:
        writer.send("""
buffers["src"][:] = pattern_bytes
result = store.put_from("held", buffers["src"].ctypes.data, size)
""", pattern_bytes=pattern(size, 1), size=size)
        time.sleep(0.5)
        with paused(owner):
            time.sleep(TIMEOUT_S + 2)
        deadline = time.monotonic() + 30
        while put_pattern(owner, "fresh", size, 2) != 0:
            assert time.monotonic() < deadline, "the owner did not take a put after its rejoin"
            time.sleep(0.2)
        cluster.hosts.run("c", RELEASE, check=True)
        lifted = True
        # Its room went with the owner's earlier session: the copy lands nowhere, the put fails.
        assert writer.answer(timeout=90) != 0
    finally:
        if not lifted:
            cluster.hosts.run("c", RELEASE, check=True)
    time.sleep(1)
    assert owner.run("result = store.get('fresh')") == pattern(size, 2).tobytes()
    assert writer.run("result = store.get('fresh')") == pattern(size, 2).tobytes()


def test_small_objects_move_several_to_a_transfer_with_aggregate_io(cluster):
    """With aggregate_io, c writes a batch of small objects into b's segment several to a
    message and reads them back several to a get. Every object keeps its own bytes, for readers
    that aggregate (16 a run, or 1 and 0: each alone) and one that does not; an object removed
    and put again with other bytes between two batch reads is read anew, never as the old bytes
    or a neighbour's."""
    cluster.client("b", dram_size="32MB")  # holds every byte
    writer = cluster.client("c", init_bm=False, aggregate_io=True, aggregate_num=16)
    readers = [writer] + [cluster.client("c", init_bm=False, aggregate_io=True, aggregate_num=n)
                          for n in (1, 0)] + [cluster.client("c", init_bm=False)]
    sizes = [4096 if i % 5 else 1 + 37 * i for i in range(300)]
    keys = [f"small/{i}" for i in range(len(sizes))]
    offsets = [sum(sizes[:i]) for i in range(len(sizes))]
    total = sum(sizes)
    values = np.concatenate([pattern(size, i) for i, size in enumerate(sizes)])
    writer.run(REGISTER, name="src", size=total)
    assert writer.run("""
buffers["src"][:] = values
base = buffers["src"].ctypes.data
result = store.batch_put_from(keys, [base + o for o in offsets], sizes)
""", values=values, keys=keys, offsets=offsets, sizes=sizes) == [0] * len(keys)
    read_all = """
buffers["dst"][:] = 0
base = buffers["dst"].ctypes.data
result = (store.batch_get_into(keys, [base + o for o in offsets], sizes), bytes(buffers["dst"]))
"""
    for reader in readers:
        reader.run(REGISTER, name="dst", size=total)
        assert reader.run(read_all, keys=keys, offsets=offsets, sizes=sizes) == (
            [0] * len(keys), values.tobytes())
    # Object 7 (inside a run) removed and put again with other bytes of the same size: its room
    # is likely the same; the readers' next batch finds the new object either way.
    holder = cluster.clients[0]
    assert holder.run("result = store.remove('small/7')") == 0
    assert put_pattern(holder, "small/7", sizes[7], 1000) == 0
    values[offsets[7]:offsets[7] + sizes[7]] = pattern(sizes[7], 1000)
    for reader in readers:
        assert reader.run(read_all, keys=keys, offsets=offsets, sizes=sizes) == (
            [0] * len(keys), values.tobytes())
