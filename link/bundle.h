// Bundles: a run of LeanX requests packed into one request, coded with a
// zlib stream that persists across Bundles and/or with sdc. The decoder
// returns the requests as framed LeanX requests, ready to be parsed next.
#pragma once
#include <stddef.h>
#include <stdint.h>

struct DynaBuf;
struct ZipStream;
struct SdcStream;
struct PioRec;

enum {
    BUNDLE_RESET = 0x80,
    BUNDLE_ZLIB = 0x40,
    BUNDLE_SDC = 0x20,
    // Most bytes one Bundle may decode to; a Bundle beyond it is cut there.
    BUNDLE_MAX_OUTPUT = 32 << 20,
};

struct BundleState {
    ZipStream *zlib;
    SdcStream *sdc;
    DynaBuf *output;   // framed requests, handed out borrowed
    DynaBuf *input;    // sdc input of the Bundle being decoded
    size_t readOffset;
    DynaBuf *fields;   // sdc output, a request's opcode and fields unframed
    DynaBuf *notes;    // the whole requests found in fields
    int refused;       // the output limit was reached in this Bundle
};

BundleState *newBundle(void);
void freeBundle(BundleState *state);
// The decoded requests (valid until the next call), or NULL for a NULL state
// or payload or a payload of the flag byte alone. Only whole requests are
// returned: anything cut short by an error or the limit is left out.
DynaBuf *Unbundle(BundleState *state, const uint8_t *payload, size_t length);
// Decodes a Bundle and hands its requests to the LeanX input; 1 when there
// was nothing to hand over or the hand-over succeeded.
int bundleFeed(BundleState *state, PioRec *connection, const uint8_t *payload, size_t length);
