#!/usr/bin/env bash
# `vantrel-core pair` against the real server (HTTPS and plain HTTP) and
# against stand-ins of the test: the two lines it prints, the refusals, a
# server that never answers, no server at all, what the request carries, and
# where its port comes from.
source "$E2E_DIR/lib.sh"
source "$E2E_DIR/http_lib.sh"
core=$VANTREL_CORE
command -v python3 >/dev/null || { echo "python3 is needed" >&2; exit 1; }
until_line='Pairing window open until a device pairs: pair it from the app now.'
for_line() { echo "Pairing window open for $1 s: pair the new device from the app now."; }
now_ms() { echo $(($(date +%s%N) / 1000000)); }

# fake NAME ARGS...: a stand-in server; sets $fport and $record.
fake() {
  local name=$1
  shift
  record=$scratch/$name.record
  : >"$record"
  python3 "$E2E_DIR/pair/fake_server.py" "$scratch/$name.port" "$record" "$@" 2>"$scratch/$name.err" &
  pids+=($!)
  local i=0
  while [ ! -s "$scratch/$name.port" ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i + 1)); done
  fport=$(cat "$scratch/$name.port")
}

# The real server, over HTTPS and in clear: with no device paired the window
# has no end; once one is, it opens for the stored length (120 s).
for tls in on off; do
  if [ $tls = on ]; then serve "real-$tls"; else serve "real-$tls" --no-tls; fi
  expect_status "real server ($tls): window until a device pairs" 0 "$core" pair -p "$port"
  check "real server ($tls): the line ($out)" [ "$out" = "$until_line" ]
  check "real server ($tls): nothing on stderr ($err)" [ -z "$err" ]
  check "real server ($tls): its log tells" wait_for_line "$log" "pairing window opened via local request" 10
  paired=$(curl -sk -X POST -H 'Content-Type: application/json' \
    --data '{"deviceName":"Phone","clientUUID":"uuid-phone"}' "$base/api/pair/request")
  check "real server ($tls): a device paired ($paired)" [ "$(json_field "$paired" status)" = paired ]
  expect_status "real server ($tls): a timed window" 0 "$core" pair -p "$port"
  check "real server ($tls): the line with 120 s ($out)" [ "$out" = "$(for_line 120)" ]
  # The port of `pair` wins over the one given before it; alone, the one
  # before it counts.
  expect_status "real server ($tls): -p before pair" 0 "$core" -p "$port" pair
  check "real server ($tls): -p before pair reaches it ($out)" [ "$out" = "$(for_line 120)" ]
  expect_status "real server ($tls): -p on both sides" 0 "$core" -p 1 pair -p "$port"
  check "real server ($tls): pair's own -p wins ($out)" [ "$out" = "$(for_line 120)" ]
  kill "$pid"
  wait "$pid" 2>/dev/null
done

# Stand-ins: TLS and plain, each answer as the Part of the command reads it.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=elsewhere.example -days 2 \
  -keyout "$scratch/key.pem" -out "$scratch/cert.pem" 2>/dev/null
n=0
while IFS='|' read -r what status body want; do
  for tls in on off; do
    n=$((n + 1))
    if [ $tls = on ]; then fake "f$n" answer "$status" "$body" --tls "$scratch/cert.pem" "$scratch/key.pem"
    else fake "f$n" answer "$status" "$body"; fi
    if [ "$status" -ge 200 ] && [ "$status" -le 299 ]; then
      expect_status "$what ($tls)" 0 "$core" pair -p "$fport"
      check "$what ($tls): the line ($out)" [ "$out" = "$want" ]
      check "$what ($tls): nothing on stderr ($err)" [ -z "$err" ]
    else
      expect_status "$what ($tls)" 1 "$core" pair -p "$fport"
      check "$what ($tls): nothing on stdout ($out)" [ -z "$out" ]
      check "$what ($tls): the refusal ($err)" [ "$err" = "Error: $want" ]
    fi
    # One request, with no token and no body: the head ends the record.
    check "$what ($tls): the request" \
      [ "$(tr '\0' '\n' <"$record")" = "$(printf 'POST /api/pair/window/open HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n')" ]
  done
done <<EOF_CASES
120 s|200|{"status":"ok","window":{"open":true,"expiresAt":1,"remainingSeconds":120,"restrictedToFingerprint":null}}|$(for_line 120)
no end|200|{"status":"ok","window":{"open":true,"expiresAt":null,"remainingSeconds":null}}|$until_line
a fraction|200|{"window":{"remainingSeconds":90.5}}|$until_line
a text|200|{"window":{"remainingSeconds":"120"}}|$until_line
no window|200|{"status":"ok"}|$until_line
not JSON|200|window open|$until_line
forbidden|403|{"error":"loopback only"}|the server refused: 403 Forbidden
no such route|404|{"error":"not found"}|the server refused: 404 Not Found
EOF_CASES

# A server that takes the connection and never answers: given up after 3 s.
fake silent silent
start=$(now_ms)
expect_status "silent server" 1 "$core" pair -p "$fport"
took=$(($(now_ms) - start))
check "silent server: no answer ($err)" [ "$err" = "Error: the server did not answer" ]
check "silent server: not before 3 s ($took ms)" [ $took -ge 2700 ]
check "silent server: nothing on stdout" [ -z "$out" ]
echo "the silent server was given up after $took ms"

# Nothing listening: the connection error, without waiting for the limit
# (past it the error would be the one above).
free=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
start=$(now_ms)
expect_status "nothing listening" 1 "$core" pair -p "$free"
took=$(($(now_ms) - start))
check "nothing listening: the connection error ($err)" matches "$err" '^Error: .*[Rr]efused'
check "nothing listening: nothing on stdout" [ -z "$out" ]
echo "with nothing listening the command ended after $took ms"

finish
