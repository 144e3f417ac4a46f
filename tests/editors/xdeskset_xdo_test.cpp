// The Xdeskset sheet driven as a user would: a private X server with openbox, the sheet's
// nested loop on the main thread, xdotool from a second thread finding widgets on their
// pages through the test hook ("alnPerf/txtWinName"). The sheet's sections come from the
// simulated connection server through the real connection manager.
#include "harness/connserver.h"
#include "harness/gui.h"
#include "tests/gui/guienv.h"
#include "harness/xserver.h"
#include "dialogs/gui.h"
#include "editors/propsheet.h"
#include "session/config.h"
#include "session/connection.h"
#include "session/connmgr.h"
#include "session/launcher.h"
#include "session/utils.h"
#include "utils/testhook.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// The sheet's file on a simulated connection server that the real connection manager is
// logged in to; its requests read back as "get SECTION" and "save SECTION", the saved keys
// by section.
class XdesksetKeyboard : public ::testing::Test {
protected:
    harness::TempHome home_;
    harness::TempDir tmp_;
    std::unique_ptr<harness::ConnServer> cm_;
    std::vector<std::string> requests;
    std::map<std::string, std::map<std::string, std::string>> saved;
    void SetUp() override
    {
        CONFIGtempRoot = home_.path().c_str();
        ASSERT_EQ(CONFIGinit("/usr/bin/tvmxc"), 1);
        guiInstall();
        cm_.reset(new harness::ConnServer(tmp_, "{\"files\":{\",p,team.cfg\":\"\"}}"));
        ASSERT_EQ(harness::login_to(*cm_), 1) << cm_->peer().error();
    }
    void TearDown() override
    {
        CONNmngrResetForTest();
        cm_.reset();
    }
    void readServed()
    {
        for (const harness::Served &s : cm_->served()) {
            harness::Json f = harness::json_parse(s.fields);
            if (s.is(25, 5))
                for (auto &name : f[1].items)
                    requests.push_back("get " + name.text);
            if (s.is(25, 6))
                for (auto &b : f[1].items) {
                    requests.push_back("save " + b[0].text);
                    for (auto &kv : b[1].items)
                        saved[b[0].text][kv[0].text] = kv[1].text;
                }
        }
    }
};

using guienv::hook;
using guienv::wm;
using guienv::xserver;
const auto *env = ::testing::AddGlobalTestEnvironment(new guienv::Environment(1024, 768));

// Closes the sheet after a while, so that a driver that failed cannot hang the run.
gboolean watchdog(gpointer)
{
    if (propertySheetState()->window)
        gtk_widget_destroy(propertySheetState()->window);
    return FALSE;
}

bool sheetWindow(unsigned long *id)
{
    harness::HookWidget w;
    if (!hook->wait_widget("alnInput/chkWheel", &w))
        return false;
    *id = w.window;
    return true;
}

bool widgetState(const std::string &name, bool harness::HookWidget::*flag, bool want)
{
    return hook->wait_for([&](const harness::HookSnapshot &s) {
        const harness::HookWidget *w = s.widget(name);
        return w && w->visible && (*w).*flag == want;
    });
}

// Keeps the GTK loop (and so the hook) running until the driver ends.
void runUntil(std::thread &driver, std::atomic<bool> &done)
{
    while (!done) {
        while (gtk_events_pending())
            gtk_main_iteration_do(FALSE);
        g_usleep(10000);
    }
    driver.join();
}

TEST_F(XdesksetKeyboard, PagesTabApplyEscape)
{
    bool driven = false;
    std::atomic<bool> done{false};
    std::thread driver([&] {
        struct End {
            std::atomic<bool> &d;
            ~End() { d = true; }
        } end{done};
        unsigned long win = 0;
        ASSERT_TRUE(sheetWindow(&win));
        // Ctrl+Page Down walks the tabs: Communication ... Performance.
        const char *pages[] = {"alnComm/cmbStartup", "alnSecurity/rdbACL", "alnProtocol/chkDEC",
                               "alnScreen/cmbServer", "alnVideo/rdbMM", "alnPerf/chkShadow"};
        for (const char *p : pages) {
            ASSERT_TRUE(harness::key_in(win, "ctrl+Next"));
            ASSERT_TRUE(hook->wait_widget(p)) << p;
        }
        harness::HookWidget w;
        ASSERT_TRUE(hook->wait_widget("alnPerf/chkShadow", &w));
        ASSERT_TRUE(harness::click_widget(w));
        ASSERT_TRUE(widgetState("alnPerf/txtWinName", &harness::HookWidget::sensitive, true));
        ASSERT_TRUE(hook->wait_widget("alnPerf/txtWinName", &w));
        ASSERT_TRUE(harness::click_widget(w));
        ASSERT_TRUE(harness::type_in(win, "ab"));
        ASSERT_TRUE(harness::key_in(win, "Tab"));
        EXPECT_TRUE(widgetState("btnOK", &harness::HookWidget::focused, true)) << "Tab leaves the window name for OK";
        ASSERT_TRUE(harness::key_in(win, "alt+a"));
        EXPECT_TRUE(widgetState("btnApply", &harness::HookWidget::sensitive, false));
        ASSERT_TRUE(harness::key_in(win, "Escape"));
        EXPECT_TRUE(hook->wait_gone("btnApply"));
        driven = true;
    });
    guint dog = g_timeout_add(60000, watchdog, NULL);
    EXPECT_EQ(nullptr, RunXdeskset(NULL, "team.cfg", 0, 1, 1));
    g_source_remove(dog);
    runUntil(driver, done);
    ASSERT_TRUE(driven);
    readServed();
    EXPECT_EQ((std::vector<std::string>{"get INPUT", "get STARTUP", "get SECURITY", "get PROTOCOL", "get SCREEN",
                                        "get SCREEN", "get PERFORMANCE", "save PERFORMANCE"}),
              requests);
    EXPECT_EQ("1", saved["PERFORMANCE"]["EnableShadowWindow"]);
    EXPECT_EQ("ab", saved["PERFORMANCE"]["ShadowWindow"]);
    EXPECT_EQ(17u, saved["PERFORMANCE"].size());
}

TEST_F(XdesksetKeyboard, AltF4AfterChangesSavesNothing)
{
    std::atomic<bool> done{false};
    std::thread driver([&] {
        struct End {
            std::atomic<bool> &d;
            ~End() { d = true; }
        } end{done};
        unsigned long win = 0;
        ASSERT_TRUE(sheetWindow(&win));
        harness::HookWidget w;
        ASSERT_TRUE(hook->wait_widget("alnInput/chkWheel", &w));
        ASSERT_TRUE(harness::click_widget(w));
        ASSERT_TRUE(widgetState("btnApply", &harness::HookWidget::sensitive, true));
        // A loaded machine may lose the key: again while the sheet is there.
        bool gone = false;
        for (int i = 0; i < 3 && !gone; i++) {
            harness::key_in(win, "alt+F4");
            gone = hook->wait_gone("btnApply", 8000);
        }
        EXPECT_TRUE(gone);
    });
    guint dog = g_timeout_add(60000, watchdog, NULL);
    RunXdeskset(NULL, "team.cfg", 0, 1, 1);
    g_source_remove(dog);
    runUntil(driver, done);
    readServed();
    EXPECT_EQ((std::vector<std::string>{"get INPUT"}), requests);
}

}  // namespace
