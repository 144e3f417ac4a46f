// Run in a session: a session launched through the launcher against the simulated cluster
// manager, proxy manager and session proxy front end (the engine start recorded), then the
// Xrunspec editor with the session flag on a private X server. Run saves the edits first,
// then asks the proxy manager to run the file (20,65); a refusal shows its text, except while
// a reconnection is due.
#include "foundation/pwdcipher.h"
#include "harness/fakegui.h"
#include "harness/lxpmpeer.h"
#include "harness/tmphome.h"
#include "harness/xserver.h"
#include "editors/xrunspec.h"
#include "session/config.h"
#include "session/connmgr.h"
#include "session/launcher.h"
#include "session/utils.h"
#include "session/xdeskset.h"
#include "src/lxpmxclientprotocol.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

using harness::LxpmPeer;
using harness::step_expect;
using harness::step_handshake;
using harness::step_handshake_plain;
using harness::step_reply;

namespace {

// Shared by the test body and connection_reconnect below. The body sets it before each Run, so the
// editor sees a reconnection as due or not at the moment it handles the refusal. The function
// stands outside the unnamed namespace because it needs external linkage to be the one the linked
// program code calls.
int reconnecting = 0;

}  // namespace

// A reconnection is due while the test says so.
int connection_reconnect(void) { return reconnecting; }

namespace {

void quietLog(const char *, ...) {}
// Returns 1 for whatever certificate it is handed, so the handshakes with the simulated peers do
// not depend on what they present. LXPMInit receives it as a callback.
int acceptAny(VxwCert *, const char *) { return 1; }
// Stands in for starting an engine once the launch has its proxy connection. The hook is handed
// the connection and releases it here, and the proxy peer's script ends by expecting that close.
// Returning 1 lets the launch report success.
int recordEngineStart(LXPMConnection *proxy, const char *, const char *)
{
    if (proxy)
        LXPMFree(proxy);
    return 1;
}

const char *kHost = "127.0.0.62";
const char *kAuthTypes = "[\"version\",\"sockaddr\",\"byte\",\"string\",\"string\",\"hexstring\",\"byte\"]";

// Turns bytes into lower-case hex for a peer's expect_hex, high half first: "PKEY123" gives
// 504b4559313233. Reading each character as unsigned keeps both table indexes between 0 and 15 for
// bytes above 0x7f too.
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

class GuiEnvironment : public ::testing::Environment {
public:
    harness::XServer *xserver = nullptr;
    void SetUp() override
    {
        // The X server has to be up before GTK is initialised, because GTK opens the display at
        // that point. gtk_init_check returns FALSE where gtk_init would end the process, so a
        // missing display shows as a failed assertion.
        xserver = new harness::XServer();
        ASSERT_TRUE(xserver->start());
        ASSERT_TRUE(gtk_init_check(NULL, NULL));
    }
    void TearDown() override { delete xserver; }
};
const auto *env = ::testing::AddGlobalTestEnvironment(new GuiEnvironment);

GtkWidget *named(GtkWidget *w, const char *name) { return (GtkWidget *)g_object_get_data(G_OBJECT(w), name); }

// A window built by the program holds its own address in its object data under its name, so
// comparing the entry with the window itself tells the dialog from a window that merely carries a
// child of that name. Hidden windows do not count, and with several matches the last one in the
// list is returned. NULL means none is showing.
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
// Timer callback that plays the user for message boxes. It notes the text before it presses
// anything, since the press may destroy the label. A box without btnFirst gets an OK response
// instead. Returning TRUE keeps the timer going until the test removes it.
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
    // The context lives on the heap because onEditor returns before the timer first fires; the
    // callback frees it when it ends.
    Ctx *c = new Ctx{act, 0};
    g_timeout_add(20,
                  [](gpointer p) -> gboolean {
                      Ctx *c = (Ctx *)p;
                      GtkWidget *w = findWindow("XrunspecDlg");
                      // Without a window each tick counts up and asks for another, so at 20 ms a
                      // tick the 500th, after about ten seconds, falls through and records a
                      // failure instead of waiting for ever.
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

// Twenty rounds with a 5 ms sleep last at least 100 ms, so the 30 ms timer that answers boxes gets
// several turns before the caller counts them.
void pump()
{
    for (int i = 0; i < 20; i++) {
        while (gtk_events_pending())
            gtk_main_iteration_do(FALSE);
        g_usleep(5000);
    }
}

}  // namespace

TEST(XrunspecRun, RunSavesThenRunsInTheSessionAndKeepsQuietWhileReconnecting)
{
    // Writing to a socket whose other end has closed would otherwise end the whole test process
    // with SIGPIPE; ignored, it comes back as an error from the write.
    signal(SIGPIPE, SIG_IGN);
    harness::TempHome home;
    harness::TempDir tmp;
    CONFIGtempRoot = home.path().c_str();
    ASSERT_EQ(CONFIGinit("/usr/bin/tvmxc"), 1);
    ASSERT_EQ(PWD_SetKey(PWD_AES, "0123456789abcdefghijkl"), 1);
    ASSERT_EQ(PWD_SetKey(PWD_BLOWFISH, "Bf7Key!"), 1);
    ASSERT_EQ(PWD_SetKey(PWD_OLDSTYLE, "abcdefghijklmnopqrstuvwxyz01234567"), 1);
    int loaded = 0;
    LXPMInit("libssl.so.3", "libcrypto.so.3", &loaded, quietLog, quietLog, acceptAny, 1);
    ASSERT_EQ(loaded, 1);
    CONFIGsetSSLAvailable(1);
    fakegui::install();
    LAUNCHERsetEngineStart(recordEngineStart);
    CONNmngrResetForTest();
    LAUNCHERresetForTest();
    CONNmngrAutoReconnectSetUNUSED();
    XDESKSETreadConfigBlock(NULL);

    // The same key appears in two scripts: the proxy manager hands it out in its reply to 20,5,
    // and the proxy expects exactly these seven bytes as the preface of the connection that
    // follows.
    const std::string key = "PKEY123";
    // The peers are created from the back to the front: the proxy manager's reply needs the
    // proxy's port, and the connection manager's reply needs the proxy manager's address.
    LxpmPeer proxy(tmp, "proxy",
                   step_handshake_plain(0) + ",{\"op\":\"read_preface\",\"length\":" + std::to_string(key.size()) +
                       ",\"expect_hex\":\"" + hex(key) + "\"},{\"op\":\"expect_close\",\"timeout\":30}",
                   kHost);
    // The proxy manager: the launch, then 20,65 answered 160, 1 and 160 in turn.
    LxpmPeer pm(tmp, "pm",
                step_handshake() + "," +
                    step_expect(20, 5, "[\"byte\",\"userfile\",\"userfile\",\"string\",\"sockaddr\",\"version\"]") + "," +
                    step_reply(20, 5, 1,
                               "[[\"u16\",10],[\"block\",\"TWEB\",[[\"ProxyNodeName\",\"pnode\"]]],[\"u16\"," +
                                   std::to_string(proxy.port()) + "],[\"version\",[13,9,0,0]],[\"string\",\"" + key +
                                   "\"]]") +
                    ",{\"op\":\"serve\",\"until_close\":true,\"timeout\":60,\"state\":{\"login\":\"ALICE\","
                    "\"files\":{\",s,run.xr\":\"x\"},\"inject\":{\"20,65\":[160,1,160]}}}",
                kHost);
    // The connection manager answers the login (17,1), then names the proxy manager with the token
    // tok10 (24,1), and from then on serves the user's files. Its copy of run.xr is the one the
    // editor reads and saves, with the host h1 that the test changes.
    LxpmPeer cm(tmp, "cm",
                step_handshake() + "," + step_expect(17, 1, kAuthTypes) + "," +
                    step_reply(17, 1, 1,
                               "[[\"version\",[13,9,0,0]],[\"byte\",12],[\"byte\",0],[\"string\",\"ALICE\"],"
                               "[\"string\",\"\"]]") +
                    "," + step_expect(24, 1, "[\"byte\",\"byte\",\"string\",\"string\",\"string\",\"string\"]") + "," +
                    step_reply(24, 1, 1,
                               "[[\"byte\",0],[\"u16\",10],[\"string\",\"" + pm.address() +
                                   "\"],[\"userfile\",\"\"],[\"string\",\"tok10\"]]") +
                    ",{\"op\":\"serve\",\"until_close\":true,\"timeout\":60,\"state\":{\"login\":\"ALICE\","
                    "\"files\":{\",s,run.xr\":\"[Xrunspec]\\nStart Method=7\\nHost=h1\\nCommand=xterm\\n\"}}},"
                    "{\"op\":\"log_files\"}",
                kHost);
    CONNmngrSetConnInfo(cm.host().c_str(), cm.port(), "alice", "pw1");
    ASSERT_EQ(LAUNCHERlaunchProxy(NULL, "desk.cfg", "alice", NULL, 0, "run.xr", "", NULL, 0, 1), 1)
        << UTILSgetLastErrorMsg();
    ASSERT_TRUE(CONNmngrHasPM());

    // Run after an edit (saved first), while reconnecting (refused, nothing shown), then
    // accepted, then refused with its text shown.
    struct Row {
        int reconnect;
        // Boxes seen since the start, not in this row alone, because the list is not emptied
        // between rows. The three rows meet the statuses 160, 1 and 160 in turn, so only the last
        // one adds a box.
        size_t boxes;
    } rows[] = {{1, 0}, {0, 0}, {0, 1}};
    boxes.clear();
    guint answer = g_timeout_add(30, answerBoxes, NULL);
    char *name = strdup("run.xr");
    // Queued before RunXrunspec is called, because that call runs the editor's loop and returns
    // only after the window is gone. The locals taken by reference are therefore still alive when
    // the steps run.
    onEditor([&](GtkWidget *ed) {
        gtk_entry_set_text(GTK_ENTRY(named(ed, "edtHost")), "h2");
        for (const Row &row : rows) {
            reconnecting = row.reconnect;
            gtk_menu_item_activate(GTK_MENU_ITEM(named(ed, "mnuRun")));
            pump();
            EXPECT_EQ(row.boxes, boxes.size()) << row.reconnect;
        }
        reconnecting = 0;
        gtk_widget_destroy(ed);
    });
    EXPECT_EQ(nullptr, RunXrunspec(NULL, &name, 0, 1, 1));
    g_source_remove(answer);
    free(name);
    ASSERT_EQ(1u, boxes.size());
    EXPECT_FALSE(boxes[0].empty());
    // Both managers serve until their connection closes, so the connections have to go before
    // finish() is asked for the outcome.
    CONNmngrCleanup();
    EXPECT_EQ(cm.finish(), 1) << cm.error() << cm.log();
    EXPECT_EQ(pm.finish(), 1) << pm.error() << pm.log();
    proxy.finish();
    // All three requests reach the proxy manager, the refused ones too, and each names the file by
    // owner, kind and name.
    std::vector<std::string> runs = pm.lines("\"code\": 65");
    ASSERT_EQ(3u, runs.size()) << pm.log();
    for (const std::string &l : runs)
        EXPECT_NE(l.find("\"fields\": [0, \"\", \"ALICE,s,run.xr,,\", ["), std::string::npos) << l;
    // Every Run saves first (dirty is put back afterwards); only the first has a key to send.
    std::vector<std::string> saves = cm.lines("\"code\": 6,");
    ASSERT_EQ(3u, saves.size()) << cm.log();
    EXPECT_NE(saves[0].find("\"fields\": [\",s,run.xr,,\", [[\"Xrunspec\", [[\"Host\", \"h2\"], "), std::string::npos)
        << saves[0];
    for (size_t i = 1; i < saves.size(); i++)
        EXPECT_NE(saves[i].find("\"fields\": [\",s,run.xr,,\", []]"), std::string::npos) << saves[i];
    LAUNCHERsetEngineStart(nullptr);
    // The temporary home is removed at the end of this scope, so the root is moved off it first.
    CONFIGtempRoot = "/tmp";
}
