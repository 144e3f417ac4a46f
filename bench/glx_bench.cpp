// GLX relay throughput: a glxgears-like stream of Render requests (Normal3fv, Vertex3fv,
// Materialfv, Begin/End, CallList, ShadeModel, PushMatrix...) through lxGlxRequest, the
// tables and the send path into the local X connection sink. Relay: against memcpy of the
// same bytes (ratio = relay time / memcpy time; goal at most 4, i.e. 25% of memcpy).
// Byte order: the same stream most significant byte first (copied in, then converted and
// relayed) against the native stream copied in and relayed (goal: ratio at most 2).
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <string.h>

#include <vector>

#include "bench/paired.h"
#include "dix/display.h"
#include "dix/leanx/gc.h"
#include "dix/resource.h"
#include "extensions/glx.h"
#include "extensions/glxres.h"
#include "foundation/pack.h"
#include "fuzz/xsink.h"
#include "link/pio.h"

namespace {

using Bytes = std::vector<uint8_t>;

void put(Bytes &b, uint32_t v, int bytes, bool big)
{
    for (int i = 0; i < bytes; i++)
        b.push_back((uint8_t)(big ? v >> (8 * (bytes - 1 - i)) : v >> (8 * i)));
}

void cmd(Bytes &r, int op, const std::vector<uint32_t> &params, bool big)
{
    put(r, (uint32_t)(4 + 4 * params.size()), 2, big);
    put(r, (uint32_t)op, 2, big);
    for (uint32_t p : params)
        put(r, p, 4, big);
}

// GlxRequest payloads: head, then a Render request of about 4 KB.
std::vector<Bytes> stream(bool big)
{
    std::vector<Bytes> out;
    for (int n = 0; n < 64; n++) {
        Bytes r = {(uint8_t)0, (uint8_t)(big ? 1 : 0), (uint8_t)n, 0};
        size_t start = r.size();
        r.insert(r.end(), {0, 1, 0, 0});
        put(r, 0x11, 4, big);
        cmd(r, 97, {0x404, 0x1602, 1, 2, 3, 4}, big);   // Materialfv
        cmd(r, 139, {0x1D01}, big);                     // ShadeModel
        cmd(r, 4, {7}, big);                            // Begin
        while (r.size() - start < 4000) {
            cmd(r, 30, {0x3F800000, 0, 0}, big);         // Normal3fv
            cmd(r, 70, {0x3F000000, 0x3F000000, 0}, big);  // Vertex3fv
        }
        cmd(r, 23, {}, big);                            // End
        cmd(r, 1, {5}, big);                            // CallList
        size_t units = (r.size() - start) / 4;
        r[start + 2] = (uint8_t)(big ? units >> 8 : units);
        r[start + 3] = (uint8_t)(big ? units : units >> 8);
        out.push_back(r);
    }
    return out;
}

struct Setup {
    Setup()
    {
        own = xio = xsinkOpen(NULL);
        xio->ext = (XioExtension *)calloc(1, sizeof *xio->ext);
        xio->ext[0].major = 150;
        xio->ext[0].name = strdup("GLX");
        xio->n_ext = 1;
        xdt.extensions = XDT_EXT_GLX;
        RESOURCE_ID_MASK = 0x1FFFFF;
        CLIENTOFFSET = 21;
        set_xid_range(xio->info->resource_id_mask, xio->info->resource_id_base);
        init_mapper();
        lxRegisterDrawTypes();
        glxRegisterResourceTypes();
        __glxRegister(xio, 150, 95, 158);
    }
    ~Setup()
    {
        if (xio == own)
            xio = nullptr;
        sioClose(&own->sio);
    }
    XioRec *own = nullptr;
};

void relay(std::vector<Bytes> &s)
{
    for (Bytes &r : s)
        lxGlxRequest(r.data(), (int)r.size());
    xio->sio.flush(&xio->sio);
}

void BM_RelayAgainstMemcpy(benchmark::State &state)
{
    static Setup setup;
    std::vector<Bytes> s = stream(false), dst = s;
    paired::run(
        state, [&] { relay(s); },
        [&] {
            for (size_t i = 0; i < s.size(); i++)
                memcpy(dst[i].data(), s[i].data(), s[i].size());
            benchmark::DoNotOptimize(dst.data());
        },
        8);
    size_t bytes = 0;
    for (const Bytes &r : s)
        bytes += r.size();
    state.counters["bytes"] = (double)bytes;
}

void BM_SwappedAgainstNative(benchmark::State &state)
{
    static Setup setup;
    std::vector<Bytes> big = stream(true), native = stream(false), work = big, workN = native;
    paired::run(
        state,
        [&] {
            for (size_t i = 0; i < big.size(); i++)
                memcpy(work[i].data(), big[i].data(), big[i].size());
            relay(work);
        },
        [&] {
            for (size_t i = 0; i < native.size(); i++)
                memcpy(workN[i].data(), native[i].data(), native[i].size());
            relay(workN);
        },
        8);
}

}  // namespace

PAIRED_BENCHMARK(BM_RelayAgainstMemcpy);
PAIRED_BENCHMARK(BM_SwappedAgainstNative);
BENCHMARK_MAIN();
