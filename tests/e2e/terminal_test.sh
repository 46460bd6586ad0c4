#!/usr/bin/env bash
# qbxutils in the terminals people have: --help and --version without the
# screen; a terminal that cannot be used refused with one line and exit
# status 1; an 80 x 24 window asked for 25 rows, its notice saying how to
# get out, and Esc or Ctrl+C there ending the program; NO_COLOR giving no
# colour at all; mouse reports of every form leaving the field as it was;
# a cursor move in a list costing at most 100 bytes on the terminal.
source "$(dirname "$0")/lib.sh"
e2e_setup term

# --- --help and --version: printed, no screen -----------------------------------
"$QBXUTILS" --help >"$work/help.out" 2>&1
[ $? = 0 ] || fail "--help: exit status"
for want in "Usage: qbxutils [FILE]" "QBX_DRIVES" "QBX_PRINTER" "NO_COLOR" "Esc" "F1" "F2"; do
  grep -qF -- "$want" "$work/help.out" || fail "--help does not mention $want"
done
"$QBXUTILS" --version >"$work/version.out" 2>&1
[ $? = 0 ] || fail "--version: exit status"
grep -qE '^qbxutils [0-9]+\.[0-9]+' "$work/version.out" || fail "--version: $(cat "$work/version.out")"
[ "$(wc -l <"$work/version.out")" = 1 ] || fail "--version is not one line"
if grep -q $'\e' "$work/help.out" "$work/version.out"; then fail "--help or --version wrote to the screen"; fi

# --- Refusals: one line on stderr naming what to set, exit status 1 ---------------
# refused ENV WANT...: the program started in a terminal with ENV in front
# of it is refused with one line holding every WANT.
refused() {
  local env=$1 want
  shift
  start_program --nowait --env "$env" "2>'$work/err'"
  wait_exit || fail "the program did not end ($env)"
  expect_status 1 "($env)"
  [ "$(wc -l <"$work/err")" = 1 ] || fail "not one line ($env): $(cat "$work/err")"
  for want in "$@"; do
    grep -qF -- "$want" "$work/err" || fail "($env) the message lacks '$want': $(cat "$work/err")"
  done
}
refused "TERM=dumb" "TERM=dumb" "cannot place the cursor or clear the screen" "set TERM"
refused "env -u TERM" "TERM is not set" "set TERM"
refused "TERM=nosuch-terminal" "TERM=nosuch-terminal" "not known" "set TERM"
refused "LC_ALL=C" "not UTF-8" "LANG=C.UTF-8"
start_program --nowait "</dev/null" "2>'$work/err'"
wait_exit || fail "the program did not end without a terminal"
expect_status 1 "(no terminal)"
grep -qF "must be a terminal" "$work/err" || fail "no terminal: $(cat "$work/err")"

# --- 80 x 24: 25 rows asked for; the notice; Esc or Ctrl+C ends the program -------
for key in Escape C-c; do
  # The pause lets the log start before the program does.
  start_program --rows 24 --nowait --log "$work/small.log" --env "sleep 0.5;"
  wait_for "Please make the terminal at least 80 x 25 (now 80 x 24)." || fail "no size notice"
  wait_for "Or press Esc to end qbxutils." || fail "the notice does not say how to get out"
  grep -qF $'\e[8;25;80t' "$work/small.log" || fail "25 rows were not asked for"
  tm send-keys -t qbx x "$key"
  wait_exit || fail "$key did not end the program"
  expect_status 0 "after $key"
  [ "$(tm display -p -t qbx '#{alternate_on},#{cursor_flag}')" = "0,1" ] ||
    fail "terminal not restored after $key"
  capture | grep -qF SHELL-BEFORE || fail "the shell's screen was not given back after $key"
done

# --- NO_COLOR: the monochrome rendering, no colour sequence in the pane ----------
# colours: the colour parameters of the SGR sequences of the pane as drawn.
colours() {
  tm capture-pane -p -e -t qbx | grep -o $'\e\\[[0-9;]*m' | tr -d '\033[m' | tr ';' '\n' |
    grep -E '^(3[0-8]|4[0-8]|9[0-7]|10[0-7])$' | sort -u | tr '\n' ' '
}
start_program
[ -n "$(colours)" ] || fail "no colours without NO_COLOR: the check below could not fail"
start_program --env "NO_COLOR="
[ -n "$(colours)" ] || fail "an empty NO_COLOR took the colours away"
start_program --env "NO_COLOR=1"
[ -z "$(colours)" ] || fail "colours with NO_COLOR: $(colours)"
tm capture-pane -p -e -t qbx | grep -qF $'\e[1m' || fail "no bold text with NO_COLOR"
expect_cells 19 45 "Filename:    ··············"

# --- Mouse reports: X10, SGR and urxvt forms leave the field unchanged ------------
start_program
keys -H 1b 5b 4d 20 21 21              # X10: ESC [ M, button, column, row
keys -H 1b 5b 4d 20 c2 a0 21           # X10 with a column past 95 in UTF-8
keys -H 1b 5b 3c 30 3b 31 30 3b 32 30 4d  # SGR press: ESC [ < 0;10;20 M
keys -H 1b 5b 3c 30 3b 31 30 3b 32 30 6d  # SGR release
keys -H 1b 5b 33 32 3b 31 30 3b 32 30 4d  # urxvt: ESC [ 32;10;20 M
keys -l z
wait_cells 19 58 "z·"
expect_cells 19 58 "z·············"

# --- Lean output: bytes written for a cursor move in a list -------------------------
mkdir -p "$work/run"
for f in alpha bravo charlie delta echo foxtrot; do printf 'x' >"$work/run/$f.db"; done
for term in "" "TERM=xterm-256color"; do
  start_program --in "$work/run" --log "$work/lean.log" --env "$term"
  keys F2
  wait_for "Show files" || fail "no picker menu"
  keys Enter
  wait_cells 12 12 "■ alpha"
  for step in 1 2 3 4; do
    sleep 0.3
    before=$(stat -c %s "$work/lean.log")
    keys Down
    wait_cells $((12 + step)) 12 "■"
    sleep 0.3
    after=$(stat -c %s "$work/lean.log")
    bytes=$((after - before))
    echo "cursor move ${term:-(TERM of tmux)}: $bytes bytes"
    [ "$bytes" -gt 0 ] || fail "nothing written for the move: the log is not working"
    [ "$bytes" -le 100 ] || fail "a cursor move wrote $bytes bytes (${term:-the TERM of tmux})"
  done
done

echo "PASS"
