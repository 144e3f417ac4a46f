// Input latency: the engine's loop on its own thread with the X connection to a private Xvfb
// and the host event handlers, and the LeanX connection over a socketpair that the
// benchmark reads as the proxy. A second connection makes 10,000 key and motion events
// with XTEST, one at a time; each is timed from the X connection's read that carried it to
// the write of its upstream message. The reference, interleaved in the same loop: a LeanX
// Ping written by the benchmark, from the LeanX connection's read to its reply (message 6).
// Counters: medians and 99th percentiles in microseconds, and the median ratio.
#include <benchmark/benchmark.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "bench/quick.h"
#include "bench/xvfb.h"
#include "dix/display.h"
#include "dix/hostevents.h"
#include "dix/leanx/dispatch.h"
#include "dix/qrnreq.h"
#include "dix/upcalls.h"
#include "link/pio.h"
#include "link/sio.h"
#include "link/xio.h"

namespace {

const int kEvents = benchq::size(10000, 200);

double nowUs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec * 1e6 + (double)ts.tv_nsec / 1e3;
}

// Stamps written on the engine thread, read once the proxy has the message.
std::atomic<double> g_xRead, g_pRead, g_written;
SioRecvFn g_xRecv, g_pRecv;
PioSendFn g_send;

int stampXRecv(SioRec *s, void *buf, int n)
{
    int r = g_xRecv(s, buf, n);
    if (r > 0)
        g_xRead.store(nowUs());
    return r;
}
int stampPRecv(SioRec *s, void *buf, int n)
{
    int r = g_pRecv(s, buf, n);
    if (r > 0)
        g_pRead.store(nowUs());
    return r;
}
int stampSend(PioRec *p, const void *b, int n)
{
    g_written.store(nowUs());
    return g_send(p, b, n);
}

int afterX(SioRec *)
{
    xioFlushEvents(xio);
    xio->sio.flush(&xio->sio);
    if (pio)
        pioFlush(pio);
    return 1;
}
int afterP(SioRec *)
{
    if (pio)
        pioFlush(pio);
    return 1;
}

// Reads one whole upstream message from the proxy's end; its code, or -1.
int readMessage(int fd)
{
    unsigned char head[4];
    size_t got = 0;
    while (got < 4) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 2000) <= 0)
            return -1;
        ssize_t n = recv(fd, head + got, 4 - got, 0);
        if (n <= 0)
            return -1;
        got += (size_t)n;
    }
    size_t rest = 4u * (head[2] | head[3] << 8) - 4;
    std::vector<unsigned char> body(rest);
    for (size_t at = 0; at < rest;) {
        ssize_t n = recv(fd, body.data() + at, rest - at, 0);
        if (n <= 0)
            return -1;
        at += (size_t)n;
    }
    return head[1];
}

// The GUI's calls the host event handlers make (full screen's settings on a motion event):
// no main window, no timers, the settings unset.
uint32_t noWindow() { return 0; }
unsigned int noTimeout(unsigned int, DixTimeoutFn, void *) { return 0; }
void noTimeoutRemove(unsigned int) {}
void noLog(const char *) {}
void unsetFullScreen(int *corner, int *ms, int *overrideRedirect)
{
    *corner = -1;
    *ms = 2000;
    *overrideRedirect = 0;
}
void noToggleKey(char *text, size_t size)
{
    if (size)
        text[0] = 0;
}
const DixGuiProcs kGui = {noWindow, noTimeout, noTimeoutRemove, noLog, unsetFullScreen, noToggleKey};

double percentile(std::vector<double> v, double q)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, (size_t)(q * (double)(v.size() - 1) + 0.5))];
}

void BM_InputLatency(benchmark::State &state)
{
    if (!benchx::startServer("1024x768x24")) {
        state.SkipWithError("no Xvfb");
        return;
    }
    xcb_connection_t *gen = xcb_connect(benchx::display(), nullptr);
    if (xcb_connection_has_error(gen)) {
        state.SkipWithError("no second connection");
        return;
    }
    xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(gen)).data->root;

    dixInstallGuiProcs(&kGui);
    SioContext *ctx = sioContext_init();
    xdt.context = ctx;
    xdt.display_mode = 1;
    xdtSetFlags(XDT_INPUT);
    xio = xioOpen("hostx", benchx::display(), nullptr);
    int sv[2];
    if (!xio || socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
        state.SkipWithError("no connections");
        return;
    }
    _sioRegister(ctx, &xio->sio);
    xio->sio.priority += 10;
    xio->sio.after_loop = afterX;
    tvmRegisterCoreEvents(xio);
    xSelectEvents(root, 0x43);  // KeyPress, KeyRelease, PointerMotion
    qrnGetInputFocus();

    unsigned char reply[40] = {1, 0, 11, 0, 0, 0, 8, 0};
    reply[16] = 0xFF, reply[17] = 0xFF, reply[18] = 0x1F;
    if (write(sv[1], reply, sizeof reply) != (ssize_t)sizeof reply) {
        state.SkipWithError("socketpair");
        return;
    }
    static int own;
    own = sv[0];
    pio = pioOpen(sioClone("proxy", &own, nullptr, nullptr, nullptr, nullptr, nullptr), 0, "K1");
    if (!pio) {
        state.SkipWithError("no LeanX connection");
        return;
    }
    unsigned char setup[64];
    recv(sv[1], setup, sizeof setup, MSG_DONTWAIT);
    pio->state = PIO_STATE_OPCODE;
    pio->sio.needed = 2;
    pio->sio.on_message = lxDispatch;
    pio->sio.after_loop = afterP;
    _sioRegister(ctx, &pio->sio);
    g_xRecv = xio->sio.recv;
    xio->sio.recv = stampXRecv;
    g_pRecv = pio->sio.recv;
    pio->sio.recv = stampPRecv;
    g_send = pio->send;
    pio->send = stampSend;
    sioStartFramework(ctx);

    std::vector<double> events, pings;
    int failures = 0;
    for (auto _ : state) {
        for (int i = 0; i < kEvents; i++) {
            int kind = i % 4;  // press, motion, release, motion
            if (kind == 1 || kind == 3)
                xcb_test_fake_input(gen, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root, (int16_t)(100 + i % 200),
                                    (int16_t)(100 + i % 100), 0);
            else
                xcb_test_fake_input(gen, kind == 0 ? XCB_KEY_PRESS : XCB_KEY_RELEASE, 38, XCB_CURRENT_TIME, XCB_NONE, 0,
                                    0, 0);
            xcb_flush(gen);
            int want = kind == 0 ? 57 : kind == 2 ? 58 : 9;
            // The XTEST device's first use makes the server send MappingNotify: its reports are skipped.
            int code;
            do
                code = readMessage(sv[1]);
            while (code >= 59 && code <= 62);
            if (code != want) {
                if (getenv("INPUT_BENCH_DEBUG") && failures < 10)
                    fprintf(stderr, "event %d: message %d, %d expected\n", i, code, want);
                failures++;
                continue;
            }
            events.push_back(g_written.load() - g_xRead.load());
            if (i % 10 == 0) {
                unsigned char ping[2] = {39, 0};
                int got = write(sv[1], ping, 2) == 2 ? readMessage(sv[1]) : -2;
                if (got == 6)
                    pings.push_back(g_written.load() - g_pRead.load());
                else if (getenv("INPUT_BENCH_DEBUG") && i < 100)
                    fprintf(stderr, "ping: message %d\n", got);
            }
        }
    }
    sioContext_destroy(ctx, nullptr, nullptr);
    xdt.context = nullptr;
    xio = nullptr;
    pio = nullptr;
    xcb_disconnect(gen);
    close(sv[1]);

    if (events.empty()) {
        state.SkipWithError("no event reached the proxy");
        return;
    }
    double em = percentile(events, 0.5), pm = percentile(pings, 0.5);
    state.counters["event_median_us"] = em;
    state.counters["event_p99_us"] = percentile(events, 0.99);
    state.counters["ping_median_us"] = pm;
    state.counters["ping_p99_us"] = percentile(pings, 0.99);
    state.counters["ratio"] = pm > 0 ? em / pm : 0;
    state.counters["events"] = (double)events.size();
    state.counters["lost"] = failures;
}

BENCHMARK(BM_InputLatency)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
