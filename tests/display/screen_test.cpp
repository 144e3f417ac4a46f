// Both procedure sets: which slots each fills, and what the light set does.
#include <gtest/gtest.h>

#include "dix/resource.h"
#include "dix/screen.h"
#include "dix/sessionconfig.h"
#include "dix/window.h"

namespace {

// Slots that hold a procedure, in slot order (19 holds the private words).
std::vector<int> filledSlots(const ScreenRec *s) {
    const void *const *slot = reinterpret_cast<const void *const *>(s);
    std::vector<int> out;
    for (int i = 0; i < 32; i++)
        if (slot[i]) out.push_back(i);
    return out;
}

TEST(Screen, SetsChosenByEarlyExpose) {
    static_assert(sizeof(ScreenRec) == 32 * sizeof(void *), "32 slots");
    struct Case {
        int early;
        long limit;
        std::vector<int> slots;
    } cases[] = {
        // clip validation, exposures and backing store fill the rest when they join
        {1, 536870911, {0, 1, 2, 3, 4, 5, 9, 10, 22, 23, 26, 28}},
        {0, 4096, {0, 1, 2, 3, 4, 5, 6, 8, 9, 10, 20, 21, 22, 23, 24, 25, 26, 27, 28, 30, 31}},
    };
    for (const Case &c : cases) {
        XDESKSETget()->EarlyExpose = c.early;
        XDESKSETget()->PixmapAllocationLimit = (int32_t)c.limit;
        ScreenPtr s = CreateScreens();
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(screenInfo.numScreens, 1);
        EXPECT_EQ(screenInfo.screens[0], s);
        EXPECT_EQ(bEarlyExpose, c.early);
        EXPECT_EQ(filledSlots(s), c.slots) << "EarlyExpose " << c.early;
        EXPECT_EQ(dPixAllocLimit, c.limit);
    }
}

// Windows registered in the resource database, without a local display.
void resourcesUp() {
    RESOURCE_ID_MASK = 0x1FFFFF;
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

    s->MoveWindow(a, 50, 60, nullptr, ValidateMove);
    EXPECT_EQ(a->drawable.x, 50);
    EXPECT_EQ(a->drawable.y, 60);
    EXPECT_EQ(root->lastChild, a);
    EXPECT_EQ(child->drawable.x, 55);  // children follow
    EXPECT_EQ(a->winSize.extents.x1, before.x1);  // own regions are not recomputed
    s->ResizeWindow(b, 0, 0, 30, 40, nullptr);
    EXPECT_EQ(b->drawable.x, 2);
    EXPECT_EQ(b->drawable.width, 30);
    EXPECT_EQ(root->lastChild, b);
    s->ChangeBorderWidth(b, 7);
    EXPECT_EQ(b->borderWidth, 7);
    WindowRec *layer = nullptr;
    EXPECT_EQ(s->MarkOverlappedWindows(a, a, &layer), 0);
    EXPECT_EQ(layer, a);
    EXPECT_EQ(s->GetLayerWindow(a), child);
    EXPECT_EQ(s->ChangeSaveUnder(a, a), 0);
    EXPECT_EQ(a->exposed, nullptr);
    FreeAllResources();
}

TEST(Screen, FullSetWithoutSaveUnderReturnsAtOnce) {
    resourcesUp();
    XDESKSETget()->EarlyExpose = 1;
    ScreenPtr s = CreateScreens();
    deltaSaveUndersViewable = numSaveUndersViewable = 0;
    WindowRec *root = CreateWindow(1, 0, 0, 0, 100, 100, 0, 24, 1);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(s->ChangeSaveUnder(root, nullptr), 0);
    EXPECT_EQ(s->GetLayerWindow(root), nullptr);
    FreeAllResources();
}

}  // namespace
