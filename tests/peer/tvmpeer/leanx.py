"""LeanX wire forms as the session proxy sees them: the client's setup, downstream request
frames, upstream message frames and the device description."""

import struct

AUTH_PREFIX = b"UCQSDLSBY"

# Upstream message codes the client sends.
UP_NEGOTIATION_START = 1
UP_DEVICE_DESCRIPTION = 2
UP_ACCEPT = 3
UP_END_SESSION = 4
UP_PING = 6
UP_READY = 12
UP_NOTIFY = 38
UP_SHARE_STRING = 41


class ProtocolError(Exception):
    pass


def pad4(n):
    return (4 - n % 4) % 4


class Order:
    """Byte order announced by the client's setup: '<' for 'l', '>' for 'B'."""

    def __init__(self, letter):
        if letter == b"l":
            self.fmt = "<"
        elif letter == b"B":
            self.fmt = ">"
        else:
            raise ProtocolError("bad byte-order byte %r" % letter)

    def pack(self, f, *v):
        return struct.pack(self.fmt + f, *v)

    def unpack(self, f, data, off=0):
        return struct.unpack_from(self.fmt + f, data, off)


def parse_setup_head(head):
    """The 12-byte head of the client's setup request: (order, major, minor, name_len, data_len)."""
    if len(head) != 12:
        raise ProtocolError("short setup head")
    order = Order(head[0:1])
    major, minor, nlen, dlen = order.unpack("HHHH", head, 2)
    return order, major, minor, nlen, dlen


def setup_reply(order, mask, extra_units=8, base=0, release=0):
    """Accepting reply: byte 0 = 1, additional length at 6, resource-id mask at 16."""
    body = bytearray(4 * extra_units)
    struct.pack_into(order.fmt + "II", body, 0, release, base) if extra_units >= 2 else None
    if extra_units >= 3:
        struct.pack_into(order.fmt + "I", body, 8, mask)
    return b"\x01\x00" + order.pack("HHH", 11, 0, extra_units) + bytes(body)


def setup_refusal(order, reason=b"refused"):
    data = reason + b"\0" * pad4(len(reason))
    return bytes([0, len(reason)]) + order.pack("HHH", 11, 0, len(data) // 4) + data


def setup_message(order, byte1, flags=0, extra=b"", word12=None):
    """A 32-byte negotiation answer followed by counted 4-byte units."""
    extra = extra + b"\0" * pad4(len(extra))
    msg = bytearray(32)
    msg[0] = 1
    msg[1] = byte1 & 0xFF
    struct.pack_into(order.fmt + "II", msg, 4, len(extra) // 4, flags)
    if word12 is not None:
        struct.pack_into(order.fmt + "I", msg, 12, word12)
    return bytes(msg) + extra


def second_answer(order, accept, flag=0, text=b""):
    if accept:
        return setup_message(order, 1)
    return setup_message(order, 0, flags=flag & 1, extra=text, word12=len(text))


def frame(order, opcode, body=b"", long_form=None):
    """Downstream request frame: opcode, length byte, body (or 255 + 32-bit length + body)."""
    if long_form is None:
        long_form = len(body) > 254
    if long_form:
        return bytes([opcode & 0xFF, 255]) + order.pack("I", len(body)) + body
    if len(body) > 254:
        raise ProtocolError("body too long for the short form")
    return bytes([opcode & 0xFF, len(body)]) + body


class UpstreamParser:
    """Splits the client's byte stream into upstream messages (code, body, whole frame).

    Head: 0x80, code, 16-bit length of the whole message in 4-byte units. A message of more
    than 0xFFFF units has 0 there and, at 4-7, its length in units counting the 4-byte field
    itself (the 16-bit total plus one); its body starts at 8."""

    def __init__(self, order):
        self.order = order
        self.buf = bytearray()

    def feed(self, data):
        self.buf += data
        out = []
        while len(self.buf) >= 4:
            if self.buf[0] != 0x80:
                raise ProtocolError("upstream frame without 0x80: %s" % bytes(self.buf[:16]).hex())
            code = self.buf[1]
            (short_units,) = self.order.unpack("H", self.buf, 2)
            if short_units:
                head, units = 4, short_units
            else:
                if len(self.buf) < 8:
                    break
                (units,) = self.order.unpack("I", self.buf, 4)
                head = 8
                # The 16-bit form would have carried units - 1; it must not have fitted.
                if units - 1 <= 0xFFFF:
                    raise ProtocolError("long form announcing %d units" % units)
            size = 4 * units
            if len(self.buf) < size:
                break
            whole = bytes(self.buf[:size])
            del self.buf[:size]
            out.append((code, whole[head:], whole))
        return out


class Reader:
    def __init__(self, order, data):
        self.o = order
        self.d = data
        self.p = 0

    def take(self, n):
        if self.p + n > len(self.d):
            raise ProtocolError("description ends early at %d (+%d of %d)" % (self.p, n, len(self.d)))
        b = self.d[self.p:self.p + n]
        self.p += n
        return b

    def u8(self):
        return self.take(1)[0]

    def u16(self):
        return self.o.unpack("H", self.take(2))[0]

    def u32(self):
        return self.o.unpack("I", self.take(4))[0]

    def counted(self):
        return self.take(self.u32())


def decode_description(order, body):
    """Decodes the body of upstream message 2 (after the 4- or 8-byte head)."""
    r = Reader(order, body)
    d = {}
    flags = d["flags"] = r.u32()
    d["width"], d["height"], d["width_mm"], d["height_mm"] = r.u16(), r.u16(), r.u16(), r.u16()
    d["cursor_width"], d["cursor_height"] = r.u16(), r.u16()
    d["depth_class"] = r.u8()
    d["backing_store"] = r.u32()
    base = flags & 0xFFFF
    if base not in (0x3A7, 0x3E7):
        raise ProtocolError("description base flags 0x%x" % base)
    if base == 0x3E7:
        d["render"] = [r.u8(), r.u8()]
    if flags & 0x10000:
        d["font_list_hex"] = r.counted().hex()
    if flags & 0x20000:
        d["cache_index_hex"] = r.counted().hex()
    if flags & 0x40000:
        v = r.counted()
        d["visuals"] = [[v[i], v[i + 1]] for i in range(0, len(v) - 1, 2)]
    if flags & 0x80000:
        names = r.counted()
        if not names.endswith(b"\0\0") and names != b"\0":
            raise ProtocolError("extension names not ended by two zero bytes")
        d["extensions"] = [n.decode("latin-1") for n in names[:-1].split(b"\0")[:-1]]
    if flags & 0x100000:
        d["version"] = [r.u8(), r.u8(), r.u8(), r.u16()]
    if flags & 0x200000:
        d["keyboard"] = [r.u32(), r.u32(), r.u32(), r.u8()]
    if flags & 0x400000:
        m = [r.u32() for _ in range(8)]
        m += [r.u8(), r.u8()]
        m.append(r.take(m[7]).decode("latin-1"))
        d["mouse"] = m
    if flags & 0x800000:
        vm = {"one": r.u8(), "screen": r.u8(), "gamma": [r.u32(), r.u32(), r.u32()],
              "viewport": [r.u32(), r.u32(), r.u32(), r.u32()]}
        count, vm["current"] = r.u8(), r.u8()
        vm["modes"] = []
        for _ in range(count):
            if r.u8() != 0:
                raise ProtocolError("mode line does not begin with 0")
            vm["modes"].append([r.u32() for _ in range(12)])
        vm["vendor"] = r.take(r.u8()).decode("latin-1")
        vm["model"] = r.take(r.u8()).decode("latin-1")
        vm["hsync"] = [[r.u32(), r.u32()] for _ in range(r.u8())]
        vm["vrefresh"] = [[r.u32(), r.u32()] for _ in range(r.u8())]
        vm["dotclock_flags"] = r.u8()
        vm["dotclocks"] = [r.u32() for _ in range(r.u8())]
        vm["gamma_ramp"] = [[r.u16(), r.u16(), r.u16()] for _ in range(r.u16())]
        d["video_modes"] = vm
    if flags & 0x8000000:
        d["extended_text"] = r.counted().decode("latin-1")
    if not flags & 0x20000000:
        raise ProtocolError("description flags lack 0x20000000")
    if r.u8() != 4:
        raise ProtocolError("description does not end with the byte 4")
    rest = body[r.p:]
    if len(rest) > 3 or any(rest):
        raise ProtocolError("description padding %s" % rest.hex())
    return d
