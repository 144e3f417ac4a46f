// The session's windows under a private X server with openbox: the main window run by the
// real engine against the simulated session proxy (signals from the proxy's messages, answers
// checked as the upstream messages it logs), the text window, the startup monitor, the
// reconnect notice and the session lists. Driven from a second thread with xdotool by the
// widget names the test hook reports. Session control is the real one: the connection
// manager logged in to the simulated connection server (its lists, files and answers read
// back from what it served), the session launched through the proxy manager.
#include "dialogs/gui.h"
#include "dialogs/sessionlists.h"
#include "dix/enginemsg.h"
#include "dix/sessionconfig.h"
#include "engine/engine.h"
#include "engine/engine_queue.h"
#include "engine/testprocs.h"
#include "foundation/pwdcipher.h"
#include "harness/connserver.h"
#include "harness/gui.h"
#include "link/sio.h"
#include "harness/tmphome.h"
#include "harness/xserver.h"
#include "session/config.h"
#include "session/settings.h"
#include "session/connection.h"
#include "session/connmgr.h"
#include "session/launcher.h"
#include "session/log.h"
#include "session/messages.h"
#include "session/utils.h"
#include "src/lxpmxclientprotocol.h"
#include "src/query.h"
#include "tests/gui/guienv.h"
#include "utils/gtkutils.h"
#include "utils/testhook.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using harness::HookSnapshot;
using harness::HookWidget;

namespace {

using guienv::hook;
using guienv::home;

guienv::Options guiOptions()
{
    guienv::Options o = guienv::size(1024, 768);
    o.home = true;
    o.setUp = [] {
        testprocs::install();
        ASSERT_TRUE(CONFIGinit("/usr/bin/tvmxc"));
        SETTINGSread();
        PWD_SetKey(PWD_AES, "0123456789abcdefghijkl");
    };
    return o;
}
const auto *env = ::testing::AddGlobalTestEnvironment(new guienv::Environment(guiOptions()));

using guienv::flush;

// The connection manager logged in to a simulated connection server with the state's keys;
// logged out again at the end, the server's steps checked.
struct LoggedIn {
    harness::TempDir tmp;
    harness::ConnServer cm;
    explicit LoggedIn(const std::string &state = "{}") : cm(tmp, state)
    {
        EXPECT_EQ(harness::login_to(cm), 1) << cm.peer().error();
    }
    ~LoggedIn()
    {
        CONNmngrResetForTest();
        EXPECT_EQ(cm.peer().finish(), 1) << cm.peer().error();
    }
};

template <class Call>
auto driven(const std::function<void()> &driver, Call call, int watchdogMs = 40000) -> decltype(call())
{
    flush(150);
    guienv::Watchdog dog(watchdogMs);
    std::atomic<bool> done(false);
    std::thread t([&] {
        driver();
        done = true;
    });
    auto r = call();
    while (!done) {
        while (gtk_events_pending())
            gtk_main_iteration_do(FALSE);
        g_usleep(5000);
    }
    t.join();
    EXPECT_FALSE(dog.fired) << "the driver did not close the window";
    return r;
}

// ---- the simulated session proxy and the engine ----

// The proxy manager's host: the session proxy listens there too.
const char kProxyHost[] = "127.0.0.2";

struct Peer {
    FILE *out = nullptr;
    int port = 0;
    std::string log;
    harness::TempDir dir;
    bool start(const std::string &steps)
    {
        std::string path = dir.path() + "/script.json";
        log = dir.path() + "/log.jsonl";
        std::ofstream(path) << "[" << steps << "]";
        // its wait for the client counts from the proxy manager's answer naming it
        std::string cmd = harness::peer_python() + " " TVMXC_SOURCE_DIR "/tests/peer/run.py session-proxy --script " + path +
                          " --log " + log + " --host " + kProxyHost + " --told " + told();
        out = popen(cmd.c_str(), "r");
        return out && fscanf(out, "PORT %d", &port) == 1;
    }
    bool finish()
    {
        if (!out)
            return false;
        int status = pclose(out);
        out = nullptr;
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    std::string told() const { return dir.path() + "/told"; }
    std::string text() const
    {
        std::ifstream f(log);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    // The hex of every upstream message of the code, in order.
    std::vector<std::string> upstream(int code) const
    {
        std::vector<std::string> out;
        std::istringstream in(text());
        std::string line, key = "\"code\": " + std::to_string(code) + ",";
        while (std::getline(in, line)) {
            if (line.find("\"upstream\"") == std::string::npos || line.find(key) == std::string::npos)
                continue;
            size_t h = line.find("\"hex\": \"");
            if (h != std::string::npos)
                out.push_back(line.substr(h + 8, line.find('"', h + 8) - h - 8));
        }
        return out;
    }
};

std::string hexOf(const std::string &bytes)
{
    static const char *d = "0123456789abcdef";
    std::string h;
    for (unsigned char c : bytes)
        h += std::string(1, d[c >> 4]) + d[c & 15];
    return h;
}

std::string le16(size_t n)
{
    return std::string(1, (char)(n & 0xFF)) + std::string(1, (char)(n >> 8));
}

// The proxy key of the launch, then the session key of the proxy manager's configuration.
const char kFront[] = R"({"op": "front_end", "key": "PK"}, {"op": "setup", "key": "K1"})";
const char kSetup[] = R"({"op": "negotiate", "first": "continue", "second": "accept"})";

std::string sendStep(int opcode, const std::string &body)
{
    return R"({"op": "send", "opcode": )" + std::to_string(opcode) + R"(, "body_hex": ")" + hexOf(body) + "\"}";
}
std::string expectStep(int code, int timeout = 40)
{
    return R"({"op": "expect", "code": )" + std::to_string(code) + R"(, "timeout": )" + std::to_string(timeout) + "}";
}
const std::string kQuit = sendStep(50, "") + R"(, {"op": "expect_close", "timeout": 40})";


// The session the launcher names and titles: the proxy manager's host and display 10, the
// Xdeskset and the user, from the title template "@d - @x - @u".
std::string proxyString()
{
    return harness::host_name_of(kProxyHost) + ":10";
}
std::string desktopTitle()
{
    return proxyString() + " - proj.cfg - alice - " + TVMCgetProductName();
}

std::string pair(const char *key, const std::string &value)
{
    return std::string("[\"") + key + "\"," + harness::json_text(value) + "]";
}

class Session : public ::testing::Test {
protected:
    Peer peer;
    TvmConnection record;
    harness::TempDir tmp;
    std::unique_ptr<harness::ConnServer> pm, cm;
    std::string titleTemplate = "@d - @x - @u";
    // Takes suspend descriptions; its startup prompts have no environment field (from 13.8.5).
    std::string version = "[13,8,0,0]";
    void SetUp() override
    {
        memset(&record, 0, sizeof record);
        XdesksetRecord *x = XDESKSETget();
        x->SuspendResumeAllowed = 0;
        x->SuspendOnExit = 0;
        x->SharingAllowed = 1;
        x->ClearCache = 0;
        SetProxyPingFunc(nullptr, 60000);
        while (EngineSignal *s = engine2gui_signal())
            free(s);
    }
    void TearDown() override
    {
        engine_shutdown();
        peer.finish();
        CONNmngrResetForTest();
        LAUNCHERresetForTest();
        if (cm) {
            EXPECT_EQ(cm->peer().finish(), 1) << cm->peer().error();
        }
        if (pm) {
            EXPECT_EQ(pm->peer().finish(), 1) << pm->peer().error();
        }
        CONNECTfreeTvmConnection(&record);
    }
    // Launches "proj.cfg" through the real connection manager and launcher: the connection
    // server, the proxy manager and the session proxy running the steps after its setup (the
    // negotiation of head). The record's switches set so far go into the proxy manager's
    // session configuration, with the title template.
    bool startEngine(const std::string &steps, const std::string &head = kSetup)
    {
        if (!peer.start(std::string(kFront) + "," + head + (steps.empty() ? "" : ",") + steps))
            return false;
        const XdesksetRecord *x = XDESKSETget();
        std::string pairs = "[" + pair("SessionKey", "K1") + "," + pair("ConnectionTimeout", "600") + "," +
                            pair("MultipleWindowMode", "0") + "," + pair("CustomTitle", titleTemplate) + "," +
                            pair("SuspendResumeAllowed", std::to_string(x->SuspendResumeAllowed)) + "," +
                            pair("SuspendOnExit", std::to_string(x->SuspendOnExit)) + "," +
                            pair("SharingAllowed", std::to_string(x->SharingAllowed)) + "," +
                            pair("ClearCache", std::to_string(x->ClearCache)) + "]";
        pm.reset(new harness::ConnServer(tmp,
                                         "{\"proxy\":{\"port\":" + std::to_string(peer.port) +
                                             ",\"key\":\"PK\",\"display\":6010,\"told\":\"" + peer.told() +
                                             "\",\"pairs\":" + pairs + "}}",
                                         harness::ConnServer::kProxyManager, version, kProxyHost, "pm"));
        cm.reset(new harness::ConnServer(
            tmp, "{\"pm\":\"" + pm->address() + "\",\"files\":{\",p,proj.cfg\":\"[XDESKSET]\\n\"}}", 0xDC,
            version));
        if (harness::login_to(*cm) != 1)
            return false;
        int r = LAUNCHERlaunchProxy(NULL, "proj.cfg", "alice", NULL, 0, "run.xr", "", NULL, 0, 1);
        EXPECT_EQ(r, 1) << UTILSgetLastErrorMsg();
        return r == 1;
    }
    int runMain(const std::function<void()> &driver)
    {
        return driven(driver, [&] { return RunMain(&record); });
    }
};

unsigned long mainWindow()
{
    HookWidget w;
    return hook->wait_widget("MainWnd", &w) ? w.window : 0;
}

std::string titleOf(unsigned long id)
{
    HookSnapshot s = hook->read();
    for (const auto &w : s.windows)
        if (w.id == id)
            return w.title;
    return "";
}

bool waitTitle(unsigned long id, const std::string &title)
{
    return hook->wait_for([&](const HookSnapshot &s) {
        for (const auto &w : s.windows)
            if (w.id == id && w.title == title)
                return true;
        return false;
    });
}

// A box whose message holds the text; its window id.
unsigned long waitBox(const std::string &text, HookWidget *stock = nullptr, int timeoutMs = 10000)
{
    unsigned long found = 0;
    hook->wait_for([&](const HookSnapshot &s) {
        for (const auto &w : s.widgets)
            if (w.name == "lblMessage" && w.visible && w.text.find(text) != std::string::npos) {
                found = w.window;
                for (const auto &i : s.widgets)
                    if (stock && i.window == w.window && i.name == "imgType")
                        *stock = i;
                return true;
            }
        return false;
    }, nullptr, timeoutMs);
    return found;
}

// The window manager's close on the main window until the close question shows (a loaded
// machine may lose a key).
unsigned long askClose(unsigned long id, const std::string &text)
{
    for (int i = 0; i < 4; i++) {
        if (!harness::key_in(id, "alt+F4"))
            continue;
        if (unsigned long box = waitBox(text, nullptr, 3000))
            return box;
    }
    return 0;
}

// Clicks the button once the window manager has placed its window and the button takes
// clicks (a click before lands beside it or is dropped).
bool pressIn(unsigned long window, const std::string &name)
{
    HookWidget b;
    if (!hook->wait_placed(window, name, &b) || !hook->wait_for([&](const HookSnapshot &s) {
            const HookWidget *w = s.widget(name, window);
            return w && w->visible && w->sensitive && (b = *w).w > 0;
        }))
        return false;
    return harness::click_widget(b);
}

// Clicks the button until it is gone (a loaded machine may lose a click; a slow close is not
// taken for one, lest the next window get the click).
bool closeWith(unsigned long window, const std::string &name)
{
    for (int i = 0; i < 4; i++) {
        if (!pressIn(window, name))
            return i > 0 && !hook->read().widget(name, window);
        bool gone = hook->wait_for(
            [&](const HookSnapshot &s) {
                for (const auto &w : s.widgets)
                    if (w.window == window && w.name == name && w.visible)
                        return false;
                return true;
            },
            nullptr, 15000);
        if (gone)
            return true;
    }
    return false;
}

// Clicks the button until a box with the text shows; the box's window id, 0 when none does.
unsigned long pressUntilBox(unsigned long window, const std::string &name, const std::string &text)
{
    for (int i = 0; i < 4; i++) {
        if (!pressIn(window, name))
            hook->wait_widget(name);
        else if (unsigned long box = waitBox(text, nullptr, 3000))
            return box;
    }
    return 0;
}

// The widget shown in another window than the one *w had (the next dialog of that name).
bool nextWindow(const std::string &name, HookWidget *w)
{
    unsigned long old = w->window;
    return hook->wait_for([&](const HookSnapshot &s) {
        for (const auto &x : s.widgets)
            if (x.name == name && x.visible && x.window != old) {
                *w = x;
                return true;
            }
        return false;
    });
}

// ---- main window ----

TEST_F(Session, MainWindowPlaceXidAndTheCloseQuestion)
{
    ASSERT_TRUE(startEngine(expectStep(4, 60) + "," + kQuit));
    std::atomic<uint32_t> seenXid(0), afterXid(1);
    std::string state, frame, cancelled;
    unsigned long id = 0;
    int result = runMain([&] {
        id = mainWindow();
        ASSERT_NE(id, 0u);
        // The engine thread's view of the window id.
        std::thread([&] { seenXid = getMainWndXID(); }).join();
        state = harness::xprop(id, "_NET_WM_STATE");
        frame = harness::xprop(id, "_NET_FRAME_EXTENTS");
        unsigned long box = askClose(id, "This will end your X Window session on " + proxyString());
        ASSERT_NE(box, 0u);
        EXPECT_TRUE(closeWith(box, "btnThird"));  // Cancel
        EXPECT_TRUE(hook->wait_gone("btnThird"));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        box = askClose(id, "This will end your X Window session on");
        ASSERT_NE(box, 0u);
        EXPECT_TRUE(closeWith(box, "btnFirst"));  // OK: end session
        hook->wait_gone("MainWnd");
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::thread([&] { afterXid = getMainWndXID(); }).join();
    });
    EXPECT_EQ(result, 3);
    EXPECT_EQ(seenXid.load(), (uint32_t)id);
    EXPECT_EQ(afterXid.load(), 0u);
    EXPECT_NE(state.find("_NET_WM_STATE_ABOVE"), std::string::npos) << state;
    engine_shutdown();
    EXPECT_TRUE(peer.finish()) << peer.text();
    EXPECT_EQ(peer.upstream(4).size(), 1u);  // the cancelled question sent nothing
    // The Xdeskset name comes from the desktop title.
    ASSERT_NE(record.xdesksetName, nullptr);
    EXPECT_STREQ(record.xdesksetName, "proj.cfg");
    EXPECT_EQ(record.xdesksetShared, 1);
}

TEST_F(Session, TokensSetTheTitleAndTheGrab)
{
    // state 1 takes the grab; state 3 while it is held releases it (notify kind 6).
    ASSERT_TRUE(startEngine(sendStep(68, std::string(1, 4)) + R"(, {"op": "sleep", "seconds": 1.5}, )" +
                            sendStep(68, std::string(1, 5)) + R"(, {"op": "sleep", "seconds": 1.5}, )" +
                            sendStep(68, std::string(1, 1)) + "," + sendStep(68, std::string(1, 3)) + "," +
                            R"({"op": "expect", "code": 38, "hex": "8026020006000000", "timeout": 20}, )" +
                            R"({"op": "sleep", "seconds": 1.5}, )" + kQuit));
    int result = runMain([&] {
        unsigned long id = mainWindow();
        EXPECT_TRUE(waitTitle(id, " [Shared Session]  " + desktopTitle())) << titleOf(id);
        EXPECT_TRUE(waitTitle(id, desktopTitle())) << titleOf(id);
        hook->wait_gone("MainWnd", 30000);
    });
    EXPECT_EQ(result, 3);
    engine_shutdown();
    EXPECT_TRUE(peer.finish()) << peer.text();
    // Only the release went up: taking the grab from the proxy's own token sends nothing.
    for (const std::string &h : peer.upstream(38))
        EXPECT_NE(h, "8026020005000000");
}

// Proxy messages: levels 1 and 6 show nothing, code 0 shows two boxes, a 248 box holds the
// quit until it is closed.
TEST_F(Session, MessagesAndTheQuitThatWaitsForThem)
{
    std::string bye = std::string(1, 0) + std::string(1, (char)248) + "Bye <b>&amp;";
    std::string zero = std::string(1, 0) + std::string(1, 0) + "Plain";
    ASSERT_TRUE(startEngine(sendStep(47, zero) + R"(, {"op": "sleep", "seconds": 3}, )" + sendStep(47, bye) + "," +
                            kQuit));
    std::atomic<bool> returned(false);
    int result = driven(
        [&] {
            // Levels the proxy cannot send come straight into the queue.
            raise_signal(SIG_MESSAGE, 7, 1, (uintptr_t) "one", 3, 0, 0);
            raise_signal(SIG_MESSAGE, 7, 6, (uintptr_t) "six", 3, 0, 0);
            HookWidget img;
            unsigned long first = waitBox("Plain", &img);
            ASSERT_NE(first, 0u);
            EXPECT_EQ(img.stock, "gtk-dialog-info");
            EXPECT_TRUE(closeWith(first, "btnOK"));
            unsigned long second = 0;
            hook->wait_for([&](const HookSnapshot &s) {
                for (const auto &w : s.widgets)
                    if (w.name == "lblMessage" && w.visible && w.window != first && w.text.find("Plain") != std::string::npos)
                        return (second = w.window) != 0;
                return false;
            });
            ASSERT_NE(second, 0u);
            EXPECT_TRUE(closeWith(second, "btnFirst"));
            unsigned long box = waitBox("Bye <b>&amp;");
            ASSERT_NE(box, 0u);
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            EXPECT_FALSE(returned.load()) << "the quit did not wait for the box";
            EXPECT_NE(mainWindow(), 0u);
            EXPECT_TRUE(closeWith(box, "btnFirst"));
            hook->wait_gone("MainWnd", 20000);
            HookSnapshot s = hook->read();
            for (const auto &w : s.widgets)
                if (w.name == "lblMessage" && w.visible)
                    ADD_FAILURE() << "box left: " << w.text;
        },
        [&] {
            int r = RunMain(&record);
            returned = true;
            return r;
        });
    EXPECT_EQ(result, 3);
    engine_shutdown();
    EXPECT_TRUE(peer.finish()) << peer.text();
}

TEST_F(Session, RefusedNegotiationReturnsSix)
{
    ASSERT_TRUE(startEngine(R"({"op": "expect_close"})", R"({"op": "negotiate", "first": "refuse"})"));
    int result = runMain([&] { hook->wait_gone("MainWnd", 20000); });
    EXPECT_EQ(result, 6);
}

// A modeless proxy box still open when the quit with reason 3 comes keeps the result 6.
TEST_F(Session, OpenMessageBoxKeepsTheQuitResult)
{
    std::string msg = std::string(1, 2) + std::string(1, 7);
    ASSERT_TRUE(startEngine(sendStep(47, msg) + R"(, {"op": "expect_close", "timeout": 60})"));
    int result = runMain([&] {
        HookWidget ok;
        ASSERT_TRUE(hook->wait_widget("btnFirst", &ok));
        raise_signal(SIG_QUIT, 3, 0, 0, 0, 0, 0);
        hook->wait_gone("MainWnd", 20000);
    });
    EXPECT_EQ(result, 6);
}

TEST_F(Session, JoinQuestionAnswers)
{
    std::string join = le16(5) + "carol" + "req-1";
    ASSERT_TRUE(startEngine(sendStep(110, join) + R"(, {"op": "sleep", "seconds": 3}, )" + sendStep(110, join) +
                            R"(, {"op": "sleep", "seconds": 3}, )" + kQuit));
    int result = runMain([&] {
        unsigned long box = waitBox("The user \"carol\" has requested permission to join this session.");
        ASSERT_NE(box, 0u);
        EXPECT_TRUE(closeWith(box, "btnFirst"));
        EXPECT_TRUE(hook->wait_gone("btnFirst"));
        box = waitBox("The user \"carol\"");
        ASSERT_NE(box, 0u);
        EXPECT_TRUE(harness::key_in(box, "alt+F4"));  // closing denies
        hook->wait_gone("MainWnd", 30000);
    });
    EXPECT_EQ(result, 3);
    // Yes allows, the window manager's close denies: the connection server got both answers.
    std::vector<std::string> answers;
    for (const harness::Served &a : cm->served(20, 39))
        answers.push_back(a.fields + " " + std::to_string(a.status));
    EXPECT_EQ(answers, (std::vector<std::string>{R"(["req-1", 1] 1)", R"(["req-1", 2] 1)"}));
}

// A join answer the connection server refuses is told; the session goes on.
TEST_F(Session, JoinAnswerNotTakenIsTold)
{
    std::string join = le16(5) + "carol" + "req-1", go = tmp.file("go");
    ASSERT_TRUE(startEngine(sendStep(110, join) + R"(, {"op": "pause", "mark": "asked", "file": ")" + go +
                            R"(", "timeout": 120}, )" + kQuit));
    cm->set("{\"inject\":{\"20,39\":5}}");
    int result = runMain([&] {
        unsigned long box = waitBox("The user \"carol\" has requested permission to join this session.");
        ASSERT_NE(box, 0u);
        EXPECT_TRUE(closeWith(box, "btnFirst"));
        unsigned long told = waitBox("An unrecognized error has occurred: 5.");
        EXPECT_NE(told, 0u);
        if (told) {
            EXPECT_TRUE(closeWith(told, "btnOK"));
        }
        harness::write_file(go, "");
        hook->wait_gone("MainWnd", 30000);
    });
    EXPECT_EQ(result, 3);
    EXPECT_EQ(cm->count(20, 39), 1u);
}

// ---- startup prompt and prompt reply ----

std::string startupPrompt(int method, const std::string &modes, const std::vector<std::string> &texts)
{
    std::string b(1, (char)method);
    b += modes;
    for (size_t i = 0; i < texts.size(); i++)
        if (modes[i])
            b += le16(texts[i].size()) + texts[i];
    return b;
}

TEST_F(Session, StartupPromptModesRequiredHostAndRecentHosts)
{
    std::string recent = std::string(CONFIGgetUserTVMVerDir()) + "/.recentHosts";
    std::ofstream(recent) << "old1\nh1\n";
    std::string prompt = startupPrompt(3, std::string("\x02\x01\x00\x00", 4), {"", "bob", "", ""});
    ASSERT_TRUE(startEngine(sendStep(54, prompt) + "," + expectStep(37) + "," + sendStep(54, prompt) + "," +
                            expectStep(36) + "," + kQuit));
    int result = runMain([&] {
        HookWidget dlg;
        ASSERT_TRUE(hook->wait_widget("StartupPromptDlg", &dlg));
        EXPECT_EQ(titleOf(dlg.window), "Secure Shell Connection Parameters");
        HookSnapshot s = hook->read();
        const HookWidget *user = s.widget("edtUser", dlg.window);
        ASSERT_NE(user, nullptr);
        EXPECT_FALSE(user->sensitive);
        EXPECT_EQ(user->text, "bob");
        const HookWidget *pw = s.widget("lblPassword", dlg.window);
        EXPECT_TRUE(!pw || !pw->visible);
        const HookWidget *cmd = s.widget("lblCommand", dlg.window);
        EXPECT_TRUE(!cmd || !cmd->visible);
        // OK with the host empty is refused.
        EXPECT_TRUE(pressIn(dlg.window, "btnOK"));
        unsigned long box = waitBox("You must enter all required information.");
        ASSERT_NE(box, 0u);
        EXPECT_TRUE(closeWith(box, "btnOK"));
        hook->wait_gone("MessageDlg");
        HookWidget host;
        ASSERT_TRUE(hook->wait_widget("edtHost", &host));
        auto hostIs = [&](const char *want) {
            return hook->wait_for(
                [&](const HookSnapshot &s) {
                    const HookWidget *e = s.widget("edtHost", dlg.window);
                    return e && e->text == want;
                },
                nullptr, 3000);
        };
        for (int i = 0; i < 3 && !hostIs("h1 "); i++) {
            EXPECT_TRUE(harness::click_widget(host));
            EXPECT_TRUE(harness::key_in(dlg.window, "ctrl+a"));
            EXPECT_TRUE(harness::key_in(dlg.window, "BackSpace"));
            EXPECT_TRUE(harness::type_in(dlg.window, "h1 "));
        }
        EXPECT_TRUE(harness::key_in(dlg.window, "Return"));  // Enter presses OK
        // the next prompt may follow within one report of the hook: wait for this window
        auto windowGone = [&](unsigned long window) {
            return hook->wait_for(
                [&](const HookSnapshot &s) {
                    for (const auto &w : s.widgets)
                        if (w.window == window && w.visible)
                            return false;
                    return true;
                },
                nullptr, 4000);
        };
        if (!windowGone(dlg.window)) {
            EXPECT_TRUE(closeWith(dlg.window, "btnOK")) << "Enter was lost";
        }
        // The second prompt: Escape cancels.
        ASSERT_TRUE(nextWindow("StartupPromptDlg", &dlg));
        for (int i = 0; i < 3; i++) {
            EXPECT_TRUE(harness::key_in(dlg.window, "Escape"));
            if (hook->wait_gone("StartupPromptDlg", 3000))
                break;
        }
        hook->wait_gone("MainWnd", 30000);
    });
    EXPECT_EQ(result, 3);
    engine_shutdown();
    EXPECT_TRUE(peer.finish()) << peer.text();
    std::vector<std::string> answers = peer.upstream(37);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_NE(answers[0].find(hexOf(le16(3) + "h1 ")), std::string::npos) << answers[0];
    EXPECT_NE(answers[0].find(hexOf(le16(3) + "bob")), std::string::npos) << answers[0];
    std::ifstream f(recent);
    std::stringstream content;
    content << f.rdbuf();
    EXPECT_EQ(content.str(), "old1\nh1\n");  // trimmed, already there
}

// An untouched password goes back as it came; the environment-only prompt is answered by
// the engine thread without a window. A proxy's host that holds a line break is not one host:
// it is kept out of ".recentHosts".
TEST_F(Session, PasswordUntouchedAndEnvironmentOnly)
{
    std::string recent = std::string(CONFIGgetUserTVMVerDir()) + "/.recentHosts";
    std::ofstream(recent) << "old1\n";
    char *enc = PWD_Encrypt("s3cret", PWD_AES);
    ASSERT_NE(enc, nullptr);
    std::string received = enc;
    PWD_Free(enc);
    std::string prompt = startupPrompt(0, std::string("\x01\x01\x02\x00", 4), {"hostA\nhostB", "bob", received, ""});
    std::string envOnly = startupPrompt(0, std::string("\x00\x00\x00\x00", 4), {"", "", "", ""});
    ASSERT_TRUE(startEngine(sendStep(54, envOnly) + "," + expectStep(37) + "," + sendStep(54, prompt) + "," +
                            expectStep(37) + "," + kQuit));
    int result = runMain([&] {
        HookWidget dlg;
        ASSERT_TRUE(hook->wait_widget("StartupPromptDlg", &dlg));
        EXPECT_TRUE(pressIn(dlg.window, "btnOK"));
        hook->wait_gone("MainWnd", 30000);
    });
    EXPECT_EQ(result, 3);
    engine_shutdown();
    EXPECT_TRUE(peer.finish()) << peer.text();
    std::vector<std::string> answers = peer.upstream(37);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_NE(answers[1].find(hexOf(le16(received.size()) + received)), std::string::npos) << answers[1];
    std::ifstream f(recent);
    std::stringstream content;
    content << f.rdbuf();
    EXPECT_EQ(content.str(), "old1\n");
}

// The fields of a startup answer as the proxy got them (four modes, then length and text).
std::vector<std::string> answerFields(const std::string &hex)
{
    std::string b;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        b += (char)strtol(hex.substr(i, 2).c_str(), nullptr, 16);
    std::vector<std::string> out;
    size_t at = 4 + 4;
    for (int i = 0; i < 4 && at + 2 <= b.size(); i++) {
        size_t n = (unsigned char)b[at] | ((unsigned char)b[at + 1] << 8);
        out.push_back(std::string(1, b[4 + i]) + b.substr(at + 2, n));
        at += 2 + n;
    }
    return out;
}

std::string deciphered(const std::string &field)
{
    char *plain = nullptr;
    UTILSdecryptPassword(field.c_str() + 1, &plain);
    std::string s = plain ? plain : "";
    free(plain);
    return s;
}

// What the proxy sent goes back as its own bytes unless the user changed the field: hosts,
// users and a required command that are not UTF-8 (shown in a mended form), a text longer
// than the entry's byte cut, and beside them a host the user typed anew.
TEST_F(Session, StartupAnswerKeepsTheReceivedBytes)
{
    std::string wide;
    for (int i = 0; i < 200; i++)
        wide += "\xc3\xa9";
    const std::string none = "\x01NA";  // the engine's form of a field not asked for
    struct Row {
        const char *name;
        std::string modes;
        std::vector<std::string> texts;  // host, user, password, command
        bool typeHost;                   // the user replaces the host by "new"
        std::vector<std::string> want;   // host, user, command as the proxy gets them (mode first)
    } rows[] = {
        {"shown only", std::string("\x01\x01\x00\x00", 4), {"h\xe9st", "jos\xe9", "", ""}, false,
         {"\x01h\xe9st", "\x01jos\xe9", none}},
        {"editable, untouched", std::string("\x03\x03\x00\x02", 4), {"caf\xe9", "j\xf6rg", "", "ls \xe9"}, false,
         {"\x03" "caf\xe9", "\x03j\xf6rg", "\x02ls \xe9"}},
        {"longer than the entry's cut", std::string("\x03\x00\x00\x00", 4), {wide, "", "", ""}, false,
         {"\x03" + wide, none, none}},
        {"host typed anew", std::string("\x03\x01\x00\x00", 4), {"h\xe9st", "jos\xe9", "", ""}, true,
         {"\x03new", "\x01jos\xe9", none}},
    };
    std::string steps;
    for (const Row &r : rows)
        steps += sendStep(54, startupPrompt(0, r.modes, r.texts)) + "," + expectStep(37) + ",";
    ASSERT_TRUE(startEngine(steps + kQuit));
    int result = runMain([&] {
        HookWidget dlg;
        for (const Row &r : rows) {
            SCOPED_TRACE(r.name);
            ASSERT_TRUE(nextWindow("StartupPromptDlg", &dlg));
            if (r.typeHost) {
                HookWidget host;
                ASSERT_TRUE(hook->wait_placed(dlg.window, "edtHost", &host));
                for (int i = 0; i < 3 && !hook->wait_for([&](const HookSnapshot &s) {
                         const HookWidget *e = s.widget("edtHost", dlg.window);
                         return e && e->text == "new";
                     }, nullptr, 3000); i++) {
                    EXPECT_TRUE(harness::click_widget(host));
                    EXPECT_TRUE(harness::key_in(dlg.window, "ctrl+a"));
                    EXPECT_TRUE(harness::key_in(dlg.window, "BackSpace"));
                    EXPECT_TRUE(harness::type_in(dlg.window, "new"));
                }
            }
            EXPECT_TRUE(closeWith(dlg.window, "btnOK"));
        }
        hook->wait_gone("MainWnd", 30000);
    });
    EXPECT_EQ(result, 3);
    engine_shutdown();
    EXPECT_TRUE(peer.finish()) << peer.text();
    std::vector<std::string> answers = peer.upstream(37);
    ASSERT_EQ(answers.size(), sizeof rows / sizeof rows[0]);
    for (size_t i = 0; i < answers.size(); i++) {
        std::vector<std::string> f = answerFields(answers[i]);
        ASSERT_EQ(f.size(), 4u) << rows[i].name;
        EXPECT_EQ(hexOf(f[0]), hexOf(rows[i].want[0])) << rows[i].name;
        EXPECT_EQ(hexOf(f[1]), hexOf(rows[i].want[1])) << rows[i].name;
        EXPECT_EQ(hexOf(f[3]), hexOf(rows[i].want[2])) << rows[i].name;
    }
}

TEST_F(Session, PromptReplyAnswers)
{
    std::string msg = std::string(1, 0) + std::string(1, 14) + "startx\r\nlogin: <b>";
    // A command of 300 two-byte characters: the reply is cut at 253 characters, never inside one.
    std::string wide;
    for (int i = 0; i < 300; i++)
        wide += "\xc3\xa9";
    std::string longMsg = std::string(1, 0) + std::string(1, 14) + wide + "\r\nlogin:";
    // A command that is not UTF-8 is shown mended and sent as its own bytes.
    std::string latinMsg = std::string(1, 0) + std::string(1, 14) + "r\xe9un\r\nlogin:";
    ASSERT_TRUE(startEngine(sendStep(47, msg) + "," + expectStep(37) + "," + sendStep(47, msg) + "," + expectStep(37) +
                            "," + sendStep(47, longMsg) + "," + expectStep(37) + "," + sendStep(47, latinMsg) + "," +
                            expectStep(37) + "," + sendStep(47, msg) +
                            R"(, {"op": "sleep", "seconds": 2}, )" + kQuit));
    int result = runMain([&] {
        HookWidget dlg;
        ASSERT_TRUE(hook->wait_widget("PromptReplyDlg", &dlg));
        HookSnapshot s = hook->read();
        const HookWidget *chk = s.widget("chkDoNotShow", dlg.window);
        ASSERT_NE(chk, nullptr);
        EXPECT_TRUE(chk->active);  // a hidden reply stays out of the log
        const HookWidget *cmd = s.widget("lblCommand", dlg.window);
        ASSERT_NE(cmd, nullptr);
        EXPECT_EQ(cmd->text, "startx");
        HookWidget edt;
        ASSERT_TRUE(hook->wait_widget("edtReply", &edt));
        EXPECT_TRUE(harness::click_widget(edt));
        EXPECT_TRUE(harness::type_in(dlg.window, "pw1"));
        EXPECT_TRUE(hook->wait_for([&](const HookSnapshot &s) {
            const HookWidget *b = s.widget("btnReply", dlg.window);
            return b && b->sensitive;
        }));
        EXPECT_TRUE(closeWith(dlg.window, "btnReply"));
        ASSERT_TRUE(nextWindow("PromptReplyDlg", &dlg));
        EXPECT_TRUE(closeWith(dlg.window, "btnRetry"));
        ASSERT_TRUE(nextWindow("PromptReplyDlg", &dlg));
        EXPECT_TRUE(closeWith(dlg.window, "btnCommand"));
        ASSERT_TRUE(nextWindow("PromptReplyDlg", &dlg));
        EXPECT_TRUE(closeWith(dlg.window, "btnCommand"));
        ASSERT_TRUE(nextWindow("PromptReplyDlg", &dlg));
        EXPECT_TRUE(pressIn(dlg.window, "btnCancel"));
        hook->wait_gone("MainWnd", 30000);
    });
    EXPECT_EQ(result, 3);
    engine_shutdown();
    EXPECT_TRUE(peer.finish()) << peer.text();
    std::vector<std::string> answers = peer.upstream(37);
    ASSERT_EQ(answers.size(), 4u);  // Cancel sent nothing
    std::vector<std::string> typed = answerFields(answers[0]), retry = answerFields(answers[1]),
                             command = answerFields(answers[2]), latin = answerFields(answers[3]);
    ASSERT_EQ(latin.size(), 4u);
    EXPECT_EQ(deciphered(latin[3]), "r\xe9un\r\n");
    ASSERT_EQ(typed.size(), 4u);
    ASSERT_EQ(retry.size(), 4u);
    ASSERT_EQ(command.size(), 4u);
    EXPECT_EQ(deciphered(command[3]), wide.substr(0, 2 * 253) + "\r\n");
    EXPECT_EQ(typed[2], " hide");
    EXPECT_EQ(deciphered(typed[3]), "pw1\r\n");
    EXPECT_EQ(deciphered(retry[3]), "retry\r");
}

// The main window's close answered Suspend: the description dialog.
bool askSuspend(HookWidget *dlg)
{
    unsigned long box = askClose(mainWindow(), "This will end your X Window session on");
    EXPECT_NE(box, 0u);
    EXPECT_TRUE(box && closeWith(box, "btnSecond"));
    return box && hook->wait_widget("DescDlg", dlg);
}

// Close with suspend offered: the description dialog refuses', ',' and sends "Grüße" with its
// byte length.
TEST_F(Session, SuspendDescription)
{
    XDESKSETget()->SuspendResumeAllowed = 1;
    SETTINGSgetSettings()->DoNotShowSessionDescriptionDlg = 0;
    SetSuspendDescription(NULL);
    ASSERT_TRUE(startEngine(expectStep(69, 60) + "," + kQuit));
    int result = runMain([&] {
        HookWidget dlg;
        ASSERT_TRUE(askSuspend(&dlg));
        EXPECT_TRUE(harness::type_in(dlg.window, "a,b"));
        EXPECT_TRUE(harness::key_in(dlg.window, "Return"));
        unsigned long warn = waitBox("A description cannot contain any of the following characters: ,|");
        ASSERT_NE(warn, 0u);
        EXPECT_TRUE(closeWith(warn, "btnFirst"));
        HookWidget edt;
        ASSERT_TRUE(hook->wait_widget("edtDescription", &edt));
        EXPECT_TRUE(harness::click_widget(edt));
        EXPECT_TRUE(harness::key_in(dlg.window, "ctrl+a"));
        EXPECT_TRUE(harness::key_in(dlg.window, "BackSpace"));
        // xdotool cannot type every letter on this keymap: the entry gets the text on the GUI thread.
        g_idle_add(
            [](gpointer) -> gboolean {
                GList *tops = gtk_window_list_toplevels();
                for (GList *t = tops; t; t = t->next)
                    for (const GSList *n = GTKregisteredNames(GTK_WIDGET(t->data)); n; n = n->next)
                        if (strcmp((const char *)n->data, "edtDescription") == 0)
                            gtk_entry_set_text(GTK_ENTRY(lookup_widget(GTK_WIDGET(t->data), "edtDescription")),
                                               "Grüße");
                g_list_free(tops);
                return FALSE;
            },
            nullptr);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_TRUE(pressIn(dlg.window, "btnSuspend"));
        hook->wait_gone("MainWnd", 30000);
    });
    EXPECT_EQ(result, 3);
    engine_shutdown();
    EXPECT_TRUE(peer.finish()) << peer.text();
    std::vector<std::string> sent = peer.upstream(69);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(sent[0].find(hexOf(le16(7) + le16(0) + "Grüße")), std::string::npos) << sent[0];
    SetSuspendDescription(NULL);
}

// A stored description that is not UTF-8 (a resumed row's) is shown mended and, untouched,
// sent as its own bytes.
TEST_F(Session, UntouchedDescriptionGoesAsItsBytes)
{
    XDESKSETget()->SuspendResumeAllowed = 1;
    SETTINGSgetSettings()->DoNotShowSessionDescriptionDlg = 0;
    SetSuspendDescription("d\xe9sc");
    ASSERT_TRUE(startEngine(expectStep(69, 60) + "," + kQuit));
    int result = runMain([&] {
        HookWidget dlg;
        ASSERT_TRUE(askSuspend(&dlg));
        EXPECT_TRUE(hook->wait_for([&](const HookSnapshot &s) {
            const HookWidget *e = s.widget("edtDescription", dlg.window);
            return e && e->text == "d\xef\xbf\xbdsc";
        }));
        EXPECT_TRUE(pressIn(dlg.window, "btnSuspend"));
        hook->wait_gone("MainWnd", 30000);
    });
    EXPECT_EQ(result, 3);
    engine_shutdown();
    EXPECT_TRUE(peer.finish()) << peer.text();
    std::vector<std::string> sent = peer.upstream(69);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(sent[0].find(hexOf(le16(4) + le16(0) + "d\xe9sc")), std::string::npos) << sent[0];
    SetSuspendDescription(NULL);
}

// The description's label under a proxy host of one unbroken word of about 200 characters (a
// long host name, its labels joined by dots) wraps within the screen.
TEST_F(Session, LongProxyHostWrapsWithinTheScreen)
{
    XDESKSETget()->SuspendResumeAllowed = 1;
    SETTINGSgetSettings()->DoNotShowSessionDescriptionDlg = 0;
    SetSuspendDescription("d");
    ASSERT_TRUE(startEngine(expectStep(69, 60) + "," + kQuit));
    static std::string shown;
    shown = std::string(MESGsuspendDesc) + " ";
    for (int i = 0; i < 4; i++)
        shown += std::string(i ? "." : "") + std::string(48, (char)('W' - i));
    shown += ":3";
    struct Asked {
        std::atomic<int> width{0}, done{0};
    };
    static Asked asked;
    asked.width = 0;
    asked.done = 0;
    int result = runMain([&] {
        HookWidget dlg;
        ASSERT_TRUE(askSuspend(&dlg));
        // The text as the dialog composes it with such a host; its request taken on the GUI thread.
        g_idle_add(
            [](gpointer) -> gboolean {
                GList *tops = gtk_window_list_toplevels();
                for (GList *t = tops; t; t = t->next)
                    for (const GSList *n = GTKregisteredNames(GTK_WIDGET(t->data)); n; n = n->next)
                        if (strcmp((const char *)n->data, "DescDlg") == 0) {
                            GtkWidget *lbl = lookup_widget(GTK_WIDGET(t->data), "lblMessage");
                            gtk_label_set_text(GTK_LABEL(lbl), shown.c_str());
                            GtkRequisition r;
                            gtk_widget_size_request(lbl, &r);
                            asked.width = r.width;
                        }
                g_list_free(tops);
                asked.done = 1;
                return FALSE;
            },
            nullptr);
        EXPECT_TRUE(hook->wait_for([&](const HookSnapshot &s) {
            const HookWidget *l = s.widget("lblMessage", dlg.window);
            return asked.done && l && l->text == shown;
        }));
        EXPECT_GT(asked.width, 0);
        EXPECT_LE(asked.width, 1024);
        EXPECT_TRUE(pressIn(dlg.window, "btnSuspend"));
        hook->wait_gone("MainWnd", 30000);
    });
    EXPECT_EQ(result, 3);
    engine_shutdown();
    EXPECT_TRUE(peer.finish()) << peer.text();
    EXPECT_EQ(peer.upstream(69).size(), 1u);
    SetSuspendDescription(NULL);
}

// ---- text window ----

GtkWidget *shownTop(const char *name)
{
    GList *tops = gtk_window_list_toplevels();
    GtkWidget *found = NULL;
    for (GList *t = tops; t && !found; t = t->next)
        if (GTK_WIDGET_VISIBLE(t->data) && lookup_widget(GTK_WIDGET(t->data), name) == t->data)
            found = GTK_WIDGET(t->data);
    g_list_free(tops);
    return found;
}

std::string viewText(GtkWidget *w)
{
    GtkTextBuffer *b = gtk_text_view_get_buffer(GTK_TEXT_VIEW(lookup_widget(w, "txtEditor")));
    GtkTextIter s, e;
    gtk_text_buffer_get_bounds(b, &s, &e);
    gchar *t = gtk_text_buffer_get_text(b, &s, &e, TRUE);
    std::string r = t;
    g_free(t);
    return r;
}

TEST(TextWindow, LocalViewerBytesAndSizes)
{
    harness::TempDir dir;
    struct Row {
        size_t size;
        size_t split;  // a two-byte character starts here
        int w, h;
    } rows[] = {{254 * 20, 253, 550, 300}, {254 * 21, 253, 600, 500}, {10, 8, 550, 300}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.size);
        std::string text(r.size, 'a');
        for (size_t i = 80; i < text.size(); i += 81)
            text[i] = '\n';
        text.replace(r.split, 2, "\xc3\xa9");
        text.resize(r.size);
        std::string path = dir.path() + "/t.txt";
        std::ofstream(path, std::ios::binary) << text;
        ASSERT_EQ(RunLocalFileEditor(NULL, path.c_str()), 2);
        GtkWidget *w = shownTop("FileEditorDlg");
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(viewText(w), text);
        gint dw = 0, dh = 0;
        gtk_window_get_default_size(GTK_WINDOW(w), &dw, &dh);
        EXPECT_EQ(dw, r.w);
        EXPECT_EQ(dh, r.h);
        EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(w)), "Text File Editor - t.txt");
        // A second text window is refused while one is open.
        EXPECT_EQ(RunLocalFileEditor(NULL, path.c_str()), 0);
        gtk_widget_destroy(w);
        flush(50);
    }
}

TEST(TextWindow, NotTextualFileIsReported)
{
    harness::TempDir dir;
    std::string path = dir.path() + "/bin.txt";
    std::ofstream(path, std::ios::binary) << "ab\xff" "cd";
    std::string text;
    int r = driven(
        [&] {
            unsigned long box = waitBox("Could not open file: ");
            HookSnapshot s = hook->read();
            for (const auto &w : s.widgets)
                if (w.window == box && w.name == "lblMessage")
                    text = w.text;
            closeWith(box, "btnOK");
        },
        [&] { return RunLocalFileEditor(NULL, path.c_str()); });
    EXPECT_EQ(r, 0);
    EXPECT_EQ(text, "Could not open file: " + path + "\nThe file is not textual.");
    EXPECT_EQ(shownTop("FileEditorDlg"), nullptr);
}

TEST(TextWindow, StartupMonitorLines)
{
    StartupMonitor_add_string("dropped while off");
    EXPECT_EQ(shownTop("FileEditorDlg"), nullptr);
    SetStartupMonitor(NULL, 1);
    StartupMonitor_add_string("one");
    StartupMonitor_add_string("two\n");
    StartupMonitor_add_string("");
    StartupMonitor_add_string("bad \xff <b>");
    GtkWidget *w = shownTop("FileEditorDlg");
    ASSERT_NE(w, nullptr);
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(w)), "Tolvar Vimora Startup Monitor");
    std::string t = viewText(w);
    EXPECT_EQ(t.substr(0, 10), "one\ntwo\n\nb");
    EXPECT_NE(t.find("<b>\n"), std::string::npos);
    EXPECT_FALSE(GTK_WIDGET_VISIBLE(lookup_widget(w, "btnCancel")));
    EXPECT_TRUE(GTK_WIDGET_VISIBLE(lookup_widget(w, "btnClose")));
    StartupMonitor_add_string(NULL);
    flush(50);
    EXPECT_EQ(shownTop("FileEditorDlg"), nullptr);
    StartupMonitor_add_string("after the window is gone");
    EXPECT_EQ(shownTop("FileEditorDlg"), nullptr);
    EXPECT_FALSE(StartupMonitorIsOn());
}

TEST(ReconnectNotice, YieldAndCancel)
{
    LOGstartLog();
    ASSERT_NE(LOGgetLogFile(), nullptr);
    AutoReconnectDlgSetButtonClose("no notice yet");  // logs, shows nothing
    EXPECT_NE(harness::read_file(LOGgetLogFile()).find("no notice yet"), std::string::npos);
    EXPECT_TRUE(AutoReconnectDlgClosed());
    AutoReconnectDlgCreate();
    EXPECT_FALSE(AutoReconnectDlgClosed());
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_NE(AutoReconnectDlgYield(0), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900));  // no second waited
    int r = driven(
        [&] {
            HookWidget b;
            ASSERT_TRUE(hook->wait_widget("btn", &b));
            EXPECT_TRUE(harness::key_in(b.window, "Escape"));
        },
        [&] {
            auto s = std::chrono::steady_clock::now();
            int y = AutoReconnectDlgYield(15);
            EXPECT_LT(std::chrono::steady_clock::now() - s, std::chrono::seconds(14));
            return y;
        });
    EXPECT_EQ(r, 0);
    EXPECT_TRUE(AutoReconnectDlgClosed());
    // The final message: its text, a Close button and the warning image, and the row.
    AutoReconnectDlgCreate();
    AutoReconnectDlgSetButtonClose("The session could not be recovered.");
    EXPECT_NE(harness::read_file(LOGgetLogFile()).find("The session could not be recovered."), std::string::npos);
    HookSnapshot shown;
    driven(
        [&] {
            HookWidget b;
            ASSERT_TRUE(hook->wait_for(
                [&](const HookSnapshot &s) {
                    const HookWidget *l = s.widget("lblMessage");
                    return l && l->visible && l->text == "The session could not be recovered.";
                },
                &shown));
            ASSERT_TRUE(hook->wait_widget("btn", &b));
            EXPECT_TRUE(closeWith(b.window, "btn"));
        },
        [&] {
            AutoReconnectDlgWaitClose();
            return 0;
        });
    const HookWidget *btn = shown.widget("btn"), *img = shown.widget("imgType");
    ASSERT_NE(btn, nullptr);
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(btn->text, "_Close");
    EXPECT_EQ(img->stock, "gtk-dialog-warning");
    std::string title;
    for (const auto &w : shown.windows)
        if (w.id == btn->window)
            title = w.title;
    EXPECT_EQ(title, "Tolvar Vimora Client");
    EXPECT_TRUE(AutoReconnectDlgClosed());
}

// ---- session lists ----

// A suspended session as the connection server lists it (20,16).
std::string suspended(const char *node, int display, bool resumable, const char *desc)
{
    return std::string("{\"display\":") + std::to_string(display) + ",\"xdsk\":\"own;desk.cfg\",\"node\":" +
           harness::json_text(node) + ",\"from\":\"ws1\",\"state\":\"S\",\"letters\":\"" +
           (resumable ? "RS" : "-S") + "\",\"time\":1000000000,\"description\":" + harness::json_text(desc) + "}";
}

// The connection server's requests, each as "cat,code fields".
std::vector<std::string> requests(const harness::ConnServer &cm)
{
    std::vector<std::string> out;
    for (const harness::Served &r : cm.served())
        out.push_back(std::to_string(r.cat) + "," + std::to_string(r.code) + " " + r.fields);
    return out;
}

TEST(SessionLists, ResultsByReply)
{
    struct Row {
        const char *name;
        int result;
        bool rows;
        const char *box;  // the warning shown, when one is
        int expect;
    } rows[] = {
        {"rows, Escape", 1, true, nullptr, 3},
        {"empty", 1, false, "There are no suspended sessions at this time.", -1},
        {"status 131", 131, false, "You do not have permissions required to perform this operation.", -1},
        {"status 128", 128, false, "Connection to the server has been lost.", -1},
        {"status 163", 163, false, "An unrecognized error has occurred: 163.", -1},
    };
    LoggedIn in;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // A refusal comes as the list's status alone: the request gives it its text (no
        // earlier text is left to show).
        in.cm.set(std::string("{\"sessions\":[") + (r.rows ? suspended("n1", 3, true, "") : "") + "]" +
                  (r.result != 1 ? ",\"inject\":{\"20,16\":" + std::to_string(r.result) + "}" : "") + "}");
        UTILSsetLastErrorMsg("");
        std::string stock;
        int got = driven(
            [&] {
                if (r.box) {
                    HookWidget img;
                    unsigned long box = waitBox(r.box, &img);
                    ASSERT_NE(box, 0u);
                    stock = img.stock;
                    closeWith(box, "btnOK");
                } else {
                    HookWidget list;
                    ASSERT_TRUE(hook->wait_widget("ses_listview", &list));
                    EXPECT_TRUE(harness::key_in(list.window, "Escape"));
                }
            },
            [&] {
                char *s = nullptr, *x = nullptr;
                int v = RunSuspendedSessionsDlg(NULL, &s, &x);
                free(s);
                free(x);
                return v;
            });
        EXPECT_EQ(got, r.expect);
        if (r.result == 128) {
            EXPECT_EQ(stock, "gtk-dialog-error");
        } else if (r.result != 1) {
            EXPECT_EQ(stock, "gtk-dialog-warning");
        }
    }
}

TEST(SessionLists, ResumeTerminateAndUnresumableRows)
{
    LoggedIn in("{\"sessions\":[" + suspended("n1", 3, true, "<b>desc</b>") + "," + suspended("", 5, false, "") + "]}");
    char *session = nullptr, *xdeskset = nullptr;
    int got = driven(
        [&] {
            HookWidget list;
            ASSERT_TRUE(hook->wait_widget("ses_listview", &list));
            // The second row is not resumable: Resume goes insensitive, a double click does nothing.
            EXPECT_TRUE(harness::key_in(list.window, "Down"));
            HookSnapshot s;
            EXPECT_TRUE(hook->wait_for(
                [&](const HookSnapshot &now) {
                    const HookWidget *l = now.widget("ses_listview", list.window);
                    return l && l->text.find(" cursor=1 ") != std::string::npos;
                },
                &s));
            const HookWidget *resume = s.widget("btnResume", list.window);
            ASSERT_NE(resume, nullptr);
            EXPECT_FALSE(resume->sensitive);
            EXPECT_TRUE(s.widget("btnTerminate", list.window)->sensitive);
            // Terminate asks and sends the "Display ID" with the CM host for the empty node.
            EXPECT_TRUE(pressIn(list.window, "btnTerminate"));
            unsigned long q = waitBox("Are you sure you want to terminate the selected session(s)?");
            ASSERT_NE(q, 0u);
            EXPECT_TRUE(closeWith(q, "btnFirst"));
            EXPECT_TRUE(hook->wait_gone("ses_listview#1"));  // the list refreshed
            EXPECT_TRUE(harness::key_in(list.window, "Return"));  // the first row resumes
        },
        [&] { return RunSuspendedSessionsDlg(NULL, &session, &xdeskset); });
    EXPECT_EQ(got, 0);
    EXPECT_STREQ(session, "n1:3");
    EXPECT_STREQ(xdeskset, "own;desk.cfg");
    EXPECT_STREQ(GetSuspendDescription(), "<b>desc</b>");
    // The empty node's row names the connection server's own host: its node goes as "".
    std::vector<std::string> asked = requests(in.cm);
    EXPECT_EQ(asked, (std::vector<std::string>{R"(20,16 ["", 0])", R"(20,3 ["", 5, 0])", R"(20,16 ["", 0])"}));
    free(session);
    free(xdeskset);
    SetSuspendDescription(NULL);
}

// Each list names its session in every request as the server named it, whatever its row
// shows: a node that is not valid UTF-8 and one longer than a cell holds.
TEST(SessionLists, RequestsNameTheSessionAsTheServerGaveIt)
{
    const std::string latin = "n\xe9", longNode = std::string(1100, 'N') + "\xe9";
    for (const std::string &node : {latin, longNode}) {
        SCOPED_TRACE(node.size());
        const std::string xdsk = "own;d\xe9sk.cfg", desc = "d\xe9sc";
        auto session = [&](int display, const char *state, const char *letters) {
            return "{\"display\":" + std::to_string(display) + ",\"xdsk\":" + harness::json_text(xdsk) +
                   ",\"node\":" + harness::json_text(node) + ",\"from\":\"ws1\",\"state\":\"" + state +
                   "\",\"letters\":\"" + letters + "\",\"time\":1000000000,\"description\":" +
                   harness::json_text(desc) + "}";
        };
        LoggedIn in("{\"sessions\":[" + session(7, "S", "RS") + "," + session(8, "S", "RS") + "," +
                    session(6, "R", "R-") + "],\"shareable\":[{\"display\":9,\"node\":" + harness::json_text(node) +
                    ",\"owner\":\"o\",\"permission\":\"p\",\"participants\":1}]}");
        // Terminate the first row, then resume the next.
        char *resumed = nullptr, *xdeskset = nullptr;
        int got = driven(
            [&] {
                HookWidget list;
                ASSERT_TRUE(hook->wait_widget("ses_listview", &list));
                unsigned long q = pressUntilBox(list.window, "btnTerminate",
                                                "Are you sure you want to terminate the selected session(s)?");
                ASSERT_NE(q, 0u);
                EXPECT_TRUE(closeWith(q, "btnFirst"));
                hook->wait_for([&](const HookSnapshot &s) { return s.widget("ses_listview#2") == nullptr; });
                EXPECT_TRUE(closeWith(list.window, "btnResume"));
            },
            [&] { return RunSuspendedSessionsDlg(NULL, &resumed, &xdeskset); });
        EXPECT_EQ(got, 0);
        EXPECT_EQ(std::string(resumed ? resumed : "(none)"), node + ":8");
        EXPECT_EQ(std::string(xdeskset ? xdeskset : "(none)"), xdsk);
        EXPECT_EQ(std::string(GetSuspendDescription() ? GetSuspendDescription() : "(none)"), desc);
        // Select in the active list, Join in the sharable one.
        struct Chooser {
            int (*run)(GtkWidget *, char **);
            const char *button;
            int display;
        } choosers[] = {{RunActiveSessionsDlg, "btnSelect", 6}, {RunSharableSessionsDlg, "btnJoin", 9}};
        for (const Chooser &c : choosers) {
            SCOPED_TRACE(c.button);
            char *chosen = nullptr;
            got = driven(
                [&] {
                    HookWidget list;
                    ASSERT_TRUE(hook->wait_widget("ses_listview", &list));
                    EXPECT_TRUE(closeWith(list.window, c.button));
                },
                [&] { return c.run(NULL, &chosen); });
            EXPECT_EQ(got, 0);
            EXPECT_EQ(std::string(chosen ? chosen : "(none)"), node + ":" + std::to_string(c.display));
            free(chosen);
        }
        std::vector<std::string> asked = requests(in.cm);
        EXPECT_EQ(std::count(asked.begin(), asked.end(), "20,3 [" + harness::json_text(node) + ", 7, 0]"), 1)
            << ::testing::PrintToString(asked);
        free(resumed);
        free(xdeskset);
        SetSuspendDescription(NULL);
    }
}

TEST(SessionLists, SharableJoinAndEmpty)
{
    LoggedIn in("{\"shareable\":[{\"display\":8,\"node\":\"n2\",\"owner\":" + harness::json_text("bad\xff owner") +
                ",\"permission\":\"v\",\"participants\":2}]}");
    char *session = nullptr;
    int got = driven(
        [&] {
            HookWidget list;
            ASSERT_TRUE(hook->wait_widget("ses_listview", &list));
            EXPECT_TRUE(closeWith(list.window, "btnJoin"));
        },
        [&] { return RunSharableSessionsDlg(NULL, &session); });
    EXPECT_EQ(got, 0);
    EXPECT_STREQ(session, "n2:8");
    free(session);
    in.cm.set("{\"shareable\":[]}");
    got = driven(
        [&] {
            unsigned long box = waitBox("There are no shared sessions at this time.");
            closeWith(box, "btnOK");
        },
        [&] { return RunSharableSessionsDlg(NULL, &session); });
    EXPECT_EQ(got, -1);
}

}  // namespace

namespace {

// The rows as the dialog fills them: icon by the resumable flag, the CM host for an empty
// node, the asctime form of the time, hostile texts mended and cut, the hidden state.
TEST(SessionLists, SuspendedRowsAsFilled)
{
    std::string longText(10000, 'x');
    longText[5000] = '\xff';
    PLIST list = nullptr;
    // The time is read unsigned: from 2^31 on it lies after 2038.
    time_t times[] = {1000000000, 1700000000 + 12345, 86400 * 3, 0, 2147483647, 2147483648LL, 3000000000LL, 4294967295LL};
    const int n = (int)(sizeof times / sizeof times[0]);
    for (int i = 0; i < n; i++) {
        SuspendedProxy *p = (SuspendedProxy *)calloc(1, sizeof *p);
        p->node = strdup(i == 1 ? "" : "n1");
        p->display = i == 2 ? -4 : 12 + i;
        p->xdeskset = strdup("own;d.cfg");
        p->suspendedFrom = strdup("ws\x01<b>&");
        p->description = strdup(longText.c_str());
        p->time = (uint32_t)times[i];
        p->running = i != 1;
        PLIST_AddToEnd(&list, p);
    }
    GtkWidget *owner = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    SESSLISTinitIcons(owner);
    GtkListStore *store = SESSLISTnewSuspendedStore();
    SESSLISTfillSuspended(owner, store, list, "cm.example");
    GtkTreeIter it;
    ASSERT_TRUE(gtk_tree_model_get_iter_first(GTK_TREE_MODEL(store), &it));
    const char *ids[] = {"n1:12", "cm.example:13", "n1:-4", "n1:15", "n1:16", "n1:17", "n1:18", "n1:19"};
    for (int i = 0; i < n; i++) {
        SCOPED_TRACE(i);
        GdkPixbuf *icon = nullptr;
        gchar *id = nullptr, *when = nullptr, *from = nullptr, *desc = nullptr;
        int state = -1;
        gtk_tree_model_get(GTK_TREE_MODEL(store), &it, SUSP_COL_ICON, &icon, SUSP_COL_DISPLAY, &id, SUSP_COL_TIME, &when,
                           SUSP_COL_FROM, &from, SUSP_COL_DESCRIPTION, &desc, SUSP_COL_STATE, &state, -1);
        EXPECT_STREQ(id, ids[i]);
        EXPECT_EQ(icon, g_object_get_data(G_OBJECT(owner), i == 1 ? "iconUnresumable" : "iconResume"));
        EXPECT_EQ(state, i == 1 ? 0 : 1);
        struct tm tm;
        char ref[64];
        localtime_r(&times[i], &tm);
        asctime_r(&tm, ref);
        ref[strlen(ref) - 1] = 0;
        EXPECT_STREQ(when, ref);
        EXPECT_STREQ(from, "ws\x01<b>&");
        EXPECT_TRUE(g_utf8_validate(desc, -1, nullptr));
        EXPECT_LE(strlen(desc), 1023u);
        EXPECT_GT(strlen(desc), 1000u);
        if (icon)
            g_object_unref(icon);
        g_free(id);
        g_free(when);
        g_free(from);
        g_free(desc);
        gtk_tree_model_iter_next(GTK_TREE_MODEL(store), &it);
    }
    g_object_unref(store);
    gtk_widget_destroy(owner);
    freeSuspendedProxyList(list);
}

}  // namespace

namespace {

// The server's user files as the editor meets them: one file with CR LF lines, and a name that
// exists already.
std::string editorFiles()
{
    return "{\"files\":{\",c,notes.txt\":" + harness::json_text("line1\r\nline2\r\n") +
           ",\",c,exists.txt\":\"old\"}}";
}

// The JSON string literal at text[*at] (Latin-1 escapes as the peer writes them); *at goes past it.
std::string jsonString(const std::string &text, size_t *at)
{
    std::string out;
    size_t i = text.find('"', *at);
    if (i == std::string::npos) {
        *at = text.size();
        return out;
    }
    for (i++; i < text.size() && text[i] != '"'; i++) {
        if (text[i] != '\\' || i + 1 >= text.size()) {
            out += text[i];
            continue;
        }
        char c = text[++i];
        if (c == 'u' && i + 4 < text.size()) {
            out += (char)strtol(text.substr(i + 1, 4).c_str(), nullptr, 16);
            i += 4;
        } else {
            out += c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : c;
        }
    }
    *at = i + 1;
    return out;
}

// The saves the connection server answered (25,8), each as "name|overwrite|bytes".
std::vector<std::string> saves(const harness::ConnServer &cm)
{
    std::vector<std::string> out;
    for (const harness::Served &r : cm.served(25, 8)) {
        size_t at = 0;
        int overwrite = atoi(r.fields.c_str() + 1);
        std::string file = jsonString(r.fields, &at), bytes = jsonString(r.fields, &at);
        size_t c = file.find(',', file.find(',') + 1);
        std::string name = file.substr(c + 1, file.find(',', c + 1) - c - 1);
        out.push_back(name + "|" + std::to_string(overwrite) + "|" + bytes);
    }
    return out;
}

}  // namespace

namespace {

// Runs the server editor over a parent window until the driver is done.
int runEditor(char **name, const std::function<void(unsigned long)> &driver)
{
    GtkWidget *parent = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(parent), "Parent");
    gtk_widget_show(parent);
    int r = driven(
        [&] {
            HookWidget dlg;
            ASSERT_TRUE(hook->wait_widget("FileEditorDlg", &dlg));
            driver(dlg.window);
        },
        [&] { return RunFileEditor(parent, name, 1, 0); });
    gtk_widget_destroy(parent);
    return r;
}

TEST(TextWindow, ServerEditorSaveSaveAsAndCancel)
{
    LoggedIn in(editorFiles());
    char *name = strdup("notes.txt");
    // Save (Alt+S) sends exactly the edited text, CR LF shown as LF.
    int r = runEditor(&name, [&](unsigned long w) {
        EXPECT_EQ(titleOf(w), "Text File Editor - notes.txt");
        HookWidget txt;
        ASSERT_TRUE(hook->wait_widget("txtEditor", &txt));
        EXPECT_TRUE(harness::click_widget(txt));
        EXPECT_TRUE(harness::key_in(w, "ctrl+End"));
        EXPECT_TRUE(harness::type_in(w, "abc"));
        EXPECT_TRUE(waitTitle(w, "Text File Editor - notes.txt*"));
        EXPECT_TRUE(harness::key_in(w, "alt+s"));
        hook->wait_gone("FileEditorDlg");
    });
    EXPECT_EQ(r, 4);
    std::vector<std::string> sent = saves(in.cm);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], "notes.txt|1|line1\nline2\nabc");
    EXPECT_EQ(in.cm.file(",c,notes.txt"), "line1\nline2\nabc");
    // Save As onto an existing name asks to overwrite and saves again with overwrite set.
    in.cm.set(editorFiles());
    size_t before = in.cm.count(25, 8);
    r = runEditor(&name, [&](unsigned long w) {
        EXPECT_TRUE(harness::key_in(w, "alt+a"));
        HookWidget edt;
        ASSERT_TRUE(hook->wait_widget("edtFilename", &edt));
        EXPECT_TRUE(harness::key_in(edt.window, "ctrl+a"));
        EXPECT_TRUE(harness::type_in(edt.window, "exists.txt"));
        EXPECT_TRUE(closeWith(edt.window, "btnSave"));
        unsigned long q = waitBox("already exists");
        ASSERT_NE(q, 0u);
        EXPECT_TRUE(closeWith(q, "btnFirst"));
        hook->wait_gone("FileEditorDlg");
    });
    EXPECT_EQ(r, 5);
    EXPECT_STREQ(name, "exists.txt");
    sent = saves(in.cm);
    ASSERT_EQ(sent.size(), before + 2);
    EXPECT_EQ(sent[before], "exists.txt|0|line1\nline2\n");
    EXPECT_EQ(sent[before + 1], "exists.txt|1|line1\nline2\n");
    std::vector<harness::Served> answered = in.cm.served(25, 8);
    EXPECT_EQ(answered[before].status, 162);  // the name exists
    EXPECT_EQ(in.cm.file(",c,exists.txt"), "line1\nline2\n");
    // Cancel on a changed text asks: its Cancel keeps the window, No closes with no request.
    before = in.cm.count(25, 8);
    r = runEditor(&name, [&](unsigned long w) {
        HookWidget txt;
        ASSERT_TRUE(hook->wait_widget("txtEditor", &txt));
        EXPECT_TRUE(harness::click_widget(txt));
        EXPECT_TRUE(harness::type_in(w, "z"));
        EXPECT_TRUE(waitTitle(w, "Text File Editor - exists.txt*"));
        EXPECT_TRUE(pressIn(w, "btnCancel"));
        unsigned long q = waitBox("Would you like to save the changes?");
        ASSERT_NE(q, 0u);
        EXPECT_TRUE(closeWith(q, "btnThird"));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_NE(titleOf(w), "");
        EXPECT_TRUE(pressIn(w, "btnCancel"));
        q = waitBox("Would you like to save the changes?");
        ASSERT_NE(q, 0u);
        EXPECT_TRUE(closeWith(q, "btnSecond"));
        hook->wait_gone("FileEditorDlg");
    });
    EXPECT_EQ(r, 2);
    EXPECT_EQ(in.cm.count(25, 8), before);
    free(name);
}

// A server file that is not UTF-8 text could not come back as it was: it opens as a viewer,
// with nothing to save, and Cancel sends nothing.
TEST(TextWindow, ServerFileThatIsNotTextIsOnlyShown)
{
    struct Row {
        const char *name;
        std::string bytes;
    } rows[] = {
        {"latin1.txt", std::string("caf\xe9 ok\r\n")},
        {"nul.txt", std::string("a\0b\n", 4)},
        {"cut.txt", std::string("ok \xc3")},
    };
    std::string files = "{\"files\":{";
    for (const Row &r : rows)
        files += std::string(files.size() > 10 ? "," : "") + "\",c," + r.name + "\":" + harness::json_text(r.bytes);
    LoggedIn in(files + "}}");
    for (const Row &r : rows) {
        char *name = strdup(r.name);
        int got = runEditor(&name, [&](unsigned long w) {
            EXPECT_EQ(titleOf(w), std::string("Text File Viewer - ") + r.name) << r.name;
            for (const char *widget : {"txtEditor", "btnSave", "btnSaveAs"}) {
                HookWidget wd;
                ASSERT_TRUE(hook->wait_widget(widget, &wd)) << widget;
                EXPECT_FALSE(wd.sensitive) << r.name << " " << widget;
            }
            EXPECT_TRUE(harness::key_in(w, "Escape"));
            EXPECT_TRUE(hook->wait_gone("FileEditorDlg"));
        });
        EXPECT_EQ(got, 2) << r.name;
        EXPECT_EQ(in.cm.count(25, 8), 0u) << r.name;
        EXPECT_EQ(in.cm.file(std::string(",c,") + r.name), r.bytes) << r.name;
        free(name);
    }
}

}  // namespace

namespace {

TEST_F(Session, SuspendOnExitSendsTheSuspendWithoutAQuestion)
{
    XDESKSETget()->SuspendResumeAllowed = 1;
    XDESKSETget()->SuspendOnExit = 1;
    SETTINGSgetSettings()->DoNotShowSessionDescriptionDlg = 1;
    SetSuspendDescription(NULL);
    ASSERT_TRUE(startEngine(R"({"op": "expect", "code": 38, "hex": "8026020001000000", "timeout": 40}, )" + kQuit));
    int result = runMain([&] {
        unsigned long id = mainWindow();
        EXPECT_TRUE(harness::key_in(id, "alt+F4"));
        hook->wait_gone("MainWnd", 30000);
    });
    EXPECT_EQ(result, 3);
    engine_shutdown();
    EXPECT_TRUE(peer.finish()) << peer.text();
    EXPECT_EQ(peer.upstream(4).size(), 0u);
    SETTINGSgetSettings()->DoNotShowSessionDescriptionDlg = 0;
}

// A hostile desktop title is shown as plain, valid, bounded text; unknown signals and a
// message without text show nothing odd.
TEST_F(Session, HostileTitleAndBadSignals)
{
    // The title template of the proxy manager's configuration (its invalid byte within what
    // the title keeps).
    titleTemplate = "<b>&amp;\x01" + std::string(300, 't') + "\xff" + std::string(9700, 't');
    ASSERT_TRUE(startEngine(R"({"op": "expect_close", "timeout": 60})"));
    std::string title;
    int result = runMain([&] {
        unsigned long id = mainWindow();
        hook->wait_for([&](const HookSnapshot &) { return titleOf(id).size() > 100; });
        title = titleOf(id);
        raise_signal(20, 0, 0, 0, 0, 0, 0);
        raise_signal(SIG_MESSAGE, 7, 9, (uintptr_t) "nine", 4, 0, 0);
        raise_signal(SIG_MESSAGE, 7, 4, 0, 0, 0, 0);
        HookWidget img;
        unsigned long box = 0;
        hook->wait_for([&](const HookSnapshot &s) {
            for (const auto &w : s.widgets)
                if (w.name == "imgType" && w.visible && w.window != id) {
                    img = w;
                    return (box = w.window) != 0;
                }
            return false;
        });
        ASSERT_NE(box, 0u);
        EXPECT_EQ(img.stock, "gtk-dialog-error");
        EXPECT_TRUE(closeWith(box, "btnFirst"));
        raise_signal(SIG_QUIT, 0, 0, 0, 0, 0, 0);
        hook->wait_gone("MainWnd", 20000);
    });
    EXPECT_EQ(result, 3);
    EXPECT_EQ(title.substr(0, 9), "<b>&amp;\x01");
    EXPECT_LE(title.size(), 1023u);
    EXPECT_TRUE(g_utf8_validate(title.c_str(), -1, nullptr));
}

}  // namespace

namespace {

// The active list opens even when empty; Select does nothing there, New gives 1.
TEST(SessionLists, EmptyActiveListOpens)
{
    LoggedIn in;
    char *session = nullptr;
    int got = driven(
        [&] {
            HookWidget list;
            ASSERT_TRUE(hook->wait_widget("ses_listview", &list));
            EXPECT_EQ(titleOf(list.window), "Tolvar Connection Server - Active Sessions - " + harness::host_name_of("127.0.0.1"));
            HookSnapshot s = hook->read();
            const HookWidget *select = s.widget("btnSelect", list.window);
            ASSERT_NE(select, nullptr);
            EXPECT_FALSE(select->sensitive);
            EXPECT_TRUE(harness::key_in(list.window, "Return"));
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            EXPECT_TRUE(closeWith(list.window, "btnNew"));
        },
        [&] { return RunActiveSessionsDlg(NULL, &session); });
    EXPECT_EQ(got, 1);
    EXPECT_EQ(session, nullptr);
    in.cm.set("{\"inject\":{\"20,64\":128}}");
    UTILSsetLastErrorMsg("");  // the status alone comes back: the request gives it its text
    got = driven(
        [&] {
            unsigned long box = waitBox("Connection to the server has been lost.");
            closeWith(box, "btnOK");
        },
        [&] { return RunActiveSessionsDlg(NULL, &session); });
    EXPECT_EQ(got, -1);
}

}  // namespace

namespace {

// Save As of a local text window, its proposal (the server's name the program made) left as it
// was: written without the typed-name box, whatever the name holds.
TEST(TextWindow, LocalSaveAsKeepsTheProgramsName)
{
    harness::TempDir dir;
    for (const char *name : {"plain.log", "report (1).log", "r\xe9sum\xe9.log"}) {
        SCOPED_TRACE(name);
        // A name the chooser cannot show it proposes in its display form.
        gchar *shown = g_filename_display_name(name);
        std::string path = dir.path() + "/" + name, saved = std::string(CONFIGgetUserTVMVerDir()) + "/" + shown;
        g_free(shown);
        unlink(saved.c_str());
        std::ofstream(path, std::ios::binary) << "line\n";
        std::string box;
        bool closed = false;
        driven(
            [&] {
                unsigned long b = waitBox("", nullptr, 3000);
                if (b) {
                    HookSnapshot s = hook->read();
                    for (const auto &w : s.widgets)
                        if (w.window == b && w.name == "lblMessage")
                            box = w.text;
                    closeWith(b, "btnOK");
                }
            },
            [&] {
                if (RunLocalFileEditor(NULL, path.c_str()) != 2)
                    return 0;
                GtkWidget *w = shownTop("FileEditorDlg");
                g_object_add_weak_pointer(G_OBJECT(w), (gpointer *)&w);
                gtk_button_clicked(GTK_BUTTON(lookup_widget(w, "btnSaveAs")));
                GtkWidget *fs = NULL;
                GList *tops = gtk_window_list_toplevels();
                for (GList *t = tops; t; t = t->next)
                    if (GTK_IS_FILE_SELECTION(t->data) && GTK_WIDGET_VISIBLE(t->data))
                        fs = GTK_WIDGET(t->data);
                g_list_free(tops);
                if (fs)
                    gtk_button_clicked(GTK_BUTTON(GTK_FILE_SELECTION(fs)->ok_button));
                flush(200);
                closed = w == nullptr;
                if (w)
                    gtk_widget_destroy(w);
                return 1;
            });
        guienv::Watchdog::closeAll();
        flush(50);
        EXPECT_EQ(box, "");
        EXPECT_TRUE(closed);
        std::ifstream in(saved, std::ios::binary);
        std::stringstream got;
        got << in.rdbuf();
        EXPECT_EQ(got.str(), "line\n");
        unlink(saved.c_str());
    }
}

}  // namespace
