// Drawing oracle on two private Xvfbs of the same screen: the simulated proxy's LeanX
// requests (built by tests/peer) go through the dispatch onto a pixmap of server A; the
// test draws the same with xcb under an identically set GC onto server B; both pixmaps are
// read back with GetImage and must be equal byte for byte, with no X error on A. Run on a
// depth-24 and a depth-16 (565) screen.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dix/display.h"
#include "dix/leanx/dispatch.h"
#include "dix/leanx/gc.h"
#include "dix/qrnreq.h"
#include "dix/resource.h"
#include "dix/screen.h"
#include "dix/window.h"
#include "link/xio.h"
#include "foundation/pack.h"
#include "harness/tmphome.h"
#include "harness/xserver.h"

namespace {

// The table in rows() describes each drawing twice, as JSON requests and as an xcb lambda, and the
// test checks that both leave the same picture. SetUpTestSuite has the peer encode the whole table
// in one run, giving frames_ with the common start at index 0 and row i at i + 1. pairFor starts
// the two servers of a depth once, and SetUp points the process-wide globals (xio, xdt, the id
// range) at that pair before every test. The test body then creates the objects, feeds the start
// frames and the row's frames to server A, replays the row on server B and compares the two
// images. The JSON and xcb halves must be changed together, because the comparison is all that
// links them.
const int W = 64, H = 48;
// kMask covers the low 21 bits and kClient is the bit just above, so P is 0x200100. SetUp derives
// CLIENTOFFSET from the same mask (21), which keeps these ids belonging to client 1.
const uint32_t kMask = 0x1FFFFF, kClient = 1u << 21;
// LeanX ids of the objects every row may use.
const uint32_t P = kClient | 0x100, G = kClient | 0x200, CLR = kClient | 0x201, G1 = kClient | 0x202,
               TILE = kClient | 0x300, STIP = kClient | 0x301, SRC = kClient | 0x302, WIN = kClient | 0x400,
               ROOT = kClient | 0x401;

// Filled by countError while server A's connection is being read, so it says something about a
// drawing only after a round trip has followed it.
std::vector<int> g_errors;

int countError(SioRec *, const unsigned char *bytes, int)
{
    // Byte 1 of an X11 error packet is the error code; byte 0 is zero and marks the packet as an
    // error.
    g_errors.push_back(bytes[1]);
    return 0;
}

// "$P" and the like -> the ids above, in decimal for JSON.
std::string ids(std::string s)
{
    // The order matters because $G is a prefix of $G1. With $G first, "$G1" would become 20976641
    // (the id of G followed by a 1) instead of 2097666.
    static const std::pair<const char *, uint32_t> names[] = {
        {"$CLR", CLR}, {"$G1", G1}, {"$TILE", TILE}, {"$STIP", STIP}, {"$SRC", SRC}, {"$WIN", WIN},
        {"$P", P}, {"$G", G}};
    // Searching again from the start ends because a replacement is digits only and so can't
    // contain another name.
    for (auto &n : names)
        for (size_t at; (at = s.find(n.first)) != std::string::npos;)
            s.replace(at, strlen(n.first), std::to_string(n.second));
    return s;
}

// Server B: the reference, drawn through xcb.
struct Ref {
    xcb_connection_t *c;
    // The first screen of server B, a pointer into the setup data that c owns, so it is valid only
    // while c is connected.
    xcb_screen_t *screen;
    // Found by pairFor as the visual whose id is the root's. It stays null if there is no match,
    // which SetUp checks before rgb() can use it.
    const xcb_visualtype_t *visual;
    // Ids of the current row's objects. The test body overwrites them for each row, and refGC sets
    // gc.
    uint32_t pix = 0, gc = 0, tile = 0, stip = 0, src = 0, win = 0;

    uint32_t id() { return xcb_generate_id(c); }
    // The position of the mask's lowest bit, 11 for 0xF800. The builtin has no defined result for
    // a zero mask, so the visual must have real colour masks.
    static int shiftOf(uint32_t mask) { return __builtin_ctz(mask); }
    static int bitsOf(uint32_t mask) { return __builtin_popcount(mask); }
    // The local pixel of an 8-bit RGB colour on this visual.
    uint32_t rgb(int r, int g, int b) const {
        auto chan = [](int v, uint32_t mask) {
            // Keeps the top bits of the 8-bit value, which requires masks of at most 8 bits. On
            // 565, (250,200,10) gives 31 << 11, 50 << 5 and 1, together 0xFE41.
            return (uint32_t(v) >> (8 - bitsOf(mask))) << shiftOf(mask);
        };
        return chan(r, visual->red_mask) | chan(g, visual->green_mask) | chan(b, visual->blue_mask);
    }
    uint32_t pixmap(int w, int h, int depth) {
        uint32_t p = id();
        // The root only tells the server which screen the pixmap is for; the depth is free, which
        // is how the 1-bit stipple is made.
        xcb_create_pixmap(c, depth, p, screen->root, w, h);
        return p;
    }
    // X11 reads one value for each set mask bit, lowest bit first, so v must follow that order.
    // The GC then works only with drawables of the same depth and root as the one given here.
    uint32_t makeGC(uint32_t drawable, uint32_t mask, std::vector<uint32_t> v) {
        uint32_t g = id();
        xcb_create_gc(c, g, drawable, mask, v.data());
        return g;
    }
    void fill(uint32_t d, uint32_t g, std::vector<xcb_rectangle_t> r) {
        xcb_poly_fill_rectangle(c, d, g, r.size(), r.data());
    }
};

// rows() builds these anew on every call while json is a bare pointer, so its text must be a
// literal or a static string. A row's position is also its index into frames_, so the order must
// not vary between calls.
struct Row {
    const char *name;
    const char *json;  // the LeanX requests after the common start
    std::function<void(Ref &)> draw;
    bool window = false;  // drawn on a mapped window instead of the pixmap
};

// The common start on both sides: the target pixmap filled with one colour by CLR, a tile
// (two colours), a 1-bit stipple (a checker with a bar) and a source pixmap.
const char *kStart = R"([
 {"name":"CreateGC","id":$CLR,"depth":24,"foreground":[32,64,96,0]},
 {"name":"PolyFillRect","drawable":$P,"gc":$CLR,"rects":[[0,0,64,48]]},
 {"name":"PolyFillRect","drawable":$TILE,"gc":$CLR,"rects":[[0,0,8,8]]},
 {"name":"ChangeGC","id":$CLR,"foreground":[250,200,10,0]},
 {"name":"PolyFillRect","drawable":$TILE,"gc":$CLR,"rects":[[0,0,4,4],[4,4,4,4]]},
 {"name":"PolyFillRect","drawable":$SRC,"gc":$CLR,"rects":[[0,0,32,24]]},
 {"name":"CreateGC","id":$G1,"depth":1,"foreground":0},
 {"name":"PolyFillRect","drawable":$STIP,"gc":$G1,"rects":[[0,0,8,8]]},
 {"name":"ChangeGC","id":$G1,"foreground":1},
 {"name":"PolyFillRect","drawable":$STIP,"gc":$G1,"rects":[[0,0,2,2],[2,2,2,2],[4,4,2,2],[6,6,2,2],[0,6,8,1]]},
 {"name":"PolySegment","drawable":$SRC,"gc":$CLR,"segments":[]}
])";

// Mirrors kStart request by request; a step changed in one must be changed in the other, or every
// row that shows the affected object fails.
void refStart(Ref &r)
{
    uint32_t clr = r.makeGC(r.pix, XCB_GC_FOREGROUND, {r.rgb(32, 64, 96)});
    r.fill(r.pix, clr, {{0, 0, W, H}});
    r.fill(r.tile, clr, {{0, 0, 8, 8}});
    uint32_t v = r.rgb(250, 200, 10);
    xcb_change_gc(r.c, clr, XCB_GC_FOREGROUND, &v);
    // Two 4x4 squares on the diagonal take the second colour over the first, so a tile laid with a
    // wrong origin shows up as shifted squares.
    r.fill(r.tile, clr, {{0, 0, 4, 4}, {4, 4, 4, 4}});
    r.fill(r.src, clr, {{0, 0, 32, 24}});
    // Made against the stipple, not the target, because a GC for a depth-1 pixmap must itself have
    // depth 1.
    uint32_t g1 = r.makeGC(r.stip, XCB_GC_FOREGROUND, {0});
    // A new pixmap has undefined contents, so all bits are cleared before the pattern is set.
    r.fill(r.stip, g1, {{0, 0, 8, 8}});
    v = 1;
    xcb_change_gc(r.c, g1, XCB_GC_FOREGROUND, &v);
    // The last rectangle sets the whole of row 6, which makes the pattern differ between its rows
    // and its columns.
    r.fill(r.stip, g1, {{0, 0, 2, 2}, {2, 2, 2, 2}, {4, 4, 2, 2}, {6, 6, 2, 2}, {0, 6, 8, 1}});
    // Zero segments paint nothing; this is the counterpart of the empty PolySegment that ends
    // kStart.
    xcb_poly_segment(r.c, r.src, clr, 0, nullptr);
}

// A GC on B with the values in X11 mask order.
uint32_t refGC(Ref &r, uint32_t mask, std::vector<uint32_t> v)
{
    // Created against the pixmap, yet it also serves the window row, since r.win has the same
    // depth and root.
    r.gc = r.makeGC(r.pix, mask, v);
    return r.gc;
}

// Point i is (i % 64, 7i % 48), so point 100 is (36,28). The sequence repeats after 192 points, so
// 250 and 1000 points paint the same pixels and differ only in the size of the request.
std::string points(int n)
{
    std::string s = "[";
    for (int i = 0; i < n; i++)
        s += (i ? ",[" : "[") + std::to_string(i % W) + "," + std::to_string((i * 7) % H) + "]";
    return s + "]";
}

// Has to use the same formula as points(), or the two PolyPoint rows compare different drawings.
std::vector<xcb_point_t> refPoints(int n)
{
    std::vector<xcb_point_t> p;
    for (int i = 0; i < n; i++)
        p.push_back({int16_t(i % W), int16_t((i * 7) % H)});
    return p;
}

const std::string kManyPoints = points(1000), kSomePoints = points(250);

std::vector<Row> rows()
{
    using V = std::vector<uint32_t>;
    std::vector<Row> t;
    // Static because the row keeps only c_str(); a local string would leave that pointer dangling
    // once rows() returns.
    static std::string many = std::string(R"([{"name":"CreateGC","id":$G,"foreground":[255,0,0,0]},
        {"name":"PolyPoint","drawable":$P,"gc":$G,"points":)") + kManyPoints + "}]";
    static std::string some = std::string(R"([{"name":"CreateGC","id":$G,"foreground":[255,0,0,0]},
        {"name":"PolyPoint","drawable":$P,"gc":$G,"points":)") + kSomePoints + "}]";
    t.push_back({"PolyPoint1000", many.c_str(), [](Ref &r) {
        refGC(r, XCB_GC_FOREGROUND, {r.rgb(255, 0, 0)});
        auto p = refPoints(1000);
        xcb_poly_point(r.c, 0, r.pix, r.gc, p.size(), p.data());
    }});
    t.push_back({"PolyPoint250", some.c_str(), [](Ref &r) {
        refGC(r, XCB_GC_FOREGROUND, {r.rgb(255, 0, 0)});
        auto p = refPoints(250);
        xcb_poly_point(r.c, 0, r.pix, r.gc, p.size(), p.data());
    }});
    // The long flag has no counterpart in the xcb half, so the row passes only if it leaves the
    // pixels alone.
    t.push_back({"PolyLineThinLongFrame", R"([{"name":"CreateGC","id":$G,"foreground":[0,255,0,0]},
        {"name":"PolyLine","drawable":$P,"gc":$G,"points":[[1,1],[60,5],[30,40],[2,45]],"long":true}])",
        [](Ref &r) {
            refGC(r, XCB_GC_FOREGROUND, {r.rgb(0, 255, 0)});
            xcb_point_t p[] = {{1, 1}, {60, 5}, {30, 40}, {2, 45}};
            xcb_poly_line(r.c, 0, r.pix, r.gc, 4, p);
        }});
    // The reference draws just the two segments, so the bytes under trail must not show up as
    // further drawing.
    t.push_back({"PolySegmentTrailingPart", R"([{"name":"CreateGC","id":$G,"foreground":[0,0,255,0],"line_width":2},
        {"name":"PolySegment","drawable":$P,"gc":$G,"segments":[[0,0,63,47],[63,0,0,47]],"trail":"0102030405"}])",
        [](Ref &r) {
            refGC(r, XCB_GC_FOREGROUND | XCB_GC_LINE_WIDTH, {r.rgb(0, 0, 255), 2});
            xcb_segment_t s[] = {{0, 0, 63, 47}, {63, 0, 0, 47}};
            xcb_poly_segment(r.c, r.pix, r.gc, 2, s);
        }});
    t.push_back({"PolyRectangleWideRoundJoin", R"([{"name":"CreateGC","id":$G,"foreground":[200,100,50,0],"line_width":5,"join_style":1},
        {"name":"PolyRectangle","drawable":$P,"gc":$G,"rects":[[5,5,40,30],[20,10,30,30]]}])",
        [](Ref &r) {
            refGC(r, XCB_GC_FOREGROUND | XCB_GC_LINE_WIDTH | XCB_GC_JOIN_STYLE, {r.rgb(200, 100, 50), 5, 1});
            xcb_rectangle_t s[] = {{5, 5, 40, 30}, {20, 10, 30, 30}};
            xcb_poly_rectangle(r.c, r.pix, r.gc, 2, s);
        }});
    // The rectangles overlap from (10,10) to (33,23). XOR applied twice restores the background
    // there, so a rectangle that is lost or drawn twice changes the picture.
    t.push_back({"PolyFillRectXorPlaneMask", R"([{"name":"CreateGC","id":$G,"function":6,"plane_mask":[240,15,255,0],"foreground":[255,255,255,0]},
        {"name":"PolyFillRect","drawable":$P,"gc":$G,"rects":[[3,3,30,20],[10,10,40,30]]}])",
        [](Ref &r) {
            refGC(r, XCB_GC_FUNCTION | XCB_GC_PLANE_MASK | XCB_GC_FOREGROUND,
                  {6, r.rgb(240, 15, 255), r.rgb(255, 255, 255)});
            r.fill(r.pix, r.gc, {{3, 3, 30, 20}, {10, 10, 40, 30}});
        }});
    // X11 angles are in 64ths of a degree. The first arc runs 180 degrees from 0; the second
    // starts at 45 and runs 125 degrees clockwise because its extent is negative.
    t.push_back({"PolyArcCapRound", R"([{"name":"CreateGC","id":$G,"foreground":[10,250,250,0],"line_width":3,"cap_style":2},
        {"name":"PolyArc","drawable":$P,"gc":$G,"arcs":[[4,4,40,30,0,11520],[20,10,30,30,2880,-8000]]}])",
        [](Ref &r) {
            refGC(r, XCB_GC_FOREGROUND | XCB_GC_LINE_WIDTH | XCB_GC_CAP_STYLE, {r.rgb(10, 250, 250), 3, 2});
            xcb_arc_t a[] = {{4, 4, 40, 30, 0, 11520}, {20, 10, 30, 30, 2880, -8000}};
            xcb_poly_arc(r.c, r.pix, r.gc, 2, a);
        }});
    t.push_back({"PolyFillArcChord", R"([{"name":"CreateGC","id":$G,"foreground":[90,0,90,0],"arc_mode":0},
        {"name":"PolyFillArc","drawable":$P,"gc":$G,"arcs":[[4,4,50,36,1000,14000]]}])",
        [](Ref &r) {
            refGC(r, XCB_GC_FOREGROUND | XCB_GC_ARC_MODE, {r.rgb(90, 0, 90), 0});
            xcb_arc_t a[] = {{4, 4, 50, 36, 1000, 14000}};
            xcb_poly_fill_arc(r.c, r.pix, r.gc, 1, a);
        }});
    // The same arc as the chord row with arc_mode left out on both sides. X11 defaults to pie
    // slice, so the row also checks the default a LeanX GC starts with.
    t.push_back({"PolyFillArcPieSlice", R"([{"name":"CreateGC","id":$G,"foreground":[90,200,90,0]},
        {"name":"PolyFillArc","drawable":$P,"gc":$G,"arcs":[[4,4,50,36,1000,14000]]}])",
        [](Ref &r) {
            refGC(r, XCB_GC_FOREGROUND, {r.rgb(90, 200, 90)});
            xcb_arc_t a[] = {{4, 4, 50, 36, 1000, 14000}};
            xcb_poly_fill_arc(r.c, r.pix, r.gc, 1, a);
        }});
    // A self-crossing star: the fill rule decides its centre.
    static const char *star = R"([[32,2],[44,44],[4,16],[60,16],[20,44]])";
    static std::string starEven = std::string(R"([{"name":"CreateGC","id":$G,"foreground":[255,128,0,0]},
        {"name":"PolyFillPolygon","drawable":$P,"gc":$G,"shape":0,"points":)") + star + "}]";
    static std::string starWinding = std::string(R"([{"name":"CreateGC","id":$G,"foreground":[255,128,0,0],"fill_rule":1},
        {"name":"PolyFillPolygon","drawable":$P,"gc":$G,"shape":1,"points":)") + star + "}]";
    // The same five points as the text in star. The array is static so that the lambdas can use it
    // without a capture.
    static const xcb_point_t starPts[] = {{32, 2}, {44, 44}, {4, 16}, {60, 16}, {20, 44}};
    // The path winds twice round the centre, so the default even-odd rule leaves it open, while
    // the winding row below fills it.
    t.push_back({"FillPolyComplexEvenOdd", starEven.c_str(), [](Ref &r) {
        refGC(r, XCB_GC_FOREGROUND, {r.rgb(255, 128, 0)});
        xcb_fill_poly(r.c, r.pix, r.gc, 0, 0, 5, starPts);
    }});
    t.push_back({"FillPolyNonconvexWinding", starWinding.c_str(), [](Ref &r) {
        refGC(r, XCB_GC_FOREGROUND | XCB_GC_FILL_RULE, {r.rgb(255, 128, 0), 1});
        xcb_fill_poly(r.c, r.pix, r.gc, 1, 0, 5, starPts);
    }});
    t.push_back({"FillPolyConvex", R"([{"name":"CreateGC","id":$G,"foreground":[0,128,255,0]},
        {"name":"PolyFillPolygon","drawable":$P,"gc":$G,"shape":2,"points":[[10,2],[50,8],[40,40],[5,30]]}])",
        [](Ref &r) {
            refGC(r, XCB_GC_FOREGROUND, {r.rgb(0, 128, 255)});
            xcb_point_t p[] = {{10, 2}, {50, 8}, {40, 40}, {5, 30}};
            xcb_fill_poly(r.c, r.pix, r.gc, 2, 0, 4, p);
        }});
    t.push_back({"OnOffDashWithOffset", R"([{"name":"CreateGC","id":$G,"foreground":[255,255,0,0],"line_width":2,"line_style":1,"dash_offset":3,"dashes":[5,2,1,2]},
        {"name":"PolyLine","drawable":$P,"gc":$G,"points":[[2,2],[62,2],[62,45],[2,30]]}])",
        [](Ref &r) {
            refGC(r, XCB_GC_FOREGROUND | XCB_GC_LINE_WIDTH | XCB_GC_LINE_STYLE, {r.rgb(255, 255, 0), 2, 1});
            uint8_t d[] = {5, 2, 1, 2};
            // CreateGC can carry only one dash length, so a list needs this separate request after
            // the GC exists. With offset 3 the line starts inside the first dash: 2 pixels on, 2
            // off, 1 on, 2 off, then the full 5.
            xcb_set_dashes(r.c, r.gc, 3, 4, d);
            xcb_point_t p[] = {{2, 2}, {62, 2}, {62, 45}, {2, 30}};
            xcb_poly_line(r.c, 0, r.pix, r.gc, 4, p);
        }});
    // The dashes arrive through ChangeGC on an existing GC. Double dash paints the gaps in the
    // background colour, so background is set on both sides.
    t.push_back({"DoubleDashChangedAfter", R"([{"name":"CreateGC","id":$G,"foreground":[255,0,255,0],"background":[0,0,0,0]},
        {"name":"ChangeGC","id":$G,"line_style":2,"dash_offset":1,"dashes":[6,3]},
        {"name":"PolySegment","drawable":$P,"gc":$G,"segments":[[0,10,63,10],[0,20,63,40]]}])",
        [](Ref &r) {
            refGC(r, XCB_GC_FOREGROUND | XCB_GC_BACKGROUND, {r.rgb(255, 0, 255), r.rgb(0, 0, 0)});
            uint32_t v = 2;
            xcb_change_gc(r.c, r.gc, XCB_GC_LINE_STYLE, &v);
            uint8_t d[] = {6, 3};
            xcb_set_dashes(r.c, r.gc, 1, 2, d);
            xcb_segment_t s[] = {{0, 10, 63, 10}, {0, 20, 63, 40}};
            xcb_poly_segment(r.c, r.pix, r.gc, 2, s);
        }});
    t.push_back({"TiledWithOrigin", R"([{"name":"CreateGC","id":$G,"fill_style":1,"tile":$TILE,"ts_x":3,"ts_y":-2},
        {"name":"PolyFillRect","drawable":$P,"gc":$G,"rects":[[2,2,50,40]]}])",
        [](Ref &r) {
            refGC(r, XCB_GC_FILL_STYLE | XCB_GC_TILE | XCB_GC_TILE_STIPPLE_ORIGIN_X | XCB_GC_TILE_STIPPLE_ORIGIN_Y,
                  {1, r.tile, 3, uint32_t(-2)});
            r.fill(r.pix, r.gc, {{2, 2, 50, 40}});
        }});
    // Only set stipple bits are painted, so the start colour shows through elsewhere. The arc
    // extent 23040 is 360 * 64, a full ellipse.
    t.push_back({"StippledWithOrigin", R"([{"name":"CreateGC","id":$G,"foreground":[0,200,0,0],"fill_style":2,"stipple":$STIP,"ts_x":-5,"ts_y":1},
        {"name":"PolyFillArc","drawable":$P,"gc":$G,"arcs":[[2,2,56,44,0,23040]]}])",
        [](Ref &r) {
            refGC(r, XCB_GC_FOREGROUND | XCB_GC_FILL_STYLE | XCB_GC_STIPPLE | XCB_GC_TILE_STIPPLE_ORIGIN_X |
                         XCB_GC_TILE_STIPPLE_ORIGIN_Y,
                  {r.rgb(0, 200, 0), 2, r.stip, uint32_t(-5), 1});
            xcb_arc_t a[] = {{2, 2, 56, 44, 0, 23040}};
            xcb_poly_fill_arc(r.c, r.pix, r.gc, 1, a);
        }});
    // Unlike the row above, clear stipple bits are painted too, in the background colour, so all
    // of the 40x40 area changes.
    t.push_back({"OpaqueStippled", R"([{"name":"CreateGC","id":$G,"foreground":[0,0,200,0],"background":[200,0,0,0],"fill_style":3,"stipple":$STIP},
        {"name":"PolyFillRect","drawable":$P,"gc":$G,"rects":[[0,0,40,40]]}])",
        [](Ref &r) {
            refGC(r, XCB_GC_FOREGROUND | XCB_GC_BACKGROUND | XCB_GC_FILL_STYLE | XCB_GC_STIPPLE,
                  {r.rgb(0, 0, 200), r.rgb(200, 0, 0), 3, r.stip});
            r.fill(r.pix, r.gc, {{0, 0, 40, 40}});
        }});
    t.push_back({"ClipRectanglesWithOriginThenNone", R"([{"name":"CreateGC","id":$G,"foreground":[255,255,255,0],"clip_x":4,"clip_y":2,"clip":[[0,0,10,10],[20,15,40,30]]},
        {"name":"PolyFillRect","drawable":$P,"gc":$G,"rects":[[0,0,64,48]]},
        {"name":"ChangeGC","id":$G,"foreground":[100,0,0,0],"clip":"none"},
        {"name":"PolyFillRect","drawable":$P,"gc":$G,"rects":[[50,0,14,10]]}])",
        [](Ref &r) {
            refGC(r, XCB_GC_FOREGROUND | XCB_GC_CLIP_ORIGIN_X | XCB_GC_CLIP_ORIGIN_Y, {r.rgb(255, 255, 255), 4, 2});
            // LeanX clip boxes are corners while xcb takes sizes: [20,15,40,30] in the JSON is 20
            // wide and 15 high here. With origin (4,2) it covers (24,17) to (44,32).
            xcb_rectangle_t c[] = {{0, 0, 10, 10}, {20, 15, 20, 15}};
            xcb_set_clip_rectangles(r.c, 0, r.gc, 4, 2, 2, c);
            r.fill(r.pix, r.gc, {{0, 0, W, H}});
            // A clip mask of 0 is None and lifts the clip. The next fill starts at x = 50, outside
            // both clip boxes, so it appears only if the clip is really gone.
            uint32_t v[] = {r.rgb(100, 0, 0), 0};
            xcb_change_gc(r.c, r.gc, XCB_GC_FOREGROUND | XCB_GC_CLIP_MASK, v);
            r.fill(r.pix, r.gc, {{50, 0, 14, 10}});
        }});
    // Nothing is painted outside a clip mask, so of the 20x20 fill only the stipple's set bits
    // within columns 1 to 8 and rows 0 to 7 remain. Subwindow mode and exposures don't affect a
    // fill on a pixmap; they are here to be accepted without an X error.
    t.push_back({"ClipMaskPixmapSubwindowExposures", R"([{"name":"CreateGC","id":$G,"foreground":[0,90,180,0],"subwindow_mode":1,"exposures":0,"clip_x":1,"clip_mask":$STIP},
        {"name":"PolyFillRect","drawable":$P,"gc":$G,"rects":[[0,0,20,20]]}])",
        [](Ref &r) {
            refGC(r, XCB_GC_FOREGROUND | XCB_GC_SUBWINDOW_MODE | XCB_GC_GRAPHICS_EXPOSURES | XCB_GC_CLIP_ORIGIN_X |
                         XCB_GC_CLIP_MASK,
                  {r.rgb(0, 90, 180), 1, 0, 1, r.stip});
            r.fill(r.pix, r.gc, {{0, 0, 20, 20}});
        }});
    t.push_back({"CopyArea", R"([{"name":"CreateGC","id":$G,"exposures":0},
        {"name":"CopyArea","src":$SRC,"dst":$P,"gc":$G,"sx":0,"sy":0,"dx":20,"dy":12,"width":32,"height":24},
        {"name":"CopyArea","src":$TILE,"dst":$P,"gc":$G,"sx":2,"sy":2,"dx":-3,"dy":40,"width":6,"height":6}])",
        [](Ref &r) {
            refGC(r, XCB_GC_GRAPHICS_EXPOSURES, {0});
            xcb_copy_area(r.c, r.src, r.pix, r.gc, 0, 0, 20, 12, 32, 24);
            // The destination begins at x = -3, so the first three of the six columns fall off the
            // left edge and the server has to clip them.
            xcb_copy_area(r.c, r.tile, r.pix, r.gc, 2, 2, -3, 40, 6, 6);
        }});
    // Set bits of the 1-bit source become the foreground and clear bits the background. The second
    // copy starts inside the stipple, at (1,2), and reaches its solid row 6.
    t.push_back({"CopyPlaneDepth1", R"([{"name":"CreateGC","id":$G,"foreground":[255,0,0,0],"background":[0,255,0,0],"exposures":0},
        {"name":"CopyPlane","src":$STIP,"dst":$P,"gc":$G,"sx":0,"sy":0,"dx":10,"dy":10,"width":8,"height":8,"plane":1},
        {"name":"CopyPlane","src":$STIP,"dst":$P,"gc":$G,"sx":1,"sy":2,"dx":30,"dy":20,"width":6,"height":5,"plane":1}])",
        [](Ref &r) {
            refGC(r, XCB_GC_FOREGROUND | XCB_GC_BACKGROUND | XCB_GC_GRAPHICS_EXPOSURES,
                  {r.rgb(255, 0, 0), r.rgb(0, 255, 0), 0});
            xcb_copy_plane(r.c, r.stip, r.pix, r.gc, 0, 0, 10, 10, 8, 8, 1);
            xcb_copy_plane(r.c, r.stip, r.pix, r.gc, 1, 2, 30, 20, 6, 5, 1);
        }});
    t.push_back({"ClearAreaWithBackground", R"([{"name":"CreateGC","id":$G,"foreground":[0,0,0,0]},
        {"name":"PolyFillRect","drawable":$WIN,"gc":$G,"rects":[[0,0,64,48]]},
        {"name":"ClearArea","window":$WIN,"x":10,"y":5,"width":20,"height":30},
        {"name":"ClearArea","window":$WIN,"x":50,"y":40,"width":0,"height":0}])",
        [](Ref &r) {
            refGC(r, XCB_GC_FOREGROUND, {r.rgb(0, 0, 0)});
            // Black first, so that the areas cleared to the window's background stand out from the
            // rest.
            r.fill(r.win, r.gc, {{0, 0, W, H}});
            xcb_clear_area(r.c, 0, r.win, 10, 5, 20, 30);
            // A zero width or height means up to the window's edge, here 14 by 8 pixels from
            // (50,40).
            xcb_clear_area(r.c, 0, r.win, 50, 40, 0, 0);
        }, true});
    (void)sizeof(V);
    return t;
}

// One depth: server A (through the dispatch) and server B (through xcb).
struct Pair {
    harness::XServer a, b;
    XioRec *x = nullptr;
    xcb_connection_t *ca = nullptr;  // reads A
    Ref ref{};
    // Copies of the scratch pixmaps, scratch GCs and pristine GCs held in xdt. Those ids are valid
    // on one server only while xdt is shared by both depths, so SetUp copies them back. Each of
    // the three arrays must fit into 33 ids.
    uint32_t scratch[3][33];
};

std::string cookieBytes(const harness::XServer &s)
{
    std::string cookie;
    // Two hex digits make one byte, so "0a1f" becomes 0x0A 0x1F. The result may contain zero
    // bytes, so callers pass its size and don't treat it as text.
    for (size_t i = 0; i + 1 < s.cookie_hex().size(); i += 2)
        cookie += char(strtol(s.cookie_hex().substr(i, 2).c_str(), nullptr, 16));
    return cookie;
}

xcb_connection_t *connectWithCookie(const harness::XServer &s)
{
    std::string cookie = cookieBytes(s);
    xcb_auth_info_t auth;
    // The length of the protocol name without its terminating zero.
    auth.namelen = 18;
    auth.name = const_cast<char *>("MIT-MAGIC-COOKIE-1");
    auth.datalen = int(cookie.size());
    auth.data = &cookie[0];
    return xcb_connect_to_display_with_auth_info(s.display_name().c_str(), &auth, nullptr);
}

std::vector<uint8_t> image(xcb_connection_t *c, uint32_t drawable)
{
    // Reads all planes of the full 64x48 area. A failed request yields an empty vector, which the
    // caller has to tell apart from a picture.
    xcb_get_image_reply_t *r = xcb_get_image_reply(
        c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, 0, 0, W, H, ~0u), nullptr);
    std::vector<uint8_t> out;
    if (r) {
        uint8_t *d = xcb_get_image_data(r);
        out.assign(d, d + xcb_get_image_data_length(r));
        free(r);
    }
    return out;
}

class DrawOracle : public ::testing::TestWithParam<int> {
protected:
    // One entry per depth, made on first use and kept until the suite ends, so servers are not
    // restarted for every test.
    static std::map<int, std::unique_ptr<Pair>> pairs_;
    static std::vector<std::string> frames_;  // hex per row: the start, then each row
    Pair *p_ = nullptr;

    static void SetUpTestSuite() {
        harness::TempDir dir;
        std::string path = dir.path() + "/rows.json";
        FILE *f = fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        // Builds one JSON array whose elements are the request lists, the common start first and
        // then the rows in table order.
        std::string all = "[" + ids(kStart);
        for (const Row &r : rows())
            all += "," + ids(r.json);
        fputs((all + "]").c_str(), f);
        fclose(f);
        std::string out;
        ASSERT_EQ(harness::run_command(harness::peer_run({"frames", "--script", path}),
                                       &out), 0);
        // One output line holds the frames of one request list; text after the last newline is not
        // taken.
        for (size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1)
            frames_.push_back(out.substr(at, nl - at));
        // The test indexes frames_ with i + 1, so a missing or extra line would pair a row with
        // another row's frames.
        ASSERT_EQ(frames_.size(), rows().size() + 1);
    }
    static void TearDownTestSuite() {
        for (auto &kv : pairs_) {
            Pair &p = *kv.second;
            xcb_disconnect(p.ca);
            xcb_disconnect(p.ref.c);
            // The global follows the connection being closed and is nulled after the loop, so it
            // never keeps pointing at a closed one.
            xio = p.x;
            sioClose(&p.x->sio);
        }
        xio = nullptr;
        pairs_.clear();
    }

    static Pair *pairFor(int depth) {
        auto &slot = pairs_[depth];
        if (slot)
            return slot.get();
        slot.reset(new Pair);
        Pair &p = *slot;
        harness::XServerOptions o;
        // Larger than the 64x48 target, so the mapped test window lies fully on screen and all its
        // pixels can be read back.
        o.width = 320;
        o.height = 240;
        o.depth = depth;
        if (!p.a.start(o, false) || !p.b.start(o, false))
            return nullptr;
        std::string cookie = cookieBytes(p.a);
        XioAuth auth = {"MIT-MAGIC-COOKIE-1", 18, (const unsigned char *)cookie.data(), int(cookie.size())};
        p.x = xioOpen("hostx", p.a.display_name().c_str(), &auth);
        if (!p.x || !p.x->info)
            return nullptr;
        p.x->sio.on_error_data = countError;
        p.ca = connectWithCookie(p.a);
        p.ref.c = connectWithCookie(p.b);
        if (xcb_connection_has_error(p.ca) || xcb_connection_has_error(p.ref.c))
            return nullptr;
        p.ref.screen = xcb_setup_roots_iterator(xcb_get_setup(p.ref.c)).data;
        // Visuals are listed per depth, so both levels are walked to find the one the root uses;
        // its masks are what rgb() needs.
        for (auto d = xcb_screen_allowed_depths_iterator(p.ref.screen); d.rem; xcb_depth_next(&d))
            for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v))
                if (v.data->visual_id == p.ref.screen->root_visual)
                    p.ref.visual = v.data;
        xio = p.x;
        // After a run at the other depth this array still holds ids from that depth's server, so
        // it is emptied before new objects are made.
        memset(xdt.scratch_pixmap, 0, sizeof xdt.scratch_pixmap);
        set_xid_range(xio->info->resource_id_mask, xio->info->resource_id_base);
        create_scratch_objects();
        // Taken right after creation, while xdt still describes this server; SetUp restores from
        // these copies.
        memcpy(p.scratch[0], xdt.scratch_pixmap, sizeof xdt.scratch_pixmap);
        memcpy(p.scratch[1], xdt.scratch_gc, sizeof xdt.scratch_gc);
        memcpy(p.scratch[2], xdt.pristine_gc, sizeof xdt.pristine_gc);
        return &p;
    }

    void SetUp() override {
        p_ = pairFor(GetParam());
        ASSERT_NE(p_, nullptr);
        ASSERT_NE(p_->ref.visual, nullptr);
        xio = p_->x;
        // The test before this one may have run at the other depth, so all state that belongs to a
        // server or a depth is set again here.
        memcpy(xdt.scratch_pixmap, p_->scratch[0], sizeof xdt.scratch_pixmap);
        memcpy(xdt.scratch_gc, p_->scratch[1], sizeof xdt.scratch_gc);
        memcpy(xdt.pristine_gc, p_->scratch[2], sizeof xdt.pristine_gc);
        RESOURCE_ID_MASK = kMask;
        CLIENTOFFSET = __builtin_popcount(kMask);
        set_xid_range(xio->info->resource_id_mask, xio->info->resource_id_base);
        xioPrecalcOffsets(xio, GetParam());
        lxRegisterDrawTypes();
        RegisterWindowResourceType();
        ASSERT_NE(CreateScreens(), nullptr);
        // Errors left from setting up don't count against the test.
        g_errors.clear();
    }
    void TearDown() override {
        FreeAllResources();
        // Waits for a reply, so errors caused by freeing the resources have arrived before the
        // check below.
        qrnGetInputFocus();
        EXPECT_TRUE(g_errors.empty()) << "X error " << (g_errors.empty() ? 0 : g_errors[0]);
    }

    static void feed(const std::string &hex) {
        std::vector<uint8_t> b;
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            b.push_back(uint8_t(strtol(hex.substr(i, 2).c_str(), nullptr, 16)));
        // Frames one after another, as the connection would hand them over.
        for (size_t at = 0; at < b.size();) {
            // A frame is an opcode, a length byte and the body. A length byte of 255 means the
            // real length follows as four bytes: 12 gives a 2-byte head and 14 bytes in all, 255
            // gives a 6-byte head.
            size_t head = b[at + 1] == 255 ? 6 : 2;
            size_t len = b[at + 1] == 255 ? getCARD32(&b[at + 2]) : b[at + 1];
            // Copied into a buffer of exactly its own size, so the handler's data ends where the
            // frame ends and not in the next frame.
            std::vector<uint8_t> one(b.begin() + at, b.begin() + at + head + len);
            const LxSlot *s = lxDispatchSlot(one[0]);
            // ASSERT leaves only feed(), so the failure is recorded and the calling row goes on to
            // its comparison.
            ASSERT_TRUE(s && s->handler) << "opcode " << int(one[0]);
            ASSERT_EQ(s->handler(one.data() + head, int(len)), 0) << "opcode " << int(one[0]);
            at += head + len;
        }
    }
};

std::map<int, std::unique_ptr<Pair>> DrawOracle::pairs_;
std::vector<std::string> DrawOracle::frames_;

TEST_P(DrawOracle, EveryRowDrawsTheSamePixels)
{
    std::vector<Row> table = rows();
    int depth = GetParam();
    for (size_t i = 0; i < table.size(); i++) {
        const Row &row = table[i];
        SCOPED_TRACE(row.name);
        g_errors.clear();
        // A: the objects through the display core, the drawing through the dispatch.
        DrawableRec *target = CreatePixmap(P, W, H, depth);
        ASSERT_NE(CreatePixmap(TILE, 8, 8, depth), nullptr);
        ASSERT_NE(CreatePixmap(STIP, 8, 8, 1), nullptr);
        ASSERT_NE(CreatePixmap(SRC, 32, 24, depth), nullptr);
        ASSERT_NE(target, nullptr);
        uint32_t aWindow = 0;
        // Only ClearArea needs this branch: a pixmap has no background to clear to, so a real
        // window is created and mapped.
        if (row.window) {
            WindowRec *root = CreateWindow(ROOT, 0, 0, 0, 320, 240, 0, depth, 1);
            ASSERT_NE(root, nullptr);
            qrnCreateWindow(root->drawable.local, 0, 0, 0, 0, 0, 320, 240, 0, 1, 0, 0, nullptr);
            qrnMapWindow(root->drawable.local);
            WindowRec *w = CreateWindow(WIN, ROOT, 0, 0, W, H, 0, depth, 1);
            ASSERT_NE(w, nullptr);
            uint8_t bg[4] = {200, 150, 100, 0};
            // The same (200,150,100) that server B gets through rgb(), here converted by the
            // display's own routine, so the row also compares the two conversions.
            uint32_t back = lxConvertPixel(depth, bg);
            // 0x2 is the X11 bit for a background pixel, so back is the single value of the list.
            qrnCreateWindow(w->drawable.local, root->drawable.local, 0, 0, 0, 0, W, H, 0, 1, 0, 0x2, &back);
            qrnMapWindow(w->drawable.local);
            aWindow = w->drawable.local;
        }
        // Replayed for every row, because the pixmaps and GCs of the previous row are gone by now.
        feed(frames_[0]);
        feed(frames_[i + 1]);
        // The image is read over another connection, and requests are ordered only within one.
        // This round trip makes sure the drawing is finished and its errors have been delivered.
        qrnGetInputFocus();
        EXPECT_TRUE(g_errors.empty()) << "X error " << (g_errors.empty() ? 0 : g_errors[0]);

        Ref &r = p_->ref;
        r.pix = r.pixmap(W, H, depth);
        r.tile = r.pixmap(8, 8, depth);
        r.stip = r.pixmap(8, 8, 1);
        r.src = r.pixmap(32, 24, depth);
        if (row.window) {
            r.win = r.id();
            uint32_t back = r.rgb(200, 150, 100);
            xcb_create_window(r.c, depth, r.win, r.screen->root, 0, 0, W, H, 0, 1, r.screen->root_visual,
                              XCB_CW_BACK_PIXEL, &back);
            xcb_map_window(r.c, r.win);
        }
        refStart(r);
        row.draw(r);
        std::vector<uint8_t> want = image(r.c, row.window ? r.win : r.pix);
        std::vector<uint8_t> got = image(p_->ca, row.window ? aWindow : target->local);
        // Without this check two failed reads would both be empty and compare as equal.
        ASSERT_FALSE(want.empty());
        EXPECT_TRUE(got == want) << "pixels differ";
        if (row.window)
            xcb_destroy_window(r.c, r.win);
        // Server B's ids are generated afresh for each row, so the old pixmaps are released here.
        for (uint32_t id : {r.pix, r.tile, r.stip, r.src})
            xcb_free_pixmap(r.c, id);
        xcb_flush(r.c);
        // Every row creates its objects under the same fixed ids, so those ids have to be free
        // again before the next pass.
        FreeAllResources();
    }
}

// Both depths are fed the same frames_, so a difference between them can only arise after the
// encoding.
INSTANTIATE_TEST_SUITE_P(Depths, DrawOracle, ::testing::Values(24, 16),
                         [](const ::testing::TestParamInfo<int> &i) { return "depth" + std::to_string(i.param); });

}  // namespace
