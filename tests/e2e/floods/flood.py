#!/usr/bin/env python3
"""Hostile clients without a token, for the flood tests. Each mode connects to
127.0.0.1 only, touches READY once it has done its damage, and prints one line
of results when it ends.

  heads PORT CONNECTIONS STREAMS            HTTP/2 heads that inflate to ~100 MB
  slowbody PORT CONNECTIONS READY LIMIT     HTTP/1.1 bodies that stop one byte short
  slowstreams PORT STREAMS READY LIMIT      as many HTTP/2 streams doing the same
  idle PORT CONNECTIONS READY RELEASE       TLS keep-alive connections, one request each
"""
import os
import select
import socket
import ssl
import struct
import sys
import threading
import time

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
DATA, HEADERS, RST_STREAM, SETTINGS, GOAWAY, CONTINUATION = 0x0, 0x1, 0x3, 0x4, 0x7, 0x9
END_STREAM, END_HEADERS = 0x1, 0x4


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def hpack_int(value, prefix_bits, first=0):
    top = (1 << prefix_bits) - 1
    if value < top:
        return bytes([first | value])
    out = [first | top]
    value -= top
    while value >= 128:
        out.append((value & 0x7F) | 0x80)
        value >>= 7
    out.append(value)
    return bytes(out)


def literal(name, value, indexed):
    # A literal with a new name, entered in the header table when `indexed`.
    first = 0x40 if indexed else 0x00
    return bytes([first]) + hpack_int(len(name), 7) + name + hpack_int(len(value), 7) + value


def request_head(method_post, path, extra=b""):
    # :method (static 2 GET, 3 POST), :scheme http (6), :path, :authority.
    block = bytes([0x83 if method_post else 0x82, 0x86])
    block += bytes([0x04]) + hpack_int(len(path), 7) + path  # :path by static name, not indexed
    block += bytes([0x01]) + hpack_int(9, 7) + b"127.0.0.1"
    return block + extra


def headers_frames(stream, block, end_stream):
    out = b""
    chunks = [block[i:i + 16384] for i in range(0, len(block), 16384)] or [b""]
    for i, chunk in enumerate(chunks):
        flags = END_HEADERS if i == len(chunks) - 1 else 0
        if i == 0:
            out += frame(HEADERS, flags | (END_STREAM if end_stream else 0), stream, chunk)
        else:
            out += frame(CONTINUATION, flags, stream, chunk)
    return out


class FrameReader:
    """Reads the server's frames on a thread: answered streams, resets by code."""

    def __init__(self, sock):
        self.sock = sock
        self.answered = set()
        self.resets = {}
        self.goaway = False
        self.closed = False
        self.lock = threading.Lock()
        threading.Thread(target=self.run, daemon=True).start()

    def run(self):
        buf = b""
        while True:
            try:
                got = self.sock.recv(65536)
            except OSError:
                got = b""
            if not got:
                self.closed = True
                return
            buf += got
            while len(buf) >= 9:
                length = int.from_bytes(buf[0:3], "big")
                if len(buf) < 9 + length:
                    break
                kind, stream = buf[3], int.from_bytes(buf[5:9], "big") & 0x7FFFFFFF
                payload = buf[9:9 + length]
                buf = buf[9 + length:]
                with self.lock:
                    if kind == HEADERS:
                        self.answered.add(stream)
                    elif kind == RST_STREAM:
                        self.resets[stream] = int.from_bytes(payload[0:4], "big")
                    elif kind == GOAWAY:
                        self.goaway = True


def h2_connect(port):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(PREFACE + frame(SETTINGS, 0, 0))
    return s


def heads(port, connections, streams):
    # One field of 4,000 bytes enters the header table; each one-byte
    # reference to it after that stands for 4,000 bytes more.
    block = request_head(False, b"/api/health",
                         literal(b"x-filler", b"f" * 4000, True) + bytes([0xBE]) * 25000)
    socks = [h2_connect(port) for _ in range(connections)]
    readers = [FrameReader(s) for s in socks]
    for n in range(streams):
        for s in socks:
            try:
                s.sendall(headers_frames(2 * n + 1, block, True))
            except OSError:
                pass
    deadline = time.time() + 60
    while time.time() < deadline:
        if all(len(r.answered) + len(r.resets) >= streams or r.closed for r in readers):
            break
        time.sleep(0.1)
    answered = sum(len(r.answered) for r in readers)
    dropped = sum(1 for r in readers if r.closed or r.goaway)
    print(f"answered {answered} of {connections * streams}; connections ended {dropped}")
    for s in socks:
        s.close()


def slowbody(port, connections, ready, limit):
    head = (b"POST /api/pair/request HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            b"Content-Length: %d\r\n\r\n" % limit)
    socks = []
    for _ in range(connections):
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(head + b" " * (limit - 1))
        socks.append(s)
    open(ready, "w").close()
    start = time.time()
    open_socks = set(socks)
    while open_socks and time.time() < start + 120:
        readable, _, _ = select.select(list(open_socks), [], [], 0.5)
        for s in readable:
            try:
                got = s.recv(65536)
            except OSError:
                got = b""
            if not got:
                open_socks.discard(s)
    print(f"closed by the server {connections - len(open_socks)} of {connections} "
          f"after {time.time() - start:.1f} s")
    for s in socks:
        s.close()


def slowstreams(port, streams, ready, limit):
    s = h2_connect(port)
    reader = FrameReader(s)
    for n in range(streams):
        stream = 2 * n + 1
        extra = bytes([0x0F, 0x0D]) + hpack_int(len(str(limit)), 7) + str(limit).encode()  # content-length (28)
        s.sendall(headers_frames(stream, request_head(True, b"/api/pair/request", extra), False))
        s.sendall(frame(DATA, 0, stream, b" " * (limit - 1)))
    open(ready, "w").close()
    start = time.time()
    while time.time() < start + 120 and not reader.closed:
        with reader.lock:
            if len(reader.resets) + len(reader.answered) >= streams:
                break
        time.sleep(0.2)
    with reader.lock:
        refused = sum(1 for c in reader.resets.values() if c == 0x7)
        cancelled = sum(1 for c in reader.resets.values() if c == 0x8)
        print(f"ended {len(reader.resets)} of {streams}: refused {refused}, cancelled {cancelled}; "
              f"after {time.time() - start:.1f} s; connection open {not reader.closed}")
    s.close()


def idle(port, connections, ready, release):
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    request = b"GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
    held, refused = [], []
    lock = threading.Lock()

    def one():
        try:
            s = context.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=60))
            s.sendall(request)
            got = b""
            while b"\r\n\r\n" not in got or not got.rstrip().endswith(b"}"):
                more = s.recv(65536)
                if not more:
                    raise OSError("closed")
                got += more
            with lock:
                held.append(s)
        except OSError:
            with lock:
                refused.append(1)

    # A few at a time, each served before the next of its thread opens.
    def worker(count):
        for _ in range(count):
            one()

    threads = [threading.Thread(target=worker, args=(connections // 6 + (1 if i < connections % 6 else 0),))
               for i in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    open(ready, "w").close()
    while not os.path.exists(release):
        time.sleep(0.05)
    still = 0
    for s in held:
        s.settimeout(0)
        try:
            s.recv(1)  # b"" once the server has closed it
        except (BlockingIOError, ssl.SSLWantReadError):
            still += 1
        except OSError:
            pass
        s.close()
    print(f"served {len(held)}, refused {len(refused)}, still open at the end {still}")


def main():
    mode, port = sys.argv[1], int(sys.argv[2])
    args = sys.argv[3:]
    if mode == "heads":
        heads(port, int(args[0]), int(args[1]))
    elif mode == "slowbody":
        slowbody(port, int(args[0]), args[1], int(args[2]))
    elif mode == "slowstreams":
        slowstreams(port, int(args[0]), args[1], int(args[2]))
    elif mode == "idle":
        idle(port, int(args[0]), args[1], args[2])


if __name__ == "__main__":
    main()
