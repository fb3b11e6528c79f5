#!/usr/bin/env python3
"""Checks a surface-corrected program against its source on a planar map.

Arguments: source file, product file, c, a, b (the plane z = c + a*x + b*y)
and the longest segment (half the probe grid's step). The product file holds
"<source line><TAB><product line>" per line. Both are millimetre programs in
absolute distances, moving with G0, G1 and X/Y arcs (G2, G3) in the source.

For every product point whose source move is fully known, the point's Z minus
the plane's height under it must equal the source's Z at that point of the
source move within 0.0006 mm, and the segments of a cut move, measured with
the plane taken off, must be no longer than the longest segment (plus the
rounding of printed coordinates).
"""
import math
import re
import sys

WORD = re.compile(r"([A-Z])([-+]?[0-9.]+)")


def words(line):
    code = re.sub(r"\(.*?\)", "", line.split(";")[0]).upper()
    return [(m.group(1), float(m.group(2))) for m in WORD.finditer(code)]


def main():
    source = open(sys.argv[1]).read().splitlines()
    product = [l.split("\t", 1) for l in open(sys.argv[2]).read().splitlines()]
    c, a, b, longest = (float(x) for x in sys.argv[3:7])

    def plane(x, y):
        return c + a * x + b * y

    # The source moves: start, end and kind per source line.
    moves = {}
    pos = [None, None, None]
    motion = 0
    for n, line in enumerate(source, 1):
        w = words(line)
        for letter, value in w:
            if letter == "G" and value in (0, 1, 2, 3):
                motion = int(value)
        given = {l: v for l, v in w if l in "XYZ"}
        if not given:
            continue
        start = list(pos)
        for i, axis in enumerate("XYZ"):
            if axis in given:
                pos[i] = given[axis]
        moves[n] = (start, list(pos), motion)

    checked = off = 0
    ppos = [None, None, None]
    previous = None  # the last product point, plane taken off, of the same source line
    previous_line = None
    for number, text in product:
        number = int(number)
        given = {l: v for l, v in words(text) if l in "XYZ"}
        if not given:
            continue
        for i, axis in enumerate("XYZ"):
            if axis in given:
                ppos[i] = given[axis]
        move = moves.get(number)
        if move is None or None in move[1] or None in ppos:
            previous_line = None
            continue
        start, end, kind = move
        x, y, z = ppos
        flat = z - plane(x, y)
        if kind in (2, 3) or None in start:
            expected = end[2] if None in start else start[2]
            ok = abs(flat - expected) <= 0.0006
        else:
            dx, dy = end[0] - start[0], end[1] - start[1]
            span = dx * dx + dy * dy
            if span > 1e-12:
                t = ((x - start[0]) * dx + (y - start[1]) * dy) / span
                expected = start[2] + t * (end[2] - start[2])
                ok = abs(flat - expected) <= 0.0006
            else:
                low, high = sorted((start[2], end[2]))
                ok = low - 0.0006 <= flat <= high + 0.0006
        checked += 1
        if not ok:
            off += 1
            if off <= 10:
                print("off:", source[number - 1], "->", text, "flat z", flat)
        point = (x, y, flat)
        if previous is not None and previous_line == number:
            length = math.dist(previous, point)
            if length > longest + 0.0015:
                off += 1
                if off <= 10:
                    print("segment too long:", length, source[number - 1], "->", text)
        previous = point
        previous_line = number
    print(f"checked {checked} points, {off} off")


main()
