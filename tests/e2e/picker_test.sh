#!/usr/bin/env bash
# qbxutils under tmux: F2 and "Show files" list the files sorted, moving and
# choosing one puts its name in the field; the Path entry's directory list
# goes into a directory, to "<parent>" and to "<root>".
source "$(dirname "$0")/lib.sh"
# A folder whose name is a valid DOS name, so that every path shows as typed.
e2e_setup picker /tmp/qbpXXXXX
dosWork=${work//\//\\}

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

start_program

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
wait_exit
expect_status 0
echo "picker e2e: ok"
