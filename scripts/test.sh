#!/usr/bin/env bash
# Runs the test suite in parallel on JOBS pytest workers (default: as many as
# the machine's usable cores and available memory hold, scripts/testjobs.py),
# then the tests marked solo, which need the machine to themselves, in a
# serial run of their own. Fails if either run fails. JOBS=1: one serial run
# of everything. Further arguments go to pytest (both runs).
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${JOBS:-$(.venv/bin/python scripts/testjobs.py)}
pytest=(.venv/bin/python -m pytest -q)
if [ "$jobs" -le 1 ]; then
  exec "${pytest[@]}" tests "$@"
fi

echo "test: $jobs workers, then the solo tests alone"
status=0
"${pytest[@]}" -n "$jobs" --dist load --maxschedchunk 1 -m "not solo" tests "$@" || status=$?
solo=0
"${pytest[@]}" -m solo tests "$@" || solo=$?
# None selected (a -k that leaves out every solo test) is no failure.
[ "$solo" -eq 5 ] && solo=0
[ "$status" -ne 0 ] && exit "$status"
exit "$solo"
