// `tvmxc --configopts` as a user runs it: the real binary in a temporary HOME, logged in to the
// simulated connection server over real TLS, the Xdeskset sheet on the private X server with
// openbox, driven with xdotool through the GUI test hook; the server's user-file state logs
// every request and shows its files afterwards.
#include "e2e/wholeprogram.h"
#include "harness/gui.h"
#include "harness/lxpmpeer.h"
#include "harness/tmphome.h"
#include "harness/xserver.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using e2e::json;
using harness::LxpmPeer;
using harness::step_expect;
using harness::step_handshake;
using harness::step_reply;

namespace {

const char *kAuthTypes = "[\"version\",\"sockaddr\",\"byte\",\"string\",\"string\",\"hexstring\",\"byte\"]";

// Every key of the Input page.
const char *kFullInput =
    "[INPUT]\nKeyboardFile=us.kbf\nAllowKbdMod=0\nAltGrWorkaround=0\nMidBtnEmul=0\nMidBtnInt=100\n"
    "MouseWheelHandling=1\n\n[SCREEN]\nWidth=1024\n\n";
// The Input page lacking two of its keys.
const char *kSparseInput = "[INPUT]\nKeyboardFile=us.kbf\nAllowKbdMod=0\nMidBtnEmul=0\nMouseWheelHandling=1\n\n";

class ConfigOpts : public e2e::DisplaySuite<1024, 768> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(x_.running());
        binary_ = e2e::installBinary(inst_);
        ASSERT_FALSE(binary_.empty());
        ASSERT_TRUE(e2e::pinTestCertificate(home_.path(), "127.0.0.1"));
    }
    // The scripted login (permission byte 0x04: may edit Xdesksets), then count requests
    // answered from the user-file state, then the client's close and the files as they are.
    std::string script(const std::string &team, int count, const std::string &inject = "")
    {
        std::string state = "{\"files\":{\",p,team.cfg\":" + json(team) + ",\",c,us.kbf\":\"k\",\",c,de.kbf\":\"k\"}";
        if (!inject.empty())
            state += ",\"inject\":" + inject;
        state += "}";
        return login() + ",{\"op\":\"serve\",\"count\":" + std::to_string(count) + ",\"timeout\":30,\"state\":" + state +
               "},{\"op\":\"expect_close\",\"timeout\":30},{\"op\":\"log_files\"}";
    }
    std::string login()
    {
        return step_handshake() + "," + step_expect(17, 1, kAuthTypes) + "," +
               step_reply(17, 1, 1,
                          "[[\"version\",[13,9,0,0]],[\"byte\",4],[\"byte\",0],[\"string\",\"alice\"],[\"string\",\"\"]]");
    }
    // Runs `tvmxc --configopts ...` while drive() works the GUI; the exit status (-1: killed).
    int run(const LxpmPeer &cm, const std::function<void(const harness::GuiHook &)> &drive, int timeout = 60)
    {
        harness::GuiHook hook;
        std::string errPath = io_.file("err");
        pid_t pid = e2e::spawn({{binary_, "--display", x_.display_name(), "--configopts", "-h", cm.address(), "-u", "alice",
                                 "-p", "pw", "-c", "team.cfg"},
                                home_.path(),
                                tmp_.path(),
                                errPath,
                                errPath,
                                {}});
        std::atomic<bool> done{false};
        std::thread t([&] {
            drive(hook);
            done = true;
        });
        int st = 0;
        bool ended = e2e::reapWithin(pid, timeout, &st);
        t.join();
        err_ = harness::read_file(errPath);
        return ended ? e2e::exitStatus(st) : -1;
    }
    // The "served" lines of the log, each as "cat,code fields".
    static std::vector<std::string> served(const LxpmPeer &cm)
    {
        std::vector<std::string> out;
        for (const std::string &l : cm.lines("\"event\": \"served\"")) {
            size_t c = l.find("\"cat\": "), k = l.find("\"code\": "), f = l.find("\"fields\": "), s = l.find(", \"status\"");
            if (c == std::string::npos || k == std::string::npos || f == std::string::npos || s == std::string::npos)
                continue;
            out.push_back(std::to_string(atoi(l.c_str() + c + 7)) + "," + std::to_string(atoi(l.c_str() + k + 8)) + " " +
                          l.substr(f + 10, s - f - 10));
        }
        return out;
    }
    // The team file as the server holds it at the end.
    static std::string teamFile(const LxpmPeer &cm)
    {
        std::vector<std::string> l = cm.lines("\"event\": \"files\"");
        if (l.empty())
            return "<no files logged>";
        const std::string key = "\",p,team.cfg\": ";
        size_t p = l[0].find(key);
        if (p == std::string::npos)
            return "<no team.cfg>";
        p += key.size();
        std::string out;
        for (size_t i = p + 1; i < l[0].size() && l[0][i] != '"'; i++) {
            if (l[0][i] == '\\' && i + 1 < l[0].size()) {
                i++;
                out += l[0][i] == 'n' ? '\n' : l[0][i];
            } else
                out += l[0][i];
        }
        return out;
    }
    harness::TempDir home_, tmp_, io_, peers_, inst_;
    std::string binary_, err_;
};

const std::string kOpenInput = "25,5 [\",p,team.cfg,,\", [\"INPUT\"]]";
const std::string kListMaps = "25,1 [\",c,*.kbf\", 0]";

bool sensitive(const harness::GuiHook &hook, const std::string &name, bool want)
{
    return hook.wait_for([&](const harness::HookSnapshot &s) {
        const harness::HookWidget *w = s.widget(name);
        return w && w->visible && w->sensitive == want;
    });
}

// Changes the wheel check button, waiting until Apply takes it.
bool changeWheel(const harness::GuiHook &hook, unsigned long *window)
{
    harness::HookWidget w;
    if (!hook.wait_widget("alnInput/chkWheel", &w, "", 30000))
        return false;
    *window = w.window;
    return harness::click_widget(w) && sensitive(hook, "btnApply", true);
}

}  // namespace

TEST_F(ConfigOpts, OpensOnInputAndCancelPathsLeaveTheFile)
{
    // The sheet opens on Input: its section and the mapping files, nothing more; after a change
    // every way out but OK and Apply sends no save, asks nothing and ends with 0.
    struct Row {
        const char *name;
        std::function<bool(const harness::GuiHook &, unsigned long)> close;
    } rows[] = {
        {"Escape", [](const harness::GuiHook &, unsigned long win) { return harness::key_in(win, "Escape"); }},
        {"Alt+F4", [](const harness::GuiHook &, unsigned long win) { return harness::key_in(win, "alt+F4"); }},
        {"Cancel",
         [](const harness::GuiHook &hook, unsigned long) {
             harness::HookWidget b;
             return hook.wait_widget("btnCancel", &b) && harness::click_widget(b);
         }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        LxpmPeer cm(peers_, std::string("cm-") + row.name, script(kFullInput, 2));
        bool driven = false;
        int status = run(cm, [&](const harness::GuiHook &hook) {
            unsigned long win = 0;
            ASSERT_TRUE(changeWheel(hook, &win));
            harness::HookWidget w;
            ASSERT_TRUE(hook.wait_widget("alnInput/chkWheel", &w));
            EXPECT_FALSE(w.active) << "the change shows";
            ASSERT_TRUE(row.close(hook, win));
            driven = true;
        });
        EXPECT_TRUE(driven);
        // The run ends by itself: nothing is asked on the way out.
        EXPECT_EQ(status, 0) << err_;
        EXPECT_EQ(cm.finish(), 1) << cm.error() << cm.log();
        EXPECT_EQ((std::vector<std::string>{kOpenInput, kListMaps}), served(cm)) << cm.log();
        EXPECT_EQ(kFullInput, teamFile(cm));
    }
}

TEST_F(ConfigOpts, ApplySendsThatPageAndOkEnds)
{
    // Alt+A saves the Input page: the changed key plus every key of the page that the file
    // lacked; OK after it saves nothing more and the run ends with 0.
    struct Row {
        const char *name;
        const char *file;
        std::string save;
        std::string after;
    } rows[] = {
        {"every key present", kFullInput, "25,6 [\",p,team.cfg,,\", [[\"INPUT\", [[\"MouseWheelHandling\", \"0\"]]]]]",
         "[INPUT]\nKeyboardFile=us.kbf\nAllowKbdMod=0\nAltGrWorkaround=0\nMidBtnEmul=0\nMidBtnInt=100\n"
         "MouseWheelHandling=0\n\n[SCREEN]\nWidth=1024\n\n"},
        {"two keys lacking", kSparseInput, "",
         "[INPUT]\nKeyboardFile=us.kbf\nAllowKbdMod=0\nMidBtnEmul=0\nMouseWheelHandling=0\nAltGrWorkaround=0\n"
         "MidBtnInt=100\n\n"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        LxpmPeer cm(peers_, std::string("cm-") + (row.file == kFullInput ? "full" : "sparse"), script(row.file, 3));
        bool driven = false;
        int status = run(cm, [&](const harness::GuiHook &hook) {
            unsigned long win = 0;
            ASSERT_TRUE(changeWheel(hook, &win));
            ASSERT_TRUE(harness::key_in(win, "alt+a"));
            EXPECT_TRUE(sensitive(hook, "btnApply", false)) << "Apply is done";
            harness::HookWidget ok;
            ASSERT_TRUE(hook.wait_widget("btnOK", &ok));
            ASSERT_TRUE(harness::click_widget(ok));
            driven = true;
        });
        EXPECT_TRUE(driven);
        EXPECT_EQ(status, 0) << err_;
        EXPECT_EQ(cm.finish(), 1) << cm.error() << cm.log();
        std::vector<std::string> got = served(cm);
        ASSERT_EQ(got.size(), 3u) << cm.log();
        EXPECT_EQ(kOpenInput, got[0]);
        EXPECT_EQ(kListMaps, got[1]);
        if (!row.save.empty())
            EXPECT_EQ(row.save, got[2]);
        else {
            // The order of the lacking keys is the page's; each is sent once with its default.
            EXPECT_EQ(got[2].find("25,6 [\",p,team.cfg,,\", [[\"INPUT\", ["), 0u) << got[2];
            for (const char *kv : {"[\"MouseWheelHandling\", \"0\"]", "[\"AltGrWorkaround\", \"0\"]",
                                   "[\"MidBtnInt\", \"100\"]"})
                EXPECT_NE(got[2].find(kv), std::string::npos) << kv << " in " << got[2];
            EXPECT_EQ(got[2].find("KeyboardFile"), std::string::npos) << got[2];
        }
        EXPECT_EQ(row.after, teamFile(cm));
    }
}

TEST_F(ConfigOpts, FirstFetchRefusedEndsWithStatusOne)
{
    // 132 (a bad name) and a link cut inside the reply (128) on the Input page's fetch: the
    // message box with its text, then the run ends with 1 and nothing is saved.
    struct Row {
        const char *name;
        std::string steps;
        const char *box;
    } rows[] = {
        {"132", login() + ",{\"op\":\"serve\",\"count\":1,\"state\":{\"files\":{\",p,team.cfg\":" + json(kFullInput) +
                    "},\"inject\":{\"25,5\":132}}},{\"op\":\"expect_close\",\"timeout\":30}",
         "You have entered an invalid file name."},
        {"128", login() + "," + step_expect(25, 5, "[\"string\",\"size\",\"string\"]") + "," +
                    step_reply(25, 5, 1, "[[\"size\",1],[\"block\",\"INPUT\",[[\"MidBtnInt\",\"100\"]]]]", 6) +
                    ",{\"op\":\"stall\",\"seconds\":1},{\"op\":\"close\"}",
         "Connection to the server has been lost."},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        LxpmPeer cm(peers_, std::string("cm-") + row.name, row.steps);
        std::string box;
        int status = run(cm, [&](const harness::GuiHook &hook) {
            harness::HookWidget w;
            if (hook.wait_widget("lblMessage", &w, "", 20000)) {
                box = w.text;
                harness::key_in(w.window, "Return");
            }
        });
        EXPECT_EQ(status, 1) << err_;
        EXPECT_EQ(row.box, box);
        cm.finish();
        EXPECT_EQ(cm.log().find("\"code\": 6"), std::string::npos) << cm.log();
    }
}
