"""Puts whose one replica lands in the writer's own memory, across processes: the writer fills
room the meta service set aside for it and publishes with one call. Another process reads every
object back byte for byte; two writers of one key get one winner and the loser's room back; a
writer paused past the session timeout never makes a read answer wrong bytes, and what it put
with 0 is readable once it is back; one killed takes only its own objects along."""
import os
import signal
import time

import pytest

from test_multiprocess import clients, meta, pattern  # noqa: F401  (fixtures)

EEXIST = -17
DROP_S = 3.0  # past the service's silence bound, with room to spare

# The value of key number `seed` in the workers: the same bytes as pattern(size, seed).
PATTERN = """
def pattern(size, seed):
    return ((np.arange(size, dtype=np.uint64) * 2654435761 + seed) >> 7).astype(np.uint8)
"""


@pytest.fixture
def own_clients(clients):  # noqa: F811
    """Clients as test_multiprocess makes them, each knowing the values' pattern."""
    def make(**settings):
        client = clients(**settings)
        client.run(PATTERN + "result = None")
        return client

    return make


PUT_MANY = """
statuses = []
for i, size in enumerate(sizes):
    statuses.append(store.put(f"{prefix}{i}", pattern(size, seed + i).tobytes()))
result = statuses
"""

READ_BACK = """
wrong = []
for i, size in enumerate(sizes):
    if store.get(f"{prefix}{i}") != pattern(size, seed + i).tobytes():
        wrong.append(i)
result = wrong
"""


def test_many_puts_into_the_writers_own_memory_read_back_by_another_process(own_clients):
    writer = own_clients(dram_size="64MB")
    reader = own_clients(init_bm=False)
    sizes = [100, 4096, 70_000, 300_000, 1 << 20, 1, 65_536] * 30
    assert writer.run(PUT_MANY, prefix="o", sizes=sizes, seed=0) == [0] * len(sizes)
    assert reader.run(READ_BACK, prefix="o", sizes=sizes, seed=0) == []
    # The one replica is the writer's own.
    mine = writer.run("result = store.get_local_service_id()")
    assert reader.run("result = store.get_key_info('o4').loc_list()") == [mine]
    # batch_put_from from registered memory, read with batch_get_into.
    size, count = 200_000, 24
    assert writer.run("""
src = np.concatenate([pattern(size, 500 + i) for i in range(count)])
assert store.register_buffer(src.ctypes.data, src.nbytes) == 0
keys = [f"b{i}" for i in range(count)]
result = store.batch_put_from(keys, [src.ctypes.data + i * size for i in range(count)], [size] * count)
""", size=size, count=count) == [0] * count
    assert reader.run("""
dst = np.zeros(size * count, dtype=np.uint8)
assert store.register_buffer(dst.ctypes.data, dst.nbytes) == 0
keys = [f"b{i}" for i in range(count)]
codes = store.batch_get_into(keys, [dst.ctypes.data + i * size for i in range(count)], [size] * count)
result = (codes, all(np.array_equal(dst[i * size:(i + 1) * size], pattern(size, 500 + i))
                     for i in range(count)))
""", size=size, count=count) == ([0] * count, True)


def test_rounds_of_puts_larger_than_the_segment_never_run_out_of_room(own_clients):
    """Room set aside ahead of need goes back: rounds that each fill most of the writer's
    segment, removed after each round, keep succeeding, and nothing is evicted within a round."""
    writer = own_clients(dram_size="16MB")
    reader = own_clients(init_bm=False)
    sizes = [300_000] * 40  # about 12 MB a round, 16 MB of segment
    for round_no in range(6):
        prefix = f"r{round_no}-"
        assert writer.run(PUT_MANY, prefix=prefix, sizes=sizes, seed=round_no) == [0] * 40
        assert reader.run(READ_BACK, prefix=prefix, sizes=sizes, seed=round_no) == []
        keys = [f"{prefix}{i}" for i in range(40)]
        assert writer.run("result = store.remove_batch(keys)", keys=keys) == [0] * 40


RACE = """
import time
while time.monotonic() < start:
    pass
result = [store.put(f"race-{i}", pattern(size, seed + i).tobytes()) for i in range(count)]
"""


def test_two_writers_of_one_key_one_wins_and_the_loser_gets_its_room_back(own_clients):
    left = own_clients(dram_size="16MB")
    right = own_clients(dram_size="16MB")
    reader = own_clients(init_bm=False)
    size, count = 20_000, 300
    start = time.monotonic() + 0.5
    left.send(RACE, start=start, size=size, count=count, seed=0)
    right.send(RACE, start=start, size=size, count=count, seed=10_000)
    won = {"left": left.answer(), "right": right.answer()}
    for i in range(count):
        assert sorted([won["left"][i], won["right"][i]]) == [EEXIST, 0], i
        seed = i if won["left"][i] == 0 else 10_000 + i
        assert reader.run("result = store.get(key)", key=f"race-{i}") == pattern(size, seed).tobytes()
    # A writer that loses every time, for more bytes than its segment holds: each loser's room
    # goes back, so afterwards the same segment still takes objects that fill most of it.
    sizes = [250_000] * 40
    assert left.run(PUT_MANY, prefix="taken-", sizes=sizes, seed=7) == [0] * 40
    for _ in range(4):
        assert right.run(PUT_MANY, prefix="taken-", sizes=sizes, seed=8) == [EEXIST] * 40
    fresh = [300_000] * 40  # about 12 MB of the loser's 16 MB
    assert right.run(PUT_MANY, prefix="fresh-", sizes=fresh, seed=9) == [0] * 40
    assert reader.run(READ_BACK, prefix="fresh-", sizes=fresh, seed=9) == []
    assert reader.run(READ_BACK, prefix="taken-", sizes=sizes, seed=7) == []


# Puts of new keys, spaced out, until `seconds` passed: (key number, status) of each.
WRITE_LOOP = """
import time
deadline = time.monotonic() + seconds
done = []
i = 0
while time.monotonic() < deadline and i < most:
    done.append((i, store.put(f"p-{i}", pattern(size, i).tobytes())))
    i += 1
    time.sleep(0.03)
result = done
"""

# Reads of keys p-0 .. p-(upto-1), round after round, until `seconds` passed: how many answered
# with the object, and the keys whose bytes were not the object's.
READ_LOOP = """
import time
deadline = time.monotonic() + seconds
good, wrong = 0, []
while time.monotonic() < deadline:
    for i in range(upto):
        got = store.get(f"p-{i}")
        if not got:
            continue
        if got == pattern(size, i).tobytes():
            good += 1
        else:
            wrong.append(i)
result = (good, wrong)
"""


def test_a_writer_paused_past_the_session_timeout_never_shows_wrong_bytes(meta, own_clients):  # noqa: F811
    writer = own_clients(dram_size="64MB")
    reader = own_clients(init_bm=False)
    size, most = 128 << 10, 200
    writer.send(WRITE_LOOP, size=size, seconds=DROP_S + 4, most=most)
    time.sleep(0.6)
    reader.send(READ_LOOP, size=size, upto=most, seconds=DROP_S + 3)
    os.kill(writer.pid, signal.SIGSTOP)
    time.sleep(DROP_S)  # the service drops the writer mid-put
    os.kill(writer.pid, signal.SIGCONT)
    done = writer.answer(timeout=60)
    good, wrong = reader.answer(timeout=60)
    assert wrong == []
    assert good > 0
    stored = [i for i, status in done if status == 0]
    assert stored and stored[-1] > done[len(done) // 2][0], "no put succeeded after the pause"
    assert len(stored) < len(done), "no put failed: the writer was not dropped"
    keys = [f"p-{i}" for i in stored]
    deadline = time.monotonic() + 15
    while reader.run("result = store.batch_is_exist(keys)", keys=keys) != [1] * len(keys):
        assert time.monotonic() < deadline, meta.log_text()
        time.sleep(0.1)
    assert reader.run("""
result = [i for i in stored if store.get(f"p-{i}") != pattern(size, i).tobytes()]
""", stored=stored, size=size) == []


def test_a_writer_killed_while_putting_leaves_no_wrong_bytes_and_its_peers_go_on(meta, own_clients):  # noqa: F811
    writer = own_clients(dram_size="64MB")
    keeper = own_clients(dram_size="32MB")
    reader = own_clients(init_bm=False)
    size, most = 128 << 10, 200
    data = pattern(size, 77)
    assert keeper.run("result = store.put('kept', data.tobytes())", data=data) == 0
    writer.send(WRITE_LOOP, size=size, seconds=5, most=most)
    reader.send(READ_LOOP, size=size, upto=most, seconds=2)
    time.sleep(0.8)
    writer.kill()
    good, wrong = reader.answer(timeout=60)
    assert wrong == []
    assert good > 0
    # Its objects went with its memory; the others' stay, and the store takes new puts.
    deadline = time.monotonic() + 10
    while reader.run("result = store.is_exist('p-0')") != 0:
        assert time.monotonic() < deadline, meta.log_text()
        time.sleep(0.1)
    assert reader.run("result = store.get('kept')") == data.tobytes()
    assert keeper.run("result = store.put('after', b'z' * 5000)") == 0
    assert reader.run("result = store.get('after')") == b"z" * 5000
