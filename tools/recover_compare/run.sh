#!/usr/bin/env bash
# Recover by this build's qbxtool and by a reference build on the same
# damaged files; prints every case whose report, exit status or output's
# dump differ. Usage: run.sh [REF_QBXTOOL] [compare.py options...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
ref=${1:-/work/ref/bin/qbxtool-817f562}
shift || true
exec python3 "$here/compare.py" --new "$root/build/qbxtool" --ref "$ref" "$@"
