#!/usr/bin/env bash
# qbxutils under tmux: the title screen and key hint at their cells, a name
# typed and accepted, the menu, Esc at the menu, a resize, Ctrl+C, Esc at the
# prompt giving the shell's screen back, SIGTERM, and the exit status 0.
source "$(dirname "$0")/lib.sh"
e2e_setup test

expect_exit_0() {
  wait_for SHELL-AFTER || fail "the program did not end"
  [ "$(cat "$work/status")" = "EXIT=0" ] || fail "exit status: $(cat "$work/status")"
  capture | grep -qF SHELL-BEFORE || fail "the shell's screen was not given back"
  capture | grep -qF "Quillbox Utilities" && fail "the program's screen is still shown"
  [ "$(tm display -p -t qbx '#{alternate_on},#{cursor_flag}')" = "0,1" ] ||
    fail "terminal not restored (alternate screen, cursor): $(tm display -p -t qbx '#{alternate_on},#{cursor_flag}')"
  return 0
}

prompt="Type the filename and press ◄──┘.  Press F2 for menu or Esc to exit."
rule=$(printf '─%.0s' $(seq 1 80))

# --- Title screen, prompt, menu -------------------------------------------------
start_program
expect_cells 0 0 "F1: Help  F2: Menu         "
expect_cells 0 31 "Quillbox Utilities"
expect_cells 0 61 "Ver. 2.08  11/1/90 "
expect_cells 1 0 "$rule"
expect_cells 19 45 "Filename:    ··············"
expect_cells 23 0 "─── $prompt ───"
expect_cells 24 0 "  _ Show files"
[ "$(tm display -p -t qbx '#{cursor_x},#{cursor_y}')" = "58,19" ] || fail "cursor not at the field"

tm send-keys -t qbx budget Enter
wait_for "Compress" || fail "no menu after Enter"
expect_cells 24 0 "  ■ Compress  _ Recover"
expect_cells 19 58 "budget.db     "
expect_cells 23 0 "$rule"
tm send-keys -t qbx Right
wait_for "_ Compress  ■ Recover" || fail "Right did not mark Recover"

# Esc at the menu: the standard prompt again, with the same name offered.
tm send-keys -t qbx Escape
wait_for "$prompt" || fail "no prompt after Esc at the menu"
expect_cells 19 58 "budget.db·····"
expect_cells 24 0 "  _ Show files"

# Ctrl+C does nothing harmful: the program goes on, the name stays.
tm send-keys -t qbx C-c
sleep 0.5
program_pid >/dev/null || fail "Ctrl+C ended the program"
expect_cells 19 58 "budget.db·····"
tm send-keys -t qbx End X
wait_for "budget.dbX" || fail "keys are not read after Ctrl+C"
tm send-keys -t qbx BSpace
wait_for "budget.db·····" || fail "Backspace after Ctrl+C"

# A terminal too small gets a notice instead of the screen; the full size
# brings everything back.
tm resize-window -t qbx -x 60 -y 20
wait_gone "Filename:" || fail "the screen was drawn into a 60 x 20 terminal"
tm resize-window -t qbx -x 80 -y 25
wait_for "Filename:" || fail "no repaint after the resize"
expect_cells 0 31 "Quillbox Utilities"
expect_cells 19 45 "Filename:    budget.db·····"
expect_cells 23 0 "─── $prompt ───"

# Esc at the prompt ends the program and gives the shell's screen back.
tm send-keys -t qbx Escape
expect_exit_0

# --- A name on the command line, then SIGTERM or SIGHUP: the end as by Esc -------
for sig in TERM HUP; do
  start_program budget.db
  expect_cells 19 58 " budget.db····"
  pid=$(program_pid) || fail "no program process"
  kill -"$sig" "$pid"
  expect_exit_0
done

# --- A fatal signal: the terminal is given back, then the signal takes effect ---
start_program
pid=$(program_pid) || fail "no program process"
kill -SEGV "$pid"
wait_for SHELL-AFTER || fail "the program did not end on SIGSEGV"
[ "$(cat "$work/status")" = "EXIT=139" ] || fail "SIGSEGV was not raised again: $(cat "$work/status")"
[ "$(tm display -p -t qbx '#{alternate_on},#{cursor_flag}')" = "0,1" ] || fail "terminal not restored after SIGSEGV"

# --- An error with no recovery point ends the program -----------------------------
# A database whose first leaf links past the end of the file: Compress meets
# the damage, and Esc at the warning ends the program. The terminal is given
# back and the last screen printed on it, so the warning stays readable.
copy_data nested.db "$work/bad.db" ||
  fail "no test database to damage"
printf '\xff\xff' | dd of="$work/bad.db" bs=1 seek=$((512 + 4)) conv=notrunc 2>/dev/null
start_program bad.db
tm send-keys -t qbx Enter
wait_for "Compress" || fail "no menu for bad.db"
tm send-keys -t qbx Enter
wait_for "To Compress this file" || fail "no confirmation"
tm send-keys -t qbx Enter
wait_for "Warning: The file is damaged." || fail "no damaged-file warning"
tm send-keys -t qbx Escape
wait_for SHELL-AFTER || fail "the program did not end at Esc"
[ "$(cat "$work/status")" = "EXIT=0" ] || fail "exit status after the unwind: $(cat "$work/status")"
capture | grep -qF "Warning: The file is damaged.        Press F1 for Help, or Esc to cancel." ||
  fail "the last screen was not printed"
[ "$(tm display -p -t qbx '#{alternate_on}')" = "0" ] || fail "the alternate screen is still on"

echo "PASS"
