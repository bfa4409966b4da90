"""A meta service and its clients as real processes on one host: objects written by one process
are read, leased, evicted and removed by the others; a client's death and the service's restart
are survived."""
import os
import signal
import time

import numpy as np
import pytest

from processes import Client, MetaService, RemoteError, segment_holders

ENOENT, ENOMEM, EFAULT, EBUSY = -2, -12, -14, -16
ENOTCONN, ETIMEDOUT = -107, -110

# Registered buffers in a client: `buffers[name]` is a numpy array registered with the store.
REGISTER = """
buffers = globals().setdefault("buffers", {})
array = np.zeros(size, dtype=np.uint8)
assert store.register_buffer(array.ctypes.data, array.nbytes) == 0
buffers[name] = array
result = array.ctypes.data
"""


def pattern(size, seed):
    return ((np.arange(size, dtype=np.uint64) * 2654435761 + seed) >> 7).astype(np.uint8)


@pytest.fixture
def meta(tmp_path):
    service = MetaService(str(tmp_path / "meta.log")).start()
    yield service
    assert service.stop() in (0, None, -9)


@pytest.fixture
def clients(meta):
    made = []

    def make(url=None, **settings):
        client = Client(url or meta.url, **settings)
        made.append(client)
        assert client.init_status == 0, meta.log_text()
        return client

    yield make
    for client in made:
        if client.process.poll() is None:
            os.kill(client.pid, signal.SIGCONT)  # a test may have left it paused
        client.close()


def put_pattern(client, key, size, seed, replicas=1):
    return client.run("""
config = _pyzvo.ReplicateConfig(); config.replicaNum = replicas
result = store.put(key, data.tobytes(), config)
""", key=key, data=pattern(size, seed), replicas=replicas)


def put_from_registered(client, size):
    """Puts "from" (seed 2), "b0" and "b1" (seeds 3, 4) of `size` bytes from registered memory
    with put_from and batch_put_from; their statuses."""
    client.run(REGISTER, name="src", size=3 * size)
    return client.run("""
buffers["src"][:] = np.concatenate(parts)
base = buffers["src"].ctypes.data
result = [store.put_from("from", base, size)] + store.batch_put_from(["b0", "b1"], [base + size, base + 2 * size], [size, size])
""", parts=[pattern(size, 2), pattern(size, 3), pattern(size, 4)], size=size)


def test_every_read_method_sees_another_process_s_object(clients):
    writer, reader, third = clients(), clients(), clients()
    size = 300_000
    data = pattern(size, 1)
    assert put_pattern(writer, "obj", size, 1) == 0
    # put_from and batch_put_from from registered memory too
    assert put_from_registered(writer, size) == [0, 0, 0]

    for client in (reader, third):
        assert client.run("result = store.get('obj')") == data.tobytes()
        client.run(REGISTER, name="dst", size=4 * size)
        assert client.run("""
dst = buffers["dst"]; base = dst.ctypes.data
result = [store.get_into("from", base, size)] + store.batch_get_into(["b0", "b1"], [base + size, base + 2 * size], [size, size])
half = size // 2
result.append(store.get_into_layers("obj", [base + 3 * size, base + 3 * size + half], [half, size - half]))
result.append(bytes(dst))
""", size=size)[:4] == [0, 0, 0, 0]
        got = client.run("result = bytes(buffers['dst'])")
        expected = np.concatenate([pattern(size, 2), pattern(size, 3), pattern(size, 4), data])
        assert got == expected.tobytes()
        assert client.run("""
lists = [[buffers["dst"].ctypes.data], [buffers["dst"].ctypes.data + size]]
result = store.batch_get_into_layers(["b1", "missing"], lists, [[size], [size]])
""", size=size) == [0, ENOENT]
    # Key info: the same global address in every process.
    infos = [c.run("i = store.get_key_info('obj'); result = (i.size(), i.gva_list(), i.loc_list())")
             for c in (writer, reader, third)]
    assert infos[0] == infos[1] == infos[2]
    assert infos[0][0] == size and len(infos[0][1]) == 1
    assert infos[0][2] == [writer.run("result = store.get_local_service_id()")]
    assert reader.run("result = store.batch_is_exist(['obj', 'from', 'nope'])") == [1, 1, 0]


def test_objects_are_immutable_and_removal_is_seen_everywhere(clients):
    a, b = clients(), clients()
    assert put_pattern(a, "k", 1000, 1) == 0
    assert put_pattern(b, "k", 1000, 2) == -17
    assert b.run("result = store.get('k')") == pattern(1000, 1).tobytes()
    assert b.run("result = store.remove('k')") == 0
    assert a.run("result = (store.is_exist('k'), store.get('k'))") == (0, b"")
    # A key read before and removed since is not answered from what the reader knew.
    assert put_pattern(a, "k", 1000, 3) == 0
    assert b.run("result = store.get('k')") == pattern(1000, 3).tobytes()
    assert a.run("result = store.remove('k')") == 0
    assert b.run("result = store.get('k')") == b""
    for i in range(5):
        assert put_pattern(a if i % 2 else b, f"all{i}", 100, i) == 0
    assert a.run("result = store.remove_all()") == 0
    assert b.run("result = store.batch_is_exist([f'all{i}' for i in range(5)])") == [0] * 5


def test_replicas_live_on_two_clients(clients):
    a, b, reader = clients(), clients(), clients(init_bm=False)
    assert put_pattern(reader, "two", 5000, 9, replicas=2) == 0
    locations = reader.run("result = sorted(store.get_key_info('two').loc_list())")
    ids = sorted(c.run("result = store.get_local_service_id()") for c in (a, b))
    assert locations == ids
    assert reader.run("result = store.get('two')") == pattern(5000, 9).tobytes()


def test_leases_hold_and_eviction_follows_reads_from_other_processes(clients):
    owner = clients(dram_size="4MB")
    other = clients(init_bm=False)
    size = 256 << 10
    for i in range(8):
        assert put_pattern(owner, f"old{i}", size, i) == 0
    assert other.run("result = store.batch_add_lease(['old0'], 60000)") == [0]
    assert other.run("result = store.remove('old0')") == EBUSY
    # old1 is read by the other process (the first time through the service, then from what
    # it learnt): it is in use, so eviction passes it over.
    for _ in range(3):
        assert other.run("result = store.get('old1')") == pattern(size, 1).tobytes()
    for i in range(20):
        assert put_pattern(owner, f"new{i}", size, 100 + i) == 0
        other.run("store.get('old1')")
    present = other.run("result = store.batch_is_exist([f'old{i}' for i in range(8)])")
    assert present[0] == 1, "a leased object was evicted"
    assert present[1] == 1, "an object read by another process was evicted first"
    assert sum(present[2:]) < 6, "nothing was evicted"
    assert other.run("result = store.batch_remove_lease(['old0'])") == 0
    assert other.run("result = store.remove('old0')") == 0


def test_two_phase_writes_across_processes(clients):
    writer, reader = clients(), clients()
    size = 100_000
    writer.run(REGISTER, name="src", size=2 * size)
    result = writer.run("""
buffers["src"][:] = np.concatenate(parts)
gvas = store.batch_alloc(["tp0", "tp1"], [size, size])
base = buffers["src"].ctypes.data
copied = store.batch_copy(gvas, [base, base + size], [size, size])
result = (gvas, copied, store.batch_write_finish(["tp0", "tp1"], [0, -5]))
""", parts=[pattern(size, 5), pattern(size, 6)], size=size)
    gvas, copied, finished = result
    assert all(gvas) and copied == 0 and finished == [0, 0]
    assert reader.run("result = store.get('tp0')") == pattern(size, 5).tobytes()
    assert reader.run("result = store.is_exist('tp1')") == 0
    # The reader copies out through the committed object's global address.
    reader.run(REGISTER, name="dst", size=size)
    assert reader.run("result = store.batch_copy([gva], [buffers['dst'].ctypes.data], [size], 2)",
                      gva=gvas[0], size=size) == 0
    assert reader.run("result = bytes(buffers['dst'])") == pattern(size, 5).tobytes()
    # A stale address (its allocation was abandoned) moves nothing.
    assert reader.run("result = store.batch_copy([gva], [buffers['dst'].ctypes.data], [size], 2)",
                      gva=gvas[1], size=size) == EFAULT


def test_a_killed_writer_takes_only_its_unreplicated_objects(meta, clients):
    writer, keeper, reader = clients(), clients(), clients()
    assert put_pattern(writer, "single", 4000, 1) == 0
    assert put_pattern(writer, "double", 4000, 2, replicas=2) == 0
    assert reader.run("result = store.get('single')") == pattern(4000, 1).tobytes()
    writer_pid = writer.pid
    writer_id = writer.run("result = store.get_local_service_id()")
    assert meta.process.pid in segment_holders(writer_pid)
    writer.kill()
    deadline = time.monotonic() + 2.0
    while reader.run("result = store.is_exist('single')") == 1:
        assert time.monotonic() < deadline, "the service did not notice the dead client in 2 s"
        time.sleep(0.05)
    assert reader.run("result = store.get('single')") == b""
    assert reader.run("result = store.get('double')") == pattern(4000, 2).tobytes()
    # The keeper's replica stays; the dead writer's is gone (repair may have added one on the
    # reader since: test_repair.py covers that).
    locations = reader.run("result = store.get_key_info('double').loc_list()")
    assert keeper.run("result = store.get_local_service_id()") in locations
    assert writer_id not in locations
    # Its memory goes once every process that mapped it (the service, the reader) lets go.
    assert segment_holders(writer_pid, wait=5.0) == set()
    # The survivors go on writing.
    assert put_pattern(reader, "after", 4000, 3) == 0


def server_threads(pid):
    """How many of process `pid`'s threads are gRPC's synchronous server threads."""
    count = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/comm") as comm:
                count += comm.read().startswith("grpcpp_sync_ser")
        except FileNotFoundError:  # ended meanwhile
            pass
    return count


def test_open_sessions_hold_no_server_thread_each(meta, clients):
    """Every client keeps a session open with the service, which writes it a beat every 250 ms.
    Sixteen open sessions cost the service no gRPC server thread each, and none of them ends."""
    first = clients()
    alone = server_threads(meta.process.pid)
    many = [clients(init_bm=False) for _ in range(15)]
    time.sleep(1)  # every session open and beaten a few times
    assert server_threads(meta.process.pid) <= alone + 2
    assert put_pattern(first, "k", 1000, 1) == 0
    assert all(client.run("result = store.is_exist('k')") == 1 for client in many)
    assert "gone (" not in meta.log_text()


def test_a_closed_client_gives_its_segments_back(clients):
    a, b = clients(), clients()
    assert put_pattern(a, "mine", 1000, 1) == 0
    pid = a.pid
    assert a.run("result = store.close()") == 0
    assert b.run("result = store.is_exist('mine')") == 0
    assert segment_holders(pid, wait=5.0) == set()  # its own process unmapped them too


def test_max_dram_size_caps_the_clients_of_one_host(meta, clients):
    clients(dram_size="32MB", max_dram_size="48MB")
    second = Client(meta.url, dram_size="32MB", max_dram_size="48MB")
    try:
        assert second.init_status == ENOMEM
    finally:
        second.close()


def test_calls_fail_fast_while_the_service_is_down_and_recover_after_its_restart(meta, clients):
    keeper = clients(client_timeout_seconds=3)
    other = clients(client_timeout_seconds=3)
    assert put_pattern(keeper, "survivor", 50_000, 7) == 0
    assert put_pattern(keeper, "survivor2", 60_000, 8, replicas=2) == 0
    meta.kill()
    started = time.monotonic()
    assert other.run("result = store.is_exist('survivor')") in (ENOTCONN, ETIMEDOUT)
    assert other.run("result = store.put('x', b'1')") in (ENOTCONN, ETIMEDOUT)
    assert time.monotonic() - started < 3 * 3
    meta.start()  # the same address
    deadline = time.monotonic() + 10
    while other.run("result = store.is_exist('survivor')") != 1:
        assert time.monotonic() < deadline, "objects in surviving segments were not learnt again"
        time.sleep(0.1)
    assert other.run("result = store.get('survivor')") == pattern(50_000, 7).tobytes()
    assert keeper.run("result = store.get('survivor2')") == pattern(60_000, 8).tobytes()
    assert other.run("result = store.put('x', b'1')") == 0
