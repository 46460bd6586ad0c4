#!/usr/bin/env bash
# SIGKILLs `qbxtool compress` at random moments of a run on a large
# fragmented sample and checks after each kill that the next open finds the
# old file or the new one, byte for byte, with every entry (the dump equal to
# the old one) and passing verify, and that no journal is left. Prints its
# figures; exits 1 when any run lost anything.
#
#   tools/crash/kill_compress.sh [QBXTOOL] [RUNS] [RECORDS] [FROM]
#
# QBXTOOL defaults to build/qbxtool, RUNS to 30, RECORDS to 100000 (200000
# makes a file of about 30 MB). The kill comes at a random moment between
# FROM per cent of a run's time (default 0) and its end, so that a FROM of
# 90 aims at the last writes: the cut, the commit and the journal's removal. Works in a fresh temporary folder, removed at the end.
set -u
tool=$(realpath "${1:-build/qbxtool}")
runs=${2:-30}
records=${3:-100000}
from=${4:-0}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1

"$tool" sample --records "$records" base.db > /dev/null || exit 1
"$tool" dump base.db > old.dump || exit 1
cp base.db new.db
start=$(date +%s%N)
"$tool" compress --quiet new.db > /dev/null 2>&1 || { echo "a compress without a kill failed"; exit 1; }
took=$(( ($(date +%s%N) - start) / 1000000 ))
echo "sample: $records records, $(stat -c %s base.db) bytes; compressed: $(stat -c %s new.db) bytes in $took ms"

killed=0 finished=0 old=0 new=0 lost=0
for ((i = 1; i <= runs; ++i)); do
  cp base.db t.db
  start_ms=$(( took * from / 100 ))
  delay=$(( start_ms + RANDOM * RANDOM % (took - start_ms + 1) ))
  "$tool" compress --quiet t.db > /dev/null 2>&1 &
  pid=$!
  sleep "$(printf '0.%03d' $((delay % 1000)))"
  sleep $((delay / 1000))
  if kill -KILL "$pid" 2> /dev/null; then killed=$((killed + 1)); else finished=$((finished + 1)); fi
  wait "$pid" 2> /dev/null
  # The next open applies what the killed run left.
  bad=""
  "$tool" dump t.db > t.dump 2> t.err || bad="dump failed: $(cat t.err)"
  [ -z "$bad" ] && ! cmp -s t.dump old.dump && bad="entries differ"
  [ -z "$bad" ] && ! "$tool" verify t.db > /dev/null 2>&1 && bad="verify fails"
  [ -z "$bad" ] && [ -e t.qbj ] && bad="journal left"
  if [ -z "$bad" ]; then
    if cmp -s t.db base.db; then old=$((old + 1));
    elif cmp -s t.db new.db; then new=$((new + 1));
    else bad="neither the old file nor the new"; fi
  fi
  if [ -n "$bad" ]; then
    lost=$((lost + 1))
    echo "run $i (kill after $delay ms): $bad"
  fi
  rm -f t.qbj
done
echo "runs: $runs, killed in the run: $killed, finished before the kill: $finished"
echo "after the next open: old file $old, new file $new, lost or damaged $lost"
[ "$lost" -eq 0 ]
