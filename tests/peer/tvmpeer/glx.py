"""GLX as the session proxy carries it: GLX requests of a session's OpenGL program (in the
program's own byte order), wrapped in GlxRequest (LeanX 100); visual records for
GlxMatchVisuals (101); and the decoders of the client's GlxReply (51) and GlxOverlayVisuals
(55) messages."""

import struct
import zlib

from . import leanx

GLX_REQUEST, GLX_MATCH_VISUALS = 100, 101
UP_GLX_REPLY, UP_GLX_OVERLAY_VISUALS = 51, 55

F_BIG = 0x01        # the GLX program is most significant byte first
F_ZLIB = 0x02
F_STORE = 0x04
F_TAKE = 0x08
F_WORD = 0x10       # with F_STORE: a word precedes the key


def glx(opcode, words=(), extra=b"", big=False):
    """One GLX request: major 0 (the client writes its own), opcode, length, 32-bit words,
    then extra bytes (padded to 4)."""
    e = ">" if big else "<"
    body = b"".join(struct.pack(e + "I", w & 0xFFFFFFFF) for w in words) + extra
    body += b"\0" * leanx.pad4(len(body))
    return struct.pack(e + "BBH", 0, opcode, 1 + len(body) // 4) + body


def render_command(op, params, big=False):
    e = ">" if big else "<"
    return struct.pack(e + "HH", 4 + len(params), op) + params


def render(tag, commands, big=False):
    return glx(1, [tag], b"".join(commands), big)


def render_large(tag, number, total, data, big=False):
    e = ">" if big else "<"
    head = struct.pack(e + "I", tag) + struct.pack(e + "HH", number, total) + struct.pack(e + "I", len(data))
    body = head + data + b"\0" * leanx.pad4(len(data))
    return struct.pack(e + "BBH", 0, 2, 1 + len(body) // 4) + body


def request_body(order, index, seq, request, flags=0, word=None, key=None):
    """The GlxRequest payload: index, flags, sequence (LeanX order), then the body form the
    flags call for. A taken request carries only its word and key."""
    head = struct.pack("BB", index, flags) + order.pack("H", seq)
    if flags & F_TAKE and not flags & F_STORE:
        return head + (word or b"\0" * 4) + key
    data = zlib.compress(request) if flags & F_ZLIB else request
    if flags & F_STORE:
        return head + ((word or b"\0" * 4) if flags & F_WORD else b"") + key + data
    return head + data


def request_frame(order, index, seq, request, **kw):
    return leanx.frame(order, GLX_REQUEST, request_body(order, index, seq, request, **kw))


def visual_record(order, vid, klass, entries, depth):
    return order.pack("IHHHH", vid, klass, 0, entries, depth) + b"\0" * 36


def match_visuals_frame(order, records):
    return leanx.frame(order, GLX_MATCH_VISUALS, b"".join(records))


def decode_reply(order, body):
    """A GlxReply body (after the frame head; the long form's extra word already taken):
    index, flags, the 32-byte reply or error, its data inflated when flagged."""
    if len(body) < 36:
        raise leanx.ProtocolError("GlxReply of %d bytes" % len(body))
    index, flags = body[0], body[1]
    head, data = body[4:36], body[36:]
    if flags & 0x08:
        data = data[: len(data) - (flags & 3)]
        data = zlib.decompressobj().decompress(data)
    return {"index": index, "flags": flags, "head": head, "data": data,
            "error": head[0] == 0, "code": head[1]}


def decode_overlay_visuals(order, body):
    r = leanx.Reader(order, body)
    n = r.u32()
    out = []
    for _ in range(n):
        vid = r.u32()
        ttype = r.u8()
        tvalue = r.u32()
        layer = r.u8()
        out.append({"visual": vid, "transparent_type": ttype, "transparent_value": tvalue, "layer": layer})
    return out


def reply_string(rep, big=False):
    """The NUL-ended string of a QueryServerString/QueryExtensionsString/GetString reply."""
    n = struct.unpack((">" if big else "<") + "I", rep["head"][12:16])[0]
    return rep["data"][: max(n - 1, 0)].decode("latin-1")
