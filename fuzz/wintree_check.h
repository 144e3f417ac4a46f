// Invariants of the window tree and its clip regions, checked from scratch after
// each step by the tree's tests and its fuzz target: links, marks, valid regions,
// and both clip sets against clips computed afresh from the stacking order.
#ifndef TVMXC_FUZZ_WINTREE_CHECK_H
#define TVMXC_FUZZ_WINTREE_CHECK_H

#include <stdio.h>

#include <string>
#include <vector>

#include "dix/display.h"
#include "dix/sessionconfig.h"
#include "dix/validate.h"
#include "dix/window.h"
#include "mi/region.h"

namespace wintree_check {

// Recomputes each window's clips from scratch and reports a mismatch as a text, an empty string
// meaning none was found. check() walks the whole tree without recursion over links, flags and
// region validity; only then does it run checkSet() for the stacking clips and again for the
// exposure clips, since those computations rely on the same links and flags. checkSet() hands each
// child the area it may use and compares results through same(). checkSetsEqual() is a separate
// walk for callers that expect both sets to match.
inline std::string describe(const WindowRec *w, const char *what) {
    char b[96];
    snprintf(b, sizeof b, "window 0x%x: %s", w->drawable.id, what);
    return b;
}

// Equality is an empty symmetric difference, so regions that cover one area with differently cut
// boxes still match. If a spans 0..10 and b 0..8, a minus b leaves 8..10 and the answer is false.
inline bool same(const RegionRec *a, const RegionRec *b) {
    RegionRec x, y;
    miRegionInit(&x, nullptr, 0);
    miRegionInit(&y, nullptr, 0);
    miSubtract(&x, (RegionRec *)a, (RegionRec *)b);
    miSubtract(&y, (RegionRec *)b, (RegionRec *)a);
    bool eq = !miRegionNotEmpty(&x) && !miRegionNotEmpty(&y);
    miRegionUninit(&x);
    miRegionUninit(&y);
    return eq;
}

// One clip set computed afresh. exposure selects the second set and its rules.
struct Expected {
    RegionRec border, clip;
    int visibility;
};

// Checks one window's clips against the universe its parent leaves it.
inline std::string checkSet(WindowRec *root, bool exposure, bool fullSet) {
    if (!fullSet) return "";
    // The shortcut touches the exposure set only, and only the root's step: its children no longer
    // clip one another or cut the root's own clip. Below the root both sets follow the same rules.
    bool shortcut = exposure && XDESKSETget()->ReduceWinExposure && xdt.display_mode != 2;
    struct Item {
        WindowRec *w;
        RegionRec *universe;  // owned; NULL for the root
    };
    // The order of visits does not matter, because each item carries a universe computed when its
    // parent was handled.
    std::vector<Item> work;
    work.push_back({root, nullptr});
    std::string fault;
    while (!work.empty() && fault.empty()) {
        Item it = work.back();
        work.pop_back();
        WindowRec *w = it.w;
        RegionRec *bc = exposure ? &w->priv->exposeBorderClip : &w->borderClip;
        RegionRec *cl = exposure ? &w->priv->exposeClipList : &w->clipList;
        RegionRec border, clip;
        miRegionInit(&border, nullptr, 0);
        miRegionInit(&clip, nullptr, 0);
        if (!w->parent) {
            // The root has no universe to be cut from, so its stored border clip is taken as the
            // starting point and not tested.
            miRegionCopy(&border, bc);
        } else if (!winFlag(w, WF_VIEWABLE)) {
            if (miRegionNotEmpty(bc) || miRegionNotEmpty(cl)) fault = describe(w, "clips of a window not viewable");
        } else {
            miIntersect(&border, it.universe, &w->borderSize);
            int vis = miWindowVisibility(&border, w);
            int got = exposure ? (int)winFlag(w, WF_VISIBILITY) : (w->priv->flags & 3);
            if (vis != got) fault = describe(w, exposure ? "visibility" : "stacking visibility");
            if (!same(&border, bc)) fault = describe(w, exposure ? "exposure border clip" : "border clip");
        }
        if (it.universe) miRegionDestroy(it.universe);
        bool inside = !w->parent || winFlag(w, WF_VIEWABLE);
        if (inside && fault.empty()) {
            if (shortcut && !w->parent) miRegionCopy(&clip, &w->winSize);
            else miIntersect(&clip, &border, &w->winSize);
            RegionRec avail;
            miRegionInit(&avail, nullptr, 0);
            miRegionCopy(&avail, &clip);
            // Children run from the top of the stack down, and avail is what the higher ones left.
            // In a parent 100 wide whose top child covers 0..50, that child's universe is 0..100
            // and the next sibling's is 50..100.
            for (WindowRec *c = w->firstChild; c; c = c->nextSib) {
                RegionRec *u = miRegionCreate(nullptr, 0);
                if (shortcut && !w->parent) miRegionCopy(u, &c->borderSize);
                else miRegionCopy(u, &avail);
                work.push_back({c, u});
                // A child that is not viewable takes no area from its lower siblings or from the
                // parent's clip list.
                if (winFlag(c, WF_VIEWABLE)) {
                    miSubtract(&avail, &avail, &c->borderSize);
                    if (!(shortcut && !w->parent)) miSubtract(&clip, &clip, &c->borderSize);
                }
            }
            miRegionUninit(&avail);
            if ((w->parent || winFlag(w, WF_VIEWABLE)) && !same(&clip, cl))
                fault = describe(w, exposure ? "exposure clip list" : "clip list");
        } else {
            // Children of a window that is not viewable get an empty universe. This branch also
            // runs once a fault is set; the loop after the walk then frees what was pushed.
            for (WindowRec *c = w->firstChild; c; c = c->nextSib) work.push_back({c, miRegionCreate(nullptr, 0)});
        }
        miRegionUninit(&border);
        miRegionUninit(&clip);
    }
    // A fault ends the walk with items still queued, each owning its universe.
    for (Item &it : work)
        if (it.universe) miRegionDestroy(it.universe);
    return fault;
}

// Empty when the tree holds every invariant, else the first fault found.
inline std::string check(WindowRec *root, bool fullSet) {
    if (!root) return "";
    for (WindowRec *w = root; w;) {
        if (w->valdata) return describe(w, "marked after the change");
        for (const RegionRec *r : {&w->borderClip, &w->clipList, &w->winSize, &w->borderSize})
            if (!miRegionValid(r)) return describe(w, "invalid region");
        if (w->priv && (!miRegionValid(&w->priv->exposeClipList) || !miRegionValid(&w->priv->exposeBorderClip)))
            return describe(w, "invalid exposure region");
        for (const ExposedRec *e = w->exposed; e; e = e->next)
            if (!miRegionValid(&e->region)) return describe(w, "invalid exposed record");
        if (w->firstChild && (w->firstChild->prevSib || w->firstChild->parent != w))
            return describe(w, "first child links");
        // Testing the children before stepping down to them means the descent and the climb back
        // use links already proved.
        for (WindowRec *c = w->firstChild; c; c = c->nextSib) {
            if (c->parent != w) return describe(c, "parent link");
            if (c->nextSib ? c->nextSib->prevSib != c : w->lastChild != c) return describe(c, "sibling links");
            // A mapped window under an unrealized parent keeps its mapped flag but must not be
            // realized; viewable further requires class 1.
            if (winFlag(c, WF_REALIZED) != (winFlag(c, WF_MAPPED) && winFlag(w, WF_REALIZED)))
                return describe(c, "realized flag");
            if (winFlag(c, WF_VIEWABLE) != (winFlag(c, WF_REALIZED) && c->drawable.klass == 1))
                return describe(c, "viewable flag");
        }
        if (w->firstChild) {
            w = w->firstChild;
            continue;
        }
        while (w != root && !w->nextSib) w = w->parent;
        w = w == root ? nullptr : w->nextSib;
    }
    std::string f = checkSet(root, false, fullSet);
    if (f.empty()) f = checkSet(root, true, fullSet);
    return f;
}

// "ReduceWinExposure" off: the two sets are one.
inline std::string checkSetsEqual(WindowRec *root) {
    // Same walk order as check(), but priv is read without a test, so each window must have one.
    for (WindowRec *w = root; w;) {
        if (!same(&w->clipList, &w->priv->exposeClipList) || !same(&w->borderClip, &w->priv->exposeBorderClip))
            return describe(w, "clip sets differ");
        if ((w->priv->flags & 3) != (int)winFlag(w, WF_VISIBILITY)) return describe(w, "visibilities differ");
        if (w->firstChild) {
            w = w->firstChild;
            continue;
        }
        while (w != root && !w->nextSib) w = w->parent;
        w = w == root ? nullptr : w->nextSib;
    }
    return "";
}

}  // namespace wintree_check

#endif
