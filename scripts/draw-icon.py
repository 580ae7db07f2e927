#!/usr/bin/env python3
"""Draws the program's icon as a PNG with transparency, at any size.

Usage: scripts/draw-icon.py SIZE OUT.png

The drawing is ours: a dark rounded tile with an orange V over a cyan point,
on a 1024-unit grid (the same shapes as the program's icons in app/icons).
Shapes are tested per sample, 4 x 4 samples per pixel for smooth edges; the PNG
is written with zlib only, so the same bytes come out on every machine.
"""
import math
import struct
import sys
import zlib

TILE = (0x16, 0x29, 0x2F)
EDGE = (0x2C, 0x4E, 0x5D)
CYAN = (0x5A, 0xD1, 0xE6)
ORANGE = (0xFF, 0x8A, 0x34)
GRID = 1024

def rounded_rect(x, y, left, top, right, bottom, radius):
    """Signed distance to a rounded rectangle (negative inside)."""
    cx, cy = (left + right) / 2, (top + bottom) / 2
    hx, hy = (right - left) / 2 - radius, (bottom - top) / 2 - radius
    dx, dy = abs(x - cx) - hx, abs(y - cy) - hy
    outside = math.hypot(max(dx, 0.0), max(dy, 0.0))
    return outside + min(max(dx, dy), 0.0) - radius


def in_polygon(x, y, points):
    """Even-odd test of a point against a closed polygon."""
    inside = False
    for (ax, ay), (bx, by) in zip(points, points[1:] + points[:1]):
        if (ay > y) != (by > y) and x < ax + (y - ay) * (bx - ax) / (by - ay):
            inside = not inside
    return inside


LEFT_ARM = [(230, 250), (400, 250), (540, 640), (484, 760)]
RIGHT_ARM = [(794, 250), (624, 250), (484, 640), (540, 760)]

# Layers from the back, each a colour and a test "is this point inside".
LAYERS = [
    (TILE, lambda x, y: rounded_rect(x, y, 40, 40, 984, 984, 200) <= 14),
    (EDGE, lambda x, y: abs(rounded_rect(x, y, 40, 40, 984, 984, 200)) <= 14),
    (ORANGE, lambda x, y: in_polygon(x, y, LEFT_ARM) or in_polygon(x, y, RIGHT_ARM)),
    (CYAN, lambda x, y: math.hypot(x - 512, y - 800) <= 62),
]

SAMPLES = 4


def pixel(px, py, scale):
    """Composites the layers over transparency for one pixel; returns RGBA."""
    r = g = b = a = 0.0
    offsets = [(i + 0.5) / SAMPLES for i in range(SAMPLES)]
    for colour, inside in LAYERS:
        hits = sum(1 for oy in offsets for ox in offsets if inside((px + ox) * scale, (py + oy) * scale))
        cover = hits / (SAMPLES * SAMPLES)
        if cover == 0:
            continue
        # "over" in premultiplied form
        r = colour[0] * cover + r * (1 - cover)
        g = colour[1] * cover + g * (1 - cover)
        b = colour[2] * cover + b * (1 - cover)
        a = cover + a * (1 - cover)
    if a == 0:
        return (0, 0, 0, 0)
    return (round(r / a), round(g / a), round(b / a), round(a * 255))


def png(size, rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    raw = b"".join(b"\x00" + bytes(v for p in row for v in p) for row in rows)
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: draw-icon.py SIZE OUT.png")
    size = int(sys.argv[1])
    scale = GRID / size
    rows = [[pixel(x, y, scale) for x in range(size)] for y in range(size)]
    with open(sys.argv[2], "wb") as out:
        out.write(png(size, rows))


if __name__ == "__main__":
    main()
