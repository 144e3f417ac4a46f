// The LeanX dispatch: the 128-slot handler table by opcode, with the fixed part each
// request must carry; a frame shorter than its fixed part is consumed and never executed.
#ifndef TVMXC_DIX_LEANX_DISPATCH_H
#define TVMXC_DIX_LEANX_DISPATCH_H

#include <stdint.h>

struct SioRec;

// A handler gets the payload (after the 2- or 6-byte head) and returns 0 or an X error
// code, which is only traced.
typedef int (*LxHandler)(const uint8_t *payload, int length);

struct LxSlot {
    LxHandler handler;  // NULL: no handler
    int minimum;        // payload bytes the handler reads at least
};

enum { LX_OPCODES = 128, LX_LONG_LENGTH = 255 };
enum { LX_BAD_REQUEST = 1, LX_BAD_VALUE = 2, LX_BAD_ALLOC = 11, LX_BAD_LENGTH = 16,
       LX_BAD_IMPLEMENTATION = 17 };

// The slot of an opcode (NULL outside 0..127); an empty slot has no handler.
const LxSlot *lxDispatchSlot(int opcode);

// A row of a layer above the display core (fonts and text); 0 for an opcode that already has
// another handler.
int lxInstallHandler(int opcode, LxHandler handler, int minimum);

// The message handler of the LeanX connection once the negotiation is done. Always 1.
int lxDispatch(SioRec *connection, const unsigned char *request, int length);

#endif
