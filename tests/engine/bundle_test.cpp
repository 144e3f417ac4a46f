// Bundles: zlib and sdc bodies decoded into framed LeanX requests. zlib
// streams come from Python's zlib with the proxy's parameters.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "link/bundle.h"
#include "link/fakereq.h"
#include "foundation/buf.h"
#include "harness/bytes.h"
#include "harness/tmphome.h"
#include "harness/xserver.h"

namespace {

using harness::Bytes;
using harness::hex;

Bytes cat(uint8_t flags, const Bytes &data) {
    Bytes out;
    out.reserve(data.size() + 1);
    out.push_back(flags);
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

// Bits as '0'/'1' text, most significant bit first, the last byte zero-padded.
Bytes bits(const std::string &s) {
    Bytes out;
    size_t i = 0;
    for (char c : s) {
        if (c != '0' && c != '1') continue;
        if (i % 8 == 0) out.push_back(0);
        if (c == '1') out.back() |= (uint8_t)(0x80 >> (i % 8));
        i++;
    }
    return out;
}

// A literal of n bits, least significant first.
std::string lsb(uint32_t v, int n) {
    std::string s;
    for (int i = 0; i < n; i++) s += (v >> i) & 1 ? '1' : '0';
    return s;
}
std::string miss(uint32_t v, int n) { return "0001" + lsb(v, n); }

// The stdout bytes of a Python 3 program.
Bytes python(const std::string &code) {
    std::string out;
    EXPECT_EQ(harness::run_command({harness::python3(), "-c", code}, &out), 0);
    return Bytes(out.begin(), out.end());
}

Bytes result(BundleState *st, const Bytes &payload) {
    DynaBuf *b = Unbundle(st, payload.data(), payload.size());
    return b ? Bytes(b->data, b->data + b->length) : Bytes();
}

const Bytes kPing = hex("27 03 00 00 00");

TEST(Bundle, FlagsWithoutData) {
    BundleState *st = newBundle();
    EXPECT_EQ(Unbundle(st, hex("80").data(), 1), nullptr);
    EXPECT_EQ(Unbundle(st, hex("00").data(), 1), nullptr);
    EXPECT_EQ(Unbundle(NULL, hex("00 01").data(), 2), nullptr);
    EXPECT_TRUE(result(st, hex("00 27 03 00 00 00")).empty());  // neither zlib nor sdc
    freeBundle(st);
    freeBundle(NULL);
}

TEST(Bundle, ZlibPiecesContinueOneStream) {
    BundleState *st = newBundle();
    EXPECT_EQ(result(st, cat(0x40, hex("78 9C 52 67 66 60 60 00 00 00 00 FF FF"))), kPing);
    EXPECT_EQ(result(st, cat(0x40, hex("52 07 11 00 00 00 00 FF FF"))), kPing);  // no new header
    // 0x80 starts a new stream: the continuation piece alone no longer inflates.
    EXPECT_TRUE(result(st, cat(0xC0, hex("52 07 11 00 00 00 00 FF FF"))).empty());
    EXPECT_EQ(result(st, cat(0xC0, hex("78 9C 52 67 66 60 60 00 00 00 00 FF FF"))), kPing);
    freeBundle(st);
}

TEST(Bundle, ZlibKeepsOnlyWholeFrames) {
    // One Ping, a long-form frame of 300 bytes, then a frame cut after 2 of its 5 bytes.
    Bytes z = python(
        "import sys,zlib\n"
        "d=bytes.fromhex('2703000000')+bytes([0x40,255])+(300).to_bytes(4,'little')+bytes(300)+bytes.fromhex('2703')\n"
        "c=zlib.compressobj(6,zlib.DEFLATED,15,9)\n"
        "sys.stdout.buffer.write(c.compress(d)+c.flush(zlib.Z_SYNC_FLUSH))\n");
    BundleState *st = newBundle();
    Bytes out = result(st, cat(0x40, z));
    ASSERT_EQ(out.size(), 5u + 306u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 5), kPing);
    EXPECT_EQ(out[5], 0x40);
    EXPECT_EQ(out[6], 255);

    // A stream that breaks mid-way keeps the whole frames inflated before the fault.
    Bytes good = python(
        "import sys,zlib\n"
        "c=zlib.compressobj(6,zlib.DEFLATED,15,9)\n"
        "sys.stdout.buffer.write(c.compress(bytes.fromhex('2703000000')*3)+c.flush(zlib.Z_SYNC_FLUSH))\n");
    BundleState *st2 = newBundle();
    Bytes broken = good;
    broken.push_back(0xFF);  // an invalid block type follows the flushed data
    broken.push_back(0xFF);
    out = result(st2, cat(0x40, broken));
    EXPECT_EQ(out.size(), 15u);
    EXPECT_TRUE(result(st2, cat(0x40, good)).empty());  // broken until the next reset
    EXPECT_EQ(result(st2, cat(0xC0, good)).size(), 15u);
    freeBundle(st);
    freeBundle(st2);
}

TEST(Bundle, InflateBombIsBounded) {
    // 64 MiB of Ping frames in a few hundred KiB.
    Bytes z = python(
        "import sys,zlib\n"
        "c=zlib.compressobj(6,zlib.DEFLATED,15,9)\n"
        "sys.stdout.buffer.write(c.compress(bytes.fromhex('2703000000')*((64<<20)//5))+c.flush(zlib.Z_SYNC_FLUSH))\n");
    ASSERT_LT(z.size(), 1u << 20);
    BundleState *st = newBundle();
    DynaBuf *b = Unbundle(st, cat(0x40, z).data(), z.size() + 1);
    ASSERT_NE(b, nullptr);
    EXPECT_LE((size_t)b->length, (size_t)BUNDLE_MAX_OUTPUT);
    EXPECT_GT((size_t)b->length, (size_t)BUNDLE_MAX_OUTPUT - 5);
    EXPECT_EQ(b->length % 5, 0);
    EXPECT_EQ(memcmp(b->data + b->length - 5, kPing.data(), 5), 0);
    freeBundle(st);
}

TEST(Bundle, SdcRequestsAreFramed) {
    struct Case {
        const char *name;
        uint8_t flags;
        Bytes data;
        Bytes framed;
    } cases[] = {
        {"zlib and sdc: one Ping", 0xE0, hex("78 9C 92 73 60 60 60 00 00 00 00 FF FF"), kPing},
        {"DestroyDrawable", 0x20, hex("14 01 80 00 02 00"), hex("02 04 01 00 40 00")},
        // PutImage loses its byte count: the handler takes the data to the end.
        {"PutImage then DestroyDrawable", 0x20,
         hex("12 81 80 00 02 00 10 00 00 00 01 00 00 10 00 01 80 00 18 00 01 10 C0 00 00 00 01 01 07 14 08"),
         hex("14 14 01 00 40 00 00 00 00 00 00 00 00 00 01 00 01 00 08 01 01 07 02 04 01 00 40 00")},
        // CreateGC (3) with an empty mask, at the session depth; DestroyGC (5) follows.
        {"CreateGC then DestroyGC", 0x20,
         bits(miss(3, 8) + miss(0x11, 32) + miss(0, 32) + lsb(0, 16) + miss(5, 8) + "1"),
         hex("03 09 11 00 00 00 18 00 00 00 00 05 04 11 00 00 00")},
        {"ChangeSetting", 0x20, bits(miss(55, 8) + lsb(1, 3) + lsb(640, 16)), hex("37 03 01 80 02")},
        {"a request cut short", 0x20, hex("14 01 80"), Bytes()},
        {"a whole request, then one cut short", 0x20, hex("14 01 80 00 02 00 80"), hex("02 04 01 00 40 00")},
        {"opcode 6 ends the Bundle", 0x20, bits(miss(39, 8) + lsb(0, 24) + miss(6, 8)), kPing},
    };
    for (const Case &k : cases) {
        BundleState *st = newBundle();
        EXPECT_EQ(result(st, cat(k.flags, k.data)), k.framed) << k.name;
        freeBundle(st);
    }
}

// Requests whose coded fields differ from the payload their handler reads.
TEST(Bundle, SdcRequestsTakeTheirHandlersForm) {
    std::string text = miss('h', 8) + miss('i', 8);
    std::string prompt = miss(54, 8) + lsb(1, 1) + lsb(1, 2) + lsb(0, 2) + lsb(2, 2) + lsb(0, 2);
    // A shape: raw bytes after the count, from the next whole byte.
    std::string shape = miss(58, 8) + miss(0x200001, 32) + miss(0x40000000, 32) + lsb(3, 16);
    Bytes shaped = bits(shape);
    Bytes raw = hex("AA BB CC");
    shaped.insert(shaped.end(), raw.begin(), raw.end());
    struct Case {
        const char *name;
        int promptFields;
        Bytes data;
        Bytes framed;
    } cases[] = {
        // Level flags, then message code 0 in place of the count.
        {"ErrorMessage", 4, bits(miss(47, 8) + lsb(1, 8) + lsb(2, 16) + text), hex("2F 04 01 00 68 69")},
        {"ErrorMessage without text", 4, bits(miss(47, 8) + lsb(0, 8) + lsb(0, 16)), hex("2F 02 00 00")},
        // Kind, presence bytes, an empty text for each present field.
        {"StartupPrompt, four fields", 4, bits(prompt), hex("36 09 01 01 00 02 00 00 00 00 00")},
        {"StartupPrompt, five fields", 5, bits(prompt), hex("36 0A 01 01 00 02 00 00 00 00 00 00")},
        {"StartupPrompt, nothing asked", 5, bits(miss(54, 8) + lsb(0, 9)), hex("36 06 00 00 00 00 00 00")},
        // Window, mask, the values of its bits; the 16-bit count goes.
        {"ConfigureWindow", 4,
         bits(miss(58, 8) + miss(0x200001, 32) + miss(0x4F, 32) + lsb(0, 16) + miss(10, 16) + miss(0xFFFE, 16) +
              miss(300, 16) + miss(200, 16) + lsb(4, 3)),
         hex("3A 11 01 00 20 00 4F 00 00 00 0A 00 FE FF 2C 01 C8 00 04")},
        {"ConfigureWindow with a shape", 4, shaped, hex("3A 0B 01 00 20 00 00 00 00 40 AA BB CC")},
        // The 16-bit field goes; gravities, override-redirect and the like narrow to one byte.
        {"ChangeWindowAttribute", 4,
         bits(miss(57, 8) + miss(0x200001, 32) + miss(0xA31, 32) + lsb(0, 16) + miss(7, 32) + miss(5, 4) +
              miss(3, 4) + lsb(1, 1) + miss(0x8005, 32)),
         hex("39 13 01 00 20 00 31 0A 00 00 07 00 00 00 05 03 01 05 80 00 00")},
        {"ChangeWindowAttribute cut in its values", 4,
         bits(miss(57, 8) + miss(0x200001, 32) + miss(0x3, 32) + lsb(0, 16) + miss(7, 32)), Bytes()},
        // No LeanX visual nor attributes in the coded fields: visual 0, an empty list.
        {"CreateSubwindow", 4,
         bits(miss(72, 8) + miss(0x200002, 32) + miss(0x200001, 32) + miss(24, 8) + miss(10, 16) + miss(20, 16) +
              miss(300, 16) + miss(200, 16) + miss(1, 16)),
         hex("48 17 02 00 20 00 01 00 20 00 18 0A 00 14 00 2C 01 C8 00 01 00 00 00 00 00")},
        // The 16-bit field goes; CreateGC gets a depth byte after the id.
        {"CreateGC", 4,
         bits(miss(3, 8) + miss(0x200003, 32) + miss(0x11, 32) + lsb(1, 16) + miss(6, 4) + miss(2, 16)),
         hex("03 0C 03 00 20 00 01 11 00 00 00 06 02 00")},
        {"CreateGC, no depth in the field", 4,
         bits(miss(3, 8) + miss(0x200003, 32) + miss(0, 32) + lsb(0, 16)), hex("03 09 03 00 20 00 18 00 00 00 00")},
        {"ChangeGC", 4, bits(miss(4, 8) + miss(0x200003, 32) + miss(0x1, 32) + lsb(7, 16) + miss(6, 4)),
         hex("04 09 03 00 20 00 01 00 00 00 06")},
        // The head word, then the GLX request (its first two words, the rest); the count goes.
        {"GlxRequest", 4,
         bits(miss(100, 8) + miss(0x00070000, 32) + miss(0x0003A800, 32) + miss(0x11, 32) + miss(4, 32) +
              miss(1, 8) + miss(2, 8) + miss(3, 8) + miss(4, 8)),
         hex("64 10 00 00 07 00 00 A8 03 00 11 00 00 00 01 02 03 04")},
        // Only the records after the count.
        {"GlxMatchVisuals", 4, bits(miss(101, 8) + miss(9, 8) + miss(2, 32) + miss(0xAB, 8) + miss(0xCD, 8)),
         hex("65 02 AB CD")},
    };
    for (const Case &k : cases) {
        BundleState *st = newBundle();
        st->promptFields = k.promptFields;
        EXPECT_EQ(result(st, cat(0x20, k.data)), k.framed) << k.name;
        freeBundle(st);
    }
}

TEST(Bundle, SdcLongFormAndCounts) {
    // SetProperty with 300 data bytes: the count goes, the frame takes the long form.
    std::string s = miss(64, 8) + lsb(2, 8) + miss(300, 16) + miss(7, 32) + miss(9, 32) + miss('A', 8);
    for (int i = 1; i < 300; i++) s += "1";
    BundleState *st = newBundle();
    Bytes out = result(st, cat(0x20, bits(s)));
    ASSERT_EQ(out.size(), 6u + 309u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 15), hex("40 FF 35 01 00 00 02 07 00 00 00 09 00 00 00"));
    EXPECT_EQ(out.back(), 'A');

    // ChangeColormap: the last-pixel field goes, the colour triples stay.
    Bytes cm = result(st, cat(0x20, bits(miss(62, 8) + miss(5, 32) + miss(10, 8) + miss(11, 8) + miss(1, 8) +
                                         miss(2, 8) + miss(3, 8) + "1" + "1" + "1")));
    EXPECT_EQ(cm, hex("3E 0B 05 00 00 00 0A 01 02 03 01 02 03"));
    freeBundle(st);
}

TEST(Bundle, CachesPersistWhileBitsRestart) {
    BundleState *st = newBundle();
    EXPECT_EQ(result(st, cat(0x20, hex("14 01 80 00 02 00"))), hex("02 04 01 00 40 00"));
    // Leftover bits of the last Bundle are gone; the caches still hold both values.
    EXPECT_EQ(result(st, cat(0x20, hex("C0"))), hex("02 04 01 00 40 00"));
    EXPECT_EQ(result(st, cat(0x20, hex("8A 00 00 10 05"))), hex("02 04 02 00 40 00 02 04 00 00 00 00"));
    // After 0x80 the opcode cache is empty: position 0 reads 0, an unknown opcode.
    EXPECT_TRUE(result(st, cat(0xA0, hex("C0"))).empty());
    // An error in one Bundle does not stop the next.
    EXPECT_EQ(result(st, cat(0x20, hex("14 01 80 00 02 00"))), hex("02 04 01 00 40 00"));
    freeBundle(st);
}

// A stand-in for the LeanX input: frames are parsed in order, and a Bundle's
// requests are spliced right after it.
struct Input {
    Bytes bytes;
    size_t next = 0;  // end of the frame being dispatched
};

Input *current;

int splice(PioRec *, const uint8_t *b, int n) {
    current->bytes.insert(current->bytes.begin() + (long)current->next, b, b + n);
    return 1;
}

TEST(Bundle, HandedOverAheadOfWhatFollows) {
    Input in;
    current = &in;
    pioSetFakeRequestSplice(splice);
    Bytes bundle = cat(0xE0, hex("78 9C 92 73 60 60 60 00 00 00 00 FF FF"));
    in.bytes = {90, (uint8_t)bundle.size()};
    in.bytes.insert(in.bytes.end(), bundle.begin(), bundle.end());
    Bytes after = hex("3B 04 01 00 00 00");  // MapWindow
    in.bytes.insert(in.bytes.end(), after.begin(), after.end());

    BundleState *st = newBundle();
    PioRec *conn = (PioRec *)&in;
    std::vector<int> opcodes;
    size_t pos = 0;
    while (pos + 2 <= in.bytes.size()) {
        size_t len = 2 + in.bytes[pos + 1];
        in.next = pos + len;
        opcodes.push_back(in.bytes[pos]);
        if (in.bytes[pos] == 90) {
            EXPECT_EQ(bundleFeed(st, conn, in.bytes.data() + pos + 2, len - 2), 1);
        }
        pos += len;
    }
    EXPECT_EQ(opcodes, (std::vector<int>{90, 39, 59}));
    EXPECT_EQ(pioInsertFakeRequests(NULL, in.bytes.data(), 1), 0);
    EXPECT_EQ(pioInsertFakeRequests(conn, in.bytes.data(), 0), 0);
    pioSetFakeRequestSplice(NULL);
    freeBundle(st);
}

}  // namespace
