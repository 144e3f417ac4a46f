// One-request builders for the local display: each writes one X11 core request in the
// client's own byte order and hands it to the engine's X11 connection (`xio`); the
// round-trip builders wait for the reply. All ids are local X ids. Engine thread only.
#ifndef TVMXC_DIX_QRNREQ_H
#define TVMXC_DIX_QRNREQ_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "link/xio.h"

enum { QRN_REQ_BUFFER = 1024 };

// One request under construction: written in place in the connection's output queue, or in a
// buffer of the announced size plus 4 for the long length form (the engine thread's kept
// buffer, or the heap). The length is written from the bytes put, at send time; nothing else
// may be sent in between.
struct XReq {
    uint8_t *base;
    uint8_t *p;
    uint8_t *end;  // the announced size, rounded up to 4
    int opcode;
    int failed;  // no memory, or more bytes put than announced
    int queued;  // base lies in the output queue
    int fits;    // the announced size is within the connection's maximum
    int kept;    // base is the kept buffer
};

// size: the bytes the request will take in the plain form (head included). 1 when that size
// is within the connection's maximum (a request of it may be sent), else 0.
static inline int xreqBegin(XReq *r, int opcode, int data, size_t size);
// Ends a request begun without sending it.
void xreqDrop(XReq *r);

// n bytes of the request to write at once, or NULL (the request failed) past the announced size.
static inline uint8_t *xreqTake(XReq *r, size_t n)
{
    uint8_t *p = r->p;
    if ((size_t)(r->end - p) < n) {
        r->failed = 1;
        r->end = p;
        return NULL;
    }
    r->p = p + n;
    return p;
}

// Fields written at w in the client's order; w past the field.
static inline uint8_t *xreqPut16(uint8_t *w, uint32_t v)
{
    uint8_t b[2] = {(uint8_t)v, (uint8_t)(v >> 8)};
    memcpy(w, b, 2);
    return w + 2;
}

static inline uint8_t *xreqPut32(uint8_t *w, uint32_t v)
{
    uint8_t b[4] = {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)};
    memcpy(w, b, 4);
    return w + 4;
}

// A put past the announced size fails the request and writes nothing more.
static inline int xreqRoom(XReq *r, size_t n)
{
    if ((size_t)(r->end - r->p) >= n)
        return 1;
    r->failed = 1;
    r->end = r->p;
    return 0;
}

// Fields in the client's order (least significant byte first), each in one store.
static inline void xreqCARD8(XReq *r, uint32_t v)
{
    uint8_t *p = r->p;
    if (xreqRoom(r, 1)) {
        *p = (uint8_t)v;
        r->p = p + 1;
    }
}

static inline void xreqCARD16(XReq *r, uint32_t v)
{
    uint8_t *p = r->p;
    if (xreqRoom(r, 2)) {
        uint8_t b[2] = {(uint8_t)v, (uint8_t)(v >> 8)};
        memcpy(p, b, 2);
        r->p = p + 2;
    }
}

static inline void xreqINT16(XReq *r, int32_t v)
{
    xreqCARD16(r, (uint32_t)v);
}

static inline void xreqCARD32(XReq *r, uint32_t v)
{
    uint8_t *p = r->p;
    if (xreqRoom(r, 4)) {
        uint8_t b[4] = {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)};
        memcpy(p, b, 4);
        r->p = p + 4;
    }
}

static inline void xreqBytes(XReq *r, const void *bytes, size_t n)
{
    if (n && xreqRoom(r, n)) {
        memcpy(r->p, bytes, n);
        r->p += n;
    }
}

// To a multiple of 4.
static inline void xreqPad(XReq *r)
{
    size_t n = (size_t)(-(r->p - r->base) & 3);
    if (n && xreqRoom(r, n)) {
        memset(r->p, 0, n);
        r->p += n;
    }
}

// Pads, writes the length (the BIG-REQUESTS form only when the connection has it enabled)
// and sends. A request beyond the connection's maximum, or one that failed to build, is
// not sent: BadLength or BadAlloc is traced and -1 returned. Otherwise the send result.
static inline int xreqSend(XReq *r);

// Whether the local connection is open for requests.
int qrnConnected(void);
// A request whose only field is one id (Free*, Map*, Destroy*...); xreqSend's result.
int qrnSimple(int opcode, uint32_t id);
// 1 when a request of that many 4-byte units may be sent on the local connection.
int qrnRequestFits(uint64_t units);
// The bytes of the buffer kept on this thread for requests beyond the output queue.
size_t qrnKeptBytes(void);

void *tvmGetBuffer(size_t size);
void tvmFreeBuffer(void *buffer);
// Length in 4-byte units: CARD16, or beyond 0xFFFF CARD16 0 and CARD32 length + 1.
uint8_t *putReqlen(uint8_t *p, uint32_t units);
// Reads a length written by putReqlen (the long form as written, plus one included).
uint32_t getxlen(const uint8_t **p);

uint32_t qrnCreateWindow(uint32_t local, uint32_t parent, uint32_t lxid, int depth, int x, int y,
                         int width, int height, int border, int klass, uint32_t visual,
                         uint32_t mask, const uint32_t *values);
int qrnDestroyWindow(uint32_t window);
int qrnMapWindow(uint32_t window);
int qrnMapSubwindows(uint32_t window);
int qrnUnmapWindow(uint32_t window);
int qrnUnmapSubwindows(uint32_t window);
int qrnConfigureWindow(uint32_t window, uint32_t mask, const uint32_t *values);
int qrnMoveWindow(uint32_t window, int x, int y);
int qrnResizeWindow(uint32_t window, int width, int height);
int qrnReparentWindow(uint32_t window, uint32_t parent, int x, int y);
// data holds items of the format in this machine's order. 1 sent, 0 not sent.
int qrnChangeProperty(uint32_t window, int mode, uint32_t property, uint32_t type, int format,
                      const void *data, size_t bytes);
int qrnCreatePixmap(uint32_t pixmap, int width, int height, int depth);
int qrnFreePixmap(uint32_t pixmap);
int qrnCreateGC(uint32_t gc, uint32_t drawable, uint32_t mask, const uint32_t *values);
int qrnChangeGC(uint32_t gc, uint32_t mask, const uint32_t *values);
int qrnCopyGC(uint32_t src, uint32_t dst, uint32_t mask);
int qrnFreeGC(uint32_t gc);
int qrnCopyArea(uint32_t src, uint32_t dst, uint32_t gc, int sx, int sy, int dx, int dy, int width,
                int height);
int qrnFillRect(uint32_t drawable, uint32_t gc, int x, int y, int width, int height);
int xChangeWindowAttributes(uint32_t window, uint32_t mask, const uint32_t *values, int n);
int xSelectEvents(uint32_t window, uint32_t mask);

int qrnIsMapped(uint32_t window);
int qrnGetGeometry(uint32_t drawable, int *x, int *y, int *width, int *height, int *border);
// root, parent, the children, then 0; the caller frees it. NULL on failure.
uint32_t *qrnQueryTree(uint32_t window);
uint32_t *xQueryTree(uint32_t window);
uint32_t qrnToplevel(uint32_t window);
uint32_t qrnGetInputFocus(void);

void set_NET_WM_ICON_property(uint32_t window);

// ---- The request builder's inline part -------------------------------------------------

extern XioRec *xio;
enum { XREQ_PLAIN_MAX_UNITS = 0xFFFF };

// Whether units fit a connection's maximum m (0: the plain form's).
static inline int xreqUnitsFit(uint64_t units, uint32_t m)
{
    if (!m)
        m = XREQ_PLAIN_MAX_UNITS;
    if (units <= XREQ_PLAIN_MAX_UNITS)
        return units <= m;
    // The long form counts its extra word; it exists only once BIG-REQUESTS is enabled.
    return m > XREQ_PLAIN_MAX_UNITS && units + 1 <= m;
}

// A request that the output queue cannot take in place (room: size with its pad).
int xreqBeginOwn(XReq *r, int opcode, int data, size_t room);
int xreqSendOwn(XReq *r);

static inline int xreqBegin(XReq *r, int opcode, int data, size_t size)
{
    size_t room = size + ((4 - size % 4) % 4);  // with the pad that xreqSend puts
    if (room < 4)
        room = 4;
    uint8_t *q = room <= XIO_QUEUE_SIZE ? xioReserve(xio, (int)room) : NULL;
    if (!q)
        return xreqBeginOwn(r, opcode, data, room);
    r->opcode = opcode;
    r->failed = 0;
    r->kept = 0;
    r->queued = 1;
    // Checked once here: a request within the announced size then fits as well.
    r->fits = xreqUnitsFit(room / 4, xioMaxRequestLength(xio));
    r->base = q;
    r->end = q + room;
    q[0] = (uint8_t)opcode;
    q[1] = (uint8_t)data;
    q[2] = q[3] = 0;
    r->p = q + 4;
    return r->fits;
}

static inline int xreqSend(XReq *r)
{
    if (!r->queued || r->failed || !r->fits)
        return xreqSendOwn(r);
    xreqPad(r);
    if (r->failed)
        return xreqSendOwn(r);
    size_t bytes = (size_t)(r->p - r->base);
    xreqPut16(r->base + 2, (uint32_t)(bytes / 4));
    int result = xioCommitBuilt(xio, r->base, (int)bytes);
    r->base = r->p = r->end = NULL;
    return result;
}

#endif
