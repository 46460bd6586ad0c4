#!/usr/bin/env bash
# qbxutils under tmux: F12 (Ctrl+PrtSc) in the file picker's list prints the
# list to a file with the exact bytes; a second print to the same file asks
# before replacing it; "LPT1:" reaches the printer command of QBX_PRINTER.
source "$(dirname "$0")/lib.sh"
e2e_setup print

mkdir -p "$work/run"
for f in zeta.db alpha.db budget.db; do printf 'x' > "$work/run/$f"; done

start_program --in "$work/run" --env "QBX_PRINTER='|cat > $work/printer.out'"
tm send-keys -t qbx F2
wait_for "Show files" || fail "no picker menu"
tm send-keys -t qbx Enter
wait_for "budget   .db" || fail "no file list"

# The destination offered is LPT1:; Ctrl+Del (Delete with Ctrl) empties it.
tm send-keys -t qbx F12
wait_for "Destination: LPT1:" || fail "no destination prompt"
tm send-keys -t qbx C-DC
tm send-keys -t qbx -l "list.txt"
tm send-keys -t qbx Enter
wait_gone "Destination:" || fail "the destination prompt stayed"
expected=$(printf '\r\nalpha    .db \r\nbudget   .db \r\nzeta     .db \r\n\f\r\n' | od -An -c)
got=$(od -An -c "$work/run/list.txt" 2>/dev/null)
[ "$got" = "$expected" ] || fail "printed bytes: $got"
wait_for "budget   .db" || fail "the list is not shown after printing"

# Again to the same file: the question, Esc, the destination asked again, Esc.
tm send-keys -t qbx F12
wait_for "Destination: LPT1:" || fail "no destination prompt the second time"
tm send-keys -t qbx C-DC
tm send-keys -t qbx -l "list.txt"
tm send-keys -t qbx Enter
wait_for "The file already exists.  To replace it, press ◄──┘. To cancel, press Esc." ||
  fail "no question before replacing"
tm send-keys -t qbx Escape
wait_for "Type a filename or device, then press ◄──┘.  To cancel, press Esc." ||
  fail "the destination was not asked again"
wait_for "Destination: list.txt" || fail "the typed destination is not kept"
tm send-keys -t qbx Escape
wait_gone "Destination:" || fail "Esc did not cancel the print"
[ "$(od -An -c "$work/run/list.txt")" = "$expected" ] || fail "the file changed"

# LPT1: as offered goes to the printer command.
tm send-keys -t qbx F12
wait_for "Destination: LPT1:" || fail "no destination prompt the third time"
tm send-keys -t qbx Enter
wait_file "$work/printer.out" || fail "nothing reached the printer command"
[ "$(od -An -c "$work/printer.out")" = "$expected" ] || fail "printer bytes: $(od -An -c "$work/printer.out")"

tm send-keys -t qbx Escape
wait_gone "budget   .db" || fail "Esc did not close the picker"
tm send-keys -t qbx Escape
wait_for SHELL-AFTER || fail "the program did not end"
echo "PASS"
