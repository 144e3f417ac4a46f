// One test environment for the in-process GUI tests: a private Xvfb (with openbox), the GUI
// test hook and GTK, for the whole test program; a temporary HOME and the program's own
// steps when asked. TVMXC_TEST_SCREEN=WxH sets the screen's size instead of the program's;
// the toolkit takes its theme (a large font, say) from the gtkrc that GTK2_RC_FILES names.
#pragma once

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <functional>

#include "harness/gui.h"
#include "harness/tmphome.h"
#include "harness/xserver.h"
#include "utils/testhook.h"

namespace guienv {

// Fails the test that ends with a screen-fit violation the GUI saw (window, rectangle, screen).
struct FitListener : public ::testing::EmptyTestEventListener {
    void OnTestEnd(const ::testing::TestInfo &) override;
};

inline harness::XServer *xserver;
inline harness::WindowManager *wm;
inline harness::GuiHook *hook;
inline harness::TempHome *home;

struct Options {
    int width = 0, height = 0;  // 0: the server's default size
    bool wm = true;             // openbox on it
    bool hook = true;           // the GUI test hook, read through guienv::hook
    bool home = false;          // a temporary HOME, made before everything else
    // The program's own steps: once GTK is up; before the rest is taken down.
    std::function<void()> setUp, tearDown;
};

inline Options size(int width, int height)
{
    Options o;
    o.width = width;
    o.height = height;
    return o;
}

// The server of the default size and GTK alone.
inline Options bare()
{
    Options o;
    o.wm = false;
    o.hook = false;
    return o;
}

class Environment : public ::testing::Environment {
public:
    Environment(int width, int height) : o_(size(width, height)) {}
    explicit Environment(Options o) : o_(std::move(o)) {}
    void SetUp() override
    {
        if (o_.home)
            home = new harness::TempHome();
        xserver = new harness::XServer();
        harness::XServerOptions opt;
        int width = o_.width, height = o_.height;
        const char *screen = getenv("TVMXC_TEST_SCREEN");
        int sw = 0, sh = 0;
        if (screen && sscanf(screen, "%dx%d", &sw, &sh) == 2 && sw > 0 && sh > 0) {
            width = sw;
            height = sh;
        }
        if (width > 0 && height > 0) {
            opt.width = width;
            opt.height = height;
        }
        ASSERT_TRUE(xserver->start(opt));
        if (o_.wm) {
            wm = new harness::WindowManager();
            ASSERT_TRUE(wm->start(*xserver));
        }
        if (o_.hook)
            hook = new harness::GuiHook();
        ASSERT_TRUE(gtk_init_check(NULL, NULL));
        if (o_.hook)
            GUItestHookStart();
        GUItestFitStart();
        ::testing::UnitTest::GetInstance()->listeners().Append(new FitListener);
        if (o_.setUp)
            o_.setUp();
    }
    void TearDown() override
    {
        if (o_.tearDown)
            o_.tearDown();
        delete hook;
        delete wm;
        delete xserver;
        delete home;
        hook = nullptr;
        wm = nullptr;
        xserver = nullptr;
        home = nullptr;
    }

private:
    Options o_;
};

inline void FitListener::OnTestEnd(const ::testing::TestInfo &)
{
    if (!xserver)
        return;
    gchar *seen = GUItestFitCheck();
    if (hook)
        hook->read();  // the reader fails the test on each one it has not told yet
    else if (seen)
        ADD_FAILURE() << "Off the screen: " << seen;
    g_free(seen);
}

// Runs GTK's pending events for ms milliseconds.
inline void flush(int ms = 100)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        while (gtk_events_pending())
            gtk_main_iteration_do(FALSE);
        g_usleep(5000);
    }
}

// Closes every visible top-level window once ms milliseconds have passed, and every one shown
// after that until it goes out of scope (a dialog's loop that would hang ends). The windows
// are held while it closes them: one may take others with it (destroyed with its parent).
struct Watchdog {
    guint id;
    bool fired = false;
    explicit Watchdog(int ms) { id = g_timeout_add(ms, fire, this); }
    ~Watchdog() { g_source_remove(id); }
    static gboolean fire(gpointer self)
    {
        Watchdog *w = (Watchdog *)self;
        w->fired = true;
        closeAll();
        w->id = g_timeout_add(50, again, self);
        return FALSE;
    }
    static gboolean again(gpointer)
    {
        closeAll();
        return TRUE;
    }
    static void closeAll()
    {
        GList *tops = gtk_window_list_toplevels();
        for (GList *t = tops; t; t = t->next)
            g_object_ref(t->data);
        for (GList *t = tops; t; t = t->next)
            if (GTK_WIDGET_VISIBLE(t->data))
                gtk_widget_destroy(GTK_WIDGET(t->data));
        for (GList *t = tops; t; t = t->next)
            g_object_unref(t->data);
        g_list_free(tops);
    }
};

}  // namespace guienv
