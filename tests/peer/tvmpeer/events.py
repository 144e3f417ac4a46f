"""The client's upstream messages of local input, focus, exposure and the window manager,
decoded from the upstream message tables, and the steps that wait for them.

Decoders: decode(order, code, body) for messages 9, 10, 19-28, 38, 40, 45, 50, 57, 58 (and
59-62, 65 through window.decode). Steps (JSON, mixed into the session proxy):
  {"op": "expect_events", "messages": [{"code": 57, "fields": {"keycode": 38}}, ...],
   "within_ms": 2000, "ordered": true, "only": true, "ignore_38_10": true,
   "ignore_codes": [40], "settle_ms": 300}
      every listed message within the time (in order, or in any order); with "only" any other
      message (not ignored) before the last match or during the settle time fails the step;
      without it the settle time only reads on (what comes is logged as seen).
      "fields" compares decoded fields ("keysym@K.C": message 59's keysym of keycode K in
      column C, ".C" 0 when left out); "repeats": true on a message lets copies of it pass
      after its match (a window manager may report a change twice).
  {"op": "expect_no_events", "codes": [40, 50], "ms": 500, "ignore_38_10": true}
      none of those codes (any code when absent) for a while.
  {"op": "drain", "ms": 300}        reads for a while and forgets what came.
  {"op": "mark", "name": "row"}     prints "MARK row" on standard output (the test acts on it).
  {"op": "wait_file", "path": "...", "timeout": 30}   reads and logs until the file exists.
"""

import os
import sys
import time

from . import window
from .leanx import ProtocolError
from .peer import StepFailed

MOTION, EXPOSE, NOTIFY, CONFIGURE, CLOSE, WM_NOTIFY, KEY_PRESS, KEY_RELEASE = 9, 10, 38, 40, 45, 50, 57, 58
BUTTON_PRESS = range(19, 24)
BUTTON_RELEASE = range(24, 29)


def decode(order, code, body):
    """Fields of one upstream message; ProtocolError when its size disagrees with the table."""
    def exact(n):
        if len(body) != n:
            raise ProtocolError("message %d: %d bytes, %d expected" % (code, len(body), n))

    if code == MOTION or code in BUTTON_PRESS or code in BUTTON_RELEASE:
        exact(4)
        x, y = order.unpack("HH", body)
        return {"x": x, "y": y}
    if code == EXPOSE:
        if len(body) < 4 or (len(body) - 4) % 8:
            raise ProtocolError("message 10: %d bytes" % len(body))
        (win,) = order.unpack("I", body)
        boxes = [list(order.unpack("hhHH", body, 4 + 8 * i)) for i in range((len(body) - 4) // 8)]
        return {"window": win, "boxes": boxes, "count": len(boxes)}
    if code == NOTIFY:
        exact(4)
        kind, value = order.unpack("HH", body)
        return {"kind": kind, "value": value}
    if code == CONFIGURE:
        exact(28)
        win, sib, x, y, w, h, fx, fy, fw, fh, flags = order.unpack("IIhhHHhhHHI", body)
        return {"window": win, "sibling": sib, "x": x, "y": y, "width": w, "height": h,
                "fx": fx, "fy": fy, "fw": fw, "fh": fh, "flags": flags,
                "mapped": flags >> 31, "reason": flags & 0x7FFFFFFF}
    if code == CLOSE:
        exact(4)
        return {"window": order.unpack("I", body)[0]}
    if code == WM_NOTIFY:
        exact(8)
        kind, _, win = order.unpack("HHI", body)
        return {"kind": kind, "window": win}
    if code in (KEY_PRESS, KEY_RELEASE):
        exact(8)
        keycode, zero, x, y, state = order.unpack("BBHHH", body)
        if zero:
            raise ProtocolError("message %d: byte 1 is %d" % (code, zero))
        return {"keycode": keycode, "x": x, "y": y, "state": state}
    if code in (59, 60, 61, 62, 65):
        return window.decode(order, code, body)
    return {}


def _field(fields, key):
    if not key.startswith("keysym@"):
        return fields.get(key)
    keycode, _, column = key[len("keysym@"):].partition(".")
    per, syms = fields.get("per", 0), fields.get("keysyms", [])
    at = (int(keycode) - fields.get("first", 0)) * per + int(column or 0)
    return syms[at] if per and 0 <= at < len(syms) else None


def _matches(order, want, code, body):
    if want["code"] != code:
        return False
    fields = decode(order, code, body)
    return all(_field(fields, k) == v for k, v in want.get("fields", {}).items())


class EventSteps:
    """Steps over the pending upstream messages (self.pending, self.pump, self.order)."""

    def _ignored(self, s, code, body):
        if code in s.get("ignore_codes", []):
            return True
        if s.get("ignore_38_10") and code == NOTIFY and len(body) == 4 and \
                self.order.unpack("H", body)[0] == 10:
            return True
        return False

    def _decoded(self, code, body):
        try:
            fields = decode(self.order, code, body)
        except ProtocolError as e:
            return {"error": str(e)}
        return {k: v for k, v in fields.items() if k != "keysyms"}

    def step_expect_events(self, s):
        wanted = list(s["messages"])
        ordered, only = s.get("ordered", True), s.get("only", True)
        deadline = time.monotonic() + s.get("within_ms", 2000) / 1000.0
        done = []
        while wanted:
            while self.pending and wanted:
                code, body, whole = self.pending.pop(0)
                if self._ignored(s, code, body):
                    continue
                self.log("seen", code=code, **self._decoded(code, body))
                candidates = wanted[:1] if ordered else wanted
                hit = next((w for w in candidates if _matches(self.order, w, code, body)), None)
                if hit is None and done and done[-1].get("repeats") and _matches(self.order, done[-1], code, body):
                    continue
                if hit is None:
                    if only:
                        raise StepFailed("message %d %s where %s was expected" %
                                         (code, self._decoded(code, body), candidates))
                    continue
                wanted.remove(hit)
                done.append(hit)
            if not wanted:
                break
            left = deadline - time.monotonic()
            if left <= 0:
                raise StepFailed("within %d ms, still missing %s" % (s.get("within_ms", 2000), wanted))
            if not self.pump(min(left, 0.05)) and not self.pending:
                raise StepFailed("connection closed, still missing %s" % wanted)
        if s.get("settle_ms", 0):
            self._settle(s, s["settle_ms"], done, only)

    def _settle(self, s, ms, done, only):
        """Reads on after the matches; with only, nothing but repeats may come."""
        deadline = time.monotonic() + ms / 1000.0
        while True:
            while self.pending:
                code, body, whole = self.pending.pop(0)
                if self._ignored(s, code, body):
                    continue
                self.log("seen", code=code, **self._decoded(code, body))
                if only and not any(w.get("repeats") and _matches(self.order, w, code, body) for w in done):
                    raise StepFailed("unexpected message %d %s" % (code, self._decoded(code, body)))
            left = deadline - time.monotonic()
            if left <= 0 or not self.pump(min(left, 0.05)):
                return

    def _none(self, s, codes, ms, done=()):
        deadline = time.monotonic() + ms / 1000.0
        while True:
            while self.pending:
                code, body, whole = self.pending.pop(0)
                if self._ignored(s, code, body) or (codes is not None and code not in codes):
                    continue
                if done and any(w.get("repeats") and _matches(self.order, w, code, body) for w in done):
                    continue
                raise StepFailed("unexpected message %d %s" % (code, self._decoded(code, body)))
            left = deadline - time.monotonic()
            if left <= 0:
                return
            if not self.pump(min(left, 0.05)):
                return

    def step_expect_no_events(self, s):
        self._none(s, s.get("codes"), s.get("ms", 500))

    def step_drain(self, s):
        deadline = time.monotonic() + s.get("ms", 300) / 1000.0
        while time.monotonic() < deadline:
            if not self.pump(min(0.05, deadline - time.monotonic())):
                break
        for code, body, whole in self.pending:
            self.log("drained", code=code, **self._decoded(code, body))
        self.pending = []

    def step_mark(self, s):
        self.log("mark", name=s["name"])
        sys.stdout.write("MARK %s\n" % s["name"])
        sys.stdout.flush()

    def step_wait_file(self, s):
        deadline = time.monotonic() + s.get("timeout", 30)
        while not os.path.exists(s["path"]):
            if time.monotonic() > deadline:
                raise StepFailed("no file %s" % s["path"])
            if not self.pump(0.05):
                time.sleep(0.05)
