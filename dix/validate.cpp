// Clip validation with two clip sets. Every walk over a subtree follows the
// parent and sibling links or keeps its own stack of frames, so the depth of
// the tree, which the peer chooses, never reaches the C stack.
#include "dix/validate.h"

#include <stdlib.h>

#include <vector>

#include "dix/mapconfig.h"
#include "dix/winutil.h"
#include "mi/shaped.h"

using namespace winutil;

namespace {

// How one validation pass treats the exposure clip set.
struct Pass {
    // When set, top-level windows get their whole borderSize as exposure universe, and the
    // parent's exposure clip becomes its plain winSize.
    bool shortcut;   // top-level windows clip neither each other nor the root
    // When set, only borderClip and clipList are computed, and the second universe of a frame
    // stays empty.
    bool stackOnly;  // the exposure clip set is left alone
    // For windows that glWindow accepts, exposures are then taken from the stacking set instead of
    // the exposure set.
    bool reduce;     // "ReduceWinExposure"
};

void emptyRegion(RegionRec *r) {
    // Uninit comes first so that storage the region owns is released. The fresh init also turns a
    // broken region back into a valid empty one.
    miRegionUninit(r);
    miRegionInit(r, nullptr, 0);
}

// A region of its own, or NULL when memory is short (never the shared broken one).
RegionRec *newRegion() {
    RegionRec *r = miRegionCreate(nullptr, 0);
    return r == &miBrokenRegion ? nullptr : r;
}

// Reads the before view and starts the after view with empty regions.
void beginAfter(ValidateRec *v, RegionPtr *borderVisible, int *resized) {
    // Both before fields are saved first, because before and after are views of one record and
    // writing the after regions may overwrite them.
    RegionPtr bv = v->before.borderVisible;
    int rs = v->before.resized;
    miRegionInit(&v->after.exposed, nullptr, 0);
    miRegionInit(&v->after.borderExposed, nullptr, 0);
    // A caller that passes borderVisible takes over the region and must destroy it. Otherwise it
    // is destroyed here, since nothing else would still point to it.
    if (borderVisible) *borderVisible = bv;
    else if (bv) miRegionDestroy(bv);
    if (resized) *resized = rs;
}

void clipNotify(WindowRec *w, int dx, int dy) {
    ScreenRec *s = screenOf(w);
    if (s && s->ClipNotify) s->ClipNotify(w, dx, dy);
}

void saveDoomed(WindowRec *w, RegionRec *r, int dx, int dy) {
    ScreenRec *s = screenOf(w);
    if (s && s->SaveDoomedAreas) s->SaveDoomedAreas(w, r, dx, dy);
}

bool stacksAbove(const WindowRec *a, const WindowRec *b) {
    // This compares positions, not stacking: true when a's corner comes first in y-then-x order. A
    // corner at (50,10) comes before one at (0,20). Callers use it to append boxes in roughly the
    // order regions are sorted in, which leaves miRegionValidate less to do.
    return a->drawable.y < b->drawable.y || (a->drawable.y == b->drawable.y && a->drawable.x < b->drawable.x);
}

// The stacking visibility lives in the low two bits of flags and the other bits are kept. With
// flags 0xFD and v 2, the result is 0xFC | 2 = 0xFE.
void setStackVisibility(WindowRec *w, int v) { w->priv->flags = (uint8_t)((w->priv->flags & ~3) | (v & 3)); }
int stackVisibility(const WindowRec *w) { return w->priv->flags & 3; }

void moveRegions(WindowRec *w, int dx, int dy, bool stacking, bool exposure) {
    if (stacking) {
        miTranslateRegion(&w->borderClip, dx, dy);
        miTranslateRegion(&w->clipList, dx, dy);
    }
    if (exposure) {
        miTranslateRegion(exposeBorder(w), dx, dy);
        miTranslateRegion(exposeClip(w), dx, dy);
    }
}

// The fast path of a move that leaves the visibilities unchanged: translate only.
void fastMove(const Pass &p, WindowRec *w, int dx, int dy) {
    // Descendants move with the window, so one translation by the same dx, dy serves the whole
    // subtree. Branches that are not viewable are skipped whole.
    for (WindowRec *x = w; x;) {
        if (!viewable(x)) {
            x = skipSubtree(x, w);
            continue;
        }
        bool obscured = (int)winFlag(x, WF_VISIBILITY) == 2;
        // A window whose WF_VISIBILITY is 2 keeps its stacking regions as they are and gets no
        // clip notification. Its exposure regions still move unless the pass is stackOnly.
        moveRegions(x, dx, dy, !obscured, !p.stackOnly);
        if (!obscured) clipNotify(x, dx, dy);
        if (ValidateRec *v = mark(x)) {
            // Even with nothing exposed, the record must switch to its after view, since later
            // steps read it that way. This also frees a leftover borderVisible.
            beginAfter(v, nullptr, nullptr);
            // A parent-relative border is drawn in alignment with the parent, so moved border
            // pixels no longer match. The whole visible border is reported as exposed.
            if (parentRelativeBorder(x)) {
                RegionRec *from = (p.stackOnly || (p.reduce && glWindow(x))) ? &x->borderClip : exposeBorder(x);
                miSubtract(&v->after.borderExposed, from, &x->winSize);
            }
        }
        x = nextInSubtree(x, w);
    }
}

// One level of the walk in computeClips. Frames are copied bitwise, so region storage passes to
// the newest copy and must be released through exactly one of them. The field child is the next
// child to visit, and overlap tells whether the children's boxes overlap, which decides when they
// are subtracted from the universes.
struct ClipFrame {
    WindowRec *w;
    RegionRec u1, u2;  // universes: stacking, exposure (unused when stackOnly)
    int dx, dy, resized;
    WindowRec *child;
    int overlap;
    RegionRec childUnion;
};

// Whether the window's border reaches past the 16-bit coordinates with its corner at x, y:
// its regions were cut there, so a move cannot just translate them.
bool pastShorts(const WindowRec *w, int x, int y) {
    // The sums are done in int so they cannot wrap. With x 32700, width 100 and no border, the
    // right edge is 32800, which is over 32767, so the result is true.
    int bw = w->borderWidth;
    return x - bw < -32768 || y - bw < -32768 || x + (int)w->drawable.width + bw > 32767 ||
           y + (int)w->drawable.height + bw > 32767;
}

// Steps before the children; 1 when the window's children are still to be visited.
int clipsBegin(const Pass &p, ClipFrame &f, int kind) {
    // Returns -1 when the fast move has finished the whole subtree, so clipsEnd must not run.
    // Returns 0 when no children need a visit but clipsEnd is still due. On entry the universes
    // are already cut to the window's borderSize.
    WindowRec *w = f.w;
    ValidateRec *v = w->valdata;
    int oldVis = (int)winFlag(w, WF_VISIBILITY), oldStack = stackVisibility(w);
    // Visibility is judged before the universes are cut to winSize further down, so a covered
    // border counts as well.
    int newStack = miWindowVisibility((&f.u1), w);
    int newVis = p.stackOnly ? newStack : miWindowVisibility((&f.u2), w);
    setStackVisibility(w, newStack);
    winSetFlag(w, WF_VISIBILITY, (uint32_t)newVis);
    // The old corner is in the before view, so the offsets have to be taken before beginAfter or
    // fastMove restarts the record.
    f.dx = w->drawable.x - v->before.oldAbsCornerX;
    f.dy = w->drawable.y - v->before.oldAbsCornerY;
    switch (kind) {
    case ValidateMove:
        // Equal visibility proves an unchanged clip shape only for 0 (all visible) and 2 (nothing
        // visible). A partly covered window can stay at 1 while a different part of it is covered,
        // so it takes the full path. Both the old and the new position must fit in 16 bits.
        if (oldVis == newVis && oldStack == newStack && (oldVis == 0 || oldVis == 2) &&
            (oldStack == 0 || oldStack == 2) && !pastShorts(w, v->before.oldAbsCornerX, v->before.oldAbsCornerY) &&
            !pastShorts(w, w->drawable.x, w->drawable.y)) {
            fastMove(p, w, f.dx, f.dy);
            return -1;
        }
        // fall through
    case ValidateOther:
        // The old clips are carried to the new position, so that subtracting them later leaves
        // only area without usable contents. If a window moves by 10 and its clip keeps its shape,
        // the shifted old clip equals the new one and nothing is exposed.
        if (f.dx || f.dy) moveRegions(w, f.dx, f.dy, true, !p.stackOnly);
        break;
    case ValidateRebuild:
        // With the old clips emptied, the new-minus-old subtraction in clipsEnd yields the entire
        // new clip as exposed.
        emptyRegion(&w->borderClip);
        emptyRegion(&w->clipList);
        if (!p.stackOnly) {
            emptyRegion(exposeBorder(w));
            emptyRegion(exposeClip(w));
        }
        break;
    default:
        break;
    }
    RegionPtr bv = nullptr;
    beginAfter(v, &bv, &f.resized);
    // In a stackOnly pass this aliases the stacking universe, so the border code below serves both
    // cases.
    RegionRec *u2 = p.stackOnly ? &f.u1 : &f.u2;
    if (hasBorder(w)) {
        RegionRec scratch;
        miRegionInit(&scratch, nullptr, 0);
        // Scratch becomes the border area that is visible now but was not before. A borderVisible
        // handed over by a resize or border change takes precedence over the old border clip, as
        // it names the part of the old border that is still good.
        miSubtract(&scratch, u2, bv ? bv : (p.stackOnly ? &w->borderClip : exposeBorder(w)));
        if (parentRelativeBorder(w) && (f.dx || f.dy))
            miSubtract(&v->after.borderExposed, (p.reduce && glWindow(w)) ? (&f.u1) : u2, &w->winSize);
        else
            miSubtract(&v->after.borderExposed, &scratch, &w->winSize);
        miRegionUninit(&scratch);
        // The border clip must be copied before the universe is cut to winSize: it covers border
        // and inside, while the rest of the work deals with the inside only.
        miRegionCopy(&w->borderClip, (&f.u1));
        miIntersect((&f.u1), (&f.u1), &w->winSize);
        if (!p.stackOnly) {
            miRegionCopy(exposeBorder(w), (&f.u2));
            miIntersect((&f.u2), (&f.u2), &w->winSize);
        }
    } else {
        miRegionCopy(&w->borderClip, (&f.u1));
        if (!p.stackOnly) miRegionCopy(exposeBorder(w), (&f.u2));
    }
    // beginAfter passed ownership of this region here, and this is its last use.
    if (bv) miRegionDestroy(bv);
    f.child = nullptr;
    f.overlap = 0;
    miRegionInit(&f.childUnion, nullptr, 0);
    // Here child is null, overlap is 0 and childUnion is empty, so clipsEnd subtracts nothing and
    // the clip list becomes the whole universe.
    if (!w->firstChild || !mapped(w)) return 0;
    // The walk direction is only a matter of cost: appending boxes in nearly sorted order makes
    // the validation below cheaper.
    if (stacksAbove(w->firstChild, w->lastChild)) {
        for (WindowRec *c = w->firstChild; c; c = c->nextSib)
            if (viewable(c)) miRegionAppend(&f.childUnion, &c->borderSize);
    } else {
        for (WindowRec *c = w->lastChild; c; c = c->prevSib)
            if (viewable(c)) miRegionAppend(&f.childUnion, &c->borderSize);
    }
    // Appended boxes do not form a proper region until this call. It also reports overlap. Without
    // overlap the children cannot hide each other, so one subtraction of the union at the end
    // replaces one per child.
    miRegionValidate(&f.childUnion, &f.overlap);
    f.child = w->firstChild;
    return 1;
}

// Steps after the children.
void clipsEnd(const Pass &p, ClipFrame &f) {
    WindowRec *w = f.w;
    ValidateRec *v = w->valdata;
    // With overlapping children, computeClips has already subtracted each viewable child as it
    // passed it. Otherwise the whole union is taken out here in one go.
    if (f.child == nullptr && !f.overlap) {
        miSubtract((&f.u1), (&f.u1), &f.childUnion);
        if (!p.stackOnly) miSubtract((&f.u2), (&f.u2), &f.childUnion);
    }
    miRegionUninit(&f.childUnion);
    // Exposed is new clip minus old clip, so this has to happen before the swap below replaces the
    // old clip.
    if (p.stackOnly || (p.reduce && glWindow(w)))
        miSubtract(&v->after.exposed, (&f.u1), &w->clipList);
    else
        miSubtract(&v->after.exposed, (&f.u2), exposeClip(w));
    // Area that was in the old clip but not in the new one is about to lose its pixels, so it is
    // offered to the backing store. After a resize this is skipped, and the callers that set
    // resized hand the old clip to TranslateBackingStore instead.
    if (w->backStorage && !f.resized) {
        RegionRec scratch;
        miRegionInit(&scratch, nullptr, 0);
        if (p.stackOnly) miSubtract(&scratch, &w->clipList, (&f.u1));
        else miSubtract(&scratch, exposeClip(w), (&f.u2));
        saveDoomed(w, &scratch, f.dx, f.dy);
        miRegionUninit(&scratch);
    }
    // Swapping instead of copying avoids an allocation. The old clip list ends up in the frame's
    // universe and is freed along with it.
    RegionRec t = w->clipList;
    w->clipList = *(&f.u1);
    *(&f.u1) = t;
    if (!p.stackOnly) {
        t = *exposeClip(w);
        *exposeClip(w) = *(&f.u2);
        *(&f.u2) = t;
    }
    // The hook runs only after both clip lists hold their new values.
    clipNotify(w, f.dx, f.dy);
}

void releaseFrame(ClipFrame &f) {
    // The childUnion is not released here: clipsEnd has done that, and after a fast move it was
    // never initialised.
    miRegionUninit(&f.u1);
    miRegionUninit(&f.u2);
}

// Computes the clips of a marked window and its marked descendants; the caller
// frees what the universes hold afterwards.
void computeClips(const Pass &p, WindowRec *top, RegionRec *u1, RegionRec *u2, int kind) {
    std::vector<ClipFrame> stack;
    ClipFrame first = {};
    first.w = top;
    // The struct copy takes over the storage, and the caller's region is reset at once so that two
    // owners never free the same memory. It is handed back before each return.
    first.u1 = *u1;
    miRegionInit(u1, nullptr, 0);
    if (p.stackOnly) {
        miRegionInit(&first.u2, nullptr, 0);
    } else {
        first.u2 = *u2;
        miRegionInit(u2, nullptr, 0);
    }
    int r = clipsBegin(p, first, kind);
    if (r <= 0) {
        // After a fast move (-1) the clips are already in place, so only the universes go back to
        // the caller.
        if (r == 0) clipsEnd(p, first);
        *u1 = first.u1;
        if (!p.stackOnly) *u2 = first.u2;
        else miRegionUninit(&first.u2);
        return;
    }
    stack.push_back(first);
    while (!stack.empty()) {
        ClipFrame &f = stack.back();
        WindowRec *c = f.child;
        if (!c) {
            // The frame is copied out first, because f refers to an element that pop_back
            // destroys.
            ClipFrame done = f;
            stack.pop_back();
            clipsEnd(p, done);
            // The last frame belongs to the top window, whose universes go back to the caller.
            // Those of inner frames are released here.
            if (stack.empty()) {
                *u1 = done.u1;
                if (!p.stackOnly) *u2 = done.u2;
                else miRegionUninit(&done.u2);
            } else {
                releaseFrame(done);
            }
            continue;
        }
        // Advancing before any push means the walk resumes at the next sibling when this frame is
        // on top again.
        f.child = c->nextSib;
        if (!viewable(c)) continue;
        // An unmarked child keeps the clips it has, but it still hides what lies under it, so it
        // is subtracted all the same.
        bool marked = mark(c) != nullptr;
        ClipFrame cf = {};
        if (marked) {
            cf.w = c;
            miRegionInit(&cf.u1, nullptr, 0);
            miRegionInit(&cf.u2, nullptr, 0);
            // The child's share is taken before its area is removed from the parent's universe; in
            // the other order it would always be empty.
            miIntersect(&cf.u1, &f.u1, &c->borderSize);
            if (!p.stackOnly) miIntersect(&cf.u2, &f.u2, &c->borderSize);
        }
        // Children are visited from the top of the stack down, so each one removes its area before
        // those beneath it are served. If A covers x 0 to 10 and B covers 5 to 15, B gets only 10
        // to 15.
        if (f.overlap) {
            miSubtract(&f.u1, &f.u1, &c->borderSize);
            if (!p.stackOnly) miSubtract(&f.u2, &f.u2, &c->borderSize);
        }
        if (!marked) continue;
        // f is not used past this point: the push may move it
        int rc = clipsBegin(p, cf, kind);
        // A child with children of its own is pushed and finished later. Otherwise it is completed
        // on the spot and its universes are released.
        if (rc > 0) {
            stack.push_back(cf);
            continue;
        }
        if (rc == 0) clipsEnd(p, cf);
        releaseFrame(cf);
    }
}

// The child and its viewable descendants become fully obscured.
void treeObscured(WindowRec *w) {
    for (WindowRec *x = w; x;) {
        if (!viewable(x)) {
            x = skipSubtree(x, w);
            continue;
        }
        winSetFlag(x, WF_VISIBILITY, 2);
        x = nextInSubtree(x, w);
    }
}

void freeMark(WindowRec *w) {
    // valdata can be set without mark() yielding a record; then it is just cleared. The record
    // must still be in its before view, because borderVisible is read from it.
    if (ValidateRec *v = mark(w)) {
        if (v->before.borderVisible) miRegionDestroy(v->before.borderVisible);
        free(v);
    }
    w->valdata = nullptr;
}

int validateTree(const Pass &p, WindowRec *parent, WindowRec *first, int kind) {
    // The area held by the marked children and the parent is pooled in t1 (stacking) and t2
    // (exposure), then dealt out again from the top child down. What remains becomes the parent's
    // own clip. A null first means all children.
    if (!parent) return 1;
    if (!first) first = parent->firstChild;
    // miMarkWindow ignores a window whose valdata is set, so a value that is no record is cleared
    // first. Allocation can still fail, which is why pv is tested further down.
    if (!mark(parent)) {
        parent->valdata = nullptr;
        miMarkWindow(parent);
    }
    RegionRec t1, t2, childUnion;
    miRegionInit(&t1, nullptr, 0);
    miRegionInit(&t2, nullptr, 0);
    miRegionInit(&childUnion, nullptr, 0);
    // With the shortcut, top-level windows do not compete for exposure area, so no pooled total is
    // needed for that set.
    bool useT2 = !p.stackOnly && !p.shortcut;
    int viewvals = 0, overlap = 0;
    bool forward = true;
    if (first) {
        // either set's broken clip list is rebuilt, or the broken one would spread to every
        // later total of that set
        bool broken = miRegionBroken(&parent->clipList) || (!p.stackOnly && miRegionBroken(exposeClip(parent)));
        // The rebuild starts from the parent's border clips, so it is possible only when those are
        // intact themselves.
        bool bordersSound =
            !miRegionBroken(&parent->borderClip) && (p.stackOnly || !miRegionBroken(exposeBorder(parent)));
        if (broken && bordersSound) {
            kind = ValidateRebuild;
            // Starting from everything the parent may show inside its border, the viewable
            // siblings above first are removed. The remainder is what first and those below it may
            // share with the parent.
            miIntersect(&t1, &parent->borderClip, &parent->winSize);
            if (useT2) miIntersect(&t2, exposeBorder(parent), &parent->winSize);
            for (WindowRec *c = parent->firstChild; c != first; c = c->nextSib)
                if (viewable(c)) {
                    miSubtract(&t1, &t1, &c->borderSize);
                    if (useT2) miSubtract(&t2, &t2, &c->borderSize);
                }
            for (WindowRec *c = first; c; c = c->nextSib)
                if (c->valdata && viewable(c)) viewvals++;
            // Emptying the clip lists removes the broken state. It also makes the union below add
            // nothing and lets the parent's whole new clip count as exposed.
            emptyRegion(&parent->clipList);
            if (!p.stackOnly) emptyRegion(exposeClip(parent));
        } else {
            forward = stacksAbove(first, parent->lastChild);
            auto collect = [&](WindowRec *c) {
                // Windows with valdata set that are no longer viewable count here too: the area
                // they give up must reach the pool so that others can receive it. Only viewable
                // ones are counted for the later union.
                if (!c->valdata) return;
                miRegionAppend(&t1, &c->borderClip);
                if (useT2) miRegionAppend(&t2, exposeBorder(c));
                if (viewable(c)) viewvals++;
            };
            if (forward) {
                for (WindowRec *c = first; c; c = c->nextSib) collect(c);
            } else {
                // The backward walk includes first and stops there, so first has to be a child of
                // parent.
                for (WindowRec *c = parent->lastChild;; c = c->prevSib) {
                    collect(c);
                    if (c == first) break;
                }
            }
            // The overlap result of these two calls is not used; the flag is set anew just below.
            miRegionValidate(&t1, &overlap);
            if (useT2) miRegionValidate(&t2, &overlap);
        }
    }
    // Subtracting child by child is the default. It is dropped only if the union below proves that
    // the children do not overlap.
    overlap = 1;
    bool haveUnion = false;
    // A restack merely shares out area among the children, so the parent's clip is neither added
    // to the pool nor replaced afterwards.
    if (kind != ValidateRestack) {
        miUnion(&t1, &t1, &parent->clipList);
        if (useT2) miUnion(&t2, &t2, exposeClip(parent));
        // With a single viewable marked child, a union would save nothing over one direct
        // subtraction.
        if (viewvals > 1) {
            auto add = [&](WindowRec *c) {
                if (c->valdata && viewable(c)) miRegionAppend(&childUnion, &c->borderSize);
            };
            if (forward) {
                for (WindowRec *c = first; c; c = c->nextSib) add(c);
            } else {
                for (WindowRec *c = parent->lastChild;; c = c->prevSib) {
                    add(c);
                    if (c == first) break;
                }
            }
            miRegionValidate(&childUnion, &overlap);
            haveUnion = !overlap;
        }
    }
    RegionRec cu1, cu2;
    miRegionInit(&cu1, nullptr, 0);
    miRegionInit(&cu2, nullptr, 0);
    for (WindowRec *c = first; c; c = c->nextSib) {
        if (viewable(c)) {
            if (mark(c)) {
                // The same two regions serve every child. computeClips returns them holding old
                // clip storage, which the next intersection overwrites and the uninit after the
                // loop frees.
                miIntersect(&cu1, &t1, &c->borderSize);
                if (!p.stackOnly) {
                    // With the shortcut a top-level window gets its full border area as exposure
                    // universe, whatever its siblings cover.
                    if (p.shortcut) miRegionCopy(&cu2, &c->borderSize);
                    else miIntersect(&cu2, &t2, &c->borderSize);
                }
                computeClips(p, c, &cu1, &cu2, kind);
                // The area leaves the pool before the next lower sibling takes its share, so upper
                // windows win where they overlap.
                if (overlap) {
                    miSubtract(&t1, &t1, &c->borderSize);
                    if (useT2) miSubtract(&t2, &t2, &c->borderSize);
                }
            } else if (!c->valdata && (int)winFlag(c, WF_VISIBILITY) == VisibilityNotViewable) {
                // A viewable child that nobody marked but that is still flagged as not viewable
                // gets no clips in this pass, so its flag is set directly.
                treeObscured(c);
            }
        } else if (c->valdata) {
            // This child is going away. Its old border clip was already added to the pool above,
            // so it can be emptied now. Its record is still in the before view, as freeMark
            // requires.
            emptyRegion(&c->clipList);
            if (!p.stackOnly) emptyRegion(exposeClip(c));
            clipNotify(c, 0, 0);
            emptyRegion(&c->borderClip);
            if (!p.stackOnly) emptyRegion(exposeBorder(c));
            freeMark(c);
        }
    }
    miRegionUninit(&cu1);
    miRegionUninit(&cu2);
    if (haveUnion) {
        miSubtract(&t1, &t1, &childUnion);
        if (useT2) miSubtract(&t2, &t2, &childUnion);
    }
    miRegionUninit(&childUnion);
    ValidateRec *pv = mark(parent);
    if (pv) beginAfter(pv, nullptr, nullptr);
    if (kind != ValidateRestack) {
        // Mapping a child only takes area from the parent, so in that case no exposure is computed
        // for it.
        if (kind != ValidateMap && pv) {
            if (p.stackOnly || (p.reduce && glWindow(parent) && !p.shortcut)) {
                miSubtract(&pv->after.exposed, &t1, &parent->clipList);
            } else if (p.shortcut) {
                // With the shortcut the parent's exposure clip will be its whole window, so
                // whatever the old clip lacked of the full inner box counts as exposed.
                BoxRec inner = {parent->drawable.x, parent->drawable.y,
                                (int16_t)(parent->drawable.x + parent->drawable.width),
                                (int16_t)(parent->drawable.y + parent->drawable.height)};
                RegionRec box;
                miRegionInit(&box, &inner, 0);
                miSubtract(&pv->after.exposed, &box, exposeClip(parent));
                miRegionUninit(&box);
            } else {
                miSubtract(&pv->after.exposed, &t2, exposeClip(parent));
            }
        }
        // As in clipsEnd, the lost area must be worked out before the clip lists are overwritten
        // below.
        if (parent->backStorage) {
            RegionRec doomed;
            miRegionInit(&doomed, nullptr, 0);
            if (p.stackOnly) miSubtract(&doomed, &parent->clipList, &t1);
            else if (p.shortcut) miSubtract(&doomed, &parent->clipList, &parent->borderSize);
            else miSubtract(&doomed, exposeClip(parent), &t2);
            saveDoomed(parent, &doomed, 0, 0);
            miRegionUninit(&doomed);
        }
        miRegionCopy(&parent->clipList, &t1);
        // In a shortcut pass the children cut nothing out of the parent's exposure clip.
        if (!p.stackOnly) miRegionCopy(exposeClip(parent), p.shortcut ? &parent->winSize : &t2);
    }
    miRegionUninit(&t1);
    miRegionUninit(&t2);
    // The parent is notified for every kind, including a restack that leaves its clips unchanged.
    clipNotify(parent, 0, 0);
    return 1;
}

void validateKind(WindowRec *parent, WindowRec *first, int kind) {
    ScreenRec *s = parent ? screenOf(parent) : nullptr;
    if (s && s->ValidateTree) s->ValidateTree(parent, first, kind);
}
void handleExposures(WindowRec *parent) {
    ScreenRec *s = parent ? screenOf(parent) : nullptr;
    if (s && s->HandleExposures) s->HandleExposures(parent);
}
void postValidate(WindowRec *parent, WindowRec *child, int kind) {
    // The child is consulted only when parent is null, so callers may pass null for one of the two
    // but not both.
    ScreenRec *s = parent ? screenOf(parent) : screenOf(child);
    if (s && s->PostValidateTree) s->PostValidateTree(parent, child, kind);
}
int markOverlapped(WindowRec *w, WindowRec *first, WindowRec **layer) {
    ScreenRec *s = screenOf(w);
    if (s && s->MarkOverlappedWindows) return s->MarkOverlappedWindows(w, first, layer);
    // Without the hook nothing counts as marked, but layer is still set because callers read
    // layer->parent afterwards.
    if (layer) *layer = w;
    return 0;
}
int changeSaveUnder(WindowRec *layer, WindowRec *first) {
    ScreenRec *s = screenOf(layer);
    // Returns 0 whenever bEarlyExpose is off or there is no hook, and callers then skip
    // postChangeSaveUnder.
    return bEarlyExpose && s && s->ChangeSaveUnder ? s->ChangeSaveUnder(layer, first) : 0;
}
void postChangeSaveUnder(WindowRec *layer, WindowRec *first) {
    ScreenRec *s = screenOf(layer);
    if (s && s->PostChangeSaveUnder) s->PostChangeSaveUnder(layer, first);
}

}  // namespace

int miWindowVisibility(const RegionRec *universe, WindowPtr w) {
    // Returns 0 for fully visible, 1 for partly and 2 for fully obscured. The outer box is tested
    // first because it settles most cases without looking at the shape.
    BoxRec box = outerBox(w);
    switch (miRectIn(universe, &box)) {
    case miRectInside:
        return 0;
    case miRectOut:
        return 2;
    default:
        break;
    }
    // A partial result for the box says little about a shaped window: the covered part may lie in
    // a corner outside its shape. The shape is therefore tested itself, and 1 remains only if that
    // is partial too.
    if (w->optional && w->optional->boundingShape) {
        switch (miShapedWindowIn(screenOf(w), universe, w->optional->boundingShape, &box, w->drawable.x,
                                 w->drawable.y)) {
        case 1:
            return 0;
        case 0:
            return 2;
        default:
            break;
        }
    }
    return 1;
}

void miMarkWindow(WindowPtr w) {
    // Marking again changes nothing, so the record keeps the corner from the first call. Movers
    // rely on this: they mark before and after changing the position, and the old corner must
    // survive.
    if (!w || w->valdata) return;
    ValidateRec *v = (ValidateRec *)calloc(1, sizeof(ValidateRec));
    // If memory is short the window just stays unmarked; users of the record therefore test mark()
    // first.
    if (!v) return;
    v->before.oldAbsCornerX = w->drawable.x;
    v->before.oldAbsCornerY = w->drawable.y;
    v->before.borderVisible = nullptr;
    v->before.resized = 0;
    w->valdata = v;
}

int miMarkOverlappedWindows(WindowPtr w, WindowPtr first, WindowPtr *layer) {
    ScreenRec *s = screenOf(w);
    void (*markWindow)(WindowPtr) = s && s->MarkWindow ? s->MarkWindow : miMarkWindow;
    bool any = false;
    if (layer) *layer = w;
    // Broken sizes are recomputed before they are used, since the overlap tests below depend on
    // them.
    auto repair = [](WindowRec *c) {
        if (miRegionBroken(&c->winSize)) SetWinSize(c);
        if (miRegionBroken(&c->borderSize)) SetBorderSize(c);
    };
    // When w itself is the start, its whole viewable subtree is marked without any overlap test,
    // and the search goes on with the sibling below it. That may be null, which the next test
    // allows for.
    if (w == first) {
        for (WindowRec *c = w; c;) {
            if (viewable(c)) {
                repair(c);
                markWindow(c);
                c = nextInSubtree(c, w);
            } else {
                c = skipSubtree(c, w);
            }
        }
        any = true;
        first = first->nextSib;
    }
    if (first && first->parent) {
        // Only the bounding box of w is compared, so for a shaped w a window may be marked
        // although it merely touches the box.
        BoxRec box = *miRegionExtents(&w->borderSize);
        WindowRec *last = first->parent->lastChild;
        for (WindowRec *c = first;;) {
            bool enter = false;
            if (viewable(c)) {
                repair(c);
                if (miRectIn(&c->borderSize, &box) != miRectOut) {
                    markWindow(c);
                    any = true;
                    // Children are clipped by their parent, so a window outside the box needs no
                    // look at its descendants.
                    enter = c->firstChild != nullptr;
                }
            }
            if (enter) {
                c = c->firstChild;
                continue;
            }
            while (!c->nextSib && c != last) c = c->parent;
            // This test comes after the climb back up, so the descendants of the last sibling are
            // finished before the walk ends.
            if (c == last) break;
            c = c->nextSib;
        }
    }
    // If anything changes among the children, the parent's own clip may change with it, so it
    // needs a record too.
    if (any && w->parent) markWindow(w->parent);
    return any;
}

int mmValidateTree(WindowPtr parent, WindowPtr first, int kind) {
    Pass p;
    p.reduce = reduceWinExposure();
    // Only a pass over the root's children can take the shortcut, and only in a display mode other
    // than 2.
    p.shortcut = p.reduce && xdt.display_mode != 2 && parent == _rootWindow;
    p.stackOnly = false;
    return validateTree(p, parent, first, kind);
}

int miValidateTree(WindowPtr parent, WindowPtr first, int kind) {
    // The fields are shortcut, stackOnly and reduce, in that order: only the stacking set is
    // computed.
    Pass p = {false, true, false};
    return validateTree(p, parent, first, kind);
}

void miMoveWindow(WindowPtr w, int x, int y, WindowPtr next, int kind) {
    WindowRec *parent = w->parent;
    if (!parent) return;
    bool wasViewable = viewable(w);
    WindowRec *layer = w;
    int marked = 0;
    RegionRec oldRegion;
    miRegionInit(&oldRegion, nullptr, 0);
    // The old corner and the old border clip are kept because CopyWindow needs them after both
    // have been replaced.
    int16_t oldx = w->drawable.x, oldy = w->drawable.y;
    if (wasViewable) {
        miRegionCopy(&oldRegion, &w->borderClip);
        // This first marking uses the old position, so it finds the windows about to be uncovered
        // and records the old corner.
        marked = markOverlapped(w, w, &layer);
    }
    // x and y give the outer corner, while the origin is the inner one. With x 10, border 2 and a
    // parent at 100, originX is 12 and drawable.x is 112.
    w->originX = (int16_t)(x + w->borderWidth);
    w->originY = (int16_t)(y + w->borderWidth);
    w->drawable.x = (int16_t)(parent->drawable.x + w->originX);
    w->drawable.y = (int16_t)(parent->drawable.y + w->originY);
    SetWinSize(w);
    SetBorderSize(w);
    ScreenRec *s = screenOf(w);
    if (s && s->PositionWindow) s->PositionWindow(w, w->drawable.x, w->drawable.y);
    WindowRec *firstChange = MoveWindowInStack(w, next);
    // The children keep their offsets in the window, so all deltas are zero. Their screen
    // positions and sizes still have to follow the new parent position.
    ResizeChildrenWinSize(w, 0, 0, 0, 0);
    if (!wasViewable) {
        miRegionUninit(&oldRegion);
        return;
    }
    // The second marking uses the new position and finds the windows that are now covered.
    marked |= markOverlapped(w, layer == w ? firstChange : layer, nullptr);
    int save = changeSaveUnder(layer, firstChange);
    if (marked) {
        validateKind(layer->parent, nullptr, kind);
        // The copy follows validation because it works with the new clips. The old corner is
        // packed with x in the low 16 bits and y in the high ones. The uint16_t casts stop a
        // negative x from spilling over: (-1, 2) becomes 0x0002FFFF.
        if (s && s->CopyWindow)
            s->CopyWindow(w, (uint32_t)(uint16_t)oldx | ((uint32_t)(uint16_t)oldy << 16), &oldRegion);
    }
    miRegionUninit(&oldRegion);
    if (marked) handleExposures(layer->parent);
    if (save) postChangeSaveUnder(layer, firstChange);
    if (marked) postValidate(layer->parent, nullptr, kind);
}

namespace {

// The regions a slide-and-size works on: the exposure clip set, or the stacking one.
RegionRec *sizeBorderClip(WindowRec *w, bool stacking) { return stacking ? &w->borderClip : exposeBorder(w); }
RegionRec *sizeClipList(WindowRec *w, bool stacking) { return stacking ? &w->clipList : exposeClip(w); }

// The field valid holds pixels already correct on screen, in new coordinates; stacking picks the
// clip set to work on.
struct RecomputeArg {
    RegionRec *valid;
    bool stacking;
};

int recomputeExposures(WindowRec *w, void *data) {
    RecomputeArg *a = (RecomputeArg *)data;
    ValidateRec *v = mark(w);
    // An unmarked window has no after view to write to.
    if (!v) return WT_NOMATCH;
    // This replaces what validation stored: everything in the clip counts as exposed except the
    // pixels that the copy has preserved.
    miSubtract(&v->after.exposed, sizeClipList(w, a->stacking), a->valid);
    miSubtract(&v->after.borderExposed, sizeBorderClip(w, a->stacking), &w->winSize);
    miSubtract(&v->after.borderExposed, &v->after.borderExposed, a->valid);
    return WT_WALKCHILDREN;
}

void slideAndSize(WindowRec *w, int x, int y, unsigned width, unsigned height, WindowRec *next, bool stacking) {
    // The old clips are gathered per gravity, the geometry is changed and the tree validated. Each
    // gravity's pixels are then copied to where they belong, and the exposures are cut down to
    // what no copy could fill.
    WindowRec *parent = w->parent;
    if (!parent) return;
    ScreenRec *s = screenOf(w);
    int bw = w->borderWidth;
    int oldx = w->drawable.x, oldy = w->drawable.y;
    int oldw = w->drawable.width, oldh = w->drawable.height;
    int newx = parent->drawable.x + x + bw, newy = parent->drawable.y + y + bw;
    bool wasViewable = viewable(w);
    unsigned bitGravity = winFlag(w, WF_BIT_GRAVITY);
    // one region per gravity (in use when have[g]), all in old coordinates until copied
    RegionRec gravitate[11], oldRegion, oldWinClip, temp, copied;
    bool have[11] = {}, haveOldWinClip = false, haveCopied = false;
    for (RegionRec &r : gravitate) miRegionInit(&r, nullptr, 0);
    for (RegionRec *r : {&oldRegion, &oldWinClip, &temp, &copied}) miRegionInit(r, nullptr, 0);
    RegionRec *borderVisible = nullptr;
    WindowRec *layer = w;
    int marked = 0;
    if (wasViewable) {
        // This is the pool of old pixels that can still serve as a copy source. It shrinks with
        // each gravity handled below.
        miRegionCopy(&oldRegion, &w->winSize);
        for (WindowRec *c = w->firstChild, *n; c; c = n) {
            n = c->nextSib;
            unsigned g = winFlag(c, WF_WIN_GRAVITY);
            if (g > 10) g = 1;
            // The child's old border clip must be gathered now, because validation replaces it.
            // Children with gravity 0 are unmapped instead and have nothing to copy.
            if (g) {
                have[g] = true;
                miUnion(&gravitate[g], &gravitate[g], sizeBorderClip(c, stacking));
            } else {
                UnmapWindow(c, 1);
                marked = 1;
            }
        }
        marked |= markOverlapped(w, w, &layer);
        // With bit gravity 0 the window's own contents are dropped, so its old clip is not needed.
        if (bitGravity != 0) {
            haveOldWinClip = true;
            miRegionCopy(&oldWinClip, sizeClipList(w, stacking));
        }
        bool shrunk = (int)height < oldh || (int)width < oldw;
        bool moved = newx != oldx || newy != oldy;
        if (((int)height != oldh || (int)width != oldw) && hasBorder(w)) {
            borderVisible = newRegion();
            // borderVisible names the part of the old border that may stay. After a move, a border
            // that is not a plain pixel leaves it empty, so the whole border is repainted. winSize
            // must still be the old one here.
            if (borderVisible && (winFlag(w, WF_BORDER_IS_PIXEL) || !moved)) {
                if (shrunk || moved) miSubtract(borderVisible, sizeBorderClip(w, stacking), &w->winSize);
                else miRegionCopy(borderVisible, sizeBorderClip(w, stacking));
            }
        }
    }
    w->originX = (int16_t)(x + bw);
    w->originY = (int16_t)(y + bw);
    w->drawable.width = (uint16_t)width;
    w->drawable.height = (uint16_t)height;
    w->drawable.x = (int16_t)newx;
    w->drawable.y = (int16_t)newy;
    SetWinSize(w);
    SetBorderSize(w);
    int dw = (int)width - oldw, dh = (int)height - oldh;
    // children keep their place by their window gravity, as the local server moves them
    for (WindowRec *c = w->firstChild; c; c = c->nextSib) {
        // cx, cy is the child's outer corner within the window. The second pair of arguments is
        // the offset that would keep its place on screen: with cx 20 and a window moving right by
        // 5, that is 15.
        int cx = c->originX - c->borderWidth, cy = c->originY - c->borderWidth, gx, gy;
        GravityTranslate(cx, cy, cx - (newx - oldx), cy - (newy - oldy), dw, dh, winFlag(c, WF_WIN_GRAVITY), &gx, &gy);
        c->originX = (int16_t)(gx + c->borderWidth);
        c->originY = (int16_t)(gy + c->borderWidth);
    }
    ResizeChildrenWinSize(w, newx - oldx, newy - oldy, dw, dh);
    if (s && s->PositionWindow) s->PositionWindow(w, newx, newy);
    WindowRec *firstChange = MoveWindowInStack(w, next);
    int save = 0;
    if (wasViewable) {
        // The clip from before validation is saved for TranslateBackingStore, which is called
        // after validation has replaced it.
        if (w->backStorage) miRegionCopy(&temp, sizeClipList(w, stacking));
        marked |= markOverlapped(w, layer == w ? firstChange : layer, nullptr);
        if (ValidateRec *v = mark(w)) {
            // This keeps clipsEnd from saving doomed areas, since the backing store is translated
            // separately below.
            v->before.resized = 1;
            if (v->before.borderVisible) miRegionDestroy(v->before.borderVisible);
            // The record now owns the region and beginAfter will pass it on. Clearing the local
            // pointer prevents a second release.
            v->before.borderVisible = borderVisible;
            borderVisible = nullptr;
        }
        save = changeSaveUnder(layer, firstChange);
        if (marked) validateKind(layer->parent, firstChange, ValidateOther);
        // At first the entire new clip counts as exposed. The gravity loop then subtracts what it
        // manages to keep.
        if (ValidateRec *v = mark(w)) miRegionCopy(&v->after.exposed, sizeClipList(w, stacking));
    }
    if (borderVisible) miRegionDestroy(borderVisible);
    int nx, ny;
    // nx, ny is where the old contents' corner lands under the bit gravity; its distance from the
    // old corner is how far those pixels shift.
    GravityTranslate(newx, newy, oldx, oldy, dw, dh, bitGravity, &nx, &ny);
    RegionRec *bsExposed = nullptr;
    // A window that is not viewable takes part only when its backing store setting is 2.
    if (w->backStorage && s && s->TranslateBackingStore && (winFlag(w, WF_BACKING_STORE) == 2 || wasViewable)) {
        if (bitGravity == 0)
            bsExposed = s->TranslateBackingStore(w, 0, 0, nullptr, oldx, oldy);
        else
            bsExposed = s->TranslateBackingStore(w, nx - newx, ny - newy, wasViewable ? &temp : &w->clipList,
                                                 oldx, oldy);
    }
    // Nothing of such a window is on screen, so there is nothing to copy. Only what the backing
    // store reports is passed on, and the local regions are released on this path as well.
    if (!wasViewable) {
        if (bsExposed) {
            if (s->WindowExposures) s->WindowExposures(w, nullptr, bsExposed);
            miRegionDestroy(bsExposed);
        }
        for (RegionRec *r : {&oldRegion, &oldWinClip, &temp, &copied}) miRegionUninit(r);
        for (RegionRec &r : gravitate) miRegionUninit(&r);
        return;
    }
    if (hasBorder(w)) {
        // A translated copy: a translation past the 16-bit coordinates cuts the region, so
        // translating winSize there and back would not restore it.
        RegionRec moved;
        miRegionInit(&moved, nullptr, 0);
        for (unsigned g = 0; g <= 10; g++) {
            if (!have[g]) continue;
            int gx, gy;
            GravityTranslate(newx, newy, oldx, oldy, dw, dh, g, &gx, &gy);
            miRegionCopy(&moved, &w->winSize);
            // The new window area is shifted back by this gravity's displacement, which keeps only
            // those old pixels that will land inside the resized window.
            miTranslateRegion(&moved, oldx - gx, oldy - gy);
            miIntersect(&gravitate[g], &gravitate[g], &moved);
        }
        miRegionUninit(&moved);
    }
    if (haveOldWinClip && bitGravity <= 10) {
        miRegionCopy(&temp, &oldWinClip);
        // The old clip is moved to where its pixels will land, cut to the new clip there and later
        // moved back, because the copy loop expects old coordinates.
        miTranslateRegion(&temp, nx - oldx, ny - oldy);
        miIntersect(&oldWinClip, &temp, sizeClipList(w, stacking));
        for (unsigned g = bitGravity + 1; g <= 10; g++)
            if (have[g]) miSubtract(&oldWinClip, &oldWinClip, &gravitate[g]);
        miTranslateRegion(&oldWinClip, oldx - nx, oldy - ny);
        // The window's own bits and the children whose window gravity equals its bit gravity shift
        // by the same amount, so they are copied together.
        miUnion(&gravitate[bitGravity], &gravitate[bitGravity], &oldWinClip);
        have[bitGravity] = true;
    }
    for (unsigned g = 0; g <= 10; g++) {
        if (!have[g]) continue;
        int gx, gy;
        GravityTranslate(newx, newy, oldx, oldy, dw, dh, g, &gx, &gy);
        // ox, oy is a made-up old corner that makes the copy shift by what this gravity needs. If
        // oldx and newx are both 100 and the gravity yields gx 120, ox is 80 and the pixels move
        // right by 20.
        int ox = oldx + (newx - gx), oy = oldy + (newy - gy);
        miIntersect(&gravitate[g], &gravitate[g], &oldRegion);
        // Places already painted by earlier gravities no longer hold old pixels. The copied region
        // is in new coordinates, so it is shifted into this gravity's source coordinates,
        // subtracted and shifted back.
        if (haveCopied) {
            miTranslateRegion(&copied, ox - newx, oy - newy);
            miSubtract(&gravitate[g], &gravitate[g], &copied);
            miTranslateRegion(&copied, newx - ox, newy - oy);
        }
        if ((ox != newx || oy != newy) && s && s->CopyWindow)
            s->CopyWindow(w, (uint32_t)(uint16_t)ox | ((uint32_t)(uint16_t)oy << 16), &gravitate[g]);
        // Whatever has just been painted over cannot be a source for later gravities.
        miSubtract(&oldRegion, &oldRegion, &gravitate[g]);
        for (WindowRec *c = w->firstChild; c; c = c->nextSib) {
            if (winFlag(c, WF_WIN_GRAVITY) != g) continue;
            // Only copied pixels inside the child's new border clip are valid. The whole marked
            // subtree of the child gets its exposures reduced by them.
            miIntersect(&temp, sizeBorderClip(c, stacking), &gravitate[g]);
            RecomputeArg arg = {&temp, stacking};
            TraverseTree(c, recomputeExposures, &arg);
        }
        // The window's own exposure shrinks only for the bit gravity, since that is the one its
        // own pixels moved with.
        if (g == bitGravity)
            if (ValidateRec *v = mark(w)) miSubtract(&v->after.exposed, &v->after.exposed, &gravitate[g]);
        miUnion(&copied, &copied, &gravitate[g]);
        haveCopied = true;
    }
    for (RegionRec *r : {&oldRegion, &oldWinClip, &temp, &copied}) miRegionUninit(r);
    for (RegionRec &r : gravitate) miRegionUninit(&r);
    if (bsExposed) {
        ValidateRec *v = mark(w);
        if (s->WindowExposures) s->WindowExposures(w, v ? &v->after.exposed : nullptr, bsExposed);
        // The area was already given to WindowExposures along with the backing store's, so it is
        // emptied to keep handleExposures from reporting it twice.
        if (v) emptyRegion(&v->after.exposed);
        miRegionDestroy(bsExposed);
    }
    if (marked) handleExposures(layer->parent);
    if (save) postChangeSaveUnder(layer, firstChange);
    if (marked) postValidate(layer->parent, firstChange, ValidateOther);
}

}  // namespace

void qrnSlideAndSizeWindow(WindowPtr w, int x, int y, unsigned width, unsigned height, WindowPtr next) {
    // Works on the exposure clip set.
    slideAndSize(w, x, y, width, height, next, false);
}

void miSlideAndSizeWindow(WindowPtr w, int x, int y, unsigned width, unsigned height, WindowPtr next) {
    // Works on the stacking clip set.
    slideAndSize(w, x, y, width, height, next, true);
}

void miChangeBorderWidth(WindowPtr w, unsigned width) {
    // An unchanged width or a window without a parent needs no marking or validation.
    if (width == w->borderWidth || !w->parent) {
        w->borderWidth = (uint16_t)width;
        return;
    }
    bool hadBorder = hasBorder(w);
    bool wasViewable = viewable(w);
    WindowRec *layer = w;
    int marked = 0;
    // A shrinking border is marked while the old, larger borderSize still applies, or the windows
    // it uncovers would be missed. A growing one is marked further down, after SetBorderSize, to
    // find those it newly covers.
    if (wasViewable && width < w->borderWidth) marked = markOverlapped(w, w, &layer);
    bool grows = width > w->borderWidth;
    w->borderWidth = (uint16_t)width;
    SetBorderSize(w);
    if (!wasViewable) return;
    if (grows) {
        marked = markOverlapped(w, w, &layer);
        // The border clip is still the old one here, so this records the part of the old border
        // already on screen, and validation exposes only the added part.
        if (ValidateRec *v = mark(w)) {
            if (hadBorder && !v->before.borderVisible) v->before.borderVisible = newRegion();
            if (hadBorder && v->before.borderVisible)
                miSubtract(v->before.borderVisible, &w->borderClip, &w->winSize);
        }
    }
    int save = changeSaveUnder(layer, w->nextSib);
    if (marked) {
        validateKind(layer->parent, layer, ValidateOther);
        handleExposures(layer->parent);
    }
    if (save) postChangeSaveUnder(layer, w->nextSib);
    if (marked) postValidate(layer->parent, layer, ValidateOther);
}

void miSetShape(WindowPtr w) {
    bool wasViewable = viewable(w) && w->parent;
    WindowRec *layer = w;
    int marked = 0, save = 0;
    ScreenRec *s = screenOf(w);
    if (wasViewable) {
        // The first marking uses the old shape and the one after the size updates uses the new
        // shape, so windows uncovered and windows newly covered are both found.
        marked = markOverlapped(w, w, &layer);
        if (ValidateRec *v = mark(w)) {
            if (hasBorder(w) && !v->before.borderVisible) v->before.borderVisible = newRegion();
            if (hasBorder(w) && v->before.borderVisible)
                miSubtract(v->before.borderVisible, &w->borderClip, &w->winSize);
            v->before.resized = 1;
        }
    }
    SetWinSize(w);
    SetBorderSize(w);
    ResizeChildrenWinSize(w, 0, 0, 0, 0);
    RegionRec oldClip;
    miRegionInit(&oldClip, nullptr, 0);
    if (wasViewable) {
        // The old clip is saved because validation replaces it before the backing store is
        // translated.
        if (w->backStorage) miRegionCopy(&oldClip, &w->clipList);
        marked |= markOverlapped(w, w, nullptr);
        save = changeSaveUnder(layer, layer);
        if (marked) validateKind(layer->parent, nullptr, ValidateOther);
    }
    if (w->backStorage && s && s->TranslateBackingStore &&
        (winFlag(w, WF_BACKING_STORE) == 2 || wasViewable)) {
        RegionRec *exposed = s->TranslateBackingStore(w, 0, 0, wasViewable ? &oldClip : &w->clipList,
                                                      w->drawable.x, w->drawable.y);
        if (exposed) {
            ValidateRec *v = mark(w);
            if (s->WindowExposures) s->WindowExposures(w, v ? &v->after.exposed : nullptr, exposed);
            if (v) emptyRegion(&v->after.exposed);
            miRegionDestroy(exposed);
        }
    }
    miRegionUninit(&oldClip);
    if (wasViewable) {
        if (marked) handleExposures(layer->parent);
        if (save) postChangeSaveUnder(layer, layer);
        if (marked) postValidate(layer->parent, nullptr, ValidateOther);
    }
}

void qrnMarkUnrealizedWindow(WindowPtr w, WindowPtr start, int fromConfigure) {
    // The start window keeps its clips unless this comes from a configure: validateTree still has
    // to add its old border clip to the pool and empties it afterwards.
    if (w == start && !fromConfigure) return;
    emptyRegion(&w->clipList);
    clipNotify(w, 0, 0);
    emptyRegion(&w->borderClip);
    if (w->priv) {
        emptyRegion(exposeClip(w));
        emptyRegion(exposeBorder(w));
    }
}

void miMarkUnrealizedWindow(WindowPtr w, WindowPtr start, int fromConfigure) {
    if (w == start && !fromConfigure) return;
    emptyRegion(&w->clipList);
    clipNotify(w, 0, 0);
    emptyRegion(&w->borderClip);
}

void miSegregateChildren(WindowPtr w, RegionPtr region, int depth) {
    // Descendants at every level are checked, and results are added to what region already holds,
    // so the caller must pass an initialised one.
    for (WindowRec *c = w->firstChild; c; c = nextInSubtree(c, w))
        if (c->drawable.depth == depth) miUnion(region, region, &c->borderClip);
}

WindowPtr miLWEFindBase(WindowPtr w) {
    // In mode 2 the root is the base for every window. Otherwise the climb stops at a window
    // flagged WF_TOPLEVEL or at a direct child of the root. The root itself is returned unchanged,
    // and null gives null.
    if (xdt.display_mode == 2) return _rootWindow;
    while (w && w->parent && w->parent->parent && !winFlag(w, WF_TOPLEVEL)) w = w->parent;
    return w;
}
