"""Engines against the real store: vLLM (CPU build) and LMCache in the engines venv
(scripts/engines-venv.sh, `make test-engines`), with a meta service and a keeper process.

Nothing is downloaded: the model is a tiny Llama with random weights made here, and prompts are
token ids. Engines start one at a time (each takes most of a minute on a busy 2-core machine).
"""
import json
import os
import subprocess
import sys
import threading
import time

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))
sys.path.insert(0, HERE)

from processes import Client, MetaProcess, free_port, serve  # noqa: E402
from tiny_model import make_tiny_llama  # noqa: E402

ENGINE_START_S = 900  # a loaded CI machine imports vLLM and starts an engine slowly
MODEL_TAG = "tiny-llama-test"
BLOCK = 32            # the CPU attention kernels take block sizes in multiples of 32


@pytest.fixture(scope="session")
def tiny_model(tmp_path_factory):
    return make_tiny_llama(str(tmp_path_factory.mktemp("model") / "tiny-llama"))


class Engine:
    """engine_proc.py in a process of its own (see there)."""

    def __init__(self, model, connector=None, **spec):
        spec = dict(spec, model=model, connector=connector)
        self.stderr_lines = []
        self.process = subprocess.Popen(
            [sys.executable, os.path.join(HERE, "engine_proc.py"), json.dumps(spec)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self._err = threading.Thread(target=self._read_err, daemon=True)
        self._err.start()
        self.ready = self._line(ENGINE_START_S)

    def _read_err(self):
        for line in self.process.stderr:
            self.stderr_lines.append(line.rstrip("\n"))

    def log(self, last=60):
        return "\n".join(self.stderr_lines[-last:])

    def _line(self, timeout):
        result = {}

        def read():
            for line in self.process.stdout:
                if line.startswith("@@answer "):
                    result["line"] = line[len("@@answer "):]
                    return
                self.stderr_lines.append(line.rstrip("\n"))

        reader = threading.Thread(target=read, daemon=True)
        reader.start()
        reader.join(timeout)
        line = result.get("line")
        if not line:
            self.kill()
            raise AssertionError(f"engine gave no answer within {timeout} s; its log:\n"
                                 f"{self.log()}")
        return json.loads(line)

    def ask(self, prompt, max_tokens=6, timeout=300):
        self.process.stdin.write(json.dumps({"prompt": list(prompt),
                                             "max_tokens": max_tokens}) + "\n")
        self.process.stdin.flush()
        return self._line(timeout)

    def close(self, timeout=120):
        if self.process.poll() is None:
            try:
                self.process.stdin.write("\n")
                self.process.stdin.close()
                self.process.wait(timeout)
            except (BrokenPipeError, subprocess.TimeoutExpired):
                self.kill()
        self._release()

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self._release()

    def _release(self):
        self._err.join(timeout=5)
        for stream in (self.process.stdin, self.process.stdout, self.process.stderr):
            try:
                stream.close()
            except (BrokenPipeError, OSError):
                pass


class Keeper(MetaProcess):
    """python -m zelvo.keeper: the client whose memory holds the engines' blocks."""

    def __init__(self, url, dram_size="256MB"):
        super().__init__()
        self.start_process([sys.executable, "-m", "zelvo.keeper", "--url", url,
                            "--dram-size", dram_size])
        try:
            assert self.wait_for("keeper ready"), self.output()
        except BaseException:
            self.kill()
            raise


@pytest.fixture(scope="module")
def meta():
    """A zelvo-meta process and a keeper joined to it; both stopped at the end (a test may
    kill them earlier)."""
    port = free_port()
    url = f"tcp://127.0.0.1:{port}"
    service = serve("--url", url)
    keeper = Keeper(url)
    service.url = url
    service.keeper = keeper
    yield service
    for proc in (keeper, service):
        if proc.process.poll() is None:
            proc.stop()


@pytest.fixture(scope="module")
def store_client(meta):
    """A store client of the test's own, lending no memory (to look at and remove blocks)."""
    client = Client(meta.url, init_bm=False)
    assert client.init_status == 0
    yield client
    client.close()


TIMEOUT_S = 3   # client_timeout_seconds of the engines' store clients
RETRY_S = 2     # retry_interval_seconds of the connector


def connector_settings(url, **more):
    return dict({"meta_service_url": url, "init_bm": False, "model_tag": MODEL_TAG,
                 "client_timeout_seconds": TIMEOUT_S, "client_retry_milliseconds": 500,
                 "retry_interval_seconds": RETRY_S, "log_level": "warn"}, **more)
