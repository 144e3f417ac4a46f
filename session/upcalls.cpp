#include "session/upcalls.h"

#include "engine/upcalls.h"
#include "foundation/upcall.h"
#include "session/config.h"
#include "session/program.h"
#include "session/standins.h"

static const SessionGuiProcs *s_gui;
static const SessionEditorProcs *s_editors;

int sessionInstallGuiProcs(const SessionGuiProcs *procs)
{
    return upcallInstall(&s_gui, procs,
                         procs && procs->messageBox && procs->showLastError && procs->startupMonitorAdd &&
                             procs->addPixmapDirectory && procs->runMain && procs->runSharableSessions &&
                             procs->runSuspendedSessions && procs->acceptCertificate);
}

int sessionInstallEditorProcs(const SessionEditorProcs *procs)
{
    return upcallInstall(&s_editors, procs, procs && procs->runXdeskset && procs->runXrunspec);
}

const SessionGuiProcs *sessionGui(void)
{
    return upcallGet(&s_gui, "session control's calls into the GUI");
}

const SessionEditorProcs *sessionEditors(void)
{
    return upcallGet(&s_editors, "session control's calls into the editors");
}

static int isJoinSession(void)
{
    return is_join_session;
}

static const EngineSessionProcs s_engine_procs = {
    TVMCgetDisplay, LAUNCHERgetDesktopTitle, CONFIGgetUserTVMVerDir, CONFIGgetUserCacheDir,
    CONNmngrShutdownSockets, isJoinSession,
};

void sessionInstallEngineProcs(void)
{
    engineInstallSessionProcs(&s_engine_procs);
}
