/*
 * Translates LeanX requests between plain bytes and a compact bit form in which recently used
 * values are sent as short cache positions. To decode, sdcLX reads an opcode, looks it up in the
 * schema and lets runOps or a special decoder walk the fields; _unpack then reads the bits,
 * updates a cache and emits bytes. Encoding uses _pack and sdcRawCopy on a stream created with
 * pack set. Both ends must visit the same fields with the same caches in the same order, or their
 * cache positions drift apart. End and error marks stay in the stream until sdcStreamRewind, and
 * the loops test them through running.
 */
#include "link/sdc.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// ---- Caches -------------------------------------------------------------------

SdcCache *cacheNew(const char *name, int width, int capacity) {
    // Any smaller request, including the 0 that sdcStreamNew passes, is raised to the minimum.
    // Both ends need the same capacity, because it decides when old entries fall out.
    if (capacity < SDC_MIN_CAPACITY) capacity = SDC_MIN_CAPACITY;
    // Header and entries share one zeroed block, so the entries follow the struct directly and a
    // single free releases both. The name is kept as a pointer and must outlive the cache.
    SdcCache *c = (SdcCache *)calloc(1, sizeof(SdcCache) + (size_t)capacity * sizeof(uint32_t));
    if (!c) return NULL;
    c->name = name;
    c->width = width;
    c->capacity = capacity;
    c->entries = (uint32_t *)(c + 1);
    return c;
}

void cacheDelete(SdcCache *c) { free(c); }

// Returns the cache to its state after cacheNew, counters included, so the statistics cover the
// time since the last reset.
void cacheReset(SdcCache *c) {
    c->used = 0;
    c->misses = 0;
    memset(c->hits, 0, sizeof c->hits);
    // Zeroing matters because unfilled entries can be read: cacheGet does not compare its position
    // with the used count, and a miss in cacheIndex can raise that count past the last stored
    // value. Both ends must then see 0.
    memset(c->entries, 0, (size_t)c->capacity * sizeof(uint32_t));
}

// The entry at p moves to p/2; those between shift up one place.
static inline void promote(SdcCache *c, int p) {
    uint32_t v = c->entries[p];
    // With p = 5, half is 2: entries 2 to 4 move to 3 to 5 and the old entry 5 lands at 2. A value
    // thus needs several hits to reach the front, where codes are shortest.
    int half = p / 2;
    memmove(c->entries + half + 1, c->entries + half, (size_t)(p - half) * sizeof(uint32_t));
    c->entries[half] = v;
}

// Decoder's counterpart of a hit in cacheIndex: it returns the value at p and applies the same
// promotion, which keeps the two caches alike. A position outside the capacity yields 0 and
// changes nothing. The hit counters are left alone.
uint32_t cacheGet(SdcCache *c, int p) {
    if (p < 0 || p >= c->capacity) return 0;
    uint32_t v = c->entries[p];
    if (p > 0) promote(c, p);
    return v;
}

// Returns the position the value had before its promotion, which is the one the decoder will look
// up, or -1 after inserting a missing value. _pack calls it for each cached field and _unpack
// after each complete literal.
int cacheIndex(SdcCache *c, uint32_t value) {
    // Searching from the front finds the lowest matching position, which has the shortest code.
    for (int p = 0; p < c->used; p++) {
        if (c->entries[p] == value) {
            // The tally covers positions 0 to 7; deeper hits are still promoted and returned.
            if (p < 8) c->hits[p]++;
            if (p > 0) promote(c, p);
            return p;
        }
    }
    // The insertion point comes from the count before this miss, so the order matters: n is saved
    // first, then the used count grows until it reaches the capacity.
    int n = c->used;
    c->misses++;
    if (n < c->capacity) c->used = n + 1;
    // The entry at n-1 is dropped even when the used count grows.
    int half = n / 2;
    // With n = 3, half is 1: entry 1 moves to 2, the old entry 2 is lost and the new value goes to
    // 1. With n below 2 nothing moves and entry 0 is overwritten. The decoder repeats exactly
    // this, so a change here alters the wire format.
    if (n >= 2)
        memmove(c->entries + half + 1, c->entries + half, (size_t)(n - 1 - half) * sizeof(uint32_t));
    c->entries[half] = value;
    return -1;
}

// ---- Stream -------------------------------------------------------------------

static const struct {
    // Rows are picked up by index in sdcStreamNew, while the code addresses caches as C_
    // constants, so the row order must match the order of those constants. In this file the width
    // serves the statistics; the width put on the wire comes from the field lists.
    const char *name;
    int width;
} cacheTable[SDC_CACHE_COUNT] = {
    {"atom", 32}, {"byte", 8}, {"ci", 32}, {"client", 8}, {"clipboardCount", 16}, {"cmap", 32},
    {"cursor", 32}, {"drawable", 32}, {"drawing_a1", 16}, {"drawing_a2", 16},
    {"drawing_bitplane", 32}, {"drawing_count", 16}, {"drawing_depth", 8}, {"drawing_height", 16},
    {"drawing_width", 16}, {"drawing_x", 16}, {"drawing_y", 16}, {"f_ascent", 16}, {"f_cflag", 8},
    {"f_col1", 8}, {"f_col2", 8}, {"f_descent", 16}, {"f_flags", 8}, {"f_index", 16},
    {"f_nsize", 8}, {"f_row", 8}, {"f_row1", 8}, {"f_row2", 8}, {"font", 32}, {"gc", 32},
    {"hot_x", 16}, {"hot_y", 16}, {"manipulate", 8}, {"masklxgc", 32}, {"masklxwa", 32},
    {"masklxwc", 32}, {"maxbounds_ascent", 16}, {"maxbounds_descent", 16}, {"maxbounds_left", 16},
    {"maxbounds_right", 16}, {"maxbounds_width", 16}, {"minbounds_ascent", 16},
    {"minbounds_descent", 16}, {"minbounds_left", 16}, {"minbounds_right", 16},
    {"minbounds_width", 16}, {"pixel", 32}, {"pixmap", 32}, {"pointer_x", 16}, {"pointer_y", 16},
    {"propCount", 16}, {"rgb_b", 8}, {"rgb_e", 8}, {"rgb_g", 8}, {"rgb_r", 8}, {"rgb_s", 8},
    {"rop", 8}, {"selectCount", 16}, {"text", 8}, {"textCount", 16}, {"lxgc_bitmap", 32},
    {"lxgc_bsclip_nrect", 16}, {"lxgc_bsclip_x", 16}, {"lxgc_bsclip_y", 16},
    {"lxgc_clip_nrect", 16}, {"lxgc_clip_x", 16}, {"lxgc_clip_y", 16}, {"lxgc_dash_offset", 16},
    {"lxgc_font", 32}, {"lxgc_gc_tile_ppix", 32}, {"lxgc_gcop", 8}, {"lxgc_line_width", 16},
    {"lxgc_org_x", 16}, {"lxgc_org_y", 16}, {"lxgc_pixel", 32}, {"lxgc_pixmap", 32},
    {"lxgc_planemask", 32}, {"lxreq", 8}, {"lxwa_cmap", 32}, {"lxwa_cursor", 32},
    {"lxwa_event", 32}, {"lxwa_gravity", 8}, {"lxwa_npropagaet", 32}, {"lxwa_pixel", 32},
    {"lxwa_pixmap", 32}, {"lxwa_planemask", 32}, {"lxwc_bw", 16}, {"lxwc_depth", 8},
    {"lxwc_height", 16}, {"lxwc_width", 16}, {"lxwc_window", 32}, {"lxwc_x", 16}, {"lxwc_y", 16},
    {"visual", 8}, {"window", 32},
};

// Builds one direction of the codec. The owner is handed to both sub-streams and later to the done
// and onRequest callbacks. Returns NULL if any allocation fails, after releasing what was made.
SdcStream *sdcStreamNew(int pack, StreamCallback input, StreamCallback output, void *owner) {
    SdcStream *s = (SdcStream *)calloc(1, sizeof(SdcStream));
    if (!s) return NULL;
    s->owner = owner;
    s->pack = pack ? 1 : 0;
    // Decoding: bits in, bytes out; encoding: bytes in, bits out.
    s->bits = BitstreamNew(pack ? output : input, owner);
    s->data = DatastreamNew(0, pack ? input : output, owner);
    int ok = s->bits && s->data;
    // The loop stops at the first cache that cannot be allocated. The later pointers are still
    // NULL from calloc, and cacheDelete can take them because free ignores NULL.
    for (int i = 0; ok && i < SDC_CACHE_COUNT; i++)
        ok = (s->caches[i] = cacheNew(cacheTable[i].name, cacheTable[i].width, 0)) != NULL;
    if (!ok) {
        sdcStreamDelete(s);
        return NULL;
    }
    return s;
}

void sdcStreamDelete(SdcStream *s) {
    if (!s) return;
    for (int i = 0; i < SDC_CACHE_COUNT; i++) cacheDelete(s->caches[i]);
    BitstreamDelete(s->bits);
    DatastreamDelete(s->data);
    free(s);
}

// Clears positions, end and error marks and the output count but keeps the caches, so the next run
// of data still profits from earlier values. The peer must keep its caches too.
void sdcStreamRewind(SdcStream *s) {
    if (!s) return;
    bsReset(s->bits);
    dsReset(s->data);
    s->end = s->error = 0;
    s->written = 0;
}

// Also forgets the cached values. Both ends have to do this at the same point in the data, or the
// next position code would name different values.
void sdcStreamReset(SdcStream *s) {
    if (!s) return;
    for (int i = 0; i < SDC_CACHE_COUNT; i++) cacheReset(s->caches[i]);
    sdcStreamRewind(s);
}

// Pushes out what the output side still holds: bits when encoding, bytes when decoding. The done
// callback runs after a successful flush and is skipped on failure.
int sdcFlush(SdcStream *s) {
    if (!s) return 0;
    int ok = s->pack ? bsPutFlush(s->bits) : dsFlush(s->data);
    if (ok && s->done) s->done(s->owner);
    return ok;
}

static inline int running(const SdcStream *s) { return !s->end && !s->error; }

// Carries the bit reader's end and error marks over to the stream, where running and sdcLX look
// for them. Both may be set at once.
static inline void noteInputEnd(SdcStream *s) {
    if (s->bits->end) s->end = 1;
    if (s->bits->error) s->error = s->bits->error;
}

enum { SDC_OUTPUT_REFUSED = -2 };

// Writes one decoded value at its plain width and advances the output count, on which the offsets
// in a request note are based.
static inline void emit(SdcStream *s, uint32_t v, int width) {
    int ok = width == 8 ? dsPut8(s->data, v) : width == 16 ? dsPut16(s->data, v) : dsPut32(s->data, v);
    // A distinct code tells a sink that would not take the bytes from malformed input, which sets
    // 1.
    if (!ok) s->error = SDC_OUTPUT_REFUSED;
    s->written += (uint64_t)(width / 8);
}

// Assembles a value from its least significant bit up, the order in which _pack writes it. Reading
// zero bits gives 0, which is how a field absent from the bit form gets its value.
static inline uint32_t literal(Bitstream *bs, int bits) {
    uint32_t v = 0;
    for (int i = 0; i < bits; i++) v |= (uint32_t)bsGetBit(bs) << i;
    return v;
}

// Decodes one field and emits it in width bits. A literal may have fewer bits than the width and
// is then zero-extended: 4 bits 0101 with width 8 emit the byte 10. A failure also returns 0, so
// callers must test running before relying on the result.
uint32_t _unpack(SdcStream *s, int width, int bits, SdcCache *cache) {
    if ((width != 8 && width != 16 && width != 32) || bits < 0 || bits > 32) {
        s->error = 1;
        return 0;
    }
    Bitstream *bs = s->bits;
    uint32_t v;
    if (!cache) {
        v = literal(bs, bits);
    } else {
        // k zeros before a one: 0-2 position k, 3 a literal, 4+ position k-1.
        int k = 0;
        for (;;) {
            int bit = bsGetBit(bs);
            // Tested before the bit itself, since a bit fetched past the end is not data. It also
            // ends the loop when the input stops without a closing one.
            if (bs->end || bs->error) break;
            if (bit) break;
            k++;
        }
        if (bs->end || bs->error) {
            noteInputEnd(s);
            return 0;
        }
        if (k == 3) {
            v = literal(bs, bits);
            // A truncated literal must not enter the cache. A complete one is inserted as _pack
            // did on its miss, so later positions agree.
            if (!(bs->end || bs->error)) cacheIndex(cache, v);
        } else {
            // Four zeros and a one give k = 4, hence position 3, because three zeros are reserved
            // for the literal. cacheGet then moves that entry to position 1.
            v = cacheGet(cache, k < 3 ? k : k - 1);
        }
    }
    if (bs->end || bs->error) {
        noteInputEnd(s);
        return 0;
    }
    emit(s, v, width);
    return v;
}

// Encodes one field: takes width bits from the byte input and writes either a cache position or a
// literal. The cache decision mirrors _unpack step by step, and the value is returned so the
// caller can steer by counts and masks.
uint32_t _pack(SdcStream *s, int width, int bits, SdcCache *cache) {
    if ((width != 8 && width != 16 && width != 32) || bits < 0 || bits > 32) {
        s->error = 1;
        return 0;
    }
    Datastream *ds = s->data;
    uint32_t v = width == 8 ? dsGet8(ds) : width == 16 ? dsGet16(ds) : dsGet32(ds);
    if (ds->end || ds->error) {
        s->end = ds->end;
        s->error = ds->error;
        return 0;
    }
    Bitstream *bs = s->bits;
    int p = cache ? cacheIndex(cache, v) : -1;
    if (cache && p >= 0) {
        // Positions from 3 up skip the code for a miss: position 2 is written as 001, position 3
        // as 00001.
        int zeros = p <= 2 ? p : p + 1;
        for (int i = 0; i < zeros; i++) bsPutBit(bs, 0);
        bsPutBit(bs, 1);
        return v;
    }
    // The prefix 0001 announces a literal. Fields without a cache have no prefix, so both ends
    // must agree on whether a field is cached.
    if (cache) {
        bsPutBit(bs, 0);
        bsPutBit(bs, 0);
        bsPutBit(bs, 0);
        bsPutBit(bs, 1);
    }
    for (int i = 0; i < bits; i++) bsPutBit(bs, (v >> i) & 1);
    return v;
}

// Moves n bytes without consulting any cache, in the direction given by pack. Returns 1 once all n
// are through; the output count then grows by n when decoding.
int sdcRawCopy(SdcStream *s, uint64_t n) {
    if (!s->pack) {
        if (bsCopyBytes(s->bits, s->data, n)) {
            s->written += n;
            return 1;
        }
        noteInputEnd(s);
        // If the bit input neither ended nor failed, the byte output must have stopped the copy,
        // so that is recorded as the error.
        if (running(s)) s->error = SDC_OUTPUT_REFUSED;
        return 0;
    }
    for (uint64_t i = 0; i < n; i++) {
        uint8_t b;
        if (!dsRead(s->data, &b, 1)) {
            s->end = s->data->end;
            s->error = s->data->error;
            return 0;
        }
        if (!bsPutByte(s->bits, b)) return 0;
    }
    return 1;
}

// ---- Schema -------------------------------------------------------------------

enum { OP_F, OP_N, OP_COUNT, OP_REP, OP_RAW };

// One step of a field list. OP_F passes a field through; OP_N also keeps its value as n; OP_COUNT
// does the same and notes where the value lies in the output; OP_REP runs the following w steps n
// times; OP_RAW copies n bytes.
struct SdcOp {
    uint8_t op;
    uint8_t cache;  // C_NONE: a plain literal
    uint8_t w;      // width; for OP_REP the number of ops repeated
    uint8_t b;      // literal bits
};

// The first argument is pasted onto C_ to name the cache, and the literal has the full width. FB
// sets the literal bits separately, and the forms with P use no cache. The N forms leave no trace
// of the count's position, unlike the COUNT forms.
#define F(c, w) {OP_F, C_##c, w, w}
#define FB(c, w, b) {OP_F, C_##c, w, b}
#define P(w, b) {OP_F, C_NONE, w, b}
#define N(c, w) {OP_N, C_##c, w, w}
#define NP(w, b) {OP_N, C_NONE, w, b}
#define COUNT(c, w) {OP_COUNT, C_##c, w, w}
#define COUNTP(w, b) {OP_COUNT, C_NONE, w, b}
#define REP(k) {OP_REP, C_NONE, k, 0}
#define RAW {OP_RAW, C_NONE, 0, 0}

static inline uint32_t field(SdcStream *s, const SdcOp *o) {
    return _unpack(s, o->w, o->b, o->cache == C_NONE ? NULL : s->caches[o->cache]);
}

// Runs a field list; the count n of OP_N / OP_COUNT drives OP_REP and OP_RAW.
static int runOps(SdcStream *s, const SdcOp *ops, int count) {
    uint32_t n = 0;
    for (int i = 0; i < count && running(s); i++) {
        const SdcOp *o = &ops[i];
        switch (o->op) {
        case OP_F: field(s, o); break;
        case OP_N: n = field(s, o); break;
        case OP_COUNT:
            // Taken before the field is emitted, so it is the offset of the count's first byte
            // since the last rewind.
            s->countAt = s->written;
            s->countLength = o->w / 8;
            n = field(s, o);
            break;
        case OP_REP:
            for (uint32_t j = 0; j < n && running(s); j++)
                for (int q = 1; q <= o->w && running(s); q++) field(s, &ops[i + q]);
            // Steps over the repeated steps, even when n is 0. In oSegments a count of 2 runs
            // steps 4 to 7 twice, then i goes from 3 to 7 and the list ends.
            i += o->w;
            break;
        case OP_RAW: sdcRawCopy(s, n); break;
        }
    }
    return running(s);
}

// Variadic because the commas inside a braced initializer would otherwise split it into several
// macro arguments.
#define OPS(...) static const SdcOp __VA_ARGS__

OPS(oCreateDrawable[] = {F(drawable, 32), P(8, 2), F(lxwc_x, 16), F(lxwc_y, 16), F(lxwc_width, 16),
                         F(lxwc_height, 16), F(lxwc_depth, 8)});
OPS(oDrawable[] = {F(drawable, 32)});
OPS(oGC[] = {F(gc, 32)});
OPS(oPoints[] = {F(drawable, 32), F(gc, 32), COUNT(drawing_count, 16), REP(2), F(drawing_x, 16),
                 F(drawing_y, 16)});
OPS(oSegments[] = {F(drawable, 32), F(gc, 32), COUNT(drawing_count, 16), REP(4), F(drawing_x, 16),
                   F(drawing_y, 16), F(drawing_x, 16), F(drawing_y, 16)});
OPS(oRects[] = {F(drawable, 32), F(gc, 32), COUNT(drawing_count, 16), REP(4), F(drawing_x, 16),
                F(drawing_y, 16), F(drawing_width, 16), F(drawing_height, 16)});
OPS(oArcs[] = {F(drawable, 32), F(gc, 32), COUNT(drawing_count, 16), REP(6), F(drawing_x, 16),
               F(drawing_y, 16), F(drawing_width, 16), F(drawing_height, 16), F(drawing_a1, 16),
               F(drawing_a2, 16)});
OPS(oFillPoly[] = {F(drawable, 32), F(gc, 32), P(8, 2), COUNT(drawing_count, 16), REP(2),
                   F(drawing_x, 16), F(drawing_y, 16)});
OPS(oXdmcp[] = {COUNT(textCount, 16), REP(1), F(text, 8)});
// The image bytes go through RAW, led by an uncached 32-bit byte count.
OPS(oPutImage[] = {F(drawable, 32), F(gc, 32), F(drawing_x, 16), F(drawing_y, 16),
                   F(drawing_width, 16), F(drawing_height, 16), F(drawing_depth, 8),
                   COUNTP(32, 32), RAW});
OPS(oGetImage[] = {F(drawable, 32), P(8, 8), F(drawing_x, 16), F(drawing_y, 16), F(drawing_width, 16),
                   F(drawing_height, 16)});
OPS(oCopyArea[] = {F(drawable, 32), F(drawable, 32), F(gc, 32), F(drawing_x, 16), F(drawing_y, 16),
                   F(drawing_x, 16), F(drawing_y, 16), F(drawing_width, 16), F(drawing_height, 16)});
OPS(oCopyPlane[] = {F(drawable, 32), F(drawable, 32), F(gc, 32), F(drawing_x, 16), F(drawing_y, 16),
                    F(drawing_x, 16), F(drawing_y, 16), F(drawing_width, 16),
                    F(drawing_height, 16), F(drawing_bitplane, 32)});
OPS(oBitblt[] = {F(drawable, 32), F(drawable, 32), F(rop, 8), N(drawing_count, 16), REP(6),
                 F(drawing_x, 16), F(drawing_y, 16), F(drawing_x, 16), F(drawing_y, 16),
                 F(drawing_width, 16), F(drawing_height, 16)});
OPS(oGlyphCursor[] = {F(cursor, 32), F(pixmap, 32), F(pixmap, 32), F(pixel, 32), F(pixel, 32),
                      F(hot_x, 16), F(hot_y, 16)});
OPS(oCursor[] = {F(cursor, 32)});
OPS(oDisplayCursor[] = {F(cursor, 32), F(window, 32)});
OPS(oRecolorCursor[] = {F(cursor, 32), F(pixel, 32), F(pixel, 32)});
OPS(oCursorPos[] = {F(window, 32), F(pointer_x, 16), F(pointer_y, 16)});
OPS(oBell[] = {P(16, 16), P(16, 16), P(16, 16)});
OPS(oPing[] = {P(8, 8), P(16, 16)});
OPS(oCalibrationSet[] = {P(32, 32), P(8, 1)});
OPS(oErrorMessage[] = {P(8, 8), COUNTP(16, 16), REP(1), F(text, 8)});
OPS(oStartupPrompt[] = {P(8, 1), P(8, 2), P(8, 2), P(8, 2), P(8, 2)});
OPS(oWindow[] = {F(window, 32)});
OPS(oCmap[] = {F(cmap, 32)});
// The count comes before the window and atom but applies to the bytes after them: n keeps its
// value across plain fields.
OPS(oSetProperty[] = {P(8, 8), COUNT(propCount, 16), F(window, 32), F(atom, 32), REP(1), F(byte, 8)});
OPS(oAbort[] = {P(8, 3)});
OPS(oToken[] = {P(8, 2)});
OPS(oSelection[] = {P(8, 1), P(8, 2), P(8, 1), COUNT(selectCount, 16), REP(1), F(byte, 8)});
OPS(oCopyRect[] = {P(8, 1), P(8, 2)});
OPS(oSubwindow[] = {F(window, 32), F(window, 32), F(visual, 8), F(lxwc_x, 16), F(lxwc_y, 16),
                    F(lxwc_width, 16), F(lxwc_height, 16), F(lxwc_bw, 16)});
OPS(oReparent[] = {F(window, 32), F(window, 32), F(lxwc_x, 16), F(lxwc_y, 16)});
OPS(oManipulate[] = {F(manipulate, 8), F(window, 32)});
OPS(oClearArea[] = {F(window, 32), F(drawing_x, 16), F(drawing_y, 16), F(drawing_width, 16),
                    F(drawing_height, 16)});
OPS(oCreateFont[] = {F(font, 32), F(f_row1, 8), F(f_row2, 8), F(f_flags, 8), COUNT(f_nsize, 8),
                     REP(1), F(text, 8)});
// The handler's form carries a default character that the sdc form lacks: 0.
OPS(oFontInfo[] = {F(font, 32), F(f_col1, 8), F(f_col2, 8), P(16, 0), F(f_ascent, 16), F(f_descent, 16),
                   F(maxbounds_left, 16), F(maxbounds_right, 16), F(maxbounds_width, 16),
                   F(maxbounds_ascent, 16), F(maxbounds_descent, 16), F(minbounds_left, 16),
                   F(minbounds_right, 16), F(minbounds_width, 16), F(minbounds_ascent, 16),
                   F(minbounds_descent, 16)});
OPS(oOpenFont[] = {F(font, 32), F(f_row1, 8), F(f_row2, 8), F(f_index, 16)});
OPS(oFont[] = {F(font, 32)});
OPS(oClient[] = {F(client, 8)});
// The 32-bit fields and the data bytes share one cache, which works because entries are stored as
// 32-bit values whatever the table says.
OPS(oGlxRequest[] = {F(byte, 32), F(byte, 32), F(byte, 32), COUNT(byte, 32), REP(1), F(byte, 8)});
OPS(oGlxVisuals[] = {F(byte, 8), COUNT(byte, 32), REP(1), F(byte, 8)});
OPS(oSetting[] = {P(8, 3), P(16, 16)});

// Value-mask lists: one group of fields per bit, tested in table order.
struct MaskedGroup {
    // A group runs when its bit is set in the request's mask. A bit with no row in the table adds
    // no fields.
    uint32_t bit;
    const SdcOp *ops;
    int count;
};
static const SdcOp gP82[] = {P(8, 2)};
static const SdcOp gP81[] = {P(8, 1)};
static const SdcOp gTile[] = {P(8, 1), F(lxgc_gc_tile_ppix, 32)};
// Dash lengths are uncached bytes behind a 16-bit literal count.
static const SdcOp gDashes[] = {NP(16, 16), REP(1), P(8, 8)};
static const SdcOp gOrg[] = {F(lxgc_org_x, 16), F(lxgc_org_y, 16)};
// Four bounding fields, a rectangle count, then four fields for each rectangle. Both corners use
// the same x and y caches.
static const SdcOp gClip[] = {F(lxgc_clip_x, 16), F(lxgc_clip_y, 16), F(lxgc_clip_x, 16),
                              F(lxgc_clip_y, 16), N(lxgc_clip_nrect, 16), REP(4), F(lxgc_clip_x, 16),
                              F(lxgc_clip_y, 16), F(lxgc_clip_x, 16), F(lxgc_clip_y, 16)};
static const SdcOp gBsClip[] = {F(lxgc_bsclip_x, 16), F(lxgc_bsclip_y, 16), F(lxgc_bsclip_x, 16),
                                F(lxgc_bsclip_y, 16), N(lxgc_bsclip_nrect, 16), REP(4),
                                F(lxgc_bsclip_x, 16), F(lxgc_bsclip_y, 16), F(lxgc_bsclip_x, 16),
                                F(lxgc_bsclip_y, 16)};
static const SdcOp gGcop[] = {FB(lxgc_gcop, 8, 4)};
static const SdcOp gPlanemask[] = {F(lxgc_planemask, 32)};
static const SdcOp gPixel[] = {F(lxgc_pixel, 32)};
static const SdcOp gLineWidth[] = {F(lxgc_line_width, 16)};
static const SdcOp gPixmap[] = {F(lxgc_pixmap, 32)};
static const SdcOp gOrgX[] = {F(lxgc_org_x, 16)};
static const SdcOp gOrgY[] = {F(lxgc_org_y, 16)};
static const SdcOp gFont[] = {F(lxgc_font, 32)};
static const SdcOp gBitmap[] = {F(lxgc_bitmap, 32)};
static const SdcOp gDashOffset[] = {F(lxgc_dash_offset, 16)};

#define G(bit, arr) {bit, arr, (int)(sizeof(arr) / sizeof(arr[0]))}

// The row order is the order of the groups on the wire, not the numeric order of the bits:
// 0x4000000 comes last, after 0x80000000. Sorting the table would break decoding.
static const MaskedGroup gcGroups[] = {
    G(0x1, gGcop), G(0x2, gPlanemask), G(0x4, gPixel), G(0x8, gPixel), G(0x10, gLineWidth),
    G(0x20, gP82), G(0x40, gP82), G(0x80, gP82), G(0x100, gP82), G(0x200, gP81), G(0x400, gTile),
    G(0x800, gPixmap), G(0x1000, gOrgX), G(0x2000, gOrgY), G(0x4000, gFont), G(0x8000, gP81),
    G(0x10000, gP81), G(0x20000, gOrgX), G(0x40000, gOrgY), G(0x80000, gBitmap),
    G(0x100000, gDashOffset), G(0x200000, gDashes), G(0x400000, gP81), G(0x8000000, gOrg),
    G(0x10000000, gOrg), G(0x20000000, gOrg), G(0x40000000, gPixmap), G(0x80000000u, gClip),
    G(0x4000000, gBsClip),
};

static const SdcOp wPixmap[] = {F(lxwa_pixmap, 32)};
static const SdcOp wPixel[] = {F(lxwa_pixel, 32)};
// Emitted as 32 bits, though a literal carries just 4, so literals cover 0 to 15.
static const SdcOp wGravity[] = {FB(lxwa_gravity, 32, 4)};
static const SdcOp wP322[] = {P(32, 2)};
static const SdcOp wPlanemask[] = {F(lxwa_planemask, 32)};
static const SdcOp wP321[] = {P(32, 1)};
static const SdcOp wEvent[] = {F(lxwa_event, 32)};
static const SdcOp wNoPropagate[] = {F(lxwa_npropagaet, 32)};
static const SdcOp wCmap[] = {F(lxwa_cmap, 32)};
static const SdcOp wCursor[] = {F(lxwa_cursor, 32)};

static const MaskedGroup waGroups[] = {
    G(0x1, wPixmap), G(0x2, wPixel), G(0x4, wPixmap), G(0x8, wPixel), G(0x10, wGravity),
    G(0x20, wGravity), G(0x40, wP322), G(0x80, wPlanemask), G(0x100, wPixel), G(0x200, wP321),
    G(0x400, wP321), G(0x800, wEvent), G(0x1000, wNoPropagate), G(0x2000, wCmap),
    G(0x4000, wCursor),
};

static const SdcOp cX[] = {F(lxwc_x, 16)};
static const SdcOp cY[] = {F(lxwc_y, 16)};
static const SdcOp cW[] = {F(lxwc_width, 16)};
static const SdcOp cH[] = {F(lxwc_height, 16)};
static const SdcOp cBw[] = {F(lxwc_bw, 16)};
static const SdcOp cSibling[] = {F(lxwc_window, 32)};
static const SdcOp cStack[] = {P(8, 3)};

static const MaskedGroup wcGroups[] = {
    G(0x1, cX), G(0x2, cY), G(0x4, cW), G(0x8, cH), G(0x10, cBw), G(0x20, cSibling), G(0x40, cStack),
};

// Walks the whole table against the mask. With wcGroups and mask 0x5, cX runs, then cW.
static int runGroups(SdcStream *s, uint32_t mask, const MaskedGroup *g, int count) {
    for (int i = 0; i < count && running(s); i++)
        if (mask & g[i].bit) runOps(s, g[i].ops, g[i].count);
    return running(s);
}

#define COUNT_OF(a) ((int)(sizeof(a) / sizeof((a)[0])))

// The mask decides which groups follow. The 16-bit value after it is passed on to the output and
// plays no part in the parsing.
static int decodeGC(SdcStream *s) {
    _unpack(s, 32, 32, s->caches[C_gc]);
    uint32_t m = _unpack(s, 32, 32, s->caches[C_masklxgc]);
    _unpack(s, 16, 16, NULL);
    return running(s) && runGroups(s, m, gcGroups, COUNT_OF(gcGroups));
}

static int decodeWindowAttributes(SdcStream *s) {
    _unpack(s, 32, 32, s->caches[C_window]);
    uint32_t m = _unpack(s, 32, 32, s->caches[C_masklxwa]);
    _unpack(s, 16, 16, NULL);
    return running(s) && runGroups(s, m, waGroups, COUNT_OF(waGroups));
}

// The 16-bit value is noted as the request's count. It is used here when the mask is 0x40000000 or
// more, as the number of raw bytes that follow; smaller masks select groups from the table.
static int decodeConfigure(SdcStream *s) {
    _unpack(s, 32, 32, s->caches[C_window]);
    uint32_t m = _unpack(s, 32, 32, s->caches[C_masklxwc]);
    s->countAt = s->written;
    s->countLength = 2;
    uint32_t c = _unpack(s, 16, 16, NULL);
    if (!running(s)) return 0;
    if (m >= 0x40000000u) return sdcRawCopy(s, c);
    return runGroups(s, m, wcGroups, COUNT_OF(wcGroups));
}

static const SdcOp rgb[] = {F(rgb_r, 8), F(rgb_g, 8), F(rgb_b, 8)};

// The range includes both ends: 0 to 255 gives 256 triples, and a last index below the first gives
// none. The 32-bit counter can pass 255 without wrapping. The last index is noted as the count,
// one byte long.
static int decodeColours(SdcStream *s) {
    uint32_t first = _unpack(s, 8, 8, s->caches[C_rgb_s]);
    s->countAt = s->written;
    s->countLength = 1;
    uint32_t last = _unpack(s, 8, 8, s->caches[C_rgb_e]);
    for (uint32_t i = first; i <= last && running(s); i++) runOps(s, rgb, 3);
    return running(s);
}

static int decodeColormapPseudo(SdcStream *s) { return decodeColours(s); }

static int decodeColormap(SdcStream *s) {
    _unpack(s, 32, 32, s->caches[C_cmap]);
    return running(s) && decodeColours(s);
}

static int decodeCharsInfo(SdcStream *s) {
    _unpack(s, 32, 32, s->caches[C_font]);
    _unpack(s, 8, 8, s->caches[C_f_row]);
    int c1 = (int)_unpack(s, 8, 8, s->caches[C_f_col1]);
    int c2 = (int)_unpack(s, 8, 8, s->caches[C_f_col2]);
    uint32_t f = _unpack(s, 8, 8, s->caches[C_f_cflag]);
    s->countAt = s->written;
    s->countLength = 4;
    uint32_t n = _unpack(s, 32, 32, s->caches[C_ci]);
    // The values read so far are 0 after a failure, so they must not be used to size the copies
    // below.
    if (!running(s)) return 0;
    // The signed comparison also works for c1 = 0. Equality with c1 - 1 is allowed and means no
    // glyphs; anything lower would turn into a huge unsigned size.
    if (c2 < c1 - 1) {  // a negative glyph count: no encoder writes this
        s->error = 1;
        return 0;
    }
    // Flag 0x10 means one fixed 10-byte block. Otherwise there are 5 bytes per glyph, doubled when
    // 0x02 is clear: columns 32 to 126 are 95 glyphs, so 475 bytes, or 950 doubled. The n further
    // bytes follow separately.
    uint64_t m = (f & 0x10) ? 10 : 5 * (uint64_t)(c2 - c1 + 1);
    if (!(f & 0x10) && !(f & 0x02)) m *= 2;
    return sdcRawCopy(s, m) && sdcRawCopy(s, n);
}

static int decodeDrawText(SdcStream *s) {
    _unpack(s, 32, 32, s->caches[C_drawable]);
    _unpack(s, 32, 32, s->caches[C_gc]);
    uint32_t f = _unpack(s, 8, 8, NULL);
    s->countAt = s->written;
    s->countLength = 2;
    uint64_t n = _unpack(s, 16, 16, s->caches[C_textCount]);
    _unpack(s, 16, 16, s->caches[C_drawing_x]);
    _unpack(s, 16, 16, s->caches[C_drawing_y]);
    // With flag 0x02 each counted character takes two bytes, so a count of 3 reads 6 bytes, all
    // through the text cache. The 64-bit n leaves room for the doubling.
    if (f & 0x02) n *= 2;
    SdcCache *text = s->caches[C_text];
    for (uint64_t i = 0; i < n && running(s); i++) _unpack(s, 8, 8, text);
    return running(s);
}

typedef int (*SdcSpecialFn)(SdcStream *s);

// A request body is described by a field list or by a function. The known mark separates an opcode
// with an empty body, as from S_NONE, from one that is not in the table and has to be rejected.
struct SdcSchema {
    const SdcOp *ops;
    int count;
    SdcSpecialFn special;
    int known;
};

#define S_OPS(a) {a, COUNT_OF(a), NULL, 1}
#define S_NONE() {NULL, 0, NULL, 1}
#define S_FN(fn) {NULL, 0, fn, 1}

static SdcSchema schema[SDC_MAX_OPCODE + 1];

static int schemaBuilt;

// Fills the table on the first sdcLX call. Opcodes not assigned here stay zeroed and therefore
// unknown. Several opcodes share a field list because their bodies have the same layout.
static void buildSchema(void) {
    schema[1] = S_OPS(oCreateDrawable);
    schema[2] = S_OPS(oDrawable);
    schema[3] = S_FN(decodeGC);
    schema[4] = S_FN(decodeGC);
    schema[5] = S_OPS(oGC);
    schema[9] = S_FN(decodeColormapPseudo);
    schema[10] = S_OPS(oPoints);
    schema[11] = S_OPS(oPoints);
    schema[12] = S_OPS(oSegments);
    schema[13] = S_OPS(oRects);
    schema[14] = S_OPS(oRects);
    schema[15] = S_OPS(oArcs);
    schema[16] = S_OPS(oArcs);
    schema[17] = S_OPS(oFillPoly);
    schema[18] = S_NONE();
    schema[19] = S_OPS(oXdmcp);
    schema[20] = S_OPS(oPutImage);
    schema[21] = S_OPS(oGetImage);
    schema[22] = S_OPS(oCopyArea);
    schema[23] = S_OPS(oCopyPlane);
    schema[24] = S_OPS(oBitblt);
    schema[26] = S_OPS(oGlyphCursor);
    schema[27] = S_OPS(oCursor);
    schema[28] = S_OPS(oDisplayCursor);
    schema[29] = S_OPS(oRecolorCursor);
    schema[30] = S_OPS(oCursorPos);
    schema[31] = S_OPS(oBell);
    schema[38] = S_NONE();
    schema[39] = S_OPS(oPing);
    schema[40] = S_OPS(oCalibrationSet);
    schema[41] = S_NONE();
    schema[47] = S_OPS(oErrorMessage);
    schema[50] = S_NONE();
    schema[52] = S_NONE();
    schema[53] = S_NONE();
    schema[54] = S_OPS(oStartupPrompt);
    schema[55] = S_OPS(oSetting);
    schema[56] = S_NONE();
    schema[57] = S_FN(decodeWindowAttributes);
    schema[58] = S_FN(decodeConfigure);
    schema[59] = S_OPS(oWindow);
    schema[60] = S_OPS(oWindow);
    schema[61] = S_OPS(oCmap);
    schema[62] = S_FN(decodeColormap);
    schema[63] = S_OPS(oCmap);
    schema[64] = S_OPS(oSetProperty);
    schema[66] = S_NONE();
    schema[67] = S_OPS(oAbort);
    schema[68] = S_OPS(oToken);
    schema[69] = S_NONE();
    schema[70] = S_OPS(oSelection);
    schema[71] = S_OPS(oCopyRect);
    schema[72] = S_OPS(oSubwindow);
    schema[73] = S_OPS(oReparent);
    schema[74] = S_OPS(oManipulate);
    schema[75] = S_OPS(oClearArea);
    schema[80] = S_OPS(oCreateFont);
    schema[81] = S_OPS(oFontInfo);
    schema[82] = S_FN(decodeCharsInfo);
    schema[83] = S_OPS(oOpenFont);
    schema[84] = S_FN(decodeDrawText);
    schema[85] = S_OPS(oFont);
    schema[91] = S_OPS(oClient);
    schema[100] = S_OPS(oGlxRequest);
    schema[101] = S_OPS(oGlxVisuals);
    schemaBuilt = 1;
}

// Decodes one request and returns 1, or 0 when there is nothing more or on failure. After a 0,
// error tells them apart: it stays 0 at a clean end. Callers can loop until 0 comes back.
int sdcLX(SdcStream *s) {
    if (!s || s->end || s->error) return 0;
    if (!schemaBuilt) buildSchema();
    SdcRequestNote note;
    // Taken before the opcode, so the noted range includes the opcode byte.
    note.start = s->written;
    // Clears what an earlier request left, so a length of 0 in the note means that this one has no
    // noted count.
    s->countAt = 0;
    s->countLength = 0;
    uint32_t op = _unpack(s, 8, 8, s->caches[C_lxreq]);
    // Input that stops within the opcode's bits also counts as a clean end, with end set and error
    // still 0.
    if (!running(s)) return 0;  // the clean end of a Bundle's data
    // The range test has to come first, since it guards the table index.
    if (op > SDC_MAX_OPCODE || !schema[op].known) {
        s->error = 1;
        return 0;
    }
    const SdcSchema *sc = &schema[op];
    // The return values are ignored here, so a special decoder must report failure through the
    // stream's error or end mark, as decodeCharsInfo does.
    if (sc->special) sc->special(s);
    else runOps(s, sc->ops, sc->count);
    if (s->end) {
        s->error = 1;  // the input ended inside the request
        return 0;
    }
    if (s->error) return 0;
    note.opcode = (int)op;
    note.end = s->written;
    note.countAt = s->countAt;
    note.countLength = s->countLength;
    // The callback runs after the whole request has been emitted, and not at all for a failed or
    // partial one. The note is a local, so its address is valid just during the call.
    if (s->onRequest) s->onRequest(s->owner, &note);
    return 1;
}

// ---- Statistics ----------------------------------------------------------------

// The longest text of fixedPoint: a sign, twenty digits, a point and the decimals.
enum { FIXED_POINT_SIZE = 48 };

// v with the given decimals, right-aligned in width, a full stop as the decimal point in every
// locale (printf's %f writes the locale's).
static void fixedPoint(char (&out)[FIXED_POINT_SIZE], double v, int width, int decimals) {
    // Rounds to a whole number of the smallest decimal step, then splits it: 12.34 with one
    // decimal becomes 123 and prints as 12.3. The callers pass 1 or 2 decimals.
    long long scale = 1;
    for (int i = 0; i < decimals; i++) scale *= 10;
    long long q = llround(v * (double)scale);
    // Negating in unsigned arithmetic gives the magnitude even for the lowest long long. The sign
    // is printed separately, because -0.5 has a whole part of 0 and would lose it.
    unsigned long long a = q < 0 ? 0ull - (unsigned long long)q : (unsigned long long)q;
    char digits[FIXED_POINT_SIZE];
    snprintf(digits, sizeof digits, "%s%llu.%0*llu", q < 0 ? "-" : "", a / (unsigned long long)scale, decimals,
             a % (unsigned long long)scale);
    snprintf(out, sizeof out, "%*s", width, digits);
}

// Prints one row per used cache from the counters kept by cacheIndex. The total input is in bytes
// and may be 0, which makes the last column 0. Lines reach the callback one at a time from a
// reused buffer.
void sdcStatistics(SdcStream *s, long long totalInput, SdcPrintFn print, void *user) {
    if (!s || !print) return;
    char line[256];
    snprintf(line, sizeof line, "%-23s %d\n", "cache size", SDC_MIN_CAPACITY);
    print(user, line);
    snprintf(line, sizeof line, "\n%-18s    count  hit(%%) bits avg  O/I(%%)         %% in total\n",
             "cache-object");
    print(user, line);
    for (int i = 0; i < SDC_CACHE_COUNT; i++) {
        const SdcCache *c = s->caches[i];
        // The first cacheIndex call after a reset cannot hit, so no misses means that cacheIndex
        // has not been used on this cache since then.
        if (!c->misses) continue;
        unsigned hits = 0;
        double bits = 0;
        for (int p = 0; p < 8; p++) {
            hits += c->hits[p];
            // The code lengths of _pack: position 2 costs 3 bits and position 3 costs 5, as the
            // literal prefix takes the length between.
            bits += (double)c->hits[p] * (p <= 2 ? p + 1 : p + 2);
        }
        unsigned count = hits + c->misses;
        // A miss costs the 4-bit prefix plus a literal of the cache's width. Three hits at
        // position 0 and one miss on a 32-bit cache make 3 + 36 = 39 bits, an average of 9.75 and
        // about 30.5 percent of the plain size.
        bits += (double)c->misses * (4 + c->width);
        double avg = count ? bits / count : 0;
        double ratio = c->width ? 100.0 * avg / c->width : 0;
        double share = totalInput > 0 ? 100.0 * bits / 8 / (double)totalInput : 0;
        char hit[FIXED_POINT_SIZE], bitsAvg[FIXED_POINT_SIZE], oi[FIXED_POINT_SIZE], total[FIXED_POINT_SIZE];
        fixedPoint(hit, count ? 100.0 * hits / count : 0.0, 5, 1);
        fixedPoint(bitsAvg, avg, 4, 1);
        fixedPoint(oi, ratio, 5, 1);
        fixedPoint(total, share, 6, 2);
        snprintf(line, sizeof line, "%-18s %8d  %s  %2d  %s  %s  %s\n", c->name, (int)count, hit, c->width, bitsAvg,
                 oi, total);
        print(user, line);
    }
}
