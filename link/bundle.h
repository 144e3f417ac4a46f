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

// How the Bundle path hands a decoded request on: its fields become the payload that the
// request's handler reads. A held request is decoded (the caches stay in step) and dropped;
// its row turns on once its handler and the form of its payload are there.
enum BundleHandOn {
    BUNDLE_HELD = 0,
    BUNDLE_AS_DECODED,      // the fields are the payload
    BUNDLE_UNCOUNTED,       // the fields without their count (the handler counts the payload)
    BUNDLE_ERROR_MESSAGE,   // level flags, message code 0, the text
    BUNDLE_STARTUP_PROMPT,  // kind, presence bytes, an empty text per present field
    BUNDLE_WINDOW_ATTRIBUTES,  // window, mask, each value in its LeanX width (no 16-bit field)
    BUNDLE_SUBWINDOW,       // the fields, then LeanX visual 0 and no attributes
    BUNDLE_GC,              // id, (CreateGC: a depth byte), mask, values; the 16-bit field goes
    BUNDLE_AFTER_COUNT,     // only the fields after the count
};

struct BundleRow {
    uint8_t opcode;
    const char *name;
    uint8_t handOn;  // BundleHandOn
};

// The row of an opcode that sdc carries, NULL for any other.
const BundleRow *bundleRow(int opcode);

struct BundleState {
    ZipStream *zlib;
    SdcStream *sdc;
    DynaBuf *output;   // framed requests, handed out borrowed
    DynaBuf *input;    // sdc input of the Bundle being decoded
    size_t readOffset;
    DynaBuf *fields;   // sdc output, a request's opcode and fields unframed
    DynaBuf *notes;    // the whole requests found in fields
    int refused;       // the output limit was reached in this Bundle
    int promptFields;  // presence bytes of a StartupPrompt payload: 4, or 5 with environment variables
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
