// The connection manager's login and its request wrappers against a server answering as it
// likes: byte 0 and 1 pick two requests, byte 2 the login's options, and the rest is split at
// "\xF0\x0D\xF0\x0D" into the bytes each connection the client opens receives, in the order
// opened (the login, a redirect's or a failover's, the proxy manager's). Every TCP connection
// the client makes reaches the target's own listener and every name resolves to the loopback
// address (connect and getaddrinfo wrapped at link time), so no input reaches the network.
#include "foundation/pwdcipher.h"
#include "fuzz/amplify.h"
#include "fuzz/fuzz_scratch.h"
#include "fuzz/peerfeed.h"
#include "session/config.h"
#include "session/connmgr.h"
#include "src/config.h"
#include "src/proxy.h"
#include "src/query.h"
#include "src/userfiles.h"
#include "tests/harness/fakegui.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

static int listener = -1;
static uint16_t listenPort;

extern "C" int __real_connect(int fd, const struct sockaddr *a, socklen_t n);
extern "C" int __wrap_connect(int fd, const struct sockaddr *a, socklen_t n)
{
    if (a && a->sa_family == AF_INET && listener >= 0) {
        struct sockaddr_in in;
        memset(&in, 0, sizeof in);
        in.sin_family = AF_INET;
        in.sin_port = htons(listenPort);
        in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return __real_connect(fd, (struct sockaddr *)&in, sizeof in);
    }
    if (a && a->sa_family == AF_INET6 && listener >= 0) {
        struct sockaddr_in6 in6;
        memset(&in6, 0, sizeof in6);
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(listenPort);
        inet_pton(AF_INET6, "::ffff:127.0.0.1", &in6.sin6_addr);
        return __real_connect(fd, (struct sockaddr *)&in6, sizeof in6);
    }
    return __real_connect(fd, a, n);
}
extern "C" int __real_getaddrinfo(const char *node, const char *service, const struct addrinfo *hints,
                                  struct addrinfo **res);
extern "C" int __wrap_getaddrinfo(const char *node, const char *service, const struct addrinfo *hints,
                                  struct addrinfo **res)
{
    struct addrinfo h;
    memset(&h, 0, sizeof h);
    if (hints)
        h = *hints;
    h.ai_flags |= AI_NUMERICHOST;
    h.ai_flags &= ~AI_CANONNAME;
    int rc = __real_getaddrinfo(h.ai_family == AF_INET6 ? "::ffff:127.0.0.1" : "127.0.0.1", service, &h, res);
    (void)node;
    return rc;
}

namespace {

// The server: each accepted connection gets the next segment, then the end of its stream.
struct Server {
    std::vector<std::string> segments;
    std::vector<PeerFeed *> feeds;
    std::atomic<int> done{0};
    pthread_t thread;
};

void *serve(void *o)
{
    Server *s = (Server *)o;
    while (!s->done.load()) {
        struct pollfd p = {listener, POLLIN, 0};
        if (poll(&p, 1, 5) <= 0)
            continue;
        int fd = accept(listener, NULL, NULL);
        if (fd < 0)
            continue;
        size_t i = s->feeds.size();
        PeerFeed *f = new PeerFeed();
        s->feeds.push_back(f);
        const std::string &seg = i < s->segments.size() ? s->segments[i] : s->segments.back();
        peerfeed_start(f, fd, (const uint8_t *)seg.data(), i < s->segments.size() ? seg.size() : 0);
    }
    return NULL;
}

void freeList(PLIST l, void (*fn)(PLIST))
{
    if (l)
        fn(l);
}

// One request wrapper; the lists and texts it returns are freed.
void request(int which)
{
    PLIST l = NULL;
    char *s1 = NULL, *s2 = NULL;
    uint32_t n = 0;
    uint8_t *bytes = NULL, comp = 0;
    uint16_t d = 0, port = 0;
    VER v;
    CfgBlock *b = NULL;
    int i1 = 0, i2 = 0;
    UserFile *f = CONNmngrBuildUserFile("a.cfg", "owner", NULL, 0, 'p');
    UserFile *g = CONNmngrBuildUserFile("b.cfg", NULL, "grp", 1, 's');
    const char *names[] = {"one", "two"};
    int r = 0;
    switch (which % 36) {
    case 0: r = CONNmngrGetUsersList(&l); freeList(l, freeUsersList); break;
    case 1: {
        PeACL *acl = LXPMNewPeACL();
        r = CONNmngrGetSharingACL("node", 3, acl);
        if (acl && r == 1)
            r = CONNmngrSaveSharingACL("node", 3, acl);
        LXPMFreePeACL(acl);
        break;
    }
    case 2: r = CONNmngrGetJoinedList("node", 2, &l); freeList(l, LXPMFreeGenericList); break;
    case 3: r = CONNmngrSetSharingState("node", 2, 1); break;
    case 4: r = CONNmngrDismissJoinedSession(7); break;
    case 5: r = CONNmngrTerminateSession("node:4"); break;
    case 6: r = CONNmngrSuspendSession(":4", "desc"); break;
    case 7: r = CONNmngrGetLocalSessionsList(&l); freeList(l, freeLocalProxyList); break;
    case 8: r = CONNmngrGetRunningSessionsList(&l); freeList(l, freeLocalProxyList); break;
    case 9: r = CONNmngrGetSharableSessionsList(&l); freeList(l, freeShareableProxyList); break;
    case 10: r = CONNmngrGetSuspendedSessionsList(&l); freeList(l, freeSuspendedProxyList); break;
    case 11: r = CONNmngrSaveUserFileOf(f, 1, 3, "abc"); break;
    case 12: r = CONNmngrGetUserFileOf(g, &n, &bytes); break;
    case 13: r = CONNmngrCopyRenameUserFileOf(1, f, g); break;
    case 14: r = CONNmngrDeleteUserFileOf(g); break;
    case 15: {
        CfgFile *cf = CFG_newFile();
        CFG_addEmptySectionToFile(cf, "General");
        r = CONNmngrRequestGetUserFileIniSectionsOf(f, cf);
        if (r == 1) {
            CFG_setKey(CFG_getSection(cf, "General"), "K", "v");
            r = CONNmngrRequestSaveUserFileIniSectionsOf(f, cf);
        }
        CFG_freeFile(cf);
        break;
    }
    case 16: r = CONNmngrGetXdskFileList(&l); freeList(l, freeUserFileList); break;
    case 17: r = CONNmngrGetXrunspecFileList(&l); freeList(l, freeUserFileList); break;
    case 18: r = CONNmngrGetShareFileList(&l, "grp"); freeList(l, freeUserFileList); break;
    case 19: r = CONNmngrGetTextFileList(&l, NULL); freeList(l, freeUserFileList); break;
    case 20: r = CONNmngrGetMappingFileList(&l, "g"); freeList(l, freeUserFileList); break;
    case 21: r = CONNmngrGetSystemFonts(&l); freeList(l, LXPMFreeGenericList); break;
    case 22: r = CONNmngrStartXrunspec(g, 2, "tok"); break;
    case 23: {
        UserFile *prof = NULL;
        r = CONNmngrRequestCMLaunch(1, 0, f, g, "node:3", "from", &d, &s1, &prof, &s2);
        ufFree(prof);
        break;
    }
    case 24: r = CONNmngrRequestCMResume("node:5", "key", "proxy", &s1, &s2); break;
    case 25: r = CONNmngrRequestCMShareJoin(":5", &s1, &s2); break;
    case 26: r = CONNmngrRequestPluginCMLaunch(1, "from", &s1, &s2); break;
    case 27: r = CONNmngrAllowShareRequest("tok", 1); break;
    // the proxy manager's requests, on a connection to the next segment
    case 28: r = CONNmngrCreatePM("pm:5600"); if (r == 1) r = CONNmngrRequestPMLaunch(f, g, "t", &d, &port, &v, &b, &s1); break;
    case 29: r = CONNmngrCreatePM(":5600"); if (r == 1) r = CONNmngrRequestPMResume(3, "t", &i1, &i2, &s1, &b, &port, &s2, &v); break;
    case 30: r = CONNmngrCreatePM("pm"); if (r == 1) r = CONNmngrRequestPMShareJoin(3, "t", &i1, &s1, &b, &port, &s2, &v); break;
    case 31: r = CONNmngrCreatePM("pm"); if (r == 1) r = CONNmngrGetSpoolFiles(2, names, &comp, &s1); break;
    case 32: r = CONNmngrCreatePM("pm"); if (r == 1) { r = CONNmngrGetServerFileList(&l); freeList(l, freeServerFileList); } break;
    case 33: r = CONNmngrCreatePM("pm"); if (r == 1) { r = CONNmngrGetProxyFileList(&l); freeList(l, freeServerFileList); } break;
    case 34: r = CONNmngrCreatePM("pm"); if (r == 1) r = CONNmngrDeleteServerFile("x") + CONNmngrDeleteProxyFile("y"); break;
    case 35: r = CONNmngrCreatePM("pm"); if (r == 1) r = CONNmngrGetProxyFiles(1, names, &comp, &s1); break;
    }
    (void)r;
    free(bytes);
    free(s1);
    free(s2);
    if (b)
        CFG_freeBlock(b);
    ufFree(f);
    ufFree(g);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static std::string scratch;
    if (listener < 0) {
        const char *dir = fuzz_scratch_dir("cmreq-fuzz");
        if (!dir)
            return 0;
        scratch = dir;
        listener = socket(AF_INET6, SOCK_STREAM, 0);
        int no = 0;
        setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
        struct sockaddr_in6 a;
        memset(&a, 0, sizeof a);
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_any;
        socklen_t len = sizeof a;
        if (bind(listener, (struct sockaddr *)&a, sizeof a) || listen(listener, 16) ||
            getsockname(listener, (struct sockaddr *)&a, &len))
            abort();
        listenPort = ntohs(a.sin6_port);
        setenv("HOME", dir, 1);
        CONFIGtempRoot = strdup(dir);
        if (!CONFIGinit("tvmxc"))
            abort();
        fakegui::install();
        PWD_SetKey(PWD_AES, "0123456789abcdefghijkl");
        PWD_SetKey(PWD_OLDSTYLE, "abcdefghijklmnopqrstuvwxyz01234567");
    }
    if (size < 3)
        return 0;
    ampBegin("cmreq_fuzz");
    ampPeer(size);
    Server s;
    static const char sep[] = "\xF0\x0D\xF0\x0D";
    std::string rest((const char *)data + 3, size - 3);
    for (size_t at = 0;;) {
        size_t k = rest.find(sep, at, 4);
        s.segments.push_back(rest.substr(at, k == std::string::npos ? std::string::npos : k - at));
        if (k == std::string::npos)
            break;
        at = k + 4;
    }
    if (pthread_create(&s.thread, NULL, serve, &s) != 0)
        abort();
    int flags = data[2];
    fakegui::State &gs = fakegui::state();
    gs.answers = {"answer", "\x01"};
    if (flags & 4)
        gs.answers.push_front("more");
    CONNmngrSetConnInfo("cm.example", 5500, (flags & 1) ? "" : "alice", (flags & 2) ? "" : "pw1");
    int ok = (flags & 8) ? CONNmngrEnsureServerConnectionNoPrompt() : CONNmngrEnsureServerConnection();
    if (ok == 1) {
        request(data[0]);
        if (data[1] != 0xFF)
            request(data[1]);
    }
    CONNmngrResetForTest();
    s.done.store(1);
    pthread_join(s.thread, NULL);
    for (PeerFeed *f : s.feeds) {
        peerfeed_finish(f);
        delete f;
    }
    gs = fakegui::State();
    fuzz_scratch_clear(1);
    CONFIGinit("tvmxc");
    ampEnd();
    return 0;
}
