#!/usr/bin/env bash
# Installs the build into a temporary prefix, builds the C host of
# tests/install/host from a copy outside the tree once with pkg-config and
# once with find_package, and runs both against a real broker.
# Usage: install_test.sh BUILD_DIR HOST_SOURCE_DIR VERSION
set -euo pipefail
build=$1 host_src=$2 version=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/sv-install.XXXXXX")
# shellcheck source=../../scripts/lib/broker.sh
source "$(dirname "$0")/../../scripts/lib/broker.sh"
trap 'end_started; rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; fail "cmake --install"; }
for f in include/serviceapi.h lib/libserviceapi.so lib/libserviceapi.so.1 lib/libserviceapi.so.$version \
         lib/pkgconfig/serviceapi.pc lib/cmake/serviceapi/serviceapiConfig.cmake \
         lib/cmake/serviceapi/serviceapiConfigVersion.cmake bin/svctl bin/sv-agent \
         share/man/man1/svctl.1.gz share/man/man1/sv-agent.1.gz; do
  [[ -e "$prefix/$f" ]] || fail "$f not installed"
done
soname=$(objdump -p "$prefix/lib/libserviceapi.so.$version" | awk '$1 == "SONAME" {print $2}')
[[ "$soname" == libserviceapi.so.1 ]] || fail "SONAME is '$soname'"
# The installed tools find the installed library by themselves.
grep -Eqx 'svctl, service library v[0-9.]+' <<<"$("$prefix/bin/svctl" --version)" || fail "installed svctl --version"
man -l "$prefix/share/man/man1/svctl.1.gz" 2>&1 >/dev/null | grep . && fail "svctl.1 has warnings"
man -l "$prefix/share/man/man1/sv-agent.1.gz" 2>&1 >/dev/null | grep . && fail "sv-agent.1 has warnings"

# The host's sources, away from the library's tree.
cp -r "$host_src" "$work/host-src"

export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
[[ "$(pkg-config --modversion serviceapi)" == "$version" ]] || fail "pkg-config version"
libs=$(pkg-config --libs serviceapi)
[[ "${libs%% }" == "-L$prefix/lib -lserviceapi" ]] || fail "pkg-config --libs: $libs"
# shellcheck disable=SC2046
cc -std=c99 -Wall -Wextra -Werror -o "$work/host-pc" "$work/host-src/host.c" $(pkg-config --cflags --libs serviceapi) \
  || fail "host build with pkg-config"

cmake -S "$work/host-src" -B "$work/host-build" -DCMAKE_PREFIX_PATH="$prefix" >"$work/host-cmake.log" \
  || { cat "$work/host-cmake.log"; fail "host configure with find_package"; }
grep -q "serviceapi_DIR" "$work/host-build/CMakeCache.txt" || fail "no serviceapi_DIR"
grep -q "^serviceapi_DIR:PATH=$prefix/lib/cmake/serviceapi$" "$work/host-build/CMakeCache.txt" \
  || fail "find_package found another copy: $(grep serviceapi_DIR "$work/host-build/CMakeCache.txt")"
cmake --build "$work/host-build" >"$work/host-build.log" || { cat "$work/host-build.log"; fail "host build with find_package"; }
# A version the package does not offer is refused.
mkdir -p "$work/v2"
printf 'cmake_minimum_required(VERSION 3.18)\nproject(v NONE)\nfind_package(serviceapi 2.0 REQUIRED)\n' \
  >"$work/v2/CMakeLists.txt"
cmake -S "$work/v2" -B "$work/v2/build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null 2>&1 && fail "find_package(serviceapi 2.0) succeeded"

# A real broker on a free loopback port.
start_mosquitto "$work" || fail "could not start mosquitto"
printf '[MQTT_Broker]\nIP=127.0.0.1\nPort=%d\n' "$port" >"$work/host.ini"

# Each host connects with the installed library, found in the prefix.
run_host() {
  local name=$1; shift
  local loaded
  loaded=$(env "$@" ldd "$work/$name" | awk '$1 == "libserviceapi.so.1" {print $3}')
  [[ "$loaded" == "$prefix/lib/libserviceapi.so.1" ]] || fail "$name loads '$loaded'"
  env "$@" DRAVINET_CONFIG="$work/host.ini" timeout 60 "$work/$name" >"$work/$name.out" 2>&1 \
    || { cat "$work/$name.out"; fail "$name did not connect"; }
  grep -Eqx "host: connected, library v[0-9.]+" "$work/$name.out" || { cat "$work/$name.out"; fail "$name output"; }
  grep -qx "Broker IP:127.0.0.1 Port:$port" "$work/$name.out" || { cat "$work/$name.out"; fail "$name broker line"; }
  echo "ok: $name connected through $loaded"
}
run_host host-pc LD_LIBRARY_PATH="$prefix/lib"
run_host host-build/host
echo "install test: all passed"
