/*
 * Sends the category 24 session requests to the cluster manager and reads their replies. Each call
 * starts a request, writes its fields in wire order, sends it and reads the reply in the same
 * chain of conditions, so nothing is sent after a failed write and no field is read after a failed
 * read. Resume and join differ only in their code and share one helper. A result of 1 says that
 * the reply arrived complete; whether the session was granted is told by the status. Auth tokens
 * are handed to the caller but kept out of the traces.
 */
#include "src/cmproxy.h"

#include <stdlib.h>
#include <string.h>

#include "foundation/debug.h"
#include "src/generic.h"

// The out pointers are nulled before anything can fail, so after a return of 0 the caller can tell
// which ones were filled. Either user file may be null as far as the trace is concerned, which
// then shows an empty text.
int LXPMCMLaunch(LXPMConnection *c, int dontCheckSuspended, int dontCheckReuse,
                 const UserFile *xdeskset, const UserFile *xrunspec, const char *targetServer,
                 const char *forwardedFrom, int *status, uint16_t *display, char **proxyManager,
                 UserFile **serverProfile, char **authToken) {
    *proxyManager = *authToken = nullptr;
    *serverProfile = nullptr;
    LXPMRequest *r = genericStart(c, 24, 1, "src/cmproxy", __LINE__);
    if (!r) return 0;
    // Any nonzero argument counts as set. Both set gives 3, only dontCheckReuse gives 2.
    uint8_t flags = (uint8_t)((dontCheckSuspended ? 0x01 : 0) | (dontCheckReuse ? 0x02 : 0));
    debugPrintL(DEBUG_LXPM_SEND,
                "LXPMCMLaunch (24,1)\n\tflags: %u\n\tXdeskset: %s\n\tXrunspec: %s\n"
                "\ttarget: %s\n\tforwarded from: %s\n",
                flags, xdeskset && xdeskset->csv ? xdeskset->csv : "",
                xrunspec && xrunspec->csv ? xrunspec->csv : "", targetServer ? targetServer : "",
                forwardedFrom ? forwardedFrom : "");
    uint8_t replyFlags;
    // The second byte is a constant 0 that still has its place in the request. In the reply,
    // replyFlags is read only to reach the display number behind it; dropping that read would
    // shift every later field by one byte.
    if (!writePEByte(r, flags) || !writePEByte(r, 0) || !writePEUserFile(r, xdeskset) ||
        !writePEUserFile(r, xrunspec) || !writePEString(r, targetServer) ||
        !writePEString(r, forwardedFrom) || !sendRequest(c) ||
        !readReplyHeader(c, 24, 1, status) || !readPEByte(c, &replyFlags) ||
        !readPEUShort(c, display) || !readPEString(c, proxyManager) ||
        !readPEUserFile(c, serverProfile) || !readPEString(c, authToken))
        return 0;
    // The auth token is deliberately absent here; the proxy manager and the profile text are
    // enough to follow a launch.
    debugPrintL(DEBUG_LXPM_REPLY,
                "LXPMCMLaunch (24,1) reply\n\tstatus: %d\n\tdisplay: %u\n\tproxy manager: %s\n"
                "\tprofile: %s\n",
                *status, *display, *proxyManager, (*serverProfile)->csv);
    return 1;
}

// Resume and join share their shape.
static int resumeOrJoin(LXPMConnection *c, uint8_t code, const char *fn, uint16_t display,
                        const char *node, int *status, char **proxyManager, char **authToken) {
    *proxyManager = *authToken = nullptr;
    // The code selects the request, 2 for resume and 3 for join; fn only labels the traces.
    LXPMRequest *r = genericStart(c, 24, code, "src/cmproxy", __LINE__);
    if (!r) return 0;
    // A resume's node may carry the forwarding key after the host ("host/key/proxy host").
    const char *slash = node ? strchr(node, '/') : NULL;
    // Prints the host part alone, so the forwarding key stays out of the trace: "host1/abc/host2"
    // appears as "host1/...". The precision of %.*s is 5 in that case. A node without a slash is
    // printed whole, and a null one as empty text.
    debugPrintL(DEBUG_LXPM_SEND, "%s (24,%u)\n\tdisplay: %u\n\tnode: %.*s%s\n", fn, code, display,
                slash ? (int)(slash - node) : (int)strlen(node ? node : ""), node ? node : "", slash ? "/..." : "");
    uint8_t flags;
    // The full node, with any key after the slash, goes on the wire; only the trace is shortened.
    if (!writePEByte(r, 0) || !writePEUShort(r, display) || !writePEString(r, node) ||
        !sendRequest(c) || !readReplyHeader(c, 24, code, status) || !readPEByte(c, &flags) ||
        !readPEString(c, proxyManager) || !readPEString(c, authToken))
        return 0;
    debugPrintL(DEBUG_LXPM_REPLY, "%s (24,%u) reply\n\tstatus: %d\n\tflags: %u\n\tproxy manager: %s\n",
                fn, code, *status, flags, *proxyManager);
    return 1;
}

// Takes over a session by display and node; the reply names the proxy manager to contact and the
// token for it.
int LXPMCMResume(LXPMConnection *c, uint16_t display, const char *node, int *status,
                 char **proxyManager, char **authToken) {
    return resumeOrJoin(c, 2, "LXPMCMResume", display, node, status, proxyManager, authToken);
}

// Same exchange as a resume under code 3, so a change to the field order in resumeOrJoin affects
// both.
int LXPMCMShare(LXPMConnection *c, uint16_t display, const char *node, int *status,
                char **proxyManager, char **authToken) {
    return resumeOrJoin(c, 3, "LXPMCMShare", display, node, status, proxyManager, authToken);
}

// Has no Xdeskset, Xrunspec or display: the request is one flag byte and the forwarding text. The
// reply has the shape of a resume reply.
int LXPMCMPluginLaunch(LXPMConnection *c, int dontCheckSuspended, const char *forwardedFrom,
                       int *status, char **proxyManager, char **authToken) {
    *proxyManager = *authToken = nullptr;
    LXPMRequest *r = genericStart(c, 24, 4, "src/cmproxy", __LINE__);
    if (!r) return 0;
    genericTraceRequest(c, "LXPMCMPluginLaunch", 24, 4);
    // The reply's flag byte isn't passed on, but it must be consumed before the two strings.
    uint8_t flags;
    if (!writePEByte(r, dontCheckSuspended ? 1 : 0) || !writePEString(r, forwardedFrom) ||
        !sendRequest(c) || !readReplyHeader(c, 24, 4, status) || !readPEByte(c, &flags) ||
        !readPEString(c, proxyManager) || !readPEString(c, authToken))
        return 0;
    genericTraceReply("LXPMCMPluginLaunch", 24, 4, *status);
    return 1;
}

// Unlike the other requests, this one yields neither proxy manager nor token, so there is nothing
// for the caller to free. A null node or description is traced as empty text.
int LXPMCMSuspend(LXPMConnection *c, uint16_t display, const char *node, const char *description,
                  int *status) {
    LXPMRequest *r = genericStart(c, 24, 5, "src/cmproxy", __LINE__);
    if (!r) return 0;
    debugPrintL(DEBUG_LXPM_SEND, "LXPMCMSuspend (24,5)\n\tdisplay: %u\n\tnode: %s\n\tdescription: %s\n",
                display, node ? node : "", description ? description : "");
    // Read after the header as the final field of the reply and used for the trace alone.
    uint8_t flags;
    if (!writePEByte(r, 0) || !writePEUShort(r, display) || !writePEString(r, node) ||
        !writePEString(r, description) || !sendRequest(c) || !readReplyHeader(c, 24, 5, status) ||
        !readPEByte(c, &flags))
        return 0;
    debugPrintL(DEBUG_LXPM_REPLY, "LXPMCMSuspend (24,5) reply\n\tstatus: %d\n\tflags: %u\n", *status,
                flags);
    return 1;
}
