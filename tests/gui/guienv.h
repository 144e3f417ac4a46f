// One test environment for the in-process GUI tests: a private Xvfb with openbox, the GUI
// test hook and GTK, for the whole test program.
#pragma once

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "harness/gui.h"
#include "harness/xserver.h"
#include "utils/testhook.h"

namespace guienv {

inline harness::XServer *xserver;
inline harness::WindowManager *wm;
inline harness::GuiHook *hook;

class Environment : public ::testing::Environment {
public:
    Environment(int width, int height) : width_(width), height_(height) {}
    void SetUp() override
    {
        xserver = new harness::XServer();
        harness::XServerOptions opt;
        opt.width = width_;
        opt.height = height_;
        ASSERT_TRUE(xserver->start(opt));
        wm = new harness::WindowManager();
        ASSERT_TRUE(wm->start(*xserver));
        hook = new harness::GuiHook();
        ASSERT_TRUE(gtk_init_check(NULL, NULL));
        GUItestHookStart();
    }
    void TearDown() override
    {
        delete hook;
        delete wm;
        delete xserver;
    }

private:
    int width_, height_;
};

}  // namespace guienv
