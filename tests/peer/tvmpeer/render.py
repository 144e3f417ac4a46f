"""The LeanX Render request (opcode 120) as the session proxy writes it: a sub-opcode byte and
the sub-request's payload, in the proxy's byte order; and the two cursor requests made from
pictures, CreateARGBCursor (76) and CreateAnimCursor (78).

A request is {"name": "Render.Composite", ...fields}; "Render.Raw" takes "sub" and a hex
"payload" for hostile forms. Every request also takes "cut": n (the body cut after n bytes)
and "trail": hex (bytes appended).
"""

from . import leanx

RENDER = 120
SUBOPS = {
    "Composite": 0, "Glyphs": 1, "Rects": 2, "RasterizeTrapezoid": 3, "AddTraps": 4,
    "AddTriangles": 5, "CreatePicture": 6, "DestroyPicture": 7, "ChangePicture": 8,
    "ChangePictureClip": 9, "ChangePictureTransform": 10, "CreateGlyphSet": 11, "AddGlyph": 12,
    "FreeGlyphSet": 13, "SetVisualCmap": 14, "FullCubeCmap": 15, "CreateSolidPicture": 16,
    "CreateLinearPicture": 17, "CreateRadialPicture": 18, "CreateConicalPicture": 19,
    "Trapezoids": 20, "Trapezoid16v8s": 21, "Trapezoid8v8s": 22,
}
ID_SIZES = {1: 0, 2: 1, 4: 2}


def cardn(v):
    """7 bits a byte, least significant group first, top bit set on all but the last."""
    out = bytearray()
    while True:
        b = v & 0x7F
        v >>= 7
        if v:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def _stops(o, stops):
    # all positions, then all colours
    return b"".join(o.pack("i", s[0]) for s in stops) + b"".join(o.pack("HHHH", *s[1]) for s in stops)


def _glyph_elements(o, r):
    size = r.get("id_size", 1)
    form = {1: "B", 2: "H", 4: "I"}[size]
    out = b""
    for e in r["elements"]:
        if "set" in e:
            out += b"\xff" + o.pack("I", e["set"])
        else:
            ids = e["ids"]
            out += bytes([len(ids)]) + o.pack("hh", e.get("dx", 0), e.get("dy", 0))
            out += b"".join(o.pack(form, g) for g in ids)
    return out


def _change_values(o, r):
    """mask and values in the order of the bits, the packed byte first."""
    mask, out = 0, b""
    packed_bits = {"repeat": (0x1, 5, 7), "graphics_exposures": (0x80, 4, 1), "subwindow_mode": (0x100, 3, 1),
                   "poly_edge": (0x200, 2, 1), "poly_mode": (0x400, 1, 1), "component_alpha": (0x1000, 0, 1)}
    packed = None
    for name, (bit, shift, width) in packed_bits.items():
        if name in r:
            mask |= bit
            packed = (packed or 0) | ((r[name] & width) << shift)
    if packed is not None:
        out += bytes([packed])
    for name, bit, form in (("alpha_map", 0x2, "I"), ("alpha_x", 0x4, "h"), ("alpha_y", 0x8, "h"),
                            ("clip_x", 0x10, "h"), ("clip_y", 0x20, "h"), ("clip_mask", 0x40, "I"),
                            ("dither", 0x800, "I")):
        if name in r:
            mask |= bit
            out += o.pack(form, r[name])
    if "filter" in r:
        mask |= 0x1000000
        params = r.get("filter_params", [])
        out += bytes([r["filter"]]) + cardn(len(params)) + b"".join(o.pack("i", v) for v in params)
    mask |= r.get("extra_mask", 0)
    return o.pack("II", r["picture"], mask) + out


def _traps6(o, values):
    return b"".join(o.pack("i", v) for v in values)


def payload(o, r):
    kind = r["name"].split(".", 1)[1]
    p = o.pack
    if kind == "Raw":
        return bytes([r["sub"]]) + bytes.fromhex(r.get("payload", ""))
    sub = SUBOPS[kind]
    if kind == "Composite":
        b = p("BIII", r.get("op", 3), r["src"], r.get("mask", 0), r["dst"])
        b += p("hhhhhhHH", r.get("src_x", 0), r.get("src_y", 0), r.get("mask_x", 0), r.get("mask_y", 0),
               r.get("dst_x", 0), r.get("dst_y", 0), r["width"], r["height"])
    elif kind == "Glyphs":
        b = p("BB", r.get("op", 3), ID_SIZES[r.get("id_size", 1)])
        b += p("IIII", r["src"], r["dst"], r.get("mask_format", 0), r["set"])
        b += p("hh", r.get("src_x", 0), r.get("src_y", 0)) + _glyph_elements(o, r)
    elif kind == "Rects":
        b = p("BII", r.get("op", 3), r["dst"], r["color"])
        b += b"".join(p("hhHH", *x) for x in r["rects"])
    elif kind == "RasterizeTrapezoid":
        b = p("I", r["picture"]) + _traps6(o, r["trapezoid"])
    elif kind == "AddTraps":
        b = p("Ihh", r["picture"], r.get("x", 0), r.get("y", 0)) + b"".join(_traps6(o, t) for t in r["traps"])
    elif kind == "AddTriangles":
        b = p("I", r["picture"]) + b"".join(_traps6(o, t) for t in r["triangles"])
    elif kind == "CreatePicture":
        b = p("III", r["picture"], r["drawable"], r["format"])
    elif kind in ("DestroyPicture",):
        b = p("I", r["picture"])
    elif kind == "ChangePicture":
        b = _change_values(o, r)
    elif kind == "ChangePictureClip":
        b = p("I", r["picture"]) + b"".join(p("hhhh", *x) for x in r["boxes"])
    elif kind == "ChangePictureTransform":
        b = p("I", r["picture"]) + b"".join(p("i", v) for v in r.get("matrix", []))
    elif kind == "CreateGlyphSet":
        b = p("II", r["set"], r["format"])
    elif kind == "AddGlyph":
        b = p("IIHHhhhh", r["set"], r["glyph"], r["width"], r["height"], r.get("x", 0), r.get("y", 0),
              r.get("x_off", 0), r.get("y_off", 0)) + bytes.fromhex(r["image"])
    elif kind == "FreeGlyphSet":
        b = p("I", r["set"])
    elif kind == "SetVisualCmap":
        b = b""
    elif kind == "FullCubeCmap":
        b = p("II", 0, r["colormap"])
    elif kind == "CreateSolidPicture":
        b = p("II", r["picture"], r["color"])
    elif kind == "CreateLinearPicture":
        b = p("Iiiii", r["picture"], *r["points"]) + _stops(o, r["stops"])
    elif kind == "CreateRadialPicture":
        b = p("Iiiiiii", r["picture"], *r["circles"]) + _stops(o, r["stops"])
    elif kind == "CreateConicalPicture":
        b = p("Iiii", r["picture"], r["center"][0], r["center"][1], r["angle"]) + _stops(o, r["stops"])
    elif kind in ("Trapezoids", "Trapezoid16v8s", "Trapezoid8v8s"):
        b = p("BIIIhh", r.get("op", 3), r["src"], r["dst"], r.get("mask_format", 0), r.get("src_x", 0),
              r.get("src_y", 0))
        if kind == "Trapezoids":
            b += b"".join(_traps6(o, t) for t in r["trapezoids"])
        elif kind == "Trapezoid16v8s":
            for t in r["trapezoids"]:
                for v in t:  # 24-bit little-endian 16.8 values
                    b += (v & 0xFFFFFF).to_bytes(3, "little")
        else:
            b += p("hh", r.get("x_base", 0), r.get("y_base", 0))
            b += b"".join(p("HHHHHH", *t) for t in r["trapezoids"])
    else:
        raise ValueError("unknown Render sub-request %r" % kind)
    return bytes([sub]) + b


def cursor_body(o, r):
    if r["name"] == "CreateARGBCursor":
        return o.pack("IIHH", r["cursor"], r["picture"], r.get("x", 0), r.get("y", 0))
    frames = r["frames"]
    out = cardn(r["cursor"]) + cardn(r.get("count", len(frames)))
    out += b"".join(cardn(f) for f in frames) + b"".join(cardn(d) for d in r.get("delays", []))
    return out


def handles(r):
    return r["name"].startswith("Render.") or r["name"] in ("CreateARGBCursor", "CreateAnimCursor")


def frame(o, r):
    if r["name"].startswith("Render."):
        opcode, body = RENDER, payload(o, r)
    else:
        opcode, body = (76 if r["name"] == "CreateARGBCursor" else 78), cursor_body(o, r)
    if "cut" in r:
        body = body[: r["cut"]]
    body += bytes.fromhex(r.get("trail", ""))
    return leanx.frame(o, opcode, body, r.get("long"))
