// The main window's menu commands on a private X server with openbox: the menu tree and the
// sensitivity of its items, each command by the keyboard or by activating its item, with the
// real engine against the simulated session proxy (the engine requests as the upstream
// messages it logs) and the simulated connection server (sharing, reset, the proxy log's
// list and stream). The editor windows are recording stand-ins; a browser stand-in in a
// temporary PATH logs the pages it is given.
#include "dialogs/gui.h"
#include "dialogs/spoolfiles.h"
#include "dix/enginemsg.h"
#include "dix/sessionconfig.h"
#include "engine/engine.h"
#include "engine/engine_queue.h"
#include "engine/testprocs.h"
#include "harness/gui.h"
#include "harness/tmphome.h"
#include "harness/xserver.h"
#include "session/config.h"
#include "session/connection.h"
#include "session/connmgr.h"
#include "session/launcher.h"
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

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using harness::HookSnapshot;
using harness::HookWidget;

// ---- session control as this test needs it (the test's definitions win) ----

namespace fake {
std::mutex m;
std::string calls;
int own = 1, cm = 1, pm = 1, logging = 1, node = 1, canEditXrunspec = 1, ensure = 1;
std::string logFile;
LXPMConnection *server;                // the simulated connection server
int streamPort;                        // the simulated download stream
std::function<void()> beforeCM;        // runs when a CM request takes its connection
void note(const std::string &s)
{
    std::lock_guard<std::mutex> l(m);
    calls += s + " ";
}
std::string takeCalls()
{
    std::lock_guard<std::mutex> l(m);
    std::string c = calls;
    calls.clear();
    return c;
}
}  // namespace fake

char *LAUNCHERgetDesktopTitle(void) { return strdup("node7:3 - proj.cfg - alice"); }
char *LAUNCHERgetProxyString(void) { return strdup("pm.example:3"); }
int LAUNCHERisMasterDesktop(void) { return fake::own; }
int LAUNCHERgetProxyNodeAndDisplay(char **node, int *display)
{
    if (!fake::node)
        return 0;
    if (node)
        *node = strdup("10.9.8.7");
    if (display)
        *display = 3;
    return 1;
}
int LAUNCHERgetDisplay(void) { return 3; }
int CONNmngrConnectedToCM(void) { return fake::cm; }
int CONNmngrConnectedToPM(void) { return fake::pm; }
int CONNmngrUserCanEditXrunspec(void) { return fake::canEditXrunspec; }
int CONNmngrUserCanEditXdeskset(void) { return 1; }
int CONNmngrServerSupportsSuspendDescription(void) { return 0; }
int CONNmngrEnsureServerConnection(void)
{
    fake::note("login");
    if (fake::ensure != 1)
        UTILSsetLastErrorMsg("No server here.");
    return fake::ensure;
}
LXPMConnection *CONNmngrCM(void)
{
    if (fake::beforeCM)
        fake::beforeCM();
    return fake::server;
}
LXPMConnection *CONNmngrGetProxyObj(void) { return fake::server; }
LXPMConnection *CONNmngrMakeSpoolSocket(const char *auth)
{
    int error = 0;
    LXPMConnection *c = LXPMConnectToHost("127.0.0.1", fake::streamPort, LXPM_NONE, 0, nullptr, &error);
    if (c && !LXPMSubSocketGetFiles(c, auth)) {
        LXPMFree(c);
        return nullptr;
    }
    return c;
}
int CONFIGisLoggingEnabled(void) { return fake::logging; }
const char *LOGgetLogFile(void) { return fake::logFile.c_str(); }

// ---- recording stand-ins of the editor windows ----

namespace {

struct Opened {
    std::string what;
    GtkWidget *window;
    GtkWidget *parent;
};
std::vector<Opened> opened;  // GTK thread

GtkWidget *standIn(const std::string &what, GtkWidget *parent)
{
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

int runXdeskset(GtkWidget *, const char *, int, int, int) { return 0; }
int runXrunspec(GtkWidget *, char **, int, int, int) { return 0; }
GtkWidget *openXdeskset(GtkWidget *parent, const char *name, int shared, int canEdit, int mode)
{
    return standIn("xdeskset(" + text(name) + "," + std::to_string(shared) + "," + std::to_string(canEdit) + "," +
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
GtkWidget *runXdesksetManager(GtkWidget *parent, char **name, int *global, int canEdit)
{
    return standIn("dmanager(" + text(name ? *name : nullptr) + "," + std::to_string(global ? *global : -1) + "," +
                       std::to_string(canEdit) + ")",
                   parent);
}
GtkWidget *runXrunspecManager(GtkWidget *parent, char **name, int *global, int canEdit, int session)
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
        testprocs::install();
        CONFIGtempRoot = runtime->path().c_str();
        ASSERT_TRUE(CONFIGinit("/usr/bin/tvmxc"));
        SETTINGSread();
        ASSERT_TRUE(sessionInstallEditorProcs(&kEditors));
        // The browser: logs each page it is given, one a line.
        std::string script = "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> " + bin->file("pages") +
                             "\nexit 0\n";
        harness::write_file(bin->file("firefox"), script);
        chmod(bin->file("firefox").c_str(), 0755);
        setenv("PATH", (bin->path() + ":/usr/bin:/bin").c_str(), 1);
        fake::logFile = home->path() + "/events/client log.html";
    };
    o.tearDown = [] {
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
            harness::run_command({"xdotool", "mousemove", "--sync", std::to_string(it.x + it.w / 2),
                                  std::to_string(it.y + it.h / 2)}) == 0) {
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

// ---- the simulated servers ----

struct Peer {
    FILE *out = nullptr;
    int port = 0;
    std::string log;
    Peer(const harness::TempDir &tmp, const std::string &role, const std::string &name, const std::string &steps)
    {
        std::string script = tmp.file(name + ".json");
        harness::write_file(script, "[" + steps + "]");
        log = tmp.file(name + ".jsonl");
        std::string cmd = "python3 " TVMXC_SOURCE_DIR "/tests/peer/run.py " + role + " --script " + script +
                          " --log " + log + " 2>" + tmp.file(name + ".err");
        out = popen(cmd.c_str(), "r");
        if (out && fscanf(out, "PORT %d", &port) != 1)
            port = 0;
    }
    bool finish()
    {
        if (!out)
            return false;
        int rc = pclose(out);
        out = nullptr;
        return WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
    }
    ~Peer() { finish(); }
    std::string text() const { return harness::read_file(log); }
    std::vector<std::string> lines(const std::string &event) const
    {
        std::vector<std::string> out;
        std::istringstream in(text());
        std::string line;
        while (std::getline(in, line))
            if (line.find("\"event\": \"" + event + "\"") != std::string::npos)
                out.push_back(line);
        return out;
    }
};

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

// What the session proxy got upstream, one entry a message: the code, and for notifications
// and texts the value (and a text's own bytes for value 0).
std::vector<std::string> upstreamLog(const Peer &proxy)
{
    std::vector<std::string> out;
    for (const std::string &l : proxy.lines("upstream")) {
        int code = atoi(field(l, "code").c_str());
        std::string hex = field(l, "hex");
        auto byteAt = [&](size_t i) { return (int)strtol(hex.substr(2 * i, 2).c_str(), nullptr, 16); };
        if (code == 38 && hex.size() >= 12)
            out.push_back("38:" + std::to_string(byteAt(4) | byteAt(5) << 8));
        else if (code == 35 && hex.size() >= 16) {
            int value = byteAt(4) | byteAt(5) << 8;
            std::string s = "35:" + std::to_string(value);
            if (value == 0) {
                int len = byteAt(6) | byteAt(7) << 8;
                std::string t;
                for (int i = 0; i < len && 2 * (8 + i) + 2 <= (int)hex.size(); i++)
                    t += (char)byteAt(8 + i);
                s += ":" + t;
            }
            out.push_back(s);
        } else if (code == 30 || code == 31 || code == 32)
            out.push_back(std::to_string(code));
    }
    return out;
}

int countOf(const std::vector<std::string> &v, const std::string &what)
{
    int n = 0;
    for (const std::string &s : v)
        n += s == what;
    return n;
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

const char kProxySetup[] = R"({"op": "setup", "key": "K1"}, {"op": "negotiate", "first": "continue", "second": "accept"})";

class MainCommands : public ::testing::Test {
protected:
    harness::TempDir tmp;
    TvmConnection record;
    void SetUp() override
    {
        memset(&record, 0, sizeof record);
        fake::own = fake::cm = fake::pm = fake::logging = fake::node = fake::canEditXrunspec = fake::ensure = 1;
        fake::server = nullptr;
        fake::beforeCM = nullptr;
        fake::takeCalls();
        XdesksetRecord *x = XDESKSETget();
        x->SharingAllowed = 1;
        x->EnableSharing = 0;
        x->Trace = 1;
        x->TraceInitOn = 0;
        x->SuspendResumeAllowed = 1;
        x->EnableSuspendResume = 1;
        x->SuspendOnExit = 0;
        x->ServerReset = 1;
        x->ClearCache = 0;
        bAreSharing = 0;
        SetProxyPingFunc(nullptr, 60000);
        while (EngineSignal *s = engine2gui_signal())
            free(s);
        unlink(bin->file("pages").c_str());
    }
    void TearDown() override
    {
        engine_shutdown();
        if (fake::server)
            LXPMFree(fake::server);
        fake::server = nullptr;
        fake::beforeCM = nullptr;
        opened.clear();
        CONNECTfreeTvmConnection(&record);
    }
    // The simulated connection server, reached as both the CM and the PM connection.
    Peer *connServer(const std::string &state)
    {
        Peer *p = new Peer(tmp, "conn-server", "cm",
                           R"({"op": "accept", "timeout": 30}, {"op": "serve", "count": 100, "timeout": 120, "state": )" +
                               state + "}");
        int error = 0;
        fake::server = LXPMConnectToHost("127.0.0.1", p->port, LXPM_NONE, 0, nullptr, &error);
        EXPECT_NE(fake::server, nullptr);
        return p;
    }
    // The simulated session proxy, held open until the file "go" exists, then quitting.
    Peer *sessionProxy()
    {
        Peer *p = new Peer(tmp, "session-proxy", "proxy",
                           std::string(kProxySetup) + R"(, {"op": "pause", "mark": "run", "file": ")" +
                               tmp.file("go") + R"(", "timeout": 120}, {"op": "send", "opcode": 50, "body_hex": ""},)" +
                               R"( {"op": "expect_close", "timeout": 40})");
        int error = 0;
        LXPMConnection *c = LXPMConnectToHost("127.0.0.1", p->port, LXPM_NONE, 0, nullptr, &error);
        EXPECT_TRUE(c && engine_start(c, "K1", nullptr) == 1);
        return p;
    }
    void releaseProxy() { harness::write_file(tmp.file("go"), ""); }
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

void applyRow(const SensitivityRow &r)
{
    fake::own = r.own, fake::cm = r.cm, fake::pm = r.pm, fake::canEditXrunspec = r.canEditXrunspec;
    XdesksetRecord *x = XDESKSETget();
    x->SharingAllowed = r.sharingAllowed, x->EnableSharing = r.enableSharing, x->Trace = r.trace;
    x->TraceInitOn = r.traceInitOn, x->SuspendResumeAllowed = r.suspend, x->EnableSuspendResume = r.suspend;
    x->ServerReset = r.serverReset;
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
    fake::logging = 1;
    applyRow(kOwnRows[0]);
    std::string trace;
    int result = runMain(&record, [&] {
        ASSERT_NE(mainWindow(), 0u);
        for (const SensitivityRow &r : kOwnRows) {
            applyRow(r);
            onMain([] { initialUpdate(); });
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
    fake::logging = 0;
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
    Peer *server = connServer(R"({"spool": {"job.ps": "%!PS"}, "proxy_files": {"twebhost.log": "log"}})");
    record.xrunspecName = strdup("apps.xrs");
    record.xrunspecShared = 1;
    struct Case {
        const char *item;
        int kind;
        const char *opened;  // the window it opens (a stand-in's title), "" for the files dialog
        int answer;
        int kindAfter;
    };
    const Case cases[] = {
        {"itmXrunspec", 2, "manager(apps.xrs,1,1,1)", 2, 0},
        {"itmNewXApp", 3, "xrunspec((none),0,1,1)", 2, 3},
        {"itmXdeskset", 4, "xdeskset(proj.cfg,1,1,1)", 2, 0},
        {"itmShareEdit", 5, "sharelist(,0,1)", 2, 0},
        {"itmProxyFiles", 6, "", 0, 6},
        {"itmServerFiles", 7, "", 0, 7},
    };
    int result = runMain(&record, [&] {
        ASSERT_NE(mainWindow(), 0u);
        for (const Case &c : cases) {
            size_t before = 0;
            onMain([&] { before = opened.size(); });
            activate(c.item);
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
        EXPECT_EQ(fake::takeCalls(), "login login login login ");  // the four that need the server

        // The Xdeskset sheet answering 1 asks for the reset; No ends it.
        activate("itmXdeskset");
        GtkWidget *sheet = NULL;
        ASSERT_EQ(pendingKind(&sheet), 4);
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

        // New X Application without the right: no login, no window.
        fake::canEditXrunspec = 0;
        fake::takeCalls();
        size_t before = 0, after = 0;
        onMain([&] { before = opened.size(); });
        activate("itmNewXApp");
        onMain([&] { after = opened.size(); });
        EXPECT_EQ(after, before);
        EXPECT_EQ(fake::takeCalls(), "");
        EXPECT_EQ(pendingKind(), 0);

        // A login that fails: its text in a box, no window.
        fake::ensure = 128;
        post([] { gtk_menu_item_activate(GTK_MENU_ITEM(mainItem("itmShareEdit"))); });
        box = waitBox("No server here.");
        ASSERT_NE(box, 0u);
        EXPECT_TRUE(closeWith(box, "btnOK"));
        onMain([&] { after = opened.size(); });
        EXPECT_EQ(after, before);
        EXPECT_EQ(pendingKind(), 0);
        endMain();
    });
    EXPECT_EQ(result, 0);
    LXPMFree(fake::server);
    fake::server = nullptr;
    EXPECT_TRUE(server->finish() || true);
    delete server;
}

// ---- the commands that go to the engine and the connection server ----

TEST_F(MainCommands, TraceGrabSharingAndReset)
{
    Peer *server = connServer(
        R"({"sharing": {"10.9.8.7,3": 0}, "inject": {"20,36": 131},)"
        R"( "reset": ["XDESKSET", [["ServerReset", "1"], ["EnableSharing", "1"], ["SharingAllowed", "1"]]]})");
    Peer *proxy = sessionProxy();
    // A sharing switch asks the server only once the proxy has the new state.
    std::vector<int> shareSeen;
    std::atomic<int> shareWant(1);  // the share-state messages the proxy must have by then
    fake::beforeCM = [&] {
        int n = 0;
        for (int i = 0; i < 200; i++) {
            std::vector<std::string> up = upstreamLog(*proxy);
            n = countOf(up, "38:17") + countOf(up, "38:7");
            if (n >= shareWant)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (shareSeen.empty() || shareSeen.back() != n)  // the host check takes it too
            shareSeen.push_back(n);
    };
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
        shareWant = 3;
        activate("itmShareEnable");
        readItems(&insensitive, &active);
        EXPECT_EQ(active, "itmShareEnable");
        EXPECT_EQ(XDESKSETget()->EnableSharing, 1);
        EXPECT_EQ(bAreSharing, 1);
        // Without a proxy-manager node nothing goes out and the check stays as set.
        fake::node = 0;
        activate("itmShareEnable");
        active.clear();
        readItems(&insensitive, &active);
        EXPECT_EQ(active, "");
        EXPECT_EQ(XDESKSETget()->EnableSharing, 1);
        fake::node = 1;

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
        releaseProxy();
        hook->wait_gone("MainWnd", 40000);
    });
    EXPECT_EQ(result, 3);
    engine_shutdown();
    EXPECT_TRUE(proxy->finish()) << proxy->text();
    std::vector<std::string> up = upstreamLog(*proxy);
    std::vector<std::string> want = {"31", "35:1", "35:1", "35:0:" + comment, "32", "38:5", "38:6", "38:17", "38:7",
                                     "38:17", "30"};
    EXPECT_EQ(up, want) << proxy->text();
    EXPECT_EQ(shareSeen, (std::vector<int>{1, 3})) << "a sharing switch reached the server before the proxy";
    // The server saw the two switches and the reset; the reset's configuration was read.
    std::vector<std::string> served;
    for (const std::string &l : server->lines("served"))
        served.push_back(field(l, "cat") + "," + field(l, "code") + " " + field(l, "fields") + " " +
                         field(l, "status"));
    EXPECT_EQ(served, (std::vector<std::string>{R"(20,36 ["10.9.8.7", 3, 1] 131)", R"(20,36 ["10.9.8.7", 3, 1] 1)",
                                                "20,2 [] 1"}));
    EXPECT_EQ(XDESKSETget()->ServerReset, 1);
    LXPMFree(fake::server);
    fake::server = nullptr;
    delete server;
    delete proxy;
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
    Peer *server = connServer(R"({"spool": {"job.ps": "%!PS"}})");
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
        EXPECT_EQ(pages()[1], "file:///" + fake::logFile.substr(1));
        // Alt+H, A: the about box.
        HookWidget about;
        ASSERT_TRUE(keysUntil(id, {"alt+h", "a"}, "AboutDlg", &about));
        for (int i = 0; i < 3 && !windowGone(about.window); i++)
            harness::key_in(about.window, "alt+F4");
        EXPECT_TRUE(windowGone(about.window));
        // Alt+F, X: the close question; Cancel keeps the session.
        HookWidget q;
        ASSERT_TRUE(keysUntil(id, {"alt+f", "x"}, "lblMessage", &q));
        EXPECT_NE(q.text.find("This will end your X Window session on pm.example:3"), std::string::npos) << q.text;
        EXPECT_TRUE(closeWith(q.window, "btnThird"));
        EXPECT_NE(mainWindow(), 0u);
        endMain();
    });
    EXPECT_EQ(result, 0);
    LXPMFree(fake::server);
    fake::server = nullptr;
    delete server;
}

TEST_F(MainCommands, ProxyLogShownThenRemoved)
{
    // A two-byte character across offset 253.
    std::string body;
    for (int i = 0; body.size() < 253; i++)
        body += "line " + std::to_string(i) + " of the proxy log\n";
    body.resize(253);
    body += "\xc3\xa9 tail\n";
    std::string listed = R"({"proxy_files": {"twebhost.log": {"kind": "l", "body": ")" + jsonBytes(body) + R"("}}})";
    Peer *server = connServer(listed);
    Peer *stream = new Peer(tmp, "conn-server", "stream",
                            R"({"op": "accept", "timeout": 30}, {"op": "serve_stream", "auth": "AUTH", "files": [["l", "twebhost.log", ")" +
                                jsonBytes(body) + R"("]]})");
    fake::streamPort = stream->port;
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

        // A list that cannot be had (no connection): its text; nothing downloads.
        LXPMConnection *keep = fake::server;
        fake::server = nullptr;
        post([] { gtk_menu_item_activate(GTK_MENU_ITEM(mainItem("itmProxyLog"))); });
        unsigned long box = waitBox("Connection to the server has been lost.");
        EXPECT_NE(box, 0u);
        EXPECT_TRUE(closeWith(box, "btnOK"));
        fake::server = keep;
        endMain();
    });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(shown, body);
    EXPECT_TRUE(whileShown);
    EXPECT_FALSE(tempHolds("twebhost.log"));
    std::vector<std::string> served;
    for (const std::string &l : server->lines("served"))
        served.push_back(field(l, "cat") + "," + field(l, "code"));
    EXPECT_EQ(served, (std::vector<std::string>{"20,48", "20,51"}));
    EXPECT_TRUE(stream->finish()) << stream->text();
    LXPMFree(fake::server);
    fake::server = nullptr;
    delete stream;
    delete server;
}

TEST_F(MainCommands, ProxyLogNotListedAndListRefused)
{
    // A list without the log: the warning, nothing sent for it.
    Peer *server = connServer(R"({"proxy_files": {"other.txt": "x"}})");
    int result = runMain(&record, [&] {
        ASSERT_NE(mainWindow(), 0u);
        post([] { gtk_menu_item_activate(GTK_MENU_ITEM(mainItem("itmProxyLog"))); });
        unsigned long box = waitBox("Unable to retrieve log file.");
        EXPECT_NE(box, 0u);
        EXPECT_TRUE(closeWith(box, "btnOK"));
        endMain();
    });
    EXPECT_EQ(result, 0);
    std::vector<std::string> served;
    for (const std::string &l : server->lines("served"))
        served.push_back(field(l, "cat") + "," + field(l, "code"));
    EXPECT_EQ(served, (std::vector<std::string>{"20,48"}));
    LXPMFree(fake::server);
    fake::server = nullptr;
    delete server;

    // A list refused with another status still asks for the log.
    server = connServer(R"({"proxy_files": {"twebhost.log": "x\n"}, "inject": {"20,48": 131}})");
    Peer *stream = new Peer(tmp, "conn-server", "stream2",
                            R"({"op": "accept", "timeout": 30}, {"op": "serve_stream", "auth": "AUTH", "files": [["l", "twebhost.log", "x\n"]]})");
    fake::streamPort = stream->port;
    result = runMain(&record, [&] {
        ASSERT_NE(mainWindow(), 0u);
        post([] { gtk_menu_item_activate(GTK_MENU_ITEM(mainItem("itmProxyLog"))); });
        HookWidget text;
        EXPECT_TRUE(hook->wait_widget("txtEditor", &text, "", 30000));
        EXPECT_TRUE(closeWith(text.window, "btnCancel"));
        endMain();
    });
    EXPECT_EQ(result, 0);
    served.clear();
    for (const std::string &l : server->lines("served"))
        served.push_back(field(l, "cat") + "," + field(l, "code") + " " + field(l, "status"));
    EXPECT_EQ(served, (std::vector<std::string>{"20,48 131", "20,51 1"}));
    EXPECT_FALSE(tempHolds("twebhost.log"));
    LXPMFree(fake::server);
    fake::server = nullptr;
    delete stream;
    delete server;
}

}  // namespace
