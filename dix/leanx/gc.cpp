/*
 * Keeps graphics contexts and pixmaps as records in the resource database and mirrors them on the
 * local X server. For a GC request, parseValues fills a GCChange, fits checks its size, commit
 * moves it into the record, and the X requests follow, dashes and clip rectangles last; a parsing
 * error leaves the record and the server untouched. The depth and pixel helpers translate the
 * sender's depths and colour bytes to the local visual's. The pixmap functions share one running
 * byte total that bounds creation.
 */
#include "dix/leanx/gc.h"

#include <stdlib.h>
#include <string.h>

#include "dix/display.h"
#include "dix/leanx/cmap.h"
#include "dix/leanx/dispatch.h"
#include "dix/qrnreq.h"
#include "dix/resource.h"
#include "dix/upcalls.h"
#include "dix/window.h"
#include "link/xio.h"
#include "foundation/pack.h"
#include "foundation/trace.h"

// ---- Depths and pixels ---------------------------------------------------------------

int lxHostDepth(void)
{
    // LeanXHostDepth overrides the rest. Next comes the depth of the visual behind the pixel
    // offsets, then the default depth of screen 0, and 24 when none is known.
    if (LeanXHostDepth)
        return LeanXHostDepth;
    if (!xio)
        return 24;
    if (xio->offset_visual)
        return xio->offset_visual->depth;
    int d = xioDefaultDepth(xio, 0);
    return d > 0 ? d : 24;
}

int lxLocalDepth(int depth)
{
    // Depth 24 stands for the session's colour depth: on a 16-bit host it becomes 16, while 1, 8
    // or 32 pass unchanged. Anything outside 1 to 32 gives 0, which callers must not use as a
    // depth.
    if (depth == 24)
        depth = lxHostDepth();
    return depth >= 1 && depth <= 32 ? depth : 0;
}

// The pixel must have four readable bytes, the colour components first and the spare byte last.
// The result depends on the local visual, so the same bytes give different values at different
// depths.
uint32_t lxConvertPixel(int depth, const uint8_t *pixel)
{
    const uint8_t *off = xio ? xio->offsets : NULL;
    if (off && (depth == 15 || depth == 16)) {
        uint32_t v = 0;
        // Each component loses its low bits, then moves into place: with a drop of 3 and a shift
        // of 11, 0xFF becomes 0x1F and lands as 0xF800. The masks 7 and 31 keep both shift counts
        // in range.
        for (int c = XIO_OFF_RED; c <= XIO_OFF_BLUE; c++)
            v |= (uint32_t)(pixel[c] >> (off[c] & 7)) << (off[XIO_OFF_SHIFT + c] & 31);
        return v;
    }
    if (depth == 32 && xio) {
        // The local 32-bit visual's own layout: the session's offsets are those of its depth,
        // which on a 15- or 16-bit host are not byte positions.
        uint32_t v = xioVisual(xio, 32, 4);
        for (int i = 0; v && i < xio->n_visuals; i++) {
            const XioVisual *x = &xio->visuals[i];
            if (x->visual_id != v)
                continue;
            const uint32_t masks[3] = {x->red_mask, x->green_mask, x->blue_mask};
            uint32_t out = 0, used = 0;
            for (int c = XIO_OFF_RED; c <= XIO_OFF_BLUE; c++) {
                if (!masks[c])
                    continue;
                // Rounds the mask's lowest bit down to a byte boundary: 0x00FF0000 has 16 trailing
                // zeros and gives 16. A zero mask is skipped above because __builtin_ctz is
                // undefined for it.
                int shift = __builtin_ctz(masks[c]) & ~7;
                out |= (uint32_t)pixel[c] << shift;
                used |= 0xFFu << shift;
            }
            int spare = 0;
            // Finds the lowest byte that no colour occupies. With colours in bytes 0 to 2, used is
            // 0x00FFFFFF and the spare component goes to byte 3; the limit keeps the shift at 24
            // or less.
            while (spare < 3 && (used >> (8 * spare) & 0xFF))
                spare++;
            return out | (uint32_t)pixel[3] << (8 * spare);
        }
    }
    if (off && (depth == 24 || depth == 32)) {
        // Here the offsets are byte positions within the pixel. At depth 24 the spare byte is left
        // at zero.
        uint8_t b[4] = {0, 0, 0, 0};
        for (int c = XIO_OFF_RED; c <= XIO_OFF_BLUE; c++)
            b[off[c] & 3] = pixel[c];
        if (depth == 32)
            b[off[XIO_OFF_SPARE] & 3] = pixel[3];
        return getCARD32(b);
    }
    PackReader r;
    // Without offsets, or at depths such as 1 and 8, the four bytes are one plain 32-bit value.
    prInit(&r, pixel, 4, 0);
    return unpackCARD32(&r);
}

// ---- Records -------------------------------------------------------------------------

GCRec *CreateGC(uint32_t id)
{
    if (!id)
        return NULL;  // id 0 would register nothing: the record would be lost
    GCRec *gc = (GCRec *)calloc(1, sizeof *gc);
    if (!gc)
        return NULL;
    gc->id = id;
    gc->function = 3;  // GXcopy
    gc->planeMask = 0xFFFFFFFFu;
    gc->bgPixel = 1;
    gc->styles = 1 << 2;  // cap Butt
    gc->flags = GC_ARC_MODE;  // PieSlice
    uint32_t local = AddResource(id, RT_GC, gc);
    if (!local)
        return NULL;  // released by the registration
    gc->local = local;
    return gc;
}

uint32_t FreeGC(void *value, uint32_t id)
{
    GCRec *gc = (GCRec *)value;
    uint32_t local = gc ? gc->local : 0;
    if (__trace__ & TRACE_RESOURCE)
        _debug("FreeGC: (0x%x, 0x%x)\n", id, local);
    // A record whose local id was never set has no GC on the server, so no request is sent for it;
    // the memory is released either way.
    if (local && qrnConnected())
        qrnFreeGC(local);
    if (gc)
        free(gc->dash);
    free(gc);
    return local;
}

// The pixels the local server holds for the live pixmaps: each creation asks the server
// for them, so their sum is bounded, whatever sizes the proxy declares.
static uint64_t s_pixmapBytes;

static uint64_t pixmapBytes(int width, int height, int depth)
{
    // Rows are rounded up to whole bytes, so 9 pixels at depth 1 take 2 bytes. Depths above 16
    // count 32 bits a pixel: 100 by 10 at depth 24 gives 4000 bytes.
    uint64_t bits = depth == 1 ? 1 : depth <= 8 ? 8 : depth <= 16 ? 16 : 32;
    return ((uint64_t)width * bits + 7) / 8 * (uint64_t)height;
}

DrawableRec *CreatePixmap(uint32_t id, int width, int height, int depth)
{
    if (!id)
        return NULL;  // id 0 would register nothing: the record would be lost
    uint64_t bytes = pixmapBytes(width, height, depth);
    // Comparing with what is left, instead of adding first, cannot overflow. The total never
    // passes the budget, so the subtraction does not wrap.
    if (bytes > LX_PIXMAP_BUDGET - s_pixmapBytes)
        return NULL;
    DrawableRec *d = (DrawableRec *)calloc(1, sizeof *d);
    if (!d)
        return NULL;
    d->id = id;
    d->type = 1;
    d->klass = 1;
    d->depth = (uint8_t)depth;
    d->bitsPerPixel = 24;
    d->width = (uint16_t)width;
    d->height = (uint16_t)height;
    uint32_t local = AddResource(id, RT_PIXMAP, d);
    if (!local)
        return NULL;
    // The local id and the total are set together, after registration. FreePixmap subtracts only
    // for a record with a local id, so a failed registration leaves the total alone.
    d->local = local;
    s_pixmapBytes += bytes;
    qrnCreatePixmap(local, width, height, depth);
    return d;
}

uint32_t FreePixmap(void *value, uint32_t id)
{
    DrawableRec *d = (DrawableRec *)value;
    uint32_t local = d ? d->local : 0;
    if (__trace__ & TRACE_RESOURCE)
        _debug("FreePixmap: (0x%x, 0x%x)\n", id, local);
    if (local && qrnConnected())
        qrnFreePixmap(local);
    if (d && d->local) {
        // Recomputed from the stored size and depth, which must therefore stay as they were at
        // creation. The clamp below keeps the unsigned total from wrapping.
        uint64_t bytes = pixmapBytes(d->width, d->height, d->depth);
        s_pixmapBytes -= bytes < s_pixmapBytes ? bytes : s_pixmapBytes;
    }
    free(d);
    return local;
}

// ---- GC value list -------------------------------------------------------------------

namespace {

// One parsed list: the record as it will be, the X11 values, and what follows.
struct GCChange {
    GCRec rec;
    uint32_t lxMask;  // the bits whose values were present
    uint32_t xMask;
    // One slot for each of bits 0 to 22, filled without gaps in ascending bit order, as an X11
    // value list requires.
    uint32_t values[23];
    int nValues;
    // This and clip point into the request's payload and own nothing, so a GCChange must not
    // outlive the request.
    const uint8_t *dash;  // the new dash list (in the payload)
    int numDashes;
    const uint8_t *clip;  // the clip rectangles, NULL without bit 31
    size_t clipBytes;
};

// Local pixmap of a LeanX id for a GC value; 0 with *bad set when unknown.
uint32_t pixmapValue(uint32_t id, int none, int *bad)
{
    // none tells whether id 0 is a legal value: it is for the clip mask, where it means no mask,
    // but not for a tile or stipple.
    if (!id && none)
        return 0;
    uint32_t local = lx2x(RT_PIXMAP, id);
    if (!local)
        *bad = 1;
    return local;
}

// Reads the value list after the mask; 0 or the error. Parsing stops at the first value
// the payload cannot hold whole.
int parseValues(PackReader *r, uint32_t mask, GCChange *c)
{
    GCRec &g = c->rec;
    int depth = lxLocalDepth(g.depth);
    int badPixmap = 0;
    uint32_t notSent = 0;  // bits whose value the local server does not get
    c->lxMask = 0;
    c->nValues = 0;
    c->dash = NULL;
    c->numDashes = -1;
    // The fewest payload bytes each bit's value takes. The tile's 5 include the byte skipped
    // before its id; the dash list's 2 cover its length alone, and the dashes are checked when
    // they are read.
    static const uint8_t kWidth[23] = {1, 4, 4, 4, 2, 1, 1, 1, 1, 1, 5, 4, 2, 2, 4, 1, 1, 2, 2, 4, 2, 2, 1};
    for (int bit = 0; bit < 23; bit++) {
        uint32_t b = 1u << bit;
        if (!(mask & b))
            continue;
        // A short payload is no error: the values before the gap still apply. With mask 3 and 3
        // bytes left, the function is taken, the plane mask is not, and lxMask ends as 1.
        if (prLeft(r) < kWidth[bit])
            break;
        uint32_t v = 0;
        int isValue = 1;
        switch (bit) {
        case 0: v = g.function = unpackCARD8(r); break;
        case 1: case 2: case 3: {
            const uint8_t *px = prBytes(r, 4);
            v = lxConvertPixel(depth, px);
            if (bit == 1) g.planeMask = v;
            else if (bit == 2) g.fgPixel = v;
            else g.bgPixel = v;
            break;
        }
        case 4: v = g.lineWidth = unpackCARD16(r); break;
        case 5: case 6: case 7: case 8: {
            v = unpackCARD8(r) & 3u;
            // Four styles share one byte, two bits each. Bit 6, the cap, has shift 2, so value 1
            // gives the 1 << 2 that new records start with.
            int shift = 2 * (bit - 5);
            g.styles = (uint8_t)((g.styles & ~(3u << shift)) | (v << shift));
            break;
        }
        case 9: case 15: case 16: case 22: {
            // Only the low bit counts. The four settings share the flags byte, so the others have
            // to be preserved.
            v = unpackCARD8(r) & 1u;
            uint8_t flag = bit == 9 ? GC_FILL_RULE : bit == 15 ? GC_SUBWINDOW_MODE : bit == 16 ? GC_EXPOSURES : GC_ARC_MODE;
            g.flags = (uint8_t)(v ? g.flags | flag : g.flags & ~flag);
            break;
        }
        case 10:
            prSkip(r, 1);
            g.tile = unpackCARD32(r);
            v = pixmapValue(g.tile, 0, &badPixmap);
            break;
        case 11:
            g.stipple = unpackCARD32(r);
            v = pixmapValue(g.stipple, 0, &badPixmap);
            break;
        case 12: g.tsOriginX = unpackINT16(r); v = (uint32_t)g.tsOriginX; break;
        case 13: g.tsOriginY = unpackINT16(r); v = (uint32_t)g.tsOriginY; break;
        case 14:
            g.font = unpackCARD32(r);
            // Tests that the font is known at all, before the cache is asked and before the local
            // id is looked up.
            if (!LookupIDByType(g.font, RT_FONT))
                return LXR_BAD_FONT;
            // A font drawn from the disk cache has no local font: the GC keeps only its id.
            if (dixEngine()->fontIsCached(g.font)) {
                isValue = 0;
                notSent |= b;
                break;
            }
            v = lx2x(RT_FONT, g.font);
            if (!v)
                return LXR_BAD_FONT;  // one still arriving glyph by glyph
            break;
        case 17: g.clipOriginX = unpackINT16(r); v = (uint32_t)g.clipOriginX; break;
        case 18: g.clipOriginY = unpackINT16(r); v = (uint32_t)g.clipOriginY; break;
        case 19:
            g.clipMask = unpackCARD32(r);
            v = pixmapValue(g.clipMask, 1, &badPixmap);
            break;
        case 20: v = g.dashOffset = unpackCARD16(r); break;
        case 21: {
            int n = unpackCARD16(r);
            if ((size_t)n > prLeft(r))
                return LX_BAD_LENGTH;
            c->dash = prBytes(r, (size_t)n);
            c->numDashes = n;
            // The local server refuses an empty list or a zero dash.
            if (n == 0 || memchr(c->dash, 0, (size_t)n))
                return LX_BAD_VALUE;
            isValue = 0;
            break;
        }
        }
        if (r->failed)
            return LX_BAD_LENGTH;
        c->lxMask |= b;
        if (isValue)
            c->values[c->nValues++] = v;
    }
    if (badPixmap)
        return LXR_BAD_PIXMAP;
    // The server pairs each set bit with the next value in the list, so a bit whose value was
    // withheld has to be cleared here too.
    c->xMask = c->lxMask & LXGC_CORE & ~notSent;
    if (c->lxMask & LXGC_DASH_LIST) {
        // The dash offset goes with SetDashes: drop its value from the list.
        c->xMask &= 0x4FFFFFu;
        if (c->lxMask & LXGC_DASH_OFFSET) {
            int at = ones(c->lxMask & (LXGC_DASH_OFFSET - 1));
            memmove(&c->values[at], &c->values[at + 1], (size_t)(c->nValues - at - 1) * sizeof c->values[0]);
            c->nValues--;
        }
    }
    c->clip = NULL;
    c->clipBytes = 0;
    // The clip list carries no count: whatever is left of the payload belongs to it, so it has to
    // be taken after all other values.
    if (mask & LXGC_CLIP_RECTS) {
        c->clipBytes = prLeft(r);
        c->clip = r->p;
    }
    return 0;
}

int sendSetDashes(const GCRec *gc)
{
    XReq r;
    // Sends the record's list and offset, so commit must have stored them first. The offset goes
    // along even if this change did not name one.
    xreqBegin(&r, 58, 0, 12 + (size_t)gc->numDashes);
    xreqCARD32(&r, gc->local);
    xreqCARD16(&r, gc->dashOffset);
    xreqCARD16(&r, gc->numDashes);
    xreqBytes(&r, gc->dash, gc->numDashes);
    return xreqSend(&r) >= 0;
}

int sendClip(const GCRec *gc, const uint8_t *clip, size_t bytes)
{
    // A single byte in place of rectangles turns clipping off by setting the clip mask to None. An
    // empty list is different: it goes out as zero rectangles, and X11 then draws nothing.
    if (bytes == 1) {
        uint32_t none = 0;
        return qrnChangeGC(gc->local, 0x80000, &none);
    }
    // Each rectangle takes 8 bytes and an incomplete one at the end is ignored: 20 bytes give 2.
    size_t n = bytes / 8;
    XReq r;
    xreqBegin(&r, 59, 0, 12 + 8 * n);
    xreqCARD32(&r, gc->local);
    xreqINT16(&r, gc->clipOriginX);
    xreqINT16(&r, gc->clipOriginY);
    PackReader pr;
    prInit(&pr, clip, bytes, 0);
    for (size_t i = 0; i < n; i++) {
        // The payload has two corners where X11 wants a corner and a size: x1 = 10 and x2 = 50
        // give a width of 40. Separate variables also fix the order of the reads, which function
        // arguments would not.
        int x1 = unpackINT16(&pr), y1 = unpackINT16(&pr), x2 = unpackINT16(&pr), y2 = unpackINT16(&pr);
        xreqINT16(&r, x1);
        xreqINT16(&r, y1);
        xreqCARD16(&r, (uint32_t)(x2 - x1));
        xreqCARD16(&r, (uint32_t)(y2 - y1));
    }
    return xreqSend(&r) >= 0;
}

// Moves the change into the record; a longer dash list needs room (0: no memory).
int commit(GCRec *gc, const GCChange &c)
{
    uint8_t *dash = gc->dash;
    uint16_t cap = gc->dashCapacity;
    // Room is found before the record changes, so a failed realloc leaves the GC and its old
    // dashes intact. Without a new list numDashes is -1 and nothing is allocated.
    if (c.numDashes > cap) {
        dash = (uint8_t *)realloc(gc->dash, (size_t)c.numDashes);
        if (!dash)
            return 0;
        cap = (uint16_t)c.numDashes;
    }
    // The assignment below overwrites the whole record, including fields that are not the change's
    // to set. The ids and the owned dash buffer are saved here and put back after it.
    uint32_t local = gc->local, id = gc->id;
    uint16_t numDashes = gc->numDashes;
    *gc = c.rec;
    gc->id = id;
    gc->local = local;
    gc->dash = dash;
    gc->dashCapacity = cap;
    gc->numDashes = numDashes;
    if (c.numDashes > 0) {
        memcpy(gc->dash, c.dash, (size_t)c.numDashes);
        gc->numDashes = (uint16_t)c.numDashes;
    }
    // Keeps the record to one kind of clipping: a single byte clears both mask and rectangles, a
    // list sets the flag, and a new clip mask alone clears it.
    if (c.clip && c.clipBytes == 1) {
        gc->clipMask = 0;
        gc->flags &= (uint8_t)~GC_CLIP_RECTS;
    } else if (c.clip) {
        gc->flags |= GC_CLIP_RECTS;
    } else if (c.lxMask & 0x80000u) {
        gc->flags &= (uint8_t)~GC_CLIP_RECTS;  // a clip mask replaces the rectangles
    }
    // Holds the bits of this change alone; those of earlier changes are not accumulated.
    gc->mask = c.lxMask | (c.clip ? (uint32_t)LXGC_CLIP_RECTS : 0u);
    return 1;
}

// The requests that follow CreateGC or ChangeGC.
void sendAfter(const GCRec *gc, const GCChange &c)
{
    // Runs after the value list was sent, so that rectangles override a clip mask given in the
    // same request.
    if (c.numDashes > 0)
        sendSetDashes(gc);
    if (c.clip)
        sendClip(gc, c.clip, c.clipBytes);
}

// Whether the requests of a change fit the local request limit.
int fits(const GCChange &c)
{
    // Sizes are in 4-byte units, with dashes rounded up: 100 rectangles make 203 units, 5 dashes
    // make 5. Tested before commit, so that an oversized change is refused whole.
    return qrnRequestFits((12 + 8 * (uint64_t)(c.clip ? c.clipBytes / 8 : 0)) / 4) &&
           qrnRequestFits((12 + (uint64_t)(c.numDashes > 0 ? c.numDashes : 0) + 3) / 4);
}

}  // namespace

int lxCreateGC(const uint8_t *p, int n)
{
    PackReader r;
    prInit(&r, p, (size_t)n, 0);
    uint32_t id = unpackCARD32(&r);
    int depth = unpackCARD8(&r);
    uint32_t mask = unpackCARD32(&r);
    if (r.failed)
        return LX_BAD_LENGTH;
    // A repeated id counts as success, and the existing GC keeps its values.
    if (LookupIDByType(id, RT_GC))
        return 0;
    int local = lxLocalDepth(depth);
    // X11 takes a new GC's depth from a drawable, but this request names only a depth, so the
    // scratch pixmap of that depth is used. A depth without one is refused.
    uint32_t drawable = local ? xdt.scratch_pixmap[local] : 0;
    if (!drawable)
        return LX_BAD_VALUE;
    GCChange c;
    memset(&c, 0, sizeof c);
    // commit replaces the whole record, so the defaults set by CreateGC are repeated here for
    // values the list omits. The two sets must be kept alike.
    c.rec.depth = (uint8_t)depth;
    c.rec.function = 3;
    c.rec.planeMask = 0xFFFFFFFFu;
    c.rec.bgPixel = 1;
    c.rec.styles = 1 << 2;
    c.rec.flags = GC_ARC_MODE;
    int err = parseValues(&r, mask, &c);
    if (err)
        return err;
    if (!fits(c))
        return LX_BAD_LENGTH;
    // Room for the dash list first: a failure after the registration would free a GC
    // that the local server never saw.
    uint8_t *dash = NULL;
    if (c.numDashes > 0 && !(dash = (uint8_t *)malloc((size_t)c.numDashes)))
        return LX_BAD_ALLOC;
    GCRec *gc = CreateGC(id);
    if (!gc) {
        free(dash);
        return LX_BAD_ALLOC;
    }
    // The record now owns the buffer. With the capacity already large enough, commit has nothing
    // to allocate and cannot fail, which is why its result is not tested.
    gc->dash = dash;
    gc->dashCapacity = (uint16_t)(dash ? c.numDashes : 0);
    commit(gc, c);
    qrnCreateGC(gc->local, drawable, c.xMask, c.values);
    sendAfter(gc, c);
    return 0;
}

int lxChangeGC(const uint8_t *p, int n)
{
    PackReader r;
    prInit(&r, p, (size_t)n, 0);
    uint32_t id = unpackCARD32(&r);
    uint32_t mask = unpackCARD32(&r);
    if (r.failed)
        return LX_BAD_LENGTH;
    GCRec *gc = (GCRec *)LookupIDByType(id, RT_GC);
    if (!gc || !gc->local)
        return LXR_BAD_GC;
    GCChange c;
    memset(&c, 0, sizeof c);
    // Starting from the current record keeps each value the list omits. The copy shares the
    // record's dash pointer, so it must not be freed through c.
    c.rec = *gc;
    int err = parseValues(&r, mask, &c);
    if (err)
        return err;
    if (!fits(c))
        return LX_BAD_LENGTH;
    if (!commit(gc, c))
        return LX_BAD_ALLOC;
    if (c.lxMask & LXGC_CORE)
        qrnChangeGC(gc->local, c.xMask, c.values);
    sendAfter(gc, c);
    return 0;
}

// ---- Destroy family --------------------------------------------------------------------

static int destroy(const uint8_t *p, int n, uint32_t type)
{
    PackReader r;
    prInit(&r, p, (size_t)n, 0);
    uint32_t id = unpackCARD32(&r);
    if (r.failed)
        return LX_BAD_LENGTH;
    // The outcome is not examined: an id that names nothing of this type still returns 0.
    FreeResourceByType(id, type, 0);
    return 0;
}

int lxDestroyDrawable(const uint8_t *p, int n) { return destroy(p, n, RC_DRAWABLE); }
int lxDestroyGC(const uint8_t *p, int n) { return destroy(p, n, RT_GC); }
int lxFreeCursor(const uint8_t *p, int n) { return destroy(p, n, RT_CURSOR); }
int lxDestroyColormap(const uint8_t *p, int n) { return destroy(p, n, RT_COLORMAP); }
int lxDestroyFont(const uint8_t *p, int n) { return destroy(p, n, RT_FONT); }

void lxRegisterDrawTypes(void)
{
    // The masked type number is the table's index. Must run before resources of these types are
    // freed, as this is what ties each type to its release function.
    DeleteFuncs[RT_PIXMAP & RC_TYPEMASK] = FreePixmap;
    DeleteFuncs[RT_GC & RC_TYPEMASK] = FreeGC;
    DeleteFuncs[RT_CURSOR & RC_TYPEMASK] = FreeCursor;
    DeleteFuncs[RT_COLORMAP & RC_TYPEMASK] = FreeColormap;
    DeleteFuncs[RT_CMAPENTRY & RC_TYPEMASK] = FreeClientPixels;
}
