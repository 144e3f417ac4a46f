// engine_shutdown while an engine timer is armed, a row per kind (desktop change, window move,
// proxy ping, full screen and its pointer's, selection leave): nothing the GUI thread does before the join touches
// the engine thread's timers or their state (ThreadSanitizer and AddressSanitizer see any such touch).
#include <gtest/gtest.h>
#include <xcb/xcb.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

#include "dix/leanx/session.h"
#include "dix/sessionconfig.h"
#include "engine/engine.h"
#include "engine/engine_queue.h"
#include "engine/testprocs.h"
#include "harness/pixels.h"
#include "harness/sessionpeer.h"
#include "harness/tmphome.h"
#include "harness/xserver.h"
#include "link/sio.h"
#include "session/settings.h"
#include "src/lxpmxclientprotocol.h"

namespace {

void dropSignals()
{
    while (EngineSignal *sig = engine2gui_signal())
        free(sig);
}

// A connection of its own that keeps changing the host until stopped, one step every 2 ms: each
// step may arm an engine timer again.
struct Host;
typedef void (*PokeFn)(Host &h, uint32_t n);

struct Host {
    xcb_connection_t *c = nullptr;
    xcb_window_t root = 0;
    uint16_t width = 0, height = 0;
    uint32_t workArea = 0;
    uint32_t found = 0;  // a poke's window
    std::atomic<bool> stop{false};
    std::thread t;
    void start(PokeFn poke)
    {
        t = std::thread([this, poke] {
            c = xcb_connect(NULL, NULL);
            if (!xcb_connection_has_error(c)) {
                xcb_screen_t *s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
                root = s->root;
                width = s->width_in_pixels;
                height = s->height_in_pixels;
                xcb_intern_atom_reply_t *a = xcb_intern_atom_reply(
                    c, xcb_intern_atom(c, 0, strlen("_NET_WORKAREA"), "_NET_WORKAREA"), NULL);
                workArea = a ? a->atom : 0;
                free(a);
                for (uint32_t n = 0; !stop; n++) {
                    poke(*this, n);
                    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), NULL));
                    usleep(2000);
                }
            }
            xcb_disconnect(c);
        });
    }
    ~Host()
    {
        stop = true;
        if (t.joinable())
            t.join();
    }
};

const uint32_t TOP = (1u << 21) | 2;  // the session's top-level window

// The desktop-change timer (500 ms): the root's work area changes.
void changeWorkArea(Host &h, uint32_t n)
{
    uint32_t area[4] = {0, 0, 1000 + (n & 7), 700};
    xcb_change_property(h.c, XCB_PROP_MODE_REPLACE, h.root, h.workArea, XCB_ATOM_CARDINAL, 32, 4, area);
}

// The window-move timer (5 ms): the host moves the top-level, which no manager frames.
void moveTopLevel(Host &h, uint32_t n)
{
    // The tree is searched now and then only: each move then comes within the timer's period.
    if (!h.found || n % 64 == 0)
        h.found = harness::find_leanx_window(h.c, TOP);
    if (uint32_t w = h.found) {
        uint32_t xy[2] = {100 + (n & 7), 100};
        xcb_configure_window(h.c, w, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, xy);
    }
}

// The host root's one shown child (no window manager runs): the session's.
uint32_t shownTopLevel(Host &h)
{
    xcb_query_tree_reply_t *t = xcb_query_tree_reply(h.c, xcb_query_tree(h.c, h.root), NULL);
    uint32_t found = 0;
    xcb_window_t *k = t ? xcb_query_tree_children(t) : NULL;
    for (int i = 0; t && i < xcb_query_tree_children_length(t) && !found; i++) {
        xcb_get_window_attributes_reply_t *a =
            xcb_get_window_attributes_reply(h.c, xcb_get_window_attributes(h.c, k[i]), NULL);
        if (a && a->map_state == XCB_MAP_STATE_VIEWABLE)
            found = k[i];
        free(a);
    }
    free(t);
    return found;
}

// The selection's leave timer (137 ms): the pointer enters the session's root window, then
// leaves it for a while (its moves outside cross nothing).
void crossRoot(Host &h, uint32_t n)
{
    uint32_t w = shownTopLevel(h);
    if (!w)
        return;
    if (n % 16 == 0)
        xcb_warp_pointer(h.c, XCB_NONE, w, 0, 0, 0, 0, 10 + (n & 7), 10);
    else
        xcb_warp_pointer(h.c, XCB_NONE, h.root, 0, 0, 0, 0, h.width - 2 - (n & 7), h.height - 2);
}

// The full-screen timers of the pointer: panning (20 ms) while it rests on an edge of a session
// larger than the screen, the button's show timer (500 ms) in its corner (the top right). The
// pointer goes from the top right corner to the top left and back every 0.1 s or so.
void panAndHover(Host &h, uint32_t n)
{
    int right = (n / 40) & 1;
    xcb_warp_pointer(h.c, XCB_NONE, h.root, 0, 0, 0, 0, right ? h.width - 1 - (n & 1) : (n & 1), n & 1);
}

uint32_t noPing(int, uint32_t, void *)
{
    return 5000;
}

// A row per kind of engine timer that can be armed when the session ends.
struct Row {
    const char *kind;
    int mode;         // display mode: 2 one window, 1 top-levels of their own
    int fullScreen;   // 0 no; 1 over the screen, a session larger than it; 2 held back by a
                      // dialog, its timers (the root's, the dialog monitor) armed again and again
    bool ping;        // the proxy ping timer (5000 ms), armed at the start
    PokeFn poke;      // or none
};

void PrintTo(const Row &r, std::ostream *os)
{
    *os << r.kind;
}

std::string sessionSteps(const Row &r)
{
    std::string s = R"([{"op": "setup", "key": "K1"},
        {"op": "negotiate", "first": "continue", "second": "accept"},
        {"op": "request", "name": "CreateDrawable", "fields": {"id": 1, "kind": 0, )" +
                    std::string(r.fullScreen == 1 ? R"("width": 1600, "height": 1200}},)" : R"("width": 640, "height": 480}},)");
    if (r.mode == 2)
        s += R"({"op": "request", "name": "MapWindow", "fields": {"window": 1}},)";
    else
        s += R"({"op": "request", "name": "CreateSubwindow", "fields": {"window": )" + std::to_string(TOP) +
             R"(, "parent": 1, "x": 100, "y": 100, "width": 200, "height": 150}},
            {"op": "request", "name": "MapWindow", "fields": {"window": )" + std::to_string(TOP) + "}},";
    return s + R"({"op": "expect_close", "timeout": 30}])";
}

class ShutdownRace : public ::testing::TestWithParam<Row> {
protected:
    std::unique_ptr<XdesksetRecord> kept{new XdesksetRecord(*XDESKSETget())};
    int keptOverride = 0, keptCorner = 0;
    void SetUp() override
    {
        testprocs::install();
        ASSERT_TRUE(harness::shared_xserver().running());
    }
    void TearDown() override
    {
        SetProxyPingFunc(nullptr, 30000);
        __atomic_store_n(&bDisableToggleFullScreen, 0, __ATOMIC_RELAXED);
        *XDESKSETget() = *kept;
        if (ClientSettings *settings = SETTINGSgetSettings()) {
            settings->FullscreenUseOverrideRedirect = keptOverride;
            settings->ScreenToggleButtonCorner = keptCorner;
        }
    }
};

TEST_P(ShutdownRace, ManyRoundsWithTheTimerArmed)
{
    const Row &r = GetParam();
    XdesksetRecord *x = XDESKSETget();
    x->MultipleWindowMode = r.mode != 2;
    snprintf(x->Mode, sizeof x->Mode, "%s", r.mode == 2 ? "" : "passive");
    snprintf(x->MultipleWindowModeWManager, sizeof x->MultipleWindowModeWManager, "Native");
    x->FullScreen = r.fullScreen != 0;
    ClientSettings *settings = SETTINGSgetSettings();
    ASSERT_NE(settings, nullptr);
    keptOverride = settings->FullscreenUseOverrideRedirect;
    keptCorner = settings->ScreenToggleButtonCorner;
    // over the screen, the button in the top right corner
    settings->FullscreenUseOverrideRedirect = r.fullScreen == 1;
    settings->ScreenToggleButtonCorner = 2;
    __atomic_store_n(&bDisableToggleFullScreen, r.fullScreen == 2 ? 1 : 0, __ATOMIC_RELAXED);
    Host host;
    if (r.poke)
        host.start(r.poke);
    for (int round = 0; round < 6; round++) {
        SCOPED_TRACE(round);
        harness::TempDir dir;
        harness::ProxyPeer peer;
        ASSERT_TRUE(peer.start(dir.path(), sessionSteps(r)));
        dropSignals();
        int error = 0;
        LXPMConnection *c = LXPMConnectToHost("127.0.0.1", peer.port, LXPM_NONE, 0, nullptr, &error);
        ASSERT_NE(c, nullptr);
        SetProxyPingFunc(r.ping ? noPing : nullptr, 30000);  // taken by each start
        ASSERT_EQ(engine_start(c, "K1", nullptr), 1);
        // the session runs a while, its timers armed and run on the engine thread, then ends
        // at another point of their periods each round
        usleep(450000 + (round % 3) * 150000);
        EXPECT_EQ(engine_shutdown(), 0);
        dropSignals();
        peer.finish();
    }
}

INSTANTIATE_TEST_SUITE_P(Timers, ShutdownRace,
                         ::testing::Values(Row{"desktop_change", 2, 0, false, changeWorkArea},
                                           Row{"window_move", 1, 0, false, moveTopLevel},
                                           Row{"proxy_ping", 2, 0, true, nullptr},
                                           Row{"full_screen", 2, 2, false, nullptr},
                                           Row{"full_screen_pointer", 2, 1, false, panAndHover},
                                           Row{"selection_leave", 2, 0, false, crossRoot}),
                         [](const ::testing::TestParamInfo<Row> &i) { return std::string(i.param.kind); });

}  // namespace
