// The glyph blitters against a naive per-pixel reference: mono into mono over a table of
// positions (clips on every side, shifts 1-7, odd widths, negative pitch, overlap), the
// colour targets, and the gray tables.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <random>
#include <vector>

#include "extensions/grblit.h"

namespace {

struct Mono {
    int width, rows, pitch;
    std::vector<uint8_t> bytes;
    Mono(int w, int h, int extra = 0) : width(w), rows(h), pitch((w + 7) / 8 + extra), bytes(size_t(pitch) * h) {}
    bool get(int x, int y) const { return (bytes[size_t(y) * pitch + x / 8] >> (7 - x % 8)) & 1; }
    void set(int x, int y) { bytes[size_t(y) * pitch + x / 8] |= uint8_t(0x80 >> (x % 8)); }
    grBitmap bitmap() { return {rows, width, pitch, gr_pixel_mode_mono, 0, bytes.data()}; }
};

// The reference: every source pixel of the byte-rounded width ORed where it lands.
Mono naive(const Mono &target, const Mono &glyph, int x, int y) {
    Mono out = target;
    int tw = (target.width + 7) & ~7;
    for (int gy = 0; gy < glyph.rows; gy++)
        for (int gx = 0; gx < ((glyph.width + 7) & ~7); gx++) {
            int tx = x + gx, ty = y + gy;
            if (tx < 0 || ty < 0 || tx >= tw || ty >= target.rows || !glyph.get(gx, gy))
                continue;
            out.set(tx, ty);
        }
    return out;
}

Mono randomGlyph(std::mt19937 &rng, int w, int h) {
    Mono g(w, h);
    for (auto &b : g.bytes)
        b = uint8_t(rng());
    return g;
}

TEST(GlyphBlit, MonoIntoMonoMatchesNaiveOr) {
    struct Case { int tw, th, gw, gh, x, y; } cases[] = {
        {64, 20, 8, 10, 0, 0},      // aligned
        {64, 20, 13, 10, 3, 2},     // odd width, shift 3
        {61, 20, 9, 7, -5, 4},      // left clip, odd target width
        {64, 20, 16, 9, -11, -3},   // left and top clip
        {40, 16, 24, 12, 30, 10},   // right and bottom clip
        {40, 16, 24, 12, 33, 10},   // right clip off byte
        {40, 16, 5, 5, -4, -4},     // mostly outside
        {17, 9, 31, 20, -7, -6},    // larger than the target
        {64, 12, 11, 12, 62, 0},    // only a column visible
    };
    std::mt19937 rng(7);
    for (const Case &c : cases) {
        for (int shift = 0; shift < 8; shift++) {
            int x = c.x + shift;
            Mono target(c.tw, c.th);
            for (auto &b : target.bytes) b = uint8_t(rng() & rng());  // overlap with what is there
            Mono glyph = randomGlyph(rng, c.gw, c.gh);
            Mono expect = naive(target, glyph, x, c.y);
            grBitmap t = target.bitmap(), g = glyph.bitmap();
            ASSERT_EQ(grBlitGlyphToBitmap(&t, &g, x, c.y, 0xFFFFFFFF), 0);
            EXPECT_EQ(target.bytes, expect.bytes) << c.tw << "x" << c.th << " glyph " << c.gw << "x" << c.gh
                                                  << " at " << x << "," << c.y;
        }
    }
}

TEST(GlyphBlit, NegativePitchReadsBottomUp) {
    Mono glyph(8, 3);
    glyph.bytes = {0x80, 0x40, 0x20};  // stored bottom-up: the top row is the last
    grBitmap g = {3, 8, -1, gr_pixel_mode_mono, 0, glyph.bytes.data()};
    Mono target(16, 4);
    grBitmap t = target.bitmap();
    ASSERT_EQ(grBlitGlyphToBitmap(&t, &g, 4, 1, 0), 0);
    EXPECT_TRUE(target.get(4 + 2, 1));
    EXPECT_TRUE(target.get(4 + 1, 2));
    EXPECT_TRUE(target.get(4 + 0, 3));
}

TEST(GlyphBlit, EmptyMissingAndRefused) {
    Mono target(16, 4), glyph(8, 2);
    grBitmap t = target.bitmap(), g = glyph.bitmap();
    grBitmap empty = {0, 8, 1, gr_pixel_mode_mono, 0, glyph.bytes.data()};
    EXPECT_EQ(grBlitGlyphToBitmap(&t, &empty, 0, 0, 0), 0);
    EXPECT_EQ(grBlitGlyphToBitmap(nullptr, &g, 0, 0, 0), -1);
    EXPECT_EQ(grError, gr_err_bad_argument);
    grBitmap lcdTarget = t;
    lcdTarget.mode = gr_pixel_mode_lcd;
    EXPECT_EQ(grBlitGlyphToBitmap(&lcdTarget, &g, 0, 0, 0), -1);
    EXPECT_EQ(grError, gr_err_bad_source_depth);
    grBitmap pal = g;
    pal.mode = gr_pixel_mode_pal8;
    EXPECT_EQ(grBlitGlyphToBitmap(&t, &pal, 0, 0, 0), -2);
    EXPECT_EQ(grError, gr_err_bad_source_depth);
}

TEST(GlyphBlit, MonoIntoColourTargetsStoresTheColour) {
    struct Mode { int mode, bytes; } modes[] = {{gr_pixel_mode_pal8, 1}, {gr_pixel_mode_rgb565, 2},
                                                {gr_pixel_mode_rgb24, 3}, {gr_pixel_mode_rgb32, 4}};
    Mono glyph(5, 2);
    glyph.set(0, 0);
    glyph.set(4, 1);
    const uint32_t color = 0x11223344;
    for (const Mode &m : modes) {
        grBitmap t;
        ASSERT_EQ(grNewBitmap(m.mode, 0, 10, 4, &t), 0);
        grBitmap g = glyph.bitmap();
        ASSERT_EQ(grBlitGlyphToBitmap(&t, &g, -1 + 2, 1, color), 0);
        auto px = [&](int x, int y) {
            uint32_t v = 0;
            for (int i = 0; i < m.bytes; i++) v |= uint32_t(t.buffer[y * t.pitch + x * m.bytes + i]) << (8 * i);
            return v;
        };
        uint32_t want = m.bytes == 4 ? color : color & ((1u << (8 * m.bytes)) - 1);
        EXPECT_EQ(px(1, 1), want) << m.mode;
        EXPECT_EQ(px(5, 2), want) << m.mode;
        EXPECT_EQ(px(2, 1), 0u) << m.mode;
        grDoneBitmap(&t);
    }
}

TEST(GlyphBlit, GrayTablesAndGrayIntoGray) {
    const unsigned char *conv = grGetConversion(5, 256);
    ASSERT_NE(conv, nullptr);
    EXPECT_EQ(conv[0], 0);
    EXPECT_EQ(conv[255], 4);
    EXPECT_EQ(conv[128], 128 * 4 / 255);
    EXPECT_EQ(grGetConversion(5, 256), conv);  // reused
    const unsigned char *sat = grGetSaturation(5);
    ASSERT_NE(sat, nullptr);
    for (int i = 0; i < 14; i++) EXPECT_EQ(sat[i], i < 5 ? i : 4);
    EXPECT_EQ(grGetSaturation(1), nullptr);
    EXPECT_EQ(grError, gr_err_bad_argument);

    unsigned char src[2] = {255, 128}, dst[2] = {3, 1};
    grBitmap g = {1, 2, 2, gr_pixel_mode_gray, 256, src}, t = {1, 2, 2, gr_pixel_mode_gray, 5, dst};
    ASSERT_EQ(grBlitGlyphToBitmap(&t, &g, 0, 0, 0), 0);
    EXPECT_EQ(dst[0], 4);  // saturated
    EXPECT_EQ(dst[1], 1 + 128 * 4 / 255);
}

TEST(GlyphBlit, GrayCoverageBlendsThroughTheBlender) {
    unsigned char cov[3] = {0, 255, 128};
    grBitmap g = {1, 3, 3, gr_pixel_mode_gray, 256, cov};
    grBitmap t;
    ASSERT_EQ(grNewBitmap(gr_pixel_mode_rgb32, 0, 3, 1, &t), 0);
    // Red only: an exchange of the red and blue channels shows.
    ASSERT_EQ(grBlitGlyphToBitmap(&t, &g, 0, 0, 0xFF0000), 1);
    auto px = [&](int x) {
        uint32_t v;
        memcpy(&v, t.buffer + 4 * x, 4);
        return v & 0xFFFFFF;
    };
    EXPECT_EQ(px(0), 0u);              // no coverage keeps the pixel
    EXPECT_GE(px(1) >> 16, 0xF0u);     // full coverage reaches the colour's top shade
    EXPECT_EQ(px(1) & 0xFFFF, 0u);     // in the red channel alone
    EXPECT_GT(px(2) >> 16, 0u);        // half coverage lies between
    EXPECT_LT(px(2) >> 16, px(1) >> 16);
    EXPECT_EQ(px(2) & 0xFFFF, 0u);
    grDoneBitmap(&t);
}

}  // namespace
