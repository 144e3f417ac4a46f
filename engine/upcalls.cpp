#include "engine/upcalls.h"

#include "foundation/trace.h"

static const EngineSessionProcs *s_session;
static const EngineGuiProcs *s_gui;

int engineInstallSessionProcs(const EngineSessionProcs *procs)
{
    if (procs && !(procs->displayName && procs->desktopTitle && procs->versionDir && procs->cacheDir &&
                   procs->shutdownSockets && procs->isJoinSession))
        return 0;
    __atomic_store_n(&s_session, procs, __ATOMIC_RELEASE);
    return 1;
}

int engineInstallGuiProcs(const EngineGuiProcs *procs)
{
    if (procs && !procs->answerEnvOnlyPrompt)
        return 0;
    __atomic_store_n(&s_gui, procs, __ATOMIC_RELEASE);
    return 1;
}

int engineUpcallsReady(void)
{
    return __atomic_load_n(&s_session, __ATOMIC_ACQUIRE) && __atomic_load_n(&s_gui, __ATOMIC_ACQUIRE);
}

const EngineSessionProcs *engineSession(void)
{
    const EngineSessionProcs *p = __atomic_load_n(&s_session, __ATOMIC_ACQUIRE);
    if (!p)
        FatalError("the engine's calls into session control are not installed\n");
    return p;
}

const EngineGuiProcs *engineGui(void)
{
    const EngineGuiProcs *p = __atomic_load_n(&s_gui, __ATOMIC_ACQUIRE);
    if (!p)
        FatalError("the engine's calls into the GUI are not installed\n");
    return p;
}
