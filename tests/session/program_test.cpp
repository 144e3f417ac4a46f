// The run's dispatch on the launch mode and the restart loop, under a private X server,
// with the connection manager, launcher and windows replaced by scripted fakes.
#include "harness/capture.h"
#include "harness/tmphome.h"
#include "harness/xserver.h"
#include "session/config.h"
#include "session/standins.h"
#include "session/upcalls.h"
#include "session/program.h"
#include "session/utils.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <deque>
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
void CONNmngrCleanup(void) { script.calls += "cleanup "; }
int engine_shutdown(void)
{
    script.calls += "shutdown\n";
    return 0;
}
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
int GuiMessageBox(GtkWidget *, int, const char *text, int kind, const char *, const char *, const char *)
{
    script.calls += "box" + std::to_string(kind) + "(" + text + ") ";
    return 9;
}
void StartupMonitor_add_string(const char *text) { script.calls += "monitor(" + std::string(text) + ") "; }

void ShowLastError(GtkWidget *, int) {}
void add_pixmap_directory(const char *) {}
int RunXdeskset(GtkWidget *, const char *, int, int, int) { return 0; }
int RunXrunspec(GtkWidget *, char **, int, int, int) { return 0; }

const SessionGuiProcs kGui = {GuiMessageBox, ShowLastError, StartupMonitor_add_string, add_pixmap_directory,
                              RunMain, RunSharableSessionsDlg, RunSuspendedSessionsDlg};
const SessionEditorProcs kEditors = {RunXdeskset, RunXrunspec};

}  // namespace

namespace {

class Dispatch : public ::testing::Test {
protected:
    void SetUp() override
    {
        CONFIGtempRoot = tmp_.path().c_str();
        harness::XServerOptions opt;
        opt.width = 320;
        opt.height = 200;
        ASSERT_TRUE(x_.start(opt));
        script = Script();
        sessionInstallGuiProcs(&kGui);
        sessionInstallEditorProcs(&kEditors);
    }
    void TearDown() override { CONFIGtempRoot = "/tmp"; }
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
    harness::XServer x_;
};

}  // namespace

TEST_F(Dispatch, ReconnectionRunsUseTheRebuiltLine)
{
    script.continues = {1, 1, 0};
    script.launches = {1};
    EXPECT_EQ(run({"-h", "srv:7000", "-u", "ann", "-p", "secret", "-c", "own;desk@grp"}), 0);
    EXPECT_EQ(script.calls,
              "info(srv:7000,ann) launch(desk,own,grp,0,,1) main cleanup shutdown\n"
              "info(cm.example:6000,bob) resume(node:12,own;desk) main cleanup shutdown\n"
              "info(cm.example:6000,bob) resume(node:12,own;desk) main cleanup shutdown\n");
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
        std::string calls;
    } rows[] = {
        {{"-h", "s"}, {10}, {}, 0, 0, 1, 1, "info(s:5500,) launch(,,-,0,,1) cleanup shutdown\n"},
        {{"-h", "s"}, {1}, {6}, 0, 0, 1, 1, "info(s:5500,) launch(,,-,0,,1) main conndlg(1) cleanup shutdown\n"},
        {{"-h", "s"},
         {130},
         {},
         0,
         0,
         1,
         1,
         "info(s:5500,) launch(,,-,0,,1) box1(The specified Xdeskset file does not exist on the server.) "
         "conndlg(1) cleanup shutdown\n"},
        {{"-h", "s", "-c", "-;d"},
         {162},
         {},
         0,
         0,
         1,
         1,
         "info(s:5500,) launch(d,,-,1,,1) resume(susp:4,picked) cache main cleanup shutdown\n"},
        {{"-h", "s"},
         {162, 1},
         {},
         0,
         1,
         1,
         1,
         "info(s:5500,) launch(,,-,0,,1) launch(,,-,0,,0) main cleanup shutdown\n"},
        {{"-h", "s"}, {162}, {}, 0, 3, 1, 1, "info(s:5500,) launch(,,-,0,,1) conndlg(1) cleanup shutdown\n"},
        {{}, {}, {}, 0, 0, 1, 1, "conndlg(1) cleanup shutdown\n"},
        {{"-j", "-h", "s"}, {}, {}, 3, 0, 1, 1, "info(s:5500,) cleanup shutdown\n"},
        {{"-j", "-h", "s"}, {}, {}, 0, 0, 1, 1, "info(s:5500,) join(share:3) main cleanup shutdown\n"},
        {{"--resume", "n:5", "-h", "s"}, {}, {}, 0, 0, 1, 1, "info(s:5500,) resume(n:5,;) main cleanup shutdown\n"},
        {{"--resume", "n:5", "-h", "s"}, {}, {}, 0, 0, 0, 0, "info(s:5500,) cleanup shutdown\n"},
        {{"-e", "-h", "s"}, {}, {}, 0, 0, 1, 1, "conndlg(1) cleanup shutdown\n"},
        {{"-e", "-h", "s"}, {}, {}, 0, 0, 0, 1, "cleanup shutdown\n"},
    };
    for (const Row &r : rows) {
        script = Script();
        script.launches = r.launches;
        script.mains = r.mains;
        script.sharable = r.sharable;
        script.suspended = r.suspended;
        script.unused = r.unused;
        script.ensure = r.ensure;
        EXPECT_EQ(run(r.args), 0);
        EXPECT_EQ(script.calls, r.calls) << (r.args.empty() ? "" : r.args[0]);
    }
}

TEST_F(Dispatch, FailedResumeDuringReconnectionGoesToTheMonitor)
{
    script.ensure = 0;
    script.unused = 0;
    // The login stand-in has no text of its own; give the run one as a failing login would.
    UTILSsetLastErrorMsg("Connection lost");
    EXPECT_EQ(run({"--reconnect", "n:1", "-h", "s"}), 0);
    EXPECT_EQ(script.calls, "info(s:5500,) monitor(Connection lost) cleanup shutdown\n");
    UTILSsetLastErrorMsg("Connection lost");
    script = Script();
    script.ensure = 0;
    EXPECT_EQ(run({"--reconnect", "n:1", "-h", "s"}), 0);
    EXPECT_EQ(script.calls, "info(s:5500,) box2(Connection lost) conndlg(1) cleanup shutdown\n");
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
