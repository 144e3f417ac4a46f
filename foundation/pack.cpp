/*
 * Converts integers, variable-length counts, padding, rectangles and string lists between memory
 * and byte streams. Checked reads go through one cursor, which refuses to pass the end and keeps a
 * sticky failure mark, so a caller can decode a run of fields and test the mark once at the end.
 * The plain get and put functions work on bare pointers without bounds, and each put returns the
 * position after what it wrote so that calls chain. The pack and unpack families take their 16-bit
 * and 32-bit byte order from two process-wide flags, which callers change and restore in nested
 * push and pop pairs.
 */
#include "foundation/pack.h"

#include <stdlib.h>
#include <string.h>

#include "foundation/buf.h"

// ---- Bounded reader -------------------------------------------------------

void prInit(PackReader *r, const void *data, size_t len, int order) {
    // The reader borrows data, which must outlive it. NULL with a length of 0 is a valid empty
    // reader, while NULL with a positive length starts out failed.
    r->p = (const uint8_t *)data;
    r->end = r->p ? r->p + len : nullptr;
    r->order = order;
    r->failed = (!data && len > 0) ? 1 : 0;
}

size_t prLeft(const PackReader *r) {
    if (r->failed || !r->p) return 0;
    return (size_t)(r->end - r->p);
}

// The n bytes at the cursor, advanced past them; NULL (and failed) when short.
static const uint8_t *take(PackReader *r, size_t n) {
    if (r->failed) return nullptr;
    if (prLeft(r) < n) {
        // A short read leaves the cursor where it was, but later reads fail too, even ones that
        // would fit. Without this, a decoder could resume in the middle of a field.
        r->failed = 1;
        return nullptr;
    }
    const uint8_t *q = r->p;
    if (q) r->p += n;
    return q;
}

static uint16_t read16(PackReader *r, int bigEndian) {
    const uint8_t *q = take(r, 2);
    if (!q) return 0;
    return bigEndian ? (uint16_t)(q[0] << 8 | q[1]) : (uint16_t)(q[1] << 8 | q[0]);
}

static uint32_t read32(PackReader *r, int bigEndian) {
    const uint8_t *q = take(r, 4);
    if (!q) return 0;
    if (bigEndian)
        return (uint32_t)q[0] << 24 | (uint32_t)q[1] << 16 | (uint32_t)q[2] << 8 | q[3];
    return (uint32_t)q[3] << 24 | (uint32_t)q[2] << 16 | (uint32_t)q[1] << 8 | q[0];
}

uint8_t prCARD8(PackReader *r) {
    const uint8_t *q = take(r, 1);
    return q ? q[0] : 0;
}
// A nonzero order in the reader means high byte first. After a failure the value is 0, which only
// the failed mark tells apart from a real 0.
uint16_t prCARD16(PackReader *r) { return read16(r, r->order != 0); }
uint32_t prCARD32(PackReader *r) { return read32(r, r->order != 0); }
int8_t prINT8(PackReader *r) { return (int8_t)prCARD8(r); }
int16_t prINT16(PackReader *r) { return (int16_t)prCARD16(r); }
int32_t prINT32(PackReader *r) { return (int32_t)prCARD32(r); }

// Seven bits per byte, lowest group first, with the top bit set while more follow. For example AC
// 02 gives 0x2C + (2 << 7) = 300. A fifth byte with any high bit set, the continuation bit
// included, fails the reader.
uint32_t prCARDN(PackReader *r) {
    uint32_t value = 0;
    for (int i = 0; i < 5; i++) {
        const uint8_t *q = take(r, 1);
        if (!q) return 0;
        uint32_t group = q[0] & 0x7F;
        // The fifth group holds bits 28-34: only its low 4 bits fit.
        if (i == 4 && (q[0] & 0xF0)) break;
        value |= group << (7 * i);
        if (!(q[0] & 0x80)) return value;
    }
    r->failed = 1;
    return 0;
}

const uint8_t *prBytes(PackReader *r, size_t n) {
    static const uint8_t none = 0;
    const uint8_t *q = take(r, n);
    if (!q && !r->failed) return &none;  // zero bytes of an empty reader
    return q;
}

int prSkip(PackReader *r, size_t n) { return prBytes(r, n) != nullptr; }

// ---- Client order -------------------------------------------------------------

uint8_t getCARD8(const uint8_t *p) { return p[0]; }
// These getters check no bounds: the caller must know that the bytes are there. They assemble the
// value bytewise, so p needs no alignment.
int8_t getINT8(const uint8_t *p) { return (int8_t)p[0]; }
uint16_t getCARD16(const uint8_t *p) { return (uint16_t)(p[1] << 8 | p[0]); }
int16_t getINT16(const uint8_t *p) { return (int16_t)getCARD16(p); }
uint32_t getCARD32(const uint8_t *p) {
    return (uint32_t)p[3] << 24 | (uint32_t)p[2] << 16 | (uint32_t)p[1] << 8 | p[0];
}
int32_t getINT32(const uint8_t *p) { return (int32_t)getCARD32(p); }

uint8_t *putOrder16(uint8_t *p, uint32_t v, int bigEndian) {
    if (bigEndian) {
        p[0] = (uint8_t)(v >> 8);
        p[1] = (uint8_t)v;
    } else {
        p[0] = (uint8_t)v;
        p[1] = (uint8_t)(v >> 8);
    }
    return p + 2;
}

uint8_t *putOrder32(uint8_t *p, uint32_t v, int bigEndian) {
    // Byte i of the value, counted from the lowest, goes to p[i] or to p[3 - i]. With 0x11223344
    // and bigEndian set, p[0] gets 0x11 and p[3] gets 0x44.
    for (int i = 0; i < 4; i++) p[bigEndian ? 3 - i : i] = (uint8_t)(v >> (8 * i));
    return p + 4;
}

uint32_t getOrder32(const uint8_t *p, int bigEndian) {
    return bigEndian ? (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]
                     : (uint32_t)p[3] << 24 | (uint32_t)p[2] << 16 | (uint32_t)p[1] << 8 | p[0];
}

// length is the size of the data already written, not the number of zeros: 5 writes 3 bytes, 8
// writes none.
static uint8_t *zeros(uint8_t *p, int length) {
    int n = pad(length);
    memset(p, 0, (size_t)n);
    return p + n;
}

uint8_t *putCARD8(uint8_t *p, uint32_t v) {
    p[0] = (uint8_t)v;
    return p + 1;
}
uint8_t *putINT8(uint8_t *p, int32_t v) { return putCARD8(p, (uint32_t)v); }
uint8_t *putCARD16(uint8_t *p, uint32_t v) { return putOrder16(p, v, 0); }
uint8_t *putINT16(uint8_t *p, int32_t v) { return putOrder16(p, (uint32_t)v, 0); }
uint8_t *putCARD32(uint8_t *p, uint32_t v) { return putOrder32(p, v, 0); }
uint8_t *putINT32(uint8_t *p, int32_t v) { return putOrder32(p, (uint32_t)v, 0); }
uint8_t *putPad(uint8_t *p, int length) { return zeros(p, length); }

// ---- LeanX order ----------------------------------------------------------------

int g_unpackSwap = 0;
int g_packSwap = 0;

namespace {
// Earlier flag values, one byte each, for the pack and unpack sides separately. Each stack is
// created by its first push.
DynaBuf *g_packStack = nullptr;
DynaBuf *g_unpackStack = nullptr;
}  // namespace

uint8_t unpackCARD8(PackReader *r) { return prCARD8(r); }
int8_t unpackINT8(PackReader *r) { return prINT8(r); }
// The order comes from the global flag, and the reader's own order field is ignored here.
uint16_t unpackCARD16(PackReader *r) { return read16(r, g_unpackSwap != 0); }
int16_t unpackINT16(PackReader *r) { return (int16_t)unpackCARD16(r); }
uint32_t unpackCARD32(PackReader *r) { return read32(r, g_unpackSwap != 0); }
int32_t unpackINT32(PackReader *r) { return (int32_t)unpackCARD32(r); }
uint32_t unpackCARDN(PackReader *r) { return prCARDN(r); }

uint8_t *packCARD8(uint8_t *p, uint32_t v) { return putCARD8(p, v); }
uint8_t *packINT8(uint8_t *p, int32_t v) { return putCARD8(p, (uint32_t)v); }
uint8_t *packCARD16(uint8_t *p, uint32_t v) { return putOrder16(p, v, g_packSwap != 0); }
uint8_t *packINT16(uint8_t *p, int32_t v) { return putOrder16(p, (uint32_t)v, g_packSwap != 0); }
uint8_t *packCARD32(uint8_t *p, uint32_t v) { return putOrder32(p, v, g_packSwap != 0); }
uint8_t *packINT32(uint8_t *p, int32_t v) { return putOrder32(p, (uint32_t)v, g_packSwap != 0); }
uint8_t *packPad(uint8_t *p, int length) { return zeros(p, length); }

// Inverse of prCARDN: 300 becomes AC 02, and 0 still takes one byte. The caller must leave room
// for up to 5 bytes.
uint8_t *packCARDN(uint8_t *p, uint32_t v) {
    for (;;) {
        uint8_t b = (uint8_t)(v & 0x7F);
        v >>= 7;
        if (!v) {
            *p++ = b;
            return p;
        }
        *p++ = (uint8_t)(b | 0x80);
    }
}

int myEndian(void) { return 0; }

// Saves the current flag and then installs the new one, which is also the return value. The saved
// copy is reduced to 0 or 1, so a flag of 2 comes back as 1 after a nested push and pop.
static int pushFlag(DynaBuf **stack, int *cur, int flag) {
    DynaBuf *s = *stack;
    if (!s || s->length >= s->capacity) s = bufReserve(s, 32);
    s->data[s->length++] = *cur ? 1 : 0;
    *stack = s;
    *cur = flag;
    return flag;
}

static void popFlag(DynaBuf *stack, int *cur) {
    // A pop without a matching push leaves the current flag unchanged.
    if (!stack || stack->length <= 0) return;
    *cur = stack->data[--stack->length];
}

int pushPackSwap(int flag) { return pushFlag(&g_packStack, &g_packSwap, flag); }
int pushUnpackSwap(int flag) { return pushFlag(&g_unpackStack, &g_unpackSwap, flag); }
void popPackSwap(void) { popFlag(g_packStack, &g_packSwap); }
void popUnpackSwap(void) { popFlag(g_unpackStack, &g_unpackSwap); }

// ---- Helpers -----------------------------------------------------------------------

int pad(int length) { return (int)((0u - (unsigned)length) & 3u); }

int ones(uint32_t value) { return __builtin_popcount(value); }

// Bit number of the lowest set bit. Zero is handled apart because the builtin's result is
// undefined for it.
int mask_lowest(uint32_t mask) { return mask ? __builtin_ctz(mask) : 32; }

// Counts from the top bit down, unlike mask_lowest: 0x80000000 gives 0 and 1 gives 31.
int mask_highest(uint32_t mask) { return mask ? __builtin_clz(mask) : 32; }

// Turns corner pairs into position and size: 10,20,110,70 becomes 10,20,100,50. Input follows the
// unpack flag, output is always low byte first. The caller must go on with the returned buffer,
// since reserving may replace the one passed in.
DynaBuf *packLxRectangles(DynaBuf *buf, const uint8_t *data, size_t length) {
    if (length <= 1 || !data) return buf;
    // Only whole 8-byte rectangles are converted; a trailing fragment is dropped.
    size_t whole = length & ~(size_t)7;
    buf = bufReserve(buf, whole);
    if (!whole) return buf;
    PackReader r;
    prInit(&r, data, whole, 0);
    // Taken only after the reserve, which may move the data.
    uint8_t *out = buf->data + buf->length;
    while (prLeft(&r) >= 8) {
        int16_t x1 = unpackINT16(&r), y1 = unpackINT16(&r);
        int16_t x2 = unpackINT16(&r), y2 = unpackINT16(&r);
        out = putINT16(out, x1);
        out = putINT16(out, y1);
        // Unsigned because a width can exceed the signed range: from -30000 to 30000 is 60000.
        // When x2 is less than x1 the difference wraps modulo 65536.
        out = putCARD16(out, (uint32_t)(x2 - x1));
        out = putCARD16(out, (uint32_t)(y2 - y1));
    }
    buf->length += (int32_t)whole;
    return buf;
}

// One block: the pointer array (count + 1 words), then the string bytes.
static char **listBlock(int count, size_t textBytes, char **text) {
    // Pointers and text share one allocation, so a single free of the list releases everything.
    // The extra word holds the NULL that ends the list.
    size_t head = ((size_t)count + 1) * sizeof(char *);
    char **list = (char **)malloc(head + textBytes + sizeof(char *));
    if (!list) return nullptr;
    *text = (char *)list + head;
    list[count] = nullptr;
    return list;
}

// The input is a run of terminated strings closed by an empty one. "ab", "c" and the closing empty
// string give a count of 2 and 5 bytes of text; the closing terminator is not copied. An empty run
// returns NULL, the same as running out of memory.
char **LISTofASCIZ_from_ascizz(const char *text) {
    if (!text || !*text) return nullptr;
    int count = 0;
    const char *s = text;
    while (*s) {
        s += strlen(s) + 1;
        count++;
    }
    size_t bytes = (size_t)(s - text);
    char *out;
    char **list = listBlock(count, bytes, &out);
    if (!list) return nullptr;
    memcpy(out, text, bytes);
    for (int i = 0; i < count; i++) {
        list[i] = out;
        out += strlen(out) + 1;
    }
    return list;
}

// Each input string is a length byte followed by that many characters, without a terminator. The
// first pass checks and measures, the second copies.
char **LISTofASCIZ_from_LISTofSTR(const uint8_t *data, size_t len, int count) {
    if (!data || count <= 0) return nullptr;
    PackReader r;
    prInit(&r, data, len, 0);
    size_t bytes = 0;
    for (int i = 0; i < count; i++) {
        uint8_t n = prCARD8(&r);
        prSkip(&r, n);
        // The length byte's place pays for the terminator, so the total is the text size needed.
        bytes += (size_t)n + 1;
    }
    // One test covers the whole pass because failure is sticky; a list cut short yields NULL
    // rather than a partial result.
    if (r.failed) return nullptr;
    char *out;
    char **list = listBlock(count, bytes, &out);
    if (!list) return nullptr;
    // The same bytes were just walked successfully, so no read in this pass can fail and s is
    // never NULL.
    prInit(&r, data, len, 0);
    for (int i = 0; i < count; i++) {
        uint8_t n = prCARD8(&r);
        const uint8_t *s = prBytes(&r, n);
        memcpy(out, s, n);
        out[n] = '\0';
        list[i] = out;
        out += n + 1;
    }
    return list;
}
