#!/usr/bin/env python3
"""Writes the LeanX stream of the whole-system benchmark: one session's downstream frames
after the negotiation, as the session proxy replays them with a "send_file" step.

  bench_stream.py --out stream.bin --frames N [--order l|B] [--host-font fixed]

The stream opens a 640x480 window and its resources: GCs, a pixmap, a host font (by name),
a font sent glyph by glyph (the cached kind), RENDER pictures and a glyph set. Each frame
then draws the whole window: a background, lines, segments, rectangles and arcs, a copy
from the pixmap, two tight images (zlib and palette), text in both fonts, and RENDER
rectangles, a composite and glyphs. Colours and places change with the frame, so no frame
repeats the one before. Written for the proxy's byte order."""

import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from tvmpeer import draw, font, image, leanx, window  # noqa: E402

C = 1 << 21
WIN, GC, GC_HOST, GC_CACHED, PIXMAP, PIX_GC = C | 8, C | 9, C | 10, C | 11, C | 12, C | 13
FONT_HOST, FONT_CACHED = C | 0x100, C | 0x101
PIC_WIN, PIC_SOLID, GLYPHS, PIC_ARGB, ARGB_PIX = C | 20, C | 21, C | 22, C | 23, C | 24
WIDTH, HEIGHT = 640, 480
RGB24, ARGB32, A8 = 0x18020888, 0x20028888, 0x08018000
CACHED_NAME = "tvm-bench-cached-8x13"


def cached_font():
    """An 8x13 bitmap font of the printable ASCII range, each glyph its own pattern."""
    glyphs = []
    for code in range(32, 127):
        rows = []
        for y in range(13):
            v = ((code * 37 + y * 11) ^ (code << (y % 3))) & 0xFF
            rows.append(v if 1 <= y <= 10 and code != 32 else 0)
        glyphs.append([code, 0, 8, 8, 10, 3, bytes(rows).hex()])
    return {"id": FONT_CACHED, "name": CACHED_NAME, "rows": [0, 0], "cols": [32, 126], "default": 32,
            "ascent": 10, "descent": 3, "min": [0, 8, 8, 10, 3], "max": [0, 8, 8, 10, 3], "glyphs": glyphs}


def frame(o, opcode, body):
    return leanx.frame(o, opcode, body)


def wreq(o, name, **fields):
    return leanx.frame(o, *window.build(o, name, **fields))


def rgb(v):
    return [(v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF, 0]


def setup(o, host_font):
    out = wreq(o, "CreateDrawable", id=1, width=WIDTH, height=HEIGHT)
    out += wreq(o, "CreateSubwindow", window=WIN, parent=1, x=0, y=0, width=WIDTH, height=HEIGHT)
    out += wreq(o, "MapWindow", window=WIN)
    out += wreq(o, "CreateDrawable", id=PIXMAP, kind=1, width=64, height=64)
    out += wreq(o, "CreateDrawable", id=ARGB_PIX, kind=1, width=32, height=32, depth=32)
    out += draw.frames(o, [
        {"name": "CreateGC", "id": GC, "depth": 24, "foreground": rgb(0x000000)},
        {"name": "CreateGC", "id": PIX_GC, "depth": 24, "foreground": rgb(0x2060A0)},
        {"name": "PolyFillRect", "drawable": PIXMAP, "gc": PIX_GC, "rects": [[0, 0, 64, 64]]},
        {"name": "ChangeGC", "id": PIX_GC, "foreground": rgb(0xE0C040), "line_width": 3},
        {"name": "PolyArc", "drawable": PIXMAP, "gc": PIX_GC, "arcs": [[4, 4, 56, 56, 0, 23040]]},
        {"name": "PolySegment", "drawable": PIXMAP, "gc": PIX_GC, "segments": [[0, 0, 63, 63], [63, 0, 0, 63]]},
    ])
    # A host font by name, and a font sent glyph by glyph.
    out += frame(o, 80, font.create_font(o, FONT_HOST, 0, 0, 0, host_font))
    for opcode, body in font.font_requests(o, cached_font(), {"metrics": 0, "zlib": True}):
        out += frame(o, opcode, body)
    out += draw.frames(o, [
        {"name": "CreateGC", "id": GC_HOST, "depth": 24, "foreground": rgb(0xFFFFFF), "background": rgb(0x203040),
         "font": FONT_HOST},
        {"name": "CreateGC", "id": GC_CACHED, "depth": 24, "foreground": rgb(0x10E010), "background": rgb(0x000000),
         "font": FONT_CACHED},
        {"name": "Render.CreatePicture", "picture": PIC_WIN, "drawable": WIN, "format": RGB24},
        {"name": "Render.CreateSolidPicture", "picture": PIC_SOLID, "color": 0x80FF8000},
        {"name": "Render.CreatePicture", "picture": PIC_ARGB, "drawable": ARGB_PIX, "format": ARGB32},
        {"name": "Render.Rects", "op": 1, "dst": PIC_ARGB, "color": 0x00000000, "rects": [[0, 0, 32, 32]]},
        {"name": "Render.Rects", "op": 1, "dst": PIC_ARGB, "color": 0xC04080FF, "rects": [[4, 4, 24, 24]]},
        {"name": "Render.CreateGlyphSet", "set": GLYPHS, "format": A8},
    ])
    for g in range(8):
        w, h = 12, 14
        img = bytes(((x * 21 + y * 17 + g * 40) & 0xFF) if (x + y + g) % 5 else 0 for y in range(h) for x in range(w))
        out += draw.frames(o, [{"name": "Render.AddGlyph", "set": GLYPHS, "glyph": g + 1, "width": w, "height": h,
                                "x": 0, "y": 12, "x_off": 13, "y_off": 0, "image": img.hex()}])
    return out


def tight_image(o, f, w, h, coding):
    raw = bytearray()
    for y in range(h):
        for x in range(w):
            if coding == "zlib":
                raw += bytes([(x * 4 + f) & 0xFF, (y * 4 + 2 * f) & 0xFF, (x ^ y) * 3 & 0xFF])
            else:
                band = ((x + f) // 8 + y // 8) % 6
                raw += bytes([40 * band, 255 - 40 * band, (f * 13) & 0xFF])
    data = image.tight(bytes(raw), w, h, 24, coding)
    x, y = (20 + 7 * f) % 400, 300 + (f % 5) * 10
    if coding != "zlib":
        x, y = 460 - (5 * f) % 200, 40 + (f % 7) * 6
    return frame(o, 20, image.put_image(o, WIN, GC, x, y, w, h, 24, data))


def one_frame(o, f):
    shade = (f * 5) & 0x3F
    out = draw.frames(o, [
        {"name": "ChangeGC", "id": GC, "foreground": rgb(0x102030 + shade), "line_width": 0},
        {"name": "PolyFillRect", "drawable": WIN, "gc": GC, "rects": [[0, 0, WIDTH, HEIGHT]]},
        {"name": "ChangeGC", "id": GC, "foreground": rgb(0xFF4040 - shade * 0x100), "line_width": 2},
        {"name": "PolyLine", "drawable": WIN, "gc": GC,
         "points": [[10 + (i * 37 + f * 3) % 600, 10 + (i * 53 + f * 5) % 440] for i in range(24)]},
        {"name": "PolySegment", "drawable": WIN, "gc": GC,
         "segments": [[i * 20, 0, i * 20 + f % 40, HEIGHT - 1] for i in range(32)]},
        {"name": "ChangeGC", "id": GC, "foreground": rgb(0x40FF40), "line_width": 0},
        {"name": "PolyRectangle", "drawable": WIN, "gc": GC,
         "rects": [[30 + i * 50, 60 + (f + i) % 30, 40, 30] for i in range(12)]},
        {"name": "ChangeGC", "id": GC, "foreground": rgb(0x4040C0 + shade)},
        {"name": "PolyFillArc", "drawable": WIN, "gc": GC,
         "arcs": [[100 + i * 60, 150 + (f * 2 + i * 7) % 40, 40, 40, 0, 23040] for i in range(8)]},
        {"name": "PolyFillRect", "drawable": WIN, "gc": GC,
         "rects": [[(f * 11 + i * 29) % 600, 220 + i * 6, 30, 4] for i in range(10)]},
        {"name": "CopyArea", "src": PIXMAP, "dst": WIN, "gc": GC, "sx": 0, "sy": 0, "dx": 540 - f % 60,
         "dy": 380, "width": 64, "height": 64},
    ])
    out += tight_image(o, f, 96, 64, "zlib")
    out += tight_image(o, f, 80, 48, "palette")
    host = ("Frame %d of the host font: the quick brown fox" % f).encode("latin-1")
    cached = ("Frame %d cached: jumps over the lazy dog" % f).encode("latin-1")
    out += frame(o, 84, font.draw_text(o, WIN, GC_HOST, 1 | 4, 16, 440, host))
    out += frame(o, 84, font.draw_text(o, WIN, GC_HOST, 1, 16, 460, host[::-1]))
    out += frame(o, 84, font.draw_text(o, WIN, GC_CACHED, 1, 330, 440 - f % 10, cached))
    out += frame(o, 84, font.draw_text(o, WIN, GC_CACHED, 1 | 4, 330, 462, cached[:24]))
    out += draw.frames(o, [
        {"name": "Render.Rects", "op": 3, "dst": PIC_WIN, "color": 0x80FF0000 | ((f * 3) & 0xFF),
         "rects": [[200 + f % 50, 260, 120, 40], [360, 250 + f % 20, 60, 60]]},
        {"name": "Render.Composite", "op": 3, "src": PIC_SOLID, "dst": PIC_WIN, "dst_x": 50 + f % 100,
         "dst_y": 100, "width": 100, "height": 30},
        {"name": "Render.Composite", "op": 3, "src": PIC_ARGB, "dst": PIC_WIN, "dst_x": 500,
         "dst_y": 100 + f % 60, "width": 32, "height": 32},
        {"name": "Render.Glyphs", "op": 3, "src": PIC_SOLID, "dst": PIC_WIN, "mask_format": A8, "set": GLYPHS,
         "src_x": 0, "src_y": 0, "elements": [{"ids": [1 + (i + f) % 8 for i in range(12)], "dx": 40 + f % 30,
                                               "dy": 200}]},
    ])
    return out


def stream(o, frames, host_font):
    return setup(o, host_font) + b"".join(one_frame(o, f) for f in range(frames))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    ap.add_argument("--frames", type=int, default=100)
    ap.add_argument("--order", default="l", choices=["l", "B"])
    ap.add_argument("--host-font", default="fixed")
    a = ap.parse_args()
    data = stream(leanx.Order(a.order.encode()), a.frames, a.host_font)
    with open(a.out, "wb") as f:
        f.write(data)
    print("FRAMES %d BYTES %d" % (a.frames, len(data)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
