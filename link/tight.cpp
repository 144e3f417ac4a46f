#include "link/tight.h"

#include <string.h>

#include "link/zjpeg.h"
#include "foundation/buf.h"
#include "foundation/pack.h"

int nJpegQuality;

static size_t maxRawSize = (size_t)256 << 20;

size_t tightSetMaxRawSize(size_t bytes) {
    size_t old = maxRawSize;
    maxRawSize = bytes;
    return old;
}

size_t tightMaxRawSize(void) { return maxRawSize; }

void tightInit(void) {}

void free_scratch_dynabuf(void *, size_t, uintptr_t owner) { doneWithScratchDynaBuf((DynaBuf *)owner); }

size_t tightRawSize(int width, int height, int depth) {
    if (width < 0 || height < 0) return 0;
    size_t w = (size_t)width, h = (size_t)height;
    switch (depth) {
    case 1: return (w + 7) / 8 * h;
    case 4:
    case 8: return w * h;
    case 16: return 2 * w * h;
    case 24: return 3 * w * h;
    case 32: return 4 * w * h;
    }
    return 0;
}

static int entrySize(int depth) {
    switch (depth) {
    case 4:
    case 8: return 1;
    case 16: return 2;
    case 32: return 4;
    }
    return 3;
}

void tightReset(TightImage *im) {
    if (im->coded_release) im->coded_release(im->coded, im->coded_length, im->coded_owner);
    if (im->raw_release) im->raw_release(im->raw, im->raw_length, im->raw_owner);
    im->coded = NULL;
    im->coded_length = 0;
    im->coded_release = NULL;
    im->coded_owner = 0;
    im->raw = NULL;
    im->raw_length = 0;
    im->raw_release = NULL;
    im->raw_owner = 0;
}

// ---- Decoding ---------------------------------------------------------------

// Index bytes that a palette block of n entries holds for the given pixels.
static size_t indexBytes(size_t pixels, int n, int byteIndices) {
    if (n == 1) return 0;
    if (byteIndices || n > 16) return pixels;
    if (n == 2) return (pixels + 7) / 8;
    return (pixels + 1) / 2;
}

// Pixels per step of the expansion: a step is expanded, then its indices
// (still in the first-level cache) are checked as a whole.
static constexpr size_t kExpandStep = 4096;

// The largest index among count bytes of indices: the bytes themselves, or
// both nibbles of each. Blocks of a fixed length let the compiler vectorise.
template <bool NIBBLES>
static unsigned maxIndex(const uint8_t *idx, size_t count) {
    uint8_t hi = 0, lo = 0;
    size_t i = 0;
    for (; i + 256 <= count; i += 256)
        for (size_t j = 0; j < 256; j++) {
            uint8_t v = idx[i + j], low = v & 0x0F;
            hi = v > hi ? v : hi;
            if (NIBBLES) lo = low > lo ? low : lo;
        }
    for (; i < count; i++) {
        uint8_t v = idx[i], low = v & 0x0F;
        hi = v > hi ? v : hi;
        if (NIBBLES) lo = low > lo ? low : lo;
    }
    if (!NIBBLES) return hi;
    hi >>= 4;
    return hi > lo ? hi : lo;
}

// Expands indices of `bits` bits (8 for one byte each) through the palette;
// 0 when an index is not below n. The palette is copied into a table of every
// index the bits can hold (zeros beyond n), so that the expansion runs without
// a check and reads nothing beyond the palette.
template <int ES, int BITS>
static int expand(uint8_t *out, const uint8_t *pal, int n, const uint8_t *idx, size_t pixels) {
    if (BITS == 1) {  // n == 2: every index is valid
        size_t i = 0;
        for (; i + 8 <= pixels; i += 8) {
            unsigned byte = idx[i >> 3];
            for (int j = 0; j < 8; j++) memcpy(out + (i + j) * ES, pal + (size_t)((byte >> (7 - j)) & 1) * ES, ES);
        }
        for (; i < pixels; i++) memcpy(out + i * ES, pal + (size_t)((idx[i >> 3] >> (7 - (i & 7))) & 1) * ES, ES);
        return 1;
    }
    const int entries = 1 << BITS;
    uint8_t table[entries * ES];
    memcpy(table, pal, (size_t)n * ES);
    memset(table + (size_t)n * ES, 0, (size_t)(entries - n) * ES);
    bool check = n < entries;
    for (size_t at = 0; at < pixels; at += kExpandStep) {
        size_t count = pixels - at < kExpandStep ? pixels - at : kExpandStep;
        uint8_t *o = out + at * ES;
        if (BITS == 8) {
            const uint8_t *p = idx + at;
            for (size_t i = 0; i < count; i++) memcpy(o + i * ES, table + (size_t)p[i] * ES, ES);
            if (check && maxIndex<false>(p, count) >= (unsigned)n) return 0;
        } else {
            // The step is even, so it starts on a whole byte; an odd last pixel
            // leaves the low nibble of its byte unused and unchecked.
            const uint8_t *p = idx + at / 2;
            size_t pairs = count / 2;
            for (size_t i = 0; i < pairs; i++) {
                memcpy(o + 2 * i * ES, table + (size_t)(p[i] >> 4) * ES, ES);
                memcpy(o + (2 * i + 1) * ES, table + (size_t)(p[i] & 0x0F) * ES, ES);
            }
            if (check && maxIndex<true>(p, pairs) >= (unsigned)n) return 0;
            if (count & 1) {
                unsigned k = p[pairs] >> 4;
                if (k >= (unsigned)n) return 0;
                memcpy(o + 2 * pairs * ES, table + (size_t)k * ES, ES);
            }
        }
    }
    return 1;
}

template <int ES>
static void fill(uint8_t *out, const uint8_t *entry, size_t pixels) {
    if (ES == 1) {
        memset(out, entry[0], pixels);
        return;
    }
    for (size_t i = 0; i < pixels; i++) memcpy(out + i * ES, entry, ES);
}

template <int ES>
static int expandBlock(uint8_t *out, const uint8_t *pal, int n, const uint8_t *idx, size_t pixels,
                       int byteIndices) {
    if (n == 1) {
        fill<ES>(out, pal, pixels);
        return 1;
    }
    if (byteIndices || n > 16) return expand<ES, 8>(out, pal, n, idx, pixels);
    if (n == 2) return expand<ES, 1>(out, pal, n, idx, pixels);
    return expand<ES, 4>(out, pal, n, idx, pixels);
}

// Builds the raw image from a palette block that must be exactly as long as
// the image needs; NULL for a short, long or inconsistent block.
static DynaBuf *unpalette(const uint8_t *data, size_t len, int w, int h, int depth, int flags,
                          size_t rawSize) {
    PackReader r;
    prInit(&r, data, len, 0);
    int n = prCARD8(&r);
    if (depth == 1) {
        // Only the one-colour block exists at depth 1.
        uint8_t entry = prCARD8(&r);
        if (r.failed || n != 1 || prLeft(&r) != 0) return NULL;
        DynaBuf *b = bufReserve(getScratchDynaBuf(), rawSize);
        memset(b->data, entry ? 0xFF : 0x00, rawSize);
        b->length = (int32_t)rawSize;
        return b;
    }
    if (n == 0) {
        if (depth == 4 || depth == 8) return NULL;
        n = 256;
    }
    int es = entrySize(depth);
    const uint8_t *pal = prBytes(&r, (size_t)n * (size_t)es);
    size_t pixels = (size_t)w * (size_t)h;
    int byteIndices = (flags & TIGHT_BYTE_INDICES) != 0;
    size_t need = indexBytes(pixels, n, byteIndices);
    if (r.failed || prLeft(&r) != need) return NULL;
    const uint8_t *idx = prBytes(&r, need);
    DynaBuf *b = bufReserve(getScratchDynaBuf(), rawSize);
    int ok;
    switch (es) {
    case 1: ok = expandBlock<1>(b->data, pal, n, idx, pixels, byteIndices); break;
    case 2: ok = expandBlock<2>(b->data, pal, n, idx, pixels, byteIndices); break;
    case 4: ok = expandBlock<4>(b->data, pal, n, idx, pixels, byteIndices); break;
    default: ok = expandBlock<3>(b->data, pal, n, idx, pixels, byteIndices); break;
    }
    if (!ok) {
        doneWithScratchDynaBuf(b);
        return NULL;
    }
    b->length = (int32_t)rawSize;
    return b;
}

static int decodeFail(TightImage *im) {
    im->raw = NULL;
    im->raw_length = 0;
    im->raw_release = NULL;
    im->raw_owner = 0;
    return 0;
}

size_t tightSolidEntry(const TightImage *im, uint8_t *entry) {
    int depth = im->depth & 0x3F;
    if (!(im->flags & TIGHT_PALETTE) || (im->flags & TIGHT_JPEG) || !im->coded) return 0;
    size_t es = depth == 1 ? 1 : depth == 4 || depth == 8 || depth == 16 || depth == 24 || depth == 32
                                     ? (size_t)entrySize(depth)
                                     : 0;
    if (!es) return 0;
    const uint8_t *block = im->coded;
    size_t len = im->coded_length;
    DynaBuf *inflated = NULL;
    if (im->flags & TIGHT_ZLIB) {
        // A one-colour block inflates to 1 + es bytes: anything longer is another image.
        inflated = qrnUnzipLimit(block, len, 1 + es, 1 + es);
        if (!inflated) return 0;
        block = inflated->data;
        len = (size_t)inflated->length;
    }
    size_t found = len == 1 + es && block[0] == 1 ? es : 0;
    if (found) memcpy(entry, block + 1, es);
    qrnZipDone(inflated);
    return found;
}

int untightImage(TightImage *im) {
    decodeFail(im);
    int depth = im->depth & 0x3F;
    int w = im->width, h = im->height;
    if (w < 0 || h < 0 || w > 65535 || h > 65535) return 0;
    if (depth != 1 && depth != 4 && depth != 8 && depth != 16 && depth != 24 && depth != 32) return 0;
    size_t rawSize = tightRawSize(w, h, depth);
    if (rawSize > maxRawSize) return 0;
    if (!im->coded && im->coded_length) return 0;

    if (im->flags & TIGHT_JPEG) {
        // The image keeps the size and depth its request gave; the JPEG must match.
        if (depth != 24 || w == 0 || h == 0) return 0;
        int ok = jpeg_decode(im);
        if (ok && (im->width != w || im->height != h || im->raw_length != rawSize)) {
            if (im->raw_release) im->raw_release(im->raw, im->raw_length, im->raw_owner);
            ok = 0;
        }
        im->width = w;
        im->height = h;
        im->depth = 24;
        return ok ? 1 : decodeFail(im);
    }

    const uint8_t *data = im->coded;
    size_t len = im->coded_length;
    DynaBuf *inflated = NULL;
    if (im->flags & TIGHT_ZLIB) {
        // A palette block is at most a count, 256 entries of 4 bytes and the indices.
        // Raw pixels beyond the image's own are never needed: they are not inflated.
        size_t limit = (im->flags & TIGHT_PALETTE) ? rawSize + 1 + 256 * 4 : rawSize;
        inflated = (im->flags & TIGHT_PALETTE) ? qrnUnzipLimit(data, len, rawSize, limit)
                                                : qrnUnzipPrefix(data, len, limit);
        if (!inflated) return 0;
        data = inflated->data;
        len = (size_t)inflated->length;
    }

    if (!(im->flags & TIGHT_PALETTE)) {
        // Data longer than the image: the image's bytes are used.
        if (len < rawSize) {
            qrnZipDone(inflated);
            return 0;
        }
        im->raw = (uint8_t *)data;
        im->raw_length = rawSize;
        if (inflated) {
            im->raw_release = free_scratch_dynabuf;
            im->raw_owner = (uintptr_t)inflated;
        }
        return 1;
    }

    DynaBuf *out = unpalette(data, len, w, h, depth, im->flags, rawSize);
    qrnZipDone(inflated);
    if (!out) return 0;
    im->raw = out->data;
    im->raw_length = rawSize;
    im->raw_release = free_scratch_dynabuf;
    im->raw_owner = (uintptr_t)out;
    return 1;
}

// ---- Coding -----------------------------------------------------------------

enum { PALETTE_INDEX_OFFSET = 1025, NO_ENTRY = -1 };

static inline unsigned colourHash(int depth, uint32_t v) {
    switch (depth) {
    case 4:
    case 8: return ((v >> 4) ^ v) & 0xF;
    case 16: return ((v >> 8) ^ v) & 0xFF;
    case 24: return ((((v >> 8) ^ v) & 0xFF) + (v >> 16)) & 0xFF;
    }
    return ((v ^ (v >> 18)) + ((v >> 8) ^ (v >> 16))) & 0xFF;
}

static inline uint32_t pixelAt(const uint8_t *p, int es) {
    switch (es) {
    case 1: return p[0];
    case 2: return (uint32_t)p[0] | (uint32_t)p[1] << 8;
    case 3: return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16;
    }
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

// The palette block of the raw image, or NULL when the palette step gives up.
static DynaBuf *palettise(const TightImage *im, int depth, const uint8_t **block, size_t *blockLen) {
    int es = entrySize(depth);
    size_t len = im->raw_length;
    size_t pixels;
    int maxColours;
    switch (depth) {
    case 4:
    case 8:
        if (len <= 3) return NULL;
        pixels = len;
        maxColours = 16;
        break;
    case 16:
        pixels = len / 2;
        if (pixels == 1) return NULL;
        maxColours = 256;
        break;
    case 24:
        pixels = len / 3;
        if (pixels <= 3 || len % 3) return NULL;
        maxColours = 256;
        break;
    case 32:
        pixels = len / 4;
        if (pixels == 1) return NULL;
        maxColours = 256;
        break;
    default: return NULL;
    }
    if (pixels == 0) return NULL;

    uint32_t colours[256];
    int16_t next[256];
    int16_t bucket[256];
    for (int i = 0; i < 256; i++) bucket[i] = NO_ENTRY;
    int n = 0;

    int byteIndices = (im->flags & TIGHT_BYTE_INDICES) != 0;
    DynaBuf *b = getScratchDynaBuf();
    // Room for the worst case: one index byte a pixel.
    b = bufReserve(b, PALETTE_INDEX_OFFSET + pixels);
    uint8_t *idx = b->data + PALETTE_INDEX_OFFSET;

    const uint8_t *p = im->raw;
    uint32_t prev = 0;
    int prevIndex = -1;
    for (size_t i = 0; i < pixels; i++, p += es) {
        uint32_t v = pixelAt(p, es);
        int k;
        if (prevIndex >= 0 && v == prev) {
            k = prevIndex;
        } else {
            unsigned hsh = colourHash(depth, v);
            k = bucket[hsh];
            while (k != NO_ENTRY && colours[k] != v) k = next[k];
            if (k == NO_ENTRY) {
                if (n == maxColours) {
                    doneWithScratchDynaBuf(b);
                    return NULL;
                }
                k = n++;
                colours[k] = v;
                next[k] = bucket[hsh];
                bucket[hsh] = (int16_t)k;
            }
            prev = v;
            prevIndex = k;
        }
        idx[i] = (uint8_t)k;  // packed below once the count is known
    }

    size_t ib = indexBytes(pixels, n, byteIndices);
    if (n == 1 || byteIndices || n > 16) {
        // one byte each, already in place (or none at all)
    } else if (n == 2) {
        for (size_t i = 0; i < ib; i++) {
            unsigned byte = 0;
            for (int j = 0; j < 8; j++) {
                size_t q = i * 8 + (size_t)j;
                if (q < pixels && idx[q]) byte |= 0x80u >> j;
            }
            idx[i] = (uint8_t)byte;  // reads only positions >= i*8 >= i
        }
    } else {
        for (size_t i = 0; i < ib; i++) {
            unsigned hi = idx[2 * i];
            unsigned lo = 2 * i + 1 < pixels ? idx[2 * i + 1] : 0;
            idx[i] = (uint8_t)(hi << 4 | lo);
        }
    }

    uint8_t *head = idx - 1 - (size_t)n * (size_t)es;
    head[0] = (uint8_t)(n == 256 ? 0 : n);
    for (int k = 0; k < n; k++)
        for (int j = 0; j < es; j++) head[1 + k * es + j] = (uint8_t)(colours[k] >> (8 * j));
    *block = head;
    *blockLen = 1 + (size_t)n * (size_t)es + ib;
    b->length = (int32_t)(PALETTE_INDEX_OFFSET + ib);
    return b;
}

static int isJfif(const uint8_t *p, size_t n) {
    return n >= 11 && p[0] == 0xFF && p[1] == 0xD8 && p[2] == 0xFF && p[3] == 0xE0 &&
           memcmp(p + 6, "JFIF", 5) == 0;
}

int tightImage(TightImage *im) {
    static const int quality[4] = {0, 95, 80, 50};
    int depth = im->depth & 0x3F;
    int flags = im->flags;
    im->coded = NULL;
    im->coded_length = 0;
    im->coded_release = NULL;
    im->coded_owner = 0;

    if (flags & TIGHT_JPEG) {
        int q = quality[(nJpegQuality >= 1 && nJpegQuality <= 3) ? nJpegQuality : 1];
        if (depth == 24 && jpeg_encode(im, q)) {
            if (isJfif(im->coded, im->coded_length)) {
                im->flags = flags & ~(TIGHT_PALETTE | TIGHT_ZLIB);
                return 1;
            }
            // Not a JFIF stream: the receiver could not read it; send the pixels otherwise.
            if (im->coded_release) im->coded_release(im->coded, im->coded_length, im->coded_owner);
            im->coded = NULL;
            im->coded_length = 0;
            im->coded_release = NULL;
            im->coded_owner = 0;
        }
        flags &= ~TIGHT_JPEG;
    }

    const uint8_t *data = im->raw;
    size_t len = im->raw_length;
    DynaBuf *pal = NULL;
    if (flags & TIGHT_PALETTE) {
        pal = im->raw ? palettise(im, depth, &data, &len) : NULL;
        if (!pal) {
            flags &= ~TIGHT_PALETTE;
            data = im->raw;
            len = im->raw_length;
        }
    }

    if (flags & TIGHT_ZLIB) {
        DynaBuf *z = qrnZip(data, len);
        if (z) {
            doneWithScratchDynaBuf(pal);
            pal = NULL;
            im->coded = z->data;
            im->coded_length = (size_t)z->length;
            im->coded_release = free_scratch_dynabuf;
            im->coded_owner = (uintptr_t)z;
        } else {
            flags &= ~TIGHT_ZLIB;
        }
    }

    if (!im->coded) {
        im->coded = (uint8_t *)data;
        im->coded_length = len;
        if (pal) {
            im->coded_release = free_scratch_dynabuf;
            im->coded_owner = (uintptr_t)pal;
        }
    }
    im->flags = flags;
    return 1;
}
