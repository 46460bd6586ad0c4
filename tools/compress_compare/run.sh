#!/usr/bin/env bash
# Compress with two qbxtool binaries, file by file: the reference (the
# behaviour to keep) and the one under test, each on its own copy of every
# input, and the results compared: the file byte for byte, the journal left
# beside it (if any), stdout, stderr and the exit status.
#
# Inputs: every database in tests/data; samples that `qbxtool sample` makes
# (0, 1, 40, 500 and 5000 records); fragmented databases that the Compress
# bench builds (random keys, half of them deleted), when its binary is
# there; and damaged copies of all of these (a byte changed at a few fixed
# places of each), so that refusals and reports are compared as well.
#
#   tools/compress_compare/run.sh --ref PATH [--new PATH] [--bench PATH]
#                                 [--dir DIR] [--big]
#
# --ref is a qbxtool built from the revision whose behaviour is kept;
# --new defaults to build/qbxtool, --bench to build/bench_compress_bench;
# --big adds a fragmented database of 64,000 blocks. DIR (default: a new one under /tmp) keeps the inputs and
# the results of any file that differed. Exit 0 when every input gave the
# same results, 1 when any differed.
set -uo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
new=$here/build/qbxtool
ref=
bench=$here/build/bench_compress_bench
dir=
big=0
while [ $# -gt 0 ]; do
  case $1 in
    --new) new=$2; shift 2 ;;
    --ref) ref=$2; shift 2 ;;
    --bench) bench=$2; shift 2 ;;
    --dir) dir=$2; shift 2 ;;
    --big) big=1; shift ;;
    *) echo "usage: $0 --ref PATH [--new PATH] [--bench PATH] [--dir DIR] [--big]" >&2; exit 2 ;;
  esac
done
[ -n "$ref" ] || { echo "usage: $0 --ref PATH [--new PATH] [--bench PATH] [--dir DIR] [--big]" >&2; exit 2; }
for b in "$new" "$ref"; do
  [ -x "$b" ] || { echo "$0: $b: not an executable" >&2; exit 2; }
done
# The binaries run in other directories: their paths are made absolute.
new=$(realpath "$new")
ref=$(realpath "$ref")
[ -n "$dir" ] || dir=$(mktemp -d /tmp/compress_compare.XXXXXX)
mkdir -p "$dir/inputs" "$dir/ref" "$dir/new"
inputs=$dir/inputs

cp "$here"/tests/data/*.db "$inputs/"
for n in 0 1 40 500 5000; do
  "$new" sample -q --force --records=$n "$inputs/sample$n.db" || { echo "$0: sample $n failed" >&2; exit 2; }
done
if [ -x "$bench" ]; then
  sizes="600 3000"
  [ "$big" = 1 ] && sizes="$sizes 64000"
  for n in $sizes; do
    mkdir -p "$dir/bench$n"
    if "$bench" --dir "$dir/bench$n" --runs 1 --blocks "$n" --qbxtool "$ref" >"$dir/bench$n/log" 2>&1; then
      cp "$dir/bench$n/frag.db" "$inputs/frag$n.db"
    else
      echo "$0: the bench could not build a fragmented file of $n blocks (see $dir/bench$n/log)" >&2
    fi
    rm -f "$dir/bench$n"/*.sqlite
  done
else
  echo "$0: no bench binary at $bench: no fragmented inputs" >&2
fi
# Damaged copies, the same on every run: a byte changed inside an entry at
# 3 places spread over the file, and a header word (level, links, first or
# last position) of 3 blocks changed.
for f in "$inputs"/*.db; do
  b=$(basename "$f" .db)
  case $b in *_dmg*) continue ;; esac
  size=$(stat -c %s "$f")
  [ "$size" -ge 1536 ] || continue
  for k in 1 2 3 4 5 6; do
    python3 - "$f" "$inputs/${b}_dmg$k.db" "$k" <<'PY'
import sys
src, out, k = sys.argv[1], sys.argv[2], int(sys.argv[3])
data = bytearray(open(src, 'rb').read())
blocks = len(data) // 512
if k <= 3:
    # Past the two first blocks, at a place that moves with k and the size.
    at = 1024 + (len(data) - 1024) * k // 4 + (k * 37) % 502 + 10
    at = min(at, len(data) - 1)
    data[at] = (data[at] + 0x5B) & 0xFF
else:
    block = 2 + (blocks - 2) * (k - 3) // 4        # 0-based: block 3 and on
    word = (k * 3) % 5                              # level, previous, next, first, last
    at = block * 512 + 2 * word
    value = (data[at] | data[at + 1] << 8) + 1 + k * 7
    data[at], data[at + 1] = value & 0xFF, (value >> 8) & 0xFF
open(out, 'wb').write(data)
PY
  done
done

same=0
differ=0
for f in "$inputs"/*.db; do
  b=$(basename "$f")
  for side in ref new; do
    rm -f "$dir/$side/$b" "$dir/$side/${b%.db}.qbj"
    cp "$f" "$dir/$side/$b"
    bin=$ref
    [ "$side" = new ] && bin=$new
    (cd "$dir/$side" && timeout 120 "$bin" compress -q "$b" >"$b.out" 2>"$b.err"; echo $? >"$b.rc")
  done
  ok=1
  for suffix in "" .out .err .rc; do
    if ! cmp -s "$dir/ref/$b$suffix" "$dir/new/$b$suffix"; then ok=0; fi
  done
  qr=$dir/ref/${b%.db}.qbj
  qn=$dir/new/${b%.db}.qbj
  if [ -e "$qr" ] || [ -e "$qn" ]; then
    cmp -s "$qr" "$qn" || ok=0
  fi
  if [ $ok = 1 ]; then
    same=$((same + 1))
    printf '%-24s same   (exit %s, %s bytes)\n' "$b" "$(cat "$dir/new/$b.rc")" "$(stat -c %s "$dir/new/$b")"
    rm -f "$dir/ref/$b"* "$dir/new/$b"*
  else
    differ=$((differ + 1))
    printf '%-24s DIFFER (exit ref %s, new %s; kept in %s)\n' "$b" "$(cat "$dir/ref/$b.rc")" "$(cat "$dir/new/$b.rc")" "$dir"
  fi
done
echo "$same same, $differ different; inputs in $inputs"
[ $differ = 0 ]
