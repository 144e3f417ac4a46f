"""The image requests as the session proxy writes them and the GetImage answer (message 14)
as it reads them, with a tight coder of its own: raw, palette (packed indices), zlib over
either, and JPEG data taken as it is (from fixture files; the standard library has none).

LeanX image layout: rows unpadded; depth 1 most significant bit first, depth 8 one byte a
pixel, depth 24 three bytes (red, green, blue downstream; the answer carries blue, green,
red), depth 32 four bytes."""

import zlib

from .leanx import ProtocolError, pad4

T_PALETTE = 0x01
T_BYTE_INDICES = 0x02
T_JPEG = 0x10
T_ZLIB = 0x20

STORE = 0x40
FETCH = 0x80

UP_GET_IMAGE = 14


def entry_size(depth):
    return {1: 1, 4: 1, 8: 1, 16: 2, 32: 4}.get(depth, 3)


def raw_size(w, h, depth):
    if depth == 1:
        return (w + 7) // 8 * h
    return w * h * {4: 1, 8: 1, 16: 2, 24: 3, 32: 4}[depth]


def varint(v):
    """The 7-bit variable-length number: least significant group first, top bit = more."""
    out = bytearray()
    while True:
        b = v & 0x7F
        v >>= 7
        if v:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


# --- tight coding -----------------------------------------------------------------------

def palette_block(raw, depth, w, h):
    """Count (256 as 0), entries in order of first appearance, packed indices."""
    es = entry_size(depth)
    if depth == 1:
        return bytes([1, raw[0] if raw else 0])
    pixels = [bytes(raw[i:i + es]) for i in range(0, w * h * es, es)]
    entries, index = [], {}
    idx = []
    for p in pixels:
        if p not in index:
            index[p] = len(entries)
            entries.append(p)
        idx.append(index[p])
    n = len(entries)
    if n > 256 or (n > 255 and depth in (4, 8)):
        raise ValueError("%d colours do not fit a palette" % n)
    out = bytearray([n & 0xFF]) + b"".join(entries)
    if n == 1:
        return bytes(out)
    if n == 2:
        bits = bytearray((len(idx) + 7) // 8)
        for i, v in enumerate(idx):
            if v:
                bits[i // 8] |= 0x80 >> (i % 8)
        out += bits
    elif n <= 16:
        nib = bytearray((len(idx) + 1) // 2)
        for i, v in enumerate(idx):
            nib[i // 2] |= v if i % 2 else v << 4
        out += nib
    else:
        out += bytes(idx)
    return bytes(out)


def tight(raw, w, h, depth, coding="raw", jpeg=None):
    """Image data of a PutImage: the tight flags byte, then the coded image."""
    if coding == "jpeg":
        return bytes([T_JPEG]) + jpeg
    if coding == "raw":
        return b"\x00" + raw
    if coding == "zlib":
        return bytes([T_ZLIB]) + zlib.compress(raw)
    block = palette_block(raw, depth, w, h)
    if coding == "palette":
        return bytes([T_PALETTE]) + block
    if coding == "palette_zlib":
        return bytes([T_PALETTE | T_ZLIB]) + zlib.compress(block)
    raise ValueError("coding %r" % coding)


def untight(flags, data, w, h, depth):
    """Decodes an answer's data (palette and zlib; no JPEG in answers) into raw rows."""
    if flags & T_JPEG:
        raise ProtocolError("JPEG in an answer")
    if flags & T_ZLIB:
        # the client's zlib data ends with a sync flush: no final block, no checksum
        z = zlib.decompressobj()
        try:
            data = z.decompress(data)
        except zlib.error as e:
            raise ProtocolError("answer's zlib data: %s" % e)
    size = raw_size(w, h, depth)
    if not flags & T_PALETTE:
        if len(data) != size:
            raise ProtocolError("raw image of %d bytes, %d expected" % (len(data), size))
        return bytes(data)
    if not data:
        raise ProtocolError("palette block without its count")
    # depths 4 and 8 take the count as given (at most 16 entries); the others read 0 as 256
    n = data[0] if depth in (4, 8) else data[0] or 256
    if depth == 1:
        return (b"\xff" if data[1] else b"\x00") * size
    es = entry_size(depth)
    if len(data) < 1 + n * es:
        raise ProtocolError("palette of %d entries in %d bytes" % (n, len(data)))
    entries = [data[1 + i * es:1 + (i + 1) * es] for i in range(n)]
    idx_bytes = data[1 + n * es:]
    pixels = w * h
    if n == 1:
        idx = [0] * pixels
    elif flags & T_BYTE_INDICES or n > 16:
        idx = list(idx_bytes[:pixels])
    else:
        per = 8 if n == 2 else 2
        if len(idx_bytes) < (pixels + per - 1) // per:
            raise ProtocolError("%d index bytes for %d pixels" % (len(idx_bytes), pixels))
        if n == 2:
            idx = [(idx_bytes[i // 8] >> (7 - i % 8)) & 1 for i in range(pixels)]
        else:
            idx = [(idx_bytes[i // 2] >> (0 if i % 2 else 4)) & 0x0F for i in range(pixels)]
    if len(idx) != pixels or any(v >= n for v in idx):
        raise ProtocolError("palette indices do not fit")
    return b"".join(entries[v] for v in idx)


# --- requests ---------------------------------------------------------------------------

def put_image(order, drawable, gc, x, y, w, h, depth, data, key=None, flags=0):
    """PutImage (20): flags carry the depth and STORE/FETCH; with FETCH data is usually empty."""
    body = order.pack("IIhhHHB", drawable, gc, x, y, w, h, (depth & 0x3F) | flags)
    if flags & (STORE | FETCH):
        if key is None or len(key) != 8:
            raise ValueError("the cache flags need an 8-byte key")
        body += key
    return body + data


def put_mem_image(order, drawable, gc, x, y, index):
    """PutMemImage (25): variable-length drawable, gc and index; x and y 16 bits."""
    return varint(drawable) + varint(gc) + order.pack("hh", x, y) + varint(index)


def get_image(order, drawable, fmt, x, y, w, h, extra=None):
    """GetImage (21): 13 bytes, or 15 with the extra value echoed in the answer."""
    body = order.pack("IBhhHH", drawable, fmt, x, y, w, h)
    if extra is not None:
        body += order.pack("H", extra)
    return body


def hostile(kind, order, drawable, depth=24, at=None):
    """Request bodies the client must refuse: (opcode, body); "cut_<opcode>" is a good
    request of that opcode cut to its first at bytes."""
    w = h = 16
    if kind.startswith("cut_"):
        full = {"20": lambda: put_image(order, drawable, 0, 0, 0, w, h, depth,
                                        b"\x00" + bytes(raw_size(w, h, depth))),
                "21": lambda: get_image(order, drawable, 2, 0, 0, w, h, 1),
                "25": lambda: put_mem_image(order, drawable, 0, 0, 0, 0)}[kind[4:]]()
        return int(kind[4:]), full[:at]
    if kind == "flags_only":
        return 20, put_image(order, drawable, 0, 0, 0, w, h, depth, b"")
    if kind == "palette_count_only":
        return 20, put_image(order, drawable, 0, 0, 0, w, h, depth, b"\x01\x04")
    if kind == "row_short":
        return 20, put_image(order, drawable, 0, 0, 0, w, h, depth,
                             b"\x00" + bytes(raw_size(w, h - 1, depth)))
    if kind == "overflow":
        return 20, put_image(order, drawable, 0, 0, 0, 65535, 65535, depth, b"\x00" + bytes(16))
    if kind == "varint6":
        return 25, b"\x81" * 5 + b"\x01" + bytes(6)
    if kind == "varint_past_end":
        return 25, varint(drawable) + b"\x00" + bytes(4) + b"\x80"
    raise ValueError(kind)


# --- the answer -------------------------------------------------------------------------

def decode_answer(order, body):
    """Body of message 14 (after its 4- or 8-byte head)."""
    if len(body) < 12:
        raise ProtocolError("GetImage answer of %d bytes" % len(body))
    fmt, flags, extra, pad_bits, length = order.unpack("BBHII", body)
    data = body[12:12 + length]
    if len(data) != length:
        raise ProtocolError("answer announces %d bytes, holds %d" % (length, len(data)))
    rest = body[12 + length:]
    if len(rest) > 3 or any(rest):
        raise ProtocolError("answer padding %s" % rest.hex())
    return {"format": fmt, "flags": flags, "extra": extra, "pad_bits": pad_bits, "data": data}


def empty_answer(order, fmt, extra):
    """The one-colour answer the client sends for an area it cannot read (whole frame)."""
    body = order.pack("BBHII", fmt, T_PALETTE, extra, 0, 5) + b"\x01\x01\x00\x00\x00"
    body += b"\0" * pad4(len(body))
    return order.pack("BBH", 0x80, UP_GET_IMAGE, 1 + len(body) // 4) + body
