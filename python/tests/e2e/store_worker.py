"""The process side of processes.Client: runs the code it is sent, answers `result`."""
import os
import pickle
import struct
import sys
import traceback

import numpy as np

import _pyzvo

stdin = sys.stdin.buffer
stdout = sys.stdout.buffer
# Nothing else may write to the answer channel.
sys.stdout = sys.stderr
namespace = {"_pyzvo": _pyzvo, "np": np, "os": os}


def read_exact(size):
    data = b""
    while len(data) < size:
        chunk = stdin.read(size - len(data))
        if not chunk:
            sys.exit(0)
        data += chunk
    return data


while True:
    code, names = pickle.loads(read_exact(struct.unpack("<Q", read_exact(8))[0]))
    namespace.update(names)
    namespace["result"] = None
    try:
        exec(code, namespace)
        answer = (True, namespace["result"])
    except Exception:
        answer = (False, traceback.format_exc())
    payload = pickle.dumps(answer)
    stdout.write(struct.pack("<Q", len(payload)) + payload)
    stdout.flush()
