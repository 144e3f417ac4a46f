// The simulated connection server of the file managers' tests, logged in as "alice": its
// user-file store set from a table, one-shot statuses injected, and the requests it
// answered read back as short words ("rename alice,p,x.cfg -> alice,p,y.cfg").
#pragma once

#include "harness/connserver.h"
#include "session/connmgr.h"

#include <stdio.h>
#include <stdlib.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

// A user file as the server keeps it: owner "" own, "-" shared, else a group.
struct Stored {
    std::string owner;
    int type;
    std::string name, bytes;
};

// The store's JSON object.
inline std::string storeJson(const std::vector<Stored> &files)
{
    std::string j = "{";
    for (const Stored &f : files) {
        if (j.size() > 1)
            j += ",";
        j += harness::json_text(f.owner + "," + (char)f.type + "," + f.name) + ":" + harness::json_text(f.bytes);
    }
    return j + "}";
}

// The items of a JSON list of the log: strings as their bytes, numbers in digits.
inline std::vector<std::string> items(const std::string &list)
{
    std::vector<std::string> out;
    for (const harness::Json &v : harness::json_parse(list).items)
        out.push_back(v.kind == harness::Json::String ? v.text : std::to_string((long)v.number));
    return out;
}

// A user file's CSV without its empty last two fields.
inline std::string shortCsv(const std::string &csv)
{
    return csv.size() > 2 && csv.compare(csv.size() - 2, 2, ",,") == 0 ? csv.substr(0, csv.size() - 2) : csv;
}

// One answered request as a word and its files.
inline std::string word(const harness::Served &s)
{
    std::vector<std::string> f = items(s.fields);
    auto at = [&](size_t i) { return i < f.size() ? shortCsv(f[i]) : std::string(); };
    if (s.is(25, 1))
        return "list " + at(0);
    if (s.is(25, 2))
        return "delete " + at(0);
    if (s.is(25, 3))
        return "rename " + at(0) + " -> " + at(1);
    if (s.is(25, 4))
        return "copy " + at(0) + " -> " + at(1);
    if (s.is(25, 5))
        return "sections " + at(0);
    if (s.is(25, 6))
        return "save sections " + at(0);
    if (s.is(25, 7))
        return "get " + at(0);
    if (s.is(25, 8))
        return "save " + at(1) + (at(0) != "0" ? " overwrite" : "");
    if (s.is(20, 65))
        return "run " + at(2);
    return std::to_string(s.cat) + "," + std::to_string(s.code) + " " + s.fields;
}

struct Server {
    std::unique_ptr<harness::TempDir> tmp;
    std::unique_ptr<harness::ConnServer> cm;
    size_t mark = 0;  // answered requests before the log's start
    ~Server() { stop(); }  // the server ends once the connection is closed

    // A server with these files, the connection manager logged in to it: 1 on success.
    int start(const std::vector<Stored> &files = {})
    {
        stop();
        mark = 0;
        tmp.reset(new harness::TempDir());
        cm.reset(new harness::ConnServer(*tmp, "{\"files\":" + storeJson(files) + "}"));
        return harness::login_to(*cm);
    }
    // The connection closed; 1 when the server saw nothing wrong.
    int stop()
    {
        if (!cm)
            return 1;
        CONNmngrResetForTest();
        int ok = cm->peer().finish();
        if (!ok)
            fprintf(stderr, "%s\n", cm->peer().error().c_str());
        cm.reset();
        tmp.reset();
        return ok;
    }
    // The store replaced before the next request; the log starts again.
    void files(const std::vector<Stored> &files)
    {
        cm->set("{\"files\":" + storeJson(files) + "}");
        clearLog();
    }
    // A file added to the store as it is after the last request.
    void plant(const Stored &add)
    {
        std::string j = "{\"files\":{";
        for (auto &f : cm->files())
            j += harness::json_text(f.first) + ":" + harness::json_text(f.second) + ",";
        j += harness::json_text(add.owner + "," + (char)add.type + "," + add.name) + ":" +
             harness::json_text(add.bytes) + "}}";
        cm->set(j);
    }
    // The next request of that kind ("25,3") answered with the status, changing nothing.
    void inject(const char *request, int status)
    {
        cm->set(std::string("{\"inject\":{\"") + request + "\":" + std::to_string(status) + "}}");
    }
    void clearLog() { mark = cm->served().size(); }
    std::vector<std::string> log() const
    {
        std::vector<std::string> out;
        std::vector<harness::Served> all = cm->served();
        for (size_t i = mark; i < all.size(); i++)
            out.push_back(word(all[i]));
        return out;
    }
    // The manager's listings of its kind of file (the type letter).
    static std::string listing(int letter) { return letter == 's' ? "list ,s,*.xr" : "list ,p,*.cfg"; }
    // The requests but the manager's listings.
    std::vector<std::string> after(int letter) const
    {
        std::vector<std::string> r;
        for (auto &l : log())
            if (l != listing(letter))
                r.push_back(l);
        return r;
    }
    int lists(int letter) const
    {
        int n = 0;
        for (auto &l : log())
            n += l == listing(letter);
        return n;
    }
    // An own file's bytes as stored after the last request.
    std::optional<std::string> own(const std::string &name) const
    {
        for (auto &f : cm->files()) {
            size_t c = f.first.find(',', 1);
            if (f.first[0] == ',' && c != std::string::npos && f.first.substr(c + 1) == name)
                return f.second;
        }
        return std::nullopt;
    }
};
inline Server server;

}  // namespace
