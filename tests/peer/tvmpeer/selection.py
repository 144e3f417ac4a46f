"""The session proxy's side of the clipboard: request 70 (selection data) downstream, and the
upstream messages 34 (paste text chunks), 49 (selection data wanted) and 56 (selection lost).

Request 70 body: CARD8 data type (2 = UCS-2), CARD8 kind (4 the session owns the selection,
5 it gave it up; any other kind carries data), CARD8 last (1 on the final chunk), the data.
UCS-2 units travel in the proxy connection's byte order.

Steps (mixed into the session proxy):
  {"op": "selection_own"}                 request 70 of kind 4.
  {"op": "selection_give_up"}             request 70 of kind 5.
  {"op": "selection_text", "text": "abc", "chunk": 2, "type": 2, "kind": 0, "no_last": false}
      the text as UCS-2 in requests 70 of at most "chunk" units, the last one flagged.
  {"op": "answer_wanted", "text": "abc", "timeout": 5}
      waits for a message 49, then sends the text (or, with "text": null, stays silent).
  {"op": "expect_paste", "text": "h\u00e9llo\u0000", "chunks": [12], "timeout": 5}
      reassembles messages 34 up to the flagged one; checks the text and the chunk sizes
      ("sha256": the hex digest of the text's UTF-8, for a long one).
  {"op": "expect_lost", "timeout": 5}     a message 56.
"""

import hashlib

from .peer import StepFailed

REQ_SELECTION_DATA = 70
UP_PASTE, UP_WANTED, UP_LOST = 34, 49, 56
TYPE_UCS2 = 2
KIND_OWNED, KIND_GIVEN_UP = 4, 5
CHUNK_MAX = 65527


def ucs2(order, text):
    """UCS-2 units of a text of the Basic Multilingual Plane, in the connection's order."""
    out = bytearray()
    for ch in text:
        c = ord(ch)
        if c > 0xFFFF:
            raise ValueError("outside the Basic Multilingual Plane: U+%X" % c)
        out += order.pack("H", c)
    return bytes(out)


def selection_data(type_, kind, last, data=b""):
    return bytes([type_ & 0xFF, kind & 0xFF, last & 0xFF]) + data


def text_requests(order, text, chunk_units=32000, type_=TYPE_UCS2, kind=0, last=True):
    """Bodies of requests 70 carrying the text, the last one flagged (unless last is False)."""
    data = ucs2(order, text)
    step = max(1, chunk_units) * 2
    pieces = [data[i:i + step] for i in range(0, len(data), step)] or [b""]
    return [selection_data(type_, kind, 1 if (last and i == len(pieces) - 1) else 0, p)
            for i, p in enumerate(pieces)]


def decode_paste(order, body):
    """One message 34: CARD8 type, CARD8 last, CARD16 n, n bytes padded to 4."""
    if len(body) < 4:
        raise StepFailed("message 34 of %d bytes" % len(body))
    type_, last = body[0], body[1]
    (n,) = order.unpack("H", body, 2)
    if n > CHUNK_MAX:
        raise StepFailed("message 34 chunk of %d bytes" % n)
    if 4 + n > len(body) or len(body) - 4 - n > 3:
        raise StepFailed("message 34 announces %d bytes in a body of %d" % (n, len(body)))
    if type_ != TYPE_UCS2 or last not in (0, 1):
        raise StepFailed("message 34 of type %d, last %d" % (type_, last))
    return {"type": type_, "last": last, "n": n, "data": body[4:4 + n]}


def decode_units(order, data):
    """UCS-2 bytes in the connection's order to text."""
    if len(data) % 2:
        raise StepFailed("UCS-2 text of %d bytes" % len(data))
    return "".join(chr(order.unpack("H", data, i)[0]) for i in range(0, len(data), 2))


class PasteAssembler:
    """Messages 34 up to the flagged one: the chunk sizes and the decoded text."""

    def __init__(self, order):
        self.order = order
        self.data = bytearray()
        self.chunks = []
        self.done = False

    def feed(self, body):
        if self.done:
            raise StepFailed("message 34 after the last chunk")
        m = decode_paste(self.order, body)
        self.chunks.append(m["n"])
        self.data += m["data"]
        self.done = m["last"] == 1
        return self.done

    def text(self):
        return decode_units(self.order, bytes(self.data))


def decode_wanted(body):
    """Message 49: CARD8 0 and three pad bytes."""
    if len(body) != 4 or body[0] != 0:
        raise StepFailed("message 49 body %s" % body.hex())
    return {}


def decode_lost(body):
    """Message 56: the head alone."""
    if body:
        raise StepFailed("message 56 with a body %s" % body.hex())
    return {}


class SelectionSteps:
    """Steps of the session proxy for the clipboard (needs send, wait_message, order)."""

    def _send70(self, body):
        from . import leanx
        self.send(leanx.frame(self.order, REQ_SELECTION_DATA, body))

    def step_selection_own(self, s):
        self._send70(selection_data(0, KIND_OWNED, 0))

    def step_selection_give_up(self, s):
        self._send70(selection_data(0, KIND_GIVEN_UP, 0))

    def step_selection_text(self, s):
        for body in text_requests(self.order, s.get("text", ""), s.get("chunk", 32000), s.get("type", TYPE_UCS2),
                                  s.get("kind", 0), not s.get("no_last")):
            self._send70(body)

    def step_answer_wanted(self, s):
        _, body, _ = self.wait_message(UP_WANTED, s.get("timeout", 10))
        decode_wanted(body)
        self.log("wanted")
        if s.get("text") is not None:
            self.step_selection_text(s)

    def step_expect_paste(self, s):
        timeout = s.get("timeout", 10)
        p = PasteAssembler(self.order)
        while True:
            _, body, _ = self.wait_message(UP_PASTE, timeout)
            if p.feed(body):
                break
        text = p.text()
        self.log("paste", chunks=p.chunks, text=text[:64])
        if "text" in s and text != s["text"]:
            raise StepFailed("pasted %r, expected %r" % (text[:64], s["text"][:64]))
        if "sha256" in s and hashlib.sha256(text.encode("utf-8")).hexdigest() != s["sha256"]:
            raise StepFailed("pasted %d characters %r..., not the text expected" % (len(text), text[:64]))
        if "chunks" in s and p.chunks != s["chunks"]:
            raise StepFailed("paste chunks %r, expected %r" % (p.chunks, s["chunks"]))

    def step_expect_lost(self, s):
        _, body, _ = self.wait_message(UP_LOST, s.get("timeout", 10))
        decode_lost(body)
