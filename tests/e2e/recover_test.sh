#!/usr/bin/env bash
# Recover under tmux through the real screens: the file name, the menu, the
# proposed output name on row 21, the block scan, "Recover finished."; then a
# second run that meets "This file already exists.", Esc (asked again) and
# Enter (recreated). The damaged file is never changed. Then qbxtool's
# Recover interrupted by SIGINT, SIGTERM and SIGHUP.
source "$(dirname "$0")/lib.sh"
WAIT_TENTHS=100  # each wait here allows 10 seconds
e2e_setup recover

copy_data objects.db "$work/objects.db" || fail "no objects.db"
# Damage it: the root block of the index is zeroed.
dd if=/dev/zero of="$work/objects.db" bs=512 count=1 conv=notrunc 2>/dev/null
sum_before=$(md5sum < "$work/objects.db")

start_program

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
wait_exit
expect_status 0

# qbxtool: an interrupted Recover leaves the earlier output as it was and no
# temporary file; a whole run replaces it.
if [ -x "$BIN/qbxtool" ]; then
  "$BIN/qbxtool" sample --quiet --records 150000 "$work/big.db" || fail "no sample"
  for sig in INT TERM HUP; do
    echo "earlier output" > "$work/big.rec"
    "$BIN/qbxtool" recover --quiet --force "$work/big.db" "$work/big.rec" >/dev/null 2>&1 &
    pid=$!
    # Interrupted soon after its temporary output is there, once its
    # handlers are in place (a run of this size takes about ten times as
    # long).
    for _ in $(seq 400); do
      ls -A "$work" | grep -q '^\.qbxrec-' && break
      sleep 0.005
    done
    sleep 0.01
    kill -"$sig" "$pid"
    status=0
    wait "$pid" || status=$?
    [ "$status" -gt 128 ] || fail "SIG$sig: recover was not interrupted (status $status)"
    [ "$(cat "$work/big.rec")" = "earlier output" ] || fail "SIG$sig: the earlier output was changed"
    ! ls -A "$work" | grep -q '^\.qbxrec-' || fail "SIG$sig: a temporary file was left"
  done
  "$BIN/qbxtool" recover --quiet --force "$work/big.db" "$work/big.rec" >/dev/null || fail "recover failed"
  "$BIN/qbxtool" verify "$work/big.rec" >/dev/null || fail "verify rejects the whole output"
  ! ls -A "$work" | grep -q '^\.qbxrec-' || fail "a temporary file was left after a whole run"

  # An OUT that is a symbolic link is written through; a replaced file keeps
  # its permissions.
  echo "earlier" > "$work/real.rec"
  chmod 640 "$work/real.rec"
  ln -s real.rec "$work/link.rec"
  "$BIN/qbxtool" recover --quiet --force "$work/objects.db" "$work/link.rec" >/dev/null || fail "recover to a link"
  [ -L "$work/link.rec" ] || fail "the link was replaced"
  "$BIN/qbxtool" verify "$work/real.rec" >/dev/null || fail "the link's file is not the output"
  [ "$(stat -c %a "$work/real.rec")" = 640 ] || fail "the permissions were not kept"

  # Blocks past 65535 cannot be read: a partial result, said so, exit 1.
  "$BIN/qbxtool" sample --quiet --records 50 "$work/long.db" || fail "no sample"
  truncate -s $((65537 * 512)) "$work/long.db"
  status=0
  "$BIN/qbxtool" recover --quiet "$work/long.db" "$work/long.rec" >"$work/out" 2>"$work/err" || status=$?
  [ "$status" = 1 ] || fail "past the last block: status $status"
  grep -q "partial result: the 2 blocks past block 65535 of .*long.db were not read" "$work/err" ||
    fail "past the last block: stderr $(cat "$work/err")"
  grep -q "^not read: *the 2 blocks past block 65535$" "$work/out" || fail "past the last block: $(cat "$work/out")"
  "$BIN/qbxtool" verify "$work/long.rec" >/dev/null || fail "verify rejects the partial output"
  status=0
  "$BIN/qbxtool" recover --quiet --force --format=json "$work/long.db" "$work/long.rec" >"$work/out" 2>/dev/null ||
    status=$?
  [ "$status" = 1 ] || fail "json past the last block: status $status"
  grep -q '"outcome":"partial",.*"blocksPastLimit":2}$' "$work/out" || fail "json past the last block: $(cat "$work/out")"
fi
echo "PASS"
