// The host event handlers fed the server's own events and bent ones: the display core on a
// private Xvfb (display mode 1, no window manager), its upstream messages caught in memory.
// Covers the rules a live session shows only by chance: the focus and configure
// de-duplication, the generation, the iconic state, the muted focus during a client reset,
// and input that is not the session's or not well formed.
#include "tests/display/leanx_host.h"

#include "dix/enginemsg.h"
#include "dix/expose.h"
#include "dix/mapconfig.h"
#include "dix/hostevents.h"
#include "dix/wmmirror.h"

using namespace lxhost;

namespace {

const uint32_t C = 1u << 21;
const uint32_t ROOT = 1, TOP = C | 2, OTHER = C | 3;

using Msg = UpFrame;

std::vector<Msg> take()
{
    std::vector<Msg> out = upFrames();
    up().clear();
    return out;
}

std::vector<int> codes(const std::vector<Msg> &m)
{
    std::vector<int> c;
    for (auto &x : m) c.push_back(x.code);
    return c;
}

// A 32-byte event in the client's order.
struct Ev {
    uint8_t b[32] = {};
    Ev(int type) { b[0] = (uint8_t)type; }
    Ev &c8(int at, uint32_t v) { b[at] = (uint8_t)v; return *this; }
    Ev &c16(int at, uint32_t v) { putCARD16(b + at, v); return *this; }
    Ev &c32(int at, uint32_t v) { putCARD32(b + at, v); return *this; }
};

void deliver(const Ev &e)
{
    XioEventFn h = xio->handlers[e.b[0] & 0x7F];
    if (h)
        h(xio, e.b);
}

class HostHandlers : public ::testing::Test {
protected:
    static harness::XServer xs_;
    static void SetUpTestSuite()
    {
        XDESKSETget()->EarlyExpose = 1;  // the full procedure set: exposures are computed
        ASSERT_TRUE(xs_.start());
        ASSERT_TRUE(connect(xs_.display_name()));
        tvmRegisterCoreEvents(xio);
    }
    static void TearDownTestSuite()
    {
        disconnect();
        xs_.stop();
    }
    WindowRec *top = nullptr;
    uint32_t local = 0;
    void SetUp() override
    {
        xdt.display_mode = 1;
        xdt.settings = 0;
        xdtSetFlags(XDT_INPUT);
        dispatch(1, W().c32(ROOT).c8(0).c16(0).c16(0).c16(1280).c16(1024).c8(24).b);
        for (uint32_t id : {TOP, OTHER})
            dispatch(72, W().c32(id).c32(ROOT).c8(24).c16(10).c16(20).c16(200).c16(100).c16(0).c32(0).c32(0).b);
        top = (WindowRec *)LookupIDByType(TOP, RT_WINDOW);
        ASSERT_NE(top, nullptr);
        local = top->drawable.local;
        xsync();
        take();
    }
    void TearDown() override
    {
        FreeAllResources();
        xsync();
        take();
    }
};
harness::XServer HostHandlers::xs_;

TEST_F(HostHandlers, FocusIsReportedOnceAndMutedDuringAClientReset)
{
    Ev in(9);
    in.c32(4, local);
    deliver(in);
    deliver(in);
    auto m = take();
    ASSERT_EQ(codes(m), std::vector<int>({50}));
    EXPECT_EQ(getCARD16(m[0].body.data()), 1u);
    EXPECT_EQ(getCARD32(m[0].body.data() + 4), TOP);
    // Without the input flag, and during a client reset, nothing.
    WindowRec *other = (WindowRec *)LookupIDByType(OTHER, RT_WINDOW);
    Ev in2(9);
    in2.c32(4, other->drawable.local);
    xdtClearFlags(XDT_INPUT);
    deliver(in2);
    xdtSetFlags(XDT_INPUT);
    xdt.settings |= XDT_CLIENT_RESET;
    deliver(in2);
    xdt.settings &= (uint8_t)~XDT_CLIENT_RESET;
    EXPECT_TRUE(take().empty());
    // Kinds 3, 5, 6 only in the modes with a local window manager.
    xdt.display_mode = 0;
    wmNotify(TOP, 5);
    xdt.display_mode = 1;
    wmNotify(TOP, 5);
    EXPECT_EQ(codes(take()), std::vector<int>({50}));
}

TEST_F(HostHandlers, ConfigureNotificationsAreNotRepeated)
{
    tvmConfigureNotify(top, 0);
    tvmConfigureNotify(top, 0);
    auto m = take();
    ASSERT_EQ(codes(m), std::vector<int>({40}));
    Bytes first = m[0].body;
    ASSERT_EQ(first.size(), 28u);
    EXPECT_EQ(getCARD32(first.data()), TOP);
    EXPECT_EQ(getINT16(first.data() + 8), 10);  // the window's own rectangle, no frame
    EXPECT_EQ(getINT16(first.data() + 16), 10);
    EXPECT_EQ(getCARD16(first.data() + 20), 200u);
    // A new generation (the proxy's reset) sends the same bytes again.
    xio->generation++;
    tvmConfigureNotify(top, 0);
    m = take();
    ASSERT_EQ(codes(m), std::vector<int>({40}));
    EXPECT_EQ(m[0].body, first);
    // An iconic window gets none; an unmap of the window forgets the last one.
    top->localWmState = 3;
    tvmConfigureNotify(top, 0x10000000);
    EXPECT_TRUE(take().empty());
    top->localWmState = 1;
    wmNotify(TOP, 6);
    take();
    tvmConfigureNotify(top, 0);
    EXPECT_EQ(codes(take()), std::vector<int>({40}));
    // Mode 0 sends no message 40.
    xdt.display_mode = 0;
    forgetConfigureNotify(0);
    tvmConfigureNotify(top, 0);
    EXPECT_TRUE(take().empty());
}

// The server's ConfigureNotify of the window itself (no window manager): the tree follows
// the event and the proxy gets reason 0x10000000; a burst is survived.
TEST_F(HostHandlers, ConfigureNotifyMovesTheTree)
{
    Ev ev(22 | 0x80);  // synthetic: root coordinates
    ev.c32(4, local).c32(8, local).c32(12, 0).c16(16, 333).c16(18, 222).c16(20, 150).c16(22, 90).c16(24, 0);
    deliver(ev);
    EXPECT_EQ(top->drawable.x, 333);
    EXPECT_EQ(top->drawable.y, 222);
    EXPECT_EQ(top->drawable.width, 150);
    auto m = take();
    ASSERT_FALSE(m.empty());
    EXPECT_EQ(m.back().code, 40);
    EXPECT_EQ(getCARD32(m.back().body.data() + 24) & 0x7FFFFFFF, 0x10000000u);
    for (int i = 0; i < 3000; i++) {
        ev.c16(16, (uint32_t)(i % 500)).c16(2, (uint32_t)i);
        deliver(ev);
    }
    EXPECT_EQ(top->drawable.x, 2999 % 500);
    take();
    // An event whose window is its own above sibling, and one for a window not ours.
    Ev odd(22);
    odd.c32(4, local).c32(8, local).c32(12, local).c16(16, 1).c16(18, 1).c16(20, 10).c16(22, 10);
    deliver(odd);
    Ev foreign(22);
    foreign.c32(4, 0x123).c32(8, 0x123).c16(20, 10).c16(22, 10);
    deliver(foreign);
    EXPECT_TRUE(take().empty());
    EXPECT_EQ(top->drawable.x, 2999 % 500);
}

// Events that are not the session's or not well formed change nothing and send nothing.
TEST_F(HostHandlers, BadEventsAreIgnored)
{
    uint32_t protocols = xioInternAtom(xio, "WM_PROTOCOLS", 0), del = xioInternAtom(xio, "WM_DELETE_WINDOW", 0);
    struct Case {
        const char *what;
        Ev ev;
    };
    std::vector<Case> cases = {
        {"ClientMessage format 8", Ev(33).c8(1, 8).c32(4, local).c32(8, protocols).c32(12, del)},
        {"ClientMessage of another type", Ev(33).c8(1, 32).c32(4, local).c32(8, del).c32(12, del)},
        {"ClientMessage of another protocol", Ev(33).c8(1, 32).c32(4, local).c32(8, protocols).c32(12, protocols)},
        {"delete for a window not ours", Ev(33).c8(1, 32).c32(4, 0x77).c32(8, protocols).c32(12, del)},
        {"Expose of a window not ours", Ev(12).c32(4, 0x77).c16(12, 5).c16(14, 5)},
        {"GraphicsExpose of a window not ours", Ev(13).c32(4, 0x77).c16(12, 5).c16(14, 5)},
        {"Map of a window not ours", Ev(19).c32(4, 0x77).c32(8, 0x77)},
        {"Unmap of a window not ours", Ev(18).c32(4, 0x77).c32(8, 0x77)},
        {"Reparent of a window not ours", Ev(21).c32(4, 0x77).c32(8, 0x77).c32(12, 0x78)},
        {"Property of a window not ours", Ev(28).c32(4, 0x77).c32(8, 39)},
        {"Colormap not installed by ours", Ev(32).c32(4, 0x77).c32(8, 0x78).c8(12, 1)},
        {"Mapping of an unknown request", Ev(34).c8(4, 9)},
        {"Generic event without a handler", Ev(35).c8(1, 99)},
        {"Focus of a window not ours", Ev(9).c32(4, 0x77)},
        {"button 9", Ev(4).c8(1, 9).c32(12, local)},
        {"release of button 10", Ev(5).c8(1, 10).c32(12, local)},
    };
    for (const Case &c : cases) {
        deliver(c.ev);
        EXPECT_TRUE(take().empty()) << c.what;
    }
    EXPECT_TRUE(xsync().empty());
    // An atom the server does not know: its name cannot be had (the server says BadAtom).
    deliver(Ev(28).c32(4, local).c32(8, 0xFFFFFF));
    EXPECT_TRUE(take().empty());
    xsync();
    // The well-formed delete request of the same window is reported.
    deliver(Ev(33).c8(1, 32).c32(4, local).c32(8, protocols).c32(12, del));
    auto m = take();
    ASSERT_EQ(codes(m), std::vector<int>({45}));
    EXPECT_EQ(getCARD32(m[0].body.data()), TOP);
}

// A series of two exposures gives one message 10 covering both; a destroyed window's
// series sends nothing.
TEST_F(HostHandlers, ExposureSeriesIsOneMessage)
{
    deliver(Ev(12).c32(4, local).c16(8, 0).c16(10, 0).c16(12, 20).c16(14, 10).c16(16, 1).c16(2, 77));
    EXPECT_TRUE(take().empty());
    deliver(Ev(12).c32(4, local).c16(8, 0).c16(10, 10).c16(12, 20).c16(14, 10).c16(16, 0).c16(2, 77));
    auto m = take();
    ASSERT_EQ(codes(m), std::vector<int>({10}));
    ASSERT_EQ(m[0].body.size(), 12u);  // one box: the extents
    EXPECT_EQ(getCARD32(m[0].body.data()), TOP);
    EXPECT_EQ(getCARD16(m[0].body.data() + 8), 20u);
    EXPECT_EQ(getCARD16(m[0].body.data() + 10), 20u);
    FreeResource(TOP, 0);
    deliver(Ev(13).c32(4, local).c16(12, 20).c16(14, 10).c16(18, 0));
    deliver(Ev(12).c32(4, local).c16(12, 20).c16(14, 10).c16(16, 0));
    EXPECT_TRUE(take().empty());
}

// What the client reported itself under a serial comes off the server's series of that
// serial, and only of that one.
TEST_F(HostHandlers, AlreadyExposedAreasAreTakenOff)
{
    top->eventMask |= 0x8000;
    BoxRec b = {0, 0, 20, 20};
    RegionRec r;
    miRegionInit(&r, &b, 0);
    uint32_t serial = (uint32_t)xio->next_serial & 0xFFFF;
    miSendExposures(top, &r, 0, 0);
    miRegionUninit(&r);
    xsync();
    xio->last_event_seq = (int)serial;
    deliver(Ev(12).c32(4, local).c16(12, 40).c16(14, 30).c16(16, 0).c16(2, serial));
    auto m = take();
    ASSERT_EQ(codes(m), std::vector<int>({10}));
    ASSERT_EQ(m[0].body.size(), 20u);  // two boxes: right of the recorded area, then below it
    const uint8_t *p = m[0].body.data() + 4;
    EXPECT_EQ(std::vector<int>({getINT16(p), getINT16(p + 2), getCARD16(p + 4), getCARD16(p + 6)}),
              std::vector<int>({20, 0, 20, 20}));
    EXPECT_EQ(std::vector<int>({getINT16(p + 8), getINT16(p + 10), getCARD16(p + 12), getCARD16(p + 14)}),
              std::vector<int>({0, 20, 40, 10}));
    // The record is used up: the next series is sent whole.
    deliver(Ev(12).c32(4, local).c16(12, 40).c16(14, 30).c16(16, 0).c16(2, serial));
    m = take();
    ASSERT_EQ(codes(m), std::vector<int>({10}));
    EXPECT_EQ(m[0].body.size(), 12u);
}

// The tree's change that follows a ConfigureNotify records the exposures it computes under
// the event's serial, so that the server's series of that serial loses them.
TEST_F(HostHandlers, MirroredChangesRecordUnderTheEventSerial)
{
    ASSERT_TRUE(bEarlyExpose);
    // OTHER was made last: it is on top of TOP, at the same place, here and on the server.
    WindowRec *other = (WindowRec *)LookupIDByType(OTHER, RT_WINDOW);
    top->eventMask |= 0x8000;
    MapWindow(top);
    MapWindow(other);
    auto clear = [&] {
        while (ExposedRec *e = top->exposed) {
            top->exposed = e->next;
            miRegionUninit(&e->region);
            free(e);
        }
    };
    clear();
    take();
    Ev ev(22 | 0x80);
    ev.c32(4, other->drawable.local).c32(8, other->drawable.local).c16(16, 110).c16(18, 20).c16(20, 200)
        .c16(22, 100).c16(2, 4242);
    deliver(ev);
    ASSERT_NE(top->exposed, nullptr);
    EXPECT_EQ(top->exposed->serial & 0xFFFF, 4242u);
    EXPECT_EQ(top->exposed->next, nullptr);
    EXPECT_NE(xio->next_serial & 0xFFFF, 4242);  // the connection's own serial is back
    xsync();  // and the requests it sends still match it
    auto m = take();
    ASSERT_FALSE(m.empty());
    clear();
}

// A colormap the window manager (or another client) took off is installed again when the
// server says a session window's colormap was changed and is not installed.
TEST_F(HostHandlers, ColormapIsInstalledAgain)
{
    init_visual_mapper();
    for (int i = 0; i < xio->n_visuals; i++)
        add_visual_map(xio->visuals[i].visual_id, xio->visuals[i].visual_id);
    const uint32_t CM1 = C | 10, CM2 = C | 11;
    uint32_t visual = xioDefaultVisual(xio, 0);
    dispatch(61, W().c32(CM1).c32(visual).b);
    dispatch(61, W().c32(CM2).c32(visual).b);
    xcb_connection_t *c = xcb_connect(xs_.display_name().c_str(), nullptr);
    ASSERT_FALSE(xcb_connection_has_error(c));
    auto installed = [&](uint32_t cmap) {
        xcb_list_installed_colormaps_reply_t *r = xcb_list_installed_colormaps_reply(
            c, xcb_list_installed_colormaps(c, xioRoot(xio, 0)), nullptr);
        bool found = false;
        for (int i = 0; r && i < xcb_list_installed_colormaps_cmaps_length(r); i++)
            found |= xcb_list_installed_colormaps_cmaps(r)[i] == cmap;
        free(r);
        return found;
    };
    uint32_t local1 = lx2x(RT_COLORMAP, CM1);
    ASSERT_NE(local1, 0u);
    xsync();
    bool before = installed(local1);
    ASSERT_FALSE(before) << "the second colormap took the first one's place";
    deliver(Ev(32).c32(4, local).c32(8, local1).c8(12, 1).c8(13, 1));  // installed already: nothing
    deliver(Ev(32).c32(4, local).c32(8, local1).c8(12, 0).c8(13, 0));  // not a new colormap: nothing
    xsync();
    EXPECT_EQ(installed(local1), before);
    deliver(Ev(32).c32(4, local).c32(8, local1).c8(12, 1).c8(13, 0));
    xsync();
    EXPECT_TRUE(installed(local1));
    EXPECT_TRUE(take().empty());
    xcb_disconnect(c);
}

// In single-window mode the window manager's delete request for the root's host window
// is the user's close: the GUI is told, the proxy is not.
TEST_F(HostHandlers, RootCloseRequestGoesToTheGui)
{
    while (EngineSignal *s = engine2gui_signal()) free(s);
    xdt.display_mode = 2;
    uint32_t protocols = xioInternAtom(xio, "WM_PROTOCOLS", 0), del = xioInternAtom(xio, "WM_DELETE_WINDOW", 0);
    deliver(Ev(33).c8(1, 32).c32(4, _rootWindow->drawable.local).c32(8, protocols).c32(12, del));
    deliver(Ev(33).c8(1, 32).c32(4, local).c32(8, protocols).c32(12, del));  // not in this mode
    EXPECT_TRUE(take().empty());
    int closes = 0;
    while (EngineSignal *s = engine2gui_signal()) {
        closes += s->type == SIG_CLOSE_REQUEST;
        free(s);
    }
    EXPECT_EQ(closes, 1);
}

// A property set by a local client on a session window goes up cut to its first 1,000
// bytes, as texts coming down are cut, so that the bytes sent up stay bounded by the local
// requests that caused them however large the value grows: a long text, a long list and
// appends of 10 kB each, all relayed in the short form; _NET_WM_ICON is not relayed.
TEST_F(HostHandlers, LargePropertyIsRelayedCut)
{
    xcb_connection_t *c = xcb_connect(xs_.display_name().c_str(), nullptr);
    ASSERT_FALSE(xcb_connection_has_error(c));
    uint32_t name = xioInternAtom(xio, "_NET_WM_NAME", 0), utf8 = xioInternAtom(xio, "UTF8_STRING", 0);
    uint32_t geometry = xioInternAtom(xio, "_NET_WM_ICON_GEOMETRY", 0);
    std::string text(300000, 'x');
    std::vector<uint32_t> list(100000, 7);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, local, name, utf8, 8, (uint32_t)text.size(), text.data());
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, local, geometry, XCB_ATOM_CARDINAL, 32, (uint32_t)list.size(),
                        list.data());
    uint32_t icon = xioInternAtom(xio, "_NET_WM_ICON", 0);
    uint32_t pixels[3] = {1, 1, 0xFF};
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, local, icon, XCB_ATOM_CARDINAL, 32, 3, pixels);
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    deliver(Ev(28).c32(4, local).c32(8, name));
    deliver(Ev(28).c32(4, local).c32(8, geometry));
    deliver(Ev(28).c32(4, local).c32(8, icon));
    const std::string &raw = up();
    ASSERT_GT(raw.size(), 8u);
    EXPECT_EQ(getCARD16((const uint8_t *)raw.data() + 2), (20u + 1000u + 4u) / 4);  // the short form
    auto m = take();
    ASSERT_EQ(codes(m), std::vector<int>({65, 65}));
    EXPECT_EQ(getCARD32(m[0].body.data()), TOP);
    EXPECT_EQ(getCARD32(m[0].body.data() + 16), 1000u);
    EXPECT_TRUE(std::string(m[0].body.begin() + 20, m[0].body.end()) == text.substr(0, 1000));
    EXPECT_EQ(getCARD32(m[1].body.data() + 16), 250u);
    EXPECT_EQ(m[1].body.size(), 20u + 1000u);

    // Appends: each notification relays at most the cut value.
    std::string piece(10000, 'y');
    for (int i = 0; i < 20; i++) {
        xcb_change_property(c, XCB_PROP_MODE_APPEND, local, name, utf8, 8, (uint32_t)piece.size(), piece.data());
        free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        deliver(Ev(28).c32(4, local).c32(8, name));
    }
    xcb_disconnect(c);
    m = take();
    ASSERT_EQ(m.size(), 20u);
    for (const auto &msg : m)
        EXPECT_EQ(msg.body.size(), 20u + 1000u);
}

// Relayed properties carry LeanX atoms only: a property without a LeanX number is not
// relayed, and the atoms of a list that have none are left out.
TEST_F(HostHandlers, RelayedPropertiesCarryLeanXAtomsOnly)
{
    xcb_connection_t *c = xcb_connect(xs_.display_name().c_str(), nullptr);
    ASSERT_FALSE(xcb_connection_has_error(c));
    uint32_t move = xioInternAtom(xio, "_NET_WM_ACTION_MOVE", 0), close = xioInternAtom(xio, "_NET_WM_ACTION_CLOSE", 0);
    uint32_t odd = xioInternAtom(xio, "_TVMXC_NO_SUCH_ACTION", 0);
    ASSERT_TRUE(lxAtom(move) && lxAtom(close));
    ASSERT_EQ(lxAtom(odd), 0u);
    struct Case {
        const char *name;
        const char *property;
        uint32_t type;
        std::vector<uint32_t> items;
        bool relayed;
        std::vector<uint32_t> sent;
    } cases[] = {
        {"known atoms", "_NET_WM_ALLOWED_ACTIONS", XCB_ATOM_ATOM, {move, close}, true, {lxAtom(move), lxAtom(close)}},
        {"unknown atoms left out", "_NET_WM_ALLOWED_ACTIONS", XCB_ATOM_ATOM, {move, odd, close, odd}, true,
         {lxAtom(move), lxAtom(close)}},
        {"numbers kept", "_NET_WM_DESKTOP", XCB_ATOM_CARDINAL, {0}, true, {0}},
        {"property without a number", "_KDE_TVMXC_FRAME_PROBE", XCB_ATOM_CARDINAL, {1, 1, 20, 5}, false, {}},
        {"window property without a number", "_NET_WM_TVMXC_PROBE", XCB_ATOM_CARDINAL, {1}, false, {}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        uint32_t atom = xioInternAtom(xio, k.property, 0);
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, local, atom, k.type, 32, (uint32_t)k.items.size(), k.items.data());
        free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        take();
        deliver(Ev(28).c32(4, local).c32(8, atom));
        auto m = take();
        if (!k.relayed) {
            EXPECT_TRUE(m.empty());
            continue;
        }
        ASSERT_EQ(codes(m), std::vector<int>({65}));
        const uint8_t *b = m[0].body.data();
        EXPECT_EQ(getCARD32(b + 4), lxAtom(atom));
        ASSERT_EQ(getCARD32(b + 16), k.sent.size());
        ASSERT_EQ(m[0].body.size(), 20 + 4 * k.sent.size());
        for (size_t i = 0; i < k.sent.size(); i++)
            EXPECT_EQ(getCARD32(b + 20 + 4 * i), k.sent[i]) << i;
    }
    xcb_disconnect(c);
}

}  // namespace
