/*
 * Converts user files to and from a CSV text of owner, type, name and extra, and makes the
 * requests that list, delete, rename, copy, read and save them, plus the system font list. The CSV
 * text is what identifies a file in a request. Each request function returns 1 once the exchange
 * went through, and the server's answer is then in *status.
 */
#include "src/userfiles.h"

#include <stdlib.h>
#include <string.h>

#include "foundation/debug.h"
#include "foundation/strutil.h"
#include "src/generic.h"
#include "src/query.h"

// A null file is sent as empty text, and so is the record that ufFromCSV makes from null. A list
// request without a pattern relies on this.
static const char *csvOf(const UserFile *uf) { return uf && uf->csv ? uf->csv : ""; }

UserFile *ufFromComponents(const char *owner, int type, const char *name, const char *extra) {
    UserFile *uf = (UserFile *)calloc(1, sizeof *uf);
    if (!uf) return nullptr;
    // buildCSV takes texts, so the type letter becomes a string of one character: 'p' turns into
    // "p".
    char t[2] = {(char)type, 0};
    uf->owner = strdup(owner ? owner : "");
    uf->name = strdup(name ? name : "");
    uf->extra = strdup(extra ? extra : "");
    uf->type = type;
    uf->csv = buildCSV(4, uf->owner, t, uf->name, uf->extra);
    // Checked once for all the copies; ufFree copes with those that are missing, because free
    // accepts null.
    if (!uf->owner || !uf->name || !uf->extra || !uf->csv) {
        ufFree(uf);
        return nullptr;
    }
    // An owner of "-" marks a shared file.
    uf->shared = strcmp(uf->owner, "-") == 0;
    return uf;
}

UserFile *ufFromCSV(const char *text) {
    UserFile *uf = (UserFile *)calloc(1, sizeof *uf);
    // Null text gives a zeroed record, not a failure; null comes back only when the record itself
    // could not be allocated.
    if (!uf || !text) return uf;
    char *type = nullptr;
    unCSV(4, 0, text, &uf->owner, &type, &uf->name, &uf->extra);
    // Keeps the text as it came. Even when the type below falls back to 'p', later requests send
    // the original letter.
    uf->csv = strdup(text);
    int t = type ? type[0] : 0;
    free(type);
    // An empty or unknown type such as 'x' becomes 'p'. The test of t is needed because strchr
    // also finds the terminating NUL.
    uf->type = t && strchr("cdefgmps", t) ? t : 'p';
    if (!uf->owner || !uf->name || !uf->extra || !uf->csv) {
        ufFree(uf);
        return nullptr;
    }
    uf->shared = strcmp(uf->owner, "-") == 0;
    return uf;
}

void ufFree(UserFile *uf) {
    if (!uf) return;
    free(uf->owner);
    free(uf->name);
    free(uf->extra);
    free(uf->csv);
    free(uf);
}

// Also frees an entry whose file could not be made, since ufFree ignores null.
static void freeEntry(void *p) {
    UserFileListEntry *e = (UserFileListEntry *)p;
    ufFree(e->file);
    free(e);
}

void freeUserFileList(PLIST list) { PLIST_DeleteList(list, freeEntry); }

int writePEUserFile(LXPMRequest *r, const UserFile *uf) { return writePEString(r, csvOf(uf)); }

// On success the caller owns *uf and frees it with ufFree; on failure it is null.
int readPEUserFile(LXPMConnection *c, UserFile **uf) {
    char *text = nullptr;
    *uf = nullptr;
    int ok = readPEString(c, &text);
    if (ok) {
        *uf = ufFromCSV(text);
        ok = *uf != nullptr;
    }
    free(text);
    return ok;
}

int LXPMGetUserFileList(LXPMConnection *c, const UserFile *pattern, int extraInfo, int *status,
                        PLIST *list) {
    genericTraceRequest(c, "LXPMGetUserFileList", 25, 1);
    PLIST generic = nullptr;
    if (!sendGenericGetList(c, 25, 1, extraInfo ? 2 : 0, csvOf(pattern)) ||
        !readGenericGetList(c, 25, 1, status, &generic)) {
        // The list is freed here as well, in case elements were stored before the read failed.
        freeGenericGetList(generic);
        return 0;
    }
    genericTraceReply("LXPMGetUserFileList", 25, 1, *status);
    debugPrintGenericList(DEBUG_LXPM_REPLY, generic);
    PLIST_NODE *tail = nullptr;
    for (PLIST n = generic; n; n = n->next) {
        const GenericListElement *g = (const GenericListElement *)n->data;
        UserFileListEntry *e = (UserFileListEntry *)calloc(1, sizeof *e);
        // An entry that cannot be made or appended is left out, and the function still returns 1,
        // so the list may be shorter than the reply.
        if (!e) continue;
        e->file = ufFromCSV(g->s);
        e->u = g->u;
        // Only the lowest bit counts: 3 gives 1 and 2 gives 0.
        e->flag = g->d & 1;
        if (!e->file || !PLIST_AddToEndAt(list, &tail, e)) freeEntry(e);
    }
    freeGenericGetList(generic);
    return 1;
}

// One or two user files, then a reply without elements.
static int twoFiles(LXPMConnection *c, uint8_t code, const char *fn, const UserFile *a,
                    const UserFile *b, int both, int *status) {
    LXPMRequest *r = genericStart(c, 25, code, "src/userfiles", __LINE__);
    if (!r) return 0;
    genericTraceRequest(c, fn, 25, code);
    // The files are written in argument order, so a rename sends the old name first and a copy the
    // source first. With both at 0 the second is not written at all, where a null b would
    // otherwise go out as empty text.
    if (!writePEUserFile(r, a) || (both && !writePEUserFile(r, b)) || !sendRequest(c) ||
        !readReplyHeader(c, 25, code, status))
        return 0;
    genericTraceReply(fn, 25, code, *status);
    return 1;
}

int LXPMDeleteUserFile(LXPMConnection *c, const UserFile *file, int *status) {
    return twoFiles(c, 2, "LXPMDeleteUserFile", file, nullptr, 0, status);
}

int LXPMRenameUserFile(LXPMConnection *c, const UserFile *oldFile, const UserFile *newFile,
                       int *status) {
    return twoFiles(c, 3, "LXPMRenameUserFile", oldFile, newFile, 1, status);
}

int LXPMCopyUserFile(LXPMConnection *c, const UserFile *source, const UserFile *dest, int *status) {
    return twoFiles(c, 4, "LXPMCopyUserFile", source, dest, 1, status);
}

int sendLXPMGetUserFileIniSections(LXPMConnection *c, const UserFile *file, const CfgFile *sections) {
    genericTraceRequest(c, "LXPMGetUserFileIniSections", 25, 5);
    CFG_debugPrintFile(sections, DEBUG_LXPM_SEND);
    return sendGenericGetIniSections(c, 25, 5, csvOf(file), sections);
}

int readLXPMGetUserFileIniSections(LXPMConnection *c, CfgFile *sections, int *status) {
    if (!readGenericGetIniSections(c, 25, 5, status, sections)) return 0;
    genericTraceReply("LXPMGetUserFileIniSections", 25, 5, *status);
    CFG_debugPrintFile(sections, DEBUG_LXPM_REPLY);
    return 1;
}

// sections serves both ways: it is sent as the request and then handed to the reader for the
// reply, so the caller's request content should not be relied on afterwards.
int LXPMGetUserFileIniSections(LXPMConnection *c, const UserFile *file, CfgFile *sections,
                               int *status) {
    if (!sendLXPMGetUserFileIniSections(c, file, sections)) {
        CFG_clearFile(sections);  // a failed request leaves the file empty as well
        return 0;
    }
    return readLXPMGetUserFileIniSections(c, sections, status);
}

int sendLXPMSaveUserFileIniSections(LXPMConnection *c, const UserFile *file,
                                    const CfgFile *sections) {
    genericTraceRequest(c, "LXPMSaveUserFileIniSections", 25, 6);
    CFG_debugPrintFile(sections, DEBUG_LXPM_SEND);
    return sendGenericSaveIniSections(c, 25, 6, csvOf(file), sections);
}

int readLXPMSaveUserFileIniSections(LXPMConnection *c, int *status) {
    if (!readGenericSaveIniSections(c, 25, 6, status)) return 0;
    genericTraceReply("LXPMSaveUserFileIniSections", 25, 6, *status);
    return 1;
}

int LXPMSaveUserFileIniSections(LXPMConnection *c, const UserFile *file, const CfgFile *sections,
                                int *status) {
    return sendLXPMSaveUserFileIniSections(c, file, sections) &&
           readLXPMSaveUserFileIniSections(c, status);
}

int LXPMGetUserFile(LXPMConnection *c, const UserFile *file, int *status, uint32_t *length,
                    uint8_t **bytes) {
    *bytes = nullptr;
    *length = 0;
    genericTraceRequest(c, "LXPMGetUserFile", 25, 7);
    // Both outputs are already cleared, so a caller finds null and 0 if the request cannot be
    // sent.
    if (!sendGenericGetFile(c, 25, 7, csvOf(file)) ||
        !readGenericGetFile(c, 25, 7, status, bytes, length))
        return 0;
    genericTraceReply("LXPMGetUserFile", 25, 7, *status);
    return 1;
}

int LXPMSaveUserFile(LXPMConnection *c, const UserFile *file, int overwrite, uint32_t length,
                     const void *bytes, int *status) {
    genericTraceRequest(c, "LXPMSaveUserFile", 25, 8);
    // Any nonzero overwrite is sent as 1.
    if (!sendGenericSaveFile(c, 25, 8, overwrite ? 1 : 0, csvOf(file), bytes, length) ||
        !readGenericSaveFile(c, 25, 8, status))
        return 0;
    genericTraceReply("LXPMSaveUserFile", 25, 8, *status);
    return 1;
}

int sendLXPMGetSystemFonts(LXPMConnection *c) {
    genericTraceRequest(c, "LXPMGetSystemFonts", 19, 16);
    return sendGenericGetList(c, 19, 16, 0, "");
}

// The elements are handed over as generic ones, not converted to typed records, so
// freeGenericGetList is the function that matches them.
int readLXPMGetSystemFonts(LXPMConnection *c, int *status, PLIST *list) {
    if (!readGenericGetList(c, 19, 16, status, list)) return 0;
    genericTraceReply("LXPMGetSystemFonts", 19, 16, *status);
    debugPrintGenericList(DEBUG_LXPM_REPLY, *list);
    return 1;
}

int LXPMGetSystemFonts(LXPMConnection *c, int *status, PLIST *list) {
    return sendLXPMGetSystemFonts(c) && readLXPMGetSystemFonts(c, status, list);
}
