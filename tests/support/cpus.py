"""How many CPUs this process may use: its affinity mask (`taskset`), capped by a
cgroup v2 CPU quota (a container started with `--cpus`)."""

from __future__ import annotations

import math
import os
import pathlib

CGROUP_CPU_MAX = pathlib.Path("/sys/fs/cgroup/cpu.max")


def usable_cpus(cpu_max: pathlib.Path = CGROUP_CPU_MAX) -> int:
    count = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count() or 1
    quota = _cgroup_quota(cpu_max)
    return max(1, min(count, quota) if quota else count)


def _cgroup_quota(cpu_max: pathlib.Path) -> int | None:
    """The quota in whole CPUs (rounded up), or None without one ("max")."""
    try:
        limit, period = cpu_max.read_text().split()[:2]
        return math.ceil(int(limit) / int(period))
    except (OSError, ValueError):
        return None


def threads_per_worker(workers: int) -> int:
    """Each of `workers` processes' share of the usable CPUs (at least one)."""
    return max(1, usable_cpus() // max(1, workers))
