#include "link/bundle.h"

#include <stdlib.h>
#include <string.h>

#include "link/fakereq.h"
#include "link/sdc.h"
#include "link/zjpeg.h"
#include "foundation/buf.h"
#include "foundation/pack.h"
#include "foundation/trace.h"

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

static void frameRequest(BundleState *st, const SdcRequestNote *n) {
    const uint8_t *f = st->fields->data;
    uint64_t payload = n->end - n->start - 1;
    uint64_t skipAt = n->end, skipLen = 0;
    if (n->frame == SDC_FRAME_UNCOUNTED) {
        skipAt = n->countAt;
        skipLen = (uint64_t)n->countLength;
        payload -= skipLen;
    }
    uint8_t head[6];
    int headLen;
    head[0] = (uint8_t)n->opcode;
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
    st->output = bufAppend(st->output, f + n->start + 1, (size_t)(skipAt - n->start - 1));
    if (skipLen)
        st->output = bufAppend(st->output, f + skipAt + skipLen, (size_t)(n->end - skipAt - skipLen));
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
        if (n->frame == SDC_DROP) {
            if (__trace__ & TRACE_LEANX) _debug("Bundle: sdc request %d dropped\n", n->opcode);
            continue;
        }
        frameRequest(st, n);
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
