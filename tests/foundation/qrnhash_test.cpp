/*
 * Checks a hash table whose entries are also linked in one list, as a most-recently-used cache
 * needs. Put adds at the head for 1 and at the tail for 0. Lookups and list walks set a current
 * entry, and GetKey, Touch, Next and Prev then work from it, so the order of calls matters.
 * Removed nodes go to a free list that later puts draw on, and the tests follow this through the
 * table's own fields.
 */
#include <gtest/gtest.h>
#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "foundation/qrnhash.h"

namespace {

// Counts the keys the table gives back. The counter is shared by all tests here, so a test that
// reads it must zero it first.
int g_keyFrees = 0;

int cmpStr(const void *a, const void *b) { return strcmp((const char *)a, (const char *)b); }
// The table stores its own copy of each key, so callers may pass temporary strings; freeStr is the
// matching release.
void *dupStr(const void *k) { return strdup((const char *)k); }
void freeStr(void *k) {
    g_keyFrees++;
    free(k);
}
size_t hashStr(const void *k) {
    size_t h = 5381;
    for (const char *s = (const char *)k; *s; s++) h = h * 33 + (unsigned char)*s;
    return h;
}
size_t hashZero(const void *) { return 0; }  // every key in one chain

// The initializer is positional: compare, copy, free and hash callbacks, then flags, bucket bits
// and inline value size. A changed field order in the struct has to be followed here.
QrnHashConfig strConfig(int bits = 0) {
    return QrnHashConfig{cmpStr, dupStr, freeStr, hashStr, 0, bits, 0};
}

void *V(intptr_t v) { return (void *)v; }

// Keys of the list from head to tail.
std::vector<std::string> order(QrnHashTable *t) {
    std::vector<std::string> keys;
    for (QrnHashNode *n = t->head; n; n = n->lnext) keys.push_back((const char *)n->key);
    return keys;
}

TEST(QrnHash, BucketCount) {
    // The count is 2 to the power of bits but never below 2048: 10 bits would give 1024 and is
    // raised, 12 gives 4096.
    const struct { int bits; size_t buckets; } rows[] = {{0, 2048}, {5, 2048}, {10, 2048}, {11, 2048}, {12, 4096}};
    for (auto &row : rows) {
        QrnHashConfig c = strConfig(row.bits);
        QrnHashTable *t = qrnHashCreate(&c);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->bucketCount, row.buckets) << row.bits;
        qrnHashDelete(t);
    }
    EXPECT_EQ(qrnHashCreate(nullptr), nullptr);
}

TEST(QrnHash, MruOrderIndexAndTouch) {
    QrnHashConfig c = strConfig();
    QrnHashTable *t = qrnHashCreate(&c);
    ASSERT_EQ(qrnHashPut(t, 1, "k1", V(1)), 1);
    ASSERT_EQ(qrnHashPut(t, 1, "k2", V(2)), 1);
    ASSERT_EQ(qrnHashPut(t, 0, "k3", V(3)), 1);
    EXPECT_EQ(order(t), (std::vector<std::string>{"k2", "k1", "k3"}));
    EXPECT_EQ(qrnHashCount(t), 3);

    // Negative indexes count from the tail, so -1 is k3 and -3 is k2, the head. With three entries
    // 3 and -4 lie outside and give null.
    const struct { int index; intptr_t value; } idx[] = {{0, 2}, {1, 1}, {2, 3}, {-1, 3}, {-3, 2}, {3, 0}, {-4, 0}};
    for (auto &row : idx) EXPECT_EQ(qrnHashGetByIndex(t, row.index), V(row.value)) << row.index;

    // Get does not reorder; touch returns the old position and moves on INT_MAX / INT_MIN only.
    EXPECT_EQ(qrnHashGet(t, "k1"), V(1));
    EXPECT_EQ(order(t), (std::vector<std::string>{"k2", "k1", "k3"}));
    // The lookup above made k1 current. Its position, 1, is returned, and 5 moves nothing.
    EXPECT_EQ(qrnHashTouch(t, 5), 1);
    EXPECT_EQ(order(t), (std::vector<std::string>{"k2", "k1", "k3"}));
    EXPECT_EQ(qrnHashTouch(t, INT_MAX), 1);
    EXPECT_EQ(order(t), (std::vector<std::string>{"k1", "k2", "k3"}));
    EXPECT_EQ(qrnHashTouch(t, INT_MIN), 0);
    EXPECT_EQ(order(t), (std::vector<std::string>{"k2", "k3", "k1"}));
    EXPECT_STREQ((const char *)qrnHashGetKey(t), "k1");

    // Walking the list.
    EXPECT_EQ(qrnHashFirst(t), V(2));
    EXPECT_EQ(qrnHashNext(t), V(3));
    EXPECT_EQ(qrnHashNext(t), V(1));
    EXPECT_EQ(qrnHashNext(t), nullptr);
    // Running off the end left the tail k1 current, so Prev steps from there to k3.
    EXPECT_EQ(qrnHashPrev(t), V(3));
    EXPECT_EQ(qrnHashLast(t), V(1));

    // Removing the current entry clears it; an absent key changes nothing.
    EXPECT_EQ(qrnHashRemove(t, "nope"), nullptr);
    EXPECT_EQ(qrnHashCount(t), 3);
    EXPECT_EQ(qrnHashRemove(t, "k1"), V(1));
    EXPECT_EQ(qrnHashGetKey(t), nullptr);
    // With no current entry the result is 0, the same number as for an entry at the head, so 0
    // alone does not prove that something was touched.
    EXPECT_EQ(qrnHashTouch(t, INT_MAX), 0);
    EXPECT_EQ(qrnHashNext(t), nullptr);
    EXPECT_EQ(qrnHashCount(t), 2);
    qrnHashDelete(t);
}

TEST(QrnHash, DuplicatesAndSetSemantics) {
    // Without a compare callback keys match by address, and the constant hash puts them all in one
    // chain, so only that comparison tells them apart. Without a copy callback the table keeps the
    // caller's pointers, hence the static arrays.
    QrnHashConfig c = {nullptr, nullptr, nullptr, hashZero, 0, 0, 0};
    QrnHashTable *t = qrnHashCreate(&c);
    static const char a[] = "a", b[] = "b";
    qrnHashPut(t, 1, a, V(1));
    qrnHashPut(t, 1, a, V(2));  // no duplicate check: the newest wins
    qrnHashPut(t, 0, b, nullptr);
    EXPECT_EQ(qrnHashCount(t), 3);
    EXPECT_EQ(qrnHashGet(t, a), V(2));
    EXPECT_EQ(qrnHashGet(t, b), (void *)b);  // a stored 0 returns the key
    char other[] = "a";
    EXPECT_EQ(qrnHashGet(t, other), nullptr);  // identity compare without a callback
    EXPECT_EQ(qrnHashRemove(t, a), V(2));
    // Removing the newer duplicate uncovers the older one with the same key.
    EXPECT_EQ(qrnHashGet(t, a), V(1));
    qrnHashDelete(t);
}

TEST(QrnHash, EvictionRecyclesNodes) {
    g_keyFrees = 0;
    QrnHashConfig c = strConfig();
    QrnHashTable *t = qrnHashCreate(&c);
    const int kCap = 16;
    std::vector<std::string> evicted;
    for (int i = 0; i < 100; i++) {
        if (qrnHashCount(t) == kCap) {
            // Last is called for its side effect too: it makes the tail current, and GetKey then
            // names the entry to evict.
            ASSERT_NE(qrnHashLast(t), nullptr);
            // Copied before the removal, which frees the table's own key string.
            std::string key = (const char *)qrnHashGetKey(t);
            evicted.push_back(key);
            qrnHashRemove(t, key.c_str());
        }
        std::string key = "key" + std::to_string(i);
        ASSERT_EQ(qrnHashPut(t, 1, key.c_str(), V(i + 1)), 1);
        if (i % 3 == 0 && i >= 2) {  // a hit moves an older entry to the front
            std::string old = "key" + std::to_string(i - 2);
            // The older entry may already be evicted, so only a hit is touched. Get makes it
            // current and Touch moves it to the head; at i = 3 this saves key1, while key0 is
            // never touched and goes first.
            if (qrnHashGet(t, old.c_str())) qrnHashTouch(t, INT_MAX);
        }
    }
    EXPECT_EQ(qrnHashCount(t), kCap);
    EXPECT_EQ((int)evicted.size(), 100 - kCap);
    EXPECT_EQ(g_keyFrees, 100 - kCap);
    EXPECT_EQ(evicted[0], "key0");
    // key97 was touched at the last put, so it is the head.
    EXPECT_STREQ((const char *)t->head->key, "key97");
    // Each removal parked its node and the next put took it back.
    int parked = 0;
    for (QrnHashNode *n = t->freeNodes; n; n = n->lnext) parked++;
    EXPECT_EQ(parked, 0);

    // Clean frees every key and parks every node; later puts allocate nothing.
    qrnHashClean(t);
    // 84 evictions and the 16 entries still held make 100.
    EXPECT_EQ(g_keyFrees, 100);
    EXPECT_EQ(qrnHashCount(t), 0);
    EXPECT_EQ(qrnHashGetKey(t), nullptr);
    EXPECT_EQ(qrnHashFirst(t), nullptr);
    // The order of the free list is noted before the puts consume it; each put must take the node
    // at its front.
    std::vector<QrnHashNode *> parkedNodes;
    for (QrnHashNode *n = t->freeNodes; n; n = n->lnext) parkedNodes.push_back(n);
    EXPECT_EQ((int)parkedNodes.size(), kCap);
    for (int i = 0; i < kCap; i++) {
        ASSERT_EQ(qrnHashPut(t, 0, ("n" + std::to_string(i)).c_str(), V(i + 1)), 1);
        EXPECT_EQ(t->tail, parkedNodes[i]);
    }
    EXPECT_EQ(t->freeNodes, nullptr);
    EXPECT_EQ(qrnHashGet(t, "n5"), V(6));
    qrnHashDelete(t);
    // Deleting the table frees the 16 new keys as well.
    EXPECT_EQ(g_keyFrees, 100 + kCap);
}

TEST(QrnHash, InlineValues) {
    // The string callbacks receive the start of the stored value as the key, so name must remain
    // the first member.
    struct Rec { char name[8]; int64_t a, b; };  // larger than a word
    QrnHashConfig c = {cmpStr, nullptr, nullptr, hashStr, QRNHASH_KEY_IN_VALUE, 0, (int)sizeof(Rec)};
    QrnHashTable *t = qrnHashCreate(&c);
    // A node already has room for one pointer; only the rest is added. With 8-byte pointers that
    // is 24 - 8 = 16.
    EXPECT_EQ(t->extraNodeBytes, (int)(sizeof(Rec) - sizeof(void *)));
    Rec r1 = {"one", 1, 11}, r2 = {"two", 2, 22};
    qrnHashPut(t, 1, nullptr, &r1);
    qrnHashPut(t, 1, nullptr, &r2);
    memset(&r1, 0, sizeof r1);  // the table holds its own copy
    Rec *got = (Rec *)qrnHashGet(t, "one");
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->b, 11);
    EXPECT_STREQ((const char *)qrnHashGetKey(t), "one");
    EXPECT_EQ(((Rec *)qrnHashGet(t, "two"))->a, 2);
    qrnHashDelete(t);
}

// Each call must accept a null table and answer 0, null or nothing, so the null that qrnHashCreate
// can return may be passed on.
TEST(QrnHash, NullTable) {
    EXPECT_EQ(qrnHashPut(nullptr, 1, "k", V(1)), 0);
    EXPECT_EQ(qrnHashGet(nullptr, "k"), nullptr);
    EXPECT_EQ(qrnHashGetByIndex(nullptr, 0), nullptr);
    EXPECT_EQ(qrnHashTouch(nullptr, INT_MAX), 0);
    EXPECT_EQ(qrnHashRemove(nullptr, "k"), nullptr);
    EXPECT_EQ(qrnHashCount(nullptr), 0);
    EXPECT_EQ(qrnHashFirst(nullptr), nullptr);
    qrnHashClean(nullptr);
    qrnHashDelete(nullptr);
}

}  // namespace
