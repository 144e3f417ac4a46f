// Calls of the engine into the rendering and extension modules that are not built yet:
// fonts and the extension relays. Each does nothing (the font list stays as given).
#pragma once

struct DynaBuf;
struct XioRec;

// Fonts.
void fontInitCache(const char *cacheDir);
void fontInitFTLibrary(void);
void fontDoneFTLibrary(void);
void fontFlushCache(int all);
DynaBuf *fontListHostFonts(DynaBuf *list);
// Extension relays: (connection, major opcode, first event, first error).
void shapeRegister(XioRec *x, int major, int firstEvent, int firstError);
void __glxRegister(XioRec *x, int major, int firstEvent, int firstError);
void renderRegister(XioRec *x, int major, int firstEvent, int firstError);
void randrRegister(XioRec *x, int major, int firstEvent, int firstError);
void xineramaRegister(XioRec *x, int major, int firstEvent, int firstError);
void xf86miscRegister(XioRec *x, int major, int firstEvent, int firstError);
void xf86vidmodeRegister(XioRec *x, int major, int firstEvent, int firstError);
void xkbRegister(XioRec *x, int major, int firstEvent, int firstError);
