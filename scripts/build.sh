#!/usr/bin/env bash
# Configures and builds into $QBX_BUILD (default build/, or build-asan/ with
# QBX_SANITIZE=1), showing the build's progress on stderr; prints the build
# directory last, on stdout. With QBX_TESTS=0 the tests are left out of the
# build and only the packages of the programs are needed. Extra arguments are
# passed to cmake --build (e.g. --target qbxutils).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
tests=${QBX_TESTS:-1}
bash "$here/scripts/deps.sh" "$([ "$tests" = 0 ] && echo run || echo test)"
san=${QBX_SANITIZE:-0}
if [ "$san" = 1 ]; then dir=${QBX_BUILD:-$here/build-asan}; else dir=${QBX_BUILD:-$here/build}; fi
cmake -S "$here" -B "$dir" -DQBX_SANITIZE=$([ "$san" = 1 ] && echo ON || echo OFF) \
  -DQBX_TESTS=$([ "$tests" = 0 ] && echo OFF || echo ON) >/dev/null
cmake --build "$dir" -j"$(nproc)" "$@" >&2
echo "$dir"
