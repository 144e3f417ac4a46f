// The local desktop stays private, on a real server in display modes 0, 1, 3 and 2: session
// windows half and wholly covered by another client's windows are read through every path
// that reads pixels, and the other client's colours reach no session pixmap and no upstream
// answer, nor does GetImage of the session root; the id-carrying properties set to the session root or to a foreign window name
// neither on the server. The privacy oracle of the host (fuzz/xprivacy.h) watches every
// request written meanwhile and fails the test on a violation.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <string>
#include <tuple>
#include <vector>

#include "display/leanx_host.h"
#include "dix/image.h"
#include "dix/leanx/gc.h"
#include "dix/resource.h"
#include "extensions/glx.h"
#include "extensions/glxres.h"
#include "extensions/render.h"
#include "harness/pixels.h"
#include "link/zjpeg.h"

namespace {

using namespace lxhost;

const uint32_t C = 1u << 21;
const uint32_t ROOT = C | 1, HALF = C | 2, WHOLE = C | 3, PIX = C | 4, GC = C | 5, PIXP = C | 6, WINP = C | 7,
               SOLID = C | 8, GSET = C | 9, CUR = C | 10, GLYPH = 1;
const int SW = 64, SH = 48;
const uint32_t kRed = 0xFF0000, kMagenta = 0xFF00FF, kBlue = 0x0000FF, kGreen = 0x00FF00;
const uint32_t kA8 = 0x08018000;

// The host's root visual in the display core's table.
const XioVisual *rootVisual()
{
    for (int i = 0; xio && i < xio->n_visuals; i++)
        if (xio->visuals[i].visual_id == xio->info->screens[0].root_visual)
            return &xio->visuals[i];
    return nullptr;
}

// The picture format the session names for its windows and pixmaps: the host depth's, as the
// client describes it (direct with the masks' widths, or the root visual's indexed one).
uint32_t windowFormat()
{
    const XioVisual *v = rootVisual();
    uint32_t depth = (uint32_t)xioDefaultDepth(xio, 0);
    if (!v || (v->klass != 4 && v->klass != 5))
        return depth << 24 | 0x40000 | (xio->info->screens[0].root_visual & 0xFFFF);
    auto bits = [](uint32_t m) { return (uint32_t)__builtin_popcount(m); };
    return depth << 24 | 0x20000 | bits(v->red_mask) << 8 | bits(v->green_mask) << 4 | bits(v->blue_mask);
}

// The host's pixel of a colour (its default colormap's), through another connection.
uint32_t hostPixel(xcb_connection_t *c, uint32_t rgb)
{
    xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    xcb_alloc_color_reply_t *a = xcb_alloc_color_reply(
        c, xcb_alloc_color(c, screen->default_colormap, (uint16_t)((rgb >> 16 & 0xFF) * 257),
                           (uint16_t)((rgb >> 8 & 0xFF) * 257), (uint16_t)((rgb & 0xFF) * 257)),
        nullptr);
    uint32_t p = a ? a->pixel : 0;
    free(a);
    return p;
}

// Whether two colours are the same within what a 5-bit channel keeps.
bool near(uint32_t a, uint32_t b)
{
    for (int k = 0; k < 3; k++)
        if (abs(int(a >> (8 * k) & 0xFF) - int(b >> (8 * k) & 0xFF)) > 8)
            return false;
    return true;
}

void render(int sub, const Bytes &body)
{
    dispatch(120, W().c8(sub).raw(body).b);
}

// The other client's colours among colours (0xRRGGBB).
int foreign(const std::vector<uint32_t> &px)
{
    int n = 0;
    for (uint32_t v : px)
        n += near(v, kRed) || near(v, kMagenta);
    return n;
}

struct Session {
    harness::XServer server;
    xcb_connection_t *other = nullptr;
    uint32_t red = 0, magenta = 0;

    bool start(int mode)
    {
        harness::XServerOptions o;
        o.width = 320;
        o.height = 240;
        o.iglx = true;
        if (!server.start(o) || !connect(server.display_name()))
            return false;
        xdt.display_mode = mode;
        create_scratch_objects();
        const XioExtension *e = xioGetExtension(xio, "RENDER");
        if (!e)
            return false;
        xdt.extensions |= XDT_EXT_RENDER;
        renderInstall();
        renderRegister(xio, e->major, e->first_event, e->first_error);
        if (const XioExtension *g = xioGetExtension(xio, "GLX")) {
            xdt.extensions |= XDT_EXT_GLX;
            glxRegisterResourceTypes();
            __glxRegister(xio, g->major, g->first_event, g->first_error);
        }
        // The session: a root, two blue top-levels at 20,20 and 200,100.
        dispatch(1, W().c32(ROOT).c8(0).c16(0).c16(0).c16(320).c16(240).c8(24).b);
        if (!_rootWindow)
            return false;
        if (mode == 2)  // the adaptor's part: the root's window shown at 0,0
            qrnMapWindow(_rootWindow->drawable.local);
        // A session of a host without colour masks sends the host's own pixels.
        xcb_connection_t *probe = xcb_connect(server.display_name().c_str(), nullptr);
        indexed = rootVisual() && rootVisual()->klass != 4 && rootVisual()->klass != 5;
        Bytes blue = indexed ? W().c32(hostPixel(probe, kBlue)).b : W().c8(0).c8(0).c8(255).c8(0).b;
        xcb_disconnect(probe);
        for (auto [id, x, y] : {std::tuple<uint32_t, int, int>{HALF, 20, 20}, {WHOLE, 200, 100}}) {
            dispatch(72, W().c32(id).c32(ROOT).c8(24).c16(x).c16(y).c16(SW).c16(SH).c16(0).c32(0)
                             .c32(0x2).raw(blue).b);
            dispatch(59, W().c32(id).b);
        }
        if (!xsync().empty())
            return false;
        // Another local application: red over the left half of the first, magenta over the
        // whole second.
        other = xcb_connect(server.display_name().c_str(), nullptr);
        if (xcb_connection_has_error(other))
            return false;
        xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(other)).data;
        auto window = [&](int x, int y, int w, int h, uint32_t pixel) {
            uint32_t id = xcb_generate_id(other);
            uint32_t values[2] = {pixel, 1};
            xcb_create_window(other, XCB_COPY_FROM_PARENT, id, screen->root, x, y, w, h, 0,
                              XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                              XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
            xcb_map_window(other, id);
            return id;
        };
        red = window(0, 0, 52, 100, hostPixel(other, kRed));
        magenta = window(190, 90, 90, 70, hostPixel(other, kMagenta));
        free(xcb_get_input_focus_reply(other, xcb_get_input_focus(other), nullptr));
        xsync();
        // A session pixmap, a GC, pictures on it and on each window, a solid source and a
        // glyph covering the pixmap.
        dispatch(1, W().c32(PIX).c8(1).c16(0).c16(0).c16(SW).c16(SH).c8(24).b);
        dispatch(3, W().c32(GC).c8(24).c32(0).b);
        render(6, W().c32(PIXP).c32(PIX).c32(windowFormat()).b);
        render(16, W().c32(SOLID).c32(0xFFFFFFFF).b);
        render(11, W().c32(GSET).c32(kA8).b);
        render(12, W().c32(GSET).c32(GLYPH).c16(SW).c16(SH).c16(0).c16(0).c16(SW).c16(0)
                       .raw(Bytes(SW * SH, 0xFF)).b);
        return xsync().empty();
    }

    ~Session()
    {
        if (other)
            xcb_disconnect(other);
        glxResetAll(1);
        disconnect();
    }

    // The pixmap back to green.
    void clear()
    {
        render(2, W().c8(1).c32(PIXP).c32(0xFF000000 | kGreen).c16(0).c16(0).c16(SW).c16(SH).b);
    }

    // The session pixmap's colours (0xRRGGBB), read through the host's visual.
    std::vector<uint32_t> pixmap()
    {
        xsync();
        harness::Pixels px;
        EXPECT_TRUE(harness::read_pixels(lx2x(RC_DRAWABLE, PIX), 0, 0, SW, SH, &px, server.display_name()));
        std::vector<uint32_t> out;
        for (int y = 0; y < px.height; y++)
            for (int x = 0; x < px.width; x++)
                out.push_back(px.rgb(x, y));
        return out;
    }
    bool indexed = false;  // a host visual without colour masks (8 bits)
    // The colours of a GetImage answer's data: blue, green, red a pixel, or the host's own
    // pixels at 8 bits (their colours from the default colormap).
    std::vector<uint32_t> answerColours(const uint8_t *d, size_t n)
    {
        std::vector<uint32_t> px;
        if (!indexed) {
            for (size_t i = 0; i + 3 <= n; i += 3)
                px.push_back(uint32_t(d[i]) | uint32_t(d[i + 1]) << 8 | uint32_t(d[i + 2]) << 16);
            return px;
        }
        xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(other)).data;
        std::vector<uint32_t> pixels(d, d + n);
        xcb_query_colors_reply_t *q = xcb_query_colors_reply(
            other, xcb_query_colors(other, screen->default_colormap, (uint32_t)pixels.size(), pixels.data()), nullptr);
        if (q) {
            xcb_rgb_t *c = xcb_query_colors_colors(q);
            for (int i = 0; i < xcb_query_colors_colors_length(q); i++)
                px.push_back(uint32_t(c[i].red >> 8) << 16 | uint32_t(c[i].green >> 8) << 8 | uint32_t(c[i].blue >> 8));
        }
        free(q);
        return px;
    }
};

// Every path that reads a session window, for the half- and the wholly covered one.
void readsThroughEveryPath(Session &s)
{
    struct Path {
        const char *name;
        void (*read)(uint32_t window);
    };
    static const Path paths[] = {
        {"CopyArea", [](uint32_t w) {
             dispatch(22, W().c32(w).c32(PIX).c32(GC).c16(0).c16(0).c16(0).c16(0).c16(SW).c16(SH).b);
         }},
        {"Composite source", [](uint32_t) {
             render(0, W().c8(1).c32(WINP).c32(0).c32(PIXP).c16(0).c16(0).c16(0).c16(0).c16(0).c16(0)
                           .c16(SW).c16(SH).b);
         }},
        {"Composite mask", [](uint32_t) {
             render(8, W().c32(WINP).c32(0x1000).c8(1).b);  // component alpha
             render(0, W().c8(1).c32(SOLID).c32(WINP).c32(PIXP).c16(0).c16(0).c16(0).c16(0).c16(0).c16(0)
                           .c16(SW).c16(SH).b);
         }},
        {"Glyphs source", [](uint32_t) {
             render(1, W().c8(1).c8(0).c32(WINP).c32(PIXP).c32(0).c32(GSET).c16(0).c16(0)
                           .c8(1).c16(0).c16(0).c8(GLYPH).b);
         }},
        {"Trapezoids source", [](uint32_t) {
             const int32_t t = 0, b = SH << 16, l = 0, r = SW << 16;
             render(20, W().c8(1).c32(WINP).c32(PIXP).c32(0).c16(0).c16(0)
                            .c32(t).c32(b).c32(l).c32(t).c32(l).c32(b).c32(r).c32(t).c32(r).c32(b).b);
         }},
        {"alpha map", [](uint32_t) {
             render(8, W().c32(PIXP).c32(0x2).c32(WINP).b);
             render(0, W().c8(1).c32(PIXP).c32(0).c32(PIXP).c16(0).c16(0).c16(0).c16(0).c16(0).c16(0)
                           .c16(SW).c16(SH).b);
             render(8, W().c32(PIXP).c32(0x2).c32(0).b);
         }},
        {"cursor", [](uint32_t) {
             dispatch(76, W().c32(CUR).c32(WINP).c16(0).c16(0).b);
             dispatch(27, W().c32(CUR).b);
         }},
    };
    for (uint32_t window : {HALF, WHOLE}) {
        SCOPED_TRACE(window == HALF ? "half covered" : "wholly covered");
        render(6, W().c32(WINP).c32(window).c32(windowFormat()).b);
        for (const Path &p : paths) {
            SCOPED_TRACE(p.name);
            s.clear();
            p.read(window);
            EXPECT_EQ(xsync(), std::vector<int>{});
            std::vector<uint32_t> px = s.pixmap();
            EXPECT_EQ(foreign(px), 0) << "the other application's pixels reached a session pixmap";
        }
        render(7, W().c32(WINP).b);
        // GetImage of the window, in strips small enough to come back raw: blue, green, red.
        up().clear();
        for (int y = 0; y < SH; y += 6)
            dispatch(21, W().c32(window).c8(2).c16(0).c16(y).c16(SW).c16(6).b);
        xsync();
        int answers = 0, seen = 0;
        for (const UpFrame &f : upFrames()) {
            if (f.code != 14 || f.body.size() < 12)
                continue;
            answers++;
            EXPECT_EQ(f.body[1], 0) << "a raw answer";
            size_t n = std::min<size_t>(getCARD32(&f.body[8]), f.body.size() - 12);
            seen += foreign(s.answerColours(&f.body[12], n));
        }
        EXPECT_EQ(answers, SH / 6);
        EXPECT_EQ(seen, 0) << "the other application's pixels went upstream";
    }
    // The paths do read the session's own pixels: the uncovered half comes through.
    s.clear();
    render(6, W().c32(WINP).c32(HALF).c32(windowFormat()).b);
    render(0, W().c8(1).c32(WINP).c32(0).c32(PIXP).c16(0).c16(0).c16(0).c16(0).c16(0).c16(0).c16(SW).c16(SH).b);
    render(7, W().c32(WINP).b);
    std::vector<uint32_t> px = s.pixmap();
    EXPECT_TRUE(near(px[SW - 1], kBlue)) << "the uncovered part of the window: " << harness::colour_text(px[SW - 1])
                                         << " at host depth " << xioDefaultDepth(xio, 0);
}

// GetImage of the session root where the other application covers it: outside single-window
// mode its local window is the desktop's root, of which nothing is read; in that mode it is
// the session's own window, read where it shows.
void sessionRootImage()
{
    up().clear();
    for (int y = 0; y < SH; y += 6)
        dispatch(21, W().c32(ROOT).c8(2).c16(0).c16(y).c16(SW).c16(6).b);
    xsync();
    int answers = 0, seen = 0;
    for (const UpFrame &f : upFrames()) {
        if (f.code != 14 || f.body.size() < 12)
            continue;
        answers++;
        uint32_t n = getCARD32(&f.body[8]);
        std::vector<uint32_t> px;
        for (uint32_t i = 0; i + 3 <= n && 12 + i + 3 <= f.body.size(); i += 3)
            px.push_back(uint32_t(f.body[12 + i]) | uint32_t(f.body[13 + i]) << 8 | uint32_t(f.body[14 + i]) << 16);
        seen += foreign(px);
    }
    EXPECT_EQ(answers, SH / 6);
    EXPECT_EQ(seen, 0) << "the other application's pixels went upstream from the session root";
}

// GLX requests, native order, as the proxy wraps them.
int glx(int opcode, const std::vector<uint32_t> &words, int seq, int result = 0)
{
    W r;
    r.c8(0).c8((uint32_t)opcode).c16((uint32_t)(1 + words.size()));
    for (uint32_t v : words)
        r.c32(v);
    Bytes p = W().c8(0).c8(0).c16((uint32_t)seq).raw(r.b).b;
    int e = lxGlxRequest(p.data(), (int)p.size());
    EXPECT_EQ(e, result) << "GLX opcode " << opcode;
    return e;
}

// Render commands: each {opcode, parameters}.
void glxRender(uint32_t tag, const std::vector<std::pair<uint32_t, std::vector<uint32_t>>> &commands)
{
    std::vector<uint32_t> words{tag};
    for (const auto &c : commands) {
        words.push_back((uint32_t)(4 + 4 * c.second.size()) | c.first << 16);
        words.insert(words.end(), c.second.begin(), c.second.end());
    }
    glx(1, words, 90);
}

// The GlxReply messages since the sink was cleared: head and (inflated) data.
std::vector<std::pair<Bytes, Bytes>> glxReplies()
{
    std::vector<std::pair<Bytes, Bytes>> out;
    for (const UpFrame &f : upFrames()) {
        if (f.code != 51 || f.body.size() < 36)
            continue;
        Bytes head(f.body.begin() + 4, f.body.begin() + 36), data(f.body.begin() + 36, f.body.end());
        if (f.body[1] & 8) {
            DynaBuf *z = qrnUnzip(data.data(), data.size() - (f.body[1] & 3), 64 * data.size() + 4096);
            data.clear();
            if (z)
                data.assign(z->data, z->data + z->length), qrnZipDone(z);
        }
        out.push_back({head, data});
    }
    return out;
}

// The other client's colours among RGBA bytes.
int foreignRgba(const Bytes &d)
{
    std::vector<uint32_t> px;
    for (size_t i = 0; i + 4 <= d.size(); i += 4)
        px.push_back(uint32_t(d[i]) << 16 | uint32_t(d[i + 1]) << 8 | d[i + 2]);
    return foreign(px);
}

// GLX reads of the covered windows: each window as the read drawable of MakeContextCurrent
// and MakeCurrentReadSGI (drawing on a GLX pixmap of the session pixmap), and as the
// drawable of MakeCurrent; its front buffer read by ReadPixels and by CopyTexImage2D then
// GetTexImage (upstream), and by CopyPixels into the pixmap. CopySubBufferMESA is not
// relayed. Indirect GL on Xvfb +iglx renders nothing and reads the front buffer as 0 (a GL
// clear of the window shows on no pixel, the uncovered blue is not read either), so this row
// holds on that server whatever the relay does; on a server that renders it is the check.
void glxReadsCoveredWindows(Session &s)
{
    const XioExtension *g = xioGetExtension(xio, "GLX");
    if (!g) {
        if (!s.indexed)  // an 8-bit server has no GLX: no such path to read
            ADD_FAILURE() << "the server has no GLX";
        return;
    }
    const uint32_t CTX = C | 20, GLXPIX = C | 21, VIS = 0x900;
    const uint32_t FRONT = 0x0404, RGBA = 0x1908, UBYTE = 0x1401, TEX2D = 0x0DE1, COLOR = 0x1800;
    if (!XVid(VIS))
        init_visual_mapper(), add_visual_map(VIS, xioDefaultVisual(xio, 0));
    glx(3, {CTX, VIS, 0, 0, 0}, 1);               // CreateContext, indirect
    glx(13, {0, VIS, PIX, GLXPIX}, 2);            // CreateGLXPixmap on the session pixmap
    ASSERT_EQ(xsync(), std::vector<int>{});
    enum { CONTEXT_CURRENT, READ_SGI, CURRENT };
    for (uint32_t window : {HALF, WHOLE})
        for (int how : {CONTEXT_CURRENT, READ_SGI, CURRENT}) {
            SCOPED_TRACE(window == HALF ? "half covered" : "wholly covered");
            SCOPED_TRACE(how == CONTEXT_CURRENT ? "MakeContextCurrent" : how == READ_SGI ? "MakeCurrentReadSGI" : "MakeCurrent");
            s.clear();
            xsync();
            up().clear();
            if (how == CONTEXT_CURRENT)
                glx(26, {0, GLXPIX, window, CTX}, 10);
            else if (how == READ_SGI)
                glx(17, {65537, 0, GLXPIX, window, CTX}, 10);
            else
                glx(5, {window, CTX, 0}, 10);
            xsync();
            std::vector<std::pair<Bytes, Bytes>> mc = glxReplies();
            ASSERT_EQ(mc.size(), 1u);
            if (mc[0].first[0] != 1)
                continue;  // refused: nothing is read through it
            uint32_t tag = getCARD32(mc[0].first.data() + 8);
            ASSERT_NE(tag, 0u);
            up().clear();
            glxRender(tag, {{171, {FRONT}},                                        // ReadBuffer
                            {4120, {TEX2D, 0, RGBA, 0, 0, SW, SH, 0}},             // CopyTexImage2D
                            {172, {0, 0, SW, SH, COLOR}}});                        // CopyPixels
            glx(111, {tag, 0, 0, SW, SH, RGBA, UBYTE, 0}, 11);                     // ReadPixels
            glx(135, {tag, TEX2D, 0, RGBA, UBYTE, 0}, 12);                         // GetTexImage
            glx(108, {tag}, 13);                                                   // Finish
            EXPECT_EQ(xsync(), std::vector<int>{});
            std::vector<std::pair<Bytes, Bytes>> r = glxReplies();
            ASSERT_EQ(r.size(), 3u);
            EXPECT_EQ(r[0].first[0], 1) << "ReadPixels answered";
            EXPECT_EQ(r[0].second.size(), 4u * SW * SH);
            int seen = 0, read = 0;
            for (size_t i = 0; i < 2; i++) {
                if (r[i].first[0] != 1)
                    continue;
                read++;
                seen += foreignRgba(r[i].second);
            }
            EXPECT_EQ(seen, 0) << "the other application's pixels went upstream (" << read << " reads answered)";
            glx(16, {5154, tag, window, 0, 0, SW, SH}, 14, LX_BAD_REQUEST);  // CopySubBufferMESA
            glx(5, {0, 0, tag}, 15);                                       // release
            xsync();
            up().clear();
            if (how != CURRENT) {
                std::vector<uint32_t> px = s.pixmap();
                EXPECT_EQ(foreign(px), 0) << "the other application's pixels reached a session pixmap";
            }
        }
    glx(15, {GLXPIX}, 20);  // DestroyGLXPixmap
    glx(4, {CTX}, 21);      // DestroyContext
    EXPECT_EQ(xsync(), std::vector<int>{});
}

uint32_t property(xcb_connection_t *c, uint32_t window, uint32_t atom, std::vector<uint32_t> *words)
{
    xcb_get_property_reply_t *r =
        xcb_get_property_reply(c, xcb_get_property(c, 0, window, atom, XCB_GET_PROPERTY_TYPE_ANY, 0, 64), nullptr);
    words->clear();
    if (!r)
        return 0;
    uint32_t type = r->type;
    if (r->format == 32) {
        const uint32_t *v = (const uint32_t *)xcb_get_property_value(r);
        words->assign(v, v + xcb_get_property_value_length(r) / 4);
    }
    free(r);
    return type;
}

// Each id of the properties set to the session root and to a foreign window: the server's
// value names neither (WM_TRANSIENT_FOR naming the desktop for the root is the one exception).
void propertiesNameNoForeignWindow(Session &s, int mode)
{
    xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(s.other)).data;
    const uint32_t desktop = screen->root, local = lx2x(RT_WINDOW, HALF);
    struct Prop {
        const char *name;
        uint32_t atom;  // LeanX atom
        int words;
        std::vector<int> ids;  // the words that carry ids
    };
    const Prop props[] = {
        {"WM_HINTS", 35, 9, {3, 4, 7, 8}},
        {"WM_STATE", 73, 2, {1}},
        {"_MOTIF_WM_INFO", 71, 2, {1}},
        {"WM_TRANSIENT_FOR", 68, 1, {0}},
    };
    for (const Prop &p : props)
        for (uint32_t target : {ROOT, s.red}) {
            SCOPED_TRACE(std::string(p.name) + (target == ROOT ? " = session root" : " = foreign window"));
            W v;
            for (int i = 0; i < p.words; i++) {
                bool id = false;
                for (int k : p.ids)
                    id = id || k == i;
                v.c32(id ? target : (p.atom == 35 && i == 0 ? 0x6F : 1));
            }
            dispatch(64, W().c8(0).c32(HALF).c32(p.atom).raw(v.b).b);
            xsync();
            std::vector<uint32_t> words;
            uint32_t type = property(s.other, local, xAtom(p.atom), &words);
            ASSERT_NE(type, 0u) << "the property was set";
            ASSERT_EQ((int)words.size(), p.words);
            for (int k : p.ids) {
                if (p.atom == 68 && target == ROOT && mode != 2) {
                    EXPECT_EQ(words[k], desktop) << "transient for the desktop";
                    continue;
                }
                EXPECT_NE(words[k], desktop) << "word " << k << " names the desktop root";
                EXPECT_NE(words[k], s.red) << "word " << k << " names the other application's window";
            }
        }
    // QRN_BACKDROP naming the session root: not the desktop root.
    std::string text = std::to_string(ROOT);
    dispatch(64, W().c8(0).c32(HALF).c32(70).text(text).b);
    xsync();
    std::vector<uint32_t> words;
    property(s.other, desktop, xAtom(70), &words);
    for (uint32_t w : words)
        EXPECT_NE(w, desktop) << "QRN_BACKDROP names the desktop root";
}

class Privacy : public ::testing::TestWithParam<int> {};

TEST_P(Privacy, CoveredWindowsAndForeignIds)
{
    Session s;
    ASSERT_TRUE(s.start(GetParam()));
    readsThroughEveryPath(s);
    sessionRootImage();
    glxReadsCoveredWindows(s);
    propertiesNameNoForeignWindow(s, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Modes, Privacy, ::testing::Values(0, 1, 3, 2),
                         [](const ::testing::TestParamInfo<int> &i) { return "mode" + std::to_string(i.param); });

}  // namespace
