/*
 * Checks two hash tables that map 32-bit keys to pointers: one chains nodes in each bucket, the
 * other keeps a growing array per bucket. Values are small integers cast to pointers, so nothing
 * behind them is allocated or freed. Several tests choose keys that share a bucket and then read
 * the table's own fields, which ties them to the hash formula and the growth step as well as to
 * the calls' results.
 */
#include <gtest/gtest.h>
#include <stdint.h>

#include <vector>

#include "foundation/qhash.h"

namespace {

void *V(intptr_t v) { return (void *)v; }

int chainLength(const QHashTable *t, unsigned bucket) {
    int n = 0;
    for (QHashNode *q = t->buckets[bucket]; q; q = q->next) n++;
    return n;
}

TEST(QHash, PutGetDelete) {
    QHashTable *t = newQHash(nullptr);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(putQHash(t, 7, V(70)), 1);
    EXPECT_EQ(putQHash(t, 7, V(71)), 1);  // replaces, keeps the count
    EXPECT_EQ(countQHash(t), 1);
    EXPECT_EQ(getQHash(t, 7), V(71));
    EXPECT_EQ(getQHash(t, 8), nullptr);
    EXPECT_EQ(delQHash(t, 8), nullptr);
    EXPECT_EQ(countQHash(t), 1);
    EXPECT_EQ(delQHash(t, 7), V(71));
    EXPECT_EQ(countQHash(t), 0);
    EXPECT_EQ(getQHash(t, 7), nullptr);

    // Clean empties the table, which stays usable.
    for (uint32_t k = 1; k <= 5000; k++) ASSERT_EQ(putQHash(t, k * 2654435761u, V(k)), 1);
    // The multiplier is odd, so the products stay distinct modulo 2^32 and no put replaces an
    // earlier one.
    EXPECT_EQ(countQHash(t), 5000);
    EXPECT_EQ(cleanQHash(t), nullptr);
    EXPECT_EQ(countQHash(t), 0);
    EXPECT_EQ(getQHash(t, 2654435761u), nullptr);
    EXPECT_EQ(putQHash(t, 1, V(1)), 1);
    EXPECT_EQ(getQHash(t, 1), V(1));
    freeQHash(t);

    EXPECT_EQ(putQHash(nullptr, 1, V(1)), 0);
    EXPECT_EQ(getQHash(nullptr, 1), nullptr);
    EXPECT_EQ(delQHash(nullptr, 1), nullptr);
    EXPECT_EQ(countQHash(nullptr), 0);
    EXPECT_EQ(foreachQHash(nullptr, nullptr, nullptr), 1);
    freeQHash(nullptr);
}

TEST(QHash, DefaultBucketCollisions) {
    QHashTable *t = newQHash(nullptr);
    // Equal in bits 0-21, different above: same bucket, still distinct keys.
    const uint32_t base = 0x002ABCDE;
    const uint32_t keys[] = {base, base | 1u << 22, base | 1u << 31, base | 0xFFC00000u};
    // The added 1 keeps each value non-zero, since a null result means that the key is absent.
    for (uint32_t k : keys) putQHash(t, k, V((intptr_t)(k >> 22) + 1));
    // Repeats the table's default hash. For this base it is 0x4DE ^ 0x557 = 0x189; bits 22 and up
    // are shifted to bit 11 or higher and masked away.
    unsigned bucket = (base ^ base >> 11) & 0x7FF;
    EXPECT_EQ(chainLength(t, bucket), 4);
    for (uint32_t k : keys) EXPECT_EQ(getQHash(t, k), V((intptr_t)(k >> 22) + 1)) << std::hex << k;
    EXPECT_EQ(delQHash(t, keys[1]), V(2));
    EXPECT_EQ(getQHash(t, keys[2]), V((intptr_t)(keys[2] >> 22) + 1));
    freeQHash(t);
}

// Returns numbers far beyond the bucket array on purpose, so the table must mask the result
// itself: 5 and 2053 both end in bucket 5.
int bigBucket(uint32_t key) { return (int)(key | 0x7FFFF800u); }  // only the low 11 bits count

int collect(void *value, void *user) {
    auto *seen = (std::vector<intptr_t> *)user;
    seen->push_back((intptr_t)value);
    return (intptr_t)value != 99;
}

TEST(QHash, CustomBucketAndForeach) {
    QHashTable *t = newQHash(bigBucket);
    putQHash(t, 5, V(1));
    putQHash(t, 5 + 2048, V(2));  // same low bits: same bucket, newest first
    putQHash(t, 3, V(3));
    EXPECT_EQ(chainLength(t, 5), 2);
    EXPECT_EQ(chainLength(t, 3), 1);
    std::vector<intptr_t> seen;
    EXPECT_EQ(foreachQHash(t, collect, &seen), 1);
    // Buckets are visited in rising order, each from its newest node: bucket 3 gives 3, bucket 5
    // gives 2 and then 1.
    EXPECT_EQ(seen, (std::vector<intptr_t>{3, 2, 1}));
    putQHash(t, 4, V(99));
    seen.clear();
    EXPECT_EQ(foreachQHash(t, collect, &seen), 0);  // stops at the first 0
    // 99 sits in bucket 4, so bucket 5 is never reached.
    EXPECT_EQ(seen, (std::vector<intptr_t>{3, 99}));
    freeQHash(t);
}

TEST(QHash, ArrayBucketedMap) {
    HashTable *t = hashCreate();
    ASSERT_NE(t, nullptr);
    // 200 pairs in one bucket: the array grows by 64 at a time; duplicates kept in order.
    for (intptr_t i = 0; i < 200; i++) ASSERT_EQ(hashAdd(t, (uint32_t)(i << 24) | 7u, V(i + 1)), 1);
    EXPECT_EQ(hashAdd(t, 7, V(1000)), 1);
    // Bits 24 and up do not reach this mask, so i << 24 changes the key but leaves the bucket at
    // 7.
    unsigned bucket = (7 ^ 7 >> 12) & 0xFFF;
    ASSERT_NE(t->buckets[bucket], nullptr);
    EXPECT_EQ(t->buckets[bucket]->count, 201);
    // 201 entries do not fit in 3 * 64 = 192, so a fourth step makes 256.
    EXPECT_EQ(t->buckets[bucket]->room, 256);
    EXPECT_EQ(hashFind(t, 7), V(1));
    EXPECT_EQ(hashRemove(t, 7), V(1));
    // Removal takes only the first match and keeps the order, so the later duplicate of key 7 now
    // shows.
    EXPECT_EQ(hashFind(t, 7), V(1000));
    EXPECT_EQ(hashFind(t, (uint32_t)(199 << 24) | 7u), V(200));
    EXPECT_EQ(hashRemove(t, 12345), nullptr);
    hashClean(t);
    EXPECT_EQ(hashFind(t, 7), nullptr);
    hashDestroy(t);
}

}  // namespace
