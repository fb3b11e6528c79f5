#!/usr/bin/env bash
# Driver mode's proxy: requests that no route of the server takes go to the
# machine driver with the caller's identity and nothing the app made up;
# tokens are checked first, a driver that is not up gets 503, socket.io runs
# over WebSocket through it, and bodies stream through. The driver is the
# small Node driver of tests/e2e/proxy.
source "$E2E_DIR/lib.sh"
source "$E2E_DIR/http_lib.sh"
need_node
driver="$E2E_DIR/proxy/driver.js"
# Shortened supervisor timings, in milliseconds: back-off base and cap,
# stable run, readiness, degraded, restart, probe period, stop grace.
quick=1000,4000,60000,60000,5000,15000,200,3000

wait_until() {
  local limit=$1 i=0
  shift
  while ! "$@"; do
    [ $i -ge $((limit * 10)) ] && return 1
    sleep 0.1
    i=$((i + 1))
  done
}
driver_is() { [ "$(curl -sk "$base/api/health" | jq -r .driver)" = "$1" ]; }
stop_server() {
  kill -TERM "$pid"
  wait "$pid"
  check "$1: exits 0 ($?)" [ $? = 0 ]
}
# answer CURL-ARGS...: "STATUS BODY".
answer() { curl -sk -o "$scratch/body" -w '%{http_code}' "$@" >"$scratch/code"; echo "$(cat "$scratch/code") $(cat "$scratch/body")"; }
unavailable='503 {"error":"machine driver unavailable"}'

# A driver that never listens: the server never sees it ready.
serve down --machine driver --driver "node '$driver' --never-listen" --driver-timings $quick
pair_phone
check "down: starting" driver_is starting
check "down: 401 first" [ "$(answer "$base/api/status")" = "401 Unauthorized" ]
check "down: 503 with a token" [ "$(answer -H "Authorization: Bearer $token" "$base/api/status")" = "$unavailable" ]
check "down: 404 beside /api" [ "$(status_of -H "Authorization: Bearer $token" "$base/apix")" = 404 ]
check "down: socket.io without a token" [ "$(status_of "$base/socket.io/?EIO=4&transport=polling")" = 401 ]
check "down: the server's own routes" [ "$(status_of "$base/api/health")" = 200 ]
stop_server down

rec=$scratch/driver.jsonl
serve up --machine driver --driver "node '$driver' --record=$rec" --driver-timings $quick
# A device whose name needs encoding.
paired=$(curl -sk -X POST -H 'Content-Type: application/json' \
  --data '{"deviceName":"Atelier-2 (Mac)","clientUUID":"uuid-atelier"}' "$base/api/pair/request")
token=$(json_field "$paired" token)
check "paired ($paired)" [ -n "$token" -a "$token" != null ]
check "up: running" wait_until 60 driver_is running
key=$(jq -r .key "$rec" | tail -1)
check "up: 401 on /api without a token" [ "$(answer "$base/api/echo")" = "401 Unauthorized" ]
check "up: 404 on /apix" [ "$(status_of -H "Authorization: Bearer $token" "$base/apix")" = 404 ]

# What the driver sees of a request: the proxy's identity headers, once
# each, and none of the app's own under those names nor hop-by-hop ones.
curl -sk -H "Authorization: Bearer $token" -H 'X-Forwarded-For: 6.6.6.6' -H 'X-Forwarded-Proto: http' \
  -H 'X-Vantrel-Device-Id: mallory' -H 'X-Vantrel-Device-Name: Mallory' -H 'X-Vantrel-Core-Key: guess' \
  -H 'TE: trailers' -H 'Connection: keep-alive, x-trace' -H 'X-Trace: 1' -H 'Keep-Alive: 300' \
  "$base/api/echo?a=1" >"$scratch/echo.json"
# header NAME: every value the driver saw under NAME, one a line.
header() { jq -r --arg n "$1" '.headers as $h | [range(0; $h|length; 2)] | map(select($h[.]|ascii_downcase == $n)) | .[] as $i | $h[$i+1]' "$scratch/echo.json"; }
check "echo: target ($(jq -r .url "$scratch/echo.json"))" [ "$(jq -r .url "$scratch/echo.json")" = "/api/echo?a=1" ]
check "echo: the key" [ "$(header x-vantrel-core-key)" = "$key" ]
check "echo: a 64-hex key" matches "$key" '^[0-9a-f]{64}$'
check "echo: the device's name, encoded" [ "$(header x-vantrel-device-name)" = 'Atelier%2D2%20%28Mac%29' ]
device_id=$(header x-vantrel-device-id)
check "echo: one device id ($device_id)" bash -c "[ -n '$device_id' ] && [ '$device_id' != mallory ] && [ \$(printf '%s\n' '$device_id' | wc -l) = 1 ]"
check "echo: forwarded for ($(header x-forwarded-for))" [ "$(header x-forwarded-for)" = 127.0.0.1 ]
check "echo: forwarded proto ($(header x-forwarded-proto))" [ "$(header x-forwarded-proto)" = https ]
check "echo: no te" [ -z "$(header te)" ]
check "echo: no keep-alive" [ -z "$(header keep-alive)" ]
check "echo: no x-trace" [ -z "$(header x-trace)" ]
check "echo: the token travels" [ "$(header authorization)" = "Bearer $token" ]

# The root needs no token and names nobody.
curl -sk "$base/" >"$scratch/echo.json"
check "root: forwarded" [ "$(jq -r .url "$scratch/echo.json")" = / ]
check "root: no device" [ -z "$(header x-vantrel-device-id)" ]

# socket.io over WebSocket through the proxy.
expect_status "socket.io: refused without a token" 0 node "$E2E_DIR/proxy/refused.js" "$base"
expect_status "socket.io: refused with a bad token" 0 node "$E2E_DIR/proxy/refused.js" "$base" "$token.x"
expect_status "socket.io: 10000 echoes" 0 node "$E2E_DIR/proxy/echoes.js" "$base" "$token" 10000
check "socket.io: ok ($(printf '%s' "$out" | tail -1))" [ "$(printf '%s' "$out" | tail -1)" = ok ]
seen=$(printf '%s' "$out" | head -1)
check "socket.io: the device" [ "$(printf '%s' "$seen" | jq -r '."x-vantrel-device-id"')" = "$device_id" ]
check "socket.io: forwarded proto" [ "$(printf '%s' "$seen" | jq -r '."x-forwarded-proto"')" = https ]
check "socket.io: the key" [ "$(printf '%s' "$seen" | jq -r '."x-vantrel-core-key"')" = "$key" ]

# A body streams through: 64 MiB without a length.
up_answer=$(head -c $((64 * 1024 * 1024)) /dev/zero | curl -sk -X POST -T - -H "Authorization: Bearer $token" "$base/api/upload")
check "upload: all of it arrived ($up_answer)" [ "$(printf '%s' "$up_answer" | jq -r .length)" = $((64 * 1024 * 1024)) ]

# The driver killed: 503 until its successor runs, then served again.
kill -9 "$(jq -r .pid "$rec" | tail -1)"
check "gone: 503" wait_until 30 bash -c "[ \"\$(curl -sk -H 'Authorization: Bearer $token' '$base/api/echo')\" = '{\"error\":\"machine driver unavailable\"}' ]"
check "gone: restarted" wait_until 60 driver_is running
check "gone: served again" wait_until 30 bash -c "[ \"\$(curl -sk -o /dev/null -w '%{http_code}' -H 'Authorization: Bearer $token' '$base/api/echo')\" = 200 ]"
stop_server up

finish
