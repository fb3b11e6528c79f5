# Shared set-up of the hand-over and service tests: a fake macOS app bundle
# under $T/Applications holding the test build of vantrel-core (whose system
# tools are the stand-ins of tests/tools), HOME in the scratch folder, and
# helpers to ask the agent's health.
T=$scratch
export HOME=$T/home
mkdir -p "$HOME"
label=app.vantrel.server
uid=$(id -u)
bundle="$T/Applications/Vantrel Server.app"
data=$T/data
mkdir -p "$data"
printf '{}' >"$data/.cncrc"

# make_bundle DIR CORE VERSION: an app bundle at DIR whose vantrel-core is CORE.
make_bundle() {
  local dir=$1 core=$2 version=$3
  mkdir -p "$dir/Contents/MacOS"
  cp "$core" "$dir/Contents/MacOS/vantrel-core"
  printf '#!/bin/sh\nexec "$(dirname "$0")/vantrel-core" "$@"\n' >"$dir/Contents/MacOS/vantrel-app"
  chmod 755 "$dir/Contents/MacOS/vantrel-app"
  cat >"$dir/Contents/Info.plist" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>CFBundleIdentifier</key><string>app.vantrel.server</string>
<key>CFBundleShortVersionString</key><string>$version</string>
</dict></plist>
PLIST
}

# make_app_bundle DIR CORE VERSION: the same, as the menu-bar app: its
# vantrel-app is the server program itself (it takes the same run options).
make_app_bundle() {
  make_bundle "$@"
  cp "$2" "$1/Contents/MacOS/vantrel-app"
}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# health PORT: the health answer's version, or nothing.
health_version() {
  curl -s --max-time 3 "http://127.0.0.1:$1/api/health" 2>/dev/null |
    python3 -c 'import json,sys
try: print(json.load(sys.stdin).get("version",""))
except Exception: pass'
}

# wait_version PORT VERSION SECONDS: true once the server answers that version.
wait_version() {
  local port=$1 want=$2 limit=$3 i=0
  while [ $i -lt $((limit * 10)) ]; do
    [ "$(health_version "$port")" = "$want" ] && return 0
    sleep 0.1
    i=$((i + 1))
  done
  return 1
}

# agent_pid: the running agent's pid as the stand-in launchd knows it.
agent_pid() { cat "$HOME/.launchd-standin/$label.pid" 2>/dev/null; }

# plist_get KEY: the key's value in the agent's property list, as JSON.
plist_get() {
  python3 - "$HOME/Library/LaunchAgents/$label.plist" "$1" <<'PY'
import json, plistlib, sys
with open(sys.argv[1], "rb") as f:
    d = plistlib.load(f)
print(json.dumps(d.get(sys.argv[2], "<absent>")))
PY
}

# Everything the stand-ins started goes when the test ends: the agent and any
# program run from this test's scratch folder.
stop_agents() {
  local p
  p=$(agent_pid)
  [ -n "$p" ] && kill -9 "$p" 2>/dev/null
  for p in $(ps -axo pid=,command= | awk -v t="$T/" '{ c = $0; sub(/^ *[0-9]+ +/, "", c) } index(c, t) == 1 { print $1 }'); do
    kill -9 "$p" 2>/dev/null
  done
}
