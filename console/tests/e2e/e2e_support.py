"""Helpers of the console's end-to-end tests: the sample host, the console's --exec form, and
an agent written here that speaks the frame protocol (and breaks it on purpose)."""
import os
import signal
import socket
import struct
import subprocess
import sys
import time

import pytest

PORT = 7002
HEADER = struct.Struct(">IHHIII")
MAGIC = 0x4B54524D
HELLO, ACCEPT, EXEC, OUTPUT, DONE, INPUT, INPUT_REPLY, CLOSE = range(2, 10)
# An agent reconnects about once a second; this bounds every wait for one to show up.
JOIN_WAIT = 5


def console_env(home):
    env = dict(os.environ)
    env.update(HOME=str(home), TERM="xterm", LC_ALL="C")
    return env


class Host:
    def __init__(self, binary, agent_id, name):
        self.id = agent_id
        self.name = name
        self.proc = subprocess.Popen([binary, "--id", str(agent_id), "--name", name],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    def stop(self):
        """Stops the host as a person would; a clean stop exits 0."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(timeout=10)
        finally:
            self.proc.stderr.close()


def run_exec(consolet_bin, line, *args, stdin=b"", timeout=30):
    """Runs consolet --exec LINE and returns the finished process (stdout/stderr as bytes)."""
    return subprocess.run([consolet_bin, "--exec", line, *args], input=stdin,
                          capture_output=True, timeout=timeout)


class FakeAgent:
    """An agent written here: it speaks the protocol frame by frame, or breaks it."""

    def __init__(self, agent_id=900, name="fake", hello=True):
        self.id = agent_id
        self.name = name
        deadline = time.monotonic() + JOIN_WAIT
        while True:
            try:
                self.sock = socket.create_connection(("127.0.0.1", PORT), timeout=5)
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
        if hello:
            self.send(HELLO, 0, name.encode())
            kind, _, _, _ = self.recv()
            assert kind == ACCEPT

    def send(self, kind, seq, payload=b"", *, magic=MAGIC, version=1, length=None):
        length = len(payload) if length is None else length
        self.sock.sendall(HEADER.pack(magic, version, kind, seq, self.id, length) + payload)

    def send_raw(self, data):
        self.sock.sendall(data)

    def _exact(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise EOFError("the console closed the connection")
            data += chunk
        return data

    def recv(self, timeout=10):
        """The next frame from the console as (type, seq, agent_id, payload)."""
        self.sock.settimeout(timeout)
        magic, version, kind, seq, agent_id, length = HEADER.unpack(self._exact(HEADER.size))
        assert (magic, version) == (MAGIC, 1)
        return kind, seq, agent_id, self._exact(length)

    def closed_by_peer(self, timeout=10):
        """True when the console ends the connection (reading whatever comes before)."""
        self.sock.settimeout(timeout)
        try:
            while self.sock.recv(65536):
                pass
        except ConnectionResetError:
            pass
        return True

    def close(self):
        self.sock.close()


# Run as a child process: an agent of another user (see the ownership test).
FOREIGN_AGENT = r"""
import os, socket, struct, time
os.setgid(65534); os.setuid(65534)
deadline = time.monotonic() + 5
while True:
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        s.connect(("127.0.0.1", 7002)); break
    except OSError:
        s.close()
        if time.monotonic() > deadline: raise
        time.sleep(0.05)
s.sendall(struct.pack(">IHHIII", 0x4B54524D, 1, 2, 0, 77, 7) + b"foreign")
s.settimeout(5)
try:
    print("accepted" if s.recv(20) else "closed", flush=True)
except ConnectionResetError:
    print("closed", flush=True)
"""


def start_foreign_agent():
    if os.geteuid() != 0:
        pytest.fail("making an agent of another user needs root (run the suite as "
                    "scripts/in-netns.sh does)")
    return subprocess.Popen([sys.executable, "-c", FOREIGN_AGENT], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
