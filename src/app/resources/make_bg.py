#!/usr/bin/env python3
"""Draws the launcher's background picture, a moonlit night over mountains with a castle, into
bg.png (960 x 560) and bg@2x.png (1920 x 1120, for screens with two pixels to the point) beside
this script. Standard library only; the same seed always gives the same pictures.

    python3 src/app/resources/make_bg.py

Everything is laid out in points of the 960 x 560 window; each picture samples that one scene at
its own resolution, so the larger one has the same layout with sharper edges.
"""
import math
import os
import random
import struct
import zlib

WIDTH, HEIGHT = 960, 560


def draw(S):
    """The scene at S pixels to the point, as rows of (r, g, b)."""
    W, H = WIDTH * S, HEIGHT * S
    rng = random.Random(20260613)
    img = [[(0.0, 0.0, 0.0) for _ in range(W)] for _ in range(H)]

    def pt(p):
        """The point coordinate that the centre of pixel p samples (p itself at S = 1)."""
        return (p + 0.5) / S - 0.5

    def mix(a, b, t):
        return (a[0] + (b[0] - a[0]) * t, a[1] + (b[1] - a[1]) * t, a[2] + (b[2] - a[2]) * t)

    def blend(px, py, colour, alpha):
        if 0 <= px < W and 0 <= py < H and alpha > 0:
            img[py][px] = mix(img[py][px], colour, min(1.0, alpha))

    def add(px, py, colour, amount):
        if 0 <= px < W and 0 <= py < H and amount > 0:
            r, g, b = img[py][px]
            img[py][px] = (r + colour[0] * amount, g + colour[1] * amount, b + colour[2] * amount)

    def add_cell(x, y, colour, amount):
        """Adds light to the whole pixel cell of point (x, y)."""
        for py in range(y * S, y * S + S):
            for px in range(x * S, x * S + S):
                add(px, py, colour, amount)

    # Sky: deep indigo at the top, violet and a warm glow towards the horizon.
    stops = [(0, (6, 8, 26)), (200, (22, 22, 64)), (330, (62, 44, 104)), (420, (128, 74, 112)), (560, (150, 90, 110))]
    for py in range(H):
        y = min(max(pt(py), 0.0), HEIGHT)
        for i in range(len(stops) - 1):
            if stops[i][0] <= y <= stops[i + 1][0]:
                t = (y - stops[i][0]) / (stops[i + 1][0] - stops[i][0])
                t = t * t * (3 - 2 * t)
                c = mix(stops[i][1], stops[i + 1][1], t)
                break
        row = img[py]
        for px in range(W):
            row[px] = c

    # A faint aurora ribbon across the upper sky.
    for px in range(W):
        x = pt(px)
        centre = 120 + 38 * math.sin(x / 140.0 + 0.6) + 14 * math.sin(x / 47.0)
        strength = 0.55 + 0.45 * math.sin(x / 83.0 + 1.3)
        for py in range(max(0, int((centre - 110) * S)), min(H, int((centre + 40) * S))):
            d = pt(py) - centre
            falloff = math.exp(-(d / 16.0) ** 2) if d > 0 else math.exp(-(d / 60.0) ** 2)
            a = 0.33 * strength * falloff
            add(px, py, (40, 190, 150), a)
            add(px, py, (90, 60, 160), a * 0.35 * max(0.0, -d / 60.0))

    # Stars, some with a small cross of light; each lights whole point cells.
    MOON_X, MOON_Y, MOON_R = 770, 120, 44
    for _ in range(900):
        x, y = rng.randrange(WIDTH), int(rng.random() ** 1.4 * 380)
        if math.hypot(x - MOON_X, y - MOON_Y) < MOON_R + 30:
            continue
        b = rng.random() ** 3
        tint = rng.choice([(255, 255, 255), (200, 215, 255), (255, 235, 200)])
        add_cell(x, y, tint, 0.35 + 0.65 * b)
        if b > 0.55:
            for dx, dy in ((1, 0), (-1, 0), (0, 1), (0, -1)):
                add_cell(x + dx, y + dy, tint, 0.35 * b)
        if b > 0.85:
            for k in (2, 3):
                for dx, dy in ((k, 0), (-k, 0), (0, k), (0, -k)):
                    add_cell(x + dx, y + dy, tint, 0.25 * b / k)

    # The moon with its halo and a few darker seas; its rim is one pixel wide at any scale.
    for py in range(0, 330 * S):
        y = pt(py)
        for px in range((MOON_X - 300) * S, min(W, (MOON_X + 300) * S)):
            x = pt(px)
            d = math.hypot(x - MOON_X, y - MOON_Y)
            if d <= MOON_R:
                c = (246, 238, 212)
                for sx, sy, sr, k in ((-14, -8, 13, 0.10), (10, 12, 10, 0.08), (16, -16, 7, 0.07), (-6, 20, 6, 0.06)):
                    if math.hypot(x - MOON_X - sx, y - MOON_Y - sy) < sr:
                        c = mix(c, (200, 190, 170), k * 2.2)
                edge = min(1.0, (MOON_R - d) * S)
                blend(px, py, c, edge)
            else:
                add(px, py, (120, 120, 160), 0.55 * math.exp(-(d - MOON_R) / 55.0))

    def ridge(x, base, parts):
        return base + sum(a * math.sin(x / p + o) for a, p, o in parts)

    def fill_below(height_at, colour, top_colour=None, haze=0.0):
        for px in range(W):
            top = height_at(pt(px))
            top_px = top * S
            start = max(0, int(math.floor(top_px)))
            for py in range(start, H):
                cover = min(1.0, py + 1 - top_px)
                y = py / S
                c = colour
                if top_colour is not None:
                    t = min(1.0, (y - top) / 90.0)
                    c = mix(top_colour, colour, t)
                if haze:
                    c = mix(c, (150, 110, 150), haze * max(0.0, 1 - (y - top) / 60.0))
                blend(px, py, c, cover)

    # Far mountains with moonlit tops, then a band of mist.
    far = lambda x: ridge(x, 318, ((34, 97, 1.0), (22, 41, 0.3), (9, 17, 2.0), (5, 7, 0.5))) - 55 * math.exp(-((x - 560) / 120.0) ** 2)
    fill_below(far, (44, 38, 88), top_colour=(92, 80, 140), haze=0.25)
    for py in range(300 * S, 430 * S):
        y = pt(py)
        a = 0.22 * math.exp(-((y - 372) / 26.0) ** 2)
        for px in range(W):
            blend(px, py, (170, 130, 170), a * (0.7 + 0.3 * math.sin(pt(px) / 60.0 + y / 19.0)))

    # Middle range with the castle hill on the right.
    mid = lambda x: ridge(x, 398, ((20, 73, 2.2), (12, 29, 0.9), (5, 11, 1.7))) - 62 * math.exp(-((x - 662) / 150.0) ** 4)
    fill_below(mid, (26, 22, 54), top_colour=(48, 40, 86))

    def rect(x0, y0, x1, y1, colour):
        for py in range(int(y0 * S), int(y1 * S)):
            for px in range(int(x0 * S), int(x1 * S)):
                blend(px, py, colour, 1.0)

    def triangle(cx, top, base_y, half, colour):
        for py in range(int(top * S), int(base_y * S) + 1):
            w = half * (py / S - top) / max(1.0, base_y - top)
            for px in range(int((cx - w) * S), int((cx + w) * S) + 1):
                blend(px, py, colour, 1.0)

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
        for py in range((int(ground - wy) - 6) * S, (int(ground - wy) + 12) * S):
            y = pt(py)
            for px in range((wx - 8) * S, (wx + 9) * S):
                x = pt(px)
                add(px, py, (255, 170, 80), 0.05 * math.exp(-(((x - wx) ** 2 + (y - ground + wy - 3) ** 2) / 30.0)))

    # Foreground hills with pines.
    near = lambda x: ridge(x, 470, ((16, 61, 0.4), (8, 23, 2.9), (3, 9, 1.1)))
    fill_below(near, (10, 10, 24), top_colour=(16, 16, 34))
    x = 0
    while x < WIDTH:
        h = rng.uniform(30, 78)
        base = near(x) + 6
        for tier in range(4):
            t_top = base - h + tier * h * 0.2
            triangle(x, t_top, t_top + h * 0.42, h * (0.16 + tier * 0.05), (8, 8, 20))
        rect(x - 1, base - 8, x + 2, base + 4, (8, 8, 20))
        x += rng.uniform(9, 34)
    return img


def write_png(img, path):
    raw = bytearray()
    for row in img:
        raw.append(0)
        for r, g, b in row:
            raw += bytes((max(0, min(255, int(r + 0.5))), max(0, min(255, int(g + 0.5))), max(0, min(255, int(b + 0.5)))))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", len(img[0]), len(img), 8, 2, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(png)
    print(path)


here = os.path.dirname(os.path.abspath(__file__))
write_png(draw(1), os.path.join(here, "bg.png"))
write_png(draw(2), os.path.join(here, "bg@2x.png"))
