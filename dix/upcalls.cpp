/*
 * Keeps one pointer per table: the installers judge completeness and pass the verdict to
 * upcallInstall, and the getters supply the text naming their table.
 */
#include "dix/upcalls.h"

#include "foundation/upcall.h"

static const DixEngineProcs *s_engine;
static const DixGuiProcs *s_gui;

int dixInstallEngineProcs(const DixEngineProcs *procs)
{
    // Testing procs first keeps NULL from being dereferenced, and passing it along separately lets
    // NULL be told from an incomplete table. An entry added to the struct must join this chain, or
    // its NULL goes unnoticed.
    return upcallInstall(&s_engine, procs, procs && procs->abort && procs->raiseSignal && procs->guiQuit &&
                                            procs->fontIsCached && procs->shapeSet && procs->xkbRing &&
                                            procs->probeMonitors && procs->desktopTitle);
}

int dixInstallGuiProcs(const DixGuiProcs *procs)
{
    return upcallInstall(&s_gui, procs, procs && procs->mainWindow && procs->timeoutAdd && procs->timeoutRemove &&
                                         procs->logInfo && procs->fullScreenSettings &&
                                         procs->fullScreenToggleKeySym);
}

int dixUpcallsReady(void)
{
    return upcallInstalled(&s_engine) && upcallInstalled(&s_gui);
}

const DixEngineProcs *dixEngine(void)
{
    return upcallGet(&s_engine, "the display core's calls into the engine");
}

const DixGuiProcs *dixGui(void)
{
    return upcallGet(&s_gui, "the display core's calls into the GUI");
}
