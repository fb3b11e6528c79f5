#!/usr/bin/env bash
# vantrel-app on the headless desktop: inside an app bundle (nine entries,
# the login item and its failure), the lock held by the client app, the
# language of the texts, and the one-time copy of the earlier data folder
# into the app group's container, after which the devices paired before are
# still paired.
source "$E2E_DIR/lib.sh"
source "$E2E_DIR/http_lib.sh"
source "$E2E_DIR/app/lib.sh"

# Inside a bundle, in a language without a table: English, nine entries.
bundle="$scratch/Vantrel Server.app/Contents/MacOS"
mkdir -p "$bundle"
cp "$VANTREL_APP" "$bundle/vantrel-app"
VANTREL_APP_PROGRAM="$bundle/vantrel-app" LANG=xx_XX.UTF-8 LANGUAGE= start_app bundle
check "bundle: running" wait_state ".tooltip == \"$running\"" 120
check "bundle: nine entries ($(jq -c '[.menu[] | .id // "-"]' "$desk/state.json"))" \
  [ "$(jq -c '[.menu[] | .id // "-"]' "$desk/state.json")" = '["status","restart","-","pair","logs","-","login","-","quit"]' ]
check "bundle: the login item is a check item, enabled, unchecked" \
  [ "$(entry login kind)$(entry login enabled)$(entry login checked)" = checktruefalse ]
check "bundle: an unknown language gives English" [ "$(entry login text)" = "Open at login" ]
click login
check "bundle: the login item is on" wait_state '.loginItemCalls == [true] and (.menu[] | select(.id == "login") | .checked)' 30
check "bundle: and kept so" [ "$(cat "$desk/login-item")" = enabled ]
echo "Operation not permitted" >"$desk/login-item-fails"
click login
check "bundle: the refused change was asked" wait_state '.loginItemCalls == [true,false]' 30
check "bundle: a warning in the log" wait_for_line "$log" "could not change the login item: Operation not permitted" 30
check "bundle: the mark is put back ($(entry login checked))" [ "$(entry login checked)" = true ]
check "bundle: the login item stays on" [ "$(cat "$desk/login-item")" = enabled ]
stop_app
check "bundle: quit ends with 0 ($status)" [ "$status" = 0 ]

# The client app holds the lock: its alert, then the end with 0.
home=$scratch/locked
data="$home/Library/Application Support/Vantrel"
mkdir -p "$data"
printf '  mac-app\n' >"$data/vantrel-app.lock"
# The test itself holds the lock, on a descriptor of its own.
exec 9>>"$data/vantrel-app.lock"
check "client app: the test holds the lock" flock -n 9
LANG=de_DE.UTF-8 LANGUAGE= start_app locked
check "client app: the alert" wait_state '.alerts[0].style == "informational"' 60
check "client app: in German ($(jq -r '.alerts[0].text' "$desk/state.json"))" \
  [ "$(jq -r '.alerts[0].text' "$desk/state.json")" = 'Vantrel steuert die Maschine von diesem Mac aus. Damit Vantrel Server sie steuert, schalten Sie „Dieser Mac steuert die Maschine“ in den Einstellungen von Vantrel aus und öffnen Sie Vantrel Server erneut.' ]
check "client app: no status item" [ "$(jq -r .statusItem "$desk/state.json")" = false ]
check "client app: waits for the alert" kill -0 "$app_pid"
say dismiss
ended "$app_pid" 30
wait "$app_pid"
status=$?
check "client app: exit 0 ($status)" [ "$status" = 0 ]
check "client app: the lock keeps its text" [ "$(cat "$data/vantrel-app.lock")" = '  mac-app' ]
check "client app: no server ran" [ ! -e "$data/vantrel-core.json" ]
exec 9>&-

# The earlier data folder in use, a phone paired through the menu's window.
LANG=xx LANGUAGE=yue-Hant:sr-Latn start_app takeover
data="$home/Library/Application Support/Vantrel"
check "earlier: running" wait_state ".tooltip == \"$running\"" 120
check "earlier: data in the earlier folder" grep -qF "server data in $data" "$log"
click pair
check "earlier: the pairing window opened" wait_for_line "$log" "pairing window opened via local request" 30
check "earlier: the app told of the window" wait_for_line "$home/out" "Pairing window open" 30
paired=$(curl -sk -X POST -H 'Content-Type: application/json' \
  --data '{"deviceName":"Phone","clientUUID":"uuid-phone"}' "$base/api/pair/request")
token=$(json_field "$paired" token)
check "earlier: a phone paired ($paired)" [ -n "$token" -a "$token" != null ]
check "earlier: its token is good" [ "$(status_of -H "Authorization: Bearer $token" "$base/api/jobs")" = 200 ]
stop_app
check "earlier: quit ends with 0 ($status)" [ "$status" = 0 ]
mkdir -p "$data/update" "$data/driver"
echo '{}' >"$data/update/plan.json"
echo driver >"$data/driver/current"
mkdir -p "$data/notes"
echo kept >"$data/notes/keep.txt"
before=$(ls -A "$data" | sort | tr '\n' ' ')

# With the container: the copy, in French, and the phone still paired.
VANTREL_APP_HEADLESS_CONTAINER=1 LANG=fr_CA.UTF-8 LANGUAGE= start_app takeover
container=$desk/container
check "container: running, in French" wait_state '.tooltip == "Vantrel — En marche"' 120
check "container: French menu ($(jq -c '[.menu[] | .text // "-"]' "$desk/state.json"))" \
  [ "$(jq -c '[.menu[] | .text // "-"]' "$desk/state.json")" = \
    '["Vantrel — En marche","Redémarrer le serveur","-","Ouvrir une fenêtre d'"'"'appairage","Afficher les journaux","-","Quitter"]' ]
check "container: the state file was taken over" grep -qF "took over $data/vantrel-core.json from the earlier install" "$log"
check "container: folders too" grep -qF "took over $data/notes from the earlier install" "$log"
check "container: with what they hold" [ "$(cat "$container/notes/keep.txt")" = kept ]
check "container: data in the container" grep -qF "server data in $container" "$log"
check "container: the state file copied, with the server's identity" \
  [ "$(jq -r .server_id "$container/vantrel-core.json")" = "$(jq -r .server_id "$data/vantrel-core.json")" ]
check "container: update and driver stay behind" [ ! -e "$container/update" -a ! -e "$container/driver" ]
check "container: the earlier files stay ($(ls -A "$data" | sort | tr '\n' ' '))" \
  [ "$(ls -A "$data" | sort | tr '\n' ' ')" = "$before" ]
check "container: the phone is still paired" [ "$(status_of -H "Authorization: Bearer $token" "$base/api/jobs")" = 200 ]
check "container: the lock is in the container" [ "$(cat "$container/vantrel-app.lock")" = server-app ]
stop_app
check "container: quit ends with 0 ($status)" [ "$status" = 0 ]
# A later start copies nothing more.
VANTREL_APP_HEADLESS_CONTAINER=1 LANG=C LANGUAGE= start_app takeover
check "again: running" wait_state ".tooltip == \"$running\"" 120
check "again: nothing taken over" bash -c "! grep -q 'took over' '$log'"
stop_app
finish
