#!/usr/bin/env python3
"""Draws the application icon, a blue shield with a white tick, and writes
it as a Windows .ico holding a 32x32 and a 16x16 image of 256 colours.

    tools/make_icon.py res/fixtarnel.ico
"""
import struct
import sys

SUPERSAMPLE = 8
OUTLINE = (18, 38, 92)
FILL_TOP = (96, 160, 236)
FILL_BOTTOM = (26, 74, 168)
TICK = (255, 255, 255)
TICK_SHADOW = (12, 30, 80)

# The shield on a 32-unit square; smaller images are scaled from it.
SHIELD = [(16.0, 1.5), (28.0, 5.5), (28.0, 15.0), (24.5, 23.0), (16.0, 30.5),
          (7.5, 23.0), (4.0, 15.0), (4.0, 5.5)]
TICK_PATH = [(9.5, 15.5), (14.0, 20.5), (23.0, 9.5)]


def inside(polygon, x, y):
    hit = False
    for (x1, y1), (x2, y2) in zip(polygon, polygon[1:] + polygon[:1]):
        if (y1 > y) != (y2 > y) and x < x1 + (y - y1) * (x2 - x1) / (y2 - y1):
            hit = not hit
    return hit


def distance_to_segment(x, y, a, b):
    (ax, ay), (bx, by) = a, b
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)))
    return ((x - ax - t * dx) ** 2 + (y - ay - t * dy) ** 2) ** 0.5


def distance_to_path(path, x, y):
    return min(distance_to_segment(x, y, a, b) for a, b in zip(path, path[1:]))


def distance_to_outline(polygon, x, y):
    return min(distance_to_segment(x, y, a, b) for a, b in zip(polygon, polygon[1:] + polygon[:1]))


def mix(a, b, t):
    return tuple(p + (q - p) * t for p, q in zip(a, b))


def colour_at(x, y, size):
    """The colour of one sample in 32-unit coordinates, or None outside."""
    if not inside(SHIELD, x, y):
        return None
    line = 1.6 if size >= 32 else 2.2  # keep the rim visible when small
    if distance_to_outline(SHIELD, x, y) < line:
        return OUTLINE
    tick = 2.1 if size >= 32 else 2.6
    if distance_to_path(TICK_PATH, x, y) < tick:
        return TICK
    if distance_to_path([(px + 0.9, py + 1.1) for px, py in TICK_PATH], x, y) < tick:
        return TICK_SHADOW
    # Light from the upper left.
    return mix(FILL_TOP, FILL_BOTTOM, min(1.0, max(0.0, (y - 2 + (x - 16) * 0.3) / 28)))


def render(size):
    """Rows top to bottom of (r, g, b) or None for a transparent pixel."""
    scale = 32.0 / size
    rows = []
    for py in range(size):
        row = []
        for px in range(size):
            samples = []
            for sy in range(SUPERSAMPLE):
                for sx in range(SUPERSAMPLE):
                    x = (px + (sx + 0.5) / SUPERSAMPLE) * scale
                    y = (py + (sy + 0.5) / SUPERSAMPLE) * scale
                    samples.append(colour_at(x, y, size))
            hits = [s for s in samples if s is not None]
            if len(hits) * 2 < len(samples):
                row.append(None)
            else:
                row.append(tuple(round(sum(c[i] for c in hits) / len(hits)) for i in range(3)))
        rows.append(row)
    return rows


def palette_for(rows):
    """At most 256 colours: the image's own, rounded as coarsely as needed."""
    step = 1
    while True:
        def rounded(c):
            return tuple(min(255, round(v / step) * step) for v in c)
        colours = sorted({rounded(c) for row in rows for c in row if c is not None})
        if len(colours) <= 255:
            return [(0, 0, 0)] + colours, rounded
        step *= 2


def icon_image(size):
    rows = render(size)
    palette, rounded = palette_for(rows)
    index = {c: i for i, c in enumerate(palette)}
    palette += [(0, 0, 0)] * (256 - len(palette))

    colour_stride = (size + 3) & ~3
    mask_stride = ((size + 31) // 32) * 4
    pixels = bytearray()
    mask = bytearray()
    for row in reversed(rows):  # bitmaps are stored bottom-up
        line = bytes(0 if c is None else index[rounded(c)] for c in row)
        pixels += line + bytes(colour_stride - size)
        bits = bytearray(mask_stride)
        for x, c in enumerate(row):
            if c is None:
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bits

    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 8, 0,
                         len(pixels) + len(mask), 0, 0, 256, 0)
    colours = b"".join(struct.pack("<BBBB", b, g, r, 0) for r, g, b in palette)
    return header + colours + bytes(pixels) + bytes(mask)


def main():
    images = [(size, icon_image(size)) for size in (32, 16)]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = len(out) + 16 * len(images)
    for size, data in images:
        out += struct.pack("<BBBBHHII", size, size, 0, 0, 1, 8, len(data), offset)
        offset += len(data)
    out += b"".join(data for _, data in images)
    with open(sys.argv[1], "wb") as f:
        f.write(out)


if __name__ == "__main__":
    main()
