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
};

struct SessionEditorProcs {
    int (*runXdeskset)(GtkWidget *parent, const char *name, int shared, int canEdit, int mode);
    int (*runXrunspec)(GtkWidget *parent, char **name, int shared, int canEdit, int mode);
};

// 0 (and nothing installed) when an entry is NULL; NULL uninstalls.
int sessionInstallGuiProcs(const SessionGuiProcs *procs);
int sessionInstallEditorProcs(const SessionEditorProcs *procs);

const SessionGuiProcs *sessionGui(void);
const SessionEditorProcs *sessionEditors(void);

// Installs session control's own table of the engine's calls (display name, directories,
// desktop title, socket shut-down, joined session).
void sessionInstallEngineProcs(void);
