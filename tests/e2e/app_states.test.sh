#!/usr/bin/env bash
# vantrel-app on the headless desktop with the simulated machine: a start
# that fails because another server holds the port, the state and icon that
# follow that server's health, the restart that then hosts the server in the
# app, the menu outside an app bundle, "Show logs", a second instance, and the
# stop on SIGTERM.
source "$E2E_DIR/lib.sh"
source "$E2E_DIR/app/lib.sh"

# icon_is NAME DOT TILE: the icon's dot and a far tile pixel, with a clear
# border and ring.
icon_is() {
  local got
  got=$(python3 "$E2E_DIR/app/icon.py" "$desk/icon.png" 2>&1)
  check "$1: the icon ($got)" [ "$(jq -c '[.size, .dot, .tile, .border, .ring]' <<<"$got" 2>/dev/null)" = "[[44,44],$2,$3,0,0]" ]
}
# menu_is NAME RESTART PAIRING: whether the two items are enabled.
menu_is() {
  check "$1: restart enabled $2 ($(entry restart enabled))" [ "$(entry restart enabled)" = "$2" ]
  check "$1: pairing enabled $3 ($(entry pair enabled))" [ "$(entry pair enabled)" = "$3" ]
  check "$1: the status line is the tooltip" [ "$(entry status text)" = "$(jq -r .tooltip "$desk/state.json")" ]
}
tile='[105,133,113,255]'

# The command line: the version, and no desktop to show the status item on.
expect_status "the version" 0 "$VANTREL_APP" --version
check "the version text ($out)" [ "$out" = "vantrel-app 0.6.0" ]
expect_status "no desktop" 1 env -u VANTREL_APP_HEADLESS_DIR HOME="$scratch/nodesk" "$VANTREL_APP" --no-discovery -p 1
check "no desktop: the error ($err)" \
  [ "$err" = "Error: this system has no menu bar for the app: set VANTREL_APP_HEADLESS_DIR to the folder of its desktop" ]

# Another server on the port, plain HTTP: the app's own start fails and it
# shows whatever that server's health says.
APP_PORT=$(free_port)
answer=$scratch/answer
echo '{"driver":"running"}' >"$answer"
python3 "$E2E_DIR/app/fake_health.py" "$APP_PORT" "$answer" &
fake=$!
pids+=("$fake")
i=0
until curl -s "http://127.0.0.1:$APP_PORT/api/health" >/dev/null || [ $i -ge 200 ]; do sleep 0.05; i=$((i + 1)); done

LANG=C LANGUAGE= start_app states
check "the start fails on the busy port" wait_for_line "$log" "the server could not start: cannot listen on 127.0.0.1:$APP_PORT" 120
check "running, from the other server" wait_state ".tooltip == \"$running\"" 30
check "the first state shown was Starting ($(jq -c .shownTooltips "$desk/state.json"))" \
  [ "$(jq -r '.shownTooltips[0]' "$desk/state.json")" = 'Vantrel — Starting' ]
menu_is "not hosted, running" false true
icon_is "running" '[22,163,74,255]' "$tile"

echo '{"driver":"degraded"}' >"$answer"
check "not responding" wait_state '.tooltip == "Vantrel — Not responding"' 30
menu_is "not hosted, not responding" false true
icon_is "not responding" '[234,88,12,255]' "$tile"

echo '{"driver":"starting"}' >"$answer"
check "starting" wait_state '.tooltip == "Vantrel — Starting"' 30
menu_is "not hosted, starting" false false
icon_is "starting" '[245,158,11,255]' "$tile"

echo '{"status":"ok"}' >"$answer"
check "stopped: a health without a driver text" wait_state '.tooltip == "Vantrel — Stopped"' 30
menu_is "not hosted, stopped" true false
icon_is "stopped" '[107,114,128,255]' '[122,122,122,153]'

# The port freed, a restart starts the app's own server.
kill "$fake"
wait "$fake" 2>/dev/null
click restart
check "the restart starts the server in the app" wait_for_line "$log" "listening at https://127.0.0.1:$APP_PORT" 120
check "hosted and running" wait_state ".tooltip == \"$running\" and (.menu[] | select(.id == \"restart\") | .enabled)" 30
menu_is "hosted, running" true true
check "the app's own server answers: $(curl -sk "https://127.0.0.1:$APP_PORT/api/health")" \
  [ "$(curl -sk "https://127.0.0.1:$APP_PORT/api/health" | jq -r .driver)" = running ]

# The menu outside an app bundle: seven entries, no login item.
check "seven entries ($(jq -c '[.menu[] | .id // "-"]' "$desk/state.json"))" \
  [ "$(jq -c '[.menu[] | .id // "-"]' "$desk/state.json")" = '["status","restart","-","pair","logs","-","quit"]' ]
check "each entry visible" [ "$(jq '[.menu[] | .visible] | all' "$desk/state.json")" = true ]
check "the status line is never enabled" [ "$(entry status enabled)" = false ]
check "logs and quit are enabled" [ "$(entry logs enabled)$(entry quit enabled)" = truetrue ]
check "the texts ($(jq -c '[.menu[] | .text // "-"]' "$desk/state.json"))" \
  [ "$(jq -c '[.menu[] | .text // "-"]' "$desk/state.json")" = \
    '["Vantrel — Running","Restart server","-","Open pairing window","Show logs","-","Quit"]' ]
click logs
check "show logs reveals the log file" wait_state ".revealed == [\"$log\"]" 30

# A second instance on the same data folder ends at once, silently.
data="$home/Library/Application Support/Vantrel"
expect_status "a second instance exits 0" 0 env HOME="$home" VANTREL_APP_HEADLESS_DIR="$scratch/second" timeout 60 \
  "$app_program" --no-discovery --update-url http://127.0.0.1:9 --host 127.0.0.1 -p "$(free_port)" --simulated-machine \
  --log-file "$scratch/second.log"
check "without a word ($out$err)" [ -z "$out$err" ]
check "and shows nothing" [ ! -e "$scratch/second/state.json" ]
check "the lock still names the first ($(cat "$data/vantrel-app.lock"))" [ "$(cat "$data/vantrel-app.lock")" = server-app ]
check "the first goes on" kill -0 "$app_pid"

# SIGTERM without a job: the server stops cleanly and the app ends with 0.
kill -TERM "$app_pid"
ended "$app_pid" 60
wait "$app_pid"
status=$?
check "SIGTERM: exit status 0 ($status)" [ "$status" = 0 ]
check "SIGTERM: the server was stopped" grep -q "stopping the server" "$log"
check "SIGTERM: the status item is gone" [ "$(jq -r .statusItem "$desk/state.json")" = false ]
check "SIGTERM: no temporaries left ($(find "$data" -name '*.tmp'))" [ -z "$(find "$data" -name '*.tmp')" ]
check "SIGTERM: the state file is whole" jq -e '.server_id' "$data/vantrel-core.json" >/dev/null
check "nothing on standard error ($(cat "$home/err"))" [ ! -s "$home/err" ]
finish
