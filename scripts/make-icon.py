#!/usr/bin/env python3
"""Draws the application icon (a bevelled blue square with a white key hole) into
assets/app_icon.ico, a PNG-in-ICO file, using only the standard library."""
import struct
import sys
import zlib

SIZE = 64


def pixel(x, y):
    edge = 4
    if x < edge or y < edge:
        return (220, 230, 255, 255)  # light bevel, top and left
    if x >= SIZE - edge or y >= SIZE - edge:
        return (20, 40, 110, 255)  # dark bevel, bottom and right
    cx, cy = SIZE / 2, SIZE / 2 - 6
    if (x - cx) ** 2 + (y - cy) ** 2 <= 9 ** 2:
        return (255, 255, 255, 255)
    if abs(x - cx) <= 4 and cy <= y <= cy + 22:
        return (255, 255, 255, 255)
    return (40, 90, 200, 255)


def png():
    rows = b"".join(b"\x00" + b"".join(bytes(pixel(x, y)) for x in range(SIZE)) for y in range(SIZE))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows, 9))
            + chunk(b"IEND", b""))


def ico(image):
    directory = struct.pack("<HHH", 0, 1, 1)
    entry = struct.pack("<BBBBHHII", SIZE, SIZE, 0, 0, 1, 32, len(image), 6 + 16)
    return directory + entry + image


if __name__ == "__main__":
    target = sys.argv[1] if len(sys.argv) > 1 else "assets/app_icon.ico"
    with open(target, "wb") as out:
        out.write(ico(png()))
