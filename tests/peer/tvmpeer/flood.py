"""A session proxy that floods: drawing requests and pings written as fast as the link takes
them, bounded in bytes and time, while the client's answers are read and counted.

  {"op": "flood", "requests": [...], "bytes": 67108864, "seconds": 10, "ping_every": 65536,
   "answers_within": 10}
      the frames of the display requests (draw.py), repeated, with a ping (39) after every
      ping_every bytes; logs {"event": "flood", "bytes", "pings", "answers", "seconds"} and
      fails unless every ping was answered (message 6, which the client's own pings add to)
      within answers_within seconds of the end.
  "frames": [{"opcode": 47, "body_hex": "0200..", "long": false}, ...] are written after the
  requests' frames in each unit (any downstream message; either list may be left out).
"""

import select
import time

from . import draw, leanx
from .peer import StepFailed

PING, UP_PING_REPLY = 39, 6


def flood(proxy, s):
    o = proxy.order
    unit = draw.frames(o, s["requests"]) if s.get("requests") else b""
    for f in s.get("frames", []):
        unit += leanx.frame(o, f["opcode"], bytes.fromhex(f.get("body_hex", "")), f.get("long"))
    ping = leanx.frame(o, PING)
    every = max(len(unit), s.get("ping_every", 65536))
    chunk = unit * max(1, every // len(unit)) + ping
    limit, seconds = s.get("bytes", 64 << 20), s.get("seconds", 10)
    proxy.log("flood_start")
    start = time.monotonic()
    sent = pings = answers = 0
    view, off = memoryview(chunk), 0
    proxy.conn.setblocking(False)
    while sent < limit and time.monotonic() - start < seconds:
        _, w, _ = select.select([], [proxy.conn], [], 0.05)
        if w:
            try:
                n = proxy.conn.send(view[off:])
            except BlockingIOError:
                n = 0
            sent += n
            off += n
            if off == len(chunk):
                off = 0
                pings += 1
        proxy.pump(0)
        answers += _take(proxy)
    # The chunk in progress is finished, so that the stream ends on a frame boundary.
    proxy.conn.setblocking(True)
    if off:
        proxy.conn.sendall(view[off:])
        sent += len(chunk) - off
        pings += 1
    deadline = time.monotonic() + s.get("answers_within", 10)
    while answers < pings and time.monotonic() < deadline:
        if not proxy.pump(0.1):
            break
        answers += _take(proxy)
    proxy.log("flood", bytes=sent, pings=pings, answers=answers, seconds=round(time.monotonic() - start, 2))
    if answers < pings:
        raise StepFailed("%d of %d pings answered" % (answers, pings))


def _take(proxy):
    n = sum(1 for m in proxy.pending if m[0] == UP_PING_REPLY)
    proxy.pending = [m for m in proxy.pending if m[0] != UP_PING_REPLY]
    return n
