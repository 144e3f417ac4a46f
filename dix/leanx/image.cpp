#include "dix/leanx/image.h"

#include <stdlib.h>
#include <string.h>

#include "dix/display.h"
#include "dix/image.h"
#include "dix/leanx/dispatch.h"
#include "dix/leanx/gc.h"
#include "dix/qrnreq.h"
#include "dix/resource.h"
#include "dix/window.h"
#include "link/imagecache.h"
#include "link/pio.h"
#include "link/tight.h"
#include "link/xio.h"
#include "foundation/pack.h"
#include "foundation/trace.h"

enum { BAD_VALUE = 2, BAD_WINDOW = 3, BAD_MATCH = 8, BAD_DRAWABLE = 9, BAD_ALLOC = 11, BAD_GC = 13 };
enum { FLAG_STORE = 0x40, FLAG_FETCH = 0x80, DEPTH_BITS = 0x3F, MODE_SINGLE = 2 };
enum { X_GET_IMAGE = 73, ZPIXMAP = 2, GC_FOREGROUND = 0x4, GC_FILL_STYLE = 0x100 };
enum { RAW_LIMIT = 1460, RAW_LIMIT_SLOW = 512, ANSWER_HEAD = 12 };

// A GetImage waiting for its local reply; linked so that a reset can free those whose
// callbacks will never run.
struct PendingImage {
    PendingImage *next, *prev;
    int format;
    uint32_t extra;
    uint32_t lxid, local;
    int type, depth;
    int x, y, width, height;
};

static PendingImage *s_pending;

static void unlinkPending(PendingImage *pi)
{
    if (pi->prev)
        pi->prev->next = pi->next;
    else
        s_pending = pi->next;
    if (pi->next)
        pi->next->prev = pi->prev;
}

void lxImageDropPending(void)
{
    while (s_pending) {
        PendingImage *pi = s_pending;
        unlinkPending(pi);
        free(pi);
    }
}

int lxImagePendingCount(void)
{
    int n = 0;
    for (PendingImage *pi = s_pending; pi; pi = pi->next)
        n++;
    return n;
}

// ---- PutImage and PutMemImage ------------------------------------------------------

// The drawable's and GC's local ids and the drawable's record; 0 or the X error code.
static int mapTargets(uint32_t drawable, uint32_t gc, uint32_t *localDrawable, uint32_t *localGC,
                      DrawableRec **rec)
{
    *localDrawable = lx2x(RC_DRAWABLE, drawable);
    if (!*localDrawable)
        return BAD_DRAWABLE;
    *localGC = 0;
    if (gc && !(*localGC = lx2x(RT_GC, gc)))
        return BAD_GC;
    *rec = lxDrawableRecord(drawable);
    if (!*rec)
        return BAD_WINDOW;
    return 0;
}

// A palette entry of a one-colour image as a local pixel of the drawable's depth.
static uint32_t solidPixel(const uint8_t *entry, int imageDepth, int drawableDepth)
{
    if (imageDepth == 8)
        return entry[0];
    if (imageDepth == 4)
        return entry[0] & 0x0Fu;
    if (imageDepth == 1)
        return entry[0] != 0;  // as the decoder fills the image: any non-zero byte is all ones
    if (imageDepth == 16)
        return (uint32_t)entry[0] | (uint32_t)entry[1] << 8;
    // The colour offsets are those of the session depth's visual, when it has one.
    const XioVisual *v = xio ? xio->offset_visual : NULL;
    int d = lxLocalDepth(drawableDepth);
    uint8_t four[4] = {entry[0], entry[1], entry[2], (uint8_t)(imageDepth == 32 ? entry[3] : 0)};
    if (v && (v->depth == d || (v->depth == 24 && d == 32)) && d >= 15)
        return lxConvertPixel(d, four);
    PackReader r;
    prInit(&r, four, 4, 0);
    return unpackCARD32(&r);
}

// A refused image still takes its ring position, as the proxy counts it: an empty slot,
// charged as the image it names.
static void ringRefused(int width, int height, int depth)
{
    MemCachePutEmpty(width, height, depth, tightRawSize(width, height, depth));
}

// Whether a one-colour image of that depth is drawn as a fill on a drawable of depth dd: at
// depths 8 and 24 on any, at the others on a drawable of its own depth.
static int fillable(int depth, int dd)
{
    return depth == 8 || depth == 24 || (depth == dd && (depth == 1 || depth == 4 || depth == 16 || depth == 32));
}

// Keeps the image of the tight flags byte and coded image in the memory ring (an empty
// position when it cannot be decoded). A one-colour image, plain or through zlib, is kept as
// its colour (its entry copied into entry): its size never sizes an allocation. 1 with the
// image decoded into im, 2 for a one-colour image (im set up, not decoded), 0 when refused.
static int decodeToRing(const uint8_t *data, size_t length, int width, int height, int depth, TightImage *im,
                        uint8_t *entry)
{
    memset(im, 0, sizeof *im);
    im->width = width;
    im->height = height;
    im->depth = depth;
    im->flags = data[0];
    im->coded = (uint8_t *)data + 1;
    im->coded_length = length - 1;
    size_t raw = tightRawSize(width, height, depth), es = tightSolidEntry(im, entry);
    if (es && raw <= tightMaxRawSize()) {
        MemCachePutSolid(width, height, depth, entry, es, raw);
        return 2;
    }
    if (!untightImage(im)) {
        ringRefused(width, height, depth);
        return 0;
    }
    MemCachePut(width, height, depth, im->raw, im->raw_length);
    return 1;
}

// A one-colour image as a fill of the local pixel: with the scratch GC, or with the proxy's
// GC (its record, gc) changed where a solid fill needs it and put back as the proxy left it.
static int drawSolid(uint32_t pixel, uint32_t ld, uint32_t lgc, const GCRec *gc, int x, int y, int width, int height,
                     int dd)
{
    if (lgc) {
        if (!gc)
            return BAD_GC;
        uint32_t fillStyle = (gc->styles >> 6) & 3u, mask = 0, fill[2], back[2];
        int k = 0;
        if (gc->fgPixel != pixel) {
            mask |= GC_FOREGROUND;
            fill[k] = pixel;
            back[k++] = gc->fgPixel;
        }
        if (fillStyle) {
            mask |= GC_FILL_STYLE;
            fill[k] = 0;
            back[k++] = fillStyle;
        }
        if (mask)
            qrnChangeGC(lgc, mask, fill);
        qrnFillRect(ld, lgc, x, y, width, height);
        if (mask)
            qrnChangeGC(lgc, mask, back);
        return 0;
    }
    uint32_t sgc = getScratchGC(dd);
    if (!sgc)
        return BAD_MATCH;
    qrnChangeGC(sgc, GC_FOREGROUND, &pixel);
    qrnFillRect(ld, sgc, x, y, width, height);
    const uint32_t zero = 0;
    qrnChangeGC(sgc, GC_FOREGROUND, &zero);
    return 0;
}

// Draws an image of the ring or of a request on the drawable of record rec. A one-colour
// image (solid, its palette entry) is never expanded: a fill in its colour, or at depth 1 on
// a deeper drawable in the GC's foreground or background as a bitmap draws (the scratch GC's
// are 0 and 1); at depths 4, 16 and 32 on a drawable of another depth refused as the writer
// and the local server refuse it. Any other image is expanded (im, decoded unless decoded is
// 1) and written.
static int drawImage(const uint8_t *entry, TightImage *im, int decoded, uint32_t ld, uint32_t lgc, const GCRec *gc,
                     int x, int y, int width, int height, int depth, const DrawableRec *rec)
{
    int dd = lxLocalDepth(rec->depth);
    if (entry) {
        uint32_t pixel;
        if (fillable(depth, dd))
            pixel = solidPixel(entry, depth, dd);
        else if (depth == 1)
            pixel = entry[0] ? (gc ? gc->fgPixel : 0) : (gc ? gc->bgPixel : 1);
        else
            return depth == 32 ? BAD_MATCH : BAD_VALUE;
        return drawSolid(pixel, ld, lgc, gc, x, y, width, height, dd);
    }
    if (!decoded && !untightImage(im))
        return BAD_VALUE;
    if (!lgc)
        lgc = getScratchGC(dd);
    return lgc ? imagePutLeanX(im->raw, im->raw_length, ld, lgc, x, y, width, height, depth, dd, rec->width,
                               rec->height)
               : BAD_MATCH;
}

// Every PutImage takes its ring position before anything else is looked at: the proxy's
// ring has moved whatever becomes of the request here.
int lxPutImage(const uint8_t *p, int n)
{
    PackReader r;
    prInit(&r, p, (size_t)n, 0);
    uint32_t drawable = unpackCARD32(&r);
    uint32_t gc = unpackCARD32(&r);
    int x = unpackINT16(&r);
    int y = unpackINT16(&r);
    int width = unpackCARD16(&r);
    int height = unpackCARD16(&r);
    int flags = unpackCARD8(&r);
    if (r.failed)
        return BAD_VALUE;
    int depth = flags & DEPTH_BITS;

    const uint8_t *key = NULL;
    if (flags & (FLAG_STORE | FLAG_FETCH)) {
        key = prBytes(&r, MAGIC_SIZE);
        if (!key) {
            ringRefused(width, height, depth);
            return BAD_VALUE;
        }
    }
    uint8_t *fetched = NULL;
    const uint8_t *data;
    size_t length;
    if (flags & FLAG_FETCH) {
        uint32_t value = 0;
        length = qrnCacheGet(key, &value, &fetched);
        if (!length || !fetched) {
            free(fetched);
            QrnUtilLogWrite("Fail to get cache: %s\n", ImageCache_Magic2String(key));
            ringRefused(width, height, depth);
            return BAD_MATCH;
        }
        if (__trace__ & TRACE_DEBUG)
            dumpbin("qrnCacheGet", key, MAGIC_SIZE);
        data = fetched;
    } else {
        length = prLeft(&r);
        data = prBytes(&r, length);
        if (!length) {
            ringRefused(width, height, depth);
            return BAD_VALUE;  // no tight flags byte
        }
        if (flags & FLAG_STORE) {
            if (!qrnCachePut(key, 0, length, data))
                QrnUtilLogWrite("Fail to put cache: %s\n", ImageCache_Magic2String(key));
            else if (__trace__ & TRACE_DEBUG)
                _debug("qrnCachePut: %s\n", ImageCache_Magic2String(key));
        }
    }

    TightImage im;
    uint8_t entry[4];
    int kept = decodeToRing(data, length, width, height, depth, &im, entry);
    int rc = kept ? 0 : BAD_VALUE;
    uint32_t ld = 0, lgc = 0;
    DrawableRec *rec = NULL;
    if (!rc)
        rc = mapTargets(drawable, gc, &ld, &lgc, &rec);
    // kept in the ring as the proxy keeps it, but not drawn among other applications' windows
    if (!rc && tvmDesktopRoot(ld))
        rc = BAD_MATCH;
    if (!rc)
        rc = drawImage(kept == 2 ? entry : NULL, &im, kept == 1, ld, lgc,
                       gc ? (const GCRec *)LookupIDByType(gc, RT_GC) : NULL, x, y, width, height, depth, rec);
    tightReset(&im);
    free(fetched);
    return rc;
}

// The ring position is taken (and made the newest) before anything else is looked at.
int lxPutMemImage(const uint8_t *p, int n)
{
    PackReader r;
    prInit(&r, p, (size_t)n, 0);
    uint32_t drawable = unpackCARDN(&r);
    uint32_t gc = unpackCARDN(&r);
    int x = unpackINT16(&r);
    int y = unpackINT16(&r);
    uint32_t index = unpackCARDN(&r);
    if (r.failed)
        return BAD_VALUE;
    MemCacheEntry *e = MemCacheGet(index);
    uint32_t ld, lgc;
    DrawableRec *rec;
    int rc = mapTargets(drawable, gc, &ld, &lgc, &rec);
    if (rc)
        return rc;
    if (tvmDesktopRoot(ld) || !e)
        return BAD_MATCH;
    int dd = lxLocalDepth(rec->depth);
    if (e->solid) {
        uint8_t entry[4] = {0};
        memcpy(entry, e->data, e->length < 4 ? e->length : 4);
        TightImage im;
        memset(&im, 0, sizeof im);
        rc = drawImage(entry, &im, 0, ld, lgc, gc ? (const GCRec *)LookupIDByType(gc, RT_GC) : NULL, x, y, e->width,
                       e->height, e->depth, rec);
        tightReset(&im);
        return rc;
    }
    if (!lgc && !(lgc = getScratchGC(dd)))
        return BAD_MATCH;
    return imagePutLeanX(e->data, e->length, ld, lgc, x, y, e->width, e->height, e->depth, dd, rec->width,
                         rec->height);
}

// ---- GetImage ----------------------------------------------------------------------

static void sendAnswer(int format, int flags, uint32_t extra, uint32_t padBits, const uint8_t *data,
                       size_t length)
{
    if (!pio || length > (size_t)INT32_MAX - ANSWER_HEAD - 8)
        return;
    uint8_t *body = (uint8_t *)malloc(ANSWER_HEAD + length);
    if (!body)
        return;
    uint8_t *q = packCARD8(body, (uint32_t)format);
    q = packCARD8(q, (uint32_t)flags);
    q = packCARD16(q, extra);
    q = packCARD32(q, padBits);
    q = packCARD32(q, (uint32_t)length);
    if (length)
        memcpy(q, data, length);
    pioSendMessage(pio, UP_GET_IMAGE, body, (int)(ANSWER_HEAD + length));
    free(body);
    pioFlush(pio);
}

// A palette block of one entry: a one-colour image.
static void sendEmpty(int format, uint32_t extra)
{
    static const uint8_t kOneColour[5] = {1, 1, 0, 0, 0};
    sendAnswer(format, TIGHT_PALETTE, extra, 0, kOneColour, sizeof kOneColour);
}

static void onImageReply(const unsigned char *bytes, int len, void *data)
{
    PendingImage *pi = (PendingImage *)data;
    unlinkPending(pi);
    if (!pio || x2lx(pi->local) != pi->lxid) {
        free(pi);
        return;
    }
    if (!bytes || len < 32 || bytes[0] != 1) {
        sendEmpty(pi->format, pi->extra);
        free(pi);
        return;
    }
    // The reply's depth is the depth its rows are in.
    int depth = bytes[1];
    int xm = ((pi->x % 32) + 32) % 32;
    uint32_t padBits = depth == 1 && xm ? (uint32_t)(32 - xm) : 0;
    size_t row = (size_t)xioPixmapBytePad(xio, pi->width, depth);
    size_t have = (size_t)len - 32;
    uint8_t *image = (uint8_t *)bytes + 32;
    int total = row && have >= row * (size_t)pi->height
                    ? convertXImageToLeanX(0, pi->width, pi->height, depth, &image)
                    : 0;
    if (total <= 0 && pi->width && pi->height) {
        if (__trace__ & TRACE_ERROR)
            _debug("BadAlloc in GetImage._send_image_to_proxy\n");
        sendEmpty(pi->format, pi->extra);
        free(pi);
        return;
    }
    if (total <= 0)
        image = NULL;
    if (depth == LeanXHostDepth && depth > 8)
        depth = 24;
    size_t limit = xdt.slow_link ? RAW_LIMIT_SLOW : RAW_LIMIT;
    if ((size_t)total > limit) {
        TightImage im;
        memset(&im, 0, sizeof im);
        im.width = pi->width;
        im.height = pi->height;
        im.depth = depth;
        im.flags = TIGHT_PALETTE | TIGHT_ZLIB;
        im.raw = image;
        im.raw_length = (size_t)total;
        tightImage(&im);
        sendAnswer(pi->format, im.flags, pi->extra, padBits, im.coded, im.coded_length);
        tightReset(&im);
    } else {
        sendAnswer(pi->format, 0, pi->extra, padBits, image, total > 0 ? (size_t)total : 0);
    }
    free(image);
    free(pi);
}

static void sendGetImage(uint32_t drawable, int x, int y, int width, int height)
{
    XReq r;
    xreqBegin(&r, X_GET_IMAGE, ZPIXMAP, 20);
    xreqCARD32(&r, drawable);
    xreqINT16(&r, x);
    xreqINT16(&r, y);
    xreqCARD16(&r, (uint32_t)width);
    xreqCARD16(&r, (uint32_t)height);
    xreqCARD32(&r, 0xFFFFFFFFu);
    xreqSend(&r);
}

int lxGetImage(const uint8_t *p, int n)
{
    PackReader r;
    prInit(&r, p, (size_t)n, 0);
    uint32_t id = unpackCARD32(&r);
    int format = unpackCARD8(&r);
    int x = unpackINT16(&r);
    int y = unpackINT16(&r);
    int width = unpackCARD16(&r);
    int height = unpackCARD16(&r);
    uint32_t extra = n == 15 ? unpackCARD16(&r) : 0;
    if (r.failed)
        return BAD_VALUE;
    uint32_t local = lx2x(RC_DRAWABLE, id);
    if (!local)
        return BAD_DRAWABLE;
    DrawableRec *rec = lxDrawableRecord(id);
    if (!rec)
        return BAD_DRAWABLE;
    int window = rec->type == 0;
    int mode2 = xdt.display_mode == MODE_SINGLE;
    // Outside single-window mode the LeanX root is the local root: not the session's pixels.
    if (_rootWindow && rec == &_rootWindow->drawable && !mode2) {
        sendEmpty(format, extra);
        return 0;
    }
    if (!xio || !xio->info || width == 0 || height == 0) {
        sendEmpty(format, extra);
        return 0;
    }
    int partly = 0;
    if (mode2 && window && xio->info->n_screens > 0) {
        // An area beyond the window is answered with its part inside the window: only that
        // is read, and no pixmap is larger than the window.
        long left = x < 0 ? 0 : x, top = y < 0 ? 0 : y;
        long right = (long)x + width < rec->width ? (long)x + width : rec->width;
        long bottom = (long)y + height < rec->height ? (long)y + height : rec->height;
        if (right <= left || bottom <= top) {
            sendEmpty(format, extra);
            return 0;
        }
        x = (int)left;
        y = (int)top;
        width = (int)(right - left);
        height = (int)(bottom - top);
        const XioScreen *s = &xio->info->screens[0];
        // where the window really is on the local screen (frame, moves and scrolling of the
        // adaptor included); the session's own estimate only when the server cannot say
        int ox = 0, oy = 0;
        long X, Y;
        if (xTranslateCoords(local, xioRoot(xio, 0), &ox, &oy)) {
            X = (long)ox + x;
            Y = (long)oy + y;
        } else {
            X = (long)xdt.root_x + rec->x + x;
            Y = (long)xdt.root_y + rec->y + y;
        }
        if (X >= s->width || Y >= s->height || X + width <= 0 || Y + height <= 0) {
            sendEmpty(format, extra);
            return 0;
        }
        partly = Y + height > s->height || Y < 0 || X < 0 || X + width > s->width;
    }
    PendingImage *pi = (PendingImage *)calloc(1, sizeof *pi);
    if (!pi)
        return BAD_ALLOC;
    pi->format = format;
    pi->extra = extra;
    pi->lxid = id;
    pi->local = local;
    pi->type = rec->type;
    pi->depth = lxLocalDepth(rec->depth);
    pi->x = x;
    pi->y = y;
    pi->width = width;
    pi->height = height;
    uint32_t pixmap = 0;
    if (partly) {
        pixmap = _newXid();
        uint32_t gc = pixmap ? _newXid() : 0;
        if (!gc)
            FatalError("Run out of resource IDs\n");
        qrnCreatePixmap(pixmap, width, height, pi->depth);
        const uint32_t values[2] = {1, 0};  // IncludeInferiors, no graphics exposures
        qrnCreateGC(gc, pixmap, 0x18000, values);
        qrnFillRect(pixmap, gc, 0, 0, width, height);
        qrnCopyArea(local, pixmap, gc, x, y, 0, 0, width, height);
        qrnFreeGC(gc);
    }
    pi->next = s_pending;
    if (s_pending)
        s_pending->prev = pi;
    s_pending = pi;
    xioRegisterReply(xio, onImageReply, pi);
    if (pixmap) {
        sendGetImage(pixmap, 0, 0, width, height);
        qrnFreePixmap(pixmap);
    } else {
        sendGetImage(local, x, y, width, height);
    }
    return 0;
}
