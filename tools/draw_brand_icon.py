#!/usr/bin/env python3
"""Draws the brand mark (192 x 192, 8-bit RGBA, not interlaced) as brand.png.

The mark: a rounded tile in the brand's accent colour carrying a white parcel
seen from the front (box outline, lid seam, tape strip) over a small scale
platform. Soft edges, transparent corners. The file is padded with one
labelled tEXt chunk before IEND to exactly SIZE_BYTES, so every brand's image
has the same size whatever its colour compresses to.

Usage:
  python3 tools/draw_brand_icon.py                     (rewrites ui/brand.png, default accent)
  python3 tools/draw_brand_icon.py --accent '#5a37e2' --out build/brand.png
"""

import argparse
import struct
import zlib
from pathlib import Path

SIZE = 192
SIZE_BYTES = 25473
DEFAULT_ACCENT = "#0f766e"
SAMPLES = 4  # per axis, for the soft edges


def rounded_rect(px, py, left, top, right, bottom, radius):
    if px < left or px > right or py < top or py > bottom:
        return False
    cx = min(max(px, left + radius), right - radius)
    cy = min(max(py, top + radius), bottom - radius)
    return (px - cx) ** 2 + (py - cy) ** 2 <= radius ** 2


def tile(px, py):
    return rounded_rect(px, py, 4, 4, 188, 188, 40)


def glyph(px, py):
    """The white parcel and the scale platform under it."""
    left, top, right, bottom, stroke = 50, 44, 142, 128, 10
    box = rounded_rect(px, py, left, top, right, bottom, 12) and not rounded_rect(
        px, py, left + stroke, top + stroke, right - stroke, bottom - stroke, 4)
    lid = left <= px <= right and 68 <= py <= 77
    tape = 89 <= px <= 103 and top <= py <= 100
    platform = rounded_rect(px, py, 34, 140, 158, 152, 6)
    foot = 86 <= px <= 106 and 150 <= py <= 160
    return box or lid or tape or platform or foot


def coverage(x, y, inked):
    hits = 0
    for sy in range(SAMPLES):
        for sx in range(SAMPLES):
            if inked(x + (sx + 0.5) / SAMPLES, y + (sy + 0.5) / SAMPLES):
                hits += 1
    return hits / (SAMPLES * SAMPLES)


def parse_accent(text):
    text = text.strip()
    if len(text) != 7 or not text.startswith("#"):
        raise SystemExit(f"accent must be #rrggbb, got {text!r}")
    return tuple(int(text[i:i + 2], 16) for i in (1, 3, 5))


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def draw(accent):
    ar, ag, ab = accent
    rows = []
    for y in range(SIZE):
        row = bytearray()
        for x in range(SIZE):
            t = coverage(x, y, tile)
            g = coverage(x, y, glyph) if t > 0 else 0.0
            # White glyph over the accent tile; the tile's own edge sets alpha.
            r = round(ar + (255 - ar) * g)
            gg = round(ag + (255 - ag) * g)
            b = round(ab + (255 - ab) * g)
            row += bytes((r, gg, b, round(255 * t)))
        rows.append(bytes(row))
    return rows


def png(rows, label):
    raw = b"".join(b"\x00" + row for row in rows)
    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)  # 8-bit RGBA, not interlaced
    head = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9))
    tail = chunk(b"IEND", b"")
    keyword = b"Comment\x00"
    room = SIZE_BYTES - len(head) - len(tail) - 12 - len(keyword)
    text = label.encode("latin-1")
    if room < len(text):
        raise SystemExit(f"the drawing needs {len(head) + len(tail)} bytes: no room to pad")
    text += b"." * (room - len(text))
    out = head + chunk(b"tEXt", keyword + text) + tail
    assert len(out) == SIZE_BYTES, len(out)
    return out


def main():
    ui = Path(__file__).resolve().parent.parent / "ui"
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--accent", default=DEFAULT_ACCENT, help="tile colour, #rrggbb")
    parser.add_argument("--out", default=str(ui / "brand.png"), help="file to write")
    args = parser.parse_args()
    label = f"Plenwarth brand mark, accent {args.accent.strip()}; padded to {SIZE_BYTES} bytes "
    data = png(draw(parse_accent(args.accent)), label)
    out = Path(args.out)
    out.parent.mkdir(parents=True, exist_ok=True)
    out.write_bytes(data)
    print(f"{out}: {len(data)} bytes")


if __name__ == "__main__":
    main()
