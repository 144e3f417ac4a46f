// LeanX drawing streams against one private Xvfb: 100,000 PolyFillRect, PolyLine (8 points)
// or CopyArea requests, each stream ended by a round trip. Both sides read the same LeanX
// frames from a socket (written by a feeder thread) and write X11 requests to the server;
// timed on the reading thread (reading, parsing, translation, writing). Ours: the LeanX
// connection's reader and the dispatch with the real X connection. The anchor: a minimal relay on a connection of
// its own, each frame's ids OR'ed with its id base, no look-ups, 16 KiB buffered writes.
// ratio = ours / relay per request (goal at most 2.0); xcb_ns and the server's CPU per
// request are shown beside. Before timing, the X11 bytes of a few requests are checked equal
// for ours, the relay and xcb, ids aside.
#include <benchmark/benchmark.h>
#include <xcb/xcb.h>

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "bench/paired.h"
#include "bench/xvfb.h"
#include "dix/display.h"
#include "dix/leanx/dispatch.h"
#include "dix/leanx/gc.h"
#include "dix/qrnreq.h"
#include "dix/resource.h"
#include "link/pio.h"
#include "link/xio.h"
#include "foundation/pack.h"

// What both clients write, kept while g_capture is set: the executable's definitions take
// the place of the C library's for this client and for libxcb.
static bool g_capture;
static std::vector<uint8_t> g_written;
static int g_feedFd = -1, g_lxFd = -1;  // the LeanX frames' ways in, never kept

static void keep(const void *b, size_t n)
{
    if (g_capture)
        g_written.insert(g_written.end(), (const uint8_t *)b, (const uint8_t *)b + n);
}

extern "C" {
ssize_t write(int fd, const void *buf, size_t n)
{
    if (fd != g_feedFd && fd != g_lxFd)
        keep(buf, n);
    return syscall(SYS_write, fd, buf, n);
}
ssize_t writev(int fd, const struct iovec *iov, int n)
{
    for (int i = 0; i < n; i++)
        keep(iov[i].iov_base, iov[i].iov_len);
    return syscall(SYS_writev, fd, iov, n);
}
ssize_t send(int fd, const void *buf, size_t n, int flags)
{
    keep(buf, n);
    return syscall(SYS_sendto, fd, buf, n, flags, nullptr, 0);
}
ssize_t sendmsg(int fd, const struct msghdr *msg, int flags)
{
    for (size_t i = 0; i < msg->msg_iovlen; i++)
        keep(msg->msg_iov[i].iov_base, msg->msg_iov[i].iov_len);
    return syscall(SYS_sendmsg, fd, msg, flags);
}
}

namespace {

const int kStream = benchq::size(100000, 2000);
const uint32_t kClient = 1u << 21, PIX = kClient | 1, SRC = kClient | 2, GC = kClient | 3;
const int kPoints[8][2] = {{0, 0}, {5, 5}, {10, 0}, {15, 5}, {20, 0}, {25, 5}, {30, 0}, {35, 5}};


struct Sides {
    xcb_connection_t *c;
    uint32_t pix, src, gc;         // xcb's
    std::vector<uint8_t> frames[3];  // LeanX streams by kind
    int relay = -1;                // the relay's X connection
    uint32_t base = 0, mask = 0;   // its ids
    int feed[2] = {-1, -1};        // LeanX frames in at [1], read at [0] (the relay's)
    int lx[2] = {-1, -1};          // ours: in at [1], read at [0] by the LeanX connection
};

// The relay's view of each LeanX kind: its X11 opcode, data byte and ids at the body's start.
struct RelayKind {
    uint8_t lx, x, data, ids;
};
const RelayKind kRelay[] = {{14, 70, 0, 2}, {11, 65, 0, 2}, {22, 62, 0, 3}};
const RelayKind *relayKind[256];

bool sendAll(int fd, const uint8_t *b, size_t n)
{
    while (n) {
        ssize_t w = write(fd, b, n);
        if (w <= 0)
            return false;
        b += w;
        n -= (size_t)w;
    }
    return true;
}

// Reads one reply, skipping events and errors; false on a closed connection.
bool relayReply(int fd)
{
    uint8_t r[32];
    for (;;) {
        for (size_t at = 0; at < 32;) {
            ssize_t n = read(fd, r + at, 32 - at);
            if (n <= 0)
                return false;
            at += (size_t)n;
        }
        if (r[0] == 1)
            return getCARD32(r + 4) == 0;
    }
}

// The relay's X connection to the bench server, without authority.
int relayConnect(uint32_t *base, uint32_t *mask)
{
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "/tmp/.X11-unix/X%s", benchx::display() + 1);
    if (fd < 0 || connect(fd, (sockaddr *)&a, sizeof a) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    const uint8_t hello[12] = {'l', 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    uint8_t head[8];
    std::vector<uint8_t> rest;
    bool ok = sendAll(fd, hello, sizeof hello) && read(fd, head, 8) == 8 && head[0] == 1;
    if (ok) {
        rest.resize(4 * (size_t)getCARD16(head + 6));
        for (size_t at = 0; ok && at < rest.size();) {
            ssize_t n = read(fd, rest.data() + at, rest.size() - at);
            ok = n > 0;
            at += ok ? (size_t)n : 0;
        }
    }
    if (!ok || rest.size() < 12) {
        close(fd);
        return -1;
    }
    *base = getCARD32(&rest[4]);
    *mask = getCARD32(&rest[8]);
    return fd;
}

// The relay: whole frames of p[0..n) to X11 requests in out; the bytes it consumed.
struct RelayOut {
    uint8_t buf[16384];
    size_t used = 0;
    int fd = -1;
    bool flush()
    {
        bool ok = sendAll(fd, buf, used);
        used = 0;
        return ok;
    }
};

size_t relayFrames(RelayOut &o, uint32_t base, uint32_t mask, const uint8_t *p, size_t n)
{
    size_t at = 0;
    while (at + 2 <= n && at + 2 + p[at + 1] <= n) {
        const uint8_t *f = p + at;
        size_t body = f[1], len = 4 + body;
        const RelayKind *k = relayKind[f[0]];
        if (k && body >= 4u * k->ids) {
            if (o.used + len > sizeof o.buf)
                o.flush();
            uint8_t *w = o.buf + o.used;
            w[0] = k->x;
            w[1] = k->data;
            putCARD16(w + 2, (uint16_t)(len / 4));
            memcpy(w + 4, f + 2, body);
            for (int i = 0; i < k->ids; i++)
                putCARD32(w + 4 + 4 * i, base | (getCARD32(f + 2 + 4 * i) & mask));
            o.used += len;
        }
        at += 2 + body;
    }
    return at;
}

void frame(std::vector<uint8_t> &out, int opcode, const std::vector<uint8_t> &body)
{
    out.push_back((uint8_t)opcode);
    out.push_back((uint8_t)body.size());
    out.insert(out.end(), body.begin(), body.end());
}

void put16(std::vector<uint8_t> &b, int v)
{
    b.push_back((uint8_t)v);
    b.push_back((uint8_t)(v >> 8));
}

void put32(std::vector<uint8_t> &b, uint32_t v)
{
    put16(b, (int)(v & 0xFFFF));
    put16(b, (int)(v >> 16));
}

std::vector<uint8_t> body(int kind)
{
    std::vector<uint8_t> b;
    if (kind == 2) {
        put32(b, SRC);
        put32(b, PIX);
        put32(b, GC);
        for (int v : {0, 0, 10, 20, 32, 32})
            put16(b, v);
        return b;
    }
    put32(b, PIX);
    put32(b, GC);
    if (kind == 0) {
        for (int v : {1, 2, 3, 4})
            put16(b, v);
    } else {
        for (auto &p : kPoints) {
            put16(b, p[0]);
            put16(b, p[1]);
        }
    }
    return b;
}

const int kOpcode[3] = {14, 11, 22};

// Writes the stream into the feeding socket from a thread while the caller reads it back in
// 64 KiB reads, handing each read's whole frames to take (which returns what it consumed).
template <typename Take>
bool readFed(const Sides &s, const std::vector<uint8_t> &stream, Take take)
{
    std::thread feeder([&] { sendAll(s.feed[1], stream.data(), stream.size()); });
    static uint8_t buf[65536 + 256];
    size_t have = 0, got = 0;
    bool ok = true;
    while (got < stream.size()) {
        ssize_t n = read(s.feed[0], buf + have, 65536);
        if (n <= 0) {
            ok = false;
            break;
        }
        got += (size_t)n;
        have += (size_t)n;
        size_t used = take(buf, have);
        memmove(buf, buf + used, have - used);
        have -= used;
    }
    feeder.join();
    return ok;
}

size_t g_dispatched;

int countAndDispatch(SioRec *sio, const unsigned char *bytes, int n)
{
    g_dispatched += (size_t)n;
    return lxDispatch(sio, bytes, n);
}

// Ours: the stream read by the LeanX connection's own reader, as the engine's loop runs it.
void feed(const Sides &s, const std::vector<uint8_t> &stream)
{
    std::thread feeder([&] { sendAll(s.lx[1], stream.data(), stream.size()); });
    g_dispatched = 0;
    while (g_dispatched < stream.size()) {
        pollfd p = {s.lx[0], POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0)
            break;
        pio->sio.flags |= SIO_READABLE;
        while (pio->sio.on_data(&pio->sio) && pio->sio.more_data(&pio->sio)) {
        }
    }
    feeder.join();
}

void stream_ours(const Sides &s, int kind, int n)
{
    if (n == kStream) {
        feed(s, s.frames[kind]);
    } else {
        std::vector<uint8_t> few;
        for (int i = 0; i < n; i++)
            frame(few, kOpcode[kind], body(kind));
        feed(s, few);
    }
    qrnGetInputFocus();
}

void stream_relay(const Sides &s, int kind, int n)
{
    std::vector<uint8_t> few;
    if (n != kStream)
        for (int i = 0; i < n; i++)
            frame(few, kOpcode[kind], body(kind));
    static RelayOut out;
    out.fd = s.relay;
    readFed(s, n == kStream ? s.frames[kind] : few,
            [&](const uint8_t *p, size_t have) { return relayFrames(out, s.base, s.mask, p, have); });
    const uint8_t focus[4] = {43, 0, 1, 0};
    if (out.used + 4 > sizeof out.buf)
        out.flush();
    memcpy(out.buf + out.used, focus, 4);
    out.used += 4;
    out.flush();
    relayReply(s.relay);
}

void stream_xcb(const Sides &s, int kind, int n)
{
    xcb_rectangle_t rect = {1, 2, 3, 4};
    xcb_point_t pts[8];
    for (int k = 0; k < 8; k++)
        pts[k] = {(int16_t)kPoints[k][0], (int16_t)kPoints[k][1]};
    for (int i = 0; i < n; i++) {
        if (kind == 0)
            xcb_poly_fill_rectangle(s.c, s.pix, s.gc, 1, &rect);
        else if (kind == 1)
            xcb_poly_line(s.c, XCB_COORD_MODE_ORIGIN, s.pix, s.gc, 8, pts);
        else
            xcb_copy_area(s.c, s.src, s.pix, s.gc, 0, 0, 10, 20, 32, 32);
    }
    free(xcb_get_input_focus_reply(s.c, xcb_get_input_focus(s.c), nullptr));
}

bool open_sides(Sides *s)
{
    s->c = xcb_connect(benchx::display(), nullptr);
    if (xcb_connection_has_error(s->c))
        return false;
    uint32_t root = xcb_setup_roots_iterator(xcb_get_setup(s->c)).data->root;
    s->pix = xcb_generate_id(s->c);
    s->src = xcb_generate_id(s->c);
    s->gc = xcb_generate_id(s->c);
    xcb_create_pixmap(s->c, 24, s->pix, root, 256, 256);
    xcb_create_pixmap(s->c, 24, s->src, root, 64, 64);
    uint32_t noExposures = 0;
    xcb_create_gc(s->c, s->gc, s->pix, XCB_GC_GRAPHICS_EXPOSURES, &noExposures);
    free(xcb_get_input_focus_reply(s->c, xcb_get_input_focus(s->c), nullptr));

    for (const RelayKind &k : kRelay)
        relayKind[k.lx] = &k;
    s->relay = relayConnect(&s->base, &s->mask);
    if (s->relay < 0 || socketpair(AF_UNIX, SOCK_STREAM, 0, s->feed) != 0)
        return false;
    g_feedFd = s->feed[1];
    {
        uint8_t r[48];
        uint32_t pix = s->base | (PIX & s->mask), src = s->base | (SRC & s->mask), gcid = s->base | (GC & s->mask);
        std::vector<uint8_t> q;
        auto req = [&](std::initializer_list<uint32_t> words, uint8_t op, uint8_t data) {
            size_t at = q.size();
            q.resize(at + 4 + 4 * words.size());
            q[at] = op;
            q[at + 1] = data;
            putCARD16(&q[at + 2], (uint16_t)(1 + words.size()));
            size_t i = at + 4;
            for (uint32_t w : words) {
                putCARD32(&q[i], w);
                i += 4;
            }
        };
        req({pix, root, 256u | 256u << 16}, 53, 24);
        req({src, root, 64u | 64u << 16}, 53, 24);
        req({gcid, pix, 0x10000, 0}, 55, 0);  // graphics exposures off
        req({}, 43, 0);
        (void)r;
        if (!sendAll(s->relay, q.data(), q.size()) || !relayReply(s->relay))
            return false;
    }

    xio = xioOpen("hostx", benchx::display(), nullptr);
    if (!xio || !xio->info || socketpair(AF_UNIX, SOCK_STREAM, 0, s->lx) != 0)
        return false;
    g_lxFd = s->lx[1];
    {
        uint8_t reply[40] = {1, 0, 11, 0, 0, 0, 8, 0};
        reply[16] = 0xFF, reply[17] = 0xFF, reply[18] = 0x1F;  // id mask 0x1FFFFF
        static int own;
        own = s->lx[0];
        if (!sendAll(s->lx[1], reply, sizeof reply))
            return false;
        pio = pioOpen(sioClone("proxy", &own, nullptr, nullptr, nullptr, nullptr, nullptr), 0, "K1");
        if (!pio)
            return false;
        uint8_t setup[64];
        while (recv(s->lx[1], setup, sizeof setup, MSG_DONTWAIT) > 0) {
        }
        pio->state = PIO_STATE_OPCODE;
        pio->sio.needed = 2;
        pio->sio.on_message = countAndDispatch;
    }
    RESOURCE_ID_MASK = 0x1FFFFF;
    CLIENTOFFSET = 21;
    set_xid_range(xio->info->resource_id_mask, xio->info->resource_id_base);
    xioPrecalcOffsets(xio, 24);
    create_scratch_objects();
    lxRegisterDrawTypes();
    if (!CreatePixmap(PIX, 256, 256, 24) || !CreatePixmap(SRC, 64, 64, 24))
        return false;
    std::vector<uint8_t> gc;
    put32(gc, GC);
    gc.push_back(24);
    put32(gc, 0x10000);  // graphics exposures off
    gc.push_back(0);
    if (lxDispatchSlot(3)->handler(gc.data(), (int)gc.size()) != 0)
        return false;
    for (int kind = 0; kind < 3; kind++) {
        std::vector<uint8_t> one = body(kind);
        s->frames[kind].reserve((size_t)kStream * (one.size() + 2));
        for (int i = 0; i < kStream; i++)
            frame(s->frames[kind], kOpcode[kind], one);
    }
    qrnGetInputFocus();
    return true;
}

enum Side { OURS, RELAY, XCB };

// The bytes of three requests and the round trip, with the ids of every client zeroed.
std::vector<uint8_t> written(const Sides &s, int kind, Side side)
{
    g_written.clear();
    g_capture = true;
    if (side == OURS)
        stream_ours(s, kind, 3);
    else if (side == RELAY)
        stream_relay(s, kind, 3);
    else
        stream_xcb(s, kind, 3);
    g_capture = false;
    std::vector<uint8_t> b = g_written;
    for (size_t at = 0; at + 4 <= b.size();) {
        size_t len = 4 * (size_t)getCARD16(&b[at + 2]);
        if (len < 4 || at + len > b.size())
            break;
        int ids = b[at] == 62 ? 3 : b[at] == 43 ? 0 : 2;
        for (int i = 0; i < ids && 8 + 4 * (size_t)i <= len; i++)
            memset(&b[at + 4 + 4 * (size_t)i], 0, 4);
        at += len;
    }
    return b;
}

void BM_DrawStream(benchmark::State &state)
{
    int kind = (int)state.range(0);
    static Sides s;
    static bool opened;
    if (!benchx::startServer("1024x768x24") || (!opened && !(opened = open_sides(&s)))) {
        state.SkipWithError("no Xvfb or no connection to it");
        return;
    }
    std::vector<uint8_t> a = written(s, kind, OURS), r = written(s, kind, RELAY), x = written(s, kind, XCB);
    if (a.empty() || a != x || r != x) {
        state.SkipWithError(a != x ? "our X11 bytes differ from xcb's" : "the relay's X11 bytes differ from xcb's");
        return;
    }
    // ns of the client thread and of the server, by side
    double client[3] = {0, 0, 0}, server[3] = {0, 0, 0};
    int first = 0;
    for (auto _ : state) {
        for (int i = 0; i < 3; i++) {
            int side = (first + i) % 3;
            double s0 = benchx::serverCpuNs(), t0 = paired::nowNs(paired::kThreadCpu);
            if (side == OURS)
                stream_ours(s, kind, kStream);
            else if (side == RELAY)
                stream_relay(s, kind, kStream);
            else
                stream_xcb(s, kind, kStream);
            client[side] += paired::nowNs(paired::kThreadCpu) - t0;
            server[side] += benchx::serverCpuNs() - s0;
        }
        first = (first + 1) % 3;
    }
    double per = (double)state.iterations() * kStream;
    paired::report(state, client[OURS], client[RELAY], per);
    state.counters["xcb_ns"] = client[XCB] / per;
    state.counters["server_own_ns"] = server[OURS] / per;
    state.counters["server_relay_ns"] = server[RELAY] / per;
    static const char *const labels[] = {"PolyFillRect", "PolyLine8", "CopyArea"};
    state.SetLabel(labels[kind]);
}

}  // namespace

PAIRED_BENCHMARK(BM_DrawStream)->Arg(0)->Arg(1)->Arg(2)->Iterations(benchq::iters(3))->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
