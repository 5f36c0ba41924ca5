#!/usr/bin/env bash
# Runs the demo on the tools of this build and checks that it showed every
# step of a service's road.  "private": the demo's own broker, restarted in
# the middle.  "shared": --broker on a broker that already has services
# named like the demo's agents, which the demo must leave alone.  "web": the
# demo with svctl serve in place of the watch, on its own broker.
set -uo pipefail
demo=$1 build=$2 mode=${3:-private}
work=$(mktemp -d "${TMPDIR:-/tmp}/demo-test.XXXXXX")
# shellcheck source=../../scripts/lib/broker.sh
source "$(dirname "$0")/../../scripts/lib/broker.sh"
trap 'end_started; rm -rf "$work"' EXIT

args=()
if [[ $mode == shared ]]; then
  start_mosquitto "$work" || { echo "could not start mosquitto"; exit 1; }
  for name in alpha beta; do
    spawn "$work/$name.log" "$build/tools/sv-agent/sv-agent" --dev "other-$name" --name "$name" \
      --broker "127.0.0.1:$port" --heartbeat 3
  done
  args=(--broker "127.0.0.1:$port")
elif [[ $mode == web ]]; then
  args=(--web)
fi

out=$(SV_DEMO_BUILD_DIR=$build timeout 240 bash "$demo" "${args[@]}" 2>&1)
rc=$?
printf '%s\n' "$out"
[[ $rc -eq 0 ]] || { echo "demo exited $rc"; exit 1; }
missing=0
expect() { grep -Eq -- "$1" <<<"$out" || { echo "demo output lacks: $1"; missing=1; }; }

if [[ $mode == shared ]]; then
  # The demo's agents are named alpha-TAG and beta-TAG.
  alpha=$(grep -Eo 'two sample agents start \(alpha-[0-9a-f]+' <<<"$out" | grep -Eo 'alpha-[0-9a-f]+')
  [[ -n "$alpha" ]] || { echo "the demo used the existing names"; exit 1; }
  beta=beta-${alpha#alpha-}
else
  alpha=alpha beta=beta
fi
for want in 'BROKER_CONNECTED' "SERVICE_CONNECTED +$alpha " "SERVICE_CONNECTED +$beta " \
            "^$alpha +yes" '"infoSpec"' "CAPABILITY +$alpha " "AUTOREPORT +$alpha " \
            'auto-report started' 'temperature set to 60' "EVENT_NOTIFY +$alpha " \
            'auto-report stopped' "SERVICE_DISCONNECTED +$beta "; do
  expect "$want"
done
tail=$(tail -n 6 <<<"$out")
grep -Eq "^$beta " <<<"$tail" && { echo "$beta still listed at the end"; missing=1; }
if [[ $mode == shared ]]; then
  # The services that were there before are still there, and still ready.
  for name in alpha beta; do
    grep -Eq "^$name +yes" <<<"$tail" || { echo "the existing $name is not listed at the end"; missing=1; }
  done
else
  # The restart: every service goes before the broker does, then it is back.
  events=$(grep -Eo '(watch|page) \| [0-9-]+ [0-9:.]+ +[A-Z_]+ +[^ ]+' <<<"$out" | awk '{print $5, $6}')
  lost=$(grep -n '^BROKER_DISCONNECTED' <<<"$events" | head -n 1 | cut -d: -f1)
  if [[ -z "$lost" ]]; then
    echo "demo output lacks: BROKER_DISCONNECTED"; missing=1
  else
    before=$(head -n "$lost" <<<"$events")
    for name in "$alpha" "$beta"; do
      grep -q "^SERVICE_DISCONNECTED $name\$" <<<"$before" ||
        { echo "no SERVICE_DISCONNECTED for $name before BROKER_DISCONNECTED"; missing=1; }
    done
    sed -n "$((lost + 1)),\$p" <<<"$events" | grep -q '^BROKER_CONNECTED ' ||
      { echo "no BROKER_CONNECTED after the restart"; missing=1; }
  fi
fi
if [[ $mode == web ]]; then
  expect '^open in a browser on this machine: http://127\.0\.0\.1:[0-9]+/\?token=[0-9a-f]{32}$'
  grep -q 'watch |' <<<"$out" && { echo "the web demo ran a watch"; missing=1; }
fi
exit $missing
