/*
 * Converts images between the LeanX row layout and the pixel layout the local X server announced
 * at setup, and draws LeanX images with PutImage. Drawing starts in imagePutLeanX, which validates
 * the image, clips it to the drawable and hands whole bands to putRows; there toLocalRows writes
 * the pixels straight into the request. convertLeanXImageToX runs the same converter into a new
 * buffer, and convertXImageToLeanX goes the opposite way through toLeanXRows. Formats and channel
 * offsets come from the global xio, so the connection setup must be complete first. init_swapbits
 * must run before depth-1 rows that need bit reversal.
 */
#include "dix/image.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <tmmintrin.h>

#include "dix/display.h"
#include "dix/leanx/gc.h"
#include "dix/qrnreq.h"
#include "link/xio.h"

uint8_t _swapbits[256];

static uint32_t s_limit_hook;

// HEAD is the fixed part of a PutImage request in bytes. HEAD_ROOM adds the 4 bytes of the longer
// length field that a big request carries, and PLAIN_UNITS is the largest length, in 4-byte units,
// that the ordinary 16-bit field can hold.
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

// Each word goes through memcpy, so neither pointer has to be 4-byte aligned; toLocalRows passes
// plain byte rows cast to this type.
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

// Bytes of an unpadded LeanX row: 10 pixels take 2 bytes at depth 1, 30 at depth 24 and 40 at
// depth 32. A result of 0 for a positive width marks an unsupported depth, which is how handled
// uses it.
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

// The gate in front of both row converters: once it passes, pixmapFormat has an entry for the
// depth and the channel offsets are valid wherever they are used. Depths 1 and 8 carry no
// channels, so they need only a pixmap format.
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

// 24-bit pixels into 32-bit ones with one byte shuffle per 4 pixels: dst byte k of a pixel
// takes the source byte of the channel at server position k, the spare byte 0.
__attribute__((target("ssse3"))) static int rgbToPixelsSsse3(uint8_t *dst, const uint8_t *src, int width,
                                                              const uint8_t *so)
{
    uint8_t m[16];
    for (int j = 0; j < 4; j++)
        for (int k = 0; k < 4; k++) {
            // c is the channel's place in the 3-byte source pixel. A mask byte with its top bit
            // set makes the shuffle write 0. With red at position 2, green at 1 and blue at 0, the
            // first pixel's mask is 2, 1, 0, 0x80 and the second's 5, 4, 3, 0x80.
            int c = k == (so[XIO_OFF_RED] & 3) ? 0 : k == (so[XIO_OFF_GREEN] & 3) ? 1 : k == (so[XIO_OFF_BLUE] & 3) ? 2 : -1;
            m[4 * j + k] = c < 0 ? 0x80 : (uint8_t)(3 * j + c);
        }
    __m128i mask = _mm_loadu_si128((const __m128i *)(const void *)m);
    int i = 0;
    // Each load reads 16 bytes for 12: stop while 4 bytes remain beyond the last group.
    for (; 3 * i + 16 <= 3 * width; i += 4) {
        __m128i v = _mm_loadu_si128((const __m128i *)(const void *)(src + 3 * i));
        _mm_storeu_si128((__m128i *)(void *)(dst + 4 * i), _mm_shuffle_epi8(v, mask));
    }
    // Pixels done, a multiple of 4; the caller finishes the rest. For width 6 the row has 18
    // bytes: one group runs, the next would need 28, so 4 is returned.
    return i;
}

static int s_ssse3 = -1;

static void rgbToPixels(uint8_t *dst, const uint8_t *src, int width, const uint8_t *so)
{
    if (s_ssse3 < 0)
        s_ssse3 = __builtin_cpu_supports("ssse3") ? 1 : 0;
    int i = s_ssse3 ? rgbToPixelsSsse3(dst, src, width, so) : 0;
    // The & 3 keeps the shifts at 24 or less. Writing the bytes out lowest first puts position k
    // at memory byte k, as the shuffle does, so the tail pixels match the vector ones.
    unsigned rs = 8u * (so[XIO_OFF_RED] & 3), gs = 8u * (so[XIO_OFF_GREEN] & 3), bs = 8u * (so[XIO_OFF_BLUE] & 3);
    for (; i < width; i++) {
        const uint8_t *s = src + 3 * i;
        uint32_t v = (uint32_t)s[0] << rs | (uint32_t)s[1] << gs | (uint32_t)s[2] << bs;
        uint8_t b[4] = {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)};
        memcpy(dst + 4 * i, b, 4);
    }
}

// 16-bit pixels by three tables of the channels' contributions, in the image byte order.
struct Tables16 {
    // Each entry is one channel's share of a pixel, already in memory byte order, so OR-ing three
    // entries gives the finished pixel without a swap.
    uint16_t r[256], g[256], b[256];
};

static void tables16(Tables16 *t, const uint8_t *off, int big)
{
    for (int v = 0; v < 256; v++) {
        uint16_t c[3];
        for (int k = 0; k < 3; k++) {
            // The first shift drops the low bits the channel has no room for, the second moves the
            // rest into place. With a drop of 3 and a position of 11, 255 becomes 31 << 11 =
            // 0xF800, stored as F8 00 for a big-endian image order.
            uint32_t x = (uint32_t)(v >> off[k]) << off[XIO_OFF_SHIFT + k];
            // Stored so that the two bytes in memory are the image byte order's.
            uint8_t bytes[2] = {(uint8_t)(big ? x >> 8 : x), (uint8_t)(big ? x : x >> 8)};
            memcpy(&c[k], bytes, 2);
        }
        t->r[v] = c[0];
        t->g[v] = c[1];
        t->b[v] = c[2];
    }
}

// Rows of one image at one local depth, converted into rows of dstRow bytes; every byte of
// each row is written (pads and the rows of formats not handled with 0).
static void toLocalRows(uint8_t *dst, size_t dstRow, const uint8_t *src, size_t srcStride, int width, int rows,
                        int depth)
{
    const XioSetupInfo *info = xio->info;
    const XioFormat *f = pixmapFormat(depth);
    size_t srcRow = leanxRow(width, depth);
    const uint8_t *off = xio->offsets;
    Tables16 t16;
    int bpp = f->bits_per_pixel;
    if ((depth == 15 || depth == 16) && bpp == 16)
        tables16(&t16, off, info->image_byte_order != 0);
    for (int y = 0; y < rows; y++, dst += dstRow, src += srcStride) {
        size_t done = 0;
        switch (depth) {
        case 1:
            if (info->bitmap_bit_order)
                memcpy(dst, src, srcRow);
            else
                for (size_t i = 0; i < srcRow; i++)
                    dst[i] = _swapbits[src[i]];
            done = srcRow;
            break;
        case 8:
            if (bpp == 8) {
                memcpy(dst, src, srcRow);
                done = srcRow;
            }
            break;
        case 15:
        case 16:
            if (bpp != 16)
                break;
            for (int i = 0; i < width; i++) {
                const uint8_t *s = src + 3 * i;
                uint16_t v = (uint16_t)(t16.r[s[0]] | t16.g[s[1]] | t16.b[s[2]]);
                memcpy(dst + 2 * i, &v, 2);
            }
            done = 2 * (size_t)width;
            break;
        case 24:
            if (bpp != 32)
                break;
            rgbToPixels(dst, src, width, off + XIO_OFF_SERVER);
            done = 4 * (size_t)width;
            break;
        case 32:
            if (bpp != 32)
                break;
            // LeanX sends the least significant byte first, so the words are swapped only for a
            // server with the opposite image order.
            if (info->image_byte_order)
                CopySwapLongs((const uint32_t *)(const void *)src, (uint32_t *)(void *)dst, (size_t)width);
            else
                memcpy(dst, src, srcRow);
            done = srcRow;
            break;
        }
        if (done < dstRow)
            memset(dst + done, 0, dstRow - done);
    }
}

// Builds the result in a fresh buffer and does not free the one *data pointed at, so the caller
// must keep its own pointer to the source. Failure also overwrites *data, with NULL.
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
    size_t total = (size_t)headRoom + bytes, room = (total + 3) & ~(size_t)3;
    // The rows are written whole: only the head room and the rounding need zeros.
    uint8_t *out = (uint8_t *)malloc(room ? room : 1);
    if (!out) {
        *data = NULL;
        return 0;
    }
    memset(out, 0, (size_t)headRoom);
    memset(out + total, 0, room - total);
    toLocalRows(out + headRoom, row, *data, leanxRow(width, depth), width, height, depth);
    *data = out;
    return (int)total;
}

// ---- Upstream rows -----------------------------------------------------------------

// 32-bit pixels into blue, green, red: one shuffle of 4 pixels into 12 bytes.
__attribute__((target("ssse3"))) static int pixelsToBgrSsse3(uint8_t *dst, const uint8_t *src, int width,
                                                              const uint8_t *so)
{
    uint8_t m[16];
    // Presetting 0x80 makes output bytes 12 to 15 zero. They spill into the next pixels' place,
    // which the next group or the scalar tail then overwrites. With blue at 0, green at 1 and red
    // at 2, the mask starts 0, 1, 2, 4, 5, 6.
    memset(m, 0x80, sizeof m);
    const int order[3] = {XIO_OFF_BLUE, XIO_OFF_GREEN, XIO_OFF_RED};
    for (int j = 0; j < 4; j++)
        for (int c = 0; c < 3; c++)
            m[3 * j + c] = (uint8_t)(4 * j + (so[order[c]] & 3));
    __m128i mask = _mm_loadu_si128((const __m128i *)(const void *)m);
    int i = 0;
    // Each store writes 16 bytes for 12: stop while 4 bytes of the row remain after them.
    for (; 3 * i + 16 <= 3 * width; i += 4) {
        __m128i v = _mm_loadu_si128((const __m128i *)(const void *)(src + 4 * i));
        _mm_storeu_si128((__m128i *)(void *)(dst + 3 * i), _mm_shuffle_epi8(v, mask));
    }
    return i;
}

static void pixelsToBgr(uint8_t *dst, const uint8_t *src, int width, const uint8_t *so)
{
    if (s_ssse3 < 0)
        s_ssse3 = __builtin_cpu_supports("ssse3") ? 1 : 0;
    int i = s_ssse3 ? pixelsToBgrSsse3(dst, src, width, so) : 0;
    for (; i < width; i++) {
        const uint8_t *s = src + 4 * i;
        uint8_t *d = dst + 3 * i;
        d[0] = s[so[XIO_OFF_BLUE] & 3];
        d[1] = s[so[XIO_OFF_GREEN] & 3];
        d[2] = s[so[XIO_OFF_RED] & 3];
    }
}

// Every 16-bit pixel (as it lies in memory) to blue, green, red and a fourth byte, kept for
// the last setup it was made for.
static uint32_t *s_t16;
static uint32_t s_t16_key[5];

static const uint32_t *upTable16(void)
{
    const XioVisual *v = xio->offset_visual;
    const uint8_t *off = xio->offsets;
    int big = xio->info->image_byte_order != 0;
    // The key holds the masks, shifts and byte order the table is computed from, so a connection
    // with another setup misses and rebuilds it.
    uint32_t key[5] = {v->red_mask, v->green_mask, v->blue_mask,
                       (uint32_t)off[0] | (uint32_t)off[1] << 8 | (uint32_t)off[2] << 16 | (uint32_t)big << 24,
                       (uint32_t)off[4] | (uint32_t)off[5] << 8 | (uint32_t)off[6] << 16};
    if (s_t16 && !memcmp(key, s_t16_key, sizeof key))
        return s_t16;
    if (!s_t16 && !(s_t16 = (uint32_t *)malloc(65536 * sizeof *s_t16)))
        return NULL;
    memcpy(s_t16_key, key, sizeof key);
    uint32_t mask[3] = {v->red_mask, v->green_mask, v->blue_mask};
    // Used to fill the low bits from the high ones, so that full intensity reaches 255: with 5 red
    // bits, 31 << 3 = 248, and 248 | 248 >> 5 = 255.
    int redBits = 8 - off[XIO_OFF_RED];
    for (uint32_t m = 0; m < 65536; m++) {
        uint8_t in[2] = {(uint8_t)m, (uint8_t)(m >> 8)};
        uint32_t px = big ? (uint32_t)in[0] << 8 | in[1] : (uint32_t)in[1] << 8 | in[0];
        uint8_t c[4] = {0, 0, 0, 0};
        for (int k = 0; k < 3; k++) {
            uint32_t x = ((px & mask[k]) >> off[XIO_OFF_SHIFT + k]) << off[k];
            c[2 - k] = (uint8_t)(x | x >> redBits);
        }
        // The index is the pixel's two bytes loaded natively, not px. toLeanXRows can thus look up
        // each pixel with a plain 16-bit load, whatever the server's byte order.
        uint16_t at;
        memcpy(&at, in, 2);
        memcpy(&s_t16[at], c, 4);
    }
    return s_t16;
}

// Writes nothing for a format it does not cover or when the 16-bit table could not be had; those
// rows keep what dst held, which is zeros from the calloc in convertXImageToLeanX.
static void toLeanXRows(uint8_t *dst, const uint8_t *src, size_t srcRow, int width, int rows,
                        int depth)
{
    const XioSetupInfo *info = xio->info;
    const XioFormat *f = pixmapFormat(depth);
    const uint32_t *t16 = (depth == 15 || depth == 16) && f->bits_per_pixel == 16 ? upTable16() : NULL;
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
                    // With 4-byte units, byte 1 is read from 0 + 4 - 1 - 1 = 2 and byte 5 from 6.
                    // The test against srcRow keeps a mirrored place beyond the row from being
                    // read.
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
        case 16:
            if (f->bits_per_pixel != 16 || !t16)
                break;
            for (int i = 0; i < width; i++) {
                uint16_t px;
                memcpy(&px, src + 2 * i, 2);
                // Only 3 of the entry's 4 bytes belong to the LeanX pixel; copying 4 would run
                // past the row on its last pixel.
                memcpy(dst + 3 * i, &t16[px], 3);
            }
            break;
        case 24:
            if (f->bits_per_pixel != 32)
                break;
            pixelsToBgr(dst, src, width, so);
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
static int putRows(const uint8_t *src, size_t srcStride, size_t localRowBytes, int format, uint32_t drawable,
                   uint32_t gc, int x, int y, int width, int rows, int depth)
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
    // The converter writes behind the request writer's back, so r.p is moved on by hand. As
    // toLocalRows fills each row to its end, no stale buffer contents are sent.
    if (xreqRoom(&r, bytes)) {
        toLocalRows(at, localRowBytes, src, srcStride, width, rows, depth);
        r.p += bytes;
    }
    return xreqSend(&r) < 0 ? BAD_VALUE : 0;
}

int imagePutLeanX(const uint8_t *image, size_t length, uint32_t drawable, uint32_t gc, int x, int y,
                  int width, int height, int depth, int drawableDepth, int extentWidth, int extentHeight)
{
    if (!xio || !xio->info || width < 0 || height < 0)
        return BAD_VALUE;
    // From here on local decides the row format. LeanX depth 24 keeps 3 bytes a pixel even when
    // the host depth is 15 or 16, so the length check still holds.
    int local = depth == 24 ? lxHostDepth() : depth;
    if (!handled(local) || !image)
        return BAD_VALUE;
    // The exact match is what keeps the clipped reads below inside image.
    if (imageLeanXSize(width, height, local) != length)
        return BAD_VALUE;
    size_t srcRow = leanxRow(width, local);
    // Only the part inside the drawable is written (at depth 1 from a whole source byte):
    // what lies beyond its extent would draw nothing.
    long left = x < 0 ? -(long)x : 0, above = y < 0 ? -(long)y : 0;
    // The bounds are in image coordinates, computed in long. With x = -10, width 100 and
    // extentWidth 50, left is 10 and right 60: 50 columns remain, drawn at x 0.
    long right = (long)extentWidth - x < width ? (long)extentWidth - x : width;
    long bottom = (long)extentHeight - y < height ? (long)extentHeight - y : height;
    if (right <= left || bottom <= above)
        return 0;
    // Source bits cannot start in mid-byte. A left of 10 becomes 8, so with x = -10 the drawing
    // starts at -2 and the server discards the two extra columns.
    if (local == 1)
        left &= ~7L;
    image += (size_t)above * srcRow + leanxRow((int)left, local);
    x += (int)left;
    y += (int)above;
    width = (int)(right - left);
    height = (int)(bottom - above);
    // ZPixmap must match the drawable's depth. Bitmap takes depth-1 data on a deeper drawable and
    // paints set and clear bits with the GC's foreground and background.
    int format = local == 1 && drawableDepth > 1 ? FORMAT_BITMAP : FORMAT_ZPIXMAP;
    size_t row = localRow(width, local, 1);
    uint64_t size = HEAD_ROOM + (uint64_t)row * (uint64_t)height;
    uint32_t limit = requestLimit();
    if (size <= 4 * (uint64_t)limit)
        return putRows(image, srcRow, row, format, drawable, gc, x, y, width, height, local);
    // Bands of whole rows in plain-length requests.
    size_t buffer = 4 * (size_t)(limit < (uint32_t)PLAIN_UNITS ? limit : (uint32_t)PLAIN_UNITS);
    // At 65535 units a band holds 262140 bytes; with rows of 7680 bytes that is (262140 - 24) /
    // 7680 = 34 rows, so 1080 rows go out in 32 requests.
    size_t perBand = buffer > HEAD ? (buffer - HEAD) / row : 0;
    if (perBand == 0)
        return BAD_VALUE;  // one row is longer than a band
    for (int top = 0; top < height;) {
        int rows = (int)((size_t)(height - top) < perBand ? (size_t)(height - top) : perBand);
        int rc = putRows(image + (size_t)top * srcRow, srcRow, row, format, drawable, gc, x, y + top, width,
                         rows, local);
        // Bands already sent are not undone when a later one fails.
        if (rc)
            return rc;
        top += rows;
    }
    return 0;
}
