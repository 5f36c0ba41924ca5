#!/usr/bin/env bash
# Builds the Debian packages with scripts/package (lintian: no error),
# checks each one's dependencies and files, unpacks them into a temporary
# root (never into the system) and runs svctl from there on that root's
# library.
# Usage: package_test.sh SOURCE_DIR VERSION
set -euo pipefail
src=$1 version=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/sv-package.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

"$src/scripts/package" --out "$work/build" --lintian --no-deps >"$work/package.log" 2>&1 \
  || { cat "$work/package.log"; fail "scripts/package --lintian"; }
grep -E '^[EWI]: ' "$work/package.log" || true  # what lintian still says

arch=$(dpkg --print-architecture)
ma=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
lib=$work/build/libserviceapi1_${version}_$arch.deb
dev=$work/build/libserviceapi-dev_${version}_$arch.deb
tools=$work/build/serviceapi-tools_${version}_$arch.deb
for deb in "$lib" "$dev" "$tools"; do [[ -f "$deb" ]] || fail "missing $deb"; done

# depends DEB WANT...: every WANT is one of the package's dependencies.
depends() {
  local deb=$1 want have; shift
  have=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/^ *//')
  for want in "$@"; do
    grep -Eqx -- "$want" <<<"$have" || fail "$(basename "$deb") lacks dependency '$want': $have"
  done
  echo "$have"
}
# files DEB PATH...: the package holds exactly these files and links.
files() {
  local deb=$1; shift
  local have want
  have=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\./|/|' | sort)
  want=$(printf '%s\n' "$@" | sort)
  [[ "$have" == "$want" ]] || fail "$(basename "$deb") holds:"$'\n'"$have"$'\n'"wanted:"$'\n'"$want"
}

# The library: its runtime dependencies found by shlibdeps, never itself.
have=$(depends "$lib" 'libc6( .*)?' 'libmosquitto1( .*)?' 'libcjson1( .*)?' 'libstdc\+\+6( .*)?')
grep -q libserviceapi <<<"$have" && fail "libserviceapi1 depends on itself"
[[ "$(dpkg-deb -f "$lib" Section)" == libs ]] || fail "libserviceapi1 section"
files "$lib" /usr/lib/$ma/libserviceapi.so.1 /usr/lib/$ma/libserviceapi.so.$version \
  /usr/share/doc/libserviceapi1/copyright /usr/share/doc/libserviceapi1/changelog.gz
control=$(dpkg-deb -I "$lib")
for f in shlibs symbols triggers; do grep -Eq " $f( |$)" <<<"$control" || fail "libserviceapi1 has no $f"; done
dpkg-deb -I "$lib" shlibs | grep -qx "libserviceapi 1 libserviceapi1 (>= $version)" || fail "shlibs"
[[ $(dpkg-deb -I "$lib" symbols | grep -c '^ SV_') -eq 9 ]] || fail "symbols: not the nine exports"

# The development files: the library of the same version, nothing else.
[[ "$(dpkg-deb -f "$dev" Depends)" == "libserviceapi1 (= $version)" ]] || fail "dev depends: $(dpkg-deb -f "$dev" Depends)"
files "$dev" /usr/include/serviceapi.h /usr/lib/$ma/libserviceapi.so /usr/lib/$ma/pkgconfig/serviceapi.pc \
  /usr/lib/$ma/cmake/serviceapi/serviceapiConfig.cmake /usr/lib/$ma/cmake/serviceapi/serviceapiConfigVersion.cmake \
  /usr/lib/$ma/cmake/serviceapi/serviceapiTargets.cmake /usr/lib/$ma/cmake/serviceapi/serviceapiTargets-relwithdebinfo.cmake \
  /usr/share/doc/libserviceapi-dev/copyright /usr/share/doc/libserviceapi-dev/changelog.gz \
  /usr/share/doc/libserviceapi-dev/examples/list_services.c /usr/share/doc/libserviceapi-dev/examples/CMakeLists.txt \
  /usr/share/doc/libserviceapi-dev/examples/Makefile /usr/share/man/man3/serviceapi.3.gz \
  $(for e in SV_Initialize SV_Uninitialize SV_GetServiceStatus SV_GetVersion SV_Query_Service SV_GetCapability \
               SV_AutoReportStart SV_AutoReportStop SV_Action; do echo "/usr/share/man/man3/$e.3.gz"; done)

# The tools: the library of the same version and what they link themselves.
depends "$tools" "libserviceapi1 \(= $version\)" 'libc6( .*)?' 'libmosquitto1( .*)?' 'libcjson1( .*)?' >/dev/null
files "$tools" /usr/bin/svctl /usr/bin/sv-agent /usr/share/man/man1/svctl.1.gz /usr/share/man/man1/sv-agent.1.gz \
  /usr/share/doc/serviceapi-tools/copyright /usr/share/doc/serviceapi-tools/changelog.gz \
  /usr/lib/systemd/system/svctl-serve.service

# Unpacked into a root of the test's own; svctl runs on that root's library.
root=$work/root
for deb in "$lib" "$dev" "$tools"; do dpkg-deb -x "$deb" "$root"; done
grep -qx "prefix=/usr" "$root/usr/lib/$ma/pkgconfig/serviceapi.pc" || fail "pc prefix"
grep -q "^ExecStart=/usr/bin/svctl serve " "$root/usr/lib/systemd/system/svctl-serve.service" || fail "unit ExecStart"
readelf -d "$root/usr/bin/svctl" | grep -Eq 'R(UN)?PATH' && fail "svctl carries a run path"
export LD_LIBRARY_PATH=$root/usr/lib/$ma
loaded=$(ldd "$root/usr/bin/svctl" | awk '$1 == "libserviceapi.so.1" {print $3}')
[[ "$loaded" == "$root/usr/lib/$ma/libserviceapi.so.1" ]] || fail "svctl loads '$loaded'"
"$root/usr/bin/svctl" --help >"$work/help.out" || fail "svctl --help exited $?"
grep -q '^usage: svctl' "$work/help.out" || fail "svctl --help: $(cat "$work/help.out")"
grep -Eqx 'svctl, service library v[0-9.]+' <<<"$("$root/usr/bin/svctl" --version)" || fail "svctl --version"
"$root/usr/bin/sv-agent" --help >"$work/agent-help.out" || fail "sv-agent --help exited $?"
grep -q '^usage: sv-agent' "$work/agent-help.out" || fail "sv-agent --help: $(cat "$work/agent-help.out")"
echo "package test: all passed"
