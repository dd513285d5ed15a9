#!/usr/bin/python3
"""Draws the two brand logos embedded in the engine and writes them as PNG.

Our own geometric artwork: an orange rounded square with white letters "MI"
(xiaomi.png, 4096 x 4096) and a black word mark "SONY" on transparency
(sony.png, 4096 x 722). Both are 8-bit RGBA, not interlaced, with the chunks
IHDR, IDAT and IEND only.

Shapes are unions and differences of rectangles, ellipses and convex polygons,
cut by horizontal scanlines. Edges are anti-aliased: exact coverage across each
row, 16 scanlines per row down. Standard library only; run it from anywhere:

    /usr/bin/python3 resources/logos/make_logos.py
"""

import itertools
import math
import os
import struct
import zlib

SUBROWS = 16


# --- shapes: each maps a scanline y to a sorted list of disjoint (x0, x1) spans

def merge(spans):
    spans = sorted(s for s in spans if s[1] > s[0])
    out = []
    for a, b in spans:
        if out and a <= out[-1][1]:
            if b > out[-1][1]:
                out[-1] = (out[-1][0], b)
        else:
            out.append((a, b))
    return out


def union(*shapes):
    return lambda y: merge([s for shape in shapes for s in shape(y)])


def minus(shape, hole):
    def spans(y):
        out = []
        cuts = hole(y)
        for a, b in shape(y):
            for c, d in cuts:
                if d <= a or c >= b:
                    continue
                if c > a:
                    out.append((a, c))
                a = max(a, d)
                if a >= b:
                    break
            if a < b:
                out.append((a, b))
        return out
    return spans


def rect(x0, y0, x1, y1):
    return lambda y: [(x0, x1)] if y0 <= y < y1 else []


def ellipse(cx, cy, a, b):
    def spans(y):
        t = (y - cy) / b
        if abs(t) >= 1:
            return []
        half = a * math.sqrt(1 - t * t)
        return [(cx - half, cx + half)]
    return spans


def ring(cx, cy, a, b, stroke):
    return minus(ellipse(cx, cy, a, b), ellipse(cx, cy, a - stroke, b - stroke))


def polygon(points):
    """A convex polygon given by its corners in order."""
    edges = list(zip(points, points[1:] + points[:1]))

    def spans(y):
        xs = []
        for (xa, ya), (xb, yb) in edges:
            if ya == yb or not (min(ya, yb) <= y < max(ya, yb)):
                continue
            xs.append(xa + (y - ya) * (xb - xa) / (yb - ya))
        return [(min(xs), max(xs))] if len(xs) >= 2 else []
    return spans


def rounded_square(size, radius):
    inner = size - radius
    return union(rect(radius, 0, inner, size), rect(0, radius, size, inner),
                 ellipse(radius, radius, radius, radius), ellipse(inner, radius, radius, radius),
                 ellipse(radius, inner, radius, radius), ellipse(inner, inner, radius, radius))


# --- coverage of one pixel row

def coverage_row(shape, row, width):
    """Fraction of each pixel of the row that the shape covers, 0..1."""
    steps = [0.0] * (width + 1)  # full pixels, as differences
    partial = [0.0] * (width + 1)
    weight = 1.0 / SUBROWS
    for k in range(SUBROWS):
        for a, b in shape(row + (k + 0.5) / SUBROWS):
            a = min(max(a, 0.0), width)
            b = min(max(b, 0.0), width)
            if b <= a:
                continue
            ia, ib = int(a), int(b)
            if ia == ib:
                partial[ia] += (b - a) * weight
                continue
            partial[ia] += (ia + 1 - a) * weight
            steps[ia + 1] += weight
            steps[ib] -= weight
            partial[ib] += (b - ib) * weight
    return [s + p for s, p in zip(itertools.accumulate(steps[:width]), partial)]


def to_byte(c):
    return 0 if c <= 0 else 255 if c >= 1 else int(c * 255 + 0.5)


def row_key(shape, row):
    return tuple(tuple(shape(row + (k + 0.5) / SUBROWS)) for k in range(SUBROWS))


# --- PNG

def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))


def write_png(path, width, height, rows):
    """rows yields the RGBA bytes of each row, top to bottom."""
    packer = zlib.compressobj(9, zlib.DEFLATED, 15, 9)
    data = bytearray()
    for raw in rows:
        data += packer.compress(b"\x00" + raw)  # filter None: long runs compress best
    data += packer.flush()
    ihdr = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", bytes(data))
                + chunk(b"IEND", b""))


def render(width, height, paint):
    """paint(row) gives the RGBA bytes of a row; equal rows are painted once."""
    cache = {}
    for row in range(height):
        key, make = paint(row)
        if key not in cache:
            cache.clear()
            cache[key] = make()
        yield cache[key]


# --- the two logos

def xiaomi():
    size = 4096
    square = rounded_square(size, 960)
    # "MI": two stems joined by a V, then a single stem; 1600 high, strokes of 300.
    top, bottom, stroke = 1248, 2848, 300
    left, m_width, gap = 998, 1500, 300
    m_right = left + m_width
    mid = left + m_width / 2
    vee = top + 0.62 * (bottom - top)
    letters = union(
        rect(left, top, left + stroke, bottom),
        rect(m_right - stroke, top, m_right, bottom),
        polygon([(left, top), (left + 1.25 * stroke, top), (mid + 0.6 * stroke, vee), (mid - 0.6 * stroke, vee)]),
        polygon([(m_right - 1.25 * stroke, top), (m_right, top), (mid + 0.6 * stroke, vee), (mid - 0.6 * stroke, vee)]),
        rect(m_right + gap, top, m_right + gap + stroke, bottom),
    )
    white = 255
    green = [to_byte((105 + (white - 105) * i / 255) / 255) for i in range(256)]
    blue = list(range(256))

    def paint(row):
        def make():
            alpha = bytes(to_byte(c) for c in coverage_row(square, row, size))
            ink = [to_byte(c) for c in coverage_row(letters, row, size)]
            out = bytearray(size * 4)
            out[0::4] = b"\xff" * size
            out[1::4] = bytes(green[i] for i in ink)
            out[2::4] = bytes(blue[i] for i in ink)
            out[3::4] = alpha
            return bytes(out)
        return (row_key(square, row), row_key(letters, row)), make
    return size, size, paint


def sony():
    width, height = 4096, 722
    top, h, stroke = 81, 560, 130
    widths, gap = (760, 900, 800, 840), 200
    starts = [(width - (sum(widths) + 3 * gap)) / 2]
    for w in widths[:-1]:
        starts.append(starts[-1] + w + gap)

    def s_shape(x0, w):
        cx, a = x0 + w / 2, w / 2
        b = (h / 2 + stroke / 2) / 2
        y1, y2 = top + b, top + h - b
        upper = minus(ring(cx, y1, a, b, stroke), rect(cx, y1, x0 + w, y1 + b))
        lower = minus(ring(cx, y2, a, b, stroke), rect(x0, y2 - b, cx, y2))
        return union(upper, lower)

    def o_shape(x0, w):
        return ring(x0 + w / 2, top + h / 2, w / 2, h / 2, stroke)

    def n_shape(x0, w):
        x1 = x0 + w
        return union(rect(x0, top, x0 + stroke, top + h), rect(x1 - stroke, top, x1, top + h),
                     polygon([(x0, top), (x0 + 1.3 * stroke, top), (x1, top + h), (x1 - 1.3 * stroke, top + h)]))

    def y_shape(x0, w):
        mid, fork = x0 + w / 2, top + 0.5 * h
        return union(
            polygon([(x0, top), (x0 + 1.3 * stroke, top), (mid + 0.5 * stroke, fork), (mid - 0.5 * stroke, fork)]),
            polygon([(x0 + w - 1.3 * stroke, top), (x0 + w, top), (mid + 0.5 * stroke, fork),
                     (mid - 0.5 * stroke, fork)]),
            rect(mid - 0.5 * stroke, fork - 1, mid + 0.5 * stroke, top + h))

    mark = union(*(make(x0, w) for make, x0, w in zip((s_shape, o_shape, n_shape, y_shape), starts, widths)))

    def paint(row):
        def make():
            out = bytearray(width * 4)
            out[3::4] = bytes(to_byte(c) for c in coverage_row(mark, row, width))
            return bytes(out)
        return row_key(mark, row), make
    return width, height, paint


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    for name, logo in (("xiaomi", xiaomi), ("sony", sony)):
        width, height, paint = logo()
        write_png(os.path.join(here, name + ".png"), width, height, render(width, height, paint))


if __name__ == "__main__":
    main()
