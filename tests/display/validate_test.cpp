// Clip validation through the real tree: every operation leaves both clip sets equal
// to clips computed afresh, the "ReduceWinExposure" rules, moves and resizes with
// their exposures, and hostile trees (cycles, deep chains, failing allocations).
#include "tests/display/wintree_fixture.h"

#include <functional>
#include <vector>

using namespace wintree_fixture;

namespace {

// Runs window operations on a tree built by start() and judges the resulting clip regions with
// wintree_check, or against boxes worked out by hand. A pass goes start(), make and map, operate,
// check, down(). Window ids are used again in the next pass, so down() has to come before the next
// start(). Tests that call down() themselves get it a second time from TearDown, so it must accept
// a tree that is already gone.
struct Clips : ::testing::Test {
    void TearDown() override { down(); }
    // A fatal assertion can only stand in a function returning void, so the new root reaches the
    // tests through the member.
    void start(const Setting &s) {
        root = up(s);
        ASSERT_NE(root, nullptr);
    }
    // The tree's invariants, and equal sets when no shortcut applies.
    void expectSound(const char *step) {
        // check() answers with text that is empty for a sound tree, so a failure prints what is
        // wrong next to the step's name.
        EXPECT_EQ(wintree_check::check(root, bEarlyExpose != 0), "") << step;
        // With ReduceWinExposure on and mode 0 or 1 the two sets may differ on purpose, so those
        // settings get only the check above.
        if (!XDESKSETget()->ReduceWinExposure || xdt.display_mode == 2) {
            EXPECT_EQ(wintree_check::checkSetsEqual(root), "") << step;
        }
    }
    void recordedOf(WindowRec *w, RegionRec *out) { recorded(w, out); }
    WindowRec *root = nullptr;
};

// Looks the window up at each use, so the steps in script() can name windows by id and capture no
// pointers.
WindowRec *win(uint32_t id) { return (WindowRec *)LookupIDByType(id, RT_WINDOW); }

// Replaces the bounding shape, destroying the old region first because the window's optional part
// holds the only pointer to it. The box counts from the inside of the border. SetShape comes last,
// since it has to see the new region.
void shape(WindowRec *w, BoxRec b) {
    ASSERT_TRUE(MakeWindowOptional(w));
    if (w->optional->boundingShape) miRegionDestroy(w->optional->boundingShape);
    w->optional->boundingShape = miRegionCreate(&b, 0);
    w->drawable.pScreen->SetShape(w);
}

// One script of operations over top-levels 2, 3, 4 and their children.
void script(const std::function<void(const char *)> &after) {
    // Arguments are id, parent, x, y, width, height and border. New windows go on top, so the
    // stack from the top is 4, 3, 2. With its border window 2 spans 10 to 314 by 10 to 214, so
    // window 3 overlaps it from 150,100; window 4 starts at y 300, just where window 3 ends.
    make(2, 1, 10, 10, 300, 200, 2);
    make(3, 1, 150, 100, 300, 200, 0);
    make(4, 1, 400, 300, 200, 200, 5);
    make(5, 2, 10, 10, 50, 50, 1);
    make(6, 2, 40, 30, 80, 60, 0);
    make(7, 3, 0, 0, 100, 100, 3);
    make(8, 7, 20, 20, 30, 30, 0);
    // The steps build on each other, so their order matters: children are mapped before their
    // parents to be realized with them, and later steps rely on earlier positions. In "border
    // keeps inside" window 3 goes from 150,100 without a border to 146,96 with a border of 4, so
    // its inside stays at 150,100 while its outer box grows.
    struct Step {
        const char *name;
        std::function<void()> run;
    } steps[] = {
        {"map subwindows first", [] { MapSubwindows(win(2)); }},
        {"map 2", [] { MapWindow(win(2)); }},
        {"map 3", [] { MapWindow(win(3)); }},
        {"map 4", [] { MapWindow(win(4)); }},
        {"map 7, 8", [] { MapWindow(win(8)); MapWindow(win(7)); }},
        {"move over", [] { ConfigureWindow(2, CWX | CWY, 200, 150, 0, 0, 0, 0, 0); }},
        {"raise", [] { ConfigureWindow(2, CWStackMode, 0, 0, 0, 0, 0, 0, StackAbove); }},
        {"below a sibling", [] { ConfigureWindow(2, CWSibling | CWStackMode, 0, 0, 0, 0, 0, 4, StackBelow); }},
        {"top-if", [] { ConfigureWindow(2, CWStackMode, 0, 0, 0, 0, 0, 0, StackTopIf); }},
        {"bottom-if", [] { ConfigureWindow(3, CWStackMode, 0, 0, 0, 0, 0, 0, StackBottomIf); }},
        {"opposite", [] { ConfigureWindow(4, CWStackMode, 0, 0, 0, 0, 0, 0, StackOpposite); }},
        {"opposite with sibling", [] { ConfigureWindow(4, CWSibling | CWStackMode, 0, 0, 0, 0, 0, 3, StackOpposite); }},
        {"border keeps inside", [] { ConfigureWindow(3, CWX | CWY | CWBorderWidth, 146, 96, 0, 0, 4, 0, 0); }},
        {"restack with border", [] { ConfigureWindow(4, CWBorderWidth | CWStackMode, 0, 0, 0, 0, 1, 0, StackBelow); }},
        {"unmap a child", [] { UnmapWindow(win(6), 0); }},
        {"reparent", [] { ReparentWindow(win(5), win(3), 5, 150); }},
        {"shape", [] { shape(win(4), box(0, 0, 120, 60)); }},
        {"move shaped", [] { ConfigureWindow(4, CWX, 100, 0, 0, 0, 0, 0, 0); }},
        {"unmap 3", [] { UnmapWindow(win(3), 0); }},
        {"map 3 again", [] { MapWindow(win(3)); }},
        {"unmap subwindows", [] { UnmapSubwindows(win(2)); }},
        {"map subwindows", [] { MapSubwindows(win(2)); }},
        {"move off the root", [] { ConfigureWindow(3, CWX | CWY, -50, 700, 0, 0, 0, 0, 0); }},
    };
    for (const Step &s : steps) {
        s.run();
        after(s.name);
    }
    // Window 3 takes each bit gravity while its child 7 takes the same number as window gravity.
    // The width grows by 13 a round; the height runs 150, 157, 164 and then drops back to 150, so
    // both growing and shrinking are covered.
    for (unsigned g = 0; g <= 10; g++) {
        winSetFlag(win(3), WF_BIT_GRAVITY, g);
        winSetFlag(win(7), WF_WIN_GRAVITY, g);
        // Window gravity 0 is UnmapGravity: the resize in round 0 unmaps window 7, and without
        // this the later rounds would move an unmapped child.
        if (!winFlag(win(7), WF_MAPPED)) MapWindow(win(7));
        ConfigureWindow(3, CWWidth | CWHeight, 0, 0, 200 + 13 * g, 150 + 7 * (g % 3), 0, 0, 0);
        after("resize under gravity");
    }
}

TEST_F(Clips, EveryOperationMatchesClipsComputedAfresh) {
    const Setting settings[] = {{1, 0, 2}, {1, 0, 1}, {1, 1, 1}, {1, 1, 2}, {1, 1, 0}};
    for (const Setting &s : settings) {
        SCOPED_TRACE(testing::Message() << "ReduceWinExposure " << s.reduce << " mode " << s.mode);
        start(s);
        script([&](const char *step) { expectSound(step); });
        down();
    }
}

// Mode 1 with "ReduceWinExposure": top-levels do not clip each other's exposure set.
TEST_F(Clips, ReducedExposureKeepsLowerTopLevelUntouched) {
    for (int gl = 0; gl <= 1; gl++) {
        start({1, 1, 1});
        WindowRec *lower = make(2, 1, 0, 0, 200, 200);
        WindowRec *upper = make(3, 1, 300, 0, 100, 100);
        winSetFlag(lower, WF_GL_WINDOW, (uint32_t)gl);
        MapWindow(lower);
        MapWindow(upper);
        // Discards what mapping recorded, so that only the two moves below count.
        dropAllRecords(root);
        RegionRec clipBefore, exposeBefore, got;
        miRegionInit(&clipBefore, nullptr, 0);
        miRegionInit(&exposeBefore, nullptr, 0);
        miRegionInit(&got, nullptr, 0);
        // Copies are needed because the moves change the window's own regions; a pointer to them
        // would compare a region with itself.
        miRegionCopy(&clipBefore, &lower->clipList);
        miRegionCopy(&exposeBefore, &lower->priv->exposeClipList);
        ConfigureWindow(3, CWX | CWY, 50, 50, 0, 0, 0, 0, 0);  // over the lower one
        EXPECT_FALSE(wintree_check::same(&lower->clipList, &clipBefore));
        EXPECT_TRUE(wintree_check::same(&lower->priv->exposeClipList, &exposeBefore));
        // 0 is VisibilityUnobscured: visibility follows the exposure set, which lost nothing,
        // although the upper window now covers part of this one.
        EXPECT_EQ(winFlag(lower, WF_VISIBILITY), 0u);
        EXPECT_EQ(lower->priv->flags & 3, 1);
        ConfigureWindow(3, CWX | CWY, 500, 500, 0, 0, 0, 0, 0);  // and away
        recordedOf(lower, &got);
        if (gl) {
            // a GL window takes its exposure from the stacking set
            BoxRec uncovered = box(50, 50, 150, 150);
            RegionRec want;
            miRegionInit(&want, &uncovered, 1);
            EXPECT_TRUE(wintree_check::same(&got, &want));
            miRegionUninit(&want);
        } else {
            // The exposure set never lost the covered area, so uncovering it exposes nothing.
            EXPECT_FALSE(miRegionNotEmpty(&got));
        }
        EXPECT_EQ(wintree_check::check(root, true), "");
        for (RegionRec *r : {&clipBefore, &exposeBefore, &got}) miRegionUninit(r);
        down();
    }
}

// Regions are cut at the 16-bit coordinates: a window reaching past them and moved back
// (alone, or resized under its gravity) keeps regions computed afresh, never ones
// translated there and back.
TEST_F(Clips, MoveFromPastTheCoordinateLimit) {
    const Setting settings[] = {{1, 0, 2}, {1, 1, 0}, {1, 0, 0}};
    for (const Setting &s : settings) {
        SCOPED_TRACE(testing::Message() << "ReduceWinExposure " << s.reduce << " mode " << s.mode);
        start(s);
        // With its border of 3 the inside starts at x 32755, so the cut at 32767 leaves at most 12
        // columns. After the move to 11268 it spans 11271 to 30455 and fits whole; translating the
        // old region would bring back only those 12 columns.
        make(2, 1, 32752, 74, 19184, 61440, 3);
        MapSubwindows(root);
        expectSound("past the limit");
        ConfigureWindow(2, CWX, 11268, 0, 0, 0, 0, 0, 0);
        expectSound("moved back");
        down();
        start(s);
        // The inside starts at y 32759, which leaves at most 8 rows below the limit, while the
        // shortened window at y 1799 needs all 74. The child lies at x 1280, wholly outside its
        // parent's 74 columns.
        make(7, 1, 4, 32752, 74, 10736, 7);
        make(3, 7, 1280, 5, 1537, 44, 1);
        MapWindow(win(7));
        expectSound("tall past the limit");
        ConfigureWindow(7, CWY | CWHeight | CWStackMode, 0, 1792, 0, 74, 0, 0, StackAbove);
        expectSound("moved back and shortened");
        down();
    }
}

TEST_F(Clips, FullyObscuredMoveOnlyTranslates) {
    start({1, 0, 2});
    WindowRec *parent = make(2, 1, 0, 0, 400, 400);
    WindowRec *hidden = make(3, 2, 10, 10, 20, 20, 1);
    make(4, 2, 0, 0, 200, 200);  // above, covering
    MapSubwindows(parent);
    MapWindow(parent);
    // 2 is VisibilityFullyObscured. The test means nothing unless the window starts out hidden, so
    // this stops it.
    ASSERT_EQ(winFlag(hidden, WF_VISIBILITY), 2u);
    dropAllRecords(root);
    // The outer box goes from 10..32 by 10..32 to 60..82 by 70..92, both within the 200 by 200
    // sibling above, so neither the window nor its parent has anything to repaint.
    ConfigureWindow(3, CWX | CWY, 60, 70, 0, 0, 0, 0, 0);
    EXPECT_EQ(hidden->exposed, nullptr);
    EXPECT_EQ(parent->exposed, nullptr);
    EXPECT_EQ(winFlag(hidden, WF_VISIBILITY), 2u);
    EXPECT_FALSE(miRegionNotEmpty(&hidden->priv->exposeClipList));
    EXPECT_EQ(wintree_check::check(root, true), "");
}

// Resizing a child: what the child and its parent record under each bit gravity.
TEST_F(Clips, ResizeExposesByBitGravity) {
    struct Case {
        unsigned gravity, width, height;
        BoxRec childExposed;   // child coordinates; x1 == x2: nothing
        BoxRec parentExposed;  // parent coordinates, minus the child's new box
    } cases[] = {
        {1, 60, 50, box(0, 0, 0, 0), box(10, 10, 110, 110)},      // north-west: kept
        {0, 60, 50, box(0, 0, 60, 50), box(10, 10, 110, 110)},    // forget: all of it
        {1, 130, 120, box(0, 0, 130, 120), box(0, 0, 0, 0)},      // growing: the new strips
        {9, 60, 50, box(0, 0, 0, 0), box(10, 10, 110, 110)},      // south-east: the corner's content stays
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.gravity);
        start({1, 0, 2});
        WindowRec *parent = make(2, 1, 0, 0, 300, 300);
        WindowRec *child = make(3, 2, 10, 10, 100, 100);
        winSetFlag(child, WF_BIT_GRAVITY, c.gravity);
        MapWindow(child);
        MapWindow(parent);
        dropAllRecords(root);
        // The child's origin stays at 10,10 in the parent. Shrinking from 100 by 100 to 60 by 50
        // uncovers an L in the parent: 10..110 both ways less 10..70 by 10..60. Under south-east
        // gravity the old bottom right 60 by 50 pixels fill the new window, so the child itself
        // exposes nothing.
        ConfigureWindow(3, CWWidth | CWHeight, 0, 0, c.width, c.height, 0, 0, 0);
        RegionRec got, want;
        miRegionInit(&got, nullptr, 0);
        miRegionInit(&want, nullptr, 0);
        recorded(child, &got);
        if (c.width > 100) {
            // grown under north-west: only what was not there before
            BoxRec all = box(0, 0, c.width, c.height), old = box(0, 0, 100, 100);
            RegionRec o;
            miRegionInit(&want, &all, 1);
            miRegionInit(&o, &old, 1);
            // Leaves a strip 30 wide on the right and one 20 high at the bottom.
            miSubtract(&want, &want, &o);
            miRegionUninit(&o);
        } else if (c.childExposed.x2 > c.childExposed.x1) {
            miRegionReset(&want, &c.childExposed);
        }
        EXPECT_TRUE(wintree_check::same(&got, &want));
        recorded(parent, &got);
        // Drops the child's answer; a case without a parent box then expects nothing.
        miRegionEmpty(&want);
        if (c.parentExposed.x2 > c.parentExposed.x1) {
            BoxRec now = box(10, 10, 10 + c.width, 10 + c.height);
            RegionRec n;
            miRegionReset(&want, &c.parentExposed);
            miRegionInit(&n, &now, 1);
            miSubtract(&want, &want, &n);
            miRegionUninit(&n);
        }
        EXPECT_TRUE(wintree_check::same(&got, &want));
        EXPECT_EQ(wintree_check::check(root, true), "");
        miRegionUninit(&got);
        miRegionUninit(&want);
        down();
    }
}

TEST_F(Clips, BrokenParentClipIsRebuilt) {
    for (int exposure = 0; exposure <= 1; exposure++) {
        start({1, 0, 2});
        WindowRec *a = make(2, 1, 10, 10, 100, 100);
        make(3, 1, 50, 50, 100, 100);
        MapWindow(a);
        // Breaks one set per pass, yet both are checked below, since either one being broken must
        // lead to a sound pair.
        miRegionBreak(exposure ? &root->priv->exposeClipList : &root->clipList);
        MapWindow(win(3));  // the next validation rebuilds from the border clips
        EXPECT_FALSE(miRegionBroken(&root->clipList));
        EXPECT_FALSE(miRegionBroken(&root->priv->exposeClipList));
        EXPECT_EQ(wintree_check::check(root, true), "") << exposure;
        down();
    }
}

// The region tests' failing allocator: every failure leaves a tree that the next
// full validation repairs.
int g_failAt = -1, g_calls = 0;
// Both functions share one counter, so the request numbered g_failAt fails whichever kind it is.
// It fails once: the comparison is for equality, and later requests succeed.
void *failingAlloc(size_t n) { return ++g_calls == g_failAt ? nullptr : malloc(n); }
void *failingRealloc(void *p, size_t n) { return ++g_calls == g_failAt ? nullptr : realloc(p, n); }

TEST_F(Clips, FailedAllocationsAreRepairedByTheNextValidation) {
    miRegionAllocator failing = {failingAlloc, failingRealloc, nullptr};
    int failures = 0;
    for (int failAt = 1; failAt < 400; failAt += 3) {
        start({1, 0, 2});
        make(2, 1, 10, 10, 300, 200, 2);
        make(3, 1, 150, 100, 300, 200);
        make(4, 2, 10, 10, 50, 50, 1);
        make(5, 3, 20, 20, 60, 60);
        MapSubwindows(win(2));
        MapSubwindows(win(3));
        MapSubwindows(root);
        // Reset after the tree is built, so numbering starts with the operations under test.
        g_calls = 0;
        g_failAt = failAt;
        miRegionSetAllocator(&failing);
        ConfigureWindow(2, CWX | CWY | CWWidth, 120, 90, 250, 0, 0, 0, 0);
        ConfigureWindow(3, CWStackMode, 0, 0, 0, 0, 0, 0, StackBelow);
        UnmapWindow(win(4), 0);
        // Restored before the checks and the repair, which need allocations that succeed.
        miRegionSetAllocator(nullptr);
        // Counts only the passes that got as far as the chosen request; for a high failAt the
        // operations may end first.
        failures += g_calls >= failAt;
        // every region is still well formed, broken ones included
        for (WindowRec *w = root; w; w = winutil::nextInSubtree(w, root)) {
            EXPECT_TRUE(miRegionValid(&w->clipList) && miRegionValid(&w->borderClip));
            EXPECT_TRUE(miRegionValid(&w->priv->exposeClipList));
        }
        UnmapSubwindows(root);
        MapSubwindows(root);
        // Window 4 was unmapped above and is a child of window 2, so mapping the root's children
        // does not bring it back.
        MapWindow(win(4));
        EXPECT_EQ(wintree_check::check(root, true), "") << "failing allocation " << failAt;
        down();
    }
    // Guards against a test that injects nothing. More than 10 failures at a stride of 3 means
    // that request 31 or a later one was reached.
    EXPECT_GT(failures, 10);
}

// A walk that recursed once per level could run out of stack here. Each border moves the next
// inside one pixel further in, so beyond about 400 levels the windows have no area left, yet every
// operation still has to keep their regions right.
TEST_F(Clips, DeepChainEveryOperation) {
    start({1, 0, 2});
    const int depth = 30000;
    make(2, 1, 0, 0, 500, 500, 1);
    for (int i = 1; i < depth; i++) {
        ASSERT_NE(make(2 + i, 1 + i, 0, 0, 400, 400, 1), nullptr);
        // Window 2 is still unmapped, so nothing in the chain becomes viewable yet.
        MapWindow(win(2 + i));
    }
    make(depth + 2, 1, 100, 100, 100, 100);
    MapWindow(win(depth + 2));
    MapWindow(win(2));  // realizes and validates the whole chain
    WindowRec *deepest = win(depth + 1);
    ASSERT_TRUE(winFlag(deepest, WF_VIEWABLE));
    ConfigureWindow(2, CWX | CWY, 40, 30, 0, 0, 0, 0, 0);
    ConfigureWindow(2, CWWidth | CWHeight, 0, 0, 450, 420, 0, 0, 0);
    ConfigureWindow(2, CWBorderWidth, 0, 0, 0, 0, 0, 4, 0);
    ConfigureWindow(2, CWStackMode, 0, 0, 0, 0, 0, 0, StackAbove);
    // Moves the lower half of the chain, deepest window included, under the other top-level. The
    // refusal below depends on it: only now is that top-level an ancestor of the deepest window.
    EXPECT_EQ(ReparentWindow(win(depth / 2), win(depth + 2), 1, 1), 0);
    // 8 is BadMatch; accepting the request would close a cycle in the tree.
    EXPECT_EQ(ReparentWindow(win(depth + 2), deepest, 1, 1), 8);  // its own descendant
    ConfigureWindow(depth + 2, CWX, 5, 0, 0, 0, 0, 0, 0);
    UnmapWindow(win(2), 0);
    // The chain is now split over two top-levels, so unmapping window 2 alone would leave the
    // moved half mapped.
    UnmapWindow(win(depth + 2), 0);
    EXPECT_EQ(wintree_check::check(root, true), "");
}

}  // namespace
