/*
 * Carries traffic between the GUI and the engine thread in both directions. engine_notify turns a
 * GUI request into a proxy message or a local command and wakes task_async_pio, which sends or
 * performs the items in order. During the negotiation that task sets items aside and acts on the
 * session confirmation alone. The other way, raise_signal copies its arguments into one record,
 * signal_put queues or merges it under s_sig_mutex, and engine2gui_signal hands it out.
 * engine_queues_init must come first, and engine_queue_reset empties both directions between
 * sessions.
 */
#include "engine/engine_queue.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "engine/engine.h"
#include "engine/negotiate.h"
#include "link/pio.h"
#include "engine/upcalls.h"
#include "dix/adaptor.h"
#include "dix/display.h"
#include "dix/fullscreen.h"
#include "dix/leanx/session.h"
#include "dix/qrnreq.h"
#include "dix/sessionconfig.h"
#include "link/xio.h"
#include "foundation/version.h"
#include "foundation/buf.h"
#include "foundation/mtq.h"
#include "foundation/pack.h"


// Holds DynaBuf items, proxy messages and local commands alike; the first byte tells them apart (0
// means local). s_to_gui holds EngineSignal records instead.
static MtqQueue *s_to_engine;
static MtqQueue *s_to_gui;
static int s_terminated;
// Engine thread only: items held during the negotiation, and the mode.
static MtqQueue *s_held;
static int s_negotiating;
// Set once an end-of-session message has gone out: task_async_pio then ignores later wake-ups
// until engine_queue_reset.
static int s_stopped;

// Creates each queue once and keeps it for later sessions, so a repeated call changes nothing. If
// an allocation failed, the next call tries again.
void engine_queues_init(void)
{
    if (!s_to_engine)
        s_to_engine = mtqInit();
    if (!s_to_gui)
        s_to_gui = mtqInit();
}

// engine_start calls this after engine_queue_reset; the other way round, the reset would clear the
// mode and items would be sent before the negotiation is done.
void engine_queue_set_negotiating(int on)
{
    s_negotiating = on;
}

static void signals_drop_all(void);

// A new session must not inherit what the last one left queued, in either direction.
void engine_queue_reset(void)
{
    void *item;
    // s_held has no lock of its own here, so the reset belongs where no engine thread runs:
    // engine_start calls it before the thread starts, engine_shutdown after the join.
    while (s_held && (item = mtqGet(s_held)))
        free(item);
    while (s_to_engine && (item = mtqGet(s_to_engine)))
        free(item);
    signals_drop_all();
    s_negotiating = 0;
    s_stopped = 0;
}

// ---- Building the items -------------------------------------------------------------

struct Body {
    // Stays null until the first non-empty body_put, so a body without bytes needs no buffer.
    // queue_message frees it.
    DynaBuf *big;
    int n;
    int big_endian;
};

// Skips empty pieces, which also lets callers pass a null pointer with a length of 0.
static void body_put(Body *b, const void *data, int n)
{
    if (n <= 0)
        return;
    b->big = bufAppend(b->big, data, (size_t)n);
    b->n += n;
}

// Writes in the byte order of the proxy connection, not the host's: 0x0102 becomes 01 02 when
// big_endian is set and 02 01 otherwise.
static void body16(Body *b, uint32_t v)
{
    uint8_t t[2];
    t[0] = (uint8_t)(b->big_endian ? v >> 8 : v);
    t[1] = (uint8_t)(b->big_endian ? v : v >> 8);
    body_put(b, t, 2);
}

// The engine's task is woken for every item: its loop does not look for them otherwise.
static int queue_put(DynaBuf *m)
{
    if (!m)
        return 0;
    // The queue owns the item only after a successful put; on failure it is freed here, so callers
    // never free what they passed in.
    if (!mtqPut(s_to_engine, m)) {
        free(m);
        return 0;
    }
    sioWake(xdt.context);
    return 1;
}

// Takes over the body's buffer and frees it whether or not the message could be built. A null body
// gives a message without data; a failed build reaches queue_put as null and returns 0.
static int queue_message(int endian, int code, Body *b)
{
    DynaBuf *m = pioUpstream(NULL, endian, code, b && b->big ? b->big->data : NULL, b ? b->n : 0);
    if (b)
        free(b->big);
    return queue_put(m);
}

static int queue_notify(int endian, uint32_t kind, uint32_t value)
{
    Body b = {NULL, 0, endian};
    body16(&b, kind);
    body16(&b, value);
    return queue_message(endian, UP_NOTIFY, &b);
}

// Layout: a 0 byte, the command, then count 32-bit values in putCARD32's order, which run_item
// reads back with getCARD32. The array has room for five values at most; five make 2 + 4 * 5 = 22
// bytes, the length run_item asks of a geometry command.
static int queue_local(int command, const uint32_t *values, int count)
{
    uint8_t bytes[2 + 4 * 5];
    bytes[0] = 0;
    bytes[1] = (uint8_t)command;
    for (int i = 0; i < count; i++)
        putCARD32(bytes + 2 + 4 * i, values[i]);
    DynaBuf *m = bufSet(NULL, bytes, (size_t)(2 + 4 * count));
    return queue_put(m);
}

// A text message: 16-bit value, 16-bit length, the text.
static int queue_text(int endian, int code, uint32_t value, const char *text, size_t len)
{
    // The length field has 16 bits, so a longer text is cut to 65535 bytes; otherwise the field
    // would disagree with the bytes that follow it.
    if (len > 0xFFFF)
        len = 0xFFFF;
    Body b = {NULL, 0, endian};
    body16(&b, value);
    body16(&b, (uint32_t)len);
    body_put(&b, text, (int)len);
    return queue_message(endian, code, &b);
}

// Expands a comma-separated list of %NAME% entries from the environment. The first character is a
// mode byte and is copied as it stands. With A=1, C=3 and B unset, "x%A%,%B%,%C%" gives
// "x%A%=1,%C%=3". Returns NULL when no variable is found, or for an empty template or " NA";
// otherwise the caller frees the string.
char *fillEnvVars(const char *templ)
{
    if (!templ || !*templ || strcmp(templ, " NA") == 0)
        return NULL;
    char out[1024];
    size_t used = 0;
    out[used++] = templ[0];
    int found = 0;
    const char *p = templ + 1;
    while (*p) {
        const char *end = strchr(p, ',');
        size_t len = end ? (size_t)(end - p) : strlen(p);
        // An entry needs a name between its percent signs, so "%%" (length 2) is passed over, as
        // is text without them.
        if (len > 2 && p[0] == '%' && p[len - 1] == '%') {
            char name[256];
            size_t nlen = len - 2 < sizeof name - 1 ? len - 2 : sizeof name - 1;
            memcpy(name, p + 1, nlen);
            name[nlen] = 0;
            const char *value = getenv(name);
            if (value) {
                char item[1024];
                int n = snprintf(item, sizeof item, "%s%%%s%%=%s", found ? "," : "", name, value);
                if (n > 0) {
                    // snprintf returns the length it wanted, which may exceed item. Capping by the
                    // room left in out, at most 1022 bytes, keeps the copy inside both buffers and
                    // leaves space for the final zero.
                    size_t take = (size_t)n < sizeof out - 1 - used ? (size_t)n : sizeof out - 1 - used;
                    memcpy(out + used, item, take);
                    used += take;
                }
                // Also decides the comma: it goes in front of each entry but the first one found,
                // so unset names leave no empty places in the list.
                found = 1;
            }
        }
        if (!end)
            break;
        p = end + 1;
    }
    if (!found)
        return NULL;
    out[used] = 0;
    return strdup(out);
}

// Each word is a string whose first character is a mode byte and whose rest is the text. The
// message holds four mode bytes, then a 16-bit length and the text for each field; the fifth field
// is added only if the server supports it, and its mode byte is not sent.
static int queue_startup_answer(int endian, const EngineRequest *r)
{
    static const char fallback[] = "\001NA";
    const char *s[5];
    for (int i = 0; i < 5; i++) {
        // A missing or empty word becomes mode 1 with the text "NA", so that skipping the first
        // character below stays inside the string.
        s[i] = (const char *)r->word[i];
        if (!s[i] || !s[i][0])
            s[i] = fallback;
    }
    int env = XDESKSETserverSupportsWinVar();
    char *expanded = env ? fillEnvVars(s[4]) : NULL;
    // When nothing could be expanded, the template itself is sent.
    const char *fifth = expanded ? expanded : s[4];
    Body b = {NULL, 0, endian};
    uint8_t modes[4];
    for (int i = 0; i < 4; i++)
        modes[i] = (uint8_t)s[i][0];
    body_put(&b, modes, 4);
    for (int i = 0; i < 4 + (env ? 1 : 0); i++) {
        const char *text = (i == 4 ? fifth : s[i]) + 1;
        size_t len = strlen(text);
        if (len > 0xFFFF)
            len = 0xFFFF;
        body16(&b, (uint32_t)len);
        body_put(&b, text, (int)len);
    }
    free(expanded);
    return queue_message(endian, UP_STARTUP_ANSWER, &b);
}

// Returns 1 when the request was queued and 0 when it was refused or memory ran out. Several
// requests are refused in a joined session (XDT_JOINED), which is tested case by case.
int engine_notify(const EngineRequest *r)
{
    // Read once, with acquire against the release store in engine_shutdown, so that the null test
    // and the endian field concern the same pointer.
    PioRec *p = __atomic_load_n(&pio, __ATOMIC_ACQUIRE);
    if (!r || !p || !s_to_engine)
        return 0;
    int e = p->endian;
    int joined = (xdtFlags() & XDT_JOINED) != 0;
    switch (r->type) {
    case REQ_XDMCP: {
        const char *text = (const char *)r->word[0];
        // Argument 2 goes out with an empty text and needs no word[0]; 1, 3 and 4 require one.
        if (r->argument == 2)
            return queue_text(e, UP_XDMCP, 2, "", 0);
        if (r->argument == 1 || r->argument == 3 || r->argument == 4) {
            if (!text)
                return 0;
            return queue_text(e, UP_XDMCP, (uint32_t)r->argument, text, strlen(text));
        }
        return 0;
    }
    case REQ_END_SESSION:
        if (r->argument == 0)
            return joined ? 0 : queue_notify(e, 1, 0);
        if (r->argument == 3)
            return queue_message(e, UP_END_SESSION, NULL);
        return 0;
    case REQ_SHARE_STATE:
        return joined ? 0 : queue_notify(e, (uint32_t)r->argument, (uint32_t)r->word[0]);
    case REQ_GRAB_INPUT:
        return queue_notify(e, (uint32_t)r->argument, 0);
    case REQ_TRACE_START: {
        if (joined)
            return 0;
        if (!queue_message(e, UP_TRACE_START, NULL))
            return 0;
        char text[1100];
        int n = snprintf(text, sizeof text, "client version: %s\n", TVMXC_VERSION_TEXT);
        queue_text(e, UP_TEXT, 1, text, (size_t)n);
        const XioSetupInfo *info = xio ? xio->info : NULL;
        // The vendor is limited to 979 characters: with 15 before it, 9 after it and up to 20
        // digits, the text reaches 1023 at most. So n never exceeds the buffer when it is used as
        // the length.
        n = snprintf(text, sizeof text, "Host X server: %.979s version %lu",
                     info && info->vendor ? info->vendor : "", info ? (unsigned long)info->release : 0ul);
        return queue_text(e, UP_TEXT, 1, text, (size_t)n);
    }
    case REQ_TRACE_STOP:
        return joined ? 0 : queue_message(e, UP_TRACE_STOP, NULL);
    case REQ_PROMPT_REPLY: {
        if (joined)
            return 0;
        // word[1] is the address and word[0] its length, so the reply needs no closing zero.
        // Without an address the length is ignored.
        const char *bytes = (const char *)r->word[1];
        size_t len = bytes ? (size_t)r->word[0] : 0;
        return queue_text(e, UP_TEXT, 0, bytes ? bytes : "", len);
    }
    case REQ_RESET_DONE:
        return joined ? 0 : queue_message(e, UP_RESET_DONE, NULL);
    case REQ_STARTUP_ANSWER:
        return joined ? 0 : queue_startup_answer(e, r);
    case REQ_SESSION_CONFIRM: {
        uint32_t answer = (uint32_t)r->argument;
        return queue_local(LCMD_SESSION_CONFIRM, &answer, 1);
    }
    case REQ_STARTUP_CANCEL: {
        Body b = {NULL, 0, e};
        uint8_t zero[4] = {0, 0, 0, 0};
        body_put(&b, zero, 4);
        return queue_message(e, UP_STARTUP_CANCEL, &b);
    }
    case REQ_FOCUS:
        return queue_local(LCMD_FOCUS, NULL, 0);
    case REQ_DIALOG_SHOWN: {
        uint32_t v = r->argument ? 1 : 0;  // 1: the main window shown again
        return queue_local(LCMD_DIALOG_SHOWN, &v, 1);
    }
    case REQ_ADAPTOR_GEOMETRY: {
        uint32_t v[5] = {(uint32_t)r->word[0], (uint32_t)r->word[1], (uint32_t)r->word[2],
                         (uint32_t)r->word[3], (uint32_t)r->argument};
        return queue_local(LCMD_ADAPTOR_GEOMETRY, v, 5);
    }
    case REQ_SUSPEND_NOTICE:
        return joined ? 0 : queue_notify(e, 1, 1);
    case REQ_NOOP:
        return queue_local(LCMD_NOOP, NULL, 0);
    case REQ_NOOP_VALUE: {
        uint32_t v = (uint32_t)r->argument;
        return queue_local(LCMD_NOOP_VALUE, &v, 1);
    }
    case REQ_PING:
        return queue_message(e, UP_PING, NULL);
    case REQ_SUSPEND_DESCRIPTION: {
        if (joined)
            return 0;
        const char *text = (const char *)r->word[1];
        size_t len = text ? (size_t)r->word[0] : 0;
        if (len > 0xFFFF)
            len = 0xFFFF;
        // Unlike queue_text, this message has the length first and a zero 16-bit field second.
        Body b = {NULL, 0, e};
        body16(&b, (uint32_t)len);
        body16(&b, 0);
        body_put(&b, text, (int)len);
        return queue_message(e, UP_SUSPEND_DESCRIPTION, &b);
    }
    case REQ_TEXT_ARG: {
        const char *text = (const char *)r->word[0];
        return queue_text(e, UP_TEXT_ARG, (uint32_t)r->argument, text ? text : "", text ? strlen(text) : 0);
    }
    default:
        return 0;
    }
}

// ---- The queue task -----------------------------------------------------------------

enum { ITEM_NONE = 0, ITEM_LOCAL = 1, ITEM_SENT = 2 };

// x, y, width, height, apply.
static void adaptor_geometry(const uint8_t *v)
{
    // Comes before the test of the apply value, so it takes effect for each geometry command, even
    // one that moves nothing.
    SetMinSize(0);
    uint32_t adaptor = sbGetAdaptor();
    if (!getCARD32(v + 16) || !adaptor || !xio)
        return;
    qrnResizeWindow(adaptor, (int)getCARD32(v + 8), (int)getCARD32(v + 12));
    qrnMoveWindow(adaptor, (int)getCARD32(v), (int)getCARD32(v + 4));
}

// Performs one item and frees it in each case, so pio->send must be done with the bytes when it
// returns. The result tells the caller which connection to flush; end_seen is set but never
// cleared here.
static int run_item(DynaBuf *item, int *end_seen)
{
    int kind = ITEM_NONE;
    if (item->length >= 1 && item->data[0] != 0) {
        // Without a proxy connection the message is dropped, yet still counts as sent; the caller
        // tests pio again before flushing.
        if (pio)
            pio->send(pio, item->data, item->length);
        kind = ITEM_SENT;
        if (item->length >= 2 && item->data[1] == UP_END_SESSION)
            *end_seen = 1;
    } else if (item->length >= 2) {
        kind = ITEM_LOCAL;
        switch (item->data[1]) {
        case LCMD_FOCUS:
            tvm_set_focus();
            break;
        case LCMD_DIALOG_SHOWN:
            // A command too short to hold its value counts as 0.
            fsHoldForDialog(item->length >= 6 && getCARD32(item->data + 2) != 0);
            break;
        case LCMD_ADAPTOR_GEOMETRY:
            if (item->length >= 22)
                adaptor_geometry(item->data + 2);
            break;
        case LCMD_NOOP:
        case LCMD_NOOP_VALUE:
        case LCMD_SESSION_CONFIRM:  // after acceptance there is nothing left to confirm
        default:
            break;
        }
    }
    free(item);
    return kind;
}

// Runs on the engine thread when queue_put wakes it, and empties the queue in one go, as several
// items may wait behind one wake-up.
int task_async_pio(int id, void *value)
{
    (void)id;
    (void)value;
    if (!pio || !s_to_engine || s_stopped)
        return 0;
    if (!s_held)
        s_held = mtqInit();
    DynaBuf *item;
    if (s_negotiating) {
        // The mode is tested again for each item because accepting the device can end the
        // negotiation. The loop then stops, and the items behind the confirmation are handled
        // below in the same call.
        while (s_negotiating && (item = (DynaBuf *)mtqGet(s_to_engine))) {
            if (item->length >= 6 && item->data[0] == 0 && item->data[1] == LCMD_SESSION_CONFIRM) {
                uint32_t answer = getCARD32(item->data + 2);
                free(item);
                tvmNegotiate_accept_device(pio, (int)answer);
                // The accept call may have dropped the proxy connection; nothing after this point
                // may use it then.
                if (!pio)
                    return 0;
            } else if (!s_held || !mtqPut(s_held, item)) {
                free(item);
            }
        }
        if (s_negotiating)
            return 0;
    }
    int local = 0, sent = 0, end_seen = 0;
    // Held items were queued before those still in s_to_engine, so taking them first keeps the
    // order in which the GUI asked.
    MtqQueue *order[2] = {s_held, s_to_engine};
    for (MtqQueue *q : order) {
        // Stops at the end-of-session message: whatever is queued behind it stays there until
        // engine_queue_reset frees it.
        while (!end_seen && q && (item = (DynaBuf *)mtqGet(q))) {
            int kind = run_item(item, &end_seen);
            local |= kind == ITEM_LOCAL;
            sent |= kind == ITEM_SENT;
        }
    }
    // One flush for the whole batch instead of one for each item. The proxy's flush also has to
    // precede the abort below, so that the end message leaves first.
    if (local && xio)
        xio->sio.flush(&xio->sio);
    if (sent && pio)
        pioFlush(pio);
    if (end_seen) {
        // Set before AbortDDX. The reason ABORT_LOCAL also rules out a reconnect, since
        // connection_reconnect accepts only ABORT_LINK.
        s_stopped = 1;
        AbortDDX(ABORT_LOCAL);
    }
    return 0;
}

// ---- Signals ------------------------------------------------------------------------

static EngineSignal *signal_new(int type, size_t payload)
{
    // Record and payload are one zeroed block: unset words read as 0, and a single free releases
    // the texts too.
    EngineSignal *s = (EngineSignal *)calloc(1, sizeof(EngineSignal) + payload);
    if (s)
        s->type = type;
    return s;
}

// The backlog for the GUI is bounded: past ENGINE_SIGNALS_MAX signals or
// ENGINE_SIGNAL_BYTES_MAX bytes, a signal whose class already waits is merged into it instead of
// queued. Info messages are then only counted (engine_signals_merged); a later state (token,
// adaptor size, single-window flag) replaces the waiting one's words; the rest say again what
// the waiting one says. The quit, the session confirmation the engine waits for, and the first
// message that ends the session of each are always queued.
enum {
    // Message classes start after the last signal type, so one index serves s_class_count for both
    // without overlap.
    MC_SIG_LAST = SIG_LAST + 1,
    MC_INFO = MC_SIG_LAST,  // levels 2 to 4
    MC_FINAL,               // level 5: the window closes after it
    MC_END,                 // codes 248 to 253: the session is over
    MC_REPLY_PROMPT,        // level 3, code 14
    MC_XDMCP_QUERY,         // level 3, code 13
    MC_COUNT
};

// Guards the counters, s_latest and s_merged_info, and keeps them in step with the puts and takes
// on s_to_gui.
static pthread_mutex_t s_sig_mutex = PTHREAD_MUTEX_INITIALIZER;
static int s_sig_count, s_sig_peak;
static size_t s_sig_bytes, s_sig_peak_bytes;
static int s_class_count[MC_COUNT];
static unsigned s_merged_info;
static struct {
    int set;
    uintptr_t word[6];
} s_latest[MC_SIG_LAST];

// The code is tested before the level, so code 250 at level 5 is MC_END, not MC_FINAL.
static int signal_class(const EngineSignal *s)
{
    if (s->type != SIG_MESSAGE)
        return s->type;
    int code = (int)s->word[0], level = (int)s->word[1];
    if (code >= 248 && code <= 253)
        return MC_END;
    if (level == 5)
        return MC_FINAL;
    if (level == 3 && code == 14)
        return MC_REPLY_PROMPT;
    if (level == 3 && code == 13)
        return MC_XDMCP_QUERY;
    return MC_INFO;
}

static size_t text_bytes(uintptr_t p)
{
    return p ? strlen((const char *)p) + 1 : 0;
}

// The record's size as its words tell it: the same figure when it is put and when it is taken.
static size_t signal_bytes(const EngineSignal *s)
{
    size_t n = sizeof *s;
    switch (s->type) {
    case SIG_MESSAGE:
        return n + s->word[3] + 1;
    case SIG_XDMCP_HOSTS:
        return n + s->word[1] + 1;
    case SIG_SESSION_CONFIRM:
        return n + s->word[2] + 1;
    case SIG_JOIN_CONFIRM:
        return n + text_bytes(s->word[0]) + text_bytes(s->word[1]);
    case SIG_STARTUP_PROMPT:
        // Each prompt word points at a flag byte followed by the text and its zero: a text of 3
        // characters counts 1 + 4 = 5 bytes. This equals the 2 + length that raise_startup_prompt
        // reserves. A word left at 0 adds nothing.
        for (int i = 1; i < 6; i++)
            n += s->word[i] ? 1 + text_bytes(s->word[i] + 1) : 0;
        return n;
    default:
        return n;
    }
}

// Caller holds s_sig_mutex. A class with nothing waiting is queued even past the limits, so the
// backlog can exceed them slightly.
static int signal_merges(int cls)
{
    return cls != SIG_QUIT && cls != SIG_SESSION_CONFIRM && s_class_count[cls] > 0 &&
           (s_sig_count >= ENGINE_SIGNALS_MAX || s_sig_bytes >= ENGINE_SIGNAL_BYTES_MAX);
}

// Takes ownership of s in each outcome: it is queued, or freed after a merge or a failure. A merge
// returns 1 like a put, so the caller cannot tell them apart.
static int signal_put(EngineSignal *s)
{
    if (!s)
        return 0;
    int cls = signal_class(s), r = 0;
    size_t bytes = signal_bytes(s);
    pthread_mutex_lock(&s_sig_mutex);
    if (s_to_gui && signal_merges(cls)) {
        if (cls == MC_INFO)
            s_merged_info++;
        if (cls == SIG_TOKEN || cls == SIG_ADAPTOR_CONFIGURE || cls == SIG_SINGLE_WINDOW) {
            s_latest[cls].set = 1;
            memcpy(s_latest[cls].word, s->word, sizeof s->word);
        }
        pthread_mutex_unlock(&s_sig_mutex);
        free(s);
        return 1;
    }
    r = s_to_gui ? mtqPut(s_to_gui, s) : 0;
    if (r) {
        s_class_count[cls]++;
        s_sig_count++;
        s_sig_bytes += bytes;
        if (s_sig_count > s_sig_peak)
            s_sig_peak = s_sig_count;
        if (s_sig_bytes > s_sig_peak_bytes)
            s_sig_peak_bytes = s_sig_bytes;
    }
    pthread_mutex_unlock(&s_sig_mutex);
    if (!r)
        free(s);
    return r;
}

// Caller holds s_sig_mutex.
static EngineSignal *signal_take(void)
{
    EngineSignal *s = s_to_gui ? (EngineSignal *)mtqGet(s_to_gui) : NULL;
    if (!s)
        return NULL;
    int cls = signal_class(s);
    // Undoes exactly what signal_put added. This works because class and size are worked out from
    // the record's own words, which must therefore stay unchanged while it waits.
    s_class_count[cls]--;
    s_sig_count--;
    s_sig_bytes -= signal_bytes(s);
    if (cls < MC_SIG_LAST && s_latest[cls].set && s_class_count[cls] == 0) {
        memcpy(s->word, s_latest[cls].word, sizeof s->word);
        s_latest[cls].set = 0;
    }
    return s;
}

static void signals_drop_all(void)
{
    pthread_mutex_lock(&s_sig_mutex);
    // Goes through signal_take rather than the bare queue, so that the counts and bytes fall back
    // to zero with it. The peaks are kept.
    while (EngineSignal *s = signal_take())
        free(s);
    s_merged_info = 0;
    memset(s_latest, 0, sizeof s_latest);
    pthread_mutex_unlock(&s_sig_mutex);
}

// Copies n bytes and a zero at offset at of the payload; returns the copy's address.
static uintptr_t signal_copy(EngineSignal *s, size_t at, const void *bytes, size_t n)
{
    // The payload needs n + 1 bytes from at. With n of 0 the source may be null, and the result is
    // an empty string.
    if (n)
        memcpy(s->payload + at, bytes, n);
    s->payload[at + n] = 0;
    return (uintptr_t)(s->payload + at);
}

// Prompt data: kind, four (five) flag bytes, per flagged field a 16-bit length and the
// bytes. Anything that does not fit the data drops the prompt.
static int raise_startup_prompt(const uint8_t *data, size_t len)
{
    int env = XDESKSETserverSupportsWinVar() ? 1 : 0;
    int fields = 4 + env;
    PackReader r;
    prInit(&r, data, len, pio ? pio->endian : 0);
    uint8_t kind = prCARD8(&r);
    uint8_t flags[5] = {0, 0, 0, 0, 0};
    for (int i = 0; i < fields; i++)
        flags[i] = prCARD8(&r);
    const uint8_t *text[5] = {NULL, NULL, NULL, NULL, NULL};
    uint16_t tlen[5] = {0, 0, 0, 0, 0};
    for (int i = 0; i < fields; i++) {
        if (!flags[i])
            continue;
        tlen[i] = prCARD16(&r);
        text[i] = prBytes(&r, tlen[i]);
    }
    // Checked once after all reads, before any text pointer is used.
    if (r.failed)
        return 0;
    // The GUI reads each text up to its first zero: only that much is kept (and counted).
    for (int i = 0; i < fields; i++)
        if (text[i])
            tlen[i] = (uint16_t)strnlen((const char *)text[i], tlen[i]);
    size_t payload = 0;
    // Two extra bytes per field, for the flag and the closing zero. One flagged text "abc" among
    // four fields needs 5 + 2 + 2 + 2 = 11 bytes.
    for (int i = 0; i < fields; i++)
        payload += 2 + (size_t)tlen[i];
    EngineSignal *s = signal_new(SIG_STARTUP_PROMPT, payload);
    if (!s)
        return 0;
    s->word[0] = kind;
    size_t at = 0;
    for (int i = 0; i < fields; i++) {
        s->payload[at] = flags[i];
        // One step back from the text, so that the word points at the flag byte: the same shape,
        // first character then text, that queue_startup_answer reads.
        s->word[1 + i] = signal_copy(s, at + 1, text[i], tlen[i]) - 1;
        at += 2 + tlen[i];
    }
    // With none of the first four fields flagged, the answer is obtained at once on the calling
    // thread. The record is freed right after, so the callee may not keep it.
    if (!flags[0] && !flags[1] && !flags[2] && !flags[3]) {
        int result = engineGui()->answerEnvOnlyPrompt(s);
        free(s);
        return result;
    }
    return signal_put(s);
}

// Builds the record for a type and passes it to signal_put. Texts are copied into the payload and
// the words point at the copies, so the caller's buffers may go once this returns. Types outside 0
// to SIG_LAST give 0.
int raise_signal(int type, uintptr_t a1, uintptr_t a2, uintptr_t a3, uintptr_t a4, uintptr_t a5,
                 uintptr_t a6)
{
    if (type < 0 || type > SIG_LAST)
        return 0;
    switch (type) {
    // These types are not queued: the type itself is returned as the result.
    case 2: case 4: case 8: case 9: case 10: case 14: case 24: case 25:
        return type;
    default:
        break;
    }
    EngineSignal *s = NULL;
    switch (type) {
    case SIG_QUIT:
        s = signal_new(type, 0);
        if (s) {
            uintptr_t v[6] = {a1, a2, a3, a4, a5, a6};
            memcpy(s->word, v, sizeof v);
        }
        break;
    case SIG_XDMCP_HOSTS:
        if (!a1 || !a2)
            return 0;
        s = signal_new(type, a2 + 1);
        if (s) {
            s->word[0] = signal_copy(s, 0, (const void *)a1, a2);
            s->word[1] = a2;
        }
        break;
    case SIG_TOKEN:
    case SIG_SINGLE_WINDOW:
        s = signal_new(type, 0);
        if (s)
            s->word[0] = a1;
        break;
    case SIG_MESSAGE: {
        // Set before the record is built, so connection_terminated reports the end even if the
        // message is merged or memory runs out.
        if (a1 >= 248 && a1 <= 253)
            __atomic_store_n(&s_terminated, 1, __ATOMIC_RELEASE);
        size_t n = a3 ? a4 : 0;
        s = signal_new(type, n + 1);
        if (s) {
            s->word[0] = a1;
            s->word[1] = a2;
            // An empty text leaves the word at 0, whereas the session confirmation below points at
            // an empty string.
            s->word[2] = n ? signal_copy(s, 0, (const void *)a3, n) : 0;
            s->word[3] = n;
        }
        break;
    }
    case SIG_STARTUP_PROMPT:
        return raise_startup_prompt((const uint8_t *)a1, a1 ? a2 : 0);
    case SIG_SESSION_CONFIRM: {
        size_t n = a2 ? a3 : 0;
        s = signal_new(type, n + 1);
        if (s) {
            s->word[0] = a1;
            s->word[1] = signal_copy(s, 0, (const void *)a2, n);
            s->word[2] = n;
        }
        break;
    }
    case SIG_JOIN_CONFIRM: {
        // Texts up to their first zero, as the GUI reads them (and as signal_bytes counts them).
        size_t n1 = a1 ? strnlen((const char *)a1, a2) : 0, n2 = a3 ? strnlen((const char *)a3, a4) : 0;
        // Two texts and two zeros: the second text starts at n1 + 1, just behind the first one's
        // zero.
        s = signal_new(type, n1 + n2 + 2);
        if (s) {
            s->word[0] = signal_copy(s, 0, (const void *)a1, n1);
            s->word[1] = signal_copy(s, n1 + 1, (const void *)a3, n2);
        }
        break;
    }
    case SIG_ADAPTOR_CONFIGURE:
        s = signal_new(type, 0);
        if (s) {
            s->word[0] = a1;
            s->word[1] = a2;
        }
        break;
    default:
        s = signal_new(type, 0);
        break;
    }
    return signal_put(s);
}

// Returns NULL when nothing waits. The caller frees the record, and the text addresses in its
// words are valid only until then.
EngineSignal *engine2gui_signal(void)
{
    pthread_mutex_lock(&s_sig_mutex);
    EngineSignal *s = signal_take();
    pthread_mutex_unlock(&s_sig_mutex);
    return s;
}

// Reads and clears in one locked step, so each merged message is reported once.
unsigned engine_signals_merged(void)
{
    pthread_mutex_lock(&s_sig_mutex);
    unsigned n = s_merged_info;
    s_merged_info = 0;
    pthread_mutex_unlock(&s_sig_mutex);
    return n;
}

// Each output pointer may be null. The peaks never fall, as no code here resets them.
int engine_signals_pending(size_t *bytes, int *peak, size_t *peak_bytes)
{
    pthread_mutex_lock(&s_sig_mutex);
    int n = s_sig_count;
    if (bytes)
        *bytes = s_sig_bytes;
    if (peak)
        *peak = s_sig_peak;
    if (peak_bytes)
        *peak_bytes = s_sig_peak_bytes;
    pthread_mutex_unlock(&s_sig_mutex);
    return n;
}

// In single-window mode the adaptor's size and its top-level's place and border go along.
int gui_quit(int reason)
{
    int x = 0, y = 0, width = 0, height = 0, border = 0;
    uint32_t adaptor = xdt.display_mode == 2 && xio ? sbGetAdaptor() : 0;
    if (adaptor && qrnGetGeometry(adaptor, NULL, NULL, &width, &height, NULL)) {
        // Without a top-level or its geometry, place and border go as 0 while the adaptor's size
        // is still sent.
        uint32_t top = qrnToplevel(adaptor);
        if (!top || !qrnGetGeometry(top, &x, &y, NULL, NULL, &border))
            x = y = border = 0;
    }
    engine_release_input();
    // x and y can be negative. The cast through uint32_t keeps the low 32 bits, so -5 travels as
    // 4294967291 and the receiver must convert it back to a signed int.
    return raise_signal(SIG_QUIT, (uintptr_t)reason, (uintptr_t)(uint32_t)x, (uintptr_t)(uint32_t)y,
                        (uintptr_t)width, (uintptr_t)height, (uintptr_t)border);
}

int connection_terminated(void)
{
    return __atomic_load_n(&s_terminated, __ATOMIC_ACQUIRE);
}

// A reconnect needs a lost proxy link (ABORT_LINK), both settings switched on and a session that
// is not a joined one. A termination message from the server rules it out.
int connection_reconnect(void)
{
    const XdesksetRecord *x = XDESKSETget();
    return !connection_terminated() && xdt.abort_reason == ABORT_LINK && x && x->CrashRecovery &&
           x->AutoReconnect && is_proxy_ready_to_auto_reconnect && !engineSession()->isJoinSession();
}
