// Small requests to a private Xvfb, built and written through this client (the request
// builder over the X11 connection, or bytes built beforehand) and through libxcb. Each side
// sends a block of requests and ends it with one round trip; the sides alternate within
// every iteration. Counters: own_ns and ref_ns are the client thread's CPU time per request
// (the server's time is not the client's), ratio their quotient (below 1 is less than xcb),
// own_writes and ref_writes the write calls per 100,000 requests. The prebuilt row copies
// bytes built beforehand while xcb builds each request: it is not a comparison of the two.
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

#include "bench/paired.h"
#include "bench/xvfb.h"
#include "dix/qrnreq.h"
#include "dix/display.h"
#include "link/xio.h"
#include "foundation/pack.h"

// Write calls of this process, counted where both clients make them: the executable's own
// definitions take the place of the C library's for this client (linked in) and for libxcb
// (which names them from its shared object). Each goes straight to its system call.
static long g_writes;

extern "C" {
ssize_t write(int fd, const void *buf, size_t n)
{
    g_writes++;
    return syscall(SYS_write, fd, buf, n);
}
ssize_t writev(int fd, const struct iovec *iov, int n)
{
    g_writes++;
    return syscall(SYS_writev, fd, iov, n);
}
ssize_t send(int fd, const void *buf, size_t n, int flags)
{
    g_writes++;
    return syscall(SYS_sendto, fd, buf, n, flags, nullptr, 0);
}
ssize_t sendto(int fd, const void *buf, size_t n, int flags, const struct sockaddr *to,
               socklen_t len)
{
    g_writes++;
    return syscall(SYS_sendto, fd, buf, n, flags, to, len);
}
ssize_t sendmsg(int fd, const struct msghdr *msg, int flags)
{
    g_writes++;
    return syscall(SYS_sendmsg, fd, msg, flags);
}
}

namespace {

const int kBlock = 20000;  // requests per side and iteration

const int kPoints[8][2] = {{0, 0}, {5, 5}, {10, 0}, {15, 5}, {20, 0}, {25, 5}, {30, 0}, {35, 5}};

struct Sides {
    xcb_connection_t *c;
    uint32_t xcb_root, xcb_gc;
    uint32_t root, gc;
};

bool open_sides(Sides *s)
{
    s->c = xcb_connect(benchx::display(), nullptr);
    if (xcb_connection_has_error(s->c))
        return false;
    s->xcb_root = xcb_setup_roots_iterator(xcb_get_setup(s->c)).data->root;
    s->xcb_gc = xcb_generate_id(s->c);
    xcb_create_gc(s->c, s->xcb_gc, s->xcb_root, 0, nullptr);
    xio = xioOpen("hostx", benchx::display(), nullptr);
    if (!xio)
        return false;
    s->root = xioRoot(xio, 0);
    s->gc = xio->info->resource_id_base | 1;
    return qrnCreateGC(s->gc, s->root, 0, nullptr) == 1;
}

void close_sides(Sides *s)
{
    xcb_disconnect(s->c);
    if (xio)
        sioClose(&xio->sio);
    xio = nullptr;
}

void block_xcb(const Sides *s, int kind)
{
    xcb_connection_t *c = s->c;
    xcb_rectangle_t rect = {1, 2, 3, 4};
    xcb_point_t pts[8];
    for (int k = 0; k < 8; k++)
        pts[k] = {(int16_t)kPoints[k][0], (int16_t)kPoints[k][1]};
    for (int i = 0; i < kBlock; i++) {
        if (kind == 0)
            xcb_poly_fill_rectangle(c, s->xcb_root, s->xcb_gc, 1, &rect);
        else  // both PolyLine8 forms
            xcb_poly_line(c, XCB_COORD_MODE_ORIGIN, s->xcb_root, s->xcb_gc, 8, pts);
    }
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
}

void block_ours(const Sides *s, int kind)
{
    // Kind 2: bytes built beforehand and copied in by the connection's send.
    unsigned char line[44];
    unsigned char *p = putCARD16(putCARD8(putCARD8(line, 65), 0), 11);
    p = putCARD32(putCARD32(p, s->root), s->gc);
    for (int k = 0; k < 8; k++)
        p = putINT16(putINT16(p, kPoints[k][0]), kPoints[k][1]);
    for (int i = 0; i < kBlock; i++) {
        if (kind == 0) {
            qrnFillRect(s->root, s->gc, 1, 2, 3, 4);
        } else if (kind == 2) {
            xioSend(xio, line, (int)sizeof line);
        } else {
            XReq r;
            xreqBegin(&r, 65, 0, 12 + 8 * 4);
            xreqCARD32(&r, s->root);
            xreqCARD32(&r, s->gc);
            for (int k = 0; k < 8; k++) {
                xreqINT16(&r, kPoints[k][0]);
                xreqINT16(&r, kPoints[k][1]);
            }
            xreqSend(&r);
        }
    }
    qrnGetInputFocus();
}

void BM_Requests(benchmark::State &state)
{
    int kind = (int)state.range(0);
    Sides s = {};
    if (!benchx::startServer("1024x768x24")) {
        state.SkipWithError("no Xvfb");
        return;
    }
    if (!open_sides(&s)) {
        close_sides(&s);
        state.SkipWithError("no connection to Xvfb");
        return;
    }
    double ownNs = 0, refNs = 0;
    long ownWrites = 0, refWrites = 0, requests = 0;
    bool ownFirst = true;
    for (auto _ : state) {
        for (int side = 0; side < 2; side++) {
            bool own = (side == 0) == ownFirst;
            long w0 = g_writes;
            double t0 = paired::nowNs(paired::kThreadCpu);
            if (own)
                block_ours(&s, kind);
            else
                block_xcb(&s, kind);
            double spent = paired::nowNs(paired::kThreadCpu) - t0;
            long writes = g_writes - w0;
            (own ? ownNs : refNs) += spent;
            (own ? ownWrites : refWrites) += writes;
        }
        ownFirst = !ownFirst;
        requests += kBlock;
    }
    paired::report(state, ownNs, refNs, (double)requests);
    state.counters["own_writes"] = requests ? 1e5 * (double)ownWrites / (double)requests : 0;
    state.counters["ref_writes"] = requests ? 1e5 * (double)refWrites / (double)requests : 0;
    static const char *const labels[] = {"PolyFillRectangle1", "PolyLine8", "PolyLine8 prebuilt, not comparable: copies ready bytes where xcb builds"};
    state.SetLabel(labels[kind]);
    close_sides(&s);
}

}  // namespace

PAIRED_BENCHMARK(BM_Requests)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
