"""zelvo-meta: runs a meta service from the shell.

    zelvo-meta                                   # serves tcp://127.0.0.1:50051 (loopback)
    zelvo-meta --metrics-url http://127.0.0.1:9464/metrics \\
               --kv-events-enable --kv-events-endpoint tcp://127.0.0.1:5557
    zelvo-meta --url tcp://10.0.0.5:50051 --tls --tls-ca ca.pem --tls-cert meta.pem \\
               --tls-key meta.key

Every flag sets the MetaConfig member of the same name (underscores become dashes:
--metrics-url sets metrics_url); members without a flag keep their defaults. Without --url the
service serves other processes of this machine on DEFAULT_URL; `--url local://NAME` still runs
the in-process store NAME, which no other process can join. The command runs
MetaService.setup(config) and then MetaService.main(), which serves until SIGINT or SIGTERM.

With --ha and --config-store etcd://HOST:PORT[,...], several services stand by on the same
config store: one is elected and serves its --url; the others wait and take over when it goes.
With --backup as well, the waiting services follow the leader's changes, so that leases taken
before a failover still hold after it.

Exit status: 0 after a stop signal; otherwise the errno of the failing step (setup's or main's
negative status, e.g. 98 for an address in use, 22 for a setting the service refuses, 107 for
a leader that could not keep its config store lease), 2 for bad flags.
"""

from __future__ import annotations

import argparse
import ctypes
import errno
import os
import signal
import sys
import textwrap
from typing import Callable, List, Optional

DEFAULT_URL = "tcp://127.0.0.1:50051"

# MetaConfig members this build keeps and prints but does not use; they get no flag, so that no
# flag pretends to do something.
NOT_SERVED = ("tls_package_path", "config_store_tls_package_path")


# ---- value checks (argparse reports a failed one as "argument --flag: <message>", status 2) ----

def _int_in(low: int, high: int, what: str) -> Callable[[str], int]:
    def parse(text: str) -> int:
        try:
            value = int(text, 0)
        except ValueError:
            raise argparse.ArgumentTypeError(f"invalid int value: '{text}' ({what})")
        if not low <= value <= high:
            raise argparse.ArgumentTypeError(f"{value} is outside {low}..{high} ({what})")
        return value
    parse.__name__ = what  # argparse names the type in some messages
    return parse


def _text(limit: int) -> Callable[[str], str]:
    def parse(text: str) -> str:
        if len(text.encode()) >= limit:
            raise argparse.ArgumentTypeError(f"longer than the {limit - 1} bytes the setting holds")
        if "\0" in text:
            raise argparse.ArgumentTypeError("holds a NUL character")
        return text
    parse.__name__ = "text"
    return parse


def _agent_name(text: str) -> str:
    if not 1 <= len(text.encode()) <= 63 or not text.isprintable():
        raise argparse.ArgumentTypeError(f"'{text}' is not 1 to 63 printable characters")
    return text


_PERCENT = _int_in(0, 100, "a percentage")
_U32 = _int_in(0, 2**32 - 1, "a number of 0 to 4294967295")
_POSITIVE_U32 = _int_in(1, 2**32 - 1, "a number of 1 to 4294967295")
_POSITIVE_U64 = _int_in(1, 2**64 - 1, "a positive number")


class Flag:
    """One MetaConfig member: its flag (member name with dashes), older short names, how the
    value is read, and a line of help."""

    def __init__(self, member: str, kind, text: str, aliases=(), metavar: Optional[str] = None):
        self.member, self.kind, self.text, self.aliases = member, kind, text, tuple(aliases)
        self.metavar = metavar

    @property
    def flag(self) -> str:
        return "--" + self.member.replace("_", "-")

    def add_to(self, group) -> None:
        # The older short names come first, so that help shows them as before.
        names = [*self.aliases, self.flag]
        if self.kind is bool:
            group.add_argument(self.flag, dest=self.member, action="store_true", default=None,
                               help=self.text)
            for alias in self.aliases:
                group.add_argument(alias, dest=self.member, action="store_true", default=None,
                                   help=f"the same as {self.flag}")
        elif self.kind == "on-off":
            group.add_argument(*names, dest=self.member, action=argparse.BooleanOptionalAction,
                               default=None, help=self.text)
        elif isinstance(self.kind, tuple):
            group.add_argument(*names, dest=self.member, choices=self.kind, default=None,
                               help=f"{self.text}: {', '.join(self.kind)}")
        else:
            group.add_argument(*names, dest=self.member, type=self.kind, default=None,
                               metavar=self.metavar or self.member.upper(), help=self.text)


_SERVICE = [
    Flag("meta_service_url", _text(1024),
         f"address served: tcp://HOST:PORT (default {DEFAULT_URL}: other processes of this "
         "machine join there), or local://NAME (this process only)", aliases=["--url"],
         metavar="URL"),
    Flag("evict_threshold_high", _PERCENT, "eviction starts when a segment is this full (percent)",
         aliases=["--evict-high"], metavar="PERCENT"),
    Flag("evict_threshold_low", _PERCENT, "eviction stops at this fill (percent)",
         aliases=["--evict-low"], metavar="PERCENT"),
    Flag("lease_ttl_ms", _POSITIVE_U64, "default lease, in milliseconds", metavar="MS"),
]
_LOG = [
    Flag("log_level", ("debug", "info", "warn", "error"), "how much is logged"),
    Flag("log_path", _text(1024), "directory of the log files", metavar="DIR"),
    Flag("log_output_target", ("screen", "file", "both"), "where logs go",
         aliases=["--log-target"]),
    Flag("log_rotation_file_size", _int_in(1, 2047, "megabytes, 1 to 2047"),
         "size of one log file, in MB", aliases=["--log-rotation-size-mb"], metavar="MB"),
    Flag("log_rotation_file_count", _int_in(0, 2**31 - 1, "a count"), "log files kept",
         aliases=["--log-rotation-count"], metavar="N"),
]
_METRICS = [
    Flag("metrics_url", _text(1024),
         "serve Prometheus metrics at http://HOST:PORT[/PATH] (default: off)", metavar="URL"),
]
_KV_EVENTS = [
    Flag("kv_events_enable", bool, "publish KV-cache events (needs --kv-events-endpoint)"),
    Flag("kv_events_endpoint", _text(1024), "ZeroMQ endpoint the publisher binds, e.g. "
         "tcp://127.0.0.1:5557", metavar="ENDPOINT"),
    Flag("kv_events_model_name", _text(256), "model name in the events' topic", metavar="NAME"),
    Flag("kv_events_tenant_id", _text(256), "tenant in the events' topic", metavar="ID"),
    Flag("kv_events_block_size", _U32, "block_size field of the events (0: left out)",
         metavar="N"),
    Flag("kv_events_queue_capacity", _POSITIVE_U32, "batches queued before the oldest is dropped",
         metavar="N"),
    Flag("kv_events_hash_as_int", "on-off",
         "block hashes as integers (default) or, with --no-kv-events-hash-as-int, as text"),
]
_TLS = [
    Flag("tls_enable", bool, "serve over TLS, requiring client certificates", aliases=["--tls"]),
    Flag("tls_ca_path", _text(256), "CA certificate(s) that sign the clients (PEM)",
         aliases=["--tls-ca"], metavar="FILE"),
    Flag("tls_ca_crl_path", _text(256), "revocation list of that CA (PEM)",
         aliases=["--tls-crl"], metavar="FILE"),
    Flag("tls_cert_path", _text(256), "the service's certificate (PEM)",
         aliases=["--tls-cert"], metavar="FILE"),
    Flag("tls_key_path", _text(256), "the service's private key (PEM, may be encrypted)",
         aliases=["--tls-key"], metavar="FILE"),
    Flag("tls_key_pass_path", _text(256), "file holding the key's passphrase",
         aliases=["--tls-key-pass"], metavar="FILE"),
    Flag("tls_decrypter_path", _text(256),
         "library whose zvo_tls_decrypt turns the passphrase file's content into the passphrase",
         aliases=["--tls-decrypter"], metavar="FILE"),
]
_STANDBY = [
    Flag("config_store_url", _text(1024),
         "the config store the standby meta services share: etcd://HOST:PORT[,HOST:PORT...]",
         aliases=["--config-store"], metavar="URL"),
    Flag("ha_enable", bool,
         "stand by with the other services of --config-store and serve --url only while "
         "elected leader; a leader that loses its config store lease stops (exit status 107)",
         aliases=["--ha"]),
    Flag("backup_enable", bool,
         "with --ha: the standbys follow the leader's changes, and the one elected next keeps "
         "the leases of the objects its clients' segments still hold",
         aliases=["--backup"]),
    Flag("config_store_tls_enable", bool, "reach the config store over TLS with a client "
         "certificate", aliases=["--config-store-tls"]),
    Flag("config_store_tls_ca_path", _text(256), "CA certificate(s) that sign the config store "
         "(PEM)", aliases=["--config-store-tls-ca"], metavar="FILE"),
    Flag("config_store_tls_ca_crl_path", _text(256), "revocation list of that CA (PEM)",
         aliases=["--config-store-tls-crl"], metavar="FILE"),
    Flag("config_store_tls_cert_path", _text(256), "the certificate shown to the config store "
         "(PEM)", aliases=["--config-store-tls-cert"], metavar="FILE"),
    Flag("config_store_tls_key_path", _text(256), "its private key (PEM, may be encrypted)",
         aliases=["--config-store-tls-key"], metavar="FILE"),
    Flag("config_store_tls_key_pass_path", _text(256), "file holding that key's passphrase",
         aliases=["--config-store-tls-key-pass"], metavar="FILE"),
    Flag("config_store_tls_decrypter_path", _text(256),
         "library whose zvo_tls_decrypt turns that passphrase file's content into the passphrase",
         aliases=["--config-store-tls-decrypter"], metavar="FILE"),
]
_GROUPS = [("service", _SERVICE), ("logging", _LOG), ("metrics", _METRICS),
           ("KV-cache events", _KV_EVENTS), ("TLS", _TLS),
           ("standby meta services (config store)", _STANDBY)]
FLAGS = [flag for _, flags in _GROUPS for flag in flags]


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="zelvo-meta",
        formatter_class=argparse.RawDescriptionHelpFormatter,
        description=(
            "Run a zelvo meta service until SIGINT or SIGTERM.\n\n"
            f"Without --url it serves {DEFAULT_URL}: store clients of this machine join it with\n"
            f"LocalConfig.meta_service_url = \"{DEFAULT_URL}\". Each flag sets the MetaConfig\n"
            "member of the same name (dashes for underscores)."),
        epilog=(
            textwrap.fill("Kept by MetaConfig but not used by this build (no flags): "
                          + ", ".join(NOT_SERVED) + ".", 78) + "\n\n"
            "Exit status: 0 after SIGINT/SIGTERM; the errno of a failed setup or start\n"
            "(e.g. 98: address in use, 22: a setting the service refuses); 2 for bad flags."))
    for title, flags in _GROUPS:
        group = parser.add_argument_group(title)
        for flag in flags:
            flag.add_to(group)
    console = parser.add_argument_group("operator's console")
    console.add_argument(
        "--console", nargs="?", const="zelvo-meta", default=None, metavar="NAME",
        type=_agent_name,
        help="serve the operator's console commands (stat, clients, keys, key, evict, role, "
             "log_level) to the console tool on this machine, as agent NAME (default "
             "zelvo-meta): run `consolet`, or `consolet --exec stat --agent zelvo-meta`")
    return parser


def _status_text(status: int) -> str:
    name = errno.errorcode.get(-status, "")
    return f"{status} ({name}: {os.strerror(-status)})" if name else str(status)


def _exit_code(status: int) -> int:
    return min(max(-status, 1), 255)


def _enable_console(name: str, say) -> int:
    """Switches the operator's console of the store library on for this process's service:
    0, or a negative errno."""
    try:
        library = ctypes.CDLL("libzelvo_store.so")  # the copy _pyzvo already loaded
        enable = library.zvo_meta_console_enable
    except (OSError, AttributeError) as error:
        say(f"zelvo-meta: this build of the store has no operator's console ({error})")
        return -errno.ENOSYS
    enable.argtypes = [ctypes.c_char_p]
    enable.restype = ctypes.c_int32
    return enable(name.encode())


def main(argv: Optional[List[str]] = None) -> int:
    parser = _parser()
    args = parser.parse_args(argv)
    url = args.meta_service_url or DEFAULT_URL
    given_events = [f.flag for f in _KV_EVENTS[1:] if getattr(args, f.member) is not None]
    if given_events and not args.kv_events_enable:
        parser.error(f"{', '.join(given_events)} without --kv-events-enable: no events would be "
                     "published")

    import _pyzvo  # after parsing: --help and flag errors work without loading the store

    def say(text: str) -> None:
        print(text, file=sys.stderr, flush=True)

    config = _pyzvo.MetaConfig()
    for flag in FLAGS:
        value = getattr(args, flag.member)
        if flag.member == "meta_service_url":
            value = url
        if value is None:
            continue
        try:
            setattr(config, flag.member, value)
        except (TypeError, ValueError, OverflowError) as error:
            parser.error(f"{flag.flag}: {error}")

    # A stop signal before the service takes over its handlers still ends the command cleanly.
    def stop_early(signal_number, frame):
        raise SystemExit(0)

    signal.signal(signal.SIGTERM, stop_early)
    signal.signal(signal.SIGINT, stop_early)

    status = _pyzvo.MetaService.setup(config)
    if status != 0:
        say(f"zelvo-meta: setup refused the configuration: status {_status_text(status)}")
        return _exit_code(status)
    if args.console:
        status = _enable_console(args.console, say)
        if status != 0:
            say(f"zelvo-meta: cannot start the operator's console: status {_status_text(status)}")
            return _exit_code(status)
    if url.startswith("local://"):
        say(f"zelvo-meta: running the in-process store {url}: no other process can join it "
            f"(serve tcp://HOST:PORT for that, e.g. the default {DEFAULT_URL})")
    else:
        say(f"zelvo-meta: starting the meta service on {url} for other processes: they join "
            f"with LocalConfig.meta_service_url = \"{url}\" once it says it listens "
            "(SIGINT or SIGTERM stops it)")
    if args.ha_enable:
        say(f"zelvo-meta: standing by on the config store {args.config_store_url}: {url} is "
            "served only while this service is the elected leader")
    if args.console:
        say(f"zelvo-meta: operator's console on: `consolet` on this machine attaches to agent "
            f"\"{args.console}\"")
    status = _pyzvo.MetaService.main()
    if status != 0:
        say(f"zelvo-meta: the service failed: status {_status_text(status)}")
        return _exit_code(status)
    return 0


if __name__ == "__main__":
    sys.exit(main())
