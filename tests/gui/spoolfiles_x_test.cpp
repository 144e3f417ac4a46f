// The server files dialog on a private X server with openbox, against the simulated proxy
// manager of a real launch (list, delete and send requests, and the download connection the
// real connection manager opens); the print command is a recording program and the local
// viewer the real one, driven through the GUI's test hook. Driven in-process from GLib timers.
#include "harness/connserver.h"
#include "harness/gui.h"
#include "harness/liveheap.h"
#include "harness/lxpmpeer.h"
#include "harness/tmphome.h"
#include "harness/xserver.h"
#include "dialogs/gui.h"
#include "dialogs/spoolfiles.h"
#include "dix/sessionconfig.h"
#include "foundation/profile.h"
#include "session/config.h"
#include "session/messages.h"
#include "session/settings.h"
#include "session/connection.h"
#include "session/connmgr.h"
#include "session/launcher.h"
#include "session/utils.h"
#include "src/lxpmxclientprotocol.h"
#include "src/proxy.h"
#include "src/query.h"
#include "src/spool.h"
#include "tests/gui/guienv.h"
#include "utils/gtkutils.h"
#include "utils/msgbox.h"
#include "utils/testhook.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// The setUp callback runs when the environment is set up, so guiInstall and
// GUIregisterNotifySignal are done before the first test opens a dialog.
guienv::Options guiOptions()
{
    guienv::Options o = guienv::size(1024, 768);
    o.setUp = [] {
        guiInstall();
        GUIregisterNotifySignal();
    };
    return o;
}
// The initializer runs before main, which registers the environment in time for RUN_ALL_TESTS.
// GoogleTest takes ownership of the object, so it must not be deleted through env.
const auto *env = ::testing::AddGlobalTestEnvironment(new guienv::Environment(guiOptions()));

// Runs the GTK main loop for about ms milliseconds and does not return early. Timers, idles and
// transfer callbacks make progress only while something like this dispatches them, so tests call
// it to let deferred work such as a dialog's closing happen.
void spin(int ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        // Drains all that is pending before sleeping; the FALSE makes each iteration non-blocking,
        // so the deadline is looked at again even when no event comes. A handler that runs long
        // can still carry the loop past the deadline.
        while (gtk_events_pending())
            gtk_main_iteration_do(FALSE);
        g_usleep(2000);
    }
}

// Dispatches GTK events until pred holds or ms have passed, and returns whether it held. The
// condition is tested after the queue is drained, so it sees the effect of handlers that have just
// run. Predicates may assign, as those that store the found file chooser in sel do.
bool spinUntil(const std::function<bool()> &pred, int ms = 20000)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        while (gtk_events_pending())
            gtk_main_iteration_do(FALSE);
        if (pred())
            return true;
        g_usleep(2000);
    }
    // One last look after the deadline, so a condition that came true during the final sleep still
    // counts, and a call with ms at 0 tests it once.
    return pred();
}

// Finds a visible top-level window by a name registered in it, which may be that of an inner
// widget: "lblMessage" finds a message box, "FileSelection" the file chooser. Hidden windows are
// passed over, and the result is NULL when none matches.
GtkWidget *topLevel(const char *registered)
{
    GtkWidget *found = NULL;
    GList *tops = gtk_window_list_toplevels();
    for (GList *t = tops; t && !found; t = t->next)
        if (GTK_WIDGET_VISIBLE(t->data)) {
            const GSList *names = GTKregisteredNames(GTK_WIDGET(t->data));
            for (const GSList *n = names; n; n = n->next)
                if (!strcmp((const char *)n->data, registered)) {
                    found = GTK_WIDGET(t->data);
                    break;
                }
        }
    // The list belongs to the caller but the windows in it do not, so the list alone is freed and
    // found stays usable.
    g_list_free(tops);
    return found;
}

// Answers every message box shown while it lives: records its text, presses the button.
struct BoxAnswerer {
    // The texts in the order the boxes were answered. Tests compare the whole list or its size, so
    // an unexpected box fails them as well as a missing one.
    std::vector<std::string> texts;
    const char *button;
    guint id;
    // The timer is dispatched by whatever main loop is running, also the nested one of a modal
    // box. That is how a box raised inside a click is answered before the click returns, with no
    // spinning by the test.
    explicit BoxAnswerer(const char *b = "btnOK") : button(b) { id = g_timeout_add(30, tick, this); }
    // The source holds a bare pointer to this object, so it has to be removed before the object
    // goes; otherwise the next tick would use a dead BoxAnswerer.
    ~BoxAnswerer() { g_source_remove(id); }
    static gboolean tick(gpointer self)
    {
        BoxAnswerer *a = (BoxAnswerer *)self;
        GtkWidget *box = topLevel("lblMessage");
        if (box) {
            GtkWidget *l = lookup_widget(box, "lblMessage");
            a->texts.push_back(gtk_label_get_text(GTK_LABEL(l)));
            GtkWidget *b = lookup_widget(box, a->button);
            // A box without the wanted button gets OK instead. With "btnSecond", for example, the
            // delete question is answered by its second button, and a following error box that has
            // just OK is still closed rather than blocking the test.
            if (!b)
                b = lookup_widget(box, "btnOK");
            if (b)
                gtk_button_clicked(GTK_BUTTON(b));
            else
                gtk_dialog_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
        }
        // TRUE keeps the timer installed, so one BoxAnswerer handles a series of boxes.
        return TRUE;
    }
};

// The local viewer as the hook shows it, driven with xdotool from a thread of its own while
// the test spins GTK: each text window is recorded (its title, its text, the file on disk
// then) and closed with Cancel, or with keep first given a "!" at the end and saved through
// the save question; a box that the file cannot be shown is recorded with the file's size on
// disk and answered with OK.
struct Viewer {
    struct Seen {
        std::string title, text, onDisk;
    };
    // The directory where the viewed copies are expected; loop joins it with the file name taken
    // from the window title to read the copy on disk.
    std::string dir;
    bool keep;
    // Guards seen, which the viewer thread appends to and the test thread copies. The other plain
    // fields are set before the thread starts and are not changed afterwards.
    std::mutex m;
    std::vector<Seen> seen;
    // Asks loop to end. It is read between passes, so a pass that is busy closing a window
    // finishes first.
    std::atomic<bool> stop{false};
    std::thread t;
    // Windows listed already: an earlier viewer's editor or box not yet gone, or one gone since
    // the hook last wrote (it writes from the main loop, which a join or a click may hold).
    std::set<unsigned long> before;
    Viewer(const std::string &d, bool k = false) : dir(d), keep(k)
    {
        // Must come before the thread starts, since loop copies this set as its list of windows to
        // ignore. Filling it later would race with that copy and could take an old editor for the
        // new one.
        for (const auto &w : guienv::hook->read().windows)
            before.insert(w.id);
        t = std::thread([this] { loop(); });
    }
    // Stops and joins the thread before the members it uses are destroyed. The join holds the main
    // thread, so the GUI cannot react meanwhile; the waits in loop have time limits, which lets
    // the join end even then.
    ~Viewer()
    {
        stop = true;
        t.join();
    }
    // Returns a copy made under the lock, so the caller can go on reading it while the thread adds
    // more.
    std::vector<Seen> got()
    {
        std::lock_guard<std::mutex> l(m);
        return seen;
    }
    // Clicks the named visible widget of one given window, as a real pointer click from outside
    // GTK. It reads a fresh snapshot, since positions and windows may have changed since the
    // caller's. False means the widget was not found or the click helper reported failure.
    static bool pressIn(unsigned long window, const std::string &name)
    {
        harness::HookSnapshot s = guienv::hook->read();
        for (const auto &w : s.widgets)
            if (w.window == window && w.name == name && w.visible)
                return harness::click_widget(w);
        return false;
    }
    static bool shown(unsigned long window)
    {
        for (const auto &w : guienv::hook->read().windows)
            if (w.id == window)
                return true;
        return false;
    }
    // Clicks the button until its window is gone (a loaded machine may lose a click).
    static bool closeWith(unsigned long window, const std::string &name)
    {
        // Up to five tries of three seconds each. When the button can no longer be pressed, the
        // answer is whether the window has gone: an earlier click that worked late thus counts as
        // success, while a window still listed gives false.
        for (int i = 0; i < 5; i++) {
            if (!pressIn(window, name))
                return !shown(window);
            // The condition ignores the snapshot it is handed and asks shown, which reads the hook
            // again.
            if (guienv::hook->wait_for([&](const harness::HookSnapshot &) { return !shown(window); }, nullptr, 3000))
                return true;
        }
        return false;
    }
    void add(const Seen &s)
    {
        std::lock_guard<std::mutex> l(m);
        seen.push_back(s);
    }
    // Body of the viewer thread. It polls the hook, handles at most one new window a pass, an
    // editor before a box, and makes no GTK calls of its own: it sees the GUI through snapshots
    // and acts on it through synthetic input, while the test thread must keep GTK running.
    void loop()
    {
        // Starts from the windows that were there before, then grows by each window handled, so a
        // window is recorded once even if a stale snapshot still lists it after it was closed.
        std::set<unsigned long> done = before;
        while (!stop) {
            // The snapshot has to outlive the pass, because editor, box and hw are pointers into
            // its vectors.
            harness::HookSnapshot s = guienv::hook->read();
            const harness::HookWidget *editor = nullptr, *box = nullptr;
            for (const auto &w : s.widgets)
                if (w.visible && !done.count(w.window)) {
                    if (w.name == "txtEditor")
                        editor = &w;
                    else if (w.name == "lblMessage" && w.text.rfind(MESGWarnFileCannotOpen, 0) == 0)
                        box = &w;
                }
            if (editor) {
                unsigned long id = editor->window;
                // Marked before the closing, which may take several tries or fail; the next pass
                // then leaves the window alone.
                done.insert(id);
                Seen v;
                const harness::HookWindow *hw = nullptr;
                for (const auto &w : s.windows)
                    if (w.id == id)
                        hw = &w;
                v.title = hw ? hw->title : "";
                v.text = editor->text;
                // The file name is what follows the last " - ". In "Text File Editor - a.log" that
                // separator is at index 16, so the name starts at 19 and is "a.log". A title
                // without the separator gives an empty name.
                size_t dash = v.title.rfind(" - ");
                std::string base = dash == std::string::npos ? "" : v.title.substr(dash + 3);
                // Read while the window is still open: once it is closed unchanged, the copy is
                // removed and there would be nothing left to compare.
                v.onDisk = harness::read_file(dir + "/" + base);
                // Recorded before any editing, so Seen holds the text and the file as first shown,
                // also when keep is set.
                add(v);
                if (keep) {
                    harness::HookWidget text = *editor;
                    harness::click_widget(text);
                    // The click gives the editor the focus and this moves the cursor to the end,
                    // so that the "!" is appended: "hello\n" becomes "hello\n!".
                    harness::key_in(id, "ctrl+End");
                    harness::type_in(id, "!");
                    // Waits until the editor is seen to hold the changed text before pressing
                    // Cancel. Pressing earlier could find the text unmodified, and no save
                    // question would come.
                    guienv::hook->wait_for(
                        [&](const harness::HookSnapshot &n) {
                            const harness::HookWidget *e = n.widget("txtEditor", id);
                            return e && e->text == v.text + "!";
                        },
                        nullptr, 10000);
                    pressIn(id, "btnCancel");
                    // Stays 0 if no save question appears within ten seconds. The predicate stores
                    // the window's id as it finds it, and the exact text tells this question from
                    // other boxes.
                    unsigned long question = 0;
                    guienv::hook->wait_for(
                        [&](const harness::HookSnapshot &n) {
                            for (const auto &w : n.widgets)
                                if (w.name == "lblMessage" && w.visible && w.text == MESGWarnFileSaveChanges)
                                    question = w.window;
                            return question != 0;
                        },
                        nullptr, 10000);
                    if (question)
                        closeWith(question, "btnFirst");
                }
                // Also reached after the save question, where the editor may have closed already;
                // closeWith then finds no button and just reports that the window is gone.
                closeWith(id, "btnCancel");
            } else if (box) {
                unsigned long id = box->window;
                done.insert(id);
                Seen v;
                v.text = box->text;
                // The message is the fixed opening, the path, a line break and the reason. The
                // path is cut out between the opening and the first line break; with no line
                // break, all the rest would be taken.
                size_t nl = v.text.find('\n');
                std::string path = v.text.substr(strlen(MESGWarnFileCannotOpen), nl - strlen(MESGWarnFileCannotOpen));
                struct stat st;
                // The size as decimal text, or "-1" when no file is at that path, so that a test
                // can tell an empty copy from a missing one.
                v.onDisk = std::to_string(stat(path.c_str(), &st) == 0 ? (long long)st.st_size : -1LL);
                add(v);
                closeWith(id, "btnOK");
            }
            usleep(50 * 1000);
        }
    }
};

// Builds one file's JSON for the simulated manager. The body goes in unescaped, so callers write
// JSON escapes themselves: "A\\r\\n" in C++ is A\r\n in the JSON and arrives as A, CR, LF.
// fileEntry("l", "1") gives {"kind":"l","body":"1","time":0}.
std::string fileEntry(const char *kind, const std::string &body, int time = 0)
{
    return std::string("{\"kind\":\"") + kind + "\",\"body\":\"" + body + "\",\"time\":" + std::to_string(time) + "}";
}

// The engine's start of a launch: the session proxy's connection is only closed.
int engineStart(LXPMConnection *proxy, const char *, const char *)
{
    // The callback is left to dispose of the connection it is given. Freeing it here is also what
    // the simulated session proxy waits for in its "expect_close" step.
    if (proxy)
        LXPMFree(proxy);
    return 1;
}

// A launch of the real launcher through the simulated connection server (24,1), proxy manager
// (20,5: display 12) and session proxy; the proxy manager then answers the dialog's requests
// from its spool and proxy files and serves each send's download connection.
struct Fixture {
    harness::TempHome home;
    harness::TempDir tmp, runtime;
    harness::LxpmPeer *proxy = nullptr;
    harness::ConnServer *pm = nullptr, *cm = nullptr;
    size_t launch = 0;  // the proxy manager's requests of the launch
    // The PATH from before the fixture, put back by the destructor so that the recording programs
    // do not reach into the next test.
    std::string oldPath;
    Fixture(const std::string &spool, const std::string &proxyFiles = "{}")
    {
        // Makes the temporary directory of this run lie under runtime, so tests ask for
        // CONFIGgetUserTempDir after building the fixture. The destructor points this back to
        // "/tmp" before the runtime member is destroyed.
        CONFIGtempRoot = runtime.path().c_str();
        EXPECT_EQ(CONFIGinit("/opt/tvmxc/bin/tvmxc"), 1);
        XFlushAllProfiles();
        // Made first, because the proxy manager's description below contains this peer's port and
        // the value of told().
        proxy = new harness::LxpmPeer(tmp, "proxy",
                                      harness::step_handshake_plain(0) +
                                          ",{\"op\":\"read_preface\",\"length\":2},{\"op\":\"expect_close\",\"timeout\":60}",
                                      "127.0.0.1", 0, "conn-server", true);
        // The display is given as 6012, which is X's TCP port base 6000 plus 12; the dialog titles
        // then show "localhost:12".
        pm = new harness::ConnServer(tmp,
                                     "{\"proxy\":{\"port\":" + std::to_string(proxy->port()) +
                                         ",\"key\":\"PK\",\"display\":6012,\"told\":\"" + proxy->told() +
                                         // no keep-alive ping within a test's length
                                         "\",\"pairs\":[[\"ConnectionTimeout\",\"3600\"]]},\"stream\":true,\"spool\":" + spool +
                                         ",\"proxy_files\":" + proxyFiles + "}",
                                     harness::ConnServer::kProxyManager, "[13,9,0,0]", "127.0.0.1", "pm");
        // Needs the address of pm, so it comes last of the three. The login and the launch that
        // follow go through it to the other two.
        cm = new harness::ConnServer(tmp, "{\"pm\":\"" + pm->address() + "\",\"files\":{\",p,desk.cfg\":\"[XDESKSET]\\n\"}}");
        EXPECT_EQ(harness::login_to(*cm), 1) << cm->peer().error();
        // Set just for the length of the launch and taken away again right after it, so the
        // replacement does not outlive this constructor.
        LAUNCHERsetEngineStart(engineStart);
        EXPECT_EQ(LAUNCHERlaunchProxy(NULL, "desk.cfg", "alice", NULL, 0, "run.xr", "", NULL, 0, 1), 1)
            << UTILSgetLastErrorMsg() << pm->peer().error();
        LAUNCHERsetEngineStart(nullptr);
        // The requests counted so far belong to the launch; served skips exactly this many, so
        // tests count from zero.
        launch = pm->served().size();
        // The settings tests start from: no progress window, uncertain files handled, and mode 2,
        // which prints new files by itself. Tests change the record after the fixture is built,
        // since these lines would overwrite an earlier change.
        XdesksetRecord *x = XDESKSETget();
        x->ShowPrintingProgress = 0;
        x->DisableHandlingNonPrintableFiles = 0;
        x->PromptWhenDone = 2;
        oldPath = getenv("PATH");
        // Recording print programs: each logs its name and arguments, one a line, then
        // the contents of the files it got; prints ./out when present; exits with ./status.
        for (const char *prog : {"lpr", "prog", "x", "a"}) {
            std::string d = tmp.path();
            // Called as "lpr f1 f2", the script adds the lines lpr, f1, f2 and -- to argv, and the
            // bytes of f1 and f2 to printed. Both files are appended to, so a test with several
            // runs must remove them in between. A missing status file means exit status 0.
            std::string script = "#!/bin/sh\n{ echo \"$(basename \"$0\")\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; "
                                 "done; echo --; } >> " + d + "/argv\nfor a in \"$@\"; do [ -f \"$a\" ] && cat \"$a\" >> " +
                                 d + "/printed; done\n[ -f " + d + "/out ] && cat " + d + "/out\nexit $(cat " + d +
                                 "/status 2>/dev/null || echo 0)\n";
            harness::write_file(tmp.file(prog), script);
            chmod(tmp.file(prog).c_str(), 0755);
        }
        // The recording programs come first and so hide the system's lpr, while /usr/bin and /bin
        // stay for the cat and basename the script needs. A command found in none of the three
        // cannot be started, which one print test relies on.
        setenv("PATH", (tmp.path() + ":/usr/bin:/bin").c_str(), 1);
    }
    ~Fixture()
    {
        // A test that ended early through an ASSERT can leave its dialog open. It goes first,
        // while the connections and servers it may use still exist.
        GtkWidget *d = SPOOLDLGgetDialog();
        if (d)
            gtk_widget_destroy(d);
        // Stops a download still running before the servers are deleted. The short spin that
        // follows lets queued callbacks run before the connection manager is reset under them.
        SPOOLCancelTransfer();
        spin(50);
        CONNmngrResetForTest();
        LAUNCHERresetForTest();
        // The reverse of the order of creation, after the client side has let go of its
        // connections.
        delete cm;
        delete pm;
        delete proxy;
        setenv("PATH", oldPath.c_str(), 1);
        CONFIGtempRoot = "/tmp";
    }
    // The proxy manager's requests after the launch.
    std::vector<harness::Served> served() const
    {
        // The min keeps the start inside the vector even if fewer requests than launch are listed,
        // where begin() + launch would be past the end.
        std::vector<harness::Served> all = pm->served();
        return std::vector<harness::Served>(all.begin() + (long)std::min(launch, all.size()), all.end());
    }
    // How many requests of this category and code came after the launch. In these tests (21,1) is
    // the listing of server files, (21,2) a delete and (21,4) a send.
    size_t count(int cat, int code) const
    {
        size_t n = 0;
        for (const auto &s : served())
            n += s.is(cat, code);
        return n;
    }
};

// All names in the directory but "." and "..", hidden ones included, so partial files such as
// ".tvmxc..." show up. The order is that of readdir, and a directory that cannot be opened gives
// an empty list.
std::vector<std::string> dirEntries(const std::string &dir)
{
    std::vector<std::string> out;
    DIR *d = opendir(dir.c_str());
    if (!d)
        return out;
    while (struct dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
            out.push_back(e->d_name);
    closedir(d);
    return out;
}

GtkTreeView *listOf(GtkWidget *dlg)
{
    return GTK_TREE_VIEW(lookup_widget(dlg, "lstFiles"));
}

// Selects the rows whose shown names are given (exactly those), or that begin with one of
// them; the number selected.
int selectNames(GtkWidget *dlg, const std::vector<std::string> &names, bool prefix = false)
{
    GtkTreeView *v = listOf(dlg);
    GtkTreeSelection *sel = gtk_tree_view_get_selection(v);
    // Clearing first makes the call set the selection instead of adding to it; an empty list of
    // names leaves nothing selected.
    gtk_tree_selection_unselect_all(sel);
    GtkTreeModel *m = gtk_tree_view_get_model(v);
    GtkTreeIter it;
    for (gboolean ok = gtk_tree_model_get_iter_first(m, &it); ok; ok = gtk_tree_model_iter_next(m, &it)) {
        gchar *n = NULL;
        // Column 2 holds the name as displayed, which can differ from the server's own bytes.
        // Tests with such names therefore select by a prefix of the displayed form.
        gtk_tree_model_get(m, &it, 2, &n, -1);
        for (auto &w : names)
            if (prefix ? std::string(n).rfind(w, 0) == 0 : w == n)
                gtk_tree_selection_select_iter(sel, &it);
        // gtk_tree_model_get hands out a newly allocated copy of a string column, so each row's
        // copy is freed here.
        g_free(n);
    }
    return gtk_tree_selection_count_selected_rows(sel);
}

bool sensitive(GtkWidget *dlg, const char *name)
{
    GtkWidget *w = lookup_widget(dlg, name);
    // Reads the widget's own sensitive flag, not its parents'. A missing widget counts as
    // insensitive.
    return w && GTK_WIDGET_SENSITIVE(w);
}

// Emits "clicked" directly, with no pointer event, and the handler runs before this returns. Boxes
// raised by the handler therefore need a BoxAnswerer set up beforehand.
void click(GtkWidget *dlg, const char *name)
{
    gtk_button_clicked(GTK_BUTTON(lookup_widget(dlg, name)));
}

// The title's session: the proxy manager's host name and the launched session's display.
const std::string kProxyString = "localhost:12";

bool idle()
{
    // Compares with <= so that both resting states pass: IDLE with a dialog open, and NONE when
    // there is none, as after an automatic print. The transfer is asked about separately.
    return SPOOLDLGgetState() <= SPOOLDLG_IDLE && !SPOOLIsRunning();
}

}  // namespace

TEST(SpoolFilesPure, PrintArgvInsideAndPercent)
{
    const char *paths[] = {"/t/a", "/t/b"};
    // The rules the rows fix: the command is split at blanks and tabs, with no shell and no
    // quoting; the first %files% becomes the paths, even when glued to a word; a second one stays
    // as typed; and without any the paths go at the end.
    struct {
        const char *command;
        std::vector<std::string> argv;
    } rows[] = {
        {"lpr %files%", {"lpr", "/t/a", "/t/b"}},
        {"a b c %files% d", {"a", "b", "c", "/t/a", "/t/b", "d"}},
        {"prog", {"prog", "/t/a", "/t/b"}},
        {"x%files%", {"x", "/t/a", "/t/b"}},
        {"  lp\t -d  q %files% %files% ", {"lp", "-d", "q", "/t/a", "/t/b", "%files%"}},
        {"'a b' $(rm) %files%", {"'a", "b'", "$(rm)", "/t/a", "/t/b"}},
    };
    for (auto &r : rows) {
        char **argv = SPOOLDLGbuildPrintArgv(r.command, paths, 2);
        std::vector<std::string> got;
        // The result ends with a null pointer; the check of argv itself turns a null result into
        // an empty list, which then fails the comparison instead of crashing.
        for (char **p = argv; p && *p; p++)
            got.push_back(*p);
        EXPECT_EQ(got, r.argv) << r.command;
        SPOOLDLGfreeArgv(argv);
    }
    EXPECT_EQ(SPOOLDLGbuildPrintArgv("   ", paths, 0), nullptr);

    // A path qualifies when it is exactly one real name below the directory, which may be given
    // with a trailing slash. The bad ones include the directory itself, "." and "..", a deeper
    // path, and "/t/dx/a", which shares the leading text "/t/d" without being inside.
    EXPECT_TRUE(SPOOLDLGisDirectlyInside("/t/d/a.log", "/t/d"));
    EXPECT_TRUE(SPOOLDLGisDirectlyInside("/t/d/a.log", "/t/d/"));
    for (const char *bad : {"/t/d", "/t/d/", "/t/d/..", "/t/d/.", "/t/d/x/y", "/t/dx/a", "/t/a", ""})
        EXPECT_FALSE(SPOOLDLGisDirectlyInside(bad, "/t/d")) << bad;

    // A total of 0 gives 0 instead of a division by zero, and more received than the total, 5 of
    // 4, gives 0 as well. The result is rounded down: 50 of 60 million is 83.3 and gives 83.
    EXPECT_EQ(SPOOLDLGpercent(0, 0), 0);
    EXPECT_EQ(SPOOLDLGpercent(5, 4), 0);
    EXPECT_EQ(SPOOLDLGpercent(50000000, 60000000), 83);  // x 100 is past 32 bits
    EXPECT_EQ(SPOOLDLGpercent(3000000000u, 4000000000u), 75);
    EXPECT_EQ(SPOOLDLGpercent(4000000000u, 4000000000u), 100);
}

TEST(SpoolFiles, IconsAndSensitivityByKind)
{
    std::string spool = "{\"a.log\":" + fileEntry("l", "1") + ",\"b.ps\":" + fileEntry("p", "2") + ",\"c.txt\":" +
                        fileEntry("t", "3") + ",\"d.bin\":" + fileEntry("b", "4") + ",\"e.xyz\":" +
                        fileEntry("x", "5", 86400) + "}";
    Fixture f(spool);
    // The same five files under both values of the setting. Of the five, the icon and the buttons
    // change just for d.bin, of kind "b".
    for (int disable : {0, 1}) {
        SCOPED_TRACE(disable);
        XDESKSETget()->DisableHandlingNonPrintableFiles = disable;
        GtkWidget *dlg = RunServerFilesDialog(NULL);
        ASSERT_NE(dlg, nullptr);
        EXPECT_EQ(SPOOLDLGgetState(), SPOOLDLG_IDLE);
        EXPECT_EQ(RunServerFilesDialog(NULL), nullptr);  // one at a time
        EXPECT_EQ(RunProxyFilesDialog(NULL), nullptr);
        EXPECT_EQ(gtk_window_get_title(GTK_WINDOW(dlg)), "Tolvar Connection Server - Server Files - " + kProxyString);
        const char *bIcon = disable ? "iconPrintFileNo" : "iconPrintFileMaybe";
        std::vector<std::pair<std::string, std::string>> icons = {{"a.log", "iconPrintFileYes"},
                                                                  {"b.ps", "iconPrintFileYes"},
                                                                  {"c.txt", "iconPrintFileYes"},
                                                                  {"d.bin", bIcon},
                                                                  {"e.xyz", "iconPrintFileNo"}};
        GtkTreeModel *m = gtk_tree_view_get_model(listOf(dlg));
        GtkTreeIter it;
        size_t i = 0;
        for (gboolean ok = gtk_tree_model_get_iter_first(m, &it); ok; ok = gtk_tree_model_iter_next(m, &it), i++) {
            gchar *name = NULL, *date = NULL;
            GdkPixbuf *icon = NULL;
            guint size = 0;
            // Model columns: 1 the icon, 2 the name, 3 the date, 4 the size. The strings and the
            // pixbuf come with a reference or copy of their own, which is given back at the end of
            // the row.
            gtk_tree_model_get(m, &it, 1, &icon, 2, &name, 3, &date, 4, &size, -1);
            ASSERT_LT(i, icons.size());
            EXPECT_EQ(name, icons[i].first);
            // Compares pointers: the dialog keeps its pixbufs as object data under these names,
            // and a row must use that very object.
            EXPECT_EQ(icon, g_object_get_data(G_OBJECT(dlg), icons[i].second.c_str())) << name;
            EXPECT_EQ(size, 1u);
            // 24 characters is the length of a ctime text without its line break. Checking the
            // length alone keeps the test independent of the time zone.
            EXPECT_EQ(strlen(date), 24u) << date;
            g_free(name);
            g_free(date);
            if (icon)
                g_object_unref(icon);
        }
        EXPECT_EQ(i, icons.size());
        // Delete needs any selection, Save and Print need all selected files to be printable, and
        // Open needs exactly one such file. So a.log with b.ps can be saved but not opened, and
        // adding e.xyz to a.log turns saving off too.
        struct {
            std::vector<std::string> rows;
            bool del, save, open;
        } cases[] = {
            {{}, false, false, false},
            {{"a.log"}, true, true, true},
            {{"d.bin"}, true, !disable, !disable},
            {{"e.xyz"}, true, false, false},
            {{"a.log", "b.ps"}, true, true, false},
            {{"a.log", "e.xyz"}, true, false, false},
        };
        for (auto &c : cases) {
            selectNames(dlg, c.rows);
            std::string what = c.rows.empty() ? "none" : c.rows[0] + "+" + std::to_string(c.rows.size());
            for (const char *n : {"btnDelete", "rbtnFormatAuto", "rbtnFormatBinary", "rbtnFormatASCII"})
                EXPECT_EQ(sensitive(dlg, n), c.del) << what << " " << n;
            for (const char *n : {"btnSave", "mnuSave", "btnPrint", "mnuPrint", "lblPrintCommand", "edtPrintCommand"})
                EXPECT_EQ(sensitive(dlg, n), c.save) << what << " " << n;
            EXPECT_EQ(sensitive(dlg, "btnOpen"), c.open) << what;
            EXPECT_EQ(sensitive(dlg, "mnuOpen"), c.open) << what;
            // The menu's Delete stays sensitive in all these cases, unlike the button, even with
            // nothing selected.
            EXPECT_TRUE(sensitive(dlg, "mnuDelete"));
        }
        click(dlg, "btnClose");
        spin(50);
        EXPECT_EQ(SPOOLDLGgetDialog(), nullptr);
        EXPECT_EQ(SPOOLDLGgetState(), SPOOLDLG_NONE);
    }
    // only listings were asked for
    EXPECT_EQ(f.count(21, 2), 0u);
    EXPECT_EQ(f.count(21, 4), 0u);
    // One listing for each of the two passes: the second RunServerFilesDialog, refused while the
    // first was open, sent no request.
    EXPECT_EQ(f.count(21, 1), 2u);
}

// Sizes past 2^31 bytes, as listed: shown as the number and sorted as numbers.
TEST(SpoolFiles, LargeSizesShowAndSortAsListed)
{
    // The sizes straddle the signed limit: 2147483648 is 2^31 and 4294967295 is 2^32 - 1. Held as
    // signed 32-bit numbers they would show as negative and sort before 5; sorted as text,
    // 2147483648 would also come before 5.
    Fixture f("{\"big.ps\":{\"kind\":\"p\",\"size\":3000000000},\"small.ps\":{\"kind\":\"p\",\"size\":5},"
              "\"top.ps\":{\"kind\":\"p\",\"size\":4294967295},\"mid.ps\":{\"kind\":\"p\",\"size\":2147483648}}");
    GtkWidget *dlg = RunServerFilesDialog(NULL);
    ASSERT_NE(dlg, nullptr);
    GtkTreeView *view = listOf(dlg);
    // Index 2 counts the columns of the view, not of the model, where the size is column 4.
    GtkTreeViewColumn *sizeCol = gtk_tree_view_get_column(view, 2);
    ASSERT_NE(sizeCol, nullptr);
    GtkCellRenderer *cell = NULL;
    {
        GList *cells = gtk_tree_view_column_get_cell_renderers(sizeCol);
        ASSERT_NE(cells, nullptr);
        cell = GTK_CELL_RENDERER(cells->data);
        // Frees the list alone; the renderer in cell remains the column's and is used by rows
        // below.
        g_list_free(cells);
    }
    auto rows = [&] {
        std::vector<std::string> out;
        GtkTreeModel *m = gtk_tree_view_get_model(view);
        GtkTreeIter it;
        for (gboolean ok = gtk_tree_model_get_iter_first(m, &it); ok; ok = gtk_tree_model_iter_next(m, &it)) {
            // Loads this row's values into the shared renderer, so that its "text" property is
            // what the row would display. Without this call the property would hold whatever row
            // was handled last.
            gtk_tree_view_column_cell_set_cell_data(sizeCol, m, &it, FALSE, FALSE);
            gchar *shown = NULL, *name = NULL;
            g_object_get(cell, "text", &shown, NULL);
            gtk_tree_model_get(m, &it, 2, &name, -1);
            out.push_back(std::string(name) + "=" + (shown ? shown : ""));
            g_free(shown);
            g_free(name);
        }
        return out;
    };
    gtk_tree_view_column_clicked(sizeCol);
    spin(20);
    std::vector<std::string> sorted = rows();
    if (!sorted.empty() && sorted[0] != "small.ps=5") {  // the first click may sort descending
        gtk_tree_view_column_clicked(sizeCol);
        spin(20);
        sorted = rows();
    }
    EXPECT_EQ(sorted, (std::vector<std::string>{"small.ps=5", "mid.ps=2147483648", "big.ps=3000000000",
                                                "top.ps=4294967295"}));
    click(dlg, "btnClose");
    spin(30);
}

TEST(SpoolFiles, PrintCommandsFailuresAndCopiesGone)
{
    std::string spool = "{\"a.log\":" + fileEntry("l", "A\\r\\n") + ",\"b.ps\":" + fileEntry("p", "%!PS") + "}";
    Fixture f(spool);
    std::string tmpDir = CONFIGgetUserTempDir();
    // The rows depend on their order, since a typed command becomes the stored one. An empty entry
    // prints with lpr and leaves the store alone, which is why that row still expects the
    // preceding "x%files%".
    struct {
        const char *typed;
        int status;
        const char *out;
        std::vector<std::string> argv;  // with {a} {b} for the local copies
        const char *stored;             // the stored command afterwards
        const char *message;            // the box, or NULL
    } rows[] = {
        {"lpr %files%", 0, NULL, {"lpr", "{a}", "{b}"}, "lpr %files%", NULL},
        {"a b c %files% d", 0, NULL, {"a", "b", "c", "{a}", "{b}", "d"}, "a b c %files% d", NULL},
        {"prog", 0, NULL, {"prog", "{a}", "{b}"}, "prog", NULL},
        {"x%files%", 0, NULL, {"x", "{a}", "{b}"}, "x%files%", NULL},
        {"", 0, NULL, {"lpr", "{a}", "{b}"}, "x%files%", NULL},
        {"prog", 1, NULL, {"prog", "{a}", "{b}"}, "prog", "Print command failed with exit status 1"},
        {"prog", 2, "first\nerr 100%s\n", {"prog", "{a}", "{b}"}, "prog", "err 100%s"},
        {"no-such-program-here %files%", 0, NULL, {}, "no-such-program-here %files%", "Print command failed with exit status -2"},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.typed);
        // The print programs append to these files, so what the previous row left must go first.
        // For the command that cannot be started, the absent argv file reads as an empty string.
        unlink(f.tmp.file("argv").c_str());
        unlink(f.tmp.file("printed").c_str());
        harness::write_file(f.tmp.file("status"), std::to_string(r.status) + "\n");
        if (r.out)
            harness::write_file(f.tmp.file("out"), r.out);
        else
            unlink(f.tmp.file("out").c_str());
        GtkWidget *dlg = RunServerFilesDialog(NULL);
        ASSERT_NE(dlg, nullptr);
        selectNames(dlg, {"a.log", "b.ps"});
        gtk_entry_set_text(GTK_ENTRY(lookup_widget(dlg, "edtPrintCommand")), r.typed);
        BoxAnswerer boxes;
        click(dlg, "btnPrint");
        // The click has only begun the work: the download and the print program follow from the
        // main loop, which spinUntil runs.
        EXPECT_EQ(SPOOLDLGgetState(), SPOOLDLG_PRINTING);
        EXPECT_TRUE(spinUntil(idle));
        spin(100);
        std::string want;
        // Turns the placeholders into the local copies' paths, one argument a line as the script
        // logs them, and ends with the "--" line if a program ran at all.
        for (auto &w : r.argv)
            want += (w == "{a}" ? tmpDir + "/a.log" : w == "{b}" ? tmpDir + "/b.ps" : w) + "\n";
        if (!r.argv.empty())
            want += "--\n";
        EXPECT_EQ(harness::read_file(f.tmp.file("argv")), want);
        if (!r.argv.empty()) {
            EXPECT_EQ(harness::read_file(f.tmp.file("printed")), "A\n%!PS");  // Auto: 'l' converted
        }
        EXPECT_TRUE(dirEntries(tmpDir).empty()) << dirEntries(tmpDir).size();
        EXPECT_STREQ(GUIgetDefaultPrintCommand(), r.stored);
        // When the program printed something, the last line of its output is the message, with
        // "100%s" shown as it stands and not used as a format. With no output the box gives the
        // exit status, and -2 for a command that could not be started.
        if (r.message) {
            ASSERT_EQ(boxes.texts.size(), 1u);
            EXPECT_EQ(boxes.texts[0], r.message);
        } else {
            EXPECT_TRUE(boxes.texts.empty());
        }
        EXPECT_EQ(SPOOLDLGgetState(), SPOOLDLG_IDLE);
        click(dlg, "btnClose");
        spin(30);
    }
    // the stored command survives the client settings being saved after the run
    ASSERT_EQ(SETTINGSsave(), 1);
    XFlushAllProfiles();
    EXPECT_STREQ(GUIgetDefaultPrintCommand(), "no-such-program-here %files%");
}

TEST(SpoolFiles, SaveFormatsOneAndSeveral)
{
    // The doubled backslashes leave \r\n as escapes in the JSON, so the server holds CR LF line
    // ends and a conversion shows up as plain LF.
    std::string body = "x\\r\\ny\\r\\n";
    std::string spool = "{\"a.log\":" + fileEntry("l", body) + ",\"b.ps\":" + fileEntry("p", body) + ",\"c.txt\":" +
                        fileEntry("t", body) + "}";
    Fixture f(spool);
    harness::TempDir target;
    // Binary keeps the bytes and ASCII turns CR LF into LF for any kind. Auto decides by kind: the
    // "l" and "t" files are converted, the "p" file is kept.
    struct {
        const char *radio;
        std::vector<std::string> names;
        std::vector<std::string> contents;
    } rows[] = {
        {"rbtnFormatBinary", {"b.ps"}, {"x\r\ny\r\n"}},
        {"rbtnFormatASCII", {"b.ps"}, {"x\ny\n"}},
        {"rbtnFormatAuto", {"a.log", "b.ps", "c.txt"}, {"x\ny\n", "x\r\ny\r\n", "x\ny\n"}},
        {"rbtnFormatBinary", {"a.log", "b.ps", "c.txt"}, {"x\r\ny\r\n", "x\r\ny\r\n", "x\r\ny\r\n"}},
    };
    // The partial file a killed download left in each folder: gone once the next one is saved there.
    pid_t gone = fork();
    // The child exists for its process number alone. _exit skips the exit handlers and buffers
    // inherited from the parent, which would otherwise act on the shared X connection.
    if (gone == 0)
        _exit(0);
    // Once the child is reaped its number names no running process, so a partial file carrying it
    // counts as left behind.
    ASSERT_EQ(waitpid(gone, NULL, 0), gone);
    int n = 0;
    for (auto &r : rows) {
        SCOPED_TRACE(std::string(r.radio) + " " + std::to_string(r.names.size()));
        std::string dir = target.file("d" + std::to_string(n++));
        mkdir(dir.c_str(), 0700);
        ASSERT_TRUE(harness::write_file(dir + "/.tvmxc" + std::to_string(gone) + ".0~", "cut"));
        GtkWidget *dlg = RunServerFilesDialog(NULL);
        ASSERT_NE(dlg, nullptr);
        selectNames(dlg, r.names);
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(lookup_widget(dlg, r.radio)), TRUE);
        click(dlg, "btnSave");
        EXPECT_EQ(SPOOLDLGgetState(), SPOOLDLG_CHOOSING);
        GtkWidget *sel = NULL;
        ASSERT_TRUE(spinUntil([&] { return (sel = topLevel("FileSelection")) != NULL; }, 5000));
        EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(sel)),
                     r.names.size() == 1 ? "Save File As" : "Save Files To Directory");
        // One file is saved under a full path that may rename it. For several, a directory is
        // chosen, with the trailing slash marking it as one, and each file keeps its own name in
        // it.
        std::string chosen = r.names.size() == 1 ? dir + "/saved.ps" : dir + "/";
        gtk_file_selection_set_filename(GTK_FILE_SELECTION(sel), chosen.c_str());
        gtk_button_clicked(GTK_BUTTON(GTK_FILE_SELECTION(sel)->ok_button));
        EXPECT_TRUE(spinUntil(idle));
        spin(50);
        EXPECT_EQ(topLevel("FileSelection"), nullptr);
        if (r.names.size() == 1) {
            EXPECT_EQ(harness::read_file(dir + "/saved.ps"), r.contents[0]);
        } else {
            for (size_t i = 0; i < r.names.size(); i++)
                EXPECT_EQ(harness::read_file(dir + "/" + r.names[i]), r.contents[i]) << r.names[i];
        }
        // An exact count also shows that the planted partial file has gone and that the download
        // left none of its own.
        EXPECT_EQ(dirEntries(dir).size(), r.names.size() == 1 ? 1u : r.names.size());
        click(dlg, "btnClose");
        spin(30);
    }
    // Cancel in the chooser: nothing asked for, back to idle.
    size_t sends = f.count(21, 4);
    // One send request for each of the four rows, also for those with three files: a selection is
    // fetched as one transfer.
    EXPECT_EQ(sends, 4u);
    GtkWidget *dlg = RunServerFilesDialog(NULL);
    ASSERT_NE(dlg, nullptr);
    selectNames(dlg, {"b.ps"});
    click(dlg, "btnSave");
    GtkWidget *sel = NULL;
    ASSERT_TRUE(spinUntil([&] { return (sel = topLevel("FileSelection")) != NULL; }, 5000));
    gtk_button_clicked(GTK_BUTTON(GTK_FILE_SELECTION(sel)->cancel_button));
    spin(50);
    EXPECT_EQ(SPOOLDLGgetState(), SPOOLDLG_IDLE);
    EXPECT_EQ(f.count(21, 4), sends);  // no further send request
}

TEST(SpoolFiles, OpenKeepsOnlyWhatTheViewerSaved)
{
    std::string spool = "{\"a.log\":" + fileEntry("l", "hello\\r\\n") + "}";
    Fixture f(spool);
    std::string tmpDir = CONFIGgetUserTempDir();
    // Closed as it is (2): the copy goes; edited and saved (4): the saved copy stays.
    for (bool keep : {false, true}) {
        SCOPED_TRACE(keep);
        GtkWidget *dlg = RunServerFilesDialog(NULL);
        ASSERT_NE(dlg, nullptr);
        selectNames(dlg, {"a.log"});
        std::vector<Viewer::Seen> viewed;
        {
            // Its scope ends before the checks, so the thread is joined by then. The windows seen
            // are copied out first, while the object still exists.
            Viewer viewer(tmpDir, keep);
            click(dlg, "btnOpen");
            EXPECT_TRUE(spinUntil(idle, 60000));
            viewed = viewer.got();
        }
        ASSERT_EQ(viewed.size(), 1u);
        EXPECT_EQ(viewed[0].title, "Text File Editor - a.log");
        EXPECT_EQ(viewed[0].onDisk, "hello\n");  // the copy in the temporary directory
        EXPECT_EQ(viewed[0].text, "hello\n");
        // The comparison with keep covers both passes: the copy must be gone when nothing was
        // saved and still there when it was.
        EXPECT_EQ(access((tmpDir + "/a.log").c_str(), F_OK) == 0, keep);
        if (keep) {
            EXPECT_EQ(harness::read_file(tmpDir + "/a.log"), "hello\n!");
        }
        unlink((tmpDir + "/a.log").c_str());
        click(dlg, "btnClose");
        spin(30);
    }
}

// A file whose local copy cannot be made (a name over the file system's limit, a write cut
// short by a full disk) is named in one box before the rest is printed, saved or opened; no
// part of a cut copy is left or used.
TEST(SpoolFiles, FilesNotWrittenAreNamedAndNoPartOfOneIsUsed)
{
    // With ".ps" the name is 303 bytes, over the 255 that common Linux file systems allow, so
    // creating the file fails with ENAMETOOLONG. The box shows just its first 80 characters and
    // "...".
    const std::string longName = std::string(300, 'N') + ".ps";
    std::string spool = "{\"a.log\":" + fileEntry("l", "A") + "," + harness::json_text(longName) + ":" +
                        fileEntry("p", "L") + ",\"big.ps\":" + fileEntry("p", std::string(20000, 'x')) + "}";
    Fixture f(spool);
    std::string tmpDir = CONFIGgetUserTempDir();
    harness::write_file(f.tmp.file("status"), "0\n");
    harness::TempDir target;
    const std::string shownLong = std::string(80, 'N') + "...: " + g_strerror(ENAMETOOLONG) + "\n";
    const std::string shownBig = std::string("big.ps: ") + g_strerror(EFBIG) + "\n";
    struct {
        const char *button;
        const char *printed;              // Print: the print program's arguments
        std::vector<std::string> viewed;  // Open: the titles shown
        std::vector<std::string> saved;   // Save: the files in the chosen folder
    } rows[] = {
        {"btnPrint", "a.log", {}, {}},
        {"btnSave", NULL, {}, {"a.log"}},
        {"btnOpen", NULL, {"Text File Editor - a.log"}, {}},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.button);
        unlink(f.tmp.file("argv").c_str());
        GtkWidget *dlg = RunServerFilesDialog(NULL);
        ASSERT_NE(dlg, nullptr);
        // Matches by prefix, so that "NNNN" picks the long name; the count of 3 makes sure that no
        // file was missed.
        ASSERT_EQ(selectNames(dlg, {"a.log", "big.ps", "NNNN"}, true), 3);
        std::vector<Viewer::Seen> viewed;
        std::vector<std::string> boxes;
        // a full disk, as writes see it: a local file stops at 8192 bytes
        struct rlimit old;
        getrlimit(RLIMIT_FSIZE, &old);
        struct rlimit small = old;
        small.rlim_cur = 8192;
        // A write past the limit raises SIGXFSZ, whose default action ends the process. Ignored,
        // the write fails with EFBIG instead, which is the error the box must show for big.ps:
        // 20000 bytes against 8192. The signal is therefore ignored before the limit is set and
        // restored after it is lifted.
        void (*oldXfsz)(int) = signal(SIGXFSZ, SIG_IGN);
        setrlimit(RLIMIT_FSIZE, &small);
        {
            BoxAnswerer answer;
            Viewer viewer(tmpDir);
            click(dlg, r.button);
            if (!strcmp(r.button, "btnSave")) {
                GtkWidget *sel = NULL;
                ASSERT_TRUE(spinUntil([&] { return (sel = topLevel("FileSelection")) != NULL; }, 5000));
                gtk_file_selection_set_filename(GTK_FILE_SELECTION(sel), (target.path() + "/").c_str());
                gtk_button_clicked(GTK_BUTTON(GTK_FILE_SELECTION(sel)->ok_button));
            }
            EXPECT_TRUE(spinUntil(idle, 60000));
            // Gives a second box the time to appear, which would break the count of exactly one
            // below.
            spin(100);
            viewed = viewer.got();
            boxes = answer.texts;
        }
        setrlimit(RLIMIT_FSIZE, &old);
        signal(SIGXFSZ, oldXfsz);
        EXPECT_EQ(boxes.size(), 1u) << ::testing::PrintToString(boxes);
        std::string box = boxes.empty() ? "" : boxes[0];
        EXPECT_EQ(box.rfind("These files could not be written to the local folder:\n", 0), 0u) << box;
        EXPECT_NE(box.find(shownLong), std::string::npos) << box;
        EXPECT_NE(box.find(shownBig), std::string::npos) << box;
        // The print program ran once with a.log alone; on the Save and Open rows it did not run,
        // and the removed argv file reads as empty.
        EXPECT_EQ(harness::read_file(f.tmp.file("argv")),
                  r.printed ? "lpr\n" + tmpDir + "/" + r.printed + "\n--\n" : std::string());
        std::vector<std::string> titles;
        for (auto &v : viewed)
            titles.push_back(v.title);
        EXPECT_EQ(titles, r.viewed);
        std::vector<std::string> saved = dirEntries(target.path());
        EXPECT_EQ(saved, r.saved);
        for (auto &e : saved)
            unlink((target.path() + "/" + e).c_str());
        EXPECT_EQ(dirEntries(tmpDir), std::vector<std::string>{});
        click(dlg, "btnClose");
        spin(30);
    }
}

TEST(SpoolFiles, ProgressRisesToTheEndAndCancelRemovesThePart)
{
    // 64 shifted by 20 bits is 67108864 bytes, the number the "received" label must end on.
    const unsigned big = 64u << 20;
    // Bytes that are not text: the viewer refuses the whole file at once with its box.
    std::string spool = "{\"big.log\":{\"kind\":\"p\",\"size\":" + std::to_string(big) + ",\"fill\":\"\\u00ff\"}}";
    Fixture f(spool);
    std::string tmpDir = CONFIGgetUserTempDir();
    XDESKSETget()->ShowPrintingProgress = 1;
    {
        GtkWidget *dlg = RunServerFilesDialog(NULL);
        ASSERT_NE(dlg, nullptr);
        selectNames(dlg, {"big.log"});
        Viewer viewer(tmpDir);
        click(dlg, "btnOpen");
        GtkWidget *prog = topLevel("dlg_spool_files_progress");
        ASSERT_NE(prog, nullptr);
        EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(prog)), "Receiving file(s) from server...");
        std::vector<int> seen;
        std::string lastReceived;
        // Gives the signal handler, which cannot capture, access to the locals. They outlive the
        // progress window's label, whose changes stop when the transfer ends.
        struct Rec {
            std::vector<int> *seen;
            std::string *last;
            GtkWidget *received;
        } rec = {&seen, &lastReceived, lookup_widget(prog, "lbl_received")};
        g_signal_connect(lookup_widget(prog, "lbl_percent"), "notify::label",
                         G_CALLBACK(+[](GObject *l, GParamSpec *, gpointer d) {
                             Rec *r = (Rec *)d;
                             // atoi stops at the percent sign, so "37%" is recorded as 37.
                             r->seen->push_back(atoi(gtk_label_get_text(GTK_LABEL(l))));
                             *r->last = gtk_label_get_text(GTK_LABEL(r->received));
                         }),
                         &rec);
        EXPECT_TRUE(spinUntil(idle, 90000));
        ASSERT_FALSE(seen.empty());
        for (size_t i = 1; i < seen.size(); i++)
            ASSERT_LE(seen[i - 1], seen[i]) << i;
        EXPECT_EQ(seen.back(), 100);
        // This label is copied at each change of the percentage, so the check also asks that the
        // byte count be updated before the percentage reaches 100.
        EXPECT_EQ(lastReceived, "67108864 of 67108864 bytes");
        EXPECT_EQ(topLevel("dlg_spool_files_progress"), nullptr);
        std::vector<Viewer::Seen> viewed = viewer.got();
        ASSERT_EQ(viewed.size(), 1u);
        EXPECT_EQ(viewed[0].text, MESGWarnFileCannotOpen + tmpDir + "/big.log\n" + MESGWarnFileIsNotText);
        EXPECT_EQ(viewed[0].onDisk, std::to_string(big));  // handed over whole
        EXPECT_TRUE(dirEntries(tmpDir).empty());
        click(dlg, "btnClose");
        spin(30);
    }
    {
        // Cancel during a stall inside the body.
        f.pm->set("{\"spool\":{\"big.log\":{\"kind\":\"p\",\"size\":8000000,\"stall_at\":3000000,\"stall\":4}}}");
        GtkWidget *dlg = RunServerFilesDialog(NULL);
        ASSERT_NE(dlg, nullptr);
        selectNames(dlg, {"big.log"});
        Viewer viewer(tmpDir);
        click(dlg, "btnOpen");
        GtkWidget *prog = topLevel("dlg_spool_files_progress");
        ASSERT_NE(prog, nullptr);
        GtkWidget *recv = lookup_widget(prog, "lbl_received");
        ASSERT_TRUE(spinUntil([&] { return !strcmp(gtk_label_get_text(GTK_LABEL(recv)), "3000000 of 8000000 bytes"); },
                              20000));
        EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(lookup_widget(prog, "lbl_percent"))), "37%");
        // The part so far is under a temporary name: nothing under the file's own before its end.
        EXPECT_NE(access((tmpDir + "/big.log").c_str(), F_OK), 0);
        std::vector<std::string> part = dirEntries(tmpDir);
        EXPECT_TRUE(part.size() == 1 && part[0].rfind(".tvmxc", 0) == 0) << (part.empty() ? "" : part[0]);
        gtk_button_clicked(GTK_BUTTON(lookup_widget(prog, "btn_cancel")));
        spin(50);
        EXPECT_FALSE(SPOOLIsRunning());
        EXPECT_EQ(SPOOLDLGgetState(), SPOOLDLG_IDLE);
        EXPECT_EQ(topLevel("dlg_spool_files_progress"), nullptr);
        EXPECT_TRUE(dirEntries(tmpDir).empty());
        // Leaves time for anything still on its way from the cancelled transfer; the viewer must
        // not open after all.
        spin(300);
        EXPECT_TRUE(viewer.got().empty());
        click(dlg, "btnClose");
        spin(30);
    }
    {
        // Off: no progress dialog.
        XDESKSETget()->ShowPrintingProgress = 0;
        f.pm->set("{\"spool\":{\"big.log\":{\"kind\":\"p\",\"body\":\"abc\"}}}");
        GtkWidget *dlg = RunServerFilesDialog(NULL);
        ASSERT_NE(dlg, nullptr);
        selectNames(dlg, {"big.log"});
        Viewer viewer(tmpDir);
        click(dlg, "btnOpen");
        EXPECT_EQ(topLevel("dlg_spool_files_progress"), nullptr);
        EXPECT_TRUE(spinUntil(idle, 60000));
        ASSERT_EQ(viewer.got().size(), 1u);
        EXPECT_EQ(viewer.got()[0].text, "abc");
        click(dlg, "btnClose");
        spin(30);
    }
}

// A copy left in the program's own temporary folder (a broken download's part, another
// session's job) is overwritten by a print's copy without a question: the job is printed as
// the server has it, automatically or by the dialog's Print.
TEST(SpoolFiles, OwnTemporaryCopiesOverwrittenWithoutAQuestion)
{
    for (int automatic = 1; automatic >= 0; automatic--) {
        SCOPED_TRACE(automatic ? "automatic" : "Print");
        Fixture f("{\"report.ps\":" + fileEntry("p", "NEW") + "}");
        std::string tmpDir = CONFIGgetUserTempDir();
        // No dialog or download has run yet in this fixture, so the folder may not exist and is
        // made before the old copy is planted.
        ASSERT_EQ(0, g_mkdir_with_parents(tmpDir.c_str(), 0700));
        harness::write_file(tmpDir + "/report.ps", "OLD PART");
        harness::write_file(f.tmp.file("status"), "0\n");
        // A question about overwriting would be answered and recorded here, and the check that
        // texts is empty would then fail.
        BoxAnswerer no("btnSecond");
        if (automatic) {
            XDESKSETget()->PromptWhenDone = 2;
            notify_server_files_available(NULL);
        } else {
            GtkWidget *dlg = RunServerFilesDialog(NULL);
            ASSERT_NE(dlg, nullptr);
            selectNames(dlg, {"report.ps"});
            click(dlg, "btnPrint");
        }
        EXPECT_TRUE(spinUntil(idle));
        EXPECT_EQ(harness::read_file(f.tmp.file("printed")), "NEW");
        EXPECT_EQ((std::vector<std::string>{}), no.texts);
        EXPECT_TRUE(dirEntries(tmpDir).empty());
        if (SPOOLDLGgetDialog())
            click(SPOOLDLGgetDialog(), "btnClose");
        spin(30);
    }
}

TEST(SpoolFiles, AutomaticModes)
{
    // The pause of one second after the first byte keeps the automatic print under way long enough
    // to see the PRINTING state and to have a second dialog refused.
    std::string spool = "{\"a.ps\":{\"kind\":\"p\",\"size\":3,\"fill\":\"P\",\"stall_at\":1,\"stall\":1},\"z.bin\":" +
                        fileEntry("x", "Z") + "}";
    Fixture f(spool);
    std::string tmpDir = CONFIGgetUserTempDir();
    harness::write_file(f.tmp.file("status"), "0\n");
    // 0: nothing at all
    XDESKSETget()->PromptWhenDone = 0;
    size_t before = f.served().size();
    notify_server_files_available(NULL);
    spin(100);
    EXPECT_EQ(f.served().size(), before);
    // 2: every listed file printed, no dialog; a dialog asked for meanwhile is refused
    XDESKSETget()->PromptWhenDone = 2;
    notify_server_files_available(NULL);
    EXPECT_EQ(SPOOLDLGgetState(), SPOOLDLG_PRINTING);
    EXPECT_EQ(SPOOLDLGgetDialog(), nullptr);
    EXPECT_EQ(RunServerFilesDialog(NULL), nullptr);
    EXPECT_TRUE(spinUntil(idle));
    EXPECT_EQ(SPOOLDLGgetState(), SPOOLDLG_NONE);
    // z.bin is printed too, although its kind makes it unprintable in the dialog: here the
    // printable a.ps started the run, and the run takes the whole list.
    EXPECT_EQ(harness::read_file(f.tmp.file("argv")), "lpr\n" + tmpDir + "/a.ps\n" + tmpDir + "/z.bin\n--\n");
    EXPECT_TRUE(dirEntries(tmpDir).empty());
    // 1: the list opens; a second signal refreshes it keeping the selection
    XDESKSETget()->PromptWhenDone = 1;
    notify_server_files_available(NULL);
    GtkWidget *dlg = SPOOLDLGgetDialog();
    ASSERT_NE(dlg, nullptr);
    selectNames(dlg, {"z.bin"});
    // The same dialog is kept and its list loaded again. The row count and the insensitive Print
    // button together show that the selection is still z.bin.
    notify_server_files_available(NULL);
    EXPECT_EQ(SPOOLDLGgetDialog(), dlg);
    GtkTreeSelection *sel = gtk_tree_view_get_selection(listOf(dlg));
    EXPECT_EQ(gtk_tree_selection_count_selected_rows(sel), 1);
    EXPECT_FALSE(sensitive(dlg, "btnPrint"));  // z.bin is the one selected
    click(dlg, "btnClose");
    spin(30);
    // 2 with nothing printable: the dialog opens instead
    unlink(f.tmp.file("argv").c_str());
    XDESKSETget()->PromptWhenDone = 2;
    // Deletes a.ps through the dialog, which leaves z.bin alone on the server. With no printable
    // file, mode 2 opens the list in place of printing.
    dlg = RunServerFilesDialog(NULL);
    selectNames(dlg, {"a.ps"});
    BoxAnswerer yes("btnSecond");
    click(dlg, "btnDelete");
    spin(50);
    click(dlg, "btnClose");
    notify_server_files_available(NULL);
    EXPECT_NE(SPOOLDLGgetDialog(), nullptr);
    EXPECT_EQ(SPOOLDLGgetState(), SPOOLDLG_IDLE);
    EXPECT_EQ(harness::read_file(f.tmp.file("argv")), "");
}

TEST(SpoolFiles, DeleteGoesOnAfterAFailureAndHostileNames)
{
    std::string spool = "{\"../x\":" + fileEntry("p", "1") + ",\"/abs\":" + fileEntry("p", "2") + ",\"a<b>&c\":" +
                        fileEntry("p", "3") + ",\"keep\":" + fileEntry("p", "4") + "}";
    Fixture f(spool);
    std::string tmpDir = CONFIGgetUserTempDir();
    harness::write_file(f.tmp.file("status"), "0\n");
    GtkWidget *dlg = RunServerFilesDialog(NULL);
    ASSERT_NE(dlg, nullptr);
    // the names are plain text
    selectNames(dlg, {"../x", "/abs", "a<b>&c"});
    EXPECT_EQ(gtk_tree_selection_count_selected_rows(gtk_tree_view_get_selection(listOf(dlg))), 3);
    click(dlg, "btnPrint");
    EXPECT_TRUE(spinUntil(idle));
    // "../x" and "/abs" are stored under their last component inside the temporary directory, so
    // neither can name a place outside it. The "<", ">" and "&" reach the print program unchanged.
    EXPECT_EQ(harness::read_file(f.tmp.file("argv")),
              "lpr\n" + tmpDir + "/x\n" + tmpDir + "/abs\n" + tmpDir + "/a<b>&c\n--\n");
    EXPECT_EQ(harness::read_file(f.tmp.file("printed")), "123");
    EXPECT_TRUE(dirEntries(tmpDir).empty());
    // No to the question: nothing deleted
    {
        BoxAnswerer no("btnThird");
        selectNames(dlg, {"/abs"});
        click(dlg, "btnDelete");
        ASSERT_EQ(no.texts.size(), 1u);
        EXPECT_EQ(no.texts[0], "Are you sure that you want to delete the file(s)?");
    }
    EXPECT_EQ(f.count(21, 2), 0u);
    // Yes: the missing one fails with its message and the next is still deleted
    {
        BoxAnswerer yes("btnSecond");
        selectNames(dlg, {"/abs", "a<b>&c"});
        // another client deletes "/abs" first
        f.pm->set("{\"spool\":{\"../x\":" + fileEntry("p", "1") + ",\"a<b>&c\":" + fileEntry("p", "3") +
                  ",\"keep\":" + fileEntry("p", "4") + "}}");
        click(dlg, "btnDelete");
        // Both boxes have been answered by the time the click returns: the question with
        // "btnSecond", the error with the fallback to OK if it has no such button.
        ASSERT_EQ(yes.texts.size(), 2u);
        EXPECT_EQ(yes.texts[1], "The file does not exist on the server.");
    }
    std::vector<harness::Served> deletes = f.pm->served(21, 2);
    ASSERT_EQ(deletes.size(), 2u);
    EXPECT_EQ(deletes[0].fields, "[\"/abs\"]");
    // Status 130 is what the simulated manager returned for the missing file and what led to the
    // message above; 1 is success.
    EXPECT_EQ(deletes[0].status, 130);
    EXPECT_EQ(deletes[1].fields, "[\"a<b>&c\"]");
    EXPECT_EQ(deletes[1].status, 1);
    GtkTreeModel *m = gtk_tree_view_get_model(listOf(dlg));
    EXPECT_EQ(gtk_tree_model_iter_n_children(m, NULL), 2);  // "../x" and "keep"
    click(dlg, "btnClose");
    spin(30);
}

// A link lost at the first of five deletes is told once: no other file is tried and the
// listing is not asked again; a listing refused after the deletes is told once too. Either
// way the dialog then closes (from an idle: the Delete button's handler still runs).
TEST(SpoolFiles, DeleteTellsARefusalOnceAndClosesLater)
{
    struct Case {
        const char *name, *set, *box;
        size_t deletes;
    } cases[] = {
        {"link lost", "{\"cut\":{\"21,2\":4}}", "Connection to the server has been lost.", 1},
        {"listing refused", "{\"inject\":{\"21,1\":131}}",
         "An unrecognized error has occurred: 131.", 5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string spool = "{";
        for (int i = 0; i < 5; i++)
            spool += std::string(i ? "," : "") + "\"f" + std::to_string(i) + ".ps\":" + fileEntry("p", "x");
        Fixture f(spool + "}");
        GtkWidget *dlg = RunServerFilesDialog(NULL);
        ASSERT_NE(dlg, nullptr);
        selectNames(dlg, {"f0.ps", "f1.ps", "f2.ps", "f3.ps", "f4.ps"});
        // Set after the dialog is open, so that its first listing succeeds and the failure strikes
        // the deletes or the listing after them.
        f.pm->set(c.set);
        {
            BoxAnswerer yes("btnSecond");
            click(dlg, "btnDelete");
            // The dialog closes from the main loop and not within the click, so its end has to be
            // waited for.
            EXPECT_TRUE(spinUntil([] { return SPOOLDLGgetDialog() == nullptr; }));
            spin(100);
            EXPECT_EQ((std::vector<std::string>{"Are you sure that you want to delete the file(s)?", c.box}), yes.texts);
        }
        // One request when the link is cut, since the other four are not tried; all five when it
        // is the listing afterwards that is refused.
        EXPECT_EQ(f.pm->served(21, 2).size(), c.deletes);
        EXPECT_EQ(SPOOLDLGgetState(), SPOOLDLG_NONE);
    }
}

// Names the row cannot show as they are (not valid UTF-8, longer than the 1024 bytes a row
// shows) are asked for exactly as the server gave them: printed, kept selected across a
// refresh and deleted.
TEST(SpoolFiles, RequestsNameTheFileAsTheServerGaveIt)
{
    // A lone \xe9 byte is not valid UTF-8; the list shows U+FFFD, the bytes ef bf bd, in its
    // place. The long name has 1104 bytes, over the 1024 a row shows.
    const std::string latin = "r\xe9sum\xe9.ps", longName = std::string(1100, 'L') + "\xe9.ps";
    const std::string paren = "report (1).ps";
    std::string spool = "{" + harness::json_text(latin) + ":" + fileEntry("p", "1") + "," +
                        harness::json_text(longName) + ":" + fileEntry("p", "2") + ",\"keep\":" + fileEntry("p", "3") +
                        "," + harness::json_text(paren) + ":" + fileEntry("p", "4") + "}";
    Fixture f(spool);
    std::string tmpDir = CONFIGgetUserTempDir();
    harness::write_file(f.tmp.file("status"), "0\n");
    GtkWidget *dlg = RunServerFilesDialog(NULL);
    ASSERT_NE(dlg, nullptr);
    GtkTreeView *view = listOf(dlg);
    GtkTreeModel *m = gtk_tree_view_get_model(view);
    auto select = [&](const std::vector<std::string> &prefixes) { return selectNames(dlg, prefixes, true); };
    ASSERT_EQ(select({"r\xef\xbf\xbdsum"}), 1);
    {
        BoxAnswerer none;
        click(dlg, "btnPrint");
        EXPECT_TRUE(spinUntil(idle));
        EXPECT_EQ(none.texts, std::vector<std::string>{});
    }
    // The path handed to the print program has the server's raw bytes, not the replacement
    // characters of the row.
    EXPECT_EQ(harness::read_file(f.tmp.file("argv")), "lpr\n" + tmpDir + "/" + latin + "\n--\n");
    EXPECT_EQ(harness::read_file(f.tmp.file("printed")), "1");
    // Open shows the files whose names no typed name could have, as the viewer can show them.
    struct {
        std::string select, title, text;
    } opens[] = {{paren, "Text File Editor - " + paren, "4"},
                 {"r\xef\xbf\xbdsum", "Text File Editor - r\xef\xbf\xbdsum\xef\xbf\xbd.ps", "1"}};
    for (auto &o : opens) {
        SCOPED_TRACE(o.select);
        ASSERT_EQ(select({o.select}), 1);
        std::vector<Viewer::Seen> viewed;
        std::vector<std::string> boxes;
        {
            BoxAnswerer refused;
            Viewer viewer(tmpDir);
            click(dlg, "btnOpen");
            EXPECT_TRUE(spinUntil(idle, 60000));
            viewed = viewer.got();
            boxes = refused.texts;
        }
        EXPECT_EQ(boxes, std::vector<std::string>{});
        EXPECT_EQ(viewed.size(), 1u);
        if (viewed.size() == 1) {
            EXPECT_EQ(viewed[0].title, o.title);
            EXPECT_EQ(viewed[0].text, o.text);
        }
        EXPECT_EQ(dirEntries(tmpDir), std::vector<std::string>{});  // the copy went with the viewer
    }
    // Save proposes the name's display form in the version folder; left as it is, the copy
    // has the server's bytes.
    {
        const std::string ver = CONFIGgetUserTVMVerDir();
        ASSERT_EQ(select({"r\xef\xbf\xbdsum"}), 1);
        click(dlg, "btnSave");
        GtkWidget *sel = NULL;
        ASSERT_TRUE(spinUntil([&] { return (sel = topLevel("FileSelection")) != NULL; }, 5000));
        // The chooser proposes the displayed name with U+FFFD in it. Accepted without a change,
        // the file is stored under the raw name, as the next check reads it; the test then removes
        // it.
        EXPECT_EQ(std::string(gtk_file_selection_get_filename(GTK_FILE_SELECTION(sel))),
                  ver + "/r\xef\xbf\xbdsum\xef\xbf\xbd.ps");
        gtk_button_clicked(GTK_BUTTON(GTK_FILE_SELECTION(sel)->ok_button));
        EXPECT_TRUE(spinUntil(idle));
        EXPECT_EQ(harness::read_file(ver + "/" + latin), "1");
        unlink((ver + "/" + latin).c_str());
    }
    // A refresh keeps the row selected.
    XDESKSETget()->PromptWhenDone = 1;
    notify_server_files_available(NULL);
    GtkTreeSelection *sel = gtk_tree_view_get_selection(view);
    EXPECT_EQ(gtk_tree_selection_count_selected_rows(sel), 1);
    {
        BoxAnswerer yes("btnSecond");
        ASSERT_EQ(select({"r\xef\xbf\xbdsum", "LLLL"}), 2);
        click(dlg, "btnDelete");
        EXPECT_EQ(yes.texts.size(), 1u) << ::testing::PrintToString(yes.texts);
    }
    std::vector<harness::Served> deletes = f.pm->served(21, 2);
    ASSERT_EQ(deletes.size(), 2u);
    // Compared as a set, so the order of the two deletes does not matter. Each request carries the
    // complete original name, also the one shown cut.
    std::set<std::string> asked = {deletes[0].fields, deletes[1].fields};
    EXPECT_EQ(asked, (std::set<std::string>{"[" + harness::json_text(latin) + "]", "[" + harness::json_text(longName) + "]"}));
    EXPECT_EQ(deletes[0].status, 1);
    EXPECT_EQ(deletes[1].status, 1);
    EXPECT_EQ(gtk_tree_model_iter_n_children(m, NULL), 2);  // "keep" and the parenthesised one
    click(dlg, "btnClose");
    spin(30);
}

// F1 in the dialog: each help box (the missing help map, then the missing browser) is
// transient for the dialog.
TEST(SpoolFiles, HelpBoxesBelongToTheDialog)
{
    Fixture f("{\"a.log\":" + fileEntry("l", "1") + "}");
    GtkWidget *dlg = RunServerFilesDialog(NULL);
    ASSERT_NE(dlg, nullptr);
    // The window must be mapped before its X id is taken, since the GDK window may not exist
    // earlier and a key could not reach it.
    ASSERT_TRUE(spinUntil([&] { return dlg->window && GTK_WIDGET_MAPPED(dlg); }));
    unsigned long id = GDK_WINDOW_XID(dlg->window);
    std::vector<std::string> transient;
    std::atomic<bool> done(false);
    // Key input and hook waits block, and the GUI answers them only while the main thread runs
    // GTK, so they are done in a thread. The id was taken beforehand, so the thread touches no GTK
    // object.
    std::thread t([&] {
        harness::key_in(id, "F1");
        for (int i = 0; i < 2; i++) {
            harness::HookWidget w;
            if (!guienv::hook->wait_widget("lblMessage", &w, "", 15000))
                break;
            transient.push_back(harness::xprop(w.window, "WM_TRANSIENT_FOR"));
            harness::key_in(w.window, "Return");
            // Waits for the first box to go, or the second round could find the same box again.
            guienv::hook->wait_gone("lblMessage");
        }
        // Set on the early exit as well, so the main thread does not wait its full minute.
        // transient is read after the join, which makes its plain vector sufficient.
        done = true;
    });
    EXPECT_TRUE(spinUntil([&] { return done.load(); }, 60000));
    t.join();
    ASSERT_EQ(transient.size(), 2u);
    char want[64];
    // xprop prints the owner's id in hexadecimal, so the wanted text uses the same form.
    snprintf(want, sizeof want, "window id # 0x%lx", id);
    for (const std::string &line : transient)
        EXPECT_NE(line.find(want), std::string::npos) << line;
    click(dlg, "btnClose");
    spin(30);
}

TEST(SpoolFiles, ProxyFilesUseTheirOwnRequests)
{
    // the proxy's temporary files live in their own store of the simulated manager
    std::string longName(4000, 'L');
    Fixture f("{}", "{\"twebhost.log\":" + fileEntry("l", "log\\r\\n") + ",\"" + longName + "\":" + fileEntry("t", "z") +
                        ",\"trace.bin\":" + fileEntry("b", "\\u0001") + "}");
    harness::TempDir target;
    GtkWidget *dlg = RunProxyFilesDialog(NULL);
    ASSERT_NE(dlg, nullptr);
    EXPECT_EQ(gtk_window_get_title(GTK_WINDOW(dlg)), "Tolvar Connection Server - Proxy Files - " + kProxyString);
    // a very long name is shown cut
    GtkTreeModel *m = gtk_tree_view_get_model(listOf(dlg));
    GtkTreeIter it;
    size_t longest = 0;
    for (gboolean ok = gtk_tree_model_get_iter_first(m, &it); ok; ok = gtk_tree_model_iter_next(m, &it)) {
        gchar *n = NULL;
        gtk_tree_model_get(m, &it, 2, &n, -1);
        longest = std::max(longest, strlen(n));
        g_free(n);
    }
    // The name has 4000 characters on the server; the longest one shown is cut to exactly 1024.
    EXPECT_EQ(longest, 1024u);
    // Save one to a directory of our choice, then delete it
    selectNames(dlg, {"twebhost.log"});
    click(dlg, "btnSave");
    GtkWidget *sel = NULL;
    ASSERT_TRUE(spinUntil([&] { return (sel = topLevel("FileSelection")) != NULL; }, 5000));
    gtk_file_selection_set_filename(GTK_FILE_SELECTION(sel), target.file("t.log").c_str());
    gtk_button_clicked(GTK_BUTTON(GTK_FILE_SELECTION(sel)->ok_button));
    EXPECT_TRUE(spinUntil(idle));
    EXPECT_EQ(harness::read_file(target.file("t.log")), "log\n");
    {
        BoxAnswerer yes("btnSecond");
        selectNames(dlg, {"twebhost.log"});
        click(dlg, "btnDelete");
    }
    EXPECT_EQ(gtk_tree_model_iter_n_children(m, NULL), 2);
    // The list, the save and the delete go out as category 20 requests, and the check below finds
    // none of category 21, which the server files use.
    EXPECT_GT(f.count(20, 48), 0u);
    EXPECT_EQ(f.count(20, 51), 1u);
    EXPECT_EQ(f.count(20, 50), 1u);
    auto spoolRequests = [&] {
        size_t n = 0;
        for (const auto &r : f.served())
            n += r.cat == 21;
        return n;
    };
    EXPECT_EQ(spoolRequests(), 0u);
    // One save means one finished download stream; the delete opens none.
    EXPECT_EQ(f.pm->peer().lines("\"event\": \"stream_done\"").size(), 1u) << f.pm->peer().log();
    // PromptWhenDone 1 while the proxy files are shown: the list stays as it is
    XDESKSETget()->PromptWhenDone = 1;
    size_t lists = f.count(20, 48);
    notify_server_files_available(NULL);
    EXPECT_EQ(f.count(20, 48), lists);
    EXPECT_EQ(spoolRequests(), 0u);
    click(dlg, "btnClose");
    spin(30);
}

// Escape on the real window closes the dialog; nothing beyond the listing is asked for.
TEST(SpoolFiles, EscapeClosesWithoutARequest)
{
    std::string spool = "{\"a.log\":" + fileEntry("l", "1") + "}";
    Fixture f(spool);
    GtkWidget *dlg = RunServerFilesDialog(NULL);
    ASSERT_NE(dlg, nullptr);
    ASSERT_TRUE(spinUntil([&] { return dlg->window && GTK_WIDGET_MAPPED(dlg); }));
    // Leaves the freshly mapped window time to settle with the window manager before the key is
    // sent.
    spin(300);
    unsigned long id = GDK_WINDOW_XID(dlg->window);
    std::atomic<bool> done(false);
    std::thread t([&] {
        harness::key_in(id, "Escape");
        done = true;
    });
    // Waits for both: done says the key was sent, the missing dialog that it worked. The thread
    // must have ended its work before the join, which holds the GTK loop.
    EXPECT_TRUE(spinUntil([&] { return done && SPOOLDLGgetDialog() == nullptr; }));
    t.join();
    EXPECT_EQ(SPOOLDLGgetState(), SPOOLDLG_NONE);
    std::vector<harness::Served> asked = f.served();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_TRUE(asked[0].is(21, 1));
    EXPECT_TRUE(dirEntries(CONFIGgetUserTempDir()).empty());
}

// Closing the dialog while it prints: the print still happens, and no second dialog
// opens before it has.
TEST(SpoolFiles, CloseDuringAPrintKeepsThePrint)
{
    std::string spool = "{\"a.ps\":{\"kind\":\"p\",\"size\":3,\"fill\":\"P\",\"stall_at\":1,\"stall\":1}}";
    Fixture f(spool);
    harness::write_file(f.tmp.file("status"), "0\n");
    std::string tmpDir = CONFIGgetUserTempDir();
    GtkWidget *dlg = RunServerFilesDialog(NULL);
    ASSERT_NE(dlg, nullptr);
    selectNames(dlg, {"a.ps"});
    gtk_entry_set_text(GTK_ENTRY(lookup_widget(dlg, "edtPrintCommand")), "lpr %files%");
    click(dlg, "btnPrint");
    // Follows the Print click with no spinning in between, so the download, which also pauses for
    // a second, cannot have finished.
    click(dlg, "btnClose");
    spin(50);
    EXPECT_EQ(SPOOLDLGgetDialog(), nullptr);
    // The dialog is gone but the state is still PRINTING, not NONE; it is this state that refuses
    // the new dialog on the next line.
    EXPECT_EQ(SPOOLDLGgetState(), SPOOLDLG_PRINTING);
    EXPECT_EQ(RunServerFilesDialog(NULL), nullptr);
    EXPECT_TRUE(spinUntil(idle));
    EXPECT_EQ(SPOOLDLGgetState(), SPOOLDLG_NONE);
    EXPECT_EQ(harness::read_file(f.tmp.file("argv")), "lpr\n" + tmpDir + "/a.ps\n--\n");
    EXPECT_EQ(harness::read_file(f.tmp.file("printed")), "PPP");
    EXPECT_TRUE(dirEntries(tmpDir).empty());
}

// A list reply cut inside a record: the message, no dialog, nothing left open.
TEST(SpoolFiles, ListCutShortGivesNoDialog)
{
    Fixture f("{}");
    // the connection manager's proxy-manager connection goes to a manager that cuts the reply
    harness::LxpmPeer cut(f.tmp, "pm3",
                          harness::step_handshake() + "," + harness::step_expect(21, 1) + "," +
                              harness::step_reply(21, 1, 1, "[[\"generic_list\",[[5,112,\"a.ps\"],[6,112,\"b.ps\"]]]]", 20) +
                              ",{\"op\":\"stall\",\"seconds\":1}");
    // Puts the cutting peer in the place of the proxy manager the launch connected to, so the next
    // listing goes to it.
    ASSERT_EQ(CONNmngrCreatePM(cut.address().c_str()), 1);
    BoxAnswerer boxes;
    EXPECT_EQ(RunServerFilesDialog(NULL), nullptr);
    ASSERT_EQ(boxes.texts.size(), 1u);
    EXPECT_EQ(boxes.texts[0], "Connection to the server has been lost.");
    EXPECT_EQ(SPOOLDLGgetState(), SPOOLDLG_NONE);
    EXPECT_EQ(topLevel("SpoolFilesDlg"), nullptr);
}

// Opened and closed 20 times (after a first few that fill the toolkit's caches), the dialog
// keeps no memory: the live heap stays within 1 KB a cycle.
TEST(SpoolFiles, OpenAndCloseKeepNoMemory)
{
    Fixture f("{\"a.ps\":" + fileEntry("p", "1") + ",\"b.log\":" + fileEntry("l", "2") + "}");
    // One opening and closing. An ASSERT that fails here leaves just the lambda, so the test goes
    // on to the heap check. The wait and the spin let deferred destruction finish before the heap
    // is measured.
    auto cycle = [] {
        GtkWidget *dlg = RunServerFilesDialog(NULL);
        ASSERT_NE(dlg, nullptr);
        spin(20);
        click(dlg, "btnClose");
        ASSERT_TRUE(spinUntil([] { return SPOOLDLGgetDialog() == nullptr; }));
        spin(20);
    };
    long grown = harness::heap_growth(cycle);
    // 20 cycles at 1024 bytes each allow 20480 bytes in total; the bound is on the sum, not on
    // each cycle.
    EXPECT_LT(grown, 20 * 1024) << "live heap grew by " << grown << " bytes over 20 dialogs";
}
