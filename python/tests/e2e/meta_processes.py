"""Helpers of the end-to-end tests that start a meta service and its clients as processes of
their own: the `zelvo-meta` command, client processes that report what their calls answered, and
a test CA made with the openssl command."""
import json
import os
import queue
import shutil
import signal
import socket
import subprocess
import sys
import textwrap
import threading
import time

import _pyzvo

STARTUP_S = 30  # generous: a loaded CI machine starts Python and gRPC slowly


def free_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def meta_command():
    """The installed console script when _pyzvo is the installed package, else the module the
    script runs (a build directory on PYTHONPATH)."""
    script = os.path.join(os.path.dirname(sys.executable), "zelvo-meta")
    if os.path.exists(script) and "site-packages" in _pyzvo.__file__:
        return [script]
    return [sys.executable, "-m", "zvo_meta_cli"]


class Service:
    """A `zelvo-meta` process; its merged output is collected line by line."""

    def __init__(self, *flags):
        self.lines = []
        self._fresh = queue.Queue()
        self.process = subprocess.Popen(meta_command() + list(flags), stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, text=True)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.append(line.rstrip("\n"))
            self._fresh.put(line)
        self._fresh.put(None)

    def output(self):
        return "\n".join(self.lines)

    def wait_for(self, text, timeout=STARTUP_S):
        """True once a line containing `text` was printed (False when the process ended)."""
        deadline = time.monotonic() + timeout
        if any(text in line for line in self.lines):
            return True
        while time.monotonic() < deadline:
            try:
                line = self._fresh.get(timeout=0.1)
            except queue.Empty:
                continue
            if line is None:
                return any(text in line for line in self.lines)
            if text in line:
                return True
        raise AssertionError(f"no line with {text!r} in time; output:\n{self.output()}")

    def stop(self, sig=signal.SIGTERM, timeout=STARTUP_S):
        if self.process.poll() is None:
            self.process.send_signal(sig)
        try:
            code = self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.kill()  # never left running behind a failed test
            raise
        self._reader.join(timeout=5)
        self.process.stdout.close()
        return code

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self._reader.join(timeout=5)
        self.process.stdout.close()


def serve(*flags):
    """A running service: started with `flags`, listening."""
    service = Service(*flags)
    try:
        service.wait_for("meta service listening on")
    except BaseException:
        service.kill()
        raise
    return service


# A client process: joins with the settings given, runs a few calls, prints one JSON line of
# answers (prefix @) and closes.
CLIENT = textwrap.dedent(
    """
    import json, os, sys, time
    import _pyzvo

    settings, actions = json.loads(sys.argv[1]), json.loads(sys.argv[2])
    config = _pyzvo.LocalConfig()
    for name, value in settings.items():
        setattr(config, name, value)
    store = _pyzvo.DistributedObjectStore()
    report = {"setup": store.setup(config)}
    report["init"] = store.init(0)
    if report["init"] == 0:
        for action in actions:
            if action[0] == "put":
                report["put " + action[1]] = store.put(action[1], action[2].encode())
            elif action[0] == "get":
                value = store.get(action[1])
                report["get " + action[1]] = value.decode() if isinstance(value, bytes) else value
            elif action[0] == "touch":        # tells the test this point is reached
                open(action[1], "w").close()
            elif action[0] == "wait_for":     # until the test says go on
                deadline = time.monotonic() + 60
                while not os.path.exists(action[1]) and time.monotonic() < deadline:
                    time.sleep(0.02)
        report["close"] = store.close()
    print("@" + json.dumps(report), flush=True)
    """
)


def start_client(url, actions=(), **settings):
    """A client process on `url` running `actions`; finish it with client_report."""
    config = {"meta_service_url": url, "dram_size": "16MB", "client_retry_milliseconds": 1500,
              "client_timeout_seconds": 5}
    config.update(settings)
    return subprocess.Popen([sys.executable, "-c", CLIENT, json.dumps(config),
                             json.dumps(list(actions))],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def client_report(client, timeout=STARTUP_S):
    """The finished client's report (a dict of answers) and its output."""
    try:
        stdout, stderr = client.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        client.kill()
        stdout, stderr = client.communicate()
        raise AssertionError(f"client did not finish in time\n{stdout}\n{stderr}")
    reports = [line[1:] for line in stdout.splitlines() if line.startswith("@")]
    assert client.returncode == 0 and reports, (
        f"client exited {client.returncode}\n{stdout}\n{stderr}")
    return json.loads(reports[-1]), stdout + stderr


def run_client(url, actions=(), **settings):
    """Runs a client process on `url` to its end; its report and its output."""
    return client_report(start_client(url, actions, **settings))


def wait_for_file(path, client, timeout=STARTUP_S):
    deadline = time.monotonic() + timeout
    while not os.path.exists(path):
        if client.poll() is not None or time.monotonic() > deadline:
            report = client_report(client)
            raise AssertionError(f"the client did not reach {path}: {report}")
        time.sleep(0.02)


# ---- a test CA ---------------------------------------------------------------------------------

CA_CONFIG = """
[ ca ]
default_ca = test_ca
[ test_ca ]
dir = {dir}
database = $dir/index.txt
certificate = $dir/ca.pem
private_key = $dir/ca.key
crlnumber = $dir/crlnumber
new_certs_dir = $dir
serial = $dir/serial
default_md = sha256
default_crl_days = 1
policy = any
[ any ]
commonName = supplied
"""


def openssl(*args, cwd):
    tool = shutil.which("openssl")
    assert tool, "the openssl command is needed (scripts/install-system-deps.sh installs it)"
    done = subprocess.run([tool, *args], cwd=cwd, capture_output=True, text=True)
    assert done.returncode == 0, f"openssl {' '.join(args)}:\n{done.stderr}"


class CertificateAuthority:
    """A CA in `directory` that signs certificates with EC keys."""

    def __init__(self, directory, name="ca"):
        self.dir = str(directory)
        os.makedirs(self.dir, exist_ok=True)
        self.name = name
        openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
                "-subj", f"/CN=zelvo test {name}", cwd=self.dir)
        with open(os.path.join(self.dir, "ca.cnf"), "w") as out:
            out.write(CA_CONFIG.format(dir=self.dir))
        open(os.path.join(self.dir, "index.txt"), "w").close()
        with open(os.path.join(self.dir, "crlnumber"), "w") as out:
            out.write("01\n")
        self.ca = os.path.join(self.dir, "ca.pem")

    def path(self, name):
        return os.path.join(self.dir, name)

    def issue(self, name, ip=None):
        """A key and certificate `name`.key / `name`.pem; with `ip`, valid for that address."""
        openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                "-keyout", f"{name}.key", "-out", f"{name}.csr", "-subj", f"/CN={name}",
                cwd=self.dir)
        extensions = f"{name}.ext"
        with open(self.path(extensions), "w") as out:
            out.write(f"subjectAltName=IP:{ip}\n" if ip else "basicConstraints=CA:FALSE\n")
        openssl("x509", "-req", "-in", f"{name}.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                "-CAcreateserial", "-out", f"{name}.pem", "-days", "2", "-extfile", extensions,
                cwd=self.dir)
        return self.path(f"{name}.pem"), self.path(f"{name}.key")

    def revoke(self, name):
        """Revokes `name` and writes the CA's revocation list; its path."""
        openssl("ca", "-config", "ca.cnf", "-revoke", f"{name}.pem", cwd=self.dir)
        openssl("ca", "-config", "ca.cnf", "-gencrl", "-out", "crl.pem", cwd=self.dir)
        return self.path("crl.pem")

    def encrypt_key(self, name, passphrase):
        """`name`.key encrypted under `passphrase`; the new key's path."""
        with open(self.path("plain-pass"), "w") as out:
            out.write(passphrase)
        openssl("pkey", "-in", f"{name}.key", "-aes256", "-passout", "file:plain-pass",
                "-out", f"{name}.enc.key", cwd=self.dir)
        os.remove(self.path("plain-pass"))
        return self.path(f"{name}.enc.key")
