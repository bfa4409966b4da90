"""The README's "Many processes" section run as written: its shell lines start the meta service
(`source .venv/bin/activate`, then `zelvo-meta` with no flags), and its Python snippet joins it
from another process, checking both answers. The service's default address is fixed, so all of
it runs in a private network namespace (scripts/in-netns.sh)."""
import json
import os
import re
import subprocess
import sys
import textwrap

import pytest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
E2E = os.path.dirname(os.path.abspath(__file__))


def _section_blocks(title):
    with open(os.path.join(REPO, "README.md")) as readme:
        text = readme.read()
    start = text.index(title)
    end = text.find("\n## ", start + len(title))
    section = text[start:end]
    return re.findall(r"```(\w+)\n(.*?)```", section, re.S)


def test_the_many_processes_section_runs_as_written():
    if os.geteuid() != 0 or subprocess.run(["unshare", "-n", "true"]).returncode != 0:
        pytest.skip("needs a private network namespace (root, unshare): the default port is "
                    "fixed")
    if not os.path.exists(os.path.join(REPO, ".venv", "bin", "activate")):
        pytest.skip("the README's shell lines activate .venv, which this checkout has not")
    blocks = _section_blocks("## Many processes: the meta service")
    shell = next(code for kind, code in blocks if kind == "sh")
    snippet = next(code for kind, code in blocks if kind == "python")
    lines = [line for line in shell.splitlines() if line.strip()]
    assert lines[-1].split("#")[0].strip() == "zelvo-meta", "the section starts the service bare"
    # As written, in the checkout; `exec` so that the stop signal reaches the service itself.
    script = "\n".join(lines[:-1] + ["exec " + lines[-1]])
    client = snippet + textwrap.dedent("""
        assert store.put("from the readme", b"joined") == 0
        assert store.get("from the readme") == b"joined"
        print("@joined", store.get_local_service_id() != 0xFFFFFFFF, flush=True)
        store.close()
    """)
    driver = textwrap.dedent(f"""
        import json, subprocess, sys
        sys.path.insert(0, {E2E!r})
        from processes import MetaProcess
        service = MetaProcess()
        service.start_process(["bash", "-c", {script!r}])
        try:
            service.wait_for("meta service listening on 127.0.0.1:50051")
            done = subprocess.run([sys.executable, "-c", {client!r}], capture_output=True,
                                  text=True, timeout=60)
        finally:
            status = service.stop()
        print("@" + json.dumps({{"client": done.returncode, "out": done.stdout + done.stderr,
                                "status": status, "service": service.output()}}))
    """)
    done = subprocess.run([os.path.join(REPO, "scripts", "in-netns.sh"), sys.executable, "-c",
                           driver], capture_output=True, text=True, timeout=120, cwd=REPO)
    reports = [line[1:] for line in done.stdout.splitlines() if line.startswith("@")]
    assert done.returncode == 0 and reports, done.stdout + done.stderr
    report = json.loads(reports[-1])
    assert report["client"] == 0 and "@joined True" in report["out"], report
    assert report["status"] == 0, report["service"]
    assert "joined (pid" in report["service"]
