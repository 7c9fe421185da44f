#!/usr/bin/env python3
"""Writes the control's placeholder artwork into this folder: 16 x 16 icons as PNG files
(iconNNN.png) and the toolbar background as a 24-bit bitmap file (bitmap247.bmp). The outputs are
checked in; run this again only to change them."""
import math
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))

# id: (base colour, glyph)
ICONS = {
    211: ((46, 160, 67), "handset"),     # answer
    212: ((142, 68, 173), "plus"),       # conference
    213: ((192, 57, 43), "handset"),     # hang up
    214: ((211, 140, 20), "bars"),       # hold
    215: ((41, 128, 185), "arrow"),      # dial out
    216: ((22, 160, 133), "dot"),        # ready
    217: ((41, 128, 185), "check"),      # transfer / dial OK
    220: ((52, 73, 94), "key"),          # log on
    228: ((46, 160, 67), "check"),       # OK
    231: ((192, 57, 43), "cross"),       # cancel / exit
    232: ((127, 140, 141), "eye"),       # supervisor / barge in
    233: ((127, 140, 141), "ear"),       # listen
    234: ((96, 96, 96), "gear"),         # settings
    241: ((192, 57, 43), "disc"),        # line busy
    242: ((46, 160, 67), "disc"),        # line free
    243: ((41, 128, 185), "ring"),       # refresh
    244: ((41, 128, 185), "dot"),        # agent row
    248: ((150, 150, 150), "cross"),     # clear the number
}


def png(width, height, rgba):
    def chunk(kind, data):
        c = kind + data
        return struct.pack(">I", len(data)) + c + struct.pack(">I", zlib.crc32(c) & 0xFFFFFFFF)
    raw = b"".join(b"\x00" + bytes(rgba[y * width * 4:(y + 1) * width * 4]) for y in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def glyph_pixels(kind):
    """The white glyph's pixels inside the 16 x 16 tile."""
    pts = set()
    if kind == "check":
        for i in range(4):
            pts |= {(4 + i, 7 + i), (4 + i, 8 + i)}
        for i in range(5):
            pts |= {(8 + i, 10 - 2 * i), (8 + i, 9 - 2 * i), (8 + i, 11 - 2 * i)}
    elif kind == "cross":
        for i in range(8):
            pts |= {(4 + i, 4 + i), (5 + i, 4 + i), (11 - i, 4 + i), (12 - i, 4 + i)}
    elif kind == "plus":
        for i in range(4, 12):
            pts |= {(i, 7), (i, 8), (7, i), (8, i)}
    elif kind == "bars":
        for y in range(4, 12):
            pts |= {(5, y), (6, y), (9, y), (10, y)}
    elif kind == "arrow":
        for x in range(4, 12):
            pts |= {(x, 7), (x, 8)}
        for i in range(4):
            pts |= {(11 - i, 4 + i), (11 - i, 11 - i)}
    elif kind in ("dot", "disc"):
        r = 3.5 if kind == "dot" else 6.5
        for y in range(16):
            for x in range(16):
                if (x - 7.5) ** 2 + (y - 7.5) ** 2 <= r * r:
                    pts.add((x, y))
    elif kind == "ring":
        for y in range(16):
            for x in range(16):
                d = math.hypot(x - 7.5, y - 7.5)
                if 3 <= d <= 5 and not (x > 8 and y < 7):
                    pts.add((x, y))
    elif kind == "handset":
        for x in range(4, 12):
            pts |= {(x, 5), (x, 6)}
        pts |= {(4, 7), (5, 7), (4, 8), (5, 8), (10, 7), (11, 7), (10, 8), (11, 8)}
        for x in range(5, 11):
            pts |= {(x, 10), (x, 11)}
    elif kind == "key":
        for y in range(16):
            for x in range(16):
                if 1.5 <= math.hypot(x - 5.5, y - 7.5) <= 3:
                    pts.add((x, y))
        for x in range(8, 13):
            pts.add((x, 7))
        pts |= {(11, 8), (12, 8), (12, 9)}
    elif kind in ("eye", "ear"):
        for y in range(16):
            for x in range(16):
                e = ((x - 7.5) / 5.5) ** 2 + ((y - 7.5) / (3.0 if kind == "eye" else 5.0)) ** 2
                if 0.55 <= e <= 1.0:
                    pts.add((x, y))
        pts |= {(7, 7), (8, 7), (7, 8), (8, 8)}
    elif kind == "gear":
        for y in range(16):
            for x in range(16):
                a = math.atan2(y - 7.5, x - 7.5)
                d = math.hypot(x - 7.5, y - 7.5)
                outer = 5.5 if math.cos(6 * a) > 0.2 else 4.2
                if 2 <= d <= outer:
                    pts.add((x, y))
    return pts


def icon(colour, kind):
    w = h = 16
    px = [0] * (w * h * 4)
    glyph = glyph_pixels(kind)
    tile = kind != "disc"
    for y in range(h):
        for x in range(w):
            corner = (x in (0, 15)) and (y in (0, 15))
            i = (y * w + x) * 4
            if tile and not corner:
                edge = x in (0, 15) or y in (0, 15)
                c = tuple(max(0, v - 60) for v in colour) if edge else colour
                px[i:i + 4] = [*c, 255]
            if (x, y) in glyph:
                px[i:i + 4] = [255, 255, 255, 255] if tile else [*colour, 255]
    return png(w, h, px)


def toolbar_bitmap(width=906, height=48):
    """A 24-bit bitmap file: a blue band, lighter at the top, with a fine highlight line."""
    stride = (width * 3 + 3) & ~3
    rows = []
    for y in range(height - 1, -1, -1):  # bottom-up
        t = y / (height - 1)
        r, g, b = int(70 - 40 * t), int(120 - 60 * t), int(190 - 70 * t)
        if y == 0:
            r, g, b = 150, 190, 235
        line = bytearray()
        for x in range(width):
            shade = 6 if (x // 151) % 2 else 0
            line += bytes((min(255, b + shade), min(255, g + shade), min(255, r + shade)))
        line += b"\x00" * (stride - width * 3)
        rows.append(bytes(line))
    bits = b"".join(rows)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, len(bits), 3780, 3780, 0, 0)
    head = struct.pack("<2sIHHI", b"BM", 14 + len(info) + len(bits), 0, 0, 14 + len(info))
    return head + info + bits


def main():
    for ident, (colour, kind) in ICONS.items():
        with open(os.path.join(HERE, f"icon{ident}.png"), "wb") as f:
            f.write(icon(colour, kind))
    with open(os.path.join(HERE, "bitmap247.bmp"), "wb") as f:
        f.write(toolbar_bitmap())


if __name__ == "__main__":
    main()
