"""Prints how many pytest workers this machine holds: one per usable core (the
process's CPU affinity, within a cgroup's CPU quota), no more than the memory
available now holds at a worker's share of a parallel run's peak, its own
local Ray included, leaving the last 5% of memory that Ray's memory monitor
keeps free (it kills tasks beyond that).

    python scripts/testjobs.py [MiB per worker]
"""

import math
import os
import sys

# One worker's share of a parallel run's peak memory (proportional set size of
# the workers and everything they start: local Ray, Ray's workers, RLlib's
# rollout workers, simulators), measured with scripts/workerpeak.py: 3 workers
# peaked at 9.8 GiB together, one worker's tree alone at 5.7 GiB (a training
# script's own Ray beside the worker's).
WORKER_MIB = 3400
RAY_KEEPS_FREE = 0.05


def read(path):
    try:
        with open(path) as f:
            return f.read().split()
    except OSError:
        return []


def usable_cores():
    cores = len(os.sched_getaffinity(0))
    quota = read("/sys/fs/cgroup/cpu.max")
    if len(quota) == 2 and quota[0] != "max":
        cores = min(cores, max(1, math.ceil(int(quota[0]) / int(quota[1]))))
    return cores


def available_mib():
    fields = read("/proc/meminfo")
    total = int(fields[fields.index("MemTotal:") + 1]) // 1024
    available = int(fields[fields.index("MemAvailable:") + 1]) // 1024 - int(total * RAY_KEEPS_FREE)
    limit, used = read("/sys/fs/cgroup/memory.max"), read("/sys/fs/cgroup/memory.current")
    if limit and used and limit[0] != "max":
        available = min(available, (int(limit[0]) - int(used[0])) // 2**20)
    return available


if __name__ == "__main__":
    worker_mib = int(sys.argv[1]) if len(sys.argv) > 1 else WORKER_MIB
    print(max(1, min(usable_cores(), available_mib() // worker_mib)))
