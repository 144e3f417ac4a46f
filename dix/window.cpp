// The window tree. Every walk over descendants follows the parent and sibling
// links instead of recursing, so a deep chain made by the peer cannot exhaust
// the engine thread's stack.
#include "dix/window.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "dix/display.h"
#include "dix/mapconfig.h"
#include "dix/property.h"
#include "dix/qrnreq.h"
#include "dix/resource.h"
#include "dix/sessionconfig.h"
#include "dix/adaptor.h"
#include "link/sio.h"
#include "link/xio.h"
#include "foundation/pack.h"
#include "foundation/qhash.h"
#include "foundation/trace.h"

// Builds, links, measures and frees the session's window records. CreateWindow puts a window on
// top of its siblings, derives its regions from the parent's, runs the screen hooks and registers
// the id; DeleteWindow undoes this for a whole subtree. Each region is cut from the parent's
// winSize, so a parent must be up to date before its children, and tree walks go parent first
// except when freeing. The parentless window sets _rootWindow and makes the frame map, so it has
// to exist before the frame functions are used. The later functions tell the local server about
// top-level windows and turn local ids back into records.
WindowRec *_rootWindow;
QHashTable *_wmWin;

namespace {


WindowRec *(*g_childHead)(WindowRec *);

int displayMode() { return xdt.display_mode; }

// Pre-order successor of x within the subtree of top (NULL at the end).
WindowRec *nextInSubtree(WindowRec *x, WindowRec *top) {
    // With children A (holding A1) and B under top, the order is A, A1, B: A1 has no next sibling,
    // so the loop climbs to A and takes B.
    if (x->firstChild) return x->firstChild;
    while (x != top && !x->nextSib) x = x->parent;
    // The climb stops at top even when top has siblings, so a walk never leaves the subtree.
    return x == top ? nullptr : x->nextSib;
}

// The frame entry points at the window, so it must go before the record that holds its key is
// freed. DeleteWindow needs this, and so does tvmAdjust when a window no longer needs a record.
void releaseWM(WindowRec *w) {
    if (!w->wm) return;
    if (w->wm->moveTimer && xdt.context) sioTimerKill(xdt.context, (int)w->wm->moveTimer);
    if (w->wm->frame && _wmWin) delQHash(_wmWin, w->wm->frame);
    free(w->wm);
    w->wm = nullptr;
}

void freeWindowResources(WindowRec *w) {
    // The local server frees a window's pictures with the window: no FreePicture. Those made
    // on the local root in place of the LeanX root stay with it, and are freed as pictures.
    for (PictureRec *p = w->pictures, *next; p; p = next) {
        // The link is read first because p is freed at the end of the loop body.
        next = p->next;
        if (p->onLocalRoot) {
            FreeResourceByType(p->id, RT_PICTURE, 0);
            continue;
        }
        FreeResourceByType(p->id, RT_PICTURE, 1);
        if (p->local) _remove_mapper(p->local);
        pictureFree(p);
    }
    w->pictures = nullptr;
    miRegionUninit(&w->clipList);
    miRegionUninit(&w->winSize);
    miRegionUninit(&w->borderClip);
    miRegionUninit(&w->borderSize);
    if (w->optional) {
        if (w->optional->boundingShape) miRegionDestroy(w->optional->boundingShape);
        if (w->optional->clipShape) miRegionDestroy(w->optional->clipShape);
        if (w->optional->inputShape) miRegionDestroy(w->optional->inputShape);
    }
    // The hook runs while the window is still linked to its parent and siblings; DeleteWindow
    // takes it out of the tree only afterwards.
    ScreenRec *s = w->drawable.pScreen;
    if (s && s->DestroyWindow) s->DestroyWindow(w);
    free(w->optional);
    w->optional = nullptr;
}

// Leaves w->parent set, so MoveWindowInStack can link the window in again at once. A missing
// neighbour means w was at that end of the list, and the parent's end pointer moves instead.
void unlink(WindowRec *w) {
    WindowRec *p = w->parent;
    if (w->prevSib) w->prevSib->nextSib = w->nextSib;
    else if (p) p->firstChild = w->nextSib;
    if (w->nextSib) w->nextSib->prevSib = w->prevSib;
    else if (p) p->lastChild = w->prevSib;
    w->nextSib = w->prevSib = nullptr;
}

void emptyRegion(RegionRec *r) { miRegionInit(r, nullptr, 0); }

}  // namespace

WindowRec *CreateWindow(uint32_t id, uint32_t parentId, int x, int y, unsigned width, unsigned height,
                        unsigned bw, int depth, int klass) {
    if (!id) return nullptr;  // id 0 would register nothing: the window would be lost
    WindowRec *parent = nullptr;
    if (parentId) {
        parent = (WindowRec *)LookupIDByType(parentId, RT_WINDOW);
        if (!parent) FatalError("CreateWindow(%x), BadWindow: parent=%x\n", id, parentId);
    }
    WindowRec *w = (WindowRec *)calloc(1, sizeof(WindowRec));
    if (!w) FatalError("CreateWindow(%x), BadAlloc\n", id);
    winSetFlag(w, WF_VISIBILITY, VisibilityNotViewable);
    winSetFlag(w, WF_WIN_GRAVITY, 1);
    if (parent && parent == _rootWindow) winSetFlag(w, WF_TOPLEVEL, 1);
    if (parent) {
        // The whole drawable is copied to inherit screen, type and depth; position, ids, class and
        // size are then overwritten.
        w->drawable = parent->drawable;
        // x and y name the outer corner, while the drawable holds the inside. With the parent at
        // 100, x 10 and a border of 2, the inside starts at 112 and originX is 12.
        w->drawable.x = (int16_t)(parent->drawable.x + x + (int)bw);
        w->drawable.y = (int16_t)(parent->drawable.y + y + (int)bw);
    } else {
        w->drawable.pScreen = screenInfo.screens[0];
        w->drawable.type = 0;
        w->drawable.bitsPerPixel = 24;
        w->drawable.depth = (uint8_t)depth;
        w->drawable.x = (int16_t)(x + (int)bw);
        w->drawable.y = (int16_t)(y + (int)bw);
    }
    w->drawable.id = id;
    w->drawable.local = 0;
    w->borderWidth = (uint16_t)bw;
    w->drawable.klass = (uint8_t)klass;
    w->drawable.width = (uint16_t)width;
    w->drawable.height = (uint16_t)height;
    // Depth 0 keeps the depth copied from the parent.
    if (depth) w->drawable.depth = (uint8_t)depth;
    w->originX = (int16_t)(x + (int)bw);
    w->originY = (int16_t)(y + (int)bw);
    emptyRegion(&w->borderClip);
    emptyRegion(&w->clipList);
    emptyRegion(&w->winSize);
    emptyRegion(&w->borderSize);
    if (parent) {
        w->parent = parent;
        w->nextSib = parent->firstChild;
        if (parent->firstChild) parent->firstChild->prevSib = w;
        else parent->lastChild = w;
        parent->firstChild = w;
        // Needs w->parent and the drawable's geometry in place, and must run before SetBorderSize,
        // which copies or unites winSize.
        SetWinSize(w);
        SetBorderSize(w);
    }
    ScreenRec *s = w->drawable.pScreen;
    if (!s) FatalError("CreateWindow(%x), BadAlloc\n", id);  // no screen: the session cannot hold windows
    if (s->CreateWindow && !s->CreateWindow(w)) FatalError("CreateWindow(%x), BadAlloc\n", id);
    if (s->PositionWindow) s->PositionWindow(w, w->drawable.x, w->drawable.y);
    uint32_t local = AddResource(id, RT_WINDOW, w);
    if (!local) return nullptr;  // refused: the window was already deleted through DeleteWindow
    w->drawable.local = local;
    if (!parent) {
        // Box corners are signed 16-bit, so a width of 40000 is held at 32767 instead of turning
        // negative.
        BoxRec box = {0, 0, (int16_t)std::min(width, 32767u), (int16_t)std::min(height, 32767u)};
        miRegionReset(&w->borderClip, &box);
        miRegionReset(&w->clipList, &box);
        miRegionReset(&w->winSize, &box);
        miRegionReset(&w->borderSize, &box);
        // The record came zeroed from calloc, so priv is set only if one of the calls above
        // attached it.
        if (w->priv) {
            miRegionReset(&w->priv->exposeClipList, &box);
            miRegionReset(&w->priv->exposeBorderClip, &box);
            w->priv->flags = (uint8_t)((w->priv->flags & ~3) | 3);
        }
        winSetFlag(w, WF_BACKGROUND_STATE, BackgroundPixel);
        w->background = 0;
        winSetFlag(w, WF_BORDER_IS_PIXEL, 1);
        // Gives FindWindowWithOptional an end point at the top of the tree;
        // CheckWindowOptionalNeed never drops a parentless window's record.
        MakeWindowOptional(w);
        _rootWindow = w;
        // The map is made only when there is none, so a later root reuses an existing one.
        if (!_wmWin && !(_wmWin = newQHash(nullptr))) FatalError("BadAlloc(_wmWin)\n");
    }
    return w;
}

uint32_t DeleteWindow(void *value) {
    WindowRec *w = (WindowRec *)value;
    if (w->parent) UnmapWindow(w, 0);
    // descendants, deepest first: post-order through the links
    WindowRec *x = w->firstChild;
    while (x) {
        while (x->firstChild) x = x->firstChild;
        // For children A (holding A1) and B of w, the order is A1, A, B. A1 has no sibling, so its
        // parent A follows, childless by then; after B the parent is w itself and the loop ends.
        WindowRec *next = x->nextSib ? x->nextSib : (x->parent != w ? x->parent : nullptr);
        if (x->drawable.local) FreeResource(x->drawable.id, RT_WINDOW);
        // outside mode 2 a top-level's local window lives under the local root: it does not go with ours
        if (x->drawable.local && winFlag(x, WF_TOPLEVEL)) qrnDestroyWindow(x->drawable.local);
        // Counted before the flag is cleared, because the test reads the flag.
        if (winFlag(x, WF_VIEWABLE) && winFlag(x, WF_SAVE_UNDER)) deltaSaveUndersViewable--;
        winSetFlag(x, WF_VIEWABLE, 0);
        if (winFlag(x, WF_REALIZED)) {
            // Cleared before the hook runs, so the hook sees a window that is no longer realized.
            winSetFlag(x, WF_REALIZED, 0);
            if (x->drawable.pScreen && x->drawable.pScreen->UnrealizeWindow) x->drawable.pScreen->UnrealizeWindow(x);
        }
        freeWindowResources(x);
        if (x->drawable.local) _remove_mapper(x->drawable.local);
        releaseWM(x);
        WindowRec *p = x->parent;
        // x is always the first child here, since the walk descends through firstChild and removes
        // siblings from the top. So only the parent's head and the next sibling's back link need
        // mending.
        p->firstChild = x->nextSib;
        if (x->nextSib) x->nextSib->prevSib = nullptr;
        else p->lastChild = nullptr;
        free(x);
        x = next;
    }
    freeWindowResources(w);
    unlink(w);
    uint32_t local = w->drawable.local;
    if (local) qrnDestroyWindow(local);
    releaseWM(w);
    if (w == _rootWindow) {
        sbCleanup();
        _rootWindow = nullptr;
    }
    free(w);
    return local;
}

namespace {
// The resource database passes the id as well.
uint32_t deleteWindowResource(void *value, uint32_t) { return DeleteWindow(value); }
}  // namespace

void RegisterWindowResourceType(void) { DeleteFuncs[RT_WINDOW & RC_TYPEMASK] = deleteWindowResource; }

// Puts w directly above newNext, or at the bottom when newNext is NULL. newNext must be another
// child of the same parent, never w itself. Returns the highest window whose place changed, which
// is where a caller has to start looking again at the stack.
WindowRec *MoveWindowInStack(WindowRec *w, WindowRec *newNext) {
    WindowRec *parent = w->parent, *oldNext = w->nextSib, *result = w;
    if (oldNext == newNext) return w;
    bool wasFirst = parent->firstChild == w, wasLast = parent->lastChild == w;
    if (newNext == parent->firstChild) {
        unlink(w);
        w->nextSib = parent->firstChild;
        parent->firstChild->prevSib = w;
        parent->firstChild = w;
    } else if (!newNext) {
        unlink(w);
        w->prevSib = parent->lastChild;
        if (parent->lastChild) parent->lastChild->nextSib = w;
        else parent->firstChild = w;
        parent->lastChild = w;
        // Everything below the old place moved up, so the old next sibling is now the highest one
        // affected.
        result = oldNext;
    } else {
        unlink(w);
        w->nextSib = newNext;
        w->prevSib = newNext->prevSib;
        if (newNext->prevSib) newNext->prevSib->nextSib = w;
        else parent->firstChild = w;
        newNext->prevSib = w;
        if (wasFirst) {
            result = oldNext;
        } else if (wasLast) {
            result = w;
        } else {
            result = w;  // whichever of the window and its old next sibling is higher now
            // With A, B, C, D from the top, moving B above D gives A, C, B, D and the scan returns
            // C. Moving C above B gives the same order but returns C as the moved window.
            for (WindowRec *c = parent->firstChild; c; c = c->nextSib) {
                if (c == w || c == oldNext) {
                    result = c;
                    break;
                }
            }
        }
    }
    ScreenRec *s = w->drawable.pScreen;
    if (s && s->RestackWindow) s->RestackWindow(w, oldNext);
    return result;
}

// The cases are X's window gravity values; dw and dh are the parent's change in size. When the
// parent grows by 40 in width, case 2 shifts x by 20 and case 3 by 40. Halves round toward zero,
// so a change of -3 shifts by -1. Case 10 keeps the old position, and any other value, 1 included,
// takes x and y as given.
void GravityTranslate(int x, int y, int oldx, int oldy, int dw, int dh, unsigned gravity, int *newx, int *newy) {
    switch (gravity) {
    case 2: *newx = x + dw / 2; *newy = y; break;
    case 3: *newx = x + dw; *newy = y; break;
    case 4: *newx = x; *newy = y + dh / 2; break;
    case 5: *newx = x + dw / 2; *newy = y + dh / 2; break;
    case 6: *newx = x + dw; *newy = y + dh / 2; break;
    case 7: *newx = x; *newy = y + dh; break;
    case 8: *newx = x + dw / 2; *newy = y + dh; break;
    case 9: *newx = x + dw; *newy = y + dh; break;
    case 10: *newx = oldx; *newy = oldy; break;
    default: *newx = x; *newy = y; break;
    }
}

void ClippedRegionFromBox(WindowRec *parent, RegionPtr region, int x, int y, int w, int h) {
    auto clamp16 = [](int v) { return std::max(-32768, std::min(v, 32767)); };
    // The sums are made in int and clamped before narrowing: x 32000 with width 2000 gives 34000,
    // which becomes 32767 and does not wrap.
    int x1 = clamp16(x), y1 = clamp16(y), x2 = clamp16(x + w), y2 = clamp16(y + h);
    // Outside mode 2 a child of the root skips this branch, so a top-level window is not cut to
    // the root's area.
    if (parent->parent || displayMode() == 2) {
        const BoxRec &e = parent->winSize.extents;
        x1 = std::max(x1, (int)e.x1);
        y1 = std::max(y1, (int)e.y1);
        x2 = std::min(x2, (int)e.x2);
        y2 = std::min(y2, (int)e.y2);
        // A box wholly outside the parent would come out inverted. With the parent spanning 0 to
        // 100 and the box 120 to 150, x1 is 120 and x2 is 100, so x2 is raised to 120 and the box
        // is empty.
        if (x2 < x1) x2 = x1;
        if (y2 < y1) y2 = y1;
        BoxRec b = {(int16_t)x1, (int16_t)y1, (int16_t)x2, (int16_t)y2};
        miRegionReset(region, &b);
        // The extents are only the bounding box; this cuts the result to the parent's real region
        // when that is shaped.
        miIntersect(region, region, &parent->winSize);
        return;
    }
    BoxRec b = {(int16_t)x1, (int16_t)y1, (int16_t)x2, (int16_t)y2};
    miRegionReset(region, &b);
}

// Reads the drawable's absolute position and the parent's winSize, so both must be current. A
// parentless window keeps the regions it was given at creation.
void SetWinSize(WindowRec *w) {
    if (!w->parent) return;
    ClippedRegionFromBox(w->parent, &w->winSize, w->drawable.x, w->drawable.y, w->drawable.width, w->drawable.height);
    WindowOptRec *o = w->optional;
    if (o && (o->boundingShape || o->clipShape)) {
        // Shapes are window-relative, so the region is moved to the window's origin for the
        // intersections and back afterwards.
        miTranslateRegion(&w->winSize, -w->drawable.x, -w->drawable.y);
        if (o->boundingShape) miIntersect(&w->winSize, &w->winSize, o->boundingShape);
        if (o->clipShape) miIntersect(&w->winSize, &w->winSize, o->clipShape);
        miTranslateRegion(&w->winSize, w->drawable.x, w->drawable.y);
    }
}

void SetBorderSize(WindowRec *w) {
    if (!w->parent) return;
    int bw = w->borderWidth;
    // With neither border nor clip shape, inside and outside are the same area. A clip shape
    // shrinks only the inside, so then the outer box is computed even at border width 0.
    if (!bw && !(w->optional && w->optional->clipShape)) {
        miRegionCopy(&w->borderSize, &w->winSize);
        return;
    }
    // An inside at 50 with width 100 and border 3 gives an outer box from 47 to 153.
    ClippedRegionFromBox(w->parent, &w->borderSize, w->drawable.x - bw, w->drawable.y - bw,
                         w->drawable.width + 2 * bw, w->drawable.height + 2 * bw);
    if (w->optional && w->optional->boundingShape) {
        miTranslateRegion(&w->borderSize, -w->drawable.x, -w->drawable.y);
        miIntersect(&w->borderSize, &w->borderSize, w->optional->boundingShape);
        miTranslateRegion(&w->borderSize, w->drawable.x, w->drawable.y);
        // Keeps the inside part of the border region after the cut by the bounding shape.
        miUnion(&w->borderSize, &w->borderSize, &w->winSize);
    }
}

// The deltas are not used: each position is derived afresh from the parent's position and the
// stored origin. The caller must have updated w itself first, and the parent-first order does the
// same for deeper levels.
void ResizeChildrenWinSize(WindowRec *w, int, int, int, int) {
    for (WindowRec *x = w->firstChild; x; x = nextInSubtree(x, w)) {
        x->drawable.x = (int16_t)(x->parent->drawable.x + x->originX);
        x->drawable.y = (int16_t)(x->parent->drawable.y + x->originY);
        SetWinSize(x);
        SetBorderSize(x);
        ScreenRec *s = x->drawable.pScreen;
        if (s && s->PositionWindow) s->PositionWindow(x, x->drawable.x, x->drawable.y);
    }
}

int MakeWindowOptional(WindowRec *w) {
    if (w->optional) return 1;
    w->optional = (WindowOptRec *)calloc(1, sizeof(WindowOptRec));
    return w->optional != nullptr;
}

// Frees only the record, not the shape regions in it, so these must be released or handed over
// before the call.
void DisposeWindowOptional(WindowRec *w) {
    free(w->optional);
    w->optional = nullptr;
}

void CheckWindowOptionalNeed(WindowRec *w) {
    WindowOptRec *o = w->optional;
    if (!o || !w->parent) return;
    // All three shapes are NULL at this point, so dropping the record loses no region.
    if (!o->otherEventMasks && !o->boundingShape && !o->clipShape && !o->inputShape) DisposeWindowOptional(w);
}

// The search starts at the parent, so w's own record is never the result.
WindowRec *FindWindowWithOptional(WindowRec *w) {
    for (WindowRec *p = w->parent; p; p = p->parent)
        if (p->optional) return p;
    return nullptr;
}

// Visits w and its descendants, parents first, but not w's siblings. A visit that returns anything
// but stop or walk-children skips the subtree below. The links are read after the visit, so it
// must not free the window it is given.
int TraverseTree(WindowRec *w, int (*visit)(WindowRec *, void *), void *data) {
    if (!w) return WT_NOMATCH;
    WindowRec *x = w;
    while (x) {
        int r = visit(x, data);
        if (r == WT_STOPWALKING) return WT_STOPWALKING;
        if (r == WT_WALKCHILDREN && x->firstChild) {
            x = x->firstChild;
            continue;
        }
        while (x != w && !x->nextSib) x = x->parent;
        x = x == w ? nullptr : x->nextSib;
    }
    return WT_NOMATCH;
}

int WalkTree(ScreenRec *, int (*visit)(WindowRec *, void *), void *data) {
    return TraverseTree(_rootWindow, visit, data);
}

void RegisterRealChildHeadProc(WindowRec *(*proc)(WindowRec *)) { g_childHead = proc; }
WindowRec *RealChildHead(WindowRec *w) { return g_childHead ? g_childHead(w) : nullptr; }

void tvmAdjust(WindowRec *w) {
    uint32_t mask = 0, values[2], ownMask = 0, overrideRedirect = 0;
    int mode = displayMode();
    bool handled = false;
    if (w->parent && w->parent == _rootWindow) {
        winSetFlag(w, WF_TOPLEVEL, 1);
        // In mode 2 top-level windows get no manager record and fall through to the branch that
        // releases one.
        if (mode != 2) {
            handled = true;
            if (!w->wm && !(w->wm = (WMRec *)calloc(1, sizeof(WMRec)))) FatalError("BadAlloc(tvmAdjust)\n");
            uint8_t atom[4];  // property data comes in the proxy's order
            packCARD32(atom, LX_ATOM_WM_DELETE_WINDOW);
            setProperty(w->drawable.local, LX_ATOM_WM_PROTOCOLS, atom, 4);
            if (mode == 0) w->wm->flags |= 1;
            mask |= 0x200;
            // Mode 0 forces override-redirect on every top-level; other modes follow the window's
            // own flag.
            overrideRedirect = (mode == 0 || winFlag(w, WF_OVERRIDE_REDIRECT)) ? 1 : 0;
            w->wm->clientX = w->wm->clientY = 0;
            ownMask = TVM_TOPLEVEL_MASK;
        }
    } else {
        winSetFlag(w, WF_TOPLEVEL, 0);
    }
    if (!handled) {
        releaseWM(w);
        if (w->parent && w->parent == _rootWindow) ownMask = TVM_ADAPTOR_TOPLEVEL_MASK;
    }
    if (!w->parent) {
        ownMask |= TVM_ROOT_MASK;
        if (XDESKSETget()->FullScreen) {
            mask |= 0x200;
            overrideRedirect = 1;
        }
    }
    uint32_t eventValue = 0;
    // Only a change in the session's own mask is sent, merged with w->eventMask. A change of
    // w->eventMask alone sends nothing from here.
    if (ownMask != w->ownEventMask) {
        w->ownEventMask = ownMask;
        mask |= 0x800;
        eventValue = ownMask | w->eventMask;
    }
    if (!mask) return;
    int n = 0;
    // X reads the values in ascending order of the mask bits, so override-redirect (0x200) must
    // come before the event mask (0x800).
    if (mask & 0x200) values[n++] = overrideRedirect;
    if (mask & 0x800) values[n++] = eventValue;
    xChangeWindowAttributes(w->drawable.local, mask, values, n);
}

int putWMWindow(uint32_t frame, WindowRec *w) {
    if (!_wmWin || !w || !w->wm) FatalError("dix/window: putWMWindow without its map or record\n");
    // A window has one frame at a time; without this the old frame id would still lead to the
    // window.
    if (w->wm->frame) delQHash(_wmWin, w->wm->frame);
    w->wm->frame = frame;
    return putQHash(_wmWin, frame, w);
}

WindowRec *getWMWindow(uint32_t frame) {
    if (!_wmWin) FatalError("dix/window: getWMWindow without its map\n");
    return (WindowRec *)getQHash(_wmWin, frame);
}

WindowRec *delWMWindow(uint32_t frame) {
    if (!_wmWin) FatalError("dix/window: delWMWindow without its map\n");
    if (!frame) return nullptr;
    return (WindowRec *)delQHash(_wmWin, frame);
}

void cleanWM(void) {
    if (_wmWin) cleanQHash(_wmWin);
}

WindowRec *tvmRoot(void) { return _rootWindow; }

DrawableRec *lxDrawableRecord(uint32_t id) {
    void *d = LookupIDByType(id, RT_WINDOW);
    if (!d) d = LookupIDByType(id, RT_PIXMAP);
    return (DrawableRec *)d;
}

// Accepts NULL. It neither unlinks the record from its window's list nor touches the resource
// database, so the caller does both where needed.
void pictureFree(PictureRec *p) {
    if (p && p->attrs) {
        free(p->attrs->filter);
        free(p->attrs->clip);
        free(p->attrs);
    }
    free(p);
}

// In mode 2 the session's root is a local window of its own; otherwise the local screen's root
// stands in. Returns 0 without a root window or a connection.
uint32_t tvmFakeRoot(void) {
    if (!_rootWindow) return 0;
    if (displayMode() == 2) return _rootWindow->drawable.local;
    return xio ? xioRoot(xio, 0) : 0;
}


int isToplevel(const WindowRec *w) { return w->parent && !w->parent->parent; }
// In mode 2 only the root counts as a top-level for the local server, since the session's windows
// all live inside it.
int isXToplevel(const WindowRec *w) { return displayMode() == 2 ? !w->parent : isToplevel(w); }
uint32_t TopWindowID(const WindowRec *w) { return w->wm && w->wm->frame ? w->wm->frame : w->drawable.id; }

// Matches a window's own local id or its frame's, among the root's direct children only.
WindowRec *ClientWinFromTopID(uint32_t local) {
    if (!_rootWindow) return nullptr;
    for (WindowRec *c = _rootWindow->firstChild; c; c = c->nextSib)
        if (c->drawable.local == local || (c->wm && c->wm->frame == local)) return c;
    return nullptr;
}

uint32_t ClientWinIDFromTopID(uint32_t local) {
    WindowRec *w = ClientWinFromTopID(local);
    return w ? w->drawable.id : 0;
}

int xTranslateCoords(uint32_t src, uint32_t dst, int *x, int *y) {
    XioRec *xc = xio;
    if (!xc) return 0;
    XioTranslateQuery q = {};
    q.src = src;
    q.dst = dst;
    // A NULL coordinate counts as 0. On failure the caller's values stay as they were.
    q.x = x ? *x : 0;
    q.y = y ? *y : 0;
    if (!xioTranslateCoordinates(xc, &q)) return 0;
    if (x) *x = q.x;
    if (y) *y = q.y;
    return 1;
}

uint32_t xToplevel(WindowRec *w) {
    return qrnToplevel(w->drawable.local);
}

// Asks the local server instead of reading the record. Any output may be NULL, and none is written
// when the call returns 0.
int xGeometry(WindowRec *w, int *x, int *y, int *width, int *height, int *border) {
    XioRec *xc = xio;
    if (!xc) return 0;
    XioGeometryQuery q = {};
    q.drawable = w->drawable.local;
    if (!xioGetGeometry(xc, &q)) return 0;
    if (x) *x = q.x;
    if (y) *y = q.y;
    if (width) *width = q.width;
    if (height) *height = q.height;
    if (border) *border = q.border_width;
    return 1;
}

void CheckCursorConfinement(void) {}
void WindowsRestructured(void) {}
