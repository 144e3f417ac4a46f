// Image conversion both ways against synthetic server setups: byte and bit orders, scanline
// units and pads, 555 and 565 channels, 24-bit pixels at either end of the word, and the
// pixel sizes the converters leave as zero rows.
#include "dix/image.h"
#include "dix/display.h"
#include "link/xio.h"
#include "foundation/pack.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

// The vector owns the formats and the visual is held by value, so a copy of a setup stands alone;
// FakeServer relies on that when it points into its own copy.
struct ServerSetup {
    int byteOrder, bitOrder, unit, pad;
    std::vector<XioFormat> formats;
    XioVisual visual;  // TrueColor; depth 0: none
};

typedef std::vector<uint8_t> Bytes;

// Each byte takes two digits, a space and the terminator, which fills the four-byte buffer
// exactly. Comparing strings and not arrays makes a failed row print both sides.
std::string hex(const uint8_t *p, size_t n)
{
    std::string s;
    char b[4];
    for (size_t i = 0; i < n; i++) {
        snprintf(b, sizeof b, "%02X ", p[i]);
        s += b;
    }
    return s;
}

// A record holding only what the converters read, the offsets made by the real query.
struct FakeServer {
    XioRec rec;
    XioSetupInfo info;
    // A copy, not a reference: info.formats and rec.visuals point into it, so it has to live as
    // long as the record. For the same reason a FakeServer must not be copied, as the copy's
    // pointers would still lead to the first one.
    ServerSetup setup;
    explicit FakeServer(const ServerSetup &s) : setup(s)
    {
        // Zeroed first, so that without a visual the record has a null visuals pointer, a count of
        // 0 and no colour offsets.
        memset(&rec, 0, sizeof rec);
        memset(&info, 0, sizeof info);
        info.image_byte_order = s.byteOrder;
        info.bitmap_bit_order = s.bitOrder;
        info.bitmap_scanline_unit = s.unit;
        info.bitmap_scanline_pad = s.pad;
        info.n_formats = (int)setup.formats.size();
        info.formats = setup.formats.data();
        rec.info = &info;
        // With depth 0 no offsets are worked out at all, which is what the row "565 without colour
        // offsets" depends on.
        if (setup.visual.depth) {
            rec.visuals = &setup.visual;
            rec.n_visuals = 1;
            // The offsets are made for the visual's depth, not for the image's; a 565 visual under
            // a depth-24 image gives the mismatch that DepthsNotHandled wants.
            xioPrecalcOffsets(&rec, setup.visual.depth);
        }
        // The converters are given no server and find it through this global, so only one
        // FakeServer may be alive at a time.
        xio = &rec;
    }
    // Keeps the global from pointing at a destroyed record between two rows.
    ~FakeServer() { xio = nullptr; }
};

// The shifts are the count of zero bits below each mask, 0xF800 giving 11 and 0x07E0 giving 5. A
// mask of 0 is not allowed, since __builtin_ctz is undefined for it.
XioVisual trueColor(int depth, uint32_t r, uint32_t g, uint32_t b)
{
    XioVisual v{};
    v.klass = 4;
    v.depth = depth;
    v.red_mask = r;
    v.green_mask = g;
    v.blue_mask = b;
    v.red_shift = __builtin_ctz(r);
    v.green_shift = __builtin_ctz(g);
    v.blue_shift = __builtin_ctz(b);
    return v;
}

// Depth, bits per pixel and scanline pad. Depth 24 sits in 32 bits here; the tests that need
// another packing bring their own list.
const std::vector<XioFormat> kFormats = {{1, 1, 32}, {8, 8, 32}, {16, 16, 32}, {24, 32, 32}, {32, 32, 32}};

// The local rows serve twice: they are the expected result of the downstream conversion and the
// input of the upstream one. Down and up differ where the trip loses bits or changes the channel
// order.
struct Row {
    const char *name;
    ServerSetup setup;
    int depth, width, height;
    Bytes down;   // LeanX rows sent downstream (empty: no downstream check)
    Bytes local;  // local rows
    Bytes up;     // LeanX rows of the answer (empty: no upstream check)
};

class Convert : public ::testing::Test {
protected:
    // Fills the table of reversed bytes that SwapHelpers reads directly, so it has to run before
    // any test body.
    void SetUp() override { init_swapbits(); }
};

TEST_F(Convert, BothWaysByteExact)
{
    // Colour 12 34 56 becomes 2 << 11 | 13 << 5 | 10 = 0x11AA, stored AA 11 when LSB first.
    // Upstream each channel is shifted back up and ORed with itself >> 5, giving 10 35 52, and is
    // sent blue first as 52 35 10.
    const XioVisual v565 = trueColor(16, 0xF800, 0x07E0, 0x001F);
    // FF 80 08 becomes 31 << 10 | 16 << 5 | 1 = 0x7E01. On the way back 0x80 turns into 0x84,
    // because 0x80 >> 5 is ORed in.
    const XioVisual v555 = trueColor(15, 0x7C00, 0x03E0, 0x001F);
    // With red at bit 16 the colour 11 22 33 is the word 0x112233, so LSB-first memory holds 33 22
    // 11 00 and MSB-first memory 00 11 22 33.
    const XioVisual red16 = trueColor(24, 0xFF0000, 0xFF00, 0xFF);
    const XioVisual red0 = trueColor(24, 0xFF, 0xFF00, 0xFF0000);
    // kFormats has no entry for depth 15, and a depth without a format is not converted.
    std::vector<XioFormat> f15 = kFormats;
    f15.push_back({15, 16, 32});
    // With a 16-bit pad a 565 row of one pixel is 2 bytes long with nothing added; at pad 32 it
    // would be 4.
    std::vector<XioFormat> pad16 = {{1, 1, 16}, {16, 16, 16}};
    // Pixel sizes the converters do not fill in: the lengths still have to be right, but the rows
    // come out as zeros in both directions.
    std::vector<XioFormat> odd = {{8, 16, 32}, {24, 24, 32}};
    // LeanX rows at depth 1 end on a byte, local rows on the server's pad: 10 pixels are 2 bytes
    // against 4. Where bitmap bits are LSB first each byte is mirrored as well, so 0xA0 becomes
    // 0x05.
    const Row rows[] = {
        {"depth 1, MSB first, pad 32", {0, 1, 32, 32, kFormats, {}}, 1, 10, 2,
         {0xC0, 0x40, 0x80, 0x00}, {0xC0, 0x40, 0, 0, 0x80, 0, 0, 0}, {0xC0, 0x40, 0x80, 0x00}},
        {"depth 1, LSB first, unit 8, pad 8", {0, 0, 8, 8, {{1, 1, 8}}, {}}, 1, 16, 1,
         {0x01, 0xA0}, {0x80, 0x05}, {0x01, 0xA0}},
        {"depth 1, LSB first, unit 32", {0, 0, 32, 32, kFormats, {}}, 1, 9, 1,
         {0x12, 0x80}, {0x48, 0x01, 0, 0}, {0x12, 0x80}},
        {"depth 1, MSB bytes, unit 32: units reversed upstream", {1, 1, 32, 32, kFormats, {}}, 1, 32, 1,
         {0x01, 0x02, 0x03, 0x04}, {0x01, 0x02, 0x03, 0x04}, {}},
        {"depth 1, MSB bytes, unit 32, read", {1, 1, 32, 32, kFormats, {}}, 1, 32, 1,
         {}, {0x01, 0x02, 0x03, 0x04}, {0x04, 0x03, 0x02, 0x01}},
        {"depth 1, MSB bytes, unit 16, pad 16", {1, 1, 16, 16, pad16, {}}, 1, 16, 1,
         {}, {0xAB, 0xCD}, {0xCD, 0xAB}},
        {"depth 8", {0, 0, 32, 32, kFormats, {}}, 8, 3, 2,
         {1, 2, 3, 4, 5, 6}, {1, 2, 3, 0, 4, 5, 6, 0}, {1, 2, 3, 4, 5, 6}},
        {"565 LSB", {0, 0, 32, 32, kFormats, v565}, 16, 2, 1,
         {0xFF, 0x00, 0x00, 0x12, 0x34, 0x56}, {0x00, 0xF8, 0xAA, 0x11}, {0x00, 0x00, 0xFF, 0x52, 0x35, 0x10}},
        {"565 MSB", {1, 0, 32, 32, kFormats, v565}, 16, 2, 1,
         {0xFF, 0x00, 0x00, 0x12, 0x34, 0x56}, {0xF8, 0x00, 0x11, 0xAA}, {0x00, 0x00, 0xFF, 0x52, 0x35, 0x10}},
        {"565 pad 16, odd width", {0, 0, 16, 16, pad16, v565}, 16, 1, 2,
         {0xFF, 0xFF, 0xFF, 0x00, 0xFF, 0x00}, {0xFF, 0xFF, 0xE0, 0x07}, {0xFF, 0xFF, 0xFF, 0x00, 0xFF, 0x00}},
        {"555 LSB", {0, 0, 32, 32, f15, v555}, 15, 1, 1,
         {0xFF, 0x80, 0x08}, {0x01, 0x7E, 0, 0}, {0x08, 0x84, 0xFF}},
        {"555 MSB", {1, 0, 32, 32, f15, v555}, 15, 1, 1,
         {0xFF, 0x80, 0x08}, {0x7E, 0x01, 0, 0}, {0x08, 0x84, 0xFF}},
        {"24 at 32 bpp, red at 16", {0, 0, 32, 32, kFormats, red16}, 24, 2, 1,
         {0x11, 0x22, 0x33, 0xFF, 0x00, 0x00}, {0x33, 0x22, 0x11, 0, 0x00, 0x00, 0xFF, 0},
         {0x33, 0x22, 0x11, 0x00, 0x00, 0xFF}},
        {"24 at 32 bpp, red at 0", {0, 0, 32, 32, kFormats, red0}, 24, 1, 1,
         {0x11, 0x22, 0x33}, {0x11, 0x22, 0x33, 0}, {0x33, 0x22, 0x11}},
        {"24 at 32 bpp, MSB bytes", {1, 0, 32, 32, kFormats, red16}, 24, 1, 1,
         {0x11, 0x22, 0x33}, {0, 0x11, 0x22, 0x33}, {0x33, 0x22, 0x11}},
        {"32, LSB bytes", {0, 0, 32, 32, kFormats, red16}, 32, 1, 1,
         {0x44, 0x33, 0x22, 0x11}, {0x44, 0x33, 0x22, 0x11}, {0x44, 0x33, 0x22, 0x11}},
        {"32, MSB bytes", {1, 0, 32, 32, kFormats, red16}, 32, 1, 1,
         {0x44, 0x33, 0x22, 0x11}, {0x11, 0x22, 0x33, 0x44}, {0x44, 0x33, 0x22, 0x11}},
        {"depth 8 at 16 bpp: zero rows", {0, 0, 32, 32, odd, {}}, 8, 2, 1,
         {0x01, 0x02}, {0, 0, 0, 0}, {0, 0}},
        {"24 at 24 bpp: zero rows", {0, 0, 32, 32, odd, red16}, 24, 1, 1,
         {0x11, 0x22, 0x33}, {0, 0, 0, 0}, {0, 0, 0}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        FakeServer server(r.setup);
        if (!r.down.empty()) {
            // LeanX sizes count 3 bytes a pixel for 565 and 555 too, so two such pixels are 6
            // bytes.
            EXPECT_EQ(imageLeanXSize(r.width, r.height, r.depth), r.down.size());
            // A heap block of exactly the input's size, so that a memory checker sees any read
            // past its end.
            uint8_t *in = (uint8_t *)malloc(r.down.size());
            memcpy(in, r.down.data(), r.down.size());
            uint8_t *data = in;
            // The converter swaps the pointer for a buffer of its own and leaves the input to the
            // caller, hence two frees. The first argument is room kept for a header, and the
            // returned length counts it.
            int n = convertLeanXImageToX(8, r.width, r.height, r.depth, &data);
            free(in);
            // Has to stop the test here, since the comparison below reads local.size() bytes
            // behind the header.
            ASSERT_EQ(n, 8 + (int)r.local.size());
            ASSERT_NE(data, nullptr);
            EXPECT_EQ(hex(data + 8, r.local.size()), hex(r.local.data(), r.local.size()));
            free(data);
        }
        if (!r.up.empty()) {
            uint8_t *in = (uint8_t *)malloc(r.local.size());
            memcpy(in, r.local.data(), r.local.size());
            uint8_t *data = in;
            // Same contract as downstream, with 4 bytes of header room.
            int n = convertXImageToLeanX(4, r.width, r.height, r.depth, &data);
            free(in);
            ASSERT_EQ(n, 4 + (int)r.up.size());
            EXPECT_EQ(hex(data + 4, r.up.size()), hex(r.up.data(), r.up.size()));
            free(data);
        }
    }
}

// Both directions return 0 for an unsupported case but treat the pointer differently: downstream
// sets it to null, upstream leaves it as it was.
TEST_F(Convert, DepthsNotHandled)
{
    const XioVisual v565 = trueColor(16, 0xF800, 0x07E0, 0x001F);
    struct {
        const char *name;
        ServerSetup setup;
        int depth;
    } rows[] = {
        {"depth 4", {0, 0, 32, 32, {{4, 8, 32}}, {}}, 4},
        {"depth without a pixmap format", {0, 0, 32, 32, {{1, 1, 32}}, {}}, 8},
        {"565 without colour offsets", {0, 0, 32, 32, kFormats, {}}, 16},
        {"24 with the offsets of 16", {0, 0, 32, 32, kFormats, v565}, 24},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        FakeServer server(r.setup);
        uint8_t buf[64] = {};
        uint8_t *data = buf;
        EXPECT_EQ(convertLeanXImageToX(0, 2, 2, r.depth, &data), 0);
        EXPECT_EQ(data, nullptr);
        // The downstream call has just cleared the pointer, so it is set again before the upstream
        // one.
        data = buf;
        EXPECT_EQ(convertXImageToLeanX(0, 2, 2, r.depth, &data), 0);
        EXPECT_EQ(data, buf);
    }
}

TEST_F(Convert, SwapHelpers)
{
    // The bits of a byte in reverse order: 0x12 is 0001 0010 and becomes 0100 1000, or 0x48.
    EXPECT_EQ(_swapbits[0x01], 0x80);
    EXPECT_EQ(_swapbits[0xA0], 0x05);
    EXPECT_EQ(_swapbits[0x12], 0x48);
    uint16_t s[2] = {0x1234, 0xABCD};
    SwapShorts(s, 2);
    EXPECT_EQ(s[0], 0x3412);
    EXPECT_EQ(s[1], 0xCDAB);
    uint32_t l[2] = {0x11223344, 0xAABBCCDD}, out[2];
    CopySwapLongs(l, out, 2);
    EXPECT_EQ(out[0], 0x44332211u);
    EXPECT_EQ(out[1], 0xDDCCBBAAu);
    // Swapping a second time must bring back the source, which CopySwapLongs has left unchanged.
    SwapLongs(out, 2);
    EXPECT_EQ(out[0], l[0]);
}

std::string g_sent;

// Reports every byte as taken, so the writer never has to deal with a partial write.
int sink(SioRec *, const void *bytes, int n)
{
    g_sent.append((const char *)bytes, (size_t)n);
    return n;
}

int noFlush(SioRec *)
{
    return 0;
}

// The writer on a 16-bit-padded server: rows of 2 bytes, lengths from the bytes padded to 4;
// bands of whole rows under a small request limit, each with its own height and y.
TEST_F(Convert, WriterPadsAndBands)
{
    const XioVisual v565 = trueColor(16, 0xF800, 0x07E0, 0x001F);
    ServerSetup setup = {0, 0, 16, 16, {{1, 1, 16}, {16, 16, 16}}, v565};
    XioRec *x = xioOpen("hostx", nullptr, nullptr);
    ASSERT_NE(x, nullptr);
    ASSERT_EQ(_xioInit(x), 1);
    x->sio.send = sink;
    x->sio.flush = noFlush;
    // Without this the record counts as closed; its output ends in g_sent and needs no live
    // connection.
    x->sio.flags &= (uint8_t)~SIO_CLOSED;
    // A local variable that the record points to until the end of the test, where it is unhooked
    // again.
    XioSetupInfo info{};
    info.bitmap_scanline_unit = 16;
    info.bitmap_scanline_pad = 16;
    info.n_formats = (int)setup.formats.size();
    info.formats = setup.formats.data();
    info.max_request_length = 0xFFFF;
    x->info = &info;
    x->visuals = &setup.visual;
    x->n_visuals = 1;
    xioPrecalcOffsets(x, 16);
    xio = x;
    LeanXHostDepth = 16;
    struct {
        const char *name;
        int height;
        uint32_t limit;
        // A PutImage header is 24 bytes. Three rows of 2 make 30, padded to 32, which is 8 units.
        // A limit of 9 units is 36 bytes and leaves 12 for data, so 6 rows go first and the other
        // 4 follow in 24 + 8 = 32 bytes.
        std::vector<int> units;  // length field of each PutImage
        std::vector<int> heights;
    } rows[] = {
        {"3 rows of 2 bytes: 30 bytes padded to 32", 3, 0, {8}, {3}},
        {"bands of 6 rows under a 9-unit limit", 10, 9, {9, 8}, {6, 4}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        imageSetRequestLimit(r.limit);
        std::vector<uint8_t> image(3 * (size_t)r.height, 0xFF);
        g_sent.clear();
        // The image comes as depth 24, 3 bytes a pixel, and leaves as 16. The last two arguments
        // equal x + width and y + height, so no part of the image lies beyond them.
        ASSERT_EQ(imagePutLeanX(image.data(), image.size(), 0x100, 0x200, 5, 7, 1, r.height, 24, 16, 6, 7 + r.height), 0);
        std::vector<int> units, heights, ys;
        size_t at = 0;
        while (at + 24 <= g_sent.size()) {
            const uint8_t *q = (const uint8_t *)g_sent.data() + at;
            // Opcode 72 is PutImage and format 2 is ZPixmap; the fields read below are height at
            // 14, y at 18 and depth at 21.
            EXPECT_EQ(q[0], 72);
            EXPECT_EQ(q[1], 2);
            units.push_back(getCARD16(q + 2));
            heights.push_back(getCARD16(q + 14));
            ys.push_back(getINT16(q + 18));
            EXPECT_EQ(q[21], 16);
            at += 4 * (size_t)getCARD16(q + 2);
        }
        // Stepping by the length fields must land exactly on the end, so each field matches the
        // bytes really written.
        EXPECT_EQ(at, g_sent.size());
        EXPECT_EQ(units, r.units);
        EXPECT_EQ(heights, r.heights);
        // Each band starts where the last one ended: 7 for the first, then 7 + 6 = 13.
        int y = 7;
        for (size_t i = 0; i < ys.size(); i++) {
            EXPECT_EQ(ys[i], y);
            y += heights[i];
        }
    }
    imageSetRequestLimit(0);
    xio = nullptr;
    // These point to locals of the test, so they are detached before the transport is closed.
    x->info = nullptr;
    x->visuals = nullptr;
    x->n_visuals = 0;
    free(x->priv);
    x->priv = nullptr;
    sioClose(&x->sio);
}

}  // namespace
