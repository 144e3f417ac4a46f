/*
 * Implements two maps from 32-bit keys to caller-owned pointers. The first chains one node per key
 * from a fixed bucket array, so a put walks the chain and replaces a match before it adds
 * anything. The second keeps each bucket as one growing array of pairs and appends without looking
 * for the key. Neither map frees a stored value: removal hands it back, while cleaning drops only
 * the map's own memory.
 */
#include "foundation/qhash.h"

#include <stdlib.h>
#include <string.h>

static unsigned bucketOf(const QHashTable *t, uint32_t key) {
    // The cast and mask turn even a negative callback result into a valid index: -1 gives 2047.
    if (t->bucketFn) return (unsigned)t->bucketFn(key) & 0x7FF;
    // Folds higher bits into the low 11. Key 6147 is 3 * 2048 + 3, so 6147 ^ 3 is 6144 and the
    // bucket is 0.
    return (key ^ key >> 11) & 0x7FF;
}

QHashTable *newQHash(QHashBucketFn fn) {
    QHashTable *t = (QHashTable *)calloc(1, sizeof(QHashTable));
    if (t) t->bucketFn = fn;
    return t;
}

int putQHash(QHashTable *t, uint32_t key, void *value) {
    if (!t) return 0;
    unsigned b = bucketOf(t, key);
    for (QHashNode *n = t->buckets[b]; n; n = n->next) {
        if (n->key == key) {
            // The old pointer is overwritten without being freed, and count stays the same.
            n->value = value;
            return 1;
        }
    }
    QHashNode *n = (QHashNode *)malloc(sizeof(QHashNode));
    if (!n) return 0;
    n->key = key;
    n->value = value;
    n->next = t->buckets[b];
    t->buckets[b] = n;
    t->count++;
    return 1;
}

void *getQHash(QHashTable *t, uint32_t key) {
    if (!t) return nullptr;
    for (QHashNode *n = t->buckets[bucketOf(t, key)]; n; n = n->next)
        if (n->key == key) return n->value;
    return nullptr;
}

void *delQHash(QHashTable *t, uint32_t key) {
    if (!t) return nullptr;
    // link addresses the pointer that leads to the node, so the bucket head and a middle node
    // unlink the same way.
    for (QHashNode **link = &t->buckets[bucketOf(t, key)]; *link; link = &(*link)->next) {
        QHashNode *n = *link;
        if (n->key == key) {
            void *value = n->value;
            *link = n->next;
            free(n);
            t->count--;
            return value;
        }
    }
    return nullptr;
}

void *cleanQHash(QHashTable *t) {
    if (!t) return nullptr;
    for (int b = 0; b < QHASH_BUCKETS; b++) {
        for (QHashNode *n = t->buckets[b]; n;) {
            // Read next before the node is freed.
            QHashNode *next = n->next;
            free(n);
            n = next;
        }
        t->buckets[b] = nullptr;
    }
    t->count = 0;
    return nullptr;
}

int countQHash(const QHashTable *t) { return t ? t->count : 0; }

// n->next is read after the callback returns, so the callback must not delete the entry it was
// given. A null table or callback counts as a completed walk.
int foreachQHash(QHashTable *t, int (*callback)(void *value, void *user), void *user) {
    if (!t || !callback) return 1;
    for (int b = 0; b < QHASH_BUCKETS; b++)
        for (QHashNode *n = t->buckets[b]; n; n = n->next)
            if (!callback(n->value, user)) return 0;
    return 1;
}

void freeQHash(QHashTable *t) {
    if (!t) return;
    cleanQHash(t);
    free(t);
}

// ---- Array-bucketed map ------------------------------------------------------------

static unsigned slotOf(uint32_t key) { return (key ^ key >> 12) & 0xFFF; }

HashTable *hashCreate(void) { return (HashTable *)calloc(1, sizeof(HashTable)); }

int hashAdd(HashTable *t, uint32_t key, void *value) {
    if (!t) return 0;
    HashBucket **slot = &t->buckets[slotOf(key)];
    HashBucket *b = *slot;
    // Grows by 64 pairs when full: 64, 128, 192. If realloc fails, the old array stays in place
    // untouched.
    if (!b || b->count == b->room) {
        int room = b ? b->room + 64 : 64;
        HashBucket *nb = (HashBucket *)realloc(b, sizeof(HashBucket) + (size_t)room * sizeof(HashPair));
        if (!nb) return 0;
        // realloc does not zero new memory, so a first allocation needs its count set.
        if (!b) nb->count = 0;
        nb->room = room;
        *slot = b = nb;
    }
    // Duplicates go behind older pairs, so hashFind returns the oldest.
    b->pairs[b->count].key = key;
    b->pairs[b->count].value = value;
    b->count++;
    return 1;
}

void *hashFind(HashTable *t, uint32_t key) {
    if (!t) return nullptr;
    HashBucket *b = t->buckets[slotOf(key)];
    for (int i = 0; b && i < b->count; i++)
        if (b->pairs[i].key == key) return b->pairs[i].value;
    return nullptr;
}

void *hashRemove(HashTable *t, uint32_t key) {
    if (!t) return nullptr;
    HashBucket *b = t->buckets[slotOf(key)];
    for (int i = 0; b && i < b->count; i++) {
        if (b->pairs[i].key == key) {
            void *value = b->pairs[i].value;
            // Closes the gap and keeps the order, so the next duplicate becomes the one found.
            // With 5 pairs and i = 1, three pairs move.
            memmove(&b->pairs[i], &b->pairs[i + 1], (size_t)(b->count - i - 1) * sizeof(HashPair));
            b->count--;
            return value;
        }
    }
    return nullptr;
}

void hashClean(HashTable *t) {
    if (!t) return;
    for (int i = 0; i < HASH_BUCKETS; i++) {
        free(t->buckets[i]);
        t->buckets[i] = nullptr;
    }
}

void hashDestroy(HashTable *t) {
    hashClean(t);
    free(t);
}
