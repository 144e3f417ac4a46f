#include "extensions/standins.h"

#include "foundation/trace.h"

void fontInitCache(const char *) { TRACE_STANDIN(); }
void fontInitFTLibrary(void) { TRACE_STANDIN(); }
void fontDoneFTLibrary(void) { TRACE_STANDIN(); }
void fontFlushCache(int) { TRACE_STANDIN(); }
DynaBuf *fontListHostFonts(DynaBuf *list)
{
    TRACE_STANDIN();
    return list;
}
void shapeRegister(XioRec *, int, int, int) { TRACE_STANDIN(); }
void __glxRegister(XioRec *, int, int, int) { TRACE_STANDIN(); }
void renderRegister(XioRec *, int, int, int) { TRACE_STANDIN(); }
void randrRegister(XioRec *, int, int, int) { TRACE_STANDIN(); }
void xineramaRegister(XioRec *, int, int, int) { TRACE_STANDIN(); }
void xf86miscRegister(XioRec *, int, int, int) { TRACE_STANDIN(); }
void xf86vidmodeRegister(XioRec *, int, int, int) { TRACE_STANDIN(); }
void xkbRegister(XioRec *, int, int, int) { TRACE_STANDIN(); }
