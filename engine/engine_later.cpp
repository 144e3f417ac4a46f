/*
 * Supplies link-time fallbacks for set-up and tear-down steps, so that the engine can be linked
 * and started while the modules that own them are absent.
 */
#include "engine/engine_later.h"


#define LATER __attribute__((weak))

LATER void init_swapbits(void) {}
LATER void fontInitCache(const char *) {}
LATER void fontInitFTLibrary(void) {}
LATER void fontDoneFTLibrary(void) {}
LATER void fontFlushCache(int) {}
// Returns its argument because engine_start stores the result over xdt.host_fonts: a null here
// would lose the buffer reserved just before.
LATER DynaBuf *fontListHostFonts(DynaBuf *list) { return list; }
LATER void tvmRegisterCoreEvents(XioRec *) {}
LATER uint32_t qrnShell(int) { return 0; }
LATER void measure_shell_frame(int *width, int *height)
{
    *width = 0;
    *height = 0;
}
LATER void resize_lx_root(int, int) {}
LATER void shapeRegister(XioRec *, int, int, int) {}
LATER void __glxRegister(XioRec *, int, int, int) {}
LATER void renderRegister(XioRec *, int, int, int) {}
LATER void randrRegister(XioRec *, int, int, int) {}
LATER void xineramaRegister(XioRec *, int, int, int) {}
LATER void xf86miscRegister(XioRec *, int, int, int) {}
LATER void xf86vidmodeRegister(XioRec *, int, int, int) {}
LATER void xkbRegister(XioRec *, int, int, int) {}
