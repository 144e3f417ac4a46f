// Reply decoding of every LXPM request family, and the download record stream: the first
// byte picks the request, the rest is what the server answers on a loopback connection.
#include <netinet/in.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "foundation/filelist.h"
#include "fuzz/amplify.h"
#include "fuzz/fuzz_scratch.h"
#include "fuzz/peerfeed.h"
#include "src/auth.h"
#include "src/cmproxy.h"
#include "src/generic.h"
#include "src/lxpmxclientprotocol.h"
#include "src/proxy.h"
#include "src/query.h"
#include "src/spool.h"
#include "src/user.h"
#include "src/userfiles.h"

// The first byte selects one of 26 paths: 23 send a single request and decode its reply, and 3 run
// a file transfer over the record stream. The listener, its port and the target directory are made
// once and kept, while the connection and the feed that plays the server belong to one input. The
// transfer code obtains its connection through a callback, so the connection is parked in a static
// until that callback collects it. Ownership differs between the paths: a request leaves the
// connection to the caller, a transfer takes it over.
static int listener = -1;
static int listenPort;
static const char *targetDir;  // downloads land here; emptied after each input
static LXPMConnection *streamConn;

// Returns nonzero once both the listener and the scratch directory exist. The attempt is made
// once: if bind or the directory fails after the socket was opened, targetDir stays null and every
// later input is turned away by the first line.
static int setUp(void) {
    if (listener >= 0) return targetDir != nullptr;
    listener = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(listener, (struct sockaddr *)&a, sizeof a) || listen(listener, 4) ||
        getsockname(listener, (struct sockaddr *)&a, &len))
        return 0;
    listenPort = ntohs(a.sin_port);
    targetDir = fuzz_scratch_dir("lxpm-requests-fuzz");
    return targetDir != nullptr;
}

// Reports a timer as started without keeping the callback, because stream() calls the tick
// function itself in a loop.
static unsigned int noTimer(unsigned int, int (*)(void *), void *) { return 1; }
static void noRemove(unsigned int) {}
// Grants the file request locally with a fixed string, so the input's bytes are left for the
// record stream. The string is a heap copy, not a literal.
static int okFiles(int, uint32_t, const char *const *, char **auth) {
    *auth = strdup("A");
    return LXPM_OK;
}
// Hands the parked connection to the transfer. The static is cleared first, so a non-null
// streamConn afterwards tells stream() that nobody collected the connection.
static LXPMConnection *takeStream(const char *auth) {
    LXPMConnection *c = streamConn;
    streamConn = nullptr;
    LXPMSubSocketGetFiles(c, auth);
    return c;
}
static void quiet(void *, const char *) {}
static int yes(void *, const char *) { return 1; }

static void freeStr(char *a, char *b = nullptr, char *c = nullptr) {
    free(a);
    free(b);
    free(c);
}

// Issues request number which and releases what it returned. The pointers released after the
// switch start null, so a request that fails before setting them is cleaned up the same way as one
// that succeeds. The connection is not freed here.
static void run(int which, LXPMConnection *c) {
    int st;
    VER cv, sv;
    VER_initVersion(&cv, 13, 8, 9, 991);
    char *s1 = nullptr, *s2 = nullptr, *s3 = nullptr;
    uint16_t d, port;
    CfgBlock *b = nullptr;
    PLIST l = nullptr;
    LXPMPermissions p;
    int prompt, i1, i2;
    // Shared by several requests, twice as an argument in cases 2 and 5, and freed once after the
    // switch, so no case may free it.
    UserFile *f = ufFromComponents(nullptr, 'p', "a.cfg", nullptr);
    switch (which) {
    case 0:
        LXPMAuthenticateUser(c, &cv, "u", "pw", 0, &st, &sv, &s1, &p, &prompt, &s2, nullptr);
        break;
    case 1:
        LXPMAuthenticateResponse(c, 2, "x", &st, &s1, &p, &prompt, &s2);
        break;
    case 2: {
        // Freed inside the case because the shared cleanup knows only f, b and the strings.
        UserFile *prof = nullptr;
        LXPMCMLaunch(c, 1, 0, f, f, "", "", &st, &d, &s1, &prof, &s2);
        ufFree(prof);
        break;
    }
    case 3:
        LXPMCMResume(c, 1, "", &st, &s1, &s2);
        break;
    case 4:
        LXPMCMSuspend(c, 1, "", "", &st);
        break;
    case 5:
        LXPMLaunchProxy(c, f, f, "t", &cv, &st, &d, &b, &port, &sv, &s1);
        break;
    case 6:
        LXPMResume(c, 1, "t", &cv, &st, &i1, &i2, &s1, &b, &port, &s2, &sv);
        break;
    case 7:
        LXPMResetProxy(c, &st, &b);
        break;
    case 8: {
        PeACL *acl = LXPMNewPeACL();
        LXPMGetSharingACL(c, "", 1, &st, acl);
        LXPMFreePeACL(acl);
        break;
    }
    case 9:
        LXPMGetJoinedList(c, "", 1, &st, &l);
        LXPMFreeGenericList(l);
        break;
    case 10: {
        PLIST out = nullptr;
        LXPMPluginLaunchProxy(c, "t", &cv, nullptr, "", "", &st, &d, &b, &port, &sv, &s1, &out);
        FILELISTfree(out);
        break;
    }
    case 11:
        // Lists are released in their own case, since the matching free function depends on the
        // element type; cases 9 and 18 use the generic one.
        LXPMGetSuspendedProxyList(c, &st, &l);
        freeSuspendedProxyList(l);
        break;
    case 12:
        LXPMGetShareableProxyList(c, &st, &l);
        freeShareableProxyList(l);
        break;
    case 13:
        LXPMGetProxyTempFileList(c, &st, &l);
        freeServerFileList(l);
        break;
    case 14:
        LXPMGetLocalProxyList(c, &st, &l);
        freeLocalProxyList(l);
        break;
    case 15:
        LXPMGetUsersList(c, &st, &l);
        freeUsersList(l);
        break;
    case 16:
        LXPMGetNodeList(c, &st, &l);
        freeNodeList(l);
        break;
    case 17:
        LXPMGetUserFileList(c, f, 1, &st, &l);
        freeUserFileList(l);
        break;
    case 18:
        LXPMGetSystemFonts(c, &st, &l);
        LXPMFreeGenericList(l);
        break;
    case 19: {
        // The file object goes in with one empty section already present and is freed here
        // whatever status comes back.
        CfgFile *cf = CFG_newFile();
        CFG_addEmptySectionToFile(cf, "S");
        LXPMGetUserFileIniSections(c, f, cf, &st);
        CFG_freeFile(cf);
        break;
    }
    case 20: {
        uint32_t n;
        uint8_t *bytes = nullptr;
        LXPMGetUserFile(c, f, &st, &n, &bytes);
        free(bytes);
        break;
    }
    case 21: {
        uint8_t comp;
        const char *names[] = {"a"};
        LXPMGetSpoolFiles(c, 0, 1, names, &st, &comp, &s1);
        break;
    }
    case 22:
        LXPMGetSpoolFileList(c, &st, &l);
        freeServerFileList(l);
        break;
    }
    ufFree(f);
    // Only cases 5, 6, 7 and 10 can set the block. It is tested before the call, whereas free()
    // accepts the null strings below.
    if (b) CFG_freeBlock(b);
    freeStr(s1, s2, s3);
}

// Runs one download in the given mode and owns c from the start. The connection must be parked
// before the transfer starts, because takeStream may be called from then on. The host table lives
// on this stack frame, and the loop finishes the transfer before the function returns.
static void stream(int mode, const char *name, LXPMConnection *c) {
    SpoolHost h = {noTimer, noRemove, okFiles, takeStream, quiet, yes};
    SPOOLSetHost(&h);
    streamConn = c;
    const char *names[] = {"x"};
    if (SPOOLStartFilesTransfer(1, names, 1, name, targetDir, mode, nullptr, nullptr, nullptr, nullptr,
                                nullptr)) {
        // the server end is closed, so every tick makes progress until the stream fails
        while (SPOOLTimerTick(nullptr)) {
        }
    } else if (streamConn) {
        // The transfer did not start and takeStream never ran, so the connection still belongs to
        // this function.
        LXPMFree(streamConn);
        streamConn = nullptr;
    }
    fuzz_scratch_empty();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || !setUp()) return 0;
    ampBegin("lxpm_requests_fuzz");
    ampPeer(size);
    int error;
    LXPMConnection *c = LXPMConnectToHost("127.0.0.1", listenPort, LXPM_NONE, 0, nullptr, &error);
    if (!c) {
        ampEnd();
        return 0;
    }
    int server = accept(listener, nullptr, nullptr);
    if (server < 0) {
        LXPMFree(c);
        ampEnd();
        return 0;
    }
    PeerFeed feed;
    peerfeed_start(&feed, server, data + 1, size - 1);  // the reply ends where the input does
    LXPMSetIOTimeout(c, 1000);
    // Values 0 to 22 are the cases of run() and 23 to 25 become modes 0 to 2 of stream(). A first
    // byte of 51 gives 25, hence mode 2, the one mode that passes a target name; 49 gives 23, mode
    // 0 with a null name.
    int which = data[0] % 26;
    if (which < 23)
        run(which, c);
    else
        stream(which - 23, which == 25 ? "given" : nullptr, c), c = nullptr;
    // Null after a transfer, because the comma expression above clears c once stream() has taken
    // it; without that the connection could be freed twice.
    if (c) LXPMFree(c);
    peerfeed_finish(&feed);
    ampEnd();
    return 0;
}
