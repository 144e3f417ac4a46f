// Regions: y-x banded sets of boxes with 16-bit coordinates.
// A region is its extents plus box data: NULL for a single box, the shared
// empty or broken data (size 0, never freed), or private storage.
#ifndef TVMXC_MI_REGION_H
#define TVMXC_MI_REGION_H

#include <stddef.h>
#include <stdint.h>

struct BoxRec {
    int16_t x1, y1, x2, y2;  // x2, y2 exclusive
};
typedef BoxRec *BoxPtr;

struct RegionDataRec {
    int32_t size;      // capacity in boxes
    int32_t numRects;  // boxes in use; the boxes follow this head
};

struct RegionRec {
    BoxRec extents;
    RegionDataRec *data;
};
typedef RegionRec *RegionPtr;

// An X rectangle as the peer sends it.
struct xRectangle {
    int16_t x, y;
    uint16_t width, height;
};

struct DDXPointRec {
    int16_t x, y;
};

enum { miRectOut = 0, miRectInside = 1, miRectPart = 2 };
enum { miOrderingYXBanded = 18 };

extern BoxRec miEmptyBox;
extern RegionDataRec miEmptyData;
extern RegionDataRec miBrokenData;
extern RegionRec miBrokenRegion;

inline int miRegionNumRects(const RegionRec *r) { return r->data ? r->data->numRects : 1; }
inline BoxRec *miRegionRects(RegionRec *r) { return r->data ? (BoxRec *)(r->data + 1) : &r->extents; }
inline const BoxRec *miRegionRects(const RegionRec *r) {
    return r->data ? (const BoxRec *)(r->data + 1) : &r->extents;
}

RegionPtr miRegionCreate(const BoxRec *box, int size);
void miRegionDestroy(RegionPtr r);
void miRegionInit(RegionPtr r, const BoxRec *box, int size);
void miRegionUninit(RegionPtr r);
void miRegionEmpty(RegionPtr r);
void miRegionReset(RegionPtr r, const BoxRec *box);
int miRegionBreak(RegionPtr r);
int miRegionCopy(RegionPtr dst, const RegionRec *src);
int miRegionDataCopy(RegionPtr dst, const RegionRec *src);
int miRectAlloc(RegionPtr r, int n);
int miRegionAppend(RegionPtr dst, const RegionRec *src);
int miRegionValidate(RegionPtr r, int *overlap);
RegionPtr miRectsToRegion(int nrects, const xRectangle *rects, int ordering);

int miUnion(RegionPtr result, RegionPtr r1, RegionPtr r2);
int miIntersect(RegionPtr result, RegionPtr r1, RegionPtr r2);
int miSubtract(RegionPtr result, RegionPtr minuend, RegionPtr subtrahend);
int miInverse(RegionPtr result, RegionPtr r, const BoxRec *box);
void miTranslateRegion(RegionPtr r, int dx, int dy);
int miRectIn(const RegionRec *r, const BoxRec *box);
void miSetExtents(RegionPtr r);

int miRegionNotEmpty(const RegionRec *r);
inline int miRegionBroken(const RegionRec *r) { return r->data == &miBrokenData; }
BoxRec *miRegionExtents(RegionPtr r);
int miRegionEqual(const RegionRec *r1, const RegionRec *r2);
int miPointInRegion(const RegionRec *r, int x, int y, BoxRec *box);
int miFindMaxBand(const RegionRec *r);
int miClipSpans(const RegionRec *r, DDXPointRec *points, int *widths, int count,
                DDXPointRec *outPoints, int *outWidths, int sorted);

// 1 when the region meets every invariant of the banded form (tests, fuzzing).
int miRegionValid(const RegionRec *r);

// Box storage allocator; NULL entries restore the C library's. Tests use it to fail allocations.
struct miRegionAllocator {
    void *(*alloc)(size_t);
    void *(*realloc)(void *, size_t);
    void (*free)(void *);
};
void miRegionSetAllocator(const miRegionAllocator *a);

#endif
