#include "link/bundle.h"

#include <stdlib.h>
#include <string.h>

#include "link/fakereq.h"
#include "link/sdc.h"
#include "link/zjpeg.h"
#include "foundation/buf.h"
#include "foundation/pack.h"
#include "foundation/trace.h"

namespace {

enum : uint8_t {
    HELD = BUNDLE_HELD,
    AS_DECODED = BUNDLE_AS_DECODED,
    UNCOUNTED = BUNDLE_UNCOUNTED,
    ERROR_MESSAGE = BUNDLE_ERROR_MESSAGE,
    STARTUP_PROMPT = BUNDLE_STARTUP_PROMPT,
    WINDOW_ATTRIBUTES = BUNDLE_WINDOW_ATTRIBUTES,
    SUBWINDOW = BUNDLE_SUBWINDOW,
    GC = BUNDLE_GC,
    AFTER_COUNT = BUNDLE_AFTER_COUNT,
};

// Every opcode that sdc carries. A held request's handler reads a payload that the coded
// fields do not give as they are; its row turns on with the handler's form.
constexpr BundleRow kRows[] = {
    {1, "CreateDrawable", AS_DECODED},
    {2, "DestroyDrawable", AS_DECODED},
    {3, "CreateGC", GC},
    {4, "ChangeGC", GC},
    {5, "DestroyGC", AS_DECODED},
    // The coded form names no colormap: the handler refuses what it reads, and traces it.
    {9, "ChangeColormap_Pseudo", AS_DECODED},
    {10, "PolyPoint", UNCOUNTED},
    {11, "PolyLine", UNCOUNTED},
    {12, "PolySegment", UNCOUNTED},
    {13, "PolyRectangle", UNCOUNTED},
    {14, "PolyFillRect", UNCOUNTED},
    {15, "PolyArc", UNCOUNTED},
    {16, "PolyFillArc", UNCOUNTED},
    {17, "PolyFillPolygon", UNCOUNTED},
    {18, "ResetAll", AS_DECODED},
    {19, "AddXdmcpHost", UNCOUNTED},
    {20, "PutImage", UNCOUNTED},
    {21, "GetImage", AS_DECODED},
    {22, "CopyArea", AS_DECODED},
    {23, "CopyPlane", AS_DECODED},
    {24, "PolyBitblt", HELD},  // no handler
    {26, "CreateGlyphCursor", AS_DECODED},
    {27, "FreeCursor", AS_DECODED},
    {28, "DisplayCursor", AS_DECODED},
    {29, "RecolorCursor", AS_DECODED},
    {30, "SetCursorPos", AS_DECODED},
    {31, "Bell", AS_DECODED},
    {38, "CalibrationStart", AS_DECODED},
    {39, "Ping", AS_DECODED},
    {40, "CalibrationSet", AS_DECODED},
    {41, "CalibrationEnd", AS_DECODED},
    {47, "ErrorMessage", ERROR_MESSAGE},
    {50, "Quit", AS_DECODED},
    {52, "ResetColormap", HELD},  // no handler
    {53, "", HELD},               // no handler
    {54, "StartupPrompt", STARTUP_PROMPT},
    {55, "ChangeSetting", AS_DECODED},  // a 3-bit code: never 8, whose payload is longer
    {56, "ReadyToSuspend", AS_DECODED},
    {57, "ChangeWindowAttribute", WINDOW_ATTRIBUTES},
    {58, "ConfigureWindow", UNCOUNTED},
    {59, "MapWindow", AS_DECODED},
    {60, "UnmapWindow", AS_DECODED},
    {61, "CreateColormap", AS_DECODED},  // no visual coded: the handler's length check refuses it
    {62, "ChangeColormap", UNCOUNTED},
    {63, "DestroyColormap", AS_DECODED},
    {64, "SetProperty", UNCOUNTED},
    {66, "PrintFilesReady", AS_DECODED},
    {67, "Abort", AS_DECODED},
    {68, "TokenNotify", AS_DECODED},
    {69, "", AS_DECODED},
    {70, "XSelectionData", UNCOUNTED},
    {71, "CopyRect", AS_DECODED},
    {72, "CreateSubwindow", SUBWINDOW},
    {73, "ReparentWindow", AS_DECODED},
    {74, "ManipulateWindow", AS_DECODED},
    {75, "ClearArea", AS_DECODED},
    {80, "CreateFont", UNCOUNTED},
    {81, "AddFontInfo", AS_DECODED},  // with default character 0 (the sdc form has none)
    {82, "AddCharsInfo", UNCOUNTED},
    {83, "OpenFont", AS_DECODED},
    {84, "DrawText", UNCOUNTED},
    {85, "DestroyFont", AS_DECODED},
    {91, "FreeClientResource", AS_DECODED},
    {100, "GlxRequest", UNCOUNTED},  // head word (index, flags, sequence), then the GLX request
    {101, "GlxMatchVisuals", AFTER_COUNT},  // the visual records
};

struct RowIndex {
    int8_t at[SDC_MAX_OPCODE + 1];
};

constexpr RowIndex buildIndex() {
    RowIndex x{};
    for (int i = 0; i <= SDC_MAX_OPCODE; i++) x.at[i] = -1;
    for (int i = 0; i < (int)(sizeof kRows / sizeof kRows[0]); i++) x.at[kRows[i].opcode] = (int8_t)i;
    return x;
}

constexpr RowIndex kIndex = buildIndex();

}  // namespace

const BundleRow *bundleRow(int opcode) {
    if (opcode < 0 || opcode > SDC_MAX_OPCODE || kIndex.at[opcode] < 0) return NULL;
    return &kRows[kIndex.at[opcode]];
}

BundleState *newBundle(void) { return (BundleState *)calloc(1, sizeof(BundleState)); }

void freeBundle(BundleState *st) {
    if (!st) return;
    free(st->output);
    free(st->input);
    free(st->fields);
    free(st->notes);
    zsDelete(st->zlib);
    sdcStreamDelete(st->sdc);
    free(st);
}

static DynaBuf *emptied(DynaBuf *b) {
    if (b) b->length = 0;
    return b;
}

// Room for count more bytes, doubling, so a long run of appends stays linear.
static DynaBuf *grow(DynaBuf *b, size_t count) {
    size_t len = b ? (size_t)b->length : 0;
    size_t cap = b ? (size_t)b->capacity : 0;
    if (len + count <= cap) return b;
    return bufReserve(b, count > len ? count : len);
}

// Appends within the Bundle limit; past it the Bundle is cut.
static int appendLimited(BundleState *st, DynaBuf **buf, const uint8_t *bytes, int count) {
    size_t have = *buf ? (size_t)(*buf)->length : 0;
    if (have + (size_t)count > BUNDLE_MAX_OUTPUT) {
        st->refused = 1;
        return 0;
    }
    *buf = grow(*buf, (size_t)count);
    *buf = bufAppend(*buf, bytes, (size_t)count);
    return 1;
}

static int inflated(void *owner, const uint8_t *bytes, int count) {
    BundleState *st = (BundleState *)owner;
    return appendLimited(st, &st->output, bytes, count);
}

static int sdcInput(void *owner, uint8_t *bytes, int count) {
    BundleState *st = (BundleState *)owner;
    size_t have = st->input ? (size_t)st->input->length : 0;
    if (st->readOffset >= have) return 0;
    size_t take = have - st->readOffset;
    if (take > (size_t)count) take = (size_t)count;
    memcpy(bytes, st->input->data + st->readOffset, take);
    st->readOffset += take;
    return (int)take;
}

static int sdcOutput(void *owner, uint8_t *bytes, int count) {
    BundleState *st = (BundleState *)owner;
    return appendLimited(st, &st->fields, bytes, count);
}

static void sdcNote(void *owner, const SdcRequestNote *note) {
    BundleState *st = (BundleState *)owner;
    st->notes = bufAppend(st->notes, note, sizeof *note);
}

// Length of the leading run of whole frames (opcode, length byte or 255
// and a 32-bit length, body).
static size_t wholeFrames(const uint8_t *data, size_t len) {
    PackReader r;
    prInit(&r, data, len, 0);
    size_t good = 0;
    for (;;) {
        uint8_t op = prCARD8(&r);
        uint8_t shortLen = prCARD8(&r);
        if (r.failed || op == 0 || op > 127) break;
        uint64_t body = shortLen;
        if (shortLen == 255) {
            body = unpackCARD32(&r);
            if (r.failed || body > (uint64_t)INT32_MAX - 6) break;
        }
        if (!prSkip(&r, (size_t)body)) break;
        good = (size_t)(r.p - data);
    }
    return good;
}

static void cutTo(DynaBuf *b, size_t keep, const char *what) {
    if (!b || (size_t)b->length == keep) return;
    if (__trace__ & TRACE_LEANX)
        _debug("Bundle: %s cut after %zu of %d bytes\n", what, keep, (int)b->length);
    b->length = (int32_t)keep;
}

struct Piece {
    const uint8_t *bytes;
    uint64_t n;
};

// One framed request from its payload pieces.
static void framePieces(BundleState *st, int opcode, const Piece *pieces, int count) {
    uint64_t payload = 0;
    for (int i = 0; i < count; i++) payload += pieces[i].n;
    uint8_t head[6];
    int headLen;
    head[0] = (uint8_t)opcode;
    if (payload <= 254) {
        head[1] = (uint8_t)payload;
        headLen = 2;
    } else {
        head[1] = 255;
        putCARD32(head + 2, (uint32_t)payload);  // the order this client announces
        headLen = 6;
    }
    st->output = grow(st->output, (size_t)headLen + (size_t)payload);
    st->output = bufAppend(st->output, head, (size_t)headLen);
    for (int i = 0; i < count; i++)
        if (pieces[i].n) st->output = bufAppend(st->output, pieces[i].bytes, (size_t)pieces[i].n);
}

// The payload a StartupPrompt handler reads: kind, the presence bytes (a fifth of 0 when
// the server takes environment variables) and, per present field, a 16-bit length of 0.
static void frameStartupPrompt(BundleState *st, const uint8_t *fields) {
    int presence = st->promptFields == 5 ? 5 : 4;
    uint8_t p[1 + 5 + 2 * 5];
    int n = 0;
    p[n++] = fields[0];
    for (int i = 0; i < presence; i++) p[n++] = i < 4 ? fields[1 + i] : 0;
    for (int i = 0; i < presence; i++)
        if (p[1 + i]) {
            p[n++] = 0;
            p[n++] = 0;
        }
    Piece piece = {p, (uint64_t)n};
    framePieces(st, 54, &piece, 1);
}

// The attribute list as the handler reads it: sdc gives every value 32 bits wide and a
// 16-bit field after the mask; the small values are one byte in the request.
static int frameWindowAttributes(BundleState *st, const uint8_t *f, uint64_t n) {
    if (n < 10) return 0;
    uint32_t mask = getCARD32(f + 4);
    uint8_t out[8 + 15 * 4];
    memcpy(out, f, 8);
    size_t k = 8;
    uint64_t at = 10;
    for (uint32_t bit = 1; bit <= 0x4000; bit <<= 1) {
        if (!(mask & bit)) continue;
        if (at + 4 > n) return 0;
        int one = bit == 0x10 || bit == 0x20 || bit == 0x40 || bit == 0x200 || bit == 0x400 || bit == 0x1000;
        memcpy(out + k, f + at, one ? 1 : 4);  // least significant byte first
        k += one ? 1 : 4;
        at += 4;
    }
    Piece piece = {out, (uint64_t)k};
    framePieces(st, 57, &piece, 1);
    return 1;
}

// 1 when the request went out, 0 when its row holds it.
static int frameRequest(BundleState *st, const SdcRequestNote *n) {
    const BundleRow *row = bundleRow(n->opcode);
    int how = row ? (int)row->handOn : (int)HELD;
    const uint8_t *f = st->fields->data;
    const uint8_t *first = f + n->start + 1;
    Piece whole = {first, n->end - n->start - 1};
    if (how == UNCOUNTED || how == ERROR_MESSAGE) {
        if (n->countLength == 0) return 0;
        // The fields before and after the count.
        uint64_t rest = n->countAt + (uint64_t)n->countLength;
        Piece before = {first, n->countAt - n->start - 1}, after = {f + rest, n->end - rest};
        static const uint8_t code = 0;
        Piece p[3] = {before, {&code, how == ERROR_MESSAGE ? 1u : 0u}, after};
        framePieces(st, n->opcode, p, 3);
        return 1;
    }
    if (how == AFTER_COUNT) {
        if (n->countLength == 0) return 0;
        uint64_t rest = n->countAt + (uint64_t)n->countLength;
        Piece after = {f + rest, n->end - rest};
        framePieces(st, n->opcode, &after, 1);
        return 1;
    }
    if (how == STARTUP_PROMPT) {
        if (whole.n != 5) return 0;
        frameStartupPrompt(st, first);
        return 1;
    }
    if (how == WINDOW_ATTRIBUTES) return frameWindowAttributes(st, first, whole.n);
    if (how == SUBWINDOW) {
        static const uint8_t noVisual[4] = {0, 0, 0, 0};
        Piece p[2] = {whole, {noVisual, 4}};
        framePieces(st, n->opcode, p, 2);
        return 1;
    }
    if (how == GC) {
        // gc:32, mask:32, a 16-bit field, the values. CreateGC's depth byte is not coded:
        // the 16-bit field gives it when it is a depth, else the session depth 24.
        if (whole.n < 10) return 0;
        uint8_t depth = n->opcode == 3 && first[8] >= 1 && first[8] <= 32 ? first[8] : 24;
        Piece p[4] = {{first, 4}, {&depth, n->opcode == 3 ? 1u : 0u}, {first + 4, 4}, {first + 10, whole.n - 10}};
        framePieces(st, n->opcode, p, 4);
        return 1;
    }
    if (how != AS_DECODED) return 0;
    framePieces(st, n->opcode, &whole, 1);
    return 1;
}

static void frameRequests(BundleState *st) {
    st->output = emptied(st->output);
    if (!st->output) st->output = bufAlloc(NULL, 0);
    size_t count = st->notes ? (size_t)st->notes->length / sizeof(SdcRequestNote) : 0;
    size_t have = st->fields ? (size_t)st->fields->length : 0;
    const SdcRequestNote *notes = st->notes ? (const SdcRequestNote *)st->notes->data : NULL;
    for (size_t i = 0; i < count; i++) {
        const SdcRequestNote *n = &notes[i];
        if (n->end > have) break;  // its bytes were refused
        if (n->end - n->start > (uint64_t)INT32_MAX - 6) break;
        if (!frameRequest(st, n) && (__trace__ & TRACE_LEANX)) {
            const BundleRow *row = bundleRow(n->opcode);
            _debug("Bundle: sdc request %s(%d) held\n", row ? row->name : "", n->opcode);
        }
    }
}

DynaBuf *Unbundle(BundleState *st, const uint8_t *payload, size_t length) {
    if (!st || !payload || length == 0) return NULL;
    uint8_t flags = payload[0];
    if (flags & BUNDLE_RESET) {
        if (st->zlib) zsReset(st->zlib);
        if (st->sdc) sdcStreamReset(st->sdc);
    }
    if (length == 1) return NULL;
    st->output = emptied(st->output);
    st->refused = 0;
    const uint8_t *data = payload + 1;
    size_t n = length - 1;

    if (flags & BUNDLE_ZLIB) {
        if (!st->zlib && !(st->zlib = zsNew(0, 0, inflated, st, 0))) return NULL;
        if (!st->output) st->output = bufAlloc(NULL, 0);
        if (zsInflate(st->zlib, data, n) < 0 && (__trace__ & TRACE_LEANX))
            _debug("Bundle: inflate failed%s\n", st->refused ? " (output limit)" : "");
    }
    if (!(flags & BUNDLE_SDC)) {
        // Only whole frames go back to the parser.
        if (st->output) cutTo(st->output, wholeFrames(st->output->data, (size_t)st->output->length), "zlib data");
        return st->output;
    }

    if (flags & BUNDLE_ZLIB) {
        DynaBuf *t = st->input;
        st->input = st->output;
        st->output = emptied(t);
    } else {
        st->input = bufSet(emptied(st->input), data, n);
    }
    if (!st->sdc) {
        if (!(st->sdc = sdcStreamNew(0, sdcInput, sdcOutput, st))) return st->output;
        st->sdc->onRequest = sdcNote;
    }
    st->sdc->lx = sdcLX;
    st->fields = emptied(st->fields);
    st->notes = emptied(st->notes);
    st->readOffset = 0;
    while (st->sdc->lx(st->sdc)) {
    }
    sdcFlush(st->sdc);
    if (st->sdc->error && (__trace__ & TRACE_LEANX))
        _debug("Bundle: sdc decoding stopped (%d)\n", st->sdc->error);
    sdcStreamRewind(st->sdc);
    frameRequests(st);
    return st->output;
}

int bundleFeed(BundleState *st, PioRec *connection, const uint8_t *payload, size_t length) {
    DynaBuf *out = Unbundle(st, payload, length);
    if (!out || out->length == 0) return 1;
    return pioInsertFakeRequests(connection, out->data, out->length);
}
