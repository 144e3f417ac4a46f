#include "dix/upcalls.h"

#include "foundation/trace.h"

static const DixEngineProcs *s_engine;
static const DixGuiProcs *s_gui;

int dixInstallEngineProcs(const DixEngineProcs *procs)
{
    if (procs && !(procs->abort && procs->raiseSignal && procs->guiQuit))
        return 0;
    __atomic_store_n(&s_engine, procs, __ATOMIC_RELEASE);
    return 1;
}

int dixInstallGuiProcs(const DixGuiProcs *procs)
{
    if (procs && !procs->mainWindow)
        return 0;
    __atomic_store_n(&s_gui, procs, __ATOMIC_RELEASE);
    return 1;
}

int dixUpcallsReady(void)
{
    return __atomic_load_n(&s_engine, __ATOMIC_ACQUIRE) && __atomic_load_n(&s_gui, __ATOMIC_ACQUIRE);
}

const DixEngineProcs *dixEngine(void)
{
    const DixEngineProcs *p = __atomic_load_n(&s_engine, __ATOMIC_ACQUIRE);
    if (!p)
        FatalError("the display core's calls into the engine are not installed\n");
    return p;
}

const DixGuiProcs *dixGui(void)
{
    const DixGuiProcs *p = __atomic_load_n(&s_gui, __ATOMIC_ACQUIRE);
    if (!p)
        FatalError("the display core's calls into the GUI are not installed\n");
    return p;
}
