// LeanX Render streams against one private Xvfb: 20,000 Composite (Over, a solid source onto
// a 128x128 ARGB picture, 32x32) or FillRectangles (Over, one 16x16 rectangle) sub-requests,
// each stream ended by a round trip. Reference: the same RENDER requests sent by xcb's render,
// with the server's CPU time for them read from /proc/<pid>/schedstat. Measured: the LeanX
// frames fed to the dispatch with the real X connection, timed on the client thread.
// ratio = client CPU / Xvfb CPU per stream (goal at most 0.10).
#include <benchmark/benchmark.h>
#include <xcb/render.h>
#include <xcb/xcb.h>

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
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
#include "extensions/render.h"
#include "link/xio.h"
#include "foundation/pack.h"

namespace {

// Draws the same picture operations by two routes and weighs the client's CPU time on one against
// the server's on the other. open_sides makes matching pictures for both routes and builds the
// LeanX streams in advance; feed passes those frame by frame to lxDispatch, while stream_xcb
// issues its requests directly. BM_RenderStream keeps this state in a static Sides shared by both
// kinds of stream, and swaps which route runs first after each iteration.
const int kStream = 20000;
const uint32_t kClient = 1u << 21, PIX = kClient | 1, DST = kClient | 2, SOLID = kClient | 3;


void put16(std::vector<uint8_t> &b, uint32_t v)
{
    b.push_back((uint8_t)v);
    b.push_back((uint8_t)(v >> 8));
}
// Low half first, and put16 writes the low byte first, so 0x80FF8000 becomes 00 80 FF 80.
void put32(std::vector<uint8_t> &b, uint32_t v)
{
    put16(b, v & 0xFFFF);
    put16(b, v >> 16);
}

// Puts a two-byte head before the sub-request: 120 and its length. The length has to fit one byte;
// the bodies here take 30 and 18 bytes, giving frames of 32 and 20.
std::vector<uint8_t> render(const std::vector<uint8_t> &sub)
{
    std::vector<uint8_t> f = {120, (uint8_t)sub.size()};
    f.insert(f.end(), sub.begin(), sub.end());
    return f;
}

// Fields follow the argument order of the xcb calls in stream_xcb, so a change to one must be made
// in the other. For Composite these are source, no mask, destination, the source, mask and
// destination offsets, then the size.
std::vector<uint8_t> body(int kind)
{
    std::vector<uint8_t> b;
    if (kind == 0) {
        b = {0, 3};
        put32(b, SOLID);
        put32(b, 0);
        put32(b, DST);
        for (uint32_t v : {0u, 0u, 0u, 0u, 8u, 8u, 32u, 32u})
            put16(b, v);
    } else {
        b = {2, 3};
        put32(b, DST);
        // The same colour as col in stream_xcb, with 8 bits a channel instead of 16: alpha 80 is
        // 0x8080 there, red FF is 0xFFFF.
        put32(b, 0x80FF8000);
        for (uint32_t v : {4u, 4u, 16u, 16u})
            put16(b, v);
    }
    return b;
}

struct Sides {
    xcb_connection_t *c;
    uint32_t dst, solid;
    // Indexed by kind, each a whole stream of kStream frames: 640,000 bytes for Composite and
    // 400,000 for FillRectangles.
    std::vector<uint8_t> frames[2];
};

// Steps by each frame's own length byte plus the two-byte head. The stream must consist of whole
// frames, as the length is read without a bounds check.
void feed(const std::vector<uint8_t> &stream)
{
    for (size_t at = 0; at < stream.size(); at += 2 + stream[at + 1])
        lxDispatch(nullptr, &stream[at], 2 + stream[at + 1]);
}

void stream_ours(const Sides &s, int kind)
{
    feed(s.frames[kind]);
    qrnGetInputFocus();
}

void stream_xcb(const Sides &s, int kind)
{
    xcb_render_color_t col = {0xFFFF, 0x8080, 0, 0x8080};
    xcb_rectangle_t r = {4, 4, 16, 16};
    for (int i = 0; i < kStream; i++) {
        if (kind == 0)
            xcb_render_composite(s.c, 3, s.solid, 0, s.dst, 0, 0, 0, 0, 8, 8, 32, 32);
        else
            xcb_render_fill_rectangles(s.c, 3, s.dst, col, 1, &r);
    }
    // The reply call blocks until the server has answered, and the server handles a connection's
    // requests in order, so the stream is processed by then. Without it, server time would leak
    // into the next reading. xcb leaves the reply for the caller to free.
    free(xcb_get_input_focus_reply(s.c, xcb_get_input_focus(s.c), nullptr));
}

bool open_sides(Sides *s)
{
    s->c = xcb_connect(benchx::display(), nullptr);
    if (xcb_connection_has_error(s->c))
        return false;
    xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(s->c)).data;
    xcb_render_query_pict_formats_reply_t *f =
        xcb_render_query_pict_formats_reply(s->c, xcb_render_query_pict_formats(s->c), nullptr);
    if (!f)
        return false;
    uint32_t argb = 0;
    // Takes the format with 8-bit alpha and red at bit 16, which rules out 32-bit layouts that
    // keep red in the low byte.
    for (auto it = xcb_render_query_pict_formats_formats_iterator(f); it.rem; xcb_render_pictforminfo_next(&it))
        if (it.data->depth == 32 && it.data->direct.alpha_mask == 255 && it.data->direct.red_shift == 16)
            argb = it.data->id;
    free(f);
    uint32_t pix = xcb_generate_id(s->c);
    s->dst = xcb_generate_id(s->c);
    s->solid = xcb_generate_id(s->c);
    xcb_create_pixmap(s->c, 32, pix, screen->root, 128, 128);
    xcb_render_create_picture(s->c, s->dst, pix, argb, 0, nullptr);
    xcb_render_create_solid_fill(s->c, s->solid, {0xFFFF, 0, 0, 0x8080});
    free(xcb_get_input_focus_reply(s->c, xcb_get_input_focus(s->c), nullptr));

    xio = xioOpen("hostx", benchx::display(), nullptr);
    if (!xio || !xio->info)
        return false;
    xioLoadExtentions(xio);
    // 21 low bits number the resource and the bits above them the client, which is the split
    // kClient = 1 << 21 relies on.
    RESOURCE_ID_MASK = 0x1FFFFF;
    CLIENTOFFSET = 21;
    set_xid_range(xio->info->resource_id_mask, xio->info->resource_id_base);
    init_mapper();
    xioPrecalcOffsets(xio, 24);
    create_scratch_objects();
    lxRegisterDrawTypes();
    // The server assigns the opcode and the event and error bases at run time, so they are looked
    // up before RENDER is registered.
    const XioExtension *e = xioGetExtension(xio, "RENDER");
    if (!e)
        return false;
    renderInstall();
    renderRegister(xio, e->major, e->first_event, e->first_error);
    if (!CreatePixmap(PIX, 128, 128, 32))
        return false;
    std::vector<uint8_t> c = {6};
    put32(c, DST);
    put32(c, PIX);
    put32(c, 0x20028888);
    std::vector<uint8_t> sf = {16};
    put32(sf, SOLID);
    put32(sf, 0x80FF0000);
    // Sub-requests go in here without the two-byte head that feed's frames carry; a nonzero result
    // counts as failure.
    if (lxRender(c.data(), (int)c.size()) || lxRender(sf.data(), (int)sf.size()))
        return false;
    // Built ahead so that assembling frames is not timed. This appends, and it comes after the
    // last check that can fail, so a retry after a failed setup does not double the streams.
    for (int kind = 0; kind < 2; kind++) {
        std::vector<uint8_t> one = render(body(kind));
        for (int i = 0; i < kStream; i++)
            s->frames[kind].insert(s->frames[kind].end(), one.begin(), one.end());
    }
    qrnGetInputFocus();
    return true;
}

void BM_RenderStream(benchmark::State &state)
{
    int kind = (int)state.range(0);
    static Sides s;
    static bool opened;
    // A failed open_sides leaves opened false and is tried again by the next run; after a success
    // it is not called again.
    if (!benchx::startServer("1024x768x24") || (!opened && !(opened = open_sides(&s)))) {
        state.SkipWithError("no Xvfb, no RENDER or no connection to it");
        return;
    }
    double ownNs = 0, serverRefNs = 0, serverOwnNs = 0;
    bool ownFirst = true;
    for (auto _ : state) {
        for (int side = 0; side < 2; side++) {
            // Over three iterations the order is ours, xcb, xcb, ours, ours, xcb.
            bool own = (side == 0) == ownFirst;
            double s0 = benchx::serverCpuNs(), t0 = paired::nowNs(paired::kThreadCpu);
            if (own)
                stream_ours(s, kind);
            else
                stream_xcb(s, kind);
            // The thread clock is read last before the stream and first after it, which keeps the
            // cost of reading the server's CPU time out of spent.
            double spent = paired::nowNs(paired::kThreadCpu) - t0, server = benchx::serverCpuNs() - s0;
            if (own) {
                ownNs += spent;
                serverOwnNs += server;
            } else {
                // Only the server's time counts for the reference; what xcb itself spends on this
                // thread is dropped.
                serverRefNs += server;
            }
        }
        ownFirst = !ownFirst;
    }
    paired::report(state, ownNs, serverRefNs, (double)state.iterations() * kStream);
    state.counters["server_own_ns"] = serverOwnNs / ((double)state.iterations() * kStream);
    state.SetLabel(kind == 0 ? "Composite" : "FillRectangles");
}

}  // namespace

PAIRED_BENCHMARK(BM_RenderStream)->Arg(0)->Arg(1)->Iterations(benchq::iters(3))->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
