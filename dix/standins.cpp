#include "dix/standins.h"

#include "dix/window.h"

#include "foundation/trace.h"

void tvmRegisterCoreEvents(XioRec *) { TRACE_STANDIN(); }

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

int UnmapWindow(WindowRec *, int)
{
    TRACE_STANDIN();
    return 0;
}

int MapWindow(WindowRec *)
{
    TRACE_STANDIN();
    return 0;
}

int MapSubwindows(WindowRec *)
{
    TRACE_STANDIN();
    return 0;
}

int UnmapSubwindows(WindowRec *)
{
    TRACE_STANDIN();
    return 0;
}

void ConfigureWindow(uint32_t, uint32_t, int, int, unsigned, unsigned, unsigned, uint32_t, int)
{
    TRACE_STANDIN();
}

int ReparentWindow(WindowRec *, WindowRec *, int, int)
{
    TRACE_STANDIN();
    return 0;
}

void sbCleanup(void) { TRACE_STANDIN(); }
