#!/usr/bin/env bash
# orvalo side by side with SQLite, LMDB, GNU dbm and LevelDB, on the same work
# in one run. Installs the other stores' Debian packages when missing, builds
# orvalo in Release and the comparison program against it, runs every store on
# every workload, prints the table and writes the figures as JSON.
#
# Usage: bench/compare.sh [--n N] [--json PATH] [other orvalo_compare options]
#   --n N        keys per database (default 1000000; at least 1000)
#   --json PATH  where the figures go (default bench/results/latest.json)
# Further options (--dir, --stores, --workloads, --keep) go to the program:
# see bench/compare/main.cpp. ORVALO_COMPARE_BUILD sets the build directory
# (default build-compare).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
scripts/setup.sh libsqlite3-dev liblmdb-dev libgdbm-dev libleveldb-dev

json="$root/bench/results/latest.json"
args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --json) json=$2; shift 2 ;;
    *) args+=("$1"); shift ;;
  esac
done
case "$json" in /*) ;; *) json="$root/$json" ;; esac
mkdir -p "$(dirname "$json")"

build=${ORVALO_COMPARE_BUILD:-build-compare}
jobs=$(nproc)
# orvalo in Release, installed into a prefix inside the build directory: the
# comparison links the shared library through its CMake package, as a user's
# program would.
cmake -S . -B "$build/orvalo" -DCMAKE_BUILD_TYPE=Release -DORVALO_TESTS=OFF \
  -DORVALO_BENCH=OFF -DCMAKE_INSTALL_PREFIX="$root/$build/prefix" >/dev/null
# The whole project (library, command-line tool, examples): its install step
# expects every program it installs to be built.
cmake --build "$build/orvalo" -j "$jobs" >/dev/null
cmake --install "$build/orvalo" >/dev/null
cmake -S bench/compare -B "$build/compare" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_PREFIX_PATH="$root/$build/prefix" >/dev/null
cmake --build "$build/compare" -j "$jobs" >/dev/null

exec "$build/compare/orvalo_compare" --json "$json" "${args[@]}"
