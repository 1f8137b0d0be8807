#!/usr/bin/env bash
# Creates .venv on the machine's CPython 3.11 and installs the pinned
# dependencies; a second run only checks that the pins have not changed.
set -euo pipefail
cd "$(dirname "$0")/.."

py=${PYTHON:-}
if [ -z "$py" ]; then
  for cand in python3.11 python3; do
    if command -v "$cand" >/dev/null && "$cand" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 11))'; then
      py=$cand; break
    fi
  done
fi
[ -n "$py" ] || { echo "setup: CPython 3.11 not found (set PYTHON=...)" >&2; exit 1; }

[ -x .venv/bin/python ] || "$py" -m venv .venv

stamp=.venv/.kavrel-pins
want=$(cat requirements.txt constraints.txt | sha256sum | cut -d' ' -f1)
if [ "$(cat "$stamp" 2>/dev/null)" != "$want" ]; then
  # torch comes from the CPU wheel on the machine's disk where there is one;
  # a plain index lookup would pull a multi-GB CUDA build.
  links=()
  [ -d /opt/wheels ] && links=(--find-links /opt/wheels)
  .venv/bin/python -m pip install --disable-pip-version-check -q "${links[@]}" -c constraints.txt -r requirements.txt
  echo "$want" > "$stamp"
else
  echo "setup: dependencies up to date"
fi
