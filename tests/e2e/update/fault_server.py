# An update service that misbehaves, over TLS beside nginx. The first part of
# the path picks the fault, so a manifest address under it
# (/stall/v1/channels/stable/manifest.json) gets the same one:
#   /early       200 without a length, 500 bytes, then a clean end of the connection
#   /cut         200 with a length of 1000, 500 bytes, then the connection closes
#   /stall       200 with a length of 1000, 400 bytes, then nothing, connection held
#   /silent      the request is read, nothing is answered, connection held
#   /drip        200 with the length of the whole file, in 8 pieces a second apart
#   /wrongrange  the whole file; to a range request a 206 that starts at byte 0
#   /moved       302 to nginx
# A second port accepts connections and never sends a byte (no TLS either).
# Each request is written to the standard error as "PATH RANGE".
import http.server, socket, ssl, sys, threading, time

port, raw_port, cert, key, whole, nginx = (int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4],
                                           sys.argv[5], sys.argv[6])
held = []


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def setup(self):
        self.request.do_handshake()
        super().setup()

    def log_message(self, *a):
        pass

    def hold(self):
        held.append(self.connection)
        time.sleep(3600)

    def do_GET(self):
        sys.stderr.write("%s %s\n" % (self.path, self.headers.get("Range", "-")))
        sys.stderr.flush()
        fault = self.path.split("/")[1]
        if fault == "early":
            self.send_response(200)
            self.end_headers()
            self.wfile.write(b"x" * 500)
            self.wfile.flush()
            self.connection.unwrap()
        elif fault == "cut":
            self.send_response(200)
            self.send_header("Content-Length", "1000")
            self.end_headers()
            self.wfile.write(b"x" * 500)
            self.wfile.flush()
            self.connection.unwrap()
        elif fault == "stall":
            self.send_response(200)
            self.send_header("Content-Length", "1000")
            self.end_headers()
            self.wfile.write(b"x" * 400)
            self.wfile.flush()
            self.hold()
        elif fault == "silent":
            self.hold()
        elif fault == "drip":
            body = open(whole, "rb").read()
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            step = (len(body) + 7) // 8
            for i in range(0, len(body), step):
                self.wfile.write(body[i:i + step])
                self.wfile.flush()
                time.sleep(1)
        elif fault == "wrongrange":
            body = open(whole, "rb").read()
            if self.headers.get("Range"):
                # A range answer that does not start where the client asked.
                self.send_response(206)
                self.send_header("Content-Range", "bytes 0-%d/%d" % (len(body) - 1, len(body)))
            else:
                self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        elif fault == "moved":
            self.send_response(302)
            self.send_header("Location", nginx + "/files/long")
            self.send_header("Content-Length", "0")
            self.end_headers()
        else:
            self.send_response(404)
            self.end_headers()


def mute():
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", raw_port))
    s.listen(16)
    while True:
        c, _ = s.accept()
        sys.stderr.write("mute connection\n")
        sys.stderr.flush()
        held.append(c)


threading.Thread(target=mute, daemon=True).start()
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
server.daemon_threads = True
server.handle_error = lambda request, address: None
# The handshake happens in the request's thread, so a slow client holds up no other.
server.socket = ctx.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
server.serve_forever()
