/*
 * Turns calls into request and reply exchanges on one LXPMConnection. A call starts a request,
 * appends its elements in wire order, sends it, then reads the reply header and the reply's
 * elements in the order they arrive; the first step that fails ends the call with 0. The status
 * reported in the reply comes back separately in *status. Sharing calls build their common head
 * through sessionRequest, while the list calls at the end go through LXPMListRequest, which
 * converts generic elements to typed records. PeACL is the growable list that the access calls
 * read and write.
 */
#include "src/proxy.h"

#include <stdlib.h>
#include <string.h>

#include "foundation/buf.h"
#include "foundation/debug.h"
#include "foundation/filelist.h"
#include "foundation/files.h"
#include "foundation/net.h"
#include "src/generic.h"
#include "src/query.h"

// ---- Access lists ------------------------------------------------------------------------

PeACL *LXPMNewPeACL(void) { return (PeACL *)calloc(1, sizeof(PeACL)); }

// The list keeps its own copy of user, and a null user is stored as an empty name. Duplicates are
// not looked for, so one user can stand in the list twice. When memory or the size limit stops the
// call, the entries and count stay as they were.
void LXPMAddPeACLElement(PeACL *list, const char *user, uint8_t flag) {
    if (!list) return;
    // count is unsigned and capacity signed, so they are compared as 64-bit signed values. A new
    // list has 0 in both and therefore grows on its first entry.
    if ((int64_t)list->count >= list->capacity) {
        // doubled, so that n entries are copied O(n) times in all
        if (list->capacity > INT32_MAX / 2) return;
        // Capacity runs 0, 64, 128, 256 and so on. The test above stops the growth at 1073741824,
        // since twice that no longer fits in an int32_t.
        int32_t cap = list->capacity < 64 ? 64 : list->capacity * 2;
        // The result goes to a separate pointer because a failed realloc leaves the old block
        // allocated; list->entries must still point to it.
        PeACLEntry *e = (PeACLEntry *)realloc(list->entries, (size_t)cap * sizeof *e);
        if (!e) return;
        list->entries = e;
        list->capacity = cap;
    }
    // The name is copied before the entry is touched and count rises last, so an entry below count
    // has a name that can be freed.
    char *name = strdup(user ? user : "");
    if (!name) return;
    list->entries[list->count].flag = flag;
    list->entries[list->count].user = name;
    list->count++;
}

// The names go first, because the pointers to them lie in the entries array. A null list is
// accepted.
void LXPMFreePeACL(PeACL *list) {
    if (!list) return;
    for (uint32_t i = 0; i < list->count; i++) free(list->entries[i].user);
    free(list->entries);
    free(list);
}

void debugPrintACL(unsigned int level, const PeACL *list) {
    if (!list) return;
    for (uint32_t i = 0; i < list->count; i++)
        debugPrintL(level, "%s: %d\n", list->entries[i].user, list->entries[i].flag);
}

// The size written first must match the number of pairs that follow, as readPeACL takes its loop
// count from it. A failed write ends the element midway, and the caller must then not send the
// request.
int writePEACL(LXPMRequest *r, const PeACL *list) {
    if (!list) return writePESize(r, 0);
    if (!writePESize(r, list->count)) return 0;
    for (uint32_t i = 0; i < list->count; i++)
        if (!writePEString(r, list->entries[i].user) || !writePEByte(r, list->entries[i].flag))
            return 0;
    return 1;
}

// Appends to whatever list already holds and does not clear it first. When a read fails, the
// entries added before it stay in the list, which the caller still has to free.
int readPeACL(LXPMConnection *c, PeACL *list) {
    uint32_t n;
    if (!readPESize(c, &n)) return 0;
    // entries are appended as they arrive; the count allocates nothing by itself
    for (uint32_t i = 0; i < n; i++) {
        // Starts at null so that the free below is valid even when the string could not be read.
        char *user = nullptr;
        uint8_t flag;
        int ok = readPEString(c, &user) && readPEByte(c, &flag);
        if (ok) LXPMAddPeACLElement(list, user, flag);
        // LXPMAddPeACLElement made its own copy, so the string read here is freed in each round,
        // whether or not the flag byte followed.
        free(user);
        if (!ok) return 0;
    }
    return 1;
}

// ---- Requests ----------------------------------------------------------------------------

static int writeLocalAddress(LXPMRequest *r, LXPMConnection *c) {
    SocketAddress a;
    // Cleared first so that no indeterminate bytes are sent if getLocalAddress leaves part of the
    // structure unset.
    memset(&a, 0, sizeof a);
    int sock = LXPMGetSocket(c);
    getLocalAddress(sock, &a);
    return writePESocketAddress(r, &a, getLocalPort(sock));
}

// Gives a string that is never null, fit for a %s in the traces and for getFile, when the UserFile
// or its text is missing.
static const char *csv(const UserFile *uf) { return uf && uf->csv ? uf->csv : ""; }

int LXPMLaunchProxy(LXPMConnection *c, const UserFile *xdeskset, const UserFile *xrunspec,
                    const char *authToken, const VER *clientVersion, int *status,
                    uint16_t *display, CfgBlock **config, uint16_t *proxyPort, VER *serverVersion,
                    char **proxyKey) {
    *config = nullptr;
    *proxyKey = nullptr;
    // config and proxyKey were set to null before this point, so the caller can test them after
    // any return, including one where no request could be started.
    LXPMRequest *r = genericStart(c, 20, 5, "src/proxy", __LINE__);
    if (!r) return 0;
    debugPrintL(DEBUG_LXPM_SEND, "LXPMLaunchProxy (20,5)\n\tXdeskset: %s\n\tXrunspec: %s\n",
                csv(xdeskset), csv(xrunspec));
    // The order of the calls is the wire layout and cannot be changed on one side alone. The
    // config block is read before the port, version and key, so a 0 return can leave *config
    // already filled. The other outputs hold reply values only once their own read has succeeded.
    if (!writePEByte(r, 2) || !writePEUserFile(r, xdeskset) || !writePEUserFile(r, xrunspec) ||
        !writePEString(r, authToken) || !writeLocalAddress(r, c) ||
        !writePEVersion(r, clientVersion) || !sendRequest(c) ||
        !readReplyHeader(c, 20, 5, status) || !readPEUShort(c, display) ||
        !readPEConfigBlock(c, config) || !readPEUShort(c, proxyPort) ||
        !readPEVersion(c, serverVersion) || !readPEString(c, proxyKey))
        return 0;
    // Reached only after the last read succeeded, so the values printed here have all been set by
    // the reply.
    debugPrintL(DEBUG_LXPM_REPLY, "LXPMLaunchProxy (20,5) reply\n\tstatus: %d\n\tdisplay: %u\n"
                "\tproxy port: %u\n", *status, *display, *proxyPort);
    CFG_debugPrintBlock(*config, DEBUG_LXPM_REPLY);
    return 1;
}

// Resume and join share their shape; only the meaning of the flags differs.
static int resumeOrJoin(LXPMConnection *c, uint8_t code, const char *fn, uint16_t display,
                        const char *authToken, const VER *clientVersion, int *status,
                        uint8_t *flags, char **suspendKey, CfgBlock **config, uint16_t *proxyPort,
                        char **forwardingKey, VER *serverVersion) {
    *suspendKey = *forwardingKey = nullptr;
    *config = nullptr;
    // code is 19 from LXPMResume and 38 from LXPMShareProxy. The same value must go to
    // readReplyHeader below, so that the reply is matched to the request that was sent.
    LXPMRequest *r = genericStart(c, 20, code, "src/proxy", __LINE__);
    if (!r) return 0;
    // The trace names the public function through fn, since both callers share this body. The
    // token is sent but not printed.
    debugPrintL(DEBUG_LXPM_SEND, "%s (20,%u)\n\tdisplay: %u\n", fn, code, display);
    if (!writePEByte(r, 2) || !writePEUShort(r, display) || !writePEString(r, authToken) ||
        !writeLocalAddress(r, c) || !writePEVersion(r, clientVersion) || !sendRequest(c) ||
        !readReplyHeader(c, 20, code, status) || !readPEByte(c, flags) ||
        !readPEString(c, suspendKey) || !readPEConfigBlock(c, config) ||
        !readPEUShort(c, proxyPort) || !readPEString(c, forwardingKey) ||
        !readPEVersion(c, serverVersion))
        return 0;
    debugPrintL(DEBUG_LXPM_REPLY, "%s (20,%u) reply\n\tstatus: %d\n\tflags: %u\n\tproxy port: %u\n",
                fn, code, *status, *flags, *proxyPort);
    CFG_debugPrintBlock(*config, DEBUG_LXPM_REPLY);
    return 1;
}

int LXPMResume(LXPMConnection *c, uint16_t display, const char *authToken,
               const VER *clientVersion, int *status, int *tracing, int *sharing,
               char **suspendKey, CfgBlock **config, uint16_t *proxyPort, char **forwardingKey,
               VER *serverVersion) {
    // Starts at 0, so tracing and sharing come out as 0 if the exchange fails before the flag byte
    // is read. Bit 0 gives tracing and bit 1 gives sharing: flags 2 yields tracing 0 and sharing
    // 1, flags 3 yields 1 for both.
    uint8_t flags = 0;
    int ok = resumeOrJoin(c, 19, "LXPMResume", display, authToken, clientVersion, status, &flags,
                          suspendKey, config, proxyPort, forwardingKey, serverVersion);
    *tracing = (flags & 0x01) != 0;
    *sharing = (flags & 0x02) != 0;
    return ok;
}

int LXPMShareProxy(LXPMConnection *c, uint16_t display, const char *authToken,
                   const VER *clientVersion, int *status, int *participate, char **suspendKey,
                   CfgBlock **config, uint16_t *proxyPort, char **forwardingKey,
                   VER *serverVersion) {
    // Only bit 0 is used for a join. Flags 3 and flags 1 both give participate 1, while flags 2
    // gives 0; bit 1 does not reach the caller, unlike in LXPMResume.
    uint8_t flags = 0;
    int ok = resumeOrJoin(c, 38, "LXPMShareProxy", display, authToken, clientVersion, status,
                          &flags, suspendKey, config, proxyPort, forwardingKey, serverVersion);
    *participate = (flags & 0x01) != 0;
    return ok;
}

int LXPMResetProxy(LXPMConnection *c, int *status, CfgBlock **config) {
    *config = nullptr;
    // This request has no elements of its own, so r serves only to show that the request was
    // started, and sendRequest follows at once.
    LXPMRequest *r = genericStart(c, 20, 2, "src/proxy", __LINE__);
    if (!r) return 0;
    genericTraceRequest(c, "LXPMResetProxy", 20, 2);
    if (!sendRequest(c) || !readReplyHeader(c, 20, 2, status) || !readPEConfigBlock(c, config))
        return 0;
    genericTraceReply("LXPMResetProxy", 20, 2, *status);
    CFG_debugPrintBlock(*config, DEBUG_LXPM_REPLY);
    return 1;
}

// The reply is a header alone, so the outcome lies entirely in *status. A null node is replaced by
// an empty string for the trace only; writePEString receives the pointer as given.
int LXPMTerminateProxy(LXPMConnection *c, uint16_t display, const char *node, uint32_t sharingId,
                       int *status) {
    LXPMRequest *r = genericStart(c, 20, 3, "src/proxy", __LINE__);
    if (!r) return 0;
    debugPrintL(DEBUG_LXPM_SEND, "LXPMTerminateProxy (20,3)\n\tnode: %s\n\tdisplay: %u\n\tid: %u\n",
                node ? node : "", display, sharingId);
    if (!writePEString(r, node) || !writePEUShort(r, display) || !writePEUInt(r, sharingId) ||
        !sendRequest(c) || !readReplyHeader(c, 20, 3, status))
        return 0;
    genericTraceReply("LXPMTerminateProxy", 20, 3, *status);
    return 1;
}

int LXPMStartXrunspec(LXPMConnection *c, uint16_t display, const char *authToken,
                      const UserFile *xrunspec, int *status) {
    LXPMRequest *r = genericStart(c, 20, 65, "src/proxy", __LINE__);
    if (!r) return 0;
    debugPrintL(DEBUG_LXPM_SEND, "LXPMStartXrunspec (20,65)\n\tdisplay: %u\n\tXrunspec: %s\n",
                display, csv(xrunspec));
    // Unlike in the launch request, no leading byte is written, and the local address comes last,
    // after the Xrunspec.
    if (!writePEUShort(r, display) || !writePEString(r, authToken) ||
        !writePEUserFile(r, xrunspec) || !writeLocalAddress(r, c) || !sendRequest(c) ||
        !readReplyHeader(c, 20, 65, status))
        return 0;
    genericTraceReply("LXPMStartXrunspec", 20, 65, *status);
    return 1;
}

// The Xrunspec's CSV text names a local file; its whole text goes in place of the identity.
int LXPMStartForwardedXrunspec(LXPMConnection *c, uint16_t display, const char *authToken,
                               const UserFile *xrunspec, int *status) {
    LXPMRequest *r = genericStart(c, 20, 66, "src/proxy", __LINE__);
    if (!r) return 0;
    genericTraceRequest(c, "LXPMStartForwardedXrunspec", 20, 66);
    // getFile counts the NUL it appends: the text is every byte before it.
    DynaBuf *text = getFile(nullptr, csv(xrunspec));
    // For a file of 5 bytes length is 6, and 5 bytes are sent below. An empty file has length 1
    // and is refused here together with an unreadable one. The request started above is then left
    // unsent.
    if (!text || text->length < 2) {
        free(text);
        *status = LXPM_PM_LOCAL_FILE_UNREADABLE;
        return 0;
    }
    // The text goes out as a binary string with an explicit length, so NUL bytes inside the file
    // do not cut it short. The result is kept in ok instead of returning at once, because text
    // must be freed on both outcomes.
    int ok = writePEUShort(r, display) && writePEString(r, authToken) &&
             writePEBinaryString(r, text->data, (uint32_t)(text->length - 1)) && writeLocalAddress(r, c);
    free(text);
    if (!ok || !sendRequest(c) || !readReplyHeader(c, 20, 66, status)) return 0;
    genericTraceReply("LXPMStartForwardedXrunspec", 20, 66, *status);
    return 1;
}

// node and display head every sharing request of the cluster manager's connection.
static LXPMRequest *sessionRequest(LXPMConnection *c, uint8_t code, const char *fn,
                                   const char *node, uint16_t display) {
    // Null is returned both when the request cannot be started and when the head cannot be
    // written, so callers need a single test. Elements that belong to one request only are
    // appended by the caller to the returned request.
    LXPMRequest *r = genericStart(c, 20, code, "src/proxy", __LINE__);
    if (!r) return nullptr;
    debugPrintL(DEBUG_LXPM_SEND, "%s (20,%u)\n\tnode: %s\n\tdisplay: %u\n", fn, code,
                node ? node : "", display);
    if (!writePEString(r, node) || !writePEUShort(r, display)) return nullptr;
    return r;
}

int LXPMGetSharingACL(LXPMConnection *c, const char *node, uint16_t display, int *status,
                      PeACL *list) {
    // There is nothing to add after the head, so the request is sent directly. The received
    // entries are appended to list, which should be empty if only the reply's entries are wanted.
    if (!sessionRequest(c, 34, "LXPMGetSharingACL", node, display) || !sendRequest(c) ||
        !readReplyHeader(c, 20, 34, status) || !readPeACL(c, list))
        return 0;
    genericTraceReply("LXPMGetSharingACL", 20, 34, *status);
    debugPrintACL(DEBUG_LXPM_REPLY, list);
    return 1;
}

int LXPMSaveSharingACL(LXPMConnection *c, const char *node, uint16_t display, const PeACL *list,
                       int *status) {
    LXPMRequest *r = sessionRequest(c, 35, "LXPMSaveSharingACL", node, display);
    if (!r) return 0;
    // Traced after sessionRequest has printed the head, so the entries appear beneath the request
    // they belong to.
    debugPrintACL(DEBUG_LXPM_SEND, list);
    if (!writePEACL(r, list) || !sendRequest(c) || !readReplyHeader(c, 20, 35, status)) return 0;
    genericTraceReply("LXPMSaveSharingACL", 20, 35, *status);
    return 1;
}

int LXPMSetSharingState(LXPMConnection *c, const char *node, uint16_t display, int on, int *status) {
    LXPMRequest *r = sessionRequest(c, 36, "LXPMSetSharingState", node, display);
    // Any nonzero on becomes 1. A plain cast to a byte would turn 256 into 0 and so reverse the
    // request.
    if (!r || !writePEByte(r, on ? 1 : 0) || !sendRequest(c) || !readReplyHeader(c, 20, 36, status))
        return 0;
    genericTraceReply("LXPMSetSharingState", 20, 36, *status);
    return 1;
}

int LXPMAllowShareRequest(LXPMConnection *c, const char *requestToken, int choice, int *status) {
    LXPMRequest *r = genericStart(c, 20, 39, "src/proxy", __LINE__);
    if (!r) return 0;
    debugPrintL(DEBUG_LXPM_SEND, "LXPMAllowShareRequest (20,39)\n\tchoice: %d\n", choice);
    // choice travels as one byte, so only 0 to 255 arrive unchanged. The trace above prints the
    // choice but not the token.
    if (!writePEString(r, requestToken) || !writePEByte(r, (uint8_t)choice) || !sendRequest(c) ||
        !readReplyHeader(c, 20, 39, status))
        return 0;
    genericTraceReply("LXPMAllowShareRequest", 20, 39, *status);
    return 1;
}

int LXPMGetJoinedList(LXPMConnection *c, const char *node, uint16_t display, int *status,
                      PLIST *list) {
    // readGenericGetList takes the place of readReplyHeader here: it receives the category, code
    // and status pointer and reads the list as well.
    if (!sessionRequest(c, 40, "LXPMGetJoinedList", node, display) || !sendRequest(c) ||
        !readGenericGetList(c, 20, 40, status, list))
        return 0;
    genericTraceReply("LXPMGetJoinedList", 20, 40, *status);
    debugPrintGenericList(DEBUG_LXPM_REPLY, *list);
    return 1;
}

int LXPMPluginLaunchProxy(LXPMConnection *c, const char *authToken, const VER *clientVersion,
                          PLIST files, const char *text1, const char *text2, int *status,
                          uint16_t *display, CfgBlock **config, uint16_t *proxyPort,
                          VER *serverVersion, char **proxyKey, PLIST *filesOut) {
    *config = nullptr;
    *proxyKey = nullptr;
    LXPMRequest *r = genericStart(c, 20, 4, "src/proxy", __LINE__);
    if (!r) return 0;
    genericTraceRequest(c, "LXPMPluginLaunchProxy", 20, 4);
    // The leading byte is 0 here, where LXPMLaunchProxy writes 2. The reply has the same elements
    // in the same order as for that call, followed by a file list, which must therefore be read
    // last.
    if (!writePEByte(r, 0) || !writePEString(r, authToken) || !writeLocalAddress(r, c) ||
        !writePEVersion(r, clientVersion) || !sendGenericFileList(r, files) ||
        !writePEString(r, text1) || !writePEString(r, text2) || !sendRequest(c) ||
        !readReplyHeader(c, 20, 4, status) || !readPEUShort(c, display) ||
        !readPEConfigBlock(c, config) || !readPEUShort(c, proxyPort) ||
        !readPEVersion(c, serverVersion) || !readPEString(c, proxyKey) ||
        !readGenericFileList(c, filesOut))
        return 0;
    genericTraceReply("LXPMPluginLaunchProxy", 20, 4, *status);
    return 1;
}

int LXPMPluginSyncProxyFiles(LXPMConnection *c, PLIST files, int *status) {
    LXPMRequest *r = genericStart(c, 20, 52, "src/proxy", __LINE__);
    if (!r) return 0;
    genericTraceRequest(c, "LXPMPluginSyncProxyFiles", 20, 52);
    uint32_t count = 0;
    // The number of files precedes the files themselves, so the list is walked once to count and
    // once to send. It must not change between the two loops; an empty list sends a count of 0.
    for (PLIST n = files; n; n = n->next) count++;
    if (!writePEByte(r, 0) || !writePEUInt(r, count)) return 0;
    // A file that cannot be added ends the call before sendRequest, since the count already
    // written would no longer match.
    for (PLIST n = files; n; n = n->next)
        if (!sendGenericFile(c, FLE_GetFilePath((const FLE *)n->data))) return 0;
    if (!sendRequest(c) || !readReplyHeader(c, 20, 52, status)) return 0;
    genericTraceReply("LXPMPluginSyncProxyFiles", 20, 52, *status);
    return 1;
}

// ---- Lists -------------------------------------------------------------------------------

int LXPMListRequest(LXPMConnection *c, uint8_t category, uint8_t code, const char *function,
                    const char *pattern, int *status, PLIST *list, LXPMListConvertFn convert,
                    void (*freeRecord)(void *)) {
    // genericStart is not used on this path, so the connection's request object is checked here
    // before anything is written.
    if (!LXPMGetRequest(c)) {
        debugPrintL(DEBUG_BAD_OBJECT, "Bad Object passed at %s:%d\n", "src/proxy", __LINE__);
        return 0;
    }
    genericTraceRequest(c, function, category, code);
    // Null at the start, so the failure path has a defined list to free even when sending failed
    // and nothing was read.
    PLIST generic = nullptr;
    if (!sendGenericGetList(c, category, code, 0, pattern) ||
        !readGenericGetList(c, category, code, status, &generic)) {
        freeGenericGetList(generic);  // elements read before the failure are not converted
        return 0;
    }
    genericTraceReply(function, category, code, *status);
    debugPrintGenericList(DEBUG_LXPM_REPLY, generic);
    // Carried from one append to the next, so it has to live outside the loop and belong to this
    // list alone.
    PLIST_NODE *tail = nullptr;
    for (PLIST n = generic; n; n = n->next) {
        // A null from convert skips that element, and a record that cannot be linked is freed at
        // once. The list can thus gain fewer records than the reply had elements. convert and
        // freeRecord must deal with the same record type.
        void *rec = convert(n->data);
        if (rec && !PLIST_AddToEndAt(list, &tail, rec)) freeRecord(rec);
    }
    // The elements and their strings end here, so convert has to copy any text that its record
    // keeps.
    freeGenericGetList(generic);
    return 1;
}

// These wrappers give the converters the exact signature of LXPMListConvertFn. Casting the
// function pointers instead and calling through them would be undefined behaviour.
static void *toSuspended(const void *e) { return suspendedProxyFromElement((const GenericListElement *)e); }
static void *toShareable(const void *e) { return shareableProxyFromElement((const GenericListElement *)e); }
static void *toServerFile(const void *e) { return serverFileFromElement((const GenericListElement *)e); }
static void *toLocal(const void *e) { return localProxyFromElement((const GenericListElement *)e); }

int LXPMGetSuspendedProxyList(LXPMConnection *c, int *status, PLIST *list) {
    return LXPMListRequest(c, 20, 16, "LXPMGetSuspendedProxyList", "", status, list, toSuspended,
                           freeSuspendedProxyRecord);
}

// Uses the same record type as the suspended list; the running and suspended fields of a record
// tell the states apart.
int LXPMGetRunningProxyList(LXPMConnection *c, int *status, PLIST *list) {
    return LXPMListRequest(c, 20, 20, "LXPMGetRunningProxyList", "", status, list, toSuspended,
                           freeSuspendedProxyRecord);
}

int LXPMGetShareableProxyList(LXPMConnection *c, int *status, PLIST *list) {
    return LXPMListRequest(c, 20, 32, "LXPMGetShareableProxyList", "", status, list, toShareable,
                           freeShareableProxyRecord);
}

// The records are ServerFile, so name, size, kind and time come from serverFileFromElement.
int LXPMGetProxyTempFileList(LXPMConnection *c, int *status, PLIST *list) {
    return LXPMListRequest(c, 20, 48, "LXPMGetProxyTempFileList", "", status, list, toServerFile,
                           freeServerFileRecord);
}

int LXPMGetLocalProxyList(LXPMConnection *c, int *status, PLIST *list) {
    return LXPMListRequest(c, 20, 64, "LXPMGetLocalProxyList", "", status, list, toLocal,
                           freeLocalProxyRecord);
}
