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

void sbCleanup(void) { TRACE_STANDIN(); }
