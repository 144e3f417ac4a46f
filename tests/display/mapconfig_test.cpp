// Mapping, configuration and reparenting: the action ConfigureWindow chooses and the
// screen procedure it calls, its refusals, the place in the stack for each mode, and
// reparenting that would break the tree.
#include "tests/display/wintree_fixture.h"

#include <fstream>
#include <sstream>
#include <vector>

#include "foundation/trace.h"
#include "harness/tmphome.h"

using namespace wintree_fixture;

namespace {

// Drives the window tree's configure, stacking, mapping and reparenting calls on a root made by
// the fixture and compares what they did with tables of cases. Four screen procedures are replaced
// by recorders that log a word in g_calls and then pass the call on, so the tree really changes
// while the log shows which path was taken. calls() reads that log and empties it, so a test must
// clear out what its own preparation logged before the step under test. geometry() and order()
// give the state to compare, and the tree checker runs after the changes.
std::vector<std::string> g_calls;
// The log entry is written before the real move, so a validation made from within it comes second,
// as in "move 2, validate 2". Of the arguments, just the kind is kept.
void recMove(WindowPtr w, int x, int y, WindowPtr next, int kind) {
    g_calls.push_back("move " + std::to_string(kind));
    miMoveWindow(w, x, y, next, kind);
}
void recResize(WindowPtr w, int x, int y, unsigned width, unsigned height, WindowPtr next) {
    g_calls.push_back("resize");
    qrnSlideAndSizeWindow(w, x, y, width, height, next);
}
void recBorder(WindowPtr w, unsigned width) {
    g_calls.push_back("border");
    miChangeBorderWidth(w, width);
}
// The result of the real validation is handed back, because the caller goes on working with it.
int recValidate(WindowPtr parent, WindowPtr first, int kind) {
    g_calls.push_back("validate " + std::to_string(kind));
    return mmValidateTree(parent, first, kind);
}

// Fixture whose recorders go in after up() has made the root, since the screen is reached through
// it. If up() fails, the assertion leaves SetUp before the null root is used.
struct MapConfig : ::testing::Test {
    void SetUp() override {
        root = up({1, 0, 2});
        ASSERT_NE(root, nullptr);
        ScreenRec *s = root->drawable.pScreen;
        s->MoveWindow = recMove;
        s->ResizeWindow = recResize;
        s->ChangeBorderWidth = recBorder;
        s->ValidateTree = recValidate;
        g_calls.clear();
    }
    void TearDown() override { down(); }
    WindowRec *root = nullptr;
};

WindowRec *win(uint32_t id) { return (WindowRec *)LookupIDByType(id, RT_WINDOW); }

// Joins the entries with ", " and empties the log, so each reading covers what was logged since
// the last reading or clear.
std::string calls() {
    std::string out;
    for (const std::string &c : g_calls) out += (out.empty() ? "" : ", ") + c;
    g_calls.clear();
    return out;
}

// Position within the parent, measured to the outer corner of the border, with the size of the
// inside. The stream operator below lets a failed comparison print both values.
struct Geometry {
    int x, y;
    unsigned w, h, bw;
    bool operator==(const Geometry &o) const {
        return x == o.x && y == o.y && w == o.w && h == o.h && bw == o.bw;
    }
};
std::ostream &operator<<(std::ostream &os, const Geometry &g) {
    return os << g.x << "," << g.y << " " << g.w << "x" << g.h << " bw " << g.bw;
}
// The drawable's origin is the inside corner, so the border is taken off again: a child placed at
// 10 with border 1 has its drawable 11 past its parent's, and 11 - 1 gives 10. The window must
// have a parent, so the root cannot be passed.
Geometry geometry(const WindowRec *w) {
    int bw = w->borderWidth;
    return {w->drawable.x - w->parent->drawable.x - bw, w->drawable.y - w->parent->drawable.y - bw,
            w->drawable.width, w->drawable.height, (unsigned)bw};
}

// Ids from the top of the stack to the bottom, following nextSib from firstChild.
std::vector<uint32_t> order(const WindowRec *parent) {
    std::vector<uint32_t> out;
    for (const WindowRec *c = parent->firstChild; c; c = c->nextSib) out.push_back(c->drawable.id);
    return out;
}

TEST_F(MapConfig, ConfigureWindowActions) {
    // The mask decides which numbers count. "border alone" carries x and y of 0 without CWX or
    // CWY, and the window stays at 10,20.
    struct Case {
        const char *name;
        uint32_t mask;
        int x, y;
        unsigned w, h, bw;
        uint32_t sibling;
        int mode;
        // Empty when no recorded procedure may run. The border rows turn on where the inside ends
        // up: x 8 with border 4 gives 12, the same as the old 10 + 2, so the border procedure is
        // expected; border 5 at x 10 moves the inside to 15, and a move of kind 0 is expected.
        const char *calls;
        // A refused request must change nothing: "zero height with a move" asks for x 5 and still
        // ends at 10.
        Geometry after;
        const char *traced;  // refusal text, or NULL
    } cases[] = {
        {"move", CWX | CWY, 30, 40, 0, 0, 0, 0, 0, "move 2, validate 2", {30, 40, 100, 50, 2}, nullptr},
        {"move to where it is", CWX | CWY, 10, 20, 0, 0, 0, 0, 0, "", {10, 20, 100, 50, 2}, nullptr},
        {"resize", CWWidth | CWHeight, 0, 0, 120, 60, 0, 0, 0, "resize, validate 0", {10, 20, 120, 60, 2}, nullptr},
        {"zero width", CWWidth, 0, 0, 0, 0, 0, 0, 0, "", {10, 20, 100, 50, 2}, "BadValue (width or height of zero)"},
        {"zero height with a move", CWX | CWHeight, 5, 0, 0, 0, 0, 0, 0, "", {10, 20, 100, 50, 2}, "BadValue"},
        {"same size with a move", CWX | CWWidth, 15, 0, 100, 0, 0, 0, 0, "move 2, validate 2", {15, 20, 100, 50, 2}, nullptr},
        {"same size alone", CWWidth | CWHeight, 0, 0, 100, 50, 0, 0, 0, "", {10, 20, 100, 50, 2}, nullptr},
        {"same size with a stack mode", CWWidth | CWStackMode, 0, 0, 100, 0, 0, 0, StackAbove, "validate 0",
         {10, 20, 100, 50, 2}, nullptr},
        {"sibling without stack mode", CWSibling | CWX, 50, 0, 0, 0, 0, 3, 0, "", {10, 20, 100, 50, 2}, nullptr},
        {"border keeping the inside", CWX | CWY | CWBorderWidth, 8, 18, 0, 0, 4, 0, 0, "border, validate 0",
         {8, 18, 100, 50, 4}, nullptr},
        {"border alone", CWBorderWidth, 0, 0, 0, 0, 5, 0, 0, "move 0, validate 0", {10, 20, 100, 50, 5}, nullptr},
        {"border and a move", CWX | CWBorderWidth, 40, 0, 0, 0, 1, 0, 0, "move 0, validate 0", {40, 20, 100, 50, 1},
         nullptr},
        {"unknown sibling", CWSibling | CWStackMode, 0, 0, 0, 0, 0, 99, StackAbove, "", {10, 20, 100, 50, 2},
         "BadWindow (0x63 does not exist)"},
        {"not a sibling", CWSibling | CWStackMode, 0, 0, 0, 0, 0, 4, StackAbove, "", {10, 20, 100, 50, 2},
         "BadMatch (0x4 is not sibling)"},
        {"self", CWSibling | CWStackMode, 0, 0, 0, 0, 0, 2, StackAbove, "", {10, 20, 100, 50, 2},
         "BadMatch (0x2 is self)"},
        {"unknown bit", CWX | 0x80, 50, 0, 0, 0, 0, 0, 0, "", {10, 20, 100, 50, 2}, nullptr},
    };
    harness::TempDir dir;
    std::string log = dir.file("trace");
    _debugSink(log.c_str());
    unsigned int mask = __trace__;
    // Refusals are looked for in the trace, so the error bit has to be on; the old mask is put
    // back after the loop because it is a global.
    __trace__ |= TRACE_ERROR;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Window 2 is the one configured. Window 3 overlaps it as a sibling, and 4 is its child,
        // which makes 4 an existing window that is no sibling.
        WindowRec *w = make(2, 1, 10, 20, 100, 50, 2);
        make(3, 1, 60, 30, 100, 50, 0);
        WindowRec *inner = make(4, 2, 0, 0, 10, 10);
        MapWindow(inner);
        MapWindow(w);
        MapWindow(win(3));
        std::vector<uint32_t> before = order(root);
        // Mapping the windows went through recValidate, and those entries are not part of the
        // case.
        g_calls.clear();
        ConfigureWindow(2, c.mask, c.x, c.y, c.w, c.h, c.bw, c.sibling, c.mode);
        EXPECT_EQ(calls(), c.calls);
        EXPECT_EQ(geometry(w), c.after);
        // Without a stack mode the order of the siblings must survive; with one, it may change.
        if (!(c.mask & CWStackMode)) {
            EXPECT_EQ(order(root), before);
        }
        EXPECT_EQ(wintree_check::check(root, true), "");
        _debugSink(nullptr);  // closing writes out what was traced
        std::ifstream in(log, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        std::string all = text.str();
        // The reopened log has to start afresh: "same size with a move" expects no refusal text,
        // although the case before it left one.
        _debugSink(log.c_str());
        __trace__ |= TRACE_ERROR;
        if (c.traced) {
            size_t at = all.find(std::string("ConfigureWindow: ") + c.traced);
            EXPECT_NE(at, std::string::npos);
        } else {
            EXPECT_EQ(all.find("ConfigureWindow: "), std::string::npos);
        }
        // Frees the ids so that the next case can make 2, 3 and 4 again; 4 goes with its parent 2.
        FreeResource(2, 0);
        FreeResource(3, 0);
        g_calls.clear();
    }
    _debugSink(nullptr);
    __trace__ = mask;
    // the root is never reconfigured
    BoxRec rootBox = root->winSize.extents;
    ConfigureWindow(1, CWX | CWWidth, 5, 0, 10, 0, 0, 0, 0);
    EXPECT_EQ(calls(), "");
    EXPECT_EQ(root->winSize.extents.x2, rootBox.x2);
}

TEST_F(MapConfig, WhereDoIGoInTheStack) {
    // top to bottom: a, w, b, d; a and b overlap w, d is far away
    make(5, 1, 600, 600, 50, 50);
    make(4, 1, 50, 50, 100, 100);
    make(2, 1, 100, 100, 100, 100);
    make(3, 1, 150, 150, 100, 100);
    MapSubwindows(root);
    WindowRec *a = win(3), *w = win(2), *b = win(4), *d = win(5);
    // Each new window lands on top, so making 5, 4, 2 and 3 in turn gives 3, 2, 4, 5. The answers
    // in the table depend on this order.
    ASSERT_EQ(order(root), (std::vector<uint32_t>{3, 2, 4, 5}));
    struct Case {
        int mode;
        // The window that w would stand directly above, or null for the bottom. Since b already
        // follows w, an answer of b means w stays: StackTopIf with d gives b because d does not
        // cover w, while StackOpposite gives a when a covers w and null when w covers b.
        WindowRec *sibling, *want;
    } cases[] = {
        {StackAbove, nullptr, a},     {StackAbove, b, b},           {StackBelow, nullptr, nullptr},
        {StackBelow, a, b},           {StackBelow, b, d},           {StackTopIf, nullptr, a},
        {StackTopIf, a, a},           {StackTopIf, b, b},           {StackTopIf, d, b},
        {StackBottomIf, nullptr, nullptr}, {StackBottomIf, b, nullptr}, {StackBottomIf, d, b},
        {StackBottomIf, a, b},        {StackOpposite, nullptr, a},  {StackOpposite, a, a},
        {StackOpposite, b, nullptr},  {StackOpposite, d, b},        {7, nullptr, b},
    };
    BoxRec o = winutil::outerBox(w);
    for (const Case &c : cases) {
        EXPECT_EQ(WhereDoIGoInTheStack(w, c.sibling, o.x1, o.y1, o.x2 - o.x1, o.y2 - o.y1, c.mode), c.want)
            << c.mode << " " << (c.sibling ? c.sibling->drawable.id : 0);
    }
    // the first window, above nothing
    EXPECT_EQ(WhereDoIGoInTheStack(a, nullptr, 150, 150, 100, 100, StackAbove), w);
    // the window or the sibling unmapped: stays
    UnmapWindow(d, 0);
    EXPECT_EQ(WhereDoIGoInTheStack(w, d, o.x1, o.y1, 100, 100, StackOpposite), b);
    UnmapWindow(w, 0);
    // The same question gave a in the table; with w unmapped nothing covers it, and b means it
    // stays.
    EXPECT_EQ(WhereDoIGoInTheStack(w, nullptr, o.x1, o.y1, 100, 100, StackTopIf), b);
    // a bounding shape that misses the window above: no overlap
    MapWindow(w);
    ASSERT_TRUE(MakeWindowOptional(a));
    // The shape is relative to a, which stands at 150, so it starts at 240, beyond w's far edge at
    // about 200.
    BoxRec corner = box(90, 90, 100, 100);
    a->optional->boundingShape = miRegionCreate(&corner, 0);
    a->drawable.pScreen->SetShape(a);
    EXPECT_EQ(WhereDoIGoInTheStack(w, nullptr, o.x1, o.y1, 100, 100, StackTopIf), b);
    // an only child goes nowhere, whatever the mode
    WindowRec *only = make(9, 2, 0, 0, 10, 10);
    // Runs through the five protocol modes, 0 to 4, and one value past them.
    for (int mode = 0; mode <= 5; mode++)
        EXPECT_EQ(WhereDoIGoInTheStack(only, nullptr, 0, 0, 10, 10, mode), nullptr) << mode;
}

TEST_F(MapConfig, MappingTwiceOrUnmappingUnmappedChangesNothing) {
    WindowRec *w = make(2, 1, 10, 10, 100, 100);
    MapWindow(w);
    EXPECT_EQ(calls(), "validate 4");
    dropAllRecords(root);
    MapWindow(w);
    UnmapWindow(win(2), 0);
    // One entry for two calls: the second MapWindow logged nothing, and the 3 comes from the
    // unmapping.
    EXPECT_EQ(calls(), "validate 3");
    UnmapWindow(w, 0);
    MapSubwindows(w);
    UnmapSubwindows(w);
    EXPECT_EQ(calls(), "");
    EXPECT_FALSE(winFlag(w, WF_MAPPED));
    EXPECT_EQ(wintree_check::check(root, true), "");
}

TEST_F(MapConfig, ReparentRefusesCyclesAndTheRoot) {
    // 2 -> 3 -> 4, and 5 beside
    make(2, 1, 10, 10, 300, 300, 1);
    make(3, 2, 10, 10, 200, 200, 1);
    make(4, 3, 10, 10, 100, 100, 1);
    make(5, 1, 400, 10, 100, 100, 1);
    // Mapped from the innermost level outwards, so the whole chain comes into view when the root's
    // children are mapped.
    MapSubwindows(win(3));
    MapSubwindows(win(2));
    MapSubwindows(root);
    struct Case {
        uint32_t w, parent;
        // X error codes: 8 is BadMatch, for a window put into itself or its descendant and for
        // moving the root; the 3 expected below for a null parent is BadWindow.
        int result;
    } cases[] = {{2, 4, 8}, {2, 3, 8}, {2, 2, 8}, {3, 4, 8}, {1, 2, 8}, {1, 1, 8}};
    for (const Case &c : cases) {
        std::vector<uint32_t> top = order(root), in2 = order(win(2)), in3 = order(win(3));
        Geometry g = geometry(win(4));
        EXPECT_EQ(ReparentWindow(win(c.w), win(c.parent), 0, 0), c.result) << c.w << " into " << c.parent;
        EXPECT_EQ(order(root), top);
        EXPECT_EQ(order(win(2)), in2);
        EXPECT_EQ(order(win(3)), in3);
        EXPECT_EQ(geometry(win(4)), g);
        EXPECT_EQ(win(4)->parent, win(3));
        EXPECT_EQ(wintree_check::check(root, true), "");
    }
    EXPECT_EQ(ReparentWindow(win(3), nullptr, 0, 0), 3);
    // a sound one: mapped before, mapped after, in the new place on top
    EXPECT_EQ(ReparentWindow(win(3), win(5), 7, 9), 0);
    EXPECT_EQ(win(3)->parent, win(5));
    EXPECT_EQ(win(5)->firstChild, win(3));
    EXPECT_TRUE(winFlag(win(3), WF_VIEWABLE));
    EXPECT_EQ(geometry(win(3)), (Geometry{7, 9, 200, 200, 1}));
    // Window 4 travels with its parent: its own x of 10 plus its border of 1.
    EXPECT_EQ(win(4)->drawable.x, win(3)->drawable.x + 11);
    EXPECT_EQ(winFlag(win(3), WF_TOPLEVEL), 0u);
    EXPECT_EQ(ReparentWindow(win(4), root, 1, 2), 0);
    // The flag follows the parent: it is set once 4 hangs directly under the root, and was clear
    // for 3 under 5.
    EXPECT_EQ(winFlag(win(4), WF_TOPLEVEL), 1u);
    EXPECT_EQ(wintree_check::check(root, true), "");
}

}  // namespace
