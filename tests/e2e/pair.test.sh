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

# Each start of the sanitizer build of vantrel-core takes seconds on a busy
# machine (most of it relocating the program), and the cases below start it
# nearly thirty times: the cases run a few at a time, each in a folder of
# its own, and their verdicts are read once all have ended.

# run_case DIR ARGS...: runs `vantrel-core ARGS...` and keeps its output,
# errors and status in DIR, with the time it took in ms.
run_case() {
  local dir=$1
  shift
  local start
  mkdir -p "$dir"
  start=$(now_ms)
  "$core" "$@" >"$dir/out" 2>"$dir/err"
  echo $? >"$dir/status"
  echo $(($(now_ms) - start)) >"$dir/took"
}
# stand_in DIR ARGS...: a stand-in server started with ARGS, `pair` run
# against it, then the stand-in stopped; its record stays in DIR.
stand_in() {
  local dir=$1
  shift
  mkdir -p "$dir"
  : >"$dir/record"
  python3 "$E2E_DIR/pair/fake_server.py" "$dir/port" "$dir/record" "$@" 2>"$dir/fake.err" &
  local fake=$! i=0
  echo "$fake" >"$dir/fake.pid"
  while [ ! -s "$dir/port" ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i + 1)); done
  run_case "$dir" pair -p "$(cat "$dir/port" 2>/dev/null || echo 1)"
  kill -9 "$fake" 2>/dev/null
  wait "$fake" 2>/dev/null
  rm -f "$dir/fake.pid"
}
# in_turn COMMAND...: runs COMMAND in the background once fewer than four
# cases run.
in_turn() {
  while [ "$(jobs -rp | wc -l)" -ge 4 ]; do wait -n; done
  "$@" &
  cases_pids+=($!)
}
# The stand-ins and real servers are started by the cases, not by this
# shell: stop any left at the end.
trap 'for f in "$scratch"/*/fake.pid "$scratch"/*/server.pid; do [ -e "$f" ] && kill -9 "$(cat "$f")" 2>/dev/null; done; cleanup' EXIT
# The case's verdicts: read_case DIR sets $out, $err, $status and $took.
read_case() {
  out=$(cat "$1/out" 2>/dev/null)
  err=$(cat "$1/err" 2>/dev/null)
  status=$(cat "$1/status" 2>/dev/null)
  took=$(cat "$1/took" 2>/dev/null)
}

# real_server on|off: the real server, over HTTPS or in clear, with the
# cases against it kept in $scratch/against-real-on or -off.
real_server() {
  local tls=$1 dir=$scratch/against-real-$1
  mkdir -p "$dir"
  if [ "$tls" = on ]; then serve "real-$tls"; else serve "real-$tls" --no-tls; fi
  echo "$pid" >"$dir/server.pid"
  run_case "$dir/until" pair -p "$port"
  wait_for_line "$log" "pairing window opened via local request" 30
  echo $? >"$dir/logged"
  curl -sk -X POST -H 'Content-Type: application/json' \
    --data '{"deviceName":"Phone","clientUUID":"uuid-phone"}' "$base/api/pair/request" >"$dir/paired"
  run_case "$dir/timed" pair -p "$port"
  run_case "$dir/before" -p "$port" pair
  run_case "$dir/both" -p 1 pair -p "$port"
  kill "$pid"
  wait "$pid" 2>/dev/null
  rm -f "$dir/server.pid"
}

# Stand-ins: TLS and plain, each answer as the Part of the command reads it.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=elsewhere.example -days 2 \
  -keyout "$scratch/key.pem" -out "$scratch/cert.pem" 2>/dev/null
cases=$scratch/cases
cat >"$cases" <<EOF_CASES
120 s|200|{"status":"ok","window":{"open":true,"expiresAt":1,"remainingSeconds":120,"restrictedToFingerprint":null}}|$(for_line 120)
no end|200|{"status":"ok","window":{"open":true,"expiresAt":null,"remainingSeconds":null}}|$until_line
a fraction|200|{"window":{"remainingSeconds":90.5}}|$until_line
a text|200|{"window":{"remainingSeconds":"120"}}|$until_line
no window|200|{"status":"ok"}|$until_line
not JSON|200|window open|$until_line
forbidden|403|{"error":"loopback only"}|the server refused: 403 Forbidden
no such route|404|{"error":"not found"}|the server refused: 404 Not Found
EOF_CASES
(
  cases_pids=()
  # The real servers first, each a run of five starts, then the server that
  # takes the connection and never answers and the port with nothing
  # listening, which take the longest of the rest.
  in_turn real_server on
  in_turn real_server off
  in_turn stand_in "$scratch/silent" silent
  free=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  mkdir -p "$scratch/nothing"
  in_turn run_case "$scratch/nothing" pair -p "$free"
  n=0
  while IFS='|' read -r what status body want; do
    for tls in on off; do
      n=$((n + 1))
      if [ $tls = on ]; then in_turn stand_in "$scratch/f$n" answer "$status" "$body" --tls "$scratch/cert.pem" "$scratch/key.pem"
      else in_turn stand_in "$scratch/f$n" answer "$status" "$body"; fi
    done
  done <"$cases"
  wait "${cases_pids[@]}"
)

# The real server: with no device paired the window has no end; once one is,
# it opens for the stored length (120 s).
for tls in on off; do
  dir=$scratch/against-real-$tls
  read_case "$dir/until"
  check "real server ($tls): window until a device pairs: status $status" [ "$status" = 0 ]
  check "real server ($tls): the line ($out)" [ "$out" = "$until_line" ]
  check "real server ($tls): nothing on stderr ($err)" [ -z "$err" ]
  check "real server ($tls): its log tells" [ "$(cat "$dir/logged" 2>/dev/null)" = 0 ]
  paired=$(cat "$dir/paired" 2>/dev/null)
  check "real server ($tls): a device paired ($paired)" [ "$(json_field "$paired" status)" = paired ]
  read_case "$dir/timed"
  check "real server ($tls): a timed window: status $status" [ "$status" = 0 ]
  check "real server ($tls): the line with 120 s ($out)" [ "$out" = "$(for_line 120)" ]
  # The port of `pair` wins over the one given before it; alone, the one
  # before it counts.
  read_case "$dir/before"
  check "real server ($tls): -p before pair: status $status" [ "$status" = 0 ]
  check "real server ($tls): -p before pair reaches it ($out)" [ "$out" = "$(for_line 120)" ]
  read_case "$dir/both"
  check "real server ($tls): -p on both sides: status $status" [ "$status" = 0 ]
  check "real server ($tls): pair's own -p wins ($out)" [ "$out" = "$(for_line 120)" ]
done
n=0
while IFS='|' read -r what want_status body want; do
  for tls in on off; do
    n=$((n + 1))
    read_case "$scratch/f$n"
    if [ "$want_status" -ge 200 ] && [ "$want_status" -le 299 ]; then
      check "$what ($tls): status $status" [ "$status" = 0 ]
      check "$what ($tls): the line ($out)" [ "$out" = "$want" ]
      check "$what ($tls): nothing on stderr ($err)" [ -z "$err" ]
    else
      check "$what ($tls): status $status" [ "$status" = 1 ]
      check "$what ($tls): nothing on stdout ($out)" [ -z "$out" ]
      check "$what ($tls): the refusal ($err)" [ "$err" = "Error: $want" ]
    fi
    # One request, with no token and no body: the head ends the record.
    check "$what ($tls): the request" \
      [ "$(tr '\0' '\n' <"$scratch/f$n/record")" = "$(printf 'POST /api/pair/window/open HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n')" ]
  done
done <"$cases"

# A server that takes the connection and never answers: given up after 3 s.
read_case "$scratch/silent"
check "silent server: status $status" [ "$status" = 1 ]
check "silent server: no answer ($err)" [ "$err" = "Error: the server did not answer" ]
check "silent server: not before 3 s ($took ms)" [ "${took:-0}" -ge 2700 ]
check "silent server: nothing on stdout" [ -z "$out" ]
echo "the silent server was given up after $took ms, start-up included"

# Nothing listening: the connection error, without waiting for the limit
# (past it the error would be the one above).
read_case "$scratch/nothing"
check "nothing listening: status $status" [ "$status" = 1 ]
check "nothing listening: the connection error ($err)" matches "$err" '^Error: .*[Rr]efused'
check "nothing listening: nothing on stdout" [ -z "$out" ]
echo "with nothing listening the command ended after $took ms, start-up included"

finish
