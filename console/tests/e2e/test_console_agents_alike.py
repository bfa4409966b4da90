"""Agents that share an id and a name: the console numbers its connections, shows each agent's
process, attaches by number, and --exec refuses to guess."""
import re
import threading

from e2e_support import CLOSE, run_exec


def rows_of_ls(console):
    """The rows `ls` printed as {number: (id, name, pid)}."""
    console.sendline("ls")
    console.expect_exact("consolet> ")
    return {int(m[1]): (int(m[2]), m[3], m[4]) for m in
            re.finditer(r"^[ *] #(\d+) +(\d+)  (\S+) +(\d+|-) ", console.before, re.M)}


def frames_until_closed(agent):
    kinds = []
    try:
        while True:
            kinds.append(agent.recv()[0])
    except (EOFError, ConnectionResetError):
        return kinds


def test_twins_are_listed_apart_and_attached_by_number(terminal, start_host):
    hosts = [start_host(7, "twin"), start_host(7, "twin")]
    console = terminal()
    console.expect_exact('agent 7 "twin" joined')
    console.expect_exact('agent 7 "twin" joined')
    console.expect_exact("consolet> ")

    rows = rows_of_ls(console)
    assert len(rows) == 2
    assert sorted(pid for _, _, pid in rows.values()) == sorted(str(h.proc.pid) for h in hosts)
    assert all((agent_id, name) == (7, "twin") for agent_id, name, _ in rows.values())

    for wanted in ("twin", "7"):
        console.sendline(f"attach {wanted}")
        console.expect_exact(f'2 agents answer to "{wanted}"; attach #N picks one')

    # Each number reaches its own process.
    for number, (_, _, pid) in rows.items():
        console.sendline(f"attach #{number}")
        console.expect_exact(f'attached to agent 7 "twin" (#{number}, pid {pid})')
        console.sendline("info")
        console.expect(r"process id: (\d+)")
        assert console.match.group(1) == pid

    for wanted in ("#999", "#", "#x"):
        console.sendline(f"attach {wanted}")
        console.expect_exact(f'no agent "{wanted}"')
    console.sendline("quit")


def test_exec_with_a_name_two_agents_answer_to_exits_1(consolet_bin, fake_agent):
    for wanted in ("twin", "31"):
        result = {}
        runner = threading.Thread(target=lambda: result.update(
            done=run_exec(consolet_bin, "info", "--agent", wanted)))
        runner.start()
        first, second = fake_agent(31, "twin"), fake_agent(31, "twin")
        runner.join(timeout=30)
        done = result["done"]
        assert done.returncode == 1
        assert f'2 agents answer to "{wanted}"; nothing ran'.encode() in done.stderr
        assert done.stdout == b""
        # Neither agent got the line; both were told the console closes.
        for agent in (first, second):
            assert frames_until_closed(agent) == [CLOSE]


def test_the_twin_that_leaves_is_named_by_number_and_process(terminal, start_host):
    hosts = [start_host(7, "twin"), start_host(7, "twin")]
    console = terminal()
    console.expect_exact('agent 7 "twin" joined')
    console.expect_exact('agent 7 "twin" joined')
    console.expect_exact("consolet> ")
    number_of = {pid: number for number, (_, _, pid) in rows_of_ls(console).items()}
    assert sorted(number_of) == sorted(str(h.proc.pid) for h in hosts)

    for host in hosts:
        pid = str(host.proc.pid)
        assert host.stop() == 0
        console.expect_exact(f'agent 7 "twin" left (#{number_of[pid]}, pid {pid})')
    console.sendline("quit")
