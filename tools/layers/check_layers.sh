#!/usr/bin/env bash
# Checks that the folders under src/ and tools/qbxtool include one way only:
# each may include its own headers and those of the layers listed for it,
# never one above. Prints every include that breaks the rule and exits 1.
# Usage: check_layers.sh [SOURCE_DIR]
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/../.." && pwd)}

declare -A allowed=(
  [base]=""
  [platform]="base"
  [storage]="base platform"
  [compress]="base platform storage"
  [recover]="base platform storage"
  [export]="base platform storage compress recover"
  [console]="base platform"
  [help]="base platform storage console"
  [files]="base platform storage console help"
  [dialogs]="base platform storage compress recover console help files"
  [shell]="base platform storage compress recover console help files dialogs"
  [qbxtool]="base platform storage compress recover export"
)

status=0
check_dir() {  # folder-name directory
  local name=$1 dir=$2 file line target
  [ -d "$dir" ] || return 0
  while IFS= read -r file; do
    while IFS= read -r line; do
      target=${line#*\"}
      target=${target%%/*}
      [ "$target" = "$name" ] && continue
      case " ${allowed[$name]} " in
        *" $target "*) ;;
        *) echo "${file#"$root"/}: $name includes $target: ${line}"; status=1 ;;
      esac
    done < <(grep -E '^#include "[a-z_]+/' "$file" || true)
  done < <(find "$dir" -name '*.h' -o -name '*.cpp' | sort)
}

for d in "$root"/src/*/; do
  name=$(basename "$d")
  if [ -z "${allowed[$name]+set}" ]; then
    echo "src/$name: a folder with no place among the layers"; status=1; continue
  fi
  check_dir "$name" "$d"
done
check_dir qbxtool "$root/tools/qbxtool"
exit $status
