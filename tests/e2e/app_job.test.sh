#!/usr/bin/env bash
# vantrel-app with a job on the simulated machine: a restart while idle stops
# and starts the server in the same process; with a job running, Quit and
# SIGTERM are refused with the warning and neither the app nor the job ends.
source "$E2E_DIR/lib.sh"
source "$E2E_DIR/http_lib.sh"
source "$E2E_DIR/job/lib.sh"
source "$E2E_DIR/app/lib.sh"
need_node

# Few slow moves: the run lasts well over a minute.
macro_config job slow-1 slow $'G21\nG90\nG1 X2 F5\nG1 Y2\nG1 X0\nG1 Y0'
LANG=C LANGUAGE= start_app job
data="$home/Library/Application Support/Vantrel"
check "running" wait_state ".tooltip == \"$running\"" 120
paired=$(curl -sk -X POST -H 'Content-Type: application/json' \
  --data '{"deviceName":"Phone","clientUUID":"uuid-phone"}' "$base/api/pair/request")
token=$(json_field "$paired" token)
check "a phone paired at first boot ($paired)" [ -n "$token" -a "$token" != null ]

# Restart while idle: the server stops and starts again inside the app; the
# start time of this process stays, the uptime counts anew.
first=$(curl -sk "$base/api/health")
sleep 2
click restart
check "restart: the server was stopped" wait_for_line "$log" "stopping the server" 60
i=0
while [ "$(grep -c 'listening at' "$log")" -lt 2 ] && [ $i -lt 1200 ]; do sleep 0.1; i=$((i + 1)); done
check "restart: it listens again" [ "$(grep -c 'listening at' "$log")" = 2 ]
check "restart: running again" wait_state ".tooltip == \"$running\"" 60
again=$(curl -sk "$base/api/health")
check "restart: startedAt kept ($first, $again)" [ "$(jq -r .startedAt <<<"$first")" = "$(jq -r .startedAt <<<"$again")" ]
check "restart: the uptime began again ($first, $again)" [ "$(jq -r .uptime <<<"$again")" -lt "$(jq -r .uptime <<<"$first")" -o "$(jq -r .uptime <<<"$again")" = 0 ]
check "restart: the phone is still paired" [ "$(status_of -H "Authorization: Bearer $token" "$base/api/jobs")" = 200 ]

# A job runs.
got=$(PORT_NAME=simulator NODE_PATH="$E2E_DIR/node_modules" node "$E2E_DIR/job/running.js" "$base" "$token" slow-1)
id=$(jq -r .id <<<"$got" 2>/dev/null)
check "the job runs: $got" [ -n "$id" -a "$id" != null ]
job_state() { jq -r '.run.state' "$data/jobs/$id.json" 2>/dev/null; }
warning='A job is running. Stop it from the app first: this would stop the server and cut the job short.'

click quit
check "quit: the warning" wait_state ".alerts == [{\"style\": \"warning\", \"text\": \"$warning\"}]" 60
check "quit: the app goes on" kill -0 "$app_pid"
say dismiss
check "quit: the warning closed" wait_state '.alerts == []' 30

kill -TERM "$app_pid"
check "SIGTERM: the warning" wait_state ".alerts == [{\"style\": \"warning\", \"text\": \"$warning\"}]" 60
sleep 1
check "SIGTERM: the app goes on" kill -0 "$app_pid"
check "SIGTERM: the server was not stopped ($(grep -c 'stopping the server' "$log"))" [ "$(grep -c 'stopping the server' "$log")" = 1 ]
say dismiss
check "SIGTERM: the warning closed" wait_state '.alerts == []' 30
check "the job still runs ($(job_state))" [ "$(job_state)" = running ]
check "the server still answers" [ "$(curl -sk "$base/api/health" | jq -r .status)" = ok ]
check "the status item stays" [ "$(jq -r .statusItem "$desk/state.json")" = true ]
kill -9 "$app_pid"
finish
