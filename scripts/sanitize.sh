#!/usr/bin/env bash
# Builds every extension module with AddressSanitizer and UBSan into build-san/
# (its own CMake tree and its own install directory, put first on PYTHONPATH;
# .venv and build/ are untouched) and runs the fast test files against it, in
# parallel as make test does.
# Fails when a test fails or when a sanitizer reports anything, in the test
# process or in any process it starts.
set -euo pipefail
cd "$(dirname "$0")/.."

san=build-san
site=$san/site
reports=$san/reports
flags="-fsanitize=address,undefined -fno-omit-frame-pointer"

rm -rf "$site" "$reports"
mkdir -p "$reports"
.venv/bin/python -m pip install --disable-pip-version-check -q --no-build-isolation --no-deps \
  --target "$site" -Cbuild.verbose=false \
  "-Cbuild-dir=$san/{wheel_tag}" -Ccmake.build-type=RelWithDebInfo \
  "-Ccmake.define.CMAKE_CXX_FLAGS=$flags" \
  "-Ccmake.define.CMAKE_MODULE_LINKER_FLAGS=$flags" \
  "-Ccmake.define.CMAKE_SHARED_LINKER_FLAGS=$flags" .

# The interpreter is not built with ASan: its runtime must come first, and
# libstdc++ with it, or the first C++ throw aborts.
libasan=$(realpath "$(g++ -print-file-name=libasan.so)")
libstdcxx=$(realpath "$(g++ -print-file-name=libstdc++.so)")
for lib in "$libasan" "$libstdcxx"; do
  [ -f "$lib" ] || { echo "sanitize: $lib not found (install libasan8)" >&2; exit 1; }
done

export PYTHONPATH="$PWD/$site${PYTHONPATH:+:$PYTHONPATH}"
export LD_PRELOAD="$libasan:$libstdcxx"
# A deadly signal stays one: ASan's own handler would write its report from the
# faulting thread while another may already be ending the process with status
# 0, losing both the report and the crash. The tests see the signal instead.
export ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:handle_segv=0:handle_sigbus=0:handle_sigfpe=0:log_path=$PWD/$reports/asan"
# A thread the finalizing interpreter ends unwinds with abi::__forced_unwind,
# which UBSan sees as a null object where a handler catches it by reference
# (pybind11's dispatcher rethrows it; the kit parks the thread).
printf '%s\n' null:pybind11::cpp_function::dispatcher null:kv::set_python_error null:park_if_ended \
  > "$san/ubsan.supp"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:suppressions=$PWD/$san/ubsan.supp:log_path=$PWD/$reports/ubsan"

# The sanitized build is the one imported.
.venv/bin/python -c "import kavrel._core as c, sys; sys.exit(not c.__file__.startswith('$PWD/$site/'))" || {
  echo "sanitize: kavrel is not imported from $site" >&2; exit 1; }

# In parallel like make test (JOBS=1: serially). A sanitized worker's share of
# the run's peak memory, shadow memory and all: 6.1 GiB for 3 workers.
jobs=${JOBS:-$(.venv/bin/python scripts/testjobs.py 3072)}
parallel=()
[ "$jobs" -gt 1 ] && parallel=(-n "$jobs" --dist load --maxschedchunk 1)

files=(tests/test_codec.py tests/test_toolkit.py tests/test_bridge.py tests/test_servicer.py tests/test_client.py
  tests/test_eventsink.py tests/test_idlewatch.py tests/test_utils.py tests/test_logger.py tests/test_scenario.py
  tests/test_json_encoder.py tests/test_schema.py)
status=0
if [ "$jobs" -gt 1 ]; then
  # The solo tests alone after the others, as make test runs them.
  .venv/bin/python -m pytest -q -p no:cacheprovider "${parallel[@]}" -m "not solo" "${files[@]}" "$@" || status=$?
  solo=0
  .venv/bin/python -m pytest -q -p no:cacheprovider -m solo "${files[@]}" "$@" || solo=$?
  [ "$solo" -eq 5 ] && solo=0  # none selected
  [ "$status" -eq 0 ] && status=$solo
else
  .venv/bin/python -m pytest -q -p no:cacheprovider "${files[@]}" "$@" || status=$?
fi

if compgen -G "$reports/*" >/dev/null; then
  echo "sanitize: sanitizer reports:" >&2
  for f in "$reports"/*; do echo "== $f" >&2; cat "$f" >&2; done
  [ "$status" -ne 0 ] || status=1
fi
[ "$status" -gt 128 ] && echo "sanitize: the test run ended by signal $((status - 128))" >&2
[ "$status" -eq 0 ] && echo "sanitize: no sanitizer reports"
exit "$status"
