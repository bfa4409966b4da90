"""A process that runs MetaService.main() on one thread and, on its main thread, store traffic
read as JSON commands from standard input, one per line. Used by the observability tests.

argv[1] is a JSON object of MetaConfig settings. Each command is a list:
  ["open", name, {LocalConfig settings}]     a handle (meta_service_url is the service's)
  ["put", name, key, size]  ["get", name, key]  ["remove", name, key]  ["remove_all", name]
  ["exists", name, key]  ["lease", name, key, ms]  ["close", name]
  ["stop"]                                    SIGTERM to itself, then main()'s answer
Every answer is one line, "@" followed by JSON; the meta service's log shares the output.
"""
import ctypes
import json
import os
import signal
import sys
import threading
import time

import _pyzvo


def report(*values):
    print("@" + json.dumps(list(values)), flush=True)


def sigint_handler(libc):
    action = ctypes.create_string_buffer(256)  # struct sigaction; the handler comes first
    assert libc.sigaction(signal.SIGINT, None, action) == 0
    return ctypes.c_void_p.from_buffer(action).value


def main():
    settings = json.loads(sys.argv[1])
    config = _pyzvo.MetaConfig()
    for name, value in settings.items():
        setattr(config, name, value)
    status = _pyzvo.MetaService.setup(config)
    report("setup", status)
    if status != 0:
        return

    libc = ctypes.CDLL(None, use_errno=True)
    interpreter_handler = sigint_handler(libc)
    answer = []
    service = threading.Thread(target=lambda: answer.append(_pyzvo.MetaService.main()))
    service.start()
    # main() installs its signal handlers once the metrics and events are up, or returns.
    while sigint_handler(libc) == interpreter_handler and service.is_alive():
        time.sleep(0.01)
    if not service.is_alive():
        report("main", answer[0])
        return
    report("running")

    handles = {}
    for line in sys.stdin:
        command = json.loads(line)
        verb, args = command[0], command[1:]
        if verb == "stop":
            os.kill(os.getpid(), signal.SIGTERM)
            service.join()
            report("main", answer[0])
            break
        if verb == "open":
            name, local = args
            local_config = _pyzvo.LocalConfig()
            local_config.meta_service_url = settings.get("meta_service_url", "local://default")
            for key, value in local.items():
                setattr(local_config, key, value)
            handle = _pyzvo.DistributedObjectStore()
            status = handle.setup(local_config)
            if status == 0:
                status = handle.init(0)
            handles[name] = handle
            report(status)
            continue
        handle = handles[args[0]]
        if verb == "put":
            report(handle.put(args[1], os.urandom(16) * (args[2] // 16) + b"x" * (args[2] % 16)))
        elif verb == "puts":  # ["puts", name, prefix, count, size]: many, answers the failures
            data = b"y" * args[3]
            failures = sum(handle.put(f"{args[1]}{i}", data) != 0 for i in range(args[2]))
            report(failures)
        elif verb == "get":
            report(len(handle.get(args[1])))
        elif verb == "remove":
            report(handle.remove(args[1]))
        elif verb == "remove_all":
            report(handle.remove_all())
        elif verb == "exists":
            report(handle.is_exist(args[1]))
        elif verb == "lease":
            report(handle.batch_add_lease([args[1]], args[2]))
        elif verb == "close":
            handle.close()
            del handles[args[0]]
            report(0)
    for handle in handles.values():
        handle.close()


if __name__ == "__main__":
    main()
