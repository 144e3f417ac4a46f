/*
 * Connects session control with the layers above and below it through tables of function pointers.
 * The GUI, the editors and the connection windows each hand in a table, which is checked for
 * completeness and then fetched by a getter for each use. In the other direction, a fixed table of
 * session functions is handed to the engine.
 */
#include "session/upcalls.h"

#include "engine/upcalls.h"
#include "foundation/upcall.h"
#include "session/config.h"
#include "session/program.h"
#include "session/connmgr.h"
#include "session/launcher.h"

static const SessionGuiProcs *s_gui;
static const SessionEditorProcs *s_editors;
static const SessionConnGuiProcs *s_conn;

int sessionInstallConnGuiProcs(const SessionConnGuiProcs *p)
{
    // The condition names each entry of the table, and the test of p itself comes first so that
    // NULL is not dereferenced. An entry added to the struct must be added here too, or a table
    // lacking it would pass as complete.
    return upcallInstall(&s_conn, p,
                         p && p->authPrompt && p->runActiveSessions && p->runConnectionDlg &&
                             p->warnConnectionToPMLost && p->initialUpdate && p->reconnectCreate &&
                             p->reconnectClosed && p->reconnectYield && p->reconnectSetButtonClose &&
                             p->reconnectWaitClose && p->reconnectDestroy);
}

const SessionConnGuiProcs *sessionConnGui(void)
{
    return upcallGet(&s_conn, "session control's calls into the login and session windows");
}

int sessionInstallGuiProcs(const SessionGuiProcs *procs)
{
    return upcallInstall(&s_gui, procs,
                         procs && procs->messageBox && procs->showLastError && procs->startupMonitorAdd &&
                             procs->addPixmapDirectory && procs->runMain && procs->runSharableSessions &&
                             procs->runSuspendedSessions && procs->acceptCertificate && procs->setStartupMonitor);
}

int sessionInstallEditorProcs(const SessionEditorProcs *procs)
{
    return upcallInstall(&s_editors, procs,
                         procs && procs->runXdeskset && procs->runXrunspec && procs->openXdeskset &&
                             procs->openXrunspec && procs->openShareList && procs->runXdesksetManager &&
                             procs->runXrunspecManager);
}

const SessionGuiProcs *sessionGui(void)
{
    return upcallGet(&s_gui, "session control's calls into the GUI");
}

const SessionEditorProcs *sessionEditors(void)
{
    return upcallGet(&s_editors, "session control's calls into the editors");
}

GtkWidget *RunXdesksetManager(GtkWidget *parent, char **name, int *global, char **group, int canEdit)
{
    // Looks the table up at each call, so the editors must be installed before the first one.
    return sessionEditors()->runXdesksetManager(parent, name, global, group, canEdit);
}

GtkWidget *RunXrunspecManager(GtkWidget *parent, char **name, int *global, char **group, int canEdit,
                              int sessionFlag)
{
    return sessionEditors()->runXrunspecManager(parent, name, global, group, canEdit, sessionFlag);
}

// The engine's table takes functions, so this wraps the variable and reads its value at the time
// of the call.
static int isJoinSession(void)
{
    return is_join_session;
}

// Filled by position: the order must follow the members of EngineSessionProcs, and the compiler
// cannot notice two swapped entries of the same type.
static const EngineSessionProcs s_engine_procs = {
    TVMCgetDisplay, LAUNCHERgetDesktopTitle, CONFIGgetUserTVMVerDir, CONFIGgetUserCacheDir,
    CONNmngrShutdownSockets, isJoinSession,
};

void sessionInstallEngineProcs(void)
{
    engineInstallSessionProcs(&s_engine_procs);
}
