// The connection window under a private X server with openbox: login fields and their
// warnings, the file menus filled by the program's own connection manager from the simulated
// connection server (hostile names shown literally and launched unchanged), Run, Resume and
// Join results through the real launcher, proxy managers and session proxies (the engine's
// start recorded), connection documents and the settings menus. The window runs on the main
// thread; a second thread drives it with xdotool, the test hook and small steps posted to
// the main loop.
#include "dialogs/gui.h"
#include "editors/editors.h"
#include "editors/filemgr.h"
#include "dix/sessionconfig.h"
#include "engine/testprocs.h"
#include "foundation/krb.h"
#include "foundation/pwdcipher.h"
#include "harness/connserver.h"
#include "harness/gui.h"
#include "harness/tmphome.h"
#include "harness/xserver.h"
#include "session/certstore.h"
#include "session/config.h"
#include "session/connection.h"
#include "session/mru.h"
#include "session/settings.h"
#include "session/connmgr.h"
#include "session/launcher.h"
#include "session/messages.h"
#include "session/utils.h"
#include "src/lxpmxclientprotocol.h"
#include "src/query.h"
#include "src/userfiles.h"
#include "tests/gui/guienv.h"
#include "utils/gtkutils.h"

#include <gtest/gtest.h>
#include <gdk/gdkkeysyms.h>
#include <gtk/gtk.h>

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using harness::HookSnapshot;
using harness::HookWidget;

// ---- the engine's start, recorded ----

namespace rec {
struct Start {
    std::string key, share;
};
std::vector<Start> starts;
// The launcher hands the session proxy's connection over: closed here, the start recorded.
int engineStart(LXPMConnection *proxy, const char *key, const char *share)
{
    starts.push_back({key ? key : "(null)", share ? share : "(null)"});
    if (proxy)
        LXPMFree(proxy);
    return 1;
}
}  // namespace rec

namespace {

using guienv::hook;
using guienv::home;

guienv::Options guiOptions()
{
    guienv::Options o = guienv::size(1280, 1024);
    o.home = true;
    o.setUp = [] {
        testprocs::install();
        guiInstall();
        editorsInstall();
        ASSERT_TRUE(CONFIGinit("/usr/bin/tvmxc"));
        SETTINGSread();
        ASSERT_TRUE(harness::lxpm_client_init());
        PWD_SetKey(PWD_AES, "0123456789abcdefghijkl");
        PWD_SetKey(PWD_BLOWFISH, "0123456789abcdefghijkl");
    };
    return o;
}
const auto *env = ::testing::AddGlobalTestEnvironment(new guienv::Environment(guiOptions()));

using guienv::flush;

// Runs the window on this thread while the driver acts from another.
int driven(TvmConnection *record, const std::function<void()> &driver)
{
    flush(150);
    guienv::Watchdog dog(60000);
    std::atomic<bool> done(false);
    std::thread t([&] {
        driver();
        done = true;
    });
    int r = RunConnectionDlg(record, 1);
    while (!done) {
        while (gtk_events_pending())
            gtk_main_iteration_do(FALSE);
        g_usleep(5000);
    }
    t.join();
    EXPECT_FALSE(dog.fired) << "the driver did not close the window";
    return r;
}

// A step on the main loop, from the driver; waits for it unless told not to.
struct Posted {
    std::function<void()> fn;
    std::atomic<bool> done{false};
};
gboolean runPosted(gpointer p)
{
    Posted *x = (Posted *)p;
    x->fn();
    x->done = true;
    return FALSE;
}
void onMain(const std::function<void()> &fn)
{
    Posted p;
    p.fn = fn;
    g_idle_add(runPosted, &p);
    while (!p.done)
        g_usleep(2000);
}
// A step that may open a waiting box: not waited for (the box's loop runs it to the end).
void post(const std::function<void()> &fn)
{
    Posted *p = new Posted;
    p->fn = fn;
    g_idle_add(
        [](gpointer x) -> gboolean {
            runPosted(x);
            delete (Posted *)x;
            return FALSE;
        },
        p);
}

// Clicks the Save As chooser's OK until the chooser is gone: the chooser is placed and
// activated (its focus given) before each click, and a click is taken for lost only after 15 s
// without the close.
bool pressSaveAs(HookWidget ok)
{
    for (int i = 0; i < 3; i++) {
        if (i && !hook->wait_widget("btnOK", &ok, "Save As"))
            return !hook->read().window("Save As");
        bool clicked = harness::click_widget(ok);
        if (hook->wait_for([](const HookSnapshot &s) { return s.window("Save As") == nullptr; }, nullptr, 15000))
            return true;
        fprintf(stderr, "Save As: click %d (%s) at %d,%d of window %lu lost\n", i + 1, clicked ? "made" : "failed",
                ok.x + ok.w / 2, ok.y + ok.h / 2, ok.window);
    }
    return false;
}

GtkWidget *dlg()
{
    GtkWidget *found = NULL;
    GList *tops = gtk_window_list_toplevels();
    for (GList *t = tops; t; t = t->next)
        if (g_object_get_data(G_OBJECT(t->data), "tvmxc-conndlg") && GTK_WIDGET_VISIBLE(t->data))
            found = GTK_WIDGET(t->data);
    g_list_free(tops);
    return found;
}
GtkWidget *wid(const char *name)
{
    GtkWidget *d = dlg();
    return d ? lookup_widget(d, name) : NULL;
}
std::string textOf(const char *name)
{
    std::string s;
    onMain([&] {
        GtkWidget *e = wid(name);
        if (e)
            s = gtk_entry_get_text(GTK_ENTRY(e));
    });
    return s;
}
void setText(const char *name, const std::string &text)
{
    onMain([&] { gtk_entry_set_text(GTK_ENTRY(wid(name)), text.c_str()); });
}
void activate(const char *name)
{
    std::string n = name;
    post([n] {
        GtkWidget *w = wid(n.c_str());
        if (w && GTK_IS_MENU_ITEM(w))
            gtk_menu_item_activate(GTK_MENU_ITEM(w));
        else if (w && GTK_IS_TOOL_BUTTON(w))
            g_signal_emit_by_name(w, "clicked");
        else if (w)
            gtk_widget_activate(w);
    });
}

// Waits for a message box; its text, answered with the key.
std::string answerBox(const std::string &key = "Return")
{
    HookWidget w;
    if (!hook->wait_widget("lblMessage", &w, "", 15000))
        return "(no box)";
    harness::key_in(w.window, key);
    hook->wait_for([&](const HookSnapshot &s) {
        for (const auto &x : s.windows)
            if (x.id == w.window)
                return false;
        return true;
    });
    return w.text;
}

unsigned long dlgWindow()
{
    HookWidget w;
    hook->wait_widget("edtHost", &w);
    return w.window;
}

// The window manager's close, given again only after 15 s without the close (a loaded machine
// may lose a key; a slow close is not taken for one).
void closeByWm()
{
    for (int i = 0; i < 3; i++) {
        unsigned long w = dlgWindow();
        if (!w)
            return;
        harness::key_in(w, "alt+F4");
        if (hook->wait_gone("edtHost", 15000))
            return;
    }
    ADD_FAILURE() << "the window manager's close did not close the window";
}

// Waits until the option menu's pop-up is open and takes the keys (it holds the grab), or is
// closed; a waiting box shown meanwhile is neither.
bool menuOpen(const char *menu, bool open, int timeout_ms = 15000)
{
    for (int waited = 0;; waited += 20) {
        bool is = false;
        onMain([&] {
            GtkWidget *om = wid(menu);
            GtkWidget *m = om ? gtk_option_menu_get_menu(GTK_OPTION_MENU(om)) : NULL;
            is = m && GTK_WIDGET_MAPPED(m) && gtk_grab_get_current() == m;
        });
        if (is == open)
            return true;
        if (waited >= timeout_ms)
            return false;
        g_usleep(20000);
    }
}

// The menu's items as "name|global|icon|label", in order.
std::vector<std::string> items(const char *menu)
{
    std::vector<std::string> out;
    onMain([&] {
        GtkWidget *m = gtk_option_menu_get_menu(GTK_OPTION_MENU(wid(menu)));
        GList *l = gtk_container_get_children(GTK_CONTAINER(m));
        for (GList *i = l; i; i = i->next) {
            GtkWidget *label = gtk_bin_get_child(GTK_BIN(i->data));
            const char *n = (const char *)g_object_get_data(G_OBJECT(i->data), "tvmxc-file-name");
            const char *icon = (const char *)g_object_get_data(G_OBJECT(i->data), "tvmxc-file-icon");
            int g = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(i->data), "tvmxc-file-global"));
            out.push_back(std::string(n ? n : "") + "|" + std::to_string(g) + "|" + (icon ? icon : "") + "|" +
                          (label && GTK_IS_LABEL(label) ? gtk_label_get_text(GTK_LABEL(label)) : "(shown)"));
        }
        g_list_free(l);
    });
    return out;
}

std::string readFile(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The login's password as the server received it (the string after the user), deciphered.
std::string loginPassword(harness::ConnServer &cm, const std::string &user = "alice")
{
    std::vector<std::string> l = cm.peer().lines("\"cat\": 17, \"code\": 1,");
    if (l.empty())
        return "(no login)";
    std::string e = harness::json_field(l[0], "elements"), after = "\"" + user + "\", \"";
    size_t p = e.find(after);
    if (p == std::string::npos)
        return "(no user in " + e + ")";
    std::string wire = e.substr(p + after.size());
    wire = wire.substr(0, wire.find('"'));
    std::string plain = harness::decipher_login_password(wire);
    return plain.empty() ? wire : plain;
}

// The statuses of the served requests, in order.
std::vector<int> statuses(const std::vector<harness::Served> &v)
{
    std::vector<int> out;
    for (const harness::Served &s : v)
        out.push_back(s.status);
    return out;
}

class ConnDlg : public ::testing::Test {
protected:
    TvmConnection record;
    harness::TempDir peers;
    // the proxies last: a proxy manager's end tells its proxy that was never reached
    std::vector<std::unique_ptr<harness::LxpmPeer>> proxies;
    std::unique_ptr<harness::ConnServer> cm;
    std::vector<std::unique_ptr<harness::ConnServer>> pms;

    // The connection server with the state; the login's permission byte lets the user edit
    // Xdesksets and not Xrunspecs.
    harness::ConnServer &startCM(const std::string &state)
    {
        cm.reset(new harness::ConnServer(peers, state, 0x04));
        return *cm;
    }
    // A proxy manager with the state, named in the connection server's state.
    harness::ConnServer &addPM(const std::string &state)
    {
        pms.emplace_back(new harness::ConnServer(peers, state, harness::ConnServer::kProxyManager, "[13,9,0,0]",
                                                 "127.0.0.1", "pm" + std::to_string(pms.size() + 1)));
        cm->set("{\"pm\":\"" + pms.back()->address() + "\"}");
        return *pms.back();
    }
    // A proxy manager for the next launch, resume or join, behind it a session proxy that
    // takes the key as its preface. The session's configuration keeps the keep-alive pings
    // away for the test's length.
    harness::ConnServer &nextPM(const std::string &key, const std::string &suspendKey)
    {
        int n = (int)proxies.size() + 1;
        std::string hex;
        char b[4];
        for (unsigned char c : key) {
            snprintf(b, sizeof b, "%02x", c);
            hex += b;
        }
        proxies.emplace_back(new harness::LxpmPeer(
            peers, "proxy" + std::to_string(n),
            harness::step_handshake_plain(0) + ",{\"op\":\"read_preface\",\"length\":" +
                std::to_string(key.size()) + ",\"expect_hex\":\"" + hex +
                "\",\"timeout\":30},{\"op\":\"expect_close\",\"timeout\":30}",
            "127.0.0.1", 0, "conn-server", true));
        return addPM("{\"proxy\":{\"port\":" + std::to_string(proxies.back()->port()) + ",\"told\":\"" +
                     proxies.back()->told() + "\",\"key\":\"" + key +
                     "\",\"suspend_key\":\"" + suspendKey + "\",\"pairs\":[[\"ConnectionTimeout\",\"3600\"]]}}");
    }
    void SetUp() override
    {
        memset(&record, 0, sizeof record);
        CONNmngrResetForTest();
        LAUNCHERresetForTest();
        LAUNCHERsetEngineStart(rec::engineStart);
        rec::starts.clear();
        MRU_clear();
        ClientSettings *s = SETTINGSgetSettings();
        s->Width = s->Height = 0;
        s->SmallIcons = 1;
        s->StartupMonitor = 0;
        s->Logging = 0;
        s->Language = 0;
        unsetenv("LANGUAGE");
    }
    void TearDown() override
    {
        CONNECTfreeTvmConnection(&record);
        // Closing the connections ends the simulated servers.
        CONNmngrResetForTest();
        LAUNCHERresetForTest();
        LAUNCHERsetEngineStart(nullptr);
        for (auto &p : proxies)
            EXPECT_EQ(1, p->finish()) << p->error() << p->log();
        for (auto &p : pms)
            EXPECT_EQ(1, p->peer().finish()) << p->peer().error() << p->peer().log();
        if (cm) {
            EXPECT_EQ(1, cm->peer().finish()) << cm->peer().error() << cm->peer().log();
        }
    }
};

// ---- tests ----

TEST_F(ConnDlg, TypedLoginFileMenusAndRun)
{
    std::string longName(4000, 'n');
    // The server lists its files by their keys' order: own, shared, then the groups'.
    startCM("{\"files\":{\",p,a&b.cfg\":\"\",\"-,p,x<y.cfg\":\"\",\"team,e,grp.cfg\":\"\",\",p,<b>z</b>.cfg\":\"\","
            "\",p,bad\\u00ff\\u0001.cfg\":\"\",\",p," + longName + ".cfg\":\"\","
            "\",s,one.xr\":\"\",\"team,f,grp.xr\":\"\"}}");
    std::string host = "user@127.0.0.1:" + std::to_string(cm->port());
    std::vector<std::string> xd;
    int r = driven(&record, [&] {
        unsigned long w = dlgWindow();
        harness::type_in(w, host);
        harness::key_in(w, "alt+u");
        harness::type_in(w, "alice");
        harness::key_in(w, "alt+p");
        harness::type_in(w, "s3cret");
        harness::key_in(w, "alt+x");
        harness::key_in(w, "space");
        // The fresh list shows in the pop-up; a file is chosen with the keys.
        ASSERT_TRUE(menuOpen("cmbXdeskset", true));
        xd = items("cmbXdeskset");
        harness::key_in(w, "Down");
        harness::key_in(w, "Down");
        harness::key_in(w, "Return");
        ASSERT_TRUE(menuOpen("cmbXdeskset", false));
        HookWidget xr;
        ASSERT_TRUE(hook->wait_widget("cmbXrunspec", &xr));
        harness::click_widget(xr);
        ASSERT_TRUE(menuOpen("cmbXrunspec", true));
        harness::key_in(w, "Down");
        harness::key_in(w, "Down");
        harness::key_in(w, "Return");
        ASSERT_TRUE(menuOpen("cmbXrunspec", false));
        nextPM("PK", "");
        harness::key_in(w, "ctrl+r");
        hook->wait_gone("edtHost");
    });
    EXPECT_EQ(1, r);
    ASSERT_EQ(7u, xd.size());
    EXPECT_EQ("|1|iconDefaultXdsk|Default Xdeskset", xd[0]);
    EXPECT_EQ("<b>z</b>.cfg|0|iconEditable|<b>z</b>.cfg", xd[1]);
    EXPECT_EQ("a&b.cfg|0|iconEditable|a&b.cfg", xd[2]);
    // Shown as valid UTF-8, kept as sent.
    EXPECT_EQ(0u, xd[3].find("bad\xff\x01.cfg|0|iconEditable|bad"));
    EXPECT_TRUE(g_utf8_validate(xd[3].substr(xd[3].rfind('|') + 1).c_str(), -1, NULL));
    EXPECT_EQ(longName + ".cfg|0|iconEditable|" + longName.substr(0, 1024), xd[4]);
    EXPECT_EQ("x<y.cfg|1|iconGlobal|x<y.cfg", xd[5]);
    EXPECT_EQ("grp.cfg@team|1|iconGlobal|grp.cfg@team", xd[6]);
    // The typed login, then the two lists, then the launch of the chosen files as they are.
    EXPECT_STREQ("127.0.0.1", CONNmngrGetServerName());
    EXPECT_EQ(cm->port(), CONNmngrGetServerPort());
    EXPECT_STREQ("alice", CONNmngrGetUserName());
    EXPECT_EQ("s3cret", loginPassword(*cm));
    std::vector<harness::Served> served = cm->served();
    ASSERT_EQ(3u, served.size()) << cm->peer().log();
    EXPECT_TRUE(served[0].is(25, 1)) << served[0].fields;
    EXPECT_EQ("[\",p,*.cfg\", 0]", served[0].fields);
    EXPECT_TRUE(served[1].is(25, 1)) << served[1].fields;
    EXPECT_EQ("[\",s,*.xr\", 0]", served[1].fields);
    EXPECT_TRUE(served[2].is(24, 1));
    EXPECT_EQ(1, served[2].status);
    // flags 0 (suspended sessions reported), the own Xdeskset, the group's Xrunspec
    EXPECT_EQ("[0, 0, \"alice,p,a&b.cfg,,\", \"team,f,grp.xr,,\", \"\", \"\"]", served[2].fields);
    ASSERT_EQ(1u, rec::starts.size());
    EXPECT_EQ("(null)", rec::starts[0].key);
    EXPECT_EQ("", rec::starts[0].share);
    EXPECT_TRUE(CONNmngrConnectedToPM());
    EXPECT_STREQ("user", KerberosPrincipalName);
    EXPECT_STREQ("127.0.0.1", record.server);
    EXPECT_EQ(cm->port(), record.port);
    EXPECT_STREQ("a&b.cfg", record.xdesksetName);
    EXPECT_STREQ("grp.xr@team", record.xrunspecName);
}

TEST_F(ConnDlg, LoginFieldWarningsSendNothing)
{
    struct Row {
        const char *host, *user;
        const char *box;
        int selFrom;  // -1: no selection checked
    } rows[] = {
        {":0", "u", "You entered an invalid port.", 1},
        {"h:65536", "u", "You entered an invalid port.", 2},
        {"h:56x", "u", "You entered an invalid port.", 2},
        {"[::1]:0", "u", "You entered an invalid port.", 6},
        {"", "u", "You must specify a Host.", -1},
        {"h", "", "You must specify a User ID.", -1},
    };
    int r = driven(&record, [&] {
        dlgWindow();
        for (const Row &row : rows) {
            SCOPED_TRACE(row.host);
            setText("edtHost", row.host);
            setText("edtUser", row.user);
            activate("btnRun");
            std::string box = answerBox();
            EXPECT_EQ(0u, box.find(row.box)) << box;
            if (row.selFrom >= 0) {
                int from = -1, to = -1;
                onMain([&] { gtk_editable_get_selection_bounds(GTK_EDITABLE(wid("edtHost")), &from, &to); });
                EXPECT_EQ(row.selFrom, from);
                EXPECT_EQ((int)strlen(row.host), to);
            }
        }
        closeByWm();
    });
    EXPECT_EQ(0, r);
    // Nothing reached the connection manager: no server set, no connection.
    EXPECT_EQ(nullptr, CONNmngrGetServerName());
    EXPECT_FALSE(CONNmngrConnectedToCM());
    EXPECT_EQ(nullptr, record.server);
}

// The served requests as "cat,code:status ..." in order.
std::string trail(const harness::ConnServer &server)
{
    std::string t;
    for (const harness::Served &s : server.served())
        t += std::to_string(s.cat) + "," + std::to_string(s.code) + ":" + std::to_string(s.status) + " ";
    return t;
}

TEST_F(ConnDlg, RunResultsResumeAndJoin)
{
    // The first launch is answered 77; the empty Xdeskset is the server's default.
    startCM("{\"inject\":{\"24,1\":[77]}}");
    record.server = strdup("127.0.0.1");
    record.port = cm->port();
    record.user = strdup("alice");
    int r = driven(&record, [&] {
        dlgWindow();
        // Other results: their box (the text as it came), the window stays, the focus on the password.
        struct Row {
            const char *box, *pm;
        } rows[] = {
            {MESGWarnSesFailedToStart, nullptr},
            {"Failed to resolve host %s %d:1.", "%s %d:1"},  // named by the server, unreachable
        };
        for (const Row &row : rows) {
            SCOPED_TRACE(row.box);
            if (row.pm)
                cm->set(std::string("{\"pm\":\"") + row.pm + "\"}");
            activate("btnRun");
            EXPECT_EQ(row.box, answerBox());
            EXPECT_TRUE(hook->wait_for([&](const HookSnapshot &s) {
                const HookWidget *p = s.widget("edtPassword");
                return p && p->focused;
            }));
        }
        // 162: the suspended list, where New launches with the report off.
        cm->set("{\"sessions\":[{\"display\":3,\"xdsk\":\"-;desk.cfg\",\"node\":\"n1\",\"from\":\"ws1\","
                "\"state\":\"S\",\"letters\":\"RS\",\"time\":1000000000}]}");
        activate("mnuRun");
        HookWidget n;
        ASSERT_TRUE(hook->wait_widget("btnNew", &n, "", 15000));
        nextPM("PK", "");
        HookSnapshot s = hook->read();
        for (const auto &wdg : s.widgets)
            if (wdg.name == "btnNew" && wdg.window != dlgWindow())
                harness::click_widget(wdg);
        hook->wait_gone("edtHost");
    });
    EXPECT_EQ(1, r);
    // One login (alice, no password), then the launches around the suspended list.
    EXPECT_EQ(1u, cm->peer().lines("\"cat\": 17, \"code\": 1,").size());
    EXPECT_EQ("", loginPassword(*cm));
    EXPECT_EQ("24,1:77 24,1:1 24,1:162 20,16:1 24,1:1 ", trail(*cm));
    std::vector<harness::Served> launches = cm->served(24, 1);
    ASSERT_EQ(4u, launches.size());
    // The default files with the report on; from the list's New with it off.
    for (int i = 0; i < 3; i++)
        EXPECT_EQ("[0, 0, \"\", \"\", \"\", \"\"]", launches[i].fields) << i;
    EXPECT_EQ("[1, 0, \"\", \"\", \"\", \"\"]", launches[3].fields);
    ASSERT_EQ(1u, rec::starts.size());
    EXPECT_EQ("", rec::starts[0].share);

    // Result 10 (the Xrunspec started in a running session) closes with 0.
    cm->set("{\"sessions\":[],\"inject\":{\"24,1\":10}}");
    free(record.xrunspecName);
    record.xrunspecName = strdup("run.xr");
    record.xrunspecShared = 0;
    std::string running;
    for (int d = 10; d < 30; d++)
        running += std::string(running.empty() ? "" : ",") + "{\"display\":" + std::to_string(d) +
                   ",\"xdsk\":\"\",\"state\":\"R\"}";
    harness::ConnServer &reusing = addPM("{\"files\":{\",s,run.xr\":\"[XRUNSPEC]\\n\"},\"sessions\":[" + running + "]}");
    r = driven(&record, [&] {
        dlgWindow();
        activate("btnRun");
        hook->wait_gone("edtHost");
    });
    EXPECT_EQ(0, r);
    EXPECT_EQ(10, cm->served(24, 1).back().status);
    std::vector<harness::Served> started = reusing.served(20, 65);
    ASSERT_EQ(1u, started.size()) << reusing.peer().log();
    EXPECT_EQ(1, started[0].status);
    EXPECT_NE(std::string::npos, started[0].fields.find("\"alice,s,run.xr,,\"")) << started[0].fields;
    EXPECT_EQ(1u, rec::starts.size());

    // Resume resumes "owner;name" of the listed session, the connection cached first.
    cm->set("{\"sessions\":[{\"display\":3,\"xdsk\":\"-;desk.cfg\",\"node\":\"n1\",\"from\":\"ws1\","
            "\"state\":\"S\",\"letters\":\"RS\",\"time\":1000000000}]}");
    MRU_clear();
    r = driven(&record, [&] {
        dlgWindow();
        activate("mnuResume");
        HookWidget b;
        ASSERT_TRUE(hook->wait_widget("btnResume", &b, "", 15000));
        hook->wait_for([&](const HookSnapshot &s) {
            const HookWidget *x = s.widget("btnResume");
            return x && x->sensitive;
        });
        nextPM("RK", "SK3");
        harness::click_widget(b);
        hook->wait_gone("edtHost");
    });
    EXPECT_EQ(1, r);
    std::vector<harness::Served> resumed = cm->served(24, 2);
    ASSERT_EQ(1u, resumed.size()) << cm->peer().log();
    EXPECT_EQ(1, resumed[0].status);
    EXPECT_EQ(0u, resumed[0].fields.find("[0, 3, \"n1")) << resumed[0].fields;
    ASSERT_EQ(1u, pms.back()->count(20, 19)) << pms.back()->peer().log();
    EXPECT_NE(std::string::npos, pms.back()->served(20, 19)[0].fields.find("\"res3\""));
    ASSERT_EQ(2u, rec::starts.size());
    EXPECT_EQ("SK3", rec::starts[1].key);
    EXPECT_EQ("(null)", rec::starts[1].share);
    EXPECT_STREQ("-;desk.cfg", LAUNCHERgetLastXdeskset());
    // Cached before the resume: the record's files as they were then.
    char *mru = MRU_filePath();
    std::string cached = readFile(mru);
    free(mru);
    EXPECT_EQ("127.0.0.1:" + std::to_string(cm->port()) + ",alice,1,-,0,run.xr,\n", cached);
    EXPECT_STREQ("desk.cfg", record.xdesksetName);
    EXPECT_EQ(1, record.xdesksetShared);

    // Join runs once after the list.
    cm->set("{\"shareable\":[{\"display\":7,\"node\":\"n2\",\"owner\":\"bob\"}]}");
    r = driven(&record, [&] {
        dlgWindow();
        activate("mnuJoin");
        HookWidget b;
        ASSERT_TRUE(hook->wait_widget("btnJoin", &b, "", 15000));
        hook->wait_for([&](const HookSnapshot &s) {
            const HookWidget *x = s.widget("btnJoin");
            return x && x->sensitive;
        });
        nextPM("JK", "JS4");
        harness::click_widget(b);
        hook->wait_gone("edtHost");
    });
    EXPECT_EQ(1, r);
    std::vector<harness::Served> joined = cm->served(24, 3);
    ASSERT_EQ(1u, joined.size()) << cm->peer().log();
    EXPECT_EQ("[0, 7, \"n2\"]", joined[0].fields);
    ASSERT_EQ(1u, pms.back()->count(20, 38)) << pms.back()->peer().log();
    EXPECT_NE(std::string::npos, pms.back()->served(20, 38)[0].fields.find("\"join7\""));
    ASSERT_EQ(3u, rec::starts.size());
    EXPECT_EQ("(null)", rec::starts[2].key);
    EXPECT_EQ("JS4", rec::starts[2].share);
}

TEST_F(ConnDlg, DocumentsSaveAsOpenAndResave)
{
    std::string docs = CONFIGgetUserDocsDir();
    mkdir(docs.c_str(), 0700);
    std::string saved = docs + "/NewConnection.tvm8";
    unlink(saved.c_str());
    std::string proposed;
    int r = driven(&record, [&] {
        dlgWindow();
        setText("edtHost", "cm.example:6000");
        setText("edtUser", "bob");
        setText("edtPassword", "pw-in-doc");
        // A bad host: the warning and no file.
        setText("edtHost", "cm.example:0");
        activate("mnuSave");
        EXPECT_EQ(0u, answerBox().find("You entered an invalid port."));
        setText("edtHost", "cm.example:6000");
        activate("mnuSave");
        HookWidget ok;
        ASSERT_TRUE(hook->wait_widget("btnOK", &ok, "Save As"));
        onMain([&] {
            GList *tops = gtk_window_list_toplevels();
            for (GList *t = tops; t; t = t->next)
                if (GTK_IS_FILE_SELECTION(t->data) && GTK_WIDGET_VISIBLE(t->data))
                    proposed = gtk_file_selection_get_filename(GTK_FILE_SELECTION(t->data));
            g_list_free(tops);
        });
        EXPECT_TRUE(pressSaveAs(ok));
        hook->wait_for([&](const HookSnapshot &s) {
            return s.window("Tolvar Vimora Client - NewConnection.tvm8") != nullptr;
        });
        closeByWm();
    });
    EXPECT_EQ(0, r);
    EXPECT_EQ(saved, proposed);
    std::string text = readFile(saved);
    EXPECT_NE(std::string::npos, text.find("SERVER=cm.example")) << text;
    EXPECT_NE(std::string::npos, text.find("PORT=6000")) << text;
    EXPECT_EQ(std::string::npos, text.find("pw-in-doc")) << text;
    TvmConnection *back = CONNECTreadConnectionDoc(saved.c_str());
    ASSERT_NE(nullptr, back);
    EXPECT_STREQ("pw-in-doc", back->password);
    CONNECTfreeTvmConnection(back);
    free(back);

    // Open of older documents: the re-save warning by version; Save proposes the stem.
    struct Row {
        const char *version;
        bool warns;
    } rows[] = {{nullptr, true}, {"1.0.0.0", true}, {nullptr, false}};
    const VER *mine = TVMCgetVersion();
    char same[64];
    snprintf(same, sizeof same, "%d.%d.%d.0", mine->major, mine->minor, (mine->beta + 1) % 200);
    rows[2].version = same;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.version ? row.version : "none");
        std::string old = docs + "/old.tvm7";
        {
            std::ofstream f(old);
            f << "[TVMCONNECTION]\n";
            if (row.version)
                f << "VERSION=" << row.version << "\n";
            f << "SERVER=old.example\nPORT=5500\nUID=carol\n";
        }
        std::string stem;
        r = driven(&record, [&] {
            dlgWindow();
            activate("mnuOpen");
            HookWidget ok;
            ASSERT_TRUE(hook->wait_widget("btnOK", &ok, "Open File"));
            onMain([&] {
                GList *tops = gtk_window_list_toplevels();
                for (GList *t = tops; t; t = t->next)
                    if (GTK_IS_FILE_SELECTION(t->data) && GTK_WIDGET_VISIBLE(t->data))
                        gtk_file_selection_set_filename(GTK_FILE_SELECTION(t->data), old.c_str());
                g_list_free(tops);
            });
            harness::click_widget(ok);
            if (row.warns) {
                EXPECT_EQ(0u, answerBox().find("This document was created using an older version"));
            }
            EXPECT_TRUE(hook->wait_for([&](const HookSnapshot &s) {
                return s.window("Tolvar Vimora Client - old.tvm7") != nullptr;
            }));
            EXPECT_EQ("old.example", textOf("edtHost"));
            activate("btnSave");
            ASSERT_TRUE(hook->wait_widget("btnOK", &ok, "Save As"));
            onMain([&] {
                GList *tops = gtk_window_list_toplevels();
                for (GList *t = tops; t; t = t->next)
                    if (GTK_IS_FILE_SELECTION(t->data) && GTK_WIDGET_VISIBLE(t->data))
                        stem = gtk_file_selection_get_filename(GTK_FILE_SELECTION(t->data));
                g_list_free(tops);
            });
            harness::key_in(ok.window, "Escape");
            EXPECT_TRUE(hook->wait_gone("btnOK"));
            closeByWm();
        });
        EXPECT_EQ(docs + "/old", stem);
    }
}

// Names that are not UTF-8 (a Latin-1 document's): each field shows a converted copy, and Save
// writes the original bytes unless the field was edited, in every locale.
TEST_F(ConnDlg, NotUtf8NamesShownConvertedAndSavedAsTheyCame)
{
    std::string docs = CONFIGgetUserDocsDir();
    mkdir(docs.c_str(), 0700);
    std::string saved = docs + "/NewConnection.tvm8";
    struct Row {
        const char *edited;  // the user field typed over, or nullptr
        const char *uid;     // the saved user
    } rows[] = {{nullptr, "J\xfcrgen"}, {"J\xc3\xbcrgen2", "J\xc3\xbcrgen2"}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.uid);
        unlink(saved.c_str());
        CONNECTfreeTvmConnection(&record);
        memset(&record, 0, sizeof record);
        record.server = strdup("h\xf6st.example");
        record.port = 5500;
        record.user = strdup("J\xfcrgen");
        record.password = strdup("p\xe4ss");
        record.xdesksetName = strdup("desk.cfg");
        std::string shownHost, shownUser;
        int r = driven(&record, [&] {
            dlgWindow();
            shownHost = textOf("edtHost");
            shownUser = textOf("edtUser");
            if (row.edited)
                setText("edtUser", row.edited);
            activate("mnuSave");
            HookWidget ok;
            ASSERT_TRUE(hook->wait_widget("btnOK", &ok, "Save As"));
            EXPECT_TRUE(pressSaveAs(ok));
            EXPECT_TRUE(hook->wait_for([&](const HookSnapshot &s) {
                return s.window("Tolvar Vimora Client - NewConnection.tvm8") != nullptr;
            }));
            closeByWm();
        });
        EXPECT_EQ(0, r);
        EXPECT_EQ("h\xc3\xb6st.example", shownHost);
        EXPECT_EQ("J\xc3\xbcrgen", shownUser);
        std::string text = readFile(saved);
        EXPECT_NE(std::string::npos, text.find("SERVER=h\xf6st.example\n")) << text;
        EXPECT_NE(std::string::npos, text.find(std::string("UID=") + row.uid + "\n")) << text;
        EXPECT_NE(std::string::npos, text.find(std::string("PROFILE=") + row.uid + ";desk.cfg\n")) << text;
        TvmConnection *back = CONNECTreadConnectionDoc(saved.c_str());
        ASSERT_NE(nullptr, back);
        EXPECT_STREQ("h\xf6st.example", back->server);
        EXPECT_STREQ(row.uid, back->user);
        EXPECT_STREQ("p\xe4ss", back->password);
        CONNECTfreeTvmConnection(back);
        free(back);
    }
}

TEST_F(ConnDlg, SettingsMenusSizeAndDecoration)
{
    std::string extents;
    int w = 0, h = 0, dw0 = 0, dh0 = 0;
    int r = driven(&record, [&] {
        unsigned long win = dlgWindow();
        ASSERT_TRUE(hook->wait_placed(win, "edtHost", nullptr, 15000));  // its first configure taken
        onMain([&] {
            gtk_window_get_default_size(GTK_WINDOW(dlg()), &dw0, &dh0);
            gtk_window_get_size(GTK_WINDOW(dlg()), &w, &h);
        });
        activate("mnuLargeIcons");
        activate("mnuShowStartupMonitor");
        activate("mnuEnableLogging");
        onMain([] {});  // the activations handled
        extents = harness::xprop(win, "_NET_FRAME_EXTENTS");
        activate("mnuExit");
        hook->wait_gone("edtHost");
    });
    EXPECT_EQ(0, r);
    // 300 by 300 unless the fields need more; never above 700 by 350.
    EXPECT_EQ(300, dw0);
    EXPECT_EQ(300, dh0);
    EXPECT_GE(w, 300);
    EXPECT_LE(w, 700);
    EXPECT_GE(h, 300);
    EXPECT_LE(h, 350);
    ClientSettings *s = SETTINGSgetSettings();
    EXPECT_EQ(0, s->SmallIcons);
    EXPECT_EQ(1, s->StartupMonitor);
    EXPECT_EQ(1, CONFIGisLoggingEnabled());
    // Every configure stores the size (the large icons make the window taller).
    EXPECT_EQ(w, s->Width);
    EXPECT_GE(s->Height, h);
    EXPECT_LE(s->Height, 350);
    int l = 0, rt = 0, t = 0, b = 0;
    ASSERT_EQ(4, sscanf(extents.c_str() + extents.find('=') + 1, "%d, %d, %d, %d", &l, &rt, &t, &b)) << extents;
    int dw = 0, dh = 0;
    XDESKSETget()->ScrollBar = 0;
    GuiGetWinDecorationSize(&dw, &dh);
    EXPECT_EQ(l + rt, dw);
    EXPECT_EQ(t + b, dh);
    XDESKSETget()->ScrollBar = 1;
    int extra = (t + b) - (l + rt);
    GuiGetWinDecorationSize(&dw, &dh);
    EXPECT_EQ(l + rt + extra, dw);
    XDESKSETget()->ScrollBar = 0;
    CONFIGsetLogging(0);
    s->Logging = 0;
}

TEST_F(ConnDlg, LanguageRowsAndRestart)
{
    setenv("LANGUAGE", "de_DE", 1);
    unsigned long first = 0, second = 0;
    int r = driven(&record, [&] {
        first = dlgWindow();
        activate("mnuAutoDetect");  // the stored row: nothing
        activate("mnuGerman");      // the row of LANGUAGE: stored, no question
        onMain([] {});
        EXPECT_EQ(1, SETTINGSgetSettings()->Language);
        activate("mnuFrench");
        EXPECT_EQ(0u, answerBox("alt+n").find("Tolvar Vimora Client must be restarted"));
        EXPECT_EQ(4, SETTINGSgetSettings()->Language);
        activate("mnuItalian");
        EXPECT_EQ(0u, answerBox("alt+y").find("Tolvar Vimora Client must be restarted"));
        hook->wait_for([&](const HookSnapshot &s) {
            const HookWidget *e = s.widget("edtHost");
            return e && e->window != first;
        });
        second = dlgWindow();
        closeByWm();
    });
    EXPECT_EQ(0, r);
    EXPECT_NE(first, second);
    EXPECT_EQ(5, SETTINGSgetSettings()->Language);
}

TEST_F(ConnDlg, ClearConnectionsAndHostHistory)
{
    PLIST list = NULL;
    MRU_cache(&list, "old.example", 5500, "u1", 1, "", 1, "", NULL);
    MRU_cache(&list, "other.example", 6000, "u2", 1, "d.cfg", 1, "", NULL);
    MRU_free(&list);
    record.server = strdup("cm.example");
    record.port = 5500;
    record.user = strdup("alice");
    std::vector<std::string> before, after;
    auto hosts = [&] {
        std::vector<std::string> out;
        onMain([&] {
            GList *l = gtk_container_get_children(GTK_CONTAINER(GTK_COMBO(wid("cmbHost"))->list));
            for (GList *i = l; i; i = i->next) {
                GtkWidget *label = gtk_bin_get_child(GTK_BIN(i->data));
                out.push_back(gtk_label_get_text(GTK_LABEL(label)));
            }
            g_list_free(l);
        });
        return out;
    };
    int r = driven(&record, [&] {
        dlgWindow();
        before = hosts();
        activate("mnuClearConnections");
        onMain([] {});
        after = hosts();
        closeByWm();
    });
    EXPECT_EQ(0, r);
    EXPECT_EQ((std::vector<std::string>{"cm.example", "other.example:6000", "old.example"}), before);
    EXPECT_EQ(std::vector<std::string>{"cm.example"}, after);
    char *path = MRU_filePath();
    struct stat st;
    EXPECT_NE(0, stat(path, &st));
    free(path);
}

TEST_F(ConnDlg, RefusedMenuRefreshKeepsMenuClosed)
{
    startCM("{\"files\":{\",p,a.cfg\":\"\"}}");
    int r = driven(&record, [&] {
        unsigned long w = dlgWindow();
        setText("edtHost", "127.0.0.1:" + std::to_string(cm->port()));
        setText("edtUser", "u");
        harness::key_in(w, "alt+x");
        harness::key_in(w, "space");
        ASSERT_TRUE(menuOpen("cmbXdeskset", true));
        harness::key_in(w, "Escape");
        ASSERT_TRUE(menuOpen("cmbXdeskset", false));
        EXPECT_EQ(2u, items("cmbXdeskset").size());
        cm->set("{\"inject\":{\"25,1\":131}}");
        harness::key_in(w, "space");
        EXPECT_EQ(MESGWarnNoPermission, answerBox());
        onMain([] {});      // the refresh's handler ended
        g_usleep(300000);  // then no pop-up in the hook's next reports
        HookSnapshot s = hook->read();
        EXPECT_EQ(1u, s.windows.size());
        EXPECT_EQ(2u, items("cmbXdeskset").size());
        closeByWm();
    });
    EXPECT_EQ(0, r);
    EXPECT_EQ((std::vector<int>{1, 131}), statuses(cm->served(25, 1))) << cm->peer().log();
    EXPECT_EQ("25,1:1 25,1:131 ", trail(*cm));
}

// A refresh whose login asks the user in nested windows (a challenge box; the certificate
// question with its viewer opened and closed first), each answered with a click: the list
// is replaced after nested loops inside the press that opened the menu. The pop-up then shows
// the fresh list, and the window goes on taking keys and clicks, with no critical (the run
// makes them fatal).
TEST_F(ConnDlg, MenuRefreshedThroughNestedWindowsOpensOnTheFreshList)
{
    const std::string auth = "[\"version\",\"sockaddr\",\"byte\",\"string\",\"string\",\"hexstring\",\"byte\"]";
    const std::string list = harness::step_expect(25, 1, "[\"string\",\"byte\"]") + "," +
                             harness::step_reply(25, 1, 1, "[[\"generic_list\",[[0,0,\",p,fresh.cfg,,\"]]]]") +
                             ",{\"op\":\"expect_close\",\"timeout\":60}";
    auto click = [](const char *name, unsigned long window = 0) {
        HookWidget w;
        bool found = window ? hook->wait_placed(window, name, &w, 15000) : hook->wait_widget(name, &w, "", 15000);
        return found && harness::click_widget(w);
    };
    struct Row {
        const char *what;
        std::string steps;  // after the handshake
        bool certificate;
        std::function<void()> answer;
    } rows[] = {
        {"a challenge box",
         harness::step_expect(17, 1, auth) + "," +
             harness::step_reply(17, 1, 64,
                                 "[[\"version\",[13,9,0,0]],[\"byte\",4],[\"byte\",3],[\"string\",\"alice\"],"
                                 "[\"string\",\"Welcome\"]]") +
             "," + harness::step_expect(17, 3, "[\"byte\",\"string\"]") + "," +
             harness::step_reply(17, 3, 1, "[[\"byte\",4],[\"byte\",0],[\"string\",\"alice\"],[\"string\",\"\"]]") +
             "," + list,
         false,
         [&] {
             HookWidget msg;
             ASSERT_TRUE(hook->wait_widget("lblMessage", &msg, "", 15000));
             EXPECT_EQ("Welcome", msg.text);
             EXPECT_TRUE(hook->press("btnFirst"));
         }},
        {"the certificate question and its viewer",
         harness::step_expect(17, 1, auth) + "," +
             harness::step_reply(17, 1, 1,
                                 "[[\"version\",[13,9,0,0]],[\"byte\",4],[\"byte\",0],[\"string\",\"alice\"],"
                                 "[\"string\",\"\"]]") +
             "," + list,
         true,
         [&] {
             HookWidget to;
             ASSERT_TRUE(hook->wait_widget("lblTxtTo", &to, "", 15000));
             EXPECT_TRUE(click("btnView", to.window));
             HookWidget sha;
             ASSERT_TRUE(hook->wait_widget("lblTxtSHA", &sha, "", 15000));
             EXPECT_TRUE(hook->press("btnClose"));  // a lost click is tried again
             EXPECT_TRUE(hook->wait_gone("lblTxtSHA"));
             EXPECT_TRUE(hook->press("btnAccept"));
         }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        CONNmngrResetForTest();
        if (row.certificate) {  // the real question, asked by the certificate store
            int loaded = 0;
            LXPMInit("libssl.so.3", "libcrypto.so.3", &loaded, harness::quiet_lxpm_log, harness::quiet_lxpm_log,
                     SSLCheckCertificate, 1);
            SSLSetCertificateAcceptDialog(RunCertificateAcceptDlg);
        }
        harness::LxpmPeer server(peers, "nested", harness::step_handshake() + "," + row.steps);
        std::string typed;
        std::vector<std::string> shown;
        bool popped = false, closed = false;
        int r = driven(&record, [&] {
            unsigned long w = dlgWindow();
            setText("edtHost", "127.0.0.1:" + std::to_string(server.port()));
            setText("edtUser", "alice");
            setText("edtPassword", "pw");
            ASSERT_TRUE(click("cmbXdeskset"));
            row.answer();
            popped = hook->wait_for([&](const HookSnapshot &s) {
                return s.windows.size() >= 2 && !s.widget("lblMessage") && !s.widget("lblTxtTo");
            }, nullptr, 10000);
            shown = items("cmbXdeskset");
            harness::key_in(w, "Escape");
            closed = hook->wait_for([&](const HookSnapshot &s) { return s.windows.size() == 1; }, nullptr, 5000);
            ASSERT_TRUE(click("edtUser"));
            harness::key_in(w, "End");
            harness::type_in(w, "x");
            hook->wait_for([&](const HookSnapshot &s) {
                const HookWidget *e = s.widget("edtUser");
                return e && e->text == "alicex";
            }, nullptr, 5000);
            typed = textOf("edtUser");
            closeByWm();
        });
        if (row.certificate) {
            int loaded = 0;
            LXPMInit("libssl.so.3", "libcrypto.so.3", &loaded, harness::quiet_lxpm_log, harness::quiet_lxpm_log,
                     harness::accept_test_certificate, 1);
            SSLSetCertificateAcceptDialog(NULL);
        }
        EXPECT_EQ(0, r);
        EXPECT_TRUE(popped);
        EXPECT_TRUE(closed);
        EXPECT_EQ((std::vector<std::string>{"|1|iconDefaultXdsk|Default Xdeskset", "fresh.cfg|0|iconEditable|fresh.cfg"}),
                  shown);
        EXPECT_EQ("alicex", typed);
        CONNmngrResetForTest();
        EXPECT_EQ(1, server.finish()) << server.error();
    }
}

// Typing a host that a recent connection has changes no field; choosing a host from the list
// fills the window from its recent connection.
TEST_F(ConnDlg, TypedHostChangesNothingChosenHostFills)
{
    PLIST list = NULL;
    MRU_cache(&list, "beta", 5500, "bob", 1, "", 1, "", NULL);
    MRU_cache(&list, "alpha", 5500, "alice", 1, "", 1, "", NULL);
    MRU_free(&list);
    std::string typedUser, typedPassword, typedHost, chosenUser, chosenHost, steppedHost, steppedUser;
    std::string pastedHost, pastedUser, pastedPassword;
    int r = driven(&record, [&] {
        unsigned long win = dlgWindow();
        setText("edtHost", "");
        setText("edtUser", "");
        setText("edtPassword", "");
        HookWidget user, password, host;
        ASSERT_TRUE(hook->wait_widget("edtUser", &user));
        ASSERT_TRUE(hook->wait_widget("edtPassword", &password));
        ASSERT_TRUE(hook->wait_widget("edtHost", &host));
        harness::click_widget(user);
        harness::type_in(win, "carol");
        harness::click_widget(password);
        harness::type_in(win, "pw");
        // Pasted with the middle button: no key goes down.
        onMain([] { gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_PRIMARY), "beta", -1); });
        harness::move_pointer(host.x + host.w / 2, host.y + host.h / 2);
        harness::xdo({"click", "2"});
        hook->wait_for([&](const HookSnapshot &s) {
            const HookWidget *e = s.widget("edtHost");
            return e && e->text == "beta";
        });
        pastedHost = textOf("edtHost");
        pastedUser = textOf("edtUser");
        pastedPassword = textOf("edtPassword");
        setText("edtHost", "");
        harness::click_widget(host);
        harness::type_in(win, "alph");
        harness::type_in(win, "a");
        hook->wait_for([&](const HookSnapshot &s) {
            const HookWidget *e = s.widget("edtHost");
            return e && e->text == "alpha";
        });
        typedHost = textOf("edtHost");
        typedUser = textOf("edtUser");
        typedPassword = textOf("edtPassword");
        // Chosen from the combo's list, as a click in its pop-up list chooses.
        onMain([&] {
            GtkList *l = GTK_LIST(GTK_COMBO(wid("cmbHost"))->list);
            GList *items = gtk_container_get_children(GTK_CONTAINER(l));
            for (GList *i = items; i; i = i->next)
                if (!strcmp(gtk_label_get_text(GTK_LABEL(gtk_bin_get_child(GTK_BIN(i->data)))), "beta"))
                    gtk_list_select_child(l, GTK_WIDGET(i->data));
            g_list_free(items);
        });
        chosenHost = textOf("edtHost");
        chosenUser = textOf("edtUser");
        // The combo's arrow keys choose too.
        harness::key_in(win, "Up");
        hook->wait_for([&](const HookSnapshot &s) {
            const HookWidget *e = s.widget("edtUser");
            return e && e->text == "alice";
        }, nullptr, 5000);
        steppedHost = textOf("edtHost");
        steppedUser = textOf("edtUser");
        closeByWm();
    });
    EXPECT_EQ(0, r);
    EXPECT_EQ("beta", pastedHost);
    EXPECT_EQ("carol", pastedUser);
    EXPECT_EQ("pw", pastedPassword);
    EXPECT_EQ("alpha", typedHost);
    EXPECT_EQ("carol", typedUser);
    EXPECT_EQ("pw", typedPassword);
    EXPECT_EQ("beta", chosenHost);
    EXPECT_EQ("bob", chosenUser);
    EXPECT_EQ("alpha", steppedHost);
    EXPECT_EQ("alice", steppedUser);
}

// Every mnemonic the window shows (its labels and the menu bar's titles) is its own, and the
// Xrunspec label's key moves the focus to the Xrunspec menu.
TEST_F(ConnDlg, MnemonicsAreDistinctAndXrunspecKeyFocusesItsMenu)
{
    std::vector<std::string> clashes;
    guint xrunspecKey = 0;
    bool settingsShown = true, focused = false;
    int r = driven(&record, [&] {
        unsigned long win = dlgWindow();
        onMain([&] {
            std::map<guint, std::vector<std::string>> keys;
            std::function<void(GtkWidget *)> walk = [&](GtkWidget *w) {
                if (GTK_IS_LABEL(w) && GTK_WIDGET_MAPPED(w)) {
                    guint k = gtk_label_get_mnemonic_keyval(GTK_LABEL(w));
                    if (k != GDK_VoidSymbol)
                        keys[gdk_keyval_to_lower(k)].push_back(gtk_label_get_label(GTK_LABEL(w)));
                }
                if (GTK_IS_CONTAINER(w)) {
                    GList *l = gtk_container_get_children(GTK_CONTAINER(w));
                    for (GList *i = l; i; i = i->next)
                        walk(GTK_WIDGET(i->data));
                    g_list_free(l);
                }
            };
            walk(dlg());
            for (auto &k : keys)
                if (k.second.size() > 1) {
                    std::string all;
                    for (auto &t : k.second)
                        all += t + " ";
                    clashes.push_back(all);
                }
            xrunspecKey = gtk_label_get_mnemonic_keyval(GTK_LABEL(wid("lblXrunspec")));
        });
        gchar *key = gdk_keyval_name(gdk_keyval_to_lower(xrunspecKey));
        harness::key_in(win, std::string("alt+") + (key ? key : "VoidSymbol"));
        focused = hook->wait_for([](const HookSnapshot &s) {
            const HookWidget *m = s.widget("cmbXrunspec");
            return m && m->focused;
        }, nullptr, 3000);
        onMain([&] { settingsShown = GTK_WIDGET_MAPPED(gtk_menu_item_get_submenu(GTK_MENU_ITEM(wid("menuSettings")))); });
        if (settingsShown)
            harness::key_in(win, "Escape");
        closeByWm();
    });
    EXPECT_EQ(0, r);
    EXPECT_EQ(std::vector<std::string>{}, clashes);
    EXPECT_TRUE(focused);
    EXPECT_FALSE(settingsShown);
}

// Help from the menu (F1 and Contents): each box it shows is transient for the connection
// window, never for the menu's pop-up, and the window answers again once they are closed.
TEST_F(ConnDlg, HelpBoxesBelongToTheWindow)
{
    const char *how[] = {"F1", "mnuContents"};
    for (const char *h : how) {
        SCOPED_TRACE(h);
        std::vector<std::string> transient;
        std::string texts;
        unsigned long win = 0;
        int r = driven(&record, [&] {
            win = dlgWindow();
            if (!strcmp(h, "F1"))
                harness::key_in(win, "F1");
            else
                activate(h);
            // The map that is not there, then the browser that is not found.
            for (int i = 0; i < 2; i++) {
                HookWidget w;
                if (!hook->wait_widget("lblMessage", &w, "", 15000))
                    break;
                transient.push_back(harness::xprop(w.window, "WM_TRANSIENT_FOR"));
                texts += w.text + "\n";
                harness::key_in(w.window, "Return");
                hook->wait_gone("lblMessage");
            }
            closeByWm();
        });
        EXPECT_EQ(0, r);
        ASSERT_EQ(2u, transient.size()) << texts;
        char want[64];
        snprintf(want, sizeof want, "window id # 0x%lx", win);
        for (const std::string &t : transient)
            EXPECT_NE(std::string::npos, t.find(want)) << t << "\n" << texts;
    }
}

}  // namespace

// While a file menu holding a name far wider than the screen is open, the window keeps its
// size and the pop-up stays on the screen (the fit check sees both).
TEST_F(ConnDlg, OpenFileMenuOfAWideNameFitsTheScreen)
{
    const std::string auth = "[\"version\",\"sockaddr\",\"byte\",\"string\",\"string\",\"hexstring\",\"byte\"]";
    const std::string wide(600, 'W');
    harness::LxpmPeer server(
        peers, "wide",
        harness::step_handshake() + "," + harness::step_expect(17, 1, auth) + "," +
            harness::step_reply(17, 1, 1,
                                "[[\"version\",[13,9,0,0]],[\"byte\",4],[\"byte\",0],[\"string\",\"alice\"],"
                                "[\"string\",\"\"]]") +
            "," + harness::step_expect(25, 1, "[\"string\",\"byte\"]") + "," +
            harness::step_reply(25, 1, 1, "[[\"generic_list\",[[0,0,\"alice,p," + wide + ",,\"]]]]") +
            ",{\"op\":\"expect_close\",\"timeout\":60}");
    GdkRectangle open = {0, 0, 0, 0};
    int popupWidth = 0;
    bool popped = false;
    int r = driven(&record, [&] {
        unsigned long w = dlgWindow();
        setText("edtHost", "127.0.0.1:" + std::to_string(server.port()));
        setText("edtUser", "alice");
        setText("edtPassword", "pw");
        HookWidget m;
        ASSERT_TRUE(hook->wait_widget("cmbXrunspec", &m, "", 15000));
        ASSERT_TRUE(harness::click_widget(m));
        popped = hook->wait_for([&](const HookSnapshot &s) { return s.windows.size() >= 2; }, nullptr, 15000);
        // Read once the pop-up is mapped with its size given.
        for (int i = 0; i < 750 && popupWidth <= 1; i++) {
            if (i)
                g_usleep(20000);
            onMain([&] {
                gdk_window_get_frame_extents(dlg()->window, &open);
                GList *tops = gtk_window_list_toplevels();
                for (GList *t = tops; t; t = t->next)
                    if (GTK_BIN(t->data)->child && GTK_IS_MENU(GTK_BIN(t->data)->child) && GTK_WIDGET_MAPPED(t->data))
                        popupWidth = GTK_WIDGET(t->data)->allocation.width;
                g_list_free(tops);
            });
        }
        harness::key_in(w, "Escape");
        hook->wait_for([&](const HookSnapshot &s) { return s.windows.size() == 1; }, nullptr, 5000);
        closeByWm();
    });
    EXPECT_EQ(0, r);
    EXPECT_TRUE(popped);
    EXPECT_LE(open.width, 700 + 20) << "the window while its menu is open, frame included";
    EXPECT_GT(popupWidth, 0);
    EXPECT_LE(popupWidth, 1280);
    CONNmngrResetForTest();
    EXPECT_EQ(1, server.finish()) << server.error();
}

// A file the server listed is launched by its identity, whatever its name holds ("@", ",", "(",
// Latin-1 bytes), as an own, shared or group file, beside the file that a split of its text
// would name (the shared "x.cfg@team.cfg" beside group team.cfg's "x.cfg").
TEST_F(ConnDlg, ListedFileRunsByItsIdentity)
{
    // The list escapes a ',' in a name ("\,"); the name is kept as listed and sent so.
    struct Row {
        const char *what, *chosen, *beside;  // store keys "owner,type,name"
        int item;                            // the chosen file's item in the Xdeskset menu
        const char *sent;                    // the launch's file
        const char *exact, *group;           // its manager row, as listed (none: the manager refuses it)
    } rows[] = {
        {"shared, '@'", "-,p,x.cfg@team.cfg", "team.cfg,e,x.cfg", 1, "-,p,x.cfg@team.cfg", "x.cfg@team.cfg", NULL},
        {"group beside a shared '@'", "team.cfg,e,x.cfg", "-,p,x.cfg@team.cfg", 2, "team.cfg,e,x.cfg", "x.cfg@team.cfg",
         "team.cfg"},
        {"own, '@'", ",p,x.cfg@team.cfg", "team.cfg,e,x.cfg", 1, "alice,p,x.cfg@team.cfg", NULL, NULL},
        {"own, ','", ",p,a.cfg,b.cfg", ",p,a.cfg", 2, "alice,p,a.cfg\\\\,b.cfg", "a.cfg\\,b.cfg", NULL},
        {"shared, ','", "-,p,a.cfg,b.cfg", "-,p,a.cfg", 2, "-,p,a.cfg\\\\,b.cfg", "a.cfg\\,b.cfg", NULL},
        {"group, ','", "team,e,a.cfg,b.cfg", "team,e,a.cfg", 2, "team,e,a.cfg\\\\,b.cfg", "a.cfg\\,b.cfg@team", "team"},
        {"own, '('", ",p,r (1).cfg", "team,e,r (1).cfg", 1, "alice,p,r (1).cfg", "r (1).cfg", NULL},
        {"group, Latin-1 and '@'", "t\\u00e9am,e,r\\u00e9sum\\u00e9.cfg@x.cfg", "x.cfg@t\\u00e9am,e,r\\u00e9sum\\u00e9.cfg",
         1, "t\\u00e9am,e,r\\u00e9sum\\u00e9.cfg@x.cfg", "r\xe9sum\xe9.cfg@x.cfg@t\xe9" "am", "t\xe9" "am"},
    };
    // The file chosen in the Xdeskset menu, by the manager's Select (the menu then shows it), or
    // (2) recorded in the recent connections, which keep the listed text alone: there only the
    // rows whose text names them.
    const char *how[] = {", from the menu", ", by the manager's Select", ", from the recent list"};
    for (int byManager = 0; byManager < 3; byManager++)
    for (const Row &row : rows) {
        if (byManager && !row.exact)
            continue;
        if (byManager == 2 && (row.group || strchr(row.exact, '@')))
            continue;
        SCOPED_TRACE(std::string(row.what) + how[byManager]);
        CONNECTfreeTvmConnection(&record);
        memset(&record, 0, sizeof record);
        CONNmngrResetForTest();
        if (cm) {
            EXPECT_EQ(1, cm->peer().finish()) << cm->peer().error() << cm->peer().log();
        }
        startCM(std::string("{\"files\":{\"") + row.chosen + "\":\"\",\"" + row.beside +
                "\":\"\",\",s,one.xr\":\"\"}}");
        MRU_clear();
        if (byManager == 2) {
            PLIST list = NULL;
            MRU_cache(&list, "127.0.0.1", cm->port(), "alice", row.chosen[0] == '-', row.exact, 0, "", NULL);
            MRU_free(&list);
        }
        std::vector<std::string> xd;
        int r = driven(&record, [&] {
            unsigned long w = dlgWindow();
            if (byManager == 2)
                onMain([&] { gtk_list_select_item(GTK_LIST(GTK_COMBO(wid("cmbHost"))->list), 0); });
            else
                setText("edtHost", "127.0.0.1:" + std::to_string(cm->port()));
            setText("edtUser", "alice");
            setText("edtPassword", "pw");
            HookWidget m;
            HookSnapshot popped;
            bool up = false;
            // a click that a loaded window manager's late placement moved the menu from is made
            // again where the menu now is
            for (int t = 0; t < 3 && !up; t++) {
                ASSERT_TRUE(hook->wait_widget("cmbXdeskset", &m, "", 15000));
                ASSERT_TRUE(harness::click_widget(m));
                up = hook->wait_for([&](const HookSnapshot &s) { return s.windows.size() >= 2; }, &popped, 8000);
            }
            ASSERT_TRUE(up);
            ASSERT_FALSE(popped.widget("lblMessage")) << popped.widget("lblMessage")->text;
            harness::key_in(w, "Escape");
            hook->wait_for([&](const HookSnapshot &s) { return s.windows.size() == 1; }, nullptr, 5000);
            xd = items("cmbXdeskset");
            if (byManager == 2) {
                int at = -1;
                onMain([&] { at = gtk_option_menu_get_history(GTK_OPTION_MENU(wid("cmbXdeskset"))); });
                EXPECT_EQ(row.item, at) << "the recorded file chosen";
            } else if (!byManager) {
                onMain([&] { gtk_option_menu_set_history(GTK_OPTION_MENU(wid("cmbXdeskset")), row.item); });
            } else {
                activate("btnXdeskset");
                auto until = [&](const std::function<bool()> &done) {
                    for (int i = 0; i < 1500; i++) {
                        bool d = false;
                        onMain([&] { d = done(); });
                        if (d)
                            return true;
                        g_usleep(10000);
                    }
                    return false;
                };
                ASSERT_TRUE(until([] { return MGRwindow() != nullptr; }));
                bool found = false;
                onMain([&] {
                    GtkTreeView *v = GTK_TREE_VIEW(lookup_widget(MGRwindow(), "lstXfiles"));
                    GtkTreeModel *m = gtk_tree_view_get_model(v);
                    GtkTreeIter it;
                    for (gboolean ok = gtk_tree_model_get_iter_first(m, &it); ok && !found;
                         ok = gtk_tree_model_iter_next(m, &it)) {
                        gchar *exact = NULL, *group = NULL;
                        gtk_tree_model_get(m, &it, MGR_COL_EXACT, &exact, MGR_COL_GROUP, &group, -1);
                        found = exact && !strcmp(exact, row.exact) &&
                                (row.group ? group && !strcmp(group, row.group) : !group);
                        if (found) {
                            GtkTreePath *p = gtk_tree_model_get_path(m, &it);
                            gtk_tree_view_set_cursor(v, p, NULL, FALSE);
                            gtk_tree_path_free(p);
                        }
                        g_free(exact);
                        g_free(group);
                    }
                });
                ASSERT_TRUE(found);
                post([] { gtk_button_clicked(GTK_BUTTON(lookup_widget(MGRwindow(), "btnSelect"))); });
                ASSERT_TRUE(until([] { return MGRwindow() == nullptr; }));
                // The window's refill after the manager (one idle) selects the file handed back.
                EXPECT_TRUE(until([&] { return gtk_option_menu_get_history(GTK_OPTION_MENU(wid("cmbXdeskset"))) > 0; }));
            }
            nextPM("PK", "");
            harness::key_in(w, "ctrl+r");
            hook->wait_gone("edtHost");
        });
        EXPECT_EQ(1, r);
        EXPECT_EQ(3u, xd.size());
        std::vector<harness::Served> launches = cm->served(24, 1);
        ASSERT_EQ(1u, launches.size()) << cm->peer().log();
        std::string sent = row.sent;
        EXPECT_EQ("[0, 0, \"" + sent + ",,\", \"\", \"\", \"\"]", launches[0].fields);
        // The record keeps that identity for what reads it later (Tools -> Xdeskset).
        char *own = NULL, *group = NULL;
        ASSERT_TRUE(CONNmngrRecordFile(&record, 0, &own, &group));
        std::string kept = group ? std::string(group) + ",e," : std::string(record.xdesksetShared ? "-" : "alice") + ",p,";
        kept += own;
        EXPECT_EQ(sent, harness::json_text(kept).substr(1, harness::json_text(kept).size() - 2));
        free(own);
        free(group);
    }
}

// A host given (the record's) or typed over the host history survives Tab out of the entry,
// and Run logs in there.
TEST_F(ConnDlg, GivenOrTypedHostSurvivesTabAndRuns)
{
    struct Row {
        const char *what;
        bool given;
    } rows[] = {{"given", true}, {"typed over the history", false}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        CONNECTfreeTvmConnection(&record);
        memset(&record, 0, sizeof record);
        CONNmngrResetForTest();
        if (cm) {
            EXPECT_EQ(1, cm->peer().finish()) << cm->peer().error() << cm->peer().log();
        }
        MRU_clear();
        PLIST list = NULL;
        MRU_cache(&list, "old.example", 5500, "bob", 1, "", 1, "", NULL);
        MRU_free(&list);
        startCM("{}");
        const std::string host = "127.0.0.1:" + std::to_string(cm->port());
        if (row.given) {
            record.server = strdup("127.0.0.1");
            record.port = cm->port();
            record.user = strdup("alice");
        }
        std::string before, after;
        bool left = false;
        int r = driven(&record, [&] {
            unsigned long w = dlgWindow();
            if (!row.given) {
                setText("edtHost", host);
                setText("edtUser", "alice");
            }
            before = textOf("edtHost");
            onMain([&] { gtk_widget_grab_focus(wid("edtHost")); });
            harness::key_in(w, "Tab");
            left = hook->wait_for([&](const HookSnapshot &s) {
                const HookWidget *e = s.widget("edtHost");
                return e && !e->focused;
            }, nullptr, 5000);
            after = textOf("edtHost");
            nextPM("PK", "");
            activate("btnRun");
            hook->wait_gone("edtHost");
        });
        EXPECT_EQ(1, r);
        EXPECT_TRUE(left);
        EXPECT_NE(std::string::npos, before.find("127.0.0.1")) << before;
        EXPECT_EQ(before, after);
        EXPECT_EQ(1u, cm->served(24, 1).size()) << cm->peer().log();
    }
}
