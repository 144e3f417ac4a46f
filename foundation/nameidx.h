// Index of names compared without regard to case (stricmp), for records that keep their
// names in lists or arrays and must find the first holder of a name without walking them.
// The index stores a hash and a nonzero item per name; the owner keeps the names, adds only
// names that the index does not hold yet (so the first holder stays the one found) and
// rebuilds it when it removes or reorders holders. A lookup confirms a hit with stricmp.
// When memory runs out the index turns itself off and the owner walks its records instead.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct NameIndexSlot {
    uint32_t hash;
    uintptr_t item;  // 0: empty
};

struct NameIndex {
    NameIndexSlot *slots;
    uint32_t mask;  // slot count - 1; 0 while nothing is allocated
    uint32_t used;
    int off;        // set when growing failed: the index holds nothing and is not used
};

// The name an item stands for, from the owner.
typedef const char *(*NameIndexNameFn)(const void *owner, uintptr_t item);

// Agrees with stricmp: names that stricmp finds equal have the same hash. The hash is keyed
// by a random key of the process, so names sent by a peer cannot be chosen to collide.
uint32_t nameIndexHash(const char *name);
// The same keyed hash over the first len bytes of a text as they are (for case-exact names).
uint32_t nameIndexHashExact(const char *text, size_t len);
// The item holding the name, 0 when none (or when the index is off).
uintptr_t nameIndexFind(const NameIndex *ix, const char *name, uint32_t hash, NameIndexNameFn nameOf,
                        const void *owner);
// The item whose name equals the first len bytes of text exactly (hash from
// nameIndexHashExact), 0 when none.
uintptr_t nameIndexFindExact(const NameIndex *ix, const char *text, size_t len, uint32_t hash,
                             NameIndexNameFn nameOf, const void *owner);
// Names compared by the lookups of the calling thread so far (a measure of their work).
uint64_t nameIndexCompares(void);
// Records a name that the index does not hold; 0 when memory ran out (the index is then off).
int nameIndexAdd(NameIndex *ix, uint32_t hash, uintptr_t item);
// Empties the index and turns it on again; keeps its memory.
void nameIndexClear(NameIndex *ix);
void nameIndexFree(NameIndex *ix);
