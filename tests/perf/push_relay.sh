#!/usr/bin/env bash
# One notification to 20 devices through a relay that answers each request
# after 2 s: with the sends in parallel it ends after about 2 s, not 40.
# Prints the spread of the arrivals at the relay and the whole time, and the
# ratio to the 2 s target. Not run by CI.
#   tests/perf/push_relay.sh BUILD-DIR
set -u
build=${1:-build/test}
export VANTREL_CORE=$build/server/vantrel-core
[ -x "$VANTREL_CORE" ] || VANTREL_CORE=$(find "$build" -name vantrel-core -type f -perm -u+x | head -1)
export E2E_DIR
E2E_DIR=$(cd "$(dirname "$0")/../e2e" && pwd)
source "$E2E_DIR/lib.sh"
source "$E2E_DIR/http_lib.sh"
source "$E2E_DIR/push/lib.sh"

make_relay_certificate "$scratch"
start_relay "$scratch"
export SSL_CERT_FILE=$scratch/ca.pem
serve perf
B=$base
read -r first token < <(pair_from 127.0.6.1 first)
for i in $(seq 2 20); do
  curl -sk -X POST "$B/api/pair/window/open" >/dev/null
  read -r id tok < <(pair_from "127.0.6.$i" "d$i")
  tokens[$i]=$tok
done
tokens[1]=$token
for i in $(seq 1 20); do
  k=$(new_key)
  add_key "slow-$i" "$k"
  curl -sk -o /dev/null -X PUT -H "Authorization: Bearer ${tokens[$i]}" \
    --data "{\"relay\":{\"url\":\"$relay\",\"ticket\":\"slow-$i\"},\"key\":\"$k\"}" "$B/api/pair/devices/me/push"
done
: >"$relay_log"
# The announcer tells one new device at a time: the second announcement
# reaches the relay only once every send of the first has been answered, so
# its first arrival marks the end of the first notification.
curl -sk -X POST "$B/api/pair/window/open" >/dev/null
start=$(date +%s%3N)
read -r _ _ < <(pair_from 127.0.6.50 trigger)
curl -sk -X POST "$B/api/pair/window/open" >/dev/null
read -r _ _ < <(pair_from 127.0.6.51 after)
wait_relay 40 '.path == "/v1/push"' 120 || { echo "the relay did not see both announcements" >&2; exit 1; }
first=$(jq -s '[.[] | select((.plaintext // "") | contains("trigger"))] | map(.at)' "$relay_log")
spread=$(jq 'max - min' <<<"$first")
ended=$(jq -s '[.[] | select((.plaintext // "") | contains("“after”"))] | map(.at) | min' "$relay_log")
total=$((ended - start))
reached=$(($(jq min <<<"$first") - start))
echo "the first notification reached the relay after ${reached} ms, spread over ${spread} ms; it ended after ${total} ms"
awk -v t="$total" 'BEGIN { printf "ratio to the 2 s target: %.2f\n", t / 2000 }'
