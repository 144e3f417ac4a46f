// The window requests and the property bridge on a private Xvfb in the single-window mode:
// what the local server holds afterwards, read with xcb and xprop.
#include "harness/pixels.h"
#include "tests/display/leanx_host.h"

using namespace lxhost;

namespace {

const uint32_t C = 1u << 21;
const uint32_t ROOT = 1, TOP = C | 2, TOP2 = C | 3, INNER = C | 4;

class Windows : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_TRUE(xs_.start());
        ASSERT_TRUE(connect(xs_.display_name()));
        c_ = xcb_connect(xs_.display_name().c_str(), nullptr);
        ASSERT_FALSE(xcb_connection_has_error(c_));
    }
    static void TearDownTestSuite()
    {
        xcb_disconnect(c_);
        disconnect();
        xs_.stop();
    }
    void SetUp() override
    {
        xdt.display_mode = 2;
        dispatch(1, W().c32(ROOT).c8(0).c16(0).c16(0).c16(400).c16(300).c8(24).b);
        ASSERT_NE(_rootWindow, nullptr);
        dispatch(72, W().c32(TOP).c32(ROOT).c8(24).c16(10).c16(20).c16(200).c16(100).c16(1).c32(0).b);
        dispatch(72, W().c32(TOP2).c32(ROOT).c8(24).c16(50).c16(60).c16(30).c16(20).c16(0).c32(0).b);
        dispatch(72, W().c32(INNER).c32(TOP).c8(24).c16(1).c16(2).c16(3).c16(4).c16(0).c32(0).b);
        ASSERT_EQ(xsync(), std::vector<int>{});
    }
    void TearDown() override
    {
        FreeAllResources();
        EXPECT_EQ(xsync(), std::vector<int>{});
    }
    static uint32_t local(uint32_t id)
    {
        WindowRec *w = (WindowRec *)LookupIDByType(id, RT_WINDOW);
        return w ? w->drawable.local : 0;
    }
    static xcb_get_geometry_reply_t geometry(uint32_t window)
    {
        qrnGetInputFocus();
        xcb_get_geometry_reply_t g = {};
        xcb_get_geometry_reply_t *r = xcb_get_geometry_reply(c_, xcb_get_geometry(c_, window), nullptr);
        if (r) g = *r;
        free(r);
        return g;
    }
    static xcb_get_window_attributes_reply_t attributes(uint32_t window)
    {
        qrnGetInputFocus();
        xcb_get_window_attributes_reply_t a = {};
        xcb_get_window_attributes_reply_t *r =
            xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, window), nullptr);
        if (r) a = *r;
        free(r);
        return a;
    }
    // What the display core's own connection selects on the window.
    static uint32_t ownEventMask(uint32_t window)
    {
        uint8_t req[8];
        putCARD32(putCARD16(putCARD8(putCARD8(req, 3), 0), 2), window);
        const unsigned char *rep = xioRoundTrip(xio, req, 8);
        return rep && rep[0] == 1 ? getCARD32(rep + 36) : 0xFFFFFFFFu;
    }
    static uint32_t parentOf(uint32_t window)
    {
        qrnGetInputFocus();
        xcb_query_tree_reply_t *r = xcb_query_tree_reply(c_, xcb_query_tree(c_, window), nullptr);
        uint32_t p = r ? r->parent : 0;
        free(r);
        return p;
    }
    static harness::XServer xs_;
    static xcb_connection_t *c_;
};

harness::XServer Windows::xs_;
xcb_connection_t *Windows::c_;

TEST_F(Windows, CreatedWithTheirAttributes)
{
    uint32_t root = local(ROOT), localRoot = xioRoot(xio, 0);
    xcb_get_geometry_reply_t g = geometry(root);
    EXPECT_EQ(g.width, 400);
    EXPECT_EQ(g.height, 300);
    EXPECT_EQ(g.depth, 24);
    EXPECT_EQ(parentOf(root), localRoot);
    EXPECT_EQ(parentOf(local(TOP)), root);  // the single-window mode keeps the session's tree
    g = geometry(local(TOP));
    EXPECT_EQ(g.x, 10);
    EXPECT_EQ(g.border_width, 1);
    EXPECT_NE(xprop(local(TOP), "QRN_LXID").find(hexId(TOP)), std::string::npos);

    // attributes: background, override-redirect, an event mask (ours added), a cursor-less list
    dispatch(57, W().c32(TOP).c32(0xA02).raw({0x10, 0x20, 0x30, 0}).c8(1).c32(0x8000).b);
    xcb_get_window_attributes_reply_t a = attributes(local(TOP));
    EXPECT_EQ(a.override_redirect, 1);
    EXPECT_EQ(ownEventMask(local(TOP)), 0x8000u | TVM_ADAPTOR_TOPLEVEL_MASK);

    // depth 32 with a visual the session never mapped: the local 32-bit visual, on which the
    // session's depth-32 GCs draw
    dispatch(72, W().c32(C | 7).c32(TOP).c8(32).c16(0).c16(0).c16(8).c16(8).c16(0).c32(0x99).b);
    ASSERT_NE(xioVisual(xio, 32, 4), 0u);
    EXPECT_EQ(geometry(local(C | 7)).depth, 32);
    EXPECT_EQ(attributes(local(C | 7)).visual, xioVisual(xio, 32, 4));

    dispatch(77, W().c32(C | 8).c32(TOP).c16(3).c16(4).c16(5).c16(6).b);
    EXPECT_EQ(attributes(local(C | 8))._class, XCB_WINDOW_CLASS_INPUT_ONLY);
    EXPECT_EQ(xsync(), std::vector<int>{});
}

TEST_F(Windows, ConfiguredMappedAndReparented)
{
    dispatch(58, W().c32(TOP).c32(0x0F).c16(0xFFFB).c16(7).c16(120).c16(90).b);
    xcb_get_geometry_reply_t g = geometry(local(TOP));
    EXPECT_EQ(g.x, -5);
    EXPECT_EQ(g.y, 7);
    EXPECT_EQ(g.width, 120);
    EXPECT_EQ(g.height, 90);
    // restacked below the other top-level: the root lists it first
    dispatch(58, W().c32(TOP).c32(0x60).c32(TOP2).c8(1).b);
    qrnGetInputFocus();
    xcb_query_tree_reply_t *t = xcb_query_tree_reply(c_, xcb_query_tree(c_, local(ROOT)), nullptr);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(xcb_query_tree_children_length(t), 2);
    EXPECT_EQ(xcb_query_tree_children(t)[0], local(TOP));
    free(t);

    EXPECT_EQ(xsync(), std::vector<int>{});
    dispatch(59, W().c32(TOP).b);
    dispatch(74, W().c8(0).c32(TOP).b);  // MapSubwindows
    EXPECT_EQ(xsync(), std::vector<int>{});
    EXPECT_EQ(attributes(local(TOP)).map_state, XCB_MAP_STATE_UNVIEWABLE);  // the root is not mapped
    EXPECT_EQ(attributes(local(INNER)).map_state, XCB_MAP_STATE_UNVIEWABLE);
    dispatch(74, W().c8(1).c32(TOP).b);  // UnmapSubwindows
    EXPECT_EQ(attributes(local(INNER)).map_state, XCB_MAP_STATE_UNMAPPED);
    dispatch(60, W().c32(TOP).b);
    EXPECT_EQ(attributes(local(TOP)).map_state, XCB_MAP_STATE_UNMAPPED);

    // into its own descendant, or the root: refused before anything is sent
    dispatch(73, W().c32(TOP).c32(INNER).c16(0).c16(0).b);
    dispatch(73, W().c32(ROOT).c32(TOP).c16(0).c16(0).b);
    EXPECT_EQ(xsync(), std::vector<int>{});
    EXPECT_EQ(parentOf(local(TOP)), local(ROOT));
    EXPECT_EQ(parentOf(local(ROOT)), xioRoot(xio, 0));
    dispatch(73, W().c32(INNER).c32(TOP2).c16(2).c16(3).b);
    EXPECT_EQ(parentOf(local(INNER)), local(TOP2));
}

// Each row of the bridge set from the peer and read back with xprop.
TEST_F(Windows, PropertiesReadBackWithXprop)
{
    uint32_t top = local(TOP);
    std::string euro = "\xE2\x82\xAC";
    std::string title(998, 't');
    title += euro;  // bytes 998-1000: the cut at 1000 would split it
    struct Case {
        const char *property;
        uint32_t atom;
        Bytes data;
        std::vector<std::string> shown;  // texts xprop must print
    } cases[] = {
        {"WM_NAME", 39, W().text(std::string(1500, 'n')).b, {"WM_NAME(COMPOUND_TEXT) = \"" + std::string(1000, 'n') + "\"\n"}},
        {"_NET_WM_NAME", 108, W().text(title).b, {"_NET_WM_NAME(UTF8_STRING) = \"" + std::string(998, 't') + "\"\n"}},
        {"WM_CLASS", 67, W().text(std::string("xterm\0XTerm\0", 12)).b, {"\"xterm\", \"XTerm\""}},
        {"WM_HINTS", 35, W().c32(0x3).c32(1).c32(3).c32(0).c32(0).c32(0).c32(0).c32(0).c32(0).b,
         {"Client accepts input or input focus: True", "Initial state is Iconic State."}},
        {"WM_TRANSIENT_FOR", 68, W().c32(TOP2).b, {"WM_TRANSIENT_FOR(WINDOW): window id # " + hexId(local(TOP2))}},
        {"WM_PROTOCOLS", 74, W().c32(75).c32(76).b, {"WM_DELETE_WINDOW, WM_TAKE_FOCUS"}},
        {"_NET_WM_STATE", 95, W().c32(105).c32(104).b, {"_NET_WM_STATE(ATOM) = _NET_WM_STATE_ABOVE, _NET_WM_STATE_FULLSCREEN"}},
        {"_NET_WM_WINDOW_TYPE", 86, W().c32(94).b, {"_NET_WM_WINDOW_TYPE(ATOM) = _NET_WM_WINDOW_TYPE_NORMAL"}},
        {"WM_STATE", 73, W().c32(1).c32(0).b, {"window state: Normal"}},
        {"_MOTIF_WM_HINTS", 69, W().c32(2).c32(0).c32(0).b, {"_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = 0x2, 0x0, 0x0"}},
        {"_WIN_WORKSPACE", 83, W().c32(3).b, {"_WIN_WORKSPACE(_WIN_WORKSPACE) = 0x3"}},
        {"WM_ICON_SIZE", 38, W().c32(16).c32(16).c32(64).c32(64).c32(8).c32(8).b, {"WM_ICON_SIZE(WM_ICON_SIZE)", "minimum icon size: 16 by 16"}},
    };
    for (const Case &k : cases) {
        dispatch(64, W().c8(0).c32(TOP).c32(k.atom).raw(k.data).b);
        std::string out = xprop(top, k.property);
        for (const std::string &s : k.shown) EXPECT_NE(out.find(s), std::string::npos) << k.property << ": " << out;
    }
    // a 64 x 64 icon in one request
    W icon;
    icon.c32(64).c32(64);
    for (int i = 0; i < 64 * 64; i++) icon.c32(0xFF00FF00u);
    uint32_t serial = (uint32_t)xio->next_serial;
    dispatch(64, W().c8(0).c32(TOP).c32(85).raw(icon.b).b);
    EXPECT_EQ((uint32_t)xio->next_serial, serial + 1);
    qrnGetInputFocus();
    xcb_intern_atom_reply_t *ia = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 1, 12, "_NET_WM_ICON"), nullptr);
    ASSERT_NE(ia, nullptr);
    xcb_get_property_reply_t *p =
        xcb_get_property_reply(c_, xcb_get_property(c_, 0, top, ia->atom, XCB_ATOM_CARDINAL, 0, 5000), nullptr);
    free(ia);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->format, 32);
    EXPECT_EQ(xcb_get_property_value_length(p), 4 * (2 + 64 * 64));
    free(p);
    // empty data deletes; an atom outside the table sends nothing
    dispatch(64, W().c8(0).c32(TOP).c32(39).b);
    EXPECT_NE(xprop(top, "WM_NAME").find("not found"), std::string::npos);
    serial = (uint32_t)xio->next_serial;
    dispatch(64, W().c8(0).c32(TOP).c32(130).c32(1).b);
    EXPECT_EQ((uint32_t)xio->next_serial, serial);
    // the backdrop goes on the local root, with the window named in decimal text
    dispatch(64, W().c8(0).c32(TOP).c32(70).text(std::to_string(TOP)).b);
    qrnGetInputFocus();
    p = xcb_get_property_reply(c_, xcb_get_property(c_, 0, xioRoot(xio, 0), xAtom(70), XCB_ATOM_ATOM, 0, 1), nullptr);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(xcb_get_property_value_length(p), 4);
    EXPECT_EQ(*(uint32_t *)xcb_get_property_value(p), top);
    free(p);
    // and is deleted there, whichever window the request names
    dispatch(64, W().c8(0).c32(ROOT).c32(70).b);
    qrnGetInputFocus();
    p = xcb_get_property_reply(c_, xcb_get_property(c_, 0, xioRoot(xio, 0), xAtom(70), XCB_ATOM_ANY, 0, 1), nullptr);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->type, (uint32_t)XCB_NONE);
    free(p);
    EXPECT_EQ(xsync(), std::vector<int>{});
}

}  // namespace

namespace {

// A depth-32 window of no mapped visual draws with the session's depth-32 GCs: a fill and a
// copy from a depth-32 pixmap land in it, read back from the server through its visual. The
// window is made with no attributes, naming a colormap the local server never got (the
// session's own, whose visual is not mapped), naming a colormap of the root's visual, and
// given either of the last two afterwards: on its own visual each such colormap becomes the
// visual's. A host without a 32-bit visual (8 bits) makes the window at its own depth, and
// the session, told so, draws with GCs of that depth and the host's 8-bit pixels.
TEST(Depth32Window, DrawnWithDepth32GCs)
{
    harness::XServer x;
    ASSERT_TRUE(x.start());
    ASSERT_TRUE(connect(x.display_name()));
    create_scratch_objects();
    xdt.display_mode = 2;
    const uint32_t root = 1, pix = C | 0x21, gc = C | 0x22, unmade = C | 0x23, other = C | 0x24;
    const uint32_t rootVisual = xio->info->screens[0].root_visual;
    const int hostDepth = xioDefaultDepth(xio, 0);
    const bool argb = xioVisual(xio, 32, 4) != 0;
    const int depth = argb ? 32 : 24;  // the session's depth of the window, its pixmap and GC
    xcb_connection_t *c = xcb_connect(x.display_name().c_str(), nullptr);
    // A colour as the session sends it: bytes red, green, blue and an opaque fourth, or the
    // host's own pixel of it (its default colormap's).
    auto pixel = [&](uint32_t rgb) {
        if (argb)
            return W().c8(rgb >> 16).c8(rgb >> 8).c8(rgb).c8(255).b;
        xcb_alloc_color_reply_t *a = xcb_alloc_color_reply(
            c, xcb_alloc_color(c, xcb_setup_roots_iterator(xcb_get_setup(c)).data->default_colormap,
                               (uint16_t)((rgb >> 16 & 0xFF) * 257), (uint16_t)((rgb >> 8 & 0xFF) * 257),
                               (uint16_t)((rgb & 0xFF) * 257)),
            nullptr);
        uint32_t p = a ? a->pixel : 0;
        free(a);
        return W().c32(p).b;
    };
    add_visual_map(0x501, rootVisual);
    dispatch(61, W().c32(other).c32(0x501).b);  // a colormap of the root's visual
    dispatch(1, W().c32(root).c8(0).c16(0).c16(0).c16(200).c16(100).c8(24).b);
    ASSERT_NE(_rootWindow, nullptr);
    qrnMapWindow(_rootWindow->drawable.local);
    ASSERT_EQ(xsync(), std::vector<int>{});
    dispatch(1, W().c32(pix).c8(1).c16(0).c16(0).c16(20).c16(20).c8(depth).b);
    dispatch(3, W().c32(gc).c8(depth).c32(0x4).raw(pixel(0xFF0000)).b);
    struct Case {
        const char *what;
        uint32_t createColormap;  // 0: no colormap attribute
        uint32_t changeColormap;  // 0: no ChangeWindowAttribute
    } cases[] = {
        {"no attributes", 0, 0},
        {"a colormap never made", unmade, 0},
        {"a colormap of another visual", other, 0},
        {"changed to a colormap never made", 0, unmade},
        {"changed to a colormap of another visual", 0, other},
    };
    uint32_t win = C | 0x30;
    for (const Case &k : cases) {
        SCOPED_TRACE(std::string(k.what) + " at host depth " + std::to_string(hostDepth));
        win++;
        W create = W().c32(win).c32(root).c8(32).c16(10).c16(10).c16(40).c16(20).c16(0).c32(0);
        if (k.createColormap)
            create.c32(0x2000).c32(k.createColormap);
        dispatch(72, create.b);
        if (k.changeColormap)
            dispatch(57, W().c32(win).c32(0x2000).c32(k.changeColormap).b);
        dispatch(59, W().c32(win).b);
        dispatch(4, W().c32(gc).c32(0x4).raw(pixel(0xFF0000)).b);  // red
        dispatch(14, W().c32(win).c32(gc).c16(0).c16(0).c16(20).c16(20).b);
        dispatch(4, W().c32(gc).c32(0x4).raw(pixel(0x0000FF)).b);  // blue
        dispatch(14, W().c32(pix).c32(gc).c16(0).c16(0).c16(20).c16(20).b);
        dispatch(22, W().c32(pix).c32(win).c32(gc).c16(0).c16(0).c16(20).c16(0).c16(20).c16(20).b);
        EXPECT_EQ(xsync(), std::vector<int>{}) << "the local server refused the window or the drawing";
        uint32_t local = lx2x(RT_WINDOW, win);
        ASSERT_NE(local, 0u);
        xcb_get_geometry_reply_t *g = xcb_get_geometry_reply(c, xcb_get_geometry(c, local), nullptr);
        EXPECT_TRUE(g && g->depth == (argb ? 32 : hostDepth)) << "window " << hexId(local) << " at depth "
                                                               << (g ? g->depth : 0);
        free(g);
        harness::Pixels px;
        if (!harness::read_pixels(local, 0, 0, 40, 20, &px, x.display_name())) {
            ADD_FAILURE() << "window " << hexId(local) << " cannot be read";
            continue;
        }
        EXPECT_TRUE(px.shows(5, 5, 0xFF0000)) << "the fill in window " << hexId(local) << ": "
                                              << harness::colour_text(px.rgb(5, 5)) << ", not #FF0000";
        EXPECT_TRUE(px.shows(25, 5, 0x0000FF)) << "the copy in window " << hexId(local) << ": "
                                               << harness::colour_text(px.rgb(25, 5)) << ", not #0000FF";
    }
    xcb_disconnect(c);
    FreeAllResources();
    disconnect();
}

}  // namespace
