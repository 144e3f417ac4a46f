// Hash table whose entries also sit on one most-recently-used list, so a
// cache finds an entry by key and its least recently used entry to evict.
#pragma once
#include <stddef.h>
#include <stdint.h>

typedef int (*QrnHashCompareFn)(const void *stored, const void *key);  // 0: equal
typedef void *(*QrnHashDupFn)(const void *key);
typedef void (*QrnHashFreeFn)(void *key);
typedef size_t (*QrnHashHashFn)(const void *key);

enum { QRNHASH_KEY_IN_VALUE = 1 };

struct QrnHashConfig {
    QrnHashCompareFn compare;  // NULL: same pointer
    QrnHashDupFn keyDup;       // NULL: keep the caller's pointer
    QrnHashFreeFn keyFree;     // may be NULL
    QrnHashHashFn hash;        // NULL: the pointer's bits
    int flags;                 // QRNHASH_KEY_IN_VALUE: dup/free unused
    int bucketBits;            // 2^n buckets for n > 10, else 2048
    int valueSize;             // 0: a word stored as is; else bytes copied
};

struct QrnHashNode {
    QrnHashNode *bprev, *bnext;  // bucket chain
    QrnHashNode *lprev, *lnext;  // MRU list (free list uses lnext)
    void *key;
    void *value;  // the word, or the first bytes of an inline value
};

struct QrnHashTable {
    size_t bucketCount;
    QrnHashHashFn hash;
    QrnHashCompareFn compare;
    QrnHashDupFn keyDup;
    QrnHashFreeFn keyFree;
    int flags;
    int valueSize;
    int extraNodeBytes;  // inline value bytes beyond the value word
    int count;
    QrnHashNode *head, *tail;  // most / least recently used
    QrnHashNode *freeNodes;
    QrnHashNode *current;
    QrnHashNode *buckets[];
};

QrnHashTable *qrnHashCreate(const QrnHashConfig *config);
// No duplicate check: the newest entry with a key is found first.
int qrnHashPut(QrnHashTable *t, int atFront, const void *key, const void *value);
void *qrnHashGet(QrnHashTable *t, const void *key);  // does not reorder
void *qrnHashGetByIndex(QrnHashTable *t, int index);  // 0 head, -1 tail
void *qrnHashGetKey(QrnHashTable *t);
// Position of the current entry; INT_MAX moves it to the head, INT_MIN to the tail.
int qrnHashTouch(QrnHashTable *t, int where);
void *qrnHashRemove(QrnHashTable *t, const void *key);
void qrnHashClean(QrnHashTable *t);
void qrnHashDelete(QrnHashTable *t);
int qrnHashCount(const QrnHashTable *t);
void *qrnHashFirst(QrnHashTable *t);
void *qrnHashLast(QrnHashTable *t);
void *qrnHashNext(QrnHashTable *t);
void *qrnHashPrev(QrnHashTable *t);
