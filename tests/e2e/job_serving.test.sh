#!/usr/bin/env bash
# A whole job from an app on the simulated Grbl: a job made from a file of
# the watch folder, replaced by one made from a macro, a grid added, refusals for a stale revision, a wrong checksum, a missing
# check and a change while it runs; the start with the check's fingerprint;
# the machine receives every product line once and in order; the run ends
# "completed" in the job and in the history. Its end is told as a job event to
# both connected apps, the running one and one that only watches, and as one
# notification, through the fake relay, to a device that is registered for
# push but not connected. The finished run makes a job again from the
# history, with one of its two pieces.
source "$E2E_DIR/lib.sh"
source "$E2E_DIR/http_lib.sh"
source "$E2E_DIR/push/lib.sh"
source "$E2E_DIR/job/lib.sh"

need_node

# The program comes as a macro of the machine configuration: small moves,
# well inside the simulated machine's travel.
program=$'G21\nG90\nG0 X0 Y0\nG1 X4 Y0 F3000\nG1 X4 Y4\nG1 X0 Y4\nG1 X0 Y0\nG0 X0 Y0'
macro=square-1
macro_config main "$macro" square "$program"
mkdir -p "$scratch/watched/parts"
printf 'G21\nG90\nG0 X1 Y1\nG1 X2 Y2 F600\n' >"$scratch/watched/parts/small.nc"

make_relay_certificate "$scratch"
start_relay "$scratch"
export SSL_CERT_FILE=$scratch/ca.pem
serve main --pairing-at-boot --simulated-machine -v --watch-directory "$scratch/watched"
B=$base
machine=$(curl -sk "$B/api/pair/info" | jq -r .name)
pair_phone
open_window
read -r _ watcher < <(pair_from 127.0.5.2 Watcher)
open_window
read -r away_id away < <(pair_from 127.0.5.3 Away)
check "two more devices paired" [ "${#watcher}" -gt 8 -a "${#away}" -gt 8 ]
# Registered once every device is paired, so that no announcement of a new
# device reaches the relay.
away_key=$(new_key)
add_key ok-away "$away_key"
check "the device away registers for push" [ "$(register_push "$away" ok-away "$away_key")" = 200 ]

got=$(NODE_PATH="$E2E_DIR/node_modules" node "$E2E_DIR/job/run.js" "$base" "$token" "$macro" "$watcher" \
  parts/small.nc)
check "the job ran: $got" [ "${got:0:1}" = "{" ]
checksum=$(json_field "$got" checksum)
id=$(json_field "$got" id)

# The end as the alert rules tell it: the job's name is the macro's.
alert=$(jq -cSn --arg m "$machine" '{event: "completed", port: "simulator", title: "Job finished on \($m)",
  body: "square is done."}')
for app in 0 1; do
  told=$(jq -cS --argjson i $app '.jobEvents[$i] // [] | map(select(.[0].event == "completed"))' <<<"$got")
  check "app $app is told the end once, as the alert ($told)" [ "$told" = "[[$alert]]" ]
done
notification=$(jq -cn --arg m "$machine" '{title: "Job finished on \($m)", body: "square is done.",
  event: "completed", machine: $m, name: "square"}')
check "the device away is notified" wait_relay 1 '(.plaintext // "") | contains("\"completed\"")' 30
sleep 1
sent=$(relay_lines '(.plaintext // "") | contains("\"completed\"")')
check "once, for the device away ($sent)" [ "$(jq -r '.body | fromjson | .ticket' <<<"$sent")" = ok-away ]
check "its plaintext is the alert ($(jq -r .plaintext <<<"$sent"))" \
  [ "$(jq -r .plaintext <<<"$sent")" = "$notification" ]
check "nothing unreadable reached the relay" [ "$(relay_lines '(has("plaintext") | not)' | wc -l)" = 0 ]

product=$(find "$scratch/main" -name "$checksum.gcode" | head -1)
check "the product is stored ($checksum)" [ -n "$product" ]
if [ -n "$product" ]; then
  check "the product's name is its SHA-256" [ "$(sha256sum "$product" | cut -d' ' -f1)" = "$checksum" ]
  # What the machine was sent, in order: the written lines the server logs,
  # from the first product line on, without its own status polls.
  written_lines "$log" >"$scratch/written"
  sent_form "$product" >"$scratch/product"
  first=$(head -1 "$scratch/product")
  awk -v first="$first" 'found || $0 == first { found = 1; print }' "$scratch/written" \
    | head -n "$(wc -l <"$scratch/product")" >"$scratch/sent"
  check "the machine received every product line once and in order" \
    [ "$(sha256sum <"$scratch/sent")" = "$(sha256sum <"$scratch/product")" ]
  check "the product holds both pieces" grep -qF "G1 X16 Y4" "$scratch/product"
fi

index=$(find "$scratch/main" -path '*history/index.json' | head -1)
check "the history has an index" wait_for_line "$index" '"completed"' 30
if [ -n "$index" ]; then
  record=$(dirname "$index")/jobs
  check "the history record is the completed job" grep -rqF "\"$id\"" "$record"
fi
check "the start was logged" grep -qF "starting the job $id revision 2" "$log"
check "the job of the watched file was made from it" grep -qF "created for parts/small.nc" "$log"
check "the watch folder is only read" [ "$(ls -A "$scratch/watched" "$scratch/watched/parts" | tr '\n' ' ')" = \
  "$scratch/watched: parts  $scratch/watched/parts: small.nc " ]

# The finished run, made a job again with only its second piece.
run_id=$(curl -sk -H "Authorization: Bearer $token" "$base/api/jobs" | jq -r '.jobs[0].id')
again=$(NODE_PATH="$E2E_DIR/node_modules" node "$E2E_DIR/job/ask.js" "$base" "$token" job:create \
  "$(jq -cn --arg id "$run_id" '{port: "simulator", from: {kind: "history", id: $id, pieces: [2]}}')" \
  job:create "$(jq -cn --arg id "$run_id" '{port: "simulator", from: {kind: "history", id: $id, pieces: [3]}}')")
made=$(head -1 <<<"$again")
check "a job is made from the history ($made)" matches "$made" '^\[null,\{"id":"[0-9a-f-]{36}","revision":1\}\]$'
check "a piece the run did not have is refused ($(tail -1 <<<"$again"))" \
  [ "$(tail -1 <<<"$again")" = '[{"code":"invalidRequest","message":"This job has no piece 3."}]' ]
new_id=$(jq -r '.[1].id' <<<"$made")
doc=$data/jobs/$new_id.json
check "the new job is saved" wait_for_line "$doc" "$new_id" 30
if [ -e "$doc" ]; then
  check "named as the run, from the history ($(jq -c '[.name, .source.origin]' "$doc"))" \
    [ "$(jq -c '[.name, .source.origin]' "$doc")" = "$(jq -cn --arg id "$run_id" '["square", {id: $id, kind: "history"}]')" ]
  check "its grid keeps only the second cell ($(jq -c '.recipe.operations[0].params.kept' "$doc"))" \
    [ "$(jq -c '.recipe.operations[0].params.kept' "$doc")" = '[[2,1]]' ]
fi
finish
