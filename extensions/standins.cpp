/*
 * Gives the seven extension relays bodies that run only the trace macro; their arguments stay
 * unnamed, so no opcode, event base or error base is kept.
 */
#include "extensions/standins.h"

#include "foundation/trace.h"

void shapeRegister(XioRec *, int, int, int) { TRACE_STANDIN(); }
void renderRegister(XioRec *, int, int, int) { TRACE_STANDIN(); }
void randrRegister(XioRec *, int, int, int) { TRACE_STANDIN(); }
void xineramaRegister(XioRec *, int, int, int) { TRACE_STANDIN(); }
void xf86miscRegister(XioRec *, int, int, int) { TRACE_STANDIN(); }
void xf86vidmodeRegister(XioRec *, int, int, int) { TRACE_STANDIN(); }
void xkbRegister(XioRec *, int, int, int) { TRACE_STANDIN(); }
