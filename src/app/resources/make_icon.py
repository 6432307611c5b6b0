#!/usr/bin/env python3
"""Draws the launcher's icon, the castle under the moon of the background picture, as a scalable
tarvo2.svg and as icons/<size>.png for every size in SIZES, beside this script. Standard library
only; the same shapes give both, so the pictures always match.

    python3 src/app/resources/make_icon.py
"""
import math
import os
import struct
import zlib

SIZES = (16, 24, 32, 48, 64, 128, 256, 512)
UNIT = 256.0          # the shapes are given on a 256 x 256 canvas
CORNER = 46.0         # radius of the rounded square
SKY_TOP, SKY_BOTTOM = (10, 12, 40), (132, 76, 118)
MOON = (178.0, 78.0, 38.0)
MOON_COLOUR = (246, 238, 212)
CASTLE = (20, 17, 40)
WINDOW = (255, 196, 104)


def rect(x0, y0, x1, y1):
    return [(x0, y0), (x1, y0), (x1, y1), (x0, y1)]


def tower(cx, top, bottom, half):
    """A tower with a pointed roof, as one polygon."""
    roof = top - 2.2 * half
    return [(cx - half, bottom), (cx - half, top), (cx - half - 4, top), (cx, roof), (cx + half + 4, top),
            (cx + half, top), (cx + half, bottom)]


def ridge(base, parts, left=0.0, right=UNIT, step=4.0):
    points = [(left, UNIT)]
    x = left
    while x <= right:
        points.append((x, base + sum(a * math.sin(x / p + o) for a, p, o in parts)))
        x += step
    points.append((right, UNIT))
    return points


# Painted in order, later ones on top: (polygon or circle, colour).
SHAPES = [
    (ridge(170, ((10, 31, 1.0), (6, 13, 0.3))), (62, 50, 108)),
    (ridge(196, ((8, 23, 2.2), (4, 9, 0.9))), (34, 28, 70)),
    (rect(74, 150, 182, 222), CASTLE),
]
for i in range(74, 182, 14):
    SHAPES.append((rect(i, 140, i + 8, 151), CASTLE))
for cx, top, half in ((70, 118, 15), (186, 112, 15), (128, 82, 19)):
    SHAPES.append((tower(cx, top, 222, half), CASTLE))
for wx, wy in ((124, 112), (124, 150), (66, 146), (182, 140), (100, 182), (152, 182)):
    SHAPES.append((rect(wx, wy, wx + 8, wy + 13), WINDOW))
SHAPES.append((ridge(226, ((5, 17, 0.4), (3, 7, 2.9))), (10, 10, 24)))


def inside_polygon(x, y, polygon):
    hit = False
    j = len(polygon) - 1
    for i in range(len(polygon)):
        xi, yi = polygon[i]
        xj, yj = polygon[j]
        if (yi > y) != (yj > y) and x < xi + (xj - xi) * (y - yi) / (yj - yi):
            hit = not hit
        j = i
    return hit


def inside_rounded_square(x, y):
    cx = min(max(x, CORNER), UNIT - CORNER)
    cy = min(max(y, CORNER), UNIT - CORNER)
    return (x - cx) ** 2 + (y - cy) ** 2 <= CORNER ** 2


def sky(y):
    t = y / UNIT
    t = t * t * (3 - 2 * t)
    return tuple(a + (b - a) * t for a, b in zip(SKY_TOP, SKY_BOTTOM))


def colour_at(x, y):
    if not inside_rounded_square(x, y):
        return None
    colour = sky(y)
    mx, my, mr = MOON
    d = math.hypot(x - mx, y - my)
    if d <= mr:
        colour = MOON_COLOUR
    else:
        glow = 0.45 * math.exp(-(d - mr) / 22.0)
        colour = tuple(c + (255 - c) * glow * 0.5 for c in colour)
    for shape, fill in SHAPES:
        xs = [p[0] for p in shape]
        ys = [p[1] for p in shape]
        if min(xs) <= x <= max(xs) and min(ys) <= y <= max(ys) and inside_polygon(x, y, shape):
            colour = fill
    return colour


def render(size):
    """RGBA rows; each pixel averages an n x n grid of samples."""
    n = max(2, min(6, 1024 // size))
    scale = UNIT / size
    rows = []
    for py in range(size):
        row = bytearray()
        for px in range(size):
            r = g = b = a = 0.0
            for sy in range(n):
                for sx in range(n):
                    c = colour_at((px + (sx + 0.5) / n) * scale, (py + (sy + 0.5) / n) * scale)
                    if c is not None:
                        r, g, b, a = r + c[0], g + c[1], b + c[2], a + 1
            if a:
                row += bytes((round(r / a), round(g / a), round(b / a), round(255 * a / (n * n))))
            else:
                row += bytes(4)
        rows.append(row)
    return rows


def png(size, rows):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    raw = b"".join(b"\x00" + bytes(row) for row in rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def hexcolour(c):
    return "#%02x%02x%02x" % tuple(round(v) for v in c)


def svg():
    lines = ['<svg xmlns="http://www.w3.org/2000/svg" width="256" height="256" viewBox="0 0 256 256">',
             '<defs>',
             '<linearGradient id="sky" x1="0" y1="0" x2="0" y2="1">']
    for k in range(9):
        t = k / 8
        lines.append('<stop offset="%.3f" stop-color="%s"/>' % (t, hexcolour(sky(t * UNIT))))
    lines += ['</linearGradient>',
              '<radialGradient id="glow" gradientUnits="userSpaceOnUse" cx="%g" cy="%g" r="%g">' % (MOON[0], MOON[1], MOON[2] + 90),
              '<stop offset="0.3" stop-color="#ffffff" stop-opacity="0.22"/>',
              '<stop offset="1" stop-color="#ffffff" stop-opacity="0"/>',
              '</radialGradient>',
              '<clipPath id="square"><rect width="256" height="256" rx="%g"/></clipPath>' % CORNER,
              '</defs>',
              '<g clip-path="url(#square)">',
              '<rect width="256" height="256" fill="url(#sky)"/>',
              '<circle cx="%g" cy="%g" r="%g" fill="url(#glow)"/>' % (MOON[0], MOON[1], MOON[2] + 90),
              '<circle cx="%g" cy="%g" r="%g" fill="%s"/>' % (MOON[0], MOON[1], MOON[2], hexcolour(MOON_COLOUR))]
    for shape, fill in SHAPES:
        points = " ".join("%g,%g" % (round(x, 2), round(y, 2)) for x, y in shape)
        lines.append('<polygon points="%s" fill="%s"/>' % (points, hexcolour(fill)))
    lines += ['</g>', '</svg>']
    return "\n".join(lines) + "\n"


here = os.path.dirname(os.path.abspath(__file__))
os.makedirs(os.path.join(here, "icons"), exist_ok=True)
with open(os.path.join(here, "icons", "tarvo2.svg"), "w") as f:
    f.write(svg())
for size in SIZES:
    out = os.path.join(here, "icons", "%d.png" % size)
    with open(out, "wb") as f:
        f.write(png(size, render(size)))
    print(out)
