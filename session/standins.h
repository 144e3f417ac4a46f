// Session control's modules that are not built yet: the connection manager with the
// auto-reconnect state, and the launcher. Until a module exists its calls are stand-ins
// (weak, so that a test's fake replaces them): each mode that needs one ends with a clear
// message.
#pragma once

#include <stdint.h>

#include "session/connection.h"

typedef struct _GtkWidget GtkWidget;
struct LXPMConnection;
struct PLIST_NODE;

// "tvmxc: <what> is not available in this build." on standard error; every window, editor
// and session-control stand-in that a mode needs says it through here.
void notBuilt(const char *what);
// How many times a stand-in said so in this process: a run that reached one has failed.
int notBuiltCount(void);

// Connection manager and auto-reconnect.
int CONNmgrHaveEnoughParametersToLaunch(TvmConnection *record);
void CONNmngrSetConnInfo(const char *server, int port, const char *user, const char *password);
int CONNmngrEnsureServerConnection(void);
void CONNmngrCleanup(void);
const char *CONNmngrGetServerName(void);
int CONNmngrGetServerPort(void);
const char *CONNmngrGetUserName(void);
const char *CONNmngrGetPassword(void);
char *CONNmngrSplitFilename(char *name);
int CONNmngrUserCanEditXdeskset(void);
int CONNmngrUserCanEditXrunspec(void);
int CONNmngrAutoReconnectCheckContinue(void);
int CONNmngrAutoReconnectCheckUnused(void);
// 1 while the current run is an automatic reconnection attempt.
int CONNmngrAutoReconnectAttempted(void);
void CONNmngrShutdownSockets(void);
// Print jobs and proxy temporary files on the proxy manager: the LXPM status (1 success,
// 128 lost) with the last error text set for a failure. Lists are of ServerFile records.
int CONNmngrGetServerFileList(PLIST_NODE **list);
int CONNmngrGetProxyFileList(PLIST_NODE **list);
int CONNmngrDeleteServerFile(const char *name);
int CONNmngrDeleteProxyFile(const char *name);
// Asks the proxy manager to send the files; *authData a new text for the stream.
int CONNmngrGetSpoolFiles(uint32_t count, const char *const *names, char **authData);
int CONNmngrGetProxyFiles(uint32_t count, const char *const *names, char **authData);
// A second proxy-manager connection that has announced the files, or NULL.
LXPMConnection *CONNmngrMakeSpoolSocket(const char *authData);
// 1 when the current session was joined.
extern int is_join_session;

// Launcher.
void LAUNCHERsetCachePassword(int flag);
void *LAUNCHERgetCachedConnections(void);
int LAUNCHERlaunchProxy(GtkWidget *parent, const char *xdName, const char *xdOwner, const char *xdGroup,
                        int xdShared, const char *xrName, const char *xrOwner, const char *xrGroup, int xrShared,
                        int reportSuspended);
int LAUNCHERresumeSession(const char *session, const char *xdeskset);
int LAUNCHERjoinSession(const char *session);
void LAUNCHERcacheConnInfo(TvmConnection *record);
int LAUNCHERshowConnDlg(TvmConnection *record, int flag);
const char *LAUNCHERgetLastSession(void);
const char *LAUNCHERgetLastXdeskset(void);
char *LAUNCHERgetDesktopTitle(void);  // a new text, or NULL
// The proxy manager's host, ':' and the display number (a new text), or NULL.
char *LAUNCHERgetProxyString(void);
// 1 for the user's own session, 0 for a joined one.
int LAUNCHERisMasterDesktop(void);
