// Cursors, colormaps and the destroy requests on private Xvfbs at depth 8 (PseudoColor)
// and 24: the simulated proxy's requests go through the handlers, and an independent xcb
// client reads back what the server holds (installed colormaps, stored colours, the
// cursor image through XFIXES, objects gone after their destroy request).
#include <gtest/gtest.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <stdlib.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dix/display.h"
#include "dix/leanx/cmap.h"
#include "dix/leanx/gc.h"
#include "dix/leanx/session.h"
#include "dix/qrnreq.h"
#include "dix/resource.h"
#include "dix/screen.h"
#include "dix/window.h"
#include "lxpeer.h"

namespace {

// Runs requests written as JSON through the LeanX handlers against real X servers, then asks each
// server over a second connection what it holds. The servers and connections stay up for the whole
// suite, one set for each depth, while SetUp rebuilds the display state for each test and TearDown
// frees the resources. Requests leave on xio and the checks go out on s_->c, so xio must make a
// round trip before the other client looks; run ends with one. X errors on xio gather in g_errors,
// which must be empty when a test ends.
const uint32_t kMask = 0x1FFFFF, kClient = 1u << 21;
// The ids belong to client 1: the number above the 21 low bits is 1, so CM2 is 0x200000 | 11 =
// 0x20000B. The last test relies on this when it releases all of client 1.
const uint32_t SRC = kClient | 1, MSK = kClient | 2, G1 = kClient | 3, CUR = kClient | 4, ROOT = kClient | 5,
               WIN = kClient | 6, PIX = kClient | 7, GC = kClient | 8, CM1 = kClient | 10, CM2 = kClient | 11,
               CM3 = kClient | 12;

std::vector<int> g_errors;
// Byte 1 of an X11 error packet is the error code; the rest of the packet is dropped.
int countError(SioRec *, const unsigned char *bytes, int)
{
    g_errors.push_back(bytes[1]);
    return 0;
}

// Puts the numeric ids in place of the $ names, so the JSON and the C++ lookups share one set of
// constants.
std::string ids(const std::string &s)
{
    return lxpeer::ids(s, {{"$SRC", SRC}, {"$MSK", MSK}, {"$G1", G1}, {"$CUR", CUR}, {"$ROOT", ROOT},
                           {"$WIN", WIN}, {"$PIX", PIX}, {"$GC", GC}, {"$CM1", CM1}, {"$CM2", CM2},
                           {"$CM3", CM3}});
}

// Handler results of one group of requests.
// Handler results of one group of requests, written out to the server.
std::vector<int> run(const std::string &json)
{
    std::vector<std::vector<uint8_t>> f = lxpeer::frames({ids(json)});
    // The text must turn into exactly one frame. Otherwise the result is {-1}, which equals none
    // of the results the tests expect.
    std::vector<int> r = f.size() == 1 ? lxpeer::feed(f[0]) : std::vector<int>{-1};
    // The round trip makes the server handle everything sent before it, so the other client sees
    // the effects. It is itself one request, which matters where a test counts serials.
    qrnGetInputFocus();
    return r;
}

// One X server with the connection under test (xio) and the independent client (c). Both
// connections are closed before the server object is destroyed.
struct Server {
    harness::XServer x;
    XioRec *xio = nullptr;
    xcb_connection_t *c = nullptr;
};

class LocalDisplay : public ::testing::TestWithParam<int> {
protected:
    // Keyed by depth and static, because gtest makes a new fixture object for each test while a
    // server is to be started once.
    static std::map<int, std::unique_ptr<Server>> servers_;
    Server *s_ = nullptr;

    static Server *serverFor(int depth) {
        auto &slot = servers_[depth];
        if (!slot) {
            slot.reset(new Server);
            harness::XServerOptions o;
            o.width = 640;
            o.height = 480;
            o.depth = depth;
            if (!slot->x.start(o, false))
                return nullptr;
            slot->xio = lxpeer::openXio(slot->x);
            slot->c = lxpeer::connect(slot->x);
            if (!slot->xio || xcb_connection_has_error(slot->c))
                return nullptr;
            // Errors from the server now end in g_errors, where TearDown finds them.
            slot->xio->sio.on_error_data = countError;
            xio = slot->xio;
            set_xid_range(xio->info->resource_id_mask, xio->info->resource_id_base);
        }
        return slot.get();
    }
    static void TearDownTestSuite() {
        // Connections go first, then clear destroys the servers behind them. The global xio is
        // nulled last because its record has been closed.
        for (auto &kv : servers_) {
            xcb_disconnect(kv.second->c);
            if (kv.second->xio)
                sioClose(&kv.second->xio->sio);
        }
        servers_.clear();
        xio = nullptr;
    }
    void SetUp() override {
        s_ = serverFor(GetParam());
        ASSERT_NE(s_, nullptr);
        // Set for each test, since the test before may have run at the other depth and left xio on
        // that server.
        xio = s_->xio;
        memset(&xdt, 0, sizeof xdt);
        // The colormap test needs no default from an earlier test, as it checks which
        // CreateColormap sets one.
        memset(_defaultColormap, 0, sizeof _defaultColormap);
        RESOURCE_ID_MASK = kMask;
        // The mask is an unbroken run of low bits, so its bit count is also the shift to the
        // client number: 0x1FFFFF has 21 bits, and 0x200001 >> 21 is client 1.
        CLIENTOFFSET = __builtin_popcount(kMask);
        create_scratch_objects();
        xioPrecalcOffsets(xio, GetParam());
        RegisterWindowResourceType();
        lxRegisterDrawTypes();
        ASSERT_NE(CreateScreens(), nullptr);
        // LeanX visual ids are the local ones here.
        init_visual_mapper();
        // Each visual maps to itself, which lets the tests put an id from xio->visuals straight
        // into a CreateColormap request.
        for (int i = 0; i < xio->n_visuals; i++)
            add_visual_map(xio->visuals[i].visual_id, xio->visuals[i].visual_id);
        g_errors.clear();
    }
    void TearDown() override {
        // Freeing the resources sends requests too. The round trip after it brings in their errors
        // before g_errors is checked, so an object freed twice on the server fails the test that
        // did it.
        FreeAllResources();
        qrnGetInputFocus();
        EXPECT_TRUE(g_errors.empty()) << "X error " << (g_errors.empty() ? 0 : g_errors[0]);
    }

    // The server's id for a LeanX id. The pair goes away with the resource, so a test that wants
    // to look at a destroyed object must fetch this id beforehand.
    uint32_t local(uint32_t code, uint32_t id) { return lx2x(code, id); }
    // The local visual of a class at the screen's depth in setup order (0: none).
    uint32_t visual(int klass, int nth = 0) {
        // nth is counted down only when depth and class both match, because && stops earlier. With
        // nth = 1 the first match lowers it to 0 and the second match is returned.
        for (int i = 0; i < xio->n_visuals; i++)
            if (xio->visuals[i].depth == GetParam() && xio->visuals[i].klass == klass && nth-- == 0)
                return xio->visuals[i].visual_id;
        return 0;
    }
    bool installed(uint32_t cmap) {
        xcb_list_installed_colormaps_reply_t *r = xcb_list_installed_colormaps_reply(
            s_->c, xcb_list_installed_colormaps(s_->c, xcb_setup_roots_iterator(xcb_get_setup(s_->c)).data->root),
            nullptr);
        bool found = false;
        // A failed query leaves r null; the loop then does not run and the answer is false.
        for (int i = 0; r && i < xcb_list_installed_colormaps_cmaps_length(r); i++)
            found |= xcb_list_installed_colormaps_cmaps(r)[i] == cmap;
        free(r);
        return found;
    }
    // Whether a checked request on the object fails with that error code.
    int errorOf(xcb_void_cookie_t cookie) {
        // Needs a cookie from a _checked request: xcb keeps that request's error for this call. No
        // error gives a null pointer, reported as 0.
        xcb_generic_error_t *e = xcb_request_check(s_->c, cookie);
        int code = e ? e->error_code : 0;
        free(e);
        return code;
    }
    bool exists(uint32_t drawable) {
        xcb_generic_error_t *e = nullptr;
        // GetGeometry takes windows and pixmaps alike. The reply itself is of no interest; the
        // error pointer tells whether the id is known to the server.
        free(xcb_get_geometry_reply(s_->c, xcb_get_geometry(s_->c, drawable), &e));
        bool ok = !e;
        free(e);
        return ok;
    }
    void makeRoot() {
        // CreateWindow makes the local record and picks the id; the X window is then created under
        // that id with the same geometry. Tests call this themselves because some handlers act
        // differently before a root exists.
        WindowRec *root = CreateWindow(ROOT, 0, 0, 0, 640, 480, 0, GetParam(), 1);
        ASSERT_NE(root, nullptr);
        qrnCreateWindow(root->drawable.local, 0, 0, 0, 0, 0, 640, 480, 0, 1, 0, 0, nullptr);
        qrnMapWindow(root->drawable.local);
    }
};

std::map<int, std::unique_ptr<Server>> LocalDisplay::servers_;

TEST_P(LocalDisplay, ColormapsAllocateByClassAreInstalledAndStoreColours)
{
    // pseudo is 0 when the screen's depth has no visual of class 3, PseudoColor; the test then
    // ends after the TrueColor check further down.
    uint32_t pseudo = visual(3), first = xio->visuals[0].visual_id;
    int firstDepth = xio->visuals[0].depth;
    // Before the root: the first visual of a depth names that depth's default colormap.
    ASSERT_EQ(run(R"([{"name":"CreateColormap","id":$CM1,"visual":)" + std::to_string(first) + "}]"),
              std::vector<int>{0});
    EXPECT_EQ(_defaultColormap[firstDepth], CM1);
    EXPECT_TRUE(installed(local(RT_COLORMAP, CM1)));
    uint32_t second = 0;
    for (int i = 1; i < xio->n_visuals && !second; i++)
        if (xio->visuals[i].depth == firstDepth)
            second = xio->visuals[i].visual_id;
    if (second) {
        ASSERT_EQ(run(R"([{"name":"CreateColormap","id":$CM2,"visual":)" + std::to_string(second) + "}]"),
                  std::vector<int>{0});
        EXPECT_EQ(_defaultColormap[firstDepth], CM1) << "a later visual of the depth set the default";
        EXPECT_TRUE(installed(local(RT_COLORMAP, CM2)));
    }
    makeRoot();
    // Frees the id so that the same request can run again, now with a root present. CM3 below uses
    // the first visual as well, which would have set the default before the root; that it stays
    // CM1 shows the effect of the root.
    FreeResourceByType(CM1, RT_COLORMAP, 0);
    ASSERT_EQ(run(R"([{"name":"CreateColormap","id":$CM1,"visual":)" + std::to_string(first) + "}]"),
              std::vector<int>{0});
    EXPECT_EQ(_defaultColormap[firstDepth], CM1);
    ASSERT_EQ(run(R"([{"name":"CreateColormap","id":$CM3,"visual":)" + std::to_string(first) + "}]"),
              std::vector<int>{0});
    EXPECT_EQ(_defaultColormap[firstDepth], CM1) << "set after the root";

    if (!pseudo) {
        // TrueColor: AllocNone, so colours can be allocated in it.
        uint32_t tc = local(RT_COLORMAP, CM1);
        xcb_alloc_color_reply_t *a = xcb_alloc_color_reply(s_->c, xcb_alloc_color(s_->c, tc, 0xFF00, 0, 0), nullptr);
        EXPECT_NE(a, nullptr);
        free(a);
        return;
    }
    // CM3 was made with the first visual above; the id has to be free before it can name a
    // PseudoColor map.
    FreeResourceByType(CM3, RT_COLORMAP, 0);
    ASSERT_EQ(run(R"([{"name":"CreateColormap","id":$CM3,"visual":)" + std::to_string(pseudo) + "}]"),
              std::vector<int>{0});
    uint32_t cm = local(RT_COLORMAP, CM3);
    EXPECT_TRUE(installed(cm));
    // AllocAll: no cell is left to allocate.
    xcb_generic_error_t *e = nullptr;
    // Asks for one cell and no planes, the smallest request there is, so an error means the map is
    // full.
    free(xcb_alloc_color_cells_reply(s_->c, xcb_alloc_color_cells(s_->c, 0, cm, 1, 0), &e));
    EXPECT_NE(e, nullptr);
    free(e);
    ASSERT_EQ(run(R"([{"name":"ChangeColormap","id":$CM3,"first":10,
        "colours":[[255,128,0],[0,0,255],[1,2,3],[250,251,252]],"trail":"0102"}])"),
              std::vector<int>{0});
    // The change starts at cell 10 and has four colours, so cell 10 should hold 255,128,0 and cell
    // 13 250,251,252.
    uint32_t pixels[] = {10, 11, 12, 13};
    xcb_query_colors_reply_t *q = xcb_query_colors_reply(s_->c, xcb_query_colors(s_->c, cm, 4, pixels), nullptr);
    ASSERT_NE(q, nullptr);
    ASSERT_EQ(xcb_query_colors_colors_length(q), 4);
    // Sent as c << 8; the server keeps its 8 significant bits (and reads them back widened).
    const uint16_t want[4][3] = {{0xFF, 0x80, 0}, {0, 0, 0xFF}, {1, 2, 3}, {0xFA, 0xFB, 0xFC}};
    for (int i = 0; i < 4; i++) {
        xcb_rgb_t c = xcb_query_colors_colors(q)[i];
        // Only the high byte is compared: 128 is sent as 0x8000 and may come back as 0x8080, and
        // both give 0x80.
        EXPECT_EQ(c.red >> 8, want[i][0]) << i;
        EXPECT_EQ(c.green >> 8, want[i][1]) << i;
        EXPECT_EQ(c.blue >> 8, want[i][2]) << i;
    }
    free(q);
}

TEST_P(LocalDisplay, ChangeColormapOfAnUnknownMapBeforeTheRootSendsNothing)
{
    // The same two requests give 0 while there is no root and 12 each once there is one, so the
    // missing root is noticed before the unknown colormap.
    EXPECT_EQ(run(R"([{"name":"ChangeColormap","id":$CM1,"first":1,"colours":[[1,2,3]]},
                      {"name":"ChangeColormap_Pseudo","id":$CM1}])"),
              (std::vector<int>{0, 0}));
    makeRoot();
    EXPECT_EQ(run(R"([{"name":"ChangeColormap","id":$CM1,"first":1,"colours":[[1,2,3]]},
                      {"name":"ChangeColormap_Pseudo","id":$CM1}])"),
              (std::vector<int>{12, 12}));
}

// ChangeColormap_Pseudo sets the colormap on the root's own window where that window is the
// session's (display mode 2, the shell shown); elsewhere it checks the colormap and sends nothing.
TEST_P(LocalDisplay, PseudoColormapGoesOnTheRootsOwnWindowInSingleWindowMode)
{
    makeRoot();
    // X11 accepts a colormap on a window only if their visuals match. The root's window was
    // created with visual 0, copied from its parent, so the map is made for the screen's root
    // visual.
    uint32_t rootVisual = xcb_setup_roots_iterator(xcb_get_setup(s_->c)).data->root_visual;
    ASSERT_EQ(run(R"([{"name":"CreateColormap","id":$CM1,"visual":)" + std::to_string(rootVisual) + "}]"),
              std::vector<int>{0});
    const uint32_t cm = local(RT_COLORMAP, CM1), own = _rootWindow->drawable.local;
    auto colormapOf = [&](uint32_t w) {
        xcb_get_window_attributes_reply_t *a =
            xcb_get_window_attributes_reply(s_->c, xcb_get_window_attributes(s_->c, w), nullptr);
        uint32_t m = a ? a->colormap : 0;
        free(a);
        return m;
    };
    const uint32_t before = colormapOf(own);
    ASSERT_NE(before, cm);
    // The row that sets the colormap has to be last: the others compare the window with the map it
    // had before, which is gone after that row.
    struct {
        const char *what;
        int mode;
        uint32_t shell;
        bool set;
    } rows[] = {
        {"mode 1", 1, 0x77, false},
        {"mode 3", 3, 0x77, false},
        {"mode 2 without the shell", 2, 0, false},
        {"mode 2 with the shell", 2, 0x77, true},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        xdt.display_mode = r.mode;
        xdt.shell_window = r.shell;
        // The serial counts requests sent. The round trip in run takes one, so a difference of 1
        // means the handler sent nothing and 2 means it sent one request.
        uint64_t serial = xio->next_serial;
        EXPECT_EQ(run(R"([{"name":"ChangeColormap_Pseudo","id":$CM1}])"), std::vector<int>{0});
        EXPECT_EQ(xio->next_serial - serial, r.set ? 2u : 1u);  // with run's round trip
        EXPECT_EQ(colormapOf(own), r.set ? cm : before);
    }
    xdt.display_mode = 0;
    xdt.shell_window = 0;
}

// A 16x16 cursor: source set in the left half, mask in the top half.
const char *kCursorPixmaps = R"([
 {"name":"CreateGC","id":$G1,"depth":1,"foreground":0},
 {"name":"PolyFillRect","drawable":$SRC,"gc":$G1,"rects":[[0,0,16,16]]},
 {"name":"PolyFillRect","drawable":$MSK,"gc":$G1,"rects":[[0,0,16,16]]},
 {"name":"ChangeGC","id":$G1,"foreground":1},
 {"name":"PolyFillRect","drawable":$SRC,"gc":$G1,"rects":[[0,0,8,16]]},
 {"name":"PolyFillRect","drawable":$MSK,"gc":$G1,"rects":[[0,0,16,8]]}
])";

TEST_P(LocalDisplay, DisplayedCursorIsTheImageXfixesReadsAndRecolours)
{
    ASSERT_NE(CreatePixmap(SRC, 16, 16, 1), nullptr);
    ASSERT_NE(CreatePixmap(MSK, 16, 16, 1), nullptr);
    // The contents of a new pixmap are undefined, so the first three requests clear both to 0
    // before the halves are filled with 1.
    ASSERT_EQ(run(kCursorPixmaps), std::vector<int>(6, 0));
    makeRoot();
    WindowRec *w = CreateWindow(WIN, ROOT, 0, 0, 200, 200, 0, GetParam(), 1);
    ASSERT_NE(w, nullptr);
    qrnCreateWindow(w->drawable.local, w->parent->drawable.local, 0, 0, 0, 0, 200, 200, 0, 1, 0, 0, nullptr);
    qrnMapWindow(w->drawable.local);
    // The colours are 0xRRGGBB numbers: 16711680 is 0xFF0000, red, and 255 is blue. The hot spot
    // 3,4 is what image() looks for.
    ASSERT_EQ(run(R"([{"name":"CreateGlyphCursor","id":$CUR,"source":$SRC,"mask":$MSK,"fg":16711680,"bg":255,"x":3,"y":4},
                      {"name":"DisplayCursor","cursor":$CUR,"window":$WIN}])"),
              (std::vector<int>{0, 0}));
    qrnGetInputFocus();
    // xdotool is a separate process and finds the server through the environment. The point 50,60
    // lies in the 200x200 window at the origin, so the server shows that window's cursor.
    setenv("DISPLAY", s_->x.display_name().c_str(), 1);
    setenv("XAUTHORITY", s_->x.xauthority().c_str(), 1);
    ASSERT_EQ(harness::run_command({"xdotool", "mousemove", "--sync", "50", "60"}), 0);

    // XFIXES wants the client to agree on a version before it sends its other requests.
    xcb_xfixes_query_version_reply_t *v =
        xcb_xfixes_query_version_reply(s_->c, xcb_xfixes_query_version(s_->c, 4, 0), nullptr);
    ASSERT_NE(v, nullptr);
    free(v);
    // Gives the 256 ARGB pixels, or an empty vector if the reply failed or the cursor has another
    // size or hot spot. Callers check the size before they index.
    auto image = [&]() {
        std::vector<uint32_t> px;
        xcb_xfixes_get_cursor_image_reply_t *r =
            xcb_xfixes_get_cursor_image_reply(s_->c, xcb_xfixes_get_cursor_image(s_->c), nullptr);
        if (r && r->width == 16 && r->height == 16 && r->xhot == 3 && r->yhot == 4) {
            uint32_t *d = xcb_xfixes_get_cursor_image_cursor_image(r);
            px.assign(d, d + 256);
        }
        free(r);
        return px;
    };
    // Pixel index is row * 16 + column: 0 lies in both halves, 12 is in the top row right of the
    // source, and 12 * 16 + 2 is row 12, below the mask.
    std::vector<uint32_t> px = image();
    ASSERT_EQ(px.size(), 256u) << "the cursor shown is not the 16x16 one with its hot spot";
    EXPECT_EQ(px[0], 0xFFFF0000u);           // source and mask: foreground
    EXPECT_EQ(px[12], 0xFF0000FFu);          // mask only: background
    EXPECT_EQ(px[12 * 16 + 2] >> 24, 0u);    // no mask: transparent
    // 65280 is 0x00FF00 and 16777215 is white. The pointer does not move, so the cursor already
    // shown has to change.
    ASSERT_EQ(run(R"([{"name":"RecolorCursor","cursor":$CUR,"fg":65280,"bg":16777215}])"), std::vector<int>{0});
    qrnGetInputFocus();
    px = image();
    ASSERT_EQ(px.size(), 256u);
    EXPECT_EQ(px[0], 0xFF00FF00u);
    EXPECT_EQ(px[12], 0xFFFFFFFFu);
}

TEST_P(LocalDisplay, DestroyRequestsAndClientReleaseFreeTheLocalObjects)
{
    for (int viaClient = 0; viaClient < 2; viaClient++) {
        SCOPED_TRACE(viaClient ? "FreeClientResource" : "destroy requests");
        ASSERT_NE(CreatePixmap(SRC, 16, 16, 1), nullptr);
        ASSERT_NE(CreatePixmap(MSK, 16, 16, 1), nullptr);
        ASSERT_NE(CreatePixmap(PIX, 8, 8, GetParam()), nullptr);
        ASSERT_EQ(run(R"([{"name":"CreateGC","id":$GC,"depth":24,"foreground":[1,2,3,0]},
            {"name":"CreateGlyphCursor","id":$CUR,"source":$SRC,"mask":$MSK,"fg":0,"bg":16777215},
            {"name":"CreateColormap","id":$CM1,"visual":)" + std::to_string(xio->visuals[0].visual_id) + "}]"),
                  (std::vector<int>{0, 0, 0}));
        // Fetched while the objects exist, since the LeanX ids no longer lead to them after the
        // release.
        uint32_t pix = local(RT_PIXMAP, PIX), gc = local(RT_GC, GC), cur = local(RT_CURSOR, CUR),
                 cm = local(RT_COLORMAP, CM1);
        qrnGetInputFocus();
        uint32_t one = 1;
        // Each probe is a request that succeeds only on a live object. They pass here and must
        // fail with the matching error code after the release, which rules out ids that were wrong
        // from the start.
        EXPECT_EQ(errorOf(xcb_change_gc_checked(s_->c, gc, XCB_GC_FOREGROUND, &one)), 0);
        EXPECT_EQ(errorOf(xcb_recolor_cursor_checked(s_->c, cur, 0, 0, 0, 0, 0, 0)), 0);
        EXPECT_EQ(errorOf(xcb_install_colormap_checked(s_->c, cm)), 0);
        EXPECT_TRUE(g_errors.empty());
        EXPECT_TRUE(exists(pix));
        if (viaClient) {
            ASSERT_EQ(run(R"([{"name":"DestroyDrawable","id":1}])"), std::vector<int>{0});  // unknown: nothing
            // Opcode 91 with a one-byte body: client 1, the owner of all the ids used here.
            const uint8_t release[] = {91, 1, 1};
            lxDispatch(NULL, release, sizeof release);
        } else {
            ASSERT_EQ(run(R"([{"name":"DestroyDrawable","id":$PIX},{"name":"DestroyGC","id":$GC},
                {"name":"FreeCursor","id":$CUR},{"name":"DestroyColormap","id":$CM1}])"),
                      (std::vector<int>{0, 0, 0, 0}));
        }
        qrnGetInputFocus();
        EXPECT_EQ(errorOf(xcb_change_gc_checked(s_->c, gc, XCB_GC_FOREGROUND, &one)), XCB_G_CONTEXT);
        EXPECT_EQ(errorOf(xcb_recolor_cursor_checked(s_->c, cur, 0, 0, 0, 0, 0, 0)), XCB_CURSOR);
        EXPECT_EQ(errorOf(xcb_install_colormap_checked(s_->c, cm)), XCB_COLORMAP);
        EXPECT_FALSE(exists(pix));
        EXPECT_EQ(LookupIDByType(GC, RT_GC), nullptr);
        // The destroy requests leave SRC and MSK alone; they must go before the second pass
        // creates them again under the same ids.
        FreeAllResources();
    }
}

INSTANTIATE_TEST_SUITE_P(Depths, LocalDisplay, ::testing::Values(8, 24),
                         [](const ::testing::TestParamInfo<int> &i) { return "depth" + std::to_string(i.param); });

}  // namespace
