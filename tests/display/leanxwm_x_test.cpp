// The window requests and the property bridge under a local window manager (openbox on a
// private Xvfb, display mode 1): the manager takes the session's top-level windows, reads
// what the bridge writes and acts on its client messages; grabs and warps reach the server.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "dix/hostevents.h"
#include "harness/gui.h"
#include "harness/pixels.h"
#include "tests/display/leanx_host.h"

extern char **environ;

using namespace lxhost;

namespace {

const uint32_t C = 1u << 21;

uint32_t localParentOf(uint32_t window)
{
    uint8_t req[8];
    putCARD32(putCARD16(putCARD8(putCARD8(req, 15), 0), 2), window);  // QueryTree
    const unsigned char *rep = xioRoundTrip(xio, req, 8);
    return rep && rep[0] == 1 ? getCARD32(rep + 12) : 0;
}
const uint32_t ROOT = 1, TOP = C | 2, PIX = C | 5, CURSOR = C | 6, GC = C | 7;

class Managed : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_TRUE(xs_.start());
        ASSERT_TRUE(wm_.start(xs_));
        c_ = xcb_connect(xs_.display_name().c_str(), nullptr);
        ASSERT_FALSE(xcb_connection_has_error(c_));
        localRoot_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
        ASSERT_TRUE(connect(xs_.display_name()));
        create_scratch_objects();
    }
    static void TearDownTestSuite()
    {
        disconnect();
        xcb_disconnect(c_);
        wm_.stop();
        xs_.stop();
    }
    void SetUp() override
    {
        xdt.display_mode = 1;
        dispatch(1, W().c32(ROOT).c8(0).c16(0).c16(0).c16(640).c16(480).c8(24).b);
        ASSERT_NE(_rootWindow, nullptr);
        dispatch(72, W().c32(TOP).c32(ROOT).c8(24).c16(30).c16(40).c16(200).c16(100).c16(0).c32(0).b);
        ASSERT_NE(top(), nullptr);
        ASSERT_EQ(xsync(), std::vector<int>{});
    }
    void TearDown() override
    {
        FreeAllResources();
        EXPECT_EQ(xsync(), std::vector<int>{});
    }
    static WindowRec *top() { return (WindowRec *)LookupIDByType(TOP, RT_WINDOW); }
    static uint32_t parentOf(uint32_t window)
    {
        qrnGetInputFocus();
        xcb_query_tree_reply_t *r = xcb_query_tree_reply(c_, xcb_query_tree(c_, window), nullptr);
        uint32_t p = r ? r->parent : 0;
        free(r);
        return p;
    }
    // Maps the top-level and waits until the manager has framed it.
    static bool mapManaged()
    {
        dispatch(59, W().c32(TOP).b);
        for (int i = 0; i < 400; i++) {
            if (parentOf(top()->drawable.local) != localRoot_)
                return true;
            usleep(25 * 1000);
        }
        return false;
    }
    static bool eventually(uint32_t window, const char *property, const std::string &text)
    {
        for (int i = 0; i < 200; i++) {
            if (xprop(window, property).find(text) != std::string::npos)
                return true;
            usleep(25 * 1000);
        }
        return false;
    }
    static harness::XServer xs_;
    static harness::WindowManager wm_;
    static xcb_connection_t *c_;
    static uint32_t localRoot_;
};

harness::XServer Managed::xs_;
harness::WindowManager Managed::wm_;
xcb_connection_t *Managed::c_;
uint32_t Managed::localRoot_;

TEST_F(Managed, TopLevelsAreManaged)
{
    WindowRec *w = top();
    // created under the session root, then moved under the local root for the manager
    EXPECT_EQ(parentOf(w->drawable.local), localRoot_);
    // the adaptation writes WM_PROTOCOLS through the bridge
    EXPECT_NE(xprop(w->drawable.local, "WM_PROTOCOLS").find("WM_DELETE_WINDOW"), std::string::npos);
    // the map waits for the manager's notification: pending, and nothing in the tree yet
    ASSERT_TRUE(mapManaged());
    EXPECT_EQ(winFlag(w, WF_MAP_PENDING), 1u);
    EXPECT_EQ(winFlag(w, WF_MAPPED), 0u);
    // a title with a character across the cut, as the manager reads it
    std::string title(999, 'x');
    title += "\xC3\xA9";
    dispatch(64, W().c8(0).c32(TOP).c32(108).text(title).b);
    EXPECT_NE(xprop(w->drawable.local, "_NET_WM_NAME").find("\"" + std::string(999, 'x') + "\""), std::string::npos);
    // the desktop request is a client message the manager acts on
    dispatch(64, W().c8(0).c32(TOP).c32(113).c32(1).b);
    EXPECT_TRUE(eventually(w->drawable.local, "_NET_WM_DESKTOP", "= 1"));
    // state atoms the manager applies
    dispatch(64, W().c8(0).c32(TOP).c32(95).c32(105).b);
    EXPECT_TRUE(eventually(w->drawable.local, "_NET_WM_STATE", "_NET_WM_STATE_ABOVE"));
}

TEST_F(Managed, GrabAndWarp)
{
    ASSERT_TRUE(mapManaged());
    uint32_t local = top()->drawable.local;
    // viewable once framed and shown (a grab of an unviewable window fails)
    for (int i = 0; i < 400; i++) {
        xcb_get_window_attributes_reply_t *a =
            xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, local), nullptr);
        bool viewable = a && a->map_state == XCB_MAP_STATE_VIEWABLE;
        free(a);
        if (viewable)
            break;
        usleep(25 * 1000);
    }
    dispatch(74, W().c8(3).c32(TOP).b);  // GrabPointer
    ASSERT_EQ(xsync(), std::vector<int>{});
    xcb_connection_t *other = xcb_connect(xs_.display_name().c_str(), nullptr);
    ASSERT_FALSE(xcb_connection_has_error(other));
    auto grab = [&] {
        xcb_grab_pointer_reply_t *g = xcb_grab_pointer_reply(
            other, xcb_grab_pointer(other, 0, localRoot_, 0, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC, 0, 0, 0), nullptr);
        int status = g ? g->status : -1;
        free(g);
        return status;
    };
    EXPECT_EQ(grab(), XCB_GRAB_STATUS_ALREADY_GRABBED);
    dispatch(74, W().c8(4).c32(0).b);  // UngrabPointer
    qrnGetInputFocus();
    EXPECT_EQ(grab(), XCB_GRAB_STATUS_SUCCESS);
    xcb_ungrab_pointer(other, 0);
    xcb_disconnect(other);

    // the pointer inside: the warp happens at once
    xdtSetFlags(XDT_POINTER_IN | XDT_WARP_ALLOWED);
    dispatch(30, W().c32(TOP).c16(17).c16(9).b);
    qrnGetInputFocus();
    xcb_query_pointer_reply_t *q = xcb_query_pointer_reply(c_, xcb_query_pointer(c_, local), nullptr);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->win_x, 17);
    EXPECT_EQ(q->win_y, 9);
    free(q);
    std::string out;
    harness::run_command({"xdotool", "getmouselocation"}, &out);
    xcb_translate_coordinates_reply_t *t =
        xcb_translate_coordinates_reply(c_, xcb_translate_coordinates(c_, local, localRoot_, 17, 9), nullptr);
    ASSERT_NE(t, nullptr);
    std::string at = "x:" + std::to_string(t->dst_x) + " y:" + std::to_string(t->dst_y);
    free(t);
    EXPECT_EQ(out.rfind(at, 0), 0u) << out;
}

// Outside the single-window mode the session root's local id is the desktop's root, the
// parent of every local application's windows: nothing the session does to its root may
// reach them.
TEST_F(Managed, DesktopRootIsNotTheSessions)
{
    // another application's windows, one shown and one hidden (override-redirect: no manager)
    xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    uint32_t shown = xcb_generate_id(c_), hidden = xcb_generate_id(c_);
    const uint32_t values[2] = {screen->white_pixel, 1};
    for (uint32_t w : {shown, hidden})
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, w, localRoot_, 300, 200, 100, 80, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
                          XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(c_, shown);
    auto mapState = [&](uint32_t w) {
        xcb_get_window_attributes_reply_t *a =
            xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, w), nullptr);
        int state = a ? a->map_state : -1;
        free(a);
        return state;
    };
    ASSERT_EQ(mapState(shown), XCB_MAP_STATE_VIEWABLE);
    // the session's pixmap, cursor and a black GC that paints through inferiors
    dispatch(1, W().c32(PIX).c8(1).c16(0).c16(0).c16(8).c16(8).c8(1).b);
    dispatch(26, W().c32(CURSOR).c32(PIX).c32(PIX).c32(0xFFFFFF).c32(0).c16(0).c16(0).b);
    dispatch(3, W().c32(GC).c8(24).c32(0x8004).c32(0).c8(1).b);
    ASSERT_EQ(xsync(), std::vector<int>{});

    struct Row {
        const char *name;
        int op;
        Bytes body;
    } rows[] = {
        {"fill through the inferiors", 14, W().c32(ROOT).c32(GC).c16(0).c16(0).c16(640).c16(480).b},
        {"clear", 75, W().c32(ROOT).c16(0).c16(0).c16(0).c16(0).b},
        {"copy from the root", 22, W().c32(ROOT).c32(PIX).c32(GC).c16(300).c16(200).c16(0).c16(0).c16(8).c16(8).b},
        {"copy onto the root", 22, W().c32(PIX).c32(ROOT).c32(GC).c16(0).c16(0).c16(300).c16(200).c16(8).c16(8).b},
        {"one-colour image", 20, W().c32(ROOT).c32(0).c16(300).c16(200).c16(8).c16(8).c8(24).raw({1, 1, 0, 0, 0}).b},
        {"cursor", 28, W().c32(CURSOR).c32(ROOT).b},
        {"iconify", 74, W().c8(2).c32(ROOT).b},
        {"grab", 74, W().c8(3).c32(ROOT).c32(CURSOR).b},
        {"map", 59, W().c32(ROOT).b},
        {"unmap", 60, W().c32(ROOT).b},
        {"focus", 74, W().c8(6).c32(ROOT).b},
    };
    lastSetFocusRequest = 0;
    for (const Row &k : rows) {
        uint64_t serial = xio->next_serial;
        dispatch(k.op, k.body);
        EXPECT_EQ(xio->next_serial, serial) << k.name;  // nothing sent
    }
    // the root's own window stays hidden, the tree's root mapped as the desktop's root is
    EXPECT_EQ(mapState(_rootWindow->drawable.local), XCB_MAP_STATE_UNMAPPED);
    EXPECT_EQ(winFlag(_rootWindow, WF_MAPPED), 1u);
    EXPECT_EQ(lastSetFocusRequest, 0u);
    EXPECT_EQ(xsync(), std::vector<int>{});
    harness::Pixels px;
    ASSERT_TRUE(harness::read_pixels(shown, 0, 0, 100, 80, &px, xs_.display_name()));
    EXPECT_EQ(px.at(50, 40), screen->white_pixel);
    xcb_grab_pointer_reply_t *g = xcb_grab_pointer_reply(
        c_, xcb_grab_pointer(c_, 0, localRoot_, 0, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC, 0, 0, 0), nullptr);
    EXPECT_EQ(g ? g->status : -1, XCB_GRAB_STATUS_SUCCESS);
    free(g);
    xcb_ungrab_pointer(c_, 0);

    // the root's title stays on the session root's own window
    dispatch(64, W().c8(0).c32(ROOT).c32(39).text("session").b);
    EXPECT_NE(xprop(_rootWindow->drawable.local, "WM_NAME").find("\"session\""), std::string::npos);
    std::string out;
    harness::run_command({"xprop", "-display", xs_.display_name(), "-root", "WM_NAME", "WM_HINTS"}, &out);
    EXPECT_EQ(out.find("\"session\""), std::string::npos) << out;

    // the root's subwindows are the session's top-levels, never the application's windows
    dispatch(74, W().c8(1).c32(ROOT).b);
    EXPECT_EQ(mapState(shown), XCB_MAP_STATE_VIEWABLE);
    dispatch(74, W().c8(0).c32(ROOT).b);
    EXPECT_EQ(mapState(hidden), XCB_MAP_STATE_UNMAPPED);
    EXPECT_EQ(winFlag(top(), WF_MAP_PENDING), 1u);
    bool framed = false;
    for (int i = 0; i < 400 && !framed; i++) {
        framed = parentOf(top()->drawable.local) != localRoot_;
        if (!framed) usleep(25 * 1000);
    }
    EXPECT_TRUE(framed);  // the manager took the map
    dispatch(74, W().c8(1).c32(ROOT).b);
    EXPECT_EQ(winFlag(top(), WF_UNMAP_REQUESTED), 1u);  // unmapped once the manager's notice comes
    EXPECT_EQ(mapState(shown), XCB_MAP_STATE_VIEWABLE);
    EXPECT_EQ(xsync(), std::vector<int>{});
    xcb_destroy_window(c_, shown);
    xcb_destroy_window(c_, hidden);
    xcb_flush(c_);
}

// A window manager that leaves (ended, killed) and one that comes after it: the frames the
// first destroys are forgotten as they go, so that no request of the display core's own
// connection names one of them (each handling of the frame's last notifications asked the
// server about it: BadWindow).
TEST(ManagerLeaves, FramesForgottenWithoutErrors)
{
    harness::XServer xs;
    ASSERT_TRUE(xs.start());
    harness::WindowManager wm;
    ASSERT_TRUE(wm.start(xs));
    ASSERT_TRUE(connect(xs.display_name()));
    create_scratch_objects();
    tvmRegisterCoreEvents(xio);
    xdt.display_mode = 1;
    const uint32_t localRoot = xioRoot(xio, 0);
    // The notifications the server has sent so far, handled.
    auto pump = [] {
        qrnGetInputFocus();
        xioFlushEvents(xio);
    };
    const uint32_t tops[2] = {TOP, C | 3};
    dispatch(1, W().c32(ROOT).c8(0).c16(0).c16(0).c16(640).c16(480).c8(24).b);
    for (uint32_t t : tops) {
        dispatch(72, W().c32(t).c32(ROOT).c8(24).c16(30).c16(40).c16(200).c16(100).c16(0).c32(0).b);
        dispatch(59, W().c32(t).b);
    }
    auto window = [](uint32_t id) { return (WindowRec *)LookupIDByType(id, RT_WINDOW); };
    // Every top-level framed by a manager (a frame known) or by none (back under the root).
    auto settled = [&](bool framed) {
        for (int i = 0; i < 400; i++) {
            pump();
            bool all = true;
            for (uint32_t t : tops) {
                WindowRec *w = window(t);
                all = all && w && w->wm && (framed ? w->wm->frame != 0 : w->wm->frame == 0);
            }
            if (all)
                return true;
            usleep(25 * 1000);
        }
        return false;
    };
    ASSERT_TRUE(settled(true));
    usleep(300 * 1000);
    pump();
    ASSERT_EQ(xsync(), std::vector<int>{});
    for (const char *step : {"ended", "killed"}) {
        SCOPED_TRACE(step);
        uint32_t frames[2] = {window(tops[0])->wm->frame, window(tops[1])->wm->frame};
        if (std::string(step) == "ended") {
            wm.stop();
        } else {
            kill(wm.pid(), SIGKILL);
            int status;
            waitpid(wm.pid(), &status, 0);
        }
        EXPECT_TRUE(settled(false)) << "the frames 0x" << std::hex << frames[0] << " and 0x" << frames[1]
                                    << " are still taken for the windows'";
        usleep(300 * 1000);
        pump();
        EXPECT_EQ(xsync(), std::vector<int>{}) << "X errors on the display core's connection";
        for (uint32_t t : tops)
            EXPECT_EQ(localParentOf(window(t)->drawable.local), localRoot);
        ASSERT_TRUE(wm.start(xs));
        EXPECT_TRUE(settled(true)) << "the next manager's frames";
        usleep(300 * 1000);
        pump();
        EXPECT_EQ(xsync(), std::vector<int>{}) << "X errors on the display core's connection";
    }
    FreeAllResources();
    xsync();
    disconnect();
    wm.stop();
}

}  // namespace
