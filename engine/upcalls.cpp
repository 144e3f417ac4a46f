/*
 * Holds the two tables in file-level pointers; installing fills them, engineUpcallsReady tests
 * both, and the getters hand a table back, passing a text that names it.
 */
#include "engine/upcalls.h"

#include "foundation/upcall.h"

static const EngineSessionProcs *s_session;
static const EngineGuiProcs *s_gui;

int engineInstallSessionProcs(const EngineSessionProcs *procs)
{
    // procs is tested first, so a NULL table gives 0 here and no entry is read through it.
    return upcallInstall(&s_session, procs,
                         procs && procs->displayName && procs->desktopTitle && procs->versionDir &&
                             procs->cacheDir && procs->shutdownSockets && procs->isJoinSession);
}

int engineInstallGuiProcs(const EngineGuiProcs *procs)
{
    return upcallInstall(&s_gui, procs, procs && procs->answerEnvOnlyPrompt);
}

int engineUpcallsReady(void)
{
    return upcallInstalled(&s_session) && upcallInstalled(&s_gui);
}

const EngineSessionProcs *engineSession(void)
{
    return upcallGet(&s_session, "the engine's calls into session control");
}

const EngineGuiProcs *engineGui(void)
{
    return upcallGet(&s_gui, "the engine's calls into the GUI");
}
