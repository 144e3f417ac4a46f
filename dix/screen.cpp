// The screen's two procedure sets.
#include "dix/screen.h"

#include <stdlib.h>

#include <vector>

#include "dix/backingstore.h"
#include "dix/expose.h"
#include "dix/sessionconfig.h"
#include "dix/validate.h"
#include "dix/window.h"

ScreenInfo screenInfo;
// This start value and the next hold only until qrnCreateScreen reads the session configuration.
int bEarlyExpose = 1;
long dPixAllocLimit = 536870911;
// Change in the number of viewable save-under windows that has not been counted yet;
// miChangeSaveUnder adds it to the total and clears it.
int deltaSaveUndersViewable;
int numSaveUndersViewable;

namespace {

// Attaches the private clip record with two empty regions and the not-viewable state; 0 means
// there was no memory for it.
int createWindow(WindowPtr w) {
    w->exposed = nullptr;
    WindowPrivateRec *p = (WindowPrivateRec *)calloc(1, sizeof(WindowPrivateRec));
    if (!p) return 0;
    miRegionInit(&p->exposeClipList, nullptr, 0);
    miRegionInit(&p->exposeBorderClip, nullptr, 0);
    p->flags = 3;
    w->priv = p;
    return 1;
}

// Frees the list of exposed regions and the private record. Both pointers are cleared, so a second
// call finds nothing to free.
int destroyWindow(WindowPtr w) {
    for (ExposedRec *e = w->exposed; e;) {
        ExposedRec *next = e->next;
        miRegionUninit(&e->region);
        free(e);
        e = next;
    }
    w->exposed = nullptr;
    if (w->priv) {
        miRegionUninit(&w->priv->exposeClipList);
        miRegionUninit(&w->priv->exposeBorderClip);
        free(w->priv);
        w->priv = nullptr;
    }
    return 1;
}

int returnsOne(WindowPtr) { return 1; }
int positionWindow(WindowPtr, int, int) { return 1; }
int changeWindowAttributes(WindowPtr, uint32_t) { return 1; }
int lightValidateTree(WindowPtr, WindowPtr, int) { return 1; }
void noExposures(WindowPtr, RegionPtr, RegionPtr) {}
void noPaint(WindowPtr, RegionPtr, int) {}
void noMark(WindowPtr) {}
// Reports that nothing was marked and names the window itself as the layer, so a caller that reads
// layer still gets a valid pointer.
int lightMarkOverlapped(WindowPtr w, WindowPtr, WindowPtr *layer) {
    if (layer) *layer = w;
    return 0;
}
int lightChangeSaveUnder(WindowPtr, WindowPtr) { return 0; }
void lightPostChangeSaveUnder(WindowPtr, WindowPtr) {}
void noHandleExposures(WindowPtr) {}
void noReparent(WindowPtr, WindowPtr) {}
void lightChangeBorderWidth(WindowPtr w, unsigned width) { w->borderWidth = (uint16_t)width; }
void noMarkUnrealized(WindowPtr, WindowPtr, int) {}

// The origin lies inside the border: x = 10 with a border of 2 gives originX 12, and under a
// parent at 100 drawable.x becomes 112. Needs a parent, which is why the callers return early for
// the root.
void placeWindow(WindowPtr w, int x, int y) {
    w->originX = (int16_t)(x + w->borderWidth);
    w->originY = (int16_t)(y + w->borderWidth);
    w->drawable.x = (int16_t)(w->parent->drawable.x + w->originX);
    w->drawable.y = (int16_t)(w->parent->drawable.y + w->originY);
}

void lightMove(WindowPtr w, int x, int y, WindowPtr next, int) {
    if (!w->parent) return;
    placeWindow(w, x, y);
    MoveWindowInStack(w, next);
    ResizeChildrenWinSize(w, 0, 0, 0, 0);
}

// The new position and size are stored before the children are updated, so that step works from
// the final geometry.
void lightResize(WindowPtr w, int x, int y, unsigned width, unsigned height, WindowPtr next) {
    if (!w->parent) return;
    placeWindow(w, x, y);
    w->drawable.width = (uint16_t)width;
    w->drawable.height = (uint16_t)height;
    ResizeChildrenWinSize(w, 0, 0, 0, 0);
    MoveWindowInStack(w, next);
}

bool viewable(const WindowRec *w) { return winFlag(w, WF_VIEWABLE) != 0; }

// Marks save-under-in-effect on a window whose border size meets the covered region.
int evaluate(WindowRec *w, RegionRec *covered) {
    // The event masks selected through the optional record count as well as the window's own.
    uint32_t masks = w->eventMask | (w->optional ? w->optional->otherEventMasks : 0);
    if (viewable(w) && (masks & 0x8000) && miRegionNotEmpty(&w->borderSize) &&
        miRectIn(covered, &w->borderSize.extents) != miRectOut) {
        if (!winFlag(w, WF_SAVE_UNDER_IN_EFFECT)) {
            winSetFlag(w, WF_SAVE_UNDER_IN_EFFECT, 1);
            if (w->drawable.pScreen && w->drawable.pScreen->ChangeWindowAttributes)
                w->drawable.pScreen->ChangeWindowAttributes(w, 0x40);
        }
        // Turning the flag on notifies the screen at once. Turning it off, below, only returns 1,
        // and the notification is left to miPostChangeSaveUnder.
        return 0;
    }
    if (winFlag(w, WF_SAVE_UNDER_IN_EFFECT)) {
        winSetFlag(w, WF_SAVE_UNDER_IN_EFFECT, 0);
        return 1;
    }
    return 0;
}

// The save-under check, walked with an explicit stack so that tree depth cannot
// exhaust the engine thread's stack.
struct CheckFrame {
    WindowRec *parent;
    WindowRec *child;
    // Union of the border areas of the save-under windows met so far at this level; evaluate tests
    // the frame's parent against it.
    RegionRec *covered;
    // Set when covered is this frame's own copy, to be destroyed when the frame is popped.
    bool ownsCovered;
};

// Visits first and its later siblings with their subtrees, children before their parent, and
// finally parent itself. The result is 1 if at least one window lost its save-under state.
int checkSubtree(WindowRec *parent, WindowRec *first, RegionRec *covered) {
    int res = 0;
    std::vector<CheckFrame> stack;
    // Siblings ahead of the starting child are not evaluated again, but their save-under areas
    // still count. With children A (save-under) and B and a start at B, B is tested against A's
    // area.
    auto push = [&](WindowRec *p, WindowRec *from, RegionRec *cov, bool owns) {
        for (WindowRec *c = p->firstChild; c && c != from; c = c->nextSib)
            if (viewable(c) && winFlag(c, WF_SAVE_UNDER)) miUnion(cov, cov, &c->borderSize);
        stack.push_back({p, from, cov, owns});
    };
    push(parent, first, covered, false);
    while (!stack.empty()) {
        CheckFrame &f = stack.back();
        WindowRec *c = f.child;
        if (!c) {
            res |= evaluate(f.parent, f.covered);
            // Copied because pop_back destroys the frame that f refers to.
            CheckFrame done = f;
            stack.pop_back();
            if (done.ownsCovered) miRegionDestroy(done.covered);
            if (!stack.empty()) {
                CheckFrame &up = stack.back();
                WindowRec *finished = done.parent;
                // A window's own area is added only after it has been evaluated, so it is not
                // tested against itself but does cover the siblings that follow.
                if (winFlag(finished, WF_SAVE_UNDER)) miUnion(up.covered, up.covered, &finished->borderSize);
                up.child = finished->nextSib;
            }
            continue;
        }
        if (!viewable(c)) {
            f.child = c->nextSib;
            continue;
        }
        RegionRec *cov = f.covered;
        bool owns = false;
        // A window with children gets a copy, so that save-under areas inside it do not reach its
        // siblings. A childless window can share the region because nothing is added before its
        // evaluation.
        if (c->firstChild) {
            cov = miRegionCreate(nullptr, 0);
            miRegionCopy(cov, f.covered);
            owns = true;
        }
        // push may reallocate the stack, so f must not be used after this call.
        push(c, c->firstChild, cov, owns);
    }
    return res;
}

}  // namespace

// Brings the save-under state up to date around w and returns nonzero if a window lost it. The
// pending count is applied before the parent test, so a call for the root still records it.
int miChangeSaveUnder(WindowPtr w, WindowPtr first) {
    if (!numSaveUndersViewable && !deltaSaveUndersViewable) return 0;
    numSaveUndersViewable += deltaSaveUndersViewable;
    deltaSaveUndersViewable = 0;
    if (!w->parent) return 0;
    RegionRec covered;
    miRegionInit(&covered, nullptr, 0);
    // If w has no save-under of its own, nothing above or at w needs a new test, and the walk
    // starts with the sibling below it.
    int res = checkSubtree(w->parent, winFlag(w, WF_SAVE_UNDER) ? first : w->nextSib, &covered);
    miRegionUninit(&covered);
    return res;
}

// Second half of miChangeSaveUnder: notifies the screen about windows that still hold backing
// storage though neither save-under nor backing store asks for it.
void miPostChangeSaveUnder(WindowPtr w, WindowPtr first) {
    if (!w->parent) return;
    auto release = [](WindowRec *x) {
        if (!winFlag(x, WF_SAVE_UNDER_IN_EFFECT) && !winFlag(x, WF_BACKING_STORE) && x->backStorage &&
            x->drawable.pScreen && x->drawable.pScreen->ChangeWindowAttributes)
            x->drawable.pScreen->ChangeWindowAttributes(x, 0x40);
    };
    release(w->parent);
    // pre-order over first and its following siblings, through the links
    for (WindowRec *top = first; top; top = top->nextSib) {
        WindowRec *x = top;
        for (;;) {
            release(x);
            if (x->firstChild) {
                x = x->firstChild;
                continue;
            }
            while (x != top && !x->nextSib) x = x->parent;
            // Reaching top again means its subtree is finished; without this test the walk would
            // run on into top's siblings, which the outer loop visits.
            if (x == top) break;
            x = x->nextSib;
        }
    }
}

WindowPtr miGetLayerWindow(WindowPtr w) { return w->firstChild; }

// Expects screens[0] and the count to have been cleared by CreateScreens, since it overwrites the
// one and increments the other. The configuration is read before the slots are filled because
// EarlyExpose picks the procedure set.
ScreenPtr qrnCreateScreen(void) {
    ScreenPtr s = (ScreenPtr)calloc(1, sizeof(ScreenRec));
    if (!s) return nullptr;
    screenInfo.screens[0] = s;
    screenInfo.numScreens++;
    dPixAllocLimit = XDESKSETget()->PixmapAllocationLimit;
    bEarlyExpose = XDESKSETget()->EarlyExpose;

    // The slots up to SetShape are the same for both sets. Those assigned nowhere in this function
    // stay null from calloc unless miInitializeBackingStore fills them.
    s->CreateWindow = createWindow;
    s->DestroyWindow = destroyWindow;
    s->PositionWindow = positionWindow;
    s->ChangeWindowAttributes = changeWindowAttributes;
    s->RealizeWindow = returnsOne;
    s->UnrealizeWindow = returnsOne;
    s->PaintWindowBackground = noPaint;
    s->PaintWindowBorder = noPaint;
    s->GetLayerWindow = miGetLayerWindow;
    s->ReparentWindow = noReparent;
    s->CopyWindow = miCopyWindow;
    s->SetShape = miSetShape;
    if (bEarlyExpose) {
        s->ValidateTree = mmValidateTree;
        s->WindowExposures = miWindowExposures;
        s->MarkWindow = miMarkWindow;
        s->MarkOverlappedWindows = miMarkOverlappedWindows;
        s->ChangeSaveUnder = miChangeSaveUnder;
        s->PostChangeSaveUnder = miPostChangeSaveUnder;
        s->MoveWindow = miMoveWindow;
        s->ResizeWindow = qrnSlideAndSizeWindow;
        s->HandleExposures = miHandleValidateExposures;
        s->ChangeBorderWidth = miChangeBorderWidth;
        s->MarkUnrealizedWindow = qrnMarkUnrealizedWindow;
        miInitializeBackingStore(s);
    } else {
        s->ValidateTree = lightValidateTree;
        s->WindowExposures = noExposures;
        s->MarkWindow = noMark;
        s->MarkOverlappedWindows = lightMarkOverlapped;
        s->ChangeSaveUnder = lightChangeSaveUnder;
        s->PostChangeSaveUnder = lightPostChangeSaveUnder;
        s->MoveWindow = lightMove;
        s->ResizeWindow = lightResize;
        s->HandleExposures = noHandleExposures;
        s->ChangeBorderWidth = lightChangeBorderWidth;
        s->MarkUnrealizedWindow = noMarkUnrealized;
    }
    return s;
}

ScreenPtr CreateScreens(void) {
    // the previous session's screen has no windows left: release it instead of leaking it
    if (ScreenPtr old = screenInfo.screens[0]) {
        // Has to run while the old screen and its privates still exist.
        miFreeBackingStore(old);
        free(old->privates);
        free(old);
    }
    // Cleared before the allocation, so a failure leaves a null screen and not a pointer to freed
    // memory.
    screenInfo.screens[0] = nullptr;
    screenInfo.numScreens = 0;
    return qrnCreateScreen();
}
