#!/usr/bin/env bash
# GET /api/health with keep-alive over TLS, requests per second with the
# server on two cores, side by side with nginx serving a static JSON file of
# the same size over TLS with the same certificate, also on two cores. Prints
# both rates and their ratio (the goal is at least 0.7). Not run by CI; nginx
# and h2load are needed for this measurement only.
#
#   tests/perf/health_vs_nginx.sh [path/to/vantrel-core]
#
# Without a path it builds a release vantrel-core in build/perf.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
core=${1:-}
if [ -z "$core" ]; then
  cmake -S "$root" -B "$root/build/perf" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTREL_BENCHMARKS=OFF >/dev/null
  cmake --build "$root/build/perf" -j4 --target vantrel-core >/dev/null
  core=$root/build/perf/core-program/vantrel-core
fi
for tool in nginx h2load taskset python3; do
  command -v "$tool" >/dev/null || { echo "needs $tool" >&2; exit 2; }
done

work=$(mktemp -d)
server_pid=""
nginx_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
cores=$(nproc)
server_cpus=0,1
load_cpus=2-$((cores > 5 ? 5 : cores - 1))
requests=${REQUESTS:-40000}
clients=${CLIENTS:-16}

# rate URL: requests per second that h2load reaches over HTTP/1.1 keep-alive.
rate() {
  h2load --h1 -n 2000 -c "$clients" -t 2 "$1" >/dev/null 2>&1 || true  # warm-up
  taskset -c "$load_cpus" h2load --h1 -n "$requests" -c "$clients" -t 2 "$1" 2>/dev/null |
    awk '/^finished in/ {for (i = 1; i <= NF; i++) if ($i ~ /req\/s/) print $(i - 1)}'
}

mkdir -p "$work/home"
HOME=$work/home taskset -c "$server_cpus" "$core" --no-discovery --update-url http://127.0.0.1:9 \
  --host 127.0.0.1 -p 0 2>"$work/core.log" &
server_pid=$!
for _ in $(seq 100); do grep -q "listening at" "$work/core.log" && break; sleep 0.1; done
base=$(grep -o 'listening at https://[0-9.]*:[0-9]*' "$work/core.log" | sed 's/listening at //')
data="$work/home/Library/Application Support/Vantrel"

curl -sk "$base/api/health" >"$work/health.json"
mkdir -p "$work/www/api"
cp "$work/health.json" "$work/www/api/health"
nginx_port=$(free_port)
cat >"$work/nginx.conf" <<CONF
daemon off;
worker_processes 2;
worker_cpu_affinity 01 10;
pid $work/nginx.pid;
error_log $work/nginx.err;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nginx_port ssl;
    ssl_certificate "$data/vantrel-cert.pem";
    ssl_certificate_key "$data/vantrel-key.pem";
    ssl_protocols TLSv1.2 TLSv1.3;
    root $work/www;
    location = /api/health { default_type application/json; }
  }
}
CONF
nginx -c "$work/nginx.conf" -p "$work" &
nginx_pid=$!
sleep 1

ours=$(rate "$base/api/health")
theirs=$(rate "https://127.0.0.1:$nginx_port/api/health")
echo "reply size: $(wc -c <"$work/health.json") bytes"
echo "vantrel-core: $ours req/s"
echo "nginx:        $theirs req/s"
awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "ratio: %.2f (goal: at least 0.70)\n", a / b }'
