// Text and the font index.
// BM_Text: DrawText of the same 8-bit strings in a cached font, poly (0) and image (1):
// this client's thread CPU per string (the handler, FreeType, the blitter, the requests on
// the real X11 connection to a private Xvfb) against the server's CPU per string (its
// /proc/PID/schedstat) for PolyText8/ImageText8 of the same strings in the same file, which
// the server loads from the cache directory, sent directly through xcb. Goal: ratio <= 0.1.
// BM_IndexByName / BM_IndexByPosition: FontIndex look-ups over the server's font names and
// 200 cached names against std::unordered_map look-ups of the same names. Goal: by name
// <= 2x the map.
#include <benchmark/benchmark.h>
#include <xcb/xcb.h>

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "bench/paired.h"
#include "bench/xvfb.h"
#include "dix/display.h"
#include "dix/qrnreq.h"
#include "dix/resource.h"
#include "dix/window.h"
#include "extensions/font.h"
#include "extensions/text.h"
#include "foundation/buf.h"
#include "foundation/pack.h"
#include "foundation/qrnhash.h"
#include "link/xio.h"
#include "render/fontkit.h"

namespace {

const char kSource[] = "/usr/share/fonts/X11/misc/6x13-ISO8859-2.pcf.gz";
const char kName[] = "-tvm-fixed-medium-r-semicondensed--13-120-75-75-c-60-iso8859-2";
const char kCachedName[] = "bench-cached";
const uint32_t kClient = 1u << 21;
const int kStrings = 200;

char g_home[] = "/tmp/tvmxc-font-bench-XXXXXX";
std::vector<std::string> g_text;
FT_Library g_lib;

void removeHome()
{
    std::string cmd = std::string("rm -rf ") + g_home;
    if (system(cmd.c_str()) != 0) {
    }
}

uint32_t g_gc, g_font;
DrawableRec *g_target;
int lookupGC(uint32_t id, TextGC *out)
{
    if (id != (kClient | 3))
        return 0;
    *out = TextGC{id, g_gc, g_font, 0, 3, 0, 1, 0};
    return 1;
}

// The cached font written by this client, then a server whose font path holds it.
bool setUpOnce()
{
    if (!mkdtemp(g_home))
        return false;
    atexit(removeHome);
    RESOURCE_ID_MASK = 0x1FFFFF;
    CLIENTOFFSET = 21;
    setUnpackSwap(0);
    set_xid_range(0x1FFFFF, 0x400000);
    if (fontInitCache(g_home) != 1 || fontInitFTLibrary() != 0 || FT_Init_FreeType(&g_lib))
        return false;
    fontkit::Source s;
    if (!fontkit::readPcf(g_lib, kSource, kName, 0, 0, &s))
        return false;
    g_font = kClient | 2;
    for (const auto &r : fontkit::sendFont(g_font, s, fontkit::Form{16, true, 256, -1, false})) {
        const uint8_t *p = r.payload.data();
        int n = (int)r.payload.size();
        int rc = r.opcode == 80 ? lxCreateFont(p, n) : r.opcode == 81 ? lxAddFontInfo(p, n) : lxAddCharsInfo(p, n);
        if (rc)
            return false;
    }
    FreeResource(g_font, 0);
    std::string dir = fontCacheDir();
    if (system(("mkfontdir " + dir).c_str()) != 0)
        return false;
    // The same file under a name the server does not list: this client's CACHED font.
    std::string copy = "cp '" + dir + "/" + kName + ".pcf' '" + dir + "/" + kCachedName + ".pcf'";
    if (system(copy.c_str()) != 0)
        return false;
    if (!benchx::startServer("1024x768x24"))
        return false;
    std::string g_display = benchx::display();
    // The server's own fonts and, after them, the cache directory.
    if (system(("xset -display " + g_display + " +fp " + dir + " fp rehash").c_str()) != 0)
        return false;
    // xset ends before the server has read the new path's fonts: the bench starts once it
    // answers again (its client waits a few seconds at most).
    if (!benchx::answers(g_display.substr(1)))
        return false;
    for (int i = 0; i < kStrings; i++) {
        std::string t;
        for (int k = 0; k < 40; k++)
            t.push_back(char(0x21 + (i * 7 + k * 13) % 94));
        g_text.push_back(t);
    }
    return true;
}

bool setUp()
{
    static bool ok = setUpOnce();
    return ok;
}

void BM_Text(benchmark::State &state)
{
    bool image = state.range(0) != 0;
    if (!setUp()) {
        state.SkipWithError("no server or font");
        return;
    }
    xio = xioOpen("hostx", benchx::display(), nullptr);
    xcb_connection_t *c = xcb_connect(benchx::display(), nullptr);
    if (!xio || xcb_connection_has_error(c)) {
        state.SkipWithError("no connection");
        return;
    }
    set_xid_range(xio->info->resource_id_mask, xio->info->resource_id_base);
    create_scratch_objects();
    textLookupGC = lookupGC;
    // Ours: the cached font opened from the cache, a pixmap and a GC.
    fontInitCache(g_home);
    xdt.host_fonts = fontListHostFonts(bufReserve(NULL, 0x100000));
    g_font = kClient | 2;
    if (fontCreateFont(g_font, 0, 0, 0, kCachedName) || !fontIsCachedFontbyID(g_font)) {
        state.SkipWithError("the cached font did not open");
        return;
    }
    g_target = (DrawableRec *)calloc(1, sizeof *g_target);
    g_target->id = kClient | 1;
    g_target->type = 1;
    g_target->depth = 24;
    g_target->width = 1024;
    g_target->height = 100;
    g_target->local = AddResource(g_target->id, RT_PIXMAP, g_target);
    qrnCreatePixmap(g_target->local, 1024, 100, 24);
    g_gc = tvmFakeID();
    uint32_t fg[2] = {0xFFFFFF, 0};
    qrnCreateGC(g_gc, g_target->local, 0xC, fg);
    // The reference: the same file opened by the server, drawn by xcb.
    xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    xcb_pixmap_t pix = xcb_generate_id(c);
    xcb_create_pixmap(c, 24, pix, screen->root, 1024, 100);
    xcb_font_t font = xcb_generate_id(c);
    xcb_open_font(c, font, (uint16_t)strlen(kName), kName);
    xcb_gcontext_t gc = xcb_generate_id(c);
    uint32_t v[3] = {0xFFFFFF, 0, font};
    xcb_create_gc(c, gc, pix, XCB_GC_FOREGROUND | XCB_GC_BACKGROUND | XCB_GC_FONT, v);
    xcb_generic_error_t *e = xcb_request_check(c, xcb_open_font_checked(c, xcb_generate_id(c), (uint16_t)strlen(kName), kName));
    if (e) {
        free(e);
        state.SkipWithError("the server cannot open the cached font");
        return;
    }
    qrnGetInputFocus();

    std::vector<std::vector<uint8_t>> payloads;
    for (const std::string &t : g_text) {
        std::vector<uint8_t> p;
        fontkit::put32(p, g_target->id);
        fontkit::put32(p, kClient | 3);
        p.push_back(uint8_t(1 | (image ? 4 : 0)));
        fontkit::put16(p, 10);
        fontkit::put16(p, 40);
        p.insert(p.end(), t.begin(), t.end());
        payloads.push_back(p);
    }
    double ownNs = 0, refNs = 0;
    long strings = 0;
    for (auto _ : state) {
        double t0 = paired::nowNs(paired::kThreadCpu);
        int failed = 0;
        for (const auto &p : payloads)
            failed |= lxDrawText(p.data(), (int)p.size());
        if (failed) {
            state.SkipWithError("DrawText failed");
            break;
        }
        qrnGetInputFocus();
        ownNs += paired::nowNs(paired::kThreadCpu) - t0;
        free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        uint64_t s0 = benchx::serverCpuNs();
        for (const std::string &t : g_text) {
            if (image) {
                xcb_image_text_8(c, (uint8_t)t.size(), pix, gc, 10, 40, t.data());
            } else {
                uint8_t item[2 + 254];
                item[0] = (uint8_t)t.size();
                item[1] = 0;
                memcpy(item + 2, t.data(), t.size());
                xcb_poly_text_8(c, pix, gc, 10, 40, (uint32_t)(2 + t.size()), item);
            }
        }
        free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        refNs += (double)(benchx::serverCpuNs() - s0);
        strings += kStrings;
    }
    paired::report(state, ownNs, refNs, (double)strings);
    textLookupGC = nullptr;
    FreeAllResources();
    xcb_disconnect(c);
    sioClose(&xio->sio);
    xio = nullptr;
    free(xdt.host_fonts);
    xdt.host_fonts = nullptr;
    memset(xdt.scratch_pixmap, 0, sizeof xdt.scratch_pixmap);
    memset(xdt.scratch_gc, 0, sizeof xdt.scratch_gc);
    memset(xdt.pristine_gc, 0, sizeof xdt.pristine_gc);
    xdt.screen_bitmap = xdt.screen_bitmap_gc = 0;
}

// The index as the start-up fills it: the server's names, then 200 cached names.
std::vector<std::string> g_names;
void fillIndex()
{
    if (!g_names.empty())
        return;
    if (!setUp())
        return;
    xcb_connection_t *c = xcb_connect(benchx::display(), nullptr);
    xcb_list_fonts_reply_t *r = xcb_list_fonts_reply(c, xcb_list_fonts(c, 65535, 1, "*"), nullptr);
    if (r) {
        for (xcb_str_iterator_t it = xcb_list_fonts_names_iterator(r); it.rem; xcb_str_next(&it))
            g_names.emplace_back(xcb_str_name(it.data), xcb_str_name_length(it.data));
        free(r);
    }
    xcb_disconnect(c);
    for (int i = 0; i < 200; i++)
        g_names.push_back("-cache-font" + std::to_string(i) + "-medium-r-normal--" + std::to_string(10 + i % 20) +
                          "-120-75-75-c-60-iso10646-1");
}

void BM_IndexByName(benchmark::State &state)
{
    fillIndex();
    fontInitCache(g_home);
    QrnHashTable *t = fontIndex();
    std::unordered_map<std::string, int> map;
    for (const std::string &n : g_names) {
        qrnHashPut(t, 0, n.c_str(), (void *)(uintptr_t)FONT_HOST);
        map.emplace(n, FONT_HOST);
    }
    uintptr_t sink = 0;
    paired::run(state,
                [&] {
                    for (const std::string &n : g_names)
                        sink += (uintptr_t)qrnHashGet(t, n.c_str());
                },
                [&] {
                    for (const std::string &n : g_names)
                        sink += (uintptr_t)map.find(n)->second;
                },
                4);
    benchmark::DoNotOptimize(sink);
    state.counters["names"] = (double)g_names.size();
}

void BM_IndexByPosition(benchmark::State &state)
{
    fillIndex();
    fontInitCache(g_home);
    QrnHashTable *t = fontIndex();
    std::unordered_map<std::string, int> map;
    for (const std::string &n : g_names) {
        qrnHashPut(t, 0, n.c_str(), (void *)(uintptr_t)FONT_HOST);
        map.emplace(n, FONT_HOST);
    }
    int count = (int)g_names.size();
    uintptr_t sink = 0;
    paired::run(state,
                [&] {
                    for (int i = 1; i <= count; i += 7)
                        sink += (uintptr_t)fontLookupHostFont(i);
                },
                [&] {
                    for (int i = 1; i <= count; i += 7)
                        sink += (uintptr_t)map.find(g_names[(size_t)i - 1])->second;
                },
                4);
    benchmark::DoNotOptimize(sink);
}

}  // namespace

PAIRED_BENCHMARK(BM_Text)->Arg(0)->Arg(1)->Iterations(benchq::iters(20));
PAIRED_BENCHMARK(BM_IndexByName);
PAIRED_BENCHMARK(BM_IndexByPosition);

BENCHMARK_MAIN();
