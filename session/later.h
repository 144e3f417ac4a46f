// Calls of the program's start-up into modules that come with later work: the connection
// manager, the auto-reconnect state, the launcher, the LXPM library start, the certificate
// check, the windows and the editors. Until a module exists its calls are stand-ins
// (session/later.cpp, weak symbols): each mode that needs one ends with a clear message.
#pragma once

#include "session/connection.h"

#include <gtk/gtk.h>

typedef struct _GtkWidget GtkWidget;

// How many times a stand-in was reached in this process: a run that reached one has failed.
int LATERnotBuiltCount(void);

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

// Windows and editors.
enum { GUI_ICON_ERROR = 1, GUI_ICON_WARNING = 2, GUI_ICON_QUESTION = 3 };
int GuiMessageBox(GtkWidget *parent, int depth, const char *text, int kind, const char *first, const char *second,
                  const char *third);
void ShowLastError(GtkWidget *parent, int result);
void StartupMonitor_add_string(const char *text);
void add_pixmap_directory(const char *directory);
int RunMain(TvmConnection *record);
int RunSharableSessionsDlg(GtkWidget *parent, char **session);
int RunSuspendedSessionsDlg(GtkWidget *parent, char **session, char **xdeskset);
int RunXdeskset(GtkWidget *parent, const char *name, int shared, int canEdit, int mode);
int RunXrunspec(GtkWidget *parent, char **name, int shared, int canEdit, int mode);
