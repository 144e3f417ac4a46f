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

// copyFields of whole elements of that size (a multiple of 4): a few in word moves.
template <size_t element>
void copyElements(uint8_t *dst, const uint8_t *src, size_t bytes)
{
    if (unpackSwapped() || bytes > 64) {
        copyFields(dst, src, bytes);
        return;
    }
    enum { kMove = element % 8 ? 4 : 8 };
    for (size_t i = 0; i < bytes; i += kMove)
        memcpy(dst + i, src + i, kMove);
}

void putFields(XReq *x, const uint8_t *src, size_t bytes)
{
    uint8_t *dst = bytes ? xreqTake(x, bytes) : NULL;
    if (dst)
        copyFields(dst, src, bytes);
}

// One drawing request of elements of a fixed size after the drawable and GC (and, for
// FillPoly, the shape byte); a template so that each kind's sizes are constants.
template <int xOpcode, size_t element, int fillPoly>
int poly(const uint8_t *p, int n)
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
    size_t count = (have - head) / element;
    size_t bytes = count * element;
    size_t size = 12 + (fillPoly ? 4 : 0) + bytes;
    XReq x;
    if (!xreqBegin(&x, xOpcode, 0, size)) {  // coordinate mode Origin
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
    copyElements<element>(w, p + head, bytes);
    xreqSend(&x);
    return 0;
}

// CopyArea and CopyPlane: source, destination, GC, the six 16-bit fields and the plane.
template <int plane>
int copy(const uint8_t *p, int n)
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
        copyElements<4>(w, fields, 12);
        if (plane)
            xreqPut32(w + 12, planeValue);
    }
    xreqSend(&x);
    return 0;
}

}  // namespace

int lxPolyPoint(const uint8_t *p, int n) { return poly<64, 4, 0>(p, n); }
int lxPolyLine(const uint8_t *p, int n) { return poly<65, 4, 0>(p, n); }
int lxPolySegment(const uint8_t *p, int n) { return poly<66, 8, 0>(p, n); }
int lxPolyRectangle(const uint8_t *p, int n) { return poly<67, 8, 0>(p, n); }
int lxPolyFillRect(const uint8_t *p, int n) { return poly<70, 8, 0>(p, n); }
int lxPolyArc(const uint8_t *p, int n) { return poly<68, 12, 0>(p, n); }
int lxPolyFillArc(const uint8_t *p, int n) { return poly<71, 12, 0>(p, n); }
int lxPolyFillPolygon(const uint8_t *p, int n) { return poly<69, 4, 1>(p, n); }
int lxCopyArea(const uint8_t *p, int n) { return copy<0>(p, n); }
int lxCopyPlane(const uint8_t *p, int n) { return copy<1>(p, n); }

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
