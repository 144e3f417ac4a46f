// Reading LXPM replies of 4 KB, 400 KB and 4 MB through the real request calls, from a
// loopback peer that a thread of the bench feeds: a config block (reset, 20,2), the
// sections of a server file (get sections, 25,5) and a session list (20,16). Each
// repetition reads one reply of the size and, interleaved, as many 4 KB replies as make the
// same bytes (bench/paired.h): own_ns and ref_ns are nanoseconds per byte at the size and at
// 4 KB, and "ratio" their quotient, 1 when a reply costs time linear in its bytes.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "bench/paired.h"
#include "src/config.h"
#include "src/lxpmxclientprotocol.h"
#include "src/proxy.h"
#include "src/query.h"
#include "src/userfiles.h"

namespace {

// ---- reply bytes -------------------------------------------------------------------------

void putSize(std::string &o, uint32_t n) {
    // A size under 128 is its own single byte; a larger one is the marker 0x80 and then four
    // bytes, high byte first. So 127 becomes 7F, 128 becomes 80 00 00 00 80 and 400 becomes 80 00
    // 00 01 90.
    if (n < 128) {
        o += (char)n;
        return;
    }
    o += (char)0x80;
    for (int s = 24; s >= 0; s -= 8) o += (char)(n >> s);
}

// The length goes in front and no terminating zero follows.
void putString(std::string &o, const std::string &s) {
    putSize(o, (uint32_t)s.size());
    o += s;
}

void putU32(std::string &o, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) o += (char)(v >> s);
}

std::string head(int cat, int code) { return std::string{(char)cat, (char)code, 1}; }

// Pair 7 takes 67 bytes: 1 + 16 for the key and 1 + 49 for the value. The value grows with the
// digits of i, so pair 10 takes 68.
std::string pair(uint32_t i) {
    char k[32];
    snprintf(k, sizeof k, "SessionKey%06u", i);
    std::string o;
    putString(o, k);
    putString(o, std::string(48, 'v') + std::to_string(i));
    return o;
}

// Replies of about `bytes` bytes.
std::string configReply(size_t bytes) {
    // The body is built first because the count that precedes it is known only when the loop ends.
    // The last pair may overshoot: for 4096 the loop stops at 61 pairs and 4138 bytes, and the 9
    // bytes in front make 4147.
    std::string body;
    uint32_t n = 0;
    while (body.size() < bytes) body += pair(n++);
    std::string o = head(20, 2);
    putString(o, "TWEB");
    putSize(o, n);
    return o + body;
}

std::string sectionsReply(size_t bytes) {
    std::string body;
    uint32_t n = 0;
    while (body.size() < bytes) {
        char name[32];
        snprintf(name, sizeof name, "Section%06u", n++);
        putString(body, name);
        putSize(body, 8);
        // Keys restart at 0 in each section, so they repeat across sections but not within one.
        for (uint32_t k = 0; k < 8; k++) body += pair(k);
    }
    std::string o = head(25, 5);
    putSize(o, n);
    return o + body;
}

std::string listReply(size_t bytes) {
    std::string body;
    uint32_t n = 0;
    while (body.size() < bytes) {
        putU32(body, 1700000000u + n);
        putU32(body, n % 1000);
        putString(body, "Xdeskset" + std::to_string(n) + ".cfg,client,node" + std::to_string(n % 16) +
                            ",00000000000000000000FFFF0A000105,5500,RS,,,,session " + std::to_string(n));
        n++;
    }
    std::string o = head(20, 16);
    putSize(o, n);
    return o + body;
}

// ---- the peer ----------------------------------------------------------------------------

// One connection for the whole run; the thread writes each job's bytes and throws away the
// requests the client sends.
struct Peer {
    LXPMConnection *c = nullptr;
    int fd = -1;
    std::thread feeder;
    std::mutex m;
    std::condition_variable cv;
    // Guarded by m, as are repeat and quit. Null means nothing is waiting; the string belongs to
    // the caller of feed.
    const std::string *job = nullptr;
    int repeat = 0;
    bool quit = false;

    Peer() {
        int l = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        // Port 0 lets the kernel choose a free port, which getsockname then reads back for the
        // connect below.
        if (l < 0 || bind(l, (sockaddr *)&a, sizeof a) != 0 || listen(l, 1) != 0 ||
            getsockname(l, (sockaddr *)&a, &n) != 0)
            abort();
        int err = 0;
        // Connecting before accept on one thread works because the kernel completes the connection
        // from the listen backlog.
        c = LXPMConnectToHost("127.0.0.1", ntohs(a.sin_port), LXPM_NONE, 0, nullptr, &err);
        fd = accept(l, nullptr, nullptr);
        close(l);
        if (!c || fd < 0) abort();
        LXPMSetIOTimeout(c, 10000);
        // Started last, since run uses fd.
        feeder = std::thread([this] { run(); });
    }
    ~Peer() {
        {
            std::lock_guard<std::mutex> g(m);
            quit = true;
        }
        cv.notify_all();
        // The join comes before the connection and fd are released, because the feeder may still
        // be using fd.
        feeder.join();
        LXPMFree(c);
        close(fd);
    }
    void run() {
        for (;;) {
            const std::string *bytes;
            int times;
            {
                std::unique_lock<std::mutex> g(m);
                // The condition is tested before sleeping, so a job posted before the thread gets
                // here is not missed.
                cv.wait(g, [this] { return quit || job; });
                if (quit) return;
                bytes = job;
                times = repeat;
                // Taken and cleared under the lock, so each feed is served once; the sending then
                // runs unlocked.
                job = nullptr;
            }
            char drain[4096];
            // Drops only what has already arrived, without waiting for a request. Later requests
            // stay in the socket buffer until the next job, and would fill it if nobody read them.
            while (recv(fd, drain, sizeof drain, MSG_DONTWAIT) > 0) {
            }
            for (int t = 0; t < times; t++)
                for (size_t at = 0; at < bytes->size();) {
                    // send may take only part of the bytes, so at moves on by what it accepted.
                    // MSG_NOSIGNAL turns a closed connection into an error return instead of
                    // SIGPIPE.
                    ssize_t k = send(fd, bytes->data() + at, bytes->size() - at, MSG_NOSIGNAL);
                    if (k <= 0) abort();
                    at += (size_t)k;
                }
        }
    }
    // The bytes go out `times` times in a row while the caller reads them.
    void feed(const std::string &bytes, int times) {
        {
            std::lock_guard<std::mutex> g(m);
            // Only the pointer is kept, so the string must outlive the sending. The caller must
            // also read all the replies before feeding again, or a waiting job would be
            // overwritten.
            job = &bytes;
            repeat = times;
        }
        cv.notify_one();
    }
};

// Built on first use and shared by the three benchmarks.
Peer &peer() {
    static Peer p;
    return p;
}

// ---- the reads ---------------------------------------------------------------------------

typedef std::string (*MakeFn)(size_t bytes);
// Must consume exactly one reply, or the next read would start in the middle of the stream.
typedef void (*ReadFn)(LXPMConnection *c);

void readConfig(LXPMConnection *c) {
    int status = 0;
    CfgBlock *b = nullptr;
    if (!LXPMResetProxy(c, &status, &b)) abort();
    CFG_freeBlock(b);
}

void readSections(LXPMConnection *c) {
    // Both objects are made once and reused; clearing sections after each read lets the next reply
    // start from an empty file.
    static UserFile *file = ufFromComponents(nullptr, 'p', "Default.cfg", nullptr);
    static CfgFile *sections = CFG_newFile();
    int status = 0;
    if (!LXPMGetUserFileIniSections(c, file, sections, &status)) abort();
    CFG_clearFile(sections);
}

void readList(LXPMConnection *c) {
    int status = 0;
    PLIST list = nullptr;
    if (!LXPMGetSuspendedProxyList(c, &status, &list)) abort();
    freeSuspendedProxyList(list);
}

void bmReply(benchmark::State &state, MakeFn make, ReadFn read) {
    Peer &p = peer();
    std::string small = make(4096), big = make((size_t)state.range(0));
    // Rounded to the nearest whole number. A config reply for 400 KB has 409663 bytes against 4147
    // for the small one, which gives 99 small replies, or 410553 bytes.
    int times = (int)((big.size() + small.size() / 2) / small.size());
    double ownNs = 0, refNs = 0, ownBytes = 0, refBytes = 0;
    bool ownFirst = true;
    for (auto _ : state) {
        for (int side = 0; side < 2; side++) {
            bool own = (side == 0) == ownFirst;
            // The clock starts before feed, so handing over the job and sending the bytes count on
            // both sides.
            double t0 = paired::nowNs(paired::kWall);
            if (own) {
                p.feed(big, 1);
                read(p.c);
            } else {
                p.feed(small, times);
                for (int i = 0; i < times; i++) read(p.c);
            }
            double spent = paired::nowNs(paired::kWall) - t0;
            (own ? ownNs : refNs) += spent;
            (own ? ownBytes : refBytes) += own ? (double)big.size() : (double)small.size() * times;
        }
        ownFirst = !ownFirst;
    }
    paired::report(state, ownNs / ownBytes, refNs / refBytes);
}

void BM_ConfigBlock(benchmark::State &s) { bmReply(s, configReply, readConfig); }
void BM_GetSections(benchmark::State &s) { bmReply(s, sectionsReply, readSections); }
void BM_SessionList(benchmark::State &s) { bmReply(s, listReply, readList); }

}  // namespace

// At 4 KB both sides read the same single reply, so this row shows how far the ratio strays from 1
// by noise alone.
PAIRED_BENCHMARK(BM_ConfigBlock)->Arg(4 << 10)->Arg(benchq::size(400 << 10, 40 << 10))->Arg(benchq::size(4 << 20, 80 << 10))->Unit(benchmark::kMillisecond);
PAIRED_BENCHMARK(BM_GetSections)->Arg(4 << 10)->Arg(benchq::size(400 << 10, 40 << 10))->Arg(benchq::size(4 << 20, 80 << 10))->Unit(benchmark::kMillisecond);
PAIRED_BENCHMARK(BM_SessionList)->Arg(4 << 10)->Arg(benchq::size(400 << 10, 40 << 10))->Arg(benchq::size(4 << 20, 80 << 10))->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
