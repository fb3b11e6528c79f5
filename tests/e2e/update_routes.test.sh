#!/usr/bin/env bash
# The update routes against the real server with nginx as the update service
# over TLS: the status of a fresh start and of a versioned installation, the
# settings changes and their file, a check that stages verified files, the
# faults of the manifest and of a component, and an unreadable settings file.
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/http_lib.sh"
. "$(dirname "$0")/update_lib.sh"

make_ca
start_nginx

# A fresh start run from the build folder: not a managed installation.
serve fresh --pairing-at-boot
pair_phone
status=$(api GET /api/update)
check "fresh: idle" [ "$(json_field "$status" state)" = idle ]
check "fresh: no last check" [ "$(json_field "$status" lastCheck)" = null ]
check "fresh: nothing available" [ "$(json_field "$status" available)" = null ]
check "fresh: no failure" [ "$(json_field "$status" lastFailure)" = null ]
check "fresh: unmanaged" [ "$(json_field "$status" layout)" = unmanaged ]
check "fresh: the reason ($status)" [ "$(json_field "$status" unmanagedReason)" = "not run from <root>/versions/<version>" ]
check "fresh: defaults" [ "$(printf '%s' "$status" | jq -c '[.channel,.policy,.quietMinutes,.window,.waitingFor]')" = '["stable","ask",10,{"end":"05:00","start":"02:00"},null]' ]
check "fresh: keys in order" [ "$(printf '%s' "$status" | jq -r 'keys_unsorted|join(",")')" = "available,channel,installed,lastCheck,lastError,lastFailure,layout,platform,policy,quietMinutes,state,unmanagedReason,waitingFor,window" ]
check "no token: 401" [ "$(status_of "$base/api/update")" = 401 ]
check "no token on the settings: 401" [ "$(status_of -X PUT --data '{}' "$base/api/update/settings")" = 401 ]
check "no token on the check: 401" [ "$(status_of -X POST "$base/api/update/check")" = 401 ]
# The start planned its first check within half an hour.
planned=$(grep -o 'next update check at [0-9TZ:.-]*' "$log" | head -1 | sed 's/next update check at //')
delay=$(( $(date -d "$planned" +%s) - $(date +%s) ))
check "first check within 30 minutes ($delay s)" [ "$delay" -ge -120 -a "$delay" -le 1800 ]
# An unmanaged installation checks but never downloads.
publish stable 0.7.0 '{"linux-x64":{}}'
after=$(api POST /api/update/check)
check "unmanaged check: nothing newer offered ($after)" [ "$(json_field "$after" state)" = idle ]
kill "$pid"
wait "$pid" 2>/dev/null

# Settings: a table of refused bodies, each with its exact text.
serve settings --pairing-at-boot
pair_phone
while IFS='|' read -r body want; do
  [ -n "$body" ] || continue
  code=$(curl -sk -o "$scratch/answer" -w '%{http_code}' -X PUT -H "Authorization: Bearer $token" --data "$body" "$base/api/update/settings")
  got=$(jq -r .error "$scratch/answer")
  check "settings $body: 400 ($code)" [ "$code" = 400 ]
  check "settings $body: \"$got\"" [ "$got" = "$want" ]
done <<'TABLE'
{"policy":"Auto"}|unknown policy Auto
{"policy":"never"}|unknown policy never
{"channel":"Beta"}|malformed: unknown channel Beta
{"window":{"start":"03:00","end":"03:00"}}|the window must not be empty
{"window":{"start":"1:00","end":"03:00"}}|1:00 is not a time of day (HH:MM)
{"window":{"start":"01:00","end":"24:00"}}|24:00 is not a time of day (HH:MM)
{"window":{"start":"+1:05","end":"03:00"}}|+1:05 is not a time of day (HH:MM)
{"window":{"start":"01:00"}}|missing field `end` at line 1 column 27
{"policy":"auto"} x|trailing characters at line 1 column 19
{"policy":"auto","policy":"off"}|duplicate field `policy` at line 1 column 25
{"policy":3}|invalid type: integer `3`, expected a string at line 1 column 11
[]|invalid type: sequence, expected struct SettingsChange at line 1 column 0
TABLE
check "refused changes wrote nothing" [ ! -e "$data/vantrel-update.json" ]
ok=$(api PUT /api/update/settings --data '{"policy":"auto","channel":"beta","window":{"start":"22:30","end":"01:00"},"unknown":[1]}')
check "valid change answers the status ($ok)" [ "$(printf '%s' "$ok" | jq -c '[.policy,.channel,.window]')" = '["auto","beta",{"end":"01:00","start":"22:30"}]' ]
# The channel change makes a check due at once, which may already have set
# the last check (the service of this server is never reached).
lc=$(jq -r '.last_check // empty' "$data/vantrel-update.json")
{
  printf '{\n  "channel": "beta",\n  "policy": "auto",\n  "window": {\n    "start": "22:30",\n    "end": "01:00"\n  },\n  "quiet_minutes": 10'
  [ -z "$lc" ] || printf ',\n  "last_check": "%s"' "$lc"
  printf '\n}'
} >"$scratch/want.json"
check "the file byte for byte" cmp -s "$scratch/want.json" "$data/vantrel-update.json"
check "the file is owner-only" [ "$(stat -c %a "$data/vantrel-update.json")" = 600 ]
same=$(api PUT /api/update/settings --data '{}')
check "an empty change answers 200 unchanged" [ "$(json_field "$same" policy)" = auto ]
kill "$pid"
wait "$pid" 2>/dev/null
serve settings --pairing-at-boot
pair_phone
again=$(api GET /api/update)
check "settings survive a restart" [ "$(printf '%s' "$again" | jq -c '[.policy,.channel,.window.start]')" = '["auto","beta","22:30"]' ]
kill "$pid"
wait "$pid" 2>/dev/null

# A versioned installation: the installed versions and a check that stages
# exactly what nginx serves.
install_versioned main
SERVE_PROGRAM=$program serve versioned --pairing-at-boot
pair_phone
status=$(api GET /api/update)
check "versioned: managed ($status)" [ "$(json_field "$status" layout)" = managed ]
check "versioned: installed versions" [ "$(printf '%s' "$status" | jq -c .installed)" = '{"components":{"core":"0.6.0","driver":"0.5.2"},"version":"0.6.0"}' ]
head -c 3000 /dev/urandom >"$www/files/core-0.7.0"
head -c 2000 /dev/urandom >"$www/files/driver-0.7.0"
files=https://127.0.0.1:$nginx_port/files
publish stable 0.7.0 "{\"linux-x64\":{\"core\":$(entry "$www/files/core-0.7.0" "$files/core-0.7.0"),\"driver\":$(entry "$www/files/driver-0.7.0" "$files/driver-0.7.0" 0.7.1)},\"macos-x64\":{}}"
api POST /api/update/check >/dev/null
staged=$data/update/staging/0.7.0
ready=""
for _ in $(seq 1 200); do
  ready=$(api GET /api/update)
  [ "$(json_field "$ready" state)" = ready ] && break
  sleep 0.1
done
check "check: ready ($ready)" [ "$(json_field "$ready" state)" = ready ]
check "check: available" [ "$(printf '%s' "$ready" | jq -c '.available|[.version,.components,.previouslyFailed,.notes.en]')" = '["0.7.0",{"core":"0.7.0","driver":"0.7.1"},false,"Test release"]' ]
check "staged core as served" cmp -s "$www/files/core-0.7.0" "$staged/core"
check "staged driver as served" cmp -s "$www/files/driver-0.7.0" "$staged/driver"
check "staged manifest as served" cmp -s "$www/v1/channels/stable/manifest.json" "$staged/manifest.json"
check "staged signature as served" cmp -s "$www/v1/channels/stable/manifest.json.sig" "$staged/manifest.json.sig"
check "user agent and no range" access_has '^/files/core-0.7.0 "-" 200 3000$'

# Faults of the manifest: each with its text, each retried an hour later.
m=$www/v1/channels/stable/manifest.json
cp "$m" "$scratch/good.json"
cp "$m.sig" "$scratch/good.sig"
manifest_fault() {
  local name=$1 want=$2
  local before after
  before=$(grep -c 'next update check at' "$log")
  after=$(api POST /api/update/check)
  check "$name: \"$(json_field "$after" lastError)\"" [ "$(json_field "$after" lastError)" = "$want" ]
  local planned checked
  planned=$(grep -o 'next update check at [0-9TZ:.-]*' "$log" | sed -n "$((before + 1))p" | sed 's/next update check at //')
  checked=$(json_field "$after" lastCheck)
  check "$name: next check an hour after ($checked, $planned)" \
    [ $(( $(date -d "$planned" +%s%3N) - $(date -d "$checked" +%s%3N) )) = 3600000 ]
  check "$name: logged" grep -qF "update check failed, retrying later: $want" "$log"
}
python3 - "$m" <<'PY'
import sys
p = sys.argv[1]
b = bytearray(open(p, "rb").read())
b[b.index(b"Test release")] ^= 1
open(p, "wb").write(bytes(b))
PY
manifest_fault "one flipped byte" "manifest: bad signature"
cp "$scratch/good.json" "$m"
printf '{"key_id":"%s","signature":"%s"}' "$(printf %064d 7)" "$(sign_openssl "$m")" >"$m.sig"
manifest_fault "unknown key" "manifest: signed by unknown key $(printf %064d 7)"
publish stable 0.8.0 '{}' 2
manifest_fault "schema 2" "manifest: unsupported manifest schema 2 (this build reads 1)"
publish stable 0.8.0 '{}' 1 beta
manifest_fault "another channel" "the stable manifest says it is beta"
rm "$m"
manifest_fault "no manifest" "manifest: the update server answered 404"
cp "$scratch/good.json" "$m"
rm "$m.sig"
manifest_fault "no signature file" "manifest signature: the update server answered 404"

# A component whose digest is wrong: refused, recorded, its file gone.
head -c 1000 /dev/urandom >"$www/files/core-0.9.0"
bad=$(entry "$www/files/core-0.9.0" "$files/core-0.9.0" 0.9.0 | jq -c --arg s "$(printf %064d 0)" '.sha256=$s')
publish stable 0.9.0 "{\"linux-x64\":{\"core\":$bad}}"
api POST /api/update/check >/dev/null
for _ in $(seq 1 200); do
  refused=$(api GET /api/update)
  [ "$(json_field "$refused" state)" = failed ] && break
  sleep 0.1
done
want_reason="core: sha256 mismatch: expected $(printf %064d 0), got $(sha256sum "$www/files/core-0.9.0" | cut -d' ' -f1)"
check "bad digest: failed ($refused)" [ "$(json_field "$refused" state)" = failed ]
check "bad digest: last error" [ "$(json_field "$refused" lastError)" = "$want_reason" ]
check "bad digest: recorded" [ "$(printf '%s' "$refused" | jq -r '.lastFailure.version + " " + .lastFailure.reason')" = "0.9.0 $want_reason" ]
check "bad digest: in the settings file" [ "$(jq -r '.failed[0].version' "$data/vantrel-update.json")" = 0.9.0 ]
check "bad digest: the file is gone" [ ! -e "$data/update/staging/0.9.0/core" ]
check "bad digest: other releases' folders gone" [ ! -e "$staged" ]
check "bad digest: logged" grep -qF "update 0.9.0 refused: $want_reason" "$log"
kill "$pid"
wait "$pid" 2>/dev/null

# An unreadable settings file: the defaults, the warning and the backup.
serve corrupt --pairing-at-boot
kill "$pid"
wait "$pid" 2>/dev/null
printf '{"policy":"Auto","failed":[{"version":"1.0.0","reason":"r","at":"t"}]}' >"$data/vantrel-update.json"
cp "$data/vantrel-update.json" "$scratch/corrupt.json"
serve corrupt --pairing-at-boot
pair_phone
status=$(api GET /api/update)
check "corrupt: defaults" [ "$(printf '%s' "$status" | jq -c '[.policy,.lastFailure]')" = '["ask",null]' ]
check "corrupt: the warning names the backup" grep -qF "vantrel-update.json is unreadable, using the default update settings: unknown variant \`Auto\`, expected one of \`auto\`, \`ask\`, \`off\` at line 1 column 16; it is kept as $data/vantrel-update.v0.bak" "$log"
api PUT /api/update/settings --data '{"policy":"off"}' >/dev/null
check "corrupt: the backup holds the old file" cmp -s "$scratch/corrupt.json" "$data/vantrel-update.v0.bak"
check "corrupt: the new file is saved" [ "$(jq -r .policy "$data/vantrel-update.json")" = off ]

echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
