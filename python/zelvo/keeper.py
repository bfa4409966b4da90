"""A store client that only lends memory: blocks written by engines that join without memory
(`init_bm` False) live here, and outlive those engines.

    python -m zelvo.keeper --url tcp://127.0.0.1:5555 --dram-size 4GB [--setting NAME=VALUE ...]

It joins the meta service, prints "keeper ready" once joined, and holds its memory until SIGINT or
SIGTERM. Exit status: 0 after a stop signal, the errno of a failed join otherwise, 2 for bad
flags.
"""

from __future__ import annotations

import argparse
import signal
import sys
import threading
from typing import List, Optional

import _pyzvo

from zelvo.config import local_config


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(prog="python -m zelvo.keeper", description=__doc__.split("\n\n")[0])
    parser.add_argument("--url", required=True, help="the meta service: tcp://HOST:PORT")
    parser.add_argument("--dram-size", default="1GB", help="memory lent to the store")
    parser.add_argument("--setting", action="append", default=[], metavar="NAME=VALUE",
                        help="any other LocalConfig member")
    args = parser.parse_args(argv)
    settings = {"meta_service_url": args.url, "dram_size": args.dram_size}
    for item in args.setting:
        name, sep, value = item.partition("=")
        if not sep:
            parser.error(f"--setting {item!r}: expected NAME=VALUE")
        settings[name] = value
    try:
        config, _ = local_config(settings)
    except ValueError as err:
        parser.error(str(err))
    stop = threading.Event()
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda *_: stop.set())
    store = _pyzvo.DistributedObjectStore()
    rc = store.setup(config)
    if rc == 0:
        rc = store.init(0)
    if rc != 0:
        print(f"keeper: joining {args.url} answered {rc}", file=sys.stderr, flush=True)
        return -rc if rc < 0 else 1
    print("keeper ready", flush=True)
    while not stop.wait(0.5):
        pass
    store.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
