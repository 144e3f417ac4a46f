/*
 * Sorts the boxes of a shaped outline against a region one by one with miRectIn, and stops at the
 * first partial answer or the first that contradicts an earlier one.
 */
#include "mi/shaped.h"

#include <algorithm>

int miShapedWindowIn(ScreenRec *, const RegionRec *universe, const RegionRec *bounding, const BoxRec *box, int x,
                     int y) {
    bool someIn = false, someOut = false;
    const BoxRec *b = miRegionRects(bounding);
    for (int i = 0, n = miRegionNumRects(bounding); i < n; i++) {
        BoxRec r;
        r.x1 = (int16_t)std::max((int)box->x1, b[i].x1 + x);
        r.y1 = (int16_t)std::max((int)box->y1, b[i].y1 + y);
        r.x2 = (int16_t)std::min((int)box->x2, b[i].x2 + x);
        r.y2 = (int16_t)std::min((int)box->y2, b[i].y2 + y);
        // A box cut away entirely counts for neither side, so it cannot turn a clear answer into
        // 2.
        if (r.x1 >= r.x2 || r.y1 >= r.y2) continue;
        switch (miRectIn(universe, &r)) {
        case miRectInside:
            if (someOut) return 2;
            someIn = true;
            break;
        case miRectOut:
            if (someIn) return 2;
            someOut = true;
            break;
        default:
            return 2;
        }
    }
    // When no box survives the cut, both flags are still false and the answer is 0.
    return someIn ? 1 : 0;
}
