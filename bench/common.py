"""Shared pieces of the benchmarks: repeated measurements, summaries, machine facts."""
from __future__ import annotations

import os
import platform
import statistics
import time
from dataclasses import dataclass, field

KiB = 1024
MiB = 1024 * KiB


@dataclass
class Series:
    """Samples of one figure; reported as median with min and max."""

    samples: list = field(default_factory=list)

    def add(self, value: float) -> None:
        self.samples.append(value)

    @property
    def median(self) -> float:
        return statistics.median(self.samples)

    @property
    def low(self) -> float:
        return min(self.samples)

    @property
    def high(self) -> float:
        return max(self.samples)

    def as_dict(self) -> dict:
        return {"median": self.median, "min": self.low, "max": self.high,
                "samples": list(self.samples)}


def fmt(series: dict, digits: int = 2, unit: str = "") -> str:
    """A series (as_dict) as the reports show it: median (min–max)."""
    return (f"{series['median']:.{digits}f}{unit} "
            f"({series['min']:.{digits}f}–{series['max']:.{digits}f})")


def fmt_worst(series: dict, digits: int = 2, unit: str = "", worst: str = "max") -> str:
    """A series for a goal on its worst sample (`worst`: its largest, "max", or its smallest,
    "min"): that sample, then the median and the other end."""
    other = "min" if worst == "max" else "max"
    return (f"{series[worst]:.{digits}f}{unit} (median {series['median']:.{digits}f}, "
            f"{other} {series[other]:.{digits}f})")


def timed(fn) -> float:
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def size_label(nbytes: int) -> str:
    if nbytes >= MiB and nbytes % MiB == 0:
        return f"{nbytes // MiB} MiB"
    if nbytes >= KiB and nbytes % KiB == 0:
        return f"{nbytes // KiB} KiB"
    return f"{nbytes} B"


def machine_facts() -> dict:
    model = "unknown"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    mem_gib = None
    try:
        with open("/proc/meminfo") as f:
            for line in f:
                if line.startswith("MemTotal:"):
                    mem_gib = int(line.split()[1]) / (1024 * 1024)
                    break
    except OSError:
        pass
    import numpy
    return {
        "cpu_model": model,
        "cores": os.cpu_count(),
        "usable_cores": len(os.sched_getaffinity(0)),
        "memory_gib": round(mem_gib, 1) if mem_gib else None,
        "kernel": platform.release(),
        "python": platform.python_version(),
        "numpy": numpy.__version__,
        "load_average_at_start": os.getloadavg(),
    }


class BenchFailure(Exception):
    """A store call answered an error during a measurement: the figure would be meaningless."""


def check_all(what: str, codes, want: int = 0) -> None:
    if isinstance(codes, int):
        codes = [codes]
    bad = [c for c in codes if c != want]
    if bad:
        raise BenchFailure(f"{what}: {len(bad)} of {len(codes)} calls answered {bad[0]}")


def build_program(target: str, relative_path: str, reuse_built: bool = False) -> str:
    """A C++ program of this project's build, `target` at `relative_path` under the build
    directory: that of the developer build (build/dev), else of build/bench, configured there
    first when it is not yet. With `reuse_built`, a program already built in either is taken as
    it is; otherwise it is brought up to date. ZVO_BENCH_BUILD names another build directory."""
    import subprocess  # only the benchmarks that build something need it

    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    builds = [os.environ["ZVO_BENCH_BUILD"]] if os.environ.get("ZVO_BENCH_BUILD") else \
        [os.path.join(root, "build", "dev"), os.path.join(root, "build", "bench")]
    if reuse_built:
        for build in builds:
            path = os.path.join(build, relative_path)
            if os.access(path, os.X_OK):
                return path
        build = builds[-1]
    else:
        build = next((b for b in builds if os.path.isfile(os.path.join(b, "CMakeCache.txt"))),
                     builds[-1])
    cmake = os.path.join(root, ".venv", "bin", "cmake")
    ninja = os.path.join(root, ".venv", "bin", "ninja")
    if not os.path.isfile(os.path.join(build, "CMakeCache.txt")):
        subprocess.run([cmake, "-S", root, "-B", build, "-G", "Ninja",
                        f"-DCMAKE_MAKE_PROGRAM={ninja}", "-DZVO_BUILD_PYTHON=OFF"],
                       check=True, stdout=subprocess.DEVNULL)
    subprocess.run([cmake, "--build", build, "--target", target, "-j", "2"], check=True,
                   stdout=subprocess.DEVNULL)
    return os.path.join(build, relative_path)
