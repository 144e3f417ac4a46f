#include "dix/selection.h"

#include <stdlib.h>
#include <string.h>

#include "dix/display.h"
#include "dix/qrnreq.h"
#include "dix/upcalls.h"
#include "foundation/buf.h"
#include "foundation/pack.h"
#include "foundation/trace.h"
#include "link/pio.h"
#include "link/sio.h"
#include "link/xio.h"

namespace {

enum { UP_PASTE = 34, UP_WANTED = 49, UP_LOST = 56 };
enum { TYPE_UCS2 = 2, CHUNK_MAX = 65527, EVENT = 32, LEAVE_MS = 137, WAIT_MS = 10 };
enum { PASTE_AHEAD = 65536, PASTE_MIN = 4096 };

struct SelectionRec {
    uint32_t owner, selection, property;
    uint32_t lastTarget;
    int owned;
    int waitOver;  // shared with the GUI thread's timer callback: atomic
    uint32_t selTime, dataTime;
    int leaveTimer;
    DynaBuf *queue;  // unanswered SelectionRequest events, 32 bytes each
    DynaBuf *data;   // UCS-2 in the client's order, or raw bytes
    int type;
};

SelectionRec s;
unsigned int s_timer;  // the GUI timer of the wait; only the engine thread touches it
DynaBuf *s_sent;       // the text last sent to the proxy (the paste check)
size_t s_sentLen;

// An incremental (INCR) transfer of the host selection into the shell's property: the
// chunks of the target's type gathered up to SELECTION_TEXT_MAX, a longer text drained and
// dropped.
struct Incr {
    int active, dropped;
    int drain;      // an answer to TIMESTAMP: taken to its end, then the text is asked
    uint32_t target, time;
    DynaBuf *text;
} s_incr;

void endIncr(void)
{
    free(s_incr.text);
    memset(&s_incr, 0, sizeof s_incr);
}

struct Atoms {
    uint32_t timestamp, incr, targets, string, utf8, utf8dash, compound, integer;
} a;

int usable(void)
{
    return xio && !(xio->sio.flags & SIO_CLOSED);
}

void errorText(const char *text)
{
    if (__trace__ & TRACE_ERROR)
        _debug("%s", text);
}

uint32_t now(void)
{
    uint32_t t = xioGetTimeInMillis(xio);
    return t ? t : 1;  // 0 means no data
}

int offered(uint32_t target)
{
    return target && (target == a.timestamp || target == a.targets || target == a.string || target == a.utf8 ||
                      target == a.utf8dash);
}

int proxyBig(void)
{
    return pio && pio->endian == 1;
}

void setOwner(uint32_t owner)
{
    XReq r;
    xreqBegin(&r, 22, 0, 16);
    xreqCARD32(&r, owner);
    xreqCARD32(&r, s.selection);
    xreqCARD32(&r, 0);
    xreqSend(&r);
}

void convert(uint32_t target, uint32_t time)
{
    endIncr();  // a new conversion abandons a transfer under way
    XReq r;
    xreqBegin(&r, 24, 0, 24);
    xreqCARD32(&r, s.owner);
    xreqCARD32(&r, s.selection);
    xreqCARD32(&r, target);
    xreqCARD32(&r, s.property);
    xreqCARD32(&r, time);
    xreqSend(&r);
    s.lastTarget = target;
}

// ChangeProperty built from the bytes put: the long form when the connection has it, refused
// above the connection's limit. 1 sent.
int changeProperty(uint32_t window, uint32_t property, uint32_t type, int format, const void *data,
                   size_t bytes)
{
    size_t items = format == 32 ? bytes / 4 : format == 16 ? bytes / 2 : bytes;
    if ((uint64_t)bytes + 24 > ((uint64_t)1 << 34))
        return 0;
    XReq r;
    xreqBegin(&r, 18, 0, 24 + ((bytes + 3) & ~(size_t)3));
    xreqCARD32(&r, window);
    xreqCARD32(&r, property);
    xreqCARD32(&r, type);
    xreqCARD8(&r, (uint32_t)format);
    xreqCARD8(&r, 0);
    xreqCARD16(&r, 0);
    xreqCARD32(&r, (uint32_t)items);
    xreqBytes(&r, data, bytes);
    return xreqSend(&r) >= 0;
}

void notifyRequestor(const uint8_t *ev, uint32_t property)
{
    XReq r;
    xreqBegin(&r, 25, 0, 44);
    xreqCARD32(&r, getCARD32(ev + 12));  // requestor
    xreqCARD32(&r, 0);
    xreqCARD8(&r, 31);
    xreqCARD8(&r, 0);
    xreqCARD16(&r, 0);
    xreqCARD32(&r, getCARD32(ev + 4));   // time
    xreqCARD32(&r, getCARD32(ev + 12));  // requestor
    xreqCARD32(&r, getCARD32(ev + 16));  // selection
    xreqCARD32(&r, getCARD32(ev + 20));  // target
    xreqCARD32(&r, property);
    for (int i = 0; i < 2; i++)
        xreqCARD32(&r, 0);
    xreqSend(&r);
}

int timerCallback(void *)
{
    __atomic_store_n(&s.waitOver, 1, __ATOMIC_RELEASE);
    return 0;  // ends the timer; the engine forgets its id
}

int waitOver(void)
{
    return __atomic_load_n(&s.waitOver, __ATOMIC_ACQUIRE);
}

void setWaitOver(int v)
{
    __atomic_store_n(&s.waitOver, v, __ATOMIC_RELEASE);
}

// Ends the GUI timer: one that ended itself is only forgotten.
void dropTimer(void)
{
    if (s_timer && !waitOver())
        dixGui()->timeoutRemove(s_timer);
    s_timer = 0;
}

void answer(const uint8_t *ev);

void answerQueue(void)
{
    DynaBuf *q = s.queue;
    s.queue = NULL;
    if (!q)
        return;
    for (int32_t at = 0; at + EVENT <= q->length; at += EVENT)
        answer(q->data + at);
    free(q);
}

void sendText(const uint8_t *ev, uint32_t target)
{
    uint32_t requestor = getCARD32(ev + 12), property = getCARD32(ev + 24);
    const DynaBuf *d = s.data;
    size_t n = d ? (size_t)d->length : 0;
    int ok;
    if (s.type != TYPE_UCS2) {
        ok = changeProperty(requestor, property, target, 8, d ? d->data : NULL, n);
    } else {
        size_t units = n / 2;
        while (units && ((const uint16_t *)(const void *)d->data)[units - 1] == 0)
            units--;  // a terminating zero is not text
        uint8_t *out = (uint8_t *)malloc(units * 3 + 1);
        if (!out) {
            errorText("Fail to convert to utf8 (BadAlloc)\n");
            return;  // left unanswered
        }
        size_t m = lxselUcs2ToUtf8((const uint16_t *)(const void *)d->data, units, out);
        if ((__trace__ & TRACE_DEBUG) && m)
            dumpbin("ucs2utf8", out, (int)(m > 4096 ? 4096 : m));
        ok = changeProperty(requestor, property, target, 8, out, m);
        free(out);
    }
    notifyRequestor(ev, ok ? property : 0);
}

void answer(const uint8_t *ev)
{
    uint32_t owner = getCARD32(ev + 8), requestor = getCARD32(ev + 12), selection = getCARD32(ev + 16);
    uint32_t target = getCARD32(ev + 20), property = getCARD32(ev + 24);
    if (!s.owned || owner != s.owner || selection != s.selection || !offered(target) || !property) {
        notifyRequestor(ev, 0);
        return;
    }
    if (target == a.timestamp) {
        uint32_t t = s.selTime;
        notifyRequestor(ev, changeProperty(requestor, property, target, 32, &t, 4) ? property : 0);
        return;
    }
    if (target == a.targets) {
        // of type ATOM, as every requestor reads a target list
        uint32_t list[5] = {a.timestamp, a.targets, a.string, a.utf8, a.utf8dash};
        notifyRequestor(ev, changeProperty(requestor, property, 4, 32, list, sizeof list) ? property : 0);
        return;
    }
    if (s.dataTime) {
        sendText(ev, target);
        return;
    }
    if (!s.queue || s.queue->length == 0) {
        uint8_t body[4] = {0, 0, 0, 0};
        if (pio)
            pioSendMessage(pio, UP_WANTED, body, 4);
        dropTimer();
        setWaitOver(0);
        s_sentLen = 0;
    }
    s.queue = bufAppend(s.queue, ev, EVENT);
    if (!waitOver()) {
        if (!s_timer)
            s_timer = dixGui()->timeoutAdd(WAIT_MS, timerCallback, NULL);
        return;
    }
    // The wait ended without data: the last text known, or a space.
    s_timer = 0;
    setWaitOver(0);
    if (!s.data) {
        s.data = bufSet(s.data, " ", 1);
        s.type = 0;
    }
    setWaitOver(1);
    s.dataTime = now();
    answerQueue();
}

uint32_t leaveTimer(int, uint32_t, void *)
{
    s.leaveTimer = 0;
    return 0;
}

// A paste goes up behind the input: one chunk a loop round at most, and only while fewer than
// PASTE_AHEAD bytes wait on the link, so a key or a button waits behind no more than that and
// the engine thread never waits for room on the socket.
struct PasteRec {
    uint8_t *wire;  // UCS-2 in the proxy's order, the terminating unit included
    size_t bytes, at;
    uint8_t *next;  // a newer text, once the one going up is through
    size_t nextBytes;
    int task;
    SioContext *ctx;  // the loop that runs the task
};
PasteRec s_paste;

void pasteDrop(void)
{
    free(s_paste.wire);
    free(s_paste.next);
    s_paste.wire = s_paste.next = NULL;
    s_paste.bytes = s_paste.at = s_paste.nextBytes = 0;
}

// One chunk when the link takes it now (room < 0: no socket to ask, any size); 1 when sent.
int pasteChunk(int room)
{
    size_t left = s_paste.bytes - s_paste.at;
    size_t m = left > (size_t)CHUNK_MAX ? (size_t)CHUNK_MAX : left;
    if (room >= 0) {
        size_t fits = room > 12 ? (size_t)room - 12 : 0;  // the frame's head, the chunk's and the pad
        if (fits < m) {
            if (fits < PASTE_MIN)
                return 0;
            m = fits;
        }
    }
    uint8_t *body = (uint8_t *)malloc(4 + m);
    if (!body) {
        errorText("Fail to convert to UCS2 (BadAlloc)\n");
        pasteDrop();
        return 0;
    }
    int big = proxyBig();
    int last = s_paste.at + m == s_paste.bytes;
    body[0] = TYPE_UCS2;
    body[1] = (uint8_t)last;
    body[2] = (uint8_t)(big ? m >> 8 : m);
    body[3] = (uint8_t)(big ? m : m >> 8);
    memcpy(body + 4, s_paste.wire + s_paste.at, m);
    pioSendMessage(pio, UP_PASTE, body, (int)(4 + m));
    free(body);
    s_paste.at += m;
    if (last) {
        free(s_paste.wire);
        s_paste.wire = s_paste.next;
        s_paste.bytes = s_paste.nextBytes;
        s_paste.at = 0;
        s_paste.next = NULL;
        s_paste.nextBytes = 0;
    }
    return 1;
}

int pasteTask(int id, void *)
{
    if (!pio || (pio->sio.flags & SIO_CLOSED))
        pasteDrop();
    if (s_paste.wire && pasteChunk(sioSendRoom(&pio->sio, PASTE_AHEAD)))
        pioFlush(pio);
    if (!s_paste.wire) {
        s_paste.task = 0;
        sioTaskKill(s_paste.ctx, id);
    }
    return 0;
}

// Takes the wire bytes. A text replaces one not begun; one begun goes up whole first.
void pasteQueue(uint8_t *wire, size_t bytes)
{
    if (!pio) {
        free(wire);
        return;
    }
    if (s_paste.wire && s_paste.at > 0) {
        free(s_paste.next);
        s_paste.next = wire;
        s_paste.nextBytes = bytes;
    } else {
        free(s_paste.wire);
        s_paste.wire = wire;
        s_paste.bytes = bytes;
        s_paste.at = 0;
    }
    if (!pio->sio.ctx) {
        // No loop runs the connection: all at once.
        while (s_paste.wire && pio)
            pasteChunk(-1);
        if (pio)
            pioFlush(pio);
        return;
    }
    if (!s_paste.task) {
        s_paste.ctx = pio->sio.ctx;
        s_paste.task = sioTaskAdd(s_paste.ctx, pasteTask, NULL);
    }
    if (!s_paste.task)
        pasteDrop();
}

void sendPaste(const uint8_t *text, size_t n)
{
    if (n == s_sentLen && (n == 0 || (s_sent && memcmp(s_sent->data, text, n) == 0)))
        return;  // the whole text is the one last sent
    s_sent = bufSet(s_sent, text, n);
    s_sentLen = n;
    uint16_t *units = (uint16_t *)malloc((n + 1) * sizeof(uint16_t));
    if (!units) {
        errorText("Fail to convert to UCS2 (BadAlloc)\n");
        return;
    }
    size_t count = 0;
    if (!lxselUtf8ToUcs2(text, n, units, &count)) {
        errorText("Fail to convert to UCS2 (BadValue)\n");
        free(units);
        return;
    }
    units[count++] = 0;
    size_t bytes = count * 2;
    uint8_t *wire = (uint8_t *)units;
    int big = proxyBig();
    for (size_t i = 0; i < count; i++) {
        uint16_t u = units[i];
        wire[2 * i] = (uint8_t)(big ? u >> 8 : u);
        wire[2 * i + 1] = (uint8_t)(big ? u : u >> 8);
    }
    pasteQueue((uint8_t *)units, bytes);
}

void onClear(XioRec *, const unsigned char *ev)
{
    lxselSelectionClear(ev);
}

void onRequest(XioRec *, const unsigned char *ev)
{
    lxselSelectionRequest(ev);
}

void onNotify(XioRec *, const unsigned char *ev)
{
    lxselSelectionNotify(ev);
}

}  // namespace

void initLxSelection(const char *name)
{
    free(s.data);
    free(s.queue);
    if (s.leaveTimer && xio)
        sioTimerKill(xio->sio.ctx, s.leaveTimer);
    dropTimer();
    memset(&s, 0, sizeof s);
    endIncr();
    s_sentLen = 0;
    s.owner = xdt.shell_window;
    if (!usable())
        return;
    // One wait for all of them; the connection keeps the names it interned, so later calls
    // cost no round trip.
    const char *names[] = {name, "LXSEL", "TIMESTAMP", "INCR", "TARGETS", "STRING", "UTF8_STRING", "UTF-8",
                           "COMPOUND_TEXT", "INTEGER"};
    uint32_t got[sizeof names / sizeof names[0]];
    xioInternAtoms(xio, names, (int)(sizeof names / sizeof names[0]), 0, got);
    s.selection = got[0];
    s.property = got[1];
    a.timestamp = got[2];
    a.incr = got[3];
    a.targets = got[4];
    a.string = got[5];
    a.utf8 = got[6];
    a.utf8dash = got[7];
    a.compound = got[8];
    a.integer = got[9];
    xioRegisterEvent(xio, 29, onClear, 0);
    xioRegisterEvent(xio, 30, onRequest, 0);
    xioRegisterEvent(xio, 31, onNotify, 0);
}

void lxselNotify(int kind)
{
    if (!usable())
        return;
    if (kind == 4) {
        s.selTime = xioGetTimeInMillis(xio);
        s.dataTime = 0;
        if (!s.owned) {
            setOwner(s.owner);
            s.owned = 1;
        }
    } else if (kind == 5) {
        if (s.owned) {
            setOwner(0);
            s.owned = 0;
        }
        s.dataTime = 0;
    }
}

void setSelection(const DynaBuf *data, int type)
{
    if (!data || data->length <= 0)
        return;
    DynaBuf *copy = bufSet(NULL, data->data, (size_t)data->length);
    if (!copy)
        return;
    if (type == TYPE_UCS2) {
        // into the client's order; an odd last byte is no unit
        copy->length &= ~1;
        int big = proxyBig();
        for (int32_t i = 0; i + 1 < copy->length; i += 2) {
            uint16_t u = big ? (uint16_t)(copy->data[i] << 8 | copy->data[i + 1])
                             : (uint16_t)(copy->data[i] | copy->data[i + 1] << 8);
            memcpy(copy->data + i, &u, 2);
        }
    }
    free(s.data);
    s.data = copy;
    s.type = type;
    s.dataTime = usable() ? now() : 1;
    if (usable())
        answerQueue();
}

void lxselButton(int button, int pressed)
{
    if (button == 1 && !pressed)
        s.dataTime = 0;
}

void lxselEnterNotify(uint32_t time)
{
    if (s.leaveTimer) {
        if (xio)
            sioTimerKill(xio->sio.ctx, s.leaveTimer);
        s.leaveTimer = 0;
        return;
    }
    if (s.owned || !usable() || !s.owner)
        return;
    convert(a.timestamp, time);
}

void lxselLeaveNotify(void)
{
    if (!xio)
        return;
    if (s.leaveTimer)
        sioTimerKill(xio->sio.ctx, s.leaveTimer);
    s.leaveTimer = sioTimerAdd(xio->sio.ctx, LEAVE_MS, leaveTimer, NULL);
}

// The host selection's owner now (round trip); the shell's id when it cannot be read, so that
// an unreadable answer loses nothing.
uint32_t currentOwner(void)
{
    uint8_t req[8];
    putCARD32(putCARD16(putCARD8(putCARD8(req, 23), 0), 2), s.selection);
    const unsigned char *rep = xioRoundTrip(xio, req, 8);
    return rep && rep[0] == 1 ? getCARD32(rep + 8) : s.owner;
}

void lxselSelectionClear(const uint8_t *ev)
{
    if (getCARD32(ev + 12) != s.selection || !s.selection)
        return;
    // The client's own release is no loss, and a clear of an ownership the session has
    // since taken again is stale.
    if (!s.owned || !xio || currentOwner() == s.owner)
        return;
    s.owned = 0;
    s.selTime = 0;
    if (pio) {
        pioSendMessage(pio, UP_LOST, NULL, 0);
        pioFlush(pio);
    }
}

void lxselSelectionRequest(const uint8_t *ev)
{
    if (!usable())
        return;
    answer(ev);
    if (xio->sio.flush)
        xio->sio.flush(&xio->sio);
}

// Reads the owner's answer on our property, whatever its type, and deletes it.
static int takeAnswer(XioPropertyQuery *q)
{
    memset(q, 0, sizeof *q);
    q->delete_flag = 1;
    q->window = s.owner;
    q->property = s.property;
    return xioGetProperty(xio, q);
}

void lxselSelectionNotify(const uint8_t *ev)
{
    uint32_t requestor = getCARD32(ev + 8), selection = getCARD32(ev + 12);
    uint32_t target = getCARD32(ev + 16), property = getCARD32(ev + 20), time = getCARD32(ev + 4);
    if (s.owned || !usable() || requestor != s.owner || selection != s.selection)
        return;
    if (!property) {
        if (s.lastTarget == a.timestamp)
            convert(a.utf8, 0);
        else if (s.lastTarget == a.utf8 || s.lastTarget == a.utf8dash)
            convert(a.string, 0);
        return;
    }
    if (target != a.timestamp && target != a.utf8 && target != a.string && target != a.utf8dash)
        return;
    // Read and deleted whatever its type: an answer of another type does not stay behind.
    XioPropertyQuery q;
    int ok = takeAnswer(&q);
    if (q.type == a.incr && a.incr) {
        // The owner sends the answer in chunks, each a new value of the property (deleting it
        // above started the transfer); an answer to TIMESTAMP so sent is no timestamp.
        free(q.value);
        endIncr();
        s_incr.active = 1;
        s_incr.target = target;
        s_incr.drain = target == a.timestamp;
        s_incr.time = time;
        return;
    }
    if (target == a.timestamp) {
        // An answer of another type than TIMESTAMP or INTEGER (some owners send their text)
        // is no timestamp: the text is asked all the same.
        int stamp = ok && (q.type == a.timestamp || q.type == a.integer) && q.format == 32;
        uint32_t value = stamp && q.n_items >= 1 && q.value ? getCARD32(q.value) : 0;
        if (!value)
            value = s.selTime + 1;
        free(q.value);
        if (value > s.selTime) {
            s.selTime = value;
            convert(a.utf8, time);
        }
        return;
    }
    if (!ok || q.type != target) {
        free(q.value);
        return;
    }
    size_t n = (size_t)(q.format / 8) * q.n_items;
    sendPaste(q.value ? q.value : (const uint8_t *)"", q.value ? n : 0);
    free(q.value);
}

int lxselPropertyNotify(const uint8_t *ev)
{
    uint32_t window = getCARD32(ev + 4), atom = getCARD32(ev + 8);
    if (!s.owner || window != s.owner)
        return 0;
    if (!s_incr.active || atom != s.property || ev[16] != 0 || !usable())
        return 1;  // the shell's other properties, a deletion, or no transfer
    XioPropertyQuery q;
    int ok = takeAnswer(&q);
    if (!q.type || (q.type != s_incr.target && !s_incr.drain)) {  // not a chunk: the transfer is over
        free(q.value);
        errorText("Selection transfer of another type ended\n");
        endIncr();
        return 1;
    }
    size_t n = ok && q.value ? (size_t)(q.format / 8) * q.n_items : 0;
    if (!n) {  // the empty chunk ends it
        free(q.value);
        if (s_incr.drain) {
            uint32_t time = s_incr.time;
            s.selTime++;
            convert(a.utf8, time);
            return 1;
        }
        if (s_incr.dropped)
            errorText("Selection text beyond SELECTION_TEXT_MAX dropped\n");
        else
            sendPaste(s_incr.text ? s_incr.text->data : (const uint8_t *)"",
                      s_incr.text ? (size_t)s_incr.text->length : 0);
        endIncr();
        return 1;
    }
    size_t held = s_incr.text ? (size_t)s_incr.text->length : 0;
    if (s_incr.drain) {
        free(q.value);
        return 1;
    }
    if (s_incr.dropped || n > (size_t)SELECTION_TEXT_MAX - held) {
        s_incr.dropped = 1;  // drained to its end, so that the owner finishes
        free(s_incr.text);
        s_incr.text = NULL;
    } else {
        s_incr.text = bufAppend(s_incr.text, q.value, n);
    }
    free(q.value);
    return 1;
}

int lxselUtf8ToUcs2(const uint8_t *t, size_t n, uint16_t *out, size_t *units)
{
    size_t k = 0, i = 0;
    while (i < n) {
        // ASCII runs, eight bytes at a time
        while (i + 8 <= n) {
            uint64_t w;
            memcpy(&w, t + i, 8);
            if (w & 0x8080808080808080ull)
                break;
            for (int j = 0; j < 8; j++)
                out[k + j] = t[i + j];
            k += 8;
            i += 8;
        }
        if (i >= n)
            break;
        uint32_t c = t[i];
        if (c < 0x80) {
            out[k++] = (uint16_t)c;
            i++;
            continue;
        }
        int len;
        uint32_t min2;  // the least second byte of a shortest form
        if (c < 0xC2)
            return 0;
        if (c < 0xE0) {
            len = 2, c &= 0x1F, min2 = 0x80;
        } else if (c < 0xF0) {
            len = 3, c &= 0x0F, min2 = c == 0 ? 0xA0 : 0x80;
        } else if (c < 0xF8) {
            len = 4, c &= 0x07, min2 = c == 0 ? 0x90 : 0x80;
        } else if (c < 0xFC) {
            len = 5, c &= 0x03, min2 = c == 0 ? 0x88 : 0x80;
        } else if (c < 0xFE) {
            len = 6, c &= 0x01, min2 = c == 0 ? 0x84 : 0x80;
        } else {
            return 0;
        }
        if (n - i < (size_t)len)
            return 0;
        if (t[i + 1] < min2 || t[i + 1] > 0xBF)
            return 0;
        for (int j = 1; j < len; j++) {
            uint32_t b = t[i + j];
            if ((b & 0xC0) != 0x80)
                return 0;
            c = (c << 6) | (b & 0x3F);
        }
        out[k++] = c > 0xFFFF ? 0xFFFD : (uint16_t)c;
        i += (size_t)len;
    }
    *units = k;
    return 1;
}

size_t lxselUcs2ToUtf8(const uint16_t *u, size_t n, uint8_t *out)
{
    uint8_t *p = out;
    for (size_t i = 0; i < n; i++) {
        uint32_t c = u[i];
        if (c < 0x80) {
            *p++ = (uint8_t)c;
        } else if (c < 0x800) {
            *p++ = (uint8_t)(0xC0 | c >> 6);
            *p++ = (uint8_t)(0x80 | (c & 0x3F));
        } else {
            *p++ = (uint8_t)(0xE0 | c >> 12);
            *p++ = (uint8_t)(0x80 | ((c >> 6) & 0x3F));
            *p++ = (uint8_t)(0x80 | (c & 0x3F));
        }
    }
    return (size_t)(p - out);
}

void lxselShutdown(void)
{
    endIncr();
    free(s.data);
    free(s.queue);
    free(s_sent);
    s.data = s.queue = s_sent = NULL;
    s_sentLen = 0;
    s.owned = 0;
    s.dataTime = 0;
    s.leaveTimer = 0;  // the context that held it is gone
    s_timer = 0;
    pasteDrop();
    s_paste.task = 0;
    s_paste.ctx = NULL;
}

int lxselOwned(void)
{
    return s.owned;
}

unsigned int lxselTimerId(void)
{
    return s_timer;
}

int lxselWaitOver(void)
{
    return waitOver();
}
