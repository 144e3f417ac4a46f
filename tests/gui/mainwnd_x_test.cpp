// The main window's menu commands on a private X server with openbox: the menu tree and the
// sensitivity of its items, each command by the keyboard or by activating its item. Session
// control is the program's own: its connection manager logs in to the simulated connection
// server and the launcher launches (or joins) a session through the simulated proxy manager
// over TLS; the real engine runs against the simulated session proxy where the commands go
// to it (the engine requests as the upstream messages it logs). The servers' logs show the
// requests served (sharing, reset, the proxy log's list and stream). The editor windows are
// recording stand-ins; a browser stand-in in a temporary PATH logs the pages it is given.
#include "dialogs/gui.h"
#include "dialogs/spoolfiles.h"
#include "dix/enginemsg.h"
#include "editors/editors.h"
#include "dix/leanx/session.h"
#include "dix/sessionconfig.h"
#include "engine/engine.h"
#include "engine/engine_queue.h"
#include "engine/testprocs.h"
#include "harness/connserver.h"
#include "harness/gui.h"
#include "harness/tmphome.h"
#include "harness/xserver.h"
#include "session/config.h"
#include "session/connection.h"
#include "session/connmgr.h"
#include "session/launcher.h"
#include "session/log.h"
#include "session/settings.h"
#include "session/upcalls.h"
#include "session/utils.h"
#include "link/sio.h"
#include "src/lxpmxclientprotocol.h"
#include "src/spool.h"
#include "tests/gui/guienv.h"
#include "utils/gtkutils.h"
#include "utils/msgbox.h"
#include "utils/testhook.h"

#include <gtest/gtest.h>
#include <gdk/gdkkeysyms.h>
#include <gtk/gtk.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using harness::HookSnapshot;
using harness::HookWidget;

// ---- recording stand-ins of the editor windows ----

namespace {

struct Opened {
    std::string what;
    GtkWidget *window;
    GtkWidget *parent;
};
std::vector<Opened> opened;  // GTK thread
bool refuseToOpen;           // the windows fail to open, as after a failed first fetch

GtkWidget *standIn(const std::string &what, GtkWidget *parent)
{
    if (refuseToOpen)
        return NULL;
    GtkWidget *w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(w), what.c_str());
    GTKhookupObject(w, w, "StandInWnd");
    gtk_widget_show(w);
    opened.push_back({what, w, parent});
    return w;
}

// Closes a stand-in the way the real windows report: the answer on the parent, then gone.
void closeStandIn(GtkWidget *w, int answer)
{
    for (const Opened &o : opened)
        if (o.window == w && o.parent)
            g_signal_emit_by_name(o.parent, "notify_dlg_destroyed", (gpointer)w, answer);
    gtk_widget_destroy(w);
}

std::string text(const char *s) { return s ? s : "(none)"; }

int runXdeskset(GtkWidget *, const char *, const char *, int, int, int) { return 0; }
int runXrunspec(GtkWidget *, char **, int, int, int) { return 0; }
GtkWidget *openXdeskset(GtkWidget *parent, const char *name, const char *group, int shared, int canEdit, int mode)
{
    return standIn("xdeskset(" + text(name) + (group ? "@@" + std::string(group) : std::string()) + "," +
                       std::to_string(shared) + "," + std::to_string(canEdit) + "," +
                       std::to_string(mode) + ")",
                   parent);
}
GtkWidget *openXrunspec(GtkWidget *parent, char **name, int shared, int canEdit, int session)
{
    return standIn("xrunspec(" + text(name ? *name : nullptr) + "," + std::to_string(shared) + "," +
                       std::to_string(canEdit) + "," + std::to_string(session) + ")",
                   parent);
}
GtkWidget *openShareList(GtkWidget *parent, char **name, int global, int mode)
{
    return standIn("sharelist(" + text(name ? *name : nullptr) + "," + std::to_string(global) + "," +
                       std::to_string(mode) + ")",
                   parent);
}
GtkWidget *runXdesksetManager(GtkWidget *parent, char **name, int *global, char **, int canEdit)
{
    return standIn("dmanager(" + text(name ? *name : nullptr) + "," + std::to_string(global ? *global : -1) + "," +
                       std::to_string(canEdit) + ")",
                   parent);
}
GtkWidget *runXrunspecManager(GtkWidget *parent, char **name, int *global, char **, int canEdit, int session)
{
    return standIn("manager(" + text(name ? *name : nullptr) + "," + std::to_string(global ? *global : -1) + "," +
                       std::to_string(canEdit) + "," + std::to_string(session) + ")",
                   parent);
}
const SessionEditorProcs kEditors = {runXdeskset,   runXrunspec,        openXdeskset,      openXrunspec,
                                     openShareList, runXdesksetManager, runXrunspecManager};

}  // namespace

namespace {

using guienv::hook;
using guienv::home;
harness::TempDir *runtime, *bin;

guienv::Options guiOptions()
{
    guienv::Options o = guienv::size(1024, 768);
    o.home = true;
    o.setUp = [] {
        runtime = new harness::TempDir();
        bin = new harness::TempDir();
        GUIregisterNotifySignal();
        // The engine's calls of session control answered from the environment (the display
        // is the program's command line's), the GUI's and the display core's tables.
        testprocs::install();
        CONFIGtempRoot = runtime->path().c_str();
        ASSERT_TRUE(CONFIGinit("/usr/bin/tvmxc"));
        SETTINGSread();
        // The client log of the configuration's setting, as the program starts it.
        CONFIGsetLogging(1);
        LOGstartLog();
        ASSERT_TRUE(LOGisStarted());
        ASSERT_TRUE(sessionInstallEditorProcs(&kEditors));
        // The browser: logs each page it is given, one a line.
        std::string script = "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> " + bin->file("pages") +
                             "\nexit 0\n";
        harness::write_file(bin->file("firefox"), script);
        chmod(bin->file("firefox").c_str(), 0755);
        setenv("PATH", (bin->path() + ":/usr/bin:/bin").c_str(), 1);
    };
    o.tearDown = [] {
        LOGendLog();
        delete bin;
        delete runtime;
    };
    return o;
}
const auto *env = ::testing::AddGlobalTestEnvironment(new guienv::Environment(guiOptions()));

// ---- the GTK thread from the driver ----

struct Call {
    std::function<void()> fn;
    std::promise<void> done;
};

gboolean runCall(gpointer p)
{
    Call *c = (Call *)p;
    c->fn();
    c->done.set_value();
    return FALSE;
}

// Runs fn on the GTK thread and waits for it (never for a modal box: use post).
bool onMain(const std::function<void()> &fn)
{
    Call *c = new Call{fn, {}};
    std::future<void> f = c->done.get_future();
    g_idle_add(runCall, c);
    bool ok = f.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    if (ok)
        delete c;  // a call that never ran is left, not freed under the loop
    return ok;
}

gboolean runPosted(gpointer p)
{
    std::function<void()> *fn = (std::function<void()> *)p;
    (*fn)();
    delete fn;
    return FALSE;
}

// Runs fn on the GTK thread without waiting (it may open a modal box).
void post(const std::function<void()> &fn) { g_idle_add(runPosted, new std::function<void()>(fn)); }

GtkWidget *mainItem(const char *name)
{
    GtkWidget *m = GUIgetMainWindow();
    return m ? lookup_widget(m, name) : NULL;
}

void activate(const char *name)
{
    onMain([&] { gtk_menu_item_activate(GTK_MENU_ITEM(mainItem(name))); });
}

int pendingKind(GtkWidget **dialog = nullptr)
{
    int kind = -1;
    onMain([&] { kind = GUImainPendingKind(dialog); });
    return kind;
}

// RunMain on the GTK thread while the driver runs on its own; the loop keeps running until
// the driver ends.
int runMain(TvmConnection *record, const std::function<void()> &driver, int watchdogMs = 90000)
{
    guienv::Watchdog dog(watchdogMs);
    std::atomic<bool> done(false);
    std::thread t([&] {
        driver();
        done = true;
    });
    int r = RunMain(record);
    while (!done) {
        while (gtk_events_pending())
            gtk_main_iteration_do(FALSE);
        g_usleep(5000);
    }
    t.join();
    EXPECT_FALSE(dog.fired) << "the driver did not end the window";
    return r;
}

void endMain()
{
    onMain([] {
        if (GtkWidget *m = GUIgetMainWindow())
            gtk_widget_destroy(m);
    });
}

unsigned long mainWindow()
{
    HookWidget w;
    return hook->wait_widget("MainWnd", &w) ? w.window : 0;
}

// A box whose message holds the text; its window id.
unsigned long waitBox(const std::string &text, int timeoutMs = 15000)
{
    unsigned long found = 0;
    hook->wait_for(
        [&](const HookSnapshot &s) {
            for (const auto &w : s.widgets)
                if (w.name == "lblMessage" && w.visible && w.text.find(text) != std::string::npos)
                    return (found = w.window) != 0;
            return false;
        },
        nullptr, timeoutMs);
    return found;
}

bool pressIn(unsigned long window, const std::string &name)
{
    HookSnapshot s = hook->read();
    for (const auto &w : s.widgets)
        if (w.window == window && w.name == name && w.visible)
            return harness::click_widget(w);
    return false;
}

bool windowGone(unsigned long window, int timeoutMs = 3000)
{
    return hook->wait_for(
        [&](const HookSnapshot &s) {
            for (const auto &w : s.windows)
                if (w.id == window)
                    return false;
            return true;
        },
        nullptr, timeoutMs);
}

// Clicks the button until its window is gone (a loaded machine may lose a click).
bool closeWith(unsigned long window, const std::string &name)
{
    for (int i = 0; i < 4; i++) {
        if (!pressIn(window, name))
            return false;
        if (windowGone(window))
            return true;
    }
    return false;
}

// Keys on the main window until the widget shows (a loaded machine may lose a key).
bool keysUntil(unsigned long window, const std::vector<std::string> &keys, const std::string &widget,
               HookWidget *out = nullptr)
{
    for (int i = 0; i < 4; i++) {
        for (const std::string &k : keys) {
            harness::key_in(window, k);
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
        }
        if (hook->wait_widget(widget, out, "", 5000))
            return true;
        harness::key_in(window, "Escape");
        harness::key_in(window, "Escape");
    }
    return false;
}

// The mouse on the menu bar's item, then on the item of its open menu (no window activation
// between: that would close the menu), until the widget it opens shows.
bool clickMenu(const std::string &bar, const std::string &name, const std::string &opens, HookWidget *out)
{
    for (int i = 0; i < 4; i++) {
        HookWidget top, it;
        if (!hook->wait_widget(bar, &top) || !harness::click_widget(top))
            continue;
        if (hook->wait_widget(name, &it, "", 4000) &&
            harness::move_pointer(it.x + it.w / 2, it.y + it.h / 2)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            harness::run_command({"xdotool", "mousedown", "1"});
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            harness::run_command({"xdotool", "mouseup", "1"});
            if (hook->wait_widget(opens, out, "", 5000))
                return true;
        }
        harness::run_command({"xdotool", "key", "Escape"});
        harness::run_command({"xdotool", "key", "Escape"});
    }
    return false;
}

// ---- the simulated servers and a real session ----

std::string field(const std::string &line, const std::string &key)
{
    size_t at = line.find("\"" + key + "\": ");
    if (at == std::string::npos)
        return "";
    at += key.size() + 4;
    if (line[at] == '"')
        return line.substr(at + 1, line.find('"', at + 1) - at - 1);
    size_t end = line.find_first_of(",}", at);
    if (line[at] == '[') {
        int depth = 0;
        for (end = at; end < line.size(); end++) {
            depth += line[end] == '[' ? 1 : line[end] == ']' ? -1 : 0;
            if (!depth)
                break;
        }
        end++;
    }
    return line.substr(at, end - at);
}

// A peer's log lines of one event.
std::vector<std::string> events(const harness::LxpmPeer &peer, const std::string &event)
{
    return peer.lines("\"event\": \"" + event + "\"");
}

// What the session proxy got upstream, one entry a message: the code, and for notifications
// and texts the value (and a text's own bytes for value 0).
std::string upstreamEntry(const std::string &l)
{
    int code = atoi(field(l, "code").c_str());
    std::string hex = field(l, "hex");
    auto byteAt = [&](size_t i) { return (int)strtol(hex.substr(2 * i, 2).c_str(), nullptr, 16); };
    if (code == 38 && hex.size() >= 12)
        return "38:" + std::to_string(byteAt(4) | byteAt(5) << 8);
    if (code == 35 && hex.size() >= 16) {
        int value = byteAt(4) | byteAt(5) << 8;
        std::string s = "35:" + std::to_string(value);
        if (value == 0) {
            int len = byteAt(6) | byteAt(7) << 8;
            std::string t;
            for (int i = 0; i < len && 2 * (8 + i) + 2 <= (int)hex.size(); i++)
                t += (char)byteAt(8 + i);
            s += ":" + t;
        }
        return s;
    }
    if (code == 30 || code == 31 || code == 32)
        return std::to_string(code);
    return "";
}

std::vector<std::string> upstreamLog(const harness::LxpmPeer &proxy)
{
    std::vector<std::string> out;
    for (const std::string &l : events(proxy, "upstream")) {
        std::string e = upstreamEntry(l);
        if (!e.empty())
            out.push_back(e);
    }
    return out;
}

// The requests a proxy manager of a script of its own answered: "cat,code status".
std::vector<std::string> servedBy(const harness::LxpmPeer &peer)
{
    std::vector<std::string> out;
    for (const std::string &l : events(peer, "served"))
        out.push_back(field(l, "cat") + "," + field(l, "code") + " " + field(l, "status"));
    return out;
}

std::string jsonBytes(const std::string &bytes)
{
    std::string out;
    char buf[8];
    for (unsigned char c : bytes) {
        if (c == '"' || c == '\\')
            out += '\\', out += (char)c;
        else if (c < 0x20 || c >= 0x7F) {
            snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else
            out += (char)c;
    }
    return out;
}

// A loopback port that takes connections and answers nothing: a login tried shows as a
// connection waiting to be accepted.
struct Listener {
    int fd = -1, port = 0;
    Listener()
    {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in a;
        memset(&a, 0, sizeof a);
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t l = sizeof a;
        if (fd >= 0 && bind(fd, (sockaddr *)&a, sizeof a) == 0 && listen(fd, 4) == 0 &&
            getsockname(fd, (sockaddr *)&a, &l) == 0)
            port = ntohs(a.sin_port);
    }
    ~Listener()
    {
        if (fd >= 0)
            close(fd);
    }
    bool attempted()
    {
        int c = accept(fd, nullptr, nullptr);
        if (c < 0)
            return false;
        close(c);
        return true;
    }
};

// The user's rights: edit Xdesksets and Xrunspecs, share lists, suspend, resume anywhere.
const int kPerms = 0xDC;
const int kPermsNoXrunspec = kPerms & ~0x08;
// The proxy manager and its session proxy: another node than the connection server's.
const char kPmHost[] = "127.0.0.2";

// The session configuration of the launch: what the items depend on, and no keep-alive or
// proxy ping within a test's time.
const char kPairs[] = R"(["SharingAllowed", "1"], ["EnableSharing", "0"], ["Trace", "1"], ["TraceInitOn", "0"],)"
                      R"( ["SuspendResumeAllowed", "1"], ["EnableSuspendResume", "1"], ["SuspendOnExit", "0"],)"
                      R"( ["ServerReset", "1"], ["ClearCache", "0"], ["MultipleWindowMode", "0"],)"
                      R"( ["ConnectionTimeout", "3600"], ["SessionKey", "SK"])";

// The proxy manager's answer to the launch (and a join): the session proxy on display 3.
// told: the proxy's file, touched once a launch names it ("" for none).
std::string proxyState(int port, const std::string &told = "")
{
    return R"("proxy": {"port": )" + std::to_string(port) + R"(, "key": "PK", "display": 6003, )" +
           (told.empty() ? "" : R"("told": ")" + told + R"(", )") + R"("pairs": [)" + kPairs + "]}";
}

// The engine start of the sessions the engine does not run: the proxy connection is let go.
std::string startedShare = "-";
int recordStart(LXPMConnection *proxy, const char *, const char *share)
{
    startedShare = share ? share : "(none)";
    if (proxy)
        LXPMFree(proxy);
    return 1;
}

// The session as the window's items see it.
std::string sessionState()
{
    return "own " + std::to_string(LAUNCHERisMasterDesktop()) + " cm " + std::to_string(CONNmngrConnectedToCM()) +
           " pm " + std::to_string(CONNmngrConnectedToPM()) + " edit " +
           std::to_string(CONNmngrUserCanEditXrunspec());
}

class MainCommands : public ::testing::Test {
protected:
    harness::TempDir tmp;
    TvmConnection record;
    std::vector<std::unique_ptr<harness::ConnServer>> cms;  // the cluster managers, in login order
    std::unique_ptr<harness::ConnServer> pm;
    std::unique_ptr<harness::LxpmPeer> pmPeer, proxy;  // a proxy manager of a script of its own
    std::string version = "[13,9,0,0]";
    std::string cmState;  // more state keys of the cluster managers
    std::string moreFiles;  // more entries of their file stores (each after a comma)
    std::string proxyText;  // the session as LAUNCHERgetProxyString gives it
    int names = 0;

    void SetUp() override
    {
        memset(&record, 0, sizeof record);
        CONFIGsetLogging(1);
        bAreSharing = 0;
        SetProxyPingFunc(nullptr, 60000);
        while (EngineSignal *s = engine2gui_signal())
            free(s);
        unlink(bin->file("pages").c_str());
        LAUNCHERsetEngineStart(recordStart);
        startedShare = "-";
    }
    void TearDown() override
    {
        engine_shutdown();
        CONNmngrResetForTest();
        LAUNCHERresetForTest();
        LAUNCHERsetEngineStart(nullptr);
        opened.clear();
        CONNECTfreeTvmConnection(&record);
        // Every server's script ran whole once the connections are closed.
        std::vector<harness::LxpmPeer *> peers = {pmPeer.get(), proxy.get(), pm ? &pm->peer() : nullptr};
        for (auto &cm : cms)
            peers.push_back(&cm->peer());
        for (harness::LxpmPeer *p : peers) {
            if (p) {
                EXPECT_TRUE(p->finish()) << p->log() << p->error();
            }
        }
        cms.clear();
        pm.reset();
        pmPeer.reset();
        proxy.reset();
    }
    std::string name(const char *what) { return what + std::to_string(++names); }
    std::string pmAddress() const { return pm ? pm->address() : pmPeer ? pmPeer->address() : ""; }
    // The proxy manager with state (the proxy's answer first).
    void startPM(const std::string &more = "")
    {
        pm.reset(new harness::ConnServer(tmp, "{" + proxyState(proxy->port(), proxy->told()) + (more.empty() ? "" : ", " + more) + "}",
                                         harness::ConnServer::kProxyManager, version, kPmHost, name("pm")));
    }
    // The session proxy's front end for an engine that never runs: the key, then the close.
    void frontEnd()
    {
        proxy.reset(new harness::LxpmPeer(tmp, name("proxy"),
                                          harness::step_handshake_plain(0) +
                                              R"(,{"op":"read_preface","length":2},{"op":"expect_close","timeout":60})",
                                          kPmHost, 0, "conn-server", true));
    }
    // A new cluster manager naming the proxy manager, with the Xdeskset of the launch.
    harness::ConnServer &cmServer(int perms = kPerms)
    {
        std::string st = "{\"pm\": \"" + pmAddress() + "\", \"files\": {\",p,proj.cfg\": \"[XDESKSET]\\n\"" +
                         moreFiles + "}" +
                         (cmState.empty() ? "" : ", " + cmState) + "}";
        cms.emplace_back(new harness::ConnServer(tmp, st, perms, version, "127.0.0.1", name("cm")));
        return *cms.back();
    }
    // The connection manager logged in to a new cluster manager (the one before dropped).
    int login(int perms = kPerms) { return harness::login_to(cmServer(perms)); }
    int launch()
    {
        int r = LAUNCHERlaunchProxy(NULL, "proj.cfg", "alice", NULL, 0, NULL, NULL, NULL, 0, 1);
        char *ps = LAUNCHERgetProxyString();
        proxyText = ps ? ps : "";
        free(ps);
        return r;
    }
    // A launched session whose engine does not run; more: the proxy manager's state keys.
    void session(const std::string &more = "")
    {
        frontEnd();
        startPM(more);
        ASSERT_EQ(login(), 1) << cms.back()->peer().error() << UTILSgetLastErrorMsg();
        ASSERT_EQ(launch(), 1) << UTILSgetLastErrorMsg() << pm->peer().error();
        ASSERT_EQ(proxyText, std::string(LXPMGetHostname(CONNmngrGetProxyObj())) + ":3");
        EXPECT_EQ(startedShare, "");
        EXPECT_EQ(sessionState(), "own 1 cm 1 pm 1 edit 1");
    }
    // The connection manager pointed at a server, its connection dropped: the next command
    // that needs the server logs in there.
    static void pointAt(const std::string &host, int port)
    {
        onMain([&] {
            CONNmngrDropCM();
            CONNmngrSetConnInfo(host.c_str(), port, "alice", "pw1");
        });
    }
    static bool loggedIn(harness::ConnServer &cm) { return !events(cm.peer(), "request").empty(); }
};

// ---- the menu tree and its sensitivity ----

struct MenuRow {
    const char *menu;  // the registered menu it is in, NULL: the menu bar
    const char *label;
    const char *name;
    const char *submenu;
    char kind;  // 'p' plain, 'c' check, 'i' image, 's' separator
    const char *stock;
};

const MenuRow kTree[] = {
    {NULL, "_File", "mniFile", "mnuFile", 'p', NULL},
    {"mnuFile", "View _Log", "mniLog", "mnuLog", 'p', NULL},
    {"mnuLog", "_Client Log", "itmClientLog", NULL, 'p', NULL},
    {"mnuLog", "_Proxy Log", "itmProxyLog", NULL, 'p', NULL},
    {"mnuFile", NULL, "sepFile", NULL, 's', NULL},
    {"mnuFile", "_Proxy Files...", "itmProxyFiles", NULL, 'p', NULL},
    {"mnuFile", "_Server Files...", "itmServerFiles", NULL, 'p', NULL},
    {"mnuFile", NULL, "sepQuit", NULL, 's', NULL},
    {"mnuFile", "E_xit", "itmQuit", NULL, 'i', "gtk-quit"},
    {NULL, "Sess_ion", "mniSession", "mnuSession", 'p', NULL},
    {"mnuSession", "_Suspend", "itmSuspend", NULL, 'p', NULL},
    {"mnuSession", "S_hare", "mniShare", "mnuShare", 'p', NULL},
    {"mnuShare", "_Enable", "itmShareEnable", NULL, 'c', NULL},
    {"mnuShare", "_Grab Input", "itmShareGrab", NULL, 'c', NULL},
    {"mnuShare", "Manage Share _List...", "itmShareEdit", NULL, 'p', NULL},
    {NULL, "_Tools", "mniTools", "mnuTools", 'p', NULL},
    {"mnuTools", "_Xdeskset...", "itmXdeskset", NULL, 'p', NULL},
    {"mnuTools", "Xrunspec _Manager...", "itmXrunspec", NULL, 'p', NULL},
    {"mnuTools", "_New X Application...", "itmNewXApp", NULL, 'p', NULL},
    {"mnuTools", "Start _Trace", "itmTrace", NULL, 'p', NULL},
    {"mnuTools", "Insert Trace _Comment...", "itmTraceComment", NULL, 'p', NULL},
    {"mnuTools", NULL, "sepTrace", NULL, 's', NULL},
    {"mnuTools", "X Server _Reset", "itmXReset", NULL, 'p', NULL},
    {NULL, "_Help", "mniHelp", "mnuHelp", 'p', NULL},
    {"mnuHelp", "_Contents", "itmHelp", NULL, 'i', "gtk-help"},
    {"mnuHelp", NULL, "sepManager", NULL, 's', NULL},
    {"mnuHelp", "_About Tolvar Vimora Client...", "itmAbout", NULL, 'p', NULL},
};

TEST_F(MainCommands, MenuTree)
{
    std::vector<std::string> faults;
    int result = runMain(&record, [&] {
        ASSERT_NE(mainWindow(), 0u);
        onMain([&] {
            GtkWidget *main = GUIgetMainWindow();
            GtkWidget *bar = lookup_widget(main, "mnbMain");
            GtkWidget *prev = NULL;
            for (const MenuRow &r : kTree) {
                GtkWidget *w = lookup_widget(main, r.name);
                if (!w) {
                    faults.push_back(std::string(r.name) + " missing");
                    continue;
                }
                GtkWidget *into = r.menu ? lookup_widget(main, r.menu) : bar;
                if (gtk_widget_get_parent(w) != into)
                    faults.push_back(std::string(r.name) + " not in " + (r.menu ? r.menu : "the bar"));
                // In this order within its menu (the Tools separator before the trace may sit between).
                if (prev && gtk_widget_get_parent(prev) == into) {
                    GList *kids = gtk_container_get_children(GTK_CONTAINER(into));
                    if (g_list_index(kids, prev) >= g_list_index(kids, w))
                        faults.push_back(std::string(r.name) + " out of order");
                    g_list_free(kids);
                }
                prev = w;
                bool sep = GTK_IS_SEPARATOR_MENU_ITEM(w);
                if ((r.kind == 's') != sep || (r.kind == 'c') != (bool)GTK_IS_CHECK_MENU_ITEM(w) ||
                    (r.kind == 'i') != (bool)GTK_IS_IMAGE_MENU_ITEM(w))
                    faults.push_back(std::string(r.name) + " of another kind");
                if (sep && GTK_WIDGET_SENSITIVE(w))
                    faults.push_back(std::string(r.name) + " sensitive");
                if (r.label && (!GTK_IS_MENU_ITEM(w) || !gtk_menu_item_get_label(GTK_MENU_ITEM(w)) ||
                                strcmp(gtk_menu_item_get_label(GTK_MENU_ITEM(w)), r.label) != 0))
                    faults.push_back(std::string(r.name) + " labelled otherwise");
                if (r.submenu && gtk_menu_item_get_submenu(GTK_MENU_ITEM(w)) != lookup_widget(main, r.submenu))
                    faults.push_back(std::string(r.name) + " without " + r.submenu);
                if (r.stock) {
                    GtkWidget *img = gtk_image_menu_item_get_image(GTK_IMAGE_MENU_ITEM(w));
                    gchar *stock = NULL;
                    if (img && GTK_IS_IMAGE(img))
                        gtk_image_get_stock(GTK_IMAGE(img), &stock, NULL);
                    if (!stock || strcmp(stock, r.stock) != 0 ||
                        img != lookup_widget(main, r.kind == 'i' && !strcmp(r.name, "itmQuit") ? "imgQuit" : "imgHelp"))
                        faults.push_back(std::string(r.name) + " without its image");
                }
            }
            // F1 is shown on Help, Contents.
            bool f1 = false;
            GList *closures = gtk_widget_list_accel_closures(lookup_widget(main, "itmHelp"));
            for (GList *c = closures; c; c = c->next) {
                GtkAccelGroup *group = gtk_accel_group_from_accel_closure((GClosure *)c->data);
                GtkAccelKey *key = group ? gtk_accel_group_find(group, [](GtkAccelKey *, GClosure *cl, gpointer want) {
                    return cl == want ? TRUE : FALSE;
                }, c->data) : NULL;
                f1 = f1 || (key && key->accel_key == GDK_F1 && key->accel_mods == 0 &&
                            (key->accel_flags & GTK_ACCEL_VISIBLE));
            }
            g_list_free(closures);
            if (!f1)
                faults.push_back("F1 not shown");
        });
        endMain();
    });
    EXPECT_EQ(result, 0);
    for (const std::string &f : faults)
        ADD_FAILURE() << f;
}

// One state of the session and the items that are then insensitive (of kChecked).
struct SensitivityRow {
    const char *what;
    int own, cm, pm, sharingAllowed, enableSharing, trace, traceInitOn, suspend, serverReset, canEditXrunspec;
    const char *insensitive;
    const char *active;  // the check items that are on
};

const char *const kChecked[] = {"mniLog", "itmClientLog", "itmProxyLog", "itmProxyFiles", "itmServerFiles",
                                "itmQuit", "itmSuspend", "mniShare", "itmShareEnable", "itmShareGrab",
                                "itmShareEdit", "mniTools", "itmXdeskset", "itmXrunspec", "itmNewXApp",
                                "itmTrace", "itmTraceComment", "itmXReset", "itmHelp", "itmAbout"};

const SensitivityRow kOwnRows[] = {
    {"own, without the PM", 1, 1, 0, 1, 0, 1, 0, 1, 1, 1,
     "mniLog itmProxyFiles itmServerFiles itmSuspend itmShareGrab itmTrace itmTraceComment", ""},
    {"own, without the CM", 1, 0, 1, 1, 1, 1, 0, 1, 1, 1,
     "mniShare itmShareEnable itmShareGrab itmShareEdit itmXdeskset itmXrunspec itmNewXApp itmTraceComment", ""},
    {"own, nothing allowed", 1, 1, 1, 0, 0, 0, 0, 0, 0, 0,
     "itmSuspend mniShare itmShareEnable itmShareGrab itmShareEdit itmNewXApp itmTrace itmTraceComment itmXReset", ""},
    {"own, everything on", 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, "itmShareGrab", "itmShareEnable"},
};
const SensitivityRow kJoinedRow = {
    "joined, logging off", 0, 1, 1, 1, 1, 1, 0, 1, 1, 1,
    "mniLog itmClientLog itmProxyFiles itmServerFiles itmSuspend itmShareEnable itmShareGrab itmShareEdit mniTools "
    "itmTraceComment",
    "itmShareEnable"};

// The session configuration of a row (its connections and right are made real by reach).
void applyRow(const SensitivityRow &r)
{
    XdesksetRecord *x = XDESKSETget();
    x->SharingAllowed = r.sharingAllowed, x->EnableSharing = r.enableSharing, x->Trace = r.trace;
    x->TraceInitOn = r.traceInitOn, x->SuspendResumeAllowed = r.suspend, x->EnableSuspendResume = r.suspend;
    x->ServerReset = r.serverReset;
}

std::string rowState(const SensitivityRow &r)
{
    return "own " + std::to_string(r.own) + " cm " + std::to_string(r.cm) + " pm " + std::to_string(r.pm) +
           " edit " + std::to_string(r.canEditXrunspec);
}

// The insensitive and the active items as the window shows them.
void readItems(std::string *insensitive, std::string *active)
{
    onMain([&] {
        for (const char *name : kChecked) {
            GtkWidget *w = mainItem(name);
            if (w && !GTK_WIDGET_SENSITIVE(w))
                *insensitive += std::string(insensitive->empty() ? "" : " ") + name;
            if (w && GTK_IS_CHECK_MENU_ITEM(w) && gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(w)))
                *active += std::string(active->empty() ? "" : " ") + name;
        }
    });
}

TEST_F(MainCommands, SensitivityOwnAndJoinedLoggingOnAndOff)
{
    // The own rows in turn: logged in without a session (no PM); the session launched and the
    // CM connection dropped; logins without and with the right to edit Xrunspecs.
    frontEnd();
    startPM();
    ASSERT_EQ(login(), 1) << UTILSgetLastErrorMsg();
    CONFIGsetLogging(1);
    applyRow(kOwnRows[0]);
    auto reach = [&](const SensitivityRow &r) {
        if (r.pm && !CONNmngrConnectedToPM()) {
            EXPECT_EQ(launch(), 1) << UTILSgetLastErrorMsg();
        }
        if (r.cm && (!CONNmngrConnectedToCM() || CONNmngrUserCanEditXrunspec() != r.canEditXrunspec)) {
            EXPECT_EQ(login(r.canEditXrunspec ? kPerms : kPermsNoXrunspec), 1) << UTILSgetLastErrorMsg();
        }
        if (!r.cm && CONNmngrConnectedToCM())
            CONNmngrDropCM();
    };
    std::string trace;
    int result = runMain(&record, [&] {
        ASSERT_NE(mainWindow(), 0u);
        for (const SensitivityRow &r : kOwnRows) {
            std::string state;
            onMain([&] {
                reach(r);
                state = sessionState();
                applyRow(r);
                initialUpdate();
            });
            EXPECT_EQ(state, rowState(r)) << r.what;
            std::string insensitive, active;
            readItems(&insensitive, &active);
            EXPECT_EQ(insensitive, r.insensitive) << r.what;
            EXPECT_EQ(active, r.active) << r.what;
        }
        onMain([&] { trace = gtk_menu_item_get_label(GTK_MENU_ITEM(mainItem("itmTrace"))); });
        endMain();
    });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(trace, "Stop _Trace");  // a trace that is on from the start
    EXPECT_EQ(cms.size(), 3u);
    EXPECT_EQ(startedShare, "");

    // A joined session, the log off in the configuration: the join through the CM and the PM.
    CONNmngrResetForTest();
    LAUNCHERresetForTest();
    CONFIGsetLogging(0);
    frontEnd();
    startPM(R"("join": {"share": "SHR7", "participate": true})");
    cmState = R"("shareable": [{"display": 7, "node": ""}])";
    ASSERT_EQ(login(), 1) << UTILSgetLastErrorMsg();
    ASSERT_EQ(LAUNCHERjoinSession("127.0.0.1:7"), 1) << UTILSgetLastErrorMsg() << pm->peer().error();
    EXPECT_EQ(startedShare, "SHR7");
    EXPECT_EQ(sessionState(), rowState(kJoinedRow));
    EXPECT_EQ(cms.back()->served(24, 3).size(), 1u);
    EXPECT_EQ(pm->served(20, 38).size(), 1u);
    applyRow(kJoinedRow);
    result = runMain(&record, [&] {
        ASSERT_NE(mainWindow(), 0u);
        std::string insensitive, active;
        readItems(&insensitive, &active);
        EXPECT_EQ(insensitive, kJoinedRow.insensitive) << kJoinedRow.what;
        EXPECT_EQ(active, kJoinedRow.active) << kJoinedRow.what;
        endMain();
    });
    EXPECT_EQ(result, 0);
}

// ---- the commands that open windows: the pending dialog and its follow-up ----

TEST_F(MainCommands, WindowsBecomeThePendingDialog)
{
    version = "[13,7,5,0]";  // a server without suspend descriptions
    session(R"("spool": {"job.ps": "%!PS"}, "proxy_files": {"twebhost.log": "log"})");
    record.xrunspecName = strdup("apps.xrs");
    record.xrunspecShared = 1;
    struct Case {
        const char *item;
        int kind;
        const char *opened;  // the window it opens (a stand-in's title), "" for the files dialog
        int answer;
        int kindAfter;
        bool login;  // it needs the server: a login where the connection was dropped
    };
    const Case cases[] = {
        {"itmXrunspec", 2, "manager(apps.xrs,1,1,1)", 2, 0, true},
        {"itmNewXApp", 3, "xrunspec((none),0,1,1)", 2, 3, true},
        {"itmXdeskset", 4, "xdeskset(proj.cfg,1,1,1)", 2, 0, true},
        {"itmShareEdit", 5, "sharelist(,0,1)", 2, 0, true},
        {"itmProxyFiles", 6, "", 0, 6, false},
        {"itmServerFiles", 7, "", 0, 7, false},
    };
    Listener silent;
    ASSERT_NE(silent.port, 0);
    int result = runMain(&record, [&] {
        ASSERT_NE(mainWindow(), 0u);
        std::string logins;
        for (const Case &c : cases) {
            harness::ConnServer *next = c.login ? &cmServer() : nullptr;
            pointAt(next ? next->host() : "127.0.0.1", next ? next->port() : silent.port);
            size_t before = 0;
            onMain([&] { before = opened.size(); });
            activate(c.item);
            if (next ? loggedIn(*next) : silent.attempted())
                logins += std::string(c.item) + " ";
            GtkWidget *dialog = NULL;
            EXPECT_EQ(pendingKind(&dialog), c.kind) << c.item;
            GtkWidget *want = NULL;
            std::string what;
            onMain([&] {
                if (*c.opened && opened.size() == before + 1)
                    want = opened.back().window, what = opened.back().what;
                else if (!*c.opened)
                    want = SPOOLDLGgetDialog();
            });
            EXPECT_EQ(what, c.opened) << c.item;
            ASSERT_NE(want, nullptr) << c.item;
            EXPECT_EQ(dialog, want) << c.item;
            if (*c.opened)
                onMain([&] { closeStandIn(want, c.answer); });
            else
                onMain([&] { gtk_widget_destroy(want); });
            EXPECT_EQ(pendingKind(), c.kindAfter) << c.item;
        }
        EXPECT_EQ(logins, "itmXrunspec itmNewXApp itmXdeskset itmShareEdit ");  // the four that need the server

        // A window that does not open leaves nothing pending: proxy messages are kept and the
        // XDMCP chooser shown again.
        onMain([] { refuseToOpen = true; });
        for (const char *item : {"itmXrunspec", "itmNewXApp", "itmXdeskset", "itmShareEdit"}) {
            harness::ConnServer &next = cmServer();
            pointAt(next.host(), next.port());
            activate(item);
            EXPECT_EQ(pendingKind(), 0) << item;
        }
        onMain([] { refuseToOpen = false; });

        // The Xdeskset sheet answering 1 asks for the reset; No ends it.
        harness::ConnServer &again = cmServer();
        pointAt(again.host(), again.port());
        activate("itmXdeskset");
        GtkWidget *sheet = NULL;
        ASSERT_EQ(pendingKind(&sheet), 4);
        EXPECT_TRUE(loggedIn(again));
        onMain([&] { closeStandIn(sheet, 1); });
        unsigned long box = waitBox("Option changes will not take effect until a server reset or restart.");
        ASSERT_NE(box, 0u);
        EXPECT_EQ(pendingKind(), 8);
        EXPECT_TRUE(closeWith(box, "btnSecond"));
        EXPECT_EQ(pendingKind(), 0);

        // Suspend without the description dialog: the question, No ends it.
        activate("itmSuspend");
        box = waitBox("Are you sure that you want to suspend this session and exit?");
        ASSERT_NE(box, 0u);
        EXPECT_EQ(pendingKind(), 10);
        EXPECT_TRUE(closeWith(box, "btnSecond"));
        EXPECT_EQ(pendingKind(), 0);

        // New X Application without the right (a login that did not give it): no login, no window.
        int edit = -1;
        onMain([&] {
            login(kPermsNoXrunspec);
            edit = CONNmngrUserCanEditXrunspec();
        });
        EXPECT_EQ(edit, 0);
        pointAt("127.0.0.1", silent.port);
        size_t before = 0, after = 0;
        onMain([&] { before = opened.size(); });
        activate("itmNewXApp");
        onMain([&] { after = opened.size(); });
        EXPECT_EQ(after, before);
        EXPECT_FALSE(silent.attempted());
        EXPECT_EQ(pendingKind(), 0);

        // A login that fails: its text in a box, no window.
        int closed = harness::closed_port();
        pointAt("127.0.0.1", closed);
        post([] { gtk_menu_item_activate(GTK_MENU_ITEM(mainItem("itmShareEdit"))); });
        box = waitBox("Failed to connect to host 127.0.0.1:" + std::to_string(closed) + ".");
        ASSERT_NE(box, 0u);
        EXPECT_TRUE(closeWith(box, "btnOK"));
        onMain([&] { after = opened.size(); });
        EXPECT_EQ(after, before);
        EXPECT_EQ(pendingKind(), 0);
        endMain();
    });
    EXPECT_EQ(result, 0);
}

// Tools -> Xdeskset opens the record's file by its identity, as the connection window kept it
// for a listed file (each beside the group file a split of its text would name); a text alone
// (command line, document) is read as "name@group"; an identity that no longer names the
// record's text (the text set since) counts no more.
TEST_F(MainCommands, XdesksetOpensTheRecordsFileByItsIdentity)
{
    session();
    moreFiles = R"J(, "-,p,x.cfg@team.cfg": "", "team.cfg,e,x.cfg": "", "-,p,r\u00e9s@t(1).cfg": "",)J"
                R"J( "t(1).cfg,e,r\u00e9s": "", "-,p,b(1)@c.cfg": "", "c.cfg,e,b(1)": "",)J"
                R"J( ",p,o.cfg@team.cfg": "", "team.cfg,e,o.cfg": "", "-,p,a.cfg,b.cfg": "", "-,p,a.cfg": "")J";
    struct Row {
        const char *what, *text, *own, *group;
        int shared;
        const char *read;  // the file the sheet reads
    };
    // As the server's log writes it (a Latin-1 byte as its code point).
    auto logged = [](const char *key) {
        std::string out = "\"";
        for (const char *c = key; *c; c++) {
            char u[8];
            snprintf(u, sizeof u, "\\u%04x", (unsigned char)*c);
            out += *c == '\\' ? std::string("\\\\") : (unsigned char)*c < 0x80 ? std::string(1, *c) : std::string(u);
        }
        return out + ",,\"";
    };
    auto set = [](char **field, const char *text) {
        free(*field);
        *field = text ? strdup(text) : NULL;
    };
    const Row rows[] = {
        {"shared", "x.cfg@team.cfg", "x.cfg@team.cfg", NULL, 1, "-,p,x.cfg@team.cfg"},
        {"group", "x.cfg@team.cfg", "x.cfg", "team.cfg", 1, "team.cfg,e,x.cfg"},
        {"shared latin-1", "r\xe9s@t(1).cfg", "r\xe9s@t(1).cfg", NULL, 1, "-,p,r\xe9s@t(1).cfg"},
        {"group latin-1", "r\xe9s@t(1).cfg", "r\xe9s", "t(1).cfg", 1, "t(1).cfg,e,r\xe9s"},
        {"shared with (", "b(1)@c.cfg", "b(1)@c.cfg", NULL, 1, "-,p,b(1)@c.cfg"},
        {"own", "o.cfg@team.cfg", "o.cfg@team.cfg", NULL, 0, ",p,o.cfg@team.cfg"},
        {"shared with ',' (listed escaped)", "a.cfg\\,b.cfg", "a.cfg\\,b.cfg", NULL, 1, "-,p,a.cfg\\,b.cfg"},
        {"text alone", "x.cfg@team.cfg", NULL, NULL, 1, "team.cfg,e,x.cfg"},
        {"identity of an older text", "x.cfg@team.cfg", "old.cfg", "team.cfg", 1, "team.cfg,e,x.cfg"},
    };
    editorsInstall();
    int result = runMain(&record, [&] {
        ASSERT_NE(mainWindow(), 0u);
        for (const Row &row : rows) {
            SCOPED_TRACE(row.what);
            harness::ConnServer &next = cmServer();
            pointAt(next.host(), next.port());
            onMain([&] {
                set(&record.xdesksetName, row.text);
                set(&record.xdesksetOwn, row.own);
                set(&record.xdesksetGroup, row.group);
                record.xdesksetShared = row.shared;
            });
            activate("itmXdeskset");
            GtkWidget *sheet = NULL;
            EXPECT_EQ(pendingKind(&sheet), 4);
            EXPECT_NE(sheet, nullptr);
            if (sheet)
                onMain([&] { gtk_widget_destroy(sheet); });
            std::string reads;
            for (const harness::Served &r : next.served(25))
                reads += r.fields + "\n";
            EXPECT_NE(reads.find(logged(row.read)), std::string::npos) << reads;
        }
        endMain();
    });
    sessionInstallEditorProcs(&kEditors);
    EXPECT_EQ(result, 0);
}

// ---- the commands that go to the engine and the connection server ----

TEST_F(MainCommands, TraceGrabSharingAndReset)
{
    // The session proxy the real engine runs against, held open until the file "go" exists,
    // then quitting.
    proxy.reset(new harness::LxpmPeer(
        tmp, "proxy",
        R"({"op": "front_end", "key": "PK"}, {"op": "setup", "key": "SK"},)"
        R"( {"op": "negotiate", "first": "continue", "second": "accept"}, {"op": "pause", "mark": "run", "file": ")" +
            tmp.file("go") + R"(", "timeout": 120}, {"op": "send", "opcode": 50, "body_hex": ""},)" +
            R"( {"op": "expect_close", "timeout": 40})",
        kPmHost, 0, "session-proxy", true));
    startPM(R"("reset": ["XDESKSET", [["ServerReset", "1"], ["EnableSharing", "1"], ["SharingAllowed", "1"]]])");
    // Each sharing switch is answered late: the proxy must have the new state by then.
    cmState = R"("sharing": {"127.0.0.2,3": 0}, "inject": {"20,36": 131}, "delay": {"20,36": 1.5})";
    ASSERT_EQ(login(), 1) << UTILSgetLastErrorMsg();
    harness::ConnServer &cm = *cms.back();
    LAUNCHERsetEngineStart(nullptr);
    ASSERT_EQ(launch(), 1) << UTILSgetLastErrorMsg() << pm->peer().error();
    std::string comment = "mark <b>%s";
    int result = runMain(&record, [&] {
        unsigned long id = mainWindow();
        ASSERT_NE(id, 0u);
        // Start, then stop the trace; the comment item follows the label.
        auto traceState = [&] {
            std::string s;
            onMain([&] {
                s = std::string(gtk_menu_item_get_label(GTK_MENU_ITEM(mainItem("itmTrace")))) +
                    (GTK_WIDGET_SENSITIVE(mainItem("itmTraceComment")) ? " comment" : "");
            });
            return s;
        };
        EXPECT_EQ(traceState(), "Start _Trace");
        activate("itmTrace");
        EXPECT_EQ(traceState(), "Stop _Trace comment");
        activate("itmTraceComment");
        HookWidget edt;
        ASSERT_TRUE(hook->wait_widget("edtReply", &edt));
        EXPECT_TRUE(harness::click_widget(edt));
        EXPECT_TRUE(harness::type_in(edt.window, comment));
        EXPECT_TRUE(hook->wait_for([&](const HookSnapshot &s) {
            const HookWidget *e = s.widget("edtReply", edt.window);
            return e && e->text == comment;
        }));
        EXPECT_TRUE(closeWith(edt.window, "btnOK"));
        activate("itmTrace");
        EXPECT_EQ(traceState(), "Start _Trace");

        // The proxy's single-window signal decides the presentation the display core asks for,
        // over the session's multiple-window setting.
        XDESKSETget()->MultipleWindowMode = 1;
        for (int on : {1, 0}) {
            raise_signal(SIG_SINGLE_WINDOW, on, 0, 0, 0, 0, 0);
            EXPECT_TRUE(hook->wait_for([&](const HookSnapshot &) { return effectiveSingleWindowMode() == on; }))
                << on;
        }
        XDESKSETget()->MultipleWindowMode = 0;

        // The grab, once a token made the item usable.
        raise_signal(SIG_TOKEN, 3, 0, 0, 0, 0, 0);
        EXPECT_TRUE(hook->wait_for([](const HookSnapshot &s) {
            const HookWidget *g = s.widget("itmShareGrab");
            return g && g->sensitive;
        }));
        activate("itmShareGrab");
        activate("itmShareGrab");

        // Sharing on, refused (131): the box, the proxy set back, the check off again.
        post([] { gtk_menu_item_activate(GTK_MENU_ITEM(mainItem("itmShareEnable"))); });
        unsigned long box = waitBox("");
        ASSERT_NE(box, 0u);
        HookSnapshot s = hook->read();
        for (const auto &w : s.widgets) {
            if (w.window == box && w.name == "lblMessage") {
                EXPECT_NE(w.text.find("permission"), std::string::npos) << w.text;
            }
        }
        EXPECT_TRUE(closeWith(box, "btnOK"));
        std::string insensitive, active;
        readItems(&insensitive, &active);
        EXPECT_EQ(active, "");
        EXPECT_EQ(XDESKSETget()->EnableSharing, 0);
        // Sharing on, granted.
        activate("itmShareEnable");
        readItems(&insensitive, &active);
        EXPECT_EQ(active, "itmShareEnable");
        EXPECT_EQ(XDESKSETget()->EnableSharing, 1);
        EXPECT_EQ(bAreSharing, 1);

        // X server reset: No sends nothing; Yes, the proxy manager's reset, then the engine's.
        XDESKSETget()->ServerReset = 0;
        activate("itmXReset");
        box = waitBox("A server reset will terminate all X clients. Reset anyway?");
        ASSERT_NE(box, 0u);
        EXPECT_TRUE(closeWith(box, "btnSecond"));
        EXPECT_EQ(pendingKind(), 0);
        activate("itmXReset");
        box = waitBox("A server reset will terminate all X clients. Reset anyway?");
        ASSERT_NE(box, 0u);
        EXPECT_EQ(pendingKind(), 8);
        EXPECT_TRUE(closeWith(box, "btnFirst"));
        EXPECT_EQ(pendingKind(), 0);

        // Without a proxy-manager connection (a new one that could not be made) there is no
        // node: nothing goes out and the check stays as set.
        int made = -1;
        onMain([&] { made = CONNmngrCreatePM(("127.0.0.2:" + std::to_string(harness::closed_port(kPmHost))).c_str()); });
        EXPECT_EQ(made, 128);
        activate("itmShareEnable");
        active.clear();
        readItems(&insensitive, &active);
        EXPECT_EQ(active, "");
        EXPECT_EQ(XDESKSETget()->EnableSharing, 1);

        harness::write_file(tmp.file("go"), "");
        hook->wait_gone("MainWnd", 40000);
    });
    EXPECT_EQ(result, 3);
    engine_shutdown();
    EXPECT_TRUE(proxy->finish()) << proxy->log() << proxy->error();
    std::vector<std::string> up = upstreamLog(*proxy);
    std::vector<std::string> want = {"31", "35:1", "35:1", "35:0:" + comment, "32", "38:5", "38:6", "38:17", "38:7",
                                     "38:17", "30"};
    EXPECT_EQ(up, want) << proxy->log();
    // The share-state messages the proxy had when each switch was answered.
    std::vector<int> shareSeen;
    for (const std::string &l : events(cm.peer(), "served")) {
        if (field(l, "code") != "36")
            continue;
        int n = 0;
        for (const std::string &u : events(*proxy, "upstream")) {
            std::string e = upstreamEntry(u);
            n += (e == "38:17" || e == "38:7") && harness::LxpmPeer::time_of(u) < harness::LxpmPeer::time_of(l);
        }
        shareSeen.push_back(n);
    }
    EXPECT_EQ(shareSeen, (std::vector<int>{1, 3})) << "a sharing switch reached the server before the proxy";
    // The server saw the two switches and the proxy manager the reset; the reset's
    // configuration was read.
    std::vector<std::string> served;
    for (const harness::Served &r : cm.served(20, 36))
        served.push_back("20,36 " + r.fields + " " + std::to_string(r.status));
    for (const harness::Served &r : pm->served(20, 2))
        served.push_back("20,2 " + r.fields + " " + std::to_string(r.status));
    EXPECT_EQ(served, (std::vector<std::string>{R"(20,36 ["127.0.0.2", 3, 1] 131)", R"(20,36 ["127.0.0.2", 3, 1] 1)",
                                                "20,2 [] 1"}));
    EXPECT_EQ(XDESKSETget()->ServerReset, 1);
}

// ---- the keyboard paths and the logs ----

std::vector<std::string> pages()
{
    std::vector<std::string> out;
    std::istringstream in(harness::read_file(bin->file("pages")));
    std::string line;
    while (std::getline(in, line))
        out.push_back(line);
    return out;
}

bool waitPages(size_t n)
{
    for (int i = 0; i < 200 && pages().size() < n; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return pages().size() >= n;
}

bool tempHolds(const std::string &name)
{
    struct stat st;
    return stat((std::string(CONFIGgetUserTempDir()) + "/" + name).c_str(), &st) == 0;
}

TEST_F(MainCommands, KeyboardPathsHelpAndClientLog)
{
    session(R"("spool": {"job.ps": "%!PS"})");
    const std::string logFile = LOGgetLogFile() ? LOGgetLogFile() : "";
    ASSERT_NE(harness::read_file(logFile).find("Start of log"), std::string::npos) << logFile;
    int result = runMain(&record, [&] {
        unsigned long id = mainWindow();
        ASSERT_NE(id, 0u);
        // Alt+F, S: the server files.
        HookWidget dlg;
        ASSERT_TRUE(keysUntil(id, {"alt+f", "s"}, "SpoolFilesDlg", &dlg));
        EXPECT_EQ(pendingKind(), 7);
        EXPECT_TRUE(closeWith(dlg.window, "btnClose"));
        // The same by the mouse.
        ASSERT_TRUE(clickMenu("mniFile", "itmServerFiles", "SpoolFilesDlg", &dlg));
        EXPECT_EQ(pendingKind(), 7);
        // The menu gone, its items show no more: a click's retry waits for the menu again.
        EXPECT_TRUE(hook->wait_for([](const HookSnapshot &s) {
            const HookWidget *m = s.widget("mnuFile"), *it = s.widget("itmServerFiles");
            return m && !m->visible && it && !it->visible;
        }));
        EXPECT_TRUE(closeWith(dlg.window, "btnClose"));
        // F1: the help page in the browser.
        for (int i = 0; i < 3 && pages().empty(); i++) {
            harness::key_in(id, "F1");
            if (unsigned long box = waitBox("", 4000))
                closeWith(box, "btnOK");  // no help map in this installation
            waitPages(1);
        }
        ASSERT_EQ(pages().size(), 1u);
        EXPECT_EQ(pages()[0].rfind("file:///", 0), 0u) << pages()[0];
        // Alt+F, L, C: the client log.
        for (int i = 0; i < 3 && pages().size() < 2; i++) {
            harness::key_in(id, "alt+f");
            harness::key_in(id, "l");
            harness::key_in(id, "c");
            waitPages(2);
        }
        ASSERT_EQ(pages().size(), 2u);
        EXPECT_EQ(pages()[1], "file:///" + logFile.substr(1));
        // Alt+H, A: the about box.
        HookWidget about;
        ASSERT_TRUE(keysUntil(id, {"alt+h", "a"}, "AboutDlg", &about));
        for (int i = 0; i < 3 && !windowGone(about.window); i++)
            harness::key_in(about.window, "alt+F4");
        EXPECT_TRUE(windowGone(about.window));
        // Alt+F, X: the close question; Cancel keeps the session.
        HookWidget q;
        ASSERT_TRUE(keysUntil(id, {"alt+f", "x"}, "lblMessage", &q));
        EXPECT_NE(q.text.find("This will end your X Window session on " + proxyText), std::string::npos) << q.text;
        EXPECT_TRUE(closeWith(q.window, "btnThird"));
        EXPECT_NE(mainWindow(), 0u);
        endMain();
    });
    EXPECT_EQ(result, 0);
}

// A proxy manager of its own script: the launch and the requests of count, then the download
// stream on a second connection, then the end (close: the connection closed by the server;
// else every further request answered until the client closes).
std::string pmScript(const std::string &serves, const std::string &files, bool close)
{
    return harness::step_handshake() + "," + serves + R"(,{"op":"second_connection","steps":[)" +
           harness::step_handshake() + R"(,{"op":"serve_stream","auth":"AUTH","files":)" + files + "}]}," +
           (close ? R"({"op":"close"})" : R"({"op":"serve","until_close":true,"timeout":120})");
}

std::string serveCount(int count, const std::string &state)
{
    return R"({"op":"serve","count":)" + std::to_string(count) + R"(,"timeout":120,"state":{)" + state + "}}";
}

TEST_F(MainCommands, ProxyLogShownThenRemoved)
{
    // A two-byte character across offset 253.
    std::string body;
    for (int i = 0; body.size() < 253; i++)
        body += "line " + std::to_string(i) + " of the proxy log\n";
    body.resize(253);
    body += "\xc3\xa9 tail\n";
    std::string listed = R"("proxy_files": {"twebhost.log": {"kind": "l", "body": ")" + jsonBytes(body) + R"("}})";
    frontEnd();
    // The launch, the list and the log's download; then the server closes the connection.
    pmPeer.reset(new harness::LxpmPeer(
        tmp, "pm",
        pmScript(serveCount(3, proxyState(proxy->port(), proxy->told()) + ", " + listed),
                 R"([["l", "twebhost.log", ")" + jsonBytes(body) + R"("]])", true),
        kPmHost));
    ASSERT_EQ(login(), 1) << UTILSgetLastErrorMsg();
    ASSERT_EQ(launch(), 1) << UTILSgetLastErrorMsg() << pmPeer->error();
    std::string shown;
    bool whileShown = false;
    int result = runMain(&record, [&] {
        ASSERT_NE(mainWindow(), 0u);
        post([] { gtk_menu_item_activate(GTK_MENU_ITEM(mainItem("itmProxyLog"))); });
        HookWidget text;
        ASSERT_TRUE(hook->wait_widget("txtEditor", &text, "", 30000));
        hook->wait_for([&](const HookSnapshot &s) {
            const HookWidget *t = s.widget("txtEditor", text.window);
            return t && t->text == body;
        });
        shown = hook->read().widget("txtEditor", text.window)->text;
        whileShown = tempHolds("twebhost.log");
        EXPECT_TRUE(closeWith(text.window, "btnCancel"));

        // A list that cannot be had (the connection closed by the server): its text; nothing
        // downloads.
        EXPECT_TRUE(pmPeer->finish()) << pmPeer->log() << pmPeer->error();
        post([] { gtk_menu_item_activate(GTK_MENU_ITEM(mainItem("itmProxyLog"))); });
        unsigned long box = waitBox("Connection to the server has been lost.");
        EXPECT_NE(box, 0u);
        EXPECT_TRUE(closeWith(box, "btnOK"));
        endMain();
    });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(shown, body);
    EXPECT_TRUE(whileShown);
    EXPECT_FALSE(tempHolds("twebhost.log"));
    EXPECT_EQ(servedBy(*pmPeer), (std::vector<std::string>{"20,5 1", "20,48 1", "20,51 1"}));
    EXPECT_EQ(events(*pmPeer, "stream_request").size(), 1u);
}

TEST_F(MainCommands, ProxyLogNotListedAndListRefused)
{
    // A list without the log: the warning, nothing sent for it. Then a list refused with
    // another status: the log is still asked for.
    frontEnd();
    pmPeer.reset(new harness::LxpmPeer(
        tmp, "pm",
        pmScript(serveCount(2, proxyState(proxy->port(), proxy->told()) + R"(, "proxy_files": {"other.txt": "x"})") + "," +
                     serveCount(2, R"("proxy_files": {"twebhost.log": "x\n"}, "inject": {"20,48": 131})"),
                 R"([["l", "twebhost.log", "x\n"]])", false),
        kPmHost));
    ASSERT_EQ(login(), 1) << UTILSgetLastErrorMsg();
    ASSERT_EQ(launch(), 1) << UTILSgetLastErrorMsg() << pmPeer->error();
    int result = runMain(&record, [&] {
        ASSERT_NE(mainWindow(), 0u);
        post([] { gtk_menu_item_activate(GTK_MENU_ITEM(mainItem("itmProxyLog"))); });
        unsigned long box = waitBox("Unable to retrieve log file.");
        EXPECT_NE(box, 0u);
        EXPECT_TRUE(closeWith(box, "btnOK"));
        endMain();
    });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(servedBy(*pmPeer), (std::vector<std::string>{"20,5 1", "20,48 1"}));

    result = runMain(&record, [&] {
        ASSERT_NE(mainWindow(), 0u);
        post([] { gtk_menu_item_activate(GTK_MENU_ITEM(mainItem("itmProxyLog"))); });
        HookWidget text;
        EXPECT_TRUE(hook->wait_widget("txtEditor", &text, "", 30000));
        EXPECT_TRUE(closeWith(text.window, "btnCancel"));
        endMain();
    });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(servedBy(*pmPeer), (std::vector<std::string>{"20,5 1", "20,48 1", "20,48 131", "20,51 1"}));
    EXPECT_EQ(events(*pmPeer, "stream_request").size(), 1u);
    EXPECT_FALSE(tempHolds("twebhost.log"));
}

}  // namespace
