#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Draws romlist's icon, a white line drawing of a cartridge on a red ground,
from the 32x32 picture below, and writes every form of it, so that they
never drift apart; at 16x16, where scaling would blur its one-pixel lines
into pink, the icon is a simpler picture of its own, drawn pixel for pixel:

  romlist.ico                                 32x32, 16 colours (Windows)
  icons/hicolor/SIZExSIZE/apps/romlist.png    SIZE in SIZES, true colour
  icons/hicolor/scalable/apps/romlist.svg     the picture as rectangles

Run it from anywhere: python3 res/make_icon.py. The tests import it to
compare the committed files with what it draws.
"""
import argparse
import os
import struct
import zlib

# '#' is a white line, '.' the red ground.
PICTURE = """
................................
................................
.....######################.....
.....#....................#.....
.....#....................#.....
.....#..################..#.....
.....#..#..............#..#.....
.....#..#..##......##..#..#.....
.....#..#..##......##..#..#.....
.....#..#..............#..#.....
.....#..#....######....#..#.....
.....#..#..............#..#.....
.....#..#..##########..#..#.....
.....#..#..............#..#.....
.....#..################..#.....
.....#....................#.....
.....#....................#.....
.....#....................#.....
.....#....####....####....#.....
.....#....#..#....#..#....#.....
.....#....####....####....#.....
.....#....................#.....
.....#....................#.....
.....##..................##.....
......#..................#......
......#..#.#.#.#.#.#.#.#.#......
......#..#.#.#.#.#.#.#.#.#......
......#..#.#.#.#.#.#.#.#.#......
......####################......
................................
................................
................................
""".split()

# The same cartridge for 16x16: its outline, its label's lines and its
# contacts.
PICTURE_16 = """
................
..#############.
..#...........#.
..#.#########.#.
..#.#.......#.#.
..#.#.#####.#.#.
..#.#.......#.#.
..#.#.###...#.#.
..#.#.......#.#.
..#.#########.#.
..#...........#.
..##.........##.
...#.#.#.#.#.#..
...###########..
................
................
""".split()

SIZE = 32
SIZES = (16, 24, 32, 48, 64, 128, 256)
# The classic 16-colour palette; the picture uses bright red (9) and white (15).
PALETTE = [(0, 0, 0), (128, 0, 0), (0, 128, 0), (128, 128, 0), (0, 0, 128), (128, 0, 128),
           (0, 128, 128), (192, 192, 192), (128, 128, 128), (255, 0, 0), (0, 255, 0),
           (255, 255, 0), (0, 0, 255), (255, 0, 255), (0, 255, 255), (255, 255, 255)]
RED, WHITE = 9, 15


def pixels(picture=PICTURE):
    """A picture as rows of palette indices."""
    assert all(len(row) == len(picture) for row in picture)
    return [[WHITE if c == "#" else RED for c in row] for row in picture]


def drawn(size):
    """The icon at size x size, as rows of (r, g, b)."""
    if size == len(PICTURE_16):
        return [[PALETTE[index] for index in row] for row in pixels(PICTURE_16)]
    return scaled(pixels(), size)


def scaled(rows, size):
    """The picture at size x size, as rows of (r, g, b): each pixel is the
    average of the picture over the square it covers (a box filter), in
    integers so that every machine draws the same bytes. At whole multiples
    of 32 this is a plain enlargement; smaller sizes blend a line into the
    ground rather than drop it."""
    # In units of 1/(SIZE*size) of the picture's side, source pixel i spans
    # [i*size, (i+1)*size) and target pixel t spans [t*SIZE, (t+1)*SIZE).
    def overlaps(target):
        low, high = target * SIZE, (target + 1) * SIZE
        return [(i, min(high, (i + 1) * size) - max(low, i * size))
                for i in range(low // size, (high - 1) // size + 1)]
    spans = [overlaps(t) for t in range(size)]
    total = SIZE * SIZE
    image = []
    for y in range(size):
        row = []
        for x in range(size):
            sums = [0, 0, 0]
            for j, height in spans[y]:
                for i, width in spans[x]:
                    colour = PALETTE[rows[j][i]]
                    for channel in range(3):
                        sums[channel] += colour[channel] * width * height
            row.append(tuple((2 * s + total) // (2 * total) for s in sums))
        image.append(row)
    return image


def ico(rows):
    # A BMP without its file header; height counts the colour rows and the
    # transparency mask, both stored bottom-up.
    colour = b"".join(bytes((row[x] << 4) | row[x + 1] for x in range(0, SIZE, 2)) for row in reversed(rows))
    mask = bytes(SIZE * SIZE // 8)  # every pixel opaque
    header = struct.pack("<IiiHHIIiiII", 40, SIZE, 2 * SIZE, 1, 4, 0, len(colour) + len(mask), 0, 0, 16, 0)
    palette = b"".join(struct.pack("BBBB", b, g, r, 0) for r, g, b in PALETTE)
    image = header + palette + colour + mask
    directory = struct.pack("<HHH", 0, 1, 1) + struct.pack("<BBBBHHII", SIZE, SIZE, 16, 0, 1, 4, len(image), 22)
    return directory + image


def png(image):
    """An 8-bit RGB PNG of rows of (r, g, b), every row unfiltered."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    height, width = len(image), len(image[0])
    raw = b"".join(b"\0" + b"".join(bytes(pixel) for pixel in row) for row in image)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def rectangles(rows):
    """The white lines as (x, y, width, height): each row's runs, a run
    merged with the same run in the rows below it."""
    runs = []
    for y, row in enumerate(rows):
        x = 0
        while x < SIZE:
            if row[x] == WHITE:
                end = x
                while end < SIZE and row[end] == WHITE:
                    end += 1
                runs.append((x, y, end - x))
                x = end
            else:
                x += 1
    merged = []
    for x, y, width in runs:
        for index, (mx, my, mwidth, mheight) in enumerate(merged):
            if (mx, mwidth, my + mheight) == (x, width, y):
                merged[index] = (mx, my, mwidth, mheight + 1)
                break
        else:
            merged.append((x, y, width, 1))
    return merged


def svg(rows):
    def hex_colour(index):
        return "#%02x%02x%02x" % PALETTE[index]
    lines = ['<?xml version="1.0" encoding="UTF-8"?>',
             "<!-- SPDX-License-Identifier: Apache-2.0 -->",
             "<!-- romlist's icon, drawn by res/make_icon.py: do not edit. -->",
             f'<svg xmlns="http://www.w3.org/2000/svg" width="{SIZE}" height="{SIZE}" '
             f'viewBox="0 0 {SIZE} {SIZE}" shape-rendering="crispEdges">',
             f'<rect width="{SIZE}" height="{SIZE}" fill="{hex_colour(RED)}"/>',
             f'<g fill="{hex_colour(WHITE)}">']
    lines += [f'<rect x="{x}" y="{y}" width="{w}" height="{h}"/>' for x, y, w, h in rectangles(rows)]
    lines += ["</g>", "</svg>", ""]
    return "\n".join(lines).encode()


def png_path(size):
    return os.path.join("icons", "hicolor", f"{size}x{size}", "apps", "romlist.png")


SVG_PATH = os.path.join("icons", "hicolor", "scalable", "apps", "romlist.svg")


def drawings():
    """Every file, as a path relative to res/ and its bytes."""
    rows = pixels()
    files = {"romlist.ico": ico(rows), SVG_PATH: svg(rows)}
    for size in SIZES:
        files[png_path(size)] = png(drawn(size))
    return files


def main():
    parser = argparse.ArgumentParser(description="Draw romlist's icons.")
    parser.add_argument("--output", default=os.path.dirname(os.path.abspath(__file__)),
                        help="folder to write them to (default: res/, beside this script)")
    output = parser.parse_args().output
    for path, data in drawings().items():
        target = os.path.join(output, path)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(target, "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
