"""Processes for the console's end-to-end tests: the console program, sample hosts, and agents
written here that speak the frame protocol (and break it on purpose).

The binaries come from the developer build named by ZVO_DEV_BUILD. The agents' port is fixed
(7002), so the suite runs in a private network namespace (scripts/in-netns.sh) and starts one
console at a time.
"""
import os
import signal

import pexpect
import pexpect.popen_spawn
import pytest

from e2e_support import FakeAgent, Host, console_env


def _build_dir():
    build = os.environ.get("ZVO_DEV_BUILD")
    if not build:
        pytest.fail("ZVO_DEV_BUILD is not set: point it at the CMake build directory "
                    "that holds console/tool/consolet and examples/console_host")
    return build


@pytest.fixture(scope="session")
def consolet_bin():
    path = os.path.join(_build_dir(), "console", "tool", "consolet")
    if not os.access(path, os.X_OK):
        pytest.fail(f"no console program at {path}; build the target consolet_tool")
    return path


@pytest.fixture(scope="session")
def host_bin():
    path = os.path.join(_build_dir(), "examples", "console_host")
    if not os.access(path, os.X_OK):
        pytest.fail(f"no sample host at {path}; build the target console_host")
    return path


@pytest.fixture
def home(tmp_path):
    """A home directory of the test's own, for the console's history file."""
    path = tmp_path / "home"
    path.mkdir()
    return path


@pytest.fixture
def start_host(host_bin):
    """start_host(id, name) starts a sample host; every host is stopped (and must stop
    cleanly) when the test ends."""
    hosts = []

    def start(agent_id=1, name="console_host"):
        host = Host(host_bin, agent_id, name)
        hosts.append(host)
        return host

    yield start
    codes = [host.stop() for host in hosts]
    assert codes == [0] * len(codes), "a sample host did not stop cleanly on SIGTERM"


@pytest.fixture
def terminal(consolet_bin, home):
    """terminal(*args) starts the console on a pseudo-terminal, as a person runs it."""
    spawned = []

    def start(*args):
        child = pexpect.spawn(consolet_bin, list(args), env=console_env(home), encoding="utf-8",
                              codec_errors="replace", timeout=10, dimensions=(40, 160))
        spawned.append(child)
        child.expect_exact("listening on 127.0.0.1:7002")
        return child

    yield start
    for child in spawned:
        if child.isalive():
            child.kill(signal.SIGKILL)
        child.close(force=True)


@pytest.fixture
def piped(consolet_bin, home):
    """piped(*args) starts the console with standard input and output on pipes, as a script
    does."""
    spawned = []

    def start(*args):
        child = pexpect.popen_spawn.PopenSpawn([consolet_bin, *args], env=console_env(home),
                                               encoding="utf-8", codec_errors="replace",
                                               timeout=10)
        spawned.append(child)
        child.expect_exact("listening on 127.0.0.1:7002")
        return child

    yield start
    for child in spawned:
        if child.proc.poll() is None:
            child.proc.kill()
        child.proc.wait()
        child._read_thread.join(timeout=5)
        child.proc.stdin.close()
        child.proc.stdout.close()


@pytest.fixture
def fake_agent():
    """fake_agent(id, name, hello=True) connects an agent written in the test."""
    agents = []

    def connect(agent_id=900, name="fake", hello=True):
        agent = FakeAgent(agent_id, name, hello)
        agents.append(agent)
        return agent

    yield connect
    for agent in agents:
        agent.close()
