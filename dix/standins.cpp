#include "dix/standins.h"

#include "foundation/trace.h"

// Gives the display core's event registration a body that ignores its argument.
void tvmRegisterCoreEvents(XioRec *) { TRACE_STANDIN(); }
