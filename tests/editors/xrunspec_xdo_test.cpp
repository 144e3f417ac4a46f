// The Xrunspec editor driven as a user would: a private X server with openbox, the
// stand-alone editor's loop on the main thread, xdotool from a second thread finding
// widgets through the test hook. The real connection manager asks the simulated connection
// server for the file; its log tells the requests.
#include "harness/connserver.h"
#include "dialogs/gui.h"
#include "harness/gui.h"
#include "harness/tmphome.h"
#include "tests/gui/guienv.h"
#include "harness/xserver.h"
#include "editors/propsheet.h"
#include "editors/xrunspec.h"
#include "foundation/pwdcipher.h"
#include "session/config.h"
#include "session/connmgr.h"
#include "session/launcher.h"
#include "session/utils.h"
#include "tests/editors/xrunspecserver.h"
#include "utils/testhook.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using guienv::hook;
using guienv::wm;
using guienv::xserver;
const auto *env = ::testing::AddGlobalTestEnvironment(new guienv::Environment(1024, 768));

gboolean watchdog(gpointer)
{
    if (xrunspecEditorWindow())
        gtk_widget_destroy(xrunspecEditorWindow());
    return FALSE;
}

bool widgetState(const std::string &name, bool harness::HookWidget::*flag, bool want)
{
    return hook->wait_for([&](const harness::HookSnapshot &s) {
        const harness::HookWidget *w = s.widget(name);
        return w && w->visible && (*w).*flag == want;
    });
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

TEST(XrunspecKeyboard, MnemonicsSaveSettingsAndExit)
{
    harness::TempHome home;
    harness::TempDir tmp;
    CONFIGtempRoot = home.path().c_str();
    ASSERT_EQ(CONFIGinit("/usr/bin/tvmxc"), 1);
    guiInstall();  // the real message boxes and prompts of session control
    harness::ConnServer cm(tmp, "{\"files\":{\",s,app.xr\":\"[Xrunspec]\\nStart Method=7\\nHost=\\n"
                                "Use Login Credentials=0\\nUser Id=\\nPassword=\\nCommand=\\n\"}}");
    struct Drop {  // the connection closes before the server is waited for
        ~Drop() { CONNmngrResetForTest(); }
    } drop;
    ASSERT_EQ(harness::login_to(cm), 1) << cm.peer().error();
    ASSERT_EQ(PWD_SetKey(PWD_BLOWFISH, "Bf7Key!"), 1);
    bool driven = false;
    std::atomic<bool> done{false};
    std::thread driver([&] {
        struct End {
            std::atomic<bool> &d;
            ~End() { d = true; }
        } end{done};
        harness::HookWidget w;
        ASSERT_TRUE(hook->wait_widget("edtHost", &w));
        unsigned long win = w.window;
        ASSERT_TRUE(harness::key_in(win, "alt+h"));
        ASSERT_TRUE(widgetState("edtHost", &harness::HookWidget::focused, true));
        ASSERT_TRUE(harness::type_in(win, "host1"));
        ASSERT_TRUE(harness::key_in(win, "alt+u"));
        ASSERT_TRUE(widgetState("edtUser", &harness::HookWidget::focused, true));
        ASSERT_TRUE(harness::type_in(win, "alice"));
        ASSERT_TRUE(harness::key_in(win, "alt+p"));
        ASSERT_TRUE(widgetState("edtPassword", &harness::HookWidget::focused, true));
        ASSERT_TRUE(harness::type_in(win, "pw"));
        ASSERT_TRUE(harness::key_in(win, "ctrl+s"));
        ASSERT_TRUE(hook->wait_for([](const harness::HookSnapshot &) { return true; }));
        // The settings sheet: Alt+S opens it, Escape closes it.
        ASSERT_TRUE(harness::key_in(win, "alt+s"));
        ASSERT_TRUE(hook->wait_widget("vbxStartup/cmbReuse", &w));
        ASSERT_TRUE(harness::key_in(w.window, "Escape"));
        ASSERT_TRUE(hook->wait_gone("vbxStartup/cmbReuse"));
        // A change, then the window manager's close: "Apply changes" and No.
        ASSERT_TRUE(harness::key_in(win, "alt+h"));
        ASSERT_TRUE(harness::type_in(win, "x"));
        ASSERT_TRUE(harness::key_in(win, "alt+F4"));
        ASSERT_TRUE(hook->wait_widget("btnSecond", &w));
        ASSERT_TRUE(harness::click_widget(w));
        EXPECT_TRUE(hook->wait_gone("edtHost"));
        driven = true;
    });
    guint dog = g_timeout_add(60000, watchdog, NULL);
    char *name = strdup("app.xr");
    EXPECT_EQ(nullptr, RunXrunspec(NULL, &name, 0, 1, 0));
    g_source_remove(dog);
    runUntil(driver, done);
    free(name);
    CONNmngrResetForTest();
    EXPECT_EQ(cm.peer().finish(), 1) << cm.peer().error();
    CONFIGtempRoot = "/tmp";
    ASSERT_TRUE(driven);
    EXPECT_EQ((std::vector<std::string>{"get app.xr", "save app.xr"}), xrserver::lines(cm));
    std::vector<xrserver::Keys> saves = xrserver::saves(cm);
    ASSERT_EQ(saves.size(), 1u);
    EXPECT_EQ(saves[0]["Host"], "host1");
    EXPECT_EQ(saves[0]["User Id"], "alice");
    char *plain = PWD_Decrypt(saves[0]["Password"].c_str(), 2);
    ASSERT_TRUE(plain);
    EXPECT_STREQ(plain, "pw");
    PWD_Free(plain);
    EXPECT_EQ(saves[0].size(), 3u);
}

}  // namespace
