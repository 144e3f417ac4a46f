/*
 * Holds the process's one settings record and the server version; the mutex covers the record
 * alone, and only for callers that take it.
 */
#include "dix/sessionconfig.h"

#include <pthread.h>
#include <string.h>

int bAreSharing;

static XdesksetRecord xdeskset;
static VER serverVersion;
static pthread_mutex_t xdeskset_lock = PTHREAD_MUTEX_INITIALIZER;

XdesksetRecord *XDESKSETget(void)
{
    return &xdeskset;
}

void XDESKSETlock(void)
{
    pthread_mutex_lock(&xdeskset_lock);
}

void XDESKSETunlock(void)
{
    pthread_mutex_unlock(&xdeskset_lock);
}

void XDESKSETcopy(XdesksetRecord *out)
{
    if (!out)
        return;
    XDESKSETlock();
    // The lock is not recursive, so a caller already holding it must copy directly instead.
    memcpy(out, &xdeskset, sizeof *out);
    XDESKSETunlock();
}

VER *XDESKSETserverVersion(void)
{
    return &serverVersion;
}

int XDESKSETserverSupportsWinVar(void)
{
    VER oldest;
    VER_initVersion(&oldest, 13, 8, 5, 0);
    return VER_greaterThan(&serverVersion, &oldest);
}
