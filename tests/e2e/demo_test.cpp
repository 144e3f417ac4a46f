// The demo of scripts/run: the simulated servers' demo mode and the real program against them
// show the demo session, paint again what a local window covered, and the program's end ends
// the servers with success.
#include "faultrun.h"

#include "harness/pixels.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

TEST(Demo, ShowsItsSessionUntilTheProgramEnds)
{
    auto workers = faultrun::startWorkers(1);
    ASSERT_FALSE(workers.empty());
    faultrun::Worker &w = *workers[0];
    faultrun::Case c;
    ASSERT_TRUE(c.trust(w));
    const std::string &certs = harness::test_cert_dir();
    std::string cmd = "exec python3 " TVMXC_SOURCE_DIR "/tests/peer/run.py demo --cert " + certs + "/c.pem --key " +
                      certs + "/k.pem --host " + w.cmHost() + " 2>" + c.peers.file("demo.err");
    FILE *demo = popen(cmd.c_str(), "r");
    ASSERT_NE(demo, nullptr);
    char cm[64] = "";
    ASSERT_EQ(fscanf(demo, "CM %63s", cm), 1);
    // The image's corners, exactly as coded: its first pixel and its last one.
    auto photoShown = [&]() {
        harness::Pixels px;
        if (!harness::read_pixels(0, 0, 0, 1024, 768, &px, w.x.display_name()))
            return false;
        auto has = [&](uint32_t v) {
            return std::any_of(px.data.begin(), px.data.end(), [&](uint32_t p) { return (p & 0xFFFFFF) == v; });
        };
        return has(0x0000FF) && has(0xFEFD01);
    };
    auto waitShown = [&]() {
        for (int i = 0; i < 100; i++) {
            if (photoShown())
                return true;
            usleep(200 * 1000);
        }
        return false;
    };
    bool shown = false, covered = false, repainted = false;
    faultrun::Result r = faultrun::run(w, c, {"-h", cm, "-u", "demo", "-p", "demo", "-c", "Demo desktop"},
                                       faultrun::Options(), [&](pid_t pid) {
                                           shown = waitShown();
                                           // A local window covers the whole screen and goes: what it
                                           // covered must be painted again by the session.
                                           if (shown) {
                                               covered = harness::run_command({"xrefresh", "-display",
                                                                               w.x.display_name(), "-black"}) == 0;
                                               repainted = covered && waitShown();
                                           }
                                           kill(pid, SIGTERM);
                                       });
    int st = pclose(demo);
    EXPECT_TRUE(shown) << r.err << harness::read_file(c.peers.file("demo.err"));
    EXPECT_TRUE(covered);
    EXPECT_TRUE(repainted) << r.err << harness::read_file(c.peers.file("demo.err"));
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << harness::read_file(c.peers.file("demo.err"));
    EXPECT_TRUE(faultrun::processesWithHome(c.home.path()).empty());
}
