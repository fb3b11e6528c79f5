#!/usr/bin/env python3
"""A plain-HTTP stand-in for a server on the app's port: answers GET
/api/health with the text of ANSWER-FILE (read anew on every request), and
404 to anything else. Usage: fake_health.py PORT ANSWER-FILE"""
import http.server
import sys

port, answer = int(sys.argv[1]), sys.argv[2]


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path == "/api/health":
            body = open(answer, "rb").read()
            self.send_response(200)
        else:
            body = b'{"error":"not found"}'
            self.send_response(404)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


http.server.HTTPServer(("127.0.0.1", port), Handler).serve_forever()
