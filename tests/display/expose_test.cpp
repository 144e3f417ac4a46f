// Exposure records (serials, the in-flight range with its wrap, the 25-box rule, the
// suppression switch) and the backing store's regions and states, through the real tree.
#include "tests/display/wintree_fixture.h"

#include "dix/backingstore.h"

using namespace wintree_fixture;

namespace {

// These tests change a small window tree and then look at two results: the list of exposure
// records on a window and the state of its backing store. SetUp builds a fresh tree with the root
// as window 1, and the tests add children under it by fixed ids. serials() stands in for traffic
// by setting the connection's counters directly, which decides which records count as in flight.
// hint() switches the backing store on and off as an attribute change would. Two tests change
// process-wide globals, bNoFutureExpose and dPixAllocLimit, and put them back themselves.
struct Expose : ::testing::Test {
    void SetUp() override {
        root = up({1, 0, 2});
        ASSERT_NE(root, nullptr);
    }
    void TearDown() override { down(); }
    WindowRec *root = nullptr;
};

// A new record gets the serial next. The range from lastEvent up to, but not including, next is
// what counts as in flight when older records are pruned.
void serials(int next, int lastEvent) {
    xio->next_serial = next;
    xio->priv->serial_validator = next;  // as if that many requests had gone
    xio->last_event_seq = lastEvent;
}

int records(const WindowRec *w) {
    int n = 0;
    for (const ExposedRec *e = w->exposed; e; e = e->next) n++;
    return n;
}

// A region of n separate boxes in a row, absolute coordinates.
void boxes(RegionRec *r, int n, int x0) {
    miRegionEmpty(r);
    for (int i = 0; i < n; i++) {
        // Boxes are 2 wide at a pitch of 4, so the gaps keep the union from merging them: three
        // boxes from 0 span 0-2, 4-6 and 8-10.
        BoxRec b = box(x0 + 4 * i, 0, x0 + 4 * i + 2, 2);
        RegionRec one;
        miRegionInit(&one, &b, 1);
        miUnion(r, r, &one);
        miRegionUninit(&one);
    }
}

TEST_F(Expose, RecordsCarryTheNextSerialAndMatchOnlyTheirSeries) {
    WindowRec *w = make(2, 1, 10, 20, 100, 100);
    serials(500, 490);
    MapWindow(w);
    ASSERT_EQ(records(w), 1);
    EXPECT_EQ(w->exposed->serial, 500u);
    BoxRec whole = box(0, 0, 100, 100);
    RegionRec want;
    miRegionInit(&want, &whole, 1);
    EXPECT_TRUE(wintree_check::same(&w->exposed->region, &want));  // window coordinates

    // Serial 500 lies between 495 and 503, so the record is still in flight and only the series
    // number decides the match.
    serials(503, 495);
    RegionRec series;
    miRegionInit(&series, &whole, 1);
    subtractAlreadyExposedRegion(w, &series, 501);  // another series: not reduced, head stays
    EXPECT_TRUE(wintree_check::same(&series, &want));
    EXPECT_EQ(records(w), 1);
    subtractAlreadyExposedRegion(w, &series, 500);
    // The matching series takes the record's region away from the event's and uses the record up.
    EXPECT_FALSE(miRegionNotEmpty(&series));
    EXPECT_EQ(records(w), 0);
    miRegionUninit(&series);
    miRegionUninit(&want);
}

TEST_F(Expose, InFlightRangeAcrossTheWrap) {
    WindowRec *w = make(2, 1, 0, 0, 10, 10);
    // 0x8000 is X11's ExposureMask; without that interest nothing would be recorded.
    w->eventMask = 0x8000;
    // Each case records once at recordAt, moves the counters and records again. With next 200 a
    // record at 100 stays if the last event is 100 and goes if it is 150. Serials wrap at 65536,
    // so 65530 to 3 is a range of nine.
    struct Case {
        int recordAt, next, lastEvent;
        bool kept;
    } cases[] = {
        {65534, 3, 65530, true},    // recorded before the wrap, still in flight after it
        {65534, 3, 65535, false},   // its replies came: out of the range
        {100, 200, 150, false},
        {100, 200, 100, true},
        {100, 100, 100, true},      // the last event equals the next serial: nothing is pruned
        {65535, 0, 65535, true},    // the range is the one serial before the wrap
        {65535, 1, 0, false},
    };
    for (const Case &c : cases) {
        dropRecords(w);
        RegionRec r;
        BoxRec b = box(0, 0, 5, 5);
        miRegionInit(&r, &b, 1);
        serials(c.recordAt, c.recordAt);
        miSendExposures(w, &r, 0, 0);
        serials(c.next, c.lastEvent);
        miSendExposures(w, &r, 0, 0);  // recording prunes first
        // Records are kept oldest first, so the head is still the first record if it survived
        // pruning and the new one if it didn't.
        EXPECT_EQ(w->exposed->serial == (uint32_t)c.recordAt, c.kept)
            << c.recordAt << " " << c.next << " " << c.lastEvent;
        miRegionUninit(&r);
    }
    dropRecords(w);
}

TEST_F(Expose, MoreThanTwentyFiveBoxesBecomeTheirExtents) {
    WindowRec *w = make(2, 1, 0, 0, 500, 10);
    MapWindow(w);
    for (int n : {25, 26}) {
        // Drops what MapWindow or the previous pass recorded, so the count below is for this call
        // alone.
        dropRecords(w);
        RegionRec r;
        miRegionInit(&r, nullptr, 0);
        boxes(&r, n, 0);
        w->drawable.pScreen->WindowExposures(w, &r, nullptr);
        EXPECT_FALSE(miRegionNotEmpty(&r));  // emptied on return
        ASSERT_EQ(records(w), 1);
        EXPECT_EQ(miRegionNumRects(&w->exposed->region), n == 25 ? 25 : 1) << n;
        // The right edge is the same whether the boxes are kept or merged: 98 for 25 boxes, 102
        // for 26.
        EXPECT_EQ(w->exposed->region.extents.x2, 4 * (n - 1) + 2);
        miRegionUninit(&r);
    }
}

TEST_F(Expose, NothingRecordedWithoutInterestOrWhileSuppressed) {
    WindowRec *quiet = make(2, 1, 0, 0, 50, 50, 0, 0);
    MapWindow(quiet);
    EXPECT_EQ(quiet->exposed, nullptr);
    RegionRec r;
    BoxRec b = box(0, 0, 20, 20);
    miRegionInit(&r, &b, 1);
    quiet->drawable.pScreen->WindowExposures(quiet, &r, nullptr);
    EXPECT_FALSE(miRegionNotEmpty(&r));  // still emptied
    EXPECT_EQ(quiet->exposed, nullptr);
    // The masks of other clients live in this optional part, so it has to exist before one can be
    // set.
    ASSERT_TRUE(MakeWindowOptional(quiet));
    quiet->optional->otherEventMasks = 0x8000;  // another client's interest counts
    // The previous call emptied r, so it is filled again before reuse.
    miRegionReset(&r, &b);
    quiet->drawable.pScreen->WindowExposures(quiet, &r, nullptr);
    EXPECT_EQ(records(quiet), 1);

    WindowRec *w = make(3, 1, 100, 100, 50, 50);
    // A process-wide switch, set back to 0 below so that later tests record again. Both moves in
    // between uncover areas that would otherwise give records.
    bNoFutureExpose = 1;
    MapWindow(w);
    ConfigureWindow(3, CWX, 120, 0, 0, 0, 0, 0, 0);
    ConfigureWindow(2, CWX, 300, 0, 0, 0, 0, 0, 0);
    bNoFutureExpose = 0;
    EXPECT_EQ(w->exposed, nullptr);
    EXPECT_EQ(root->exposed, nullptr);
    EXPECT_EQ(wintree_check::check(root, true), "");
    miRegionUninit(&r);
}

// Null while the window has no store, which several tests check for.
BackingStoreRec *store(WindowRec *w) { return (BackingStoreRec *)w->backStorage; }

// The flag alone does nothing; the attribute call with 0x40, X11's backing-store bit, makes the
// screen act on it. The hints are 0 for not useful, 1 for when mapped and 2 for always.
void hint(WindowRec *w, unsigned h) {
    winSetFlag(w, WF_BACKING_STORE, h);
    w->drawable.pScreen->ChangeWindowAttributes(w, 0x40);
}

TEST_F(Expose, BackingStoreStates) {
    WindowRec *w = make(2, 1, 10, 10, 100, 80);
    // NorthWest gravity: contents keep their place when the width shrinks from 100 to 90. Gravity
    // 9 below is SouthEast, so going from 90 to 70 shifts them left by 20.
    winSetFlag(w, WF_BIT_GRAVITY, 1);
    MapWindow(w);
    dropRecords(w);
    hint(w, 1);  // when mapped, on a viewable window: virtual and already drawn
    ASSERT_NE(store(w), nullptr);
    EXPECT_EQ(store(w)->status, BsVirtualDrawn);
    EXPECT_EQ(records(w), 1);  // the saved region counts as exposed
    ConfigureWindow(2, CWWidth, 0, 0, 90, 0, 0, 0, 0);
    EXPECT_EQ(store(w)->status, BsVirtualDrawn);  // no content moved within the window
    winSetFlag(w, WF_BIT_GRAVITY, 9);
    ConfigureWindow(2, CWWidth, 0, 0, 70, 0, 0, 0, 0);  // content moves: contents made
    EXPECT_EQ(store(w)->status, BsContents);
    EXPECT_EQ(store(w)->accepted, 1);
    UnmapWindow(w, 0);
    // With the when-mapped hint, unmapping drops the contents but keeps the store record; only
    // hint 0 removes that.
    EXPECT_EQ(store(w)->status, BsNone);
    EXPECT_FALSE(miRegionNotEmpty(&store(w)->saved));
    hint(w, 0);
    EXPECT_EQ(store(w), nullptr);
    EXPECT_EQ(wintree_check::check(root, true), "");
}

TEST_F(Expose, SizeLimitRefusesContents) {
    // 100 x 80 at depth 24: 24000 bytes
    for (long limit : {24000L, 24001L}) {
        // The limit itself is already too much: 24000 bytes are refused at a limit of 24000 and
        // accepted at 24001.
        dPixAllocLimit = limit;
        WindowRec *w = make(2, 1, 10, 10, 100, 80);
        hint(w, 2);
        ASSERT_NE(store(w), nullptr);
        RegionPtr r = w->drawable.pScreen->TranslateBackingStore(w, 5, 0, nullptr, 10, 10);
        if (r) miRegionDestroy(r);
        EXPECT_EQ(store(w)->status, limit == 24000 ? BsRefused : BsContents) << limit;
        EXPECT_EQ(store(w)->accepted, limit == 24000 ? 0 : 1);
        // Frees window 2 so that the next pass can create it again under the same id.
        FreeResource(2, 0);
    }
    dPixAllocLimit = 536870911;
}

TEST_F(Expose, HintAlwaysOnAnUnmappedWindowSavesAllOfIt) {
    WindowRec *w = make(2, 1, 10, 10, 100, 80);
    hint(w, 2);
    ASSERT_NE(store(w), nullptr);
    EXPECT_EQ(store(w)->status, BsVirtual);
    BoxRec whole = box(0, 0, 100, 80);
    RegionRec want;
    miRegionInit(&want, &whole, 1);
    // The saved region is in window coordinates, so it starts at (0,0) although the window sits at
    // (10,10).
    EXPECT_TRUE(wintree_check::same(&store(w)->saved, &want));
    ASSERT_EQ(records(w), 1);
    EXPECT_TRUE(wintree_check::same(&w->exposed->region, &want));
    MapWindow(w);  // the store holds everything: nothing more exposed
    EXPECT_EQ(records(w), 1);
    miRegionUninit(&want);
}

TEST_F(Expose, GLWindowsAndTheLightSetGetNoStore) {
    WindowRec *gl = make(2, 1, 10, 10, 100, 80);
    winSetFlag(gl, WF_GL_WINDOW, 1);
    hint(gl, 2);
    EXPECT_EQ(store(gl), nullptr);
    // a record made before the window became GL restores nothing
    winSetFlag(gl, WF_GL_WINDOW, 0);
    hint(gl, 2);
    winSetFlag(gl, WF_GL_WINDOW, 1);
    ASSERT_NE(store(gl), nullptr);
    RegionRec r;
    BoxRec b = box(10, 10, 60, 60);
    miRegionInit(&r, &b, 1);
    RegionPtr back = gl->drawable.pScreen->RestoreAreas(gl, &r);
    EXPECT_TRUE(wintree_check::same(back, &r));
    // RestoreAreas may hand back the region it was given, which must not be destroyed a second
    // time.
    if (back != &r) miRegionDestroy(back);
    miRegionUninit(&r);

    // Swaps the tree for one built with other settings. Windows of the old tree are gone after
    // this, and TearDown takes down the new one.
    down();
    root = up({0, 0, 2});
    ASSERT_NE(root, nullptr);
    WindowRec *w = make(2, 1, 10, 10, 100, 80);
    hint(w, 2);
    MapWindow(w);
    EXPECT_EQ(store(w), nullptr);
    EXPECT_EQ(w->exposed, nullptr);
    EXPECT_EQ(root->drawable.pScreen->SaveDoomedAreas, nullptr);
}

TEST_F(Expose, ClearingTheWholeRootResetsItsStore) {
    winSetFlag(root, WF_BACKING_STORE, 2);
    miBSAllocate(root);
    ASSERT_NE(store(root), nullptr);
    store(root)->status = BsContents;
    store(root)->accepted = 1;
    // Zero width and height mean the rest of the window, hence the full root width of 1000 in the
    // returned region, which the caller destroys.
    RegionPtr r = root->drawable.pScreen->ClearBackingStore(root, 0, 0, 0, 0, 1);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->extents.x2, 1000);
    miRegionDestroy(r);
    EXPECT_EQ(store(root)->accepted, 0);
    EXPECT_EQ(store(root)->status, BsVirtual);  // reset, then virtual again
}

}  // namespace
