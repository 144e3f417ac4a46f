/*
 * Exercises a growable byte buffer, the pool of scratch buffers built on it, a linked last-in
 * first-out list and a process-wide debug text. Buffer calls may move or free the block, so the
 * tests go on with the returned pointer and drop the old one. The pool and the debug text keep
 * their state between calls, which is why scratch buffers are handed back and the text is reset at
 * both ends of its test. Running out of memory ends the process, so those cases run in a child.
 */
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "foundation/buf.h"

namespace {

// The size plus 8 is rounded up to a multiple of 1024, and the capacity is that block less the 8.
// For 1017 this gives 1025, then 2048, then 2040; even size 0 takes a full 1024-byte block.
TEST(Buf, CapacityStepsOfWholeKiB) {
    const struct { size_t size; int32_t capacity; } rows[] = {
        {0, 1016}, {1, 1016}, {1016, 1016}, {1017, 2040}, {2040, 2040}, {2041, 3064}, {262144, 263160},
    };
    for (auto &row : rows) {
        DynaBuf *b = bufAlloc(nullptr, row.size);
        EXPECT_EQ(b->capacity, row.capacity) << row.size;
        EXPECT_EQ(b->length, 0);
        EXPECT_EQ((b->capacity + 8) % 1024, 0);
        free(b);
    }
}

TEST(Buf, AllocKeepsContentsAndSameSizeIsNoOp) {
    DynaBuf *b = bufAppend(nullptr, "hello", 5);
    EXPECT_EQ(b->length, 5);
    // 5 + 16384 + 8 is 16397, which rounds up to 17408, less 8.
    EXPECT_EQ(b->capacity, 17400);  // 16384 reserved beyond the length
    // 17000 + 8 also rounds up to 17408, so the block stays where it is and the old pointer
    // remains good.
    EXPECT_EQ(bufAlloc(b, 17000), b);  // same rounded block
    b = bufAlloc(b, 100000);
    EXPECT_EQ(b->length, 5);
    EXPECT_EQ(memcmp(b->data, "hello", 5), 0);
    EXPECT_EQ(bufReserve(b, 10), b);
    b = bufClear(b);
    EXPECT_EQ(b->length, 0);
    free(b);
    EXPECT_EQ(bufClear(nullptr), nullptr);
}

TEST(Buf, SetAppendCopy) {
    DynaBuf *b = bufAppend(nullptr, "0123456789", 10);
    EXPECT_EQ(b->length, 10);
    EXPECT_EQ(b->capacity, 17400);
    // A null source or a zero size adds nothing and returns the buffer as it was. With no buffer
    // either, none is created.
    EXPECT_EQ(bufAppend(b, nullptr, 5), b);
    EXPECT_EQ(bufAppend(b, "x", 0), b);
    EXPECT_EQ(bufAppend(nullptr, nullptr, 5), nullptr);
    EXPECT_EQ(b->length, 10);

    // A run of small appends keeps 16 KiB ahead of what it wrote.
    for (int i = 0; i < 2000; i++) b = bufAppend(b, "abcdefgh", 8);
    EXPECT_EQ(b->length, 16010);
    // The bound allows for a reserve counted from the length before the last 8 bytes were added.
    EXPECT_GE(b->capacity - b->length, 16384 - 8);

    DynaBuf *c = bufCopy(nullptr, b);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->length, b->length);
    EXPECT_EQ(memcmp(c->data, b->data, (size_t)b->length), 0);
    c = bufSet(c, "xyz", 3);
    EXPECT_EQ(c->length, 3);
    EXPECT_GE(c->capacity, 16384);
    c = bufAdd(c, b);
    EXPECT_EQ(c->length, 3 + b->length);
    EXPECT_EQ(bufAdd(c, nullptr), c);

    // Sources inside the buffer itself survive the resize.
    DynaBuf *d = bufSet(nullptr, "abcdef", 6);
    // The 1016 bytes left here cannot hold the 16 KiB reserve that an append asks for. The source
    // of that append is d->data itself, so a resize that moved the block without adjusting the
    // source would copy from freed memory.
    d = bufAlloc(d, 6);  // tight, so the next append must move it
    d = bufAppend(d, d->data, 6);
    EXPECT_EQ(std::string((char *)d->data, (size_t)d->length), "abcdefabcdef");
    // The source is the second half of the same buffer, so its bytes have to reach the front
    // before the length drops to 3.
    d = bufSet(d, d->data + 6, 3);
    EXPECT_EQ(std::string((char *)d->data, (size_t)d->length), "abc");
    EXPECT_EQ(bufCopy(d, d), d);
    EXPECT_EQ(d->length, 3);

    // Setting or copying nothing releases the buffer and returns null. No free may follow for b, d
    // or c.
    EXPECT_EQ(bufSet(b, nullptr, 0), nullptr);  // frees b
    EXPECT_EQ(bufSet(d, "x", 0), nullptr);      // frees d
    EXPECT_EQ(bufCopy(c, nullptr), nullptr);    // frees c
}

TEST(Buf, ScratchPoolReusesAndShrinks) {
    DynaBuf *a = getScratchDynaBuf();
    EXPECT_EQ(a->capacity, 263160);
    EXPECT_EQ(a->length, 0);
    // Grown past 1 MiB and given a length, so that the next user can be seen to get it cut back
    // and emptied. 1048576 + 8 rounds up to 1049600, hence the capacity 1049592. After the
    // hand-back, a may be stale and is not used again.
    a = bufAlloc(a, 2 * 1048576);
    a->length = 77;
    doneWithScratchDynaBuf(a);
    DynaBuf *again = getScratchDynaBuf();
    EXPECT_EQ(again->capacity, 1049592);
    EXPECT_EQ(again->length, 0);

    // Last in, first out; a buffer of exactly 1 MiB keeps its size.
    DynaBuf *b = getScratchDynaBuf();
    b = bufAlloc(b, 1048576);
    doneWithScratchDynaBuf(again);
    doneWithScratchDynaBuf(b);
    DynaBuf *first = getScratchDynaBuf();
    DynaBuf *second = getScratchDynaBuf();
    EXPECT_EQ(first, b);
    EXPECT_EQ(second, again);
    EXPECT_EQ(first->capacity, 1049592);  // already the 1 MiB block: kept as it is
    doneWithScratchDynaBuf(first);
    doneWithScratchDynaBuf(second);
    doneWithScratchDynaBuf(nullptr);
}

TEST(Buf, LifoList) {
    // link comes first, so an entry's address is also the address of its link. The entries live on
    // the stack and nothing is freed.
    struct Entry { void *link; int id; } a{nullptr, 1}, b{nullptr, 2};
    void *head = nullptr;
    EXPECT_EQ(InterlockedPopEntrySList(&head), nullptr);
    // Push returns the previous head: null for the first entry, then &a when b goes on top.
    EXPECT_EQ(InterlockedPushEntrySList(&head, &a), nullptr);
    EXPECT_EQ(InterlockedPushEntrySList(&head, &b), &a);
    EXPECT_EQ(InterlockedPopEntrySList(&head), &b);
    EXPECT_EQ(InterlockedPopEntrySList(&head), &a);
    EXPECT_EQ(InterlockedPopEntrySList(&head), nullptr);
}

TEST(Buf, DebugTextBuffer) {
    // The text and its flags belong to the whole process, so anything left by earlier code is
    // dropped first.
    qrn_str_debug_reset();
    int flag = -1;
    EXPECT_EQ(qrn_str_debug_get(&flag), nullptr);
    EXPECT_EQ(flag, 0);
    // The return value is the total length, not what this call added: "a=1;" is 4, and "b" makes
    // it 5.
    EXPECT_EQ(qrn_str_debug_append("%s=%d;", "a", 1), 4);
    EXPECT_EQ(qrn_str_debug_append("b"), 5);
    // Flags add up as bits: 2 | 8 is 10.
    qrn_str_debug_set_flag(2);
    qrn_str_debug_set_flag(8);
    EXPECT_STREQ(qrn_str_debug_get(&flag), "a=1;b");
    EXPECT_EQ(flag, 10);
    EXPECT_EQ(qrn_str_debug_get_flag(), 10);

    // Appends never grow the text: it is cut at the capacity.
    std::string big(70000, 'x');
    // 5 + 70000 characters do not fit. 65535 remain, one short of 64 KiB, which leaves a byte for
    // the NUL.
    EXPECT_EQ(qrn_str_debug_append("%s", big.c_str()), 65535);
    EXPECT_EQ(strlen(qrn_str_debug_get(nullptr)), 65535u);
    EXPECT_EQ(qrn_str_debug_append("more"), 65535);

    // Room made explicitly doubles the capacity; a large text is freed on reset.
    EXPECT_EQ(qrn_str_debug_alloc(10), 1);
    EXPECT_EQ(qrn_str_debug_append("tail"), 65539);
    qrn_str_debug_reset();
    EXPECT_EQ(qrn_str_debug_get(&flag), nullptr);
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(qrn_str_debug_append("again"), 5);
    qrn_str_debug_reset();
    EXPECT_EQ(qrn_str_debug_get(nullptr), nullptr);
}

// Acts as an allocator that is out of memory. It is installed inside the EXPECT_EXIT statements,
// so only the child process gets it and the parent keeps the real one.
void *failingRealloc(void *, size_t) { return nullptr; }

TEST(BufDeathTest, OutOfMemoryEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The message names the whole rounded block: 5000 + 8 becomes 5120. In the next case 1 + 16384
    // + 8 becomes 17408.
    EXPECT_EXIT(
        {
            bufSetReallocHook(failingRealloc);
            bufAlloc(nullptr, 5000);
        },
        testing::ExitedWithCode(1), "^Fatal: insufficient memory \\(require 5120\\)\n$");
    EXPECT_EXIT(
        {
            bufSetReallocHook(failingRealloc);
            DynaBuf *b = nullptr;
            b = bufAppend(b, "x", 1);
        },
        testing::ExitedWithCode(1), "require 17408");
    // Sizes beyond the 32-bit capacity word never reach the allocator.
    EXPECT_EXIT(bufAlloc(nullptr, (size_t)INT32_MAX), testing::ExitedWithCode(1), "insufficient memory");
    // The reserve is 1000 below INT32_MAX, but rounding up to whole KiB carries it to 2^31, one
    // more than a signed 32-bit number holds.
    DynaBuf *b = bufAppend(nullptr, "x", 1);
    EXPECT_EXIT(bufReserve(b, (size_t)INT32_MAX - 1000), testing::ExitedWithCode(1), "insufficient memory");
    free(b);
}

}  // namespace
