/*
 * Draws glyph bitmaps onto target bitmaps in a given colour, clipped to the target, and also
 * allocates bitmaps. grBlitGlyphToBitmap picks a path from the two pixel modes: gray or subpixel
 * glyphs with 256 levels over rgb565, rgb24 or rgb32 go through the gamma-aware blender, and the
 * other supported pairs go to a direct blitter. Both paths clip with computeClips first, then walk
 * rows by signed pitches. The error code, gamma, blender cache and gray tables are statics without
 * a lock, so calls that draw must not overlap.
 */
#include "extensions/grblit.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

// Holds the code of the latest failure. Successful calls leave it alone, so test a function's
// return value first and read this only after a failure.
int grError;

static double s_glyphGamma = 1.8;
static GBlender s_blender;
static int s_blenderReady;

// Returns zeroed memory. A size of 0 still asks for one byte, so NULL means failure and not an
// empty request.
void *grAlloc(size_t size)
{
    void *p = calloc(1, size ? size : 1);
    if (!p)
        grError = gr_err_memory;
    return p;
}

// On failure the old block is still allocated and still the caller's, so keep the old pointer
// until the result is known. Bytes gained by growing are not zeroed, unlike those from grAlloc.
void *grRealloc(void *block, size_t size)
{
    void *p = realloc(block, size ? size : 1);
    if (!p)
        grError = gr_err_memory;
    return p;
}

void grFree(void *block)
{
    free(block);
}

// Only stores the value. The blender's tables are rebuilt by the next grBlitGlyphToBitmap call
// that takes the blender path and sees a different gamma. Zero or less selects the piecewise
// sRGB-style curve in gblender_init.
void grSetGlyphGamma(double gamma)
{
    s_glyphGamma = gamma;
}

// Fills in the bitmap only after every check and the allocation succeed, so a failed call leaves
// *bit as it was. A buffer already held by *bit is not released. The new pixels are all zero and
// are released with grDoneBitmap.
int grNewBitmap(int mode, int grays, int width, int rows, grBitmap *bit)
{
    if (!bit || mode < gr_pixel_mode_mono || mode > gr_pixel_mode_lcdv2 || width < 0 || rows < 0 ||
        (mode == gr_pixel_mode_gray && (grays < 2 || grays > 256))) {
        grError = gr_err_bad_argument;
        return gr_err_bad_argument;
    }
    int pitch;
    // Rows are packed to whole bytes with no further alignment: a mono width of 10 gives (10 + 7)
    // >> 3 = 2 bytes, a pal4 width of 5 gives 3. The subpixel modes pass the range check above but
    // have no case here, so they end in the default error.
    switch (mode) {
    case gr_pixel_mode_mono: pitch = (width + 7) >> 3; break;
    case gr_pixel_mode_pal4: pitch = (width + 1) >> 1; break;
    case gr_pixel_mode_pal8:
    case gr_pixel_mode_gray: pitch = width; break;
    case gr_pixel_mode_rgb555:
    case gr_pixel_mode_rgb565: pitch = width * 2; break;
    case gr_pixel_mode_rgb24: pitch = width * 3; break;
    case gr_pixel_mode_rgb32: pitch = width * 4; break;
    default: grError = gr_err_bad_target_depth; return gr_err_bad_target_depth;
    }
    unsigned char *buffer = (unsigned char *)grAlloc((size_t)pitch * (size_t)rows);
    if (!buffer)
        return gr_err_memory;
    bit->rows = rows;
    bit->width = width;
    bit->pitch = pitch;
    bit->mode = mode;
    bit->grays = grays;
    bit->buffer = buffer;
    return 0;
}

void grDoneBitmap(grBitmap *bit)
{
    if (!bit)
        return;
    grFree(bit->buffer);
    // Clearing the pointer makes a second call harmless, since free(NULL) does nothing. The
    // dimensions keep their old values.
    bit->buffer = NULL;
}

// ---- Clipping ----------------------------------------------------------------

static unsigned char *rowStart(const grBitmap *b)
{
    // Returns the topmost row. With a negative pitch the buffer starts at the bottom row, so the
    // top one lies rows - 1 steps further on: pitch -4 with 3 rows gives buffer + 8. Adding the
    // signed pitch then moves down the image in both layouts.
    unsigned char *p = b->buffer;
    if (b->pitch < 0)
        p -= (ptrdiff_t)b->pitch * (b->rows - 1);
    return p;
}

// The source's drawn width and height (mono rounded up to whole bytes, subpixel in pixels).
static void sourceSize(const grBitmap *s, int *w, int *h)
{
    *w = s->width;
    *h = s->rows;
    switch (s->mode) {
    case gr_pixel_mode_mono: *w = (*w + 7) & ~7; break;
    case gr_pixel_mode_pal4: *w = (*w + 1) & ~1; break;
    case gr_pixel_mode_lcd:
    // Three samples make one pixel, so a width of 30 draws 10 pixels. The vertical modes below
    // divide the rows in the same way.
    case gr_pixel_mode_lcd2: *w /= 3; break;
    case gr_pixel_mode_lcdv:
    case gr_pixel_mode_lcdv2: *h /= 3; break;
    }
}

// 1 when something is visible; the blitter then holds the clipped rectangle and pointers.
static int computeClips(grBlitter *b, const grBitmap *target, const grBitmap *source, int x, int y)
{
    // The clipping fields mean something only when 1 is returned. The bitmap headers are copied by
    // value, so the blitters can read modes and gray counts from the blitter alone, while the
    // pixels stay shared.
    int w, h;
    sourceSize(source, &w, &h);
    b->source = *source;
    b->target = *target;
    if (w <= 0 || h <= 0)
        return 0;
    // Inclusive edges, computed in long. A glyph that lies wholly outside is rejected here, before
    // any offset is derived.
    long xmin = x, ymin = y, xmax = (long)x + w - 1, ymax = (long)y + h - 1;
    if (xmax < 0 || xmin >= target->width || ymax < 0 || ymin >= target->rows)
        return 0;
    b->width = w;
    b->height = h;
    b->xread = b->yread = 0;
    // Rows above the target are skipped in the source: y = -3 with height 10 gives yread 3, height
    // 7 and ywrite 0. The left edge below works the same way with xread.
    if (ymin < 0) {
        b->yread = (int)-ymin;
        b->height += (int)ymin;
        b->ywrite = 0;
    } else {
        b->ywrite = (int)ymin;
    }
    if (ymax >= target->rows)
        b->height -= (int)(ymax - target->rows + 1);
    if (xmin < 0) {
        b->xread = (int)-xmin;
        b->width += (int)xmin;
        b->xwrite = 0;
    } else {
        b->xwrite = (int)xmin;
    }
    // Packed targets are clipped at the end of the last byte, not at the nominal width. For a mono
    // target 10 wide, tw is 16, so a 16-wide glyph at x = 8 has xmax 23, loses 8 columns and ends
    // on bit 15. blitMonoToMono relies on this byte boundary because it applies no edge masks.
    long tw = target->width;
    if (target->mode == gr_pixel_mode_mono)
        tw = (tw + 7) & ~7L;
    else if (target->mode == gr_pixel_mode_pal4)
        tw = (tw + 1) & ~1L;
    long rc = xmax - tw + 1;
    b->right_clip = rc > 0 ? (int)rc : 0;
    b->width -= b->right_clip;
    if (b->width <= 0 || b->height <= 0)
        return 0;
    b->read_line = source->pitch;
    b->write_line = target->pitch;
    // Both pointers address the start of a row. The x offsets are left to the blitters, since
    // bytes per pixel differ by mode. For vertical subpixel glyphs yread counts pixels of three
    // lines each, so those paths work out their own source start.
    b->read = rowStart(source) + (ptrdiff_t)b->yread * source->pitch;
    b->write = rowStart(target) + (ptrdiff_t)b->ywrite * target->pitch;
    return 1;
}

// ---- Mono sources --------------------------------------------------------------

// ORs the source bits [xread, xread + width) into the target bits starting at xwrite.
static void blitMonoToMono(grBlitter *b, uint32_t)
{
    // With xwrite 5 and xread 0, shift is 5 and t0 is 0, so a source byte 0xFF puts 0x07 in byte 0
    // and 0xF8 in byte 1. With xread 3 and xwrite 0, d is -3, shift is 5 and t0 is -1: the first
    // half falls before the target and the bounds tests drop it.
    int d = b->xwrite - b->xread;  // target pixel = source pixel + d
    int tb0 = b->xwrite >> 3, tb1 = (b->xwrite + b->width - 1) >> 3;
    int sb0 = b->xread >> 3, sb1 = (b->xread + b->width - 1) >> 3;
    int shift = d & 7;
    int t0 = sb0 + (d - shift) / 8;  // d - shift is a multiple of 8
    const unsigned char *src = b->read;
    unsigned char *dst = b->write;
    for (int row = 0; row < b->height; row++) {
        if (shift == 0) {
            int off = tb0 - sb0;
            for (int tb = tb0; tb <= tb1; tb++)
                dst[tb] |= src[tb - off];
        } else {
            // Source byte sb lands across target bytes t and t + 1.
            for (int sb = sb0, t = t0; sb <= sb1; sb++, t++) {
                unsigned v = src[sb];
                // Each half is tested on its own, because at a clipped edge one half can be
                // visible while the other would land outside the row.
                if (t >= tb0 && t <= tb1)
                    dst[t] |= (unsigned char)(v >> shift);
                if (t + 1 >= tb0 && t + 1 <= tb1)
                    dst[t + 1] |= (unsigned char)(v << (8 - shift));
            }
        }
        src += b->read_line;
        dst += b->write_line;
    }
}

// The leftmost pixel is the high bit: x = 10 reads byte 1, bit 5.
static inline int monoBit(const unsigned char *row, int x)
{
    return (row[x >> 3] >> (7 - (x & 7))) & 1;
}

// Every set source pixel stores the colour by the target's pixel size.
static void blitMonoToPixels(grBlitter *b, uint32_t color)
{
    const unsigned char *src = b->read;
    unsigned char *dst = b->write;
    int mode = b->target.mode;
    for (int row = 0; row < b->height; row++) {
        for (int c = 0; c < b->width; c++) {
            if (!monoBit(src, b->xread + c))
                continue;
            int x = b->xwrite + c;
            unsigned char *p;
            switch (mode) {
            case gr_pixel_mode_pal4:
                // Two pixels share a byte, the even x in the high nibble. The other nibble is
                // masked and kept, so the neighbouring pixel survives.
                p = dst + (x >> 1);
                if (x & 1)
                    *p = (unsigned char)((*p & 0xF0) | (color & 0x0F));
                else
                    *p = (unsigned char)((*p & 0x0F) | ((color & 0x0F) << 4));
                break;
            case gr_pixel_mode_pal8:
            case gr_pixel_mode_gray: dst[x] = (unsigned char)color; break;
            case gr_pixel_mode_rgb555:
            case gr_pixel_mode_rgb565:
                // The colour is stored low byte first without conversion, so the caller must pass
                // it already packed in the target's format.
                p = dst + 2 * x;
                p[0] = (unsigned char)color;
                p[1] = (unsigned char)(color >> 8);
                break;
            case gr_pixel_mode_rgb24:
                p = dst + 3 * x;
                p[0] = (unsigned char)color;
                p[1] = (unsigned char)(color >> 8);
                p[2] = (unsigned char)(color >> 16);
                break;
            case gr_pixel_mode_rgb32:
                p = dst + 4 * x;
                p[0] = (unsigned char)color;
                p[1] = (unsigned char)(color >> 8);
                p[2] = (unsigned char)(color >> 16);
                p[3] = (unsigned char)(color >> 24);
                break;
            }
        }
        src += b->read_line;
        dst += b->write_line;
    }
}

typedef void (*BlitFn)(grBlitter *b, uint32_t color);

// Mono blitters by target mode (0 and 9 to 12 have none).
static const BlitFn kMonoBlitters[13] = {
    NULL, blitMonoToMono, blitMonoToPixels, blitMonoToPixels, blitMonoToPixels,
    blitMonoToPixels, blitMonoToPixels, blitMonoToPixels, blitMonoToPixels,
    NULL, NULL, NULL, NULL,
};

// ---- Gray sources ---------------------------------------------------------------

enum { MAX_CONVERSIONS = 16, MAX_SATURATIONS = 8 };

// One cached lookup table. Slots are filled from the front and never released, so the first slot
// with a null table marks the end of the used ones.
struct GrayTable {
    int a, b;  // (target, source) levels, or (levels, 0)
    unsigned char *table;
};
static GrayTable s_conversions[MAX_CONVERSIONS];
static GrayTable s_saturations[MAX_SATURATIONS];

// Returns a cached table that scales source levels to target levels, building it on first use. The
// table stays owned by the cache. Once all 16 slots hold other pairs, a new pair fails with NULL.
const unsigned char *grGetConversion(int targetGrays, int sourceGrays)
{
    if (targetGrays < 2 || sourceGrays < 2) {
        grError = gr_err_bad_argument;
        return NULL;
    }
    for (GrayTable &t : s_conversions) {
        if (!t.table) {
            t.table = (unsigned char *)grAlloc((size_t)sourceGrays);
            // The slot's table is still null after a failed allocation, so a later call can try
            // the same slot again.
            if (!t.table)
                return NULL;
            t.a = targetGrays;
            t.b = sourceGrays;
            for (int i = 0; i < sourceGrays; i++)
                t.table[i] = (unsigned char)(i * (targetGrays - 1) / (sourceGrays - 1));
            return t.table;
        }
        if (t.a == targetGrays && t.b == sourceGrays)
            return t.table;
    }
    grError = gr_err_conversion_overflow;
    return NULL;
}

// Returns a table that caps a sum of two levels at the top level, which spares the blitter a
// comparison per pixel. For 4 levels it reads 0, 1, 2, 3, then 3 to the end.
const unsigned char *grGetSaturation(int levels)
{
    if (levels < 2) {
        grError = gr_err_bad_argument;
        return NULL;
    }
    for (GrayTable &t : s_saturations) {
        if (!t.table) {
            t.table = (unsigned char *)grAlloc((size_t)(3 * levels - 1));
            if (!t.table)
                return NULL;
            t.a = levels;
            for (int i = 0; i < 3 * levels - 1; i++)
                t.table[i] = (unsigned char)(i < levels ? i : levels - 1);
            return t.table;
        }
        if (t.a == levels)
            return t.table;
    }
    grError = gr_err_saturation_overflow;
    return NULL;
}

// Adds the glyph's coverage to the target's level and caps the sum; no colour is involved. A
// conversion table is needed only when the two gray counts differ.
static int blitGrayToGray(grBlitter *b)
{
    int tl = b->target.grays, sl = b->source.grays;
    const unsigned char *sat = grGetSaturation(tl);
    if (!sat)
        return grError;
    const unsigned char *conv = NULL;
    if (tl != sl && !(conv = grGetConversion(tl, sl)))
        return grError;
    const unsigned char *src = b->read + b->xread;
    unsigned char *dst = b->write + b->xwrite;
    for (int row = 0; row < b->height; row++) {
        for (int c = 0; c < b->width; c++) {
            // Both values are clamped before they index a table, since a byte may exceed its
            // bitmap's gray count. The sum is then at most 2 * tl - 2, inside the 3 * tl - 1
            // entries of the saturation table.
            int level = src[c] < sl ? src[c] : sl - 1;
            int t = dst[c] < tl ? dst[c] : tl - 1;
            dst[c] = sat[t + (conv ? conv[level] : level)];
        }
        src += b->read_line;
        dst += b->write_line;
    }
    return 0;
}

// Channels in the pixel format's own ranges, such as 0 to 31 for five bits, not scaled to 8 bits.
struct Rgb {
    int r, g, b;
};

static Rgb unpackPixel(int mode, const unsigned char *p)
{
    unsigned v;
    switch (mode) {
    case gr_pixel_mode_rgb555:
        v = (unsigned)p[0] | ((unsigned)p[1] << 8);
        return {(int)((v >> 10) & 31), (int)((v >> 5) & 31), (int)(v & 31)};
    case gr_pixel_mode_rgb565:
        v = (unsigned)p[0] | ((unsigned)p[1] << 8);
        return {(int)((v >> 11) & 31), (int)((v >> 5) & 63), (int)(v & 31)};
    default:
        return {p[2], p[1], p[0]};
    }
}

// The inverse of unpackPixel. Channels must already fit their fields, because nothing is masked
// and an oversized value would spill into its neighbour. The default case writes three bytes,
// leaving the fourth byte of an rgb32 pixel unchanged.
static void packPixel(int mode, unsigned char *p, Rgb c)
{
    unsigned v;
    switch (mode) {
    case gr_pixel_mode_rgb555:
        v = ((unsigned)c.r << 10) | ((unsigned)c.g << 5) | (unsigned)c.b;
        p[0] = (unsigned char)v;
        p[1] = (unsigned char)(v >> 8);
        break;
    case gr_pixel_mode_rgb565:
        v = ((unsigned)c.r << 11) | ((unsigned)c.g << 5) | (unsigned)c.b;
        p[0] = (unsigned char)v;
        p[1] = (unsigned char)(v >> 8);
        break;
    default:
        p[0] = (unsigned char)c.b;
        p[1] = (unsigned char)c.g;
        p[2] = (unsigned char)c.r;
        break;
    }
}

static int pixelBytes(int mode)
{
    switch (mode) {
    case gr_pixel_mode_rgb555:
    case gr_pixel_mode_rgb565: return 2;
    case gr_pixel_mode_rgb24: return 3;
    default: return 4;
    }
}

// Gray coverage over an RGB target: level 0 keeps the pixel, the top level stores the colour,
// the others blend each channel.
static void blitGrayToRgb(grBlitter *b, uint32_t color)
{
    int mode = b->target.mode, bytes = pixelBytes(mode);
    int levels = b->source.grays;
    int max = levels - 1;
    // The colour is laid out as a target pixel and decoded like one, so here it must be in the
    // target's own format. The blender path instead reads 0xRRGGBB.
    unsigned char cp[4] = {(unsigned char)color, (unsigned char)(color >> 8),
                           (unsigned char)(color >> 16), (unsigned char)(color >> 24)};
    Rgb fg = unpackPixel(mode, cp);
    const unsigned char *src = b->read + b->xread;
    unsigned char *dst = b->write + (ptrdiff_t)b->xwrite * bytes;
    for (int row = 0; row < b->height; row++) {
        for (int c = 0; c < b->width; c++) {
            int level = src[c] > max ? max : src[c];
            unsigned char *p = dst + (ptrdiff_t)c * bytes;
            if (level == 0)
                continue;
            // Full coverage is handled apart because the shift below would fall short: from 0
            // towards 255 at level 255 it gives 255 * 255 >> 8 = 254. For rgb32 this copy also
            // sets the fourth byte, which blended pixels keep.
            if (level == max) {
                if (mode == gr_pixel_mode_rgb32)
                    memcpy(p, cp, 4);
                else
                    packPixel(mode, p, fg);
                continue;
            }
            Rgb old = unpackPixel(mode, p), out;
            if (levels == 256) {
                out.r = old.r + (((fg.r - old.r) * level) >> 8);
                out.g = old.g + (((fg.g - old.g) * level) >> 8);
                out.b = old.b + (((fg.b - old.b) * level) >> 8);
            } else {
                // Divides by the top level, with half of it added for rounding. With 17 levels,
                // going from 0 to 31 at level 8 gives (8 + 248) / 16 = 16.
                out.r = old.r + (max / 2 + level * (fg.r - old.r)) / max;
                out.g = old.g + (max / 2 + level * (fg.g - old.g)) / max;
                out.b = old.b + (max / 2 + level * (fg.b - old.b)) / max;
            }
            packPixel(mode, p, out);
        }
        src += b->read_line;
        dst += b->write_line;
    }
}

// Subpixel coverage into a 24-bit target: each channel blends by its own coverage byte.
static void blitLcdToRgb24(grBlitter *b, uint32_t color)
{
    int mode = b->source.mode;
    int vertical = mode == gr_pixel_mode_lcdv || mode == gr_pixel_mode_lcdv2;
    int bgr = mode == gr_pixel_mode_lcd2 || mode == gr_pixel_mode_lcdv2;
    int max = b->source.grays - 1;
    int fg[3] = {(int)((color >> 16) & 255), (int)((color >> 8) & 255), (int)(color & 255)};
    // A vertical glyph stores each pixel row as three lines of samples, so both the row step and
    // the skipped yread rows count three pitches. This is why b->read is not used for it.
    int line = vertical ? 3 * b->read_line : b->read_line;
    const unsigned char *src =
        vertical ? rowStart(&b->source) + (ptrdiff_t)b->yread * 3 * b->source.pitch : b->read;
    unsigned char *dst = b->write + (ptrdiff_t)b->xwrite * 3;
    for (int row = 0; row < b->height; row++) {
        for (int c = 0; c < b->width; c++) {
            unsigned char *p = dst + 3 * c;
            for (int ch = 0; ch < 3; ch++) {
                // ch runs red, green, blue while k is the sample's position in the glyph, so the
                // two BGR modes take red from the last sample.
                int k = bgr ? 2 - ch : ch;
                int cov = vertical ? src[(ptrdiff_t)k * b->read_line + b->xread + c]
                                   : src[3 * (b->xread + c) + k];
                if (cov > max)
                    cov = max;
                unsigned char *q = p + (2 - ch);  // red is the high byte
                int old = *q;
                *q = (unsigned char)(max == 255 ? old + (((fg[ch] - old) * cov) >> 8)
                                                : old + (max / 2 + cov * (fg[ch] - old)) / max);
                // Replaces the blended value at full coverage, so the colour is reached exactly
                // despite the shift's rounding.
                if (cov == max)
                    *q = (unsigned char)fg[ch];
            }
        }
        src += line;
        dst += b->write_line;
    }
}

// ---- The blender ---------------------------------------------------------------

void gblender_reset(GBlender *blender)
{
    for (GBlenderKey &k : blender->keys)
        k.used = 0;
}

// Builds the table from 8-bit values to linear light in 0 to 1023 and the table back again. With
// gamma 1.8, value 128 becomes 296. The cache is emptied at the end because its shades depend on
// both tables.
void gblender_init(GBlender *blender, double gamma)
{
    blender->gamma = gamma;
    blender->channels = 0;
    for (int i = 0; i < 256; i++) {
        double v = i / 255.0, l;
        if (gamma <= 0)
            l = v <= 0.03926 ? v / 12.92 : pow((v + 0.055) / 1.055, 2.4);
        else
            l = pow(v, gamma);
        blender->gamma_ramp[i] = (unsigned short)(l * 1023.0 + 0.5);
    }
    for (int i = 0; i < 1024; i++) {
        double l = i / 1023.0, v;
        if (gamma <= 0)
            v = l <= 0.00304 ? l * 12.92 : 1.055 * pow(l, 1 / 2.4) - 0.055;
        else
            v = pow(l, 1 / gamma);
        int b = (int)(v * 255.0 + 0.5);
        blender->gamma_ramp_inv[i] = (unsigned char)(b < 0 ? 0 : b > 255 ? 255 : b);
    }
    gblender_reset(blender);
}

// Packed-colour and single-channel entries share one cache, and a key does not record its kind:
// background 5 with foreground 9 would match either. Call this before switching between the two
// lookups, so that entries of the other kind are dropped.
void gblender_use_channels(GBlender *blender, int channels)
{
    if (blender->channels != (channels != 0)) {
        blender->channels = channels != 0;
        gblender_reset(blender);
    }
}

// Mixes in linear light, with j from 0 to 15 as fifteenths, since 15 * 17 = 255. With gamma 1.8,
// back 0, fore 255 and j = 8, l is 1023 * 136 / 255 = 545, which maps back to 180 and not to the
// plain midpoint near 136. The masks let callers pass a shifted colour with higher bits still set.
static unsigned blendChannel(const GBlender *bl, unsigned back, unsigned fore, int j)
{
    int lb = bl->gamma_ramp[back & 255], lf = bl->gamma_ramp[fore & 255];
    int l = lb + (lf - lb) * j * 17 / 255;
    l = l < 0 ? 0 : l > 1023 ? 1023 : l;
    return bl->gamma_ramp_inv[l];
}

static GBlenderKey *findKey(GBlender *bl, uint32_t back, uint32_t fore, unsigned hash)
{
    // Probes onward from the hash and wraps round. Entries are never removed singly, so the first
    // free slot proves that the pair is absent. The result is either a match or a free slot, which
    // the caller must fill.
    for (int n = 0; n < GBLENDER_KEYS; n++) {
        GBlenderKey *k = &bl->keys[(hash + (unsigned)n) % GBLENDER_KEYS];
        if (!k->used || (k->background == back && k->foreground == fore))
            return k;
    }
    // A full cache starts again.
    gblender_reset(bl);
    return &bl->keys[hash % GBLENDER_KEYS];
}

// Returns the ramp of packed colours from back towards fore, computed on the first request for the
// pair. Shade 0 is the background itself. The pointer belongs to the cache and should be used
// before another lookup, which may reset a full cache.
const uint32_t *gblender_lookup(GBlender *bl, uint32_t back, uint32_t fore)
{
    GBlenderKey *k = findKey(bl, back, fore, (back + fore * 63u) % GBLENDER_KEYS);
    if (!k->used) {
        k->used = 1;
        k->background = back;
        k->foreground = fore;
        k->shades[0] = back;
        for (int j = 1; j < GBLENDER_SHADES; j++) {
            uint32_t v = 0;
            for (int s = 0; s < 24; s += 8)
                v |= blendChannel(bl, back >> s, fore >> s, j) << s;
            k->shades[j] = v;
        }
    }
    return k->shades;
}

const uint32_t *gblender_lookup_channel(GBlender *bl, unsigned back, unsigned fore)
{
    back &= 255;
    fore &= 255;
    GBlenderKey *k = findKey(bl, back, fore, (back + fore * 17u) % GBLENDER_KEYS);
    if (!k->used) {
        k->used = 1;
        k->background = back;
        k->foreground = fore;
        k->shades[0] = back;
        for (int j = 1; j < GBLENDER_SHADES; j++)
            k->shades[j] = blendChannel(bl, back, fore, j);
    }
    return k->shades;
}

static int blenderSource(int mode)
{
    switch (mode) {
    case gr_pixel_mode_gray: return gblender_source_gray;
    case gr_pixel_mode_lcd: return gblender_source_hrgb;
    case gr_pixel_mode_lcd2: return gblender_source_hbgr;
    case gr_pixel_mode_lcdv: return gblender_source_vrgb;
    case gr_pixel_mode_lcdv2: return gblender_source_vbgr;
    }
    return -1;
}

static int blenderTarget(int mode)
{
    switch (mode) {
    case gr_pixel_mode_rgb32: return gblender_target_rgb32;
    case gr_pixel_mode_rgb24: return gblender_target_rgb24;
    case gr_pixel_mode_rgb565: return gblender_target_rgb565;
    case gr_pixel_mode_gray: return gblender_target_gray;
    }
    return -1;
}

// Prepares a blit for gblender_blit_run and draws nothing. Returns 0 both for an unsupported mode
// pair and for a glyph that is fully clipped, leaving *blit unset. The blit borrows the pixel
// buffers and the blender, so they must outlive the run.
int gblender_blit_init(GBlenderBlit *blit, GBlender *blender, int dst_x, int dst_y,
                       const grBitmap *target, const grBitmap *glyph, uint32_t color)
{
    int sf = blenderSource(glyph->mode), df = blenderTarget(target->mode);
    if (sf < 0 || df < 0)
        return 0;
    grBlitter b;
    if (!computeClips(&b, target, glyph, dst_x, dst_y))
        return 0;
    int bytes = df == gblender_target_rgb32 ? 4 : df == gblender_target_rgb24 ? 3
                : df == gblender_target_rgb565 ? 2 : 1;
    int vertical = sf == gblender_source_vrgb || sf == gblender_source_vbgr;
    int per = sf == gblender_source_hrgb || sf == gblender_source_hbgr ? 3 : 1;
    blit->width = b.width;
    blit->height = b.height;
    blit->src_format = sf;
    blit->dst_format = df;
    // For vertical glyphs this is the step of a whole pixel row, three sample lines. The run
    // divides it by 3 to reach the single lines.
    blit->src_pitch = vertical ? 3 * glyph->pitch : glyph->pitch;
    blit->src = (vertical ? rowStart(glyph) + (ptrdiff_t)b.yread * 3 * glyph->pitch : b.read) +
                (ptrdiff_t)b.xread * per;
    blit->dst = b.write + (ptrdiff_t)b.xwrite * bytes;
    blit->dst_pitch = target->pitch;
    blit->color = color;
    blit->blender = blender;
    return 1;
}

static uint32_t readTarget(int df, const unsigned char *p)
{
    switch (df) {
    case gblender_target_rgb32:
    case gblender_target_rgb24: return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16);
    case gblender_target_rgb565: {
        unsigned v = (unsigned)p[0] | ((unsigned)p[1] << 8);
        unsigned r = (v >> 11) & 31, g = (v >> 5) & 63, b = v & 31;
        // Widens 5 and 6 bits to 8 by repeating the top bits, so 31 becomes 255 and 16 becomes
        // 132. writeTarget keeps only the top bits, so an unblended pixel returns to the same
        // value.
        return ((r << 3 | r >> 2) << 16) | ((g << 2 | g >> 4) << 8) | (b << 3 | b >> 2);
    }
    default: return p[0];
    }
}

static void writeTarget(int df, unsigned char *p, uint32_t v)
{
    switch (df) {
    case gblender_target_rgb32:
    case gblender_target_rgb24:
        p[0] = (unsigned char)v;
        p[1] = (unsigned char)(v >> 8);
        p[2] = (unsigned char)(v >> 16);
        break;
    case gblender_target_rgb565: {
        unsigned r = (v >> 19) & 31, g = (v >> 10) & 63, b = (v >> 3) & 31;
        unsigned w = (r << 11) | (g << 5) | b;
        p[0] = (unsigned char)w;
        p[1] = (unsigned char)(w >> 8);
        break;
    }
    default: p[0] = (unsigned char)v; break;
    }
}

void gblender_blit_run(GBlenderBlit *blit)
{
    GBlender *bl = blit->blender;
    int df = blit->dst_format, sf = blit->src_format;
    int bytes = df == gblender_target_rgb32 ? 4 : df == gblender_target_rgb24 ? 3
                : df == gblender_target_rgb565 ? 2 : 1;
    int gray = df == gblender_target_gray;
    uint32_t fore = gray ? (blit->color & 255) : (blit->color & 0xFFFFFF);
    // Must come before any lookup. Single-channel entries are used for subpixel glyphs and for
    // gray targets, packed ones for gray glyphs over colour.
    gblender_use_channels(bl, sf != gblender_source_gray || gray);
    const unsigned char *src = blit->src;
    unsigned char *dst = blit->dst;
    // A packed background has at most 24 bits, so this value cannot equal one.
    uint32_t lastBack = 0xFFFFFFFFu;
    const uint32_t *ramp = NULL;
    for (int row = 0; row < blit->height; row++) {
        for (int c = 0; c < blit->width; c++) {
            unsigned char *p = dst + (ptrdiff_t)c * bytes;
            uint32_t back = readTarget(df, p);
            if (sf == gblender_source_gray) {
                // Coverage is cut to 16 steps: 200 gives 12, and anything below 16 leaves the
                // pixel untouched.
                int level = src[c] >> 4;
                if (!level)
                    continue;
                if (gray) {
                    writeTarget(df, p, gblender_lookup_channel(bl, back, fore)[level]);
                    continue;
                }
                // Runs of equal background reuse the ramp without probing the cache. The pointer
                // stays valid because no other lookup happens on this path between refreshes.
                if (back != lastBack || !ramp) {
                    ramp = gblender_lookup(bl, back, fore);
                    lastBack = back;
                }
                writeTarget(df, p, ramp[level]);
                continue;
            }
            // Subpixel sources: one ramp per channel, red first in the source for RGB.
            int bgr = sf == gblender_source_hbgr || sf == gblender_source_vbgr;
            int vertical = sf == gblender_source_vrgb || sf == gblender_source_vbgr;
            uint32_t out = 0;
            for (int ch = 0; ch < 3; ch++) {
                int k = bgr ? 2 - ch : ch;
                int cov = vertical ? src[(ptrdiff_t)k * (blit->src_pitch / 3) + c] : src[3 * c + k];
                int s = 16 - 8 * ch;  // red, green, blue
                unsigned b8 = (back >> s) & 255, f8 = (fore >> s) & 255;
                // The shade is read out at once, since the next channel's lookup may reset the
                // cache and refill this slot.
                out |= gblender_lookup_channel(bl, b8, f8)[cov >> 4] << s;
            }
            writeTarget(df, p, out);
        }
        src += blit->src_pitch;
        dst += blit->dst_pitch;
    }
}

// ---- Entry -----------------------------------------------------------------------

int grBlitGlyphToBitmap(grBitmap *target, const grBitmap *glyph, int x, int y, uint32_t color)
{
    if (!target || !glyph || !target->buffer || !glyph->buffer) {
        grError = gr_err_bad_argument;
        return -1;
    }
    if (glyph->rows == 0 || glyph->width == 0)
        return 0;
    int sm = glyph->mode, tm = target->mode;
    int coverage = sm == gr_pixel_mode_gray || (sm >= gr_pixel_mode_lcd && sm <= gr_pixel_mode_lcdv2);
    if (coverage && glyph->grays == 256 &&
        (tm == gr_pixel_mode_rgb565 || tm == gr_pixel_mode_rgb24 || tm == gr_pixel_mode_rgb32)) {
        // The tables are built on first use and again whenever the gamma has changed; otherwise
        // the cached shades carry over from glyph to glyph.
        if (!s_blenderReady || s_blender.gamma != s_glyphGamma) {
            gblender_init(&s_blender, s_glyphGamma);
            s_blenderReady = 1;
        }
        GBlenderBlit blit;
        uint32_t swapped = (color & 0xFF00FF00u) | ((color >> 16) & 0xFF) | ((color & 0xFF) << 16);
        if (!gblender_blit_init(&blit, &s_blender, x, y, target, glyph, swapped))
            return 0;
        // The blender reads the colour with red and blue exchanged; exchange back for 0xRRGGBB.
        blit.color = color;
        gblender_blit_run(&blit);
        return 1;
    }
    if (sm < gr_pixel_mode_mono || sm > gr_pixel_mode_lcdv2 || sm == gr_pixel_mode_pal4 ||
        sm == gr_pixel_mode_pal8 || (sm > gr_pixel_mode_gray && sm < gr_pixel_mode_lcd)) {
        grError = gr_err_bad_source_depth;
        return -2;
    }
    if (sm == gr_pixel_mode_mono) {
        if (tm < gr_pixel_mode_mono || tm > gr_pixel_mode_lcdv2 || !kMonoBlitters[tm]) {
            grError = gr_err_bad_source_depth;
            return -1;
        }
    } else if (sm == gr_pixel_mode_gray) {
        // At least two levels are required because the blitters and the conversion table divide by
        // the level count minus one. An rgb555 target comes this way even with 256 levels, as the
        // blender has no format for it.
        int ok = (tm == gr_pixel_mode_gray && glyph->grays >= 2 && target->grays >= 2) ||
                 (tm >= gr_pixel_mode_rgb555 && tm <= gr_pixel_mode_rgb32 && glyph->grays >= 2);
        if (!ok) {
            grError = gr_err_bad_target_depth;
            return -1;
        }
    } else if (tm != gr_pixel_mode_rgb24 || glyph->grays < 2) {
        grError = gr_err_bad_target_depth;
        return -1;
    }
    grBlitter b;
    if (!computeClips(&b, target, glyph, x, y))
        return 0;
    if (sm == gr_pixel_mode_mono)
        kMonoBlitters[tm](&b, color);
    else if (sm == gr_pixel_mode_gray && tm == gr_pixel_mode_gray)
        return blitGrayToGray(&b) < 0 ? -1 : 0;
    else if (sm == gr_pixel_mode_gray)
        blitGrayToRgb(&b, color);
    else
        blitLcdToRgb24(&b, color);
    return 0;
}
