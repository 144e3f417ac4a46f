"""The proxy's window, device and property requests, and the client's device and property
reports, written from the LeanX request tables.

Builders: build(order, name, **fields) gives the payload of one request; hostile(order, name,
payload, variant) bends it. Decoders: decode(order, code, body) for upstream messages 59-62
and 65. Steps (JSON, see session_proxy.py):
  {"op": "request", "name": "CreateSubwindow", "fields": {...}, "long": false,
   "hostile": {"cut": 7} | {"count": 1} | {"id": 123} | {"depth": 33}, "split": [...]}
  {"op": "expect_decoded", "code": 59, "fields": {...}, "timeout": 5}
"""

from .leanx import ProtocolError, pad4

# Attribute list bits and their LeanX widths: 1 byte or 4 bytes.
ATTRIBUTE_WIDTHS = {
    0x1: 4, 0x2: 4, 0x4: 4, 0x8: 4, 0x10: 1, 0x20: 1, 0x40: 1, 0x80: 4, 0x100: 4,
    0x200: 1, 0x400: 1, 0x800: 4, 0x1000: 1, 0x2000: 4, 0x4000: 4,
}
# ConfigureWindow value bits: struct letter of each.
CONFIGURE_FIELDS = [(0x1, "h"), (0x2, "h"), (0x4, "H"), (0x8, "H"), (0x10, "H"), (0x20, "I"), (0x40, "B")]


def attributes(order, values):
    """values: {bit: int, or 4 bytes for the pixels 0x2 and 0x8}; written lowest bit first."""
    mask = 0
    out = b""
    for bit in sorted(values):
        if bit not in ATTRIBUTE_WIDTHS:
            raise ProtocolError("attribute bit 0x%x" % bit)
        mask |= bit
        v = values[bit]
        if isinstance(v, (bytes, bytearray)):
            out += bytes(v[:4]).ljust(4, b"\0")
        else:
            out += order.pack("B" if ATTRIBUTE_WIDTHS[bit] == 1 else "I", v)
    return order.pack("I", mask) + out


def _values(order, mask, values):
    out = b""
    for bit, letter in CONFIGURE_FIELDS:
        if mask & bit:
            out += order.pack(letter, values.get(bit, 0))
    return out


# name: (opcode, builder of the payload from the fields)
def _create_drawable(o, f):
    return o.pack("IBhhHHB", f["id"], f.get("kind", 0), 0, 0, f["width"], f["height"], f.get("depth", 24))


def _create_subwindow(o, f):
    return o.pack("IIBhhHHHI", f["window"], f["parent"], f.get("depth", 24), f.get("x", 0), f.get("y", 0),
                  f["width"], f["height"], f.get("border", 0), f.get("visual", 0)) + \
        attributes(o, _keys(f.get("attributes", {})))


def _create_input_window(o, f):
    return o.pack("IIhhHH", f["window"], f["parent"], f.get("x", 0), f.get("y", 0), f["width"], f["height"]) + \
        attributes(o, _keys(f.get("attributes", {})))


def _keys(d):
    return {int(k, 0) if isinstance(k, str) else k: (bytes.fromhex(v) if isinstance(v, str) else v)
            for k, v in d.items()}


def _configure(o, f):
    mask = f["mask"]
    return o.pack("II", f["window"], mask) + _values(o, mask, _keys(f.get("values", {}))) + \
        bytes.fromhex(f.get("shape_hex", ""))


def _property(o, f):
    data = f.get("data", b"")
    if isinstance(data, str):
        data = bytes.fromhex(data)
    if "atoms" in f:
        data = b"".join(o.pack("I", a) for a in f["atoms"])
    if "text" in f:
        data = f["text"].encode("utf-8")
    return o.pack("BII", 0, f["window"], f["property"]) + data


REQUESTS = {
    "CreateDrawable": (1, _create_drawable),
    "SetCursorPos": (30, lambda o, f: o.pack("Ihh", f["window"], f["x"], f["y"])),
    "Bell": (31, lambda o, f: o.pack("HHH", f.get("a", 0), f.get("b", 0), f.get("percent", 0) << 8 & 0xFFFF)),
    "ChangeWindowAttribute": (57, lambda o, f: o.pack("I", f["window"]) + attributes(o, _keys(f["attributes"]))),
    "ConfigureWindow": (58, _configure),
    "MapWindow": (59, lambda o, f: o.pack("I", f["window"])),
    "UnmapWindow": (60, lambda o, f: o.pack("I", f["window"])),
    "SetProperty": (64, _property),
    "CreateSubwindow": (72, _create_subwindow),
    "ReparentWindow": (73, lambda o, f: o.pack("IIhh", f["window"], f["parent"], f.get("x", 0), f.get("y", 0))),
    "ManipulateWindow": (74, lambda o, f: o.pack("BI", f["code"], f.get("window", 0)) +
                         (o.pack("I", f["cursor"]) if "cursor" in f else b"")),
    "CreateInputWindow": (77, _create_input_window),
    # keysyms and keycodes go as they are: 4-byte keysyms in the proxy's order
    "ChangeKeyboardMapping": (92, lambda o, f: bytes([len(f["keysyms"]) // max(1, f["per"]), f["first"], f["per"]]) +
                              b"".join(o.pack("I", k) for k in f["keysyms"])),
    "SetModifierMapping": (93, lambda o, f: bytes([len(f["keycodes"]) // 8]) + bytes(f["keycodes"])),
    "SetPointerMapping": (94, lambda o, f: bytes([len(f["map"])]) + bytes(f["map"])),
    "ChangePointerControl": (95, lambda o, f: o.pack("HHHBB", f["numerator"], f["denominator"], f["threshold"],
                                                    f.get("do_acceleration", 1), f.get("do_threshold", 1))),
    "GrabButton": (96, lambda o, f: b""),
    "UngrabButton": (97, lambda o, f: b""),
    "ChangeActivePointerGrab": (98, lambda o, f: o.pack("IH", f.get("cursor", 0), 0)),
}

# Where a request carries its first id, its depth byte and its count byte (offsets).
ID_AT = {1: 0, 30: 0, 57: 0, 58: 0, 59: 0, 60: 0, 64: 1, 72: 0, 73: 0, 74: 1, 77: 0, 98: 0}
DEPTH_AT = {1: 13, 72: 8}
COUNT_AT = {92: 0, 93: 0, 94: 0}


def build(order, name, **fields):
    if name not in REQUESTS:
        raise ProtocolError("no builder for %s" % name)
    opcode, fn = REQUESTS[name]
    return opcode, fn(order, fields)


def hostile(order, opcode, payload, variant):
    """A bent payload: {"cut": n} the first n bytes; {"count": d} the count byte plus d;
    {"id": v} the first id replaced; {"depth": v} the depth byte replaced; {"size": (w, h)}
    a zero-sized root."""
    p = bytearray(payload)
    if "cut" in variant:
        return bytes(p[:variant["cut"]])
    if "count" in variant:
        at = COUNT_AT[opcode]
        p[at] = (p[at] + variant["count"]) & 0xFF
    if "id" in variant:
        at = ID_AT[opcode]
        p[at:at + 4] = order.pack("I", variant["id"])
    if "depth" in variant:
        p[DEPTH_AT[opcode]] = variant["depth"] & 0xFF
    if "size" in variant and opcode == 1:
        p[9:13] = order.pack("HH", *variant["size"])
    return bytes(p)


# --- upstream decoders -------------------------------------------------------------------

def decode(order, code, body):
    """Fields of upstream messages 59-62 and 65; ProtocolError when the body disagrees."""
    def need(n):
        if len(body) < n:
            raise ProtocolError("message %d: %d bytes, at least %d needed" % (code, len(body), n))

    if code == 59:
        need(8)
        first, per, _, k = order.unpack("BBHI", body)
        need(8 + 4 * k)
        if len(body) != 8 + 4 * k:
            raise ProtocolError("message 59: %d keysyms in %d bytes" % (k, len(body)))
        keysyms = list(order.unpack("%dI" % k, body, 8))
        return {"first": first, "per": per, "count": k, "keysyms": keysyms}
    if code == 60:
        need(4)
        m = body[0]
        need(4 + 8 * m)
        if len(body) != 4 + 8 * m:
            raise ProtocolError("message 60: %d per modifier in %d bytes" % (m, len(body)))
        keycodes = list(body[4:4 + 8 * m])
        return {"per": m, "modifiers": [keycodes[i * m:(i + 1) * m] for i in range(8)]}
    if code == 61:
        need(4)
        n = body[0]
        if len(body) != 4 + n + pad4(n):
            raise ProtocolError("message 61: %d buttons in %d bytes" % (n, len(body)))
        return {"count": n, "map": list(body[4:4 + n])}
    if code == 62:
        if len(body) != 8:
            raise ProtocolError("message 62: %d bytes" % len(body))
        num, den, threshold, _ = order.unpack("HHHH", body)
        return {"numerator": num, "denominator": den, "threshold": threshold}
    if code == 65:
        need(20)
        window, prop, typ, fmt, _, _, items = order.unpack("IIIBBHI", body)
        if fmt not in (8, 16, 32):
            raise ProtocolError("message 65: format %d" % fmt)
        size = fmt // 8 * items
        if len(body) != 20 + size + pad4(size):
            raise ProtocolError("message 65: %d items of %d bits in %d bytes" % (items, fmt, len(body)))
        data = body[20:20 + size]
        value = data if fmt == 8 else list(order.unpack("%d%s" % (items, "H" if fmt == 16 else "I"), data))
        return {"window": window, "property": prop, "type": typ, "format": fmt, "items": items,
                "data": data.hex() if fmt == 8 else value}
    raise ProtocolError("no decoder for message %d" % code)
