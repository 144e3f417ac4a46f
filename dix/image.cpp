#include "dix/image.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "dix/display.h"
#include "dix/qrnreq.h"
#include "link/xio.h"

int LeanXHostDepth;
uint8_t _swapbits[256];

static uint32_t s_limit_hook;

enum { X_PUT_IMAGE = 72, FORMAT_BITMAP = 0, FORMAT_ZPIXMAP = 2, HEAD = 24, HEAD_ROOM = 28,
       BAD_VALUE = 2, BAD_ALLOC = 11, PLAIN_UNITS = 0xFFFF };

void init_swapbits(void)
{
    for (int b = 0; b < 256; b++) {
        int r = 0;
        for (int i = 0; i < 8; i++)
            if (b & (1 << i))
                r |= 0x80 >> i;
        _swapbits[b] = (uint8_t)r;
    }
}

void SwapShorts(uint16_t *data, size_t count)
{
    for (size_t i = 0; i < count; i++)
        data[i] = (uint16_t)(data[i] << 8 | data[i] >> 8);
}

void SwapLongs(uint32_t *data, size_t count)
{
    for (size_t i = 0; i < count; i++)
        data[i] = __builtin_bswap32(data[i]);
}

void CopySwapLongs(const uint32_t *src, uint32_t *dst, size_t count)
{
    for (size_t i = 0; i < count; i++) {
        uint32_t v;
        memcpy(&v, src + i, 4);
        v = __builtin_bswap32(v);
        memcpy(dst + i, &v, 4);
    }
}

// ---- Local formats -----------------------------------------------------------------

static const XioFormat *pixmapFormat(int depth)
{
    if (!xio || !xio->info)
        return NULL;
    for (int i = 0; i < xio->info->n_formats; i++)
        if (xio->info->formats[i].depth == depth)
            return &xio->info->formats[i];
    return NULL;
}

// The colour offsets hold the session depth's channels: 15/16 for those depths, 24 for 24 and 32.
static int offsetsFor(int depth)
{
    const XioVisual *v = xio ? xio->offset_visual : NULL;
    if (!v)
        return 0;
    if (depth == 15 || depth == 16)
        return v->depth == depth;
    return v->depth == 24;
}

static size_t leanxRow(int width, int depth)
{
    switch (depth) {
    case 1: return ((size_t)width + 7) / 8;
    case 8: return (size_t)width;
    case 15:
    case 16:
    case 24: return 3 * (size_t)width;
    case 32: return 4 * (size_t)width;
    }
    return 0;
}

// Local row bytes: the bitmap pad at depth 1 downstream, else the pixmap format's.
static size_t localRow(int width, int depth, int bitmap)
{
    if (!xio || !xio->info || width < 0)
        return 0;
    if (depth == 1 && bitmap)
        return (size_t)xioBitmapBytePad(xio, width);
    return (size_t)xioPixmapBytePad(xio, width, depth);
}

static int handled(int depth)
{
    const XioFormat *f = pixmapFormat(depth);
    if (!f || !leanxRow(1, depth))
        return 0;
    if ((depth == 15 || depth == 16 || depth == 32) && !offsetsFor(depth))
        return 0;
    return depth != 24 || offsetsFor(24);
}

size_t imageLeanXSize(int width, int height, int localDepth)
{
    if (width < 0 || height < 0 || !handled(localDepth))
        return 0;
    return leanxRow(width, localDepth) * (size_t)height;
}

size_t imageLocalSize(int width, int height, int localDepth)
{
    if (width < 0 || height < 0 || !handled(localDepth))
        return 0;
    return localRow(width, localDepth, 1) * (size_t)height;
}

// ---- Downstream rows ---------------------------------------------------------------

// Rows of one image at one local depth, converted into rows of dstRow bytes already zeroed.
static void toLocalRows(uint8_t *dst, size_t dstRow, const uint8_t *src, int width, int rows,
                        int depth)
{
    const XioSetupInfo *info = xio->info;
    const XioFormat *f = pixmapFormat(depth);
    size_t srcRow = leanxRow(width, depth);
    const uint8_t *off = xio->offsets;
    for (int y = 0; y < rows; y++, dst += dstRow, src += srcRow) {
        switch (depth) {
        case 1:
            if (info->bitmap_bit_order)
                memcpy(dst, src, srcRow);
            else
                for (size_t i = 0; i < srcRow; i++)
                    dst[i] = _swapbits[src[i]];
            break;
        case 8:
            if (f->bits_per_pixel == 8)
                memcpy(dst, src, srcRow);
            break;
        case 15:
        case 16: {
            if (f->bits_per_pixel != 16)
                break;
            int big = info->image_byte_order != 0;
            for (int i = 0; i < width; i++) {
                const uint8_t *s = src + 3 * i;
                uint32_t v = (uint32_t)(s[0] >> off[XIO_OFF_RED]) << off[XIO_OFF_SHIFT + XIO_OFF_RED] |
                             (uint32_t)(s[1] >> off[XIO_OFF_GREEN]) << off[XIO_OFF_SHIFT + XIO_OFF_GREEN] |
                             (uint32_t)(s[2] >> off[XIO_OFF_BLUE]) << off[XIO_OFF_SHIFT + XIO_OFF_BLUE];
                dst[2 * i + big] = (uint8_t)v;
                dst[2 * i + !big] = (uint8_t)(v >> 8);
            }
            break;
        }
        case 24: {
            if (f->bits_per_pixel != 32)
                break;
            // Byte k of the pixel in memory is bits 8k..8k+7 of a little-endian word.
            const uint8_t *so = off + XIO_OFF_SERVER;
            unsigned rs = 8u * (so[XIO_OFF_RED] & 3), gs = 8u * (so[XIO_OFF_GREEN] & 3),
                     bs = 8u * (so[XIO_OFF_BLUE] & 3);
            for (int i = 0; i < width; i++) {
                const uint8_t *s = src + 3 * i;
                uint32_t v = (uint32_t)s[0] << rs | (uint32_t)s[1] << gs | (uint32_t)s[2] << bs;
                uint8_t b[4] = {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)};
                memcpy(dst + 4 * i, b, 4);
            }
            break;
        }
        case 32:
            if (f->bits_per_pixel != 32)
                break;
            if (info->image_byte_order)
                CopySwapLongs((const uint32_t *)(const void *)src, (uint32_t *)(void *)dst, (size_t)width);
            else
                memcpy(dst, src, srcRow);
            break;
        }
    }
}

int convertLeanXImageToX(int headRoom, int width, int height, int depth, uint8_t **data)
{
    if (!data || !*data || headRoom < 0 || !handled(depth) || width < 0 || height < 0) {
        if (data)
            *data = NULL;
        return 0;
    }
    size_t row = localRow(width, depth, 1);
    size_t bytes = row * (size_t)height;
    if (bytes > (size_t)INT_MAX - (size_t)headRoom - 3) {
        *data = NULL;
        return 0;
    }
    size_t total = (size_t)headRoom + bytes;
    uint8_t *out = (uint8_t *)calloc(1, (total + 3) & ~(size_t)3);
    if (!out) {
        *data = NULL;
        return 0;
    }
    toLocalRows(out + headRoom, row, *data, width, height, depth);
    *data = out;
    return (int)total;
}

// ---- Upstream rows -----------------------------------------------------------------

static void toLeanXRows(uint8_t *dst, const uint8_t *src, size_t srcRow, int width, int rows,
                        int depth)
{
    const XioSetupInfo *info = xio->info;
    const XioFormat *f = pixmapFormat(depth);
    size_t dstRow = leanxRow(width, depth);
    const uint8_t *off = xio->offsets;
    const uint8_t *so = off + XIO_OFF_SERVER;
    int big = info->image_byte_order != 0;
    for (int y = 0; y < rows; y++, dst += dstRow, src += srcRow) {
        switch (depth) {
        case 1: {
            int unit = info->bitmap_scanline_unit / 8;
            int reverse = unit > 1 && big;
            for (size_t i = 0; i < dstRow; i++) {
                // With units reversed, byte i of the row sits at the mirrored place in its unit.
                size_t at = i;
                if (reverse) {
                    size_t base = i / (size_t)unit * (size_t)unit;
                    size_t mirror = base + (size_t)unit - 1 - (i - base);
                    if (mirror < srcRow)
                        at = mirror;
                }
                dst[i] = info->bitmap_bit_order ? src[at] : _swapbits[src[at]];
            }
            break;
        }
        case 8:
            if (f->bits_per_pixel == 8)
                memcpy(dst, src, dstRow);
            break;
        case 15:
        case 16: {
            if (f->bits_per_pixel != 16)
                break;
            const XioVisual *v = xio->offset_visual;
            uint32_t mask[3] = {v->red_mask, v->green_mask, v->blue_mask};
            int redBits = 8 - off[XIO_OFF_RED];
            for (int i = 0; i < width; i++) {
                const uint8_t *s = src + 2 * i;
                uint32_t px = big ? (uint32_t)s[0] << 8 | s[1] : (uint32_t)s[1] << 8 | s[0];
                uint8_t c[3];
                for (int k = 0; k < 3; k++) {
                    uint32_t x = ((px & mask[k]) >> off[XIO_OFF_SHIFT + k]) << off[k];
                    c[k] = (uint8_t)(x | x >> redBits);
                }
                uint8_t *d = dst + 3 * i;
                d[0] = c[2];
                d[1] = c[1];
                d[2] = c[0];
            }
            break;
        }
        case 24:
            if (f->bits_per_pixel != 32)
                break;
            for (int i = 0; i < width; i++) {
                const uint8_t *s = src + 4 * i;
                uint8_t *d = dst + 3 * i;
                d[0] = s[so[XIO_OFF_BLUE] & 3];
                d[1] = s[so[XIO_OFF_GREEN] & 3];
                d[2] = s[so[XIO_OFF_RED] & 3];
            }
            break;
        case 32:
            if (f->bits_per_pixel != 32)
                break;
            for (int i = 0; i < width; i++) {
                const uint8_t *s = src + 4 * i;
                uint8_t *d = dst + 4 * i;
                d[0] = s[so[XIO_OFF_BLUE] & 3];
                d[1] = s[so[XIO_OFF_GREEN] & 3];
                d[2] = s[so[XIO_OFF_RED] & 3];
                d[3] = s[so[XIO_OFF_SPARE] & 3];
            }
            break;
        }
    }
}

int convertXImageToLeanX(int headRoom, int width, int height, int depth, uint8_t **data)
{
    if (!data || !*data || headRoom < 0 || !handled(depth) || width < 0 || height < 0)
        return 0;
    size_t srcRow = localRow(width, depth, 0);
    size_t bytes = leanxRow(width, depth) * (size_t)height;
    if (bytes > (size_t)INT_MAX - (size_t)headRoom - 3)
        return 0;
    size_t total = (size_t)headRoom + bytes;
    uint8_t *out = (uint8_t *)calloc(1, (total + 3) & ~(size_t)3);
    if (!out)
        return 0;
    toLeanXRows(out + headRoom, *data, srcRow, width, height, depth);
    *data = out;
    return (int)total;
}

// ---- Local image writer ------------------------------------------------------------

void imageSetRequestLimit(uint32_t units)
{
    s_limit_hook = units;
}

static uint32_t requestLimit(void)
{
    if (s_limit_hook)
        return s_limit_hook;
    uint32_t m = xioMaxRequestLength(xio);
    return m ? m : (uint32_t)PLAIN_UNITS;
}

// One PutImage of rows converted straight into the request.
static int putRows(const uint8_t *src, size_t localRowBytes, int format, uint32_t drawable, uint32_t gc,
                   int x, int y, int width, int rows, int depth)
{
    size_t bytes = localRowBytes * (size_t)rows;
    XReq r;
    xreqBegin(&r, X_PUT_IMAGE, format, HEAD + bytes);
    if (!r.base)
        return BAD_ALLOC;
    xreqCARD32(&r, drawable);
    xreqCARD32(&r, gc);
    xreqCARD16(&r, (uint32_t)width);
    xreqCARD16(&r, (uint32_t)rows);
    xreqINT16(&r, x);
    xreqINT16(&r, y);
    xreqCARD8(&r, 0);  // left pad
    xreqCARD8(&r, (uint32_t)depth);
    xreqCARD16(&r, 0);
    uint8_t *at = r.p;
    if (xreqRoom(&r, bytes)) {
        memset(at, 0, bytes);
        toLocalRows(at, localRowBytes, src, width, rows, depth);
        r.p += bytes;
    }
    return xreqSend(&r) < 0 ? BAD_VALUE : 0;
}

int imagePutLeanX(const uint8_t *image, size_t length, uint32_t drawable, uint32_t gc, int x, int y,
                  int width, int height, int depth, int drawableDepth)
{
    if (!xio || !xio->info || width < 0 || height < 0)
        return BAD_VALUE;
    int local = depth == 24 ? LeanXHostDepth : depth;
    if (!handled(local) || !image)
        return BAD_VALUE;
    if (imageLeanXSize(width, height, local) != length)
        return BAD_VALUE;
    if (width == 0 || height == 0)
        return 0;
    int format = local == 1 && drawableDepth > 1 ? FORMAT_BITMAP : FORMAT_ZPIXMAP;
    size_t row = localRow(width, local, 1);
    size_t srcRow = leanxRow(width, local);
    uint64_t size = HEAD_ROOM + (uint64_t)row * (uint64_t)height;
    uint32_t limit = requestLimit();
    if (size <= 4 * (uint64_t)limit)
        return putRows(image, row, format, drawable, gc, x, y, width, height, local);
    // Bands of whole rows in plain-length requests.
    size_t buffer = 4 * (size_t)(limit < (uint32_t)PLAIN_UNITS ? limit : (uint32_t)PLAIN_UNITS);
    size_t perBand = buffer > HEAD ? (buffer - HEAD) / row : 0;
    if (perBand == 0)
        return BAD_VALUE;  // one row is longer than a band
    for (int top = 0; top < height;) {
        int rows = (int)((size_t)(height - top) < perBand ? (size_t)(height - top) : perBand);
        int rc = putRows(image + (size_t)top * srcRow, row, format, drawable, gc, x, y + top, width,
                         rows, local);
        if (rc)
            return rc;
        top += rows;
    }
    return 0;
}
