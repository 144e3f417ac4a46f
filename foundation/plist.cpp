/*
 * Keeps a doubly linked list whose handle is just a pointer to its first node, so functions that
 * may set a new head take the address of the caller's variable. A node comes from newNode and
 * holds the caller's pointer without copying what it points to. Insertions return 0 and leave the
 * list as it was when memory runs out. Deletion hands the data to an optional callback before the
 * node is freed.
 */
#include "foundation/plist.h"

#include <stdlib.h>

static PLIST_NODE *newNode(void *data) {
    PLIST_NODE *n = (PLIST_NODE *)malloc(sizeof(PLIST_NODE));
    if (n) {
        n->next = n->prev = nullptr;
        n->data = data;
    }
    return n;
}

int PLIST_AddToFront(PLIST *list, void *data) {
    PLIST_NODE *n = newNode(data);
    if (!n) return 0;
    n->next = *list;
    if (*list) (*list)->prev = n;
    *list = n;
    return 1;
}

int PLIST_AddToEnd(PLIST *list, void *data) {
    PLIST_NODE *n = newNode(data);
    if (!n) return 0;
    if (!*list) {
        *list = n;
        return 1;
    }
    PLIST_NODE *last = *list;
    while (last->next) last = last->next;
    last->next = n;
    n->prev = last;
    return 1;
}

int PLIST_AddToEndAt(PLIST *list, PLIST_NODE **tail, void *data) {
    PLIST_NODE *n = newNode(data);
    if (!n) return 0;
    // With an empty list the caller's tail is ignored, so one left over from earlier nodes is not
    // followed.
    PLIST_NODE *last = *list ? (*tail ? *tail : *list) : nullptr;
    while (last && last->next) last = last->next;
    if (last) {
        last->next = n;
        n->prev = last;
    } else {
        *list = n;
    }
    *tail = n;
    return 1;
}

int PLIST_InsertSorted(PLIST *list, void *data, PLIST_KeyFn key) {
    PLIST_NODE *n = newNode(data);
    if (!n) return 0;
    int k = key(data);
    PLIST_NODE *prev = nullptr, *at = *list;
    // The strict comparison puts the new element ahead of those with an equal key: inserting 5
    // into 3, 5, 8 stops at the old 5 and links the new one before it.
    while (at && key(at->data) < k) {
        prev = at;
        at = at->next;
    }
    n->prev = prev;
    n->next = at;
    if (at) at->prev = n;
    if (prev) prev->next = n;
    // The list variable names the first node again.
    PLIST_NODE *first = n;
    while (first->prev) first = first->prev;
    *list = first;
    return 1;
}

void *PLIST_FindNode(PLIST list, PLIST_MatchFn match, void *key) {
    for (PLIST_NODE *n = list; n; n = n->next)
        if (match(n->data, key)) return n->data;
    return nullptr;
}

void *PLIST_NodeAt(PLIST list, int index) {
    if (index < 0) return nullptr;
    PLIST_NODE *n = list;
    while (n && index-- > 0) n = n->next;
    return n ? n->data : nullptr;
}

int PLIST_ForEach(PLIST list, PLIST_VisitFn visit, void *user1, void *user2) {
    int result = 0;
    // The next pointer is read after visit returns, so visit must not free the node it is called
    // for. The last visit's result is returned, 0 for an empty list.
    for (PLIST_NODE *n = list; n; n = n->next) result = visit(n->data, user1, user2);
    return result;
}

int PLIST_CountElements(PLIST list, PLIST_PredicateFn pred) {
    int count = 0;
    for (PLIST_NODE *n = list; n; n = n->next)
        if (!pred || pred(n->data)) count++;
    return count;
}

void PLIST_DeleteList(PLIST list, PLIST_FreeFn freeFn) {
    while (list) {
        PLIST_NODE *next = list->next;
        if (freeFn) freeFn(list->data);
        free(list);
        list = next;
    }
}

void PLIST_DoCleanup(PLIST *list, PLIST_MatchFn match, void *key, PLIST_FreeFn freeFn) {
    // Matching nodes are moved, in order, onto a list of their own.
    PLIST removed = nullptr, removedTail = nullptr;
    PLIST_NODE *n = *list;
    while (n) {
        PLIST_NODE *next = n->next;
        if (match(n->data, key)) {
            if (n->prev) n->prev->next = n->next; else *list = n->next;
            if (n->next) n->next->prev = n->prev;
            n->next = nullptr;
            n->prev = removedTail;
            if (removedTail) removedTail->next = n; else removed = n;
            removedTail = n;
        }
        n = next;
    }
    // freeFn runs once all matches are unlinked, so it already sees the list without them.
    PLIST_DeleteList(removed, freeFn);
}

int PLIST_CompareDataPtr(void *data, void *key) { return data == key; }
