/*
 * Fetches the user and node lists by giving LXPMListRequest a converter that makes one record per
 * reply element and the function that frees such a record.
 */
#include "src/user.h"

#include "src/proxy.h"
#include "src/query.h"

static void *toUser(const void *p) {
    const GenericListElement *e = (const GenericListElement *)p;
    PLIST one = nullptr;
    // addUserToUsersList is the one maker of entries; take the record back out of its node
    if (!addUserToUsersList(&one, e->s, e->u)) return nullptr;
    // Must be read before the list is deleted, since the node holding the pointer goes with it.
    void *rec = one->data;
    PLIST_DeleteList(one, nullptr);
    return rec;
}

static void *toNode(const void *p) { return clusterNodeFromElement((const GenericListElement *)p); }

int LXPMGetUsersList(LXPMConnection *c, int *status, PLIST *list) {
    return LXPMListRequest(c, 22, 1, "LXPMGetUsersList", nullptr, status, list, toUser,
                           freeUsersListRecord);
}

int LXPMGetNodeList(LXPMConnection *c, int *status, PLIST *list) {
    return LXPMListRequest(c, 22, 64, "LXPMGetNodeList", "", status, list, toNode,
                           freeClusterNodeRecord);
}
