#!/usr/bin/env bash
# Checks that no module includes a header of a module above it:
#   platform <- foundation <- net <- engine <- ui, catcher
# (rasnm, the dial-up library, uses platform/ only)
# (ui and catcher stand side by side and do not include each other; tests/ and
# bench/ may include anything and are not checked).
#   tests/layering.sh ROOT                  exit 1 and list every upward include
#   tests/layering.sh --expect FILE ROOT    exit 0 only if the list equals FILE
# An include counts when the file it names exists in the tree, whether it is
# written from the root ("net/NetSocket.h", <net/NetSocket.h>) or relative
# ("../net/NetSocket.h"); a system header of the same shape (<net/if.h>) does not.
set -euo pipefail

expect=
if [ "${1:-}" = "--expect" ]; then
  expect=$2
  shift 2
fi
root=$(cd "${1:?usage: layering.sh [--expect FILE] ROOT}" && pwd)

declare -A allowed=(
  [platform]="platform"
  [foundation]="platform foundation"
  [net]="platform foundation net"
  [engine]="platform foundation net engine"
  [ui]="platform foundation net engine ui"
  [catcher]="platform foundation net engine catcher"
  [rasnm]="platform rasnm"
)

report=$(
  cd "$root"
  for mod in platform foundation net engine ui catcher rasnm; do
    [ -d "$mod" ] || continue
    find "$mod" -type f \( -name '*.h' -o -name '*.hpp' -o -name '*.cpp' -o -name '*.cc' -o -name '*.inc' \) -print0 |
      sort -z |
      while IFS= read -r -d '' file; do
        grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"][^>"]+[>"]' "$file" |
          while IFS= read -r hit; do
            line=${hit%%:*}
            path=$(sed -E 's/^[^#]*#[[:space:]]*include[[:space:]]*[<"]([^>"]+)[>"].*/\1/' <<<"${hit#*:}")
            if [ -e "$(dirname "$file")/$path" ]; then
              target=$(realpath -m --relative-to=. "$(dirname "$file")/$path")
            elif [ -e "$path" ]; then
              target=$(realpath -m --relative-to=. "$path")
            else
              continue # a system header
            fi
            case "$target" in
              ../* | /*) echo "$file:$line: includes $path, outside the modules" ;;
              */*)
                to=${target%%/*}
                case " ${allowed[$mod]} " in
                  *" $to "*) ;;
                  *) echo "$file:$line: $mod includes $path from $to, not below it" ;;
                esac
                ;;
            esac
          done
      done
  done
)

if [ -n "$expect" ]; then
  diff -u "$expect" <(printf '%s\n' "$report" | sed '/^$/d') && exit 0
  echo "layering: the check did not report what $expect lists" >&2
  exit 1
fi
if [ -n "$report" ]; then
  printf '%s\n' "$report" >&2
  echo "layering: a module includes from a module above it" >&2
  exit 1
fi
