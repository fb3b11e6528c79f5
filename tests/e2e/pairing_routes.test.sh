#!/usr/bin/env bash
# Pairing with curl alone against the real server: the first device pairs at
# once, a second waits and is approved by the first, deny, supersede, the
# status route, the rate limits per address and overall, the 60 s wait that
# ends "pending", and the loopback-only window route.
source "$E2E_DIR/lib.sh"
source "$E2E_DIR/http_lib.sh"

# request_from ADDRESS NAME UUID [CURL-ARGS...]: POST /api/pair/request from a
# loopback address of its own (the per-address limit allows one each 10 s).
request_from() {
  local address=$1 name=$2 uuid=$3
  shift 3
  curl -sk --interface "$address" -w '\n%{http_code}' "$@" -X POST -H 'Content-Type: application/json' \
    --data "{\"deviceName\":\"$name\",\"clientUUID\":\"$uuid\"}" "$B/api/pair/request"
}
# pending_id TOKEN [BASE] [EARLIER]: the id of the request that waits, once
# there is one (other than EARLIER).
pending_id() {
  local i=0 id
  while [ $i -lt 400 ]; do
    id=$(curl -sk -H "Authorization: Bearer $1" "${2:-$B}/api/pair/pending" | jq -r '.request.request_id // empty')
    [ -n "$id" ] && [ "$id" != "${3:-}" ] && { echo "$id"; return 0; }
    sleep 0.05
    i=$((i + 1))
  done
  return 1
}
now_ms() { echo $(($(date +%s%N) / 1000000)); }

# A server whose only use is the full 60 s wait, started first so that the
# wait overlaps the rest of the script.
serve slow
S=$base
TS=$(curl -sk --interface 127.0.9.1 -X POST --data '{"deviceName":"first","clientUUID":"slow-1"}' \
  "$S/api/pair/request" | jq -r .token)
slow_start=$(now_ms)
curl -sk --interface 127.0.9.2 -w '\n%{http_code}' -X POST --data '{"deviceName":"late","clientUUID":"slow-2"}' \
  "$S/api/pair/request" >"$scratch/slow.out" &
slow_curl=$!

serve main
B=$base

# The first device pairs at once while the window lets it in.
first=$(request_from 127.0.2.1 Phone uuid-phone)
check "first device: 200" [ "$(tail -1 <<<"$first")" = 200 ]
body=$(head -1 <<<"$first")
check "first device paired ($body)" [ "$(json_field "$body" status)" = paired ]
check "keys in byte order" matches "$body" '^\{"deviceId":"[0-9a-f-]{36}","status":"paired","token":"[^"]+"\}$'
T1=$(json_field "$body" token)
check "its token verifies" [ "$(status_of -H "Authorization: Bearer $T1" "$B/api/pair/pending")" = 200 ]
info=$(curl -sk "$B/api/pair/info")
check "one device paired" [ "$(json_field "$info" pairedCount)" = 1 ]
check "window closed" [ "$(json_field "$info" pairingOpen)" = false ]
check "info keys in order" matches "$info" '^\{"controller":"","name":"[^"]*","pairedCount":1,"pairingAtBoot":false,"pairingOpen":false,"pairingWindowExpiresAt":null,"platform":"mac","scheme":"https","serverId":"[0-9a-f-]{36}","tlsExpiresAt":"[0-9T:.Z-]+","tlsFingerprint":"sha256:[0-9a-f]{64}","version":"[0-9.]+"\}$'

# Bad bodies.
bad=$(curl -sk -w ' %{http_code}' -X POST --interface 127.0.2.9 --data 'not json' "$B/api/pair/request")
check "not JSON: 400 ($bad)" [ "$bad" = '{"error":"deviceName and clientUUID are required"} 400' ]
bad=$(curl -sk -w ' %{http_code}' -X POST --interface 127.0.2.9 --data '{"deviceName":"","clientUUID":"x"}' "$B/api/pair/request")
check "empty name: 400 ($bad)" [ "$bad" = '{"error":"deviceName and clientUUID are required"} 400' ]
bad=$(curl -sk -w ' %{http_code}' -H "Authorization: Bearer $T1" -X POST --data '{}' "$B/api/pair/approve")
check "approve without id: 400 ($bad)" [ "$bad" = '{"error":"requestId is required"} 400' ]
bad=$(curl -sk -w ' %{http_code}' "$B/api/pair/status")
check "status without id: 400 ($bad)" [ "$bad" = '{"error":"requestId is required"} 400' ]
check "status with the id twice: 400" [ "$(status_of "$B/api/pair/status?requestId=a&requestId=b")" = 400 ]
check "status of an unknown id" [ "$(curl -sk "$B/api/pair/status?requestId=nope")" = '{"status":"unknown"}' ]

# A second device waits and is let in by the first: the waiting call answers on
# the approval, long before its 60 s are over.
request_from 127.0.2.2 Tablet uuid-tablet >"$scratch/second.out" &
waiter=$!
R=$(pending_id "$T1")
check "the second request waits" [ -n "$R" ]
pend=$(curl -sk -H "Authorization: Bearer $T1" "$B/api/pair/pending")
check "pending JSON" matches "$pend" '^\{"request":\{"created_at":"[^"]+","device_name":"Tablet","expires_at":"[^"]+","fingerprint":"[0-9a-f]{64}","request_id":"'"$R"'"\}\}$'
check "status waiting" [ "$(curl -sk "$B/api/pair/status?requestId=$R")" = '{"status":"waiting"}' ]
approved=$(curl -sk -w ' %{http_code}' -H "Authorization: Bearer $T1" -X POST --data "{\"requestId\":\"$R\"}" "$B/api/pair/approve")
approved_at=$(now_ms)
check "approver gets the id, no token ($approved)" matches "$approved" '^\{"deviceId":"[0-9a-f-]{36}","status":"approved"\} 200$'
wait "$waiter"
woke=$(($(now_ms) - approved_at))
check "the waiting call answered on the approval ($woke ms)" [ "$woke" -lt 30000 ]
second=$(head -1 "$scratch/second.out")
check "second: 200" [ "$(tail -1 "$scratch/second.out")" = 200 ]
check "second approved ($second)" matches "$second" '^\{"requestId":"'"$R"'","status":"approved","token":"[^"]+"\}$'
T2=$(json_field "$second" token)
check "second token verifies" [ "$(status_of -H "Authorization: Bearer $T2" "$B/api/pair/pending")" = 200 ]
again=$(curl -sk -w ' %{http_code}' -H "Authorization: Bearer $T1" -X POST --data "{\"requestId\":\"$R\"}" "$B/api/pair/approve")
check "approving again: 404 or 409 ($again)" matches "$again" '(no matching pending request"\} 404|cannot approve request in status approved"\} 409)$'

# A device whose waiting call went away before the approval: the wait ends
# with it (HTTP/2 below), and the device still collects its token through the
# status route, as often as it asks, until the request is purged. Until it
# has, the pairing is busy for everyone else, and says so.
request_from 127.0.2.6 Gone uuid-gone >"$scratch/gone.out" &
gone=$!
R5=$(pending_id "$T1")
pkill -P "$gone"  # curl itself, not only the shell around it
wait "$gone" 2>/dev/null
check "the wait ended with its client" wait_for_line "$log" "the pairing wait of $R5 ended: its client went away" 60
approved=$(curl -sk -w ' %{http_code}' -H "Authorization: Bearer $T1" -X POST --data "{\"requestId\":\"$R5\"}" "$B/api/pair/approve")
check "the abandoned request approved ($approved)" matches "$approved" '"status":"approved"\} 200$'
busy=$(request_from 127.0.2.7 Other uuid-other --max-time 60)
check "busy until collected ($busy)" \
  [ "$busy" = $'{"error":"pairing is busy: an approved device has not collected its token yet; try again once it has, or in at most 5 minutes"}\n429' ]
first_read=$(curl -sk "$B/api/pair/status?requestId=$R5")
second_read=$(curl -sk "$B/api/pair/status?requestId=$R5")
check "status gives the token ($first_read)" matches "$first_read" '^\{"status":"approved","token":"[^"]+"\}$'
check "and gives it again" [ "$second_read" = "$first_read" ]
T5=$(json_field "$first_read" token)
check "the collected token verifies" [ "$(status_of -H "Authorization: Bearer $T5" "$B/api/pair/pending")" = 200 ]

# Deny.
request_from 127.0.2.3 Intruder uuid-intruder >"$scratch/third.out" &
waiter=$!
R3=$(pending_id "$T2")
denied=$(curl -sk -w ' %{http_code}' -H "Authorization: Bearer $T2" -X POST --data "{\"requestId\":\"$R3\"}" "$B/api/pair/deny")
check "deny ($denied)" [ "$denied" = '{"status":"denied"} 200' ]
wait "$waiter"
check "denied request: 403" [ "$(tail -1 "$scratch/third.out")" = 403 ]
check "denied body" [ "$(head -1 "$scratch/third.out")" = "{\"requestId\":\"$R3\",\"status\":\"denied\"}" ]
late=$(curl -sk -w ' %{http_code}' -H "Authorization: Bearer $T1" -X POST --data "{\"requestId\":\"$R3\"}" "$B/api/pair/approve")
check "approving a denied request: 409 ($late)" [ "$late" = '{"error":"cannot approve request in status denied"} 409' ]
check "status denied" [ "$(curl -sk "$B/api/pair/status?requestId=$R3")" = '{"status":"denied"}' ]
check "pending is null once decided" [ "$(curl -sk -H "Authorization: Bearer $T1" "$B/api/pair/pending")" = '{"request":null}' ]
other=$(curl -sk -w ' %{http_code}' -H "Authorization: Bearer $T1" -X POST --data '{"requestId":"other"}' "$B/api/pair/deny")
check "deny of another id: 404 ($other)" [ "$other" = '{"error":"no matching pending request"} 404' ]

# Supersede: a newer request replaces the waiting one.
request_from 127.0.2.4 Old uuid-old >"$scratch/old.out" &
waiter=$!
R4=$(pending_id "$T1")
# (The newer one may take long to arrive on a busy machine: it is given the
# time, and ended by the test once the checks below are done.)
request_from 127.0.2.5 New uuid-new --max-time 60 >"$scratch/new.out" &
newer=$!
wait "$waiter"
check "superseded: 409" [ "$(tail -1 "$scratch/old.out")" = 409 ]
check "superseded body" [ "$(head -1 "$scratch/old.out")" = "{\"requestId\":\"$R4\",\"status\":\"superseded\"}" ]

# The same address again within 10 s: 429.
limited=$(request_from 127.0.2.5 New uuid-new --max-time 10)
check "same address at once: 429 ($limited)" [ "$limited" = $'{"error":"rate limit exceeded"}\n429' ]
pkill -P "$newer" 2>/dev/null; kill "$newer" 2>/dev/null
wait "$newer" 2>/dev/null

# Window: open from loopback; the reply's window object.
opened=$(curl -sk -w ' %{http_code}' -X POST "$B/api/pair/window/open")
check "window opened ($opened)" matches "$opened" '^\{"status":"ok","window":\{"expiresAt":[0-9]+,"open":true,"remainingSeconds":120,"restrictedToFingerprint":null\}\} 200$'
check "window open logged" grep -q "pairing window opened via local request" "$log"
via=$(curl -sk --interface 127.1.2.3 -X POST "$B/api/pair/window/open")
check "from 127.1.2.3 too" [ "$(json_field "$via" status)" = ok ]

# Overall: 30 counted requests a minute, from any addresses; the 31st is refused.
serve limits
B=$base
limit_pids=()
for n in $(seq 1 30); do
  # Long enough for each answer on a slow machine; the last waits it out.
  request_from "127.0.3.$n" "device $n" "uuid-limit-$n" --max-time 10 >"$scratch/limit.$n" &
  limit_pids+=($!)
  sleep 0.05
done
# The 31st only counts as such once the 30 reached the server: each of them
# but the last is answered (paired, or superseded by the next) when it has.
for i in $(seq 600); do
  answered=0
  for f in "$scratch"/limit.*; do [ -s "$f" ] && answered=$((answered + 1)); done
  [ "$answered" -ge 29 ] && break
  sleep 0.05
done
over=$(request_from 127.0.3.31 "device 31" uuid-limit-31 --max-time 10)
check "31st request in a minute: 429 ($over)" [ "$(tail -1 <<<"$over")" = 429 ]
wait "${limit_pids[@]}"
limited=0
for f in "$scratch"/limit.*; do [ "$(tail -1 "$f")" = 429 ] && limited=$((limited + 1)); done
check "none of the 30 before was limited ($limited)" [ "$limited" = 0 ]
# Started 50 ms apart, they may still reach a busy server out of order: the
# first to arrive pairs at once, every later one but the last is superseded.
paired=0 superseded=0
for f in "$scratch"/limit.*; do
  case "$(tail -1 "$f")" in 200) paired=$((paired + 1)) ;; 409) superseded=$((superseded + 1)) ;; esac
done
check "the first of them to arrive paired at once ($paired)" [ "$paired" = 1 ]
check "the later ones were superseded ($superseded)" [ "$superseded" -ge 28 ]

# The loopback-only route refuses another address: a network namespace of
# this test gives the server an address that is not loopback.
if [ "$(id -u)" = 0 ] && unshare -n true 2>/dev/null; then
  ns_out=$(HOME=$scratch/ns unshare -n bash -c '
    ip link set lo up && ip addr add 10.200.0.1/32 dev lo || exit 9
    mkdir -p "$HOME"
    "$0" --no-discovery --update-url http://127.0.0.1:9 --host 0.0.0.0 -p 0 --no-tls 2>"$HOME/log" &
    srv=$!
    for i in $(seq 300); do grep -q "listening at" "$HOME/log" && break; sleep 0.1; done
    port=$(grep -o "listening at http://[0-9.]*:[0-9]*" "$HOME/log" | sed "s/.*://")
    curl -s -w " %{http_code}\n" --interface 10.200.0.1 -X POST "http://10.200.0.1:$port/api/pair/window/open"
    curl -s -o /dev/null -w "%{http_code}\n" -X POST "http://127.0.0.1:$port/api/pair/window/open"
    kill $srv' "$VANTREL_CORE")
  check "window from another address: 403 ($ns_out)" [ "$(head -1 <<<"$ns_out")" = '{"error":"loopback only"} 403' ]
  check "window from loopback in the namespace: 200" [ "$(tail -1 <<<"$ns_out")" = 200 ]
else
  fail "the non-loopback check needs root and network namespaces"
fi

# The slow server's waiting call gave up after its 60 s with "pending".
wait "$slow_curl"
slow_ms=$(($(now_ms) - slow_start))
check "no decision: 200 after 60 s ($slow_ms ms)" [ "$slow_ms" -ge 59000 ]
check "no decision: status 200" [ "$(tail -1 "$scratch/slow.out")" = 200 ]
check "no decision: pending body" matches "$(head -1 "$scratch/slow.out")" '^\{"expiresAt":"[^"]+","requestId":"[0-9a-f-]{36}","status":"pending"\}$'

# Approved after its wait: until a reply has carried the token, the pairing is
# busy for everyone else, and says so; once one has, the next may ask, and the
# token is still there for a reply that was lost.
RS=$(json_field "$(head -1 "$scratch/slow.out")" requestId)
approved=$(curl -sk -w ' %{http_code}' -H "Authorization: Bearer $TS" -X POST --data "{\"requestId\":\"$RS\"}" "$S/api/pair/approve")
check "approved after the wait ($approved)" matches "$approved" '"status":"approved"\} 200$'
busy=$(curl -sk --interface 127.0.9.3 -w ' %{http_code}' -X POST --data '{"deviceName":"next","clientUUID":"slow-3"}' \
  "$S/api/pair/request")
check "busy until collected ($busy)" \
  [ "$busy" = '{"error":"pairing is busy: an approved device has not collected its token yet; try again once it has, or in at most 5 minutes"} 429' ]
late=$(curl -sk "$S/api/pair/status?requestId=$RS")
check "the late device collects ($late)" matches "$late" '^\{"status":"approved","token":"[^"]+"\}$'
curl -sk --interface 127.0.9.4 --max-time 60 -X POST --data '{"deviceName":"next","clientUUID":"slow-4"}' \
  "$S/api/pair/request" >/dev/null &
next_pid=$!
next_id=$(pending_id "$TS" "$S")
check "then the next request waits in its place" [ -n "$next_id" -a "$next_id" != "$RS" ]
check "and the token is still there" [ "$(curl -sk "$S/api/pair/status?requestId=$RS")" = "$late" ]
kill "$next_pid" 2>/dev/null
wait "$next_pid" 2>/dev/null

# Over HTTP/2 (prior knowledge, without TLS) a wait ends with its client too,
# and one that is answered gets its decision on its stream.
serve plain --no-tls
P=$base
TP=$(curl -s --interface 127.0.5.1 -X POST --data '{"deviceName":"first","clientUUID":"plain-1"}' \
  "$P/api/pair/request" | jq -r .token)
curl -s --http2-prior-knowledge --interface 127.0.5.2 -X POST --data '{"deviceName":"h2","clientUUID":"plain-2"}' \
  "$P/api/pair/request" >/dev/null &
h2_pid=$!
RP=$(pending_id "$TP" "$P")
kill "$h2_pid"
wait "$h2_pid" 2>/dev/null
check "the wait ended with its client (HTTP/2)" wait_for_line "$log" "the pairing wait of $RP ended: its client went away" 60
curl -s --http2-prior-knowledge --interface 127.0.5.3 -w '\n%{http_version} %{http_code}' -X POST \
  --data '{"deviceName":"h2","clientUUID":"plain-3"}' "$P/api/pair/request" >"$scratch/h2.out" &
h2_pid=$!
RP2=$(pending_id "$TP" "$P" "$RP")
curl -s -H "Authorization: Bearer $TP" -X POST --data "{\"requestId\":\"$RP2\"}" "$P/api/pair/approve" >/dev/null
wait "$h2_pid"
check "the HTTP/2 wait answered ($(tr '\n' ' ' <"$scratch/h2.out"))" \
  matches "$(tr '\n' ' ' <"$scratch/h2.out")" '^\{"requestId":"'"$RP2"'","status":"approved","token":"[^"]+"\} 2 200$'

finish
