// Two threads at once: the queue between the GUI and the engine thread, and
// trace records written from both threads into one stream.
#include "foundation/mtq.h"
#include "foundation/trace.h"
#include "harness/tmphome.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <map>
#include <string>
#include <thread>

namespace {

// One thread puts the numbers 1 to total as pointers while the test thread gets them, so each
// item's value is also its expected position. Any loss, repeat or swap shows up as a mismatch with
// expect.
TEST(MtqThreads, ProducerConsumerKeepsOrderThroughGrowth)
{
    MtqQueue *q = mtqInit();
    ASSERT_NE(q, nullptr);
    const uintptr_t total = 200000;
    std::thread producer([&] {
        // Counting starts at 1 because 0 would be a null pointer, which the queue refuses and
        // which mtqGet returns when it is empty.
        for (uintptr_t i = 1; i <= total; i++) {
            while (!mtqPut(q, (void *)i))
                sched_yield();
            if (i % 4096 == 0)
                sched_yield();  // let the consumer drain, then refill: growth and wrap under load
        }
    });
    uintptr_t expect = 1;
    bool ordered = true;
    while (expect <= total) {
        void *p = mtqGet(q);
        if (!p) {
            sched_yield();
            continue;
        }
        // A mismatch is only recorded here. Leaving the test at this point would destroy a
        // std::thread that is still joinable, which terminates the process.
        if ((uintptr_t)p != expect)
            ordered = false;
        expect++;
    }
    // The lambda uses q by reference, so the producer must have ended before the queue's fields
    // are read and the queue is destroyed.
    producer.join();
    EXPECT_TRUE(ordered);
    EXPECT_EQ(mtqGet(q), nullptr);
    // How far the ring grows depends on scheduling, so only the starting capacity can be demanded.
    EXPECT_GE(q->capacity, 256);
    mtqDestroy(q);
}

// Parses a whole trace stream; fails on a broken frame.
struct Parsed {
    // Stays false until the walk reaches the end of the stream, so each early return reports a
    // broken frame.
    bool ok = false;
    std::map<char, int> last;  // per writer: last sequence number seen
    int texts = 0, binaries = 0;
    bool orderKept = true;
};

// Walks a 4-byte header, then records made of a type byte, a byte not looked at, a 4-byte
// little-endian length and the payload.
Parsed parseStream(const std::string &s)
{
    Parsed r;
    if (s.size() < 4 || s.compare(0, 4, "\xF3\xFF\x0A\x12") != 0)
        return r;
    size_t at = 4;
    while (at < s.size()) {
        if (s.size() - at < 6)
            return r;
        unsigned type = (unsigned char)s[at];
        // The casts to unsigned char keep bytes from 0x80 up from being sign-extended. Bytes 2C 01
        // 00 00 give 300.
        uint32_t n = (unsigned char)s[at + 2] | (unsigned char)s[at + 3] << 8 |
                     (unsigned char)s[at + 4] << 16 | (uint32_t)(unsigned char)s[at + 5] << 24;
        at += 6;
        if (s.size() - at < n)
            return r;
        std::string data = s.substr(at, n);
        at += n;
        if (type == TRX_TIME) {
            if (n != 4)
                return r;
        } else if (type == TRX_TEXT) {
            // "writer A 123\n", or "ErrorF: writer B 123\n"
            if (data.compare(0, 8, "ErrorF: ") == 0)
                data.erase(0, 8);
            if (data.compare(0, 7, "writer ") != 0)
                continue;
            char who = 0;
            int seq = -1;
            if (sscanf(data.c_str(), "writer %c %d", &who, &seq) != 2 || data.back() != '\n')
                return r;
            // A writer's first record has no predecessor to compare with. The final checks on the
            // text count and the last numbers make up for that.
            if (r.last.count(who) && seq != r.last[who] + 1)
                r.orderKept = false;
            r.last[who] = seq;
            r.texts++;
        } else if (type == TRX_SENT || type == TRX_RECV) {
            // Binary records carry their own length and a fill byte.
            if (n < 1 || data.find_first_not_of(data[0]) != std::string::npos)
                return r;
            r.binaries++;
        } else if (type != TRX_SIGNATURE && type != TRX_VERSION) {
            return r;
        }
    }
    r.ok = true;
    return r;
}

TEST(TraceThreads, RecordsOfTwoThreadsStayWhole)
{
    harness::TempDir dir;
    std::string path = dir.file("two.trace");
    unsigned saved = __trace__;
    _debugSink(path.c_str());
    const int rounds = 3000;
    auto writer = [&](char who) {
        // The two fill strings hold 38 and 302 bytes, and i % 7 cuts up to 6 from them, so
        // neighbouring records differ in length. Bytes of the other writer inside a payload would
        // break the single-fill check in parseStream.
        std::string bin(1 + (who == 'A' ? 37 : 301), who);
        for (int i = 0; i < rounds; i++) {
            if (who == 'A')
                _debug("writer %c %d\n", who, i);
            else
                ErrorF("writer %c %d\n", who, i);
            _trx(who == 'A' ? TRX_SENT : TRX_RECV, who == 'A' ? 1 : 2, bin.data(), (int)bin.size() - (i % 7));
        }
    };
    std::thread a(writer, 'A');
    std::thread b(writer, 'B');
    a.join();
    b.join();
    // Both writers have ended by now, so nothing is still being traced when the sink is taken away
    // and the file is read.
    _debugSink(nullptr);
    __trace__ = saved;

    Parsed p = parseStream(harness::read_file(path));
    ASSERT_TRUE(p.ok);
    EXPECT_TRUE(p.orderKept);
    EXPECT_EQ(p.texts, 2 * rounds);
    EXPECT_EQ(p.binaries, 2 * rounds);
    EXPECT_EQ(p.last['A'], rounds - 1);
    EXPECT_EQ(p.last['B'], rounds - 1);
}

}  // namespace
