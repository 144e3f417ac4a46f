/*
 * Writes X11 core requests field by field, sends them over `xio`, and asks the server the
 * questions that need a reply. A one-way builder begins an XReq with its announced size, puts the
 * fields in protocol order and sends it; a failure on the way is held in the XReq and surfaces
 * only at the send, so builders need not check each put. Requests that the output queue cannot
 * take in place are built in a buffer kept per thread, or on the heap when that one is busy or too
 * small a home. Queries go through one round-trip helper that turns anything but a proper reply
 * into NULL.
 */
#include "dix/qrnreq.h"

#include <stdlib.h>
#include <string.h>

#include "dix/atoms.h"
#include "dix/resource.h"
#include "dix/display.h"
#include "dix/upcalls.h"
#include "link/xio.h"
#include "foundation/pack.h"
#include "foundation/trace.h"

// The first two are X error codes, used here only to word the trace. PLAIN_MAX_UNITS is the most a
// 16-bit length can count: 65535 units of 4 bytes, or 262140 bytes.
enum { X_BAD_LENGTH = 16, X_BAD_ALLOC = 11, PLAIN_MAX_UNITS = 0xFFFF };

// ---- Request builder -----------------------------------------------------------

void *tvmGetBuffer(size_t size)
{
    // Small sizes are raised to QRN_REQ_BUFFER, so the buffer may be larger than asked. The result
    // can be NULL, and the caller gives it back through tvmFreeBuffer.
    return malloc(size < (size_t)QRN_REQ_BUFFER ? (size_t)QRN_REQ_BUFFER : size);
}

void tvmFreeBuffer(void *buffer)
{
    free(buffer);
}

// The buffer for requests beyond the output queue, kept across requests on its thread: it
// grows to the largest request, and one grown past KEEP_LIMIT is given back at the first
// smaller request after the burst. A request begun while it is in use takes the heap.
// Nothing larger than the largest request is kept.
enum { KEEP_LIMIT = 1 << 20, KEEP_STEP = 1 << 16, KEEP_MAX = (4 << 20) + KEEP_STEP };

// size is 0 whenever bytes is NULL. busy is set from takeKept until releaseReq, and meanwhile the
// bytes must not be freed or handed out again. The destructor frees them when the thread ends.
struct KeptBuffer {
    uint8_t *bytes = nullptr;
    size_t size = 0;
    int busy = 0;
    ~KeptBuffer() { free(bytes); }
};

static thread_local KeptBuffer kept;

size_t qrnKeptBytes(void)
{
    return kept.size;
}

// Returns NULL when the kept buffer is in use, the need is above KEEP_MAX or memory runs out;
// xreqBeginOwn then tries the heap.
static uint8_t *takeKept(size_t need)
{
    if (kept.busy || need > KEEP_MAX)
        return NULL;
    // Reallocates to grow, or to shrink after a burst. Freeing before allocating is fine because
    // nobody is using the old contents. Sizes go up in steps of 65536: a need of 70000 gives
    // 131072, and a need of 100 after a 2 MiB request brings the buffer back to 65536.
    if (kept.size < need || (kept.size > KEEP_LIMIT && need <= KEEP_LIMIT)) {
        free(kept.bytes);
        size_t size = (need + KEEP_STEP - 1) / KEEP_STEP * KEEP_STEP;
        kept.bytes = (uint8_t *)malloc(size);
        // A failed allocation leaves size 0, so the next request allocates afresh instead of being
        // handed a NULL buffer.
        kept.size = kept.bytes ? size : 0;
        if (!kept.bytes)
            return NULL;
    }
    kept.busy = 1;
    return kept.bytes;
}

static int unitsFit(uint64_t units, uint32_t m)
{
    return xreqUnitsFit(units, m);
}

int qrnRequestFits(uint64_t units)
{
    return unitsFit(units, xioMaxRequestLength(xio));
}

// Returns whether the announced size fits the connection, even if no memory was found; that
// failure is kept in r->failed until the send.
int xreqBeginOwn(XReq *r, int opcode, int data, size_t room)
{
    r->opcode = opcode;
    r->failed = 0;
    r->kept = 0;
    r->fits = unitsFit(room / 4, xioMaxRequestLength(xio));
    r->queued = 0;
    // Room for the long form's extra length word.
    r->base = takeKept(room + 4);
    r->kept = r->base != NULL;
    if (!r->base)
        r->base = (uint8_t *)tvmGetBuffer(room + 4);
    if (!r->base) {
        // With p equal to end no room is left, so later puts fail in xreqRoom without touching
        // memory.
        r->p = r->end = NULL;
        r->failed = 1;
        return r->fits;
    }
    r->p = r->base;
    // end leaves out the 4 extra bytes, so field puts cannot use up the space the long form needs.
    r->end = r->base + room;
    r->base[0] = (uint8_t)opcode;
    r->base[1] = (uint8_t)data;
    r->base[2] = r->base[3] = 0;
    r->p += 4;
    return r->fits;
}

// Each kind of storage ends differently: the kept buffer is only marked free, heap memory is
// freed, and queue memory belongs to the connection and is left alone.
static void releaseReq(XReq *r)
{
    if (r->kept)
        kept.busy = 0;
    else if (!r->queued)
        tvmFreeBuffer(r->base);
    r->base = r->p = r->end = NULL;
}

void xreqDrop(XReq *r)
{
    releaseReq(r);  // a reservation in the queue lapses unsent
}

// Takes the cases xreqSend does not finish inline: requests outside the queue, failed ones, and
// ones whose announced size was too large.
int xreqSendOwn(XReq *r)
{
    xreqPad(r);
    size_t bytes = (size_t)(r->p - r->base);
    uint64_t units = bytes / 4;
    // fits was judged on the announced size. When that was too large, the bytes really put may
    // still be within the maximum, so they are measured again before giving up.
    if (r->failed || !(r->fits || qrnRequestFits(units))) {
        if (__trace__ & TRACE_ERROR)
            _debug("X request %d of %lu bytes not sent: %s\n", r->opcode, (unsigned long)bytes,
                   strResult(r->failed ? X_BAD_ALLOC : X_BAD_LENGTH));
        releaseReq(r);  // a reservation in the queue lapses unsent
        return -1;
    }
    if (r->queued) {
        xreqPut16(r->base + 2, (uint32_t)units);
        int result = xioCommitBuilt(xio, r->base, (int)bytes);
        // The bytes are the queue's from here on; clearing the pointers keeps the request from
        // being written to again.
        r->base = r->p = r->end = NULL;
        return result;
    }
    if (units <= PLAIN_MAX_UNITS) {
        putCARD16(r->base + 2, (uint32_t)units);
    } else {
        // The long form: the body moves by one word, into the 4 bytes kept past the end.
        memmove(r->base + 8, r->base + 4, bytes - 4);
        // Must follow the move, since it overwrites bytes 2 to 7, where the first field stood. For
        // 65536 units it writes a 16-bit 0 and then 65537, the count with the extra word.
        putReqlen(r->base + 2, (uint32_t)units);
        bytes += 4;
    }
    int result = xio ? xioSend(xio, r->base, (int)bytes) : -1;
    releaseReq(r);
    return result;
}

// Returns the position after the length: 2 bytes on in the plain form, 6 in the long one.
uint8_t *putReqlen(uint8_t *p, uint32_t units)
{
    if (units <= PLAIN_MAX_UNITS)
        return putCARD16(p, units);
    p = putCARD16(p, 0);
    return putCARD32(p, units + 1);
}

// Moves *p by 2 or 6 bytes, so the caller must have 6 readable when the first two are zero.
uint32_t getxlen(const uint8_t **p)
{
    uint32_t n = getCARD16(*p);
    *p += 2;
    if (n == 0) {
        n = getCARD32(*p);
        *p += 4;
    }
    return n;
}

int qrnConnected(void)
{
    return xio && !(xio->sio.flags & SIO_CLOSED);
}

// The result tells whether the connection is open after the send, not whether this request went
// out: one dropped for its length still gives 1 on an open connection.
static int notClosed(int sent)
{
    (void)sent;
    return qrnConnected();
}

int qrnSimple(int opcode, uint32_t id)
{
    XReq r;
    xreqBegin(&r, opcode, 0, 8);
    xreqCARD32(&r, id);
    return xreqSend(&r);
}

// ---- Window builders ---------------------------------------------------------------

uint32_t qrnCreateWindow(uint32_t local, uint32_t parent, uint32_t lxid, int depth, int x, int y,
                         int width, int height, int border, int klass, uint32_t visual,
                         uint32_t mask, const uint32_t *values)
{
    // A zero local asks for a fresh id, and a zero parent means the root of screen 0. The id in
    // use is returned whatever the sends gave.
    if (!local)
        local = tvmFakeID();
    if (!parent)
        parent = xioRoot(xio, 0);
    if (!values)
        mask = 0;
    // One 4-byte value follows per set mask bit, lowest bit first. A mask of 0x802 has two, making
    // the request 40 bytes.
    int n = ones(mask);
    XReq r;
    xreqBegin(&r, 1, depth, 32 + 4 * (size_t)n);
    xreqCARD32(&r, local);
    xreqCARD32(&r, parent);
    xreqINT16(&r, x);
    xreqINT16(&r, y);
    xreqCARD16(&r, (uint32_t)width);
    xreqCARD16(&r, (uint32_t)height);
    xreqCARD16(&r, (uint32_t)border);
    xreqCARD16(&r, (uint32_t)klass);
    xreqCARD32(&r, visual);
    xreqCARD32(&r, mask);
    for (int i = 0; i < n; i++)
        xreqCARD32(&r, values[i]);
    xreqSend(&r);
    // Records lxid on the new window as a property of one 32-bit item: 24 bytes of head plus 4 of
    // data. It comes after the creation because the server handles requests in order and the
    // window must exist.
    if (lxid) {
        xreqBegin(&r, 18, 0, 28);
        xreqCARD32(&r, local);
        xreqCARD32(&r, AtomLxid);
        xreqCARD32(&r, 33);  // WINDOW
        xreqCARD8(&r, 32);
        xreqBytes(&r, "\0\0\0", 3);
        xreqCARD32(&r, 1);
        xreqCARD32(&r, lxid);
        xreqSend(&r);
    }
    return local;
}

int qrnDestroyWindow(uint32_t window)
{
    return qrnSimple(4, window);
}

int qrnMapWindow(uint32_t window)
{
    return qrnSimple(8, window);
}

int qrnMapSubwindows(uint32_t window)
{
    return qrnSimple(9, window);
}

int qrnUnmapWindow(uint32_t window)
{
    return qrnSimple(10, window);
}

int qrnUnmapSubwindows(uint32_t window)
{
    return qrnSimple(11, window);
}

int qrnConfigureWindow(uint32_t window, uint32_t mask, const uint32_t *values)
{
    // Only seven configure bits exist. Higher ones are cleared before counting, so the number of
    // values always agrees with the mask sent.
    mask &= 0x7F;
    if (!values)
        mask = 0;
    int n = ones(mask);
    XReq r;
    xreqBegin(&r, 12, 0, 12 + 4 * (size_t)n);
    xreqCARD32(&r, window);
    xreqCARD16(&r, mask);
    xreqCARD16(&r, 0);
    for (int i = 0; i < n; i++)
        xreqCARD32(&r, values[i]);
    return xreqSend(&r);
}

int qrnMoveWindow(uint32_t window, int x, int y)
{
    // The values go in mask bit order, x (1) before y (2). A negative coordinate keeps its low 16
    // bits through the cast, which is what the server reads.
    uint32_t v[2] = {(uint32_t)x, (uint32_t)y};
    return qrnConfigureWindow(window, 3, v);
}

int qrnResizeWindow(uint32_t window, int width, int height)
{
    // Mask 12 is width (4) plus height (8).
    uint32_t v[2] = {(uint32_t)width, (uint32_t)height};
    return qrnConfigureWindow(window, 12, v);
}

int qrnReparentWindow(uint32_t window, uint32_t parent, int x, int y)
{
    XReq r;
    xreqBegin(&r, 7, 0, 16);
    xreqCARD32(&r, window);
    xreqCARD32(&r, parent);
    xreqINT16(&r, x);
    xreqINT16(&r, y);
    return xreqSend(&r);
}

int qrnChangeProperty(uint32_t window, int mode, uint32_t property, uint32_t type, int format,
                      const void *data, size_t bytes)
{
    if (format != 8 && format != 16 && format != 32)
        return 0;
    size_t unit = (size_t)format / 8;
    // NULL data gives an empty property, and a trailing partial item is dropped: 10 bytes in
    // format 32 become 2 items, 8 bytes.
    size_t items = data ? bytes / unit : 0;
    size_t body = items * unit;
    XReq r;
    // The 3 spare bytes leave room for padding. A body of 5 announces 32 and sends 32; a body of 4
    // also announces 32 but sends 28, as the length comes from the bytes put.
    xreqBegin(&r, 18, mode, 24 + body + 3);
    xreqCARD32(&r, window);
    xreqCARD32(&r, property);
    xreqCARD32(&r, type);
    xreqCARD8(&r, (uint32_t)format);
    xreqBytes(&r, "\0\0\0", 3);
    xreqCARD32(&r, (uint32_t)items);
    const uint8_t *src = (const uint8_t *)data;
    if (format == 8) {
        xreqBytes(&r, src, body);
    } else if (xreqRoom(&r, body)) {
        // The room for the whole body was checked once above, so the loop may advance r.p
        // directly. memcpy reads each item, since data need not be aligned.
        for (size_t i = 0; i < items; i++) {
            if (format == 16) {
                uint16_t v;
                memcpy(&v, src + 2 * i, 2);
                r.p = putCARD16(r.p, v);
            } else {
                uint32_t v;
                memcpy(&v, src + 4 * i, 4);
                r.p = putCARD32(r.p, v);
            }
        }
    }
    return xreqSend(&r) >= 0;
}

// ---- Pixmaps and graphics contexts ---------------------------------------------

int qrnCreatePixmap(uint32_t pixmap, int width, int height, int depth)
{
    XReq r;
    xreqBegin(&r, 53, depth, 16);
    xreqCARD32(&r, pixmap);
    // CreatePixmap uses this drawable only to pick the screen.
    xreqCARD32(&r, xioRoot(xio, 0));
    xreqCARD16(&r, (uint32_t)width);
    xreqCARD16(&r, (uint32_t)height);
    return notClosed(xreqSend(&r));
}

int qrnFreePixmap(uint32_t pixmap)
{
    return notClosed(qrnSimple(54, pixmap));
}

int qrnCreateGC(uint32_t gc, uint32_t drawable, uint32_t mask, const uint32_t *values)
{
    if (!values)
        mask = 0;
    int n = ones(mask);
    XReq r;
    xreqBegin(&r, 55, 0, 16 + 4 * (size_t)n);
    xreqCARD32(&r, gc);
    xreqCARD32(&r, drawable);
    xreqCARD32(&r, mask);
    for (int i = 0; i < n; i++)
        xreqCARD32(&r, values[i]);
    return notClosed(xreqSend(&r));
}

int qrnChangeGC(uint32_t gc, uint32_t mask, const uint32_t *values)
{
    if (!values)
        mask = 0;
    int n = ones(mask);
    XReq r;
    xreqBegin(&r, 56, 0, 12 + 4 * (size_t)n);
    xreqCARD32(&r, gc);
    xreqCARD32(&r, mask);
    for (int i = 0; i < n; i++)
        xreqCARD32(&r, values[i]);
    return notClosed(xreqSend(&r));
}

int qrnCopyGC(uint32_t src, uint32_t dst, uint32_t mask)
{
    XReq r;
    xreqBegin(&r, 57, 0, 16);
    xreqCARD32(&r, src);
    xreqCARD32(&r, dst);
    // Keeps the 23 defined GC component bits, 0 to 22.
    xreqCARD32(&r, mask & 0x7FFFFF);
    return notClosed(xreqSend(&r));
}

int qrnFreeGC(uint32_t gc)
{
    return notClosed(qrnSimple(60, gc));
}

int qrnCopyArea(uint32_t src, uint32_t dst, uint32_t gc, int sx, int sy, int dx, int dy, int width,
                int height)
{
    XReq r;
    xreqBegin(&r, 62, 0, 28);
    xreqCARD32(&r, src);
    xreqCARD32(&r, dst);
    xreqCARD32(&r, gc);
    xreqINT16(&r, sx);
    xreqINT16(&r, sy);
    xreqINT16(&r, dx);
    xreqINT16(&r, dy);
    xreqCARD16(&r, (uint32_t)width);
    xreqCARD16(&r, (uint32_t)height);
    return notClosed(xreqSend(&r));
}

int qrnFillRect(uint32_t drawable, uint32_t gc, int x, int y, int width, int height)
{
    XReq r;
    xreqBegin(&r, 70, 0, 20);
    xreqCARD32(&r, drawable);
    xreqCARD32(&r, gc);
    xreqINT16(&r, x);
    xreqINT16(&r, y);
    xreqCARD16(&r, (uint32_t)width);
    xreqCARD16(&r, (uint32_t)height);
    return notClosed(xreqSend(&r));
}

// Here n comes from the caller instead of being counted from the mask, so it must match the number
// of set bits.
int xChangeWindowAttributes(uint32_t window, uint32_t mask, const uint32_t *values, int n)
{
    if (!xio)
        return 0;
    if (!values || n < 0)
        n = 0;
    XReq r;
    xreqBegin(&r, 2, 0, 12 + 4 * (size_t)n);
    xreqCARD32(&r, window);
    xreqCARD32(&r, mask);
    for (int i = 0; i < n; i++)
        xreqCARD32(&r, values[i]);
    return xreqSend(&r);
}

int xSelectEvents(uint32_t window, uint32_t mask)
{
    // 0x800 is the event-mask attribute. The new mask replaces this client's earlier selection on
    // the window, it does not add to it.
    return xChangeWindowAttributes(window, 0x800, &mask, 1);
}

// ---- Round trips ---------------------------------------------------------------------

static const uint8_t *roundTrip(int opcode, uint32_t id, int withId)
{
    if (!xio)
        return NULL;
    uint8_t req[8];
    uint8_t *p = putCARD8(req, (uint32_t)opcode);
    p = putCARD8(p, 0);
    // Length in units: the 4-byte head alone, or the head and one id.
    p = putCARD16(p, withId ? 2 : 1);
    if (withId)
        p = putCARD32(p, id);
    const uint8_t *rep = xioRoundTrip(xio, req, (int)(p - req));
    // A first byte of 1 marks a reply; an X error starts with 0 and becomes NULL like a lost
    // connection.
    return rep && rep[0] == 1 ? rep : NULL;
}

int qrnIsMapped(uint32_t window)
{
    const uint8_t *rep = roundTrip(3, window, 1);
    // Byte 26 is the map state. Both nonzero states count, so a mapped window under an unmapped
    // parent still gives 1.
    return rep ? rep[26] != 0 : 0;
}

int qrnGetGeometry(uint32_t drawable, int *x, int *y, int *width, int *height, int *border)
{
    const uint8_t *rep = roundTrip(14, drawable, 1);
    if (!rep)
        return 0;
    // Position is signed and relative to the parent, sizes are unsigned. Any output pointer may be
    // NULL, and on failure none is written.
    if (x)
        *x = getINT16(rep + 12);
    if (y)
        *y = getINT16(rep + 14);
    if (width)
        *width = getCARD16(rep + 16);
    if (height)
        *height = getCARD16(rep + 18);
    if (border)
        *border = getCARD16(rep + 20);
    return 1;
}

uint32_t *qrnQueryTree(uint32_t window)
{
    const uint8_t *rep = roundTrip(15, window, 1);
    if (!rep)
        return NULL;
    uint32_t words = getCARD32(rep + 4);
    uint32_t count = getCARD16(rep + 16);
    if (count > words)
        count = words;  // never past the reply the connection assembled
    // Three slots beyond the children hold the root, the parent and the closing 0; 5 children take
    // 8.
    uint32_t *out = (uint32_t *)malloc(((size_t)count + 3) * sizeof *out);
    if (!out)
        return NULL;
    out[0] = getCARD32(rep + 8);
    out[1] = getCARD32(rep + 12);
    for (uint32_t i = 0; i < count; i++)
        out[2 + i] = getCARD32(rep + 32 + 4 * (size_t)i);
    out[2 + count] = 0;
    return out;
}

uint32_t *xQueryTree(uint32_t window)
{
    return qrnQueryTree(window);
}

uint32_t qrnToplevel(uint32_t window)
{
    // Bounded: the X server limits nothing, a broken tree must not hang the engine.
    for (int depth = 0; window && depth < 4096; depth++) {
        uint32_t *tree = qrnQueryTree(window);
        if (!tree)
            return 0;
        // Climbs one parent per round trip until the parent is the root. If a window manager has
        // reparented the window, the result is its frame. The root itself, whose parent is 0,
        // gives 0, as does a failed query.
        uint32_t root = tree[0], parent = tree[1];
        free(tree);
        if (!parent)
            return 0;
        if (parent == root)
            return window;
        window = parent;
    }
    return 0;
}

uint32_t qrnGetInputFocus(void)
{
    const uint8_t *rep = roundTrip(43, 0, 0);
    // The focus may itself be 0 (None) or 1 (PointerRoot) rather than a window, and 0 also stands
    // for a failed query.
    return rep ? getCARD32(rep + 8) : 0;
}

// ---- Icon and hints of the main window -------------------------------------------------

void set_NET_WM_ICON_property(uint32_t window)
{
    // Copies three properties, not just an icon, from the main window to the given one.
    uint32_t main = dixGui()->mainWindow();
    if (!main || !xio)
        return;
    struct {
        uint32_t property, type;
    } props[3] = {{35, 35}, {xAtom(69), 0}, {xAtom(85), 6}};  // WM_HINTS, motif hints, icon
    for (const auto &pr : props) {
        if (!pr.property)
            continue;
        XioPropertyQuery q;
        memset(&q, 0, sizeof q);
        q.window = main;
        q.property = pr.property;
        q.type = pr.type;
        // Counted in 4-byte units, so up to 16777212 bytes of value are asked for.
        q.long_length = 0x3FFFFF;
        if (!xioGetProperty(xio, &q))
            continue;
        // Type 0 in the query means any type, so the type that came back is the one written. Only
        // non-empty 32-bit values are copied; a value in another format is just freed.
        if (q.type && q.format == 32 && q.n_items > 0 && q.value)
            qrnChangeProperty(window, 0, pr.property, q.type, 32, q.value, (size_t)q.n_items * 4);
        free(q.value);
    }
}
