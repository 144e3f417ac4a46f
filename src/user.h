// User and node lists of the cluster manager: 22,1 users (UsersListEntry) and 22,64 cluster
// nodes (ClusterNode); records in src/query.h.
#pragma once

#include "foundation/plist.h"
#include "src/protocol_elements.h"

int LXPMGetUsersList(LXPMConnection *c, int *status, PLIST *list);
int LXPMGetNodeList(LXPMConnection *c, int *status, PLIST *list);
