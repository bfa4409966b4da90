"""Agents that break the protocol, flood, vanish mid-frame or belong to another user: the
console drops that one agent and goes on serving the others; lines it cannot send whole are
refused."""
import signal
import threading

import pytest

from e2e_support import (DONE, EXEC, HEADER, HELLO, MAGIC, OUTPUT, run_exec,
                         start_foreign_agent)


def joined(console, agent_id, name):
    console.expect_exact(f'agent {agent_id} "{name}" joined')


def alpha_still_answers(console):
    console.sendline("attach alpha")
    console.expect_exact('attached to agent 3 "alpha"')
    console.sendline("echo still here")
    console.expect_exact("[still]\n[here]\n")


MISBEHAVIOUR = [
    ("wrong magic", True, lambda a: a.send(OUTPUT, 0, b"x", magic=0x4B54524E),
     "malformed frame header"),
    ("version 2", True, lambda a: a.send(OUTPUT, 0, b"x", version=2), "malformed frame header"),
    ("length 65537", True, lambda a: a.send_raw(HEADER.pack(MAGIC, 1, OUTPUT, 0, 900, 65537)),
     "malformed frame header"),
    ("no hello first", False, lambda a: a.send(OUTPUT, 0, b"hi"), "first frame was not a hello"),
    ("second hello", True, lambda a: a.send(HELLO, 0, b"again"), "frame of type 2"),
    ("console's frame type", True, lambda a: a.send(EXEC, 1, b"ls"), "frame of type 4"),
    ("unknown frame type", True, lambda a: a.send(42, 0), "frame of type 42"),
    ("ends inside a header", True,
     lambda a: a.send_raw(HEADER.pack(MAGIC, 1, OUTPUT, 0, 900, 5)[:11]),
     "the connection ended inside a frame"),
    ("ends inside a payload", True,
     lambda a: a.send_raw(HEADER.pack(MAGIC, 1, OUTPUT, 0, 900, 100) + b"y" * 60),
     "the connection ended inside a frame"),
]


@pytest.mark.parametrize("hello,misbehave,message", [m[1:] for m in MISBEHAVIOUR],
                         ids=[m[0] for m in MISBEHAVIOUR])
def test_a_misbehaving_agent_is_dropped_and_the_others_served(piped, start_host, fake_agent,
                                                             hello, misbehave, message):
    start_host(3, "alpha")
    console = piped()
    joined(console, 3, "alpha")
    bad = fake_agent(900, "bad", hello=hello)
    if hello:
        joined(console, 900, "bad")
    misbehave(bad)
    if message == "the connection ended inside a frame":
        bad.sock.close()
    else:
        assert bad.closed_by_peer()
    who = 'agent 900 "bad" dropped' if hello else "dropped a connection from 127.0.0.1:"
    console.expect_exact(who)
    console.expect_exact(message)
    alpha_still_answers(console)


@pytest.mark.parametrize("cut", ["header", "payload", "close"])
def test_an_agent_lost_during_a_command(piped, consolet_bin, start_host, fake_agent, cut):
    """Piped, the console reports the loss, goes on, and ends with status 1 for the lost
    command; with --exec it exits 1."""
    def answer_then_vanish(agent):
        _, seq, _, _ = agent.recv()
        agent.send(OUTPUT, seq, b"partial output\n")
        frame = HEADER.pack(MAGIC, 1, OUTPUT, seq, agent.id, 10) + b"0123456789"
        agent.send_raw({"header": frame[:7], "payload": frame[:25], "close": b""}[cut])
        agent.sock.close()

    start_host(3, "alpha")
    console = piped()
    joined(console, 3, "alpha")
    bad = fake_agent(900, "bad")
    joined(console, 900, "bad")
    console.sendline("attach bad")
    console.sendline("run")
    answer_then_vanish(bad)
    console.expect_exact("partial output\n")
    console.expect_exact('the connection to agent 900 "bad" ended during the command')
    alpha_still_answers(console)
    console.sendline("quit")
    assert console.proc.wait(timeout=10) == 1

    result = {}
    runner = threading.Thread(target=lambda: result.update(
        done=run_exec(consolet_bin, "run", "--agent", "bad")))
    runner.start()
    answer_then_vanish(fake_agent(900, "bad"))
    runner.join(timeout=30)
    done = result["done"]
    assert done.returncode == 1
    assert done.stdout == b"partial output\n"
    assert b'the connection to agent 900 "bad" ended during the command' in done.stderr


class Flood:
    """Sends output frames of one request number from a thread until stopped."""

    def __init__(self, agent, seq):
        self.agent, self.seq = agent, seq
        self.stop = threading.Event()
        self.frames = 0
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        chunk = (b"z" * 1023 + b"\n") * 16
        try:
            while not self.stop.is_set():
                self.agent.send(OUTPUT, self.seq, chunk)
                self.frames += 1
        except OSError:
            pass

    def end(self):
        self.stop.set()
        self.thread.join(timeout=10)


def test_an_agent_flooding_unasked_output_does_not_stall_the_console(piped, start_host,
                                                                     fake_agent):
    start_host(3, "alpha")
    console = piped()
    joined(console, 3, "alpha")
    flooder = fake_agent(900, "flood")
    joined(console, 900, "flood")
    flood = Flood(flooder, 777)
    try:
        for _ in range(3):
            alpha_still_answers(console)
        console.sendline("ls")
        console.expect(r"900  flood ")
        assert flood.frames > 0 and flood.thread.is_alive()
    finally:
        flood.end()
    # Frames of no request of the console's are not shown.
    assert "zzzz" not in console.before


def test_endless_output_of_a_command_stops_at_ctrl_c(terminal, start_host, fake_agent):
    start_host(3, "alpha")
    console = terminal()
    joined(console, 3, "alpha")
    flooder = fake_agent(900, "flood")
    joined(console, 900, "flood")
    console.sendline("attach flood")
    console.expect_exact("consolet:flood> ")
    console.sendline("forever")
    kind, seq, _, _ = flooder.recv()
    assert kind == EXEC
    flood = Flood(flooder, seq)
    try:
        console.expect_exact("z" * 64)
        console.sendintr()
        console.expect_exact("stopped waiting", timeout=20)
        console.expect_exact("consolet:flood> ", timeout=20)
        console.sendline("attach alpha")
        console.expect_exact("consolet:alpha> ")
        console.sendline("echo alive")
        console.expect_exact("[alive]")
        # Nothing of the abandoned request reaches the screen any more.
        console.expect_exact("consolet:alpha> ")
        assert "zzzz" not in console.before
        assert flood.thread.is_alive()
    finally:
        flood.end()
    console.sendline("quit")


def test_an_agent_of_another_user_is_refused(piped, start_host):
    start_host(3, "alpha")
    console = piped()
    joined(console, 3, "alpha")
    foreign = start_foreign_agent()
    out, err = foreign.communicate(timeout=20)
    assert foreign.returncode == 0, err
    assert out.strip() == "closed"
    console.expect(r"refused a connection from 127\.0\.0\.1:\d+: it belongs to uid 65534, "
                   r"not to uid 0")
    console.sendline("ls")
    console.sendline("echo done")
    console.expect_exact("[done]\n")
    assert "foreign" not in console.before


@pytest.mark.parametrize("length,sent", [(4094, True), (4095, True), (4096, False),
                                         (70000, False)])
def test_a_line_longer_than_an_agent_takes_is_refused_not_cut(piped, fake_agent, length, sent):
    console = piped()
    agent = fake_agent(900, "rec")
    joined(console, 900, "rec")
    line = "echo " + "x" * (length - 5)
    console.sendline(line)
    if not sent:
        console.expect(r"line refused: (it has \d+ bytes, an agent takes|longer than) ")
    console.sendline("probe")
    kind, seq, _, payload = agent.recv()
    if sent:
        assert (kind, payload) == (EXEC, line.encode())
        agent.send(DONE, seq)
        kind, seq, _, payload = agent.recv()
    assert (kind, payload) == (EXEC, b"probe")
    console.sendline("quit")


def test_exec_with_no_agent_exits_2(consolet_bin):
    result = run_exec(consolet_bin, "info", "--timeout", "0.3")
    assert result.returncode == 2
    assert result.stderr == b"consolet: no agent appeared within 0.3 s\n"
    assert result.stdout == b""


def test_an_input_request_of_an_abandoned_command_gets_an_empty_reply(piped, fake_agent):
    """While it waits for input an agent discards exec frames; the console then answers the
    old request and sends the current line again."""
    console = piped()
    agent = fake_agent(900, "slow")
    joined(console, 900, "slow")
    console.sendline("first")
    _, first, _, _ = agent.recv()
    console.proc.send_signal(signal.SIGINT)
    console.expect_exact("stopped waiting")
    console.sendline("second")
    _, second, _, payload = agent.recv()
    assert payload == b"second" and second != first
    agent.send(7, first, b"still there? ")
    replies = [agent.recv(), agent.recv()]
    assert [(k, s, p) for k, s, _, p in replies] == [(8, first, b""), (EXEC, second, b"second")]
    agent.send(OUTPUT, first, b"abandoned output\n")
    agent.send(DONE, first)
    agent.send(OUTPUT, second, b"second ran\n")
    agent.send(DONE, second)
    console.expect_exact("second ran\n")
    assert "abandoned output" not in console.before


def test_frames_in_one_burst_come_out_whole_and_in_order(consolet_bin, fake_agent):
    """Several frames in one write, an empty one and one of the largest size among them."""
    result = {}
    runner = threading.Thread(target=lambda: result.update(done=run_exec(consolet_bin, "go")))
    runner.start()
    agent = fake_agent(900, "burst")
    _, seq, _, line = agent.recv()
    assert line == b"go"
    payloads = [b"a\n", b"", bytes(range(256)) * 256, b"\0end\n"]
    burst = b"".join(HEADER.pack(MAGIC, 1, OUTPUT, seq, 900, len(p)) + p for p in payloads)
    agent.send_raw(burst + HEADER.pack(MAGIC, 1, DONE, seq, 900, 0))
    runner.join(timeout=30)
    assert result["done"].returncode == 0
    assert result["done"].stdout == b"".join(payloads)


def test_connections_beyond_the_table_are_refused_with_a_message(piped, fake_agent):
    console = piped()
    first = [fake_agent(1000 + i, f"a{i}") for i in range(64)]
    console.expect_exact('agent 1063 "a63" joined')
    extra = fake_agent(2000, "extra", hello=False)
    console.expect(r"refused a connection from 127\.0\.0\.1:\d+: too many agents")
    assert extra.closed_by_peer()
    first[0].close()
    console.expect_exact('agent 1000 "a0" left')
    # A freed slot takes the next agent.
    fake_agent(2001, "late")
    console.expect_exact('agent 2001 "late" joined')
