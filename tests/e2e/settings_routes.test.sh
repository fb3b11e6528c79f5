#!/usr/bin/env bash
# The stored configuration end to end on the simulated Grbl: machine settings
# reaching a second app, tool-change keys, macro create/list/read/update/delete
# and a macro run, autolevel probing with its kept map, a failed save that
# leaves everything as it was (also after a restart), and the watch folder.
source "$E2E_DIR/lib.sh"
source "$E2E_DIR/http_lib.sh"

need_node

serve main --pairing-at-boot --simulated-machine
pair_phone
app() { NODE_PATH="$E2E_DIR/node_modules" node "$E2E_DIR/settings/app.js" "$@"; }

# call METHOD PATH [BODY]: sets $code and $body.
call() {
  local args=(-sk -o "$scratch/body" -w '%{http_code}' -X "$1" -H "Authorization: Bearer $token")
  [ $# -ge 3 ] && args+=(-H 'Content-Type: application/json' --data-binary "$3")
  code=$(curl "${args[@]}" "$base$2")
  body=$(cat "$scratch/body")
}
# expect NAME METHOD PATH BODY STATUS REPLY
expect() {
  local name=$1 want_code=$5 want_body=$6
  if [ -n "$4" ]; then call "$2" "$3" "$4"; else call "$2" "$3"; fi
  check "$name: $code $body" [ "$code" = "$want_code" -a "$body" = "$want_body" ]
}

# Machine settings: a second app hears of the change.
app listen "$base" "$token" >"$scratch/listen" &
listener=$!
pids+=("$listener")
check "the second app is connected" wait_for_line "$scratch/listen" ready 20
expect "PUT laser" PUT /api/machine/settings/laser '{"value":{"power":80,"materials":["ply"]}}' 200 '{"key":"laser"}'
wait "$listener"
check "the second app got machine:settings ($(cat "$scratch/listen"))" \
  [ "$(tail -1 "$scratch/listen")" = '[{"key":"laser","value":{"materials":["ply"],"power":80}}]' ]
expect "GET settings" GET /api/machine/settings '' 200 '{"settings":{"laser":{"materials":["ply"],"power":80}}}'
expect "an unknown key" PUT /api/machine/settings/Jog '{"value":1}' 404 '{"msg":"Unknown machine setting: Jog"}'
expect "no value" PUT /api/machine/settings/jog '{}' 400 '{"msg":"The \"value\" field is required"}'
big=$(printf '{"value":"%s"}' "$(head -c 65535 /dev/zero | tr '\0' a)")
expect "a value over 65536 bytes" PUT /api/machine/settings/wcsLabels "$big" 413 '{"msg":"The value of wcsLabels is too large"}'
expect "a bad job dwell" PUT /api/machine/settings/job '{"value":{"version":1,"linkMachineZ":-5,"spindleDwellSeconds":61}}' \
  400 '{"msg":"The spindle dwell goes from 0 to 60 seconds"}'

# Tool-change settings.
expect "no tool settings yet" GET /api/tool '' 200 ''
expect "invalid tool keys, sorted" POST /api/tool '{"toolChangePolicy":2,"zeta":1,"Foo":2,"toolchangex":3}' \
  400 '{"msg":"Invalid keys specified: Foo, toolchangex, zeta"}'
expect "still no tool settings" GET /api/tool '' 200 ''
expect "tool settings" POST /api/tool '{"toolChangePolicy":2,"touchPlateHeight":"12.5"}' 200 '{"err":false}'
expect "tool settings read back" GET /api/tool '' 200 '{"toolChangePolicy":2,"touchPlateHeight":"12.5"}'

# Macros.
expect "a macro without a name" POST /api/macros '{}' 400 '{"msg":"The \"name\" parameter must not be empty"}'
expect "a macro without content" POST /api/macros '{"name":"Square"}' 400 '{"msg":"The \"content\" parameter must not be empty"}'
head -c 2200000 /dev/zero | tr '\0' a >"$scratch/huge"
code=$(curl -sk -o /dev/null -w '%{http_code}' -X POST -H "Authorization: Bearer $token" \
  -H 'Content-Type: application/json' --data-binary "@$scratch/huge" "$base/api/macros")
check "a body over 2 MiB is 413 ($code)" [ "$code" = 413 ]
expect "a macro" POST /api/macros '{"name":"Square","content":"G21\nG90\nG0 X1 Y1\nG0 X0 Y0\nG91"}' 200 '{"err":null}'
call GET /api/macros
id=$(printf '%s' "$body" | jq -r '.records[0].id')
check "the list holds it ($body)" matches "$id" '^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$'
call GET "/api/macros/$id"
check "read ($body)" [ "$(printf '%s' "$body" | jq -c '[.name, .content]')" = '["Square","G21\nG90\nG0 X1 Y1\nG0 X0 Y0\nG91"]' ]
expect "update" PUT "/api/macros/$id" '{"name":"Box"}' 200 '{"err":null}'
call GET "/api/macros/$id"
check "renamed ($body)" [ "$(printf '%s' "$body" | jq -r .name)" = Box ]
expect "read an unknown macro" GET /api/macros/nope '' 404 '{"msg":"Not found"}'
expect "update an unknown macro" PUT /api/macros/nope '{"name":"x"}' 404 '{"msg":"Not found"}'
expect "delete an unknown macro" DELETE /api/macros/nope '' 404 '{"msg":"Not found"}'
ran=$(app macro "$base" "$token" "$id" | tail -1)
check "the macro reached the simulator line by line ($ran)" [ "$ran" = '["G21","G90","G0 X1 Y1","G0 X0 Y0","G91"]' ]
expect "a second macro" POST /api/macros '{"name":"Two","content":"G0 X0"}' 200 '{"err":null}'
call GET /api/macros
two=$(printf '%s' "$body" | jq -r '.records[1].id')
expect "delete" DELETE "/api/macros/$two" '' 200 '{"err":null}'
expect "deleted" GET "/api/macros/$two" '' 404 '{"msg":"Not found"}'

# Autolevel on the simulator: a 3 x 2 grid, its map kept under its fingerprint.
# The simulated surface lies at work Z 0.
grid='{"clearanceZ":5,"startZ":2,"endZ":-3,"feedrate":3000,"startX":0,"endX":10,"stepX":5,"startY":0,"endY":5,"stepY":5}'
probed=$(app autolevel "$base" "$token" "$grid" | tail -1)
names=$(printf '%s' "$probed" | jq -c .names)
check "six updates, the completion and the map ($probed)" \
  [ "$names" = '["autolevel:update","autolevel:update","autolevel:update","autolevel:update","autolevel:update","autolevel:update","autolevel:complete","autolevel:map"]' ]
fingerprint=$(printf '%s' "$probed" | jq -r .map.fingerprint)
check "the map is kept as surface-maps/$fingerprint.json" [ -f "$data/surface-maps/$fingerprint.json" ]
check "the configuration file holds the surfaceMap" grep -qF '"surfaceMap": {' "$data/vantrel-config.json"
check "six positions at the surface ($probed)" \
  [ "$(printf '%s' "$probed" | jq -c '[.map.positions[].z] | unique')" = '[0]' ]
cp "$data/vantrel-config.json" "$scratch/config-probed"
# A probe that finds nothing fails the session: nothing new is kept.
missing='{"clearanceZ":5,"startZ":3,"endZ":1,"feedrate":3000,"endX":5,"stepX":5}'
missed=$(app autolevel "$base" "$token" "$missing" | tail -1)
check "a probe error ends the session failed ($missed)" \
  matches "$(printf '%s' "$missed" | jq -r .error.message)" '^Autolevel probing failed at point 0: ALARM:5'
check "the kept map is unchanged" cmp -s "$data/vantrel-config.json" "$scratch/config-probed"
check "no other map is kept" [ "$(ls "$data/surface-maps" | wc -l)" = 1 ]

# A failed save changes nothing, in memory and after a restart. Folders in
# the way of the temporary files make every save fail, also for root.
cp "$data/vantrel-config.json" "$scratch/config-before"
call GET /api/machine/settings
settings_before=$body
call GET /api/macros
macros_before=$body
block_saves "$data/vantrel-config.json"
call PUT /api/machine/settings/laser '{"value":{"power":5}}'
check "a setting not saved ($code $body)" [ "$code" = 500 ] && matches "$body" '^\{"msg":"Cannot save the machine settings: .+"\}$'
call POST /api/tool '{"toolChangePolicy":3}'
check "tool settings not saved ($code $body)" [ "$code" = 500 ] && matches "$body" '^\{"msg":"Cannot save the tool settings: .+"\}$'
call POST /api/macros '{"name":"Lost","content":"G0 X0"}'
check "a macro not saved ($code $body)" [ "$code" = 500 ] && matches "$body" '^\{"msg":"Cannot save the macros: .+"\}$'
call PUT "/api/macros/$id" '{"name":"Lost"}'
check "a macro update not saved ($code)" [ "$code" = 500 ]
call DELETE "/api/macros/$id"
check "a macro delete not saved ($code)" [ "$code" = 500 ]
expect "settings as before" GET /api/machine/settings '' 200 "$settings_before"
expect "macros as before" GET /api/macros '' 200 "$macros_before"
expect "tool settings as before" GET /api/tool '' 200 '{"toolChangePolicy":2,"touchPlateHeight":"12.5"}'
unblock_saves "$data/vantrel-config.json"
check "the file is untouched" cmp -s "$data/vantrel-config.json" "$scratch/config-before"
kill -TERM "$pid"
wait "$pid"
rm -f "$log"  # so that the old "listening at" is not taken for the new one
serve main --simulated-machine
expect "settings after a restart" GET /api/machine/settings '' 200 "$settings_before"
expect "macros after a restart" GET /api/macros '' 200 "$macros_before"
expect "tool settings after a restart" GET /api/tool '' 200 '{"toolChangePolicy":2,"touchPlateHeight":"12.5"}'

# The watch folder: the default folder in the home, listing and opening, and
# no way out of it.
watch="$scratch/main/Vantrel"
check "the default watch folder was made" [ -d "$watch" ]
expect "watch status" GET /api/watch/status '' 200 '{"configured":true}'
mkdir -p "$watch/sub"
printf 'G0 X1\n' >"$watch/sub/part.nc"
printf 'secret\n' >"$scratch/main/outside.nc"
ln -s "$scratch/main/outside.nc" "$watch/link.nc"
call GET '/api/watch/files?path=sub'
check "listing ($body)" [ "$(printf '%s' "$body" | jq -c '[.path, .configured, [.files[] | .name, .type, .size]]')" = '["sub",true,["part.nc","f",6]]' ]
call POST /api/watch/files '{"path":""}'
check "the outside link is not listed ($body)" [ "$(printf '%s' "$body" | jq -c '[.files[].name]')" = '["sub"]' ]
expect "a file" GET '/api/watch/file?file=sub/part.nc' '' 200 'G0 X1'
for t in '../outside.nc' 'sub/../../outside.nc' "$scratch/main/outside.nc" 'link.nc' 'sub' '..\outside.nc' 'sub/part.nc%00x'; do
  enc=$(jq -rn --arg v "$t" '$v | @uri' | sed 's/%2500/%00/')
  expect "refused: $t" GET "/api/watch/file?file=$enc" '' 404 '{"msg":"File not found"}'
done
finish
