#!/usr/bin/env python3
"""Draws the tray icon (22 x 22, 8-bit RGBA) as ui/tray-icon.png.

A parcel seen from the front: a rounded box outline, its lid seam and a tape
strip down the middle. Black on transparent with soft edges, so a tray that
tints icons (a template image) draws it in its own colour.

Usage: python3 tools/draw_tray_icon.py   (rewrites ui/tray-icon.png)
"""

import struct
import zlib
from pathlib import Path

SIZE = 22


def coverage(x, y):
    """How much of pixel (x, y) the drawing covers, 0.0 to 1.0 (4x4 samples)."""
    hits = 0
    for sy in range(4):
        for sx in range(4):
            px = x + (sx + 0.5) / 4
            py = y + (sy + 0.5) / 4
            if inked(px, py):
                hits += 1
    return hits / 16


def inked(px, py):
    left, right, top, bottom, radius, stroke = 2.5, 19.5, 4.5, 19.5, 2.5, 1.6
    # Outline of a rounded rectangle.
    def inside(l, r, t, b, rad):
        if px < l or px > r or py < t or py > b:
            return False
        cx = min(max(px, l + rad), r - rad)
        cy = min(max(py, t + rad), b - rad)
        return (px - cx) ** 2 + (py - cy) ** 2 <= rad ** 2
    outline = inside(left, right, top, bottom, radius) and not inside(
        left + stroke, right - stroke, top + stroke, bottom - stroke, max(radius - stroke, 0))
    lid = left <= px <= right and 8.6 <= py <= 10.0
    tape = 9.8 <= px <= 12.2 and top <= py <= 14.5
    return outline or lid or tape


def png(width, height, rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)
    raw = b"".join(b"\x00" + bytes(row) for row in rows)
    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


def main():
    rows = []
    for y in range(SIZE):
        row = []
        for x in range(SIZE):
            alpha = round(255 * coverage(x, y))
            row += [0, 0, 0, alpha]
        rows.append(row)
    out = Path(__file__).resolve().parent.parent / "ui" / "tray-icon.png"
    out.write_bytes(png(SIZE, SIZE, rows))
    print(f"{out}: {out.stat().st_size} bytes")


if __name__ == "__main__":
    main()
