#!/usr/bin/env bash
# Runs one fuzz target for a while and keeps what it found.
# Usage: scripts/fuzz.sh TARGET SECONDS [JOBS]
#   TARGET   open_dump_verify | recover | compress | value_scanner (fuzz/*.cpp)
#   SECONDS  how long the fuzzer runs
#   JOBS     worker processes (default 1)
# Builds the fuzz build into $QBX_FUZZ_BUILD (default build-fuzz/, clang++
# with libFuzzer, ASan and UBSan), fuzzes from fuzz/corpus/TARGET and
# fuzz/regression/TARGET, going on past findings, then merges the inputs that
# add coverage into fuzz/corpus/TARGET (minimised with -merge=1). Every
# finding (crash, sanitizer report, oracle failure, timeout, out of memory)
# is copied to fuzz/findings/TARGET/. Prints the executions, the corpus size
# and the findings; exit 1 when there was any finding.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
if [ $# -lt 2 ] || [ $# -gt 3 ]; then
  echo "usage: $0 TARGET SECONDS [JOBS]" >&2
  exit 2
fi
target=$1 seconds=$2 jobs=${3:-1}
if [ ! -f "$here/fuzz/$target.cpp" ] || [ "$target" = harness ] || [ "$target" = replay_main ]; then
  echo "$0: no fuzz target '$target' (one of: $(cd "$here/fuzz" && ls *.cpp | grep -v -e harness -e replay_main | sed 's/\.cpp$//' | tr '\n' ' '))" >&2
  exit 2
fi
case $seconds$jobs in *[!0-9]*) echo "$0: SECONDS and JOBS are whole numbers" >&2; exit 2;; esac

build=${QBX_FUZZ_BUILD:-$here/build-fuzz}
cxx=${CXX:-clang++}
mkdir -p "$build"
# Runs of several targets at once share the build: one builds at a time.
(
  flock 9
  cmake -S "$here" -B "$build" -DCMAKE_CXX_COMPILER="$cxx" -DQBX_FUZZ=ON -DQBX_TESTS=OFF -DQBX_BENCH=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" -j"${QBX_BUILD_JOBS:-6}" --target "qbx_fuzz_$target" >&2
) 9>"$build/.build.lock"
exe=$build/fuzz/qbx_fuzz_$target

corpus=$here/fuzz/corpus/$target
regression=$here/fuzz/regression/$target
findings=$here/fuzz/findings/$target
run=$build/fuzz-runs/$target.$(date -u +%Y%m%dT%H%M%S)
mkdir -p "$corpus" "$run/new" "$run/artifacts" "$run/merged"
inputs=("$corpus")
[ -d "$regression" ] && inputs+=("$regression")

case $target in
  value_scanner) max_len=1024 ;;
  *) max_len=16384 ;;  # 32 blocks: room for a few index levels, quick runs
esac
opts=(-max_len=$max_len -timeout=20 -rss_limit_mb=2048 -print_final_stats=1)

echo "fuzzing $target for ${seconds}s with $jobs job(s); log in $run/fuzz.log" >&2
status=0
(cd "$run" && "$exe" "${opts[@]}" -max_total_time="$seconds" -fork="$jobs" -ignore_crashes=1 \
  -ignore_timeouts=1 -ignore_ooms=1 -artifact_prefix="$run/artifacts/" "$run/new" "${inputs[@]}") \
  >"$run/fuzz.log" 2>&1 || status=$?

# The corpus again, minimised: the inputs of the old corpus and the new ones
# that reach a branch no other reaches (not counting how often: that keeps
# the corpus small enough to replay), and nothing that fails.
(cd "$run" && "$exe" "${opts[@]}" -merge=1 -use_counters=0 "$run/merged" "$corpus" "$run/new") >"$run/merge.log" 2>&1
if [ -n "$(ls -A "$run/merged")" ]; then
  rm -f "$corpus"/*
  cp "$run/merged"/* "$corpus"/
fi

found=()
for f in "$run/artifacts"/*; do
  [ -f "$f" ] || continue
  mkdir -p "$findings"
  cp "$f" "$findings/"
  found+=("$findings/$(basename "$f")")
done

execs=$(grep -o '^#[0-9]*' "$run/fuzz.log" | tail -1 | tr -d '#')
echo "target:     $target"
echo "time:       ${seconds}s, $jobs job(s) (fuzzer exit status $status)"
echo "executions: ${execs:-unknown}"
echo "corpus:     $(ls "$corpus" | wc -l) inputs in fuzz/corpus/$target"
echo "findings:   ${#found[@]}"
for f in "${found[@]}"; do
  # What it did: the first report of the target run on it once.
  what=$("$exe" "$f" 2>&1 | grep -m1 -e 'oracle failed' -e 'ERROR: AddressSanitizer' -e 'runtime error' \
    -e 'ERROR: libFuzzer' -e 'ERROR: LeakSanitizer' || true)
  echo "  ${f#"$here"/}: ${what:-(passes when run again)}"
done
if [ ${#found[@]} -gt 0 ]; then
  echo "what each one did: $build/fuzz/qbx_fuzz_$target FILE"
  exit 1
fi
