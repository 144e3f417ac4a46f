#include "foundation/nameidx.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include "foundation/strutil.h"

uint32_t nameIndexHash(const char *name) {
    // FNV-1a over the bytes as stricmp folds them; bytes that no locale folds skip tolower.
    uint32_t h = 2166136261u;
    for (const unsigned char *p = (const unsigned char *)name; *p; p++) {
        unsigned c = *p;
        if ((c >= 'A' && c <= 'Z') || c >= 0x80) c = (unsigned)tolower((int)c);
        h = (h ^ (c & 0xFF)) * 16777619u;
    }
    return h;
}

uintptr_t nameIndexFind(const NameIndex *ix, const char *name, uint32_t hash, NameIndexNameFn nameOf,
                        const void *owner) {
    if (!ix->slots || ix->off) return 0;
    for (uint32_t i = hash & ix->mask;; i = (i + 1) & ix->mask) {
        const NameIndexSlot *s = &ix->slots[i];
        if (!s->item) return 0;
        if (s->hash == hash && stricmp(nameOf(owner, s->item), name) == 0) return s->item;
    }
}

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
        NameIndexSlot *n = count > ix->mask + 1 ? (NameIndexSlot *)calloc(count, sizeof *n) : nullptr;
        if (!n) {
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
