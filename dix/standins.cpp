#include "dix/standins.h"

#include "foundation/trace.h"

void init_swapbits(void) { TRACE_STANDIN(); }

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

__attribute__((weak)) int setProperty(uint32_t, uint32_t, const void *, int)
{
    TRACE_STANDIN();
    return 0;
}

void sbCleanup(void) { TRACE_STANDIN(); }
