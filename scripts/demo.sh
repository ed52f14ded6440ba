#!/usr/bin/env bash
# Builds the library, the demonstration program and the orvalo tool, runs the
# demonstration program on a scratch database, then a short session of the
# tool on a demo database it creates (put, relate, tree, info, dump, compact,
# check).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target orvalo_demo orvalo_tool
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
build/examples/orvalo_demo "$dir/demo"

# The tool, in the scratch directory: each command is shown, then what it
# prints.
orvalo=$PWD/build/tools/orvalo
cd "$dir"
run() {
  echo
  echo "$ orvalo $*"
  "$orvalo" "$@"
}
echo
echo "== a session of the orvalo tool"
run create family
echo
for who in grandma mother uncle daughter son; do
  echo "$ echo \"a few bytes about $who\" | orvalo put family $who"
  echo "a few bytes about $who" | "$orvalo" put family "$who"
done
run relate family grandma mother
run relate family grandma uncle
run relate family mother daughter
run relate family mother son
run relate family son grandma # a cycle: the tree marks it instead of following it
run tree family grandma
run get family son
echo
echo '$ echo "the uncle moved away: a longer text, in a new block" | orvalo put family uncle'
echo "the uncle moved away: a longer text, in a new block" | "$orvalo" put family uncle
run info family
run dump family
run compact family family-compact
run info --json family-compact
run check family-compact
run undo family
run transactions family
