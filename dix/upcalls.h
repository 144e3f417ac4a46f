// The display core's calls up into the layers above it, through tables that those layers
// install at start: the engine's (aborts, signals queued for the GUI, and what the engine
// asks of the extensions) and the GUI's
// (the main window). Each table is installed whole; engine_start refuses to run while one
// is missing, and a call through a missing table is a fatal error, never a silent no-op.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct WindowRec;

struct DixEngineProcs {
    void (*abort)(int reason);
    int (*raiseSignal)(int type, uintptr_t a1, uintptr_t a2, uintptr_t a3, uintptr_t a4, uintptr_t a5,
                       uintptr_t a6);
    int (*guiQuit)(int reason);
    int (*fontIsCached)(uint32_t font);  // 1: a LeanX font drawn from the disk font cache
    // The window's bounding or clip shape from ConfigureWindow's tail; 0 or an X error code.
    int (*shapeSet)(WindowRec *w, uint32_t kind, const uint8_t *data, int length);
    // Rings the bell through XKEYBOARD; 0 when it could not (the core Bell then rings).
    int (*xkbRing)(uint32_t volume);
    // Reports the local monitor layout to the proxy.
    void (*probeMonitors)(void);
    char *(*desktopTitle)(void);         // the session title, a new text, or NULL
};

typedef int (*DixTimeoutFn)(void *data);  // 0 ends the timer

struct DixGuiProcs {
    uint32_t (*mainWindow)(void);  // the main window's X id, 0 while none is shown
    // A timer of the GUI thread's main loop, callable from the engine thread; 0 on failure.
    unsigned int (*timeoutAdd)(unsigned int intervalMs, DixTimeoutFn callback, void *data);
    void (*timeoutRemove)(unsigned int id);  // a timer already gone is ignored
    void (*logInfo)(const char *text);       // an information row of the event log
    // Client settings of full screen: hover-button corner (-1 unset), its shown time in
    // milliseconds, and whether full screen uses an override-redirect window.
    void (*fullScreenSettings)(int *corner, int *buttonMs, int *overrideRedirect);
    // The client settings' full-screen toggle keysym (hexadecimal text) copied into text,
    // "" when unset.
    void (*fullScreenToggleKeySym)(char *text, size_t size);
};

// 0 (and nothing installed) when an entry is NULL; NULL uninstalls.
int dixInstallEngineProcs(const DixEngineProcs *procs);
int dixInstallGuiProcs(const DixGuiProcs *procs);
// 1 when both tables are installed.
int dixUpcallsReady(void);

const DixEngineProcs *dixEngine(void);
const DixGuiProcs *dixGui(void);
