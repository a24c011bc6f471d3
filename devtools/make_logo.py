#!/usr/bin/env python3.11
"""Draws the development logo "zorvanti-logo.png" (424 x 54, white on clear).

A slanted "Z" followed by seven bars of varying heights, anti-aliased by 4 x 4
supersampling, written as an RGBA PNG with zlib and struct only. The status
screen draws the image as a white template, so only its alpha matters.

Usage: make_logo.py [output path]
"""

import os
import struct
import sys
import zlib

WIDTH = 424
HEIGHT = 54
SAMPLES = 4
DEFAULT_OUTPUT = os.path.join(
    os.path.dirname(os.path.abspath(__file__)),
    "engine", "frontend", "dist", "zorvanti-logo.png")


def z_polygons():
    """The letter Z as three convex polygons in pixel coordinates."""
    top = [(4, 3), (52, 3), (48, 13), (0, 13)]
    bottom = [(6, 41), (54, 41), (50, 51), (2, 51)]
    diagonal = [(36, 13), (48, 13), (18, 41), (6, 41)]
    return [top, diagonal, bottom]


def bar_polygons():
    """Seven rounded-off bars, then a long baseline bar for the wordmark."""
    heights = [18, 30, 44, 34, 48, 26, 14]
    polygons = []
    left = 72
    for height in heights:
        top = 27 - height / 2
        bottom = 27 + height / 2
        polygons.append([(left, top), (left + 8, top),
                         (left + 8, bottom), (left, bottom)])
        left += 16
    for start, end in ((200, 296), (308, 352), (364, 420)):
        polygons.append([(start, 21), (end, 21), (end, 33), (start, 33)])
    return polygons


def inside(polygon, x, y):
    """Point in a convex polygon given clockwise or anticlockwise."""
    sign = 0
    count = len(polygon)
    for index in range(count):
        ax, ay = polygon[index]
        bx, by = polygon[(index + 1) % count]
        cross = (bx - ax) * (y - ay) - (by - ay) * (x - ax)
        if cross != 0:
            if sign == 0:
                sign = 1 if cross > 0 else -1
            elif (cross > 0) != (sign > 0):
                return False
    return True


def coverage(polygons):
    """Alpha per pixel (0..255) from the share of covered sub-samples."""
    alpha = bytearray(WIDTH * HEIGHT)
    step = 1 / SAMPLES
    for polygon in polygons:
        xs = [point[0] for point in polygon]
        ys = [point[1] for point in polygon]
        x0, x1 = max(0, int(min(xs))), min(WIDTH, int(max(xs)) + 1)
        y0, y1 = max(0, int(min(ys))), min(HEIGHT, int(max(ys)) + 1)
        for y in range(y0, y1):
            for x in range(x0, x1):
                hits = 0
                for sy in range(SAMPLES):
                    for sx in range(SAMPLES):
                        if inside(polygon, x + (sx + 0.5) * step,
                                  y + (sy + 0.5) * step):
                            hits += 1
                value = round(255 * hits / (SAMPLES * SAMPLES))
                index = y * WIDTH + x
                alpha[index] = max(alpha[index], value)
    return alpha


def png_chunk(kind, data):
    body = kind + data
    return (struct.pack(">I", len(data)) + body
            + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF))


def encode_png(alpha):
    rows = bytearray()
    for y in range(HEIGHT):
        rows.append(0)
        for x in range(WIDTH):
            rows += bytes((255, 255, 255, alpha[y * WIDTH + x]))
    header = struct.pack(">IIBBBBB", WIDTH, HEIGHT, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", header)
            + png_chunk(b"IDAT", zlib.compress(bytes(rows), 9))
            + png_chunk(b"IEND", b""))


def main():
    output = sys.argv[1] if len(sys.argv) > 1 else DEFAULT_OUTPUT
    data = encode_png(coverage(z_polygons() + bar_polygons()))
    with open(output, "wb") as handle:
        handle.write(data)
    print(f"wrote {output} ({len(data)} bytes)")


if __name__ == "__main__":
    main()
