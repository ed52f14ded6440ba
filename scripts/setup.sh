#!/usr/bin/env bash
# Installs what the build, the tests and the benchmarks need, from Debian
# packages, when it is missing. Safe to run again: it installs nothing that is
# already there. Extra package names on the command line are installed too.
set -euo pipefail
need=(cmake g++ make pkg-config libgtest-dev clang libclang-rt-14-dev binutils libcli11-dev "$@")
missing=()
for p in "${need[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}" >&2
  as_root=()
  [ "$(id -u)" -eq 0 ] || as_root=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${as_root[@]}" apt-get update -qq
  "${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
