#include "dix/standins.h"

#include "dix/hostevents_hooks.h"

#include "dix/window.h"

#include "foundation/trace.h"

uint32_t qrnShell(int)
{
    TRACE_STANDIN();
    return 0;
}

void measure_shell_frame(int *width, int *height)
{
    TRACE_STANDIN();
    *width = 0;
    *height = 0;
}

void sbCleanup(void) { TRACE_STANDIN(); }

// Adaptor window and scroll bars: nothing consumed.
int sbButtonPress(const uint8_t *) { TRACE_STANDIN(); return 0; }
int sbButtonRelease(const uint8_t *) { TRACE_STANDIN(); return 0; }
int sbMotionNotify(const uint8_t *) { TRACE_STANDIN(); return 0; }
int sbResize(const uint8_t *) { TRACE_STANDIN(); return 0; }
void sbDestroyNotify(uint32_t) { TRACE_STANDIN(); }
int sbIsAdaptor(uint32_t) { TRACE_STANDIN(); return 0; }
void scHide(void) { TRACE_STANDIN(); }

// Full screen: nothing consumed.
int CheckFullScreenShortcut(int, int) { TRACE_STANDIN(); return 0; }
int unFullScreenButton1Pressed(const uint8_t *) { TRACE_STANDIN(); return 0; }
int unFullScreenMotionNotify(const uint8_t *) { TRACE_STANDIN(); return 0; }
int unFullScreenEnterLeaveNotify(const uint8_t *) { TRACE_STANDIN(); return 0; }
int checkAdaptorResize(const uint8_t *) { TRACE_STANDIN(); return 0; }
int checkRootWindowMapped(const uint8_t *) { TRACE_STANDIN(); return 0; }
int checkAdaptorReparented(uint32_t, uint32_t) { TRACE_STANDIN(); return 0; }
int MainWindowState(const LxPropertyRecord *) { TRACE_STANDIN(); return 0; }
int MainWindowNetState(const LxPropertyRecord *) { TRACE_STANDIN(); return 0; }

// Clipboard bridge: nothing to do.
void lxselButton(int, int) { TRACE_STANDIN(); }
void lxselEnterNotify(uint32_t) { TRACE_STANDIN(); }
void lxselLeaveNotify(void) { TRACE_STANDIN(); }
