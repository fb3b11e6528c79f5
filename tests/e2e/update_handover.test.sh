#!/usr/bin/env bash
# The install of a macOS app update through the real server's install route:
# the fake app bundle under $T/Applications holds the test programs (macOS
# apps run by the stand-in tools of tests/tools), nginx over TLS serves the
# signed release, the fake relay hears the outcome notices.
# - An app sealed by another team: refused, nothing unpacked left in the
#   staging folder, the failure recorded, the installed app untouched.
# - A read-only Applications folder (a read-only bind mount in a mount
#   namespace of the server's own, which stops root too): needs-admin.
# - A hand-over whose stop the stand-in launchd never finishes: a second
#   install meanwhile is refused (409 busy) and the local route names the
#   update being handed over. The helper killed there, before its switch:
#   the next start runs 0.6.0 and tells "Server update cancelled".
# - The helper killed (-9) between its switch and its verdict, while it
#   waits for the new server to prove itself: the new server, running
#   0.7.0, tells "Server updated" once, as no helper is left to roll back.
source "$E2E_DIR/lib.sh"
source "$E2E_DIR/http_lib.sh"
source "$E2E_DIR/update_lib.sh"
source "$E2E_DIR/push/lib.sh"
source "$E2E_DIR/handover_lib.sh"
trap 'stop_agents; cleanup' EXIT
need_node --bare

make_ca
start_nginx
mkdir -p "$scratch/relay"
make_relay_certificate "$scratch/relay"
start_relay "$scratch/relay"
cat "$ca" "$scratch/relay/ca.pem" >"$scratch/both-ca.pem"
export SSL_CERT_FILE=$scratch/both-ca.pem
files=https://127.0.0.1:$nginx_port/files
team=V4NTR3L5RV

# release NAME TEAM CORE: publishes 0.7.0 for macos-arm64 as the zip of an
# app bundle whose vantrel-core is CORE, sealed for TEAM as the stand-in
# codesign reads it.
release() {
  local name=$1 seal_team=$2 core=$3 dir=$scratch/release-$1
  rm -rf "$dir"
  make_bundle "$dir/Vantrel Server.app" "$core" 0.7.0
  python3 - "$dir" "Vantrel Server.app" "$seal_team" "$www/files/$name.zip" <<'PY'
import hashlib, json, os, sys, zipfile
top, app, team, out = sys.argv[1:]
root = os.path.join(top, app)
sealed = {}
for d, _, names in os.walk(root):
    for n in names:
        full = os.path.join(d, n)
        with open(full, "rb") as f:
            sealed[os.path.relpath(full, root)] = hashlib.sha256(f.read()).hexdigest()
os.makedirs(os.path.join(root, "Contents", "_CodeSignature"))
with open(os.path.join(root, "Contents", "_CodeSignature", "seal.json"), "w") as f:
    json.dump({"identifier": "app.vantrel.server", "team": team, "files": sealed}, f)
with zipfile.ZipFile(out, "w", zipfile.ZIP_STORED) as z:
    for d, _, names in os.walk(root):
        for n in names:
            full = os.path.join(d, n)
            info = zipfile.ZipInfo.from_file(full, os.path.relpath(full, top))
            with open(full, "rb") as f:
                z.writestr(info, f.read())
PY
  publish stable 0.7.0 "{\"macos-arm64\":{\"app\":$(entry "$www/files/$name.zip" "$files/$name.zip" 0.7.0)}}"
}

# install: "STATUS BODY" of POST /api/update/install.
install() {
  local out
  out=$(curl -sk -X POST -H "Authorization: Bearer $token" -w ' %{http_code}' "$base/api/update/install")
  printf '%s %s' "${out##* }" "${out% *}"
}
# The download of the real program takes its time.
wait_state_tries=1800
wait_until() {
  local limit=$1 i=0
  shift
  while ! "$@"; do
    [ $i -ge $((limit * 10)) ] && return 1
    sleep 0.1
    i=$((i + 1))
  done
}
failed_of() { jq -r '[.failed[]? | .version + "|" + .reason] | join(" ")' "$1" 2>/dev/null; }
# helper_pid UPDATE-FOLDER: the update helper running on that folder's plan.
helper_pid() {
  ps -eo pid=,args= | awk -v c="$1/helper/vantrel-core update-apply --plan $1/plan.json" \
    '{ p = $1; sub(/^ *[0-9]+ +/, "") } $0 == c { print p }'
}
core="$bundle/Contents/MacOS/vantrel-core"
make_bundle "$bundle" "$VANTREL_CORE_STANDIN" 0.6.0

# 1. Sealed by another team: refused in the install task.
printf '#!/bin/sh\necho 0.7.0\n' >"$scratch/small-core"
release small WR0NGT3AM1 "$scratch/small-core"
SERVE_PROGRAM=$core serve team --pairing-at-boot
pair_phone
api POST /api/update/check >/dev/null
s=$(wait_state ready)
check "team: staged ($s)" [ "$(json_field "$s" state)" = ready ]
r=$(install)
check "team: the install starts ($r)" [ "${r%% *}" = 202 ]
s=$(wait_state failed)
why="the downloaded app was refused: the app is not signed by team $team (WR0NGT3AM1)"
check "team: failed ($s)" [ "$(json_field "$s" state)" = failed ]
check "team: the reason" [ "$(json_field "$s" lastError)" = "$why" ]
check "team: recorded as failed" [ "$(failed_of "$data/vantrel-update.json")" = "0.7.0|$why" ]
check "team: logged as refused" grep -qF "update 0.7.0 refused: $why" "$log"
check "team: nothing unpacked left" [ ! -e "$data/update/staging/0.7.0/unpacked" ]
check "team: the staging folder has no app" [ -z "$(find "$data/update/staging" -name '*.app' 2>/dev/null)" ]
check "team: no plan written" [ ! -e "$data/update/plan.json" ]
check "team: the installed app untouched" cmp -s "$core" "$VANTREL_CORE_STANDIN"
check "team: still version 0.6.0" grep -q "<string>0.6.0</string>" "$bundle/Contents/Info.plist"
kill "$pid"
wait "$pid" 2>/dev/null

# 2. A read-only Applications folder: the write test of the bundle's folder
# fails with EROFS, for root as for anyone.
if unshare -m --propagation private true 2>/dev/null; then
  cat >"$scratch/read-only" <<'SH'
#!/bin/sh
# read-only FOLDER PROBE COMMAND...: COMMAND in a mount namespace of its own
# where FOLDER is a read-only bind mount of itself; PROBE receives what a
# write into FOLDER gave there.
exec unshare -m --propagation private sh -c '
  folder=$1 probe=$2
  shift 2
  mount --bind "$folder" "$folder" && mount -o remount,ro,bind "$folder" "$folder" || exit 97
  touch "$folder/.probe" 2>"$probe" && echo "written" >"$probe"
  exec "$@"' sh "$@"
SH
  chmod 755 "$scratch/read-only"
  SERVE_WRAPPER="$scratch/read-only $T/Applications $scratch/probe" SERVE_PROGRAM=$core \
    serve readonly --pairing-at-boot
  check "read-only: a write there fails ($(cat "$scratch/probe"))" grep -q "Read-only file system" "$scratch/probe"
  pair_phone
  api POST /api/update/check >/dev/null
  s=$(wait_state ready)
  check "read-only: staged ($s)" [ "$(json_field "$s" state)" = ready ]
  r=$(install)
  check "read-only: 409 ($r)" [ "${r%% *}" = 409 ]
  admin="needs-admin: $bundle cannot be replaced by this user; install the new version from the dmg"
  check "read-only: needs-admin" [ "$(jq -r '.error + "|" + .reason' <<<"${r#* }")" = "needs-admin|$admin" ]
  check "read-only: the status says so" [ "$(jq -r '.update.state + "|" + .update.lastError' <<<"${r#* }")" = "needs-admin|$admin" ]
  check "read-only: nothing unpacked" [ ! -e "$data/update/staging/0.7.0/unpacked" ]
  check "read-only: the outside world is writable" touch "$T/Applications/.probe"
  rm -f "$T/Applications/.probe"
  kill "$pid"
  wait "$pid" 2>/dev/null
else
  echo "no mount namespace can be made here: the read-only Applications folder is not tried" >&2
fi

# 3. The real hand-over of the agent, from 0.6.0 to the 0.7.0 program.
release good "$team" "$VANTREL_CORE_NEXT"
data=$T/data
update=$data/update
port=$(free_port)
base=http://127.0.0.1:$port
B=$base
log=$HOME/Library/Logs/Vantrel/server.log
"$core" --config "$data/.cncrc" --port "$port" --host 127.0.0.1 --no-discovery --no-tls --pairing-at-boot \
  --update-url "$UPDATE_URL" service install >"$T/install.out" 2>&1 || fail "service install: $(cat "$T/install.out")"
check "agent: 0.6.0 answers" wait_version "$port" 0.6.0 120
machine=$(curl -s "$base/api/pair/info" | jq -r .name)
pair_phone
K=$(new_key)
add_key ticket-phone "$K"
check "push registered" [ "$(register_push "$token" ticket-phone "$K")" = 200 ]
api POST /api/update/check >/dev/null
s=$(wait_state ready)
check "agent: staged ($s)" [ "$(json_field "$s" state)" = ready ]

# A launchd that does not stop the server holds the helper in its stop wait.
touch "$HOME/.launchd-standin/bootout-ignored"
calls=$(wc -l <"$HOME/.launchd-standin/calls.log")
r=$(install)
check "held: the install starts ($r)" [ "${r%% *}" = 202 ]
check "held: the helper runs" wait_for_line "$update/update-apply.log" "replacing 0.6.0 by 0.7.0" 120
check "held: bootout asked" wait_until 60 bash -c \
  "tail -n +$((calls + 1)) '$HOME/.launchd-standin/calls.log' | grep -qx 'bootout gui/$uid/$label'"
helper=$(helper_pid "$update")
check "held: one helper ($helper)" [ -n "$helper" -a "$(wc -w <<<"$helper")" = 1 ]
check "held: the plan is private" [ "$(stat -c %a "$update/plan.json")" = 600 ]
check "held: the plan's members in order" [ "$(jq -c keys_unsorted "$update/plan.json")" = \
  '["from_version","to_version","expected_core_version","switch","strategy","pid","health_port","settings_file","log_file","timings"]' ]
check "held: the plan's strategy" [ "$(jq -c .strategy "$update/plan.json")" = "{\"kind\":\"launchd\",\"label\":\"$label\"}" ]
r=$(install)
check "held: a second install is refused ($r)" [ "${r%% *}" = 409 ]
check "held: busy" [ "$(jq -r '.error + "|" + .update.state' <<<"${r#* }")" = "busy|installing" ]
check "held: the local route names the hand-over" [ "$(curl -s "$base/api/update/local" | jq -r .handover)" = 0.7.0 ]
check "held: the old server still answers" [ "$(health_version "$port")" = 0.6.0 ]
check "held: still one helper" [ "$(helper_pid "$update")" = "$helper" ]

# The helper killed before its switch; the agent started again runs 0.6.0
# and tells that the update did not last.
kill -9 "$helper"
rm -f "$HOME/.launchd-standin/bootout-ignored"
check "killed early: nothing switched" grep -q "<string>0.6.0</string>" "$bundle/Contents/Info.plist"
check "killed early: no verdict" [ ! -e "$update/apply-result.json" ]
old_agent=$(agent_pid)
"$core" service stop >/dev/null 2>&1
check "killed early: the agent stopped" wait_until 60 bash -c "! kill -0 $old_agent 2>/dev/null"
"$core" service start >/dev/null 2>&1
check "killed early: 0.6.0 answers again" wait_version "$port" 0.6.0 120
cancelled='(.plaintext | fromjson | .outcome) == "rolled-back"'
check "killed early: told" wait_relay 1 "$cancelled" 60
notice=$(relay_lines "$cancelled" | head -1 | jq -c '.plaintext | fromjson')
check "killed early: cancelled ($notice)" [ "$(jq -r .title <<<"$notice")" = "Server update cancelled on $machine" ]
check "killed early: the versions" [ "$(jq -c '[.version, .previousVersion]' <<<"$notice")" = '["0.7.0","0.6.0"]' ]
check "killed early: the record cleared" wait_until 30 bash -c "[ \"\$(jq -r '.installing // \"none\"' '$data/vantrel-update.json')\" = none ]"

# The hand-over again, through: the helper switches, starts 0.7.0 and waits
# for it to stay up; killed there, it leaves no verdict.
api POST /api/update/check >/dev/null
s=$(wait_state ready)
check "again: staged ($s)" [ "$(json_field "$s" state)" = ready ]
r=$(install)
check "again: the install starts ($r)" [ "${r%% *}" = 202 ]
check "again: 0.7.0 answers" wait_version "$port" 0.7.0 180
helper=$(helper_pid "$update")
check "again: the helper waits for it to stay up ($helper)" [ -n "$helper" ]
check "again: no verdict yet" [ ! -e "$update/apply-result.json" ]
installed='(.plaintext | fromjson | .outcome) == "installed"'
check "again: nothing told while the helper may roll back" [ -z "$(relay_lines "$installed")" ]
kill -9 $helper
check "switched: told" wait_relay 1 "$installed" 120
notice=$(relay_lines "$installed" | head -1 | jq -c '.plaintext | fromjson')
check "switched: updated ($notice)" [ "$(jq -r .title <<<"$notice")" = "Server updated on $machine" ]
check "switched: the body" [ "$(jq -r .body <<<"$notice")" = "Vantrel Server 0.7.0 is installed and running." ]
check "switched: the versions" [ "$(jq -c '[.version, .previousVersion]' <<<"$notice")" = '["0.7.0","0.6.0"]' ]
check "switched: it is what runs" [ "$(health_version "$port")" = 0.7.0 ]
check "switched: the installed app is 0.7.0" grep -q "<string>0.7.0</string>" "$bundle/Contents/Info.plist"
check "switched: the new program is installed" cmp -s "$core" "$VANTREL_CORE_NEXT"
check "switched: the old app waits in update/previous" \
  cmp -s "$update/previous/Vantrel Server.app/Contents/MacOS/vantrel-core" "$VANTREL_CORE_STANDIN"
check "switched: still no verdict" [ ! -e "$update/apply-result.json" ]
check "switched: the reason is logged" grep -q "no update helper is running and none left a verdict; 0.7.0 runs" "$log"
check "switched: the record cleared" [ "$(jq -r '.installing // "none"' "$data/vantrel-update.json")" = none ]
check "switched: no failure recorded" [ -z "$(failed_of "$data/vantrel-update.json")" ]
check "switched: told once" [ "$(relay_lines "$installed" | wc -l)" = 1 ]

finish
