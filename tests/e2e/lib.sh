# The harness of the end-to-end scripts, sourced by each *_test.sh: the
# programs of the build, a scratch folder, one tmux server per run of the
# program (80 x 25, on a socket of its own), reading the screen, waiting for
# texts with bounded loops, and a clean-up at exit that ends the server and
# removes the sockets and the scratch folder.
#
#   e2e_setup NAME [MKTEMP-ARGS...]  call first: makes $work, arms the clean-up
#   start_program [--in DIR] [--env ASSIGNMENTS] [--log FILE] [--rows N]
#                 [--nowait] [ARGS...]
#       qbxutils in a fresh session (80 x 25, or N rows); waits for the title
#       screen unless --nowait. The shell
#       prints SHELL-BEFORE before it, records "EXIT=<status>" in
#       $work/status and prints SHELL-AFTER after it.
#   tm ...           tmux on the current server
#   keys KEYS...     send-keys to the program's pane
#   capture / row N / cells ROW COL LEN / body   the screen as text
#   wait_for TEXT [TENTHS], wait_gone TEXT [TENTHS], wait_cells ROW COL TEXT,
#   wait_file FILE, wait_exit    bounded waits ($WAIT_TENTHS tenths of a
#                    second by default, 50 unless the script sets it)
#   expect_cells ROW COL TEXT, expect_status CODE [WHAT], fail MESSAGE
#   copy_data NAME DEST   a writable copy of tests/data/NAME (its mode from
#                    the umask, never the original's); false when it is missing
set -u
export LC_ALL=C.UTF-8

BIN="${QBX_BIN:?QBX_BIN must name the build directory}"
QBXUTILS="$BIN/qbxutils"
[ -x "$QBXUTILS" ] || { echo "no program at $QBXUTILS"; exit 1; }
TESTDATA="${QBX_SOURCE_DIR:-$(dirname "${BASH_SOURCE[0]}")/../..}/tests/data"
WAIT_TENTHS=50

copy_data() {
  [ -f "$TESTDATA/$1" ] || { echo "no test data file $TESTDATA/$1"; return 1; }
  rm -f "$2" && cat "$TESTDATA/$1" > "$2"
}

e2e_setup() {
  SOCK_PREFIX="qbx$1-$$"
  runs=0
  SOCK="$SOCK_PREFIX-$runs"
  shift
  work=$(mktemp -d "$@") || { echo "no scratch folder"; exit 1; }
  trap e2e_cleanup EXIT
}

e2e_cleanup() {
  tm kill-server >/dev/null 2>&1
  rm -f "${TMUX_TMPDIR:-/tmp}/tmux-$(id -u)/$SOCK_PREFIX-"*
  rm -rf "$work"
}

tm() { tmux -u -L "$SOCK" "$@"; }
keys() { tm send-keys -t qbx "$@"; }

capture() { tm capture-pane -p -N -t qbx 2>/dev/null; }
row() { capture | sed -n "$(($1 + 1))p"; }
# cells ROW COL LEN: the text of those cells (characters, not bytes)
cells() { local line; line=$(row "$1"); printf '%s' "${line:$2:$3}"; }
# Rows 1-24 (row 0 carries the key hint, drawn at every key read).
body() { capture | sed -n '2,25p'; }

fail() {
  echo "FAIL: $*"
  echo "--- screen:"
  capture
  exit 1
}

# wait_for TEXT [TENTHS]: up to TENTHS/10 seconds for TEXT to appear.
wait_for() {
  local i
  for i in $(seq 1 "${2:-$WAIT_TENTHS}"); do
    capture | grep -qF -- "$1" && return 0
    sleep 0.1
  done
  return 1
}
# wait_gone TEXT [TENTHS]: up to TENTHS/10 seconds for TEXT to leave.
wait_gone() {
  local i
  for i in $(seq 1 "${2:-$WAIT_TENTHS}"); do
    capture | grep -qF -- "$1" || return 0
    sleep 0.1
  done
  return 1
}
# wait_cells ROW COL TEXT: waits for TEXT at those cells; fails if it never comes.
wait_cells() {
  local i got
  for i in $(seq 1 "$WAIT_TENTHS"); do
    got=$(cells "$1" "$2" "${#3}")
    [ "$got" = "$3" ] && return 0
    sleep 0.1
  done
  fail "row $1 col $2: expected '$3', got '$got'"
}
# wait_file FILE: waits for FILE to be there with something in it.
wait_file() {
  local i
  for i in $(seq 1 "$WAIT_TENTHS"); do
    [ -s "$1" ] && return 0
    sleep 0.1
  done
  return 1
}
# wait_exit: waits for the shell to record the program's exit status.
wait_exit() { wait_file "$work/status"; }

expect_cells() {  # ROW COL TEXT
  local got
  got=$(cells "$1" "$2" "${#3}")
  [ "$got" = "$3" ] || fail "row $1 col $2: expected '$3', got '$got'"
}
# expect_status CODE [WHAT]: the recorded exit status is CODE.
expect_status() {
  local got
  got=$(cat "$work/status" 2>/dev/null)
  [ "$got" = "EXIT=$1" ] || fail "exit status${2:+ $2}: $got"
}

start_program() {
  local dir="$work" env="" log="" rows=25 wait=1
  while [ $# -gt 0 ]; do
    case "$1" in
      --in) dir=$2; shift 2 ;;
      --env) env=$2; shift 2 ;;
      --log) log=$2; shift 2 ;;
      --rows) rows=$2; shift 2 ;;
      --nowait) wait=0; shift ;;
      *) break ;;
    esac
  done
  rm -f "$work/status"
  [ -n "$log" ] && rm -f "$log"
  tm kill-server >/dev/null 2>&1
  runs=$((runs + 1))
  SOCK="$SOCK_PREFIX-$runs"
  tm new-session -d -s qbx -x 80 -y "$rows" \
    "ulimit -c 0; cd '$dir' && echo SHELL-BEFORE && $env '$QBXUTILS' $*; echo \"EXIT=\$?\" > '$work/status'; echo SHELL-AFTER; sleep 600"
  [ -n "$log" ] && tm pipe-pane -t qbx "cat >> '$log'"
  [ "$wait" = 1 ] || return 0
  wait_for "Filename:" || fail "the title screen did not appear"
}

program_pid() { pgrep -P "$(tm display -p -t qbx '#{pane_pid}')" -x qbxutils; }
