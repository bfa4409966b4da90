"""Real processes for the multi-process tests: a meta service, and store clients that run code
the test sends them.

A client is a Python subprocess holding one DistributedObjectStore (`store`) joined to a meta
service over tcp://. `client.run(code, **names)` executes `code` there, with `names` bound, and
answers the value the code leaves in `result`; an exception there is raised here. Messages are
length-prefixed pickles over the subprocess's standard input and output, so bytes and numpy
arrays travel as they are.
"""
import os
import pickle
import signal
import socket
import struct
import subprocess
import sys
import time

_WORKER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "store_worker.py")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, process, seconds=20):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise RuntimeError(f"meta service exited with {process.returncode}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return
        except OSError:
            time.sleep(0.05)
    raise TimeoutError(f"nobody listens on port {port}")


class MetaService:
    """`MetaService.main()` in a process of its own, serving tcp://127.0.0.1:PORT."""

    def __init__(self, log_path, port=None, **settings):
        self.port = port or free_port()
        self.url = f"tcp://127.0.0.1:{self.port}"
        self.log_path = log_path
        self.settings = settings
        self.process = None

    def start(self):
        lines = ["import _pyzvo, sys", "c = _pyzvo.MetaConfig()",
                 f"c.meta_service_url = {self.url!r}"]
        lines += [f"c.{name} = {value!r}" for name, value in self.settings.items()]
        lines += ["assert _pyzvo.MetaService.setup(c) == 0",
                  "sys.exit(_pyzvo.MetaService.main())"]
        with open(self.log_path, "ab") as log:
            self.process = subprocess.Popen([sys.executable, "-c", "\n".join(lines)],
                                            stdout=log, stderr=subprocess.STDOUT)
        wait_for_port(self.port, self.process)
        return self

    def stop(self):
        """SIGTERM; answers the exit status."""
        if self.process is None or self.process.poll() is not None:
            return self.process.returncode if self.process else None
        self.process.send_signal(signal.SIGTERM)
        return self.process.wait(timeout=20)

    def kill(self):
        self.process.kill()
        self.process.wait(timeout=20)

    def log_text(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode(errors="replace")


class RemoteError(Exception):
    pass


class Client:
    """A store client in a process of its own."""

    def __init__(self, url, dram_size="16MB", init_bm=True, **settings):
        self.process = subprocess.Popen([sys.executable, _WORKER], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE)
        settings = dict(settings, meta_service_url=url, dram_size=dram_size)
        self.init_status = self.run(
            "config = _pyzvo.LocalConfig()\n"
            "for name, value in settings.items(): setattr(config, name, value)\n"
            "store = _pyzvo.DistributedObjectStore()\n"
            "assert store.setup(config) == 0\n"
            "result = store.init(0, init_bm)", settings=settings, init_bm=init_bm)

    @property
    def pid(self):
        return self.process.pid

    def run(self, code, timeout=60, **names):
        self.send(code, **names)
        return self.answer(timeout)

    def send(self, code, **names):
        """Starts `code` without waiting for it (answer() collects its result)."""
        payload = pickle.dumps((code, names))
        self.process.stdin.write(struct.pack("<Q", len(payload)) + payload)
        self.process.stdin.flush()

    def answer(self, timeout=60):
        header = self._read(8, timeout)
        ok, value = pickle.loads(self._read(struct.unpack("<Q", header)[0], timeout))
        if not ok:
            raise RemoteError(value)
        return value

    def _read(self, size, timeout):
        data = b""
        deadline = time.monotonic() + timeout
        while len(data) < size:
            if time.monotonic() > deadline:
                raise TimeoutError("client did not answer")
            chunk = os.read(self.process.stdout.fileno(), size - len(data))
            if not chunk:
                raise RemoteError(f"client exited with {self.process.wait()}")
            data += chunk
        return data

    def kill(self):
        """SIGKILL, as a crash would."""
        self.process.kill()
        self.process.wait(timeout=20)
        self._close_pipes()

    def _close_pipes(self):
        for pipe in (self.process.stdin, self.process.stdout):
            try:
                pipe.close()
            except BrokenPipeError:
                pass

    def close(self):
        if self.process.poll() is None:
            try:
                self.run("store.close()\nresult = None", timeout=30)
            except (RemoteError, TimeoutError, BrokenPipeError):
                pass
            try:
                self.process.stdin.close()
            except BrokenPipeError:
                pass
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self._close_pipes()


def shm_files_of(pid):
    """Shared-memory segment files a process made."""
    return [name for name in os.listdir("/dev/shm") if name.startswith(f"zelvo-{pid}-")]
