// Banded region algebra: one band-merging sweep for union, intersection and
// difference, with the single-box, empty and containing cases taken first.
#include "mi/region.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>

BoxRec miEmptyBox = {0, 0, 0, 0};
// A region has three forms: null data means one box, held in extents; data with numRects 0 means
// empty; otherwise the boxes follow the data header, sorted into bands from top to bottom and left
// to right. A size of 0 marks shared storage that must be neither written nor freed.
RegionDataRec miEmptyData = {0, 0};
// Holds the same values as the empty data, so a broken region is known by this address alone.
RegionDataRec miBrokenData = {0, 0};
// Handed out by miRegionCreate when no region can be allocated, and therefore skipped by
// miRegionDestroy.
RegionRec miBrokenRegion = {{0, 0, 0, 0}, &miBrokenData};

namespace {

const int kMinShort = -32768;
const int kMaxShort = 32767;

void *(*g_alloc)(size_t) = malloc;
void *(*g_realloc)(void *, size_t) = realloc;
void (*g_free)(void *) = free;

// Valid only when data is set; a one-box region has no array behind it.
inline BoxRec *boxes(RegionRec *r) { return (BoxRec *)(r->data + 1); }
inline const BoxRec *boxes(const RegionRec *r) { return (const BoxRec *)(r->data + 1); }
// True for broken regions as well as empty ones, which is why callers test isBroken separately
// once this holds.
inline bool isNil(const RegionRec *r) { return r->data && !r->data->numRects; }
inline bool isBroken(const RegionRec *r) { return r->data == &miBrokenData; }

// Two boxes as eight 16-bit lanes; lane arithmetic wraps like the int16_t
// casts of one box at a time.
typedef uint16_t BoxLanes __attribute__((vector_size(16)));
typedef int16_t BoxLanesSigned __attribute__((vector_size(16)));
typedef uint16_t OneBoxLanes __attribute__((vector_size(8)));

// The shared empty and broken data are never freed, whatever they hold.
inline void freeData(RegionRec *r) {
    if (r->data && r->data != &miEmptyData && r->data != &miBrokenData && r->data->size) g_free(r->data);
}

// Byte size of storage for n boxes, or 0 when n cannot be held.
inline size_t dataBytes(long n) {
    // The bound keeps both the byte count and the box count within 31 bits.
    if (n < 0 || n > (long)((0x7FFFFFFF - sizeof(RegionDataRec)) / sizeof(BoxRec))) return 0;
    return sizeof(RegionDataRec) + (size_t)n * sizeof(BoxRec);
}

// size and numRects are left unset; the caller fills them in.
RegionDataRec *allocData(long n) {
    size_t bytes = dataBytes(n);
    if (!bytes) return nullptr;
    return (RegionDataRec *)g_alloc(bytes);
}

// The extents overlap (share a pixel).
inline bool extentCheck(const BoxRec *a, const BoxRec *b) {
    // Right and bottom edges lie outside a box, so boxes spanning 0 to 10 and 10 to 20 touch but
    // do not overlap.
    return a->x2 > b->x1 && a->x1 < b->x2 && a->y2 > b->y1 && a->y1 < b->y2;
}

// a contains b.
inline bool subsumes(const BoxRec *a, const BoxRec *b) {
    return a->x1 <= b->x1 && a->x2 >= b->x2 && a->y1 <= b->y1 && a->y2 >= b->y2;
}

inline bool boxEmpty(const BoxRec *b) { return b->x1 >= b->x2 || b->y1 >= b->y2; }

// Keeps the old top left corner and gives it no width or height, which miRegionValid accepts as
// the extents of an empty region.
inline void setEmpty(RegionRec *r) {
    freeData(r);
    r->extents.x2 = r->extents.x1;
    r->extents.y2 = r->extents.y1;
    r->data = &miEmptyData;
}

// Room for n more boxes, through miRectAlloc when the storage is short.
inline bool reserve(RegionRec *r, int n) {
    // A one-box region needs storage even for its own box; miRectAlloc moves that box into the new
    // array.
    if (!r->data || r->data->numRects + n > r->data->size) return miRectAlloc(r, n) != 0;
    return true;
}

inline bool addRect(RegionRec *r, BoxRec *&next, int x1, int y1, int x2, int y2) {
    if (!r->data || r->data->numRects == r->data->size) {
        if (!miRectAlloc(r, 1)) return false;
        // Growing can move the array, so the write position is worked out again from its start.
        next = boxes(r) + r->data->numRects;
    }
    next->x1 = (int16_t)x1;
    next->y1 = (int16_t)y1;
    next->x2 = (int16_t)x2;
    next->y2 = (int16_t)y2;
    next++;
    r->data->numRects++;
    return true;
}

// Merges the band starting at cur with the one at prev when they touch and have
// the same spans; returns the start of the last band.
inline int coalesce(RegionRec *r, int prev, int cur) {
    // The caller has checked that both bands hold the same number of boxes, so n counts either.
    // Bands from row 0 to 10 and 10 to 20 with the span 0 to 5 in each become a single box from
    // row 0 to 20.
    int n = cur - prev;
    if (!n) return cur;
    BoxRec *pb = boxes(r) + prev;
    BoxRec *cb = boxes(r) + cur;
    if (pb->y2 != cb->y1) return cur;
    int y2 = cb->y2;
    for (int i = 0; i < n; i++)
        if (pb[i].x1 != cb[i].x1 || pb[i].x2 != cb[i].x2) return cur;
    for (int i = 0; i < n; i++) pb[i].y2 = (int16_t)y2;
    // The band at cur is the last one, so lowering the count is enough to remove it.
    r->data->numRects -= n;
    return prev;
}

// Called after a band has been appended at curBand. It leaves prevBand at the start of what is now
// the last band, ready for the next call. Bands with different box counts cannot be equal, so they
// skip the comparison.
inline void coalesceBand(RegionRec *r, int &prevBand, int curBand) {
    if (curBand - prevBand == r->data->numRects - curBand)
        prevBand = coalesce(r, prevBand, curBand);
    else
        prevBand = curBand;
}

// Adds rows y1 to y2 of a band where only one operand has boxes. The spans are copied and the rows
// replaced, since the other operand may have cut the band short.
inline bool appendNonO(RegionRec *r, const BoxRec *b, const BoxRec *end, int y1, int y2) {
    int n = (int)(end - b);
    if (!reserve(r, n)) return false;
    BoxRec *next = boxes(r) + r->data->numRects;
    r->data->numRects += n;
    // two boxes at a time: their x lanes kept, their y lanes replaced
    uint16_t t = (uint16_t)y1, u = (uint16_t)y2;
    const BoxLanes keep = {0xFFFF, 0, 0xFFFF, 0, 0xFFFF, 0, 0xFFFF, 0};
    const BoxLanes ys = {0, t, 0, u, 0, t, 0, u};
    int i = 0;
    for (; i + 2 <= n; i += 2) {
        BoxLanes v;
        // memcpy loads the pair without requiring 16-byte alignment, which the array behind the
        // header need not have.
        memcpy(&v, b + i, sizeof v);
        v = (v & keep) | ys;
        memcpy(next + i, &v, sizeof v);
    }
    // An odd last box is written alone, so the pairwise loop does not read past the band.
    if (i < n) next[i] = {b[i].x1, (int16_t)y1, b[i].x2, (int16_t)y2};
    return true;
}

// Copies whole bands as they are, without trying to merge them or updating the extents.
inline bool appendBoxes(RegionRec *r, const BoxRec *b, const BoxRec *end) {
    int n = (int)(end - b);
    if (!n) return true;
    if (!reserve(r, n)) return false;
    memmove(boxes(r) + r->data->numRects, b, (size_t)n * sizeof(BoxRec));
    r->data->numRects += n;
    return true;
}

// The band functions below come in two forms: ROOM when the caller has made
// room for every box the band can give (at most one per box of the two
// operands' bands), so that boxes are written without a check and counted once
// at the end; otherwise each box is checked for room as it comes.
template <bool ROOM>
inline bool emit(RegionRec *r, BoxRec *&next, int x1, int y1, int x2, int y2) {
    if (!ROOM) return addRect(r, next, x1, y1, x2, y2);
    next->x1 = (int16_t)x1;
    next->y1 = (int16_t)y1;
    next->x2 = (int16_t)x2;
    next->y2 = (int16_t)y2;
    next++;
    return true;
}

template <bool ROOM>
inline bool bandDone(RegionRec *r, BoxRec *next) {
    // With ROOM the count is stale while the band is being written, and becomes right here.
    // Without it, addRect has counted the boxes one by one.
    if (ROOM) r->data->numRects = (int32_t)(next - boxes(r));
    return true;
}

// kAppend1 and kAppend2 tell regionOp whether rows covered by the first or second operand alone
// belong in the result. For a union both do.
struct UnionOp {
    static const bool kAppend1 = true, kAppend2 = true;

    template <bool ROOM>
    static bool band(RegionRec *r, const BoxRec *r1, const BoxRec *r1End, const BoxRec *r2, const BoxRec *r2End,
                     int y1, int y2, int *overlap) {
        BoxRec *next = boxes(r) + r->data->numRects;
        long boxCount = (r1End - r1) + (r2End - r2);
        int x1, x2;
        // The leftmost box starts the run x1 to x2. With 0 to 10 and 20 to 30 in one operand and 5
        // to 22 in the other, the run grows to 22 and then 30. One box comes out where three went
        // in, so overlap is set.
        if (r1->x1 < r2->x1) {
            x1 = r1->x1;
            x2 = r1->x2;
            r1++;
        } else {
            x1 = r2->x1;
            x2 = r2->x2;
            r2++;
        }
        // Boxes of one operand never touch, so a box that meets the run is the
        // two operands meeting. With room that shows in the count afterwards
        // (fewer boxes than came in); otherwise it is noted as it happens.
        BoxRec *start = next;
        bool met = false, ok = true;
        auto merge = [&](const BoxRec *b) {
            // Touching boxes are joined too: a region must not hold two boxes of one band that
            // share an edge.
            if (b->x1 <= x2) {
                if (!ROOM) met = true;
                if (x2 < b->x2) x2 = b->x2;
                return true;
            }
            if (!emit<ROOM>(r, next, x1, y1, x2, y2)) return false;
            x1 = b->x1;
            x2 = b->x2;
            return true;
        };
        while (ok && r1 != r1End && r2 != r2End) ok = merge(r1->x1 < r2->x1 ? r1++ : r2++);
        for (; ok && r1 != r1End; r1++) ok = merge(r1);
        for (; ok && r2 != r2End; r2++) ok = merge(r2);
        // The last run is still open when the boxes run out, so it is written here.
        ok = ok && emit<ROOM>(r, next, x1, y1, x2, y2);
        if (ROOM ? next - start < boxCount : met) *overlap = 1;
        return ok && bandDone<ROOM>(r, next);
    }
};

// Rows that only one operand covers add nothing to an intersection, so neither is appended.
struct IntersectOp {
    static const bool kAppend1 = false, kAppend2 = false;

    template <bool ROOM>
    static bool band(RegionRec *r, const BoxRec *r1, const BoxRec *r1End, const BoxRec *r2, const BoxRec *r2End,
                     int y1, int y2, int *) {
        BoxRec *next = boxes(r) + r->data->numRects;
        do {
            // The overlap of the two current boxes. 0 to 10 against 2 to 4 and 6 to 12 gives 2 to
            // 4, then 6 to 10.
            int x1 = std::max(r1->x1, r2->x1);
            int x2 = std::min(r1->x2, r2->x2);
            if (x1 < x2 && !emit<ROOM>(r, next, x1, y1, x2, y2)) return false;
            // Whichever box ends first is finished, and both are when they end together. At least
            // one pointer moves on each turn, so the loop ends.
            if (r1->x2 == x2) r1++;
            if (r2->x2 == x2) r2++;
        } while (r1 != r1End && r2 != r2End);
        return bandDone<ROOM>(r, next);
    }
};

// The first operand is reduced by the second, so rows covered by the first alone are kept and rows
// covered by the second alone are not.
struct SubtractOp {
    static const bool kAppend1 = true, kAppend2 = false;

    template <bool ROOM>
    static bool band(RegionRec *r, const BoxRec *r1, const BoxRec *r1End, const BoxRec *r2, const BoxRec *r2End,
                     int y1, int y2, int *) {
        BoxRec *next = boxes(r) + r->data->numRects;
        // x1 is the left edge of what is still left of the current minuend box. 0 to 10 minus 2 to
        // 4 and 8 to 12 writes 0 to 2, moves x1 to 4, then writes 4 to 8.
        int x1 = r1->x1;
        do {
            if (r2->x2 <= x1) {
                r2++;  // subtrahend box entirely left of the rest of the minuend box
            } else if (r2->x1 <= x1) {
                x1 = r2->x2;  // covers the left part
                // The minuend box is used up, but the subtrahend box stays current because it may
                // reach into the next one.
                if (x1 >= r1->x2) {
                    r1++;
                    if (r1 != r1End) x1 = r1->x1;
                } else {
                    r2++;
                }
            } else if (r2->x1 < r1->x2) {
                if (!emit<ROOM>(r, next, x1, y1, r2->x1, y2)) return false;
                x1 = r2->x2;
                if (x1 >= r1->x2) {
                    r1++;
                    if (r1 != r1End) x1 = r1->x1;
                } else {
                    r2++;
                }
            } else {
                // The subtrahend box starts to the right of this minuend box, so what remains of
                // the minuend box is kept whole.
                if (r1->x2 > x1 && !emit<ROOM>(r, next, x1, y1, r1->x2, y2)) return false;
                r1++;
                if (r1 != r1End) x1 = r1->x1;
            }
        } while (r1 != r1End && r2 != r2End);
        // No subtrahend boxes are left. The first box written starts at x1, which may lie inside
        // it; the later ones are kept in full.
        while (r1 != r1End) {
            if (!emit<ROOM>(r, next, x1, y1, r1->x2, y2)) return false;
            r1++;
            if (r1 != r1End) x1 = r1->x1;
        }
        return bandDone<ROOM>(r, next);
    }
};

// b must point at a box, not at end. Comparing y1 is enough, since boxes in one band share their
// rows.
inline const BoxRec *bandEnd(const BoxRec *b, const BoxRec *end) {
    int y1 = b->y1;
    const BoxRec *e = b + 1;
    while (e != end && e->y1 == y1) e++;
    return e;
}

// The sweep with the band function of Op. The result may be an operand: its
// old storage is kept aside until the end. Kept out of line so that the
// trivial cases of its callers stay light.
template <typename Op>
__attribute__((noinline)) int regionOp(RegionRec *newReg, const RegionRec *reg1, const RegionRec *reg2, int *overlap) {
    const bool appendNon1 = Op::kAppend1, appendNon2 = Op::kAppend2;
    // A broken operand makes the result broken, so a lost region is not taken for an empty one.
    if (isBroken(reg1) || isBroken(reg2)) return miRegionBreak(newReg);

    // Both operands must hold at least one box, since the first band of each is read without a
    // check. The callers deal with empty operands before coming here.
    const BoxRec *r1 = miRegionRects(reg1);
    int n1 = miRegionNumRects(reg1);
    const BoxRec *r1End = r1 + n1;
    const BoxRec *r2 = miRegionRects(reg2);
    int n2 = miRegionNumRects(reg2);
    const BoxRec *r2End = r2 + n2;

    RegionDataRec *oldData = nullptr;
    // The pointers above lead into this storage, so it must outlive the sweep. A one-box operand
    // can also be the result: its box lies in extents, which the sweep does not write until it is
    // done.
    if ((newReg == reg1 && n1 > 1) || (newReg == reg2 && n2 > 1)) {
        oldData = newReg->data;
        newReg->data = &miEmptyData;
    }
    // A first guess at the result's size: operands with 3 and 5 boxes start with room for 10. More
    // is allocated if a band needs it.
    long newSize = (long)std::max(n1, n2) * 2;
    if (!newReg->data)
        newReg->data = &miEmptyData;
    else if (newReg->data->size)
        newReg->data->numRects = 0;
    if (newSize > newReg->data->size && !miRectAlloc(newReg, (int)std::min(newSize, 0x3FFFFFFFL))) {
        if (oldData && oldData->size) g_free(oldData);
        return 0;
    }

    // ybot is the row down to which the operands have been dealt with.
    int ybot = std::min(r1->y1, r2->y1);
    int prevBand = 0;
    bool ok = true;
    // Each operand's current band ends here; found again only when the band is done with.
    const BoxRec *r1BandEnd = bandEnd(r1, r1End);
    const BoxRec *r2BandEnd = bandEnd(r2, r2End);
    // Each turn first handles the rows that only one operand covers, then the rows both cover,
    // then steps past the bands that end there. Uniting rows 0 to 10 with rows 5 to 15 gives 0 to
    // 5 and 5 to 10 in one turn, and 10 to 15 after the loop.
    do {
        int r1y1 = r1->y1, r2y1 = r2->y1;
        int ytop;
        if (r1y1 < r2y1) {
            if (appendNon1) {
                // Part of this band may have been written in an earlier turn, so the output
                // continues from ybot.
                int top = std::max(r1y1, ybot);
                int bot = std::min((int)r1->y2, r2y1);
                // Equal rows mean that nothing of the band is left above the other operand's band.
                if (top != bot) {
                    int curBand = newReg->data->numRects;
                    if (!appendNonO(newReg, r1, r1BandEnd, top, bot)) { ok = false; break; }
                    coalesceBand(newReg, prevBand, curBand);
                }
            }
            ytop = r2y1;
        } else if (r2y1 < r1y1) {
            if (appendNon2) {
                int top = std::max(r2y1, ybot);
                int bot = std::min((int)r2->y2, r1y1);
                if (top != bot) {
                    int curBand = newReg->data->numRects;
                    if (!appendNonO(newReg, r2, r2BandEnd, top, bot)) { ok = false; break; }
                    coalesceBand(newReg, prevBand, curBand);
                }
            }
            ytop = r1y1;
        } else {
            ytop = r1y1;
        }
        // The shared rows end where the first of the two bands ends. If that is not below ytop,
        // the bands have no rows in common.
        ybot = std::min(r1->y2, r2->y2);
        if (ybot > ytop) {
            int curBand = newReg->data->numRects;
            int room = newReg->data->size - curBand;
            // A band gives at most one box per input box, so with that much room the form without
            // checks can be used.
            bool done = (int)(r1BandEnd - r1) + (int)(r2BandEnd - r2) <= room
                            ? Op::template band<true>(newReg, r1, r1BandEnd, r2, r2BandEnd, ytop, ybot, overlap)
                            : Op::template band<false>(newReg, r1, r1BandEnd, r2, r2BandEnd, ytop, ybot, overlap);
            if (!done) { ok = false; break; }
            coalesceBand(newReg, prevBand, curBand);
        }
        // A band is left behind only once its last row is done. Otherwise it stays current, and
        // ybot marks how much of it has been used.
        if (r1->y2 == ybot) {
            r1 = r1BandEnd;
            if (r1 != r1End) r1BandEnd = bandEnd(r1, r1End);
        }
        if (r2->y2 == ybot) {
            r2 = r2BandEnd;
            if (r2 != r2End) r2BandEnd = bandEnd(r2, r2End);
        }
    } while (r1 != r1End && r2 != r2End);

    if (ok) {
        // One operand has bands left. The first may be partly used and may equal the last band
        // written, so it is cut and merged; those after it already follow the banding rules and
        // are copied unchanged.
        if (r1 != r1End && appendNon1) {
            int curBand = newReg->data->numRects;
            ok = appendNonO(newReg, r1, r1BandEnd, std::max((int)r1->y1, ybot), r1->y2);
            if (ok) {
                coalesceBand(newReg, prevBand, curBand);
                ok = appendBoxes(newReg, r1BandEnd, r1End);
            }
        } else if (r2 != r2End && appendNon2) {
            int curBand = newReg->data->numRects;
            ok = appendNonO(newReg, r2, r2BandEnd, std::max((int)r2->y1, ybot), r2->y2);
            if (ok) {
                coalesceBand(newReg, prevBand, curBand);
                ok = appendBoxes(newReg, r2BandEnd, r2End);
            }
        }
    }
    // Freed only now, on success and failure alike, because the operand pointers read from it
    // until here.
    if (oldData && oldData->size) g_free(oldData);
    if (!ok) return miRegionBreak(newReg);

    int n = newReg->data->numRects;
    // Brings the result into its proper form: shared data for no boxes, no data for one. With more
    // boxes the extents are left for the caller to set.
    if (!n) {
        freeData(newReg);
        newReg->data = &miEmptyData;
    } else if (n == 1) {
        newReg->extents = *boxes(newReg);
        freeData(newReg);
        newReg->data = nullptr;
    } else if (n < (newReg->data->size >> 1) && newReg->data->size > 50) {
        RegionDataRec *d = (RegionDataRec *)g_realloc(newReg->data, dataBytes(n));
        if (d) {  // keeping the larger block is harmless
            d->size = n;
            newReg->data = d;
        }
    }
    return 1;
}

// Merges every pair of touching bands with equal spans, in place.
void recoalesce(RegionRec *r) {
    int n = r->data->numRects;
    if (n < 2) return;
    int prevBand = -1, curBand = 0, i = 0;
    BoxRec *b = boxes(r);
    // The count restarts at 0 and serves as the write position. It cannot pass the read position
    // i, so bands are moved down over ones already read.
    r->data->numRects = 0;
    while (i < n) {
        int j = bandEnd(b + i, b + n) - b;
        int start = r->data->numRects;
        memmove(b + start, b + i, (size_t)(j - i) * sizeof(BoxRec));
        r->data->numRects += j - i;
        curBand = start;
        // The first band has none before it to merge with; -1 marks that state.
        if (prevBand >= 0)
            coalesceBand(r, prevBand, curBand);
        else
            prevBand = curBand;
        i = j;
    }
}

// Moves n boxes by (dx, dy), coordinates taken modulo 65536.
void moveBoxes(BoxRec *b, int n, int dx, int dy) {
    // Negative moves work through wrapping: with dx = -3, 10 + 65533 = 65543, which is 7 modulo
    // 65536. The lanes alternate x and y.
    uint16_t ux = (uint16_t)dx, uy = (uint16_t)dy;
    BoxLanes d = {ux, uy, ux, uy, ux, uy, ux, uy};
    int i = 0;
    for (; i + 2 <= n; i += 2) {
        BoxLanes v;
        memcpy(&v, b + i, sizeof v);
        v += d;
        memcpy(b + i, &v, sizeof v);
    }
    if (i < n) {
        OneBoxLanes v, d1 = {ux, uy, ux, uy};
        memcpy(&v, b + i, sizeof v);
        v += d1;
        memcpy(b + i, &v, sizeof v);
    }
}

// The smallest x1 and largest x2 of n boxes (n >= 1).
void spanOf(const BoxRec *b, int n, int *x1, int *x2) {
    int i = 0, lo = b[0].x1, hi = b[0].x2;
    if (n >= 2) {
        BoxLanesSigned mn, mx;
        // Lanes 0 and 4 hold left edges, lanes 2 and 6 right edges. The minimum and maximum are
        // taken over all eight, but only those four are read at the end.
        memcpy(&mn, b, sizeof mn);
        mx = mn;
        for (i = 2; i + 2 <= n; i += 2) {
            BoxLanesSigned v;
            memcpy(&v, b + i, sizeof v);
            mn = v < mn ? v : mn;
            mx = v > mx ? v : mx;
        }
        lo = std::min(mn[0], mn[4]);
        hi = std::max(mx[2], mx[6]);
    }
    // Picks up an odd last box, or the only box when n is 1.
    for (; i < n; i++) {
        lo = std::min(lo, (int)b[i].x1);
        hi = std::max(hi, (int)b[i].x2);
    }
    *x1 = lo;
    *x2 = hi;
}

// The first box whose band reaches below row y (band bottoms grow down the list).
inline const BoxRec *firstBelow(const BoxRec *b, int n, int y) {
    // Binary search for the first box with y2 greater than y; b + n when there is none. With
    // bottoms 10, 10, 20 and y = 10 the result is the third box, since row 10 lies outside a box
    // ending at 10.
    int lo = 0, hi = n;
    while (lo < hi) {
        int mid = (lo + hi) >> 1;
        if (b[mid].y2 <= y)
            lo = mid + 1;
        else
            hi = mid;
    }
    return b + lo;
}

}  // namespace

// Each missing function falls back to the C library on its own. Switch only while no region holds
// memory, because a block is freed by whichever function is set at that moment.
void miRegionSetAllocator(const miRegionAllocator *a) {
    g_alloc = a && a->alloc ? a->alloc : malloc;
    g_realloc = a && a->realloc ? a->realloc : realloc;
    g_free = a && a->free ? a->free : free;
}

// Meant for a record with no storage to lose: what r held before is overwritten, not freed. Use
// miRegionReset for a region already in use.
void miRegionInit(RegionPtr r, const BoxRec *box, int size) {
    if (box) {
        if (boxEmpty(box)) {
            // a degenerate box is the empty region, never a one-box region
            r->extents = miEmptyBox;
            r->data = &miEmptyData;
        } else {
            r->extents = *box;
            r->data = nullptr;
        }
        return;
    }
    r->extents = miEmptyBox;
    // size is only a hint for room. If the allocation fails, the region starts on the shared empty
    // data and grows when boxes arrive.
    if (size > 1 && (r->data = allocData(size))) {
        r->data->size = size;
        r->data->numRects = 0;
    } else {
        r->data = &miEmptyData;
    }
}

// Does not return NULL: on failure the caller receives the shared broken region, which
// miRegionDestroy accepts.
RegionPtr miRegionCreate(const BoxRec *box, int size) {
    RegionPtr r = (RegionPtr)g_alloc(sizeof(RegionRec));
    if (!r) return &miBrokenRegion;
    miRegionInit(r, box, size);
    return r;
}

// Afterwards the record reads as a one-box region with its old extents, so initialise it again
// before further use.
void miRegionUninit(RegionPtr r) {
    freeData(r);
    r->data = nullptr;
}

void miRegionDestroy(RegionPtr r) {
    if (!r || r == &miBrokenRegion) return;
    freeData(r);
    g_free(r);
}

void miRegionEmpty(RegionPtr r) { setEmpty(r); }

void miRegionReset(RegionPtr r, const BoxRec *box) {
    freeData(r);
    miRegionInit(r, box, 0);
}

// Frees the storage and marks the region broken. The result is 0 so that a failing function can
// return this call directly.
int miRegionBreak(RegionPtr r) {
    freeData(r);
    r->extents = miEmptyBox;
    r->data = &miBrokenData;
    return 0;
}

int miRegionCopy(RegionPtr dst, const RegionRec *src) {
    if (dst == src) return 1;
    if (isBroken(src)) return miRegionBreak(dst);
    // No box array has to be copied here. An empty source that still holds storage of its own
    // gives the shared empty data.
    if (!src->data || !src->data->numRects) {
        freeData(dst);
        dst->extents = src->extents;
        dst->data = src->data ? &miEmptyData : nullptr;
        return 1;
    }
    int n = src->data->numRects;
    // Storage that is large enough is reused. Shared data has size 0 and n is at least 1, so the
    // shared records are not written to.
    if (!dst->data || dst->data->size < n) {
        freeData(dst);
        dst->data = allocData(n);
        if (!dst->data) return miRegionBreak(dst);
        dst->data->size = n;
    }
    dst->extents = src->extents;
    dst->data->numRects = n;
    memmove(boxes(dst), boxes(src), (size_t)n * sizeof(BoxRec));
    return 1;
}

// Gives a one-box dst storage for as many boxes as src holds, filled with zeros. Neither the boxes
// nor the extents of src are copied, and a dst that already has data stays as it is.
int miRegionDataCopy(RegionPtr dst, const RegionRec *src) {
    if (dst == src) return 1;
    if (!dst->data && src->data && src->data->numRects) {
        int n = src->data->numRects;
        dst->data = allocData(n);
        if (!dst->data) return miRegionBreak(dst);
        dst->data->size = n;  // what was allocated, not the source's capacity
        dst->data->numRects = n;
        memset(boxes(dst), 0, (size_t)n * sizeof(BoxRec));
    }
    return 1;
}

// Makes room for n more boxes, whichever form the region is in. On failure the region becomes
// broken and its boxes are lost, so callers must stop using pointers into it.
int miRectAlloc(RegionPtr r, int n) {
    if (n < 1) n = 1;
    if (!r->data) {
        long want = (long)n + 1;
        RegionDataRec *d = allocData(want);
        if (!d) return miRegionBreak(r);
        d->size = (int32_t)want;
        // A one-box region turns into an array, with the box from its extents as the first entry;
        // hence the extra slot.
        d->numRects = 1;
        *(BoxRec *)(d + 1) = r->extents;
        r->data = d;
    } else if (!r->data->size) {
        RegionDataRec *d = allocData(n);
        if (!d) return miRegionBreak(r);
        d->size = n;
        d->numRects = 0;
        r->data = d;
    } else {
        long want = n;
        // Asking for one box is taken as a sign that more will follow. The room doubles up to 500
        // boxes and then grows by 250: 8 boxes get room for 16, 600 get room for 850.
        if (n == 1) {
            want = r->data->numRects;
            if (want > 500) want = 250;
            if (want < 1) want = 1;
        }
        want += r->data->numRects;
        size_t bytes = dataBytes(want);
        // If realloc fails the old block is still attached to the region, and miRegionBreak frees
        // it.
        RegionDataRec *d = bytes ? (RegionDataRec *)g_realloc(r->data, bytes) : nullptr;
        if (!d) return miRegionBreak(r);
        d->size = (int32_t)want;
        r->data = d;
    }
    return 1;
}

// Adds the boxes of src without uniting them. When the order cannot be vouched for, the extents
// are given zero width, which tells miRegionValidate to sort everything out; call that before
// using the region.
int miRegionAppend(RegionPtr dst, const RegionRec *src) {
    if (isBroken(src)) return miRegionBreak(dst);
    if (isBroken(dst)) return 0;
    if (!src->data && dst->data == &miEmptyData) {
        dst->extents = src->extents;
        dst->data = nullptr;
        return 1;
    }
    int n = miRegionNumRects(src);
    if (!n) return 1;
    int dn = miRegionNumRects(dst);
    if (dst->data && !dst->data->numRects) dn = 0;
    int room = n;
    // The first append reserves 200 boxes, so that a run of small appends does not reallocate
    // again and again.
    if (!dn && room < 200) room = 200;
    if (!reserve(dst, room)) return 0;
    if (src == dst) {
        // the same boxes twice: only a full validation can sort that out
        memmove(boxes(dst) + dn, boxes(dst), (size_t)n * sizeof(BoxRec));
        dst->data->numRects = dn + n;
        dst->extents.x2 = dst->extents.x1;
        return 1;
    }
    const BoxRec *old = miRegionRects(src);
    bool prepend = false;
    if (!dn) {
        dst->extents = src->extents;
    } else if (dst->extents.x2 > dst->extents.x1) {
        const BoxRec *first = old;
        const BoxRec *last = boxes(dst) + (dn - 1);
        // A clear gap is required. If the last band ends at row 10, a first band at 11 can simply
        // follow, while one at 10 might have to merge and goes to the marking branch.
        if (first->y1 > last->y2) {
            if (src->extents.x1 < dst->extents.x1) dst->extents.x1 = src->extents.x1;
            if (src->extents.x2 > dst->extents.x2) dst->extents.x2 = src->extents.x2;
            dst->extents.y2 = src->extents.y2;
        } else if (first->y1 == last->y1 && first->y2 == last->y2 && first->x1 > last->x2) {
            // joins the last band: the merged band may now equal its neighbour, so the
            // extents are marked for a full validation
            dst->extents.x2 = dst->extents.x1;
        } else {
            // The same two tests with the roles exchanged: src may belong entirely before dst.
            first = boxes(dst);
            last = old + (n - 1);
            if (first->y1 > last->y2) {
                prepend = true;
                if (src->extents.x1 < dst->extents.x1) dst->extents.x1 = src->extents.x1;
                if (src->extents.x2 > dst->extents.x2) dst->extents.x2 = src->extents.x2;
                dst->extents.y1 = src->extents.y1;
            } else if (first->y1 == last->y1 && first->y2 == last->y2 && first->x1 > last->x2) {
                prepend = true;
                dst->extents.x2 = dst->extents.x1;
            } else {
                dst->extents.x2 = dst->extents.x1;
            }
        }
    }
    BoxRec *base = boxes(dst);
    if (prepend) {
        // The existing boxes are shifted up first to free the front of the array; the ranges may
        // overlap, hence memmove.
        memmove(base + n, base, (size_t)dn * sizeof(BoxRec));
        memcpy(base, old, (size_t)n * sizeof(BoxRec));
    } else {
        memcpy(base + dn, old, (size_t)n * sizeof(BoxRec));
    }
    dst->data->numRects = dn + n;
    return 1;
}

namespace {

inline bool boxLess(const BoxRec &a, const BoxRec &b) {
    return a.y1 < b.y1 || (a.y1 == b.y1 && a.x1 < b.x1);
}

// One partial region of the scan in miRegionValidate, with the indexes where its last two bands
// start. Indexes stay valid when its storage moves.
struct RegionInfo {
    RegionRec reg;
    int prevBand;
    int curBand;
};

// The boxes already form a valid banded region (peer lists claimed to be banded).
bool boxesBanded(const BoxRec *b, int n) {
    // A single box is refused as well, because a valid region keeps one box in its extents and not
    // in an array.
    if (n < 2) return false;
    int bandStart = 0, prevStart = -1;
    for (int i = 0; i < n; i++) {
        if (boxEmpty(&b[i])) return false;
        if (i == 0) continue;
        const BoxRec &p = b[i - 1];
        if (b[i].y1 == p.y1) {
            // Boxes of one band must share both rows and leave a gap between them; touching boxes
            // would have to be one.
            if (b[i].y2 != p.y2 || b[i].x1 <= p.x2) return false;
            continue;
        }
        if (b[i].y1 < p.y2) return false;
        // band [bandStart, i) ended; compare with the band above it
        if (prevStart >= 0 && b[prevStart].y2 == b[bandStart].y1 && bandStart - prevStart == i - bandStart) {
            bool same = true;
            for (int k = 0; k < i - bandStart && same; k++)
                same = b[prevStart + k].x1 == b[bandStart + k].x1 && b[prevStart + k].x2 == b[bandStart + k].x2;
            if (same) return false;
        }
        prevStart = bandStart;
        bandStart = i;
    }
    // The last band has no following box to trigger the comparison, so it is compared with the
    // band above it here.
    if (prevStart >= 0 && b[prevStart].y2 == b[bandStart].y1 && bandStart - prevStart == n - bandStart) {
        bool same = true;
        for (int k = 0; k < n - bandStart && same; k++)
            same = b[prevStart + k].x1 == b[bandStart + k].x1 && b[prevStart + k].x2 == b[bandStart + k].x2;
        if (same) return false;
    }
    return true;
}

}  // namespace

namespace {

// The band scan below compares each box with every region it has begun, which boxes of
// nested bands make one per box: a list of more than kValidateRun boxes whose scan begins
// more than kValidateRegions regions is instead validated in sorted halves that are then
// united, so that n boxes cost O(n log n) unions' work, not O(n^2).
constexpr int kValidateRun = 256, kValidateRegions = 64;

// Expects sorted, non-empty boxes. Each half goes back through miRegionValidate and may be split
// again: 600 boxes become 300 and 300, and halves of at most kValidateRun boxes are scanned
// directly.
int validateHalves(RegionPtr badreg, int *pOverlap) {
    int n = badreg->data->numRects, half = n / 2;
    RegionRec part[2];
    for (int k = 0; k < 2; k++) {
        int from = k ? half : 0, count = k ? n - half : half;
        RegionDataRec *d = allocData(count);
        if (!d) {
            if (k) freeData(&part[0]);
            return miRegionBreak(badreg);
        }
        memcpy(d + 1, boxes(badreg) + from, (size_t)count * sizeof(BoxRec));
        d->size = count;
        d->numRects = count;
        part[k].data = d;
        part[k].extents.x1 = part[k].extents.x2 = 0;  // not validated yet
        int overlap = 0;
        miRegionValidate(&part[k], &overlap);
        *pOverlap |= overlap;
    }
    // Both halves are copies, so the original storage can go, and badreg becomes an empty target
    // for the union.
    setEmpty(badreg);
    BoxRec e = part[0].extents;
    const BoxRec &h = part[1].extents;
    if (h.x1 < e.x1) e.x1 = h.x1;
    if (h.y1 < e.y1) e.y1 = h.y1;
    if (h.x2 > e.x2) e.x2 = h.x2;
    if (h.y2 > e.y2) e.y2 = h.y2;
    // A half that failed to validate is broken, and regionOp passes that on to badreg with a
    // result of 0.
    int ok = regionOp<UnionOp>(badreg, &part[0], &part[1], pOverlap);
    if (ok) badreg->extents = e;
    freeData(&part[0]);
    freeData(&part[1]);
    return ok;
}

}  // namespace

// Turns a list of possibly overlapping boxes into a banded region. It sorts them, deals them out
// to partial regions that are each banded, and unites those. pOverlap is set when boxes overlap or
// touch side by side. The result is 0 only if the region is broken.
int miRegionValidate(RegionPtr badreg, int *pOverlap) {
    int dummy;
    if (!pOverlap) pOverlap = &dummy;
    *pOverlap = 0;
    if (!badreg->data) return 1;
    int numRects = badreg->data->numRects;
    if (!numRects) {
        if (isBroken(badreg)) return 0;
        return 1;
    }
    if (badreg->extents.x1 < badreg->extents.x2) {
        // extents known: the boxes are already banded (miRegionAppend kept them in order)
        if (numRects == 1) {
            freeData(badreg);
            badreg->data = nullptr;
        } else if (numRects < (badreg->data->size >> 1) && badreg->data->size > 50) {
            RegionDataRec *d = (RegionDataRec *)g_realloc(badreg->data, dataBytes(numRects));
            if (d) {
                d->size = numRects;
                badreg->data = d;
            }
        }
        return 1;
    }

    BoxRec *box = boxes(badreg);
    // The scan relies on this order: a new box can only extend a partial region's last band or
    // start a band after it.
    std::sort(box, box + numRects, boxLess);
    // drop empty boxes that an appended source might carry
    {
        int k = 0;
        for (int i = 0; i < numRects; i++)
            if (!boxEmpty(&box[i])) box[k++] = box[i];
        numRects = k;
        badreg->data->numRects = k;
        if (!k) {
            setEmpty(badreg);
            return 1;
        }
    }
    // the sorted boxes kept for the halves, should the scan begin too many regions
    RegionDataRec *sorted = nullptr;
    if (numRects > kValidateRun) {
        sorted = allocData(numRects);
        // A copy is needed because the scan reuses the original storage for the first partial
        // region and overwrites it.
        if (!sorted) return miRegionBreak(badreg);
        memcpy(sorted + 1, box, (size_t)numRects * sizeof(BoxRec));
        sorted->size = sorted->numRects = numRects;
    }
    bool tooMany = false;

    int sizeRI = 4, numRI = 1;
    RegionInfo *ri = (RegionInfo *)g_alloc(sizeRI * sizeof(RegionInfo));
    if (!ri) {
        if (sorted) g_free(sorted);
        return miRegionBreak(badreg);
    }
    ri[0].prevBand = 0;
    ri[0].curBand = 0;
    ri[0].reg = *badreg;
    ri[0].reg.extents = *box;
    // The unread boxes stay in this storage and are read through box. The first partial region
    // gains at most one box per box read, so it neither overwrites an unread box nor needs to
    // grow.
    ri[0].reg.data->numRects = 1;
    badreg->data = &miEmptyData;  // the storage now belongs to ri[0]

    for (int i = numRects; --i > 0;) {
        box++;
        bool placed = false;
        // Tries each partial region in turn. Given (0,0,10,10), (20,0,30,10) and (5,5,15,15), the
        // first two share a band, and the third starts inside those rows but does not match them,
        // so it begins a second region.
        for (int j = 0; j < numRI && !placed; j++) {
            RegionInfo *rit = &ri[j];
            RegionRec *reg = &rit->reg;
            BoxRec *riBox = boxes(reg) + reg->data->numRects - 1;
            if (box->y1 == riBox->y1 && box->y2 == riBox->y2) {
                // Meeting the last box of the band widens that box; a gap means a new box in the
                // same band.
                if (box->x1 <= riBox->x2) {
                    *pOverlap = 1;
                    if (box->x2 > riBox->x2) riBox->x2 = box->x2;
                } else {
                    if (!reserve(reg, 1)) goto bail;
                    boxes(reg)[reg->data->numRects++] = *box;
                }
                placed = true;
            } else if (box->y1 >= riBox->y2) {
                // A band is complete only when the next one starts. Its last box then gives its
                // right edge, and the new band's first box gives the new band's left edge.
                if (reg->extents.x2 < riBox->x2) reg->extents.x2 = riBox->x2;
                if (reg->extents.x1 > box->x1) reg->extents.x1 = box->x1;
                coalesceBand(reg, rit->prevBand, rit->curBand);
                rit->curBand = reg->data->numRects;
                if (!reserve(reg, 1)) goto bail;
                boxes(reg)[reg->data->numRects++] = *box;
                placed = true;
            }
        }
        if (placed) continue;
        // Only lists with a saved copy can give up here; shorter ones go on adding regions.
        if (sorted && numRI == kValidateRegions) {
            tooMany = true;
            goto bail;
        }
        // If the array cannot grow, ri still points at the old one, and the cleanup below can use
        // it.
        if (sizeRI == numRI) {
            RegionInfo *nri = (RegionInfo *)g_realloc(ri, (size_t)sizeRI * 2 * sizeof(RegionInfo));
            if (!nri) goto bail;
            ri = nri;
            sizeRI *= 2;
        }
        {
            RegionInfo *rit = &ri[numRI++];
            rit->prevBand = 0;
            rit->curBand = 0;
            rit->reg.extents = *box;
            rit->reg.data = nullptr;
            // Stores the box as the first entry and reserves an even share of the boxes that may
            // still come.
            if (!miRectAlloc(&rit->reg, (i + numRI) / numRI)) goto bail;
        }
    }

    // The last band of each region has had no successor to close it, so its bottom, right edge and
    // merging are settled here.
    for (int j = 0; j < numRI; j++) {
        RegionInfo *rit = &ri[j];
        RegionRec *reg = &rit->reg;
        BoxRec *riBox = boxes(reg) + reg->data->numRects - 1;
        reg->extents.y2 = riBox->y2;
        if (reg->extents.x2 < riBox->x2) reg->extents.x2 = riBox->x2;
        coalesceBand(reg, rit->prevBand, rit->curBand);
        if (reg->data->numRects == 1) {
            freeData(reg);
            reg->data = nullptr;
        }
    }

    {
        int ret = 1;
        while (numRI > 1) {
            int half = numRI / 2;
            // Unites regions in pairs, roughly halving their number each round; with an odd count
            // the first one waits. Five regions pair 1 with 3 and 2 with 4, leaving three.
            for (int j = numRI & 1; j < half + (numRI & 1); j++) {
                RegionRec *reg = &ri[j].reg;
                RegionRec *hreg = &ri[j + half].reg;
                // The joint extents are worked out before the union, which may overwrite those of
                // reg.
                BoxRec e = reg->extents;
                if (hreg->extents.x1 < e.x1) e.x1 = hreg->extents.x1;
                if (hreg->extents.y1 < e.y1) e.y1 = hreg->extents.y1;
                if (hreg->extents.x2 > e.x2) e.x2 = hreg->extents.x2;
                if (hreg->extents.y2 > e.y2) e.y2 = hreg->extents.y2;
                if (!regionOp<UnionOp>(reg, reg, hreg, pOverlap))
                    ret = 0;
                else
                    reg->extents = e;
                freeData(hreg);
                hreg->data = nullptr;
            }
            numRI -= half;
        }
        *badreg = ri[0].reg;
        g_free(ri);
        if (sorted) g_free(sorted);
        return ret;
    }

bail:
    // The first entry owns the storage that came with badreg, so that is freed here as well.
    for (int i = 0; i < numRI; i++) freeData(&ri[i].reg);
    g_free(ri);
    if (tooMany) {
        // The saved sorted copy becomes the region's storage, and the overlap mark starts over
        // because the halves find it again.
        badreg->data = sorted;
        badreg->extents.x1 = badreg->extents.x2 = 0;
        *pOverlap = 0;
        return validateHalves(badreg, pOverlap);
    }
    if (sorted) g_free(sorted);
    return miRegionBreak(badreg);
}

// Builds a region from x, y, width and height. Rectangles with no area are dropped, and no usable
// rectangle gives an empty region. The result is not NULL but may be broken, so callers have to
// check for that.
RegionPtr miRectsToRegion(int nrects, const xRectangle *prect, int ordering) {
    RegionPtr r = miRegionCreate(nullptr, 0);
    if (isBroken(r) || nrects <= 0 || !prect) return r;
    if (nrects == 1) {
        int x1 = prect->x, y1 = prect->y;
        // Sums are formed in int and cut at 32767: x = 32000 with width 1000 ends at 32767, not at
        // a wrapped negative value.
        int x2 = std::min(x1 + (int)prect->width, kMaxShort);
        int y2 = std::min(y1 + (int)prect->height, kMaxShort);
        if (x1 < x2 && y1 < y2) {
            r->extents = {(int16_t)x1, (int16_t)y1, (int16_t)x2, (int16_t)y2};
            r->data = nullptr;
        }
        return r;
    }
    RegionDataRec *d = allocData(nrects);
    if (!d) {
        miRegionBreak(r);
        return r;
    }
    BoxRec *b = (BoxRec *)(d + 1), *out = b;
    for (int i = 0; i < nrects; i++, prect++) {
        int x1 = prect->x, y1 = prect->y;
        int x2 = std::min(x1 + (int)prect->width, kMaxShort);
        int y2 = std::min(y1 + (int)prect->height, kMaxShort);
        if (x1 < x2 && y1 < y2) *out++ = {(int16_t)x1, (int16_t)y1, (int16_t)x2, (int16_t)y2};
    }
    int n = (int)(out - b);
    if (!n) {
        g_free(d);
        return r;
    }
    d->size = nrects;
    d->numRects = n;
    r->data = d;
    // The claim of banded order is checked before it is believed. If only one box is left after
    // dropping, the check fails too, and validation moves that box into the extents.
    if (ordering == miOrderingYXBanded && boxesBanded(b, n)) {
        miSetExtents(r);
    } else {
        // a list that only claims to be banded is sorted out like any other
        int overlap;
        r->extents.x1 = r->extents.x2 = 0;
        miRegionValidate(r, &overlap);
    }
    return r;
}

// Needs banded boxes: top and bottom then come from the first and last box, while left and right
// have to be searched for. A one-box region already is its extents.
void miSetExtents(RegionPtr r) {
    if (!r->data) return;
    if (!r->data->numRects) {
        r->extents.x2 = r->extents.x1;
        r->extents.y2 = r->extents.y1;
        return;
    }
    const BoxRec *b = boxes(r);
    int n = r->data->numRects, x1, x2;
    r->extents.y1 = b[0].y1;
    r->extents.y2 = b[n - 1].y2;
    spanOf(b, n, &x1, &x2);
    r->extents.x1 = (int16_t)x1;
    r->extents.x2 = (int16_t)x2;
}

namespace {

// miIntersect past its commonest case. Out of line, so that the case stays light.
__attribute__((noinline)) int intersectRegions(RegionPtr newReg, RegionPtr reg1, RegionPtr reg2) {
    // A broken operand also counts as nil, so it is looked for here, before the result is declared
    // empty.
    if (isNil(reg1) || isNil(reg2) || !extentCheck(&reg1->extents, &reg2->extents)) {
        if (isBroken(reg1) || isBroken(reg2)) return miRegionBreak(newReg);
        setEmpty(newReg);
        return 1;
    }
    if (!reg1->data && !reg2->data) {
        BoxRec e = {std::max(reg1->extents.x1, reg2->extents.x1), std::max(reg1->extents.y1, reg2->extents.y1),
                    std::min(reg1->extents.x2, reg2->extents.x2), std::min(reg1->extents.y2, reg2->extents.y2)};
        freeData(newReg);
        newReg->extents = e;
        newReg->data = nullptr;
        return 1;
    }
    // A single box that contains the other region changes nothing, so a copy replaces the sweep.
    if (!reg2->data && subsumes(&reg2->extents, &reg1->extents)) return miRegionCopy(newReg, reg1);
    if (!reg1->data && subsumes(&reg1->extents, &reg2->extents)) return miRegionCopy(newReg, reg2);
    if (reg1 == reg2) return miRegionCopy(newReg, reg1);
    int overlap;
    if (!regionOp<IntersectOp>(newReg, reg1, reg2, &overlap)) return 0;
    miSetExtents(newReg);
    return 1;
}

}  // namespace

int miIntersect(RegionPtr newReg, RegionPtr reg1, RegionPtr reg2) {
    if (!reg1->data && !reg2->data && extentCheck(&reg1->extents, &reg2->extents)) {
        // two boxes that meet; the old storage is freed last, keeping the case a leaf
        BoxRec e = {std::max(reg1->extents.x1, reg2->extents.x1), std::max(reg1->extents.y1, reg2->extents.y1),
                    std::min(reg1->extents.x2, reg2->extents.x2), std::min(reg1->extents.y2, reg2->extents.y2)};
        // newReg may be one of the operands, so the new extents are computed before it is written.
        RegionDataRec *old = newReg->data;
        newReg->extents = e;
        newReg->data = nullptr;
        if (old && old->size) g_free(old);
        return 1;
    }
    return intersectRegions(newReg, reg1, reg2);
}

int miUnion(RegionPtr newReg, RegionPtr reg1, RegionPtr reg2) {
    if (reg1 == reg2) return miRegionCopy(newReg, reg1);
    if (isNil(reg1)) {
        if (isBroken(reg1)) return miRegionBreak(newReg);
        return miRegionCopy(newReg, reg2);
    }
    if (isNil(reg2)) {
        if (isBroken(reg2)) return miRegionBreak(newReg);
        return miRegionCopy(newReg, reg1);
    }
    // One box covering the other operand is itself the union.
    if (!reg1->data && subsumes(&reg1->extents, &reg2->extents)) return miRegionCopy(newReg, reg1);
    if (!reg2->data && subsumes(&reg2->extents, &reg1->extents)) return miRegionCopy(newReg, reg2);
    // Taken before the sweep because newReg may be an operand, and regionOp can overwrite its
    // extents.
    BoxRec e = {std::min(reg1->extents.x1, reg2->extents.x1), std::min(reg1->extents.y1, reg2->extents.y1),
                std::max(reg1->extents.x2, reg2->extents.x2), std::max(reg1->extents.y2, reg2->extents.y2)};
    int overlap;
    if (!regionOp<UnionOp>(newReg, reg1, reg2, &overlap)) return 0;
    newReg->extents = e;
    return 1;
}

// regM minus regS. When they do not meet, the result is a copy of regM; a broken regM passes
// through that copy, so only regS needs its own test.
int miSubtract(RegionPtr regD, RegionPtr regM, RegionPtr regS) {
    if (isNil(regM) || isNil(regS) || !extentCheck(&regM->extents, &regS->extents)) {
        if (isBroken(regS)) return miRegionBreak(regD);
        return miRegionCopy(regD, regM);
    }
    if (regM == regS) {
        setEmpty(regD);
        return 1;
    }
    int overlap;
    if (!regionOp<SubtractOp>(regD, regM, regS, &overlap)) return 0;
    miSetExtents(regD);
    return 1;
}

// The part of invRect that reg1 leaves uncovered. For a box of 10 by 10 and a region covering its
// rows 0 to 4, rows 4 to 10 remain.
int miInverse(RegionPtr newReg, RegionPtr reg1, const BoxRec *invRect) {
    if (isBroken(reg1)) return miRegionBreak(newReg);
    if (boxEmpty(invRect)) {
        setEmpty(newReg);
        return 1;
    }
    if (isNil(reg1) || !extentCheck(invRect, &reg1->extents)) {
        freeData(newReg);
        newReg->extents = *invRect;
        newReg->data = nullptr;
        return 1;
    }
    // The box becomes a one-box region on the stack, which has no storage to free.
    RegionRec inv = {*invRect, nullptr};
    int overlap;
    if (!regionOp<SubtractOp>(newReg, &inv, reg1, &overlap)) return 0;
    miSetExtents(newReg);
    return 1;
}

namespace {

// miTranslateRegion for a move that takes the extents partly or wholly out of
// range. Out of line, so that the common case stays light.
__attribute__((noinline)) void translateClamped(RegionPtr r, int dx, int dy) {
    // any move beyond 65535 leaves nothing inside; keep the sums in int
    dx = std::max(-0x20000, std::min(dx, 0x20000));
    dy = std::max(-0x20000, std::min(dy, 0x20000));
    int x1 = r->extents.x1 + dx, y1 = r->extents.y1 + dy;
    int x2 = r->extents.x2 + dx, y2 = r->extents.y2 + dy;
    // a box that keeps no pixel inside the 16-bit range is dropped
    auto outside = [](int bx1, int by1, int bx2, int by2) {
        return bx2 <= kMinShort || by2 <= kMinShort || bx1 >= kMaxShort || by1 >= kMaxShort;
    };
    if (outside(x1, y1, x2, y2)) {
        setEmpty(r);
        return;
    }
    // Both ends cannot be out of range at once: a box is at most 65535 wide, exactly the width of
    // the range. One correction per axis is therefore enough.
    auto clamp = [](int &a1, int &a2) {
        if (a1 < kMinShort)
            a1 = kMinShort;
        else if (a2 > kMaxShort)
            a2 = kMaxShort;
    };
    clamp(x1, x2);
    clamp(y1, y2);
    r->extents = {(int16_t)x1, (int16_t)y1, (int16_t)x2, (int16_t)y2};
    if (!r->data) return;
    // Kept boxes are written back over the same array; out does not get ahead of in.
    BoxRec *in = boxes(r), *out = in;
    int n = r->data->numRects;
    for (int i = 0; i < n; i++, in++) {
        int bx1 = in->x1 + dx, by1 = in->y1 + dy;
        int bx2 = in->x2 + dx, by2 = in->y2 + dy;
        if (outside(bx1, by1, bx2, by2)) {
            r->data->numRects--;
            continue;
        }
        clamp(bx1, bx2);
        clamp(by1, by2);
        *out++ = {(int16_t)bx1, (int16_t)by1, (int16_t)bx2, (int16_t)by2};
    }
    // dropped or clamped boxes can leave two neighbouring bands with equal spans
    recoalesce(r);
    if (!r->data->numRects) {
        setEmpty(r);
    } else if (r->data->numRects == 1) {
        // Down to one box, the region returns to the form without storage.
        r->extents = *boxes(r);
        freeData(r);
        r->data = nullptr;
    } else if (out != in) {
        // A dropped box may have held an outer edge, so the extents are measured again. When boxes
        // were only clamped, the clamped extents are still right.
        miSetExtents(r);
    }
}

}  // namespace

void miTranslateRegion(RegionPtr r, int dx, int dy) {
    if (isNil(r)) return;  // empty stays empty, broken stays broken
    // Sums in 64 bits cannot overflow; the common case is a move that keeps
    // the extents in range.
    long long x1 = (long long)r->extents.x1 + dx, y1 = (long long)r->extents.y1 + dy;
    long long x2 = (long long)r->extents.x2 + dx, y2 = (long long)r->extents.y2 + dy;
    // Each difference is negative when its edge leaves the range, and the OR is negative if one of
    // them is. A right edge of 32760 moved by 10 gives 32767 - 32770 = -3, which takes the clamped
    // path.
    if (((x1 - kMinShort) | (y1 - kMinShort) | (kMaxShort - x2) | (kMaxShort - y2)) < 0) {
        translateClamped(r, dx, dy);
        return;
    }
    moveBoxes(&r->extents, 1, dx, dy);
    if (r->data) moveBoxes(boxes(r), r->data->numRects, dx, dy);
}

// Tells whether the box lies inside, outside or partly inside the region. y is the first row of
// the box not yet accounted for, and the walk stops as soon as both an inside and an outside part
// are known.
int miRectIn(const RegionRec *region, const BoxRec *prect) {
    int numRects = miRegionNumRects(region);
    if (!numRects || !extentCheck(&region->extents, prect)) return miRectOut;
    if (numRects == 1) return subsumes(&region->extents, prect) ? miRectInside : miRectPart;
    bool partOut = false, partIn = false;
    int x = prect->x1, y = prect->y1;
    const BoxRec *b = firstBelow(boxes(region), numRects, y), *end = boxes(region) + numRects;
    for (; b != end; b++) {
        if (b->y2 <= y) continue;  // not yet down to the box, or the rest of a band done with
        if (b->y1 > y) {
            partOut = true;  // missed part of the box above this band
            if (partIn || b->y1 >= prect->y2) break;
            y = b->y1;
        }
        if (b->x2 <= x) continue;
        if (b->x1 > x) {
            partOut = true;
            if (partIn) break;
        }
        if (b->x1 < prect->x2) {
            partIn = true;
            if (partOut) break;
        }
        // Boxes in a band do not touch, so a single one has to reach the right edge. A box over
        // rows 5 to 15 passes a covering band that ends at 10, sets y to 10 and goes on to the
        // next band.
        if (b->x2 >= prect->x2) {
            y = b->y2;  // the band covers the rest of this row range
            if (y >= prect->y2) break;
            x = prect->x1;
        } else {
            partOut = true;  // the band's boxes stop before the box's right edge
            break;
        }
    }
    if (!partIn) return miRectOut;
    // y short of the bottom edge means the bands ran out before the box did.
    if (partOut || y < prect->y2) return miRectPart;
    return miRectInside;
}

// A broken region counts as empty here.
int miRegionNotEmpty(const RegionRec *r) { return !isNil(r); }
BoxRec *miRegionExtents(RegionPtr r) { return &r->extents; }

// Two null pointers are equal, one alone is not. Comparing box by box is enough because banding
// gives an area just one list of boxes.
int miRegionEqual(const RegionRec *r1, const RegionRec *r2) {
    if (!r1 || !r2) return !r1 && !r2;
    if (r1->extents.x1 != r2->extents.x1 || r1->extents.x2 != r2->extents.x2 ||
        r1->extents.y1 != r2->extents.y1 || r1->extents.y2 != r2->extents.y2)
        return 0;
    int n = miRegionNumRects(r1);
    if (n != miRegionNumRects(r2)) return 0;
    const BoxRec *a = miRegionRects(r1), *b = miRegionRects(r2);
    for (int i = 0; i < n; i++)
        if (a[i].x1 != b[i].x1 || a[i].x2 != b[i].x2 || a[i].y1 != b[i].y1 || a[i].y2 != b[i].y2) return 0;
    return 1;
}

// Left and top edges belong to a box, right and bottom edges do not. If box is given it receives
// the box that holds the point; otherwise it is left untouched when the point is outside.
int miPointInRegion(const RegionRec *r, int x, int y, BoxRec *box) {
    int n = miRegionNumRects(r);
    if (!n || x < r->extents.x1 || x >= r->extents.x2 || y < r->extents.y1 || y >= r->extents.y2) return 0;
    if (n == 1) {
        if (box) *box = r->extents;
        return 1;
    }
    const BoxRec *b = firstBelow(boxes(r), n, y), *end = boxes(r) + n;
    for (; b != end; b++) {
        if (y >= b->y2) continue;
        // Boxes run downwards and then to the right, so once one starts past the point, no later
        // one can hold it.
        if (y < b->y1 || x < b->x1) break;
        if (x >= b->x2) continue;
        if (box) *box = *b;
        return 1;
    }
    return 0;
}

// The largest number of boxes in one band, and so the most pieces miClipSpans can cut one span
// into.
int miFindMaxBand(const RegionRec *r) {
    int n = miRegionNumRects(r);
    const BoxRec *b = miRegionRects(r);
    int best = 0;
    for (int i = 0; i < n;) {
        int j = i + 1;
        while (j < n && b[j].y1 == b[i].y1) j++;
        best = std::max(best, j - i);
        i = j;
    }
    return best;
}

namespace {

// Points and widths are parallel arrays, so they have to be exchanged together.
void swapSpan(DDXPointRec *p, int *w, int a, int b) {
    std::swap(p[a], p[b]);
    std::swap(w[a], w[b]);
}

// Sorts spans by y: quicksort, insertion sort for short runs.
void sortSpans(DDXPointRec *p, int *w, int n) {
    while (n >= 9) {
        int m = n / 2;
        // Orders the first, middle and last span. The pivot is their median, and the outer two
        // stop the scans below, which have no bounds check of their own.
        if (p[0].y > p[m].y) swapSpan(p, w, 0, m);
        if (p[m].y > p[n - 1].y) swapSpan(p, w, m, n - 1);
        if (p[0].y > p[m].y) swapSpan(p, w, 0, m);
        int pivot = p[m].y;
        int i = 0, j = n - 1;
        for (;;) {
            while (p[i].y < pivot) i++;
            while (p[j].y > pivot) j--;
            if (i >= j) break;
            swapSpan(p, w, i, j);
            // Both sides move on after an exchange, so spans with equal y do not stall the loop.
            i++;
            j--;
        }
        // recurse on the smaller side
        int left = j + 1;
        // Recursing into the smaller part and looping on the larger keeps the recursion depth near
        // log2 of n.
        if (left < n - left) {
            sortSpans(p, w, left);
            p += left;
            w += left;
            n -= left;
        } else {
            sortSpans(p + left, w + left, n - left);
            n = left;
        }
    }
    for (int i = 1; i < n; i++)
        for (int j = i; j > 0 && p[j - 1].y > p[j].y; j--) swapSpan(p, w, j - 1, j);
}

}  // namespace

// Cuts spans to the region and returns the number of pieces. The output arrays need room for
// nspans times miFindMaxBand(r) entries. Unless fSorted is set, the caller's input arrays may be
// reordered.
int miClipSpans(const RegionRec *r, DDXPointRec *ppt, int *pwidth, int nspans, DDXPointRec *pptNew,
                int *pwidthNew, int fSorted) {
    int *widthStart = pwidthNew;
    if (nspans <= 0) return 0;
    DDXPointRec *pptLast = ppt + nspans;
    if (!r->data) {
        int cx1 = r->extents.x1, cy1 = r->extents.y1, cx2 = r->extents.x2, cy2 = r->extents.y2;
        for (; ppt != pptLast; ppt++, pwidth++) {
            int y = ppt->y, x = ppt->x;
            if (cy1 <= y && y < cy2) {
                int x2 = x + *pwidth;
                if (x < cx1) x = cx1;
                if (x2 > cx2) x2 = cx2;
                if (x < x2) {
                    pptNew->x = (int16_t)x;
                    pptNew->y = (int16_t)y;
                    *pwidthNew = x2 - x;
                    pptNew++;
                    pwidthNew++;
                }
            }
        }
    } else if (r->data->numRects) {
        // The walk below only moves down through the bands, so the spans must come in order of y.
        if (!fSorted && nspans > 1) sortSpans(ppt, pwidth, nspans);
        const BoxRec *bandStart = boxes(r), *last = bandStart + r->data->numRects;
        const BoxRec *bandEndp = bandEnd(bandStart, last);
        int cy1 = bandStart->y1, cy2 = bandStart->y2;
        while (ppt != pptLast) {
            int y = ppt->y;
            if (y < cy2) {
                if (y >= cy1) {
                    int x = ppt->x, xEnd = x + *pwidth;
                    // Each box of the band can yield a piece: a span at x = 3 of width 10 against
                    // 0 to 5 and 10 to 20 gives 3 with width 2 and 10 with width 3.
                    for (const BoxRec *b = bandStart; b != bandEndp; b++) {
                        int nx1 = std::max(x, (int)b->x1), nx2 = std::min(xEnd, (int)b->x2);
                        if (nx1 < nx2) {
                            pptNew->x = (int16_t)nx1;
                            pptNew->y = (int16_t)y;
                            *pwidthNew = nx2 - nx1;
                            pptNew++;
                            pwidthNew++;
                        }
                    }
                }
                ppt++;
                pwidth++;
            } else {
                // The span lies below this band, so the next band is tried for the same span.
                // After the last band, the remaining spans have nothing to meet.
                bandStart = bandEndp;
                if (bandStart == last) break;
                bandEndp = bandEnd(bandStart, last);
                cy1 = bandStart->y1;
                cy2 = bandStart->y2;
            }
        }
    }
    return (int)(pwidthNew - widthStart);
}

// Checks the rules the other functions rely on, without changing anything. A broken region passes
// if its extents are all zero.
int miRegionValid(const RegionRec *r) {
    if (!r) return 0;
    const BoxRec &e = r->extents;
    if (!r->data) return e.x1 < e.x2 && e.y1 < e.y2;
    const RegionDataRec *d = r->data;
    if (d->numRects < 0 || d->size < 0 || d->numRects > d->size) return 0;
    if (d->numRects == 0) {
        if (d == &miBrokenData) return e.x1 == 0 && e.y1 == 0 && e.x2 == 0 && e.y2 == 0;
        return e.x1 == e.x2 && e.y1 == e.y2;
    }
    // One box belongs in the extents without data, and shared data must not claim to hold boxes.
    if (d->numRects == 1 || !d->size) return 0;
    const BoxRec *b = boxes(r);
    if (!boxesBanded(b, d->numRects)) return 0;
    int x1 = b[0].x1, x2 = b[0].x2;
    // Measures the horizontal span box by box, without spanOf, so the stored extents are checked
    // independently of the code that sets them.
    for (int i = 1; i < d->numRects; i++) {
        x1 = std::min(x1, (int)b[i].x1);
        x2 = std::max(x2, (int)b[i].x2);
    }
    return e.x1 == x1 && e.x2 == x2 && e.y1 == b[0].y1 && e.y2 == b[d->numRects - 1].y2;
}
