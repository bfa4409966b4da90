"""Editing keys at the console's prompt edit the line and nothing else: only end of file
(Ctrl-D on an empty line) and the words quit and exit leave the console."""
import pexpect
import pytest

PROMPT = "consolet> "

# (what is typed, name); each leaves the line empty, and the console must go on reading.
KEYS = [
    ("\x7f", "backspace"),
    ("\x08", "ctrl-h"),
    ("\x1b[3~", "delete"),
    ("\x1b[D", "left"),
    ("\x1b[C", "right"),
    ("\x1b[A", "up, no history"),
    ("\x1b[B", "down"),
    ("\x1b[H", "home"),
    ("\x1b[F", "end"),
    ("\x1bOH", "home, application mode"),
    ("\x1bOF", "end, application mode"),
    ("\t", "tab"),
    ("\x01", "ctrl-a"),
    ("\x02", "ctrl-b"),
    ("\x05", "ctrl-e"),
    ("\x06", "ctrl-f"),
    ("\x0b", "ctrl-k"),
    ("\x0c", "ctrl-l"),
    ("\x15", "ctrl-u"),
    ("\x17", "ctrl-w"),
    ("\x14", "ctrl-t"),
    ("\x19", "ctrl-y"),
    ("\x07", "ctrl-g"),
    ("\x1bb", "alt-b"),
    ("\x1bf", "alt-f"),
    ("\x1bd", "alt-d"),
    ("\x1b\x7f", "alt-backspace"),
    ("abc\x15", "typed then ctrl-u"),
    ("abc\x7f\x7f\x7f", "typed then erased"),
    ("abc\x01\x0b", "typed then ctrl-a ctrl-k"),
    ("abc\x17", "typed then ctrl-w"),
    ("x\x01\x04", "ctrl-d deleting the only character"),
]


@pytest.mark.parametrize("keys", [k for k, _ in KEYS], ids=[name for _, name in KEYS])
def test_an_editing_key_on_an_empty_line_keeps_the_console(terminal, keys):
    console = terminal()
    console.expect_exact(PROMPT)
    console.send(keys)
    # The line is empty again and the console still takes words.
    console.sendline("ls")
    console.expect_exact("no agents connected")
    console.expect_exact(PROMPT)
    assert console.isalive()
    # End of file is what leaves, with status 0.
    console.sendeof()
    console.expect(pexpect.EOF)
    console.close()
    assert console.exitstatus == 0


@pytest.mark.parametrize("word", ["quit", "exit"])
def test_quit_and_exit_leave_with_status_0(terminal, word):
    console = terminal()
    console.expect_exact(PROMPT)
    console.sendline(word)
    console.expect(pexpect.EOF)
    console.close()
    assert console.exitstatus == 0
