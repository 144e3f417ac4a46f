// Set-up and tear-down steps that engine_start and AbortDDX call in modules that join
// later (image conversion, fonts, host events, the adaptor, the extension relays). engine_later.cpp holds weak defaults that do nothing; each owner's
// definition replaces its default when the owner is built.
#pragma once

#include <stdint.h>

struct DynaBuf;
struct XioRec;

// Image conversion.
void init_swapbits(void);
// Fonts.
void fontInitCache(const char *cacheDir);
void fontInitFTLibrary(void);
void fontDoneFTLibrary(void);
void fontFlushCache(int all);
DynaBuf *fontListHostFonts(DynaBuf *list);
// Host events.
void tvmRegisterCoreEvents(XioRec *x);
// Adaptor: the shell window, and the frame the window manager puts around it (0 x 0 while
// the shell window is not built).
uint32_t qrnShell(int map);
void measure_shell_frame(int *width, int *height);
// Window tree: the local window of the LeanX root and its record take a new size.
void resize_lx_root(int width, int height);
// Extension relays: (connection, major opcode, first event, first error).
void shapeRegister(XioRec *x, int major, int firstEvent, int firstError);
void __glxRegister(XioRec *x, int major, int firstEvent, int firstError);
void renderRegister(XioRec *x, int major, int firstEvent, int firstError);
void randrRegister(XioRec *x, int major, int firstEvent, int firstError);
void xineramaRegister(XioRec *x, int major, int firstEvent, int firstError);
void xf86miscRegister(XioRec *x, int major, int firstEvent, int firstError);
void xf86vidmodeRegister(XioRec *x, int major, int firstEvent, int firstError);
void xkbRegister(XioRec *x, int major, int firstEvent, int firstError);
