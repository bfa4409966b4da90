"""The store between hosts: test hosts made of network namespaces (scripts/test-hosts.sh, as
root), the meta service on a, a writer on b that holds all the memory, a reader on c without
memory of its own.

The reference is raw TCP over the same veth pairs and bridge: one iperf3 stream from b to c
(server on b, client on c with -R, so that b sends and c receives), a few seconds, measured in
the same run before and after the store's figures. Each figure is taken round by round as GB/s
and as a ratio to that reference:

- `batch_get_into` of 64 objects of 1 MiB on b, by the reader on c, one call;
- `get_into` of the same 64 objects, one call each;
- `batch_put_from` of 64 objects of 1 MiB from c into b's segment (c has no segment, so every
  byte lands on b);
- `batch_get_into` of 1024 objects of 4 KiB on b, by two readers on c in the same rounds: one
  with `aggregate_io` off, one with it on (runs of up to `aggregate_num` objects that lie back to
  back in b's segment read with one get); each round's ratio is the plain read's time over the
  aggregated one's;
- `batch_put_from` of 1024 new objects of 4 KiB from c into b's segment by the same two readers,
  aggregated writes sending up to `aggregate_num` objects per message.

Reads are taken as in the multi-process group: the first read of keys put for that round, then
the same keys again.

`run()` is what bench/run.py calls (`--only cross_host`).
"""
from __future__ import annotations

import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
for path in (HERE, os.path.join(ROOT, "python", "tests", "e2e")):
    if path not in sys.path:
        sys.path.insert(0, path)

from common import MiB, BenchFailure, Series  # noqa: E402
import multiprocess  # noqa: E402
from netns_hosts import NetHosts, unavailable_reason  # noqa: E402

OBJECTS = 64
SMALL_OBJECTS = 1024
SMALL_SIZE = 4096
AGGREGATE_NUM = 16
IPERF_SECONDS = 3
WRITER_DRAM = "1GB"


def iperf3_gbps(hosts: NetHosts, sender: str, receiver: str, seconds: int = IPERF_SECONDS) -> float:
    """GB/s of one TCP stream from `sender` to `receiver`, as the receiver counted it."""
    port = "5201"
    server = subprocess.Popen(hosts.exec_prefix(sender) + ["iperf3", "-s", "-1", "-B",
                                                           hosts.ip(sender), "-p", port],
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        # -R: the server (on the sender) sends, the client (on the receiver) receives; retries
        # cover the server's start.
        for _ in range(50):
            done = subprocess.run(hosts.exec_prefix(receiver) + [
                "iperf3", "-c", hosts.ip(sender), "-p", port, "-R", "-t", str(seconds), "-J"],
                capture_output=True, text=True, timeout=seconds + 30)
            report = json.loads(done.stdout or "{}")
            received = report.get("end", {}).get("sum_received")
            if done.returncode == 0 and received:
                return received["bits_per_second"] / 8 / 1e9
            if done.returncode == 0:  # a run that ended without a received sum: once more
                continue
            if "unable to connect" not in (report.get("error") or done.stderr):
                raise BenchFailure(f"iperf3 failed: {report.get('error') or done.stderr}")
            subprocess.run(["sleep", "0.1"])
        raise BenchFailure("the iperf3 server did not start")
    finally:
        if server.poll() is None:
            server.kill()
        server.wait()
        server.stderr.close()


class HostCluster:
    """The meta service on a, the writer on b and the reader on c, as multiprocess.Process."""

    def __init__(self, hosts: NetHosts, log_dir: str):
        from processes import free_port
        self.log_dir = log_dir
        self.env = multiprocess._env()
        self.url = f"tcp://{hosts.ip('a')}:{free_port()}"
        self.meta = multiprocess.Process("meta", hosts.exec_prefix("a") + [
            sys.executable, multiprocess.__file__, "meta", self.url], self.env, log_dir,
            commands=False)
        self.clients = []
        try:
            self.writer = self.client(hosts, "b", "writer", WRITER_DRAM)
            self.readers = [self.client(hosts, "c", "reader")]
            self.aggregating = self.client(hosts, "c", "aggregating", extra=(
                "aggregate_io=true", f"aggregate_num={AGGREGATE_NUM}"))
        except BaseException:
            self.stop()
            raise

    def client(self, hosts: NetHosts, host: str, name: str, dram: str | None = None,
               extra: tuple = ()) -> multiprocess.Process:
        settings = ["protocol=host_tcp", f"xnet_url=tcp://{hosts.ip(host)}:0", *extra]
        process = multiprocess.Process(name, hosts.exec_prefix(host) + [
            sys.executable, multiprocess.__file__, "client", self.url, dram or "-", *settings],
            self.env, self.log_dir)
        self.clients.append(process)
        process.reply("init")
        return process

    def stop(self) -> None:
        for process in reversed(self.clients):
            process.stop()
        self.meta.stop(close=False)


def ratios(figure: dict, names: tuple, reference: float) -> dict:
    """Each round's GB/s of `names` over the iperf3 reference."""
    out = {}
    for name in names:
        series = Series()
        for gbps in figure["gbps"][name].samples:
            series.add(gbps / reference)
        out[name] = series
    return out


def small_reads(cluster: HostCluster, rounds: int) -> dict:
    """batch_get_into of SMALL_OBJECTS x SMALL_SIZE by the plain and the aggregating reader, the
    same keys in the same round (which goes first alternates); GB/s of each and the plain read's
    time over the aggregated one's."""
    size, count = SMALL_SIZE, SMALL_OBJECTS
    readers = {"plain": cluster.readers[0], "aggregated": cluster.aggregating}
    cluster.writer.call("buffer", name="small", nbytes=count * size, seed=17)
    for reader in readers.values():
        reader.call("buffer", name="small", nbytes=count * size)
    gbps = {f"{name}_{read}": Series() for name in readers for read in ("first", "repeated")}
    speedup = {read: Series() for read in ("first", "repeated")}
    for round_no in range(rounds + 1):  # round 0 warms up and checks the data; it is not kept
        keys = [f"xh/small/{round_no}/{i}" for i in range(count)]
        crcs = cluster.writer.call("put", keys=keys, size=size, buffer="small")
        order = list(readers) if round_no % 2 == 0 else list(reversed(list(readers)))
        times = {name: readers[name].call("read_round", op="batch_get_into", keys=keys,
                                          size=size, buffer="small",
                                          crcs=crcs if round_no == 0 else None)
                 for name in order}
        cluster.writer.call("remove", keys=keys)
        if round_no == 0:
            continue
        for name in readers:
            for read in ("first", "repeated"):
                gbps[f"{name}_{read}"].add(count * size / times[name][read] / 1e9)
        for read in ("first", "repeated"):
            speedup[read].add(times["plain"][read] / times["aggregated"][read])
    return {"objects": count, "size": size, "aggregate_num": AGGREGATE_NUM, "gbps": gbps,
            "speedup": speedup}


def small_puts(cluster: HostCluster, rounds: int) -> dict:
    """batch_put_from of SMALL_OBJECTS x SMALL_SIZE new keys into b's segment by the plain and
    the aggregating reader in the same rounds; GB/s of each and the plain put's time over the
    aggregated one's."""
    size, count = SMALL_SIZE, SMALL_OBJECTS
    writers = {"plain": cluster.readers[0], "aggregated": cluster.aggregating}
    for writer in writers.values():
        writer.call("buffer", name="small", nbytes=count * size, seed=19)
    gbps = {name: Series() for name in writers}
    speedup = Series()
    for round_no in range(rounds + 1):
        order = list(writers) if round_no % 2 == 0 else list(reversed(list(writers)))
        times = {name: writers[name].call("put_round", prefix=f"xh/small-put/{name}/{round_no}",
                                          size=size, count=count, buffer="small")
                 ["batch_put_from"] for name in order}
        if round_no == 0:
            continue
        for name in writers:
            gbps[name].add(count * size / times[name] / 1e9)
        speedup.add(times["plain"] / times["aggregated"])
    return {"objects": count, "size": size, "aggregate_num": AGGREGATE_NUM, "gbps": gbps,
            "speedup": speedup}


def run(rounds: int, step=print) -> dict:
    """Every figure of the group, in one run."""
    reason = unavailable_reason()
    if reason:
        raise BenchFailure(f"cross_host: {reason}")
    share = os.environ.get("ZVO_TEST_HOSTS_SHARE_SHM") == "1"
    results = {"objects": OBJECTS, "size": MiB, "iperf3_seconds": IPERF_SECONDS,
               "shared_shm": share}
    with tempfile.TemporaryDirectory(prefix="zvo-bench-xh-") as log_dir, \
            NetHosts("a", "b", "c", share_shm=share) as hosts:
        results["hosts"] = {name: hosts.ip(name) for name in "abc"}
        step("cross_host: iperf3 single stream b -> c")
        iperf = Series()
        iperf.add(iperf3_gbps(hosts, "b", "c"))
        step(f"cross_host: iperf3 {iperf.samples[0]:.2f} GB/s; meta on a, writer on b, reader on c")
        cluster = HostCluster(hosts, log_dir)
        try:
            results["url"] = cluster.url
            reads = {}
            for op, seed in (("batch_get_into", 11), ("get_into", 12)):
                step(f"cross_host: {op} {OBJECTS} x 1 MiB, c reads b's objects")
                reads[op] = multiprocess.reads(cluster, rounds, op, MiB, OBJECTS, seed)
            step(f"cross_host: batch_get_into {SMALL_OBJECTS} x {SMALL_SIZE // 1024} KiB, "
                 f"aggregate_io off and on (aggregate_num {AGGREGATE_NUM})")
            small = small_reads(cluster, rounds)
            step(f"cross_host: batch_put_from {SMALL_OBJECTS} x {SMALL_SIZE // 1024} KiB, "
                 f"aggregate_io off and on, c writes into b's segment")
            small_put = small_puts(cluster, rounds)
            step(f"cross_host: batch_put_from {OBJECTS} x 1 MiB, c writes into b's segment")
            cluster.readers[0].call("buffer", name="src", nbytes=OBJECTS * MiB, seed=13)
            puts = {"gbps": {op: Series() for op in ("put_from", "batch_put_from")}}
            for round_no in range(rounds + 1):
                times = cluster.readers[0].call("put_round", prefix=f"xh/put/{round_no}",
                                                size=MiB, count=OBJECTS, buffer="src")
                if round_no == 0:
                    continue
                for op in puts["gbps"]:
                    puts["gbps"][op].add(OBJECTS * MiB / times[op] / 1e9)
        finally:
            cluster.stop()
        step("cross_host: iperf3 single stream b -> c, again")
        iperf.add(iperf3_gbps(hosts, "b", "c"))
    reference = iperf.median
    results["iperf3_gbps"] = iperf
    results["reads"] = {op: {"gbps": figure["gbps"],
                             "ratio": ratios(figure, ("first", "repeated"), reference)}
                        for op, figure in reads.items()}
    results["small_reads"] = small
    results["small_puts"] = small_put
    results["puts"] = {"gbps": puts["gbps"],
                       "ratio": ratios(puts, ("put_from", "batch_put_from"), reference)}
    return results

