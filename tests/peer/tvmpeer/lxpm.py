"""LXPM as the connection server speaks it: the 4-byte handshake, request frames, reply heads
and the protocol elements. All numbers are big-endian."""

import struct

IPV4_PREFIX = b"\0" * 10 + b"\xff\xff"


class ProtocolError(Exception):
    pass


# --- handshake ---------------------------------------------------------------------------
HS_TLS = 0x02
HS_FIPS = 0x04
HS_KEEPALIVE = 0x08
HS_AES = 0x10
HS_TLS_VERSIONS = 0x20
HS_SSH_ONLY = 0x40
HS_NO_ANON = 0x80

KIND_CM, KIND_PM, KIND_PROXY = 1, 2, 4


# --- request frames ----------------------------------------------------------------------
def request_frame(cat, code, payload=b""):
    """A request as the client must send it (used to check golden bytes)."""
    if 3 + len(payload) <= 127:
        return bytes([cat, code, 3 + len(payload)]) + payload
    return bytes([cat, code, 0x80]) + struct.pack(">I", 7 + len(payload)) + payload


def split_request(buf):
    """(cat, code, payload, consumed) for the first whole request in buf, or None."""
    if len(buf) < 3:
        return None
    cat, code, n = buf[0], buf[1], buf[2]
    head = 3
    if n == 0x80:
        if len(buf) < 7:
            return None
        (n,) = struct.unpack_from(">I", buf, 3)
        head = 7
        if n < 7:
            raise ProtocolError("long request of length %d" % n)
        if n - 4 <= 127:
            raise ProtocolError("long form used for a short request (%d)" % n)
    elif n < 3:
        raise ProtocolError("request of length %d" % n)
    if len(buf) < n:
        return None
    return cat, code, bytes(buf[head:n]), n


def reply_head(cat, code, status):
    return bytes([cat, code, status])


# --- elements ----------------------------------------------------------------------------
def enc_size(v):
    return bytes([v]) if v < 128 else b"\x80" + struct.pack(">I", v)


def enc_string(s):
    if s is None:
        return b"\0"
    if isinstance(s, str):
        s = s.encode("latin-1")
    return enc_size(len(s)) + s


def enc_version(v):
    major, minor, beta, update = v
    return bytes([major, minor, beta, update & 0xFF])


def enc_sockaddr(addr, port):
    """addr: dotted IPv4 text, or 16 bytes of an IPv6 address."""
    if isinstance(addr, str):
        a = IPV4_PREFIX + bytes(int(x) for x in addr.split("."))
    else:
        a = bytes(addr)
    return a + struct.pack(">H", port)


def enc_block(section, pairs):
    b = enc_string(section) + enc_size(len(pairs))
    for k, v in pairs:
        b += enc_string(k) + enc_string(v)
    return b


def enc_acl(entries):
    b = enc_size(len(entries))
    for user, flag in entries:
        b += enc_string(user) + flag.encode("latin-1")
    return b


def enc_generic_list(items):
    b = enc_size(len(items))
    for u, d, s in items:
        b += struct.pack(">Ii", u, d) + enc_string(s)
    return b


def enc_file_list(items):
    b = struct.pack(">I", len(items))
    for name, digest in items:
        b += enc_string(name) + enc_string(digest)
    return b


def encode(elements):
    """Encodes a list of [type, value...] elements (the form used by test scripts)."""
    out = b""
    for e in elements:
        t, args = e[0], e[1:]
        if t == "byte":
            out += bytes([args[0] & 0xFF])
        elif t == "u16":
            out += struct.pack(">H", args[0])
        elif t == "u32":
            out += struct.pack(">I", args[0])
        elif t == "i32":
            out += struct.pack(">i", args[0])
        elif t == "size":
            out += enc_size(args[0])
        elif t == "string":
            out += enc_string(args[0])
        elif t == "hexstring":
            out += enc_string(bytes.fromhex(args[0]))
        elif t == "version":
            out += enc_version(args[0])
        elif t == "sockaddr":
            out += enc_sockaddr(args[0], args[1])
        elif t == "userfile":
            out += enc_string(args[0])
        elif t == "block":
            out += enc_block(args[0], args[1])
        elif t == "acl":
            out += enc_acl(args[0])
        elif t == "generic_list":
            out += enc_generic_list(args[0])
        elif t == "file_list":
            out += enc_file_list(args[0])
        elif t == "raw":
            out += bytes.fromhex(args[0])
        else:
            raise ProtocolError("unknown element type %r" % t)
    return out


class Decoder:
    """Reads elements of a request payload; every read is bounded by the payload."""

    def __init__(self, data):
        self.d = data
        self.p = 0

    def take(self, n):
        if n < 0 or self.p + n > len(self.d):
            raise ProtocolError("element needs %d bytes at %d of %d" % (n, self.p, len(self.d)))
        b = self.d[self.p:self.p + n]
        self.p += n
        return b

    def byte(self):
        return self.take(1)[0]

    def u16(self):
        return struct.unpack(">H", self.take(2))[0]

    def u32(self):
        return struct.unpack(">I", self.take(4))[0]

    def i32(self):
        return struct.unpack(">i", self.take(4))[0]

    def size(self):
        b = self.byte()
        return self.u32() if b == 0x80 else b

    def raw_string(self):
        return self.take(self.size())

    def string(self):
        return self.raw_string().decode("latin-1")

    def version(self):
        return list(self.take(4))

    def sockaddr(self):
        a = self.take(16)
        port = self.u16()
        if a[:12] == IPV4_PREFIX:
            return [".".join(str(x) for x in a[12:]), port]
        return [a.hex(), port]

    def block(self):
        section = self.string()
        return [section, [[self.string(), self.string()] for _ in range(self.size())]]

    def acl(self):
        return [[self.string(), chr(self.byte())] for _ in range(self.size())]

    def file_list(self):
        return [[self.string(), self.string()] for _ in range(self.u32())]

    def generic_file(self):
        # An uploaded file: string name, size n, then n content bytes.
        name = self.string()
        return [name, self.take(self.size()).hex()]

    def rest(self):
        return self.take(len(self.d) - self.p).hex()

    def decode(self, types):
        out = []
        for t in types:
            fn = {"userfile": self.string, "hexstring": lambda: self.raw_string().hex()}.get(t) or getattr(self, t)
            out.append(fn())
        if self.p != len(self.d):
            raise ProtocolError("%d payload bytes left after the elements" % (len(self.d) - self.p))
        return out
