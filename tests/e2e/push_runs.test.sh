#!/usr/bin/env bash
# Runs on the simulated machine told to apps and devices: a run that pauses
# at an M0 and completes, one that ends in an alarm, and one the app stops. Both connected apps
# get each alert as "job:event"; every device registered for push gets it
# sealed with its own key, the device that ran the job included, except the
# events that a device turned off; nonces never repeat. The Live Activities
# follow the runs through the fake relay: the first update is urgent, later
# ones keep their intervals, a phase change is urgent, a device with only a
# start ticket is started once after the delay, the end carries its
# dismissal date and its acceptance removes the update ticket, and the
# relay's refusals are handled per ticket. After them, an alarmed run, its
# unlock and a stopped run leave nothing behind: a job of two pieces then
# runs to its end.
# Most of its time goes to the runs of the simulated machine and the Live
# Activity intervals, in real time.
# ctest-cost: 1500
source "$E2E_DIR/lib.sh"
source "$E2E_DIR/http_lib.sh"
source "$E2E_DIR/push/lib.sh"

need_node

# The programs come as macros of the machine configuration. The first feeds
# 1 mm steps for about 6 s, stops at an M0 with a message and goes on for
# about 18 s more; the second probes away from a surface it does not touch,
# which the simulated machine answers with an alarm; the third feeds for 12 s
# unless it is stopped.
steps() { for k in $(seq "$1" "$2"); do echo "G1 X-$k F300"; done; }
turnover=$(printf 'G21\nG90\nG0 X0 Y0\n%s\n%%msg Turn the part over\nM0\n%s\nG0 X0 Y0' "$(steps 1 30)" "$(steps 31 120)")
probe=$'G21\nG90\nG0 X0 Y0\nG1 X-5 F300\nG38.4 Z-1 F100\nG1 X-10'
folder="$scratch/main/Library/Application Support/Vantrel"
mkdir -p "$folder"
# A fourth, a small square, makes the job of two pieces that runs after an
# alarmed and a stopped run.
square=$'G21\nG90\nG0 X0 Y0\nG1 X4 Y0 F1200\nG1 X4 Y4\nG1 X0 Y4\nG1 X0 Y0\nG0 X0 Y0'
jq -cn --arg t "$turnover" --arg p "$probe" --arg s "$(printf 'G21\nG90\n%s' "$(steps 1 60)")" --arg q "$square" \
  '{macros: [{id: "turnover-1", name: "turnover", content: $t}, {id: "probe-1", name: "probe", content: $p},
    {id: "steps-1", name: "steps", content: $s}, {id: "square-1", name: "square", content: $q}]}' \
  >"$folder/vantrel-config.json"

make_relay_certificate "$scratch"
start_relay "$scratch"
export SSL_CERT_FILE=$scratch/ca.pem
serve main --pairing-at-boot --simulated-machine
B=$base
state=$data/vantrel-core.json
machine=$(curl -sk "$B/api/pair/info" | jq -r .name)
auth() { printf 'Authorization: Bearer %s' "$1"; }

paired=$(curl -sk -X POST -H 'Content-Type: application/json' \
  --data '{"deviceName":"Phone","clientUUID":"uuid-phone"}' "$B/api/pair/request")
phone_id=$(json_field "$paired" deviceId)
phone=$(json_field "$paired" token)
check "the phone is paired ($paired)" [ -n "$phone" -a "$phone" != null ]
declare -A id_of token_of
i=2
for d in watcher away quiet both starter flaky lost dropped; do
  open_window
  read -r id_of[$d] token_of[$d] < <(pair_from "127.0.6.$i" "$d")
  check "$d is paired" [ "${#token_of[$d]}" -gt 8 ]
  i=$((i + 1))
done

# Registered once every device is paired, so that no announcement of a new
# device reaches the relay. The phone runs the jobs and is told all the same.
for d in phone away quiet; do
  k=$(new_key)
  add_key "ok-$d" "$k"
  tok=${token_of[$d]:-$phone}
  events=""
  [ "$d" = quiet ] && events=',"events":{"paused":false,"alarm":false}'
  got=$(curl -sk -o /dev/null -w '%{http_code}' -X PUT -H "$(auth "$tok")" \
    --data "{\"relay\":{\"url\":\"$relay\",\"ticket\":\"ok-$d\"},\"key\":\"$k\"$events}" "$B/api/pair/devices/me/push")
  check "$d registers for push" [ "$got" = 200 ]
done
# Live Activity tickets: start and update; a start ticket alone; an update
# ticket the relay refuses (500); an update and a start ticket the relay has
# forgotten (410).
register_activity() { # register_activity DEVICE BODY
  curl -sk -o /dev/null -w '%{http_code}' -X PUT -H "$(auth "${token_of[$1]}")" --data "$2" \
    "$B/api/pair/devices/me/activity"
}
ticket() { printf '{"url":"%s/base","ticket":"%s"}' "$relay" "$1"; }
check "both tickets" [ "$(register_activity both "{\"start\":$(ticket ok-both-start),\"update\":$(ticket ok-both-update)}")" = 200 ]
check "a start ticket" [ "$(register_activity starter "{\"start\":$(ticket ok-starter)}")" = 200 ]
check "a refused update ticket" [ "$(register_activity flaky "{\"update\":$(ticket fail-flaky)}")" = 200 ]
check "a forgotten update ticket" [ "$(register_activity lost "{\"update\":$(ticket gone-lost)}")" = 200 ]
check "a forgotten start ticket" [ "$(register_activity dropped "{\"start\":$(ticket gone-dropped)}")" = 200 ]

got=$(NODE_PATH="$E2E_DIR/node_modules" node "$E2E_DIR/push/runs.js" "$B" "$phone" "${token_of[watcher]}" \
  turnover-1:paused probe-1:alarm steps-1:stopped)
check "the runs ran: ${got:0:300}" [ "${got:0:1}" = "{" ]
[ "${got:0:1}" = "{" ] || got='{"runs":[],"jobEvents":[[],[]]}'

# The alerts as the apps see them, each once, in the order of the runs; the
# stop is none.
paused_body="Turn the part over. Press ▶ in the app to continue."
# The alarm's message is the machine's text for its alarm code (5: the probe
# found nothing), and the body is that message alone.
alarm_body="Probe fail"
alerts=$(jq -cn --arg m "$machine" --arg p "$paused_body" --arg a "$alarm_body" '[
  {event: "paused", port: "simulator", title: "Action needed on \($m)", body: $p},
  {event: "completed", port: "simulator", title: "Job finished on \($m)", body: "turnover is done."},
  {event: "alarm", port: "simulator", title: "Machine alarm on \($m)", body: $a}] | map(tojson) | join("|")')
for app in 0 1; do
  told=$(jq -r --argjson i $app '.jobEvents[$i] | map(.[0] | to_entries | sort_by(.key) | from_entries) |
    map(tojson) | join("|")' <<<"$got")
  want=$(jq -r 'split("|") | map(fromjson | to_entries | sort_by(.key) | from_entries | tojson) | join("|")' <<<"$alerts")
  check "app $app is told the pause, the end and the alarm, each once ($told)" [ "$told" = "$want" ]
done

# The same texts sealed for each device that takes them.
paused_text=$(jq -cn --arg m "$machine" --arg p "$paused_body" \
  '{title: "Action needed on \($m)", body: $p, event: "paused", machine: $m, message: "Turn the part over"}')
completed_text=$(jq -cn --arg m "$machine" \
  '{title: "Job finished on \($m)", body: "turnover is done.", event: "completed", machine: $m, name: "turnover"}')
alarm_text=$(jq -cn --arg m "$machine" --arg a "$alarm_body" \
  '{title: "Machine alarm on \($m)", body: $a, event: "alarm", machine: $m, message: $a}')
pushes() { relay_lines ".path == \"/v1/push\" and (.body | fromjson | .ticket) == \"$1\""; }
check "the alarm reaches the devices" wait_relay 2 '(.plaintext // "") | contains("\"alarm\"")' 20
check "the quiet device is told the end" wait_relay 1 '.path == "/v1/push" and (.body | fromjson | .ticket) == "ok-quiet"' 30
sleep 1
for d in phone away; do
  check "$d gets the three notifications in order" \
    [ "$(pushes "ok-$d" | jq -r .plaintext | paste -sd'|')" = "$paused_text|$completed_text|$alarm_text" ]
done
check "the quiet device gets only the end" [ "$(pushes ok-quiet | jq -r .plaintext | paste -sd'|')" = "$completed_text" ]
check "only the pause collapses" [ "$(pushes ok-away | jq -r '.body | fromjson | .collapseId // "-"' | paste -sd,)" = "paused,-,-" ]
check "nothing unreadable was pushed" [ "$(relay_lines '.path == "/v1/push" and (has("plaintext") | not)' | wc -l)" = 0 ]
nonces=$(jq -r 'select(.nonce) | .nonce' "$relay_log" | sort)
check "nonces never repeat" [ "$(uniq <<<"$nonces" | wc -l)" = "$(wc -l <<<"$nonces")" ]

# Live Activities. The messages of one ticket, in the order the relay got them.
activity() { relay_lines ".path == \"/v1/activity\" and (.body | fromjson | .ticket) == \"$1\"" | jq -c '.body | fromjson'; }
check "the end of the first run reaches the update ticket" \
  wait_relay 1 '(.body | fromjson | .ticket) == "ok-both-update" and (.body | fromjson | .event) == "end"' 20
both=$(activity ok-both-update)
check "every message goes to the relay's origin, the registered path left out" [ "$(relay_lines '.path | test("activity")' | jq -r .path | sort -u)" = /v1/activity ]
first=$(head -1 <<<"$both")
check "the first update is urgent and running ($first)" \
  [ "$(jq -c '[.event, .urgent, .contentState.phase, has("staleDate"), has("dismissalDate")]' <<<"$first")" = '["update",true,"running",true,false]' ]
check "content state keys in order" \
  [ "$(jq -c '.contentState | keys_unsorted' <<<"$first")" = '["phase","progress","estimatedEnd","reason","tool"]' ]
check "on a spindle, with no reason while running" \
  [ "$(jq -c '[.contentState.tool, .contentState.reason]' <<<"$first")" = '["spindle",null]' ]
updates=$(jq -c 'select(.event == "update")' <<<"$both")
# Between two updates: a phase change is urgent; otherwise the update is not
# urgent and came at least 10 s after the one before (the stale dates are the
# server's clock in seconds plus 300).
cadence=$(jq -sr '[range(1; length) as $i | .[$i - 1] as $a | .[$i] as $b |
  if $a.contentState.phase != $b.contentState.phase then (if $b.urgent then "ok" else "phase change not urgent" end)
  elif $b.urgent then "urgent without a change"
  elif $b.staleDate - $a.staleDate < 10 then "only \($b.staleDate - $a.staleDate) s apart"
  else "ok" end] | map(select(. != "ok")) | join("; ")' <<<"$updates")
check "updates keep their cadence ($cadence)" [ -z "$cadence" ]
check "a timed update came while running" \
  [ "$(jq -s '[.[] | select(.urgent == false and .contentState.phase == "running")] | length' <<<"$updates")" -ge 1 ]
check "an expected end while running" \
  [ "$(jq -s '[.[] | select(.contentState.phase == "running" and (.contentState.estimatedEnd | type) == "number")] | length' <<<"$updates")" -ge 1 ]
check "the phases: running, paused, running" \
  [ "$(jq -sr 'map(.contentState.phase) | reduce .[] as $p ([]; if .[-1] == $p then . else . + [$p] end) | join(",")' <<<"$updates")" = running,paused,running ]
paused=$(jq -c 'select(.contentState.phase == "paused")' <<<"$updates" | head -1)
check "the pause names its reason, no expected end ($paused)" \
  [ "$(jq -c '[.urgent, .contentState.reason, .contentState.estimatedEnd]' <<<"$paused")" = '[true,"M0",null]' ]
end=$(tail -1 <<<"$both")
end_raw=$(relay_lines '(.body | fromjson | .ticket) == "ok-both-update" and (.body | fromjson | .event) == "end"' | head -1)
check "the end is finished at 1.0 ($end)" \
  [ "$(jq -c '[.event, .contentState.phase, .contentState.estimatedEnd, has("urgent"), has("staleDate")]' <<<"$end")" = '["end","finished",null,false,false]' ]
check "progress written as 1.0" contains "$(jq -r .body <<<"$end_raw")" '"progress":1.0'
last_stale=$(jq -s '.[-1].staleDate' <<<"$updates")
dismissal=$(jq .dismissalDate <<<"$end")
received=$(($(jq .at <<<"$end_raw") / 1000))
check "dismissal 900 s after the end ($dismissal, last update $last_stale, received $received)" \
  [ $((dismissal - 900)) -ge $((last_stale - 300)) -a $((dismissal - 900)) -le $((received + 1)) ]
check "a device with both tickets is never started" [ -z "$(activity ok-both-start)" ]
check "the accepted end removed the update ticket" \
  wait_for_state ".paired_devices[] | select(.device_id == \"${id_of[both]}\") | .activity | keys" '["start"]'

# The device with only a start ticket: one start, 15 s or more into the
# activity, running, never urgent, never an end.
starts=$(activity ok-starter)
check "one start for the start ticket ($starts)" \
  [ "$(jq -sc 'map([.event, .contentState.phase, has("urgent"), has("dismissalDate")])' <<<"$starts")" = '[["start","running",false,false]]' ]
check "the start waited 15 s ($(jq .staleDate <<<"$starts") vs $(jq .staleDate <<<"$first"))" \
  [ $(($(jq .staleDate <<<"$starts") - $(jq .staleDate <<<"$first"))) -ge 15 ]

# Refusals: 500 is logged and keeps the ticket; 410 removes the ticket it
# refused and nothing is sent to it again.
check "a refused update is logged" \
  wait_for_line "$log" "Live Activity update refused for device ${id_of[flaky]}: 500 Boom" 30
check "the refused ticket is kept" [ "$(jq -c ".paired_devices[] | select(.device_id == \"${id_of[flaky]}\") | .activity | keys" "$state")" = '["update"]' ]
check "the forgotten update ticket got one message" [ "$(activity gone-lost | wc -l)" = 1 ]
check "and is removed" wait_for_state ".paired_devices[] | select(.device_id == \"${id_of[lost]}\") | has(\"activity\")" false
check "the forgotten start ticket got one start" [ "$(activity gone-dropped | jq -r .event | paste -sd,)" = start ]
check "and is removed" wait_for_state ".paired_devices[] | select(.device_id == \"${id_of[dropped]}\") | has(\"activity\")" false

# The alarm run and the stopped run after it, through the ticket the relay
# refuses: the first update is urgent; the alarm comes urgent without an
# expected end, and the next run's first update is urgent again (a phase
# change); the stop ends the activity "stopped", to be dismissed at once.
check "the stopped run's end reaches the relay" \
  wait_relay 3 '(.body | fromjson | .ticket) == "fail-flaky" and (.body | fromjson | .event) == "end"' 20
later=$(activity fail-flaky | jq -sc '(map(.event) | index("end")) as $e | .[$e + 1:]')
check "the later runs are followed (${later:0:300})" [ "$(jq length <<<"$later")" -ge 3 ]
check "the alarm run's first update is urgent" \
  [ "$(jq -c '.[0] | [.event, .urgent, .contentState.phase]' <<<"$later")" = '["update",true,"running"]' ]
alarm_at=$(jq 'map(.contentState.phase == "alarm") | index(true)' <<<"$later")
check "the alarm update ($(jq -c ".[$alarm_at]" <<<"$later"))" \
  [ "$(jq -c ".[$alarm_at] | [.event, .urgent, .contentState.estimatedEnd]" <<<"$later")" = '["update",true,null]' ]
# The end of the alarmed run, when it is told, keeps showing the alarm.
next=$((alarm_at + 1))
if [ "$(jq -r ".[$next].event" <<<"$later")" = end ]; then
  after=$(jq -c ".[$next]" <<<"$later")
  check "an end after the alarm shows it ($after)" [ "$(jq -r .contentState.phase <<<"$after")" = alarm ]
  check "for 15 minutes" [ $(($(jq .dismissalDate <<<"$after") - $(jq ".[$alarm_at].staleDate" <<<"$later"))) -ge 600 ]
  next=$((next + 1))
fi
check "the next run's first update is urgent ($(jq -c ".[$next]" <<<"$later"))" \
  [ "$(jq -c ".[$next] | [.event, .urgent, .contentState.phase]" <<<"$later")" = '["update",true,"running"]' ]
stopped=$(jq -c '.[-1]' <<<"$later")
stopped_raw=$(relay_lines '(.body | fromjson | .ticket) == "fail-flaky" and (.body | fromjson | .event) == "end"' | tail -1)
check "the stop ends the activity ($stopped)" \
  [ "$(jq -c '[.event, .contentState.phase, .contentState.estimatedEnd, has("staleDate")]' <<<"$stopped")" = '["end","stopped",null,false]' ]
before_stop=$(jq '.[-2].staleDate' <<<"$later")
dismissal=$(jq .dismissalDate <<<"$stopped")
received=$(($(jq .at <<<"$stopped_raw") / 1000))
check "dismissed at once ($dismissal, last update $before_stop, received $received)" \
  [ "$dismissal" -ge $((before_stop - 300)) -a "$dismissal" -le $((received + 1)) ]
check "the stop was not told as an alert" [ "$(grep -c 'INFO jobs: job ' "$log")" = 3 ]

# An alarmed run, its unlock and a stopped run leave nothing behind that the
# next run could take for its own: a job of two pieces then runs to its end,
# told to both apps.
got=$(NODE_PATH="$E2E_DIR/node_modules" node "$E2E_DIR/push/runs.js" "$B" "$phone" "${token_of[watcher]}" \
  probe-1:alarm steps-1:stopped square-1:completed:2)
check "the runs after an alarm ran: ${got:0:300}" [ "${got:0:1}" = "{" ]
check "they ended as asked" \
  [ "$(jq -c '[.runs[].state]' <<<"$got" 2>/dev/null)" = '["interrupted","interrupted","completed"]' ]
for app in 0 1; do
  told=$(jq -c --argjson i $app '.jobEvents[$i] | map(.[0].event | select(. == "alarm" or . == "completed"))' \
    <<<"$got" 2>/dev/null)
  check "app $app is told the alarm and the end of the two pieces ($told)" [ "$told" = '["alarm","completed"]' ]
done

# A grid job of three pieces, run once the runs above have been checked. At
# each piece end both apps get "job:event" with the piece's title and body,
# and every device registered for push gets the same texts sealed with its
# own key (the device that runs the job and the one that turned pauses and
# alarms off included: a piece end cannot be turned off); the Live Activity
# follows the pieces, each new piece updated at once.
# One piece: a square of 4 mm at 240 mm/min in steps of 0.5 mm, some four
# seconds whose lines outnumber what the controller's planner holds.
square() {
  local k
  for k in $(seq 1 8); do echo "G1 X$(jq -n "$k / 2") Y0"; done
  for k in $(seq 1 8); do echo "G1 X4 Y$(jq -n "$k / 2")"; done
  for k in $(seq 7 -1 0); do echo "G1 X$(jq -n "$k / 2") Y4"; done
  for k in $(seq 7 -1 0); do echo "G1 X0 Y$(jq -n "$k / 2")"; done
}
piece_program=$(printf 'G21\nG90\nG0 X0 Y0\nF240\n%s' "$(square)")
got=$(curl -sk -X POST -H "$(auth "$phone")" -H 'Content-Type: application/json' \
  --data "$(jq -cn --arg c "$piece_program" '{name: "pieces", content: $c}')" "$B/api/macros")
check "the piece macro is stored ($got)" [ "$got" = '{"err":null}' ]
pieces_macro=$(curl -sk -H "$(auth "$phone")" "$B/api/macros" | jq -r '.records[] | select(.name == "pieces") | .id')
check "and listed ($pieces_macro)" [ -n "$pieces_macro" ]
check "a fresh update ticket" [ "$(register_activity both "{\"update\":$(ticket ok-pieces)}")" = 200 ]
check "an update ticket the relay refuses as unauthorised" \
  [ "$(register_activity lost "{\"update\":$(ticket unauth-lost)}")" = 200 ]
mark=$(wc -l <"$relay_log")
later_lines() { tail -n +"$((mark + 1))" "$relay_log" | jq -c "select($1)"; }
got=$(NODE_PATH="$E2E_DIR/node_modules" node "$E2E_DIR/push/pieces.js" "$B" "$phone" "${token_of[watcher]}" \
  "$pieces_macro" 3 10)
check "the grid job ran: ${got:0:300}" [ "${got:0:1}" = "{" ]
[ "${got:0:1}" = "{" ] || got='{"jobEvents":[[],[]]}'
# The apps get the four members in ascending order, as every object the
# server composes freely.
piece_alerts=$(jq -cSn --arg m "$machine" '[
  {event: "pieceCompleted", port: "simulator", title: "Piece 1 done on \($m)", body: "Next: piece 2 of 3."},
  {event: "pieceCompleted", port: "simulator", title: "Piece 2 done on \($m)", body: "Next: piece 3 of 3."},
  {event: "completed", port: "simulator", title: "Job finished on \($m)", body: "pieces is done."}]')
for app in 0 1; do
  told=$(jq -c --argjson i $app '[.jobEvents[$i][] | .[0]]' <<<"$got")
  check "app $app is told each piece end and the end, once each ($told)" [ "$told" = "$piece_alerts" ]
done
piece_text() { # piece_text PIECE: the plaintext of that piece's end
  jq -cn --arg m "$machine" --argjson p "$1" \
    '{title: "Piece \($p) done on \($m)", body: "Next: piece \($p + 1) of 3.", event: "pieceCompleted", machine: $m,
      piece: $p, pieceCount: 3}'
}
grid_done=$(jq -cn --arg m "$machine" \
  '{title: "Job finished on \($m)", body: "pieces is done.", event: "completed", machine: $m, name: "pieces"}')
check "the grid job's end reaches the devices" \
  wait_relay 3 '(.plaintext // "") | contains("pieces is done.")' 20
sleep 1
for d in phone away quiet; do
  sealed=$(later_lines ".path == \"/v1/push\" and (.body | fromjson | .ticket) == \"ok-$d\"")
  check "$d gets both piece ends and the end, in order" \
    [ "$(jq -r .plaintext <<<"$sealed" | paste -sd'|')" = "$(piece_text 1)|$(piece_text 2)|$grid_done" ]
  check "$d: a piece end collapses as \"piece\"" \
    [ "$(jq -r '.body | fromjson | .collapseId // "-"' <<<"$sealed" | paste -sd,)" = "piece,piece,-" ]
done
check "nothing unreadable was pushed" [ -z "$(later_lines '.path == "/v1/push" and (has("plaintext") | not)')" ]
nonces=$(jq -r 'select(.nonce) | .nonce' "$relay_log" | sort)
check "nonces still never repeat" [ "$(uniq <<<"$nonces" | wc -l)" = "$(wc -l <<<"$nonces")" ]

check "the grid job's Live Activity ends" \
  wait_relay 1 '(.body | fromjson | .ticket) == "ok-pieces" and (.body | fromjson | .event) == "end"' 20
pieces_la=$(later_lines '.path == "/v1/activity" and (.body | fromjson | .ticket) == "ok-pieces"')
check "sent as the relay wants it" [ "$(jq -r '[.method, .headers["content-type"], .headers["user-agent"],
  (.headers.authorization // "none")] | join("|")' <<<"$pieces_la" | sort -u)" = "POST|application/json|vantrel-core/0.6.0|none" ]
la=$(jq -c '.body | fromjson' <<<"$pieces_la")
la_updates=$(jq -c 'select(.event == "update")' <<<"$la")
check "the first update is urgent" [ "$(head -1 <<<"$la_updates" | jq -c '[.urgent, .contentState.phase]')" = '[true,"running"]' ]
# The pieces each update shows, a change told at once and not urgent; the
# count comes with the piece, and the progress never goes back.
check "the updates follow the pieces 1, 2, 3" [ "$(jq -sr 'map(.contentState.piece // "-") |
  reduce .[] as $p ([]; if .[-1] == $p then . else . + [$p] end) | map(tostring) | join(",") | ltrimstr("-,")' \
  <<<"$la_updates")" = 1,2,3 ]
check "a new piece is not urgent" [ "$(jq -sr '[range(1; length) as $i | select(.[$i].contentState.piece !=
  .[$i - 1].contentState.piece and .[$i - 1].contentState.piece != null) | .[$i].urgent] | map(tostring) | join(",")' \
  <<<"$la_updates")" = false,false ]
check "the count comes with the piece" [ "$(jq -sc 'map(select(.contentState.piece != null) |
  [.contentState.pieceCount, (.contentState | keys_unsorted)]) | unique' <<<"$la_updates")" = \
  '[[3,["phase","progress","estimatedEnd","reason","tool","piece","pieceCount"]]]' ]
check "an update's keys in order" [ "$(jq -sc 'map(keys_unsorted) | unique' <<<"$la_updates")" = \
  '[["ticket","event","contentState","urgent","staleDate"]]' ]
check "the progress never goes back" [ "$(jq -s '[range(1; length) as $i | select(.[$i].contentState.progress <
  .[$i - 1].contentState.progress)] | length' <<<"$la_updates")" = 0 ]
la_end=$(tail -1 <<<"$la")
check "the end shows the last piece, finished at 1.0 ($la_end)" [ "$(jq -c '[.event, keys_unsorted,
  .contentState.phase, .contentState.progress, .contentState.piece, .contentState.pieceCount]' <<<"$la_end")" = \
  '["end",["ticket","event","contentState","dismissalDate"],"finished",1,3,3]' ]
check "a 401 removes the refused ticket" \
  wait_for_state ".paired_devices[] | select(.device_id == \"${id_of[lost]}\") | has(\"activity\")" false
check "which is not sent the end" [ -n "$(later_lines '(.body | fromjson | .ticket) == "unauth-lost"')" -a \
  -z "$(later_lines '(.body | fromjson | .ticket) == "unauth-lost" and (.body | fromjson | .event) == "end"')" ]
check "the accepted end removed the update ticket again" \
  wait_for_state ".paired_devices[] | select(.device_id == \"${id_of[both]}\") | .activity | keys" '["start"]'

finish
