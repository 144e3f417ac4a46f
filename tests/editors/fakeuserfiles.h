// A fake connection server for the file managers' tests: the connection manager's
// user-file requests, listings and runs keep the files in memory, log every request and
// answer with injected statuses. Main thread only, apart from the log's copy.
#pragma once

#include "session/connmgr.h"
#include "session/utils.h"
#include "src/config.h"
#include "src/userfiles.h"

#include <stdlib.h>
#include <string.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

// The type letter decides how a file is listed. Types 'p' and 's' show the bare name for own and
// shared files alike, so two entries may look the same. Types 'e' and 'f' belong to a group:
// {"team", 'e', "g.cfg"} shows as "g.cfg@team".
struct FakeFile {
    std::string owner;  // "" own, "-" shared, else a group
    int type;
    std::string name, bytes;
    std::string shown() const { return type == 'e' || type == 'f' ? name + "@" + owner : name; }
};

// The lock covers the log alone. The files and the injected statuses are changed without regard to
// it by other members, so a second thread may call copy() but must not touch the rest.
struct FakeServer {
    std::vector<FakeFile> files;
    std::vector<std::string> log;
    std::mutex logLock;  // for a driver thread's copy
    // Injected statuses are dropped too: one left unused would otherwise refuse the first matching
    // request of the next test.
    void reset()
    {
        std::lock_guard<std::mutex> g(logLock);
        files.clear();
        log.clear();
        inject.clear();
    }
    void add(const std::string &line)
    {
        std::lock_guard<std::mutex> g(logLock);
        log.push_back(line);
    }
    std::vector<std::string> copy()
    {
        std::lock_guard<std::mutex> g(logLock);
        return log;
    }
    std::map<std::string, int> inject;  // request word -> status, once
    // Gives 1, success, when nothing is injected for the word. With inject["rename"] = 162 the
    // first rename gets 162 and its message as the last error; the entry is erased, so a second
    // rename goes through.
    int take(const std::string &what)
    {
        auto it = inject.find(what);
        if (it == inject.end())
            return 1;
        int s = it->second;
        inject.erase(it);
        UTILSsetLastErrorMsg(s == 162   ? "The file with this name already exists on the server."
                             : s == 131 ? "You do not have permissions required to perform this operation."
                             : s == 130 ? "The file does not exist on the server."
                                        : "Connection to the server has been lost.");
        return s;
    }
    // The pointer leads into the vector, so it holds only until a file is added or erased.
    FakeFile *own(const std::string &name)
    {
        for (auto &f : files)
            if (f.owner.empty() && f.name == name)
                return &f;
        return nullptr;
    }
    // Compares the shown text, so a group's file is found by "g.cfg@team". Where an own and a
    // shared file show the same name, the one added first is found.
    FakeFile *any(const std::string &shown)
    {
        for (auto &f : files)
            if (f.shown() == shown)
                return &f;
        return nullptr;
    }
    // Only the listing lines of this one letter are left out: after("p") drops "list p" but keeps
    // "list s".
    std::vector<std::string> after(const std::string &word) const  // the requests but the listings
    {
        std::vector<std::string> r;
        for (auto &l : log)
            if (l != "list " + word)
                r.push_back(l);
        return r;
    }
    int lists() const
    {
        int n = 0;
        for (auto &l : log)
            n += l.compare(0, 5, "list ") == 0;
        return n;
    }
};
inline FakeServer server;

// An entry of either type is listed, but only the first letter is logged. An injected status
// returns before any entry is made, so the caller then finds an empty list.
inline int list(PLIST *out, int letter, int group)
{
    server.add(std::string("list ") + (char)letter);
    *out = NULL;
    int s = server.take("list");
    if (s != 1)
        return s;
    for (auto &f : server.files) {
        if (f.type != letter && f.type != group)
            continue;
        UserFileListEntry *e = (UserFileListEntry *)calloc(1, sizeof *e);
        e->file = ufFromComponents(f.owner.c_str(), f.type, f.name.c_str(), "");
        e->file->shared = f.owner == "-";
        PLIST_AddToEnd(out, e);
    }
    return 1;
}

}  // namespace

// These definitions have external linkage and stand in for the connection manager's own, so a
// program can include this header in one source file only.
const char *CONNmngrGetServerName(void)
{
    return "cm.example";
}
int CONNmngrGetXdskFileList(PLIST *out)
{
    return list(out, 'p', 'e');
}
int CONNmngrGetXrunspecFileList(PLIST *out)
{
    return list(out, 's', 'f');
}
// The letter and the shared flag are only logged. Just own files can be erased, so a shared name
// ends with 130 unless an own file has it too.
int CONNmngrDeleteUserFile(int letter, int shared, const char *name)
{
    server.add(std::string("delete ") + (char)letter + (shared ? " g " : " ") + name);
    int s = server.take("delete");
    if (s != 1)
        return s;
    for (size_t i = 0; i < server.files.size(); i++)
        if (server.files[i].owner.empty() && server.files[i].name == name) {
            server.files.erase(server.files.begin() + (long)i);
            return 1;
        }
    UTILSsetLastErrorMsg("The file does not exist on the server.");
    return 130;
}
int CONNmngrCopyRenameUserFile(int rename, int letter, int shared, const char *name, int, int newShared,
                               const char *newName)
{
    server.add(std::string(rename ? "rename " : "copy ") + (char)letter + (shared ? " g " : " ") + name +
                         " -> " + newName + (newShared ? " g" : ""));
    int s = server.take(rename ? "rename" : "copy");
    if (s != 1)
        return s;
    // The target is checked before the source, and against own files only: a shared file of the
    // new name is no clash. A rename to the same own name is refused with 162.
    if (server.own(newName)) {
        UTILSsetLastErrorMsg("The file with this name already exists on the server.");
        return 162;
    }
    FakeFile *f = shared ? server.any(name) : server.own(name);
    if (!f) {
        UTILSsetLastErrorMsg("The file does not exist on the server.");
        return 130;
    }
    // Built before the vector grows, because f points into it and push_back may move the elements.
    // The copy has no owner and takes the request's letter, so a group's 'e' file becomes an own
    // 'p' file.
    FakeFile copy{"", letter, newName, f->bytes};
    if (rename)
        f->name = newName;
    else
        server.files.push_back(copy);
    return 1;
}
int CONNmngrGetUserFile(int letter, int shared, const char *name, uint32_t *length, uint8_t **bytes)
{
    server.add(std::string("get ") + (char)letter + (shared ? " g " : " ") + name);
    *length = 0;
    *bytes = NULL;
    int s = server.take("get");
    if (s != 1)
        return s;
    FakeFile *f = shared ? server.any(name) : server.own(name);
    if (!f)
        return 130;
    *length = (uint32_t)f->bytes.size();
    *bytes = (uint8_t *)malloc(f->bytes.size() + 1);
    // The buffer is one byte longer than the content, for a closing zero that the length leaves
    // out. An empty file gives length 0 and still a buffer.
    memcpy(*bytes, f->bytes.data(), f->bytes.size());
    (*bytes)[f->bytes.size()] = 0;
    return 1;
}
// Without overwrite an existing own file gives 162 and keeps its bytes; with it the bytes are
// replaced and the entry keeps its place in the listing.
int CONNmngrSaveUserFile(int letter, int, const char *name, int overwrite, uint32_t length, const void *bytes)
{
    server.add(std::string("save ") + (char)letter + " " + name + (overwrite ? " overwrite" : ""));
    int s = server.take("save");
    if (s != 1)
        return s;
    FakeFile *f = server.own(name);
    if (f && !overwrite) {
        UTILSsetLastErrorMsg("The file with this name already exists on the server.");
        return 162;
    }
    std::string b((const char *)bytes, length);
    if (f)
        f->bytes = b;
    else
        server.files.push_back({"", letter, name, b});
    return 1;
}
int CONNmngrStartXrunspecLocal(const char *name, int shared)
{
    server.add(std::string("run ") + name + (shared ? " g" : ""));
    return server.take("run");
}
// The stored files are not consulted: whatever the name, the caller gets the same small Xrunspec.
int CONNmngrRequestGetUserFileIniSections(int, int, const char *name, CfgFile *file)
{
    server.add(std::string("sections ") + name);
    CfgBlock *b = CFG_getSection(file, "Xrunspec");
    CFG_setKey(b, "Start Method", "0");
    CFG_setKey(b, "Command", "xterm");
    // Setting the keys counts as a change, so the flag is cleared to hand over a file that looks
    // unedited.
    CFG_clearChangedFlagFile(file);
    return 1;
}

int CONNmngrGetTextFileList(PLIST *list, const char *)
{
    *list = NULL;
    return 1;
}
int CONNmngrGetShareFileList(PLIST *list, const char *)
{
    *list = NULL;
    return 1;
}
int CONNmngrGetMappingFileList(PLIST *list, const char *)
{
    *list = NULL;
    return 1;
}
int CONNmngrRequestSaveUserFileIniSections(int, int, const char *name, CfgFile *file)
{
    server.add(std::string("save sections ") + name);
    CFG_clearChangedFlagFile(file);
    return 1;
}

