#!/usr/bin/env bash
# The mDNS announcement end to end, inside network, mount and host-name
# namespaces of the test's own (nothing leaves them): a private D-Bus and
# avahi-daemon, the real server, and an independent browser (python-zeroconf,
# which speaks multicast itself) on the other end of a virtual cable. The
# announced name, port and TXT record; the TXT record updated in place when
# a device pairs and when a pairing window opens; the service withdrawn at
# SIGTERM; nothing registered with --no-discovery; a stopped daemon logged
# once while the server serves on.
if [ "${VANTREL_DISCOVERY_NS:-}" != inside ]; then
  if ! unshare --net --mount --uts --fork true 2>/dev/null; then
    echo "skipped: network namespaces cannot be made here" >&2
    exit 77
  fi
  for tool in dbus-daemon avahi-daemon avahi-browse ip jq; do
    command -v $tool >/dev/null || { echo "$tool is needed (scripts/ensure-deps)" >&2; exit 1; }
  done
  /usr/bin/python3 -c 'import zeroconf' 2>/dev/null || { echo "python3-zeroconf is needed (scripts/ensure-deps)" >&2; exit 1; }
  VANTREL_DISCOVERY_NS=inside exec unshare --net --mount --uts --fork bash "$0" "$@"
fi

source "$E2E_DIR/lib.sh"
source "$E2E_DIR/http_lib.sh"
core=$VANTREL_CORE

# The namespace's own network: a virtual cable, the server's end and the
# browser's end, and a /run of its own for the daemons.
mount -t tmpfs tmpfs /run
mkdir -p /run/avahi-daemon
hostname studio.local
ip link set lo up
ip link add v0 type veth peer name v1
ip link set v0 multicast on up
ip link set v1 multicast on up
ip addr add 10.211.0.1/24 dev v0
ip addr add 10.211.0.2/24 dev v1
ip route add 224.0.0.0/4 dev v0

export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$scratch/bus
cat >"$scratch/bus.conf" <<EOF_BUS
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>$DBUS_SYSTEM_BUS_ADDRESS</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
EOF_BUS
cat >"$scratch/avahi.conf" <<EOF_AVAHI
[server]
host-name=studio
use-ipv4=yes
use-ipv6=no
allow-interfaces=v0
enable-dbus=yes
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
publish-domain=no
EOF_AVAHI
dbus-daemon --config-file="$scratch/bus.conf" --nofork --nopidfile 2>"$scratch/bus.log" &
pids+=($!)
i=0
while [ ! -S "$scratch/bus" ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i + 1)); done
avahi-daemon -f "$scratch/avahi.conf" --no-drop-root --no-chroot --no-rlimits --no-proc-title >"$scratch/avahi.log" 2>&1 &
avahi=$!
pids+=($avahi)
if ! wait_for_line "$scratch/avahi.log" "Server startup complete" 30; then
  echo "avahi-daemon did not start: $(cat "$scratch/avahi.log")" >&2
  exit 1
fi

events=$scratch/browse.jsonl
/usr/bin/python3 "$E2E_DIR/discovery/browse.py" 10.211.0.2 >"$events" 2>"$scratch/browse.err" &
pids+=($!)
check "the browser runs" wait_for_line "$events" '"browsing"' 30

name='Vantrel-studio._vantrel._tcp.local.'
# event_count: the lines of the browser so far.
event_count() { wc -l <"$events"; }
# wait_event SINCE JQ-CONDITION SECONDS: the first event after line SINCE
# that meets the condition, printed; false when none comes in time.
wait_event() {
  local since=$1 cond=$2 limit=$3 i=0 hit
  while [ $i -lt $((limit * 20)) ]; do
    hit=$(tail -n +"$((since + 1))" "$events" | jq -c "select($cond)" 2>/dev/null | head -1)
    [ -n "$hit" ] && { echo "$hit"; return 0; }
    sleep 0.05
    i=$((i + 1))
  done
  return 1
}
# txt_of EVENT: the TXT properties as key=value lines, in their order.
txt_of() { jq -r '.txt[] | "\(.[0])=\(.[1])"' <<<"$1"; }
# daemon_knows: how many _vantrel._tcp services the daemon itself lists.
daemon_knows() { avahi-browse -t -p _vantrel._tcp 2>/dev/null | grep -c '^+;.*;Vantrel-studio;'; }
stop_server() {
  kill -TERM "$1"
  wait "$1"
}

# serve_announced NAME ARGS...: the server as `serve` starts it, but
# announcing itself.
serve_announced() {
  local name=$1
  shift
  local home=$scratch/$name
  mkdir -p "$home"
  log=$scratch/$name.log
  HOME=$home "$VANTREL_CORE" --update-url http://127.0.0.1:9 --host 127.0.0.1 -p 0 -vv "$@" 2>"$log" &
  pid=$!
  pids+=("$pid")
  if ! wait_for_line "$log" "listening at" 60; then
    echo "server $name did not come up: $(cat "$log")" >&2
    exit 1
  fi
  base=$(grep -o 'listening at [a-z]*://[0-9.]*:[0-9]*' "$log" | head -1 | sed 's/listening at //')
  port=${base##*:}
  data="$home/Library/Application Support/Vantrel"
}

# With --no-discovery nothing is registered: the browser sees nothing while
# the server runs, and the daemon knows no such service.
serve quiet
quiet_pid=$pid
sleep 3
check "--no-discovery: nothing announced" [ "$(grep -c '"added"' "$events")" = 0 ]
check "--no-discovery: the daemon holds no such service" [ "$(daemon_knows)" = 0 ]
stop_server "$quiet_pid"

# The real server: found by name, with its port and the eleven properties.
since=$(event_count)
serve_announced main
added=$(wait_event "$since" ".event == \"added\" and .name == \"$name\" and .resolved" 30)
check "announced as $name" [ -n "$added" ]
check "with the bound port ($added)" [ "$(jq -r .port <<<"$added")" = "$port" ]
check "the server logs it" wait_for_line "$log" "announced Vantrel-studio" 30
check "the daemon lists it" [ "$(daemon_knows)" = 1 ]
check "the log holds no warning of the DNS-SD library" bash -c "! grep -q 'compatibility layer' '$log'"
version=$("$core" --version | sed 's/^vantrel-core //')
info=$(curl -sk "$base/api/pair/info")
server_id=$(json_field "$info" serverId)
fingerprint=$(openssl x509 -in "$data/vantrel-cert.pem" -noout -fingerprint -sha256 | sed 's/^.*=//; s/://g' | tr 'A-F' 'a-f')
check "the certificate's fingerprint ($fingerprint)" [ ${#fingerprint} = 64 ]
want="version=$version
protocol=cncjs-socketio
controller=
server_id=$server_id
pairing_open=true
paired_count=0
pairing_window_expires_at=
scheme=https
tls_fingerprint=sha256:$fingerprint
platform=mac
pairing_at_boot=false"
got=$(txt_of "$added")
check "the TXT record in order (got: $got)" [ "$got" = "$want" ]

# A device pairs through the window that is open until the first device:
# the window closes and the count goes up, in the same record.
since=$(event_count)
t0=$(date +%s.%N)
paired=$(curl -sk -X POST -H 'Content-Type: application/json' \
  --data '{"deviceName":"Phone","clientUUID":"uuid-phone"}' "$base/api/pair/request")
check "a device paired ($paired)" [ "$(json_field "$paired" status)" = paired ]
update=$(wait_event "$since" ".name == \"$name\" and .resolved and (.txt | map(select(.[0] == \"paired_count\"))[0][1]) == \"1\"" 20)
check "the record tells one device" [ -n "$update" ]
got=$(txt_of "$update")
want="version=$version
protocol=cncjs-socketio
controller=
server_id=$server_id
pairing_open=false
paired_count=1
pairing_window_expires_at=
scheme=https
tls_fingerprint=sha256:$fingerprint
platform=mac
pairing_at_boot=false"
check "the record after pairing (got: $got)" [ "$got" = "$want" ]
check "updated in place, not withdrawn" [ "$(tail -n +"$((since + 1))" "$events" | grep -c '"removed"')" = 0 ]
[ -n "$update" ] && echo "pairing reached the browser after $(jq -r --argjson t0 "$t0" '.at - $t0' <<<"$update") s"

# A pairing window opened from this computer: open, with its end.
since=$(event_count)
t0=$(date +%s.%N)
opened=$(curl -sk -X POST "$base/api/pair/window/open")
expires_ms=$(jq -r .window.expiresAt <<<"$opened")
check "the window opened ($opened)" [ "$expires_ms" != null ]
expires_iso=$(/usr/bin/python3 -c 'import sys, datetime; ms = int(sys.argv[1]); print(datetime.datetime.fromtimestamp(ms // 1000, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S") + ".%03dZ" % (ms % 1000))' "$expires_ms")
update=$(wait_event "$since" ".name == \"$name\" and .resolved and (.txt | map(select(.[0] == \"pairing_open\"))[0][1]) == \"true\"" 20)
check "the record tells the open window" [ -n "$update" ]
got=$(txt_of "$update")
check "with its end and the count (got: $got)" \
  [ "$(sed -n '5,7p' <<<"$got")" = "pairing_open=true
paired_count=1
pairing_window_expires_at=$expires_iso" ]
[ -n "$update" ] && echo "the window reached the browser after $(jq -r --argjson t0 "$t0" '.at - $t0' <<<"$update") s"

# SIGTERM withdraws the service.
since=$(event_count)
stop_server "$pid"
stopped=$?
check "the server stopped in order" [ $stopped = 0 ]
check "withdrawn at SIGTERM" wait_event "$since" ".event == \"removed\" and .name == \"$name\"" 20

# The daemon stopped: one error record, and the server serves on.
kill -TERM "$avahi"
wait "$avahi" 2>/dev/null
serve_announced alone
check "the daemon's absence is logged" \
  wait_for_line "$log" "mDNS unavailable, the app will need the address typed in: " 20
check "once" [ "$(grep -c 'mDNS unavailable' "$log")" = 1 ]
grep -h 'mDNS unavailable' "$log"
check "the server answers /api/health" [ "$(status_of "$base/api/health")" = 200 ]
stop_server "$pid"
stopped=$?
check "and stops in order" [ $stopped = 0 ]

finish
