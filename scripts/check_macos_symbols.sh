#!/bin/sh
# The macOS flavour may call only what a Mac offers: every C-level symbol its
# library objects leave undefined (and its executable imports) must be on the
# reviewed allow-list. C++ symbols (mangled) come with the C++ runtime.
# Usage: check_macos_symbols.sh <allow-list> <library.a> <executable>
set -eu
list=$1 lib=$2 exe=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
nm --defined-only --format=just-symbols "$lib" 2>/dev/null | sort -u >"$tmp/defined"
{
  nm -u --format=just-symbols "$lib" 2>/dev/null
  nm -D --undefined-only --format=just-symbols "$exe" | sed 's/@.*//'
} | grep -v -e '^_Z' -e ':$' -e '^$' | sort -u >"$tmp/used"
comm -23 "$tmp/used" "$tmp/defined" >"$tmp/undefined"
# The list: exact names, or prefixes written as "name*"; "#" starts a comment.
sed 's/#.*//' "$list" | tr -s ' \t' '\n\n' | grep -v '^$' >"$tmp/allowed"
bad=0
while read -r sym; do
  ok=0
  while read -r a; do
    case "$a" in
      *\*) case "$sym" in "${a%\*}"*) ok=1; break ;; esac ;;
      *) [ "$sym" = "$a" ] && { ok=1; break; } ;;
    esac
  done <"$tmp/allowed"
  if [ $ok -eq 0 ]; then
    echo "not on the macOS list: $sym"
    bad=1
  fi
done <"$tmp/undefined"
[ $bad -eq 0 ] && echo "macOS flavour: $(wc -l <"$tmp/undefined") symbols, all on the list"
exit $bad
