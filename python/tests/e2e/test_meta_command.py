"""The `zelvo-meta` command as a real process: its flags, its exit status, and clients that join
the service it runs."""
import os
import signal
import socket
import subprocess
import sys

import pytest

from processes import (client_report, free_port, meta_command, run_client, serve,
                       start_client, wait_for_file)


def test_the_console_script_is_installed_with_the_package():
    import _pyzvo
    if "site-packages" not in _pyzvo.__file__:
        pytest.fail("run against the installed package (make test-e2e installs it)")
    script = os.path.join(os.path.dirname(sys.executable), "zelvo-meta")
    assert os.access(script, os.X_OK)


def test_help_lists_every_flag():
    done = subprocess.run(meta_command() + ["--help"], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    for flag in ("--url", "--evict-high", "--evict-low", "--lease-ttl-ms", "--log-level",
                 "--log-path", "--log-target", "--tls", "--tls-ca", "--tls-crl", "--tls-cert",
                 "--tls-key", "--tls-key-pass", "--tls-decrypter"):
        assert f"  {flag} " in done.stdout or f"  {flag}\n" in done.stdout, flag


@pytest.mark.parametrize("flags, status, says", [
    (["--evict-high", "50", "--evict-low", "60"], 22, "evict_threshold_low is above"),
    (["--log-level", "loud"], 2, "invalid choice: 'loud'"),
    (["--log-target", "file"], 22, "logging to a file needs a log_path"),
    (["--url", "ftp://127.0.0.1:1"], 93, "scheme 'ftp'"),
    (["--tls", "--tls-ca", "/nonexistent/ca.pem", "--tls-cert", "/nonexistent/c.pem",
      "--tls-key", "/nonexistent/k.pem"], 22, "tls_ca_path"),
    (["--lease-ttl-ms", "many"], 2, "invalid int value"),
], ids=["watermarks", "log level", "log target", "scheme", "tls files", "not a number"])
def test_a_refused_setting_exits_with_its_status_and_why(flags, status, says):
    url = ["--url", f"tcp://127.0.0.1:{free_port()}"]
    done = subprocess.run(meta_command() + url + flags, capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == status, done.stdout + done.stderr
    assert says in done.stdout + done.stderr


def test_a_port_in_use_exits_with_eaddrinuse_and_says_why():
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        done = subprocess.run(meta_command() + ["--url", f"tcp://127.0.0.1:{port}"],
                              capture_output=True, text=True, timeout=60)
    output = done.stdout + done.stderr
    assert done.returncode == 98, output  # EADDRINUSE
    assert f"cannot listen on 127.0.0.1:{port}" in output
    assert "EADDRINUSE" in output
    # One clear line, not the RPC library's dump of its internals.
    assert "chttp2" not in output and "file_line" not in output, output


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT], ids=["SIGTERM", "SIGINT"])
def test_a_stop_signal_ends_the_service_with_0(sig):
    service = serve("--url", f"tcp://127.0.0.1:{free_port()}", "--log-level", "info")
    assert service.stop(sig) == 0, service.output()
    assert f"stopped by signal {int(sig)}" in service.output()


def test_clients_join_the_service_and_share_objects(tmp_path):
    url = f"tcp://127.0.0.1:{free_port()}"
    service = serve("--url", url, "--lease-ttl-ms", "2000", "--evict-high", "95",
                    "--evict-low", "90")
    ready, done = str(tmp_path / "ready"), str(tmp_path / "done")
    try:
        writer = start_client(url, [("put", "shared", "from the writer"), ("touch", ready),
                                    ("wait_for", done)])
        wait_for_file(ready, writer)
        reader, _ = run_client(url, [("get", "shared")])
        open(done, "w").close()
        assert client_report(writer)[0] == {"setup": 0, "init": 0, "put shared": 0, "close": 0}
        assert reader == {"setup": 0, "init": 0, "get shared": "from the writer", "close": 0}
    finally:
        assert service.stop() == 0, service.output()
    assert service.output().count("joined (pid") == 2
