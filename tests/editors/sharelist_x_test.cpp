// The share-list editor and the select users dialog with real GTK widgets under a private
// X server, over the real connection manager logged in to the simulated connection server
// (its user files, access lists, joined users and users); a session's list belongs to a
// really launched session.
#include "harness/connserver.h"
#include "tests/editors/mainloop.h"
#include "harness/xserver.h"
#include "harness/tmphome.h"
#include "dialogs/gui.h"
#include "editors/editors.h"
#include "editors/sharelist.h"
#include "session/config.h"
#include "session/connmgr.h"
#include "session/launcher.h"
#include "session/settings.h"
#include "session/utils.h"
#include "src/lxpmxclientprotocol.h"
#include "src/proxy.h"
#include "src/query.h"
#include "tests/editors/sharelistview.h"
#include "tests/gui/guienv.h"
#include "utils/gtkutils.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <gdk/gdkkeysyms.h>

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Runs the editor and the dialog end to end: a test fills the global server with files, access
// list and joined users, Editor::open sends them as JSON and opens the window, and Server::log
// turns the requests answered since the last reset into short words to compare. Windows that block
// are answered from timers, answerBoxes for message boxes and onWindow for one named dialog, so an
// answer is armed before the click that opens the dialog. The server, the messages and the chosen
// button are globals that SetUp puts back. launch ends with a server reset, so a test sets its
// state after it.
const auto *env = ::testing::AddGlobalTestEnvironment(new guienv::Environment(guienv::bare()));

// The state of the simulated connection server that the next editor sees: the user's own
// share files, the session's access list and joined users, the server's users; the requests
// that it answered, in the words of the tests.
struct Server {
    // Borrowed from the fixture's cm_, which owns the server; logout sets it back to null. push,
    // file, log and inject use it without a check, so they need a login first.
    harness::ConnServer *cm = nullptr;
    std::string aclKey = "127.0.0.1:7";  // the launched session: the proxy manager's node and display
    std::map<std::string, std::string> files;  // own files; "-" + name: shared ones
    std::vector<std::pair<std::string, char>> acl;
    std::vector<std::pair<std::string, unsigned>> joined;
    std::vector<std::string> users = {"alice", "bob", "carol", "dave"};
    int saveStatus = 1, aclSaveStatus = 1;
    size_t base = 0;  // requests answered before the last reset
    void reset()
    {
        // The assignment below puts every field back to its default, so the connection and the
        // session's key are carried over by hand. Moving base to the present count hides earlier
        // requests from log without touching the server's own record.
        harness::ConnServer *c = cm;
        std::string k = aclKey;
        *this = Server();
        cm = c;
        aclKey = k;
        base = cm ? cm->served().size() : 0;
    }
    // Sends the state; an injected status answers the next request of its kind once.
    void push() const
    {
        // desk.cfg leads the list because a launch names it; with one entry already there, the
        // files added below can each start with a comma.
        std::string st = "{\"files\":{\",p,desk.cfg\":\"[XDESKSET]\\n\"";
        // The name's first character picks the owner field: "team.cfg" is sent as ",c,team.cfg"
        // and "-team.cfg" as "-,c,team.cfg".
        for (auto &f : files)
            st += "," + harness::json_text(f.first[0] == '-' ? "-,c," + f.first.substr(1) : ",c," + f.first) + ":" +
                  harness::json_text(f.second);
        st += "},\"acls\":{" + harness::json_text(aclKey) + ":[";
        // An entry such as {"bob", 'v'} becomes ["bob","v"]. The flag is put between quotes
        // without escaping, so it has to be a plain letter.
        for (size_t i = 0; i < acl.size(); i++)
            st += std::string(i ? "," : "") + "[" + harness::json_text(acl[i].first) + ",\"" + acl[i].second + "\"]";
        st += "]},\"joined\":{" + harness::json_text(aclKey) + ":[";
        // The order turns round here: {"Bob", 41} is sent as [41,"Bob"], the sharing id first.
        for (size_t i = 0; i < joined.size(); i++)
            st += std::string(i ? "," : "") + "[" + std::to_string(joined[i].second) + "," +
                  harness::json_text(joined[i].first) + "]";
        st += "]},\"user_list\":[";
        for (size_t i = 0; i < users.size(); i++)
            st += std::string(i ? "," : "") + harness::json_text(users[i]);
        st += "],\"own_host\":\"127.0.0.1\",\"inject\":{";
        std::string inj;
        if (saveStatus != 1)
            inj += "\"25,8\":" + std::to_string(saveStatus);
        if (aclSaveStatus != 1)
            inj += std::string(inj.empty() ? "" : ",") + "\"20,35\":" + std::to_string(aclSaveStatus);
        cm->set(st + inj + "}}");
    }
    // One stored file's text (own; "-" + name: shared).
    std::string file(const std::string &name) const
    {
        return cm->file(name[0] == '-' ? "-,c," + name.substr(1) : ",c," + name);
    }
    // "get NAME", "save NAME[ over][ global]", "acl get NODE:DISPLAY", "acl save USER/FLAG ...",
    // "joined", "dismiss ID", "users".
    std::vector<std::string> log() const
    {
        // Requests of kinds not named below are passed over, so a comparison with the whole log
        // sees list, file and user requests but no login or launch traffic. The order is the order
        // in which the server answered.
        std::vector<std::string> out;
        std::vector<harness::Served> all = cm->served();
        for (size_t i = base; i < all.size(); i++) {
            const harness::Served &s = all[i];
            harness::Json f = harness::json_parse(s.fields);
            if (s.is(25, 7))
                out.push_back("get " + harness::user_file_name(f[0].text));
            else if (s.is(25, 8))
                out.push_back("save " + harness::user_file_name(f[1].text) + (f[0].number ? " over" : "") +
                              (harness::user_file_owner(f[1].text) == "-" ? " global" : ""));
            else if (s.is(20, 34))
                out.push_back("acl get " + f[0].text + ":" + std::to_string((int)f[1].number));
            else if (s.is(20, 35)) {
                // The whole list travels with one store, so the line holds every entry:
                // [["alice","p"],["bob","p"]] reads "acl save alice/p bob/p".
                std::string line = "acl save";
                for (auto &e : f[2].items)
                    line += " " + e[0].text + "/" + e[1].text;
                out.push_back(line);
            } else if (s.is(20, 40))
                out.push_back("joined");
            else if (s.is(20, 3))
                out.push_back("dismiss " + std::to_string((unsigned)f[2].number));
            else if (s.is(22, 1))
                out.push_back("users");
        }
        return out;
    }
    // The next request of the kind gets the status, once.
    void inject(const char *request, int status) const
    {
        // Sends nothing but the status, so it can be used while an editor is open, after the state
        // was pushed, to make one later request fail.
        cm->set(std::string("{\"inject\":{\"") + request + "\":" + std::to_string(status) + "}}");
    }
    int count(const std::string &prefix) const
    {
        // The prefix has to match at the start of a line. "save" therefore counts file saves but
        // not "acl save ..." lines, and a test that wants no store at all has to check both.
        int n = 0;
        for (auto &l : log())
            n += l.compare(0, prefix.size(), prefix) == 0;
        return n;
    }
};
// Shared by the fixture, the tests and Editor::open. It holds what the next push will send, so
// changing a field while an editor is open does not reach the simulated server by itself.
Server server;
// The texts of the boxes answered so far, in order. Tests check the number as well as the words,
// so a test that starts a second scenario clears it first.
std::vector<std::string> messages;
// The button that answers a question: btnFirst for Yes, btnSecond for No in the questions asked
// here. A box without the named button gets its first one.
const char *questionButton = "btnFirst";
std::string nextSet;  // state keys sent once the next editor's state is pushed


// Handles what is ready now and returns without waiting. Timers that fall due later are not
// covered, which is why some tests alternate it with short sleeps.
void pump()
{
    while (gtk_events_pending())
        gtk_main_iteration_do(FALSE);
}

// The windows keep their widgets as object data under the widget's name. An unknown name gives
// NULL, which clickIn checks for but sensitive and visible do not.
GtkWidget *named(GtkWidget *w, const char *name) { return (GtkWidget *)g_object_get_data(G_OBJECT(w), name); }

// Runs as a timer, so it also fires inside the loop that a modal box runs while its caller waits.
// Without it a question would block the test for good. Returning TRUE keeps the timer for the next
// box.
gboolean answerBoxes(gpointer)
{
    GList *tops = gtk_window_list_toplevels();
    for (GList *t = tops; t; t = t->next) {
        GtkWidget *w = GTK_WIDGET(t->data);
        if (!GTK_IS_DIALOG(w) || !GTK_WIDGET_VISIBLE(w) || !g_object_get_data(G_OBJECT(w), "MessageDlg"))
            continue;
        GtkWidget *l = named(w, "lblMessage");
        // The text is taken before the click, because the answer may close the box and take its
        // label along.
        messages.push_back(l ? gtk_label_get_text(GTK_LABEL(l)) : "");
        GtkWidget *first = named(w, "btnFirst");
        if (first) {
            GtkWidget *b = named(w, questionButton);
            // With questionButton set to btnSecond a two-button question gets its second button,
            // while a plain notice that has just one button is still closed.
            gtk_button_clicked(GTK_BUTTON(b ? b : first));
        } else
            gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_OK);
    }
    g_list_free(tops);
    return TRUE;
}

// Runs the body inside a main loop, as the program runs its windows.
void inLoop(std::function<void()> body) { editortest::inLoop(body, answerBoxes, 30); }

GtkWidget *findWindow(const std::string &name)
{
    // A window carries itself as data under its own name; comparing that pointer with the widget
    // tells the window from others. Hidden windows do not count, so one that was closed by hiding
    // is reported as gone.
    GtkWidget *found = NULL;
    GList *tops = gtk_window_list_toplevels();
    for (GList *t = tops; t; t = t->next) {
        GtkWidget *w = GTK_WIDGET(t->data);
        if (GTK_WIDGET_VISIBLE(w) && g_object_get_data(G_OBJECT(w), name.c_str()) == w)
            found = w;
    }
    g_list_free(tops);
    return found;
}

// Arms an answer and returns at once; act runs later from the timer, inside the loop of the dialog
// it answers. What act captures by reference has to live until then.
void onWindow(const char *name, std::function<void(GtkWidget *)> act)
{
    struct Ctx {
        std::string name;
        std::function<void(GtkWidget *)> act;
        int ticks;
    };
    // On the heap because the timer outlives this call. The callback deletes it on its last run,
    // whether the window came or not.
    Ctx *c = new Ctx{name, act, 0};
    g_timeout_add(20,
                  [](gpointer p) -> gboolean {
                      Ctx *c = (Ctx *)p;
                      GtkWidget *w = findWindow(c->name);
                      // The tick is counted only while there is no window: 250 ticks of 20 ms give
                      // the window about five seconds before the test fails. GLib does not enter a
                      // running timer callback again, so act runs once even if it pumps events
                      // itself.
                      if (!w && ++c->ticks < 250)
                          return TRUE;
                      if (w)
                          c->act(w);
                      else
                          ADD_FAILURE() << "no window " << c->name;
                      delete c;
                      return FALSE;
                  },
                  c);
}

void clickIn(GtkWidget *w, const char *name)
{
    // A failed ASSERT leaves this helper but not the test that called it, which goes on with its
    // next line.
    ASSERT_TRUE(named(w, name)) << name;
    gtk_button_clicked(GTK_BUTTON(named(w, name)));
    pump();
}
// This macro counts the parents as well, so a button inside a greyed box is insensitive; the
// visible check below looks at the widget's own flag alone.
bool sensitive(GtkWidget *w, const char *name) { return GTK_WIDGET_IS_SENSITIVE(named(w, name)); }
bool visible(GtkWidget *w, const char *name) { return GTK_WIDGET_VISIBLE(named(w, name)); }

// A row reads user/permission/sharing id, with permission 0 for view, 1 for participate and 2 for
// the owner, and id 0 for a user who has not joined. "bob/0/41" is a viewer who joined with id 41.
std::vector<std::string> rowsOf(GtkWidget *editor) { return sharelistview::rows(editor); }
// The row counts from 0 in the order shown. The pump lets the editor grey or enable its buttons
// for the new selection before a test looks at them.
void selectRow(GtkWidget *editor, int row)
{
    sharelistview::select(editor, row);
    pump();
}

// Answers the next file-name dialog with the name (Save) once it is shown.
void answerFileName(const std::string &name)
{
    // The name is captured by value, since the dialog appears after this function has returned.
    onWindow("FileNameDlg", [name](GtkWidget *d) {
        gtk_entry_set_text(GTK_ENTRY(named(d, "edtFilename")), name.c_str());
        gtk_dialog_response(GTK_DIALOG(d), 4);
    });
}

// One editor window with the parent that is told its result. The editor gets the address of name
// and the signal gets the address of the object, so an Editor stays where it is until its windows
// are gone.
struct Editor {
    GtkWidget *parent = nullptr;
    GtkWidget *window = nullptr;
    // Stays -1 until the parent is notified, so a result of 0 really comes from a closed editor.
    int result = -1;
    char *name = nullptr;
    static void onNotify(GtkWidget *, gpointer, gint r, gpointer self) { ((Editor *)self)->result = r; }
    GtkWidget *open(const char *listName, int mode, int global = 0)
    {
        // The state has to be on the server before RunShareListEditor, which reads the list while
        // it opens.
        server.push();
        // Follows the push, whose text has an inject part of its own. Clearing it afterwards keeps
        // the failure to this one editor.
        if (!nextSet.empty())
            server.cm->set(nextSet);
        nextSet.clear();
        parent = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_widget_show(parent);
        name = strdup(listName);
        window = RunShareListEditor(parent, &name, global, mode);
        // RunShareListEditor returns with the window still open, so connecting here is early
        // enough for the close. Without a window there is nothing to wait for.
        if (window)
            g_signal_connect(parent, "notify_dlg_destroyed", G_CALLBACK(onNotify), this);
        pump();
        return window;
    }
    // Compares pointers and never looks into window, so it can be asked after the editor has been
    // destroyed. Tests use it before touching the window's widgets again.
    bool open_() { return window && findWindow("ShareListDlg") == window; }
    ~Editor()
    {
        // Ends the window if the test left it open, for example after a failed check. The editor
        // goes before its parent, and name is freed last because the editor was given its address.
        if (findWindow("ShareListDlg"))
            gtk_widget_destroy(findWindow("ShareListDlg"));
        if (parent)
            gtk_widget_destroy(parent);
        free(name);
        pump();
    }
};

// The engine's start after a launch: the session proxy's connection is let go.
int startNoEngine(LXPMConnection *proxy, const char *, const char *)
{
    // The hook is handed the connection and has to free it; the simulated proxy waits for that
    // close. Returning 1 lets the launch count as successful.
    if (proxy)
        LXPMFree(proxy);
    return 1;
}

// Each test logs the real connection manager in to a simulated connection server; a session's
// list needs a launched session (connection server, proxy manager, session proxy).
class ShareList : public ::testing::Test {
protected:
    // The directories are declared before the servers that use them, so they are destroyed after
    // them.
    harness::TempHome home_;
    harness::TempDir tmp_;
    std::unique_ptr<harness::ConnServer> cm_, pm_;
    std::unique_ptr<harness::LxpmPeer> proxy_;
    std::string aclGet_;  // the access list's request for the launched session
    void SetUp() override
    {
        // The root has to point into the test's own directory before CONFIGinit runs, and the
        // configuration has to stand before login uses the connection manager.
        CONFIGtempRoot = home_.path().c_str();
        ASSERT_EQ(CONFIGinit("/usr/bin/tvmxc"), 1);
        guiInstall();
        login(0xDC);
        messages.clear();
        questionButton = "btnFirst";
    }
    void TearDown() override { logout(); }
    void logout()
    {
        // The client side is reset while the simulated servers still exist, and the servers end
        // after it. On the first login of a test the pointers are still empty, and resetting them
        // does nothing.
        LAUNCHERsetEngineStart(nullptr);
        CONNmngrResetForTest();
        LAUNCHERresetForTest();
        pm_.reset();
        proxy_.reset();  // after its proxy manager, whose end tells it if it was never named
        cm_.reset();
        server.cm = nullptr;
    }
    // perms: the login's permission byte (0x10: the share-list right).
    void login(int perms)
    {
        // Starting with a logout lets a test log in again halfway, with other permissions or a
        // fresh server. It also drops a launched session, so launch has to follow login and not
        // precede it.
        logout();
        cm_.reset(new harness::ConnServer(tmp_, "{\"files\":{\",p,desk.cfg\":\"[XDESKSET]\\n\"}}", perms));
        server.cm = cm_.get();
        ASSERT_EQ(harness::login_to(*cm_), 1) << cm_->peer().error();
        // Comes after the login, so the requests of the login itself stay out of log.
        server.reset();
    }
    // A real launch, so that the session's node and display are the proxy manager's.
    void launch()
    {
        // The session proxy comes first because the proxy manager's reply contains its port. It
        // reads the two bytes of the key "PK" and then waits for the connection to be closed.
        proxy_.reset(new harness::LxpmPeer(tmp_, "proxy", harness::step_handshake_plain(0) +
                                                              ",{\"op\":\"read_preface\",\"length\":2},"
                                                              "{\"op\":\"expect_close\",\"timeout\":60}",
                                           "127.0.0.1", 0, "conn-server", true));
        // The reply names 6007 and the launcher is expected to report display 7, as X displays
        // count from port 6000.
        pm_.reset(new harness::ConnServer(tmp_, "{\"proxy\":{\"port\":" + std::to_string(proxy_->port()) +
                                                    ",\"key\":\"PK\",\"display\":6007,\"told\":\"" +
                                                    proxy_->told() + "\"}}",
                                          harness::ConnServer::kProxyManager, "[13,9,0,0]", "127.0.0.1", "pm"));
        // The connection server sends the client on to this address, so it has to know it before
        // the launch.
        cm_->set("{\"pm\":\"" + pm_->address() + "\"}");
        // Set before the launch, which would otherwise go on to start the real engine.
        LAUNCHERsetEngineStart(startNoEngine);
        ASSERT_EQ(1, LAUNCHERlaunchProxy(NULL, "desk.cfg", "alice", NULL, 0, "run.xr", "", NULL, 0, 1))
            << UTILSgetLastErrorMsg();
        // The launcher hands over the node's text, which is freed below. It may be null or empty,
        // and the next lines allow for both.
        char *node = NULL;
        int display = 0;
        ASSERT_EQ(1, LAUNCHERgetProxyNodeAndDisplay(&node, &display));
        EXPECT_EQ(7, display);
        server.aclKey = std::string(node && *node ? node : "127.0.0.1") + ":" + std::to_string(display);
        aclGet_ = "acl get " + std::string(node ? node : "") + ":" + std::to_string(display);
        free(node);
        // Keeps the new key and hides the launch's requests. It also empties files, acl and
        // joined, so a test fills them after this call.
        server.reset();
    }
};

// ---- the text and its two readers ----

struct Read {
    // Users as name/permission, the form in which the expected lists below are written.
    std::vector<std::string> users;
};
// The name comes with a length, and the string is built from that length instead of from a
// terminating NUL.
void collect(void *ctx, const char *name, size_t len, int permission)
{
    ((Read *)ctx)->users.push_back(std::string(name, len) + "/" + std::to_string(permission));
}

TEST_F(ShareList, TextAndReaders)
{
    // The owner is written with p like a participant: the file text knows only p and v, and the
    // flag o appears only in the access list.
    ShareListRow rows[] = {{"alice", SHARE_PARTICIPATE}, {"bob", SHARE_VIEW}, {"carol", SHARE_OWNER}};
    size_t len = 0;
    char *text = shareListText(rows, 3, &len);
    EXPECT_EQ("alice\tp\nbob\tv\ncarol\tp\n", std::string(text, len));
    free(text);
    text = shareListText(NULL, 0, &len);
    EXPECT_EQ(0u, len);
    free(text);
    // The two readers differ on blanks. The server reader takes the permission from the end of the
    // line and keeps leading blanks, so "pat pv" is user "pat p" with v. The import reader trims
    // and takes the first letter after the name, which gives "pat" with p. It also accepts "grace
    // v " with a blank at the end, which the server reader leaves unread.
    struct {
        const char *in;
        std::vector<std::string> server, import;
        const char *unread;  // what the server reader takes for no user, written back by a save
    } cases[] = {
        {"grace   v", {"grace/0"}, {"grace/0"}, ""},
        {"grace v \nhenry\tp\n", {"henry/1"}, {"grace/0", "henry/1"}, "grace v \n"},
        {"  ivan p", {"  ivan/1"}, {"ivan/1"}, ""},
        {"dave\tv", {"dave/0"}, {"dave/0"}, ""},
        {"  erin   p", {"  erin/1"}, {"erin/1"}, ""},
        {"frank\nfrank x\n", {}, {}, "frank\nfrank x\n"},
        {"a\r\nb\tv\r\n", {"b/0"}, {"b/0"}, "a\n"},
        {"   v\n\n", {}, {}, "   v\n"},
        {"pat pv\n", {"pat p/0"}, {"pat/1"}, ""},
    };
    for (auto &c : cases) {
        Read s, i;
        shareReadServerText(c.in, strlen(c.in), collect, &s);
        shareReadImportText(c.in, strlen(c.in), collect, &i);
        EXPECT_EQ(c.server, s.users) << c.in;
        EXPECT_EQ(c.import, i.users) << c.in;
        // Unread lines come back ending in a plain newline, with empty lines dropped: from
        // "a\r\nb\tv\r\n" just "a\n" is left.
        size_t n = 0;
        char *unread = shareServerTextUnread(c.in, strlen(c.in), &n);
        EXPECT_EQ(c.unread, std::string(unread, n)) << c.in;
        free(unread);
    }
    // Not text: a line with a NUL byte is skipped, the others are read.
    std::string bin("x\0y\tp\nzoe\tv\n", 12);
    // The text was built with its length, 12, because a constructor without it would stop at the
    // NUL after x. Both readers get the size for the same reason.
    Read s, i;
    shareReadServerText(bin.data(), bin.size(), collect, &s);
    shareReadImportText(bin.data(), bin.size(), collect, &i);
    EXPECT_EQ(std::vector<std::string>{"zoe/0"}, s.users);
    EXPECT_EQ(std::vector<std::string>{"zoe/0"}, i.users);
}

// ---- file modes ----

TEST_F(ShareList, FileModeSaveAndViewMode)
{
    inLoop([] {
        // Set before open, which pushes it. The two letters come back as permissions 1 and 0 in
        // the rows checked below.
        server.files["team.cfg"] = "alice\tp\nbob\tv\n";
        Editor e;
        GtkWidget *w = e.open("team.cfg", SHARELIST_EDIT_FILE);
        ASSERT_TRUE(w);
        EXPECT_STREQ("Share List Editor - team.cfg", gtk_window_get_title(GTK_WINDOW(w)));
        EXPECT_EQ((std::vector<std::string>{"alice/1/0", "bob/0/0"}), rowsOf(w));
        EXPECT_FALSE(visible(w, "btnImportList"));
        EXPECT_FALSE(visible(w, "btnOK"));
        EXPECT_FALSE(visible(w, "btnDismiss"));
        // Add carol through the select users dialog: alice and bob are left out.
        std::vector<std::string> listed;
        // Armed before the click on btnAdd, because the dialog runs its own loop inside that click
        // and nothing after the click happens until it is answered.
        onWindow("SelectUsersDlg", [&](GtkWidget *d) {
            GtkTreeModel *m = gtk_tree_view_get_model(GTK_TREE_VIEW(named(d, "lstUsers")));
            GtkTreeIter it;
            for (gboolean more = gtk_tree_model_get_iter_first(m, &it); more; more = gtk_tree_model_iter_next(m, &it)) {
                gchar *n = NULL;
                // Column 1 of the model holds the user's name. The model hands out a copy, hence
                // the g_free.
                gtk_tree_model_get(m, &it, 1, &n, -1);
                listed.push_back(n);
                g_free(n);
            }
            // Typed with a capital, yet the row that appears is the server's "carol": the typed
            // name is matched to the listed user without regard to case.
            gtk_entry_set_text(GTK_ENTRY(named(d, "edtAdd")), "Carol");
            EXPECT_TRUE(sensitive(d, "btnAdd"));
            gtk_button_clicked(GTK_BUTTON(named(d, "btnAdd")));
            gtk_dialog_response(GTK_DIALOG(d), 1);
        });
        clickIn(w, "btnAdd");
        EXPECT_EQ((std::vector<std::string>{"carol", "dave"}), listed);
        // A newly added user starts with permission 0, view, which makes the change to participate
        // below a real edit.
        EXPECT_EQ((std::vector<std::string>{"alice/1/0", "bob/0/0", "carol/0/0"}), rowsOf(w));
        // Participate for carol, then Save: the text as stored, result 4.
        selectRow(w, 2);
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(named(w, "rdbParticipate")), TRUE);
        pump();
        clickIn(w, "btnSave");
        EXPECT_EQ("alice\tp\nbob\tv\ncarol\tp\n", server.file("team.cfg"));
        // The file exists already, so the save carries the overwrite flag; no question is needed
        // for the file that is being edited.
        EXPECT_EQ(1, server.count("save team.cfg over"));
        EXPECT_EQ(4, e.result);
    });
    // View mode: nothing to change, closing never asks.
    inLoop([] {
        // Drops the files of the first part, so the editor can find just the shared list set
        // below.
        server.reset();
        messages.clear();
        server.files["-team.cfg"] = "alice\tp\n";  // a shared list
        Editor e;
        // The last argument asks for the shared file, which the test holds under "-team.cfg"; the
        // title shows the name without the mark.
        GtkWidget *w = e.open("team.cfg", SHARELIST_VIEW_FILE, 1);
        ASSERT_TRUE(w);
        EXPECT_STREQ("Share List Viewer - team.cfg", gtk_window_get_title(GTK_WINDOW(w)));
        // A row is selected first, so that the greyed buttons below cannot be put down to an empty
        // selection.
        selectRow(w, 0);
        static const char *const off[] = {"btnAdd", "btnRemove", "rdbView", "rdbParticipate", "btnSave", "btnSaveAs"};
        for (const char *n : off)
            EXPECT_FALSE(sensitive(w, n)) << n;
        clickIn(w, "btnCancel");
        EXPECT_TRUE(messages.empty());
        EXPECT_EQ(0, e.result);
        EXPECT_EQ(0, server.count("save"));
    });
}

// Lines that name no user stay in the file: a save writes them back after the list.
TEST_F(ShareList, SaveKeepsLinesThatNameNoUser)
{
    inLoop([] {
        // frank has no permission and so gives no row. The save writes the list first and such
        // lines behind it, which moves frank from the second line to the last.
        server.files["team.cfg"] = "alice\tp\nfrank\nbob\tv\n";
        Editor e;
        GtkWidget *w = e.open("team.cfg", SHARELIST_EDIT_FILE);
        ASSERT_TRUE(w);
        EXPECT_EQ((std::vector<std::string>{"alice/1/0", "bob/0/0"}), rowsOf(w));
        clickIn(w, "btnSave");
        EXPECT_EQ("alice\tp\nbob\tv\nfrank\n", server.file("team.cfg"));
    });
}

TEST_F(ShareList, SaveAsOverwriteQuestionAndCancel)
{
    inLoop([] {
        // Two files with different contents, so that the text of other.cfg shows whether it was
        // overwritten.
        server.files["team.cfg"] = "alice\tp\n";
        server.files["other.cfg"] = "zed\tv\n";
        Editor e;
        GtkWidget *w = e.open("team.cfg", SHARELIST_EDIT_FILE);
        ASSERT_TRUE(w);
        // Exists: the question; No keeps the editor open and the file as it was.
        questionButton = "btnSecond";
        answerFileName("other.cfg");
        clickIn(w, "btnSaveAs");
        EXPECT_TRUE(e.open_());
        EXPECT_EQ("zed\tv\n", server.file("other.cfg"));
        // One question for one attempt. The second attempt asks again, but its count is not
        // checked.
        ASSERT_EQ(1u, messages.size());
        // Yes overwrites: result 5 and the new name.
        questionButton = "btnFirst";
        answerFileName("other.cfg");
        clickIn(w, "btnSaveAs");
        EXPECT_EQ("alice\tp\n", server.file("other.cfg"));
        EXPECT_EQ(5, e.result);
        // The editor replaces the text behind the pointer it was given, so the caller learns the
        // new name together with result 5.
        EXPECT_STREQ("other.cfg", e.name);
    });
    // A changed list: Cancel asks; No closes without a save.
    inLoop([] {
        server.reset();
        // The count further down starts from nothing: one question from Remove and one from
        // closing with unsaved changes make 2.
        messages.clear();
        server.files["team.cfg"] = "alice\tp\nbob\tv\n";
        Editor e;
        GtkWidget *w = e.open("team.cfg", SHARELIST_EDIT_FILE);
        selectRow(w, 0);
        // Remove asks first, and needs Yes here; the answer is switched to No just for the
        // question on Cancel.
        questionButton = "btnFirst";
        clickIn(w, "btnRemove");
        EXPECT_EQ((std::vector<std::string>{"bob/0/0"}), rowsOf(w));
        questionButton = "btnSecond";
        clickIn(w, "btnCancel");
        EXPECT_EQ(2u, messages.size());
        EXPECT_FALSE(e.open_());
        EXPECT_EQ(0, server.count("save"));
        EXPECT_EQ(0, e.result);
    });
}

// ---- the session's access list ----

TEST_F(ShareList, SessionListStoredByOKOnly)
{
    launch();
    inLoop([&] {
        // No entry has the flag o, so the list is not live: edits are kept in the window until OK.
        server.acl = {{"alice", 'p'}, {"bob", 'v'}};
        Editor e;
        GtkWidget *w = e.open("", SHARELIST_SESSION);
        ASSERT_TRUE(w);
        EXPECT_STREQ("Share List Manager", gtk_window_get_title(GTK_WINDOW(w)));
        EXPECT_FALSE(visible(w, "btnRefresh"));
        EXPECT_TRUE(visible(w, "btnOK"));
        EXPECT_TRUE(visible(w, "btnImportList"));
        selectRow(w, 1);
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(named(w, "rdbParticipate")), TRUE);
        pump();
        EXPECT_EQ(0, server.count("acl save"));
        clickIn(w, "btnOK");
        // The whole log is compared. A list that is not live is read with one request, without
        // asking who has joined, and stored with one.
        EXPECT_EQ((std::vector<std::string>{aclGet_, "acl save alice/p bob/p"}), server.log());
        EXPECT_EQ(1, e.result);
    });
}

TEST_F(ShareList, LiveListStoresEveryEditAndDismisses)
{
    launch();
    inLoop([&] {
        // carol's flag o makes the list live. The editor then also asks for the joined users, has
        // no OK button and stores at once.
        server.acl = {{"alice", 'p'}, {"bob", 'v'}, {"carol", 'o'}};
        // Joined as "Bob" while the list says "bob"; the row still gets the id 41, so the two are
        // matched without regard to case.
        server.joined = {{"Bob", 41}};
        Editor e;
        GtkWidget *w = e.open("", SHARELIST_SESSION);
        ASSERT_TRUE(w);
        EXPECT_FALSE(visible(w, "btnOK"));
        EXPECT_EQ("_Close", std::string(gtk_label_get_label(GTK_LABEL(named(w, "lblCancel")))));
        EXPECT_EQ((std::vector<std::string>{"alice/1/0", "bob/0/41", "carol/2/0"}), rowsOf(w));
        // The owner's row cannot be removed or changed.
        selectRow(w, 2);
        EXPECT_FALSE(sensitive(w, "btnRemove"));
        EXPECT_FALSE(sensitive(w, "rdbView"));
        // One edit, one store, with the flags p, v, o.
        selectRow(w, 0);
        EXPECT_FALSE(sensitive(w, "btnDismiss"));
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(named(w, "rdbView")), TRUE);
        pump();
        // The store sends all three entries, not just the changed one, and the owner goes out with
        // o, unlike in a file.
        EXPECT_EQ(1, server.count("acl save alice/v bob/v carol/o"));
        // Dismiss bob: his sharing id, then a reload.
        selectRow(w, 1);
        EXPECT_TRUE(sensitive(w, "btnDismiss"));
        // The position in the log before the click, so that what follows can be compared on its
        // own and in order.
        size_t before = server.log().size();
        clickIn(w, "btnDismiss");
        std::vector<std::string> after = server.log();
        EXPECT_EQ((std::vector<std::string>{"dismiss 41", aclGet_, "joined"}),
                  std::vector<std::string>(after.begin() + (long)before, after.end()));
        // Dismissing ends bob's share but leaves him in the list with his permission; just the
        // sharing id has gone to 0.
        EXPECT_EQ("bob/0/0", rowsOf(w)[1]);
        // A failed automatic store leaves nothing to ask on Close.
        server.inject("20,35", 131);
        // The row is selected again because the reload has rebuilt the list.
        selectRow(w, 1);
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(named(w, "rdbParticipate")), TRUE);
        pump();
        EXPECT_EQ((std::vector<std::string>{"You do not have permissions required to perform this operation."}),
                  messages);
        clickIn(w, "btnCancel");
        EXPECT_FALSE(e.open_());
        // Still the one message from the failed store: closing neither asks nor reports again.
        EXPECT_EQ(1u, messages.size());
        EXPECT_EQ(1, e.result);
    });
}

// A read refused (131, 200) or cut leaves a list that nothing stores: every store path tried
// over it, the server's file and access list stay as they were, and the refusal is told once.
TEST_F(ShareList, NothingStoredAfterAFailedRead)
{
    struct Refusal {
        const char *name;
        int status;  // 0: the reply cut
    } refusals[] = {{"131", 131}, {"200", 200}, {"cut", 0}};
    // A live list is read in two steps, and here the second one, the joined users, is refused. The
    // access list that was already read must not be shown or stored either.
    struct Mode {
        const char *name;
        int mode;
        bool live;
        const char *read;  // the request refused
    } modes[] = {{"file", SHARELIST_EDIT_FILE, false, "25,7"},
                 {"session", SHARELIST_SESSION, false, "20,34"},
                 {"live", SHARELIST_SESSION, true, "20,40"}};
    for (const Mode &m : modes)
        for (const Refusal &f : refusals) {
            SCOPED_TRACE(std::string(m.name) + " " + f.name);
            // A fresh server for each of the nine pairs, so that no state or leftover failure
            // passes from one to the next. The launch depends on this login and follows it.
            login(0xDC);
            if (m.mode == SHARELIST_SESSION)
                launch();
            messages.clear();
            questionButton = "btnFirst";
            server.files["team.cfg"] = "alice\tp\nbob\tv\n";
            server.acl = {{"alice", 'p'}, {"bob", 'v'}};
            // The owner's entry is what turns the session list into a live one.
            if (m.live)
                server.acl.push_back({"carol", 'o'});
            server.joined = {{"bob", 41}};
            // Held back until Editor::open has pushed the state, so that the editor's own first
            // read meets the failure.
            nextSet = f.status ? std::string("{\"inject\":{\"") + m.read + "\":" + std::to_string(f.status) + "}}"
                               : std::string("{\"cut\":{\"") + m.read + "\":4}}";
            inLoop([&] {
                // The select users dialog and the name dialog, should either open, are answered.
                int asked = 0;
                // Answers either dialog as a user would, with a name that could be stored, and
                // counts it. The count has to stay 0: over a failed read neither dialog may open.
                guint timer = g_timeout_add(
                    20,
                    [](gpointer p) -> gboolean {
                        if (GtkWidget *d = findWindow("SelectUsersDlg")) {
                            ++*(int *)p;
                            gtk_entry_set_text(GTK_ENTRY(named(d, "edtAdd")), "erin");
                            gtk_dialog_response(GTK_DIALOG(d), 1);
                        }
                        if (GtkWidget *d = findWindow("FileNameDlg")) {
                            ++*(int *)p;
                            gtk_entry_set_text(GTK_ENTRY(named(d, "edtFilename")), "new.cfg");
                            gtk_dialog_response(GTK_DIALOG(d), 4);
                        }
                        return TRUE;
                    },
                    &asked);
                Editor e;
                GtkWidget *w = e.open("team.cfg", m.mode);
                ASSERT_TRUE(w);
                EXPECT_EQ(1u, messages.size());
                EXPECT_TRUE(rowsOf(w).empty());
                for (const char *b : {"btnAdd", "btnRemove", "btnSave", "btnSaveAs", "btnOK", "btnImportList"})
                    EXPECT_FALSE(sensitive(w, b)) << b;
                // Every store path, the buttons' handlers called as they stand.
                for (const char *b : {"btnAdd", "btnRemove", "btnSave", "btnSaveAs", "rdbParticipate", "rdbView"})
                    if (e.open_())
                        clickIn(w, b);
                // About 200 ms, enough for the 20 ms and 30 ms timers to see a dialog or message
                // that comes late.
                for (int i = 0; i < 10; i++)
                    g_usleep(20000), pump();
                // OK is the store path of a session list and is tried here; in file mode Cancel
                // closes the editor. If OK leaves the window open, the next step closes it.
                if (e.open_())
                    clickIn(w, m.mode == SHARELIST_SESSION ? "btnOK" : "btnCancel");
                if (e.open_())
                    clickIn(w, "btnCancel");
                for (int i = 0; i < 10; i++)
                    g_usleep(20000), pump();
                EXPECT_FALSE(e.open_());
                EXPECT_EQ(0, asked);
                // Removed while asked still exists, since the timer writes to it.
                g_source_remove(timer);
            });
            // Counted again after the window has closed, so that a second message from one of the
            // clicks would show.
            EXPECT_EQ(1u, messages.size()) << (messages.empty() ? "" : messages.back());
            // File saves and access list stores are separate words in the log, so both are
            // counted.
            EXPECT_EQ(0, server.count("save"));
            EXPECT_EQ(0, server.count("acl save"));
            EXPECT_EQ("alice\tp\nbob\tv\n", server.file("team.cfg"));
            EXPECT_EQ("", server.file("new.cfg"));
        }
    // Refresh reads again: once read, the list is stored as edited.
    login(0xDC);
    launch();
    server.acl = {{"alice", 'p'}};
    // The status is used up by the first read, so the read that Refresh starts gets the real list.
    nextSet = "{\"inject\":{\"20,34\":131}}";
    messages.clear();
    inLoop([&] {
        Editor e;
        GtkWidget *w = e.open("", SHARELIST_SESSION);
        ASSERT_EQ(1u, messages.size());
        EXPECT_TRUE(sensitive(w, "btnRefresh"));
        clickIn(w, "btnRefresh");
        EXPECT_EQ((std::vector<std::string>{"alice/1/0"}), rowsOf(w));
        EXPECT_TRUE(sensitive(w, "btnOK"));
        clickIn(w, "btnOK");
        EXPECT_EQ(1, server.count("acl save alice/p"));
        EXPECT_EQ(1, e.result);
    });
}

// A live list's Add whose joined read is refused: told once, nothing added or stored.
TEST_F(ShareList, LiveAddWhoseJoinedReadFailsIsToldOnce)
{
    launch();
    inLoop([&] {
        // Again an owner's entry, so that Add has to ask for the joined users before it can store.
        server.acl = {{"alice", 'p'}, {"carol", 'o'}};
        Editor e;
        GtkWidget *w = e.open("", SHARELIST_SESSION);
        ASSERT_TRUE(w);
        onWindow("SelectUsersDlg", [](GtkWidget *d) {
            gtk_entry_set_text(GTK_ENTRY(named(d, "edtAdd")), "dave");
            gtk_dialog_response(GTK_DIALOG(d), 1);
        });
        // Injected once the editor is open: the read on opening has succeeded, and the next one,
        // made by Add, is refused.
        server.inject("20,40", 131);
        clickIn(w, "btnAdd");
        // Waits some 200 ms so that a repeated message would be caught by the count.
        for (int i = 0; i < 10; i++)
            g_usleep(20000), pump();
        EXPECT_EQ(1u, messages.size());
        EXPECT_EQ((std::vector<std::string>{"alice/1/0", "carol/2/0"}), rowsOf(w));
        EXPECT_EQ(0, server.count("acl save"));
        clickIn(w, "btnCancel");
    });
}

TEST_F(ShareList, NoRightGreysTheControls)
{
    // Permission bit 0x10 is set in 0xDC and not in 0xCC; the other bits are the same, so this
    // right alone makes the difference.
    login(0xCC);  // without the share-list right
    launch();
    inLoop([] {
        server.acl = {{"alice", 'p'}};
        Editor e;
        GtkWidget *w = e.open("", SHARELIST_SESSION);
        // With a row selected the greyed Remove and permission buttons follow from the right and
        // not from the selection.
        selectRow(w, 0);
        static const char *const off[] = {"btnAdd", "btnRemove", "btnImportList", "btnExportList", "rdbView",
                                          "rdbParticipate"};
        for (const char *n : off)
            EXPECT_FALSE(sensitive(w, n)) << n;
        clickIn(w, "btnCancel");
    });
}

TEST_F(ShareList, ImportAndExportFiles)
{
    harness::TempDir dir;
    std::string in = dir.path() + "/in.txt", out = dir.path() + "/out.txt";
    {
        std::ofstream f(in, std::ios::binary);
        // Mixed on purpose: both line endings, blanks before a name, two lines without a valid
        // permission, a user already in the list and no newline at the end.
        f << "dave\tv\r\n  erin   p\r\nfrank\nalice v\nfrank x";
    }
    launch();
    inLoop([&] {
        server.acl = {{"alice", 'p'}};
        Editor e;
        GtkWidget *w = e.open("", SHARELIST_SESSION);
        onWindow("FileSelection", [&](GtkWidget *fs) {
            gtk_file_selection_set_filename(GTK_FILE_SELECTION(fs), in.c_str());
            clickIn(fs, "btnOK");
        });
        clickIn(w, "btnImportList");
        // The import may finish after the click has returned. This waits up to 3 seconds, 150
        // times 20 ms, for the three rows and for the file window to go.
        for (int i = 0; i < 150 && (rowsOf(w).size() < 3 || findWindow("FileSelection")); i++)
            g_usleep(20000), pump();
        // alice keeps permission 1 although the file says v: the import adds new users and leaves
        // listed ones alone. Both frank lines are skipped.
        EXPECT_EQ((std::vector<std::string>{"alice/1/0", "dave/0/0", "erin/1/0"}), rowsOf(w));
        onWindow("FileSelection", [&](GtkWidget *fs) {
            gtk_file_selection_set_filename(GTK_FILE_SELECTION(fs), out.c_str());
            clickIn(fs, "btnOK");
        });
        clickIn(w, "btnExportList");
        // The file can exist before the export is done, so the loop also waits for the file window
        // to close.
        for (int i = 0; i < 150 && (!g_file_test(out.c_str(), G_FILE_TEST_EXISTS) || findWindow("FileSelection")); i++)
            g_usleep(20000), pump();
        pump();
        std::ifstream f(out, std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        // Written in the editor's own form, with tabs and plain newlines, whatever the imported
        // file looked like.
        EXPECT_EQ("alice\tp\ndave\tv\nerin\tp\n", ss.str());
        // The import has changed the list, so Cancel asks; No closes without a store.
        questionButton = "btnSecond";
        clickIn(w, "btnCancel");
    });
    // An empty list to a path that cannot be written: the error.
    inLoop([&] {
        server.reset();
        messages.clear();
        Editor e;
        GtkWidget *w = e.open("", SHARELIST_SESSION);
        // The directory in this path does not exist, so the write fails whatever rights the test
        // runs with.
        std::string bad = dir.path() + "/missing/out.txt";
        onWindow("FileSelection", [&](GtkWidget *fs) {
            gtk_file_selection_set_filename(GTK_FILE_SELECTION(fs), bad.c_str());
            clickIn(fs, "btnOK");
        });
        clickIn(w, "btnExportList");
        for (int i = 0; i < 100 && messages.empty(); i++)
            g_usleep(20000), pump();
        EXPECT_EQ((std::vector<std::string>{"Error writing File."}), messages);
        clickIn(w, "btnCancel");
    });
}

TEST_F(ShareList, HostileAndLargeFiles)
{
    inLoop([] {
        std::string big;
        for (int i = 0; i < 100000; i++)
            big += "u" + std::to_string(i) + "\tv\n";
        server.files["big.cfg"] = big;
        Editor e;
        GtkWidget *w = e.open("big.cfg", SHARELIST_EDIT_FILE);
        ASSERT_TRUE(w);
        // Nothing is cut off at 100000 users, and a row can still be selected and offered for
        // removal.
        EXPECT_EQ(100000u, rowsOf(w).size());
        selectRow(w, 5);
        EXPECT_TRUE(sensitive(w, "btnRemove"));
        clickIn(w, "btnCancel");
    });
    inLoop([] {
        server.reset();
        std::string longName(4000, 'n');
        // Markup characters, bytes that are not UTF-8 and a name of 4000 characters: what is drawn
        // has to differ from what is stored.
        server.files["bad.cfg"] = "<b>x</b>\tp\nbad\xff\xfe\tv\n" + longName + "\tp\n";
        Editor e;
        GtkWidget *w = e.open("bad.cfg", SHARELIST_EDIT_FILE);
        ASSERT_TRUE(w);
        std::vector<std::string> rows = rowsOf(w);
        ASSERT_EQ(3u, rows.size());  // never merged
        GtkTreeView *view = GTK_TREE_VIEW(named(w, "lstUsers"));
        GtkTreeViewColumn *col = gtk_tree_view_get_column(view, 0);
        GList *cells = gtk_cell_layout_get_cells(GTK_CELL_LAYOUT(col));
        GtkTreeModel *m = gtk_tree_view_get_model(view);
        GtkTreeIter it;
        for (gboolean more = gtk_tree_model_get_iter_first(m, &it); more; more = gtk_tree_model_iter_next(m, &it)) {
            // Loads this row into the cell renderer, so that the text that would be drawn can be
            // read back without drawing it.
            gtk_tree_view_column_cell_set_cell_data(col, m, &it, FALSE, FALSE);
            gchar *t = NULL;
            g_object_get(cells->data, "text", &t, NULL);
            EXPECT_TRUE(g_utf8_validate(t, -1, NULL));
            // The shown name is limited to 1024 bytes, while the save below proves that the 4000
            // characters are kept in full.
            EXPECT_LE(strlen(t), 1024u);
            g_free(t);
        }
        g_list_free(cells);
        clickIn(w, "btnSave");  // written back byte for byte
        EXPECT_EQ(server.file("bad.cfg"), std::string("<b>x</b>\tp\nbad\xff\xfe\tv\n") + longName + "\tp\n");
    });
}

TEST_F(ShareList, SelectUsersDialog)
{
    inLoop([] {
        server.users = {"alice", "Alice", "bob", "carol"};
        // No Editor is opened here, so the state has to be sent by hand.
        server.push();
        PLIST users = NULL;
        // Users already in the caller's list are left out of the dialog, which is why alice is put
        // there first.
        addUserToUsersList(&users, "alice", 1);
        std::vector<std::string> listed;
        onWindow("SelectUsersDlg", [&](GtkWidget *d) {
            GtkWidget *view = named(d, "lstUsers");
            GtkTreeModel *m = gtk_tree_view_get_model(GTK_TREE_VIEW(view));
            GtkTreeIter it;
            for (gboolean more = gtk_tree_model_get_iter_first(m, &it); more; more = gtk_tree_model_iter_next(m, &it)) {
                gchar *n = NULL;
                gtk_tree_model_get(m, &it, 1, &n, -1);
                listed.push_back(n);
                g_free(n);
            }
            // Nothing has been typed yet, so there is no name to add.
            EXPECT_FALSE(sensitive(d, "btnAdd"));
            // Space toggles the first row (the cursor row).
            GdkEventKey ev = {};
            ev.type = GDK_KEY_PRESS;
            ev.window = view->window;
            ev.keyval = GDK_space;
            gboolean handled = FALSE;
            g_signal_emit_by_name(view, "key-press-event", &ev, &handled);
            // Handled means that the dialog's own key handler took the space and the tree view did
            // not get it.
            EXPECT_TRUE(handled);
            gtk_entry_set_text(GTK_ENTRY(named(d, "edtAdd")), "  erin ");
            gtk_dialog_response(GTK_DIALOG(d), 1);  // OK adds the typed name too
        });
        // Returns once the dialog is answered, 1 for OK, and has by then put the chosen users into
        // the list, which the caller frees.
        EXPECT_EQ(1, RunSelectUsers(NULL, &users));
        EXPECT_EQ(3u, listed.size());  // "alice" left out, "Alice" kept (exact comparison)
        std::vector<std::string> got;
        for (PLIST n = users; n; n = n->next) {
            UsersListEntry *u = (UsersListEntry *)n->data;
            got.push_back(std::string(u->name) + "=" + std::to_string(u->value));
        }
        EXPECT_EQ(4u, got.size());
        // The entries are counted and not looked up by position, so the order of the list stays
        // open. The name typed as "  erin " arrives without its blanks.
        EXPECT_EQ(1, (int)std::count(got.begin(), got.end(), "erin=1"));
        EXPECT_EQ(1, (int)std::count(got.begin(), got.end(), listed[0] + "=1"));
        freeUsersList(users);
        // Cancel leaves the list as it was.
        users = NULL;
        addUserToUsersList(&users, "bob", 1);
        onWindow("SelectUsersDlg", [](GtkWidget *d) { gtk_button_clicked(GTK_BUTTON(named(d, "btnCancel"))); });
        EXPECT_NE(1, RunSelectUsers(NULL, &users));
        // bob is still the one and only entry, the same as before the dialog.
        ASSERT_TRUE(users && !users->next);
        EXPECT_STREQ("bob", ((UsersListEntry *)users->data)->name);
        freeUsersList(users);
    });
}

// The sort column and order: read from the settings when a window opens (clamped as each
// window allows), stored back when it is destroyed.
int sortOf(GtkWidget *w, GtkSortType *order)
{
    // Starts at -1, so a model without a sort column is not taken for the user column, 0.
    gint c = -1;
    gtk_tree_sortable_get_sort_column_id(GTK_TREE_SORTABLE(gtk_tree_view_get_model(GTK_TREE_VIEW(named(w, "lstUsers")))),
                                         &c, order);
    return c;
}

TEST_F(ShareList, SortSettingsReadAndStored)
{
    launch();
    // The settings are one shared object; they are put back to their defaults at the end so that
    // later tests do not inherit a sort order.
    ClientSettings *s = SETTINGSgetSettings();
    struct Row {
        int mode, stored, descending, column;
    } rows[] = {
        {SHARELIST_SESSION, 2, 1, 2},    // the Joined column is kept in a session list
        {SHARELIST_SESSION, 1, 0, 0},    // below 2 becomes the user column
        {SHARELIST_SESSION, 9, 0, 0},    // no such column
        {SHARELIST_EDIT_FILE, 2, 1, 0},  // a file list always starts by user
        {SHARELIST_VIEW_FILE, 1, 0, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::to_string(row.mode) + "/" + std::to_string(row.stored));
        // Stored in an order that can be told from a sorted one: ascending by user puts alice in
        // the first row although bob is first in the file.
        server.files["team.cfg"] = "bob\tv\nalice\tp\n";
        server.acl = {{"bob", 'v'}, {"alice", 'p'}};
        s->shareListSortColumn = row.stored;
        s->shareListSortDescending = row.descending;
        Editor e;
        ASSERT_TRUE(e.open("team.cfg", row.mode));
        GtkSortType order = GTK_SORT_ASCENDING;
        EXPECT_EQ(row.column, sortOf(e.window, &order));
        EXPECT_EQ(row.descending ? GTK_SORT_DESCENDING : GTK_SORT_ASCENDING, order);
        // The corrected column is written back on opening: a stored 9 reads 0 here, before the
        // window is closed.
        EXPECT_EQ(row.column, s->shareListSortColumn);
        // The first row is known just for the user column; by the Joined column both users have 0
        // and their order says nothing.
        if (row.column == 0) {
            EXPECT_EQ(row.descending ? "bob/0/0" : "alice/1/0", rowsOf(e.window)[0]);
        }
        // The user sorts by permission, descending: stored when the editor goes.
        gtk_tree_sortable_set_sort_column_id(GTK_TREE_SORTABLE(gtk_tree_view_get_model(GTK_TREE_VIEW(named(e.window, "lstUsers")))),
                                             1, GTK_SORT_DESCENDING);
        // Destroyed directly, without a button, since the sort is stored by the destruction
        // itself. The Editor's destructor then finds no window and removes the parent.
        gtk_widget_destroy(e.window);
        pump();
        EXPECT_EQ(1, s->shareListSortColumn);
        EXPECT_EQ(1, s->shareListSortDescending);
    }
    // The select users dialog corrects differently: 5 becomes its last column, 1, where the editor
    // falls back to column 0.
    struct UsersRow {
        int stored, descending, column;
    } urows[] = {{0, 0, 0}, {1, 1, 1}, {5, 0, 1}};
    for (const UsersRow &row : urows) {
        SCOPED_TRACE("users " + std::to_string(row.stored));
        s->usersSortColumn = row.stored;
        s->usersSortDescending = row.descending;
        inLoop([&] {
            PLIST users = NULL;
            int column = -1;
            GtkSortType order = GTK_SORT_ASCENDING;
            onWindow("SelectUsersDlg", [&](GtkWidget *d) {
                column = sortOf(d, &order);
                // Turns to the opposite of the order it opened with, so the value stored on
                // closing differs from the one set before.
                gtk_tree_sortable_set_sort_column_id(
                    GTK_TREE_SORTABLE(gtk_tree_view_get_model(GTK_TREE_VIEW(named(d, "lstUsers")))), 1,
                    row.descending ? GTK_SORT_ASCENDING : GTK_SORT_DESCENDING);
                // Cancel discards the chosen users, but the sort column and order are stored all
                // the same.
                gtk_button_clicked(GTK_BUTTON(named(d, "btnCancel")));
            });
            RunSelectUsers(NULL, &users);
            EXPECT_EQ(row.column, column);
            EXPECT_EQ(row.descending ? GTK_SORT_DESCENDING : GTK_SORT_ASCENDING, order);
            freeUsersList(users);
        });
        EXPECT_EQ(1, s->usersSortColumn);
        EXPECT_EQ(row.descending ? 0 : 1, s->usersSortDescending);
    }
    *s = ClientSettings();
}

}  // namespace
