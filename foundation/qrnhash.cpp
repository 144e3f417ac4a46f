/*
 * Implements a hash table whose nodes sit on two doubly linked lists at once: a bucket chain for
 * lookup by key and a table-wide list that gives the entries an order. Values are either stored
 * pointers or bytes copied into the node, depending on valueSize. Put, successful lookups and the
 * walking calls set a shared current node, which the key, touch, next and previous calls then work
 * from. Removed nodes are parked on a free list for later puts and go back to the heap only when
 * the table is deleted.
 */
#include "foundation/qrnhash.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>

namespace {

size_t hashOf(const QrnHashTable *t, const void *key) {
    // Without a hash callback the pointer's own value is the hash. The mask replaces a modulo and
    // needs bucketCount to be a power of two.
    size_t h = t->hash ? t->hash(key) : (size_t)(uintptr_t)key;
    return h & (t->bucketCount - 1);
}

bool keysEqual(const QrnHashTable *t, const void *stored, const void *key) {
    // Without a compare callback, keys match by address and not by content.
    return t->compare ? t->compare(stored, key) == 0 : stored == key;
}

void *valueOf(const QrnHashTable *t, QrnHashNode *n) {
    if (t->valueSize > 0) return &n->value;
    // A pointer entry stored with a null value yields its key, so a found entry can still be told
    // from a missing one.
    return n->value ? n->value : n->key;
}

QrnHashNode *find(const QrnHashTable *t, const void *key) {
    // Puts insert at the chain head, so among equal keys the newest is found first.
    for (QrnHashNode *n = t->buckets[hashOf(t, key)]; n; n = n->bnext)
        if (keysEqual(t, n->key, key)) return n;
    return nullptr;
}

void releaseKey(const QrnHashTable *t, QrnHashNode *n) {
    // With QRNHASH_KEY_IN_VALUE the key is the value's own memory, not a separate copy, so it must
    // not go to keyFree.
    if (!(t->flags & QRNHASH_KEY_IN_VALUE) && t->keyFree && n->key) t->keyFree(n->key);
    n->key = nullptr;
}

void listUnlink(QrnHashTable *t, QrnHashNode *n) {
    // A node without a neighbour on one side is at that end of the list, so head or tail must move
    // instead.
    if (n->lprev) n->lprev->lnext = n->lnext; else t->head = n->lnext;
    if (n->lnext) n->lnext->lprev = n->lprev; else t->tail = n->lprev;
    n->lprev = n->lnext = nullptr;
}

void listAtHead(QrnHashTable *t, QrnHashNode *n) {
    n->lprev = nullptr;
    n->lnext = t->head;
    if (t->head) t->head->lprev = n; else t->tail = n;
    t->head = n;
}

void listAtTail(QrnHashTable *t, QrnHashNode *n) {
    n->lnext = nullptr;
    n->lprev = t->tail;
    if (t->tail) t->tail->lnext = n; else t->head = n;
    t->tail = n;
}

// b must be the node's own bucket, since the bucket's head changes when n is first in the chain.
void bucketUnlink(QrnHashTable *t, QrnHashNode *n, size_t b) {
    if (n->bprev) n->bprev->bnext = n->bnext; else t->buckets[b] = n->bnext;
    if (n->bnext) n->bnext->bprev = n->bprev;
    n->bprev = n->bnext = nullptr;
}

size_t nodeSize(const QrnHashTable *t) { return sizeof(QrnHashNode) + (size_t)t->extraNodeBytes; }

}  // namespace

QrnHashTable *qrnHashCreate(const QrnHashConfig *config) {
    if (!config || config->valueSize < 0) return nullptr;
    int bits = config->bucketBits;
    if (bits > 30) return nullptr;
    // A bucketBits of 10 or less, zero and negatives included, gives 2048 buckets; 12 gives 4096.
    size_t buckets = bits > 10 ? (size_t)1 << bits : 2048;
    QrnHashTable *t = (QrnHashTable *)calloc(1, sizeof(QrnHashTable) + buckets * sizeof(QrnHashNode *));
    if (!t) return nullptr;
    t->bucketCount = buckets;
    t->hash = config->hash;
    t->compare = config->compare;
    t->keyDup = config->keyDup;
    t->keyFree = config->keyFree;
    t->flags = config->flags;
    t->valueSize = config->valueSize;
    // The node's value field already holds one pointer's worth of bytes, so only the excess is
    // added. With 8-byte pointers, a 20-byte value needs 12 more.
    t->extraNodeBytes = config->valueSize > (int)sizeof(void *) ? config->valueSize - (int)sizeof(void *) : 0;
    return t;
}

// Does not look for an existing key: a second put of the same key adds another entry that hides
// the older one until it is removed.
int qrnHashPut(QrnHashTable *t, int atFront, const void *key, const void *value) {
    if (!t) return 0;
    QrnHashNode *n = t->freeNodes;
    if (n) {
        t->freeNodes = n->lnext;
        // Clears the old links and value, so a reused node starts out like one from calloc.
        memset(n, 0, nodeSize(t));
    } else {
        n = (QrnHashNode *)calloc(1, nodeSize(t));
        if (!n) return 0;
    }
    if (t->valueSize > 0) {
        // With no value given, the inline bytes stay zero for the caller to fill in.
        if (value) memcpy(&n->value, value, (size_t)t->valueSize);
    } else {
        n->value = (void *)value;
    }
    // The value must be in place before this, because the key may point at it. The key argument is
    // then ignored.
    if (t->flags & QRNHASH_KEY_IN_VALUE)
        n->key = t->valueSize > 0 ? (void *)&n->value : n->value;
    else
        n->key = t->keyDup ? t->keyDup(key) : (void *)key;
    size_t b = hashOf(t, n->key);
    n->bnext = t->buckets[b];
    if (n->bnext) n->bnext->bprev = n;
    t->buckets[b] = n;
    if (atFront) listAtHead(t, n); else listAtTail(t, n);
    t->current = n;
    t->count++;
    return 1;
}

void *qrnHashGet(QrnHashTable *t, const void *key) {
    if (!t) return nullptr;
    QrnHashNode *n = find(t, key);
    if (!n) return nullptr;
    t->current = n;
    return valueOf(t, n);
}

// Index 0 is the head and -1 the tail, so -2 is the entry before the last. An index out of range
// returns null and leaves current as it was.
void *qrnHashGetByIndex(QrnHashTable *t, int index) {
    if (!t) return nullptr;
    QrnHashNode *n;
    if (index >= 0) {
        for (n = t->head; n && index > 0; index--) n = n->lnext;
    } else {
        for (n = t->tail; n && index < -1; index++) n = n->lprev;
    }
    if (!n) return nullptr;
    t->current = n;
    return valueOf(t, n);
}

void *qrnHashGetKey(QrnHashTable *t) {
    return t && t->current ? t->current->key : nullptr;
}

// Returns the position current had before any move, counted from 0 at the head, or 0 when there is
// no current entry. INT_MAX moves it to the head, INT_MIN to the tail, and other values only
// report.
int qrnHashTouch(QrnHashTable *t, int where) {
    if (!t || !t->current) return 0;
    QrnHashNode *cur = t->current;
    int pos = 0;
    for (QrnHashNode *n = t->head; n && n != cur; n = n->lnext) pos++;
    if (where == INT_MAX) {
        listUnlink(t, cur);
        listAtHead(t, cur);
    } else if (where == INT_MIN) {
        listUnlink(t, cur);
        listAtTail(t, cur);
    }
    return pos;
}

void *qrnHashRemove(QrnHashTable *t, const void *key) {
    if (!t) return nullptr;
    QrnHashNode *n = find(t, key);
    if (!n) return nullptr;
    // Bucket first: the key is still needed to hash, the value to return.
    bucketUnlink(t, n, hashOf(t, n->key));
    void *value = t->valueSize > 0 ? nullptr : n->value;
    releaseKey(t, n);
    // The node is about to be parked, so current must not keep pointing at it. A following next or
    // previous call returns null.
    if (t->current == n) t->current = nullptr;
    listUnlink(t, n);
    // Parked nodes are chained through lnext alone, which is why listUnlink has to run first.
    n->lnext = t->freeNodes;
    t->freeNodes = n;
    t->count--;
    // An inline value stays readable in the parked node until it is reused.
    return t->valueSize > 0 ? (void *)&n->value : value;
}

void qrnHashClean(QrnHashTable *t) {
    if (!t) return;
    QrnHashNode *n = t->head;
    while (n) {
        QrnHashNode *next = n->lnext;
        releaseKey(t, n);
        n->bprev = n->bnext = n->lprev = nullptr;
        // This overwrites lnext, so the following node was saved above.
        n->lnext = t->freeNodes;
        t->freeNodes = n;
        n = next;
    }
    // The bucket heads still point at parked nodes and must be cleared before the next lookup.
    memset(t->buckets, 0, t->bucketCount * sizeof(QrnHashNode *));
    t->head = t->tail = t->current = nullptr;
    t->count = 0;
}

void qrnHashDelete(QrnHashTable *t) {
    if (!t) return;
    for (QrnHashNode *n = t->head; n;) {
        QrnHashNode *next = n->lnext;
        releaseKey(t, n);
        free(n);
        n = next;
    }
    // Parked nodes had their keys released earlier, so only their memory is left to free.
    for (QrnHashNode *n = t->freeNodes; n;) {
        QrnHashNode *next = n->lnext;
        free(n);
        n = next;
    }
    free(t);
}

int qrnHashCount(const QrnHashTable *t) { return t ? t->count : 0; }

static void *makeCurrent(QrnHashTable *t, QrnHashNode *n) {
    t->current = n;
    return n ? valueOf(t, n) : nullptr;
}

void *qrnHashFirst(QrnHashTable *t) { return t ? makeCurrent(t, t->head) : nullptr; }
void *qrnHashLast(QrnHashTable *t) { return t ? makeCurrent(t, t->tail) : nullptr; }

void *qrnHashNext(QrnHashTable *t) {
    // At the last entry this returns null but keeps current there, so a later previous call steps
    // back from the tail.
    if (!t || !t->current || !t->current->lnext) return nullptr;
    return makeCurrent(t, t->current->lnext);
}

void *qrnHashPrev(QrnHashTable *t) {
    if (!t || !t->current || !t->current->lprev) return nullptr;
    return makeCurrent(t, t->current->lprev);
}
