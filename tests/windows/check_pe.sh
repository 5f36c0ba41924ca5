#!/usr/bin/env bash
# Checks a built serviceapi.dll from its files: the export table is exactly
# the nine names at ordinals 1..9, the DLL imports Windows system DLLs only
# (no mingw runtime DLL a host would have to ship), and on i686 every export
# is __stdcall with the byte count of its arguments, in the objects the DLL
# was linked from and in the import library hosts link with.
# usage: check_pe.sh <arch i686|x86_64> <dll> <import library> <objects dir>
set -uo pipefail
arch=$1 dll=$2 implib=$3 objdir=$4
triple=$arch-w64-mingw32
fail=0
bad() { echo "check_pe: $arch: $*" >&2; fail=1; }

# name:ordinal:bytes of arguments on i686
expected=(
  SV_Action:1:12 SV_AutoReportStart:2:12 SV_AutoReportStop:3:12 SV_GetCapability:4:12
  SV_GetServiceStatus:5:0 SV_GetVersion:6:8 SV_Initialize:7:8 SV_Query_Service:8:8
  SV_Uninitialize:9:0
)
want_exports=$(for e in "${expected[@]}"; do IFS=: read -r n o _ <<<"$e"; echo "$o $n"; done)

dump=$($triple-objdump -p "$dll") || { echo "check_pe: cannot read $dll" >&2; exit 1; }
base=$(sed -n 's/^Ordinal Base[[:space:]]*\([0-9]*\)/\1/p' <<<"$dump")
[[ -n $base ]] || bad "no export table"
eat=$(sed -n 's/^[[:space:]]*Export Address Table[[:space:]]*\([0-9a-f]*\)$/\1/p' <<<"$dump" | head -1)
[[ $((16#${eat:-0})) -eq 9 ]] || bad "export address table holds $((16#${eat:-0})) entries, not 9"
got_exports=$(sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$dump" |
  sed -n 's/^[[:space:]]*\[ *\([0-9]*\)\] \(.*\)$/\1 \2/p' |
  while read -r idx name; do echo "$((idx + ${base:-0})) $name"; done)
if [[ "$got_exports" != "$want_exports" ]]; then
  bad "exports differ (ordinal name), want / got:"
  diff <(echo "$want_exports") <(echo "$got_exports") >&2
fi

# System DLLs every Windows has; anything else would have to be shipped.
allowed='^(kernel32|msvcrt|ws2_32|advapi32|bcrypt|user32)\.dll$'
imports=$(sed -n 's/^[[:space:]]*DLL Name: //p' <<<"$dump")
[[ -n $imports ]] || bad "no import table"
while read -r lib; do
  [[ -z $lib ]] && continue
  tr 'A-Z' 'a-z' <<<"$lib" | grep -Eq "$allowed" || bad "imports $lib"
done <<<"$imports"

# The import library names the DLL and the nine (decorated on i686) symbols.
implib_syms=$($triple-nm "$implib" 2>/dev/null) || bad "cannot read $implib"
objs=$(find "$objdir" -name '*.obj' -o -name '*.o' | sort)
obj_syms=$($triple-nm --defined-only $objs 2>/dev/null)
for e in "${expected[@]}"; do
  IFS=: read -r n o b <<<"$e"
  if [[ $arch == i686 ]]; then
    grep -q " T _$n@$b\$" <<<"$obj_syms" || bad "_$n@$b is not among the library's objects (not __stdcall with $b bytes)"
    grep -q " I __imp__$n@$b\$" <<<"$implib_syms" || bad "import library lacks __imp__$n@$b"
  else
    grep -q " I __imp_$n\$" <<<"$implib_syms" || bad "import library lacks __imp_$n"
  fi
done

[[ $fail -eq 0 ]] && echo "check_pe: $arch: nine exports at ordinals 1..9, imports $(echo $imports | tr '\n' ' ')"
exit $fail
