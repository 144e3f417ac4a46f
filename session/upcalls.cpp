#include "session/upcalls.h"

#include "engine/upcalls.h"
#include "foundation/trace.h"
#include "session/config.h"
#include "session/program.h"
#include "session/standins.h"

static const SessionGuiProcs *s_gui;
static const SessionEditorProcs *s_editors;

int sessionInstallGuiProcs(const SessionGuiProcs *procs)
{
    if (procs && !(procs->messageBox && procs->showLastError && procs->startupMonitorAdd &&
                   procs->addPixmapDirectory && procs->runMain && procs->runSharableSessions &&
                   procs->runSuspendedSessions))
        return 0;
    __atomic_store_n(&s_gui, procs, __ATOMIC_RELEASE);
    return 1;
}

int sessionInstallEditorProcs(const SessionEditorProcs *procs)
{
    if (procs && !(procs->runXdeskset && procs->runXrunspec))
        return 0;
    __atomic_store_n(&s_editors, procs, __ATOMIC_RELEASE);
    return 1;
}

const SessionGuiProcs *sessionGui(void)
{
    const SessionGuiProcs *p = __atomic_load_n(&s_gui, __ATOMIC_ACQUIRE);
    if (!p)
        FatalError("session control's calls into the GUI are not installed\n");
    return p;
}

const SessionEditorProcs *sessionEditors(void)
{
    const SessionEditorProcs *p = __atomic_load_n(&s_editors, __ATOMIC_ACQUIRE);
    if (!p)
        FatalError("session control's calls into the editors are not installed\n");
    return p;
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
