"""zelvo-meta: runs a meta service from the shell.

    zelvo-meta --url tcp://127.0.0.1:50051
    zelvo-meta --url tcp://0.0.0.0:50051 --tls --tls-ca ca.pem --tls-cert meta.pem \\
               --tls-key meta.key

The flags set the MetaConfig members of the same names; members without a flag keep their
defaults. The command runs MetaService.setup(config) and then MetaService.main(), which serves
until SIGINT or SIGTERM. Exit status: 0 after a stop signal; otherwise the errno of the failing
step (setup's or main's negative status, e.g. 98 for an address in use), 2 for bad flags.
"""

from __future__ import annotations

import argparse
import errno
import os
import signal
import sys
from typing import List, Optional

# Flags -> MetaConfig members. Groups follow the settings people set together.
_SERVICE = [
    ("--url", "meta_service_url", str, "address served: tcp://HOST:PORT, or local://NAME"),
    ("--evict-high", "evict_threshold_high", int,
     "eviction starts when a segment is this full (percent)"),
    ("--evict-low", "evict_threshold_low", int, "eviction stops at this fill (percent)"),
    ("--lease-ttl-ms", "lease_ttl_ms", int, "default read lease, in milliseconds"),
]
_LOG = [
    ("--log-level", "log_level", ("debug", "info", "warn", "error"), "how much is logged"),
    ("--log-path", "log_path", str, "directory of the log files"),
    ("--log-target", "log_output_target", ("screen", "file", "both"), "where logs go"),
    ("--log-rotation-size-mb", "log_rotation_file_size", int, "size of one log file, in MB"),
    ("--log-rotation-count", "log_rotation_file_count", int, "log files kept"),
]
_TLS = [
    ("--tls-ca", "tls_ca_path", str, "CA certificate(s) that sign the clients (PEM)"),
    ("--tls-crl", "tls_ca_crl_path", str, "revocation list of that CA (PEM)"),
    ("--tls-cert", "tls_cert_path", str, "the service's certificate (PEM)"),
    ("--tls-key", "tls_key_path", str, "the service's private key (PEM, may be encrypted)"),
    ("--tls-key-pass", "tls_key_pass_path", str, "file holding the key's passphrase"),
    ("--tls-decrypter", "tls_decrypter_path", str,
     "library whose zvo_tls_decrypt turns the passphrase file's content into the passphrase"),
]
# Metrics (--metrics-url) and KV-event (--kv-events-*) flags join here, as a group of their own,
# when the service serves them.
_GROUPS = [("service", _SERVICE), ("logging", _LOG), ("TLS", _TLS)]


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="zelvo-meta",
        description="Run a zelvo meta service until SIGINT or SIGTERM.",
        epilog="Exit status: 0 after SIGINT/SIGTERM; the errno of a failed setup or start "
               "(e.g. 98: address in use); 2 for bad flags.")
    for title, flags in _GROUPS:
        group = parser.add_argument_group(title)
        for flag, member, kind, text in flags:
            if isinstance(kind, tuple):  # one of these words
                group.add_argument(flag, dest=member, choices=kind, default=None,
                                   help=f"{text}: {', '.join(kind)} ({member})")
            else:
                group.add_argument(flag, dest=member, type=kind, default=None,
                                   metavar=member.upper(), help=f"{text} ({member})")
        if title == "TLS":
            group.add_argument("--tls", dest="tls_enable", action="store_true",
                               help="serve over TLS, requiring client certificates (tls_enable)")
    return parser


def _status_text(status: int) -> str:
    name = errno.errorcode.get(-status, "")
    return f"{status} ({name}: {os.strerror(-status)})" if name else str(status)


def _exit_code(status: int) -> int:
    return min(max(-status, 1), 255)


def main(argv: Optional[List[str]] = None) -> int:
    args = _parser().parse_args(argv)
    import _pyzvo  # after parsing: --help works without loading the store

    config = _pyzvo.MetaConfig()
    for _, flags in _GROUPS:
        for _, member, _, _ in flags:
            value = getattr(args, member)
            if value is None:
                continue
            try:
                setattr(config, member, value)
            except (TypeError, ValueError, OverflowError) as error:
                print(f"zelvo-meta: {member}: {error}", file=sys.stderr)
                return 2
    if args.tls_enable:
        config.tls_enable = True

    # A stop signal before the service takes over its handlers still ends the command cleanly.
    def stop_early(signal_number, frame):
        raise SystemExit(0)

    signal.signal(signal.SIGTERM, stop_early)
    signal.signal(signal.SIGINT, stop_early)

    status = _pyzvo.MetaService.setup(config)
    if status != 0:
        print(f"zelvo-meta: setup refused the configuration: status {_status_text(status)}",
              file=sys.stderr)
        return _exit_code(status)
    status = _pyzvo.MetaService.main()
    if status != 0:
        print(f"zelvo-meta: the service failed: status {_status_text(status)}", file=sys.stderr)
        return _exit_code(status)
    return 0


if __name__ == "__main__":
    sys.exit(main())
