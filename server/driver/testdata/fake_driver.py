#!/usr/bin/env python3
"""A small machine driver for the supervisor's tests.

Its own options come first (--mode, --record, --protocol), then whatever the
server adds, ending in --port N. It records its command line and the
variables the server sets, serves /api/health on 127.0.0.1, speaks the
channel on its standard streams and exits when its standard input closes.

Modes: ok, exit_at_once, never_healthy, quiet_after_ready (answers twice and
then never again), ignore_stdin (and SIGTERM), bad_snapshot (the first
snapshot lacks its ports), foreign_port (the port is served by a process of
another process group), close_stdout (closes its output after connecting).
With --idle its health says that no job runs and the machine stands still.
"""
import http.server
import json
import os
import signal
import subprocess
import sys
import threading
import time

args = sys.argv[1:]
mode = "ok"
record = None
protocol = 1
port = None
registry_refusals = 0
exit_after = None
idle = False
i = 0
while i < len(args):
    a = args[i]
    if a.startswith("--mode="):
        mode = a.split("=", 1)[1]
    elif a.startswith("--record="):
        record = a.split("=", 1)[1]
    elif a.startswith("--registry-401="):
        registry_refusals = int(a.split("=", 1)[1])
    elif a.startswith("--exit-after="):
        exit_after = float(a.split("=", 1)[1])
    elif a == "--idle":
        idle = True
    elif a.startswith("--protocol="):
        protocol = int(a.split("=", 1)[1])
    elif a == "--port":
        port = int(args[i + 1])
    i += 1

if record:
    with open(record, "a") as f:
        f.write(json.dumps({
            "argv": sys.argv[1:],
            "pid": os.getpid(),
            "key": os.environ.get("VANTREL_DRIVER_KEY"),
            "version": os.environ.get("VANTREL_SERVER_VERSION"),
            "color": os.environ.get("FORCE_COLOR"),
            "t": time.monotonic(),
        }) + "\n")

if mode == "exit_at_once":
    sys.exit(1)

out_lock = threading.Lock()


def send(obj):
    with out_lock:
        sys.stdout.buffer.write(b"\x1e" + json.dumps(obj, separators=(",", ":")).encode() + b"\n")
        sys.stdout.buffer.flush()


def note(obj):
    if record:
        with out_lock:
            with open(record, "a") as f:
                f.write(json.dumps(obj) + "\n")


def log(text):
    with out_lock:
        sys.stdout.buffer.write(text + b"\n")
        sys.stdout.buffer.flush()


probes = [0]


class Health(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def do_GET(self):
        probes[0] += 1
        if mode == "quiet_after_ready" and probes[0] > 2:
            time.sleep(3600)
        status = "starting" if mode == "never_healthy" else "ok"
        if idle:
            body = json.dumps({"status": status, "jobActive": False, "machineIdle": True,
                               "lastManualActivityAt": None}).encode()
        else:
            body = json.dumps({"status": status, "jobActive": True}).encode()
        self.send_response(200)
        self.send_header("content-type", "application/json")
        self.send_header("content-length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


    def do_PUT(self):
        length = int(self.headers.get("content-length", "0"))
        body = self.rfile.read(length).decode()
        refuse = registry_refusals > puts[0]
        puts[0] += 1
        note({"registry": body, "key": self.headers.get("x-vantrel-core-key"), "driver": os.getpid(),
              "turned_away": refuse, "path": self.path})
        self.send_response(401 if refuse else 204)
        self.send_header("content-length", "0")
        self.end_headers()


puts = [0]


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True


FOREIGN = """
import http.server, os, sys, threading, time
parent = int(sys.argv[2])
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a):
        pass
    def do_GET(self):
        body = b'{"status":"ok"}'
        self.send_response(200)
        self.send_header("content-length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
s = http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), H)
threading.Thread(target=s.serve_forever, daemon=True).start()
while True:
    try:
        os.kill(parent, 0)
    except OSError:
        break
    time.sleep(0.05)
"""

if mode == "foreign_port":
    # A listener of another process group, which ends with this driver.
    subprocess.Popen([sys.executable, "-c", FOREIGN, str(port), str(os.getpid())], start_new_session=True)
else:
    server = Server(("127.0.0.1", port), Health)
    threading.Thread(target=server.serve_forever, daemon=True).start()


if exit_after is not None:
    threading.Timer(exit_after, lambda: os._exit(0)).start()

if mode == "ignore_stdin":
    signal.signal(signal.SIGTERM, signal.SIG_IGN)

send({"type": "hello", "protocol": protocol, "driver": "fake 1.0"})
log(b"a log line between messages")
sys.stderr.buffer.write(b"stderr line\r\n\n\xff\xfe\n")
sys.stderr.buffer.flush()

snapshots = 0
for raw in sys.stdin.buffer:
    if not raw.startswith(b"\x1e"):
        continue
    msg = json.loads(raw[1:])
    if msg["type"] == "welcome":
        note({"welcome": raw.decode()})
        if mode == "bad_snapshot":
            send({"type": "event", "event": "snapshot", "data": {"jobActive": False, "machineIdle": True}})
        send({"type": "event", "event": "port.opened", "data": {"port": "early", "controllerType": "Grbl"}})
        send({"type": "event", "event": "snapshot",
              "data": {"jobActive": False, "machineIdle": True, "ports": []}})
        send({"type": "event", "event": "port.opened", "data": {"port": "bad", "controllerType": 5}})
        log(b"\xff not utf-8 \xfe")
        send({"type": "event", "event": "job.paused", "data": {"port": "/dev/a", "reason": "m0"}})
        if mode == "close_stdout":
            os.close(1)
    elif msg["type"] == "request":
        if msg["command"] == "fail":
            send({"type": "response", "id": msg["id"], "error": {"code": "unknown_command", "message": "no such"}})
        elif msg["command"] == "silent":
            pass
        else:
            send({"type": "response", "id": msg["id"], "result": {"command": msg["command"], "args": msg["args"]}})
    elif msg["type"] == "refused":
        note({"refused": raw.decode()})

if mode == "ignore_stdin":
    while True:
        time.sleep(3600)
sys.exit(0)
