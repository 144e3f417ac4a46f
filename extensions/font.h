// Fonts of the session: one FontRec per LeanX font id, either a font of the local server
// (opened there under a local id) or a font the proxy sends glyph by glyph, written to the
// font cache as a PCF file and drawn through FreeType. The FontIndex lists the local
// server's fonts and the cached ones; its most-recently-used order is protocol: the proxy
// names an entry by its position. Engine thread only (start-up calls before it exists).
#pragma once

#include <stddef.h>
#include <stdint.h>

struct DynaBuf;
struct QrnHashTable;
typedef struct FT_FaceRec_ *FT_Face;

enum { FONT_HOST = 1, FONT_CACHED = 2 };
// FONT_ENDED: its last glyph chunk has come (the font takes no more glyphs).
enum { FONT_FACE = 0x1, FONT_ENDED = 0x2, FONT_DONT_KEEP = 0x40 };
// FontInfoRec flags.
enum { FONTINFO_SHARED_METRICS = 0x4 };
// X error codes of the font and text requests.
enum { FONT_BAD_VALUE = 2, FONT_BAD_FONT = 7, FONT_BAD_MATCH = 8, FONT_BAD_DRAWABLE = 9,
       FONT_BAD_ALLOC = 11, FONT_BAD_GC = 13, FONT_BAD_IDCHOICE = 14, FONT_BAD_NAME = 15,
       FONT_BAD_LENGTH = 16, FONT_BAD_IMPLEMENTATION = 17 };
enum { FONT_NAME_MAX = 255 };
// What a font sent glyph by glyph may hold: a glyph's bitmap at most FONT_GLYPH_SIDE_MAX
// pixels wide and high, the font's bitmaps at most FONT_GLYPH_BYTES_MAX bytes (rows padded
// to 2 bytes); and what the cache directory keeps across sessions at most.
enum : size_t { FONT_GLYPH_SIDE_MAX = 4096, FONT_GLYPH_BYTES_MAX = (size_t)32 << 20,
                FONT_CACHE_BYTES_MAX = (size_t)256 << 20 };

struct FontMetrics {
    int16_t left, right, width, ascent, descent;
};

// One glyph; its bitmap follows the record: ascent + descent rows of right - left pixels,
// most significant bit first, each row padded to 2 bytes.
struct GlyphRec {
    FontMetrics m;
    uint32_t code;  // row << 8 | column
    uint8_t *bits;
};

struct GlyphRow {
    GlyphRec *glyph[256];  // by column
    int arrived;           // 1 once a chunk of this row has arrived
};

struct FontInfoRec {
    uint8_t flags;
    uint8_t firstCol, lastCol;
    uint8_t firstRow, lastRow;
    int propCount, poolSize;
    uint16_t defaultChar;
    int16_t descent, ascent;
    FontMetrics minBounds, maxBounds, shared;
    int rows, cols, glyphCount;
};

struct FontProp {
    int name;      // pool offset
    int value;     // integer, or pool offset of a string
    int isString;
};

struct FontRec {
    uint32_t id;      // LeanX id
    uint32_t hostId;  // local font of a HOST font, 0 for a font drawn through FreeType
    int refcnt;
    char *name;
    char *path;       // cache file (fonts drawn through FreeType)
    int flags;        // FONT_FACE, FONT_ENDED, FONT_DONT_KEEP
    GlyphRow *rows;   // firstRow .. lastRow
    char *pool;
    FT_Face face;
    FontInfoRec *info;
    FontProp *props;
    size_t glyphBytes;  // bitmap bytes of the glyphs held
    uint32_t mapped;  // the local id the resource database handed out, released with the font
    FontRec *next, *prev;  // every open font
};

// The FontIndex (NULL before fontInitCache) and the cache directory (NULL when none).
QrnHashTable *fontIndex(void);
const char *fontCacheDir(void);
size_t fontNameHash(const void *name);

// Start-up and end.
int fontInitCache(const char *userCacheDir);
int fontInitFTLibrary(void);
void fontDoneFTLibrary(void);
// FreeType's library, NULL when not running.
struct FT_LibraryRec_ *fontFTLibrary(void);
void fontFlushCache(int flag);
DynaBuf *fontListHostFonts(DynaBuf *list);
DynaBuf *fontListCachedFonts(DynaBuf *list);

// Requests (payload after the LeanX head).
int lxCreateFont(const uint8_t *p, int n);
int lxAddFontInfo(const uint8_t *p, int n);
int lxAddCharsInfo(const uint8_t *p, int n);
int lxOpenFont(const uint8_t *p, int n);
// Puts the font and text rows into the LeanX dispatch (done by fontInitCache).
void fontInstallRequests(void);

int fontCreateFont(uint32_t font, int firstRow, int lastRow, int flags, const char *name);
int fontOpenFont(uint32_t font, int firstRow, int lastRow, int position);
int fontOpenHostFont(uint32_t font, const char *name);
int fontAddCharsInfo(uint32_t font, int row, int firstCol, int lastCol, int flags,
                     size_t length, const uint8_t *data);
FontRec *fontLookup(uint32_t font);
int fontAlreadyReady(const FontRec *f);
int fontIsCachedFontbyID(uint32_t font);
// Name at a 1-based position from the most recent end (not moved), NULL when none.
const char *fontLookupHostFont(int position);
// Delete function of RT_FONT.
uint32_t CloseFont(void *font, uint32_t id);
