// Text on the session's root through the real dispatch over the local X connection sink:
// in every display mode it is drawn on the root's own local window and never on the local
// desktop's root, which shows other applications.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "extensions/font.h"
#include "fuzz/fuzz_scratch.h"
#include "fuzz/lxsession.h"
#include "render/fontkit.h"

namespace {

const uint32_t kRoot = 1u << 21 | 1, kGC = 1u << 21 | 2, kFont = 1u << 21 | 3;
const uint32_t kDesktopRoot = 0x100;  // the sink's screen root

void frame(int opcode, const std::vector<uint8_t> &payload)
{
    std::vector<uint8_t> f = {uint8_t(opcode)};
    if (payload.size() < 255) {
        f.push_back(uint8_t(payload.size()));
    } else {
        f.push_back(255);
        fontkit::put32(f, uint32_t(payload.size()));
    }
    f.insert(f.end(), payload.begin(), payload.end());
    lx_session_feed(f.data(), f.size());
}

// The drawables of the core drawing requests in what was written.
std::vector<uint32_t> drawnOn(const uint8_t *b, size_t n)
{
    std::vector<uint32_t> out;
    for (size_t at = 0; at + 8 <= n;) {
        size_t len = 4 * (size_t)getCARD16(b + at + 2);
        if (!len) break;
        if (b[at] >= 64 && b[at] <= 74) out.push_back(getCARD32(b + at + 4));
        at += len;
    }
    return out;
}

TEST(TextOnTheRoot, DrawsOnTheRootsOwnWindowInEveryMode)
{
    lx_session_init();
    ASSERT_EQ(fontInitFTLibrary(), 0);
    // One 8 x 8 block glyph, sent as a cached font.
    fontkit::Source s;
    s.name = "root-block";
    s.firstCol = s.lastCol = 0x41;
    s.ascent = 8;
    fontkit::Glyph a;
    a.m = {0, 8, 8, 8, 0};
    a.bits.assign(8, 0xFF);
    s.glyphs[0x41] = a;
    s.minB = s.maxB = a.m;
    for (int mode : {0, 1, 2}) {
        SCOPED_TRACE(mode);
        XSink *sink = nullptr;
        open_sink(&sink);
        ASSERT_NE(xio, nullptr);
        pio = open_connection();
        ASSERT_NE(pio, nullptr);
        xdt.display_mode = mode;
        ASSERT_TRUE(fontInitCache(fuzz_scratch_dir("textroot")));
        std::vector<uint8_t> p;
        fontkit::put32(p, kRoot);
        p.insert(p.end(), {0, 0, 0, 0, 0, 64, 0, 48, 0, 24});  // the root, 64 x 48, depth 24
        frame(1, p);
        WindowRec *root = tvmRoot();
        ASSERT_NE(root, nullptr);
        ASSERT_NE(root->drawable.local, kDesktopRoot);
        p.clear();
        fontkit::put32(p, kGC);
        p.insert(p.end(), {24, 0, 0, 0, 0});
        frame(3, p);
        for (const fontkit::Request &r : fontkit::sendFont(kFont, s, fontkit::Form{})) frame(r.opcode, r.payload);
        ASSERT_TRUE(fontIsCachedFontbyID(kFont));
        p.clear();
        fontkit::put32(p, kGC);
        fontkit::put32(p, 1u << 14);
        fontkit::put32(p, kFont);
        frame(4, p);
        for (int image : {0, 1}) {
            SCOPED_TRACE(image);
            p.clear();
            fontkit::put32(p, kRoot);
            fontkit::put32(p, kGC);
            p.push_back(uint8_t(1 | (image ? 4 : 0)));
            fontkit::put16(p, 4);
            fontkit::put16(p, 20);
            p.insert(p.end(), {'A', 'A'});
            xsinkKeep(xio, sink);
            frame(84, p);
            const uint8_t *b;
            size_t n = xsinkKept(xio, sink, &b);
            std::vector<uint32_t> targets = drawnOn(b, n);
            ASSERT_FALSE(targets.empty());
            for (uint32_t d : targets) {
                if (d != xdt.screen_bitmap) {
                    EXPECT_EQ(d, root->drawable.local);
                }
            }
        }
        end_session();
        fuzz_scratch_empty();
    }
}

}  // namespace
