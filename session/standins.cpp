#include "session/standins.h"

#include "foundation/trace.h"
#include "session/utils.h"
#include "dix/sessionconfig.h"
#include "session/mru.h"
#include "session/upcalls.h"
#include "src/userfiles.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define STANDIN __attribute__((weak))

static int notBuiltMet;

void notBuilt(const char *what)
{
    fprintf(stderr, "tvmxc: %s is not available in this build.\n", what);
    __atomic_add_fetch(&notBuiltMet, 1, __ATOMIC_RELAXED);
}

int notBuiltCount(void)
{
    return __atomic_load_n(&notBuiltMet, __ATOMIC_RELAXED);
}


STANDIN int CONNmgrHaveEnoughParametersToLaunch(TvmConnection *record)
{
    TRACE_STANDIN();
    return record && record->server && *record->server && record->user && *record->user;
}
STANDIN void CONNmngrSetConnInfo(const char *, int, const char *, const char *)
{
    TRACE_STANDIN();
}
STANDIN int CONNmngrEnsureServerConnection(void)
{
    TRACE_STANDIN();
    notBuilt("Logging in to the connection server");
    return 0;
}
STANDIN void CONNmngrCleanup(void)
{
    TRACE_STANDIN();
}
STANDIN const char *CONNmngrGetServerName(void)
{
    TRACE_STANDIN();
    return "";
}
STANDIN int CONNmngrGetServerPort(void)
{
    TRACE_STANDIN();
    return 5500;
}
STANDIN const char *CONNmngrGetUserName(void)
{
    TRACE_STANDIN();
    return "";
}
STANDIN const char *CONNmngrGetPassword(void)
{
    TRACE_STANDIN();
    return "";
}
STANDIN char *CONNmngrSplitFilename(char *name)
{
    TRACE_STANDIN();
    char *at = name ? strchr(name, '@') : NULL;
    if (!at)
        return NULL;
    *at = 0;
    return strdup(at + 1);
}
STANDIN char *CONNmngrMakeFilename(const char *group, const char *name)
{
    TRACE_STANDIN();
    const char *n = name ? name : "";
    if (!group)
        return strdup(n);
    size_t len = strlen(n) + strlen(group) + 2;
    char *out = (char *)malloc(len);
    if (out)
        snprintf(out, len, "%s@%s", n, group);
    return out;
}
STANDIN int CONNmngrRequestGetUserFileIniSections(int, int, const char *, CfgFile *)
{
    TRACE_STANDIN();
    notBuilt("Reading server files");
    return 128;
}
STANDIN int CONNmngrRequestSaveUserFileIniSections(int, int, const char *, CfgFile *)
{
    TRACE_STANDIN();
    notBuilt("Saving server files");
    return 128;
}
STANDIN int CONNmngrGetMappingFileList(PLIST *list, const char *)
{
    TRACE_STANDIN();
    *list = NULL;
    return 128;
}
STANDIN int CONNmngrGetTextFileList(PLIST *list, const char *)
{
    TRACE_STANDIN();
    *list = NULL;
    return 128;
}
STANDIN int CONNmngrGetShareFileList(PLIST *list, const char *)
{
    TRACE_STANDIN();
    *list = NULL;
    return 128;
}
STANDIN int CONNmngrGetXdskFileList(PLIST *list)
{
    TRACE_STANDIN();
    *list = NULL;
    notBuilt("Listing server files");
    return 128;
}
STANDIN int CONNmngrGetXrunspecFileList(PLIST *list)
{
    TRACE_STANDIN();
    *list = NULL;
    notBuilt("Listing server files");
    return 128;
}
STANDIN char *CONNmngrFormatFilename(const UserFile *file)
{
    TRACE_STANDIN();
    if (!file || !file->name)
        return NULL;
    if (file->type > 0 && file->type < 128 && strchr("cmps", file->type))
        return strdup(file->name);
    if (file->type > 0 && file->type < 128 && strchr("defg", file->type))
        return CONNmngrMakeFilename(file->owner ? file->owner : "", file->name);
    return NULL;
}
STANDIN int CONNmngrIsGroupFile(const char *name)
{
    TRACE_STANDIN();
    return name && strchr(name, '@') != NULL;
}
STANDIN int CONNmngrUserCanEditXdeskset(void)
{
    TRACE_STANDIN();
    return 0;
}
STANDIN int CONNmngrUserCanEditXrunspec(void)
{
    TRACE_STANDIN();
    return 0;
}
STANDIN int CONNmngrAutoReconnectCheckContinue(void)
{
    TRACE_STANDIN();
    return 0;
}
STANDIN int CONNmngrAutoReconnectCheckUnused(void)
{
    TRACE_STANDIN();
    return 1;
}
STANDIN int CONNmngrAutoReconnectAttempted(void)
{
    TRACE_STANDIN();
    return 0;
}

STANDIN void LAUNCHERsetCachePassword(int)
{
    TRACE_STANDIN();
}
static PLIST cachedConnections;

static void freeCached(void *data)
{
    CONNECTfreeTvmConnection((TvmConnection *)data);
    free(data);
}

STANDIN void *LAUNCHERgetCachedConnections(void)
{
    TRACE_STANDIN();
    PLIST_DeleteList(cachedConnections, freeCached);
    cachedConnections = NULL;
    MRU_load(&cachedConnections);
    return cachedConnections;
}
STANDIN TvmConnection *LAUNCHERgetCachedConnection(const char *text)
{
    TRACE_STANDIN();
    char *host = NULL;
    int port = TVM_DEFAULT_PORT;
    if (!text || !CONNECTparseHostAndPort(text, &host, &port))
        return NULL;
    TvmConnection *found = NULL;
    for (PLIST n = cachedConnections; n && !found; n = n->next) {
        TvmConnection *c = (TvmConnection *)n->data;
        if (c && c->server && c->port == port && !strcasecmp(c->server, host))
            found = c;
    }
    free(host);
    return found;
}
STANDIN int LAUNCHERlaunchProxy(GtkWidget *, const char *, const char *, const char *, int, const char *, const char *,
                              const char *, int, int)
{
    TRACE_STANDIN();
    notBuilt("Launching a session");
    return 0;
}
STANDIN int LAUNCHERresumeSession(const char *, const char *)
{
    TRACE_STANDIN();
    notBuilt("Resuming a session");
    return 0;
}
STANDIN int LAUNCHERjoinSession(const char *)
{
    TRACE_STANDIN();
    notBuilt("Joining a session");
    return 0;
}
STANDIN void LAUNCHERcacheConnInfo(TvmConnection *)
{
    TRACE_STANDIN();
}
static int (*connectionDlg)(TvmConnection *, int);

void standinSetConnectionDlg(int (*run)(TvmConnection *, int))
{
    connectionDlg = run;
}

// The connection window, then the main window while it asks for the connection window again.
STANDIN int LAUNCHERshowConnDlg(TvmConnection *record, int flag)
{
    TRACE_STANDIN();
    if (!connectionDlg) {
        notBuilt("The connection window");
        return 0;
    }
    int answer;
    for (;;) {
        answer = connectionDlg(record, flag);
        if (answer != 1 || sessionGui()->runMain(record) != 6)
            break;
    }
    return answer;
}
STANDIN const char *LAUNCHERgetLastSession(void)
{
    TRACE_STANDIN();
    return "";
}
STANDIN const char *LAUNCHERgetLastXdeskset(void)
{
    TRACE_STANDIN();
    return "";
}

STANDIN void CONNmngrShutdownSockets(void)
{
    TRACE_STANDIN();
}
STANDIN int is_join_session;
STANDIN char *LAUNCHERgetDesktopTitle(void)
{
    TRACE_STANDIN();
    return NULL;
}

static int cmRequestNotBuilt(void)
{
    notBuilt("Connection-manager requests");
    UTILSsetLastErrorMsg("");
    return 0;
}
STANDIN int CONNmngrGetSuspendedSessionsList(PLIST_NODE **)
{
    TRACE_STANDIN();
    return cmRequestNotBuilt();
}
STANDIN int CONNmngrGetLocalSessionsList(PLIST_NODE **)
{
    TRACE_STANDIN();
    return cmRequestNotBuilt();
}
STANDIN int CONNmngrGetSharableSessionsList(PLIST_NODE **)
{
    TRACE_STANDIN();
    return cmRequestNotBuilt();
}
STANDIN int CONNmngrTerminateSession(const char *)
{
    TRACE_STANDIN();
    return cmRequestNotBuilt();
}
STANDIN int CONNmngrGetUserFile(char, int, const char *, int *, char **)
{
    TRACE_STANDIN();
    return cmRequestNotBuilt();
}
STANDIN int CONNmngrSaveUserFile(char, int, const char *, int, int, const char *)
{
    TRACE_STANDIN();
    return cmRequestNotBuilt();
}
STANDIN int CONNmngrAllowShareRequest(const char *, int)
{
    TRACE_STANDIN();
    return cmRequestNotBuilt();
}
STANDIN const char *CONNmngrGetCMHostName(void)
{
    TRACE_STANDIN();
    return CONNmngrGetServerName();
}
STANDIN int CONNmngrConnectedToCM(void)
{
    TRACE_STANDIN();
    return 0;
}
STANDIN int CONNmngrConnectedToPM(void)
{
    TRACE_STANDIN();
    return 0;
}
STANDIN int CONNmngrServerSupportsSuspendDescription(void)
{
    TRACE_STANDIN();
    return 1;
}
STANDIN int CONNmngrServerSupportsWinVar(void)
{
    TRACE_STANDIN();
    return XDESKSETserverSupportsWinVar();
}
STANDIN int LAUNCHERisMasterDesktop(void)
{
    TRACE_STANDIN();
    return !is_join_session;
}
STANDIN char *LAUNCHERgetProxyString(void)
{
    TRACE_STANDIN();
    return strdup("");
}

STANDIN GtkWidget *RunXdesksetManager(GtkWidget *, char **, int *, int)
{
    TRACE_STANDIN();
    notBuilt("The Xdeskset file manager");
    return NULL;
}
STANDIN GtkWidget *RunXrunspecManager(GtkWidget *, char **, int *, int, int)
{
    TRACE_STANDIN();
    notBuilt("The Xrunspec file manager");
    return NULL;
}
