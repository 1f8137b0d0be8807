"""Samples the memory of each pytest worker with everything it started (its
local Ray, Ray's workers, simulators, scripts) while a parallel run goes on,
and prints the peak of one worker's tree (proportional set size, so shared
pages count once over all processes) and of all of them together:

    python scripts/workerpeak.py -- bash scripts/test.sh
"""

import os
import subprocess
import sys
import time


def parents():
    ppids = {}
    for pid in os.listdir("/proc"):
        if pid.isdigit():
            try:
                with open(f"/proc/{pid}/stat") as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                continue
            ppids[int(pid)] = ppid
    return ppids


def tree(pid, kids):
    out = [pid]
    for kid in kids.get(pid, []):
        out += tree(kid, kids)
    return out


def pss_mib(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    return 0.0


def is_worker(pid):
    """Whether `pid` is a pytest-xdist worker (an execnet gateway)."""
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return b"exec(eval(sys.stdin.readline()))" in f.read()
    except OSError:
        return False


def main():
    cmd = sys.argv[sys.argv.index("--") + 1:]
    proc = subprocess.Popen(cmd)
    peak_one = peak_all = 0.0
    while proc.poll() is None:
        kids = {}
        for pid, ppid in parents().items():
            kids.setdefault(ppid, []).append(pid)
        everything = tree(proc.pid, kids)
        workers = [p for p in everything if is_worker(p)]
        per_worker = [sum(pss_mib(p) for p in tree(w, kids)) for w in workers]
        if per_worker:
            peak_one = max(peak_one, max(per_worker))
        peak_all = max(peak_all, sum(pss_mib(p) for p in everything))
        time.sleep(0.5)
    print(f"workerpeak: one worker's tree {peak_one:.0f} MiB, the whole run {peak_all:.0f} MiB", file=sys.stderr)
    return proc.returncode


if __name__ == "__main__":
    sys.exit(main())
