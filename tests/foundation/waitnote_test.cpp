// The wait notes the GUI's watchdog reads: only the watched thread's are kept, network time
// counts once for nested waits and not for a call noted inside a wait, a take resets the sums.
#include "foundation/waitnote.h"

#include <gtest/gtest.h>

#include <string.h>
#include <unistd.h>

#include <thread>

namespace {

const uint64_t kMs = 1000000;

TEST(WaitNote, CountsTheWatchedThreadsNetworkWaits)
{
    WAITNOTEwatchThisThread();
    WaitNoteSummary m;
    WAITNOTEtake(&m);
    // another thread's notes are not kept
    std::thread([] {
        WAITNOTEbegin(WAITNOTE_NETWORK, "elsewhere");
        usleep(30 * 1000);
        WAITNOTEend();
    }).join();
    WAITNOTEtake(&m);
    EXPECT_EQ(m.networkWaits, 0);
    EXPECT_LT(m.networkNs, 5 * kMs);
    // a connect holding a read: one wait of its whole time, the longest named with its outer note
    WAITNOTEbegin(WAITNOTE_CALL, "click on %s", "btnGo");
    WAITNOTEbegin(WAITNOTE_NETWORK, "connect to %s", "CM");
    usleep(20 * 1000);
    WAITNOTEbegin(WAITNOTE_NETWORK, "read %d,%d", 16, 1);
    usleep(40 * 1000);
    WaitNoteSummary now;
    WAITNOTEpeek(&now);
    EXPECT_STREQ(now.current, "click on btnGo > connect to CM > read 16,1");
    EXPECT_GE(now.networkNs, 60 * kMs);
    WAITNOTEend();
    // an event handled inside the wait is not the wait's time
    WAITNOTEbegin(WAITNOTE_CALL, "expose");
    usleep(50 * 1000);
    WAITNOTEend();
    WAITNOTEend();
    WAITNOTEend();
    WAITNOTEtake(&m);
    EXPECT_EQ(m.networkWaits, 1);
    EXPECT_GE(m.networkNs, 60 * kMs);
    EXPECT_LT(m.networkNs, 100 * kMs);  // not the 50 ms of the expose
    EXPECT_STREQ(m.longestNetwork, "click on btnGo > connect to CM");
    EXPECT_STREQ(m.longestCall, "click on btnGo");
    EXPECT_STREQ(m.current, "");
    // the take reset the sums
    WAITNOTEtake(&m);
    EXPECT_EQ(m.networkWaits, 0);
    EXPECT_EQ(m.networkNs, 0u);
}

}  // namespace
