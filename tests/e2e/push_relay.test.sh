#!/usr/bin/env bash
# Push notifications through a fake relay (Node https with a certificate made
# here, its authority given through SSL_CERT_FILE): the new-device
# announcement reaches every other registered device, sealed with that
# device's key, never the new device or its approver; the relay's answers
# (200, 401, 410, 500 with and without a reason, not JSON, a reset, a body held
# back past 10 s, a redirect) are each handled as they should be, and only the
# refused registrations leave the state file.
source "$E2E_DIR/lib.sh"
source "$E2E_DIR/http_lib.sh"
source "$E2E_DIR/push/lib.sh"

need_node --bare

make_relay_certificate "$scratch"
start_relay "$scratch"
export SSL_CERT_FILE=$scratch/ca.pem
serve main
B=$base
state=$data/vantrel-core.json
machine=$(curl -sk "$B/api/pair/info" | jq -r .name)
auth() { printf 'Authorization: Bearer %s' "$1"; }

# The first device is never announced.
read -r A TA < <(pair_from 127.0.4.1 Alpha)
KA=$(new_key)
add_key ok-A "$KA"
check "A registers" [ "$(register_push "$TA" ok-A "$KA")" = 200 ]
check "stored as origin" [ "$(jq -r '.paired_devices[0].push.relayUrl' "$state")" = "$relay" ]

# A second device through the window: A is told.
open_window
read -r Bd TB < <(pair_from 127.0.4.2 Beta)
check "A notified of Beta" wait_relay 1 '(.body | fromjson | .ticket) == "ok-A"' 30
first=$(relay_lines '(.body | fromjson | .ticket) == "ok-A"' | head -1)
want="{\"title\":\"New device paired with $machine\",\"body\":\"“Beta” can now control the machine. Not yours? Remove it in Settings › Server › Paired Devices.\",\"event\":\"paired\",\"deviceName\":\"Beta\",\"machine\":\"$machine\"}"
check "plaintext exact ($(jq -r .plaintext <<<"$first"))" [ "$(jq -r .plaintext <<<"$first")" = "$want" ]
check "POST /v1/push" [ "$(jq -r '.method + " " + .path' <<<"$first")" = "POST /v1/push" ]
check "headers" [ "$(jq -r '.headers["content-type"] + "|" + .headers["user-agent"] + "|" + (.headers.authorization // "none")' <<<"$first")" = "application/json|vantrel-core/0.6.0|none" ]
check "body keys" [ "$(jq -r '.body | fromjson | keys_unsorted | join(",")' <<<"$first")" = "ticket,ciphertext" ]

# A third device approved by Beta: only Alpha is told, not Beta, not the new one.
KB=$(new_key)
add_key ok-B "$KB"
check "B registers" [ "$(register_push "$TB" ok-B "$KB")" = 200 ]
curl -sk --interface 127.0.4.3 -X POST --data '{"deviceName":"Gamma","clientUUID":"uuid-gamma"}' "$B/api/pair/request" >"$scratch/gamma.out" &
request_id=""
for _ in $(seq 100); do
  request_id=$(curl -sk -H "$(auth "$TB")" "$B/api/pair/pending" | jq -r '.request.request_id // empty')
  [ -n "$request_id" ] && break
  sleep 0.05
done
approved=$(curl -sk -X POST -H "$(auth "$TB")" --data "{\"requestId\":\"$request_id\"}" "$B/api/pair/approve")
check "Beta approves Gamma ($approved)" [ "$(jq -r .status <<<"$approved")" = approved ]
check "A notified of Gamma" wait_relay 1 '(.plaintext // "") | contains("Gamma")' 30
sleep 1
check "approver not told" [ "$(relay_lines '(.body | fromjson | .ticket) == "ok-B"' | wc -l)" = 0 ]
check "once to A" [ "$(relay_lines '(.plaintext // "") | contains("Gamma")' | wc -l)" = 1 ]

# Devices whose relay answers in every way; one announcement reaches all at once.
cases="gone unauth fail noreason text reset hold redirect busy mixed numreason"
i=10
declare -A id_of token_of
for c in $cases; do
  open_window
  read -r id tok < <(pair_from "127.0.4.$i" "dev-$c")
  id_of[$c]=$id
  token_of[$c]=$tok
  i=$((i + 1))
done
for c in $cases; do
  k=$(new_key)
  add_key "$c-1" "$k"
  check "$c registers" [ "$(register_push "${token_of[$c]}" "$c-1" "$k")" = 200 ]
done
: >"$relay_log"
open_window
read -r T TT < <(pair_from 127.0.4.40 Trigger)
held="push refused for device ${id_of[hold]}: 0 the relay did not answer in time"
check "held answer gives up" wait_for_line "$log" "$held" 90
# Sent one after another, the devices after the held one would reach the relay
# only once its 10 s were over; sent in parallel, every request is there
# before (the times are the relay's own).
held_at=$(jq -s 'map(select((.body | fromjson | .ticket) == "hold-1") | .at) | min' "$relay_log")
last_at=$(jq -s 'map(.at) | max' "$relay_log")
check "sends in parallel: all $(wc -l <"$relay_log") requests reached the relay before the held one timed out" \
  [ "$last_at" -lt $((held_at + 10000)) ]
check "410 forgotten" wait_for_line "$log" "forgetting the push registration of device ${id_of[gone]} (410)" 30
check "401 forgotten" wait_for_line "$log" "forgetting the push registration of device ${id_of[unauth]} (401)" 30
check "500 with reason" wait_for_line "$log" "push refused for device ${id_of[fail]}: 500 Boom" 30
check "500 without reason" grep -qE "push refused for device ${id_of[noreason]}: 500 ?$" "$log"
check "500 not JSON" grep -qE "push refused for device ${id_of[text]}: 500 ?$" "$log"
check "503 with an error only" grep -q "push refused for device ${id_of[busy]}: 503 Busy" "$log"
check "the reason before the error" grep -q "push refused for device ${id_of[mixed]}: 500 Why" "$log"
check "a reason that is no text gives the error" grep -q "push refused for device ${id_of[numreason]}: 500 Err" "$log"
check "reset" grep -qE "push refused for device ${id_of[reset]}: 0 .+" "$log"
check "redirect not followed" grep -qE "push refused for device ${id_of[redirect]}: 307" "$log"
check "nothing sent to the redirect target" [ "$(relay_lines '.path == "/elsewhere"' | wc -l)" = 0 ]
check "Alpha told too" [ "$(relay_lines '(.plaintext // "") | contains("Trigger")' | grep -c ok-A)" = 1 ]
has_push() { jq -r --arg d "$1" '.paired_devices[] | select(.device_id == $d) | has("push")' "$state"; }
check "gone removed from the state file" [ "$(has_push "${id_of[gone]}")" = false ]
check "unauth removed" [ "$(has_push "${id_of[unauth]}")" = false ]
for c in fail noreason text reset hold redirect busy mixed numreason; do
  check "$c kept" [ "$(has_push "${id_of[$c]}")" = true ]
done
check "Alpha kept" [ "$(has_push "$A")" = true ]
nonces=$(jq -r 'select(.nonce) | .nonce' "$relay_log" | sort)
check "nonces never repeat" [ "$(uniq <<<"$nonces" | wc -l)" = "$(wc -l <<<"$nonces")" ]

# A device that registers anew while the relay's refusal of its old ticket is
# under way keeps its new registration; the next announcement reaches it.
check "the held device clears its registration" \
  [ "$(curl -sk -o /dev/null -w '%{http_code}' -X DELETE -H "$(auth "${token_of[hold]}")" "$B/api/pair/devices/me/push")" = 200 ]
open_window
read -r W TW < <(pair_from 127.0.4.50 Waiter)
KW=$(new_key)
add_key wait-1 "$KW"
add_key ok-W2 "$KW"
check "the waiting device registers" [ "$(register_push "$TW" wait-1 "$KW")" = 200 ]
: >"$relay_log"
open_window
read -r _ _ < <(pair_from 127.0.4.51 Late)
check "its old ticket is sent to" wait_relay 1 '(.body | fromjson | .ticket) == "wait-1"' 20
check "it registers anew meanwhile" [ "$(register_push "$TW" ok-W2 "$KW")" = 200 ]
touch "$relay_log.release"
check "the refusal of the old ticket is logged" \
  wait_for_line "$log" "forgetting the push registration of device $W (410)" 30
open_window
read -r _ _ < <(pair_from 127.0.4.52 Later)
check "the new registration is told of the next device" wait_relay 1 \
  '(.body | fromjson | .ticket) == "ok-W2" and ((.plaintext // "") | contains("Later"))' 30
check "and kept in the state file" \
  [ "$(jq -r --arg d "$W" '.paired_devices[] | select(.device_id == $d) | .push.ticket' "$state")" = ok-W2 ]

finish
