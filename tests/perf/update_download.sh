#!/usr/bin/env bash
# The updater's download of one large component (200 MiB) over loopback HTTPS
# from nginx, side by side with curl fetching the same file from the same
# nginx into the same file system: the rate of each from the first byte of
# the body to the last (curl's own times; the server's part file watched
# every 5 ms), their ratio (the goal is at least 0.7),
# and how far the server's resident memory grows above its level before the
# download (the goal is at most 8 MiB), while it downloads and while it
# verifies the file. The server and curl run on one core,
# nginx on another. Not run by CI; nginx and curl are needed.
#
#   tests/perf/update_download.sh BUILD-DIR
#
# BUILD-DIR is a Release build configured with -DVANTREL_UPDATE_TEST_KEY=ON:
# its vantrel-core trusts the key the script signs the manifests with.
set -euo pipefail
build=${1:?usage: update_download.sh BUILD-DIR}
core=$build/core-program/vantrel-core
key=$build/update-test-key.pem
[ -x "$core" ] && [ -f "$key" ] || { echo "$build has no vantrel-core or no update test key" >&2; exit 2; }
for tool in nginx curl openssl python3 jq taskset; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || { echo "needs $tool" >&2; exit 2; }
done
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
size_mib=${SIZE_MIB:-200}
runs=${RUNS:-3}
client_cpu=${CLIENT_CPU:-2}
nginx_cpu=${NGINX_CPU:-3}

work=$(mktemp -d "${WORK_DIR:-/tmp}/update-download.XXXXXX")
server_pid=""
nginx_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# A test certificate authority and nginx's certificate for 127.0.0.1.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=perf-ca \
  -keyout "$work/ca.key" -out "$work/ca.pem" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=127.0.0.1 \
  -keyout "$work/server.key" -out "$work/server.csr" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\n' >"$work/ext"
openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial -days 2 \
  -extfile "$work/ext" -out "$work/server.pem" 2>/dev/null

www=$work/www
mkdir -p "$www/v1/channels/stable" "$www/files" "$work/nginx"
head -c $((size_mib * 1024 * 1024)) /dev/urandom >"$www/files/core"
nginx_port=$(free_port)
access=$work/nginx/access.log
cat >"$work/nginx/nginx.conf" <<CONF
master_process off;
daemon off;
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 64; }
http {
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  log_format timed '\$uri \$status \$body_bytes_sent \$request_time \$http_user_agent';
  sendfile on;
  server {
    listen 127.0.0.1:$nginx_port ssl;
    ssl_certificate $work/server.pem;
    ssl_certificate_key $work/server.key;
    root $www;
    access_log $access timed;
  }
}
CONF
taskset -c "$nginx_cpu" "$nginx_bin" -p "$work/nginx" -c "$work/nginx/nginx.conf" 2>"$work/nginx/stderr" &
nginx_pid=$!
url=https://127.0.0.1:$nginx_port
for _ in $(seq 200); do curl -s --cacert "$work/ca.pem" -o /dev/null "$url/" && break; sleep 0.05; done
cat "$www/files/core" >/dev/null  # in the page cache for every run


curl_times=()
for _ in $(seq "$runs"); do
  # From the first byte of the body to the last, as the server's time is taken.
  curl_times+=("$(taskset -c "$client_cpu" curl -s --cacert "$work/ca.pem" -o "$work/curl.out" \
    -w '%{time_starttransfer} %{time_total}' "$url/files/core" | awk '{printf "%.3f", $2 - $1}')")
done
rm -f "$work/curl.out"

# A managed, versioned installation of the server, paired with one phone.
root=$work/install
mkdir -p "$root/versions/0.6.0" "$work/home"
cp "$core" "$root/versions/0.6.0/vantrel-core"
printf '{\n  "core": "0.6.0",\n  "driver": "0.5.2"\n}' >"$root/versions/0.6.0/components.json"
ln -sfn versions/0.6.0 "$root/current"
printf '{"last_check":"%s"}' "$(date -u +%Y-%m-%dT%H:%M:%S.000Z)" >"$work/settings.json"
mkdir -p "$work/home/Library/Application Support/Vantrel"
cp "$work/settings.json" "$work/home/Library/Application Support/Vantrel/vantrel-update.json"
HOME=$work/home SSL_CERT_FILE=$work/ca.pem taskset -c "$client_cpu" "$root/current/vantrel-core" --no-discovery \
  --update-url "$url" --host 127.0.0.1 -p 0 --pairing-at-boot 2>"$work/core.log" &
server_pid=$!
for _ in $(seq 200); do grep -q "listening at" "$work/core.log" && break; sleep 0.05; done
base=$(grep -o 'listening at https://[0-9.]*:[0-9]*' "$work/core.log" | sed 's/listening at //')
token=$(curl -sk -X POST -H 'Content-Type: application/json' \
  --data '{"deviceName":"Perf","clientUUID":"uuid-perf"}' "$base/api/pair/request" | jq -r .token)
api() { curl -sk -X "$1" -H "Authorization: Bearer $token" "$base$2"; }
rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$server_pid/status"; }

digest=$(sha256sum "$www/files/core" | cut -d' ' -f1)
signature=$(openssl pkeyutl -sign -inkey "$key" -rawin -in "$www/files/core" | base64 -w0)
key_id=$(openssl pkey -in "$key" -pubout -outform DER | tail -c 32 | sha256sum | cut -d' ' -f1)
core_times=()
growths=()
verify_growths=()
for n in $(seq "$runs"); do
  m=$www/v1/channels/stable/manifest.json
  printf '{"schema":1,"channel":"stable","version":"0.7.%s","protocol":1,"published_at":"2026-12-01T00:00:00Z","notes":{},"platforms":{"linux-x64":{"core":{"version":"0.7.%s","url":"%s/files/core","sha256":"%s","size":%s,"key_id":"%s","signature":"%s"}}}}' \
    "$n" "$n" "$url" "$digest" $((size_mib * 1024 * 1024)) "$key_id" "$signature" >"$m"
  printf '{"key_id":"%s","signature":"%s"}' "$key_id" "$(openssl pkeyutl -sign -inkey "$key" -rawin -in "$m" | base64 -w0)" >"$m.sig"
  sleep 1
  before=$(rss_kib)
  final="$work/home/Library/Application Support/Vantrel/update/staging/0.7.$n/core"
  # Watches the part file, the final file and the server's memory every 5 ms
  # until the update is ready: the data took from the first byte in the part
  # file to the last one (the sync and the rename follow); the verification
  # runs once the final name is there.
  python3 - "$server_pid" "$final" $((size_mib * 1024 * 1024)) "$base" "$token" "$before" >"$work/watch" <<'PY2' &
import json, os, ssl, sys, time, urllib.request
pid, final, size, base, token, before = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5], int(sys.argv[6])
part = final + ".part"
ctx = ssl._create_unverified_context()
def rss():
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS"):
            return int(line.split()[1])
def state():
    req = urllib.request.Request(base + "/api/update", headers={"Authorization": "Bearer " + token})
    return json.load(urllib.request.urlopen(req, context=ctx))
first = last = None
peak = verify_peak = before
polls = 0
while True:
    now = time.monotonic()
    try:
        held = os.stat(part).st_size
    except FileNotFoundError:
        held = size if os.path.exists(final) else 0
    if held > 0 and first is None:
        first = now
    if held >= size and last is None:
        last = now
    r = rss()
    if os.path.exists(final):
        verify_peak = max(verify_peak, r)
    else:
        peak = max(peak, r)
    polls += 1
    # Until its first byte the download may not have been asked for yet.
    if first is not None and (polls % 20 == 0 or os.path.exists(final)):
        s = state()
        if s["state"] == "ready":
            break
        if s["state"] in ("idle", "failed"):
            sys.exit("download failed: %s" % s["lastError"])
    time.sleep(0.005)
print(f"{last - first:.3f} {peak - before} {verify_peak - before}")
PY2
  watcher=$!
  sleep 0.5  # the watcher runs before the first byte comes
  api POST /api/update/check >/dev/null
  wait "$watcher"
  read -r took growth verify_growth <"$work/watch"
  core_times+=("$took")
  growths+=("$growth")
  verify_growths+=("$verify_growth")
done

python3 - "$size_mib" "${curl_times[*]}" "${core_times[*]}" "${growths[*]}" "${verify_growths[*]}" <<'PY'
import statistics, sys
size = float(sys.argv[1])
curl = [float(t) for t in sys.argv[2].split()]
core = [float(t) for t in sys.argv[3].split()]
growth = [int(g) for g in sys.argv[4].split()]
verify = [int(g) for g in sys.argv[5].split()]
c, s = statistics.median(curl), statistics.median(core)
print(f"curl:        {size / c:7.0f} MiB/s  (median of {len(curl)}: {c:.3f} s; runs {' '.join(f'{t:.3f}' for t in curl)})")
print(f"vantrel-core:{size / s:7.0f} MiB/s  (median of {len(core)}: {s:.3f} s; runs {' '.join(f'{t:.3f}' for t in core)})")
print(f"ratio vantrel-core / curl: {c / s:.2f} (goal >= 0.7)")
print(f"server RSS growth during the download: max {max(growth) / 1024:.1f} MiB (runs {' '.join(f'{g / 1024:.1f}' for g in growth)}; goal <= 8)")
print(f"server RSS growth during the verification: max {max(verify) / 1024:.1f} MiB (runs {' '.join(f'{g / 1024:.1f}' for g in verify)})")
PY
