#!/usr/bin/env bash
# Builds the library, the demonstration programs (C and C++) and the orvalo
# tool, runs the demonstration programs on scratch databases, then a short
# session of the tool on a demo database it creates (put, relate, tree, info,
# dump, compact, check). The set-up and the build print one line a step;
# their full log goes to a file, named when a step fails.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
log=$(mktemp --suffix=.log "${TMPDIR:-/tmp}/orvalo-demo-build.XXXXXX")
# step TEXT COMMAND...: one line, the command's output into the log.
step() {
  local text=$1
  shift
  echo "demo: $text"
  if ! "$@" >>"$log" 2>&1; then
    echo "demo: that step failed; its full log is $log" >&2
    tail -n 20 "$log" | sed 's/^/demo:   /' >&2
    exit 1
  fi
}
step "configuring the build (build/)" cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
step "building the library, the demonstration programs and the tool" \
  cmake --build build -j "$(nproc)" --target orvalo_demo orvalo_demo_cpp orvalo_tool
rm -f "$log"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
echo
echo "== the C interface (examples/demo.c)"
build/examples/orvalo_demo "$dir/demo"
echo
echo "== the C++ interface (examples/demo.cpp)"
build/examples/orvalo_demo_cpp "$dir/demo_cpp"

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
