#!/usr/bin/env bash
# Runs the demo on the tools of this build and checks that it showed every
# step of a service's road.
set -uo pipefail
demo=$1 build=$2
out=$(SV_DEMO_BUILD_DIR=$build timeout 240 bash "$demo" 2>&1)
rc=$?
printf '%s\n' "$out"
[[ $rc -eq 0 ]] || { echo "demo exited $rc"; exit 1; }
missing=0
for want in 'BROKER_CONNECTED' 'SERVICE_CONNECTED *alpha' 'SERVICE_CONNECTED *beta' \
            '^alpha +yes' '"infoSpec"' 'AUTOREPORT *alpha' 'auto-report started' \
            'temperature set to 60' 'auto-report stopped' 'SERVICE_DISCONNECTED *beta'; do
  grep -Eq -- "$want" <<<"$out" || { echo "demo output lacks: $want"; missing=1; }
done
# The last list shows alpha alone.
tail -n 5 <<<"$out" | grep -Eq '^beta ' && { echo "beta still listed at the end"; missing=1; }
exit $missing
