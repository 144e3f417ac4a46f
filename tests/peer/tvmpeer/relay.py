"""A loopback TCP relay that puts a link between the client and the simulated servers.

Each route listens on a loopback address and forwards every connection it accepts to one
target. A link has, per direction (up: client to server, down: server to client), a one-way
delay and a rate, and a mode:

  pass    bytes go through after the delay, at the rate
  stall   nothing goes through and nothing more is read (the sender's buffers fill); the
          connection stays open, and what was held goes on once the link passes again
  drop    a half-open link: nothing goes through, nothing is closed, what arrives is read
          and thrown away (also what was held)
  cut     the connection is closed on both sides at once (an action: the mode stays)

The relay is driven over a control connection (127.0.0.1, its port printed as "CONTROL <n>"
on the first line of standard output), one JSON object a line, each answered by one line:

  {"op": "front", "listen": "127.0.0.3", "to": "127.0.0.3:5000"} -> {"ok": true, "route": 1, "port": n}
  {"op": "set", "route": 1, "conn": 2, "delay_ms": 300, "up_bps": 256000, "down_bps": 256000,
   "mode": "stall"}                                               -> {"ok": true}
      without "route" every route; without "conn" the route's link (its connections now and
      later); a connection's own settings override its route's. Only the keys given change;
      a rate of 0 is no limit. Answered once in force: bytes read after the answer see it.
  {"op": "conns", "route": 1} -> {"ok": true, "conns": [{"conn": 1, "up": bytes, "down": bytes,
      "client_closed": t or null, "server_closed": t or null, "closed": t or null}, ...]}
      (bytes delivered; t monotonic seconds)

It ends when the control connection closes (or none came within 30 s). Events go to the
JSON-lines log: accepted, closed (by client, server or relay), set."""

import errno
import json
import select
import socket
import time

CHUNK = 1400          # a piece of the stream timed as one (about one segment)
HELD_LEAST = 64 << 10  # bytes a direction holds before it stops reading
SOCKET_BUFFER = 64 << 10
MODES = ("pass", "stall", "drop", "cut")
LINK_KEYS = ("delay_ms", "up_bps", "down_bps", "mode")


def now():
    return time.monotonic()


class Direction:
    """One way of a connection: what was read and when each piece is due at the other end."""

    def __init__(self, name):
        self.name = name
        self.held = []        # [due, bytes] in order; bytes b"" stands for the end of the stream
        self.held_bytes = 0
        self.free_at = 0.0    # when the rate lets the next piece start
        self.ended = False    # the source's end was read
        self.eof_sent = False
        self.delivered = 0

    def hold(self, data, delay, bps, t):
        pieces = [data[i:i + CHUNK] for i in range(0, len(data), CHUNK)] if data else [b""]
        for p in pieces:
            start = max(t, self.free_at)
            end = start + (len(p) * 8.0 / bps if bps > 0 else 0.0)
            self.free_at = end
            self.held.append([end + delay, p])
            self.held_bytes += len(p)

    def discard(self):
        self.held = []
        self.held_bytes = 0

    def limit(self, delay, bps):
        # about what such a link keeps in flight, never less than 64 KiB
        return max(HELD_LEAST, int((bps / 8.0 if bps > 0 else 1 << 24) * (2 * delay + 0.1)))


class Conn:
    def __init__(self, route, n, client, server):
        self.route, self.n = route, n
        self.sock = {"client": client, "server": server}
        self.up, self.down = Direction("up"), Direction("down")
        self.own = {}
        self.client_closed = self.server_closed = self.closed = None
        self.rdhup_seen = {"client": False, "server": False}

    def link(self, key):
        return self.own.get(key, self.route.link[key])

    def source(self, d):
        return self.sock["client" if d is self.up else "server"]

    def target(self, d):
        return self.sock["server" if d is self.up else "client"]

    def bps(self, d):
        return self.link("up_bps" if d is self.up else "down_bps")

    def delay(self):
        return self.link("delay_ms") / 1000.0

    def report(self):
        return {"conn": self.n, "up": self.up.delivered, "down": self.down.delivered,
                "client_closed": self.client_closed, "server_closed": self.server_closed,
                "closed": self.closed}


class Route:
    def __init__(self, n, listener, to):
        self.n, self.listener, self.to = n, listener, to
        self.link = {"delay_ms": 0, "up_bps": 0, "down_bps": 0, "mode": "pass"}
        self.conns = []


class Relay:
    def __init__(self, log=None):
        self.log_file = log
        self.control = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.control.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.control.bind(("127.0.0.1", 0))
        self.control.listen(1)
        self.control_port = self.control.getsockname()[1]
        self.ctl = None
        self.ctl_buf = b""
        self.routes = []
        self.by_fd = {}

    def log(self, event, **fields):
        fields["event"] = event
        fields["t"] = round(now(), 3)
        if self.log_file:
            self.log_file.write(json.dumps(fields) + "\n")
            self.log_file.flush()

    # ---- control ----

    def command(self, c):
        op = c.get("op")
        if op == "front":
            family = socket.AF_INET6 if ":" in c["listen"] else socket.AF_INET
            ls = socket.socket(family, socket.SOCK_STREAM)
            ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            # small buffers, so that a slow link fills the sender's as a real one does
            ls.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, SOCKET_BUFFER)
            ls.bind((c["listen"], int(c.get("port", 0))))
            ls.listen(8)
            ls.setblocking(False)
            host, port = c["to"].rsplit(":", 1)
            r = Route(len(self.routes) + 1, ls, (host.strip("[]"), int(port)))
            self.routes.append(r)
            return {"ok": True, "route": r.n, "port": ls.getsockname()[1]}
        if op == "set":
            routes = [self.route(c["route"])] if "route" in c else self.routes
            change = {k: c[k] for k in LINK_KEYS if k in c}
            if "mode" in change and change["mode"] not in MODES:
                return {"ok": False, "error": "mode %r" % change["mode"]}
            for r in routes:
                targets = [x for x in r.conns if x.n == c["conn"]] if "conn" in c else None
                if "conn" in c and not targets:
                    return {"ok": False, "error": "no connection %r on route %d" % (c["conn"], r.n)}
                cut = change.get("mode") == "cut"
                keep = {k: v for k, v in change.items() if k != "mode" or not cut}
                if targets is None:
                    r.link.update(keep)
                    targets = list(r.conns)
                else:
                    for x in targets:
                        x.own.update(keep)
                for x in targets:
                    if cut:
                        self.close(x, "relay")
                    elif x.link("mode") == "drop":
                        x.up.discard()
                        x.down.discard()
                    x.rdhup_seen = {"client": False, "server": False}
            self.log("set", **{k: v for k, v in c.items() if k != "op"})
            return {"ok": True}
        if op == "conns":
            return {"ok": True, "conns": [x.report() for x in self.route(c["route"]).conns]}
        return {"ok": False, "error": "unknown op %r" % op}

    def route(self, n):
        for r in self.routes:
            if r.n == n:
                return r
        raise KeyError("no route %r" % n)

    def read_control(self):
        data = self.ctl.recv(65536)
        if not data:
            return False
        self.ctl_buf += data
        while b"\n" in self.ctl_buf:
            line, self.ctl_buf = self.ctl_buf.split(b"\n", 1)
            if not line.strip():
                continue
            try:
                answer = self.command(json.loads(line))
            except (KeyError, ValueError, OSError) as e:
                answer = {"ok": False, "error": str(e)}
            self.ctl.sendall((json.dumps(answer) + "\n").encode())
        return True

    # ---- connections ----

    def accept(self, r):
        try:
            client, _ = r.listener.accept()
        except (BlockingIOError, InterruptedError):
            return
        server = socket.socket(client.family, socket.SOCK_STREAM)
        server.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, SOCKET_BUFFER)
        try:
            server.settimeout(10)
            server.connect(r.to)
        except OSError as e:
            self.log("refused", route=r.n, to="%s:%d" % r.to, error=str(e))
            server.close()
            client.close()
            return
        for s in (client, server):
            s.setblocking(False)
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        x = Conn(r, len(r.conns) + 1, client, server)
        r.conns.append(x)
        self.log("accepted", route=r.n, conn=x.n)

    def close(self, x, by):
        if x.closed is not None:
            return
        x.closed = round(now(), 3)
        for s in x.sock.values():
            try:
                s.close()
            except OSError:
                pass
        self.log("closed", route=x.route.n, conn=x.n, by=by)

    def read(self, x, d):
        src = x.source(d)
        try:
            data = src.recv(65536)
        except (BlockingIOError, InterruptedError):
            return
        except OSError:
            data = None
        side = "client" if d is x.up else "server"
        if not data:
            stamp = round(now(), 3)
            if side == "client":
                x.client_closed = stamp
            else:
                x.server_closed = stamp
            self.log("end", route=x.route.n, conn=x.n, by=side, reset=data is None)
            d.ended = True
            if data is None:
                self.close(x, side)
                return
            if x.link("mode") == "pass":
                d.hold(b"", x.delay(), x.bps(d), now())
            return
        if x.link("mode") == "drop":
            return
        d.hold(data, x.delay(), x.bps(d), now())

    def deliver(self, x, d, t):
        if x.link("mode") != "pass":
            return
        while d.held and d.held[0][0] <= t:
            piece = d.held[0][1]
            dst = x.target(d)
            if not piece:
                try:
                    dst.shutdown(socket.SHUT_WR)
                except OSError:
                    pass
                d.held.pop(0)
                d.eof_sent = True
                continue
            try:
                n = dst.send(piece)
            except (BlockingIOError, InterruptedError):
                return
            except OSError as e:
                if e.errno in (errno.EPIPE, errno.ECONNRESET):
                    self.close(x, "client" if d is x.up else "server")
                return
            d.delivered += n
            d.held_bytes -= n
            if n < len(piece):
                d.held[0][1] = piece[n:]
                return
            d.held.pop(0)
        if x.up.eof_sent and x.down.eof_sent:
            self.close(x, "both")

    def run(self):
        self.control.settimeout(30)
        try:
            self.ctl, _ = self.control.accept()
        except socket.timeout:
            return 1
        self.ctl.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        while True:
            t = now()
            p = select.poll()
            p.register(self.ctl, select.POLLIN)
            fds = {self.ctl.fileno(): ("ctl", None, None)}
            for r in self.routes:
                p.register(r.listener, select.POLLIN)
                fds[r.listener.fileno()] = ("accept", r, None)
            wake = None
            for r in self.routes:
                for x in r.conns:
                    if x.closed is not None:
                        continue
                    mode = x.link("mode")
                    ev = {"client": 0, "server": 0}
                    for d in (x.up, x.down):
                        side = "client" if d is x.up else "server"
                        other = "server" if side == "client" else "client"
                        if d.ended:
                            pass
                        elif mode == "drop" or (mode == "pass" and d.held_bytes < d.limit(x.delay(), x.bps(d))):
                            ev[side] |= select.POLLIN
                        elif mode == "stall" and not x.rdhup_seen[side]:
                            ev[side] |= select.POLLRDHUP
                        if mode == "pass" and d.held:
                            if d.held[0][0] <= t:
                                ev[other] |= select.POLLOUT
                            else:
                                wake = d.held[0][0] if wake is None else min(wake, d.held[0][0])
                    for side, e in ev.items():
                        s = x.sock[side]
                        if e:
                            p.register(s, e)
                            fds[s.fileno()] = ("conn", x, side)
            timeout = None if wake is None else max(0, int((wake - t) * 1000) + 1)
            for fd, ev in p.poll(timeout):
                kind, obj, side = fds[fd]
                if kind == "ctl":
                    if not self.read_control():
                        return 0
                elif kind == "accept":
                    self.accept(obj)
                else:
                    x = obj
                    if x.closed is not None:
                        continue
                    d = x.up if side == "client" else x.down
                    mode = x.link("mode")
                    if mode == "stall" and ev & (select.POLLRDHUP | select.POLLHUP | select.POLLERR):
                        # the sender closed its end while the link held its bytes
                        x.rdhup_seen[side] = True
                        stamp = round(now(), 3)
                        if side == "client" and x.client_closed is None:
                            x.client_closed = stamp
                        elif side == "server" and x.server_closed is None:
                            x.server_closed = stamp
                        self.log("end_seen", route=x.route.n, conn=x.n, by=side)
                        continue
                    if ev & (select.POLLIN | select.POLLHUP | select.POLLERR) and not d.ended:
                        self.read(x, d)
            t = now()
            for r in self.routes:
                for x in r.conns:
                    if x.closed is None:
                        self.deliver(x, x.up, t)
                    if x.closed is None:
                        self.deliver(x, x.down, t)


def run(log=None, out=None):
    relay = Relay(log)
    print("CONTROL %d" % relay.control_port, file=out, flush=True)
    return relay.run()
