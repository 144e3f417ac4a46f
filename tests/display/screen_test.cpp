// Both procedure sets: which slots each fills, and what the light set does.
#include <gtest/gtest.h>

#include "dix/backingstore.h"
#include "dix/expose.h"
#include "dix/resource.h"
#include "dix/screen.h"
#include "dix/sessionconfig.h"
#include "dix/validate.h"
#include "dix/window.h"

namespace {

// Treats the record as a flat array of pointers, so a slot can be checked by number without its
// member name. This holds only while every member is pointer-sized, and i must stay within 0 to
// 31.
const void *slotAt(const ScreenRec *s, int i) { return reinterpret_cast<const void *const *>(s)[i]; }

// Turns a procedure of whatever signature into a plain address, so that differently typed slots
// fit one table and compare with ==.
template <typename F>
const void *fn(F f) {
    return reinterpret_cast<const void *>(f);
}

// Every slot of both sets: the named procedure, a light one of the screen's own
// (FILLED), one that both sets share (SHARED), or empty.
const void *const FILLED = reinterpret_cast<const void *>(1);
// The values 1 and 2 are tags, not addresses: the loop tests for them first and never expects a
// slot to hold them.
const void *const SHARED = reinterpret_cast<const void *>(2);

TEST(Screen, EverySlotOfBothSets) {
    // The indices below are positions in the record, so a member added or removed must stop the
    // build until the table is renumbered.
    static_assert(sizeof(ScreenRec) == 32 * sizeof(void *), "32 slots");
    struct Slot {
        int index;
        const void *full, *light;
    } slots[] = {
        {0, SHARED, SHARED},
        {1, fn(miBSDestroyWindow), FILLED},
        {2, SHARED, SHARED},
        {3, fn(miBSChangeWindowAttributes), FILLED},
        {4, SHARED, SHARED},
        {5, SHARED, SHARED},
        {6, fn(mmValidateTree), FILLED},
        {7, nullptr, nullptr},
        {8, fn(miWindowExposures), FILLED},
        {9, SHARED, SHARED},
        {10, SHARED, SHARED},
        {11, fn(miCopyWindow), fn(miCopyWindow)},
        {12, nullptr, nullptr},
        {13, nullptr, nullptr},
        {14, fn(miBSSaveDoomedAreas), nullptr},
        {15, fn(miBSRestoreAreas), nullptr},
        {16, fn(miBSExposeCopy), nullptr},
        {17, fn(miBSTranslateBackingStore), nullptr},
        {18, fn(miBSClearBackingStore), nullptr},
        {19, FILLED, nullptr},  // the private words
        {20, fn(miMarkWindow), FILLED},
        {21, fn(miMarkOverlappedWindows), FILLED},
        {22, fn(miChangeSaveUnder), FILLED},
        {23, fn(miPostChangeSaveUnder), FILLED},
        {24, fn(miMoveWindow), FILLED},
        {25, fn(qrnSlideAndSizeWindow), FILLED},
        {26, fn(miGetLayerWindow), fn(miGetLayerWindow)},
        {27, fn(miHandleValidateExposures), FILLED},
        {28, SHARED, SHARED},
        {29, fn(miSetShape), fn(miSetShape)},
        {30, fn(miChangeBorderWidth), FILLED},
        {31, fn(qrnMarkUnrealizedWindow), FILLED},
    };
    // The settings must be in place before CreateScreens, which picks the procedure set and copies
    // both values into the globals checked below.
    XDESKSETget()->EarlyExpose = 1;
    XDESKSETget()->PixmapAllocationLimit = 536870911;
    // Copied by value, so the full set's slots can still be compared after the second
    // CreateScreens call.
    ScreenRec full = *CreateScreens();
    EXPECT_EQ(bEarlyExpose, 1);
    EXPECT_EQ(dPixAllocLimit, 536870911);
    ASSERT_GE(miBackingStoreIndex(), 0);
    EXPECT_LT(miBackingStoreIndex(), screenPrivateCount);
    // The copy is shallow: privates still points at the first screen's words, so they are read
    // before the next screen is created.
    EXPECT_NE(full.privates[miBackingStoreIndex()], 0u);
    XDESKSETget()->EarlyExpose = 0;
    XDESKSETget()->PixmapAllocationLimit = 4096;
    ScreenPtr light = CreateScreens();
    ASSERT_NE(light, nullptr);
    // Still 1 after two calls: the new screen takes entry 0 instead of being added behind the
    // first.
    EXPECT_EQ(screenInfo.numScreens, 1);
    EXPECT_EQ(screenInfo.screens[0], light);
    EXPECT_EQ(bEarlyExpose, 0);
    EXPECT_EQ(dPixAllocLimit, 4096);
    for (const Slot &s : slots) {
        const void *f = slotAt(&full, s.index), *l = slotAt(light, s.index);
        if (s.full == SHARED) {
            EXPECT_NE(f, nullptr) << s.index;
            EXPECT_EQ(f, l) << s.index;
            // The tag has done its work here; going on would compare the slot with the address 2.
            continue;
        }
        // Slot 19, for example, needs a non-null pointer in the full set and, through the light
        // branch below, null in the other.
        if (s.full == FILLED) EXPECT_NE(f, nullptr) << s.index;
        else EXPECT_EQ(f, s.full) << s.index;
        if (s.light == FILLED) {
            EXPECT_NE(l, nullptr) << s.index;
            EXPECT_NE(l, f) << s.index;  // the light set's own procedure
        } else {
            EXPECT_EQ(l, s.light) << s.index;
        }
    }
}

// Windows registered in the resource database, without a local display.
void resourcesUp() {
    RESOURCE_ID_MASK = 0x1FFFFF;
    // Must equal the number of bits in the mask: 0x1FFFFF has 21, so the window ids 1 to 4 used
    // below all fall to client 0.
    CLIENTOFFSET = 21;
    set_xid_range(0x1FFFFF, 0x400000);
    init_mapper();
    RegisterWindowResourceType();
}

TEST(Screen, LightSetKeepsOnlyPositionsAndStacking) {
    resourcesUp();
    XDESKSETget()->EarlyExpose = 0;
    ScreenPtr s = CreateScreens();
    WindowRec *root = CreateWindow(1, 0, 0, 0, 800, 600, 0, 24, 1);
    ASSERT_NE(root, nullptr);
    WindowRec *a = CreateWindow(2, 1, 10, 10, 100, 100, 0, 0, 1);
    WindowRec *b = CreateWindow(3, 1, 20, 20, 100, 100, 2, 0, 1);
    ASSERT_TRUE(a && b);
    WindowRec *child = CreateWindow(4, 2, 5, 5, 10, 10, 0, 0, 1);
    BoxRec before = a->winSize.extents;

    // A null sibling puts the window at the bottom of the stack, hence lastChild.
    s->MoveWindow(a, 50, 60, nullptr, ValidateMove);
    EXPECT_EQ(a->drawable.x, 50);
    EXPECT_EQ(a->drawable.y, 60);
    EXPECT_EQ(root->lastChild, a);
    // The new parent position 50 plus the child's own offset 5.
    EXPECT_EQ(child->drawable.x, 55);  // children follow
    EXPECT_EQ(a->winSize.extents.x1, before.x1);  // own regions are not recomputed
    s->ResizeWindow(b, 0, 0, 30, 40, nullptr);
    // The requested position 0 plus the border width 2 that b was created with.
    EXPECT_EQ(b->drawable.x, 2);
    EXPECT_EQ(b->drawable.width, 30);
    EXPECT_EQ(root->lastChild, b);
    s->ChangeBorderWidth(b, 7);
    EXPECT_EQ(b->borderWidth, 7);
    WindowRec *layer = nullptr;
    // Nothing is marked, yet the layer window is still filled in for the caller.
    EXPECT_EQ(s->MarkOverlappedWindows(a, a, &layer), 0);
    EXPECT_EQ(layer, a);
    EXPECT_EQ(s->GetLayerWindow(a), child);
    EXPECT_EQ(s->ChangeSaveUnder(a, a), 0);
    EXPECT_EQ(a->exposed, nullptr);
    // Removes the windows from the database, so the next test can register id 1 again.
    FreeAllResources();
}

TEST(Screen, FullSetWithoutSaveUnderReturnsAtOnce) {
    resourcesUp();
    XDESKSETget()->EarlyExpose = 1;
    ScreenPtr s = CreateScreens();
    // These counters are global, so they are zeroed here rather than relying on what ran before;
    // with both at 0 there is no save-under work, and the null second window does no harm.
    deltaSaveUndersViewable = numSaveUndersViewable = 0;
    WindowRec *root = CreateWindow(1, 0, 0, 0, 100, 100, 0, 24, 1);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(s->ChangeSaveUnder(root, nullptr), 0);
    // The root has no children here; in the light test the same slot gave a's child.
    EXPECT_EQ(s->GetLayerWindow(root), nullptr);
    FreeAllResources();
}

}  // namespace
