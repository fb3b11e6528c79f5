#!/usr/bin/env bash
# Two apps on the simulated Grbl (job/race.js): the surface map of .cncrc is
# stored and fetched; a run is in the history when its end is told; a jog
# stop ends a probing and the next one works; while a grid job's start is
# made and loaded, the other app's changes and uploads are refused and the
# checked job runs, telling its piece in the sender status; a
# start from the top without a check passes only without warnings. Then an
# orderly stop keeps the served job that has not run: the next start takes it
# up with its program.
# Most of its time goes to the runs of the simulated machine, in real time.
# ctest-cost: 1500
source "$E2E_DIR/lib.sh"
source "$E2E_DIR/http_lib.sh"
source "$E2E_DIR/push/lib.sh"
source "$E2E_DIR/job/lib.sh"

need_node

# A probing of an earlier install, in .cncrc: four points probed in G54.
folder="$scratch/main/Library/Application Support/Vantrel"
mkdir -p "$folder"
jq -cn '{autolevel: {surfaceMap: {
  probePoints: [{x: 0, y: 0}, {x: 10, y: 0}, {x: 0, y: 10}, {x: 10, y: 10}],
  probedPositions: [{x: 0, y: 0, z: 0.1}, {x: 10, y: 0, z: 0.2}, {x: 0, y: 10, z: 0.15}, {x: 10, y: 10, z: 0.3}],
  minZ: 0.1, maxZ: 0.3, probedAt: 1700000000000, probedWith: {wcs: "G54", wco: {x: 0, y: 0, z: 0}}}}}' \
  >"$folder/.cncrc"

serve main --pairing-at-boot --simulated-machine -v
B=$base
pair_phone
open_window
read -r _ other < <(pair_from 127.0.5.2 Tablet)
check "a second device paired" [ "${#other}" -gt 8 ]

got=$(NODE_PATH="$E2E_DIR/node_modules" node "$E2E_DIR/job/race.js" "$base" "$token" "$other" "$log")
check "the apps' steps answered as they should: $got" [ "${got:0:1}" = "{" ]
left=$(json_field "$got" left)
check "the surface map is stored" [ "$(ls "$data/surface-maps" | grep -c '\.json$')" -ge 1 ]

# The orderly stop and the next start.
kill -TERM "$pid"
i=0
while kill -0 "$pid" 2>/dev/null && [ $i -lt 600 ]; do sleep 0.1; i=$((i + 1)); done
check "the server stopped" bash -c "! kill -0 $pid 2>/dev/null"
doc=$data/jobs/$left.json
check "the served job stayed on disk" [ -e "$doc" ]
source_sha=$(jq -r .source.sha256 "$doc" 2>/dev/null)
check "its program stayed on disk" [ -e "$data/programs/$source_sha.gcode" ]
serve main --simulated-machine -v
check "the job is back after the restart" wait_for_line "$log" "the job $left (" 20
check "nothing was forgotten" bash -c "! grep -q 'forgetting the job' '$log'"
check "its program is still there" [ -e "$data/programs/$source_sha.gcode" ]
finish
