"""Clients paused past every timeout, as a long pause of a real process would (SIGSTOP, then
SIGCONT): the meta service drops them, yet a paused writer's late copy never lands in another
object, and a paused client comes back with its objects. And shared memory nobody can cut short
under the processes that map it."""
import os
import re
import signal
import time

import pytest

from processes import Client, MetaService
from test_multiprocess import clients, meta, pattern  # noqa: F401  (fixtures)

DROP_S = 3.0  # past the service's silence bound (keepalive), with room to spare


# The clients of this module may be stopped when a test ends: they are resumed first.
# A writer without memory putting large objects into the one segment there is, for as long as
# the test lets it: it counts the puts that answered 0 and those that did not.
WRITER_LOOP = """
import os, time
value = np.full(size, 0xAB, dtype=np.uint8).tobytes()
ok = failed = 0
deadline = time.monotonic() + seconds
i = 0
while time.monotonic() < deadline and not (stop and os.path.exists(stop)):
    status = store.put(f"w-{i}", value)
    i += 1
    if status == 0:
        ok += 1
    else:
        failed += 1
result = (ok, failed)
"""

FILL = """
stored = []
for i in range(count):
    if store.put(f"{prefix}-{i}", data.tobytes()) == 0:
        stored.append(f"{prefix}-{i}")
result = stored
"""

CHECK = """
wrong = []
for key in keys:
    got = store.get(key)
    if got and got != data.tobytes():
        wrong.append(key)
result = wrong
"""


@pytest.mark.parametrize("trial", range(2))
def test_a_paused_writers_late_copy_never_lands_in_another_object(clients, trial):
    owner = clients(dram_size="64MB")
    writer = clients(init_bm=False)
    other = clients(init_bm=False)
    size = 16 << 20
    writer.send(WRITER_LOOP, size=size, seconds=DROP_S + 4, stop="")
    time.sleep(0.4 + 0.1 * trial)  # somewhere in a put: most of a put is its copy
    os.kill(writer.pid, signal.SIGSTOP)
    time.sleep(DROP_S)  # the service drops the writer; its room must stay fenced
    data = pattern(4 << 20, 11 + trial)
    stored = other.run(FILL, prefix="o", count=16, data=data)
    assert stored, "nothing could be placed beside the fenced room"
    assert other.run(CHECK, keys=stored, data=data) == []
    os.kill(writer.pid, signal.SIGCONT)
    ok, failed = writer.answer(timeout=60)
    assert ok > 0
    # The writer's copy went on after it resumed; no object of the other client changed.
    assert other.run(CHECK, keys=stored, data=data) == []
    # The writer came back and writes again.
    assert writer.run("result = store.put('after', b'x' * 1000)") == 0
    assert owner.run("result = store.get('after')") == b"x" * 1000


def test_a_paused_client_comes_back_with_its_objects(meta, clients):
    keeper = clients(dram_size="32MB")
    reader = clients(init_bm=False)
    data = pattern(300_000, 5)
    keys = [f"k{i}" for i in range(20)]
    for key in keys:
        assert keeper.run("result = store.put(key, data.tobytes())", key=key, data=data) == 0
    os.kill(keeper.pid, signal.SIGSTOP)
    time.sleep(DROP_S)
    assert reader.run("result = store.is_exist('k0')") == 0  # dropped: its objects went
    os.kill(keeper.pid, signal.SIGCONT)
    deadline = time.monotonic() + 15
    while reader.run("result = store.batch_is_exist(keys)", keys=keys) != [1] * len(keys):
        assert time.monotonic() < deadline, meta.log_text()
        time.sleep(0.1)
    assert reader.run(CHECK, keys=keys, data=data) == []
    assert reader.run("result = store.get('k7')") == data.tobytes()
    assert keeper.run("result = store.put('new', b'y' * 100)") == 0
    assert reader.run("result = store.get('new')") == b"y" * 100


# Reads by global address (two-phase batch_copy), paused mid-copy while the object is removed
# and its room placed again: a copy that answers 0 has the object's own bytes.
COPY_LOOP = """
import time
array = np.zeros(size, dtype=np.uint8)
assert store.register_buffer(array.ctypes.data, array.nbytes) == 0
bad = ok = failed = 0
deadline = time.monotonic() + seconds
while time.monotonic() < deadline:
    status = store.batch_copy([address], [array.ctypes.data], [size], 2)
    if status != 0:
        failed += 1
    elif not np.array_equal(array, expected):
        bad += 1
    else:
        ok += 1
result = (ok, failed, bad)
"""


def test_a_paused_copy_by_address_never_answers_0_with_other_bytes(clients):
    owner = clients(dram_size="64MB")
    copier = clients(init_bm=False)
    other = clients(init_bm=False)
    size = 24 << 20
    data = pattern(size, 21)
    assert owner.run("result = store.put('victim', data.tobytes())", data=data) == 0
    address = owner.run("result = store.get_key_info('victim').gva_list()[0]")
    copier.send(COPY_LOOP, size=size, address=address, expected=data, seconds=DROP_S + 4)
    time.sleep(0.5)
    os.kill(copier.pid, signal.SIGSTOP)
    time.sleep(DROP_S)
    # The object goes and its room is wanted: new objects fill what can be placed.
    assert other.run("result = store.remove('victim')") in (0, -16)
    other.run(FILL, prefix="n", count=16, data=pattern(4 << 20, 22))
    os.kill(copier.pid, signal.SIGCONT)
    ok, failed, bad = copier.answer(timeout=60)
    assert bad == 0
    assert ok + failed > 0


@pytest.mark.parametrize("ttl_ms, expected", [(3_600_000, 0), (3_600_001, -22), (2**64 - 1, -22)])
def test_a_lease_past_one_hour_is_refused_and_nothing_stays_unremovable(clients, ttl_ms, expected):
    owner = clients(dram_size="16MB")
    other = clients(init_bm=False)
    assert owner.run("result = store.put('leased', b'v' * 100)") == 0
    assert other.run("result = store.batch_add_lease(['leased'], ttl)", ttl=ttl_ms) == [expected]
    if expected == 0:
        assert other.run("result = store.remove('leased')") == -16  # held by its lease
        assert other.run("result = store.batch_remove_lease(['leased'])") == 0
    assert other.run("result = store.remove_all()") == 0
    assert owner.run("result = store.is_exist('leased')") == 0


@pytest.fixture
def on_hosts(hosts, tmp_path):
    """A meta service on test host a, and a maker of clients on any test host (client
    timeout 3 s unless given), all stopped at the end."""
    meta = MetaService(str(tmp_path / "meta.log"), host=hosts["a"]).start()
    made = []

    def client(host, **settings):
        settings.setdefault("client_timeout_seconds", 3)
        made.append(Client(meta.url, host=hosts[host], **settings))
        assert made[-1].init_status == 0, meta.log_text()
        return made[-1]

    yield meta, client
    for made_client in made:
        made_client.close()
    meta.stop()


def writing_from_c(client, size, timeout, stop):
    """The one segment (64 MiB) on host b, a client there without memory, and a writer on host c
    without memory (client timeout `timeout`) putting objects of `size` bytes into it one after
    another, 0.5 s in: (writer, other). The caller stalls a link, then stops the writer
    (stop_under_stall): the loop ends once the put in flight then has ended, so nothing of the
    writer is written after that but what was held (however long the stall took to set up)."""
    client("b", dram_size="64MB")
    writer = client("c", init_bm=False, client_timeout_seconds=timeout)
    other = client("b", init_bm=False)
    writer.send(WRITER_LOOP, size=size, seconds=60, stop=stop)
    time.sleep(0.5)
    return writer, other


def stop_under_stall(stop):
    """Makes the file `stop` once a put has begun under a stall just set up. The put in flight
    when the stall began may have copied all its bytes already and end well, its small publish
    still getting through: the loop's next put is the one held."""
    time.sleep(1)  # many puts' time (one takes tens of milliseconds)
    open(stop, "w").close()


def await_room_refused(meta, within=15):
    """Waits until the service placed again the room it held for a writer's late bytes, every
    other client refusing them."""
    held = re.compile(r"space held for the writes of client \d+ is placed again \(every")
    deadline = time.monotonic() + within
    while not held.search(meta.log_text()) and time.monotonic() < deadline:
        time.sleep(0.1)
    assert held.search(meta.log_text()), meta.log_text()


def test_a_writer_whose_link_stalls_one_way_never_lands_in_another_object(hosts, on_hosts,
                                                                          tmp_path):
    """A writer on host c puts into the one segment there is (on host b) while its outgoing
    traffic is held: the service drops it, and places its room again as soon as every other
    client refuses its writes, with the link still held. Another client fills the segment; when
    the link flows again the writer's late puts land nowhere."""
    from test_chaos import HOLD, RELEASE  # how a host's outgoing traffic is held

    meta, client = on_hosts
    # The writer's own transfers outwait the hold: it does not give up on a put in flight,
    # whose bytes its peer still fetches once the link flows (the service drops it by its
    # keepalive, whatever the writer's timeout).
    stop = str(tmp_path / "stop")
    writer, other = writing_from_c(client, size=16 << 20, timeout=30, stop=stop)
    hosts.run("c", HOLD, check=True)
    stop_under_stall(stop)
    try:
        await_room_refused(meta)
        # 56 of the segment's 64 MiB are written over while the writer's bytes are still
        # held: its 16 MiB room too, for only 48 MiB lie outside it.
        assert other.run("result = store.remove_all()") == 0
        data = pattern(4 << 20, 31)
        stored = other.run(FILL, prefix="o", count=14, data=data)  # below the watermark
    finally:
        hosts.run("c", RELEASE, check=True)
    assert len(stored) == 14, stored
    assert other.run(CHECK, keys=stored, data=data) == []
    ok, failed = writer.answer(timeout=60)
    assert ok > 0 and failed > 0, (ok, failed)
    time.sleep(1)  # whatever was held in flight has arrived
    assert other.run("result = store.batch_is_exist(keys)", keys=stored) == [1] * 14
    assert other.run(CHECK, keys=stored, data=data) == []


# A put retried while the client joins the service again.
PUT_ONCE_BACK = """
import time
for _ in range(100):
    result = store.put(key, value)
    if result == 0:
        break
    time.sleep(0.1)
"""


def hold_toward(hosts, host, peer):
    """Holds `host`'s outgoing traffic to `peer`'s address only (its other paths flow)."""
    for argv in (["tc", "qdisc", "add", "dev", "eth0", "root", "handle", "1:", "htb", "default",
                  "10"],
                 ["tc", "class", "add", "dev", "eth0", "parent", "1:", "classid", "1:10", "htb",
                  "rate", "10gbit"],
                 ["tc", "class", "add", "dev", "eth0", "parent", "1:", "classid", "1:30", "htb",
                  "rate", "8kbit", "ceil", "8kbit"],
                 ["tc", "filter", "add", "dev", "eth0", "parent", "1:", "protocol", "ip", "prio",
                  "1", "u32", "match", "ip", "dst", f"{hosts[peer].ip}/32", "flowid", "1:30"]):
        hosts.run(host, argv, check=True)


def test_a_writer_whose_puts_to_one_host_time_out_gives_its_session_up(hosts, on_hosts,
                                                                       tmp_path):
    """The path from the writer's host c to the owner's host b stalls while the service on a
    hears from the writer all along: the writer's put times out, and it gives its session up, so
    that the room of that put is held until every other client refuses its writes. Another
    client writes that room over; when the path flows again the late bytes land nowhere, and the
    writer, joined again, writes."""
    from test_chaos import RELEASE

    meta, client = on_hosts
    # Small puts: their bytes are on the way as soon as they are sent, so they still
    # arrive after the writer gave up on them.
    stop = str(tmp_path / "stop")
    writer, other = writing_from_c(client, size=256 << 10, timeout=2, stop=stop)
    hold_toward(hosts, "c", "b")
    stop_under_stall(stop)
    try:
        await_room_refused(meta)
        assert "gave up its session" in meta.log_text()
        # 56 of the 64 MiB are written over, in pieces as small as the writer's.
        assert other.run("result = store.remove_all()") == 0
        data = pattern(256 << 10, 37)
        stored = other.run(FILL, prefix="o", count=224, data=data)
    finally:
        hosts.run("c", RELEASE, check=True)
    assert len(stored) == 224, stored
    ok, failed = writer.answer(timeout=60)
    assert failed > 0, (ok, failed)
    time.sleep(1)  # whatever was held in flight has arrived
    assert other.run("result = store.batch_is_exist(keys)", keys=stored) == [1] * 224
    assert other.run(CHECK, keys=stored, data=data) == []
    # The writer is back under a new session, and its writes land.
    assert other.run("result = store.remove(keys[0])", keys=stored) == 0
    assert writer.run(PUT_ONCE_BACK, key="after", value=b"x" * 4096) == 0
    assert other.run("result = store.get('after')") == b"x" * 4096


def memfds_of(pid, name):
    """Paths (/proc/PID/fd/N) of the memfds process `pid` holds whose name starts with `name`."""
    found = []
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith(f"/memfd:{name}"):
            found.append(f"/proc/{pid}/fd/{fd}")
    return found


def test_no_process_can_cut_a_segment_or_the_directory_short(meta, clients):  # noqa: F811
    """A segment or the service's directory cut short would kill whoever touches the lost pages
    with SIGBUS: the service at its next remove, readers at their next read. Nobody can: not
    the client that made the segment, not another process of the same user."""
    owner = clients(dram_size="16MB")
    reader = clients(init_bm=False)
    assert owner.run("result = store.put('kept', b'k' * 5000)") == 0
    segments = memfds_of(owner.pid, f"zelvo-{owner.pid}-")
    directories = memfds_of(meta.process.pid, "zelvo-directory")
    assert segments and directories
    # The owner itself, through the descriptor it made the segment with.
    assert owner.run(FIND_AND_TRUNCATE) == ["EPERM"] * len(segments)
    for path in segments + directories:
        fd = os.open(path, os.O_RDWR)
        try:
            for size in (0, 4096, 1 << 40):
                with pytest.raises(PermissionError):
                    os.ftruncate(fd, size)
        finally:
            os.close(fd)
    for path in directories:  # nobody but the service writes the directory
        fd = os.open(path, os.O_RDWR)
        try:
            with pytest.raises(PermissionError):
                os.pwrite(fd, b"\xff" * 64, 0)
        finally:
            os.close(fd)
    # The service and the reader go on, through the paths that touched the memory.
    assert reader.run("result = store.get('kept')") == b"k" * 5000
    assert reader.run("result = store.remove('kept')") == 0
    assert reader.run("result = store.is_exist('kept')") == 0
    assert meta.process.poll() is None


def mappings_of(pid, name):
    """The permissions of process `pid`'s mappings of memfds whose name starts with `name`."""
    with open(f"/proc/{pid}/maps") as maps:
        return [line.split()[1] for line in maps if f"/memfd:{name}" in line]


def test_a_client_of_the_service_host_calls_through_its_local_socket(meta, clients):  # noqa: F811
    """A client on the service's host joins through the service's Unix-domain socket, as the
    process the kernel says connected; its segment is handed over there and the service's
    directory handed back, read-only."""
    owner = clients(dram_size="16MB")
    assert owner.run("result = store.put('near', b'n' * 5000)") == 0
    assert meta.wait_for(f"joined (pid {owner.pid},"), meta.output()  # its log is read by a thread
    joined = [line for line in meta.output().splitlines()
              if f"joined (pid {owner.pid}," in line]
    assert len(joined) == 1 and "from unix-abstract:zelvo-client-" in joined[0], meta.output()
    # The service maps the segment it was handed (and keeps no descriptor of it); the client
    # maps the directory only for reading.
    assert mappings_of(meta.process.pid, f"zelvo-{owner.pid}-") == ["rw-s"]
    assert memfds_of(meta.process.pid, f"zelvo-{owner.pid}-") == []
    assert mappings_of(owner.pid, "zelvo-directory") == ["r--s"]
    assert owner.run("result = store.get('near')") == b"n" * 5000


# Run in the owner: truncating every segment memfd it holds, the errno of each attempt.
FIND_AND_TRUNCATE = """
import errno, os
answers = []
for fd in os.listdir("/proc/self/fd"):
    try:
        target = os.readlink(f"/proc/self/fd/{fd}")
    except OSError:
        continue
    if target.startswith(f"/memfd:zelvo-{os.getpid()}-"):
        try:
            os.ftruncate(int(fd), 0)
            answers.append("truncated")
        except OSError as error:
            answers.append(errno.errorcode[error.errno])
result = answers
"""


# Puts small objects in a loop until `until` (a time.monotonic() of this machine), noting when
# each call started and what it answered.
BUSY_LOOP = """
import time
answers = []
i = 0
while time.monotonic() < until:
    started = time.monotonic()
    answers.append((started, store.put(f"busy-{i}", b"b" * 1000)))
    i += 1
    time.sleep(0.05)
result = answers
"""


@pytest.mark.parametrize("tls", [False, True], ids=["plain", "tls"])
def test_clients_come_back_soon_after_their_link_returns(hosts, tmp_path, tls):
    """Host b's link is cut for longer than client_timeout_seconds, then restored: a client
    calling all along (busy) and one that calls only at the end (idle) both answer 0 again
    within client_timeout_seconds and a few seconds more (the session's keepalive, a
    reconnection and a rejoin), with TLS as without."""
    from processes import CertificateAuthority

    timeout_s = 3
    settings = {}
    meta_settings = {}
    if tls:
        ca = CertificateAuthority(tmp_path / "ca")
        ca.issue("meta", ip=hosts.ip("a"))
        ca.issue("client")
        meta_settings = {"tls_enable": True, "tls_ca_path": ca.ca,
                         "tls_cert_path": ca.path("meta.pem"), "tls_key_path": ca.path("meta.key")}
        settings = {"tls_enable": True, "tls_ca_path": ca.ca,
                    "tls_cert_path": ca.path("client.pem"), "tls_key_path": ca.path("client.key")}
    meta = MetaService(str(tmp_path / "meta.log"), host=hosts["a"], **meta_settings).start()
    made = []
    try:
        def client():
            made.append(Client(meta.url, host=hosts["b"], client_timeout_seconds=timeout_s,
                               **settings))
            assert made[-1].init_status == 0, meta.log_text()
            return made[-1]

        busy, idle = client(), client()
        assert idle.run("result = store.put('idle-before', b'i' * 1000)") == 0
        # After the link returns: calls of the lost session have ended (the cut outlasts their
        # deadline), a connection attempt begun while it was down gives up within 2 s, then a
        # handshake and a join; a few seconds more spare a loaded machine.
        bound = timeout_s + 5
        cut_s = timeout_s + 3
        start = time.monotonic()
        busy.send(BUSY_LOOP, until=start + 1 + cut_s + bound)
        time.sleep(1)
        hosts.link("b", up=False)
        try:
            time.sleep(cut_s)
        finally:
            hosts.link("b", up=True)
        back = time.monotonic()
        answers = busy.answer(timeout=bound + 2 * timeout_s + 30)
        # The cut was seen: calls failed while the link was down.
        assert any(status != 0 for at, status in answers if at < back), answers
        after = [(round(at - back, 2), status) for at, status in answers if at >= back]
        first_ok = next((at for at, status in after if status == 0), None)
        assert first_ok is not None and first_ok <= bound, (after, meta.log_text())
        assert after[-1][1] == 0, after
        # The idle client rejoined meanwhile, without a call to make it try.
        time.sleep(max(0.0, back + bound - time.monotonic()))
        assert idle.run("result = store.put('idle-after', b'i' * 1000)") == 0, meta.log_text()
        assert busy.run("result = store.get('idle-after')") == b"i" * 1000
    finally:
        for c in made:
            c.close()
        meta.stop()


# Many small objects, each with bytes of its own, put in batches. A batch that fails (a loaded
# machine may take a client for gone while it fills) is put again, but for the keys stored.
FILL_MANY = """
import time
for begin in range(0, count, step):
    keys = [f"m-{i}" for i in range(begin, min(count, begin + step))]
    deadline = time.monotonic() + 120
    while store.put_batch(keys, [f"value of {key}".encode() for key in keys]) != 0:
        assert time.monotonic() < deadline, f"batch {begin} never stored"
        time.sleep(0.2)
        keys = [key for key, found in zip(keys, store.batch_is_exist(keys)) if found != 1]
        if not keys:
            break
result = True
"""

# How many of `count` keys exist, and those of `sample` that do not read back their own bytes.
COUNT_AND_SAMPLE = """
present = 0
for begin in range(0, count, step):
    keys = [f"m-{i}" for i in range(begin, min(count, begin + step))]
    present += sum(1 for found in store.batch_is_exist(keys) if found == 1)
wrong = [i for i in sample if store.get(f"m-{i}") != f"value of m-{i}".encode()]
result = (present, wrong)
"""


@pytest.mark.parametrize("where, again", [("here", False), ("here", True), ("elsewhere", False)],
                         ids=["paused", "paused-again-as-it-rejoins", "on-another-host"])
def test_a_paused_client_with_a_million_objects_comes_back_with_all_of_them(request, tmp_path,
                                                                             where, again):
    """A client holding 10^6 objects (2 * 10^5 on another host) is paused past client_timeout_seconds = 1 and dropped; when
    it resumes, the service takes far longer than that timeout to learn its segment again (by a
    scan here, from the client's report when it is on another host), yet the client gets back in
    and every object is found and read again from another client. `again`: the client is paused
    once more while the service learns its segment, so that its join call fails and the answer
    is lost; its next join must still get it back in."""
    import random

    # Over the network a fill runs at ~10^4 puts a second here: 2 * 10^5 objects keep the test
    # short, and their report still takes seconds, past the timeout.
    count = 1_000_000 if where == "here" else 200_000
    hosts = request.getfixturevalue("hosts") if where == "elsewhere" else None
    meta = MetaService(str(tmp_path / "meta.log"), host=hosts and hosts["a"]).start()
    made = []

    def pause(client):
        os.kill(client.pid, signal.SIGSTOP)
        try:
            time.sleep(DROP_S)
        finally:
            os.kill(client.pid, signal.SIGCONT)

    try:
        keeper = Client(meta.url, dram_size="400MB", client_timeout_seconds=1,
                        host=hosts and hosts["b"])
        made.append(keeper)
        # The reader's own calls may wait out a scan of the keeper's segment (the service
        # learns it under its lock): only the keeper is held to a 1 s timeout.
        reader = Client(meta.url, init_bm=False, client_timeout_seconds=30,
                        host=hosts and hosts["c"])
        made.append(reader)
        assert keeper.init_status == 0 and reader.init_status == 0, meta.log_text()
        assert keeper.run(FILL_MANY, count=count, step=5000, timeout=900)
        os.kill(keeper.pid, signal.SIGSTOP)
        try:
            time.sleep(DROP_S)
            assert reader.run("result = store.is_exist('m-0')") == 0  # dropped with its objects
        finally:
            os.kill(keeper.pid, signal.SIGCONT)
        if again:
            deadline = time.monotonic() + 60
            while not re.search(r"client 0 is back from \S+ after it was dropped", meta.log_text()):
                assert time.monotonic() < deadline, meta.log_text()[-3000:]
                time.sleep(0.02)
            pause(keeper)
        # The keeper is back once its own calls are answered: until then a join of its may
        # still replace the session the service learnt its segment under (and learn it anew).
        deadline = time.monotonic() + 300
        while keeper.run("result = store.is_exist('m-0')") != 1:
            assert time.monotonic() < deadline, meta.log_text()[-3000:]
            time.sleep(0.5)
        sample = random.Random(7).sample(range(count), 300) + [0, count - 1]
        deadline = time.monotonic() + 300
        while reader.run("result = store.batch_is_exist(keys)",
                         keys=[f"m-{i}" for i in sample]) != [1] * len(sample):
            assert time.monotonic() < deadline, meta.log_text()[-3000:]
            time.sleep(0.5)
        present, wrong = reader.run(COUNT_AND_SAMPLE, count=count, step=50_000, sample=sample,
                                    timeout=600)
        assert (present, wrong) == (count, [])
        # It works as before: a new object is placed and read.
        assert keeper.run("result = store.put('after', b'a' * 100)") == 0
        assert reader.run("result = store.get('after')") == b"a" * 100
    finally:
        for c in made:
            if c.process.poll() is None:
                os.kill(c.pid, signal.SIGCONT)
            c.close()
        meta.stop()


# Puts of a client of the service's own host, timed one by one, for as long as the test lets
# it: their statuses, and the longest a put took.
TIMED_PUTS = """
import time
value = b"v" * 1000
statuses = []
longest = 0.0
deadline = time.monotonic() + seconds
i = 0
while time.monotonic() < deadline:
    start = time.monotonic()
    statuses.append(store.put(f"{prefix}-{i}", value))
    longest = max(longest, time.monotonic() - start)
    i += 1
    time.sleep(0.002)  # a few thousand puts: nothing is evicted
result = (statuses, longest)
"""


def test_calls_in_flight_when_the_service_is_paused_end_with_its_session(meta, clients):
    # A same-host client makes its calls through the service's call lane, where no transport
    # keepalive ends a call whose service stopped answering: the session's stream does, and the
    # calls waiting on it then end too (as they would over gRPC), well before their deadline.
    writer = clients(dram_size="32MB")
    reader = clients(init_bm=False)
    pause_s = 3 * DROP_S  # well past the session's silence bound
    writer.send(TIMED_PUTS, prefix="p", seconds=pause_s + 4)
    time.sleep(1.0)
    os.kill(meta.process.pid, signal.SIGSTOP)
    try:
        time.sleep(pause_s)
    finally:
        os.kill(meta.process.pid, signal.SIGCONT)
    statuses, longest = writer.answer(timeout=60)
    # Not held until the service wakes up (nor until the calls' 60 s deadline).
    assert longest < DROP_S + 1, (longest, meta.log_text())
    failed = [s for s in statuses if s != 0]
    assert failed, "puts went on while the service was paused"
    assert statuses[-1] == 0, (statuses[-20:], meta.log_text())  # back, after the rejoin
    # Every put that answered 0 is there with its bytes.
    keys = [f"p-{i}" for i, status in enumerate(statuses) if status == 0]
    deadline = time.monotonic() + 15
    while reader.run("result = store.batch_is_exist(keys)", keys=keys) != [1] * len(keys):
        assert time.monotonic() < deadline, meta.log_text()
        time.sleep(0.1)
    assert reader.run("result = all(store.get(k) == b'v' * 1000 for k in keys)", keys=keys)
