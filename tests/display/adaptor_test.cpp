// Geometry of the adaptor's scroll bars, the hover zones of full screen, and the clipboard's
// text conversions: tables of cases, no X server.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "dix/adaptor.h"
#include "dix/fullscreen.h"
#include "dix/selection.h"

namespace {

// A bar as sbInit leaves it, for a session dimension, then sized to the adaptor dimension.
ScrollBarRec bar(int adaptor, int session)
{
    ScrollBarRec b{};
    b.orientation = SB_VERTICAL;
    // The thumb starts at 15, its lowest position; the later tests count from there and expect
    // stops at that value.
    b.pos = b.lastPos = b.minPos = 15;
    b.sessionDim = session;
    b.shown = 1;
    // This writes the two global bars even when the caller keeps its result in a local record, so
    // the change outlasts the call and a test's own setting of either flag must come after it.
    sbVert.shown = sbHorz.shown = 1;  // the other bar takes its 16 pixels
    sbRatios(adaptor, &b);
    return b;
}

TEST(ScrollBars, RatiosAndRootOffsetAtTheEnd)
{
    // For 600 against 768 the track is 584, the thumb (584 * 584) / 768 - 30 = 414, the travel 584
    // - 414 - 30 = 140 and the maximum 15 + 140 = 155. When the thumb fills the track, the travel
    // is held at 1 and the maximum becomes track - thumb - 15 = -15, below the start position.
    struct Case {
        int adaptor, session;
        int thumb, travel, max, rootAtMax;
    } cases[] = {
        {600, 768, 414, 140, 155, -184},
        {800, 1024, 570, 184, 199, -240},
        {800, 640, 784, 1, -15, 0},  // larger than the session: the thumb fills its track, the root at 0
        {600, 10000, 14, 540, 555, -9416},  // the thumb stays at least 14 long
        {16, 768, 0, 1, -15, 0},           // no track at all: no thumb longer than it
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.adaptor) + " for " + std::to_string(c.session));
        ScrollBarRec b = bar(c.adaptor, c.session);
        EXPECT_EQ(b.track, c.adaptor - 16);
        EXPECT_EQ(b.thumbLen, c.thumb);
        EXPECT_EQ(b.travel, c.travel);
        EXPECT_EQ(b.maxPos, c.max);
        b.pos = b.maxPos;
        // At the maximum the root's far edge meets the end of the track: 584 - 768 = -184. A
        // session that fits keeps the offset 0.
        EXPECT_EQ(sbRootOffset(&b), c.rootAtMax);
        // at the start the root fills the track, or starts at 0 when it fits
        b.pos = 15;
        // Together the two bounds pin the offset to 0 for the 640 session in its 784 track; a
        // larger session only has to leave no gap at the end of the track.
        EXPECT_GE(c.session + sbRootOffset(&b), std::min(c.session, c.adaptor - 16));
        EXPECT_LE(sbRootOffset(&b), 0);
    }
}

TEST(ScrollBars, SameDimensionChangesNothingAndPositionIsKeptInRange)
{
    ScrollBarRec b = bar(600, 768);
    // bar() has already sized the record for 600, so the return value 0 reports that nothing was
    // recomputed.
    EXPECT_EQ(sbRatios(600, &b), 0);
    // 155 is the maximum for 600. At 700 the track is 684 and the thumb 578, so the maximum falls
    // to 684 - 578 - 15 = 91 and the old position has to be pulled back.
    b.pos = 155;
    EXPECT_EQ(sbRatios(700, &b), 1);  // a longer track: the thumb grows, the maximum shrinks
    // The mask rounds the length down to an even number: 609 - 30 = 579 becomes 578.
    EXPECT_EQ(b.thumbLen, ((684 * 684) / 768 - 30) & ~1);
    EXPECT_LE(b.pos, b.maxPos);
}

TEST(ScrollBars, ZeroSessionDimensionDoesNotDivideByZero)
{
    // 0 is the divisor that would trap, -5 would turn the ratio negative, and 1 is the smallest
    // valid session, whose huge ratio must still be cut to the track.
    for (int session : {0, -5, 1}) {
        ScrollBarRec b = bar(600, session);
        EXPECT_GE(b.thumbLen, 14);
        EXPECT_GE(b.travel, 1);
        EXPECT_EQ(b.maxPos, -15);
        (void)sbRootOffset(&b);
    }
}

TEST(ScrollBars, AdjustLaysOutBothBars)
{
    sbVert = bar(600, 768);
    sbHorz = bar(800, 1024);
    // bar() marks its result as vertical, so the horizontal bar needs its orientation set before
    // the layout.
    sbHorz.orientation = SB_HORIZONTAL;
    sbVert.pos = 100;
    sbAdjust(0);  // no adaptor: layout only
    // Each bar is placed across by the other one's adaptor dimension: the vertical bar's x comes
    // from the width 800, the horizontal bar's y from the height 600.
    EXPECT_EQ(sbVert.tx, 800 - 16);
    EXPECT_EQ(sbVert.ty, 0);
    EXPECT_EQ(sbVert.th, 584);
    EXPECT_EQ(sbVert.hy, 100);
    EXPECT_EQ(sbVert.hh, 414);
    EXPECT_EQ(sbHorz.tx, 0);
    EXPECT_EQ(sbHorz.ty, 600 - 16);
    EXPECT_EQ(sbHorz.tw, 784);
    EXPECT_EQ(sbHorz.hx, 15);
    EXPECT_EQ(sbHorz.hw, 570);
    EXPECT_EQ(sbVert.appliedCapLen, 414);
}

TEST(ScrollBars, StepsStopAtTheEnds)
{
    sbVert = bar(600, 768);
    sbHorz = bar(800, 1024);
    sbHorz.orientation = SB_HORIZONTAL;
    sbScrollBy(&sbVert, -10);
    EXPECT_EQ(sbVert.pos, 15);
    sbScrollBy(&sbVert, 10);
    EXPECT_EQ(sbVert.pos, 25);
    sbPage(&sbVert, 500);  // below the thumb: one thumb length down, stopped at the maximum
    EXPECT_EQ(sbVert.pos, 155);
    // A click at 0 lies above the thumb, so the page goes up by 414 from 155 and stops at 15.
    sbPage(&sbVert, 0);
    EXPECT_EQ(sbVert.pos, 15);
    // The drag is measured from the press at 20, so the next call asks for a move of 1000 from
    // position 15.
    sbScrollStart(&sbVert, 20);
    sbScroll(&sbVert, 20 + 1000);  // dragged past the end
    EXPECT_EQ(sbVert.pos, 155);
    sbScrollEnd(&sbVert);
    sbScroll(&sbVert, 0);  // no drag: nothing moves
    EXPECT_EQ(sbVert.pos, 155);
}

TEST(FullScreen, HoverZonesAndButtonPlaces)
{
    // Corners run clockwise from 1 at the top left. On 1920x1080 the button's place is 66 in from
    // the right and 32 up from the bottom, hence 1854 and 1048; the rows probe both sides of those
    // edges. Corners 0 and 7 have no zone.
    struct Case {
        int corner, x, y;
        bool in;
        int bx, by;
    } cases[] = {
        {2, 1860, 10, true, 1854, 0},  {2, 1860, 40, false, 1854, 0}, {2, 1854, 31, false, 1854, 0},
        {2, 1855, 31, true, 1854, 0},  {1, 65, 31, true, 0, 0},        {1, 66, 0, false, 0, 0},
        {3, 1900, 1049, true, 1854, 1048}, {3, 1900, 1048, false, 1854, 1048}, {4, 0, 1079, true, 0, 1048},
        {4, 66, 1079, false, 0, 1048}, {0, 0, 0, false, 0, 0},        {7, 0, 0, false, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("corner " + std::to_string(c.corner) + " at " + std::to_string(c.x) + "," +
                     std::to_string(c.y));
        EXPECT_EQ(fsInHoverZone(c.corner, c.x, c.y, 1920, 1080) != 0, c.in);
        // x and y start uninitialised and are compared only for the four real corners.
        if (c.corner >= 1 && c.corner <= 4) {
            int x, y;
            fsButtonPosition(c.corner, 1920, 1080, &x, &y);
            EXPECT_EQ(x, c.bx);
            EXPECT_EQ(y, c.by);
        }
    }
}

std::vector<uint16_t> decode(const std::string &s, bool *ok)
{
    // No sequence yields more units than it has bytes, so the input's size is enough room.
    std::vector<uint16_t> out(s.size() + 1);
    size_t n = 0;
    *ok = lxselUtf8ToUcs2((const uint8_t *)s.data(), s.size(), out.data(), &n) != 0;
    // Rejected input returns an empty vector whatever n holds, so callers need ok to tell it from
    // valid empty text.
    out.resize(*ok ? n : 0);
    return out;
}

TEST(Clipboard, Utf8DecoderAtTheBoundaries)
{
    // The overlong rows encode the largest value that fits a shorter form, such as C1 BF for 0x7F,
    // just below the lowest accepted sequence of that length. Valid sequences of four bytes or
    // more each become the single unit 0xFFFD, not a surrogate pair.
    struct Case {
        const char *name;
        std::string bytes;
        bool valid;
        std::vector<uint16_t> units;
    } cases[] = {
        {"ascii", "abc", true, {'a', 'b', 'c'}},
        {"long ascii run", "0123456789abcdefg", true,
         {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f', 'g'}},
        {"2 bytes", "h\xC3\xA9llo", true, {'h', 0xE9, 'l', 'l', 'o'}},
        {"2 bytes lowest", "\xC2\x80", true, {0x80}},
        {"2 bytes highest", "\xDF\xBF", true, {0x7FF}},
        {"3 bytes lowest", "\xE0\xA0\x80", true, {0x800}},
        {"euro", "\xE2\x82\xAC", true, {0x20AC}},
        {"3 bytes highest", "\xEF\xBF\xBF", true, {0xFFFF}},
        {"4 bytes: outside the plane", "\xF0\x9F\x98\x80", true, {0xFFFD}},
        {"5 bytes", "\xF8\x88\x80\x80\x80", true, {0xFFFD}},
        {"6 bytes", "\xFC\x84\x80\x80\x80\x80", true, {0xFFFD}},
        {"nul kept", std::string("a\0b", 3), true, {'a', 0, 'b'}},
        {"overlong 2", "\xC1\xBF", false, {}},
        {"overlong 3", "\xE0\x9F\xBF", false, {}},
        {"overlong 4", "\xF0\x8F\xBF\xBF", false, {}},
        {"overlong 5", "\xF8\x87\xBF\xBF\xBF", false, {}},
        {"overlong 6", "\xFC\x83\xBF\xBF\xBF\xBF", false, {}},
        {"continuation as lead", "\x80", false, {}},
        {"lead FE", "\xFE", false, {}},
        {"lead FF", "a\xFF", false, {}},
        {"truncated 2", "\xC3", false, {}},
        {"truncated 3", "ab\xE2\x82", false, {}},
        {"truncated 6", "\xFC\x84\x80\x80\x80", false, {}},
        {"bad continuation", "\xE2\x28\xAC", false, {}},
        {"latin-1 as STRING", "caf\xE9 ok", false, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        bool ok;
        std::vector<uint16_t> got = decode(c.bytes, &ok);
        EXPECT_EQ(ok, c.valid);
        if (c.valid) {
            EXPECT_EQ(got, c.units);
        }
    }
}

TEST(Clipboard, Ucs2EncoderAtTheBoundariesAndBack)
{
    struct Case {
        uint16_t unit;
        std::string bytes;
    } cases[] = {
        {0x0, std::string("\0", 1)}, {0x7F, "\x7F"},         {0x80, "\xC2\x80"},      {0x7FF, "\xDF\xBF"},
        {0x800, "\xE0\xA0\x80"},     {0x20AC, "\xE2\x82\xAC"}, {0xFFFF, "\xEF\xBF\xBF"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.unit);
        // Three bytes hold the longest encoding of one 16-bit unit, EF BF BF for 0xFFFF.
        uint8_t out[3];
        size_t n = lxselUcs2ToUtf8(&c.unit, 1, out);
        EXPECT_EQ(std::string((const char *)out, n), c.bytes);
        bool ok;
        // Decoding the expected bytes, not the encoder's output, keeps a fault in one direction
        // from hiding in the other.
        EXPECT_EQ(decode(c.bytes, &ok), std::vector<uint16_t>{c.unit});
        EXPECT_TRUE(ok);
    }
}

}  // namespace
