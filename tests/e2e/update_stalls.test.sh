#!/usr/bin/env bash
# The update client against a service that stops answering or answers wrong:
# a body that stalls after its head, a connection accepted and never answered
# (after the TLS handshake and before it), a body cut short, a redirect and
# documents over their limits, for the manifest check and for the component
# download. Each ends with its own text, refuses no release and plans the next
# check an hour later; a body that keeps coming, however slowly, is not cut off.
# The server's two waits are shortened (answer head 4 s, next piece 3 s).
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/http_lib.sh"
. "$(dirname "$0")/update_lib.sh"

make_ca
start_nginx
start_fault_server
files=https://127.0.0.1:$nginx_port/files
install_versioned main
waits=(--update-timeouts 4000,3000)

# serve_quiet NAME ARGS...: serve with a check made just now in the settings, so
# that no periodic check comes between the ones the test asks for.
serve_quiet() {
  local settings="$scratch/$1/Library/Application Support/Vantrel"
  mkdir -p "$settings"
  printf '{"last_check":"%s"}' "$(date -u +%Y-%m-%dT%H:%M:%S.000Z)" >"$settings/vantrel-update.json"
  SERVE_PROGRAM=$program serve "$@" --pairing-at-boot "${waits[@]}"
  pair_phone
}

# no_refusal NAME WANT-ERROR [PLANS]: the status shows the error with phase
# idle, no release is on the failed list, and the failure planned the next
# check one hour after it (less what a busy machine spent in between): the
# PLANS-th plan logged since check_now (1 for a failed check; 2 for a failed
# download, after the check's own plan).
no_refusal() {
  local nth=$((planned_before + ${3:-1}))
  local s
  s=$(wait_state idle)
  check "$1: idle ($s)" [ "$(json_field "$s" state)" = idle ]
  check "$1: \"$(json_field "$s" lastError)\"" [ "$(json_field "$s" lastError)" = "$2" ]
  check "$1: not recorded" [ "$(json_field "$s" lastFailure)" = null ]
  check "$1: nothing failed in the settings file" [ "$(jq -r '.failed // [] | length' "$data/vantrel-update.json")" = 0 ]
  wait_for_line_count 'next update check at' "$nth"
  local after
  after=$(planned_retry "$nth")
  check "$1: next check an hour later ($after ms)" [ "$after" -ge 3540000 -a "$after" -le 3600000 ]
}

# wait_for_line_count TEXT N: until $log holds N records with the text.
wait_for_line_count() {
  local i=0
  while [ "$(grep -c -- "$1" "$log")" -lt "$2" ] && [ $i -lt 600 ]; do
    sleep 0.05
    i=$((i + 1))
  done
}

# check_now: a manual check; counts the planned checks before it.
check_now() {
  planned_before=$(grep -c 'next update check at' "$log")
  api POST /api/update/check >/dev/null
}

# The manifest from a service that misbehaves: one server per address.
manifest_case() {
  local name=$1 address=$2 want=$3
  UPDATE_URL=$address serve_quiet "manifest-${name// /-}"
  check_now
  no_refusal "manifest $name" "$want"
  check "manifest $name: logged" grep -qF "update check failed, retrying later: $want" "$log"
  kill "$pid"
  wait "$pid" 2>/dev/null
}
manifest_case stalled "$faults/stall" "manifest: deadline has elapsed"
manifest_case unanswered "$faults/silent" "manifest: $faults/silent/v1/channels/stable/manifest.json: no answer"
manifest_case "without handshake" "$mute" "manifest: $mute/v1/channels/stable/manifest.json: no answer"
manifest_case "cut short" "$faults/cut" "manifest: partial message"
manifest_case redirected "$faults/moved" "manifest: the update server answered 302"
check "manifest redirected: not followed" [ "$(grep -c '^/files/long' "$access")" = 0 ]

serve_quiet main

# The manifest's limits: 1 MiB is read, one byte more is not; the signature
# file has 4096 bytes.
m=$www/v1/channels/stable/manifest.json
# pad_manifest SIZE: the manifest of 0.6.0 (nothing newer) padded with spaces to SIZE bytes, signed.
pad_manifest() {
  publish stable 0.6.0 '{}'
  python3 -c 'import sys; p, n = sys.argv[1], int(sys.argv[2]); b = open(p, "rb").read(); open(p, "wb").write(b + b" " * (n - len(b)))' "$m" "$1"
  printf '{"key_id":"%s","signature":"%s"}' "$key_id" "$(sign_openssl "$m")" >"$m.sig"
}
pad_manifest 1048576
check_now
s=$(wait_state idle)
check "1 MiB manifest: read ($(json_field "$s" lastError))" [ "$(json_field "$s" lastError)" = null ]
pad_manifest 1048577
check_now
no_refusal "manifest of 1 MiB and a byte" "manifest: the update server sent more than expected"
pad_manifest 1000
python3 -c 'import sys; p = sys.argv[1]; b = open(p, "rb").read(); open(p, "wb").write(b + b" " * (4097 - len(b)))' "$m.sig"
check_now
no_refusal "signature file of 4097 bytes" "manifest signature: the update server sent more than expected"

# Components from a service that misbehaves; the manifest comes from nginx.
# component_case NAME URL WANT-ERROR: a release of one core file from URL.
n=0
component_case() {
  n=$((n + 1))
  publish stable "0.7.$n" "{\"linux-x64\":{\"core\":$(entry "$scratch/whole" "$2" "0.7.$n")}}"
  check_now
  no_refusal "$1" "core: $3" 2
  check "$1: logged" grep -qF "update 0.7.$n download failed, retrying later: core: $3" "$log"
  part=$data/update/staging/0.7.$n/core.part
}
component_case "stalled body" "$faults/stall/core" "deadline has elapsed"
check "stalled body: the part file keeps what came" [ "$(stat -c %s "$part")" = 400 ]
component_case "unanswered" "$faults/silent/core" "$faults/silent/core: no answer"
check "unanswered: no part file" [ ! -e "$part" ]
component_case "without handshake" "$mute/core" "$mute/core: no answer"
check "without handshake: no part file" [ ! -e "$part" ]
component_case "cut short" "$faults/cut/core" "partial message"
check "cut short: the part file keeps what came" [ "$(stat -c %s "$part")" = 500 ]

# A body slower than the piece wait as a whole but never idle that long is whole.
publish stable 0.8.0 "{\"linux-x64\":{\"core\":$(entry "$scratch/whole" "$faults/drip/core" 0.8.0)}}"
api POST /api/update/check >/dev/null
s=$(wait_state ready)
check "slow body: ready ($s)" [ "$(json_field "$s" state)" = ready ]
check "slow body: the file is right" cmp -s "$scratch/whole" "$data/update/staging/0.8.0/core"
check "no release was refused" [ "$(jq -r '.failed // [] | length' "$data/vantrel-update.json")" = 0 ]

echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
