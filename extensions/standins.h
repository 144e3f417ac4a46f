// Calls of the engine into the rendering and extension modules that are not built yet:
// the extension relays. Each does nothing.
#pragma once

struct XioRec;

// Extension relays: (connection, major opcode, first event, first error).
void shapeRegister(XioRec *x, int major, int firstEvent, int firstError);
void renderRegister(XioRec *x, int major, int firstEvent, int firstError);
void randrRegister(XioRec *x, int major, int firstEvent, int firstError);
void xineramaRegister(XioRec *x, int major, int firstEvent, int firstError);
void xf86miscRegister(XioRec *x, int major, int firstEvent, int firstError);
void xf86vidmodeRegister(XioRec *x, int major, int firstEvent, int firstError);
void xkbRegister(XioRec *x, int major, int firstEvent, int firstError);
