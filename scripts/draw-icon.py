#!/usr/bin/env python3
"""Draws the program's icon as a PNG with transparency, at any size.

Usage: scripts/draw-icon.py SIZE OUT.png

The drawing is ours: a dark rounded tile with a tablet outline in cyan and an
orange V on its screen. Shapes are distance functions on a 96-unit grid,
sampled 4 x 4 per pixel for smooth edges; the PNG is written with zlib only, so
the same bytes come out on every machine.
"""
import math
import struct
import sys
import zlib

TILE = (0x16, 0x29, 0x2F)
EDGE = (0x2C, 0x4E, 0x5D)
CYAN = (0x5A, 0xD1, 0xE6)
ORANGE = (0xFF, 0x8A, 0x34)


def rounded_rect(x, y, left, top, right, bottom, radius):
    """Signed distance to a rounded rectangle (negative inside)."""
    cx, cy = (left + right) / 2, (top + bottom) / 2
    hx, hy = (right - left) / 2 - radius, (bottom - top) / 2 - radius
    dx, dy = abs(x - cx) - hx, abs(y - cy) - hy
    outside = math.hypot(max(dx, 0.0), max(dy, 0.0))
    return outside + min(max(dx, dy), 0.0) - radius


def segment(x, y, ax, ay, bx, by):
    """Distance to the segment from a to b."""
    px, py, vx, vy = x - ax, y - ay, bx - ax, by - ay
    t = max(0.0, min(1.0, (px * vx + py * vy) / (vx * vx + vy * vy)))
    return math.hypot(px - vx * t, py - vy * t)


# Layers from the back, each a colour and a test "is this point inside".
LAYERS = [
    (TILE, lambda x, y: rounded_rect(x, y, 0, 0, 96, 96, 22) <= 0),
    (EDGE, lambda x, y: -2.5 <= rounded_rect(x, y, 0, 0, 96, 96, 22) <= 0),
    (CYAN, lambda x, y: abs(rounded_rect(x, y, 23, 14, 73, 82, 8)) <= 2.75),
    (CYAN, lambda x, y: math.hypot(x - 48, y - 73) <= 2.5),
    (ORANGE, lambda x, y: min(segment(x, y, 35, 31, 48, 57), segment(x, y, 48, 57, 61, 31)) <= 4.5),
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
    scale = 96 / size
    rows = [[pixel(x, y, scale) for x in range(size)] for y in range(size)]
    with open(sys.argv[2], "wb") as out:
        out.write(png(size, rows))


if __name__ == "__main__":
    main()
