#include "extensions/render.h"

#include <stdlib.h>
#include <string.h>

#include "dix/atoms.h"
#include "dix/display.h"
#include "dix/image.h"
#include "dix/leanx/cmap.h"
#include "dix/leanx/dispatch.h"
#include "dix/qrnreq.h"
#include "dix/resource.h"
#include "dix/window.h"
#include "link/xio.h"
#include "foundation/pack.h"
#include "foundation/trace.h"

namespace {

enum {
    OK = 0,
    BAD_VALUE = 2,
    BAD_PIXMAP = 4,
    BAD_ATOM = 5,
    BAD_MATCH = 8,
    BAD_DRAWABLE = 9,
    BAD_ALLOC = 11,
    BAD_COLOR = 12,
    BAD_LENGTH = 16,
    BAD_IMPLEMENTATION = 17,
};

enum {
    X_Composite = 8,
    X_Trapezoids = 10,
    X_Triangles = 11,
    X_CreatePicture = 4,
    X_ChangePicture = 5,
    X_SetPictureClipRectangles = 6,
    X_FreePicture = 7,
    X_CreateGlyphSet = 17,
    X_FreeGlyphSet = 19,
    X_AddGlyphs = 20,
    X_CompositeGlyphs8 = 23,
    X_FillRectangles = 26,
    X_CreateCursor = 27,
    X_SetPictureTransform = 28,
    X_SetPictureFilter = 30,
    X_CreateAnimCursor = 31,
    X_AddTraps = 32,
    X_CreateSolidFill = 33,
    X_CreateLinearGradient = 34,
    X_CreateRadialGradient = 35,
    X_CreateConicalGradient = 36,
    OP_ADD = 12,
    MODE_SINGLE = 2,
    A8_CODE = 0x08018000,
};

int s_major;
RenderFormat *s_direct;
RenderFormat *s_indexed;
uint32_t s_alphaPixmap[9];  // by alpha depth 1, 4, 8
int s_blueShifted = -1;
uint32_t s_limit;  // test hook: request limit in units
uint32_t s_cursorPixmap, s_cursorPicture;  // the invisible cursor's helpers

// A read of a window picture goes through a copy of what the window shows, a covered part
// reading 0: the server samples a window source where other windows cover it. A pixmap and
// a picture per read of one sub-request (source and mask at most) and one GC, on internal
// ids taken once per connection, made for the sub-request and freed after it (the server
// keeps what a cursor or an alpha map still holds).
struct WindowRead {
    uint32_t pixmap, picture;
    int used;
};
WindowRead s_reads[2];
uint32_t s_readGC;

// Largest request in bytes the local connection takes.
size_t requestRoom(void)
{
    uint32_t m = xio ? xioMaxRequestLength(xio) : 0;
    if (s_limit && s_limit < m)
        m = s_limit;
    return m > 0xFFFF ? (size_t)(m - 1) * 4 : (size_t)m * 4;
}

uint8_t *unused3(uint8_t *p)
{
    memset(p, 0, 3);
    return p + 3;
}

uint32_t colorPart(uint32_t c, int shift) { return ((c >> shift) & 0xFF) * 257; }

// A LeanX colour 8-bit A, R, G, B from the top byte down -> X11 COLOR.
void putColor(XReq *q, uint32_t c)
{
    xreqCARD16(q, colorPart(c, 16));
    xreqCARD16(q, colorPart(c, 8));
    xreqCARD16(q, colorPart(c, 0));
    xreqCARD16(q, colorPart(c, 24));
}

PictureRec *picture(uint32_t id) { return (PictureRec *)LookupIDByType(id, RT_PICTURE); }
GlyphSetRec *glyphSet(uint32_t id) { return (GlyphSetRec *)LookupIDByType(id, RT_GLYPHSET); }

int sendClip(uint32_t local, int16_t x, int16_t y, const uint8_t *boxes, size_t count);
int sendFilter(uint32_t local, uint32_t index, PackReader *r);
int sendTransform(uint32_t local, const int32_t *m);

// The copy of a window picture for one read: the window's shown pixels in a pixmap cleared
// to 0, a picture on it with the window picture's attributes but its alpha map.
int windowCopy(const PictureRec *p, uint32_t *local)
{
    WindowRead *slot = NULL;
    for (WindowRead &r : s_reads)
        if (!r.used) {
            slot = &r;
            break;
        }
    if (!slot)
        return BAD_ALLOC;
    if (!slot->pixmap)
        slot->pixmap = tvmFakeID();
    if (!slot->picture)
        slot->picture = tvmFakeID();
    if (!s_readGC)
        s_readGC = tvmFakeID();
    if (!slot->pixmap || !slot->picture || !s_readGC)
        return BAD_ALLOC;
    const PictureAttrs *a = p->attrs;
    int width = p->window->drawable.width ? p->window->drawable.width : 1;
    int height = p->window->drawable.height ? p->window->drawable.height : 1;
    qrnCreatePixmap(slot->pixmap, width, height, p->depth);
    uint32_t gc[2] = {a && (a->mask & 0x100) ? a->values[8] : 0, 0};  // subwindow mode, no exposures
    qrnCreateGC(s_readGC, slot->pixmap, 0x18000, gc);
    qrnFillRect(slot->pixmap, s_readGC, 0, 0, width, height);
    qrnCopyArea(p->window->drawable.local, slot->pixmap, s_readGC, 0, 0, 0, 0, width, height);
    qrnFreeGC(s_readGC);
    uint32_t mask = a ? a->mask & ~0x2u : 0, values[13];
    int k = 0;
    for (int bit = 0; bit < 13; bit++)
        if (mask & (1u << bit))
            values[k++] = a->values[bit];
    slot->used = 1;
    *local = slot->picture;
    if (renderSendCreatePicture(slot->picture, slot->pixmap, p->format, mask, values) < 0)
        return BAD_ALLOC;
    if (a && a->clip && sendClip(slot->picture, p->clipX, p->clipY, a->clip, a->clipLen / 8))
        return BAD_ALLOC;
    if (a && a->filtered) {
        PackReader r;
        prInit(&r, a->filter, a->filterLen, 0);
        if (sendFilter(slot->picture, a->filterIndex, &r))
            return BAD_ALLOC;
    }
    if (a && a->transformed && sendTransform(slot->picture, a->transform))
        return BAD_ALLOC;
    return OK;
}

// Frees the copies the last sub-request read.
void releaseReads(void)
{
    for (WindowRead &r : s_reads) {
        if (!r.used)
            continue;
        r.used = 0;
        if (!xio || (xio->sio.flags & SIO_CLOSED))
            continue;
        renderSendFreePicture(r.picture);
        qrnFreePixmap(r.pixmap);
    }
}

// A picture drawn on: one made on the local root is refused, so that the session does not
// draw over the local applications' windows, as core drawing on it is refused.
int destPicture(uint32_t id, uint32_t *local)
{
    PictureRec *p = picture(id);
    if (!p)
        return BAD_DRAWABLE;
    if (p->onLocalRoot)
        return BAD_MATCH;
    *local = p->local;
    return OK;
}

// A picture read from (source, mask, alpha map, cursor): one made on the local root is
// refused (the local desktop's pixels), one made on a window is read through its copy.
int sourcePicture(uint32_t id, uint32_t *local)
{
    int e = destPicture(id, local);
    const PictureRec *p = e ? NULL : picture(id);
    return p && p->window ? windowCopy(p, local) : e;
}

int maskFormat(uint32_t code, uint32_t *local)
{
    *local = 0;
    if (!code)
        return OK;
    *local = renderLookupFormat(code);
    return *local ? OK : BAD_VALUE;
}

int blueShifted(void)
{
    if (s_blueShifted >= 0)
        return s_blueShifted;
    const XioVisual *v = xio ? xio->offset_visual : NULL;
    return v && v->depth == 24 && v->blue_shift != 0;
}

uint32_t search(const RenderFormat *t, uint32_t code)
{
    for (; t && t->code; t++)
        if (t->code == code)
            return t->format;
    return 0;
}

uint32_t swapKind(uint32_t code)
{
    uint32_t kind = (code >> 16) & 0xFF;
    return (code & 0xFF00FFFFu) | ((kind == 2 ? 3u : 2u) << 16);
}

// ---- element lists, split when beyond the local maximum -------------------------

// LeanX-order values of bytes the bounded reader has handed out.
inline uint32_t lx16(const uint8_t *p, int big)
{
    return big ? (uint32_t)p[0] << 8 | p[1] : (uint32_t)p[1] << 8 | p[0];
}
inline uint32_t lx32(const uint8_t *p, int big)
{
    return big ? (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]
               : (uint32_t)p[3] << 24 | (uint32_t)p[2] << 16 | (uint32_t)p[1] << 8 | p[0];
}

// Writes one element from the LeanX element at e (whole, within the payload).
typedef void (*PutElement)(XReq *q, const uint8_t *e, int big, const void *ctx);

// head: the request's fixed part after the 4-byte request head, in the client's order.
int sendList(int minor, const uint8_t *head, size_t headLen, const uint8_t *src, size_t count,
             size_t srcSize, size_t dstSize, PutElement put, const void *ctx)
{
    size_t room = requestRoom();
    if (room < 4 + headLen + dstSize)
        return BAD_ALLOC;
    size_t per = (room - 4 - headLen) / dstSize;
    int big = unpackSwapped();
    do {
        size_t k = count < per ? count : per;
        XReq q;
        xreqBegin(&q, s_major, minor, 4 + headLen + k * dstSize);
        xreqBytes(&q, head, headLen);
        for (size_t i = 0; i < k; i++, src += srcSize)
            put(&q, src, big, ctx);
        if (xreqSend(&q) < 0)
            return BAD_ALLOC;
        count -= k;
    } while (count);
    return OK;
}

void putInt32s(XReq *q, const uint8_t *e, int big, int n)
{
    for (int i = 0; i < n; i++)
        xreqCARD32(q, lx32(e + 4 * i, big));
}
void putTrapezoid(XReq *q, const uint8_t *e, int big, const void *) { putInt32s(q, e, big, 10); }
void putSix(XReq *q, const uint8_t *e, int big, const void *) { putInt32s(q, e, big, 6); }
void putRect(XReq *q, const uint8_t *e, int big, const void *)
{
    for (int i = 0; i < 4; i++)
        xreqCARD16(q, lx16(e + 2 * i, big));
}
void putBox(XReq *q, const uint8_t *e, int big, const void *)
{
    int32_t x1 = (int16_t)lx16(e, big), y1 = (int16_t)lx16(e + 2, big);
    int32_t x2 = (int16_t)lx16(e + 4, big), y2 = (int16_t)lx16(e + 6, big);
    xreqINT16(q, x1);
    xreqINT16(q, y1);
    xreqCARD16(q, (uint32_t)(x2 - x1));
    xreqCARD16(q, (uint32_t)(y2 - y1));
}

// Top, bottom, left line, right line from six values.
void putTrapezoidFrom(XReq *q, const int32_t v[6])
{
    const int32_t t[10] = {v[0], v[1], v[2], v[0], v[3], v[1], v[4], v[0], v[5], v[1]};
    for (int i = 0; i < 10; i++)
        xreqCARD32(q, (uint32_t)t[i]);
}

// Six 24-bit little-endian 16.8 values.
void put16v8s(XReq *q, const uint8_t *e, int, const void *)
{
    int32_t v[6];
    for (int i = 0; i < 6; i++, e += 3) {
        uint32_t u = (uint32_t)e[0] | (uint32_t)e[1] << 8 | (uint32_t)e[2] << 16;
        v[i] = (int32_t)(u << 8);
    }
    putTrapezoidFrom(q, v);
}

struct Base {
    int32_t x, y;
};

void put8v8s(XReq *q, const uint8_t *e, int big, const void *ctx)
{
    const Base *b = (const Base *)ctx;
    int32_t v[6];
    for (int i = 0; i < 6; i++) {
        uint32_t u = lx16(e + 2 * i, big);
        int32_t base = i < 2 ? b->y : b->x;
        v[i] = (int32_t)(((uint32_t)base << 16) + (u << 8));
    }
    putTrapezoidFrom(q, v);
}

// ---- sub-requests --------------------------------------------------------------

int renderComposite(const uint8_t *p, int n)
{
    PackReader r;
    prInit(&r, p, (size_t)n, 0);
    const uint8_t *f = prBytes(&r, 29);
    if (!f)
        return BAD_LENGTH;
    int big = unpackSwapped();
    uint32_t op = f[0], src = lx32(f + 1, big), mask = lx32(f + 5, big), dst = lx32(f + 9, big);
    uint32_t ls, lm = 0, ld;
    int e = sourcePicture(src, &ls);
    if (!e && mask)
        e = sourcePicture(mask, &lm);
    if (!e)
        e = destPicture(dst, &ld);
    if (e)
        return e;
    XReq q;
    xreqBegin(&q, s_major, X_Composite, 36);
    xreqCARD32(&q, op);
    xreqCARD32(&q, ls);
    xreqCARD32(&q, lm);
    xreqCARD32(&q, ld);
    for (int i = 0; i < 8; i++)
        xreqCARD16(&q, lx16(f + 13 + 2 * i, big));
    return xreqSend(&q) < 0 ? BAD_ALLOC : OK;
}

int renderGlyphs(const uint8_t *p, int n)
{
    PackReader r;
    prInit(&r, p, (size_t)n, 0);
    uint32_t op = unpackCARD8(&r), size = unpackCARD8(&r);
    uint32_t src = unpackCARD32(&r), dst = unpackCARD32(&r), code = unpackCARD32(&r), set = unpackCARD32(&r);
    int32_t sx = unpackINT16(&r), sy = unpackINT16(&r);
    if (r.failed)
        return BAD_LENGTH;
    uint32_t ls, ld, lf;
    int e = sourcePicture(src, &ls);
    if (!e)
        e = destPicture(dst, &ld);
    if (e)
        return e;
    if (maskFormat(code, &lf))
        return BAD_VALUE;
    GlyphSetRec *g = glyphSet(set);
    if (!g || size > 2)
        return BAD_VALUE;
    size_t idBytes = (size_t)1 << size;
    // First pass: the elements must lie within the payload and every switch must name a set.
    PackReader s = r;
    size_t bytes = 28;
    while (prLeft(&s)) {
        uint32_t count = unpackCARD8(&s);
        if (count == 255) {
            if (!glyphSet(unpackCARD32(&s)) && !s.failed)
                return BAD_VALUE;
            bytes += 12;
        } else {
            unpackINT16(&s);
            unpackINT16(&s);
            prSkip(&s, count * idBytes);
            bytes += 8 + ((count * idBytes + 3) & ~(size_t)3);
        }
        if (s.failed)
            return BAD_LENGTH;
    }
    if (bytes > requestRoom())
        return BAD_ALLOC;
    XReq q;
    xreqBegin(&q, s_major, X_CompositeGlyphs8 + (int)size, bytes);
    xreqCARD8(&q, op);
    xreqBytes(&q, "\0\0\0", 3);
    xreqCARD32(&q, ls);
    xreqCARD32(&q, ld);
    xreqCARD32(&q, lf);
    xreqCARD32(&q, g->local);
    xreqINT16(&q, sx);
    xreqINT16(&q, sy);
    while (prLeft(&r)) {
        uint32_t count = unpackCARD8(&r);
        if (count == 255) {
            xreqCARD32(&q, 255);
            xreqCARD32(&q, 0);
            xreqCARD32(&q, glyphSet(unpackCARD32(&r))->local);
            continue;
        }
        xreqCARD8(&q, count);
        xreqBytes(&q, "\0\0\0", 3);
        xreqINT16(&q, unpackINT16(&r));
        xreqINT16(&q, unpackINT16(&r));
        for (uint32_t i = 0; i < count; i++) {
            if (size == 0)
                xreqCARD8(&q, unpackCARD8(&r));
            else if (size == 1)
                xreqCARD16(&q, unpackCARD16(&r));
            else
                xreqCARD32(&q, unpackCARD32(&r));
        }
        xreqPad(&q);
    }
    return xreqSend(&q) < 0 ? BAD_ALLOC : OK;
}

int renderRects(const uint8_t *p, int n)
{
    PackReader r;
    prInit(&r, p, (size_t)n, 0);
    const uint8_t *f = prBytes(&r, 9);
    if (!f)
        return BAD_LENGTH;
    int big = unpackSwapped();
    uint32_t op = f[0], dst = lx32(f + 1, big), color = lx32(f + 5, big);
    uint32_t ld;
    if (int e = destPicture(dst, &ld))
        return e;
    uint8_t head[16], *h = putCARD8(head, op);
    h = unused3(h);
    h = putCARD32(h, ld);
    h = putCARD16(h, colorPart(color, 16));
    h = putCARD16(h, colorPart(color, 8));
    h = putCARD16(h, colorPart(color, 0));
    putCARD16(h, colorPart(color, 24));
    return sendList(X_FillRectangles, head, 16, r.p, prLeft(&r) / 8, 8, 8, putRect, NULL);
}

// Trapezoids or Triangles with op Add from the picture's solid alpha source.
int addShapes(int minor, uint32_t id, const uint8_t *src, size_t count, size_t size, PutElement put)
{
    uint32_t ld;
    if (int e = destPicture(id, &ld))
        return e;
    uint32_t solid = 0, format = picture(id)->format;
    for (const RenderFormat *t = s_direct; t && t->code && format; t++)
        if (t->format == format) {
            solid = t->solid;
            break;
        }
    uint8_t head[20], *h = putCARD8(head, OP_ADD);
    h = unused3(h);
    h = putCARD32(h, solid);
    h = putCARD32(h, ld);
    h = putCARD32(h, 0);
    putCARD32(h, 0);
    return sendList(minor, head, 20, src, count, size, size == 40 ? 40 : 24, put, NULL);
}

int renderRasterizeTrapezoid(const uint8_t *p, int n)
{
    PackReader r;
    prInit(&r, p, (size_t)n, 0);
    uint32_t id = unpackCARD32(&r);
    if (r.failed || prLeft(&r) < 40)
        return BAD_LENGTH;
    return addShapes(X_Trapezoids, id, r.p, 1, 40, putTrapezoid);
}

int renderAddTriangles(const uint8_t *p, int n)
{
    PackReader r;
    prInit(&r, p, (size_t)n, 0);
    uint32_t id = unpackCARD32(&r);
    if (r.failed)
        return BAD_LENGTH;
    return addShapes(X_Triangles, id, r.p, prLeft(&r) / 24, 24, putSix);
}

int renderAddTraps(const uint8_t *p, int n)
{
    PackReader r;
    prInit(&r, p, (size_t)n, 0);
    uint32_t id = unpackCARD32(&r);
    int32_t x = unpackINT16(&r), y = unpackINT16(&r);
    if (r.failed)
        return BAD_LENGTH;
    uint32_t ld;
    if (int e = destPicture(id, &ld))
        return e;
    uint8_t head[8], *h = putCARD32(head, ld);
    h = putINT16(h, x);
    putINT16(h, y);
    return sendList(X_AddTraps, head, 8, r.p, prLeft(&r) / 24, 24, 24, putSix, NULL);
}

// The common head of the trapezoid sub-requests (20, 21, 22).
int trapezoids(const uint8_t *p, int n, int bases, size_t size, PutElement put)
{
    PackReader r;
    prInit(&r, p, (size_t)n, 0);
    uint32_t op = unpackCARD8(&r), src = unpackCARD32(&r), dst = unpackCARD32(&r), code = unpackCARD32(&r);
    int32_t sx = unpackINT16(&r), sy = unpackINT16(&r);
    Base b = {0, 0};
    if (bases) {
        b.x = unpackINT16(&r);
        b.y = unpackINT16(&r);
    }
    if (r.failed)
        return BAD_LENGTH;
    uint32_t lf, ls, ld;
    if (maskFormat(code, &lf))
        return BAD_VALUE;
    int e = sourcePicture(src, &ls);
    if (!e)
        e = destPicture(dst, &ld);
    if (e)
        return e;
    uint8_t head[20], *h = putCARD8(head, op);
    h = unused3(h);
    h = putCARD32(h, ls);
    h = putCARD32(h, ld);
    h = putCARD32(h, lf);
    h = putINT16(h, sx);
    putINT16(h, sy);
    return sendList(X_Trapezoids, head, 20, r.p, prLeft(&r) / size, size, 40, put, &b);
}

int renderTrapezoids(const uint8_t *p, int n) { return trapezoids(p, n, 0, 40, putTrapezoid); }
int renderTrapezoid16v8s(const uint8_t *p, int n) { return trapezoids(p, n, 0, 18, put16v8s); }
int renderTrapezoid8v8s(const uint8_t *p, int n) { return trapezoids(p, n, 1, 12, put8v8s); }

// Registers a picture record; NULL when the registration was refused (record freed).
PictureRec *newPicture(uint32_t id, uint32_t format)
{
    if (!id)
        return NULL;  // id 0 would get an internal id outside the database
    PictureRec *pr = (PictureRec *)calloc(1, sizeof *pr);
    if (!pr)
        return NULL;
    pr->id = id;
    pr->format = format;
    uint32_t local = AddResource(id, RT_PICTURE, pr);
    if (!local)
        return NULL;
    pr->local = local;
    return pr;
}

int renderCreatePicture(const uint8_t *p, int n)
{
    PackReader r;
    prInit(&r, p, (size_t)n, 0);
    uint32_t id = unpackCARD32(&r), drawable = unpackCARD32(&r), code = unpackCARD32(&r);
    if (r.failed)
        return BAD_LENGTH;
    if (picture(id))
        return OK;
    uint32_t local = lx2x(RC_DRAWABLE, drawable);
    if (!local)
        return BAD_DRAWABLE;
    WindowRec *w = (WindowRec *)LookupIDByType(drawable, RT_WINDOW);
    int onRoot = 0;
    if (w && w == _rootWindow && xdt.display_mode != MODE_SINGLE) {
        local = xioRoot(xio, 0);
        onRoot = 1;
    }
    uint32_t format = renderLookupFormat(code);
    if (!format)
        return BAD_VALUE;
    PictureAttrs *attrs = w && !onRoot ? (PictureAttrs *)calloc(1, sizeof *attrs) : NULL;
    if (w && !onRoot && !attrs)
        return BAD_ALLOC;
    PictureRec *pr = newPicture(id, format);
    if (!pr) {
        free(attrs);
        return BAD_ALLOC;
    }
    pr->onLocalRoot = (uint8_t)onRoot;
    pr->depth = (uint8_t)(code >> 24);
    pr->attrs = attrs;
    if (w) {
        pr->window = w;
        pr->next = w->pictures;
        w->pictures = pr;
    }
    return renderSendCreatePicture(pr->local, local, format, 0, NULL) < 0 ? BAD_ALLOC : OK;
}

int renderDestroyPicture(const uint8_t *p, int n)
{
    PackReader r;
    prInit(&r, p, (size_t)n, 0);
    uint32_t id = unpackCARD32(&r);
    if (r.failed)
        return BAD_LENGTH;
    if (!picture(id))
        return BAD_DRAWABLE;
    FreeResourceByType(id, RT_PICTURE, 0);
    return OK;
}

const char *const kFilters[] = {"nearest", "bilinear", "fast", "good", "best", "convolution"};

// A window picture keeps its filter for the reads of the window.
int keepFilter(PictureRec *pr, uint32_t index, const uint8_t *params, size_t len)
{
    PictureAttrs *a = pr->attrs;
    if (!a)
        return OK;
    uint8_t *copy = len ? (uint8_t *)malloc(len) : NULL;
    if (len && !copy)
        return BAD_ALLOC;
    if (len)
        memcpy(copy, params, len);
    free(a->filter);
    a->filter = copy;
    a->filterLen = len;
    a->filterIndex = (uint8_t)index;
    a->filtered = 1;
    return OK;
}

int sendFilter(uint32_t local, uint32_t index, PackReader *r)
{
    uint32_t count = unpackCARDN(r);
    if (r->failed || count > prLeft(r) / 4)
        return BAD_LENGTH;
    const char *name = kFilters[index < 6 ? index : 0];
    size_t len = strlen(name);
    XReq q;
    xreqBegin(&q, s_major, X_SetPictureFilter, 12 + ((len + 3) & ~(size_t)3) + 4 * (size_t)count);
    xreqCARD32(&q, local);
    xreqCARD16(&q, (uint32_t)len);
    xreqCARD16(&q, 0);
    xreqBytes(&q, name, len);
    xreqPad(&q);
    for (uint32_t i = 0; i < count; i++)
        xreqCARD32(&q, unpackCARD32(r));
    return xreqSend(&q) < 0 ? BAD_ALLOC : OK;
}

int renderChangePicture(const uint8_t *p, int n)
{
    PackReader r;
    prInit(&r, p, (size_t)n, 0);
    uint32_t id = unpackCARD32(&r), mask = unpackCARD32(&r);
    if (r.failed)
        return BAD_LENGTH;
    PictureRec *pr = picture(id);
    if (!pr)
        return BAD_DRAWABLE;
    uint32_t packed = 0;
    if (mask & 0x1781) {
        packed = unpackCARD8(&r);
        if (r.failed)
            return BAD_LENGTH;
    }
    uint32_t values[13];
    int k = 0;
    int16_t clipX = pr->clipX, clipY = pr->clipY;
    for (int bit = 0; bit < 32; bit++) {
        uint32_t b = 1u << bit;
        if (!(mask & b))
            continue;
        uint32_t v = 0;
        switch (b) {
        case 0x1: v = packed >> 5; break;
        case 0x80: v = (packed >> 4) & 1; break;
        case 0x100: v = (packed >> 3) & 1; break;
        case 0x200: v = (packed >> 2) & 1; break;
        case 0x400: v = (packed >> 1) & 1; break;
        case 0x1000: v = packed & 1; break;
        case 0x2: {
            uint32_t a = unpackCARD32(&r);
            if (r.failed)
                return BAD_LENGTH;
            if (a) {
                int e = sourcePicture(a, &v);
                if (e)
                    return e;
            }
            break;
        }
        case 0x4: case 0x8: case 0x10: case 0x20: {
            int16_t o = unpackINT16(&r);
            if (b == 0x10) clipX = o;
            if (b == 0x20) clipY = o;
            v = (uint32_t)(int32_t)o;
            break;
        }
        case 0x40: {
            uint32_t m = unpackCARD32(&r);
            if (!r.failed && m && !(v = lx2x(RT_PIXMAP, m)))
                return BAD_PIXMAP;
            break;
        }
        case 0x800: {
            uint32_t a = unpackCARD32(&r);
            if (!r.failed && !(v = xAtom(a)))
                return BAD_ATOM;
            break;
        }
        case 0x1000000: {
            uint32_t index = unpackCARD8(&r);
            if (r.failed)
                return BAD_LENGTH;
            const uint8_t *params = r.p;
            if (int e = sendFilter(pr->local, index, &r))
                return e;
            if (int e = keepFilter(pr, index, params, (size_t)(r.p - params)))
                return e;
            continue;
        }
        default:
            return BAD_VALUE;
        }
        if (r.failed)
            return BAD_LENGTH;
        values[k++] = v;
    }
    pr->clipX = clipX;
    pr->clipY = clipY;
    XReq q;
    xreqBegin(&q, s_major, X_ChangePicture, 12 + 4 * (size_t)k);
    xreqCARD32(&q, pr->local);
    xreqCARD32(&q, mask & 0x1FFF);
    for (int i = 0; i < k; i++)
        xreqCARD32(&q, values[i]);
    if (xreqSend(&q) < 0)
        return BAD_ALLOC;
    if (PictureAttrs *a = pr->attrs) {
        k = 0;
        for (int bit = 0; bit < 13; bit++)
            if (mask & (1u << bit))
                a->values[bit] = values[k++];
        a->mask |= mask & 0x1FFF;
        if (mask & 0x40) {  // a clip mask replaces the rectangles
            free(a->clip);
            a->clip = NULL;
            a->clipLen = 0;
        }
    }
    return OK;
}

int renderChangePictureClip(const uint8_t *p, int n)
{
    PackReader r;
    prInit(&r, p, (size_t)n, 0);
    PictureRec *pr = picture(unpackCARD32(&r));
    if (r.failed)
        return BAD_LENGTH;
    if (!pr)
        return BAD_DRAWABLE;
    size_t count = prLeft(&r) / 8;
    if (12 + 8 * count > requestRoom())
        return BAD_ALLOC;
    if (int e = sendClip(pr->local, pr->clipX, pr->clipY, r.p, count))
        return e;
    if (PictureAttrs *a = pr->attrs) {
        uint8_t *boxes = count ? (uint8_t *)malloc(8 * count) : NULL;
        if (count && !boxes)
            return BAD_ALLOC;
        if (count)
            memcpy(boxes, r.p, 8 * count);
        free(a->clip);
        a->clip = boxes;
        a->clipLen = 8 * count;
        a->mask &= ~0x40u;
        if (!boxes) {  // no rectangles: nothing is drawn or read
            a->mask |= 0x40;
            a->values[6] = 0;
        }
    }
    return OK;
}

int sendClip(uint32_t local, int16_t x, int16_t y, const uint8_t *boxes, size_t count)
{
    uint8_t head[8], *h = putCARD32(head, local);
    h = putINT16(h, x);
    putINT16(h, y);
    return sendList(X_SetPictureClipRectangles, head, 8, boxes, count, 8, 8, putBox, NULL);
}

int sendTransform(uint32_t local, const int32_t *m)
{
    XReq q;
    xreqBegin(&q, s_major, X_SetPictureTransform, 44);
    xreqCARD32(&q, local);
    for (int i = 0; i < 9; i++)
        xreqCARD32(&q, (uint32_t)m[i]);
    return xreqSend(&q) < 0 ? BAD_ALLOC : OK;
}

int renderChangePictureTransform(const uint8_t *p, int n)
{
    PackReader r;
    prInit(&r, p, (size_t)n, 0);
    PictureRec *pr = picture(unpackCARD32(&r));
    if (r.failed)
        return BAD_LENGTH;
    if (!pr)
        return BAD_DRAWABLE;
    int32_t m[9] = {0x10000, 0, 0, 0, 0x10000, 0, 0, 0, 0x10000};
    if (prLeft(&r)) {
        for (int i = 0; i < 9; i++)
            m[i] = unpackINT32(&r);
        if (r.failed)
            return BAD_LENGTH;
    }
    if (int e = sendTransform(pr->local, m))
        return e;
    if (PictureAttrs *a = pr->attrs) {
        memcpy(a->transform, m, sizeof m);
        a->transformed = 1;
    }
    return OK;
}

int renderCreateGlyphSet(const uint8_t *p, int n)
{
    PackReader r;
    prInit(&r, p, (size_t)n, 0);
    uint32_t id = unpackCARD32(&r), code = unpackCARD32(&r);
    if (r.failed)
        return BAD_LENGTH;
    if (glyphSet(id))
        return OK;
    uint32_t format = renderLookupFormat(code);
    if (!format || !id)
        return BAD_VALUE;
    GlyphSetRec *g = (GlyphSetRec *)calloc(1, sizeof *g);
    if (!g)
        return BAD_ALLOC;
    g->id = id;
    g->depth = (int)(code >> 24);
    uint32_t local = AddResource(id, RT_GLYPHSET, g);
    if (!local)
        return BAD_ALLOC;
    g->local = local;
    XReq q;
    xreqBegin(&q, s_major, X_CreateGlyphSet, 12);
    xreqCARD32(&q, local);
    xreqCARD32(&q, format);
    return xreqSend(&q) < 0 ? BAD_ALLOC : OK;
}

int renderAddGlyph(const uint8_t *p, int n)
{
    PackReader r;
    prInit(&r, p, (size_t)n, 0);
    uint32_t set = unpackCARD32(&r), glyph = unpackCARD32(&r);
    uint32_t w = unpackCARD16(&r), h = unpackCARD16(&r);
    int32_t v[4];
    for (int i = 0; i < 4; i++)
        v[i] = unpackINT16(&r);
    if (r.failed)
        return BAD_LENGTH;
    GlyphSetRec *g = glyphSet(set);
    if (!g)
        return BAD_VALUE;
    const uint8_t *image = r.p;
    size_t bytes = prLeft(&r);
    uint8_t *converted = NULL;
    if (g->depth == 1) {
        // The declared size sizes nothing before its bytes are here.
        int width = (int)((w + 31) & ~31u);
        size_t need = imageLeanXSize(width, (int)h, 1);
        if (bytes < need)
            return BAD_LENGTH;
        if (28 + need > requestRoom())
            return BAD_ALLOC;
        uint8_t *data = (uint8_t *)image;
        int len = convertLeanXImageToX(0, width, (int)h, 1, &data);
        if (!data)
            return BAD_ALLOC;
        converted = data;
        image = data;
        bytes = (size_t)len;
    }
    XReq q;
    xreqBegin(&q, s_major, X_AddGlyphs, 28 + ((bytes + 3) & ~(size_t)3));
    xreqCARD32(&q, g->local);
    xreqCARD32(&q, 1);
    xreqCARD32(&q, glyph);
    xreqCARD16(&q, w);
    xreqCARD16(&q, h);
    for (int i = 0; i < 4; i++)
        xreqINT16(&q, v[i]);
    xreqBytes(&q, image, bytes);
    int sent = xreqSend(&q);
    free(converted);
    return sent < 0 ? BAD_ALLOC : OK;
}

int renderFreeGlyphSet(const uint8_t *p, int n)
{
    PackReader r;
    prInit(&r, p, (size_t)n, 0);
    uint32_t id = unpackCARD32(&r);
    if (r.failed)
        return BAD_LENGTH;
    if (!glyphSet(id))
        return BAD_VALUE;
    FreeResourceByType(id, RT_GLYPHSET, 0);
    return OK;
}

int renderSetVisualCmap(const uint8_t *, int)
{
    ErrorF("Warning: Using the RENDER extension on a PseudoColor display.\n"
           "         Results may not be what you expect.\n");
    return OK;
}

int renderFullCubeCmap(const uint8_t *p, int n)
{
    PackReader r;
    prInit(&r, p, (size_t)n, 0);
    unpackCARD32(&r);
    uint32_t cmap = unpackCARD32(&r);
    if (r.failed)
        return BAD_LENGTH;
    uint32_t local = lx2x(RT_COLORMAP, cmap);
    if (!local)
        return BAD_COLOR;
    XReq q;
    xreqBegin(&q, 89, 0, 3080);
    xreqCARD32(&q, local);
    uint32_t pixel = 0;
    for (int rr = 0; rr < 6; rr++)
        for (int gg = 0; gg < 6; gg++)
            for (int bb = 0; bb < 6; bb++) {
                xreqCARD32(&q, pixel++);
                xreqCARD16(&q, (uint32_t)rr * 0x3333);
                xreqCARD16(&q, (uint32_t)gg * 0x3333);
                xreqCARD16(&q, (uint32_t)bb * 0x3333);
                xreqCARD16(&q, 7);
            }
    for (int k = 1; k < 45; k++) {
        if (k % 9 == 0)
            continue;
        uint32_t v = (uint32_t)((k * 255 + 22) / 45) * 257;
        xreqCARD32(&q, pixel++);
        xreqCARD16(&q, v);
        xreqCARD16(&q, v);
        xreqCARD16(&q, v);
        xreqCARD16(&q, 7);
    }
    return xreqSend(&q) < 0 ? BAD_ALLOC : OK;
}

int renderCreateSolidPicture(const uint8_t *p, int n)
{
    PackReader r;
    prInit(&r, p, (size_t)n, 0);
    uint32_t id = unpackCARD32(&r), color = unpackCARD32(&r);
    if (r.failed)
        return BAD_LENGTH;
    if (picture(id))
        return OK;
    PictureRec *pr = newPicture(id, 0);
    if (!pr)
        return BAD_ALLOC;
    XReq q;
    xreqBegin(&q, s_major, X_CreateSolidFill, 16);
    xreqCARD32(&q, pr->local);
    putColor(&q, color);
    return xreqSend(&q) < 0 ? BAD_ALLOC : OK;
}

// Linear (4 values), radial (6) and conical (3) gradients: the values, then the stops.
int gradient(const uint8_t *p, int n, int minor, int values)
{
    PackReader r;
    prInit(&r, p, (size_t)n, 0);
    uint32_t id = unpackCARD32(&r);
    int32_t v[6];
    for (int i = 0; i < values; i++)
        v[i] = unpackINT32(&r);
    if (r.failed)
        return BAD_LENGTH;
    if (picture(id))
        return OK;
    size_t stops = prLeft(&r) / 12;
    size_t bytes = 8 + 4 * (size_t)values + 4 + 12 * stops;
    if (bytes > requestRoom())
        return BAD_ALLOC;
    PictureRec *pr = newPicture(id, 0);
    if (!pr)
        return BAD_ALLOC;
    XReq q;
    xreqBegin(&q, s_major, minor, bytes);
    xreqCARD32(&q, pr->local);
    for (int i = 0; i < values; i++)
        xreqCARD32(&q, (uint32_t)v[i]);
    xreqCARD32(&q, (uint32_t)stops);
    for (size_t i = 0; i < stops; i++)
        xreqCARD32(&q, (uint32_t)unpackINT32(&r));
    for (size_t i = 0; i < 4 * stops; i++)
        xreqCARD16(&q, unpackCARD16(&r));
    return xreqSend(&q) < 0 ? BAD_ALLOC : OK;
}

int renderCreateLinearPicture(const uint8_t *p, int n) { return gradient(p, n, X_CreateLinearGradient, 4); }
int renderCreateRadialPicture(const uint8_t *p, int n) { return gradient(p, n, X_CreateRadialGradient, 6); }
int renderCreateConicalPicture(const uint8_t *p, int n) { return gradient(p, n, X_CreateConicalGradient, 3); }

typedef int (*RenderHandler)(const uint8_t *p, int n);

const RenderHandler lxRenderTable[RENDER_SUBOPS] = {
    renderComposite,          renderGlyphs,
    renderRects,              renderRasterizeTrapezoid,
    renderAddTraps,           renderAddTriangles,
    renderCreatePicture,      renderDestroyPicture,
    renderChangePicture,      renderChangePictureClip,
    renderChangePictureTransform, renderCreateGlyphSet,
    renderAddGlyph,           renderFreeGlyphSet,
    renderSetVisualCmap,      renderFullCubeCmap,
    renderCreateSolidPicture, renderCreateLinearPicture,
    renderCreateRadialPicture, renderCreateConicalPicture,
    renderTrapezoids,         renderTrapezoid16v8s,
    renderTrapezoid8v8s,
};

void freeTables(void)
{
    free(s_direct);
    free(s_indexed);
    s_direct = s_indexed = NULL;
}

// 1 for one alpha bit, 4 for four, 8 for any other count.
int alphaDepth(uint32_t code)
{
    uint32_t n = (code >> 12) & 0xF;
    return n == 1 ? 1 : n == 4 ? 4 : 8;
}

// The 1x1 opaque repeating pictures of the alpha-only formats.
void makeSolidPictures(void)
{
    for (RenderFormat *t = s_direct; t && t->code; t++) {
        if (((t->code >> 16) & 0xFF) != 1)
            continue;
        int depth = alphaDepth(t->code);
        if (!s_alphaPixmap[depth]) {
            uint32_t pix = tvmFakeID();
            qrnCreatePixmap(pix, 1, 1, depth);
            uint32_t gc = getScratchGC(depth);
            uint32_t fg = (1u << depth) - 1;
            if (gc) {
                qrnChangeGC(gc, 0x4, &fg);
                qrnFillRect(pix, gc, 0, 0, 1, 1);
            }
            s_alphaPixmap[depth] = pix;
        }
        t->solid = tvmFakeID();
        uint32_t repeat = 1;
        renderSendCreatePicture(t->solid, s_alphaPixmap[depth], t->format, 0x1, &repeat);
    }
}

}  // namespace

// ---- registration and formats -------------------------------------------------------

void renderSetBlueShifted(int value) { s_blueShifted = value; }
const RenderFormat *renderDirectTable(void) { return s_direct; }
const RenderFormat *renderIndexedTable(void) { return s_indexed; }

int renderLoadFormats(const uint8_t *rep, size_t len)
{
    freeTables();
    if (!rep || len < 32 || rep[0] != 1)
        return 0;
    uint32_t nFormats = getCARD32(rep + 8), nScreens = getCARD32(rep + 12);
    PackReader r;
    prInit(&r, rep + 32, len - 32, 0);
    if (nFormats > prLeft(&r) / 28)
        nFormats = (uint32_t)(prLeft(&r) / 28);
    RenderFormat *direct = (RenderFormat *)calloc(nFormats + 1, sizeof *direct);
    if (!direct)
        return 0;
    size_t kept = 0;
    for (uint32_t i = 0; i < nFormats; i++) {
        uint32_t id = prCARD32(&r);
        prCARD8(&r);
        uint32_t depth = prCARD8(&r);
        prSkip(&r, 2);
        uint32_t rs = prCARD16(&r), rm = prCARD16(&r), gs = prCARD16(&r), gm = prCARD16(&r);
        uint32_t bs = prCARD16(&r), bm = prCARD16(&r);
        prCARD16(&r);
        uint32_t am = prCARD16(&r), cmap = prCARD32(&r);
        if (cmap)
            continue;
        uint32_t kind = 0;
        if (rm == 255 && gm == 255 && bm == 255 && gs == 8 && rs == 16 && bs == 0)
            kind = 2;
        else if (rm == 255 && gm == 255 && bm == 255 && gs == 8 && rs == 0 && bs == 16)
            kind = 3;
        else if (!rm && !gm && !bm && am)
            kind = 1;
        if (!kind)
            continue;
        direct[kept].code = depth << 24 | kind << 16 | (uint32_t)ones(am) << 12 | (uint32_t)ones(rm) << 8 |
                            (uint32_t)ones(gm) << 4 | (uint32_t)ones(bm);
        direct[kept].format = id;
        kept++;
    }
    // Backwards: a later duplicate is found first.
    for (size_t i = 0; i < kept / 2; i++) {
        RenderFormat t = direct[i];
        direct[i] = direct[kept - 1 - i];
        direct[kept - 1 - i] = t;
    }
    s_direct = direct;
    size_t cap = 0, count = 0;
    RenderFormat *indexed = NULL;
    for (uint32_t s = 0; s < nScreens && !r.failed; s++) {
        uint32_t nDepths = prCARD32(&r);
        prCARD32(&r);
        for (uint32_t d = 0; d < nDepths && !r.failed; d++) {
            uint32_t depth = prCARD8(&r);
            prSkip(&r, 1);
            uint32_t nVisuals = prCARD16(&r);
            prSkip(&r, 4);
            for (uint32_t v = 0; v < nVisuals && !r.failed; v++) {
                uint32_t visual = prCARD32(&r), format = prCARD32(&r);
                if (r.failed || depth > 14)
                    continue;
                if (count + 1 >= cap) {
                    size_t ncap = cap ? 2 * cap : 16;
                    RenderFormat *grown = (RenderFormat *)realloc(indexed, ncap * sizeof *grown);
                    if (!grown)
                        break;
                    indexed = grown;
                    cap = ncap;
                }
                indexed[count].code = depth << 24 | 0x40000 | (visual & 0xFFFF);
                indexed[count].format = format;
                indexed[count].solid = 0;
                count++;
            }
        }
    }
    if (indexed) {
        for (size_t i = 0; i < count / 2; i++) {
            RenderFormat t = indexed[i];
            indexed[i] = indexed[count - 1 - i];
            indexed[count - 1 - i] = t;
        }
        memset(&indexed[count], 0, sizeof indexed[count]);
    }
    s_indexed = indexed;
    return 1;
}

uint32_t renderLookupFormat(uint32_t code)
{
    uint32_t kind = (code >> 16) & 0xFF;
    if (kind >= 4)
        return search(s_indexed, code);
    int colour = kind == 2 || kind == 3;
    if (colour && (code >> 24) == 24 && blueShifted())
        code = swapKind(code);
    uint32_t f = search(s_direct, code);
    if (!f && colour)
        f = search(s_direct, swapKind(code));
    return f;
}

int SetDefaultVisualFormat(uint32_t format)
{
    if (!format || !s_indexed || !xio)
        return 0;
    uint32_t visual = xioDefaultVisual(xio, 0);
    uint32_t code = (uint32_t)xioDefaultDepth(xio, 0) << 24 | 0x40000 | (visual & 0xFFFF);
    for (RenderFormat *t = s_indexed; t->code; t++)
        if (t->code == code) {
            t->format = format;
            return 1;
        }
    return 0;
}

void renderReset(void)
{
    freeTables();
    memset(s_alphaPixmap, 0, sizeof s_alphaPixmap);
    s_cursorPixmap = s_cursorPicture = 0;
    memset(s_reads, 0, sizeof s_reads);
    s_readGC = 0;
    s_major = 0;
}

void renderRegister(XioRec *x, int major, int, int)
{
    renderReset();
    s_major = major;
    uint8_t req[4];
    putCARD16(putCARD8(putCARD8(req, (uint32_t)major), 1), 1);
    const unsigned char *rep = xioRoundTrip(x, req, 4);
    if (!rep || rep[0] != 1)
        return;
    renderUseFormats(major, rep, 32 + 4 * (size_t)getCARD32(rep + 4));
}

int renderUseFormats(int major, const uint8_t *reply, size_t len)
{
    s_major = major;
    if (!renderLoadFormats(reply, len))
        return 0;
    makeSolidPictures();
    return 1;
}

void renderInstall(void)
{
    DeleteFuncs[RT_PICTURE & RC_TYPEMASK] = FreePicture;
    DeleteFuncs[RT_GLYPHSET & RC_TYPEMASK] = FreeGlyphSet;
    lxInstallHandler(120, lxRender, 1);
    lxInstallHandler(76, lxCreateARGBCursor, 12);
    lxInstallHandler(78, lxCreateAnimCursor, 2);
}

// ---- the request and the cursors ----------------------------------------------------

int lxRender(const uint8_t *p, int n)
{
    if (n < 1)
        return BAD_LENGTH;
    int sub = p[0];
    int result;
    if (sub >= RENDER_SUBOPS)
        result = BAD_VALUE;
    else if (!s_major)
        result = BAD_IMPLEMENTATION;  // the local server has no RENDER
    else
        result = lxRenderTable[sub](p + 1, n - 1);
    releaseReads();
    if (result && (__trace__ & TRACE_ERROR))
        _debug("Render request %d error %d\n", sub, result);
    return result;
}

static int cursorFromPicture(const uint8_t *p, int n)
{
    PackReader r;
    prInit(&r, p, (size_t)n, 0);
    uint32_t id = unpackCARD32(&r), pic = unpackCARD32(&r);
    uint32_t x = unpackCARD16(&r), y = unpackCARD16(&r);
    if (r.failed)
        return BAD_LENGTH;
    if (LookupIDByType(id, RT_CURSOR))
        return OK;
    if (!s_major)
        return BAD_IMPLEMENTATION;
    if (!id)
        return BAD_VALUE;
    uint32_t lp;
    if (int e = sourcePicture(pic, &lp))
        return e;
    uint32_t format = picture(pic)->format;
    uint32_t a8 = format ? 0 : renderLookupFormat(A8_CODE);
    if (!format && !a8)
        return BAD_IMPLEMENTATION;
    // A solid fill or gradient has no size: an invisible cursor, made on one internal pixmap
    // and picture id pair taken once per connection.
    if (!format) {
        if (!s_cursorPixmap)
            s_cursorPixmap = tvmFakeID();
        if (!s_cursorPicture)
            s_cursorPicture = tvmFakeID();
        if (!s_cursorPixmap || !s_cursorPicture)
            return BAD_ALLOC;
    }
    IdPairRec *c = createCursor(id);
    if (!c)
        return BAD_ALLOC;
    if (format)
        return renderSendCreateCursor(c->local, lp, (int)x, (int)y) < 0 ? BAD_ALLOC : OK;
    uint32_t pix = s_cursorPixmap, ip = s_cursorPicture;
    qrnCreatePixmap(pix, 1, 1, 8);
    uint32_t gc = getScratchGC(8), zero = 0;
    if (gc) {
        qrnChangeGC(gc, 0x4, &zero);
        qrnFillRect(pix, gc, 0, 0, 1, 1);
    }
    renderSendCreatePicture(ip, pix, a8, 0, NULL);
    int sent = renderSendCreateCursor(c->local, ip, 0, 0);
    renderSendFreePicture(ip);
    qrnFreePixmap(pix);
    return sent < 0 ? BAD_ALLOC : OK;
}

int renderCreateAnimCursor(const uint8_t *p, int n)
{
    PackReader r;
    prInit(&r, p, (size_t)n, 0);
    uint32_t id = unpackCARDN(&r), frames = unpackCARDN(&r);
    // Each frame id takes at least one byte.
    if (r.failed || frames > prLeft(&r))
        return BAD_LENGTH;
    if (LookupIDByType(id, RT_CURSOR))
        return OK;
    if (!s_major)
        return BAD_IMPLEMENTATION;
    if (!id)
        return BAD_VALUE;
    if (8 + 8 * (size_t)frames > requestRoom())
        return BAD_ALLOC;
    uint32_t *cursors = (uint32_t *)malloc((frames ? frames : 1) * sizeof *cursors);
    if (!cursors)
        return BAD_ALLOC;
    for (uint32_t i = 0; i < frames; i++)
        cursors[i] = lx2x(RT_CURSOR, unpackCARDN(&r));
    if (r.failed) {
        free(cursors);
        return BAD_LENGTH;
    }
    IdPairRec *c = createCursor(id);
    if (!c) {
        free(cursors);
        return BAD_ALLOC;
    }
    XReq q;
    xreqBegin(&q, s_major, X_CreateAnimCursor, 8 + 8 * (size_t)frames);
    xreqCARD32(&q, c->local);
    uint32_t delay = 60;
    for (uint32_t i = 0; i < frames; i++) {
        if (prLeft(&r)) {
            PackReader s = r;
            uint32_t d = unpackCARDN(&s);
            if (!s.failed) {
                delay = d;
                r = s;
            } else {
                r.p = r.end;
            }
        }
        xreqCARD32(&q, cursors[i]);
        xreqCARD32(&q, delay);
    }
    free(cursors);
    return xreqSend(&q) < 0 ? BAD_ALLOC : OK;
}

int renderCreateCursor(const uint8_t *p, int n)
{
    int e = cursorFromPicture(p, n);
    releaseReads();
    return e;
}

int lxCreateARGBCursor(const uint8_t *p, int n) { return renderCreateCursor(p, n); }
int lxCreateAnimCursor(const uint8_t *p, int n) { return renderCreateAnimCursor(p, n); }

// ---- records and builders -----------------------------------------------------------

uint32_t FreePicture(void *value, uint32_t id)
{
    PictureRec *pr = (PictureRec *)value;
    uint32_t local = pr ? pr->local : 0;
    if (__trace__ & TRACE_RESOURCE)
        _debug("FreePicture: (0x%x, 0x%x)\n", id, local);
    if (!pr)
        return 0;
    if (pr->window) {
        for (PictureRec **link = &pr->window->pictures; *link; link = &(*link)->next)
            if (*link == pr) {
                *link = pr->next;
                break;
            }
    }
    if (local && xio && !(xio->sio.flags & SIO_CLOSED) && s_major)
        renderSendFreePicture(local);
    pictureFree(pr);
    return local;
}

uint32_t FreeGlyphSet(void *value, uint32_t id)
{
    GlyphSetRec *g = (GlyphSetRec *)value;
    uint32_t local = g ? g->local : 0;
    if (__trace__ & TRACE_RESOURCE)
        _debug("FreeGlyphSet: (0x%x, 0x%x)\n", id, local);
    if (local && xio && !(xio->sio.flags & SIO_CLOSED) && s_major) {
        XReq q;
        xreqBegin(&q, s_major, X_FreeGlyphSet, 8);
        xreqCARD32(&q, local);
        xreqSend(&q);
    }
    free(g);
    return local;
}

int renderSendCreatePicture(uint32_t pic, uint32_t drawable, uint32_t format, uint32_t mask,
                            const uint32_t *values)
{
    int n = values ? ones(mask) : 0;
    XReq q;
    xreqBegin(&q, s_major, X_CreatePicture, 20 + 4 * (size_t)n);
    xreqCARD32(&q, pic);
    xreqCARD32(&q, drawable);
    xreqCARD32(&q, format);
    xreqCARD32(&q, values ? mask : 0);
    for (int i = 0; i < n; i++)
        xreqCARD32(&q, values[i]);
    return xreqSend(&q);
}

int renderSendFreePicture(uint32_t pic)
{
    XReq q;
    xreqBegin(&q, s_major, X_FreePicture, 8);
    xreqCARD32(&q, pic);
    return xreqSend(&q);
}

int renderSendCreateCursor(uint32_t cursor, uint32_t pic, int x, int y)
{
    XReq q;
    xreqBegin(&q, s_major, X_CreateCursor, 16);
    xreqCARD32(&q, cursor);
    xreqCARD32(&q, pic);
    xreqCARD16(&q, (uint32_t)x);
    xreqCARD16(&q, (uint32_t)y);
    return xreqSend(&q);
}

void renderSetRequestLimit(uint32_t units) { s_limit = units; }
