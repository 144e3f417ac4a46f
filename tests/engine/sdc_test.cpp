// The sdc field coder: cache rules, the position code and whole requests,
// against small vectors derived by hand from the coding rules.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "link/sdc.h"
#include "harness/bytes.h"

namespace {

using harness::Bytes;
using harness::hex;

// Bits given as '0'/'1' characters, packed most significant bit first.
Bytes bits(const std::string &s) {
    Bytes out((s.size() + 7) / 8, 0);
    size_t i = 0;
    for (char c : s) {
        if (c != '0' && c != '1') continue;
        if (c == '1') out[i / 8] |= (uint8_t)(0x80 >> (i % 8));
        i++;
    }
    out.resize((i + 7) / 8);
    return out;
}

// A decoding stream over one input, collecting what it writes.
struct Decoder {
    Bytes in, out;
    size_t pos = 0;
    SdcStream *s;
    static int input(void *owner, uint8_t *bytes, int count) {
        Decoder *d = (Decoder *)owner;
        size_t take = std::min((size_t)count, d->in.size() - d->pos);
        if (take) memcpy(bytes, d->in.data() + d->pos, take);
        d->pos += take;
        return (int)take;
    }
    static int output(void *owner, uint8_t *bytes, int count) {
        Decoder *d = (Decoder *)owner;
        d->out.insert(d->out.end(), bytes, bytes + count);
        return 1;
    }
    Decoder() { s = sdcStreamNew(0, input, output, this); s->lx = sdcLX; }
    ~Decoder() { sdcStreamDelete(s); }
    // Decodes one Bundle's worth of data; caches carry over, bit streams restart.
    Bytes run(const Bytes &data, int *requests = nullptr) {
        in = data;
        pos = 0;
        out.clear();
        int n = 0;
        while (s->lx(s)) n++;
        sdcFlush(s);
        if (requests) *requests = n;
        sdcStreamRewind(s);
        return out;
    }
};

TEST(SdcCache, UpdateRules) {
    SdcCache *c = cacheNew("t", 32, 0);
    ASSERT_EQ(c->capacity, 8);  // a smaller request is raised to 8

    // A miss on an empty cache goes to position 0.
    EXPECT_EQ(cacheIndex(c, 7), -1);
    EXPECT_EQ(c->used, 1);
    EXPECT_EQ(c->entries[0], 7u);
    // A second miss (n = 1) also lands at 1/2 = 0 and drops the first value;
    // position 1 keeps its 0, which is found like any other entry.
    EXPECT_EQ(cacheIndex(c, 9), -1);
    EXPECT_EQ(c->used, 2);
    EXPECT_EQ(c->entries[0], 9u);
    EXPECT_EQ(c->entries[1], 0u);
    EXPECT_EQ(cacheIndex(c, 0), 1);
    EXPECT_EQ(c->entries[0], 0u);  // the hit at 1 moved to 0
    EXPECT_EQ(c->entries[1], 9u);

    // Full cache 10..17: a hit at 5 moves 2, 3, 4 up and puts the value at 2.
    for (int i = 0; i < 8; i++) c->entries[i] = 10 + i;
    c->used = 8;
    EXPECT_EQ(cacheGet(c, 5), 15u);
    EXPECT_EQ(std::vector<uint32_t>(c->entries, c->entries + 8),
              (std::vector<uint32_t>{10, 11, 15, 12, 13, 14, 16, 17}));
    // A miss at n = 8: entries 4..6 move up, 7 is lost, the value goes to 4.
    for (int i = 0; i < 8; i++) c->entries[i] = 10 + i;
    EXPECT_EQ(cacheIndex(c, 99), -1);
    EXPECT_EQ(c->used, 8);
    EXPECT_EQ(std::vector<uint32_t>(c->entries, c->entries + 8),
              (std::vector<uint32_t>{10, 11, 12, 13, 99, 14, 15, 16}));
    // Positions outside the cache give 0 and change nothing.
    EXPECT_EQ(cacheGet(c, -1), 0u);
    EXPECT_EQ(cacheGet(c, 8), 0u);
    EXPECT_EQ(c->entries[4], 99u);
    cacheReset(c);
    EXPECT_EQ(c->used, 0);
    EXPECT_EQ(c->misses, 0u);
    EXPECT_EQ(c->entries[4], 0u);
    cacheDelete(c);
}

// The position code: k zeros then a one; k = 3 escapes to a literal, k >= 4
// is position k - 1, so eight zeros are position 7 and nine or more give 0.
TEST(SdcCache, PositionCode) {
    struct Case {
        const char *code;
        uint32_t value;
    } cases[] = {
        {"1", 100},         {"01", 101},        {"001", 102},        {"00001", 103},
        {"000001", 104},    {"0000001", 105},   {"00000001", 106},   {"000000001", 107},
        {"0000000001", 0},  {"00000000001", 0},
        {"0001 10000000 00000000 00000000 00000000", 1},  // literal, least significant bit first
    };
    for (const Case &k : cases) {
        Decoder d;
        SdcCache *c = d.s->caches[C_drawable];
        for (int i = 0; i < 8; i++) c->entries[i] = 100 + i;
        c->used = 8;
        d.in = bits(k.code);
        EXPECT_EQ(_unpack(d.s, 32, 32, c), k.value) << k.code;
        EXPECT_EQ(d.s->end, 0) << k.code;
        sdcFlush(d.s);
        Bytes le = {(uint8_t)k.value, (uint8_t)(k.value >> 8), (uint8_t)(k.value >> 16), (uint8_t)(k.value >> 24)};
        EXPECT_EQ(d.out, le) << k.code;
    }
}

TEST(SdcField, EndOfInputAndBadWidth) {
    Decoder d;
    d.in = bits("0001 1010");  // a literal cut short
    EXPECT_EQ(_unpack(d.s, 32, 32, d.s->caches[C_drawable]), 0u);
    EXPECT_EQ(d.s->end, 1);
    sdcFlush(d.s);
    EXPECT_TRUE(d.out.empty());  // nothing written for a field that ended early
    EXPECT_EQ(d.s->caches[C_drawable]->used, 0);

    Decoder e;
    e.in = hex("FF");
    _unpack(e.s, 12, 8, NULL);
    EXPECT_EQ(e.s->error, 1);
}

// Vectors of whole requests (caches carried from one run to the next unless
// a fresh decoder is taken), field output without framing.
TEST(SdcRequest, Vectors) {
    Decoder d;
    // DestroyDrawable: opcode 2 as an escape (0001 + 01000000), then the
    // drawable as an escape of 32 literal bits: 0x00400001.
    EXPECT_EQ(d.run(hex("14 01 80 00 02 00")), hex("02 01 00 40 00"));
    // Both values now sit at position 0 of their caches: 1 bit each.
    EXPECT_EQ(d.run(hex("C0")), hex("02 01 00 40 00"));
    // Opcode from position 0; a miss 0x00400002 with one entry used drops
    // 0x00400001 and leaves a 0 at position 1; then "1" "01" takes that 0.
    EXPECT_EQ(d.run(hex("8A 00 00 10 05")), hex("02 02 00 40 00 02 00 00 00 00"));

    // Ping (39): two plain literals, 8 and 16 bits.
    Decoder p;
    EXPECT_EQ(p.run(hex("1E 40 00 00 00")), hex("27 00 00 00"));

    // PutImage (20) 1x1 at depth 8 with 3 raw bytes, starting on a byte
    // boundary, then DestroyDrawable on the following byte.
    Decoder q;
    int requests = 0;
    Bytes out = q.run(hex("12 81 80 00 02 00 10 00 00 00 01 00 00 10 00 01 80 00 18 00 01 10 C0 00 00 00 "
                          "01 01 07 14 08"),
                      &requests);
    EXPECT_EQ(out, hex("14 01 00 40 00 00 00 00 00 00 00 00 00 01 00 01 00 08 03 00 00 00 01 01 07 02 01 00 40 00"));
    EXPECT_EQ(requests, 2);
    EXPECT_EQ(q.s->error, 0);
}

TEST(SdcRequest, StopsOnUnknownOpcodeOrShortInput) {
    struct Case {
        const char *name;
        Bytes in;
        int requests;
    } cases[] = {
        // 0001 + the 8 literal bits of 6 / 102 (least significant first).
        {"opcode 6", bits("0001 01100000"), 0},
        {"opcode 102", bits("0001 01100110"), 0},
        {"request cut inside its drawable", hex("14 01 80"), 0},
        // GlxRequest (100) announcing 0xFFFFFFFF bytes and carrying none.
        {"glx count without data",
         bits("0001 00100110 0001" + std::string(32, '0') + "0001" + std::string(32, '0') + "0001" +
              std::string(32, '0') + "0001" + std::string(32, '1')),
         0},
    };
    for (const Case &k : cases) {
        Decoder d;
        int n = -1;
        d.run(k.in, &n);
        EXPECT_EQ(n, k.requests) << k.name;
        Decoder e;  // the error is kept until the rewind
        e.in = k.in;
        while (e.s->lx(e.s)) {
        }
        EXPECT_EQ(e.s->error, 1) << k.name;
    }
}

// The encoder half writes what the decoder reads back, cache moves included.
TEST(SdcField, EncoderRoundTrip) {
    struct Sink {
        Bytes bytes;
        std::vector<uint32_t> values;
        size_t vpos = 0;
    } sink;
    auto readValues = [](void *owner, uint8_t *bytes, int count) -> int {
        Sink *s = (Sink *)owner;
        int n = 0;
        while (s->vpos < s->values.size() && n + 4 <= count) {
            uint32_t v = s->values[s->vpos++];
            for (int i = 0; i < 4; i++) bytes[n++] = (uint8_t)(v >> (8 * i));
        }
        return n;
    };
    auto writeBits = [](void *owner, uint8_t *bytes, int count) -> int {
        Sink *s = (Sink *)owner;
        s->bytes.insert(s->bytes.end(), bytes, bytes + count);
        return 1;
    };
    uint32_t seed = 12345;
    for (int i = 0; i < 3000; i++) {
        seed = seed * 1103515245u + 12345u;
        sink.values.push_back((seed >> 16) % 9 * 0x01010101u);  // few distinct values
    }
    SdcStream *enc = sdcStreamNew(1, readValues, writeBits, &sink);
    for (size_t i = 0; i < sink.values.size(); i++) _pack(enc, 32, 32, enc->caches[C_pixel]);
    sdcFlush(enc);
    EXPECT_LT(sink.bytes.size(), sink.values.size() * 4 / 2);  // mostly cache hits

    Decoder d;
    d.in = sink.bytes;
    for (size_t i = 0; i < sink.values.size(); i++)
        ASSERT_EQ(_unpack(d.s, 32, 32, d.s->caches[C_pixel]), sink.values[i]) << i;
    EXPECT_EQ(memcmp(enc->caches[C_pixel]->entries, d.s->caches[C_pixel]->entries, 32), 0);
    sdcStreamDelete(enc);
}

}  // namespace

// The statistics report writes its numbers with a full stop in every locale.
TEST(SdcStatistics, NumbersWithAFullStop) {
    Decoder d;
    SdcCache *c = d.s->caches[C_atom];
    c->hits[0] = 1;
    c->misses = 3;
    std::string text;
    sdcStatistics(d.s, 1000, [](void *user, const char *line) { *(std::string *)user += line; }, &text);
    EXPECT_NE(text.find("    4   25.0  "), std::string::npos) << text;
    EXPECT_EQ(text.find(','), std::string::npos) << text;
}
