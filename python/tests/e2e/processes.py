"""Real processes for the multi-process and multi-host tests: meta services, and store clients.

A meta service is a process of its own: `MetaService` runs `MetaService.main()` with the settings
given, `serve(*flags)` runs the `zelvo-meta` command; both are `MetaProcess`es, whose merged
output is collected line by line.

A `Client` is a Python subprocess holding one DistributedObjectStore (`store`) joined to a meta
service over tcp://. `client.run(code, **names)` executes `code` there, with `names` bound, and
answers the value the code leaves in `result`; an exception there is raised here. Messages are
length-prefixed pickles over the subprocess's standard input and output, so bytes and numpy
arrays travel as they are. `start_client` runs a one-shot client that reports what its calls
answered.

Every process may run on a test host (`host=`, a netns_hosts.Host): it then runs under
`ip netns exec`, and whatever must reach it is checked from inside that host's namespace, since
this process cannot reach the test hosts' addresses.
"""
import json
import os
import pickle
import queue
import shutil
import signal
import socket
import struct
import subprocess
import sys
import textwrap
import threading
import time
import urllib.request

import _pyzvo

_WORKER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "store_worker.py")
STARTUP_S = 30  # generous: a loaded CI machine starts Python and gRPC slowly


def free_port():
    """A TCP port nobody listens on here (a fresh test host has every port free)."""
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def on_host(host, argv):
    """`argv` run on `host` (as it is without one)."""
    return (host.exec_prefix() if host else []) + list(argv)


# Run inside a test host: exits 0 once IP:PORT accepts a connection, 1 after SECONDS.
_PROBE = textwrap.dedent("""
    import socket, sys, time
    ip, port, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            socket.create_connection((ip, port), timeout=0.2).close()
            sys.exit(0)
        except OSError:
            time.sleep(0.05)
    sys.exit(1)
""")


def wait_for_port(ip, port, process, host=None, seconds=STARTUP_S):
    """Until something listens on ip:port, seen from `host` (or from here); fails early when
    `process` ends first."""
    if host is None:
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if process.poll() is not None:
                raise RuntimeError(f"meta service exited with {process.returncode}")
            try:
                with socket.create_connection((ip, port), timeout=0.2):
                    return
            except OSError:
                time.sleep(0.05)
        raise TimeoutError(f"nobody listens on {ip}:{port}")
    probe = subprocess.Popen(on_host(host, [sys.executable, "-c", _PROBE, ip, str(port),
                                            str(seconds)]))
    try:
        while probe.poll() is None:
            if process.poll() is not None:
                raise RuntimeError(f"meta service exited with {process.returncode}")
            time.sleep(0.05)
    finally:
        if probe.poll() is None:
            probe.kill()
        probe.wait()
    if probe.returncode != 0:
        raise TimeoutError(f"nobody listens on {ip}:{port} as seen from {host.name}")


def meta_command():
    """The installed console script when _pyzvo is the installed package, else the module the
    script runs (a build directory on PYTHONPATH)."""
    script = os.path.join(os.path.dirname(sys.executable), "zelvo-meta")
    if os.path.exists(script) and "site-packages" in _pyzvo.__file__:
        return [script]
    return [sys.executable, "-m", "zvo_meta_cli"]


class EtcdServer:
    """A one-member etcd, on loopback ports or on a test host's address (`host`), its data and
    log in `directory`, ready to serve once made; `url` is etcd://IP:PORT and `process` the
    running etcd."""

    def __init__(self, directory, host=None):
        binary = shutil.which("etcd")
        if binary is None:
            raise RuntimeError("etcd is not installed (scripts/install-system-deps.sh installs "
                               "etcd-server)")
        client, peer = free_port(), free_port()
        ip = host.ip if host else "127.0.0.1"
        self.log_path = os.path.join(str(directory), "etcd.log")
        self._log = open(self.log_path, "w")
        self.url = f"etcd://{ip}:{client}"
        self.process = subprocess.Popen(on_host(host, [
            binary, "--name", "m0", "--data-dir", os.path.join(str(directory), "etcd"),
            "--listen-client-urls", f"http://{ip}:{client}",
            "--advertise-client-urls", f"http://{ip}:{client}",
            "--listen-peer-urls", f"http://{ip}:{peer}",
            "--initial-advertise-peer-urls", f"http://{ip}:{peer}",
            "--initial-cluster", f"m0=http://{ip}:{peer}",
            "--log-level", "warn", "--logger", "zap"]),
            stdout=self._log, stderr=subprocess.STDOUT)
        if host is not None:  # not reachable from here: its port is probed from inside
            try:
                wait_for_port(ip, client, self.process, host)
            except BaseException:
                self.stop()
                raise
            return
        deadline = time.monotonic() + 30
        while True:
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{client}/health", timeout=1) as r:
                    if b'"true"' in r.read():
                        break
            except OSError:
                pass
            if time.monotonic() > deadline or self.process.poll() is not None:
                self.stop()
                raise RuntimeError("etcd did not start:\n" + open(self.log_path).read())
            time.sleep(0.1)

    def stop(self):
        if self.process.poll() is None:
            os.kill(self.process.pid, signal.SIGCONT)
            self.process.kill()
        self.process.wait()
        self._log.close()


class EtcdCluster:
    """`size` etcd members on one test host (`host`; loopback without one), each with its data
    and log in `directory`; `url` names them all (etcd://IP:P1,IP:P2,...). Members can be killed
    and started again on their data."""

    def __init__(self, directory, size=3, host=None):
        self.binary = shutil.which("etcd")
        if self.binary is None:
            raise RuntimeError("etcd is not installed (scripts/install-system-deps.sh installs "
                               "etcd-server)")
        self.directory, self.host = str(directory), host
        self.ip = host.ip if host else "127.0.0.1"
        self.ports = [(free_port(), free_port()) for _ in range(size)]
        self.initial = ",".join(f"m{i}=http://{self.ip}:{peer}"
                                for i, (_, peer) in enumerate(self.ports))
        self.url = "etcd://" + ",".join(f"{self.ip}:{client}" for client, _ in self.ports)
        self.processes = [None] * size
        self._logs = [open(os.path.join(self.directory, f"etcd{i}.log"), "a")
                      for i in range(size)]
        try:
            for i in range(size):
                self.start(i, wait=False)
            for i in range(size):
                wait_for_port(self.ip, self.ports[i][0], self.processes[i], host)
        except BaseException:
            self.stop()
            raise

    def start(self, i, wait=True):
        client, peer = self.ports[i]
        self.processes[i] = subprocess.Popen(on_host(self.host, [
            self.binary, "--name", f"m{i}",
            "--data-dir", os.path.join(self.directory, f"etcd{i}"),
            "--listen-client-urls", f"http://{self.ip}:{client}",
            "--advertise-client-urls", f"http://{self.ip}:{client}",
            "--listen-peer-urls", f"http://{self.ip}:{peer}",
            "--initial-advertise-peer-urls", f"http://{self.ip}:{peer}",
            "--initial-cluster", self.initial, "--initial-cluster-token", self.directory,
            "--initial-cluster-state", "new", "--log-level", "warn", "--logger", "zap"]),
            stdout=self._logs[i], stderr=subprocess.STDOUT)
        if wait:
            wait_for_port(self.ip, client, self.processes[i], self.host)

    def kill(self, i):
        process = self.processes[i]
        if process is not None and process.poll() is None:
            process.kill()
        if process is not None:
            process.wait()

    def stop(self):
        for i in range(len(self.processes)):
            self.kill(i)
        for log in self._logs:
            log.close()


class MetaProcess:
    """A meta service process; its merged output is collected line by line (and appended to
    `log_path` when given). `start(argv)` may run again after the process has ended."""

    def __init__(self, host=None, log_path=None):
        self.host = host
        self.log_path = log_path
        self.lines = []
        self.process = None
        self._fresh = queue.Queue()
        self._reader = None

    def start_process(self, argv):
        self.process = subprocess.Popen(on_host(self.host, argv), stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, text=True,
                                        errors="replace")
        self._reader = threading.Thread(target=self._read, args=(self.process.stdout,),
                                        daemon=True)
        self._reader.start()

    def _read(self, stream):
        log = open(self.log_path, "a") if self.log_path else None
        try:
            for line in stream:
                self.lines.append(line.rstrip("\n"))
                self._fresh.put(line)
                if log:
                    log.write(line)
                    log.flush()
        finally:
            if log:
                log.close()
            self._fresh.put(None)

    def output(self):
        return "\n".join(self.lines)

    log_text = output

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

    def _finish(self):
        self._reader.join(timeout=5)
        self.process.stdout.close()

    def stop(self, sig=signal.SIGTERM, timeout=STARTUP_S):
        """Sends `sig` (SIGTERM) and answers the exit status (None when never started)."""
        if self.process is None:
            return None
        if self.process.poll() is None:
            self.process.send_signal(sig)
        try:
            code = self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.kill()  # never left running behind a failed test
            raise
        self._finish()
        return code

    def kill(self):
        """SIGKILL, as a crash would."""
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self._finish()


class MetaService(MetaProcess):
    """`MetaService.main()` in a process of its own, serving tcp://IP:PORT: the host's address
    with `host`, else 127.0.0.1. `settings` are MetaConfig members."""

    def __init__(self, log_path=None, port=None, host=None, **settings):
        super().__init__(host, log_path)
        self.ip = host.ip if host else "127.0.0.1"
        self.port = port or free_port()
        self.url = f"tcp://{self.ip}:{self.port}"
        self.settings = settings

    def start(self):
        lines = ["import _pyzvo, sys", "c = _pyzvo.MetaConfig()",
                 f"c.meta_service_url = {self.url!r}"]
        lines += [f"c.{name} = {value!r}" for name, value in self.settings.items()]
        lines += ["assert _pyzvo.MetaService.setup(c) == 0",
                  "sys.exit(_pyzvo.MetaService.main())"]
        self.start_process([sys.executable, "-c", "\n".join(lines)])
        try:
            wait_for_port(self.ip, self.port, self.process, self.host)
        except BaseException:
            self.kill()
            raise
        return self


def serve(*flags, host=None):
    """A running `zelvo-meta` process: started with `flags`, listening."""
    service = MetaProcess(host)
    service.start_process(meta_command() + list(flags))
    try:
        service.wait_for("meta service listening on")
    except BaseException:
        service.kill()
        raise
    return service


def standby(config_store, *flags, host=None):
    """A `zelvo-meta --ha` process standing for leader on `config_store`, serving once elected
    on a port of its own (on `host`'s address with one, else 127.0.0.1); its URL is `.url`.
    Returns at once: it may still be starting."""
    service = MetaProcess(host)
    service.url = f"tcp://{host.ip if host else '127.0.0.1'}:{free_port()}"
    service.start_process(meta_command() + ["--url", service.url, "--ha", "--config-store",
                                            config_store, "--log-level", "info", *flags])
    return service


def serving(service):
    """True once the service said it serves (it was elected)."""
    return any("meta service listening on" in line for line in service.lines)


def await_one_leader(services, within):
    """The one service that serves, once one does; fails when two ever do."""
    deadline = time.monotonic() + within
    while time.monotonic() < deadline:
        leaders = [s for s in services if serving(s)]
        assert len(leaders) <= 1, [s.output() for s in services]
        if leaders:
            return leaders[0]
        time.sleep(0.05)
    raise AssertionError("no leader in time:\n" + "\n---\n".join(s.output() for s in services))


def leader_and_standby(services, within=30):
    """Of two services on one config store: the one that leads, once one does, and the other,
    once it says it stands by."""
    leader = await_one_leader(services, within)
    other = services[1 - services.index(leader)]
    other.wait_for("standing by for leadership")
    return leader, other


def holder_and_reader(config_store, explain=lambda: "", timeout_s=5):
    """Two clients that follow the leader on `config_store`: one lending memory, one without;
    both joined (else both closed, and the failure says `explain()`)."""
    holder = Client("", config_store_url=config_store, client_timeout_seconds=timeout_s)
    reader = Client("", init_bm=False, config_store_url=config_store,
                    client_timeout_seconds=timeout_s)
    if [holder.init_status, reader.init_status] != [0, 0]:
        statuses = [holder.init_status, reader.init_status]
        holder.close()
        reader.close()
        raise AssertionError(f"the clients did not join: {statuses}\n{explain()}")
    return holder, reader


def host_settings(host):
    """LocalConfig members of a client on `host`: the transport between hosts, listening on the
    host's address (port 0: any)."""
    return {"protocol": "host_tcp", "xnet_url": f"tcp://{host.ip}:0"} if host else {}


class RemoteError(Exception):
    pass


class Client:
    """A store client in a process of its own; on `host`, its transport listens on the host's
    address over TCP unless `settings` say otherwise."""

    def __init__(self, url, dram_size="16MB", init_bm=True, host=None, **settings):
        self.host = host
        self.process = subprocess.Popen(on_host(host, [sys.executable, _WORKER]),
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        settings = dict(host_settings(host), **settings)
        settings.update(meta_service_url=url, dram_size=dram_size)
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


def segment_holders(pid, wait=0.0):
    """The processes that map shared memory process `pid` made for its segments; with `wait`,
    polls up to that many seconds for the set to become empty."""
    tag = f"memfd:zelvo-{pid}-"
    deadline = time.monotonic() + wait
    while True:
        holders = set()
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/maps") as maps:
                    if tag in maps.read():
                        holders.add(int(entry))
            except OSError:
                continue  # gone meanwhile, or not ours to read
        if not holders or time.monotonic() >= deadline:
            return holders
        time.sleep(0.05)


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


def start_client(url, actions=(), host=None, **settings):
    """A client process on `url` running `actions`; finish it with client_report."""
    config = {"meta_service_url": url, "dram_size": "16MB", "client_retry_milliseconds": 1500,
              "client_timeout_seconds": 5, **host_settings(host)}
    config.update(settings)
    return subprocess.Popen(on_host(host, [sys.executable, "-c", CLIENT, json.dumps(config),
                                           json.dumps(list(actions))]),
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


def run_client(url, actions=(), host=None, **settings):
    """Runs a client process on `url` to its end; its report and its output."""
    return client_report(start_client(url, actions, host, **settings))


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
