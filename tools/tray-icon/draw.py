#!/usr/bin/env python3
"""Draws the menu-bar glyph: a rounded grey-green tile with a milling spindle
above a workpiece on a table, 40 x 40 RGBA. Writes the PNG to the path given."""
import struct
import sys
import zlib

W = 40
TILE = (105, 133, 113)
INK = (232, 238, 234)


def coverage_round_rect(x, y, x0, y0, x1, y1, r, samples=4):
    """How much of pixel (x, y) lies in the rounded rectangle [x0, x1) x [y0, y1)."""
    inside = 0
    for sy in range(samples):
        for sx in range(samples):
            px = x + (sx + 0.5) / samples
            py = y + (sy + 0.5) / samples
            if not (x0 <= px < x1 and y0 <= py < y1):
                continue
            cx = min(max(px, x0 + r), x1 - r)
            cy = min(max(py, y0 + r), y1 - r)
            if (px - cx) ** 2 + (py - cy) ** 2 <= r * r:
                inside += 1
    return inside / (samples * samples)


# The pictogram, as rectangles (x0, y0, x1, y1, corner radius).
SHAPES = [
    (15, 6, 25, 16, 1.5),    # spindle motor
    (17.5, 16, 22.5, 19, 0),  # collet
    (19, 19, 21, 24, 0.5),   # cutter
    (11, 25, 29, 29, 1),     # workpiece
    (7, 30, 33, 33, 1),      # table
]

rows = []
for y in range(W):
    row = bytearray([0])
    for x in range(W):
        tile = coverage_round_rect(x, y, 1, 1, 39, 39, 8)
        ink = max(coverage_round_rect(x, y, *s) for s in SHAPES)
        r = round(TILE[0] * (1 - ink) + INK[0] * ink)
        g = round(TILE[1] * (1 - ink) + INK[1] * ink)
        b = round(TILE[2] * (1 - ink) + INK[2] * ink)
        row += bytes([r, g, b, round(255 * tile)])
    rows.append(bytes(row))


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


png = b"\x89PNG\r\n\x1a\n"
png += chunk(b"IHDR", struct.pack(">IIBBBBB", W, W, 8, 6, 0, 0, 0))
png += chunk(b"IDAT", zlib.compress(b"".join(rows), 9))
png += chunk(b"IEND", b"")
with open(sys.argv[1], "wb") as f:
    f.write(png)
