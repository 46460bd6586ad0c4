#!/usr/bin/env bash
# qbxtool's line for the failure that ends a command: "qbxtool COMMAND:
# FILE: what happened", FILE as given on the command line (directory part
# included), the damaged block named. A sample database is made, one of its
# leaves given a last position past the block; dump and compress then both
# end on that block with status 1 (compress with nothing on stdout, dump
# with the lines before the damage, as the sound file's dump begins), while
# the sound file is dumped and compressed with no such line. Every command
# that writes to a standard output that takes nothing fails with one line.
set -u
BIN="${QBX_BIN:?QBX_BIN must name the build directory}"
TOOL="$BIN/qbxtool"
[ -x "$TOOL" ] || { echo "no program at $TOOL"; exit 1; }
work=$(mktemp -d) || { echo "no scratch folder"; exit 1; }
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

mkdir "$work/sub"
"$TOOL" sample "$work/sub/good.db" --records 200 >/dev/null 2>&1 || fail "sample could not make a database"
[ "$(wc -c < "$work/sub/good.db")" -gt $((4 * 512)) ] || fail "the sample is too small to damage block 4"
cp "$work/sub/good.db" "$work/sub/bad.db"
# Block 4's last position (bytes 8-9 of its header) becomes 65535.
printf '\377\377' | dd of="$work/sub/bad.db" bs=1 seek=$((3 * 512 + 8)) conv=notrunc 2>/dev/null ||
  fail "could not damage the copy"

# run NAME CMD ARGS...: runs qbxtool, keeping stdout, stderr and the status.
run() {
  local name=$1
  shift
  "$TOOL" "$@" >"$work/$name.out" 2>"$work/$name.err"
  echo $? >"$work/$name.status"
}
# expect_failure NAME LINE: status 1, LINE the last line of stderr and the
# only failure line.
expect_failure() {
  [ "$(cat "$work/$1.status")" = 1 ] || fail "$1: status $(cat "$work/$1.status"), not 1"
  local last
  last=$(tail -n 1 "$work/$1.err")
  [ "$last" = "$2" ] || fail "$1: stderr ends with '$last', not '$2'"
  [ "$(grep -c '^qbxtool' "$work/$1.err")" = 1 ] || fail "$1: more than one failure line"
}

run gooddump dump "$work/sub/good.db"
[ "$(cat "$work/gooddump.status")" = 0 ] || fail "the sound file does not dump"

run dump dump "$work/sub/bad.db"
expect_failure dump "qbxtool dump: $work/sub/bad.db: damaged at block 4"
# The lines made before the damaged block were written, as the sound file's.
[ -s "$work/dump.out" ] || fail "dump: nothing written before the damage"
cmp -s "$work/dump.out" <(head -c "$(wc -c < "$work/dump.out")" "$work/gooddump.out") ||
  fail "dump: what came before the damage differs from the sound file's dump"

run compress compress "$work/sub/bad.db"
expect_failure compress "qbxtool compress: $work/sub/bad.db: damaged at block 4"
[ ! -s "$work/compress.out" ] || fail "compress: something on stdout"

# From inside the folder the name is the one typed.
(cd "$work/sub" && "$TOOL" dump bad.db >/dev/null 2>"$work/rel.err")
[ "$(cat "$work/rel.err")" = "qbxtool dump: bad.db: damaged at block 4" ] ||
  fail "dump from the folder: $(cat "$work/rel.err")"

# Standard output that takes nothing (/dev/full): every command that
# reports there ends with status 1 and one line naming standard output and
# the system's error, whatever it wrote before.
cp "$work/sub/good.db" "$work/sub/full.db"
for args in "dump" "dump --format jsonl" "verify" "verify --format json" "stats" "stats --format json" \
  "export" "export --format json" "compress --quiet" "compress --quiet --format json"; do
  command=${args%% *}
  # shellcheck disable=SC2086
  "$TOOL" $args "$work/sub/full.db" >/dev/full 2>"$work/full.err"
  status=$?
  [ "$status" = 1 ] || fail "$args >/dev/full: status $status, not 1"
  [ "$(cat "$work/full.err")" = "qbxtool $command: standard output: No space left on device" ] ||
    fail "$args >/dev/full: $(cat "$work/full.err")"
done
# The same device named as the output file: written as it is (never
# removed, --force or not), and the failure names it.
for args in "dump $work/sub/full.db /dev/full" "export --force -o /dev/full $work/sub/full.db"; do
  # shellcheck disable=SC2086
  "$TOOL" $args >/dev/null 2>"$work/full.err" && fail "$args: status 0"
  [ "$(cat "$work/full.err")" = "qbxtool ${args%% *}: /dev/full: No space left on device" ] ||
    fail "$args: $(cat "$work/full.err")"
  [ -c /dev/full ] || fail "$args: /dev/full is no longer a device"
done
"$TOOL" --help >/dev/full 2>"$work/full.err" && fail "--help >/dev/full: status 0"
[ "$(cat "$work/full.err")" = "qbxtool: standard output: No space left on device" ] ||
  fail "--help >/dev/full: $(cat "$work/full.err")"

run goodcompress compress "$work/sub/good.db"
[ "$(cat "$work/goodcompress.status")" = 0 ] || fail "the sound file does not compress"
if grep -q '^qbxtool' "$work/gooddump.err" "$work/goodcompress.err"; then fail "a failure line for the sound file"; fi

echo "PASS"
