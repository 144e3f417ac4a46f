#include "foundation/waitnote.h"

#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

enum { WAITNOTE_DEPTH = 8 };

struct WaitNoteOpen {
    int kind;
    uint64_t since;
    char text[WAITNOTE_TEXT];
};

// The watched thread's notes; its own calls change them, the watchdog reads them.
static struct {
    pthread_mutex_t lock;
    WaitNoteOpen open[WAITNOTE_DEPTH];
    int depth;        // may pass WAITNOTE_DEPTH: the deeper notes are not kept
    int networkOpen;  // the index of the outermost open network note, -1 none
    uint64_t counted;  // when the network time was last counted up to
    WaitNoteSummary sums;
} s_notes = {PTHREAD_MUTEX_INITIALIZER, {}, 0, -1, 0, {}};

static int s_anyWatched;
static thread_local int t_watched;

static uint64_t nowNs(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

// Network time counts while the innermost open note is a network wait: a call noted inside
// one (an event handled by a loop run from the wait) is not the wait's. Brings the count up
// to t.
static void settle(uint64_t t)
{
    int d = s_notes.depth < WAITNOTE_DEPTH ? s_notes.depth : WAITNOTE_DEPTH;
    if (s_notes.networkOpen >= 0 && d > 0 && s_notes.open[d - 1].kind == WAITNOTE_NETWORK)
        s_notes.sums.networkNs += t - s_notes.counted;
    s_notes.counted = t;
}

static int isWatched(void)
{
    return __atomic_load_n(&s_anyWatched, __ATOMIC_RELAXED) && t_watched;
}

// "outer > inner" of the open notes up to depth n.
static void stackText(char *out, int n)
{
    size_t at = 0;
    out[0] = 0;
    for (int i = 0; i < n && i < WAITNOTE_DEPTH && at + 1 < WAITNOTE_TEXT; i++) {
        int w = snprintf(out + at, WAITNOTE_TEXT - at, "%s%s", i ? " > " : "", s_notes.open[i].text);
        if (w < 0)
            break;
        at += (size_t)w;
    }
}

void WAITNOTEwatchThisThread(void)
{
    pthread_mutex_lock(&s_notes.lock);
    s_notes.depth = 0;
    s_notes.networkOpen = -1;
    memset(&s_notes.sums, 0, sizeof s_notes.sums);
    pthread_mutex_unlock(&s_notes.lock);
    t_watched = 1;
    __atomic_store_n(&s_anyWatched, 1, __ATOMIC_RELAXED);
}

void WAITNOTEbegin(int kind, const char *fmt, ...)
{
    if (!isWatched())
        return;
    uint64_t t = nowNs();
    pthread_mutex_lock(&s_notes.lock);
    settle(t);
    int d = s_notes.depth++;
    if (d < WAITNOTE_DEPTH) {
        WaitNoteOpen *o = &s_notes.open[d];
        o->kind = kind;
        o->since = t;
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(o->text, sizeof o->text, fmt, ap);
        va_end(ap);
        if (kind == WAITNOTE_NETWORK && s_notes.networkOpen < 0)
            s_notes.networkOpen = d;
    }
    pthread_mutex_unlock(&s_notes.lock);
}

void WAITNOTEend(void)
{
    if (!isWatched())
        return;
    uint64_t t = nowNs();
    pthread_mutex_lock(&s_notes.lock);
    settle(t);
    if (s_notes.depth > 0) {
        int d = --s_notes.depth;
        if (d < WAITNOTE_DEPTH) {
            WaitNoteOpen *o = &s_notes.open[d];
            uint64_t took = t - o->since;
            WaitNoteSummary *m = &s_notes.sums;
            if (d == s_notes.networkOpen) {
                m->networkWaits++;
                s_notes.networkOpen = -1;
                if (took >= m->longestNetworkNs) {
                    m->longestNetworkNs = took;
                    stackText(m->longestNetwork, d + 1);
                }
            } else if (o->kind == WAITNOTE_CALL && d == 0 && took >= m->longestCallNs) {
                m->longestCallNs = took;
                // cut to the summary's room
                size_t n = strnlen(o->text, sizeof m->longestCall - 1);
                memcpy(m->longestCall, o->text, n);
                m->longestCall[n] = 0;
            }
        }
    }
    pthread_mutex_unlock(&s_notes.lock);
}

static void summary(WaitNoteSummary *out, int reset)
{
    uint64_t t = nowNs();
    pthread_mutex_lock(&s_notes.lock);
    if (reset)
        settle(t);
    *out = s_notes.sums;
    int d = s_notes.depth < WAITNOTE_DEPTH ? s_notes.depth : WAITNOTE_DEPTH;
    if (!reset && s_notes.networkOpen >= 0 && d > 0 && s_notes.open[d - 1].kind == WAITNOTE_NETWORK)
        out->networkNs += t - s_notes.counted;
    stackText(out->current, s_notes.depth);
    if (reset)
        memset(&s_notes.sums, 0, sizeof s_notes.sums);
    pthread_mutex_unlock(&s_notes.lock);
}

void WAITNOTEtake(WaitNoteSummary *out)
{
    summary(out, 1);
}

void WAITNOTEpeek(WaitNoteSummary *out)
{
    summary(out, 0);
}
