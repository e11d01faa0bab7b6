#!/usr/bin/env bash
# Sets up the machine, builds, and runs every test: unit tests and the
# integration tests against the release build, then the unit and
# integration tests again against a build with AddressSanitizer and
# UndefinedBehaviorSanitizer. Warnings are errors in both builds. Last, a
# short run of each fuzz target (scripts/fuzz.sh, OLVE_FUZZ_SECONDS each).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

jobs=$(nproc)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOLVE_WERROR=ON >/dev/null
cmake --build build -j "$jobs"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DOLVE_SANITIZE=ON -DOLVE_WERROR=ON >/dev/null
cmake --build build-asan -j "$jobs" --target olve_assistance_ui olve_assistance_server unit_tests

status=0
echo "== release build: unit and integration tests"
ctest --test-dir build --output-on-failure -j "$jobs" || status=1
echo "== sanitizer build: unit and integration tests"
ASAN_OPTIONS=abort_on_error=1:detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -E '^(browser_|web_unit)' || status=1
echo "== fuzz targets: a short run of each"
bash scripts/fuzz.sh "${OLVE_FUZZ_SECONDS:-10}" || status=1
exit $status
