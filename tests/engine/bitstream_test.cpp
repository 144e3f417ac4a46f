// Bit and byte streams: bit order, alignment, end of input and the 64 KiB
// hand-over of buffered bytes.
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "link/bitstream.h"

namespace {

// Feeds a stream from memory. A read gives at most count bytes from pos onwards and returns 0 once
// none are left; calls counts the refills, so a test can tell buffered reads from new requests.
struct Source {
    std::vector<uint8_t> bytes;
    size_t pos = 0;
    int calls = 0;
    static int read(void *owner, uint8_t *out, int count) {
        Source *s = (Source *)owner;
        s->calls++;
        size_t take = std::min((size_t)count, s->bytes.size() - s->pos);
        // An empty vector's data() may be null, so memcpy is skipped when there is nothing to
        // take.
        if (take) memcpy(out, s->bytes.data() + s->pos, take);
        s->pos += take;
        return (int)take;
    }
};

// Keeps the bytes of each write call as a separate entry, so tests can check where the hand-overs
// fall as well as what they hold. Setting result to 0 makes the callback report failure.
struct Sink {
    std::vector<std::vector<uint8_t>> calls;
    int result = 1;
    static int write(void *owner, uint8_t *bytes, int count) {
        Sink *s = (Sink *)owner;
        s->calls.emplace_back(bytes, bytes + count);
        return s->result;
    }
};

TEST(Bitstream, ReadsMostSignificantBitFirstAndAligns) {
    Source src;
    src.bytes = {0xA5, 0x3C, 0x81, 0x40};
    Bitstream *bs = BitstreamNew(Source::read, &src);
    int got[8];
    for (int &b : got) b = bsGetBit(bs);
    EXPECT_EQ(std::vector<int>(got, got + 8), (std::vector<int>{1, 0, 1, 0, 0, 1, 0, 1}));
    // Three bits into 0x3C, a byte read skips the rest and returns 0x81; the
    // next bit is the top bit of 0x40.
    bsGetBit(bs);
    bsGetBit(bs);
    bsGetBit(bs);
    EXPECT_EQ(bsGetByte(bs), 0x81);
    EXPECT_EQ(bsGetBit(bs), 0);
    EXPECT_EQ(bsGetBit(bs), 1);
    EXPECT_EQ(src.calls, 1);  // one refill served all of it
    BitstreamDelete(bs);
}

TEST(Bitstream, EndOfInputIsStickyUntilReset) {
    Source src;
    Bitstream *bs = BitstreamNew(Source::read, &src);
    EXPECT_EQ(bsGetBit(bs), 0);
    EXPECT_EQ(bs->end, 1);
    for (int i = 0; i < 5; i++) EXPECT_EQ(bsGetBit(bs), 0);
    EXPECT_EQ(bsGetByte(bs), 0);
    EXPECT_EQ(src.calls, 1);  // never asked again
    // The empty read left pos at 0, so the new byte is found as soon as the reset lets the stream
    // ask again.
    src.bytes = {0x80};
    bsReset(bs);
    EXPECT_EQ(bsGetBit(bs), 1);
    EXPECT_EQ(src.calls, 2);
    BitstreamDelete(bs);
}

TEST(Bitstream, CopiesWholeBytesAcrossRefills) {
    Source src;
    src.bytes.resize(70000);
    // The pattern repeats only after 256 bytes, so a copy shifted by one byte would not match.
    for (size_t i = 0; i < src.bytes.size(); i++) src.bytes[i] = (uint8_t)(i * 7);
    Sink sink;
    Datastream *ds = DatastreamNew(0, Sink::write, &sink);
    Bitstream *bs = BitstreamNew(Source::read, &src);
    bsGetBit(bs);  // the rest of byte 0 is skipped
    // Byte 0 went to the single bit, so this takes bytes 1 to 69998 and leaves only byte 69999 for
    // the read below.
    ASSERT_EQ(bsCopyBytes(bs, ds, 69998), 1);
    dsFlush(ds);
    std::vector<uint8_t> all;
    for (auto &c : sink.calls) all.insert(all.end(), c.begin(), c.end());
    ASSERT_EQ(all.size(), 69998u);
    EXPECT_TRUE(std::equal(all.begin(), all.end(), src.bytes.begin() + 1));
    EXPECT_EQ(bsGetByte(bs), (int)src.bytes[69999]);
    EXPECT_EQ(bsCopyBytes(bs, ds, 1), 0);  // nothing left
    BitstreamDelete(bs);
    DatastreamDelete(ds);
}

TEST(Bitstream, WriterEmitsAndFlushes) {
    Sink sink;
    Bitstream *bs = BitstreamNew(Sink::write, &sink);
    // The bits 101 padded with zeros give 10100000, which is 0xA0; the lone 1 after the whole byte
    // becomes 0x80 the same way.
    for (int b : {1, 0, 1}) bsPutBit(bs, b);
    bsPutByte(bs, 0x5A);   // the partial byte goes first, low bits 0
    bsPutBit(bs, 1);
    bsPutFlush(bs);
    ASSERT_EQ(sink.calls.size(), 1u);
    EXPECT_EQ(sink.calls[0], (std::vector<uint8_t>{0xA0, 0x5A, 0x80}));
    bsPutFlush(bs);  // a flush always adds one byte
    EXPECT_EQ(sink.calls.back(), (std::vector<uint8_t>{0x00}));
    BitstreamDelete(bs);
}

TEST(Datastream, HandsOverEvery64KiB) {
    Sink sink;
    Datastream *ds = DatastreamNew(0, Sink::write, &sink);
    // One byte more than 65536: the write itself hands over the full block, and the last byte
    // waits for the flush.
    std::vector<uint8_t> data(65537, 0x11);
    EXPECT_EQ(dsWrite(ds, data.data(), data.size()), 1);
    ASSERT_EQ(sink.calls.size(), 1u);
    EXPECT_EQ(sink.calls[0].size(), 65536u);
    EXPECT_EQ(dsFlush(ds), 1);
    ASSERT_EQ(sink.calls.size(), 2u);
    EXPECT_EQ(sink.calls[1].size(), 1u);
    EXPECT_EQ(dsFlush(ds), 1);  // nothing to hand over
    EXPECT_EQ(sink.calls.size(), 2u);
    EXPECT_EQ(dsWrite(ds, NULL, 5), 1);
    sink.result = 0;
    // This fills the block again, so the callback runs inside the write and its 0 becomes the
    // write's result.
    EXPECT_EQ(dsWrite(ds, data.data(), data.size()), 0);  // the callback refused
    DatastreamDelete(ds);

    Datastream *none = DatastreamNew(0, NULL, NULL);
    EXPECT_EQ(dsPut8(none, 1), 0);
    DatastreamDelete(none);
}

TEST(Datastream, ByteOrder) {
    struct Case {
        int swap;
        // Without swap the low byte comes first, with it the high byte. The 7 checks that a
        // nonzero swap is stored as 1.
        std::vector<uint8_t> bytes;
    } cases[] = {{0, {0x04, 0x03, 0x02, 0x01, 0x06, 0x05, 0x07}}, {7, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07}}};
    for (const Case &k : cases) {
        Sink sink;
        Datastream *ds = DatastreamNew(k.swap, Sink::write, &sink);
        EXPECT_EQ(ds->swap, k.swap ? 1 : 0);
        dsPut32(ds, 0x01020304);
        dsPut16(ds, 0x0506);
        dsPut8(ds, 0x07);
        dsFlush(ds);
        EXPECT_EQ(sink.calls.at(0), k.bytes);
        DatastreamDelete(ds);

        Source src;
        src.bytes = k.bytes;
        Datastream *rd = DatastreamNew(k.swap, Source::read, &src);
        EXPECT_EQ(dsGet32(rd), 0x01020304u);
        EXPECT_EQ(dsGet16(rd), 0x0506u);
        EXPECT_EQ(dsGet8(rd), 0x07u);
        // Reading past the seventh byte gives 0, which could also be data; only the end flag tells
        // them apart.
        EXPECT_EQ(dsGet8(rd), 0u);
        EXPECT_EQ(rd->end, 1);
        DatastreamDelete(rd);
    }
}

}  // namespace
