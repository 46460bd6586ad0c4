#!/usr/bin/env bash
# Builds everything and runs every test (unit, end-to-end under tmux).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
dir=$(bash "$here/scripts/build.sh" | tail -n 1)
cd "$dir"
ctest --output-on-failure -j"$(nproc)" "$@"
