#!/usr/bin/env python3
"""Writes the launcher's icon: ten square 32-bit images (256, 128, 96, 64,
48, 40, 32, 24, 20 and 16 pixels), each a disc on a clear ground, stored as
uncompressed DIBs with their AND masks (256 is stored as width and height 0
in the directory, as the format requires)."""
import struct
import sys

SIZES = [256, 128, 96, 64, 48, 40, 32, 24, 20, 16]


def image(size):
    rows = []
    centre = (size - 1) / 2.0
    radius = size * 0.45
    for y in range(size - 1, -1, -1):  # DIB rows run bottom-up
        row = bytearray()
        for x in range(size):
            inside = (x - centre) ** 2 + (y - centre) ** 2 <= radius * radius
            row += bytes((200, 120, 30, 255)) if inside else bytes((0, 0, 0, 0))
        rows.append(bytes(row))
    pixels = b"".join(rows)
    mask_row = ((size + 31) // 32) * 4
    mask = bytes(mask_row * size)  # all visible: alpha decides
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, len(pixels) + len(mask), 0, 0, 0, 0)
    return header + pixels + mask


def main(path):
    images = [image(s) for s in SIZES]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in zip(SIZES, images):
        edge = 0 if size == 256 else size
        out += struct.pack("<BBBBHHII", edge, edge, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    with open(path, "wb") as f:
        f.write(out + b"".join(images))


if __name__ == "__main__":
    main(sys.argv[1])
