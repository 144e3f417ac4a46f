/*
 * Turns host texts into socket addresses and back, and opens, accepts and connects TCP sockets. A
 * text is tried against the private hosts list, then as a numeric address, and only then goes to
 * the system resolver. When the calling thread has set a wait procedure, resolver questions and
 * connect waits go through it, so the thread can do other work meanwhile. The hosts list, the
 * scope table, the text buffers and the QoS and keep-alive settings are process-wide and have no
 * lock; the two settings affect only sockets set up after they change.
 */
#include "foundation/net.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <atomic>
#include <string>

#include "foundation/process.h"
#include "foundation/strutil.h"
#include "foundation/waitnote.h"

namespace {

// Results of getIPstring, getLocalIPstring and getLocalHostName. The first two are overwritten by
// the next call of the same function.
char gPeerText[256];
char gLocalText[256];
char gLocalName[256];
// The IP_TOS value for IPv4 listeners and accepted sockets; 0 leaves the system's default.
int gQoS;
// Spreads ten keep-alive probes over this many seconds; 0 leaves the system's probe timing.
int gKeepAlive;

// Interface indexes by kind of IPv6 address, as needed for sin6_scope_id. An index of 0 means that
// no interface of that kind was found.
struct ScopeTable {
    bool ready;
    uint32_t linkLocal, siteLocal, mapped, compat;
};
ScopeTable gScopes;

// The private hosts list: empty unless LoadHostsFile is called, and then asked first.
struct HostEntry {
    // Both strings belong to the entry. addrText keeps the address as the file spelled it, since
    // look-ups compare it as text.
    char *name;
    char *addrText;
    SocketAddress addr;
    HostEntry *next;
};
HostEntry *gHosts;

bool numericLookup(const char *text, SocketAddress *out);

// Matches ::ffff:0:0/96, the IPv6 form that carries an IPv4 address in its last four bytes.
bool isMapped(const uint8_t *a) {
    static const uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return memcmp(a, prefix, 12) == 0;
}

// Twelve zero bytes followed by an IPv4 address. The values 0 and 1 are left out because they are
// :: (unspecified) and ::1 (loopback).
bool isCompat(const uint8_t *a) {
    static const uint8_t zero[12] = {0};
    if (memcmp(a, zero, 12) != 0) return false;
    uint32_t v = (uint32_t)a[12] << 24 | (uint32_t)a[13] << 16 | (uint32_t)a[14] << 8 | a[15];
    return v != 0 && v != 1;
}

void InitScope() {
    if (gScopes.ready) return;
    // Set before the interfaces are read, so a failure is not retried and the indexes stay 0.
    // Interfaces that appear later are not noticed either.
    gScopes.ready = true;
    struct ifaddrs *list;
    if (getifaddrs(&list) != 0) return;
    bool haveLink = false;
    for (struct ifaddrs *i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET6) continue;
        const struct sockaddr_in6 *s = (const struct sockaddr_in6 *)i->ifa_addr;
        const uint8_t *a = s->sin6_addr.s6_addr;
        uint32_t id = if_nametoindex(i->ifa_name);
        // The mask checks the ten-bit prefix fe80::/10: a second byte of 0xbf still matches, as
        // 0xbf & 0xc0 is 0x80, while 0xc0 falls to the site-local test.
        if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) {
            // The first link-local interface in the list is kept, whereas for the other kinds a
            // later one replaces an earlier one.
            if (!haveLink) gScopes.linkLocal = id;
            haveLink = true;
        } else if (a[0] == 0xfe && (a[1] & 0xc0) == 0xc0) {
            gScopes.siteLocal = id;
        } else if (isMapped(a)) {
            gScopes.mapped = id;
        } else if (isCompat(a)) {
            gScopes.compat = id;
        }
    }
    freeifaddrs(list);
}

// Returns the length to pass to the socket calls, or 0 for a family other than IPv4 and IPv6,
// which callers take as failure. The port is given in host byte order.
socklen_t toSockaddr(const SocketAddress *a, int port, struct sockaddr_storage *ss) {
    memset(ss, 0, sizeof *ss);
    if (a->family == AF_INET) {
        struct sockaddr_in *s = (struct sockaddr_in *)ss;
        s->sin_family = AF_INET;
        s->sin_port = htons((uint16_t)port);
        memcpy(&s->sin_addr, a->addr, 4);
        return sizeof *s;
    }
    if (a->family == AF_INET6) {
        struct sockaddr_in6 *s = (struct sockaddr_in6 *)ss;
        s->sin6_family = AF_INET6;
        s->sin6_port = htons((uint16_t)port);
        memcpy(&s->sin6_addr, a->addr, 16);
        s->sin6_scope_id = a->scope;
        return sizeof *s;
    }
    return 0;
}

// Leaves a->scope as it was; inet6_pton takes the scope from the result itself. For IPv4 the
// unused twelve address bytes are zeroed.
bool fromSockaddr(const struct sockaddr *sa, SocketAddress *a) {
    if (sa->sa_family == AF_INET) {
        a->family = AF_INET;
        memset(a->addr, 0, sizeof a->addr);
        memcpy(a->addr, &((const struct sockaddr_in *)sa)->sin_addr, 4);
        return true;
    }
    if (sa->sa_family == AF_INET6) {
        a->family = AF_INET6;
        memcpy(a->addr, &((const struct sockaddr_in6 *)sa)->sin6_addr, 16);
        return true;
    }
    return false;
}

int sockPort(const struct sockaddr_storage &ss) {
    if (ss.ss_family == AF_INET) return ntohs(((const struct sockaddr_in *)&ss)->sin_port);
    if (ss.ss_family == AF_INET6) return ntohs(((const struct sockaddr_in6 *)&ss)->sin6_port);
    return -1;
}

const char *textOf(int sock, bool peer, char *buf) {
    struct sockaddr_storage ss;
    socklen_t len = sizeof ss;
    SocketAddress a;
    memset(&a, 0, sizeof a);
    int r = peer ? getpeername(sock, (struct sockaddr *)&ss, &len) : getsockname(sock, (struct sockaddr *)&ss, &len);
    if (r != 0 || !fromSockaddr((struct sockaddr *)&ss, &a) || !inet6_ntop(&a, NI_NUMERICHOST, buf, 256))
        snprintf(buf, 256, "???");
    return buf;
}

// A port text: digits only, 1 to 65535.
bool parsePort(const char *p, int *port) {
    if (!*p) return false;
    long v = 0;
    for (; *p; p++) {
        if (*p < '0' || *p > '9') return false;
        v = v * 10 + (*p - '0');
        // Checked after each digit, so a long run of digits cannot overflow v: "65536" is refused
        // at its last digit, when 6553 * 10 + 6 passes the limit.
        if (v > 65535) return false;
    }
    if (v == 0) return false;
    *port = (int)v;
    return true;
}

// Best effort: the results are ignored, and the socket keeps its previous sizes if the system
// refuses.
int setBuffers(int s) {
    int size = 32768;
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    setsockopt(s, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    return 0;
}

// Returns a non-blocking socket bound to all local addresses, or -1. It is only bound: listen() is
// left to the caller.
int listenSocket(int family, int port) {
    int s = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    setTcpNoDelay(s, 1);
    setBuffers(s);
    setNonBlocking(s, 1);
    // Has to come before bind, which is where the option takes effect.
    setReuseAddr(s, 1);
    struct sockaddr_storage ss;
    memset(&ss, 0, sizeof ss);
    socklen_t len;
    if (family == AF_INET) {
        if (gQoS) setsockopt(s, IPPROTO_IP, IP_TOS, &gQoS, sizeof gQoS);
        struct sockaddr_in *a = (struct sockaddr_in *)&ss;
        a->sin_family = AF_INET;
        a->sin_port = htons((uint16_t)port);
        a->sin_addr.s_addr = htonl(INADDR_ANY);
        len = sizeof *a;
    } else {
        int on = 1;
        // Keeps the IPv6 socket away from IPv4 traffic, so that an IPv4 listener can hold the same
        // port next to it.
        setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        struct sockaddr_in6 *a = (struct sockaddr_in6 *)&ss;
        a->sin6_family = AF_INET6;
        a->sin6_port = htons((uint16_t)port);
        a->sin6_addr = in6addr_any;
        len = sizeof *a;
    }
    if (bind(s, (struct sockaddr *)&ss, len) != 0) {
        close(s);
        return -1;
    }
    return s;
}

}  // namespace

int socketInit(void) { return 1; }
void socketExit(void) {}
void checkSendBuf(void) {}

// Gives the interface index for an address that needs one, or 0 when it needs none or none was
// found. For ff02::1 the low half of the second byte is 2, so the link-local interface is
// returned.
uint32_t FindScope(const SocketAddress *a) {
    if (!a || a->family != AF_INET6) return 0;
    InitScope();
    const uint8_t *b = a->addr;
    if (b[0] == 0xff) {
        switch (b[1] & 0x0f) {
        case 2: return gScopes.linkLocal;
        case 5: return gScopes.siteLocal;
        default: return 0;
        }
    }
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return gScopes.linkLocal;
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0) return gScopes.siteLocal;
    static const uint8_t zero[8] = {0};
    // Mapped and compatible addresses both start with eight zero bytes, so anything else is an
    // ordinary address without a scope.
    if (memcmp(b, zero, 8) != 0) return 0;
    if (isMapped(b)) return gScopes.mapped;
    if (isCompat(b)) return gScopes.compat;
    return 0;
}

// Set per thread, so one thread can have its waits served by a procedure while the others block in
// poll or in the resolver.
static thread_local NetWaitProc waitProc;

// A question to the system resolver, which may wait on name servers for seconds. With a wait
// procedure set it runs on a short-lived thread of its own whose end the procedure waits on (an
// eventfd), so that the asking thread answers meanwhile; a wait the user cancels leaves the
// thread to finish alone. What it reads and writes is its own: the last of the two frees it.
struct Lookup {
    bool reverse = false;
    std::string host;  // forward: getaddrinfo
    struct addrinfo hints;
    struct addrinfo *res = nullptr;
    struct sockaddr_storage ss;  // reverse: getnameinfo
    socklen_t len = 0;
    int flags = 0;
    char name[NI_MAXHOST + 2];
    // Reads as a failure until the look-up has stored its own result.
    int status = EAI_FAIL;
    int fd = -1;
    // Starts at 1 for the asker; lookupRun adds one for the thread.
    std::atomic<int> refs{1};
    std::atomic<int> done{0};  // set (release) once the results are written, before the eventfd
};

// Drops one reference, after which the caller must not touch l. The eventfd is closed only by the
// last holder, so a thread left behind after a cancelled wait never writes to a descriptor number
// that has been reused.
static void lookupRelease(Lookup *l) {
    if (--l->refs > 0) return;
    if (l->res) freeaddrinfo(l->res);
    if (l->fd >= 0) close(l->fd);
    delete l;
}

static void lookupWork(Lookup *l) {
    if (l->reverse)
        l->status = getnameinfo((struct sockaddr *)&l->ss, l->len, l->name, sizeof l->name, nullptr, 0, l->flags);
    else
        l->status = getaddrinfo(l->host.c_str(), nullptr, &l->hints, &l->res);
}

// The order is fixed: write the results, set done, wake the asker, then release. The reference is
// held until after the write because that still uses l->fd.
static void *lookupThread(void *p) {
    Lookup *l = (Lookup *)p;
    lookupWork(l);
    l->done.store(1, std::memory_order_release);
    uint64_t one = 1;
    if (write(l->fd, &one, sizeof one) < 0) {
        // the asker's wait ends with its own
    }
    lookupRelease(l);
    return nullptr;
}

// 1 when the look-up finished (its status set), 0 when the wait for it was cancelled.
static int lookupRun(Lookup *l) {
    if (waitProc) {
        l->fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        pthread_attr_t attr;
        pthread_t t;
        if (l->fd >= 0 && pthread_attr_init(&attr) == 0) {
            pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
            // Taken before the thread starts, since the thread may finish and release its
            // reference before pthread_create returns.
            l->refs++;
            int started = pthread_create(&t, &attr, lookupThread, l) == 0;
            pthread_attr_destroy(&attr);
            if (started) {
                for (;;) {
                    // Waits in rounds of one second. A result of 0 starts another round, while a
                    // negative one cancels: the asker leaves and the thread keeps its own
                    // reference to l.
                    int r = waitProc(l->fd, POLLIN, 1000);
                    // the results are read only once their writer's release is seen
                    if (r > 0 && l->done.load(std::memory_order_acquire)) return 1;
                    if (r < 0) return 0;
                }
            }
            // Takes back the reference of a thread that was never started. The asker still holds
            // its own, so the count cannot reach 0 here.
            l->refs--;
        }
    }
    // Without a wait procedure, or when the eventfd or the thread could not be created, the
    // question is asked right here and blocks the caller.
    lookupWork(l);
    return 1;
}

static std::atomic<int> gNameLookups;  // questions to the system resolver: names of texts, names of addresses

int netNameLookups(void) { return gNameLookups.load(); }

// Returns 1 with *addr filled, or 0. On failure only addr->scope may have changed. The family
// argument has no effect.
int inet6_pton(const char *text, int family, SocketAddress *addr) {
    (void)family;
    if (!text || !addr) return 0;
    addr->scope = 0;
    if (gHosts) {
        SocketAddress listed;
        if (FileHostNameOrIPStringToAddr(text, &listed)) {
            *addr = listed;
            addr->scope = 0;
            return 1;
        }
    }
    std::string t;
    if (text[0] == '[') {
        // getaddrinfo does not accept brackets, so "[::1]" is passed on as "::1".
        for (const char *p = text; *p; p++)
            if (*p != '[' && *p != ']') t += *p;
    } else {
        t = text;
    }
    struct addrinfo hints, *res = nullptr;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // The first try accepts numeric addresses only and so never waits for a name server.
    hints.ai_flags = AI_NUMERICHOST;
    Lookup *asked = nullptr;
    if (getaddrinfo(t.c_str(), nullptr, &hints, &res) != 0) {
        res = nullptr;
        gNameLookups++;
        // On the heap, because after a cancelled wait the look-up thread goes on using it when
        // this call has already returned.
        asked = new Lookup;
        asked->host = t;
        asked->hints = hints;
        // Replaces AI_NUMERICHOST, so that names are now looked up.
        asked->hints.ai_flags = AI_CANONNAME;
        // status may be read only if lookupRun returned 1; after a cancelled wait the thread may
        // still be writing it.
        if (!lookupRun(asked) || asked->status != 0) {
            lookupRelease(asked);
            return 0;
        }
    }
    SocketAddress found;
    memset(&found, 0, sizeof found);
    // An IPv4 result ends the search and so wins over IPv6 results listed before it. If there are
    // only IPv6 results, a later address replaces an earlier one.
    for (struct addrinfo *r = asked ? asked->res : res; r; r = r->ai_next) {
        if (r->ai_family == AF_INET) {
            fromSockaddr(r->ai_addr, &found);
            break;
        }
        if (r->ai_family == AF_INET6) {
            fromSockaddr(r->ai_addr, &found);
            uint32_t sc = ((const struct sockaddr_in6 *)r->ai_addr)->sin6_scope_id;
            if (!found.scope) found.scope = sc;
        }
    }
    // The result list of a look-up belongs to its record and goes with it. By now the chosen
    // address has been copied to found.
    if (asked)
        lookupRelease(asked);
    else
        freeaddrinfo(res);
    if (!found.family) return 0;
    // An IPv4 result carries no scope.
    if (found.family == AF_INET) found.scope = 0;
    *addr = found;
    return 1;
}

int getHostIPByName(const char *text, SocketAddress *addr) { return inet6_pton(text, 0, addr); }

// With NI_NAMEREQD it writes the host's name, which may take a resolver question; otherwise it
// writes the numeric text without one. Returns 0 when there is no text or it does not fit.
int inet6_ntop(const SocketAddress *a, int flags, char *buf, int size) {
    if (!a || !buf || size < 4) return 0;
    if (gHosts && (flags & NI_NAMEREQD)) {
        const char *n = FileAddrToHostName(a);
        if (n) {
            snprintf(buf, (size_t)size, "%s", n);
            return 1;
        }
    }
    struct sockaddr_storage ss;
    SocketAddress noScope = *a;
    noScope.scope = 0;  // the scope never appears in the text
    socklen_t len = toSockaddr(&noScope, 0, &ss);
    if (!len) return 0;
    // Numeric IPv6 text is put in brackets, so that a port can follow it without its colon being
    // mistaken for part of the address.
    bool bracket = a->family == AF_INET6 && (flags & NI_NUMERICHOST);
    // Text starts one byte later to leave room for the opening bracket. The limit of size - 2
    // covers both brackets: with 256 bytes the text has at most 253 characters, and the brackets
    // and the final zero fill the rest.
    char *at = bracket ? buf + 1 : buf;
    if (flags & NI_NAMEREQD) {
        gNameLookups++;
        Lookup *l = new Lookup;
        l->reverse = true;
        l->ss = ss;
        l->len = len;
        l->flags = flags;
        int ok = lookupRun(l) && l->status == 0 && strlen(l->name) < (size_t)(size - 2);
        if (ok) snprintf(at, (size_t)(size - 2), "%s", l->name);
        lookupRelease(l);
        if (!ok) return 0;
    } else if (getnameinfo((struct sockaddr *)&ss, len, at, (socklen_t)(size - 2), nullptr, 0, flags) != 0) {
        return 0;
    }
    if (bracket) {
        buf[0] = '[';
        size_t n = strlen(buf);
        buf[n] = ']';
        buf[n + 1] = 0;
    }
    return 1;
}

// Falls back to the numeric text when the address has no name, so a result is not proof that a
// name exists. The caller frees it.
char *getHostNameFromIP(const SocketAddress *a) {
    char buf[NI_MAXHOST + 2];
    if (inet6_ntop(a, NI_NAMEREQD, buf, sizeof buf) || inet6_ntop(a, NI_NUMERICHOST, buf, sizeof buf))
        return strdup(buf);
    return nullptr;
}

// Tries the look-up up to three times. The name comes from a reverse look-up of the address found
// and can differ from host; the caller frees it.
int resolveHostname(const char *host, char **name, SocketAddress *addr) {
    if (name) *name = nullptr;
    if (!host || !addr) return 0;
    int ok = 0;
    WAITNOTEbegin(WAITNOTE_NETWORK, "name lookup of %s", host);
    for (int i = 0; i < 3 && !ok; i++) ok = getHostIPByName(host, addr);
    if (ok && name) *name = getHostNameFromIP(addr);
    WAITNOTEend();
    return ok ? 1 : 0;
}

void inetaddrToString(const SocketAddress *a, char **text) {
    if (!text) return;
    char buf[256];
    if (a && a->family == AF_INET)
        snprintf(buf, sizeof buf, "%d.%d.%d.%d", a->addr[0], a->addr[1], a->addr[2], a->addr[3]);
    else if (!a || !inet6_ntop(a, NI_NUMERICHOST, buf, sizeof buf))
        snprintf(buf, sizeof buf, "???");
    *text = strdup(buf);
}

// Searches after the last ']' so that colons inside a bracketed address are skipped: "[::1]:80"
// gives the colon before 80 and "[::1]" gives none. An IPv6 address without brackets would be
// split at its last colon.
const char *FindPortSeperator(const char *text) {
    if (!text) return nullptr;
    const char *from = strrchr(text, ']');
    const char *c = strrchr(from ? from : text, ':');
    return c;
}

char *FindPortSeperator(char *text) {
    return const_cast<char *>(FindPortSeperator(static_cast<const char *>(text)));
}

// Cuts the port off inside the caller's text. Without a separator it returns 1 and leaves *port
// alone, so a default set beforehand stays. With a bad port it returns 0, but the text has already
// been cut.
int breakDownHostName(char *text, int *port) {
    char *sep = FindPortSeperator(text);
    if (!sep) return 1;
    *sep = 0;
    int p;
    if (!parsePort(sep + 1, &p)) return 0;
    if (port) *port = p;
    return 1;
}

// The fully qualified name from the working text (the resolved text's name, or the text).
static char *fullyQualifiedFrom(const std::string &work) {
    // A dot is taken as the sign of a full name, and the text is returned as it is, including a
    // port.
    if (work.find('.') != std::string::npos) return strdup(work.c_str());
    if (work.empty()) return nullptr;
    std::string port;
    const char *sep = FindPortSeperator(work.c_str());
    std::string hostPart = work;
    // For "web:8080" only "web" is resolved, and ":8080" is added again to the name found.
    if (sep) {
        port = sep + 1;
        hostPart.assign(work.c_str(), (size_t)(sep - work.c_str()));
    }
    SocketAddress h;
    memset(&h, 0, sizeof h);
    if (!getHostIPByName(hostPart.c_str(), &h)) return nullptr;
    char *name = getHostNameFromIP(&h);
    if (!name || !sep) return name;
    std::string r = std::string(name) + ":" + port;
    free(name);
    return strdup(r.c_str());
}

static const char *listedLongName(const char *host) {
    // The added dot makes the prefix end at a whole label: "web" becomes "web.", which fits
    // "web.lan" but not "webmail.lan".
    return gHosts ? FileShortHostNameToLongHostName((std::string(host) + ".").c_str()) : nullptr;
}

// Brackets the text of a host whose address has no name, unless it already starts with one, so
// that FindPortSeperator passes over the colons of an IPv6 address.
static std::string unnamed(const char *host) {
    return host[0] == '[' ? std::string(host) : "[" + std::string(host) + "]";
}

// Asks the hosts list, then resolves the host and looks its address up in reverse. A host that
// does not resolve goes on as its own text. The caller frees the result.
char *getFullyQualifiedHostname(const char *host) {
    if (!host) return nullptr;
    if (const char *listed = listedLongName(host)) return strdup(listed);
    SocketAddress a;
    memset(&a, 0, sizeof a);
    std::string work;
    if (!getHostIPByName(host, &a)) {
        work = host;
    } else {
        char buf[NI_MAXHOST + 2];
        work = inet6_ntop(&a, NI_NAMEREQD, buf, sizeof buf) ? std::string(buf) : unnamed(host);
    }
    return fullyQualifiedFrom(work);
}

// The same for a caller that has already done the reverse look-up: name is its result, or null if
// there was none. This saves the two look-ups at the start.
char *getFullyQualifiedHostnameNamed(const char *host, const char *name) {
    if (!host) return nullptr;
    if (const char *listed = listedLongName(host)) return strdup(listed);
    return fullyQualifiedFrom(name ? std::string(name) : unnamed(host));
}

// Two addresses without a family count as equal. The scope is not compared.
int AddressEqual(const SocketAddress *a, const SocketAddress *b) {
    if (!a || !b) return 0;
    if (a->family == 0 && b->family == 0) return 1;
    if (a->family != b->family) return 0;
    if (a->family == AF_INET) return memcmp(a->addr, b->addr, 4) == 0;
    if (a->family == AF_INET6) return memcmp(a->addr, b->addr, 16) == 0;
    return 0;
}

int _sameHosts(const char *a, const char *b, int defaultPort, int ignorePort) {
    if (!a || !b) return 0;
    // Identical texts are the same host whatever ignorePort says, since their ports are identical
    // too.
    if (stricmp(a, b) == 0) return 1;
    std::string ca(a), cb(b);
    int pa = defaultPort, pb = defaultPort;
    // Each copy is cut at its port in place, so the c_str() texts below end at the host. An
    // unreadable port makes the hosts differ.
    if (!breakDownHostName(&ca[0], &pa) || !breakDownHostName(&cb[0], &pb)) return 0;
    const char *ha = ca.c_str(), *hb = cb.c_str();
    bool portsOk = ignorePort || pa == pb;
    // Equal names settle the question without a look-up. Different names still match if they
    // resolve to the same address.
    if (stricmp(ha, hb) == 0) return portsOk;
    SocketAddress xa, xb;
    memset(&xa, 0, sizeof xa);
    memset(&xb, 0, sizeof xb);
    if (!getHostIPByName(ha, &xa) || !getHostIPByName(hb, &xb)) return 0;
    return AddressEqual(&xa, &xb) && portsOk;
}

int IsSameHostsPortsHostsPorts(const char *host1, int port1, const char *host2, int port2) {
    // Tests the ports first, because the look-ups below can be slow.
    if (port1 != port2 || !host1 || !host2) return 0;
    SocketAddress a, b;
    memset(&a, 0, sizeof a);
    memset(&b, 0, sizeof b);
    if (!getHostIPByName(host1, &a) || !getHostIPByName(host2, &b)) return 0;
    return AddressEqual(&a, &b);
}

// Keep-alive is switched on whatever the value of on, which governs only TCP_NODELAY.
int setTcpNoDelay(int s, int on) {
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    if (gKeepAlive) {
        // With gKeepAlive at 60, probing starts after 10 idle seconds and sends 10 probes 6
        // seconds apart, so a silent peer is given up after about 70 seconds.
        int idle = 10, intvl = gKeepAlive / 10, cnt = 10;
        setsockopt(s, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
        setsockopt(s, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof intvl);
        setsockopt(s, IPPROTO_TCP, TCP_KEEPCNT, &cnt, sizeof cnt);
    }
    return 0;
}

// Applies to the calling thread only; a null proc goes back to plain waiting.
void netSetWaitProc(NetWaitProc proc) { waitProc = proc; }

// Returns 1 when the descriptor is ready, 0 on timeout and -1 on error. An interrupted poll also
// gives 0, so a caller with a deadline has to check the clock and wait again.
int netWaitFd(int fd, short events, int ms) {
    if (waitProc) return waitProc(fd, events, ms);
    struct pollfd p = {fd, events, 0};
    int r = poll(&p, 1, ms);
    if (r < 0) return errno == EINTR ? 0 : -1;
    return r > 0;
}

static uint64_t netNowMs() {
    struct timespec ts;
    // The monotonic clock keeps deadlines right when the system time is changed.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

// Returns a connected socket in blocking mode, or -1. Every failure after the socket is created
// ends in the one close below.
int createConnectedSocket(const SocketAddress *addr, int port, int timeoutSeconds) {
    if (!addr || port < 1 || port > 65535) return -1;
    SocketAddress a = *addr;
    // A link-local address cannot be reached without the interface it belongs to, so a missing
    // scope is filled in.
    if (a.family == AF_INET6 && a.scope == 0) a.scope = FindScope(&a);
    struct sockaddr_storage ss;
    socklen_t len = toSockaddr(&a, port, &ss);
    if (!len) return -1;
    int s = socket(a.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    setTcpNoDelay(s, 1);
    // Non-blocking for the connect only, so that the wait for it can be limited by timeoutSeconds.
    bool ok = setNonBlocking(s, 1) >= 0;
    if (ok && connect(s, (struct sockaddr *)&ss, len) != 0) {
        ok = false;
        if (errno == EINPROGRESS) {
            // poll: the descriptor may be above FD_SETSIZE.
            uint64_t deadline = netNowMs() + (timeoutSeconds > 0 ? (uint64_t)timeoutSeconds * 1000u : 0);
            int r = 0;
            WAITNOTEbegin(WAITNOTE_NETWORK, "TCP connect to port %d", port);
            for (;;) {
                uint64_t now = netNowMs();
                int left = now < deadline ? (int)(deadline - now) : 0;
                // A result of 0 with time left means that the wait ended early, so the remaining
                // time is worked out anew. Once left is 0, this is one last check without waiting.
                r = netWaitFd(s, POLLOUT, left);
                if (r != 0 || left == 0) break;
            }
            WAITNOTEend();
            int err = 0;
            socklen_t el = sizeof err;
            // A socket also becomes writable when the connect fails, and only SO_ERROR tells the
            // two apart.
            ok = r == 1 && getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &el) == 0 && err == 0;
        }
    }
    if (ok) ok = setNonBlocking(s, 0) >= 0;
    if (!ok) {
        close(s);
        return -1;
    }
    return s;
}

// Returns 1 or -1, never 0, so the result must be compared rather than used as a truth value.
// getIP does the same for the peer.
int getLocalAddress(int sock, SocketAddress *addr) {
    struct sockaddr_storage ss;
    socklen_t len = sizeof ss;
    if (!addr || getsockname(sock, (struct sockaddr *)&ss, &len) != 0) return -1;
    return fromSockaddr((struct sockaddr *)&ss, addr) ? 1 : -1;
}

int getLocalPort(int sock) {
    struct sockaddr_storage ss;
    socklen_t len = sizeof ss;
    if (getsockname(sock, (struct sockaddr *)&ss, &len) != 0) return -1;
    return sockPort(ss);
}

int getIP(int sock, SocketAddress *addr) {
    struct sockaddr_storage ss;
    socklen_t len = sizeof ss;
    if (!addr || getpeername(sock, (struct sockaddr *)&ss, &len) != 0) return -1;
    return fromSockaddr((struct sockaddr *)&ss, addr) ? 1 : -1;
}

// Gives 0 on failure, unlike getLocalPort, which gives -1.
int getPort(int sock) {
    struct sockaddr_storage ss;
    socklen_t len = sizeof ss;
    if (getpeername(sock, (struct sockaddr *)&ss, &len) != 0) return 0;
    int p = sockPort(ss);
    return p < 0 ? 0 : p;
}

const char *getIPstring(int sock) { return textOf(sock, true, gPeerText); }
const char *getLocalIPstring(int sock) { return textOf(sock, false, gLocalText); }

char *getIPStringFromIP(const SocketAddress *addr) {
    char buf[256];
    if (!inet6_ntop(addr, NI_NUMERICHOST, buf, sizeof buf)) snprintf(buf, sizeof buf, "???");
    return strdup(buf);
}

int socketClose(int sock) { return close(sock); }

int SetQoSValue(int value) { return gQoS = value; }
int SetKeepAliveValue(int seconds) { return gKeepAlive = seconds; }

int setReuseAddr(int sock, int on) { return setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on); }

int createListenSocket(int port) { return listenSocket(AF_INET, port); }
int createListenSocket6(int port) { return listenSocket(AF_INET6, port); }

int acceptConnection(int listenSock) {
    int s;
    // Only an interrupted call is repeated. With no connection pending on a non-blocking listener
    // the result is -1.
    while ((s = accept4(listenSock, nullptr, nullptr, SOCK_CLOEXEC)) < 0 && errno == EINTR) {
    }
    if (s < 0) return -1;
    // On Linux an accepted socket does not inherit non-blocking mode from its listener, so it is
    // set again here.
    setNonBlocking(s, 1);
    setTcpNoDelay(s, 1);
    setBuffers(s);
    if (gQoS) setsockopt(s, IPPROTO_IP, IP_TOS, &gQoS, sizeof gQoS);
    return s;
}

// Tests the port by binding it for a moment on IPv4. It sets no SO_REUSEADDR and is therefore
// stricter than listenSocket, and another process may take the port right after the check.
int socketOk(int port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return 0;
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    int ok = bind(s, (struct sockaddr *)&a, sizeof a) == 0;
    close(s);
    return ok;
}

char *getLocalHostName(int sock) {
    // The name is worked out from the first socket that gives one and then reused for all later
    // calls, even for sockets with another local address.
    if (!gLocalName[0]) {
        SocketAddress a;
        memset(&a, 0, sizeof a);
        if (getLocalAddress(sock, &a) != 1) return nullptr;
        char *n = getHostNameFromIP(&a);
        if (!n) return nullptr;
        snprintf(gLocalName, sizeof gLocalName, "%s", n);
        free(n);
    }
    return strdup(gLocalName);
}

char *getLocalFullHostName(void) {
    char name[256];
    if (gethostname(name, sizeof name) != 0) return nullptr;
    // gethostname may leave a name that was cut short without its final zero.
    name[sizeof name - 1] = 0;
    char *full = getFullyQualifiedHostname(name);
    return full ? full : strdup(name);
}

// True only for ::1; an IPv4 loopback address gives 0.
int IN6ADDR_ISLOOPBACK(const SocketAddress *a) {
    static const uint8_t loop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return a && a->family == AF_INET6 && memcmp(a->addr, loop, 16) == 0;
}

// ---- private hosts list ----------------------------------------------------------------

void FileCleanHostNameList(void) {
    // Pointers handed out by the look-ups of this list point into its entries and are invalid
    // after this.
    while (gHosts) {
        HostEntry *n = gHosts->next;
        free(gHosts->name);
        free(gHosts->addrText);
        free(gHosts);
        gHosts = n;
    }
}

int FileHostNameExit(const char *name) {
    for (HostEntry *e = gHosts; name && e; e = e->next)
        if (stricmp(e->name, name) == 0) return 1;
    return 0;
}

// Finds an entry whose name begins with text, ignoring case. The result belongs to the list and
// must not be freed.
const char *FileShortHostNameToLongHostName(const char *text) {
    size_t n = text ? strlen(text) : 0;
    for (HostEntry *e = gHosts; text && e; e = e->next)
        if (strncmpi(e->name, text, (int)n) == 0) return e->name;
    return nullptr;
}

int FileHostNameOrIPStringToAddr(const char *text, SocketAddress *addr) {
    if (!text || !addr) return 0;
    std::string dotted = std::string(text) + ".";
    // Full matches are sought through the whole list before any short name, so an exact entry wins
    // wherever it stands.
    for (HostEntry *e = gHosts; e; e = e->next)
        if (stricmp(e->name, text) == 0 || strcmp(e->addrText, text) == 0) {
            *addr = e->addr;
            return 1;
        }
    for (HostEntry *e = gHosts; e; e = e->next)
        if (strstr(e->name, dotted.c_str())) {
            *addr = e->addr;
            return 1;
        }
    return 0;
}

const char *FileAddrToIPString(const SocketAddress *addr) {
    for (HostEntry *e = gHosts; addr && e; e = e->next)
        if (AddressEqual(&e->addr, addr)) return e->addrText;
    return nullptr;
}

const char *FileAddrToHostName(const SocketAddress *addr) {
    for (HostEntry *e = gHosts; addr && e; e = e->next)
        if (AddressEqual(&e->addr, addr)) return e->name;
    return nullptr;
}

// Each line holds a numeric address, blanks and a name. The old list is dropped only once the new
// file is open, so a missing file leaves it in place.
int LoadHostsFile(const char *path) {
    FILE *f = path ? fopen(path, "re") : nullptr;
    if (!f) return 0;
    FileCleanHostNameList();
    char line[256];
    while (fgets(line, sizeof line, f)) {
        line[strcspn(line, "\r\n")] = 0;
        size_t a = strcspn(line, " \t");
        if (!line[a]) continue;
        line[a] = 0;
        char *name = line + a + 1;
        name += strspn(name, " \t");
        // The first line with a given name counts; later ones are skipped.
        if (!*name || FileHostNameExit(name)) continue;
        SocketAddress addr;
        memset(&addr, 0, sizeof addr);
        // Accepts numeric addresses only, so loading never waits for a name server. It also drops
        // lines such as "# note", as "#" is not an address.
        if (!numericLookup(line, &addr)) continue;
        HostEntry *e = (HostEntry *)calloc(1, sizeof *e);
        if (!e) break;
        e->name = strdup(name);
        e->addrText = strdup(line);
        if (!e->name || !e->addrText) {
            free(e->name);
            free(e->addrText);
            free(e);
            break;
        }
        e->addr = addr;
        // New entries go to the front, so if several names share an address, FileAddrToHostName
        // returns the one loaded last.
        e->next = gHosts;
        gHosts = e;
    }
    return fclose(f);
}

// Runs "ip route get" and returns the source address that the system would use to reach addr, or
// null. IPv4 only; the caller frees the text.
char *GetBestIP(const SocketAddress *addr) {
    if (!addr || addr->family != AF_INET) return nullptr;
    char dotted[32];
    snprintf(dotted, sizeof dotted, "%d.%d.%d.%d", addr->addr[0], addr->addr[1], addr->addr[2], addr->addr[3]);
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return nullptr;
    pid_t pid = fork();
    if (pid < 0) {
        close(p[0]);
        close(p[1]);
        return nullptr;
    }
    if (pid == 0) {
        close(p[0]);
        // The copy on descriptor 1 stays open across exec, which sends the output of ip into the
        // pipe.
        dup2(p[1], 1);
        closeallfrom(3);
        char *const argv[] = {(char *)"ip", (char *)"route", (char *)"get", dotted, nullptr};
        execv("/sbin/ip", argv);
        // Reached only if execv fails. _exit skips the exit handlers and the stdio buffers copied
        // from the parent.
        _exit(1);
    }
    // The parent must close its writing end, or fgets would never see the end of the output.
    close(p[1]);
    FILE *f = fdopen(p[0], "r");
    char *result = nullptr;
    if (f) {
        char line[512];
        while (!result && fgets(line, sizeof line, f)) {
            const char *src = strstr(line, "src ");
            if (!src) continue;
            src += 4;
            size_t n = strcspn(src, " \t\r\n");
            if (n) result = strndup(src, n);
        }
        // Closed before the wait, so that a child that is still writing gets an error instead of
        // blocking on a full pipe.
        fclose(f);
    } else {
        close(p[0]);
    }
    int st;
    // Collects the child so that no zombie remains, and repeats the wait if a signal interrupts
    // it.
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return result;
}

namespace {

// Returns false for anything that is not a numeric address, without asking a name server. The
// scope of *out is left as it was.
bool numericLookup(const char *text, SocketAddress *out) {
    struct addrinfo hints, *res = nullptr;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST;
    if (getaddrinfo(text, nullptr, &hints, &res) != 0) return false;
    bool ok = res && fromSockaddr(res->ai_addr, out);
    freeaddrinfo(res);
    return ok;
}

}  // namespace
