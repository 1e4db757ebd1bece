#!/usr/bin/env python3
"""Draws the program's icon (a white tick on a teal disc) at 16, 32 and 48
pixels and writes sorvel.ico; run again after changing the drawing."""
import math
import struct
import zlib


def pixel(size, x, y):
    c = (size - 1) / 2
    r = size / 2 - 0.5
    d = math.hypot(x - c, y - c)
    if d > r:
        return (0, 0, 0, 0)
    alpha = int(255 * max(0.0, min(1.0, r - d + 0.5)))
    # The tick: two strokes, as distances from line segments.
    u, v = x / size, y / size

    def seg(ax, ay, bx, by):
        dx, dy = bx - ax, by - ay
        t = max(0.0, min(1.0, ((u - ax) * dx + (v - ay) * dy) / (dx * dx + dy * dy)))
        return math.hypot(u - ax - t * dx, v - ay - t * dy)

    if min(seg(0.27, 0.52, 0.44, 0.69), seg(0.44, 0.69, 0.74, 0.33)) < 0.075:
        return (255, 255, 255, alpha)
    return (18, 138, 128, alpha)


def png(size):
    rows = b"".join(b"\0" + b"".join(bytes(pixel(size, x, y)) for x in range(size)) for y in range(size))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b""))


sizes = [16, 32, 48]
images = [png(s) for s in sizes]
out = struct.pack("<HHH", 0, 1, len(sizes))
offset = 6 + 16 * len(sizes)
for s, img in zip(sizes, images):
    out += struct.pack("<BBBBHHII", s, s, 0, 0, 1, 32, len(img), offset)
    offset += len(img)
out += b"".join(images)
with open(__file__.rsplit("/", 1)[0] + "/sorvel.ico" if "/" in __file__ else "sorvel.ico", "wb") as f:
    f.write(out)
