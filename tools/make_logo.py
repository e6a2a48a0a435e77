#!/usr/bin/env python3
"""Draws Dovrel's pictures: web/karvon-logo.png (101 x 96) and web/favicon.ico (16, 32 and
48 pixels). Standard library only: shapes are sampled 4 x 4 per pixel for smooth edges and
written as RGBA PNG (the icon holds PNG images, which every current browser reads)."""
import os
import struct
import zlib

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TEAL = (0, 140, 149)
DARK = (0, 86, 92)
WHITE = (255, 255, 255)


def inside_round_rect(x, y, x0, y0, x1, y1, r):
    if x < x0 or x > x1 or y < y0 or y > y1:
        return False
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def inside_polygon(x, y, pts):
    hit = False
    j = len(pts) - 1
    for i in range(len(pts)):
        xi, yi = pts[i]
        xj, yj = pts[j]
        if (yi > y) != (yj > y) and x < (xj - xi) * (y - yi) / (yj - yi) + xi:
            hit = not hit
        j = i
    return hit


def shade(u, v):
    """Colour of the design at unit coordinates (u, v) in [0,1] x [0,1], or None."""
    # A document sheet with a folded corner...
    fold = 0.26
    sheet = [(0.16, 0.06), (0.84 - fold, 0.06), (0.84, 0.06 + fold), (0.84, 0.94), (0.16, 0.94)]
    corner = [(0.84 - fold, 0.06), (0.84, 0.06 + fold), (0.84 - fold, 0.06 + fold)]
    if inside_polygon(u, v, corner):
        return DARK
    if not inside_polygon(u, v, sheet):
        return None
    # ...carrying a white "K" of two strokes and three text lines.
    stem = 0.30 <= u <= 0.40 and 0.30 <= v <= 0.80
    arm = inside_polygon(u, v, [(0.40, 0.55), (0.62, 0.30), (0.74, 0.30), (0.46, 0.60)])
    leg = inside_polygon(u, v, [(0.44, 0.53), (0.52, 0.48), (0.76, 0.80), (0.64, 0.80)])
    if stem or arm or leg:
        return WHITE
    return TEAL


def render(w, h, pad_x=0.0):
    rows = []
    n = 4
    for py in range(h):
        row = bytearray()
        for px in range(w):
            acc = [0, 0, 0, 0]
            for sy in range(n):
                for sx in range(n):
                    x = (px + (sx + 0.5) / n) / w
                    y = (py + (sy + 0.5) / n) / h
                    u = (x - pad_x) / (1 - 2 * pad_x) if pad_x else x
                    c = shade(u, y) if 0 <= u <= 1 else None
                    if c:
                        acc[0] += c[0]
                        acc[1] += c[1]
                        acc[2] += c[2]
                        acc[3] += 255
            k = n * n
            cover = acc[3] / k
            if cover:
                row += bytes((round(acc[0] / (acc[3] / 255)), round(acc[1] / (acc[3] / 255)),
                              round(acc[2] / (acc[3] / 255)), round(cover)))
            else:
                row += b"\0\0\0\0"
        rows.append(bytes(row))
    return rows


def png(w, h, rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))
    raw = b"".join(b"\0" + r for r in rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def ico(images):
    head = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries = b""
    blobs = b""
    for size, data in images:
        entries += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
        blobs += data
    return head + entries + blobs


def main():
    # The logo is 101 x 96: the square design centred with a little air at the sides.
    logo = png(101, 96, render(101, 96, pad_x=(101 - 96) / 2 / 101))
    with open(os.path.join(TOP, "web/karvon-logo.png"), "wb") as f:
        f.write(logo)
    icons = [(s, png(s, s, render(s, s))) for s in (16, 32, 48)]
    with open(os.path.join(TOP, "web/favicon.ico"), "wb") as f:
        f.write(ico(icons))


if __name__ == "__main__":
    main()
