"""consolet --exec against the sample host: each command's exact output, its input from
standard input, and the exit statuses, those of failed and unknown commands included."""
import os
import signal
import struct
import subprocess
import threading

import pytest

from e2e_support import DONE, OUTPUT, Host, run_exec

HOST_ID = 5
HOST_NAME = "sample"

SAMPLE = b"console_host sample data, 40 bytes long!"
SUM_USAGE = "usage: sum A B\n  adds two unsigned 32-bit numbers (decimal, 0x hex or 0 octal)\n"
OPTS_USAGE = "usage: opts [-v] [-q] [-n NAME] [-l LETTERS] WORD...\n"
COMMANDS = [
    ("info", "buffered lines: id, name and process id"),
    ("mixed", "buffered and immediate lines, in order"),
    ("echo", "the words of the line, one per line"),
    ("raw", "the 256 byte values as raw output"),
    ("dump", "hex dump of sample data [LENGTH]"),
    ("bytes", "N bytes of output"),
    ("ask", "asks two questions"),
    ("sum", "adds two numbers"),
    ("opts", "the option scanner"),
    ("sleep", "sleeps MS milliseconds"),
]


def hexdump(data):
    lines = []
    for offset in range(0, len(data), 16):
        values = "".join(f"{b:02x} " for b in data[offset:offset + 16])
        lines.append(f"{offset:08x}: {values}\n")
    return "".join(lines)


def pattern(n):
    line = b"0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-\n"
    return (line * (n // len(line) + 1))[:n]


@pytest.fixture(scope="module")
def host(host_bin):
    h = Host(host_bin, HOST_ID, HOST_NAME)
    yield h
    assert h.stop() == 0


OUTPUTS = [
    ("mixed", "1 buffered\n2 immediate\n3 buffered\n4 buffered\n5 immediate\n"),
    ("echo a \"b c\" d\\ e ''", "[a]\n[b c]\n[d e]\n[]\n"),
    ("raw", bytes(range(256))),
    ("dump", hexdump(SAMPLE)),
    ("dump 17", hexdump(SAMPLE[:17])),
    ("dump 0", ""),
    ("sum 0x1F 017", "46\n"),
    ("sum 4294967295 1", "4294967296\n"),
    ("opts -v -l zax -n bob w1 w2",
     "word: w1\nword: w2\nverbose: yes\nquiet: no\nname: bob\n"
     "letters: axz (mask 0x02800001)\nwords: 2\n"),
    ("bytes 0", ""),
    ("bytes 600000", pattern(600000)),
]


@pytest.mark.parametrize("line,expected", OUTPUTS, ids=[c[0][:20] for c in OUTPUTS])
def test_exec_writes_the_command_output_exactly(consolet_bin, host, line, expected):
    result = run_exec(consolet_bin, line)
    assert result.returncode == 0, result.stderr
    want = expected.encode() if isinstance(expected, str) else expected
    assert result.stdout == want
    assert result.stderr == b""


# Commands whose handler reports a failure, and words the agent has no command for: the
# output is the agent's, exactly; the status is 1 and standard error names the command and the
# agent (its number and process, as `ls` shows them).
FAILURES = [
    ("sum 1 two", "not a number: two\n" + SUM_USAGE, "failed"),
    ("sum 1 x", "not a number: x\n" + SUM_USAGE, "failed"),
    ("sum 1", "sum takes two numbers, 1 given\n" + SUM_USAGE, "failed"),
    ("dump 41", "dump takes a length from 0 to 40, not \"41\"\n", "failed"),
    ("opts -x", "invalid option -- 'x'\n" + OPTS_USAGE, "failed"),
    ("opts w -n", "word: w\noption requires an argument -- 'n'\n" + OPTS_USAGE, "failed"),
    ("bogus", "Unknown command: bogus\nTry `help`.\n", "unknown"),
    ("nosuch arg", "Unknown command: nosuch\nTry `help`.\n", "unknown"),
]


def failure_line(line, kind, pid, agent=f'agent {HOST_ID} "{HOST_NAME}"'):
    word = line.split()[0]
    if kind == "unknown":
        return f'consolet: {agent} (#1, pid {pid}) has no command "{word}"\n'
    return f'consolet: "{word}" failed on {agent} (#1, pid {pid})\n'


@pytest.mark.parametrize("line,expected,kind", FAILURES, ids=[c[0] for c in FAILURES])
def test_exec_of_a_failed_or_unknown_command_exits_1(consolet_bin, host, line, expected, kind):
    result = run_exec(consolet_bin, line)
    assert result.returncode == 1, result.stderr
    assert result.stdout == expected.encode()
    assert result.stderr.decode() == failure_line(line, kind, host.proc.pid)


def test_exec_of_more_than_128_words_exits_1(consolet_bin, host):
    result = run_exec(consolet_bin, "echo" + " w" * 128)
    assert result.returncode == 1
    assert result.stdout == b""
    assert result.stderr.decode() == (f'consolet: agent {HOST_ID} "{HOST_NAME}" (#1, pid '
                                      f'{host.proc.pid}) refused the line: more than 128 words\n')


def test_piped_script_runs_every_line_and_exits_1_after_a_failed_one(consolet_bin, host, piped):
    console = piped()
    console.sendline("sum 1 two")
    console.expect_exact(SUM_USAGE)
    console.expect_exact(failure_line("sum 1 two", "failed", host.proc.pid)[len("consolet: "):])
    console.sendline("bogus")
    console.expect_exact(failure_line("bogus", "unknown", host.proc.pid)[len("consolet: "):])
    console.sendline("echo after")
    console.expect_exact("[after]\n")
    console.proc.stdin.close()
    assert console.proc.wait(timeout=10) == 1


def test_piped_script_of_successful_lines_exits_0(consolet_bin, host, piped):
    console = piped()
    console.sendline("sum 40 2")
    console.expect_exact("42\n")
    console.proc.stdin.close()
    assert console.proc.wait(timeout=10) == 0


def exec_against(consolet_bin, fake_agent, done_payload):
    """--exec against an agent written here that ends the command with this done payload."""
    result = {}
    runner = threading.Thread(target=lambda: result.update(
        done=run_exec(consolet_bin, "work", "--agent", "older")))
    runner.start()
    agent = fake_agent(44, "older")
    _, seq, _, line = agent.recv()
    assert line == b"work"
    agent.send(OUTPUT, seq, b"worked\n")
    agent.send(DONE, seq, done_payload)
    runner.join(timeout=30)
    return result["done"]


# The status travels in the done frame as 4 big-endian bytes. An agent built before the status
# existed sends none: its commands count as done. Bytes after the fourth are for later.
@pytest.mark.parametrize("payload,code,message", [
    (b"", 0, ""),
    (struct.pack(">I", 0), 0, ""),
    (struct.pack(">I", 1), 1, '"work" failed on agent 44 "older"'),
    (struct.pack(">I", 2), 1, 'agent 44 "older" (#1, pid'),
    (struct.pack(">I", 9) + b"more", 1, '"work" failed on agent 44 "older" (#1, pid'),
    (b"\0\0", 1, "with a malformed status"),
], ids=["older-agent", "ok", "failed", "unknown", "later-status", "cut-short"])
def test_exec_status_from_the_done_frame(consolet_bin, fake_agent, payload, code, message):
    done = exec_against(consolet_bin, fake_agent, payload)
    assert done.returncode == code, done.stderr
    assert done.stdout == b"worked\n"
    assert message.encode() in done.stderr
    assert (done.stderr == b"") == (code == 0)


def test_exec_info_names_the_host(consolet_bin, host):
    result = run_exec(consolet_bin, "info")
    assert result.returncode == 0
    assert result.stdout.decode() == (
        f"agent id: {HOST_ID}\nagent name: {HOST_NAME}\nprocess id: {host.proc.pid}\n")


def test_exec_help_lists_the_agent_commands_then_the_console_words(consolet_bin, host):
    out = run_exec(consolet_bin, "help").stdout.decode()
    listing = "<command>        <description>\n help            show help information\n"
    listing += "".join(f" {name:<16} {desc}\n" for name, desc in COMMANDS)
    assert out.startswith(listing)
    words = out[len(listing):]
    assert words.startswith("console words:\n")
    for word in ("ls", "attach ID|NAME|#N", "quit, exit"):
        assert f"\n {word} " in words


@pytest.mark.parametrize("stdin,stdout,notes", [
    (b"Ann\nblue\n", "hello, Ann\nAnn likes blue\n", 0),
    (b"Ann\n", "hello, Ann\nAnn likes nothing\n", 1),
    (b"Ann", "hello, Ann\nAnn likes nothing\n", 1),
    (b"", "hello, \n likes nothing\n", 2),
    (b"\nred\nignored\n", "hello, \n likes red\n", 0),
], ids=["two-lines", "one-line", "no-newline", "empty", "empty-first"])
def test_exec_answers_input_requests_from_stdin(consolet_bin, host, stdin, stdout, notes):
    result = run_exec(consolet_bin, "ask", stdin=stdin)
    assert result.returncode == 0
    assert result.stdout.decode() == stdout
    err = result.stderr.decode()
    # The prompts go to standard error, so standard output holds only the command's output.
    assert err.startswith("your name? ")
    assert err.count("the prompt gets an empty line") == notes


@pytest.mark.parametrize("args,code,message", [
    (["--agent", str(HOST_ID)], 0, ""),
    (["--agent", HOST_NAME], 0, ""),
    (["--agent", "nosuch", "--timeout", "0.5"], 2, 'no agent "nosuch" appeared within 0.5 s'),
    (["--agent", "6", "--timeout", "0"], 2, 'no agent "6" appeared within 0 s'),
])
def test_exec_picks_the_named_agent_or_exits_2(consolet_bin, host, args, code, message):
    result = run_exec(consolet_bin, "mixed", *args)
    assert result.returncode == code
    assert message in result.stderr.decode()
    assert (result.stdout != b"") == (code == 0)


@pytest.mark.parametrize("line,message", [
    ("echo " + "x" * 4091, "it has 4096 bytes, an agent takes at most 4095"),
    ("   ", "needs a command line"),
    ("attach 5", '"attach" has no use with --exec'),
    ("quit", '"quit" has no use with --exec'),
])
def test_exec_refuses_lines_it_cannot_run(consolet_bin, line, message):
    result = run_exec(consolet_bin, line, "--timeout", "0")
    assert result.returncode == 1
    assert message in result.stderr.decode()
    assert result.stdout == b""


def test_exec_runs_a_line_of_exactly_4095_bytes(consolet_bin, host):
    word = "y" * (4095 - len("echo "))
    result = run_exec(consolet_bin, "echo " + word)
    assert result.returncode == 0
    assert result.stdout.decode() == f"[{word}]\n"


@pytest.mark.parametrize("args", [["--port", "0"], ["--port", "70000"], ["--timeout", "-1"],
                                  ["--timeout", "soon"], ["--bogus"]])
def test_exec_bad_options_exit_1(consolet_bin, args):
    result = run_exec(consolet_bin, "info", *args)
    assert result.returncode == 1
    assert result.stderr.startswith(b"consolet: ")


@pytest.mark.parametrize("signo", [signal.SIGINT, signal.SIGTERM])
def test_exec_interrupted_mid_command_exits_1(consolet_bin, host, signo):
    proc = subprocess.Popen([consolet_bin, "--exec", "sleep 2000"], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    assert proc.stdout.readline() == b"sleeping 2000 ms\n"
    proc.send_signal(signo)
    out, err = proc.communicate(timeout=10)
    assert proc.returncode == 1
    assert b"awake" not in out
    # The host finishes the command on its own and serves the next console as usual.
    assert run_exec(consolet_bin, "echo next").stdout == b"[next]\n"


def test_exec_prompts_go_to_the_terminal_and_output_stays_clean(consolet_bin, host):
    """A person answers on the terminal while standard output goes to a file or pipe."""
    master, slave = os.openpty()
    proc = subprocess.Popen([consolet_bin, "--exec", "ask"], stdin=slave, stderr=slave,
                            stdout=subprocess.PIPE)
    os.close(slave)
    seen = b""
    try:
        for prompt, answer in ((b"your name? ", b"Ann\n"), (b":", b"blue\n")):
            while not seen.endswith(prompt):
                seen += os.read(master, 1)
            os.write(master, answer)
        out = proc.stdout.read()
        assert proc.wait(timeout=10) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.stdout.close()
        os.close(master)
    assert out == b"hello, Ann\nAnn likes blue\n"
