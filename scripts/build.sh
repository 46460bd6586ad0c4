#!/usr/bin/env bash
# Configures and builds into $QBX_BUILD (default build/, or build-asan/ with
# QBX_SANITIZE=1). Extra arguments are passed to cmake --build.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bash "$here/scripts/deps.sh"
san=${QBX_SANITIZE:-0}
if [ "$san" = 1 ]; then dir=${QBX_BUILD:-$here/build-asan}; else dir=${QBX_BUILD:-$here/build}; fi
cmake -S "$here" -B "$dir" -DQBX_SANITIZE=$([ "$san" = 1 ] && echo ON || echo OFF) >/dev/null
cmake --build "$dir" -j"$(nproc)" "$@"
echo "$dir"
