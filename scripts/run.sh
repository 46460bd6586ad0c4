#!/usr/bin/env bash
# Builds the two programs and the help file (nothing of the tests), showing
# the build's progress, and starts qbxutils in this terminal on a sample
# database, in a work folder (work/, or $QBX_WORK).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
dir=$(QBX_TESTS=0 bash "$here/scripts/build.sh" --target qbxutils qbxtool qbxhelp | tail -n 1)
work=${QBX_WORK:-$here/work}
mkdir -p "$work"
if [ ! -e "$work/sample.db" ]; then
  "$dir/qbxtool" sample --quiet "$work/sample.db" || echo "run.sh: no sample database" >&2
fi
cd "$work"
if [ -e sample.db ]; then exec "$dir/qbxutils" sample.db; else exec "$dir/qbxutils"; fi
