"""The session proxy role: one client connection on loopback, driven by a script of steps.

Steps (dicts, as in a JSON script):
  {"op": "setup", "key": "K1", "mask": 2097151, "refuse": false, "extra_units": 8, "timeout": 5}
      reads the client's setup, checks the authorization data "UCQSDLSBY" + key, answers.
  {"op": "setup", "silent": true}           reads the setup and never answers.
  {"op": "negotiate", "first": "continue"|"refuse", "second": "accept"|"ask"|"notice",
   "text": "...", "joined": false, "timeout": 5}
      plays the device negotiation up to the acceptance (with "ask" the step ends after the
      question; follow it with an "expect" of code 3 or of the connection's end).
  {"op": "expect", "code": 6, "timeout": 5, "hex": "...", "head_hex": "...", "len": 8}
      waits for an upstream message; checks the whole frame, its first bytes, its length.
  {"op": "expect_none", "code": 6, "seconds": 1}                 no such message for a while.
  {"op": "expect_close", "timeout": 5}                           waits for the client to close.
  {"op": "send", "opcode": 39, "body_hex": "", "long": false, "split": [1, 2]}
      one downstream frame, written in pieces cut at the given offsets; "zeros": n adds n
      zero bytes to the body; "rate": bytes per second writes it in pieces 20 ms apart.
  {"op": "send_raw", "hex": "...", "split": [...]}               bytes as they are.
  {"op": "flood", "requests": [...], "bytes": n, "seconds": s}   drawing and pings as fast as
      the link takes them (tvmpeer/flood.py).
  {"op": "send_file", "path": "stream.bin", "chunk": 65536}
      a recorded stream of frames (bench_stream.py) as it is, chunk by chunk, reading
      what comes upstream between the chunks.
  {"op": "send_font", "font": {...}, "form": {...}, "bundle": false}
      a font glyph by glyph (tvmpeer.font), framed request by request or in one sdc Bundle.
  {"op": "request", "requests": [{"name": "PolyLine", ...}], "split": [...]}
      display requests built by draw.py (fields, "long", hostile variants there), in one write.
  {"op": "glx", "index": 0, "seq": 1, "hex": "...", "flags": 0, "visuals": [[id, class, entries, depth]]}
      one GlxRequest of the GLX request given (tvmpeer.glx), or GlxMatchVisuals of the records.
  {"op": "expect_glx_reply", "seq": 1, "timeout": 5}  a GlxReply, decoded and logged.
  {"op": "sleep", "seconds": 1}                                  reads and logs meanwhile.
  {"op": "read_rate", "rate": 32000, "rcvbuf": 16384}
      from now on reads upstream bytes at that rate (0: as they come), the socket's receive
      buffer made that small (a first step sets it before the client connects, with rate 0):
      a slow upstream link.
  {"op": "pause", "mark": "drawn", "file": "/tmp/x/go", "timeout": 30}
      logs {"event": "pause", "mark"} and reads meanwhile until the file exists (the test's
      turn to look at the display while the session stays open).
  {"op": "close"}                                                closes the connection.
  {"op": "put_image", "drawable": 2097168, "width": 4, "height": 2, "depth": 24,
   "pixels_hex": "...", "coding": "raw"|"zlib"|"palette"|"palette_zlib"|"jpeg",
   "jpeg_file": "...", "flags": 64, "key_hex": "0102030405060708", "gc": 0, "x": 0, "y": 0}
  {"op": "put_mem_image", "drawable": ..., "index": 0, "gc": 0, "x": 0, "y": 0}
  {"op": "get_image", "drawable": ..., "format": 2, "x": 0, "y": 0, "width": 4, "height": 2,
   "extra": 7}
  {"op": "expect_image", "width": 4, "height": 2, "depth": 24, "pixels_hex": "...",
   "empty": false, "raw": true, "coded": false, "pad_bits": 0, "long": false, "extra": 7,
   "timeout": 5}  a message 14, decoded ("coded": flags of 0x21 or fewer, not 0; "long":
   the 32-bit length form).
  {"op": "image_hostile", "kind": "flags_only", "drawable": ..., "depth": 24, "at": n}
      a bent image request (image.hostile; "cut_20", "cut_21", "cut_25" cut at n bytes).
  "with_data": true on a put_image with flag 0x80 keeps the image data after the key.
  {"op": "request", "name": ..., "fields": {...}, "hostile": {...}}, {"op": "expect_decoded", ...}
      without "requests": one of window.py's requests; its reports decoded.
Input, focus, exposure and window-manager messages: expect_events, expect_no_events, drain,
mark, wait_file (tvmpeer/events.py).
Clipboard steps (selection_own, selection_text, answer_wanted, expect_paste...): selection.py.
  {"op": "front_end", "key": "PKEY", "answer": 0, "cert": "c.pem", "key_file": "k.pem", "timeout": 5}
      the LXPM front end of a session proxy connection before its setup: the 4-byte
      handshake (first byte 4, the proxy kind; answered [answer, 0, 0, 0]), the clear-text
      proxy key, checked, then TLS when "cert" is given (a proxy-over-TLS connection).
Every upstream message is logged as {"event": "upstream", "code", "len", "hex"}.
"""

import os
import select
import socket
import ssl
import struct
import time

from . import draw, events, font, glx, image, leanx, selection, window
from .peer import Peer, StepFailed, send_all


class SessionProxy(events.EventSteps, selection.SelectionSteps, Peer):
    step_errors = (StepFailed, leanx.ProtocolError, OSError, struct.error)

    def __init__(self, host="127.0.0.1", port=0, log=None):
        super().__init__(host, port, log)
        self.order = None
        self.parser = None
        self.pending = []      # upstream messages received and not yet matched
        self.read_rate = 0     # bytes a second read from the client, 0: as fast as it comes
        self.read_tokens = 0.0
        self.read_last = 0.0

    # --- transport ---------------------------------------------------------------------
    def accept(self, timeout):
        self.accept_client(timeout)

    def readable(self, timeout):
        """True when bytes can be read: TLS bytes already decrypted, or the socket is ready."""
        if isinstance(self.conn, ssl.SSLSocket):
            return True  # the TLS layer may hold a record already: recv tells
        r, _, _ = select.select([self.conn], [], [], max(timeout, 0))
        return bool(r)

    def read_exact(self, n, timeout):
        data = bytearray()
        deadline = time.monotonic() + timeout
        while len(data) < n:
            left = deadline - time.monotonic()
            if left <= 0:
                raise StepFailed("timed out reading %d bytes (got %d)" % (n, len(data)))
            if not self.readable(left):
                continue
            try:
                chunk = self.conn.recv(n - len(data))
            except ssl.SSLWantReadError:
                select.select([self.conn], [], [], min(left, 0.2))
                continue
            if not chunk:
                self.closed = True
                raise StepFailed("connection closed after %d of %d bytes" % (len(data), n))
            data += chunk
        return bytes(data)

    def pump(self, timeout):
        """Reads what arrives within timeout and parses it into pending messages."""
        if self.closed:
            return False
        if not self.readable(timeout):
            return True
        size = 65536
        if self.read_rate:
            # A slow upstream link: what is read stays within the rate (20 ms of it at once).
            now = time.monotonic()
            self.read_tokens = min(self.read_rate / 50.0, self.read_tokens + (now - self.read_last) * self.read_rate)
            self.read_last = now
            if self.read_tokens < 1:
                time.sleep(min(max(timeout, 0.001), (1 - self.read_tokens) / self.read_rate))
                return True
            size = int(self.read_tokens)
        try:
            chunk = self.conn.recv(size)
        except ssl.SSLWantReadError:
            select.select([self.conn], [], [], min(max(timeout, 0), 0.2))
            return True
        except (ConnectionResetError, ssl.SSLError):
            chunk = b""
        self.read_tokens -= len(chunk)
        if not chunk:
            self.closed = True
            self.log("closed")
            return False
        for code, body, whole in self.parser.feed(chunk):
            self.log("upstream", code=code, len=len(whole), hex=whole.hex())
            self.pending.append((code, body, whole))
        return True

    def take_pending(self, code):
        for i, m in enumerate(self.pending):
            if m[0] == code:
                return self.pending.pop(i)
        return None

    def wait_message(self, code, timeout):
        deadline = time.monotonic() + timeout
        while True:
            m = self.take_pending(code)
            if m:
                return m
            left = deadline - time.monotonic()
            if left <= 0:
                raise StepFailed("no upstream message %d within %ss" % (code, timeout))
            if not self.pump(min(left, 0.2)):
                m = self.take_pending(code)
                if m:
                    return m
                raise StepFailed("connection closed while waiting for message %d" % code)

    # --- steps -------------------------------------------------------------------------
    def step_front_end(self, s):
        timeout = s.get("timeout", 10)
        if self.conn is None:
            self.accept(timeout)
        hello = self.read_exact(4, timeout)
        self.log("handshake", hello=hello.hex())
        if hello[0] != 4:
            raise StepFailed("handshake of kind %d, not a proxy connection" % hello[0])
        self.conn.sendall(bytes([s.get("answer", 0) & 0xFF, 0, 0, 0]))
        key = s.get("key", "").encode("latin-1")
        got = self.read_exact(len(key), timeout)
        self.log("preface", text=got.decode("latin-1"))
        if got != key:
            raise StepFailed("proxy key %r, expected %r" % (got, key))
        if "cert" in s:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(s["cert"], s["key_file"])
            self.conn.settimeout(timeout)
            self.conn = ctx.wrap_socket(self.conn, server_side=True)
            self.conn.setblocking(False)
            self.log("tls", version=self.conn.version())

    def step_setup(self, s):
        timeout = s.get("timeout", 10)
        if self.conn is None:
            self.accept(timeout)
        order, major, minor, nlen, dlen = leanx.parse_setup_head(self.read_exact(12, timeout))
        self.order = order
        self.parser = leanx.UpstreamParser(order)
        rest = self.read_exact(nlen + leanx.pad4(nlen) + dlen + leanx.pad4(dlen), timeout)
        name = rest[:nlen]
        data = rest[nlen + leanx.pad4(nlen):][:dlen]
        self.log("setup", order=order.fmt, major=major, minor=minor, name=name.hex(), auth=data.hex())
        if (major, minor) != (11, 0):
            raise StepFailed("setup protocol %d.%d" % (major, minor))
        if s.get("silent"):
            return
        key = s.get("key", "").encode("latin-1")
        good = data == leanx.AUTH_PREFIX + key and nlen == 0
        if s.get("refuse") or not good:
            send_all(self.conn, leanx.setup_refusal(order))
            if not good and not s.get("refuse"):
                raise StepFailed("bad authorization data %s" % data.hex())
            return
        send_all(self.conn, leanx.setup_reply(order, s.get("mask", 0x1FFFFF), s.get("extra_units", 8)))

    def step_negotiate(self, s):
        timeout = s.get("timeout", 10)
        o = self.order
        _, body, whole = self.wait_message(leanx.UP_NEGOTIATION_START, timeout)
        if whole != o.pack("BBH", 0x80, 1, 1):
            raise StepFailed("negotiation start %s" % whole.hex())
        first = s.get("first", "continue")
        self.send(leanx.setup_message(o, 0 if first == "refuse" else 1, extra=bytes(4 * s.get("first_units", 0))),
                  s.get("split"))
        if first == "refuse":
            return
        _, body, whole = self.wait_message(leanx.UP_DEVICE_DESCRIPTION, timeout)
        desc = leanx.decode_description(o, body)
        self.log("description", **desc)
        if "font_list_hex" in desc:
            names = font.font_list(bytes.fromhex(desc["font_list_hex"]))
            self.log("fonts", count=len(names), head=names[:2], tail=names[-2:])
        second = s.get("second", "accept")
        text = s.get("text", "").encode("latin-1")
        if second == "accept":
            self.send(leanx.second_answer(o, True))
        else:
            self.send(leanx.second_answer(o, False, 1 if second == "notice" else 0, text))
            return
        self.expect_accept_sequence(s, timeout)

    def expect_accept_sequence(self, s, timeout):
        _, body, whole = self.wait_message(leanx.UP_ACCEPT, timeout)
        self.log("accepted", hex=whole.hex())
        if s.get("joined"):
            self.wait_message(leanx.UP_SHARE_STRING, timeout)
        self.wait_message(leanx.UP_READY, timeout)
        self.log("ready")

    def step_expect(self, s):
        code, body, whole = self.wait_message(s["code"], s.get("timeout", 10))
        if "hex" in s and whole.hex() != s["hex"].lower():
            raise StepFailed("message %d is %s, expected %s" % (code, whole.hex(), s["hex"]))
        head = s.get("head_hex", "").lower()
        if head and whole[:len(head) // 2].hex() != head:
            raise StepFailed("message %d begins %s, expected %s" % (code, whole[:len(head) // 2].hex(), head))
        if "len" in s and len(whole) != s["len"]:
            raise StepFailed("message %d has %d bytes, expected %d" % (code, len(whole), s["len"]))

    def step_read_rate(self, s):
        if s.get("rcvbuf"):
            # Before the client connects, on the listener: the connection's window starts small.
            sock = self.conn if self.conn is not None else self.listener
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, s["rcvbuf"])
        self.read_rate = s.get("rate", 0)
        self.read_tokens = 0.0
        self.read_last = time.monotonic()
        self.log("read_rate", rate=self.read_rate)

    def step_expect_none(self, s):
        deadline = time.monotonic() + s.get("seconds", 1)
        while time.monotonic() < deadline:
            if any(m[0] == s["code"] for m in self.pending):
                raise StepFailed("unexpected upstream message %d" % s["code"])
            if not self.pump(min(0.1, deadline - time.monotonic())):
                break
        if any(m[0] == s["code"] for m in self.pending):
            raise StepFailed("unexpected upstream message %d" % s["code"])

    def step_expect_close(self, s):
        deadline = time.monotonic() + s.get("timeout", 10)
        while not self.closed:
            left = deadline - time.monotonic()
            if left <= 0:
                raise StepFailed("client did not close within %ss" % s.get("timeout", 10))
            self.pump(min(left, 0.2))

    def step_send(self, s):
        body = bytes.fromhex(s.get("body_hex", "")) + bytes(s.get("zeros", 0))
        data = leanx.frame(self.order, s["opcode"], body, s.get("long"))
        split = s.get("split")
        if "rate" in s:  # bytes per second: pieces 20 ms apart
            piece = max(1, int(s["rate"]) // 50)
            split = list(range(piece, len(data), piece))
        self.send(data, split)

    def step_request(self, s):
        if "requests" in s:
            self.send(draw.frames(self.order, s["requests"]), s.get("split"))
            return
        opcode, body = window.build(self.order, s["name"], **s.get("fields", {}))
        if "hostile" in s:
            body = window.hostile(self.order, opcode, body, s["hostile"])
        self.send(leanx.frame(self.order, opcode, body, s.get("long")), s.get("split"))

    def step_expect_decoded(self, s):
        code, body, whole = self.wait_message(s["code"], s.get("timeout", 10))
        fields = window.decode(self.order, code, body)
        self.log("decoded", code=code, **{k: v for k, v in fields.items() if k not in ("keysyms",)})
        for k, v in s.get("fields", {}).items():
            if fields.get(k) != v:
                raise StepFailed("message %d: %s is %r, expected %r" % (code, k, fields.get(k), v))

    def step_glx(self, s):
        if "visuals" in s:
            recs = [glx.visual_record(self.order, *v) for v in s["visuals"]]
            self.send(glx.match_visuals_frame(self.order, recs))
            return
        self.send(glx.request_frame(self.order, s.get("index", 0), s.get("seq", 1), bytes.fromhex(s["hex"]),
                                    flags=s.get("flags", 0)))

    def step_expect_glx_reply(self, s):
        code, body, whole = self.wait_message(glx.UP_GLX_REPLY, s.get("timeout", 10))
        rep = glx.decode_reply(self.order, body)
        big = bool(s.get("big"))
        seq = struct.unpack((">" if big else "<") + "H", rep["head"][2:4])[0]
        self.log("glx_reply", index=rep["index"], flags=rep["flags"], seq=seq, error=rep["error"],
                 head=rep["head"].hex(), data=rep["data"].hex())
        if "seq" in s and seq != s["seq"]:
            raise StepFailed("GlxReply sequence %d, expected %d" % (seq, s["seq"]))

    def step_flood(self, s):
        from . import flood
        flood.flood(self, s)

    def step_send_raw(self, s):
        self.send(bytes.fromhex(s["hex"]), s.get("split"))

    def step_send_file(self, s):
        data = open(s["path"], "rb").read()
        chunk = s.get("chunk", 65536)
        for at in range(0, len(data), chunk):
            send_all(self.conn, data[at:at + chunk])
            self.pump(0)
        self.log("sent_file", len=len(data))

    def step_send_font(self, s):
        form = s.get("form", {})
        if s.get("bundle"):
            self.send(leanx.frame(self.order, 90, b"\x20" + font.sdc_font(s["font"], form, self.order)))
            return
        for opcode, body in font.font_requests(self.order, s["font"], form):
            self.send(leanx.frame(self.order, opcode, body))

    def step_sleep(self, s):
        deadline = time.monotonic() + s.get("seconds", 1)
        while time.monotonic() < deadline:
            if not self.pump(deadline - time.monotonic()):
                time.sleep(max(0, min(0.05, deadline - time.monotonic())))

    def step_pause(self, s):
        self.log("pause", mark=s.get("mark", ""))
        deadline = time.monotonic() + s.get("timeout", 30)
        while not os.path.exists(s["file"]):
            if time.monotonic() > deadline:
                raise StepFailed("%s did not appear within %ss" % (s["file"], s.get("timeout", 30)))
            if not self.pump(0.05):
                raise StepFailed("connection closed during the pause")

    def step_close(self, s):
        if self.conn:
            self.conn.close()
            self.closed = True
            self.log("closed_by_peer")


    # --- image requests ----------------------------------------------------------------
    def step_put_image(self, s):
        w, h, depth, flags = s["width"], s["height"], s["depth"], s.get("flags", 0)
        data = b""
        if not flags & image.FETCH or s.get("with_data"):
            jpeg = open(s["jpeg_file"], "rb").read() if "jpeg_file" in s else None
            data = image.tight(bytes.fromhex(s.get("pixels_hex", "")), w, h, depth, s.get("coding", "raw"), jpeg)
        key = bytes.fromhex(s["key_hex"]) if "key_hex" in s else None
        body = image.put_image(self.order, s["drawable"], s.get("gc", 0), s.get("x", 0), s.get("y", 0),
                               w, h, depth, data, key, flags)
        self.send(leanx.frame(self.order, 20, body), s.get("split"))

    def step_put_mem_image(self, s):
        body = image.put_mem_image(self.order, s["drawable"], s.get("gc", 0), s.get("x", 0), s.get("y", 0),
                                   s["index"])
        self.send(leanx.frame(self.order, 25, body))

    def step_get_image(self, s):
        body = image.get_image(self.order, s["drawable"], s.get("format", 2), s.get("x", 0), s.get("y", 0),
                               s["width"], s["height"], s.get("extra"))
        self.send(leanx.frame(self.order, 21, body))

    def step_image_hostile(self, s):
        opcode, body = image.hostile(s["kind"], self.order, s["drawable"], s.get("depth", 24), s.get("at"))
        self.send(leanx.frame(self.order, opcode, body))

    def step_expect_image(self, s):
        _, body, whole = self.wait_message(image.UP_GET_IMAGE, s.get("timeout", 10))
        a = image.decode_answer(self.order, body)
        self.log("image", flags=a["flags"], extra=a["extra"], pad_bits=a["pad_bits"], len=len(a["data"]))
        if s.get("empty"):
            if whole != image.empty_answer(self.order, a["format"], a["extra"]):
                raise StepFailed("not the empty answer: %s" % whole.hex())
            return
        if "extra" in s and a["extra"] != s["extra"]:
            raise StepFailed("extra %d, expected %d" % (a["extra"], s["extra"]))
        if s.get("raw") and a["flags"]:
            raise StepFailed("answer coded with flags 0x%x" % a["flags"])
        if s.get("coded") and (not a["flags"] or a["flags"] & ~(image.T_PALETTE | image.T_ZLIB)):
            raise StepFailed("answer flags 0x%x, a coding of 0x21 expected" % a["flags"])
        if "pad_bits" in s and a["pad_bits"] != s["pad_bits"]:
            raise StepFailed("pad bits %d, expected %d" % (a["pad_bits"], s["pad_bits"]))
        if s.get("long") and whole[2:4] != b"\0\0":
            raise StepFailed("answer of %d bytes in the short form" % len(whole))
        pixels = image.untight(a["flags"], a["data"], s["width"], s["height"], s["depth"])
        if "pixels_hex" in s and pixels.hex() != s["pixels_hex"].lower():
            raise StepFailed("image %s, expected %s" % (pixels.hex(), s["pixels_hex"]))
