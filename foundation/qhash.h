// Maps from 32-bit integer keys to pointer-sized values. Fixed buckets, no
// rehashing, no lock. A missing key reads as 0, so store non-zero values.
#pragma once
#include <stdint.h>

enum { QHASH_BUCKETS = 2048 };

typedef int (*QHashBucketFn)(uint32_t key);  // only the low 11 bits are used

struct QHashNode {
    QHashNode *next;
    uint32_t key;
    void *value;
};

struct QHashTable {
    QHashBucketFn bucketFn;  // NULL: (key ^ key >> 11) & 0x7FF
    int32_t count;
    QHashNode *buckets[QHASH_BUCKETS];
};

QHashTable *newQHash(QHashBucketFn fn);
int putQHash(QHashTable *t, uint32_t key, void *value);  // replaces a present key
void *getQHash(QHashTable *t, uint32_t key);
void *delQHash(QHashTable *t, uint32_t key);
void *cleanQHash(QHashTable *t);  // empties the table; returns NULL
int countQHash(const QHashTable *t);
// Buckets 0..2047, each from its head; stops (returning 0) at a callback result 0.
int foreachQHash(QHashTable *t, int (*callback)(void *value, void *user), void *user);
void freeQHash(QHashTable *t);

// Array-bucketed map: 4096 buckets of (key, value) arrays, duplicates allowed.
enum { HASH_BUCKETS = 4096 };
struct HashPair {
    uint32_t key;
    void *value;
};
struct HashBucket {
    int count, room;
    HashPair pairs[];
};
struct HashTable {
    HashBucket *buckets[HASH_BUCKETS];
};

HashTable *hashCreate(void);
int hashAdd(HashTable *t, uint32_t key, void *value);  // 1, or 0 out of memory
void *hashFind(HashTable *t, uint32_t key);
void *hashRemove(HashTable *t, uint32_t key);
void hashClean(HashTable *t);
void hashDestroy(HashTable *t);
