#!/usr/bin/env bash
# Builds the library and runs the demonstration program on a scratch database.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target orvalo_demo
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
build/examples/orvalo_demo "$dir/demo"
