// The automatic reconnection's state machine, paced on a monotonic clock.
#include "session/connmgr.h"

#include "dix/sessionconfig.h"
#include "session/log.h"
#include "session/messages.h"
#include "session/upcalls.h"
#include "session/utils.h"

#include <stdio.h>
#include <time.h>

// A positive verdict or the continue check moves this between AR_LOST and AR_NEXT. Any other value
// makes CONNmngrAutoReconnectCheckContinue close the notice and return 0.
static int state = AR_UNUSED;
static int attempted;
static uint64_t startTime;
static int attempts;
static int noticeOpen;

static uint64_t monotonicSeconds(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec;
}

static uint64_t (*clockNow)(void) = monotonicSeconds;

void CONNmngrAutoReconnectSetClock(uint64_t (*now)(void))
{
    clockNow = now ? now : monotonicSeconds;
}

uint64_t CONNmngrSeconds(void)
{
    return clockNow();
}

// Gives 0 when the clock stands before startTime, as a replaced clock may. The unsigned difference
// would otherwise wrap to a huge number and exceed the limit at once.
static uint64_t elapsed(void)
{
    uint64_t now = clockNow();
    return now >= startTime ? now - startTime : 0;
}

int CONNmngrAutoReconnectState(void) { return state; }
int CONNmngrAutoReconnectCheckUnused(void) { return state == AR_UNUSED; }
int CONNmngrAutoReconnectCheckStop(void) { return state == AR_STOP; }
int CONNmngrAutoReconnectAttempted(void) { return attempted; }
void CONNmngrSetAutoReconnectAttempted(int flag) { attempted = flag; }
void CONNmngrAutoReconnectSetUNUSED(void) { state = AR_UNUSED; }

void CONNmngrAutoReconnectSetNEXT(void)
{
    if (state == AR_LOST)
        state = AR_NEXT;
}

void CONNmngrAutoReconnectTakeVerdict(int reconnect)
{
    // A positive verdict in any state but AR_LOST sets AR_LOST, so the next continue check opens
    // the notice and restarts the clock. A zero verdict changes nothing.
    if (reconnect)
        state = state == AR_LOST ? AR_NEXT : AR_LOST;
}

static int noticeClosed(void)
{
    return noticeOpen && sessionConnGui()->reconnectClosed();
}

static void waitNoticeClosed(void)
{
    if (!noticeOpen)
        return;
    if (!sessionConnGui()->reconnectClosed())
        sessionConnGui()->reconnectWaitClose();
    sessionConnGui()->reconnectDestroy();
    noticeOpen = 0;
}

void CONNmngrAutoReconnectNoticeDestroy(void)
{
    if (noticeOpen)
        sessionConnGui()->reconnectDestroy();
    noticeOpen = 0;
}

void CONNmngrAutoReconnectSetSTOP(const char *text)
{
    // Outside a reconnection there is nothing to stop: the run reports its failure as usual.
    if (state == AR_UNUSED && !noticeOpen)
        return;
    if (noticeOpen) {
        char buf[256];
        if (text) {
            snprintf(buf, sizeof buf, "%s", text);
        } else {
            const char *err = UTILSgetLastErrorMsg();
            snprintf(buf, sizeof buf, "%s Failed to reconnect.", err ? err : "");
        }
        sessionConnGui()->reconnectSetButtonClose(buf);
    }
    // The notice stays open here. The next continue check reaches the default case, which waits
    // until the user closes it and then returns 0.
    state = AR_STOP;
}

static int pacing(void)
{
    // The first attempt skips this wait because the AR_LOST case has just yielded. Later attempts
    // yield with 1 up to 59 elapsed seconds and with 15 from 60 on.
    if (attempts++ > 0)
        sessionConnGui()->reconnectYield(elapsed() > 59 ? 15 : 1);
    sessionConnGui()->reconnectYield(0);
    if (noticeClosed()) {
        waitNoticeClosed();
        return 0;
    }
    return 1;
}

int CONNmngrAutoReconnectCheckContinue(void)
{
    switch (state) {
    case AR_LOST:
        attempted = 1;
        sessionConnGui()->reconnectCreate();
        noticeOpen = 1;
        LOGlogInfo("%s", MSGErrLostProxy);
        LOGlogInfo("%s", MESGInfoAttemptingReconnect);
        // Taken before the first yield, so that wait already counts towards the limit.
        startTime = clockNow();
        attempts = 0;
        state = AR_NEXT;
        sessionConnGui()->reconnectYield(5);
        return pacing();
    case AR_NEXT: {
        int limit = XDESKSETget()->ReconnectMaxTimeout;
        // A limit of 0 or less never expires. With a limit of 30, a check at 30 seconds still
        // allows an attempt and one at 31 gives up.
        if (limit > 0 && elapsed() > (uint64_t)limit) {
            if (noticeClosed()) {
                waitNoticeClosed();
                return 0;
            }
            state = AR_UNUSED;
            char buf[256];
            if (limit == 86400)
                snprintf(buf, sizeof buf, "Failed to reconnect after trying for 24 hours.");
            else
                snprintf(buf, sizeof buf, "Failed to reconnect after trying for %d seconds.", limit);
            if (noticeOpen)
                sessionConnGui()->reconnectSetButtonClose(buf);
            waitNoticeClosed();
            return 0;
        }
        return pacing();
    }
    default:
        waitNoticeClosed();
        return 0;
    }
}
