"""Test hosts: network namespaces on one bridge, made by scripts/test-hosts.sh (as root).

    with NetHosts("a", "b", "c") as hosts:
        hosts.ip("b")                  # "10.231.0.2"
        hosts.exec_prefix("b")         # runs a command there (see Host.exec_prefix)
        hosts.link("b", up=False)      # cuts b's link at the switch
        hosts.remove("b")              # kills b's processes, deletes b

`hosts["b"]` is the Host record that MetaService and Client take as `host`. Leaving the block
removes every namespace of the run, whatever happened inside it.
"""
import itertools
import os
import shutil
import subprocess

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
SCRIPT = os.path.join(ROOT, "scripts", "test-hosts.sh")
MOUNTS = "/run/zelvo-test-hosts"  # where test-hosts.sh keeps each host's mount namespace

_runs = itertools.count()


class HostsUnavailable(RuntimeError):
    """This machine cannot make test hosts (not root, or no usable `ip netns`)."""


def unavailable_reason():
    """Why test hosts cannot be made here, or None when they can."""
    if os.geteuid() != 0:
        return "test hosts need root (network namespaces)"
    for tool, package in (("ip", "iproute2"), ("nsenter", "util-linux"), ("unshare", "util-linux")):
        if shutil.which(tool) is None:
            return f"test hosts need the {tool} command ({package})"
    probe = f"zvo{os.getpid()}probe"
    made = subprocess.run(["ip", "netns", "add", probe], capture_output=True, text=True)
    if made.returncode != 0:
        return f"`ip netns add` does not work here: {made.stderr.strip()}"
    subprocess.run(["ip", "netns", "delete", probe], capture_output=True)
    return None


class Host:
    """One test host: its name, namespace and address."""

    def __init__(self, name, namespace, ip, private_shm=True):
        self.name, self.namespace, self.ip = name, namespace, ip
        self.private_shm = private_shm

    def exec_prefix(self):
        """`ip netns exec` of the host's namespace; with a private /dev/shm, entered from the
        host's mount namespace, so that the host's processes share only their own."""
        enter = ["nsenter", f"--mount={MOUNTS}/{self.namespace}", "--"] if self.private_shm else []
        return enter + ["ip", "netns", "exec", self.namespace]

    def __repr__(self):
        return f"Host({self.name!r}, {self.namespace!r}, {self.ip!r})"


class NetHosts:
    """A context manager over a set of test hosts, under a prefix unique to this run. Each host
    has a /dev/shm of its own unless `share_shm`: then all of them use this machine's."""

    def __init__(self, *names, prefix=None, share_shm=False):
        self.names = names
        self.share_shm = share_shm
        self.prefix = prefix or f"zvo{os.getpid()}n{next(_runs)}"
        self.hosts = {}

    def _script(self, *args, check=True):
        done = subprocess.run([SCRIPT, *args], capture_output=True, text=True, timeout=120)
        if check and done.returncode != 0:
            raise HostsUnavailable(f"test-hosts.sh {' '.join(args)}: {done.stderr.strip()}")
        return done

    def __enter__(self):
        try:
            out = self._script("up", *(["--share-shm"] if self.share_shm else []), self.prefix,
                               *self.names).stdout
        except BaseException:
            try:
                self.close()
            except HostsUnavailable:
                pass  # the first failure is the one to see
            raise
        for line in out.splitlines():
            name, namespace, ip = line.split()
            self.hosts[name] = Host(name, namespace, ip, private_shm=not self.share_shm)
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def close(self):
        """Removes every namespace of this run (safe to call more than once)."""
        self._script("down", self.prefix)

    def __getitem__(self, name):
        return self.hosts[_name(name)]

    def ip(self, host):
        return self[host].ip

    def namespace(self, host):
        return self[host].namespace

    def exec_prefix(self, host):
        return self[host].exec_prefix()

    def link(self, host, up):
        self._script("link", self.prefix, _name(host), "up" if up else "down")

    def remove(self, host):
        self._script("remove", self.prefix, _name(host))

    def run(self, host, argv, **kwargs):
        """subprocess.run of `argv` on `host`."""
        return subprocess.run(self.exec_prefix(host) + list(argv), **kwargs)


def _name(host):
    return host.name if isinstance(host, Host) else host
