// The test harness itself: a private X server that a real client can reach and read back.
#include "harness/pixels.h"
#include "harness/tmphome.h"
#include "harness/xserver.h"

#include "harness/gui.h"
#include "bench/xvfb.h"

#include <sys/stat.h>
#include <xcb/xcb.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

TEST(Harness, XvfbStartsWithCookieAndShowsBlackRoot)
{
    harness::XServerOptions opt;
    opt.width = 320;
    opt.height = 200;
    opt.noreset = true;  // keeps the root background after xsetroot exits
    harness::XServer x;
    ASSERT_TRUE(x.start(opt));
    EXPECT_STREQ(getenv("DISPLAY"), x.display_name().c_str());

    std::string out;
    ASSERT_EQ(harness::run_command({"xdpyinfo"}, &out), 0);
    EXPECT_NE(out.find("dimensions:    320x200 pixels"), std::string::npos) << out;

    // Solid fill of the root through an independent client, then read it back.
    ASSERT_EQ(harness::run_command({"xsetroot", "-solid", "#ff0000"}), 0);
    harness::Pixels px;
    ASSERT_TRUE(harness::read_pixels(0, 10, 10, 4, 4, &px));
    EXPECT_EQ(px.at(0, 0) & 0xFFFFFF, 0xFF0000u);

    // Without the cookie the server refuses the client.
    setenv("XAUTHORITY", "/nonexistent", 1);
    EXPECT_NE(harness::run_command({"xdpyinfo"}, &out), 0);
    setenv("XAUTHORITY", x.xauthority().c_str(), 1);
    x.stop();
}

// A server that resets when its last client leaves refuses a connect made during the reset:
// the harness's servers keep running instead, so that one test's connect after another never fails.
TEST(Harness, ConnectsRightAfterTheLastClientLeftAllSucceed)
{
    harness::XServerOptions opt;
    opt.width = 320;
    opt.height = 200;
    harness::XServer x;
    ASSERT_TRUE(x.start(opt));
    int failed = 0;
    for (int i = 0; i < 200; i++) {
        xcb_connection_t *c = xcb_connect(x.display_name().c_str(), NULL);
        if (xcb_connection_has_error(c))
            failed++;
        else
            free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), NULL));
        xcb_disconnect(c);
    }
    EXPECT_EQ(failed, 0) << "of 200 connects";
}

TEST(Harness, TempHomeIsPrivateAndRemoved)
{
    std::string path;
    {
        harness::TempHome home;
        path = home.path();
        EXPECT_STREQ(getenv("HOME"), path.c_str());
        ASSERT_TRUE(harness::write_file(path + "/f", "x"));
        EXPECT_EQ(harness::read_file(path + "/f"), "x");
    }
    EXPECT_EQ(harness::read_file(path + "/f"), "");
}

// A command that never ends is killed at its bound: xdotool's waits have none of their own.
TEST(Harness, CommandRunsAreBounded)
{
    harness::XServerOptions opt;
    opt.width = 320;
    opt.height = 200;
    harness::XServer x;
    ASSERT_TRUE(x.start(opt));
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(harness::xdo({"sleep", "45"}), -1);
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, std::chrono::seconds(29));
    EXPECT_LT(took, std::chrono::seconds(40));
}

// The benches' private server: its number is read up to the newline. A stand-in "Xvfb" first on
// PATH writes the number and the newline apart, and ends when the second write finds the pipe
// closed, as the real one does.
TEST(Harness, BenchServerNumberReadUpToItsNewline)
{
    harness::TempDir dir;
    std::string fake = dir.file("Xvfb");
    harness::write_file(fake,
                        "#!/bin/sh\n"
                        "while [ \"$1\" != -displayfd ]; do shift; done\n"
                        "fd=$2\n"
                        "printf 7 >&$fd\n"
                        "sleep 0.3\n"
                        "printf '\\n' >&$fd || exit 1\n"
                        "exec sleep 60\n");
    ASSERT_EQ(chmod(fake.c_str(), 0755), 0);
    std::string path = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", (dir.path() + ":" + path).c_str(), 1);
    bool started = benchx::startServer("64x64x24", false);  // the stand-in answers no client
    setenv("PATH", path.c_str(), 1);
    ASSERT_TRUE(started);
    EXPECT_STREQ(benchx::display(), ":7");
    usleep(600 * 1000);  // past the stand-in's second write
    EXPECT_EQ(waitpid(benchx::server().pid, nullptr, WNOHANG), 0) << "the server ended at its start";
    benchx::stopServer();
}
