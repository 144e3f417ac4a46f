// The help pages a window opens, as the user's browser is given them: a help map in the
// program's installation naming one file per topic, and a stand-in browser on PATH that
// logs each page it is started with.
//
// The program finds its installation beside itself (the directory of the running program),
// which all test programs share; so a test that puts a help map there runs again alone, in
// a copy of its test program in a directory of its own (ownInstallation), and the test
// programs beside it never see the map.
#pragma once

#include "harness/tmphome.h"
#include "harness/xserver.h"
#include "session/config.h"
#include "utils/gtkutils.h"

#include <gtest/gtest.h>
#include <gdk/gdkkeysyms.h>
#include <gtk/gtk.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

namespace editortest {

// True in the copy, where the test's body runs. False in the original, once the copy ended;
// its failures are reported there.
inline bool ownInstallation()
{
    const ::testing::TestInfo *t = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string name = std::string(t->test_suite_name()) + "." + t->name();
    const char *mark = getenv("TVMXC_TEST_OWN_INSTALLATION");
    if (mark && name == mark)
        return true;
    harness::TempDir inst;
    const std::string copy = inst.file("test");
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    EXPECT_GT(n, 0);
    if (n <= 0)
        return false;
    self[n] = 0;
    EXPECT_EQ(harness::run_command({"cp", self, copy}), 0);
    harness::SpawnOptions o;
    o.env = {"TVMXC_TEST_OWN_INSTALLATION=" + name};
    o.out = o.err = inst.file("output");
    pid_t pid = harness::spawn_process({copy, "--gtest_filter=" + name}, o);
    EXPECT_GT(pid, 0);
    if (pid <= 0)
        return false;
    int status = -1;
    bool ended = false;
    for (int i = 0; i < 2400 && !ended; i++) {  // four minutes
        ended = waitpid(pid, &status, WNOHANG) == pid;
        if (!ended)
            g_usleep(100000);
    }
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    const std::string output = harness::read_file(inst.file("output"));
    EXPECT_TRUE(ended) << "the copy did not end\n" << output;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    EXPECT_NE(output.find("[  PASSED  ] 1 test."), std::string::npos) << output;
    return false;
}

// A press of the key with the modifiers, sent to the window as the X server sends it.
inline void pressKey(GtkWidget *window, guint keyval, guint state = 0)
{
    GdkKeymapKey *keys = NULL;
    gint n = 0;
    GdkEvent *ev = gdk_event_new(GDK_KEY_PRESS);
    ev->key.window = (GdkWindow *)g_object_ref(window->window);
    ev->key.keyval = keyval;
    ev->key.state = state;
    ev->key.time = GDK_CURRENT_TIME;
    if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_default(), keyval, &keys, &n) && n > 0) {
        ev->key.hardware_keycode = (guint16)keys[0].keycode;  // bindings go by key code
        ev->key.group = (guint8)keys[0].group;
    }
    g_free(keys);
    gtk_main_do_event(ev);
    gdk_event_free(ev);
}

// A click of the first button in the middle of a button: the pointer entering, the press and
// the release, sent to the window that takes its clicks.
inline void clickButton(GtkWidget *button)
{
    GdkWindow *target = GTK_BUTTON(button)->event_window;
    ASSERT_TRUE(target != NULL);
    g_object_ref(target);
    for (GdkEventType type : {GDK_ENTER_NOTIFY, GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
        GdkEvent *ev = gdk_event_new(type);
        ev->any.window = (GdkWindow *)g_object_ref(target);
        // the event window covers the button's allocation
        double x = button->allocation.width / 2, y = button->allocation.height / 2;
        if (type == GDK_ENTER_NOTIFY) {
            ev->crossing.x = x;
            ev->crossing.y = y;
        } else {
            ev->button.button = 1;
            ev->button.x = x;
            ev->button.y = y;
            ev->button.time = GDK_CURRENT_TIME;
        }
        gtk_main_do_event(ev);
        gdk_event_free(ev);
    }
    g_object_unref(target);
}

// The help map (topic, file) in the installation and the stand-in browser; restores PATH.
struct HelpPages {
    harness::TempDir bin;
    std::string oldPath, map;
    explicit HelpPages(const std::vector<std::pair<std::string, std::string>> &topics)
    {
        const std::string inst = CONFIGgetInstallDir();
        mkdir((inst + "/help").c_str(), 0700);
        map = inst + "/help/HelpMappingsClient.ini";
        std::string text;
        for (auto &t : topics)
            text += t.first + " " + t.second + "\n";
        EXPECT_TRUE(harness::write_file(map, text));
        harness::write_file(bin.file("firefox"),
                            "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> " + bin.file("pages") + "\n");
        chmod(bin.file("firefox").c_str(), 0755);
        oldPath = getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin";
        setenv("PATH", (bin.path() + ":/usr/bin:/bin").c_str(), 1);
    }
    ~HelpPages()
    {
        setenv("PATH", oldPath.c_str(), 1);
        unlink(map.c_str());
    }
    // The page of a topic's file, as the help opens it.
    static std::string page(const std::string &file) { return std::string(CONFIGgetInstallDir()) + "/help/" + file; }
    std::vector<std::string> pages() const
    {
        std::vector<std::string> out;
        std::string all = harness::read_file(bin.file("pages")), line;
        for (char c : all)
            if (c == '\n') {
                out.push_back(line);
                line.clear();
            } else
                line += c;
        return out;
    }
    // The count-th page once the browser was given it (count from 1), "" after ten seconds.
    std::string nth(size_t count) const
    {
        for (int i = 0; i < 1000 && pages().size() < count; i++)
            g_usleep(10000);
        std::vector<std::string> p = pages();
        return p.size() >= count ? p[count - 1] : "";
    }
};

// Each page of the sheet made current in turn with Ctrl+Page Down, Help asked by the Help
// button and by F1: the browser is started with the page the help map names for that page's
// topic. rows: the page widgets' names and their topics, in notebook order.
inline void expectHelpOfEveryPage(GtkWidget *sheet, const std::vector<std::pair<const char *, const char *>> &rows)
{
    std::vector<std::pair<std::string, std::string>> map;
    for (auto &r : rows)
        map.push_back({r.second, std::string(r.first) + ".html"});
    HelpPages help(map);
    auto pump = [] {
        while (gtk_events_pending())
            gtk_main_iteration_do(FALSE);
    };
    gtk_window_present(GTK_WINDOW(sheet));
    pump();
    GtkNotebook *nb = GTK_NOTEBOOK(lookup_widget(sheet, "ntbSettings"));
    ASSERT_EQ((int)rows.size(), gtk_notebook_get_n_pages(nb));
    size_t opened = 0;
    for (int i = 0; i < (int)rows.size(); i++) {
        SCOPED_TRACE(rows[i].second);
        if (i > 0) {
            // The click took the focus to the Help button: back to the tabs, as a click on one.
            gtk_widget_grab_focus(GTK_WIDGET(nb));
            pressKey(sheet, GDK_Page_Down, GDK_CONTROL_MASK);
            pump();
        }
        ASSERT_EQ(i, gtk_notebook_get_current_page(nb));
        ASSERT_EQ(lookup_widget(sheet, rows[i].first), gtk_notebook_get_nth_page(nb, i));
        const std::string want = HelpPages::page(std::string(rows[i].first) + ".html");
        clickButton(lookup_widget(sheet, "btnHelp"));
        pump();
        EXPECT_EQ(want, help.nth(++opened)) << "Help button";
        pressKey(sheet, GDK_F1);
        pump();
        EXPECT_EQ(want, help.nth(++opened)) << "F1";
    }
    EXPECT_EQ(opened, help.pages().size());
}

}  // namespace editortest
