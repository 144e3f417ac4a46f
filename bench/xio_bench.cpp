// 1,000,000 small requests to a private Xvfb, built and written through this client and
// through libxcb, each run ending with one round trip. Reports ns per request and the
// ratio to xcb (below 1 is faster than xcb).
#include <benchmark/benchmark.h>
#include <xcb/xcb.h>

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "link/xio.h"
#include "foundation/pack.h"

namespace {

const int kRequests = 1000000;
pid_t g_server = -1;
std::string g_display;
double g_xcb_ns[2];

void stop_server()
{
    if (g_server > 0) {
        kill(g_server, SIGTERM);
        waitpid(g_server, nullptr, 0);
    }
}

bool start_server()
{
    if (!g_display.empty())
        return true;
    int fds[2];
    if (pipe(fds) != 0)
        return false;
    g_server = fork();
    if (g_server == 0) {
        close(fds[0]);
        std::string fd = std::to_string(fds[1]);
        freopen("/dev/null", "w", stderr);
        execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1024x768x24", "-nolisten", "tcp",
               "-noreset", (char *)nullptr);
        _exit(127);
    }
    close(fds[1]);
    char buf[16] = {0};
    ssize_t n = read(fds[0], buf, sizeof buf - 1);
    close(fds[0]);
    if (n <= 0)
        return false;
    g_display = ":" + std::to_string(atoi(buf));
    unsetenv("XAUTHORITY");
    atexit(stop_server);
    return true;
}

struct Shapes {
    uint32_t root, gc;
};

double run_xcb(int kind)
{
    xcb_connection_t *c = xcb_connect(g_display.c_str(), nullptr);
    xcb_screen_t *s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, s->root, 0, nullptr);
    xcb_rectangle_t rect = {1, 2, 3, 4};
    xcb_point_t pts[8] = {{0, 0}, {5, 5}, {10, 0}, {15, 5}, {20, 0}, {25, 5}, {30, 0}, {35, 5}};
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kRequests; i++) {
        if (kind == 0)
            xcb_poly_fill_rectangle(c, s->root, gc, 1, &rect);
        else
            xcb_poly_line(c, XCB_COORD_MODE_ORIGIN, s->root, gc, 8, pts);
    }
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
    xcb_disconnect(c);
    return ns / kRequests;
}

double run_xio(int kind)
{
    XioRec *x = xioOpen("hostx", g_display.c_str(), nullptr);
    if (!x)
        return 0;
    uint32_t root = xioRoot(x, 0), gc = x->info->resource_id_base | 1;
    unsigned char cg[16];
    putCARD32(putCARD32(putCARD32(putCARD16(putCARD8(putCARD8(cg, 55), 0), 4), gc), root), 0);
    xioSend(x, cg, 16);
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kRequests; i++) {
        unsigned char req[48];
        unsigned char *p;
        if (kind == 0) {
            p = putCARD16(putCARD8(putCARD8(req, 70), 0), 0);
            p = putCARD32(putCARD32(p, root), gc);
            p = putCARD16(putCARD16(putINT16(putINT16(p, 1), 2), 3), 4);
        } else {
            p = putCARD16(putCARD8(putCARD8(req, 65), 0), 0);
            p = putCARD32(putCARD32(p, root), gc);
            for (int k = 0; k < 8; k++)
                p = putINT16(putINT16(p, k * 5), (k & 1) * 5);
        }
        putCARD16(req + 2, (uint32_t)(p - req) / 4);
        x->send(x, req, (int)(p - req));
    }
    unsigned char gif[4];
    putCARD16(putCARD8(putCARD8(gif, 43), 0), 1);
    xioRoundTrip(x, gif, 4);
    double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
    sioClose(&x->sio);
    return ns / kRequests;
}

void BM_Xcb(benchmark::State &st)
{
    int kind = (int)st.range(0);
    if (!start_server()) {
        st.SkipWithError("no Xvfb");
        return;
    }
    double ns = 0;
    for (auto _ : st)
        ns = run_xcb(kind);
    g_xcb_ns[kind] = ns;
    st.counters["ns_per_request"] = ns;
    st.SetLabel(kind ? "PolyLine8" : "PolyFillRectangle1");
}

void BM_Xio(benchmark::State &st)
{
    int kind = (int)st.range(0);
    if (!start_server()) {
        st.SkipWithError("no Xvfb");
        return;
    }
    double ns = 0;
    for (auto _ : st)
        ns = run_xio(kind);
    st.counters["ns_per_request"] = ns;
    if (g_xcb_ns[kind] > 0)
        st.counters["ratio_to_xcb"] = ns / g_xcb_ns[kind];
    st.SetLabel(kind ? "PolyLine8" : "PolyFillRectangle1");
}

}  // namespace

BENCHMARK(BM_Xcb)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Xio)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
