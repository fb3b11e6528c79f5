#!/usr/bin/env bash
# The proxy of driver mode, measured against the same driver asked straight:
#  - keep-alive requests per second through the proxy and straight to the
#    driver (h2load over HTTP/1.1, plain HTTP on both sides so that only the
#    proxy differs), and their ratio (goal: at least 0.7);
#  - the median time of one request in a row, both ways, and what the proxy
#    adds (goal: under 1 ms);
#  - a 1 GiB upload through the proxy and how far the server's resident
#    memory rises meanwhile (goal: under 20 MiB).
# Not run by CI; needs h2load, node (and the npm packages of tests/e2e),
# python3 and taskset.
#
#   tests/perf/driver_proxy.sh [path/to/vantrel-core]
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
for tool in h2load taskset python3 node curl jq; do
  command -v "$tool" >/dev/null || { echo "needs $tool" >&2; exit 2; }
done

work=$(mktemp -d)
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

cores=$(nproc)
server_cpus=${SERVER_CPUS:-0,1}
driver_cpus=${DRIVER_CPUS:-2}
load_cpus=${LOAD_CPUS:-3-$((cores > 5 ? 5 : cores - 1))}
requests=${REQUESTS:-40000}
clients=${CLIENTS:-16}
upload=${UPLOAD_BYTES:-$((1024 * 1024 * 1024))}

# rate URL [HEADER]: requests per second that h2load reaches.
rate() {
  local extra=()
  [ -n "${2:-}" ] && extra=(-H "$2")
  h2load --h1 -n 2000 -c "$clients" -t 2 "${extra[@]}" "$1" >/dev/null 2>&1 || true  # warm-up
  taskset -c "$load_cpus" h2load --h1 -n "$requests" -c "$clients" -t 2 "${extra[@]}" "$1" 2>/dev/null |
    awk '/^finished in/ {for (i = 1; i <= NF; i++) if ($i ~ /req\/s/) print $(i - 1)}'
}

# median URL [HEADER]: the median milliseconds of 3000 requests in a row on
# one keep-alive connection.
median() {
  taskset -c "$load_cpus" python3 - "$1" "${2:-}" <<'PY'
import http.client, sys, time, urllib.parse
u = urllib.parse.urlsplit(sys.argv[1])
headers = {}
if sys.argv[2]:
    k, v = sys.argv[2].split(": ", 1)
    headers[k] = v
c = http.client.HTTPConnection(u.hostname, u.port)
times = []
for i in range(3300):
    t = time.perf_counter()
    c.request("GET", u.path, headers=headers)
    r = c.getresponse()
    r.read()
    if r.status != 200:
        sys.exit("status %d" % r.status)
    if i >= 300:
        times.append(time.perf_counter() - t)
times.sort()
print("%.3f" % (times[len(times) // 2] * 1000))
PY
}

rec=$work/driver.jsonl
mkdir -p "$work/home"
HOME=$work/home taskset -c "$server_cpus" "$core" --no-discovery --update-url http://127.0.0.1:9 --no-tls \
  --host 127.0.0.1 -p 0 --pairing-at-boot --machine driver \
  --driver "taskset -c $driver_cpus node '$root/tests/e2e/proxy/driver.js' --record=$rec" 2>"$work/core.log" &
server_pid=$!
for _ in $(seq 200); do grep -q "listening at" "$work/core.log" && break; sleep 0.1; done
base=$(grep -o 'listening at http://[0-9.]*:[0-9]*' "$work/core.log" | sed 's/listening at //')
for _ in $(seq 300); do [ "$(curl -s "$base/api/health" | jq -r .driver)" = running ] && break; sleep 0.1; done
dport=$(grep -o 'on 127.0.0.1:[0-9]*' "$work/core.log" | head -1 | sed 's/.*://')
token=$(curl -s -X POST -H 'Content-Type: application/json' \
  --data '{"deviceName":"Perf","clientUUID":"uuid-perf"}' "$base/api/pair/request" | jq -r .token)
auth="Authorization: Bearer $token"

direct_rate=$(rate "http://127.0.0.1:$dport/api/echo")
proxy_rate=$(rate "$base/api/echo" "$auth")
direct_p50=$(median "http://127.0.0.1:$dport/api/echo")
proxy_p50=$(median "$base/api/echo" "$auth")
own_p50=$(median "$base/api/health")
echo "straight to the driver: $direct_rate req/s, median $direct_p50 ms"
echo "through the proxy:      $proxy_rate req/s, median $proxy_p50 ms"
echo "the server's own health route: median $own_p50 ms"
python3 -c "print('ratio %.2f (goal >= 0.7), added median %.3f ms (goal < 1)' % ($proxy_rate / $direct_rate, $proxy_p50 - $direct_p50))"

rss() { awk '/^VmRSS/ {print $2}' "/proc/$server_pid/status"; }
before=$(rss)
peak=$before
head -c "$upload" /dev/zero | curl -s -X POST -T - -H "$auth" "$base/api/upload" >"$work/upload.json" &
curl_pid=$!
while kill -0 "$curl_pid" 2>/dev/null; do
  now=$(rss)
  [ "$now" -gt "$peak" ] && peak=$now
  sleep 0.05
done
wait "$curl_pid" || true
got=$(jq -r .length "$work/upload.json")
echo "upload of $upload bytes: the driver got $got; resident memory $before KiB before, $peak KiB at most," \
  "growth $(((peak - before) / 1024)) MiB (goal < 20)"
[ "$got" = "$upload" ]
