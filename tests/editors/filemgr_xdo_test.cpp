// The file managers driven as a user would: a private X server with openbox, the manager's
// nested loop on the main thread, xdotool from a second thread finding widgets and rows
// through the test hook. F2 renames in place, Escape drops a copy being named, Delete
// removes several rows after one question; the mouse opens, selects, renames and pops the
// context menu up on the rows. The real connection manager is logged in over TLS to the
// simulated connection server, which keeps the files.
#include "harness/gui.h"
#include "tests/editors/filemgrserver.h"
#include "tests/gui/guienv.h"
#include "dialogs/gui.h"
#include "editors/editors.h"
#include "editors/filemgr.h"
#include "session/config.h"
#include "session/upcalls.h"
#include "utils/msgbox.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace {

using guienv::hook;
const auto *env = ::testing::AddGlobalTestEnvironment(new guienv::Environment(1024, 768));

// Closes the manager after a while, so that a driver that failed cannot hang the run.
gboolean watchdog(gpointer)
{
    GList *tops = gtk_window_list_toplevels();
    for (GList *t = tops; t; t = t->next)
        if (g_object_get_data(G_OBJECT(t->data), "MessageDlg"))
            gtk_widget_destroy(GTK_WIDGET(t->data));
    g_list_free(tops);
    if (MGRwindow())
        gtk_widget_destroy(MGRwindow());
    return TRUE;
}

void runUntil(std::thread &driver, std::atomic<bool> &done)
{
    while (!done) {
        while (gtk_events_pending())
            gtk_main_iteration_do(FALSE);
        g_usleep(10000);
    }
    driver.join();
}

// Waits until the server's log holds the request (or ten seconds pass).
bool logged(const std::string &line)
{
    for (int i = 0; i < 1000; i++) {
        auto log = server.log();
        if (std::find(log.begin(), log.end(), line) != log.end())
            return true;
        g_usleep(10000);
    }
    return false;
}

bool sensitiveNow(const std::string &name, bool want)
{
    return hook->wait_for([&](const harness::HookSnapshot &s) {
        const harness::HookWidget *w = s.widget(name);
        return w && w->visible && w->sensitive == want;
    });
}

void installOnce()
{
    static bool done;
    if (done)
        return;
    done = true;
    ASSERT_EQ(CONFIGinit("/opt/tvmxc/bin/tvmxc"), 1);
    guiInstall();
    editorsInstall();
    GUIregisterNotifySignal();
}

TEST(ManagerKeyboard, RenameCopyEscapeAndDeleteSeveral)
{
    ASSERT_NO_FATAL_FAILURE(installOnce());
    ASSERT_EQ(1, server.start({{"", 'p', "a.cfg", "A"}, {"", 'p', "b.cfg", "B"}, {"", 'p', "c.cfg", "C"},
                               {"", 'p', "d.cfg", "D"}}))
        << server.cm->peer().error();
    bool driven = false;
    std::atomic<bool> done{false};
    std::thread driver([&] {
        struct End {
            std::atomic<bool> &d;
            ~End() { d = true; }
        } end{done};
        harness::HookWidget list;
        ASSERT_TRUE(hook->wait_widget("lstXfiles", &list));
        unsigned long win = list.window;
        ASSERT_TRUE(sensitiveNow("btnRename", true));
        // F2 on the selected own file, a new name, Enter: stored with the extension.
        ASSERT_TRUE(harness::key_in(win, "F2"));
        ASSERT_TRUE(sensitiveNow("btnClose", false)) << "naming makes the buttons insensitive";
        ASSERT_TRUE(harness::type_in(win, "y"));
        ASSERT_TRUE(harness::key_in(win, "Return"));
        ASSERT_TRUE(logged("rename alice,p,a.cfg -> alice,p,y.cfg"));
        ASSERT_TRUE(sensitiveNow("btnClose", true));
        // Copy (Alt+C) proposes a name; Escape drops the row and asks nothing of the server.
        ASSERT_TRUE(harness::key_in(win, "alt+c"));
        ASSERT_TRUE(sensitiveNow("btnClose", false));
        ASSERT_TRUE(harness::key_in(win, "Escape"));
        ASSERT_TRUE(sensitiveNow("btnClose", true));
        // Three rows (Home, Shift+Down twice), Delete, Yes.
        for (const char *k : {"Home", "shift+Down", "shift+Down"})
            ASSERT_TRUE(harness::key_in(win, k)) << k;
        ASSERT_TRUE(sensitiveNow("btnCopy", false)) << "three rows selected";
        ASSERT_TRUE(harness::key_in(win, "Delete"));
        ASSERT_TRUE(hook->wait_widget("btnSecond"));
        ASSERT_TRUE(hook->press("btnSecond")) << "Yes";
        ASSERT_TRUE(logged("delete alice,p,d.cfg"));
        ASSERT_TRUE(harness::key_in(win, "Escape"));
        EXPECT_TRUE(hook->wait_gone("lstXfiles"));
        driven = true;
    });
    guint dog = g_timeout_add(60000, watchdog, NULL);
    char *name = strdup("a.cfg");
    int global = 0;
    EXPECT_EQ(nullptr, RunXdesksetManager(NULL, &name, &global, NULL, 1));
    g_source_remove(dog);
    runUntil(driver, done);
    ASSERT_TRUE(driven);
    // The refill after Escape has the server's order: b, c, d, y.cfg.
    EXPECT_EQ((std::vector<std::string>{"rename alice,p,a.cfg -> alice,p,y.cfg", "delete alice,p,b.cfg",
                                        "delete alice,p,c.cfg", "delete alice,p,d.cfg"}),
              server.after('p'));
    EXPECT_STREQ("a.cfg", name) << "Escape closes without a selection";
    free(name);
    EXPECT_EQ((std::vector<std::string>{",p,y.cfg"}), [] {
        std::vector<std::string> keys;
        for (auto &f : server.cm->files())
            keys.push_back(f.first);
        return keys;
    }()) << "the renamed file is left";
    EXPECT_EQ(1, server.stop());
}


// ---- the mouse on the list ----

enum Kind { XD, XR };

const std::string kXr = "[Xrunspec]\nStart Method=0\nCommand=xterm\n";

// Two own files and a shared one of the kind.
std::vector<Stored> threeOf(Kind k)
{
    if (k == XD)
        return {{"", 'p', "a.cfg", "[Input]\n"}, {"", 'p', "b.cfg", "[Input]\n"}, {"-", 'p', "s.cfg", "[Input]\n"}};
    return {{"", 's', "a.xr", kXr}, {"", 's', "b.xr", kXr}, {"-", 's', "s.xr", kXr}};
}

// The list's row showing that name.
const harness::HookWidget *rowOf(const harness::HookSnapshot &s, const std::string &name)
{
    for (const harness::HookWidget &w : s.widgets)
        if (w.name.compare(0, 10, "lstXfiles#") == 0 && w.text.substr(0, w.text.find('\t')) == name)
            return &w;
    return nullptr;
}

// The selected rows' names in alphabetical order, and the cursor row's name ("" without one).
std::vector<std::string> selectedIn(const harness::HookSnapshot &s)
{
    std::vector<std::string> names;
    for (const harness::HookWidget &w : s.widgets)
        if (w.name.compare(0, 10, "lstXfiles#") == 0 && w.active)
            names.push_back(w.text.substr(0, w.text.find('\t')));
    std::sort(names.begin(), names.end());
    return names;
}

std::string cursorIn(const harness::HookSnapshot &s)
{
    const harness::HookWidget *list = s.widget("lstXfiles");
    int cursor = -1;
    if (!list || sscanf(list->text.c_str(), "rows=%*d cursor=%d", &cursor) != 1 || cursor < 0)
        return "";
    const harness::HookWidget *row = s.widget("lstXfiles#" + std::to_string(cursor));
    return row ? row->text.substr(0, row->text.find('\t')) : "";
}

// The list shows these rows selected and the cursor on that one.
bool listShows(const std::vector<std::string> &selected, const std::string &cursor)
{
    return hook->wait_for([&](const harness::HookSnapshot &s) {
        return selectedIn(s) == selected && cursorIn(s) == cursor;
    });
}

std::string listNow()
{
    harness::HookSnapshot s = hook->read();
    std::string out = "cursor " + cursorIn(s) + ", selected";
    for (const std::string &n : selectedIn(s))
        out += " " + n;
    return out;
}

// Clicks the button on the row count times, the modifier ("ctrl", "" none) held. Each call
// clicks at another place along the row, so that two steps never make one double click.
bool clickRow(const std::string &name, int button, const std::string &mod = "", int count = 1, int *px = nullptr,
              int *py = nullptr)
{
    static int place;
    harness::HookSnapshot s;
    if (!hook->wait_for(
            [&](const harness::HookSnapshot &snap) {
                const harness::HookWidget *r = rowOf(snap, name);
                return r && r->visible;
            },
            &s))
        return false;
    const harness::HookWidget r = *rowOf(s, name);
    int x = r.x + 30 + 40 * (place++ % 5), y = r.y + r.h / 2;
    if (px)
        *px = x;
    if (py)
        *py = y;
    if (harness::xdo({"windowactivate", "--sync", std::to_string(r.window)}) != 0 ||
        !harness::move_pointer(x, y))
        return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));  // the pointer's crossing events first
    std::vector<std::string> args;
    if (!mod.empty())
        args = {"keydown", mod};
    args.push_back("click");
    if (count > 1)
        args.insert(args.end(), {"--repeat", std::to_string(count), "--delay", "60"});
    args.push_back(std::to_string(button));
    if (!mod.empty())
        args.insert(args.end(), {"keyup", mod});
    return harness::xdo(args) == 0;
}

// The widget keeps its sensitivity for that long: what a click that must start no naming
// shows (naming starts a double-click time after the click).
bool keeps(const std::string &name, bool want, int ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        const harness::HookWidget *w = nullptr;
        harness::HookSnapshot s = hook->read();
        w = s.widget(name);
        if (!w || !w->visible || w->sensitive != want)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return true;
}

// The toolkit's double-click time, read on the main thread before a driver starts.
int doubleClickMs()
{
    gint ms = 250;
    g_object_get(gtk_settings_get_default(), "gtk-double-click-time", &ms, NULL);
    return ms;
}

// A window of that title shows; its X id.
unsigned long windowTitled(const std::string &title)
{
    harness::HookSnapshot s;
    if (!hook->wait_for([&](const harness::HookSnapshot &snap) { return snap.window(title) != nullptr; }, &s, 30000))
        return 0;
    return s.window(title)->id;
}

// Runs the manager of the kind on the file (its own loop, on this thread) while drive runs
// on a second thread with the manager's X id; once drive ends the manager and whatever it
// left open are closed. True when drive got through.
bool driveManager(Kind k, const char *file, const std::function<void(unsigned long)> &drive)
{
    std::atomic<bool> done{false}, driven{false};
    std::thread driver([&] {
        struct End {
            std::atomic<bool> &d;
            ~End() { d = true; }
        } end{done};
        harness::HookWidget list;
        ASSERT_TRUE(hook->wait_widget("lstXfiles", &list));
        drive(list.window);
        driven = !::testing::Test::HasFatalFailure();
    });
    guint closer = g_timeout_add(
        100,
        [](gpointer d) -> gboolean {
            if (*(std::atomic<bool> *)d && MGRwindow())
                watchdog(NULL);
            return TRUE;
        },
        &done);
    guint dog = g_timeout_add(120000, watchdog, NULL);
    char *name = strdup(file);
    int global = 0;
    if (k == XD)
        EXPECT_EQ(nullptr, RunXdesksetManager(NULL, &name, &global, NULL, 1));
    else
        EXPECT_EQ(nullptr, RunXrunspecManager(NULL, &name, &global, NULL, 1, 0));
    g_source_remove(dog);
    runUntil(driver, done);
    g_source_remove(closer);
    free(name);
    return driven;
}

// A double click with the first button opens the row's editor when at most one row is
// selected as it comes: a plain one first reduces a selection of several to its row (the
// clicked row opens, not the first selected); with Ctrl held the selection stays several and
// nothing opens.
TEST(ManagerMouse, DoubleClickOpensTheClickedRowsEditor)
{
    ASSERT_NO_FATAL_FAILURE(installOnce());
    ASSERT_EQ(1, server.start()) << server.cm->peer().error();
    struct Case {
        const char *what;
        Kind kind;
        std::vector<const char *> ctrlClicked;  // after the opened file's row
        const char *row, *mod;
        const char *title, *fetched;  // the editor's; none when no editor opens
        std::vector<std::string> selectedAfter;
    };
    const Case cases[] = {
        {"own row, not the cursor's", XD, {}, "b.cfg", "", "Xdeskset - b.cfg", "sections ,p,b.cfg", {"b.cfg"}},
        {"shared row", XD, {}, "s.cfg", "", "Xdeskset - s.cfg", "sections -,p,s.cfg", {"s.cfg"}},
        {"three selected, plain", XD, {"b.cfg", "s.cfg"}, "b.cfg", "", "Xdeskset - b.cfg", "sections ,p,b.cfg",
         {"b.cfg"}},
        {"two selected, Ctrl held", XD, {"b.cfg"}, "s.cfg", "ctrl", nullptr, nullptr, {"a.cfg", "b.cfg"}},
        {"Xrunspec own row", XR, {}, "b.xr", "", "Xrunspec - b.xr", "sections ,s,b.xr", {"b.xr"}},
        {"Xrunspec shared row", XR, {}, "s.xr", "", "Xrunspec - s.xr", "sections -,s,s.xr", {"s.xr"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const char *opened = c.kind == XD ? "a.cfg" : "a.xr";
        const int letter = c.kind == XD ? 'p' : 's';
        server.files(threeOf(c.kind));
        EXPECT_TRUE(driveManager(c.kind, opened, [&](unsigned long win) {
            ASSERT_TRUE(listShows({opened}, opened)) << listNow();
            std::vector<std::string> want = {opened};
            for (const char *r : c.ctrlClicked) {
                ASSERT_TRUE(clickRow(r, 1, "ctrl"));
                want.push_back(r);
                std::sort(want.begin(), want.end());
                ASSERT_TRUE(listShows(want, r)) << listNow();
            }
            ASSERT_TRUE(clickRow(c.row, 1, c.mod, 2));
            if (c.title) {
                unsigned long editor = windowTitled(c.title);
                ASSERT_NE(0u, editor) << listNow();
                EXPECT_TRUE(logged(c.fetched)) << testing::PrintToString(server.log());
                EXPECT_EQ(c.selectedAfter, selectedIn(hook->read()));
                ASSERT_TRUE(harness::key_in(editor, "alt+F4"));
                ASSERT_TRUE(hook->wait_for(
                    [&](const harness::HookSnapshot &s) { return s.window(c.title) == nullptr; }));
            } else {
                // Refresh answers once the double click has been handled: had an editor opened,
                // the modal editor would hold the click.
                ASSERT_TRUE(listShows(c.selectedAfter, c.row)) << listNow();
                server.clearLog();
                harness::HookWidget refresh;
                ASSERT_TRUE(hook->wait_placed(win, "btnRefresh", &refresh));
                ASSERT_TRUE(harness::click_widget(refresh));
                ASSERT_TRUE(logged(Server::listing(letter)));
                EXPECT_TRUE(server.after(letter).empty()) << "no editor read a file";
                EXPECT_EQ(nullptr, hook->read().window("Xdeskset - " + std::string(c.row)));
            }
            ASSERT_TRUE(harness::key_in(win, "Escape"));
            EXPECT_TRUE(hook->wait_gone("lstXfiles"));
        }));
    }
    EXPECT_EQ(1, server.stop());
}

// Single clicks with the first button: another row is selected; Ctrl extends and toggles; a
// plain click on a selection of several reduces it to the row without naming it; a click on
// the cursor row names it in place when it is the user's own and does nothing on a shared row.
TEST(ManagerMouse, SingleClicksSelectToggleReduceAndRename)
{
    ASSERT_NO_FATAL_FAILURE(installOnce());
    ASSERT_EQ(1, server.start(threeOf(XD))) << server.cm->peer().error();
    server.clearLog();
    const int quiet = 4 * doubleClickMs();
    EXPECT_TRUE(driveManager(XD, "a.cfg", [&](unsigned long win) {
        ASSERT_TRUE(listShows({"a.cfg"}, "a.cfg")) << listNow();
        struct Step {
            const char *row, *mod;
            std::vector<std::string> selected;
        };
        const Step steps[] = {
            {"b.cfg", "", {"b.cfg"}},
            {"s.cfg", "ctrl", {"b.cfg", "s.cfg"}},
            {"a.cfg", "ctrl", {"a.cfg", "b.cfg", "s.cfg"}},
            {"s.cfg", "ctrl", {"a.cfg", "b.cfg"}},
            {"b.cfg", "", {"b.cfg"}},
        };
        for (const Step &st : steps) {
            SCOPED_TRACE(std::string(st.mod) + " click on " + st.row);
            ASSERT_TRUE(clickRow(st.row, 1, st.mod));
            ASSERT_TRUE(listShows(st.selected, st.row)) << listNow();
        }
        EXPECT_TRUE(keeps("btnClose", true, quiet)) << "reducing a selection names nothing";
        ASSERT_TRUE(sensitiveNow("btnRename", true));
        // The cursor row, the user's own: an entry in its place; a name and Return rename it.
        ASSERT_TRUE(clickRow("b.cfg", 1));
        ASSERT_TRUE(sensitiveNow("btnClose", false)) << "naming makes the buttons insensitive";
        ASSERT_TRUE(harness::type_in(win, "z"));
        ASSERT_TRUE(harness::key_in(win, "Return"));
        ASSERT_TRUE(logged("rename alice,p,b.cfg -> alice,p,z.cfg"));
        ASSERT_TRUE(sensitiveNow("btnClose", true));
        ASSERT_TRUE(listShows({"z.cfg"}, "z.cfg")) << listNow();
        // The shared row: selected by its first click, left alone by the second.
        ASSERT_TRUE(clickRow("s.cfg", 1));
        ASSERT_TRUE(listShows({"s.cfg"}, "s.cfg")) << listNow();
        ASSERT_TRUE(sensitiveNow("btnRename", false));
        ASSERT_TRUE(clickRow("s.cfg", 1));
        EXPECT_TRUE(keeps("btnClose", true, quiet)) << "a shared row is not named";
        EXPECT_TRUE(listShows({"s.cfg"}, "s.cfg")) << listNow();
        ASSERT_TRUE(harness::key_in(win, "Escape"));
        EXPECT_TRUE(hook->wait_gone("lstXfiles"));
    }));
    EXPECT_EQ((std::vector<std::string>{"rename alice,p,b.cfg -> alice,p,z.cfg"}), server.after('p'));
    EXPECT_EQ(1, server.stop());
}

// Naming waits out a double click after the click on the cursor row; a row the cursor has
// moved to meanwhile is not named. (A long double-click time leaves the keys room.)
TEST(ManagerMouse, ClickNamesOnlyTheRowItWasOn)
{
    ASSERT_NO_FATAL_FAILURE(installOnce());
    ASSERT_EQ(1, server.start(threeOf(XD))) << server.cm->peer().error();
    server.clearLog();
    const int wait = 3000;
    const int was = doubleClickMs();
    gtk_settings_set_long_property(gtk_settings_get_default(), "gtk-double-click-time", wait, "test");
    EXPECT_TRUE(driveManager(XD, "a.cfg", [&](unsigned long win) {
        ASSERT_TRUE(listShows({"a.cfg"}, "a.cfg")) << listNow();
        ASSERT_TRUE(clickRow("a.cfg", 1));
        ASSERT_TRUE(harness::key_in(win, "Down"));
        ASSERT_TRUE(listShows({"b.cfg"}, "b.cfg")) << listNow();
        EXPECT_TRUE(keeps("btnClose", true, wait + wait / 2)) << "b.cfg is not named";
        ASSERT_TRUE(harness::key_in(win, "Escape"));
        EXPECT_TRUE(hook->wait_gone("lstXfiles"));
    }));
    gtk_settings_set_long_property(gtk_settings_get_default(), "gtk-double-click-time", was, "test");
    EXPECT_TRUE(server.after('p').empty()) << testing::PrintToString(server.log());
    EXPECT_EQ(1, server.stop());
}

// Chooses the open menu's item: a release that follows the menu's opening too soon is not
// taken for a choice, so it clicks again while the menu still shows.
bool choose(const std::string &item)
{
    for (int i = 0; i < 3; i++) {
        harness::HookSnapshot s;
        if (!hook->wait_for(
                [&](const harness::HookSnapshot &snap) {
                    const harness::HookWidget *w = snap.widget(item);
                    return w && w->visible && w->w > 0;
                },
                &s))
            return i > 0;  // gone after a click: chosen
        const harness::HookWidget w = *s.widget(item);
        if (!harness::move_pointer(w.x + w.w / 2, w.y + w.h / 2))
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        if (harness::xdo({"click", "1"}) != 0)
            return false;
        if (hook->wait_for(
                [&](const harness::HookSnapshot &snap) {
                    const harness::HookWidget *m = snap.widget("menuManager");
                    return !m || !m->visible;
                },
                nullptr, 2000))
            return true;
    }
    return false;
}

// The third button on a row moves the cursor and the selection to it, gives the list the
// focus and pops the menu up at the pointer, its items sensitive for that row; the item
// chosen acts on that row, even when the cursor was on another row before.
TEST(ManagerMouse, ThirdButtonMenuActsOnTheClickedRow)
{
    ASSERT_NO_FATAL_FAILURE(installOnce());
    ASSERT_EQ(1, server.start()) << server.cm->peer().error();
    struct Case {
        const char *what;
        std::vector<const char *> ctrlClicked;  // after a.cfg's row
        bool focusAway;                         // Refresh clicked before the menu
        const char *row;
        bool ownRow;  // Delete and Rename sensitive
        const char *item;
        const char *request;  // what the server is asked
    };
    const Case cases[] = {
        {"shared row, View", {}, true, "s.cfg", false, "mnuModify", "sections -,p,s.cfg"},
        {"own row out of two selected, Delete", {"s.cfg"}, true, "b.cfg", true, "mnuDelete", "delete alice,p,b.cfg"},
        {"the selected row, cursor elsewhere, Rename", {"b.cfg", "b.cfg"}, false, "a.cfg", true, "mnuRename",
         "rename alice,p,a.cfg -> alice,p,r.cfg"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        server.files(threeOf(XD));
        EXPECT_TRUE(driveManager(XD, "a.cfg", [&](unsigned long win) {
            ASSERT_TRUE(listShows({"a.cfg"}, "a.cfg")) << listNow();
            for (const char *r : c.ctrlClicked) {
                harness::HookSnapshot before = hook->read();
                ASSERT_TRUE(clickRow(r, 1, "ctrl"));
                ASSERT_TRUE(hook->wait_for([&](const harness::HookSnapshot &s) {
                    return cursorIn(s) == r && selectedIn(s) != selectedIn(before);
                })) << listNow();
            }
            if (c.focusAway) {
                harness::HookWidget refresh;
                ASSERT_TRUE(hook->wait_placed(win, "btnRefresh", &refresh));
                server.clearLog();
                ASSERT_TRUE(harness::click_widget(refresh));
                ASSERT_TRUE(logged(Server::listing('p')));
                ASSERT_TRUE(hook->wait_for([](const harness::HookSnapshot &s) {
                    const harness::HookWidget *b = s.widget("btnRefresh");
                    return b && b->focused;
                }));
            }
            int px = 0, py = 0;
            ASSERT_TRUE(clickRow(c.row, 3, "", 1, &px, &py));
            harness::HookSnapshot s;
            ASSERT_TRUE(hook->wait_for(
                [](const harness::HookSnapshot &snap) {
                    const harness::HookWidget *m = snap.widget("menuManager");
                    return m && m->visible && m->w > 0;
                },
                &s))
                << "the menu pops up";
            const harness::HookWidget menu = *s.widget("menuManager");
            EXPECT_LE(std::abs(menu.x - px), 2) << "at the pointer: menu " << menu.x << "," << menu.y << " pointer "
                                                << px << "," << py;
            EXPECT_LE(std::abs(menu.y - py), 2);
            EXPECT_EQ((std::vector<std::string>{c.row}), selectedIn(s));
            EXPECT_EQ(c.row, cursorIn(s));
            ASSERT_TRUE(s.widget("lstXfiles"));
            EXPECT_TRUE(s.widget("lstXfiles")->focused) << "the list has the focus";
            struct Want {
                const char *item;
                bool on;
            };
            for (const Want &w : {Want{"mnuSelect", true}, Want{"mnuExport", true}, Want{"mnuModify", true},
                                  Want{"mnuCopy", true}, Want{"mnuDelete", c.ownRow}, Want{"mnuRename", c.ownRow}}) {
                const harness::HookWidget *item = s.widget(w.item);
                ASSERT_TRUE(item) << w.item;
                EXPECT_TRUE(item->visible) << w.item;
                EXPECT_EQ(w.on, item->sensitive) << w.item;
            }
            server.clearLog();
            ASSERT_TRUE(choose(c.item));
            if (std::string(c.item) == "mnuModify") {
                unsigned long sheet = windowTitled(std::string("Xdeskset - ") + c.row);
                ASSERT_NE(0u, sheet);
                ASSERT_TRUE(harness::key_in(sheet, "alt+F4"));
                ASSERT_TRUE(hook->wait_for([&](const harness::HookSnapshot &snap) {
                    return snap.window(std::string("Xdeskset - ") + c.row) == nullptr;
                }));
            } else if (std::string(c.item) == "mnuDelete") {
                ASSERT_TRUE(hook->wait_widget("btnSecond"));
                ASSERT_TRUE(hook->press("btnSecond")) << "Yes";
            } else {
                ASSERT_TRUE(sensitiveNow("btnClose", false)) << "naming starts";
                ASSERT_TRUE(harness::type_in(win, "r"));
                ASSERT_TRUE(harness::key_in(win, "Return"));
            }
            EXPECT_TRUE(logged(c.request));
            std::vector<std::string> asked;  // what was asked of the files (the sheet lists others)
            for (const std::string &a : server.after('p'))
                if (a.compare(0, 5, "list ") != 0)
                    asked.push_back(a);
            EXPECT_EQ((std::vector<std::string>{c.request}), asked);
            ASSERT_TRUE(sensitiveNow("btnClose", true));
            ASSERT_TRUE(harness::key_in(win, "Escape"));
            EXPECT_TRUE(hook->wait_gone("lstXfiles"));
        }));
    }
    EXPECT_EQ(1, server.stop());
}

}  // namespace
