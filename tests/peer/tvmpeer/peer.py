"""What every simulated server role shares: a loopback listener for one client at a time, a
JSON-lines log of events, writes cut at chosen offsets, and the step runner."""

import json
import os
import select
import socket
import ssl
import time

# The longest wait for the word that the client was told where to connect (the teller touches
# the file when it has told it, and at its own end).
TOLD_BOUND = 240


# The longest a write waits for the client to take any of what is left.
WRITE_BOUND = 60


class StepFailed(Exception):
    pass


def send_all(conn, data):
    """Writes every byte, also on a non-blocking socket (the TLS connections): where the
    client has not yet read what went before, waits for room instead of failing."""
    view = memoryview(data)
    while view:
        try:
            view = view[conn.send(view):]
            continue
        except (ssl.SSLWantWriteError, BlockingIOError):
            want = ([], [conn])
        except ssl.SSLWantReadError:
            want = ([conn], [])
        r, w, _ = select.select(want[0], want[1], [], WRITE_BOUND)
        if not r and not w:
            raise StepFailed("the client took none of %d bytes in %ss" % (len(view), WRITE_BOUND))


class Peer:
    # Errors of a step that fail the script instead of the role.
    step_errors = (StepFailed, OSError)

    def __init__(self, host="127.0.0.1", port=0, log=None, backlog=1, told=None):
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.listener = socket.socket(family, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((host, port))
        self.listener.listen(backlog)
        self.port = self.listener.getsockname()[1]
        self.conn = None
        self.closed = False
        self.events = []
        self.log_file = log
        # A file another peer touches once it told the client this address: the first
        # client's wait counts from then, not from this peer's start.
        self.told = told

    def log(self, event, **fields):
        fields["event"] = event
        fields["t"] = round(time.monotonic(), 3)
        self.events.append(fields)
        if self.log_file:
            self.log_file.write(json.dumps(fields) + "\n")
            self.log_file.flush()

    def wait_file(self, path, what):
        deadline = time.monotonic() + TOLD_BOUND
        while not os.path.exists(path):
            if time.monotonic() > deadline:
                raise StepFailed("%s not within %ss" % (what, TOLD_BOUND))
            time.sleep(0.002)  # the client's connect waits in the backlog meanwhile

    def wait_told(self):
        self.wait_file(self.told, "the client was told where to connect")
        self.log("told")
        self.told = None

    def accept_client(self, timeout):
        if self.told:
            self.wait_told()
        self.listener.settimeout(timeout)
        try:
            self.conn, _ = self.listener.accept()
        except socket.timeout:
            raise StepFailed("no client connected within %ss" % timeout)
        # Each write leaves at once: with Nagle a reply behind another small write (the TLS
        # session tickets) waited on the client's delayed acknowledgement, 40 ms a login.
        self.conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.log("connected")

    def send(self, data, split=None):
        """Writes data, cut at the given offsets with a short pause between the pieces."""
        cuts = sorted(set(c for c in (split or []) if 0 < c < len(data)))
        last = 0
        for c in cuts + [len(data)]:
            send_all(self.conn, data[last:c])
            last = c
            if c != len(data):
                time.sleep(0.02)

    def tells(self, step):
        """The files a step touches once done: the peers waiting on them start their clocks."""
        return [step["tell"]] if "tell" in step else []

    def tell(self, step):
        for path in self.tells(step):
            with open(path, "a"):
                pass

    def run(self, steps):
        ok, error = True, ""
        try:
            for i, s in enumerate(steps):
                fn = getattr(self, "step_" + s["op"], None)
                if fn is None:
                    ok, error = False, "unknown step %r" % s["op"]
                    break
                try:
                    # "after": FILE: the step (and its timeout) starts once FILE exists
                    if "after" in s:
                        self.wait_file(s["after"], "the step's start (%s)" % s["after"])
                    fn(s)
                    self.tell(s)
                    self.log("step_done", index=i, op=s["op"])
                except self.step_errors as e:
                    ok, error = False, "step %d (%s): %s" % (i, s["op"], e)
                    break
        finally:
            # A peer told of nothing waits no longer than this one runs.
            for s in steps:
                self.tell(s)
        self.log("done", ok=ok, error=error)
        return ok
