#include "extensions/text.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <stdlib.h>
#include <string.h>

#include "dix/leanx/gc.h"
#include "dix/display.h"
#include "dix/qrnreq.h"
#include "dix/resource.h"
#include "dix/window.h"
#include "extensions/font.h"
#include "extensions/grblit.h"
#include "foundation/debug.h"
#include "foundation/pack.h"
#include "foundation/trace.h"
#include "link/xio.h"

// What text drawing reads of a GC record.
static int gcRecordLookup(uint32_t id, TextGC *out)
{
    const GCRec *g = (const GCRec *)LookupIDByType(id, RT_GC);
    if (!g)
        return 0;
    out->id = g->id;
    out->local = g->local;
    out->font = g->font;
    out->fillStyle = (g->styles >> 6) & 3;
    out->function = g->function;
    out->clipped = g->clipMask != 0 || (g->flags & GC_CLIP_RECTS);
    return 1;
}

TextGCLookupFn textLookupGC = gcRecordLookup;

enum { FILL_SOLID = 0, FILL_STIPPLED = 2, FILL_OPAQUE_STIPPLED = 3, GX_COPY = 3 };
enum { POLY_ITEM_MAX = 254, IMAGE_TEXT_MAX = 255 };
enum : uint32_t {
    GC_FUNCTION = 0x1, GC_FILL_STYLE = 0x100, GC_STIPPLE = 0x800, GC_TS_X = 0x1000,
    GC_TS_Y = 0x2000, GC_CLIP_X = 0x20000, GC_CLIP_Y = 0x40000, GC_CLIP_MASK = 0x80000,
    GC_ALL = 0x7FFFFF,
};

void _dumpBitmap(const uint8_t *bits, int width, int rows, int pitch)
{
    if (!(debugGetMask() & DEBUG_FONT_BITMAP))
        return;
    if (width > 511) {
        debugPrintL(DEBUG_FONT_BITMAP, "_dumpBitmap(): bits(width=%d) too big to dump, skipping...\n",
                    width);
        return;
    }
    debugPrintL(DEBUG_FONT_BITMAP, "_dumpBitmap(w=%d, h=%d, pitch=%d)\n", width, rows, pitch);
    char line[512];
    for (int y = 0; y < rows; y++) {
        int n = width < 509 ? width : 509;
        for (int x = 0; x < n; x++)
            line[x] = (bits[y * pitch + x / 8] >> (7 - x % 8)) & 1 ? '#' : '-';
        line[n] = 0;
        debugPrintL(DEBUG_FONT_BITMAP, "\t%s\n", line);
    }
}

// ---- Host fonts ------------------------------------------------------------------

// Width of n characters in a local font (QueryTextExtents); 0 when no answer.
static int hostTextWidth(uint32_t font, int bpc, int n, const uint8_t *chars)
{
    size_t size = (8 + 2 * (size_t)n + 3) & ~(size_t)3;
    if (!xio || size / 4 > 0xFFFF)
        return 0;
    uint8_t *req = (uint8_t *)calloc(1, size);
    if (!req)
        return 0;
    uint8_t *q = putCARD8(req, 48);
    q = putCARD8(q, (uint32_t)(n & 1));
    q = putCARD16(q, (uint32_t)(size / 4));
    q = putCARD32(q, font);
    for (int i = 0; i < n; i++) {
        q = putCARD8(q, bpc == 2 ? chars[2 * i] : 0);
        q = putCARD8(q, bpc == 2 ? chars[2 * i + 1] : chars[i]);
    }
    const uint8_t *rep = xioRoundTrip(xio, req, (int)size);
    free(req);
    return rep && rep[0] == 1 ? getINT32(rep + 16) : 0;
}

static int _fontDrawTextHost(uint32_t drawable, const TextGC *gc, const FontRec *f, int x, int y,
                             int image, int bpc, int count, const uint8_t *chars)
{
    debugPrintL(DEBUG_FONT,
                "_fontDrawTextHost(drawable=0x%x, gid=0x%x, x=%d, y=%d, image_text=%d, bpc=%d, nChar=%d)\n",
                drawable, gc->id, x, y, image, bpc, count);
    debugPrintBuffer(DEBUG_FONT, chars, count * bpc);
    if (count <= 0)
        return 0;
    if (!image) {
        // One item per 254 characters.
        size_t size = 16;
        for (int left = count; left > 0; left -= POLY_ITEM_MAX)
            size += 2 + (size_t)(left < POLY_ITEM_MAX ? left : POLY_ITEM_MAX) * bpc;
        XReq r;
        xreqBegin(&r, bpc == 2 ? 75 : 74, 0, size);
        xreqCARD32(&r, drawable);
        xreqCARD32(&r, gc->local);
        xreqINT16(&r, x);
        xreqINT16(&r, y);
        for (int at = 0; at < count; at += POLY_ITEM_MAX) {
            int n = count - at < POLY_ITEM_MAX ? count - at : POLY_ITEM_MAX;
            xreqCARD8(&r, (uint32_t)n);
            xreqCARD8(&r, 0);
            xreqBytes(&r, chars + (size_t)at * bpc, (size_t)n * bpc);
        }
        return xreqSend(&r) < 0 ? FONT_BAD_ALLOC : 0;
    }
    // Image text: one request per 255 characters, each starting where the last one ended.
    for (int at = 0; at < count; at += IMAGE_TEXT_MAX) {
        int n = count - at < IMAGE_TEXT_MAX ? count - at : IMAGE_TEXT_MAX;
        const uint8_t *s = chars + (size_t)at * bpc;
        XReq r;
        xreqBegin(&r, bpc == 2 ? 77 : 76, n, 16 + (size_t)n * bpc);
        xreqCARD32(&r, drawable);
        xreqCARD32(&r, gc->local);
        xreqINT16(&r, x);
        xreqINT16(&r, y);
        xreqBytes(&r, s, (size_t)n * bpc);
        if (xreqSend(&r) < 0)
            return FONT_BAD_ALLOC;
        if (at + n < count)
            x += hostTextWidth(f->hostId, bpc, n, s);
    }
    return 0;
}

// ---- Cached fonts ------------------------------------------------------------------

struct GlyphPlace {
    FT_UInt index;
    int loaded;
    int left, top, width, rows, advance;
    int pen;
};

static FT_UInt glyphIndex(FT_Face face, int bpc, const uint8_t *chars, int i)
{
    FT_ULong code = bpc == 2 ? ((FT_ULong)chars[2 * i] << 8 | chars[2 * i + 1]) : chars[i];
    // 0 when missing: glyph 0 is the default character.
    return FT_Get_Char_Index(face, code);
}

static int loadMono(FT_Face face, FT_UInt index)
{
    if (FT_Load_Glyph(face, index, FT_LOAD_MONOCHROME))
        return 0;
    FT_GlyphSlot s = face->glyph;
    if (s->format != FT_GLYPH_FORMAT_BITMAP && FT_Render_Glyph(s, FT_RENDER_MODE_MONO))
        return 0;
    return s->bitmap.pixel_mode == FT_PIXEL_MODE_MONO || s->bitmap.rows == 0 || s->bitmap.width == 0;
}

// Cuts [*at, *at + *size) to [0, limit) and moves the origin with the start; 0 when
// nothing is left.
static int cutSpan(long *at, long *size, long *origin, long limit)
{
    long lo = *at > 0 ? *at : 0, hi = *at + *size < limit ? *at + *size : limit;
    if (hi <= lo)
        return 0;
    *origin -= lo - *at;
    *at = lo;
    *size = hi - lo;
    return 1;
}

int fontRenderCachedText(FontRec *f, int x, int y, int image, int bpc, int count,
                         const uint8_t *chars, int width, int height, TextBitmap *out)
{
    memset(out, 0, sizeof *out);
    FT_Face face = f->face;
    if (!face || face->num_fixed_sizes < 1)
        return FONT_BAD_FONT;
    if (FT_Select_Size(face, 0))
        return FONT_BAD_FONT;
    if (face->num_charmaps > 0)
        FT_Set_Charmap(face, face->charmaps[0]);
    int ascent = (int)(face->size->metrics.ascender >> 6);
    int descent = (int)(-face->size->metrics.descender >> 6);
    if (count <= 0)
        return 0;
    GlyphPlace *g = (GlyphPlace *)calloc((size_t)count, sizeof *g);
    if (!g)
        return FONT_BAD_ALLOC;
    // First pass: the ink box and the advance.
    long pen = 0;
    long minL = 0, maxR = 0, maxTop = 0, maxDesc = 0;
    int ink = 0;
    for (int i = 0; i < count; i++) {
        g[i].index = glyphIndex(face, bpc, chars, i);
        if (!loadMono(face, g[i].index))
            continue;
        FT_GlyphSlot s = face->glyph;
        g[i].loaded = 1;
        g[i].left = s->bitmap_left;
        g[i].top = s->bitmap_top;
        g[i].width = (int)s->bitmap.width;
        g[i].rows = (int)s->bitmap.rows;
        g[i].advance = (int)(s->advance.x >> 6);
        g[i].pen = (int)pen;
        if (g[i].rows > 0 && g[i].width > 0) {
            long l = pen + g[i].left, r = l + g[i].width;
            if (!ink || l < minL)
                minL = l;
            if (!ink || r > maxR)
                maxR = r;
            if (!ink || g[i].top > maxTop)
                maxTop = g[i].top;
            if (!ink || g[i].rows - g[i].top > maxDesc)
                maxDesc = g[i].rows - g[i].top;
            ink = 1;
        }
        pen += g[i].advance;
    }
    // The rectangle: image text keeps the font's box, poly text the ink's.
    long bx, by, bw, bh, ox, oy;  // ox, oy: where the origin lies in the bitmap
    if (image) {
        bx = x;
        bw = pen;
        by = (long)y - ascent;
        bh = ascent + descent;
        ox = 0;
        oy = ascent;
    } else {
        if (!ink) {
            free(g);
            return 0;
        }
        bx = x + minL;
        bw = maxR - minL;
        by = (long)y - maxTop;
        bh = maxTop + maxDesc;
        ox = -minL;
        oy = maxTop;
    }
    // What lies off the drawable is never drawn: it sizes no bitmap.
    if (bw <= 0 || bh <= 0 || (width > 0 && !cutSpan(&bx, &bw, &ox, width)) ||
        (height > 0 && !cutSpan(&by, &bh, &oy, height)) || bw > 0x7FFF * 8L || bh > 0x7FFF) {
        free(g);
        return 0;
    }
    int pitch = (int)((bw + 7) / 8);
    uint8_t *bits = (uint8_t *)calloc((size_t)pitch, (size_t)bh);
    if (!bits) {
        debugPrintL(DEBUG_FONT, "_fontDrawTextCached() Xcalloc failed: dst.rows=%ld, dst.pitch=%d\n",
                    bh, pitch);
        free(g);
        return FONT_BAD_ALLOC;
    }
    grBitmap target = {(int)bh, (int)bw, pitch, gr_pixel_mode_mono, 0, bits};
    for (int i = 0; i < count; i++) {
        if (!g[i].loaded || g[i].rows <= 0 || g[i].width <= 0)
            continue;
        long gx = ox + g[i].pen + g[i].left, gy = oy - g[i].top;
        if (gx >= bw || gx + g[i].width <= 0 || gy >= bh || gy + g[i].rows <= 0)
            continue;  // wholly off the bitmap
        if (gx < -0x7FFF || gx > 0x7FFFF || gy < -0x7FFF || gy > 0x7FFF)
            continue;
        if (!loadMono(face, g[i].index))
            continue;
        FT_Bitmap *b = &face->glyph->bitmap;
        grBitmap src = {(int)b->rows, (int)b->width, b->pitch, gr_pixel_mode_mono, 0, b->buffer};
        grBlitGlyphToBitmap(&target, &src, (int)gx, (int)gy, (uint32_t)-1);
    }
    free(g);
    out->x = (int)bx;
    out->y = (int)by;
    out->width = (int)bw;
    out->height = (int)bh;
    out->pitch = pitch;
    out->bits = bits;
    return 0;
}

// Rows of a mono bitmap (MSB first, leftmost pixel first) in the local server's bitmap
// format, after a head of `head` bytes. The caller frees the result.
static uint8_t *toServerBitmap(const uint8_t *bits, int pitch, int sx, int sy, int w, int h,
                               size_t head, size_t *size, int *xpitch)
{
    int xp = xioBitmapBytePad(xio, w);
    if (xp <= 0)
        return NULL;
    uint8_t *out = (uint8_t *)calloc(1, head + (size_t)xp * (size_t)h);
    if (!out)
        return NULL;
    const XioSetupInfo *in = xio->info;
    int lsbBits = in->bitmap_bit_order == 0;
    int unit = in->bitmap_scanline_unit / 8;
    int swap = unit > 1 && in->image_byte_order != in->bitmap_bit_order;
    static uint8_t reversed[256];
    if (!reversed[1])
        for (int i = 0; i < 256; i++) {
            int r = 0;
            for (int b = 0; b < 8; b++)
                r |= ((i >> b) & 1) << (7 - b);
            reversed[i] = (uint8_t)r;
        }
    int bytes = (w + 7) / 8, k = sx & 7;
    uint8_t lastMask = (uint8_t)(0xFF << ((8 - (w & 7)) & 7));
    for (int y = 0; y < h; y++) {
        const uint8_t *srow = bits + (size_t)(sy + y) * pitch + (sx >> 3);
        int avail = pitch - (sx >> 3);  // source bytes from the slice's first one
        uint8_t *drow = out + head + (size_t)y * xp;
        for (int j = 0; j < bytes; j++) {
            unsigned v = srow[j];
            if (k)
                v = ((v << k) | (j + 1 < avail ? srow[j + 1] >> (8 - k) : 0)) & 0xFF;
            if (j == bytes - 1)
                v &= lastMask;
            drow[j] = lsbBits ? reversed[v] : (uint8_t)v;
        }
        if (swap)
            for (int i = 0; i + unit <= xp; i += unit)
                for (int a = 0, b = unit - 1; a < b; a++, b--) {
                    uint8_t t = drow[i + a];
                    drow[i + a] = drow[i + b];
                    drow[i + b] = t;
                }
    }
    *size = head + (size_t)xp * (size_t)h;
    *xpitch = xp;
    return out;
}

static int drawSlice(const DrawableRec *d, uint32_t scratch, const TextBitmap *tb, int sx, int sy,
                     int w, int h, int image, int clipMode, int function)
{
    // The slice into the screen bitmap.
    size_t size;
    int xp;
    uint8_t *data = toServerBitmap(tb->bits, tb->pitch, sx, sy, w, h, 0, &size, &xp);
    if (!data)
        return FONT_BAD_ALLOC;
    XReq r;
    xreqBegin(&r, 72, 1, 24 + size);
    xreqCARD32(&r, xdt.screen_bitmap);
    xreqCARD32(&r, xdt.screen_bitmap_gc);
    xreqCARD16(&r, (uint32_t)w);
    xreqCARD16(&r, (uint32_t)h);
    xreqINT16(&r, 0);
    xreqINT16(&r, 0);
    xreqCARD8(&r, 0);
    xreqCARD8(&r, 1);
    xreqCARD16(&r, 0);
    xreqBytes(&r, data, size);
    free(data);
    if (xreqSend(&r) < 0)
        return FONT_BAD_ALLOC;

    int dx = tb->x + sx, dy = tb->y + sy;
    uint32_t values[5];
    uint32_t mask;
    if (clipMode) {
        mask = GC_CLIP_X | GC_CLIP_Y | GC_CLIP_MASK;
        values[0] = (uint32_t)dx;
        values[1] = (uint32_t)dy;
        values[2] = xdt.screen_bitmap;
    } else {
        int n = 0;
        mask = GC_FILL_STYLE | GC_STIPPLE | GC_TS_X | GC_TS_Y;
        if (image && function != GX_COPY) {
            mask |= GC_FUNCTION;
            values[n++] = GX_COPY;
        }
        values[n++] = image ? FILL_OPAQUE_STIPPLED : FILL_STIPPLED;
        values[n++] = xdt.screen_bitmap;
        values[n++] = (uint32_t)dx;
        values[n++] = (uint32_t)dy;
    }
    qrnChangeGC(scratch, mask, values);
    qrnFillRect(d->local, scratch, dx, dy, w, h);
    return 0;
}

static int _fontDrawTextCached(const DrawableRec *d, const TextGC *gc, FontRec *f, int x, int y,
                               int image, int bpc, int count, const uint8_t *chars)
{
    if (!f->face)
        return FONT_BAD_FONT;
    debugPrintL(DEBUG_FONT,
                "_fontDrawTextCached(drawable=0x%x, gid=0x%x, x=%d, y=%d, image_text=%d, bpc=%d, nChar=%d)\n",
                d->id, gc->id, x, y, image, bpc, count);
    debugPrintBuffer(DEBUG_FONT, chars, count * bpc);
    // A tiled or stippled fill shows through a clip mask, which would replace the GC's clip.
    int clipMode = !image && gc->fillStyle != FILL_SOLID;
    if (clipMode && gc->clipped) {
        debugPrintL(DEBUG_FONT, "_fontRequestDrawText(): BadImplementation: pGC->fillStyle=%d && clipMask=0x%x\n",
                    gc->fillStyle, 1);
        return FONT_BAD_IMPLEMENTATION;
    }
    TextBitmap tb;
    int rc = fontRenderCachedText(f, x, y, image, bpc, count, chars, d->width, d->height, &tb);
    if (rc || !tb.bits)
        return rc;
    _dumpBitmap(tb.bits, tb.width, tb.height, tb.pitch);
    // Cut to the drawable, then slices no larger than the screen bitmap.
    int x0 = tb.x < 0 ? -tb.x : 0, y0 = tb.y < 0 ? -tb.y : 0;
    int x1 = tb.width, y1 = tb.height;
    if (d->width && tb.x + x1 > d->width)
        x1 = d->width - tb.x;
    if (d->height && tb.y + y1 > d->height)
        y1 = d->height - tb.y;
    const XioScreen *sc = xio && xio->info && xio->info->n_screens ? &xio->info->screens[0] : NULL;
    int sw = sc ? sc->width : 0, sh = sc ? sc->height : 0;
    if (x0 >= x1 || y0 >= y1 || sw <= 0 || sh <= 0 || !xdt.screen_bitmap) {
        free(tb.bits);
        return sw > 0 && sh > 0 && xdt.screen_bitmap ? 0 : FONT_BAD_IMPLEMENTATION;
    }
    uint32_t scratch = getScratchGC(d->depth);
    if (!scratch) {
        free(tb.bits);
        return FONT_BAD_MATCH;
    }
    qrnCopyGC(gc->local, scratch, GC_ALL);
    for (int sy = y0; sy < y1 && !rc; sy += sh)
        for (int sx = x0; sx < x1 && !rc; sx += sw)
            rc = drawSlice(d, scratch, &tb, sx, sy, x1 - sx < sw ? x1 - sx : sw,
                           y1 - sy < sh ? y1 - sy : sh, image, clipMode, gc->function);
    free(tb.bits);
    return rc;
}

int fontDrawText(const DrawableRec *d, const TextGC *gc, FontRec *f, int x, int y, int image,
                 int bpc, int count, const uint8_t *chars)
{
    if (f->hostId)
        return _fontDrawTextHost(d->local, gc, f, x, y, image, bpc, count, chars);
    // A font under construction or one that could not be cached has no face: BadFont.
    return _fontDrawTextCached(d, gc, f, x, y, image, bpc, count, chars);
}

int lxDrawText(const uint8_t *p, int n)
{
    if (n < 13)
        return FONT_BAD_LENGTH;
    PackReader r;
    prInit(&r, p, (size_t)n, 0);
    uint32_t drawable = unpackCARD32(&r);
    uint32_t gcid = unpackCARD32(&r);
    int flags = unpackCARD8(&r);
    int x = unpackINT16(&r), y = unpackINT16(&r);
    int bpc = flags & 3;
    if (bpc != 1 && bpc != 2)
        return FONT_BAD_LENGTH;
    int count = (n - 13) / bpc;
    const DrawableRec *d = lxDrawableRecord(drawable);  // windows and pixmaps only
    if (!d)
        return FONT_BAD_DRAWABLE;
    TextGC gc;
    TextGCLookupFn lookup = textLookupGC ? textLookupGC : gcRecordLookup;
    if (!gcid || !lookup(gcid, &gc))
        return FONT_BAD_GC;
    FontRec *f = gc.font ? fontLookup(gc.font) : NULL;
    if (!f)
        return FONT_BAD_FONT;
    return fontDrawText(d, &gc, f, x, y, (flags & 4) != 0, bpc, count, p + 13);
}
