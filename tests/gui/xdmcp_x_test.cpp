// The XDMCP chooser and query dialog on a private X server with openbox: host rows as the
// engine reports them, every choice read back as the upstream bytes the proxy would get
// (a LeanX connection over a socket pair), the histories in ".settings", and the window
// manager's close and Escape typed with xdotool. The session is launched or joined through
// the real connection manager and launcher against the simulated connection server and proxy
// manager, so its proxy string and its owner are the launcher's own.
#include "harness/connserver.h"
#include "harness/gui.h"
#include "harness/lxpmpeer.h"
#include "harness/tmphome.h"
#include "harness/xserver.h"
#include "dialogs/gui.h"
#include "dialogs/xdmcp.h"
#include "dix/enginemsg.h"
#include "dix/leanx/session.h"
#include "dix/sessionconfig.h"
#include "engine/engine_queue.h"
#include "engine/testprocs.h"
#include "foundation/profile.h"
#include "link/pio.h"
#include "session/config.h"
#include "session/settings.h"
#include "session/connection.h"
#include "session/connmgr.h"
#include "session/launcher.h"
#include "session/utils.h"
#include "src/lxpmxclientprotocol.h"
#include "tests/gui/guienv.h"
#include "utils/gtkutils.h"
#include "utils/msgbox.h"

#include <gdk/gdkx.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

guienv::Options guiOptions()
{
    guienv::Options o = guienv::size(1280, 1024);
    o.hook = false;
    o.setUp = [] { GUIregisterNotifySignal(); };
    return o;
}
const auto *env = ::testing::AddGlobalTestEnvironment(new guienv::Environment(guiOptions()));


// The proxy manager's host and the session's display, as the launcher names the session.
const std::string kProxy = harness::host_name_of("127.0.0.2") + ":12";

// The engine is not started: the proxy connection the launcher made is closed at once.
int noEngine(LXPMConnection *proxy, const char *, const char *)
{
    if (proxy)
        LXPMFree(proxy);
    return 1;
}

// A session launched (own) or joined (another user's) on display 12 through the real
// connection manager: the connection server, the proxy manager and the session proxy's front
// end, each simulated. version: the connection server's (below 13.8 it takes no suspend
// description).
struct Launched {
    harness::TempDir tmp;
    std::unique_ptr<harness::LxpmPeer> proxy;
    std::unique_ptr<harness::ConnServer> pm, cm;
    int result = 0;
    Launched(bool join, const std::string &version = "[13,9,0,0]")
    {
        proxy.reset(new harness::LxpmPeer(tmp, "proxy",
                                          harness::step_handshake_plain(0) +
                                              ",{\"op\":\"read_preface\",\"length\":2},"
                                              "{\"op\":\"expect_close\",\"timeout\":20}",
                                          "127.0.0.2", 0, "conn-server", true));
        std::string pairs = "[[\"SuspendResumeAllowed\",\"1\"],[\"ConnectionTimeout\",\"600\"],"
                            "[\"MultipleWindowMode\",\"0\"]]";
        pm.reset(new harness::ConnServer(tmp,
                                         "{\"proxy\":{\"port\":" + std::to_string(proxy->port()) +
                                             ",\"key\":\"PK\",\"display\":6012,\"told\":\"" + proxy->told() +
                                             "\",\"pairs\":" + pairs +
                                             "},\"join\":{\"share\":\"S1\",\"participate\":true}}",
                                         harness::ConnServer::kProxyManager, version, "127.0.0.2", "pm"));
        cm.reset(new harness::ConnServer(tmp,
                                         "{\"pm\":\"" + pm->address() +
                                             "\",\"files\":{\",p,desk.cfg\":\"[XDESKSET]\\n\"},"
                                             "\"shareable\":[{\"display\":12,\"node\":\"\",\"owner\":\"bob\"}]}",
                                         0xDC, version));
        result = harness::login_to(*cm);
        if (result != 1)
            return;
        LAUNCHERsetEngineStart(noEngine);
        result = join ? LAUNCHERjoinSession("127.0.0.1:12")
                      : LAUNCHERlaunchProxy(NULL, "desk.cfg", "alice", NULL, 0, "run.xr", "", NULL, 0, 1);
    }
    ~Launched()
    {
        LAUNCHERsetEngineStart(nullptr);
        CONNmngrResetForTest();
        LAUNCHERresetForTest();
        EXPECT_EQ(cm->peer().finish(), 1) << cm->peer().error();
        EXPECT_EQ(pm->peer().finish(), 1) << pm->peer().error();
        EXPECT_EQ(proxy->finish(), 1) << proxy->error();
    }
};

void spin(int ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        while (gtk_events_pending())
            gtk_main_iteration_do(FALSE);
        g_usleep(2000);
    }
}

bool spinUntil(const std::function<bool()> &pred, int ms = 10000)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        while (gtk_events_pending())
            gtk_main_iteration_do(FALSE);
        if (pred())
            return true;
        g_usleep(2000);
    }
    return pred();
}

// Keys typed with xdotool on the window while the GUI loop runs.
void keys(GtkWidget *w, const std::string &k)
{
    spinUntil([&] { return w->window && GTK_WIDGET_MAPPED(w); });
    spin(300);
    unsigned long id = GDK_WINDOW_XID(w->window);
    std::atomic<bool> done(false);
    std::thread t([&] {
        harness::key_in(id, k);
        done = true;
    });
    spinUntil([&] { return done.load(); }, 20000);
    t.join();
    spin(200);
}

// One upstream message: its code, and for XDMCP its kind and text (a startup answer: its body).
struct Up {
    int code, kind;
    std::string text;
    bool operator==(const Up &o) const { return code == o.code && kind == o.kind && text == o.text; }
};
std::ostream &operator<<(std::ostream &o, const Up &u)
{
    return o << "{" << u.code << "," << u.kind << ",\"" << u.text << "\"}";
}

// The LeanX connection of a session over a socket pair, its upstream read back here.
struct Session {
    int own = -1, peer = -1;
    harness::TempHome home;
    harness::TempDir runtime;
    std::unique_ptr<Launched> launched;
    Session()
    {
        CONFIGtempRoot = runtime.path().c_str();
        EXPECT_EQ(CONFIGinit("/opt/tvmxc/bin/tvmxc"), 1);
        XFlushAllProfiles();
        testprocs::install();
        launch(false);
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        own = sv[0];
        peer = sv[1];
        std::vector<uint8_t> reply(40, 0);
        reply[0] = 1;
        reply[6] = 8;
        reply[16] = 0xFF;
        EXPECT_EQ(write(peer, reply.data(), reply.size()), (ssize_t)reply.size());
        SioRec *s = sioClone("proxy", &own, nullptr, nullptr, nullptr, nullptr, nullptr);
        engine_queues_init();
        pio = pioOpen(s, 0, nullptr);
        EXPECT_NE(pio, nullptr);
        raw();
        engine_queue_reset();
        SETTINGSgetSettings()->SuspendDefaultOnExit = 1;
    }
    ~Session()
    {
        destroy_xdmcp_hostlist();
        spin(50);
        if (pio)
            sioClose(&pio->sio);
        pio = nullptr;
        engine_queue_reset();
        close(peer);
        launched.reset();
        CONFIGtempRoot = "/tmp";
    }
    // A new session, launched or joined, in place of the last one.
    void launch(bool join, const std::string &version = "[13,9,0,0]")
    {
        launched.reset();
        launched.reset(new Launched(join, version));
        engine_queue_reset();  // what an ended session left queued
        EXPECT_EQ(launched->result, 1) << UTILSgetLastErrorMsg();
        EXPECT_EQ(LAUNCHERisMasterDesktop(), join ? 0 : 1);
        EXPECT_EQ(launched->cm->count(24, join ? 3 : 1), 1u);
        EXPECT_EQ(launched->pm->count(20, join ? 38 : 5), 1u);
        EXPECT_EQ(XDESKSETget()->SuspendResumeAllowed, 1);  // from the proxy manager's configuration
    }
    std::vector<uint8_t> raw()
    {
        std::vector<uint8_t> out(65536);
        ssize_t n = recv(peer, out.data(), out.size(), MSG_DONTWAIT);
        out.resize(n > 0 ? (size_t)n : 0);
        return out;
    }
    // The messages sent since the last call.
    std::vector<Up> sent()
    {
        task_async_pio(0, nullptr);
        std::vector<uint8_t> b = raw();
        std::vector<Up> out;
        size_t p = 0;
        while (p + 4 <= b.size() && b[p] == 0x80) {
            size_t len = (size_t)(b[p + 2] | b[p + 3] << 8) * 4;
            if (len < 4 || p + len > b.size())
                break;
            Up u = {b[p + 1], -1, ""};
            if (u.code == UP_STARTUP_ANSWER)
                u.text.assign((const char *)&b[p + 4], len - 4);
            if (u.code == UP_XDMCP && len >= 8) {
                u.kind = b[p + 4] | b[p + 5] << 8;
                size_t n = b[p + 6] | b[p + 7] << 8;
                if (8 + n <= len)
                    u.text.assign((const char *)&b[p + 8], n);
            }
            out.push_back(u);
            p += len;
        }
        return out;
    }
    std::string settings()
    {
        XFlushAllProfiles();
        char *path = getTvMSettingsFilePath();
        std::string s = harness::read_file(path);
        free(path);
        return s;
    }
};

Up x(int kind, const std::string &text = "")
{
    return {UP_XDMCP, kind, text};
}

GtkTreeModel *rows()
{
    GtkWidget *c = getXdmcpDlg();
    return c ? gtk_tree_view_get_model(GTK_TREE_VIEW(lookup_widget(c, "hostListView"))) : NULL;
}

std::vector<std::string> cells(int row)
{
    GtkTreeIter it;
    std::vector<std::string> out;
    if (!gtk_tree_model_iter_nth_child(rows(), &it, NULL, row))
        return out;
    for (int c = 0; c < 3; c++) {
        gchar *t = NULL;
        gtk_tree_model_get(rows(), &it, c, &t, -1);
        out.push_back(t ? t : "");
        g_free(t);
    }
    return out;
}

// The host name of the cursor row, "" without one.
std::string cursorName()
{
    GtkWidget *c = getXdmcpDlg();
    if (!c)
        return "";
    GtkTreePath *p = NULL;
    gtk_tree_view_get_cursor(GTK_TREE_VIEW(lookup_widget(c, "hostListView")), &p, NULL);
    if (!p)
        return "";
    GtkTreeIter it;
    gtk_tree_model_get_iter(rows(), &it, p);
    gtk_tree_path_free(p);
    gchar *t = NULL;
    gtk_tree_model_get(rows(), &it, 0, &t, -1);
    std::string s = t ? t : "";
    g_free(t);
    return s;
}

void click(GtkWidget *w, const char *name)
{
    gtk_button_clicked(GTK_BUTTON(lookup_widget(w, name)));
    spin(20);
}

void typeHost(const char *text)
{
    GtkWidget *c = getXdmcpDlg();
    gtk_entry_set_text(GTK_ENTRY(lookup_widget(c, "edtHost")), text);
}

const char *kAlpha = "alpha  (10.0.0.1)  (Willing to manage)";
const char *kBeta = "beta  (10.0.0.2)  (Busy)";

void addRows()
{
    show_xdmcp_hostlist(NULL, kAlpha);
    show_xdmcp_hostlist(NULL, kBeta);
}

// The shown top-level window that registered the widget name.
GtkWidget *windowWith(const char *name)
{
    GtkWidget *found = NULL;
    GList *tops = gtk_window_list_toplevels();
    for (GList *t = tops; t && !found; t = t->next)
        if (GTK_WIDGET_VISIBLE(t->data))
            for (const GSList *n = GTKregisteredNames(GTK_WIDGET(t->data)); n; n = n->next)
                if (!strcmp((const char *)n->data, name))
                    found = GTK_WIDGET(t->data);
    g_list_free(tops);
    return found;
}

GtkWidget *box() { return windowWith("lblMessage"); }

}  // namespace

TEST(XdmcpText, SplitTable)
{
    std::string longName(250, 'n');
    struct {
        std::string text;
        const char *name, *address, *status;
    } rows[] = {
        {"host1  (10.0.0.1)  (Willing)", "host1", "10.0.0.1", "Willing"},
        {"no parentheses", "", "", ""},
        {"name  (10.1.1.1", "name", "", ""},
        {"a(b(c", "", "", ""},
        {"ab  ((", "ab", "", ""},
        {longName + "  (1.2.3.4)  (ok)", longName.c_str(), "", ""},  // the second "(" is past 255
        {"<b>x</b>\x01  (::1)  (s&t)", "<b>x</b>\x01", "::1", "s&t"},
    };
    for (auto &r : rows) {
        char *n, *a, *s;
        XDMCPsplitHostText(r.text.c_str(), &n, &a, &s);
        EXPECT_STREQ(n, r.name) << r.text;
        EXPECT_STREQ(a, r.address) << r.text;
        EXPECT_STREQ(s, r.status) << r.text;
        g_free(n);
        g_free(a);
        g_free(s);
    }
}

TEST(XdmcpChooser, RowsAddUpdateAndConnect)
{
    Session s;
    EXPECT_EQ(getXdmcpDlg(), nullptr);
    bDisableToggleFullScreen = 0;
    addRows();
    show_xdmcp_hostlist(NULL, "<b>x</b>\x01\xff  (1.1.1.1)  (s)");
    show_xdmcp_hostlist(NULL, "");  // adds nothing
    GtkWidget *c = getXdmcpDlg();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(bDisableToggleFullScreen, 1);
    EXPECT_EQ(gtk_window_get_title(GTK_WINDOW(c)), "XDMCP Display Manager Chooser - " + kProxy);
    EXPECT_EQ(gtk_tree_model_iter_n_children(rows(), NULL), 3);
    // cells as plain text, invalid bytes replaced
    std::vector<std::vector<std::string>> all = {cells(0), cells(1), cells(2)};
    EXPECT_NE(std::find(all.begin(), all.end(), std::vector<std::string>{"<b>x</b>\x01\xef\xbf\xbd", "1.1.1.1", "s"}),
              all.end());
    EXPECT_NE(std::find(all.begin(), all.end(), std::vector<std::string>{"alpha", "10.0.0.1", "Willing to manage"}),
              all.end());
    EXPECT_EQ(cursorName(), cells(0)[0]);  // no chosen host yet: the first row
    EXPECT_FALSE(GTK_WIDGET_SENSITIVE(lookup_widget(c, "btnAddHost")));
    EXPECT_TRUE(s.sent().empty());

    // Add: a listed prefix or an exact address only selects; anything else asks anew.
    typeHost("be");
    EXPECT_TRUE(GTK_WIDGET_SENSITIVE(lookup_widget(c, "btnAddHost")));
    click(c, "btnAddHost");
    EXPECT_EQ(cursorName(), "beta");
    typeHost("10.0.0.1");
    click(c, "btnAddHost");
    EXPECT_EQ(cursorName(), "alpha");
    EXPECT_TRUE(s.sent().empty());
    typeHost("10.0.0");
    click(c, "btnAddHost");
    EXPECT_EQ(gtk_tree_model_iter_n_children(rows(), NULL), 0);
    EXPECT_EQ(s.sent(), (std::vector<Up>{x(1, "10.0.0")}));
    // Update with an empty list does nothing; with a cursor row it asks anew with no text.
    click(c, "btnUpdate");
    EXPECT_TRUE(s.sent().empty());
    addRows();
    click(c, "btnUpdate");
    EXPECT_EQ(s.sent(), (std::vector<Up>{x(1, "")}));
    EXPECT_EQ(gtk_tree_model_iter_n_children(rows(), NULL), 0);
    click(c, "btnOK");  // no cursor row: nothing
    EXPECT_TRUE(s.sent().empty());
    // OK on a row: kind 3 with the row's text, the chooser closes, the host is stored.
    addRows();
    GtkTreePath *p = gtk_tree_path_new_from_string("1");  // beta
    gtk_tree_view_set_cursor(GTK_TREE_VIEW(lookup_widget(c, "hostListView")), p, NULL, FALSE);
    gtk_tree_path_free(p);
    click(c, "btnOK");
    EXPECT_EQ(s.sent(), (std::vector<Up>{x(3, kBeta)}));
    EXPECT_EQ(getXdmcpDlg(), nullptr);
    EXPECT_EQ(bDisableToggleFullScreen, 0);
    std::string st = s.settings();
    EXPECT_NE(st.find("Host=beta"), std::string::npos) << st;
    EXPECT_NE(st.find("Host0=10.0.0.1\n"), std::string::npos) << st;  // the last typed host that matched

    // The chosen host is where the cursor goes next time; a double click connects too.
    addRows();
    EXPECT_EQ(cursorName(), "beta");
    GtkTreeView *v = GTK_TREE_VIEW(lookup_widget(getXdmcpDlg(), "hostListView"));
    p = gtk_tree_path_new_from_string("0");
    gtk_tree_view_row_activated(v, p, gtk_tree_view_get_column(v, 0));
    gtk_tree_path_free(p);
    EXPECT_EQ(s.sent(), (std::vector<Up>{x(3, kAlpha)}));
    EXPECT_EQ(getXdmcpDlg(), nullptr);
    // Enter in an empty host entry connects to the cursor row
    addRows();
    typeHost("");
    gtk_widget_activate(lookup_widget(getXdmcpDlg(), "edtHost"));
    spin(20);
    EXPECT_EQ(s.sent(), (std::vector<Up>{x(3, kAlpha)}));
    EXPECT_EQ(getXdmcpDlg(), nullptr);
}

TEST(XdmcpChooser, PassiveEscapeAndWindowManagerClose)
{
    Session s;
    for (const char *how : {"button", "Escape", "alt+F4"}) {
        SCOPED_TRACE(how);
        addRows();
        GtkWidget *c = getXdmcpDlg();
        ASSERT_NE(c, nullptr);
        if (!strcmp(how, "button"))
            click(c, "btnPassive");
        else
            keys(c, how);
        EXPECT_TRUE(spinUntil([] { return getXdmcpDlg() == nullptr; }));
        EXPECT_EQ(s.sent(), (std::vector<Up>{x(2)}));
        EXPECT_EQ(bDisableToggleFullScreen, 0);
    }
    // The sort order is kept in the settings record.
    addRows();
    GtkTreeModel *m = rows();
    gtk_tree_sortable_set_sort_column_id(GTK_TREE_SORTABLE(m), 1, GTK_SORT_DESCENDING);
    destroy_xdmcp_hostlist();
    EXPECT_EQ(SETTINGSgetSettings()->xdmcpSortColumn, 1);
    EXPECT_EQ(SETTINGSgetSettings()->xdmcpSortDescending, 1);
    EXPECT_TRUE(s.sent().empty());
    addRows();
    EXPECT_EQ(cells(0)[0], "beta");  // by address, descending
    destroy_xdmcp_hostlist();
    SETTINGSgetSettings()->xdmcpSortColumn = 7;  // above 2: by name
    SETTINGSgetSettings()->xdmcpSortDescending = 0;
    addRows();
    EXPECT_EQ(cells(0)[0], "alpha");
}

// F1 in the chooser: every help box it shows is transient for the chooser.
TEST(XdmcpChooser, HelpBoxesBelongToTheChooser)
{
    Session s;
    addRows();
    GtkWidget *c = getXdmcpDlg();
    ASSERT_NE(c, nullptr);
    // Each box is answered from a timer, its parent recorded (a box runs a loop of its own).
    struct Boxes {
        std::vector<GtkWindow *> parents;
        GtkWidget *last = nullptr;
    } boxes;
    guint id = g_timeout_add(30, +[](gpointer p) -> gboolean {
        Boxes *b = (Boxes *)p;
        GtkWidget *w = box();
        if (w && w != b->last && GTK_WIDGET_MAPPED(w)) {
            b->last = w;
            b->parents.push_back(gtk_window_get_transient_for(GTK_WINDOW(w)));
            GtkWidget *ok = NULL;
            for (const GSList *n = GTKregisteredNames(w); n; n = n->next)
                if (!strcmp((const char *)n->data, "btnOK") || !strcmp((const char *)n->data, "btnFirst"))
                    ok = lookup_widget(w, (const char *)n->data);
            if (ok)
                gtk_button_clicked(GTK_BUTTON(ok));
            else
                gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_OK);
        }
        return TRUE;
    }, &boxes);
    keys(c, "F1");
    spin(300);
    g_source_remove(id);
    ASSERT_FALSE(boxes.parents.empty());
    for (GtkWindow *parent : boxes.parents)
        EXPECT_EQ(parent, GTK_WINDOW(c));
    click(c, "btnPassive");
    EXPECT_TRUE(spinUntil([] { return getXdmcpDlg() == nullptr; }));
}

TEST(XdmcpChooser, EndQuestionOwnAndJoined)
{
    Session s;
    struct {
        int own;
        const char *answer;
        bool closed;
        std::vector<int> codes;
        const char *version;
    } rows[] = {
        {0, "btnThird", false, {}, "[13,9,0,0]"},
        {0, "btnFirst", true, {UP_END_SESSION}, "[13,9,0,0]"},
        {1, "btnThird", false, {}, "[13,9,0,0]"},
        {1, "btnSecond", false, {}, "[13,9,0,0]"},  // the suspend description dialog opens over the chooser
        {1, "btnSecond", true, {UP_NOTIFY}, "[13,7,0,0]"},  // a server without descriptions: suspends at once
    };
    for (auto &r : rows) {
        SCOPED_TRACE(std::string(r.answer) + (r.own ? " own " : " joined ") + r.version);
        s.launch(!r.own, r.version);
        addRows();
        GtkWidget *c = getXdmcpDlg();
        click(c, "btnExit");
        GtkWidget *b = NULL;
        ASSERT_TRUE(spinUntil([&] { return (b = box()) != NULL; }));
        EXPECT_EQ(gtk_label_get_text(GTK_LABEL(lookup_widget(b, "lblMessage"))),
                  "This will end your X Window session on " + kProxy);
        bool second = false;
        for (const GSList *n = GTKregisteredNames(b); n; n = n->next)
            second |= !strcmp((const char *)n->data, "btnSecond");
        EXPECT_EQ(second, r.own == 1);
        if (r.own) {
            EXPECT_TRUE(GTK_WIDGET_HAS_DEFAULT(lookup_widget(b, "btnSecond")));
        }
        click(b, r.answer);
        spin(50);
        EXPECT_EQ(getXdmcpDlg() == nullptr, r.closed);
        if (!strcmp(r.answer, "btnSecond") && !r.closed) {
            GtkWidget *desc = NULL;
            ASSERT_TRUE(spinUntil([&] { return (desc = windowWith("DescDlg")) != NULL; }));
            gtk_widget_destroy(desc);  // closed without an answer: nothing suspends
            spin(50);
        }
        std::vector<int> codes;
        for (auto &u : s.sent())
            codes.push_back(u.code);
        EXPECT_EQ(codes, r.codes);
        destroy_xdmcp_hostlist();
        s.sent();
    }
}

TEST(XdmcpQuery, HistoryOkPassiveAndClose)
{
    Session s;
    char *path = getTvMSettingsFilePath();
    XFlushAllProfiles();
    harness::write_file(path, "[XDMCP_QUERY]\nHost0=old1\nHost1=\nHost2=old2\n");
    bDisableToggleFullScreen = 0;
    GtkWidget *q = RunXDMCPQueryDlg(NULL, 1, NULL);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(RunXDMCPQueryDlg(NULL, 0, "other"), q);
    EXPECT_EQ(bDisableToggleFullScreen, 1);
    EXPECT_EQ(gtk_window_get_title(GTK_WINDOW(q)), "XDMCP Query/Indirect - " + kProxy);
    GtkWidget *e = lookup_widget(q, "edtHost");
    EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(e)), "old1");
    EXPECT_TRUE(GTK_WIDGET_SENSITIVE(lookup_widget(q, "btnOK")));
    gtk_entry_set_text(GTK_ENTRY(e), "   ");
    EXPECT_FALSE(GTK_WIDGET_SENSITIVE(lookup_widget(q, "btnOK")));
    // the chooser open as well: the flag stays until both are gone
    addRows();
    gtk_entry_set_text(GTK_ENTRY(e), "  old2 ");
    click(q, "btnOK");
    EXPECT_EQ(s.sent(), (std::vector<Up>{x(4, "old2")}));
    EXPECT_EQ(bDisableToggleFullScreen, 1);
    destroy_xdmcp_hostlist();
    EXPECT_EQ(bDisableToggleFullScreen, 0);
    EXPECT_STREQ(XDESKSETget()->XdmcpQueryHost, "old2");
    std::string st = s.settings();
    EXPECT_NE(st.find("Host0=old2\nHost1=old1\n"), std::string::npos) << st;

    // a host given goes into the entry; Passive sends kind 2
    q = RunXDMCPQueryDlg(NULL, 0, "given");
    EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(lookup_widget(q, "edtHost"))), "given");
    click(q, "btnPassive");
    EXPECT_EQ(s.sent(), (std::vector<Up>{x(2)}));
    EXPECT_EQ(bDisableToggleFullScreen, 0);
    // the window manager's close sends nothing upstream
    q = RunXDMCPQueryDlg(NULL, 0, NULL);
    g_object_add_weak_pointer(G_OBJECT(q), (gpointer *)&q);
    keys(q, "alt+F4");
    EXPECT_TRUE(spinUntil([&] { return q == nullptr; }));
    EXPECT_TRUE(s.sent().empty());
    EXPECT_EQ(bDisableToggleFullScreen, 0);
    // empty history and no host: an empty entry and OK insensitive
    XFlushAllProfiles();
    harness::write_file(path, "");
    q = RunXDMCPQueryDlg(NULL, 0, NULL);
    EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(lookup_widget(q, "edtHost"))), "");
    EXPECT_FALSE(GTK_WIDGET_SENSITIVE(lookup_widget(q, "btnOK")));
    gtk_widget_destroy(q);
    spin(30);
    EXPECT_TRUE(s.sent().empty());
    free(path);
}

// In every host entry with a history (the query dialog, the chooser, the startup prompt) a host
// given or typed survives Tab, and OK sends it; a history row replaces it only when the user
// moves to it (the query dialog's list).
TEST(XdmcpQuery, GivenOrTypedHostSurvivesTab)
{
    Session s;
    char *path = getTvMSettingsFilePath();
    std::string recent = std::string(CONFIGgetUserTVMVerDir()) + "/.recentHosts";
    enum Entry { QUERY, CHOOSER, PROMPT };
    struct Row {
        const char *what;
        Entry entry;
        const char *given, *typed;
        bool down;  // then Down in the query dialog's list
        const char *shown;
        const char *sent;  // NULL: what is shown
    } rows[] = {
        {"query, given", QUERY, "given.example", NULL, false, "given.example", NULL},
        {"query, typed over the first row", QUERY, NULL, "typed.example", false, "typed.example", NULL},
        {"query, given, then the first row chosen with a key", QUERY, "given.example", NULL, true, "old1", NULL},
        // shown mended, sent as given while untouched
        {"query, given, not UTF-8", QUERY, "given\xe9.example", NULL, false, "given\xef\xbf\xbd.example",
         "given\xe9.example"},
        {"chooser, typed over the first row", CHOOSER, NULL, "typed.example", false, "typed.example", NULL},
        {"startup prompt, given", PROMPT, "given.example", NULL, false, "given.example", NULL},
        {"startup prompt, typed over the given", PROMPT, "given.example", "typed.example", false, "typed.example",
         NULL},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        XFlushAllProfiles();
        harness::write_file(path, "[XDMCP_QUERY]\nHost0=old1\nHost1=old2\n[XDMCP]\nHost0=old1\nHost1=old2\n");
        harness::write_file(recent, "old1\nold2\n");
        GtkWidget *w = NULL;
        std::string host = "\x02" + std::string(r.given ? r.given : ""), user = std::string("\x02") + "bob", none(1, '\0');
        EngineSignal prompt;
        memset(&prompt, 0, sizeof prompt);
        prompt.word[0] = 0;
        prompt.word[1] = (uintptr_t)host.c_str();
        prompt.word[2] = (uintptr_t)user.c_str();
        prompt.word[3] = prompt.word[4] = prompt.word[5] = (uintptr_t)none.c_str();
        if (r.entry == QUERY) {
            w = RunXDMCPQueryDlg(NULL, 0, r.given);
        } else if (r.entry == CHOOSER) {
            w = show_xdmcp_hostlist(NULL, NULL);
        } else {
            RunStartupPrompt(NULL, &prompt);
            GList *tops = gtk_window_list_toplevels();
            for (GList *t = tops; t; t = t->next)
                if (lookup_widget(GTK_WIDGET(t->data), "StartupPromptDlg") == t->data)
                    w = GTK_WIDGET(t->data);
            g_list_free(tops);
        }
        ASSERT_NE(w, nullptr);
        GtkWidget *e = lookup_widget(w, "edtHost");
        if (r.typed)
            gtk_entry_set_text(GTK_ENTRY(e), r.typed);
        gtk_widget_grab_focus(e);
        keys(w, "Tab");
        if (r.down)
            keys(w, "Down");
        EXPECT_FALSE(gtk_widget_is_focus(e));
        EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(e)), r.shown);
        std::vector<Up> sent;
        if (r.entry == QUERY) {
            click(w, "btnOK");
            EXPECT_EQ(s.sent(), (std::vector<Up>{x(4, r.sent ? r.sent : r.shown)}));
        } else if (r.entry == CHOOSER) {
            s.sent();
            click(w, "btnAddHost");
            EXPECT_EQ(s.sent(), (std::vector<Up>{x(1, r.shown)}));
            destroy_xdmcp_hostlist();
            spin(50);
            s.sent();
        } else {
            click(w, "btnOK");
            sent = s.sent();
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0].code, UP_STARTUP_ANSWER);
            std::string want = std::string(1, (char)strlen(r.shown)) + '\0' + r.shown;
            EXPECT_NE(sent[0].text.find(want), std::string::npos);
        }
    }
    free(path);
}
