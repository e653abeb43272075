#!/usr/bin/env python3
"""Writes the application icon in the hicolor theme's sizes from the logo (assets/app_icon.ico,
whose images are PNG pictures of 16 to 256 pixels).

usage: make-icons.py ICO OUTPUT_DIR   (writes OUTPUT_DIR/hicolor/NxN/apps/orvik-vpn.png)
"""
import os
import struct
import sys

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def images(data):
    reserved, kind, count = struct.unpack_from("<HHH", data, 0)
    if reserved != 0 or kind != 1:
        raise ValueError("not an icon file")
    for index in range(count):
        width, height, _, _, _, _, size, offset = struct.unpack_from("<BBBBHHII", data, 6 + 16 * index)
        picture = data[offset:offset + size]
        if len(picture) != size or not picture.startswith(PNG_SIGNATURE):
            raise ValueError(f"image {index} is not a whole PNG picture")
        # The PNG header holds the true size (256 is written as 0 in the directory).
        png_width, png_height = struct.unpack_from(">II", picture, 16)
        if png_width != (width or 256) or png_height != (height or 256):
            raise ValueError(f"image {index}: directory and picture disagree on the size")
        yield png_width, picture


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    with open(sys.argv[1], "rb") as ico:
        data = ico.read()
    written = []
    for side, picture in images(data):
        folder = os.path.join(sys.argv[2], "hicolor", f"{side}x{side}", "apps")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "orvik-vpn.png"), "wb") as out:
            out.write(picture)
        written.append(side)
    for wanted in (16, 24, 32, 48, 64, 128, 256):
        if wanted not in written:
            sys.exit(f"make-icons: the logo has no {wanted}x{wanted} picture")


if __name__ == "__main__":
    main()
