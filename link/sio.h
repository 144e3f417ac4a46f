// The engine thread's event loop: connections (sockets or delegated transports), tasks and
// timers, run by one thread over one context. The X11 client, the LeanX connection and the
// trace sink replace the connection slots with their own.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include "foundation/buf.h"

struct SioRec;
struct SioContext;
struct SioListNode;

// Flags byte of a connection.
enum {
    SIO_READABLE = 0x01,
    SIO_CLOSED = 0x02,  // closed or broken
    SIO_TORN = 0x04,    // close ran
    SIO_LOCAL = 0x08,   // local peer
};

typedef void (*SioHookFn)(SioRec *sio);
typedef int (*SioDataFn)(SioRec *sio);
typedef int (*SioMsgFn)(SioRec *sio, const unsigned char *bytes, int len);
typedef int (*SioGetFn)(SioRec *sio, int n);
typedef int (*SioGetDataFn)(SioRec *sio, unsigned char **out, int n);
typedef int (*SioSendFn)(SioRec *sio, const void *bytes, int n);
typedef int (*SioRecvFn)(SioRec *sio, void *buf, int size);

// A delegated transport's operations take its owner object.
typedef void (*SioOwnerFreeFn)(void *owner);
typedef int (*SioOwnerWriteFn)(void *owner, const void *bytes, int n);  // > 0 success
typedef int (*SioOwnerReadFn)(void *owner, void *buf, int size);        // < 0 failure, 0 none yet
typedef void (*SioOwnerWaitFn)(void *owner);
typedef int (*SioOwnerSocketFn)(void *owner);

struct SioRec {
    char *name;
    unsigned char channel;  // 'x', 'p' or 0, shown in trace texts
    int trace_channel;      // 1 X11, 2 LeanX, 0 other
    int fd;
    unsigned char flags;
    unsigned char no_trace;
    int priority;

    // Input buffer.
    unsigned char *ibuf;
    int icap;
    unsigned char *iptr;
    int ilen;
    int needed;

    int send_threshold;  // 0: unbuffered
    DynaBuf *sbuf;

    uint32_t peer_addr;  // network order
    uint16_t peer_port;  // network order

    SioContext *ctx;
    unsigned char locked_use;
    pthread_t thread_id;     // 0: any thread
    uint32_t last_activity;  // clock ms; nonzero subjects the connection to the idle cut

    SioHookFn on_close;
    SioHookFn on_error;
    SioDataFn on_data;
    SioDataFn after_loop;
    SioMsgFn on_message;
    SioMsgFn on_error_data;
    SioHookFn close;

    SioGetFn get;
    SioDataFn getln;
    SioDataFn input;
    SioDataFn fill_line;
    SioGetDataFn getdata;
    SioDataFn more_data;
    SioSendFn send;
    SioRecvFn recv;
    SioDataFn flush;

    void *owner;
    SioOwnerFreeFn t_free;
    SioOwnerWriteFn t_write;
    SioOwnerReadFn t_read;
    SioOwnerWaitFn t_wait;
};

typedef int (*SioTaskFn)(int id, void *value);
typedef uint32_t (*SioTimerFn)(int id, uint32_t now, void *value);

struct SioTask {
    int id;
    SioTaskFn callback;
    void *value;
    SioTask *prev, *next;
    unsigned char woken;  // its work comes with a sioWake: the loop need not look for it
};

struct SioTimer {
    int id;
    uint32_t due;
    SioTimerFn callback;
    void *value;
    SioTimer *prev, *next;
};

struct SioListNode {
    SioRec *sio;
    SioListNode *prev, *next;
};

struct SioContext {
    uint32_t base_time;
    uint32_t last_time;
    pthread_mutex_t mutex;
    unsigned char stop;
    int thread_created;
    pthread_t thread;
    pthread_t thread_id;  // engine thread, 0 before the loop starts

    SioListNode *conns, *conn_cursor;

    SioTask *tasks, *task_cursor;
    int task_count;
    int next_task_id;

    SioTimer *timers, *timer_cursor;
    int timer_count;
    int next_timer_id;

    int wake_fd;  // an eventfd that ends the loop's wait (sioWake); -1 when none
};

// Clock: monotonic milliseconds, 32 bits, compared as unsigned differences. Tests may put
// another source in place (NULL restores the monotonic clock).
typedef uint32_t (*SioClockFn)(void);
void sioSetClockSource(SioClockFn fn);
uint32_t getClick(void);

// Bulk output's gate: the bytes that may be written now so that no more than bound bytes wait
// ahead of the next write (this connection's send buffer and the socket's unsent and
// unacknowledged bytes) and the write does not wait for room in the socket; 0 when closed, -1
// when the connection has no socket to ask.
int sioSendRoom(SioRec *sio, int bound);

SioContext *sioContext_init(void);
void sioContext_destroy(SioContext *sc, void (*callback)(void *), void *value);
int sioStartFramework(SioContext *sc);
int sioMainLoop(SioContext *sc);
void sioLock(SioContext *sc);
void sioUnlock(SioContext *sc);
uint32_t sioGetTimeInMillis(SioContext *sc);

int sioTaskAdd(SioContext *sc, SioTaskFn callback, void *value);
// A task that is given its work together with a sioWake: while only such tasks exist, the loop
// waits for input, a wake or the next timer (or idle cut-off) instead of rounds of 20 ms.
int sioTaskAddWoken(SioContext *sc, SioTaskFn callback, void *value);
// Ends the loop's current wait, from any thread; the next round runs the tasks.
void sioWake(SioContext *sc);
int sioTaskKill(SioContext *sc, int id);
int sioTaskReset(SioContext *sc, int id, SioTaskFn callback, void *value);
int sioTimerAdd(SioContext *sc, uint32_t interval, SioTimerFn callback, void *value);
int sioTimerKill(SioContext *sc, int id);

// The proxy ping (a timer callback, added once per loop start) and the proxy idle cut-off.
extern SioTimerFn pfProxyPing;
extern uint32_t Proxy_Connection_Timeout;
uint32_t SetProxyPingFunc(SioTimerFn ping, uint32_t timeout_ms);

SioRec *sioOpen(const char *name, const char *address);
int _sioOpen(SioRec *sio, const char *name, const char *address);
SioRec *sioClone(const char *name, void *owner, SioOwnerSocketFn get_socket, SioOwnerReadFn read,
                 SioOwnerWriteFn write, SioOwnerFreeFn free_fn, SioOwnerWaitFn wait);
int _sioClone(SioRec *sio, const char *name, void *owner, SioOwnerSocketFn get_socket,
              SioOwnerReadFn read, SioOwnerWriteFn write, SioOwnerFreeFn free_fn,
              SioOwnerWaitFn wait);
void sioClose(SioRec *sio);
void _sioRegister(SioContext *sc, SioRec *sio);
void _sioUnregister(SioRec *sio);
static inline int sioRemove(SioRec *sio, int n)
{
    if (n < 0 || n > sio->ilen)
        n = sio->ilen;
    sio->iptr += n;
    sio->ilen -= n;
    if (sio->ilen == 0)
        sio->iptr = sio->ibuf;
    return n;
}
int _sio_prepare(SioRec *sio, int n);
int _sioWait(SioRec *sio);
int _sioReady(SioRec *sio);
uint32_t get_my_ip(void);

// Default slots, for owners that wrap them.
void _sioClose(SioRec *sio);
int _sioSend(SioRec *sio, const void *bytes, int n);
int _sioRecv(SioRec *sio, void *buf, int size);
int _sioFlush(SioRec *sio);
int _sioGenericSend(int fd, const void *bytes, int n);

// The trace stream's socket sink, carried by a connection of this framework.
void sioAttachTraceSink(void);
