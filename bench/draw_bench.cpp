// LeanX drawing streams against one private Xvfb: 100,000 PolyFillRect, PolyLine (8 points)
// or CopyArea requests, each stream ended by a round trip. Reference: the same drawing sent
// by xcb, with the server's CPU time for it read from /proc/<pid>/schedstat. Measured: the LeanX
// frames fed to the dispatch with the real X connection, timed on the client thread
// (parsing, dispatch, translation, writing). ratio = client CPU / Xvfb CPU per stream (goal
// at most 0.10); before timing, the X11 bytes written for a few requests are checked equal
// to xcb's, ids aside.
#include <benchmark/benchmark.h>
#include <xcb/xcb.h>

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bench/paired.h"
#include "bench/xvfb.h"
#include "dix/display.h"
#include "dix/leanx/dispatch.h"
#include "dix/leanx/gc.h"
#include "dix/qrnreq.h"
#include "dix/resource.h"
#include "link/xio.h"
#include "foundation/pack.h"

// What both clients write, kept while g_capture is set: the executable's definitions take
// the place of the C library's for this client and for libxcb.
static bool g_capture;
static std::vector<uint8_t> g_written;

static void keep(const void *b, size_t n)
{
    if (g_capture)
        g_written.insert(g_written.end(), (const uint8_t *)b, (const uint8_t *)b + n);
}

extern "C" {
ssize_t write(int fd, const void *buf, size_t n)
{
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

const int kStream = 100000;
const uint32_t kClient = 1u << 21, PIX = kClient | 1, SRC = kClient | 2, GC = kClient | 3;
const int kPoints[8][2] = {{0, 0}, {5, 5}, {10, 0}, {15, 5}, {20, 0}, {25, 5}, {30, 0}, {35, 5}};


struct Sides {
    xcb_connection_t *c;
    uint32_t pix, src, gc;         // xcb's
    std::vector<uint8_t> frames[3];  // LeanX streams by kind
};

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

void feed(const std::vector<uint8_t> &stream)
{
    for (size_t at = 0; at < stream.size(); at += 2 + stream[at + 1])
        lxDispatch(nullptr, &stream[at], 2 + stream[at + 1]);
}

void stream_ours(const Sides &s, int kind, int n)
{
    if (n == kStream) {
        feed(s.frames[kind]);
    } else {
        std::vector<uint8_t> few;
        for (int i = 0; i < n; i++)
            frame(few, kOpcode[kind], body(kind));
        feed(few);
    }
    qrnGetInputFocus();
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

    xio = xioOpen("hostx", benchx::display(), nullptr);
    if (!xio || !xio->info)
        return false;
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

// The bytes of three requests and the round trip, with the ids of either client zeroed.
std::vector<uint8_t> written(const Sides &s, int kind, bool ours)
{
    g_written.clear();
    g_capture = true;
    if (ours)
        stream_ours(s, kind, 3);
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
    std::vector<uint8_t> a = written(s, kind, true), b = written(s, kind, false);
    if (a.empty() || a != b) {
        state.SkipWithError("the X11 bytes differ from xcb's");
        return;
    }
    double ownNs = 0, serverRefNs = 0, serverOwnNs = 0;
    bool ownFirst = true;
    for (auto _ : state) {
        for (int side = 0; side < 2; side++) {
            bool own = (side == 0) == ownFirst;
            double s0 = benchx::serverCpuNs(), t0 = paired::nowNs(paired::kThreadCpu);
            if (own)
                stream_ours(s, kind, kStream);
            else
                stream_xcb(s, kind, kStream);
            double spent = paired::nowNs(paired::kThreadCpu) - t0, server = benchx::serverCpuNs() - s0;
            if (own) {
                ownNs += spent;
                serverOwnNs += server;
            } else {
                serverRefNs += server;
            }
        }
        ownFirst = !ownFirst;
    }
    paired::report(state, ownNs, serverRefNs, (double)state.iterations() * kStream);
    state.counters["server_own_ns"] = serverOwnNs / ((double)state.iterations() * kStream);
    static const char *const labels[] = {"PolyFillRect", "PolyLine8", "CopyArea"};
    state.SetLabel(labels[kind]);
}

}  // namespace

PAIRED_BENCHMARK(BM_DrawStream)->Arg(0)->Arg(1)->Arg(2)->Iterations(benchq::iters(3))->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
