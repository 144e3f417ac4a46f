// Calls of the display core into its modules that are not built yet: the adaptor (and,
// in dix/hostevents_hooks.h, what the host events ask of the adaptor, full screen and the
// clipboard bridge). Each does nothing (or reports nothing found).
#pragma once

#include <stdint.h>

struct WindowRec;
struct XioRec;

// Adaptor: the shell window, and the frame the window manager puts around it (0 x 0 while
// the shell window is not built).
uint32_t qrnShell(int map);
void measure_shell_frame(int *width, int *height);
// Adaptor: forgets the adaptor window and its scroll bars.
void sbCleanup(void);
