/*
 * Runs a client's connection to an X server: opening and authentication, the parsed setup answer,
 * a request queue, and the matching of answers to those who wait for them. A callback is
 * registered under the next serial just before its request is sent, and the receive function
 * compares the oldest pending serial with each error or reply. Events go straight to their
 * handlers, or are deferred while a reply is pending unless registered as immediate. Round trips
 * pump that same receive function until their own answers arrive. The setup exchange uses the
 * plain stream, so _xioInit must install the queue and hooks only after it.
 */
#include "link/xio.h"

#include <assert.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "foundation/pack.h"
#include "foundation/trace.h"

enum {
    // Display names of this length or longer are refused. The address buffer in xioOpen is 32
    // bytes larger, which leaves room for the socket directory or a port.
    XIO_DISPLAY_MAX = 256,
    XIO_AUTH_FILE_MAX = 1 << 20,
    // Longest reply or generic event taken from the server: a full-screen GetImage fits.
    XIO_MAX_MESSAGE = 256 << 20,
    // Family numbers as an authority file stores them. Internet means IPv4, with an address of
    // four bytes.
    XIO_FAMILY_INTERNET = 0,
    XIO_FAMILY_LOCAL = 256,
    XIO_FAMILY_WILD = 0xFFFF,
    XIO_REQ_BIG = 0x100000,
};

// ---- Names -----------------------------------------------------------------

static const char *const s_core_requests[128] = {
    "", "CreateWindow", "ChangeWindowAttributes", "GetWindowAttributes", "DestroyWindow",
    "DestroySubwindows", "ChangeSaveSet", "ReparentWindow", "MapWindow", "MapSubwindows",
    "UnmapWindow", "UnmapSubwindows", "ConfigureWindow", "CirculateWindow", "GetGeometry",
    "QueryTree", "InternAtom", "GetAtomName", "ChangeProperty", "DeleteProperty", "GetProperty",
    "ListProperties", "SetSelectionOwner", "GetSelectionOwner", "ConvertSelection", "SendEvent",
    "GrabPointer", "UngrabPointer", "GrabButton", "UngrabButton", "ChangeActivePointerGrab",
    "GrabKeyboard", "UngrabKeyboard", "GrabKey", "UngrabKey", "AllowEvents", "GrabServer",
    "UngrabServer", "QueryPointer", "GetMotionEvents", "TranslateCoords", "WarpPointer",
    "SetInputFocus", "GetInputFocus", "QueryKeymap", "OpenFont", "CloseFont", "QueryFont",
    "QueryTextExtents", "ListFonts", "ListFontsWithInfo", "SetFontPath", "GetFontPath",
    "CreatePixmap", "FreePixmap", "CreateGC", "ChangeGC", "CopyGC", "SetDashes",
    "SetClipRectangles", "FreeGC", "ClearArea", "CopyArea", "CopyPlane", "PolyPoint", "PolyLine",
    "PolySegment", "PolyRectangle", "PolyArc", "FillPoly", "PolyFillRectangle", "PolyFillArc",
    "PutImage", "GetImage", "PolyText8", "PolyText16", "ImageText8", "ImageText16",
    "CreateColormap", "FreeColormap", "CopyColormapAndFree", "InstallColormap",
    "UninstallColormap", "ListInstalledColormaps", "AllocColor", "AllocNamedColor",
    "AllocColorCells", "AllocColorPlanes", "FreeColors", "StoreColors", "StoreNamedColor",
    "QueryColors", "LookupColor", "CreateCursor", "CreateGlyphCursor", "FreeCursor",
    "RecolorCursor", "QueryBestSize", "QueryExtension", "ListExtensions",
    "ChangeKeyboardMapping", "GetKeyboardMapping", "ChangeKeyboardControl",
    "GetKeyboardControl", "Bell", "ChangePointerControl", "GetPointerControl", "SetScreenSaver",
    "GetScreenSaver", "ChangeHosts", "ListHosts", "SetAccessControl", "SetCloseDownMode",
    "KillClient", "RotateProperties", "ForceScreenSaver", "SetPointerMapping",
    "GetPointerMapping", "SetModifierMapping", "GetModifierMapping", "", "", "", "", "", "", "",
    "NoOperation",
};

static const char *const s_errors[18] = {
    "Success", "BadRequest", "BadValue", "BadWindow", "BadPixmap", "BadAtom",
    "BadCursor", "BadFont", "BadMatch", "BadDrawable", "BadAccess", "BadAlloc",
    "BadColor", "BadGC", "BadIDChoice", "BadName", "BadLength", "BadImplementation",
};

// What an error's 32-bit value field holds, by error code. NULL means the value says nothing
// useful and is left out of the trace.
static const char *const s_error_labels[18] = {
    NULL, NULL, "value", "resource-id", "resource-id", "atom-id", "resource-id", "resource-id",
    NULL, "resource-id", NULL, NULL, "resource-id", "resource-id", "resource-id", NULL, NULL, NULL,
};

// Codes 0 and 1 have no name because those first bytes mark errors and replies, not events.
static const char *const s_events[35] = {
    NULL, NULL, "KeyPress", "KeyRelease", "ButtonPress", "ButtonRelease", "MotionNotify",
    "EnterNotify", "LeaveNotify", "FocusIn", "FocusOut", "KeymapNotify", "Expose",
    "GraphicsExpose", "NoExpose", "VisibilityNotify", "CreateNotify", "DestroyNotify",
    "UnmapNotify", "MapNotify", "MapRequest", "ReparentNotify", "ConfigureNotify",
    "ConfigureRequest", "GravityNotify", "ResizeRequest", "CirculateNotify", "CirculateRequest",
    "PropertyNotify", "SelectionClear", "SelectionRequest", "SelectionNotify", "ColormapNotify",
    "ClientMessage", "MappingNotify",
};

const char *strResult(int code)
{
    return code >= 0 && code <= 17 ? s_errors[code] : "unknown";
}

// Takes the bare code: with the 0x80 bit of a sent event still set, the answer is "unknown".
const char *strXEvent(int code)
{
    return code >= 2 && code <= 34 ? s_events[code] : "unknown";
}

// The name for a major opcode, from the connection's own table so that extensions can be named
// too. The unused core slots hold empty strings and fall through to the hexadecimal form. That
// form lives in one static buffer, so the next unknown opcode overwrites it.
const char *xioReq(XioRec *x, int opcode)
{
    static char unknown[32];
    const char *n = x && opcode >= 0 && opcode < 256 ? x->req_names[opcode] : NULL;
    if (n && *n)
        return n;
    snprintf(unknown, sizeof unknown, "unknown(0x%x)", opcode & 0xFF);
    return unknown;
}

// ---- Requests --------------------------------------------------------------

int _check_x_length(int endian, const void *request, int size)
{
    (void)endian;  // requests are built in the client's own order
    const unsigned char *r = (const unsigned char *)request;
    if (!r || size < 4)
        return 0;
    // The length field counts 4-byte units, so a 16-byte request carries 4. Zero there marks the
    // long form, whose 32-bit count follows in the next word.
    uint32_t units = getCARD16(r + 2);
    if (units == 0) {
        if (size < 8)
            return 0;
        units = getCARD32(r + 4);
    }
    // Multiplied in 64 bits: 0x40000001 units would wrap to 4 bytes in 32 bits and pass for a tiny
    // request.
    return (uint64_t)units * 4 == (uint64_t)size;
}

// Returns the head of the free list without unlinking it, making a node when the list is empty.
// The node stays on that list while it is being filled in, which is why cleanup after a failed
// send looks there too.
static XioReply *xio_take_node(XioPrivate *p)
{
    if (p->free_list)
        return p->free_list;
    XioReply *n = (XioReply *)calloc(1, sizeof *n);
    if (!n)
        return NULL;
    n->serial = -1;
    p->free_list = n;
    return n;
}

// Call it immediately before the send it belongs to, since the node is tagged with the serial the
// next request will get. A second registration with no send between them takes the same free node
// and replaces the first. If no node can be allocated, the callback is simply never called.
void xioRegisterReply(XioRec *x, XioReplyFn callback, void *data)
{
    if (!x || !x->priv)
        return;
    XioReply *n = xio_take_node(x->priv);
    if (!n) {
        _debug("BadAlloc: Fail to register reply\n");
        return;
    }
    n->callback = callback;
    n->data = data;
    // An answer is handed over only if the connection's generation is still this one when it
    // arrives.
    n->generation = x->generation;
    n->serial = x->next_serial;
}

static void xio_trace_sent(XioRec *x, const unsigned char *r, int size)
{
    int type = TRX_SENT + (x->endian ? 1 : 0);
    if (size >= 8 && getCARD16(r + 2) == 0) {
        // The long form is traced without its 32-bit length word.
        unsigned char *t = (unsigned char *)malloc((size_t)size - 4);
        if (!t)
            return;
        // The first word and everything after the length word are joined: a 20-byte long request
        // is traced as 16 bytes, its 16-bit length still 0.
        memcpy(t, r, 4);
        memcpy(t + 4, r + 8, (size_t)size - 8);
        _trx(type, x->sio.trace_channel, t, size - 4);
        free(t);
        return;
    }
    _trx(type, x->sio.trace_channel, r, size);
}

void xioTraceSent(XioRec *x, const unsigned char *r, int size)
{
    xio_trace_sent(x, r, size);
}

// Marks the connection closed before telling the owner, so anything the error hook tries to send
// is refused at once instead of failing again.
static void xio_fail(XioRec *x)
{
    x->sio.flags |= SIO_CLOSED;
    if (x->sio.on_error)
        x->sio.on_error(&x->sio);
}

// Writes the queue, then n more bytes (none for NULL), and empties the queue: over a socket
// in one call unless the socket takes less. The count written, or -1 once broken.
static int xio_write_out(XioRec *x, const void *more, int n)
{
    SioRec *s = &x->sio;
    XioPrivate *p = x->priv;
    int queued = p->out_len;
    // Emptied before the write, so a failure drops these bytes and an error hook cannot send them
    // twice. Clearing reserved cancels a reservation that has not been committed.
    p->out_len = 0;
    p->reserved = 0;
    if (s->flags & SIO_CLOSED)
        return -1;
    if ((__trace__ & TRACE_DEBUG) && !s->no_trace && queued)
        _debug("sioFlush(%c) size=%d\n", s->channel ? s->channel : ' ', queued);
    int ok = 1;
    if (s->t_write) {
        // An installed transport must take each piece whole; a short count breaks the connection.
        // The queue goes first to keep requests in order.
        ok = (!queued || s->t_write(s->owner, p->out, queued) == queued) &&
             (!n || s->t_write(s->owner, more, n) == n);
    } else {
        struct iovec v[2] = {{p->out, (size_t)queued}, {(void *)more, more ? (size_t)n : 0}};
        struct iovec *at = v;
        int count = 2;
        // Leading empty pieces are skipped, so a flush with nothing queued makes no system call.
        while (count > 0 && at->iov_len == 0) {
            at++;
            count--;
        }
        while (ok && count > 0) {
            struct msghdr m;
            memset(&m, 0, sizeof m);
            m.msg_iov = at;
            m.msg_iovlen = (size_t)count;
            ssize_t r = sendmsg(s->fd, &m, MSG_NOSIGNAL);
            if (r < 0) {
                // An interrupted call is repeated at once, and a full socket is tried again after
                // a millisecond. The caller is therefore held until everything is taken or the
                // connection breaks.
                if (errno == EINTR)
                    continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    usleep(1000);
                    continue;
                }
                ok = 0;
                break;
            }
            // Steps past what was taken. With 100 queued bytes and a 50-byte request, a result of
            // 120 finishes the first piece, leaves r at 20 and moves the second on to its last 30
            // bytes.
            while (count > 0 && (size_t)r >= at->iov_len) {
                r -= (ssize_t)at->iov_len;
                at++;
                count--;
            }
            if (count > 0) {
                at->iov_base = (unsigned char *)at->iov_base + r;
                at->iov_len -= (size_t)r;
            }
        }
    }
    if (!ok) {
        xio_fail(x);
        return -1;
    }
    return queued + (more ? n : 0);
}

// Bytes join the queue, or go out with it when they do not fit.
static int xio_queue(XioRec *x, const void *bytes, int n)
{
    XioPrivate *p = x->priv;
    if (x->sio.flags & SIO_CLOSED)
        return -1;
    // A request that exactly fills the remaining room is still queued. A larger one is written
    // straight from the caller's memory behind the queue, so it may be longer than the whole
    // queue.
    if (n <= XIO_QUEUE_SIZE - p->out_len) {
        memcpy(p->out + p->out_len, bytes, (size_t)n);
        p->out_len += n;
        // Appending moves the end of the queue, so a pointer handed out by a reservation no longer
        // marks the right place.
        p->reserved = 0;
        return n;
    }
    return xio_write_out(x, bytes, n) < 0 ? -1 : n;
}

// The connection's send and flush: every byte on it goes through the one queue, in order.
static int xio_sio_send(SioRec *s, const void *bytes, int n)
{
    XioRec *x = (XioRec *)s;
    // Without private state there is no queue, and the plain stream functions do the work.
    if (!x->priv)
        return _sioSend(s, bytes, n);
    if (!bytes || n < 1)
        return -1;
    return xio_queue(x, bytes, n);
}

static int xio_flush(SioRec *s)
{
    XioRec *x = (XioRec *)s;
    if (!x->priv)
        return _sioFlush(s);
    if ((s->flags & SIO_CLOSED) || x->priv->out_len == 0)
        return 0;
    return xio_write_out(x, NULL, 0);
}


// Checks, traces, queues and counts one request, returning its size or -1. The bytes may still be
// in the queue afterwards, so a caller that waits for an answer must flush.
static int xio_send(XioRec *x, const void *request, int size)
{
    assert(x);
    if (!x || size == 0 || (x->sio.flags & SIO_CLOSED) || !x->priv)
        return -1;
    // A connection marked for locked use takes the context lock around the send. Any other may be
    // used only from the thread that owns it, once one is recorded.
    int locked = x->sio.locked_use & 1;
    if (locked)
        sioLock(x->sio.ctx);
    else
        assert(x->sio.thread_id == 0 || pthread_self() == x->sio.thread_id);
    // Two counters of the next serial must agree. If they drifted apart, replies would be matched
    // to the wrong callbacks.
    assert(x->next_serial == x->priv->serial_validator);
    int ok = _check_x_length(x->endian, request, size);
    assert(ok);
    int r = -1;
    if (ok) {
        const unsigned char *req = (const unsigned char *)request;
        if (__trace__ & TRACE_X)
            xio_trace_sent(x, req, size);
        // The queue is called directly unless another send was installed on the stream, in which
        // case that one gets the request.
        r = x->sio.send == xio_sio_send ? xio_queue(x, req, size) : x->sio.send(&x->sio, req, size);
        // Done even when the write failed, so a failed caller must look for its registration among
        // the pending nodes as well as the free ones.
        xioCountSent(x, req[0]);
    }
    if (locked)
        sioUnlock(x->sio.ctx);
    return r;
}

XioSendFn const xioQueueSend = xio_send;
int (*const xioQueueSioSend)(SioRec *, const void *, int) = xio_sio_send;

// The slow part of xioReserve: the queue written out to make room.
unsigned char *xioReserveFlushed(XioRec *x, int size)
{
    // The caller must not ask for more than an empty queue can hold, as size is not compared with
    // it here. NULL means the connection broke.
    XioPrivate *p = x->priv;
    if (xio_write_out(x, NULL, 0) < 0)
        return NULL;
    p->reserved = size;
    return p->out + p->out_len;
}

static int xio_commit(XioRec *x, XioPrivate *p, const unsigned char *request, int size)
{
    assert(x->next_serial == p->serial_validator);
    if (__trace__ & TRACE_X)
        xio_trace_sent(x, request, size);
    p->out_len += size;
    p->reserved = 0;
    xioCountSent(x, request[0]);
    return size;
}

// Accepts a request built in place, provided that request is still the end of the queue and fits
// the reservation. Anything queued or flushed since then clears reserved, and the commit returns
// -1 without changing the queue or the count.
int xioCommit(XioRec *x, const unsigned char *request, int size)
{
    XioPrivate *p = x ? x->priv : NULL;
    int ok = p && request == p->out + p->out_len && size > 0 && size <= p->reserved &&
             !(x->sio.flags & SIO_CLOSED) && _check_x_length(x->endian, request, size);
    return ok ? xio_commit(x, p, request, size) : -1;
}


// Goes through the record's send hook, which closing sets to NULL; a closed connection gives -1.
int xioSend(XioRec *x, const void *request, int size)
{
    return x && x->send ? x->send(x, request, size) : -1;
}

// ---- Receiving -------------------------------------------------------------

static XioReply *xio_pop_pending(XioPrivate *p)
{
    // Takes the oldest pending node, which must exist, and puts it back on the free list. Its
    // callback and data stay readable until the next registration, so callers must use them before
    // anything else registers.
    XioReply *n = p->pending_head;
    p->pending_head = n->next;
    if (!p->pending_head)
        p->pending_tail = NULL;
    n->next = p->free_list;
    n->serial = -1;
    p->free_list = n;
    return n;
}

static int xio_is_immediate(XioRec *x, int code)
{
    // One bit per event code, 32 to a word: code 65 is bit 1 of word 2.
    return (x->immediate[code >> 5] >> (code & 31)) & 1;
}

// Hands an event to its handler as a private copy. A handler may start a round trip, and the input
// that brings in must not change the bytes it is still reading.
static void xio_deliver(XioRec *x, const unsigned char *ev, int len)
{
    int code = ev[0] & 0x7F;
    XioEventFn h = x->handlers[code];
    if (!h)
        return;
    // KeymapNotify has key bits where other events carry their sequence number, so it must not
    // update the last one seen.
    if (code != 11)
        x->last_event_seq = getCARD16(ev + 2);
    if (len <= 32) {
        unsigned char copy[32];
        memcpy(copy, ev, (size_t)len);
        h(x, copy);
        return;
    }
    unsigned char *copy = (unsigned char *)malloc((size_t)len);
    // With no memory for a long event, the event is dropped.
    if (!copy)
        return;
    memcpy(copy, ev, (size_t)len);
    h(x, copy);
    free(copy);
}

// Only some events carry a server time, and not all at the same place.
static int xio_event_time_offset(int code)
{
    if ((code >= 2 && code <= 8) || (code >= 29 && code <= 31))
        return 4;
    if (code == 28)
        return 12;
    return -1;
}

// Takes the difference between the local clock and the server's from the first event that carries
// a time. With a local click of 5000 and an event time of 4200 the offset is 800. Events sent by
// another client, marked by 0x80, are ignored because that client filled in the time.
static void xio_note_time(XioRec *x, const unsigned char *ev)
{
    if (x->time_known || (ev[0] & 0x80))
        return;
    int off = xio_event_time_offset(ev[0]);
    if (off < 0)
        return;
    x->time_offset = getClick() - getCARD32(ev + off);
    x->time_known = 1;
}

static void xio_flush_events(XioRec *x)
{
    XioPrivate *p = x->priv;
    if (!p)
        return;
    // The conditions are tested again after each delivery, since a handler may send a request that
    // expects a reply. Later events then stay deferred until that reply has come.
    while (!p->waiting && !p->pending_head && x->deferred_head) {
        XioDeferred *d = x->deferred_head;
        // Unlinked before delivery, so a flush started from inside the handler continues with the
        // next event instead of repeating this one.
        x->deferred_head = d->next;
        if (!x->deferred_head)
            x->deferred_tail = NULL;
        xio_deliver(x, d->bytes, d->length);
        free(d);
    }
}

void xioFlushEvents(XioRec *x)
{
    if (x && x->flush_events)
        x->flush_events(x);
}

// Appends a copy of the event to the deferred list, header and bytes in one allocation. Without
// memory the event is lost.
static void xio_defer(XioRec *x, const unsigned char *ev, int len)
{
    XioDeferred *d = (XioDeferred *)malloc(sizeof *d + (size_t)len);
    if (!d)
        return;
    d->length = len;
    d->next = NULL;
    memcpy(d->bytes, ev, (size_t)len);
    if (x->deferred_tail)
        x->deferred_tail->next = d;
    else
        x->deferred_head = d;
    x->deferred_tail = d;
}

static void xio_error(XioRec *x, const unsigned char *e)
{
    int code = e[1];
    int seq = getCARD16(e + 2);
    uint32_t value = getCARD32(e + 4);
    int minor = getCARD16(e + 8);
    int major = e[10];
    // BadMatch from GetImage is kept out of the trace; a window that is not fully viewable is
    // enough to cause it.
    if ((__trace__ & TRACE_ERROR) && !(code == 8 && major == 73)) {
        char minor_text[16] = "";
        char label_text[48] = "";
        if (major >= 128)
            snprintf(minor_text, sizeof minor_text, "(%d)", minor);
        if (code <= 17 && s_error_labels[code])
            snprintf(label_text, sizeof label_text, " %s=0x%x", s_error_labels[code], value);
        _debug("XError(%d): %s%s %s%s\n", seq, xioReq(x, major), minor_text, strResult(code),
               label_text);
    }
    XioPrivate *p = x->priv;
    // An error also ends the wait for a reply: if it answers the oldest pending request, that
    // callback gets the 32 error bytes and can tell them by a first byte of 0. Errors of other
    // requests reach only the hook below.
    if (p->pending_head && p->pending_head->serial == seq) {
        XioReply *n = xio_pop_pending(p);
        if (n->callback && n->generation == x->generation)
            n->callback(e, 32, n->data);
    }
    if (x->sio.on_error_data)
        x->sio.on_error_data(&x->sio, e, 32);
}

// Takes at most one message from the input and dispatches it. Returns 1 when the caller may go on,
// including when more bytes are needed first, and 0 when reading failed or a message was too long.
static int xio_on_data(SioRec *s)
{
    XioRec *x = (XioRec *)s;
    int r = s->input(s);
    if (r < 0)
        return 0;
    if (r == 0)
        return 1;
    const unsigned char *m = s->iptr;
    // Only replies and generic events can exceed 32 bytes. Their length word counts the extra
    // 4-byte units, so 10 units make a message of 72 bytes.
    if (m[0] == 1 || (m[0] & 0x7F) == 35) {
        uint32_t extra = getCARD32(m + 4);
        // The limit is tested in units, before multiplying: at most 67108856 units pass, which
        // makes exactly 256 MiB and still fits an int.
        if (extra > (uint32_t)(XIO_MAX_MESSAGE - 32) / 4) {
            xio_fail(x);
            return 0;
        }
        int need = 32 + (int)extra * 4;
        // With the full length now known, the function leaves until that many bytes are in. The
        // next call finds needed already set and goes on to the dispatch.
        if (s->needed != need) {
            s->needed = need;
            if (s->ilen < need)
                return 1;
        }
    }
    int len = s->needed;
    _trx(TRX_RECV + (x->endian ? 1 : 0), s->trace_channel, m, len);
    // The message is removed and needed set back to a bare header before any callback runs. A
    // callback may start a round trip that enters this function again, and it must find the start
    // of the next message.
    sioRemove(s, len);
    s->needed = 32;

    XioPrivate *p = x->priv;
    if (m[0] == 0) {
        // Copied because two parties may see it in turn, and the first may read more input before
        // the second is called.
        unsigned char e[32];
        memcpy(e, m, 32);
        xio_error(x, e);
    } else if (m[0] == 1) {
        // A reply that does not answer the oldest pending request is discarded.
        if (p->pending_head && p->pending_head->serial == getCARD16(m + 2)) {
            XioReply *n = xio_pop_pending(p);
            if (n->callback && n->generation == x->generation)
                n->callback(m, len, n->data);
        }
    } else {
        xio_note_time(x, m);
        int code = m[0] & 0x7F;
        if (x->handlers[code]) {
            // Events with no handler are not kept at all. The others wait behind a pending reply,
            // except the immediate kinds, which are delivered even in the middle of a round trip.
            if (!p->pending_head || xio_is_immediate(x, code))
                xio_deliver(x, m, len);
            else
                xio_defer(x, m, len);
        }
    }
    // The message just handled may have been the last pending reply, which releases the deferred
    // events.
    if (x->flush_events)
        x->flush_events(x);
    return 1;
}

// ---- Round trip ------------------------------------------------------------

// Each round trip collects into its own slot, so one started from inside another (from a
// callback or an immediate handler) cannot take the other's answer.
struct XioRtSlot {
    DynaBuf *buf;
    int done;
};

// Also collects errors, so a round trip returns either kind of answer and its caller must check
// the first byte.
static void xio_rt_collect(const unsigned char *bytes, int len, void *data)
{
    XioRtSlot *slot = (XioRtSlot *)data;
    slot->buf = bufAppend(slot->buf, bytes, (size_t)len);
    slot->done = 1;
}

// Sends a request and blocks for its answer, NULL if the connection breaks. The result belongs to
// the connection. Two buffers alternate between reply and spare, so with plain successive calls an
// answer survives the next round trip and is overwritten by the one after; copy what must live
// longer.
static const unsigned char *xio_roundtrip(XioRec *x, const void *request, int size)
{
    if (!x || !x->priv || (x->sio.flags & SIO_CLOSED))
        return NULL;
    XioPrivate *p = x->priv;
    SioRec *s = &x->sio;
    // The spare is taken out of the record, so a nested round trip finds none and allocates its
    // own buffer.
    XioRtSlot slot = {p->spare, 0};
    p->spare = NULL;
    if (slot.buf)
        slot.buf->length = 0;
    xioRegisterReply(x, xio_rt_collect, &slot);
    if (x->send(x, request, size) < 0) {
        // The node may not have left the free list, or may already count as pending. Either way it
        // points into this stack frame and must be disarmed.
        XioReply *n = p->free_list;
        if (n && n->data == &slot) {
            n->serial = -1;
            n->callback = NULL;
        }
        for (n = p->pending_head; n; n = n->next)
            if (n->data == &slot)
                n->callback = NULL;
        p->spare = slot.buf;
        return NULL;
    }
    // The request may still sit in the queue; without this the wait below would be for an answer
    // the server was never asked for.
    s->flush(s);
    // Saved and restored rather than cleared, because an outer round trip may still be waiting and
    // deferred events must stay held back for it.
    int was_waiting = p->waiting;
    p->waiting = 1;
    while (!slot.done && !(s->flags & SIO_CLOSED)) {
        // Sleeps only when the socket is not known to be readable and the input is short of the
        // next message. Otherwise complete messages already read would sit behind an idle socket.
        if (!(s->flags & SIO_READABLE) && s->ilen < s->needed)
            _sioWait(s);
        while (!slot.done && s->more_data(s) && s->on_data(s)) {
        }
    }
    p->waiting = was_waiting;
    if (!slot.done) {
        // The connection broke: the registration must not outlive this frame.
        for (XioReply *n = p->pending_head; n; n = n->next)
            if (n->data == &slot)
                n->callback = NULL;
        for (XioReply *n = p->free_list; n; n = n->next)
            if (n->data == &slot)
                n->callback = NULL;
        // A nested round trip may have left a buffer here, which would leak if overwritten.
        free(p->spare);
        p->spare = slot.buf;
        return NULL;
    }
    // A nested round trip has already moved the earlier answer into spare. The current reply is
    // then the nested one and is freed, so a nested answer does not outlive the outer call.
    if (p->spare)
        free(p->reply);
    else
        p->spare = p->reply;
    p->reply = slot.buf;
    return p->reply->data;
}

// One slot per request of a batch; the batch's count of replies still to come.
struct XioBatch {
    XioBatchFn fn;
    void *data;
    int left;
};
struct XioBatchSlot {
    XioBatch *batch;
    int index;
};

// Counts the answer before passing it on. The bytes are the input buffer itself, so the batch
// function must copy what it keeps.
static void xio_batch_collect(const unsigned char *bytes, int len, void *data)
{
    XioBatchSlot *slot = (XioBatchSlot *)data;
    slot->batch->left--;
    slot->batch->fn(slot->index, bytes, len, slot->batch->data);
}

// Sends n requests back to back and waits once for the answers, calling fn with each one's index.
// Returns 1 only when everything was sent and answered. After 0, fn may already have run for some
// of them, so callers need their own mark of which answers came.
int xioRoundTrips(XioRec *x, int n, const unsigned char *const *requests, const int *sizes, XioBatchFn fn, void *data)
{
    if (!x || !x->priv || n < 1 || !requests || !sizes || !fn || (x->sio.flags & SIO_CLOSED))
        return 0;
    if (x->roundtrip != xio_roundtrip) {
        // A stand-in round trip is installed: each request goes through it in turn.
        for (int i = 0; i < n; i++) {
            const unsigned char *rep = x->roundtrip(x, requests[i], sizes[i]);
            if (!rep)
                return 0;
            // The length is worked out from the answer: a reply with 3 extra units is 44 bytes, an
            // error 32.
            fn(i, rep, rep[0] == 1 ? 32 + (int)getCARD32(rep + 4) * 4 : 32, data);
        }
        return 1;
    }
    XioPrivate *p = x->priv;
    SioRec *s = &x->sio;
    XioBatch batch = {fn, data, 0};
    XioBatchSlot *slots = (XioBatchSlot *)calloc((size_t)n, sizeof *slots);
    if (!slots)
        return 0;
    int sent = 0;
    for (; sent < n; sent++) {
        slots[sent] = {&batch, sent};
        xioRegisterReply(x, xio_batch_collect, &slots[sent]);
        if (x->send(x, requests[sent], sizes[sent]) < 0) {
            // This request's registration is disarmed, and the batch stops here. Those sent before
            // it are still awaited, because their nodes point at the slots.
            XioReply *r = p->free_list;
            if (r && r->data == &slots[sent]) {
                r->serial = -1;
                r->callback = NULL;
            }
            for (r = p->pending_head; r; r = r->next)
                if (r->data == &slots[sent])
                    r->callback = NULL;
            break;
        }
        batch.left++;
    }
    if (sent > 0)
        s->flush(s);
    int was_waiting = p->waiting;
    p->waiting = 1;
    while (batch.left > 0 && !(s->flags & SIO_CLOSED)) {
        if (!(s->flags & SIO_READABLE) && s->ilen < s->needed)
            _sioWait(s);
        while (batch.left > 0 && s->more_data(s) && s->on_data(s)) {
        }
    }
    p->waiting = was_waiting;
    if (batch.left > 0) {
        // The connection broke: no registration may outlive the slots.
        for (XioReply *r = p->pending_head; r; r = r->next)
            if (r->data >= (void *)slots && r->data < (void *)(slots + n))
                r->callback = NULL;
        for (XioReply *r = p->free_list; r; r = r->next)
            if (r->data >= (void *)slots && r->data < (void *)(slots + n))
                r->callback = NULL;
    }
    free(slots);
    return sent == n && batch.left == 0;
}

const unsigned char *xioRoundTrip(XioRec *x, const void *request, int size)
{
    return x && x->roundtrip ? x->roundtrip(x, request, size) : NULL;
}

static int xio_getdata(XioRec *x, unsigned char **out, int n)
{
    return x->sio.getdata(&x->sio, out, n);
}

// ---- Events registration ---------------------------------------------------

int xioRegisterEvent(XioRec *x, int code, XioEventFn handler, int immediate)
{
    if (!x || code < 2 || code > 127 || !handler)
        return 0;
    x->handlers[code] = handler;
    if (immediate)
        x->immediate[code >> 5] |= 1u << (code & 31);
    else
        x->immediate[code >> 5] &= ~(1u << (code & 31));
    return 1;
}

int xioRegisterGenericEvent(XioRec *x, int code, XioEventFn handler)
{
    if (!x || code < 128 || code > 255 || !handler)
        return 0;
    // Stored from zero: code 130 takes place 2.
    x->generic_handlers[code - 128] = handler;
    return 1;
}

// ---- Setup -----------------------------------------------------------------

void xioFreeInfo(XioSetupInfo *info)
{
    if (!info)
        return;
    for (int i = 0; i < info->n_screens; i++) {
        XioScreen *sc = &info->screens[i];
        for (int d = 0; d < sc->n_depths; d++)
            free(sc->depths[d].visuals);
        free(sc->depths);
    }
    free(info->screens);
    free(info->formats);
    free(info->vendor);
    free(info);
}

// Parses the body of a successful setup answer into a record the caller frees with xioFreeInfo, or
// returns NULL with nothing left allocated. The 8-byte head is optional and supplies only the
// protocol version.
XioSetupInfo *_xioParseSetup(const unsigned char *bytes, int len, const unsigned char head[8])
{
    if (!bytes || len < 0)
        return NULL;
    PackReader r;
    prInit(&r, bytes, (size_t)len, 0);
    XioSetupInfo *info = (XioSetupInfo *)calloc(1, sizeof *info);
    if (!info)
        return NULL;
    if (head) {
        info->protocol_major = getCARD16(head + 2);
        info->protocol_minor = getCARD16(head + 4);
    }
    info->release = prCARD32(&r);
    info->resource_id_base = prCARD32(&r);
    info->resource_id_mask = prCARD32(&r);
    info->motion_buffer_size = prCARD32(&r);
    int vendor_len = prCARD16(&r);
    info->max_request_length = prCARD16(&r);
    int n_screens = prCARD8(&r);
    int n_formats = prCARD8(&r);
    info->image_byte_order = prCARD8(&r);
    info->bitmap_bit_order = prCARD8(&r);
    info->bitmap_scanline_unit = prCARD8(&r);
    info->bitmap_scanline_pad = prCARD8(&r);
    info->min_keycode = prCARD8(&r);
    info->max_keycode = prCARD8(&r);
    prSkip(&r, 4);
    const uint8_t *v = prBytes(&r, (size_t)vendor_len);
    // The vendor text is padded to a multiple of 4 bytes: 5 characters are followed by 3 to skip.
    prSkip(&r, (size_t)pad(vendor_len));
    if (r.failed)
        goto fail;
    info->vendor = (char *)malloc((size_t)vendor_len + 1);
    if (!info->vendor)
        goto fail;
    memcpy(info->vendor, v, (size_t)vendor_len);
    info->vendor[vendor_len] = 0;

    // Each format takes 8 bytes. The count is held against the bytes left before allocating, so a
    // short answer is refused early. The extra element in the allocations here keeps a count of 0
    // from asking for zero bytes.
    if ((size_t)n_formats * 8 > prLeft(&r))
        goto fail;
    info->formats = (XioFormat *)calloc((size_t)n_formats + 1, sizeof *info->formats);
    if (!info->formats)
        goto fail;
    info->n_formats = n_formats;
    for (int i = 0; i < n_formats; i++) {
        info->formats[i].depth = prCARD8(&r);
        info->formats[i].bits_per_pixel = prCARD8(&r);
        info->formats[i].scanline_pad = prCARD8(&r);
        prSkip(&r, 5);
    }

    // 40 is the fixed part of a screen: five 4-byte fields, six 2-byte ones, the root visual and
    // four single bytes. Its depths are checked one by one below.
    if ((size_t)n_screens * 40 > prLeft(&r))
        goto fail;
    info->screens = (XioScreen *)calloc((size_t)n_screens + 1, sizeof *info->screens);
    if (!info->screens)
        goto fail;
    for (int i = 0; i < n_screens; i++) {
        XioScreen *sc = &info->screens[i];
        // Raised before the screen is filled in, so a failure inside it still frees its depths.
        info->n_screens = i + 1;
        sc->root = prCARD32(&r);
        sc->default_colormap = prCARD32(&r);
        sc->white_pixel = prCARD32(&r);
        sc->black_pixel = prCARD32(&r);
        sc->current_input_masks = prCARD32(&r);
        sc->width = prCARD16(&r);
        sc->height = prCARD16(&r);
        sc->width_mm = prCARD16(&r);
        sc->height_mm = prCARD16(&r);
        sc->min_installed_maps = prCARD16(&r);
        sc->max_installed_maps = prCARD16(&r);
        sc->root_visual = prCARD32(&r);
        sc->backing_stores = prCARD8(&r);
        sc->save_unders = prCARD8(&r);
        sc->root_depth = prCARD8(&r);
        int n_depths = prCARD8(&r);
        if (r.failed || (size_t)n_depths * 8 > prLeft(&r))
            goto fail;
        sc->depths = (XioDepth *)calloc((size_t)n_depths + 1, sizeof *sc->depths);
        if (!sc->depths)
            goto fail;
        for (int d = 0; d < n_depths; d++) {
            XioDepth *dp = &sc->depths[d];
            sc->n_depths = d + 1;
            dp->depth = prCARD8(&r);
            prSkip(&r, 1);
            int n_visuals = prCARD16(&r);
            prSkip(&r, 4);
            // Checked in step with the loop, as each depth's visuals follow directly after its
            // 8-byte header. A visual takes 24 bytes, the last 4 unused.
            if (r.failed || (size_t)n_visuals * 24 > prLeft(&r))
                goto fail;
            dp->visuals = (XioVisualType *)calloc((size_t)n_visuals + 1, sizeof *dp->visuals);
            if (!dp->visuals)
                goto fail;
            dp->n_visuals = n_visuals;
            for (int k = 0; k < n_visuals; k++) {
                XioVisualType *vt = &dp->visuals[k];
                vt->visual_id = prCARD32(&r);
                vt->klass = prCARD8(&r);
                vt->bits_per_rgb = prCARD8(&r);
                vt->colormap_entries = prCARD16(&r);
                vt->red_mask = prCARD32(&r);
                vt->green_mask = prCARD32(&r);
                vt->blue_mask = prCARD32(&r);
                prSkip(&r, 4);
            }
        }
    }
    if (r.failed)
        goto fail;
    return info;
fail:
    xioFreeInfo(info);
    return NULL;
}

// Flattens the visuals of every screen and depth into one array, counting them first so that one
// allocation is enough. Each entry also gets its depth, which the setup data holds only once per
// group.
static int xio_build_visuals(XioRec *x)
{
    XioSetupInfo *info = x->info;
    int n = 0;
    for (int i = 0; i < info->n_screens; i++)
        for (int d = 0; d < info->screens[i].n_depths; d++)
            n += info->screens[i].depths[d].n_visuals;
    x->visuals = (XioVisual *)calloc((size_t)n + 1, sizeof *x->visuals);
    if (!x->visuals)
        return 0;
    int k = 0;
    for (int i = 0; i < info->n_screens; i++) {
        for (int d = 0; d < info->screens[i].n_depths; d++) {
            const XioDepth *dp = &info->screens[i].depths[d];
            for (int j = 0; j < dp->n_visuals; j++) {
                const XioVisualType *vt = &dp->visuals[j];
                XioVisual *fv = &x->visuals[k++];
                fv->visual_id = vt->visual_id;
                fv->klass = vt->klass;
                fv->bits_per_rgb = vt->bits_per_rgb;
                fv->colormap_entries = vt->colormap_entries;
                fv->red_mask = vt->red_mask;
                fv->green_mask = vt->green_mask;
                fv->blue_mask = vt->blue_mask;
                fv->depth = dp->depth;
                fv->red_shift = mask_lowest(vt->red_mask);
                fv->green_shift = mask_lowest(vt->green_mask);
                fv->blue_shift = mask_lowest(vt->blue_mask);
            }
        }
    }
    x->n_visuals = n;
    return 1;
}

// Frees what the record owns apart from the private state itself, and leaves pointers and counts
// empty so it can run again. Pending callbacks are dropped without being called.
static void xio_free_state(XioRec *x)
{
    XioPrivate *p = x->priv;
    if (p) {
        // Popping moves the nodes to the free list, so the next loop releases both kinds.
        while (p->pending_head)
            xio_pop_pending(p);
        while (p->free_list) {
            XioReply *n = p->free_list;
            p->free_list = n->next;
            free(n);
        }
        free(p->reply);
        free(p->spare);
        p->reply = p->spare = NULL;
    }
    while (x->deferred_head) {
        XioDeferred *d = x->deferred_head;
        x->deferred_head = d->next;
        free(d);
    }
    x->deferred_tail = NULL;
    for (int i = 0; i < x->n_ext; i++)
        free(x->ext[i].name);
    free(x->ext);
    x->ext = NULL;
    x->n_ext = 0;
    x->ext_loaded = 0;
    for (int i = 0; i < x->n_atoms; i++)
        free(x->atoms[i].name);
    free(x->atoms);
    x->atoms = NULL;
    x->n_atoms = x->atoms_cap = 0;
    free(x->visuals);
    x->visuals = NULL;
    x->n_visuals = 0;
    x->offset_visual = NULL;
    xioFreeInfo(x->info);
    x->info = NULL;
    for (int i = 0; i < 256; i++)
        x->req_names[i] = NULL;
}

static void xio_close(SioRec *s)
{
    XioRec *x = (XioRec *)s;
    // A second close does nothing.
    if (s->flags & SIO_TORN)
        return;
    SioHookFn hook = s->on_close;
    // Cleared before the call so the hook cannot run twice. It runs while the queue and the reply
    // lists still exist, ahead of the teardown.
    s->on_close = NULL;
    if (hook)
        hook(s);
    xio_free_state(x);
    // Must be read before the private state that holds it is freed.
    SioHookFn inner = x->priv ? x->priv->inner_close : _sioClose;
    free(x->priv);
    x->priv = NULL;
    x->send = NULL;
    x->getdata = NULL;
    x->roundtrip = NULL;
    x->flush_events = NULL;
    // The queue is gone, so the stream gets its plain send and flush back before the inner close
    // runs.
    s->send = _sioSend;
    s->flush = _sioFlush;
    if (inner)
        inner(s);
    s->flags |= SIO_CLOSED | SIO_TORN;
}

// Turns an open stream into an X connection by installing the queue, the receive function and the
// round trip. Serials start at 1 because the server numbers the first request after setup as 1.
int _xioInit(XioRec *x)
{
    if (!x->priv) {
        x->priv = (XioPrivate *)calloc(1, sizeof *x->priv);
        if (!x->priv)
            return 0;
        // Saved only when the state is first made. On a later call close is already xio_close, and
        // saving that would make it call itself.
        x->priv->inner_close = x->sio.close;
    }
    x->priv->out_len = 0;
    x->priv->reserved = 0;
    x->sio.on_data = xio_on_data;
    x->sio.close = xio_close;
    x->sio.send = xio_sio_send;
    x->sio.flush = xio_flush;
    x->sio.needed = 32;
    x->send = xio_send;
    x->getdata = xio_getdata;
    x->roundtrip = xio_roundtrip;
    x->flush_events = xio_flush_events;
    x->generation = 1;
    x->next_serial = 1;
    x->priv->serial_validator = 1;
    // Only the core opcodes are named here; those from 128 up belong to extensions.
    for (int i = 0; i < 128; i++)
        x->req_names[i] = s_core_requests[i];
    x->sio.last_activity = 0;
    return 1;
}

// ---- Display names ---------------------------------------------------------

int _xioDisplayAddress(const char *display, char *address, int size, int *number, int *local)
{
    // Demanding this much room from the caller means any accepted name fits with its prefix or
    // port.
    if (!display || !*display || strlen(display) >= XIO_DISPLAY_MAX || size < XIO_DISPLAY_MAX + 16)
        return 0;
    *number = 0;
    *local = 0;
    if (strchr(display, '/')) {
        // A socket path is used as it stands; a trailing number names the display.
        snprintf(address, (size_t)size, "%s", display);
        size_t n = strlen(display);
        // Finds where the trailing digits begin: "/tmp/.X11-unix/X12" gives display 12, and a path
        // without any gives 0.
        while (n > 0 && display[n - 1] >= '0' && display[n - 1] <= '9')
            n--;
        *number = atoi(display + n);
        *local = 1;
        return 1;
    }
    const char *colon = strrchr(display, ':');
    if (!colon) {
        // A bare host name means display 0, hence port 6000.
        snprintf(address, (size_t)size, "%s:6000", display);
        return 1;
    }
    if (colon[1] < '0' || colon[1] > '9')
        return 0;
    // Parsing stops at the first character that is not a digit, so in "host:1.2" the display is 1
    // and the screen is ignored.
    long num = strtol(colon + 1, NULL, 10);
    // The port is 6000 plus the number, so 59535 is the last that fits below 65536.
    if (num < 0 || num > 59535)
        return 0;
    *number = (int)num;
    size_t host_len = (size_t)(colon - display);
    // Both ":1" and "localhost:1" become the socket path ending in X1, while "host:1" becomes
    // "host:6001".
    if (host_len == 0 || (host_len == 9 && strncmp(display, "localhost", 9) == 0)) {
        snprintf(address, (size_t)size, "/tmp/.X11-unix/X%d", *number);
        *local = 1;
        return 1;
    }
    snprintf(address, (size_t)size, "%.*s:%d", (int)host_len, display, 6000 + *number);
    return 1;
}

// ---- Authority file ----------------------------------------------------------

struct XioAuthFound {
    unsigned char *name;
    int name_len;
    unsigned char *data;
    int data_len;
};

// Reads at most 1 MiB into a buffer the caller frees. A longer file is cut there, and the matcher
// stops at an entry that is no longer whole.
static unsigned char *xio_read_file(const char *path, int *len)
{
    FILE *f = fopen(path, "rbe");
    if (!f)
        return NULL;
    unsigned char *buf = (unsigned char *)malloc(XIO_AUTH_FILE_MAX);
    size_t n = buf ? fread(buf, 1, XIO_AUTH_FILE_MAX, f) : 0;
    fclose(f);
    *len = (int)n;
    return buf;
}

// Matches the entries of an authority file for one family; 1 when found.
static int xio_auth_match(const unsigned char *file, int len, int family, uint32_t peer_addr,
                          int number, XioAuthFound *out)
{
    char num_text[16];
    snprintf(num_text, sizeof num_text, "%d", number);
    size_t num_len = strlen(num_text);
    PackReader r;
    // An authority file is big-endian whatever the host, unlike the server's answers, which come
    // in the client's order.
    prInit(&r, file, (size_t)len, 1);
    while (prLeft(&r) > 0) {
        int fam = prCARD16(&r);
        const uint8_t *field[4];
        int flen[4];
        // An entry is a family and four counted fields: address, display number as text, method
        // name and key.
        for (int i = 0; i < 4; i++) {
            flen[i] = prCARD16(&r);
            field[i] = prBytes(&r, (size_t)flen[i]);
        }
        if (r.failed)
            return 0;
        if (!flen[0] || !flen[1] || !flen[2] || !flen[3] || fam == XIO_FAMILY_WILD || fam != family)
            continue;
        // Compared byte for byte with the peer's address as it lies in memory. For local entries
        // the address field is not compared, so the first with the right display number is taken.
        if (family == XIO_FAMILY_INTERNET && (flen[0] != 4 || memcmp(field[0], &peer_addr, 4) != 0))
            continue;
        // The lengths must agree too, or display "1" would match an entry for "10".
        if ((size_t)flen[1] != num_len || memcmp(field[1], num_text, num_len) != 0)
            continue;
        // Copied because the caller frees the file buffer. The copies pass to whoever receives
        // out.
        out->name = (unsigned char *)malloc((size_t)flen[2]);
        out->data = (unsigned char *)malloc((size_t)flen[3]);
        if (!out->name || !out->data) {
            free(out->name);
            free(out->data);
            out->name = out->data = NULL;
            return 0;
        }
        memcpy(out->name, field[2], (size_t)flen[2]);
        memcpy(out->data, field[3], (size_t)flen[3]);
        out->name_len = flen[2];
        out->data_len = flen[3];
        return 1;
    }
    return 0;
}

// Looks in the file XAUTHORITY names, or in .Xauthority under HOME. On failure out stays zeroed,
// and the setup then goes out with no authorization.
static void xio_find_auth(int family, uint32_t peer_addr, int number, XioAuthFound *out)
{
    memset(out, 0, sizeof *out);
    const char *path = getenv("XAUTHORITY");
    char buf[4096];
    if (!path || !*path) {
        const char *home = getenv("HOME");
        if (!home)
            return;
        snprintf(buf, sizeof buf, "%s/.Xauthority", home);
        path = buf;
    }
    int len = 0;
    unsigned char *file = xio_read_file(path, &len);
    if (!file)
        return;
    // A server reached over TCP may be listed only by a local entry, as when ":1" was opened
    // through the loopback address.
    if (!xio_auth_match(file, len, family, peer_addr, number, out) && family == XIO_FAMILY_INTERNET)
        xio_auth_match(file, len, XIO_FAMILY_LOCAL, peer_addr, number, out);
    free(file);
}

// ---- Open ----------------------------------------------------------------

static int xio_setup(XioRec *x, const XioAuth *auth)
{
    SioRec *s = &x->sio;
    const unsigned char *name = auth ? (const unsigned char *)auth->name : NULL;
    int name_len = auth && auth->name ? auth->name_len : 0;
    const unsigned char *data = auth ? auth->data : NULL;
    int data_len = auth && auth->data ? auth->data_len : 0;
    // Both lengths travel in 16-bit fields.
    if (name_len < 0 || name_len > 0xFFFF || data_len < 0 || data_len > 0xFFFF)
        return 0;
    // An 18-byte name and a 16-byte key give 12 + 18 + 2 + 16 = 48 bytes.
    int size = 12 + name_len + pad(name_len) + data_len + pad(data_len);
    unsigned char *req = (unsigned char *)calloc(1, (size_t)size);
    if (!req)
        return 0;
    unsigned char *p = req;
    // This byte announces the client's byte order, and the server answers in it. That lets the
    // rest of the code read and write numbers natively.
    p = putCARD8(p, x->endian ? 'B' : 'l');
    p = putCARD8(p, 0);
    p = putCARD16(p, 11);
    p = putCARD16(p, 0);
    p = putCARD16(p, (uint32_t)name_len);
    p = putCARD16(p, (uint32_t)data_len);
    p = putCARD16(p, 0);
    if (name_len)
        memcpy(p, name, (size_t)name_len);
    p = putPad(p + name_len, name_len);
    if (data_len)
        memcpy(p, data, (size_t)data_len);
    p = putPad(p + data_len, data_len);
    int sent = s->send(s, req, size);
    free(req);
    if (sent != size)
        return 0;

    if (!s->get(s, 8))
        return 0;
    unsigned char head[8];
    memcpy(head, s->iptr, 8);
    // The head counts what follows in 4-byte units, at most 65535 of them or 262140 bytes.
    int extra = getCARD16(head + 6) * 4;
    if (extra > 0 && !s->get(s, extra))
        return 0;
    // Any status but 1 is a refusal or a demand for further authentication, and both end the
    // attempt.
    if (head[0] != 1) {
        dumpbin("Xconnection failed", s->iptr, 8 + extra);
        return 0;
    }
    x->info = _xioParseSetup(s->iptr + 8, extra, head);
    if (!x->info || !xio_build_visuals(x))
        return 0;
    sioRemove(s, -1);
    return 1;
}

// Opens a connection and completes its setup, or returns NULL. A NULL display gives a record with
// only its stream opened, which xioBind can later attach to a descriptor. A NULL auth is looked up
// in the authority file.
XioRec *xioOpen(const char *name, const char *display, const XioAuth *auth)
{
    XioRec *x = (XioRec *)calloc(1, sizeof *x);
    if (!x)
        return NULL;
    SioRec *s = &x->sio;
    s->fd = -1;
    s->channel = 'x';
    x->endian = myEndian();
    if (!display) {
        if (!_sioOpen(s, name, NULL)) {
            sioClose(s);
            return NULL;
        }
        return x;
    }
    char address[XIO_DISPLAY_MAX + 32];
    int number = 0, local = 0;
    if (!_xioDisplayAddress(display, address, sizeof address, &number, &local)) {
        sioClose(s);
        return NULL;
    }
    if (local)
        s->flags |= SIO_LOCAL;
    if (!_sioOpen(s, name, address)) {
        if (__trace__ & TRACE_ERROR)
            _debug("Connection to the Xserver(%s) is rejected\n", display);
        int tcp_ok = 0;
        // When the local socket fails, the same display is tried over TCP. A local name without a
        // slash must have had a colon, so strrchr finds one.
        if (local && !strchr(display, '/')) {
            // For ":N" the host part is empty; the loopback address reaches the same server.
            const char *colon = strrchr(display, ':');
            int host_len = (int)(colon - display);
            if (host_len == 0)
                snprintf(address, sizeof address, "127.0.0.1:%d", 6000 + number);
            else
                snprintf(address, sizeof address, "%.*s:%d", host_len, display, 6000 + number);
            // Both marks change together, so the authority lookup below searches for the Internet
            // family and the peer's address.
            s->flags &= ~SIO_LOCAL;
            local = 0;
            tcp_ok = _sioOpen(s, name, address);
        }
        if (!tcp_ok) {
            sioClose(s);
            return NULL;
        }
    }

    XioAuthFound found;
    memset(&found, 0, sizeof found);
    XioAuth file_auth;
    if (!auth) {
        xio_find_auth(local ? XIO_FAMILY_LOCAL : XIO_FAMILY_INTERNET, s->peer_addr, number, &found);
        file_auth.name = (const char *)found.name;
        file_auth.name_len = found.name_len;
        file_auth.data = found.data;
        file_auth.data_len = found.data_len;
        auth = &file_auth;
    }
    int ok = xio_setup(x, auth);
    if (found.data)
        memset(found.data, 0, (size_t)found.data_len);
    // Only the copies found in the file are freed; an auth passed in stays the caller's.
    free(found.name);
    free(found.data);
    if (!ok || !_xioInit(x)) {
        // At this point close is not yet xio_close, so whatever setup had parsed has to be freed
        // here.
        xio_free_state(x);
        sioClose(s);
        return NULL;
    }
    s->send_threshold = XIO_QUEUE_SIZE;
    s->trace_channel = TRX_CHANNEL_X11;
    s->priority = 10;
    if (__trace__ & TRACE_CONNECTION)
        _debug("\n====xioOpen=%d\n", s->fd);
    return x;
}

// Puts the X layer on a descriptor that is already connected. No setup is exchanged, so this fills
// in neither screen information nor visuals.
void xioBind(XioRec *x, int fd)
{
    if (!x)
        return;
    int owner = fd;
    if (!_sioClone(&x->sio, x->sio.name ? x->sio.name : "xio", &owner, NULL, NULL, NULL, NULL, NULL))
        return;
    x->sio.channel = 'x';
    _xioInit(x);
}

// ---- Extensions --------------------------------------------------------------

// A QueryExtension reply: whether one came, whether the extension is present, its numbers.
struct XioExtAnswer {
    int answered, present;
    int major, first_event, first_error;
};

// The batch index picks the element to fill. An error also counts as answered, but with present at
// 0.
static void xio_ext_answered(int i, const unsigned char *rep, int len, void *data)
{
    (void)len;
    XioExtAnswer *a = &((XioExtAnswer *)data)[i];
    a->answered = 1;
    a->present = rep[0] == 1 && rep[8];
    a->major = rep[9];
    a->first_event = rep[10];
    a->first_error = rep[11];
}

// Rebuilds the extension table from the server: one round trip for the list of names, then one
// batch asking for the numbers of each. On failure the table stays empty or partly filled.
void xioLoadExtentions(XioRec *x)
{
    if (!x || !x->priv)
        return;
    for (int i = 0; i < x->n_ext; i++) {
        // The name table borrows the strings freed below, so core names or NULL go back in first.
        if (x->ext[i].major >= 0 && x->ext[i].major < 256)
            x->req_names[x->ext[i].major] = x->ext[i].major < 128 ? s_core_requests[x->ext[i].major] : NULL;
        free(x->ext[i].name);
    }
    free(x->ext);
    x->ext = NULL;
    x->n_ext = 0;
    // Set before asking, so that a failed listing is not repeated by each xioGetExtension call.
    x->ext_loaded = 1;

    unsigned char req[4];
    unsigned char *p = putCARD8(req, 99);
    p = putCARD8(p, 0);
    p = putCARD16(p, 1);
    const unsigned char *rep = x->roundtrip(x, req, (int)sizeof req);
    if (!rep || rep[0] != 1 || rep[1] == 0)
        return;
    int count = rep[1];
    int len = 32 + (int)getCARD32(rep + 4) * 4;
    // The names collected below point into this copy. The reply buffer may be reused by later
    // round trips, so it cannot serve for that.
    unsigned char *copy = (unsigned char *)malloc((size_t)len);
    if (!copy)
        return;
    memcpy(copy, rep, (size_t)len);
    x->ext = (XioExtension *)calloc((size_t)count, sizeof *x->ext);
    if (!x->ext) {
        free(copy);
        return;
    }
    // Every listed name's QueryExtension sent together, the replies awaited once.
    const unsigned char **names = (const unsigned char **)calloc((size_t)count, sizeof *names);
    int *lens = (int *)calloc((size_t)count, sizeof *lens);
    unsigned char **reqs = (unsigned char **)calloc((size_t)count, sizeof *reqs);
    int *sizes = (int *)calloc((size_t)count, sizeof *sizes);
    XioExtAnswer *answers = (XioExtAnswer *)calloc((size_t)count, sizeof *answers);
    int m = 0;
    if (names && lens && reqs && sizes && answers) {
        PackReader r;
        prInit(&r, copy + 32, (size_t)len - 32, 0);
        for (; m < count; m++) {
            int n = prCARD8(&r);
            const uint8_t *text = prBytes(&r, (size_t)n);
            // A name has at most 255 bytes, which pads to 256, after the 8 bytes in front.
            if (r.failed || !(reqs[m] = (unsigned char *)malloc(8 + 256)))
                break;
            unsigned char *q = reqs[m];
            p = putCARD8(q, 98);
            p = putCARD8(p, 0);
            p = putCARD16(p, 0);
            p = putCARD16(p, (uint32_t)n);
            p = putCARD16(p, 0);
            memcpy(p, text, (size_t)n);
            p = putPad(p + n, n);
            // The length is known only after padding: a 5-byte name makes 8 + 5 + 3 = 16 bytes, or
            // 4 units.
            putCARD16(q + 2, (uint32_t)(p - q) / 4);
            sizes[m] = (int)(p - q);
            names[m] = text;
            lens[m] = n;
        }
        // The result is not needed, since the answered marks show how far a broken batch came.
        if (m > 0)
            xioRoundTrips(x, m, reqs, sizes, xio_ext_answered, answers);
        for (int i = 0; i < m; i++) {
            const XioExtAnswer *a = &answers[i];
            if (!a->answered)
                break;
            if (!a->present)
                continue;
            // Absent extensions are passed over without leaving a gap, so this index can lag
            // behind i.
            XioExtension *e = &x->ext[x->n_ext];
            e->name = (char *)malloc((size_t)lens[i] + 1);
            if (!e->name)
                break;
            memcpy(e->name, names[i], (size_t)lens[i]);
            e->name[lens[i]] = 0;
            e->major = a->major;
            e->first_event = a->first_event;
            e->first_error = a->first_error;
            // The request table shares this string with the extension entry, which remains its
            // owner.
            x->req_names[e->major] = e->name;
            x->n_ext++;
        }
    }
    for (int i = 0; i < m; i++)
        free(reqs[i]);
    free(reqs);
    free(sizes);
    free(names);
    free(lens);
    free(answers);
    free(copy);
}

// Loads the table on first use. The entry returned belongs to the connection and is gone after a
// reload or a close.
const XioExtension *xioGetExtension(XioRec *x, const char *name)
{
    if (!x || !name)
        return NULL;
    if (!x->ext_loaded)
        xioLoadExtentions(x);
    for (int i = 0; i < x->n_ext; i++)
        if (strcmp(x->ext[i].name, name) == 0)
            return &x->ext[i];
    return NULL;
}
