#!/usr/bin/env bash
# Compress under tmux through the real screens: the file name, the menu, the
# confirmation, the four status lines as they reach the terminal, then
# "Compress finished." on row 23 with the status lines blanked; the file
# packed as qbxtool packs it. Then Esc at the confirmation, an open failure,
# and SIGTERM sent as a run starts, which leaves the file whole: packed, or
# as it was when the signal came first.
source "$(dirname "$0")/lib.sh"
[ -x "$BIN/qbxtool" ] || { echo "no program at $BIN/qbxtool"; exit 1; }
[ -f "$TESTDATA/deep.db" ] || { echo "no test database at $TESTDATA"; exit 1; }
e2e_setup compress

# start: the program in a fresh 80 x 25 session, everything it writes to
# the terminal also logged, its exit status recorded.
start() { start_program --log "$work/term.log"; }
# choose_compress NAME: types a file name (clearing the one offered: the
# cursor starts at the field's first cell) and chooses Compress.
choose_compress() {
  local i
  for i in $(seq 1 14); do tm send-keys -t qbx DC; done
  tm send-keys -t qbx "$1" Enter
  wait_for "■ Compress" || fail "no menu after the name"
  tm send-keys -t qbx Enter
  wait_for "To Compress this file, press ◄──┘.  To cancel, press Esc." || fail "no confirmation"
}

prompt="Type the filename and press ◄──┘.  Press F2 for menu or Esc to exit."
blank25=$(printf '%25s' '')

copy_data deep.db "$work/deep.db" || fail "cannot copy deep.db"
copy_data deep.db "$work/tool.db" || fail "cannot copy deep.db"
"$BIN/qbxtool" compress "$work/tool.db" >/dev/null 2>&1 || fail "qbxtool compress failed"

# --- A run through the screens ----------------------------------------------------
start
choose_compress deep
tm send-keys -t qbx Enter
wait_for "Compress finished." || fail "no closing message"
expect_cells 23 0 "─── Compress finished. ───"
for r in 10 11 12 13; do expect_cells "$r" 10 "$blank25"; done
expect_cells 19 58 "deep.db·······"
# Each status line reached the terminal, in the order of the phases.
log=$(tr -d '\000' < "$work/term.log")
last=0
for text in "Erasing B-Tree" "Compressing Block" "Rebuilding B-Tree" "Writing File"; do
  at=$(printf '%s' "$log" | grep -boF -- "$text" | head -1 | cut -d: -f1)
  [ -n "$at" ] || fail "'$text' never reached the terminal"
  [ "$at" -gt "$last" ] || fail "'$text' came out of order"
  last=$at
done
cmp -s "$work/deep.db" "$work/tool.db" || fail "the file differs from the one qbxtool packed"
[ "$(stat -c %s "$work/deep.db")" -lt "$(stat -c %s "$TESTDATA/deep.db")" ] || fail "the file did not shrink"

# --- Esc at the confirmation, then a name that is not there --------------------------
copy_data deep.db "$work/esc.db" || fail "cannot copy deep.db"
choose_compress esc
tm send-keys -t qbx Escape
wait_for "_ Show files" || fail "no file name prompt after Esc"
expect_cells 19 58 "esc.db········"
# The prompt text is left as it was: the message of the last run.
expect_cells 23 0 "─── Compress finished. ───"
cmp -s "$work/esc.db" "$TESTDATA/deep.db" || fail "Esc at the confirmation changed the file"
choose_compress none
tm send-keys -t qbx Enter
wait_for "This file was not found.  Type another filename or press Esc to exit." ||
  fail "no open-failure message"
tm send-keys -t qbx Escape
wait_exit || fail "the program did not end"
expect_status 0

# --- SIGTERM as a run starts: the file ends packed or as it was, never half ----------
copy_data deep.db "$work/term.db" || fail "cannot copy deep.db"
start
choose_compress term
pid=$(program_pid) || fail "no program process"
tm send-keys -t qbx Enter
kill -TERM "$pid"
wait_exit || fail "the program did not end"
expect_status 0 "after SIGTERM"
cmp -s "$work/term.db" "$work/tool.db" || cmp -s "$work/term.db" "$TESTDATA/deep.db" ||
  fail "SIGTERM left the file neither packed nor as it was"

echo "PASS"
