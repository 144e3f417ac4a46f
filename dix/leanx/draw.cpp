#include "dix/leanx/draw.h"

#include <string.h>

#include "dix/leanx/dispatch.h"
#include "dix/leanx/gc.h"
#include "dix/qrnreq.h"
#include "dix/resource.h"
#include "dix/window.h"
#include "foundation/pack.h"

namespace {

// A 32-bit LeanX field at q, most significant byte first when swap.
inline uint32_t lxWord(const uint8_t *q, int swap)
{
    uint32_t v;
    memcpy(&v, q, 4);
    return swap ? __builtin_bswap32(v) : v;
}

// The drawable and GC that every drawing request begins with; 0 or the error.
int drawTarget(uint32_t d, uint32_t g, uint32_t *drawable, uint32_t *gc, int gcZeroPasses)
{
    *drawable = lx2x(RC_DRAWABLE, d);
    if (!*drawable)
        return LXR_BAD_DRAWABLE;
    if (tvmDesktopRoot(*drawable))
        return LXR_BAD_MATCH;
    *gc = g || !gcZeroPasses ? lx2x(RT_GC, g) : 0;
    if (g && !*gc)
        return LXR_BAD_GC;
    if (!g && !gcZeroPasses)
        return LXR_BAD_GC;
    return 0;
}

// Copies 16-bit fields to dst in the client's order (least significant byte first).
void copyFields(uint8_t *dst, const uint8_t *src, size_t bytes)
{
    if (!unpackSwapped()) {
        if (bytes > 64) {
            memcpy(dst, src, bytes);
            return;
        }
        // A few fields: word moves in place of a call.
        size_t i = 0;
        for (; i + 4 <= bytes; i += 4)
            memcpy(dst + i, src + i, 4);
        for (; i < bytes; i++)
            dst[i] = src[i];
    } else {
        for (size_t i = 0; i + 1 < bytes; i += 2) {
            dst[i] = src[i + 1];
            dst[i + 1] = src[i];
        }
    }
}

void putFields(XReq *x, const uint8_t *src, size_t bytes)
{
    uint8_t *dst = bytes ? xreqTake(x, bytes) : NULL;
    if (dst)
        copyFields(dst, src, bytes);
}

struct PolyKind {
    int xOpcode;
    size_t element;
};

int poly(const uint8_t *p, int n, const PolyKind &k, int fillPoly)
{
    // The body's length checked once: ids, then the shape byte, then whole elements.
    size_t have = n > 0 ? (size_t)n : 0, head = fillPoly ? 9 : 8;
    if (have < 8)
        return LX_BAD_LENGTH;
    int swap = unpackSwapped();
    uint32_t drawable, gc;
    int err = drawTarget(lxWord(p, swap), lxWord(p + 4, swap), &drawable, &gc, 1);
    if (err)
        return err;
    if (have < head)
        return LX_BAD_LENGTH;
    int shape = fillPoly ? p[8] : 0;
    size_t count = (have - head) / k.element;
    size_t bytes = count * k.element;
    size_t size = 12 + (fillPoly ? 4 : 0) + bytes;
    XReq x;
    if (!xreqBegin(&x, k.xOpcode, 0, size)) {  // coordinate mode Origin
        xreqDrop(&x);
        return LX_BAD_LENGTH;
    }
    uint8_t *w = xreqTake(&x, size - 4);
    if (!w) {
        xreqSend(&x);  // releases it
        return LX_BAD_ALLOC;
    }
    w = xreqPut32(xreqPut32(w, drawable), gc);
    if (fillPoly)
        w = xreqPut32(w, (uint32_t)shape);  // shape, coordinate mode Origin, unused
    copyFields(w, p + head, bytes);
    xreqSend(&x);
    return 0;
}

const PolyKind kPoint = {64, 4}, kLine = {65, 4}, kSegment = {66, 8}, kRectangle = {67, 8},
               kFillRect = {70, 8}, kArc = {68, 12}, kFillArc = {71, 12}, kPolygon = {69, 4};

// CopyArea and CopyPlane: source, destination, GC, the six 16-bit fields and the plane.
int copy(const uint8_t *p, int n, int plane)
{
    size_t have = n > 0 ? (size_t)n : 0;
    if (have < 12)
        return LX_BAD_LENGTH;
    int swap = unpackSwapped();
    uint32_t lxSrc = lxWord(p, swap);
    uint32_t src = lx2x(RC_DRAWABLE, lxSrc), dst = lx2x(RC_DRAWABLE, lxWord(p + 4, swap));
    if (!src || !dst)
        return LXR_BAD_DRAWABLE;
    // the desktop's root: other applications' pixels, neither to draw on nor to read
    if (tvmDesktopRoot(src) || tvmDesktopRoot(dst))
        return LXR_BAD_MATCH;
    uint32_t gc = lx2x(RT_GC, lxWord(p + 8, swap));
    if (!gc)
        return LXR_BAD_GC;
    if (have < (plane ? 28u : 24u))
        return LX_BAD_LENGTH;
    const uint8_t *fields = p + 12, *bitPlane = p + 24;
    uint32_t planeValue = 0;
    if (plane) {
        const DrawableRec *d = lxDrawableRecord(lxSrc);
        if (!d)
            return LXR_BAD_DRAWABLE;
        planeValue = lxConvertPixel(lxLocalDepth(d->depth), bitPlane);
    }
    XReq x;
    xreqBegin(&x, plane ? 63 : 62, 0, plane ? 32 : 28);
    uint8_t *w = xreqTake(&x, plane ? 28 : 24);
    if (w) {
        w = xreqPut32(xreqPut32(xreqPut32(w, src), dst), gc);
        copyFields(w, fields, 12);
        if (plane)
            xreqPut32(w + 12, planeValue);
    }
    xreqSend(&x);
    return 0;
}

}  // namespace

int lxPolyPoint(const uint8_t *p, int n) { return poly(p, n, kPoint, 0); }
int lxPolyLine(const uint8_t *p, int n) { return poly(p, n, kLine, 0); }
int lxPolySegment(const uint8_t *p, int n) { return poly(p, n, kSegment, 0); }
int lxPolyRectangle(const uint8_t *p, int n) { return poly(p, n, kRectangle, 0); }
int lxPolyFillRect(const uint8_t *p, int n) { return poly(p, n, kFillRect, 0); }
int lxPolyArc(const uint8_t *p, int n) { return poly(p, n, kArc, 0); }
int lxPolyFillArc(const uint8_t *p, int n) { return poly(p, n, kFillArc, 0); }
int lxPolyFillPolygon(const uint8_t *p, int n) { return poly(p, n, kPolygon, 1); }
int lxCopyArea(const uint8_t *p, int n) { return copy(p, n, 0); }
int lxCopyPlane(const uint8_t *p, int n) { return copy(p, n, 1); }

int lxClearArea(const uint8_t *p, int n)
{
    PackReader r;
    prInit(&r, p, (size_t)n, 0);
    uint32_t window = lx2x(RT_WINDOW, unpackCARD32(&r));
    const uint8_t *fields = prBytes(&r, 8);
    if (r.failed)
        return LX_BAD_LENGTH;
    if (!window)
        return LXR_BAD_WINDOW;
    if (tvmDesktopRoot(window))
        return LXR_BAD_MATCH;
    XReq x;
    xreqBegin(&x, 61, 0, 16);  // exposures False
    xreqCARD32(&x, window);
    putFields(&x, fields, 8);
    xreqSend(&x);
    return 0;
}
