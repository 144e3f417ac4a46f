#!/usr/bin/env python3
"""Runs one simulated server role for a test.

  run.py session-proxy|conn-server --script steps.json [--log log.jsonl]
  run.py frames --script requests.json [--order l|B]
  run.py demo --cert c.pem --key k.pem [--host 127.0.0.2]
  run.py relay [--log log.jsonl]


frames prints the downstream frames of a JSON list of display requests (tvmpeer/draw.py),
or of a list of such lists, as one hex line per list, and exits.
demo runs a cluster manager, a proxy manager (and its session proxy) on consecutive loopback
addresses that log in "demo"/"demo" and show a demo session until the client ends it
(tvmpeer/demo.py); it prints "CM <address>" once they listen.
relay runs the link relay (tvmpeer/relay.py): it prints "CONTROL <port>" and takes its routes
and their links over that control connection until it closes.
With --told FILE the wait for the first client counts from when FILE exists (a step with
"tell": FILE touches it once done, and every such file is touched when a script ends); a step
with "after": FILE starts, and its timeout counts, once FILE exists.
Otherwise prints "PORT <n>" on its first line of standard output once it listens, runs the script,
and exits with status 0 when every step passed, 1 otherwise (the log says which step)."""

import argparse
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
# Started with a cache directory of its own (the tests' builds): compiled modules are kept
# there even where the environment asks not to write them beside the sources.
if sys.pycache_prefix:
    sys.dont_write_bytecode = False

from tvmpeer import conn_server, draw, leanx, session_proxy  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("role", choices=["session-proxy", "conn-server", "frames", "demo", "relay"])
    ap.add_argument("--script", help="JSON list of steps, or - for stdin")
    ap.add_argument("--cert", help="demo: the managers' certificate")
    ap.add_argument("--key", help="demo: its key")
    ap.add_argument("--log", help="JSON-lines log of everything received")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--told", help="a file another peer touches once the client is told this "
                    "address: the first client's wait counts from then")
    ap.add_argument("--host", default="127.0.0.1", help="a loopback address to listen on (127.x or ::1)")
    ap.add_argument("--order", default="l", choices=["l", "B"], help="frames: the proxy's byte order")
    a = ap.parse_args()
    if a.role == "demo":
        if not a.cert or not a.key or not a.host.startswith("127."):
            ap.error("demo needs --cert, --key and a loopback --host")
        from tvmpeer import demo
        try:
            return 0 if demo.run("127.0.0.2" if a.host == "127.0.0.1" else a.host, a.cert, a.key, sys.stderr) else 1
        except KeyboardInterrupt:
            return 1
    if a.role == "relay":
        from tvmpeer import relay
        return relay.run(open(a.log, "w") if a.log else None, sys.stdout)
    if not a.script:
        ap.error("--script is needed")
    steps = json.load(sys.stdin if a.script == "-" else open(a.script))
    if a.role == "frames":
        o = leanx.Order(a.order.encode())
        for group in steps if steps and isinstance(steps[0], list) else [steps]:
            print(draw.frames(o, group).hex())
        return 0
    log = open(a.log, "w") if a.log else None
    kind = session_proxy.SessionProxy if a.role == "session-proxy" else conn_server.ConnServer
    if not a.host.startswith("127.") and a.host != "::1":
        ap.error("listens on loopback addresses only")
    role = kind(host=a.host, port=a.port, log=log)
    role.told = a.told
    print("PORT %d" % role.port, flush=True)
    ok = role.run(steps)
    if not ok:
        print(role.events[-1]["error"], file=sys.stderr)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
