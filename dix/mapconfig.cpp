/*
 * Changes the window tree's flags and links, then drives the screen's hooks so that clip lists and
 * exposures follow. The shared order is to mark the affected windows, validate, handle exposures
 * and then run the post steps, with the save-under calls fitted around these. Mapping and
 * restacking go on to validation only when marking reports something. A screen may lack hooks: the
 * wrappers then do nothing, and the flags and links still change. ConfigureWindow reduces a
 * request to a move, a resize or a restack, while ReparentWindow unmaps, relinks and maps again.
 */
#include "dix/mapconfig.h"

#include <stdlib.h>

#include "dix/expose.h"
#include "dix/resource.h"
#include "dix/winutil.h"
#include "link/xio.h"
#include "foundation/trace.h"

using namespace winutil;

namespace {

ScreenRec *scr(WindowRec *w) { return screenOf(w); }

// Nonzero means windows were marked and validation is due. Without the hook it reports 0 and hands
// back w itself as the layer, so callers can go on using the layer.
int markOverlapped(WindowRec *w, WindowRec *first, WindowRec **layer) {
    ScreenRec *s = scr(w);
    if (s && s->MarkOverlappedWindows) return s->MarkOverlappedWindows(w, first, layer);
    if (layer) *layer = w;
    return 0;
}
void markWindow(WindowRec *w) {
    ScreenRec *s = w ? scr(w) : nullptr;
    if (s && s->MarkWindow) s->MarkWindow(w);
}
void validate(WindowRec *parent, WindowRec *first, int kind) {
    ScreenRec *s = parent ? scr(parent) : nullptr;
    if (s && s->ValidateTree) s->ValidateTree(parent, first, kind);
}
void handleExposures(WindowRec *parent) {
    ScreenRec *s = parent ? scr(parent) : nullptr;
    if (s && s->HandleExposures) s->HandleExposures(parent);
}
void postValidate(WindowRec *w, WindowRec *parent, WindowRec *child, int kind) {
    ScreenRec *s = scr(w);
    if (s && s->PostValidateTree) s->PostValidateTree(parent, child, kind);
}
// Gives 0 unless bEarlyExpose is on and the screen has the hook; callers take 0 to mean that
// postChangeSaveUnder must not run.
int changeSaveUnder(WindowRec *layer, WindowRec *first) {
    ScreenRec *s = scr(layer);
    return bEarlyExpose && s && s->ChangeSaveUnder ? s->ChangeSaveUnder(layer, first) : 0;
}
void postChangeSaveUnder(WindowRec *layer, WindowRec *first) {
    ScreenRec *s = scr(layer);
    if (s && s->PostChangeSaveUnder) s->PostChangeSaveUnder(layer, first);
}

void realizeTree(WindowRec *top) {
    for (WindowRec *x = top; x;) {
        // An unmapped window keeps its whole subtree off the screen. Mapped flags further down
        // stay as they are and take effect once this window is mapped.
        if (!mapped(x)) {
            x = skipSubtree(x, top);
            continue;
        }
        winSetFlag(x, WF_REALIZED, 1);
        if (winFlag(x, WF_SAVE_UNDER)) deltaSaveUndersViewable++;
        // Class 1 is InputOutput. An input-only window is realized but not viewable, so MapWindow
        // stops before marking anything for it.
        winSetFlag(x, WF_VIEWABLE, x->drawable.klass == 1);
        ScreenRec *s = scr(x);
        if (s && s->RealizeWindow) s->RealizeWindow(x);
        x = nextInSubtree(x, top);
    }
}

void unrealizeTree(WindowRec *top, int fromConfigure) {
    for (WindowRec *x = top; x;) {
        // realizeTree does not go below an unmapped window, so an unrealized one has nothing
        // realized under it and the subtree is skipped.
        if (!realized(x)) {
            x = skipSubtree(x, top);
            continue;
        }
        winSetFlag(x, WF_REALIZED, 0);
        winSetFlag(x, WF_VISIBILITY, VisibilityNotViewable);
        if (x->priv) x->priv->flags = (uint8_t)(x->priv->flags | 3);
        ScreenRec *s = scr(x);
        if (s && s->UnrealizeWindow) s->UnrealizeWindow(x);
        if (viewable(x)) {
            if (winFlag(x, WF_SAVE_UNDER)) deltaSaveUndersViewable--;
            winSetFlag(x, WF_VIEWABLE, 0);
            // The clip list is handed over before MarkUnrealizedWindow runs, because that hook may
            // empty it and the doomed areas would then be lost.
            if (x->backStorage && s && s->SaveDoomedAreas) s->SaveDoomedAreas(x, &x->clipList, 0, 0);
            if (s && s->MarkUnrealizedWindow) s->MarkUnrealizedWindow(x, top, fromConfigure);
        }
        x = nextInSubtree(x, top);
    }
}

void configureRefused(const char *format, uint32_t id) {
    if (__trace__ & TRACE_ERROR) _debug(format, id);
}

// Whether the sibling comes before the window, walking from the first child.
bool siblingAbove(WindowRec *w, WindowRec *sib) {
    // The first child is the top of the stack, so whichever of the two the walk meets first is the
    // upper one.
    for (WindowRec *c = w->parent->firstChild; c; c = c->nextSib) {
        if (c == sib) return true;
        if (c == w) return false;
    }
    return false;
}

BoxRec makeBox(int x, int y, int width, int height) {
    // Boxes hold 16-bit coordinates, so the edges saturate instead of wrapping: x 32000 with width
    // 1000 gives 33000, stored as 32767. A wrapped edge would turn the box inside out.
    auto clamp = [](int v) { return (int16_t)(v < -32768 ? -32768 : v > 32767 ? 32767 : v); };
    return {clamp(x), clamp(y), clamp(x + width), clamp(y + height)};
}

// The right and bottom edges are exclusive, so boxes that merely touch do not meet: x ranges 0 to
// 10 and 10 to 20 give false.
bool boxesMeet(const BoxRec &a, const BoxRec &b) {
    return a.x1 < b.x2 && b.x1 < a.x2 && a.y1 < b.y2 && b.y1 < a.y2;
}

// The shape region of a window whose outer box is box, inside corner at (x, y).
void shapeAt(WindowRec *w, const BoxRec &box, int x, int y, RegionRec *r) {
    miRegionReset(r, &box);
    if (w->optional && w->optional->boundingShape) {
        // The bounding shape is stored relative to the inside corner, so the region is shifted to
        // that origin, cut by the shape and shifted back.
        miTranslateRegion(r, -x, -y);
        miIntersect(r, r, w->optional->boundingShape);
        miTranslateRegion(r, x, y);
    }
}

bool overlaps(WindowRec *w, const BoxRec &box, WindowRec *sib) {
    BoxRec sbox = outerBox(sib);
    // The cheap box test settles most of the work; regions are built only when the boxes meet and
    // at least one of the windows has a shape.
    if (!boxesMeet(box, sbox)) return false;
    bool shaped = (w->optional && w->optional->boundingShape) || (sib->optional && sib->optional->boundingShape);
    if (!shaped) return true;
    RegionRec a, b;
    miRegionInit(&a, nullptr, 0);
    miRegionInit(&b, nullptr, 0);
    shapeAt(w, box, box.x1 + w->borderWidth, box.y1 + w->borderWidth, &a);
    shapeAt(sib, sbox, sib->drawable.x, sib->drawable.y, &b);
    miIntersect(&a, &a, &b);
    bool meet = miRegionNotEmpty(&a);
    miRegionUninit(&a);
    miRegionUninit(&b);
    return meet;
}

// Walks prevSib, towards the top, and skips unmapped siblings because they cover nothing. The box
// is the proposed one, not the window's present place.
bool anyAboveOverlaps(WindowRec *w, const BoxRec &box) {
    for (WindowRec *s = w->prevSib; s; s = s->prevSib)
        if (mapped(s) && overlaps(w, box, s)) return true;
    return false;
}

bool overlapsAnyBelow(WindowRec *w, const BoxRec &box) {
    for (WindowRec *s = w->nextSib; s; s = s->nextSib)
        if (mapped(s) && overlaps(w, box, s)) return true;
    return false;
}

// Tests against the region the sibling occupies now, border included; partial overlap counts the
// same as full containment.
bool siblingMeets(WindowRec *sib, const BoxRec &box) { return miRectIn(&sib->borderSize, &box) != miRectOut; }

void restack(WindowRec *w, WindowRec *next) {
    // The links change even for a window that is not viewable; the rest only repairs clipping,
    // which such a window does not need.
    WindowRec *firstChange = MoveWindowInStack(w, next);
    if (!viewable(w)) return;
    WindowRec *layer = w;
    int marked = markOverlapped(w, firstChange, &layer);
    // When another window stands for the layer, revalidation has to start from that one, among the
    // children of its parent.
    if (layer != w) firstChange = layer;
    int save = changeSaveUnder(layer, firstChange);
    if (marked) {
        validate(layer->parent, firstChange, ValidateOther);
        handleExposures(layer->parent);
    }
    if (save) postChangeSaveUnder(layer, firstChange);
    if (marked) postValidate(w, layer->parent, firstChange, ValidateOther);
}

}  // namespace

// Mapping a window that is already mapped does nothing. A child goes through marking and
// validation with its siblings; the root has none, so it is realized and exposed directly.
int MapWindow(WindowRec *w) {
    if (!w || mapped(w)) return 0;
    ScreenRec *s = scr(w);
    if (w->parent) {
        winSetFlag(w, WF_MAPPED, 1);
        // Under an unrealized parent only the mapped flag is kept. The realizeTree call that later
        // realizes the parent picks this window up.
        if (!realized(w->parent)) return 0;
        realizeTree(w);
        if (!viewable(w)) return 0;
        WindowRec *layer = w;
        int marked = markOverlapped(w, w, &layer);
        int save = changeSaveUnder(layer, w->nextSib);
        if (marked) {
            validate(layer->parent, layer, ValidateMap);
            handleExposures(layer->parent);
        }
        if (save) postChangeSaveUnder(layer, w->nextSib);
        if (marked) postValidate(w, layer->parent, layer, ValidateMap);
        return 0;
    }
    winSetFlag(w, WF_MAPPED, 1);
    winSetFlag(w, WF_REALIZED, 1);
    winSetFlag(w, WF_VIEWABLE, w->drawable.klass == 1);
    if (s && s->RealizeWindow) s->RealizeWindow(w);
    if (s && s->ClipNotify) s->ClipNotify(w, 0, 0);
    if (s && s->PostValidateTree) s->PostValidateTree(nullptr, w, ValidateMap);
    if (s && s->WindowExposures) {
        // The hook gets a scratch copy, so whatever it does to its region leaves the window's clip
        // list intact.
        RegionRec copy;
        miRegionInit(&copy, nullptr, 0);
        miRegionCopy(&copy, &w->clipList);
        s->WindowExposures(w, &copy, nullptr);
        miRegionUninit(&copy);
    }
    return 0;
}

// With fromConfigure set, marking, validation and exposures are left to the caller, while flags,
// unrealizing and save-unders are still handled here.
int UnmapWindow(WindowRec *w, int fromConfigure) {
    if (!w) return 0;
    if (!mapped(w) || !w->parent) {
        winSetFlag(w, WF_MAPPED, 0);
        winSetFlag(w, WF_CONFIGURED_MAPPED, 0);
        return 0;
    }
    // Both states are read up front because unrealizeTree clears the flags that the later steps
    // depend on.
    bool wasViewable = viewable(w), wasRealized = realized(w);
    WindowRec *layer = w, *next = w->nextSib;
    if (wasViewable && !fromConfigure) {
        // A validation record left from earlier marking is freed along with its region, since the
        // marker stored next overwrites the only pointer used here to reach it.
        if (ValidateRec *v = mark(w)) {
            if (v->before.borderVisible) miRegionDestroy(v->before.borderVisible);
            free(v);
        }
        w->valdata = UnmapValData;
        markOverlapped(w, next, &layer);
        // The parent is marked as well, because it may gain the area that the window gives up.
        markWindow(layer->parent);
    }
    winSetFlag(w, WF_MAPPED, 0);
    winSetFlag(w, WF_CONFIGURED_MAPPED, 0);
    if (wasRealized) unrealizeTree(w, fromConfigure);
    if (wasViewable) {
        if (!fromConfigure) {
            validate(layer->parent, w, ValidateUnmap);
            handleExposures(layer->parent);
        }
        if (changeSaveUnder(layer, next)) postChangeSaveUnder(layer, next);
        winSetFlag(w, WF_SAVE_UNDER_IN_EFFECT, 0);
        if (!fromConfigure) postValidate(w, layer->parent, w, ValidateUnmap);
    }
    // without a validation pass (the light set) the marker stays behind
    if (w->valdata == UnmapValData) w->valdata = nullptr;
    return 0;
}

// Sets the flags of all unmapped children first and validates once at the end, starting from the
// topmost child that changed, instead of running a pass per child.
void MapSubwindows(WindowRec *parent) {
    if (!parent) return;
    WindowRec *firstMapped = nullptr;
    int marked = 0;
    bool checkSaveUnders = false;
    for (WindowRec *c = parent->firstChild; c; c = c->nextSib) {
        if (mapped(c)) continue;
        winSetFlag(c, WF_MAPPED, 1);
        if (!firstMapped) firstMapped = c;
        if (realized(parent)) {
            realizeTree(c);
            if (viewable(c)) {
                marked |= markOverlapped(c, c, nullptr);
                if (bEarlyExpose) checkSaveUnders = true;
            }
        }
    }
    if (!firstMapped) return;
    ScreenRec *s = scr(parent);
    WindowRec *layer = s && s->GetLayerWindow ? s->GetLayerWindow(parent) : parent->firstChild;
    // Nothing is marked when the parent is unrealized or no newly mapped child is viewable, so
    // there is no clipping to redo.
    if (!marked) return;
    int save = 0;
    WindowRec *saveAt = nullptr;
    if (checkSaveUnders) {
        for (WindowRec *c = parent->firstChild; c; c = c->nextSib) {
            int r = changeSaveUnder(c, c->nextSib);
            // Keeps the first child whose save-under state changed; the post step starts from the
            // sibling below it.
            if (r && !save) saveAt = c;
            save |= r;
        }
    }
    validate(parent, firstMapped, ValidateMap);
    handleExposures(parent);
    if (save && layer) postChangeSaveUnder(layer, saveAt ? saveAt->nextSib : nullptr);
    postValidate(parent, parent, firstMapped, ValidateMap);
}

// Works from the bottom child up, putting the unmap marker on each viewable child, and then lets a
// single validation pass deal with them together.
void UnmapSubwindows(WindowRec *parent) {
    if (!parent || !parent->firstChild) return;
    bool parentViewable = viewable(parent);
    bool noted = false;
    for (WindowRec *c = parent->lastChild; c; c = c->prevSib) {
        if (!mapped(c)) continue;
        if (viewable(c)) {
            if (ValidateRec *v = mark(c)) {
                if (v->before.borderVisible) miRegionDestroy(v->before.borderVisible);
                free(v);
            }
            c->valdata = UnmapValData;
            noted = true;
        }
        winSetFlag(c, WF_MAPPED, 0);
        if (realized(c)) unrealizeTree(c, 0);
        if (parentViewable) {
            winSetFlag(c, WF_SAVE_UNDER_IN_EFFECT, 0);
            ScreenRec *s = scr(c);
            if (c->backStorage && s && s->SaveDoomedAreas) s->SaveDoomedAreas(c, &c->clipList, 0, 0);
        }
    }
    if (parentViewable) {
        if (noted) {
            markWindow(parent);
            validate(parent, parent->firstChild, ValidateUnmap);
            handleExposures(parent);
        }
        WindowRec *layer = parent->firstChild;
        if (layer && changeSaveUnder(layer, layer)) postChangeSaveUnder(layer, layer);
        postValidate(parent, parent, parent->firstChild, ValidateUnmap);
    }
    // Validation normally consumes the markers. Any left over are cleared, since UnmapValData is
    // not a real record and must not be taken for one later.
    for (WindowRec *c = parent->firstChild; c; c = c->nextSib)
        if (c->valdata == UnmapValData) c->valdata = nullptr;
}

// Returning w->nextSib means "stay where you are", which ConfigureWindow uses to detect requests
// without effect. An only child gets NULL, which is also its present next sibling.
WindowRec *WhereDoIGoInTheStack(WindowRec *w, WindowRec *sib, int x, int y, int width, int height, int mode) {
    WindowRec *parent = w->parent;
    if (!parent || (parent->firstChild == w && parent->lastChild == w)) return nullptr;
    WindowRec *first = parent->firstChild;
    BoxRec box = makeBox(x, y, width, height);
    // The conditional modes depend on one window covering another, which an unmapped window cannot
    // do, so the order stays as it is.
    if (mode >= StackTopIf && mode <= StackOpposite && (!mapped(w) || (sib && !mapped(sib)))) return w->nextSib;
    switch (mode) {
    case StackAbove:
        if (sib) return sib;
        return w == first ? w->nextSib : first;
    case StackBelow:
        // A window cannot be its own next sibling. With the order A, w, B, placing w below A
        // yields B, which is where it already stands.
        if (sib) return sib->nextSib != w ? sib->nextSib : w->nextSib;
        return nullptr;
    case StackTopIf:
        if (sib) return siblingAbove(w, sib) && siblingMeets(sib, box) ? first : w->nextSib;
        return anyAboveOverlaps(w, box) ? first : w->nextSib;
    case StackBottomIf:
        if (sib) return !siblingAbove(w, sib) && siblingMeets(sib, box) ? nullptr : w->nextSib;
        return overlapsAnyBelow(w, box) ? nullptr : w->nextSib;
    case StackOpposite:
        if (sib) {
            if (!siblingMeets(sib, box)) return w->nextSib;
            return siblingAbove(w, sib) ? first : nullptr;
        }
        // Raising wins over lowering: a window that is partly covered goes to the top even if it
        // also covers others, and it sinks only when nothing above overlaps it.
        if (anyAboveOverlaps(w, box)) return first;
        if (overlapsAnyBelow(w, box)) return nullptr;
        return w->nextSib;
    default:
        ErrorF("Internal error in ConfigureWindow, smode == %d\n", mode);
        return w->nextSib;
    }
}

void ConfigureWindow(uint32_t id, uint32_t mask, int x, int y, unsigned width, unsigned height, unsigned border,
                     uint32_t sibling, int stackMode) {
    WindowRec *w = (WindowRec *)LookupIDByType(id, RT_WINDOW);
    if (!w || ((mask & CWSibling) && !(mask & CWStackMode))) return;
    WindowRec *parent = w->parent;
    unsigned curW = w->drawable.width, curH = w->drawable.height, curBw = w->borderWidth;
    // Requests give the outer corner relative to the parent's inside. With the parent at 100, the
    // window's inside at 115 and a border of 5, curX is 10.
    int curX = parent ? w->drawable.x - parent->drawable.x - (int)curBw : w->drawable.x;
    int curY = parent ? w->drawable.y - parent->drawable.y - (int)curBw : w->drawable.y;
    enum { Move, Resize, Restack } action = Restack;
    int nx = (mask & CWX) ? x : curX, ny = (mask & CWY) ? y : curY;
    unsigned nw = (mask & CWWidth) ? width : curW, nh = (mask & CWHeight) ? height : curH;
    // Any width or height bit makes this a resize, even together with a position; a position alone
    // is a move. The zero check thus runs only for resizes.
    if ((mask & (CWX | CWY)) && !(mask & (CWWidth | CWHeight))) {
        action = Move;
    } else if (mask & (CWX | CWY | CWWidth | CWHeight)) {
        action = Resize;
        if (!nw || !nh) {
            if (__trace__ & TRACE_ERROR) _debug("ConfigureWindow: BadValue (width or height of zero)\n");
            return;
        }
    }
    unsigned bw = curBw;
    WindowRec *sib = nullptr;
    int smode = 0;
    // The four geometry bits are done, so this takes the rest from the lowest up: 0x70 gives 0x10,
    // 0x20, then 0x40. An unknown bit drops the request before anything has changed.
    for (uint32_t rest = mask & ~0x0Fu; rest; rest &= rest - 1) {
        uint32_t bit = rest & (~rest + 1);
        switch (bit) {
        case CWBorderWidth:
            bw = border;
            break;
        case CWSibling:
            sib = (WindowRec *)LookupIDByType(sibling, RT_WINDOW);
            if (!sib) {
                configureRefused("ConfigureWindow: BadWindow (0x%x does not exist)\n", sibling);
                return;
            }
            if (sib->parent != parent) {
                configureRefused("ConfigureWindow: BadMatch (0x%x is not sibling)\n", sibling);
                return;
            }
            if (sib == w) {
                configureRefused("ConfigureWindow: BadMatch (0x%x is self)\n", sibling);
                return;
            }
            break;
        case CWStackMode:
            smode = stackMode;
            break;
        default:
            return;
        }
    }
    if (!parent) return;  // the root is never reconfigured
    // Stacking is judged at the requested geometry, in screen coordinates and with both borders:
    // width 100 with border 5 tests a box 110 wide.
    WindowRec *next = (mask & CWStackMode)
                          ? WhereDoIGoInTheStack(w, sib, parent->drawable.x + nx, parent->drawable.y + ny,
                                                 (int)nw + 2 * (int)bw, (int)nh + 2 * (int)bw, smode)
                          : w->nextSib;
    // A resize to the present size is downgraded, so that the test for requests without effect
    // below can apply to it.
    if (action == Resize && nw == curW && nh == curH) {
        if (mask & (CWX | CWY)) action = Move;
        else if (mask & (CWBorderWidth | CWStackMode)) action = Restack;
        else return;
    }
    // Only fields named in the mask are compared; when none of them differs, no hook runs and
    // nothing is exposed.
    if (action != Resize) {
        bool same = (!(mask & CWX) || nx == curX) && (!(mask & CWY) || ny == curY) &&
                    (!(mask & CWBorderWidth) || bw == curBw) && (!(mask & CWStackMode) || next == w->nextSib);
        if (same) return;
    }
    ScreenRec *s = scr(w);
    if (mask & CWBorderWidth) {
        if (action == Restack) {
            // MoveWindow takes no border width, so the record must carry the new one before the
            // call. The outer corner stays put and the inside shifts.
            w->borderWidth = (uint16_t)bw;
            if (s && s->MoveWindow) s->MoveWindow(w, nx, ny, next, ValidateOther);
            return;
        }
        // The inside corner does not move here, for example x from 10 to 7 while the border grows
        // from 2 to 5: both sums are 12. Only the border needs work, and the stacking follows
        // separately.
        if (action == Move && curX + (int)curBw == nx + (int)bw && curY + (int)curBw == ny + (int)bw) {
            if (s && s->ChangeBorderWidth) s->ChangeBorderWidth(w, bw);
            if (mask & CWStackMode) restack(w, next);
            return;
        }
        w->borderWidth = (uint16_t)bw;
    }
    if (action == Move) {
        // ValidateMove stands for a pure change of position; a new border width alters the
        // window's extent too, so ValidateOther is passed.
        if (s && s->MoveWindow) s->MoveWindow(w, nx, ny, next, (mask & CWBorderWidth) ? ValidateOther : ValidateMove);
        return;
    }
    if (action == Resize) {
        if (s && s->ResizeWindow) s->ResizeWindow(w, nx, ny, nw, nh, next);
        return;
    }
    if (mask & CWStackMode) restack(w, next);
}

int ReparentWindow(WindowRec *w, WindowRec *newParent, int x, int y) {
    if (!w || !newParent) return 3;
    if (!w->parent) return 8;
    // Climbs from the new parent to the root; meeting w on the way would make the tree a loop.
    for (WindowRec *p = newParent; p; p = p->parent)
        if (p == w) return 8;
    // The last step that can refuse, placed before the first change so that a failure leaves the
    // window mapped and linked as it was.
    if (!MakeWindowOptional(w)) return 11;
    bool wasMapped = mapped(w);
    // Done while the window still hangs under the old parent, so that the exposures fall to the
    // windows it leaves.
    if (wasMapped) UnmapWindow(w, 0);
    WindowRec *oldParent = w->parent;
    if (w->prevSib) w->prevSib->nextSib = w->nextSib;
    else oldParent->firstChild = w->nextSib;
    if (w->nextSib) w->nextSib->prevSib = w->prevSib;
    else oldParent->lastChild = w->prevSib;
    w->parent = newParent;
    // The window enters as the top child. Unlinking was finished first, so this also works when
    // the old and new parent are the same.
    w->prevSib = nullptr;
    w->nextSib = newParent->firstChild;
    if (newParent->firstChild) newParent->firstChild->prevSib = w;
    else newParent->lastChild = w;
    newParent->firstChild = w;
    // The origin is the inside corner within the parent: x 10 with border 2 gives 12, and under a
    // parent at 100 the drawable lands at 112. The size regions below build on these values.
    w->originX = (int16_t)(x + w->borderWidth);
    w->originY = (int16_t)(y + w->borderWidth);
    w->drawable.x = (int16_t)(newParent->drawable.x + w->originX);
    w->drawable.y = (int16_t)(newParent->drawable.y + w->originY);
    SetWinSize(w);
    SetBorderSize(w);
    ScreenRec *s = scr(w);
    if (s && s->ReparentWindow) s->ReparentWindow(w, oldParent);
    if (s && s->PositionWindow) s->PositionWindow(w, w->drawable.x, w->drawable.y);
    // The size has not changed, hence the zero deltas; the call carries the new absolute position
    // down to the descendants.
    ResizeChildrenWinSize(w, 0, 0, 0, 0);
    CheckWindowOptionalNeed(w);
    tvmAdjust(w);
    if (wasMapped) MapWindow(w);
    return 0;
}

int setRootSize(uint32_t localRoot, int width, int height) {
    WindowRec *root = _rootWindow;
    if (!root || root->parent || !xio || !xio->info || width < 0 || height < 0) return 0;
    XioScreen *sc = nullptr;
    for (int i = 0; i < xio->info->n_screens; i++)
        if (xio->info->screens[i].root == localRoot) sc = &xio->info->screens[i];
    if (!sc) return 0;
    sc->width = width;
    sc->height = height;
    bool wasViewable = viewable(root);
    // Marking comes before the regions are replaced, because borderVisible has to be computed from
    // the old borderClip and winSize.
    if (wasViewable) {
        for (WindowRec *c = root->firstChild; c; c = c->nextSib) markOverlapped(c, c, nullptr);
        markWindow(root);
        if (ValidateRec *v = mark(root)) {
            if (hasBorder(root)) {
                RegionPtr bv = miRegionCreate(nullptr, 1);
                if (bv) miSubtract(bv, &root->borderClip, &root->winSize);
                v->before.borderVisible = bv;
            }
            v->before.resized = 1;
        }
    }
    BoxRec box = {0, 0, (int16_t)width, (int16_t)height};
    miRegionReset(&root->winSize, &box);
    miRegionReset(&root->borderSize, &box);
    miRegionReset(&root->borderClip, &box);
    root->drawable.width = (uint16_t)width;
    root->drawable.height = (uint16_t)height;
    // The old clip list belongs to the old size, so it is invalidated instead of being adjusted.
    miRegionBreak(&root->clipList);
    ResizeChildrenWinSize(root, 0, 0, 0, 0);
    if (wasViewable) {
        WindowRec *first = root->firstChild ? root->firstChild : root;
        WindowRec *layer = nullptr;
        markOverlapped(first, first, &layer);
        if (!layer) layer = first;
        int su = changeSaveUnder(layer, first);
        // A NULL first child asks for validation of the children from the top of the stack.
        validate(root, nullptr, ValidateOther);
        if (su) postChangeSaveUnder(layer, first);
        handleExposures(root);
        postValidate(root, root, nullptr, ValidateOther);
    }
    return 1;
}
