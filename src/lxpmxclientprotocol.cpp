#include "src/lxpmxclientprotocol.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "foundation/debug.h"
#include "foundation/net.h"

static const char LXPM_MODULE[] = "src/lxpmxclientprotocol";
static const char LXPM_TAG[4] = {'l', 'x', 'p', 'm'};

enum { LXPM_CONNECT_SECONDS = 30, LXPM_SLICE_MS = 1000, LXPM_WAIT_SLICE_MS = 5 };

struct LXPMConnection {
    char tag[4];
    int32_t server_type;
    int32_t sock;
    void *tls;  // TLS connection; none for a plain connection
    uint32_t io_timeout;
    volatile int32_t broken;
};

#define LXPM_CHECK(c, fail)                                                          \
    do {                                                                             \
        if (!lxpm_valid(c)) {                                                        \
            debugPrintL(DEBUG_BAD_OBJECT, "Bad Object passed at %s:%d\n", LXPM_MODULE, \
                        __LINE__);                                                   \
            return fail;                                                             \
        }                                                                            \
    } while (0)

static int lxpm_valid(const LXPMConnection *c)
{
    return c && memcmp(c->tag, LXPM_TAG, 4) == 0;
}

// Deadlines run on the monotonic clock: a wall-clock step must not cut or stall a link.
static uint64_t lxpm_now_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

// 1 ready, 0 not yet (or interrupted), -1 on a poll error.
static int lxpm_ready(int fd, short events, int ms)
{
    struct pollfd p = {fd, events, 0};
    int r = poll(&p, 1, ms);
    if (r < 0)
        return errno == EINTR ? 0 : -1;
    return r > 0;
}

LXPMConnection *LXPMConnectToHost(const char *host, int port, int server_type, int want_tls,
                                  const char *preface, int *error)
{
    (void)want_tls;
    (void)preface;
    int dummy;
    if (!error)
        error = &dummy;
    char *resolved = NULL;
    SocketAddress addr;
    memset(&addr, 0, sizeof addr);
    if (!host || !*host || !resolveHostname(host, &resolved, &addr)) {
        *error = 1;
        return NULL;
    }
    free(resolved);
    *error = 2;
    if (server_type != LXPM_NONE || port < 0 || port > 65535)
        return NULL;
    int fd = createConnectedSocket(&addr, port, LXPM_CONNECT_SECONDS);
    if (fd < 0)
        return NULL;
    LXPMConnection *c = (LXPMConnection *)calloc(1, sizeof *c);
    if (!c) {
        close(fd);
        return NULL;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    memcpy(c->tag, LXPM_TAG, 4);
    c->server_type = server_type;
    c->sock = fd;
    c->io_timeout = 5000;
    *error = 0;
    return c;
}

void LXPMFree(LXPMConnection *c)
{
    LXPM_CHECK(c, );
    if (c->sock > 0)
        close(c->sock);
    memset(c->tag, 0, 4);
    free(c);
}

void LXPMSetIOTimeout(LXPMConnection *c, uint32_t ms)
{
    LXPM_CHECK(c, );
    c->io_timeout = ms;
}

int LXPMGetSocket(LXPMConnection *c)
{
    LXPM_CHECK(c, -1);
    return c->sock;
}

int LXPMRecv(LXPMConnection *c, void *buf, int len)
{
    LXPM_CHECK(c, -1);
    if (len == 0)
        return 0;
    if (!buf || len < 0)
        return -1;
    uint64_t deadline = lxpm_now_ms() + c->io_timeout;
    for (;;) {
        if (c->broken)
            return -1;
        uint64_t now = lxpm_now_ms();
        if (now >= deadline)
            return 0;
        uint64_t left = deadline - now;
        int r = lxpm_ready(c->sock, POLLIN, left < LXPM_SLICE_MS ? (int)left : LXPM_SLICE_MS);
        if (r < 0)
            return -1;
        if (r == 0)
            continue;
        ssize_t n = read(c->sock, buf, (size_t)len);
        if (n > 0)
            return (int)n;
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        c->broken = 1;
        return -1;
    }
}

int LXPMWrite(LXPMConnection *c, const void *bytes, int len)
{
    LXPM_CHECK(c, -1);
    if (len == 0)
        return 0;
    if (!bytes || len < 0)
        return -1;
    const unsigned char *p = (const unsigned char *)bytes;
    int done = 0;
    uint64_t deadline = lxpm_now_ms() + c->io_timeout;
    while (done < len) {
        if (c->broken)
            return -1;
        uint64_t now = lxpm_now_ms();
        if (now >= deadline) {
            // Part of a message on the wire leaves the stream unusable.
            if (done)
                c->broken = 1;
            return -1;
        }
        uint64_t left = deadline - now;
        int r = lxpm_ready(c->sock, POLLOUT, left < LXPM_SLICE_MS ? (int)left : LXPM_SLICE_MS);
        if (r < 0)
            return -1;
        if (r == 0)
            continue;
        ssize_t n = send(c->sock, p + done, (size_t)(len - done), MSG_NOSIGNAL);
        if (n > 0) {
            done += (int)n;
            continue;
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        c->broken = 1;
        return -1;
    }
    return len;
}

void LXPMWait(LXPMConnection *c)
{
    LXPM_CHECK(c, );
    while (!c->broken) {
        int r = lxpm_ready(c->sock, POLLIN, LXPM_WAIT_SLICE_MS);
        if (r != 0)
            return;
    }
}
