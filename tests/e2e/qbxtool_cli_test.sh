#!/usr/bin/env bash
# qbxtool's command lines, one row each: the arguments, the exit status and
# the exact line on stderr (or none). Files are paths taken as given: long
# names, blanks, dots, letter case; directories, missing files and folders,
# files that are not databases; permissions and a read-only folder (only
# as an ordinary user: the superuser passes them); --help and -h of every
# command; --force wherever a file would be replaced; "-" and standard
# output; /dev/full. A failure line comes with nothing on stdout.
set -u
BIN="${QBX_BIN:?QBX_BIN must name the build directory}"
TOOL="$BIN/qbxtool"
[ -x "$TOOL" ] || { echo "no program at $TOOL"; exit 1; }
work=$(mktemp -d) || { echo "no scratch folder"; exit 1; }
trap 'chmod -R u+rwx "$work" 2>/dev/null; rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
rows=0
skipped=0

# row STATUS STDERR ARGS...: qbxtool ARGS ends with STATUS and writes
# exactly STDERR to stderr ("" for nothing); its stdout is left in $work/out.
row() {
  local want=$1 err=$2
  shift 2
  "$TOOL" "$@" >"$work/out" 2>"$work/err"
  local got=$?
  [ "$got" = "$want" ] || fail "qbxtool $*: status $got, not $want (stderr: $(cat "$work/err"))"
  [ "$(cat "$work/err")" = "$err" ] || fail "qbxtool $*: stderr '$(cat "$work/err")', not '$err'"
  if [ "$want" != 0 ] && [ -n "$err" ] && [ -s "$work/out" ]; then fail "qbxtool $*: a failure with stdout"; fi
  rows=$((rows + 1))
}
# usage LINE: the usage-error line of a command.
usage() { echo "qbxtool $1: $2; try 'qbxtool $1 --help'"; }

d="$work/files"
mkdir "$d"
"$TOOL" sample --records 40 "$d/good.db" || fail "no sample database"
cd "$d" || fail "no folder"

# --- Names are paths, used as given ---------------------------------------------
long=$(printf 'n%.0s' $(seq 1 200))
row 0 "" sample --records 5 "$d/$long.database"
[ -f "$d/$long.database" ] || fail "the long name was not kept"
row 0 "" verify --quiet "$long.database"
row 0 "" sample --records 5 "my data 2024.db"
row 0 "" dump "my data 2024.db" "my dump.txt"
[ -s "my dump.txt" ] || fail "the dump with a blank in its name is empty"
row 0 "" sample --records 5 "a.b.c"
[ -f a.b.c ] && [ ! -e a.b ] || fail "a.b.c was not made as named"
row 0 "" sample --records 5 "Case.db"
row 0 "" sample --records 7 "case.db"
cmp -s Case.db case.db && fail "Case.db and case.db are one file"
row 1 "qbxtool verify: CASE.DB: No such file or directory" verify CASE.DB
row 0 "" recover --quiet good.db "$d/verylongname.rec"
[ -f verylongname.rec ] && [ ! -e verylong.rec ] || fail "the output name was shortened"
row 0 "" sample --records 5 -- "-x.db"
[ -f ./-x.db ] || fail "-x.db after -- was not made"
row 0 "" verify ./-x.db
row 0 "" sample --records 5 "$d/ünïcødé €.db"
row 0 "" compress --quiet "ünïcødé €.db"

# --- Directories, missing files and folders, other files ------------------------
mkdir sub
printf 'plain text\n' > text.txt
: > empty.db
row 1 "qbxtool verify: sub: Is a directory" verify sub
row 1 "qbxtool compress: $d: Is a directory" compress "$d"
row 1 "qbxtool recover: sub: Is a directory" recover sub out.rec
row 1 "qbxtool recover: sub: Is a directory" recover good.db sub
row 1 "qbxtool dump: sub: Is a directory" dump good.db sub
row 1 "qbxtool sample: sub: Is a directory" sample sub
row 1 "qbxtool verify: missing.db: No such file or directory" verify missing.db
row 1 "qbxtool dump: missing.db: No such file or directory" dump missing.db
row 1 "qbxtool compress: missing.db: No such file or directory" compress missing.db
row 1 "qbxtool recover: missing.db: No such file or directory" recover missing.db out.rec
[ ! -e out.rec ] || fail "recover made its output for a missing file"
row 1 "qbxtool recover: none/x.rec: No such file or directory" recover good.db none/x.rec
row 1 "qbxtool dump: none/x.txt: No such file or directory" dump good.db none/x.txt
row 1 "qbxtool sample: none/s.db: No such file or directory" sample none/s.db
row 1 "qbxtool verify: good.db/x: Not a directory" verify good.db/x
row 1 "qbxtool verify: text.txt: not a Quillbox database" verify text.txt
row 1 "qbxtool dump: empty.db: not a Quillbox database" dump empty.db
row 1 "qbxtool compress: text.txt: not a Quillbox database" compress text.txt
[ "$(cat text.txt)" = "plain text" ] || fail "compress changed a file that is not a database"
row 1 "qbxtool dump: missing.db: No such file or directory" dump missing.db new.txt
[ ! -e new.txt ] || fail "dump made its output for a missing database"

# --- Permissions: files and a read-only folder (an ordinary user only) -----------
if [ "$(id -u)" -ne 0 ]; then
  cp good.db locked.db && chmod 000 locked.db
  cp good.db ro.db && chmod 444 ro.db
  mkdir rodir && chmod 555 rodir
  row 1 "qbxtool verify: locked.db: Permission denied" verify locked.db
  row 1 "qbxtool dump: locked.db: Permission denied" dump locked.db
  row 1 "qbxtool recover: locked.db: Permission denied" recover locked.db out.rec
  row 1 "qbxtool compress: ro.db: Permission denied" compress ro.db
  cmp -s ro.db good.db || fail "compress changed a read-only file"
  row 0 "" verify ro.db
  row 0 "" recover --quiet ro.db ro.rec
  row 1 "qbxtool recover: rodir/x.rec: Permission denied" recover good.db rodir/x.rec
  row 1 "qbxtool sample: rodir/s.db: Permission denied" sample rodir/s.db
  row 1 "qbxtool dump: rodir/d.txt: Permission denied" dump good.db rodir/d.txt
  [ -z "$(ls rodir)" ] || fail "something was made in the read-only folder"
else
  skipped=$((skipped + 10))
fi

# --- --help and -h of every command; the program's own --help and --version -----
for cmd in compress recover verify dump sample; do
  for h in --help -h; do
    row 0 "" "$cmd" "$h"
    head -n 1 "$work/out" | grep -q "^usage: qbxtool $cmd " || fail "$cmd $h: no usage line on stdout"
    grep -q "^exit status:" "$work/out" || fail "$cmd $h: the exit statuses are not told"
  done
  row 0 "" help "$cmd"
done
row 0 "" dump good.db --help  # help wins over the operands
row 0 "" --help
grep -q "^  2  usage error" "$work/out" || fail "--help does not tell the exit statuses"
row 0 "" --version
grep -q '^qbxtool [0-9]' "$work/out" || fail "--version: $(cat "$work/out")"
"$TOOL" >/dev/null 2>&1
[ $? = 2 ] || fail "qbxtool without a command is not a usage error"

# --- Usage errors -------------------------------------------------------------
row 2 "$(usage compress "unknown option '--bogus'")" compress --bogus good.db
row 2 "$(usage compress "unexpected operand 'b.db' (usage: qbxtool compress [OPTIONS] FILE)")" compress good.db b.db
row 2 "$(usage recover "missing operand (usage: qbxtool recover [OPTIONS] DAMAGED OUT)")" recover good.db
row 2 "$(usage sample "--records takes a number from 0 to 200000, not 'x'")" sample --records x s.db
row 2 "$(usage sample "option '--records' needs a value")" sample s.db --records
row 2 "$(usage dump "unknown format 'xml'")" dump --format=xml good.db
row 2 "$(usage verify "option '--quiet' takes no value")" verify --quiet=yes good.db
row 2 "qbxtool: unknown command 'frobnicate'; try 'qbxtool --help'" frobnicate good.db

# --- --force wherever a file would be replaced ------------------------------------
cp good.db keep.db
row 1 "qbxtool sample: keep.db: exists; give --force to replace it" sample keep.db
cmp -s keep.db good.db || fail "sample replaced a file without --force"
row 0 "" sample --force --records 3 keep.db
cmp -s keep.db good.db && fail "sample --force did not replace the file"
printf 'x' > taken.rec
row 1 "qbxtool recover: taken.rec: exists; give --force to recreate it" recover good.db taken.rec
[ "$(cat taken.rec)" = x ] || fail "recover replaced a file without --force"
row 0 "" recover --quiet --force good.db taken.rec
row 0 "" verify taken.rec
row 1 "qbxtool recover: ./good.db: is the damaged file itself" recover --force good.db ./good.db
printf 'x' > taken.txt
row 1 "qbxtool dump: taken.txt: exists; give --force to replace it" dump good.db taken.txt
row 0 "" dump --force good.db taken.txt
row 1 "qbxtool dump: ./good.db: is the database being dumped" dump --force good.db ./good.db
row 0 "" verify good.db
: > empty.txt
row 0 "" dump good.db empty.txt  # an empty file is not replaced, only filled

# --- "-" and standard output; /dev/full ---------------------------------------------
row 0 "" dump good.db
cp "$work/out" "$work/plain.out"
row 0 "" dump good.db -
cmp -s "$work/out" "$work/plain.out" || fail "dump - differs from dump to standard output"
cmp -s taken.txt "$work/plain.out" || fail "dump to a file differs from dump to standard output"
row 0 "" dump --format=jsonl good.db -
head -n 1 "$work/out" | grep -q '^{"path":\[""\],"kind":"entry","value":"' || fail "jsonl: $(head -n 1 "$work/out")"
row 2 "$(usage verify "a database cannot be read from standard input")" verify -
row 2 "$(usage dump "a database cannot be read from standard input")" dump - out.txt
row 2 "$(usage recover "a database cannot be written to standard output")" recover good.db -
row 1 "qbxtool dump: /dev/full: No space left on device" dump good.db /dev/full
"$TOOL" dump good.db >/dev/full 2>"$work/err"
[ $? = 1 ] && [ "$(cat "$work/err")" = "qbxtool dump: standard output: No space left on device" ] ||
  fail "dump to a full standard output: $(cat "$work/err")"
"$TOOL" verify good.db >/dev/full 2>"$work/err"
[ $? = 1 ] && [ "$(cat "$work/err")" = "qbxtool verify: standard output: No space left on device" ] ||
  fail "verify to a full standard output: $(cat "$work/err")"
"$TOOL" compress --help >/dev/full 2>"$work/err"
[ $? = 1 ] && [ "$(cat "$work/err")" = "qbxtool compress: standard output: No space left on device" ] ||
  fail "--help to a full standard output: $(cat "$work/err")"
rows=$((rows + 3))

# --- Reports as JSON; verify of a damaged file ------------------------------------
row 0 "" verify --format=json good.db
grep -q '^{"file":"good.db","sound":true,"problems":\[\],"blocks":[0-9]*,' "$work/out" || fail "verify json: $(cat "$work/out")"
cp good.db pack.db
row 0 "" compress --quiet --format=json pack.db
grep -q '^{"file":"pack.db","blocksBefore":[0-9]*,"blocksAfter":[0-9]*,' "$work/out" || fail "compress json: $(cat "$work/out")"
row 0 "" recover --quiet --format=json --force good.db j.rec
grep -q '^{"damaged":"good.db","output":"j.rec","blocksRead":[0-9]*,.*"recordsIndexed":40,"abandonedLeaves":\[\],"outcome":"complete",.*"blocksPastLimit":0}$' "$work/out" ||
  fail "recover json: $(cat "$work/out")"
cp good.db bad.db
printf '\377\377' | dd of=bad.db bs=1 seek=$((3 * 512 + 8)) conv=notrunc 2>/dev/null || fail "could not damage the copy"
row 1 "" verify bad.db
grep -q '^damaged: [0-9]* problems*$' "$work/out" || fail "verify of a damaged file: $(cat "$work/out")"
row 1 "" verify --format=json bad.db
grep -q '^{"file":"bad.db","sound":false,"problems":\["' "$work/out" || fail "verify json of a damaged file: $(cat "$work/out")"

# --- --quiet: no progress; without it, progress lines on stderr ---------------------
cp good.db p1.db
"$TOOL" compress p1.db >/dev/null 2>"$work/err" || fail "compress p1.db"
grep -q '^Rebuilding B-Tree' "$work/err" || fail "compress shows no progress: $(cat "$work/err")"
"$TOOL" recover --force good.db p.rec >/dev/null 2>"$work/err" || fail "recover p.rec"
grep -q '^Recovering Block [0-9]* of [0-9]*$' "$work/err" || fail "recover shows no counted progress: $(cat "$work/err")"
[ "$(tail -n 1 "$work/err")" = "Recover finished." ] || fail "recover does not end with its message"
rows=$((rows + 2))

echo "$rows passed, 0 failed, $skipped skipped"
