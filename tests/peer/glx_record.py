#!/usr/bin/env python3
"""Records the GLX request stream of one X client and the replies and errors to it.

  glx_record.py --listen 78 --target 77 --out rec.jsonl [--limit N] -- glxinfo

Listens on the display socket :LISTEN, forwards to :TARGET (a server started without
access control for the recording), runs the command with DISPLAY=:LISTEN, and writes one
JSON line per GLX request ({"seq", "req"}: hex) and per reply or error to one of them
({"seq", "answer"}: base64 of its zlib-compressed bytes). The GLX major opcode is taken
from the client's own QueryExtension answer. Test tooling: the fixture it writes is
replayed by the GLX tests."""

import argparse
import base64
import json
import os
import select
import socket
import struct
import subprocess
import sys
import zlib


class Recorder:
    def __init__(self, out, limit):
        self.out = out
        self.limit = limit  # GLX requests to record (0: all)
        self.recorded = 0
        self.cbuf = bytearray()
        self.sbuf = bytearray()
        self.order = "<"
        self.setup_sent = False
        self.setup_done = False
        self.seq = 0
        self.glx = None
        self.query_glx_seq = None
        self.glx_seqs = set()

    def client(self, data):
        self.cbuf += data
        while True:
            b = self.cbuf
            if not self.setup_sent:
                if len(b) < 12:
                    return
                self.order = "<" if b[0] == 0x6C else ">"
                n, d = struct.unpack(self.order + "HH", b[6:10])
                size = 12 + n + (-n & 3) + d + (-d & 3)
                if len(b) < size:
                    return
                del b[:size]
                self.setup_sent = True
                continue
            if len(b) < 4:
                return
            units = struct.unpack(self.order + "H", b[2:4])[0]
            if units == 0:
                if len(b) < 8:
                    return
                units = struct.unpack(self.order + "I", b[4:8])[0]
            size = 4 * units
            if len(b) < size:
                return
            req = bytes(b[:size])
            del b[:size]
            self.seq = (self.seq + 1) & 0xFFFF
            if req[0] == 98 and b"GLX" == req[8:8 + struct.unpack(self.order + "H", req[4:6])[0]]:
                self.query_glx_seq = self.seq
            if self.glx is not None and req[0] == self.glx and (not self.limit or self.recorded < self.limit):
                self.recorded += 1
                self.glx_seqs.add(self.seq)
                self.write({"seq": self.seq, "req": req.hex()})

    def server(self, data):
        self.sbuf += data
        while True:
            b = self.sbuf
            if not self.setup_done:
                if len(b) < 8:
                    return
                size = 8 + 4 * struct.unpack(self.order + "H", b[6:8])[0]
                if len(b) < size:
                    return
                del b[:size]
                self.setup_done = True
                continue
            if len(b) < 32:
                return
            size = 32
            if b[0] == 1 or (b[0] & 0x7F) == 35:
                size += 4 * struct.unpack(self.order + "I", b[4:8])[0]
            if len(b) < size:
                return
            m = bytes(b[:size])
            del b[:size]
            if m[0] in (0, 1):
                seq = struct.unpack(self.order + "H", m[2:4])[0]
                if m[0] == 1 and seq == self.query_glx_seq and m[8]:
                    self.glx = m[9]
                if seq in self.glx_seqs:
                    self.write({"seq": seq, "answer": base64.b64encode(zlib.compress(m, 9)).decode()})

    def write(self, rec):
        self.out.write(json.dumps(rec) + "\n")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--listen", type=int, required=True)
    ap.add_argument("--target", type=int, required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--limit", type=int, default=0, help="record the first LIMIT GLX requests")
    ap.add_argument("command", nargs="+")
    a = ap.parse_args()
    path = "/tmp/.X11-unix/X%d" % a.listen
    if os.path.exists(path):
        sys.exit("display :%d is in use" % a.listen)
    ls = socket.socket(socket.AF_UNIX)
    ls.bind(path)
    ls.listen(1)
    env = dict(os.environ, DISPLAY=":%d" % a.listen)
    proc = subprocess.Popen(a.command, env=env, stdout=subprocess.DEVNULL)
    out = open(a.out, "w")
    rec = Recorder(out, a.limit)
    try:
        ls.settimeout(10)
        c, _ = ls.accept()
        s = socket.socket(socket.AF_UNIX)
        s.connect("/tmp/.X11-unix/X%d" % a.target)
        while True:
            r, _, _ = select.select([c, s], [], [], 0.5)
            if not r and proc.poll() is not None:
                break
            for x in r:
                data = x.recv(1 << 16)
                if not data:
                    raise EOFError
                (s if x is c else c).sendall(data)
                (rec.client if x is c else rec.server)(data)
    except (EOFError, ConnectionError, socket.timeout):
        pass
    finally:
        proc.wait()
        out.close()
        ls.close()
        os.unlink(path)


if __name__ == "__main__":
    main()
