#!/usr/bin/env python3
"""Self-checks of the simulated servers: their codecs, and one scripted run against a small
client written here from the protocol description."""

import json
import os
import socket
import struct
import sys
import threading
import time
import unittest
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from tvmpeer import conn_server, glx, image, leanx, lxpm, selection, session_proxy, window  # noqa: E402


def up(code, body=b"", fmt="<"):
    body = body + b"\0" * leanx.pad4(len(body))
    units = 1 + len(body) // 4
    if units > 0xFFFF:
        return struct.pack(fmt + "BBHI", 0x80, code, 0, units + 1) + body
    return struct.pack(fmt + "BBH", 0x80, code, units) + body


def description(fmt="<", render=True):
    flags = (0x3E7 if render else 0x3A7) | 0x40000 | 0x80000 | 0x100000 | 0x800000 | 0x20000000
    b = struct.pack(fmt + "I", flags)
    b += struct.pack(fmt + "HHHHHHBI", 1024, 768, 260, 195, 64, 64, 24, 0)
    if render:
        b += bytes([0, 11])
    b += struct.pack(fmt + "I", 4) + bytes([24, 4, 32, 4])
    names = b"RENDER\0SHAPE\0\0"
    b += struct.pack(fmt + "I", len(names)) + names
    b += struct.pack(fmt + "BBBH", 13, 8, 9, 991)
    b += struct.pack(fmt + "BBIIIIIIIBB", 1, 0, 10000, 10000, 10000, 0, 0, 0, 0, 1, 0)
    b += b"\0" + struct.pack(fmt + "12I", 0, 65000, 1024, 1048, 1184, 1344, 0, 768, 771, 777, 806, 0)
    b += b"\0\0\0\0" + b"\0\0" + struct.pack(fmt + "H", 0)
    return b + b"\x04"


class Codec(unittest.TestCase):
    def test_frames(self):
        o = leanx.Order(b"l")
        self.assertEqual(leanx.frame(o, 10, b"abc"), bytes.fromhex("0a03616263"))
        self.assertEqual(leanx.frame(o, 20, bytes(1000))[:6], bytes.fromhex("14ffe8030000"))
        self.assertEqual(len(leanx.frame(o, 20, bytes(1000))), 1006)

    def test_upstream_both_forms(self):
        for fmt, letter in (("<", b"l"), (">", b"B")):
            p = leanx.UpstreamParser(leanx.Order(letter))
            big = bytes(4 * 0x10000)
            data = up(6, fmt=fmt) + up(38, struct.pack(fmt + "HH", 2, 0), fmt) + up(35, big, fmt)
            got = []
            for i in range(0, len(data), 7777):
                got += p.feed(data[i:i + 7777])
            self.assertEqual([g[0] for g in got], [6, 38, 35])
            self.assertEqual(len(got[2][1]), len(big))

    def test_upstream_length_boundary(self):
        # (body bytes, head as the proxy must see it): 0xFFFF units is the last short form; above
        # it the 32-bit field counts the whole message, the field itself included: (8 + body) / 4.
        cases = ((262136, "8023ffff"), (262140, "8023000001000100"), (262144, "8023000002000100"))
        ping = bytes.fromhex("80060100")
        for n, head in cases:
            data = bytes.fromhex(head) + bytes(n) + ping
            self.assertEqual(up(35, bytes(n)) + ping, data, n)
            p = leanx.UpstreamParser(leanx.Order(b"l"))
            got = p.feed(data[:-1]) + p.feed(data[-1:])
            self.assertEqual([(g[0], len(g[1])) for g in got], [(35, n), (6, 0)], n)
        with self.assertRaises(leanx.ProtocolError):  # long form for a message that fits 16 bits
            leanx.UpstreamParser(leanx.Order(b"l")).feed(bytes.fromhex("80230000ffff0000"))

    def test_description_round_trip(self):
        for fmt, letter in (("<", b"l"), (">", b"B")):
            d = leanx.decode_description(leanx.Order(letter), description(fmt) + b"\0\0\0")
            self.assertEqual(d["width"], 1024)
            self.assertEqual(d["render"], [0, 11])
            self.assertEqual(d["extensions"], ["RENDER", "SHAPE"])
            self.assertEqual(d["version"], [13, 8, 9, 991])
            self.assertEqual(d["visuals"], [[24, 4], [32, 4]])
        with self.assertRaises(leanx.ProtocolError):
            leanx.decode_description(leanx.Order(b"l"), description()[:-1])


class Client(threading.Thread):
    """A minimal client: setup with a key, negotiation, one ping answered, then close."""

    def __init__(self, port, key):
        super().__init__()
        self.port, self.key, self.error = port, key, None

    def run(self):
        try:
            s = socket.create_connection(("127.0.0.1", self.port))
            auth = leanx.AUTH_PREFIX + self.key
            s.sendall(b"l\0" + struct.pack("<HHHHxx", 11, 0, 0, len(auth)) + auth + b"\0" * leanx.pad4(len(auth)))
            head = self.recv(s, 8)
            assert head[0] == 1, head
            self.recv(s, 4 * struct.unpack_from("<H", head, 6)[0])
            s.sendall(up(1))
            self.recv_setup_message(s)
            s.sendall(up(2, description()[0:]))
            ans = self.recv_setup_message(s)
            assert ans[1] == 1
            s.sendall(up(3) + up(12))
            opcode, length = self.recv(s, 2)
            self.recv(s, length)
            assert opcode == 39
            s.sendall(up(6))
            s.close()
        except Exception as e:  # reported by the test
            self.error = e

    def recv(self, s, n):
        b = b""
        while len(b) < n:
            c = s.recv(n - len(b))
            if not c:
                raise EOFError
            b += c
        return b

    def recv_setup_message(self, s):
        m = self.recv(s, 32)
        return m + self.recv(s, 4 * struct.unpack_from("<I", m, 4)[0])


class Scripted(unittest.TestCase):
    def test_whole_run(self):
        p = session_proxy.SessionProxy()
        c = Client(p.port, b"K1")
        c.start()
        ok = p.run([{"op": "setup", "key": "K1"}, {"op": "negotiate"},
                    {"op": "send", "opcode": 39, "split": [1]},
                    {"op": "expect", "code": 6, "hex": "80060100"},
                    {"op": "expect_close"}])
        c.join()
        self.assertIsNone(c.error)
        self.assertTrue(ok, p.events[-1])
        self.assertTrue(any(e["event"] == "description" for e in p.events))

    def test_wrong_key_is_refused(self):
        p = session_proxy.SessionProxy()
        c = Client(p.port, b"bad")
        c.start()
        ok = p.run([{"op": "setup", "key": "K1"}])
        c.join()
        self.assertFalse(ok)
        self.assertIn("bad authorization", p.events[-1]["error"])


class ProxyFrontEnd(unittest.TestCase):
    def run_front(self, hello, key):
        p = session_proxy.SessionProxy()
        answer = {}

        def client():
            s = socket.create_connection(("127.0.0.1", p.port), timeout=2)
            try:
                s.sendall(hello)
                answer["hs"] = s.recv(4)
                s.sendall(key)
                time.sleep(0.2)
            except OSError:
                pass
            s.close()

        t = threading.Thread(target=client)
        t.start()
        ok = p.run([{"op": "front_end", "key": "PK-1", "answer": 8}])
        if p.conn:
            p.conn.close()
        t.join()
        return ok, answer.get("hs"), p

    def test_handshake_and_key(self):
        ok, hs, p = self.run_front(bytes([4, 0, 0, 0]), b"PK-1")
        self.assertTrue(ok, p.events[-1])
        self.assertEqual(hs, bytes([8, 0, 0, 0]))
        self.assertTrue(any(e["event"] == "preface" and e["text"] == "PK-1" for e in p.events))

    def test_wrong_kind_or_key(self):
        ok, _, p = self.run_front(bytes([1, 0, 0, 0]), b"PK-1")
        self.assertFalse(ok)
        ok, _, p = self.run_front(bytes([4, 0, 0, 0]), b"PK-2")
        self.assertFalse(ok)
        self.assertIn("proxy key", p.events[-1]["error"])


class ToldWait(unittest.TestCase):
    """A peer run with --told waits for its first client from when another peer's "tell"
    step has run (or that peer's script ended), not from its own start."""

    def test_first_client_counted_from_the_tell(self):
        import subprocess
        import tempfile
        run_py = os.path.join(os.path.dirname(os.path.abspath(__file__)), "run.py")
        # the teller's script; whether a client comes once told; the waiter's result
        rows = [([{"op": "stall", "seconds": 0, "tell": "T"}], True, True),
                ([{"op": "handshake", "timeout": 0.2}, {"op": "stall", "seconds": 0, "tell": "T"}], False, False)]
        for teller_steps, connects, ok in rows:
            with self.subTest(teller=teller_steps[0]["op"]), tempfile.TemporaryDirectory() as d:
                told = os.path.join(d, "told")
                with open(os.path.join(d, "s.json"), "w") as f:
                    json.dump([{"op": "front_end", "key": "PK", "timeout": 1}], f)
                w = subprocess.Popen([sys.executable, run_py, "session-proxy", "--script", os.path.join(d, "s.json"),
                                      "--told", told], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                port = int(w.stdout.readline().split()[1])
                time.sleep(1.5)  # longer than the waiter's own timeout
                steps = [dict(s, tell=told) if "tell" in s else s for s in teller_steps]
                started = time.monotonic()
                conn_server.ConnServer().run(steps)
                if connects:
                    s = socket.create_connection(("127.0.0.1", port), timeout=5)
                    s.sendall(bytes([4, 0, 0, 0]))
                    s.recv(4)
                    s.sendall(b"PK")
                _, err = w.communicate(timeout=30)
                if connects:
                    s.close()
                self.assertEqual(w.returncode == 0, ok, err)
                self.assertLess(time.monotonic() - started, 10)
                if not ok:
                    self.assertIn("no client connected within 1s", err)


    def test_step_after_a_file_counts_from_it(self):
        import tempfile
        with tempfile.TemporaryDirectory() as d:
            f = os.path.join(d, "cut")
            p = conn_server.ConnServer()
            result = {}
            t = threading.Thread(target=lambda: result.update(ok=p.run([{"op": "accept", "timeout": 1, "after": f}])))
            t.start()
            time.sleep(1.5)  # longer than the step's own timeout
            open(f, "w").close()
            time.sleep(0.5)
            s = socket.create_connection(("127.0.0.1", p.port), timeout=5)
            t.join(10)
            s.close()
            self.assertTrue(result.get("ok"), p.events[-1])


class LxpmCodec(unittest.TestCase):
    def test_golden_bytes(self):
        rows = [
            (lxpm.request_frame(1, 2, bytes(124))[:3], "01027f"),
            (lxpm.request_frame(1, 2, bytes(125))[:7], "01028000000084"),
            (lxpm.request_frame(16, 1), "100103"),
            (lxpm.enc_size(127), "7f"),
            (lxpm.enc_size(128), "8000000080"),
            (lxpm.enc_version((13, 8, 9, 991)), "0d0809df"),
            (lxpm.enc_sockaddr("10.1.2.3", 5500), "00" * 10 + "ffff0a010203157c"),
            (lxpm.enc_acl([("ann", "v")]), "0103616e6e76"),
            (lxpm.enc_block("TWEB", [("SSLDesktop", "1")]), "045457454201" + "0a53534c4465736b746f70" + "0131"),
            (lxpm.enc_string(None), "00"),
        ]
        for got, want in rows:
            self.assertEqual(got.hex(), want)

    def test_decoder(self):
        d = lxpm.Decoder(bytes.fromhex("c8") + bytes(200) + bytes.fromhex("0161") + lxpm.enc_sockaddr("10.1.2.3", 5500))
        self.assertEqual(d.size(), 200)
        d.take(200)
        self.assertEqual(d.string(), "a")
        self.assertEqual(d.sockaddr(), ["10.1.2.3", 5500])
        with self.assertRaises(lxpm.ProtocolError):
            lxpm.Decoder(b"\x05ab").decode(["string"])
        self.assertEqual(lxpm.split_request(bytearray(b"\x10\x01")), None)
        with self.assertRaises(lxpm.ProtocolError):
            lxpm.split_request(bytearray(bytes.fromhex("1001800000000a") + bytes(3)))

    def test_scripted_exchange(self):
        srv = conn_server.ConnServer()

        def client():
            s = socket.create_connection(("127.0.0.1", srv.port))
            s.sendall(bytes([1, 0, 0, 0]))
            assert s.recv(4) == bytes([0x18, 0, 0, 0])
            s.sendall(lxpm.request_frame(16, 1, lxpm.enc_string("hi") + struct.pack(">I", 7)))
            time.sleep(0.2)
            s.close()

        t = threading.Thread(target=client)
        t.start()
        ok = srv.run([{"op": "handshake", "answer": 0x18, "expect_hex": "01000000"},
                      {"op": "expect_request", "cat": 16, "code": 1, "elements": ["string", "u32"]},
                      {"op": "expect_close"}])
        t.join()
        self.assertTrue(ok, srv.events[-1])
        req = [e for e in srv.events if e["event"] == "request"][0]
        self.assertEqual(req["elements"], ["hi", 7])


    def test_serve_control_inject_and_files_out(self):
        """A control file changes the state before the next request; an injected failure
        changes nothing; the store is written out before each reply."""
        import tempfile
        from tvmpeer import lxpm_state
        d = tempfile.mkdtemp()
        out = os.path.join(d, "files.txt")
        srv = conn_server.ConnServer()
        save = lambda name, body: lxpm.request_frame(25, 8, b"\0" + lxpm.enc_string(",p," + name + ",,") +
                                                     lxpm.enc_string(body))
        got = []

        def client():
            s = socket.create_connection(("127.0.0.1", srv.port))
            s.sendall(bytes([1, 0, 0, 0]))
            s.recv(4)
            with open(os.path.join(d, "ctl-1.json"), "w") as f:
                json.dump({"inject": {"25,8": 162}}, f)
            for name in ("a.cfg", "a.cfg"):
                s.sendall(save(name, "x"))
                got.append(s.recv(64)[2])
                got.append(open(out).read())
            s.close()

        t = threading.Thread(target=client)
        t.start()
        ok = srv.run([{"op": "handshake", "answer": 0}, {"op": "serve", "until_close": True, "control": d,
                                                         "files_out": out, "state": {}}])
        t.join()
        self.assertTrue(ok, srv.events)
        self.assertEqual(got[1], "")
        self.assertEqual(got[3], ",p,a.cfg\t78\n")
        self.assertEqual([e["status"] for e in srv.events if e["event"] == "served"], [162, 1])
        self.assertFalse(os.path.exists(os.path.join(d, "ctl-1.json")))

    def test_serve_delay(self):
        """A request kind named in "delay" is answered that many seconds after it came."""
        srv = conn_server.ConnServer()
        took = []

        def client():
            s = socket.create_connection(("127.0.0.1", srv.port))
            s.sendall(bytes([1, 0, 0, 0]))
            s.recv(4)
            t = time.monotonic()
            s.sendall(lxpm.request_frame(20, 36, lxpm.enc_string("n") + b"\0\x03\x01"))
            s.recv(64)
            took.append(time.monotonic() - t)
            s.close()

        t = threading.Thread(target=client)
        t.start()
        ok = srv.run([{"op": "handshake", "answer": 0}, {"op": "serve", "until_close": True,
                                                         "state": {"sharing": {"n,3": 0}, "delay": {"20,36": 0.4}}}])
        t.join()
        self.assertTrue(ok, srv.events)
        self.assertGreaterEqual(took[0], 0.4)

    def test_tls_reply_larger_than_the_socket_takes_waits_for_the_reader(self):
        """On TLS, a reply the socket cannot take at once goes out as the client reads it (a
        client slow to read a large reply lost its server)."""
        import ssl
        body = "x" * (4 << 20)
        srv = conn_server.ConnServer()
        got = bytearray()

        def client():
            raw = socket.create_connection(("127.0.0.1", srv.port))
            raw.sendall(bytes([1, 0, 0, 0]))
            raw.recv(4)
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
            ctx.set_ciphers("aNULL:@SECLEVEL=0")
            ctx.maximum_version = ssl.TLSVersion.TLSv1_2
            s = ctx.wrap_socket(raw)
            s.sendall(lxpm.request_frame(25, 7, lxpm.enc_string(",p,big.cfg,,")))
            time.sleep(1.0)  # a client busy elsewhere
            s.settimeout(10)
            while len(got) < len(body):
                chunk = s.recv(1 << 16)
                if not chunk:
                    break
                got.extend(chunk)
            s.close()

        t = threading.Thread(target=client)
        t.start()
        ok = srv.run([{"op": "handshake", "answer": 2}, {"op": "tls", "no_cert": True},
                      {"op": "serve", "until_close": True, "timeout": 30,
                       "state": {"files": {",p,big.cfg": body}}}])
        t.join()
        self.assertTrue(ok, srv.events[-3:])
        self.assertGreaterEqual(len(got), len(body))
        self.assertEqual([e["status"] for e in srv.events if e["event"] == "served"], [1])

    def test_send_then_its_download_connection(self):
        """With "stream", a send answered with success is followed by its download connection
        on the same listener while the first connection is still served."""
        srv = conn_server.ConnServer()
        got = {}

        def client():
            s = socket.create_connection(("127.0.0.1", srv.port))
            s.sendall(bytes([2, 0, 0, 0]))
            s.recv(4)
            s.sendall(lxpm.request_frame(20, 51, b"\0" + enc_size(2) + lxpm.enc_string("a.log") +
                                         lxpm.enc_string("../b")))
            got["reply"] = s.recv(64)
            d = socket.create_connection(("127.0.0.1", srv.port))
            d.sendall(bytes([2, 0, 0, 0]))
            d.recv(4)
            d.sendall(lxpm.request_frame(23, 1, lxpm.enc_string("AUTH")))
            data = b""
            while not data.endswith(b"\0\0\0"):
                chunk = d.recv(65536)
                if not chunk:
                    break
                data += chunk
            got["stream"] = data
            d.close()
            s.sendall(lxpm.request_frame(20, 48, lxpm.enc_string("") + b"\0"))
            got["list"] = s.recv(256)
            s.close()

        enc_size = lxpm.enc_size
        t = threading.Thread(target=client)
        t.start()
        ok = srv.run([{"op": "handshake", "answer": 0},
                      {"op": "serve", "until_close": True,
                       "state": {"stream": True, "proxy_files": {"a.log": {"kind": "l", "body": "x\r\n"},
                                                                 "../b": {"size": 3, "fill": "y"}}}}])
        t.join()
        self.assertTrue(ok, srv.events)
        self.assertEqual(got["reply"][:3], bytes([20, 51, 1]))
        self.assertEqual(got["stream"], b"l\x05a.log\x03x\r\n" + b"p\x04../b\x03yyy" + b"\0\0\0")
        self.assertEqual(got["list"][:3], bytes([20, 48, 1]))
        # the download connection's thread logs its end after the client has read it all
        deadline = time.monotonic() + 10
        while "stream_done" not in [e["event"] for e in srv.events] and time.monotonic() < deadline:
            time.sleep(0.02)
        events = [e["event"] for e in srv.events]
        self.assertIn("stream_request", events)
        self.assertIn("stream_done", events)

    def test_shareable_list(self):
        from tvmpeer import lxpm_state
        st = lxpm_state.State({"shareable": [{"display": 7, "node": "host1", "owner": "alice", "permission": "v",
                                              "participants": 3, "address": "10.0.1.5"}]})
        f, (status, elements) = st.h_20_32(lxpm.Decoder(lxpm.enc_string("") + b"\0"))
        self.assertEqual((f, status), (["", 0], 1))
        self.assertEqual(lxpm.encode(elements),
                         lxpm.enc_generic_list([(3, 7, "host1,alice,v,00000000000000000000FFFF0A000105,0")]))

    def test_user_file_list_with_groups(self):
        from tvmpeer import lxpm_state
        files = {",p,a.cfg": "", "-,p,s.cfg": "", "team,e,g.cfg": "", "other,e,o.cfg": "", ",s,r.xr": ""}
        ask = lambda st, pattern: st.h_25_1(lxpm.Decoder(lxpm.enc_string(pattern) + b"\0"))[1][1][0][1]
        # without groups: every group's files of the group form
        self.assertEqual([n for _, _, n in ask(lxpm_state.State({"files": files}), ",p,*.cfg")],
                         [",p,a.cfg,,", "-,p,s.cfg,,", "other,e,o.cfg,,", "team,e,g.cfg,,"])
        # with them: the own, the shared and the groups' files of the group form
        st = lxpm_state.State({"files": files, "groups": ["team"]})
        self.assertEqual(ask(st, ",p,*.cfg"), [[0, 0, ",p,a.cfg,,"], [0, 1, "-,p,s.cfg,,"], [0, 0, "team,e,g.cfg,,"]])
        self.assertEqual([n for _, _, n in ask(st, "team,e,*")], ["team,e,g.cfg,,"])

    def test_user_file_comma_escaped_in_the_list_and_read_back(self):
        from tvmpeer import lxpm_state
        st = lxpm_state.State({"files": {",p,a.cfg,b.cfg": "X", ",p,a.cfg": "A"}})
        listed = st.h_25_1(lxpm.Decoder(lxpm.enc_string(",p,*") + b"\0"))[1][1][0][1]
        self.assertEqual([n for _, _, n in listed], [",p,a.cfg,,", ",p,a.cfg\\,b.cfg,,"])
        got = st.h_25_7(lxpm.Decoder(lxpm.enc_string(",p,a.cfg\\,b.cfg,,")))[1]
        self.assertEqual(got, (1, [["hexstring", b"X".hex()]]))

    def test_session_list_letters(self):
        from tvmpeer import lxpm_state
        st = lxpm_state.State({"sessions": [{"display": 3, "xdsk": "-;x.cfg", "state": "S", "letters": "RS"},
                                            {"display": 4, "xdsk": "y.cfg", "state": "S"}]})
        items = st.h_20_16(lxpm.Decoder(lxpm.enc_string("") + b"\0"))[1][1][0][1]
        self.assertEqual([i[2].split(",")[5] for i in items], ["RS", "-S"])
    def test_join_resume_node_and_pm_answers(self):
        from tvmpeer import lxpm_state
        st = lxpm_state.State({"shareable": [{"display": 7, "node": "n2"}], "pm": "h:5601",
                               "sessions": [{"display": 3, "xdsk": "x.cfg", "node": "n1", "state": "S"}]})
        at = lambda node, display: lxpm.Decoder(b"\0" + struct.pack(">H", display) + lxpm.enc_string(node))
        self.assertEqual(st.h_24_3(at("n2", 7)), ([0, 7, "n2"], (1, [["byte", 0], ["string", "h:5601"],
                                                                      ["string", "join7"]])))
        self.assertEqual(st.h_24_3(at("n2", 8))[1][0], 130)
        # a resume's node with the forwarding key and proxy host after it
        self.assertEqual(st.h_24_2(at("n1/FK/ph", 3))[1][0], 1)
        # an empty Xdeskset launches with the server's default
        launch = b"\1\0" + b"".join(lxpm.enc_string(s) for s in ("", "", "", ""))
        self.assertEqual(st.h_24_1(lxpm.Decoder(launch))[1][0], 1)
        pm = lxpm_state.State({"proxy": {"port": 5602, "key": "FK", "suspend_key": "SK2", "flags": 2,
                                         "pairs": [["A", "1"]]}})
        body = b"\2\x17\x73" + lxpm.enc_string("tok")
        for h in (pm.h_20_19, pm.h_20_38):
            d = lxpm.Decoder(body + bytes(18) + bytes([13, 9, 0, 0]))
            f, (status, elements) = h(d)
            self.assertEqual((f[:3], status, d.p), ([2, 6003, "tok"], 1, len(d.d)))
            self.assertEqual(elements, [["byte", 2], ["string", "SK2"], ["block", "TWEB", [["A", "1"]]],
                                        ["u16", 5602], ["string", "FK"], ["version", [13, 9, 0, 0]]])

    def test_share_lists_fonts_and_users(self):
        from tvmpeer import lxpm_state
        st = lxpm_state.State({"acls": {"n1:7": [["carol", "o"]]}, "joined": {"n1:7": [[42, "alice"]]},
                               "system_fonts": ["/f/misc"], "users": {"bob": {}, "alice": {}}})
        at = lxpm.enc_string("n1") + b"\0\x07"
        # 20,35 stores the list (ann, view only: the bytes of the access-list table)
        f, (status, _) = st.h_20_35(lxpm.Decoder(at + bytes.fromhex("0103616e6e76")))
        self.assertEqual((f, status), (["n1", 7, [["ann", "v"]]], 1))
        f, (status, elements) = st.h_20_34(lxpm.Decoder(at))
        self.assertEqual((status, lxpm.encode(elements)), (1, bytes.fromhex("0103616e6e76")))
        self.assertEqual(st.h_20_34(lxpm.Decoder(lxpm.enc_string("") + b"\0\x07"))[1][0], 160)
        _, (_, elements) = st.h_20_40(lxpm.Decoder(at))
        self.assertEqual(lxpm.encode(elements), lxpm.enc_generic_list([(42, 0, "alice")]))
        # 20,3 with a sharing id removes that user only; an unknown id is 161
        self.assertEqual(st.h_20_3(lxpm.Decoder(at + b"\0\0\0\x09"))[1][0], 161)
        self.assertEqual(st.h_20_3(lxpm.Decoder(at + b"\0\0\0\x2a"))[1][0], 1)
        self.assertEqual(st.st["joined"]["n1:7"], [])
        for h, want in ((st.h_19_16, [(0, 0, "/f/misc")]), (st.h_22_1, [(0, 0, "alice"), (0, 0, "bob")])):
            f, (status, elements) = h(lxpm.Decoder(b"\0\0"))
            self.assertEqual((f, status, lxpm.encode(elements)), (["", 0], 1, lxpm.enc_generic_list(want)))

    def test_join_of_a_shared_session(self):
        """24,3 answers for a session of "shareable" only; 20,38 the share string, the take-part
        flag and the session proxy of "proxy"."""
        from tvmpeer import lxpm_state
        st = lxpm_state.State({"shareable": [{"display": 7, "node": "host1"}], "pm": "10.0.0.2:5601",
                               "join": {"share": "S7", "participate": True},
                               "proxy": {"port": 5602, "key": "PK", "pairs": [["A", "1"]]}})
        f, (status, elements) = st.h_24_3(lxpm.Decoder(b"\0\0\x07" + lxpm.enc_string("host1")))
        self.assertEqual((f, status), ([0, 7, "host1"], 1))
        self.assertEqual(lxpm.encode(elements), b"\0" + lxpm.enc_string("10.0.0.2:5601") + lxpm.enc_string("join7"))
        self.assertEqual(st.h_24_3(lxpm.Decoder(b"\0\0\x07" + lxpm.enc_string("")))[1][0], 130)
        req = b"\x02\x00\x07" + lxpm.enc_string("join7") + lxpm.enc_sockaddr("127.0.0.1", 4000) + bytes([13, 9, 0, 0])
        f, (status, elements) = st.h_20_38(lxpm.Decoder(req))
        self.assertEqual((f, status), ([2, 7, "join7", ["127.0.0.1", 4000], [13, 9, 0, 0]], 1))
        self.assertEqual(lxpm.encode(elements), b"\x01" + lxpm.enc_string("S7") + lxpm.enc_block("TWEB", [["A", "1"]]) +
                         b"\x15\xe2" + lxpm.enc_string("PK") + bytes([13, 9, 0, 0]))
        self.assertEqual(lxpm_state.State({}).h_20_38(lxpm.Decoder(req))[1][0], 130)

    def test_join_and_allow(self):
        from tvmpeer import lxpm_state
        st = lxpm_state.State({"shareable": [{"display": 7, "node": "n1"}], "pm": "127.0.0.2:5601",
                               "proxy": {"port": 5602, "key": "FK"},
                               "join": {"share": "S9", "participate": False}})
        f, (status, elements) = st.h_24_3(lxpm.Decoder(b"\0\0\x07" + lxpm.enc_string("n1")))
        self.assertEqual((f, status), ([0, 7, "n1"], 1))
        self.assertEqual(lxpm.encode(elements), b"\0" + lxpm.enc_string("127.0.0.2:5601") + lxpm.enc_string("join7"))
        self.assertEqual(st.h_24_3(lxpm.Decoder(b"\0\0\x08" + lxpm.enc_string("n1")))[1][0], 130)
        join = (b"\x02\x17\x77" + lxpm.enc_string("join7") + lxpm.encode([["sockaddr", "127.0.0.1", 9]]) +
                bytes([13, 9, 0, 0]))
        f, (status, elements) = st.h_20_38(lxpm.Decoder(join))
        self.assertEqual((f, status), ([2, 6007, "join7", ["127.0.0.1", 9], [13, 9, 0, 0]], 1))
        self.assertEqual(lxpm.encode(elements), lxpm.encode([["byte", 0], ["string", "S9"], ["block", "TWEB", []],
                                                             ["u16", 5602], ["string", "FK"],
                                                             ["version", [13, 9, 0, 0]]]))
        f, (status, elements) = st.h_20_39(lxpm.Decoder(lxpm.enc_string("req-1") + b"\x02"))
        self.assertEqual((f, status, elements), (["req-1", 2], 1, []))


class ImageCodec(unittest.TestCase):
    o = leanx.Order(b"l")

    def test_requests(self):
        self.assertEqual(image.varint(0x200010), bytes.fromhex("90808001"))
        self.assertEqual(image.put_mem_image(self.o, 0x200010, 0, 3, -1, 300), bytes.fromhex("9080800100" "0300ffff" "ac02"))
        self.assertEqual(len(image.get_image(self.o, 1, 2, 0, 0, 4, 4)), 13)
        self.assertEqual(image.get_image(self.o, 1, 2, 0, 0, 4, 4, 0x1234)[13:], bytes.fromhex("3412"))
        body = image.put_image(self.o, 1, 2, 3, 4, 5, 6, 24, b"\x00", key=b"ABCDEFGH", flags=image.STORE)
        self.assertEqual(body.hex(), "01000000" "02000000" "03000400" "05000600" "58" + b"ABCDEFGH".hex() + "00")
        with self.assertRaises(ValueError):
            image.put_image(self.o, 1, 0, 0, 0, 1, 1, 24, b"", flags=image.FETCH)

    def test_palette_blocks(self):
        two = bytes.fromhex("ff0000" "0000ff") * 4 + bytes.fromhex("ff0000")
        self.assertEqual(image.palette_block(two, 24, 9, 1).hex(), "02" "ff0000" "0000ff" "55" "00")
        four = bytes([0, 1, 2, 3, 3])
        self.assertEqual(image.palette_block(four, 8, 5, 1).hex(), "04" "00010203" "0123" "30")
        self.assertEqual(image.palette_block(bytes.fromhex("123456") * 3, 24, 3, 1).hex(), "01123456")

    def test_round_trips(self):
        for depth, es in ((24, 3), (8, 1), (32, 4)):
            for colours in (2, 16, 200):
                w, h = 23, 11
                raw = b"".join(bytes([(i % colours) * 5 % 256, (i % colours) // 2, 7, 9][:es]) for i in range(w * h))
                for coding in ("raw", "zlib", "palette", "palette_zlib"):
                    with self.subTest(depth=depth, colours=colours, coding=coding):
                        t = image.tight(raw, w, h, depth, coding)
                        self.assertEqual(image.untight(t[0], t[1:], w, h, depth), raw)

    def test_answers(self):
        frame = image.empty_answer(self.o, 2, 0x1234)
        self.assertEqual(frame.hex(), "800e0600" "02013412" "00000000" "05000000" "0101000000" "000000")
        (code, body, whole), = leanx.UpstreamParser(self.o).feed(frame)
        a = image.decode_answer(self.o, body)
        self.assertEqual((code, a["flags"], a["extra"]), (14, 1, 0x1234))
        self.assertEqual(image.untight(a["flags"], a["data"], 2, 2, 24), b"\x01\x00\x00" * 4)
        # Beyond 0xFFFF units the long form: 0 in the 16-bit field, units + 1 after it.
        data = bytes(range(256)) * 1100
        body = self.o.pack("BBHII", 2, 0, 0, 0, len(data)) + data
        (code, got, whole), = leanx.UpstreamParser(self.o).feed(up(14, body))
        self.assertEqual(whole[2:4], b"\0\0")
        self.assertEqual(image.decode_answer(self.o, got)["data"], data)
        with self.assertRaises(leanx.ProtocolError):
            image.decode_answer(self.o, body[:-1])

    def test_answer_decoder_from_the_tables(self):
        # zlib ending with a sync flush (no final block, no checksum), as the client codes it
        block = image.palette_block(bytes([1, 2, 3, 2] * 100), 8, 400, 1)
        z = zlib.compressobj(6, zlib.DEFLATED, 15, 9)
        synced = z.compress(block) + z.flush(zlib.Z_SYNC_FLUSH)
        self.assertEqual(synced[-4:], b"\0\0\xff\xff")
        self.assertEqual(image.untight(0x21, synced, 400, 1, 8), bytes([1, 2, 3, 2] * 100))
        # depth 8 takes the count as given; 16 and 24 read 0 as 256 entries
        with self.assertRaises(leanx.ProtocolError):
            image.untight(0x01, b"\x00\x00", 1, 1, 8)
        entries = b"".join(bytes([i, 0, 0]) for i in range(256))
        self.assertEqual(image.untight(0x01, b"\x00" + entries + b"\xff", 1, 1, 24), b"\xff\x00\x00")
        # short palettes and index data are protocol errors, not crashes
        for data in (b"", b"\x03\x01\x02", b"\x02\x01\x02"):
            with self.assertRaises(leanx.ProtocolError):
                image.untight(0x01, data, 16, 1, 8)

    def test_hostile_bodies(self):
        for kind in ("flags_only", "palette_count_only", "row_short", "overflow", "varint6", "varint_past_end"):
            op, body = image.hostile(kind, self.o, 0x200010)
            self.assertIn(op, (20, 25))
            self.assertGreaterEqual(len(body), 7)


class WindowRequests(unittest.TestCase):
    def test_builders_in_both_orders(self):
        for letter, fmt in ((b"l", "<"), (b"B", ">")):
            o = leanx.Order(letter)
            op, body = window.build(o, "CreateSubwindow", window=5, parent=1, depth=24, x=-1, y=2, width=3,
                                    height=4, border=1, visual=9, attributes={0x2: b"\x01\x02\x03\x00", 0x10: 7})
            self.assertEqual(op, 72)
            self.assertEqual(body, struct.pack(fmt + "IIBhhHHHII", 5, 1, 24, -1, 2, 3, 4, 1, 9, 0x12) +
                             b"\x01\x02\x03\x00\x07")
            op, body = window.build(o, "ConfigureWindow", window=5, mask=0x61, values={0x1: -3, 0x20: 8, 0x40: 1})
            self.assertEqual(body, struct.pack(fmt + "IIhIB", 5, 0x61, -3, 8, 1))
            op, body = window.build(o, "ChangeKeyboardMapping", first=10, per=2, keysyms=[0x61, 0x41])
            self.assertEqual((op, body), (92, bytes([1, 10, 2]) + struct.pack(fmt + "II", 0x61, 0x41)))
            op, body = window.build(o, "SetProperty", window=5, property=74, atoms=[75])
            self.assertEqual(body, struct.pack(fmt + "BIII", 0, 5, 74, 75))
            frame = leanx.frame(o, op, body, True)
            self.assertEqual(frame[:6], bytes([64, 255]) + struct.pack(fmt + "I", 13))

    def test_hostile_variants(self):
        o = leanx.Order(b"l")
        op, body = window.build(o, "CreateDrawable", id=1, kind=0, width=640, height=480, depth=24)
        self.assertEqual(len(body), 14)
        self.assertEqual(window.hostile(o, op, body, {"depth": 33})[13], 33)
        self.assertEqual(window.hostile(o, op, body, {"size": (0, 480)})[9:11], b"\0\0")
        self.assertEqual(window.hostile(o, op, body, {"cut": 5}), body[:5])
        op, body = window.build(o, "SetPointerMapping", map=[1, 2, 3])
        self.assertEqual(window.hostile(o, op, body, {"count": 2})[0], 5)
        op, body = window.build(o, "MapWindow", window=7)
        self.assertEqual(window.hostile(o, op, body, {"id": 9}), struct.pack("<I", 9))

    def test_decoders(self):
        o = leanx.Order(b"B")
        self.assertEqual(window.decode(o, 59, struct.pack(">BBHIII", 8, 2, 0, 2, 0xFF1B, 0))["keysyms"], [0xFF1B, 0])
        m = window.decode(o, 60, bytes([1, 0, 0, 0]) + bytes(range(8)))
        self.assertEqual(m["modifiers"][2], [2])
        self.assertEqual(window.decode(o, 61, bytes([5, 0, 0, 0, 1, 2, 3, 4, 5, 0, 0, 0]))["map"], [1, 2, 3, 4, 5])
        self.assertEqual(window.decode(o, 62, struct.pack(">HHHH", 2, 1, 4, 0))["threshold"], 4)
        p = window.decode(o, 65, struct.pack(">IIIBBHI", 3, 39, 31, 8, 0, 0, 3) + b"abc\0")
        self.assertEqual((p["format"], p["data"]), (8, "616263"))
        for code, body in ((59, struct.pack(">BBHI", 8, 2, 0, 2)), (61, bytes([5, 0, 0, 0, 1])),
                           (65, struct.pack(">IIIBBHI", 3, 39, 31, 32, 0, 0, 2) + b"abcd")):
            with self.assertRaises(leanx.ProtocolError):
                window.decode(o, code, body)


class GlxCodec(unittest.TestCase):
    def test_request_forms(self):
        o = leanx.Order(b"l")
        q = glx.glx(7, [1, 4])
        self.assertEqual(q, bytes([0, 7, 3, 0, 1, 0, 0, 0, 4, 0, 0, 0]))
        self.assertEqual(glx.glx(7, [1, 4], big=True)[2:4], b"\0\3")
        key = bytes(range(8))
        self.assertEqual(glx.request_body(o, 2, 0x102, q), bytes([2, 0, 2, 1]) + q)
        self.assertEqual(glx.request_body(o, 0, 1, q, flags=glx.F_STORE | glx.F_WORD, word=b"WWWW", key=key),
                         bytes([0, 0x14, 1, 0]) + b"WWWW" + key + q)
        self.assertEqual(glx.request_body(o, 0, 1, q, flags=glx.F_TAKE, word=b"WWWW", key=key),
                         bytes([0, 0x08, 1, 0]) + b"WWWW" + key)
        self.assertEqual(len(glx.visual_record(o, 0x21, 4, 256, 24)), 48)

    def test_reply_decoding(self):
        o = leanx.Order(b"l")
        data = b"GLX_EXT_visual_info \0" + b"x" * 2000
        z = zlib.compress(data)
        pad = leanx.pad4(len(z))
        head = bytes([1, 0, 5, 0]) + struct.pack("<III", 0, 0, 21) + b"\0" * 16
        rep = glx.decode_reply(o, bytes([3, 0x08 | pad, 0, 0]) + head + z + b"\0" * pad)
        self.assertEqual((rep["index"], rep["error"], rep["data"]), (3, False, data))
        self.assertEqual(glx.reply_string(rep), "GLX_EXT_visual_info ")
        err = glx.decode_reply(o, bytes([0, 0, 0, 0, 0, 2]) + b"\0" * 30)
        self.assertTrue(err["error"])
        self.assertEqual(err["code"], 2)
        ov = glx.decode_overlay_visuals(o, struct.pack("<IIBIB", 1, 0x21, 1, 5, 1))
        self.assertEqual(ov, [{"visual": 0x21, "transparent_type": 1, "transparent_value": 5, "layer": 1}])


class SelectionMessages(unittest.TestCase):
    def test_requests_and_decoders_in_both_orders(self):
        for letter in (b"l", b"B"):
            o = leanx.Order(letter)
            bodies = selection.text_requests(o, "h\u00e9\u20ac", chunk_units=2)
            self.assertEqual([b[:3] for b in bodies], [b"\x02\x00\x00", b"\x02\x00\x01"])
            self.assertEqual(bodies[0][3:], o.pack("HH", 0x68, 0xE9))
            self.assertEqual(selection.selection_data(0, 4, 0), b"\x00\x04\x00")
            # the client's chunks: 65527 bytes, then the rest with the last flag; a unit split
            text = "q" * 32763 + "\0"
            wire = selection.ucs2(o, text)
            p = selection.PasteAssembler(o)
            self.assertFalse(p.feed(bytes([2, 0]) + o.pack("H", 65527) + wire[:65527] + b"\0"))
            self.assertTrue(p.feed(bytes([2, 1]) + o.pack("H", 1) + wire[65527:] + b"\0\0\0"))
            self.assertEqual(p.text(), text)
            self.assertEqual(p.chunks, [65527, 1])
            with self.assertRaises(selection.StepFailed):
                p.feed(bytes([2, 1]) + o.pack("H", 0))
            for bad in (b"\x02", bytes([2, 0]) + o.pack("H", 9) + b"ab", bytes([3, 1]) + o.pack("H", 0)):
                with self.assertRaises(selection.StepFailed):
                    selection.decode_paste(o, bad)
        selection.decode_wanted(b"\0\0\0\0")
        with self.assertRaises(selection.StepFailed):
            selection.decode_wanted(b"\1\0\0\0")
        selection.decode_lost(b"")
        with self.assertRaises(ValueError):
            selection.ucs2(leanx.Order(b"l"), "\U0001F600")


class BenchStream(unittest.TestCase):
    def frames(self, o, data):
        """(opcode, body) of every frame; fails on a cut frame."""
        out, at = [], 0
        while at < len(data):
            opcode, n = data[at], data[at + 1]
            head = 2
            if n == 255:
                n, head = o.unpack("I", data, at + 2)[0], 6
            self.assertLessEqual(at + head + n, len(data), "frame at %d cut" % at)
            out.append((opcode, data[at + head:at + head + n]))
            at += head + n
        return out

    def test_whole_frames_in_both_orders(self):
        import bench_stream
        seen = {}
        for letter in (b"l", b"B"):
            o = leanx.Order(letter)
            one = self.frames(o, bench_stream.stream(o, 1, "fixed"))
            three = self.frames(o, bench_stream.stream(o, 3, "fixed"))
            # the setup, then frames of the same requests; the window first, then its map
            k = (len(three) - len(one)) // 2
            ops = [f[0] for f in three]
            self.assertEqual(ops[len(one):len(one) + k], ops[len(one) + k:])
            self.assertEqual(ops[:3], [1, 72, 59])
            self.assertEqual(o.unpack("I", three[1][1])[0], bench_stream.WIN)
            seen[letter] = [f[0] for f in three]
            for opcode in (14, 20, 22, 80, 81, 82, 84, 120):
                self.assertIn(opcode, seen[letter])
        self.assertEqual(seen[b"l"], seen[b"B"])


class LinkRelay(unittest.TestCase):
    """The relay run as the tests run it: a route in front of an echo server, its link switched
    over the control connection."""

    def setUp(self):
        import subprocess
        self.echo = socket.socket()
        self.echo.bind(("127.0.0.1", 0))
        self.echo.listen(4)
        threading.Thread(target=self.serve, daemon=True).start()
        self.proc = subprocess.Popen([sys.executable, "-S", os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                      "run.py"), "relay"], stdout=subprocess.PIPE)
        port = int(self.proc.stdout.readline().split()[1])
        self.ctl = socket.create_connection(("127.0.0.1", port))
        self.ctl_in = self.ctl.makefile("r")
        r = self.ask(op="front", listen="127.0.0.1", to="127.0.0.1:%d" % self.echo.getsockname()[1])
        self.port = r["port"]

    def tearDown(self):
        self.ctl_in.close()
        self.ctl.close()
        self.assertEqual(self.proc.wait(10), 0)
        self.proc.stdout.close()
        self.echo.close()

    def serve(self):
        while True:
            try:
                c, _ = self.echo.accept()
            except OSError:
                return
            threading.Thread(target=self.echo_one, args=(c,), daemon=True).start()

    def echo_one(self, c):
        while True:
            try:
                d = c.recv(65536)
            except OSError:
                d = b""
            if not d:
                c.close()
                return
            c.sendall(d)

    def ask(self, **c):
        self.ctl.sendall((json.dumps(c) + "\n").encode())
        r = json.loads(self.ctl_in.readline())
        self.assertTrue(r["ok"], r)
        return r

    def round_trip(self, s, n=1):
        t = time.monotonic()
        s.sendall(b"x" * n)
        got = 0
        while got < n:
            d = s.recv(65536)
            self.assertTrue(d)
            got += len(d)
        return time.monotonic() - t

    def test_delay_and_rate(self):
        s = socket.create_connection(("127.0.0.1", self.port))
        self.assertLess(self.round_trip(s), 0.1)
        self.ask(op="set", route=1, delay_ms=150)
        rtt = self.round_trip(s)
        self.assertGreater(rtt, 0.3)  # 150 ms up and 150 ms down
        self.assertLess(rtt, 0.3 + 0.5)
        # 32 KiB each way at 512 kbit/s: half a second apiece, the two overlapping
        self.ask(op="set", route=1, delay_ms=0, up_bps=512000, down_bps=512000)
        t = self.round_trip(s, 32768)
        self.assertGreater(t, 0.5)
        self.assertLess(t, 1.5)
        s.close()

    def test_stall_drop_and_cut(self):
        s = socket.create_connection(("127.0.0.1", self.port))
        s2 = socket.create_connection(("127.0.0.1", self.port))
        self.round_trip(s)
        self.round_trip(s2)
        # a stall of the first connection alone: held, then delivered once the link passes
        self.ask(op="set", route=1, conn=1, mode="stall")
        s.sendall(b"held")
        s.settimeout(0.3)
        self.assertRaises(socket.timeout, s.recv, 10)
        self.assertLess(self.round_trip(s2), 0.2)
        self.ask(op="set", route=1, conn=1, mode="pass")
        s.settimeout(5)
        self.assertEqual(s.recv(10), b"held")
        # a silent drop: nothing back, nothing closed, and later bytes lost for good
        self.ask(op="set", route=1, conn=1, mode="drop")
        s.sendall(b"lost")
        s.settimeout(0.3)
        self.assertRaises(socket.timeout, s.recv, 10)
        self.ask(op="set", route=1, conn=1, mode="pass")
        s.settimeout(5)
        self.assertEqual(self.round_trip(s, 3) >= 0, True)
        # the client's close is seen on a stalled link, and a cut closes the other at once
        self.ask(op="set", route=1, conn=1, mode="stall")
        s.close()
        for _ in range(200):
            if self.ask(op="conns", route=1)["conns"][0]["client_closed"]:
                break
            time.sleep(0.01)
        self.assertTrue(self.ask(op="conns", route=1)["conns"][0]["client_closed"])
        self.ask(op="set", route=1, conn=2, mode="cut")
        s2.settimeout(5)
        self.assertEqual(s2.recv(10), b"")
        s2.close()


if __name__ == "__main__":
    unittest.main()
