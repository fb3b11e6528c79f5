#!/usr/bin/env python3
"""A stand-in for the machine driver's HTTP side, for the proxy's tests.

Listens on 127.0.0.1 (port 0), prints the port on its first line and serves:
- any path: 200 with a JSON echo of the request {method, target, headers
  (list of [name, value] in order), length, md5 of the body}; the reply also
  carries "Connection: keep-alive", "Keep-Alive: timeout=5" and "X-Upstream";
- /api/hang: never answers; when the proxy closes the connection it writes
  "closed" on standard output;
- /api/stream?n=N: a chunked reply of N lines;
- /api/close: answers like the echo (saying keep-alive) and closes;
- an upgrade request: 101 and then every byte back until the end; on a path
  that holds "refuse", 403 "no".
"""
import hashlib
import http.server
import json
import select
import socket
import sys


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            digest, total = hashlib.md5(), 0
            while True:
                line = self.rfile.readline().strip()
                size = int(line.split(b";")[0], 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return total, digest.hexdigest()
                left = size
                while left:
                    chunk = self.rfile.read(min(left, 1 << 16))
                    digest.update(chunk)
                    left -= len(chunk)
                total += size
                self.rfile.readline()
        length = int(self.headers.get("Content-Length", "0"))
        digest, left = hashlib.md5(), length
        while left:
            chunk = self.rfile.read(min(left, 1 << 16))
            if not chunk:
                break
            digest.update(chunk)
            left -= len(chunk)
        return length, digest.hexdigest()

    def upgrade(self):
        if "refuse" in self.path:
            self.send_response(403)
            self.send_header("Content-Length", "2")
            self.end_headers()
            self.wfile.write(b"no")
            self.close_connection = True
            return
        self.send_response(101)
        self.send_header("Upgrade", self.headers.get("Upgrade", ""))
        self.send_header("Connection", "Upgrade")
        self.send_header("X-Seen", json.dumps(self.headers.items()))
        self.end_headers()
        self.wfile.flush()
        conn = self.connection
        while True:
            data = conn.recv(65536)
            if not data:
                break
            conn.sendall(data)
        conn.shutdown(socket.SHUT_WR)
        self.close_connection = True

    def handle_any(self):
        conn = [v.lower() for v in self.headers.get_all("Connection", [])]
        if any("upgrade" in v for v in conn) and self.headers.get("Upgrade"):
            return self.upgrade()
        if self.path == "/api/hang":
            while True:
                r, _, _ = select.select([self.connection], [], [], 60)
                if r and not self.connection.recv(1, socket.MSG_PEEK):
                    print("closed", flush=True)
                    self.close_connection = True
                    return
        if self.path.startswith("/api/stream"):
            n = int(self.path.split("n=")[1]) if "n=" in self.path else 3
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for i in range(n):
                line = b"line %d\n" % i
                self.wfile.write(b"%x\r\n%s\r\n" % (len(line), line))
            self.wfile.write(b"0\r\n\r\n")
            return
        length, md5 = self.body()
        out = json.dumps({"method": self.command, "target": self.path, "headers": self.headers.items(),
                          "length": length, "md5": md5}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(out)))
        self.send_header("Connection", "keep-alive")
        self.send_header("Keep-Alive", "timeout=5")
        self.send_header("X-Upstream", "yes")
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(out)
        if self.path == "/api/close":
            self.close_connection = True

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = do_PATCH = handle_any


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True


server = Server(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
try:
    server.serve_forever()
except KeyboardInterrupt:
    pass
