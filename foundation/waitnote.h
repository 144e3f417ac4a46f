// What a thread waits on: a short note set around each blocking wait (on the network, or a
// call worth naming), kept for one watched thread only (the GUI's, when its test hook runs),
// so that a watchdog can say what the thread was doing while it stayed away. Without a
// watched thread every call returns at once.
#pragma once

#include <stdint.h>

enum {
    WAITNOTE_CALL = 0,     // names what runs (its time is not counted as a wait)
    WAITNOTE_NETWORK = 1,  // a wait on a peer: its time counts
};

enum { WAITNOTE_TEXT = 200 };

// What the watched thread waited on since the last take.
struct WaitNoteSummary {
    uint64_t networkNs;  // time in network waits (nested ones counted once)
    int networkWaits;
    uint64_t longestNetworkNs;
    char longestNetwork[WAITNOTE_TEXT];  // that wait, with the notes around it
    uint64_t longestCallNs;
    char longestCall[WAITNOTE_TEXT];  // the outermost call note that lasted longest
    char current[WAITNOTE_TEXT];      // the notes open now ("" none), outermost first
};

// Notes the calling thread's waits from now on (one thread at a time: the last caller).
void WAITNOTEwatchThisThread(void);
// Opens a note (printf format) on the calling thread; every begin has its end.
void WAITNOTEbegin(int kind, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void WAITNOTEend(void);
// The watched thread's sums since the last take, reset (a wait open now counts from here on).
void WAITNOTEtake(WaitNoteSummary *out);
// The same read from any thread, nothing reset, a wait open now counted up to now.
void WAITNOTEpeek(WaitNoteSummary *out);
