// The Xrunspec editor, its file-name dialog and its settings pages with real GTK widgets
// under a private X server, over the real connection manager logged in to the simulated
// connection server: its store keeps the files, its log tells the requests and injected
// statuses refuse them; message boxes and the file-name dialog are answered by a timer that
// follows a script.
#include "harness/capture.h"
#include "harness/connserver.h"
#include "tests/editors/mainloop.h"
#include "dialogs/gui.h"
#include "harness/tmphome.h"
#include "harness/xserver.h"
#include "editors/binding.h"
#include "editors/propsheet.h"
#include "editors/xrunspec.h"
#include "foundation/debug.h"
#include "foundation/pwdcipher.h"
#include "session/config.h"
#include "session/messages.h"
#include "session/connmgr.h"
#include "session/launcher.h"
#include "session/utils.h"
#include "src/lxpmxclientprotocol.h"
#include "src/userfiles.h"
#include "tests/editors/helppages.h"
#include "tests/editors/xrunspecserver.h"
#include "tests/gui/guienv.h"
#include "utils/gtkutils.h"
#include "utils/msgbox.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <gdk/gdkkeysyms.h>

#include <stdlib.h>
#include <string.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

using xrserver::Keys;

namespace {

// The running test's simulated connection server and the store of its files.
struct Server {
    harness::ConnServer cm;
    // Built from cm, so cm has to stay declared above it: members are initialised in the order of
    // their declaration.
    xrserver::Store store{cm};
    // How many accepted saves had been logged at the last clearSaves. The log itself is never cut;
    // saves() skips this many.
    size_t savesMark = 0;
    explicit Server(const harness::TempDir &tmp) : cm(tmp) {}
    void put(const std::string &name, const Keys &keys) { store.put(name, keys); }
    Keys file(const std::string &name) const { return store.keys(name); }
    int count(const std::string &prefix) const { return xrserver::count(cm, prefix); }
    size_t logged() const { return cm.served().size(); }
    // The accepted section saves since the last clearSaves.
    std::vector<Keys> saves() const
    {
        // With a mark of 2 and three saves logged, the result holds the third alone. The std::min
        // keeps the start inside the vector when fewer saves than the mark are found, which then
        // gives an empty result.
        std::vector<Keys> all = xrserver::saves(cm);
        return std::vector<Keys>(all.begin() + (long)std::min(savesMark, all.size()), all.end());
    }
    void clearSaves() { savesMark = xrserver::saves(cm).size(); }
    // Statuses sent instead of the answers: {"25,6":131} once, {"25,6":[131,131]} twice.
    void inject(const std::string &json) { cm.set("{\"inject\":" + json + "}"); }
};
// Points at the fixture's server while a test runs. It is a global so that free helpers and
// callbacks that capture nothing can reach it; SetUp sets it and TearDown clears it before the
// server is destroyed.
Server *server;

}  // namespace

namespace {

guienv::Options guiOptions()
{
    // The fixture connects to "notify_dlg_destroyed" on a plain GTK window, and GTK has no signal
    // of that name itself, so the registration has to happen in the environment's set-up, before
    // the first test.
    guienv::Options o = guienv::bare();
    o.setUp = [] { GUIregisterNotifySignal(); };
    return o;
}
const auto *env = ::testing::AddGlobalTestEnvironment(new guienv::Environment(guiOptions()));

// Handles what is due now and returns without waiting. A timer that is not due yet is not served;
// waitFor is for that.
void pump()
{
    while (gtk_events_pending())
        gtk_main_iteration_do(FALSE);
}

// ---- the script that answers boxes and dialogs ----
std::vector<std::string> messages;  // texts of every box seen
// Answers for boxes with buttons, in order: 9 Yes/first, 10 second, 11 third. Boxes with
// one button are answered with it.
std::deque<int> answers;
// Actions on the file-name dialog, in order.
std::deque<std::function<void(GtkWidget *)>> dialogSteps;
// Replaced each time the script takes up the dialog, whereas the titles below are collected one
// after another. The rows are read before the step acts, so they show the list as the user would
// first see it.
std::vector<std::string> dialogRows;  // rows the file-name dialog showed
std::vector<std::string> dialogTitles;
bool stepPending;  // a dialog step is queued and has not run yet

// Reads the list as text, one entry for a row, with " [g]" added when the row's icon is the very
// pixbuf the dialog keeps as iconGlobal, as in "pub.xr [g]". The model hands out a new reference
// to the icon and a new copy of the name, so both are released here.
std::vector<std::string> rowsOf(GtkWidget *d)
{
    std::vector<std::string> rows;
    GtkTreeModel *m = gtk_tree_view_get_model(GTK_TREE_VIEW(lookup_widget(d, "lstXfiles")));
    GtkTreeIter it;
    for (gboolean ok = gtk_tree_model_get_iter_first(m, &it); ok; ok = gtk_tree_model_iter_next(m, &it)) {
        gchar *n = NULL;
        GdkPixbuf *pb = NULL;
        gtk_tree_model_get(m, &it, 0, &pb, 1, &n, -1);
        bool global = pb && pb == g_object_get_data(G_OBJECT(d), "iconGlobal");
        rows.push_back(std::string(n ? n : "") + (global ? " [g]" : ""));
        if (pb)
            g_object_unref(pb);
        g_free(n);
    }
    return rows;
}

// Timer callback that acts as the user. Each tick handles at most one window, a message box before
// the file-name dialog, and leaves the loop at once, since the press may have destroyed other
// windows in the list. With nothing to answer it changes nothing. Returning TRUE keeps it running.
gboolean script(gpointer)
{
    GList *tops = gtk_window_list_toplevels();
    // Boxes first: they run over the dialog that opened them.
    tops = g_list_sort(tops, [](gconstpointer a, gconstpointer b) -> gint {
        // Gives -1 when only a is a message box, 1 when only b is, and 0 otherwise, so boxes move
        // to the front and the other windows keep their order.
        return (g_object_get_data(G_OBJECT(b), "MessageDlg") != NULL) - (g_object_get_data(G_OBJECT(a), "MessageDlg") != NULL);
    });
    for (GList *t = tops; t; t = t->next) {
        GtkWidget *w = GTK_WIDGET(t->data);
        if (!GTK_WIDGET_VISIBLE(w))
            continue;
        if (g_object_get_data(G_OBJECT(w), "MessageDlg")) {
            GtkWidget *l = (GtkWidget *)g_object_get_data(G_OBJECT(w), "lblMessage");
            messages.push_back(l ? gtk_label_get_text(GTK_LABEL(l)) : "");
            GtkWidget *first = (GtkWidget *)g_object_get_data(G_OBJECT(w), "btnFirst");
            if (first && g_object_get_data(G_OBJECT(w), "btnSecond")) {
                // An empty queue counts as 11, the third button. If the box has no button of the
                // chosen name, it is destroyed below, so an unexpected question cannot leave the
                // test waiting.
                int a = answers.empty() ? 11 : answers.front();
                if (!answers.empty())
                    answers.pop_front();
                const char *name = a == 9 ? "btnFirst" : a == 10 ? "btnSecond" : "btnThird";
                GtkWidget *b = (GtkWidget *)g_object_get_data(G_OBJECT(w), name);
                if (b)
                    gtk_button_clicked(GTK_BUTTON(b));
                else
                    gtk_widget_destroy(w);
            } else if (first)
                gtk_button_clicked(GTK_BUTTON(first));
            else
                gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_OK);
            break;
        }
        if (w == xrunspecFilenameDialog()) {
            if (stepPending)
                break;  // the queued step answers this dialog
            dialogRows = rowsOf(w);
            dialogTitles.push_back(gtk_window_get_title(GTK_WINDOW(w)));
            // With no step queued the dialog is closed. That is how a test gets out of a dialog
            // that refused a name and stayed open, and the caller then sees GTK_RESPONSE_CLOSE.
            if (dialogSteps.empty())
                gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_CLOSE);
            else {
                // Run outside the timer: a step may open a box that waits for this timer.
                struct Step {
                    std::function<void(GtkWidget *)> fn;
                    GtkWidget *d;
                };
                // GLib does not dispatch a source again while its own callback is running, so a
                // step run straight from this timer would block the answers to any box it opens.
                // The step moves to an idle source, with a heap copy that the idle callback
                // deletes.
                Step *st = new Step{dialogSteps.front(), w};
                dialogSteps.pop_front();
                // Until the idle callback has run, later ticks leave the dialog alone; otherwise
                // they would use up the next step, or close the dialog, before this one had acted.
                stepPending = true;
                g_idle_add(
                    [](gpointer p) -> gboolean {
                        Step *s = (Step *)p;
                        // Cleared before the step runs, so that the timer may take up the dialog
                        // again if the step leaves it open, for example after a refused name.
                        stepPending = false;
                        // The dialog may have gone between the queueing and this call; the step is
                        // then dropped instead of touching a destroyed widget.
                        if (s->d == xrunspecFilenameDialog())
                            s->fn(s->d);
                        delete s;
                        return FALSE;
                    },
                    st);
            }
            break;
        }
    }
    g_list_free(tops);
    return TRUE;
}

// Queues a step for the next file-name dialog and returns at once; the script runs it when the
// dialog shows. It has to be called before the menu item or call that opens the dialog, because
// that blocks. The name is captured by value, since the argument is gone by then.
void typeName(const std::string &name)
{
    dialogSteps.push_back([name](GtkWidget *d) {
        gtk_entry_set_text(GTK_ENTRY(lookup_widget(d, "edtFilename")), name.c_str());
        gtk_button_clicked(GTK_BUTTON(lookup_widget(d, "btnSave")));
    });
}
// Queues a step that puts the cursor on the row whose name column equals the text and presses
// Open. The text is the bare name, without the " [g]" that rowsOf adds. Open is pressed even if no
// row matched, so the name has to be one the list shows.
void pickRow(const std::string &shown)
{
    dialogSteps.push_back([shown](GtkWidget *d) {
        GtkTreeView *v = GTK_TREE_VIEW(lookup_widget(d, "lstXfiles"));
        GtkTreeModel *m = gtk_tree_view_get_model(v);
        GtkTreeIter it;
        for (gboolean ok = gtk_tree_model_get_iter_first(m, &it); ok; ok = gtk_tree_model_iter_next(m, &it)) {
            gchar *n = NULL;
            gtk_tree_model_get(m, &it, 1, &n, -1);
            bool same = n && shown == n;
            g_free(n);
            if (same) {
                GtkTreePath *p = gtk_tree_model_get_path(m, &it);
                gtk_tree_view_set_cursor(v, p, NULL, FALSE);
                gtk_tree_path_free(p);
            }
        }
        gtk_button_clicked(GTK_BUTTON(lookup_widget(d, "btnOpen")));
    });
}

// Runs the body inside a main loop, as the program runs its windows, with the script
// answering.
void inLoop(std::function<void()> body) { editortest::inLoop(body, script, 20, pump); }

// Waits (in a nested loop) until the condition holds or a second passes.
bool waitFor(std::function<bool()> cond)
{
    // At most 200 rounds of 5 ms make up the second. The condition is asked once more at the end,
    // so a change made by the last round still counts.
    for (int i = 0; i < 200 && !cond(); i++) {
        pump();
        g_usleep(5000);
    }
    return cond();
}

// The usual file of these tests: the program's own text for a new file with a known host, user and
// command laid over it. Password Method 2 goes with the 2 that is passed to PWD_Decrypt where a
// saved password is read back.
Keys appFile()
{
    Keys k = xrserver::parse_ini(std::string(szNewXrunspecData, (size_t)szNewXrunspecDataLength));
    k["Host"] = "h1";
    k["User Id"] = "bob";
    k["Command"] = "xterm";
    k["Use Login Credentials"] = "0";
    k["Password Method"] = "2";
    return k;
}
// Takes the keys by value, so the caller's set is unchanged and calls can be nested to change
// several keys.
Keys with(Keys k, const std::string &key, const std::string &value)
{
    k[key] = value;
    return k;
}

// NULL once the editor is gone. The setters below pass the result straight to GTK, so they need an
// open editor; sensitive() copes without one.
GtkWidget *W(const char *name)
{
    return xrunspecEditorWindow() ? lookup_widget(xrunspecEditorWindow(), name) : NULL;
}
void setEntry(const char *name, const char *text)
{
    gtk_entry_set_text(GTK_ENTRY(W(name)), text);
}
void setCommand(const char *text)
{
    gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(W("txtCommand"))), text, -1);
}
std::string command()
{
    GtkTextBuffer *b = gtk_text_view_get_buffer(GTK_TEXT_VIEW(W("txtCommand")));
    GtkTextIter s, e;
    gtk_text_buffer_get_bounds(b, &s, &e);
    gchar *t = gtk_text_buffer_get_text(b, &s, &e, TRUE);
    std::string r = t;
    g_free(t);
    return r;
}
// Runs the item's handler before it returns, along with any nested loop the handler opens. Answers
// and dialog steps therefore have to be queued first. After Exit the window may outlast this call
// until pending events have been handled.
void activate(const char *item)
{
    gtk_menu_item_activate(GTK_MENU_ITEM(W(item)));
}
// The index in the menu, not the value stored in the file: "4" is item 3 in the full menu, and in
// the SSH-only menu "10" is item 1.
int method()
{
    return gtk_option_menu_get_history(GTK_OPTION_MENU(W("cmbMethod")));
}
void setMethod(int item)
{
    gtk_option_menu_set_history(GTK_OPTION_MENU(W("cmbMethod")), item);
}
// Takes the parents into account too: a widget inside an insensitive container counts as off.
// False if there is no editor.
bool sensitive(const char *name)
{
    GtkWidget *w = W(name);
    return w && GTK_WIDGET_IS_SENSITIVE(w);
}

// What the parent was told when an editor closed. A result of -1 with a count of 0 means that it
// was told nothing.
struct Closed {
    int count = 0, result = -1;
};
// Receives the signal the editor sends to its parent. In the tests below the result is 2 when
// nothing was stored by Save, 4 after a save under the same name and 5 after a save under another
// one.
void onClosed(GtkWidget *, gpointer, gint result, gpointer data)
{
    Closed *c = (Closed *)data;
    c->count++;
    c->result = result;
}

// Each test gets a fresh home, a fresh server with a logged-in connection and a parent window that
// records the closing signal. Run needs a proxy manager as well, which the tests that use it
// create in pm and connect themselves. The editor is opened through open(), inside inLoop, so that
// the script can answer.
class Xrunspec : public ::testing::Test {
protected:
    harness::TempHome home;
    harness::TempDir tmp;
    std::unique_ptr<Server> srv;
    std::unique_ptr<harness::ConnServer> pm;  // a proxy manager, for Run
    GtkWidget *parent = nullptr;
    Closed closed;
    char *name = nullptr;
    void SetUp() override
    {
        CONFIGtempRoot = home.path().c_str();
        ASSERT_EQ(CONFIGinit("/usr/bin/tvmxc"), 1);
        guiInstall();  // the real message boxes and prompts of session control
        // The connection manager keeps its state for the whole process, so what an earlier test
        // left is dropped before this one logs in.
        CONNmngrResetForTest();
        srv.reset(new Server(tmp));
        server = srv.get();
        ASSERT_EQ(harness::login_to(srv->cm), 1) << srv->cm.peer().error();
        // The script's queues are globals and outlast a test that failed halfway; a leftover
        // answer or step would be given to the wrong box here.
        messages.clear();
        answers.clear();
        dialogSteps.clear();
        stepPending = false;
        dialogTitles.clear();
        setSSHonly(0);
        // Saving a password enciphers it, and the password read back is deciphered in the test, so
        // the keys have to be set before an editor opens.
        ASSERT_EQ(PWD_SetKey(PWD_BLOWFISH, "Bf7Key!"), 1);
        ASSERT_EQ(PWD_SetKey(PWD_AES, "StandIn-AES-PassPhrase"), 1);
        parent = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        g_signal_connect(parent, "notify_dlg_destroyed", G_CALLBACK(onClosed), &closed);
    }
    void TearDown() override
    {
        // A test that stopped at a failed assertion may leave its editor open. It goes first,
        // while the parent and the connection are still there for whatever its closing needs.
        if (xrunspecEditorWindow())
            gtk_widget_destroy(xrunspecEditorWindow());
        if (parent)
            gtk_widget_destroy(parent);
        pump();
        free(name);
        setSSHonly(0);
        // The connection is dropped before the peers are asked to finish, so that they see their
        // client leave. finish() also turns anything a peer found wrong into a failure of this
        // test.
        CONNmngrResetForTest();
        if (srv) {
            EXPECT_EQ(srv->cm.peer().finish(), 1) << srv->cm.peer().error();
        }
        if (pm) {
            EXPECT_EQ(pm->peer().finish(), 1) << pm->peer().error();
        }
        pm.reset();
        server = nullptr;
        srv.reset();
        CONFIGtempRoot = "/tmp";
    }
    // The editor gets the address of the fixture's name and may replace the string, which is how
    // tests see the name it hands back. The previous string is freed here and the last one in
    // TearDown. A null file leaves the name NULL, which asks for a new placeholder file.
    GtkWidget *open(const char *file, int canEdit = 1, int session = 1)
    {
        free(name);
        name = file ? strdup(file) : NULL;
        return RunXrunspec(parent, &name, 0, canEdit, session);
    }
};

// ---- start methods ----

struct MethodCase {
    const char *value;
    int sshOnly;
    // The menu item the editor selects for the stored value.
    int item;
    // How many warnings about an invalid method are expected on opening, 0 or 1.
    int invalid;
    const char *saved;  // with "SSH Use For Auth Only" 0
};

TEST_F(Xrunspec, StartMethodTable)
{
    // The full menu has seven items and shows the stored 0, 1, 4, 6, 7, 10 and 11 at 1, 2, 3, 4,
    // 0, 5 and 6. The SSH-only menu keeps 7, 10 and 11 at 0, 1 and 2. What has no item is warned
    // about and becomes item 1 in the full menu and item 0 in the short one, so "9" is saved as
    // "0" or as "7". An 8 shares the item of 7 without a warning.
    const MethodCase cases[] = {
        {"0", 0, 1, 0, "0"},   {"1", 0, 2, 0, "1"},   {"4", 0, 3, 0, "4"},   {"6", 0, 4, 0, "6"},
        {"7", 0, 0, 0, "7"},   {"8", 0, 0, 0, "7"},   {"10", 0, 5, 0, "10"}, {"11", 0, 6, 0, "11"},
        {"9", 0, 1, 1, "0"},   {"-1", 0, 1, 1, "0"},  {"abc", 0, 1, 1, "0"}, {"0", 1, 0, 1, "7"},
        {"1", 1, 0, 1, "7"},   {"4", 1, 0, 1, "7"},   {"6", 1, 0, 1, "7"},   {"7", 1, 0, 0, "7"},
        {"8", 1, 0, 0, "7"},   {"10", 1, 1, 0, "10"}, {"11", 1, 2, 0, "11"}, {"9", 1, 0, 1, "7"},
        {"-1", 1, 0, 1, "7"},
    };
    for (const MethodCase &c : cases) {
        SCOPED_TRACE(std::string(c.value) + (c.sshOnly ? " ssh-only" : ""));
        setSSHonly(c.sshOnly);
        server->put("m.xr", with(appFile(), "Start Method", c.value));
        server->clearSaves();
        messages.clear();
        inLoop([&] {
            ASSERT_TRUE(open("m.xr"));
            GtkWidget *menu = gtk_option_menu_get_menu(GTK_OPTION_MENU(W("cmbMethod")));
            GList *items = gtk_container_get_children(GTK_CONTAINER(menu));
            EXPECT_EQ((int)g_list_length(items), c.sshOnly ? 3 : 7);
            g_list_free(items);
            EXPECT_EQ(method(), c.item);
            // For a valid method this waits its full second, so a warning that comes late would
            // still be counted.
            waitFor([] { return !messages.empty(); });
            pump();
            int warned = 0;
            for (auto &m : messages)
                warned += m == "The Xrunspec file specifies an invalid Startup Method";
            EXPECT_EQ(warned, c.invalid);
            setEntry("edtHost", "h2");  // something to save
            activate("mnuSave");
            ASSERT_EQ(server->saves().size(), 1u);
            // A value that survives the trip through the menu unchanged is not sent, so "4" leaves
            // Start Method out of the save. A replaced one goes along with the edited host: "9" is
            // sent as "0".
            if (strcmp(c.value, c.saved) == 0)
                EXPECT_EQ(server->saves()[0].count("Start Method"), 0u);
            else
                EXPECT_EQ(server->saves()[0]["Start Method"], c.saved);
            gtk_widget_destroy(xrunspecEditorWindow());
        });
    }
}

TEST_F(Xrunspec, AuthOnlyGivesEightAndConvertersAgree)
{
    // Calls the converters on a file in memory, with no editor and no request. Both routes to the
    // stored method have to agree: the menu's item, and the check box for authentication only.
    for (int sshOnly = 0; sshOnly < 2; sshOnly++)
        for (int authOnly = 0; authOnly < 2; authOnly++) {
            setSSHonly(sshOnly);
            CfgFile *f = CFG_newFile();
            CfgBlock *b = CFG_getSection(f, "Xrunspec");
            CFG_setKey(b, "Start Method", "7");
            CFG_setKey(b, "SSH Use For Auth Only", authOnly ? "1" : "0");
            // Item 0 is Secure Shell in both menus. The converter overwrites it in place with the
            // value to store, taking the check box's key from the file: "8" when that key is 1,
            // otherwise "7".
            char v[BIND_VALUE_SIZE] = "0";
            startMethodFromWidgetVal(v, &f);
            EXPECT_STREQ(v, authOnly ? "8" : "7");
            char box[BIND_VALUE_SIZE];
            strcpy(box, authOnly ? "1" : "0");
            // The box's converter changes Start Method in the file as a side effect, which is why
            // the key is read back and compared with v.
            sshAuthOnlyFromWidgetVal(box, &f);
            char stored[BIND_VALUE_SIZE];
            CFG_getKey(b, "Start Method", stored, "");
            EXPECT_STREQ(stored, v);
            CFG_setKey(b, "Start Method", "4");  // any other method is left alone
            sshAuthOnlyFromWidgetVal(box, &f);
            CFG_getKey(b, "Start Method", stored, "");
            EXPECT_STREQ(stored, "4");
            CFG_freeFile(f);
        }
}

// ---- editing and saving ----

TEST_F(Xrunspec, SaveSendsExactlyTheChangedKeysAndCiphersThePassword)
{
    server->put("app.xr", appFile());
    inLoop([&] {
        ASSERT_TRUE(open("app.xr"));
        EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(xrunspecEditorWindow())), "Xrunspec - app.xr");
        EXPECT_EQ(server->count("get app.xr"), 1);
        setMethod(3);
        setEntry("edtHost", "h9");
        setCommand("xclock");
        activate("mnuSave");
        ASSERT_EQ(server->saves().size(), 1u);
        // Item 3 is stored as "4". The user, the credentials choice and the other keys of the file
        // are absent because nobody changed them.
        Keys want = {{"Start Method", "4"}, {"Host", "h9"}, {"Command", "xclock"}};
        EXPECT_EQ(server->saves()[0], want);  // an untouched password sends no "Password"
        setEntry("edtPassword", "s3cret");
        activate("mnuSave");
        ASSERT_EQ(server->saves().size(), 2u);
        ASSERT_EQ(server->saves()[1].size(), 1u);
        // Enciphered text is not compared with a fixed string; it is deciphered again with method
        // 2, the file's own Password Method. The string belongs to the cipher code and goes back
        // through PWD_Free.
        char *plain = PWD_Decrypt(server->saves()[1]["Password"].c_str(), 2);
        ASSERT_TRUE(plain);
        EXPECT_STREQ(plain, "s3cret");
        EXPECT_NE(server->saves()[1]["Password"], "s3cret");
        PWD_Free(plain);
        activate("mnuSave");  // nothing changed: nothing sent
        EXPECT_EQ(server->saves().size(), 2u);
        // Nothing is unsaved at this point, so Exit closes without a question. The parent is told
        // 4 because the file was saved while the editor was open.
        activate("mnuExit");
    });
    EXPECT_EQ(closed.count, 1);
    EXPECT_EQ(closed.result, 4);
    EXPECT_STREQ(name, "app.xr");
}

// Opens a file, picks the credentials radio and then the method, and compares which fields accept
// input. The method comes last because choosing the server host application moves the radio to
// rdbTvM by itself.
TEST_F(Xrunspec, SensitivityTable)
{
    struct Case {
        int sshOnly, item;
        const char *radio;
        int canEdit;
        // Whether each field is expected to accept input. The user and password are further
        // limited below to rows that use rdbOther, and the windows column stands for the
        // rdbWindows choice.
        bool host, user, password, command, windows;
    } cases[] = {
        {0, 0, "rdbOther", 1, true, true, true, true, false},
        {0, 0, "rdbTvM", 1, true, false, false, true, false},
        {0, 2, "rdbOther", 1, true, true, false, true, false},    // RSH: only the password
        {0, 5, "rdbOther", 1, false, false, false, true, false},  // server host application
        {0, 6, "rdbOther", 1, true, true, true, false, true},     // Windows RDP
        {0, 3, "rdbOther", 0, false, false, false, false, false}, // may not edit
        {1, 1, "rdbOther", 1, false, false, false, true, false},
        {1, 2, "rdbOther", 1, true, true, true, false, true},
        {1, 0, "rdbOther", 1, true, true, true, true, false},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.sshOnly << " item " << c.item << " " << c.radio << " E " << c.canEdit);
        setSSHonly(c.sshOnly);
        server->put("s.xr", appFile());
        inLoop([&] {
            ASSERT_TRUE(open("s.xr", c.canEdit));
            gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(W(c.radio)), TRUE);
            setMethod(c.item);
            pump();
            // The server host application is item 5 in the full menu and item 1 in the SSH-only
            // one. It needs no host or user, so both fields are emptied as well as switched off.
            bool sha = c.item == (c.sshOnly ? 1 : 5);
            EXPECT_EQ(sensitive("edtHost"), c.host);
            EXPECT_EQ(sensitive("edtUser"), c.user && !sha && strcmp(c.radio, "rdbOther") == 0);
            EXPECT_EQ(sensitive("edtPassword"), c.password && c.user && strcmp(c.radio, "rdbOther") == 0);
            EXPECT_EQ(sensitive("txtCommand"), c.command && c.canEdit);
            EXPECT_EQ(sensitive("rdbWindows"), c.windows);
            EXPECT_EQ(sensitive("mnuSave"), c.canEdit == 1);
            // Run stays available even to a user who may not edit; only storing is switched off.
            EXPECT_EQ(sensitive("btnRun"), true);
            if (sha) {
                EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(W("edtHost"))), "");
                EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(W("edtUser"))), "");
                EXPECT_TRUE(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(W("rdbTvM"))));
            }
            if (c.windows) {
                EXPECT_EQ(command(), "");
            }
            gtk_widget_destroy(xrunspecEditorWindow());
        });
    }
    // A file loaded with Windows RDP and a command is dirty from the start.
    setSSHonly(0);
    server->put("rdp.xr", with(appFile(), "Start Method", "11"));
    inLoop([&] {
        ASSERT_TRUE(open("rdp.xr"));
        EXPECT_EQ(command(), "");
        // Loading emptied the command, which counts as a change, so Exit asks although the user
        // did nothing. The answer 10 is No: nothing is stored and the parent is told 2. That the
        // box is the only one so far also shows that the table above raised none.
        answers = {10};
        activate("mnuExit");
        EXPECT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0], "Apply changes to rdp.xr?");
    });
    EXPECT_EQ(closed.result, 2);
}

TEST_F(Xrunspec, CommandLengthAndLineBreaks)
{
    // The limit counts bytes. 4093 letters and this character make 4095 bytes and pass; 4094
    // letters and this character are 4095 characters but 4096 bytes, and are refused.
    std::string two = "\xc3\xa9";  // a two-byte character
    struct Case {
        std::string text;
        bool saved;
    } cases[] = {
        {std::string(4095, 'a'), true},
        {std::string(4096, 'a'), false},
        {std::string(4097, 'a'), false},
        {std::string(4094, 'a') + two, false},  // 4096 bytes, the character across the limit
        {std::string(4093, 'a') + two, true},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.text.size());
        server->put("c.xr", appFile());
        server->clearSaves();
        messages.clear();
        inLoop([&] {
            ASSERT_TRUE(open("c.xr"));
            setCommand(c.text.c_str());
            activate("mnuSave");
            if (c.saved) {
                ASSERT_EQ(server->saves().size(), 1u);
                EXPECT_EQ(server->saves()[0]["Command"], c.text);
            } else {
                EXPECT_EQ(server->saves().size(), 0u);
                ASSERT_EQ(messages.size(), 1u);
                EXPECT_EQ(messages[0], "Command must not be longer than 4095 characters");
                answers = {11};  // Exit asks (still dirty): Cancel keeps the window
                activate("mnuExit");
                EXPECT_TRUE(xrunspecEditorWindow());
            }
            if (xrunspecEditorWindow())
                gtk_widget_destroy(xrunspecEditorWindow());
        });
    }
    // Windows RDP: the command is emptied and not checked.
    server->put("c.xr", with(with(appFile(), "Start Method", "11"), "Command", std::string(5000, 'x')));
    server->clearSaves();
    messages.clear();
    inLoop([&] {
        ASSERT_TRUE(open("c.xr"));
        activate("mnuSave");
        ASSERT_EQ(server->saves().size(), 1u);
        EXPECT_EQ(server->saves()[0]["Command"], "");
        EXPECT_TRUE(messages.empty());
        gtk_widget_destroy(xrunspecEditorWindow());
    });
    // A pasted line break goes and counts as a change; a typed Return alone does not.
    server->put("c.xr", appFile());
    server->clearSaves();
    inLoop([&] {
        ASSERT_TRUE(open("c.xr"));
        GtkTextBuffer *b = gtk_text_view_get_buffer(GTK_TEXT_VIEW(W("txtCommand")));
        GtkTextIter end;
        gtk_text_buffer_get_end_iter(b, &end);
        gtk_text_buffer_insert(b, &end, "\n", -1);
        // The break is taken out again as soon as it is inserted, so the buffer already reads as
        // before.
        EXPECT_EQ(command(), "xterm");
        activate("mnuSave");
        EXPECT_EQ(server->saves().size(), 0u);  // not dirty
        // The iterator has to be fetched again, because the insertion and the removal of the break
        // changed the buffer, and GTK iterators do not survive changes made elsewhere in it.
        gtk_text_buffer_get_end_iter(b, &end);
        gtk_text_buffer_insert(b, &end, "a\r\nb", -1);
        // From "a\r\nb" both break characters go and the letters stay, so "xterm" becomes
        // "xtermab".
        EXPECT_EQ(command(), "xtermab");
        activate("mnuSave");
        ASSERT_EQ(server->saves().size(), 1u);
        EXPECT_EQ(server->saves()[0]["Command"], "xtermab");
        gtk_widget_destroy(xrunspecEditorWindow());
    });
}

TEST_F(Xrunspec, RefusedSaveKeepsTheEditorDirty)
{
    server->put("app.xr", appFile());
    inLoop([&] {
        ASSERT_TRUE(open("app.xr"));
        setEntry("edtHost", "h5");
        // Two refusals: the first meets this Save, the second the save that Exit starts after Yes.
        // The third attempt further down is then accepted.
        server->inject("{\"25,6\":[131,131]}");
        activate("mnuSave");
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0], "You do not have permissions required to perform this operation.");
        answers = {9};  // Exit: Yes saves, which is refused again: the window stays
        activate("mnuExit");
        EXPECT_TRUE(xrunspecEditorWindow());
        // One box from the refused Save, then the question on Exit and the refusal that follows
        // its Yes.
        EXPECT_EQ(messages.size(), 3u);
        answers = {9};
        activate("mnuExit");
        pump();  // the window goes once the menu's handlers are done
        EXPECT_FALSE(xrunspecEditorWindow());
    });
    // Refused requests do not count here, so the one entry is the save behind the second Exit.
    ASSERT_EQ(server->saves().size(), 1u);
    EXPECT_EQ(server->saves()[0]["Host"], "h5");
    EXPECT_EQ(closed.result, 4);
}

TEST_F(Xrunspec, RefusedSaveLeavesResultAsItWas)
{
    server->put("app.xr", appFile());
    inLoop([&] {
        ASSERT_TRUE(open("app.xr"));
        setEntry("edtHost", "h5");
        // The counterpart of the test above: the save is refused once and the user then answers
        // No. A refused save must not count as a save, so the parent is told 2 and not 4.
        server->inject("{\"25,6\":131}");
        activate("mnuSave");
        answers = {10};  // No: closes with nothing more sent
        activate("mnuExit");
    });
    EXPECT_EQ(closed.result, 2);
    EXPECT_STREQ(name, "app.xr");
}

TEST_F(Xrunspec, PlaceholderNamesAndRemoval)
{
    // With the plain name and number 1 taken, the editor needs three create requests before it
    // gets "New Xrunspec File 2.xr". The server's refusal of an existing name is what makes it go
    // on.
    server->put("New Xrunspec File.xr", {});
    server->put("New Xrunspec File 1.xr", {});
    free(name);
    name = NULL;
    inLoop([&] {
        ASSERT_TRUE(RunXrunspec(parent, &name, 0, 1, 1));
        EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(xrunspecEditorWindow())), "Xrunspec - New Xrunspec File 2.xr");
        // The placeholder exists on the server as soon as the editor opens, filled with the
        // program's text for a new file.
        EXPECT_EQ(server->file("New Xrunspec File 2.xr")["Shell Prompt"], "$|%|>|#|}");
        EXPECT_EQ(server->file("New Xrunspec File 2.xr").size(), 79u);
        activate("mnuExit");
    });
    EXPECT_EQ(server->count("create New Xrunspec File"), 3);
    // A placeholder the user did not save is removed on Exit, and the caller's name stays NULL, as
    // if no file had been made.
    EXPECT_EQ(server->count("delete New Xrunspec File 2.xr"), 1);
    EXPECT_EQ(closed.result, 2);
    EXPECT_FALSE(name);
    // The length is kept apart from the text, so the two have to agree, and the text has to end
    // with a line break.
    EXPECT_EQ(szNewXrunspecDataLength, (int)strlen(szNewXrunspecData));
    EXPECT_EQ(szNewXrunspecData[szNewXrunspecDataLength - 1], '\n');
}

TEST_F(Xrunspec, RunOnPlaceholderThenCloseReportsTwo)
{
    // Run goes to the proxy manager, which knows the file.
    pm.reset(new harness::ConnServer(tmp, "{\"files\":{\",s,New Xrunspec File.xr\":\"[Xrunspec]\\n\"}}",
                                     harness::ConnServer::kProxyManager, "[13,9,0,0]", "127.0.0.1", "pm"));
    ASSERT_EQ(harness::connect_pm(*pm), 1) << pm->peer().error();
    free(name);
    // An empty name asks for a placeholder just as NULL does, and it comes back unchanged below.
    name = strdup("");
    inLoop([&] {
        ASSERT_TRUE(RunXrunspec(parent, &name, 0, 1, 1));
        setCommand("xeyes");
        activate("mnuRun");
        EXPECT_EQ(xrserver::count(*pm, "run New Xrunspec File.xr"), 1);
        ASSERT_EQ(pm->served(20, 65).size(), 1u);
        EXPECT_EQ(pm->served(20, 65)[0].status, 1);
        EXPECT_TRUE(messages.empty());
        // Run stores the edits first, because the proxy manager runs the file as it is stored. The
        // editor still counts as changed afterwards, so Exit asks. After No the placeholder is
        // deleted and the parent is told 2, as if nothing had been saved.
        EXPECT_EQ(server->count("save New Xrunspec File.xr"), 1);
        answers = {10};  // still dirty: No
        activate("mnuExit");
    });
    EXPECT_EQ(server->count("delete New Xrunspec File.xr"), 1);
    EXPECT_EQ(closed.result, 2);
    EXPECT_STREQ(name, "");
}

TEST_F(Xrunspec, SaveAsAndOverwrite)
{
    server->put("app.xr", appFile());
    server->put("old.xr", {});
    server->store.put_text("-,s,pub.xr", xrserver::ini_text({}));
    server->store.put_text("grp,f,g.xr", xrserver::ini_text({}));
    inLoop([&] {
        ASSERT_TRUE(open("app.xr"));
        setEntry("edtHost", "h7");
        // The typed name is trimmed and gets the ending .xr, so " copy " becomes copy.xr.
        typeName(" copy ");
        activate("mnuSaveAs");
        EXPECT_EQ(dialogTitles.back(), "Save As");
        std::vector<std::string> own = {"app.xr", "old.xr"};
        EXPECT_EQ(dialogRows, own);  // save mode lists own files only
        // Save As has the server copy the file and then stores the edits in the copy; app.xr keeps
        // its old host h1.
        EXPECT_EQ(server->count("copy app.xr copy.xr"), 1);
        EXPECT_EQ(server->file("copy.xr")["Host"], "h7");
        EXPECT_EQ(server->file("app.xr")["Host"], "h1");
        EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(xrunspecEditorWindow())), "Xrunspec - copy.xr");
        // Onto an existing name: No leaves everything; Yes replaces the file in one step (a
        // save with overwrite of the source's bytes), so that a refused save leaves the old
        // file as it was.
        size_t logged = server->logged();
        typeName("old.xr");
        answers = {10};
        activate("mnuSaveAs");
        EXPECT_EQ(server->logged(), logged + 2);  // the listing and the refused copy
        // Gives the target a value that can be recognised, so that an overwrite that was refused
        // halfway would show.
        server->put("old.xr", {{"Host", "kept"}});
        // Refuses the overwriting save that follows the Yes. The old file has to keep its content
        // and the editor its title, since it is still on copy.xr.
        server->inject("{\"25,8\":131}");
        typeName("old.xr");
        answers = {9};
        activate("mnuSaveAs");
        EXPECT_EQ(server->file("old.xr")["Host"], "kept");
        EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(xrunspecEditorWindow())), "Xrunspec - copy.xr");
        typeName("old.xr");
        answers = {9};
        activate("mnuSaveAs");
        EXPECT_EQ(server->count("delete old.xr"), 0);
        EXPECT_EQ(server->count("copy copy.xr old.xr"), 3);  // each refused: the file exists
        // Two overwrites for three attempts: No sends none, the first Yes is refused and the
        // second goes through. No delete is sent, so there is no moment at which old.xr is
        // missing.
        EXPECT_EQ(server->count("create old.xr overwrite"), 2);
        EXPECT_EQ(server->file("old.xr")["Host"], "h7");
        activate("mnuExit");
    });
    EXPECT_EQ(closed.result, 5);
    EXPECT_STREQ(name, "old.xr");
}

TEST_F(Xrunspec, OpenPicksGroupFileReadOnly)
{
    server->put("app.xr", appFile());
    server->put("g.xr@grp", appFile());
    server->store.put_text("-,s,pub.xr", xrserver::ini_text({}));
    inLoop([&] {
        ASSERT_TRUE(open("app.xr"));
        // Left unsaved on purpose: Open drops the edit once the chosen file has been read, and the
        // empty list of saves at the end confirms it.
        setEntry("edtHost", "dropped");
        pickRow("g.xr@grp");
        activate("mnuOpen");
        // Own files come first, then public ones, then those of groups; the last two carry the
        // global icon.
        std::vector<std::string> all = {"app.xr", "pub.xr [g]", "g.xr@grp [g]"};
        EXPECT_EQ(dialogRows, all);
        EXPECT_EQ(dialogTitles.back(), "Open");
        EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(xrunspecEditorWindow())), "Xrunspec - g.xr@grp");
        // The editor was opened with the right to edit, but a group's file is read-only all the
        // same.
        EXPECT_FALSE(sensitive("edtHost"));
        EXPECT_FALSE(sensitive("mnuSave"));
        EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(W("edtHost"))), "h1");
        activate("mnuExit");
    });
    EXPECT_EQ(server->saves().size(), 0u);  // Open dropped the edit
    EXPECT_EQ(closed.result, 2);
    // The caller's name follows saves, not views: opening another file leaves it alone.
    EXPECT_STREQ(name, "app.xr");
}

// Open reads the picked file by its identity and Run starts it so: an own or a shared name
// that holds "@" is that file, never the group's file the text after "@" would name.
TEST_F(Xrunspec, OpenAndRunNameThePickedFileByItsIdentity)
{
    const std::string own = xrserver::ini_text(with(appFile(), "Host", "own"));
    const std::string shared = xrserver::ini_text(with(appFile(), "Host", "shared"));
    // Run is answered by the proxy manager, so it has to hold the same two files under the same
    // identities as the connection server.
    pm.reset(new harness::ConnServer(tmp, "{\"files\":{\",s,x@g.xr\":" + harness::json_text(own) +
                                              ",\"-,s,a.xr@b.xr\":" + harness::json_text(shared) + "}}",
                                     harness::ConnServer::kProxyManager, "[13,9,0,0]", "127.0.0.1", "pm"));
    ASSERT_EQ(harness::connect_pm(*pm), 1) << pm->peer().error();
    server->put("app.xr", appFile());
    server->store.put_text(",s,x@g.xr", own);
    server->store.put_text("-,s,a.xr@b.xr", shared);
    struct Case {
        // The text of the row to pick, the host that proves which file was read, the request Run
        // should send, and the name for the copy made by Save As.
        const char *row, *host, *run, *copy;
    } cases[] = {{"x@g.xr", "own", "run x@g.xr", "c1.xr"}, {"a.xr@b.xr", "shared", "run a.xr@b.xr global", "c2.xr"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.row);
        size_t runs = pm->served(20, 65).size();
        std::string prefilled;
        inLoop([&] {
            ASSERT_TRUE(open("app.xr"));
            pickRow(c.row);
            activate("mnuOpen");
            ASSERT_TRUE(xrunspecEditorWindow());
            EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(W("edtHost"))), c.host);
            activate("mnuRun");
            // Written out instead of using typeName because the suggested name has to be read
            // before it is replaced. The locals taken by reference are still alive, as the dialog
            // runs inside the activate call below.
            dialogSteps.push_back([&](GtkWidget *d) {
                GtkEntry *e = GTK_ENTRY(lookup_widget(d, "edtFilename"));
                prefilled = gtk_entry_get_text(e);
                gtk_entry_set_text(e, c.copy);
                gtk_button_clicked(GTK_BUTTON(lookup_widget(d, "btnSave")));
            });
            activate("mnuSaveAs");
            activate("mnuExit");
        });
        EXPECT_EQ(prefilled, c.row) << "Save As starts from the file's own name";
        EXPECT_EQ(server->file(c.copy)["Host"], c.host);
        // Counted from the number before this case, because the proxy manager's log runs on from
        // one case to the next.
        ASSERT_EQ(pm->served(20, 65).size(), runs + 1);
        EXPECT_EQ(xrserver::request_of(pm->served(20, 65).back()).line, c.run);
        EXPECT_EQ(pm->served(20, 65).back().fields.find(",f,"), std::string::npos) << "no group's file";
    }
}

// A shared or group file, or any file of a user who may not edit, is only viewed: the
// fields the method empties on screen make it no change, and neither Exit, Run, New nor
// Save writes it back.
TEST_F(Xrunspec, ViewedFileIsNeverWritten)
{
    pm.reset(new harness::ConnServer(
        tmp, "{\"files\":{\"grp,f,g.xr\":\"[Xrunspec]\\n\",\"-,s,pub.xr\":\"[Xrunspec]\\n\",\",s,v.xr\":\"[Xrunspec]\\n\"}}",
        harness::ConnServer::kProxyManager, "[13,9,0,0]", "127.0.0.1", "pm"));
    ASSERT_EQ(harness::connect_pm(*pm), 1) << pm->peer().error();
    struct Case {
        const char *file;
        int global, canEdit;
        const char *action;
    } cases[] = {
        {"g.xr@grp", 0, 1, "mnuExit"}, {"pub.xr", 1, 1, "mnuExit"}, {"g.xr@grp", 0, 1, "mnuRun"},
        {"pub.xr", 1, 1, "mnuRun"},    {"g.xr@grp", 0, 1, "mnuNew"}, {"pub.xr", 1, 1, "mnuSave"},
        {"v.xr", 0, 0, "mnuExit"},     {"v.xr", 0, 0, "mnuRun"},
    };
    // The server host application empties the host on screen while the file still holds "h1". An
    // editor that compared the two would take this for a change, which is what the test tries to
    // provoke.
    Keys sha = with(appFile(), "Start Method", "10");  // the host "h1" is emptied on screen
    for (auto &c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + c.action + (c.canEdit ? "" : " may not edit"));
        server->put("g.xr@grp", sha);
        server->store.put_text("-,s,pub.xr", xrserver::ini_text(sha));
        server->put("v.xr", sha);
        int saves = server->count("save "), runs = xrserver::count(*pm, "run ");
        // Set back for each case, so that the count below shows one closing signal for one editor.
        closed = Closed();
        inLoop([&] {
            free(name);
            name = strdup(c.file);
            // Called directly because open() passes 0 for the global flag, and the public file
            // needs 1.
            ASSERT_TRUE(RunXrunspec(parent, &name, c.global, c.canEdit, 1));
            EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(W("edtHost"))), "");
            // If a question did come up, Yes would store the file, and the count of saves below
            // would show it.
            answers = {9, 9};  // Yes to any question
            activate(c.action);
            if (std::string(c.action) == "mnuExit") {
                pump();  // once the menu's handlers are done
                EXPECT_FALSE(xrunspecEditorWindow()) << "Exit closes the window";
            }
            if (std::string(c.action) == "mnuRun") {
                // Viewing does not prevent running: one request goes out, without the save that
                // usually precedes it.
                EXPECT_EQ(xrserver::count(*pm, "run "), runs + 1);
            }
            if (xrunspecEditorWindow())
                gtk_widget_destroy(xrunspecEditorWindow());
        });
        EXPECT_EQ(server->count("save "), saves);
        Keys now = c.global ? xrserver::parse_ini(server->cm.file("-,s,pub.xr")) : server->file(c.file);
        EXPECT_EQ(now["Host"], "h1");
        EXPECT_EQ(closed.count, 1);
        EXPECT_EQ(closed.result, 2);
        EXPECT_STREQ(name, c.file);
    }
}

TEST_F(Xrunspec, HostileValuesShownPlainAndKeptUntouched)
{
    Keys k = appFile();
    // Values a server may hand out that no field can show as they are: too long, not UTF-8, with
    // markup or control characters, or a password that does not decipher. The editor shows
    // something valid and must not store that in place of the original.
    k["Host"] = std::string(5000, 'h') + "\xff";
    k["User Id"] = "<b>bob</b>\x01";
    k["Password"] = "not-a-cipher-text!!";
    k["Command"] = std::string("\xc3") + "<i>cmd</i>";
    server->put("bad.xr", k);
    inLoop([&] {
        ASSERT_TRUE(open("bad.xr"));
        const char *host = gtk_entry_get_text(GTK_ENTRY(W("edtHost")));
        EXPECT_TRUE(g_utf8_validate(host, -1, NULL));
        EXPECT_LE(strlen(host), 255u);  // the entry's bound
        EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(W("edtUser"))), "<b>bob</b>\x01");
        EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(W("edtPassword"))), "");
        EXPECT_TRUE(g_utf8_validate(command().c_str(), -1, NULL));
        // A single real change makes the save happen, so that any shortened or repaired value sent
        // with it would appear in the exact comparison below.
        setMethod(3);
        activate("mnuSave");
        ASSERT_EQ(server->saves().size(), 1u);
        Keys want = {{"Start Method", "4"}};  // what the user did not change stays as it was
        EXPECT_EQ(server->saves()[0], want);
        gtk_widget_destroy(xrunspecEditorWindow());
    });
    // A file without its section, or one that cannot be read.
    server->store.put_text(",s,empty.xr", "");
    inLoop([&] {
        ASSERT_TRUE(open("empty.xr"));
        EXPECT_EQ(method(), 0);  // the table's default, Secure Shell
        EXPECT_TRUE(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(W("rdbOther"))));
        gtk_widget_destroy(xrunspecEditorWindow());
    });
    messages.clear();
    // The signal must not be sent for an editor that did not open, so the count is compared with
    // the one from before the attempt.
    int closes = closed.count;
    inLoop([&] { EXPECT_FALSE(open("missing.xr")); });
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], "The file does not exist on the server.");
    EXPECT_FALSE(xrunspecEditorWindow());
    EXPECT_EQ(closed.count, closes);
}

TEST_F(Xrunspec, StandaloneRunsItsOwnLoopAndKeepsPlaceholder)
{
    free(name);
    name = NULL;
    // A value that is not NULL, so that the check at the end shows the call returned NULL and did
    // not simply leave the variable untouched.
    GtkWidget *w = (GtkWidget *)1;
    inLoop([&] {
        // Set up before the call, because without the session flag RunXrunspec runs a loop of its
        // own and returns only when the window has gone.
        g_timeout_add(100, [](gpointer) -> gboolean {
            if (xrunspecEditorWindow())
                gtk_widget_destroy(xrunspecEditorWindow());
            return FALSE;
        }, NULL);
        w = RunXrunspec(NULL, &name, 0, 1, 0);
    });
    EXPECT_FALSE(w);
    EXPECT_FALSE(xrunspecEditorWindow());
    EXPECT_EQ(server->count("create New Xrunspec File.xr"), 1);
    EXPECT_EQ(server->count("delete"), 0);  // the placeholder stays on the server
    // One editor at a time.
    server->put("app.xr", appFile());
    inLoop([&] {
        ASSERT_TRUE(open("app.xr"));
        char *other = strdup("app.xr");
        // While one editor is open a second call returns NULL, even for the same file.
        EXPECT_FALSE(RunXrunspec(parent, &other, 0, 1, 1));
        free(other);
        gtk_widget_destroy(xrunspecEditorWindow());
    });
}

// An editor that cannot open says so and ends nothing: neither the loop it was opened from
// nor any around it, with or without the session flag (a file that cannot be read, a
// placeholder the server refuses).
TEST_F(Xrunspec, FailedOpeningEndsNoLoop)
{
    struct Case {
        const char *file;  // none: a new file
        const char *inject;
        const char *text;
    } cases[] = {
        {"missing.xr", nullptr, "The file does not exist on the server."},
        {nullptr, "{\"25,8\":131}", "You do not have permissions required to perform this operation."},
    };
    for (const Case &c : cases)
        for (int session = 1; session >= 0; session--) {
            SCOPED_TRACE(std::string(c.file ? c.file : "new") + " session " + std::to_string(session));
            messages.clear();
            if (c.inject)
                server->inject(c.inject);
            // Records whether the caller's own loop and the loop around it were still running
            // after the failed opening. Ending one loop too many would close the window the editor
            // was opened from.
            editortest::NestedRun run;
            inLoop([&] { run = editortest::openFromItsOwnLoop([&] { EXPECT_FALSE(open(c.file, 1, session)); }); });
            EXPECT_TRUE(run.innerRunning) << "the caller's loop runs on";
            EXPECT_TRUE(run.outerRunning);
            EXPECT_EQ((std::vector<std::string>{c.text}), messages);
            EXPECT_EQ(closed.count, 0);
        }
}

TEST_F(Xrunspec, StandaloneSettingsOpensAgainAfterItsSheetCloses)
{
    server->put("app.xr", appFile());
    free(name);
    name = strdup("app.xr");
    // Static because the idle callback is a plain function pointer and cannot capture; it is set
    // to zero by hand for that reason.
    static int opened[2];
    opened[0] = opened[1] = 0;
    inLoop([&] {
        g_idle_add([](gpointer) -> gboolean {
            for (int i = 0; i < 2 && xrunspecEditorWindow(); i++) {
                gtk_button_clicked(GTK_BUTTON(W("btnSettings")));
                GtkWidget *sheet = propertySheetState()->window;
                opened[i] = sheet != NULL;
                if (sheet)
                    gtk_button_clicked(GTK_BUTTON(lookup_widget(sheet, "btnCancel")));
                // Lets the first sheet finish closing before the button is pressed again; the
                // second opening is what this test is about.
                pump();
            }
            if (xrunspecEditorWindow())
                gtk_widget_destroy(xrunspecEditorWindow());
            return FALSE;
        }, NULL);
        EXPECT_FALSE(RunXrunspec(NULL, &name, 0, 1, 0));
    });
    EXPECT_EQ(opened[0], 1);
    EXPECT_EQ(opened[1], 1);
    EXPECT_FALSE(propertySheetState()->window);
}

TEST_F(Xrunspec, OpenOfUnreadableFileReturnsToThePrevious)
{
    server->put("app.xr", appFile());
    // Listed, but its read is refused.
    server->put("gone.xr", {});
    // Refuses the reading of one file only, so app.xr still opens and gone.xr still appears in the
    // list.
    server->inject("{\"25,5\":{\"status\":130,\"when\":\"gone.xr\"}}");
    inLoop([&] {
        ASSERT_TRUE(open("app.xr"));
        pickRow("gone.xr");
        activate("mnuOpen");
        ASSERT_FALSE(messages.empty());
        EXPECT_EQ(messages.back(), "The file does not exist on the server.");
        ASSERT_TRUE(xrunspecEditorWindow());
        EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(xrunspecEditorWindow())), "Xrunspec - app.xr");
        // Shows that the editor really went back to the earlier file: the edit is stored in
        // app.xr, and no save is sent for gone.xr.
        setEntry("edtHost", "h8");
        activate("mnuSave");
        gtk_widget_destroy(xrunspecEditorWindow());
    });
    EXPECT_EQ(server->count("save app.xr"), 1);
    EXPECT_EQ(server->count("save gone.xr"), 0);
    EXPECT_EQ(server->file("app.xr")["Host"], "h8");
}

// A read refused (131, 200) or cut by New, by Open and by Open from a placeholder: the
// editor keeps the file it had and the values read from it, one box tells the refusal, and
// neither Save, Save As nor Yes on closing writes the chosen file or changes the previous one.
TEST_F(Xrunspec, NothingStoredAfterAFailedRead)
{
    struct Refusal {
        const char *name;
        // A format for snprintf that receives the chosen file's name. The one for the cut
        // connection has no place for it, and the extra argument is then ignored.
        const char *set;  // the state keys that refuse the chosen file's read
    } refusals[] = {
        {"131", "{\"inject\":{\"25,5\":{\"status\":131,\"when\":\"%s\"}}}"},
        {"200", "{\"inject\":{\"25,5\":{\"status\":200,\"when\":\"%s\"}}}"},
        {"cut", "{\"cut\":{\"25,5\":6}}"},
    };
    struct Action {
        const char *name;
        const char *from;  // none: a placeholder
        const char *chosen;
    } actions[] = {{"new", "app.xr", "New Xrunspec File.xr"},
                   {"open", "app.xr", "gone.xr"},
                   {"open from a placeholder", nullptr, "gone.xr"}};
    for (const Refusal &f : refusals)
        for (const Action &a : actions) {
            SCOPED_TRACE(std::string(f.name) + " " + a.name);
            // Nine combinations run inside one test, so the fixture is renewed by hand for each.
            // TearDown frees the name without clearing it, so the pointer has to be reset before
            // open() frees it again.
            TearDown();
            name = nullptr;
            SetUp();
            Keys app = appFile(), gone = with(appFile(), "Host", "gone");
            server->put("app.xr", app);
            server->put("gone.xr", gone);
            // The file the editor has to stay on after the failure, checked through the title.
            std::string before = a.from ? a.from : "New Xrunspec File.xr";
            bool isNew = strcmp(a.name, "new") == 0, cut = strcmp(f.name, "cut") == 0;
            inLoop([&] {
                ASSERT_TRUE(open(a.from));
                if (!isNew)
                    setEntry("edtHost", "typed");  // kept: Open drops it only for a file it read
                char set[160];
                snprintf(set, sizeof set, f.set, a.chosen);
                if (isNew) {
                    server->cm.set(set);
                    activate("mnuNew");
                } else {
                    // The refusal is set once the dialog is showing, so the listing is already
                    // through and the read of the chosen file is what meets it. Capturing the
                    // array by value copies the text into the step.
                    dialogSteps.push_back([set](GtkWidget *d) {
                        server->cm.set(set);
                        GtkTreeView *v = GTK_TREE_VIEW(lookup_widget(d, "lstXfiles"));
                        GtkTreeModel *m = gtk_tree_view_get_model(v);
                        GtkTreeIter it;
                        for (gboolean ok = gtk_tree_model_get_iter_first(m, &it); ok;
                             ok = gtk_tree_model_iter_next(m, &it)) {
                            gchar *n = NULL;
                            gtk_tree_model_get(m, &it, 1, &n, -1);
                            if (n && strcmp(n, "gone.xr") == 0) {
                                GtkTreePath *p = gtk_tree_model_get_path(m, &it);
                                gtk_tree_view_set_cursor(v, p, NULL, FALSE);
                                gtk_tree_path_free(p);
                            }
                            g_free(n);
                        }
                        gtk_button_clicked(GTK_BUTTON(lookup_widget(d, "btnOpen")));
                    });
                    activate("mnuOpen");
                }
                waitFor([] { return !messages.empty(); });
                size_t told = messages.size();
                ASSERT_TRUE(xrunspecEditorWindow());
                EXPECT_EQ("Xrunspec - " + before, gtk_window_get_title(GTK_WINDOW(xrunspecEditorWindow())));
                EXPECT_STREQ(isNew ? "h1" : "typed", gtk_entry_get_text(GTK_ENTRY(W("edtHost"))));
                // Every store path over what is shown (past a cut link each would be a failure
                // of its own).
                if (!cut) {
                    // Needed for the placeholder, where Yes leads to a dialog asking for a name.
                    // With app.xr the step is not used, and the next SetUp removes it.
                    typeName("mine");
                    answers = {9};
                    if (isNew)
                        activate("mnuSave");
                    activate("mnuExit");  // Yes: the shown values go to the file they were read from
                    pump();
                }
                // An edited file adds one box, the question on Exit. After New nothing was typed,
                // and past a cut no store path is tried, so the number stays as it was.
                EXPECT_EQ(told + (isNew || cut ? 0 : 1), messages.size()) << messages.back();  // and the question
                if (xrunspecEditorWindow())
                    gtk_widget_destroy(xrunspecEditorWindow());
            });
            pump();
            // The chosen file is compared whole, not just its host, so any key written to it would
            // show.
            EXPECT_EQ(gone, server->file("gone.xr"));
            EXPECT_EQ(0, server->count("save gone.xr"));
            if (isNew) {
                EXPECT_EQ(app, server->file("app.xr"));
                EXPECT_EQ(0, server->count("save"));
            }
            if (!cut && a.from != nullptr && !isNew) {
                EXPECT_EQ("typed", server->file("app.xr")["Host"]);  // the previous file, as edited
            }
            if (!cut && (isNew || !a.from)) {
                EXPECT_EQ(1, server->count("delete New Xrunspec File.xr")) << "the placeholder goes, once";
            }
            EXPECT_LE(1u, messages.size());
            std::vector<std::string> refusals;
            for (auto &m : messages)
                if (m.rfind("Apply changes", 0) != 0)
                    refusals.push_back(m);
            EXPECT_EQ(1u, refusals.size()) << ::testing::PrintToString(refusals);
        }
}

// A refused delete of the placeholder is told once, naming the file left: on Exit (the
// close handling), after Open chose another file, and at Save As under another name.
TEST_F(Xrunspec, RefusedPlaceholderDeleteIsTold)
{
    const char *ways[] = {"exit", "open", "save as"};
    for (const char *way : ways) {
        SCOPED_TRACE(way);
        TearDown();
        name = nullptr;
        SetUp();
        server->put("app.xr", appFile());
        inLoop([&] {
            ASSERT_TRUE(open(nullptr));
            // Refuses one delete request, whichever of the three ways sends it.
            server->inject("{\"25,2\":131}");
            // For "exit" neither branch applies, and the delete comes from closing the editor. In
            // the other two ways the placeholder is left behind earlier, and the Exit that follows
            // must not try or report it again.
            if (strcmp(way, "open") == 0) {
                pickRow("app.xr");
                activate("mnuOpen");
                EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(xrunspecEditorWindow())), "Xrunspec - app.xr");
            } else if (strcmp(way, "save as") == 0) {
                typeName("mine");
                activate("mnuSaveAs");
            }
            activate("mnuExit");
            waitFor([] { return !messages.empty(); });
        });
        pump();
        EXPECT_EQ((std::vector<std::string>{"The file \"New Xrunspec File.xr\" was left on the server. You do not have "
                                            "permissions required to perform this operation."}),
                  messages);
        EXPECT_EQ(1, server->count("delete New Xrunspec File.xr"));
    }
}

TEST_F(Xrunspec, NewAsksAndSavesFirst)
{
    server->put("app.xr", appFile());
    inLoop([&] {
        ASSERT_TRUE(open("app.xr"));
        setEntry("edtHost", "h4");
        answers = {11};  // Cancel: nothing happens
        activate("mnuNew");
        EXPECT_EQ(server->count("create"), 0);
        answers = {9};  // Yes: saved, then a new placeholder
        activate("mnuNew");
        ASSERT_FALSE(messages.empty());
        EXPECT_EQ(messages.back(), "Apply changes to app.xr?");
        EXPECT_EQ(server->file("app.xr")["Host"], "h4");
        EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(xrunspecEditorWindow())), "Xrunspec - New Xrunspec File.xr");
        EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(W("edtHost"))), "");
        // The placeholder's name is not one the user chose, so Save acts like Save As here: it
        // copies the file to mine.xr, then deletes the placeholder. That is why the parent is told
        // 5, as for any save under another name.
        typeName("mine");  // Save of a placeholder asks for a name
        activate("mnuSave");
        EXPECT_EQ(dialogTitles.back(), "Save");
        EXPECT_EQ(server->count("copy New Xrunspec File.xr mine.xr"), 1);
        EXPECT_EQ(server->count("delete New Xrunspec File.xr"), 1);
        activate("mnuExit");
    });
    EXPECT_EQ(closed.result, 5);
    EXPECT_STREQ(name, "mine.xr");
}

// ---- the file-name dialog ----

TEST_F(Xrunspec, FileNameDialogNames)
{
    struct Case {
        const char *typed;
        const char *result;  // NULL: refused with the message
        const char *message;
    } cases[] = {
        {" a ", "a.xr", NULL},
        {"x/y", NULL, "You have entered an invalid file name."},
        {"...", NULL, "A file name must not consist only of dots."},
        {NULL, NULL, "A filename you entered is too long."},  // 129 characters
        {"b.xr", "b.xr", NULL},
    };
    // 126 letters and the added ending .xr make 129 characters, which is one of the refused cases,
    // so the length is checked with the ending included.
    std::string longName(126, 'n');
    for (auto &c : cases) {
        std::string typed = c.typed ? c.typed : longName;
        SCOPED_TRACE(typed);
        messages.clear();
        dialogSteps.clear();
        typeName(typed);
        // A name and a flag that differ from any result, so that the checks below can tell an
        // untouched value from one that was set.
        char *n = strdup("start.xr");
        int global = 1;
        int r = 0;
        inLoop([&] { r = RunXrunspecFilename(NULL, &n, 1, 0, &global); });
        if (c.result) {
            EXPECT_EQ(r, 1);
            EXPECT_STREQ(n, c.result);
            EXPECT_EQ(global, 1);  // save mode hands the flag back unchanged
        } else {
            // A refused name leaves the dialog open with no step left, so the script closes it on
            // a later tick and the caller's name stays start.xr.
            EXPECT_EQ(r, GTK_RESPONSE_CLOSE);  // refused, then the script closes it
            ASSERT_FALSE(messages.empty());
            EXPECT_EQ(messages[0], c.message);
            EXPECT_STREQ(n, "start.xr");
        }
        free(n);
    }
    EXPECT_EQ(dialogTitles.back(), "Save");
}

TEST_F(Xrunspec, FileNameDialogOpenAndFailures)
{
    server->put("own.xr", {});
    server->store.put_text("-,s,pub.xr", xrserver::ini_text({}));
    server->store.put_text("grp,f,g.xr", xrserver::ini_text({}));
    char *n = strdup("own.xr");
    int global = 0;
    pickRow("g.xr@grp");
    int r = 0;
    inLoop([&] { r = RunXrunspecFilename(NULL, &n, 0, 0, &global); });
    EXPECT_EQ(r, 1);
    EXPECT_STREQ(n, "g.xr@grp");
    // In open mode the flag is an output: 1 for a group's file, and set back to 0 when an own file
    // is picked next.
    EXPECT_EQ(global, 1);
    pickRow("own.xr");
    inLoop([&] { r = RunXrunspecFilename(NULL, &n, 0, 0, &global); });
    EXPECT_STREQ(n, "own.xr");
    EXPECT_EQ(global, 0);
    // Close and the window manager's close: the caller's name stays.
    dialogSteps.push_back([](GtkWidget *d) { gtk_button_clicked(GTK_BUTTON(lookup_widget(d, "btnClose"))); });
    inLoop([&] { r = RunXrunspecFilename(NULL, &n, 0, 0, &global); });
    // GTK_RESPONSE_CLOSE. The window manager's close below gives GTK_RESPONSE_DELETE_EVENT, which
    // is -4, so the two can be told apart.
    EXPECT_EQ(r, -7);
    dialogSteps.push_back([](GtkWidget *d) {
        GdkEvent *ev = gdk_event_new(GDK_DELETE);
        // gdk_event_free releases the event's window, so the event needs a reference of its own;
        // without it the dialog's window would lose one too many.
        ev->any.window = GDK_WINDOW(g_object_ref(d->window));
        gtk_main_do_event(ev);
        gdk_event_free(ev);
    });
    inLoop([&] { r = RunXrunspecFilename(NULL, &n, 0, 0, &global); });
    EXPECT_EQ(r, -4);
    EXPECT_STREQ(n, "own.xr");
    // A list failure still opens the dialog, empty, after the message.
    server->inject("{\"25,1\":131}");
    messages.clear();
    inLoop([&] { r = RunXrunspecFilename(NULL, &n, 0, 0, &global); });
    EXPECT_EQ(r, -7);
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages[0], "Connection to the server has been lost.");
    EXPECT_TRUE(dialogRows.empty());
    // Hostile names are shown as plain, bounded, valid text.
    server->store.reset({{",s,<b>x</b>\x01\xff.xr", ""}, {",s," + std::string(5000, 'z') + ".xr", ""}});
    inLoop([&] { r = RunXrunspecFilename(NULL, &n, 0, 0, &global); });
    ASSERT_EQ(dialogRows.size(), 2u);
    EXPECT_TRUE(g_utf8_validate(dialogRows[0].c_str(), -1, NULL));
    EXPECT_EQ(dialogRows[0].compare(0, 8, "<b>x</b>"), 0);
    EXPECT_LE(dialogRows[1].size(), 255u);
    free(n);
}

// Open hands back the server's own name of the picked row, not the text it shows.
TEST_F(Xrunspec, FileNameDialogOpenReturnsTheExactName)
{
    // Three names the dialog cannot show exactly. The first holds a byte that is not UTF-8 and is
    // shown with the replacement character; the second really contains that character, so the two
    // rows look alike. The third is longer than the list shows. Each must come back byte for byte.
    const std::string exact[] = {"caf\xe9.xr", "caf\xef\xbf\xbd.xr", std::string(300, 'z') + ".xr"};
    std::map<std::string, std::string> all;
    for (auto &n : exact)
        all[",s," + n] = "";
    server->store.reset(all);
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        dialogSteps.push_back([i](GtkWidget *d) {
            GtkTreeView *v = GTK_TREE_VIEW(lookup_widget(d, "lstXfiles"));
            // Picked by position, because the first two rows cannot be told apart by their text.
            // The files are listed in the order of the array, so row i is exact[i].
            GtkTreePath *p = gtk_tree_path_new_from_indices(i, -1);
            gtk_tree_view_set_cursor(v, p, NULL, FALSE);
            gtk_tree_path_free(p);
            gtk_button_clicked(GTK_BUTTON(lookup_widget(d, "btnOpen")));
        });
        char *n = strdup("start.xr");
        int global = 1, r = 0;
        inLoop([&] { r = RunXrunspecFilename(NULL, &n, 0, 0, &global); });
        EXPECT_EQ(r, 1);
        EXPECT_EQ(std::string(n), exact[i]);
        EXPECT_EQ(global, 0);
        ASSERT_EQ(dialogRows.size(), 3u);
        EXPECT_EQ(dialogRows[0], dialogRows[1]);  // both shown alike
        free(n);
    }
}

// ---- the settings pages ----

class Sheet : public Xrunspec {
protected:
    // The pages in order: 0 Startup, 1 Secure Shell, 2 Network, 3 OpenGL and 4 RDP. The sheet has
    // to be open.
    GtkWidget *page(int i) { return propertySheetState()->pages[i]; }
    GtkWidget *P(int i, const char *name) { return bindWidget(page(i), name); }
    // Stores the keys as app.xr, opens the editor on it and presses Settings. The method is chosen
    // before the sheet opens because it decides which pages accept input; item 6 of the full menu
    // is Windows RDP. Returns NULL if the editor did not open.
    GtkWidget *openSheet(Keys keys, int item = 0)
    {
        server->put("app.xr", keys);
        if (!open("app.xr"))
            return NULL;
        setMethod(item);
        gtk_button_clicked(GTK_BUTTON(W("btnSettings")));
        return propertySheetState()->window;
    }
    void ok() { gtk_button_clicked(GTK_BUTTON(lookup_widget(propertySheetState()->window, "btnOK"))); }
    GtkListStore *prompts() { return GTK_LIST_STORE(gtk_tree_view_get_model(GTK_TREE_VIEW(P(0, "lstPrompt")))); }
    void addRow(const char *p, const char *r)
    {
        GtkTreeIter it;
        gtk_list_store_append(prompts(), &it);
        gtk_list_store_set(prompts(), &it, 0, p, 1, r, 2, 1, -1);
    }
};

// Help on every settings page, by the Help button and by F1, opens that page's topic: the
// browser is started with the page the help map names for it. The pages are walked with
// Ctrl+Page Down.
TEST_F(Sheet, HelpOfEveryPageByButtonAndF1)
{
    // Returns without checking anything when this is not possible, so the test then passes without
    // having run.
    if (!editortest::ownInstallation())
        return;
    inLoop([&] {
        GtkWidget *sheet = openSheet(appFile());
        ASSERT_TRUE(sheet);
        editortest::expectHelpOfEveryPage(sheet, {{"vbxStartup", "xrunspecsettingsstartup"},
                                                  {"alnSecureShell", "xrunspecsettingsssh"},
                                                  {"alnNetwork", "xrunspecsettingsnetwork"},
                                                  {"alnOpenGL", "xrunspecsettingsopengl"},
                                                  {"alnRDP", "xrunspecsettingsrdp"}});
        EXPECT_EQ(sheet, propertySheetState()->window);
        gtk_widget_destroy(xrunspecEditorWindow());
    });
    EXPECT_TRUE(messages.empty()) << testing::PrintToString(messages);
}

TEST_F(Sheet, PromptListWrites)
{
    Keys k = appFile();
    k["Optional Prompt1"] = "p0";
    k["Optional Reply1"] = "r0";
    k["Enable Extra Prompts"] = "1";
    for (int i = 1; i <= 8; i++) {
        k["Extra Prompt" + std::to_string(i)] = i == 4 ? "" : "e" + std::to_string(i);
        k["Extra Reply" + std::to_string(i)] = "x" + std::to_string(i);
    }
    inLoop([&] {
        ASSERT_TRUE(openSheet(k));
        // One row from Optional Prompt1 and eight extra ones, less the fourth, whose prompt is
        // empty: eight rows.
        EXPECT_EQ(gtk_tree_model_iter_n_children(GTK_TREE_MODEL(prompts()), NULL), 8);  // the empty one skipped
        gtk_list_store_clear(prompts());
        addRow("a", "1");
        addRow("b", "2");
        addRow("c", "3");
        // The rows were changed through the model and not through the page's buttons, so the page
        // has to be told of the change; otherwise it would count as untouched and OK would not
        // store it.
        on_property_changed(P(0, "lstPrompt"), GINT_TO_POINTER(0));
        ok();
        gtk_widget_destroy(xrunspecEditorWindow());
    });
    Keys f = server->file("app.xr");
    // The first row goes to the optional prompt and the rest move up by one: b is Extra Prompt1
    // and the reply of c is Extra Reply2. The extra prompts left over from the longer list are
    // emptied.
    EXPECT_EQ(f["Optional Prompt1"], "a");
    EXPECT_EQ(f["Extra Prompt1"], "b");
    EXPECT_EQ(f["Extra Reply2"], "3");
    EXPECT_EQ(f["Enable Extra Prompts"], "1");
    for (int i = 3; i <= 8; i++)
        EXPECT_EQ(f["Extra Prompt" + std::to_string(i)], "");
    // One prompt: 0, the extra keys as they were; none: the optional prompt emptied.
    for (int rows = 1; rows >= 0; rows--) {
        // Each round starts from the file the round before it left, so the list with no rows
        // follows on the one with a single row.
        inLoop([&] {
            ASSERT_TRUE(openSheet(f));
            gtk_list_store_clear(prompts());
            if (rows)
                addRow("only", "r");
            on_property_changed(P(0, "lstPrompt"), GINT_TO_POINTER(0));
            ok();
            gtk_widget_destroy(xrunspecEditorWindow());
        });
        f = server->file("app.xr");
        EXPECT_EQ(f["Enable Extra Prompts"], "0");
        EXPECT_EQ(f["Optional Prompt1"], rows ? "only" : "");
        EXPECT_EQ(f["Extra Prompt1"], rows ? "b" : "b");
    }
    EXPECT_EQ(f["Optional Reply1"], "");
}

TEST_F(Sheet, PromptListLimitsAndEmptyReply)
{
    inLoop([&] {
        ASSERT_TRUE(openSheet(appFile()));
        for (int i = 0; i < 9; i++)
            gtk_button_clicked(GTK_BUTTON(P(0, "btnAdd")));
        pump();
        // Nine is what the file has keys for: the optional prompt and eight extra ones. The tenth
        // press adds no row and brings a message.
        EXPECT_EQ(gtk_tree_model_iter_n_children(GTK_TREE_MODEL(prompts()), NULL), 9);
        messages.clear();
        gtk_button_clicked(GTK_BUTTON(P(0, "btnAdd")));
        EXPECT_EQ(gtk_tree_model_iter_n_children(GTK_TREE_MODEL(prompts()), NULL), 9);
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0], MESGWarnMaxPrompts);
        gtk_list_store_clear(prompts());
        // A prompt without a reply is checked when the page is left, so the notebook has to return
        // to page 0 after the message.
        addRow("p", "");
        messages.clear();
        GtkWidget *nb = lookup_widget(propertySheetState()->window, "ntbSettings");
        gtk_notebook_set_current_page(GTK_NOTEBOOK(nb), 1);
        pump();
        EXPECT_EQ(gtk_notebook_get_current_page(GTK_NOTEBOOK(nb)), 0);
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0], "You must complete both fields before the data will be accepted.");
        gtk_button_clicked(GTK_BUTTON(lookup_widget(propertySheetState()->window, "btnCancel")));
        gtk_widget_destroy(xrunspecEditorWindow());
    });
}

// Prompts the user never touched go back as the file holds them: neither OK after a change
// on another page nor the editor's next save carries them.
TEST_F(Sheet, UntouchedPromptsKeepTheirBytes)
{
    struct Case {
        // The texts contain bytes that are not UTF-8, which GTK cannot show, so writing back what
        // the list displays would damage them. The literal is split after \xf1 because the letter
        // a that follows would be read as another hex digit.
        const char *key, *value;
    } cases[] = {
        {"Optional Prompt1", "Contrase\xf1" "a:"},
        {"Optional Reply1", "s\xed"},
        {"Extra Prompt1", "\xff\xfe>"},
        {"Optional Prompt1", NULL},  // longer than a value
    };
    std::string longPrompt = std::string(5000, 'p') + ":";
    for (auto &c : cases) {
        std::string value = c.value ? c.value : longPrompt;
        SCOPED_TRACE(std::string(c.key) + " " + std::to_string(value.size()));
        Keys k = appFile();
        k["Optional Prompt1"] = "login as:";
        k["Optional Reply1"] = "bob";
        k["Enable Extra Prompts"] = "1";
        k["Extra Prompt1"] = "shell?";
        k["Extra Reply1"] = "yes";
        k[c.key] = value;
        server->clearSaves();
        inLoop([&] {
            ASSERT_TRUE(openSheet(k));
            GtkWidget *nb = lookup_widget(propertySheetState()->window, "ntbSettings");
            // Leaving the Startup page is the moment at which it would write its prompts, so the
            // test passes through it without touching them.
            gtk_notebook_set_current_page(GTK_NOTEBOOK(nb), 2);  // leaves the Startup page
            gtk_entry_set_text(GTK_ENTRY(P(2, "edtClose")), "20");
            ok();
            pump();
            setEntry("edtHost", "h2");  // the editor's own save after the sheet
            activate("mnuSave");
            gtk_widget_destroy(xrunspecEditorWindow());
        });
        // The first save comes from OK on the sheet and carries the time-out; the second is the
        // editor's own and has to hold nothing but the host. Neither may contain a prompt.
        ASSERT_EQ(server->saves().size(), 2u);
        EXPECT_EQ(server->saves()[0]["Close Timeout"], "20");
        for (const char *key : {"Optional Prompt1", "Optional Reply1", "Extra Prompt1", "Extra Reply1"})
            EXPECT_EQ(server->saves()[0].count(key), 0u) << key;
        EXPECT_EQ(server->saves()[1], (Keys{{"Host", "h2"}}));
        EXPECT_EQ(server->file("app.xr")[c.key], value);
    }
}

// The values lie on both sides of each limit. Connect accepts 30 to 600, so 29 and 601 are
// refused; close accepts -1 but not -2; the response time-out takes 999, and 1000 is refused for
// the prompt one. A number with a letter behind it, "3a", is refused as a whole.
TEST_F(Sheet, NetworkBoundaries)
{
    struct Case {
        const char *entry, *text;
        bool ok;
    } cases[] = {
        {"edtConnect", "29", false}, {"edtConnect", "30", true},   {"edtConnect", "600", true},
        {"edtConnect", "601", false}, {"edtConnect", "3a", false}, {"edtClose", "-2", false},
        {"edtClose", "-1", true},    {"edtResponse", "999", true}, {"edtPrompt", "1000", false},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(std::string(c.entry) + "=" + c.text);
        messages.clear();
        inLoop([&] {
            ASSERT_TRUE(openSheet(appFile()));
            GtkWidget *nb = lookup_widget(propertySheetState()->window, "ntbSettings");
            gtk_notebook_set_current_page(GTK_NOTEBOOK(nb), 2);
            gtk_entry_set_text(GTK_ENTRY(P(2, c.entry)), c.text);
            // The check runs when the page is left. With a bad value the notebook stays on page 2
            // and shows one message; otherwise page 3 opens.
            gtk_notebook_set_current_page(GTK_NOTEBOOK(nb), 3);
            pump();
            EXPECT_EQ(gtk_notebook_get_current_page(GTK_NOTEBOOK(nb)), c.ok ? 3 : 2);
            EXPECT_EQ(messages.empty(), c.ok);
            if (!c.ok && !messages.empty()) {
                // Only the beginning is compared, because the limits named after it differ from
                // field to field.
                EXPECT_EQ(messages[0].compare(0, 34, "The value must be an integer betwe"), 0);
            }
            gtk_widget_destroy(xrunspecEditorWindow());
        });
    }
}

TEST_F(Sheet, ConvertersAndNormalisingVisit)
{
    struct Case {
        const char *key, *stored;
        const char *widget;
        int shown;          // option index, or -1 for the size menu
        const char *label;  // size menu label
        const char *written;
    } cases[] = {
        {"ReuseProxy", NULL, "cmbReuse", 0, NULL, "auto"},
        {"ReuseProxy", "USER", "cmbReuse", 1, NULL, "user"},
        {"ReuseProxy", "never", "cmbReuse", 0, NULL, "auto"},
        {"Remote Screen Color", "16", "cmbColors", 2, NULL, "16"},
        {"Remote Screen Color", "32", "cmbColors", 0, NULL, "0"},
        {"Remote Screen Size", NULL, "cmbSize", -1, "Auto Select", "0"},
        {"Remote Screen Size", "0", "cmbSize", -1, "Auto Select", "0"},
        {"Remote Screen Size", "1280x1024", "cmbSize", -1, "1280x1024", "1280x1024"},
        {"Remote Screen Size", "1920x1080", "cmbSize", -1, "Auto Select", "0"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + (c.stored ? c.stored : "(absent)"));
        Keys k = appFile();
        if (c.stored)
            k[c.key] = c.stored;
        inLoop([&] {
            ASSERT_TRUE(openSheet(k, 6));
            // ReuseProxy is on the Startup page and the other keys are on the RDP page, which is
            // why the sheet opens with Windows RDP selected.
            int p = strcmp(c.key, "ReuseProxy") == 0 ? 0 : 4;
            GtkWidget *w = P(p, c.widget);
            if (c.shown >= 0)
                EXPECT_EQ(gtk_option_menu_get_history(GTK_OPTION_MENU(w)), c.shown);
            else {
                char *label = NULL;
                getSelectedFile(w, &label);
                EXPECT_STREQ(label, c.label);
                free(label);
            }
            // A mere visit of the page writes it: the save has no changed gate.
            GtkWidget *nb = lookup_widget(propertySheetState()->window, "ntbSettings");
            gtk_notebook_set_current_page(GTK_NOTEBOOK(nb), p);
            // Moves away to another page, since it is the leaving that writes the shown values. A
            // stored value with no entry in the menu is replaced in this way: a colour of 32 is
            // shown as item 0 and written as "0".
            gtk_notebook_set_current_page(GTK_NOTEBOOK(nb), p == 0 ? 1 : 0);
            ok();  // the sheet is clean: OK sends nothing, the editor takes the writes over
            EXPECT_TRUE(waitFor([] { return propertySheetState()->window == NULL; }));
            setEntry("edtHost", "h3");
            activate("mnuSave");  // the page's writes go with the editor's save
            gtk_widget_destroy(xrunspecEditorWindow());
        });
        EXPECT_EQ(server->file("app.xr")[c.key], c.written);
    }
}

TEST_F(Sheet, AuthOnlyTurnsSevenIntoEightAndSensitivity)
{
    inLoop([&] {
        ASSERT_TRUE(openSheet(appFile(), 0));
        EXPECT_TRUE(GTK_WIDGET_IS_SENSITIVE(P(1, "chkSSAuthOnly")));
        EXPECT_TRUE(GTK_WIDGET_IS_SENSITIVE(P(2, "edtResponse")));
        // With Secure Shell the OpenGL and RDP pages take no input, while the Secure Shell page
        // and the prompt time-outs do.
        EXPECT_FALSE(GTK_WIDGET_IS_SENSITIVE(P(3, "chkRendering")));
        EXPECT_FALSE(GTK_WIDGET_IS_SENSITIVE(P(4, "rdbApp")));
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(P(1, "chkSSAuthOnly")), TRUE);
        ok();
        gtk_widget_destroy(xrunspecEditorWindow());
    });
    // Ticking authentication only on the sheet changes the stored method as well as its own key,
    // though the method menu was not touched.
    EXPECT_EQ(server->file("app.xr")["Start Method"], "8");
    EXPECT_EQ(server->file("app.xr")["SSH Use For Auth Only"], "1");
    // REXEC (item 1): the prompt time-outs and the Secure Shell page are off.
    setSSHonly(1);
    inLoop([&] {
        ASSERT_TRUE(openSheet(appFile(), 2));  // Windows RDP in SSH-only mode
        EXPECT_TRUE(GTK_WIDGET_IS_SENSITIVE(P(4, "rdbApp")));
        EXPECT_FALSE(GTK_WIDGET_IS_SENSITIVE(P(2, "edtResponse")));
        EXPECT_FALSE(GTK_WIDGET_IS_SENSITIVE(P(1, "chkSSAuthOnly")));
        gtk_button_clicked(GTK_BUTTON(lookup_widget(propertySheetState()->window, "btnCancel")));
        gtk_widget_destroy(xrunspecEditorWindow());
    });
}

TEST_F(Sheet, RdpTextDropsLineBreaks)
{
    inLoop([&] {
        ASSERT_TRUE(openSheet(appFile(), 6));
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(P(4, "rdbApp")), TRUE);
        GtkTextBuffer *b = gtk_text_view_get_buffer(GTK_TEXT_VIEW(P(4, "txtApp")));
        // Set in one go, as a paste would be. Carriage return, line feed and, in the options
        // below, the tab are removed and nothing is put in their place: "ab" and "xy".
        gtk_text_buffer_set_text(b, "a\r\nb", -1);
        GtkTextBuffer *o = gtk_text_view_get_buffer(GTK_TEXT_VIEW(P(4, "txtOptions")));
        gtk_text_buffer_set_text(o, "x\ty", -1);
        ok();
    });
    EXPECT_EQ(server->file("app.xr")["Remote Application"], "ab");
    EXPECT_EQ(server->file("app.xr")["RDP Options"], "xy");
    EXPECT_EQ(server->file("app.xr")["Launch Remote Application"], "1");
}

// ---- what a closed sheet keeps ----

// The three ways a sheet or editor closes without OK: its Cancel button, Escape, and the
// window manager's close.
enum CloseBy { kCancel, kEscape, kClose };
const char *closeName(CloseBy by)
{
    return by == kCancel ? "Cancel" : by == kEscape ? "Escape" : "close";
}
// Sends a key press straight to the widget, without the X server. The widget has to be realised,
// since the event needs its window. The hardware code is looked up because GTK matches key
// bindings by it and not by the key value alone.
void pressKey(GtkWidget *w, guint keyval)
{
    GdkEventKey ev = {};
    ev.type = GDK_KEY_PRESS;
    ev.window = w->window;
    ev.keyval = keyval;
    ev.time = GDK_CURRENT_TIME;
    GdkKeymapKey *keys = NULL;
    gint n = 0;
    if (gdk_keymap_get_entries_for_keyval(NULL, keyval, &keys, &n) && n > 0)
        ev.hardware_keycode = (guint16)keys[0].keycode;
    g_free(keys);
    gboolean handled = FALSE;
    g_signal_emit_by_name(w, "key-press-event", &ev, &handled);
}
// Closes a sheet or an editor in one of the three ways. The delete event goes through GTK's own
// dispatcher, so the window's handlers run as they do for a real window manager.
void closeWindow(GtkWidget *w, CloseBy by)
{
    if (by == kCancel) {
        gtk_button_clicked(GTK_BUTTON(lookup_widget(w, "btnCancel")));
    } else if (by == kEscape) {
        pressKey(w, GDK_Escape);
    } else {
        GdkEvent *e = gdk_event_new(GDK_DELETE);
        e->any.window = GDK_WINDOW(g_object_ref(w->window));
        gtk_main_do_event(e);
        gdk_event_free(e);
    }
}
// The first check button of a page that takes a click, clicked.
bool clickFirstCheck(GtkWidget *w)
{
    // Goes through the containers depth first and stops at the first check button that is visible
    // and sensitive. False means that the page has none, and the caller's check then fails.
    if (GTK_IS_CHECK_BUTTON(w) && GTK_WIDGET_IS_SENSITIVE(w) && GTK_WIDGET_VISIBLE(w)) {
        gtk_button_clicked(GTK_BUTTON(w));
        return true;
    }
    bool done = false;
    if (GTK_IS_CONTAINER(w)) {
        GList *kids = gtk_container_get_children(GTK_CONTAINER(w));
        for (GList *k = kids; k && !done; k = k->next)
            done = clickFirstCheck(GTK_WIDGET(k->data));
        g_list_free(kids);
    }
    return done;
}
std::string keysText(const Keys &k)
{
    std::string out;
    for (auto &kv : k)
        out += (out.empty() ? "" : ", ") + kv.first + "=" + kv.second;
    return out;
}

// A sheet closed without OK stores nothing: neither at once nor with the editor's next save,
// whichever page was changed and left first. The Xdeskset sheet and the font database
// editor, which hold their own sections, are the guard rows.
TEST_F(Xrunspec, ACancelledSheetStoresNothing)
{
    for (CloseBy by : {kCancel, kEscape, kClose}) {
        SCOPED_TRACE(std::string("Xrunspec settings, ") + closeName(by));
        server->clearSaves();
        inLoop([&] {
            server->put("app.xr", appFile());
            ASSERT_TRUE(open("app.xr"));
            gtk_button_clicked(GTK_BUTTON(W("btnSettings")));
            GtkWidget *sheet = propertySheetState()->window;
            ASSERT_TRUE(sheet);
            PropertyDlgState *st = propertySheetState();
            // Two pages are changed: the first is left afterwards, which writes its values into
            // the data held in memory, and the second is still showing when the sheet closes. Both
            // have to be dropped.
            gtk_button_clicked(GTK_BUTTON(bindWidget(st->pages[0], "chkExcludeWD")));
            GtkWidget *nb = lookup_widget(sheet, "ntbSettings");
            gtk_notebook_set_current_page(GTK_NOTEBOOK(nb), 1);  // the changed page is left
            gtk_button_clicked(GTK_BUTTON(bindWidget(st->pages[1], "chkSSAuthOnly")));
            closeWindow(sheet, by);
            EXPECT_TRUE(waitFor([] { return propertySheetState()->window == NULL; }));
            // The change that makes the editor save. If anything from the cancelled sheet were
            // still held, it would be sent together with the host.
            setEntry("edtHost", "h7");
            activate("mnuSave");
            gtk_widget_destroy(xrunspecEditorWindow());
        });
        std::vector<Keys> saves = server->saves();
        ASSERT_EQ(saves.size(), 1u);
        EXPECT_EQ(saves[0], (Keys{{"Host", "h7"}})) << "sent: " << keysText(saves[0]);
    }
    // The guards: the Xdeskset sheet's changed and left page, and the font database editor
    // opened from it.
    for (CloseBy by : {kCancel, kEscape, kClose}) {
        for (bool font : {false, true}) {
            SCOPED_TRACE(std::string(font ? "font database editor, " : "Xdeskset, ") + closeName(by));
            server->store.put_text(",p,team.cfg", "[INPUT]\n[COMMUNICATION]\n[FONT]\nCount=1\nPath1=/usr/share/fonts/X11/misc\n");
            size_t before = server->logged();
            inLoop([&] {
                GtkWidget *sheet = RunXdeskset(parent, "team.cfg", 0, 1, 4);
                ASSERT_TRUE(sheet);
                GtkWidget *nb = lookup_widget(sheet, "ntbSettings");
                // Static because the idle callback captures nothing; both are set again for each
                // round.
                static CloseBy fontBy;
                static bool fontSeen;
                fontBy = by;
                fontSeen = false;
                if (font) {
                    // Page 7 has the button that opens the font database editor.
                    gtk_notebook_set_current_page(GTK_NOTEBOOK(nb), 7);
                    pump();
                    // Queued before the button is pressed, because the font editor runs its own
                    // loop inside that press. The callback asks to be run again until it finds the
                    // editor, then changes a row and closes it.
                    g_idle_add(
                        [](gpointer) -> gboolean {
                            GList *tops = gtk_window_list_toplevels();
                            GtkWidget *ed = NULL;
                            for (GList *t = tops; t; t = t->next)
                                if (g_object_get_data(G_OBJECT(t->data), "FontEditorDlg") == t->data)
                                    ed = GTK_WIDGET(t->data);
                            g_list_free(tops);
                            if (!ed)
                                return TRUE;
                            GtkWidget *list = lookup_widget(ed, "lstFont");
                            GtkTreePath *path = gtk_tree_path_new_from_indices(0, -1);
                            gtk_tree_view_set_cursor(GTK_TREE_VIEW(list), path, NULL, FALSE);
                            gtk_tree_path_free(path);
                            pressKey(list, GDK_space);  // the row's Enable turned over
                            fontSeen = true;
                            closeWindow(ed, fontBy);
                            return FALSE;
                        },
                        NULL);
                    gtk_button_clicked(GTK_BUTTON(bindWidget(propertySheetState()->pages[7], "btnFont")));
                    EXPECT_TRUE(fontSeen);
                } else {
                    EXPECT_TRUE(clickFirstCheck(propertySheetState()->pages[0]));
                }
                // Moves off the page that was used, page 7 or page 0, so that leaving it has the
                // chance to store something before the sheet is closed.
                gtk_notebook_set_current_page(GTK_NOTEBOOK(nb), font ? 0 : 1);
                pump();
                closeWindow(sheet, by);
                EXPECT_TRUE(waitFor([] { return propertySheetState()->window == NULL; }));
            });
            std::vector<xrserver::Request> all = xrserver::requests(server->cm);
            // Looks only at the requests logged since this round began; reads are expected among
            // them, a save is not.
            for (size_t i = before; i < all.size(); i++)
                EXPECT_NE(all[i].line.compare(0, 5, "save "), 0) << all[i].line << " sent: " << keysText(all[i].sent);
        }
    }
}

// ---- safe form: the trace carries no password ----

TEST(XrunspecTrace, DebugPrintHidesPasswords)
{
    CfgFile *f = CFG_newFile();
    CfgBlock *b = CFG_getSection(f, "Xrunspec");
    CFG_setKey(b, "Password", "ENCIPHERED-SECRET");
    CFG_setKey(b, "KeyPassPhrase", "phrase-secret");
    CFG_setKey(b, "Host", "visible-host");
    // The mask is shared by the whole process, so it is put back before the checks.
    unsigned int saved = unPrintMask;
    unPrintMask = DEBUG_LXPM_SEND;
    // Catches what is written to standard error while the file is printed; finish() ends the
    // capture and returns the text.
    harness::CaptureFd err(2);
    CFG_debugPrintFile(f, DEBUG_LXPM_SEND);
    std::string out = err.finish();
    unPrintMask = saved;
    // The host and the key name Password have to be in the output. Without them the two checks
    // that follow would also pass on an empty trace.
    EXPECT_NE(out.find("visible-host"), std::string::npos);
    EXPECT_NE(out.find("Password"), std::string::npos);
    EXPECT_EQ(out.find("ENCIPHERED-SECRET"), std::string::npos);
    EXPECT_EQ(out.find("phrase-secret"), std::string::npos);
    CFG_freeFile(f);
}

}  // namespace
