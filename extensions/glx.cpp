/*
 * Unpacks GLX requests that arrive in LeanX messages, checks them and sends them to the local X
 * server, then carries replies and errors back as GLX_UP_REPLY messages. lxGlxRequest keeps the
 * request on its stack, __glXDispatch runs the table handler for its byte order, and a handler
 * that expects an answer leaves a context in the client's pending field, which is registered with
 * the X connection just before the send. The context stays on s_outstanding until it is relayed or
 * dropped. Large commands in the other byte order are collected over several requests, converted
 * whole and sent again in new pieces.
 */
#include "extensions/glx.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "dix/display.h"
#include "dix/leanx/dispatch.h"
#include "dix/resource.h"
#include "extensions/glxres.h"
#include "foundation/buf.h"
#include "foundation/pack.h"
#include "foundation/trace.h"
#include "link/imagecache.h"
#include "link/pio.h"
#include "link/xio.h"
#include "link/zjpeg.h"

// __glXext is zero while no local GLX is registered, and lxGlxRequest refuses requests then.
uint8_t __glXext, __glXevent, __glXerror;
// Indexed by client index; a slot stays NULL until that client's first request, and the table
// grows in __glXDispatch.
GLXClientState **__glXClients;
int num__glXClients;

namespace {

GLXReplyRec *s_outstanding;  // every reply context not yet relayed

inline void rev16(uint8_t *p)
{
    uint8_t t = p[0];
    p[0] = p[1];
    p[1] = t;
}
inline void rev32(uint8_t *p)
{
    uint8_t t = p[0];
    p[0] = p[3];
    p[3] = t;
    t = p[1];
    p[1] = p[2];
    p[2] = t;
}
// Little-endian reads inlined: the Render walk reads two per command.
inline uint32_t rd32(const uint8_t *p)
{
    uint32_t v;
    // A copy and not a cast, because a render command may start at an address that is not a
    // multiple of four.
    memcpy(&v, p, 4);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap32(v);
#endif
    return v;
}
inline uint16_t rd16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }

// Sets one bit for each byte from..to inclusive: headBytes(8, 11) is 0xF00.
uint32_t headBytes(int from, int to)
{
    uint32_t m = 0;
    for (int i = from; i <= to; i++)
        m |= 1u << i;
    return m;
}

// The head bytes the reply to a GLX request uses, by its opcode (and vendor code): type,
// sequence and length, and the fields of its layout; 0 for a reply of unknown layout. The
// rest is whatever the local server left there, never relayed.
uint32_t replyHeadUsed(int opcode, uint32_t vendor)
{
    // Bytes 0 and 2 to 7, which gives 0xFD; byte 1 stays out unless a layout adds it, and no
    // layout here does.
    const uint32_t head = headBytes(2, 7) | 1u;
    switch (opcode) {
    case 5: case 25: case 26: case 29: return head | headBytes(8, 11);  // context tag, counts
    case 6: return head | headBytes(8, 8);                              // is-direct
    case 7: case 14: case 21: return head | headBytes(8, 15);           // two numbers
    case 18: case 19: case 129: return head | headBytes(12, 15);        // string length
    case 17:
        switch (vendor) {
        case 65537: return head | headBytes(8, 27);  // tag, write and read visual and class
        case 65540: return head | headBytes(8, 15);
        case 1024: case 65546: return head | headBytes(8, 11);
        default: return 0;
        }
    case 104: case 115: case 140: case 141: case 143: case 146: return head | headBytes(8, 11);  // result
    case 107: return head | headBytes(8, 19);  // result, count, new mode
    case 108: case 111: case 113: case 128: case 145: case 157: return head;
    case 135: return head | headBytes(16, 27);  // width, height, depth
    case 147: case 154: return head | headBytes(16, 19);
    case 150: case 153: return head | headBytes(16, 23);
    default:
        // The other GL queries: a count and, when it is 1, the value itself.
        return opcode >= 112 && opcode <= 159 && opcode != 142 && opcode != 144 ? head | headBytes(12, 23) : 0;
    }
}

// Copies what the answer needs out of the request, since the request record is gone by the time
// the reply comes, and puts the context at the front of s_outstanding. Returns NULL when memory
// runs out.
GLXReplyRec *newContext(const GLXRequestRec *q, GlxReplyFn callback, GlxReplySwapFn swap)
{
    GLXReplyRec *c = (GLXReplyRec *)calloc(1, sizeof *c);
    if (!c)
        return NULL;
    c->index = q->index;
    c->request = q->request;
    c->swapped = q->swapped;
    c->sequence = q->sequence;
    c->swap = swap;
    c->callback = callback;
    if (q->request && q->length >= 8) {
        // Only opcode 17 carries a vendor code that matters for the layout.
        uint32_t vendor = q->request[1] == 17 ? rd32(q->request + 4) : 0;
        c->used = replyHeadUsed(q->request[1], vendor);
        // In a swapped request the code may still be in the client's order here. 1024 then reads
        // as 0x00040000, which has no layout, and reversing it finds the right one.
        if (!c->used && vendor)
            c->used = replyHeadUsed(17, __builtin_bswap32(vendor));
    }
    // Lets __glXResetClientState tell contexts the present X connection can still answer from
    // those of an earlier one.
    c->generation = xio ? xio->generation : 0;
    c->next = s_outstanding;
    if (s_outstanding)
        s_outstanding->prev = c;
    s_outstanding = c;
    return c;
}

// Unlinks the context from s_outstanding before freeing it and accepts NULL, so callers can pass
// an empty pending. A caller that keeps the pointer has to clear it.
void freeContext(GLXReplyRec *c)
{
    if (!c)
        return;
    if (c->prev)
        c->prev->next = c->next;
    else if (s_outstanding == c)
        s_outstanding = c->next;
    if (c->next)
        c->next->prev = c->prev;
    free(c);
}

size_t maxRequestBytes(void)
{
    // The limit counts 4-byte units; without a connection 0xFFFF units give 262140 bytes.
    uint32_t units = xio ? xioMaxRequestLength(xio) : 0xFFFF;
    return (size_t)units * 4;
}

int renderOpcode(uint32_t op) { return (op >= 1 && op <= 230) || (op >= 2053 && op <= 4325); }

// A local-form error for a refused request that expects a reply, so that the GL program
// in the session is not left waiting.
void answerRefusal(const GLXRequestRec *q, int opcode, uint32_t vendor, int code)
{
    // A negative opcode means the request was refused before its opcode could be read, so there is
    // nothing to answer.
    if (opcode < 0 || !pio || !glxHasReply(opcode, vendor))
        return;
    // No callback is needed: this context is never registered with the X connection, and
    // DoGLXReply frees it below.
    GLXReplyRec *c = newContext(q, NULL, NULL);
    if (!c)
        return;
    uint8_t e[32];
    // Byte 0 stays zero, which marks an X error and sends DoGLXReply down its error branch.
    memset(e, 0, sizeof e);
    e[1] = (uint8_t)code;
    putCARD16(e + 8, (uint32_t)opcode);
    e[10] = __glXext;
    DoGLXReply(e, 32, NULL, 0, c);
}

}  // namespace

int glxRenderOpcodeKnown(uint32_t opcode) { return renderOpcode(opcode); }

int glxHasWords(const GLXClientState *s, size_t words)
{
    // False without a current request, so handlers can call it first and then read that many words
    // freely.
    return s && s->current && s->current->length >= 4 * words;
}

// ---- Client states ---------------------------------------------------------------

void __glXResetLargeCommandStatus(GLXClientState *s)
{
    // Only the counters are cleared. The buffer and its size stay for the next large command.
    s->largeCount = 0;
    s->largeLength = 0;
    s->piecesSoFar = 0;
    s->piecesTotal = 0;
    s->firstLength = 0;
}

int __glXResetClientState(int index)
{
    if (index < 0 || index >= num__glXClients || !__glXClients[index])
        return 0;
    GLXClientState *s = __glXClients[index];
    free(s->buffer);
    // A pending context is not yet registered with the X connection, so it can go at once. It must
    // go before the memset loses the pointer, and before the walk below would mark it orphaned and
    // keep it.
    freeContext(s->pending);
    memset(s, 0, sizeof *s);
    // The X connection still holds the registrations of this generation: those contexts
    // go with their reply. Those of an earlier generation are never answered.
    for (GLXReplyRec *c = s_outstanding, *next; c; c = next) {
        // Read before freeContext can release c.
        next = c->next;
        if (!xio || c->generation != xio->generation)
            freeContext(c);
        else if (c->index == index)
            c->orphaned = 1;
    }
    return 0;
}

void glxResetAll(int all)
{
    for (int i = 0; i < num__glXClients; i++)
        if (__glXClients[i]) {
            // Leaves the record allocated with inUse zero, so the client's next request sets it up
            // afresh.
            __glXResetClientState(i);
            if (all) {
                free(__glXClients[i]);
                __glXClients[i] = NULL;
            }
        }
    // Contexts whose replies can no longer come (a new generation or a closed connection).
    while (s_outstanding)
        freeContext(s_outstanding);
    if (all) {
        free(__glXClients);
        __glXClients = NULL;
        num__glXClients = 0;
        __glXext = __glXevent = __glXerror = 0;
    }
}

int __glXRegisterReply(GLXClientState *s, GlxReplyFn callback, GlxReplySwapFn swap)
{
    // The context takes its index, sequence and byte order from the current request, so there must
    // be one.
    if (!s || !s->current)
        return LX_BAD_ALLOC;
    // A request has one pending context at most; a second registration replaces the first. Nothing
    // reaches the X connection until lxGlxRequest arms it.
    freeContext(s->pending);
    s->pending = newContext(s->current, callback, swap);
    return s->pending ? 0 : LX_BAD_ALLOC;
}

// Relays the reply as it is. With no swap function, DoGLXReply reverses just the sequence number
// for a swapped client.
int glxRelay(GLXClientState *s, uint8_t *) { return __glXRegisterReply(s, cb__glXRegisterReply, NULL); }

// ---- Dispatch -----------------------------------------------------------------------

int __glXDispatch(GLXRequestRec *q)
{
    // The index has to fit the single byte that carries it in the reply message.
    if (q->index < 0 || q->index > 255 || !q->request || q->length < 4)
        return LX_BAD_LENGTH;
    if (q->index >= num__glXClients) {
        // Index 5 on a table of two slots makes six, with slots 2 to 5 set to NULL. The result is
        // held in t first, so a failed realloc leaves the old table in use.
        GLXClientState **t = (GLXClientState **)realloc(__glXClients, sizeof *t * (size_t)(q->index + 1));
        if (!t)
            return LX_BAD_ALLOC;
        for (int i = num__glXClients; i <= q->index; i++)
            t[i] = NULL;
        __glXClients = t;
        num__glXClients = q->index + 1;
    }
    GLXClientState *s = __glXClients[q->index];
    if (!s) {
        s = (GLXClientState *)calloc(1, sizeof *s);
        if (!s)
            return LX_BAD_ALLOC;
        __glXClients[q->index] = s;
    }
    if (!s->inUse) {
        // On failure inUse stays zero, and the next request tries again.
        if (!CreateGLXClient((uint32_t)q->index))
            return LX_BAD_ALLOC;
        __glXResetClientState(q->index);
        s->inUse = 1;
    }
    // Points at the caller's stack record; lxGlxRequest clears it before it returns.
    s->current = q;
    int opcode = q->request[1];
    // The single tables have 160 entries, so this also bounds the index used below.
    if (opcode > 159)
        return LX_BAD_REQUEST;
    // Once a large command has begun, only further RenderLarge requests (opcode 2) are accepted
    // until it ends.
    if (s->piecesSoFar && opcode != 2)
        return LX_BAD_REQUEST;
    if (!q->swapped)
        return __glXSingleTable[opcode](s, q->request);
    // The common length field is reversed here for all handlers; each swapped handler reverses the
    // rest of its own fields.
    rev16(q->request + 2);
    return __glXSwapSingleTable[opcode](s, q->request);
}

// ---- Render and RenderLarge ----------------------------------------------------------

int __glXRender(GLXClientState *s, uint8_t *r)
{
    // Walks the commands after the 8-byte head without changing them. They must fill the request
    // exactly: one to three bytes left over refuse it.
    if (!glxHasWords(s, 2))
        return LX_BAD_LENGTH;
    size_t end = s->current->length;
    for (size_t at = 8; at < end;) {
        if (end - at < 4)
            return LX_BAD_LENGTH;
        // A command of 12 bytes with opcode 4 reads as 0x0004000C, giving n = 12 and op = 4.
        uint32_t h = rd32(r + at);  // length, then opcode
        size_t n = h & 0xFFFF;
        uint32_t op = h >> 16;
        // A length below 4 would not cover the command's own head, and a length of 0 would keep
        // the walk in place forever.
        if (n < 4 || n > end - at)
            return LX_BAD_LENGTH;
        if (!renderOpcode(op))
            return LX_BAD_REQUEST;
        at += n;
    }
    return 0;
}

int __glXRenderLarge(GLXClientState *s, uint8_t *r)
{
    // Four words also guarantee that length - 16 below cannot wrap.
    if (!glxHasWords(s, 4))
        return LX_BAD_LENGTH;
    // Pieces in the local order are forwarded one by one, so only their numbering is tracked. With
    // a total of 3, piecesSoFar goes 1, 2 and then back to 0, ready for the next command.
    int number = rd16(r + 8), total = rd16(r + 10);
    uint32_t bytes = rd32(r + 12);
    if (bytes > s->current->length - 16) {
        __glXResetLargeCommandStatus(s);
        return LX_BAD_LENGTH;
    }
    if (!s->piecesSoFar) {
        if (number != 1 || total < 1)
            return LX_BAD_REQUEST;
        // The first piece must hold the command's own length and opcode, at offsets 16 and 20,
        // because the opcode is checked next.
        if (bytes < 8)
            return LX_BAD_LENGTH;
        if (!renderOpcode(rd32(r + 20) & 0xFFFF))
            return LX_BAD_REQUEST;
        s->piecesSoFar = 1;
        s->piecesTotal = total;
        if (total == 1)
            __glXResetLargeCommandStatus(s);
        return 0;
    }
    // A piece out of turn, or one that announces another total, ends the whole command; a new one
    // has to start at piece 1.
    if (number != s->piecesSoFar + 1 || total != s->piecesTotal) {
        __glXResetLargeCommandStatus(s);
        return LX_BAD_REQUEST;
    }
    s->piecesSoFar = number;
    if (number == total)
        __glXResetLargeCommandStatus(s);
    return 0;
}

// Room in the collection buffer for count command bytes (the head's 16 before them, rounded
// to a word), grown with the pieces as they come: at least doubled, never beyond the
// command's declared length, which itself allocates nothing.
static int largeRoom(GLXClientState *s, size_t count, size_t length)
{
    // Needs count <= length and a length that is a multiple of four, or the cap would fall below
    // need. For 4000, 8000 and then 10000 bytes of a 10000-byte command, a fresh buffer grows to
    // 4016, 8032 and 10016.
    size_t need = 16 + ((count + 3) & ~(size_t)3), most = 16 + length;
    if (s->bufferSize >= need)
        return 1;
    size_t size = 2 * s->bufferSize > need ? 2 * s->bufferSize : need;
    if (size > most)
        size = most;
    // On failure the old buffer still belongs to the client state, which frees it at the next
    // reset.
    uint8_t *b = (uint8_t *)realloc(s->buffer, size);
    if (!b)
        return 0;
    s->buffer = b;
    s->bufferSize = size;
    return 1;
}

// Collects the pieces of a command in the other byte order, because its parameters can only be
// converted once they are all there. When the last piece has been converted, piecesSoFar equals
// piecesTotal, and that tells __glXHandleLargeRequests to send the command.
int __glXSwapRenderLarge(GLXClientState *s, uint8_t *r)
{
    if (!glxHasWords(s, 4))
        return LX_BAD_LENGTH;
    // The head is reversed in place before anything is read from it, so later readers, such as the
    // tag copy in __glXHandleLargeRequests, find it in the local order.
    rev32(r + 4);
    rev16(r + 8);
    rev16(r + 10);
    rev32(r + 12);
    int number = rd16(r + 8), total = rd16(r + 10);
    size_t bytes = rd32(r + 12);
    if (bytes > s->current->length - 16) {
        __glXResetLargeCommandStatus(s);
        return LX_BAD_LENGTH;
    }
    const uint8_t *data = r + 16;
    if (!s->piecesSoFar) {
        if (number != 1 || total < 1)
            return LX_BAD_REQUEST;
        // The first size is used again as a piece size when sending, so it must be whole words.
        if (bytes < 8 || bytes % 4)
            return LX_BAD_LENGTH;
        // The command's length and opcode are reversed before the copy, so the buffer holds them
        // in the local order.
        rev32(r + 16);
        rev32(r + 20);
        size_t length = rd32(r + 16);
        // Comparing with the declared length here keeps largeLength - largeCount from wrapping in
        // later pieces.
        if (!renderOpcode(rd32(r + 20) & 0xFFFF) || bytes > length)
            return LX_BAD_REQUEST;
        if (length % 4 || length > GLX_LARGE_MAX)
            return LX_BAD_LENGTH;
        if (!largeRoom(s, bytes, length))
            return LX_BAD_ALLOC;
        memcpy(s->buffer + 16, data, bytes);
        // Kept so that the first piece goes out at the size it came in, if the local server's
        // limit allows.
        s->firstLength = s->largeCount = bytes;
        s->largeLength = length;
        s->piecesSoFar = 1;
        s->piecesTotal = total;
    } else {
        // A command begun in the client's own order has no collection to continue.
        if (!s->buffer || !s->largeLength || number != s->piecesSoFar + 1 || total != s->piecesTotal ||
            bytes > s->largeLength - s->largeCount) {
            __glXResetLargeCommandStatus(s);
            return LX_BAD_REQUEST;
        }
        if (!largeRoom(s, s->largeCount + bytes, s->largeLength)) {
            __glXResetLargeCommandStatus(s);
            return LX_BAD_ALLOC;
        }
        // Pieces are joined without padding. The data starts at offset 16, which leaves room for a
        // request head in front of it.
        memcpy(s->buffer + 16 + s->largeCount, data, bytes);
        s->largeCount += bytes;
        s->piecesSoFar++;
        if (s->piecesSoFar < s->piecesTotal)
            return 0;
    }
    if (s->piecesSoFar < s->piecesTotal)
        return 0;
    uint32_t op = rd16(s->buffer + 20);
    // The collected bytes may fall short of the declared length by padding only: for 100 declared,
    // 97 to 100 pass and 96 is refused.
    if (((s->largeCount + 3) & ~(size_t)3) != s->largeLength || !renderOpcode(op)) {
        __glXResetLargeCommandStatus(s);
        return LX_BAD_REQUEST;
    }
    // Clears those missing bytes, up to three, so that no old buffer contents are sent.
    memset(s->buffer + 16 + s->largeCount, 0, s->largeLength - s->largeCount);
    // The parameters start after the 16 bytes of head room and the command's 8 bytes of length and
    // opcode.
    int e = glxSwapRenderCommand(op, s->buffer + 24, s->largeLength - 8);
    // The reset drops the command. Otherwise the counters would still say it is complete.
    if (e)
        __glXResetLargeCommandStatus(s);
    return e;
}

// Returns 1 when the request has been dealt with here, either held as one more piece or sent as
// part of the finished command, and 0 when the caller should forward it itself.
int __glXHandleLargeRequests(GLXRequestRec *q)
{
    if (!q->swapped || q->index < 0 || q->index >= num__glXClients)
        return 0;
    GLXClientState *s = __glXClients[q->index];
    if (!s || !s->inUse || !s->piecesTotal)
        return 0;
    if (s->piecesSoFar < s->piecesTotal)
        return 1;
    // The request length field is 16 bits wide, so a larger server limit cannot be used here.
    uint32_t L = xio ? xioMaxRequestLength(xio) : 0xFFFF;
    if (L > 65535)
        L = 65535;
    // Keeps P at 16 bytes or more, so the division below is valid.
    if (L < 8)
        L = 8;
    size_t P = 4 * (size_t)L - 16;
    size_t first = s->firstLength < P ? s->firstLength : P;
    size_t total = s->largeLength;
    // One first piece plus the rest rounded up. With P = 3984, first = 3984 and total = 10000,
    // 6016 bytes remain and T is 3: pieces of 3984, 3984 and 2032 bytes.
    size_t T = 1 + (total - first + P - 1) / P;
    uint8_t tag[4];
    memcpy(tag, q->request + 4, 4);
    int opcode = q->request[1];
    size_t at = 0;  // data bytes sent
    for (size_t k = 1; k <= T && T <= 65535; k++) {
        size_t n = k == 1 ? first : (total - at < P ? total - at : P);
        // From the second piece on, this head overwrites the last 16 bytes of data already passed
        // to xioSend. The pieces must therefore go out in ascending order, and the buffer cannot
        // be sent a second time.
        uint8_t *h = s->buffer + at;  // 16 bytes in front of the piece's data
        h[0] = __glXext;
        h[1] = (uint8_t)opcode;
        putCARD16(h + 2, (uint32_t)((n + 16) / 4));
        memcpy(h + 4, tag, 4);
        putCARD16(h + 8, (uint32_t)k);
        putCARD16(h + 10, (uint32_t)T);
        putCARD32(h + 12, (uint32_t)n);
        if (xio)
            xioSend(xio, h, (int)(n + 16));
        at += n;
    }
    __glXResetLargeCommandStatus(s);
    return 1;
}

// ---- Vendor-private requests ---------------------------------------------------------

int __glXVendorPrivate(GLXClientState *s, uint8_t *r)
{
    if (!glxHasWords(s, 2))
        return LX_BAD_LENGTH;
    uint32_t code = rd32(r + 4);
    if (code < 1 || code > 14)
        return LX_BAD_REQUEST;
    // The handler's result is not used; the request is forwarded either way.
    __glXVendorPrivTable_EXT[code - 1](s, r);
    // VendorPrivate has no reply: a registration would wait for nothing.
    freeContext(s->pending);
    s->pending = NULL;
    return 0;
}

int __glXSwapVendorPrivate(GLXClientState *s, uint8_t *r)
{
    if (!glxHasWords(s, 2))
        return LX_BAD_LENGTH;
    rev32(r + 4);
    uint32_t code = rd32(r + 4);
    if (code < 1 || code > 14)
        return LX_BAD_REQUEST;
    int e = __glXSwapVendorPrivTable_EXT[code - 1](s, r);
    freeContext(s->pending);
    s->pending = NULL;
    // Only a bad length stops the request. Other handler results become 0 and it is still
    // forwarded.
    return e == LX_BAD_LENGTH ? e : 0;
}

int __glXVendorPrivateWithReply(GLXClientState *s, uint8_t *r)
{
    if (!glxHasWords(s, 2))
        return LX_BAD_LENGTH;
    return glxNativeVendorPrivateWithReply(s, r, rd32(r + 4));
}

int glxNativeVendorPrivateWithReply(GLXClientState *s, uint8_t *r, uint32_t code)
{
    // Codes 1 to 14 go through the table, the cases below have handlers of their own, and the
    // ranges after them are relayed without edits.
    if (code >= 1 && code <= 14)
        return __glXVendorPrivTable_EXT[code - 1](s, r);
    switch (code) {
    case 1024: return glxQueryContextInfoEXT(s, r);
    case 65537: return glxMakeCurrentReadSGI(s, r);
    case 65540: return glxGetFBConfigsSGIX(s, r);
    case 65541: return glxCreateContextWithConfigSGIX(s, r);
    case 65542: return glxCreateGLXPixmapWithConfigSGIX(s, r);
    case 65546: return glxGetDrawableAttributesSGIX(s, r);
    default: break;
    }
    if ((code >= 1025 && code <= 1031) || (code >= 1422 && code <= 1428) || (code >= 65549 && code <= 65553))
        return glxRelay(s, r);
    return LX_BAD_REQUEST;
}

// ---- Replies --------------------------------------------------------------------------

void cb__glXRegisterReply(const unsigned char *bytes, int length, void *context)
{
    GLXReplyRec *c = (GLXReplyRec *)context;
    // Anything shorter than the 32-byte head cannot be relayed; the context is freed because no
    // other answer will use it.
    if (!bytes || length < 32) {
        freeContext(c);
        return;
    }
    // DoGLXReply edits head and data in place, so it gets a copy it may write to.
    uint8_t *copy = (uint8_t *)malloc((size_t)length);
    if (!copy) {
        freeContext(c);
        return;
    }
    memcpy(copy, bytes, (size_t)length);
    DoGLXReply(copy, 32, copy + 32, (size_t)length - 32, c);
    free(copy);
}

// The message body: index, flags, pad, the 32-byte head, the data.
void DoGLXReply(uint8_t *head, int, uint8_t *data, size_t length, GLXReplyRec *c)
{
    if (!c)
        return;
    // The client was reset after asking. Its index may belong to a new client by now, so the
    // answer is dropped.
    if (c->orphaned) {
        freeContext(c);
        return;
    }
    // Puts in the session's own sequence number, which the local server's numbering does not
    // match.
    putCARD16(head + 2, c->sequence);
    uint8_t flags = 0;
    DynaBuf *zipped = NULL;
    // Only the fields of the layout go upstream: an error's code, value and opcodes; a
    // reply's fields when its layout is known.
    uint32_t used = head[0] == 1 ? c->used : headBytes(0, 10);
    // With used at 0 the layout is not known and no byte is cleared.
    for (int i = 0; used && i < 32; i++)
        if (!(used & (1u << i)))
            head[i] = 0;
    if (head[0] == 1) {
        if (c->swapped) {
            if (c->swap)
                c->swap(head, data, length);
            else
                rev16(head + 2);
        }
        size_t limit = xdt.slow_link ? 512 : 1460;
        // Small data goes uncompressed, and so does data for which qrnZip gives nothing back.
        if (length > limit && (zipped = qrnZip(data, length)) != NULL) {
            data = zipped->data;
            length = (size_t)zipped->length;
            // The low two bits tell how many bytes are missing to a multiple of four: 1001 zipped
            // bytes give 3, so flags is 0x0B.
            flags = (uint8_t)(0x08 | ((4 - (length & 3)) & 3));
        }
    } else {
        // Made relative to the local GLX error base: with a base of 150, error 153 goes up as 3.
        head[1] = (uint8_t)(head[1] - __glXerror);
        if (c->swapped) {
            rev16(head + 2);
            rev32(head + 4);
            rev16(head + 8);
        }
        length = 0;
    }
    size_t n = 36 + length;
    // The message length is passed on as an int, so a body that would not fit is not sent.
    uint8_t *body = n <= INT32_MAX - 16 ? (uint8_t *)malloc(n) : NULL;
    if (body) {
        body[0] = (uint8_t)c->index;
        body[1] = flags;
        body[2] = body[3] = 0;
        memcpy(body + 4, head, 32);
        if (length)
            memcpy(body + 36, data, length);
        if (pio)
            pioSendMessage(pio, GLX_UP_REPLY, body, (int)n);
        free(body);
    }
    if (zipped)
        qrnZipDone(zipped);
    // This function owns the context on every path, so callers must not touch it afterwards.
    freeContext(c);
}

// ---- The LeanX requests -------------------------------------------------------------

int lxGlxRequest(const uint8_t *payload, int length)
{
    if (!payload || length < 4)
        return LX_BAD_LENGTH;
    PackReader pr;
    prInit(&pr, payload, (size_t)length, 0);
    GLXRequestRec q;
    memset(&q, 0, sizeof q);
    q.index = unpackCARD8(&pr);
    uint8_t flags = unpackCARD8(&pr);
    q.sequence = unpackCARD16(&pr);
    // Bit 0x01 gives the client's byte order; the request needs swapping when that differs from
    // this machine's.
    q.swapped = (flags & 0x01) != (myEndian() ? 1 : 0);
    uint8_t *data = (uint8_t *)payload + 4;
    size_t n = (size_t)length - 4;
    uint8_t *taken = NULL;
    DynaBuf *inflated = NULL;
    int result = 0, opcode = -1;
    uint32_t vendor = 0;

    if (flags & 0x04) {
        // Bit 0x04 brings data to be cached: an optional replacement word (0x10), an 8-byte key
        // and then the request, so the key lies in the 8 bytes before data + head.
        size_t head = (flags & 0x10) ? 12 : 8;
        if (n < head + 4) {
            result = LX_BAD_LENGTH;
            goto done;
        }
        if (flags & 0x10) {
            memcpy(&q.word, data, 4);
            q.hasWord = 1;
        }
        // The bytes are stored as received, still compressed when 0x02 is set, because unpacking
        // comes later.
        qrnCachePut(data + head - 8, flags, n - head, data + head);
        data += head;
        n -= head;
    } else if (flags & 0x08) {
        // Bit 0x08 sends only the replacement word and the key, 4 + 8 bytes; the request itself
        // comes from the cache.
        if (n < 12) {
            result = LX_BAD_LENGTH;
            goto done;
        }
        memcpy(&q.word, data, 4);
        q.hasWord = 1;
        uint32_t value = 0;
        n = qrnCacheGet(data + 4, &value, &taken);
        if (!n || !taken) {
            result = LX_BAD_VALUE;
            goto done;
        }
        data = taken;
    }
    if (flags & 0x02) {
        size_t cap = maxRequestBytes();
        inflated = qrnUnzipLimit(data, n, 4 * n < cap ? 4 * n : cap, cap);
        if (!inflated) {
            result = LX_BAD_LENGTH;
            goto done;
        }
        data = inflated->data;
        n = (size_t)inflated->length;
    }
    q.request = data;
    q.length = n;
    if (n >= 8) {
        // Read before the remaining checks, so that a refusal by any of them can still be
        // answered. Earlier failures leave opcode at -1 and get no answer.
        opcode = data[1];
        const uint8_t *w = q.hasWord ? (const uint8_t *)&q.word : data + 4;  // W goes over word 1
        vendor = q.swapped ? getOrder32(w, 1) : rd32(w);
    }
    if (n < 8) {
        result = LX_BAD_LENGTH;
        goto done;
    }
    // Word 1 can change between uses of the same cached request, so it travels apart and is put in
    // place here, in the client's byte order.
    if (q.hasWord)
        memcpy(data + 4, &q.word, 4);
    {
        // The length field is still in the client's order here; __glXDispatch reverses it later.
        // It must match the unpacked size exactly.
        size_t units = q.swapped ? (size_t)((data[2] << 8) | data[3]) : (size_t)rd16(data + 2);
        if (units * 4 != n || n > maxRequestBytes()) {
            result = LX_BAD_LENGTH;
            goto done;
        }
    }
    if (!__glXext || !(xdt.extensions & XDT_EXT_GLX)) {
        result = LX_BAD_IMPLEMENTATION;
        goto done;
    }
    result = __glXDispatch(&q);
    // A return of 1 means the piece was kept or the whole command already sent, so this request
    // must not go out as well.
    if (result == 0 && xio && !__glXHandleLargeRequests(&q)) {
        GLXClientState *s = __glXClients[q.index];
        // The session's major opcode is replaced by the local server's.
        data[0] = __glXext;
        if (s->pending) {
            // Registered right before the send, so the reply is tied to this request. From here
            // the X connection holds the context, and pending is cleared to keep the cleanup below
            // from freeing it.
            xioRegisterReply(xio, s->pending->callback, s->pending);
            s->pending = NULL;
        }
        xioSend(xio, data, (int)n);
    }
done:
    // Runs on success and failure alike: it drops a context that was never armed and clears
    // current, which points at q on this stack.
    if (q.index < num__glXClients && __glXClients && __glXClients[q.index]) {
        GLXClientState *s = __glXClients[q.index];
        freeContext(s->pending);
        s->pending = NULL;
        s->current = NULL;
    }
    if (result) {
        if (__trace__ & TRACE_ERROR)
            _debug("GlxRequest(%d): dropped, %s\n", q.sequence, strResult(result));
        // Must come before the buffers are released, because newContext reads the opcode and
        // vendor code from the request.
        answerRefusal(&q, opcode, vendor, result);
    }
    if (inflated)
        qrnZipDone(inflated);
    free(taken);
    return result;
}

namespace {

const char *className(int k)
{
    static const char *names[] = {"StaticGray", "GrayScale", "StaticColor", "PseudoColor", "TrueColor", "DirectColor"};
    return k >= 0 && k <= 5 ? names[k] : "unknown";
}

void sendOverlayVisuals(void)
{
    const DynaBuf *v = xdt.overlay_visuals;
    if (!v || !pio)
        return;
    size_t m = (size_t)v->length / 16;
    // A 4-byte count and 10 bytes for each 16-byte entry (4 + 1 + 4 + 1), so 3 entries make 34
    // bytes. A partial entry at the end is ignored.
    size_t n = 4 + 10 * m;
    uint8_t *body = (uint8_t *)calloc(1, n + 3);
    if (!body)
        return;
    uint8_t *p = packCARD32(body, (uint32_t)m);
    for (size_t i = 0; i < m; i++) {
        const uint8_t *it = v->data + 16 * i;
        p = packCARD32(p, LxVid(getCARD32(it)));
        p = packCARD8(p, it[4]);
        p = packCARD32(p, getCARD32(it + 8));
        p = packCARD8(p, it[12]);
    }
    pioSendMessage(pio, GLX_UP_OVERLAY_VISUALS, body, (int)n);
    free(body);
}

}  // namespace

int lxGlxMatchVisuals(const uint8_t *payload, int length)
{
    uint32_t def = xio ? xioDefaultVisual(xio, 0) : 0;
    if (!init_visual_mapper()) {
        FatalError("Fail to create visual mapper\n");
        return LX_BAD_ALLOC;
    }
    if (__trace__ & TRACE_DEBUG)
        _debug("MatchVisuals:\n");
    // Records are 48 bytes, of which the first 12 are read; an empty payload just matches nothing.
    size_t count = payload && length > 0 ? (size_t)length / 48 : 0;
    int ruleA = 0;
    DynaBuf *unmatched = NULL;
    int nUnmatched = 0;
    for (size_t i = 0; i < count; i++) {
        PackReader r;
        prInit(&r, payload + 48 * i, 48, 0);
        uint32_t id = unpackCARD32(&r);
        int klass = unpackCARD16(&r);
        unpackCARD16(&r);
        int entries = unpackCARD16(&r);
        int depth = unpackCARD16(&r);
        const XioVisual *found = NULL;
        int traced = 0;
        int nv = xio ? xio->n_visuals : 0;
        auto fits = [&](const XioVisual &v) {
            return v.depth == depth && v.klass == klass && v.colormap_entries == entries;
        };
        // Three passes, best choice first: the default visual, used once per message, then a
        // fitting visual not mapped yet, then any fitting one. If two session visuals fit a single
        // local one, the second gets it in the last pass.
        if (!ruleA)
            for (int k = 0; k < nv && !found; k++)
                if (xio->visuals[k].visual_id == def && fits(xio->visuals[k]) && !LxVid(def)) {
                    found = &xio->visuals[k];
                    ruleA = traced = 1;
                }
        for (int k = 0; k < nv && !found; k++)
            if (fits(xio->visuals[k]) && !LxVid(xio->visuals[k].visual_id))
                found = &xio->visuals[k], traced = 1;
        for (int k = 0; k < nv && !found; k++)
            if (fits(xio->visuals[k]))
                found = &xio->visuals[k];
        if (found) {
            add_visual_map(id, found->visual_id);
            if (traced && (__trace__ & TRACE_DEBUG))
                _debug("    %x -> %x (%d:%s)\n", id, found->visual_id, depth, className(klass));
        } else {
            // A visual without a match is only collected for the trace; the message as a whole
            // still succeeds.
            char line[96];
            int k = snprintf(line, sizeof line, "    0x%lx (%s planes=%d)\n", (unsigned long)id, className(klass), depth);
            unmatched = bufAppend(unmatched, line, (size_t)k);
            nUnmatched++;
        }
    }
    if (nUnmatched && (__trace__ & TRACE_ERROR)) {
        // Appends the terminating zero that printing with %s needs.
        unmatched = bufAppend(unmatched, "", 1);
        _debug("unmatch visual%s:\n%s", nUnmatched > 1 ? "(s)" : "\n", (const char *)unmatched->data);
    }
    free(unmatched);
    // Sent after the loop, because the entries go out with the ids that LxVid gives and the loop
    // has just added mappings.
    if ((xdt.settings & XDT_OVERLAY) && xdt.overlay_visuals)
        sendOverlayVisuals();
    return 0;
}

void glxInstallHandlers(void)
{
    lxInstallHandler(GLX_LX_REQUEST, lxGlxRequest, 4);
    lxInstallHandler(GLX_LX_MATCH_VISUALS, lxGlxMatchVisuals, 0);
}

void __glxRegister(XioRec *, int major, int firstEvent, int firstError)
{
    // Must come first: it sets the three GLX numbers to zero as well as dropping the old client
    // states.
    glxResetAll(1);
    __glXext = (uint8_t)major;
    __glXevent = (uint8_t)firstEvent;
    __glXerror = (uint8_t)firstError;
    glxInstallHandlers();
}
