// The small extensions against real servers: XINERAMA on Xephyr's two heads, a plain Xvfb
// and one without RANDR; RANDR screen changes made with xrandr --fb; window shapes read
// back with XShapeGetRectangles; the bell seen by a client selecting XkbBellNotify.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "display/leanx_host.h"
#include "dix/adaptor.h"
#include "dix/mapconfig.h"
#include "extensions/smallext.h"
#include "harness/xserver.h"

// After the display core's headers: Xlib's macros share names with them.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>

namespace {

using namespace lxhost;

// Bit 21 puts an id in the session's client range, so C | 1 (0x200001) is the root window in these
// tests and C | 2 its child.
const uint32_t C = 1u << 21;

// One message taken from the upstream bytes: code is byte 1 of its 4-byte head, body is what
// follows the head.
struct Up {
    int code;
    Bytes body;
};

// Cuts the queued bytes into messages and empties the queue. The head's second half is the length
// in 4-byte words, head included: a length of 5 spans 20 bytes and leaves a body of 16.
std::vector<Up> upstream()
{
    std::vector<Up> out;
    const uint8_t *p = (const uint8_t *)up().data(), *end = p + up().size();
    while (end - p >= 4) {
        size_t words = getCARD16(p + 2);
        // A length of 0 would never advance p, and one past the end would read beyond the buffer.
        // Either ends the walk, and the remaining bytes are dropped by the clear below.
        if (!words || words * 4 > size_t(end - p))
            break;
        out.push_back({p[1], Bytes(p + 4, p + words * 4)});
        p += words * 4;
    }
    up().clear();
    return out;
}

// Registers an extension of the connected server as the engine does; false when absent.
bool reg(const char *name, uint8_t bit, void (*fn)(XioRec *, int, int, int))
{
    const XioExtension *e = xioGetExtension(xio, name);
    if (!e)
        return false;
    // The bit is set before fn runs, so the register function already finds the extension marked
    // as present.
    xdt.extensions |= bit;
    fn(xio, e->major, e->first_event, e->first_error);
    return true;
}

// Decodes the body of a code 64 message: 8 bytes a monitor, signed x and y, then unsigned width
// and height. A trailing piece shorter than 8 bytes is ignored.
std::vector<MonitorRect> monitors(const Up &u)
{
    std::vector<MonitorRect> m;
    for (size_t i = 0; i + 8 <= u.body.size(); i += 8)
        m.push_back({getINT16(&u.body[i]), getINT16(&u.body[i + 2]), getCARD16(&u.body[i + 4]),
                     getCARD16(&u.body[i + 6])});
    return m;
}

TEST(XineramaX, TwoHeadsOnXephyr)
{
    // The host comes first because Xephyr shows its screens in windows of another X server.
    harness::XServer host, nested;
    ASSERT_TRUE(host.start());
    harness::XServerOptions o;
    o.binary = "Xephyr";
    o.width = 800;
    o.height = 600;
    // The extra -screen adds a second head to the 800x600 one. The heads lie side by side, so the
    // second starts at x = 800.
    o.extra = {"+xinerama", "-screen", "640x480"};
    ASSERT_TRUE(nested.start(o));
    ASSERT_TRUE(connect(nested.display_name()));
    ASSERT_TRUE(reg("XINERAMA", XDT_EXT_XINERAMA, xineramaRegister));
    // Drops what connecting and registering queued, so that the size check below counts just the
    // probe's message.
    up().clear();
    // 5 is no valid index for two monitors, so an entry the probe failed to write would show up in
    // the checks below.
    for (uint32_t &v : m_index) v = 5;
    xineramaProbeMetrics();
    std::vector<Up> u = upstream();
    ASSERT_EQ(u.size(), 1u);
    EXPECT_EQ(u[0].code, 64);
    EXPECT_EQ(u[0].body.size(), 16u);  // length 5 with the head
    std::vector<MonitorRect> m = monitors(u[0]);
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0].width, 800);
    EXPECT_EQ(m[1].x, 800);
    EXPECT_EQ(m[1].width, 640);
    EXPECT_EQ(m[1].height, 480);
    EXPECT_EQ(m_index[0], 0);  // top
    EXPECT_EQ(m_index[1], 0);  // bottom
    // The right edge of monitor 1 is 800 + 640 = 1440, beyond 800. It loses the bottom edge with
    // 480 against 600, and its top only ties at 0, where the first monitor stays.
    EXPECT_EQ(m_index[2], 1);  // right
    EXPECT_EQ(m_index[3], 0);  // left
    disconnect();
    xdt.extensions = 0;
}

// Full screen on the two heads: the XINERAMA indexes go out in _NET_WM_FULLSCREEN_MONITORS
// (top, bottom, left, right, source), seen by a client selecting SubstructureNotify on the root.
TEST(XineramaX, FullScreenSendsTheMonitorIndexes)
{
    harness::XServer host, nested;
    ASSERT_TRUE(host.start());
    harness::XServerOptions o;
    o.binary = "Xephyr";
    o.width = 800;
    o.height = 600;
    o.extra = {"+xinerama", "-screen", "640x480"};
    ASSERT_TRUE(nested.start(o));
    ASSERT_TRUE(connect(nested.display_name()));
    xdt.display_mode = 2;
    ASSERT_TRUE(reg("XINERAMA", XDT_EXT_XINERAMA, xineramaRegister));
    for (uint32_t &v : m_index) v = 5;
    xineramaProbeMetrics();

    // A second client watches the root, because the message has to be seen as a window manager
    // would see it.
    xcb_connection_t *c = xcb_connect(nested.display_name().c_str(), nullptr);
    ASSERT_FALSE(xcb_connection_has_error(c));
    xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    // The selection has to be in place before the session goes full screen: X does not keep events
    // for a client that selects them later.
    xcb_change_window_attributes(c, root, XCB_CW_EVENT_MASK, &mask);
    const char name[] = "_NET_WM_FULLSCREEN_MONITORS";
    // Waiting for this reply also settles the event selection above, since the server handles one
    // client's requests in order.
    xcb_intern_atom_reply_t *a = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, sizeof name - 1, name), nullptr);
    ASSERT_NE(a, nullptr);
    xcb_atom_t monitors = a->atom;
    free(a);

    // The setting lives outside xdt, so the reset at the end would not restore it.
    int kept = XDESKSETget()->FullScreen;
    XDESKSETget()->FullScreen = 1;
    ASSERT_TRUE(qrnShell(0));
    // The session is as large as both heads together: 800 + 640 = 1440 wide and 600 high, the
    // taller of the two.
    dispatch(1, W().c32(C | 1).c8(0).c16(0).c16(0).c16(1440).c16(600).c8(24).b);
    EXPECT_EQ(xsync(), std::vector<int>{});
    XDESKSETget()->FullScreen = kept;
    std::vector<uint32_t> words;
    // The message arrives on another connection at its own time, so the loop polls up to 100 times
    // with 20 ms pauses, about 2 seconds in all.
    for (int i = 0; i < 100 && words.empty(); i++) {
        while (xcb_generic_event_t *e = xcb_poll_for_event(c)) {
            // The top bit marks an event made by SendEvent. Without the mask a sent ClientMessage
            // would read 161 instead of 33 and be missed.
            if ((e->response_type & 0x7F) == XCB_CLIENT_MESSAGE) {
                auto *m = (xcb_client_message_event_t *)e;
                if (m->type == monitors && m->format == 32)
                    words.assign(m->data.data32, m->data.data32 + 5);
            }
            free(e);
        }
        if (words.empty())
            usleep(20 * 1000);
    }
    // m_index holds top, bottom, right, left, but the message wants left before right, so the 1 of
    // the right edge moves to the fourth place.
    EXPECT_EQ(words, (std::vector<uint32_t>{0, 0, 0, 1, 1}));
    // the session covers the whole desktop of both heads
    ASSERT_NE(_rootWindow, nullptr);
    xcb_get_geometry_reply_t *g = xcb_get_geometry_reply(c, xcb_get_geometry(c, _rootWindow->drawable.local), nullptr);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(std::make_pair((int)g->width, (int)g->height), std::make_pair(1440, 600));
    free(g);
    xcb_disconnect(c);
    disconnect();
    // The display mode and extension bits are global, so they are put back to their defaults for
    // the tests that follow.
    xdt = DisplayState{};
    smallextReset();
}

TEST(XineramaX, OneHeadAndNoneWithoutRandr)
{
    {
        harness::XServer x;
        harness::XServerOptions o;
        o.width = 1024;
        o.height = 768;
        ASSERT_TRUE(x.start(o));
        ASSERT_TRUE(connect(x.display_name()));
        ASSERT_TRUE(reg("XINERAMA", XDT_EXT_XINERAMA, xineramaRegister));
        up().clear();
        xineramaProbeMetrics();
        std::vector<Up> u = upstream();
        ASSERT_EQ(u.size(), 1u);
        std::vector<MonitorRect> m = monitors(u[0]);
        ASSERT_EQ(m.size(), 1u);
        EXPECT_EQ(m[0].width, 1024);
        EXPECT_EQ(m[0].height, 768);
        disconnect();
        xdt.extensions = 0;
    }
    harness::XServer x;
    harness::XServerOptions o;
    // The server's XINERAMA depends on RANDR, so switching RANDR off makes reg() return false and
    // leaves the extension bit clear.
    o.extra = {"-extension", "RANDR"};
    ASSERT_TRUE(x.start(o));
    ASSERT_TRUE(connect(x.display_name()));
    EXPECT_FALSE(reg("XINERAMA", XDT_EXT_XINERAMA, xineramaRegister));
    for (uint32_t &v : m_index) v = 3;
    up().clear();
    xineramaProbeMetrics();
    std::vector<Up> u = upstream();
    ASSERT_EQ(u.size(), 1u);
    EXPECT_EQ(u[0].code, 64);
    // Without the extension the probe still sends its message, but with an empty body, and it
    // leaves m_index at the preset 3.
    EXPECT_TRUE(u[0].body.empty());
    EXPECT_EQ(m_index[2], 3);
    disconnect();
}

// Builds a session root with one child on a private Xvfb, both as LeanX records and as server
// windows, and opens an Xlib connection that looks at the result as an unrelated client.
class OnXvfb : public ::testing::Test {
protected:
    void SetUp() override
    {
        harness::XServerOptions o;
        o.width = 1920;
        o.height = 1200;
        ASSERT_TRUE(x_.start(o));
        ASSERT_TRUE(connect(x_.display_name()));
        xdt.display_mode = 1;
        root_ = CreateWindow(C | 1, 0, 0, 0, 1920, 1200, 0, 24, 1);
        ASSERT_NE(root_, nullptr);
        // The record is made first because its drawable.local names the server window. The root
        // goes before the child, which needs it as parent.
        qrnCreateWindow(root_->drawable.local, 0, 0, 0, 0, 0, 1920, 1200, 0, 1, 0, 0, nullptr);
        win_ = CreateWindow(C | 2, C | 1, 10, 10, 200, 100, 0, 24, 1);
        ASSERT_NE(win_, nullptr);
        qrnCreateWindow(win_->drawable.local, root_->drawable.local, 0, 0, 10, 10, 200, 100, 0, 1, 0, 0, nullptr);
        MapWindow(root_);
        MapWindow(win_);
        qrnMapWindow(root_->drawable.local);
        qrnMapWindow(win_->drawable.local);
        up().clear();
        d_ = XOpenDisplay(x_.display_name().c_str());
        ASSERT_NE(d_, nullptr);
    }
    void TearDown() override
    {
        // Ends every test of the fixture with a check that the session's requests left no X error
        // behind.
        EXPECT_EQ(xsync(), std::vector<int>{});
        XCloseDisplay(d_);
        disconnect();
        xdt = DisplayState{};
        smallextReset();
        // Stopping the server here lets a test call TearDown and SetUp itself to get a fresh one.
        x_.stop();
    }
    harness::XServer x_;
    WindowRec *root_ = nullptr, *win_ = nullptr;
    Display *d_ = nullptr;
};

TEST_F(OnXvfb, ShapesFromConfigureWindow)
{
    ASSERT_TRUE(reg("SHAPE", XDT_EXT_SHAPE, shapeRegister));
    // bounding shape: two banded rectangles (x1, y1, x2, y2)
    dispatch(58, W().c32(C | 2).c32(0x40000000).c16(0).c16(0).c16(50).c16(20).c16(10).c16(20).c16(120).c16(60).b);
    // The query below goes out on another connection, so the shape request has to reach the server
    // first.
    xsync();
    int count = 0, ordering = 0;
    XRectangle *r = XShapeGetRectangles(d_, win_->drawable.local, ShapeBounding, &count, &ordering);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(r[0].width, 50);
    EXPECT_EQ(r[1].x, 10);
    // Rectangles go in as corners and come back as position and size: 120 - 10 = 110 wide and 60 -
    // 20 = 40 high.
    EXPECT_EQ(r[1].width, 110);
    EXPECT_EQ(r[1].height, 40);
    XFree(r);
    ASSERT_NE(win_->optional, nullptr);
    ASSERT_NE(win_->optional->boundingShape, nullptr);
    EXPECT_EQ(miRegionNumRects(win_->optional->boundingShape), 2);
    // clip kind (bit 31)
    dispatch(58, W().c32(C | 2).c32(0x80000000).c16(1).c16(1).c16(5).c16(5).b);
    xsync();
    r = XShapeGetRectangles(d_, win_->drawable.local, ShapeClip, &count, &ordering);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(r[0].width, 4);
    XFree(r);
    // one byte removes the bounding shape
    dispatch(58, W().c32(C | 2).c32(0x40000000).c8(0).b);
    xsync();
    r = XShapeGetRectangles(d_, win_->drawable.local, ShapeBounding, &count, &ordering);
    ASSERT_EQ(count, 1);
    // With the shape gone the server reports the window's own rectangle, 200 wide.
    EXPECT_EQ(r[0].width, 200);
    XFree(r);
    EXPECT_EQ(win_->optional ? win_->optional->boundingShape : nullptr, nullptr);
    // a kind without bit 30 or 31, and the root keeps no region
    EXPECT_EQ(shapeSet(win_, 0x1000, nullptr, 0), 2);
    const uint8_t box[8] = {0, 0, 0, 0, 10, 0, 10, 0};
    EXPECT_EQ(shapeSet(root_, 0x40000000, box, 8), 0);
    EXPECT_TRUE(!root_->optional || !root_->optional->boundingShape);
    xsync();
    // None with ShapeSet takes the bounding shape off the root in the server.
    XShapeCombineMask(d_, root_->drawable.local, ShapeBounding, 0, 0, None, ShapeSet);
    XSync(d_, False);
}

TEST_F(OnXvfb, BellThroughXkb)
{
    ASSERT_TRUE(reg("XKEYBOARD", XDT_EXT_XKB, xkbRegister));
    int op, ev, err, major = 1, minor = 0;
    ASSERT_TRUE(XkbQueryExtension(d_, &op, &ev, &err, &major, &minor));
    ASSERT_TRUE(XkbSelectEvents(d_, XkbUseCoreKbd, XkbBellNotifyMask, XkbBellNotifyMask));
    XKeyboardState ks;
    XGetKeyboardControl(d_, &ks);
    // The volume of a bell is relative to this base: at 50, a bell of 0x50 (80) percent gives 50 +
    // 50 * 80 / 100 = 90.
    int base = ks.bell_percent;
    // The event selection must be in force before the bell rings through the other connection.
    XSync(d_, False);
    dispatch(31, W().c16(0).c16(0).c16(0x3250).b);
    xsync();
    XSync(d_, False);
    bool seen = false;
    while (XPending(d_)) {
        XEvent e;
        XNextEvent(d_, &e);
        // All XKB events share the one event code ev, so xkb_type has to tell the bell from the
        // others.
        if (e.type == ev && ((XkbAnyEvent *)&e)->xkb_type == XkbBellNotify) {
            // the server reports the effective volume: base + (100 - base) * 0x50 / 100
            EXPECT_EQ(((XkbBellNotifyEvent *)&e)->percent, base + (100 - base) * 0x50 / 100);
            seen = true;
        }
    }
    EXPECT_TRUE(seen);
}

// The root's local window size as the server has it.
std::pair<int, int> localSize(Display *d, WindowRec *w)
{
    Window r;
    int x, y;
    unsigned width = 0, height = 0, border, depth;
    XGetGeometry(d, w->drawable.local, &r, &x, &y, &width, &height, &border, &depth);
    return {(int)width, (int)height};
}

// Shrinks the screen with xrandr, then gives the session five rounds of 50 ms to receive and
// handle the change, which another client caused.
void shrink(const char *size)
{
    harness::run_command({"xrandr", "--fb", size});
    for (int i = 0; i < 5; i++) {
        xsync();
        xioFlushEvents(xio);
        usleep(50000);
    }
}

// A screen change resizes the root's local window only in single-window mode (no work area
// here); the LeanX root record follows in both.
TEST_F(OnXvfb, RandrScreenChangeByMode)
{
    struct Row {
        int mode;
        std::pair<int, int> local;
    } rows[] = {{1, {1920, 1200}}, {2, {1600, 900}}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.mode);
        if (row.mode != 1) {  // a fresh server: it only shrinks once from its start size
            TearDown();
            SetUp();
        }
        // Set after the restart, since SetUp puts the mode back to 1.
        xdt.display_mode = row.mode;
        XDESKSETget()->RANDR = 1;
        xdt.shell_window = root_->drawable.local;
        ASSERT_TRUE(reg("RANDR", XDT_EXT_RANDR, randrRegister));
        xsync();
        up().clear();
        shrink("1600x900");
        bool sent = false;
        for (const Up &m : upstream())
            sent |= m.code == 40;
        EXPECT_TRUE(sent);
        EXPECT_EQ(std::make_pair((int)root_->drawable.width, (int)root_->drawable.height), std::make_pair(1600, 900));
        EXPECT_EQ(localSize(d_, root_), row.local);
        // TearDown resets xdt but not this switch, which would otherwise stay on for later tests.
        XDESKSETget()->RANDR = 0;
    }
}

TEST_F(OnXvfb, RandrScreenChange)
{
    XDESKSETget()->RANDR = 1;
    xdt.shell_window = root_->drawable.local;
    // With XINERAMA registered too, the screen change must also send the monitor list again, code
    // 64.
    ASSERT_TRUE(reg("XINERAMA", XDT_EXT_XINERAMA, xineramaRegister));
    ASSERT_TRUE(reg("RANDR", XDT_EXT_RANDR, randrRegister));
    xsync();
    up().clear();
    harness::run_command({"xrandr", "--fb", "1600x900"});
    for (int i = 0; i < 5; i++) {
        xsync();
        xioFlushEvents(xio);
        usleep(50000);
    }
    std::vector<Up> u = upstream();
    // One resize may bring several messages, so the last of each kind is taken. The pointers lead
    // into u, which must stay unchanged while they are used.
    const Up *last40 = nullptr, *last64 = nullptr;
    for (const Up &m : u) {
        if (m.code == 40) last40 = &m;
        if (m.code == 64) last64 = &m;
    }
    ASSERT_NE(last40, nullptr);
    ASSERT_EQ(last40->body.size(), 28u);
    const uint8_t *b = last40->body.data();
    EXPECT_EQ(getCARD32(b), C | 1);
    EXPECT_EQ(getCARD32(b + 4), 1u);
    EXPECT_EQ(getCARD16(b + 12), 1600);
    EXPECT_EQ(getCARD16(b + 14), 900);
    EXPECT_NE(getCARD16(b + 20), 0);
    EXPECT_EQ(getCARD32(b + 24), 0x80000000u);
    ASSERT_NE(last64, nullptr);
    EXPECT_EQ(root_->drawable.width, 1600);
    EXPECT_EQ(root_->drawable.height, 900);
    // The connection's own screen data has to follow as well, not just the root record.
    EXPECT_EQ(xio->info->screens[0].width, 1600);
    // the switch off: nothing
    XDESKSETget()->RANDR = 0;
    harness::run_command({"xrandr", "--fb", "1280x800"});
    for (int i = 0; i < 3; i++) {
        xsync();
        xioFlushEvents(xio);
        usleep(50000);
    }
    for (const Up &m : upstream())
        EXPECT_NE(m.code, 40);
    // The server is now at 1280x800, but with the switch off the root record keeps the earlier
    // width.
    EXPECT_EQ(root_->drawable.width, 1600);
}

}  // namespace
