// The LeanX connection: the engine's end of the session proxy link. It wraps the proxy's
// SioRec, runs the setup exchange, and parses proxy input: counted setup messages during
// the device negotiation, then framed LeanX requests. Upstream messages leave through its
// send operation, framed by pioUpstream.
#pragma once

#include <stdint.h>

#include "link/sio.h"

struct DynaBuf;

// Parser states.
enum { PIO_STATE_OPCODE = 1, PIO_STATE_LENGTH = 2, PIO_STATE_BODY = 3, PIO_STATE_SETUP = 4, PIO_STATE_DEAD = 100 };

struct PioRec;
typedef int (*PioSendFn)(PioRec *p, const void *bytes, int n);
typedef int (*PioGetDataFn)(PioRec *p, unsigned char **out, int n);

struct PioRec {
    SioRec sio;
    int endian;  // 1 most significant byte first, 0 least significant first
    int state;
    void *priv;  // share string during the negotiation, then the bundle decoder state
    void (*priv_free)(void *priv);
    PioSendFn send;
    PioGetDataFn getdata;
    SioHookFn inner_close;
    int unstamped;           // negotiation bytes have arrived since the last activity stamp
    // Requests spliced in during a dispatch, put in front of the rest of the input once it ends.
    unsigned char *spliced;
    int spliced_len, spliced_cap;
    int dispatching;
    uint64_t splice_moved;  // buffered bytes that splices moved or copied (their cost)
};

// The connection of the running engine (NULL when none).
extern PioRec *pio;
// From the setup reply: the resource-id mask and its number of set bits.
extern uint32_t RESOURCE_ID_MASK;
extern int CLIENTOFFSET;
// Bound of the setup reply's read, in milliseconds; a silent proxy fails the setup.
extern uint32_t pioSetupTimeoutMs;

// order > 0: most significant byte first; 0 least significant first; < 0 the client's own.
// The given record is replaced (re-registered under the context lock). On failure the
// connection is closed, releasing its transport, and NULL is returned.
PioRec *pioOpen(SioRec *connection, int order, const char *key);
// Request name by opcode, "unknown" for 0, above 126 and unnamed opcodes.
const char *strLeanXReq(int opcode);

// Upstream frame: 0x80, code, total length in 4-byte units (the long form beyond 0xFFFF),
// body padded to 4. Packed in the given order; appended to buf (which may move).
DynaBuf *pioUpstream(DynaBuf *buf, int endian, int code, const void *body, int n);
// Frames and sends one upstream message; the send result (n, or 0/-1 on failure).
int pioSendMessage(PioRec *p, int code, const void *body, int n);
int pioFlush(PioRec *p);
