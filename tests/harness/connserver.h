// The simulated connection server with state (tests/peer, "serve" until the client closes)
// for a test program's own connection manager: a TLS login of "alice" by scripted steps,
// then every request answered from the state. The state can be changed between requests,
// the requests are read back from the log and the user-file store from its dump.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>

#include "foundation/pwdcipher.h"
#include "harness/lxpmpeer.h"
#include "harness/tmphome.h"
#include "session/config.h"
#include "session/connmgr.h"
#include "src/config.h"
#include "src/lxpmxclientprotocol.h"

namespace harness {

// One answered request: its category and code, its decoded fields as the log's JSON text
// (json.dumps: ", " between items) and the status sent.
struct Served {
    int cat = 0, code = 0, status = 0;
    std::string fields;
    bool is(int c, int k) const { return cat == c && code == k; }
};

// The JSON value that starts at text[p] (an object, a list, a string or a scalar), whole.
inline std::string json_value_at(const std::string &text, size_t p)
{
    size_t i = p;
    int depth = 0;
    bool in = false;
    for (; i < text.size(); i++) {
        char c = text[i];
        if (in) {
            if (c == '\\')
                i++;
            else if (c == '"') {
                in = false;
                if (depth == 0)
                    return text.substr(p, i + 1 - p);
            }
            continue;
        }
        if (c == '"')
            in = true;
        else if (c == '[' || c == '{')
            depth++;
        else if (c == ']' || c == '}') {
            if (depth == 0)
                break;
            if (--depth == 0)
                return text.substr(p, i + 1 - p);
        } else if (depth == 0 && (c == ',' || c == '\n'))
            break;
    }
    return text.substr(p, i - p);
}

// The value of a top-level key of a one-line JSON object ("" when absent).
inline std::string json_field(const std::string &line, const std::string &key)
{
    std::string k = "\"" + key + "\": ";
    size_t p = line.find(k);
    return p == std::string::npos ? "" : json_value_at(line, p + k.size());
}

// A JSON string literal of bytes taken as Latin-1, as the peer reads them.
inline std::string json_text(const std::string &s)
{
    std::string out = "\"";
    char u[8];
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += (char)c;
        } else if (c < 0x20 || c >= 0x7F) {
            snprintf(u, sizeof u, "\\u%04x", c);
            out += u;
        } else
            out += (char)c;
    }
    return out + "\"";
}

// A JSON value of the simulated servers' logs, read back: a number (true 1, false and null 0),
// a string (its bytes: each \u00XX one byte, as the servers read Latin-1) or a list.
struct Json {
    enum Kind { Null, Number, String, List } kind = Null;
    double number = 0;
    std::string text;
    std::vector<Json> items;
    const Json &operator[](size_t i) const
    {
        static const Json none;
        return i < items.size() ? items[i] : none;
    }
    size_t size() const { return items.size(); }
};

inline Json json_parse_at(const std::string &t, size_t &p)
{
    Json v;
    while (p < t.size() && (t[p] == ' ' || t[p] == '\n' || t[p] == '\t' || t[p] == '\r'))
        p++;
    if (p >= t.size())
        return v;
    if (t[p] == '[') {
        v.kind = Json::List;
        for (p++;;) {
            while (p < t.size() && (t[p] == ' ' || t[p] == ','))
                p++;
            if (p >= t.size() || t[p] == ']')
                break;
            v.items.push_back(json_parse_at(t, p));
        }
        p++;
    } else if (t[p] == '"') {
        v.kind = Json::String;
        for (p++; p < t.size() && t[p] != '"'; p++) {
            if (t[p] != '\\') {
                v.text += t[p];
                continue;
            }
            char e = ++p < t.size() ? t[p] : 0;
            if (e == 'u' && p + 4 < t.size()) {
                unsigned c = (unsigned)strtoul(t.substr(p + 1, 4).c_str(), nullptr, 16);
                if (c < 0x100) {
                    v.text += (char)c;
                } else if (c < 0x800) {
                    v.text += (char)(0xC0 | (c >> 6));
                    v.text += (char)(0x80 | (c & 0x3F));
                } else {
                    v.text += (char)(0xE0 | (c >> 12));
                    v.text += (char)(0x80 | ((c >> 6) & 0x3F));
                    v.text += (char)(0x80 | (c & 0x3F));
                }
                p += 4;
            } else
                v.text += e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e == 'b' ? '\b' : e == 'f' ? '\f' : e;
        }
        p++;
    } else {
        size_t e = t.find_first_of(",] \n", p);
        std::string word = t.substr(p, e == std::string::npos ? std::string::npos : e - p);
        p = e == std::string::npos ? t.size() : e;
        v.kind = word == "null" ? Json::Null : Json::Number;
        v.number = word == "true" ? 1 : word == "false" || word == "null" ? 0 : strtod(word.c_str(), nullptr);
    }
    return v;
}

inline Json json_parse(const std::string &text)
{
    size_t p = 0;
    return json_parse_at(text, p);
}

// The owner and the name of a user file's "owner,type,name,," text.
inline std::string user_file_owner(const std::string &csv) { return csv.substr(0, csv.find(',')); }
inline std::string user_file_name(const std::string &csv)
{
    size_t a = csv.find(',');
    size_t b = a == std::string::npos ? a : csv.find(',', a + 1);
    if (b == std::string::npos)
        return csv;
    size_t e = csv.find(',', b + 1);
    return csv.substr(b + 1, e == std::string::npos ? std::string::npos : e - b - 1);
}

// The told files of the proxy managers running now, by address: a connection server whose
// state names one ("pm") touches its file when an answer names it, so that the proxy
// manager's wait for the client counts from there.
inline std::vector<std::pair<std::string, std::string>> &pm_told_files()
{
    static std::vector<std::pair<std::string, std::string>> files;
    return files;
}

// The state's JSON object with "pm_told" added when its "pm" names a running proxy manager.
inline std::string with_pm_told(const std::string &state)
{
    size_t k = state.find("\"pm\"");
    if (k == std::string::npos)
        return state;
    k = state.find_first_not_of(" :", k + 4);
    if (k == std::string::npos || state[k] != '"')
        return state;
    std::string pm = json_parse(state.substr(k)).text;
    for (const auto &f : pm_told_files()) {
        if (f.first != pm)
            continue;
        size_t brace = state.rfind('}');
        if (brace == std::string::npos)
            return state;
        return state.substr(0, brace) + ",\"pm_told\":" + json_text(f.second) + state.substr(brace);
    }
    return state;
}

class ConnServer {
public:
    static const int kProxyManager = -1;
    // state: the JSON object of the state's keys (without "login", which is "alice").
    // perms: the permission byte of the login reply, or kProxyManager for a proxy manager
    // (no login: the handshake and TLS, then requests); version: the server's version.
    ConnServer(const TempDir &tmp, const std::string &state = "{}", int perms = 0xDC,
               const std::string &version = "[13,9,0,0]", const std::string &host = "127.0.0.1",
               const std::string &name = "cm")
        : control_(tmp.file(name + "-control")), files_(tmp.file(name + "-files.txt"))
    {
        std::string mk = "mkdir -p '" + control_ + "'";
        if (system(mk.c_str()) != 0)
            fprintf(stderr, "cannot make %s\n", control_.c_str());
        std::string st = state;
        size_t brace = st.find('{');
        st.insert(brace + 1, std::string("\"login\":\"alice\",\"version\":") + version +
                                 (st.find_first_not_of(" \n}", brace + 1) == std::string::npos ? "" : ","));
        std::string steps = step_handshake() + ",";
        if (perms != kProxyManager)
            steps += step_expect(17, 1,
                                 "[\"version\",\"sockaddr\",\"byte\",\"string\",\"string\",\"hexstring\",\"byte\"]") +
                     "," +
                     step_reply(17, 1, 1,
                                "[[\"version\"," + version + "],[\"byte\"," + std::to_string(perms) +
                                    "],[\"byte\",0],[\"string\",\"alice\"],[\"string\",\"\"]]") +
                     ",";
        steps += "{\"op\":\"serve\",\"until_close\":true,\"timeout\":600,\"control\":\"" + control_ +
            "\",\"files_out\":\"" + files_ + "\",\"state\":" + with_pm_told(st) + "}";
        // A proxy manager's wait for its client counts from the answer that names it (or
        // from connect_pm).
        peer_ = new LxpmPeer(tmp, name, steps, host, 0, "conn-server", perms == kProxyManager);
        if (!peer_->told().empty())
            pm_told_files().push_back({address(), peer_->told()});
    }
    ~ConnServer()
    {
        release();
        delete peer_;
    }
    // A proxy manager no one names any more starts its wait (from connect_pm, or at its end).
    void release()
    {
        auto &files = pm_told_files();
        for (size_t i = 0; i < files.size(); i++)
            if (files[i].second == peer_->told()) {
                write_file(files[i].second, "");
                files.erase(files.begin() + i);
                break;
            }
    }
    ConnServer(const ConnServer &) = delete;
    ConnServer &operator=(const ConnServer &) = delete;

    LxpmPeer &peer() { return *peer_; }
    const std::string &host() const { return peer_->host(); }
    std::string address() const { return peer_->address(); }
    int port() const { return peer_->port(); }

    // Replaces state keys (a JSON object) before the next request is answered.
    void set(const std::string &json)
    {
        char name[32];
        snprintf(name, sizeof name, "ctl-%06d.json", ++controls_);
        std::string tmp = control_ + "/.tmp", path = control_ + "/" + name;
        write_file(tmp, with_pm_told(json));
        rename(tmp.c_str(), path.c_str());
    }

    // The requests answered so far, in order (of one kind when cat is given).
    std::vector<Served> served(int cat = -1, int code = -1) const
    {
        std::vector<Served> out;
        for (const std::string &l : peer_->lines("\"event\": \"served\"")) {
            Served s;
            s.cat = atoi(json_field(l, "cat").c_str());
            s.code = atoi(json_field(l, "code").c_str());
            s.status = atoi(json_field(l, "status").c_str());
            s.fields = json_field(l, "fields");
            if ((cat < 0 || s.cat == cat) && (code < 0 || s.code == code))
                out.push_back(s);
        }
        return out;
    }
    size_t count(int cat, int code) const { return served(cat, code).size(); }

    // The user-file store after the last answered request: key "owner,type,name" -> bytes.
    std::vector<std::pair<std::string, std::string>> files() const
    {
        std::vector<std::pair<std::string, std::string>> out;
        std::string all = read_file(files_);
        size_t p = 0;
        while (p < all.size()) {
            size_t tab = all.find('\t', p), e = all.find('\n', p);
            if (tab == std::string::npos || e == std::string::npos || tab > e)
                break;
            std::string bytes;
            for (size_t i = tab + 1; i + 1 < e; i += 2)
                bytes += (char)strtol(all.substr(i, 2).c_str(), nullptr, 16);
            out.push_back({all.substr(p, tab - p), bytes});
            p = e + 1;
        }
        return out;
    }
    // One stored file's bytes; found tells whether it is there.
    std::string file(const std::string &key, bool *found = nullptr) const
    {
        for (auto &f : files())
            if (f.first == key) {
                if (found)
                    *found = true;
                return f.second;
            }
        if (found)
            *found = false;
        return "";
    }

private:
    std::string control_, files_;
    int controls_ = 0;
    LxpmPeer *peer_ = nullptr;
};

inline void quiet_lxpm_log(const char *, ...) {}
inline int accept_test_certificate(VxwCert *, const char *) { return 1; }

// The test program's TLS and the password ciphers' test keys, once.
inline bool lxpm_client_init()
{
    static int loaded = -1;
    if (loaded < 0) {
        signal(SIGPIPE, SIG_IGN);  // as the program does
        PWD_SetKey(PWD_AES, "0123456789abcdefghijkl");
        PWD_SetKey(PWD_BLOWFISH, "Bf7Key!");
        PWD_SetKey(PWD_OLDSTYLE, "abcdefghijklmnopqrstuvwxyz01234567");
        LXPMInit("libssl.so.3", "libcrypto.so.3", &loaded, quiet_lxpm_log, quiet_lxpm_log,
                 accept_test_certificate, 1);
        CONFIGsetSSLAvailable(1);
    }
    return loaded == 1;
}

// Logs the program's own connection manager in to the server (no prompt): 1 on success.
inline int login_to(const ConnServer &cm, const char *user = "alice", const char *password = "pw1")
{
    if (!lxpm_client_init())
        return 0;
    CONNmngrSetConnInfo(cm.host().c_str(), cm.port(), user, password);
    return CONNmngrEnsureServerConnectionNoPrompt();
}

// Connects the connection manager's proxy-manager connection to a kProxyManager server.
inline int connect_pm(ConnServer &pm)
{
    if (!lxpm_client_init())
        return 0;
    pm.release();  // the client is told now
    return CONNmngrCreatePM(pm.address().c_str());
}

// The name the resolver gives a loopback address (the address itself when it has none), as
// the connection manager names the host it connected to.
inline std::string host_name_of(const char *ip)
{
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    inet_pton(AF_INET, ip, &a.sin_addr);
    char host[NI_MAXHOST];
    if (getnameinfo((const sockaddr *)&a, sizeof a, host, sizeof host, nullptr, 0, NI_NAMEREQD) == 0)
        return host;
    return ip;
}

}  // namespace harness
