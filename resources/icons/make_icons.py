#!/usr/bin/env python3
"""Draws the application icon at 16, 24, 32, 48, 64 and 256 px (icon-N.png).

The mark: a violet rounded square holding a white photo card, a mountain under
a sun in the picture and a footer bar below it, the watermark bar the program
adds. Shapes are sampled 4 x 4 per pixel; only the standard library is used,
so the same script always writes the same files.
"""
import os
import struct
import zlib

SIZES = (16, 24, 32, 48, 64, 256)
SAMPLES = 4

VIOLET_TOP = (0x7d, 0x57, 0xa8)
VIOLET_BOTTOM = (0x55, 0x36, 0x78)
CARD = (0xff, 0xff, 0xff)
SKY = (0xc9, 0xdc, 0xf0)
MOUNTAIN = (0x3f, 0x5a, 0x7a)
SUN = (0xf2, 0xb1, 0x34)
INK = (0x69, 0x46, 0x90)


def rounded_rect(x, y, left, top, right, bottom, radius):
    if not (left <= x <= right and top <= y <= bottom):
        return False
    cx = min(max(x, left + radius), right - radius)
    cy = min(max(y, top + radius), bottom - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2


def colour_at(x, y):
    """Colour of the point (x, y) in the unit square, or None outside the mark."""
    if not rounded_rect(x, y, 0.02, 0.02, 0.98, 0.98, 0.2):
        return None
    t = y
    colour = tuple(round(a + (b - a) * t) for a, b in zip(VIOLET_TOP, VIOLET_BOTTOM))
    if rounded_rect(x, y, 0.16, 0.18, 0.84, 0.82, 0.05):
        colour = CARD
        # The picture inside the card; the card's lower part stays the footer bar.
        if 0.22 <= x <= 0.78 and 0.24 <= y <= 0.62:
            colour = SKY
            if (x - 0.64) ** 2 + (y - 0.34) ** 2 <= 0.055 ** 2:
                colour = SUN
            ridge = 0.62 - 0.3 * max(0.0, 1 - abs(x - 0.42) / 0.2) - 0.14 * max(0.0, 1 - abs(x - 0.66) / 0.14)
            if y >= ridge:
                colour = MOUNTAIN
        elif 0.3 <= x <= 0.7 and 0.69 <= y <= 0.75:
            colour = INK
    return colour


def render(size):
    rows = []
    for py in range(size):
        row = bytearray([0])  # no PNG filter
        for px in range(size):
            total = [0, 0, 0]
            covered = 0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    colour = colour_at((px + (sx + 0.5) / SAMPLES) / size, (py + (sy + 0.5) / SAMPLES) / size)
                    if colour is not None:
                        covered += 1
                        for i in range(3):
                            total[i] += colour[i]
            if covered:
                row += bytes(round(c / covered) for c in total)
                row.append(round(255 * covered / SAMPLES ** 2))
            else:
                row += b"\0\0\0\0"
        rows.append(bytes(row))
    return b"".join(rows)


def png(size, pixels):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(pixels, 9))
            + chunk(b"IEND", b""))


def main():
    folder = os.path.dirname(os.path.abspath(__file__))
    for size in SIZES:
        with open(os.path.join(folder, f"icon-{size}.png"), "wb") as out:
            out.write(png(size, render(size)))


if __name__ == "__main__":
    main()
