// The window tree with the real resource database, id mapper and display state, and an
// in-memory sink in place of the local display: creation, stacking, gravity, clipping by
// mode, window-manager attributes, deletion and deep chains.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "dix/display.h"
#include "dix/resource.h"
#include "dix/screen.h"
#include "dix/sessionconfig.h"
#include "dix/adaptor.h"
#include "dix/window.h"
#include "foundation/pack.h"
#include "link/xio.h"

namespace {

std::string g_local;  // X11 requests sent to the local display

int xSink(SioRec *, const void *bytes, int n) {
    g_local.append((const char *)bytes, (size_t)n);
    return n;
}
int xFlush(SioRec *) { return 0; }
const unsigned char *noReply(XioRec *, const void *, int) { return nullptr; }

// One X11 request: opcode, then its words after the head.
struct XRequest {
    int opcode;
    std::vector<uint32_t> words;
};

std::vector<XRequest> sentRequests() {
    std::vector<XRequest> out;
    const uint8_t *p = (const uint8_t *)g_local.data(), *end = p + g_local.size();
    while (end - p >= 4) {
        size_t bytes = 4u * getCARD16(p + 2);
        if (bytes < 4 || bytes > (size_t)(end - p)) {
            ADD_FAILURE() << "malformed request stream";
            break;
        }
        XRequest r{p[0], {}};
        for (size_t i = 4; i + 4 <= bytes; i += 4) r.words.push_back(getCARD32(p + i));
        out.push_back(r);
        p += bytes;
    }
    EXPECT_EQ(p, end);
    return out;
}

// The windows of every DestroyWindow (4) sent.
std::vector<uint32_t> destroyed() {
    std::vector<uint32_t> out;
    for (const XRequest &r : sentRequests())
        if (r.opcode == 4 && r.words.size() == 1) out.push_back(r.words[0]);
    return out;
}

const uint32_t kBase = 0x400000;

uint32_t resourceCount() {
    ClientResourceTable *t = lxClientTable(0);
    return t ? (uint32_t)t->elements : 0;
}

struct Tree : ::testing::Test {
    void SetUp() override {
        setPackSwap(0);
        setUnpackSwap(0);
        xio = xioOpen("hostx", nullptr, nullptr);
        ASSERT_NE(xio, nullptr);
        ASSERT_EQ(_xioInit(xio), 1);
        xio->sio.send = xSink;
        xio->sio.flush = xFlush;
        xio->roundtrip = noReply;
        xio->sio.flags &= (uint8_t)~SIO_CLOSED;  // no socket: the sink is the local display
        memset(&xdt, 0, sizeof xdt);
        xdt.display_mode = 1;
        XDESKSETget()->FullScreen = 0;
        RESOURCE_ID_MASK = 0x1FFFFF;
        CLIENTOFFSET = 21;
        set_xid_range(0x1FFFFF, kBase);
        init_mapper();
        RegisterWindowResourceType();
        g_local.clear();
        CreateScreens();
        root = CreateWindow(1, 0, 0, 0, 1000, 800, 0, 24, 1);
        ASSERT_NE(root, nullptr);
    }
    void TearDown() override {
        FreeAllResources();
        XDESKSETget()->FullScreen = 0;
        free(xio->priv);  // never had a socket: its close does not release this
        xio->priv = nullptr;
        sioClose(&xio->sio);
        xio = nullptr;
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
        xdt.display_mode = c.mode;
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
    xdt.display_mode = 1;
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
        int mode, fullScreen;
        WindowRec *w;
        std::vector<uint32_t> attrs;  // mask then values; empty: no request
        int props;
    } cases[] = {
        {1, 0, top, {0xA00, 0, 0x62007F}, 1},
        {1, 0, top, {0x200, 0}, 1},             // mask unchanged: only override-redirect
        {0, 0, top, {0x200, 1}, 1},
        {2, 0, top, {0x800, 0x20000}, 0},
        {2, 0, inner, {}, 0},
        {1, 0, root, {0x800, 0xE2007F}, 0},
        {1, 1, root, {0x200, 1}, 0},            // full screen: the root is override-redirect
    };
    for (const Case &c : cases) {
        xdt.display_mode = c.mode;
        XDESKSETget()->FullScreen = c.fullScreen;
        g_local.clear();
        tvmAdjust(c.w);
        // The property bridge's ChangeProperty (WM_PROTOCOLS, read back on a real server by
        // the property tests), then the attributes.
        std::vector<XRequest> sent, props;
        for (const XRequest &r : sentRequests()) (r.opcode == 18 ? props : sent).push_back(r);
        if (c.attrs.empty()) {
            EXPECT_TRUE(sent.empty());
        } else {
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0].opcode, 2);  // ChangeWindowAttributes: window, mask, values
            ASSERT_FALSE(sent[0].words.empty());
            EXPECT_EQ(sent[0].words[0], c.w->drawable.local);
            EXPECT_EQ(std::vector<uint32_t>(sent[0].words.begin() + 1, sent[0].words.end()), c.attrs) << c.mode;
        }
        ASSERT_EQ((int)props.size(), c.props);
        if (c.props) {
            EXPECT_EQ(props[0].words[0], c.w->drawable.local);
        }
        EXPECT_EQ(c.w->wm != nullptr, c.w == top && c.mode != 2);
    }
    XDESKSETget()->FullScreen = 0;
    xdt.display_mode = 1;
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
    std::vector<uint32_t> inner;
    for (WindowRec *w : {CreateWindow(3, 2, 0, 0, 10, 10, 0, 0, 1), CreateWindow(4, 3, 0, 0, 5, 5, 0, 0, 1),
                         CreateWindow(5, 2, 0, 0, 10, 10, 0, 0, 1)}) {
        ASSERT_NE(w, nullptr);
        inner.push_back(w->drawable.local);
    }
    ASSERT_EQ(putWMWindow(900, a), 1);
    uint32_t local = a->drawable.local;
    EXPECT_EQ(resourceCount(), 5u);
    EXPECT_EQ(DeleteWindow(a), local);
    EXPECT_EQ(destroyed(), std::vector<uint32_t>{local});
    // the root and the deleted window's own entry, dropped by its caller
    EXPECT_EQ(resourceCount(), 2u);
    EXPECT_EQ(LookupIDByType(1, RT_WINDOW), root);
    for (uint32_t id = 3; id <= 5; id++) EXPECT_EQ(LookupIDByType(id, RT_WINDOW), nullptr) << id;
    for (uint32_t l : inner) EXPECT_EQ(x2lx(l), 0u);
    FreeResource(2, RT_WINDOW);  // as the resource database does around its delete function
    EXPECT_EQ(getWMWindow(900), nullptr);
    EXPECT_EQ(root->firstChild, nullptr);
    EXPECT_EQ(root->lastChild, nullptr);
}

TEST_F(Tree, IdsExhaustedGiveNullWithoutUseAfterFree) {
    FreeAllResources();
    set_xid_range(0x400, kBase);  // one local id: the root's
    root = CreateWindow(1, 0, 0, 0, 1000, 800, 0, 24, 1);
    ASSERT_NE(root, nullptr);
    g_local.clear();
    EXPECT_EQ(CreateWindow(2, 1, 0, 0, 10, 10, 0, 0, 1), nullptr);
    EXPECT_EQ(root->firstChild, nullptr);
    EXPECT_EQ(LookupIDByType(2, RT_WINDOW), nullptr);
    EXPECT_EQ(resourceCount(), 1u);
    EXPECT_EQ(g_local, "");  // no local window existed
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
    EXPECT_NE(LookupIDByType(2 + kDepth - 1, RT_WINDOW), nullptr);
    EXPECT_EQ(resourceCount(), (uint32_t)kDepth + 1);
    DeleteWindow(top);
    EXPECT_EQ(destroyed().size(), 1u);
    EXPECT_EQ(resourceCount(), 2u);
    FreeResource(2, RT_WINDOW);
}

}  // namespace
