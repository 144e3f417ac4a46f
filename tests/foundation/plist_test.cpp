/*
 * Checks the doubly linked list functions on lists whose data pointers are small integers, so
 * expected contents can be written as plain numbers. The callbacks cast those pointers back to
 * integers to match, count, sum, sort or record a free. The tests change a list through the
 * address of its head pointer, then compare walk(), which also verifies the links, with an
 * expected sequence. The free counters are shared state, so they are cleared before each counted
 * step.
 */
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "foundation/plist.h"

namespace {

// Indexed by the data value itself, so a list freed through countFree may only hold values from 0
// to 15.
int g_freed[16];

void countFree(void *data) { g_freed[(intptr_t)data]++; }
int isValue(void *data, void *key) { return data == key; }
int isOdd(void *data) { return (intptr_t)data & 1; }
int always(void *, void *) { return 1; }
int never(void *, void *) { return 0; }
int keyOf(void *data) { return (int)((intptr_t)data / 10); }
// Returns its own element so that a test can tell which call's result PLIST_ForEach passes on. It
// writes through both user pointers, so null is acceptable only for an empty list.
int sumVisit(void *data, void *u1, void *u2) {
    *(intptr_t *)u1 += (intptr_t)data;
    (*(int *)u2)++;
    return (int)(intptr_t)data;
}

// The integer is the pointer, nothing is allocated, and D(0) is the null pointer.
void *D(intptr_t v) { return (void *)v; }

// Data in order, checking every prev/next pair on the way.
std::vector<intptr_t> walk(PLIST list) {
    std::vector<intptr_t> out;
    PLIST_NODE *prev = nullptr;
    for (PLIST_NODE *n = list; n; prev = n, n = n->next) {
        EXPECT_EQ(n->prev, prev);
        out.push_back((intptr_t)n->data);
    }
    return out;
}

PLIST make(std::vector<intptr_t> values) {
    PLIST l = nullptr;
    for (intptr_t v : values) EXPECT_EQ(PLIST_AddToEnd(&l, D(v)), 1);
    return l;
}

TEST(Plist, AddFindIndexCount) {
    PLIST l = nullptr;
    EXPECT_EQ(PLIST_NodeAt(l, 0), nullptr);
    EXPECT_EQ(PLIST_ForEach(l, sumVisit, nullptr, nullptr), 0);
    EXPECT_EQ(PLIST_CountElements(l, nullptr), 0);
    ASSERT_EQ(PLIST_AddToFront(&l, D(2)), 1);
    EXPECT_EQ(l->next, nullptr);
    EXPECT_EQ(l->prev, nullptr);
    // Kept to check that the former head gets its back link when a new node goes in front.
    PLIST_NODE *old = l;
    PLIST_AddToFront(&l, D(1));
    EXPECT_EQ(old->prev, l);
    PLIST_AddToEnd(&l, D(3));
    EXPECT_EQ(walk(l), (std::vector<intptr_t>{1, 2, 3}));

    EXPECT_EQ(PLIST_FindNode(l, isValue, D(3)), D(3));
    EXPECT_EQ(PLIST_FindNode(l, isValue, D(9)), nullptr);
    EXPECT_EQ(PLIST_FindNode(l, PLIST_CompareDataPtr, D(2)), D(2));
    // Index 3 is one past the end and -1 lies before the start. Both expect D(0), which is null.
    const struct { int index; intptr_t value; } at[] = {{0, 1}, {2, 3}, {3, 0}, {-1, 0}};
    for (auto &row : at) EXPECT_EQ(PLIST_NodeAt(l, row.index), D(row.value)) << row.index;
    EXPECT_EQ(PLIST_CountElements(l, nullptr), 3);
    EXPECT_EQ(PLIST_CountElements(l, isOdd), 2);

    intptr_t sum = 0;
    int calls = 0;
    EXPECT_EQ(PLIST_ForEach(l, sumVisit, &sum, &calls), 3);  // the last call's result
    EXPECT_EQ(sum, 6);
    EXPECT_EQ(calls, 3);
    PLIST_DeleteList(l, nullptr);
}

// A run of appends through a tail: onto an empty list, onto a list whose tail the caller
// never saw (NULL), and from a tail that is no longer the last node.
TEST(Plist, AddToEndAtKeepsOrderAndLinks) {
    PLIST l = nullptr;
    PLIST_NODE *tail = nullptr;
    for (intptr_t v = 1; v <= 3; v++) ASSERT_EQ(PLIST_AddToEndAt(&l, &tail, D(v)), 1);
    EXPECT_EQ(tail->data, D(3));
    PLIST_NODE *stale = tail;
    PLIST_AddToEnd(&l, D(4));
    ASSERT_EQ(PLIST_AddToEndAt(&l, &stale, D(5)), 1);
    EXPECT_EQ(walk(l), (std::vector<intptr_t>{1, 2, 3, 4, 5}));
    PLIST_NODE *fresh = nullptr;
    ASSERT_EQ(PLIST_AddToEndAt(&l, &fresh, D(6)), 1);
    EXPECT_EQ(fresh->next, nullptr);
    EXPECT_EQ(walk(l), (std::vector<intptr_t>{1, 2, 3, 4, 5, 6}));
    PLIST_DeleteList(l, nullptr);
}

TEST(Plist, InsertSorted) {
    PLIST l = nullptr;
    const intptr_t in[] = {30, 10, 20, 21, 40};
    // Keys are the values divided by 10, so the run goes 30; 10,30; 10,20,30; then 21 stops ahead
    // of the equal key 2, and 40 goes last.
    for (intptr_t v : in) ASSERT_EQ(PLIST_InsertSorted(&l, D(v), keyOf), 1);
    // 21 has key 2 like 20, so it goes before it.
    EXPECT_EQ(walk(l), (std::vector<intptr_t>{10, 21, 20, 30, 40}));
    PLIST_DeleteList(l, nullptr);
}

TEST(Plist, DoCleanup) {
    const struct {
        const char *name;
        int (*match)(void *, void *);
        intptr_t key;
        std::vector<intptr_t> left;
        std::vector<int> freed;  // per value 1..5
    } rows[] = {
        {"first", isValue, 1, {2, 3, 4, 5}, {1, 0, 0, 0, 0}},
        {"middle", isValue, 3, {1, 2, 4, 5}, {0, 0, 1, 0, 0}},
        {"last", isValue, 5, {1, 2, 3, 4}, {0, 0, 0, 0, 1}},
        {"all", always, 0, {}, {1, 1, 1, 1, 1}},
        {"none", never, 0, {1, 2, 3, 4, 5}, {0, 0, 0, 0, 0}},
    };
    for (auto &row : rows) {
        SCOPED_TRACE(row.name);
        memset(g_freed, 0, sizeof g_freed);
        PLIST l = make({1, 2, 3, 4, 5});
        PLIST_DoCleanup(&l, row.match, D(row.key), countFree);
        EXPECT_EQ(walk(l), row.left);
        // Removing the last remaining node must also reset the caller's head to null, as in the
        // "all" row.
        EXPECT_EQ(l == nullptr, row.left.empty());
        for (int v = 1; v <= 5; v++) EXPECT_EQ(g_freed[v], row.freed[v - 1]) << v;
        // Counters restart here, so the check below sees only what PLIST_DeleteList frees: each
        // survivor exactly once.
        memset(g_freed, 0, sizeof g_freed);
        PLIST_DeleteList(l, countFree);
        for (intptr_t v : row.left) EXPECT_EQ(g_freed[v], 1);
    }
}

}  // namespace
