/*
 * Drives socket connections from a poll loop that also runs tasks and timers, and gives a
 * connection a growable input buffer and a coalescing output buffer. A round of sioMainLoop calls
 * the tasks, then the due timers, then polls, and last lets connections with readable or already
 * buffered data run on_data. Reading and writing go through function slots that _sioOpen fills
 * with defaults; a cloned record can route its bytes through a transport's callbacks instead of
 * the socket. The list functions take no lock themselves. A failed connection is first only marked
 * SIO_CLOSED; its descriptor and buffers go later, in _sioClose, which then sets SIO_TORN.
 */
#include "link/sio.h"

#include <arpa/inet.h>
#include <assert.h>
#include <limits.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>
#include <linux/sockios.h>

#include "foundation/trace.h"

// Sizes are in bytes, SIO_WAIT_MS is in milliseconds and SIO_ROUND_US in microseconds, so the loop
// divides the latter by 1000 before it reaches poll.
enum {
    SIO_INPUT_SIZE = 65536,
    // An empty input buffer above this size is cut back to SIO_INPUT_SIZE when room is next asked
    // for, so one large message does not keep its memory for good.
    SIO_SHRINK_ABOVE = 262144,
    SIO_CHUNK = 8192,
    SIO_WAIT_MS = 5000,
    SIO_ROUND_US = 20000,
    // The least room a receive of a message's missing bytes has: below it the buffer
    // is compacted or grown (to at least twice its size, at most to the message), so a
    // large message is copied a bounded number of times, and a length announced by a
    // peer never allocates ahead of data.
    SIO_MIN_READ = 65536,
    // One below INT_MAX, so counting an id up cannot overflow.
    SIO_ID_MAX = 0x7ffffffe,
};

// Stored by SetProxyPingFunc until a main loop starts with at least one connection; that loop
// turns it into a timer and clears it.
SioTimerFn pfProxyPing;
// Idle limit in milliseconds for connections with a nonzero last_activity; 0 turns the cut-off
// off.
uint32_t Proxy_Connection_Timeout;

// ---- Clock ---------------------------------------------------------------

static uint32_t sio_monotonic_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Computed in 64 bits and then cut to 32, so the value wraps after about 49.7 days. Times are
    // therefore compared by their difference, not by size.
    return (uint32_t)((uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u);
}

static SioClockFn s_clock = sio_monotonic_ms;

// NULL restores the monotonic clock. A context takes its base_time from the clock at creation, so
// changing the source afterwards makes that context's time jump.
void sioSetClockSource(SioClockFn fn)
{
    s_clock = fn ? fn : sio_monotonic_ms;
}

uint32_t getClick(void)
{
    return s_clock();
}

// a is at or after b on the wrapping 32-bit clock.
static int sio_time_reached(uint32_t a, uint32_t b)
{
    // With a = 5 and b = 0xFFFFFFFB the difference is 10, so a counts as later although it is the
    // smaller number. This holds while the two times are less than 2^31 ms, about 24.8 days,
    // apart.
    return (int32_t)(a - b) >= 0;
}

// ---- Context -------------------------------------------------------------

SioContext *sioContext_init(void)
{
    SioContext *sc = (SioContext *)calloc(1, sizeof *sc);
    if (!sc)
        return NULL;
    pthread_mutex_init(&sc->mutex, NULL);
    sc->next_task_id = 1;
    sc->next_timer_id = 1;
    sc->base_time = getClick();
    // Non-blocking, so that draining an already empty counter returns at once. A failure here is
    // tolerated: with wake_fd at -1, sioWake does nothing and the loop looks at woken tasks every
    // 20 ms like the others.
    sc->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    return sc;
}

// Brings the loop out of poll by adding 1 to the eventfd counter. Several wakes before the loop
// drains it merge into one.
void sioWake(SioContext *sc)
{
    if (!sc || sc->wake_fd < 0)
        return;
    uint64_t one = 1;
    ssize_t r;
    do
        r = write(sc->wake_fd, &one, sizeof one);
    while (r < 0 && errno == EINTR);
    // EAGAIN: the counter is already far from 0, so the loop is already woken.
}

// One read sets the counter back to 0 however many wakes were added. Without it poll would report
// the descriptor as ready in each later round.
static void sio_wake_drain(SioContext *sc)
{
    uint64_t n;
    while (read(sc->wake_fd, &n, sizeof n) < 0 && errno == EINTR) {
    }
}

// Milliseconds since sioContext_init. The unsigned subtraction stays right when the clock wraps
// between the two readings.
uint32_t sioGetTimeInMillis(SioContext *sc)
{
    if (!sc)
        return 0;
    sc->last_time = getClick() - sc->base_time;
    return sc->last_time;
}

// The mutex has default attributes, so a thread that holds it must not lock it again.
void sioLock(SioContext *sc)
{
    if (sc)
        pthread_mutex_lock(&sc->mutex);
}

void sioUnlock(SioContext *sc)
{
    if (sc)
        pthread_mutex_unlock(&sc->mutex);
}

// The engine thread's loop ends only for good (a stop or a failed wait): the thread itself
// marks every connection closed before the join returns, so nothing of the tear-down that
// follows reaches a peer, and no other thread writes the flags while it runs.
static void *sio_thread_main(void *arg)
{
    SioContext *sc = (SioContext *)arg;
    sioMainLoop(sc);
    for (SioListNode *n = sc->conns; n; n = n->next)
        n->sio->flags |= SIO_CLOSED;
    return NULL;
}

// Returns 1 once the thread runs. thread_created stays 0 on failure, which tells
// sioContext_destroy that there is nothing to join.
int sioStartFramework(SioContext *sc)
{
    if (!sc)
        return 0;
    if (pthread_create(&sc->thread, NULL, sio_thread_main, sc) != 0)
        return 0;
    sc->thread_created = 1;
    return 1;
}

// Stops and joins the engine thread, runs the callback, and only then frees tasks, timers and
// connections, so the callback still finds them listed. It must not be called on the thread that
// runs the loop, which would have to join itself.
void sioContext_destroy(SioContext *sc, void (*callback)(void *), void *value)
{
    if (!sc)
        return;
    // The engine thread stamps its id at loop start: read it atomically.
    pthread_t thread_id = __atomic_load_n(&sc->thread_id, __ATOMIC_ACQUIRE);
    assert(thread_id == (pthread_t)0 || thread_id != pthread_self());
    (void)thread_id;
    if (sc->thread_created) {
        // The flag is set before the wake, so a loop that the wake brings out of poll finds it
        // when it tests stop.
        __atomic_or_fetch(&sc->stop, 1, __ATOMIC_RELEASE);
        sioWake(sc);
        usleep(2000);
        pthread_join(sc->thread, NULL);
        sc->thread_created = 0;
    }
    if (callback)
        callback(value);
    while (sc->tasks)
        sioTaskKill(sc, sc->tasks->id);
    while (sc->timers)
        sioTimerKill(sc, sc->timers->id);
    // The head is unregistered before it is closed, so the list shrinks in each pass even if the
    // record was torn down earlier, and an on_close hook finds ctx already NULL.
    while (sc->conns) {
        SioRec *sio = sc->conns->sio;
        _sioUnregister(sio);
        sioClose(sio);
    }
    if (sc->wake_fd >= 0)
        close(sc->wake_fd);
    pthread_mutex_destroy(&sc->mutex);
    free(sc);
}

// ---- Tasks and timers ----------------------------------------------------

static int sio_task_id_used(SioContext *sc, int id)
{
    for (SioTask *t = sc->tasks; t; t = t->next)
        if (t->id == id)
            return 1;
    return 0;
}

static int sio_timer_id_used(SioContext *sc, int id)
{
    for (SioTimer *t = sc->timers; t; t = t->next)
        if (t->id == id)
            return 1;
    return 0;
}

// Wraps from SIO_ID_MAX to 1, which keeps ids positive and leaves 0 free as the failure result of
// the add functions.
static int sio_id_next(int id)
{
    return (id <= 0 || id >= SIO_ID_MAX) ? 1 : id + 1;
}

// For a task whose owner calls sioWake when there is work: its presence does not force the loop
// into 20 ms rounds, though it is still called in each round that takes place.
int sioTaskAddWoken(SioContext *sc, SioTaskFn callback, void *value)
{
    int id = sioTaskAdd(sc, callback, value);
    if (id)
        sc->tasks->woken = 1;  // added at the head
    return id;
}

// Returns the new id, or 0 on failure. The task goes to the head while the loop walks towards the
// tail, so a task added from a task callback is first called in the next round.
int sioTaskAdd(SioContext *sc, SioTaskFn callback, void *value)
{
    if (!sc || !callback)
        return 0;
    SioTask *t = (SioTask *)calloc(1, sizeof *t);
    if (!t)
        return 0;
    int id = sc->next_task_id;
    while (id <= 0 || id > SIO_ID_MAX || sio_task_id_used(sc, id))
        id = sio_id_next(id);
    t->id = id;
    t->callback = callback;
    t->value = value;
    t->next = sc->tasks;
    if (sc->tasks)
        sc->tasks->prev = t;
    sc->tasks = t;
    sc->task_count++;
    // Searched with the new task already listed, so after a wrap a long-lived task keeps its
    // number to itself.
    int next = sio_id_next(id);
    while (sio_task_id_used(sc, next))
        next = sio_id_next(next);
    sc->next_task_id = next;
    return id;
}

// A task callback may kill its own task or the one due next, because the loop's cursor is moved
// past the removed node. The id comes back whether or not it was found.
int sioTaskKill(SioContext *sc, int id)
{
    if (!sc)
        return id;
    for (SioTask *t = sc->tasks; t; t = t->next) {
        if (t->id != id)
            continue;
        if (sc->task_cursor == t)
            sc->task_cursor = t->next;
        if (t->prev)
            t->prev->next = t->next;
        else
            sc->tasks = t->next;
        if (t->next)
            t->next->prev = t->prev;
        sc->task_count--;
        free(t);
        break;
    }
    return id;
}

// Replaces only what is not NULL, so an existing value cannot be cleared this way. Returns 1 if
// the task was found.
int sioTaskReset(SioContext *sc, int id, SioTaskFn callback, void *value)
{
    if (!sc || (!callback && !value))
        return 0;
    for (SioTask *t = sc->tasks; t; t = t->next) {
        if (t->id != id)
            continue;
        if (callback)
            t->callback = callback;
        if (value)
            t->value = value;
        return 1;
    }
    return 0;
}

// After every timer due at the same time or earlier.
static void sio_timer_insert(SioContext *sc, SioTimer *t)
{
    SioTimer *prev = NULL, *cur = sc->timers;
    // Keeps the list sorted by due time, so the loop needs to look only at its head. With timers
    // due at 100 and 200, a new one due at 100 passes the first and stops before the second, so
    // equal times run in the order they were added.
    while (cur && sio_time_reached(t->due, cur->due)) {
        prev = cur;
        cur = cur->next;
    }
    t->prev = prev;
    t->next = cur;
    if (prev)
        prev->next = t;
    else
        sc->timers = t;
    if (cur)
        cur->prev = t;
    sc->timer_count++;
}

// Leaves the timer allocated, because sio_run_timers may put the same one back; freeing it is up
// to the caller.
static void sio_timer_unlink(SioContext *sc, SioTimer *t)
{
    if (sc->timer_cursor == t)
        sc->timer_cursor = t->next;
    if (t->prev)
        t->prev->next = t->next;
    else
        sc->timers = t->next;
    if (t->next)
        t->next->prev = t->prev;
    t->prev = t->next = NULL;
    sc->timer_count--;
}

// The first call comes after interval milliseconds. From then on the callback's return value is
// the next delay, and 0 ends the timer. The interval must stay below 2^31 for the wrapping
// comparison to order it correctly.
int sioTimerAdd(SioContext *sc, uint32_t interval, SioTimerFn callback, void *value)
{
    if (!sc || interval == 0 || !callback)
        return 0;
    SioTimer *t = (SioTimer *)calloc(1, sizeof *t);
    if (!t)
        return 0;
    int id = sc->next_timer_id;
    while (id <= 0 || id > SIO_ID_MAX || sio_timer_id_used(sc, id))
        id = sio_id_next(id);
    t->id = id;
    t->callback = callback;
    t->value = value;
    t->due = sioGetTimeInMillis(sc) + interval;
    sio_timer_insert(sc, t);
    int next = sio_id_next(id);
    while (sio_timer_id_used(sc, next))
        next = sio_id_next(next);
    sc->next_timer_id = next;
    return id;
}

// A timer is out of the list while its callback runs, so it is not found here by its own id then;
// it ends by returning 0 instead.
int sioTimerKill(SioContext *sc, int id)
{
    if (!sc)
        return id;
    for (SioTimer *t = sc->timers; t; t = t->next) {
        if (t->id == id) {
            sio_timer_unlink(sc, t);
            free(t);
            break;
        }
    }
    return id;
}

// The release store pairs with the acquire load in sioMainLoop. The ping is picked up when a loop
// starts, while the timeout is read afresh in its rounds.
uint32_t SetProxyPingFunc(SioTimerFn ping, uint32_t timeout_ms)
{
    __atomic_store_n(&pfProxyPing, ping, __ATOMIC_RELEASE);
    Proxy_Connection_Timeout = timeout_ms;
    return timeout_ms;
}

// ---- Connection list -------------------------------------------------------

void _sioRegister(SioContext *sc, SioRec *sio)
{
    assert(sio);
    if (!sc || !sio)
        return;
    // Gives a connection added while the loop runs the loop's thread id; those added before the
    // start are stamped by sioMainLoop.
    sio->thread_id = sc->thread_id;
    // Registering twice keeps a single node. _sioUnregister removes just one, so a second would go
    // on pointing at the record after it is freed.
    for (SioListNode *n = sc->conns; n; n = n->next)
        if (n->sio == sio)
            return;
    SioListNode *n = (SioListNode *)calloc(1, sizeof *n);
    if (!n)
        return;
    n->sio = sio;
    n->next = sc->conns;
    if (sc->conns)
        sc->conns->prev = n;
    sc->conns = n;
    sio->ctx = sc;
}

// Moves the loop's cursor past the node, so a handler may remove its own connection or the next
// one. Clearing ctx tells the loop that the record has left, and turns a repeated call into a
// no-op.
void _sioUnregister(SioRec *sio)
{
    if (!sio || !sio->ctx)
        return;
    SioContext *sc = sio->ctx;
    for (SioListNode *n = sc->conns; n; n = n->next) {
        if (n->sio != sio)
            continue;
        if (sc->conn_cursor == n)
            sc->conn_cursor = n->next;
        if (n->prev)
            n->prev->next = n->next;
        else
            sc->conns = n->next;
        if (n->next)
            n->next->prev = n->prev;
        free(n);
        break;
    }
    sio->ctx = NULL;
}

// ---- Input ---------------------------------------------------------------

static void sio_broken(SioRec *sio)
{
    // Set before the hook runs, so on_error already sees a closed record. The descriptor stays
    // open until _sioClose.
    sio->flags |= SIO_CLOSED;
    if (sio->on_error)
        sio->on_error(sio);
}

// Makes room for n more bytes. A new buffer at least doubles the capacity, but holds no
// more than limit bytes of data (the message's own length when it is known) unless n
// needs them, so a message arriving in small pieces is copied a bounded number of times.
static int sio_make_room(SioRec *sio, int n, int64_t limit)
{
    if (n < 0)
        n = 0;
    // Shrinks only when nothing is buffered. If realloc fails, the large buffer simply stays in
    // use.
    if (sio->icap > SIO_SHRINK_ABOVE && sio->ilen == 0) {
        unsigned char *nb = (unsigned char *)realloc(sio->ibuf, SIO_INPUT_SIZE);
        if (nb) {
            sio->ibuf = sio->iptr = nb;
            sio->icap = SIO_INPUT_SIZE;
        }
    }
    if (sio->ilen == 0)
        sio->iptr = sio->ibuf;
    int used = (int)(sio->iptr - sio->ibuf);
    // A few bytes beyond the middle are cheap to move and free much space: 20 bytes at offset
    // 40000 of a 65536-byte buffer leave 25516 bytes behind them, and 65516 once moved to the
    // front.
    if (sio->ilen > 0 && used > sio->icap / 2 && sio->ilen <= 32) {
        memmove(sio->ibuf, sio->iptr, (size_t)sio->ilen);
        sio->iptr = sio->ibuf;
        used = 0;
    }
    if (sio->icap - used - sio->ilen < n || !sio->ibuf) {
        // Moved to the front only when no more is moved than was consumed before it.
        if (sio->icap - sio->ilen < n || !sio->ibuf || used < sio->ilen) {
            // With a full buffer of 65536 bytes and n = 8192, want is 73736 and the doubled size
            // of 131072 wins. With a limit of 80000 the doubled size is cut to 80008. The sums are
            // 64-bit so that they cannot overflow before the check below.
            int64_t want = (int64_t)sio->ilen + n + 8;
            int64_t twice = 2 * (int64_t)sio->icap;
            if (twice > limit + 8)
                twice = limit + 8;
            if (want < twice)
                want = twice;
            // A size beyond INT32_MAX would not fit icap and is handled like a failed allocation:
            // the buffered input is dropped and the connection is marked closed.
            unsigned char *nb = want <= INT32_MAX ? (unsigned char *)malloc((size_t)want) : NULL;
            if (!nb) {
                free(sio->ibuf);
                sio->ibuf = sio->iptr = NULL;
                sio->icap = sio->ilen = 0;
                sio_broken(sio);
                return 0;
            }
            if (sio->ilen)
                memcpy(nb, sio->iptr, (size_t)sio->ilen);
            free(sio->ibuf);
            sio->ibuf = sio->iptr = nb;
            sio->icap = (int)want;
        } else {
            memmove(sio->ibuf, sio->iptr, (size_t)sio->ilen);
            sio->iptr = sio->ibuf;
        }
    }
    return 1;
}

// For callers that know no message length. The limit leaves space for the 8 spare bytes, so the
// doubled size stays within an int.
int _sio_prepare(SioRec *sio, int n)
{
    return sio_make_room(sio, n, INT32_MAX - 8);
}

// Makes at most one read towards the needed bytes. Returns 1 when the buffer holds them, 0 when
// more must arrive, and -1 on failure.
static int sio_input(SioRec *sio)
{
    if (sio->ilen >= sio->needed)
        return 1;
    int missing = sio->needed - sio->ilen;
    if (!sio_make_room(sio, missing < SIO_MIN_READ ? missing : SIO_MIN_READ, (int64_t)sio->needed))
        return -1;
    // One readiness report covers one read; a second recv on a blocking socket could stall the
    // whole loop.
    sio->flags &= ~SIO_READABLE;
    // All free space is offered, not just the missing bytes, so the start of later messages may
    // arrive with this one. more_data then reports them without another poll.
    int room = sio->icap - (int)(sio->iptr - sio->ibuf) - sio->ilen;
    int r = sio->recv(sio, sio->iptr + sio->ilen, room);
    if (r < 0)
        return -1;
    sio->ilen += r;
    return sio->ilen >= sio->needed ? 1 : 0;
}

// Waits until n bytes beyond those already buffered have arrived. Each recv asks only for the rest
// of the goal, so nothing past it is taken from the stream.
static int sio_get(SioRec *sio, int n)
{
    if (!_sio_prepare(sio, n))
        return 0;
    sio->flags &= ~SIO_READABLE;
    int goal = sio->ilen + n;
    while (sio->ilen < goal) {
        if (sio->flags & SIO_CLOSED)
            return 0;
        _sioWait(sio);
        int r = sio->recv(sio, sio->iptr + sio->ilen, goal - sio->ilen);
        if (r < 0)
            return 0;
        sio->ilen += r;
    }
    return 1;
}

// Waits for a complete line and returns the index of its newline counted from iptr, or -1 on
// failure. The line stays in the buffer until getdata takes it.
static int sio_getln(SioRec *sio)
{
    for (;;) {
        for (int i = 0; i < sio->ilen; i++)
            if (sio->iptr[i] == '\n')
                return i;
        // One read of whatever arrives, at most a chunk.
        if (!_sio_prepare(sio, SIO_CHUNK))
            return -1;
        sio->flags &= ~SIO_READABLE;
        if (sio->flags & SIO_CLOSED)
            return -1;
        _sioWait(sio);
        int r = sio->recv(sio, sio->iptr + sio->ilen, SIO_CHUNK);
        if (r < 0)
            return -1;
        sio->ilen += r;
    }
}

// Counterpart of sio_getln that makes at most one read and does not wait for readiness first.
// Returns the newline's index, -2 when the line is still incomplete, or -1 on failure.
static int sio_fill_line(SioRec *sio)
{
    for (int i = 0; i < sio->ilen; i++)
        if (sio->iptr[i] == '\n')
            return i;
    int free_space = sio->icap - sio->ilen;
    // Rounds up to whole chunks, and adds a full chunk when the space is already a multiple: 65000
    // gives 65536, and 65536 gives 73728. The size is thus at least one chunk, even when no space
    // is free.
    int size = free_space % SIO_CHUNK == 0 ? free_space + SIO_CHUNK
                                           : (free_space + SIO_CHUNK - 1) / SIO_CHUNK * SIO_CHUNK;
    if (!_sio_prepare(sio, size))
        return -1;
    sio->flags &= ~SIO_READABLE;
    int r = sio->recv(sio, sio->iptr + sio->ilen, size);
    if (r < 0)
        return -1;
    // Only the new bytes are searched, as the scan above found no newline in the older ones.
    int start = sio->ilen;
    sio->ilen += r;
    for (int i = start; i < sio->ilen; i++)
        if (sio->iptr[i] == '\n')
            return i;
    return -2;
}

// Hands out a pointer into the input buffer instead of a copy, so it is good only until the next
// call that makes room or closes the record. Missing bytes are waited for first, and the pointer
// is taken after that because the wait may move the buffer.
static int sio_getdata(SioRec *sio, unsigned char **out, int n)
{
    if (n < 0)
        return 0;
    if (sio->ilen < n && !sio_get(sio, n - sio->ilen))
        return 0;
    *out = sio->iptr;
    sio->iptr += n;
    sio->ilen -= n;
    return 1;
}

// A complete message left in the buffer counts as data, since poll knows only about bytes still in
// the socket. A closed record reports none, whatever it has buffered.
static int sio_more_data(SioRec *sio)
{
    if (sio->flags & SIO_CLOSED)
        return 0;
    return (sio->flags & SIO_READABLE) || sio->ilen >= sio->needed;
}

// Discards what arrives; the hex dump shows it when tracing asks for it.
static int sio_on_data(SioRec *sio)
{
    unsigned char scratch[SIO_CHUNK];
    sio->flags &= ~SIO_READABLE;
    int r = sio->recv(sio, scratch, sizeof scratch);
    if (r < 0)
        return 0;
    if (r > 0 && (__trace__ & TRACE_SOCKET))
        dumpbin("sio(%d).onrecv", scratch, r, sio->fd);
    return r;
}

// Returns the byte count, or -1 after marking the connection broken. A 0 from t_read is passed on
// as no data, while a 0 from recv on a plain socket is the peer's end of stream and counts as a
// failure.
int _sioRecv(SioRec *sio, void *buf, int size)
{
    if (sio->flags & SIO_CLOSED)
        return -1;
    // Answered before recv is reached, since a zero-sized read there would look like the end of
    // the stream.
    if (!buf || size < 1)
        return 0;
    int r;
    if (sio->t_read) {
        r = sio->t_read(sio->owner, buf, size);
        if (r >= 0)
            return r;
    } else {
        do
            r = (int)recv(sio->fd, buf, (size_t)size, 0);
        while (r < 0 && errno == EINTR);
        if (r > 0)
            return r;
    }
    sio_broken(sio);
    return -1;
}

int _sioWait(SioRec *sio)
{
    if (sio->t_wait) {
        sio->t_wait(sio->owner);
        return 1;
    }
    return _sioReady(sio);
}

// A timeout and a poll error both return 0. A hang-up also sets SIO_READABLE, so the recv that
// follows finds the end of the stream.
int _sioReady(SioRec *sio)
{
    if (sio->fd < 0)
        return 0;
    struct pollfd p = {sio->fd, POLLIN, 0};
    int r = poll(&p, 1, SIO_WAIT_MS);
    if (r > 0)
        sio->flags |= SIO_READABLE;
    return r < 0 ? 0 : r;
}

// ---- Output --------------------------------------------------------------

int _sioGenericSend(int fd, const void *bytes, int n)
{
    const unsigned char *p = (const unsigned char *)bytes;
    int left = n;
    // send may take less than offered, so the loop advances by what was accepted. The result is n
    // or -1; how much went out before a failure is not reported.
    while (left > 0) {
        int chunk = left < SIO_CHUNK ? left : SIO_CHUNK;
        // MSG_NOSIGNAL makes a connection closed by the peer show up as an error here instead of a
        // SIGPIPE that would end the process.
        ssize_t r = send(fd, p, (size_t)chunk, MSG_NOSIGNAL);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            // A non-blocking socket with a full buffer: the call pauses 1 ms and retries, holding
            // its caller until the data is taken or the socket fails.
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                usleep(1000);
                continue;
            }
            return -1;
        }
        p += r;
        left -= (int)r;
    }
    return n;
}

static int sio_write_out(SioRec *sio, const void *bytes, int n)
{
    if (!sio->t_write)
        return _sioGenericSend(sio->fd, bytes, n);
    // A transport's write waits under its own deadline: a long message on a slow link goes
    // in pieces, each with a deadline of its own, not as one write that the deadline cuts.
    const unsigned char *p = (const unsigned char *)bytes;
    for (int left = n; left > 0;) {
        int chunk = left < SIO_CHUNK ? left : SIO_CHUNK;
        // The transport has to take the whole piece; a short count is treated as a failure.
        if (sio->t_write(sio->owner, p, chunk) != chunk)
            return -1;
        p += chunk;
        left -= chunk;
    }
    return n;
}

// Returns 0 when there is nothing to send or the record is closed, the byte count when all went
// out, and -1 after marking the connection broken.
int _sioFlush(SioRec *sio)
{
    if ((sio->flags & SIO_CLOSED) || !sio->sbuf || sio->sbuf->length == 0)
        return 0;
    int n = sio->sbuf->length;
    if ((__trace__ & TRACE_DEBUG) && !sio->no_trace)
        _debug("sioFlush(%c) size=%d\n", sio->channel ? sio->channel : ' ', n);
    int r = sio_write_out(sio, sio->sbuf->data, n);
    if (r > 0) {
        sio->sbuf->length = 0;
        return r;
    }
    sio_broken(sio);
    return -1;
}

// Small sends collect in sbuf: with a threshold of 1000, three sends of 400 go out together as
// 1200 bytes. A send at or above the threshold goes out directly, after a flush that keeps the
// bytes in order. A threshold of 0 turns collecting off. When the flush fails the result is still
// n, so the failure shows in SIO_CLOSED.
int _sioSend(SioRec *sio, const void *bytes, int n)
{
    if ((sio->flags & SIO_CLOSED) || !bytes || n < 1)
        return -1;
    if (n < sio->send_threshold) {
        sio->sbuf = bufAppend(sio->sbuf, bytes, (size_t)n);
        if (sio->sbuf->length >= sio->send_threshold)
            sio->flush(sio);
        return n;
    }
    sio->flush(sio);
    if (sio->flags & SIO_CLOSED)
        return n;
    if (sio_write_out(sio, bytes, n) < 0) {
        sio_broken(sio);
        return -1;
    }
    return n;
}

// Tells how many bytes may be added while unsent output stays within bound: 0 when closed or full,
// -1 when it cannot be measured. With bound 65536, outq 20000, queued 1000 and sndbuf 100000, the
// bound leaves 44536 but half the socket buffer only 29000, so the answer is 29000.
int sioSendRoom(SioRec *sio, int bound)
{
    if (!sio || (sio->flags & SIO_CLOSED))
        return 0;
    if (sio->fd < 0)
        return -1;
    int outq = 0, sndbuf = 0;
    socklen_t len = sizeof sndbuf;
    // On TCP, SIOCOUTQ also counts bytes sent but not yet acknowledged, so data in flight uses up
    // room too.
    if (ioctl(sio->fd, SIOCOUTQ, &outq) != 0 || getsockopt(sio->fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, &len) != 0)
        return -1;
    int queued = sio->sbuf ? (int)sio->sbuf->length : 0;
    int room = bound - queued - outq;
    // The socket's buffer counts its own overhead too: half of it surely takes data.
    int free_space = sndbuf / 2 - outq - queued;
    if (free_space < room)
        room = free_space;
    // An empty socket always takes a piece, however small its buffer: the output goes on.
    if (outq == 0 && queued == 0 && room < SIO_CHUNK && bound >= SIO_CHUNK)
        room = SIO_CHUNK;
    return room > 0 ? room : 0;
}

// ---- Open and close --------------------------------------------------------

uint32_t get_my_ip(void)
{
    char host[256];
    if (gethostname(host, sizeof host - 1) != 0)
        return 0;
    // gethostname may leave a truncated name unterminated.
    host[sizeof host - 1] = 0;
    struct addrinfo hints, *res = NULL;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    if (getaddrinfo(host, NULL, &hints, &res) != 0 || !res)
        return 0;
    // The first IPv4 address the resolver gives for the host name, in network byte order; 0 is the
    // failure result.
    uint32_t a = ((struct sockaddr_in *)res->ai_addr)->sin_addr.s_addr;
    freeaddrinfo(res);
    return a;
}

// Runs on each open, so an owner must install its own slots afterwards or they are overwritten.
static void sio_default_slots(SioRec *sio)
{
    sio->close = _sioClose;
    sio->on_data = sio_on_data;
    sio->get = sio_get;
    sio->getln = sio_getln;
    sio->input = sio_input;
    sio->fill_line = sio_fill_line;
    sio->getdata = sio_getdata;
    sio->more_data = sio_more_data;
    sio->send = _sioSend;
    sio->recv = _sioRecv;
    sio->flush = _sioFlush;
}

static int sio_connect_unix(SioRec *sio, const char *path)
{
    struct sockaddr_un sun;
    memset(&sun, 0, sizeof sun);
    sun.sun_family = AF_UNIX;
    // A path needs space for its closing zero byte. One that is too long is refused, because a cut
    // path would name a different socket.
    if (strlen(path) >= sizeof sun.sun_path)
        return -1;
    strcpy(sun.sun_path, path);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (connect(fd, (struct sockaddr *)&sun, sizeof sun) != 0) {
        close(fd);
        return -1;
    }
    sio->flags |= SIO_LOCAL;
    return fd;
}

// Splits the port off at the last colon and drops anything before an earlier one, so
// "tcp:example:80" connects to host "example" on port 80. The caller must have checked that the
// address contains a colon.
static int sio_connect_tcp(SioRec *sio, const char *address)
{
    const char *colon = strrchr(address, ':');
    char host[256];
    size_t hl = (size_t)(colon - address);
    if (hl >= sizeof host)
        return -1;
    memcpy(host, address, hl);
    host[hl] = 0;
    char *inner = strrchr(host, ':');
    const char *h = inner ? inner + 1 : host;
    char *end = NULL;
    long port = strtol(colon + 1, &end, 10);
    // Refuses an empty port as well as trailing text such as "80x".
    if (end == colon + 1 || *end || port < 0 || port > 65535)
        return -1;

    struct in_addr in;
    uint32_t addr = 0;
    if (inet_aton(h, &in))
        addr = in.s_addr;
    if (addr == 0 || addr == 0xFFFFFFFFu) {
        if (!*h)
            return -1;
        struct addrinfo hints, *res = NULL;
        memset(&hints, 0, sizeof hints);
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        if (getaddrinfo(h, NULL, &hints, &res) != 0 || !res)
            return -1;
        addr = ((struct sockaddr_in *)res->ai_addr)->sin_addr.s_addr;
        freeaddrinfo(res);
    }
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = addr;
    sin.sin_port = htons((uint16_t)port);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int one = 1;
    // Small writes leave at once instead of being held back by the kernel; joining them is left to
    // send_threshold.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(fd, (struct sockaddr *)&sin, sizeof sin) != 0) {
        close(fd);
        return -1;
    }
    // Both the address and the port are kept in network byte order.
    sio->peer_addr = addr;
    sio->peer_port = sin.sin_port;
    if (addr == htonl(INADDR_LOOPBACK) || addr == get_my_ip())
        sio->flags |= SIO_LOCAL;
    return fd;
}

// The record must be zeroed or opened before, as its old name is freed. It starts out closed and
// torn, so after a failed open _sioClose finds nothing to release. A NULL address leaves it
// without a descriptor for _sioClone to fill in.
int _sioOpen(SioRec *sio, const char *name, const char *address)
{
    free(sio->name);
    sio->name = strdup(name ? name : "");
    sio_default_slots(sio);
    sio->flags |= SIO_CLOSED | SIO_TORN;
    sio->fd = -1;
    if (!sio->name)
        return 0;
    if (address) {
        int fd;
        // A slash decides for a Unix socket even when there is a colon, so "/tmp/a:0" is a path.
        // An address without a colon is a path too, and a record already flagged SIO_LOCAL takes
        // any address as one.
        if ((sio->flags & SIO_LOCAL) || !strchr(address, ':') || strchr(address, '/'))
            fd = sio_connect_unix(sio, address);
        else
            fd = sio_connect_tcp(sio, address);
        if (fd < 0)
            return 0;
        sio->fd = fd;
        sio->flags &= ~(SIO_CLOSED | SIO_TORN);
    }
    sio->ibuf = (unsigned char *)malloc(SIO_INPUT_SIZE);
    if (!sio->ibuf) {
        if (sio->fd >= 0)
            close(sio->fd);
        sio->fd = -1;
        sio->flags |= SIO_CLOSED | SIO_TORN;
        return 0;
    }
    sio->icap = SIO_INPUT_SIZE;
    sio->iptr = sio->ibuf;
    sio->ilen = 0;
    // Until a handler sets a message length, a single byte counts as a complete message.
    sio->needed = 1;
    return 1;
}

SioRec *sioOpen(const char *name, const char *address)
{
    SioRec *sio = (SioRec *)calloc(1, sizeof *sio);
    if (!sio)
        return NULL;
    sio->fd = -1;
    if (!_sioOpen(sio, name, address)) {
        free(sio->ibuf);
        free(sio->name);
        free(sio);
        return NULL;
    }
    return sio;
}

// Wraps a descriptor that is already open. With get_socket, owner is a transport and the other
// four functions are required; without it, owner points to an int descriptor that is read once
// here. The record then owns what it was given: _sioClose calls free_fn or closes the descriptor.
int _sioClone(SioRec *sio, const char *name, void *owner, SioOwnerSocketFn get_socket,
              SioOwnerReadFn read, SioOwnerWriteFn write, SioOwnerFreeFn free_fn,
              SioOwnerWaitFn wait)
{
    if (!owner || (get_socket && (!read || !write || !free_fn || !wait)))
        return 0;
    if (!_sioOpen(sio, name, NULL))
        return 0;
    sio->flags &= ~(SIO_CLOSED | SIO_TORN);
    if (get_socket) {
        sio->owner = owner;
        sio->t_free = free_fn;
        sio->t_write = write;
        sio->t_read = read;
        sio->t_wait = wait;
        sio->fd = get_socket(owner);
    } else {
        sio->fd = *(int *)owner;
    }
    return 1;
}

SioRec *sioClone(const char *name, void *owner, SioOwnerSocketFn get_socket, SioOwnerReadFn read,
                 SioOwnerWriteFn write, SioOwnerFreeFn free_fn, SioOwnerWaitFn wait)
{
    SioRec *sio = (SioRec *)calloc(1, sizeof *sio);
    if (!sio)
        return NULL;
    sio->fd = -1;
    if (!_sioClone(sio, name, owner, get_socket, read, write, free_fn, wait)) {
        free(sio->ibuf);
        free(sio->name);
        free(sio);
        return NULL;
    }
    return sio;
}

// Tears the record down but leaves it allocated. It is unregistered first so the loop stops
// visiting it, and on_close runs while the descriptor and buffers still exist. The hook is cleared
// before the call, so it runs once.
void _sioClose(SioRec *sio)
{
    if (sio->flags & SIO_TORN)
        return;
    _sioUnregister(sio);
    SioHookFn hook = sio->on_close;
    sio->on_close = NULL;
    if (hook)
        hook(sio);
    if (sio->t_free) {
        sio->t_free(sio->owner);
        sio->owner = NULL;
        sio->t_free = NULL;
    } else if (sio->fd >= 0) {
        // shutdown ends the outgoing stream even if another process holds a duplicate of the
        // descriptor, which close alone would not do.
        shutdown(sio->fd, SHUT_WR);
        close(sio->fd);
    }
    sio->flags |= SIO_CLOSED;
    sio->fd = -1;
    free(sio->ibuf);
    sio->ibuf = sio->iptr = NULL;
    sio->icap = sio->ilen = 0;
    // Output still collected here is dropped, so a caller that wants it sent must flush before
    // closing.
    free(sio->sbuf);
    sio->sbuf = NULL;
    sio->flags |= SIO_TORN;
}

// Closes if needed and frees the record, so the pointer is dead afterwards. The second unregister
// covers a record torn down earlier or one whose close slot does not unregister.
void sioClose(SioRec *sio)
{
    if (!sio)
        return;
    if (!(sio->flags & SIO_TORN) && sio->close)
        sio->close(sio);
    _sioUnregister(sio);
    free(sio->ibuf);
    free(sio->name);
    free(sio);
}

// ---- The loop --------------------------------------------------------------

static void sio_run_timers(SioContext *sc, uint32_t *last_check)
{
    uint32_t now = sioGetTimeInMillis(sc);
    // Timers run at most once per millisecond of the clock.
    if (now == *last_check)
        return;
    // Timers re-armed in this walk are due later than now, so the walk ends.
    while (sc->timers && sio_time_reached(now, sc->timers->due)) {
        SioTimer *t = sc->timers;
        // Unlinked before the call, so the callback can add or kill other timers while this one
        // stays allocated.
        sio_timer_unlink(sc, t);
        uint32_t next = t->callback(t->id, now, t->value);
        if (next) {
            // Counted from now and not from the old due time, so a late timer does not catch up:
            // due at 100, run at 130 and returning 50, it is next due at 180.
            t->due = now + next;
            sio_timer_insert(sc, t);
        } else {
            free(t);
        }
    }
    *last_check = now;
}

// The shorter of a wait (-1: none yet) and ms, as poll takes it.
static int sio_wait_until(int wait_ms, uint32_t ms)
{
    int m = ms > (uint32_t)INT_MAX ? INT_MAX : (int)ms;
    return wait_ms < 0 || m < wait_ms ? m : wait_ms;
}

static int sio_input_waits(SioRec *sio)
{
    if ((sio->flags & SIO_CLOSED) || sio->fd < 0)
        return 0;
    struct pollfd pf = {sio->fd, POLLIN, 0};
    return poll(&pf, 1, 0) > 0 && (pf.revents & POLLIN);
}

static void sio_abort_all(SioContext *sc)
{
    for (SioListNode *n = sc->conns; n;) {
        // The cursor is set before on_error runs, since the hook may unregister this connection or
        // the next.
        sc->conn_cursor = n->next;
        SioRec *sio = n->sio;
        if (!(sio->flags & SIO_CLOSED))
            sio_broken(sio);
        n = sc->conn_cursor;
    }
    sc->conn_cursor = NULL;
}

// Runs until bit 0 of stop is set or poll fails for a reason other than a signal, in which case
// all connections are marked closed first. A stop set during a round takes effect at the next loop
// test, so the round's remaining handlers still run.
int sioMainLoop(SioContext *sc)
{
    if (!sc)
        return 0;
    __atomic_store_n(&sc->thread_id, pthread_self(), __ATOMIC_RELEASE);
    for (SioListNode *n = sc->conns; n; n = n->next)
        n->sio->thread_id = sc->thread_id;
    uint32_t last_check = sioGetTimeInMillis(sc);
    // Handed over by the GUI thread before each start; taken once here.
    SioTimerFn ping = __atomic_load_n(&pfProxyPing, __ATOMIC_ACQUIRE);
    // Without a connection the ping stays stored for a later start.
    if (ping && sc->conns) {
        sioTimerAdd(sc, 5000, ping, NULL);
        __atomic_store_n(&pfProxyPing, (SioTimerFn)NULL, __ATOMIC_RELEASE);
    }

    struct pollfd *fds = NULL;
    SioRec **owners = NULL;
    int fds_cap = 0;

    while (!(__atomic_load_n(&sc->stop, __ATOMIC_ACQUIRE) & 1)) {
        // A task that is not woken is looked at every 20 ms; without one the wait lasts until
        // input, a wake or the next timer or idle cut-off.
        int wait_ms = -1;

        for (SioTask *t = sc->tasks; t;) {
            sc->task_cursor = t->next;
            // A wait of 0 is kept for the rest of the walk, so a task that returned nonzero to be
            // called again at once is not put back to 20 ms by a later one.
            if ((!t->woken || sc->wake_fd < 0) && wait_ms != 0)
                wait_ms = SIO_ROUND_US / 1000;
            if (t->callback(t->id, t->value))
                wait_ms = 0;
            t = sc->task_cursor;
        }
        sc->task_cursor = NULL;

        sio_run_timers(sc, &last_check);

        int nfds = 0, pending = 0;
        for (SioListNode *n = sc->conns; n;) {
            sc->conn_cursor = n->next;
            SioRec *sio = n->sio;
            if (sio->last_activity && Proxy_Connection_Timeout) {
                uint32_t idle = getClick() - sio->last_activity;
                // Bytes waiting unread are no idle link (a round spent in a long write read
                // nothing): reading them stamps the connection.
                if (idle > Proxy_Connection_Timeout && !sio_input_waits(sio)) {
                    // Zeroing last_activity makes the cut-off happen once. After the shutdown, the
                    // read in on_data meets the end of the stream, so the connection goes through
                    // its usual failure path.
                    sio->last_activity = 0;
                    if (sio->fd >= 0)
                        shutdown(sio->fd, SHUT_RDWR);
                    if (sio->on_data)
                        sio->on_data(sio);
                } else {
                    // The test for idleness is strict, so the wait aims one past the limit: with a
                    // timeout of 30000 and 29000 ms idle it is 1001 ms.
                    wait_ms = sio_wait_until(wait_ms, idle > Proxy_Connection_Timeout ? 1 : Proxy_Connection_Timeout - idle + 1);
                }
            }
            // The call above may have closed the record or removed its node.
            n = sc->conn_cursor;
            if ((sio->flags & SIO_CLOSED) || sio->fd < 0)
                continue;
            if (sio->more_data(sio)) {
                // Data that is already available needs no poll; a nonzero count makes the poll
                // below return at once.
                pending++;
                continue;
            }
            // Keeps one slot spare for the wake descriptor, so 8 slots grow when 7 are taken.
            // fds_cap rises only after both arrays have grown, so it holds for the smaller one as
            // well.
            if (nfds + 1 >= fds_cap) {
                int cap = fds_cap ? fds_cap * 2 : 8;
                struct pollfd *nf = (struct pollfd *)realloc(fds, sizeof *fds * (size_t)cap);
                if (!nf)
                    break;
                fds = nf;
                SioRec **no = (SioRec **)realloc(owners, sizeof *owners * (size_t)cap);
                if (!no)
                    break;
                owners = no;
                fds_cap = cap;
            }
            fds[nfds].fd = sio->fd;
            fds[nfds].events = POLLIN;
            fds[nfds].revents = 0;
            owners[nfds++] = sio;
        }
        sc->conn_cursor = NULL;

        if (__atomic_load_n(&sc->stop, __ATOMIC_ACQUIRE) & 1)
            wait_ms = 0;  // set by a task or timer of this round: end it without waiting
        if (sc->timers && wait_ms) {
            uint32_t now = sioGetTimeInMillis(sc);
            int32_t left = (int32_t)(sc->timers->due - now);
            // Due but not yet run: the timers run once the clock has moved on.
            wait_ms = sio_wait_until(wait_ms, left > 0 ? (uint32_t)left : now == last_check ? 1u : 0u);
        }

        if (nfds == 0) {
            // With no descriptor to poll, the wait is a plain 20 ms sleep, and a stop or wake is
            // noticed after it.
            if (!pending && wait_ms) {
                usleep(SIO_ROUND_US);
                continue;
            }
        } else {
            int woken = sc->wake_fd >= 0 ? 1 : 0;
            if (woken) {
                fds[nfds].fd = sc->wake_fd;
                fds[nfds].events = POLLIN;
                fds[nfds].revents = 0;
            }
            int r = poll(fds, (nfds_t)(nfds + woken), pending ? 0 : wait_ms);
            if (r < 0 && errno == EINTR) {
                // A signal: nothing is known to be readable; the next round waits afresh.
                for (int i = 0; i < nfds; i++)
                    fds[i].revents = 0;
                r = 0;
            } else if (r < 0) {
                sio_abort_all(sc);
                break;
            }
            if (woken && fds[nfds].revents)
                sio_wake_drain(sc);
            // Only the ready connections of the highest priority are marked readable. With
            // priorities 1, 5 and 5 ready, the two fives are read in this round, and the first is
            // reported again by the next poll because its bytes are still unread.
            int top = 0, any = 0;
            for (int i = 0; i < nfds; i++) {
                if (fds[i].revents && !(owners[i]->flags & SIO_CLOSED)) {
                    if (!any || owners[i]->priority > top)
                        top = owners[i]->priority;
                    any = 1;
                }
            }
            for (int i = 0; i < nfds; i++) {
                if (fds[i].revents && !(owners[i]->flags & SIO_CLOSED) && owners[i]->priority == top)
                    owners[i]->flags |= SIO_READABLE;
                else
                    owners[i]->flags &= ~SIO_READABLE;
            }
        }

        // on_data repeats while it returns nonzero and data remains, then after_loop runs whether
        // or not anything arrived. A handler may unregister its record but must not free it,
        // because ctx is read again after the call.
        for (SioListNode *n = sc->conns; n;) {
            sc->conn_cursor = n->next;
            SioRec *sio = n->sio;
            // A handler may unregister its own record (its node is then gone).
            while (sio->ctx == sc && sio->on_data && sio->more_data(sio) && sio->on_data(sio)) {
            }
            if (sio->ctx == sc && sio->after_loop)
                sio->after_loop(sio);
            n = sc->conn_cursor;
        }
        sc->conn_cursor = NULL;
    }
    free(fds);
    free(owners);
    return 0;
}

// ---- Trace sink ------------------------------------------------------------

static void (*s_sink_on_close)(void *connection);

static void sio_sink_closed(SioRec *sio)
{
    // Taken and cleared before the call, so the hook runs once and may itself open a new sink.
    void (*hook)(void *) = s_sink_on_close;
    s_sink_on_close = NULL;
    if (hook)
        hook(sio);
}

static void *sio_sink_open(const char *address, void (*on_close)(void *connection))
{
    SioRec *sio = sioOpen("debug", address);
    if (!sio)
        return NULL;
    // Keeps _sioFlush from tracing this connection's own flushes, which could feed trace output
    // back into it.
    sio->no_trace = 1;
    // A single global slot, so only one sink at a time can have a close hook.
    s_sink_on_close = on_close;
    sio->on_close = sio_sink_closed;
    return sio;
}

static int sio_sink_send(void *connection, const void *bytes, int n)
{
    SioRec *sio = (SioRec *)connection;
    return sio->send(sio, bytes, n);
}

static void sio_sink_close(void *connection)
{
    sioClose((SioRec *)connection);
}

// Gives the trace code a connection as a plain pointer, so it needs no knowledge of SioRec. The
// table is static, so the pointer passed on below stays valid.
static const TraceSinkOps s_sink_ops = {sio_sink_open, sio_sink_send, sio_sink_close};

void sioAttachTraceSink(void)
{
    traceSetSinkOps(&s_sink_ops);
}
