"""Measurement helpers shared by the benchmarks: wall time and peak memory of one
call (resident high-water mark above the pre-call level, and tracemalloc's peak),
and the subprocess runner that gives each measurement a fresh interpreter."""

from __future__ import annotations

import gc
import json
import subprocess
import sys
import time
import tracemalloc


def resident_kib(field: str) -> int:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"{field} not in /proc/self/status")


def reset_high_water_mark() -> None:
    with open("/proc/self/clear_refs", "w") as handle:
        handle.write("5")


def measure(call) -> dict:
    gc.collect()
    before = resident_kib("VmRSS")
    reset_high_water_mark()
    start = time.perf_counter()
    call()
    seconds = time.perf_counter() - start
    peak_rss = (resident_kib("VmHWM") - before) * 1024
    gc.collect()
    tracemalloc.start()
    base = tracemalloc.get_traced_memory()[0]
    tracemalloc.reset_peak()
    call()
    peak_traced = tracemalloc.get_traced_memory()[1] - base
    tracemalloc.stop()
    return {"seconds": seconds, "peak_rss": peak_rss, "peak_traced": peak_traced}


def run_in_fresh_process(script: str, arguments: list[str]) -> dict:
    """Runs `script --worker ...` and returns the JSON of its last output line."""
    command = [sys.executable, script, "--worker", *arguments]
    done = subprocess.run(command, capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(f"{' '.join(arguments[:4])} failed:\n{done.stderr}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def mib(n: float) -> str:
    return f"{n / 2**20:9.1f} MiB"


# Result rows: the labels of a measurement come first, then its figures.

def timing_row(r: dict) -> str:
    return f"{r['seconds']:8.2f}s {mib(r['peak_rss'])} {mib(r['peak_traced'])}"


def ratio_row(new: dict, old: dict) -> str:
    return (f"{new['seconds'] / old['seconds']:8.3f}x "
            f"{new['peak_rss'] / max(old['peak_rss'], 1):13.3f}x "
            f"{new['peak_traced'] / max(old['peak_traced'], 1):13.3f}x")


def against_matrix_row(r: dict) -> str:
    """Time and memory, and the memory figures as shares of the matrix's size."""
    return (f"{timing_row(r)} {mib(r['x_bytes'])} {r['peak_rss'] / r['x_bytes']:8.4f} "
            f"{r['peak_traced'] / r['x_bytes']:10.4f}")
