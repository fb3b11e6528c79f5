#!/usr/bin/env bash
# The device routes with curl against the real server: listing, renaming with
# trimming and the 64-character limit counted in characters, removing another
# device, refusing to remove oneself by id, signing out (the token stops
# working and the app's socket is closed), and the push registration routes'
# answers and what the state file then holds.
source "$E2E_DIR/lib.sh"
source "$E2E_DIR/http_lib.sh"
source "$E2E_DIR/push/lib.sh"

need_node

serve main --simulated-machine
B=$base
state=$data/vantrel-core.json

read -r A TA < <(pair_from 127.0.3.1 Alpha)
check "first device paired" [ -n "$TA" -a "$TA" != null ]
curl -sk -X POST "$B/api/pair/window/open" >/dev/null
read -r Bd TB < <(pair_from 127.0.3.2 Beta)
check "second device paired" [ -n "$TB" -a "$TB" != null ]
auth() { printf 'Authorization: Bearer %s' "$1"; }
call() { # call TOKEN METHOD PATH [BODY]: "body status"
  local t=$1 m=$2 p=$3
  shift 3
  curl -sk -w ' %{http_code}' -X "$m" -H "$(auth "$t")" ${1+--data-binary "$1"} "$B$p"
}

list=$(curl -sk -H "$(auth "$TA")" "$B/api/pair/devices")
check "list in stored order ($list)" [ "$(jq -c '[.devices[] | [.device_name, .is_self]]' <<<"$list")" = '[["Alpha",true],["Beta",false]]' ]
check "unauthenticated list: 401" [ "$(status_of "$B/api/pair/devices")" = 401 ]

# Renaming: trimmed, 64 characters of two bytes accepted, 65 refused.
name64=$(printf 'é%.0s' $(seq 64))
got=$(call "$TA" PATCH "/api/pair/devices/$Bd" "{\"deviceName\":\"  $name64 \"}")
check "64 two-byte characters: 200 ($got)" [ "${got##* }" = 200 ]
check "stored trimmed" [ "$(jq -r ".paired_devices[] | select(.device_id == \"$Bd\") | .device_name" "$state")" = "$name64" ]
check "reply is the device" [ "$(jq -r .device.device_name <<<"${got% *}")" = "$name64" ]
rename_error='{"error":"deviceName must be 1-64 characters"} 400'
for body in "{\"deviceName\":\"${name64}é\"}" '{"deviceName":"   "}' 'not json' '["x"]' '{"deviceName":5}' '{}'; do
  got=$(call "$TA" PATCH "/api/pair/devices/$Bd" "$body")
  check "rename refused: ${body:0:20}" [ "$got" = "$rename_error" ]
done
check "unknown device: 404" [ "$(call "$TA" PATCH /api/pair/devices/nobody '{"deviceName":"x"}')" = '{"error":"device not found"} 404' ]
check "PATCH on me: 405" [ "$(status_of -X PATCH -H "$(auth "$TA")" --data '{"deviceName":"x"}' "$B/api/pair/devices/me")" = 405 ]

# Removing oneself by id is refused; another device by id is removed.
got=$(call "$TA" DELETE "/api/pair/devices/$A")
check "revoke self: 400 ($got)" [ "$got" = '{"error":"use DELETE /api/pair/devices/me to remove this device"} 400' ]
check "still paired" [ "$(status_of -H "$(auth "$TA")" "$B/api/pair/devices")" = 200 ]
check "revoke unknown: 404" [ "$(call "$TA" DELETE /api/pair/devices/nobody)" = '{"error":"device not found"} 404' ]

# Signing out: the socket of that device is closed and its token refused.
NODE_PATH="$E2E_DIR/node_modules" node "$E2E_DIR/devices/watch_socket.js" "$B" "$TB" >"$scratch/socket.out" 2>&1 &
watcher=$!
pids+=("$watcher")
check "app connected" wait_for_line "$scratch/socket.out" connected 30
got=$(call "$TB" DELETE /api/pair/devices/me)
check "sign out: 200 ($got)" [ "$got" = '{"removed":true} 200' ]
check "token refused next" [ "$(status_of -H "$(auth "$TB")" "$B/api/pair/devices")" = 401 ]
check "socket disconnected" wait_for_line "$scratch/socket.out" "disconnected" 30
check "logged" wait_for_line "$log" "device $Bd signed out" 30
check "one device left" [ "$(jq '.paired_devices | length' "$state")" = 1 ]

# Removing another device by id: it is told by its socket closing, its token
# stops working, and who removed it is logged.
curl -sk -X POST "$B/api/pair/window/open" >/dev/null
read -r C TC < <(pair_from 127.0.3.3 Gamma)
check "third device paired" [ -n "$TC" -a "$TC" != null ]
NODE_PATH="$E2E_DIR/node_modules" node "$E2E_DIR/devices/watch_socket.js" "$B" "$TC" >"$scratch/gamma.out" 2>&1 &
pids+=("$!")
check "its app connected" wait_for_line "$scratch/gamma.out" connected 30
got=$(call "$TA" PATCH "/api/pair/devices/$C" '{"deviceName":"Gamma two"}')
check "renaming another device answers it as another's ($got)" \
  [ "$(jq -c '[.device.device_name, .device.is_self]' <<<"${got% *}")" = '["Gamma two",false]' ]
got=$(call "$TA" DELETE "/api/pair/devices/$C")
check "revoke another: 200 ($got)" [ "$got" = '{"removed":true} 200' ]
check "its token refused next" [ "$(status_of -H "$(auth "$TC")" "$B/api/pair/devices")" = 401 ]
check "its socket closed" wait_for_line "$scratch/gamma.out" disconnected 30
check "revoke logged" wait_for_line "$log" "device $C revoked by $A" 30
check "socket close logged" wait_for_line "$log" "closing the connection of a revoked device" 30
check "gone from the state file" [ "$(jq --arg c "$C" '[.paired_devices[] | select(.device_id == $c)] | length' "$state")" = 0 ]

# Push registration answers and the stored form.
key=$(new_key)
got=$(call "$TA" PUT /api/pair/devices/me/push "{\"relay\":{\"url\":\"https://Relay.Example:443/v1/x\",\"ticket\":\"t1\"},\"key\":\"${key%=}\",\"events\":{\"alarm\":false,\"x\":true}}")
check "push registered ($got)" [ "$got" = '{"registered":true} 200' ]
check "stored push" [ "$(jq -c ".paired_devices[0].push" "$state")" = "{\"events\":{\"alarm\":false},\"key\":\"$key\",\"relayUrl\":\"https://relay.example\",\"ticket\":\"t1\"}" ]
push_error='{"error":"expected { relay: { url, ticket }, key } or { token, environment }"} 400'
for body in '' '[]' '{}' "{\"relay\":{\"url\":\"http://r.example\",\"ticket\":\"t\"},\"key\":\"$key\"}" \
  '{"relay":{"url":"https://r.example","ticket":"t"},"key":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg=="}'; do
  got=$(call "$TA" PUT /api/pair/devices/me/push "$body")
  check "push refused: ${body:0:30}" [ "$got" = "$push_error" ]
done
check "refusals change nothing" [ "$(jq -r ".paired_devices[0].push.ticket" "$state")" = t1 ]

# The body limit comes after the token check: 401 without a token, 413 with one.
head -c $((2 * 1024 * 1024 + 1)) /dev/zero | tr '\0' ' ' >"$scratch/huge"
check "huge body without a token: 401" \
  [ "$(status_of -X PUT --data-binary "@$scratch/huge" "$B/api/pair/devices/me/push")" = 401 ]
check "huge body: 413" \
  [ "$(status_of -X PUT -H "$(auth "$TA")" --data-binary "@$scratch/huge" "$B/api/pair/devices/me/push")" = 413 ]
check "and nothing changed" [ "$(jq -r ".paired_devices[0].push.ticket" "$state")" = t1 ]

# Both forms of a push body, their tokens, tickets, keys and switches: each
# case either stores exactly its form or is refused and changes nothing.
stored_push() { jq -c ".paired_devices[0].push" "$state"; }
hex() { head -c "$1" /dev/zero | tr '\0' "$2"; }
up64="$(hex 60 A)BCDE"
long=$(printf 'x%.0s' $(seq 1024))
wide=$(printf 'é%.0s' $(seq 1024))
plus_key="AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwd+h8="
relay_body() { jq -cn --arg t "$1" --arg k "$2" '{relay: {url: "https://r.example", ticket: $t}, key: $k}'; }
while IFS='|' read -r body want; do
  before=$(stored_push)
  got=$(call "$TA" PUT /api/pair/devices/me/push "$body")
  if [ "$want" = refused ]; then
    check "push refused: ${body:0:60}" [ "$got" = "$push_error" ]
    check "and nothing changed" [ "$(stored_push)" = "$before" ]
  else
    check "push stored: ${body:0:60} ($got)" [ "$got" = '{"registered":true} 200' ]
    check "as ${want:0:80}" [ "$(stored_push)" = "$want" ]
  fi
done <<CASES
{"relay":null,"token":"  $up64 ","environment":"sandbox"}|{"environment":"sandbox","token":"${up64,,}"}
{"relay":false,"token":"$(hex 32 a)","environment":"Sandbox"}|{"environment":"production","token":"$(hex 32 a)"}
{"relay":0,"token":"$(hex 200 0)","events":{"completed":true,"update":false,"paused":1}}|{"environment":"production","events":{"completed":true,"update":false},"token":"$(hex 200 0)"}
{"relay":"","token":"$(hex 31 a)"}|refused
{"token":"$(hex 201 a)"}|refused
{"token":"$(hex 31 a)g"}|refused
{"relay":false}|refused
{"relay":{},"key":"$key"}|refused
{"relay":true,"token":"$(hex 32 a)"}|refused
{"relay":"r","token":"$(hex 32 a)"}|refused
$(relay_body "$long" "$key")|{"key":"$key","relayUrl":"https://r.example","ticket":"$long"}
$(relay_body "$wide" "$plus_key")|{"key":"$plus_key","relayUrl":"https://r.example","ticket":"$wide"}
$(relay_body "${long}y" "$key")|refused
$(relay_body "" "$key")|refused
$(relay_body t "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwd-h8=")|refused
$(relay_body t "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g")|refused
$(relay_body t "AAECAwQFBgcICQoLDA0O DxAREhMUFRYXGBkaGxwdHh8=")|refused
$(relay_body t "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh9=")|refused
CASES

# Relay origins as the WHATWG URL rules give them, here through Node's URL:
# a URL it cannot parse, or one that is not https, is refused.
urls='["https://[::1]:8443/p?q#f","https://bücher.example/x","https://user:pw@r.example:444/","HTTPS://R.EXAMPLE:443",
  "https:r.example/x","https://r.example./","https://0x7f.1/","https://r.example:99999/","https://exa mple/",
  "http://r.example","wss://r.example","https://","https://r.example:8443/a/../b"]'
while IFS=$'\t' read -r url origin; do
  got=$(call "$TA" PUT /api/pair/devices/me/push \
    "$(jq -cn --arg u "$url" --arg k "$key" '{relay: {url: $u, ticket: "o"}, key: $k}')")
  if [ "$origin" = - ]; then
    check "origin of $url refused" [ "$got" = "$push_error" ]
  else
    check "origin of $url ($got)" [ "$got" = '{"registered":true} 200' ]
    check "is $origin" [ "$(jq -r .relayUrl <<<"$(stored_push)")" = "$origin" ]
  fi
done < <(node -e 'for (const u of JSON.parse(process.argv[1])) { let o = "-";
  try { const p = new URL(u); if (p.protocol === "https:") o = p.origin; } catch (e) {} console.log(u + "\t" + o); }' "$urls")
got=$(call "$TA" DELETE /api/pair/devices/me/push)
check "push cleared ($got)" [ "$got" = '{"registered":false} 200' ]
check "no push member" [ "$(jq ".paired_devices[0] | has(\"push\")" "$state")" = false ]
got=$(call "$TA" DELETE /api/pair/devices/me/push)
check "clearing again ($got)" [ "$got" = '{"registered":false} 200' ]

# Live Activity registrations merge by name.
got=$(call "$TA" PUT /api/pair/devices/me/activity '{"start":{"url":"https://r.example/a","ticket":"s"},"update":{"url":"https://r.example:8443","ticket":"u"}}')
check "activity registered ($got)" [ "$got" = '{"registered":true} 200' ]
check "both stored" [ "$(jq -c ".paired_devices[0].activity" "$state")" = '{"start":{"relayUrl":"https://r.example","ticket":"s"},"update":{"relayUrl":"https://r.example:8443","ticket":"u"}}' ]
check "start removed" [ "$(call "$TA" PUT /api/pair/devices/me/activity '{"start":null}')" = '{"registered":true} 200' ]
check "update kept" [ "$(jq -c ".paired_devices[0].activity" "$state")" = '{"update":{"relayUrl":"https://r.example:8443","ticket":"u"}}' ]
activity_error='{"error":"expected { start?, update? } with { url, ticket } or null"} 400'
check "activity {} refused" [ "$(call "$TA" PUT /api/pair/devices/me/activity '{}')" = "$activity_error" ]
check "half-bad refused whole" [ "$(call "$TA" PUT /api/pair/devices/me/activity '{"start":{"url":"https://r.example","ticket":"s"},"update":{"url":"ftp://r.example","ticket":"u"}}')" = "$activity_error" ]
check "update still alone" [ "$(jq -c ".paired_devices[0].activity | keys" "$state")" = '["update"]' ]
check "both removed" [ "$(call "$TA" PUT /api/pair/devices/me/activity '{"start":null,"update":null}')" = '{"registered":true} 200' ]
check "no activity member" [ "$(jq ".paired_devices[0] | has(\"activity\")" "$state")" = false ]

# A state file that cannot be written: the rename still answers with the new
# name, the failure is logged, and after a restart the old name is back.
block_saves "$state"
got=$(call "$TA" PATCH "/api/pair/devices/$A" '{"deviceName":"Unsaved"}')
check "rename answers though unsaved ($got)" [ "$(jq -r .device.device_name <<<"${got% *}") ${got##* }" = "Unsaved 200" ]
check "the failed save is logged" wait_for_line "$log" "cannot save $state" 30
check "listed under the new name" \
  [ "$(curl -sk -H "$(auth "$TA")" "$B/api/pair/devices" | jq -r '.devices[0].device_name')" = Unsaved ]
unblock_saves "$state"
kill "$pid"
wait "$pid" 2>/dev/null
serve main --simulated-machine
B=$base
check "after a restart the old name is back" \
  [ "$(curl -sk -H "$(auth "$TA")" "$B/api/pair/devices" | jq -r '.devices[0].device_name')" = Alpha ]

# The last device signs out: the window opens as on a first boot.
check "last sign out" [ "$(call "$TA" DELETE /api/pair/devices/me)" = '{"removed":true} 200' ]
check "window open again" [ "$(curl -sk "$B/api/pair/info" | jq .pairingOpen)" = true ]

finish
