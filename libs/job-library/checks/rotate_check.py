#!/usr/bin/env python3
"""Checks a turned program against its source, line by line.

Arguments: source file, product file, degrees, pivot x, pivot y. Both files are
millimetre programs in absolute distances with G0, G1, G2 and G3 in the X/Y
plane, one product line per source line. For every line the position after it
in the product, turned back about the pivot, must lie within 0.000707 mm (the
rounding of both printed coordinates) of the position after the source line
(from the line where both X and Y are first known); for arcs given by I and J the centre must match within the rounding
of its start and offsets, and an R arc must still reach its end.
"""
import math
import re
import sys

# Printing each coordinate with 3 decimals moves a point by up to
# 0.0005 * sqrt(2) = 0.000707 mm.
LIMIT = 0.0005 * math.sqrt(2) + 1e-9

WORD = re.compile(r"([A-Z])([-+]?[0-9.]+)")


def words(line):
    code = re.sub(r"\(.*?\)", "", line.split(";")[0]).upper()
    return [(m.group(1), float(m.group(2))) for m in WORD.finditer(code)]


def follow(lines):
    """(x, y, centre or None, radius or None, line) after each line, from the
    first line after which both X and Y are known."""
    x = y = None
    out = []
    for line in lines:
        w = dict(words(line))
        if x is None or y is None:
            x = w.get("X", x)
            y = w.get("Y", y)
            out.append(None)
            continue
        centre = None
        if "I" in w or "J" in w:
            centre = (x + w.get("I", 0.0), y + w.get("J", 0.0))
        x = w.get("X", x)
        y = w.get("Y", y)
        out.append((x, y, centre, w.get("R"), line))
    return out


def main():
    source = open(sys.argv[1]).read().splitlines()
    product = open(sys.argv[2]).read().splitlines()
    angle = math.radians(float(sys.argv[3]))
    px, py = float(sys.argv[4]), float(sys.argv[5])
    c, s = math.cos(-angle), math.sin(-angle)

    def back(x, y):
        dx, dy = x - px, y - py
        return px + dx * c - dy * s, py + dx * s + dy * c

    if len(source) != len(product):
        print("line counts differ", len(source), len(product))
        return
    bad = 0
    compared = 0
    previous = None
    for a, b in zip(follow(source), follow(product)):
        if (a is None) != (b is None):
            bad += 1
            print("the position becomes known on different lines")
            continue
        if a is None:
            continue
        (sx, sy, sc, sr, sl), (tx, ty, tc, tr, tl) = a, b
        compared += 1
        bx, by = back(tx, ty)
        error = math.hypot(bx - sx, by - sy)
        # A centre carries the rounding of its start and of its offsets.
        if tc is not None and sc is not None:
            cx, cy = back(*tc)
            if math.hypot(cx - sc[0], cy - sc[1]) > 0.0015:
                bad += 1
                print("centre off:", sl, "->", tl)
        if tr is not None and previous is not None:
            chord = math.hypot(tx - previous[0], ty - previous[1])
            if abs(tr) < chord / 2:
                bad += 1
                print("radius too short:", tl)
        previous = (tx, ty)
        if error > LIMIT:
            bad += 1
            if bad <= 10:
                print("off by", error, ":", sl, "->", tl)
    print(f"checked {compared} of {len(source)} lines, {bad} off")


main()
