#!/usr/bin/env bash
# The install of a verified driver update on the real server with its
# simulated machine, from a versioned installation, with nginx over TLS as the
# update service:
# - the gate: a job running on "simulator" refuses the install with
#   "job-active"; after a jog, "recent-manual-activity"; with that
#   acknowledged the install starts (202), the "current" link moves to the new
#   version folder and the status shows the new driver;
# - GET /api/update/local answers 127.0.0.1, ::1 and ::ffff:127.0.0.1 and
#   refuses every other peer, a device token or not.
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/http_lib.sh"
. "$(dirname "$0")/update_lib.sh"
. "$(dirname "$0")/job/lib.sh"
need_node

make_ca
start_nginx
install_versioned main
files=https://127.0.0.1:$nginx_port/files
printf '#!/bin/sh\necho driver 0.7.0\n' >"$www/files/driver-0.7.0"
publish stable 0.7.0 "{\"linux-x64\":{\"driver\":$(entry "$www/files/driver-0.7.0" "$files/driver-0.7.0" 0.7.0)}}"
macro_config main slow-1 slow $'G21\nG90\nG1 X2 F5\nG1 Y2\nG1 X0\nG1 Y0'

wait_state_tries=600
# install [BODY]: "STATUS BODY" of POST /api/update/install.
install() {
  local out
  if [ $# -gt 0 ]; then
    out=$(curl -sk -X POST -H "Authorization: Bearer $token" --data "$1" -w ' %{http_code}' "$base/api/update/install")
  else
    out=$(curl -sk -X POST -H "Authorization: Bearer $token" -w ' %{http_code}' "$base/api/update/install")
  fi
  printf '%s %s' "${out##* }" "${out% *}"
}
local_blocker() { curl -sk "$base/api/update/local" | jq -r '.blocker.code // "none"'; }

SERVE_PROGRAM=$program serve main --pairing-at-boot --simulated-machine
pair_phone
r=$(install)
check "nothing staged: 409 ($r)" [ "${r%% *}" = 409 ]
check "nothing staged: the refusal" [ "$(jq -c '[.error, .reason, .update.state]' <<<"${r#* }")" = '["nothing-to-install","no verified update is ready","idle"]' ]
check "no token: 401" [ "$(status_of -X POST "$base/api/update/install")" = 401 ]
api POST /api/update/check >/dev/null
s=$(wait_state ready)
check "staged ($s)" [ "$(json_field "$s" state)" = ready ]
r=$(install '{"acknowledge":"recent-manual-activity"}')
check "acknowledge as a string: 400 ($r)" [ "${r%% *}" = 400 ]
# The simulated machine counts as idle only once it has connected, which on a
# busy machine can take a while after the server started.
for _ in $(seq 600); do [ "$(local_blocker)" = none ] && break; sleep 0.1; done
check "the local answer while idle" [ "$(curl -sk "$base/api/update/local" | jq -c .)" = '{"blocker":null,"handover":null}' ]

# A job runs: refused, even with the activity acknowledged.
got=$(PORT_NAME=simulator NODE_PATH="$E2E_DIR/node_modules" node "$E2E_DIR/job/running.js" "$base" "$token" slow-1)
id=$(jq -r .id <<<"$got" 2>/dev/null)
check "the job runs: $got" [ -n "$id" -a "$id" != null ]
r=$(install '{"acknowledge":["recent-manual-activity","job-active"]}')
check "a job running: 409 ($r)" [ "${r%% *}" = 409 ]
body=${r#* }
check "a job running: job-active" [ "$(jq -r '.error + "|" + .reason + "|" + .update.state' <<<"$body")" = "job-active|a job is running or paused|ready" ]
check "the local answer names the job" [ "$(local_blocker)" = job-active ]
check "nothing switched" [ "$(readlink "$root/current")" = versions/0.6.0 ]
kill "$pid"
wait "$pid" 2>/dev/null

# A new start: the job is gone; the staged files are found and checked again.
SERVE_PROGRAM=$program serve main --simulated-machine
api POST /api/update/check >/dev/null
s=$(wait_state ready)
check "staged again ($s)" [ "$(json_field "$s" state)" = ready ]
check "jogged" [ "$(NODE_PATH="$E2E_DIR/node_modules" node "$E2E_DIR/update/jog.js" "$base" "$token")" = ok ]
for _ in $(seq 200); do [ "$(local_blocker)" = recent-manual-activity ] && break; sleep 0.1; done
check "the local answer names the jog" [ "$(local_blocker)" = recent-manual-activity ]
r=$(install)
check "after a jog: 409 ($r)" [ "${r%% *}" = 409 ]
check "after a jog: recent-manual-activity" [ "$(jq -r '.error + "|" + .reason' <<<"${r#* }")" = "recent-manual-activity|the machine was used by hand moments ago" ]
r=$(install '{"acknowledge":["recent-manual-activity"]}')
check "acknowledged: 202 ($r)" [ "${r%% *}" = 202 ]
check "acknowledged: installing" [ "$(jq -r .state <<<"${r#* }")" = installing ]
r2=$(install '{"acknowledge":["recent-manual-activity"]}')
check "a second install meanwhile: busy ($r2)" [ "$(jq -r .error <<<"${r2#* }")" = busy ]
s=$(wait_state idle)
check "installed ($s)" [ "$(json_field "$s" state)" = idle ]
check "current moved" [ "$(readlink "$root/current")" = versions/0.7.0 ]
check "the new driver is in place" cmp -s "$www/files/driver-0.7.0" "$root/current/vantrel-driver"
check "the core is the same file" [ "$(stat -c %i "$root/versions/0.6.0/vantrel-core")" = "$(stat -c %i "$root/versions/0.7.0/vantrel-core")" ]
check "the status shows it" [ "$(jq -c .installed <<<"$s")" = '{"components":{"core":"0.6.0","driver":"0.7.0"},"version":"0.7.0"}' ]
check "logged" grep -q "update 0.7.0 installed" "$log"
check "no pending install recorded" [ "$(jq -r '.installing // "none"' "$data/vantrel-update.json")" = none ]
kill "$pid"
wait "$pid" 2>/dev/null

# The local route from every loopback form, and from the machine's own LAN
# address (with a device token too): refused there.
home=$scratch/local
mkdir -p "$home"
log=$scratch/local.log
HOME=$home "$VANTREL_CORE" --no-discovery --update-url "$UPDATE_URL" --host :: -p 0 --pairing-at-boot --simulated-machine -vv 2>"$log" &
pid=$!
pids+=("$pid")
wait_for_line "$log" "listening at" 120 || { echo "no server: $(cat "$log")" >&2; exit 1; }
lport=$(grep -o 'listening at [a-z]*://[^ ]*' "$log" | head -1 | sed 's/.*://')
lan=$(ip -4 -o addr show scope global 2>/dev/null | awk '{print $4}' | cut -d/ -f1 | head -1)
ltoken=$(curl -sk -X POST --data '{"deviceName":"Phone","clientUUID":"uuid-l"}' "https://127.0.0.1:$lport/api/pair/request" | jq -r .token)
for peer in "127.0.0.1|https://127.0.0.1:$lport" "::1|https://[::1]:$lport" "::ffff:127.0.0.1|https://[::ffff:127.0.0.1]:$lport"; do
  # The machine's own state is not what is asked here: only that the
  # route answers, with its two members and no hand-over.
  answer=$(curl -sk -g -w ' %{http_code}' "${peer#*|}/api/update/local")
  check "local from ${peer%%|*} ($answer)" [ "${answer##* }" = 200 -a "$(jq -c '[keys, .handover]' <<<"${answer% *}")" = '[["blocker","handover"],null]' ]
done
if [ -n "$lan" ]; then
  check "local from $lan: 401" [ "$(status_of "https://$lan:$lport/api/update/local")" = 401 ]
  check "local from $lan with a token: 401" [ "$(status_of -H "Authorization: Bearer $ltoken" "https://$lan:$lport/api/update/local")" = 401 ]
  check "the refusal's text" [ "$(curl -sk "https://$lan:$lport/api/update/local")" = Unauthorized ]
else
  echo "no LAN address: the refusal of other peers is not tried" >&2
fi

echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
