/*
 * Turns font requests into FontRec records, each backed by a font of the local X server or by a
 * FreeType face over a PCF file. A font sent glyph by glyph starts in fontCreateFont, gathers
 * metrics and bitmaps through lxAddFontInfo and fontAddCharsInfo, and on its last chunk is written
 * to the cache directory, indexed and opened. Records are found by id in the resource database and
 * are also chained on s_fonts. The index behind listing, creating and opening maps a name to
 * FONT_HOST or FONT_CACHED. fontInitCache has to come first, since it builds that index and
 * installs the request handlers.
 */
#include "extensions/font.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "dix/display.h"
#include "dix/leanx/dispatch.h"
#include "foundation/strutil.h"
#include "dix/qrnreq.h"
#include "dix/resource.h"
#include "extensions/pcf.h"
#include "extensions/text.h"
#include "foundation/buf.h"
#include "foundation/debug.h"
#include "foundation/files.h"
#include "foundation/pack.h"
#include "foundation/qrnhash.h"
#include "foundation/trace.h"
#include "link/xio.h"
#include "link/zjpeg.h"

static const char szCacheDirectory[] = ".cache-font";

static char *s_cacheDir;
static QrnHashTable *s_index;
static FT_Library s_library;
static FontRec *s_fonts;  // every open font, for the library's end and the flush

// The do-while makes the macro a single statement, so it can stand without braces in an if with an
// else.
#define FONT_ERROR(...)                     \
    do {                                    \
        if (__trace__ & TRACE_ERROR)        \
            _debug(__VA_ARGS__);            \
    } while (0)

QrnHashTable *fontIndex(void)
{
    return s_index;
}

const char *fontCacheDir(void)
{
    return s_cacheDir;
}

FT_Library fontFTLibrary(void)
{
    return s_library;
}

// Adds up the bytes as unsigned values, so names with the same letters collide: "ab" and "ba" both
// give 97 + 98 = 195, and only nameCompare tells them apart.
size_t fontNameHash(const void *name)
{
    size_t h = 0;
    for (const unsigned char *p = (const unsigned char *)name; *p; p++)
        h += *p;
    return h;
}

static int nameCompare(const void *stored, const void *key)
{
    return strcmp((const char *)stored, (const char *)key);
}

static void *nameDup(const void *key)
{
    return strdup((const char *)key);
}

static void nameFree(void *key)
{
    free(key);
}

// The .pcf files of the cache directory, gathered for trimCache. Each entry owns its path, and
// total is the sum of the sizes in bytes.
struct CacheFiles {
    struct Entry {
        char *path;
        long size;
        time_t written;
    } *at;
    size_t count, cap;
    size_t total;
};

// Returns 0 only when the array cannot grow. Files with another extension, and those whose size
// cannot be read, are passed over with 1.
static int cb_cache_file(const char *dir, const char *file, void *user)
{
    CacheFiles *c = (CacheFiles *)user;
    const char *dot = strrchr(file, '.');
    if (!dot || stricmp(dot + 1, "pcf") != 0)
        return 1;
    if (c->count == c->cap) {
        // Capacity starts at 64 and doubles, so 64 entries lead to 128. The old array stays valid
        // in c->at when realloc fails, and trimCache still frees it.
        size_t more = c->cap ? 2 * c->cap : 64;
        CacheFiles::Entry *e = (CacheFiles::Entry *)realloc(c->at, more * sizeof *e);
        if (!e)
            return 0;
        c->at = e;
        c->cap = more;
    }
    char *path = pathcat(dir, file);
    long size = path ? fileSize(path) : -1;
    if (size < 0) {
        free(path);
        return 1;
    }
    c->at[c->count++] = {path, size, fileModTime(path)};
    c->total += (size_t)size;
    return 1;
}

static int byWritten(const void *a, const void *b)
{
    // The times are compared rather than subtracted, because a time_t difference may not fit the
    // int that qsort expects.
    time_t x = ((const CacheFiles::Entry *)a)->written, y = ((const CacheFiles::Entry *)b)->written;
    return x < y ? -1 : x > y;
}

// The cache keeps at most FONT_CACHE_BYTES_MAX of font files: the least recently written go.
static void trimCache(const char *dir)
{
    CacheFiles c = {};
    dir_list(dir, 0, cb_cache_file, &c);
    if (c.total > FONT_CACHE_BYTES_MAX) {
        qsort(c.at, c.count, sizeof *c.at, byWritten);
        // Deletes from the oldest on and stops as soon as the total fits. Three files of 100 MiB
        // make 300 against the bound of 256, so one goes and 200 remain. A file that cannot be
        // deleted still counts, and the loop moves on to the next.
        for (size_t i = 0; i < c.count && c.total > FONT_CACHE_BYTES_MAX; i++)
            if (deleteFile(c.at[i].path)) {
                c.total -= (size_t)c.at[i].size;
                debugPrintL(DEBUG_FONT, "fontInitCache(): cache over its bound, removed %s\n", c.at[i].path);
            }
    }
    for (size_t i = 0; i < c.count; i++)
        free(c.at[i].path);
    free(c.at);
}

// Returns 1 only when both the directory and the index are usable. On 0 for a missing directory
// the request handlers are installed all the same, and fonts of the local server can still be
// listed and opened.
int fontInitCache(const char *userCacheDir)
{
    free(s_cacheDir);
    s_cacheDir = NULL;
    fontInstallRequests();
    // Emptied first: the last session's names must not stay when the directory fails.
    if (s_index) {
        qrnHashClean(s_index);
    } else {
        QrnHashConfig c = {nameCompare, nameDup, nameFree, fontNameHash, 0, 0, 0};
        s_index = qrnHashCreate(&c);
    }
    if (!userCacheDir)
        return 0;
    s_cacheDir = pathcat(userCacheDir, szCacheDirectory);
    if (!s_cacheDir || !dir_new(s_cacheDir, 0700)) {
        free(s_cacheDir);
        s_cacheDir = NULL;
        return 0;
    }
    trimCache(s_cacheDir);
    return s_index != NULL;
}

// May be called again: a running library answers 0 at once. On failure the pointer is put back to
// NULL, which the other functions take as "not running".
int fontInitFTLibrary(void)
{
    if (s_library)
        return 0;
    FT_Error e = FT_Init_FreeType(&s_library);
    if (e) {
        s_library = NULL;
        FONT_ERROR("fontInitFTLibrary(): error initializing ftypeEngine: %d\n", e);
        return FONT_BAD_ALLOC;
    }
    return 0;
}

void fontDoneFTLibrary(void)
{
    if (!s_library)
        return;
    // The library ends its faces: forget them, so later text answers BadFont.
    for (FontRec *f = s_fonts; f; f = f->next)
        if (f->face) {
            FT_Done_Face(f->face);
            // Clearing the pointer also keeps freeFont from ending the same face twice. FONT_FACE
            // stays set, so the font still counts as ready and takes no more chunks.
            f->face = NULL;
        }
    FT_Done_FreeType(s_library);
    s_library = NULL;
}

// Deletes only the files; records, paths and faces stay as they are, and CloseFont tries the
// deletion again for each font later.
void fontFlushCache(int flag)
{
    if (!flag)
        return;
    for (FontRec *f = s_fonts; f; f = f->next)
        if ((f->flags & FONT_DONT_KEEP) && f->path)
            deleteFile(f->path);
}

// ---- Listing ---------------------------------------------------------------------

static int cb_fc_list(const char *, const char *file, void *user)
{
    // The caller's pointer is passed by address, because bufAppend returns the buffer to use from
    // then on.
    DynaBuf **list = (DynaBuf **)user;
    const char *dot = strrchr(file, '.');
    // dot == file rules out a file called just ".pcf", which would give an empty font name.
    if (!dot || stricmp(dot + 1, "pcf") != 0 || dot == file)
        return 1;
    // The font name is the file name without its extension: "helv.pcf" gives n = 4 and "helv".
    size_t n = (size_t)(dot - file);
    if (n > FONT_NAME_MAX)
        return 1;
    char name[FONT_NAME_MAX + 1];
    memcpy(name, file, n);
    name[n] = 0;
    // A name already in the index is not listed twice. As fontListHostFonts enters the server's
    // names first, a server font hides a cached file of the same name.
    if (qrnHashGet(s_index, name)) {
        debugPrintL(DEBUG_FONT, "cb_fc_list(): Excluding cached font: %s\n", name);
        return 1;
    }
    *list = bufAppend(*list, name, n + 1);
    qrnHashPut(s_index, 0, name, (void *)(uintptr_t)FONT_CACHED);
    debugPrintL(DEBUG_FONT, "cb_fc_list(): Adding... cached font: %s\n", name);
    return 1;
}

DynaBuf *fontListCachedFonts(DynaBuf *list)
{
    if (s_cacheDir && s_index)
        dir_list(s_cacheDir, 0, cb_fc_list, &list);
    // An empty string closes the list of NUL-terminated names, as in "helv\0cour\0\0".
    return bufAppend(list, "", 1);
}

DynaBuf *fontListHostFonts(DynaBuf *list)
{
    uint8_t req[12];
    // The X11 ListFonts request: opcode 49, a length of 3 four-byte units, at most 65535 names,
    // and a pattern of one byte, "*", which matches every font.
    uint8_t *p = putCARD8(req, 49);
    p = putCARD8(p, 0);
    p = putCARD16(p, 3);
    p = putCARD16(p, 65535);
    p = putCARD16(p, 1);
    p = putCARD8(p, '*');
    putCARD8(p, 0);
    const uint8_t *rep = xio ? xioRoundTrip(xio, req, 12) : NULL;
    // Without a proper reply or an index the list goes back as it came, and the cached fonts are
    // not added either.
    if (!rep || rep[0] != 1 || !s_index)
        return list;
    size_t len = xio->priv && xio->priv->reply ? (size_t)xio->priv->reply->length : 32;
    PackReader r;
    prInit(&r, rep, len, 0);
    prSkip(&r, 8);
    int count = prCARD16(&r);
    // 8 bytes of head, 2 of count and these 22 make the 32 bytes after which the names start, each
    // led by a length byte.
    prSkip(&r, 22);
    int added = 0;
    for (int i = 0; i < count; i++) {
        int n = prCARD8(&r);
        const uint8_t *name = prBytes(&r, (size_t)n);
        if (r.failed)
            break;
        // The length is one byte, so the longest name has 255 characters and fits with its
        // terminator. The length passed to bufAppend includes that terminator.
        char text[256];
        memcpy(text, name, (size_t)n);
        text[n] = 0;
        list = bufAppend(list, text, (size_t)n + 1);
        qrnHashPut(s_index, 0, text, (void *)(uintptr_t)FONT_HOST);
        added++;
    }
    xdt.host_font_count = added;
    debugPrintL(DEBUG_FONT, "fontListHostFonts(): Added %d fonts, qrnHashCount()=%d\n", added,
                qrnHashCount(s_index));
    return fontListCachedFonts(list);
}

const char *fontLookupHostFont(int position)
{
    if (!s_index || position < 1)
        return NULL;
    QrnHashNode *n = s_index->head;
    // Position 1 is the head itself and position 3 follows lnext twice. Cached names count as well
    // as those of the server, and a position past the end gives NULL.
    for (int i = 1; n && i < position; i++)
        n = n->lnext;
    return n ? (const char *)n->key : NULL;
}

// ---- Records ---------------------------------------------------------------------

FontRec *fontLookup(uint32_t font)
{
    return (FontRec *)LookupIDByType(font, RT_FONT);
}

// A font is ready once it has a face or a local server id; fontAddCharsInfo and lxAddFontInfo then
// leave it unchanged.
int fontAlreadyReady(const FontRec *f)
{
    return (f->flags & FONT_FACE) || f->hostId != 0;
}

int fontIsCachedFontbyID(uint32_t font)
{
    FontRec *f = fontLookup(font);
    return f && (f->flags & FONT_FACE) ? 1 : 0;
}

static void linkFont(FontRec *f)
{
    f->prev = NULL;
    f->next = s_fonts;
    if (s_fonts)
        s_fonts->prev = f;
    s_fonts = f;
}

static void unlinkFont(FontRec *f)
{
    // A record whose registration was refused was never linked: its prev is NULL and it is not the
    // head, so the list is left untouched.
    if (f->prev)
        f->prev->next = f->next;
    else if (s_fonts == f)
        s_fonts = f->next;
    if (f->next)
        f->next->prev = f->prev;
    f->next = f->prev = NULL;
}

static void freeFont(FontRec *f)
{
    // The number of rows comes from info, so the glyphs must go before info is freed. Fonts of the
    // local server have neither rows nor info.
    if (f->rows && f->info) {
        int n = f->info->lastRow - f->info->firstRow + 1;
        for (int r = 0; r < n; r++)
            for (GlyphRec *g : f->rows[r].glyph)
                free(g);
    }
    // FT_Done_Face needs a running library. That holds here because fontDoneFTLibrary clears the
    // face of each linked font before it ends the library.
    if (f->face)
        FT_Done_Face(f->face);
    free(f->rows);
    free(f->pool);
    free(f->path);
    free(f->name);
    free(f->props);
    free(f->info);
    free(f);
}

// Cuts the name at FONT_NAME_MAX bytes and adds the terminator. The caller owns the copy, and NULL
// means out of memory.
static char *copyName(const char *name, size_t n)
{
    if (n > FONT_NAME_MAX)
        n = FONT_NAME_MAX;
    char *s = (char *)malloc(n + 1);
    if (s) {
        memcpy(s, name, n);
        s[n] = 0;
    }
    return s;
}

// Makes an empty record for rows firstRow to lastRow, registers it and links it. On failure it
// returns NULL and puts the X error into *error; on success refcnt is still 0 and the caller sets
// it.
static FontRec *_fontAllocPtr(uint32_t font, int firstRow, int lastRow, int *error)
{
    FontRec *f = (FontRec *)calloc(1, sizeof *f);
    FontInfoRec *fi = (FontInfoRec *)calloc(1, sizeof *fi);
    int rows = lastRow >= firstRow ? lastRow - firstRow + 1 : 0;
    GlyphRow *gr = rows ? (GlyphRow *)calloc((size_t)rows, sizeof *gr) : NULL;
    // One test covers all three allocations, since free ignores NULL.
    if (!f || !fi || (rows && !gr)) {
        free(f);
        free(fi);
        free(gr);
        *error = FONT_BAD_ALLOC;
        return NULL;
    }
    // info and rows are attached before AddResource, so that a refusal, which releases the record
    // through CloseFont, releases them as well.
    f->id = font;
    f->info = fi;
    f->rows = gr;
    fi->firstRow = (uint8_t)firstRow;
    // An empty range is stored with lastRow one below firstRow: rows 5 to 3 store lastRow 4. rows
    // is NULL then, which addChunk and freeFont test before they index it.
    fi->lastRow = (uint8_t)(rows ? lastRow : firstRow - 1);
    uint32_t mapped = AddResource(font, RT_FONT, f);
    if (!mapped) {
        *error = FONT_BAD_IDCHOICE;  // the refused registration released the record
        return NULL;
    }
    f->mapped = mapped;
    linkFont(f);
    debugPrintL(DEBUG_FONT, "_fontAllocPtr(): id=0x%x, firstRow=%d, lastRow=%d\n", font, firstRow,
                lastRow);
    *error = 0;
    return f;
}

uint32_t CloseFont(void *value, uint32_t id)
{
    FontRec *f = (FontRec *)value;
    if (!f)
        return 0;
    debugPrintL(DEBUG_FONT, "CloseFont(): id=0x%x, xid=0x%x, refcnt=%d\n", id, f->hostId, f->refcnt);
    // Runs as the resource's delete function: the record is no longer reachable, so it goes
    // whatever the count says.
    uint32_t mapped = f->mapped;
    if (f->hostId && qrnConnected())
        qrnSimple(46, f->hostId);  // CloseFont
    // The file is deleted before freeFont releases its path.
    if ((f->flags & FONT_DONT_KEEP) && f->path)
        deleteFile(f->path);
    debugPrintL(DEBUG_FONT, "_fontFreePtr(): id=0x%x, xid=0x%x, name=[%s]\n", id, f->hostId,
                f->name ? f->name : "");
    unlinkFont(f);
    freeFont(f);
    return mapped;
}

// Called by each function that makes a record, so that CloseFont is in place before AddResource
// could need it. Repeating it changes nothing.
static void registerFontType(void)
{
    DeleteFuncs[RT_FONT & RC_TYPEMASK] = CloseFont;
}

int fontOpenHostFont(uint32_t font, const char *name)
{
    registerFontType();
    if (!font)
        return FONT_BAD_IDCHOICE;  // id 0 registers nothing
    FontRec *f = fontLookup(font);
    // An id that is already open only gains a reference; no second request goes to the server.
    if (f) {
        f->refcnt++;
        debugPrintL(DEBUG_FONT, "fontOpenHostFont(): id=0x%x, xid=0x%x, name=[%s] already open\n",
                    font, f->hostId, name);
        return 0;
    }
    f = (FontRec *)calloc(1, sizeof *f);
    if (!f || !(f->name = copyName(name, strlen(name)))) {
        free(f);
        return FONT_BAD_ALLOC;
    }
    f->id = font;
    uint32_t hostId = AddResource(font, RT_FONT, f);
    if (!hostId)
        return FONT_BAD_IDCHOICE;  // the refused registration released the record
    // Set only after the registration succeeded. While hostId is 0, CloseFont sends nothing to the
    // server, so a refused record does not close a font that was never opened.
    f->hostId = f->mapped = hostId;
    linkFont(f);
    size_t n = strlen(f->name);
    XReq r;
    // The X11 OpenFont request, opcode 45: 12 fixed bytes for head, id, name length and padding,
    // then the name. It has no reply, so the 0 returned below does not prove that the server has
    // the font.
    xreqBegin(&r, 45, 0, 12 + n);
    xreqCARD32(&r, f->hostId);
    xreqCARD16(&r, (uint32_t)n);
    xreqCARD16(&r, 0);
    xreqBytes(&r, f->name, n);
    xreqSend(&r);
    f->refcnt = 1;
    debugPrintL(DEBUG_FONT, "fontOpenHostFont(): id=0x%x, xid=0x%x, name=[%s]\n", font, f->hostId,
                f->name);
    return 0;
}

struct FindFile {
    const char *name;
    size_t length;
    char *found;
};

static int cb_find(const char *dir, const char *file, void *user)
{
    FindFile *ff = (FindFile *)user;
    // The first match is kept. For "helv" the file "helv.PCF" matches, but "helv2.pcf" has no dot
    // after the name and "helv.b.pcf" has the wrong extension.
    if (!ff->found && strncmp(file, ff->name, ff->length) == 0 && file[ff->length] == '.' &&
        stricmp(file + ff->length + 1, "pcf") == 0)
        ff->found = pathcat(dir, file);
    return 1;
}

// The cache file of a listed name: name.pcf, or the file whose extension is "pcf" in another
// case, as the listing found it.
static char *cachedFontPath(const char *name)
{
    // When no file is found the plain path is returned, so opening it fails and the error message
    // can name it. The caller frees the result.
    char *path = _fontCachePath(name);
    if (!path || fileExists(path))
        return path;
    FindFile ff = {name, strlen(name), NULL};
    dir_list(s_cacheDir, 0, cb_find, &ff);
    if (!ff.found)
        return path;
    free(path);
    return ff.found;
}

static int _loadCachedFont(uint32_t font, int firstRow, int lastRow, const char *name)
{
    registerFontType();
    int error;
    FontRec *f = _fontAllocPtr(font, firstRow, lastRow, &error);
    if (!f)
        return error;
    f->name = copyName(name, strlen(name));
    f->path = f->name ? cachedFontPath(f->name) : NULL;
    // Starts as an error, so a missing path or library takes the same way out as a face that
    // FreeType cannot open.
    FT_Error e = 1;
    if (f->path && s_library)
        e = FT_New_Face(s_library, f->path, 0, &f->face);
    if (e) {
        FONT_ERROR("FreeType: couldn't open face %s(%s): %d\n", f->path ? f->path : "", name, e);
        f->face = NULL;
        // The record itself stays registered and linked and is released by CloseFont later; only
        // its name and path go here.
        free(f->name);
        free(f->path);
        f->name = f->path = NULL;
        return FONT_BAD_FONT;
    }
    f->flags |= FONT_FACE;
    f->refcnt++;
    debugPrintL(DEBUG_FONT, "_loadCachedFont(): id=0x%x, name=[%s], refcnt=%d\n", font, name,
                f->refcnt);
    return 0;
}

// A name in the index needs no glyphs from the proxy: it opens from the cache file or on the local
// server. Any other name gets an empty record that waits for its chunks and enters the index
// through indexCompleted.
int fontCreateFont(uint32_t font, int firstRow, int lastRow, int flags, const char *name)
{
    registerFontType();
    if (fontLookup(font)) {
        debugPrintL(DEBUG_FONT, "fontCreateFont(): called for the font(0x%x) already open\n", font);
        return 0;
    }
    void *kind = s_index ? qrnHashGet(s_index, name) : NULL;
    if (kind)
        qrnHashTouch(s_index, INT_MAX);  // the index order is the proxy's: moved whatever follows
    if (!font)
        return FONT_BAD_IDCHOICE;  // id 0 registers nothing
    if (kind) {
        if ((uintptr_t)kind == FONT_CACHED) {
            debugPrintL(DEBUG_FONT, "fontCreateFont() fontID=%d, name=%s found from font cache (CACHED)\n",
                        font, name);
            return _loadCachedFont(font, firstRow, lastRow, name);
        }
        debugPrintL(DEBUG_FONT, "fontCreateFont() fontID=%d, name=%s found from font cache (HOST)\n",
                    font, name);
        return fontOpenHostFont(font, name);
    }
    int error;
    FontRec *f = _fontAllocPtr(font, firstRow, lastRow, &error);
    if (!f)
        return error;
    f->name = copyName(name, strlen(name));
    // Only this one bit is taken from the caller's flags, so a request cannot set FONT_FACE or
    // FONT_ENDED.
    f->flags = (flags & FONT_DONT_KEEP) ? FONT_DONT_KEEP : 0;
    f->refcnt = 1;
    debugPrintL(DEBUG_FONT, "fontCreateFont() fontID=%d, firstRow=%d, lastRow=%d, flags=0x%x, name=%s\n",
                font, firstRow, lastRow, flags, name);
    return f->name ? 0 : FONT_BAD_ALLOC;
}

// position counts from 0 here. The entry found decides whether the font opens on the local server
// or from its cache file.
int fontOpenFont(uint32_t font, int firstRow, int lastRow, int position)
{
    registerFontType();
    void *kind = s_index ? qrnHashGetByIndex(s_index, position) : NULL;
    if (!kind)
        return FONT_BAD_FONT;
    qrnHashTouch(s_index, INT_MAX);  // the index order is the proxy's: moved whatever follows
    if (!font)
        return FONT_BAD_IDCHOICE;  // id 0 registers nothing
    char name[FONT_NAME_MAX + 1];
    snprintf(name, sizeof name, "%s", (const char *)qrnHashGetKey(s_index));
    if ((uintptr_t)kind == FONT_HOST)
        return fontOpenHostFont(font, name);
    if (fontLookup(font))
        return 0;
    int err = _loadCachedFont(font, firstRow, lastRow, name);
    debugPrintL(DEBUG_FONT, "fontOpenCachedFont(): id=0x%x: name=[%s], err=%d\n", font, name, err);
    return err;
}

// ---- Glyphs ----------------------------------------------------------------------

static size_t wireRowBytes(const FontMetrics &m)
{
    int w = m.right - m.left;
    return w > 0 ? (size_t)(w + 7) / 8 : 0;
}

static size_t glyphHeight(const FontMetrics &m)
{
    int h = m.ascent + m.descent;
    return h > 0 ? (size_t)h : 0;
}

// Bytes of one row as stored, padded to 2 bytes: 17 pixels take (17 + 15) / 16 * 2 = 4, against 3
// as sent.
static size_t paddedRowBytes(const FontMetrics &m)
{
    int w = m.right - m.left;
    return w > 0 ? (size_t)((w + 15) / 16) * 2 : 0;
}

// Both forms hold the same five values in the same order, in 5 bytes when small and in 10
// otherwise.
static FontMetrics readMetrics(PackReader *r, int small)
{
    FontMetrics m;
    if (small) {
        m.left = unpackINT8(r);
        m.right = unpackINT8(r);
        m.width = unpackINT8(r);
        m.ascent = unpackINT8(r);
        m.descent = unpackINT8(r);
    } else {
        m.left = unpackINT16(r);
        m.right = unpackINT16(r);
        m.width = unpackINT16(r);
        m.ascent = unpackINT16(r);
        m.descent = unpackINT16(r);
    }
    return m;
}

// The proxy enters every font whose last chunk it sent, whatever became of it here: the name
// takes its place (an OpenFont of it then answers BadFont when no file was written).
static void indexCompleted(FontRec *f)
{
    // Set for every completed font, while the index entry is left out for FONT_DONT_KEEP.
    f->flags |= FONT_ENDED;
    if (!(f->flags & FONT_DONT_KEEP) && s_index && f->name)
        qrnHashPut(s_index, 1, f->name, (void *)(uintptr_t)FONT_CACHED);
}

static int addChunk(FontRec *f, int row, int firstCol, int lastCol, int flags, size_t length,
                    const uint8_t *data);

int fontAddCharsInfo(uint32_t font, int row, int firstCol, int lastCol, int flags, size_t length,
                     const uint8_t *data)
{
    FontRec *f = fontLookup(font);
    if (!f)
        return FONT_BAD_FONT;
    if (fontAlreadyReady(f) || (f->flags & FONT_ENDED)) {
        debugPrintL(DEBUG_FONT, "fontAddCharsInfo(): font 0x%x already complete\n", font);
        return 0;
    }
    int rc = addChunk(f, row, firstCol, lastCol, flags, length, data);
    // addChunk has already entered the font when writing or opening its file failed. FONT_ENDED
    // shows that and prevents a second entry.
    if (rc && (flags & 0x80) && !(f->flags & FONT_ENDED))
        indexCompleted(f);  // a refused last chunk ends the font all the same
    return rc;
}

// Checks the whole chunk and builds its glyphs before it changes the font, so a chunk refused on
// the way leaves the earlier glyphs as they were. Columns must lie in 0 to 255, which holds for
// lxAddCharsInfo because it reads them as single bytes.
static int addChunk(FontRec *f, int row, int firstCol, int lastCol, int flags, size_t length,
                    const uint8_t *data)
{
    FontInfoRec *fi = f->info;
    if (!fi || !f->rows || row < fi->firstRow || row > fi->lastRow)
        return FONT_BAD_VALUE;
    // Flags 0x86, for example, mean the last chunk (0x80), compression 1 (bits 2 and 3) and small
    // metrics (0x02). Three columns then start with 3 * 5 = 15 bytes of metrics.
    int compression = (flags >> 2) & 3;
    if (compression >= 2)
        return FONT_BAD_MATCH;
    if (lastCol < firstCol)
        return FONT_BAD_VALUE;
    int shared = (flags & 0x10) != 0, small = !shared && (flags & 0x02);
    int count = lastCol - firstCol + 1;
    // Shared metrics are sent once, in 10 bytes, however many columns the chunk has.
    size_t metricBytes = shared ? 10 : (size_t)count * (small ? 5 : 10);
    if (length < metricBytes)
        return FONT_BAD_LENGTH;

    FontMetrics ms[256];
    PackReader r;
    prInit(&r, data, metricBytes, 0);
    FontMetrics sharedM = {};
    if (shared)
        sharedM = readMetrics(&r, 0);
    // need counts the bitmap bytes as sent, stored the same rows with their padding in memory.
    size_t need = 0, stored = 0;
    for (int i = 0; i < count; i++) {
        ms[i] = shared ? sharedM : readMetrics(&r, small);
        // With at most 512 bytes a row, 4096 rows and 256 glyphs, the sums stay within 2^29 and
        // cannot overflow.
        if (wireRowBytes(ms[i]) > FONT_GLYPH_SIDE_MAX / 8 || glyphHeight(ms[i]) > FONT_GLYPH_SIDE_MAX)
            return FONT_BAD_VALUE;
        need += wireRowBytes(ms[i]) * glyphHeight(ms[i]);
        stored += paddedRowBytes(ms[i]) * glyphHeight(ms[i]);
    }
    if (r.failed)
        return FONT_BAD_LENGTH;
    // The font's bitmaps stay within their bound, the glyphs this chunk replaces given back.
    GlyphRow *gr = &f->rows[row - fi->firstRow];
    size_t held = f->glyphBytes;
    for (int i = 0; i < count; i++)
        if (gr->glyph[firstCol + i])
            held -= paddedRowBytes(gr->glyph[firstCol + i]->m) * glyphHeight(gr->glyph[firstCol + i]->m);
    // held never exceeds the bound, since each accepted chunk passed this test, so the subtraction
    // cannot wrap.
    if (stored > FONT_GLYPH_BYTES_MAX - held)
        return FONT_BAD_ALLOC;

    const uint8_t *bits = data + metricBytes;
    size_t bitsLen = length - metricBytes;
    DynaBuf *inflated = NULL;
    // The claim is weighed against the data received: 1032000 bytes of bitmaps need at least 999
    // compressed bytes to get past the ratio test.
    if (compression == 1) {
        // Glyphs without pixels may come with no data at all. Data sent for them is refused,
        // because inflated stays NULL.
        if (need == 0 && bitsLen == 0) {
            // nothing to inflate
        } else {
            // zlib expands at most 1032:1: a larger claim is refused before any room is made.
            if (need > (size_t)QRN_UNZIP_CEILING || need / 1032 > bitsLen + 1)
                return FONT_BAD_VALUE;
            inflated = need ? qrnUnzipLimit(bits, bitsLen, need, need) : NULL;
            if (!inflated || (size_t)inflated->length != need) {
                if (inflated)
                    qrnZipDone(inflated);
                return FONT_BAD_VALUE;
            }
            // bits now points into the inflated buffer, which therefore has to live until the rows
            // are copied.
            bits = inflated->data;
            bitsLen = need;
        }
    }
    if (bitsLen != need) {
        if (inflated)
            qrnZipDone(inflated);
        return FONT_BAD_LENGTH;
    }

    // The new glyphs are collected here first, so running out of memory halfway frees them and
    // leaves the font unchanged.
    GlyphRec *made[256] = {};
    const uint8_t *src = bits;
    for (int i = 0; i < count; i++) {
        size_t wb = wireRowBytes(ms[i]), pb = paddedRowBytes(ms[i]), h = glyphHeight(ms[i]);
        // Record and bitmap share one block, so a single free releases both, and calloc leaves the
        // padding bytes zero.
        GlyphRec *g = (GlyphRec *)calloc(1, sizeof *g + pb * h);
        if (!g) {
            for (int j = 0; j < i; j++)
                free(made[j]);
            if (inflated)
                qrnZipDone(inflated);
            return FONT_BAD_ALLOC;
        }
        g->m = ms[i];
        // Row 1, column 0x41 gives 0x141.
        g->code = (uint32_t)row << 8 | (uint32_t)(firstCol + i);
        g->bits = (uint8_t *)(g + 1);
        // Rows are spread from wb to pb bytes: at 17 pixels, row 2 is read at offset 6 and written
        // at offset 8.
        for (size_t y = 0; y < h; y++)
            memcpy(g->bits + y * pb, src + y * wb, wb);
        src += wb * h;
        made[i] = g;
    }
    if (inflated)
        qrnZipDone(inflated);

    // The flag and the shared metrics follow the most recent chunk.
    fi->flags &= (uint8_t)~FONTINFO_SHARED_METRICS;
    if (shared) {
        fi->flags |= FONTINFO_SHARED_METRICS;
        fi->shared = sharedM;
    }
    for (int i = 0; i < count; i++) {
        // A column may be sent again; the new glyph replaces the old one, whose bytes were already
        // taken off held.
        free(gr->glyph[firstCol + i]);
        gr->glyph[firstCol + i] = made[i];
    }
    f->glyphBytes = held + stored;
    debugPrintL(DEBUG_FONT,
                shared ? "AddCharsInfoT(): row=0x%x, cols=0x%x-0x%x\n"
                       : small ? "AddCharsInfo8(): row=0x%x, cols=0x%x-0x%x\n"
                               : "AddCharsInfo16(): row=0x%x, cols=0x%x-0x%x\n",
                row, firstCol, lastCol);
    gr->arrived = 1;
    if (!(flags & 0x80))
        return 0;

    // The last chunk: complete, write, announce, open.
    fi->flags &= (uint8_t)~0x01;
    makeFont(f);
    free(f->path);
    f->path = f->name ? _fontCachePath(f->name) : NULL;
    int rc = f->path && f->pool ? pcfWriteFont(f) : FONT_BAD_NAME;
    indexCompleted(f);
    if (rc) {
        FONT_ERROR("Can not create font cache: %s \n", f->name ? f->name : "");
        // With the path gone, neither fontFlushCache nor CloseFont tries to delete a file for this
        // font.
        free(f->path);
        f->path = NULL;
        return FONT_BAD_ALLOC;
    }
    if (!(f->flags & FONT_DONT_KEEP) && s_index)
        debugPrintL(DEBUG_FONT, "fontAddCharsInfo(): Font cached: %s %s\n", f->path, f->name);
    f->flags |= FONT_FACE;
    FT_Error e = s_library ? FT_New_Face(s_library, f->path, 0, &f->face) : 1;
    if (e) {
        f->face = NULL;
        FONT_ERROR("fontAddCharsInfo(): cannot open face %s(%s): ftrc=%d\n", f->path, f->name, e);
        return FONT_BAD_FONT;
    }
    return 0;
}

// ---- Requests ----------------------------------------------------------------------

int lxCreateFont(const uint8_t *p, int n)
{
    if (n < 7)
        return FONT_BAD_LENGTH;
    PackReader r;
    prInit(&r, p, (size_t)n, 0);
    uint32_t font = unpackCARD32(&r);
    int firstRow = unpackCARD8(&r), lastRow = unpackCARD8(&r), flags = unpackCARD8(&r);
    // After 4 bytes of id and 3 of rows and flags, the rest is the name, with no terminator: a
    // payload of 13 bytes has a name of 6.
    size_t len = prLeft(&r);
    const uint8_t *name = prBytes(&r, len);
    if (fontLookup(font))
        return 0;
    if (len > FONT_NAME_MAX)
        len = FONT_NAME_MAX;
    if (len == 0 || memchr(name, 0, len))
        return FONT_BAD_VALUE;  // never a file name, nor a name the local server lists
    char text[FONT_NAME_MAX + 1];
    memcpy(text, name, len);
    text[len] = 0;
    return fontCreateFont(font, firstRow, lastRow, flags, text);
}

int lxAddFontInfo(const uint8_t *p, int n)
{
    // 4 bytes of id, 2 of columns, 2 of default character, 4 of ascent and descent, and two sets
    // of metrics of 10 bytes each make 32.
    if (n < 32)
        return FONT_BAD_LENGTH;
    PackReader r;
    prInit(&r, p, (size_t)n, 0);
    uint32_t font = unpackCARD32(&r);
    FontRec *f = fontLookup(font);
    if (!f)
        return FONT_BAD_FONT;
    // Metrics that come too late are ignored without an error; records of local server fonts have
    // no info to fill.
    if (fontAlreadyReady(f) || (f->flags & FONT_ENDED) || !f->info)
        return 0;
    FontInfoRec *fi = f->info;
    fi->firstCol = unpackCARD8(&r);
    fi->lastCol = unpackCARD8(&r);
    fi->defaultChar = unpackCARD16(&r);
    fi->ascent = unpackINT16(&r);
    fi->descent = unpackINT16(&r);
    fi->maxBounds = readMetrics(&r, 0);
    fi->minBounds = readMetrics(&r, 0);
    return r.failed ? FONT_BAD_LENGTH : 0;
}

int lxAddCharsInfo(const uint8_t *p, int n)
{
    if (n < 8)
        return FONT_BAD_LENGTH;
    PackReader r;
    prInit(&r, p, (size_t)n, 0);
    uint32_t font = unpackCARD32(&r);
    int row = unpackCARD8(&r), c1 = unpackCARD8(&r), c2 = unpackCARD8(&r), flags = unpackCARD8(&r);
    // What follows the 8 bytes of head goes on unread: the metrics, then the bitmaps.
    return fontAddCharsInfo(font, row, c1, c2, flags, (size_t)n - 8, p + 8);
}

int lxOpenFont(const uint8_t *p, int n)
{
    if (n < 8)
        return FONT_BAD_LENGTH;
    PackReader r;
    prInit(&r, p, (size_t)n, 0);
    uint32_t font = unpackCARD32(&r);
    int firstRow = unpackCARD8(&r), lastRow = unpackCARD8(&r);
    int position = unpackCARD16(&r);
    // An id already in use is answered here, before the index is consulted, so the index order
    // stays as it is.
    if (fontLookup(font))
        return 0;
    // Positions in the request count from 1 and those of fontOpenFont from 0, so 1 becomes 0.
    return fontOpenFont(font, firstRow, lastRow, position - 1);
}

// The last number of the first four rows is the payload length that each handler also tests for
// itself; keep the two in step.
void fontInstallRequests(void)
{
    registerFontType();
    lxInstallHandler(80, lxCreateFont, 7);
    lxInstallHandler(81, lxAddFontInfo, 32);
    lxInstallHandler(82, lxAddCharsInfo, 8);
    lxInstallHandler(83, lxOpenFont, 8);
    lxInstallHandler(84, lxDrawText, 13);
}
