// The Xrunspec editor driven as a user would: a private X server with openbox, the
// stand-alone editor's loop on the main thread, xdotool from a second thread finding
// widgets through the test hook. The file requests are answered by a fake that logs them.
#include "harness/gui.h"
#include "tests/gui/guienv.h"
#include "harness/xserver.h"
#include "editors/propsheet.h"
#include "editors/xrunspec.h"
#include "foundation/pwdcipher.h"
#include "session/connmgr.h"
#include "session/launcher.h"
#include "session/utils.h"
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
std::vector<std::string> requests;  // main thread only
std::vector<std::map<std::string, std::string>> saves;
}  // namespace

int CONNmngrRequestGetUserFileIniSections(int, int, const char *name, CfgFile *file)
{
    requests.push_back(std::string("get ") + name);
    CfgBlock *b = CFG_getSection(file, "Xrunspec");
    CFG_setKey(b, "Start Method", "7");
    CFG_setKey(b, "Host", "");
    CFG_setKey(b, "Use Login Credentials", "0");
    CFG_setKey(b, "User Id", "");
    CFG_setKey(b, "Password", "");
    CFG_setKey(b, "Command", "");
    CFG_clearChangedFlagFile(file);
    return 1;
}
int CONNmngrRequestSaveUserFileIniSections(int, int, const char *name, CfgFile *file)
{
    requests.push_back(std::string("save ") + name);
    std::map<std::string, std::string> keys;
    CfgBlock *b = CFG_getSection(file, "Xrunspec");
    for (int k = 0; k < b->count; k++)
        if (b->entries[k].changed)
            keys[b->entries[k].key] = b->entries[k].value;
    saves.push_back(keys);
    CFG_clearChangedFlagFile(file);
    return 1;
}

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
    ASSERT_EQ(PWD_SetKey(PWD_BLOWFISH, "Bf7Key!"), 1);
    requests.clear();
    saves.clear();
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
    ASSERT_TRUE(driven);
    EXPECT_EQ((std::vector<std::string>{"get app.xr", "save app.xr"}), requests);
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
