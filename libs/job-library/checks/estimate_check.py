#!/usr/bin/env python3
"""Recomputes run-time estimates of one or two straight moves from first principles.

Each input line: rates (3, mm/min), accelerations (3, mm/s^2), junction deviation
(mm), baud, the number of moves, then per move " | <G-code line> | <seconds>".
The machine starts at rest at the origin and stops at the end. A move reaches
its speed v with acceleration a: t = L/v + v/a when L >= v^2/a, else 2*sqrt(L/a);
with an entry or exit speed the same trapezoid is cut short. Two moves meet at
the junction speed v^2 = a*d*s/(1 - s), s = sqrt((1 - cos(theta))/2), where
theta is the angle between the two paths (180 degrees when going straight on).
Every line lasts at least the time to send its characters and line end.
"""
import math
import sys


def limit_along(u, table):
    """The highest value along direction u that keeps every axis within its own."""
    best = math.inf
    for ui, vi in zip(u, table):
        if ui != 0:
            best = min(best, abs(vi / ui))
    return best


def trapezoid(length, v, a, v_in, v_out):
    """Seconds to cover length starting at v_in and ending at v_out, peak at most v."""
    up = (v * v - v_in * v_in) / (2 * a)
    down = (v * v - v_out * v_out) / (2 * a)
    if length >= up + down:
        return (v - v_in) / a + (v - v_out) / a + (length - up - down) / v
    peak = math.sqrt((v_in * v_in + v_out * v_out + 2 * a * length) / 2)
    return (peak - v_in) / a + (peak - v_out) / a


def parse_move(text):
    words = text.split()
    rapid = words[0] == "G0"
    values = {w[0]: float(w[1:]) for w in words[1:]}
    return rapid, (values["X"], values["Y"], values["Z"]), values.get("F")


def main():
    cases = moves_checked = bad = 0
    for row in open(sys.argv[1]):
        parts = row.rstrip("\n").split(" | ")
        head = parts[0].split()
        rates = [float(x) for x in head[0:3]]
        accs = [float(x) for x in head[3:6]]
        deviation = float(head[6])
        baud = float(head[7])
        count = int(head[8])
        moves = []
        position = (0.0, 0.0, 0.0)
        for k in range(count):
            text, expected = parts[1 + 2 * k], float(parts[2 + 2 * k])
            rapid, target, feed = parse_move(text)
            delta = [t - p for t, p in zip(target, position)]
            length = math.sqrt(sum(d * d for d in delta))
            u = [d / length for d in delta]
            top = limit_along(u, rates) / 60
            v = top if rapid else min(feed / 60, top)
            moves.append(dict(text=text, expected=expected, length=length, u=u, v=v,
                              a=limit_along(u, accs)))
            position = target
        # The speed at the joint between the two moves.
        joint = 0.0
        if count == 2:
            m1, m2 = moves
            cos_theta = -sum(p * q for p, q in zip(m1["u"], m2["u"]))
            if cos_theta > 0.999999:
                joint_sq = 0.0
            else:
                cos_theta = max(cos_theta, -0.999999)
                change = [q - p for p, q in zip(m1["u"], m2["u"])]
                n = math.sqrt(sum(c * c for c in change))
                a_joint = limit_along([c / n for c in change], accs) if n > 0 else m2["a"]
                s = math.sqrt((1 - cos_theta) / 2)
                joint_sq = a_joint * deviation * s / (1 - s)
            # No faster than either move, than the first can reach, or than the
            # second can stop from.
            joint_sq = min(joint_sq, min(m1["v"], m2["v"]) ** 2,
                           2 * m1["a"] * m1["length"], 2 * m2["a"] * m2["length"])
            joint = math.sqrt(joint_sq)
        speeds = [0.0, joint, 0.0] if count == 2 else [0.0, 0.0]
        for k, m in enumerate(moves):
            t = trapezoid(m["length"], m["v"], m["a"], speeds[k], speeds[k + 1])
            t = max(t, (len(m["text"]) + 1) * 10 / baud)
            moves_checked += 1
            if abs(t - m["expected"]) > 1e-9 * max(1.0, t):
                bad += 1
                if bad <= 10:
                    print("differs:", m["text"], "expected", t, "estimated", m["expected"])
        cases += 1
    print(f"checked {cases} cases, {moves_checked} moves, {bad} differ")


main()
