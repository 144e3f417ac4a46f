// The Xdeskset and Xrunspec file managers with real GTK widgets under a private X server.
// The real connection manager is logged in over TLS to the simulated connection server,
// which keeps the user files, logs every request and answers with injected statuses; the
// runs go to a simulated proxy manager. Message boxes and file choosers are answered by a
// timer that follows a script. Local files live in a temporary HOME.
#include "harness/tmphome.h"
#include "tests/editors/filemgrserver.h"
#include "tests/editors/mainloop.h"
#include "tests/editors/reconnecting.h"
#include "tests/gui/guienv.h"
#include "dialogs/gui.h"
#include "editors/editors.h"
#include "editors/filemgr.h"
#include "editors/propsheet.h"
#include "editors/xrunspec.h"
#include "session/config.h"
#include "session/connmgr.h"
#include "session/messages.h"
#include "session/upcalls.h"
#include "session/utils.h"
#include "src/userfiles.h"
#include "utils/gtkutils.h"
#include "utils/msgbox.h"

#include <gdk/gdkkeysyms.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using guienv::xserver;
// The initializer of this variable is what registers the environment before the tests run.
// Googletest owns the object and deletes it, so nothing here may free it.
const auto *env = ::testing::AddGlobalTestEnvironment(new guienv::Environment(1024, 768));

// Handles what is pending and returns without blocking. A timer that is not yet due is not waited
// for, which is why results that need the script are awaited with waitFor().
void pump()
{
    while (gtk_events_pending())
        gtk_main_iteration_do(FALSE);
}

// ---- the script that answers boxes and choosers ----
std::vector<std::string> messages;  // texts of every box seen
// Answers for boxes with two or three buttons: 9 first, 10 second, 11 third.
std::deque<int> answers;
// Actions on a file chooser, in order; none left: Cancel.
std::deque<std::function<void(GtkFileSelection *)>> chooserSteps;
std::vector<std::string> chooserSeen;  // title and proposed name of each chooser
std::string saveAsName;                // typed into the Xrunspec file-name dialog

// The timer callback acts on at most one window per call: each branch leaves the loop once it has
// dealt with a window, because an answer can destroy windows that the list still points to and the
// list holds no references. TRUE at the end keeps the timer installed.
gboolean script(gpointer)
{
    GList *tops = gtk_window_list_toplevels();
    for (GList *t = tops; t; t = t->next) {
        GtkWidget *w = GTK_WIDGET(t->data);
        if (!GTK_WIDGET_VISIBLE(w) || !GTK_WIDGET_MAPPED(w))
            continue;
        if (g_object_get_data(G_OBJECT(w), "MessageDlg")) {
            // Answered once the window manager gave it the focus (or after half a second),
            // as a user would: a late focus change must not reach the window behind it.
            gint64 now = g_get_monotonic_time();
            // The time of the first sight is stored on the box itself, so it is freed with the box
            // and a later box starts its own wait, even at the same address.
            gint64 *seen = (gint64 *)g_object_get_data(G_OBJECT(w), "test-seen-at");
            if (!seen) {
                seen = g_new(gint64, 1);
                *seen = now;
                g_object_set_data_full(G_OBJECT(w), "test-seen-at", seen, g_free);
            }
            // The times are in microseconds. A box without focus first seen at 0 is passed over at
            // 480000 and answered at 500000. Leaving the loop here also keeps the script away from
            // the other windows in the list during this call.
            if (!gtk_window_is_active(GTK_WINDOW(w)) && now - *seen < 500000)
                break;
            GtkWidget *l = (GtkWidget *)g_object_get_data(G_OBJECT(w), "lblMessage");
            // The text is copied before any button is pressed, since the press may destroy the box
            // together with its label.
            messages.push_back(l ? gtk_label_get_text(GTK_LABEL(l)) : "");
            GtkWidget *first = (GtkWidget *)g_object_get_data(G_OBJECT(w), "btnFirst");
            GtkWidget *second = (GtkWidget *)g_object_get_data(G_OBJECT(w), "btnSecond");
            if (second) {
                // With no answer queued the third button is taken. A box that has only two buttons
                // has no such button and is destroyed instead, so a question nobody planned for
                // does not hang the test.
                int a = answers.empty() ? 11 : answers.front();
                if (!answers.empty())
                    answers.pop_front();
                const char *name = a == 9 ? "btnFirst" : a == 10 ? "btnSecond" : "btnThird";
                GtkWidget *b = (GtkWidget *)g_object_get_data(G_OBJECT(w), name);
                if (b)
                    gtk_button_clicked(GTK_BUTTON(b));
                else
                    gtk_widget_destroy(w);
            } else if (first) {
                // A box with a single button takes nothing from the answers, so an error message
                // in between does not shift the replies queued for later questions.
                gtk_button_clicked(GTK_BUTTON(first));
            } else {
                gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_OK);
            }
            break;
        }
        if (w == xrunspecFilenameDialog() && !g_object_get_data(G_OBJECT(w), "test-seen")) {
            // The mark stops the next timer call from filling in the same dialog a second time
            // while the idle callback below is still waiting or running.
            g_object_set_data(G_OBJECT(w), "test-seen", (gpointer)1);
            g_idle_add(
                [](gpointer) -> gboolean {
                    // Looked up again rather than carried over, because the dialog may have gone
                    // between the timer call and this idle callback.
                    GtkWidget *d = xrunspecFilenameDialog();
                    if (d) {
                        gtk_entry_set_text(GTK_ENTRY(lookup_widget(d, "edtFilename")), saveAsName.c_str());
                        gtk_button_clicked(GTK_BUTTON(lookup_widget(d, "btnSave")));
                    }
                    return FALSE;
                },
                NULL);
            break;
        }
        if (GTK_IS_FILE_SELECTION(w) && !g_object_get_data(G_OBJECT(w), "test-seen")) {
            // A chooser is handled once. If it stays open after an error, the script leaves it
            // alone from then on and the test has to drive it through openChooser().
            g_object_set_data(G_OBJECT(w), "test-seen", (gpointer)1);
            chooserSeen.push_back(std::string(gtk_window_get_title(GTK_WINDOW(w))) + " " +
                                  gtk_file_selection_get_filename(GTK_FILE_SELECTION(w)));
            struct Step {
                std::function<void(GtkFileSelection *)> fn;
                GtkWidget *w;
            };
            // The step leaves the queue when it is scheduled, not when it has run. An empty
            // chooserSteps therefore shows only that the chooser was noticed; tests also wait for
            // a message or for the chooser to go, or pump once more.
            Step *st = new Step{chooserSteps.empty() ? nullptr : chooserSteps.front(), w};
            if (!chooserSteps.empty())
                chooserSteps.pop_front();
            // The reference keeps the widget's memory valid until the idle callback has run, even
            // if the chooser is destroyed before that; the callback gives it back.
            g_object_ref(w);
            // Outside the timer: a step may open a box that waits for this timer.
            g_idle_add(
                [](gpointer p) -> gboolean {
                    Step *s = (Step *)p;
                    // A chooser closed in the meantime is left alone, as its buttons must not be
                    // pressed any more; the reference and the step are released in both cases.
                    if (GTK_WIDGET_VISIBLE(s->w)) {
                        if (s->fn)
                            s->fn(GTK_FILE_SELECTION(s->w));
                        else
                            gtk_button_clicked(GTK_BUTTON(GTK_FILE_SELECTION(s->w)->cancel_button));
                    }
                    g_object_unref(s->w);
                    delete s;
                    return FALSE;
                },
                st);
            break;
        }
    }
    g_list_free(tops);
    return TRUE;
}

// A chooser step: the path typed, OK.
std::function<void(GtkFileSelection *)> choose(const std::string &path)
{
    // The path is captured by value, because the step runs later from an idle callback, when the
    // caller's string may be gone.
    return [path](GtkFileSelection *fs) {
        gtk_file_selection_set_filename(fs, path.c_str());
        gtk_button_clicked(GTK_BUTTON(fs->ok_button));
    };
}
// A chooser step: several files of a directory picked in its list, OK.
std::function<void(GtkFileSelection *)> chooseMany(const std::string &dir, std::vector<std::string> names)
{
    return [dir, names](GtkFileSelection *fs) {
        // The slash at the end makes the chooser enter the directory and list its files; without
        // it the last element would be taken for a file name.
        gtk_file_selection_set_filename(fs, (dir + "/").c_str());
        GtkTreeView *v = GTK_TREE_VIEW(fs->file_list);
        GtkTreeModel *m = gtk_tree_view_get_model(v);
        GtkTreeSelection *sel = gtk_tree_view_get_selection(v);
        // Entering the directory must come first, as it fills the list that is searched below. A
        // wanted name missing from that list is passed over without an error, and OK then goes
        // ahead with whatever was selected.
        gtk_tree_selection_unselect_all(sel);
        GtkTreeIter it;
        for (gboolean ok = gtk_tree_model_get_iter_first(m, &it); ok; ok = gtk_tree_model_iter_next(m, &it)) {
            gchar *n = NULL;
            gtk_tree_model_get(m, &it, 0, &n, -1);
            for (auto &want : names)
                if (n && want == n)
                    gtk_tree_selection_select_iter(sel, &it);
            g_free(n);
        }
        gtk_button_clicked(GTK_BUTTON(fs->ok_button));
    };
}

// The open file chooser, or NULL.
GtkWidget *openChooser()
{
    // The result carries no reference. It should be used at once, since handling further events
    // may destroy the chooser.
    GtkWidget *found = NULL;
    GList *tops = gtk_window_list_toplevels();
    for (GList *t = tops; t; t = t->next)
        if (GTK_IS_FILE_SELECTION(t->data) && GTK_WIDGET_VISIBLE(t->data))
            found = GTK_WIDGET(t->data);
    g_list_free(tops);
    return found;
}

// Runs the body inside a main loop, as the program runs its windows, with the script
// answering.
void inLoop(std::function<void()> body) { editortest::inLoop(body, script, 20, pump); }

// Waits (in a nested loop) until the condition holds or five seconds pass.
bool waitFor(std::function<bool()> cond)
{
    // That is 1000 rounds with 5 ms of sleep each, besides the time spent on events. A condition
    // that holds at the start returns without handling any event, so callers pump afterwards when
    // the rest of a handler still has to run. It is asked once more at the end, so a change in the
    // last round counts.
    for (int i = 0; i < 1000 && !cond(); i++) {
        pump();
        g_usleep(5000);
    }
    return cond();
}

// NULL once the manager has closed, so sensitive() and label() can still be asked then and answer
// false and "".
GtkWidget *W(const char *name)
{
    return MGRwindow() ? lookup_widget(MGRwindow(), name) : NULL;
}
// Needs an open manager, and so do rows(), names(), select() and selected(), which are built on
// it.
GtkTreeView *view()
{
    return GTK_TREE_VIEW(W("lstXfiles"));
}

// shown is the text for display, made valid and shortened where needed, while exact holds the
// bytes of the server's name, with "@" and the group for a group's file. The tests see state 1 in
// a row at rest and 3 in one whose naming has not ended.
struct ShownRow {
    std::string shown, exact, icon;
    int state;
};
std::vector<ShownRow> rows()
{
    std::vector<ShownRow> r;
    GtkTreeModel *m = gtk_tree_view_get_model(view());
    GtkTreeIter it;
    for (gboolean ok = gtk_tree_model_get_iter_first(m, &it); ok; ok = gtk_tree_model_iter_next(m, &it)) {
        gchar *n = NULL, *e = NULL;
        GdkPixbuf *pb = NULL;
        int state = 0;
        // The model hands out a new reference to the picture and copies of the strings, hence the
        // unref and the frees at the end of each round.
        gtk_tree_model_get(m, &it, MGR_COL_ICON, &pb, MGR_COL_NAME, &n, MGR_COL_STATE, &state, MGR_COL_EXACT, &e, -1);
        std::string icon;
        // The picture is recognised by its address: the manager's window keeps the very pixbufs it
        // puts in the rows under these names. A row with none of them gets an empty icon name,
        // which fails the comparisons.
        for (const char *name : {"iconGlobal", "iconEditable", "iconUser"})
            if (pb && pb == g_object_get_data(G_OBJECT(MGRwindow()), name))
                icon = name;
        r.push_back({n ? n : "", e ? e : "", icon, state});
        if (pb)
            g_object_unref(pb);
        g_free(n);
        g_free(e);
    }
    return r;
}
std::vector<std::string> names()
{
    std::vector<std::string> n;
    for (auto &r : rows())
        n.push_back(r.exact);
    return n;
}

// Selects the rows with these exact names (the first one gets the cursor).
void select(std::vector<std::string> want)
{
    GtkTreeSelection *sel = gtk_tree_view_get_selection(view());
    gtk_tree_selection_unselect_all(sel);
    GtkTreeModel *m = gtk_tree_view_get_model(view());
    GtkTreeIter it;
    bool first = true;
    // Each wanted name takes the first row with that text, so the second of two rows with equal
    // names cannot be reached this way; tests that need it set the cursor by index.
    for (auto &w : want)
        for (gboolean ok = gtk_tree_model_get_iter_first(m, &it); ok; ok = gtk_tree_model_iter_next(m, &it)) {
            gchar *e = NULL;
            gtk_tree_model_get(m, &it, MGR_COL_EXACT, &e, -1);
            bool same = e && w == e;
            g_free(e);
            if (!same)
                continue;
            GtkTreePath *p = gtk_tree_model_get_path(m, &it);
            // Setting the cursor clears the selection, so it is done for the first row found only.
            // For {"a.cfg", "s.cfg"} the cursor goes to a.cfg and s.cfg is then added to the
            // selection.
            if (first)
                gtk_tree_view_set_cursor(view(), p, NULL, FALSE);
            else
                gtk_tree_selection_select_path(sel, p);
            first = false;
            gtk_tree_path_free(p);
            break;
        }
}
// The names come in the order of the rows, not in the order they were selected.
std::vector<std::string> selected()
{
    std::vector<std::string> r;
    GtkTreeModel *m = NULL;
    GList *paths = gtk_tree_selection_get_selected_rows(gtk_tree_view_get_selection(view()), &m);
    for (GList *p = paths; p; p = p->next) {
        GtkTreeIter it;
        gtk_tree_model_get_iter(m, &it, (GtkTreePath *)p->data);
        gchar *e = NULL;
        gtk_tree_model_get(m, &it, MGR_COL_EXACT, &e, -1);
        r.push_back(e ? e : "");
        g_free(e);
        gtk_tree_path_free((GtkTreePath *)p->data);
    }
    g_list_free(paths);
    return r;
}

// Takes the parents' state into account, so a button inside a disabled container counts as
// insensitive.
bool sensitive(const char *name)
{
    GtkWidget *w = W(name);
    return w && GTK_WIDGET_IS_SENSITIVE(w);
}
// Does not look at sensitivity itself; a test that cares asks sensitive() first. The failed ASSERT
// ends this helper only, and the calling test goes on.
void click(const char *name)
{
    GtkWidget *w = W(name);
    ASSERT_TRUE(w) << name;
    if (GTK_IS_MENU_ITEM(w))
        gtk_menu_item_activate(GTK_MENU_ITEM(w));
    else
        gtk_button_clicked(GTK_BUTTON(w));
    // Lets work that the handler left to idle callbacks and redraws take place before the caller
    // looks at the result.
    pump();
}
// The label comes with its underscore for the mnemonic, as in "_Modify...". A widget whose child
// is not a plain label gives "".
std::string label(const char *name)
{
    GtkWidget *w = W(name);
    GtkWidget *l = w ? gtk_bin_get_child(GTK_BIN(w)) : NULL;
    return l && GTK_IS_LABEL(l) ? gtk_label_get_label(GTK_LABEL(l)) : "";
}

// The event goes straight to the widget without passing the X server, so no keyboard focus is
// needed, but the widget must be realized for its window to exist.
void sendKey(GtkWidget *w, guint keyval, bool press)
{
    GdkEvent *ev = gdk_event_new(press ? GDK_KEY_PRESS : GDK_KEY_RELEASE);
    // Freeing the event drops a reference to its window, so one is taken here; without it the
    // widget would lose its own.
    ev->key.window = GDK_WINDOW(g_object_ref(w->window));
    ev->key.send_event = TRUE;
    ev->key.time = GDK_CURRENT_TIME;
    ev->key.keyval = keyval;
    GdkKeymapKey *keys = NULL;
    gint n = 0;
    // GTK looks up accelerators and key bindings by the hardware keycode, so a key of the current
    // keymap that yields this symbol is filled in. The value of the symbol alone may match
    // nothing.
    if (gdk_keymap_get_entries_for_keyval(NULL, keyval, &keys, &n) && n > 0)
        ev->key.hardware_keycode = (guint16)keys[0].keycode;
    g_free(keys);
    gtk_widget_event(w, ev);
    gdk_event_free(ev);
    pump();
}

// The entry of the name being edited in the list, or NULL.
GtkEntry *nameEntry()
{
    // While a cell is edited the tree view holds the entry as a child widget, so finding an entry
    // there is the sign that naming is going on.
    GList *kids = gtk_container_get_children(GTK_CONTAINER(view()));
    GtkEntry *e = NULL;
    for (GList *k = kids; k; k = k->next)
        if (GTK_IS_ENTRY(k->data))
            e = GTK_ENTRY(k->data);
    g_list_free(kids);
    return e;
}
void typeName(const char *text)
{
    GtkEntry *e = nameEntry();
    ASSERT_TRUE(e);
    gtk_entry_set_text(e, text);
    // Activating the entry is what Enter does: it ends the editing and lets the manager send its
    // request. If the name is refused, a new entry opens later, so this one must not be used
    // again.
    gtk_widget_activate(GTK_WIDGET(e));
    pump();
}
// Escape: pressed in the entry (which goes), released in the list. A late focus change
// may have closed the entry already; the release in the list still ends the naming.
void escapeName()
{
    GtkEntry *e = nameEntry();
    if (e)
        sendKey(GTK_WIDGET(e), GDK_Escape, true);
    sendKey(GTK_WIDGET(view()), GDK_Escape, false);
}

// A count of 0 and a result of -1 mean that no end was reported. Tests that open several managers
// on the one parent assign a fresh Closed before each.
struct Closed {
    int count = 0, result = -1;
    GtkWidget *window = nullptr;
};
// The window is kept as an address to compare with, because by the time a test looks at it the
// widget is gone.
void onClosed(GtkWidget *, gpointer window, gint result, gpointer data)
{
    Closed *c = (Closed *)data;
    c->count++;
    c->result = result;
    c->window = (GtkWidget *)window;
}

enum Kind { XD, XR };

// The fixture owns name and group as malloc'd strings and gives the manager their addresses, along
// with that of global. Select replaces them, so after a run they show what a caller would receive.
class Manager : public ::testing::Test {
public:
    harness::TempHome home;
    GtkWidget *parent = nullptr;
    Closed closed;
    char *name = nullptr, *group = nullptr;
    int global = 0;
    void SetUp() override
    {
        ASSERT_EQ(CONFIGinit("/opt/tvmxc/bin/tvmxc"), 1);
        guiInstall();  // the real message boxes and prompts of session control
        editorsInstall();
        ASSERT_EQ(server.start(), 1) << server.cm->peer().error();
        // The script's queues are globals shared by the tests of this program, so what an earlier
        // test left in them is dropped before a new one begins.
        messages.clear();
        answers.clear();
        chooserSteps.clear();
        chooserSeen.clear();
        // The signal connected below is the program's own and is found by name, so it has to be
        // registered before the connect.
        GUIregisterNotifySignal();
        parent = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        g_signal_connect(parent, "notify_dlg_destroyed", G_CALLBACK(onClosed), &closed);
    }
    void TearDown() override
    {
        // The windows go from the innermost outwards, the editor, the manager and then the parent,
        // and the server is stopped last, when nothing is left that could still send it a request.
        if (xrunspecEditorWindow())
            gtk_widget_destroy(xrunspecEditorWindow());
        if (MGRwindow())
            gtk_widget_destroy(MGRwindow());
        gtk_widget_destroy(parent);
        pump();
        free(name);
        free(group);
        EXPECT_EQ(1, server.stop()) << "the server saw a request it could not answer";
    }
    void files(std::vector<Stored> f) { server.files(f); }
    // Puts the caller's variables in a known state, then opens the manager. file is the name to be
    // selected at first and g tells whether it is a global one. The result is NULL when the first
    // listing fails; session matters to the Xrunspec manager alone.
    GtkWidget *open(Kind kind, const char *file = nullptr, int canEdit = 1, int session = 0, int g = 0)
    {
        free(name);
        // A malloc'd copy, since the manager may free and replace the string and the next call
        // frees what it finds here.
        name = file ? strdup(file) : NULL;
        free(group);
        group = NULL;
        global = g;
        GtkWidget *w = kind == XD ? RunXdesksetManager(parent, &name, &global, &group, canEdit)
                                  : RunXrunspecManager(parent, &name, &global, &group, canEdit, session);
        pump();
        return w;
    }
    std::string docs(const std::string &file) { return std::string(CONFIGgetUserDocsDir()) + "/" + file; }
};

// An Xrunspec the editor opens without a warning.
const std::string kXr = "[Xrunspec]\nStart Method=0\nCommand=xterm\n";

// One file of each ownership, own, shared and a group's, which the list shows as a.cfg, s.cfg and
// g.cfg@team.
const std::vector<Stored> kThree = {
    {"", 'p', "a.cfg", "A"}, {"-", 'p', "s.cfg", "S"}, {"team", 'e', "g.cfg", "G"}};

// ---- rights and icons ----

struct RightsCase {
    Kind kind;
    int canEdit;
};

TEST_F(Manager, IconsAndSensitivityFollowOwnerAndRights)
{
    const RightsCase cases[] = {{XD, 1}, {XD, 0}, {XR, 1}, {XR, 0}};
    for (const RightsCase &c : cases) {
        SCOPED_TRACE(std::string(c.kind == XD ? "Xdeskset" : "Xrunspec") + (c.canEdit ? " canEdit" : ""));
        // The type letters differ by manager: 'p' and 's' hold own and shared files, 'e' and 'f'
        // the groups' files of the Xdeskset and the Xrunspec manager.
        int own = c.kind == XD ? 'p' : 's', group = c.kind == XD ? 'e' : 'f';
        const char *ext = c.kind == XD ? ".cfg" : ".xr";
        std::string a = std::string("a") + ext, s = std::string("s") + ext, g = std::string("g") + ext;
        files({{"", own, a, "A"}, {"-", own, s, "S"}, {"team", group, g, "G"}});
        closed = Closed();
        inLoop([&] {
            ASSERT_TRUE(open(c.kind, nullptr, c.canEdit));
            EXPECT_EQ(std::string(c.kind == XD ? "Xdeskset Manager - " : "Xrunspec Manager - ") + server.cm->host(),
                      gtk_window_get_title(GTK_WINDOW(MGRwindow())));
            EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(MGRwindow())));
            EXPECT_EQ(c.kind == XR, GTK_WIDGET_VISIBLE(W("btnNew")) != 0);
            auto r = rows();
            ASSERT_EQ(3u, r.size());
            // Only the own file's icon depends on the right to edit; the shared file and the
            // group's file carry the same global icon in both cases.
            const char *ownIcon = c.canEdit ? "iconEditable" : "iconUser";
            EXPECT_EQ(ownIcon, r[0].icon);
            EXPECT_EQ("iconGlobal", r[1].icon);
            EXPECT_EQ("iconGlobal", r[2].icon);
            EXPECT_EQ(g + "@team", r[2].exact);
            EXPECT_EQ((std::vector<std::string>{a}), selected()) << "the first row without a name to select";
            for (const std::string &row : {a, s, g + "@team"}) {
                SCOPED_TRACE(row);
                select({row});
                pump();
                // Two rules meet here. Import, Export and Copy follow the right to edit alone, as
                // copying a shared file makes an own one, while Delete, Rename and the "Modify"
                // wording also need the row to be an own file.
                bool editable = row == a && c.canEdit;
                EXPECT_EQ(c.canEdit != 0, sensitive("btnImport"));
                EXPECT_EQ(c.canEdit != 0, sensitive("btnExport"));
                EXPECT_EQ(c.canEdit != 0, sensitive("btnCopy"));
                EXPECT_EQ(c.canEdit != 0, sensitive("mnuCopy"));
                EXPECT_EQ(editable, sensitive("btnDelete"));
                EXPECT_EQ(editable, sensitive("btnRename"));
                EXPECT_EQ(editable, sensitive("mnuRename"));
                EXPECT_TRUE(sensitive("btnModify"));
                EXPECT_TRUE(sensitive("btnSelect"));
                EXPECT_EQ(editable ? "_Modify..." : "_View...", label("btnModify"));
                EXPECT_EQ(editable ? "_Modify..." : "_View...", label("mnuModify"));
            }
            if (c.kind == XR) {
                EXPECT_EQ(c.canEdit != 0, sensitive("btnNew"));
            }
            // With two rows selected the commands that work on a single file go off even though
            // each would be allowed by itself. Export and Refresh stay, and Delete is off only
            // because s is shared.
            select({a, s});
            pump();
            EXPECT_FALSE(sensitive("btnDelete")) << "a shared row among the selected";
            EXPECT_FALSE(sensitive("btnCopy"));
            EXPECT_FALSE(sensitive("btnModify"));
            EXPECT_FALSE(sensitive("btnSelect"));
            EXPECT_EQ(c.canEdit != 0, sensitive("btnExport"));
            EXPECT_TRUE(sensitive("btnRefresh"));
            // Choosing a group's row must hand back the name with its "@team" and raise the global
            // flag, which are checked after the loop together with result 0.
            select({g + "@team"});
            click("btnSelect");
            EXPECT_EQ(nullptr, MGRwindow());
        });
        EXPECT_EQ(1, closed.count);
        EXPECT_EQ(0, closed.result);
        ASSERT_TRUE(name);
        EXPECT_EQ(g + "@team", name);
        EXPECT_EQ(1, global);
    }
}

TEST_F(Manager, HeaderSortsWithoutRegardToCaseAndRefillsKeepIt)
{
    // Bytewise order puts capitals first: 'A' is 0x41, 'C' 0x43 and 'b' 0x62, and the group's file
    // comes after the own ones. This gives A, C, b, a.cfg@team, which differs from both sorted
    // orders tested below.
    files({{"", 'p', "b.cfg", ""}, {"", 'p', "A.cfg", ""}, {"team", 'e', "a.cfg", ""}, {"", 'p', "C.cfg", ""}});
    inLoop([&] {
        ASSERT_TRUE(open(XD, "C.cfg"));
        // The server lists by owner, type and name, bytewise.
        EXPECT_EQ((std::vector<std::string>{"A.cfg", "C.cfg", "b.cfg", "a.cfg@team"}), names()) << "the server's order";
        GtkTreeViewColumn *col = gtk_tree_view_get_column(view(), 0);
        gtk_tree_view_column_clicked(col);
        EXPECT_EQ((std::vector<std::string>{"A.cfg", "a.cfg@team", "b.cfg", "C.cfg"}), names());
        gtk_tree_view_column_clicked(col);
        EXPECT_EQ((std::vector<std::string>{"C.cfg", "b.cfg", "a.cfg@team", "A.cfg"}), names());
        // Changes the server's store behind the manager's back; the row appears only once Refresh
        // has fetched a new listing.
        server.plant({"", 'p', "B2.cfg", ""});
        click("btnRefresh");
        // The descending order survives the refill. Without case b2.cfg stands after b.cfg, since
        // '2' (0x32) is above '.' (0x2e), so in descending order B2.cfg comes first of the two.
        EXPECT_EQ((std::vector<std::string>{"C.cfg", "B2.cfg", "b.cfg", "a.cfg@team", "A.cfg"}), names());
        EXPECT_EQ((std::vector<std::string>{"C.cfg"}), selected()) << "the selection kept across the refill";
        click("btnClose");
    });
}

TEST_F(Manager, MenuKeysOpenTheContextMenuAtTheCursorRow)
{
    files(kThree);
    for (guint key : {(guint)GDK_Menu, (guint)GDK_F10}) {
        SCOPED_TRACE(key == GDK_Menu ? "Menu" : "Shift+F10");
        inLoop([&] {
            ASSERT_TRUE(open(XD, "s.cfg", 1, 0, 1));
            GtkWidget *menu = (GtkWidget *)g_object_get_data(G_OBJECT(MGRwindow()), "menu");
            ASSERT_TRUE(menu);
            // Built by hand instead of with sendKey(), because F10 counts only together with Shift
            // and that helper sets no modifier state.
            GdkEvent *ev = gdk_event_new(GDK_KEY_PRESS);
            ev->key.window = GDK_WINDOW(g_object_ref(GTK_WIDGET(view())->window));
            ev->key.send_event = TRUE;
            ev->key.keyval = key;
            ev->key.state = key == GDK_F10 ? GDK_SHIFT_MASK : 0;
            gtk_widget_event(GTK_WIDGET(view()), ev);
            gdk_event_free(ev);
            pump();
            EXPECT_TRUE(waitFor([&] { return GTK_WIDGET_VISIBLE(menu) != 0; }));
            EXPECT_EQ((std::vector<std::string>{"s.cfg"}), selected());
            EXPECT_FALSE(sensitive("mnuDelete")) << "a shared file";
            EXPECT_EQ("_View...", label("mnuModify"));
            // The menu is taken down first, so that its grab is gone before the manager is closed.
            gtk_menu_popdown(GTK_MENU(menu));
            click("btnClose");
        });
    }
}

// ---- naming ----

TEST_F(Manager, CopyProposalsAndSources)
{
    struct Case {
        std::vector<Stored> files;
        const char *source, *proposed, *request;
    };
    // The second case shows that shared names count as taken too: "Copy of x.cfg" is an own file
    // and "Copy 2 of x.cfg" a shared one, so 3 is the first free number. In the third the "@team"
    // is dropped from the proposal. Every copy ends up with alice, whoever owns the source.
    const Case cases[] = {
        {{{"", 'p', "x.cfg", "X"}}, "x.cfg", "Copy of x.cfg", "copy alice,p,x.cfg -> alice,p,Copy of x.cfg"},
        {{{"", 'p', "x.cfg", "X"}, {"", 'p', "Copy of x.cfg", "C"}, {"-", 'p', "Copy 2 of x.cfg", "C"}},
         "x.cfg",
         "Copy 3 of x.cfg",
         "copy alice,p,x.cfg -> alice,p,Copy 3 of x.cfg"},
        {{{"team", 'e', "g.cfg", "G"}}, "g.cfg@team", "Copy of g.cfg", "copy team,e,g.cfg -> alice,p,Copy of g.cfg"},
        {{{"-", 'p', "s.cfg", "S"}}, "s.cfg", "Copy of s.cfg", "copy -,p,s.cfg -> alice,p,Copy of s.cfg"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.proposed);
        files(c.files);
        inLoop([&] {
            ASSERT_TRUE(open(XD));
            select({c.source});
            click("btnCopy");
            ASSERT_TRUE(nameEntry());
            EXPECT_EQ(c.proposed, std::string(gtk_entry_get_text(nameEntry())));
            // The new row has no file on the server yet, so all commands are off until the naming
            // ends; otherwise one could be aimed at a file that does not exist.
            for (const char *b : {"btnImport", "btnExport", "btnModify", "btnCopy", "btnDelete", "btnRename",
                                  "btnRefresh", "btnSelect", "btnClose", "btnHelp"})
                EXPECT_FALSE(sensitive(b)) << b << " while naming";
            // Accepting the proposal is what sends the request; until then nothing but the listing
            // has gone to the server.
            typeName(c.proposed);
            EXPECT_EQ((std::vector<std::string>{c.request}), server.after('p'));
            bool found = false;
            // The row must have returned to rest, state 1, and have the icon of an own editable
            // file, even when its source was a shared or a group's file.
            for (auto &r : rows())
                found = found || (r.exact == c.proposed && r.state == 1 && r.icon == "iconEditable");
            EXPECT_TRUE(found);
            EXPECT_TRUE(sensitive("btnClose"));
            click("btnClose");
        });
    }
}

TEST_F(Manager, RenameNormalisesAndRecoversFromRefusals)
{
    struct Case {
        const char *typed;
        const char *inject;  // request refused once, or none
        int status;
        std::vector<std::string> requests;
        const char *message;
        const char *finalName;
    };
    // A missing extension is added, so "y" becomes y.cfg, while "y.CFG" stays because the
    // extension is matched without regard to case. "a/b" is refused before any request, so only
    // the second try with "z" reaches the server; a refusal by the server leaves both tries in the
    // log.
    const Case cases[] = {
        {"y", nullptr, 0, {"rename alice,p,x.cfg -> alice,p,y.cfg"}, nullptr, "y.cfg"},
        {"y.CFG", nullptr, 0, {"rename alice,p,x.cfg -> alice,p,y.CFG"}, nullptr, "y.CFG"},
        {"y", "25,3", 162, {"rename alice,p,x.cfg -> alice,p,y.cfg", "rename alice,p,x.cfg -> alice,p,z.cfg"},
         "The file with this name already exists on the server.", "z.cfg"},
        {"y", "25,3", 131, {"rename alice,p,x.cfg -> alice,p,y.cfg", "rename alice,p,x.cfg -> alice,p,z.cfg"},
         "You do not have permissions required to perform this operation.", "z.cfg"},
        {"a/b", nullptr, 0, {"rename alice,p,x.cfg -> alice,p,z.cfg"}, "You have entered an invalid file name.",
         "z.cfg"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.typed + std::string(c.inject ? " refused " : " ") + std::to_string(c.status));
        files({{"", 'p', "x.cfg", "X"}, {"", 'p', "w.cfg", "W"}});
        messages.clear();
        if (c.inject)
            server.inject(c.inject, c.status);
        inLoop([&] {
            ASSERT_TRUE(open(XD, "x.cfg"));
            sendKey(MGRwindow(), GDK_F2, true);  // F2 belongs to btnRename
            ASSERT_TRUE(nameEntry());
            typeName(c.typed);
            if (c.message) {
                // The refusal is told in a box that the script has to answer first, so the new
                // entry appears only after some rounds of events. The old name is selected again
                // by then, and "z" must become z.cfg.
                ASSERT_TRUE(waitFor([] { return nameEntry() != nullptr; })) << "naming opens again";
                EXPECT_EQ((std::vector<std::string>{"x.cfg"}), selected());
                ASSERT_EQ(1u, messages.size());
                EXPECT_EQ(c.message, messages[0]);
                typeName("z");
            }
            EXPECT_EQ(c.requests, server.after('p'));
            EXPECT_EQ((std::vector<std::string>{"w.cfg", c.finalName}), names()) << "renamed in place";
            click("btnClose");
        });
        EXPECT_STREQ("x.cfg", name) << "the caller's name is only written by Select";
    }
}

TEST_F(Manager, EscapeAndDragEndNamingWithoutRequests)
{
    // Escape on a rename keeps the old name.
    files({{"", 'p', "x.cfg", "X"}});
    inLoop([&] {
        ASSERT_TRUE(open(XD, "x.cfg"));
        click("btnRename");
        ASSERT_TRUE(nameEntry());
        gtk_entry_set_text(nameEntry(), "other");
        escapeName();
        EXPECT_EQ((std::vector<std::string>{"x.cfg"}), names());
        EXPECT_EQ(1, rows()[0].state);
        EXPECT_EQ((std::vector<std::string>{"x.cfg"}), selected());
        EXPECT_TRUE(sensitive("btnClose"));
        // A drag from the entry makes the next end of editing count for nothing.
        click("btnRename");
        ASSERT_TRUE(nameEntry());
        GdkDragContext *ctx = gdk_drag_context_new();
        // The signal is sent by hand with an empty drag context, which is enough to make the
        // manager believe that the text is being dragged out of the entry.
        g_signal_emit_by_name(nameEntry(), "drag-begin", ctx);
        g_object_unref(ctx);
        typeName("dropped");
        EXPECT_EQ("x.cfg", rows()[0].exact);
        // The end of editing was ignored, so the row keeps its old name and its naming state, and
        // the manager can still be closed from there.
        EXPECT_EQ(3, rows()[0].state);
        click("btnClose");
    });
    EXPECT_EQ((std::vector<std::string>{}), server.after('p'));

    // Escape on a new copy removes its row and sends nothing: a file of that name planted
    // after the listing survives.
    files({{"", 'p', "x.cfg", "X"}});
    // Keeps the requests of the first half out of the checks on the second.
    server.clearLog();
    inLoop([&] {
        ASSERT_TRUE(open(XD, "x.cfg"));
        click("btnCopy");
        // Planted once the proposal has been made, so the row being named and a real file share a
        // name. Dropping the row must not turn into a delete request for that file.
        server.plant({"", 'p', "Copy of x.cfg", "planted"});
        ASSERT_TRUE(nameEntry());
        escapeName();
        EXPECT_EQ((std::vector<std::string>{"Copy of x.cfg", "x.cfg"}), names()) << "the refill shows the planted one";
        // Delete from the menu on a new copy asks nothing and sends nothing.
        EXPECT_EQ((std::vector<std::string>{"Copy of x.cfg"}), selected()) << "the cursor on the first row";
        select({"x.cfg"});
        click("btnCopy");
        // The first proposal is now taken by the planted file that the refill brought in, so the
        // number moves on to 2.
        EXPECT_EQ("Copy 2 of x.cfg", std::string(gtk_entry_get_text(nameEntry())));
        messages.clear();
        // The row exists in the list only, so deleting it just removes it: there is no question,
        // hence no message, and no request either.
        click("mnuDelete");
        EXPECT_TRUE(messages.empty());
        click("btnClose");
    });
    EXPECT_EQ((std::vector<std::string>{}), server.after('p'));
    ASSERT_TRUE(server.own("Copy of x.cfg"));
    EXPECT_EQ("planted", *server.own("Copy of x.cfg"));
}

// ---- delete ----

TEST_F(Manager, DeleteAsksOnceAndReportsAllButNoSuchFile)
{
    struct Case {
        std::vector<std::string> rows;
        int answer;  // 10 Yes, 11 No
        const char *question;
        std::map<std::string, int> inject;
        std::vector<std::string> requests;
        size_t reports;  // boxes after the question
    };
    // The last two cases differ in the status of one refused delete. With 130, no such file, the
    // wish is already fulfilled and nothing is told; 131 is reported in one box. In both the
    // second file is still requested, so one refusal does not end the run.
    const Case cases[] = {
        {{"a.cfg"}, 10, "Are you sure that you want to delete this file?", {}, {"delete alice,p,a.cfg"}, 0},
        {{"a.cfg"}, 11, "Are you sure that you want to delete this file?", {}, {}, 0},
        {{"a.cfg", "b.cfg", "c.cfg"},
         10,
         "Are you sure that you want to delete the file(s)?",
         {},
         {"delete alice,p,a.cfg", "delete alice,p,b.cfg", "delete alice,p,c.cfg"},
         0},
        {{"a.cfg", "b.cfg"}, 10, "Are you sure that you want to delete the file(s)?", {{"25,2", 130}},
         {"delete alice,p,a.cfg", "delete alice,p,b.cfg"}, 0},
        {{"a.cfg", "b.cfg"}, 10, "Are you sure that you want to delete the file(s)?", {{"25,2", 131}},
         {"delete alice,p,a.cfg", "delete alice,p,b.cfg"}, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.question + std::to_string(c.rows.size()) + (c.answer == 10 ? " yes" : " no"));
        files({{"", 'p', "a.cfg", "A"}, {"", 'p', "b.cfg", "B"}, {"", 'p', "c.cfg", "C"}, {"", 'p', "d.cfg", "D"}});
        for (auto &i : c.inject)
            server.inject(i.first.c_str(), i.second);
        messages.clear();
        answers = {c.answer};
        inLoop([&] {
            ASSERT_TRUE(open(XD));
            select(c.rows);
            pump();
            ASSERT_TRUE(sensitive("btnDelete"));
            click("btnDelete");
            ASSERT_GE(messages.size(), 1u);
            EXPECT_EQ(c.question, messages[0]);
            // The question is the first box seen, so whatever follows it is a report of a failure.
            EXPECT_EQ(c.reports, messages.size() - 1);
            EXPECT_EQ(c.requests, server.after('p'));
            // Starting from four files, Yes on three leaves 4 - 3 = 1. Yes on two with one refusal
            // leaves 4 - 2 + 1 = 3, because a refused file stays in the server's store and comes
            // back with the refill. No leaves all 4.
            size_t kept = c.answer == 10 ? 4 - c.rows.size() + (c.inject.empty() ? 0 : 1) : 4;
            EXPECT_EQ(kept, names().size());
            click("btnClose");
        });
        // One listing for the opening and one for the refill after the deletes, however many files
        // were selected; answering No fetches nothing.
        EXPECT_EQ(c.answer == 10 ? 2 : 1, server.lists('p'));
    }
}

// ---- import and export ----

TEST_F(Manager, ImportStoresLFUnderCheckedNames)
{
    std::string dir = home.path() + "/in";
    mkdir(dir.c_str(), 0700);
    // Each file tries one rule: line ends turned from CR LF into LF, an extension added to a name
    // without one, and an empty file, which is refused in the second part.
    harness::write_file(dir + "/crlf.cfg", "[A]\r\nx=1\r\ny=2\r\n");
    harness::write_file(dir + "/noext", "[B]\nz=3\n");
    harness::write_file(dir + "/empty.cfg", "");
    files({{"", 'p', "noext.cfg", "old"}});
    answers = {9};  // overwrite noext.cfg
    inLoop([&] {
        ASSERT_TRUE(open(XD));
        chooserSteps = {chooseMany(dir, {"crlf.cfg", "noext"})};
        click("btnImport");
        ASSERT_TRUE(waitFor([] { return chooserSteps.empty() && !messages.empty(); }));
        ASSERT_TRUE(waitFor([] { return names().size() == 2; }));
        EXPECT_EQ((std::vector<std::string>{"crlf.cfg", "noext.cfg"}), selected());
    });
    // The file is first saved without overwrite. The server's refusal is what raises the question,
    // and only the answer Yes sends the request again with overwrite.
    EXPECT_EQ((std::vector<std::string>{"save alice,p,crlf.cfg", "save alice,p,noext.cfg",
                                        "save alice,p,noext.cfg overwrite"}),
              server.after('p'));
    EXPECT_EQ(1u, messages.size()) << "the overwrite question";
    ASSERT_TRUE(server.own("crlf.cfg"));
    EXPECT_EQ("[A]\nx=1\ny=2\n", *server.own("crlf.cfg"));
    EXPECT_EQ("[B]\nz=3\n", *server.own("noext.cfg"));
    EXPECT_EQ(std::string("Import ") + CONFIGgetUserDocsDir(), chooserSeen.size() ? chooserSeen[0] : "")
        << "Import opens on Documents";

    // An empty file stops the import and keeps the chooser open (on the last folder); No
    // to the overwrite question skips the file.
    server.clearLog();
    messages.clear();
    chooserSeen.clear();
    // The second button is No in the overwrite question, so noext.cfg is to keep the content that
    // the first import stored.
    answers = {10};
    inLoop([&] {
        // The manager is still open from the loop before, on purpose: its memory of the last
        // folder is checked below.
        ASSERT_TRUE(MGRwindow());
        chooserSteps = {chooseMany(dir, {"empty.cfg"})};
        click("btnImport");
        ASSERT_TRUE(waitFor([] { return messages.size() == 1; }));
        GtkWidget *open = openChooser();
        ASSERT_TRUE(open) << "the chooser stays open";
        // The script has already dealt with this chooser and will not touch it again, so the step
        // is applied by hand to the one still open.
        chooseMany(dir, {"noext"})(GTK_FILE_SELECTION(open));
        ASSERT_TRUE(waitFor([] { return messages.size() == 2 && !openChooser(); }));
        click("btnClose");
    });
    EXPECT_EQ("Error reading file.", messages[0]);
    EXPECT_EQ("Import " + dir, chooserSeen.size() ? chooserSeen[0] : "") << "on the last folder";
    // Just the attempt without overwrite: nothing was sent for the empty file, and after No the
    // save is not repeated.
    EXPECT_EQ((std::vector<std::string>{"save alice,p,noext.cfg"}), server.after('p'));
    EXPECT_EQ("[B]\nz=3\n", *server.own("noext.cfg"));

    // The one chosen file has a name the server would refuse: the name check's message,
    // then the chooser again (cancelled here); nothing is stored.
    harness::write_file(dir + "/bad!name.cfg", "[C]\n");
    server.clearLog();
    messages.clear();
    chooserSeen.clear();
    inLoop([&] {
        ASSERT_TRUE(open(XD));
        chooserSteps = {chooseMany(dir, {"bad!name.cfg"})};
        click("btnImport");
        // The first chooser gets the step with the bad name. The second finds the queue empty, so
        // the script cancels it, which ends the import.
        ASSERT_TRUE(waitFor([] { return chooserSeen.size() == 2 && !openChooser(); }));
        click("btnClose");
    });
    EXPECT_EQ((std::vector<std::string>{"You have entered an invalid file name."}), messages);
    EXPECT_EQ((std::vector<std::string>{}), server.after('p'));
}

TEST_F(Manager, ExportWritesLFBytesLocally)
{
    // Only the CR directly before an LF is dropped, and only once: "B\r\r\n" becomes "B\r\n", not
    // "B\n". The lone LF after [G] stays as it is.
    files({{"", 'p', "a.cfg", "[A]\r\nk=v\r\n"},
           {"-", 'p', "s.cfg", "[S]\r\n"},
           {"team", 'e', "g.cfg", "[G]\nx\r\n"},
           {"", 'p', "b.cfg", "B\r\r\n"}});
    std::string out = home.path() + "/out";
    mkdir(out.c_str(), 0700);
    inLoop([&] {
        ASSERT_TRUE(open(XD, "a.cfg"));
        // Typed without an extension; the file is written as one.cfg.
        chooserSteps = {choose(docs("one"))};
        click("btnExport");
        ASSERT_TRUE(waitFor([] { return chooserSteps.empty() && !chooserSeen.empty(); }));
        pump();
        select({"s.cfg", "g.cfg@team", "b.cfg"});
        // For several files the choice is a folder. Each goes there under its own name, the
        // group's file without its "@team".
        chooserSteps = {choose(out + "/")};
        click("btnExport");
        ASSERT_TRUE(waitFor([] { return chooserSeen.size() == 2 && chooserSteps.empty(); }));
        pump();
        click("btnClose");
    });
    ASSERT_EQ(2u, chooserSeen.size());
    EXPECT_EQ("Export " + docs("a.cfg"), chooserSeen[0]);
    EXPECT_TRUE(messages.empty());
    EXPECT_EQ(std::string("Export ") + CONFIGgetUserDocsDir(), chooserSeen[1]);
    auto local = harness::tree_snapshot(home.path());
    EXPECT_EQ("[A]\nk=v\n", local["Tolvar_Vimora_Client/Documents/one.cfg"]);
    EXPECT_EQ("[S]\n", local["out/s.cfg"]);
    EXPECT_EQ("[G]\nx\n", local["out/g.cfg"]);
    EXPECT_EQ("B\r\n", local["out/b.cfg"]);
    // The selected rows in the server's order: b.cfg, s.cfg, g.cfg@team.
    EXPECT_EQ((std::vector<std::string>{"get alice,p,a.cfg", "get alice,p,b.cfg", "get -,p,s.cfg", "get team,e,g.cfg"}),
              server.after('p'));
    // Export is no selection, so the caller keeps its name and the end is reported as 3, the same
    // as a plain Close.
    EXPECT_STREQ("a.cfg", name);
    EXPECT_EQ(3, closed.result);

    // A path that cannot be written: "Error writing File.", then the chooser again.
    chooserSeen.clear();
    inLoop([&] {
        ASSERT_TRUE(open(XD, "a.cfg"));
        // No file can be created in /proc, even by root, so the write fails whichever user runs
        // the tests.
        chooserSteps = {choose("/proc/x.cfg")};
        click("btnExport");
        ASSERT_TRUE(waitFor([] { return chooserSeen.size() == 2 && !openChooser(); }));
        click("btnClose");
    });
    EXPECT_EQ((std::vector<std::string>{"Error writing File."}), messages);
    // The second proposal joins the folder just tried with the file's own name; the x.cfg that was
    // typed is forgotten.
    EXPECT_EQ("Export /proc/a.cfg", chooserSeen.size() > 1 ? chooserSeen[1] : "") << "the folder followed";
}

// ---- results and the caller's name ----

TEST_F(Manager, CallersNameChangesOnlyOnSelect)
{
    struct Case {
        const char *what;
        std::function<void()> act;
    };
    // Each action works on b.xr or a new file and leaves the manager open with no naming under
    // way, so that what follows decides alone what the caller gets.
    const Case cases[] = {
        {"modify",
         [] {
             select({"b.xr"});
             click("btnModify");
             ASSERT_TRUE(waitFor([] { return xrunspecEditorWindow() != nullptr; }));
             gtk_widget_destroy(xrunspecEditorWindow());
             pump();
         }},
        {"new",
         [] {
             click("btnNew");
             ASSERT_TRUE(waitFor([] { return xrunspecEditorWindow() != nullptr; }));
             gtk_widget_destroy(xrunspecEditorWindow());
             pump();
         }},
        {"export",
         [] {
             select({"b.xr"});
             // With no step queued the script presses Cancel, so nothing is exported.
             chooserSteps = {};  // Cancel
             click("btnExport");
             ASSERT_TRUE(waitFor([] { return !chooserSeen.empty(); }));
             pump();
         }},
        {"refused rename",
         [] {
             select({"b.xr"});
             server.inject("25,3", 131);
             click("btnRename");
             typeName("c");
             ASSERT_TRUE(waitFor([] { return nameEntry() != nullptr; }));
             // A refused name opens the entry again, and a naming left open would keep Close and
             // Select off; Escape ends it.
             escapeName();
         }},
        {"refused copy",
         [] {
             select({"b.xr"});
             server.inject("25,4", 162);
             click("btnCopy");
             typeName("c");
             ASSERT_TRUE(waitFor([] { return nameEntry() != nullptr; }));
             escapeName();
         }},
    };
    for (const Case &c : cases) {
        for (int selectAfter : {0, 1}) {
            SCOPED_TRACE(std::string(c.what) + (selectAfter ? " then Select" : " then Close"));
            files({{"", 's', "a.xr", kXr}, {"", 's', "b.xr", kXr}, {"-", 's', "g.xr", kXr}});
            closed = Closed();
            chooserSeen.clear();
            inLoop([&] {
                // Starts from the shared g.xr with the global flag raised. An action that leaked
                // b.xr or cleared the flag would therefore show in the checks below.
                GtkWidget *w = open(XR, "g.xr", 1, 0, 1);
                ASSERT_TRUE(w);
                EXPECT_EQ((std::vector<std::string>{"g.xr"}), selected());
                c.act();
                ASSERT_EQ(w, MGRwindow());
                ASSERT_TRUE(waitFor([] { return sensitive("btnClose"); })) << "no naming left";
                if (selectAfter) {
                    select({"a.xr"});
                    // Return in the list stands for Select, so the choice is tested here by key
                    // rather than by button.
                    sendKey(GTK_WIDGET(view()), GDK_Return, true);
                } else {
                    click("btnClose");
                }
                EXPECT_EQ(nullptr, MGRwindow());
                EXPECT_EQ(w, closed.window);
            });
            EXPECT_EQ(1, closed.count);
            // Select reports 0 and hands over the own a.xr with the flag lowered to 0. Close
            // reports 3 and leaves g.xr and the flag 1 untouched.
            EXPECT_EQ(selectAfter ? 0 : 3, closed.result);
            EXPECT_STREQ(selectAfter ? "a.xr" : "g.xr", name);
            EXPECT_EQ(selectAfter ? 0 : 1, global);
        }
    }
}

TEST_F(Manager, XdesksetModifyOpensTheSheetInModeFour)
{
    struct Case {
        const char *row;
        int global, editable;
    };
    // The group's file counts as global and opens for viewing only, although the manager itself
    // was opened with the right to edit.
    const Case cases[] = {{"a.cfg", 0, 1}, {"g.cfg@team", 1, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.row);
        files(kThree);
        closed = Closed();
        inLoop([&] {
            ASSERT_TRUE(open(XD, "s.cfg", 1, 0, 1));
            select({c.row});
            click("btnModify");
            PropertyDlgState *st = propertySheetState();
            ASSERT_TRUE(st->window);
            EXPECT_EQ(4, st->mode);
            EXPECT_STREQ(c.row, st->fileName);
            // The flags passed to the sheet come from the selected row, not from the caller's
            // s.cfg, whose own flag is still 1 when the manager ends.
            EXPECT_EQ(c.global, st->global);
            EXPECT_EQ(c.editable, st->canEdit);
            EXPECT_EQ(MGRwindow(), st->parent);
            gtk_widget_destroy(st->window);
            pump();
            ASSERT_TRUE(MGRwindow()) << "the sheet's end leaves the manager open";
            click("btnClose");
        });
        EXPECT_EQ(1, server.lists('p')) << "answers 1/2 refresh nothing";
        EXPECT_EQ(3, closed.result);
        EXPECT_STREQ("s.cfg", name);
        EXPECT_EQ(1, global);
    }
}

// Modify, View, Export and Run name the row's own file (a shared name may hold "@"), never
// the group's file the text after "@" would name, listed beside it under the same text.
TEST_F(Manager, ModifyReadsTheRowsFileByItsIdentity)
{
    enum Act { MODIFY, EXPORT, RUN };
    struct Case {
        Kind kind;
        Act act;
        std::vector<Stored> files;
        const char *row;
        int nth;  // which of the rows shown as row
        const char *read;
    };
    const Stored xShared = {"-", 'p', "x.cfg@team.cfg", "[Input]\n"}, xGroup = {"team.cfg", 'e', "x.cfg", "[G]\n"};
    const Stored rShared = {"-", 's', "x.xr@team.xr", kXr}, rGroup = {"team.xr", 'f', "x.xr", kXr};
    const Case cases[] = {
        {XD, MODIFY, {{"-", 'p', "x.cfg@team.cfg", "[Input]\n"}}, "x.cfg@team.cfg", 0, "sections -,p,x.cfg@team.cfg"},
        {XD, MODIFY, {{"team", 'e', "g.cfg", "[Input]\n"}}, "g.cfg@team", 0, "sections team,e,g.cfg"},
        {XR, MODIFY, {{"-", 's', "a.xr@b.xr", kXr}}, "a.xr@b.xr", 0, "sections -,s,a.xr@b.xr"},
        {XR, MODIFY, {{"team", 'f', "g.xr", kXr}}, "g.xr@team", 0, "sections team,f,g.xr"},
        // a ',' comes escaped in the list and goes back so; Latin-1 bytes and '(' as they are
        {XD, MODIFY, {{"-", 'p', "a.cfg,b.cfg", "[Input]\n"}}, "a.cfg\\,b.cfg", 0, "sections -,p,a.cfg\\,b.cfg"},
        {XD, MODIFY, {{"t\xe9" "am", 'e', "r\xe9s (1).cfg", "[Input]\n"}}, "r\xe9s (1).cfg@t\xe9" "am", 0, "sections t\xe9" "am,e,r\xe9s (1).cfg"},
        // the shared file and the group's file listed under one text
        {XD, MODIFY, {xShared, xGroup}, "x.cfg@team.cfg", 0, "sections -,p,x.cfg@team.cfg"},
        {XD, MODIFY, {xShared, xGroup}, "x.cfg@team.cfg", 1, "sections team.cfg,e,x.cfg"},
        {XR, MODIFY, {rShared, rGroup}, "x.xr@team.xr", 0, "sections -,s,x.xr@team.xr"},
        {XR, MODIFY, {rShared, rGroup}, "x.xr@team.xr", 1, "sections team.xr,f,x.xr"},
        {XD, EXPORT, {xShared, xGroup}, "x.cfg@team.cfg", 0, "get -,p,x.cfg@team.cfg"},
        {XD, EXPORT, {xShared, xGroup}, "x.cfg@team.cfg", 1, "get team.cfg,e,x.cfg"},
        {XD, EXPORT, {{"-", 'p', "a.cfg,b (1).cfg", "A"}}, "a.cfg\\,b (1).cfg", 0, "get -,p,a.cfg\\,b (1).cfg"},
        {XR, RUN, {rShared, rGroup}, "x.xr@team.xr", 0, "run -,s,x.xr@team.xr"},
        {XR, RUN, {rShared, rGroup}, "x.xr@team.xr", 1, "run team.xr,f,x.xr"},
        {XR, RUN, {{"-", 's', "a.xr,b.xr", kXr}}, "a.xr\\,b.xr", 0, "run -,s,a.xr\\,b.xr"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.row) + " #" + std::to_string(c.nth) + " act " + std::to_string(c.act));
        files(c.files);
        std::unique_ptr<harness::ConnServer> pm;
        // Runs go to the session's proxy manager rather than to the connection server, so it is
        // started for these cases only, with the same files in its store.
        if (c.act == RUN) {
            pm.reset(new harness::ConnServer(*server.tmp, "{\"files\":" + storeJson(c.files) + "}",
                                             harness::ConnServer::kProxyManager, "[13,9,0,0]", "127.0.0.1", "pm"));
            ASSERT_EQ(1, harness::connect_pm(*pm)) << pm->peer().error();
        }
        messages.clear();
        chooserSeen.clear();
        inLoop([&] {
            ASSERT_TRUE(open(c.kind, c.row, 1, c.act == RUN, 1));
            GtkTreeModel *m = gtk_tree_view_get_model(view());
            GtkTreeIter it;
            int seen = 0;
            for (gboolean ok = gtk_tree_model_get_iter_first(m, &it); ok; ok = gtk_tree_model_iter_next(m, &it)) {
                gchar *e = NULL;
                gtk_tree_model_get(m, &it, MGR_COL_EXACT, &e, -1);
                bool same = e && std::string(c.row) == e;
                g_free(e);
                // seen goes up with each row of this text, the matching one included. For nth = 1
                // the first twin makes it 1 and the second makes it 2 and stops the search, so the
                // check after the loop expects nth + 1.
                if (same && seen++ == c.nth) {
                    GtkTreePath *p = gtk_tree_model_get_path(m, &it);
                    gtk_tree_view_set_cursor(view(), p, NULL, FALSE);
                    gtk_tree_path_free(p);
                    break;
                }
            }
            ASSERT_EQ(c.nth + 1, seen) << testing::PrintToString(names());
            if (c.act == MODIFY) {
                click("btnModify");
                GtkWidget *w = c.kind == XD ? propertySheetState()->window : xrunspecEditorWindow();
                ASSERT_TRUE(w) << testing::PrintToString(messages);
                gtk_widget_destroy(w);
                pump();
            } else if (c.act == EXPORT) {
                // OK is pressed on the proposed path unchanged, so the name derived from the row
                // is the one that gets written.
                chooserSteps = {[](GtkFileSelection *fs) { gtk_button_clicked(GTK_BUTTON(fs->ok_button)); }};
                click("btnExport");
                ASSERT_TRUE(waitFor([] { return chooserSteps.empty() && !openChooser(); }));
                pump();
                ASSERT_EQ(1u, chooserSeen.size());
                // The chooser's record is its title and the path, so cutting off "Export " leaves
                // the path. Removing the file proves that it was written and keeps it from being
                // in the way of the next case.
                EXPECT_EQ(0, remove(chooserSeen[0].substr(strlen("Export ")).c_str())) << "written";
            } else {
                sendKey(MGRwindow(), GDK_Return, true);
                ASSERT_TRUE(MGRwindow());
            }
            EXPECT_TRUE(messages.empty()) << testing::PrintToString(messages);
            click("btnClose");
        });
        if (c.act == RUN) {
            std::vector<std::string> runs;
            for (auto &r : pm->served())
                runs.push_back(word(r));
            EXPECT_EQ((std::vector<std::string>{c.read}), runs);
            // The client's connections are dropped first, because the end of the proxy manager is
            // awaited next. The reset reaches the connection server's link as well, so that server
            // is stopped and started again for the following case.
            CONNmngrResetForTest();
            EXPECT_EQ(1, pm->peer().finish()) << pm->peer().error();
            pm.reset();
            ASSERT_EQ(1, server.stop());
            ASSERT_EQ(1, server.start());
            continue;
        }
        std::vector<std::string> after = server.after(c.kind == XD ? 'p' : 's');
        ASSERT_FALSE(after.empty());
        EXPECT_EQ(c.read, after[0]);
    }
}

TEST_F(Manager, EditorSaveAsRefreshesAndSelectsTheOwnNewFile)
{
    // The shared n.xr runs another command than g.xr, so the content saved under the own name
    // tells which file was copied.
    files({{"", 's', "a.xr", kXr}, {"-", 's', "n.xr", "[Xrunspec]\nStart Method=0\nCommand=twin\n"},
           {"-", 's', "g.xr", kXr}});
    saveAsName = "n.xr";
    inLoop([&] {
        ASSERT_TRUE(open(XR, "a.xr"));
        select({"g.xr"});
        EXPECT_EQ("_View...", label("btnModify"));
        click("btnModify");
        ASSERT_TRUE(waitFor([] { return xrunspecEditorWindow() != nullptr; }));
        // Opens the file-name dialog, which the script fills with saveAsName and saves.
        gtk_menu_item_activate(GTK_MENU_ITEM(lookup_widget(xrunspecEditorWindow(), "mnuSaveAs")));
        pump();
        ASSERT_TRUE(xrunspecEditorWindow());
        gtk_widget_destroy(xrunspecEditorWindow());
        pump();
        ASSERT_TRUE(MGRwindow());
        // Own files come before shared ones, so the new own n.xr stands at index 1 and the shared
        // one of the same name at index 3.
        EXPECT_EQ((std::vector<std::string>{"a.xr", "n.xr", "g.xr", "n.xr"}), names());
        EXPECT_EQ((std::vector<std::string>{"n.xr"}), selected());
        // The server lists the own n.xr before the shared twin.
        GList *sel = gtk_tree_selection_get_selected_rows(gtk_tree_view_get_selection(view()), NULL);
        // The name alone cannot show which n.xr is selected, so the index is taken, and the icon
        // at that index is checked as well.
        int at = sel ? gtk_tree_path_get_indices((GtkTreePath *)sel->data)[0] : -1;
        g_list_free_full(sel, (GDestroyNotify)gtk_tree_path_free);
        EXPECT_EQ(1, at);
        EXPECT_EQ("iconEditable", at >= 0 ? rows()[at].icon : "") << "the own copy, not the shared twin";
        click("btnClose");
    });
    EXPECT_EQ(3, server.lists('s')) << "the opening, the file-name dialog's and the refill";
    EXPECT_STREQ("a.xr", name);
    ASSERT_TRUE(server.own("n.xr")) << "copied from g.xr";
    EXPECT_NE(std::string::npos, server.own("n.xr")->find("Command=xterm"));
}

// ---- hostile names ----

TEST_F(Manager, HostileNamesShownPlainAndUsedExactly)
{
    const std::string longName = std::string(4000, 'L') + ".cfg";
    // In the server's order (bytewise); no "/", which the server refuses in a name.
    const std::vector<std::string> hostile = {"<b>bold<b>.cfg", longName, "a&amp;b.cfg", "bad\xff\xfe.cfg",
                                              std::string("c\x01\x1b[2Jd.cfg")};
    std::vector<Stored> f;
    for (auto &h : hostile)
        f.push_back({"", 'p', h, "x"});
    files(f);
    answers = {10, 10, 10, 10, 10};
    inLoop([&] {
        ASSERT_TRUE(open(XD));
        auto r = rows();
        ASSERT_EQ(hostile.size(), r.size());
        for (size_t i = 0; i < r.size(); i++) {
            SCOPED_TRACE(i);
            EXPECT_EQ(hostile[i], r[i].exact);
            // The shown text has to be fit for GTK even where the name is not: valid UTF-8 and,
            // for the name of 4004 bytes, cut to 255 at most.
            EXPECT_TRUE(g_utf8_validate(r[i].shown.c_str(), -1, NULL));
            EXPECT_LE(r[i].shown.size(), 255u);
        }
        EXPECT_EQ("<b>bold<b>.cfg", r[0].shown) << "shown as text, not markup";
        for (auto &h : hostile) {
            select({h});
            click("btnDelete");
        }
        EXPECT_TRUE(names().empty());
        click("btnClose");
    });
    std::vector<std::string> want;
    // The requests must carry the full original bytes; one built from the shown text would name a
    // file that the server does not have.
    for (auto &h : hostile)
        want.push_back("delete alice,p," + h);
    EXPECT_EQ(want, server.after('p'));
}

// Export writes each file under its base name's last path element inside the chosen folder;
// a name with nothing safe left is skipped with a message.
TEST_F(Manager, ExportKeepsServerNamesInsideTheChosenFolder)
{
    // Each file holds a single letter of its own, so a written file can be traced back to its
    // source whatever name or folder it ended up in.
    files({{"", 'p', "\x1b[2J.cfg", "D"},
           {"", 'p', "../esc.cfg", "E"},
           {"", 'p', "a.cfg", "A"},
           {"", 'p', "sub/../../up.cfg", "U"}});
    std::string out = home.path() + "/out";
    mkdir(out.c_str(), 0700);
    mkdir((out + "/in").c_str(), 0700);
    inLoop([&] {
        ASSERT_TRUE(open(XD));
        select({"\x1b[2J.cfg", "../esc.cfg", "a.cfg", "sub/../../up.cfg"});
        ASSERT_EQ(4u, selected().size()) << testing::PrintToString(names());
        // The chosen folder lies one level inside out, so a name starting with "../" that was used
        // as it stands would land in out, still within the tree that is searched below.
        chooserSteps = {choose(out + "/in/")};
        click("btnExport");
        ASSERT_TRUE(waitFor([] { return chooserSeen.size() == 1 && chooserSteps.empty() && !openChooser(); }));
        pump();
        select({"../esc.cfg"});  // one row: the chooser proposes the safe name
        click("btnExport");
        ASSERT_TRUE(waitFor([] { return chooserSeen.size() == 2 && !openChooser(); }));
        click("btnClose");
    });
    EXPECT_EQ((std::vector<std::string>{"You have entered an invalid file name."}), messages);
    ASSERT_EQ(2u, chooserSeen.size());
    EXPECT_EQ("Export " + out + "/in/esc.cfg", chooserSeen[1]) << "in the folder last used";
    std::map<std::string, std::string> exported;
    // The whole HOME is searched by content, so a file written beside the chosen folder would show
    // up as an unexpected path. "D" must be missing, as its name was refused.
    for (auto &f : harness::tree_snapshot(home.path()))
        if (f.second.size() == 1 && std::string("DEAU").find(f.second) != std::string::npos)
            exported[f.first] = f.second;
    EXPECT_EQ((std::map<std::string, std::string>{{"out/in/esc.cfg", "E"}, {"out/in/a.cfg", "A"}, {"out/in/up.cfg", "U"}}),
              exported);
}

// An own file "g.cfg@team.cfg" is not group "team.cfg"'s file "g.cfg", though both show the same
// name: every command that would name it to the server refuses it, and nothing is asked of
// the server.
TEST_F(Manager, OwnNameWithAtIsRefusedNotTakenForAGroupsFile)
{
    // The first two files show the same text but are an own file and a group's file; z.cfg is
    // there to be selected at the start, so that the caller's name can be seen to stay.
    files({{"", 'p', "g.cfg@team.cfg", "X"}, {"team.cfg", 'e', "g.cfg", "G"}, {"", 'p', "z.cfg", "Z"}});
    const char *commands[] = {"btnDelete", "btnModify", "btnExport", "btnRename", "btnCopy", "btnSelect"};
    inLoop([&] {
        ASSERT_TRUE(open(XD, "z.cfg"));
        server.clearLog();
        for (const char *command : commands) {
            SCOPED_TRACE(command);
            messages.clear();
            auto r = rows();
            ASSERT_EQ(3u, r.size()) << testing::PrintToString(names());
            int own = -1;
            for (size_t i = 0; i < r.size(); i++)
                if (r[i].exact == "g.cfg@team.cfg" && r[i].icon == "iconEditable")
                    own = (int)i;
            ASSERT_GE(own, 0);
            GtkTreePath *p = gtk_tree_path_new_from_indices(own, -1);
            gtk_tree_view_set_cursor(view(), p, NULL, FALSE);
            gtk_tree_path_free(p);
            answers = {9};  // Yes, should Delete ask
            click(command);
            // The outcome is not used here: if no message comes within the time limit, the
            // comparison on the next line fails and says so.
            waitFor([] { return !messages.empty(); });
            EXPECT_EQ((std::vector<std::string>{"You have entered an invalid file name."}), messages);
            ASSERT_TRUE(MGRwindow());
            EXPECT_EQ(3u, rows().size()) << testing::PrintToString(names()) << testing::PrintToString(server.log());
            EXPECT_FALSE(nameEntry()) << "no naming started";
            // The checks above and below do not end the loop, so anything a command did open is
            // cleared away, and a failure of one command does not spill over to the next.
            if (nameEntry())
                escapeName();
            EXPECT_FALSE(openChooser());
            if (openChooser())
                gtk_widget_destroy(openChooser());
            EXPECT_FALSE(propertySheetState()->window);
            if (propertySheetState()->window)
                gtk_widget_destroy(propertySheetState()->window);
            pump();
        }
        click("btnClose");
    });
    EXPECT_EQ((std::vector<std::string>{}), server.after('p'));
    EXPECT_STREQ("z.cfg", name);
}

// ---- under the session flag ----

// A shared file whose name holds "@" is exported as that shared file, never as the group's
// file the text after "@" would name: by one file's chooser and by a folder.
TEST_F(Manager, SharedNameWithAtIsExportedAsItself)
{
    files({{"-", 'p', "x.cfg@team.cfg", "[S]\r\n"}, {"", 'p', "a.cfg", "[A]\n"}});
    std::string out = home.path() + "/out";
    mkdir(out.c_str(), 0700);
    inLoop([&] {
        ASSERT_TRUE(open(XD, "a.cfg"));
        select({"x.cfg@team.cfg"});
        chooserSteps = {choose(docs("one"))};
        click("btnExport");
        ASSERT_TRUE(waitFor([] { return chooserSteps.empty() && !chooserSeen.empty(); }));
        pump();
        // The same shared file is now exported along with an own one, which takes the route
        // through a folder instead of a single file name.
        select({"x.cfg@team.cfg", "a.cfg"});
        chooserSteps = {choose(out + "/")};
        click("btnExport");
        ASSERT_TRUE(waitFor([] { return chooserSeen.size() == 2 && chooserSteps.empty(); }));
        pump();
        click("btnClose");
    });
    EXPECT_TRUE(messages.empty()) << testing::PrintToString(messages);
    EXPECT_EQ("[S]\n", harness::tree_snapshot(home.path())["Tolvar_Vimora_Client/Documents/one.cfg"]);
    EXPECT_EQ((std::vector<std::string>{"get -,p,x.cfg@team.cfg", "get alice,p,a.cfg", "get -,p,x.cfg@team.cfg"}),
              server.after('p'));  // the second export in the server's order
}

TEST_F(Manager, SessionFlagRunsAndStaysOpen)
{
    const std::vector<Stored> f = {{"", 's', "a.xr", kXr}, {"-", 's', "g.xr", kXr}};
    files(f);
    // The runs go to the session's proxy manager, which refuses the first one.
    harness::ConnServer pm(*server.tmp, "{\"files\":" + storeJson(f) + ",\"inject\":{\"20,65\":130}}",
                           harness::ConnServer::kProxyManager, "[13,9,0,0]", "127.0.0.1", "pm");
    // Local objects are destroyed in reverse order, so this one goes before pm. The connections
    // are thus closed first even when a failed ASSERT leaves the test early.
    struct PmClose {
        ~PmClose() { CONNmngrResetForTest(); }  // before the proxy manager's end is awaited
    } closedFirst;
    ASSERT_EQ(1, harness::connect_pm(pm)) << pm.peer().error();
    inLoop([&] {
        ASSERT_TRUE(open(XR, "g.xr", 1, 1, 1));
        GtkWindowPosition pos;
        g_object_get(MGRwindow(), "window-position", &pos, NULL);
        EXPECT_EQ(GTK_WIN_POS_CENTER, pos);
        EXPECT_EQ("R_un", std::string(gtk_label_get_label(GTK_LABEL(W("lblSelect")))));
        gchar *stock = NULL;
        g_object_get(W("imgSelectBtn"), "stock", &stock, NULL);
        EXPECT_STREQ(GTK_STOCK_EXECUTE, stock);
        g_free(stock);
        EXPECT_EQ("R_un", label("mnuSelect"));
        sendKey(MGRwindow(), GDK_Return, true);  // refused
        // The first run is refused with the status injected at the proxy manager. It is told in a
        // box, and the manager stays open for another try.
        EXPECT_EQ((std::vector<std::string>{MESGWarnFileNoSuchXrunspec}), messages);
        ASSERT_TRUE(MGRwindow());
        select({"a.xr"});
        sendKey(MGRwindow(), GDK_Return, true);
        ASSERT_TRUE(MGRwindow()) << "Run keeps the manager open";
        click("btnClose");
    });
    // The connection server sees nothing but listings; the requests to run appear in the proxy
    // manager's record, the refused one included.
    EXPECT_EQ((std::vector<std::string>{}), server.after('s'));
    std::vector<std::string> runs;
    for (auto &r : pm.served())
        runs.push_back(word(r));
    EXPECT_EQ((std::vector<std::string>{"run -,s,g.xr", "run alice,s,a.xr"}), runs);
    // Running a file is no selection: the manager is ended by Close and reports 3.
    EXPECT_EQ(3, closed.result);
    CONNmngrResetForTest();
    EXPECT_EQ(1, pm.peer().finish()) << pm.peer().error();
}

// The program runs its windows under main loops: a failed first listing shows its message
// and ends none of them, with or without the session flag.
TEST_F(Manager, FailedFirstListingEndsNoLoop)
{
    for (int session = 1; session >= 0; session--) {
        SCOPED_TRACE(session);
        // An injected status serves one request, so it is set anew for each round.
        server.inject("25,1", 128);
        messages.clear();
        editortest::NestedRun run;
        inLoop([&] {
            run = editortest::openFromItsOwnLoop([&] { EXPECT_EQ(nullptr, open(XR, nullptr, 1, session)); });
        });
        // Both loops are looked at because a main loop quit at the wrong level would end the
        // caller's windows although no manager was ever opened.
        EXPECT_TRUE(run.innerRunning) << "the caller's loop runs on";
        EXPECT_TRUE(run.outerRunning);
        EXPECT_EQ((std::vector<std::string>{"Connection to the server has been lost."}), messages);
        EXPECT_EQ(0, closed.count) << "no manager, no end to report";
    }
}

// ---- failures and the ways out ----

TEST_F(Manager, FailedListingsAndWaysOut)
{
    // The first listing fails: the message, no manager.
    server.inject("25,1", 131);
    inLoop([&] { EXPECT_EQ(nullptr, open(XD)); });
    // The injected status is 131, yet the text is that of a lost connection: a failed listing is
    // told in the same words whatever its status.
    EXPECT_EQ((std::vector<std::string>{"Connection to the server has been lost."}), messages);
    EXPECT_EQ(0, closed.count);

    // A failed Refresh closes with 3.
    files(kThree);
    messages.clear();
    inLoop([&] {
        ASSERT_TRUE(open(XD, "a.cfg"));
        // Injected after the opening, so the first listing succeeds and the one for Refresh fails.
        server.inject("25,1", 128);
        click("btnRefresh");
        EXPECT_EQ(nullptr, MGRwindow());
    });
    EXPECT_EQ(1, closed.count);
    EXPECT_EQ(3, closed.result);
    EXPECT_EQ(1u, messages.size());

    // Close, Escape and the window manager's close: 3, nothing asked beyond the listing.
    const char *ways[] = {"button", "escape", "delete-event", "parentless"};
    for (const char *way : ways) {
        SCOPED_TRACE(way);
        closed = Closed();
        server.clearLog();
        inLoop([&] {
            if (std::string(way) == "parentless") {
                // Without a parent the call returns only after the manager has ended, so the press
                // on Close has to be scheduled before it is made.
                g_timeout_add(300, [](gpointer) -> gboolean {
                    if (MGRwindow())
                        gtk_button_clicked(GTK_BUTTON(W("btnClose")));
                    return FALSE;
                }, NULL);
                free(name);
                name = strdup("a.cfg");
                EXPECT_EQ(nullptr, RunXdesksetManager(NULL, &name, &global, NULL, 1));
                return;
            }
            ASSERT_TRUE(open(XD, "a.cfg"));
            if (std::string(way) == "button") {
                click("btnClose");
            } else if (std::string(way) == "escape") {
                gtk_accel_groups_activate(G_OBJECT(MGRwindow()), GDK_Escape, (GdkModifierType)0);
            } else {
                // Passed through GTK's main event handler, as the window manager's request would
                // be, so the manager's own handling of the event decides what happens.
                GdkEvent *ev = gdk_event_new(GDK_DELETE);
                ev->any.window = GDK_WINDOW(g_object_ref(MGRwindow()->window));
                ev->any.send_event = TRUE;
                gtk_main_do_event(ev);
                gdk_event_free(ev);
            }
            pump();
            EXPECT_EQ(nullptr, MGRwindow());
        });
        EXPECT_EQ(nullptr, MGRwindow());
        // Without a parent there is no widget to signal the end to, so the record keeps its
        // starting values, 0 and -1.
        EXPECT_EQ(std::string(way) == "parentless" ? 0 : 1, closed.count);
        EXPECT_EQ(std::string(way) == "parentless" ? -1 : 3, closed.result);
        EXPECT_EQ((std::vector<std::string>{"list ,p,*.cfg"}), server.log());
        EXPECT_STREQ("a.cfg", name);
    }
}

// A listing that fails while an automatic reconnection is due shows nothing: the first one
// opens no manager, a Refresh closes it with 3, as without one, where the loss is told.
TEST_F(Manager, FailedListingWhileReconnectingIsQuiet)
{
    struct {
        Kind kind;
        bool refresh, reconnecting;
    } rows[] = {
        {XD, false, true}, {XR, false, true}, {XD, true, true}, {XR, true, true}, {XD, false, false}, {XR, true, false},
    };
    files(kThree);
    for (auto &r : rows) {
        SCOPED_TRACE(std::string(r.kind == XD ? "Xdeskset" : "Xrunspec") + (r.refresh ? " refresh" : " opening") +
                     (r.reconnecting ? " reconnecting" : ""));
        closed = Closed();
        messages.clear();
        inLoop([&] {
            // The reconnection counts as due for as long as this object lives, which is to the end
            // of the body, so the opening, the Refresh and the closing all take place under it.
            std::unique_ptr<editortest::Reconnecting> due(r.reconnecting ? new editortest::Reconnecting : nullptr);
            if (r.refresh) {
                ASSERT_TRUE(open(r.kind));
                server.inject("25,1", 128);
                click("btnRefresh");
            } else {
                server.inject("25,1", 128);
                EXPECT_EQ(nullptr, open(r.kind));
            }
            EXPECT_TRUE(waitFor([] { return MGRwindow() == nullptr; }));
        });
        // Only the message depends on the reconnection. The manager closes, or does not open, in
        // the same way with and without it.
        EXPECT_EQ(r.reconnecting ? std::vector<std::string>{} : std::vector<std::string>{"Connection to the server has been lost."},
                  messages);
        EXPECT_EQ(r.refresh ? 1 : 0, closed.count);
        if (r.refresh) {
            EXPECT_EQ(3, closed.result);
        }
    }
}

}  // namespace

// Names the program made pass as they stand: the one file's proposal left as it was, and
// several files' server names inside a chosen folder, even where a typed name would be refused.
TEST_F(Manager, ExportTakesTheProgramsNamesAsTheyStand)
{
    files({{"", 'p', "report (1).cfg", "R"}, {"", 'p', "r\xe9sum\xe9.cfg", "L"}, {"", 'p', "a.cfg", "A"}});
    std::string out = home.path() + "/out";
    mkdir(out.c_str(), 0700);
    inLoop([&] {
        ASSERT_TRUE(open(XD, "a.cfg"));
        select({"report (1).cfg"});
        // Pressing OK without typing keeps the program's own proposal, which is what lets the
        // space and the parentheses pass.
        chooserSteps = {[](GtkFileSelection *fs) { gtk_button_clicked(GTK_BUTTON(fs->ok_button)); }};
        click("btnExport");
        ASSERT_TRUE(waitFor([] { return chooserSteps.empty() && !chooserSeen.empty() && !openChooser(); }));
        pump();
        select({"report (1).cfg", "r\xe9sum\xe9.cfg"});
        chooserSteps = {choose(out + "/")};
        click("btnExport");
        ASSERT_TRUE(waitFor([] { return chooserSeen.size() == 2 && chooserSteps.empty() && !openChooser(); }));
        pump();
        click("btnClose");
    });
    EXPECT_EQ((std::vector<std::string>{}), messages);
    auto local = harness::tree_snapshot(home.path());
    EXPECT_EQ("R", local["Tolvar_Vimora_Client/Documents/report (1).cfg"]);
    EXPECT_EQ("R", local["out/report (1).cfg"]);
    // The Latin-1 bytes reach the local file name unchanged; they are not converted to UTF-8.
    EXPECT_EQ("L", local["out/r\xe9sum\xe9.cfg"]);
}

// Select hands back the file's identity: beside its name and flag, its group (none for the
// shared "x.cfg@team.cfg", "team.cfg" for that group's "x.cfg", which shows the same name).
TEST_F(Manager, SelectHandsBackTheGroup)
{
    files({{"-", 'p', "x.cfg@team.cfg", "S"}, {"team.cfg", 'e', "x.cfg", "G"}});
    std::vector<std::string> got;
    // Each of the two rows is chosen by position in a manager of its own, since their text is the
    // same and Select closes the manager.
    for (int i = 0; i < 2; i++) {
        inLoop([&] {
            ASSERT_TRUE(open(XD));
            GtkTreeModel *m = gtk_tree_view_get_model(view());
            GtkTreeIter it;
            ASSERT_TRUE(gtk_tree_model_iter_nth_child(m, &it, NULL, i));
            gchar *rowGroup = NULL;
            // Read before Select, while the row still exists. It is NULL for the shared file, and
            // as a copy it has to be freed after use.
            gtk_tree_model_get(m, &it, MGR_COL_GROUP, &rowGroup, -1);
            GtkTreePath *p = gtk_tree_path_new_from_indices(i, -1);
            gtk_tree_view_set_cursor(view(), p, NULL, FALSE);
            gtk_tree_path_free(p);
            click("btnSelect");
            ASSERT_TRUE(waitFor([] { return MGRwindow() == nullptr; }));
            // The row's group and what the caller received are joined in one string, so a mix-up
            // of the two rows shows even though name and flag are equal in both.
            got.push_back(std::string(rowGroup ? "row group " + std::string(rowGroup) : "row of no group") + ": " +
                          (name ? name : "(null)") + "|" + std::to_string(global) + "|" + (group ? group : "(none)"));
            g_free(rowGroup);
        });
    }
    // Sorted so that the check does not depend on which of the two files the server lists first.
    std::sort(got.begin(), got.end());
    EXPECT_EQ((std::vector<std::string>{"row group team.cfg: x.cfg@team.cfg|1|team.cfg",
                                        "row of no group: x.cfg@team.cfg|1|(none)"}),
              got);
}
