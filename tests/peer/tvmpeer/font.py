"""Fonts as the session proxy sends them: CreateFont (80), AddFontInfo (81), AddCharsInfo (82),
OpenFont (83) and DrawText (84) payloads, the same requests coded in an sdc Bundle (90), and
the device description's font list.

A font is given as a dict (as in a JSON script):
  {"id": 2097408, "name": "...", "rows": [0, 1], "cols": [32, 126], "default": 32,
   "ascent": 11, "descent": 2, "min": [l, r, w, a, d], "max": [l, r, w, a, d],
   "glyphs": [[code, left, right, width, ascent, descent, "bitmap hex"], ...]}
Bitmaps are rows of ceil((right - left) / 8) bytes, most significant bit first.
A form says how it travels: {"metrics": 16|8|0 (shared), "zlib": false, "chunk": 256,
"skip_row": -1, "dont_keep": false}.
"""

import zlib

FLAG_DONT_KEEP = 0x40
CHARS_SHARED = 0x10
CHARS_SMALL = 0x02
CHARS_ZLIB = 0x04
CHARS_LAST = 0x80


def create_font(order, font_id, first_row, last_row, flags, name):
    return order.pack("IBBB", font_id, first_row, last_row, flags) + name.encode("latin-1")


def add_font_info(order, font_id, first_col, last_col, default, ascent, descent, max_b, min_b):
    return (order.pack("IBBHhh", font_id, first_col, last_col, default, ascent, descent)
            + order.pack("5h", *max_b) + order.pack("5h", *min_b))


def open_font(order, font_id, first_row, last_row, position):
    return order.pack("IBBH", font_id, first_row, last_row, position)


def draw_text(order, drawable, gc, flags, x, y, chars):
    return order.pack("IIBhh", drawable, gc, flags, x, y) + chars


def _fits8(m):
    return all(-128 <= v <= 127 for v in m)


def _chunks(font, form):
    """Runs of present columns per row: (row, c1, c2, metrics form), each run sharing what the
    form needs (one metrics block for the shared form, byte-sized metrics for the small one)."""
    glyphs = {g[0]: g for g in font["glyphs"]}
    chunk = form.get("chunk", 256)
    out = []
    for row in range(font["rows"][0], font["rows"][1] + 1):
        if row == form.get("skip_row", -1):
            continue
        c = 0
        while c < 256:
            g0 = glyphs.get(row << 8 | c)
            if not g0:
                c += 1
                continue
            metrics = form.get("metrics", 16)
            if metrics == 8 and not _fits8(g0[1:6]):
                metrics = 16
            c2 = c
            while c2 + 1 < 256 and c2 + 1 - c < chunk:
                g = glyphs.get(row << 8 | (c2 + 1))
                if not g or (metrics == 0 and g[1:6] != g0[1:6]) or (metrics == 8 and not _fits8(g[1:6])):
                    break
                c2 += 1
            out.append((row, c, c2, metrics))
            c = c2 + 1
    return out, glyphs


def _chars_parts(order, font, glyphs, row, c1, c2, metrics, use_zlib):
    """The metrics and the bitmap part of one AddCharsInfo, and its flags."""
    flags = (CHARS_SHARED if metrics == 0 else CHARS_SMALL if metrics == 8 else 0) | (CHARS_ZLIB if use_zlib else 0)
    m = b""
    bits = b""
    for c in range(c1, c2 + 1):
        g = glyphs[row << 8 | c]
        if metrics != 0 or c == c1:
            m += order.pack("5b" if metrics == 8 else "5h", *g[1:6])
        bits += bytes.fromhex(g[6])
    if use_zlib:
        bits = zlib.compress(bits, 6)
    return flags, m, bits


def font_requests(order, font, form):
    """The whole font as (opcode, payload) pairs in the handlers' forms."""
    fid = font["id"]
    reqs = [(80, create_font(order, fid, font["rows"][0], font["rows"][1],
                             FLAG_DONT_KEEP if form.get("dont_keep") else 0, font["name"])),
            (81, add_font_info(order, fid, font["cols"][0], font["cols"][1], font.get("default", 0),
                               font["ascent"], font["descent"], font["max"], font["min"]))]
    chunks, glyphs = _chunks(font, form)
    for i, (row, c1, c2, metrics) in enumerate(chunks):
        flags, m, bits = _chars_parts(order, font, glyphs, row, c1, c2, metrics, form.get("zlib", False))
        if i == len(chunks) - 1:
            flags |= CHARS_LAST
        reqs.append((82, order.pack("IBBBB", fid, row, c1, c2, flags) + m + bits))
    return reqs


class SdcWriter:
    """sdc bits, most significant bit of each byte first. Every cached field is written as a
    cache miss (three zeros, a one, the value least significant bit first), which a decoder
    accepts whatever its cache holds; raw bytes start at a byte boundary."""

    def __init__(self):
        self.out = bytearray()
        self.nbits = 0

    def bit(self, b):
        if self.nbits % 8 == 0:
            self.out.append(0)
        if b:
            self.out[-1] |= 0x80 >> (self.nbits % 8)
        self.nbits += 1

    def literal(self, v, n):
        for i in range(n):
            self.bit((v >> i) & 1)

    def miss(self, v, n):
        for b in (0, 0, 0, 1):
            self.bit(b)
        self.literal(v, n)

    def raw(self, data):
        self.nbits = len(self.out) * 8
        self.out += data
        self.nbits = len(self.out) * 8

    def data(self):
        return bytes(self.out)


def sdc_font(font, form, order):
    """The font's requests coded in one sdc stream (the sdc forms: CreateFont with a counted
    name, AddFontInfo without a default character, AddCharsInfo with a counted bitmap part)."""
    w = SdcWriter()
    fid = font["id"]
    name = font["name"].encode("latin-1")
    w.miss(80, 8)
    w.miss(fid, 32)
    w.miss(font["rows"][0], 8)
    w.miss(font["rows"][1], 8)
    w.miss(FLAG_DONT_KEEP if form.get("dont_keep") else 0, 8)
    w.miss(len(name), 8)
    for ch in name:
        w.miss(ch, 8)
    w.miss(81, 8)
    w.miss(fid, 32)
    w.miss(font["cols"][0], 8)
    w.miss(font["cols"][1], 8)
    w.miss(font["ascent"] & 0xFFFF, 16)
    w.miss(font["descent"] & 0xFFFF, 16)
    for v in list(font["max"]) + list(font["min"]):
        w.miss(v & 0xFFFF, 16)
    chunks, glyphs = _chunks(font, form)
    for i, (row, c1, c2, metrics) in enumerate(chunks):
        flags, m, bits = _chars_parts(order, font, glyphs, row, c1, c2, metrics, form.get("zlib", False))
        if i == len(chunks) - 1:
            flags |= CHARS_LAST
        w.miss(82, 8)
        w.miss(fid, 32)
        w.miss(row, 8)
        w.miss(c1, 8)
        w.miss(c2, 8)
        w.miss(flags, 8)
        w.miss(len(bits), 32)
        w.raw(m)
        w.raw(bits)
    return w.data()


def font_list(data):
    """Names of the description's font list block: NUL-ended names, then one more NUL; the
    client deflates the block when that makes it smaller."""
    try:
        data = zlib.decompressobj().decompress(data)  # a sync-flushed stream has no end
    except zlib.error:
        pass
    if not data.endswith(b"\0"):
        raise ValueError("font list not ended by NUL")
    names = data[:-1].split(b"\0")
    return [n.decode("latin-1") for n in names[:-1]] if names and names[-1] == b"" else []
