// The connection window under a private X server with openbox: login fields and their
// warnings, the file menus filled from a fake connection manager (hostile names shown
// literally and launched unchanged), Run, Resume and Join results, connection documents and
// the settings menus. The window runs on the main thread; a second thread drives it with
// xdotool, the test hook and small steps posted to the main loop.
#include "dialogs/gui.h"
#include "dix/sessionconfig.h"
#include "engine/testprocs.h"
#include "foundation/krb.h"
#include "foundation/pwdcipher.h"
#include "harness/gui.h"
#include "harness/tmphome.h"
#include "harness/xserver.h"
#include "session/config.h"
#include "session/connection.h"
#include "session/mru.h"
#include "session/settings.h"
#include "session/connmgr.h"
#include "session/launcher.h"
#include "session/utils.h"
#include "src/query.h"
#include "src/userfiles.h"
#include "tests/gui/guienv.h"
#include "utils/gtkutils.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using harness::HookSnapshot;
using harness::HookWidget;

// ---- the connection manager and launcher as this test needs them ----

namespace fake {
std::mutex m;
std::string calls;
struct File {
    const char *owner;
    int type;
    std::string name;
    int shared;
};
std::vector<File> xdFiles, xrFiles;
int listResult = 1;
int launchResult = 1;
std::vector<int> launchResults;  // taken from the front, then launchResult
int resumeResult = 1, joinResult = 1;
std::string lastError;
std::string launchedXd, launchedXr;
void note(const std::string &s)
{
    std::lock_guard<std::mutex> l(m);
    calls += s + " ";
}
std::string take()
{
    std::lock_guard<std::mutex> l(m);
    std::string c = calls;
    calls.clear();
    return c;
}
void reset()
{
    std::lock_guard<std::mutex> l(m);
    calls.clear();
    xdFiles.clear();
    xrFiles.clear();
    listResult = 1;
    launchResult = 1;
    launchResults.clear();
    resumeResult = joinResult = 1;
    lastError.clear();
    launchedXd.clear();
    launchedXr.clear();
}
}  // namespace fake

void CONNmngrSetConnInfo(const char *server, int port, const char *user, const char *password)
{
    fake::note(std::string("login(") + (server ? server : "") + ":" + std::to_string(port) + "," +
               (user ? user : "") + "," + (password ? password : "") + ")");
}
int CONNmngrEnsureServerConnection(void) { return 1; }
static int fileList(PLIST *list, const std::vector<fake::File> &files, const char *what)
{
    *list = NULL;
    fake::note(what);
    if (fake::listResult != 1) {
        UTILSsetLastErrorMsg("List refused.");
        return fake::listResult;
    }
    for (const fake::File &f : files) {
        UserFileListEntry *e = (UserFileListEntry *)calloc(1, sizeof *e);
        e->file = ufFromComponents(f.owner, f.type, f.name.c_str(), "");
        e->file->shared = f.shared;
        PLIST_AddToEnd(list, e);
    }
    return 1;
}
int CONNmngrGetXdskFileList(PLIST *list) { return fileList(list, fake::xdFiles, "xd-list"); }
int CONNmngrGetXrunspecFileList(PLIST *list) { return fileList(list, fake::xrFiles, "xr-list"); }
int CONNmngrUserCanEditXdeskset(void) { return 1; }
int CONNmngrUserCanEditXrunspec(void) { return 0; }
int LAUNCHERlaunchProxy(GtkWidget *, const char *xd, const char *xdo, const char *xdg, int xds, const char *xr,
                        const char *xro, const char *xrg, int xrs, int report)
{
    int r;
    {
        std::lock_guard<std::mutex> l(fake::m);
        fake::launchedXd = xd ? xd : "(null)";
        fake::launchedXr = xr ? xr : "(null)";
        fake::calls += "launch(" + std::string(xdo ? xdo : "-") + "," + (xdg ? xdg : "-") + "," +
                       std::to_string(xds) + "," + (xro ? xro : "-") + "," + (xrg ? xrg : "-") + "," +
                       std::to_string(xrs) + "," + std::to_string(report) + ") ";
        if (!fake::launchResults.empty()) {
            r = fake::launchResults.front();
            fake::launchResults.erase(fake::launchResults.begin());
        } else {
            r = fake::launchResult;
        }
        if (r != 1)
            UTILSsetLastErrorMsg(fake::lastError.c_str());
    }
    return r;
}
int LAUNCHERresumeSession(const char *session, const char *xd)
{
    fake::note("resume(" + std::string(session) + "," + xd + ")");
    return fake::resumeResult;
}
int LAUNCHERjoinSession(const char *session)
{
    fake::note("join(" + std::string(session) + ")");
    return fake::joinResult;
}
void LAUNCHERcacheConnInfo(TvmConnection *) { fake::note("cache"); }
int CONNmngrGetSuspendedSessionsList(PLIST_NODE **list)
{
    fake::note("suspended-list");
    SuspendedProxy *p = (SuspendedProxy *)calloc(1, sizeof *p);
    p->node = strdup("n1");
    p->display = 3;
    p->xdeskset = strdup("-;desk.cfg");
    p->suspendedFrom = strdup("ws1");
    p->description = strdup("");
    p->time = 1000000000;
    p->running = 1;
    PLIST_AddToEnd(list, p);
    return 1;
}
int CONNmngrGetSharableSessionsList(PLIST_NODE **list)
{
    ShareableProxy *p = (ShareableProxy *)calloc(1, sizeof *p);
    p->node = strdup("n2");
    p->owner = strdup("bob");
    p->display = 7;
    PLIST_AddToEnd(list, p);
    return 1;
}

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
        ASSERT_TRUE(CONFIGinit("/usr/bin/tvmxc"));
        SETTINGSread();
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

void closeByWm()
{
    harness::key_in(dlgWindow(), "alt+F4");
    hook->wait_gone("edtHost");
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

class ConnDlg : public ::testing::Test {
protected:
    TvmConnection record;
    void SetUp() override
    {
        memset(&record, 0, sizeof record);
        fake::reset();
        MRU_clear();
        ClientSettings *s = SETTINGSgetSettings();
        s->Width = s->Height = 0;
        s->SmallIcons = 1;
        s->StartupMonitor = 0;
        s->Logging = 0;
        s->Language = 0;
        unsetenv("LANGUAGE");
    }
    void TearDown() override { CONNECTfreeTvmConnection(&record); }
};

// ---- tests ----

TEST_F(ConnDlg, TypedLoginFileMenusAndRun)
{
    std::string longName(4000, 'n');
    fake::xdFiles = {{"", 'p', "a&b.cfg", 0},
                     {"-", 'p', "x<y.cfg", 1},
                     {"team", 'e', "grp.cfg", 0},
                     {"", 'p', "<b>z</b>.cfg", 0},
                     {"", 'p', "bad\xff\x01.cfg", 0},
                     {"", 'p', longName + ".cfg", 0}};
    fake::xrFiles = {{"", 's', "one.xr", 0}, {"team", 'f', "grp.xr", 0}};
    std::vector<std::string> xd;
    int r = driven(&record, [&] {
        unsigned long w = dlgWindow();
        harness::type_in(w, "user@127.0.0.1:5600");
        harness::key_in(w, "alt+u");
        harness::type_in(w, "alice");
        harness::key_in(w, "alt+p");
        harness::type_in(w, "s3cret");
        harness::key_in(w, "alt+x");
        harness::key_in(w, "space");
        // The fresh list shows in the pop-up; the first file is chosen with the keys.
        hook->wait_for([&](const HookSnapshot &s) { return s.windows.size() >= 2; }, nullptr, 5000);
        xd = items("cmbXdeskset");
        harness::key_in(w, "Down");
        harness::key_in(w, "Return");
        g_usleep(300000);
        HookWidget xr;
        ASSERT_TRUE(hook->wait_widget("cmbXrunspec", &xr));
        harness::click_widget(xr);
        hook->wait_for([&](const HookSnapshot &s) { return s.windows.size() >= 2; }, nullptr, 5000);
        g_usleep(200000);
        harness::key_in(w, "Down");
        harness::key_in(w, "Down");
        harness::key_in(w, "Return");
        g_usleep(300000);
        harness::key_in(w, "ctrl+r");
        hook->wait_gone("edtHost");
    });
    EXPECT_EQ(1, r);
    ASSERT_EQ(7u, xd.size());
    EXPECT_EQ("|1|iconDefaultXdsk|Default Xdeskset", xd[0]);
    EXPECT_EQ("a&b.cfg|0|iconEditable|a&b.cfg", xd[1]);
    EXPECT_EQ("x<y.cfg|1|iconGlobal|x<y.cfg", xd[2]);
    EXPECT_EQ("grp.cfg@team|1|iconGlobal|grp.cfg@team", xd[3]);
    EXPECT_EQ("<b>z</b>.cfg|0|iconEditable|<b>z</b>.cfg", xd[4]);
    // Shown as valid UTF-8, kept as sent.
    EXPECT_EQ(0u, xd[5].find("bad\xff\x01.cfg|0|iconEditable|bad"));
    EXPECT_TRUE(g_utf8_validate(xd[5].substr(xd[5].rfind('|') + 1).c_str(), -1, NULL));
    EXPECT_EQ(longName + ".cfg|0|iconEditable|" + longName.substr(0, 1024), xd[6]);
    std::string calls = fake::take();
    EXPECT_NE(std::string::npos, calls.find("login(127.0.0.1:5600,alice,s3cret) xd-list")) << calls;
    EXPECT_NE(std::string::npos, calls.find("xr-list")) << calls;
    EXPECT_NE(std::string::npos, calls.find("launch(-,-,0,-,team,1,1)")) << calls;
    EXPECT_EQ("a&b.cfg", fake::launchedXd);
    EXPECT_EQ("grp.xr", fake::launchedXr);
    EXPECT_STREQ("user", KerberosPrincipalName);
    EXPECT_STREQ("127.0.0.1", record.server);
    EXPECT_EQ(5600, record.port);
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
    EXPECT_EQ("", fake::take());
    EXPECT_EQ(nullptr, record.server);
}

TEST_F(ConnDlg, RunResultsResumeAndJoin)
{
    record.server = strdup("cm.example");
    record.port = 5500;
    record.user = strdup("alice");
    fake::lastError = "Refused: %s %d";
    fake::launchResults = {77, 162, 1};
    int r = driven(&record, [&] {
        dlgWindow();
        // Another result: its box (the text as it came), the window stays, the focus on the password.
        activate("btnRun");
        EXPECT_EQ("Refused: %s %d", answerBox());
        HookWidget pw;
        EXPECT_TRUE(hook->wait_for([&](const HookSnapshot &s) {
            const HookWidget *p = s.widget("edtPassword");
            return p && p->focused;
        }));
        // 162: the suspended list, where New launches with the report off.
        activate("mnuRun");
        HookWidget n;
        ASSERT_TRUE(hook->wait_widget("btnNew", &n, "", 15000));
        HookSnapshot s = hook->read();
        for (const auto &wdg : s.widgets)
            if (wdg.name == "btnNew" && wdg.window != dlgWindow())
                harness::click_widget(wdg);
        hook->wait_gone("edtHost");
    });
    EXPECT_EQ(1, r);
    std::string calls = fake::take();
    EXPECT_NE(std::string::npos, calls.find("launch(-,-,1,-,-,1,1) login(cm.example:5500,alice,) "
                                            "launch(-,-,1,-,-,1,1) suspended-list launch(-,-,1,-,-,1,0)"))
        << calls;
    EXPECT_NE(std::string::npos, calls.find("launch(-,-,1,-,-,1,0)")) << calls;
    EXPECT_EQ("", fake::launchedXd);

    // Result 10 closes with 0; Resume resumes "owner;name"; Join runs once after the list.
    fake::launchResults = {10};
    r = driven(&record, [&] {
        dlgWindow();
        activate("btnRun");
        hook->wait_gone("edtHost");
    });
    EXPECT_EQ(0, r);
    fake::take();
    r = driven(&record, [&] {
        dlgWindow();
        activate("mnuResume");
        HookWidget b;
        ASSERT_TRUE(hook->wait_widget("btnResume", &b, "", 15000));
        hook->wait_for([&](const HookSnapshot &s) {
            const HookWidget *x = s.widget("btnResume");
            return x && x->sensitive;
        });
        harness::click_widget(b);
        hook->wait_gone("edtHost");
    });
    EXPECT_EQ(1, r);
    calls = fake::take();
    EXPECT_NE(std::string::npos, calls.find("cache resume(")) << calls;
    EXPECT_NE(std::string::npos, calls.find("-;desk.cfg)")) << calls;
    EXPECT_STREQ("desk.cfg", record.xdesksetName);
    EXPECT_EQ(1, record.xdesksetShared);
    r = driven(&record, [&] {
        dlgWindow();
        activate("mnuJoin");
        HookWidget b;
        ASSERT_TRUE(hook->wait_widget("btnJoin", &b, "", 15000));
        hook->wait_for([&](const HookSnapshot &s) {
            const HookWidget *x = s.widget("btnJoin");
            return x && x->sensitive;
        });
        harness::click_widget(b);
        hook->wait_gone("edtHost");
    });
    EXPECT_EQ(1, r);
    calls = fake::take();
    EXPECT_EQ(1u, [&] {
        size_t n = 0;
        for (size_t p = calls.find("join("); p != std::string::npos; p = calls.find("join(", p + 1))
            n++;
        return n;
    }()) << calls;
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
        harness::click_widget(ok);
        hook->wait_gone("btnOK");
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

TEST_F(ConnDlg, SettingsMenusSizeAndDecoration)
{
    std::string extents;
    int w = 0, h = 0, dw0 = 0, dh0 = 0;
    int r = driven(&record, [&] {
        unsigned long win = dlgWindow();
        g_usleep(300000);
        onMain([&] {
            gtk_window_get_default_size(GTK_WINDOW(dlg()), &dw0, &dh0);
            gtk_window_get_size(GTK_WINDOW(dlg()), &w, &h);
        });
        activate("mnuLargeIcons");
        activate("mnuShowStartupMonitor");
        activate("mnuEnableLogging");
        g_usleep(200000);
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
        g_usleep(300000);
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
        g_usleep(300000);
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
    fake::xdFiles = {{"", 'p', "a.cfg", 0}};
    int r = driven(&record, [&] {
        unsigned long w = dlgWindow();
        setText("edtHost", "cm.example");
        setText("edtUser", "u");
        harness::key_in(w, "alt+x");
        harness::key_in(w, "space");
        g_usleep(500000);
        harness::key_in(w, "Escape");
        g_usleep(200000);
        EXPECT_EQ(2u, items("cmbXdeskset").size());
        fake::listResult = 131;
        harness::key_in(w, "space");
        EXPECT_EQ("List refused.", answerBox());
        g_usleep(300000);
        HookSnapshot s = hook->read();
        EXPECT_EQ(1u, s.windows.size());
        EXPECT_EQ(2u, items("cmbXdeskset").size());
        closeByWm();
    });
    EXPECT_EQ(0, r);
    std::string calls = fake::take();
    EXPECT_EQ(2u, [&] {
        size_t n = 0;
        for (size_t p = calls.find("xd-list"); p != std::string::npos; p = calls.find("xd-list", p + 1))
            n++;
        return n;
    }()) << calls;
}

}  // namespace
