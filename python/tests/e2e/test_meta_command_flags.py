"""`zelvo-meta` as people run it: with no flags it serves other processes on a documented
loopback address, every MetaConfig member the service uses has a flag named after it, and bad
values end the command at once with a clear message and a non-zero status."""
import json
import os
import re
import subprocess
import sys
import textwrap
import time
import urllib.request

import pytest
import zmq

import _pyzvo
from processes import (MetaProcess, STARTUP_S, free_port, meta_command, run_client, serve)

DEFAULT_URL = "tcp://127.0.0.1:50051"
REPO = __file__.rsplit("/python/tests/", 1)[0]


def _help():
    done = subprocess.run(meta_command() + ["--help"], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return done.stdout


def _members(cls):
    return sorted(name for name, value in vars(cls).items() if isinstance(value, property))


def test_every_meta_config_member_has_its_flag_or_is_named_as_unused():
    text = _help()
    flat = re.sub(r"\s+", " ", text)
    unused = re.search(r"not used by this build \(no flags\): ([^.]*)\.", flat)
    assert unused, text
    unused = {name.strip() for name in unused.group(1).split(",")}
    missing = []
    for member in _members(_pyzvo.MetaConfig):
        flag = "--" + member.replace("_", "-")
        has_flag = re.search(rf"(^|[\s,\[])({re.escape(flag)})([\s,\]]|$)", text, re.M)
        if bool(has_flag) == (member in unused):
            missing.append(member)
    assert not missing, f"neither one flag nor named unused (or both): {missing}"
    assert DEFAULT_URL in text  # the default address is documented where people look


def test_without_url_it_serves_other_processes_on_the_documented_address():
    # The default port is fixed: run the service and its clients in a private network namespace
    # (scripts/in-netns.sh), so nothing else on this machine can hold the port or see it.
    if os.geteuid() != 0 or subprocess.run(["unshare", "-n", "true"]).returncode != 0:
        pytest.skip("needs a private network namespace (root, unshare): the default port is "
                    "fixed")
    driver = textwrap.dedent(f"""
        import json, os, sys, tempfile
        sys.path.insert(0, {REPO + '/python/tests/e2e'!r})
        from processes import client_report, run_client, serve, start_client, wait_for_file
        service = serve()
        scratch = tempfile.mkdtemp()
        ready, done = os.path.join(scratch, "ready"), os.path.join(scratch, "done")
        try:
            # The writer stays joined (its memory holds the object) while the reader reads.
            writer = start_client({DEFAULT_URL!r}, [("put", "k", "from another process"),
                                                   ("touch", ready), ("wait_for", done)])
            wait_for_file(ready, writer)
            reader, _ = run_client({DEFAULT_URL!r}, [("get", "k")])
            open(done, "w").close()
            writer = client_report(writer)[0]
        finally:
            status = service.stop()
        print("@" + json.dumps({{"writer": writer, "reader": reader, "status": status,
                                "output": service.output()}}))
    """)
    done = subprocess.run([f"{REPO}/scripts/in-netns.sh", sys.executable, "-c", driver],
                          capture_output=True, text=True, timeout=120)
    reports = [line[1:] for line in done.stdout.splitlines() if line.startswith("@")]
    assert done.returncode == 0 and reports, done.stdout + done.stderr
    report = json.loads(reports[-1])
    assert report["writer"]["put k"] == 0
    assert report["reader"]["get k"] == "from another process"
    assert report["status"] == 0, report["output"]
    assert f"LocalConfig.meta_service_url = \"{DEFAULT_URL}\"" in report["output"]
    assert "meta service listening on 127.0.0.1:50051" in report["output"]


def test_a_local_url_is_still_served_and_says_no_other_process_can_join():
    service = MetaProcess()
    service.start_process(meta_command() + ["--url", "local://alone"])
    try:
        assert service.wait_for("no other process can join it")
    finally:
        assert service.stop() == 0, service.output()


BAD_FLAGS = [
    (["--evict-high", "150"], 2, "150 is outside 0..100"),
    (["--evict-threshold-low", "-1"], 2, "-1 is outside 0..100"),
    (["--lease-ttl-ms", "0"], 2, "0 is outside 1.."),
    (["--log-rotation-file-size", "4096"], 2, "4096 is outside 1..2047"),
    (["--kv-events-queue-capacity", "0"], 2, "0 is outside 1.."),
    (["--kv-events-block-size", "2e3"], 2, "invalid int value: '2e3'"),
    (["--kv-events-endpoint", "tcp://127.0.0.1:1"], 2, "without --kv-events-enable"),
    (["--metrics-url", "x" * 1100], 2, "longer than the 1023 bytes"),
    (["--no-such-flag"], 2, "unrecognized arguments: --no-such-flag"),
    (["--console", "x" * 64], 2, "is not 1 to 63 printable characters"),
    (["--kv-events-enable"], 22, "kv_events_enable"),
    (["--metrics-url", "127.0.0.1:9464"], 22, "metrics_url"),
    (["--metrics-url", "http://127.0.0.1:0/metrics"], 22, "metrics_url"),
    (["--meta-service-url", "127.0.0.1:5555"], 22, "is not of the form scheme://address"),
]


@pytest.mark.parametrize("flags, status, says", BAD_FLAGS,
                         ids=[" ".join(f)[:40] for f, _, _ in BAD_FLAGS])
def test_bad_flag_values_end_the_command_with_a_clear_error(flags, status, says):
    url = [] if any("url" in f for f in flags) else ["--url", f"tcp://127.0.0.1:{free_port()}"]
    done = subprocess.run(meta_command() + url + flags, capture_output=True, text=True,
                          timeout=60)
    output = done.stdout + done.stderr
    assert done.returncode == status, output
    assert says in output
    assert "listening on" not in output


def _scrape(url, timeout=STARTUP_S):
    deadline = time.monotonic() + timeout
    while True:
        try:
            with urllib.request.urlopen(url, timeout=2) as answer:
                return answer.read().decode()
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.1)


def test_metrics_and_kv_event_flags_reach_the_service():
    url = f"tcp://127.0.0.1:{free_port()}"
    metrics = f"http://127.0.0.1:{free_port()}/metrics"
    events = f"tcp://127.0.0.1:{free_port()}"
    service = serve("--url", url, "--metrics-url", metrics, "--kv-events-enable",
                    "--kv-events-endpoint", events, "--kv-events-model-name", "demo-7b",
                    "--kv-events-tenant-id", "t1", "--no-kv-events-hash-as-int")
    context = zmq.Context()
    sub = context.socket(zmq.SUB)
    try:
        sub.connect(events)
        sub.setsockopt(zmq.SUBSCRIBE, b"kv@")
        time.sleep(0.5)  # the subscription reaches the publisher
        report, _ = run_client(url, [("put", "layer0/00000000000000000000c0ffee00c0ffee", "v")],
                               backend_id="engine-a")
        assert report["put layer0/00000000000000000000c0ffee00c0ffee"] == 0
        assert sub.poll(10_000), "no KV-cache event arrived"
        topic, _, payload = sub.recv_multipart()
        assert topic == b"kv@engine-a@demo-7b@t1"
        assert b"00000000000000000000c0ffee00c0ffee" in payload  # hashes as text
        assert "zelvo_puts_total 1" in _scrape(metrics)
    finally:
        sub.close(linger=0)
        context.term()
        assert service.stop() == 0, service.output()
