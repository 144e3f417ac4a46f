// The GUI's start: installs its tables of the calls that the display core, the engine and
// session control make into it. The program's entry calls it before the first run.
#pragma once

#include <stdint.h>

// Set by the main window when it is shown; 0 while none exists.
extern uint32_t xidMainWnd;

void guiInstall(void);
