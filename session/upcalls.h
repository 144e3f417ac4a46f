// Session control's calls up into the GUI and the editors, through tables that those
// layers install at start. Each table is installed whole; a call through a missing table is
// a fatal error, never a silent no-op.
#pragma once

#include "session/connection.h"

typedef struct _GtkWidget GtkWidget;
struct VxwCert;

// The icon of a message box.
enum GuiMessageKind { GUI_MSG_INFO = 0, GUI_MSG_WARNING = 1, GUI_MSG_QUESTION = 2, GUI_MSG_ERROR = 3 };

struct SessionGuiProcs {
    int (*messageBox)(GtkWidget *parent, int depth, const char *text, int kind, const char *first,
                      const char *second, const char *third);
    void (*showLastError)(GtkWidget *parent, int result);
    void (*startupMonitorAdd)(const char *text);
    void (*addPixmapDirectory)(const char *directory);
    int (*runMain)(TvmConnection *record);
    int (*runSharableSessions)(GtkWidget *parent, char **session);
    int (*runSuspendedSessions)(GtkWidget *parent, char **session, char **xdeskset);
    int (*acceptCertificate)(VxwCert *cert, const char *peer);  // the certificate store's question
    void (*setStartupMonitor)(GtkWidget *parent, int on);
};

struct SessionEditorProcs {
    // An Xdeskset goes by its identity: own name and group (NULL for none).
    int (*runXdeskset)(GtkWidget *parent, const char *name, const char *group, int shared, int canEdit, int mode);
    int (*runXrunspec)(GtkWidget *parent, char **name, int shared, int canEdit, int mode);
    // The main window's Tools and Share windows, modeless: the window, or NULL.
    GtkWidget *(*openXdeskset)(GtkWidget *parent, const char *name, const char *group, int shared, int canEdit,
                               int mode);
    GtkWidget *(*openXrunspec)(GtkWidget *parent, char **name, int shared, int canEdit, int session);
    GtkWidget *(*openShareList)(GtkWidget *parent, char **name, int global, int mode);
    GtkWidget *(*runXdesksetManager)(GtkWidget *parent, char **name, int *global, char **group, int canEdit);
    GtkWidget *(*runXrunspecManager)(GtkWidget *parent, char **name, int *global, char **group, int canEdit,
                                     int sessionFlag);
};

// The Xdeskset and Xrunspec file managers, through the editors' table. With a parent: the
// modal manager window at once (the parent gets "notify_dlg_destroyed" (window, 0 a file
// was selected / 3 otherwise)); without one they run until it closes and return NULL.
// NULL when the first listing fails. *name and *global change only when a file is selected;
// then *group (when group is not NULL) becomes the file's group, a new text, or NULL for none,
// so that a shared name holding '@' is not taken for a group's file.
GtkWidget *RunXdesksetManager(GtkWidget *parent, char **name, int *global, char **group, int canEdit);
GtkWidget *RunXrunspecManager(GtkWidget *parent, char **name, int *global, char **group, int canEdit,
                              int sessionFlag);

// The windows that the login, the launcher and the automatic reconnection open: the
// authentication prompt, the active-sessions list, the connection window, the main window's
// reactions to the keep-alive, and the reconnect notice.
struct SessionConnGuiProcs {
    // 1 OK (*answer a new text), else cancelled or closed.
    int (*authPrompt)(GtkWidget *parent, const char *prompt, int secret, char **answer);
    // 0 a session was chosen (*target a new text), 1 a new session, else cancelled.
    int (*runActiveSessions)(GtkWidget *parent, char **target);
    int (*runConnectionDlg)(TvmConnection *record, int flag);
    void (*warnConnectionToPMLost)(void);
    void (*initialUpdate)(void);
    void (*reconnectCreate)(void);
    int (*reconnectClosed)(void);          // 1 once the user closed the notice
    void (*reconnectYield)(int seconds);   // keeps the notice alive; 0 handles pending events once
    void (*reconnectSetButtonClose)(const char *text);  // the final notice
    void (*reconnectWaitClose)(void);
    void (*reconnectDestroy)(void);
};

// 0 (and nothing installed) when an entry is NULL; NULL uninstalls.
int sessionInstallConnGuiProcs(const SessionConnGuiProcs *procs);
const SessionConnGuiProcs *sessionConnGui(void);

// 0 (and nothing installed) when an entry is NULL; NULL uninstalls.
int sessionInstallGuiProcs(const SessionGuiProcs *procs);
int sessionInstallEditorProcs(const SessionEditorProcs *procs);

const SessionGuiProcs *sessionGui(void);
const SessionEditorProcs *sessionEditors(void);

// Installs session control's own table of the engine's calls (display name, directories,
// desktop title, socket shut-down, joined session).
void sessionInstallEngineProcs(void);
