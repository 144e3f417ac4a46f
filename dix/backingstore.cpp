/*
 * Tracks, window by window, which region counts as held in store and whether it is plain
 * background (virtual) or real contents. miInitializeBackingStore puts these procedures in the
 * screen's slots and wraps ChangeWindowAttributes and DestroyWindow, which create and free the
 * record at backStorage. Saving adds areas to the record, restoring cuts the areas to expose by
 * what is held, and translating refits the record after a move or resize. The saved region rests
 * in window coordinates; procedures that shift it to screen coordinates must shift it back before
 * they return.
 */
#include "dix/backingstore.h"

#include <stdlib.h>

#include "dix/expose.h"
#include "dix/winutil.h"

using namespace winutil;

int screenPrivateCount;

namespace {

// One index serves every screen's privates array; it stays negative while no index has been
// allocated.
int g_bsIndex = -1;

// The screen procedures that were installed before the wrappers; the wrappers call them through
// this record.
struct BSScreenRec {
    int (*changeWindowAttributes)(WindowPtr, uint32_t);
    int (*destroyWindow)(WindowPtr);
};

BackingStoreRec *bs(const WindowRec *w) { return (BackingStoreRec *)w->backStorage; }

// The test against the count matters after ResetScreenPrivates, which zeroes the count but leaves
// g_bsIndex as it was.
BSScreenRec *screenRecord(ScreenRec *s) {
    if (!s || g_bsIndex < 0 || !s->privates || g_bsIndex >= screenPrivateCount) return nullptr;
    return (BSScreenRec *)s->privates[g_bsIndex];
}

// Such a store holds just the obscured parts of the window, while one with a backing-store hint
// covers the whole window. Many branches below turn on this difference.
bool saveUnderOnly(const WindowRec *w) {
    return winFlag(w, WF_SAVE_UNDER_IN_EFFECT) && winFlag(w, WF_BACKING_STORE) == 0;
}

// Leaves the saved region alone; callers that drop the store empty it themselves.
void resetRecord(BackingStoreRec *b) {
    b->accepted = 0;
    b->backgroundState = 0;
    b->status = BsNone;
}

// Whether a pixmap for the window would stay below the allocation limit.
bool sizeFits(const WindowRec *w) {
    // Rounded up to whole bytes: 100 x 50 at depth 24 is 120000 bits, or 15000 bytes. The 64-bit
    // product keeps a large window from wrapping round to a small size. A limit of 0 or less
    // refuses every window.
    uint64_t bytes = ((uint64_t)w->drawable.width * w->drawable.height * w->drawable.depth + 7) / 8;
    return dPixAllocLimit > 0 && bytes < (uint64_t)dPixAllocLimit;
}

// The whole window in window coordinates, cut by its bounding and clip shapes.
void windowBox(WindowRec *w, RegionRec *r) {
    // Box coordinates are signed 16-bit, so a width of 40000 is cut to 32767 instead of turning
    // negative.
    BoxRec box = {0, 0, (int16_t)(w->drawable.width > 32767 ? 32767 : w->drawable.width),
                  (int16_t)(w->drawable.height > 32767 ? 32767 : w->drawable.height)};
    miRegionReset(r, &box);
    if (w->optional) {
        if (w->optional->boundingShape) miIntersect(r, r, w->optional->boundingShape);
        if (w->optional->clipShape) miIntersect(r, r, w->optional->clipShape);
    }
}

// Declared ahead because the calls form a circle: makeVirtual calls makeContents, which reaches
// makeVirtual again through miBSClearBackingStore.
void makeContents(WindowRec *w, const BoxRec *box);

}  // namespace

namespace {

// Records the window's present background as what the store shows. A status of BsVirtualDrawn
// survives. A parent-relative background depends on an ancestor and cannot be described by the
// recorded value, so the store goes straight on to contents.
void makeVirtual(WindowRec *w) {
    BackingStoreRec *b = bs(w);
    b->backgroundState = (uint8_t)winFlag(w, WF_BACKGROUND_STATE);
    b->background = w->background;
    if (b->status != BsVirtualDrawn) b->status = BsVirtual;
    if (b->backgroundState == BackgroundParentRelative) makeContents(w, nullptr);
}

// Moves the record to BsContents and clears the given box, or the whole window when box is null.
// The size is checked only while the record is not yet accepted; a window that is too large
// becomes BsRefused, and later calls return at once.
void makeContents(WindowRec *w, const BoxRec *box) {
    BackingStoreRec *b = bs(w);
    if (b->status == BsRefused) return;
    if (!b->accepted) {
        if (!sizeFits(w)) {
            b->status = BsRefused;
            return;
        }
        // Set before the clear below, because miBSClearBackingStore calls makeContents for a
        // record that is not accepted and would lead back here.
        b->accepted = 1;
    }
    bool wasVirtual = b->status == BsVirtual || b->status == BsVirtualDrawn;
    b->status = BsContents;
    uint32_t ownState = winFlag(w, WF_BACKGROUND_STATE), ownBg = w->background;
    // The clear looks at the window's own background, so the recorded one stands in for it during
    // the call. The window's values are put back at the end of the function.
    if (wasVirtual) {
        winSetFlag(w, WF_BACKGROUND_STATE, b->backgroundState);
        w->background = b->background;
    }
    BoxRec whole = {0, 0, (int16_t)w->drawable.width, (int16_t)w->drawable.height};
    if (!box) box = &whole;
    // An empty box must not reach the clear, where a width or height of 0 means "to the window's
    // edge".
    if (box->y2 > box->y1) {
        // Exposures are requested only if the store was not virtual: a virtual store held nothing
        // but background, so there is no drawing to ask for again.
        RegionPtr r = miBSClearBackingStore(w, box->x1, box->y1, box->x2 - box->x1, box->y2 - box->y1, !wasVirtual);
        if (r) {
            miSendExposures(w, r, w->drawable.x, w->drawable.y);
            miRegionDestroy(r);
        }
    }
    if (wasVirtual) {
        winSetFlag(w, WF_BACKGROUND_STATE, ownState);
        w->background = ownBg;
        b->backgroundState = 0;
    }
}

// The effective background: the nearest ancestor-or-self whose state is not parent-relative.
void effectiveBackground(WindowRec *w, uint32_t *state, uint32_t *value) {
    WindowRec *x = w;
    while (x->parent && winFlag(x, WF_BACKGROUND_STATE) == BackgroundParentRelative) x = x->parent;
    *state = winFlag(x, WF_BACKGROUND_STATE);
    *value = x->background;
}

// The value is compared only for pixel and pixmap backgrounds; for the other states a differing
// value does not count as a change.
bool backgroundChanged(const BackingStoreRec *b, uint32_t state, uint32_t value) {
    return b->backgroundState != state ||
           ((b->backgroundState == BackgroundPixel || b->backgroundState == BackgroundPixmap) &&
            b->background != value);
}

}  // namespace

// Clears the held part of a box given in window coordinates. With generate set, the result is that
// part in screen coordinates, and the caller must destroy it. Null means that nothing was held
// there, that generate was 0 or that memory ran short.
RegionPtr miBSClearBackingStore(WindowPtr w, int x, int y, int width, int height, int generate) {
    BackingStoreRec *b = bs(w);
    if (!b || b->status == BsNone || b->status == BsRefused) return nullptr;
    // A width of 0 reaches to the right edge: x = 10 in a window 100 wide gives 90. Height works
    // the same way.
    if (!width) width = w->drawable.width - x;
    if (!height) height = w->drawable.height - y;
    auto clamp = [](int v) { return (int16_t)(v < -32768 ? -32768 : v > 32767 ? 32767 : v); };
    BoxRec box = {clamp(x), clamp(y), clamp(x + width), clamp(y + height)};
    RegionPtr r = miRegionCreate(&box, 1);
    if (r == &miBrokenRegion) return nullptr;
    miIntersect(r, r, &b->saved);
    if (!miRegionNotEmpty(r)) {
        miRegionDestroy(r);
        return nullptr;
    }
    // Clearing the whole window leaves only background, so a store without contents is recorded as
    // virtual again. For the root the record is reset first, so even BsContents falls back to
    // virtual.
    if (x == 0 && y == 0 && width == w->drawable.width && height == w->drawable.height) {
        if (!w->parent) resetRecord(b);
        if (b->status != BsContents) makeVirtual(w);
    }
    uint32_t state, value;
    effectiveBackground(w, &state, &value);
    // A virtual record describes a single background. If the effective one now differs from it,
    // the store has to become contents.
    if (state != BackgroundNone && (b->status == BsContents || backgroundChanged(b, state, value)) &&
        !b->accepted)
        makeContents(w, nullptr);
    if (generate) {
        miTranslateRegion(r, w->drawable.x, w->drawable.y);
        return r;
    }
    miRegionDestroy(r);
    return nullptr;
}

namespace {

// Refits the store to the window's present size after a shift of dx, dy. A store that has outgrown
// the limit becomes refused. A save-under store keeps its shifted region cut to the window; any
// other store takes the whole window, whatever was saved before.
void resizeStore(WindowRec *w, int dx, int dy) {
    BackingStoreRec *b = bs(w);
    if (b->accepted && !sizeFits(w)) {
        b->status = BsRefused;
        b->accepted = 0;
    }
    miTranslateRegion(&b->saved, dx, dy);
    RegionRec box;
    miRegionInit(&box, nullptr, 0);
    windowBox(w, &box);
    if (saveUnderOnly(w)) miIntersect(&b->saved, &b->saved, &box);
    else miRegionCopy(&b->saved, &box);
    miRegionUninit(&box);
}

}  // namespace

// Called with the region, in screen coordinates, that is about to be covered. The region is
// shifted for the union and shifted back, so the caller gets it unchanged. When the window is no
// longer realized, the record is dropped unless the hint is 2 (Always in the X protocol).
void miBSSaveDoomedAreas(WindowPtr w, RegionPtr region, int, int) {
    BackingStoreRec *b = bs(w);
    if (!b) return;
    unsigned hint = winFlag(w, WF_BACKING_STORE);
    if (winFlag(w, WF_SAVE_UNDER_IN_EFFECT)) {
        if (!realized(w)) {
            b->viewable = (uint8_t)viewable(w);
            if (hint != 2) {
                miRegionEmpty(&b->saved);
                resetRecord(b);
                return;
            }
            // Gives a refused store another chance, as the window may have shrunk since.
            if (b->status == BsRefused) b->status = BsNone;
        }
        if (b->status == BsVirtual && b->backgroundState == 0) return;
        if (!miRegionNotEmpty(region)) return;
        miTranslateRegion(region, -w->drawable.x, -w->drawable.y);
        // Taken before the union, so that makeContents clears only within the old extents and not
        // beyond them. If nothing was held yet, the box is empty and only the status changes.
        BoxRec ext = b->saved.extents;
        miUnion(&b->saved, &b->saved, region);
        if (b->status != BsVirtual) {
            if (b->accepted) resizeStore(w, 0, 0);
            else makeContents(w, &ext);
        }
        miTranslateRegion(region, w->drawable.x, w->drawable.y);
        return;
    }
    // Without save-under the store already covers the whole window, so doomed areas add nothing
    // while it is realized.
    if (realized(w)) return;
    b->viewable = (uint8_t)viewable(w);
    if (hint != 2) {
        miRegionEmpty(&b->saved);
        resetRecord(b);
    }
}


// Returns what still has to be exposed, in screen coordinates. With contents, the argument itself
// is reduced and returned. In the virtual and newly viewable cases the result is normally a new
// region, so the caller must compare it with the argument to know whether there is a second region
// to destroy.
RegionPtr miBSRestoreAreas(WindowPtr w, RegionPtr region) {
    BackingStoreRec *b = bs(w);
    if (!b) return region;
    RegionPtr result = region;
    if (b->status == BsContents) {
        miTranslateRegion(&b->saved, w->drawable.x, w->drawable.y);
        RegionRec restored;
        miRegionInit(&restored, nullptr, 0);
        // A GL window gets nothing back from the store, so its whole region stays to be exposed.
        if (!glWindow(w)) miIntersect(&restored, region, &b->saved);
        if (miRegionNotEmpty(&restored)) {
            // Parts that come back into view are no longer obscured, so a save-under store gives
            // them up.
            if (saveUnderOnly(w)) miSubtract(&b->saved, &b->saved, region);
            miSubtract(region, region, &restored);
            if (miRegionNotEmpty(&b->saved)) {
                miTranslateRegion(&b->saved, -w->drawable.x, -w->drawable.y);
                if (winFlag(w, WF_SAVE_UNDER_IN_EFFECT)) resizeStore(w, 0, 0);
            } else {
                resetRecord(b);
            }
        } else {
            miTranslateRegion(&b->saved, -w->drawable.x, -w->drawable.y);
        }
        miRegionUninit(&restored);
    } else if (b->status == BsVirtual || b->status == BsVirtualDrawn) {
        miTranslateRegion(&b->saved, w->drawable.x, w->drawable.y);
        result = miRegionCreate(nullptr, 0);
        if (result == &miBrokenRegion) {
            result = region;  // memory is short: expose everything asked
        } else if (glWindow(w)) {
            miRegionCopy(result, region);
        } else if (backgroundChanged(b, winFlag(w, WF_BACKGROUND_STATE), w->background)) {
            // The background changed while the area was held, so the held part shows the old one.
            // It is exposed together with the requested region, and the new background is
            // recorded.
            makeVirtual(w);
            miUnion(result, region, &b->saved);
        } else {
            miSubtract(result, region, &b->saved);
        }
        if (saveUnderOnly(w)) miSubtract(&b->saved, &b->saved, region);
        miTranslateRegion(&b->saved, -w->drawable.x, -w->drawable.y);
    } else if (viewable(w) && !b->viewable && winFlag(w, WF_BACKING_STORE) != 2) {
        RegionRec box;
        miRegionInit(&box, nullptr, 0);
        windowBox(w, &box);
        if (saveUnderOnly(w)) {
            // clipList is in screen coordinates and is shifted only for the subtraction, which
            // leaves the obscured parts as the save-under store.
            miTranslateRegion(&w->clipList, -w->drawable.x, -w->drawable.y);
            miSubtract(&box, &box, &w->clipList);
            miTranslateRegion(&w->clipList, w->drawable.x, w->drawable.y);
        }
        miRegionCopy(&b->saved, &box);
        miRegionUninit(&box);
        makeVirtual(w);
        BoxRec whole = {w->drawable.x, w->drawable.y, (int16_t)(w->drawable.x + w->drawable.width),
                        (int16_t)(w->drawable.y + w->drawable.height)};
        result = miRegionCreate(&whole, 1);
        if (result == &miBrokenRegion) result = region;
    }
    // Remembered so that the next call can tell a window that has just become viewable from one
    // that already was.
    b->viewable = (uint8_t)viewable(w);
    return result;
}


// Takes the held parts out of region, which is in window coordinates like saved, so only what the
// store cannot supply is left to expose.
void miBSExposeCopy(WindowPtr w, DrawableRec *, void *, RegionPtr region, int, int, uint32_t) {
    BackingStoreRec *b = bs(w);
    if (!b || !region || !miRegionNotEmpty(region) || b->status == BsNone || b->status == BsRefused) return;
    RegionRec in;
    miRegionInit(&in, nullptr, 0);
    miIntersect(&in, region, &b->saved);
    miSubtract(region, region, &in);
    miRegionUninit(&in);
}


// Refits the store after the window moved by dx, dy or changed size. oldClip is the clip before
// the change, in screen coordinates; null means that no old contents carry over. Returns the newly
// held area to expose, in screen coordinates and owned by the caller, or null.
RegionPtr miBSTranslateBackingStore(WindowPtr w, int dx, int dy, RegionPtr oldClip, int, int) {
    BackingStoreRec *b = bs(w);
    if (!b || b->status == BsNone || b->status == BsRefused) return nullptr;
    if ((dx || dy) && b->status != BsContents) makeContents(w, nullptr);
    bool suOnly = saveUnderOnly(w);
    RegionRec oldSaved;
    miRegionInit(&oldSaved, nullptr, 0);
    if (suOnly) {
        if (!oldClip) miRegionEmpty(&b->saved);
    } else {
        // Kept for the comparison below, because resizeStore overwrites saved with the whole
        // window.
        miRegionCopy(&oldSaved, &b->saved);
    }
    resizeStore(w, dx, dy);
    auto clamp = [](int v) { return (int16_t)(v > 32767 ? 32767 : v); };
    BoxRec abs = {w->drawable.x, w->drawable.y, clamp(w->drawable.x + w->drawable.width),
                  clamp(w->drawable.y + w->drawable.height)};
    RegionRec area;
    miRegionInit(&area, &abs, 1);
    if (suOnly) miSubtract(&area, &area, &w->clipList);
    if (w->optional && (w->optional->boundingShape || w->optional->clipShape)) {
        miTranslateRegion(&area, -w->drawable.x, -w->drawable.y);
        if (w->optional->boundingShape) miIntersect(&area, &area, w->optional->boundingShape);
        if (w->optional->clipShape) miIntersect(&area, &area, w->optional->clipShape);
        miTranslateRegion(&area, w->drawable.x, w->drawable.y);
    }
    // Moved back to where the pixels were before the shift. Its intersection with the old clip is
    // what was visible and now belongs in the store; that part is then moved forward again and
    // saved.
    miTranslateRegion(&area, -dx, -dy);
    if (oldClip) {
        RegionRec doomed;
        miRegionInit(&doomed, nullptr, 0);
        miIntersect(&doomed, oldClip, &area);
        if (miRegionNotEmpty(&doomed)) {
            miTranslateRegion(&doomed, dx, dy);
            miBSSaveDoomedAreas(w, &doomed, dx, dy);
        }
        miRegionUninit(&doomed);
    }
    // Undoes the shift and goes to window coordinates in one step: with dx = 5 and the window at x
    // = 100, a left edge of 95 becomes 0.
    miTranslateRegion(&area, dx - w->drawable.x, dy - w->drawable.y);
    RegionRec ex;
    miRegionInit(&ex, nullptr, 0);
    RegionRec box;
    miRegionInit(&box, nullptr, 0);
    windowBox(w, &box);
    if (suOnly) {
        miSubtract(&ex, &area, &b->saved);
    } else if (oldClip) {
        miTranslateRegion(&oldSaved, dx, dy);
        // Only the growth is new: if the width goes from 100 to 150 without a shift, columns 100
        // to 149 remain.
        miSubtract(&ex, &b->saved, &oldSaved);
    } else {
        miRegionCopy(&ex, &box);
        miRegionEmpty(&b->saved);
    }
    RegionPtr exposed = nullptr;
    if (miRegionNotEmpty(&ex)) {
        // The clear works on the record's saved region, so the new part takes its place for the
        // call. These are plain struct copies that share their data, so ex must be taken back and
        // saved restored before either is released.
        RegionRec keep = b->saved;
        b->saved = ex;
        BoxRec e = ex.extents;
        RegionPtr r = miBSClearBackingStore(w, e.x1, e.y1, e.x2 - e.x1, e.y2 - e.y1, 0);
        if (r) miRegionDestroy(r);
        ex = b->saved;
        b->saved = keep;
        miTranslateRegion(&ex, w->drawable.x, w->drawable.y);
        exposed = miRegionCreate(nullptr, 0);
        if (exposed == &miBrokenRegion) exposed = nullptr;
        else miRegionCopy(exposed, &ex);
    }
    miRegionUninit(&ex);
    if (suOnly) miRegionCopy(&b->saved, &area);
    else miRegionCopy(&b->saved, &box);
    miRegionUninit(&box);
    miRegionUninit(&area);
    miRegionUninit(&oldSaved);
    return exposed;
}


// The wrapped procedure goes back into the slot for the call, and the wrapper is installed again
// afterwards. The store is freed only after the inner call, which can therefore still see the
// record.
int miBSDestroyWindow(WindowPtr w) {
    ScreenRec *s = screenOf(w);
    BSScreenRec *rec = screenRecord(s);
    int result = 1;
    if (rec) {
        s->DestroyWindow = rec->destroyWindow;
        if (s->DestroyWindow) result = s->DestroyWindow(w);
        miBSFree(w);
        s->DestroyWindow = miBSDestroyWindow;
    } else {
        miBSFree(w);
    }
    return result;
}


int miBSChangeWindowAttributes(WindowPtr w, uint32_t mask) {
    ScreenRec *s = screenOf(w);
    BSScreenRec *rec = screenRecord(s);
    if (!rec) return 1;
    s->ChangeWindowAttributes = rec->changeWindowAttributes;
    int result = s->ChangeWindowAttributes ? s->ChangeWindowAttributes(w, mask) : 1;
    // Bit 0x40 is the backing-store attribute in the X value mask. The inner call comes first, so
    // the flags tested here are the new ones.
    if (result && (mask & 0x40)) {
        if (winFlag(w, WF_BACKING_STORE) == 0 && !winFlag(w, WF_SAVE_UNDER_IN_EFFECT)) miBSFree(w);
        else if (!glWindow(w)) miBSAllocate(w);
    }
    s->ChangeWindowAttributes = miBSChangeWindowAttributes;
    return result;
}


// Adds one slot to every screen's array and returns its index, or -1 when memory runs out. Each
// screen takes its new block at once, so after a failure the screens already grown keep valid,
// merely longer arrays.
int AllocateScreenPrivateIndex(void) {
    int index = screenPrivateCount++;
    for (int i = 0; i < screenInfo.numScreens; i++) {
        ScreenRec *s = screenInfo.screens[i];
        if (!s) continue;
        uintptr_t *p = s->privates ? (uintptr_t *)realloc(s->privates, (size_t)screenPrivateCount * sizeof(uintptr_t))
                                   : (uintptr_t *)calloc((size_t)screenPrivateCount, sizeof(uintptr_t));
        if (!p) {
            screenPrivateCount--;
            return -1;
        }
        // realloc does not clear the added slot, and the install code frees whatever pointer it
        // finds there.
        p[index] = 0;
        s->privates = p;
    }
    return index;
}

void ResetScreenPrivates(void) { screenPrivateCount = 0; }

int miBackingStoreIndex(void) { return g_bsIndex; }

void miInitializeBackingStore(ScreenPtr s) {
    if (s->DestroyWindow == miBSDestroyWindow) return;  // installed already
    // A screen that already has an array uses the existing index; a new one is allocated only for
    // a screen without privates.
    if (!s->privates) g_bsIndex = AllocateScreenPrivateIndex();
    if (g_bsIndex < 0 || g_bsIndex >= screenPrivateCount) return;
    // Allocated before any slot is changed, so a failure leaves the screen's procedures as they
    // were.
    BSScreenRec *rec = (BSScreenRec *)calloc(1, sizeof(BSScreenRec));
    if (!rec) return;
    s->SaveDoomedAreas = miBSSaveDoomedAreas;
    s->RestoreAreas = miBSRestoreAreas;
    s->ExposeCopy = miBSExposeCopy;
    s->TranslateBackingStore = miBSTranslateBackingStore;
    s->ClearBackingStore = miBSClearBackingStore;
    rec->changeWindowAttributes = s->ChangeWindowAttributes;
    rec->destroyWindow = s->DestroyWindow;
    s->ChangeWindowAttributes = miBSChangeWindowAttributes;
    s->DestroyWindow = miBSDestroyWindow;
    free((void *)s->privates[g_bsIndex]);
    s->privates[g_bsIndex] = (uintptr_t)rec;
}

// The screen's procedure slots are not put back. Without the record, the destroy wrapper only
// frees the window's store, and the attribute wrapper just returns 1.
void miFreeBackingStore(ScreenPtr s) {
    if (s->privates && g_bsIndex >= 0 && g_bsIndex < screenPrivateCount) {
        free((void *)s->privates[g_bsIndex]);
        s->privates[g_bsIndex] = 0;
    }
}

void miBSFree(WindowPtr w) {
    BackingStoreRec *b = bs(w);
    if (!b) return;
    miRegionUninit(&b->saved);
    free(b);
    w->backStorage = nullptr;
}

// Creates the record if needed, then starts the store for a viewable window with hint 1 or for any
// window with hint 2. A window that has save-under alone stays at BsNone until an area is saved.
void miBSAllocate(WindowPtr w) {
    BackingStoreRec *b = bs(w);
    if (!b) {
        b = (BackingStoreRec *)calloc(1, sizeof(BackingStoreRec));
        if (!b) return;
        miRegionInit(&b->saved, nullptr, 0);
        b->status = BsNone;
        b->viewable = (uint8_t)viewable(w);
        w->backStorage = b;
    }
    unsigned hint = winFlag(w, WF_BACKING_STORE);
    if (b->status == BsNone && ((hint == 1 && viewable(w)) || hint == 2)) {
        windowBox(w, &b->saved);
        // Set first because makeVirtual preserves BsVirtualDrawn; otherwise the status would
        // become BsVirtual.
        if (viewable(w)) b->status = BsVirtualDrawn;
        makeVirtual(w);
        miSendExposures(w, &b->saved, 0, 0);
    } else if (b->status != BsNone && !viewable(w)) {
        miRegionEmpty(&b->saved);
        resetRecord(b);
    }
}

// The region belongs to the record, so the caller must not destroy it or use it after miBSFree.
RegionPtr miBSGetSavedRegion(WindowPtr w) { return bs(w) ? &bs(w)->saved : nullptr; }

void miBSClearBackingRegion(WindowPtr w, RegionPtr region) {
    if (!bs(w) || !region) return;
    const BoxRec *b = miRegionRects(region);
    for (int i = 0, n = miRegionNumRects(region); i < n; i++) {
        RegionPtr r = miBSClearBackingStore(w, b[i].x1, b[i].y1, b[i].x2 - b[i].x1, b[i].y2 - b[i].y1, 0);
        if (r) miRegionDestroy(r);
    }
}
