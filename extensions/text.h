// The LeanX DrawText request: text in a font of the local server becomes its own
// PolyText/ImageText requests; text in a cached font is rendered by FreeType into one bitmap
// (the glyph blitter) that reaches the drawable as the stipple or clip mask of a filled
// rectangle, drawn through the depth's scratch GC copied from the session's GC.
#pragma once

#include <stdint.h>

struct FontRec;
struct DrawableRec;

// What text drawing reads of a LeanX GC.
struct TextGC {
    uint32_t id;     // LeanX id
    uint32_t local;  // local GC
    uint32_t font;   // LeanX font id, 0 for none
    int fillStyle;   // 0 solid, 1 tiled, 2 stippled, 3 opaque stippled
    int function;
    int clipped;     // a clip pixmap or clip rectangles are set
    uint32_t foreground, background;  // local pixels
};

// The look-up of a LeanX GC (0 when the id is no GC): the GC records, unless a test sets
// its own.
typedef int (*TextGCLookupFn)(uint32_t gc, TextGC *out);
extern TextGCLookupFn textLookupGC;

int lxDrawText(const uint8_t *p, int n);

int fontDrawText(const DrawableRec *drawable, const TextGC *gc, FontRec *font, int x, int y,
                 int image, int bytesPerChar, int count, const uint8_t *chars);

// The rendered bitmaps of a cached-font text, before they are sent: each in drawable
// coordinates with its rows (MSB first, pitch (width + 7) / 8). Tests read them back.
struct TextBitmap {
    int x, y, width, height;
    int pitch;
    uint8_t *bits;  // malloc'd
};
// A text's ink as runs of neighbouring glyphs (a run's box is not much larger than the ink
// of its glyphs), each cut to what can be drawn; and for image text its background box
// (width 0: none).
struct TextRuns {
    int bgX, bgY, bgWidth, bgHeight;
    int count;
    TextBitmap *runs;  // malloc'd, count of them
};
// 0 with the runs (none when nothing is drawn), or an X error code. A non-zero width or
// height cuts everything to the drawable's [0, width) x [0, height) before any bitmap is
// made; coordinates beyond what a request can carry are cut as well.
int fontRenderCachedText(FontRec *font, int x, int y, int image, int bytesPerChar, int count,
                         const uint8_t *chars, int width, int height, TextRuns *out);
void textRunsFree(TextRuns *runs);

void _dumpBitmap(const uint8_t *bits, int width, int rows, int pitch);

// FreeType glyph loads of text drawing since the process began: of metrics alone and of
// bitmaps.
struct TextGlyphLoads {
    unsigned long metrics, bitmaps;
};
extern TextGlyphLoads textGlyphLoads;
