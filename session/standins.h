// Session control's modules that are not built yet: the connection manager with the
// auto-reconnect state, and the launcher. Until a module exists its calls are stand-ins
// (weak, so that a test's fake replaces them): each mode that needs one ends with a clear
// message.
#pragma once

#include "foundation/plist.h"
#include "session/connection.h"
#include "src/config.h"

typedef struct _GtkWidget GtkWidget;
struct PLIST_NODE;
struct UserFile;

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
// name, "@" and group, or a copy of the name without a group (a new text).
char *CONNmngrMakeFilename(const char *group, const char *name);
// User files (the Xdeskset sheet): the result byte, 1 on success.
int CONNmngrRequestGetUserFileIniSections(int shared, int letter, const char *name, CfgFile *file);
int CONNmngrRequestSaveUserFileIniSections(int shared, int letter, const char *name, CfgFile *file);
// Lists of UserFileListEntry, freed with freeUserFileList.
int CONNmngrGetMappingFileList(PLIST *list, const char *group);
int CONNmngrGetTextFileList(PLIST *list, const char *group);
int CONNmngrGetShareFileList(PLIST *list, const char *group);
// The user's Xdeskset (",p,*.cfg") and Xrunspec (",s,*.xr") files: the result byte.
int CONNmngrGetXdskFileList(PLIST *list);
int CONNmngrGetXrunspecFileList(PLIST *list);
// The name shown for a user file (a new text; name "@" owner for group types), or NULL.
char *CONNmngrFormatFilename(const UserFile *file);
// 1 when the name holds '@'.
int CONNmngrIsGroupFile(const char *name);
int CONNmngrUserCanEditXdeskset(void);
int CONNmngrUserCanEditXrunspec(void);
int CONNmngrAutoReconnectCheckContinue(void);
int CONNmngrAutoReconnectCheckUnused(void);
// 1 while the current run is an automatic reconnection attempt.
int CONNmngrAutoReconnectAttempted(void);
void CONNmngrShutdownSockets(void);
// 1 when the current session was joined.
extern int is_join_session;
// Connection-manager requests: the LXPM result byte (1 success); a failure leaves its text
// in the last error text. Lists are PLISTs of SuspendedProxy, LocalProxy, ShareableProxy.
int CONNmngrGetSuspendedSessionsList(PLIST_NODE **list);
int CONNmngrGetLocalSessionsList(PLIST_NODE **list);
int CONNmngrGetSharableSessionsList(PLIST_NODE **list);
int CONNmngrTerminateSession(const char *session);
// A text user file of the type letter: *bytes a new buffer (free), *length its bytes.
int CONNmngrGetUserFile(char type, int global, const char *name, int *length, char **bytes);
int CONNmngrSaveUserFile(char type, int global, const char *name, int overwrite, int length, const char *text);
// Answer 1 allows, 2 denies the join request.
int CONNmngrAllowShareRequest(const char *request, int answer);
const char *CONNmngrGetCMHostName(void);
int CONNmngrConnectedToCM(void);
int CONNmngrConnectedToPM(void);
int CONNmngrServerSupportsSuspendDescription(void);
int CONNmngrServerSupportsWinVar(void);

// Launcher.
void LAUNCHERsetCachePassword(int flag);
void *LAUNCHERgetCachedConnections(void);
int LAUNCHERlaunchProxy(GtkWidget *parent, const char *xdName, const char *xdOwner, const char *xdGroup,
                        int xdShared, const char *xrName, const char *xrOwner, const char *xrGroup, int xrShared,
                        int reportSuspended);
int LAUNCHERresumeSession(const char *session, const char *xdeskset);
int LAUNCHERjoinSession(const char *session);
void LAUNCHERcacheConnInfo(TvmConnection *record);
// The recent connection of that host (case-insensitive) and port, kept by the list; or NULL.
TvmConnection *LAUNCHERgetCachedConnection(const char *text);
int LAUNCHERshowConnDlg(TvmConnection *record, int flag);
// The GUI's connection window, which the stand-in of LAUNCHERshowConnDlg runs.
void standinSetConnectionDlg(int (*run)(TvmConnection *record, int flag));
const char *LAUNCHERgetLastSession(void);
const char *LAUNCHERgetLastXdeskset(void);
char *LAUNCHERgetDesktopTitle(void);  // a new text, or NULL
// 1 when the session is the user's own (not joined).
int LAUNCHERisMasterDesktop(void);
// Proxy-manager host ":" display, a new text (never NULL unless memory runs out).
char *LAUNCHERgetProxyString(void);

// The Xdeskset and Xrunspec file managers: the modeless manager window, or NULL.
GtkWidget *RunXdesksetManager(GtkWidget *parent, char **name, int *global, int canEdit);
GtkWidget *RunXrunspecManager(GtkWidget *parent, char **name, int *global, int canEdit, int session);
