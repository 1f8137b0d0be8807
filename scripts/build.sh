#!/usr/bin/env bash
# Builds every extension module and installs the package into .venv.
# Incremental: CMake keeps its build tree under build/.
set -euo pipefail
cd "$(dirname "$0")/.."
.venv/bin/python -m pip install --disable-pip-version-check -q --no-build-isolation --no-deps \
  -Cbuild.verbose=false .
