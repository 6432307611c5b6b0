#!/usr/bin/env python3
"""Draws the launcher's background picture, a moonlit night over mountains with a castle, into
bg.png beside this script. Standard library only; the same seed always gives the same picture.

    python3 src/app/resources/make_bg.py
"""
import math
import os
import random
import struct
import zlib

W, H = 960, 560
rng = random.Random(20260613)

img = [[(0.0, 0.0, 0.0) for _ in range(W)] for _ in range(H)]


def mix(a, b, t):
    return (a[0] + (b[0] - a[0]) * t, a[1] + (b[1] - a[1]) * t, a[2] + (b[2] - a[2]) * t)


def blend(x, y, colour, alpha):
    if 0 <= x < W and 0 <= y < H and alpha > 0:
        img[y][x] = mix(img[y][x], colour, min(1.0, alpha))


def add(x, y, colour, amount):
    if 0 <= x < W and 0 <= y < H and amount > 0:
        r, g, b = img[y][x]
        img[y][x] = (r + colour[0] * amount, g + colour[1] * amount, b + colour[2] * amount)


# Sky: deep indigo at the top, violet and a warm glow towards the horizon.
stops = [(0, (6, 8, 26)), (200, (22, 22, 64)), (330, (62, 44, 104)), (420, (128, 74, 112)), (560, (150, 90, 110))]
for y in range(H):
    for i in range(len(stops) - 1):
        if stops[i][0] <= y <= stops[i + 1][0]:
            t = (y - stops[i][0]) / (stops[i + 1][0] - stops[i][0])
            t = t * t * (3 - 2 * t)
            c = mix(stops[i][1], stops[i + 1][1], t)
            break
    row = img[y]
    for x in range(W):
        row[x] = c

# A faint aurora ribbon across the upper sky.
for x in range(W):
    centre = 120 + 38 * math.sin(x / 140.0 + 0.6) + 14 * math.sin(x / 47.0)
    strength = 0.55 + 0.45 * math.sin(x / 83.0 + 1.3)
    for y in range(max(0, int(centre - 110)), min(H, int(centre + 40))):
        d = y - centre
        falloff = math.exp(-(d / 16.0) ** 2) if d > 0 else math.exp(-(d / 60.0) ** 2)
        a = 0.33 * strength * falloff
        add(x, y, (40, 190, 150), a)
        add(x, y, (90, 60, 160), a * 0.35 * max(0.0, -d / 60.0))

# Stars, some with a small cross of light.
MOON_X, MOON_Y, MOON_R = 770, 120, 44
for _ in range(900):
    x, y = rng.randrange(W), int(rng.random() ** 1.4 * 380)
    if math.hypot(x - MOON_X, y - MOON_Y) < MOON_R + 30:
        continue
    b = rng.random() ** 3
    tint = rng.choice([(255, 255, 255), (200, 215, 255), (255, 235, 200)])
    add(x, y, tint, 0.35 + 0.65 * b)
    if b > 0.55:
        for dx, dy in ((1, 0), (-1, 0), (0, 1), (0, -1)):
            add(x + dx, y + dy, tint, 0.35 * b)
    if b > 0.85:
        for k in (2, 3):
            for dx, dy in ((k, 0), (-k, 0), (0, k), (0, -k)):
                add(x + dx, y + dy, tint, 0.25 * b / k)

# The moon with its halo and a few darker seas.
for y in range(0, 330):
    for x in range(MOON_X - 300, min(W, MOON_X + 300)):
        d = math.hypot(x - MOON_X, y - MOON_Y)
        if d <= MOON_R:
            c = (246, 238, 212)
            for sx, sy, sr, k in ((-14, -8, 13, 0.10), (10, 12, 10, 0.08), (16, -16, 7, 0.07), (-6, 20, 6, 0.06)):
                if math.hypot(x - MOON_X - sx, y - MOON_Y - sy) < sr:
                    c = mix(c, (200, 190, 170), k * 2.2)
            edge = min(1.0, MOON_R - d)
            blend(x, y, c, edge)
        else:
            add(x, y, (120, 120, 160), 0.55 * math.exp(-(d - MOON_R) / 55.0))


def ridge(x, base, parts):
    return base + sum(a * math.sin(x / p + o) for a, p, o in parts)


def fill_below(height_at, colour, top_colour=None, haze=0.0):
    for x in range(W):
        top = height_at(x)
        start = max(0, int(math.floor(top)))
        for y in range(start, H):
            cover = min(1.0, y + 1 - top)
            c = colour
            if top_colour is not None:
                t = min(1.0, (y - top) / 90.0)
                c = mix(top_colour, colour, t)
            if haze:
                c = mix(c, (150, 110, 150), haze * max(0.0, 1 - (y - top) / 60.0))
            blend(x, y, c, cover)


# Far mountains with moonlit tops, then a band of mist.
far = lambda x: ridge(x, 318, ((34, 97, 1.0), (22, 41, 0.3), (9, 17, 2.0), (5, 7, 0.5))) - 55 * math.exp(-((x - 560) / 120.0) ** 2)
fill_below(far, (44, 38, 88), top_colour=(92, 80, 140), haze=0.25)
for y in range(300, 430):
    a = 0.22 * math.exp(-((y - 372) / 26.0) ** 2)
    for x in range(W):
        blend(x, y, (170, 130, 170), a * (0.7 + 0.3 * math.sin(x / 60.0 + y / 19.0)))

# Middle range with the castle hill on the right.
mid = lambda x: ridge(x, 398, ((20, 73, 2.2), (12, 29, 0.9), (5, 11, 1.7))) - 62 * math.exp(-((x - 662) / 150.0) ** 4)
fill_below(mid, (26, 22, 54), top_colour=(48, 40, 86))


def rect(x0, y0, x1, y1, colour):
    for y in range(int(y0), int(y1)):
        for x in range(int(x0), int(x1)):
            blend(x, y, colour, 1.0)


def triangle(cx, top, base_y, half, colour):
    for y in range(int(top), int(base_y) + 1):
        w = half * (y - top) / max(1.0, base_y - top)
        for x in range(int(cx - w), int(cx + w) + 1):
            blend(x, y, colour, 1.0)


CASTLE = (20, 17, 40)
WINDOW = (255, 196, 104)
ground = mid(660)
rect(600, ground - 58, 724, ground + 14, CASTLE)                   # curtain wall
for i in range(600, 724, 12):                                      # battlements
    rect(i, ground - 66, i + 7, ground - 57, CASTLE)
for cx, top, w in ((596, 112, 16), (728, 104, 15), (662, 152, 20), (636, 86, 11), (690, 92, 11)):
    rect(cx - w / 2, ground - top, cx + w / 2, ground + 10, CASTLE)
    triangle(cx, ground - top - 2.4 * w, ground - top, w / 2 + 3, CASTLE)
for wx, wy in ((660, 128), (664, 104), (598, 84), (729, 80), (636, 66), (690, 70), (618, 40), (705, 44), (650, 36)):
    rect(wx - 1.5, ground - wy, wx + 2.5, ground - wy + 6, WINDOW)
    for y in range(int(ground - wy) - 6, int(ground - wy) + 12):
        for x in range(wx - 8, wx + 9):
            add(x, y, (255, 170, 80), 0.05 * math.exp(-(((x - wx) ** 2 + (y - ground + wy - 3) ** 2) / 30.0)))

# Foreground hills with pines.
near = lambda x: ridge(x, 470, ((16, 61, 0.4), (8, 23, 2.9), (3, 9, 1.1)))
fill_below(near, (10, 10, 24), top_colour=(16, 16, 34))
x = 0
while x < W:
    h = rng.uniform(30, 78)
    base = near(x) + 6
    for tier in range(4):
        t_top = base - h + tier * h * 0.2
        triangle(x, t_top, t_top + h * 0.42, h * (0.16 + tier * 0.05), (8, 8, 20))
    rect(x - 1, base - 8, x + 2, base + 4, (8, 8, 20))
    x += rng.uniform(9, 34)

# Write an RGB PNG.
raw = bytearray()
for row in img:
    raw.append(0)
    for r, g, b in row:
        raw += bytes((max(0, min(255, int(r + 0.5))), max(0, min(255, int(g + 0.5))), max(0, min(255, int(b + 0.5)))))


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", W, H, 8, 2, 0, 0, 0))
png += chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b"")
out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "bg.png")
with open(out, "wb") as f:
    f.write(png)
print(out)
