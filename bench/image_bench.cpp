// Image conversion and the image path end to end, each against its reference in the same run
// (bench/paired.h):
// - BM_ConvertToX / BM_ConvertToLeanX: a 1920x1080 image converted between the LeanX layout
//   and the local one at 32 bits per pixel (arg 32: 24-bit pixels) and 16 (arg 16: 565),
//   against memcpy of the local image's bytes into a new buffer (the converters make one);
//   ratio is time over memcpy's time, so bandwidth against memcpy is 1 / ratio.
// - BM_JpegPutImage: a 1920x1080 tight JPEG PutImage through the LeanX dispatch and the X11
//   connection to a private Xvfb, against tjDecompress2 of the same JPEG into the server's
//   pixel layout plus xcb_put_image to the same server; each run ends with a round trip.
//   Arg: the memory ring's budget in MiB (100, the start value; 0 turns the ring's copy of
//   every decoded image off, to show what that copy costs).
#include <benchmark/benchmark.h>
#include <turbojpeg.h>
#include <xcb/xcb.h>

#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bench/paired.h"
#include "bench/xvfb.h"
#include "dix/display.h"
#include "dix/image.h"
#include "dix/leanx/dispatch.h"
#include "dix/qrnreq.h"
#include "dix/resource.h"
#include "dix/window.h"
#include "link/imagecache.h"
#include "link/pio.h"
#include "link/xio.h"
#include "foundation/pack.h"

namespace {

const int kW = 1920, kH = 1080;

// ---- Conversion on a synthetic LSB-first server ----------------------------------------

struct Synthetic {
    XioRec rec;
    XioSetupInfo info;
    XioFormat formats[3] = {{1, 1, 32}, {16, 16, 32}, {24, 32, 32}};
    XioVisual visual;
    explicit Synthetic(int depth)
    {
        memset(&rec, 0, sizeof rec);
        memset(&info, 0, sizeof info);
        info.bitmap_scanline_unit = info.bitmap_scanline_pad = 32;
        info.n_formats = 3;
        info.formats = formats;
        memset(&visual, 0, sizeof visual);
        visual.klass = 4;
        visual.depth = depth;
        if (depth == 16) {
            visual.red_mask = 0xF800, visual.green_mask = 0x7E0, visual.blue_mask = 0x1F;
            visual.red_shift = 11, visual.green_shift = 5;
        } else {
            visual.red_mask = 0xFF0000, visual.green_mask = 0xFF00, visual.blue_mask = 0xFF;
            visual.red_shift = 16, visual.green_shift = 8;
        }
        rec.info = &info;
        rec.visuals = &visual;
        rec.n_visuals = 1;
        xioPrecalcOffsets(&rec, depth);
    }
};

std::vector<uint8_t> pattern(size_t n)
{
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = (uint8_t)(i * 2654435761u >> 13);
    return b;
}

void convertPaired(benchmark::State &state, bool toX)
{
    int bpp = (int)state.range(0);
    int depth = bpp == 32 ? 24 : 16;
    Synthetic server(depth);
    xio = &server.rec;
    size_t leanx = (size_t)kW * kH * 3, local = (size_t)kW * kH * (size_t)(bpp / 8);
    std::vector<uint8_t> in = pattern(toX ? leanx : local);
    paired::run(
        state,
        [&] {
            uint8_t *data = in.data();
            int n = toX ? convertLeanXImageToX(0, kW, kH, depth, &data) : convertXImageToLeanX(0, kW, kH, depth, &data);
            benchmark::DoNotOptimize(n);
            free(data);
        },
        [&] {
            uint8_t *out = (uint8_t *)malloc(local);
            memcpy(out, in.data(), toX ? std::min(local, in.size()) : local);
            benchmark::DoNotOptimize(out);
            free(out);
        },
        4);
    state.counters["bandwidth_vs_memcpy"] = state.counters["ratio"] > 0 ? 1.0 / state.counters["ratio"] : 0;
    xio = nullptr;
}

void BM_ConvertToX(benchmark::State &state) { convertPaired(state, true); }
void BM_ConvertToLeanX(benchmark::State &state) { convertPaired(state, false); }
PAIRED_BENCHMARK(BM_ConvertToX)->Arg(32)->Arg(16);
PAIRED_BENCHMARK(BM_ConvertToLeanX)->Arg(32)->Arg(16);

// ---- JPEG PutImage end to end ------------------------------------------------------


int discard(PioRec *, const void *, int n)
{
    return n;
}

// A photograph-like image: smooth gradients with some texture.
std::vector<uint8_t> jpegImage()
{
    std::vector<uint8_t> rgb((size_t)kW * kH * 3);
    for (int y = 0; y < kH; y++)
        for (int x = 0; x < kW; x++) {
            uint8_t *p = &rgb[3 * ((size_t)y * kW + x)];
            p[0] = (uint8_t)(x * 255 / kW);
            p[1] = (uint8_t)(y * 255 / kH);
            p[2] = (uint8_t)((x ^ y) & 0x3F) + 96;
        }
    tjhandle t = tjInitCompress();
    unsigned char *out = nullptr;
    unsigned long n = 0;
    tjCompress2(t, rgb.data(), kW, 0, kH, TJPF_RGB, &out, &n, TJSAMP_420, 85, 0);
    std::vector<uint8_t> jpeg(out, out + n);
    tjFree(out);
    tjDestroy(t);
    return jpeg;
}

void BM_JpegPutImage(benchmark::State &state)
{
    if (!benchx::startServer("1920x1080x24")) {
        state.SkipWithError("no Xvfb");
        return;
    }
    xio = xioOpen("hostx", benchx::display(), nullptr);
    xcb_connection_t *c = xcb_connect(benchx::display(), nullptr);
    if (!xio || xcb_connection_has_error(c)) {
        state.SkipWithError("no connection to Xvfb");
        return;
    }
    // BIG-REQUESTS, as the engine enables it at start.
    const XioExtension *big = xioGetExtension(xio, "BIG-REQUESTS");
    uint8_t req[4];
    putCARD16(putCARD8(putCARD8(req, big ? (uint32_t)big->major : 0), 0), 1);
    const unsigned char *rep = big ? xioRoundTrip(xio, req, 4) : nullptr;
    if (rep && rep[0] == 1)
        xio->info->max_request_length = getCARD32(rep + 8);
    LeanXHostDepth = 24;
    xioPrecalcOffsets(xio, 24);
    RESOURCE_ID_MASK = 0x1FFFFF;
    CLIENTOFFSET = 21;
    set_xid_range(xio->info->resource_id_mask, xio->info->resource_id_base);
    init_mapper();
    create_scratch_objects();
    init_swapbits();
    pio = (PioRec *)calloc(1, sizeof *pio);
    pio->send = discard;
    setUnpackSwap(0);
    setPackSwap(0);
    const uint32_t lxPixmap = (1u << 21) | 0x10;
    DrawableRec *d = (DrawableRec *)calloc(1, sizeof *d);
    d->id = lxPixmap;
    d->type = 1;
    d->depth = 24;
    d->local = AddResource(lxPixmap, RT_PIXMAP, d);
    qrnCreatePixmap(d->local, kW, kH, 24);
    const xcb_screen_t *scr = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    xcb_pixmap_t xpm = xcb_generate_id(c);
    xcb_create_pixmap(c, 24, xpm, scr->root, kW, kH);
    xcb_gcontext_t xgc = xcb_generate_id(c);
    xcb_create_gc(c, xgc, xpm, 0, nullptr);

    MemCacheSetBudget((unsigned)state.range(0));
    std::vector<uint8_t> jpeg = jpegImage();
    // The LeanX frame: long form, PutImage head, tight flags 0x10, the JPEG.
    std::vector<uint8_t> frame(6 + 17 + 1 + jpeg.size());
    uint8_t *p = packCARD8(packCARD8(frame.data(), 20), 255);
    p = packCARD32(p, (uint32_t)(frame.size() - 6));
    p = packCARD32(p, lxPixmap);
    p = packCARD32(p, 0);
    p = packINT16(packINT16(p, 0), 0);
    p = packCARD16(packCARD16(p, kW), kH);
    p = packCARD8(p, 24);
    p = packCARD8(p, 0x10);
    memcpy(p, jpeg.data(), jpeg.size());
    tjhandle dec = tjInitDecompress();
    std::vector<uint8_t> pixels((size_t)kW * kH * 4);

    paired::run(
        state,
        [&] {
            lxDispatch(&pio->sio, frame.data(), (int)frame.size());
            qrnGetInputFocus();
        },
        [&] {
            tjDecompress2(dec, jpeg.data(), jpeg.size(), pixels.data(), kW, 0, kH, TJPF_BGRX, 0);
            xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, xpm, xgc, kW, kH, 0, 0, 0, 24, (uint32_t)pixels.size(),
                          pixels.data());
            free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        },
        2);
    tjDestroy(dec);
    FreeAllResources();
    MemCacheClear();
    MemCacheSetBudget(100);
    free(pio);
    pio = nullptr;
    xcb_disconnect(c);
    sioClose(&xio->sio);
    xio = nullptr;
}

PAIRED_BENCHMARK(BM_JpegPutImage)->Arg(100)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
