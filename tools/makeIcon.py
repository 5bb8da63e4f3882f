#!/usr/bin/env python3
"""Draws the application icon (192x192 RGBA PNG): a small mesh of nodes on a rounded tile.

Run once; the result is committed as app/Icon.png and compiled into the program.
Usage: python3 tools/makeIcon.py [output path]
"""
import math
import struct
import sys
import zlib

SIZE = 192
SAMPLES = 4  # per axis: 16 samples per pixel for smooth edges

TILE_RADIUS = 40.0
NODES = [(96.0, 46.0), (46.0, 120.0), (146.0, 120.0), (96.0, 150.0)]
EDGES = [(0, 1), (0, 2), (1, 2), (1, 3), (2, 3), (0, 3)]
NODE_RADIUS = 17.0
EDGE_WIDTH = 7.0


def in_tile(x, y):
    # Rounded square covering the whole image.
    r = TILE_RADIUS
    cx = min(max(x, r), SIZE - r)
    cy = min(max(y, r), SIZE - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def segment_distance(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)
    t = min(max(t, 0.0), 1.0)
    return math.hypot(px - (ax + t * dx), py - (ay + t * dy))


def sample(x, y):
    """Colour (r, g, b, a) at one sample point, a in 0..1."""
    if not in_tile(x, y):
        return (0.0, 0.0, 0.0, 0.0)
    # Background: a diagonal gradient from deep blue to teal.
    t = (x + y) / (2 * SIZE)
    colour = (20 + 10 * t, 60 + 110 * t, 140 + 30 * t)
    for a, b in EDGES:
        (ax, ay), (bx, by) = NODES[a], NODES[b]
        if segment_distance(x, y, ax, ay, bx, by) <= EDGE_WIDTH / 2:
            colour = (200.0, 235.0, 245.0)
    for nx, ny in NODES:
        d = math.hypot(x - nx, y - ny)
        if d <= NODE_RADIUS:
            colour = (255.0, 190.0, 60.0) if d > NODE_RADIUS - 4 else (255.0, 250.0, 235.0)
    return colour + (1.0,)


def render():
    rows = []
    step = 1.0 / SAMPLES
    for py in range(SIZE):
        row = bytearray([0])  # PNG filter type: none
        for px in range(SIZE):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    r, g, b, a = sample(px + (sx + 0.5) * step, py + (sy + 0.5) * step)
                    acc[0] += r * a
                    acc[1] += g * a
                    acc[2] += b * a
                    acc[3] += a
            n = SAMPLES * SAMPLES
            alpha = acc[3] / n
            if alpha > 0:
                rgb = [round(c / acc[3]) for c in acc[:3]]
            else:
                rgb = [0, 0, 0]
            row += bytes(rgb + [round(alpha * 255)])
        rows.append(bytes(row))
    return b"".join(rows)


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "app/Icon.png"
    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)  # 8-bit RGBA
    png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
           chunk(b"IDAT", zlib.compress(render(), 9)) + chunk(b"IEND", b""))
    with open(out, "wb") as f:
        f.write(png)


if __name__ == "__main__":
    main()
