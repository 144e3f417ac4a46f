// The tight codec and its zlib/JPEG glue. zlib streams come from Python's
// zlib, JPEGs from ImageMagick, reference pixels from djpeg.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "link/tight.h"
#include "link/zjpeg.h"
#include "foundation/buf.h"
#include "harness/bytes.h"
#include "harness/tmphome.h"
#include "harness/xserver.h"

namespace {

using harness::Bytes;
using harness::hex;

// The exit status is checked with EXPECT, because gtest's ASSERT cannot be used in a function that
// returns a value. After a failed command the test therefore goes on with whatever output there
// was.
Bytes run(const std::vector<std::string> &argv) {
    std::string out;
    EXPECT_EQ(harness::run_command(argv, &out), 0) << argv[0];
    return Bytes(out.begin(), out.end());
}
Bytes python(const std::string &code) { return run({harness::python3(), "-c", code}); }
// The proxy's one-shot form: level 6, window 15, memory level 9, sync flush.
Bytes zip(const Bytes &d) {
    // The data goes into the Python source as hex, two digits a byte, so zero bytes, quotes and
    // newlines in it cannot break the program text. It also travels in a command argument, so this
    // helper suits small blocks.
    std::string h;
    for (uint8_t b : d) {
        char t[3];
        snprintf(t, sizeof t, "%02x", b);
        h += t;
    }
    // The sync flush ends the output on a byte boundary without a final block or checksum, so what
    // comes back is an unfinished zlib stream.
    return python("import sys,zlib\nc=zlib.compressobj(6,zlib.DEFLATED,15,9)\nd=bytes.fromhex('" + h +
                  "')\nsys.stdout.buffer.write(c.compress(d)+c.flush(zlib.Z_SYNC_FLUSH))\n");
}

// raw is a copy that outlives the TightImage it came from, and it stays empty when ok is zero.
struct Decoded {
    int ok;
    Bytes raw;
};

// Runs one block through untightImage with a fresh TightImage. As the cases below use them, the
// flag bits are 0x01 for a palette block, 0x02 for byte indices whatever the count, 0x10 for JPEG
// and 0x20 for zlib around the rest. The coded bytes stay the caller's; the cast is there because
// the field is not const.
Decoded decode(int w, int h, int depth, int flags, const Bytes &coded) {
    TightImage im = {};
    im.width = w;
    im.height = h;
    im.depth = depth;
    im.flags = flags;
    im.coded = (uint8_t *)coded.data();
    im.coded_length = coded.size();
    Decoded d;
    d.ok = untightImage(&im);
    // The pixels are copied out before tightReset ends the image's hold on them. A failed decode
    // must leave raw null, which gives each bad-input case a second check.
    if (d.ok) d.raw.assign(im.raw, im.raw + im.raw_length);
    else EXPECT_EQ(im.raw, nullptr);
    tightReset(&im);
    return d;
}

Bytes repeat(const Bytes &unit, size_t times) {
    Bytes out;
    for (size_t i = 0; i < times; i++) out.insert(out.end(), unit.begin(), unit.end());
    return out;
}

Bytes cat(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(Tight, DecodeForms) {
    Bytes many;  // a 20x20 depth-8 palette block of 20 colours, byte indices
    many.push_back(20);
    for (int i = 0; i < 20; i++) many.push_back((uint8_t)(100 + i));
    Bytes manyRaw;
    for (int i = 0; i < 400; i++) {
        // Twenty colours are too many for 4-bit indices, so each pixel takes a byte even without
        // flag 0x02. Pixel 25 has index 5 and the value 105. The block is 1 + 20 + 400 = 421
        // bytes.
        many.push_back((uint8_t)(i % 20));
        manyRaw.push_back((uint8_t)(100 + i % 20));
    }
    many[0] = 20;
    Bytes big;  // depth 32, 256 colours (count byte 0), 8-bit indices
    big.push_back(0);
    Bytes bigRaw;
    for (int i = 0; i < 256; i++) big.insert(big.end(), {(uint8_t)i, 1, 2, 3});
    // 32 x 16 is 512 pixels, so the indices run from 255 down to 0 twice and reach each of the 256
    // entries. The first pixel is entry 255, the bytes FF 01 02 03.
    for (int i = 0; i < 512; i++) {
        big.push_back((uint8_t)(255 - i % 256));
        bigRaw.insert(bigRaw.end(), {(uint8_t)(255 - i % 256), 1, 2, 3});
    }
    // A palette block is a count byte, the entries, then the indices. Two colours take one bit a
    // pixel, highest bit first, with no padding between rows: A9 00 over 3 x 3 reads 1 0 1 0 1 0 0
    // 1 and then 0 from the next byte. Three colours take a nibble, high one first: 01 20 reads 0,
    // 1, 2 and a spare. Raw depth-1 rows do fill whole bytes, so 9 pixels take two bytes a row,
    // and a solid image sets the spare bits as well.
    struct Case {
        const char *name;
        int w, h, depth, flags;
        Bytes coded, raw;
    } cases[] = {
        {"raw depth 1", 9, 2, 1, 0, hex("FF 80 01 00"), hex("FF 80 01 00")},
        {"raw depth 16", 2, 1, 16, 0, hex("34 12 78 56"), hex("34 12 78 56")},
        {"raw depth 24", 1, 2, 24, 0, hex("01 02 03 04 05 06"), hex("01 02 03 04 05 06")},
        // Data beyond the image's bytes is left: the image is what its size says.
        {"raw 2x2 depth 24, one byte beyond", 2, 2, 24, 0, cat(repeat(hex("01 02 03"), 4), hex("AA")),
         repeat(hex("01 02 03"), 4)},
        {"raw 2x2 depth 24, four bytes beyond", 2, 2, 24, 0, cat(repeat(hex("01 02 03"), 4), hex("AA BB CC DD")),
         repeat(hex("01 02 03"), 4)},
        {"raw depth 16, one byte beyond", 1, 1, 16, 0, hex("01 02 03"), hex("01 02")},
        {"raw 10x10 depth 8 from 300 bytes", 10, 10, 8, 0, repeat(hex("00"), 300), repeat(hex("00"), 100)},
        {"solid depth 1, non-zero entry", 10, 2, 1, 0x01, hex("01 80"), hex("FF FF FF FF")},
        {"solid depth 1, zero entry", 10, 1, 1, 0x01, hex("01 00"), hex("00 00")},
        {"solid depth 8", 3, 1, 8, 0x01, hex("01 07"), hex("07 07 07")},
        {"solid depth 24", 2, 1, 24, 0x01, hex("01 0A 0B 0C"), hex("0A 0B 0C 0A 0B 0C")},
        {"two colours depth 8", 16, 1, 8, 0x01, hex("02 0A 0B 55 55"), repeat(hex("0A 0B"), 8)},
        {"two colours depth 4, 1-bit across rows", 3, 3, 4, 0x01, hex("02 01 02 A9 00"),
         hex("02 01 02 01 02 01 01 02 01")},
        {"three colours depth 16", 3, 1, 16, 0x01, hex("03 34 12 78 56 BC 9A 01 20"), hex("34 12 78 56 BC 9A")},
        {"three colours, byte indices", 3, 1, 16, 0x03, hex("03 34 12 78 56 BC 9A 00 01 02"),
         hex("34 12 78 56 BC 9A")},
        {"three colours, odd count: the unused low nibble is not an index", 5, 1, 8, 0x01,
         hex("03 0A 0B 0C 01 20 2F"), hex("0A 0B 0C 0A 0C")},
        {"17-256 colours depth 8", 20, 20, 8, 0x01, many, manyRaw},
        {"256 colours depth 32", 32, 16, 32, 0x01, big, bigRaw},
    };
    for (const Case &k : cases) {
        Decoded d = decode(k.w, k.h, k.depth, k.flags, k.coded);
        EXPECT_TRUE(d.ok) << k.name;
        EXPECT_EQ(d.raw, k.raw) << k.name;
        if (k.coded.size() >= 4) {  // the same block through zlib
            // Adding 0x20 keeps the other bits, so a case with flags 0 becomes raw pixels inside
            // zlib. The result must match the plain form exactly, including the cases that carry
            // bytes beyond the image.
            Decoded z = decode(k.w, k.h, k.depth, k.flags | 0x20, zip(k.coded));
            EXPECT_TRUE(z.ok) << k.name << " zlib";
            EXPECT_EQ(z.raw, k.raw) << k.name << " zlib";
        }
    }
    // One-colour images are recognised as their entry, plain or through zlib, whatever size
    // they declare: no buffer of their size is made.
    struct Solid {
        const char *name;
        int w, h, depth, flags;
        Bytes coded;
        Bytes entry;  // empty: not one colour
    } solids[] = {
        {"depth 24", 2, 1, 24, 0x01, hex("01 0A 0B 0C"), hex("0A 0B 0C")},
        {"depth 24 through zlib, 8000x8000", 8000, 8000, 24, 0x21, zip(hex("01 0A 0B 0C")), hex("0A 0B 0C")},
        {"depth 32 through zlib, 8000x8000", 8000, 8000, 32, 0x21, zip(hex("01 11 22 33 44")), hex("11 22 33 44")},
        {"depth 16 through zlib, 9000x9000", 9000, 9000, 16, 0x21, zip(hex("01 34 12")), hex("34 12")},
        {"depth 4", 9000, 9000, 4, 0x01, hex("01 07"), hex("07")},
        {"depth 1 through zlib", 9000, 9000, 1, 0x21, zip(hex("01 80")), hex("80")},
        {"two colours", 16, 1, 8, 0x01, hex("02 0A 0B 55 55"), {}},
        {"one entry and a byte more", 1, 1, 8, 0x21, zip(hex("01 0A 0B")), {}},
        {"a long zlib stream", 8000, 8000, 24, 0x21, zip(cat(hex("01 0A 0B 0C"), Bytes(1000))), {}},
        {"raw pixels", 1, 1, 24, 0x20, zip(hex("01 0A 0B")), {}},
    };
    // Static, so that the hook below can reach it without a capture, which lets the lambda convert
    // to a plain function pointer.
    static size_t largest;
    // The hook stays in force until it is cleared after the loop. The loop uses EXPECT throughout,
    // since an early return would leave the hook installed for later tests.
    bufSetReallocHook([](void *old, size_t size) {
        largest = size > largest ? size : largest;
        return realloc(old, size);
    });
    for (const Solid &k : solids) {
        SCOPED_TRACE(k.name);
        largest = 0;
        TightImage im = {};
        im.width = k.w;
        im.height = k.h;
        im.depth = k.depth;
        im.flags = k.flags;
        im.coded = (uint8_t *)k.coded.data();
        im.coded_length = k.coded.size();
        // Four bytes hold the widest entry, that of depth 32.
        uint8_t entry[4] = {0};
        // A return of 0 makes the range below empty, which matches the cases whose entry is {}.
        // The "raw pixels" case has the bytes of a one-entry block but lacks flag 0x01, so it must
        // give 0 too.
        size_t n = tightSolidEntry(&im, entry);
        EXPECT_EQ(Bytes(entry, entry + n), k.entry);
        // One MiB leaves room for small working buffers but not for an image: 8000 x 8000 at depth
        // 24 would be 192,000,000 bytes.
        EXPECT_LE(largest, (size_t)1 << 20);
    }
    bufSetReallocHook(nullptr);

    // Python's finished stream is accepted too.
    Bytes fin = python("import sys,zlib\nsys.stdout.buffer.write(zlib.compress(bytes(range(256))*4))\n");
    Bytes ramp;
    // The cast wraps at 256, so the 1,024 values are 0 to 255 four times over, the same bytes
    // Python compressed above.
    for (int i = 0; i < 1024; i++) ramp.push_back((uint8_t)i);
    EXPECT_EQ(decode(32, 32, 8, 0x20, fin).raw, ramp);
}

// A depth-8 palette block of n entries (values 100 + k) whose indices are the
// given bytes.
Bytes paletteBlock(int n, const Bytes &indices) {
    // The count is a single byte, so n must stay below 256 here; 256 would be written as 0.
    Bytes b{(uint8_t)n};
    for (int k = 0; k < n; k++) b.push_back((uint8_t)(100 + k));
    b.insert(b.end(), indices.begin(), indices.end());
    return b;
}

TEST(Tight, BadInputFailsCleanly) {
    // Indices beyond the count in images of more than one step of the
    // expansion: in the last pixel, in a low nibble, in an odd last pixel.
    Bytes lastByte = repeat(hex("01"), 4352);
    // Twenty entries allow the indices 0 to 19, so 20 is the first bad value. It stands at pixel
    // 4351, the last of 64 x 68.
    lastByte.back() = 20;
    Bytes lowNibble = repeat(hex("12"), 2600);
    // With three entries, 0 to 2 are valid. Byte 2148 holds pixels 4296 and 4297: the high nibble
    // 1 is good and the low nibble 3 is not, so a check of high nibbles alone would miss it.
    lowNibble[2148] = 0x13;
    Bytes oddLast = repeat(hex("21"), 2501);
    // 5,001 pixels take 2,501 bytes, and the last byte has one pixel in its high nibble. The bad 3
    // is put there, since the low nibble is unused and would not count as an index.
    oddLast.back() = 0x30;
    // Some of the sizes, worked out: 32768 x 32769 at four bytes a pixel is 4,295,098,368, which
    // cut to 32 bits would look like a mere 131,072. "Entries cut short" promises two 4-byte
    // entries and has five bytes. For 10 x 10 at depth 8, a count byte, 256 entries and 100 byte
    // indices come to 357 bytes, so a stream of 1,200 cannot be a palette block of that image.
    struct Case {
        const char *name;
        int w, h, depth, flags;
        Bytes coded;
    } cases[] = {
        {"raw one byte short", 3, 1, 24, 0, hex("01 02 03 04 05 06 07 08")},
        {"short indices", 16, 1, 8, 0x01, hex("02 0A 0B 55")},
        {"index beyond the count", 2, 1, 8, 0x01, hex("03 01 02 03 03")},
        {"byte index beyond the count", 2, 1, 8, 0x03, hex("02 01 02 00 02")},
        {"byte index beyond the count in the last of 4352 pixels", 64, 68, 8, 0x01, paletteBlock(20, lastByte)},
        {"4-bit index beyond the count in a low nibble", 5200, 1, 8, 0x01, paletteBlock(3, lowNibble)},
        {"4-bit index beyond the count in an odd last pixel", 5001, 1, 8, 0x01, paletteBlock(3, oddLast)},
        {"count 0 at depth 8", 2, 1, 8, 0x01, hex("00 01 02")},
        {"entries cut short", 2, 1, 32, 0x01, hex("02 01 02 03 04 05")},
        {"depth-1 block that is not solid", 8, 1, 1, 0x01, hex("02 00 01 55")},
        {"size beyond 32 bits", 32768, 32769, 32, 0, hex("00")},
        {"bad depth", 2, 2, 5, 0, hex("00 00 00 00")},
        {"not zlib", 2, 1, 8, 0x20, hex("01 02 03 04")},
        {"a palette block that inflates beyond its longest", 10, 10, 8, 0x21, zip(repeat(hex("00"), 1200))},
    };
    for (const Case &k : cases) EXPECT_FALSE(decode(k.w, k.h, k.depth, k.flags, k.coded).ok) << k.name;
}

TEST(Tight, JpegFromImageMagick) {
    harness::TempDir dir;
    std::string jpg = dir.file("g.jpg");
    run({"convert", "-size", "64x48", "gradient:red-blue", "-quality", "90", "jpg:" + jpg});
    std::string data = harness::read_file(jpg);
    Bytes coded(data.begin(), data.end());
    ASSERT_GT(coded.size(), 100u);
    Bytes ppm = run({"djpeg", "-pnm", jpg});
    // Counting back from the end skips the PPM header whatever its length; the pixels are the last
    // 64 x 48 x 3 = 9,216 bytes.
    Bytes ref(ppm.end() - 64 * 48 * 3, ppm.end());

    Decoded d = decode(64, 48, 24, 0x10, coded);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.raw.size(), 9216u);
    // The match with djpeg is exact, so a change of the decoder's transform or upsampling settings
    // can fail here even if the picture looks the same.
    EXPECT_EQ(d.raw, ref);
    // A JPEG of another size than the request's, or at another depth, fails.
    EXPECT_FALSE(decode(64, 47, 24, 0x10, coded).ok);
    EXPECT_FALSE(decode(64, 48, 32, 0x10, coded).ok);
    // The frame header patched to 37838 x 37838 fails before any allocation.
    Bytes patched = coded;
    // FF C0 and FF C2 are the baseline and progressive frame headers. After the marker come two
    // length bytes and one of precision, then height and width, two bytes each with the high byte
    // first, at offsets 5 to 8. The bound i + 9 keeps those offsets inside the data.
    for (size_t i = 0; i + 9 < patched.size(); i++)
        if (patched[i] == 0xFF && (patched[i + 1] == 0xC0 || patched[i + 1] == 0xC2)) {
            // 0x93CE is 37838. Squared and times three bytes that is 4,295,142,732, just over 32
            // bits: a product kept in 32 bits would come out as 175,436 and pass for a small
            // image.
            patched[i + 5] = 0x93, patched[i + 6] = 0xCE, patched[i + 7] = 0x93, patched[i + 8] = 0xCE;
            break;
        }
    EXPECT_FALSE(decode(64, 48, 24, 0x10, patched).ok);
    // Calls the JPEG decoder directly with width and height zero. In the check above the mismatch
    // with 64 x 48 is reason enough to fail; here there is no requested size to differ from.
    TightImage im = {};
    im.depth = 24;
    im.coded = patched.data();
    im.coded_length = patched.size();
    EXPECT_EQ(jpeg_decode_tj(&im), 0);  // no size given: beyond the raw ceiling
    EXPECT_FALSE(decode(64, 48, 24, 0x10, Bytes(coded.begin(), coded.begin() + 200)).ok);
    // Patched to 8000 x 8000, as the request says: far more pixels than its bytes can make.
    for (size_t i = 0; i + 9 < patched.size(); i++)
        if (patched[i] == 0xFF && (patched[i + 1] == 0xC0 || patched[i + 1] == 0xC2)) {
            // 0x1F40 is 8000. Header and request now agree, so a comparison of sizes cannot be
            // what refuses this one.
            patched[i + 5] = 0x1F, patched[i + 6] = 0x40, patched[i + 7] = 0x1F, patched[i + 8] = 0x40;
            break;
        }
    EXPECT_FALSE(decode(8000, 8000, 24, 0x10, patched).ok);
    // One colour over 2048 x 2048 at 4:2:0, baseline and progressive: the most pixels a byte
    // makes in practice, decoded.
    for (const char *kind : {"-baseline", "-progressive"}) {
        SCOPED_TRACE(kind);
        std::string flat = dir.file("flat.jpg");
        run({"convert", "-size", "2048x2048", "xc:#336699", "-quality", "50", "-sampling-factor", "2x2",
             std::string("-interlace"), std::string(kind) == "-baseline" ? "none" : "JPEG", "jpg:" + flat});
        std::string bytes = harness::read_file(flat);
        Decoded f = decode(2048, 2048, 24, 0x10, Bytes(bytes.begin(), bytes.end()));
        EXPECT_TRUE(f.ok) << bytes.size() << " bytes";
    }
}

TEST(Tight, EncoderEdgeCases) {
    // outFlags holds what the encoder really used out of the forms that flags allowed; 0 means the
    // pixels were left as they are. A palette block need not be shorter than its pixels: three
    // colours at depth 16 turn 6 bytes into 9. At depth 24 the one-colour form is pinned between 9
    // bytes, left raw, and 12 bytes, coded.
    struct Case {
        const char *name;
        int depth, flags;
        Bytes raw;
        int outFlags;
        Bytes coded;  // empty: the caller's own raw data
    } cases[] = {
        {"100 pixels of one colour", 8, 0x01, repeat(hex("07"), 100), 0x01, hex("01 07")},
        {"alternating two colours", 8, 0x01, repeat(hex("0A 0B"), 8), 0x01, hex("02 0A 0B 55 55")},
        {"three colours, odd count", 16, 0x01, hex("34 12 78 56 BC 9A"), 0x01, hex("03 34 12 78 56 BC 9A 01 20")},
        {"byte indices", 8, 0x03, hex("01 02 01 02"), 0x03, hex("02 01 02 00 01 00 01")},
        {"3 pixels at depth 24", 24, 0x01, hex("01 02 03 01 02 03 01 02 03"), 0x00, Bytes()},
        {"4 pixels of one colour at 24", 24, 0x01, repeat(hex("01 02 03"), 4), 0x01, hex("01 01 02 03")},
        {"a single pixel at 32 with zlib", 32, 0x21, hex("01 02 03 04"), 0x00, Bytes()},
        {"17 colours at depth 8", 8, 0x01, hex("00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10"), 0x00, Bytes()},
    };
    for (const Case &k : cases) {
        TightImage im = {};
        // This is the number of bytes, not of pixels, for the deeper cases. The expected blocks
        // follow raw_length: 6 bytes at depth 16 give the three indices in 01 20.
        im.width = (int)k.raw.size();
        im.height = 1;
        im.depth = k.depth;
        im.flags = k.flags;
        im.raw = (uint8_t *)k.raw.data();
        im.raw_length = k.raw.size();
        EXPECT_EQ(tightImage(&im), 1);
        EXPECT_EQ(im.flags, k.outFlags) << k.name;
        // Compares pointers, not contents: when nothing is coded, the encoder must hand back the
        // caller's own buffer without a copy.
        if (k.coded.empty()) EXPECT_EQ(im.coded, k.raw.data()) << k.name;
        else EXPECT_EQ(Bytes(im.coded, im.coded + im.coded_length), k.coded) << k.name;
        // The pixels belong to the case's vector, so they are detached before tightReset;
        // otherwise it would be given a raw buffer that the image does not own.
        im.raw = NULL;
        im.raw_length = 0;
        tightReset(&im);
    }
}

TEST(Tight, RoundTrips) {
    struct Case {
        int w, h, depth, flags, colours;
    } cases[] = {
        {40, 30, 8, 0x21, 2}, {40, 30, 8, 0x21, 16}, {33, 7, 16, 0x21, 3}, {50, 20, 16, 0x01, 200},
        {64, 64, 24, 0x21, 256}, {31, 9, 32, 0x23, 5}, {100, 100, 32, 0x20, 1000},
    };
    for (const Case &k : cases) {
        int es = k.depth / 8;
        Bytes raw((size_t)k.w * k.h * es);
        // A fixed seed gives the same pixels on each run, so a failure can be repeated.
        uint32_t seed = 7;
        for (size_t i = 0; i < raw.size() / es; i++) {
            seed = seed * 1103515245u + 12345u;
            // The remainder is taken before the multiplication, so there are at most k.colours
            // values. A third of the groups of five pixels are runs of one colour and the rest is
            // noise, which gives the encoder both to handle. With 5 colours, pixels 15 to 19 are
            // colour 3, that is 0x090F15, stored low byte first as 15 0F 09 00 at depth 32.
            uint32_t c = (i / 5 % 3 == 0 ? (uint32_t)(i / 5) : seed >> 8) % (uint32_t)k.colours * 0x00030507u;
            for (int j = 0; j < es; j++) raw[i * es + j] = (uint8_t)(c >> (8 * j));
        }
        TightImage enc = {};
        enc.width = k.w, enc.height = k.h, enc.depth = k.depth, enc.flags = k.flags;
        enc.raw = raw.data();
        enc.raw_length = raw.size();
        tightImage(&enc);
        EXPECT_NE(enc.flags, 0) << k.depth << "/" << k.colours;
        // Decodes with the flags the encoder left, not those asked for, since it may have dropped
        // some of the forms it was offered.
        Decoded d = decode(k.w, k.h, k.depth, enc.flags, Bytes(enc.coded, enc.coded + enc.coded_length));
        EXPECT_TRUE(d.ok);
        EXPECT_EQ(d.raw, raw) << k.depth << "/" << k.colours;
        enc.raw = NULL;
        tightReset(&enc);
    }
    // JPEG: ours is read back by djpeg at the right size, 4:4:4 at quality 95.
    Bytes rgb((size_t)48 * 32 * 3);
    for (size_t i = 0; i < rgb.size(); i++) rgb[i] = (uint8_t)(i * 3 % 251);
    TightImage enc = {};
    enc.width = 48, enc.height = 32, enc.depth = 24, enc.flags = 0x31;
    enc.raw = rgb.data();
    enc.raw_length = rgb.size();
    tightImage(&enc);
    // Palette, JPEG and zlib were all on offer in 0x31. The result must name JPEG alone, with no
    // zlib around it.
    EXPECT_EQ(enc.flags, 0x10);
    harness::TempDir dir;
    harness::write_file(dir.file("o.jpg"), std::string(enc.coded, enc.coded + enc.coded_length));
    Bytes ppm = run({"djpeg", "-pnm", dir.file("o.jpg")});
    EXPECT_EQ(std::string(ppm.begin(), ppm.begin() + 9), "P6\n48 32\n");
    Bytes samp = run({"identify", "-format", "%[jpeg:sampling-factor]", dir.file("o.jpg")});
    EXPECT_EQ(std::string(samp.begin(), samp.end()), "1x1,1x1,1x1");
    // JPEG loses detail, so the test asks that the decode succeeds and does not compare pixels.
    EXPECT_TRUE(decode(48, 32, 24, 0x10, Bytes(enc.coded, enc.coded + enc.coded_length)).ok);
    enc.raw = NULL;
    tightReset(&enc);
    EXPECT_EQ(jpegSubsampling(95), 0);   // 4:4:4
    EXPECT_EQ(jpegSubsampling(80), 1);   // 4:2:2
    EXPECT_EQ(jpegSubsampling(50), 2);   // 4:2:0
}

TEST(Zlib, OneShotAndPools) {
    Bytes zeros(256, 0);
    // Zeros compress well, so it is the length that refuses these 255 bytes; the same data at 256
    // is accepted below.
    EXPECT_EQ(qrnZip(zeros.data(), 255), nullptr);
    int before = qrnZipIdleCount(1);
    DynaBuf *z = qrnZip(zeros.data(), 256);
    ASSERT_NE(z, nullptr);
    // The same bytes as Python's compressobj(6, DEFLATED, 15, 9) with a sync flush.
    EXPECT_EQ(Bytes(z->data, z->data + z->length), zip(zeros));
    // The last four bytes, 00 00 FF FF, are the empty stored block of a sync flush. No checksum
    // follows, so qrnUnzip has to accept a stream that never reaches its end.
    EXPECT_EQ(Bytes(z->data, z->data + z->length), hex("78 9C 62 60 18 D9 00 00 00 00 FF FF"));
    DynaBuf *u = qrnUnzip(z->data, (size_t)z->length, 1);  // grows past a small expectation
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(Bytes(u->data, u->data + u->length), zeros);
    // One byte less than the 256 the stream holds: output over the limit gives null, not a
    // shortened buffer.
    EXPECT_EQ(qrnUnzipLimit(z->data, (size_t)z->length, 1, 255), nullptr);
    qrnZipDone(u);
    qrnZipDone(z);
    int afterFirst = qrnZipIdleCount(1);
    // Earlier tests in the same process may have left idle streams. If so, one is reused and the
    // count is unchanged; if not, the stream made here is the first on the list.
    EXPECT_EQ(afterFirst, before ? before : 1);
    z = qrnZip(zeros.data(), 256);
    // Counted while z is still held: the stream is already back when qrnZip returns, and
    // qrnZipDone is left with the result buffer.
    EXPECT_EQ(qrnZipIdleCount(1), afterFirst);  // the same stream, back on its list
    qrnZipDone(z);
    // At 300 bytes the data is over the minimum length, so the refusal below comes from the lack
    // of gain.
    Bytes noise = python("import sys,random\nrandom.seed(1)\nsys.stdout.buffer.write(bytes(random.getrandbits(8) for _ in range(300)))\n");
    EXPECT_EQ(qrnZip(noise.data(), noise.size()), nullptr);  // no gain

    // The reservation follows the coded bytes, not the size they declare, and grows by
    // doubling: a few bytes declaring 244 MiB reserve at most 1,032 times their length.
    auto ours = [](size_t n) {  // the client's own deflate of n zeros
        Bytes zeros(n, 0);
        DynaBuf *z = qrnZip(zeros.data(), n);
        Bytes out = z ? Bytes(z->data, z->data + z->length) : Bytes();
        qrnZipDone(z);
        return out;
    };
    // The bounds leave room for growth by doubling: 16 MiB of output may end in a block of nearly
    // 32 MiB, so 33 MiB is allowed. With the 8 MiB limit the allowance is 9 MiB, so a buffer that
    // doubled on to 16 MiB before being refused would fail.
    struct Inflate {
        const char *name;
        Bytes coded;
        size_t expected, limit;
        size_t inflated;     // 0: refused
        size_t largest;      // bytes of the largest block asked for, at most
        int allocations;     // at most
    } inflates[] = {
        {"16 bytes declared as 8000x8000x32", zip(Bytes(16)), 256000000, 256000000, 16, 1u << 20, 2},
        {"16 MiB of zeros, declared", ours(16 << 20), 16 << 20, 16 << 20, 16 << 20, (33u << 20) + 1024, 12},
        {"16 MiB of zeros, not declared", ours(16 << 20), 1, 16 << 20, 16 << 20, (33u << 20) + 1024, 16},
        {"16 MiB of zeros beyond an 8 MiB limit", ours(16 << 20), 16 << 20, 8 << 20, 0, (9u << 20) + 1024, 12},
    };
    static size_t largest;
    static int allocations;
    // Installed after the table is built, so the deflating done for the coded fields does not
    // count towards any case.
    bufSetReallocHook([](void *old, size_t size) {
        largest = size > largest ? size : largest;
        allocations++;
        return realloc(old, size);
    });
    for (const Inflate &k : inflates) {
        SCOPED_TRACE(k.name);
        largest = 0;
        allocations = 0;
        DynaBuf *out = qrnUnzipLimit(k.coded.data(), k.coded.size(), k.expected, k.limit);
        EXPECT_EQ(out ? (size_t)out->length : 0, k.inflated);
        // The refused case passes null here, so qrnZipDone has to accept it.
        qrnZipDone(out);
        EXPECT_LE(largest, k.largest);
        EXPECT_LE(allocations, k.allocations);
    }
    bufSetReallocHook(nullptr);

    size_t got;
    void *a = jmem_alloc(1, &got);
    EXPECT_EQ(got, 1048576u);
    void *b = jmem_alloc(1048577, &got);
    // A small request is raised to 1 MiB, and a larger one is rounded up to a multiple of 8:
    // 1,048,577 becomes 1,048,584.
    EXPECT_EQ(got, 1048584u);
    jmem_free(b, 0, got);
    // Read after b is freed, so that the difference below is due to a alone.
    int pooled = jmemPoolCount();
    // The size is written out because the second jmem_alloc overwrote got.
    jmem_free(a, 0, 1048576);
    EXPECT_EQ(jmemPoolCount(), pooled + 1);
    EXPECT_EQ(jmem_alloc(0, &got), nullptr);
    EXPECT_EQ(got, 0u);
}

TEST(Zlib, PersistentStream) {
    // Both pieces come from one compressor, so the second has no zlib header and makes sense only
    // to a stream that has already inflated the first. The output is the length of the first piece
    // in four bytes, low byte first, then the two pieces.
    Bytes pieces = python(
        "import sys,zlib\nc=zlib.compressobj(6,zlib.DEFLATED,15,9)\n"
        "a=c.compress(b'x'*70000)+c.flush(zlib.Z_SYNC_FLUSH)\nb=c.compress(b'yz')+c.flush(zlib.Z_SYNC_FLUSH)\n"
        "sys.stdout.buffer.write(len(a).to_bytes(4,'little')+a+b)\n");
    // The top byte is cast before the shift because a uint8_t is promoted to int, where 24 places
    // could reach the sign bit.
    uint32_t alen = pieces[0] | pieces[1] << 8 | pieces[2] << 16 | (uint32_t)pieces[3] << 24;
    struct Out {
        Bytes bytes;
        int calls = 0, refuse = 0;
    } out;
    // The stream's output callback: 1 accepts the bytes and 0 refuses them. It reaches out through
    // the pointer given to zsNew, so out must outlive the stream.
    auto cb = [](void *o, const uint8_t *b, int n) -> int {
        Out *s = (Out *)o;
        s->calls++;
        if (s->refuse) return 0;
        s->bytes.insert(s->bytes.end(), b, b + n);
        return 1;
    };
    ZipStream *zs = zsNew(0, 0, cb, &out, 6);
    EXPECT_EQ(zsInflate(zs, pieces.data() + 4, alen), 70000);
    // 70,000 bytes are one full window of 65,536 and 4,464 more, hence at least two calls.
    EXPECT_GE(out.calls, 2);  // full 64 KiB windows go out as they fill
    // The result is the total since the last reset, not the output of this call: 70,000 + 2.
    EXPECT_EQ(zsInflate(zs, pieces.data() + 4 + alen, pieces.size() - 4 - alen), 70002);
    EXPECT_EQ(Bytes(out.bytes.end() - 2, out.bytes.end()), Bytes({'y', 'z'}));
    zsReset(zs);
    out.refuse = 1;
    EXPECT_EQ(zsInflate(zs, pieces.data() + 4, alen), -1);
    out.refuse = 0;
    // The callback would accept again by now, so this -1 shows that the stream remembers its
    // failure. Going on in the middle would lose the output that was refused.
    EXPECT_EQ(zsInflate(zs, pieces.data() + 4, alen), -1);  // failed until reset
    zsReset(zs);
    // The total is 70,000 again, so the reset cleared both the failure and the running count.
    EXPECT_EQ(zsInflate(zs, pieces.data() + 4, alen), 70000);
    zsDelete(zs);
}

}  // namespace
