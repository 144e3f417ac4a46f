// The amplification oracle of the targets that run the peer's messages: per input, what the
// client writes to the local X connection, the peak of what it has allocated (reservations
// included, touched or not) and the CPU time of the thread running the input each stay within
// A + k x B, where B is the bytes the peer sent in this input so far, plus a held image's
// share again each time a request draws it. A declared size adds nothing to B. A violation
// prints the measure, its value, its bound, B and the input's label, and aborts: libFuzzer
// keeps the input, a replay test fails.
//
//   ampBegin("label")   at the start of an input (disarms the last one)
//   ampPeer(n)          the peer sent n more bytes (before they are handled)
//   ampCredit(n)        a request reuses a held resource worth n coded bytes
//   ampWritten(total)   bytes written to the local X connection in this input so far
//   ampCopied(n, recvd) bytes the input buffer has copied, for those received (socket feed)
//   ampXWritten(b, n)   bytes written to the local X connection (a sink's tap): the pixmaps
//                       they create count as the local server's allocations
//   ampEnd()            the input's last check, then disarms
//
// The CPU bound also counts the bytes zlib and the JPEG decoder take in (coded data, whose
// expansion is the codecs' to bound). Memory is counted through the sanitizers' allocation hooks (every malloc, realloc, aligned
// allocation and new, the libraries' own included); without a sanitizer, by mallinfo2 at each
// check. CPU time, the input thread's own clock, is checked at the input's end on that thread
// against the bound of its final B, so the input kept is the one measured; a watcher thread
// reads it every 20 ms only to stop an input still running at kCpuHang times its bound (one
// that would never reach its end), which stays the input running.
#pragma once

#include <malloc.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <unordered_map>

#include <zlib.h>

#if defined(__SANITIZE_ADDRESS__)
#define AMP_HOOKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define AMP_HOOKS 1
#endif
#endif
#ifdef AMP_HOOKS
// The sanitizer runtime's allocator interface (GCC ships no header for it).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void *, size_t),
                                                         void (*)(const volatile void *));
extern "C" size_t __sanitizer_get_allocated_size(const volatile void *);
#endif

namespace amp {

// Bytes written. A: the session's set-up (scratch objects, screen) and a full band of one
// request. k: a coded byte inflates to at most 1,032 bytes (zlib's ratio) and a 1-bit index
// in them becomes a 32-bit pixel (x 32).
constexpr uint64_t kWrittenA = (uint64_t)8 << 20, kWrittenK = 1032 * 32;
// Peak bytes allocated by the client. A: twice the seeds' worst (28 MB: a session before any
// image, with FreeType and a font's bitmaps, and the first large image), so that a request
// that buys tens of megabytes is seen. k: a decoded image and its converted request alive at
// once.
constexpr uint64_t kMemoryA = (uint64_t)56 << 20, kMemoryK = 2 * kWrittenK;
// The local server's A: the pixels the client lets its live pixmaps hold (LX_PIXMAP_BUDGET,
// 1 GiB), beside the memory A.
constexpr uint64_t kXServerA = ((uint64_t)1 << 30) + kMemoryA;
// CPU time of the input's thread, in ns. A: about six times the target's worst seed on two
// loaded cores (two busy loops on the cores it runs on, the coverage build, the slower of the
// two), at least 0.2 s: its set-up, FreeType's start, a first image, a large fill. k: per
// target (kTargets), four times what its largest seeds spend a byte beyond their set-up (10 us
// for one not listed); a list or table reader's is taken from a seed of 10^5 items, so that a reader
// quadratic in a peer's count is over it there. And 1 ms more for each byte zlib or the JPEG
// decoder takes in (counted where they are called: the peer's coded bytes, and a held image's
// each time it is decoded again), whose worst expansion (33 KB) is converted at the
// sanitizers' pace of some 50 MB/s.
constexpr uint64_t kMs = 1000 * 1000, kUs = 1000;
constexpr uint64_t kCpuA = 200 * kMs, kCpuK = 10 * kUs, kCpuCodedK = 1000 * 1000;
// The watcher stops an input whose CPU time is this many times its bound (a hang).
constexpr uint64_t kCpuHang = 8;
// Bytes the input buffer copies: twice those received, and one initial buffer.
constexpr uint64_t kCopyA = 65536, kCopyK = 2;

// Per-target CPU allowance and k, in ns and ns a byte, by the label given to ampBegin; a
// target not listed gets kCpuA and kCpuK. The seeds' worst on two loaded cores, and the cost
// a byte beyond set-up of the largest, are in each row's comment.
struct Target {
    const char *label;
    uint64_t cpuA, cpuK;
};
inline constexpr Target kTargets[] = {
    {"bundle_fuzz", 1000 * kMs, kCpuK},       // 152 ms (a 1770-byte bundle); under 1 us a byte
    {"cmreq_fuzz", 500 * kMs, kCpuK},         // 74 ms (the TLS handshake); 2.6 us a byte
    {"certstore_fuzz", kCpuA, 2 * kUs},       // 5 ms; 10^5 peer sections 0.3 us a byte
    {"config_fuzz", 300 * kMs, 5 * kUs},      // 39 ms; 10^5 sections 1.3 us a byte, 10^5 keys 0.9
    {"connmgr_fuzz", kCpuA, 2 * kUs},         // 1 ms; 10^5 cluster nodes 0.1 us a byte
    {"leanx_fuzz", 2000 * kMs, 60 * kUs},     // 307 ms (302 bytes drawing); 15 us a byte
    {"leanx_ops_fuzz", 2000 * kMs, kCpuK},    // 311 ms (a 64 MiB frame in pieces); under 1 us
    {"lxpm_requests_fuzz", kCpuA, 6 * kUs},   // 17 ms; lists of 10^5 items 1.1-1.5 us a byte
    {"profile_fuzz", kCpuA, 4 * kUs},         // 4 ms; 10^5 keys 0.9 us a byte, 10^5 sections 0.8
    {"region_fuzz", kCpuA, 5 * kUs},          // 17 ms (1.3 KB); 10^5 rectangles 0.35-1.24 us a byte
    {"sharelist_fuzz", kCpuA, 2 * kUs},       // 0.2 ms; 10^5 users 0.3 us a byte
    {"userfiles_fuzz", kCpuA, 3 * kUs},       // 5 ms; 10^5 recent connections 0.6 us a byte
    {"wintree_fuzz", kCpuA, 35 * kUs},        // 7 ms; 8 us a byte (800 bytes of operations)
};

inline const Target *targetOf(const char *label)
{
    for (const Target &t : kTargets)
        if (label && strcmp(t.label, label) == 0)
            return &t;
    return nullptr;
}

struct State {
    std::atomic<int> armed{0};
    std::atomic<int> failing{0};
    std::atomic<uint64_t> peer{0};
    std::atomic<uint64_t> coded{0};  // bytes the decoders took in
    std::atomic<int64_t> live{0};  // bytes allocated now (hooks), since the hooks began
    std::atomic<int64_t> base{0};  // live at the input's start
    std::atomic<int64_t> peak{0};
    std::atomic<uint64_t> gen{0};  // one more at each ampBegin: the watcher's check is of one input
    std::atomic<int> cpuKnown{0};
    std::atomic<clockid_t> cpu{0};
    std::atomic<uint64_t> cpuStart{0};
    std::atomic<uint64_t> cpuA{kCpuA}, cpuK{kCpuK};
    uint64_t lastCpu = 0, lastCpuBound = 0;  // the last input's, at its end (for tests)
    size_t mallinfoBase;
    const char *label;
};

inline State &state()
{
    static State s;
    return s;
}

inline uint64_t bound(uint64_t a, uint64_t k)
{
    return a + k * state().peer.load(std::memory_order_relaxed);
}

// Prints without allocating (it may run inside the allocator's hook) and aborts.
[[noreturn]] inline void violation(const char *measure, uint64_t value, uint64_t limit)
{
    State &s = state();
    if (s.failing.exchange(1))
        for (;;)
            pause();
    char line[256];
    int n = snprintf(line, sizeof line,
                     "amplification: %s %llu over its bound %llu (B = %llu peer bytes) in %s\n", measure,
                     (unsigned long long)value, (unsigned long long)limit,
                     (unsigned long long)s.peer.load(), s.label ? s.label : "?");
    if (n > 0 && write(2, line, (size_t)n) < 0)
        abort();
    // disarmed: libFuzzer's crash handler allocates while it saves the input
    s.armed.store(0);
    abort();
}

inline uint64_t cpuNow(clockid_t c)
{
    struct timespec t;
    if (clock_gettime(c, &t) != 0)
        return 0;
    return (uint64_t)t.tv_sec * 1000000000u + (uint64_t)t.tv_nsec;
}

// Runs on the watcher too: the clock and start it reads are those of the input whose
// generation it saw before and after, else the check is dropped (a new input began meanwhile).
inline void checkCpu(uint64_t times = 1)
{
    State &s = state();
    uint64_t gen = s.gen.load();
    if (!s.armed.load() || !s.cpuKnown.load())
        return;
    clockid_t c = s.cpu.load();
    uint64_t start = s.cpuStart.load(), now = cpuNow(c);
    uint64_t limit = times * (bound(s.cpuA.load(), s.cpuK.load()) + kCpuCodedK * s.coded.load());
    if (s.gen.load() != gen || now < start)
        return;
    uint64_t used = now - start;
    if (used > limit && s.armed.load() && s.gen.load() == gen)
        violation(times > 1 ? "cpu-ns (still running)" : "cpu-ns", used, limit);
}

inline void checkMemory(int64_t now)
{
    State &s = state();
    int64_t peak = s.peak.load(std::memory_order_relaxed);
    while (now > peak && !s.peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
    int64_t grown = now - s.base.load(std::memory_order_relaxed);
    if (grown > 0 && s.armed.load(std::memory_order_relaxed)) {
        uint64_t limit = bound(kMemoryA, kMemoryK);
        if ((uint64_t)grown > limit)
            violation("peak-allocated", (uint64_t)grown, limit);
    }
}

#ifdef AMP_HOOKS
inline void onMalloc(const volatile void *, size_t size)
{
    int64_t now = state().live.fetch_add((int64_t)size, std::memory_order_relaxed) + (int64_t)size;
    checkMemory(now);
}
inline void onFree(const volatile void *p)
{
    if (p)
        state().live.fetch_sub((int64_t)__sanitizer_get_allocated_size((const void *)p),
                               std::memory_order_relaxed);
}
#endif

inline void *watch(void *)
{
    for (;;) {
        struct timespec t = {0, 20 * 1000 * 1000};
        nanosleep(&t, NULL);
        checkCpu(kCpuHang);
    }
    return NULL;
}

inline void startOnce(void)
{
    static int started;
    if (started)
        return;
    started = 1;
#ifdef AMP_HOOKS
    __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree);
#endif
    pthread_t t;
    if (pthread_create(&t, NULL, watch, NULL) == 0)
        pthread_detach(t);
}

inline void checkAll(void)
{
    checkCpu();
#ifndef AMP_HOOKS
    State &s = state();
    struct mallinfo2 m = mallinfo2();
    if (m.uordblks > s.mallinfoBase)
        checkMemory((int64_t)(m.uordblks - s.mallinfoBase) + s.base.load());
#endif
}

// The local X server's share: the pixels of the pixmaps the client has created there and not
// freed, read from the request stream written to the local connection (a sink's).
struct XServerCost {
    uint8_t head[28];  // the current request's first bytes (a BIG-REQUESTS length included)
    uint32_t have = 0, want = 0;
    uint64_t skip = 0;   // bytes of the current request still to pass
    uint64_t live = 0;   // bytes the server holds for the client's pixmaps
    uint64_t peak = 0;
    std::unordered_map<uint32_t, uint64_t> pixmaps;

    void reset()
    {
        have = want = 0;
        skip = live = peak = 0;
        pixmaps.clear();
    }
};

inline XServerCost &xServer()
{
    static XServerCost c;
    return c;
}

inline uint32_t card32(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

inline uint16_t card16(const uint8_t *p)
{
    uint16_t v;
    memcpy(&v, p, 2);
    return v;
}

inline void xServerHold(XServerCost &c, uint32_t id, uint64_t bytes)
{
    uint64_t &held = c.pixmaps[id];
    c.live += bytes - held;
    held = bytes;
    if (c.live > c.peak)
        c.peak = c.live;
    uint64_t limit = bound(kXServerA, kMemoryK);
    if (c.live > limit && state().armed.load())
        violation("x-server-allocated", c.live, limit);
}

inline void xServerDrop(XServerCost &c, uint32_t id)
{
    auto at = c.pixmaps.find(id);
    if (at != c.pixmaps.end()) {
        c.live -= at->second;
        c.pixmaps.erase(at);
    }
}

inline uint64_t pixelBytes(uint64_t depth, uint64_t width, uint64_t height)
{
    uint64_t bits = depth == 1 ? 1 : depth && depth <= 8 ? 8 : depth && depth <= 16 ? 16 : 32;
    return (width * bits + 7) / 8 * height;
}

// One request's head (without a BIG-REQUESTS length), n of its bytes. Windows are not
// counted: a server holds no pixels for them unless it composites.
inline void xServerRequest(XServerCost &c, const uint8_t *h, uint32_t n)
{
    if (h[0] == 53 && n >= 16)  // CreatePixmap: depth, pid, drawable, width, height
        xServerHold(c, card32(h + 4), pixelBytes(h[1], card16(h + 12), card16(h + 14)));
    else if (h[0] == 54 && n >= 8)  // FreePixmap
        xServerDrop(c, card32(h + 4));
}

}  // namespace amp

// Bytes written to the local X connection (the sink's tap): the pixmaps its requests create
// are counted against the memory bound.
inline void ampXWritten(const void *bytes, size_t n)
{
    amp::XServerCost &c = amp::xServer();
    const uint8_t *b = (const uint8_t *)bytes;
    while (n) {
        if (c.skip) {
            uint64_t k = c.skip < n ? c.skip : n;
            c.skip -= k;
            b += k;
            n -= (size_t)k;
            continue;
        }
        c.head[c.have++] = *b++;
        n--;
        if (c.have == 4 || (c.have == 8 && !c.want)) {
            uint64_t words = amp::card16(c.head + 2);
            int big = !words;
            if (big && c.have < 8)
                continue;
            if (big)
                words = amp::card32(c.head + 4);
            // the request's bytes, the BIG-REQUESTS length word included
            uint64_t total = 4 * words, keep = big ? 28 : 24;
            c.want = (uint32_t)(total < keep ? total : keep);
            if (c.want < c.have)
                c.want = c.have;
            c.skip = total > c.want ? total - c.want : 0;
        }
        if (c.want && c.have == c.want) {
            if (c.want >= 8 && !amp::card16(c.head + 2)) {
                memmove(c.head + 4, c.head + 8, c.want - 8);
                amp::xServerRequest(c, c.head, c.want - 4);
            } else {
                amp::xServerRequest(c, c.head, c.want);
            }
            c.have = c.want = 0;
        }
    }
}

inline void ampBegin(const char *label)
{
    amp::startOnce();
    amp::State &s = amp::state();
    s.armed.store(0);
    s.gen.fetch_add(1);
    s.label = label;
    const amp::Target *t = amp::targetOf(label);
    s.cpuA.store(t ? t->cpuA : amp::kCpuA);
    s.cpuK.store(t ? t->cpuK : amp::kCpuK);
    amp::xServer().reset();
    s.peer.store(0);
    s.coded.store(0);
    int64_t now = s.live.load();
    s.base.store(now);
    s.peak.store(now);
    s.mallinfoBase = mallinfo2().uordblks;
    // the input's own thread clock, which the watcher reads too; without one, no CPU check
    clockid_t c;
    int known = pthread_getcpuclockid(pthread_self(), &c) == 0;
    s.cpuKnown.store(known);
    s.cpu.store(known ? c : CLOCK_THREAD_CPUTIME_ID);
    s.cpuStart.store(amp::cpuNow(s.cpu.load()));
    s.armed.store(1);
}

inline void ampPeer(uint64_t n)
{
    amp::state().peer.fetch_add(n);
}

inline void ampCredit(uint64_t n)
{
    amp::state().peer.fetch_add(n);
}

inline void ampWritten(uint64_t total)
{
    if (!amp::state().armed.load())
        return;
    uint64_t limit = amp::bound(amp::kWrittenA, amp::kWrittenK);
    if (total > limit)
        amp::violation("written", total, limit);
}

inline void ampCopied(uint64_t copied, uint64_t received)
{
    uint64_t limit = amp::kCopyA + amp::kCopyK * received;
    if (amp::state().armed.load() && copied > limit)
        amp::violation("input-copied", copied, limit);
}

inline void ampEnd(void)
{
    amp::State &s = amp::state();
    if (s.cpuKnown.load()) {
        s.lastCpu = amp::cpuNow(s.cpu.load()) - s.cpuStart.load();
        s.lastCpuBound = amp::bound(s.cpuA.load(), s.cpuK.load()) + amp::kCpuCodedK * s.coded.load();
    }
    amp::checkAll();
    if (getenv("TVMXC_AMP_REPORT"))
        fprintf(stderr, "amplification: %s B %llu coded %llu peak %lld cpu-ns %llu x-server %llu\n", s.label,
                (unsigned long long)s.peer.load(), (unsigned long long)s.coded.load(),
                (long long)(s.peak.load() - s.base.load()), (unsigned long long)(amp::cpuNow(s.cpu.load()) - s.cpuStart.load()),
                (unsigned long long)amp::xServer().peak);
    s.armed.store(0);
}

// The decoders' entries, wrapped at link time (-Wl,--wrap=inflate,--wrap=tjDecompress2 in
// the target's .cmake): the coded bytes they take in are counted for the CPU bound.
extern "C" int __real_inflate(z_stream *z, int flush) __attribute__((weak));
extern "C" __attribute__((weak)) int __wrap_inflate(z_stream *z, int flush)
{
    uLong before = z->total_in;
    int rc = __real_inflate(z, flush);
    amp::state().coded.fetch_add(z->total_in - before);
    return rc;
}
extern "C" int __real_tjDecompress2(void *, const unsigned char *, unsigned long, unsigned char *, int, int, int,
                                    int, int) __attribute__((weak));
extern "C" __attribute__((weak)) int __wrap_tjDecompress2(void *h, const unsigned char *jpeg, unsigned long size,
                                                          unsigned char *out, int width, int pitch, int height,
                                                          int format, int flags)
{
    amp::state().coded.fetch_add(size);
    return __real_tjDecompress2(h, jpeg, size, out, width, pitch, height, format, flags);
}

// The peak allocated in this input so far, beyond what was live at its start (for tests).
inline uint64_t ampPeak(void)
{
    amp::State &s = amp::state();
    int64_t d = s.peak.load() - s.base.load();
    return d > 0 ? (uint64_t)d : 0;
}
