// What the engine needs of the session GUI, until the GUI is built: the main window's X id,
// two process-wide values, and the automatic answer to a startup prompt that asks only for
// environment variables. The defaults (gui_services.cpp) are weak: the GUI's own replace them.
#pragma once

#include <stdint.h>

struct EngineSignal;

// Set by the GUI when the main window is shown; 0 while none exists.
extern uint32_t xidMainWnd;
// 1 while an XDMCP chooser or query dialog is shown.
extern int bDisableToggleFullScreen;

// Engine thread: reads one stored word, never the toolkit.
uint32_t getMainWndXID(void);
// Engine thread: answers the prompt of a SIG_STARTUP_PROMPT record with REQ_STARTUP_ANSWER
// through engine_notify; returns its result.
int SendStartupPromptWithEnvOnly(const EngineSignal *prompt);
