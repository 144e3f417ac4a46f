// The Xdeskset manager driven as a user would: a private X server with openbox, the
// manager's nested loop on the main thread, xdotool from a second thread finding widgets
// through the test hook. F2 renames in place, Escape drops a copy being named, Delete
// removes several rows after one question. The real connection manager is logged in over
// TLS to the simulated connection server, which keeps the files.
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

TEST(ManagerKeyboard, RenameCopyEscapeAndDeleteSeveral)
{
    ASSERT_EQ(CONFIGinit("/opt/tvmxc/bin/tvmxc"), 1);
    guiInstall();
    editorsInstall();
    GUIregisterNotifySignal();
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
    EXPECT_EQ(nullptr, RunXdesksetManager(NULL, &name, &global, 1));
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

}  // namespace
