// The automatic reconnection's state machine with an injected clock and a recording notice:
// (state, elapsed time, notice closed, attempt) -> (result, new state, waits, final text).
#include "dix/sessionconfig.h"
#include "harness/fakegui.h"
#include "session/connmgr.h"
#include "session/utils.h"

#include <gtest/gtest.h>

namespace {

uint64_t now;
uint64_t fakeClock(void) { return now; }

class Reconnect : public ::testing::Test {
protected:
    void SetUp() override
    {
        fakegui::install();
        fakegui::state().clock = &now;
        CONNmngrAutoReconnectSetClock(fakeClock);
        CONNmngrAutoReconnectSetUNUSED();
        CONNmngrSetAutoReconnectAttempted(0);
        XDESKSETget()->ReconnectMaxTimeout = 86400;
    }
    void TearDown() override
    {
        CONNmngrAutoReconnectSetClock(nullptr);
        CONNmngrAutoReconnectSetUNUSED();
        CONNmngrSetAutoReconnectAttempted(0);
        XDESKSETget()->ReconnectMaxTimeout = 86400;
    }
    // Runs CheckContinue until it answers 0 (at most limit calls); each attempt takes
    // attemptSeconds on the clock. Returns the number of attempts asked for.
    int runAttempts(int limit, uint64_t attemptSeconds)
    {
        int n = 0;
        while (n < limit && CONNmngrAutoReconnectCheckContinue()) {
            n++;
            now += attemptSeconds;
            CONNmngrAutoReconnectSetNEXT();  // the attempt's failed login
        }
        return n;
    }
    std::string notice()
    {
        std::string s;
        for (auto &n : fakegui::state().notice)
            s += n + "|";
        return s;
    }
};

}  // namespace

TEST_F(Reconnect, LossStartsTheSequenceWithFiveSecondsThenOneThenFifteen)
{
    now = 1000;
    CONNmngrAutoReconnectTakeVerdict(1);
    EXPECT_EQ(CONNmngrAutoReconnectState(), AR_LOST);
    EXPECT_FALSE(CONNmngrAutoReconnectCheckUnused());
    EXPECT_EQ(CONNmngrAutoReconnectCheckContinue(), 1);
    EXPECT_EQ(CONNmngrAutoReconnectState(), AR_NEXT);
    EXPECT_TRUE(CONNmngrAutoReconnectAttempted());
    EXPECT_EQ(fakegui::state().yieldArgs, (std::vector<int>{5, 0}));
    // Attempts of 2 s each: 1 s pauses until more than 59 s have passed, then 15 s.
    fakegui::state().yieldArgs.clear();
    now += 2;
    for (int i = 0; i < 30; i++) {
        ASSERT_EQ(CONNmngrAutoReconnectCheckContinue(), 1);
        now += 2;
    }
    std::vector<int> &y = fakegui::state().yieldArgs;
    ASSERT_EQ(y.size(), 60u);
    int fifteen = 0, ones = 0;
    for (size_t i = 0; i < y.size(); i += 2) {
        EXPECT_EQ(y[i + 1], 0);
        (y[i] == 15 ? fifteen : ones)++;
        EXPECT_TRUE(y[i] == 1 || y[i] == 15);
    }
    EXPECT_GT(ones, 15);
    EXPECT_GT(fifteen, 0);
    EXPECT_EQ(y[y.size() - 2], 15);
    EXPECT_EQ(notice(), "create|");
}

TEST_F(Reconnect, TimeLimits)
{
    struct Row {
        int limit;
        uint64_t attemptSeconds;
        int maxAttempts;
        int expectAttempts;  // -1: all of maxAttempts
        const char *final;
    } rows[] = {
        {30, 3, 100, -2, "final:Failed to reconnect after trying for 30 seconds.|wait|destroy|"},
        {86400, 3600, 100, -2, "final:Failed to reconnect after trying for 24 hours.|wait|destroy|"},
        {0, 3600, 50, 50, ""},  // no limit: goes on
        {-5, 3600, 20, 20, ""},
    };
    for (const Row &r : rows) {
        SetUp();
        XDESKSETget()->ReconnectMaxTimeout = r.limit;
        now = 5000;
        CONNmngrAutoReconnectTakeVerdict(1);
        int n = runAttempts(r.maxAttempts, r.attemptSeconds);
        if (r.expectAttempts >= 0) {
            EXPECT_EQ(n, r.expectAttempts) << r.limit;
            EXPECT_EQ(notice(), "create|") << r.limit;
        } else {
            EXPECT_LT(n, r.maxAttempts) << r.limit;
            EXPECT_GT(n, 0) << r.limit;
            EXPECT_EQ(notice(), std::string("create|") + r.final) << r.limit;
            EXPECT_EQ(CONNmngrAutoReconnectState(), AR_UNUSED);
        }
    }
}

TEST_F(Reconnect, LimitCountsOnAClockThatWouldWrapAsMilliseconds)
{
    // A time kept in 32 bits wraps inside the window; 64-bit monotonic seconds do not: the
    // limit still fires across that point.
    XDESKSETget()->ReconnectMaxTimeout = 30;
    now = (1ull << 32) - 10;
    CONNmngrAutoReconnectTakeVerdict(1);
    int n = runAttempts(100, 3);
    EXPECT_LT(n, 100);
    EXPECT_EQ(notice(), "create|final:Failed to reconnect after trying for 30 seconds.|wait|destroy|");
}

TEST_F(Reconnect, ClosingTheNoticeDuringTheFirstWaitEndsWithoutAnAttempt)
{
    now = 0;
    fakegui::state().closeAtYield = 0;  // during the 5-s wait
    CONNmngrAutoReconnectTakeVerdict(1);
    EXPECT_EQ(CONNmngrAutoReconnectCheckContinue(), 0);
    EXPECT_EQ(notice(), "create|destroy|");
}

TEST_F(Reconnect, StopShowsTheLastErrorAndWaitsForTheNotice)
{
    now = 0;
    CONNmngrAutoReconnectTakeVerdict(1);
    ASSERT_EQ(CONNmngrAutoReconnectCheckContinue(), 1);
    UTILSsetLastErrorMsg("The session no longer exists.");
    CONNmngrAutoReconnectSetSTOP(NULL);
    EXPECT_TRUE(CONNmngrAutoReconnectCheckStop());
    EXPECT_EQ(CONNmngrAutoReconnectCheckContinue(), 0);
    EXPECT_EQ(notice(), "create|final:The session no longer exists. Failed to reconnect.|wait|destroy|");
    // Stop without a notice during an attempt only sets the state; outside a reconnection
    // there is nothing to stop.
    SetUp();
    CONNmngrAutoReconnectTakeVerdict(1);
    CONNmngrAutoReconnectSetSTOP("x");
    EXPECT_TRUE(CONNmngrAutoReconnectCheckStop());
    EXPECT_EQ(CONNmngrAutoReconnectCheckContinue(), 0);
    EXPECT_EQ(notice(), "");
    SetUp();
    CONNmngrAutoReconnectSetSTOP(NULL);
    EXPECT_TRUE(CONNmngrAutoReconnectCheckUnused());
}

TEST_F(Reconnect, VerdictsAndTransitions)
{
    // UNUSED and STOP end at once; a verdict of no reconnection changes nothing.
    CONNmngrAutoReconnectTakeVerdict(0);
    EXPECT_EQ(CONNmngrAutoReconnectState(), AR_UNUSED);
    EXPECT_EQ(CONNmngrAutoReconnectCheckContinue(), 0);
    CONNmngrAutoReconnectSetNEXT();  // only LOST moves
    EXPECT_EQ(CONNmngrAutoReconnectState(), AR_UNUSED);
    CONNmngrAutoReconnectTakeVerdict(1);
    CONNmngrAutoReconnectSetNEXT();
    EXPECT_EQ(CONNmngrAutoReconnectState(), AR_NEXT);
    CONNmngrAutoReconnectTakeVerdict(1);
    EXPECT_EQ(CONNmngrAutoReconnectState(), AR_LOST);
    CONNmngrAutoReconnectTakeVerdict(1);
    EXPECT_EQ(CONNmngrAutoReconnectState(), AR_NEXT);
    // A successful resume: UNUSED, and the attempted flag stays.
    CONNmngrSetAutoReconnectAttempted(1);
    CONNmngrAutoReconnectSetUNUSED();
    EXPECT_TRUE(CONNmngrAutoReconnectCheckUnused());
    EXPECT_TRUE(CONNmngrAutoReconnectAttempted());
}
