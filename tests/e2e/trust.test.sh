#!/usr/bin/env bash
# A started server makes and keeps its identity and its certificate: the state
# file, the TLS key and certificate, their reuse and repair, and the start
# options that reset pairing, open a window at boot or turn TLS off.
source "$E2E_DIR/lib.sh"
core=$VANTREL_CORE
export HOME=$scratch/home
mkdir -p "$HOME"

# run_once LOG DIR ARGS...: starts the server on the configuration of DIR and
# stops it once it serves; sets $status (of the run or of a failed start).
run_once() {
  local log=$1 dir=$2
  shift 2
  "$core" --no-discovery --update-url http://127.0.0.1:9 -p 0 -v --config "$dir/.cncrc" "$@" 2>"$log" &
  local pid=$!
  pids+=("$pid")
  local i=0
  while kill -0 "$pid" 2>/dev/null && ! grep -q "serving until SIGTERM or SIGINT" "$log" && [ $i -lt 400 ]; do
    sleep 0.05
    i=$((i + 1))
  done
  kill -TERM "$pid" 2>/dev/null
  wait "$pid"
  status=$?
}

mode() { stat -c %a "$1"; }
fingerprint_of_log() { sed -n 's/.*fingerprint sha256:\([0-9a-f]*\).*/\1/p' "$1" | head -1; }
der_sha256() { openssl x509 -in "$1" -outform DER | sha256sum | cut -c1-64; }

# First start: the three files, owner-only, the exact layout.
d=$scratch/first
mkdir -p "$d"
run_once "$scratch/first.log" "$d"
check "first start exits 0" [ "$status" = 0 ]
for f in vantrel-core.json vantrel-cert.pem vantrel-key.pem; do
  check "$f exists" [ -f "$d/$f" ]
  check "$f is 0600" [ "$(mode "$d/$f")" = 600 ]
done
state=$d/vantrel-core.json
check "state keys in order" [ "$(jq -c keys_unsorted "$state")" = '["secret","server_id","paired_devices","pending_pairing_request"]' ]
secret=$(jq -r .secret "$state")
server_id=$(jq -r .server_id "$state")
check "secret is 64 hex digits" bash -c "[[ '$secret' =~ ^[0-9a-f]{64}\$ ]]"
check "server id is a v4 UUID" bash -c "[[ '$server_id' =~ ^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\$ ]]"
printf '{\n  "secret": "%s",\n  "server_id": "%s",\n  "paired_devices": [],\n  "pending_pairing_request": null\n}' \
  "$secret" "$server_id" >"$scratch/expected.json"
check "state file bytes" cmp -s "$state" "$scratch/expected.json"
check "log says new certificate" grep -q "TLS enabled (new certificate), fingerprint sha256:" "$scratch/first.log"
fp=$(fingerprint_of_log "$scratch/first.log")
check "logged fingerprint is the DER's SHA-256" [ "$fp" = "$(der_sha256 "$d/vantrel-cert.pem")" ]
text=$(openssl x509 -in "$d/vantrel-cert.pem" -noout -text)
check "P-256 key" contains "$text" "ASN1 OID: prime256v1"
check "names in order" contains "$text" "DNS:$(hostname | sed 's/\.*$//; s/\(\.local\)*$//').local, DNS:localhost, IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1"
check "key usage" contains "$text" "Digital Signature, Key Encipherment"
check "server auth" contains "$text" "TLS Web Server Authentication"
days=$(( ($(date -d "$(openssl x509 -in "$d/vantrel-cert.pem" -noout -enddate | cut -d= -f2)" +%s) - \
          $(date -d "$(openssl x509 -in "$d/vantrel-cert.pem" -noout -startdate | cut -d= -f2)" +%s)) / 86400 ))
check "lifetime 3651 days from a day ago (got $days)" [ "$days" = 3651 ]
check "the window is open for the first device" grep -q "pairing window opened until the first device pairs" "$scratch/first.log"

# Second start: nothing rewritten.
cp -p "$d"/vantrel-* "$scratch/" && mkdir -p "$scratch/before" && cp -p "$d"/vantrel-* "$scratch/before/"
run_once "$scratch/second.log" "$d"
check "second start exits 0" [ "$status" = 0 ]
check "log says existing" grep -q "TLS enabled (existing certificate), fingerprint sha256:$fp" "$scratch/second.log"
for f in vantrel-core.json vantrel-cert.pem vantrel-key.pem; do
  check "$f unchanged" cmp -s "$d/$f" "$scratch/before/$f"
done

# Broken or mismatched TLS files: a new pair, and the server starts.
openssl ecparam -name prime256v1 -genkey -noout -out "$scratch/other-key.pem" 2>/dev/null
for damage in garbage-key garbage-cert other-key; do
  case $damage in
    garbage-key) printf 'garbage' >"$d/vantrel-key.pem" ;;
    garbage-cert) printf -- '-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n' >"$d/vantrel-cert.pem" ;;
    other-key) cp "$scratch/other-key.pem" "$d/vantrel-key.pem" ;;
  esac
  run_once "$scratch/$damage.log" "$d"
  check "$damage: starts" [ "$status" = 0 ]
  check "$damage: new certificate" grep -q "TLS enabled (new certificate)" "$scratch/$damage.log"
  new_fp=$(fingerprint_of_log "$scratch/$damage.log")
  check "$damage: new fingerprint" [ "$new_fp" != "$fp" ]
  check "$damage: key belongs to the certificate" [ "$(openssl pkey -in "$d/vantrel-key.pem" -pubout | sha256sum)" = \
    "$(openssl x509 -in "$d/vantrel-cert.pem" -noout -pubkey | sha256sum)" ]
  check "$damage: files 0600" [ "$(mode "$d/vantrel-key.pem")$(mode "$d/vantrel-cert.pem")" = 600600 ]
  fp=$new_fp
done
check "state file untouched by TLS repairs" cmp -s "$state" "$scratch/before/vantrel-core.json"

# A state file that does not read stops the start and is left as it was.
for bad in truncated duplicate status; do
  b=$scratch/bad-$bad
  mkdir -p "$b"
  case $bad in
    truncated) printf '{"secret": "k", "server_id": ' >"$b/vantrel-core.json" ;;
    duplicate) printf '{"secret":"k","server_id":"s","server_id":"t"}' >"$b/vantrel-core.json" ;;
    status) printf '{"secret":"k","server_id":"s","pending_pairing_request":{"request_id":"r","fingerprint":"f","device_name":"n","client_uuid":"u","created_at":"c","expires_at":"e","status":"lost"}}' >"$b/vantrel-core.json" ;;
  esac
  cp "$b/vantrel-core.json" "$scratch/bad-copy"
  run_once "$scratch/bad-$bad.log" "$b"
  check "$bad: exit status 1 (got $status)" [ "$status" = 1 ]
  check "$bad: names the file" grep -q "^Error: reading $b/vantrel-core.json" "$scratch/bad-$bad.log"
  check "$bad: gives the cause" grep -q "at line 1 column" "$scratch/bad-$bad.log"
  check "$bad: file unchanged" cmp -s "$b/vantrel-core.json" "$scratch/bad-copy"
  check "$bad: no certificate made" [ ! -e "$b/vantrel-cert.pem" ]
done
check "duplicate names the key" grep -q 'duplicate field `server_id`' "$scratch/bad-duplicate.log"
check "status names the word" grep -q 'unknown variant `lost`' "$scratch/bad-status.log"

# --pairing-at-boot opens a 600 s window when a device is paired; --reset-pairing
# forgets the devices and keeps the identity (and then opens nothing at boot).
jq '.paired_devices = [{"device_id":"d1","device_name":"Phone","issued_at":"2024-01-01T00:00:00.000Z","fingerprint":"f","push":{"token":"t"}}]' \
  "$state" >"$scratch/with-device.json"
cp "$scratch/with-device.json" "$state"
run_once "$scratch/boot.log" "$d" --pairing-at-boot
check "boot window" grep -q 'pairing window opened; expires in 600s reason="Boot"' "$scratch/boot.log"
check "device kept" [ "$(jq -r '.paired_devices[0].push.token' "$state")" = t ]
run_once "$scratch/reset.log" "$d" --reset-pairing --pairing-at-boot
check "reset warns" grep -q -- "--reset-pairing: forgetting every paired device" "$scratch/reset.log"
check "reset empties the devices" [ "$(jq -c .paired_devices "$state")" = "[]" ]
check "reset keeps the identity" [ "$(jq -r .secret,.server_id "$state" | tr '\n' ' ')" = "$secret $server_id " ]
check "no boot window after a reset" bash -c "! grep -q 'expires in 600s' '$scratch/reset.log'"
check "state still 0600" [ "$(mode "$state")" = 600 ]

# TLS off, by option or by .cncrc; migration of the pairing keys from .cncrc.
n=$scratch/notls
mkdir -p "$n"
printf '{"tls":{"enabled":false},"secret":"cncjs-secret","server_id":"cncjs-id","paired_devices":[]}' >"$n/.cncrc"
run_once "$scratch/notls.log" "$n"
check "cncrc turns TLS off" grep -q "TLS disabled: pairing tokens and G-code travel in clear text on the network" "$scratch/notls.log"
check "no certificate without TLS" bash -c "[ ! -e '$n/vantrel-cert.pem' ] && [ ! -e '$n/vantrel-key.pem' ]"
check "migrated secret" [ "$(jq -r .secret "$n/vantrel-core.json")" = cncjs-secret ]
check "migrated id" [ "$(jq -r .server_id "$n/vantrel-core.json")" = cncjs-id ]
run_once "$scratch/tls-on.log" "$n" --tls
check "--tls overrides the cncrc" grep -q "TLS enabled (new certificate)" "$scratch/tls-on.log"
rm -f "$n"/vantrel-*.pem
run_once "$scratch/no-tls.log" "$n" --tls --no-tls --regenerate-tls-cert
check "--no-tls last wins" grep -q "TLS disabled" "$scratch/no-tls.log"
check "--regenerate-tls-cert ignored without TLS" bash -c "! grep -q 'regenerate-tls-cert: paired' '$scratch/no-tls.log'"

# --regenerate-tls-cert replaces the pair.
run_once "$scratch/regen.log" "$d" --regenerate-tls-cert
check "regenerate warns" grep -q -- "--regenerate-tls-cert: paired devices must pair again" "$scratch/regen.log"
check "regenerate makes a new pair" [ "$(fingerprint_of_log "$scratch/regen.log")" != "$fp" ]

finish
