#!/usr/bin/env bash
# GET /api/health with keep-alive over TLS, requests per second, over
# HTTP/1.1 and over HTTP/2, side by side with nginx answering the same JSON
# text from its configuration, over TLS with the same certificate. Every
# server runs on the same two cores (0 and 1), the load generator (h2load) on
# others. The servers take turns within each round, RUNS rounds (3 by
# default); prints the median rate of each and its ratio to nginx's median
# (the goal is at least 0.8), and the server's processor time per request
# (all its threads), which a machine busy with other work disturbs less than
# the rate.
# Not run by CI; needs nginx, h2load, a C compiler, taskset, curl and python3.
#
#   tests/perf/health_vs_nginx.sh [vantrel-core ...]
#
# Several builds of vantrel-core (say, before and after a change) are measured
# in the same run, against the same nginx. Without a path it builds a release
# vantrel-core in build/perf.
#
# The server offers only "http/1.1" by ALPN and serves HTTP/2 to a client that
# starts with the HTTP/2 preface. h2load speaks HTTP/2 over TLS only when ALPN
# agreed on "h2", so for the HTTP/2 rounds it runs with a small preloaded
# library that reports "h2" as agreed; it starts with the preface at once, as
# it would after a real agreement (which nginx, listening with http2, gives).
#
# Environment: RUNS (3), REQUESTS per measurement (100000), CLIENTS (16
# connections), STREAMS (concurrent HTTP/2 streams per connection, 10).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cores_given=("$@")
if [ ${#cores_given[@]} -eq 0 ]; then
  cmake -S "$root" -B "$root/build/perf" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTREL_BENCHMARKS=OFF >/dev/null
  cmake --build "$root/build/perf" -j2 --target vantrel-core >/dev/null
  cores_given=("$root/build/perf/core-program/vantrel-core")
fi
for tool in nginx h2load taskset python3 curl cc; do
  command -v "$tool" >/dev/null || { echo "needs $tool" >&2; exit 2; }
done

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap "exit 1" INT TERM

runs=${RUNS:-3}
requests=${REQUESTS:-100000}
clients=${CLIENTS:-16}
streams=${STREAMS:-10}
server_cpus=0,1
cpu_count=$(nproc)
[ "$cpu_count" -ge 4 ] || { echo "needs at least 4 cores" >&2; exit 2; }
load_last=$((cpu_count > 5 ? 5 : cpu_count - 1))
load_cpus=2-$load_last
load_threads=$((load_last - 1))

cat >"$work/alpn_h2.c" <<'C'
/* Makes h2load take "h2" as agreed by ALPN, whatever the server chose. */
typedef struct ssl_st SSL;
void SSL_get0_alpn_selected(const SSL *ssl, const unsigned char **data, unsigned int *len) {
  static const unsigned char h2[] = "h2";
  (void)ssl;
  *data = h2;
  *len = 2;
}
C
cc -shared -fPIC -O2 -o "$work/alpn_h2.so" "$work/alpn_h2.c"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# cpu_ticks PID...: the processor time the processes (and their children)
# have used so far, in clock ticks.
cpu_ticks() {
  local total=0 p t
  for p in "$@"; do
    for t in $p $(pgrep -P "$p" || true); do
      [ -r "/proc/$t/stat" ] || continue
      total=$((total + $(awk '{sub(/^.*\) /, ""); print $12 + $13}' "/proc/$t/stat")))
    done
  done
  echo "$total"
}

# load PROTO URL [COUNT]: requests per second that h2load reaches, or 0 when
# any request failed.
load() {
  local proto=$1 url=$2 n=${3:-$requests} out
  local args=(-n "$n" -c "$clients" -t "$load_threads")
  if [ "$proto" = h1 ]; then
    out=$(taskset -c "$load_cpus" h2load --h1 "${args[@]}" "$url" 2>&1) || true
  else
    out=$(LD_PRELOAD="$work/alpn_h2.so" taskset -c "$load_cpus" h2load -m "$streams" "${args[@]}" "$url" 2>&1) || true
  fi
  if ! grep -q "^requests: .* $n succeeded, 0 failed" <<<"$out" ||
     ! grep -q "^status codes: $n 2xx" <<<"$out"; then
    echo "h2load ($proto, $url) did not succeed:" >&2
    grep -E "^(requests|status codes|Application protocol)" <<<"$out" >&2 || echo "$out" >&2
    echo 0
    return
  fi
  awk '/^finished in/ {for (i = 1; i <= NF; i++) if ($i ~ /req\/s/) print $(i - 1)}' <<<"$out"
}

# The first core makes the certificate; the others and nginx use the same.
names=()
urls=()
server_pids=()
home0="$work/home0"
data_rel="Library/Application Support/Vantrel"
for i in "${!cores_given[@]}"; do
  core=${cores_given[$i]}
  home="$work/home$i"
  mkdir -p "$home"
  if [ "$i" -gt 0 ]; then
    mkdir -p "$home/$data_rel"
    cp "$home0/$data_rel/vantrel-cert.pem" "$home0/$data_rel/vantrel-key.pem" "$home/$data_rel/"
  fi
  HOME=$home taskset -c "$server_cpus" "$core" --no-discovery --update-url http://127.0.0.1:9 \
    --host 127.0.0.1 -p 0 2>"$work/core$i.log" &
  pids+=($!)
  server_pids+=($!)
  for _ in $(seq 200); do grep -q "listening at" "$work/core$i.log" && break; sleep 0.1; done
  base=$(grep -o 'listening at https://[0-9.]*:[0-9]*' "$work/core$i.log" | sed 's/listening at //')
  [ -n "$base" ] || { echo "vantrel-core $core did not start:" >&2; cat "$work/core$i.log" >&2; exit 1; }
  names+=("vantrel-core#$i")
  urls+=("$base/api/health")
  echo "vantrel-core#$i: $core"
done

# nginx answers with the same text, from its configuration: no file is read
# per request.
curl -sk "${urls[0]}" >"$work/health.json"
case $(cat "$work/health.json") in
  *"'"* | *'$'* | *'\'* | "") echo "cannot put the health text into nginx's configuration" >&2; exit 1 ;;
esac
nginx_port=$(free_port)
cat >"$work/nginx.conf" <<CONF
daemon off;
worker_processes 2;
pid $work/nginx.pid;
error_log $work/nginx.err;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nginx_port ssl http2 reuseport;
    ssl_certificate "$home0/$data_rel/vantrel-cert.pem";
    ssl_certificate_key "$home0/$data_rel/vantrel-key.pem";
    ssl_protocols TLSv1.2 TLSv1.3;
    location = /api/health {
      default_type application/json;
      return 200 '$(cat "$work/health.json")';
    }
  }
}
CONF
taskset -c "$server_cpus" nginx -c "$work/nginx.conf" -p "$work" &
pids+=($!)
server_pids=($! "${server_pids[@]}")
names=(nginx "${names[@]}")
urls=("https://127.0.0.1:$nginx_port/api/health" "${urls[@]}")
for _ in $(seq 100); do curl -sfk "${urls[0]}" >/dev/null && break; sleep 0.1; done

echo "reply size: $(wc -c <"$work/health.json") bytes; $runs rounds of $requests requests," \
  "$clients connections, $streams HTTP/2 streams each; servers on cpus $server_cpus, h2load on $load_cpus"
for proto in h1 h2; do
  for u in "${urls[@]}"; do load "$proto" "$u" 5000 >/dev/null; done  # warm-up
done
results="$work/results"
: >"$results"
for r in $(seq "$runs"); do
  for proto in h1 h2; do
    for i in "${!urls[@]}"; do
      before=$(cpu_ticks "${server_pids[$i]}")
      rate=$(load "$proto" "${urls[$i]}")
      after=$(cpu_ticks "${server_pids[$i]}")
      # Server processor time per request, in microseconds.
      cost=$(awk -v t=$((after - before)) -v hz="$(getconf CLK_TCK)" -v n="$requests" 'BEGIN { printf "%.1f", t / hz * 1e6 / n }')
      echo "$proto ${names[$i]} $r $rate $cost" >>"$results"
      printf 'round %d %s %-16s %10s req/s %7s us of server cpu per request\n' "$r" "$proto" "${names[$i]}" "$rate" "$cost"
    done
  done
done

python3 - "$results" <<'PY'
import statistics, sys
rates, costs, rounds = {}, {}, {}
names = []
for line in open(sys.argv[1]):
    proto, name, r, rate, cost = line.split()
    rates.setdefault((proto, name), []).append(float(rate))
    costs.setdefault((proto, name), []).append(float(cost))
    rounds.setdefault((proto, r), {})[name] = float(rate)
    if name not in names:
        names.append(name)
print()
for proto, label in (("h1", "HTTP/1.1"), ("h2", "HTTP/2")):
    ref = statistics.median(rates[(proto, "nginx")])
    ref_cost = statistics.median(costs[(proto, "nginx")])
    print(f"{label}:")
    for name in names:
        med = statistics.median(rates[(proto, name)])
        cost = statistics.median(costs[(proto, name)])
        line = f"  {name:16s} {med:10.0f} req/s, {cost:6.1f} us cpu/request (medians)"
        if name != "nginx":
            ratio = med / ref if ref > 0 else 0.0
            per_round = [rounds[k][name] / rounds[k]["nginx"] for k in sorted(rounds, key=lambda k: int(k[1]))
                         if k[0] == proto and rounds[k]["nginx"] > 0]
            line += f"; ratio {ratio:.2f} (rounds: {' '.join(f'{x:.2f}' for x in per_round)})"
            if cost > 0:
                line += f", nginx's cpu per request / ours {ref_cost / cost:.2f}"
        print(line)
print("goal: ratio at least 0.80")
PY
