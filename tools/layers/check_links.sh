#!/usr/bin/env bash
# Checks that every library of the program takes the symbols it needs from
# itself or from the libraries its build declares below it, never from one
# above: an upward call that the static libraries would let pass unnoticed
# (the executables link every layer) fails here.
# Usage: check_links.sh BUILD_DIR   (reads BUILD_DIR/layers.txt, written by
# CMake: one line per library, "name: dep dep ...", dependencies direct.)
set -euo pipefail
build=$1
layers=$build/layers.txt
[ -f "$layers" ] || { echo "no $layers"; exit 1; }

declare -A deps
libs=()
while IFS=: read -r name rest; do
  libs+=("$name")
  deps[$name]=$rest
done <"$layers"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# Symbols each library defines, and the ones it needs from elsewhere.
for lib in "${libs[@]}"; do
  a=$build/lib$lib.a
  [ -f "$a" ] || { echo "missing $a"; exit 1; }
  nm -C --defined-only "$a" 2>/dev/null | awk 'NF>=3 && $2 ~ /^[TtWVDdBbRruiG]$/ {sub(/^[^ ]+ [^ ]+ /,""); print}' | sort -u >"$tmp/$lib.def"
  nm -C -u "$a" 2>/dev/null | awk '$1=="U" || $1=="w" {sub(/^ *[Uw] /,""); print}' | sort -u >"$tmp/$lib.und"
done
cat "$tmp"/*.def | sort -u >"$tmp/all.def"

# The libraries a library may take from: itself and everything below it.
reach() {
  local seen=" $1 " queue=("$1") l d
  while [ ${#queue[@]} -gt 0 ]; do
    l=${queue[0]}; queue=("${queue[@]:1}")
    for d in ${deps[$l]}; do
      case "$seen" in *" $d "*) ;; *) seen+="$d "; queue+=("$d") ;; esac
    done
  done
  echo "$seen"
}

status=0
for lib in "${libs[@]}"; do
  allowed=$(reach "$lib")
  : >"$tmp/ok.def"
  for d in $allowed; do [ -f "$tmp/$d.def" ] && cat "$tmp/$d.def" >>"$tmp/ok.def"; done
  sort -u -o "$tmp/ok.def" "$tmp/ok.def"
  # Needed, defined by some library of ours, but not by one it may use.
  comm -12 "$tmp/$lib.und" "$tmp/all.def" | comm -23 - "$tmp/ok.def" >"$tmp/bad" || true
  if [ -s "$tmp/bad" ]; then
    status=1
    while IFS= read -r sym; do
      from=$(for l in "${libs[@]}"; do if grep -qxF -- "$sym" "$tmp/$l.def"; then echo "$l"; fi; done | tr '\n' ' ')
      echo "$lib uses $sym from $from"
    done <"$tmp/bad"
  fi
done
exit $status
