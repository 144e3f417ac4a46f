/*
 * Carries the LeanX session over a transport: it performs the X-style handshake, frames upstream
 * messages, and cuts the incoming stream into negotiation messages and then into requests for
 * on_message. pioOpen absorbs the transport's SioRec into a PioRec, runs pio_setup and installs
 * pio_on_data as the parser, which starts in PIO_STATE_SETUP. Requests made locally enter the same
 * input through pio_splice; those made during a dispatch wait in the spliced block until
 * pio_place_spliced puts them before the remaining input. pio_close takes the layers down in order
 * and marks the record SIO_TORN, which the parser checks after each dispatch.
 */
#include "link/pio.h"

#include <limits.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>

#include "link/fakereq.h"
#include "foundation/buf.h"
#include "foundation/pack.h"
#include "foundation/trace.h"

// pioOpen returns its record without storing it here; pio_close resets this to NULL when it points
// at the record being closed.
PioRec *pio;
// The resource mask of the LeanX setup and the number of its low bits.
uint32_t RESOURCE_ID_MASK;
// Set together with RESOURCE_ID_MASK by pio_setup: a mask of 0x1FFFFF gives 21, so id >> 21 is the
// client index.
int CLIENTOFFSET;
// One allowance for the whole handshake answer, counted from a single start and not per read.
uint32_t pioSetupTimeoutMs = 30000;

// PIO_SETUP_HEAD is the fixed part of a negotiation message, before its counted 4-byte units; the
// other is the message code whose texts pio_trace_sent masks.
enum { PIO_SETUP_HEAD = 32, UPSTREAM_STARTUP_ANSWER = 37 };

// ---- Names -------------------------------------------------------------------

struct PioReqName {
    int opcode;
    const char *name;
};

static const PioReqName s_req_names[] = {
    {1, "CreateDrawable"}, {2, "DestroyDrawable"}, {3, "CreateGC"}, {4, "ChangeGC"},
    {5, "DestroyGC"}, {9, "ChangeColormap_Pseudo"}, {10, "PolyPoint"}, {11, "PolyLine"},
    {12, "PolySegment"}, {13, "PolyRectangle"}, {14, "PolyFillRect"}, {15, "PolyArc"},
    {16, "PolyFillArc"}, {17, "PolyFillPolygon"}, {18, "ResetAll"}, {19, "AddXdmcpHost"},
    {20, "PutImage"}, {21, "GetImage"}, {22, "CopyArea"}, {23, "CopyPlane"}, {24, "PolyBitblt"},
    {26, "CreateGlyphCursor"}, {27, "FreeCursor"}, {28, "DisplayCursor"}, {29, "RecolorCursor"},
    {30, "SetCursorPos"}, {31, "Bell"}, {38, "CalibrationStart"}, {39, "Ping"},
    {40, "CalibrationSet"}, {41, "CalibrationEnd"}, {47, "ErrorMessage"}, {50, "Quit"},
    {52, "ResetColormap"}, {54, "StartupPrompt"}, {55, "ChangeSetting"}, {56, "ReadyToSuspend"},
    {57, "ChangeWindowAttribute"}, {58, "ConfigureWindow"}, {59, "MapWindow"},
    {60, "UnmapWindow"}, {61, "CreateColormap"}, {62, "ChangeColormap"}, {63, "DestroyColormap"},
    {64, "SetProperty"}, {66, "PrintFilesReady"}, {67, "Abort"}, {68, "TokenNotify"},
    {70, "XSelectionData"}, {71, "CopyRect"}, {72, "CreateSubwindow"}, {73, "ReparentWindow"},
    {74, "ManipulateWindow"}, {75, "ClearArea"}, {76, "CreateARGBCursor"},
    {77, "CreateInputWindow"}, {78, "CreateAnimCursor"}, {80, "CreateFont"}, {81, "AddFontInfo"},
    {82, "AddCharsInfo"}, {83, "OpenFont"}, {84, "DrawText"}, {85, "DestroyFont"}, {90, "Bundle"},
    {91, "FreeClientResource"}, {92, "ChangeKeyboardMapping"}, {93, "SetModifierMapping"},
    {94, "SetPointerMapping"}, {95, "ChangePointerControl"}, {96, "GrabButton"},
    {97, "UngrabButton"}, {98, "ChangeActivePointerGrab"}, {100, "GlxRequest"},
    {101, "GlxMatchVisuals"}, {120, "Render"},
};

// Gives a static string and never NULL, so the result can be printed directly; an opcode in a gap
// of the table, such as 6, gives "unknown".
const char *strLeanXReq(int opcode)
{
    for (const PioReqName &n : s_req_names)
        if (n.opcode == opcode)
            return n.name;
    return "unknown";
}

// The process-wide pack flags belong to the engine thread; framing here may run on the
// GUI thread, so it names the order itself (putOrder16/putOrder32/getOrder32).

DynaBuf *pioUpstream(DynaBuf *buf, int endian, int code, const void *body, int n)
{
    if (n < 0 || n > INT32_MAX - 16)
        return buf;
    int64_t units = (4 + (int64_t)n + 3) / 4;
    uint8_t head[8];
    int hlen = 4;
    head[0] = 0x80;
    head[1] = (uint8_t)code;
    // The short form ends at a body of 262136 bytes. A body of 262144 would need 65537 units, so
    // the 16-bit field is written as 0 and the 32-bit field holds 65538, which is 8 + 262144
    // bytes.
    if (units > 0xFFFF) {
        // The 32-bit total counts the extra field too: the 16-bit total plus one.
        units = (8 + (int64_t)n + 3) / 4;
        putOrder16(head + 2, 0, endian);
        putOrder32(head + 4, (uint32_t)units, endian);
        hlen = 8;
    } else {
        putOrder16(head + 2, (uint32_t)units, endian);
    }
    static const uint8_t zeros[4] = {0, 0, 0, 0};
    buf = bufAppend(buf, head, (size_t)hlen);
    if (n)
        buf = bufAppend(buf, body, (size_t)n);
    int padding = (int)(units * 4 - hlen - n);
    if (padding)
        buf = bufAppend(buf, zeros, (size_t)padding);
    return buf;
}

// ---- Upstream send ------------------------------------------------------------

// The startup answer carries the password as its third text, and a prompt reply (its command's
// mode a blank) the enciphered reply as its fourth; the trace gets stars in their place.
static void pio_trace_sent(PioRec *p, const uint8_t *bytes, int n)
{
    if (n >= 4 && bytes[0] == 0x80 && bytes[1] == UPSTREAM_STARTUP_ANSWER) {
        uint8_t *copy = (uint8_t *)malloc((size_t)n);
        if (!copy)
            return;
        memcpy(copy, bytes, (size_t)n);
        PackReader r;
        prInit(&r, copy, (size_t)n, p->endian);
        prSkip(&r, 2);
        // A zero 16-bit length marks the extended header, so its 32-bit length is passed over
        // before the fields are read.
        if (prCARD16(&r) == 0)
            prSkip(&r, 4);
        const uint8_t *modes = prBytes(&r, 4);
        int last = modes && modes[3] == ' ' ? 3 : 2;
        // Each text is a 16-bit length and its bytes. Fields 0 and 1 stay readable and those from
        // 2 on are starred; a read past the end sets r.failed and ends the walk.
        for (int field = 0; field <= last && !r.failed; field++) {
            uint16_t len = prCARD16(&r);
            const uint8_t *text = prBytes(&r, len);
            if (field >= 2 && text)
                memset(copy + (text - copy), '*', len);
        }
        _trx(TRX_SENT + (p->endian ? 1 : 0), p->sio.trace_channel, copy, n);
        free(copy);
        return;
    }
    _trx(TRX_SENT + (p->endian ? 1 : 0), p->sio.trace_channel, bytes, n);
}

static int pio_send(PioRec *p, const void *bytes, int n)
{
    if (!p || !bytes || n < 1 || (p->sio.flags & SIO_CLOSED))
        return 0;
    if (__trace__ & TRACE_X)
        pio_trace_sent(p, (const uint8_t *)bytes, n);
    return p->sio.send(&p->sio, bytes, n);
}

static int pio_getdata(PioRec *p, unsigned char **out, int n)
{
    return p->sio.getdata(&p->sio, out, n);
}

// Returns the full framed size on success, header and padding included, not n. A partial send
// becomes -1, since the peer would be left inside a message; 0 or a negative result passes
// through.
int pioSendMessage(PioRec *p, int code, const void *body, int n)
{
    if (!p)
        return 0;
    DynaBuf *b = pioUpstream(NULL, p->endian, code, body, n);
    int r = b ? p->send(p, b->data, b->length) : 0;
    int want = b ? b->length : 1;
    free(b);
    return r == want ? r : (r > 0 ? -1 : r);
}

int pioFlush(PioRec *p)
{
    return p && p->sio.flush ? p->sio.flush(&p->sio) : 0;
}

// ---- Input splice --------------------------------------------------------------

static int pio_insert(PioRec *p, const uint8_t *bytes, int n)
{
    SioRec *s = &p->sio;
    if (!bytes || n < 1 || !s->ibuf || (s->flags & SIO_TORN))
        return 0;
    // The bound keeps later int arithmetic in range: the doubling of cap below stops at 2^30 at
    // most, and pio_place_spliced can form 2 * whole + 4096.
    if ((int64_t)s->ilen + p->spliced_len + n > INT32_MAX / 2 - 8192)
        return 0;
    if (p->dispatching) {
        // Kept aside until the request being dispatched is done with, then put in front of
        // the rest of the input: moving all that is buffered for every splice would make a
        // stream of small requests cost its length squared.
        if (p->spliced_cap - p->spliced_len < n) {
            int cap = p->spliced_cap ? p->spliced_cap : 256;
            while (cap - p->spliced_len < n)
                cap *= 2;
            unsigned char *nb = (unsigned char *)realloc(p->spliced, (size_t)cap);
            if (!nb)
                return 0;
            p->spliced = nb;
            p->spliced_cap = cap;
        }
        memcpy(p->spliced + p->spliced_len, bytes, (size_t)n);
        p->spliced_len += n;
        return 1;
    }
    // Outside a dispatch no handler holds a pointer into ibuf, so the input may be shifted or its
    // block replaced at once.
    int at = s->needed < s->ilen ? s->needed : s->ilen;
    if (at < 0)
        at = 0;
    int used = (int)(s->iptr - s->ibuf);
    // icap counts from ibuf, so the bytes already consumed before iptr are subtracted to find the
    // room behind the input.
    if (s->icap - used - s->ilen >= n) {
        memmove(s->iptr + at + n, s->iptr + at, (size_t)(s->ilen - at));
        p->splice_moved += (uint64_t)(s->ilen - at);
        memcpy(s->iptr + at, bytes, (size_t)n);
        s->ilen += n;
        return 1;
    }
    int cap = s->ilen + n + 8;
    unsigned char *nb = (unsigned char *)malloc((size_t)cap);
    if (!nb)
        return 0;
    memcpy(nb, s->iptr, (size_t)at);
    memcpy(nb + at, bytes, (size_t)n);
    memcpy(nb + at + n, s->iptr + at, (size_t)(s->ilen - at));
    p->splice_moved += (uint64_t)s->ilen;
    free(s->ibuf);
    s->ibuf = s->iptr = nb;
    s->icap = cap;
    s->ilen += n;
    return 1;
}

// After a dispatch: the requests it spliced go in front of the rest of the input, into the
// room the dispatched requests left there when it suffices. Otherwise a new buffer with as
// much room in front as it holds, so the moves of the rest stay within twice what is spliced.
static int pio_place_spliced(PioRec *p)
{
    SioRec *s = &p->sio;
    int n = p->spliced_len;
    if (!n)
        return 1;
    // Only the length is reset: the block is kept for the next dispatch and freed in pio_close.
    p->spliced_len = 0;
    int used = (int)(s->iptr - s->ibuf);
    if (used >= n) {
        s->iptr -= n;
        memcpy(s->iptr, p->spliced, (size_t)n);
        s->ilen += n;
        return 1;
    }
    if (s->ilen == 0 && s->icap >= n) {
        s->iptr = s->ibuf;
        memcpy(s->iptr, p->spliced, (size_t)n);
        s->ilen = n;
        return 1;
    }
    int whole = s->ilen + n;
    int cap = 2 * whole + 4096;
    unsigned char *nb = (unsigned char *)malloc((size_t)cap);
    if (!nb)
        return 0;
    // With 1000 bytes left and 200 spliced, whole is 1200 and cap 6496: the input sits at 1200 to
    // 2400, with 1200 bytes free in front for later splices and 4096 behind for reading.
    unsigned char *at = nb + whole;
    memcpy(at, p->spliced, (size_t)n);
    memcpy(at + n, s->iptr, (size_t)s->ilen);
    p->splice_moved += (uint64_t)s->ilen;
    free(s->ibuf);
    s->ibuf = nb;
    s->iptr = at;
    s->icap = cap;
    s->ilen = whole;
    return 1;
}

static int pio_splice(PioRec *p, const uint8_t *bytes, int n)
{
    return pio_insert(p, bytes, n);
}

// A nonzero stamp that is never ahead of the clock (0 means no idle cut-off).
static uint32_t pio_stamp(void)
{
    uint32_t t = getClick();
    // In unsigned arithmetic (uint32_t)-1 is one tick before 0, so the age measured from it is 1
    // and not a huge number.
    return t ? t : (uint32_t)-1;
}

// ---- Parser -------------------------------------------------------------------

static void pio_bad_request(PioRec *p)
{
    p->state = PIO_STATE_DEAD;
    if (p->sio.on_error_data)
        p->sio.on_error_data(&p->sio, NULL, 0);
}

// Takes at most one frame per call. Returns 0 when the stream is finished (dead, input failed,
// negotiation refused, or closed by the handler) and 1 otherwise, also when a frame is still
// incomplete. The cast requires sio to be the first member of PioRec.
static int pio_on_data(SioRec *s)
{
    PioRec *p = (PioRec *)s;
    if (p->state == PIO_STATE_DEAD)
        return 0;
    // A frame already buffered is taken without asking the input.
    if (s->ilen < s->needed) {
        int had = s->ilen;
        int r = s->input(s);
        if (r < 0)
            return 0;
        if (s->ilen > had) {
            // Once the session runs, every byte is activity: a large frame on a slow link
            // keeps it alive while it arrives. The negotiation counts whole messages only.
            if (p->state != PIO_STATE_SETUP && s->last_activity)
                s->last_activity = pio_stamp();
            else
                p->unstamped = 1;
        }
        if (r == 0)
            return 1;
    }
    // These flags are shared by the process, so they are set again on each pass, before a handler
    // packs or unpacks in this connection's order.
    setPackSwap(p->endian);
    setUnpackSwap(p->endian);

    if (p->state == PIO_STATE_SETUP) {
        if (s->iptr[0] != 1) {
            if (s->on_error_data)
                s->on_error_data(s, s->iptr, s->needed);
            s->flags |= SIO_CLOSED;
            return 0;
        }
        uint32_t count = getOrder32(s->iptr + 4, p->endian);
        // Keeps 32 + 4 * count within an int, as the count comes from the peer.
        if (count > (uint32_t)(INT32_MAX - PIO_SETUP_HEAD) / 4) {
            if (s->on_error_data)
                s->on_error_data(s, s->iptr, s->needed);
            s->flags |= SIO_CLOSED;
            return 0;
        }
        int total = PIO_SETUP_HEAD + 4 * (int)count;
        // The first pass knows only the 32-byte head. A count of 3 raises needed to 44, and the
        // message is delivered once that many bytes are buffered.
        if (s->needed != total) {
            s->needed = total;
            if (s->ilen < total)
                return 1;
        }
        const unsigned char *msg = s->iptr;
        _trx(TRX_RECV + (p->endian ? 1 : 0), s->trace_channel, msg, total);
        sioRemove(s, total);
        // Reset before the handler runs, so a value the handler puts in needed is not overwritten.
        s->needed = PIO_SETUP_HEAD;
        p->dispatching = 1;
        if (s->on_message)
            s->on_message(s, msg, total);
        p->dispatching = 0;
        if (!(s->flags & SIO_TORN) && p->state != PIO_STATE_DEAD && !pio_place_spliced(p))
            pio_bad_request(p);
        return 1;
    }

    // The three states fall through, so a request that is fully buffered is handled in one call; a
    // partial one resumes at the state it reached.
    if (p->state == PIO_STATE_OPCODE) {
        int op = s->iptr[0];
        if (op == 0 || op > 127) {
            pio_bad_request(p);
            return 1;
        }
        p->state = PIO_STATE_LENGTH;
    }
    if (p->state == PIO_STATE_LENGTH) {
        if (s->ilen < 2)
            return 1;
        p->state = PIO_STATE_BODY;
        // A length byte below 255 counts the bytes after the two-byte head: 10 means 12 in all.
        // 255 announces a 32-bit length at offset 2, for a total of that length plus 6.
        if (s->iptr[1] == 255) {
            if (s->ilen > 5) {
                uint32_t len = getOrder32(s->iptr + 2, p->endian);
                if (len > (uint32_t)INT32_MAX - 6) {
                    pio_bad_request(p);
                    return 1;
                }
                s->needed = (int)len + 6;
            } else {
                // Asks for the whole six-byte head and steps back to PIO_STATE_LENGTH, so that the
                // next call reads the length again with its 32 bits present.
                s->needed = 6;
                p->state = PIO_STATE_LENGTH;
                return 1;
            }
        } else {
            s->needed = s->iptr[1] + 2;
        }
    }
    if (p->state == PIO_STATE_BODY) {
        if (s->ilen < s->needed)
            return 1;
        int n = s->needed;
        // The handler reads the request in place, so ibuf must not move beneath it; this flag
        // makes pio_insert set new requests aside.
        p->dispatching = 1;
        if (s->on_message)
            s->on_message(s, s->iptr, n);
        p->dispatching = 0;
        // The handler may have closed the connection; its input must not be touched after that.
        if (s->flags & SIO_TORN)
            return 0;
        sioRemove(s, n);
        if (p->state == PIO_STATE_DEAD) {
            p->spliced_len = 0;
        } else if (!pio_place_spliced(p)) {
            pio_bad_request(p);
            return 1;
        }
        // Only if the handler left the state alone: a change it made, such as to another phase,
        // stands.
        if (p->state == PIO_STATE_BODY)
            p->state = PIO_STATE_OPCODE;
        s->needed = 2;
        // Bytes of the negotiation read before the session ran: one stamp when a frame completes.
        if (s->last_activity && p->unstamped) {
            s->last_activity = pio_stamp();
            p->unstamped = 0;
        }
    }
    return 1;
}

// ---- Close ------------------------------------------------------------------------

static void pio_close(SioRec *s)
{
    PioRec *p = (PioRec *)s;
    if (s->flags & SIO_TORN)
        return;
    SioHookFn hook = s->on_close;
    s->on_close = NULL;
    if (hook)
        hook(s);
    s->flags |= SIO_CLOSED;
    if (p->priv) {
        if (p->priv_free)
            p->priv_free(p->priv);
        else
            free(p->priv);
        p->priv = NULL;
    }
    free(p->spliced);
    p->spliced = NULL;
    p->spliced_len = p->spliced_cap = 0;
    // The transport's own close, saved by pioOpen. It must leave the record allocated, as the
    // flags are written afterwards.
    SioHookFn inner = p->inner_close;
    p->inner_close = NULL;
    if (inner)
        inner(s);
    s->flags |= SIO_TORN;
    if (pio == p)
        pio = NULL;
}

// ---- Setup --------------------------------------------------------------------

// Reads until n bytes are buffered or the deadline passes. A delegated transport bounds
// each read by its own deadline; a plain socket is polled here.
static int pio_read_setup(SioRec *s, int n, uint32_t start)
{
    // Makes room before recv writes at iptr + ilen. The buffer may change here, so callers read
    // s->iptr anew after each call.
    if (!_sio_prepare(s, n - s->ilen > 0 ? n - s->ilen : 0))
        return 0;
    while (s->ilen < n) {
        // Unsigned subtraction keeps the elapsed time right when the clock wraps. A poll that
        // times out comes back here and ends on this test.
        uint32_t elapsed = getClick() - start;
        if (elapsed >= pioSetupTimeoutMs || (s->flags & SIO_CLOSED))
            return 0;
        if (!s->t_read && s->fd >= 0) {
            struct pollfd pf = {s->fd, POLLIN, 0};
            int pr = poll(&pf, 1, (int)(pioSetupTimeoutMs - elapsed));
            if (pr < 0)
                return 0;
            if (pr == 0)
                continue;
        }
        int r = s->recv(s, s->iptr + s->ilen, n - s->ilen);
        if (r < 0)
            return 0;
        s->ilen += r;
    }
    return 1;
}

// Sends an X11 connection request whose authorization data is a 9-byte tag and the key, then reads
// the answer and takes the resource mask from it. Returns 1 on success and 0 on any failure,
// leaving the closing to pioOpen.
static int pio_setup(PioRec *p, const char *key)
{
    SioRec *s = &p->sio;
    int big = p->endian;
    size_t klen = key ? strlen(key) : 0;
    // The data length travels in 16 bits, tag included.
    if (klen > 0xFFFF - 9)
        return 0;
    int dlen = 9 + (int)klen;
    int total = 12 + dlen + pad(dlen);
    uint8_t *req = (uint8_t *)calloc(1, (size_t)total);
    if (!req)
        return 0;
    req[0] = big ? 'B' : 'l';
    putOrder16(req + 2, 11, big);
    putOrder16(req + 4, 0, big);
    putOrder16(req + 6, 0, big);
    putOrder16(req + 8, (uint32_t)dlen, big);
    memcpy(req + 12, "UCQSDLSBY", 9);
    if (klen)
        memcpy(req + 21, key, klen);
    int sent = s->send(s, req, total);
    free(req);
    if (sent != total)
        return 0;

    uint32_t start = getClick();
    if (!pio_read_setup(s, 8, start) || s->iptr[0] != 1)
        return 0;
    // Bytes 6 and 7 of the answer count the 4-byte units after its first 8 bytes.
    int extra = 4 * (big ? (s->iptr[6] << 8 | s->iptr[7]) : (s->iptr[7] << 8 | s->iptr[6]));
    if (!pio_read_setup(s, 8 + extra, start))
        return 0;
    // The mask occupies bytes 16 to 19, so it is there only if at least 12 bytes follow the first
    // 8; a shorter answer leaves it 0.
    uint32_t mask = extra >= 12 ? getOrder32(s->iptr + 16, big) : 0;
    // The client index is an id shifted by the mask's bit count: 32 bits leave no index.
    if (ones(mask) == 32)
        return 0;
    RESOURCE_ID_MASK = mask;
    CLIENTOFFSET = ones(mask);
    // Drops the answer so that the input starts at the first negotiation message, where
    // pio_on_data expects it.
    sioRemove(s, 8 + extra);
    return 1;
}

// Takes over connection: unless it is NULL, the caller must not use that pointer again, whether or
// not the call succeeds. A positive order means big-endian, 0 little-endian, and a negative one
// follows myEndian.
PioRec *pioOpen(SioRec *connection, int order, const char *key)
{
    if (!connection)
        return NULL;
    PioRec *p = (PioRec *)calloc(1, sizeof *p);
    if (!p) {
        sioClose(connection);
        return NULL;
    }
    p->endian = order > 0 ? 1 : order == 0 ? 0 : (myEndian() ? 1 : 0);
    p->send = pio_send;
    p->getdata = pio_getdata;
    memcpy(&p->sio, connection, sizeof(SioRec));
    SioContext *ctx = connection->ctx;
    if (ctx) {
        // Both steps happen under one lock, so other users of the context never see the old record
        // gone without the new one, or both at once.
        sioLock(ctx);
        _sioUnregister(connection);
        _sioRegister(ctx, &p->sio);
        sioUnlock(ctx);
    }
    free(connection);
    SioRec *s = &p->sio;
    p->inner_close = s->close;
    s->close = pio_close;

    // The handshake carries the key, so TRACE_X is off while it runs; the saved flags come back on
    // failure too.
    unsigned int saved = __trace__;
    __trace__ &= ~TRACE_X;
    int ok = pio_setup(p, key);
    __trace__ = saved;
    if (!ok) {
        sioClose(s);
        return NULL;
    }
    s->channel = 'p';
    // Installed only now, because pio_setup reads its answer directly through recv and not through
    // the parser.
    s->on_data = pio_on_data;
    p->state = PIO_STATE_SETUP;
    s->needed = PIO_SETUP_HEAD;
    s->last_activity = pio_stamp();
    pioSetFakeRequestSplice(pio_splice);
    if (__trace__ & TRACE_CONNECTION)
        _debug("\n====pioOpen=%d\n", s->fd);
    return p;
}
