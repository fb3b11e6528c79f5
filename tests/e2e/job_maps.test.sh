#!/usr/bin/env bash
# Job routes and requests around a probed surface, from one app on the
# simulated Grbl: the upload's refusals of a missing port, a short SHA-256
# and another port; the history and map routes' refusals; a map probed before
# the job that uses it stays when that job comes, is served and can be named
# by its recipe; the check warns of a newer probing and of a moved work zero;
# a job made from a stored program by its SHA-256; the unload of the served
# job, told to the app, after which only the map of the last probing stays.
source "$E2E_DIR/lib.sh"
source "$E2E_DIR/http_lib.sh"
source "$E2E_DIR/job/lib.sh"

if ! command -v node >/dev/null || [ ! -d "$E2E_DIR/node_modules/socket.io-client" ]; then
  echo "node and the npm packages of tests/e2e are needed (npm ci in tests/e2e)" >&2
  exit 1
fi

serve main --pairing-at-boot --simulated-machine
pair_phone

got=$(NODE_PATH="$E2E_DIR/node_modules" node "$E2E_DIR/job/maps.js" "$base" "$token")
check "the app's steps answered as they should: $got" [ "${got:0:1}" = "{" ]
if [ "${got:0:1}" = "{" ]; then
  second=$(json_field "$got" second)
  unloaded=$(json_field "$got" unloaded)
  check "the unloaded job's file is gone" [ ! -e "$data/jobs/$unloaded.json" -a ! -e "$data/jobs/$unloaded" ]
  check "only the map of the last probing stays ($(ls "$data/surface-maps" | tr '\n' ' '))" \
    [ "$(ls "$data/surface-maps")" = "$second.json" ]
  check "the unload was logged" wait_for_line "$log" "job $unloaded unloaded" 30
fi
check "the refused uploads were not logged as store refusals" [ "$(grep -c 'refused the program' "$log")" = 0 ]
finish
