// The engine thread's calls into the connection manager while the GUI thread uses, drops and
// replaces the connections: the socket shut-down wakes a blocked request, and neither it nor
// the desktop title touches a connection that is being freed.
#include "foundation/pwdcipher.h"
#include "harness/fakegui.h"
#include "harness/lxpmpeer.h"
#include "harness/tmphome.h"
#include "session/config.h"
#include "session/connmgr.h"
#include "session/launcher.h"
#include "session/utils.h"
#include "src/lxpmxclientprotocol.h"
#include "src/query.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <thread>

using harness::LxpmPeer;
using harness::step_expect;
using harness::step_handshake;
using harness::step_reply;

namespace {

void quietLog(const char *, ...) {}
int acceptAny(VxwCert *, const char *) { return 1; }

// CLOCK_MONOTONIC is not stepped when the wall clock is set, so a difference of two readings is a
// true elapsed time. Example: 2 s and 345000000 ns give 2345.
long nowMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

class ConnThreads : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A write to a socket already shut down raises SIGPIPE, which would end the test process;
        // ignored, the write just fails with EPIPE.
        signal(SIGPIPE, SIG_IGN);
        CONFIGtempRoot = home_.path().c_str();
        ASSERT_EQ(CONFIGinit("/usr/bin/tvmxc"), 1);
        ASSERT_EQ(PWD_SetKey(PWD_OLDSTYLE, "abcdefghijklmnopqrstuvwxyz01234567"), 1);
        int loaded = 0;
        LXPMInit("libssl.so.3", "libcrypto.so.3", &loaded, quietLog, quietLog, acceptAny, 1);
        ASSERT_EQ(loaded, 1);
        CONFIGsetSSLAvailable(1);
        fakegui::install();
        CONNmngrResetForTest();
    }
    void TearDown() override
    {
        CONNmngrResetForTest();
        CONFIGtempRoot = "/tmp";
    }
    harness::TempHome home_;
    harness::TempDir tmp_;
};

}  // namespace

TEST_F(ConnThreads, ShutdownWakesABlockedRequest)
{
    // The peer completes the login, reads the node-list request and then stalls for 2 s without a
    // reply, so a result well before 2000 ms can come only from the shut-down.
    LxpmPeer cm(tmp_, "cm",
                step_handshake() + "," +
                    step_expect(17, 1, "[\"version\",\"sockaddr\",\"byte\",\"string\",\"string\",\"hexstring\",\"byte\"]") +
                    "," +
                    step_reply(17, 1, 1,
                               "[[\"version\",[13,9,0,0]],[\"byte\",0],[\"byte\",0],[\"string\",\"a\"],[\"string\",\"\"]]") +
                    "," + step_expect(22, 64, "[\"string\",\"byte\"]") + ",{\"op\":\"stall\",\"seconds\":2}");
    CONNmngrSetConnInfo("127.0.0.1", cm.port(), "a", "pw");
    ASSERT_EQ(CONNmngrEnsureServerConnection(), 1);
    // The 300 ms give the main thread time to send its request and block in the read before the
    // sockets are shut down under it.
    std::thread engine([] {
        usleep(300 * 1000);
        CONNmngrShutdownSockets();
    });
    long start = nowMs();
    PLIST nodes = NULL;
    EXPECT_EQ(CONNmngrGetNodeList(&nodes), 128);
    long took = nowMs() - start;
    engine.join();
    freeNodeList(nodes);
    // Woken by the shut-down, the call takes about 300 ms; left to the peer it would take some
    // 2000. The limit lies between, with slack for a loaded machine.
    EXPECT_LT(took, 1500);
    EXPECT_EQ(CONNmngrConnectedToCM(), 0);
    // The next login finds the broken connection and drops it before anything else.
    CONNmngrResetForTest();
}

TEST_F(ConnThreads, ShutdownAndTitleWhileTheGuiReplacesConnections)
{
    const int rounds = 8;
    std::string steps;
    // One handshake for each CONNmngrCreatePM below; the first round needs no "next_connection"
    // step, so eight rounds have seven of them.
    for (int i = 0; i < rounds; i++)
        steps += std::string(i ? ",{\"op\":\"next_connection\"}," : "") + step_handshake();
    LxpmPeer pm(tmp_, "pm", steps);
    CONNmngrSetConnInfo("127.0.0.1", 1, "a", "pw");
    std::atomic<bool> done{false};
    std::atomic<int> titles{0};
    std::thread engine([&] {
        while (!done) {
            CONNmngrShutdownSockets();
            // The title is the caller's to free. Counting those that are not NULL proves that the
            // engine thread really met live connections during the run.
            char *t = LAUNCHERgetDesktopTitle();
            if (t)
                titles++;
            free(t);
        }
    });
    for (int i = 0; i < rounds; i++) {
        EXPECT_EQ(CONNmngrCreatePM(pm.address().c_str()), 1) << i;  // frees the previous one
        usleep(20 * 1000);
    }
    // The last connection is freed while the engine thread still runs; only then is done set, so
    // this free is raced as well.
    CONNmngrCleanup();
    done = true;
    engine.join();
    EXPECT_GT(titles.load(), 0);
    EXPECT_EQ(pm.finish(), 1) << pm.error();
}
