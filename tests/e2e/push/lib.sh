# Helpers of the push end-to-end scripts: a certificate authority and a relay
# certificate made with openssl, the fake relay on a free loopback port,
# pairing from loopback addresses of their own, the pairing window and push
# registrations. The server is the one at $B.

# make_relay_certificate DIR: DIR/ca.pem, DIR/relay.pem, DIR/relay.key.
make_relay_certificate() {
  local d=$1
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=test-relay-ca -keyout "$d/ca.key" -out "$d/ca.pem" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout "$d/relay.key" -out "$d/relay.csr" 2>/dev/null
  printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' >"$d/ext.cnf"
  openssl x509 -req -in "$d/relay.csr" -CA "$d/ca.pem" -CAkey "$d/ca.key" -CAcreateserial -days 2 \
    -extfile "$d/ext.cnf" -out "$d/relay.pem" 2>/dev/null
}

# start_relay DIR: the fake relay; sets $relay (its https origin), $relay_log, $relay_keys.
start_relay() {
  local d=$1
  relay_log=$d/relay.log
  relay_keys=$d/keys.json
  : >"$relay_log"
  echo '{}' >"$relay_keys"
  node "$E2E_DIR/push/fake_relay.js" "$d/relay.pem" "$d/relay.key" "$relay_log" "$relay_keys" >"$d/relay.out" 2>&1 &
  pids+=("$!")
  wait_for_line "$d/relay.out" "port " 10 || { echo "the fake relay did not start: $(cat "$d/relay.out")" >&2; exit 1; }
  relay="https://127.0.0.1:$(sed -n 's/^port //p' "$d/relay.out")"
}

# add_key TICKET KEY: lets the relay open what is sealed for TICKET.
add_key() {
  jq --arg t "$1" --arg k "$2" '.[$t] = $k' "$relay_keys" >"$relay_keys.new" && mv "$relay_keys.new" "$relay_keys"
}

# new_key: 32 random bytes in padded Base64.
new_key() { openssl rand -base64 32; }

# pair_from ADDRESS NAME: pairs through the open window; prints "id token".
pair_from() {
  local r
  r=$(curl -sk --interface "$1" -X POST -H 'Content-Type: application/json' \
    --data "{\"deviceName\":\"$2\",\"clientUUID\":\"uuid-$2-$RANDOM\"}" "$B/api/pair/request")
  printf '%s %s\n' "$(jq -r .deviceId <<<"$r")" "$(jq -r .token <<<"$r")"
}

# open_window: opens the pairing window for one more device.
open_window() { curl -sk -X POST "$B/api/pair/window/open" >/dev/null; }

# register_push TOKEN TICKET KEY: registers the device of TOKEN with the fake
# relay; prints the status code.
register_push() {
  curl -sk -o /dev/null -w '%{http_code}' -X PUT -H "Authorization: Bearer $1" \
    --data "{\"relay\":{\"url\":\"$relay/\",\"ticket\":\"$2\"},\"key\":\"$3\"}" "$B/api/pair/devices/me/push"
}

# relay_lines FILTER: the relay log entries that match a jq filter, one per line.
relay_lines() { jq -c "select($1)" "$relay_log"; }

# wait_relay COUNT FILTER SECONDS: true once COUNT entries match.
wait_relay() {
  local want=$1 filter=$2 limit=$3 i=0
  while [ $i -lt $((limit * 20)) ]; do
    [ "$(relay_lines "$filter" | wc -l)" -ge "$want" ] && return 0
    sleep 0.05
    i=$((i + 1))
  done
  return 1
}

# wait_for_state FILTER VALUE: true once the jq filter gives VALUE (compact)
# on the state file $state, within 10 s.
wait_for_state() {
  local i=0
  while [ $i -lt 200 ]; do
    [ "$(jq -c "$1" "$state" 2>/dev/null)" = "$2" ] && return 0
    sleep 0.05
    i=$((i + 1))
  done
  return 1
}
