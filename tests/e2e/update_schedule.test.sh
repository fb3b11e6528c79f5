#!/usr/bin/env bash
# The check schedule under faketime: a start makes the check that is due and
# none that is not, and plans each check within its random spread.
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/http_lib.sh"
. "$(dirname "$0")/update_lib.sh"

# libfaketime itself (the faketime program would run the server as its child).
libfaketime=$(ls /usr/lib/*/faketime/libfaketime.so.1 2>/dev/null | head -1)
[ -n "$libfaketime" ] || { echo "faketime is needed" >&2; exit 1; }
make_ca
start_nginx
publish stable 0.6.0 '{}'
export FAKETIME_DONT_FAKE_MONOTONIC=1
# libfaketime comes before the sanitizer's runtime in the library list.
export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0
# Tomorrow at the full hour: inside the test certificates' validity.
fake=$(date -u -d "+1 day" +%Y-%m-%dT%H:00:00Z)
fake_s=$(date -d "$fake" +%s)
fake_at="@$(date -u -d "$fake" '+%Y-%m-%d %H:%M:%S')"

# planned_at: the first "next update check at" of $log, in seconds.
planned_at() { date -d "$(grep -o 'next update check at [0-9TZ:.-]*' "$log" | head -1 | sed 's/next update check at //')" +%s; }
manifest_requests() { grep -c '^/v1/channels/stable/manifest.json ' "$access"; }

# A start with a last check 20 hours ago: nothing due, the next check 24 to 25 hours after it.
mkdir -p "$scratch/notdue/Library/Application Support/Vantrel"
printf '{"last_check":"%s"}' "$(date -u -d "@$((fake_s - 20 * 3600))" +%Y-%m-%dT%H:%M:%S.000Z)" \
  >"$scratch/notdue/Library/Application Support/Vantrel/vantrel-update.json"
LD_PRELOAD=$libfaketime FAKETIME=$fake_at TZ=UTC serve notdue
at=$(planned_at)
check "not due: planned 24-25 h after the last check ($((at - fake_s)) s from the start)" \
  [ $((at - fake_s)) -ge $((4 * 3600)) -a $((at - fake_s)) -le $((5 * 3600)) ]
sleep 3
check "not due: no check made" [ "$(manifest_requests)" = 0 ]
kill "$pid"
wait "$pid" 2>/dev/null

# A start with a last check 25 hours and a minute ago: the check is due at the first tick.
mkdir -p "$scratch/due/Library/Application Support/Vantrel"
printf '{"last_check":"%s"}' "$(date -u -d "@$((fake_s - 25 * 3600 - 60))" +%Y-%m-%dT%H:%M:%S.000Z)" \
  >"$scratch/due/Library/Application Support/Vantrel/vantrel-update.json"
LD_PRELOAD=$libfaketime FAKETIME=$fake_at TZ=UTC serve due
check "due: the manifest is fetched" access_has '^/v1/channels/stable/manifest.json "-" 200'
check "due: and its signature" access_has '^/v1/channels/stable/manifest.json.sig "-" 200'
wait_for_line "$log" "next update check at" 10
for _ in $(seq 1 100); do [ "$(grep -c 'next update check at' "$log")" -ge 2 ] && break; sleep 0.05; done
second=$(grep -o 'next update check at [0-9TZ:.-]*' "$log" | sed -n 2p | sed 's/next update check at //')
delay=$(( $(date -d "$second" +%s) - fake_s ))
check "due: the next check a day later with up to an hour of spread ($delay s)" \
  [ $delay -ge 86400 -a $delay -le $((86400 + 3600 + 60)) ]
check "due: the last check is the fake time" \
  [ "$(jq -r .last_check "$scratch/due/Library/Application Support/Vantrel/vantrel-update.json" | cut -c1-13)" = "$(printf %s "$fake" | cut -c1-13)" ]
kill "$pid"
wait "$pid" 2>/dev/null

# Fresh starts: the first check within half an hour, spread at random.
seen=""
for n in 1 2 3; do
  LD_PRELOAD=$libfaketime FAKETIME=$fake_at TZ=UTC serve "fresh$n"
  at=$(planned_at)
  check "fresh $n: first check within 30 minutes ($((at - fake_s)) s)" [ $((at - fake_s)) -ge 0 -a $((at - fake_s)) -le 1860 ]
  seen="$seen $at"
  kill "$pid"
  wait "$pid" 2>/dev/null
done
check "fresh: the spread differs between starts ($seen)" [ "$(printf '%s\n' $seen | sort -u | wc -l)" -gt 1 ]
check "fresh: no check made" [ "$(manifest_requests)" = 1 ]

echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
