/*
 * Checks three rings from a single thread: one of pointers that grows, one of fixed-size values
 * that grows, and one of bytes with a fixed size. The ordering tests put rising numbers in and
 * compare them on the way out, so a lost, repeated or moved item is noticed at once. Capacity and
 * index fields are read straight from the structs to pin down when a ring grows or wraps. A change
 * to the growth policy or to the index layout therefore needs matching changes here.
 */
#include "foundation/mtq.h"

#include <gtest/gtest.h>

#include <stdint.h>
#include <stdlib.h>

namespace {

void *item(uintptr_t n) { return (void *)n; }

// One slot stays free, because equal read and write indexes mean empty. With 256 slots the 255th
// item still fits and the next one doubles the ring.
TEST(Mtq, FillsToCapacityLessOneThenGrowsAtThe256thPut)
{
    MtqQueue *q = mtqInit();
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->capacity, 256);
    for (uintptr_t i = 1; i <= 255; i++)
        ASSERT_EQ(mtqPut(q, item(i)), 1);
    EXPECT_EQ(q->capacity, 256);
    EXPECT_EQ(mtqCount(q), 255);
    ASSERT_EQ(mtqPut(q, item(256)), 1);
    EXPECT_EQ(q->capacity, 512);
    EXPECT_EQ(mtqCount(q), 256);
    for (uintptr_t i = 1; i <= 256; i++)
        ASSERT_EQ(mtqGet(q), item(i));
    EXPECT_EQ(mtqGet(q), nullptr);
    mtqDestroy(q);
}

TEST(Mtq, GrowthWhileWrappedKeepsFifoOrder)
{
    MtqQueue *q = mtqInit();
    uintptr_t next_in = 1, next_out = 1;
    // Move the indexes near the end of the ring, then wrap the stored items.
    for (int i = 0; i < 250; i++)
        mtqPut(q, item(next_in++));
    for (int i = 0; i < 240; i++)
        ASSERT_EQ(mtqGet(q), item(next_out++));
    for (int i = 0; i < 100; i++)
        mtqPut(q, item(next_in++));
    // 250 puts and 240 gets leave read at 240. A further 100 puts take write to 350 - 256 = 94,
    // with 110 items stored.
    EXPECT_LT(q->write, q->read);  // wrapped
    EXPECT_EQ(q->capacity, 256);
    while (mtqCount(q) < 255)
        mtqPut(q, item(next_in++));
    EXPECT_EQ(q->capacity, 256);
    mtqPut(q, item(next_in++));  // grows with the items wrapped
    EXPECT_EQ(q->capacity, 512);
    // Growth lays the items out again from index 0: the 255 old ones and the new one put write at
    // 256.
    EXPECT_EQ(q->read, 0);
    EXPECT_EQ(q->write, 256);
    // Interleave across the new ring's end as well.
    for (int round = 0; round < 2000; round++) {
        // Each round stores one item and takes one, so the count stays near 256 and the ring of
        // 512 never fills while write passes its end several times.
        mtqPut(q, item(next_in++));
        ASSERT_EQ(mtqGet(q), item(next_out++));
    }
    while (void *p = mtqGet(q))
        ASSERT_EQ(p, item(next_out++));
    EXPECT_EQ(next_out, next_in);
    EXPECT_EQ(q->capacity, 512);
    mtqDestroy(q);
}

TEST(Mtq, EmptyNullAndMissingQueue)
{
    MtqQueue *q = mtqInit();
    EXPECT_EQ(mtqGet(q), nullptr);
    EXPECT_EQ(q->read, 0);
    EXPECT_EQ(q->write, 0);
    EXPECT_EQ(mtqPut(q, nullptr), 0);  // would read back as empty
    EXPECT_EQ(mtqCount(q), 0);
    EXPECT_EQ(mtqPut(nullptr, item(1)), 0);
    EXPECT_EQ(mtqGet(nullptr), nullptr);
    EXPECT_EQ(mtqCount(nullptr), 0);
    // Items stay with their owner.
    void *owned = malloc(8);
    // The item is still stored when the queue is destroyed. If mtqDestroy released it, the free
    // below would be a second one.
    mtqPut(q, owned);
    mtqDestroy(q);
    free(owned);
    mtqDestroy(nullptr);
}

TEST(CQueue, DoublesWhileWrappedAndCleansBackTo32)
{
    EXPECT_EQ(newCQueue(0), nullptr);
    CQueue *q = newCQueue(sizeof(int));
    ASSERT_NE(q, nullptr);
    CQueue *handle = q;
    int in = 0, out = 0, v;
    for (int i = 0; i < 20; i++)
        putCQueue(q, &(v = in++));
    for (int i = 0; i < 15; i++) {
        ASSERT_TRUE(getCQueue(q, &v));
        ASSERT_EQ(v, out++);
    }
    for (int i = 0; i < 60; i++)
        putCQueue(q, &(v = in++));
    // Growth must leave the caller's pointer valid, as putCQueue is called here without taking a
    // new one back.
    EXPECT_EQ(q, handle);
    // 20 in, 15 out and 60 in leave 65 items, too many for 64 slots, so the capacity has doubled
    // to 128.
    EXPECT_EQ(q->capacity, 128);
    EXPECT_EQ(countCQueue(q), 65);
    EXPECT_TRUE(getCQueue(q, nullptr));  // drop one
    out++;
    while (getCQueue(q, &v))
        ASSERT_EQ(v, out++);
    EXPECT_EQ(out, in);
    putCQueue(q, &v);
    cleanCQueue(q);
    EXPECT_EQ(countCQueue(q), 0);
    EXPECT_EQ(q->capacity, 32);
    EXPECT_FALSE(getCQueue(q, &v));
    freeCQueue(q);
}

// All 16 bytes can be used here, with no slot kept free. A put stores the whole block or nothing,
// while a get hands out as much as there is.
TEST(CircularQueue, AllOrNothingPutsAndWrappingGets)
{
    circularQueue *r = newCircularQueue(16);
    ASSERT_NE(r, nullptr);
    const unsigned char data[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    EXPECT_EQ(circularQueueCapacity(r), 16);
    EXPECT_EQ(circularQueuePut(r, data, 7), 1);
    EXPECT_EQ(circularQueueAvailable(r), 9);
    EXPECT_EQ(circularQueuePut(r, data, 10), 0);  // 9 free: nothing written
    EXPECT_EQ(circularQueueCount(r), 7);
    EXPECT_EQ(circularQueuePut(r, data, 0), 0);
    EXPECT_EQ(circularQueuePut(r, nullptr, 1), 0);
    // A null target drops bytes: 7 stored less 5 leaves the values 5 and 6, which come out first
    // below.
    EXPECT_EQ(circularQueueGet(r, nullptr, 5), 5);
    EXPECT_EQ(circularQueuePut(r, data, 14), 1);  // wraps
    EXPECT_EQ(circularQueueAvailable(r), 0);
    unsigned char got[32];
    EXPECT_EQ(circularQueueGet(r, got, 32), 16);  // all that is stored
    EXPECT_EQ(got[0], 5);
    EXPECT_EQ(got[1], 6);
    for (int i = 0; i < 14; i++)
        EXPECT_EQ(got[2 + i], i);
    circularQueuePut(r, data, 3);
    circularQueueReset(r);
    EXPECT_EQ(circularQueueCount(r), 0);
    free(r);
}

}  // namespace
