"""The connection-server role (cluster manager or proxy manager) for one client connection,
driven by a script of steps:

  {"op": "handshake", "answer": 34, "timeout": 5}     reads 4 bytes, answers [answer, 0, 0, 0]
  {"op": "read_preface", "length": 8}                  reads a clear-text preface
  {"op": "tls", "cert": "c.pem", "key": "k.pem"}       TLS server side (Python's ssl)
  {"op": "tls", "no_cert": true}                        TLS with an anonymous suite only
  {"op": "tls", ..., "ciphers": "...", "max_version": "TLSv1_2"}  the suites offered, the top version
  {"op": "expect_request", "cat": 16, "code": 1, "elements": ["string", ...], "timeout": 5}
      reads one request and logs its decoded elements (types as in lxpm.Decoder);
      "expect": [...] fails the step unless the decoded elements equal it (None: any value)
  {"op": "reply", "cat": 16, "code": 1, "status": 1, "elements": [["u32", 5], ...],
   "cut_after": 2, "split": [1]}                       sends a reply, optionally only its first bytes
      ("cut_last": 1: all but its last bytes)
  {"op": "send_hex", "hex": "..."}                     bytes as they are
  {"op": "send_file", "path": "f.bin"}                 a local file's bytes as they are
  {"op": "read_bytes", "length": 10, "timeout": 5}     raw bytes, logged
  {"op": "stall", "seconds": 2}                         reads nothing, sends nothing
  {"op": "expect_close", "timeout": 5}
  {"op": "close"}
  {"op": "serve", ...} / {"op": "serve_stream", ...}   answers from scripted state (lxpm_state)
  {"op": "log_files"}                                  logs the state's user files as they are now
  {"op": "second_connection", "steps": [...]}          steps on the next connection, the current kept
Any step with "tell": FILE touches FILE once done (a peer run with --told FILE then counts its
wait for the client from there); every such file is touched when the script ends. A step with
"after": FILE starts (its timeout with it) once FILE exists: e.g. a next_connection counted
from the moment another peer cut the link.
Every step is logged; the log line of a request holds its category, code, raw payload and the
decoded elements."""

import select
import ssl
import time

from . import lxpm
from .peer import Peer, StepFailed




def check_elements(got, want):
    """want: the decoded elements a request must carry; None matches anything."""
    if got is None or len(got) != len(want):
        raise StepFailed("elements %r, expected %r" % (got, want))
    for i, (g, w) in enumerate(zip(got, want)):
        if w is None:
            continue
        if isinstance(w, list) and isinstance(g, list) and len(g) == len(w):
            if all(wi is None or wi == gi for gi, wi in zip(g, w)):
                continue
        if g != w:
            raise StepFailed("element %d is %r, expected %r" % (i, g, w))


class ConnServer(Peer):
    step_errors = (StepFailed, lxpm.ProtocolError, OSError)

    def __init__(self, host="127.0.0.1", port=0, log=None):
        super().__init__(host, port, log, backlog=4)
        self.buf = bytearray()
        # the served states' "pm_told" files (a state key may come from a control file)
        self.later_tells = set()

    def tells(self, step):
        # a served state's proxy is told of by the proxy manager's answer naming it, its
        # proxy manager by the cluster manager's answer naming that
        st = step.get("state") if isinstance(step.get("state"), dict) else {}
        told = [f for f in (st.get("proxy", {}).get("told"), st.get("pm_told")) if f]
        return super().tells(step) + told + sorted(self.later_tells)

    def ensure_conn(self, timeout):
        if self.conn is None:
            self.accept_client(timeout)

    def fill(self, n, timeout, exact=False):
        """Buffers at least n bytes; exact reads no further (the bytes that follow a clear-text
        preface belong to the TLS handshake)."""
        deadline = time.monotonic() + timeout
        while len(self.buf) < n:
            left = deadline - time.monotonic()
            if left <= 0:
                raise StepFailed("timed out with %d of %d bytes" % (len(self.buf), n))
            # A TLS record may already sit in the TLS layer undecrypted (it came in with the
            # handshake): try it before waiting on the socket.
            tls = isinstance(self.conn, ssl.SSLSocket)
            if not tls:
                r, _, _ = select.select([self.conn], [], [], min(left, 0.2))
                if not r:
                    continue
            try:
                chunk = self.conn.recv(n - len(self.buf) if exact else 65536)
            except ssl.SSLWantReadError:
                select.select([self.conn], [], [], min(left, 0.2))
                continue
            except (ConnectionResetError, ssl.SSLError):
                chunk = b""
            if not chunk:
                self.closed = True
                raise StepFailed("connection closed with %d of %d bytes" % (len(self.buf), n))
            self.buf += chunk

    def take(self, n, timeout, exact=False):
        self.fill(n, timeout, exact)
        b = bytes(self.buf[:n])
        del self.buf[:n]
        return b

    # --- steps -------------------------------------------------------------------------
    def step_handshake(self, s):
        t = s.get("timeout", 10)
        self.ensure_conn(t)
        hello = self.take(4, t, exact=True)
        self.log("handshake", hello=hello.hex())
        if "expect_hex" in s and hello.hex() != s["expect_hex"]:
            raise StepFailed("handshake bytes %s, expected %s" % (hello.hex(), s["expect_hex"]))
        self.conn.sendall(bytes([s.get("answer", 0) & 0xFF, 0, 0, 0]))

    def step_accept(self, s):
        self.ensure_conn(s.get("timeout", 10))

    def step_read_preface(self, s):
        b = self.take(s["length"], s.get("timeout", 10), exact=True)
        self.log("preface", hex=b.hex())
        if "expect_hex" in s and b.hex() != s["expect_hex"]:
            raise StepFailed("preface %s" % b.hex())

    def step_read_bytes(self, s):
        self.ensure_conn(s.get("timeout", 10))
        b = self.take(s["length"], s.get("timeout", 10))
        self.log("bytes", hex=b.hex())
        if "expect_hex" in s and b.hex() != s["expect_hex"].lower():
            raise StepFailed("bytes %s, expected %s" % (b.hex(), s["expect_hex"]))

    def step_tls(self, s):
        if self.buf:
            raise StepFailed("%d bytes arrived before the TLS handshake" % len(self.buf))
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        if s.get("no_cert"):
            ctx.set_ciphers("aNULL:@SECLEVEL=0")
            ctx.maximum_version = ssl.TLSVersion.TLSv1_2
        else:
            if "ciphers" in s:  # before the chain: a weak key loads only at a low level
                ctx.set_ciphers(s["ciphers"])
            ctx.load_cert_chain(s["cert"], s["key"])
        if "max_version" in s:
            ctx.maximum_version = getattr(ssl.TLSVersion, s["max_version"])
        self.conn.settimeout(s.get("timeout", 10))
        try:
            self.conn = ctx.wrap_socket(self.conn, server_side=True)
        except (ssl.SSLError, OSError) as e:
            self.log("tls_failed", error=str(e))
            if s.get("may_fail"):
                self.closed = True
                return
            raise StepFailed("TLS handshake failed: %s" % e)
        self.conn.setblocking(False)
        self.log("tls", version=self.conn.version(), cipher=self.conn.cipher()[0])

    def step_expect_request(self, s):
        t = s.get("timeout", 10)
        deadline = time.monotonic() + t
        while True:
            got = lxpm.split_request(self.buf)
            if got:
                break
            self.fill(len(self.buf) + 1, max(0.01, deadline - time.monotonic()))
        cat, code, payload, n = got
        del self.buf[:n]
        fields = {"cat": cat, "code": code, "payload": payload.hex(), "length": n}
        if "elements" in s:
            fields["elements"] = lxpm.Decoder(payload).decode(s["elements"])
        self.log("request", **fields)
        if (cat, code) != (s.get("cat", cat), s.get("code", code)):
            raise StepFailed("request %d,%d, expected %d,%d" % (cat, code, s["cat"], s["code"]))
        if "expect" in s:
            check_elements(fields.get("elements"), s["expect"])
        if "payload_hex" in s and payload.hex() != s["payload_hex"].lower():
            raise StepFailed("payload %s, expected %s" % (payload.hex(), s["payload_hex"]))

    def step_reply(self, s):
        data = lxpm.reply_head(s["cat"], s["code"], s.get("status", 1)) + lxpm.encode(s.get("elements", []))
        if "cut_after" in s:
            data = data[:s["cut_after"]]
        if "cut_last" in s:
            data = data[:max(0, len(data) - s["cut_last"])]
        self.send(data, s.get("split"))

    def step_send_hex(self, s):
        self.send(bytes.fromhex(s["hex"]), s.get("split"))

    def step_send_file(self, s):
        """The bytes of a local file, as they are (a download body)."""
        with open(s["path"], "rb") as f:
            self.send(f.read(), s.get("split"))

    def step_serve(self, s):
        """Answers requests from scripted state (lxpm_state)."""
        from . import lxpm_state
        lxpm_state.serve(self, s)

    def step_serve_stream(self, s):
        from . import lxpm_state
        lxpm_state.serve_stream(self, s)

    def step_log_files(self, s):
        state = self.__dict__.get("lxpm_state")
        self.log("files", files=state.files if state else {})

    def step_stall(self, s):
        time.sleep(s.get("seconds", 1))

    def step_expect_close(self, s):
        try:
            self.fill(len(self.buf) + 1, s.get("timeout", 10))
        except StepFailed:
            if self.closed:
                return
            raise
        raise StepFailed("client sent more data instead of closing: %s" % bytes(self.buf).hex())

    def step_close(self, s):
        if self.conn:
            self.conn.close()
            self.closed = True

    def step_second_connection(self, s):
        """Runs "steps" on the next connection while the current one stays open (a download
        stream beside the session's connection), then goes back to the current one."""
        saved = (self.conn, self.buf, self.closed)
        self.conn, self.buf, self.closed = None, bytearray(), False
        try:
            for step in s["steps"]:
                getattr(self, "step_" + step["op"])(step)
                self.log("second_step_done", op=step["op"])
        finally:
            if self.conn:
                self.conn.close()
            self.conn, self.buf, self.closed = saved

    def step_next_connection(self, s):
        """Closes the current connection and waits for the next one."""
        if self.conn:
            self.conn.close()
        self.conn, self.buf, self.closed = None, bytearray(), False
        self.ensure_conn(s.get("timeout", 10))

