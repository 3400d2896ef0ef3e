#!/usr/bin/env bash
# scripts/abi-check on a small library of its own, in five versions against
# the baseline of the first: an added function is reported and passes; a
# removed function, a changed parameter and a changed public struct fail.
# Arguments: <abi-check script> <C compiler>
set -euo pipefail
check=$1 cc=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# version NAME: header and source of the library; sed expressions change them.
make_version() {
  local name=$1
  shift
  mkdir -p "$tmp/$name/include"
  cat >"$tmp/$name/include/fix.h" <<'H'
struct fix_msg { int a; int b; };
int fix_sum(const struct fix_msg *m);
int fix_twice(int x);
H
  cat >"$tmp/$name/fix.c" <<'C'
#include "fix.h"
int fix_sum(const struct fix_msg *m) { return m->a + m->b; }
int fix_twice(int x) { return 2 * x; }
C
  local e
  for e in "$@"; do sed -i "$e" "$tmp/$name/include/fix.h" "$tmp/$name/fix.c"; done
  "$cc" -g -O0 -shared -fPIC -Wl,-soname,libfix.so.1 -I"$tmp/$name/include" \
    -o "$tmp/$name/libfix.so.1" "$tmp/$name/fix.c"
}

make_version base
"$check" --update --baseline "$tmp/fix.abi" --headers "$tmp/base/include" "$tmp/base/libfix.so.1" >/dev/null
make_version added '$a int fix_new(void);' 's/^int fix_twice(int x) {.*/&\nint fix_new(void) { return 7; }/'
make_version removed '/fix_twice/d'
make_version parameter 's/fix_twice(int x)/fix_twice(long x)/'
make_version struct 's/struct fix_msg { int a; int b; };/struct fix_msg { int a; long extra; int b; };/'

failures=0
# expect NAME EXIT TEXT: the check of version NAME exits EXIT and says TEXT.
expect() {
  local name=$1 want=$2 text=$3 rc=0 out
  out=$("$check" --baseline "$tmp/fix.abi" --headers "$tmp/$name/include" "$tmp/$name/libfix.so.1" 2>&1) || rc=$?
  if [ "$rc" != "$want" ] || [[ $out != *"$text"* ]]; then
    echo "FAILED: $name: exit $rc (want $want), want the text '$text' in:"
    echo "$out"
    failures=$((failures + 1))
  else
    echo "ok: $name: exit $rc, '$text'"
  fi
}
expect base 0 "ABI unchanged"
expect added 0 "added symbols only"
expect added 0 "fix_new"
expect removed 1 "INCOMPATIBLE ABI change"
expect removed 1 "fix_twice"
expect parameter 1 "ABI change to existing functions or types"
expect struct 1 "ABI change to existing functions or types"
expect struct 1 "fix_msg"
((failures == 0)) || { echo "$failures checks failed"; exit 1; }
echo "abi-check tells added symbols from broken ones"
