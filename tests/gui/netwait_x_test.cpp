// The GUI thread's waits on the network, in-process on a private X server with openbox: the
// real connection manager logs in to the simulated connection server through the link relay
// while a thread pings a window of the GUI as a window manager does (_NET_WM_PING); the GUI
// answers within half a second throughout. A stalled request shows a wait box whose Cancel
// ends it; closing the startup monitor ends a stalled login; no timer runs inside a wait, and
// a key typed meanwhile reaches its window once the wait is over.
#include "harness/connserver.h"
#include "harness/gui.h"
#include "harness/relay.h"
#include "harness/tmphome.h"
#include "dialogs/gui.h"
#include "session/connmgr.h"
#include "dialogs/spoolfiles.h"
#include "src/lxpmxclientprotocol.h"
#include "src/spool.h"
#include "tests/gui/guienv.h"
#include "utils/gtkutils.h"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace {

guienv::Options guiOptions()
{
    guienv::Options o = guienv::size(1024, 768);
    o.setUp = [] { guiInstall(); };
    return o;
}
const auto *env = ::testing::AddGlobalTestEnvironment(new guienv::Environment(guiOptions()));

gint64 nowUs()
{
    return g_get_monotonic_time();
}

void spin(int ms)
{
    gint64 end = nowUs() + ms * 1000;
    while (nowUs() < end) {
        while (gtk_events_pending())
            gtk_main_iteration_do(FALSE);
        g_usleep(2000);
    }
}

// Pings the window every 50 ms from a display connection of its own and keeps the longest
// wait for the answer (a wait still open at the end counts as far as it went).
class Pinger {
public:
    explicit Pinger(unsigned long window) : window_(window), thread_([this] { run(); }) {}
    ~Pinger() { stop(); }
    void stop()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    long worstMs() const { return worst_ / 1000; }
    int answered() const { return answered_; }

private:
    void run()
    {
        Display *d = XOpenDisplay(NULL);
        if (!d)
            return;
        Window root = DefaultRootWindow(d);
        XSelectInput(d, root, SubstructureNotifyMask);
        Atom protocols = XInternAtom(d, "WM_PROTOCOLS", False), ping = XInternAtom(d, "_NET_WM_PING", False);
        for (long serial = 1; !stop_; serial++) {
            XEvent e;
            memset(&e, 0, sizeof e);
            e.xclient.type = ClientMessage;
            e.xclient.window = window_;
            e.xclient.message_type = protocols;
            e.xclient.format = 32;
            e.xclient.data.l[0] = (long)ping;
            e.xclient.data.l[1] = serial;
            e.xclient.data.l[2] = (long)window_;
            XSendEvent(d, window_, False, NoEventMask, &e);
            XFlush(d);
            gint64 sent = nowUs();
            bool back = false;
            while (!back && !stop_) {
                while (!back && XPending(d)) {
                    XEvent r;
                    XNextEvent(d, &r);
                    back = r.type == ClientMessage && r.xclient.message_type == protocols &&
                           (Atom)r.xclient.data.l[0] == ping && r.xclient.data.l[1] == serial;
                }
                if (!back) {
                    pollfd p = {ConnectionNumber(d), POLLIN, 0};
                    poll(&p, 1, 10);
                }
            }
            worst_ = std::max<long>(worst_, nowUs() - sent);
            if (back)
                answered_++;
            g_usleep(50000);
        }
        XCloseDisplay(d);
    }
    unsigned long window_;
    std::atomic<bool> stop_{false};
    std::atomic<long> worst_{0};
    std::atomic<int> answered_{0};
    std::thread thread_;
};

struct Probe {
    GtkWidget *window;
    int keys = 0;
    Probe()
    {
        window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(window), "probe");
        gtk_window_set_default_size(GTK_WINDOW(window), 200, 100);
        GTKhookupObject(window, window, "probeWindow");
        g_signal_connect(window, "key-press-event", G_CALLBACK(onKey), this);
        gtk_widget_show(window);
        spin(300);
    }
    ~Probe() { gtk_widget_destroy(window); }
    unsigned long xid() const { return GDK_WINDOW_XID(window->window); }
    static gboolean onKey(GtkWidget *, GdkEventKey *, gpointer self)
    {
        ((Probe *)self)->keys++;
        return TRUE;
    }
};

gboolean countTick(gpointer p)
{
    ++*(int *)p;
    return TRUE;
}

class NetWait : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(harness::lxpm_client_init());
        ASSERT_TRUE(relay_.running());
    }
    void TearDown() override
    {
        StartupMonitor_add_string(NULL);
        SetStartupMonitor(NULL, 0);
        CONNmngrCleanup();
        spin(100);
    }
    // The connection server behind a route of the relay; the manager pointed at the route.
    void serverBehindRelay(harness::ConnServer &cm)
    {
        int port = relay_.front("127.0.0.1", cm.port());
        ASSERT_GT(port, 0);
        CONNmngrSetConnInfo("127.0.0.1", port, "alice", "pw1");
    }
    harness::TempDir tmp_;
    harness::Relay relay_{tmp_};
};

// Login over a 600 ms round trip with the startup monitor: thirteen and more round trips, and
// the GUI answers throughout.
TEST_F(NetWait, LoginOverASlowLinkAnswersTheGui)
{
    harness::ConnServer cm(tmp_);
    serverBehindRelay(cm);
    ASSERT_TRUE(relay_.set(0, harness::LinkSettings::rtt(600)));
    Probe probe;
    SetStartupMonitor(NULL, 1);
    StartupMonitor_add_string("");  // opened first: building a window is work, not a wait
    spin(300);
    Pinger pinger(probe.xid());
    spin(200);
    gint64 t0 = nowUs();
    EXPECT_EQ(CONNmngrEnsureServerConnectionNoPrompt(), 1);
    gint64 took = nowUs() - t0;
    spin(100);
    pinger.stop();
    EXPECT_GT(took, 1200 * 1000) << "the link was not slow";
    EXPECT_LT(pinger.worstMs(), 500) << "the GUI did not answer for " << pinger.worstMs() << " ms of a "
                                     << took / 1000 << " ms login";
    EXPECT_GT(pinger.answered(), (int)(took / 1000 / 200));
    CONNmngrCleanup();  // the server serves until the client closes
}

// A request on a link that stopped answering: after a second a wait box with Cancel; the
// GUI answers; no timer runs inside the wait; a key typed into another window is held and
// reaches it once the wait is over; Cancel ends the request with a lost connection.
TEST_F(NetWait, AStalledRequestShowsAWaitWithCancel)
{
    harness::ConnServer cm(tmp_);
    serverBehindRelay(cm);
    ASSERT_EQ(CONNmngrEnsureServerConnectionNoPrompt(), 1);
    ASSERT_TRUE(relay_.set(0, harness::LinkSettings::of("stall")));
    LXPMSetIOTimeout(CONNmngrCM(), 20000);  // bounds the wait where nothing can cancel it
    Probe probe;
    int ticks = 0;
    guint timer = g_timeout_add(10, countTick, &ticks);
    spin(100);
    std::atomic<gint64> clickedAt{0};
    std::atomic<int> keyed{0};
    unsigned long probeXid = probe.xid();
    std::thread driver([&] {
        harness::HookWidget w;
        if (!guienv::hook->wait_widget("NetWaitDlg", nullptr, "", 8000))
            return;
        // sent to the window itself: the window manager gives the focus to the modal box
        keyed = harness::xdo({"key", "--window", std::to_string(probeXid), "a"}) == 0 ? 1 : -1;
        if (!guienv::hook->wait_widget("btnCancel", &w, "", 5000))
            return;
        clickedAt = nowUs();
        harness::click_widget(w);
    });
    Pinger pinger(probe.xid());
    int ticksBefore = ticks;
    PLIST list = NULL;
    int status = CONNmngrGetNodeList(&list);
    gint64 returned = nowUs();
    int ticksInside = ticks - ticksBefore;
    int keysInside = probe.keys;
    pinger.stop();
    driver.join();
    ASSERT_NE(clickedAt.load(), 0) << "no wait box with a Cancel";
    EXPECT_EQ(status, 128);
    EXPECT_LT(returned - clickedAt, 3 * G_USEC_PER_SEC) << "Cancel did not end the wait";
    EXPECT_LT(pinger.worstMs(), 500) << "the GUI did not answer for " << pinger.worstMs() << " ms";
    EXPECT_EQ(ticksInside, 0) << "a timer ran inside the wait";
    EXPECT_EQ(keysInside, 0) << "a key was handled inside the wait";
    EXPECT_EQ(keyed.load(), 1);
    gint64 until = nowUs() + 5 * G_USEC_PER_SEC;
    while (probe.keys == 0 && nowUs() < until)
        spin(20);
    EXPECT_EQ(probe.keys, 1) << "the key typed during the wait was lost";
    EXPECT_TRUE(!CONNmngrCM() || LXPMBroken(CONNmngrCM())) << "the cancelled request's connection stayed";
    EXPECT_FALSE(guienv::hook->wait_widget("NetWaitDlg", nullptr, "", 300)) << "the wait box stayed";
    g_source_remove(timer);
    relay_.set(0, harness::LinkSettings::of("cut"));  // the server's end closes too
    CONNmngrCleanup();
}

// A download over a 600 ms round trip: its send request, the stream connection's connect,
// handshake and TLS and its 23,1 are all waited for while the GUI answers; the file arrives.
void downloadDone(const TransferredFile *files, int count, void *data)
{
    *(int *)data = count == 1 && files[0].path && *files[0].path ? 1 : -1;
}

TEST_F(NetWait, ADownloadStartsWhileTheGuiAnswers)
{
    harness::ConnServer pm(tmp_, "{\"stream\":true,\"spool\":{\"a.ps\":{\"kind\":\"p\",\"body\":\"xyz\"}}}",
                           harness::ConnServer::kProxyManager, "[13,9,0,0]", "127.0.0.1", "pm");
    int port = relay_.front("127.0.0.1", pm.port());
    ASSERT_GT(port, 0);
    pm.release();
    ASSERT_EQ(CONNmngrCreatePM(("127.0.0.1:" + std::to_string(port)).c_str()), 1);
    ASSERT_TRUE(relay_.set(0, harness::LinkSettings::rtt(600)));
    SPOOLDLGinstallHost();
    harness::TempDir target;
    Probe probe;
    Pinger pinger(probe.xid());
    spin(200);
    const char *names[] = {"a.ps"};
    int done = 0;
    gint64 t0 = nowUs();
    int started = SPOOLStartFilesTransferAt(-1, 1, names, 1, NULL, target.path().c_str(), 0, NULL, NULL, downloadDone,
                                            &done, NULL);
    gint64 took = nowUs() - t0;
    gint64 until = nowUs() + 20 * G_USEC_PER_SEC;
    while (started && !done && nowUs() < until)
        spin(20);
    pinger.stop();
    EXPECT_EQ(started, 1);
    EXPECT_EQ(done, 1);
    EXPECT_GT(took, 1200 * 1000) << "the link was not slow";
    EXPECT_LT(pinger.worstMs(), 500) << "the GUI did not answer for " << pinger.worstMs() << " ms of a "
                                     << took / 1000 << " ms start";
    CONNmngrCleanup();
}

// A login whose connection stopped answering: the startup monitor shows its steps and closing
// it ends the login at once.
TEST_F(NetWait, ClosingTheStartupMonitorEndsAStalledLogin)
{
    harness::ConnServer cm(tmp_);
    serverBehindRelay(cm);
    ASSERT_TRUE(relay_.set(0, harness::LinkSettings::of("stall")));
    SetStartupMonitor(NULL, 1);
    std::atomic<gint64> clickedAt{0};
    std::thread driver([&] {
        harness::HookWidget w;
        if (!guienv::hook->wait_widget("btnClose", &w, "", 8000))
            return;
        clickedAt = nowUs();
        harness::click_widget(w);
    });
    int r = CONNmngrEnsureServerConnectionNoPrompt();
    gint64 returned = nowUs();
    driver.join();
    ASSERT_NE(clickedAt.load(), 0) << "no startup monitor";
    EXPECT_EQ(r, 128);
    EXPECT_LT(returned - clickedAt, 3 * G_USEC_PER_SEC) << "closing the monitor did not end the login";
    EXPECT_FALSE(guienv::hook->wait_widget("NetWaitDlg", nullptr, "", 300)) << "a wait box beside the monitor";
    relay_.set(0, harness::LinkSettings::of("cut"));
    CONNmngrCleanup();
}

}  // namespace
