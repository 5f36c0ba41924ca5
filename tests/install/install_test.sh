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
         share/man/man1/svctl.1.gz share/man/man1/sv-agent.1.gz share/man/man3/serviceapi.3.gz \
         share/man/man3/SV_Initialize.3.gz share/man/man3/SV_Action.3.gz \
         share/serviceapi/examples/list_services.c share/serviceapi/examples/CMakeLists.txt \
         share/serviceapi/examples/Makefile lib/systemd/system/svctl-serve.service; do
  [[ -e "$prefix/$f" ]] || fail "$f not installed"
done
soname=$(objdump -p "$prefix/lib/libserviceapi.so.$version" | awk '$1 == "SONAME" {print $2}')
[[ "$soname" == libserviceapi.so.1 ]] || fail "SONAME is '$soname'"
# The installed tools find the installed library by themselves.
grep -Eqx 'svctl, service library v[0-9.]+' <<<"$("$prefix/bin/svctl" --version)" || fail "installed svctl --version"
man -l "$prefix/share/man/man1/svctl.1.gz" 2>&1 >/dev/null | grep . && fail "svctl.1 has warnings"
man -l "$prefix/share/man/man1/sv-agent.1.gz" 2>&1 >/dev/null | grep . && fail "sv-agent.1 has warnings"
man -l "$prefix/share/man/man3/serviceapi.3.gz" 2>&1 >/dev/null | grep . && fail "serviceapi.3 has warnings"
# The manual's index, as mandb builds it after an install, finds the page
# by the library's name and by each export's.
mandb -q "$prefix/share/man" 2>/dev/null || fail "mandb"
MANPATH=$prefix/share/man man -k serviceapi | grep -q '^serviceapi (3) ' || fail "man -k serviceapi"
[[ "$(MANPATH=$prefix/share/man man -w SV_GetCapability)" == "$prefix/share/man/man3/serviceapi.3.gz" ]] \
  || fail "man -w SV_GetCapability"
MANPATH=$prefix/share/man man SV_GetCapability 2>/dev/null | grep -q "^   SV_GetCapability" \
  || fail "man SV_GetCapability does not show its section"

# The unit of a long-running serve names the installed svctl and passes
# systemd's own check (with the installed man page for its Documentation).
unit=$prefix/lib/systemd/system/svctl-serve.service
grep -qx "ExecStart=$prefix/bin/svctl serve --listen 127.0.0.1:8080 --token-file \${CREDENTIALS_DIRECTORY}/token" "$unit" \
  || fail "unit ExecStart: $(grep ExecStart "$unit")"
if command -v systemd-analyze >/dev/null; then
  MANPATH=$prefix/share/man systemd-analyze verify "$unit" >"$work/verify.log" 2>&1 \
    || { cat "$work/verify.log"; fail "systemd-analyze verify"; }
  [[ -s "$work/verify.log" ]] && { cat "$work/verify.log"; fail "systemd-analyze verify said something"; }
  echo "ok: systemd-analyze verify"
else
  echo "systemd-analyze not found: the unit is not verified"
fi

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

# The installed example host, built from a copy of the installed tree both
# ways its files offer, finds an agent (the installed sv-agent) and its
# capability.
cp -r "$prefix/share/serviceapi/examples" "$work/example"
make -C "$work/example" CFLAGS="-std=c99 -Wall -Wextra -Werror" >"$work/example-make.log" 2>&1 \
  || { cat "$work/example-make.log"; fail "example build with its Makefile"; }
cmake -S "$work/example" -B "$work/example-build" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_FLAGS="-Wall -Wextra -Werror" >"$work/example-cmake.log" 2>&1 \
  && cmake --build "$work/example-build" >>"$work/example-cmake.log" 2>&1 \
  || { cat "$work/example-cmake.log"; fail "example build with its CMakeLists.txt"; }
"$prefix/bin/sv-agent" --broker "127.0.0.1:$port" --dev dev-example --name example-agent --heartbeat 0.5 \
  >"$work/agent.out" 2>&1 &
agent_pid=$!
for example in "$work/example/list_services" "$work/example-build/list_services"; do
  LD_LIBRARY_PATH="$prefix/lib" DRAVINET_CONFIG="$work/host.ini" timeout 60 "$example" 3 \
    >"$work/example.out" 2>"$work/example.err" || { cat "$work/example.err"; kill "$agent_pid"; fail "$example"; }
  grep -Eq '^event 2 SERVICE_CONNECTED +example-agent ' "$work/example.err" \
    && grep -Eq '^  example-agent, capability [1-9][0-9]* bytes$' "$work/example.err" \
    || { cat "$work/example.err"; kill "$agent_pid"; fail "$example did not find the agent"; }
  echo "ok: $example found the agent"
done
kill "$agent_pid"; wait "$agent_pid" 2>/dev/null || true
echo "install test: all passed"
