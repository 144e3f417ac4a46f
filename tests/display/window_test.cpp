// The window tree against a small resource table in the test: creation, stacking,
// gravity, clipping by mode, window-manager attributes, deletion and deep chains.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "dix/screen.h"
#include "dix/window.h"
#include "dix/winlinks.h"

namespace {

std::map<uint32_t, WindowRec *> g_res;
uint32_t g_nextLocal, g_localLimit;
int g_mode;
std::vector<uint32_t> g_destroyed;
std::vector<std::vector<uint32_t>> g_attrs;
int g_props;

void *lookup(uint32_t id, uint32_t) { return g_res.count(id) ? g_res[id] : nullptr; }
uint32_t addResource(uint32_t id, uint32_t, void *obj) {
    if (g_nextLocal >= g_localLimit) {  // out of ids: released through the delete function
        DeleteWindow(obj);
        return 0;
    }
    g_res[id] = (WindowRec *)obj;
    return 0x400000 | g_nextLocal++;
}
void freeResource(uint32_t id, uint32_t) { g_res.erase(id); }

struct Tree : ::testing::Test {
    void SetUp() override {
        g_res.clear();
        g_nextLocal = 1024;
        g_localLimit = 1u << 30;
        g_mode = 1;
        g_destroyed.clear();
        g_attrs.clear();
        g_props = 0;
        dixLinks = DixLinks();
        dixLinks.LookupIDByType = lookup;
        dixLinks.AddResource = addResource;
        dixLinks.FreeResource = freeResource;
        dixLinks.displayMode = [] { return g_mode; };
        dixLinks.qrnDestroyWindow = [](uint32_t l) { g_destroyed.push_back(l); return 1; };
        dixLinks.xChangeWindowAttributes = [](uint32_t l, uint32_t m, const uint32_t *v) {
            std::vector<uint32_t> rec = {l, m};
            for (int i = 0; i < __builtin_popcount(m); i++) rec.push_back(v[i]);
            g_attrs.push_back(rec);
            return 1;
        };
        dixLinks.setProperty = [](uint32_t, uint32_t p, const void *d, int n) {
            g_props += p == LX_ATOM_WM_PROTOCOLS && n == 4 && *(const uint32_t *)d == LX_ATOM_WM_DELETE_WINDOW;
            return 0;
        };
        CreateScreens();
        root = CreateWindow(1, 0, 0, 0, 1000, 800, 0, 24, 1);
    }
    void TearDown() override {
        if (_rootWindow) DeleteWindow(_rootWindow);
    }
    WindowRec *root;
};

TEST_F(Tree, CreationGeometryAndStackingOrder) {
    WindowRec *a = CreateWindow(2, 1, 10, 20, 100, 50, 3, 0, 1);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->drawable.x, 13);
    EXPECT_EQ(a->originY, 23);
    EXPECT_EQ(a->drawable.depth, 24);
    EXPECT_EQ(a->drawable.bitsPerPixel, 24);
    EXPECT_EQ(winFlag(a, WF_VISIBILITY), 3u);
    EXPECT_EQ(winFlag(a, WF_WIN_GRAVITY), 1u);
    EXPECT_EQ(winFlag(a, WF_BIT_GRAVITY), 0u);
    EXPECT_EQ(winFlag(a, WF_TOPLEVEL), 1u);
    EXPECT_TRUE(isToplevel(a));
    WindowRec *b = CreateWindow(3, 1, 0, 0, 10, 10, 0, 0, 1);
    WindowRec *c = CreateWindow(4, 1, 0, 0, 10, 10, 0, 0, 1);
    EXPECT_EQ(root->firstChild, c);  // newest on top
    EXPECT_EQ(root->lastChild, a);
    WindowRec *inner = CreateWindow(5, 2, 1, 1, 5, 5, 0, 8, 1);
    EXPECT_EQ(inner->drawable.x, 14);
    EXPECT_EQ(inner->drawable.depth, 8);
    EXPECT_FALSE(isToplevel(inner));
    EXPECT_EQ(winFlag(inner, WF_TOPLEVEL), 0u);
    // stack c b a; each move's result is the top-most window whose place changed
    struct Move {
        WindowRec *w, *next, *result;
        std::vector<WindowRec *> order;
    } moves[] = {
        {c, c->nextSib, c, {c, b, a}},   // already there
        {a, c, a, {a, c, b}},            // to the top
        {a, nullptr, c, {c, b, a}},      // to the bottom: the old next
        {c, a, b, {b, c, a}},            // from the first: the old next
        {a, c, a, {b, a, c}},            // from the last: the window
    };
    for (const Move &m : moves) {
        EXPECT_EQ(MoveWindowInStack(m.w, m.next), m.result);
        std::vector<WindowRec *> got;
        for (WindowRec *x = root->firstChild; x; x = x->nextSib) got.push_back(x);
        EXPECT_EQ(got, m.order);
        EXPECT_EQ(root->lastChild, m.order.back());
    }
}

TEST_F(Tree, GravityTable) {
    struct Case {
        unsigned g;
        int dw, dh, x, y;
    } cases[] = {{0, 7, -3, 5, 5}, {1, 7, -3, 5, 5}, {2, 7, -3, 8, 5}, {3, 7, -3, 12, 5}, {4, 7, -3, 5, 4},
                 {5, -3, 7, 4, 8}, {6, 7, -3, 12, 4}, {7, 7, -3, 5, 2}, {8, -3, -3, 4, 2}, {9, 7, 7, 12, 12},
                 {10, 7, 7, 1, 2}, {11, 7, 7, 5, 5}};
    for (const Case &c : cases) {
        int nx, ny;
        GravityTranslate(5, 5, 1, 2, c.dw, c.dh, c.g, &nx, &ny);
        EXPECT_EQ(nx, c.x) << c.g;
        EXPECT_EQ(ny, c.y) << c.g;
    }
}

TEST_F(Tree, ClippingByDisplayModeAndBorders) {
    struct Case {
        int mode, x, y, w, h;
        BoxRec want;
    } cases[] = {
        {1, -50, -60, 100, 100, {-50, -60, 50, 40}},        // top-levels are not clipped by the root
        {1, 32700, 0, 500, 10, {32700, 0, 32767, 10}},      // edges clamped at 32767
        {2, -50, -60, 100, 100, {0, 0, 50, 40}},
        {2, 2000, 2000, 10, 10, {0, 0, 0, 0}},              // nothing left
    };
    for (const Case &c : cases) {
        g_mode = c.mode;
        RegionRec r;
        miRegionInit(&r, nullptr, 0);
        ClippedRegionFromBox(root, &r, c.x, c.y, c.w, c.h);
        EXPECT_TRUE(miRegionValid(&r));
        if (c.want.x1 == c.want.x2) {
            EXPECT_FALSE(miRegionNotEmpty(&r)) << c.mode;
        } else {
            EXPECT_EQ(r.extents.x1, c.want.x1);
            EXPECT_EQ(r.extents.y2, c.want.y2);
            EXPECT_EQ(r.extents.x2, c.want.x2);
        }
        miRegionUninit(&r);
    }
    g_mode = 1;
    WindowRec *a = CreateWindow(2, 1, 0, 0, 100, 100, 5, 0, 1);
    WindowRec *in = CreateWindow(3, 2, 90, 90, 50, 50, 2, 0, 1);  // clipped by the parent's inside
    EXPECT_EQ(a->borderSize.extents.x1, 0);
    EXPECT_EQ(a->borderSize.extents.x2, 110);
    EXPECT_EQ(in->winSize.extents.x1, 97);
    EXPECT_EQ(in->winSize.extents.x2, 105);
    EXPECT_EQ(in->borderSize.extents.x1, 95);
    // a bounding shape cuts both regions
    ASSERT_TRUE(MakeWindowOptional(a));
    BoxRec shape = {0, 0, 10, 10};
    a->optional->boundingShape = miRegionCreate(&shape, 0);
    SetWinSize(a);
    SetBorderSize(a);
    EXPECT_EQ(a->winSize.extents.x2, 15);
    EXPECT_EQ(a->borderSize.extents.x2, 15);
}

TEST_F(Tree, AdjustSendsWindowManagerAttributes) {
    WindowRec *top = CreateWindow(2, 1, 0, 0, 10, 10, 0, 0, 1);
    WindowRec *inner = CreateWindow(3, 2, 0, 0, 5, 5, 0, 0, 1);
    struct Case {
        int mode;
        WindowRec *w;
        std::vector<uint32_t> attrs;  // mask then values; empty: no request
        int props;
    } cases[] = {
        {1, top, {0xA00, 0, 0x62007F}, 1},
        {1, top, {0x200, 0}, 1},             // mask unchanged: only override-redirect
        {0, top, {0x200, 1}, 1},
        {2, top, {0x800, 0x20000}, 0},
        {2, inner, {}, 0},
        {1, root, {0x800, 0xE2007F}, 0},
    };
    for (const Case &c : cases) {
        g_mode = c.mode;
        g_attrs.clear();
        g_props = 0;
        tvmAdjust(c.w);
        if (c.attrs.empty()) {
            EXPECT_TRUE(g_attrs.empty());
        } else {
            ASSERT_EQ(g_attrs.size(), 1u);
            EXPECT_EQ(std::vector<uint32_t>(g_attrs[0].begin() + 1, g_attrs[0].end()), c.attrs) << c.mode;
        }
        EXPECT_EQ(g_props, c.props);
        EXPECT_EQ(c.w->wm != nullptr, c.w == top && c.mode != 2);
    }
    g_mode = 1;
    tvmAdjust(top);
    EXPECT_EQ(putWMWindow(77, top), 1);
    EXPECT_EQ(ClientWinIDFromTopID(77), 2u);
    EXPECT_EQ(TopWindowID(top), 77u);
    EXPECT_EQ(putWMWindow(78, top), 1);  // the old frame id goes
    EXPECT_EQ(getWMWindow(77), nullptr);
    EXPECT_EQ(getWMWindow(78), top);
}

TEST_F(Tree, DeleteSubtreeSendsOneDestroy) {
    WindowRec *a = CreateWindow(2, 1, 0, 0, 100, 100, 0, 0, 1);
    tvmAdjust(a);
    CreateWindow(3, 2, 0, 0, 10, 10, 0, 0, 1);
    CreateWindow(4, 3, 0, 0, 5, 5, 0, 0, 1);
    CreateWindow(5, 2, 0, 0, 10, 10, 0, 0, 1);
    ASSERT_EQ(putWMWindow(900, a), 1);
    uint32_t local = a->drawable.local;
    EXPECT_EQ(DeleteWindow(a), local);
    EXPECT_EQ(g_destroyed, std::vector<uint32_t>{local});
    EXPECT_EQ(g_res.size(), 2u);  // the root and the deleted window's own entry, dropped by its caller
    EXPECT_EQ(getWMWindow(900), nullptr);
    EXPECT_EQ(root->firstChild, nullptr);
    EXPECT_EQ(root->lastChild, nullptr);
}

TEST_F(Tree, IdsExhaustedGiveNullWithoutUseAfterFree) {
    g_localLimit = g_nextLocal;
    EXPECT_EQ(CreateWindow(2, 1, 0, 0, 10, 10, 0, 0, 1), nullptr);
    EXPECT_EQ(root->firstChild, nullptr);
    EXPECT_TRUE(g_destroyed.empty());  // no local window existed
}

int countVisit(WindowRec *, void *data) {
    ++*(int *)data;
    return WT_WALKCHILDREN;
}

TEST_F(Tree, DeepChainCreatedMovedAndDeleted) {
    const int kDepth = 50000;
    uint32_t parent = 1;
    for (uint32_t id = 2; id < 2 + kDepth; id++) {
        ASSERT_NE(CreateWindow(id, parent, 1, 1, 10, 10, 0, 0, 1), nullptr);
        parent = id;
    }
    int n = 0;
    EXPECT_EQ(TraverseTree(root, countVisit, &n), WT_NOMATCH);
    EXPECT_EQ(n, kDepth + 1);
    WindowRec *top = root->firstChild;
    top->originX = 40;
    ResizeChildrenWinSize(top, 0, 0, 0, 0);
    EXPECT_NE(g_res[2 + kDepth - 1], nullptr);
    DeleteWindow(top);
    EXPECT_EQ(g_destroyed.size(), 1u);
}

}  // namespace
