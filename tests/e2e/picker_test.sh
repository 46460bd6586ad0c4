#!/usr/bin/env bash
# qbxutils under tmux: F2 and "Show files" list the files sorted, moving and
# choosing one puts its name in the field; the Path entry's directory list
# goes into a directory, to "<parent>" and to "<root>".
set -u
export LC_ALL=C.UTF-8
BIN="${QBX_BIN:?QBX_BIN must name the build directory}/qbxutils"
[ -x "$BIN" ] || { echo "no program at $BIN"; exit 1; }
SOCK="qbxpicker-$$"
# A folder whose name is a valid DOS name, so that every path shows as typed.
work=$(mktemp -d /tmp/qbpXXXXX)
dosWork=${work//\//\\}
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
# wait_for TEXT: up to 5 seconds for TEXT to appear on the screen
wait_for() {
  local i
  for i in $(seq 1 50); do
    capture | grep -qF -- "$1" && return 0
    sleep 0.1
  done
  return 1
}
# wait_cells ROW COL TEXT: up to 5 seconds for TEXT at those cells
wait_cells() {
  local i got
  for i in $(seq 1 50); do
    got=$(cells "$1" "$2" "${#3}")
    [ "$got" = "$3" ] && return 0
    sleep 0.1
  done
  fail "row $1 col $2: expected '$3', got '$got'"
}
keys() { tm send-keys -t qbx "$@"; }
# wait_path DOSPATH: the path box shows it, its right edge at column
# max(34, 16 + length).
wait_path() {
  local right=$((16 + ${#1}))
  [ "$right" -lt 34 ] && right=34
  wait_cells 3 8 "Path: $1$(printf '%*s' $((right - 14 - ${#1})) '')║"
}

printf x > "$work/b.db"
printf x > "$work/a.db"
printf x > "$work/ab.db"
printf x > "$work/notes.txt"
mkdir -p "$work/data/sub"

tm new-session -d -s qbx -x 80 -y 25 \
  "cd '$work' && '$BIN'; echo \"EXIT=\$?\" > '$work/status'; sleep 600"
wait_for "Filename:" || fail "the title screen did not appear"

# --- Show files: the sorted list, moving and choosing ---------------------------
keys F2
wait_cells 24 0 "  ■ Show files"
keys Enter
wait_for "To select a file, press ◄──┘.  To cancel, press Esc." || fail "no file list"
wait_cells 12 12 "■ a        .db "
wait_cells 13 12 "_ ab       .db "
wait_cells 14 12 "_ b        .db "
wait_cells 15 14 "             "
wait_cells 7 16 "Drive:  c:"
wait_cells 8 12 "Extension: .db "
wait_path "$dosWork"
wait_cells 24 0 "  _ Drive  _ Extension  _ Path"
keys Down
wait_cells 13 12 "■ ab       .db "
keys Enter
wait_for "Compress" || fail "no operation menu after choosing a file"
wait_cells 19 58 "ab.db         "
wait_cells 5 5 "                              "
keys Escape
wait_for "Press F2 for menu or Esc to exit." || fail "no prompt after Esc at the menu"

# --- Path: browsing into a directory, to <parent> and to <root> -----------------
keys F2
wait_cells 24 0 "  ■ Show files"
keys Enter
wait_cells 12 12 "■ a        .db "
keys F2
wait_cells 24 0 "  ■ Drive  _ Extension  _ Path"
keys p Enter
wait_for "Type a directory path name, then press ◄──┘.  To cancel, press Esc." || fail "no Path entry"
wait_cells 24 0 "  _ Show directories"
keys F2
wait_cells 24 0 "  ■ Show directories"
keys Enter
wait_for "To select a directory, press ◄──┘.  To cancel, press Esc." || fail "no directory list"
wait_cells 12 12 "■ <root>       "
wait_cells 13 12 "_ <parent>     "
wait_cells 14 12 "_ data         "
keys Down Down Enter
wait_path "$dosWork\\data"
wait_cells 14 12 "_ sub          "
keys Down Enter
wait_path "$dosWork"
wait_cells 14 12 "_ data         "
keys Enter
wait_path "\\"
keys Escape
wait_for "Type a directory path name, then press ◄──┘.  To cancel, press Esc." || fail "browsing did not end"
sleep 0.3
keys Escape
wait_for "To cancel, press Esc." || fail "no file list after the Path entry"
wait_path "\\"
sleep 0.3
keys Escape
wait_for "Press F2 for menu or Esc to exit." || fail "the picker did not close"
wait_cells 3 5 "                              "
sleep 0.3
keys Escape
for i in $(seq 1 50); do
  [ -f "$work/status" ] && break
  sleep 0.1
done
[ "$(cat "$work/status" 2>/dev/null)" = "EXIT=0" ] || fail "exit status: $(cat "$work/status" 2>/dev/null)"
echo "picker e2e: ok"
