"""What every simulated server role shares: a loopback listener for one client at a time, a
JSON-lines log of events, writes cut at chosen offsets, and the step runner."""

import json
import socket
import time


class StepFailed(Exception):
    pass


class Peer:
    # Errors of a step that fail the script instead of the role.
    step_errors = (StepFailed, OSError)

    def __init__(self, host="127.0.0.1", port=0, log=None, backlog=1):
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

    def log(self, event, **fields):
        fields["event"] = event
        fields["t"] = round(time.monotonic(), 3)
        self.events.append(fields)
        if self.log_file:
            self.log_file.write(json.dumps(fields) + "\n")
            self.log_file.flush()

    def accept_client(self, timeout):
        self.listener.settimeout(timeout)
        try:
            self.conn, _ = self.listener.accept()
        except socket.timeout:
            raise StepFailed("no client connected within %ss" % timeout)
        self.log("connected")

    def send(self, data, split=None):
        """Writes data, cut at the given offsets with a short pause between the pieces."""
        cuts = sorted(set(c for c in (split or []) if 0 < c < len(data)))
        last = 0
        for c in cuts + [len(data)]:
            self.conn.sendall(data[last:c])
            last = c
            if c != len(data):
                time.sleep(0.02)

    def run(self, steps):
        ok, error = True, ""
        for i, s in enumerate(steps):
            fn = getattr(self, "step_" + s["op"], None)
            if fn is None:
                ok, error = False, "unknown step %r" % s["op"]
                break
            try:
                fn(s)
                self.log("step_done", index=i, op=s["op"])
            except self.step_errors as e:
                ok, error = False, "step %d (%s): %s" % (i, s["op"], e)
                break
        self.log("done", ok=ok, error=error)
        return ok
