/*
 * Draws a string into a window or pixmap and answers with 0 or a FONT_ error code. A packed
 * request is decoded, its drawable, GC and font are looked up, and the font decides the path. Text
 * in a font with a host id goes to the local server as core text requests; other text is rendered
 * here with FreeType into one-bit runs. Those runs pass slice by slice through one shared screen
 * bitmap and are painted with a scratch GC, as a stipple or as a clip mask. Each slice must be
 * filled before the next upload, because they all land in the same corner of that bitmap.
 */
#include "extensions/text.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <limits.h>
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
    // The fill style is bits 6 and 7 of the style word: styles of 0x80 give 2, a stippled fill.
    out->fillStyle = (g->styles >> 6) & 3;
    out->function = g->function;
    // A clip mask and a list of clip rectangles count alike, since setting another clip mask would
    // replace either one.
    out->clipped = g->clipMask != 0 || (g->flags & GC_CLIP_RECTS);
    out->foreground = g->fgPixel;
    out->background = g->bgPixel;
    return 1;
}

// The lookup can be replaced through this pointer; lxDrawText falls back to gcRecordLookup when it
// is null.
TextGCLookupFn textLookupGC = gcRecordLookup;

enum { FILL_SOLID = 0, FILL_STIPPLED = 2, FILL_OPAQUE_STIPPLED = 3, GX_COPY = 3 };
// In PolyText a length byte of 255 announces a font change, so an item stops at 254 characters.
// ImageText has a plain count byte and can use 255.
enum { POLY_ITEM_MAX = 254, IMAGE_TEXT_MAX = 255 };
// Bits of the core protocol's GC value mask. Values go with a mask in ascending bit order, so the
// arrays built below must keep that order.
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
        // At most 509 pixels of a row are printed, which leaves room in the buffer for the closing
        // zero.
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
    // Eight bytes of head and two per character, rounded up to four: n = 3 gives 14, sent as 16.
    // The length field counts units of four bytes in 16 bits, hence the limit below.
    size_t size = (8 + 2 * (size_t)n + 3) & ~(size_t)3;
    if (!xio || size / 4 > 0xFFFF)
        return 0;
    uint8_t *req = (uint8_t *)calloc(1, size);
    if (!req)
        return 0;
    uint8_t *q = putCARD8(req, 48);
    // This byte tells the server that the count is odd. It derives the count from the request
    // length and would otherwise take the two padding bytes for a character.
    q = putCARD8(q, (uint32_t)(n & 1));
    q = putCARD16(q, (uint32_t)(size / 4));
    q = putCARD32(q, font);
    for (int i = 0; i < n; i++) {
        // The request takes two-byte characters only, so a one-byte character gets a zero high
        // byte.
        q = putCARD8(q, bpc == 2 ? chars[2 * i] : 0);
        q = putCARD8(q, bpc == 2 ? chars[2 * i + 1] : chars[i]);
    }
    const uint8_t *rep = xioRoundTrip(xio, req, (int)size);
    free(req);
    // Byte 0 is 1 for a reply, and the overall width is the signed 32-bit value at byte 16.
    return rep && rep[0] == 1 ? getINT32(rep + 16) : 0;
}

// The server does the drawing with the client's own GC, so its fill, function and clip apply
// without any work here. A failed send is reported as FONT_BAD_ALLOC; pieces of image text sent
// before it stay drawn.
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
        // The size must equal what is written below. 300 one-byte characters make items of 254 and
        // 46, so 16 + 256 + 48 = 320 bytes.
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
            // A delta of 0: the server moves the pen past each item itself, so the next one
            // continues without a gap.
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
        // The width costs a round trip, so it is asked for only when another piece follows.
        if (at + n < count)
            x += hostTextWidth(f->hostId, bpc, n, s);
    }
    return 0;
}

// ---- Cached fonts ------------------------------------------------------------------

static FT_UInt glyphIndex(FT_Face face, int bpc, const uint8_t *chars, int i)
{
    // Two-byte characters come high byte first: 0x01 0x41 is code 0x0141.
    FT_ULong code = bpc == 2 ? ((FT_ULong)chars[2 * i] << 8 | chars[2 * i + 1]) : chars[i];
    // 0 when missing: glyph 0 is the default character.
    return FT_Get_Char_Index(face, code);
}

// Counts FreeType loads by kind. A metrics load that has to render the glyph counts under both.
TextGlyphLoads textGlyphLoads;

// Leaves the glyph in the face's one slot, where it lasts only until the next load, so callers
// must use it before loading again. A glyph with an empty bitmap succeeds whatever its pixel mode;
// one with pixels must have one bit per pixel.
static int loadMono(FT_Face face, FT_UInt index)
{
    textGlyphLoads.bitmaps++;
    if (FT_Load_Glyph(face, index, FT_LOAD_MONOCHROME))
        return 0;
    FT_GlyphSlot s = face->glyph;
    if (s->format != FT_GLYPH_FORMAT_BITMAP && FT_Render_Glyph(s, FT_RENDER_MODE_MONO))
        return 0;
    return s->bitmap.pixel_mode == FT_PIXEL_MODE_MONO || s->bitmap.rows == 0 || s->bitmap.width == 0;
}

// What a glyph takes: its bitmap's place against the pen and its advance, read from the
// font's metrics without its bitmap (a face without such metrics renders the glyph).
struct GlyphMetrics {
    FT_UInt index;
    int loaded;
    int left, top, width, rows, advance;
};

// On failure loaded stays 0, and the glyph then neither draws nor moves the pen.
static void loadMetrics(FT_Face face, GlyphMetrics *m)
{
    textGlyphLoads.metrics++;
    m->loaded = 0;
    if (FT_Load_Glyph(face, m->index, FT_LOAD_MONOCHROME | FT_LOAD_BITMAP_METRICS_ONLY))
        return;
    FT_GlyphSlot s = face->glyph;
    // An outline has no bitmap size until it is rendered, so its metrics cost a full load.
    if (s->format != FT_GLYPH_FORMAT_BITMAP && !loadMono(face, m->index))
        return;
    s = face->glyph;
    m->loaded = 1;
    m->left = s->bitmap_left;
    m->top = s->bitmap_top;
    m->width = (int)s->bitmap.width;
    m->rows = (int)s->bitmap.rows;
    // FreeType advances are in 1/64 pixel: 640 becomes 10.
    m->advance = (int)(s->advance.x >> 6);
}

// A box in drawable coordinates, [x0, x1) x [y0, y1).
struct Box {
    long x0, y0, x1, y1;
};

static long area(const Box &b) { return (b.x1 - b.x0) * (b.y1 - b.y0); }

// Returns 0 when nothing is left. The box may then be inverted, so its area must not be used.
static int cutBox(Box *b, const Box &clip)
{
    if (b->x0 < clip.x0) b->x0 = clip.x0;
    if (b->y0 < clip.y0) b->y0 = clip.y0;
    if (b->x1 > clip.x1) b->x1 = clip.x1;
    if (b->y1 > clip.y1) b->y1 = clip.y1;
    return b->x0 < b->x1 && b->y0 < b->y1;
}

// One glyph at one place (a glyph repeated at the same place is one), its ink cut to what
// can be drawn, and the run that holds it.
struct Place {
    int glyph;  // into the text's GlyphMetrics
    // Pen offset from the text's x, before the glyph's left bearing is added.
    long pen;
    Box ink;
    // Index into RunSplit's boxes, and later into the runs made from them in the same order; -1
    // until splitRuns assigns it.
    int run;
};

// A run's bitmap is one box around the ink of its glyphs, at most twice the area that ink
// covers and a little more; glyphs farther apart go to runs of their own. So the runs'
// area follows what the text covers, never its advances, its length or the drawable.
enum { RUN_SLACK = 4096 };

// The work state shared by the recursion. The scratch array must hold as many ids as there are
// places; boxes grows on demand and is freed by fontRenderCachedText, after a failure too.
struct RunSplit {
    Place *places;
    int *scratch;
    Box *boxes;
    int count, cap;
};

static long boxStart(const Box &b, int axis) { return axis ? b.y0 : b.x0; }
static long boxEnd(const Box &b, int axis) { return axis ? b.y1 : b.x1; }

// A lower bound of the area the boxes cover: those of them that lie apart along the axis.
static long apartArea(RunSplit *rs, const int *ids, int n, int axis)
{
    // Sorts a copy, because the caller's ids must keep their order.
    int *t = rs->scratch;
    memcpy(t, ids, (size_t)n * sizeof *t);
    const Place *p = rs->places;
    // Taking boxes by earliest end, and only those that start at or after the last end taken,
    // yields boxes that cannot overlap, so their areas add up. Of [0,10), [5,12) and [10,20) the
    // first and third are taken.
    std::sort(t, t + n, [p, axis](int a, int b) { return boxEnd(p[a].ink, axis) < boxEnd(p[b].ink, axis); });
    long sum = 0, reach = LONG_MIN;
    for (int i = 0; i < n; i++)
        if (boxStart(p[t[i]].ink, axis) >= reach) {
            sum += area(p[t[i]].ink);
            reach = boxEnd(p[t[i]].ink, axis);
        }
    return sum;
}

// Needs at least one id, as it reads ids[0]. It either closes one run around all the ids or cuts
// them in two and recurses. The ids are reordered in place, the places are not.
static int splitRuns(RunSplit *rs, int *ids, int n)
{
    Place *p = rs->places;
    Box b = p[ids[0]].ink;
    long largest = 0;
    for (int i = 0; i < n; i++) {
        const Box &k = p[ids[i]].ink;
        b = {std::min(b.x0, k.x0), std::min(b.y0, k.y0), std::max(b.x1, k.x1), std::max(b.y1, k.y1)};
        largest = std::max(largest, area(k));
    }
    // Each of the three values is at most the true covered area, so the largest is the closest
    // estimate. Glyphs that overlap along both axes may count for less than they cover.
    long covered = std::max(largest, std::max(apartArea(rs, ids, n, 0), apartArea(rs, ids, n, 1)));
    // Two 10 x 10 glyphs with 1000 pixels between them have a box of 1020 x 10 = 10200, over the
    // limit of 2 * 200 + 4096 = 4496, and are split. A single glyph is accepted whatever its size,
    // which ends the recursion.
    if (n == 1 || area(b) <= 2 * covered + RUN_SLACK) {
        if (rs->count == rs->cap) {
            int more = rs->cap ? 2 * rs->cap : 8;
            Box *r = (Box *)realloc(rs->boxes, (size_t)more * sizeof *r);
            if (!r)
                return FONT_BAD_ALLOC;
            // Stored only after success: a failed realloc leaves the old array valid and still
            // owned by rs.
            rs->boxes = r;
            rs->cap = more;
        }
        for (int i = 0; i < n; i++)
            p[ids[i]].run = rs->count;
        rs->boxes[rs->count++] = b;
        return 0;
    }
    // Split across the longer side: at a gap between the glyphs near the middle, else at
    // the middle.
    int axis = b.x1 - b.x0 >= b.y1 - b.y0 ? 0 : 1;
    std::sort(ids, ids + n, [p, axis](int a, int c) { return boxStart(p[a].ink, axis) < boxStart(p[c].ink, axis); });
    int at = -1;
    long reach = LONG_MIN;
    for (int k = 1; k < n; k++) {
        // The farthest end among the first k glyphs, not just that of the previous one, since a
        // wide glyph may reach past its successors.
        reach = std::max(reach, boxEnd(p[ids[k - 1]].ink, axis));
        // Cuts are allowed only in the middle half, which keeps the recursion shallow: for n = 8,
        // k runs from 2 to 6 and the gap nearest 4 wins.
        if (k >= n / 4 && k <= n - n / 4 && reach <= boxStart(p[ids[k]].ink, axis) &&
            (at < 0 || abs(k - n / 2) < abs(at - n / 2)))
            at = k;
    }
    // Here n is at least 2, so both halves hold a glyph and the recursion makes progress.
    if (at < 0)
        at = n / 2;
    int rc = splitRuns(rs, ids, at);
    return rc ? rc : splitRuns(rs, ids + at, n - at);
}

// Leaves an empty list behind, so a second call does nothing. The background box is not cleared.
void textRunsFree(TextRuns *t)
{
    for (int i = 0; i < t->count; i++)
        free(t->runs[i].bits);
    free(t->runs);
    t->runs = NULL;
    t->count = 0;
}

// Renders without sending anything to the server. Metrics come first, so that glyphs can be
// placed, clipped and grouped into runs before a run bitmap is allocated. On success the caller
// owns the runs and frees them with textRunsFree; on an error none are left. A width or height of
// 0 or less means no known limit, so only the coordinate range cuts the text.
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
    // FreeType gives the descender as negative below the baseline: -192 becomes 3 pixels.
    int descent = (int)(-face->size->metrics.descender >> 6);
    if (count <= 0)
        return 0;
    // What can be drawn: the drawable, within the coordinates a request carries.
    Box clip = {0, 0, width > 0 ? width : 0x8000L, height > 0 ? height : 0x8000L};
    if (clip.x1 > 0x8000L) clip.x1 = 0x8000L;
    if (clip.y1 > 0x8000L) clip.y1 = 0x8000L;

    // The text's distinct glyphs, each with its metrics loaded once.
    int *of = (int *)malloc((size_t)count * sizeof *of);          // character -> its glyph
    // Used twice: first to sort the characters by glyph, then as the ids of the places given to
    // splitRuns.
    int *order = (int *)malloc((size_t)count * sizeof *order);
    GlyphMetrics *gm = (GlyphMetrics *)calloc((size_t)count, sizeof *gm);
    Place *pl = (Place *)malloc((size_t)count * sizeof *pl);
    int *scratch = (int *)malloc((size_t)count * sizeof *scratch);
    RunSplit rs = {pl, scratch, NULL, 0, 0};
    // The allocations are checked together and all freed at the end, where free accepts the null
    // ones.
    int rc = of && order && gm && pl && scratch ? 0 : FONT_BAD_ALLOC;
    int glyphs = 0, places = 0;
    if (!rc) {
        for (int i = 0; i < count; i++) {
            of[i] = (int)glyphIndex(face, bpc, chars, i);
            order[i] = i;
        }
        // Sorting brings equal glyphs together, so each is loaded once. The loop below then turns
        // each entry from a FreeType index into a position in gm: 7, 3, 7 becomes 1, 0, 1. The
        // sort reads the same array, so it must finish first.
        std::sort(order, order + count, [of](int a, int b) { return of[a] < of[b] || (of[a] == of[b] && a < b); });
        for (int k = 0; k < count; k++) {
            int i = order[k];
            if (!glyphs || gm[glyphs - 1].index != (FT_UInt)of[i]) {
                gm[glyphs].index = (FT_UInt)of[i];
                loadMetrics(face, &gm[glyphs]);
                glyphs++;
            }
            of[i] = glyphs - 1;
        }
        // Each loaded glyph advances the pen; one with ink that can be drawn takes a place.
        long pen = 0;
        for (int i = 0; i < count; i++) {
            const GlyphMetrics &m = gm[of[i]];
            if (!m.loaded)
                continue;
            if (m.rows > 0 && m.width > 0) {
                // The top bearing counts upward from the baseline while drawable coordinates grow
                // downward, hence the subtraction.
                Box ink = {(long)x + pen + m.left, (long)y - m.top, 0, 0};
                ink.x1 = ink.x0 + m.width;
                ink.y1 = ink.y0 + m.rows;
                if (cutBox(&ink, clip))
                    pl[places++] = Place{of[i], pen, ink, -1};
            }
            // Blank and clipped glyphs move the pen too, or the text after them would shift.
            pen += m.advance;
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
        // A glyph repeated at the same place is drawn once.
        std::sort(pl, pl + places, [](const Place &a, const Place &b) {
            return a.glyph < b.glyph || (a.glyph == b.glyph && a.pen < b.pen);
        });
        // Equal places are now neighbours. The drawing loop below needs the same order by glyph to
        // load each bitmap just once.
        int kept = 0;
        for (int i = 0; i < places; i++)
            if (!kept || pl[kept - 1].glyph != pl[i].glyph || pl[kept - 1].pen != pl[i].pen)
                pl[kept++] = pl[i];
        places = kept;
        for (int i = 0; i < places; i++)
            order[i] = i;
        if (places)
            rc = splitRuns(&rs, order, places);
    }
    if (!rc && rs.count) {
        out->runs = (TextBitmap *)calloc((size_t)rs.count, sizeof *out->runs);
        rc = out->runs ? 0 : FONT_BAD_ALLOC;
        for (int r = 0; !rc && r < rs.count; r++) {
            const Box &b = rs.boxes[r];
            long bw = b.x1 - b.x0, bh = b.y1 - b.y0;
            // Whole bytes per row: 9 pixels take 2.
            int pitch = (int)((bw + 7) / 8);
            uint8_t *bits = (uint8_t *)calloc((size_t)pitch, (size_t)bh);
            if (!bits) {
                debugPrintL(DEBUG_FONT, "_fontDrawTextCached() Xcalloc failed: dst.rows=%ld, dst.pitch=%d\n", bh, pitch);
                rc = FONT_BAD_ALLOC;
                break;
            }
            // The count rises only with a finished bitmap, so textRunsFree releases exactly those
            // made before a failure.
            out->runs[out->count++] = TextBitmap{(int)b.x0, (int)b.y0, (int)bw, (int)bh, pitch, bits};
        }
        // Each glyph's bitmap loaded once, then drawn at each of its places into its run.
        for (int i = 0; !rc && i < places;) {
            int g = pl[i].glyph, j = i;
            while (j < places && pl[j].glyph == g)
                j++;
            if (loadMono(face, gm[g].index)) {
                FT_Bitmap *fb = &face->glyph->bitmap;
                // Borrows FreeType's own buffer, so all places of this glyph must be drawn before
                // the next load.
                grBitmap src = {(int)fb->rows, (int)fb->width, fb->pitch, gr_pixel_mode_mono, 0, fb->buffer};
                for (int k = i; k < j; k++) {
                    TextBitmap *tb = &out->runs[pl[k].run];
                    grBitmap target = {tb->height, tb->width, tb->pitch, gr_pixel_mode_mono, 0, tb->bits};
                    // The position is worked out from the uncut glyph, so it may be negative: a
                    // glyph starting at x = -3 in a run at 0 gets gx = -3, and its first three
                    // columns fall outside.
                    long gx = (long)x + pl[k].pen + face->glyph->bitmap_left - tb->x;
                    long gy = (long)y - face->glyph->bitmap_top - tb->y;
                    if (gx < tb->width && gx + src.width > 0 && gy < tb->height && gy + src.rows > 0)
                        grBlitGlyphToBitmap(&target, &src, (int)gx, (int)gy, (uint32_t)-1);
                }
            }
            i = j;
        }
    }
    free(of);
    free(order);
    free(gm);
    free(pl);
    free(scratch);
    free(rs.boxes);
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
    // The server stores bitmaps in scanline units. Where its byte order and bit order differ, the
    // bytes inside each unit have to be reversed.
    int swap = unit > 1 && in->image_byte_order != in->bitmap_bit_order;
    static uint8_t reversed[256];
    // A filled table has 0x80 at index 1, so a zero there means it has not been built yet.
    if (!reversed[1])
        for (int i = 0; i < 256; i++) {
            int r = 0;
            for (int b = 0; b < 8; b++)
                r |= ((i >> b) & 1) << (7 - b);
            reversed[i] = (uint8_t)r;
        }
    int bytes = (w + 7) / 8, k = sx & 7;
    // Keeps only the slice's pixels in the last byte: w = 10 gives 0xC0 and w = 16 gives 0xFF.
    // Without it, ink to the right of the slice would come along.
    uint8_t lastMask = (uint8_t)(0xFF << ((8 - (w & 7)) & 7));
    for (int y = 0; y < h; y++) {
        const uint8_t *srow = bits + (size_t)(sy + y) * pitch + (sx >> 3);
        int avail = pitch - (sx >> 3);  // source bytes from the slice's first one
        uint8_t *drow = out + head + (size_t)y * xp;
        for (int j = 0; j < bytes; j++) {
            unsigned v = srow[j];
            // A slice that starts inside a byte joins two source bytes: with k = 3, five bits come
            // from this one and three from the next. Past the row's end zeros are used.
            if (k)
                v = ((v << k) | (j + 1 < avail ? srow[j + 1] >> (8 - k) : 0)) & 0xFF;
            if (j == bytes - 1)
                v &= lastMask;
            drow[j] = lsbBits ? reversed[v] : (uint8_t)v;
        }
        // Runs over the padded row, since a unit can extend beyond the last pixel byte.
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
            // Eight pixels are tested at once only when the whole byte lies in the slice; at the
            // edges single bits keep neighbouring ink from counting.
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
    // PutImage as XYPixmap of depth 1, so the bits arrive as they are instead of being mapped to
    // the GC's foreground and background.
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

    // The origin set below puts the bitmap's corner on the slice's corner, so bit (0, 0) falls on
    // (dx, dy).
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
    // The bitmap is named again for each slice: the protocol leaves open whether a GC notices
    // later changes to a pixmap it already holds.
    qrnChangeGC(scratch, mask, values);
    // The fill covers just w x h, so what an earlier, larger slice left in the bitmap does not
    // show.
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
    // From here on a successful render owns memory, so the returns below free it, except where
    // there are no runs.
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
    // A GC can only be used with drawables of its own depth, so the scratch GC is chosen by depth.
    uint32_t scratch = getScratchGC(d->depth);
    if (!scratch) {
        textRunsFree(&t);
        return FONT_BAD_MATCH;
    }
    // All changes go to the copy, so the client's GC stays as it was. Its clip comes along and
    // still limits the stippled cases.
    qrnCopyGC(gc->local, scratch, GC_ALL);
    if (image) {
        // Image text: the background in one solid fill, then the glyphs in the foreground,
        // both as GXcopy whatever the GC's function and fill.
        uint32_t v[3] = {GX_COPY, gc->background, FILL_SOLID};
        // A solid fill paints with the foreground, so the background colour is put there for this
        // one fill.
        qrnChangeGC(scratch, GC_FUNCTION | GC_FOREGROUND | GC_FILL_STYLE, v);
        if (t.bgWidth)
            qrnFillRect(d->local, scratch, t.bgX, t.bgY, t.bgWidth, t.bgHeight);
        uint32_t fg[2] = {gc->foreground, FILL_STIPPLED};
        if (t.count)
            qrnChangeGC(scratch, GC_FOREGROUND | GC_FILL_STYLE, fg);
    } else if (!clipMode) {
        // A solid GC becomes a stippled one that keeps its foreground and function; only set bits
        // are painted.
        const uint32_t stippled = FILL_STIPPLED;
        qrnChangeGC(scratch, GC_FILL_STYLE, &stippled);
    }
    for (int i = 0; i < t.count && !rc; i++) {
        const TextBitmap *tb = &t.runs[i];
        _dumpBitmap(tb->bits, tb->width, tb->height, tb->pitch);
        // Slices no larger than the screen bitmap, and none without ink.
        for (int sy = 0; sy < tb->height && !rc; sy += sh)
            for (int sx = 0; sx < tb->width && !rc; sx += sw) {
                // The last slice takes what remains: a run 2500 wide on a screen 1920 wide gives
                // slices of 1920 and 580.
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

// Reads a head of 13 bytes: drawable, GC, flags, x and y; the characters follow. The low two flag
// bits are the bytes per character and bit 2 selects image text. Flags of 6 with n = 21 mean image
// text of (21 - 13) / 2 = 4 two-byte characters. An odd last byte is ignored, and a bare head
// draws nothing.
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
