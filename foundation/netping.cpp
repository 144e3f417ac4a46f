// ICMP reachability: one echo request, then the echo reply that carries its identifier.
// A raw socket needs privilege; without it the ICMP datagram socket is used where the
// system allows it (net.ipv4.ping_group_range), and the kernel then owns the identifier.
#include "foundation/net.h"

#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

#include "foundation/debug.h"
#include "foundation/waitnote.h"

namespace {

enum {
    PING_PACKET = 32,  // the whole echo request: 8 bytes of header, 24 of data
    ICMP4_ECHO_REPLY = 0,
    ICMP4_ECHO_REQUEST = 8,
    ICMP6_ECHO_REQUEST = 128,
    ICMP6_ECHO_REPLY = 129,
};

long long pingNowMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

uint16_t pingRandomId() {
    uint16_t id = 0;
    if (getrandom(&id, sizeof id, GRND_NONBLOCK) != (ssize_t)sizeof id)
        id = (uint16_t)(getpid() ^ (uint16_t)pingNowMs());
    return id;
}

// A socket for the family: raw first, then datagram. *kernelId says the kernel sets the id.
int pingSocket(int family, int *kernelId) {
    int proto = family == AF_INET ? IPPROTO_ICMP : IPPROTO_ICMPV6;
    *kernelId = 0;
    int s = socket(family, SOCK_RAW | SOCK_CLOEXEC, proto);
    if (s >= 0) return s;
    s = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, proto);
    if (s >= 0) *kernelId = 1;
    return s;
}

// The identifier the kernel gave a datagram socket: its local "port" once bound.
int pingBoundId(int s, int family, uint16_t *id) {
    struct sockaddr_storage ss;
    memset(&ss, 0, sizeof ss);
    ss.ss_family = (sa_family_t)family;
    socklen_t len = family == AF_INET ? sizeof(struct sockaddr_in) : sizeof(struct sockaddr_in6);
    if (bind(s, (struct sockaddr *)&ss, len) != 0) return 0;
    len = sizeof ss;
    if (getsockname(s, (struct sockaddr *)&ss, &len) != 0) return 0;
    *id = ntohs(family == AF_INET ? ((struct sockaddr_in *)&ss)->sin_port
                                  : ((struct sockaddr_in6 *)&ss)->sin6_port);
    return 1;
}

// Finds the echo reply in a received datagram: a raw IPv4 socket hands over the IP header too.
int pingIsReply(const uint8_t *p, ssize_t n, int family, int rawV4, uint16_t id, uint16_t seq) {
    if (rawV4) {
        if (n < 20) return 0;
        size_t hl = (size_t)(p[0] & 0x0f) * 4;
        if (hl < 20 || (ssize_t)hl > n) return 0;
        p += hl;
        n -= (ssize_t)hl;
    }
    if (n < 8) return 0;
    int want = family == AF_INET ? ICMP4_ECHO_REPLY : ICMP6_ECHO_REPLY;
    uint16_t gotId = (uint16_t)(p[4] << 8 | p[5]), gotSeq = (uint16_t)(p[6] << 8 | p[7]);
    return p[0] == want && p[1] == 0 && gotId == id && gotSeq == seq;
}

int pingAddress(const SocketAddress *addr, int ms) {
    if (!addr || (addr->family != AF_INET && addr->family != AF_INET6) || ms < 0) return -1;
    int family = addr->family, kernelId;
    int s = pingSocket(family, &kernelId);
    if (s < 0) {
        debugPrintL(DEBUG_NET, "\tNo ICMP socket: %s\n", strerror(errno));
        return -1;
    }
    uint16_t id = pingRandomId(), seq = (uint16_t)(pingRandomId() | 1);
    if (kernelId && !pingBoundId(s, family, &id)) {
        close(s);
        return -1;
    }
    uint8_t pkt[PING_PACKET];
    memset(pkt, 0, sizeof pkt);
    pkt[0] = family == AF_INET ? ICMP4_ECHO_REQUEST : ICMP6_ECHO_REQUEST;
    pkt[4] = (uint8_t)(id >> 8);
    pkt[5] = (uint8_t)id;
    pkt[6] = (uint8_t)(seq >> 8);
    pkt[7] = (uint8_t)seq;
    for (int i = 8; i < PING_PACKET; i++) pkt[i] = (uint8_t)i;
    if (family == AF_INET) {
        // The sum is stored as computed over the bytes in network order.
        uint16_t sum = in_cksum(pkt, PING_PACKET);
        memcpy(pkt + 2, &sum, 2);
    }  // ICMPv6's sum covers a pseudo-header: the kernel computes it.

    struct sockaddr_storage to;
    memset(&to, 0, sizeof to);
    socklen_t toLen;
    if (family == AF_INET) {
        struct sockaddr_in *a = (struct sockaddr_in *)&to;
        a->sin_family = AF_INET;
        memcpy(&a->sin_addr, addr->addr, 4);
        toLen = sizeof *a;
    } else {
        struct sockaddr_in6 *a = (struct sockaddr_in6 *)&to;
        a->sin6_family = AF_INET6;
        memcpy(&a->sin6_addr, addr->addr, 16);
        a->sin6_scope_id = addr->scope ? addr->scope : FindScope(addr);
        toLen = sizeof *a;
    }
    long long start = pingNowMs();
    int result = -1;
    if (sendto(s, pkt, sizeof pkt, 0, (struct sockaddr *)&to, toLen) == (ssize_t)sizeof pkt) {
        int rawV4 = family == AF_INET && !kernelId;
        WAITNOTEbegin(WAITNOTE_NETWORK, "ping, up to %d ms", ms);
        for (;;) {
            long long left = start + ms - pingNowMs();
            if (left < 0) break;
            struct pollfd pfd = {s, POLLIN, 0};
            int r = poll(&pfd, 1, (int)left);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            uint8_t in[1500];
            ssize_t n = recv(s, in, sizeof in, 0);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                break;
            }
            if (pingIsReply(in, n, family, rawV4, id, seq)) {
                result = (int)(pingNowMs() - start);
                break;
            }
        }
        WAITNOTEend();
    }
    close(s);
    if (result >= 0)
        debugPrintL(DEBUG_NET, "\tHost pung: %d milliseconds\n", result);
    else
        debugPrintL(DEBUG_NET, "\tCould not ping host within %d milliseconds\n", ms);
    return result;
}

}  // namespace

uint16_t in_cksum(const void *data, int len) {
    const uint8_t *p = (const uint8_t *)data;
    uint32_t sum = 0;
    // 16-bit words as they lie in memory, so the sum can be stored back as it is.
    for (; len > 1; p += 2, len -= 2) {
        uint16_t w;
        memcpy(&w, p, 2);
        sum += w;
    }
    if (len == 1) {
        uint16_t w = 0;
        memcpy(&w, p, 1);
        sum += w;
    }
    sum = (sum >> 16) + (sum & 0xffff);
    sum += sum >> 16;
    return (uint16_t)~sum;
}

int Ping4InMilli(const SocketAddress *addr, int ms) {
    if (!addr || addr->family != AF_INET) return -1;
    return pingAddress(addr, ms);
}

int Ping6InMilli(const SocketAddress *addr, int ms) {
    if (!addr || addr->family != AF_INET6) return -1;
    return pingAddress(addr, ms);
}

int hostIsReachable(const SocketAddress *addr, int ms) {
    return pingAddress(addr, ms) >= 0;
}

int hostIsReachableByName(const char *name, int ms) {
    SocketAddress addr;
    memset(&addr, 0, sizeof addr);
    if (!name || !getHostIPByName(name, &addr)) {
        debugPrintL(DEBUG_NET, "\nCould not resolve hostname %s\n", name ? name : "");
        return 0;
    }
    return hostIsReachable(&addr, ms);
}
