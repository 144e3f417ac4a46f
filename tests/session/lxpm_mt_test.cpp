// LXPMShutdown from the engine thread wakes a read blocked on the GUI thread.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <thread>

#include "src/lxpmxclientprotocol.h"

namespace {

// Times are compared only as differences, and the monotonic clock keeps a change of the system
// time out of them.
long nowMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

TEST(LxpmThreads, ShutdownWakesABlockedRead)
{
    int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(l, (sockaddr *)&a, sizeof a), 0);
    ASSERT_EQ(listen(l, 1), 0);
    socklen_t n = sizeof a;
    // The bind asked for port 0, so the port the kernel chose is read back for both connects.
    getsockname(l, (sockaddr *)&a, &n);
    int err = -1;
    LXPMConnection *c = LXPMConnectToHost("127.0.0.1", ntohs(a.sin_port), LXPM_NONE, 0, nullptr, &err);
    ASSERT_NE(c, nullptr);
    int peer = accept(l, nullptr, nullptr);

    for (int blockedIn : {0, 1}) {  // an exact read, then a wait
        LXPMConnection *k = c;
        // The first round leaves its connection shut down for good, so the second needs a new one
        // from the same listener.
        if (blockedIn) {
            LXPMFree(c);
            c = LXPMConnectToHost("127.0.0.1", ntohs(a.sin_port), LXPM_NONE, 0, nullptr, &err);
            ASSERT_NE(c, nullptr);
            close(peer);
            peer = accept(l, nullptr, nullptr);
            k = c;
        }
        // 20 seconds lies far above the 2500 ms limit below, so an early return comes from the
        // shutdown, not from this timeout.
        LXPMSetIOTimeout(k, 20000);
        long t0 = nowMs();
        std::thread t([k] {
            // Gives the main thread time to block first.
            usleep(200 * 1000);
            LXPMShutdown(k);
        });
        char buf[4];
        if (blockedIn)
            LXPMWait(k);
        else
            EXPECT_EQ(LXPMRead(k, buf, 4), -1);
        t.join();
        EXPECT_LT(nowMs() - t0, 2500);
        EXPECT_EQ(LXPMBroken(k), 1);
        // A broken connection counts as readable although the peer sent nothing.
        EXPECT_EQ(LXPMDataAvailable(k), 1);
        EXPECT_EQ(LXPMWrite(k, "x", 1), -1);
    }
    LXPMFree(c);
    close(peer);
    close(l);
}

}  // namespace
