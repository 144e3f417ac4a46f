// The adaptor, its scroll bars and full screen on a private Xvfb of 1920x1080, in display
// mode 2 with a 1024x768 session root, changed from outside with xdotool and read back with
// xwininfo and xprop. The display core runs on an engine thread of its own (the I/O loop
// with its timers) and takes the local events through the host event code's own dispatch.
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <regex>
#include <thread>

#include "dialogs/gui.h"
#include "dialogs/sessionhold.h"
#include "session/connection.h"
#include "dix/adaptor.h"
#include "dix/display.h"
#include "dix/fullscreen.h"
#include "dix/hostevents.h"
#include "dix/leanx/devices.h"
#include "dix/leanx/session.h"
#include "dix/upcalls.h"
#include "engine/engine_queue.h"
#include "extensions/smallext.h"
#include "harness/gui.h"
#include "harness/pixels.h"
#include "foundation/profile.h"
#include "harness/tmphome.h"
#include "session/config.h"
#include "session/xdeskset.h"
#include "src/config.h"
#include "session/settings.h"
#include "utils/gtkutils.h"
#include "link/sio.h"
#include "tests/display/leanx_host.h"

using namespace lxhost;

namespace {

const uint32_t ROOT = 1;

// ---- The engine thread -------------------------------------------------------------------

std::mutex g_mu;
std::condition_variable g_cv;
std::vector<std::function<void()>> g_jobs;
int g_done, g_posted;
std::thread g_engine;
std::vector<std::string> g_log;
int g_corner = 2;
int g_override;

int runJobs(int, void *)
{
    std::vector<std::function<void()>> jobs;
    {
        std::lock_guard<std::mutex> l(g_mu);
        jobs.swap(g_jobs);
    }
    for (auto &j : jobs) {
        j();
        std::lock_guard<std::mutex> l(g_mu);
        g_done++;
        g_cv.notify_all();
    }
    return 0;
}

// Runs fn on the engine thread and waits for it.
void onEngine(const std::function<void()> &fn)
{
    std::unique_lock<std::mutex> l(g_mu);
    g_jobs.push_back(fn);
    int mine = ++g_posted;
    g_cv.wait(l, [&] { return g_done >= mine; });
}

template <class T> T read(const std::function<T()> &fn)
{
    T v{};
    onEngine([&] { v = fn(); });
    return v;
}

bool eventually(const std::function<bool()> &cond, int ms = 5000)
{
    for (int i = 0; i < ms / 20; i++) {
        if (cond())
            return true;
        usleep(20 * 1000);
    }
    return cond();
}

int afterLoop(SioRec *)
{
    xioFlushEvents(xio);
    xio->sio.flush(&xio->sio);
    return 1;
}

void logRow(const char *text)
{
    g_log.push_back(text);
}

void settings(int *corner, int *ms, int *overrideRedirect)
{
    *corner = g_corner;
    *ms = 3000;
    *overrideRedirect = g_override;
}

void startEngine(const std::string &display)
{
    ASSERT_TRUE(connect(display));
    static DixGuiProcs procs;
    procs = *dixGui();
    procs.logInfo = logRow;
    procs.fullScreenSettings = settings;
    ASSERT_TRUE(dixInstallGuiProcs(&procs));
    xio->sio.on_error_data = [](SioRec *, const unsigned char *b, int) {
        // The focus given to the root before the manager shows the adaptor is refused by the
        // server as it may be; any other error counts.
        if (!(b[1] == 8 && b[10] == 42))
            errors().push_back(b[1] * 1000 + b[10]);
        return 0;
    };
    xdt.context = sioContext_init();
    xdt.display_mode = 2;
    _sioRegister(xdt.context, &xio->sio);
    xio->sio.after_loop = afterLoop;
    tvmRegisterCoreEvents(xio);
    xdtSetFlags(XDT_INPUT);  // key presses go on to the proxy's sink
    sioTaskAdd(xdt.context, runJobs, nullptr);
    SioContext *c = xdt.context;
    g_engine = std::thread([c] { sioMainLoop(c); });
}

void stopEngine()
{
    onEngine([] {
        FreeAllResources();
        xsync();
    });
    __atomic_store_n(&xdt.context->stop, 1, __ATOMIC_RELEASE);
    g_engine.join();
    xio->sio.after_loop = nullptr;
    sioContext_destroy(xdt.context, nullptr, nullptr);  // closes the X connection too
    xdt.context = nullptr;
    xio = nullptr;
    guiInstall();
    disconnect();
}

// ---- Reading the server ------------------------------------------------------------------

std::string run(const std::vector<std::string> &argv)
{
    std::string out;
    std::vector<std::string> a = {"timeout", "10"};
    a.insert(a.end(), argv.begin(), argv.end());
    harness::run_command(a, &out);
    return out;
}

struct Geometry {
    int x = -99999, y = -99999, w = 0, h = 0;
    bool mapped = false;
    bool override_redirect = false;
};

Geometry info(uint32_t window)
{
    std::string out = run({"xwininfo", "-all", "-id", hexId(window)});
    Geometry g;
    std::smatch m;
    if (std::regex_search(out, m, std::regex("Relative upper-left X: +(-?\\d+)")))
        g.x = std::stoi(m[1]);
    if (std::regex_search(out, m, std::regex("Relative upper-left Y: +(-?\\d+)")))
        g.y = std::stoi(m[1]);
    if (std::regex_search(out, m, std::regex("Width: (\\d+)")))
        g.w = std::stoi(m[1]);
    if (std::regex_search(out, m, std::regex("Height: (\\d+)")))
        g.h = std::stoi(m[1]);
    g.mapped = out.find("IsViewable") != std::string::npos;
    g.override_redirect = out.find("Override Redirect State: yes") != std::string::npos;
    return g;
}

std::string prop(uint32_t window, const char *property)
{
    return run({"xprop", "-id", hexId(window), property});
}

std::string tree(uint32_t window)
{
    return run({"xwininfo", "-tree", "-id", hexId(window)});
}

void xdo(const std::vector<std::string> &args)
{
    std::vector<std::string> a = {"xdotool"};
    a.insert(a.end(), args.begin(), args.end());
    run(a);
}

// The window's origin (inside its border) on the screen.
std::pair<int, int> absolute(const std::string &display, uint32_t window)
{
    xcb_connection_t *c = xcb_connect(display.c_str(), nullptr);
    std::pair<int, int> at = {-99999, -99999};
    xcb_translate_coordinates_reply_t *r = xcb_translate_coordinates_reply(
        c, xcb_translate_coordinates(c, window, xcb_setup_roots_iterator(xcb_get_setup(c)).data->root, 0, 0), nullptr);
    if (r)
        at = {r->dst_x, r->dst_y};
    free(r);
    xcb_disconnect(c);
    return at;
}

// The pixel the screen shows at x, y (0xRRGGBB at depth 24).
uint32_t shown(const std::string &display, int x, int y)
{
    harness::Pixels p;
    return harness::read_pixels(0, x, y, 1, 1, &p, display) ? p.at(0, 0) : 0xFFFFFFFFu;
}

int g_rootW = 1024, g_rootH = 768;

void createRoot()
{
    onEngine([] {
        dispatch(1, W().c32(ROOT).c8(0).c16(0).c16(0).c16(g_rootW).c16(g_rootH).c8(24).b);
    });
}

uint32_t adaptor()
{
    return read<uint32_t>([] { return sbGetAdaptor(); });
}

uint32_t rootLocalId()
{
    return read<uint32_t>([] { return _rootWindow ? _rootWindow->drawable.local : 0u; });
}

std::vector<int> engineErrors()
{
    return read<std::vector<int>>([] { return xsync(); });
}

// ---- Adaptor under openbox ---------------------------------------------------------------

// A 1920x1080 server with openbox and the engine on it, once the manager frames windows.
void startUnderOpenbox(harness::XServer &xs, harness::WindowManager &wm)
{
    harness::XServerOptions o;
    o.width = 1920;
    o.height = 1080;
    ASSERT_TRUE(xs.start(o));
    ASSERT_TRUE(wm.start(xs));
    XDESKSETget()->FullScreen = 0;
    startEngine(xs.display_name());
    onEngine([] { qrnShell(0); });
    // the manager frames windows once its start is over
    ASSERT_TRUE(eventually([] {
        onEngine([] { probe_metrics(); });
        return read<int>([] { return g_frame_height; }) > 0;
    }, 10000));
}

class Adaptor : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        startUnderOpenbox(xs_, wm_);
    }
    static void TearDownTestSuite()
    {
        stopEngine();
        wm_.stop();
        xs_.stop();
    }
    void SetUp() override
    {
        onEngine([] { g_log.clear(); });
        createRoot();
        ASSERT_TRUE(adaptor());
        // framed by the manager and shown
        ASSERT_TRUE(eventually([] { return info(adaptor()).mapped; }));
        EXPECT_EQ(engineErrors(), std::vector<int>{});
    }
    void TearDown() override
    {
        onEngine([] { FreeAllResources(); });
        EXPECT_TRUE(engineErrors().empty());
    }
    static void resize(int w, int h)
    {
        xdo({"windowsize", hexId(adaptor()), std::to_string(w), std::to_string(h)});
        ASSERT_TRUE(eventually([&] {
            return read<int>([] { return sbVert.adaptorDim; }) == h ||
                   (w >= 1024 && h >= 768 && info(adaptor()).w == w);
        }));
    }
    static int vpos() { return read<int>([] { return sbVert.pos; }); }
    static int hpos() { return read<int>([] { return sbHorz.pos; }); }
    static harness::XServer xs_;
    static harness::WindowManager wm_;
};
harness::XServer Adaptor::xs_;
harness::WindowManager Adaptor::wm_;

TEST_F(Adaptor, CreatedWithItsHintsAndTheRootInside)
{
    uint32_t a = adaptor();
    Geometry g = info(a);
    EXPECT_EQ(g.w, 1024);
    EXPECT_EQ(g.h, 768);
    std::string hints = prop(a, "WM_NORMAL_HINTS");
    EXPECT_NE(hints.find("minimum size: 1024 by 768"), std::string::npos) << hints;
    EXPECT_NE(hints.find("maximum size: 1024 by 768"), std::string::npos) << hints;
    EXPECT_NE(prop(a, "WM_PROTOCOLS").find("WM_DELETE_WINDOW"), std::string::npos);
    EXPECT_NE(tree(a).find(hexId(rootLocalId())), std::string::npos);
    std::vector<std::string> log = read<std::vector<std::string>>([] { return g_log; });
    ASSERT_FALSE(log.empty());
    char row[64];
    snprintf(row, sizeof row, "Create Adaptor %x\n", a);
    EXPECT_EQ(log[0], row);
}

// The manager's properties on the adaptor stay local: it is no session window, and its host id
// read as a LeanX id would name some session client's resource.
TEST_F(Adaptor, ManagersPropertiesOnTheAdaptorStayLocal)
{
    uint32_t a = adaptor();
    ASSERT_TRUE(eventually([&] { return prop(a, "_NET_FRAME_EXTENTS").find(" = ") != std::string::npos; }));
    engineErrors();  // the manager's notifications are read
    std::vector<UpFrame> up = read<std::vector<UpFrame>>([] { return upFrames(); });
    int named = 0;
    for (const UpFrame &f : up)
        named += f.code == 65 && f.body.size() >= 4 && getCARD32(f.body.data()) == a;
    EXPECT_EQ(named, 0);
}

TEST_F(Adaptor, ScrollBarsFollowTheSize)
{
    onEngine([] { SetMinSize(0); });  // what the adaptor-geometry command does first
    EXPECT_NE(prop(adaptor(), "WM_NORMAL_HINTS").find("minimum size: 120 by 120"), std::string::npos);
    resize(800, 600);
    uint32_t troughV = read<uint32_t>([] { return sbVert.trough.window; });
    uint32_t troughH = read<uint32_t>([] { return sbHorz.trough.window; });
    uint32_t thumbV = read<uint32_t>([] { return sbVert.thumb.window; });
    ASSERT_TRUE(eventually([&] { return info(troughV).h == 584; }));
    Geometry tv = info(troughV), th = info(troughH);
    EXPECT_TRUE(tv.mapped && th.mapped);
    EXPECT_EQ(std::make_tuple(tv.x, tv.y, tv.w, tv.h), std::make_tuple(784, 0, 16, 584));
    EXPECT_EQ(std::make_tuple(th.x, th.y, th.w, th.h), std::make_tuple(0, 584, 784, 16));
    EXPECT_NE(tree(adaptor()).find("16x16+784+584"), std::string::npos);  // the corner
    EXPECT_EQ(info(thumbV).h, 414);

    // a drag past the end stops at the maximum, the root at the offset of the end
    Geometry root0 = info(thumbV);
    (void)root0;
    xdo({"mousemove", "--window", hexId(thumbV), "8", "20", "mousedown", "1"});
    xdo({"mousemove", "--window", hexId(thumbV), "8", "1500", "mouseup", "1"});
    ASSERT_TRUE(eventually([] { return vpos() == 155; }));
    EXPECT_TRUE(eventually([] { return info(rootLocalId()).y == -184; }));

    // arrows by 10, a trough click pages
    uint32_t up = read<uint32_t>([] { return sbVert.arrow[0].window; });
    xdo({"mousemove", "--window", hexId(up), "8", "8", "click", "1"});
    ASSERT_TRUE(eventually([] { return vpos() == 145; }));
    uint32_t right = read<uint32_t>([] { return sbHorz.arrow[1].window; });
    xdo({"mousemove", "--window", hexId(right), "8", "8", "click", "1"});
    ASSERT_TRUE(eventually([] { return hpos() == 25; }));
    xdo({"mousemove", "--window", hexId(troughV), "8", "60", "click", "1"});  // above the thumb
    ASSERT_TRUE(eventually([] { return vpos() == 15; }));

    // the wheel: 5 down on the vertical bar, with Shift on the horizontal one
    xdo({"mousemove", "--window", hexId(troughV), "8", "300", "click", "5"});
    ASSERT_TRUE(eventually([] { return vpos() == 25; }));
    xdo({"mousemove", "--window", hexId(troughV), "8", "300", "click", "4"});
    ASSERT_TRUE(eventually([] { return vpos() == 15; }));
    xdo({"keydown", "shift", "click", "5", "keyup", "shift"});
    ASSERT_TRUE(eventually([] { return hpos() == 35; }));
    EXPECT_EQ(vpos(), 15);
    EXPECT_TRUE(eventually([] { return info(rootLocalId()).x < 0; }));

    // growing back hides the bars and puts the root at 0,0
    resize(1024, 768);
    EXPECT_TRUE(eventually([&] { return !info(troughV).mapped && !info(troughH).mapped; }));
    Geometry r = info(rootLocalId());
    EXPECT_EQ(std::make_pair(r.x, r.y), std::make_pair(0, 0));
    EXPECT_EQ(hpos(), 15);
}

// The GUI's adaptor geometry (local command 0), and the quit signal that carries it back.
TEST_F(Adaptor, GeometryCommandAndQuitSignal)
{
    EngineRequest r{};
    r.type = REQ_ADAPTOR_GEOMETRY;
    r.word[0] = 40;
    r.word[1] = 30;
    r.word[2] = 900;
    r.word[3] = 700;
    r.argument = 1;
    onEngine([&] {
        engine_notify(&r);
        task_async_pio(0, nullptr);
    });
    ASSERT_TRUE(eventually([] { return info(adaptor()).w == 900 && info(adaptor()).h == 700; }));
    EXPECT_NE(prop(adaptor(), "WM_NORMAL_HINTS").find("minimum size: 120 by 120"), std::string::npos);
    while (EngineSignal *old = engine2gui_signal())
        free(old);
    onEngine([] { gui_quit(0); });
    EngineSignal *q = engine2gui_signal();
    ASSERT_TRUE(q);
    EXPECT_EQ(q->type, SIG_QUIT);
    EXPECT_EQ(q->word[0], 0u);  // the reason
    EXPECT_EQ(q->word[3], 900u);
    EXPECT_EQ(q->word[4], 700u);
    // the frame's place: the manager keeps it near where it was asked
    EXPECT_LT((int)q->word[1], 100);
    EXPECT_LT((int)q->word[2], 100);
    free(q);
}

// The stored adaptor geometry as the GUI asks for it at the start (AdaptorRestoreGeometry),
// and what the engine then does to the adaptor: an x of at least the screen width - 9 comes
// as 0; a stored width of 0 sends the apply flag 0, which leaves the adaptor as it is.
TEST_F(Adaptor, RestoredGeometryReachesTheAdaptor)
{
    ASSERT_TRUE(gdk_init_check(nullptr, nullptr));
    ASSERT_EQ(gdk_screen_get_width(gdk_screen_get_default()), 1920);
    harness::TempHome home;
    harness::TempDir tmp;
    CONFIGtempRoot = tmp.path().c_str();
    ASSERT_EQ(CONFIGinit("/opt/tvmxc/bin/tvmxc"), 1);
    XDESKSETget()->SaveGeometry = 1;
    char *path = getTvMSettingsFilePath();
    auto absolute = [](uint32_t w) {
        std::string out = run({"xwininfo", "-id", hexId(w)});
        std::smatch m;
        return std::regex_search(out, m, std::regex("Absolute upper-left X: +(-?\\d+)")) ? std::stoi(m[1]) : -99999;
    };
    struct Row {
        const char *name;
        int x, width;
        int expectX, expectW, expectH;  // the adaptor's absolute x (within 30) and size after
    } rows[] = {
        {"x at the screen width - 9 comes as 0", 1911, 900, 0, 900, 700},
        {"x kept below it", 200, 800, 200, 800, 700},
        {"width 0: not applied", 600, 0, 200, 800, 700},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        for (auto [key, v] : {std::pair<const char *, int>{"X", r.x}, {"Y", 30}, {"Width", r.width}, {"Height", 700}})
            ASSERT_TRUE(XWritePrivateProfileString("ADAPTOR", key, std::to_string(v).c_str(), path));
        XFlushProfile(path);
        ASSERT_EQ(AdaptorRestoreGeometry(1024, 768), 1);
        onEngine([] { task_async_pio(0, nullptr); });
        EXPECT_TRUE(eventually([&] {
            Geometry g = info(adaptor());
            int x = absolute(adaptor());
            return g.w == r.expectW && g.h == r.expectH && x >= r.expectX && x < r.expectX + 30;
        })) << info(adaptor()).w << "x" << info(adaptor()).h << " at " << absolute(adaptor());
        // the confined minimum goes in every case
        EXPECT_NE(prop(adaptor(), "WM_NORMAL_HINTS").find("minimum size: 120 by 120"), std::string::npos);
    }
    free(path);
    XDESKSETget()->SaveGeometry = 0;
    CONFIGtempRoot = "/tmp";
}

TEST_F(Adaptor, SharingIndicatorFollowsTheRemotePointer)
{
    onEngine([] { xdtSetFlags(XDT_JOINED); });
    onEngine([] { dispatch(30, W().c32(0).c16(100).c16(50).b); });
    uint32_t sc = read<uint32_t>([] { return scWindow(); });
    ASSERT_TRUE(sc);
    ASSERT_TRUE(eventually([&] { return info(sc).mapped; }));
    Geometry g = info(sc);
    EXPECT_EQ(std::make_tuple(g.x, g.y, g.w, g.h), std::make_tuple(98, 48, 6, 6));
    // The presentation decides, not the display mode alone: the two differ when the proxy
    // changes the mode, or when the multiple-window mode is on but not passive.
    struct Row {
        const char *name;
        int mode, multipleWindows;
        int x;  // where the indicator ends
    } rows[] = {
        {"mode 1 in the single-window presentation", 1, 0, 118},
        {"mode 2 in the multiple-window presentation", 2, 1, 118},
        {"back in the single-window presentation", 2, 0, 158},
    };
    int pointer = 120;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        static int mode, multiple, x;
        mode = r.mode, multiple = r.multipleWindows, x = pointer;
        onEngine([] {
            int keepMode = xdt.display_mode, keepMultiple = XDESKSETget()->MultipleWindowMode;
            xdt.display_mode = mode;
            XDESKSETget()->MultipleWindowMode = multiple;
            dispatch(30, W().c32(0).c16(x).c16(50).b);
            qrnGetInputFocus();  // handled by the server
            xdt.display_mode = keepMode;
            XDESKSETget()->MultipleWindowMode = keepMultiple;
        });
        EXPECT_EQ(info(sc).x, r.x);
        pointer += 20;
    }
    // scrolled to the end (the root at 0,-184): session (300,700) shows at adaptor y 516
    onEngine([] { SetMinSize(0); });
    resize(800, 600);
    onEngine([] { sbScrollBy(&sbVert, 1000); });
    ASSERT_TRUE(eventually([] { return info(rootLocalId()).y == -184; }));
    onEngine([] { dispatch(30, W().c32(0).c16(300).c16(700).b); });
    EXPECT_TRUE(eventually([&] { return info(sc).x == 298 && info(sc).y == 514; }))
        << info(sc).x << "," << info(sc).y;
    onEngine([] { xdtClearFlags(XDT_JOINED); });
}

// The session configuration reread on the GUI thread (as an X server reset does) while the
// engine moves a shared session's remote pointer: the sharing flag passes between the threads
// without a race.
TEST_F(Adaptor, SharingFlagRereadWhileTheEngineMovesThePointer)
{
    XdesksetRecord keep;
    XDESKSETcopy(&keep);
    __atomic_store_n(&bForceSingleWindowMode, 1, __ATOMIC_RELAXED);  // the presentation, read atomically
    std::atomic<bool> done{false};
    std::thread gui([&] {
        CfgBlock *b = CFG_newBlock("");
        for (int i = 0; !done.load(); i++) {
            CFG_setKey(b, "EnableSharing", i % 2 ? "1" : "0");
            XDESKSETreadConfigBlock(b);
        }
        CFG_freeBlock(b);
    });
    for (int i = 0; i < 50; i++)
        onEngine([] { dispatch(30, W().c32(0).c16(100).c16(50).b); });
    done = true;
    gui.join();
    onEngine([&] {
        *XDESKSETget() = keep;
        __atomic_store_n(&bAreSharing, 0, __ATOMIC_RELAXED);
    });
    __atomic_store_n(&bForceSingleWindowMode, 0, __ATOMIC_RELAXED);
    EXPECT_TRUE(engineErrors().empty());
}

TEST_F(Adaptor, ResetWithoutTitleReplacesTheAdaptor)
{
    uint32_t old = adaptor();
    uint32_t bar = read<uint32_t>([] { return sbVert.trough.window; });
    onEngine([] { dispatch(18, {}); });
    createRoot();
    uint32_t now = adaptor();
    ASSERT_TRUE(now);
    EXPECT_NE(now, old);
    EXPECT_TRUE(engineErrors().empty());  // no BadIDChoice for the reused bar ids
    EXPECT_EQ(read<uint32_t>([] { return sbVert.trough.window; }), bar);
    EXPECT_EQ(info(old).w, 0);  // gone
    EXPECT_NE(tree(now).find(hexId(bar)), std::string::npos);
}

TEST_F(Adaptor, DestroyedFromOutsideIsForgotten)
{
    uint32_t a = adaptor();
    onEngine([] { g_log.clear(); });
    xdo({"windowclose", hexId(a)});
    ASSERT_TRUE(eventually([] { return adaptor() == 0; }));
    char row[64];
    snprintf(row, sizeof row, "sbDestroyNotify %x \n", a);
    std::vector<std::string> log = read<std::vector<std::string>>([] { return g_log; });
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0], row);
    onEngine([] { FreeAllResources(); });
    engineErrors();  // the root went with it
}

// ---- A root taller than the screen, read back through the scrolled adaptor -----------------

class TallRoot : public Adaptor {
protected:
    static void SetUpTestSuite()
    {
        harness::XServerOptions o;
        o.width = 1024;
        o.height = 768;
        ASSERT_TRUE(xs_.start(o));
        ASSERT_TRUE(wm_.start(xs_));
        XDESKSETget()->FullScreen = 0;
        g_rootW = 1024;
        g_rootH = 1400;
        startEngine(xs_.display_name());
        onEngine([] { qrnShell(0); });
        ASSERT_TRUE(eventually([] {
            onEngine([] { probe_metrics(); });
            return read<int>([] { return g_frame_height; }) > 0;
        }, 10000));
    }
    static void TearDownTestSuite()
    {
        Adaptor::TearDownTestSuite();
        g_rootW = 1024;
        g_rootH = 768;
    }
};

// The answers of message 14 sent upstream: (flags, data).
std::vector<std::pair<int, Bytes>> imageAnswers()
{
    std::vector<std::pair<int, Bytes>> out;
    for (const UpFrame &f : upFrames()) {
        if (f.code != 14 || f.body.size() < 12)
            continue;
        size_t n = getCARD32(&f.body[8]);
        if (12 + n <= f.body.size())
            out.push_back({f.body[1], Bytes(f.body.begin() + 12, f.body.begin() + 12 + (long)n)});
    }
    return out;
}

// Root y 1300 lies far below the screen by the session's own reckoning; scrolled to the end
// the adaptor shows it, and GetImage answers with the pixels there.
TEST_F(TallRoot, GetImageBelowTheScreenScrolledIntoView)
{
    resize(1024, 700);
    uint32_t troughV = read<uint32_t>([] { return sbVert.trough.window; });
    ASSERT_TRUE(eventually([&] { return info(troughV).mapped; }));
    uint32_t root = rootLocalId();
    // scrolled to the end: the root's bottom rows sit inside the adaptor's view
    auto atEnd = [&] {
        Geometry r = info(root), t = info(troughV);
        return r.y + 1400 <= t.h + 16 && r.y + 1300 >= 0;
    };
    for (int i = 0; i < 10 && !atEnd(); i++)
        xdo({"mousemove", "--window", hexId(troughV), "8", "300", "click", "--repeat", "20", "--delay", "5", "5"});
    ASSERT_TRUE(eventually(atEnd)) << info(root).y;

    // real pixels in that band, drawn by another client
    xcb_connection_t *c = xcb_connect(xs_.display_name().c_str(), nullptr);
    ASSERT_FALSE(xcb_connection_has_error(c));
    xcb_gcontext_t gc = xcb_generate_id(c);
    uint32_t fg = 0x12AB34;
    xcb_create_gc(c, gc, root, XCB_GC_FOREGROUND, &fg);
    xcb_rectangle_t band = {0, 1290, 1024, 30};
    xcb_poly_fill_rectangle(c, root, gc, 1, &band);
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));

    onEngine([] {
        up().clear();
        dispatch(21, W().c32(ROOT).c8(2).c16(0).c16(1300).c16(8).c16(4).b);
    });
    std::vector<std::pair<int, Bytes>> answers;
    ASSERT_TRUE(eventually([&] {
        answers = read<std::vector<std::pair<int, Bytes>>>(imageAnswers);
        return !answers.empty();
    }));
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].first, 0);  // raw
    Bytes expect;
    for (int i = 0; i < 8 * 4; i++)
        expect.insert(expect.end(), {0x34, 0xAB, 0x12});  // blue, green, red
    EXPECT_EQ(answers[0].second, expect);
    xcb_free_gc(c, gc);
    xcb_disconnect(c);
}

// ---- Full screen fits every session: one table for both forms ----------------------------

struct FitRow {
    const char *name;
    int w, h;
};
const FitRow kFitRows[] = {
    {"the screen's size", 1920, 1080}, {"smaller", 1024, 720},       {"larger", 2560, 1440},
    {"taller only", 1600, 1200},       {"wider only", 2560, 720},
};

// Another client's solid window mapped then unmapped: what it leaves where nothing paints.
void flashWindow(xcb_connection_t *c, int x, int y, int w, int h, uint32_t colour)
{
    xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    xcb_window_t win = xcb_generate_id(c);
    uint32_t values[2] = {colour, 1};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, win, screen->root, (int16_t)x, (int16_t)y, (uint16_t)w, (uint16_t)h, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(c, win);
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    usleep(100 * 1000);
    xcb_destroy_window(c, win);
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
}

const uint32_t kFill = 0x2040A0, kStale = 0xFF00FF, kBackground = 0x000000;
const uint32_t kCorners[4] = {0xE01020, 0x10E020, 0xE0E020, 0x20E0E0};  // TL, TR, BR, BL

// The session filled by another client, its four corner pixels apart.
void paintSession(xcb_connection_t *c, uint32_t root, int w, int h)
{
    xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, root, XCB_GC_FOREGROUND, &kFill);
    xcb_rectangle_t all = {0, 0, (uint16_t)w, (uint16_t)h};
    xcb_poly_fill_rectangle(c, root, gc, 1, &all);
    int cx[4] = {0, w - 1, w - 1, 0}, cy[4] = {0, 0, h - 1, h - 1};
    for (int i = 0; i < 4; i++) {
        xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &kCorners[i]);
        xcb_rectangle_t p = {(int16_t)cx[i], (int16_t)cy[i], 1, 1};
        xcb_poly_fill_rectangle(c, root, gc, 1, &p);
    }
    xcb_free_gc(c, gc);
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
}

// The next session root of the row's size, the screen first left stale by another window.
void nextSessionSize(xcb_connection_t *c, const FitRow &r)
{
    static int w, h;
    w = r.w, h = r.h;
    onEngine([] {
        FreeAllResources();
        g_rootW = w;
        g_rootH = h;
    });
    flashWindow(c, 0, 0, 1920, 1080, kStale);
}

// The full-screen key, typed in the session.
void pressF11(uint32_t root)
{
    xdo({"windowfocus", "--sync", hexId(root)});
    xdo({"key", "F11"});
}

// After the table: the suite's own session size again.
void endFitRows(xcb_connection_t *c)
{
    xcb_disconnect(c);
    onEngine([] {
        g_rootW = 1920;
        g_rootH = 1080;
    });
}

// What shows the session now: the corners seen (bits), and a sample grid of the view that must
// show only the session or the root's own background, never what was there before.
void lookAtTheView(const std::string &d, uint32_t root, int w, int h, int viewW, int viewH, int *seen)
{
    std::pair<int, int> at = absolute(d, root);
    int cx[4] = {0, w - 1, w - 1, 0}, cy[4] = {0, 0, h - 1, h - 1};
    for (int i = 0; i < 4; i++) {
        int x = at.first + cx[i], y = at.second + cy[i];
        if (x >= 0 && y >= 0 && x < viewW && y < viewH && shown(d, x, y) == kCorners[i])
            *seen |= 1 << i;
    }
    harness::Pixels p;
    ASSERT_TRUE(harness::read_pixels(0, 0, 0, viewW, viewH, &p, d));
    int bad = 0;
    std::string where;
    for (int y = 40; y < viewH; y += 97) {
        for (int x = 5; x < viewW - 70; x += 101) {
            uint32_t v = p.at(x, y);
            if (v != kFill && v != kBackground) {
                if (bad++ < 4)
                    where += " (" + std::to_string(x) + "," + std::to_string(y) + ")=" + hexId(v);
            }
        }
    }
    EXPECT_EQ(bad, 0) << "unpainted:" << where;
}

// The manager shows the adaptor full screen.
bool managerFullScreen()
{
    return prop(adaptor(), "_NET_WM_STATE").find("_NET_WM_STATE_FULLSCREEN") != std::string::npos;
}

// The adaptor over the whole screen, and with a manager its state says so.
bool coversTheScreen(const std::string &d, bool manager)
{
    if (manager && !managerFullScreen())
        return false;
    Geometry g = info(adaptor());
    return g.mapped && g.w == 1920 && g.h == 1080 && absolute(d, adaptor()) == std::make_pair(0, 0);
}

// ---- Full screen through the window manager ----------------------------------------------

class FullScreenWM : public Adaptor {
protected:
    static void SetUpTestSuite()
    {
        harness::XServerOptions o;
        o.width = 1920;
        o.height = 1080;
        ASSERT_TRUE(xs_.start(o));
        ASSERT_TRUE(wm_.start(xs_));
        XDESKSETget()->FullScreen = 0;
        g_corner = 2;
        startEngine(xs_.display_name());
        onEngine([] {
            qrnShell(0);
            // the key as the keyboard report finds it: F11 is keycode 95 on this server
            FULLSCREEN_SHORTCUT_KEY = 0;
            requestGetKeyboardMapping(8, 255);
        });
        ASSERT_TRUE(eventually([] {
            onEngine([] { probe_metrics(); });
            return read<int>([] { return g_frame_height; }) > 0;
        }, 10000));
        onEngine([] {
            XDESKSETget()->FullScreen = 1;
            g_rootW = 1920;  // in full screen the proxy is told the whole screen
            g_rootH = 1080;
        });
    }
    static void TearDownTestSuite()
    {
        onEngine([] { XDESKSETget()->FullScreen = 0; });
        Adaptor::TearDownTestSuite();
        g_rootW = 1024;
        g_rootH = 768;
    }
    static bool fullScreen() { return managerFullScreen(); }
    static std::string d() { return xs_.display_name(); }
};

// Two heads of 800x600 on Xephyr: the manager gives the full-screen adaptor the first head,
// and the hover zone and button are in that head's corner.
class TwoHeads : public FullScreenWM {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_TRUE(host_.start());
        harness::XServerOptions o;
        o.binary = "Xephyr";
        o.width = 800;
        o.height = 600;
        o.extra = {"+xinerama", "-screen", "800x600"};
        ASSERT_TRUE(xs_.start(o));
        ASSERT_TRUE(wm_.start(xs_));
        XDESKSETget()->FullScreen = 0;
        g_corner = 2;
        startEngine(xs_.display_name());
        onEngine([] { qrnShell(0); });
        ASSERT_TRUE(eventually([] {
            onEngine([] { probe_metrics(); });
            return read<int>([] { return g_frame_height; }) > 0;
        }, 10000));
        onEngine([] {
            XDESKSETget()->FullScreen = 1;
            g_rootW = 1024;
            g_rootH = 720;
        });
    }
    static void TearDownTestSuite()
    {
        FullScreenWM::TearDownTestSuite();
        host_.stop();
    }
    static harness::XServer host_;
};
harness::XServer TwoHeads::host_;

// The key presses that went on to the proxy: their keycodes.
std::vector<int> keysSent()
{
    std::vector<int> keys;
    for (const UpFrame &f : upFrames())
        if (f.code == UP_KEY_PRESS && !f.body.empty())
            keys.push_back(f.body[0]);
    return keys;
}

TEST_F(FullScreenWM, KeyTogglesAndControlMinimises)
{
    EXPECT_EQ(read<int>([] { return (int)FULLSCREEN_SHORTCUT_KEY; }), 95);
    // entered at the start
    ASSERT_TRUE(eventually(fullScreen));
    ASSERT_TRUE(eventually([] { return info(adaptor()).w == 1920 && info(adaptor()).h == 1080; }));
    EXPECT_TRUE(read<int>([] { return bInFullScreen; }));
    uint32_t root = rootLocalId();
    onEngine([] { up().clear(); });
    xdo({"windowfocus", "--sync", hexId(root)});
    xdo({"key", "F11"});
    ASSERT_TRUE(eventually([] { return !fullScreen(); }));
    EXPECT_FALSE(read<int>([] { return bInFullScreen; }));
    xdo({"key", "F11"});
    ASSERT_TRUE(eventually(fullScreen));
    EXPECT_TRUE(read<std::vector<int>>(keysSent).empty());  // swallowed

    // Control minimises, and that key goes on
    xdo({"windowfocus", "--sync", hexId(root)});
    xdo({"key", "ctrl+F11"});
    ASSERT_TRUE(eventually([] { return prop(adaptor(), "WM_STATE").find("Iconic") != std::string::npos; }));
    EXPECT_NE(prop(adaptor(), "WM_HINTS").find("Initial state is Iconic State"), std::string::npos);
    std::vector<int> sent = read<std::vector<int>>(keysSent);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back(), 95);  // after the Control key itself
    EXPECT_TRUE(read<int>([] { return fRestoreToFullscreen; }));
    // restored: full screen once more
    xdo({"windowmap", hexId(adaptor())});
    ASSERT_TRUE(eventually(fullScreen));
    EXPECT_TRUE(eventually([] { return read<int>([] { return bInFullScreen && !fRestoreToFullscreen; }); }));
}

// The scroll bars see every size of the full-screen adaptor: none over a session that fills
// the screen, and along the edges of a smaller adaptor once full screen is left.
TEST_F(FullScreenWM, ScrollBarsFollowTheAdaptor)
{
    ASSERT_TRUE(eventually(fullScreen));
    ASSERT_TRUE(eventually([] { return info(adaptor()).w == 1920 && info(adaptor()).h == 1080; }));
    uint32_t troughV = read<uint32_t>([] { return sbVert.trough.window; });
    uint32_t troughH = read<uint32_t>([] { return sbHorz.trough.window; });
    EXPECT_TRUE(eventually([&] { return !info(troughV).mapped && !info(troughH).mapped; }));
    // nor the corner (the adaptor's one 16x16 child)
    std::smatch m;
    std::string t = tree(adaptor());
    ASSERT_TRUE(std::regex_search(t, m, std::regex("(0x[0-9a-f]+) \\(has no name\\): \\(\\)  16x16\\+1904\\+1064")));
    EXPECT_FALSE(info((uint32_t)std::stoul(m[1], nullptr, 16)).mapped);

    onEngine([] { ToggleFullScreen(1); });
    ASSERT_TRUE(eventually([] { return !fullScreen(); }));
    EXPECT_NE(prop(adaptor(), "WM_HINTS").find("Initial state is Normal State"), std::string::npos);
    resize(800, 600);
    ASSERT_TRUE(eventually([&] { return info(troughV).mapped && info(troughV).x == 784; }));
    Geometry tv = info(troughV), th = info(troughH);
    EXPECT_EQ(std::make_tuple(tv.x, tv.y, tv.w, tv.h), std::make_tuple(784, 0, 16, 584));
    EXPECT_TRUE(th.mapped);
    EXPECT_EQ(std::make_tuple(th.x, th.y, th.w, th.h), std::make_tuple(0, 584, 784, 16));
    EXPECT_EQ(read<int>([] { return sbHorz.adaptorDim; }), 800);
}

TEST_F(FullScreenWM, HoverButtonInTheCorner)
{
    ASSERT_TRUE(eventually(fullScreen));
    ASSERT_TRUE(eventually([] { return info(adaptor()).w == 1920; }));
    uint32_t button = read<uint32_t>([] { return unfullscreenXid; });
    ASSERT_TRUE(button);
    xdo({"mousemove", "1860", "10"});
    usleep(200 * 1000);
    xdo({"mousemove", "1861", "10"});  // rests in the zone
    ASSERT_TRUE(eventually([&] { return info(button).mapped; }, 2000));
    Geometry g = info(button);
    EXPECT_EQ(std::make_pair(g.x, g.y), std::make_pair(1854, 0));
    xdo({"mousemove", "1700", "40"});  // out of the zone
    EXPECT_TRUE(eventually([&] { return !info(button).mapped; }));
    EXPECT_FALSE(read<int>([] { return unfullscreenXidMapped; }));
}

// Outside full screen the zone is reckoned in the adaptor from the pointer's place on the
// screen: resting on the top of the vertical bar is not the top-left corner.
TEST_F(FullScreenWM, HoverZoneOutsideFullScreenIsTheAdaptors)
{
    onEngine([] {
        FreeAllResources();
        g_corner = 1;
    });
    createRoot();
    ASSERT_TRUE(eventually(fullScreen));
    onEngine([] { ToggleFullScreen(1); });
    ASSERT_TRUE(eventually([] { return !fullScreen(); }));
    resize(800, 600);
    uint32_t button = read<uint32_t>([] { return unfullscreenXid; });
    uint32_t up = read<uint32_t>([] { return sbVert.arrow[0].window; });
    ASSERT_TRUE(button && up);
    ASSERT_TRUE(eventually([&] { return info(up).mapped; }));
    xdo({"mousemove", "--window", hexId(up), "8", "10"});
    usleep(100 * 1000);
    xdo({"mousemove", "--window", hexId(up), "9", "10"});
    usleep(1200 * 1000);  // past the show delay
    EXPECT_FALSE(info(button).mapped);
    uint32_t root = rootLocalId();
    xdo({"mousemove", "--window", hexId(root), "10", "10"});
    usleep(100 * 1000);
    xdo({"mousemove", "--window", hexId(root), "11", "10"});
    EXPECT_TRUE(eventually([&] { return info(button).mapped; }, 3000));
    std::pair<int, int> a = absolute(d(), adaptor());
    EXPECT_EQ(absolute(d(), button), std::make_pair(a.first + 1, a.second + 1));  // inside its border
    xdo({"mousemove", "--window", hexId(root), "300", "300"});
    onEngine([] { g_corner = 2; });
}

// A session of another size than the screen in full screen: the adaptor alone covers the
// screen, its size hints carrying no maximum until full screen is left; a press on the root
// leaves the scroll bars above it, a larger session scrolls to its last pixel, and the hover
// button shows whole in the corner of what shows the session.
TEST_F(FullScreenWM, SessionsOfOtherSizesFillTheScreen)
{
    struct Row {
        const char *name;
        int w, h;
        bool bars;
        int lastX, lastY;  // where the session's bottom-right pixel shows
        int buttonX;       // the hover button's place on the screen, inside its border
    } rows[] = {
        {"smaller", 1024, 720, false, 1023, 719, 1855},
        {"a larger session stays reachable", 2560, 1440, true, 1903, 1063, 1839},
    };
    const std::string d = xs_.display_name();
    xcb_connection_t *c = xcb_connect(d.c_str(), nullptr);
    ASSERT_FALSE(xcb_connection_has_error(c));
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        static int w, h;
        w = r.w, h = r.h;
        onEngine([] {
            FreeAllResources();
            g_rootW = w;
            g_rootH = h;
        });
        createRoot();
        ASSERT_TRUE(eventually(fullScreen));
        ASSERT_TRUE(eventually([] { return info(adaptor()).w == 1920 && info(adaptor()).h == 1080; }))
            << info(adaptor()).w << "x" << info(adaptor()).h;
        EXPECT_EQ(prop(adaptor(), "WM_NORMAL_HINTS").find("maximum size"), std::string::npos);
        uint32_t root = rootLocalId();
        xdo({"mousemove", "500", "500", "click", "1"});
        onEngine([] { xsync(); });
        if (r.bars) {  // both thumbs dragged past their ends
            uint32_t thumbV = read<uint32_t>([] { return sbVert.thumb.window; });
            uint32_t thumbH = read<uint32_t>([] { return sbHorz.thumb.window; });
            xdo({"mousemove", "--window", hexId(thumbV), "8", "20", "mousedown", "1"});
            xdo({"mousemove", "--window", hexId(thumbV), "8", "1500", "mouseup", "1"});
            xdo({"mousemove", "--window", hexId(thumbH), "20", "8", "mousedown", "1"});
            xdo({"mousemove", "--window", hexId(thumbH), "1500", "8", "mouseup", "1"});
            ASSERT_TRUE(eventually([] {
                return read<int>([] { return sbVert.pos == sbVert.maxPos && sbHorz.pos == sbHorz.maxPos; });
            }));
            ASSERT_TRUE(eventually([&] { return info(root).x == 1904 - r.w && info(root).y == 1064 - r.h; }));
        }
        // the session filled by another client, its last pixel apart
        xcb_gcontext_t gc = xcb_generate_id(c);
        uint32_t fill = 0x2040A0, last = 0xE01020;
        xcb_create_gc(c, gc, root, XCB_GC_FOREGROUND, &fill);
        xcb_rectangle_t all = {0, 0, (uint16_t)r.w, (uint16_t)r.h};
        xcb_poly_fill_rectangle(c, root, gc, 1, &all);
        xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &last);
        xcb_rectangle_t corner = {(int16_t)(r.w - 1), (int16_t)(r.h - 1), 1, 1};
        xcb_poly_fill_rectangle(c, root, gc, 1, &corner);
        xcb_free_gc(c, gc);
        free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        EXPECT_EQ(shown(d, r.lastX, r.lastY), last);
        EXPECT_EQ(shown(d, 1000, 500), fill);
        if (r.bars) {
            EXPECT_NE(shown(d, 1911, 8), fill);  // the first arrow over the root
            EXPECT_NE(shown(d, 1000, 1071), fill);  // the horizontal trough
        }
        // the hover button, whole
        uint32_t button = read<uint32_t>([] { return unfullscreenXid; });
        ASSERT_TRUE(button);
        xdo({"mousemove", "1860", "10"});
        usleep(200 * 1000);
        xdo({"mousemove", "1861", "10"});
        ASSERT_TRUE(eventually([&] { return info(button).mapped; }, 2000));
        std::pair<int, int> at = absolute(d, button);
        EXPECT_EQ(at, std::make_pair(r.buttonX, 1));
        EXPECT_EQ(shown(d, at.first + 50, at.second + 16), 0x3C3C3Cu);  // inside the minimise half
        EXPECT_EQ(shown(d, at.first + 64, at.second + 30), 0x808080u);  // its edge
        xdo({"mousemove", "500", "500"});
        // left: the session's size is the maximum again
        onEngine([] { ToggleFullScreen(1); });
        ASSERT_TRUE(eventually([] { return !fullScreen(); }));
        char maximum[64];
        snprintf(maximum, sizeof maximum, "maximum size: %d by %d", r.w, r.h);
        EXPECT_NE(prop(adaptor(), "WM_NORMAL_HINTS").find(maximum), std::string::npos);
    }
    xcb_disconnect(c);
    onEngine([] {
        g_rootW = 1920;
        g_rootH = 1080;
    });
}

// Every session size in the default full screen, through the manager or without one (the
// client then covers the screen itself): a bar only for a dimension that does not fit, no thumb
// longer than its track, each corner reached by the thumbs alone, nothing left unpainted (a
// window mapped and unmapped over it leaves nothing), and leaving by the key (or by the
// manager) leaves the adaptor, the flag and the hints as what shows.
void defaultFitsEverySession(const std::string &d, bool manager)
{
    xcb_connection_t *c = xcb_connect(d.c_str(), nullptr);
    ASSERT_FALSE(xcb_connection_has_error(c));
    for (const FitRow &r : kFitRows) {
        SCOPED_TRACE(r.name);
        nextSessionSize(c, r);
        createRoot();
        ASSERT_TRUE(eventually([&] { return coversTheScreen(d, manager); }))
            << info(adaptor()).w << "x" << info(adaptor()).h << "+" << absolute(d, adaptor()).first << "+"
            << absolute(d, adaptor()).second;
        EXPECT_TRUE(read<int>([] { return bInFullScreen; }));
        EXPECT_EQ(prop(adaptor(), "WM_NORMAL_HINTS").find("maximum size"), std::string::npos);
        uint32_t root = rootLocalId();
        xdo({"mousemove", "500", "500", "click", "1"});
        paintSession(c, root, r.w, r.h);
        bool needH = r.w > 1920 || (r.h > 1080 && r.w > 1904);
        bool needV = r.h > 1080 || (needH && r.h > 1064);
        uint32_t troughV = read<uint32_t>([] { return sbVert.trough.window; });
        uint32_t troughH = read<uint32_t>([] { return sbHorz.trough.window; });
        uint32_t thumbV = read<uint32_t>([] { return sbVert.thumb.window; });
        uint32_t thumbH = read<uint32_t>([] { return sbHorz.thumb.window; });
        EXPECT_TRUE(eventually([&] { return info(troughV).mapped == needV && info(troughH).mapped == needH; }))
            << "vertical " << info(troughV).mapped << " horizontal " << info(troughH).mapped;
        if (needV) {
            EXPECT_LE(info(thumbV).h, info(troughV).h);
        }
        if (needH) {
            EXPECT_LE(info(thumbH).w, info(troughH).w);
        }
        int viewW = 1920 - (needV ? 16 : 0), viewH = 1080 - (needH ? 16 : 0);
        int seen = 0;
        // the thumbs dragged to each end in turn: top-left, top-right, bottom-right, bottom-left
        int ends[4][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
        for (auto &e : ends) {
            if (needH)
                xdo({"mousemove", "--window", hexId(thumbH), "20", "8", "mousedown", "1", "mousemove",
                     e[0] ? "1919" : "0", "1075", "mouseup", "1"});
            if (needV)
                xdo({"mousemove", "--window", hexId(thumbV), "8", "20", "mousedown", "1", "mousemove", "1915",
                     e[1] ? "1079" : "0", "mouseup", "1"});
            xdo({"mousemove", "960", "540"});
            int wantX = needH && e[0] ? viewW - r.w : 0, wantY = needV && e[1] ? viewH - r.h : 0;
            EXPECT_TRUE(eventually([&] { return absolute(d, root) == std::make_pair(wantX, wantY); }))
                << absolute(d, root).first << "," << absolute(d, root).second;
            paintSession(c, root, r.w, r.h);  // what a session paints when it is exposed
            lookAtTheView(d, root, r.w, r.h, viewW, viewH, &seen);
        }
        EXPECT_EQ(seen, 15);
        // a window mapped and unmapped beyond the session leaves nothing behind
        std::pair<int, int> at = absolute(d, root);
        if (1550 - at.first >= r.w || 950 - at.second >= r.h) {
            flashWindow(c, 1500, 900, 200, 100, kStale);
            EXPECT_TRUE(eventually([&] { return shown(d, 1550, 950) != kStale; }, 2000));
        }
        char maximum[64];
        snprintf(maximum, sizeof maximum, "maximum size: %d by %d", r.w, r.h);
        // left by the key (without a manager the adaptor is back where and as large as it was),
        // entered again
        pressF11(root);
        if (manager) {
            ASSERT_TRUE(eventually([] { return !managerFullScreen(); }));
        } else {
            ASSERT_TRUE(eventually([&] {
                Geometry g = info(adaptor());
                return std::make_tuple(g.x, g.y, g.w, g.h) == std::make_tuple(0, 0, r.w, r.h);
            })) << info(adaptor()).w << "x" << info(adaptor()).h;
        }
        EXPECT_FALSE(read<int>([] { return bInFullScreen; }));
        EXPECT_NE(prop(adaptor(), "WM_NORMAL_HINTS").find(maximum), std::string::npos);
        xdo({"key", "F11"});
        ASSERT_TRUE(eventually([&] { return coversTheScreen(d, manager); }));
        EXPECT_TRUE(read<int>([] { return bInFullScreen; }));
        EXPECT_EQ(prop(adaptor(), "WM_NORMAL_HINTS").find("maximum size"), std::string::npos);
        if (!manager) {
            EXPECT_EQ(engineErrors(), std::vector<int>{});
            continue;
        }
        // left by the manager: followed; the next key enters again
        run({"wmctrl", "-i", "-r", hexId(adaptor()), "-b", "remove,fullscreen"});
        EXPECT_TRUE(eventually([] { return !managerFullScreen(); }));
        EXPECT_TRUE(eventually([] { return !read<int>([] { return bInFullScreen; }); }));
        EXPECT_TRUE(eventually([&] { return prop(adaptor(), "WM_NORMAL_HINTS").find(maximum) != std::string::npos; }));
        pressF11(root);
        EXPECT_TRUE(eventually(managerFullScreen));
        EXPECT_TRUE(eventually([] { return read<int>([] { return bInFullScreen; }) == 1; }));
        // entered by the manager: followed too
        if (read<int>([] { return bInFullScreen; }))
            onEngine([] { ToggleFullScreen(1); });
        EXPECT_TRUE(eventually([] { return !managerFullScreen(); }));
        run({"wmctrl", "-i", "-r", hexId(adaptor()), "-b", "add,fullscreen"});
        EXPECT_TRUE(eventually(managerFullScreen));
        EXPECT_TRUE(eventually([] { return read<int>([] { return bInFullScreen; }) == 1; }));
        EXPECT_TRUE(eventually([] { return prop(adaptor(), "WM_NORMAL_HINTS").find("maximum size") == std::string::npos; }));
        EXPECT_EQ(engineErrors(), std::vector<int>{});
    }
    endFitRows(c);
}

TEST_F(FullScreenWM, EverySessionFitsTheScreen)
{
    defaultFitsEverySession(xs_.display_name(), true);
}

// Outside the single-window presentation the full-screen flag and key change nothing in
// either form: no adaptor, no full screen, a session top-level shown at its own size by the
// manager, and the key typed in it goes on to the proxy.
void keyAndFlagChangeNothing(std::initializer_list<int> modes)
{
    const uint32_t TOP = 2;
    for (int form : {0, 1}) {
        for (int mode : modes) {
            SCOPED_TRACE((form ? "override-redirect, mode " : "default, mode ") + std::to_string(mode));
            static int m, f;
            m = mode, f = form;
            onEngine([] {
                FreeAllResources();
                g_override = f;
                xdt.display_mode = m;
                up().clear();
            });
            createRoot();
            onEngine([&] {
                dispatch(72, W().c32(TOP).c32(ROOT).c8(24).c16(100).c16(80).c16(400).c16(300).c16(0).c32(0).b);
                dispatch(59, W().c32(TOP).b);
            });
            uint32_t top = read<uint32_t>([&] {
                WindowRec *w = (WindowRec *)LookupIDByType(TOP, RT_WINDOW);
                return w ? w->drawable.local : 0u;
            });
            ASSERT_TRUE(top);
            ASSERT_TRUE(eventually([&] { return info(top).mapped; }));
            EXPECT_EQ(adaptor(), 0u);
            EXPECT_FALSE(read<int>([] { return bInFullScreen; }));
            pressF11(top);
            EXPECT_TRUE(eventually([] {
                std::vector<int> k = read<std::vector<int>>(keysSent);
                return !k.empty() && k.back() == 95;
            }));
            Geometry g = info(top);
            EXPECT_EQ(std::make_pair(g.w, g.h), std::make_pair(400, 300));
            EXPECT_TRUE(g.mapped);
            EXPECT_EQ(prop(top, "_NET_WM_STATE").find("_NET_WM_STATE_FULLSCREEN"), std::string::npos);
            EXPECT_FALSE(read<int>([] { return bInFullScreen; }));
            EXPECT_EQ(adaptor(), 0u);
            EXPECT_EQ(engineErrors(), std::vector<int>{});
        }
    }
    onEngine([] {
        FreeAllResources();
        g_override = 0;
        xdt.display_mode = 2;
    });
}

// Mode 0 is the session's own window manager: it runs without a local one (NoManager24).
TEST_F(FullScreenWM, KeyAndFlagChangeNothingInOtherModes)
{
    keyAndFlagChangeNothing({1, 3});
}

TEST_F(TwoHeads, HoverButtonInTheCornerOfTheAdaptorsHead)
{
    ASSERT_TRUE(eventually(fullScreen));
    ASSERT_TRUE(eventually([] { return info(adaptor()).w == 800 && info(adaptor()).h == 600; }))
        << info(adaptor()).w << "x" << info(adaptor()).h;
    uint32_t button = read<uint32_t>([] { return unfullscreenXid; });
    ASSERT_TRUE(button);
    xdo({"mousemove", "770", "10"});
    usleep(100 * 1000);
    xdo({"mousemove", "771", "10"});
    ASSERT_TRUE(eventually([&] { return info(button).mapped; }, 3000));
    // left of the vertical bar: the 1024x720 session does not fit the head
    EXPECT_EQ(absolute(d(), button), std::make_pair(800 - 16 - 66 + 1, 1));
    EXPECT_EQ(shown(d(), 800 - 16 - 66 + 50, 17), 0x3C3C3Cu);  // inside the minimise half
    xdo({"mousemove", "400", "300"});
    EXPECT_TRUE(eventually([&] { return !info(button).mapped; }));
}

}  // namespace

// ---- No window manager: a depth-16 server (or the matrix row's), and the override-redirect full screen

class NoManager : public ::testing::Test {
protected:
    // 16 bits, or the depth the environment names
    static void SetUpTestSuite() { start(harness::test_depth() == 24 ? 16 : harness::test_depth()); }
    static void start(int depth)
    {
        harness::XServerOptions o;
        o.width = 1920;
        o.height = 1080;
        o.depth = depth;
        ASSERT_TRUE(xs_.start(o));
        XDESKSETget()->FullScreen = 0;
        startEngine(xs_.display_name());
        onEngine([] { qrnShell(0); });
        c_ = xcb_connect(xs_.display_name().c_str(), nullptr);
        ASSERT_FALSE(xcb_connection_has_error(c_));
    }
    static void TearDownTestSuite()
    {
        xcb_disconnect(c_);
        onEngine([] {
            XDESKSETget()->FullScreen = 0;
            g_override = 0;
            g_rootW = 1024;
            g_rootH = 768;
        });
        stopEngine();
        xs_.stop();
    }
    void TearDown() override
    {
        onEngine([] { FreeAllResources(); });
        EXPECT_EQ(engineErrors(), std::vector<int>{});
    }
    static harness::XServer xs_;
    static xcb_connection_t *c_;
};
harness::XServer NoManager::xs_;
xcb_connection_t *NoManager::c_;

// The bars' colours in the host's pixels: through the visual's masks on 15, 16 and 30 bits,
// the screen's black and white on a visual without masks (8 bits). On 16 bits pixels 0 and 1
// were used: black on black.
TEST_F(NoManager, BarsInTheHostsColours)
{
    enum : uint32_t { TROUGH = 0xC9C9C9, THUMB = 0x8E8E8E, CAP = 0x5A5A5A, ARROW_BG = 0xB7B7B7, ARROW_FG = 0x303030 };
    createRoot();
    ASSERT_TRUE(adaptor());
    ASSERT_TRUE(eventually([] { return info(adaptor()).mapped; }));
    const std::string d = xs_.display_name();
    // What a piece of the colour shows: the colour itself, or black or white without masks.
    auto want = [](const harness::Pixels &p, uint32_t colour) {
        if (p.colormap.empty())
            return colour;
        int lightness = int((colour >> 16 & 0xFF) * 3 + (colour >> 8 & 0xFF) * 6 + (colour & 0xFF));
        return lightness >= 10 * 0xA0 ? 0xFFFFFFu : 0u;
    };
    // Every pixel of a rectangle of the drawable shows the colour.
    auto filled = [&](const char *what, uint32_t drawable, int x, int y, int w, int h, uint32_t colour) {
        harness::Pixels p;
        if (!harness::read_pixels(drawable, x, y, w, h, &p, d))
            return ::testing::AssertionFailure() << what << " " << hexId(drawable) << " cannot be read";
        for (int j = 0; j < h; j++)
            for (int i = 0; i < w; i++)
                if (!p.shows(i, j, want(p, colour)))
                    return ::testing::AssertionFailure()
                           << what << " " << hexId(drawable) << " at depth " << p.depth << " shows "
                           << harness::colour_text(p.rgb(i, j)) << " at " << i << "," << j << ", not "
                           << harness::colour_text(want(p, colour));
        return ::testing::AssertionSuccess();
    };
    uint32_t arrow = read<uint32_t>([] { return sbVert.arrow[0].pixmap; });
    harness::Pixels a;
    ASSERT_TRUE(harness::read_pixels(arrow, 0, 0, 16, 16, &a, d));
    // the up arrow: (5,10)-(8,7) and (9,7)-(12,10) in the arrow's colour on its background
    for (auto [x, y] : std::vector<std::pair<int, int>>{{5, 10}, {6, 9}, {8, 7}, {9, 7}, {12, 10}})
        EXPECT_TRUE(a.shows(x, y, want(a, ARROW_FG))) << x << "," << y << ": " << harness::colour_text(a.rgb(x, y));
    int fg = 0;
    for (int y = 0; y < 16; y++)
        for (int x = 0; x < 16; x++)
            fg += a.at(x, y) != a.at(0, 0);
    EXPECT_EQ(fg, 8);  // two segments of four pixels
    EXPECT_TRUE(a.shows(0, 0, want(a, ARROW_BG))) << harness::colour_text(a.rgb(0, 0));
    EXPECT_TRUE(a.shows(8, 10, want(a, ARROW_BG))) << harness::colour_text(a.rgb(8, 10));
    if (!a.colormap.empty()) {
        EXPECT_NE(a.rgb(0, 0), a.rgb(5, 10)) << "the arrow on its background";
    }
    EXPECT_TRUE(filled("thumb pixmap", read<uint32_t>([] { return sbVert.thumb.pixmap; }), 0, 0, 16, 1, THUMB));
    EXPECT_TRUE(filled("trough pixmap", read<uint32_t>([] { return sbVert.trough.pixmap; }), 0, 0, 16, 1, TROUGH));
    // what the server shows once the adaptor is smaller than the session (the bars of a
    // session-sized adaptor are not shown)
    uint32_t thumbWin = read<uint32_t>([] { return sbVert.thumb.window; });
    uint32_t troughWin = read<uint32_t>([] { return sbVert.trough.window; });
    uint32_t capWin = read<uint32_t>([] { return sbVert.cap[0].window; });
    EXPECT_FALSE(info(troughWin).mapped);
    xdo({"windowsize", hexId(adaptor()), "800", "600"});
    ASSERT_TRUE(eventually([&] { return info(troughWin).mapped && info(troughWin).h == 584; }));
    EXPECT_TRUE(filled("thumb", thumbWin, 4, 8, 4, 4, THUMB));
    EXPECT_TRUE(filled("end cap", capWin, 0, 1, 16, 1, CAP));  // its first row lies under the arrow
    int gap = read<int>([] { return sbVert.pos + sbVert.thumbLen + 20; });
    EXPECT_TRUE(filled("trough", troughWin, 4, gap, 4, 4, TROUGH));  // between thumb and arrow
    EXPECT_TRUE(filled("corner", adaptor(), 800 - 16, 600 - 16, 16, 16, ARROW_BG));
}

TEST_F(NoManager, OverrideRedirectFullScreen)
{
    onEngine([] {
        g_override = 1;
        XDESKSETget()->FullScreen = 1;
        g_rootW = 1920;
        g_rootH = 1080;
    });
    createRoot();
    uint32_t root = rootLocalId(), a = adaptor();
    ASSERT_TRUE(a);
    // the window monitor maps the root over the screen, outside the adaptor
    ASSERT_TRUE(eventually([&] { return info(root).mapped; }));
    Geometry g = info(root);
    EXPECT_TRUE(g.override_redirect);
    EXPECT_EQ(std::make_tuple(g.x, g.y, g.w, g.h), std::make_tuple(0, 0, 1920, 1080));
    EXPECT_FALSE(info(a).mapped);
    EXPECT_EQ(tree(a).find(hexId(root)), std::string::npos);
    EXPECT_TRUE(read<int>([] { return bInFullScreen; }));

    onEngine([] { ToggleFullScreen(1); });  // leaving: back into the adaptor
    ASSERT_TRUE(eventually([&] { return info(a).mapped; }));
    EXPECT_NE(tree(a).find(hexId(root)), std::string::npos);
    EXPECT_FALSE(read<int>([] { return bInFullScreen; }));

    onEngine([] { ToggleFullScreen(1); });  // and in again
    ASSERT_TRUE(eventually([&] { return !info(a).mapped && info(root).mapped; }));
    g = info(root);
    EXPECT_TRUE(g.override_redirect);
    EXPECT_EQ(std::make_tuple(g.x, g.y, g.w, g.h), std::make_tuple(0, 0, 1920, 1080));

    // While an XDMCP dialog is open (the GUI's flag) the toggle does nothing; then it works again.
    __atomic_store_n(&bDisableToggleFullScreen, 1, __ATOMIC_RELAXED);
    onEngine([] {
        ToggleFullScreen(1);
        xsync();
    });
    EXPECT_TRUE(read<int>([] { return bInFullScreen; }));
    EXPECT_FALSE(info(a).mapped);
    EXPECT_TRUE(info(root).mapped);
    __atomic_store_n(&bDisableToggleFullScreen, 0, __ATOMIC_RELAXED);
    onEngine([] { ToggleFullScreen(1); });
    ASSERT_TRUE(eventually([&] { return info(a).mapped; }));
    EXPECT_FALSE(read<int>([] { return bInFullScreen; }));
}

namespace {

void enterOverrideRedirect()
{
    createRoot();
    ASSERT_TRUE(adaptor());
    uint32_t root = rootLocalId();
    ASSERT_TRUE(eventually([&] { return info(root).mapped && info(root).override_redirect; }));
}

void overrideRedirectFitsEverySession(const std::string &d)
{
    xcb_connection_t *c = xcb_connect(d.c_str(), nullptr);
    ASSERT_FALSE(xcb_connection_has_error(c));
    for (const FitRow &r : kFitRows) {
        SCOPED_TRACE(r.name);
        nextSessionSize(c, r);
        enterOverrideRedirect();
        uint32_t root = rootLocalId();
        paintSession(c, root, r.w, r.h);
        int seen = 0;
        int edges[4][2] = {{0, 0}, {1919, 0}, {1919, 1079}, {0, 1079}};
        for (auto &e : edges) {
            xdo({"mousemove", std::to_string(e[0]), std::to_string(e[1])});
            int wantX = e[0] && r.w > 1920 ? 1920 - r.w : 0, wantY = e[1] && r.h > 1080 ? 1080 - r.h : 0;
            EXPECT_TRUE(eventually([&] { return absolute(d, root) == std::make_pair(wantX, wantY); }))
                << absolute(d, root).first << "," << absolute(d, root).second;
            xdo({"mousemove", "960", "540"});
            paintSession(c, root, r.w, r.h);
            lookAtTheView(d, root, r.w, r.h, 1920, 1080, &seen);
        }
        EXPECT_EQ(seen, 15);
        std::pair<int, int> at = absolute(d, root);
        if (1550 - at.first >= r.w || 950 - at.second >= r.h) {
            flashWindow(c, 1500, 900, 200, 100, kStale);
            EXPECT_TRUE(eventually([&] { return shown(d, 1550, 950) != kStale; }, 2000));
        }
        // the key leaves (the adaptor back with the manager) and enters again
        pressF11(root);
        ASSERT_TRUE(eventually([] { return info(adaptor()).mapped; }));
        EXPECT_FALSE(read<int>([] { return bInFullScreen; }));
        pressF11(root);
        EXPECT_TRUE(eventually([&] { return info(root).mapped && info(root).override_redirect; }));
        EXPECT_TRUE(read<int>([] { return bInFullScreen; }));
        EXPECT_EQ(engineErrors(), std::vector<int>{});
    }
    endFitRows(c);
}

}  // namespace

// The same server at depth 24, where the screen's pixels are read as colours.
class NoManager24 : public NoManager {
protected:
    static void SetUpTestSuite()
    {
        start(24);
        onEngine([] { XDESKSETget()->FullScreen = 1; });
    }
};

TEST_F(NoManager24, KeyAndFlagChangeNothingInOtherModes)
{
    keyAndFlagChangeNothing({0, 1, 3});
}

TEST_F(NoManager24, DefaultFullScreenFitsEverySession)
{
    defaultFitsEverySession(xs_.display_name(), false);
}

TEST_F(NoManager24, OverrideRedirectFitsEverySession)
{
    onEngine([] { g_override = 1; });
    overrideRedirectFitsEverySession(xs_.display_name());
    onEngine([] { g_override = 0; });
}

// Xephyr without a manager, its screen resized through RANDR while the session is full
// screen: the session takes the new size, whatever covers the screen follows it in either
// form, and leaving leaves the adaptor no larger than the session, its hints the session's.
class NoManagerResized : public NoManager {
protected:
    static void SetUpTestSuite()
    {
        harness::XServerOptions h;
        h.width = 2000;
        h.height = 1200;
        ASSERT_TRUE(host_.start(h));
        harness::XServerOptions o;
        o.binary = "Xephyr";
        o.width = 1920;
        o.height = 1080;
        o.extra = {"-resizeable"};
        ASSERT_TRUE(xs_.start(o));
        XDESKSETget()->FullScreen = 0;
        startEngine(xs_.display_name());
        onEngine([] {
            qrnShell(0);
            FULLSCREEN_SHORTCUT_KEY = 0;  // F11 as this server's keyboard has it
            requestGetKeyboardMapping(8, 255);
            XDESKSETget()->RANDR = 1;
            g_net_workarea_exist = 0;  // no manager, no work area
            const XioExtension *e = xioGetExtension(xio, "RANDR");
            if (e)
                randrRegister(xio, e->major, e->first_event, e->first_error);
            XDESKSETget()->FullScreen = 1;
        });
        c_ = xcb_connect(xs_.display_name().c_str(), nullptr);
        ASSERT_FALSE(xcb_connection_has_error(c_));
    }
    static void TearDownTestSuite()
    {
        onEngine([] { XDESKSETget()->RANDR = 0; });
        NoManager::TearDownTestSuite();
        host_.stop();
    }
    static void screenSize(int w, int h)
    {
        run({"env", "DISPLAY=" + xs_.display_name(), "XAUTHORITY=" + xs_.xauthority(), "xrandr", "-s",
             std::to_string(w) + "x" + std::to_string(h)});
    }
    static harness::XServer host_;
};
harness::XServer NoManagerResized::host_;

TEST_F(NoManagerResized, FullScreenFollowsTheScreensSize)
{
    const std::string d = xs_.display_name();
    for (int form : {0, 1}) {
        SCOPED_TRACE(form ? "override-redirect" : "default");
        static int f;
        f = form;
        onEngine([] {
            FreeAllResources();
            g_override = f;
            g_rootW = 1920;
            g_rootH = 1080;
        });
        createRoot();
        uint32_t root = rootLocalId(), a = adaptor();
        ASSERT_TRUE(a);
        // what covers the screen: the adaptor, or the override-redirect root
        uint32_t cover = form ? root : a;
        ASSERT_TRUE(eventually([&] { return info(cover).mapped && info(cover).w == 1920 && info(cover).h == 1080; }));
        screenSize(1280, 960);
        EXPECT_TRUE(eventually([] { return read<int>([] { return _rootWindow->drawable.width == 1280; }); }));
        EXPECT_TRUE(eventually([&] {
            Geometry g = info(cover);
            return std::make_tuple(g.w, g.h) == std::make_tuple(1280, 960) && absolute(d, cover) == std::make_pair(0, 0);
        })) << info(cover).w << "x" << info(cover).h;
        EXPECT_TRUE(read<int>([] { return bInFullScreen; }));
        EXPECT_EQ(read<int>([] { return sbHorz.sessionDim * 10000 + sbVert.sessionDim; }), 1280 * 10000 + 960);
        paintSession(c_, root, 1280, 960);
        int seen = 0;
        lookAtTheView(d, root, 1280, 960, 1280, 960, &seen);
        EXPECT_EQ(seen, 15);
        uint32_t troughV = read<uint32_t>([] { return sbVert.trough.window; });
        uint32_t troughH = read<uint32_t>([] { return sbHorz.trough.window; });
        EXPECT_FALSE(info(troughV).mapped || info(troughH).mapped);
        // left by the key: the adaptor no larger than the session, the session's size its maximum
        pressF11(root);
        ASSERT_TRUE(eventually([&] { return info(a).mapped && !read<int>([] { return bInFullScreen; }); }));
        EXPECT_TRUE(eventually([&] { return info(a).w <= 1280 && info(a).h <= 960; }))
            << info(a).w << "x" << info(a).h;
        EXPECT_NE(prop(a, "WM_NORMAL_HINTS").find("maximum size: 1280 by 960"), std::string::npos);
        // and the screen back: the session and its hints follow outside full screen too
        screenSize(1920, 1080);
        EXPECT_TRUE(eventually([&] { return prop(a, "WM_NORMAL_HINTS").find("maximum size: 1920 by 1080") != std::string::npos; }));
        EXPECT_TRUE(eventually([&] { return info(root).w == 1920 && info(root).h == 1080; }));
        EXPECT_EQ(engineErrors(), std::vector<int>{});
    }
    onEngine([] { g_override = 0; });
}

// ---- Override-redirect full screen under openbox -------------------------------------------

class OverrideWM : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        startUnderOpenbox(xs_, wm_);
        if (::testing::Test::HasFatalFailure())
            return;
        onEngine([] {
            g_override = 1;
            XDESKSETget()->FullScreen = 1;
            g_rootW = 1920;
            g_rootH = 1080;
        });
    }
    static void TearDownTestSuite()
    {
        onEngine([] {
            XDESKSETget()->FullScreen = 0;
            g_override = 0;
            g_rootW = 1024;
            g_rootH = 768;
        });
        stopEngine();
        wm_.stop();
        xs_.stop();
    }
    // A new session root, shown over the screen by the window monitor.
    static void enter() { enterOverrideRedirect(); }
    void TearDown() override
    {
        __atomic_store_n(&bDisableToggleFullScreen, 0, __ATOMIC_RELAXED);
        onEngine([] { FreeAllResources(); });
        EXPECT_EQ(engineErrors(), std::vector<int>{});
    }
    static harness::XServer xs_;
    static harness::WindowManager wm_;
};
harness::XServer OverrideWM::xs_;
harness::WindowManager OverrideWM::wm_;

// Leaving full screen gives the adaptor to the window manager in the state asked for: one of
// its clients, framed, with WM_HINTS carrying that initial state.
TEST_F(OverrideWM, LeavingGivesTheAdaptorToTheManager)
{
    struct Row {
        int state;
        const char *name;
    } rows[] = {{1, "Normal"}, {3, "Iconic"}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        enter();
        static int state;
        state = r.state;
        onEngine([] { ToggleFullScreen(state); });
        uint32_t a = adaptor();
        std::string want = std::string("Initial state is ") + r.name + " State";
        EXPECT_TRUE(eventually([&] { return prop(a, "WM_STATE").find(r.name) != std::string::npos; }))
            << prop(a, "WM_STATE");
        EXPECT_NE(prop(a, "WM_HINTS").find(want), std::string::npos) << prop(a, "WM_HINTS");
        EXPECT_NE(run({"xprop", "-root", "_NET_CLIENT_LIST"}).find(hexId(a)), std::string::npos);
        EXPECT_NE(tree(a).find(hexId(rootLocalId())), std::string::npos);
        EXPECT_FALSE(read<int>([] { return bInFullScreen; }));
        onEngine([] { FreeAllResources(); });
        EXPECT_EQ(engineErrors(), std::vector<int>{});
    }
}

// Every session size in override-redirect full screen: the pointer resting on the screen's
// edges pans the session to each corner, nothing is left unpainted, and the key leaves and
// enters again.
TEST_F(OverrideWM, EverySessionFitsTheScreen)
{
    overrideRedirectFitsEverySession(xs_.display_name());
}

// A chooser shown during full screen (another client's window here) is not covered by the
// session: the root steps back while a dialog is open and covers the screen again after.
TEST_F(OverrideWM, DialogShownDuringFullScreenComesAbove)
{
    enter();
    const std::string d = xs_.display_name();
    xcb_connection_t *c = xcb_connect(d.c_str(), nullptr);
    ASSERT_FALSE(xcb_connection_has_error(c));
    xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    xcb_window_t dialog = xcb_generate_id(c);
    uint32_t green = 0x00C000;
    xcb_create_window(c, XCB_COPY_FROM_PARENT, dialog, screen->root, 600, 300, 400, 300, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL, &green);
    __atomic_store_n(&bDisableToggleFullScreen, 1, __ATOMIC_RELAXED);  // as the dialog sets it
    xcb_map_window(c, dialog);
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    ASSERT_TRUE(eventually([&] { return info(dialog).mapped; }));
    EngineRequest r{};
    r.type = REQ_DIALOG_SHOWN;
    onEngine([&] {
        engine_notify(&r);
        task_async_pio(0, nullptr);
    });
    uint32_t root = rootLocalId();
    std::pair<int, int> at = absolute(d, dialog);
    EXPECT_TRUE(eventually([&] { return shown(d, at.first + 200, at.second + 150) == green; }))
        << std::hex << shown(d, at.first + 200, at.second + 150);
    usleep(700 * 1000);  // past the window monitor's first look
    EXPECT_FALSE(info(root).mapped);

    __atomic_store_n(&bDisableToggleFullScreen, 0, __ATOMIC_RELAXED);  // closed
    ASSERT_TRUE(eventually([&] { return info(root).mapped; }));
    Geometry g = info(root);
    EXPECT_TRUE(g.override_redirect);
    EXPECT_EQ(std::make_tuple(g.x, g.y, g.w, g.h), std::make_tuple(0, 0, 1920, 1080));
    // above the dialog's frame again
    xcb_window_t frame = dialog;
    for (;;) {
        xcb_query_tree_reply_t *t = xcb_query_tree_reply(c, xcb_query_tree(c, frame), nullptr);
        xcb_window_t parent = t ? t->parent : screen->root;
        free(t);
        if (parent == screen->root)
            break;
        frame = parent;
    }
    xcb_query_tree_reply_t *t = xcb_query_tree_reply(c, xcb_query_tree(c, screen->root), nullptr);
    ASSERT_TRUE(t);
    std::vector<xcb_window_t> order(xcb_query_tree_children(t), xcb_query_tree_children(t) + t->children_len);
    free(t);
    auto place = [&](xcb_window_t w) { return std::find(order.begin(), order.end(), w) - order.begin(); };
    EXPECT_GT(place(root), place(frame));  // bottom to top
    xcb_destroy_window(c, dialog);
    xcb_disconnect(c);
}

// ---- Windows the main window opens during an override-redirect full screen ---------------

// The client windows the manager lists (its _NET_CLIENT_LIST).
std::vector<uint32_t> clientList()
{
    std::vector<uint32_t> out;
    std::string t = run({"xprop", "-root", "_NET_CLIENT_LIST"});
    std::regex id("0x[0-9a-f]+");
    for (std::sregex_iterator it(t.begin(), t.end(), id), end; it != end; ++it)
        out.push_back((uint32_t)std::stoul(it->str(), nullptr, 16));
    return out;
}

uint32_t s_pumpTimer;
uint32_t pumpQueue(int, uint32_t, void *)
{
    task_async_pio(0, nullptr);  // the GUI's requests, as the engine takes them
    return 20;
}

struct DialogRow {
    const char *name;
    std::function<void()> trigger;  // on the engine thread, or GUI calls through an idle
    int windows;                    // how many windows it opens one after the other
};

// Each window the main window opens during a session, by its real trigger: shown over the
// session within 1 s, and after it closes the session is on top and focused again.
TEST_F(OverrideWM, WindowsTheMainWindowOpensComeAbove)
{
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    harness::TempHome home;
    harness::TempDir tmp;
    CONFIGtempRoot = tmp.path().c_str();
    ASSERT_EQ(CONFIGinit("/opt/tvmxc/bin/tvmxc"), 1);
    onEngine([] { s_pumpTimer = sioTimerAdd(xdt.context, 20, pumpQueue, nullptr); });
    enter();
    const std::string d = xs_.display_name();
    xcb_connection_t *c = xcb_connect(d.c_str(), nullptr);
    ASSERT_FALSE(xcb_connection_has_error(c));
    uint32_t root = rootLocalId();
    paintSession(c, root, 1920, 1080);

    static const char admin[] = "The administrator will restart the server in 5 minutes.";
    auto message = [](int code, int level) {
        return [code, level] { raise_signal(SIG_MESSAGE, code, level, (uintptr_t)admin, sizeof admin - 1, 0, 0); };
    };
    static const uint8_t startup[] = {3, '3', '3', 0, 0, 0, 0, 0, 0};  // host and user shown, empty
    std::vector<DialogRow> rows = {
        {"proxy message 0", message(0, 3), 2},
        {"lost-connection warning", [] {
             g_idle_add([](gpointer) -> gboolean {
                 warnConnectionToPMLost();
                 return FALSE;
             }, nullptr);
         }, 1},
        {"proxy message 6", message(6, 2), 1},
        {"proxy message 250", message(250, 4), 1},
        {"proxy message 254", message(254, 4), 1},
        {"proxy message 5", message(5, 3), 1},
        {"session confirmation with its flag",
         [] { raise_signal(SIG_SESSION_CONFIRM, 1, (uintptr_t)admin, sizeof admin - 1, 0, 0, 0); }, 1},
        {"session confirmation", [] { raise_signal(SIG_SESSION_CONFIRM, 0, (uintptr_t)admin, sizeof admin - 1, 0, 0, 0); },
         1},
        // the answer finds no connection server: its failure is told in a second box
        {"join confirmation", [] { raise_signal(SIG_JOIN_CONFIRM, (uintptr_t)"bob", 3, (uintptr_t)"r", 1, 0, 0); }, 2},
        {"prompt reply", [] {
             static const char t[] = "ls\r\nlogin:";
             raise_signal(SIG_MESSAGE, 14, 3, (uintptr_t)t, sizeof t - 1, 0, 0);
         }, 1},
        {"startup prompt", [] { raise_signal(SIG_STARTUP_PROMPT, (uintptr_t)startup, sizeof startup, 0, 0, 0, 0); }, 1},
        {"XDMCP chooser", [] {
             static const char h[] = "host1\t10.0.0.1\tWilling";
             raise_signal(SIG_XDMCP_HOSTS, (uintptr_t)h, sizeof h - 1, 0, 0, 0, 0);
         }, 1},
        {"XDMCP query", message(13, 3), 1},
    };

    std::atomic<int> failures{0};
    std::atomic<bool> mainShown{false};
    TvmConnection record;
    memset(&record, 0, sizeof record);
    std::thread driver([&] {
        auto check = [&](bool ok, const std::string &what) {
            if (!ok) {
                ADD_FAILURE() << what;
                failures++;
            }
        };
        if (!eventually([] { return dixGui()->mainWindow() != 0; }, 10000)) {
            ADD_FAILURE() << "no main window";
            return;
        }
        uint32_t mainWnd = dixGui()->mainWindow();
        mainShown = true;
        // the main window stays above the session
        check(eventually([&] { return info(mainWnd).mapped; }), "main window mapped");
        for (const DialogRow &r : rows) {
            std::vector<uint32_t> before = clientList();
            std::function<void()> t = r.trigger;
            onEngine([&] { t(); });
            for (int n = 0; n < r.windows; n++) {
                uint32_t dialog = 0;
                bool found = eventually([&] {
                    for (uint32_t w : clientList())
                        if (w != mainWnd && std::find(before.begin(), before.end(), w) == before.end() &&
                            info(w).mapped) {
                            dialog = w;
                            return true;
                        }
                    return false;
                }, 10000);
                check(found, std::string(r.name) + ": no window " + run({"xprop", "-root", "_NET_CLIENT_LIST"}));
                if (!found)
                    break;
                before.push_back(dialog);
                // within 1 s of its map the screen shows it at its centre
                Geometry g = info(dialog);
                std::pair<int, int> at = absolute(d, dialog);
                int cx = at.first + g.w / 2, cy = at.second + g.h / 2;
                check(eventually([&] { return shown(d, cx, cy) != kFill; }, 1000),
                      std::string(r.name) + ": beneath the session");
                xdo({"windowactivate", "--sync", hexId(dialog)});
                xdo({"key", "Escape"});
                if (!eventually([&] { return !info(dialog).mapped; }, 3000)) {
                    xdo({"windowactivate", "--sync", hexId(dialog)});
                    xdo({"key", "alt+F4"});
                }
                check(eventually([&] { return !info(dialog).mapped; }, 10000), std::string(r.name) + ": not closed");
                if (n + 1 == r.windows) {
                    check(eventually([&] { return info(root).mapped; }, 5000), std::string(r.name) + ": not mapped");
                    // what the session paints once it is exposed shows over the dialog's place
                    check(eventually([&] {
                        paintSession(c, root, 1920, 1080);
                        return shown(d, cx, cy) == kFill;
                    }, 5000), std::string(r.name) + ": the session is not back on top");
                    check(eventually([&] {
                        std::string f = run({"xdotool", "getwindowfocus"});
                        return f.find(std::to_string(root)) != std::string::npos;
                    }, 5000), std::string(r.name) + ": the session has no focus");
                }
                paintSession(c, root, 1920, 1080);
            }
        }
        // the main window minimised and restored: above the session again, which stays shown
        std::pair<int, int> at = absolute(d, mainWnd);
        Geometry g = info(mainWnd);
        check(shown(d, at.first + g.w / 2, at.second + g.h / 2) != kFill, "main window beneath the session");
        xdo({"windowminimize", "--sync", hexId(mainWnd)});
        xdo({"windowactivate", "--sync", hexId(mainWnd)});
        check(eventually([&] { return shown(d, at.first + g.w / 2, at.second + g.h / 2) != kFill; }, 3000),
              "main window beneath the session after a restore");
        check(info(root).mapped, "the session taken down for the main window");
        onEngine([] { gui_quit(0); });
    });
    int result = RunMain(&record);
    driver.join();
    EXPECT_EQ(result, 3);
    EXPECT_EQ(HOLDcount(), 0);
    EXPECT_EQ(__atomic_load_n(&bSessionHeldBack, __ATOMIC_RELAXED), 0);
    onEngine([] {
        sioTimerKill(xdt.context, s_pumpTimer);
        s_pumpTimer = 0;
    });
    while (EngineSignal *old = engine2gui_signal())
        free(old);
    xcb_disconnect(c);
    CONFIGtempRoot = "/tmp";
}
