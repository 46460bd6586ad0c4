#!/usr/bin/env bash
# Recover by this build's qbxtool and by a reference build on the same
# damaged files; prints every case whose report, exit status or output's
# dump differ. Usage: run.sh REF_QBXTOOL [compare.py options...]
# (REF_QBXTOOL: a qbxtool built from the revision whose behaviour is kept)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
[ $# -ge 1 ] || { echo "usage: $0 REF_QBXTOOL [compare.py options...]" >&2; exit 2; }
ref=$1
shift
exec python3 "$here/compare.py" --new "$root/build/qbxtool" --ref "$ref" "$@"
