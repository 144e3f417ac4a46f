/*
 * Hashes names with a per-process key and finds their items in an open-addressed table with linear
 * probing. A caller hashes the name once, passes that hash to a find, and on a miss may pass the
 * same hash to nameIndexAdd. Both finds run through one probe loop and differ only in the
 * comparison that confirms a hit. Caseless and exact hashes are not interchangeable, so one index
 * must stay with one kind.
 */
#include "foundation/nameidx.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include "foundation/strutil.h"

// SipHash-1-3 over a byte stream, keyed once per process from the system's random source.
namespace {

struct KeyedHash {
    uint64_t v0, v1, v2, v3;
    uint64_t m;  // bytes not yet compressed, lowest first
    uint64_t count;
};

inline uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

inline void sipRound(KeyedHash *h) {
    h->v0 += h->v1; h->v1 = rotl(h->v1, 13); h->v1 ^= h->v0; h->v0 = rotl(h->v0, 32);
    h->v2 += h->v3; h->v3 = rotl(h->v3, 16); h->v3 ^= h->v2;
    h->v0 += h->v3; h->v3 = rotl(h->v3, 21); h->v3 ^= h->v0;
    h->v2 += h->v1; h->v1 = rotl(h->v1, 17); h->v1 ^= h->v2; h->v2 = rotl(h->v2, 32);
}

struct HashKey {
    uint64_t k0, k1;
};

HashKey makeKey() {
    HashKey k = {0, 0};
    // GRND_NONBLOCK makes the call fail instead of waiting for the entropy pool, which leads to
    // the fallback below.
    if (getrandom(&k, sizeof k, GRND_NONBLOCK) != (ssize_t)sizeof k) {
        // No entropy yet this early: the clock and the process still differ from run to run.
        struct timespec t;
        clock_gettime(CLOCK_MONOTONIC, &t);
        k.k0 ^= (uint64_t)t.tv_nsec * 0x9E3779B97F4A7C15ull ^ (uint64_t)getpid();
        k.k1 ^= (uint64_t)t.tv_sec ^ (uint64_t)(uintptr_t)&k;
    }
    return k;
}

const HashKey &processKey() {
    // Built on first use, and only once even if threads race for it. The key must not change
    // afterwards, because the tables keep hashes made with it.
    static const HashKey key = makeKey();
    return key;
}

inline void hashStart(KeyedHash *h) {
    const HashKey &k = processKey();
    h->v0 = k.k0 ^ 0x736f6d6570736575ull;
    h->v1 = k.k1 ^ 0x646f72616e646f6dull;
    h->v2 = k.k0 ^ 0x6c7967656e657261ull;
    h->v3 = k.k1 ^ 0x7465646279746573ull;
    h->m = 0;
    h->count = 0;
}

inline void hashByte(KeyedHash *h, unsigned c) {
    // The low three bits of count choose the byte's place in the word: the tenth byte, with count
    // 9, lands in bits 8 to 15. Each eighth byte completes a word, which is then mixed in.
    h->m |= (uint64_t)(c & 0xFF) << (8 * (h->count & 7));
    if ((++h->count & 7) == 0) {
        h->v3 ^= h->m;
        sipRound(h);
        h->v0 ^= h->m;
        h->m = 0;
    }
}

inline uint32_t hashEnd(KeyedHash *h) {
    // At most seven bytes are pending here, so the top byte of the word is free for the low eight
    // bits of the length.
    uint64_t b = h->m | h->count << 56;
    h->v3 ^= b;
    sipRound(h);
    h->v0 ^= b;
    h->v2 ^= 0xFF;
    sipRound(h);
    sipRound(h);
    sipRound(h);
    uint64_t r = h->v0 ^ h->v1 ^ h->v2 ^ h->v3;
    return (uint32_t)(r ^ r >> 32);
}

// The byte as stricmp folds it; bytes that no locale folds skip tolower.
inline unsigned fold(unsigned c) {
    if ((c >= 'A' && c <= 'Z') || c >= 0x80) c = (unsigned)tolower((int)c);
    return c;
}

// Counts name comparisons, not slots visited. Being per thread, it needs no lock.
thread_local uint64_t compares;

}  // namespace

uint32_t nameIndexHash(const char *name) {
    KeyedHash h;
    hashStart(&h);
    for (const unsigned char *p = (const unsigned char *)name; *p; p++) hashByte(&h, fold(*p));
    return hashEnd(&h);
}

uint32_t nameIndexHashExact(const char *text, size_t len) {
    KeyedHash h;
    hashStart(&h);
    for (size_t i = 0; i < len; i++) hashByte(&h, (unsigned char)text[i]);
    return hashEnd(&h);
}

uint64_t nameIndexCompares(void) { return compares; }

// The item of the hash whose name the test takes, or 0: the probe both look-ups share.
namespace {
struct NameKey {
    const char *text;
    size_t len;  // exact: the text's length; caseless: unused
};
typedef int (*NameSameFn)(const char *name, const NameKey *key);

int sameCaseless(const char *name, const NameKey *key) { return stricmp(name, key->text) == 0; }
int sameExact(const char *name, const NameKey *key) {
    // The order matters: provided text has no zero byte within len, equality over len bytes shows
    // that name reaches that far, so name[len] can be read.
    return strncmp(name, key->text, key->len) == 0 && name[key->len] == 0;
}
}  // namespace

static uintptr_t probe(const NameIndex *ix, uint32_t hash, NameIndexNameFn nameOf, const void *owner,
                       NameSameFn same, const NameKey *key) {
    if (!ix->slots || ix->off) return 0;
    // An empty slot ends the search, so a single item cannot simply be blanked out: items placed
    // beyond it would no longer be found.
    for (uint32_t i = hash & ix->mask;; i = (i + 1) & ix->mask) {
        const NameIndexSlot *s = &ix->slots[i];
        if (!s->item) return 0;
        if (s->hash != hash) continue;
        compares++;
        if (same(nameOf(owner, s->item), key)) return s->item;
    }
}

uintptr_t nameIndexFind(const NameIndex *ix, const char *name, uint32_t hash, NameIndexNameFn nameOf,
                        const void *owner) {
    NameKey key = {name, 0};
    return probe(ix, hash, nameOf, owner, sameCaseless, &key);
}

uintptr_t nameIndexFindExact(const NameIndex *ix, const char *text, size_t len, uint32_t hash,
                             NameIndexNameFn nameOf, const void *owner) {
    NameKey key = {text, len};
    return probe(ix, hash, nameOf, owner, sameExact, &key);
}

// Does not look for duplicates, and needs at least one empty slot to end.
static void place(NameIndexSlot *slots, uint32_t mask, uint32_t hash, uintptr_t item) {
    uint32_t i = hash & mask;
    while (slots[i].item) i = (i + 1) & mask;
    slots[i].hash = hash;
    slots[i].item = item;
}

int nameIndexAdd(NameIndex *ix, uint32_t hash, uintptr_t item) {
    if (ix->off) return 0;
    // At most half the slots in use, so that probes stay short and always end.
    if (!ix->slots || (ix->used + 1) * 2 > ix->mask + 1) {
        uint32_t count = ix->slots ? (ix->mask + 1) * 2 : 16;
        // The ninth name needs 18 > 16 and doubles the table to 32 slots. If doubling wraps the
        // 32-bit count to 0, the comparison fails and it is handled like a lack of memory.
        NameIndexSlot *n = count > ix->mask + 1 ? (NameIndexSlot *)calloc(count, sizeof *n) : nullptr;
        if (!n) {
            // Freeing zeroes the whole record, so off has to be set after it.
            nameIndexFree(ix);
            ix->off = 1;
            return 0;
        }
        if (ix->slots)
            for (uint32_t i = 0; i <= ix->mask; i++)
                if (ix->slots[i].item) place(n, count - 1, ix->slots[i].hash, ix->slots[i].item);
        free(ix->slots);
        ix->slots = n;
        ix->mask = count - 1;
    }
    place(ix->slots, ix->mask, hash, item);
    ix->used++;
    return 1;
}

void nameIndexClear(NameIndex *ix) {
    if (ix->slots) memset(ix->slots, 0, sizeof *ix->slots * ((size_t)ix->mask + 1));
    ix->used = 0;
    ix->off = 0;
}

void nameIndexFree(NameIndex *ix) {
    free(ix->slots);
    memset(ix, 0, sizeof *ix);
}
