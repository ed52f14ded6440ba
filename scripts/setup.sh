#!/usr/bin/env bash
# Installs what the build, the tests and the benchmarks need, from Debian
# packages, when it is missing; extra package names on the command line are
# needed too. With everything there it does nothing and exits 0, as any user.
# As root it installs what is missing, one line per step, the full log in a
# file that is named when a step fails. As any other user (a fresh Debian has
# no sudo) it prints the one command to run as root and exits 1.
set -euo pipefail
need=(cmake g++ make pkg-config libgtest-dev clang libclang-rt-14-dev binutils libcli11-dev "$@")
missing=()
for p in "${need[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "setup: missing Debian packages: ${missing[*]}" >&2
  echo "setup: install them as root with this command, then run this again:" >&2
  echo "  apt-get update && apt-get install -y --no-install-recommends ${missing[*]}" >&2
  exit 1
fi

log=$(mktemp --suffix=.log "${TMPDIR:-/tmp}/orvalo-setup.XXXXXX")
# step TEXT COMMAND...: one line, the command's output into the log.
step() {
  local text=$1
  shift
  echo "setup: $text" >&2
  if ! "$@" >>"$log" 2>&1; then
    echo "setup: that step failed; its full log is $log" >&2
    tail -n 5 "$log" | sed 's/^/setup:   /' >&2
    exit 1
  fi
}
export DEBIAN_FRONTEND=noninteractive
step "updating the package lists" apt-get update
count="${#missing[@]} packages"
[ ${#missing[@]} -eq 1 ] && count="1 package"
step "installing $count (${missing[*]})" \
  apt-get install -y --no-install-recommends "${missing[@]}"
rm -f "$log"
