#!/usr/bin/env bash
# Checks the debug information shipped beside a zip, in a directory where the
# zip and its -debug zip are unpacked together: the binaries hold no debug
# sections of their own, and gdb, given only a binary, finds its .debug file
# through the binary's debug link (name and checksum) and places a function
# in its source file; with the .debug file moved away it cannot.
# usage: check_debug.sh <arch i686|x86_64> <unpacked dir>
set -uo pipefail
arch=$1 dir=$2
fail=0
bad() { echo "check_debug: $arch: $*" >&2; fail=1; }

# binary:function:source file
for row in serviceapi.dll:SV_Initialize:api/service_api.cc svctl.exe:main:tools/svctl/svctl_main.cc; do
  IFS=: read -r bin fn source <<<"$row"
  f=$dir/$bin
  [[ -f $f && -f $f.debug ]] || { bad "$bin or $bin.debug missing"; continue; }
  sections=$($arch-w64-mingw32-objdump -h "$f")
  grep -q ' \.debug_' <<<"$sections" && bad "$bin carries debug sections"
  grep -q ' \.gnu_debuglink ' <<<"$sections" || bad "$bin has no debug link"
  where=$(gdb -batch -nx -ex "info line $fn" "$f" 2>&1)
  grep -q "$source" <<<"$where" || bad "gdb does not place $fn of $bin in $source: $where"
  mv "$f.debug" "$f.debug.away"
  where=$(gdb -batch -nx -ex "info line $fn" "$f" 2>&1)
  mv "$f.debug.away" "$f.debug"
  grep -q "$source" <<<"$where" && bad "gdb placed $fn of $bin without its .debug file"
done
[[ $fail -eq 0 ]] && echo "check_debug: $arch: stripped binaries, gdb loads their symbols from the .debug files"
exit $fail
