// The editors in a session: a session launched through the launcher against the simulated
// cluster manager, proxy manager and session proxy front end (the engine start recorded),
// then the editors on a private X server over the real connections. Run in the Xrunspec
// editor saves the edits first, then asks the proxy manager to run the file (20,65); the
// share-list editor reads and stores the session's access list (20,34, 20,35, 20,40, 20,3).
// A reconnection is due by the engine's own verdict: the link calibrated, then broken.
#include "dix/display.h"
#include "dix/leanx/session.h"
#include "engine/engine.h"
#include "engine/engine_queue.h"
#include "engine/upcalls.h"
#include "foundation/pwdcipher.h"
#include "dialogs/gui.h"
#include "harness/lxpmpeer.h"
#include "harness/tmphome.h"
#include "harness/xserver.h"
#include "editors/editors.h"
#include "editors/sharelist.h"
#include "editors/xrunspec.h"
#include "session/config.h"
#include "session/connmgr.h"
#include "session/launcher.h"
#include "session/program.h"
#include "session/utils.h"
#include "session/xdeskset.h"
#include "src/lxpmxclientprotocol.h"
#include "tests/editors/sharelistview.h"
#include "tests/gui/guienv.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

using harness::LxpmPeer;
using harness::step_expect;
using harness::step_handshake;
using harness::step_handshake_plain;
using harness::step_reply;

namespace {

// The engine's calls into session control, the program's own but for the connection-server
// sockets: a broken link shuts them down for the reconnection, which is not simulated here,
// so the editors' requests still reach the simulated servers.
const EngineSessionProcs kEngineProcs = {
    TVMCgetDisplay, LAUNCHERgetDesktopTitle, CONFIGgetUserTVMVerDir, CONFIGgetUserCacheDir, [] {},
    [] { return is_join_session; },
};

// The engine's verdict on a reconnection: due once the proxy has calibrated the link and the
// link breaks, over once the engine is shut down.
void setReconnecting(int on)
{
    if (on) {
        const uint8_t calibration[5] = {0, 0, 0, 1, 0};  // the round trip, then not slow
        lxCalibrationSet(calibration, sizeof calibration);
        AbortDDX(ABORT_LINK);
    } else
        engine_shutdown();
}

void quietLog(const char *, ...) {}
int acceptAny(VxwCert *, const char *) { return 1; }
int recordEngineStart(LXPMConnection *proxy, const char *, const char *)
{
    if (proxy)
        LXPMFree(proxy);
    return 1;
}

const char *kHost = "127.0.0.62";
const char *kAuthTypes = "[\"version\",\"sockaddr\",\"byte\",\"string\",\"string\",\"hexstring\",\"byte\"]";

std::string hex(const std::string &s)
{
    static const char d[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

const auto *env = ::testing::AddGlobalTestEnvironment(new guienv::Environment(guienv::bare()));

GtkWidget *named(GtkWidget *w, const char *name) { return (GtkWidget *)g_object_get_data(G_OBJECT(w), name); }

GtkWidget *findWindow(const char *name)
{
    GtkWidget *found = NULL;
    GList *tops = gtk_window_list_toplevels();
    for (GList *t = tops; t; t = t->next) {
        GtkWidget *w = GTK_WIDGET(t->data);
        if (GTK_WIDGET_VISIBLE(w) && g_object_get_data(G_OBJECT(w), name) == w)
            found = w;
    }
    g_list_free(tops);
    return found;
}

// Message boxes shown: their texts, each answered with its first button.
std::vector<std::string> boxes;
gboolean answerBoxes(gpointer)
{
    GList *tops = gtk_window_list_toplevels();
    for (GList *t = tops; t; t = t->next) {
        GtkWidget *w = GTK_WIDGET(t->data);
        if (!GTK_IS_DIALOG(w) || !GTK_WIDGET_VISIBLE(w) || !g_object_get_data(G_OBJECT(w), "MessageDlg"))
            continue;
        GtkWidget *l = named(w, "lblMessage");
        boxes.push_back(l ? gtk_label_get_text(GTK_LABEL(l)) : "");
        GtkWidget *first = named(w, "btnFirst");
        if (first)
            gtk_button_clicked(GTK_BUTTON(first));
        else
            gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_OK);
    }
    g_list_free(tops);
    return TRUE;
}

// Runs act on the editor once it shows (the editor's own loop runs meanwhile).
void onEditor(std::function<void(GtkWidget *)> act)
{
    struct Ctx {
        std::function<void(GtkWidget *)> act;
        int ticks;
    };
    Ctx *c = new Ctx{act, 0};
    g_timeout_add(20,
                  [](gpointer p) -> gboolean {
                      Ctx *c = (Ctx *)p;
                      GtkWidget *w = findWindow("XrunspecDlg");
                      if (!w && ++c->ticks < 500)
                          return TRUE;
                      if (w)
                          c->act(w);
                      else
                          ADD_FAILURE() << "no editor";
                      delete c;
                      return FALSE;
                  },
                  c);
}

void pump()
{
    for (int i = 0; i < 20; i++) {
        while (gtk_events_pending())
            gtk_main_iteration_do(FALSE);
        g_usleep(5000);
    }
}

// A launched session: the three simulated servers, the cluster manager answering from
// cmState and the proxy manager from pmState after the launch.
struct Session {
    harness::TempHome home;
    harness::TempDir tmp;
    std::unique_ptr<LxpmPeer> proxy, pm, cm;
};

std::unique_ptr<Session> launchSession(const std::string &cmState, const std::string &pmState)
{
    std::unique_ptr<Session> s(new Session);
    signal(SIGPIPE, SIG_IGN);
    CONFIGtempRoot = s->home.path().c_str();
    EXPECT_EQ(CONFIGinit("/usr/bin/tvmxc"), 1);
    EXPECT_EQ(PWD_SetKey(PWD_AES, "0123456789abcdefghijkl"), 1);
    EXPECT_EQ(PWD_SetKey(PWD_BLOWFISH, "Bf7Key!"), 1);
    EXPECT_EQ(PWD_SetKey(PWD_OLDSTYLE, "abcdefghijklmnopqrstuvwxyz01234567"), 1);
    static int loaded = 0;
    if (!loaded)
        LXPMInit("libssl.so.3", "libcrypto.so.3", &loaded, quietLog, quietLog, acceptAny, 1);
    EXPECT_EQ(loaded, 1);
    CONFIGsetSSLAvailable(1);
    guiInstall();  // the real message boxes and prompts of session control
    LAUNCHERsetEngineStart(recordEngineStart);
    CONNmngrResetForTest();
    LAUNCHERresetForTest();
    CONNmngrAutoReconnectSetUNUSED();
    XDESKSETreadConfigBlock(NULL);
    EXPECT_EQ(engineInstallSessionProcs(&kEngineProcs), 1);
    const std::string key = "PKEY123";
    s->proxy.reset(new LxpmPeer(s->tmp, "proxy",
                                step_handshake_plain(0) + ",{\"op\":\"read_preface\",\"length\":" +
                                    std::to_string(key.size()) + ",\"expect_hex\":\"" + hex(key) +
                                    "\"},{\"op\":\"expect_close\",\"timeout\":30}",
                                kHost, 0, "conn-server", true));
    s->pm.reset(new LxpmPeer(
        s->tmp, "pm",
        step_handshake() + "," +
            step_expect(20, 5, "[\"byte\",\"userfile\",\"userfile\",\"string\",\"sockaddr\",\"version\"]") + "," +
            harness::tell(step_reply(20, 5, 1,
                                     "[[\"u16\",6010],[\"block\",\"TWEB\",[[\"ProxyNodeName\",\"pnode\"]]],[\"u16\"," +
                                         std::to_string(s->proxy->port()) + "],[\"version\",[13,9,0,0]],[\"string\",\"" +
                                         key + "\"]]"),
                          s->proxy->told()) +
            ",{\"op\":\"serve\",\"until_close\":true,\"timeout\":60,\"state\":" + pmState + "}",
        kHost, 0, "conn-server", true));
    s->cm.reset(new LxpmPeer(
        s->tmp, "cm",
        step_handshake() + "," + step_expect(17, 1, kAuthTypes) + "," +
            step_reply(17, 1, 1,
                       "[[\"version\",[13,9,0,0]],[\"byte\",28],[\"byte\",0],[\"string\",\"ALICE\"],"
                       "[\"string\",\"\"]]") +
            "," + step_expect(24, 1, "[\"byte\",\"byte\",\"string\",\"string\",\"string\",\"string\"]") + "," +
            harness::tell(step_reply(24, 1, 1,
                                     "[[\"byte\",0],[\"u16\",10],[\"string\",\"" + s->pm->address() +
                                         "\"],[\"userfile\",\"\"],[\"string\",\"tok10\"]]"),
                          s->pm->told()) +
            ",{\"op\":\"serve\",\"until_close\":true,\"timeout\":60,\"state\":" + cmState +
            "},{\"op\":\"log_files\"}",
        kHost));
    CONNmngrSetConnInfo(s->cm->host().c_str(), s->cm->port(), "alice", "pw1");
    EXPECT_EQ(LAUNCHERlaunchProxy(NULL, "desk.cfg", "alice", NULL, 0, "run.xr", "", NULL, 0, 1), 1)
        << UTILSgetLastErrorMsg();
    EXPECT_TRUE(CONNmngrHasPM());
    return s;
}

void endSession(Session &s)
{
    CONNmngrCleanup();
    EXPECT_EQ(s.cm->finish(), 1) << s.cm->error() << s.cm->log();
    EXPECT_EQ(s.pm->finish(), 1) << s.pm->error() << s.pm->log();
    s.proxy->finish();
    LAUNCHERsetEngineStart(nullptr);
    CONFIGtempRoot = "/tmp";
}

}  // namespace

TEST(InSession, RunSavesThenRunsAndKeepsQuietWhileReconnecting)
{
    // The proxy manager answers 20,65 with 160, 1 and 160 in turn.
    std::unique_ptr<Session> s = launchSession(
        "{\"login\":\"ALICE\",\"files\":{\",s,run.xr\":\"[Xrunspec]\\nStart Method=7\\nHost=h1\\nCommand=xterm\\n\"}}",
        "{\"login\":\"ALICE\",\"files\":{\",s,run.xr\":\"x\"},\"inject\":{\"20,65\":[160,1,160]}}");
    ASSERT_TRUE(CONNmngrHasPM());
    // Run after an edit (saved first), while reconnecting (refused, nothing shown), then
    // accepted, then refused with its text shown.
    struct Row {
        int reconnect;
        size_t boxes;
    } rows[] = {{1, 0}, {0, 0}, {0, 1}};
    boxes.clear();
    guint answer = g_timeout_add(30, answerBoxes, NULL);
    char *name = strdup("run.xr");
    onEditor([&](GtkWidget *ed) {
        gtk_entry_set_text(GTK_ENTRY(named(ed, "edtHost")), "h2");
        for (const Row &row : rows) {
            setReconnecting(row.reconnect);
            EXPECT_EQ(row.reconnect, connection_reconnect());
            gtk_menu_item_activate(GTK_MENU_ITEM(named(ed, "mnuRun")));
            pump();
            EXPECT_EQ(row.boxes, boxes.size()) << row.reconnect;
        }
        setReconnecting(0);
        gtk_widget_destroy(ed);
    });
    EXPECT_EQ(nullptr, RunXrunspec(NULL, &name, 0, 1, 1));
    g_source_remove(answer);
    free(name);
    ASSERT_EQ(1u, boxes.size());
    EXPECT_FALSE(boxes[0].empty());
    endSession(*s);
    std::vector<std::string> runs = s->pm->lines("\"code\": 65");
    ASSERT_EQ(3u, runs.size()) << s->pm->log();
    for (const std::string &l : runs)
        EXPECT_NE(l.find("\"fields\": [0, \"\", \"ALICE,s,run.xr,,\", ["), std::string::npos) << l;
    // Every Run saves first (dirty is put back afterwards); only the first has a key to send.
    std::vector<std::string> saves = s->cm->lines("\"code\": 6,");
    ASSERT_EQ(3u, saves.size()) << s->cm->log();
    EXPECT_NE(saves[0].find("\"fields\": [\",s,run.xr,,\", [[\"Xrunspec\", [[\"Host\", \"h2\"], "), std::string::npos)
        << saves[0];
    for (size_t i = 1; i < saves.size(); i++)
        EXPECT_NE(saves[i].find("\"fields\": [\",s,run.xr,,\", []]"), std::string::npos) << saves[i];
}

TEST(InSession, LiveShareListStoresEachEditAndDismisses)
{
    // The session (display 10 on the node of the proxy manager's connection, the connection
    // server's own host, so Dismiss names it "") has a list with the owner's entry, so it is live: the joined user shows its
    // sharing id; a permission change is stored at once (20,35 with 'o', 'p'); Dismiss ends
    // that user's share (20,3 with its id) and reloads (20,34, 20,40); the owner's row cannot
    // be removed. Closing asks nothing and reports the stored list.
    std::unique_ptr<Session> s = launchSession(
        "{\"login\":\"ALICE\",\"own_host\":\"127.0.0.62\",\"acls\":{\"127.0.0.62:10\":[[\"alice\",\"o\"],[\"bob\",\"v\"]]},"
        "\"joined\":{\"127.0.0.62:10\":[[42,\"BOB\"]]}}",
        "{}");
    boxes.clear();
    guint answer = g_timeout_add(30, answerBoxes, NULL);
    GtkWidget *parent = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_show(parent);
    int result = -1;
    char *name = strdup("");
    GtkWidget *ed = RunShareListEditor(parent, &name, 0, SHARELIST_SESSION);
    ASSERT_TRUE(ed);
    g_signal_connect(parent, "notify_dlg_destroyed",
                     G_CALLBACK(+[](GtkWidget *, gpointer, gint r, gpointer out) { *(int *)out = r; }), &result);
    pump();
    auto rows = [&] { return sharelistview::rows(ed); };
    auto select = [&](int row) {
        sharelistview::select(ed, row);
        pump();
    };
    EXPECT_EQ((std::vector<std::string>{"alice/2/0", "bob/0/42"}), rows());
    EXPECT_FALSE(GTK_WIDGET_VISIBLE(named(ed, "btnOK")));
    EXPECT_STREQ("_Close", gtk_label_get_label(GTK_LABEL(named(ed, "lblCancel"))));
    select(0);
    EXPECT_FALSE(GTK_WIDGET_IS_SENSITIVE(named(ed, "btnRemove"))) << "the owner's row";
    EXPECT_FALSE(GTK_WIDGET_IS_SENSITIVE(named(ed, "btnDismiss")));
    select(1);
    EXPECT_TRUE(GTK_WIDGET_IS_SENSITIVE(named(ed, "btnDismiss")));
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(named(ed, "rdbParticipate")), TRUE);
    pump();
    gtk_button_clicked(GTK_BUTTON(named(ed, "btnDismiss")));
    pump();
    EXPECT_EQ((std::vector<std::string>{"alice/2/0", "bob/1/0"}), rows()) << "reloaded: bob stored, no longer joined";
    gtk_button_clicked(GTK_BUTTON(named(ed, "btnCancel")));
    pump();
    EXPECT_EQ(1, result);
    EXPECT_TRUE(boxes.empty()) << boxes[0];
    g_source_remove(answer);
    gtk_widget_destroy(parent);
    free(name);
    endSession(*s);
    std::vector<std::string> got;
    for (const std::string &l : s->cm->lines("\"event\": \"served\"")) {
        size_t c = l.find("\"cat\": "), f = l.find("\"fields\": "), e = l.find(", \"status\"");
        if (c != std::string::npos && f != std::string::npos && e != std::string::npos && atoi(l.c_str() + c + 7) == 20)
            got.push_back(std::to_string(atoi(l.c_str() + l.find("\"code\": ") + 8)) + " " + l.substr(f + 10, e - f - 10));
    }
    EXPECT_EQ((std::vector<std::string>{
                  "34 [\"127.0.0.62\", 10]", "40 [\"127.0.0.62\", 10]",
                  "35 [\"127.0.0.62\", 10, [[\"alice\", \"o\"], [\"bob\", \"p\"]]]",
                  "3 [\"\", 10, 42]", "34 [\"127.0.0.62\", 10]", "40 [\"127.0.0.62\", 10]"}),
              got);
}
