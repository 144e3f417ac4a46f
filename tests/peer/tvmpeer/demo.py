"""A demo of the whole service on loopback: a cluster manager and a proxy manager that log in
the user "demo" (password "demo") and launch the session "Demo desktop", and a session proxy
that shows a desktop with windows, drawing, an image and text, then keeps a clock running
until the client ends the session or the window manager closes the session's top-level (the
proxy then sends Quit). Parts uncovered by an exposure or a new size are painted again. The
managers answer the menus' requests from a small state (the session's Xdeskset, an Xrunspec
file, a spool file and a proxy file) and the client's keep-alive pings.

  run.py demo --cert c.pem --key k.pem [--host 127.0.0.2]

prints "CM <address>" once the three listen and exits 0 when the client has ended the session."""

import copy
import datetime
import threading
import time

from . import draw, events, font, image, leanx, lxpm_state, window
from .conn_server import ConnServer
from .peer import StepFailed
from .session_proxy import SessionProxy

USER, PASSWORD, SESSION = "demo", "demo", "Demo desktop"
PROXY_KEY, SESSION_KEY = "demo-proxy-key", "demo-session-key"
WIDTH, HEIGHT = 1024, 720
C = 1 << 21  # the proxy's resource ids
EXPOSURE_MASK = 0x8000  # the event-mask attribute (0x800) that asks for exposures
TITLE = "tvmxc demo session"
WM_NAME, NET_WM_NAME = 39, 108  # LeanX atoms
QUIT = 50

AUTH_TYPES = ["version", "sockaddr", "byte", "string", "string", "hexstring", "byte"]
LAUNCH_TYPES = ["byte", "byte", "string", "string", "string", "string"]
PM_TYPES = ["byte", "userfile", "userfile", "string", "sockaddr", "version"]


# What the demo's managers hold (the logged-in user's own files under the owner ""): the session's
# Xdeskset, an Xrunspec file, a file waiting in the spool and the proxy's log among its files (sent
# on a download connection), so that every menu item that asks has an answer.
DEMO_XDESKSET = "[XDESKSET]\nMode=direct\nTitle=Demo desktop\n"
DEMO_XRUNSPEC = "[Xrunspec]\nStart Method=0\nCommand=xterm\n"
DEMO_STATE = {
    "login": USER,
    "files": {",p,%s" % SESSION: DEMO_XDESKSET, ",s,demo.xr": DEMO_XRUNSPEC},
    "spool": {"demo-report.txt": {"kind": "t", "body": "A file the demo's session printed.\r\n", "time": 0}},
    "proxy_files": {"twebhost.log": {"kind": "l", "body": "The demo proxy's log.\r\n", "time": 0}},
    "stream": True,
    "user_list": [USER],
    "acls": {},
}


class DemoState(lxpm_state.State):
    def h_16_1(self, d):
        """A ping or keep-alive: success, whatever it carries."""
        d.p = len(d.d)
        return [], (1, [])

    h_16_255 = h_16_1


class DemoServer(ConnServer):
    def step_demo_serve(self, s):
        """Answers every request from the demo's state (pings included) until the client closes."""
        self.lxpm_state = DemoState(copy.deepcopy(DEMO_STATE))
        lxpm_state.serve(self, {"until_close": True, "timeout": 3600})


class DemoProxy(SessionProxy):
    def ids(self):
        return {"root": 1, "desk": C | 1, "gc": C | 2, "draw": C | 3, "photo": C | 4, "notes": C | 5,
                "font": C | 6, "clock": C | 7}

    def host_font(self):
        """A fixed-width font of the client's own list, or None."""
        names = []
        for e in self.events:
            if e.get("event") == "description" and "font_list_hex" in e:
                names = font.font_list(bytes.fromhex(e["font_list_hex"]))
        for want in ("-misc-fixed-medium-r-normal--13-", "-misc-fixed-medium-r-semicondensed--13-", "fixed"):
            for n in names:
                if n.lower().startswith(want) and (want == "fixed" or n.endswith("iso8859-1")):
                    return n
        return names[0] if names else None

    def req(self, requests):
        self.send(draw.frames(self.order, requests))

    def win(self, name, **fields):
        opcode, body = window.build(self.order, name, **fields)
        self.send(leanx.frame(self.order, opcode, body))

    def text(self, drawable, x, y, s, image_text=False):
        chars = s.encode("latin-1")
        self.send(leanx.frame(self.order, 84, font.draw_text(self.order, drawable, self.ids()["gc"],
                                                             1 | (4 if image_text else 0), x, y, chars)))

    def panel(self, wid, x, y, w, h, rgb):
        i = self.ids()
        self.win("CreateSubwindow", window=wid, parent=i["desk"], x=x, y=y, width=w, height=h, border=2,
                 attributes={0x2: bytes(list(rgb) + [0]), 0x8: bytes([40, 40, 40, 0]), 0x800: EXPOSURE_MASK})
        self.win("MapWindow", window=wid)

    def step_demo_scene(self, s):
        """The windows, mapped, then (once the client has shown them) their contents."""
        i = self.ids()
        self.win("CreateDrawable", id=i["root"], width=WIDTH, height=HEIGHT)
        self.win("CreateSubwindow", window=i["desk"], parent=i["root"], x=0, y=0, width=WIDTH, height=HEIGHT,
                 attributes={0x2: bytes([32, 72, 112, 0]), 0x800: EXPOSURE_MASK})
        for atom in (WM_NAME, NET_WM_NAME):
            self.win("SetProperty", window=i["desk"], property=atom, text=TITLE)
        self.win("MapWindow", window=i["desk"])
        self.panel(i["draw"], 40, 60, 420, 300, (250, 250, 245))
        self.panel(i["photo"], 520, 60, 320, 200, (0, 0, 0))
        self.panel(i["notes"], 40, 420, 800, 240, (255, 255, 230))
        self.req([{"name": "CreateGC", "id": i["gc"], "depth": 24, "foreground": [255, 255, 255, 0]}])
        self.font_name = self.host_font()
        self.log("demo_font", name=self.font_name)
        if self.font_name:
            self.send(leanx.frame(self.order, 80, font.create_font(self.order, i["font"], 0, 0, 0, self.font_name)))
        self.step_sleep({"seconds": 1})
        self.pending.clear()
        self.paint()
        self.log("demo_drawn")

    def paint(self):
        i, gc = self.ids(), self.ids()["gc"]
        # The desktop: a gradient of bands.
        bands = []
        for k in range(0, HEIGHT, 8):
            bands += [{"name": "ChangeGC", "id": gc, "foreground": [24, 48 + k * 60 // HEIGHT, 96 + k * 90 // HEIGHT, 0]},
                      {"name": "PolyFillRect", "drawable": i["desk"], "gc": gc, "rects": [[0, k, WIDTH, 8]]}]
        self.req(bands)
        # Drawing: lines, rectangles, arcs and a polygon.
        self.req([{"name": "ChangeGC", "id": gc, "foreground": [250, 250, 245, 0]},
                  {"name": "PolyFillRect", "drawable": i["draw"], "gc": gc, "rects": [[0, 0, 420, 300]]},
                  {"name": "ChangeGC", "id": gc, "foreground": [200, 40, 40, 0], "line_width": 3},
                  {"name": "PolyRectangle", "drawable": i["draw"], "gc": gc, "rects": [[20, 20, 160, 100]]},
                  {"name": "ChangeGC", "id": gc, "foreground": [40, 150, 60, 0]},
                  {"name": "PolyFillArc", "drawable": i["draw"], "gc": gc, "arcs": [[220, 20, 160, 120, 0, 360 * 64]]},
                  {"name": "ChangeGC", "id": gc, "foreground": [60, 80, 200, 0]},
                  {"name": "PolyFillPolygon", "drawable": i["draw"], "gc": gc,
                   "points": [[40, 270], [110, 160], [180, 270]]},
                  {"name": "ChangeGC", "id": gc, "foreground": [230, 150, 20, 0], "line_width": 2},
                  {"name": "PolyLine", "drawable": i["draw"], "gc": gc,
                   "points": [[210, 270], [250, 180], [290, 240], [330, 170], [390, 260]]},
                  {"name": "ChangeGC", "id": gc, "line_width": 0}])
        # An image: a zlib-coded colour field.
        pw, ph = 320, 200
        if not hasattr(self, "photo"):
            raw = bytearray()
            for y in range(ph):
                for x in range(pw):
                    raw += bytes([x * 255 // pw, y * 255 // ph, 255 - (x + y) * 255 // (pw + ph)])
            self.photo = image.tight(bytes(raw), pw, ph, 24, "zlib")
        self.send(leanx.frame(self.order, 20, image.put_image(self.order, i["photo"], gc, 0, 0, pw, ph, 24,
                                                              self.photo), True))
        # Text in a host font.
        self.req([{"name": "ChangeGC", "id": gc, "foreground": [255, 255, 230, 0]},
                  {"name": "PolyFillRect", "drawable": i["notes"], "gc": gc, "rects": [[0, 0, 800, 240]]}])
        if self.font_name:
            self.req([{"name": "ChangeGC", "id": gc, "foreground": [20, 20, 20, 0], "font": i["font"]}])
            lines = [TITLE, "",
                     "Windows, drawing, an image and text, all sent by the simulated session proxy.",
                     "The user's own settings and files are not touched: this run has a HOME of its own.",
                     "", "Close the session (or press Ctrl+C in the terminal) to end the demo."]
            for k, line in enumerate(lines):
                self.text(i["notes"], 20, 30 + k * 18, line)
        self.req([{"name": "ChangeGC", "id": gc, "foreground": [255, 255, 255, 0], "background": [24, 48, 96, 0]}])

    def step_hold(self, s):
        """Draws the clock every second and reads what comes until the client closes, or
        ends the session with Quit once the top-level is closed."""
        i = self.ids()
        while not self.closed:
            if self.font_name:
                self.text(i["desk"], WIDTH - 120, 30, datetime.datetime.now().strftime("%H:%M:%S"), True)
            deadline = time.monotonic() + 1
            while not self.closed and time.monotonic() < deadline:
                self.pump(max(0.0, deadline - time.monotonic()))
                codes = [m[0] for m in self.pending]
                self.pending.clear()
                if self.closed:
                    break
                if events.CLOSE in codes:
                    self.log("demo_closed")
                    self.send(leanx.frame(self.order, QUIT, b""))
                    self.step_expect_close({"timeout": 30})
                    return
                # A window exposed or given a new size is painted again: the client keeps the
                # parts a larger window uncovers as the session's.
                if events.EXPOSE in codes or events.CONFIGURE in codes:
                    self.paint()


def run(host, cert, key, out):
    """Starts the three roles and runs them to the session's end; True when every step passed."""
    cm = DemoServer(host=host)
    pm = DemoServer(host=_next(host))
    proxy = DemoProxy(host=_next(host))
    tls = [{"op": "handshake", "answer": 2, "timeout": 3600}, {"op": "tls", "cert": cert, "key": key}]
    cm_steps = tls + [
        {"op": "expect_request", "cat": 17, "code": 1, "elements": AUTH_TYPES, "timeout": 600},
        {"op": "reply", "cat": 17, "code": 1, "status": 1,
         "elements": [["version", [13, 9, 0, 0]], ["byte", 4], ["byte", 0], ["string", USER], ["string", ""]]},
        {"op": "expect_request", "cat": 24, "code": 1, "elements": LAUNCH_TYPES, "timeout": 600},
        {"op": "reply", "cat": 24, "code": 1, "status": 1,
         "elements": [["byte", 0], ["u16", 10], ["string", "%s:%d" % (pm.listener.getsockname()[0], pm.port)],
                      ["userfile", "%s,p,%s,," % (USER, SESSION)], ["string", "demo-token"]]},
        {"op": "demo_serve"}]
    pairs = [["SessionKey", SESSION_KEY], ["ProxyNodeName", "demo"], ["CustomTitle", "tvmxc demo: @x"]]
    pm_steps = tls + [
        {"op": "expect_request", "cat": 20, "code": 5, "elements": PM_TYPES, "timeout": 60},
        {"op": "reply", "cat": 20, "code": 5, "status": 1,
         "elements": [["u16", 6010], ["block", "TWEB", pairs], ["u16", proxy.port],
                      ["version", [13, 9, 0, 0]], ["string", PROXY_KEY]]},
        {"op": "demo_serve"}]
    proxy_steps = [{"op": "front_end", "key": PROXY_KEY, "timeout": 60}, {"op": "setup", "key": SESSION_KEY},
                   {"op": "negotiate", "first": "continue", "second": "accept"},
                   {"op": "demo_scene"}, {"op": "hold"}]
    results = {}

    def role(name, peer, steps):
        results[name] = peer.run(steps)
        if not results[name]:
            print("demo %s: %s" % (name, peer.events[-1]["error"]), file=out, flush=True)

    threads = [threading.Thread(target=role, args=a, daemon=True)
               for a in (("cluster manager", cm, cm_steps), ("proxy manager", pm, pm_steps),
                         ("session proxy", proxy, proxy_steps))]
    print("CM %s:%d" % (host, cm.port), flush=True)
    for t in threads:
        t.start()
    # The managers hold their connections until the client closes them; the proxy's end is
    # the session's.
    for t in threads:
        t.join()
    return all(results.values())


def _next(host):
    a = host.split(".")
    return ".".join(a[:3] + [str(int(a[3]) + 1)])
