// Recent connections: the connections that started sessions, most recent first, kept in
// ".recentConnections" of the per-user version directory; in memory a PLIST of
// TvmConnection records owned by the caller.
#pragma once

#include "foundation/plist.h"

void MRU_cache(PLIST *list, const char *server, int port, const char *user, int xdesksetShared,
               const char *xdesksetName, int xrunspecShared, const char *xrunspecName, const char *password);
void MRU_load(PLIST *list);
void MRU_clear(void);
void MRU_free(PLIST *list);
// New text: the list file's path.
char *MRU_filePath(void);
