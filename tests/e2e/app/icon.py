#!/usr/bin/env python3
"""Reads the headless desktop's icon.png and prints what the checks need:
the size, the pixel at the dot's centre, a tile pixel far from the dot, the
largest alpha of the 2-pixel border and of the ring cleared around the dot,
as one JSON object."""
import json
import math
import struct
import sys
import zlib


def read_png(path):
    data = open(path, "rb").read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    pos = 8
    idat = b""
    width = height = None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
            assert depth == 8 and colour == 6 and interlace == 0, "not 8-bit RGBA"
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    raw = zlib.decompress(idat)
    stride = width * 4
    rows = []
    prev = bytearray(stride)
    for y in range(height):
        f = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - 4] if i >= 4 else 0
            b = prev[i]
            c = prev[i - 4] if i >= 4 else 0
            if f == 1:
                line[i] = (line[i] + a) & 255
            elif f == 2:
                line[i] = (line[i] + b) & 255
            elif f == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pred = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                line[i] = (line[i] + pred) & 255
        rows.append(line)
        prev = line
    return width, height, rows


w, h, rows = read_png(sys.argv[1])
px = lambda x, y: list(rows[y][x * 4:x * 4 + 4])
border = max(px(x, y)[3] for y in range(h) for x in range(w) if x < 2 or y < 2 or x >= w - 2 or y >= h - 2)
c = 2 + 40 - 9.6 - 0.5
ring = max(px(x, y)[3] for y in range(h) for x in range(w)
           if 10.1 < math.hypot(x + 0.5 - c, y + 0.5 - c) < 11.6)
print(json.dumps({"size": [w, h], "dot": px(31, 31), "tile": px(5, 14), "border": border, "ring": ring}))
