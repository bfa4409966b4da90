"""The multi-process part of `make demo` (examples/kv_cache_share.py, short shapes), run as
`make demo` runs it, so that it cannot rot: a meta service and two engine processes, the second
finding and loading the first's prefix with every byte checked."""
import os
import re
import subprocess
import sys

from processes import MetaService

DEMO = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "examples",
                    "kv_cache_share.py")


def _run(*flags):
    done = subprocess.run([sys.executable, DEMO, "--short", *flags], capture_output=True,
                          text=True, timeout=180)
    return done.returncode, done.stdout + done.stderr


def _check_figures(output):
    assert "all checks passed" in output, output
    found = re.search(r"asked for (\d+) blocks .*: the first (\d+) are cached", output)
    assert found and (found.group(1), found.group(2)) == ("12", "8"), output
    assert "every byte equals what engine A computed" in output
    assert "DRAM tier" in output  # placement is named, not only a media code


def test_the_demo_starts_its_own_meta_service_and_shares_a_prefix():
    status, output = _run()
    assert status == 0, output
    _check_figures(output)
    assert "meta service stopped (SIGTERM), status 0" in output


def test_the_demo_uses_a_running_meta_service():
    service = MetaService(log_level="info").start()
    try:
        status, output = _run("--meta-url", service.url)
        assert status == 0, output
        _check_figures(output)
        assert f"using the meta service at {service.url}" in output
        # Twice, so a second run with the same service sees only its own keys, too.
        status, output = _run("--meta-url", service.url)
        assert status == 0, output
    finally:
        assert service.stop() == 0, service.output()
    assert service.output().count("joined (pid") == 4  # both engines, both runs


def test_the_demo_refuses_a_meta_url_other_processes_cannot_join():
    status, output = _run("--meta-url", "local://default")
    assert status == 2 and "other processes cannot join" in output, output
