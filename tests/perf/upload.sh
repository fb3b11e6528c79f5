#!/usr/bin/env bash
# A large program upload over loopback TLS: curl POSTs a program of SIZE_MIB
# (default 256 MiB, the largest program the server takes) to /api/job of the
# real vantrel-core with a paired token, and the same bytes into a bare TLS
# sink (OpenSSL through Python's ssl module: it reads the body and throws it
# away) with the same certificate, one after the other in each round. Prints
# both rates, the median over the rounds of their ratio in each round (the
# goal is at least 0.5) beside the ratio of the best rounds, and the server's
# peak memory growth during the upload, sampled from /proc/PID/status (the
# lower the better; a 256 MiB upload stays near 25 MiB). Each round also
# tells where the time went: when the server had written the whole body to
# the program store (its write count in /proc/PID/io has grown by the
# program's size, sampled every 20 ms: the body's time is curl's whole time
# less the time from that sample to the reply), and how long the reply took
# after that (the machine service's analysis of the program). Not run by CI.
#
#   tests/perf/upload.sh [path/to/vantrel-core]
#
# Without a path it builds a release vantrel-core in build/bench.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
core=${1:-}
if [ -z "$core" ]; then
  cmake -S "$root" -B "$root/build/bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTREL_SANITIZE=OFF \
    -DCMAKE_CXX_COMPILER_LAUNCHER=ccache >/dev/null
  cmake --build "$root/build/bench" -j4 --target vantrel-core >/dev/null
  core=$root/build/bench/core-program/vantrel-core
fi
for tool in curl jq python3 sha256sum; do
  command -v "$tool" >/dev/null || { echo "needs $tool" >&2; exit 2; }
done
size_mib=${SIZE_MIB:-256}
rounds=${ROUNDS:-3}

work=$(mktemp -d)
server_pid=""
sink_pid=""
sampler_pid=""
cleanup() {
  [ -n "$sampler_pid" ] && kill "$sampler_pid" 2>/dev/null
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null
  [ -n "$sink_pid" ] && kill "$sink_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# The program: plain G-code lines, exactly SIZE_MIB MiB.
python3 - "$work/program.gcode" "$size_mib" <<'PY'
import sys
size = int(sys.argv[2]) << 20
block = b"".join(b"G1 X%d.%03d Y%d.%03d F1200\n" % (i % 97, i % 1000, i % 89, (i * 7) % 1000) for i in range(4096))
with open(sys.argv[1], "wb") as f:
    left = size
    while left > 0:
        f.write(block[:left])
        left -= min(left, len(block))
PY
sha=$(sha256sum "$work/program.gcode" | cut -d' ' -f1)

mkdir -p "$work/home"
HOME=$work/home "$core" --no-discovery --update-url http://127.0.0.1:9 --host 127.0.0.1 -p 0 \
  --pairing-at-boot --simulated-machine 2>"$work/core.log" &
server_pid=$!
for _ in $(seq 200); do grep -q "listening at" "$work/core.log" && break; sleep 0.1; done
base=$(grep -o 'listening at https://[0-9.]*:[0-9]*' "$work/core.log" | head -1 | sed 's/listening at //')
[ -n "$base" ] || { echo "the server did not come up: $(cat "$work/core.log")" >&2; exit 1; }
data="$work/home/Library/Application Support/Vantrel"
token=$(curl -sk -X POST -H 'Content-Type: application/json' \
  --data '{"deviceName":"Bench","clientUUID":"uuid-bench"}' "$base/api/pair/request" | jq -r .token)
[ -n "$token" ] && [ "$token" != null ] || { echo "cannot pair with the server" >&2; exit 1; }

# The sink: reads one request head and its Content-Length bytes per
# connection, answers 200 and goes on with the next connection.
cat >"$work/sink.py" <<'PY'
import socket, ssl, sys
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(sys.argv[1], sys.argv[2])
listener = socket.create_server(("127.0.0.1", 0))
print(listener.getsockname()[1], flush=True)
buf = bytearray(1 << 20)
view = memoryview(buf)
while True:
    raw, _ = listener.accept()
    try:
        conn = ctx.wrap_socket(raw, server_side=True)
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = conn.recv(65536)
            if not chunk:
                raise ConnectionError("closed in the head")
            head += chunk
        head, _, rest = head.partition(b"\r\n\r\n")
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value)
            if name.strip().lower() == b"expect" and b"100" in value:
                conn.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
        left = length - len(rest)
        while left > 0:
            n = conn.recv_into(view, min(left, len(buf)))
            if n == 0:
                raise ConnectionError("closed in the body")
            left -= n
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok")
        conn.close()
    except (OSError, ConnectionError) as e:
        print("sink:", e, file=sys.stderr, flush=True)
        raw.close()
PY
python3 "$work/sink.py" "$data/vantrel-cert.pem" "$data/vantrel-key.pem" >"$work/sink.port" 2>"$work/sink.err" &
sink_pid=$!
for _ in $(seq 100); do [ -s "$work/sink.port" ] && break; sleep 0.1; done
sink_port=$(head -1 "$work/sink.port")

# Resident memory of the server, sampled every 20 ms into a file, and the
# bytes it has written so far with the time in milliseconds.
kib() { awk -v k="$1" '$1 == k":" {print $2}' "/proc/$server_pid/status"; }
written() { awk '$1 == "wchar:" {print $2}' "/proc/$server_pid/io"; }
now_ms() { date +%s%3N; }
sample() {
  while :; do
    kib VmRSS >>"$work/rss" 2>/dev/null || exit 0
    echo "$(now_ms) $(written)" >>"$work/writes" 2>/dev/null || exit 0
    sleep 0.02
  done
}

# upload URL [CURL-ARGS...]: bytes per second of the upload, the status code
# and the seconds until the reply, apart by spaces.
upload() {
  local url=$1
  shift
  curl -sk -o "$work/reply" -w '%{speed_upload} %{http_code} %{time_total}\n' -H 'Expect:' \
    -H 'Content-Type: application/octet-stream' --data-binary @"$work/program.gcode" "$@" "$url"
}

best_ours=0
best_sink=0
ratios=""
growth=0
for round in $(seq "$rounds"); do
  # The same program again is stored again; a new name keeps each load apart.
  rss_before=$(kib VmRSS)
  hwm_before=$(kib VmHWM)
  : >"$work/rss"
  : >"$work/writes"
  wrote_before=$(written)
  started=$(now_ms)
  sample &
  sampler_pid=$!
  read -r ours status took < <(upload "$base/api/job?port=simulator&name=bench-$round.gcode&sha256=$sha" \
    -H "Authorization: Bearer $token")
  replied=$(now_ms)
  kill "$sampler_pid" 2>/dev/null || true
  wait "$sampler_pid" 2>/dev/null || true
  sampler_pid=""
  [ "$status" = 200 ] || { echo "the upload failed with $status: $(cat "$work/reply")" >&2; exit 1; }
  hwm_after=$(kib VmHWM)
  peak=$(sort -n "$work/rss" | tail -1)
  round_growth=$(( (peak > hwm_after ? peak : hwm_after) - rss_before ))
  # A peak reached before this round (start-up) does not count against it.
  [ "$hwm_after" -gt "$hwm_before" ] || round_growth=$(( peak - rss_before ))
  stored=$(awk -v from="$wrote_before" -v size=$((size_mib << 20)) '$2 - from >= size {print $1; exit}' "$work/writes")
  stored=${stored:-$replied}
  read -r sink sink_status sink_took < <(upload "https://127.0.0.1:$sink_port/upload")
  [ "$sink_status" = 200 ] || { echo "the sink failed with $sink_status: $(cat "$work/sink.err")" >&2; exit 1; }
  echo "round $round: vantrel-core $(awk -v b="$ours" 'BEGIN {printf "%.1f", b / 1048576}') MiB/s," \
    "sink $(awk -v b="$sink" 'BEGIN {printf "%.1f", b / 1048576}') MiB/s," \
    "memory growth $(awk -v k="$round_growth" 'BEGIN {printf "%.1f", k / 1024}') MiB;" \
    "body stored after $(awk -v t="$took" -v a="$stored" -v b="$replied" 'BEGIN {printf "%.2f", t - (b - a) / 1000}') s" \
    "($(awk -v t="$took" -v a="$stored" -v b="$replied" -v m="$size_mib" 'BEGIN {printf "%.1f", m / (t - (b - a) / 1000)}') MiB/s)," \
    "reply $(awk -v a="$stored" -v b="$replied" 'BEGIN {printf "%.2f", (b - a) / 1000}') s later" \
    "(of $took s; $sink_took s into the sink)"
  ratios="$ratios $(awk -v a="$ours" -v b="$sink" 'BEGIN {print a / b}')"
  best_ours=$(awk -v a="$best_ours" -v b="$ours" 'BEGIN {print (b > a ? b : a)}')
  best_sink=$(awk -v a="$best_sink" -v b="$sink" 'BEGIN {print (b > a ? b : a)}')
  [ "$round_growth" -gt "$growth" ] && growth=$round_growth
done

stored=$(find "$data" -name "$sha*" -type f | head -1)
if [ -n "$stored" ] && [ "$(sha256sum "$stored" | cut -d' ' -f1)" = "$sha" ]; then
  echo "the stored program is byte-identical"
else
  echo "the stored program was not found or differs" >&2
  exit 1
fi
echo "upload of $size_mib MiB, best of $rounds"
awk -v a="$best_ours" -v b="$best_sink" 'BEGIN {
  printf "vantrel-core: %.1f MiB/s\nsink:         %.1f MiB/s\nratio of the best rounds: %.2f\n",
    a / 1048576, b / 1048576, a / b }'
median=$(echo "$ratios" | tr ' ' '\n' | grep . | sort -g | awk '{r[NR] = $1} END {print (NR % 2) ? r[(NR + 1) / 2] : (r[NR / 2] + r[NR / 2 + 1]) / 2}')
awk -v m="$median" 'BEGIN { printf "ratio, median of the rounds: %.2f (goal: at least 0.5)\n", m }'
awk -v k="$growth" 'BEGIN { printf "peak memory growth: %.1f MiB\n", k / 1024 }'
