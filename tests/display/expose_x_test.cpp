// The exposure and stacking oracle: one script of window operations applied to the
// tree with its real links, each mirrored on local windows of a private Xvfb without
// backing store through the engine's own connection (tree first, request second).
// After every step the exposures the tree recorded must be what the server sent.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <stdlib.h>

#include <functional>
#include <map>
#include <vector>

#include "dix/display.h"
#include "dix/expose.h"
#include "dix/mapconfig.h"
#include "dix/qrnreq.h"
#include "dix/resource.h"
#include "dix/screen.h"
#include "dix/sessionconfig.h"
#include "dix/window.h"
#include "dix/winutil.h"
#include "foundation/pack.h"
#include "fuzz/wintree_check.h"
#include "harness/xserver.h"
#include "link/xio.h"

namespace {

// The client bit sits just above the 21 bits of kMask, so kClient | id builds a tree id and id &
// kMask gives the short number back. For window 3 that is 0x200003 and 3.
const uint32_t kMask = 0x1FFFFF, kClient = 1u << 21;
const uint32_t kSelected = 0x8000 | 0x10000;  // Exposure, VisibilityChange

// What the server reported for one local window. The step function empties the region and the
// sequences before each change but leaves the visibility, because the server sends
// VisibilityNotify only when the state changes.
struct Seen {
    RegionRec region;
    std::vector<int> sequences;
    // -1 means that no VisibilityNotify has come yet, and the visibility check is then skipped.
    int visibility = -1;
};
std::map<uint32_t, Seen> g_seen;  // by local window
std::vector<int> g_errors;

Seen &seen(uint32_t local) {
    auto it = g_seen.find(local);
    if (it == g_seen.end()) {
        // The region is initialised after the entry is in the map, at its final address. Map nodes
        // do not move, so the returned reference stays valid when other windows are added.
        it = g_seen.emplace(local, Seen()).first;
        miRegionInit(&it->second.region, nullptr, 0);
    }
    return it->second;
}

void onExpose(XioRec *, const unsigned char *ev) {
    Seen &s = seen(getCARD32(ev + 4));
    int x = getCARD16(ev + 8), y = getCARD16(ev + 10), w = getCARD16(ev + 12), h = getCARD16(ev + 14);
    // The event gives a position and a size, a box its two corners: x 10 with width 20 becomes x1
    // 10, x2 30.
    BoxRec b = {(int16_t)x, (int16_t)y, (int16_t)(x + w), (int16_t)(y + h)};
    RegionRec one;
    miRegionInit(&one, &b, 1);
    miUnion(&s.region, &s.region, &one);
    miRegionUninit(&one);
    // One entry for each event, so that every box of a step can be tied to the request that caused
    // it.
    s.sequences.push_back(getCARD16(ev + 2));
}

void onVisibility(XioRec *, const unsigned char *ev) { seen(getCARD32(ev + 4)).visibility = ev[8]; }

int onError(SioRec *, const unsigned char *bytes, int) {
    // Byte 1 of an X error is its code. Errors are collected rather than reported here because
    // some steps expect one.
    g_errors.push_back(bytes[1]);
    return 0;
}

WindowRec *win(uint32_t id) { return (WindowRec *)LookupIDByType(kClient | id, RT_WINDOW); }
// The lookup result is used unchecked, so the id must belong to a window that make() has already
// created.
uint32_t local(uint32_t id) { return win(id)->drawable.local; }

class Oracle : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        harness::XServerOptions opt;
        // With backing store the server could restore covered contents by itself and send fewer
        // exposures than the tree computes.
        opt.extra = {"-bs"};
        xs_ = new harness::XServer();
        ASSERT_TRUE(xs_->start(opt));
        xio = xioOpen("hostx", xs_->display_name().c_str(), nullptr);
        ASSERT_NE(xio, nullptr);
        xio->sio.on_error_data = onError;
        xioLoadExtentions(xio);
        xioRegisterEvent(xio, 12, onExpose, 1);
        xioRegisterEvent(xio, 15, onVisibility, 1);
        // A second connection for the stacking queries. Its requests do not advance
        // xio->next_serial, which the step function compares before and after the tree change.
        c_ = xcb_connect(xs_->display_name().c_str(), nullptr);
        ASSERT_FALSE(xcb_connection_has_error(c_));
    }
    static void TearDownTestSuite() {
        xcb_disconnect(c_);
        sioClose(&xio->sio);
        xio = nullptr;
        delete xs_;
    }
    void SetUp() override {
        memset(&xdt, 0, sizeof xdt);
        xdt.display_mode = 2;
        XDESKSETget()->EarlyExpose = 1;
        XDESKSETget()->ReduceWinExposure = 0;
        XDESKSETget()->FullScreen = 0;
        bNoFutureExpose = 0;
        RESOURCE_ID_MASK = kMask;
        // 21 for this mask, the same shift that kClient uses. The two must change together.
        CLIENTOFFSET = __builtin_popcount(kMask);
        set_xid_range(xio->info->resource_id_mask, xio->info->resource_id_base);
        init_mapper();
        RegisterWindowResourceType();
        ASSERT_NE(CreateScreens(), nullptr);
    }
    void TearDown() override {
        FreeAllResources();
        // The round trip brings in the events caused by freeing the windows while their entries
        // still exist, so that they do not turn up in a later test.
        qrnGetInputFocus();
        for (auto &s : g_seen) miRegionUninit(&s.second.region);
        g_seen.clear();
    }

    // A window of the tree and its local mirror with the same geometry and gravities.
    static WindowRec *make(uint32_t id, uint32_t parent, int x, int y, int w, int h, int bw, unsigned bitGravity,
                           unsigned winGravity = 1) {
        WindowRec *t = CreateWindow(kClient | id, parent ? kClient | parent : 0, x, y, w, h, bw, 0, 1);
        if (!t) return nullptr;
        t->eventMask = kSelected;
        winSetFlag(t, WF_BIT_GRAVITY, bitGravity);
        winSetFlag(t, WF_WIN_GRAVITY, winGravity);
        // The values stand in ascending order of the mask bits below: background pixel (0x2),
        // border pixel (0x8), bit gravity (0x10), window gravity (0x20) and event mask (0x800). A
        // new value needs its bit in the mask and its place in this order.
        uint32_t values[] = {0x808080u + id * 0x102030u, 0, bitGravity, winGravity, kSelected};
        qrnCreateWindow(t->drawable.local, t->parent ? t->parent->drawable.local : 0, 0, 0, x, y, w, h, bw, 1, 0,
                        0x2 | 0x8 | 0x10 | 0x20 | 0x800, values);
        return t;
    }

    // Lists the children from bottom to top, as QueryTree returns them. A failed query gives an
    // empty list, which looks the same as a window without children.
    static std::vector<uint32_t> localChildren(uint32_t w) {
        std::vector<uint32_t> out;
        xcb_query_tree_reply_t *r = xcb_query_tree_reply(c_, xcb_query_tree(c_, w), nullptr);
        if (!r) return out;
        xcb_window_t *k = xcb_query_tree_children(r);
        out.assign(k, k + xcb_query_tree_children_length(r));
        free(r);
        return out;
    }

    // One step: the tree change, its mirror (one request), then every check.
    void step(const char *name, const std::function<void()> &tree, const std::function<void()> &mirror,
              int error = 0) {
        SCOPED_TRACE(name);
        for (auto &s : g_seen) {
            miRegionEmpty(&s.second.region);
            s.second.sequences.clear();
        }
        g_errors.clear();
        // The number that the mirror's request will get. The tree stamps its exposure records with
        // it before that request is sent, so the tree change must send nothing and the mirror's
        // own request must come first.
        int serial = xio->next_serial;
        tree();
        ASSERT_EQ(xio->next_serial, serial) << "the tree sent a request of its own";
        mirror();
        // The server answers this request after it has handled the mirror's, so the exposures,
        // visibility changes and errors of the step have arrived before the checks start.
        qrnGetInputFocus();
        if (error) {
            EXPECT_EQ(g_errors, std::vector<int>{error});
        } else {
            EXPECT_TRUE(g_errors.empty()) << "X error " << g_errors[0];
        }
        WindowRec *root = tvmRoot();
        for (WindowRec *w = root; w; w = winutil::nextInSubtree(w, root)) {
            uint32_t id = w->drawable.id & kMask;
            Seen &s = seen(w->drawable.local);
            for (int q : s.sequences) EXPECT_EQ(q, serial) << "window " << id;
            RegionRec model;
            miRegionInit(&model, nullptr, 0);
            // A window may hold several records for one change. Their union is compared, so how
            // the area is split among records does not matter.
            for (ExposedRec *e = w->exposed; e; e = e->next) {
                EXPECT_EQ(e->serial, (uint32_t)serial) << "window " << id;
                miUnion(&model, &model, &e->region);
            }
            EXPECT_TRUE(wintree_check::same(&model, &s.region))
                << "window " << id << ": recorded " << miRegionNumRects(&model) << " boxes, extents "
                << model.extents.x1 << "," << model.extents.y1 << "-" << model.extents.x2 << ","
                << model.extents.y2 << "; the server sent " << miRegionNumRects(&s.region) << ", extents "
                << s.region.extents.x1 << "," << s.region.extents.y1 << "-" << s.region.extents.x2 << ","
                << s.region.extents.y2;
            RegionRec rest;
            miRegionInit(&rest, nullptr, 0);
            // The subtraction works on a copy, so the region received from the server stays as it
            // was.
            miRegionCopy(&rest, &s.region);
            // This should take the recorded area off the server's and use up the matching records.
            // It is skipped when the server sent nothing, and a record present then fails the
            // check for leftovers below.
            if (!s.sequences.empty()) subtractAlreadyExposedRegion(w, &rest, (uint32_t)serial);
            EXPECT_FALSE(miRegionNotEmpty(&rest)) << "window " << id << ": already exposed leaves something";
            EXPECT_EQ(w->exposed, nullptr) << "window " << id << ": records left";
            // Leftover records are freed after the failure is noted, so that one bad step does not
            // make the following ones fail too.
            while (ExposedRec *e = w->exposed) {
                w->exposed = e->next;
                miRegionUninit(&e->region);
                free(e);
            }
            miRegionUninit(&rest);
            miRegionUninit(&model);
            // Compared only for viewable windows below the root that have had a report.
            if (winFlag(w, WF_VIEWABLE) && w->parent && s.visibility >= 0) {
                EXPECT_EQ((int)winFlag(w, WF_VISIBILITY), s.visibility) << "window " << id;
            }
            std::vector<uint32_t> want;
            // Walking from the last child backwards gives bottom to top, the order of
            // localChildren().
            for (WindowRec *c = w->lastChild; c; c = c->prevSib) want.push_back(c->drawable.local);
            EXPECT_EQ(localChildren(w->drawable.local), want) << "stacking of " << id;
        }
        EXPECT_EQ(wintree_check::check(root, true), "");
    }

    // Takes one value for each set bit, lowest bit first; a value that is not in the mask stays 0.
    // With CWSibling | CWStackMode and {4, StackAbove}, sib becomes kClient | 4 and mode
    // StackAbove. The list must be as long as the number of set bits, since it is read without a
    // length check.
    static void configure(uint32_t id, uint32_t mask, std::vector<int> v) {
        // the tree's argument list, in mask order
        int x = 0, y = 0, bw = 0, mode = 0;
        unsigned w = 0, h = 0;
        uint32_t sib = 0;
        size_t i = 0;
        if (mask & CWX) x = v[i++];
        if (mask & CWY) y = v[i++];
        if (mask & CWWidth) w = (unsigned)v[i++];
        if (mask & CWHeight) h = (unsigned)v[i++];
        if (mask & CWBorderWidth) bw = v[i++];
        if (mask & CWSibling) sib = kClient | (uint32_t)v[i++];
        if (mask & CWStackMode) mode = v[i++];
        ConfigureWindow(kClient | id, mask, x, y, w, h, (unsigned)bw, sib, mode);
    }
    static void mirrorConfigure(uint32_t id, uint32_t mask, std::vector<int> v) {
        std::vector<uint32_t> values;
        size_t i = 0;
        // Ascending bits give the order that ConfigureWindow requires for its value list.
        for (uint32_t bit = 1; bit <= CWStackMode; bit <<= 1) {
            if (!(mask & bit)) continue;
            int value = v[i++];
            // The sibling is the one value that differs between the two sides: the server needs
            // the local window id, not the tree's.
            values.push_back(bit == CWSibling ? lx2x(RT_WINDOW, kClient | (uint32_t)value) : (uint32_t)value);
        }
        qrnConfigureWindow(local(id), mask, values.data());
    }
    // A configure step: the same values to the tree and to the local window.
    void cfg(const char *name, uint32_t id, uint32_t mask, std::vector<int> v, int error = 0) {
        // Capturing by reference is enough because both functions run before step() returns.
        step(name, [&] { configure(id, mask, v); }, [&] { mirrorConfigure(id, mask, v); }, error);
    }

    static harness::XServer *xs_;
    static xcb_connection_t *c_;
};

harness::XServer *Oracle::xs_;
xcb_connection_t *Oracle::c_;

// A bounding shape of one rectangle through SHAPE (Rectangles, Set, Bounding).
void sendBoundingShape(uint32_t window, BoxRec b) {
    // The server assigns an extension's major opcode at run time, so it has to be looked up.
    const XioExtension *shape = xioGetExtension(xio, "SHAPE");
    ASSERT_NE(shape, nullptr);
    // 16 bytes of fixed fields and one rectangle of 8 bytes, sent as a length of 6 four-byte
    // units.
    unsigned char req[24];
    req[0] = (unsigned char)shape->major;
    req[1] = 1;
    putCARD16(req + 2, sizeof req / 4);
    req[4] = 0;  // Set
    req[5] = 0;  // Bounding
    req[6] = 0;  // Unsorted
    req[7] = 0;
    putCARD32(req + 8, window);
    putINT16(req + 12, 0);
    putINT16(req + 14, 0);
    putINT16(req + 16, b.x1);
    putINT16(req + 18, b.y1);
    putCARD16(req + 20, (uint16_t)(b.x2 - b.x1));
    putCARD16(req + 22, (uint16_t)(b.y2 - b.y1));
    xioSend(xio, req, sizeof req);
}

// Each step starts from the stacking and geometry that the earlier ones left, so adding, removing
// or reordering a step changes what the later ones exercise.
TEST_F(Oracle, ExposuresVisibilityAndStackingFollowTheServer) {
    ASSERT_NE(make(1, 0, 0, 0, 900, 700, 0, 0), nullptr);
    step("map the root", [] { MapWindow(win(1)); }, [] { qrnMapWindow(local(1)); });
    // Creation needs no step of its own: an unmapped window exposes nothing.
    make(2, 1, 20, 20, 300, 200, 2, 0);
    make(3, 1, 200, 120, 300, 220, 0, 1);
    make(4, 1, 450, 300, 200, 200, 4, 0);
    make(5, 2, 10, 10, 80, 60, 1, 0);
    make(6, 2, 60, 50, 100, 90, 0, 0);
    make(7, 3, 5, 5, 60, 60, 0, 0, 3);  // north-east window gravity
    make(8, 3, 100, 100, 50, 40, 1, 0, 0);  // unmapped by a resize of its parent
    make(9, 3, 150, 10, 40, 40, 0, 0, 9);
    for (uint32_t id : {2u, 3u, 4u})
        step("map a top-level", [id] { MapWindow(win(id)); }, [id] { qrnMapWindow(local(id)); });
    step("map subwindows", [] { MapSubwindows(win(2)); }, [] { qrnMapSubwindows(local(2)); });
    step("map subwindows under", [] { MapSubwindows(win(3)); }, [] { qrnMapSubwindows(local(3)); });
    step("unmap a subwindow", [] { UnmapWindow(win(5), 0); }, [] { qrnUnmapWindow(local(5)); });
    step("map it again", [] { MapWindow(win(5)); }, [] { qrnMapWindow(local(5)); });
    cfg("move partly over", 2, CWX | CWY, {260, 200});
    cfg("above", 3, CWStackMode, {StackAbove});
    cfg("below", 3, CWStackMode, {StackBelow});
    cfg("above a sibling", 3, CWSibling | CWStackMode, {4, StackAbove});
    cfg("below a sibling", 2, CWSibling | CWStackMode, {3, StackBelow});
    cfg("top-if", 2, CWStackMode, {StackTopIf});
    cfg("top-if a sibling", 4, CWSibling | CWStackMode, {2, StackTopIf});
    cfg("bottom-if", 2, CWStackMode, {StackBottomIf});
    cfg("bottom-if a sibling", 3, CWSibling | CWStackMode, {4, StackBottomIf});
    cfg("opposite", 4, CWStackMode, {StackOpposite});
    cfg("opposite a sibling", 2, CWSibling | CWStackMode, {4, StackOpposite});
    cfg("move with children", 2, CWX | CWY, {100, 150});
    // Covers each bit gravity from Forget (0) to Static (10).
    for (unsigned g = 0; g <= 10; g++) {
        step("bit gravity", [g] { winSetFlag(win(3), WF_BIT_GRAVITY, g); },
             [g] {
                 uint32_t v = g;
                 xChangeWindowAttributes(local(3), 0x10, &v, 1);
             });
        // The width grows by 17 each round while the height falls by 9 and jumps back every
        // fourth: 240x200, 257x191, 274x182, 291x173, then 308x200. The gravities thus meet both
        // growing and shrinking sizes.
        cfg("resize under the bit gravity", 3, CWWidth | CWHeight, {int(240 + 17 * g), int(200 - 9 * (g % 4))});
    }
    cfg("resize that moves", 3, CWX | CWY | CWWidth | CWHeight, {180, 100, 320, 240});
    // The inside stays at 454,304: before, 450 + 4 and 300 + 4; now, 448 + 6 and 298 + 6.
    cfg("border keeping the inside", 4, CWX | CWY | CWBorderWidth, {448, 298, 6});
    // Here the outer corner stays and the inside moves by 3 in both directions, as the border goes
    // from 2 to 5.
    cfg("border alone", 2, CWBorderWidth, {5});
    step("reparent", [] { ReparentWindow(win(6), win(3), 20, 120); },
         [] { qrnReparentWindow(local(6), local(3), 20, 120); });
    step("bounding shape",
         [] {
             WindowRec *w = win(4);
             ASSERT_TRUE(MakeWindowOptional(w));
             BoxRec b = {0, 0, 120, 80};
             // The shape must be in place before SetShape, which is given only the window. The box
             // is relative to the window and matches the rectangle sent to the server.
             w->optional->boundingShape = miRegionCreate(&b, 0);
             w->drawable.pScreen->SetShape(w);
         },
         [] { sendBoundingShape(local(4), {0, 0, 120, 80}); });
    cfg("move the shaped window", 4, CWX | CWY, {250, 180});
    step("unmap subwindows", [] { UnmapSubwindows(win(3)); }, [] { qrnUnmapSubwindows(local(3)); });
    step("unmap a top-level", [] { UnmapWindow(win(3), 0); }, [] { qrnUnmapWindow(local(3)); });
    // refused alike by the tree and the server
    cfg("zero size", 2, CWWidth, {0}, 2);
    cfg("self as sibling", 2, CWSibling | CWStackMode, {2, StackAbove}, 8);
    // Window 7 is a child of 3, while window 2 is a child of the root.
    cfg("not a sibling", 2, CWSibling | CWStackMode, {7, StackAbove}, 8);
}

}  // namespace
