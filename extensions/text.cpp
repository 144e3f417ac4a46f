#include "extensions/text.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <stdlib.h>
#include <string.h>

#include <algorithm>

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
    out->foreground = g->fgPixel;
    out->background = g->bgPixel;
    return 1;
}

TextGCLookupFn textLookupGC = gcRecordLookup;

enum { FILL_SOLID = 0, FILL_STIPPLED = 2, FILL_OPAQUE_STIPPLED = 3, GX_COPY = 3 };
enum { POLY_ITEM_MAX = 254, IMAGE_TEXT_MAX = 255 };
enum : uint32_t {
    GC_FUNCTION = 0x1, GC_FOREGROUND = 0x4, GC_FILL_STYLE = 0x100, GC_STIPPLE = 0x800, GC_TS_X = 0x1000,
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

// A box in drawable coordinates, [x0, x1) x [y0, y1).
struct Box {
    long x0, y0, x1, y1;
};

static long area(const Box &b) { return (b.x1 - b.x0) * (b.y1 - b.y0); }

static int cutBox(Box *b, const Box &clip)
{
    if (b->x0 < clip.x0) b->x0 = clip.x0;
    if (b->y0 < clip.y0) b->y0 = clip.y0;
    if (b->x1 > clip.x1) b->x1 = clip.x1;
    if (b->y1 > clip.y1) b->y1 = clip.y1;
    return b->x0 < b->x1 && b->y0 < b->y1;
}

// Glyphs join a run while its box stays within twice their ink and a little more, so that a
// run's bitmap is sized by ink the font really holds, never by advances or the drawable.
enum { RUN_SLACK = 4096 };

void textRunsFree(TextRuns *t)
{
    for (int i = 0; i < t->count; i++)
        free(t->runs[i].bits);
    free(t->runs);
    t->runs = NULL;
    t->count = 0;
}

// The bitmap of one run: the glyphs first..last (those with ink on it) blitted into its box.
static int renderRun(FT_Face face, const GlyphPlace *g, int first, int last, long x, long y, const Box &box,
                     TextBitmap *out)
{
    long bw = box.x1 - box.x0, bh = box.y1 - box.y0;
    int pitch = (int)((bw + 7) / 8);
    uint8_t *bits = (uint8_t *)calloc((size_t)pitch, (size_t)bh);
    if (!bits) {
        debugPrintL(DEBUG_FONT, "_fontDrawTextCached() Xcalloc failed: dst.rows=%ld, dst.pitch=%d\n", bh, pitch);
        return FONT_BAD_ALLOC;
    }
    grBitmap target = {(int)bh, (int)bw, pitch, gr_pixel_mode_mono, 0, bits};
    for (int i = first; i <= last; i++) {
        if (!g[i].loaded || g[i].rows <= 0 || g[i].width <= 0)
            continue;
        long gx = x + g[i].pen + g[i].left - box.x0, gy = y - g[i].top - box.y0;
        if (gx >= bw || gx + g[i].width <= 0 || gy >= bh || gy + g[i].rows <= 0)
            continue;  // wholly off the run
        if (!loadMono(face, g[i].index))
            continue;
        FT_Bitmap *b = &face->glyph->bitmap;
        grBitmap src = {(int)b->rows, (int)b->width, b->pitch, gr_pixel_mode_mono, 0, b->buffer};
        grBlitGlyphToBitmap(&target, &src, (int)gx, (int)gy, (uint32_t)-1);
    }
    *out = TextBitmap{(int)box.x0, (int)box.y0, (int)bw, (int)bh, pitch, bits};
    return 0;
}

int fontRenderCachedText(FontRec *f, int x, int y, int image, int bpc, int count,
                         const uint8_t *chars, int width, int height, TextRuns *out)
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
    // What can be drawn: the drawable, within the coordinates a request carries.
    Box clip = {0, 0, width > 0 ? width : 0x8000L, height > 0 ? height : 0x8000L};
    if (clip.x1 > 0x8000L) clip.x1 = 0x8000L;
    if (clip.y1 > 0x8000L) clip.y1 = 0x8000L;
    GlyphPlace *g = (GlyphPlace *)calloc((size_t)count, sizeof *g);
    if (!g)
        return FONT_BAD_ALLOC;
    // Each glyph's place and ink; the advance only moves the pen.
    long pen = 0;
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
        pen += g[i].advance;
    }
    if (image) {
        // The font's box behind the text, drawn as one fill.
        Box bg = {(long)x, (long)y - ascent, (long)x + pen, (long)y + descent};
        if (pen > 0 && ascent + descent > 0 && cutBox(&bg, clip)) {
            out->bgX = (int)bg.x0;
            out->bgY = (int)bg.y0;
            out->bgWidth = (int)(bg.x1 - bg.x0);
            out->bgHeight = (int)(bg.y1 - bg.y0);
        }
    }
    int rc = 0, cap = 0, first = -1, last = -1;
    long inkSum = 0;
    Box run = {0, 0, 0, 0};
    for (int i = 0; i <= count && !rc; i++) {
        Box ink = {0, 0, 0, 0};
        int has = 0;
        if (i < count && g[i].loaded && g[i].rows > 0 && g[i].width > 0) {
            ink = {(long)x + g[i].pen + g[i].left, (long)y - g[i].top, 0, 0};
            ink.x1 = ink.x0 + g[i].width;
            ink.y1 = ink.y0 + g[i].rows;
            has = cutBox(&ink, clip);
        }
        if (i < count && !has)
            continue;
        if (first >= 0 && i < count) {
            Box u = {std::min(run.x0, ink.x0), std::min(run.y0, ink.y0), std::max(run.x1, ink.x1),
                     std::max(run.y1, ink.y1)};
            if (area(u) <= 2 * (inkSum + area(ink)) + RUN_SLACK) {
                run = u;
                inkSum += area(ink);
                last = i;
                continue;
            }
        }
        if (first >= 0) {  // the run is complete
            if (out->count == cap) {
                int more = cap ? 2 * cap : 4;
                TextBitmap *r = (TextBitmap *)realloc(out->runs, (size_t)more * sizeof *r);
                if (!r) {
                    rc = FONT_BAD_ALLOC;
                    break;
                }
                out->runs = r;
                cap = more;
            }
            rc = renderRun(face, g, first, last, x, y, run, &out->runs[out->count]);
            if (!rc)
                out->count++;
        }
        first = last = i;
        run = ink;
        inkSum = area(ink);
    }
    free(g);
    if (rc)
        textRunsFree(out);
    return rc;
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

// Whether any pixel of [sx, sx + w) x [sy, sy + h) of the bitmap is set.
static int sliceHasInk(const TextBitmap *tb, int sx, int sy, int w, int h)
{
    for (int y = sy; y < sy + h; y++) {
        const uint8_t *row = tb->bits + (size_t)y * tb->pitch;
        for (int x = sx; x < sx + w;) {
            if (!(x & 7) && x + 8 <= sx + w) {
                if (row[x >> 3])
                    return 1;
                x += 8;
                continue;
            }
            if ((row[x >> 3] >> (7 - (x & 7))) & 1)
                return 1;
            x++;
        }
    }
    return 0;
}

static int drawSlice(const DrawableRec *d, uint32_t scratch, const TextBitmap *tb, int sx, int sy,
                     int w, int h, int clipMode)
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
    uint32_t values[4];
    uint32_t mask;
    if (clipMode) {
        mask = GC_CLIP_X | GC_CLIP_Y | GC_CLIP_MASK;
        values[0] = (uint32_t)dx;
        values[1] = (uint32_t)dy;
        values[2] = xdt.screen_bitmap;
    } else {
        mask = GC_STIPPLE | GC_TS_X | GC_TS_Y;
        values[0] = xdt.screen_bitmap;
        values[1] = (uint32_t)dx;
        values[2] = (uint32_t)dy;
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
    TextRuns t;
    int rc = fontRenderCachedText(f, x, y, image, bpc, count, chars, d->width, d->height, &t);
    if (rc)
        return rc;
    if (!t.count && !t.bgWidth)
        return 0;
    const XioScreen *sc = xio && xio->info && xio->info->n_screens ? &xio->info->screens[0] : NULL;
    int sw = sc ? sc->width : 0, sh = sc ? sc->height : 0;
    if (sw <= 0 || sh <= 0 || !xdt.screen_bitmap) {
        textRunsFree(&t);
        return FONT_BAD_IMPLEMENTATION;
    }
    uint32_t scratch = getScratchGC(d->depth);
    if (!scratch) {
        textRunsFree(&t);
        return FONT_BAD_MATCH;
    }
    qrnCopyGC(gc->local, scratch, GC_ALL);
    if (image) {
        // Image text: the background in one solid fill, then the glyphs in the foreground,
        // both as GXcopy whatever the GC's function and fill.
        uint32_t v[3] = {GX_COPY, gc->background, FILL_SOLID};
        qrnChangeGC(scratch, GC_FUNCTION | GC_FOREGROUND | GC_FILL_STYLE, v);
        if (t.bgWidth)
            qrnFillRect(d->local, scratch, t.bgX, t.bgY, t.bgWidth, t.bgHeight);
        uint32_t fg[2] = {gc->foreground, FILL_STIPPLED};
        if (t.count)
            qrnChangeGC(scratch, GC_FOREGROUND | GC_FILL_STYLE, fg);
    } else if (!clipMode) {
        const uint32_t stippled = FILL_STIPPLED;
        qrnChangeGC(scratch, GC_FILL_STYLE, &stippled);
    }
    for (int i = 0; i < t.count && !rc; i++) {
        const TextBitmap *tb = &t.runs[i];
        _dumpBitmap(tb->bits, tb->width, tb->height, tb->pitch);
        // Slices no larger than the screen bitmap, and none without ink.
        for (int sy = 0; sy < tb->height && !rc; sy += sh)
            for (int sx = 0; sx < tb->width && !rc; sx += sw) {
                int w = tb->width - sx < sw ? tb->width - sx : sw, h = tb->height - sy < sh ? tb->height - sy : sh;
                if (sliceHasInk(tb, sx, sy, w, h))
                    rc = drawSlice(d, scratch, tb, sx, sy, w, h, clipMode);
            }
    }
    textRunsFree(&t);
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
