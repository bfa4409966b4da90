"""The meta service's observability for real: MetaService.main() in a process of its own
(observe_child.py) with local:// handles in the same process doing scripted traffic, read from
outside through its metrics endpoint (checked by promtool and scraped by a real Prometheus
server) and its KV-cache events (decoded by a ZeroMQ subscriber into msgspec structs)."""
import json
import os
import re
import queue
import shutil
import socket
import subprocess
import sys
import threading
import time
import urllib.parse
import urllib.request
from pathlib import Path
from typing import List, Optional, Union

import msgspec
import pytest
import xxhash
import zmq

from processes import free_port

CHILD = Path(__file__).with_name("observe_child.py")
ANSWER_TIMEOUT_S = 60


class Service:
    """The child process: MetaService.main() plus handles driven by commands."""

    def __init__(self, store_url, **settings):
        settings.setdefault("log_level", "info")
        self.settings = dict(settings, meta_service_url=store_url)
        self.log = []
        self.process = subprocess.Popen(
            [sys.executable, str(CHILD), json.dumps(self.settings)],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
            text=True,
            env=dict(os.environ, PYTHONUNBUFFERED="1"),
        )
        # Lines are read on a thread of their own: waiting on the pipe for more bytes could miss
        # an answer that a buffered read already took in with the line before it.
        self.lines = queue.Queue()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(line)
        self.lines.put(None)

    def answer(self):
        deadline = time.monotonic() + ANSWER_TIMEOUT_S
        while time.monotonic() < deadline:
            try:
                line = self.lines.get(timeout=max(deadline - time.monotonic(), 0.01))
            except queue.Empty:
                break
            if line is None:
                raise AssertionError("the service process ended:\n" + "".join(self.log))
            if line.startswith("@"):
                return json.loads(line[1:])
            self.log.append(line)
        raise AssertionError("no answer from the service process:\n" + "".join(self.log))

    def call(self, *command):
        self.process.stdin.write(json.dumps(list(command)) + "\n")
        self.process.stdin.flush()
        return self.answer()[0]

    def start(self):
        """setup's answer and, once main() runs, "running" (or main()'s own answer)."""
        setup = self.answer()
        assert setup[0] == "setup"
        if setup[1] != 0:
            return setup[1], None
        return 0, self.answer()

    def stop(self):
        self.process.stdin.write(json.dumps(["stop"]) + "\n")
        self.process.stdin.flush()
        answer = self.answer()
        self.process.wait(timeout=ANSWER_TIMEOUT_S)
        return answer

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.reader.join(timeout=5)
        self.process.stdout.close()
        self.process.stdin.close()

    def whole_log(self):
        """Every line printed so far (all of them once the process has ended)."""
        if self.process.poll() is not None:
            self.reader.join(timeout=5)
        while True:
            try:
                line = self.lines.get_nowait()
            except queue.Empty:
                break
            if line is not None:
                self.log.append(line)
        return "".join(self.log)


@pytest.fixture
def service(store_url):
    started = []

    def start(**settings):
        child = Service(store_url, **settings)
        started.append(child)
        return child

    yield start
    for child in started:
        child.kill()


def scrape(port):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=10) as response:
        assert response.headers["Content-Type"].startswith("text/plain; version=0.0.4")
        return response.read().decode()


def sample(text, name, labels=""):
    """The value of one sample line of the exposition."""
    series = name + ("{" + labels + "}" if labels else "")
    for line in text.splitlines():
        if line.startswith(series + " "):
            return float(line.split(" ")[1])
    raise AssertionError(f"no sample {series} in:\n{text}")


# ---- metrics ---------------------------------------------------------------------------------


def test_metrics_match_the_traffic_in_promtool_and_a_real_prometheus(service, tmp_path):
    metrics_port = free_port()
    child = service(metrics_url=f"http://127.0.0.1:{metrics_port}/metrics")
    assert child.start() == (0, ["running"])
    assert child.call("open", "a", {"backend_id": "a", "dram_size": "4MB"}) == 0
    assert child.call("open", "b", {"backend_id": "b", "dram_size": "0", "hbm_size": "4MB"}) == 0
    for i in range(5):
        assert child.call("put", "a", f"obj/{i}", 1000 + i) == 0
    assert child.call("put", "b", "dev/0", 4096) == 0
    assert child.call("get", "a", "obj/1") == 1001
    assert child.call("get", "b", "obj/2") == 1002
    assert child.call("get", "a", "missing") == 0
    assert child.call("remove", "a", "obj/0") == 0
    assert child.call("lease", "a", "obj/4", 60_000) == [0]

    text = scrape(metrics_port)
    expected = {
        ("zelvo_objects", ""): 5,
        ("zelvo_clients", ""): 2,
        ("zelvo_puts_total", ""): 6,
        ("zelvo_put_bytes_total", ""): 1000 + 1001 + 1002 + 1003 + 1004 + 4096,
        ("zelvo_gets_total", ""): 2,
        ("zelvo_get_bytes_total", ""): 1001 + 1002,
        ("zelvo_get_misses_total", ""): 1,
        ("zelvo_removes_total", ""): 1,
        ("zelvo_removed_bytes_total", ""): 1000,
        ("zelvo_leased_objects", ""): 1,
        ("zelvo_stored_objects", 'service="0",tier="dram"'): 4,
        ("zelvo_stored_bytes", 'service="0",tier="dram"'): 1001 + 1002 + 1003 + 1004,
        ("zelvo_stored_objects", 'service="1",tier="device"'): 1,
        ("zelvo_capacity_bytes", 'tier="dram"'): 4 << 20,
        ("zelvo_capacity_bytes", 'tier="device"'): 4 << 20,
        ("zelvo_clients_joined_total", ""): 2,
        ("zelvo_put_duration_seconds_count", ""): 6,
        ("zelvo_remove_duration_seconds_count", ""): 1,
        ("zelvo_kv_events_published_total", ""): 0,
    }
    assert {key: sample(text, *key) for key in expected} == expected

    exposition = tmp_path / "metrics.txt"
    exposition.write_text(text)
    checked = subprocess.run(["promtool", "check", "metrics"], input=text, capture_output=True,
                             text=True, timeout=60)
    assert checked.returncode == 0, checked.stdout + checked.stderr

    # A real Prometheus scrapes the endpoint every second; its query API answers the count.
    prometheus_port = free_port()
    (tmp_path / "prometheus.yml").write_text(
        "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
        "scrape_configs:\n  - job_name: zelvo\n    static_configs:\n"
        f"      - targets: ['127.0.0.1:{metrics_port}']\n"
    )
    prometheus_log = tmp_path / "prometheus.log"
    with open(prometheus_log, "w") as log:
        prometheus = subprocess.Popen(
            [shutil.which("prometheus"), f"--config.file={tmp_path / 'prometheus.yml'}",
             f"--storage.tsdb.path={tmp_path / 'tsdb'}",
             f"--web.listen-address=127.0.0.1:{prometheus_port}"],
            stdout=log, stderr=subprocess.STDOUT)
    try:
        query = urllib.parse.urlencode({"query": 'zelvo_objects{job="zelvo"}'})
        url = f"http://127.0.0.1:{prometheus_port}/api/v1/query?{query}"
        result = []
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and not result:
            time.sleep(0.5)
            try:
                with urllib.request.urlopen(url, timeout=5) as response:
                    answer = json.load(response)
            except (OSError, ValueError):
                continue  # not listening yet, or still starting (a body that is not JSON)
            assert answer["status"] == "success"
            result = answer["data"]["result"]
        assert result, "Prometheus never scraped the endpoint:\n" + prometheus_log.read_text()
        assert result[0]["metric"]["instance"] == f"127.0.0.1:{metrics_port}"
        assert result[0]["value"][1] == "5"
    finally:
        prometheus.terminate()
        try:
            prometheus.wait(timeout=30)
        except subprocess.TimeoutExpired:
            prometheus.kill()
            prometheus.wait()
    assert child.stop() == ["main", 0]


# ---- bad settings ----------------------------------------------------------------------------

@pytest.fixture
def busy_port():
    """A port that something listens on."""
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        yield listener.getsockname()[1]


BAD_SETTINGS = [
    # (case, settings, port in use, failing step, setting named in the log)
    ("not http", {"metrics_url": "ftp://127.0.0.1:9464/metrics"}, "setup", "metrics_url"),
    ("no port", {"metrics_url": "http://127.0.0.1/metrics"}, "setup", "metrics_url"),
    ("port out of range", {"metrics_url": "http://127.0.0.1:70000/metrics"}, "setup",
     "metrics_url"),
    ("path with a query", {"metrics_url": "http://127.0.0.1:9464/metrics?x=1"}, "setup",
     "metrics_url"),
    ("metrics port in use", {"metrics_url": "http://127.0.0.1:{busy}/metrics"}, "main",
     "metrics_url"),
    ("events without endpoint", {"kv_events_enable": True}, "setup", "kv_events_endpoint"),
    ("events queue of 0", {"kv_events_enable": True, "kv_events_endpoint": "tcp://127.0.0.1:1",
                           "kv_events_queue_capacity": 0}, "setup", "kv_events_queue_capacity"),
    ("endpoint transport unknown", {"kv_events_enable": True,
                                    "kv_events_endpoint": "carrier-pigeon://home"}, "main",
     "kv_events_endpoint"),
    ("endpoint not an address", {"kv_events_enable": True,
                                 "kv_events_endpoint": "tcp://256.1.1.1:5557"}, "main",
     "kv_events_endpoint"),
    ("endpoint port in use", {"kv_events_enable": True,
                              "kv_events_endpoint": "tcp://127.0.0.1:{busy}"}, "main",
     "kv_events_endpoint"),
]


@pytest.mark.parametrize("case,settings,step,setting", BAD_SETTINGS,
                         ids=[case[0] for case in BAD_SETTINGS])
def test_bad_settings_answer_an_error_naming_the_setting(service, busy_port, case, settings,
                                                         step, setting):
    settings = {name: value.format(busy=busy_port) if isinstance(value, str) else value
                for name, value in settings.items()}
    child = service(**settings)
    setup, running = child.start()
    if step == "setup":
        assert setup == -22
    else:
        assert (setup, running) == (0, ["main", -22])
    child.process.wait(timeout=ANSWER_TIMEOUT_S)
    log = child.whole_log()
    assert re.search(r"\[error\].*" + re.escape(setting), log), log


# ---- KV-cache events -------------------------------------------------------------------------

class BlockStored(msgspec.Struct, tag=True, tag_field="type", kw_only=True,
                  forbid_unknown_fields=True):
    block_hashes: List[Union[int, str]]
    parent_block_hash: Union[int, str, None]
    token_ids: List[int]
    block_size: Optional[int] = None  # left out when kv_events_block_size is 0
    lora_id: Optional[int]
    medium: Optional[str]
    lora_name: Optional[str]


class BlockRemoved(msgspec.Struct, tag=True, tag_field="type", forbid_unknown_fields=True):
    block_hashes: List[Union[int, str]]
    medium: Optional[str]


class AllBlocksCleared(msgspec.Struct, tag=True, tag_field="type", forbid_unknown_fields=True):
    pass


class KVEventBatch(msgspec.Struct, forbid_unknown_fields=True):
    ts: float
    events: List[Union[BlockStored, BlockRemoved, AllBlocksCleared]]


DECODER = msgspec.msgpack.Decoder(KVEventBatch)


def block_hash(key, as_int):
    """The hash rule: trailing hex digits after the last separator, else xxHash64 of the key."""
    tail = re.split(r"[/@:_]", key)[-1]
    if len(tail) >= 16 and re.fullmatch(r"[0-9a-fA-F]+", tail):
        return int(tail[-16:], 16) if as_int else tail.lower()
    digest = xxhash.xxh64(key.encode(), seed=0)
    return digest.intdigest() if as_int else digest.hexdigest()


class Subscriber:
    def __init__(self, endpoint, options=None):
        self.context = zmq.Context()
        self.socket = self.context.socket(zmq.SUB)
        for option, value in (options or {}).items():
            self.socket.setsockopt(option, value)
        self.socket.connect(endpoint)
        self.socket.setsockopt(zmq.SUBSCRIBE, b"kv@")
        self.messages = []  # (topic, seq, batch)

    def receive(self, timeout_ms):
        if not self.socket.poll(timeout_ms):
            return False
        topic, seq, payload = self.socket.recv_multipart()
        assert len(seq) == 8
        self.messages.append((topic.decode(), int.from_bytes(seq, "big"), DECODER.decode(payload)))
        return True

    def drain(self, quiet_ms=1500):
        while self.receive(quiet_ms):
            pass

    def close(self):
        self.socket.close(linger=0)
        self.context.term()


@pytest.fixture
def subscriber():
    made = []

    def make(endpoint, options=None):
        made.append(Subscriber(endpoint, options))
        return made[-1]

    yield make
    for one in made:
        one.close()


def wait_for_first_event(child, sub):
    """Puts probe objects until the subscriber hears one (ZeroMQ connects in the background);
    answers how many probe puts it took."""
    for attempt in range(100):
        assert child.call("put", "probe", f"probe/{attempt}", 1) == 0
        if sub.receive(200):
            return attempt + 1
    raise AssertionError("the subscriber never heard an event")


HASH_KEYS = [
    "layer0/00c0ffee00c0ffee00c0ffee",  # 24 digits: int of the last 16, text of all 24
    "layer1@ABCDEF0123456789",  # upper-case digits
    "0123456789abcdef",  # the whole key is the digits
    "plain-key",  # no digits: xxHash64
    "x0123456789abcdef0",  # digits, but not all of the text after the last separator
    "a:short_abc123",  # too few digits
    "z_0123456789abcdefg",  # a non-digit at the end
]


@pytest.mark.parametrize(
    "hash_as_int,block_size,tenant",
    [(True, 16, ""), (False, 0, "tenant-7")],
    ids=["int hashes", "text hashes, no block size, tenant"])
def test_events_of_a_scripted_sequence(service, subscriber, hash_as_int, block_size, tenant):
    port = free_port()
    endpoint = f"tcp://127.0.0.1:{port}"
    metrics_port = free_port()
    child = service(kv_events_enable=True, kv_events_endpoint=endpoint,
                    kv_events_model_name="llama", kv_events_tenant_id=tenant,
                    kv_events_block_size=block_size, kv_events_hash_as_int=hash_as_int,
                    metrics_url=f"http://127.0.0.1:{metrics_port}/metrics")
    assert child.start() == (0, ["running"])
    # Small tiers everywhere but "evict", so that its large objects have nowhere else to go.
    for name, local in [("probe", {"dram_size": "64KB"}), ("hash", {"dram_size": "64KB"}),
                        ("evict", {"dram_size": "1MB"}),
                        ("gone", {"dram_size": "0", "hbm_size": "64KB"})]:
        assert child.call("open", name, dict(local, backend_id=name)) == 0
    sub = subscriber(endpoint)
    probes = wait_for_first_event(child, sub)

    for key in HASH_KEYS:
        assert child.call("put", "hash", key, 100) == 0
    assert child.call("remove", "hash", "plain-key") == 0
    big = 400 << 10
    for key in ["evict/0", "evict/1", "evict/2"]:  # the third evicts the first
        assert child.call("put", "evict", key, big) == 0
    assert [child.call("exists", "evict", f"evict/{i}") for i in range(3)] == [0, 1, 1]
    assert child.call("put", "gone", "dev/00000000000000aa", 100) == 0
    assert child.call("close", "gone") == 0  # its object goes with it
    assert child.call("remove_all", "hash") == 0
    sub.drain()
    metrics = scrape(metrics_port)
    assert child.stop() == ["main", 0]

    # Sequence numbers start at 0 and have no gap; the first batch heard is the last probe's.
    seqs = [seq for _, seq, _ in sub.messages]
    assert seqs == list(range(probes - 1, probes - 1 + len(seqs)))
    suffix = f"@llama@{tenant}" if tenant else "@llama"

    def stored(key, medium):
        return (f"kv@{{}}{suffix}", BlockStored(
            block_hashes=[block_hash(key, hash_as_int)], parent_block_hash=None, token_ids=[],
            block_size=block_size if block_size else None, lora_id=None, medium=medium,
            lora_name=None))

    def removed(key, medium):
        return (f"kv@{{}}{suffix}", BlockRemoved(block_hashes=[block_hash(key, hash_as_int)],
                                                  medium=medium))

    def on(backend, event):
        return (event[0].format(backend), event[1])

    heard = [(topic, event) for topic, _, batch in sub.messages for event in batch.events]
    assert heard[0] == on("probe", stored(f"probe/{probes - 1}", "CPU"))
    expected = (
        [on("hash", stored(key, "CPU")) for key in HASH_KEYS]
        + [on("hash", removed("plain-key", "CPU"))]
        + [on("evict", stored("evict/0", "CPU")), on("evict", stored("evict/1", "CPU")),
           on("evict", removed("evict/0", "CPU")), on("evict", stored("evict/2", "CPU"))]
        + [on("gone", stored("dev/00000000000000aa", "GPU")),
           on("gone", removed("dev/00000000000000aa", "GPU"))]
    )
    assert heard[1:1 + len(expected)] == expected
    # remove_all: one clear on the topic of every backend still joined, in any order.
    clears = heard[1 + len(expected):]
    assert sorted(clears, key=lambda item: item[0]) == [
        (f"kv@{backend}{suffix}", AllBlocksCleared()) for backend in ["evict", "hash", "probe"]]
    # Every batch holds events of one topic, and says when it was cut.
    assert all(batch.ts > 1.5e9 for _, _, batch in sub.messages)
    assert sample(metrics, "zelvo_kv_events_dropped_total") == 0
    assert sample(metrics, "zelvo_evictions_total") == 1
    assert sample(metrics, "zelvo_evicted_bytes_total") == big
    assert sample(metrics, "zelvo_lost_objects_total") == 1
    assert sample(metrics, "zelvo_clients_lost_total") == 1


def test_a_slow_subscriber_makes_the_queue_drop_batches_not_puts(service, subscriber):
    port = free_port()
    endpoint = f"tcp://127.0.0.1:{port}"
    metrics_port = free_port()
    child = service(kv_events_enable=True, kv_events_endpoint=endpoint,
                    kv_events_model_name="m", kv_events_queue_capacity=2,
                    metrics_url=f"http://127.0.0.1:{metrics_port}/metrics")
    assert child.start() == (0, ["running"])
    assert child.call("open", "probe", {"backend_id": "probe", "dram_size": "64KB"}) == 0
    assert child.call("open", "bulk", {"backend_id": "bulk", "dram_size": "64MB"}) == 0
    # The subscriber takes at most one message into its queue and a small socket buffer, and
    # reads nothing while the puts run.
    sub = subscriber(endpoint, {zmq.RCVHWM: 1, zmq.RCVBUF: 4096})
    probes = wait_for_first_event(child, sub)
    count = 200_000
    assert child.call("puts", "bulk", "k/", count, 1) == 0  # no put failed
    sub.drain()
    metrics = scrape(metrics_port)
    assert child.stop() == ["main", 0]

    dropped = sample(metrics, "zelvo_kv_events_dropped_total")
    published = sample(metrics, "zelvo_kv_events_published_total")
    assert dropped > 0
    heard = sum(len(batch.events) for _, _, batch in sub.messages)
    # Every event was either sent (and heard: nothing is lost after the queue) or dropped.
    assert published == probes + count - dropped
    assert heard == published - (probes - 1)
    # Dropped batches show as gaps in the sequence numbers, and only there.
    seqs = [seq for _, seq, _ in sub.messages]
    assert seqs == sorted(seqs) and len(set(seqs)) == len(seqs)
    assert seqs[-1] - seqs[0] + 1 > len(seqs)
    assert "kv_events_queue_capacity" in child.whole_log()


def test_a_killed_client_s_objects_are_reported_removed(tmp_path, subscriber):
    """Across processes: a client of a tcp:// meta service is killed; its objects leave with
    BlockRemoved events on its backend's topic, and the metrics count the lost client."""
    from processes import Client, MetaService

    endpoint = f"tcp://127.0.0.1:{free_port()}"
    metrics_port = free_port()
    meta = MetaService(str(tmp_path / "meta.log"), kv_events_enable=True,
                       kv_events_endpoint=endpoint, kv_events_model_name="m",
                       metrics_url=f"http://127.0.0.1:{metrics_port}/metrics").start()
    victim = keeper = None
    try:
        sub = subscriber(endpoint)
        victim = Client(meta.url, backend_id="victim")
        keeper = Client(meta.url, backend_id="keeper")
        assert (victim.init_status, keeper.init_status) == (0, 0)
        # The subscriber connects in the background: probe until it hears a put.
        for attempt in range(100):
            assert keeper.run("result = store.put(key, b'p')", key=f"probe/{attempt}") == 0
            if sub.receive(200):
                break
        else:
            raise AssertionError("the subscriber never heard an event")
        keys = ["victim/a", "victim/b"]
        for key in keys:
            assert victim.run("result = store.put(key, b'x' * 1000)", key=key) == 0
        victim.kill()
        deadline = time.monotonic() + 10
        removed = []
        while time.monotonic() < deadline and len(removed) < len(keys):
            if not sub.receive(200):
                continue
            topic, _, batch = sub.messages[-1]
            removed += [(topic, event.block_hashes[0]) for event in batch.events
                        if isinstance(event, BlockRemoved)]
        assert sorted(removed) == sorted(("kv@victim@m", block_hash(k, True)) for k in keys)
        assert keeper.run("result = store.batch_is_exist(keys)", keys=keys) == [0, 0]
        text = scrape(metrics_port)
        assert sample(text, "zelvo_clients_lost_total") == 1
        assert sample(text, "zelvo_clients") == 1
    finally:
        if keeper is not None:
            keeper.close()
        meta.stop()
