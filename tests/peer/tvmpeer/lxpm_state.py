"""A connection server with state: users, sessions, user files and spool files, answering
LXPM requests from a table of handlers keyed by (category, code).

  {"op": "serve", "count": 6, "state": {...}, "timeout": 5}
      answers count requests from the state (below) and logs each one as a "served" event
      with its category, code, decoded fields and the status sent; "until_close": true answers
      any number of requests until the client closes the connection (then logged as "closed");
      "cut": {"19,16": 12} sends only the first bytes of that reply, then closes the connection
  {"op": "serve_stream", "auth": "AUTH", "files": [["l", "a.log", "x\\r\\n"], ...]}
      reads 23,1 on a download connection and sends the file records and the end record;
      a body may be {"size": N, "fill": "x", "stall_at": K, "stall": S, "cut_at": C}: N bytes
      of fill sent in pieces, a pause of S seconds after K bytes (with "stall_until": FILE,
      until FILE exists, S at most), the connection closed after C bytes (nothing of it held
      whole)
  serve also takes "control": DIR, a directory whose files ctl-*.json (JSON objects, applied in
  name order and removed) replace state keys before the next request is answered, and
  "files_out": FILE, rewritten before each reply with the user-file store, one line per
  file: the key, a tab and the bytes in hex

State (every key optional):
  users:    {"alice": {"password": "<as on the wire>", "perms": 20, "redirect": "cm2:5600",
             "disabled": true, "challenge": {"type": 2, "prompt": "Code:", "answer": "<wire>"}}}
  login:    "alice"                 the user logged in by scripted steps before the state serves
            (a user file whose owner field names the logged-in user is the user's own)
  kerberos: {"perms": 2}            accept any non-empty token (the test checks the token)
  version:  [13, 9, 0, 0]
  sessions: [{"display": 3, "xdsk": "x.cfg", "node": "", "from": "h", "state": "S",
              "time": 0, "description": "", "letters": "RS"}]   (letters: the listed state
              letters, else made from state)
  shareable: [{"display": 7, "node": "host1", "owner": "bob", "permission": "v",
               "participants": 3, "address": "10.0.1.5", "number": 0}]   (20,32)
  files:    {"owner,type,name": "INI or other text"}   the user-file store
  groups:   ["team"]                the user's groups. A list with an empty owner also holds the
            shared files ("-") and the groups' files of the group form of the type (p: e, s: f),
            as a server lists what the user may use; without this key every group counts.
            A listed name carries each ',' escaped ("\\,"); a request's escaped ',' is read back.
  spool:    {"report.ps": "bytes"}  or  {"a.log": {"kind": "l", "body": "bytes", "time": 0,
             "size": N}}   (size: the listed size when there is no body)
  proxy_files: the proxy's temporary files, in the same form (20,48 list, 20,50 delete, 20,51 send)
  stream:   true or {"timeout": 30}   a send (21,4, 20,51) answered with success is followed by
            its download connection, served beside this one: the next connection to this
            listener gets the manager's handshake (and TLS when this connection has it), its
            23,1 with the auth data, then the named files' records from the store (a body as
            text, or without one the generated form of serve_stream: size, fill, stall_at,
            stall, cut_at) and the end record; logged as "stream_request", "stream_done" or
            "stream_failed"
  sharing:  {"node,display": 0}     the sharing state that 20,36 switches (a session not listed: 160)
  pm:       "127.0.0.1:5601"        the proxy manager that 24,1 and 24,2 name (default ":5501")
  pm_told:  FILE                    touched once a 24,1, 24,2 or 24,3 answer has named the proxy
            manager (its --told; whatever status is injected), and when the script ends
  proxy:    {"port": 5602, "key": "PK", "display": 6010, "pairs": [["SessionKey", "K"]]}
            what a proxy manager's 20,5 launch answers: the session proxy and its configuration;
            its 20,19 resume and 20,38 join answer the same port, key (the forwarding key) and
            pairs with "suspend_key" (default "SK") and the reply's flag byte "flags" (default 0);
            "told": FILE is touched once any of the three is answered (the proxy's --told)
  join:     {"share": "SHR", "participate": true}   what a proxy manager's 20,38 join answers
            in place of suspend_key and flags: the share string and the take-part flag (without
            "join" and "proxy": 130); a cluster manager's 24,3 joins a session of "shareable" by
            display and node (else 130)
  cut:      {"25,7": 12}            the next reply of that kind: its first bytes, then the
                                    connection closed (once)
  delay:    {"20,36": 1.5}          seconds a request of that kind waits before its answer
  reset:    ["XDESKSET", [["ServerReset", "1"], ...]]   the session configuration 20,2 answers
  system_fonts: ["/usr/share/fonts/X11/misc", ...]   the server's font directories (19,16)
  user_list: ["alice", "bob"]       the server's users (22,1; default: the names of users)
  acls:     {"node:display": [["alice", "p"], ["carol", "o"]]}   access lists (20,34, 20,35)
  joined:   {"node:display": [[sharing id, "alice"], ...]}       joined users (20,40; 20,3 with
            a sharing id removes that user)
  20,39 (the owner's answer to a join request) is answered 1; the served log holds its
  token and choice
  own_host: "127.0.0.1"             the node that the empty node name stands for in those keys
  inject:   {"25,7": 131}           a status sent once instead of the handler's answer;
            {"25,5": {"status": 128, "when": "FONT"}} the same on the first of them whose
            decoded fields (as JSON) hold that text; {"20,65": [160, 1, 160]} one status per
            request of that kind, in turn
Statuses are those of each request family; 1 is success."""

import copy
import fnmatch
import json
import os
import select
import ssl
import struct
import threading
import time

from . import lxpm
from .peer import StepFailed, send_all


def csv_fields(text):
    """A user file's text split at each ',' that a '\\' does not escape; an escaped ',' is kept
    without its '\\' (other backslashes stay as they are, as the client leaves them)."""
    fields, cur, i = [], "", 0
    while i < len(text):
        if text.startswith("\\,", i):
            cur += ","
            i += 2
            continue
        if text[i] == ",":
            fields.append(cur)
            cur = ""
        else:
            cur += text[i]
        i += 1
    fields.append(cur)
    return fields


def csv_escape(field):
    """A field as a list row carries it: each ',' escaped, so that the client's split keeps it."""
    return field.replace(",", "\\,")


def uf_key(csv):
    """The store's key "owner,type,name" (the name as it is, commas and all) of a user file's text."""
    parts = (csv_fields(csv) + ["", "", "", ""])[:4]
    return ",".join(parts[:3])


def ini_parse(text):
    sections, cur = [], None
    for line in text.splitlines():
        line = line.strip()
        if line.startswith("[") and "]" in line:
            cur = [line[1:line.rindex("]")], []]
            sections.append(cur)
        elif "=" in line and cur is not None:
            k, v = line.split("=", 1)
            cur[1].append([k.rstrip(), v])
    return sections


def ini_format(sections):
    return "".join("[%s]\n%s\n" % (n, "".join("%s=%s\n" % tuple(kv) for kv in pairs)) for n, pairs in sections)


def find(sections, name):
    for s in sections:
        if s[0].lower() == name.lower():
            return s
    return None


class State:
    def __init__(self, st):
        self.st = st
        self.pending = None
        self.next_display = 10
        self.take_keys()

    def take_keys(self):
        st = self.st
        self.users = st.setdefault("users", {})
        self.sessions = st.setdefault("sessions", [])
        self.files = st.setdefault("files", {})
        self.spool = st.setdefault("spool", {})
        self.inject = st.setdefault("inject", {})
        self.version = st.get("version", [13, 9, 0, 0])
        self.user = st.get("login", getattr(self, "user", ""))

    def apply_control(self, directory):
        """Replaces the state keys that the control files name, in name order."""
        try:
            names = sorted(n for n in os.listdir(directory) if n.startswith("ctl-") and n.endswith(".json"))
        except OSError:
            return
        for n in names:
            path = os.path.join(directory, n)
            with open(path) as f:
                self.st.update(json.load(f))
            os.remove(path)
        if names:
            self.take_keys()

    def write_files(self, path):
        tmp = path + ".tmp"
        with open(tmp, "w") as f:
            for k in sorted(self.files):
                f.write("%s\t%s\n" % (k, self.files[k].encode("latin-1").hex()))
        os.replace(tmp, path)

    # --- authentication ---
    def auth_reply(self, status, perms, user, extra, with_version=True):
        e = [["version", self.version]] if with_version else []
        return status, e + [["byte", perms], ["byte", 0], ["string", user], ["string", extra]]

    def h_17_1(self, d):
        f = [d.version(), d.sockaddr(), d.byte(), d.string(), d.string(), d.raw_string().hex(), d.byte()]
        method, name, password, token = f[2] & 0x7F, f[3], f[4], f[5]
        if method == 9:
            k = self.st.get("kerberos")
            if not k or not token:
                return f, self.auth_reply(163, 0, "", "")
            self.user = name
            return f, self.auth_reply(1, k.get("perms", 2) | 2, name, "")
        u = self.users.get(name)
        if u is None or u.get("password") != password:
            return f, self.auth_reply(160, 0, "", "")
        if u.get("disabled"):
            return f, self.auth_reply(201, 0, "", "")
        if "redirect" in u:
            return f, self.auth_reply(162, 0, u.get("forwarded_from", "this-cm"), u["redirect"])
        if "challenge" in u:
            self.pending = name
            c = u["challenge"]
            return f, (64, [["version", self.version], ["byte", 0], ["byte", c["type"]],
                            ["string", name], ["string", c["prompt"]]])
        self.user = name
        return f, self.auth_reply(1, u.get("perms", 0), name, "")

    def h_17_3(self, d):
        f = [d.byte(), d.string()]
        u = self.users.get(self.pending or "")
        if not u or u["challenge"]["answer"] != f[1] or u["challenge"]["type"] != f[0]:
            return f, self.auth_reply(160, 0, "", "", False)
        self.user, self.pending = self.pending, None
        return f, self.auth_reply(1, u.get("perms", 0), self.user, "", False)

    # --- sessions ---
    def session(self, display, node):
        for s in self.sessions:
            if s["display"] == display and s.get("node", "") == node:
                return s
        return None

    def h_24_1(self, d):
        f = [d.byte(), d.byte(), d.string(), d.string(), d.string(), d.string()]
        # an empty Xdeskset is the server's default one
        if f[2] and self.key(f[2]) not in self.files:
            return f, (130, [["byte", 0], ["u16", 0], ["string", ""], ["userfile", ""], ["string", ""]])
        if not f[0] & 1 and any(s["state"] == "S" for s in self.sessions):
            return f, (162, [["byte", 0], ["u16", 0], ["string", ""], ["userfile", ""], ["string", ""]])
        n = self.next_display
        self.next_display += 1
        self.sessions.append({"display": n, "xdsk": f[2].split(",")[2] if f[2].count(",") >= 2 else "",
                              "node": "", "from": f[5], "state": "R", "time": 0, "description": ""})
        return f, (1, [["byte", 0], ["u16", n], ["string", self.st.get("pm", ":5501")], ["userfile", f[2]], ["string", "tok%d" % n]])

    def h_20_5(self, d):
        """A proxy manager's launch: the session proxy's port and key, the configuration."""
        f = [d.byte(), d.string(), d.string(), d.string(), d.sockaddr(), d.version()]
        p = self.st.get("proxy", {})
        return f, (1, [["u16", p.get("display", 6010)], ["block", "TWEB", p.get("pairs", [])],
                       ["u16", p.get("port", 5502)], ["version", self.version], ["string", p.get("key", "PK")]])

    def h_24_2(self, d):
        f = [d.byte(), d.u16(), d.string()]
        # the node may carry the forwarding key and proxy host after it: "node/key/host"
        s = self.session(f[1], f[2].split("/")[0])
        if s is None:
            return f, (130, [["byte", 0], ["string", ""], ["string", ""]])
        if s["state"] != "S":
            return f, (163, [["byte", 0], ["string", ""], ["string", ""]])
        s["state"] = "R"
        return f, (1, [["byte", 0], ["string", self.st.get("pm", ":5501")], ["string", "res%d" % s["display"]]])

    def h_24_5(self, d):
        f = [d.byte(), d.u16(), d.string(), d.string()]
        s = self.session(f[1], f[2])
        if s is None:
            return f, (130, [["byte", 0]])
        if s["state"] != "R":
            return f, (172, [["byte", 0]])
        s["state"], s["description"] = "S", f[3]
        return f, (1, [["byte", 0]])

    def h_24_3(self, d):
        """A join: a session of "shareable" with that display and node, else 130."""
        f = [d.byte(), d.u16(), d.string()]
        if not any(s["display"] == f[1] and s.get("node", "") == f[2] for s in self.st.get("shareable", [])):
            return f, (130, [["byte", 0], ["string", ""], ["string", ""]])
        return f, (1, [["byte", 0], ["string", self.st.get("pm", ":5501")], ["string", "join%d" % f[1]]])

    def pm_resume_or_join(self, d, join=None):
        """A proxy manager's resume or join: flags, the suspend key (a join's share string),
        the configuration, the session proxy's port and the forwarding key that opens it, the
        version."""
        f = [d.byte(), d.u16(), d.string(), d.sockaddr(), d.version()]
        p = self.st.get("proxy", {})
        flags, text = p.get("flags", 0), p.get("suspend_key", "SK")
        if join is not None:
            flags, text = 1 if join.get("participate") else 0, join.get("share", "SHR")
        return f, (1, [["byte", flags], ["string", text], ["block", "TWEB", p.get("pairs", [])],
                       ["u16", p.get("port", 5502)], ["string", p.get("key", "PK")], ["version", self.version]])

    def h_20_19(self, d):
        return self.pm_resume_or_join(d)

    def h_20_38(self, d):
        j = self.st.get("join")
        if j is None and "proxy" not in self.st:
            f = [d.byte(), d.u16(), d.string(), d.sockaddr(), d.version()]
            return f, (130, [["byte", 0], ["string", ""], ["block", "TWEB", []], ["u16", 0], ["string", ""],
                             ["version", self.version]])
        return self.pm_resume_or_join(d, j)

    def h_20_3(self, d):
        f = [d.string(), d.u16(), d.u32()]
        joined = self.st.get("joined", {}).get(self.share_key(f[0], f[1]))
        if f[2] and joined is not None:
            left = [j for j in joined if j[0] != f[2]]
            if len(left) == len(joined):
                return f, (161, [])
            joined[:] = left
            return f, (1, [])
        s = self.session(f[1], f[0])
        if s is None:
            return f, (130, [])
        if f[2] == 0:
            self.sessions.remove(s)
        return f, (1, [])

    def session_list(self, d, running_only):
        f = [d.string(), d.byte()]
        items = []
        for s in self.sessions:
            if running_only and s["state"] != "R":
                continue
            state = s.get("letters") or ("R" if s["state"] == "R" else "-") + ("S" if s["state"] == "S" else "-")
            items.append([s.get("time", 0), s["display"], "%s,%s,%s,%s,%d,%s,,,,%s" % (
                s["xdsk"], s.get("from", ""), s.get("node", ""), "0" * 20 + "FFFF7F000001", 5502, state,
                s.get("description", ""))])
        return f, (1, [["generic_list", items]])

    def h_20_16(self, d):
        return self.session_list(d, False)

    def h_20_20(self, d):
        return self.session_list(d, True)

    def h_20_32(self, d):
        """Sessions the user may join: u participants, d display, s "node,owner,permission,
        the IPv4 address as the last 8 of 32 hexadecimal digits,number"."""
        f = [d.string(), d.byte()]
        items = []
        for s in self.st.get("shareable", []):
            addr = "".join("%02X" % int(x) for x in s.get("address", "127.0.0.1").split("."))
            items.append([s.get("participants", 1), s["display"], "%s,%s,%s,%s,%d" % (
                s.get("node", ""), s.get("owner", ""), s.get("permission", "p"), "0" * 20 + "FFFF" + addr,
                s.get("number", 0))])
        return f, (1, [["generic_list", items]])

    def h_20_64(self, d):
        f = [d.string(), d.byte()]
        return f, (1, [["generic_list", [[0, s["display"], "%s,%s" % (s["xdsk"], s.get("node", ""))]
                                         for s in self.sessions if s["state"] == "R"]]])

    def h_20_65(self, d):
        # display, auth token, the Xrunspec, the client's socket address
        f = [d.u16(), d.string(), d.string(), d.sockaddr()]
        if self.key(f[2]) not in self.files:
            return f, (130, [])
        if f[0] != 0 and not any(s["display"] == f[0] for s in self.sessions):
            return f, (160, [])
        return f, (1, [])

    def h_20_36(self, d):
        f = [d.string(), d.u16(), d.byte()]
        sharing = self.st.setdefault("sharing", {})
        key = "%s,%d" % (f[0], f[1])
        if key not in sharing:
            return f, (160, [])
        sharing[key] = f[2]
        return f, (1, [])

    def h_20_2(self, d):
        name, pairs = self.st.get("reset", ["XDESKSET", []])
        return [], (1, [["block", name, pairs]])
    # --- system fonts, users, access lists and joined users ---
    def h_19_16(self, d):
        # the list shape: pattern, flags
        f = [d.string(), d.byte()]
        return f, (1, [["generic_list", [[0, 0, p] for p in self.st.get("system_fonts", [])]]])

    def h_22_1(self, d):
        f = [d.string(), d.byte()]
        names = self.st.get("user_list", sorted(self.users))
        return f, (1, [["generic_list", [[0, 0, n] for n in names]]])

    def injecting(self, key, fields):
        """Whether this request gets an injected status (and so changes nothing)."""
        v = self.inject.get(key)
        if isinstance(v, list):
            return bool(v) and v[0] != 1
        return v is not None and (not isinstance(v, dict) or v.get("when", "") in json.dumps(fields))

    def share_key(self, node, display):
        return "%s:%d" % (node or self.st.get("own_host", ""), display)

    def share_known(self, node, display):
        k = self.share_key(node, display)
        return k in self.st.get("acls", {}) or k in self.st.get("joined", {}) or self.session(display, node)

    def h_20_34(self, d):
        f = [d.string(), d.u16()]
        if not self.share_known(f[0], f[1]):
            return f, (160, [["acl", []]])
        return f, (1, [["acl", [tuple(e) for e in self.st.get("acls", {}).get(self.share_key(f[0], f[1]), [])]]])

    def h_20_35(self, d):
        f = [d.string(), d.u16(), d.acl()]
        if not self.share_known(f[0], f[1]):
            return f, (160, [])
        if not self.injecting("20,35", f):
            self.st.setdefault("acls", {})[self.share_key(f[0], f[1])] = [list(e) for e in f[2]]
        return f, (1, [])

    def h_20_40(self, d):
        f = [d.string(), d.u16()]
        if not self.share_known(f[0], f[1]):
            return f, (160, [["generic_list", []]])
        return f, (1, [["generic_list", [[i, 0, n] for i, n in self.st.get("joined", {}).get(
            self.share_key(f[0], f[1]), [])]]])

    # --- joining a shared session ---
    def h_20_39(self, d):
        """The owner's answer to a join request: its token and the choice (1 allow, 2 deny)."""
        f = [d.string(), d.byte()]
        return f, (1, [])

    # --- user files ---
    GROUP_TYPE = {"p": "e", "s": "f", "c": "d", "m": "g"}

    def key(self, csv):
        """The store's key of a user file: the logged-in user's name as owner is the own owner ""."""
        k = uf_key(csv)
        owner, rest = k.split(",", 1)
        return ("" if owner and owner == self.user else owner) + "," + rest

    def h_25_1(self, d):
        """The user's own files of the type; with the own owner ("") also the shared ones
        (owner "-") and those of the groups (the type's group letter)."""
        f = [d.string(), d.byte()]
        owner, typ, pattern = (csv_fields(f[0]) + ["", "", ""])[:3]
        groups = self.st.get("groups")
        group_type = self.GROUP_TYPE.get(typ)

        def wanted(o, t):
            if o == owner and t == typ:
                return True
            if owner:
                return False
            in_group = o not in ("", "-") if groups is None else o in groups
            return (o == "-" and t == typ) or (in_group and t == group_type)

        items = []
        for key in sorted(self.files):
            o, t, n = key.split(",", 2)
            if wanted(o, t) and fnmatch.fnmatchcase(n, pattern or "*"):
                items.append([len(self.files[key]), 1 if o == "-" else 0,
                              "%s,%s,%s,," % (csv_escape(o), t, csv_escape(n))])
        return f, (1, [["generic_list", items]])

    def h_25_2(self, d):
        f = [d.string()]
        k = self.key(f[0])
        if "/" in k.split(",", 2)[2]:
            return f, (132, [])
        if k not in self.files:
            return f, (130, [])
        del self.files[k]
        return f, (1, [])

    def move(self, d, keep):
        f = [d.string(), d.string()]
        a, b = self.key(f[0]), self.key(f[1])
        if a not in self.files:
            return f, (130, [])
        if b in self.files:
            return f, (162, [])
        self.files[b] = self.files[a]
        if not keep:
            del self.files[a]
        return f, (1, [])

    def h_25_3(self, d):
        return self.move(d, False)

    def h_25_4(self, d):
        return self.move(d, True)

    def h_25_5(self, d):
        name = d.string()
        wanted = [d.string() for _ in range(d.size())]
        f = [name, wanted]
        k = self.key(name)
        if k not in self.files:
            return f, (130, [["size", 0]])
        secs = ini_parse(self.files[k])
        found = [s for s in (find(secs, w) for w in wanted) if s]
        return f, (1, [["size", len(found)]] + [["block", s[0], s[1]] for s in found])

    def h_25_6(self, d):
        name = d.string()
        blocks = [d.block() for _ in range(d.size())]
        f = [name, blocks]
        k = self.key(name)
        if k not in self.files:
            return f, (130, [])
        secs = ini_parse(self.files[k])
        for bname, pairs in blocks:
            s = find(secs, bname)
            if s is None:
                s = [bname, []]
                secs.append(s)
            for key, value in pairs:
                for kv in s[1]:
                    if kv[0].lower() == key.lower():
                        kv[1] = value
                        break
                else:
                    s[1].append([key, value])
        self.files[k] = ini_format(secs)
        return f, (1, [])

    def h_25_7(self, d):
        f = [d.string()]
        k = self.key(f[0])
        if k not in self.files:
            return f, (130, [["size", 0]])
        return f, (1, [["hexstring", self.files[k].encode("latin-1").hex()]])

    def h_25_8(self, d):
        f = [d.byte(), d.string(), d.raw_string().decode("latin-1")]
        k = self.key(f[1])
        if k in self.files and not f[0]:
            return f, (162, [])
        self.files[k] = f[2]
        return f, (1, [])

    # --- spool files and the proxy's temporary files ---
    @staticmethod
    def listed(files):
        """The ServerFile records: size, kind, then the name, a NUL and the time in digits."""
        items = []
        for n, v in sorted(files.items()):
            if isinstance(v, str):
                v = {"body": v}
            size = v.get("size", len(v.get("body", "")))
            name = n.encode("latin-1") + b"\0" + str(v.get("time", 0)).encode()
            items.append([size, ord(v.get("kind", "p")), name])
        return items

    def file_list(self, d, files):
        f = [d.string(), d.byte()]
        return f, (1, [["generic_list", self.listed(files)]])

    def file_delete(self, d, files):
        f = [d.string()]
        if f[0] not in files:
            return f, (130, [])
        del files[f[0]]
        return f, (1, [])

    def file_send(self, d, files):
        f = [d.byte()]
        f.append([d.string() for _ in range(d.size())])
        if any(n not in files for n in f[1]):
            return f, (131, [["byte", 0], ["string", ""]])
        self.stream_after_send(files, f)
        return f, (1, [["byte", 0], ["string", "AUTH"]])

    def stream_after_send(self, files, fields):
        """With "stream" in the state, serves the send's download connection on a thread of
        its own (the client opens it once the reply is in; this connection goes on)."""
        opts = self.st.get("stream")
        server = getattr(self, "server", None)
        if not opts or server is None:
            return
        key = "20,51" if files is self.st.get("proxy_files") else "21,4"
        if self.injecting(key, fields):
            v = self.inject[key]
            if (v[0] if isinstance(v, list) else v.get("status") if isinstance(v, dict) else v) != 1:
                return
        records = []
        for name in fields[1]:
            v = files[name]
            if isinstance(v, str):
                v = {"body": v}
            body = v.get("body", "") if "size" not in v or "body" in v else {
                k: v[k] for k in ("size", "fill", "stall_at", "stall", "cut_at") if k in v}
            records.append((v.get("kind", "p"), name, body))
        timeout = opts.get("timeout", 30) if isinstance(opts, dict) else 30
        if not hasattr(server, "log_lock"):
            # both threads log: one line at a time
            server.log_lock = threading.Lock()
            plain = server.log

            def locked(event, **f):
                with server.log_lock:
                    plain(event, **f)
            server.log = locked
        threading.Thread(target=run_download, args=(server, records, timeout), daemon=True).start()

    def h_21_1(self, d):
        return self.file_list(d, self.spool)

    def h_21_2(self, d):
        return self.file_delete(d, self.spool)

    def h_21_4(self, d):
        return self.file_send(d, self.spool)

    def h_20_48(self, d):
        return self.file_list(d, self.st.setdefault("proxy_files", {}))

    def h_20_50(self, d):
        return self.file_delete(d, self.st.setdefault("proxy_files", {}))

    def h_20_51(self, d):
        return self.file_send(d, self.st.setdefault("proxy_files", {}))


def serve(server, s):
    state = server.__dict__.setdefault("lxpm_state", None)
    if state is None or "state" in s:
        state = server.lxpm_state = State(s.get("state", {}))
    t = s.get("timeout", 10)
    until_close = s.get("until_close", False)
    state.server = server
    for _ in range(1 << 30 if until_close else s.get("count", 1)):
        while True:
            got = lxpm.split_request(server.buf)
            if got:
                break
            if until_close:
                try:
                    server.fill(len(server.buf) + 1, t)
                except StepFailed:
                    if not server.closed:
                        raise
                    server.log("closed", left=len(server.buf))
                    return
                continue
            server.fill(len(server.buf) + 1, t)
        cat, code, payload, n = got
        del server.buf[:n]
        if "control" in s:
            state.apply_control(s["control"])
        handler = getattr(state, "h_%d_%d" % (cat, code), None)
        if handler is None:
            raise lxpm.ProtocolError("no handler for request %d,%d" % (cat, code))
        key = "%d,%d" % (cat, code)
        # A request that gets an injected status changes nothing in the state.
        before = copy.deepcopy(state.st) if key in state.inject else None
        dec = lxpm.Decoder(payload)
        fields, (status, elements) = handler(dec)
        # the handler's own answer names the proxy manager (an injected status may follow it)
        names_pm = status == 1 and key in ("24,1", "24,2", "24,3")
        if dec.p != len(payload):
            raise lxpm.ProtocolError("%d payload bytes left in %d,%d" % (len(payload) - dec.p, cat, code))
        if key in state.inject:
            v = state.inject[key]
            injected = None
            if isinstance(v, list):  # one status per request of that kind, in turn
                injected = v.pop(0)
                if not v:
                    del state.inject[key]
            elif not isinstance(v, dict) or v.get("when", "") in json.dumps(fields):
                injected = v["status"] if isinstance(v, dict) else v
                del state.inject[key]
            if injected is not None:
                status = injected
                if injected != 1:
                    left = state.inject
                    state.st = before
                    state.st["inject"] = left
                    state.take_keys()
        pause = state.st.get("delay", {}).get(key)
        if pause:
            time.sleep(pause)
        server.log("served", cat=cat, code=code, fields=fields, status=status)
        if "files_out" in s:
            state.write_files(s["files_out"])
        reply = lxpm.reply_head(cat, code, status) + lxpm.encode(elements)
        cut = s.get("cut", {}).get(key)
        if cut is None and key in state.st.get("cut", {}):
            cut = state.st["cut"].pop(key)
        if cut is not None:
            server.send(reply[:cut])
            server.log("cut", at=cut)
            server.conn.close()
            server.closed = True
            return
        server.send(reply)
        told = state.st.get("proxy", {}).get("told")
        if told and key in ("20,5", "20,19", "20,38"):
            with open(told, "a"):  # the session proxy's wait for the client starts now
                pass
        told = state.st.get("pm_told")
        if told:
            server.later_tells.add(told)  # touched at the script's end whatever comes
            if names_pm:
                with open(told, "a"):  # the proxy manager's wait for the client starts now
                    pass


def enc_len(n):
    return bytes([n]) if n != 0x80 and n < 256 else b"\x80" + struct.pack(">I", n)


def serve_stream(server, s):
    t = s.get("timeout", 10)
    while True:
        got = lxpm.split_request(server.buf)
        if got:
            break
        server.fill(len(server.buf) + 1, t)
    cat, code, payload, n = got
    del server.buf[:n]
    auth = lxpm.Decoder(payload).string()
    server.log("stream_request", cat=cat, code=code, auth=auth)
    if (cat, code) != (23, 1) or auth != s.get("auth", auth):
        raise lxpm.ProtocolError("stream opened with %d,%d %r" % (cat, code, auth))
    for kind, name, body in s.get("files", []):
        nb = name.encode("latin-1")
        if isinstance(body, dict):
            size = body["size"]
            head = kind.encode("latin-1") + enc_len(len(nb)) + nb + enc_len(size)
            server.send(head)
            if kind != "M":
                send_generated(server, body)
            continue
        bb = body.encode("latin-1")
        server.send(kind.encode("latin-1") + enc_len(len(nb)) + nb + enc_len(len(bb)) + (b"" if kind == "M" else bb))
    server.send(b"\0\0\0")


def send_generated(server, body):
    """size bytes of fill in 1 MiB pieces, with the pause and the cut the body asks for."""
    size, fill = body["size"], body.get("fill", "x").encode("latin-1")
    stall_at, cut_at = body.get("stall_at", -1), body.get("cut_at", -1)
    piece = (fill * (1 << 20))[:1 << 20]
    sent = 0
    while sent < size:
        n = min(len(piece), size - sent)
        for stop in (stall_at, cut_at):
            if sent < stop < sent + n:
                n = stop - sent
        send_all(server.conn, piece[:n])
        sent += n
        if sent == stall_at:
            server.log("stalled", at=sent)
            until, end = body.get("stall_until"), time.monotonic() + body.get("stall", 1)
            while time.monotonic() < end and not (until and os.path.exists(until)):
                time.sleep(0.002 if until else max(0.0, end - time.monotonic()))
        if sent == cut_at:
            server.log("cut", at=sent)
            server.conn.close()
            server.closed = True
            raise lxpm.ProtocolError("closed after %d body bytes as asked" % sent)


class DownloadConn:
    """A download connection beside the served one, for send_generated."""

    def __init__(self, server, conn):
        self.conn, self.log, self.closed = conn, server.log, False


def run_download(server, records, timeout):
    """One download connection: accept, the manager's handshake (TLS as the served connection
    has it), 23,1 with the auth data, the records and the end record."""
    try:
        r, _, _ = select.select([server.listener], [], [], timeout)
        if not r:
            server.log("stream_failed", error="no download connection within %ss" % timeout)
            return
        conn, _ = server.listener.accept()
    except OSError as e:
        server.log("stream_failed", error=str(e))
        return
    try:
        conn.settimeout(60)
        hello = b""
        while len(hello) < 4:
            got = conn.recv(4 - len(hello))
            if not got:
                raise lxpm.ProtocolError("closed in the handshake")
            hello += got
        tls = isinstance(server.conn, ssl.SSLSocket)
        conn.sendall(bytes([0x02 if tls else 0, 0, 0, 0]))
        if tls:
            conn = server.conn.context.wrap_socket(conn, server_side=True)
        buf = bytearray()
        while True:
            got = lxpm.split_request(buf)
            if got:
                break
            chunk = conn.recv(65536)
            if not chunk:
                raise lxpm.ProtocolError("closed before 23,1")
            buf += chunk
        cat, code, payload, _ = got
        auth = lxpm.Decoder(payload).string()
        server.log("stream_request", cat=cat, code=code, auth=auth)
        if (cat, code) != (23, 1) or auth != "AUTH":
            raise lxpm.ProtocolError("download opened with %d,%d %r" % (cat, code, auth))
        dc = DownloadConn(server, conn)
        for kind, name, body in records:
            nb = name.encode("latin-1")
            if isinstance(body, dict):
                conn.sendall(kind.encode("latin-1") + enc_len(len(nb)) + nb + enc_len(body["size"]))
                if kind != "M":
                    send_generated(dc, body)
                continue
            bb = body.encode("latin-1")
            conn.sendall(kind.encode("latin-1") + enc_len(len(nb)) + nb + enc_len(len(bb)) +
                         (b"" if kind == "M" else bb))
        conn.sendall(b"\0\0\0")
        server.log("stream_done", files=[n for _, n, _ in records])
    except (OSError, lxpm.ProtocolError) as e:
        server.log("stream_failed", error=str(e))
    finally:
        try:
            conn.close()
        except OSError:
            pass
