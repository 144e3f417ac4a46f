// The run's dispatch on the launch mode and the restart loop, under a private X server with
// openbox, with the connection manager, launcher and the larger windows replaced by scripted
// fakes; the message boxes are the real ones, answered with xdotool.
#include "harness/capture.h"
#include "harness/gui.h"
#include "harness/tmphome.h"
#include "harness/xserver.h"
#include "session/config.h"
#include "session/standins.h"
#include "session/upcalls.h"
#include "session/program.h"
#include "session/utils.h"
#include "dialogs/gui.h"
#include "utils/gtkutils.h"
#include "utils/msgbox.h"
#include "utils/testhook.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <string>
#include <vector>

namespace {

struct Script {
    std::deque<int> continues, launches, mains;
    int ensure = 1, resume = 1, sharable = 0, join = 1, suspended = 0, unused = 1;
    std::string calls;
};
Script script;

int next(std::deque<int> &q, int dflt)
{
    if (q.empty())
        return dflt;
    int v = q.front();
    q.pop_front();
    return v;
}

}  // namespace

// ---- fakes of the modules the run calls ----
int CONNmgrHaveEnoughParametersToLaunch(TvmConnection *r) { return r->server && *r->server; }
void CONNmngrSetConnInfo(const char *s, int p, const char *u, const char *)
{
    script.calls += "info(" + std::string(s) + ":" + std::to_string(p) + "," + (u ? u : "") + ") ";
}
int CONNmngrEnsureServerConnection(void) { return script.ensure; }
void CONNmngrCleanup(void) { script.calls += "cleanup\n"; }  // the end of each run
const char *CONNmngrGetServerName(void) { return "cm.example"; }
int CONNmngrGetServerPort(void) { return 6000; }
const char *CONNmngrGetUserName(void) { return "bob"; }
const char *CONNmngrGetPassword(void) { return "pw"; }
int CONNmngrAutoReconnectCheckContinue(void) { return next(script.continues, 0); }
int CONNmngrAutoReconnectCheckUnused(void) { return script.unused; }
const char *LAUNCHERgetLastSession(void) { return "node:12"; }
const char *LAUNCHERgetLastXdeskset(void) { return "own;desk"; }
int LAUNCHERlaunchProxy(GtkWidget *, const char *xd, const char *xdo, const char *xdg, int xds, const char *xr,
                        const char *, const char *, int, int report)
{
    script.calls += "launch(" + std::string(xd) + "," + xdo + "," + (xdg ? xdg : "-") + "," + std::to_string(xds) +
                    "," + xr + "," + std::to_string(report) + ") ";
    return next(script.launches, 0);
}
int LAUNCHERresumeSession(const char *session, const char *xd)
{
    script.calls += "resume(" + std::string(session) + "," + xd + ") ";
    return script.resume;
}
int LAUNCHERjoinSession(const char *session)
{
    script.calls += "join(" + std::string(session) + ") ";
    return script.join;
}
void LAUNCHERcacheConnInfo(TvmConnection *) { script.calls += "cache "; }
int LAUNCHERshowConnDlg(TvmConnection *, int flag)
{
    script.calls += "conndlg(" + std::to_string(flag) + ") ";
    return 0;
}
namespace {

int RunMain(TvmConnection *)
{
    script.calls += "main ";
    return next(script.mains, 0);
}
int RunSharableSessionsDlg(GtkWidget *, char **session)
{
    *session = strdup("share:3");
    return script.sharable;
}
int RunSuspendedSessionsDlg(GtkWidget *, char **session, char **xd)
{
    *session = strdup("susp:4");
    *xd = strdup("-;x;picked");
    return script.suspended;
}
void StartupMonitor_add_string(const char *text) { script.calls += "monitor(" + std::string(text) + ") "; }

int RunXdeskset(GtkWidget *, const char *, int, int, int) { return 0; }
int RunXrunspec(GtkWidget *, char **, int, int, int) { return 0; }

const SessionGuiProcs kGui = {GuiMessageBox,           ShowLastError,           StartupMonitor_add_string,
                              add_pixmap_directory,    RunMain,                 RunSharableSessionsDlg,
                              RunSuspendedSessionsDlg, RunCertificateAcceptDlg};

// Answers every message box the run shows with Enter, noting "<stock>(<text>) " for each.
class BoxAnswerer {
public:
    explicit BoxAnswerer(const harness::GuiHook &hook) : hook_(hook), t_([this] { loop(); }) {}
    ~BoxAnswerer() { stop(); }
    void stop()
    {
        done_ = true;
        if (t_.joinable())
            t_.join();
    }
    std::string seen()
    {
        std::lock_guard<std::mutex> l(m_);
        return seen_;
    }

private:
    void loop()
    {
        while (!done_) {
            harness::HookWidget w;
            if (!hook_.wait_widget("lblMessage", &w, "", 200) || answered_.count(w.window))
                continue;
            answered_.insert(w.window);
            harness::HookSnapshot s = hook_.read();
            const harness::HookWidget *img = s.widget("imgType", w.window);
            {
                std::lock_guard<std::mutex> l(m_);
                seen_ += (img ? img->stock : std::string("?")) + "(" + w.text + ") ";
            }
            harness::key_in(w.window, "Return");
        }
    }
    const harness::GuiHook &hook_;
    std::atomic<bool> done_{false};
    static std::set<unsigned long> answered_;  // the hook may still show a box already gone
    std::mutex m_;
    std::string seen_;
    std::thread t_;
};
std::set<unsigned long> BoxAnswerer::answered_;
const SessionEditorProcs kEditors = {RunXdeskset, RunXrunspec};

}  // namespace

namespace {

class Dispatch : public ::testing::Test {
protected:
    void SetUp() override
    {
        CONFIGtempRoot = tmp_.path().c_str();
        ASSERT_TRUE(x_.running());
        script = Script();
        sessionInstallGuiProcs(&kGui);
        sessionInstallEditorProcs(&kEditors);
    }
    void TearDown() override { CONFIGtempRoot = "/tmp"; }
    // One display for the program: the toolkit keeps its connection to it across runs.
    static void SetUpTestSuite()
    {
        hook_ = new harness::GuiHook();
        harness::XServerOptions opt;
        opt.width = 640;
        opt.height = 480;
        if (x_.start(opt) && wm_.start(x_))
            GUItestHookStart();
    }
    static void TearDownTestSuite()
    {
        wm_.stop();
        x_.stop();
        delete hook_;
    }
    int run(std::vector<std::string> args)
    {
        args.insert(args.begin(), "/usr/bin/tvmxc");
        std::vector<std::vector<char>> store;
        for (const std::string &a : args)
            store.emplace_back(a.c_str(), a.c_str() + a.size() + 1);
        std::vector<char *> argv;
        for (auto &w : store)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        return tvmxc_run((int)store.size(), argv.data());
    }
    harness::TempHome home_;
    harness::TempDir tmp_;
    static harness::GuiHook *hook_;
    static harness::XServer x_;
    static harness::WindowManager wm_;
};
harness::GuiHook *Dispatch::hook_;
harness::XServer Dispatch::x_;
harness::WindowManager Dispatch::wm_;

}  // namespace

TEST_F(Dispatch, ReconnectionRunsUseTheRebuiltLine)
{
    script.continues = {1, 1, 0};
    script.launches = {1};
    EXPECT_EQ(run({"-h", "srv:7000", "-u", "ann", "-p", "secret", "-c", "own;desk@grp"}), 0);
    EXPECT_EQ(script.calls,
              "info(srv:7000,ann) launch(desk,own,grp,0,,1) main cleanup\n"
              "info(cm.example:6000,bob) resume(node:12,own;desk) main cleanup\n"
              "info(cm.example:6000,bob) resume(node:12,own;desk) main cleanup\n");
    char **w = tvmxc_rebuiltArgv();
    ASSERT_NE(w, nullptr);
    const std::string expect[13] = {"/usr/bin/tvmxc", "--display", x_.display_name(), "--reconnect", "node:12",
                                    "-h", "cm.example:6000", "-u", "bob", "-p", "", "-c", "own;desk"};
    for (int i = 0; i < 13; i++)
        EXPECT_EQ(std::string(w[i]), expect[i]) << i;  // the password word is blanked once read
    EXPECT_EQ(std::string(TVMCgetDisplay()), x_.display_name());
}

TEST_F(Dispatch, LaunchResultsAndModes)
{
    struct Row {
        std::vector<std::string> args;
        std::deque<int> launches, mains;
        int sharable, suspended, unused, ensure;
        std::string calls, boxes = "";
    } rows[] = {
        {{"-h", "s"}, {10}, {}, 0, 0, 1, 1, "info(s:5500,) launch(,,-,0,,1) cleanup\n"},
        {{"-h", "s"}, {1}, {6}, 0, 0, 1, 1, "info(s:5500,) launch(,,-,0,,1) main conndlg(1) cleanup\n"},
        {{"-h", "s"},
         {130},
         {},
         0,
         0,
         1,
         1,
         "info(s:5500,) launch(,,-,0,,1) conndlg(1) cleanup\n",
         "gtk-dialog-error(The specified Xdeskset file does not exist on the server.) "},
        {{"-h", "s", "-c", "-;d"},
         {162},
         {},
         0,
         0,
         1,
         1,
         "info(s:5500,) launch(d,,-,1,,1) resume(susp:4,picked) cache main cleanup\n"},
        {{"-h", "s"},
         {162, 1},
         {},
         0,
         1,
         1,
         1,
         "info(s:5500,) launch(,,-,0,,1) launch(,,-,0,,0) main cleanup\n"},
        {{"-h", "s"}, {162}, {}, 0, 3, 1, 1, "info(s:5500,) launch(,,-,0,,1) conndlg(1) cleanup\n"},
        {{}, {}, {}, 0, 0, 1, 1, "conndlg(1) cleanup\n"},
        {{"-j", "-h", "s"}, {}, {}, 3, 0, 1, 1, "info(s:5500,) cleanup\n"},
        {{"-j", "-h", "s"}, {}, {}, 0, 0, 1, 1, "info(s:5500,) join(share:3) main cleanup\n"},
        {{"--resume", "n:5", "-h", "s"}, {}, {}, 0, 0, 1, 1, "info(s:5500,) resume(n:5,;) main cleanup\n"},
        {{"--resume", "n:5", "-h", "s"}, {}, {}, 0, 0, 0, 0, "info(s:5500,) cleanup\n"},
        {{"-e", "-h", "s"}, {}, {}, 0, 0, 1, 1, "conndlg(1) cleanup\n"},
        {{"-e", "-h", "s"}, {}, {}, 0, 0, 0, 1, "cleanup\n"},
    };
    for (const Row &r : rows) {
        script = Script();
        script.launches = r.launches;
        script.mains = r.mains;
        script.sharable = r.sharable;
        script.suspended = r.suspended;
        script.unused = r.unused;
        script.ensure = r.ensure;
        BoxAnswerer boxes(*hook_);
        EXPECT_EQ(run(r.args), 0);
        boxes.stop();
        EXPECT_EQ(script.calls, r.calls) << (r.args.empty() ? "" : r.args[0]);
        EXPECT_EQ(boxes.seen(), r.boxes) << (r.args.empty() ? "" : r.args[0]);
    }
}

TEST_F(Dispatch, FailedResumeDuringReconnectionGoesToTheMonitor)
{
    script.ensure = 0;
    script.unused = 0;
    // The login stand-in has no text of its own; give the run one as a failing login would.
    UTILSsetLastErrorMsg("Connection lost");
    EXPECT_EQ(run({"--reconnect", "n:1", "-h", "s"}), 0);
    EXPECT_EQ(script.calls, "info(s:5500,) monitor(Connection lost) cleanup\n");
    UTILSsetLastErrorMsg("Connection lost");
    script = Script();
    script.ensure = 0;
    BoxAnswerer boxes(*hook_);
    EXPECT_EQ(run({"--reconnect", "n:1", "-h", "s"}), 0);
    boxes.stop();
    EXPECT_EQ(script.calls, "info(s:5500,) conndlg(1) cleanup\n");
    EXPECT_EQ(boxes.seen(), "gtk-dialog-warning(Connection lost) ");
}

TEST(ToolMode, TimeArgument)
{
    for (int minutes : {721, -1, 100000}) {
        char *none = timearg(minutes);
        EXPECT_STREQ(none, "") << minutes;
        free(none);
    }
    char *t = timearg(0);
    time_t now = time(nullptr);
    struct tm g;
    gmtime_r(&now, &g);
    char expect[64];
    snprintf(expect, sizeof expect, "-timeout:0 %.2d%.2d%.2d%.2d", g.tm_mon + 1, g.tm_mday, g.tm_hour, g.tm_min);
    EXPECT_STREQ(t, expect);
    free(t);
    char w0[] = "tvmxc", w1[] = "-encrypt:900", w2[] = "a", w3[] = "b c";
    char *argv[] = {w0, w1, w2, w3, nullptr};
    char *s = args2str(4, argv);
    EXPECT_STREQ(s, "a b c ");
    free(s);
}
