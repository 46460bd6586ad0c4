#!/usr/bin/env bash
# Recover under tmux through the real screens: the file name, the menu, the
# proposed output name on row 21, the block scan, "Recover finished."; then a
# second run that meets "This file already exists.", Esc (asked again) and
# Enter (recreated). The damaged file is never changed.
set -u
export LC_ALL=C.UTF-8
BIN="${QBX_BIN:?QBX_BIN must name the build directory}"
[ -x "$BIN/qbxutils" ] || { echo "no program at $BIN/qbxutils"; exit 1; }
SOCK="qbxrecover-$$"
work=$(mktemp -d)
tm() { tmux -u -L "$SOCK" "$@"; }
cleanup() { tm kill-server >/dev/null 2>&1; rm -rf "$work"; }
trap cleanup EXIT

capture() { tm capture-pane -p -N -t qbx 2>/dev/null; }
row() { capture | sed -n "$(($1 + 1))p"; }
cells() { local line; line=$(row "$1"); printf '%s' "${line:$2:$3}"; }
fail() {
  echo "FAIL: $*"
  echo "--- screen:"
  capture
  exit 1
}
# wait_for TEXT [TENTHS]: up to TENTHS/10 seconds (default 10 s) for TEXT.
wait_for() {
  local i
  for i in $(seq 1 "${2:-100}"); do
    capture | grep -qF -- "$1" && return 0
    sleep 0.1
  done
  return 1
}
expect_cells() {  # ROW COL TEXT
  local got
  got=$(cells "$1" "$2" "${#3}")
  [ "$got" = "$3" ] || fail "row $1 col $2: expected '$3', got '$got'"
}

testdata="${QBX_SOURCE_DIR:-$(dirname "$0")/../..}/../shared/testdata"
cp "$testdata/objects.db" "$work/objects.db" || fail "no objects.db"
chmod u+w "$work/objects.db"
# Damage it: the root block of the index is zeroed.
dd if=/dev/zero of="$work/objects.db" bs=512 count=1 conv=notrunc 2>/dev/null
sum_before=$(md5sum < "$work/objects.db")

tm new-session -d -s qbx -x 80 -y 25 \
  "ulimit -c 0; cd '$work' && '$BIN/qbxutils'; echo \"EXIT=\$?\" > '$work/status'; sleep 600"
wait_for "Filename:" || fail "the title screen did not appear"

# recover_to_output: from the file name prompt to the output-file line.
recover_to_output() {
  tm send-keys -t qbx Enter
  wait_for "Compress  _ Recover" || fail "no operation menu"
  tm send-keys -t qbx Right Enter
  wait_for "Output File:" || fail "no output-file line"
  expect_cells 21 45 "Output File: objects.rec"
  wait_for "Type the name of the output file, then press ◄──┘.  Press Esc to cancel." ||
    fail "no output-file prompt"
}

tm send-keys -t qbx objects.db
recover_to_output
tm send-keys -t qbx Enter
wait_for "Recover finished." || fail "Recover did not finish"
expect_cells 21 45 "                         "
[ -s "$work/objects.rec" ] || fail "no output file"

# Again: the output exists now.
recover_to_output
tm send-keys -t qbx Enter
wait_for "This file already exists.  Press ◄──┘ to recreate it or press Esc to cancel." ||
  fail "no question for the existing file"
tm send-keys -t qbx Escape
wait_for "Type the name of the output file" || fail "Esc did not ask for the name again"
tm send-keys -t qbx Enter
wait_for "This file already exists." || fail "no question the second time"
tm send-keys -t qbx Enter
wait_for "Recover finished." || fail "Recover did not finish after Enter"

[ "$(md5sum < "$work/objects.db")" = "$sum_before" ] || fail "the damaged file was changed"
if [ -x "$BIN/qbxtool" ] && "$BIN/qbxtool" --help | grep -q "verify"; then
  "$BIN/qbxtool" verify "$work/objects.rec" >/dev/null || fail "verify rejects the output"
fi

tm send-keys -t qbx Escape
for i in $(seq 1 50); do [ -f "$work/status" ] && break; sleep 0.1; done
[ "$(cat "$work/status" 2>/dev/null)" = "EXIT=0" ] || fail "exit status: $(cat "$work/status" 2>/dev/null)"
echo "PASS"
