#!/usr/bin/env bash
# The server runs until SIGTERM or SIGINT and stops in order with status 0; a
# first start takes over an earlier install from the home folder.
source "$E2E_DIR/lib.sh"
core=$VANTREL_CORE
export HOME=$scratch/home
mkdir -p "$HOME"
printf '{"controller":"Grbl"}' >"$HOME/.cncrc"
printf 'KEY' >"$HOME/vantrel-key.pem"
chmod 600 "$HOME/vantrel-key.pem"
data="$HOME/Library/Application Support/Vantrel"

# start_server LOG ARGS...: starts the server in the background, sets $pid.
start_server() {
  local log=$1
  shift
  "$core" "$@" 2>"$log" &
  pid=$!
  pids+=("$pid")
}

# stop_with SIGNAL LOG: the server ends with status 0 soon after the signal.
stop_with() {
  local sig=$1 log=$2
  if ! wait_for_line "$log" "serving until SIGTERM or SIGINT" 20; then
    fail "$sig: server did not come up: $(cat "$log")"
    return
  fi
  kill "-$sig" "$pid"
  # Only a hang is a failure here; how fast the stop is belongs to no test.
  local i=0
  while kill -0 "$pid" 2>/dev/null && [ $i -lt 300 ]; do sleep 0.1; i=$((i + 1)); done
  check "$sig: stops" bash -c "! kill -0 $pid 2>/dev/null"
  wait "$pid"
  local status=$?
  check "$sig: exit status 0 (got $status)" [ "$status" = 0 ]
  check "$sig: logs shutting down" grep -q "run: shutting down" "$log"
}

start_server "$scratch/term.log" --no-discovery --update-url http://127.0.0.1:9 --host 127.0.0.1 -p 0 -v
stop_with TERM "$scratch/term.log"
check "took over .cncrc" grep -q "took over $HOME/.cncrc from the earlier install" "$scratch/term.log"
check "took over the key" grep -q "took over $HOME/vantrel-key.pem from the earlier install" "$scratch/term.log"
check "key copied with its mode" [ "$(stat -c %a "$data/vantrel-key.pem")" = 600 ]
check "configuration copied" [ "$(cat "$data/.cncrc")" = '{"controller":"Grbl"}' ]

start_server "$scratch/int.log" --no-discovery --update-url http://127.0.0.1:9 --host 127.0.0.1 -p 0 -v run
stop_with INT "$scratch/int.log"
check "second start copies nothing" bash -c "! grep -q 'took over' '$scratch/int.log'"

# With a log file, records go there and not to standard error.
start_server "$scratch/stderr.log" --no-discovery --update-url http://127.0.0.1:9 --host 127.0.0.1 -p 0 -v --log-file "$scratch/logs/server.log"
if wait_for_line "$scratch/logs/server.log" "serving until SIGTERM or SIGINT" 20; then
  kill -TERM "$pid"
  wait "$pid"
  check "log file run exits 0" [ $? = 0 ]
  check "log file has the stop" grep -q "shutting down" "$scratch/logs/server.log"
  check "stderr stays quiet" [ ! -s "$scratch/stderr.log" ]
else
  fail "log file server did not come up"
fi

finish
