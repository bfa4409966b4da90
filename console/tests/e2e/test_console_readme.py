"""The README's way to build the sample console host, run as written: install the library with
make install-console into a prefix, compile the host with pkg-config, start it, and reach it
with the console."""
import os
import pathlib
import re
import shlex
import subprocess

from e2e_support import Host, run_exec

ROOT = pathlib.Path(__file__).resolve().parents[3]


def sample_host_commands():
    """The shell block of the README's "A session" section, as a list of lines (continuations
    joined)."""
    text = (ROOT / "README.md").read_text()
    section = text[text.index("### A session"):]
    section = section[:section.find("\n#", 4)]
    block = re.search(r"```sh\n(.*?)```", section, re.S)
    assert block, "the README's session section has no shell block"
    return block.group(1).replace("\\\n", " ").strip().splitlines()


def test_readme_builds_the_sample_host_with_make_install_console_and_pkg_config(
        consolet_bin, tmp_path):
    lines = sample_host_commands()
    assert lines[0].startswith("make install-console PREFIX=$HOME/.local")
    assert any("pkg-config --cflags --libs consolet" in line for line in lines)
    start_host, console = lines[-2], lines[-1]
    assert start_host.endswith("&") and console.endswith("consolet")

    home = tmp_path / "home"
    home.mkdir()
    env = dict(os.environ, HOME=str(home))
    env.pop("MAKEFLAGS", None)
    env.pop("MAKELEVEL", None)
    built = ROOT / "build" / "console_host"
    if built.exists():
        built.unlink()
    script = "set -euo pipefail\n" + "\n".join(lines[:-2]) + "\n"
    done = subprocess.run(["bash", "-c", script], cwd=ROOT, env=env, capture_output=True,
                          text=True, timeout=600)
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]
    assert (home / ".local" / "include" / "consolet.h").exists()

    # The host as the README starts it (in the background there; here under the test's eye),
    # linked to the library in the prefix and nothing else.
    words = shlex.split(start_host.rstrip("&"))
    assert words[0] == "build/console_host"
    ldd = subprocess.run(["ldd", str(built)], capture_output=True, text=True).stdout
    assert str(home / ".local" / "lib" / "libconsolet.so") in ldd
    host = Host(str(built), int(words[words.index("--id") + 1]),
                words[words.index("--name") + 1])
    try:
        result = run_exec(consolet_bin, "info")
        assert result.returncode == 0, result.stderr
        assert result.stdout.decode() == (
            f"agent id: 1\nagent name: console_host\nprocess id: {host.proc.pid}\n")
    finally:
        assert host.stop() == 0
        built.unlink()
