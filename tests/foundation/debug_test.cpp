/*
 * Checks which debug lines get printed, how they are prefixed, the hex dump and the count of open
 * allocations. Mask, prefix and clock are process-wide, so the fixture sets them before each of
 * its tests and resets them afterwards. The fake clock moves only when a test moves it, which
 * makes the elapsed seconds exact. The time of the last prefixed line outlives a test, so tests
 * that compare the seconds first print a throwaway line or run in a fresh process.
 */
#include "foundation/debug.h"
#include "harness/capture.h"

#include <gtest/gtest.h>

#include <string>

#include <unistd.h>

namespace {

// SetUp does not reset this, so a test may rely on differences but not on the value it finds.
time_t fakeNow = 1000;
// Has the shape of time(): the result is returned and also stored when out is not null.
time_t fakeClock(time_t *out)
{
    if (out)
        *out = fakeNow;
    return fakeNow;
}

struct DebugFixture : ::testing::Test {
    void SetUp() override
    {
        debugSetClock(fakeClock);
        debugSetPre("tvmxc: ");
        // With mask 0 nothing prints, so each test sets the bits it needs.
        unPrintMask = 0;
    }
    void TearDown() override
    {
        unPrintMask = 0;
        debugSetClock(nullptr);
        debugSetPre(nullptr);
    }
};

TEST_F(DebugFixture, LevelPrintsWhenItSharesABitWithTheMask)
{
    // 0x4 & 0x6 is 0x4 and prints; 0x4 & 0x2 is 0 and does not. A level of 0 stays silent under
    // the mask 0x8, as does the full level under mask 0.
    struct {
        unsigned mask, level;
        bool printed;
    } rows[] = {
        {0x4, 0x6, true}, {0x4, 0x2, false}, {0x0, 0xFFFFFFFF, false},
        {0x400000, DEBUG_KERBEROS, true}, {0xFFFFFFFF, 0x8000, true}, {0x8, 0x0, false},
    };
    for (const auto &r : rows) {
        unPrintMask = r.mask;
        harness::CaptureFd cap;
        int n = debugPrintL(r.level, "[[x=%d\n", 5);
        EXPECT_EQ(cap.finish().empty(), !r.printed) << std::hex << r.mask << " " << r.level;
        // "x=5\n" is 4 characters. The "[[" marker and the indentation it turns into are not
        // counted.
        EXPECT_EQ(n, r.printed ? 4 : 0);
    }
}

TEST_F(DebugFixture, MaskNoticeOnlyForANonZeroNewMask)
{
    {
        harness::CaptureFd cap;
        EXPECT_EQ(debugSetMask(0x4), 0u);
        std::string out = cap.finish();
        // The search starts at ")" because the seconds before it depend on what was printed
        // earlier.
        EXPECT_NE(out.find(") tvmxc: Debug Mask: 00000004\n"), std::string::npos) << out;
    }
    {
        harness::CaptureFd cap;
        EXPECT_EQ(debugSetMask(0x4), 0x4u);  // unchanged
        EXPECT_EQ(debugSetMask(0), 0x4u);    // changed, but 0 shares no bit
        EXPECT_EQ(cap.finish(), "");
    }
    EXPECT_EQ(debugGetMask(), 0u);
    // Set directly, without a notice, to show that debugInit clears the mask.
    unPrintMask = 7;
    EXPECT_EQ(debugInit(), 1);
    EXPECT_EQ(debugGetMask(), 0u);
}

TEST_F(DebugFixture, ElapsedSecondsAcrossContinuationLines)
{
    unPrintMask = 0x2;
    {
        harness::CaptureFd sync;
        debugPrintL(0x2, "start\n");  // sets the remembered time
    }
    harness::CaptureFd cap;
    fakeNow += 5;
    debugPrintL(0x2, "a %s\n", "1");
    debugPrintL(0x2, "[[b\n");
    fakeNow += 3;
    debugPrintL(0x2, "[[c\n");  // continuations leave the time alone
    debugPrintL(0x2, "d\n");
    debugPrintL(0x2, "e");  // no newline added
    // With the clock at 1000 for "start", the first line comes at 1005 and shows 5. The "[[" lines
    // neither show nor store a time, so "d" at 1008 counts from 1005 and shows 3, and "e" in the
    // same second shows 0.
    EXPECT_EQ(cap.finish(), "(5) tvmxc: a 1\n"
                            "        b\n"
                            "        c\n"
                            "(3) tvmxc: d\n"
                            "(0) tvmxc: e");
}

TEST_F(DebugFixture, FirstPrefixedLineShowsZero)
{
    // A re-executed child has fresh state: the remembered time is 0 only before the first line.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The clock reads 77777, so a plain difference from the remembered 0 would show that number
    // instead of 0. _exit skips the stdio buffers, hence the explicit fflush.
    EXPECT_EXIT(
        {
            unPrintMask = 0x1;
            fakeNow = 77777;
            debugPrint("first %d\n", 1);
            fflush(stderr);
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "^\\(0\\) tvmxc: first 1\n$");
}

TEST_F(DebugFixture, PrefixIsCutAt264Characters)
{
    unPrintMask = 0x1;
    {
        harness::CaptureFd sync;
        debugPrintL(0x1, "sync\n");  // same clock tick from here on
    }
    std::string longPre(300, 'p');
    // Only the prefix is limited. The message after it comes out whole.
    debugSetPre(longPre.c_str());
    harness::CaptureFd cap;
    debugPrintL(0x1, "z");
    std::string out = cap.finish();
    EXPECT_EQ(out, "(0) " + std::string(264, 'p') + "z");
}

TEST_F(DebugFixture, HexDumpLines)
{
    unPrintMask = DEBUG_LXPM_SEND;
    unsigned char bytes[20];
    for (int i = 0; i < 20; i++)
        bytes[i] = (unsigned char)('A' + i);
    bytes[1] = '%';
    bytes[2] = 0x00;
    bytes[3] = 0x7F;
    bytes[17] = 0xFF;
    harness::CaptureFd cap;
    // Sixteen bytes fill a line. The remaining 4 leave 12 gaps of three columns in the hex part
    // and 12 blanks in the text part. Bytes 00, 7f and ff appear as dots, and the single % byte is
    // expected as four percent signs.
    debugPrintBuffer(DEBUG_LXPM_SEND, bytes, 20);
    // Neither a length of 0 nor a level outside the mask adds a line, so two lines are all that is
    // expected.
    debugPrintBuffer(DEBUG_LXPM_SEND, bytes, 0);
    debugPrintBuffer(DEBUG_LXPM_REPLY, bytes, 20);
    std::string out = cap.finish();
    std::string l1 = "        41 25 00 7f 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50 |A%%%%..EFGHIJKLMNOP|\n";
    std::string l2 = "        51 ff 53 54 " + std::string(12 * 3, ' ') + "|Q.ST" + std::string(12, ' ') + "|\n";
    EXPECT_EQ(out, l1 + l2);
}

TEST(DebugCounters, AllocationCountsPrintedAtEnd)
{
    EXPECT_EQ(mallocchkInit(), 1);
    void *a = CheckMalloc(4);
    char *s = CheckStrdup("x");
    // A realloc of null counts as a new allocation, which makes three.
    void *r = CheckRealloc(nullptr, 8);
    harness::CaptureFd out(1);
    // Reporting does not end the counting: the frees that follow still bring the number to 0, and
    // then nothing is printed.
    mallocchkEnd();
    EXPECT_EQ(out.finish(), "3 allocs not free'ed\n");
    CheckFree(a);
    CheckFree(s);
    CheckFree(r);
    harness::CaptureFd none(1);
    mallocchkEnd();
    EXPECT_EQ(none.finish(), "");
}

}  // namespace
