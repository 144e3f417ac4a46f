/*
 * Opens connections to the servers and carries bytes over them, in clear or through TLS, with each
 * transfer bounded by a deadline. LXPMConnectToHost resolves the host, connects, exchanges a
 * four-byte greeting and, when the answer or the server kind calls for it, runs the TLS handshake
 * and the certificate check. Reads and writes then wait in short slices on a non-blocking socket.
 * A failure that leaves the stream unusable sets the one-way broken flag, after which reads and
 * writes fail at once. LXPMInit must come before a TLS connection, because without its certificate
 * callback the handshake is refused.
 */
#include "src/lxpmxclientprotocol.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "foundation/debug.h"
#include "foundation/net.h"
#include "foundation/process.h"
#include "foundation/strutil.h"
#include "foundation/tls.h"
#include "foundation/tlsload.h"
#include "foundation/waitnote.h"
#include "src/protocol_elements.h"

// Process-wide and overwritten by each greeting, so it tells what the server greeted last
// announced.
int ServerUseAES256 = 1;

static const char LXPM_MODULE[] = "src/lxpmxclientprotocol";
// Four characters without a terminator: compare with memcmp, not strcmp.
static const char LXPM_TAG[4] = {'l', 'x', 'p', 'm'};

// The first bounds the TCP connect. The other two are the longest single waits before the broken
// flag is looked at again, in lxpm_wait_until and in LXPMWait.
enum { LXPM_CONNECT_SECONDS = 30, LXPM_SLICE_MS = 1000, LXPM_WAIT_SLICE_MS = 5 };

const char *pszServerTypes[5] = {"None", "Cluster Manager", "Proxy Manager", "Proxy", "???"};

// One link and all that belongs to it: the strings, the request, the TLS state and the descriptor
// are owned here and released together by lxpm_free_record.
struct LXPMConnection {
    char tag[4];
    int32_t server_type;
    // -1 while there is no socket; 0 would be a valid descriptor and would get closed.
    int32_t sock;
    VxwConn *tls;
    char *host;       // as asked for
    char *resolved;   // the peer's name from the lookup
    SocketAddress peer;
    SocketAddress local;
    int32_t port;
    int32_t local_port;
    char *origin;     // local "address:port"
    char *peer_text;  // peer "address:port"
    char *peer_ip;
    // Budget in milliseconds for one whole read or write call, or for the whole handshake, not for
    // each wait inside it.
    uint32_t io_timeout;
    // Made with the connection and reused for each request on it.
    LXPMRequest *request;
    char *cluster_node;
    int32_t cluster_port;
    int32_t keep_alive;
    int32_t broken;  // only goes 0 -> 1; read and set atomically, no lock
    uint64_t ping_due;  // monotonic ms; 0 when no ping reply is awaited
    uint8_t ping_head[3];  // the awaited reply's head as far as it came
    int32_t ping_got;
};

// Set by LXPMInit for the whole process. A missing log function silences its messages, while a
// missing certificate check refuses each TLS connection.
static LXPMLogFunc lxpm_info, lxpm_warn;
static LXPMCertCheckFunc lxpm_cert_check;
// Set only while the certificate callback runs. Being per thread, it keeps handshakes running at
// the same time from seeing each other's host.
static thread_local const char *lxpm_checked_host;
static int lxpm_ssh_only;

// The do-while makes this a single statement, which the unbraced if and else branches in
// lxpm_connect rely on.
#define LXPM_LOG(fn, ...)       \
    do {                        \
        if (fn)                 \
            fn(__VA_ARGS__);    \
    } while (0)

// Void functions pass an empty second argument, which leaves a plain return.
#define LXPM_CHECK(c, fail)                                                            \
    do {                                                                               \
        if (!lxpm_valid(c)) {                                                          \
            debugPrintL(DEBUG_BAD_OBJECT, "Bad Object passed at %s:%d\n", LXPM_MODULE, \
                        __LINE__);                                                     \
            return fail;                                                               \
        }                                                                              \
    } while (0)

static int lxpm_valid(const LXPMConnection *c)
{
    return c && memcmp(c->tag, LXPM_TAG, 4) == 0;
}

// Another thread may set the flag (LXPMShutdown) while this one waits on the socket.
static int lxpm_is_broken(const LXPMConnection *c)
{
    // Relaxed order is enough: the flag only says stop and publishes no other data.
    return __atomic_load_n(&c->broken, __ATOMIC_RELAXED);
}

static void lxpm_set_broken(LXPMConnection *c)
{
    __atomic_store_n(&c->broken, 1, __ATOMIC_RELAXED);
}

void setSSHonly(int flag)
{
    lxpm_ssh_only = flag ? 1 : 0;
}

int isSHHonly(void)
{
    return lxpm_ssh_only;
}

const char *LXPMServerTypeName(int type)
{
    return pszServerTypes[type >= 0 && type < 4 ? type : 4];
}

// Deadlines run on the monotonic clock: a wall-clock step must not cut or stall a link.
static uint64_t lxpm_now_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // 12 s and 345678901 ns give 12000 + 345 = 12345 ms.
    return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

// 1 ready (or the socket reports an error or hang-up), 0 not yet or interrupted, -1 error.
static int lxpm_ready(int fd, short events, int ms)
{
    struct pollfd p = {fd, events, 0};
    int r = poll(&p, 1, ms);
    if (r < 0)
        return errno == EINTR ? 0 : -1;
    return r > 0;
}

// A wait of a request: through the thread's wait procedure (the GUI thread's answers its
// windows meanwhile, and its Cancel ends the wait with -1).
static int lxpm_wait_ready(int fd, short events, int ms)
{
    return netWaitFd(fd, events, ms);
}

// Waits in slices of at most a second for the event until the deadline: 1 ready, 0 the
// deadline passed (or the connection broke), -1 a poll error.
static int lxpm_wait_until(LXPMConnection *c, short events, uint64_t deadline)
{
    // The loop below leaves by break and not by return, so that the note is always closed.
    WAITNOTEbegin(WAITNOTE_NETWORK, "%s %d,%d %s %s %s", (events & POLLOUT) ? "write" : "read",
                  c->request ? c->request->category : 0, c->request ? c->request->code : 0,
                  (events & POLLOUT) ? "to" : "from", LXPMServerTypeName(c->server_type),
                  c->peer_text ? c->peer_text : "");
    int r = 0;
    for (;;) {
        // Checked before each slice, so a LXPMShutdown from another thread is noticed even if the
        // poll does not wake. The result may then be 0 as for a time-out; callers test the flag to
        // tell them apart.
        if (lxpm_is_broken(c))
            break;
        uint64_t now = lxpm_now_ms();
        // A deadline already reached gives 0 without looking at the socket, even if data is there.
        if (now >= deadline)
            break;
        uint64_t left = deadline - now;
        // With 2500 ms left the waits are 1000, 1000 and 500 ms.
        r = lxpm_wait_ready(c->sock, events, left < LXPM_SLICE_MS ? (int)left : LXPM_SLICE_MS);
        if (r != 0)
            break;
    }
    WAITNOTEend();
    return r;
}

static void lxpm_set_blocking(int fd, int blocking)
{
    int fl = fcntl(fd, F_GETFL);
    if (fl >= 0)
        fcntl(fd, F_SETFL, blocking ? (fl & ~O_NONBLOCK) : (fl | O_NONBLOCK));
}

static char *lxpm_addr_port_text(const SocketAddress *a, int port)
{
    char *ip = NULL;
    inetaddrToString(a, &ip);
    if (!ip)
        return NULL;
    // The 16 extra bytes hold the colon, up to 11 characters of a 32-bit number and the
    // terminator.
    size_t n = strlen(ip) + 16;
    char *t = (char *)malloc(n);
    if (t)
        snprintf(t, n, "%s:%d", ip, port);  // an IPv6 address comes in brackets
    free(ip);
    return t;
}

int LXPMInit(const char *sslLib, const char *cryptoLib, int *loaded, LXPMLogFunc info,
             LXPMLogFunc warn, LXPMCertCheckFunc check, int disableSSLv3)
{
    VXW_SSL_Disable_SSLv3(disableSSLv3);
    int r = VXW_Init(sslLib, cryptoLib, VXW_CTX_CLIENT, NULL, NULL, NULL);
    lxpm_info = info;
    lxpm_warn = warn;
    lxpm_cert_check = check;
    if (loaded)
        *loaded = r >= 0;
    if (r < 0) {
        LXPM_LOG(lxpm_info, "Failed to initialize SSL: %s, Crypto: %s\n", sslLib ? sslLib : "",
                 cryptoLib ? cryptoLib : "");
    } else {
        char ssl[TLS_LIBNAME_SIZE], crypto[TLS_LIBNAME_SIZE];
        VXW_SSL_Get_Loaded_Libraries(ssl, crypto);
        LXPM_LOG(lxpm_info, "Loaded SSL: %s, Crypto: %s\n", ssl, crypto);
    }
    // The result is 1 even when the libraries failed to load; *loaded and the log tell the
    // difference.
    return 1;
}

static void lxpm_free_record(LXPMConnection *c)
{
    // Also used on half-built records, so each part may be missing. The TLS state goes before the
    // socket it runs on.
    if (c->tls)
        VXW_SSL_free(c->tls);
    if (c->sock >= 0)
        close(c->sock);
    freeRequest(c->request);
    free(c->host);
    free(c->resolved);
    free(c->origin);
    free(c->peer_text);
    free(c->peer_ip);
    free(c->cluster_node);
    memset(c, 0, sizeof *c);
    free(c);
}

// Runs the TLS client handshake under the connection's I/O time-out and checks the peer's
// certificate: 1 accepted, 0 refused or failed.
static int lxpm_start_tls(LXPMConnection *c, int level)
{
    VXW_SSL_Set_FIPS_Mode(level);
    VXW_Set_No_Anonymous_Cypher(1);
    // Stored in the record at once, so that the caller's lxpm_free_record releases it on each
    // failure below.
    c->tls = VXW_SSL_new(c->sock);
    if (!c->tls)
        return 0;
    // The handshake runs on the non-blocking socket, each wait bounded by the I/O time-out
    // and made through the thread's wait procedure.
    uint64_t deadline = lxpm_now_ms() + c->io_timeout;
    WAITNOTEbegin(WAITNOTE_NETWORK, "TLS handshake with %s %s", LXPMServerTypeName(c->server_type),
                  c->peer_text ? c->peer_text : "");
    int done = 0;
    for (;;) {
        int r = VXW_SSL_connect(c->tls);
        if (r > 0) {
            done = 1;
            break;
        }
        int e = VXW_SSL_get_error(c->tls, r);
        // Only want-read and want-write mean the handshake is still under way; any other result
        // ends it.
        if (e != TLSC_ERROR_WANT_READ && e != TLSC_ERROR_WANT_WRITE)
            break;
        if (lxpm_wait_until(c, e == TLSC_ERROR_WANT_WRITE ? POLLOUT : POLLIN, deadline) != 1)
            break;
    }
    WAITNOTEend();
    if (!done)
        return 0;
    VxwCert *cert = VXW_SSL_get_peer_certificate(c->tls);
    // No certificate, or no callback to judge it, counts as a refusal.
    if (!cert || !lxpm_cert_check)
        return 0;
    // A key too weak to trust is refused before anyone is asked to pin it.
    int bits = VXW_SSL_peer_cert_get_security_bits(cert);
    if (bits < VXW_MIN_SECURITY_BITS) {
        LXPM_LOG(lxpm_warn, "The server %s offers a certificate key of %d bits of security, below %d: refused",
                 c->peer_text ? c->peer_text : "", bits, (int)VXW_MIN_SECURITY_BITS);
        return 0;
    }
    // Lets the callback ask LXPMCertificateHost for the name the user asked for, besides the
    // numeric peer text it is given. Cleared right after, as the string belongs to the connection.
    lxpm_checked_host = c->host ? c->host : "";
    int ok = lxpm_cert_check(cert, c->peer_text ? c->peer_text : "") != 0;
    lxpm_checked_host = NULL;
    return ok;
}

const char *LXPMCertificateHost(void)
{
    // Outside the certificate callback this is "", never NULL. The pointer should not be kept
    // beyond the callback.
    return lxpm_checked_host ? lxpm_checked_host : "";
}

static LXPMConnection *lxpm_connect(const char *host, int port, int server_type, int want_tls, const char *preface,
                                    int *error)
{
    int dummy;
    if (!error)
        error = &dummy;
    *error = 2;
    LXPMConnection *c = (LXPMConnection *)calloc(1, sizeof *c);
    if (!c)
        return NULL;
    memcpy(c->tag, LXPM_TAG, 4);
    c->server_type = server_type;
    // Must be set before the first lxpm_free_record, which closes any descriptor from 0 up.
    c->sock = -1;
    c->port = port;
    c->local_port = -1;
    // Covers greeting, preface and handshake, and stays in force until LXPMSetIOTimeout changes
    // it.
    c->io_timeout = LXPM_CONNECT_TIMEOUT_MS;
    c->host = host ? strdup(host) : NULL;
    c->request = newRequest();
    if (!c->request || (host && !c->host)) {
        lxpm_free_record(c);
        return NULL;
    }

    if (!host || !*host || !resolveHostname(host, &c->resolved, &c->peer)) {
        LXPM_LOG(lxpm_warn, "Cannot resolve hostname %s", host ? host : "");
        lxpm_free_record(c);
        *error = 1;
        return NULL;
    }
    inetaddrToString(&c->peer, &c->peer_ip);
    const char *ip = c->peer_ip ? c->peer_ip : "???";
    // The name of the address was looked up once, just above (the numeric text when it has none).
    const char *name = c->resolved && c->peer_ip && strcmp(c->resolved, c->peer_ip) ? c->resolved : NULL;
    char *fq = getFullyQualifiedHostnameNamed(host, name);
    LXPM_LOG(lxpm_info, "Connecting to %s:%d (%s:%d).", ip, port, fq ? fq : host, port);
    free(fq);

    // A port out of range is refused before any socket is made, and then goes through the same
    // clean-up.
    if (port < 0 || port > 65535 || (c->sock = createConnectedSocket(&c->peer, port, LXPM_CONNECT_SECONDS)) < 0) {
        c->sock = -1;
        LXPM_LOG(lxpm_warn, "Socket connection to %s:%d failed.", ip, port);
        lxpm_free_record(c);
        return NULL;
    }
    // From here on the waiting is done by polling, so a TLS record that is only partly there
    // cannot hold a read past its deadline.
    lxpm_set_blocking(c->sock, 0);
    c->local_port = getLocalPort(c->sock);
    getLocalAddress(c->sock, &c->local);
    c->peer_text = lxpm_addr_port_text(&c->peer, port);
    c->origin = lxpm_addr_port_text(&c->local, c->local_port);
    LXPM_LOG(lxpm_info, "Established socket connection to %s:%d.", ip, port);

    // This kind takes no greeting and no TLS: the caller gets the bare socket connection.
    if (server_type == LXPM_NONE) {
        *error = 0;
        return c;
    }

    // Byte 0 is the server kind, byte 1 whether TLS is wanted. A proxy manager with TLS gets 2, 1,
    // 0, 0.
    uint8_t hello[4] = {0, (uint8_t)(want_tls ? 1 : 0), 0, 0};
    if (server_type == LXPM_CLUSTER_MANAGER)
        hello[0] = 1;
    else if (server_type == LXPM_PROXY_MANAGER)
        hello[0] = 2;
    else if (server_type == LXPM_PROXY || server_type == LXPM_PROXY_TLS)
        hello[0] = 4;
    uint8_t answer[4];
    if (LXPMWrite(c, hello, 4) != 4 || LXPMRead(c, answer, 4) != 4) {
        lxpm_free_record(c);
        return NULL;
    }
    // Only the first of the four answer bytes is used.
    int flags = answer[0];
    c->keep_alive = (flags & LXPM_HS_KEEPALIVE) ? 1 : 0;
    ServerUseAES256 = (flags & LXPM_HS_AES256) ? 1 : 0;
    if (!(flags & (LXPM_HS_TLS_VERSIONS | LXPM_HS_FIPS)))
        VXW_SSL_SET_TLS(0);  // the layer keeps its TLS 1.2 floor whatever this says
    setSSHonly((flags & LXPM_HS_SSH_ONLY) != 0);

    // 0 is clear, 1 TLS, 2 TLS in FIPS mode, which wins over the rest. Both managers and
    // LXPM_PROXY_TLS get TLS even if the answer does not ask for it; LXPM_PROXY gets it only when
    // the answer does.
    int level = 0;
    if (flags & LXPM_HS_FIPS)
        level = 2;
    else if ((flags & LXPM_HS_TLS) || server_type == LXPM_CLUSTER_MANAGER ||
             server_type == LXPM_PROXY_MANAGER || server_type == LXPM_PROXY_TLS)
        level = 1;
    // A caller that did not want TLS gets a failure here, not a clear link to a server that
    // requires TLS.
    if (level && !want_tls) {
        lxpm_free_record(c);
        return NULL;
    }
    // The preface goes out in clear before any TLS: the proxy expects it there. Never traced.
    if (preface && *preface) {
        int n = (int)strlen(preface);
        if (LXPMWrite(c, preface, n) != n) {
            lxpm_free_record(c);
            return NULL;
        }
    }
    // want_tls alone does not bring TLS about; LXPMisUsingSSL tells what the connection ended up
    // with.
    if (!level) {
        *error = 0;
        return c;
    }

    if (!lxpm_start_tls(c, level)) {
        if (level == 2)
            LXPM_LOG(lxpm_warn, "Failed to negotiate SSL FIPS enabled connection with %s:%d", ip, port);
        else
            LXPM_LOG(lxpm_warn, "Failed to negotiate SSL connection with %s:%d", ip, port);
        lxpm_free_record(c);
        return NULL;
    }
    char *cipher = NULL;
    VXW_SSL_get_current_name(c->tls, &cipher);
    const char *suite = cipher ? cipher : "";
    // When FIPS was asked for but is not available, the connection is kept and a warning is
    // logged.
    if (level == 2 && VXW_SSL_is_FIPS_Enable())
        LXPM_LOG(lxpm_info, "Negotiated SSL FIPS enabled connection with %s:%d, cipher suite is %s", ip,
                 port, suite);
    else if (level == 2)
        LXPM_LOG(lxpm_warn, "FIPS mode is not available; negotiated SSL connection with %s:%d, cipher suite is %s",
                 ip, port, suite);
    else
        LXPM_LOG(lxpm_info, "Negotiated SSL connection with %s:%d, cipher suite is %s", ip, port, suite);
    // suite may point into this buffer, so it is freed only after the log lines.
    VXW_get_name_buf_free(cipher);
    *error = 0;
    return c;
}

LXPMConnection *LXPMConnectToHost(const char *host, int port, int server_type, int want_tls,
                                  const char *preface, int *error)
{
    // Kept in a wrapper because lxpm_connect returns from many places, and each would have to
    // close the note.
    WAITNOTEbegin(WAITNOTE_NETWORK, "connect to %s %s:%d", LXPMServerTypeName(server_type), host ? host : "", port);
    LXPMConnection *c = lxpm_connect(host, port, server_type, want_tls, preface, error);
    WAITNOTEend();
    return c;
}

void LXPMFree(LXPMConnection *c)
{
    // No other thread may still be using the connection. To stop one that waits, call
    // LXPMShutdown, let its call return, and free after that.
    LXPM_CHECK(c, );
    lxpm_free_record(c);
}

void LXPMSetIOTimeout(LXPMConnection *c, uint32_t ms)
{
    LXPM_CHECK(c, );
    // Taken up by the next read or write; a call already running keeps its deadline.
    c->io_timeout = ms;
}

// Exact mode reads all len bytes; otherwise it returns once at least one byte arrived.
static int lxpm_read(LXPMConnection *c, void *buf, int len, int exact)
{
    // Results for both modes: the number of bytes read, 0 when the time ran out with nothing read,
    // -1 for a bad argument or a broken stream. In exact mode a count below len means the stream
    // is finished.
    if (len == 0)
        return 0;
    if (!buf || len < 0)
        return -1;
    unsigned char *p = (unsigned char *)buf;
    int got = 0;
    short want = POLLIN;
    // Fixed once for the whole call, so a peer that sends byte by byte cannot stretch it.
    uint64_t deadline = lxpm_now_ms() + c->io_timeout;
    for (;;) {
        if (lxpm_is_broken(c))
            return -1;
        // Bytes already decrypted inside the TLS layer do not show on the socket; polling for them
        // could wait out the whole time-out.
        if (!(c->tls && want == POLLIN && VXW_SSL_pending(c->tls) > 0)) {
            int r = lxpm_wait_until(c, want, deadline);
            if (r < 0) {
                lxpm_set_broken(c);  // a poll error, or a wait the user cancelled
                return -1;
            }
            if (r == 0) {
                if (lxpm_is_broken(c))
                    return -1;
                // Half an element consumed: what follows on the stream is unknown.
                if (exact && got > 0)
                    lxpm_set_broken(c);
                // An exact read of 4 bytes that got 2 returns 2 and leaves the connection broken;
                // one that got none returns 0 and the connection stays usable.
                return got;
            }
        }
        want = POLLIN;
        int n;
        if (c->tls) {
            n = VXW_SSL_read(c->tls, p + got, len - got);
            if (n <= 0) {
                int e = VXW_SSL_get_error(c->tls, n);
                // want-read: TLS records without data (tickets); back to waiting, not a spin.
                if (e == TLSC_ERROR_WANT_READ || e == TLSC_ERROR_WANT_WRITE) {
                    // TLS may have to write before it can go on reading, so the next wait is for
                    // what the layer asked for.
                    want = e == TLSC_ERROR_WANT_WRITE ? POLLOUT : POLLIN;
                    continue;
                }
                lxpm_set_broken(c);
                // Bytes that came before the end are still handed over; the next call then returns
                // -1 because of the flag.
                return got ? got : -1;
            }
        } else {
            n = (int)read(c->sock, p + got, (size_t)(len - got));
            if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
                continue;
            // 0 is the peer's orderly close, treated like an error because no more data can come.
            if (n <= 0) {
                lxpm_set_broken(c);
                return got ? got : -1;
            }
        }
        got += n;
        if (got == len || !exact)
            return got;
    }
}

int LXPMRead(LXPMConnection *c, void *buf, int len)
{
    LXPM_CHECK(c, -1);
    return lxpm_read(c, buf, len, 1);
}

int LXPMRecv(LXPMConnection *c, void *buf, int len)
{
    LXPM_CHECK(c, -1);
    return lxpm_read(c, buf, len, 0);
}

// Never waits: 0 means nothing to take at the moment, -1 a bad argument or an ended stream. It
// relies on the socket being non-blocking.
int LXPMRecvNow(LXPMConnection *c, void *buf, int len)
{
    LXPM_CHECK(c, -1);
    if (len <= 0 || !buf)
        return len == 0 ? 0 : -1;
    if (lxpm_is_broken(c))
        return -1;
    int n;
    if (c->tls) {
        n = VXW_SSL_read(c->tls, buf, len);
        if (n <= 0) {
            int e = VXW_SSL_get_error(c->tls, n);
            if (e == TLSC_ERROR_WANT_READ || e == TLSC_ERROR_WANT_WRITE)
                return 0;  // a record not yet whole, or none
            lxpm_set_broken(c);
            return -1;
        }
        return n;
    }
    n = (int)read(c->sock, buf, (size_t)len);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
        return 0;
    if (n <= 0) {
        lxpm_set_broken(c);
        return -1;
    }
    return n;
}

// All or nothing for the caller: len when all bytes were handed on, otherwise -1, never a partial
// count.
int LXPMWrite(LXPMConnection *c, const void *bytes, int len)
{
    LXPM_CHECK(c, -1);
    if (len == 0)
        return 0;
    if (!bytes || len < 0)
        return -1;
    const unsigned char *p = (const unsigned char *)bytes;
    int done = 0;
    short want = POLLOUT;
    uint64_t deadline = lxpm_now_ms() + c->io_timeout;
    while (done < len) {
        if (lxpm_is_broken(c))
            return -1;
        int r = lxpm_wait_until(c, want, deadline);
        if (r < 0) {
            lxpm_set_broken(c);
            return -1;
        }
        if (r == 0) {
            // A request cut short on the wire leaves the stream unusable.
            lxpm_set_broken(c);
            return -1;
        }
        want = POLLOUT;
        int left = len - done;
        int n;
        if (c->tls) {
            n = VXW_SSL_write(c->tls, p + done, left > VXW_MAX_WRITE ? VXW_MAX_WRITE : left);
            if (n <= 0) {
                int e = VXW_SSL_get_error(c->tls, n);
                if (e == TLSC_ERROR_WANT_READ || e == TLSC_ERROR_WANT_WRITE) {
                    // done has not moved, so the retry offers the same bytes with the same length,
                    // as TLS libraries expect of a repeated write.
                    want = e == TLSC_ERROR_WANT_READ ? POLLIN : POLLOUT;
                    continue;
                }
                lxpm_set_broken(c);
                return -1;
            }
        } else {
            // MSG_NOSIGNAL turns a write to a closed link into an error return; without it SIGPIPE
            // would by default end the process.
            n = (int)send(c->sock, p + done, (size_t)left, MSG_NOSIGNAL);
            if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
                continue;
            if (n <= 0) {
                lxpm_set_broken(c);
                return -1;
            }
        }
        done += n;
    }
    return len;
}

// Has no time limit: it ends when data or a hang-up shows, on a poll error or once the connection
// is broken. The caller learns which from its next read.
void LXPMWait(LXPMConnection *c)
{
    LXPM_CHECK(c, );
    WAITNOTEbegin(WAITNOTE_NETWORK, "wait for data from %s %s", LXPMServerTypeName(c->server_type),
                  c->peer_text ? c->peer_text : "");
    while (!lxpm_is_broken(c)) {
        if (c->tls && VXW_SSL_pending(c->tls) > 0)
            break;
        if (lxpm_ready(c->sock, POLLIN, LXPM_WAIT_SLICE_MS) != 0)
            break;
    }
    WAITNOTEend();
}

int LXPMDataAvailable(LXPMConnection *c)
{
    LXPM_CHECK(c, 0);
    // A broken connection counts as having data, so that the caller goes on to read and meets the
    // failure there.
    if (lxpm_is_broken(c))
        return 1;
    if (c->tls && VXW_SSL_pending(c->tls) > 0)
        return 1;
    return lxpm_ready(c->sock, POLLIN, 0) > 0;
}

void LXPMSetPingPending(LXPMConnection *c, uint32_t ms)
{
    LXPM_CHECK(c, );
    // 0 cancels the waiting. Any other value starts a new reply head, so bytes gathered for an
    // earlier one are forgotten.
    c->ping_due = ms ? lxpm_now_ms() + ms : 0;
    c->ping_got = 0;
}

int LXPMPingReplyNow(LXPMConnection *c, int wait, uint8_t head[3])
{
    LXPM_CHECK(c, -1);
    // Returns 1 with the head filled in, 0 when it is not complete yet (only without wait), -1
    // when no reply is awaited or the link was given up.
    if (!c->ping_due)
        return -1;
    while (c->ping_got < 3) {
        int n;
        if (wait) {
            uint64_t now = lxpm_now_ms();
            uint32_t io = c->io_timeout;
            // lxpm_read takes its deadline from io_timeout, so the ping's remaining time is lent
            // to it for this call. An overdue ping gets 1 ms because 0 would return without
            // looking at the socket.
            c->io_timeout = c->ping_due > now ? (uint32_t)(c->ping_due - now) : 1;
            n = lxpm_read(c, c->ping_head + c->ping_got, 3 - c->ping_got, 1);
            c->io_timeout = io;
            if (n < 3 - c->ping_got)
                n = -1;
        } else {
            // Parts add up across calls: if one byte came now, the next call asks for the other
            // two. The due time is not tested on this path; LXPMPingTimeLeft tells the caller
            // about it.
            n = LXPMRecvNow(c, c->ping_head + c->ping_got, 3 - c->ping_got);
            if (n == 0)
                return 0;
        }
        if (n < 0) {
            // no reply in time, or a broken stream: a late reply must not pass for the next one's
            LXPMShutdown(c);
            c->ping_due = 0;
            return -1;
        }
        c->ping_got += n;
    }
    memcpy(head, c->ping_head, 3);
    c->ping_due = 0;
    c->ping_got = 0;
    return 1;
}

int LXPMPingPending(LXPMConnection *c)
{
    LXPM_CHECK(c, 0);
    return c->ping_due != 0;
}

uint32_t LXPMPingTimeLeft(LXPMConnection *c)
{
    LXPM_CHECK(c, 0);
    uint64_t now = lxpm_now_ms();
    // 0 stands both for overdue and for no ping awaited; LXPMPingPending separates the two.
    return c->ping_due > now ? (uint32_t)(c->ping_due - now) : 0;
}

uint32_t LXPMGetIOTimeout(LXPMConnection *c)
{
    LXPM_CHECK(c, 0);
    return c->io_timeout;
}

int LXPMShutdown(LXPMConnection *c)
{
    LXPM_CHECK(c, -1);
    // May be called while another thread waits on this connection. The flag is set first, so a
    // wait woken by the shutdown already finds it. The descriptor stays open until LXPMFree, so
    // its number cannot be reused under the waiting thread.
    lxpm_set_broken(c);
    if (c->sock >= 0)
        shutdown(c->sock, SHUT_RDWR);
    return 0;
}

int LXPMBroken(LXPMConnection *c)
{
    // A bad handle is reported as broken.
    LXPM_CHECK(c, 1);
    return lxpm_is_broken(c);
}

int LXPMSocketInvalid(LXPMConnection *c)
{
    LXPM_CHECK(c, -1);
    return isSocketInvalid(c->sock);
}

int LXPMGetSocket(LXPMConnection *c)
{
    LXPM_CHECK(c, -1);
    return c->sock;
}

int LXPMisUsingSSL(LXPMConnection *c)
{
    LXPM_CHECK(c, 0);
    return c->tls != NULL;
}

int LXPMGetPort(LXPMConnection *c)
{
    LXPM_CHECK(c, -1);
    return c->port;
}

int LXPMGetLocalPort(LXPMConnection *c)
{
    LXPM_CHECK(c, -1);
    return c->local_port;
}

int LXPMGetServerType(LXPMConnection *c)
{
    LXPM_CHECK(c, -1);
    return c->server_type;
}

int LXPMGetKeepAlive(LXPMConnection *c)
{
    LXPM_CHECK(c, 0);
    return c->keep_alive;
}

const char *LXPMGetNodeName(LXPMConnection *c)
{
    LXPM_CHECK(c, "");
    // The name as the caller gave it, where LXPMGetHostname gives the one from the lookup. The
    // pointer belongs to the connection and ends with it.
    return c->host ? c->host : "";
}

const char *LXPMGetHostname(LXPMConnection *c)
{
    LXPM_CHECK(c, "");
    return c->resolved ? c->resolved : "";
}

const char *LXPMGetHostIP(LXPMConnection *c)
{
    LXPM_CHECK(c, "");
    return c->peer_ip ? c->peer_ip : "";
}

const char *LXPMGetPeerText(LXPMConnection *c)
{
    LXPM_CHECK(c, NULL);
    // Can be NULL for a valid connection too, when the address text could not be made.
    return c->peer_text;
}

const char *LXPMGetLocalOrigin(LXPMConnection *c)
{
    LXPM_CHECK(c, NULL);
    return c->origin;
}

int LXPMHostnameIsIP(LXPMConnection *c)
{
    LXPM_CHECK(c, 0);
    return stricmp(c->resolved ? c->resolved : "", c->peer_ip ? c->peer_ip : "") == 0;
}

void LXPMGetHostnameBuf(LXPMConnection *c, char *buf, int size, int withPort)
{
    LXPM_CHECK(c, );
    if (!buf || size <= 0)
        return;
    memset(buf, 0, (size_t)size);
    const char *name = c->resolved ? c->resolved : "";
    if (!withPort) {
        snprintf(buf, (size_t)size, "%s", name);
        return;
    }
    // 12 bytes are kept for the colon, the port and the terminator, so a long name is cut and not
    // the port: a buffer of 20 takes 8 characters of the name. Smaller buffers stay empty.
    if (size < 12)
        return;
    snprintf(buf, (size_t)size, "%.*s:%d", size - 12, name, c->port);
}

void LXPMGetSSLCipher(LXPMConnection *c, char *buf, int size)
{
    LXPM_CHECK(c, );
    if (!buf || size <= 0)
        return;
    memset(buf, 0, (size_t)size);
    if (!c->tls)
        return;
    char *text = NULL;
    VXW_SSL_get_current_name(c->tls, &text);
    if (text)
        snprintf(buf, (size_t)size, "%s", text);
    VXW_get_name_buf_free(text);
}

void LXPMSetNodenameAndPortOfCluster(LXPMConnection *c, const char *name, int port)
{
    LXPM_CHECK(c, );
    // Replaces the earlier copy, so name must not point to the stored string itself.
    free(c->cluster_node);
    c->cluster_node = name ? strdup(name) : NULL;
    c->cluster_port = port;
}

void LXPMGetNodenameAndPortOfCluster(LXPMConnection *c, char **name, int *port)
{
    LXPM_CHECK(c, );
    // The caller gets its own copy to free, or NULL when no name was set.
    if (name)
        *name = c->cluster_node ? strdup(c->cluster_node) : NULL;
    if (port)
        *port = c->cluster_port;
}

LXPMRequest *LXPMGetRequest(LXPMConnection *c)
{
    LXPM_CHECK(c, NULL);
    // Still owned by the connection, so it is not for the caller to free. There is one per
    // connection, so two requests cannot be built side by side.
    return c->request;
}
