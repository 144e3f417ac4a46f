// Doubly linked list of pointers to elements owned by the list's user.
#pragma once

struct PLIST_NODE {
    PLIST_NODE *next;
    PLIST_NODE *prev;
    void *data;
};
typedef PLIST_NODE *PLIST;  // the first node; NULL is the empty list

typedef int (*PLIST_MatchFn)(void *data, void *key);
typedef int (*PLIST_VisitFn)(void *data, void *user1, void *user2);
typedef int (*PLIST_PredicateFn)(void *data);
typedef void (*PLIST_FreeFn)(void *data);
typedef int (*PLIST_KeyFn)(void *data);

int PLIST_AddToFront(PLIST *list, void *data);
int PLIST_AddToEnd(PLIST *list, void *data);
// PLIST_AddToEnd for a run of appends: *tail is a node of the list at or before its end
// (NULL: the list is walked once from its head) and names the new node afterwards, so that
// each append costs constant time.
int PLIST_AddToEndAt(PLIST *list, PLIST_NODE **tail, void *data);
int PLIST_InsertSorted(PLIST *list, void *data, PLIST_KeyFn key);
void *PLIST_FindNode(PLIST list, PLIST_MatchFn match, void *key);
void *PLIST_NodeAt(PLIST list, int index);
int PLIST_ForEach(PLIST list, PLIST_VisitFn visit, void *user1, void *user2);
int PLIST_CountElements(PLIST list, PLIST_PredicateFn pred);
// Frees the nodes (and data through freeFn); the caller resets its variable.
void PLIST_DeleteList(PLIST list, PLIST_FreeFn freeFn);
// Removes every node whose data matches, freeing that data through freeFn.
void PLIST_DoCleanup(PLIST *list, PLIST_MatchFn match, void *key, PLIST_FreeFn freeFn);
int PLIST_CompareDataPtr(void *data, void *key);
