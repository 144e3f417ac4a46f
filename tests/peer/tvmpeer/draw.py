"""LeanX display requests as the session proxy writes them: graphics contexts, drawing,
copies, cursors, colormaps and the destroy requests, in the proxy's byte order.

A request is a name and a dict of fields (JSON-friendly):
  {"name": "PolyLine", "drawable": 0x200010, "gc": 0x200011, "points": [[0, 0], [10, 5]]}
Pixels are either a list of four bytes [red, green, blue, spare] or an integer, written as a
CARD32 (the form for depths other than 15, 16, 24 and 32). Colours are 0x00RRGGBB.

Hostile variants, on request:
  "cut": n        the body cut after n bytes;
  "dash_n": n     the dash list announces n bytes whatever follows;
  "trail": hex    extra bytes after the body (a partial element, a stray byte);
ids of another resource type and depths 0, 33 or 200 are plain field values.
"""

from . import leanx, render

OPCODES = {
    "DestroyDrawable": 2, "CreateGC": 3, "ChangeGC": 4, "DestroyGC": 5,
    "ChangeColormap_Pseudo": 9, "PolyPoint": 10, "PolyLine": 11, "PolySegment": 12,
    "PolyRectangle": 13, "PolyFillRect": 14, "PolyArc": 15, "PolyFillArc": 16,
    "PolyFillPolygon": 17, "CopyArea": 22, "CopyPlane": 23, "CreateGlyphCursor": 26,
    "FreeCursor": 27, "DisplayCursor": 28, "RecolorCursor": 29, "CreateColormap": 61,
    "ChangeColormap": 62, "DestroyColormap": 63, "ClearArea": 75, "DestroyFont": 85,
}

# GC components by bit: (name, LeanX form).
GC_FIELDS = [
    ("function", "B"), ("plane_mask", "pixel"), ("foreground", "pixel"),
    ("background", "pixel"), ("line_width", "H"), ("line_style", "B"), ("cap_style", "B"),
    ("join_style", "B"), ("fill_style", "B"), ("fill_rule", "B"), ("tile", "tile"),
    ("stipple", "I"), ("ts_x", "h"), ("ts_y", "h"), ("font", "I"), ("subwindow_mode", "B"),
    ("exposures", "B"), ("clip_x", "h"), ("clip_y", "h"), ("clip_mask", "I"),
    ("dash_offset", "H"), ("dashes", "dashes"), ("arc_mode", "B"),
]
CLIP_RECTS = 0x80000000


def pixel(o, v):
    if isinstance(v, int):
        return o.pack("I", v)
    if len(v) != 4:
        raise ValueError("a pixel is four bytes")
    return bytes(v)


def gc_values(o, f):
    """The value list: mask, then one value per set bit, lowest first, then clip boxes."""
    mask, out = 0, b""
    for bit, (name, form) in enumerate(GC_FIELDS):
        if name not in f:
            continue
        v = f[name]
        mask |= 1 << bit
        if form == "pixel":
            out += pixel(o, v)
        elif form == "tile":
            out += b"\0" + o.pack("I", v)
        elif form == "dashes":
            n = f.get("dash_n", len(v))
            out += o.pack("H", n) + bytes(v)
        else:
            out += o.pack(form, v)
    clip = f.get("clip")
    if clip is not None:
        mask |= CLIP_RECTS
        if clip == "none":
            out += b"\0"
        else:
            for x1, y1, x2, y2 in clip:
                out += o.pack("hhhh", x1, y1, x2, y2)
    return o.pack("I", f.get("mask", mask)) + out


def colour(o, v):
    return o.pack("I", v & 0xFFFFFF)


def _ids(o, *v):
    return o.pack("I" * len(v), *v)


def body(o, r):
    """The payload of one request."""
    name = r["name"]
    if name in ("DestroyDrawable", "DestroyGC", "FreeCursor", "DestroyColormap", "DestroyFont",
                "ChangeColormap_Pseudo"):
        b = _ids(o, r["id"])
    elif name == "CreateGC":
        b = o.pack("IB", r["id"], r.get("depth", 24)) + gc_values(o, r)
    elif name == "ChangeGC":
        b = o.pack("I", r["id"]) + gc_values(o, r)
    elif name in ("PolyPoint", "PolyLine", "PolyFillPolygon"):
        b = _ids(o, r["drawable"], r["gc"])
        if name == "PolyFillPolygon":
            b += bytes([r.get("shape", 0)])
        for x, y in r["points"]:
            b += o.pack("hh", x, y)
    elif name == "PolySegment":
        b = _ids(o, r["drawable"], r["gc"])
        for s in r["segments"]:
            b += o.pack("hhhh", *s)
    elif name in ("PolyRectangle", "PolyFillRect"):
        b = _ids(o, r["drawable"], r["gc"])
        for x, y, w, h in r["rects"]:
            b += o.pack("hhHH", x, y, w, h)
    elif name in ("PolyArc", "PolyFillArc"):
        b = _ids(o, r["drawable"], r["gc"])
        for x, y, w, h, a1, a2 in r["arcs"]:
            b += o.pack("hhHHhh", x, y, w, h, a1, a2)
    elif name in ("CopyArea", "CopyPlane"):
        b = _ids(o, r["src"], r["dst"], r["gc"])
        b += o.pack("hhhhHH", r["sx"], r["sy"], r["dx"], r["dy"], r["width"], r["height"])
        if name == "CopyPlane":
            b += pixel(o, r.get("plane", 1))
    elif name == "ClearArea":
        b = o.pack("IhhHH", r["window"], r["x"], r["y"], r["width"], r["height"])
    elif name == "CreateGlyphCursor":
        b = _ids(o, r["id"], r["source"], r["mask"]) + colour(o, r["fg"]) + colour(o, r["bg"])
        b += o.pack("hh", r.get("x", 0), r.get("y", 0))
    elif name == "DisplayCursor":
        b = _ids(o, r["cursor"], r["window"])
    elif name == "RecolorCursor":
        b = _ids(o, r["cursor"]) + colour(o, r["fg"]) + colour(o, r["bg"])
    elif name == "CreateColormap":
        b = _ids(o, r["id"], r["visual"])
    elif name == "ChangeColormap":
        b = o.pack("IB", r["id"], r["first"])
        for red, green, blue in r["colours"]:
            b += bytes([red, green, blue])
    else:
        raise ValueError("no builder for %r" % name)
    b += bytes.fromhex(r.get("trail", ""))
    if "cut" in r:
        b = b[:r["cut"]]
    return b


def frame(o, r):
    """One downstream frame; "long": true forces the 6-byte head."""
    if render.handles(r):
        return render.frame(o, r)
    return leanx.frame(o, OPCODES[r["name"]], body(o, r), r.get("long"))


def frames(o, requests):
    return b"".join(frame(o, r) for r in requests)
