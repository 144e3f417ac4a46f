/*
 * Builds and sends the common LXPM request shapes and reads their replies. A send function starts
 * the connection's one request through genericStart, writes its elements in wire order and hands
 * over to sendRequest; the matching read function takes the reply head first and then the elements
 * in the order the server wrote them. Results are 1 or 0, and the short-circuited conditions stop
 * at the first element that fails, so a request that could not be built whole is not sent.
 * sendGenericFile and sendGenericFileList only append to a request already started and leave the
 * sending to the caller.
 */
#include "src/generic.h"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <vector>

#include "foundation/debug.h"
#include "foundation/filelist.h"
#include "foundation/files.h"
#include "src/query.h"

// One limit for the whole process: a change applies to the next get-file reply on whichever
// connection it arrives.
static uint32_t maxFileSize = GENERIC_DEFAULT_MAX_FILE;

// Returning the old value lets a caller raise the limit for one transfer and put it back
// afterwards.
uint32_t genericSetMaxFileSize(uint32_t bytes) {
    uint32_t old = maxFileSize;
    maxFileSize = bytes;
    return old;
}

LXPMRequest *genericStart(LXPMConnection *c, uint8_t category, uint8_t code, const char *module,
                          int line) {
    // A valid connection always has a request, since connecting fails without one, so NULL here
    // means a bad handle.
    LXPMRequest *r = LXPMGetRequest(c);
    if (!r) {
        debugPrintL(DEBUG_BAD_OBJECT, "Bad Object passed at %s:%d\n", module, line);
        return nullptr;
    }
    startNewRequest(r, category, code);
    return r;
}

void genericTraceRequest(LXPMConnection *c, const char *function, uint8_t category, uint8_t code) {
    // Tested up front so that an untraced request costs no peer and server-type lookups.
    if (!(unPrintMask & DEBUG_LXPM_SEND)) return;
    const char *peer = LXPMGetPeerText(c);
    debugPrintL(DEBUG_LXPM_SEND, "%s (%u,%u) to %s %s\n", function, category, code,
                LXPMServerTypeName(LXPMGetServerType(c)), peer ? peer : "(nil)");
}

void genericTraceReply(const char *function, uint8_t category, uint8_t code, int status) {
    debugPrintL(DEBUG_LXPM_REPLY, "%s (%u,%u) reply, status %d\n", function, category, code, status);
}

int sendGenericGetList(LXPMConnection *c, uint8_t category, uint8_t code, uint8_t flags,
                       const char *pattern) {
    LXPMRequest *r = genericStart(c, category, code, "src/generic", __LINE__);
    if (!r || !writePEString(r, pattern ? pattern : "") || !writePEByte(r, flags)) return 0;
    return sendRequest(c);
}

// When the reply breaks off midway, the elements already appended stay in *list and remain the
// caller's to free.
int readGenericGetList(LXPMConnection *c, uint8_t category, uint8_t code, int *status, PLIST *list) {
    uint32_t n;
    if (!readReplyHeader(c, category, code, status) || !readPESize(c, &n)) return 0;
    // Elements are appended as they arrive: the count itself allocates nothing.
    PLIST_NODE *tail = nullptr;
    for (uint32_t i = 0; i < n; i++) {
        uint32_t u, slen = 0;
        int32_t d;
        char *s = nullptr;
        if (!readPEUInt(c, &u) || !readPEInt(c, &d) || !readPEStringSized(c, &s, &slen, 0)) {
            // s is still NULL when one of the two numbers failed, and free accepts that.
            free(s);
            return 0;
        }
        GenericListElement *e = (GenericListElement *)calloc(1, sizeof *e);
        // The element's bytes are already off the stream, so skipping it keeps the next read
        // aligned.
        if (!e) {
            free(s);
            continue;
        }
        e->u = u;
        e->d = d;
        e->s = s;
        e->slen = slen;
        // From here the list owns e and its string; when the append fails both are still ours.
        if (!PLIST_AddToEndAt(list, &tail, e)) {
            free(s);
            free(e);
        }
    }
    return 1;
}

int sendGenericGetFile(LXPMConnection *c, uint8_t category, uint8_t code, const char *name) {
    LXPMRequest *r = genericStart(c, category, code, "src/generic", __LINE__);
    if (!r || !writePEString(r, name)) return 0;
    return sendRequest(c);
}

int readGenericGetFile(LXPMConnection *c, uint8_t category, uint8_t code, int *status,
                       uint8_t **bytes, uint32_t *length) {
    *bytes = nullptr;
    *length = 0;
    if (!readReplyHeader(c, category, code, status)) return 0;
    char *data = nullptr;
    // A limit set to 0 is passed on as 1 byte, so a plain 0 never reaches readPEStringSized from
    // here.
    uint32_t n = 0;
    // readPEStringSized refuses sizes over the limit before allocating.
    int ok = readPEStringSized(c, &data, &n, maxFileSize ? maxFileSize : 1);
    *bytes = (uint8_t *)data;
    *length = ok ? n : 0;
    // On failure *bytes still holds whatever the read left in data while *length is 0, so the
    // caller frees *bytes whatever the result.
    return ok;
}

int sendGenericSaveFile(LXPMConnection *c, uint8_t category, uint8_t code, uint8_t flag,
                        const char *name, const void *bytes, uint32_t length) {
    LXPMRequest *r = genericStart(c, category, code, "src/generic", __LINE__);
    if (!r || !writePEByte(r, flag) || !writePEString(r, name) ||
        !writePEBinaryString(r, bytes, length))
        return 0;
    return sendRequest(c);
}

int readGenericSaveFile(LXPMConnection *c, uint8_t category, uint8_t code, int *status) {
    return readReplyHeader(c, category, code, status);
}

int sendGenericDeleteFile(LXPMConnection *c, uint8_t category, uint8_t code, const char *name) {
    LXPMRequest *r = genericStart(c, category, code, "src/generic", __LINE__);
    if (!r || !writePEString(r, name)) return 0;
    return sendRequest(c);
}

int readGenericDeleteFile(LXPMConnection *c, uint8_t category, uint8_t code, int *status) {
    return readReplyHeader(c, category, code, status);
}

// genericStart vouches only for the connection; the tag is compared here before count and blocks
// are used.
static int goodFile(const CfgFile *f) { return f && memcmp(f->tag, "Cfil", 4) == 0; }

int sendGenericGetIniSections(LXPMConnection *c, uint8_t category, uint8_t code, const char *file,
                              const CfgFile *sections) {
    if (!goodFile(sections)) {
        debugPrintL(DEBUG_BAD_OBJECT, "Bad Object passed at %s:%d\n", "src/generic", __LINE__);
        return 0;
    }
    LXPMRequest *r = genericStart(c, category, code, "src/generic", __LINE__);
    // The count goes out ahead of the names, so the loop below must write exactly that many.
    if (!r || !writePEString(r, file) || !writePESize(r, (uint32_t)sections->count)) return 0;
    for (int i = 0; i < sections->count; i++)
        if (!writePEString(r, sections->blocks[i]->name)) return 0;
    return sendRequest(c);
}

int readGenericGetIniSections(LXPMConnection *c, uint8_t category, uint8_t code, int *status,
                              CfgFile *sections) {
    // Done before the reply head is read, so that a failure at any point leaves no old sections
    // behind.
    CFG_clearFile(sections);
    uint32_t n;
    if (!readReplyHeader(c, category, code, status) || !readPESize(c, &n)) return 0;
    // Each section is looked up as it is merged: the count is bounded as a block's entries are.
    if (n > LXPM_MAX_SECTIONS) {
        debugPrintL(DEBUG_LXPM_REPLY, "Reply of %u sections refused\n", n);
        // The refused blocks are still unread on the stream, and the next reply would take them
        // for its head, so the link is ended.
        if (LXPMGetSocket(c) >= 0) LXPMShutdown(c);
        return 0;
    }
    // Every block is read before any is merged: a reply that breaks off leaves the file empty.
    std::vector<CfgBlock *> read;
    int ok = 1;
    for (uint32_t i = 0; ok && i < n; i++) {
        CfgBlock *b = nullptr;
        ok = readPEConfigBlock(c, &b);
        // A failed read may still have handed out a block; it is kept in the vector so that the
        // loop below frees it.
        if (b) read.push_back(b);
    }
    for (CfgBlock *b : read) {
        if (ok) {
            // An appended section is a copy that keeps its flags, so they are cleared before the
            // merge.
            CFG_clearChangedFlag(b);
            CFG_addSectionToFile(sections, b);
        }
        // The merge leaves the block with its caller, so it is freed whether or not it was merged.
        CFG_freeBlock(b);
    }
    return ok;
}

int sendGenericSaveIniSections(LXPMConnection *c, uint8_t category, uint8_t code, const char *file,
                               const CfgFile *sections) {
    if (!goodFile(sections)) {
        debugPrintL(DEBUG_BAD_OBJECT, "Bad Object passed at %s:%d\n", "src/generic", __LINE__);
        return 0;
    }
    LXPMRequest *r = genericStart(c, category, code, "src/generic", __LINE__);
    // The announced count must equal the number of blocks the loop writes. With three sections
    // holding 0, 2 and 1 changed keys, 2 is announced and the first section is skipped. The
    // changed flags stay set; clearing them after a good reply is up to the caller.
    if (!r || !writePEString(r, file) ||
        !writePESize(r, (uint32_t)CFG_countChangedSections(sections)))
        return 0;
    for (int i = 0; i < sections->count; i++) {
        const CfgBlock *b = sections->blocks[i];
        if (CFG_countChangedKeys(b) > 0 && !writePEConfigBlockChanged(r, b)) return 0;
    }
    return sendRequest(c);
}

int readGenericSaveIniSections(LXPMConnection *c, uint8_t category, uint8_t code, int *status) {
    return readReplyHeader(c, category, code, status);
}

int sendGenericGetBigFiles(LXPMConnection *c, uint8_t category, uint8_t code, uint8_t compression,
                           uint32_t count, const char *const *names) {
    LXPMRequest *r = genericStart(c, category, code, "src/generic", __LINE__);
    if (!r || !writePEByte(r, compression) || !writePESize(r, count)) return 0;
    // With names NULL the loop still writes count elements, so the announced count holds.
    for (uint32_t i = 0; i < count; i++)
        if (!writePEString(r, names ? names[i] : nullptr)) return 0;
    return sendRequest(c);
}

int readGenericGetBigFiles(LXPMConnection *c, uint8_t category, uint8_t code, int *status,
                           uint8_t *compression, char **authData) {
    *authData = nullptr;
    // *compression is left untouched when the reply head fails, while *authData is NULL by then.
    return readReplyHeader(c, category, code, status) && readPEByte(c, compression) &&
           readPEString(c, authData);
}

// The caller must have started the request with genericStart; nothing is sent here.
int sendGenericFile(LXPMConnection *c, const char *path) {
    LXPMRequest *r = LXPMGetRequest(c);
    if (!r || !path) return 0;
    // Only the last path component travels: "/tmp/a.txt" goes out as "a.txt", and a path without a
    // slash goes out whole.
    const char *slash = strrchr(path, '/');
    long size = fileSize(path);
    // A file whose size cannot be had is announced as empty, and the request goes on.
    if (size < 0) size = 0;
    debugPrintL(DEBUG_LXPM_SEND, "\tSending %s, size: %d\n", path, (int)size);
    if (!writePEString(r, slash ? slash + 1 : path) || !writePESize(r, (uint32_t)size)) return 0;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    uint8_t chunk[4096];
    long left = size;
    // The size is already written, so exactly that many bytes must follow: 10000 bytes go out as
    // 4096, 4096 and 1808. Bytes added to the file meanwhile are left out.
    while (left > 0) {
        int want = left > 4096 ? 4096 : (int)left;
        int got = 0;
        // read may return less than asked, so it is repeated until the chunk is full, the file
        // ends or an error comes. With no open file nothing is read.
        while (fd >= 0 && got < want) {
            ssize_t k = read(fd, chunk + got, (size_t)(want - got));
            if (k <= 0) break;
            got += (int)k;
        }
        // whatever could not be read goes out as zero bytes, so the size stays true
        if (got < want) memset(chunk + got, 0, (size_t)(want - got));
        if (!requestWrite(r, chunk, (uint32_t)want)) {
            if (fd >= 0) close(fd);
            return 0;
        }
        left -= want;
    }
    if (fd >= 0) close(fd);
    return 1;
}

int sendGenericFileList(LXPMRequest *r, PLIST files) {
    uint32_t count = 0;
    // The count precedes the entries on the wire, hence a first walk only to count.
    for (PLIST n = files; n; n = n->next) count++;
    if (!writePEUInt(r, count)) return 0;
    for (PLIST n = files; n; n = n->next) {
        const FLE *e = (const FLE *)n->data;
        if (!writePEString(r, FLE_GetFileName(e)) || !writePEString(r, FLE_GetHash(e))) return 0;
    }
    return 1;
}

int readGenericFileList(LXPMConnection *c, PLIST *files) {
    uint32_t count;
    if (!readPEUInt(c, &count)) return 0;
    for (uint32_t i = 0; i < count; i++) {
        char *name = nullptr, *hash = nullptr;
        // The hash is not read once the name failed; both pointers start as NULL, so the frees
        // below hold in each case.
        int ok = readPEString(c, &name) && readPEString(c, &hash);
        if (ok) FILELISTaddFileToList(files, name, hash, 0, 0);
        free(name);
        free(hash);
        // Entries added before the failure stay in *files.
        if (!ok) return 0;
    }
    return 1;
}
