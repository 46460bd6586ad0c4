#!/usr/bin/env bash
# qbxutils under tmux, started in a folder whose path has 200 characters or
# more: F1 (the help file found along PATH, elsewhere) and then a name typed
# is found there; F2 lists its files with the path box shortened at the left
# behind "«" and ending on the screen; Path: browsing into a folder below
# and back with <parent>, and Enter on the unchanged path, keep that folder;
# Compress and Recover work on the file in it; the program's working
# directory is that folder throughout. Then a folder removed under the
# program: the picker says no drive can be listed, and Esc leaves it.
source "$(dirname "$0")/lib.sh"
[ -x "$BIN/qbxtool" ] || { echo "no program at $BIN/qbxtool"; exit 1; }
[ -f "$BIN/QBXHELP.HLP" ] || { echo "no help file at $BIN/QBXHELP.HLP"; exit 1; }
e2e_setup deep

deep="$work"
i=0
while [ ${#deep} -lt 200 ]; do
  i=$((i + 1))
  deep="$deep/level${i}abcdefghijklmnopqrstuvwxy"
done
mkdir -p "$deep/sub" "$work/help" || fail "no deep folder"
cp "$BIN/QBXHELP.HLP" "$work/help/"
"$BIN/qbxtool" sample "$work/budget.db" >/dev/null || fail "qbxtool sample failed"
mv "$work/budget.db" "$deep/" || fail "no database in the deep folder"
[ "$(stat -c %s "$deep/budget.db")" -gt 0 ] || fail "empty sample database"

# The working directory of the program, as the system sees it.
program_cwd() { readlink "/proc/$(program_pid)/cwd"; }
expect_cwd() {
  local got
  got=$(program_cwd)
  [ "$got" = "$1" ] || fail "working directory ${2:-}: $got"
}

start_program --in "$deep" --env "PATH='$work/help':\"\$PATH\""
expect_cwd "$deep" "at start"

# --- F1, then a name typed: found in the start folder ----------------------------
tm send-keys -t qbx F1
wait_for "The file name" || fail "F1 did not show the help page"
tm send-keys -t qbx Escape
wait_gone "The file name" || fail "Esc did not close the help"
expect_cwd "$deep" "after the help"
tm send-keys -t qbx -l budget
tm send-keys -t qbx Enter
wait_for "■ Compress" || fail "no menu after the name"
tm send-keys -t qbx Enter
wait_for "To Compress this file, press ◄──┘.  To cancel, press Esc." ||
  fail "Compress did not open budget.db in the start folder"
tm send-keys -t qbx Enter
wait_for "Compress finished." || fail "Compress did not finish"
"$BIN/qbxtool" verify "$deep/budget.db" >/dev/null || fail "the compressed file does not verify"
expect_cwd "$deep" "after Compress"

# --- F2: the picker lists the folder, the path box shortened, then Esc -----------
tm send-keys -t qbx F2
wait_for "Show files" || fail "no picker menu"
tm send-keys -t qbx Enter
wait_for "budget   .db" || fail "the picker did not list budget.db"
path_row=$(row 3)
case "$path_row" in
  *"Path: «\\"*) ;;
  *) fail "the path box does not show the folder shortened: $path_row" ;;
esac
case "$path_row" in
  *"\\level${i}abcdefghijklmnopqrstuvwxy  ║"*) ;;
  *) fail "the path box does not end with the folder's name: $path_row" ;;
esac
[ "$(cells 3 79 1)" = " " ] || [ "$(cells 3 79 1)" = "║" ] || fail "row 3 column 79: $(cells 3 79 1)"
tm send-keys -t qbx Escape
wait_gone "budget   .db" || fail "Esc did not close the picker"
wait_for "Type the filename and press ◄──┘." || fail "no file name prompt after the picker"
expect_cwd "$deep" "after the picker"

# --- Path: browse into sub and back, then Enter on the unchanged path ------------
tm send-keys -t qbx F2
wait_for "Show files" || fail "no picker menu"
tm send-keys -t qbx Enter
wait_for "budget   .db" || fail "no file list"
tm send-keys -t qbx F2 p Enter
wait_for "Type a directory path name" || fail "no Path entry"
[ "$(cells 3 79 1)" = " " ] || fail "the Path edit box left something at column 79: $(cells 3 79 1)"
tm send-keys -t qbx F2 Enter
wait_for "To select a directory" || fail "no directory list"
wait_for "sub          " || fail "the directory list does not show sub"
tm send-keys -t qbx Down Down Enter
wait_for "\\sub  ║" || fail "browsing did not enter sub"
expect_cwd "$deep/sub" "in sub"
tm send-keys -t qbx Down Enter
wait_for "\\level${i}abcdefghijklmnopqrstuvwxy  ║" || fail "<parent> did not come back"
expect_cwd "$deep" "back from sub"
tm send-keys -t qbx Escape
wait_for "Type a directory path name" || fail "Esc in the list did not give the path back"
tm send-keys -t qbx Enter
wait_for "budget   .db" || fail "Enter on the unchanged path did not list the folder again"
expect_cwd "$deep" "after Enter in the Path field"
tm send-keys -t qbx Escape
wait_for "Type the filename and press ◄──┘." || fail "no file name prompt"

# --- Recover: the output file made in the folder ---------------------------------
tm send-keys -t qbx Enter
wait_for "■ Compress" || fail "no menu"
tm send-keys -t qbx Right Enter
wait_for "Output File: budget.rec" || fail "no output file prompt"
tm send-keys -t qbx Enter
wait_for "Recover finished." 100 || fail "Recover did not finish"
[ -s "$deep/budget.rec" ] || fail "no budget.rec in the start folder"
"$BIN/qbxtool" verify "$deep/budget.rec" >/dev/null || fail "the recovered file does not verify"

tm send-keys -t qbx Escape
wait_exit || fail "the program did not end"
expect_status 0

# --- The folder removed under the program: the picker can still be left ---------
mkdir -p "$work/gone"
start_program --in "$work/gone"
rmdir "$work/gone"
tm send-keys -t qbx F2
wait_for "Show files" || fail "no picker menu"
tm send-keys -t qbx Enter
wait_for "This is not a valid drive." || fail "no invalid-drive message for a removed folder"
tm send-keys -t qbx Escape
wait_for "Type the filename and press ◄──┘." || fail "Esc did not leave the picker"
tm send-keys -t qbx Escape
wait_exit || fail "the program did not end"
expect_status 0
echo "PASS"
