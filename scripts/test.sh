#!/usr/bin/env bash
# Sets up the machine, builds, and runs every test: unit tests and the
# integration tests against the release build, then the unit and
# integration tests again against a build with AddressSanitizer and
# UndefinedBehaviorSanitizer. Warnings are errors in both builds. Last, a
# short run of each fuzz target (scripts/fuzz.sh, OLVE_FUZZ_SECONDS each).
# The sanitizer build registers no browser tests (CMakeLists.txt).
# Each stage's time is printed as it ends and again in a summary.
set -euo pipefail
cd "$(dirname "$0")/.."

timings=()
stage_start=$SECONDS
# Ends the current stage: prints and records its time, starts the next.
stage_done() {
  local took=$((SECONDS - stage_start))
  printf -v line '%-44s %4d:%02d' "$1" $((took / 60)) $((took % 60))
  timings+=("$line")
  echo "-- $line"
  stage_start=$SECONDS
}
summary() {
  echo "== time per stage (min:s)"
  printf '   %s\n' "${timings[@]}"
  printf -v line '%-44s %4d:%02d' total $((SECONDS / 60)) $((SECONDS % 60))
  echo "   $line"
}
trap summary EXIT

bash scripts/setup.sh
stage_done "setup"

jobs=$(nproc)
# Optimised as a person builds it, without debug information: it is a third
# of the release build's time, and the sanitizer build below keeps it for
# the stack traces of a failure.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG" \
  -DOLVE_WERROR=ON >/dev/null
cmake --build build -j "$jobs"
stage_done "release build"
# One compilation per few files (a unity build): Asio's templates are
# instantiated once per batch instead of once per file, about a third less
# time. The release and fuzz builds compile file by file, so a file that
# misses an include still fails there.
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DOLVE_SANITIZE=ON -DOLVE_WERROR=ON -DCMAKE_UNITY_BUILD=ON >/dev/null
cmake --build build-asan -j "$jobs" --target olve_assistance_ui olve_assistance_server unit_tests
stage_done "sanitizer build"

status=0
echo "== release build: unit and integration tests"
ctest --test-dir build --output-on-failure -j "$jobs" || status=1
stage_done "release build: tests"
echo "== sanitizer build: unit and integration tests"
ASAN_OPTIONS=abort_on_error=1:detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" || status=1
stage_done "sanitizer build: tests"
echo "== fuzz targets: a short run of each"
bash scripts/fuzz.sh "${OLVE_FUZZ_SECONDS:-10}" || status=1
stage_done "fuzz targets: build and run"
exit $status
