#!/usr/bin/env bash
# The public header under clang -Weverything -Werror, as C89 to C17 and C++98
# to C++20, for Linux and both Windows architectures (mingw-w64 and MSVC
# targets); header_fn_types.c with it: the pointer types hold the exports,
# and a function without SV_CALL is refused by them on 32-bit Windows only.
# Syntax only: the header needs no system header.
# usage: check_header.sh <clang> <api dir> <header_fn_types.c>
set -uo pipefail
clang=$1 api=$2 src=$3
fail=0
compile() {  # target lang std [extra]
  local t=$1 lang=$2 std=$3
  shift 3
  "$clang" --target="$t" -x "$lang" -std="$std" -Weverything -Werror -fsyntax-only -I"$api" "$@" "$src" 2>&1
}
for t in x86_64-linux-gnu i686-w64-mingw32 x86_64-w64-mingw32 i686-pc-windows-msvc x86_64-pc-windows-msvc; do
  for ls in c:c89 c:c99 c:c11 c:c17 c++:c++98 c++:c++11 c++:c++17 c++:c++20; do
    lang=${ls%%:*} std=${ls#*:}
    if ! out=$(compile "$t" "$lang" "$std"); then
      echo "check_header: $t $std: $out" >&2
      fail=1
    fi
    # Where SV_CALL is __stdcall the mistake must be caught; elsewhere the
    # two conventions are one, and the assignment is fine.
    if [[ $t == i686-* ]]; then
      compile "$t" "$lang" "$std" -DSV_WITHOUT_CALL >/dev/null &&
        { echo "check_header: $t $std: a function without SV_CALL converts to SV_Initialize_fn" >&2; fail=1; }
    elif ! out=$(compile "$t" "$lang" "$std" -DSV_WITHOUT_CALL); then
      echo "check_header: $t $std: without SV_CALL: $out" >&2
      fail=1
    fi
  done
done
[[ $fail -eq 0 ]] && echo "check_header: clean under -Weverything, pointer types hold the exports"
exit $fail
