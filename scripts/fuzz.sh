#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan and UBSan) and runs each for
# SECONDS (default 60) on its committed seed corpus; fails on any finding.
# New inputs go to build-fuzz/corpus/, findings to build-fuzz/findings/.
#   usage: scripts/fuzz.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}

command -v clang++ >/dev/null || { echo "fuzz: clang++ not found (scripts/setup.sh installs it)" >&2; exit 1; }
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DOLVE_FUZZ=ON -DOLVE_TESTS=OFF >/dev/null
targets=$(sed -n 's/^ *set(OLVE_FUZZ_TARGETS \(.*\))$/\1/p' CMakeLists.txt)
cmake --build build-fuzz -j "$(nproc)" --target $(printf 'fuzz_%s ' $targets)

mkdir -p build-fuzz/findings
# One target on each core at a time; each writes its own log, read in order
# when all are done.
run_target() {
  local name=$1 work=build-fuzz/corpus/$1 rc=0
  mkdir -p "$work"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "build-fuzz/fuzz_$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="build-fuzz/findings/$name-" "$work" "tests/fuzz/corpus/$name" \
    >"build-fuzz/fuzz_$name.log" 2>&1 || rc=$?
  echo "$rc" >"build-fuzz/fuzz_$name.status"
}
slots=$(nproc)
rm -f build-fuzz/fuzz_*.status
for name in $targets; do
  while [ "$(jobs -rp | wc -l)" -ge "$slots" ]; do wait -n || true; done
  run_target "$name" &
done
wait

status=0
for name in $targets; do
  echo "== fuzz_$name: ${seconds}s"
  if [ "$(cat "build-fuzz/fuzz_$name.status" 2>/dev/null)" != 0 ]; then
    echo "fuzz_$name FOUND A FAULT; input in build-fuzz/findings/, log build-fuzz/fuzz_$name.log" >&2
    grep -E 'ERROR|runtime error|SUMMARY|Test unit written' "build-fuzz/fuzz_$name.log" | head -20 >&2
    status=1
  else
    grep -E '^stat::number_of_executed_units|^stat::new_units_added' "build-fuzz/fuzz_$name.log" | tr '\n' ' '
    echo
  fi
done
exit $status
