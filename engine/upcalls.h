// The engine's calls up into session control and the GUI, through tables that those layers
// install at start. Each table is installed whole; engine_start refuses to run while one is
// missing, and a call through a missing table is a fatal error, never a silent no-op.
#pragma once

struct EngineSignal;

struct EngineSessionProcs {
    const char *(*displayName)(void);  // the local display's name; NULL until it is known
    char *(*desktopTitle)(void);       // a new text, or NULL
    const char *(*versionDir)(void);
    const char *(*cacheDir)(void);
    void (*shutdownSockets)(void);     // the connection-server sockets, on an abort
    int (*isJoinSession)(void);        // 1 when the current session was joined
};

struct EngineGuiProcs {
    // Engine thread: answers a startup prompt that asks only for environment variables;
    // returns engine_notify's result.
    int (*answerEnvOnlyPrompt)(const EngineSignal *prompt);
};

// 0 (and nothing installed) when an entry is NULL; NULL uninstalls.
int engineInstallSessionProcs(const EngineSessionProcs *procs);
int engineInstallGuiProcs(const EngineGuiProcs *procs);
// 1 when both tables are installed.
int engineUpcallsReady(void);

const EngineSessionProcs *engineSession(void);
const EngineGuiProcs *engineGui(void);
