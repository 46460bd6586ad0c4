#!/usr/bin/env bash
# Installs the Debian packages that are missing: `deps.sh run` those that
# building and running the two programs needs, `deps.sh test` (the default)
# those and the ones the tests and benchmarks need besides. As root it uses
# apt-get; otherwise it names what is missing and stops.
set -euo pipefail
run=(cmake g++ make pkg-config libncurses-dev libsqlite3-dev)
test=(libgtest-dev libgmock-dev libbenchmark-dev tmux sqlite3 man-db)
case "${1:-test}" in
  run) pkgs=("${run[@]}") ;;
  test) pkgs=("${run[@]}" "${test[@]}") ;;
  *) echo "usage: deps.sh [run|test]" >&2; exit 2 ;;
esac
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -eq 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}"
else
  echo "qbxutils needs these Debian packages: ${missing[*]}" >&2
  echo "install them with: sudo apt-get install ${missing[*]}" >&2
  exit 1
fi
