/*
 * Checks the byte packing helpers against literal byte sequences. Three families are kept apart:
 * pack and unpack calls follow two global order flags, put and get calls are little-endian, and pr
 * calls follow the order given to their reader. A PackReader carries position and failure state
 * through a run of reads, so tests look at the values first and at the failure flag afterwards.
 * Tests that change the global flags hold a FlagsReset, which keeps one test's order from leaking
 * into the next.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "foundation/buf.h"
#include "foundation/pack.h"

namespace {

// Restores both flags whatever a test left behind.
struct FlagsReset {
    // Works as a destructor so that it also runs when a failed ASSERT leaves the test early.
    ~FlagsReset() {
        setPackSwap(0);
        setUnpackSwap(0);
    }
};

struct UnpackRow {
    int flag;
    std::vector<uint8_t> bytes;
    int width;  // 16 or 32
    bool isSigned;
    // 64 bits wide so that one column can hold both -2 and 0xFFFFFFFF without a change of value.
    int64_t expect;
};

TEST(Pack, UnpackFixedWidthInBothOrders) {
    FlagsReset reset;
    const UnpackRow rows[] = {
        {0, {0x01, 0x02}, 16, false, 0x0201},
        {1, {0x01, 0x02}, 16, false, 0x0102},
        {0, {0xFF, 0xFF}, 16, true, -1},
        {1, {0xFF, 0xFF}, 16, true, -1},
        {7, {0x80, 0x00}, 16, true, -32768},  // any non-zero flag is big-endian
        {0, {0x01, 0x02, 0x03, 0x04}, 32, false, 0x04030201},
        {1, {0x01, 0x02, 0x03, 0x04}, 32, false, 0x01020304},
        {0, {0xFE, 0xFF, 0xFF, 0xFF}, 32, true, -2},
        {1, {0xFF, 0xFF, 0xFF, 0xFE}, 32, true, -2},
    };
    for (const UnpackRow &row : rows) {
        SCOPED_TRACE(testing::Message() << "flag " << row.flag << " width " << row.width);
        setUnpackSwap(row.flag);
        PackReader r;
        // The last argument sets the order for the pr calls only. The unpack calls below follow
        // the global flag, so 0 is right even for the big-endian rows.
        prInit(&r, row.bytes.data(), row.bytes.size(), 0);
        int64_t got;
        if (row.width == 16)
            got = row.isSigned ? unpackINT16(&r) : unpackCARD16(&r);
        else
            got = row.isSigned ? (int64_t)unpackINT32(&r) : (int64_t)unpackCARD32(&r);
        EXPECT_EQ(got, row.expect);
        EXPECT_EQ(prLeft(&r), 0u);
        EXPECT_FALSE(r.failed);
    }
}

TEST(Pack, PackAndPutOrders) {
    FlagsReset reset;
    for (int flag : {0, 1}) {
        SCOPED_TRACE(flag);
        setPackSwap(flag);
        uint8_t b[16] = {};
        // Each call returns the position after its bytes, so the inner 4-byte value is written
        // first and the 2-byte one follows it.
        uint8_t *p = packCARD16(packCARD32(b, 0x01020304), 0x0506);
        EXPECT_EQ(p - b, 6);
        const uint8_t le[] = {4, 3, 2, 1, 6, 5}, be[] = {1, 2, 3, 4, 5, 6};
        EXPECT_EQ(memcmp(b, flag ? be : le, 6), 0);
        // put is little-endian whatever the pack flag says; calls nest.
        uint8_t *q = putCARD16(putCARD16(b, 0x0102), 0x0304);
        EXPECT_EQ(q - b, 4);
        const uint8_t put[] = {0x02, 0x01, 0x04, 0x03};
        EXPECT_EQ(memcmp(b, put, 4), 0);
        // putINT32 returns b + 4, and taking 4 off leads back to the value just written.
        EXPECT_EQ(getCARD32(putINT32(b, -2) - 4), 0xFFFFFFFEu);
        EXPECT_EQ(getINT16(b), -2);
    }
}

TEST(Pack, ReaderFailsOnUnderflowAndStaysFailed) {
    const uint8_t bytes[] = {1, 2, 3};
    PackReader r;
    prInit(&r, bytes, sizeof bytes, 1);
    // The reader was set up with 1, so it reads big-endian although no global flag was set.
    EXPECT_EQ(prCARD16(&r), 0x0102);
    EXPECT_EQ(prCARD16(&r), 0);  // one byte left: fails without reading it
    EXPECT_TRUE(r.failed);
    // One byte is still unread, yet the earlier failure makes this read give 0 too. Callers can
    // therefore do several reads and check failed once at the end.
    EXPECT_EQ(prCARD8(&r), 0);  // sticky
    EXPECT_EQ(prBytes(&r, 0), nullptr);
    EXPECT_EQ(prLeft(&r), 0u);

    // prInit also clears the failure, so a reader can be used again.
    prInit(&r, bytes, sizeof bytes, 0);
    EXPECT_EQ(prSkip(&r, 4), 0);
    EXPECT_TRUE(r.failed);
    prInit(&r, bytes, sizeof bytes, 0);
    EXPECT_EQ(prBytes(&r, 3), bytes);
    EXPECT_NE(prBytes(&r, 0), nullptr);  // an empty rest is no failure
    EXPECT_FALSE(r.failed);
    prInit(&r, nullptr, 0, 0);
    EXPECT_EQ(prCARD32(&r), 0u);
    EXPECT_TRUE(r.failed);

    // Truncated values in either LeanX order: exact heap copies, so ASan sees any over-read.
    FlagsReset reset;
    for (int flag : {0, 1}) {
        setUnpackSwap(flag);
        for (size_t have = 0; have < 4; have++) {
            uint8_t *copy = (uint8_t *)malloc(have + 1);
            // The filling is non-zero, so a result of 0 can only come from the failure path and
            // not from the data.
            memset(copy, 0xFF, have + 1);
            prInit(&r, copy, have, 0);
            EXPECT_EQ(unpackCARD32(&r), 0u);
            EXPECT_TRUE(r.failed);
            prInit(&r, copy, have, 0);
            uint16_t v = unpackCARD16(&r);
            // With 0 to 3 bytes the 32-bit read fails each time, while the 16-bit read succeeds
            // from 2 bytes on.
            EXPECT_EQ(r.failed != 0, have < 2);
            EXPECT_EQ(v, have < 2 ? 0 : 0xFFFF);
            free(copy);
        }
    }
}

struct CardnRow {
    std::vector<uint8_t> bytes;
    bool ok;
    uint32_t value;
    // Number of bytes the value takes, compared only when ok is set.
    size_t used;
};

TEST(Pack, UnpackCARDNIsBounded) {
    FlagsReset reset;
    // Each byte carries 7 bits, lowest group first, and its top bit says that more follow. AC 02
    // is 0x2C + 2 * 128 = 300, and the 0x77 behind it must stay unread. Four bytes cover 28 bits,
    // so a fifth may add only 4 more, at most 0x0F.
    const CardnRow rows[] = {
        {{0x05}, true, 5, 1},
        {{0x80, 0x01}, true, 128, 2},
        {{0xAC, 0x02, 0x77}, true, 300, 2},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, true, 0xFFFFFFFFu, 5},
        {{0x80, 0x80}, false, 0, 0},                          // ends inside the value
        {{}, false, 0, 0},
        {{0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, false, 0, 0},  // six bytes
        {{0x80, 0x80, 0x80, 0x80, 0x10}, false, 0, 0},        // bit 32
    };
    for (int flag : {0, 1}) {
        setUnpackSwap(flag);  // variable-length values have one order only
        for (const CardnRow &row : rows) {
            SCOPED_TRACE(testing::Message() << "flag " << flag << " bytes " << row.bytes.size());
            // A heap copy of exactly the input, so ASan catches any over-read.
            uint8_t *copy = (uint8_t *)malloc(row.bytes.size() + 1);
            // An empty vector may return a null data pointer, which must not be given to memcpy.
            if (!row.bytes.empty()) memcpy(copy, row.bytes.data(), row.bytes.size());
            PackReader r;
            prInit(&r, copy, row.bytes.size(), flag);
            uint32_t v = unpackCARDN(&r);
            EXPECT_EQ(!r.failed, row.ok);
            EXPECT_EQ(v, row.value);
            if (row.ok) {
                EXPECT_EQ(row.bytes.size() - prLeft(&r), row.used);
            }
            free(copy);
        }
    }
}

TEST(Pack, PackCARDNRoundTrips) {
    // The values sit where the length changes: 127 takes one byte and 128 two, 16383 two and 16384
    // three, 0x0FFFFFFF is the largest with four, and 0xFFFFFFFF needs five.
    const uint32_t values[] = {0, 127, 128, 300, 16383, 16384, 0x0FFFFFFF, 0xFFFFFFFF};
    for (uint32_t v : values) {
        uint8_t b[8];
        size_t n = (size_t)(packCARDN(b, v) - b);
        PackReader r;
        prInit(&r, b, n, 0);
        EXPECT_EQ(unpackCARDN(&r), v);
        EXPECT_EQ(prLeft(&r), 0u);
    }
    uint8_t b[8];
    EXPECT_EQ(packCARDN(b, 300) - b, 2);
    EXPECT_EQ(b[0], 0xAC);
    EXPECT_EQ(b[1], 0x02);
}

TEST(Pack, Helpers) {
    // Gives the bytes missing to the next multiple of 4, so 5 needs 3. Negative lengths work as
    // well: -1 is one short of 0.
    const int pads[][2] = {{0, 0}, {1, 3}, {2, 2}, {3, 1}, {4, 0}, {5, 3}, {-1, 1}};
    for (auto &row : pads) EXPECT_EQ(pad(row[0]), row[1]) << row[0];
    uint8_t b[8];
    memset(b, 0xEE, sizeof b);
    // A length of 8 needs no padding, so nothing is written and the pointer does not move.
    EXPECT_EQ(packPad(b, 8), b);
    EXPECT_EQ(b[0], 0xEE);
    EXPECT_EQ(putPad(b, 5), b + 3);
    EXPECT_EQ(b[0] | b[1] | b[2], 0);
    EXPECT_EQ(b[3], 0xEE);

    // The last two columns count the zero bits below the lowest and above the highest set bit.
    // 0x00FF0000 has 16 below and 8 above, and a zero word gives 32 for both.
    const struct { uint32_t v; int ones, low, high; } bits[] = {
        {0x00FF0000, 8, 16, 8}, {0, 0, 32, 32}, {0xFFFFFFFF, 32, 0, 0}, {0x80000000, 1, 31, 0}, {1, 1, 0, 31},
    };
    for (auto &row : bits) {
        EXPECT_EQ(ones(row.v), row.ones) << row.v;
        EXPECT_EQ(mask_lowest(row.v), row.low) << row.v;
        EXPECT_EQ(mask_highest(row.v), row.high) << row.v;
    }
    EXPECT_EQ(myEndian(), 0);
}

TEST(Pack, LxRectangles) {
    FlagsReset reset;
    for (int flag : {0, 1}) {
        SCOPED_TRACE(flag);
        setUnpackSwap(flag);
        setPackSwap(flag);
        uint8_t in[16];
        uint8_t *p = in;
        // Each box is two corners, and the output is a corner with width and height. 10, 20, 30,
        // 60 becomes 10, 20, 20, 40, and -5, -5, 5, 0 becomes -5, -5, 10, 5.
        const int16_t box[] = {10, 20, 30, 60, -5, -5, 5, 0};
        for (int16_t v : box) p = packINT16(p, v);

        // Only whole boxes of 8 bytes count: 12 bytes give one rectangle and drop the rest. With
        // less than one box no buffer is created.
        const struct { size_t len; int32_t outLen; bool created; } rows[] = {
            {0, 0, false}, {1, 0, false}, {8, 8, true}, {12, 8, true}, {16, 16, true},
        };
        for (auto &row : rows) {
            SCOPED_TRACE(row.len);
            const uint8_t *data = in;
            DynaBuf *b = packLxRectangles(nullptr, data, row.len);
            EXPECT_EQ(data, in);
            EXPECT_EQ(b != nullptr, row.created);
            if (!b) continue;
            ASSERT_EQ(b->length, row.outLen);
            // The get calls are little-endian, so passing under both flags shows that the output
            // order does not follow them.
            EXPECT_EQ(getINT16(b->data), 10);
            EXPECT_EQ(getINT16(b->data + 2), 20);
            EXPECT_EQ(getCARD16(b->data + 4), 20);
            EXPECT_EQ(getCARD16(b->data + 6), 40);
            if (row.outLen == 16) {
                EXPECT_EQ(getINT16(b->data + 8), -5);
                EXPECT_EQ(getCARD16(b->data + 12), 10);
                EXPECT_EQ(getCARD16(b->data + 14), 5);
            }
            free(b);
        }
    }
    // Appends behind existing contents.
    DynaBuf *b = bufAppend(nullptr, "abcd", 4);
    uint8_t in[8] = {};
    // The returned pointer replaces b, since appending may move the buffer.
    b = packLxRectangles(b, in, 8);
    EXPECT_EQ(b->length, 12);
    EXPECT_EQ(memcmp(b->data, "abcd", 4), 0);
    free(b);
}

TEST(Pack, OrderStacks) {
    FlagsReset reset;
    uint8_t b[2];
    // Finds the current order by its effect: 1 when the high byte comes first. unpackOrder does
    // the same for reading.
    auto packOrder = [&] { packCARD16(b, 0x0102); return b[0] == 0x01 ? 1 : 0; };
    auto unpackOrder = [&] {
        const uint8_t in[2] = {1, 2};
        PackReader r;
        prInit(&r, in, 2, 0);
        return unpackCARD16(&r) == 0x0102 ? 1 : 0;
    };
    setPackSwap(0);
    popPackSwap();  // empty stack: nothing happens
    EXPECT_EQ(packOrder(), 0);
    EXPECT_EQ(pushPackSwap(5), 5);
    EXPECT_EQ(packOrder(), 1);
    // The last value pushed is 99 & 1 = 1. After as many pops the order from the earlier push of 5
    // must be back, which is big-endian too.
    for (int i = 0; i < 100; i++) pushPackSwap(i & 1);  // grows past one step
    for (int i = 0; i < 100; i++) popPackSwap();
    EXPECT_EQ(packOrder(), 1);
    popPackSwap();
    EXPECT_EQ(packOrder(), 0);

    setUnpackSwap(1);
    pushUnpackSwap(0);
    EXPECT_EQ(unpackOrder(), 0);
    popUnpackSwap();
    EXPECT_EQ(unpackOrder(), 1);
    // The stack is empty by now, so this pop must leave the order as it is.
    popUnpackSwap();
    EXPECT_EQ(unpackOrder(), 1);
}

TEST(Pack, StringLists) {
    // An empty string ends the input. The single free below releases the pointer array and the
    // texts together.
    char **l = LISTofASCIZ_from_ascizz("ab\0c\0\0");
    ASSERT_NE(l, nullptr);
    EXPECT_STREQ(l[0], "ab");
    EXPECT_STREQ(l[1], "c");
    EXPECT_EQ(l[2], nullptr);
    free(l);
    EXPECT_EQ(LISTofASCIZ_from_ascizz(""), nullptr);
    EXPECT_EQ(LISTofASCIZ_from_ascizz(nullptr), nullptr);

    // Each string is a length byte followed by its characters, so the 0 stands for an empty string
    // and not for the end of the list.
    const uint8_t strs[] = {2, 'h', 'i', 0, 3, 'x', 'y', 'z'};
    l = LISTofASCIZ_from_LISTofSTR(strs, sizeof strs, 3);
    ASSERT_NE(l, nullptr);
    EXPECT_STREQ(l[0], "hi");
    EXPECT_STREQ(l[1], "");
    EXPECT_STREQ(l[2], "xyz");
    EXPECT_EQ(l[3], nullptr);
    free(l);
    // One byte less cuts "xyz" short, and then the whole list is refused instead of returning the
    // two good strings.
    EXPECT_EQ(LISTofASCIZ_from_LISTofSTR(strs, sizeof strs - 1, 3), nullptr);  // last string short
    EXPECT_EQ(LISTofASCIZ_from_LISTofSTR(strs, sizeof strs, 0), nullptr);
}

}  // namespace
