// The simulated connection server as the Xrunspec editor's tests see it: own, shared and
// group Xrunspec files put into its store by name, read back as the keys of their section,
// and the requests it answered told as short lines ("get app.xr", "save app.xr",
// "copy a.xr b.xr", "run a.xr", ...) with the keys each section save sent.
#pragma once

#include "harness/connserver.h"

#include <stdlib.h>

#include <map>
#include <string>
#include <vector>

namespace xrserver {

typedef std::map<std::string, std::string> Keys;

using harness::Json;
using harness::json_parse;

// The store's key of an editor's file name: "g.xr@grp" is the group's, else the user's own.
inline std::string store_key(const std::string &name)
{
    size_t at = name.find('@');
    if (at != std::string::npos)
        return name.substr(at + 1) + ",f," + name.substr(0, at);
    return ",s," + name;
}

// The editor's name of a user file's "owner,type,name,..." text.
inline std::string shown_name(const std::string &csv)
{
    size_t a = csv.find(','), b = a == std::string::npos ? a : csv.find(',', a + 1);
    if (b == std::string::npos)
        return csv;
    size_t e = csv.find(',', b + 1);
    std::string owner = csv.substr(0, a), type = csv.substr(a + 1, b - a - 1);
    std::string name = csv.substr(b + 1, e == std::string::npos ? std::string::npos : e - b - 1);
    if (type == "f")
        return name + "@" + owner;
    return owner == "-" ? name + " global" : name;
}

inline Keys parse_ini(const std::string &all)
{
    Keys k;
    size_t at = 0;
    while (at < all.size()) {
        size_t nl = all.find('\n', at);
        std::string line = all.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        at = nl == std::string::npos ? all.size() : nl + 1;
        size_t eq = line.find('=');
        if (line.empty() || line[0] == '[' || eq == std::string::npos)
            continue;
        k[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return k;
}

inline std::string ini_text(const Keys &keys)
{
    std::string t = "[Xrunspec]\n";
    for (auto &kv : keys)
        t += kv.first + "=" + kv.second + "\n";
    return t;
}

// One answered request as a line, the keys of the Xrunspec section it saved, its status.
struct Request {
    std::string line;
    Keys sent;
    int status = 0;
};

inline Request request_of(const harness::Served &s)
{
    Request r;
    r.status = s.status;
    Json f = json_parse(s.fields);
    if (s.is(25, 1))
        r.line = "list";
    else if (s.is(25, 2))
        r.line = "delete " + shown_name(f[0].text);
    else if (s.is(25, 3) || s.is(25, 4))
        r.line = std::string(s.code == 3 ? "rename " : "copy ") + shown_name(f[0].text) + " " + shown_name(f[1].text);
    else if (s.is(25, 5))
        r.line = "get " + shown_name(f[0].text);
    else if (s.is(25, 6)) {
        r.line = "save " + shown_name(f[0].text);
        for (const Json &block : f[1].items)
            if (block[0].text == "Xrunspec")
                for (const Json &kv : block[1].items)
                    r.sent[kv[0].text] = kv[1].text;
    } else if (s.is(25, 7))
        r.line = "read " + shown_name(f[0].text);
    else if (s.is(25, 8))
        r.line = "create " + shown_name(f[1].text) + (f[0].number ? " overwrite" : "");
    else if (s.is(20, 65))
        r.line = "run " + shown_name(f[2].text);
    else
        r.line = std::to_string(s.cat) + "," + std::to_string(s.code);
    return r;
}

inline std::vector<Request> requests(const harness::ConnServer &server)
{
    std::vector<Request> out;
    for (const harness::Served &s : server.served())
        out.push_back(request_of(s));
    return out;
}

inline std::vector<std::string> lines(const harness::ConnServer &server)
{
    std::vector<std::string> out;
    for (const Request &r : requests(server))
        out.push_back(r.line);
    return out;
}

// The answered requests whose line starts with prefix.
inline int count(const harness::ConnServer &server, const std::string &prefix)
{
    int n = 0;
    for (const Request &r : requests(server))
        n += r.line.compare(0, prefix.size(), prefix) == 0;
    return n;
}

// The keys of each accepted section save, in order.
inline std::vector<Keys> saves(const harness::ConnServer &server)
{
    std::vector<Keys> out;
    for (const Request &r : requests(server))
        if (r.line.compare(0, 5, "save ") == 0 && r.status == 1)
            out.push_back(r.sent);
    return out;
}

// The server's user-file store: files put in before the next request, read back after the
// last one answered.
class Store {
public:
    explicit Store(harness::ConnServer &server) : server_(server) {}

    void put(const std::string &name, const Keys &keys) { put_text(store_key(name), ini_text(keys)); }
    // A file by its store key ("-,s,pub.xr" shared, "grp,f,g.xr" a group's).
    void put_text(const std::string &key, const std::string &text)
    {
        std::map<std::string, std::string> all = current();
        all[key] = text;
        stage(all);
    }
    // Every file replaced by these (store keys).
    void reset(const std::map<std::string, std::string> &all) { stage(all); }

    Keys keys(const std::string &name) const { return parse_ini(server_.file(store_key(name))); }
    bool has(const std::string &name) const
    {
        bool found = false;
        server_.file(store_key(name), &found);
        return found;
    }

private:
    // What the server holds once it answers the next request.
    std::map<std::string, std::string> current() const
    {
        if (server_.served().size() == stagedAt_)
            return staged_;
        std::map<std::string, std::string> all;
        for (auto &f : server_.files())
            all[f.first] = f.second;
        return all;
    }
    void stage(const std::map<std::string, std::string> &all)
    {
        std::string json = "{\"files\":{";
        for (auto &f : all)
            json += (json.size() > 10 ? "," : "") + harness::json_text(f.first) + ":" + harness::json_text(f.second);
        server_.set(json + "}}");
        staged_ = all;
        stagedAt_ = server_.served().size();
    }

    harness::ConnServer &server_;
    std::map<std::string, std::string> staged_;
    size_t stagedAt_ = 0;
};

}  // namespace xrserver
