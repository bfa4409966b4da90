"""The console as a person and a script use it: on a pseudo-terminal and on pipes, with one or
more sample hosts."""
import os
import re
import stat
import subprocess
import time

import pexpect
import pytest

from e2e_support import CLOSE, DONE, EXEC, OUTPUT, console_env

PROMPT_ALPHA = "consolet:alpha> "


def joined(console, agent_id, name):
    console.expect_exact(f'agent {agent_id} "{name}" joined')


def test_session_runs_a_command_answers_input_and_quits(terminal, start_host, home):
    start_host(3, "alpha")
    console = terminal()
    joined(console, 3, "alpha")
    console.expect_exact(PROMPT_ALPHA)

    console.sendline("mixed")
    console.expect_exact("5 immediate")
    assert console.before.split("1 buffered")[1].replace("\r\n", "\n") == (
        "\n2 immediate\n3 buffered\n4 buffered\n")
    console.expect_exact(PROMPT_ALPHA)

    console.sendline("ask")
    console.expect_exact("your name? ")
    console.sendline("Ann")
    console.expect_exact("hello, Ann")
    console.expect_exact(":")
    console.sendline("blue")
    console.expect_exact("Ann likes blue")
    console.expect_exact(PROMPT_ALPHA)

    # Ctrl-C at the prompt throws the half-typed line away.
    console.send("inf")
    console.sendintr()
    console.expect_exact(PROMPT_ALPHA)
    console.sendline("echo one")
    console.expect_exact("[one]")
    console.expect_exact(PROMPT_ALPHA)

    console.sendline("quit")
    console.expect(pexpect.EOF)
    console.close()
    assert console.exitstatus == 0

    history = home / ".consolet_history"
    assert stat.S_IMODE(os.stat(history).st_mode) == 0o600
    kept = history.read_text()
    for line in ("mixed", "ask", "echo\\040one", "quit"):
        assert line in kept.splitlines()
    # Answers to input requests are not commands and stay out of the history.
    assert "Ann" not in kept and "blue" not in kept and "inf" not in kept.splitlines()


def test_history_of_an_earlier_session_is_recalled(terminal, start_host, home):
    (home / ".consolet_history").write_text("_HiStOrY_V2_\necho\\040remembered\n")
    os.chmod(home / ".consolet_history", 0o600)
    start_host(3, "alpha")
    console = terminal()
    joined(console, 3, "alpha")
    console.expect_exact(PROMPT_ALPHA)
    console.send("\x1b[A")  # the up arrow
    console.send("\r")
    console.expect_exact("[remembered]")
    console.sendline("exit")
    console.expect(pexpect.EOF)


def abandon_a_sleep(console, ms):
    """Starts `sleep MS` on the attached agent alpha and gives up waiting for it with Ctrl-C."""
    console.sendline(f"sleep {ms}")
    console.expect_exact(f"sleeping {ms} ms")
    console.sendintr()
    console.expect_exact("stopped waiting")
    console.expect_exact(PROMPT_ALPHA)


def test_ctrl_c_stops_waiting_without_ending_the_console(terminal, start_host):
    start_host(3, "alpha")
    console = terminal()
    joined(console, 3, "alpha")
    abandon_a_sleep(console, 3000)
    # The agent runs the next command once the abandoned one ends; the abandoned command's
    # last line never shows.
    console.sendline("echo next")
    console.expect_exact("[next]")
    assert "awake" not in console.before
    console.expect_exact(PROMPT_ALPHA)
    assert console.isalive()


def test_ctrl_c_at_an_input_prompt_leaves_the_agent_usable(terminal, start_host):
    start_host(3, "alpha")
    console = terminal()
    joined(console, 3, "alpha")
    console.sendline("ask")
    console.expect_exact("your name? ")
    console.sendintr()
    console.expect_exact("stopped waiting")
    console.expect_exact(PROMPT_ALPHA)
    # The abandoned command asks again; the console answers it so that this line still runs.
    console.sendline("echo after")
    console.expect_exact("[after]")
    console.expect_exact(PROMPT_ALPHA)


def test_two_hosts_are_listed_and_reached_by_attach(terminal, start_host):
    pids = {11: start_host(11, "alpha").proc.pid, 12: start_host(12, "beta").proc.pid}
    console = terminal()
    console.expect([r'agent 11 "alpha" joined', r'agent 12 "beta" joined'])
    console.expect([r'agent 11 "alpha" joined', r'agent 12 "beta" joined'])
    console.expect_exact("consolet> ")

    console.sendline("ls")
    console.expect_exact("consolet> ")
    listed = console.before
    for agent_id, name in [(11, "alpha"), (12, "beta")]:
        assert re.search(rf"\n  #\d+ +{agent_id}  {name} +{pids[agent_id]} +"
                         rf"\d{{4}}-\d\d-\d\d \d\d:\d\d:\d\d", listed)

    console.sendline("info")
    console.expect_exact("2 agents connected; pick one with attach ID|NAME")

    for wanted, name, agent_id in [("beta", "beta", 12), ("11", "alpha", 11), ("12", "beta", 12)]:
        console.sendline(f"attach {wanted}")
        console.expect_exact(f'attached to agent {agent_id} "{name}"')
        console.expect_exact(f"consolet:{name}> ")
        console.sendline("info")
        console.expect(r"agent id: (\d+)\r\nagent name: (\w+)")
        assert console.match.groups() == (str(agent_id), name)
        console.expect_exact(f"consolet:{name}> ")

    console.sendline("ls")
    console.expect_exact("consolet:beta> ")
    assert re.search(r"\* #\d+ +12  beta ", console.before)

    console.sendline("attach gamma")
    console.expect_exact('no agent "gamma"')
    console.sendline("quit")
    console.expect(pexpect.EOF)


def test_a_host_started_before_the_console_appears_within_about_a_second(terminal, start_host):
    start_host(4, "early")
    time.sleep(1.5)  # the host is now retrying its connection once a second
    console = terminal()
    # Up to one reconnect interval, plus slack for a loaded machine.
    console.expect_exact('agent 4 "early" joined', timeout=2.5)


def test_when_the_attached_host_stops_the_console_says_so(terminal, start_host):
    alpha = start_host(3, "alpha")
    console = terminal()
    joined(console, 3, "alpha")
    console.sendline("sleep 5000")
    console.expect_exact("sleeping 5000 ms")
    alpha.stop()
    console.expect_exact('agent 3 "alpha" left')
    console.expect_exact('the connection to agent 3 "alpha" ended during the command')
    console.expect_exact("consolet> ")
    console.sendline("info")
    console.expect_exact("no agent connected; nothing ran")


def test_piped_lines_run_in_order_and_quit_closes_every_agent(piped, start_host, fake_agent):
    start_host(3, "alpha")
    console = piped()
    joined(console, 3, "alpha")
    fake = fake_agent(900, "fake")
    joined(console, 900, "fake")
    console.sendline("attach alpha")
    console.sendline("echo 1")
    console.sendline("echo 2")
    console.sendline("attach fake")
    console.sendline("do something")
    console.expect_exact("[1]\n[2]\n")
    kind, seq, _, payload = fake.recv()
    assert (kind, payload) == (EXEC, b"do something")
    fake.send(5, seq, b"fake output\n")
    fake.send(6, seq)
    console.expect_exact("fake output\n")
    console.sendline("quit")
    kind, seq, _, payload = fake.recv()
    assert (kind, seq, payload) == (CLOSE, 0, b"")
    assert console.proc.wait(timeout=10) == 0


def test_end_of_input_ends_a_piped_console(piped, fake_agent):
    console = piped()
    fake = fake_agent(900, "fake")
    joined(console, 900, "fake")
    console.sendeof()
    assert fake.recv()[0] == CLOSE
    assert console.proc.wait(timeout=10) == 0


def test_same_name_twice_asks_for_the_id(piped, fake_agent):
    console = piped()
    fake_agent(1, "twin")
    joined(console, 1, "twin")
    second = fake_agent(2, "twin")
    joined(console, 2, "twin")
    console.sendline("attach twin")
    console.expect_exact('2 agents answer to "twin"')
    console.sendline("attach 2")
    console.expect_exact('attached to agent 2 "twin"')
    console.sendline("go")
    assert second.recv()[3] == b"go"


def test_a_very_long_typed_line_is_refused_and_the_console_goes_on(terminal, start_host, home):
    start_host(3, "alpha")
    console = terminal()
    joined(console, 3, "alpha")
    console.expect_exact(PROMPT_ALPHA)
    console.sendline("echo " + "w" * 7995)
    console.expect_exact("line refused: it has 8000 bytes, an agent takes at most 4095",
                         timeout=30)
    console.sendline("echo short")
    console.expect_exact("[short]")
    console.sendline("quit")
    console.expect(pexpect.EOF)
    # Only lines an agent could take are kept, so the next start reads its history back.
    kept = (home / ".consolet_history").read_text().splitlines()
    assert "echo\\040short" in kept and not any(len(line) > 4095 for line in kept)
    console = terminal()
    console.sendline("quit")
    console.expect(pexpect.EOF)
    console.close()
    assert console.exitstatus == 0


def test_a_line_sent_while_the_agent_finishes_an_abandoned_command_is_shown_queued(
        terminal, start_host):
    start_host(3, "alpha")
    console = terminal()
    joined(console, 3, "alpha")
    abandon_a_sleep(console, 1500)
    console.sendline("echo next")
    console.expect_exact("agent busy with the previous command; queued: echo next")
    console.expect_exact("[next]")
    console.expect_exact(PROMPT_ALPHA)
    # Once the old command has ended the agent is no longer busy.
    console.sendline("echo again")
    console.expect_exact("[again]")
    assert "busy" not in console.before
    console.sendline("quit")
    console.expect(pexpect.EOF)


# Bytes an agent sends, frame by frame, and how a terminal shows them.
SHOWN = [
    ([b"\x1b]0;pwned\x07title\n"], "\\x1b]0;pwned\\x07title"),
    ([b"\x1b[31mred\x1b[0m\tok\n"], "\\x1b[31mred\\x1b[0m\tok"),
    ([b"cr\rbell\x07del\x7fnul\x00\n"], "cr\\x0dbell\\x07del\\x7fnul\\x00"),
    ([b"caf\xc3", b"\xa9 au lait\n"], "caf\u00e9 au lait"),
    ([b"euro \xe2", b"\x82", b"\xac!\n"], "euro \u20ac!"),
    ([b"c1 \xc2\x9b2J\n"], "c1 \\xc2\\x9b2J"),
    ([b"bad \xff\xc3(\n"], "bad \\xff\\xc3("),
    ([b"cut \xe2\x82"], "cut \\xe2\\x82"),
]


def test_control_characters_from_an_agent_are_shown_escaped_on_a_terminal(terminal,
                                                                          fake_agent):
    console = terminal()
    agent = fake_agent(900, "esc")
    console.expect_exact('agent 900 "esc" joined')
    console.expect_exact("consolet:esc> ")
    for frames, shown in SHOWN:
        console.sendline("show")
        kind, seq, _, _ = agent.recv()
        assert kind == EXEC
        for frame in frames:
            agent.send(OUTPUT, seq, frame)
        agent.send(DONE, seq)
        console.expect_exact("consolet:esc> ")
        assert shown in console.before
        assert "\x1b]0;" not in console.before and "\x1b[31m" not in console.before


def test_raw_passes_an_agent_s_bytes_to_the_terminal(terminal, fake_agent):
    console = terminal("--raw")
    agent = fake_agent(900, "esc")
    console.expect_exact("consolet:esc> ")
    console.sendline("show")
    _, seq, _, _ = agent.recv()
    agent.send(OUTPUT, seq, b"\x1b[31mred\x1b[0m\n")
    agent.send(DONE, seq)
    console.expect_exact("\x1b[31mred\x1b[0m")


# A script's lines need an agent: they wait for one (--timeout) and the exit status says
# whether every line ran.
def test_piped_lines_wait_for_an_agent_that_comes_later(piped, start_host):
    console = piped()
    console.sendline("info")
    console.sendline("attach beta")
    console.sendline("echo to beta")
    console.sendline("quit")
    start_host(3, "alpha")
    console.expect_exact("agent id: 3\n")
    start_host(4, "beta")
    console.expect_exact('attached to agent 4 "beta"')
    console.expect_exact("[to]\n[beta]\n")
    assert console.proc.wait(timeout=10) == 0
    assert "nothing ran" not in console.before


@pytest.mark.parametrize("lines,code,message", [
    (["info", "quit"], 2, '"info" did not run: no agent for it appeared within 0.5 s'),
    (["attach nosuch", "info"], 2,
     '"attach nosuch" did not run: no agent for it appeared within 0.5 s'),
    (["echo " + "x" * 4091, "quit"], 1, "line refused: it has 4096 bytes"),
    (["echo " + "x" * 70000, "quit"], 1, "line refused: longer than"),
], ids=["no agent", "no such agent", "line refused", "line overlong"])
def test_piped_lines_that_cannot_run_end_with_a_failure(piped, fake_agent, lines, code,
                                                        message):
    console = piped("--timeout", "0.5")
    if code == 1:
        fake_agent(900, "fake")
        joined(console, 900, "fake")
    for line in lines:
        console.sendline(line)
    console.expect_exact(message)
    assert console.proc.wait(timeout=10) == code


def test_piped_input_prompts_go_to_standard_error(consolet_bin, start_host, home):
    start_host(3, "alpha")
    result = subprocess.run([consolet_bin], input=b"ask\nAnn\nblue\nquit\n",
                            capture_output=True, timeout=30, env=console_env(home))
    assert result.returncode == 0, result.stderr
    assert b"hello, Ann\nAnn likes blue\n" in result.stdout
    assert b"your name? " not in result.stdout and b":" not in result.stdout.split(b"hello")[1]
    assert result.stderr == b"your name? :"
