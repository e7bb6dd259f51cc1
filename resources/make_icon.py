#!/usr/bin/env python3
"""Draws the launcher's icon: a globe with a pointer over a blue gradient.

Writes a 256 by 256 PNG, 8 bits per channel RGB, not interlaced, which is
what the executable's icon resource must hold. Only the standard library is
used. Vendors: replace icon.png with your own picture of that format, or
change the shapes below and run this script again.

usage: make_icon.py [OUTPUT.png]
"""
import math
import struct
import sys
import zlib

SIZE = 256


def mix(a, b, t):
    return tuple(x + (y - x) * t for x, y in zip(a, b))


def coverage(distance):
    """Anti-aliased coverage of a pixel whose centre lies `distance` from an edge."""
    return max(0.0, min(1.0, 0.5 - distance))


def circle(px, py, cx, cy, r):
    return math.hypot(px - cx, py - cy) - r


def ellipse(px, py, cx, cy, rx, ry):
    # A first-order distance estimate; exact enough for strokes a few pixels wide.
    dx, dy = (px - cx) / rx, (py - cy) / ry
    k = math.hypot(dx, dy)
    if k == 0:
        return -min(rx, ry)
    gradient = math.hypot(dx / rx, dy / ry)
    return (k - 1) * k / gradient


def segment(px, py, ax, ay, bx, by):
    vx, vy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * vx + (py - ay) * vy) / (vx * vx + vy * vy)))
    return math.hypot(px - ax - t * vx, py - ay - t * vy)


def polygon(px, py, points):
    """Signed distance to a closed polygon (negative inside)."""
    best = float("inf")
    inside = False
    for i, (ax, ay) in enumerate(points):
        bx, by = points[i - 1]
        best = min(best, segment(px, py, ax, ay, bx, by))
        if (ay > py) != (by > py) and px < (bx - ax) * (py - ay) / (by - ay) + ax:
            inside = not inside
    return -best if inside else best


TOP_LEFT = (32, 110, 214)
BOTTOM_RIGHT = (10, 46, 112)
GLOBE_FILL = (56, 156, 240)
WHITE = (255, 255, 255)
POINTER = (255, 152, 28)
SHADOW = (6, 28, 70)

GLOBE = (112, 116, 84)  # centre x, centre y, radius
STROKE = 5.0
POINTER_SHAPE = [(148, 124), (148, 224), (171, 201), (188, 237), (207, 228),
                 (190, 192), (222, 192)]


def pixel(x, y):
    px, py = x + 0.5, y + 0.5
    colour = mix(TOP_LEFT, BOTTOM_RIGHT, (px + py) / (2 * SIZE))

    gx, gy, gr = GLOBE
    # Soft shadow under the globe.
    shade = coverage(circle(px, py, gx + 6, gy + 8, gr) / 6) * 0.35
    colour = mix(colour, SHADOW, shade)
    inside = circle(px, py, gx, gy, gr)
    colour = mix(colour, GLOBE_FILL, coverage(inside))
    if inside < 0:
        lines = min(
            abs(ellipse(px, py, gx, gy, gr * 0.45, gr)),
            abs(px - gx),
            abs(py - gy),
            abs(ellipse(px, py, gx, gy - gr * 1.35, gr * 1.2, gr * 0.95)),
            abs(ellipse(px, py, gx, gy + gr * 1.35, gr * 1.2, gr * 0.95)),
        )
        colour = mix(colour, WHITE, coverage(lines - STROKE / 2) * 0.9)
    colour = mix(colour, WHITE, coverage(abs(inside) - STROKE))

    # The pointer, with a dark halo so it reads against the globe.
    edge = polygon(px, py, POINTER_SHAPE)
    colour = mix(colour, SHADOW, coverage(edge - 9) * 0.45)
    colour = mix(colour, WHITE, coverage(edge - 5))
    colour = mix(colour, POINTER, coverage(edge))
    return bytes(int(round(c)) for c in colour)


def png(width, height, rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)  # RGB, 8-bit, no interlace
    raw = b"".join(b"\x00" + row for row in rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main():
    output = sys.argv[1] if len(sys.argv) > 1 else "icon.png"
    rows = [b"".join(pixel(x, y) for x in range(SIZE)) for y in range(SIZE)]
    with open(output, "wb") as file:
        file.write(png(SIZE, SIZE, rows))


if __name__ == "__main__":
    main()
