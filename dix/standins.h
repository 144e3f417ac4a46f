// Calls of the display core into its modules that are not built yet: image conversion,
// host events, the host property bridge and the adaptor. Each does nothing
// (or reports nothing found).
#pragma once

#include <stdint.h>

struct WindowRec;
struct XioRec;

// Image conversion: the bit-swapping tables.
void init_swapbits(void);
// Host events: the handlers of the local server's core events.
void tvmRegisterCoreEvents(XioRec *x);
// Adaptor: the shell window, and the frame the window manager puts around it (0 x 0 while
// the shell window is not built).
uint32_t qrnShell(int map);
void measure_shell_frame(int *width, int *height);
// Host property bridge: sets a LeanX property on a local window; 0 when it is ignored.
// Weak, so that a test of the window tree can see what it is given.
int setProperty(uint32_t local, uint32_t property, const void *data, int length);
// Adaptor: forgets the adaptor window and its scroll bars.
void sbCleanup(void);
