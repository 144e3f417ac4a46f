// The connection manager's login and its request wrappers against a server answering as it
// likes: byte 0 and 1 pick two requests, byte 2 the login's options (bit 4: the last segment
// is also the cluster's node file), and the rest is split at
// "\xF0\x0D\xF0\x0D" into the bytes each connection the client opens receives, in the order
// opened (the login, a redirect's or a failover's, the proxy manager's): its first 4 bytes are
// the answer to the client's handshake, the rest goes over TLS (the target's own certificate,
// which the client accepts). Every TCP connection
// the client makes reaches the target's own listener and every name resolves to the loopback
// address (connect and getaddrinfo wrapped at link time), so no input reaches the network.
#include "foundation/filelist.h"
#include "foundation/pwdcipher.h"
#include "fuzz/amplify.h"
#include "fuzz/fuzz_scratch.h"
#include "fuzz/fuzzcert.h"
#include "session/config.h"
#include "session/connmgr.h"
#include "src/config.h"
#include "src/lxpmxclientprotocol.h"
#include "src/proxy.h"
#include "src/query.h"
#include "src/userfiles.h"
#include "tests/harness/fakegui.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

// Plays both ends of the conversation in one process: the main thread drives the client code,
// while a server thread accepts its connections and starts a thread for each one. The listener,
// its port and the TLS context are made once and kept for later inputs; a Server and its Conns
// last for one input. Only the accepting thread appends to the list of connections, and the main
// thread reads it after joining that thread, so the list needs no lock. Replies do not depend on
// what was asked: the order in which connections are accepted decides which bytes each one gets.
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
        // The IPv4-mapped form lets an IPv6 socket reach the IPv4 loopback address, which the
        // dual-stack listener also accepts.
        inet_pton(AF_INET6, "::ffff:127.0.0.1", &in6.sin6_addr);
        return __real_connect(fd, (struct sockaddr *)&in6, sizeof in6);
    }
    return __real_connect(fd, a, n);
}
extern "C" int __real_getaddrinfo(const char *node, const char *service, const struct addrinfo *hints,
                                  struct addrinfo **res);
// Ignores the name but still calls the real function, so the result list is one that freeaddrinfo
// can release. The service and the caller's other hints are kept, and null hints become all
// zeroes, which means any family and yields 127.0.0.1.
extern "C" int __wrap_getaddrinfo(const char *node, const char *service, const struct addrinfo *hints,
                                  struct addrinfo **res)
{
    struct addrinfo h;
    memset(&h, 0, sizeof h);
    if (hints)
        h = *hints;
    // The substituted node is a literal address, so this flag rules out a lookup.
    h.ai_flags |= AI_NUMERICHOST;
    h.ai_flags &= ~AI_CANONNAME;
    int rc = __real_getaddrinfo(h.ai_family == AF_INET6 ? "::ffff:127.0.0.1" : "127.0.0.1", service, &h, res);
    (void)node;
    return rc;
}

namespace {

SSL_CTX *s_tls;

// One accepted connection: the handshake's answer in clear, then the segment over TLS.
struct Conn {
    // Stays open when serveOne returns; the main thread closes it after joining the thread, so the
    // number cannot be reused by another descriptor while the thread still works with it.
    int fd;
    std::string bytes;
    pthread_t thread;
};

// Thread body for one connection: reads the 4-byte hello, sends the 4-byte answer, then does the
// TLS handshake and writes the rest of the segment. It neither closes the descriptor nor frees the
// Conn, on early returns as well, since both belong to the main thread.
void *serveOne(void *o)
{
    Conn *c = (Conn *)o;
    uint8_t hello[4];
    size_t got = 0;
    // TCP may deliver the hello in pieces, so it is collected until all 4 bytes are in; a close or
    // an error ends the thread.
    while (got < 4) {
        ssize_t k = recv(c->fd, hello + got, 4 - got, 0);
        if (k <= 0)
            return NULL;
        got += (size_t)k;
    }
    std::string answer = c->bytes.substr(0, 4);
    // A short segment is padded with NULs so the client always has 4 bytes to read: a segment of
    // 01 02 is answered with 01 02 00 00, and an empty one with four NULs.
    answer.resize(4, '\0');
    if (send(c->fd, answer.data(), 4, MSG_NOSIGNAL) != 4)
        return NULL;
    SSL *ssl = SSL_new(s_tls);
    if (!ssl)
        return NULL;
    SSL_set_fd(ssl, c->fd);
    if (SSL_accept(ssl) == 1) {
        // TVMXC_CMREQ_PRINT=1 prints the head of each request the client sends (for seeds)
        int print = getenv("TVMXC_CMREQ_PRINT") != NULL;
        // The reads into this buffer happen only when printing is on. Otherwise the replies are
        // written straight after the handshake and wait in the connection until the client reads
        // them.
        uint8_t req[4096];
        int k;
        if (print && (k = SSL_read(ssl, req, sizeof req)) > 0)
            fprintf(stderr, "cmreq_fuzz: request %02x %02x (%d bytes)\n", req[0], k > 1 ? req[1] : 0, k);
        size_t at = 4;
        // Starts after the 4 bytes sent in clear, so a segment of 4 bytes or fewer sends nothing
        // over TLS. Each write is capped at 16384 bytes, the most one TLS record holds: a segment
        // of 40000 bytes leaves 39996, written as 16384, 16384 and 7228.
        while (at < c->bytes.size()) {
            int k = SSL_write(ssl, c->bytes.data() + at, (int)std::min<size_t>(c->bytes.size() - at, 16384));
            if (k <= 0)
                break;
            at += (size_t)k;
        }
        SSL_shutdown(ssl);
        while (print && (k = SSL_read(ssl, req, sizeof req)) > 0)
            fprintf(stderr, "cmreq_fuzz: request %02x %02x (%d bytes)\n", req[0], k > 1 ? req[1] : 0, k);
    }
    SSL_free(ssl);
    // Ends the sending side so that a client wanting more than the segment held sees end of stream
    // instead of waiting.
    shutdown(c->fd, SHUT_WR);
    return NULL;
}

// The server: each accepted connection gets the next segment (later ones nothing).
struct Server {
    // Filled before the server thread starts and not changed afterwards, because that thread reads
    // it without a lock.
    std::vector<std::string> segments;
    std::vector<Conn *> conns;
    // Set by the main thread and polled by the server thread, hence atomic.
    std::atomic<int> done{0};
    pthread_t thread;
};

// Accepts until done is set. The main thread must join it before looking at conns or letting the
// Server, which lives on its stack, go out of scope.
void *serve(void *o)
{
    Server *s = (Server *)o;
    while (!s->done.load()) {
        struct pollfd p = {listener, POLLIN, 0};
        // The 5 ms timeout bounds how long a set done flag goes unnoticed when no client connects.
        if (poll(&p, 1, 5) <= 0)
            continue;
        int fd = accept(listener, NULL, NULL);
        if (fd < 0)
            continue;
        // The count of connections kept so far is the segment index. With two segments the third
        // connection gets an empty string. A connection whose thread fails to start is not
        // counted, so its segment goes to the next one.
        size_t i = s->conns.size();
        Conn *c = new Conn{fd, i < s->segments.size() ? s->segments[i] : std::string(), {}};
        if (pthread_create(&c->thread, NULL, serveOne, c) != 0) {
            close(fd);
            delete c;
            continue;
        }
        s->conns.push_back(c);
    }
    return NULL;
}

// Builds the server's context from the fixed certificate and key, once per process. The context
// takes its own references, so the local certificate and key can be freed at the end.
void tlsInit(void)
{
    s_tls = SSL_CTX_new(TLS_server_method());
    BIO *cb = BIO_new_mem_buf(kFuzzCertPem, -1), *kb = BIO_new_mem_buf(kFuzzKeyPem, -1);
    X509 *cert = PEM_read_bio_X509(cb, NULL, NULL, NULL);
    EVP_PKEY *key = PEM_read_bio_PrivateKey(kb, NULL, NULL, NULL);
    if (!s_tls || !cert || !key || SSL_CTX_use_certificate(s_tls, cert) != 1 ||
        SSL_CTX_use_PrivateKey(s_tls, key) != 1)
        abort();
    X509_free(cert);
    EVP_PKEY_free(key);
    BIO_free(cb);
    BIO_free(kb);
}

int acceptAny(VxwCert *, const char *) { return 1; }
void quiet(const char *, ...) {}

// Guards the list destructors against null, since a request that fails may leave its list unset.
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
    switch (which % 49) {
    case 0: r = CONNmngrGetUsersList(&l); freeList(l, freeUsersList); break;
    case 1: {
        PeACL *acl = LXPMNewPeACL();
        r = CONNmngrGetSharingACL("node", 3, acl);
        // Only an ACL that was actually received is sent back; it is freed in either case.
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
        // The section just fetched is changed and saved, so the second request carries parsed
        // server data back out.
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
    // the requests naming a file by its text ("name@group")
    case 36: r = CONNmngrSaveUserFile('p', 0, "name@grp", 1, 3, "abc"); break;
    case 37: r = CONNmngrGetUserFile('s', 1, "n", &n, &bytes); break;
    case 38: r = CONNmngrDeleteUserFile('c', 0, "x@g"); break;
    case 39: r = CONNmngrCopyRenameUserFile(0, 'm', 0, "a", 'g', 1, "b@h"); break;
    case 40: {
        CfgFile *cf = CFG_newFile();
        CFG_addEmptySectionToFile(cf, "General");
        r = CONNmngrRequestGetUserFileIniSections(1, 'c', "d@grp", cf);
        if (r == 1)
            r = CONNmngrRequestSaveUserFileIniSections(0, 'p', "prof", cf);
        CFG_freeFile(cf);
        break;
    }
    case 41: r = CONNmngrStartXrunspecLocal("run@grp", 1); break;
    case 42: r = CONNmngrStartForwardedXrunspec(g, 2, "text"); break;
    case 43: {
        TvmConnection c;
        memset(&c, 0, sizeof c);
        // The record points at string literals, so it must not be handed to a function that frees
        // its fields; only own and group, which the call fills in, are freed here.
        c.xdesksetName = (char *)"desk@team";
        c.xrunspecName = (char *)"run";
        c.xrunspecOwn = (char *)"run";
        char *own = NULL, *group = NULL;
        for (int x = 0; x < 2; x++) {
            if (CONNmngrRecordFile(&c, x, &own, &group)) {
                free(own);
                free(group);
            }
        }
        for (int letter : {'c', 'd', 'e', 'f', 'g', 'm', 'p', 's', 'z'}) {
            // Bit 0 of the letter's code varies the numeric argument: 'c' is 99 and gives 1, 'd'
            // is 100 and gives 0. Only 'd' gets an owner and only 'e' a group.
            UserFile *u = CONNmngrBuildUserFile("f", letter == 'd' ? "o" : NULL, letter == 'e' ? "grp" : NULL, letter & 1, letter);
            free(CONNmngrFormatFilename(u));
            ufFree(u);
            CONNmngrMapLetter(letter, letter & 1);
        }
        r = CONNmngrTerminateSession(":7");
        break;
    }
    case 44: {
        PLIST out = NULL;
        r = CONNmngrCreatePM("pm");
        if (r == 1)
            r = CONNmngrRequestPluginPMLaunch("t", NULL, "a", "b", &d, &b, &port, &v, &s1, &out);
        freeList(out, FILELISTfree);
        break;
    }
    case 45: r = CONNmngrCreatePM("pm"); if (r == 1) r = CONNmngrRequestSyncProxyFiles(NULL); break;
    case 46: {
        r = CONNmngrCreatePM("pm");
        LXPMConnection *spool = r == 1 ? CONNmngrMakeSpoolSocket("auth") : NULL;
        if (spool)
            LXPMFree(spool);
        break;
    }
    case 47: r = CONNmngrCreatePM("pm"); if (r == 1) r = CONNmngrDismissJoinedSession(7) + CONNmngrStartXrunspec(g, 2, "tok"); break;
    case 48: {  // the session proxy's connection, with its key as preface
        // Tests the whole byte, not the remainder: 48 and 97 give the empty address, while 146,
        // 195 and 244 have the top bit set and give the named one.
        LXPMConnection *c = CONNmngrConnectToProxy((which & 0x80) ? "proxy.example:7000" : "", 7000, "key");
        if (c)
            LXPMFree(c);
        break;
    }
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
    // One-time setup, with the listener doubling as the "done" mark. If no scratch directory is
    // available it stays negative, and the next input tries again.
    if (listener < 0) {
        const char *dir = fuzz_scratch_dir("cmreq-fuzz");
        if (!dir)
            return 0;
        scratch = dir;
        listener = socket(AF_INET6, SOCK_STREAM, 0);
        int no = 0;
        // Turning V6ONLY off lets this one socket take both the IPv4 and the IPv6 connects that
        // the wrapper redirects.
        setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
        struct sockaddr_in6 a;
        memset(&a, 0, sizeof a);
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_any;
        socklen_t len = sizeof a;
        // The zeroed port asks the system for a free one, and getsockname reads back which it
        // chose, so parallel processes do not collide.
        if (bind(listener, (struct sockaddr *)&a, sizeof a) || listen(listener, 16) ||
            getsockname(listener, (struct sockaddr *)&a, &len))
            abort();
        listenPort = ntohs(a.sin6_port);
        setenv("HOME", dir, 1);
        CONFIGtempRoot = strdup(dir);
        if (!CONFIGinit("tvmxc"))
            abort();
        fakegui::install();
        signal(SIGPIPE, SIG_IGN);  // as the program does
        int loaded = 0;
        if (!LXPMInit("libssl.so.3", "libcrypto.so.3", &loaded, quiet, quiet, acceptAny, 1) || !loaded)
            abort();
        CONFIGsetSSLAvailable(1);
        tlsInit();
        PWD_SetKey(PWD_AES, "0123456789abcdefghijkl");
        PWD_SetKey(PWD_OLDSTYLE, "abcdefghijklmnopqrstuvwxyz01234567");
    }
    // Checked before ampBegin, so each begin has its matching end. An input of exactly 3 bytes
    // goes on with a single empty segment.
    if (size < 3)
        return 0;
    ampBegin("cmreq_fuzz");
    ampPeer(size);
    Server s;
    static const char sep[] = "\xF0\x0D\xF0\x0D";
    std::string rest((const char *)data + 3, size - 3);
    // Splits on the 4-byte separator, keeping empty pieces: "AB", separator, "CD" is cut at 2,
    // resumes at 6 and gives two segments, and a trailing separator adds an empty last one. There
    // is always at least one segment, which the back() call below relies on.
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
    // The file must be in place before the login that may read it. The segment also stays in the
    // list, so a connection can still receive the same bytes.
    if (flags & 16) {  // the last segment is the cluster's node file, for a fail-over
        char *path = CONNmngrClusterFilePath();
        FILE *f = path ? fopen(path, "wb") : NULL;
        if (f) {
            fwrite(s.segments.back().data(), 1, s.segments.back().size(), f);
            fclose(f);
        }
        free(path);
    }
    fakegui::State &gs = fakegui::state();
    // Queued before the login; with bit 2 set the order becomes "more", "answer", "\x01".
    gs.answers = {"answer", "\x01"};
    if (flags & 4)
        gs.answers.push_front("more");
    // always a password: a ticket login would load the system's Kerberos library
    CONNmngrSetConnInfo("cm.example", 5500, (flags & 1) ? "" : "alice", (flags & 2) ? "pw2" : "pw1");
    int ok = (flags & 8) ? CONNmngrEnsureServerConnectionNoPrompt() : CONNmngrEnsureServerConnection();
    // Requests need a successful login. A second byte of 0xFF means no second request, but as the
    // first byte it still runs one, case 10.
    if (ok == 1) {
        request(data[0]);
        if (data[1] != 0xFF)
            request(data[1]);
    }
    // what the replies left behind, as the windows read it
    char ip[64], host[256], user[256];
    CONNmngrCopyPMTexts(ip, sizeof ip, host, sizeof host);
    CONNmngrCopyServerUser(user, sizeof user);
    // Volatile, so the compiler cannot discard the sum of the results. These reads also run after
    // a failed login, which covers the state that such a login leaves.
    volatile int seen = CONNmngrConnectedToCM() + CONNmngrConnectedToPM() + CONNmngrHasPM() +
                        CONNmngrUserCanEditXdeskset() + CONNmngrUserCanEditXrunspec() +
                        CONNmngrUserCanManageShareList() + CONNmngrUserCanSuspendSession() +
                        CONNmngrUserCanResumeAnywhere() + CONNmngrServerSupportsSuspendDescription() +
                        CONNmngrServerSupportsWinVar() + (int)strlen(CONNmngrGetCMHostName());
    // Either connection may be absent, for instance when the login failed or no proxy manager was
    // asked for.
    for (LXPMConnection *c : {CONNmngrCM(), CONNmngrGetProxyObj()}) {
        if (!c)
            continue;
        char buf[256];
        // Starts as null so that it can be freed even if the call sets nothing. The texts read
        // below are only borrowed and are not freed.
        char *node = NULL;
        int nodePort = 0;
        LXPMGetHostnameBuf(c, buf, sizeof buf, 1);
        LXPMGetHostnameBuf(c, buf, sizeof buf, 0);
        LXPMGetSSLCipher(c, buf, sizeof buf);
        LXPMGetNodenameAndPortOfCluster(c, &node, &nodePort);
        free(node);
        const char *texts[] = {LXPMGetNodeName(c), LXPMGetPeerText(c), LXPMGetLocalOrigin(c)};
        for (const char *t : texts)
            seen += t ? (int)strlen(t) : 0;
        seen += LXPMisUsingSSL(c) + LXPMGetLocalPort(c) + LXPMGetServerType(c) + LXPMGetKeepAlive(c) +
                LXPMHostnameIsIP(c) + isSHHonly();
    }
    (void)seen;
    if (flags & 32)
        CONNmngrShutdownSockets();
    // The client side is reset while the server still runs. Then the accepting thread is stopped
    // and joined, which fixes the list of connections, and only after that are the connection
    // threads ended.
    CONNmngrResetForTest();
    s.done.store(1);
    pthread_join(s.thread, NULL);
    for (Conn *c : s.conns) {
        shutdown(c->fd, SHUT_RDWR);  // a server thread still waiting returns
        // Joining comes before close and delete because the thread uses both the descriptor and
        // the Conn until it returns.
        pthread_join(c->thread, NULL);
        close(c->fd);
        delete c;
    }
    // Clears the queued answers and the rest of the fake GUI's state, so the next input does not
    // inherit them.
    gs = fakegui::State();
    fuzz_scratch_clear(1);
    // Runs again after the scratch directory is cleared, so the next input starts from a newly
    // initialised configuration, as the first one did.
    CONFIGinit("tvmxc");
    ampEnd();
    return 0;
}
