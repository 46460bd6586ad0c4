#!/usr/bin/env bash
# Builds the utility and starts it in this terminal on a sample database,
# in a work folder that also holds the help file.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
dir=$(bash "$here/scripts/build.sh" | tail -n 1)
work=${QBX_WORK:-$here/work}
mkdir -p "$work"
if [ -x "$dir/qbxtool" ] && [ ! -e "$work/sample.db" ]; then
  "$dir/qbxtool" sample "$work/sample.db" >/dev/null 2>&1 || true
fi
[ -e "$dir/QBXHELP.HLP" ] && cp "$dir/QBXHELP.HLP" "$work/"
cd "$work"
if [ -e sample.db ]; then exec "$dir/qbxutils" sample.db; else exec "$dir/qbxutils"; fi
