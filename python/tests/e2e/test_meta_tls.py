"""The meta service over TLS, as real processes, with a CA and certificates made by the test:
clients with a certificate of the CA work; a certificate of another CA, no TLS at all, or a
revoked certificate are refused without a crash; the service's key may be encrypted, its
passphrase given plain or through a decrypter library; a bad TLS file stops the service with a
status and a line naming the setting."""
import os
import shutil
import socket
import ssl
import subprocess

import pytest

from processes import (CertificateAuthority, client_report, free_port, meta_command, run_client, serve,
                       start_client, wait_for_file)

# A decrypter library: the passphrase file holds the passphrase reversed.
DECRYPTER = r"""
#include <stddef.h>
int zvo_tls_decrypt(const char* in, size_t in_len, char* out, size_t out_cap, size_t* out_len) {
  if (in_len > out_cap) return -1;
  for (size_t i = 0; i < in_len; ++i) out[i] = in[in_len - 1 - i];
  *out_len = in_len;
  return 0;
}
"""


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    """The service's CA with a server certificate for 127.0.0.1 and client certificates, one of
    them revoked; another CA with a client certificate of its own."""
    root = tmp_path_factory.mktemp("pki")
    ca = CertificateAuthority(root / "ca")
    ca.issue("meta", ip="127.0.0.1")
    for name in ("alice", "bob", "mallory"):
        ca.issue(name)
    ca.revoke("mallory")
    other = CertificateAuthority(root / "other", name="other-ca")
    other.issue("eve")
    return ca, other


def service_flags(ca, key=None, *extra):
    return ["--url", f"tcp://127.0.0.1:{free_port()}", "--tls", "--tls-ca", ca.ca,
            "--tls-cert", ca.path("meta.pem"), "--tls-key", key or ca.path("meta.key"), *extra]


def url_of(flags):
    return flags[1]


def client_tls(ca, name, trust=None):
    """A client's TLS settings: its certificate and key from `ca`, trusting `trust` (default:
    the same CA)."""
    return {"tls_enable": True, "tls_ca_path": (trust or ca).ca,
            "tls_cert_path": ca.path(f"{name}.pem"), "tls_key_path": ca.path(f"{name}.key")}


def share_one_object(url, tmp_path, writer_tls, reader_tls):
    """A writer puts, a reader in another process gets; both reports."""
    ready, done = str(tmp_path / "ready"), str(tmp_path / "done")
    writer = start_client(url, [("put", "secret", "over tls"), ("touch", ready),
                                ("wait_for", done)], **writer_tls)
    try:
        wait_for_file(ready, writer)
        reader, _ = run_client(url, [("get", "secret")], **reader_tls)
    finally:
        open(done, "w").close()
    return client_report(writer)[0], reader


def listening_tcp_ports(pid):
    """The TCP ports process `pid` listens on (its sockets in the LISTEN state)."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[len("socket:["):-1])
    ports = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as lines:
            for line in list(lines)[1:]:
                fields = line.split()
                if fields[3] == "0A" and fields[9] in inodes:  # LISTEN
                    ports.add(int(fields[1].rsplit(":", 1)[1], 16))
    return ports


def test_clients_with_certificates_of_the_ca_share_objects(pki, tmp_path):
    ca, _ = pki
    flags = service_flags(ca)
    service = serve(*flags)
    try:
        writer, reader = share_one_object(url_of(flags), tmp_path, client_tls(ca, "alice"),
                                          client_tls(ca, "bob"))
        # Its calls are all encrypted: no call lane over TCP beside its TLS port.
        assert listening_tcp_ports(service.process.pid) == {int(url_of(flags).rsplit(":", 1)[1])}
    finally:
        assert service.stop() == 0, service.output()
    assert writer == {"setup": 0, "init": 0, "put secret": 0, "close": 0}
    assert reader == {"setup": 0, "init": 0, "get secret": "over tls", "close": 0}
    assert "TLS, client certificates required" in service.output()


@pytest.mark.parametrize("who", ["another CA's certificate", "no TLS", "a revoked certificate"])
def test_a_client_the_service_must_not_admit_is_refused(pki, who):
    ca, other = pki
    flags = service_flags(ca, None, "--tls-crl", ca.path("crl.pem"))
    service = serve(*flags)
    settings = {"another CA's certificate": client_tls(other, "eve", trust=ca),
                "no TLS": {},
                "a revoked certificate": client_tls(ca, "mallory")}[who]
    try:
        refused, output = run_client(url_of(flags), [("put", "k", "v")],
                                     client_retry_milliseconds=1000, **settings)
        # The service still serves the clients it admits.
        admitted, _ = run_client(url_of(flags), [("put", "k", "v")], **client_tls(ca, "alice"))
    finally:
        assert service.stop() == 0, service.output()
    assert refused["setup"] == 0
    assert admitted == {"setup": 0, "init": 0, "put k": 0, "close": 0}
    if who == "a revoked certificate":
        # Admitted by the handshake (the CA signed it), refused at Join by the revocation list.
        assert refused["init"] == -13, output  # EACCES
        assert "refused this client" in output
        assert "refused a client from ipv4:127.0.0.1:" in service.output(), service.output()
        assert "the certificate is on the revocation list" in service.output()
    else:
        # The handshake fails: the service is unreachable for this client, and its log says
        # that something listens there and what to check. The service's log names the client
        # and what was wrong.
        assert refused["init"] == -111, output  # ECONNREFUSED
        reason = {"no TLS": "failed: wrong version number (it does not speak TLS",
                  "another CA's certificate": "failed: certificate verify failed"}[who]
        assert "a client at ipv4:127.0.0.1:" in service.output(), service.output()
        assert reason in service.output(), service.output()
        assert "something listens there" in output, output
        assert "tls" in output.split("something listens there")[1].lower(), output


def _plain_tcp(connection, host, pki):
    """A client that speaks HTTP/2 without TLS, as one without tls_enable opens."""
    connection.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n")
    return connection


def _tls_client(ca, name):
    """A TLS client trusting the service's CA, showing `name`'s certificate of `ca` (none when
    `name` is None)."""
    def handshake(connection, host, pki):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.load_verify_locations(pki[0].ca)
        if name is not None:
            context.load_cert_chain(ca(pki).path(f"{name}.pem"), ca(pki).path(f"{name}.key"))
        return context.wrap_socket(connection, server_hostname=host)
    return handshake


@pytest.mark.parametrize("opener, reason", [
    (_plain_tcp, "failed: wrong version number (it does not speak TLS: a client without "
                 "tls_enable?)"),
    (_tls_client(lambda pki: pki[1], "eve"),
     "failed: certificate verify failed (its certificate is not signed by this service's CA"),
    (_tls_client(lambda pki: pki[0], None), "failed: peer did not return a certificate"),
], ids=["plain TCP", "another CA's certificate", "no certificate"])
def test_a_failed_handshake_is_one_line_naming_the_client_and_why(pki, opener, reason):
    ca, _ = pki
    flags = service_flags(ca)
    service = serve(*flags)
    host, port = url_of(flags)[len("tcp://"):].rsplit(":", 1)
    try:
        connection = socket.create_connection((host, int(port)), timeout=10)
        client = "ipv4:%s:%d" % connection.getsockname()[:2]
        try:
            connection = opener(connection, host, pki)
            # The service ends the connection (a TLS client may hear an alert first).
            while connection.recv(4096):
                pass
        except (ssl.SSLError, ConnectionResetError):
            pass
        finally:
            connection.close()
        service.wait_for(client)
        # The service still serves the clients it admits.
        admitted, _ = run_client(url_of(flags), [("put", "k", "v")], **client_tls(ca, "alice"))
    finally:
        assert service.stop() == 0, service.output()
    assert admitted == {"setup": 0, "init": 0, "put k": 0, "close": 0}
    about_it = [line for line in service.output().splitlines() if client in line]
    assert len(about_it) == 1, service.output()
    assert reason in about_it[0], about_it
    assert "Handshake failed" not in service.output()  # gRPC's own line, without the client


def test_an_encrypted_key_with_its_passphrase_file(pki, tmp_path):
    ca, _ = pki
    key = ca.encrypt_key("meta", "correct horse")
    passphrase = tmp_path / "pass"
    passphrase.write_text("correct horse\n")
    service = serve(*service_flags(ca, key, "--tls-key-pass", str(passphrase)))
    url = service.process.args[service.process.args.index("--url") + 1]
    try:
        report, _ = run_client(url, [("put", "k", "v"), ("get", "k")], **client_tls(ca, "alice"))
    finally:
        assert service.stop() == 0, service.output()
    assert report == {"setup": 0, "init": 0, "put k": 0, "get k": "v", "close": 0}


@pytest.fixture(scope="module")
def decrypter(tmp_path_factory):
    compiler = shutil.which("cc")
    assert compiler, "a C compiler is needed to build the test's decrypter library"
    root = tmp_path_factory.mktemp("decrypter")
    (root / "decrypter.c").write_text(DECRYPTER)
    library = root / "libdecrypter.so"
    subprocess.run([compiler, "-shared", "-fPIC", "-o", str(library), str(root / "decrypter.c")],
                   check=True)
    return str(library)


def test_a_passphrase_file_through_the_decrypter_library(pki, decrypter, tmp_path):
    ca, _ = pki
    key = ca.encrypt_key("meta", "correct horse")
    passphrase = tmp_path / "pass"
    passphrase.write_text("correct horse"[::-1])
    service = serve(*service_flags(ca, key, "--tls-key-pass", str(passphrase),
                                   "--tls-decrypter", decrypter))
    url = service.process.args[service.process.args.index("--url") + 1]
    try:
        report, _ = run_client(url, [("put", "k", "v"), ("get", "k")], **client_tls(ca, "alice"))
    finally:
        assert service.stop() == 0, service.output()
    assert report == {"setup": 0, "init": 0, "put k": 0, "get k": "v", "close": 0}


@pytest.mark.parametrize("case", [
    "missing key", "key of another certificate", "wrong passphrase", "not a certificate",
    "missing decrypter", "decrypter without the function", "crl not a list",
    "own certificate revoked"])
def test_a_bad_tls_file_stops_the_service_with_a_status_naming_the_setting(
        pki, decrypter, tmp_path, case):
    ca, _ = pki
    key = ca.encrypt_key("meta", "correct horse")
    wrong = tmp_path / "wrong"
    wrong.write_text("battery staple")
    not_pem = tmp_path / "not.pem"
    not_pem.write_text("hello\n")
    no_function = tmp_path / "libempty.so"
    (tmp_path / "empty.c").write_text("int unrelated(void) { return 0; }\n")
    subprocess.run(["cc", "-shared", "-fPIC", "-o", str(no_function), str(tmp_path / "empty.c")],
                   check=True)
    revoked_ca = CertificateAuthority(tmp_path / "revoking")
    revoked_ca.issue("meta", ip="127.0.0.1")
    own_crl = revoked_ca.revoke("meta")
    flags, says = {
        "missing key": (service_flags(ca, str(tmp_path / "absent.key")), "tls_key_path"),
        "key of another certificate": (service_flags(ca, ca.path("alice.key")), "tls_key_path"),
        "wrong passphrase": (service_flags(ca, key, "--tls-key-pass", str(wrong)), "tls_key_path"),
        "not a certificate": (["--url", f"tcp://127.0.0.1:{free_port()}", "--tls", "--tls-ca",
                               ca.ca, "--tls-cert", str(not_pem), "--tls-key",
                               ca.path("meta.key")], "tls_cert_path"),
        "missing decrypter": (service_flags(ca, key, "--tls-key-pass", str(wrong),
                                            "--tls-decrypter", str(tmp_path / "absent.so")),
                              "tls decrypter library"),
        "decrypter without the function": (service_flags(ca, key, "--tls-key-pass", str(wrong),
                                                         "--tls-decrypter", str(no_function)),
                                           "has no zvo_tls_decrypt"),
        "crl not a list": (service_flags(ca, None, "--tls-crl", str(not_pem)), "tls_ca_crl_path"),
        "own certificate revoked": (service_flags(revoked_ca, None, "--tls-crl", own_crl),
                                    "tls_cert_path"),
    }[case]
    done = subprocess.run(meta_command() + flags, capture_output=True, text=True, timeout=60)
    output = done.stdout + done.stderr
    assert done.returncode == 22, output  # EINVAL from main, not a crash
    assert "meta service cannot start" in output and says in output, output
    assert "correct horse" not in output and "battery staple" not in output


def test_the_readme_s_certificates_serve_a_client(tmp_path):
    """The README's commands for the TLS files, run as written (the service's address made
    loopback), give a service that admits the client they make."""
    with open(os.path.join(os.path.dirname(__file__), "..", "..", "..", "README.md")) as f:
        readme = f.read()
    section = readme.split("### Making the TLS files", 1)[1]
    script = section.split("```sh\n", 1)[1].split("```", 1)[0]
    subprocess.run(["bash", "-euo", "pipefail", "-c", script.replace("10.0.0.1", "127.0.0.1")],
                   cwd=tmp_path, check=True, capture_output=True)
    files = {name: str(tmp_path / name) for name in
             ("ca.pem", "meta.pem", "meta.key", "client.pem", "client.key")}
    url = f"tcp://127.0.0.1:{free_port()}"
    service = serve("--url", url, "--tls", "--tls-ca", files["ca.pem"], "--tls-cert",
                    files["meta.pem"], "--tls-key", files["meta.key"])
    try:
        report, output = run_client(url, [("put", "k", "v"), ("get", "k")], tls_enable=True,
                                    tls_ca_path=files["ca.pem"], tls_cert_path=files["client.pem"],
                                    tls_key_path=files["client.key"])
    finally:
        assert service.stop() == 0, service.output()
    assert report == {"setup": 0, "init": 0, "put k": 0, "get k": "v", "close": 0}, output
