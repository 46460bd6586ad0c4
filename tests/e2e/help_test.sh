#!/usr/bin/env bash
# qbxutils under tmux: F1 at the file name prompt shows help page 44 from
# QBXHELP.HLP found along PATH, F1 inside the help does nothing, Esc puts the
# screen back; F1 in the file list shows page 20, at the operation menu page
# 45; the help file beside the program found without PATH; without a help
# file anywhere the not-found text.
source "$(dirname "$0")/lib.sh"
[ -f "$BIN/QBXHELP.HLP" ] || { echo "no help file at $BIN/QBXHELP.HLP"; exit 1; }
e2e_setup help

# The help file sits in the second of two directories put before PATH.
mkdir -p "$work/run" "$work/nothing" "$work/help"
cp "$BIN/QBXHELP.HLP" "$work/help/"

# start HELPDIRS: the program in a fresh 80 x 25 session, with HELPDIRS put
# before PATH.
start() { start_program --in "$work/run" --env "PATH='$1':\"\$PATH\""; }

# --- F1 at the file name prompt ----------------------------------------------
start "$work/nothing:$work/help"
before=$(body)
tm send-keys -t qbx F1
wait_for "The file name" || fail "F1 did not show the help page of the file name prompt"
expect_cells 2 20 "┌─ The file name ─"
expect_cells 2 79 "┐"
expect_cells 3 20 "│ Type the name of the Quillbox database file to work on,"
expect_cells 22 20 "└"
expect_cells 22 45 "Enter, Esc or F10: close help"
# Columns 0-19 are not covered.
expect_cells 3 0 "                    "
shown=$(body)

# F1 inside the help does nothing; neither does another key.
tm send-keys -t qbx F1
tm send-keys -t qbx x
sleep 0.5
[ "$(body)" = "$shown" ] || fail "F1 or x changed the help window"

tm send-keys -t qbx Escape
wait_gone "The file name" || fail "Esc did not close the help"
[ "$(body)" = "$before" ] || fail "the screen was not put back after the help"

# The prompt goes on: the key typed after the help reaches the field.
tm send-keys -t qbx b
wait_for "b·············" || fail "the prompt does not read keys after the help"

# --- F1 in the file picker's list: page 20 -----------------------------------------
tm send-keys -t qbx F2
wait_for "Show files" || fail "no picker menu"
tm send-keys -t qbx Enter
wait_for "Extension: ." || fail "no file list"
tm send-keys -t qbx F1
wait_for "The file list" || fail "F1 in the file list did not show page 20"
tm send-keys -t qbx F10
wait_gone "The file list" || fail "F10 did not close the help"
tm send-keys -t qbx Escape
wait_gone "Extension: ." || fail "Esc did not close the picker"

# --- F1 at the operation menu: page 45 ------------------------------------------
tm send-keys -t qbx Enter
wait_for "Compress" || fail "no menu after Enter"
tm send-keys -t qbx F1
wait_for "Choosing the operation" || fail "F1 at the menu did not show page 45"
tm send-keys -t qbx Enter
wait_gone "Choosing the operation" || fail "Enter did not close the help"
expect_cells 24 0 "  ■ Compress  _ Recover"
tm send-keys -t qbx Escape
wait_for "Filename:" || fail "no prompt after Esc at the menu"
tm send-keys -t qbx Escape
wait_for SHELL-AFTER || fail "the program did not end"

# --- The help file beside the program (the build's layout) ------------------------
start "$work/nothing"
tm send-keys -t qbx F1
wait_for "The file name" || fail "the help file beside the program was not found"
tm send-keys -t qbx Escape
wait_gone "The file name" || fail "Esc did not close the help"
tm send-keys -t qbx Escape
wait_for SHELL-AFTER || fail "the program did not end"

# --- No help file anywhere: the program alone in a folder --------------------------
mkdir -p "$work/bare/bin"
cp "$QBXUTILS" "$work/bare/bin/qbxutils"
QBXUTILS="$work/bare/bin/qbxutils"
start "$work/nothing"
tm send-keys -t qbx F1
wait_for "The help file QBXHELP.HLP was not found on the current" || fail "no not-found text"
expect_cells 10 21 "The help file QBXHELP.HLP was not found on the current"
expect_cells 12 21 "drive and directory or on the Path.  To cancel, press Esc."
tm send-keys -t qbx Escape
wait_gone "QBXHELP.HLP" || fail "Esc did not close the not-found window"
tm send-keys -t qbx Escape
wait_for SHELL-AFTER || fail "the program did not end"

echo "PASS"
