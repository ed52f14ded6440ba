#!/usr/bin/env bash
# Builds and runs every test: a normal build, a second build under
# AddressSanitizer + UndefinedBehaviorSanitizer, and short fuzzing runs.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
jobs=$(nproc)

echo "== build and test (RelWithDebInfo)"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

echo "== build and test under AddressSanitizer + UndefinedBehaviorSanitizer"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DORVALO_SANITIZE=ON -DORVALO_BENCH=OFF >/dev/null
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs"

echo "== fuzzing (short runs)"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=Debug -DORVALO_FUZZ=ON \
  -DORVALO_TESTS=OFF -DORVALO_BENCH=OFF \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined" >/dev/null
targets=$(for src in fuzz/*_fuzz.cpp; do basename "$src" .cpp; done)
# shellcheck disable=SC2086
cmake --build build-fuzz -j "$jobs" --target $targets
for f in build-fuzz/fuzz/*_fuzz; do
  [ -x "$f" ] || continue
  name=$(basename "$f")
  corpus=fuzz/corpus/${name%_fuzz}
  mkdir -p build-fuzz/corpus/"$name"
  echo "-- $name"
  "$f" -max_total_time="${ORVALO_FUZZ_SECONDS:-20}" -rss_limit_mb=2048 \
    build-fuzz/corpus/"$name" $( [ -d "$corpus" ] && echo "$corpus" ) 2>&1 | tail -n 2
done
echo "== comparison with SQLite, LMDB, GNU dbm and LevelDB (smoke run, N = 1000)"
# Only keeps the comparison from rotting; the full run is by hand (docs/benchmarks.md).
ORVALO_COMPARE_BUILD=build-compare-smoke bench/compare.sh --n 1000 \
  --json build-compare-smoke/latest.json >/dev/null
echo "all tests passed"
