#!/usr/bin/env python3
"""A stand-in for the server on a free port of 127.0.0.1, for the pair command.

    fake_server.py PORT_FILE RECORD_FILE MODE [STATUS BODY] [--tls CERT KEY]

MODE "answer" answers every request with STATUS and BODY (JSON); "silent"
takes connections and never answers. Each request head, and whatever came
after it within a moment, is appended to RECORD_FILE, so that the test can
see what the client sent. With --tls it speaks only TLS.
"""
import os
import socket
import ssl
import sys
import threading


def main():
    args = sys.argv[1:]
    tls = None
    if "--tls" in args:
        i = args.index("--tls")
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(args[i + 1], args[i + 2])
        del args[i:i + 3]
    port_file, record_file, mode = args[0], args[1], args[2]
    status = int(args[3]) if mode == "answer" else 0
    body = args[4].encode() if mode == "answer" else b""

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    with open(port_file + ".tmp", "w") as f:
        f.write(str(listener.getsockname()[1]))
    os.rename(port_file + ".tmp", port_file)
    held = []
    lock = threading.Lock()

    def serve(conn):
        try:
            if mode == "silent":
                held.append(conn)
                return
            if tls:
                try:
                    conn = tls.wrap_socket(conn, server_side=True)
                except (ssl.SSLError, OSError):
                    conn.close()
                    return
            conn.settimeout(5)
            got = b""
            while b"\r\n\r\n" not in got:
                chunk = conn.recv(4096)
                if not chunk:
                    conn.close()
                    return
                got += chunk
                if got[:1] == b"\x16":
                    # A TLS hello to a plain HTTP server: it answers 400, as
                    # an HTTP server does with what it cannot read.
                    conn.sendall(b"HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\nconnection: close\r\n\r\n")
                    conn.close()
                    return
            # Anything sent after the head (a body) arrives with it or soon after.
            conn.settimeout(0.3)
            try:
                while True:
                    chunk = conn.recv(4096)
                    if not chunk:
                        break
                    got += chunk
            except (socket.timeout, ssl.SSLError, OSError):
                pass
            with lock, open(record_file, "ab") as f:
                f.write(got + b"\x00")
            head = "HTTP/1.1 %d Whatever\r\ncontent-type: application/json\r\ncontent-length: %d\r\n" \
                   "connection: close\r\n\r\n" % (status, len(body))
            conn.sendall(head.encode() + body)
            conn.close()
        except OSError:
            pass

    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


main()
