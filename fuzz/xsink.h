// A local X connection that goes nowhere, for targets whose handlers write X11 requests:
// a socketpair behind an X11 record set up from a canned setup answer (one depth-24
// TrueColor screen with depths 1, 4, 8, 15, 16, 24 and 32 allowed). Everything written is
// counted and discarded. Nothing is read, so a round trip fails at once and closes the
// record, unless the sink answers round trips (xsinkAnswerRoundTrips): then each reply the
// record waits for inside a round trip comes as a 32-byte reply of zeros, or as the bytes the
// sink's script gives (xsinkScript: the local server's answers taken from a fuzz input), each
// request answered once. No extensions are listed.
#pragma once

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "link/xio.h"
#include "foundation/pack.h"

// Messages of a stream framed as X11 requests (a 16-bit length in words at bytes 2-3, or 0
// and a 32-bit one after it), counted by the code at byte `at`.
struct XTally {
    int at;
    uint32_t count[256];
    uint32_t head;  // bytes of the current message's head seen (up to 8)
    uint8_t headBytes[8];
    uint64_t skip;  // bytes of the current message still to come
};

inline void xtallyAdd(XTally *t, const uint8_t *b, size_t n)
{
    while (n) {
        if (t->skip) {
            uint64_t k = t->skip < n ? t->skip : n;
            t->skip -= k;
            b += k;
            n -= (size_t)k;
            continue;
        }
        t->headBytes[t->head++] = *b++;
        n--;
        uint32_t words = (uint32_t)t->headBytes[2] | (uint32_t)t->headBytes[3] << 8;
        if (t->head < 4 || (!words && t->head < 8))
            continue;
        if (!words)
            words = (uint32_t)t->headBytes[4] | (uint32_t)t->headBytes[5] << 8 |
                    (uint32_t)t->headBytes[6] << 16 | (uint32_t)t->headBytes[7] << 24;
        t->count[t->headBytes[t->at & 1]]++;
        uint64_t total = 4 * (uint64_t)words;
        t->skip = total > t->head ? total - t->head : 0;
        t->head = 0;
    }
}

struct XSink {
    int fd[2];
    uint64_t written;  // bytes the record wrote to the socket
    SioRec *sio;
    uint8_t kept[16384];  // the first bytes written since xsinkKeep (for tests)
    size_t keptLen;
    int answers;          // round trips are answered
    uint8_t answer[32];   // the rest of the answer being read
    int answerLeft;
    XTally requests;      // requests written, by major opcode
    void (*watch)(uint64_t written);  // told the bytes written after each write, when set
    void (*tap)(const void *bytes, size_t n);  // given the bytes of each write, when set
    // The next answer of a round trip, when set: for the request waiting (its serial and
    // opcode), a new malloc'd reply and its length, or 0 for the reply of zeros.
    int (*script)(void *user, const XioReply *request, uint8_t **reply);
    void *scriptUser;
    uint8_t *scripted;  // the scripted answer being read
    int scriptedLen;
    int answered;       // 1 + the serial last answered, 0 before any
};

namespace xsink {

inline int socketOf(void *o) { return ((XSink *)o)->fd[0]; }

// Inside a round trip, the reply to the oldest request waiting for one; outside one nothing
// yet (0). A sink that does not answer, or a round trip that waits for no reply, fails the
// read, which closes the record.
inline int readAnswer(void *o, void *buf, int size)
{
    XSink *s = (XSink *)o;
    const XioRec *x = (const XioRec *)s->sio;
    if (!s->answers)
        return -1;
    if (!s->answerLeft) {
        int waiting = x && x->priv && x->priv->waiting;
        const XioReply *r = waiting ? x->priv->pending_head : NULL;
        if (!r)
            return waiting ? -1 : 0;
        // A server answers a request once: a record that still waits for an answered one
        // (its bytes taken for something else) waits for nothing more, as on a real link.
        if (s->answered == r->serial + 1)
            return -1;
        s->answered = r->serial + 1;
        free(s->scripted);
        s->scripted = NULL;
        s->scriptedLen = 0;
        if (s->script)
            s->scriptedLen = s->script(s->scriptUser, r, &s->scripted);
        if (s->scriptedLen > 0 && s->scripted) {
            s->answerLeft = s->scriptedLen;
            int n = size < s->answerLeft ? size : s->answerLeft;
            memcpy(buf, s->scripted, (size_t)n);
            s->answerLeft -= n;
            return n;
        }
        free(s->scripted);
        s->scripted = NULL;
        s->scriptedLen = 0;
        memset(s->answer, 0, sizeof s->answer);
        s->answer[0] = 1;
        s->answer[2] = (uint8_t)r->serial;
        s->answer[3] = (uint8_t)(r->serial >> 8);
        s->answerLeft = (int)sizeof s->answer;
    }
    int n = size < s->answerLeft ? size : s->answerLeft;
    if (s->scripted) {
        memcpy(buf, s->scripted + s->scriptedLen - s->answerLeft, (size_t)n);
        s->answerLeft -= n;
        return n;
    }
    memcpy(buf, s->answer + sizeof s->answer - s->answerLeft, (size_t)n);
    s->answerLeft -= n;
    return n;
}

inline int discard(void *o, const void *bytes, int n)
{
    XSink *s = (XSink *)o;
    s->written += (uint64_t)n;
    xtallyAdd(&s->requests, (const uint8_t *)bytes, (size_t)n);
    size_t room = sizeof s->kept - s->keptLen, k = (size_t)n < room ? (size_t)n : room;
    memcpy(s->kept + s->keptLen, bytes, k);
    s->keptLen += k;
    if (s->tap)
        s->tap(bytes, (size_t)n);
    if (s->watch)
        s->watch(s->written);
    return n;
}
inline void closeBoth(void *o)
{
    XSink *s = (XSink *)o;
    close(s->fd[0]);
    close(s->fd[1]);
    free(s->scripted);
    free(s);
}
// A wait ends at once with the record readable; the read then fails and closes it.
inline void noWait(void *o)
{
    SioRec *sio = ((XSink *)o)->sio;
    if (sio)
        sio->flags |= SIO_READABLE;
}

// The setup answer after its 8-byte head; returns the bytes written.
inline int cannedSetup(uint8_t *out, uint8_t head[8])
{
    struct V { uint32_t id; int klass, entries; uint32_t r, g, b; };
    struct D { int depth; int n; V v[2]; };
    static const D depths[] = {
        {24, 2, {{0x21, 4, 256, 0xFF0000, 0xFF00, 0xFF}, {0x22, 5, 256, 0xFF0000, 0xFF00, 0xFF}}},
        {1, 0, {}}, {4, 0, {}},
        {8, 1, {{0x23, 3, 256, 0, 0, 0}}},
        {15, 0, {}},
        {16, 1, {{0x24, 4, 64, 0xF800, 0x7E0, 0x1F}}},
        {32, 1, {{0x25, 4, 256, 0xFF0000, 0xFF00, 0xFF}}},
    };
    static const uint8_t formats[][3] = {{1, 1, 32}, {4, 8, 32}, {8, 8, 32}, {15, 16, 32},
                                         {16, 16, 32}, {24, 32, 32}, {32, 32, 32}};
    static const char vendor[] = "tvmxc sink";  // 10 bytes, padded to 12
    uint8_t *p = out;
    p = putCARD32(p, 1);           // release
    p = putCARD32(p, 0x400000);    // resource-id base
    p = putCARD32(p, 0x1FFFFF);    // resource-id mask
    p = putCARD32(p, 0);           // motion buffer
    p = putCARD16(p, 10);
    p = putCARD16(p, 0xFFFF);      // maximum request length
    p = putCARD8(p, 1);            // screens
    p = putCARD8(p, sizeof formats / sizeof formats[0]);
    p = putCARD8(p, 0);            // image byte order LSBFirst
    p = putCARD8(p, 0);            // bitmap bit order
    p = putCARD8(p, 32);
    p = putCARD8(p, 32);
    p = putCARD8(p, 8);            // keycodes
    p = putCARD8(p, 255);
    p = putCARD32(p, 0);
    memcpy(p, vendor, 10);
    p = putPad(p + 10, 10);
    for (const auto &f : formats) {
        p = putCARD8(p, f[0]);
        p = putCARD8(p, f[1]);
        p = putCARD8(p, f[2]);
        memset(p, 0, 5);
        p += 5;
    }
    p = putCARD32(p, 0x100);       // root
    p = putCARD32(p, 0x20);        // default colormap
    p = putCARD32(p, 0xFFFFFF);
    p = putCARD32(p, 0);
    p = putCARD32(p, 0);
    p = putCARD16(p, 1280);
    p = putCARD16(p, 1024);
    p = putCARD16(p, 338);
    p = putCARD16(p, 270);
    p = putCARD16(p, 1);
    p = putCARD16(p, 1);
    p = putCARD32(p, 0x21);        // root visual
    p = putCARD8(p, 0);
    p = putCARD8(p, 0);
    p = putCARD8(p, 24);
    p = putCARD8(p, sizeof depths / sizeof depths[0]);
    for (const D &d : depths) {
        p = putCARD8(p, (uint32_t)d.depth);
        p = putCARD8(p, 0);
        p = putCARD16(p, (uint32_t)d.n);
        p = putCARD32(p, 0);
        for (int i = 0; i < d.n; i++) {
            const V &v = d.v[i];
            p = putCARD32(p, v.id);
            p = putCARD8(p, (uint32_t)v.klass);
            p = putCARD8(p, 8);
            p = putCARD16(p, (uint32_t)v.entries);
            p = putCARD32(p, v.r);
            p = putCARD32(p, v.g);
            p = putCARD32(p, v.b);
            p = putCARD32(p, 0);
        }
    }
    int n = (int)(p - out);
    uint8_t *h = head;
    h = putCARD8(h, 1);
    h = putCARD8(h, 0);
    h = putCARD16(h, 11);
    h = putCARD16(h, 0);
    putCARD16(h, (uint32_t)(n / 4));
    return n;
}

}  // namespace xsink

// A connected-looking record over the sink, or NULL. sioClose releases both.
inline XioRec *xsinkOpen(XSink **out)
{
    XSink *s = (XSink *)calloc(1, sizeof *s);
    XioRec *x = (XioRec *)calloc(1, sizeof *x);
    if (!s || !x || socketpair(AF_UNIX, SOCK_STREAM, 0, s->fd) != 0) {
        free(s);
        free(x);
        return NULL;
    }
    if (!_sioClone(&x->sio, "hostx", s, xsink::socketOf, xsink::readAnswer, xsink::discard,
                   xsink::closeBoth, xsink::noWait)) {
        xsink::closeBoth(s);
        free(x);
        return NULL;
    }
    s->sio = &x->sio;
    uint8_t setup[1024], head[8];
    int n = xsink::cannedSetup(setup, head);
    x->info = _xioParseSetup(setup, n, head);
    int visuals = 0;
    for (int i = 0; x->info && i < x->info->n_screens; i++)
        for (int d = 0; d < x->info->screens[i].n_depths; d++)
            visuals += x->info->screens[i].depths[d].n_visuals;
    x->visuals = x->info ? (XioVisual *)calloc((size_t)visuals + 1, sizeof *x->visuals) : NULL;
    if (!x->visuals || !_xioInit(x)) {
        sioClose(&x->sio);
        return NULL;
    }
    for (int d = 0; d < x->info->screens[0].n_depths; d++) {
        const XioDepth *dp = &x->info->screens[0].depths[d];
        for (int j = 0; j < dp->n_visuals; j++) {
            const XioVisualType *vt = &dp->visuals[j];
            XioVisual *v = &x->visuals[x->n_visuals++];
            v->visual_id = vt->visual_id;
            v->klass = vt->klass;
            v->bits_per_rgb = vt->bits_per_rgb;
            v->colormap_entries = vt->colormap_entries;
            v->red_mask = vt->red_mask;
            v->green_mask = vt->green_mask;
            v->blue_mask = vt->blue_mask;
            v->depth = dp->depth;
            v->red_shift = mask_lowest(vt->red_mask);
            v->green_shift = mask_lowest(vt->green_mask);
            v->blue_shift = mask_lowest(vt->blue_mask);
        }
    }
    x->ext_loaded = 1;  // no extensions: no query goes out
    x->sio.channel = 'x';
    if (out)
        *out = s;
    return x;
}

// From now on the sink answers the round trips of its record (see above).
inline void xsinkAnswerRoundTrips(XSink *s)
{
    s->answers = 1;
}

// From now on each round trip's answer comes from script while it gives one (see XSink).
inline void xsinkScript(XSink *s, int (*script)(void *, const XioReply *, uint8_t **), void *user)
{
    s->script = script;
    s->scriptUser = user;
}

// Bytes the record has put out so far: written, and still waiting in its queue.
inline uint64_t xsinkBytes(const XioRec *x, const XSink *s)
{
    return s->written + (uint64_t)(x->priv ? x->priv->out_len : 0);
}

// Writes out what waits in the record's queue and starts keeping the bytes written anew.
inline void xsinkKeep(XioRec *x, XSink *s)
{
    x->sio.flush(&x->sio);
    s->keptLen = 0;
}

// The bytes written since xsinkKeep (the queue written out first).
inline size_t xsinkKept(XioRec *x, XSink *s, const uint8_t **bytes)
{
    x->sio.flush(&x->sio);
    *bytes = s->kept;
    return s->keptLen;
}

// Hands bytes to the record as if the local server had sent them (replies, errors, events):
// they go through the record's own reading of its input.
inline void xsinkDeliver(XioRec *x, const uint8_t *bytes, size_t n)
{
    SioRec *s = &x->sio;
    if (!n || !_sio_prepare(s, (int)n))
        return;
    memcpy(s->iptr + s->ilen, bytes, n);
    s->ilen += (int)n;
    for (int i = 0; i < 4096 && !(s->flags & SIO_CLOSED) && s->ilen >= s->needed; i++)
        if (!s->on_data(s))
            break;
}

// The serial of the oldest reply the record waits for, -1 when it waits for none.
inline int xsinkPendingSerial(const XioRec *x)
{
    return x->priv && x->priv->pending_head ? x->priv->pending_head->serial : -1;
}
