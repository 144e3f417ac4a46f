#include "extensions/standins.h"

#include "foundation/trace.h"

void __glxRegister(XioRec *, int, int, int) { TRACE_STANDIN(); }
