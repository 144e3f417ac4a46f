// The engine loop over real sockets: timers, tasks, idle rounds and wakes, priorities, coalesced
// sends, the idle cut-off, signals and poll failures, and the trace sink carried by a loop
// connection.
#include "link/sio.h"
#include "foundation/trace.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

namespace {

uint32_t now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint32_t)(ts.tv_sec * 1000 + ts.tv_nsec / 1000000);
}

// A connection over one end of a socketpair; the other end is the test's peer.
struct Pair {
    SioRec *sio = nullptr;
    int peer = -1;
    explicit Pair(const char *name)
    {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        int fd = sv[0];
        sio = sioClone(name, &fd, nullptr, nullptr, nullptr, nullptr, nullptr);
        peer = sv[1];
    }
    ~Pair()
    {
        if (sio)
            sioClose(sio);
        if (peer >= 0)
            close(peer);
    }
};

struct Counter {
    std::atomic<int> rounds{0};
    int stop_after = 0;
    SioContext *sc = nullptr;
};

int count_rounds(int, void *v)
{
    Counter *c = (Counter *)v;
    if (++c->rounds >= c->stop_after && c->stop_after)
        c->sc->stop |= 1;
    return 0;
}

int busy_task(int, void *)
{
    return 1;
}

// Runs the loop on this thread for about ms milliseconds.
uint32_t stop_timer(int, uint32_t, void *v)
{
    ((SioContext *)v)->stop |= 1;
    return 0;
}

// The loops of these tests run on the test thread, which the loop records as its own.
void destroy(SioContext *sc)
{
    sc->thread_id = 0;
    sioContext_destroy(sc, nullptr, nullptr);
}

void run_for(SioContext *sc, uint32_t ms)
{
    sc->stop = 0;
    sioTimerAdd(sc, ms, stop_timer, sc);
    sioMainLoop(sc);
}

struct TimerLog {
    std::vector<uint32_t> at;
    uint32_t again = 0;
    int fires_left = 0;
    SioContext *sc = nullptr;
    int round_of_last = -1;
    Counter *rounds = nullptr;
    bool same_round = false;
};

uint32_t log_timer(int, uint32_t, void *v)
{
    TimerLog *t = (TimerLog *)v;
    t->at.push_back(now_ms());
    if (t->rounds) {
        if (t->rounds->rounds == t->round_of_last)
            t->same_round = true;
        t->round_of_last = t->rounds->rounds;
    }
    if (--t->fires_left > 0)
        return t->again;
    if (t->sc)
        t->sc->stop |= 1;  // the last fire ends the loop
    return 0;
}

}  // namespace

TEST(SioTimers, IntervalsIdsAndFreeing)
{
    SioContext *sc = sioContext_init();
    ASSERT_NE(sc, nullptr);
    EXPECT_EQ(sioTimerAdd(sc, 0, log_timer, nullptr), 0);
    EXPECT_EQ(sioTimerAdd(sc, 10, nullptr, nullptr), 0);
    EXPECT_EQ(sioTaskAdd(sc, nullptr, nullptr), 0);
    EXPECT_EQ(sioTimerAdd(nullptr, 10, log_timer, nullptr), 0);

    Counter rounds;
    rounds.sc = sc;
    sioTaskAdd(sc, count_rounds, &rounds);
    TimerLog log;
    log.again = 250;
    log.fires_left = 3;
    log.rounds = &rounds;
    uint32_t t0 = now_ms();
    sioTimerAdd(sc, 250, log_timer, &log);
    run_for(sc, 1500);
    ASSERT_EQ(log.at.size(), 3u);  // the third returned 0 and was freed
    // never early; late by less than another interval however loaded the machine
    uint32_t prev = t0;
    for (uint32_t at : log.at) {
        EXPECT_GE(at - prev, 249u);
        EXPECT_LT(at - prev, 500u);
        prev = at;
    }
    EXPECT_FALSE(log.same_round);
    EXPECT_EQ(sc->timer_count, 0);
    destroy(sc);
}

TEST(SioTimers, IdsSkipValuesInUseAfterWrap)
{
    SioContext *sc = sioContext_init();
    int a = sioTimerAdd(sc, 1000, log_timer, nullptr);
    int b = sioTimerAdd(sc, 1000, log_timer, nullptr);
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 2);
    sc->next_timer_id = 0x7ffffffe;
    EXPECT_EQ(sioTimerAdd(sc, 1000, log_timer, nullptr), 0x7ffffffe);
    EXPECT_EQ(sioTimerAdd(sc, 1000, log_timer, nullptr), 3);

    int t1 = sioTaskAdd(sc, busy_task, nullptr);
    EXPECT_EQ(t1, 1);
    sc->next_task_id = 0x7ffffffe;
    EXPECT_EQ(sioTaskAdd(sc, busy_task, nullptr), 0x7ffffffe);
    EXPECT_EQ(sioTaskAdd(sc, busy_task, nullptr), 2);
    EXPECT_EQ(sioTaskKill(sc, 2), 2);
    EXPECT_EQ(sc->task_count, 2);
    destroy(sc);
}

TEST(SioLoop, TaskWithWorkMeansNoSleep)
{
    struct Case {
        bool busy;
        int min_rounds, max_rounds;
    } cases[] = {{false, 5, 14}, {true, 200, 1 << 30}};
    for (const Case &c : cases) {
        SioContext *sc = sioContext_init();
        Counter rounds;
        rounds.sc = sc;
        sioTaskAdd(sc, count_rounds, &rounds);
        if (c.busy)
            sioTaskAdd(sc, busy_task, nullptr);
        run_for(sc, 200);
        EXPECT_GE(rounds.rounds, c.min_rounds) << c.busy;
        EXPECT_LE(rounds.rounds, c.max_rounds) << c.busy;
        destroy(sc);
    }
}

// An idle loop over a socket with nothing to read runs a round only for a timer, input or a
// wake once its tasks are all woken ones; a task it must look for keeps the rounds of 20 ms.
TEST(SioLoop, IdleRoundsOnlyForTimersUnlessATaskIsLookedFor)
{
    struct Case {
        bool woken;
        int min_rounds, max_rounds;
    } cases[] = {{true, 1, 12}, {false, 10, 1 << 30}};
    for (const Case &c : cases) {
        SioContext *sc = sioContext_init();
        Pair p("proxy");
        _sioRegister(sc, p.sio);
        Counter rounds;
        rounds.sc = sc;
        (c.woken ? sioTaskAddWoken : sioTaskAdd)(sc, count_rounds, &rounds);
        TimerLog log;
        log.again = 100;
        log.fires_left = 5;
        log.sc = sc;
        sioTimerAdd(sc, 100, log_timer, &log);
        run_for(sc, 30000);  // five fires, the last one stops: 500 ms or more otherwise idle
        EXPECT_EQ(log.at.size(), 5u) << c.woken;
        EXPECT_GE(rounds.rounds, c.min_rounds) << c.woken;
        EXPECT_LE(rounds.rounds, c.max_rounds) << c.woken;
        _sioUnregister(p.sio);
        destroy(sc);
    }
}

namespace {

std::atomic<int> g_work{0}, g_handled{0};

int take_work(int, void *)
{
    g_handled = g_work.load();
    return 0;
}

}  // namespace

// With neither timer nor input the engine thread waits until a wake; the destroy wakes it too.
TEST(SioThread, WakeRunsTheTasksOfAnIdleLoop)
{
    SioContext *sc = sioContext_init();
    Pair p("proxy");
    _sioRegister(sc, p.sio);
    g_work = g_handled = 0;
    sioTaskAddWoken(sc, take_work, nullptr);
    ASSERT_EQ(sioStartFramework(sc), 1);
    for (int i = 1; i <= 3; i++) {
        g_work = i;
        sioWake(sc);
        uint32_t t0 = now_ms();
        while (g_handled != i && now_ms() - t0 < 5000)
            usleep(1000);
        EXPECT_EQ(g_handled, i);
    }
    sioContext_destroy(sc, [](void *s) { _sioUnregister((SioRec *)s); }, p.sio);
}

// When the engine thread ends, its connections are closed before the thread is joined, so the
// tear-down that follows sends nothing; the thread marks them itself (no second writer).
TEST(SioThread, ConnectionsAreClosedWhenTheJoinReturns)
{
    SioContext *sc = sioContext_init();
    Pair a("hostx"), b("proxy");
    _sioRegister(sc, a.sio);
    _sioRegister(sc, b.sio);
    ASSERT_EQ(sioStartFramework(sc), 1);
    usleep(30000);
    struct Seen {
        SioRec *a, *b;
        unsigned flags[2];
    } seen = {a.sio, b.sio, {0, 0}};
    sioContext_destroy(
        sc,
        [](void *v) {
            Seen *s = (Seen *)v;
            s->flags[0] = s->a->flags;
            s->flags[1] = s->b->flags;
            _sioUnregister(s->a);
            _sioUnregister(s->b);
        },
        &seen);
    EXPECT_TRUE(seen.flags[0] & SIO_CLOSED);
    EXPECT_TRUE(seen.flags[1] & SIO_CLOSED);
}

namespace {

std::vector<std::string> g_reads;

int record_read(SioRec *s)
{
    char buf[64];
    s->flags &= ~SIO_READABLE;
    int r = s->recv(s, buf, sizeof buf);
    if (r > 0)
        g_reads.push_back(s->name);
    return r > 0 ? r : 0;
}

int record_buffered(SioRec *s)
{
    g_reads.push_back(std::string(s->name) + "-buffered");
    sioRemove(s, -1);
    return 1;
}

int g_errors;
void count_error(SioRec *)
{
    g_errors++;
}

}  // namespace

TEST(SioLoop, PriorityLimitsSocketReadsOnly)
{
    SioContext *sc = sioContext_init();
    Pair hostx("hostx"), proxy("proxy"), held("held");
    hostx.sio->priority = 10;
    hostx.sio->on_data = record_read;
    proxy.sio->on_data = record_read;
    // A complete message already buffered is delivered whatever the priority.
    held.sio->on_data = record_buffered;
    held.sio->ilen = 4;
    held.sio->needed = 4;
    _sioRegister(sc, proxy.sio);
    _sioRegister(sc, hostx.sio);
    _sioRegister(sc, held.sio);
    ASSERT_EQ(write(hostx.peer, "x", 1), 1);
    ASSERT_EQ(write(proxy.peer, "p", 1), 1);
    usleep(10000);

    g_reads.clear();
    Counter rounds;
    rounds.sc = sc;
    rounds.stop_after = 1;  // the stop flag is read at the next round: one round runs
    sioTaskAdd(sc, count_rounds, &rounds);
    sioMainLoop(sc);
    std::vector<std::string> want = {"held-buffered", "hostx"};
    EXPECT_EQ(g_reads, want);

    // Next round: the proxy's input is still waiting in its socket.
    g_reads.clear();
    rounds.rounds = 0;
    sc->stop = 0;
    sioMainLoop(sc);
    EXPECT_EQ(g_reads, std::vector<std::string>{"proxy"});
    _sioUnregister(hostx.sio);
    _sioUnregister(proxy.sio);
    _sioUnregister(held.sio);
    destroy(sc);
}

TEST(SioLoop, PeerCloseGivesOneError)
{
    SioContext *sc = sioContext_init();
    Pair p("proxy");
    p.sio->on_error = count_error;
    _sioRegister(sc, p.sio);
    g_errors = 0;
    close(p.peer);
    p.peer = -1;
    run_for(sc, 100);
    EXPECT_EQ(g_errors, 1);
    EXPECT_TRUE(p.sio->flags & SIO_CLOSED);
    EXPECT_EQ(p.sio->send(p.sio, "a", 1), -1);
    EXPECT_EQ(p.sio->more_data(p.sio), 0);
    _sioUnregister(p.sio);
    destroy(sc);
}

TEST(SioSend, ThresholdKeepsOrderAndCoalesces)
{
    Pair p("hostx");
    p.sio->send_threshold = 8192;
    std::string small(100, 'a'), big(8192, 'b');
    EXPECT_EQ(p.sio->send(p.sio, small.data(), (int)small.size()), 100);
    char probe[1];
    EXPECT_EQ(recv(p.peer, probe, 1, MSG_DONTWAIT), -1);  // held in the send buffer
    EXPECT_EQ(p.sio->send(p.sio, big.data(), (int)big.size()), 8192);
    std::string got;
    char buf[16384];
    while (got.size() < 8292) {
        ssize_t r = recv(p.peer, buf, sizeof buf, 0);
        ASSERT_GT(r, 0);
        got.append(buf, (size_t)r);
    }
    EXPECT_EQ(got, small + big);

    // Small sends leave together once the buffer reaches the threshold.
    for (int i = 0; i < 81; i++)
        p.sio->send(p.sio, small.data(), (int)small.size());
    EXPECT_EQ(recv(p.peer, probe, 1, MSG_DONTWAIT), -1);
    p.sio->send(p.sio, small.data(), (int)small.size());
    usleep(10000);
    ssize_t r = recv(p.peer, buf, sizeof buf, MSG_DONTWAIT);
    EXPECT_EQ(r, 8200);
}

TEST(SioInput, IdleLargeBufferShrinks)
{
    Pair p("proxy");
    ASSERT_TRUE(_sio_prepare(p.sio, 1 << 20));
    EXPECT_GE(p.sio->icap, 1 << 20);
    ASSERT_TRUE(_sio_prepare(p.sio, 10));
    EXPECT_EQ(p.sio->icap, 65536);
}

// A message of a large declared length arriving in pieces: the buffer grows geometrically
// with what has arrived, so it copies at most twice the message, and a length alone
// allocates nothing ahead of the bytes. Small pieces meet a buffer with little room left
// at every receive; the last rows declare far more than arrives (a peer sending a few bytes
// at a time: libFuzzer, negotiate_fuzz, 1,284 bytes in 4-byte pieces copied 68,880).
TEST(SioInput, LargeMessagesInPiecesAreCopiedAtMostTwice)
{
    static const struct {
        size_t size, piece, declared;
    } rows[] = {
        {1u << 20, 65536, 0}, {8u << 20, 65536, 0}, {32u << 20, 65536, 0}, {64u << 20, 65536, 0},
        {200000, 1, 0},       {1u << 20, 8, 0},     {4u << 20, 613, 0},    {96u << 10, 1, 64u << 20},
        {384u << 10, 4, 64u << 20}, {384u << 10, 100, 64u << 20}, {384u << 10, 4096, 64u << 20},
    };
    std::vector<uint8_t> piece(65536, 0x5A);
    for (const auto &row : rows) {
        size_t size = row.size;
        SCOPED_TRACE(testing::Message() << size << " bytes in pieces of " << row.piece << " of "
                                        << (row.declared ? row.declared : size) << " declared");
        Pair p("proxy");
        p.sio->needed = (int)(row.declared ? row.declared : size);
        uint64_t copied = 0;
        size_t received = 0;
        while (received < size) {
            size_t n = size - received < row.piece ? size - received : row.piece;
            ASSERT_EQ(send(p.peer, piece.data(), n, 0), (ssize_t)n);
            for (size_t got = 0; got < n;) {
                const unsigned char *buf = p.sio->ibuf, *ptr = p.sio->iptr;
                int had = p.sio->ilen;
                ASSERT_GE(p.sio->input(p.sio), 0);
                if (had && (p.sio->ibuf != buf || p.sio->iptr != ptr))
                    copied += (uint64_t)had;
                got += (size_t)(p.sio->ilen - had);
            }
            received += n;
        }
        EXPECT_EQ((size_t)p.sio->ilen, size);
        EXPECT_LE(copied, 2 * (uint64_t)size);
        EXPECT_LE((size_t)p.sio->icap, 2 * (size + 65536 + 8));  // the data and the least room, twice
    }
    // A 64 MiB head and 100 bytes of it: nothing allocated ahead of them.
    Pair p("proxy");
    p.sio->needed = 64 << 20;
    ASSERT_EQ(send(p.peer, piece.data(), 100, 0), 100);
    ASSERT_EQ(p.sio->input(p.sio), 0);
    EXPECT_EQ(p.sio->ilen, 100);
    EXPECT_LE(p.sio->icap, 65536 + 64);
}

namespace {

struct IdleProbe {
    uint32_t start = 0, cut_at = 0;
};
IdleProbe g_idle;

void idle_error(SioRec *)
{
    g_idle.cut_at = now_ms();
}

uint32_t g_fake_clock;
uint32_t fake_clock()
{
    return g_fake_clock;
}

uint32_t advance_clock(int, uint32_t, void *)
{
    return 10;
}

int tick_task(int, void *v)
{
    g_fake_clock += 5;
    (*(int *)v)++;
    return 0;
}

}  // namespace

TEST(SioLoop, ProxyIdleCutOff)
{
    struct Case {
        uint32_t timeout;
        bool cut;
    } cases[] = {{300, true}, {0, false}};
    for (const Case &c : cases) {
        SioContext *sc = sioContext_init();
        Pair p("proxy");
        p.sio->on_error = idle_error;
        p.sio->on_data = record_read;
        SetProxyPingFunc(nullptr, c.timeout);
        g_idle = IdleProbe();
        g_idle.start = now_ms();
        p.sio->last_activity = getClick();
        _sioRegister(sc, p.sio);
        run_for(sc, 500);
        if (c.cut) {
            // not before the idle time; late only by the loop's own scheduling under load
            EXPECT_GE(g_idle.cut_at - g_idle.start, 290u);
            EXPECT_LE(g_idle.cut_at - g_idle.start, 450u);
            EXPECT_TRUE(p.sio->flags & SIO_CLOSED);
        } else {
            EXPECT_EQ(g_idle.cut_at, 0u);
            EXPECT_FALSE(p.sio->flags & SIO_CLOSED);
        }
        _sioUnregister(p.sio);
        destroy(sc);
    }
    SetProxyPingFunc(nullptr, 0);
}

// A reader that counts what it reads as activity, as the LeanX connection does.
int read_and_stamp(SioRec *s)
{
    int r = record_read(s);
    if (r > 0)
        s->last_activity = getClick();
    return r;
}

// Bytes waiting unread when the idle time has passed (the loop spent it in a long write) are
// read, not cut off; the same link with nothing waiting is cut.
TEST(SioLoop, ProxyIdleCutOffSparesWaitingInput)
{
    for (bool waiting : {true, false}) {
        SCOPED_TRACE(waiting ? "bytes waiting" : "nothing waiting");
        SioContext *sc = sioContext_init();
        Pair p("proxy");
        p.sio->on_error = idle_error;
        p.sio->on_data = read_and_stamp;
        SetProxyPingFunc(nullptr, 300);
        g_idle = IdleProbe();
        g_reads.clear();
        p.sio->last_activity = getClick() - 1000;
        if (waiting) {
            ASSERT_EQ(write(p.peer, "p", 1), 1);
        }
        _sioRegister(sc, p.sio);
        run_for(sc, 100);
        EXPECT_EQ(g_idle.cut_at != 0, !waiting);
        EXPECT_EQ(g_reads.size(), waiting ? 1u : 0u);
        _sioUnregister(p.sio);
        destroy(sc);
    }
    SetProxyPingFunc(nullptr, 0);
}

// A transport's writes (each under its own deadline) take at most 8192 bytes, also for a
// message sent whole past the threshold.
std::vector<int> g_writes;
int record_write(void *, const void *, int n)
{
    g_writes.push_back(n);
    return n;
}
int owner_socket(void *owner) { return *(int *)owner; }
int owner_read(void *, void *, int) { return 0; }
void owner_free(void *owner) { close(*(int *)owner); }
void owner_wait(void *) {}

TEST(SioSend, TransportWritesAreAtMostAChunk)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    SioRec *s = sioClone("proxy", &sv[0], owner_socket, owner_read, record_write, owner_free, owner_wait);
    ASSERT_TRUE(s);
    s->send_threshold = 8192;
    g_writes.clear();
    std::string big(100000, 'b');
    EXPECT_EQ(s->send(s, big.data(), (int)big.size()), 100000);
    ASSERT_FALSE(g_writes.empty());
    int total = 0;
    for (int n : g_writes) {
        EXPECT_LE(n, 8192);
        total += n;
    }
    EXPECT_EQ(total, 100000);
    sioClose(s);
    close(sv[1]);
}

TEST(SioLoop, ClockWrapNeitherCutsNorStallsTimers)
{
    // Start near the end of the 32-bit range and cross it.
    g_fake_clock = 0xFFFFFFFFu - 200;
    sioSetClockSource(fake_clock);
    SioContext *sc = sioContext_init();
    Pair p("proxy");
    p.sio->on_error = idle_error;
    SetProxyPingFunc(nullptr, 1000);
    g_idle = IdleProbe();
    _sioRegister(sc, p.sio);
    int ticks = 0;
    sioTaskAdd(sc, tick_task, &ticks);
    TimerLog log;
    log.again = 50;
    log.fires_left = 1000;
    sioTimerAdd(sc, 50, log_timer, &log);
    p.sio->last_activity = getClick();
    // 120 rounds of 5 ms fake time: 600 ms across the wrap, under the 1 s cut.
    Counter rounds;
    rounds.sc = sc;
    rounds.stop_after = 120;
    sioTaskAdd(sc, count_rounds, &rounds);
    sioMainLoop(sc);
    EXPECT_LT(g_fake_clock, 1000u);  // wrapped
    EXPECT_EQ(g_idle.cut_at, 0u);
    EXPECT_GE(log.at.size(), 10u);
    _sioUnregister(p.sio);
    destroy(sc);
    sioSetClockSource(nullptr);
    SetProxyPingFunc(nullptr, 0);
    (void)advance_clock;
}

namespace {

void on_usr1(int) {}

std::atomic<int> g_mt_fires{0};
uint32_t mt_timer(int, uint32_t, void *)
{
    g_mt_fires++;
    return 20;
}

std::atomic<int> g_ping{0};
uint32_t ping(int, uint32_t, void *)
{
    g_ping++;
    return 5000;
}

}  // namespace

TEST(SioThread, SignalDoesNotEndTheLoop)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_usr1;  // no SA_RESTART
    struct sigaction old;
    sigaction(SIGUSR1, &sa, &old);

    SioContext *sc = sioContext_init();
    Pair p("hostx");
    p.sio->on_error = count_error;
    g_errors = 0;
    _sioRegister(sc, p.sio);
    sioTimerAdd(sc, 20, mt_timer, nullptr);
    SetProxyPingFunc(ping, 30000);
    g_mt_fires = 0;
    ASSERT_EQ(sioStartFramework(sc), 1);
    usleep(100000);
    EXPECT_EQ(__atomic_load_n(&pfProxyPing, __ATOMIC_ACQUIRE), nullptr);  // taken once by the loop
    for (int i = 0; i < 20; i++) {
        pthread_kill(sc->thread, SIGUSR1);
        usleep(5000);
    }
    int before = g_mt_fires;
    usleep(200000);
    EXPECT_GT(g_mt_fires, before + 3);
    EXPECT_EQ(g_errors, 0);
    // The callback runs after the join, before the lists are touched.
    sioContext_destroy(sc, [](void *s) { _sioUnregister((SioRec *)s); }, p.sio);
    EXPECT_FALSE(p.sio->flags & SIO_TORN);  // unregistered in time: not closed by the tear-down
    sigaction(SIGUSR1, &old, nullptr);
    SetProxyPingFunc(nullptr, 0);
}

TEST(SioLoop, PollFailureTakesTheAbortPath)
{
    SioContext *sc = sioContext_init();
    Pair a("hostx"), b("proxy");
    a.sio->on_error = count_error;
    b.sio->on_error = count_error;
    _sioRegister(sc, a.sio);
    _sioRegister(sc, b.sio);
    g_errors = 0;
    // More descriptors than the limit allows makes poll fail with EINVAL.
    struct rlimit old, low;
    getrlimit(RLIMIT_NOFILE, &old);
    low = old;
    low.rlim_cur = 1;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    int r = sioMainLoop(sc);
    setrlimit(RLIMIT_NOFILE, &old);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(g_errors, 2);
    EXPECT_TRUE(a.sio->flags & SIO_CLOSED);
    EXPECT_TRUE(b.sio->flags & SIO_CLOSED);
    _sioUnregister(a.sio);
    _sioUnregister(b.sio);
    destroy(sc);
}

namespace {
void destroy_from_inside(SioContext *sc)
{
    sc->thread_id = pthread_self();
    sioContext_destroy(sc, nullptr, nullptr);
}
}  // namespace

TEST(SioDeathTest, DestroyOnTheEngineThreadIsRefused)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    SioContext *sc = sioContext_init();
    EXPECT_DEATH(destroy_from_inside(sc), "thread_id");
    destroy(sc);
}

TEST(SioTraceSink, SocketSinkRunsOverALoopConnection)
{
    int ls = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(ls, (struct sockaddr *)&sin, sizeof sin), 0);
    socklen_t len = sizeof sin;
    getsockname(ls, (struct sockaddr *)&sin, &len);
    listen(ls, 1);

    sioAttachTraceSink();
    unsigned int mask = __trace__;
    std::string target = "127.0.0.1:" + std::to_string(ntohs(sin.sin_port)) + ",unit";
    _debugSink(target.c_str());
    int c = accept(ls, nullptr, nullptr);
    ASSERT_GE(c, 0);
    EXPECT_EQ(__trace__ & 0x3u, 0x3u);
    _debug("hello sink\n");
    _debugSink(nullptr);  // closes the connection: the peer sees the end
    std::string got;
    char buf[4096];
    ssize_t r;
    while ((r = recv(c, buf, sizeof buf, 0)) > 0)
        got.append(buf, (size_t)r);
    ASSERT_GE(got.size(), 4u);
    EXPECT_EQ(got.substr(0, 4), std::string("\xF3\xFF\x0A\x12", 4));
    EXPECT_NE(got.find("unit"), std::string::npos);
    EXPECT_NE(got.find("hello sink"), std::string::npos);
    close(c);
    close(ls);
    __trace__ = mask;
}
