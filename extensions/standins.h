// Calls of the engine into the rendering and extension modules that are not built yet:
// the GLX relay. It does nothing.
#pragma once

struct XioRec;

// Extension relay: (connection, major opcode, first event, first error).
void __glxRegister(XioRec *x, int major, int firstEvent, int firstError);
