#!/usr/bin/env python3
"""Round-trip times of the debug console against the sample host, with a console written here.

Listens where the console listens (127.0.0.1:7002), starts the sample host, which connects as
an agent, answers its hello, and then times exec frames until their done frame: a command with
a short answer, and one printing a large answer. Prints one JSON object on stdout.

The port is fixed, so bench/run.py runs this script in a private network namespace
(scripts/in-netns.sh) where one is to be had.
"""
from __future__ import annotations

import argparse
import json
import socket
import statistics
import struct
import subprocess
import sys
import time

MAGIC, VERSION = 0x4B54524D, 1
HELLO, ACCEPT, EXEC, OUTPUT, DONE, INPUT, INPUT_REPLY, CLOSE = 2, 3, 4, 5, 6, 7, 8, 9
HEADER = struct.Struct(">IHHIII")
PORT = 7002


def read_exact(conn: socket.socket, n: int) -> bytes:
    chunks, left = [], n
    while left:
        chunk = conn.recv(left)
        if not chunk:
            raise ConnectionError("agent closed the connection")
        chunks.append(chunk)
        left -= len(chunk)
    return b"".join(chunks)


def recv_frame(conn: socket.socket) -> tuple[int, int, bytes]:
    magic, version, kind, seq, _agent, length = HEADER.unpack(read_exact(conn, HEADER.size))
    if magic != MAGIC or version != VERSION or length > 65536:
        raise ConnectionError(f"bad frame header {magic:#x} v{version} len {length}")
    return kind, seq, read_exact(conn, length) if length else b""


def send_frame(conn: socket.socket, kind: int, seq: int, payload: bytes = b"") -> None:
    conn.sendall(HEADER.pack(MAGIC, VERSION, kind, seq, 0, len(payload)) + payload)


def run_command(conn: socket.socket, seq: int, line: str) -> bytes:
    send_frame(conn, EXEC, seq, line.encode())
    out = []
    while True:
        kind, got_seq, payload = recv_frame(conn)
        if got_seq != seq:
            raise ConnectionError(f"frame for request {got_seq} while waiting for {seq}")
        if kind == OUTPUT:
            out.append(payload)
        elif kind == DONE:
            return b"".join(out)
        elif kind == INPUT:
            send_frame(conn, INPUT_REPLY, seq, b"")
        else:
            raise ConnectionError(f"unexpected frame type {kind}")


def summary(samples: list) -> dict:
    return {"median": statistics.median(samples), "min": min(samples), "max": max(samples),
            "samples": samples}


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("host", help="the sample host program")
    parser.add_argument("--small", default="help", help="command with a short answer")
    parser.add_argument("--big", required=True, help="command printing a large answer")
    parser.add_argument("--small-runs", type=int, default=200)
    parser.add_argument("--big-runs", type=int, default=30)
    parser.add_argument("--timeout", type=float, default=20.0)
    args = parser.parse_args()

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", PORT))
    listener.listen(4)
    listener.settimeout(args.timeout)
    host = subprocess.Popen([args.host], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        conn, _ = listener.accept()
        conn.settimeout(args.timeout)
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        kind, _, name = recv_frame(conn)
        if kind != HELLO:
            raise ConnectionError(f"first frame has type {kind}, not hello")
        send_frame(conn, ACCEPT, 0)

        seq = 0
        result = {"agent": name.decode(errors="replace")}
        for label, line, runs in (("small", args.small, args.small_runs),
                                  ("big", args.big, args.big_runs)):
            samples, nbytes = [], 0
            for i in range(runs + 3):  # three warm-up commands
                seq += 1
                start = time.perf_counter()
                out = run_command(conn, seq, line)
                elapsed = time.perf_counter() - start
                if i >= 3:
                    samples.append(elapsed * 1e6)
                nbytes = len(out)
            result[label] = {"command": line, "output_bytes": nbytes, "rtt_us": summary(samples)}
        send_frame(conn, CLOSE, 0)
        conn.close()
        print(json.dumps(result))
        return 0
    finally:
        listener.close()
        if host.poll() is None:
            host.terminate()
            try:
                host.wait(timeout=5)
            except subprocess.TimeoutExpired:
                host.kill()
                host.wait()


if __name__ == "__main__":
    sys.exit(main())
