# Helpers of the update end-to-end scripts: a test certificate authority, nginx
# over TLS as the update service (its access log shows each request's Range
# and status), manifests signed with the build's test key by openssl and by
# python3-cryptography, and a versioned installation to run the server from.

# The test build's key pair; a build without it cannot verify our manifests.
if [ -z "${VANTREL_UPDATE_TEST_KEY_FILE:-}" ] || [ ! -f "$VANTREL_UPDATE_TEST_KEY_FILE" ]; then
  echo "configure with -DVANTREL_UPDATE_TEST_KEY=ON to run the update tests" >&2
  exit 77
fi
key=$VANTREL_UPDATE_TEST_KEY_FILE
key_id=$(openssl pkey -in "$key" -pubout -outform DER | tail -c 32 | sha256sum | cut -d' ' -f1)
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

# make_ca: a certificate authority and a certificate for 127.0.0.1 that it
# signed; sets $ca (the file SSL_CERT_FILE names) and $cert, $cert_key.
make_ca() {
  local d=$scratch/pki
  mkdir -p "$d"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 -subj /CN=update-test-ca \
    -keyout "$d/ca.key" -out "$d/ca.pem" 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=127.0.0.1 \
    -keyout "$d/server.key" -out "$d/server.csr" 2>/dev/null
  printf 'subjectAltName=IP:127.0.0.1\n' >"$d/ext"
  openssl x509 -req -in "$d/server.csr" -CA "$d/ca.pem" -CAkey "$d/ca.key" -CAcreateserial -days 30 \
    -extfile "$d/ext" -out "$d/server.pem" 2>/dev/null
  ca=$d/ca.pem
  cert=$d/server.pem
  cert_key=$d/server.key
}

# free_port: a TCP port nothing listens on now.
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# start_nginx: serves $www over TLS on $nginx_port; /slow/ is rate limited.
# The access log $access has one line per request: "URI RANGE STATUS BYTES".
start_nginx() {
  www=$scratch/www
  mkdir -p "$www/v1/channels/stable" "$www/v1/channels/beta" "$www/files" "$scratch/nginx"
  ln -sfn "$www/files" "$www/slow"
  nginx_port=$(free_port)
  access=$scratch/nginx/access.log
  : >"$access"
  cat >"$scratch/nginx/nginx.conf" <<CONF
master_process off;
daemon off;
worker_processes 1;
pid $scratch/nginx/nginx.pid;
error_log $scratch/nginx/error.log;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $scratch/nginx/body;
  proxy_temp_path $scratch/nginx/proxy;
  fastcgi_temp_path $scratch/nginx/fastcgi;
  uwsgi_temp_path $scratch/nginx/uwsgi;
  scgi_temp_path $scratch/nginx/scgi;
  log_format ranges '\$uri "\$http_range" \$status \$body_bytes_sent';
  server {
    listen 127.0.0.1:$nginx_port ssl;
    ssl_certificate $cert;
    ssl_certificate_key $cert_key;
    root $www;
    access_log $access ranges flush=1s buffer=4k;
    location /slow/ { limit_rate ${SLOW_RATE:-256k}; }
  }
}
CONF
  "$nginx_bin" -p "$scratch/nginx" -c "$scratch/nginx/nginx.conf" 2>"$scratch/nginx/stderr" &
  nginx_pid=$!
  pids+=("$nginx_pid")
  local i=0
  until curl -s --cacert "$ca" -o /dev/null "https://127.0.0.1:$nginx_port/" || [ $i -ge 200 ]; do
    sleep 0.05
    i=$((i + 1))
  done
  UPDATE_URL=https://127.0.0.1:$nginx_port
  export SSL_CERT_FILE=$ca
}

# access_has PATTERN: true once the access log holds a line matching it
# (nginx writes the log at least every second).
access_has() {
  local i=0
  while [ $i -lt 200 ]; do
    grep -qE -- "$1" "$access" && return 0
    sleep 0.05
    i=$((i + 1))
  done
  return 1
}

# sign_openssl FILE: standard Base64 of the Ed25519 signature of the file's bytes.
sign_openssl() { openssl pkeyutl -sign -inkey "$key" -rawin -in "$1" | base64 -w0; }

# sign_python FILE: the same signature made by python3-cryptography.
sign_python() {
  python3 - "$key" "$1" <<'PY'
import base64, sys
from cryptography.hazmat.primitives.serialization import load_pem_private_key
k = load_pem_private_key(open(sys.argv[1], "rb").read(), None)
print(base64.b64encode(k.sign(open(sys.argv[2], "rb").read())).decode())
PY
}

# entry FILE URL [VERSION] [SIZE]: a component entry for the file, signed by python3-cryptography.
entry() {
  local file=$1 url=$2 version=${3:-0.7.0} size=${4:-}
  [ -n "$size" ] || size=$(stat -c %s "$file")
  printf '{"version":"%s","url":"%s","sha256":"%s","size":%s,"key_id":"%s","signature":"%s"}' \
    "$version" "$url" "$(sha256sum "$file" | cut -d' ' -f1)" "$size" "$key_id" "$(sign_python "$file")"
}

# publish CHANNEL VERSION PLATFORMS-JSON [SCHEMA] [MANIFEST-CHANNEL]: writes the
# channel's manifest and its signature file, signed by openssl.
publish() {
  local channel=$1 version=$2 platforms=$3 schema=${4:-1} says=${5:-$1}
  local m=$www/v1/channels/$channel/manifest.json
  printf '{"schema":%s,"channel":"%s","version":"%s","protocol":1,"published_at":"2026-12-01T00:00:00Z","notes":{"en":"Test release"},"platforms":%s}' \
    "$schema" "$says" "$version" "$platforms" >"$m"
  printf '{"key_id":"%s","signature":"%s"}' "$key_id" "$(sign_openssl "$m")" >"$m.sig"
}

# install_versioned NAME: a versioned installation root/versions/0.6.0 with
# the server program and components.json, root/current pointing at it; sets
# $program (the copy to run) and $root.
install_versioned() {
  root=$scratch/$1-install
  mkdir -p "$root/versions/0.6.0"
  ln "$VANTREL_CORE" "$root/versions/0.6.0/vantrel-core" 2>/dev/null || cp "$VANTREL_CORE" "$root/versions/0.6.0/vantrel-core"
  printf '{\n  "core": "0.6.0",\n  "driver": "0.5.2"\n}' >"$root/versions/0.6.0/components.json"
  ln -sfn versions/0.6.0 "$root/current"
  program=$root/current/vantrel-core
}

# api METHOD PATH [CURL-ARGS...]: the body of an authenticated request to the server.
api() {
  local method=$1 path=$2
  shift 2
  curl -sk -X "$method" -H "Authorization: Bearer $token" "$@" "$base$path"
}

# wait_state STATE: the status once the updater's phase is STATE (or the last one seen),
# looked at every 0.1 s up to $wait_state_tries times (a test may give more).
wait_state_tries=300
wait_state() {
  local s i=0
  while [ $i -lt "$wait_state_tries" ]; do
    s=$(api GET /api/update)
    [ "$(json_field "$s" state)" = "$1" ] && break
    sleep 0.1
    i=$((i + 1))
  done
  printf '%s' "$s"
}

# start_fault_server: the misbehaving service of update/fault_server.py beside
# nginx (start_nginx first); sets $faults (its address), $mute (an address that
# accepts and never answers) and $fault_log (its requests, "PATH RANGE").
start_fault_server() {
  local fault_port mute_port
  fault_port=$(free_port)
  mute_port=$(free_port)
  fault_log=$scratch/fault.log
  head -c 1000 /dev/urandom >"$scratch/whole"
  python3 "$E2E_DIR/update/fault_server.py" "$fault_port" "$mute_port" "$cert" "$cert_key" "$scratch/whole" \
    "$UPDATE_URL" 2>"$fault_log" &
  pids+=("$!")
  for _ in $(seq 1 200); do curl -s --cacert "$ca" -o /dev/null "https://127.0.0.1:$fault_port/" && break; sleep 0.05; done
  faults=https://127.0.0.1:$fault_port
  mute=https://127.0.0.1:$mute_port
}

# planned_retry N: milliseconds from the time of the Nth "next update check at"
# record of $log to the time it plans.
planned_retry() {
  local line
  line=$(grep 'next update check at' "$log" | sed -n "${1}p")
  echo $(( $(date -d "$(printf '%s' "$line" | sed 's/next update check at //; s/.* //')" +%s%3N) - \
    $(date -d "${line%% *}" +%s%3N) ))
}
