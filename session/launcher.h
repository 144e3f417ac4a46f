// The launcher: launches, resumes and joins sessions through the cluster and proxy managers,
// opens the session proxy connection, starts the engine on it, and keeps the facts of the
// current session (display, proxy address, share string, reconnect information, title).
// GUI thread, except LAUNCHERgetDesktopTitle, which the engine thread calls too.
#pragma once

#include "foundation/plist.h"
#include "session/connection.h"

typedef struct _GtkWidget GtkWidget;

// 1 when the current session was joined; never cleared in the process.
extern int is_join_session;

int LAUNCHERlaunchProxy(GtkWidget *parent, const char *xdName, const char *xdOwner, const char *xdGroup,
                        int xdShared, const char *xrName, const char *xrOwner, const char *xrGroup, int xrShared,
                        int reportSuspended);
int LAUNCHERresumeSession(const char *session, const char *xdeskset);
int LAUNCHERjoinSession(const char *session);
int LAUNCHERshowConnDlg(TvmConnection *record, int flag);
void LAUNCHERcacheConnInfo(TvmConnection *record);
PLIST LAUNCHERgetCachedConnections(void);
TvmConnection *LAUNCHERgetCachedConnection(const char *text);
char *LAUNCHERgetDesktopTitle(void);  // a new text, or NULL without a PM connection
char *LAUNCHERgetProxyString(void);
int LAUNCHERgetProxyNodeAndDisplay(char **node, int *display);
const char *LAUNCHERgetProxyNodeName(void);
int LAUNCHERgetDisplay(void);
int LAUNCHERisMasterDesktop(void);
int LAUNCHERgetSharePermission(void);
const char *LAUNCHERgetLastXdeskset(void);
const char *LAUNCHERgetLastSession(void);
const char *LAUNCHERgetLastProxyHostname(void);
const char *LAUNCHERgetLastForwardingKey(void);
const char *LAUNCHERgetShareString(void);
void LAUNCHERsetCachePassword(int flag);
void LAUNCHERsetReconnectInfo(const char *key, const char *proxyHost);

// The engine start the launcher calls (engine_start unless a test replaces it).
typedef int (*LauncherEngineStartFn)(struct LXPMConnection *proxy, const char *key, const char *share);
void LAUNCHERsetEngineStart(LauncherEngineStartFn fn);  // NULL restores engine_start

// Forgets every session fact (tests).
void LAUNCHERresetForTest(void);
