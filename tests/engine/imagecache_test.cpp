// Image caches: the memory ring's positions and budget, the pixmap cache
// files, their index and the locks that share the directory between processes.
#include <gtest/gtest.h>

#include <stddef.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "link/imagecache.h"
#include "foundation/buf.h"
#include "harness/tmphome.h"
#include "harness/xserver.h"

namespace {

typedef std::vector<uint8_t> Bytes;

uint8_t tagOf(MemCacheEntry *e) { return e ? e->data[0] : 0; }

void put(uint8_t tag, size_t n = 1, int w = 1, int h = 1) {
    Bytes d(n, tag);
    MemCachePut(w, h, 8, d.data(), d.size());
}

// A refused image's position holds no image but moves, ages and is charged as any other,
// so that later positions stay where the proxy counts them.
TEST(MemoryRing, EmptyPositionsCountAsTheProxyCountsThem) {
    MemCacheClear();
    MemCacheSetBudget(100);
    put(1);
    MemCachePutEmpty(4, 4, 8, 16);
    put(3);
    EXPECT_EQ(tagOf(MemCacheGet(2)), 1);  // behind the empty one: empty, third, first
    EXPECT_EQ(MemCacheGet(2), nullptr);   // the empty one, now the newest: third, first, empty
    EXPECT_EQ(MemCacheGet(0), nullptr);
    EXPECT_EQ(tagOf(MemCacheGet(2)), 3);
    EXPECT_EQ(tagOf(MemCacheGet(2)), 1);
    EXPECT_EQ(MemCacheGet(3), nullptr);  // still the never-filled oldest slot
    // Charged as the image it names: a 600 KiB empty position leaves the next 600 KiB out.
    MemCacheClear();
    MemCacheSetBudget(1);
    MemCachePutEmpty(640, 960, 8, 600 * 1024);
    EXPECT_EQ(MemCacheTotalKB(), 600u);
    put(7, 600 * 1024, 640, 960);
    EXPECT_EQ(MemCacheTotalKB(), 600u);
    EXPECT_EQ(tagOf(MemCacheGet(0)), 7);
    EXPECT_EQ(MemCacheGet(1), nullptr);
    MemCacheClear();
    MemCacheSetBudget(100);
}

TEST(MemoryRing, PositionsAndMoves) {
    MemCacheClear();
    MemCacheSetBudget(100);
    put(1), put(2), put(3);
    EXPECT_EQ(tagOf(MemCacheGet(0)), 3);
    EXPECT_EQ(tagOf(MemCacheGet(2)), 1);  // now second, third, first
    EXPECT_EQ(tagOf(MemCacheGet(0)), 1);
    EXPECT_EQ(tagOf(MemCacheGet(1)), 3);  // second, first, third
    EXPECT_EQ(tagOf(MemCacheGet(2)), 2);
    EXPECT_EQ(MemCacheGet(4), nullptr);  // beyond the slots in use
    EXPECT_EQ(MemCacheGet(3), nullptr);  // the never-filled oldest slot

    MemCacheClear();
    for (int i = 1; i <= 4097; i++) put((uint8_t)i);
    EXPECT_EQ(tagOf(MemCacheGet(4095)), 2);  // the second image put
    EXPECT_EQ(MemCacheGet(4096), nullptr);

    // Budget 0 keeps nothing and moves no position.
    MemCacheClear();
    MemCacheSetBudget(0);
    put(9);
    EXPECT_EQ(MemCacheGet(0), nullptr);
    MemCacheSetBudget(100);
    put(5);
    EXPECT_EQ(tagOf(MemCacheGet(0)), 5);
    EXPECT_EQ(MemCacheGet(1), nullptr);
    MemCacheClear();
}

TEST(MemoryRing, ChargeAndBudget) {
    MemCacheClear();
    MemCacheSetBudget(1);
    Bytes d(10000, 1);
    MemCachePut(100, 100, 24, d.data(), d.size());
    EXPECT_EQ(MemCacheGet(0)->kb, 10u);  // the data, not 100 x 100 x 4
    MemCacheClear();
    put(1, 600 * 1024, 1024, 600);
    put(2, 600 * 1024, 1024, 600);
    EXPECT_EQ(tagOf(MemCacheGet(0)), 2);
    EXPECT_EQ(MemCacheGet(1), nullptr);  // the first was evicted
    EXPECT_EQ(MemCacheTotalKB(), 600u);
    put(3, 2048 * 1024, 2048, 1024);  // alone above the budget, still kept
    EXPECT_EQ(tagOf(MemCacheGet(0)), 3);
    EXPECT_EQ(MemCacheTotalKB(), 2048u);
    MemCacheClear();
    MemCacheSetBudget(100);
}

// The ring as the proxy counts it: newest first, the never-filled slot as an empty entry.
// Every Put and Get is checked against it, the whole data of each entry compared, so
// blocks that overlap or move show.
struct RingModel {
    struct Item {
        bool filled;
        uint32_t seed, kb;
        int w, h;
        size_t n;
    };
    std::deque<Item> items{Item{false, 0, 0, 0, 0, 0}};
    uint64_t total = 0, budgetKB = 100 * 1024;
    uint32_t nextSeed = 1;

    // An entry's bytes: its seed, then one byte of it throughout.
    static Bytes bytesOf(uint32_t seed, size_t n) {
        Bytes d(n, (uint8_t)(seed % 251 + 1));
        memcpy(d.data(), &seed, std::min(n, sizeof seed));
        return d;
    }
    void clear() {
        MemCacheClear();
        items.assign(1, Item{false, 0, 0, 0, 0, 0});
        total = 0;
    }
    void budget(unsigned mib) {
        MemCacheSetBudget(mib);
        budgetKB = (uint64_t)mib * 1024;
    }
    void put(size_t n, int w, int h) {
        Item it{true, nextSeed++, 0, w, h, n};
        uint64_t bySize = ((uint64_t)w * h * 4 + 1023) / 1024, byData = (n + 1023) / 1024;
        it.kb = (uint32_t)std::min(bySize, byData);
        Bytes d = bytesOf(it.seed, n);
        MemCachePut(w, h, 24, d.data(), n);
        if (budgetKB == 0) return;
        if (items.size() == MEMCACHE_SLOTS) {
            total -= items.back().kb;
            items.pop_back();
        }
        while (total + it.kb > budgetKB && !items.empty()) {
            total -= items.back().kb;
            items.pop_back();
        }
        items.push_front(it);
        total += it.kb;
    }
    // Moves entry n to the front, as the ring does; the entry's data must be the one put.
    void get(unsigned n) {
        MemCacheEntry *e = MemCacheGet(n);
        if (n >= items.size() || !items[n].filled) {
            ASSERT_EQ(e, nullptr) << "position " << n;
            return;
        }
        Item it = items[n];
        items.erase(items.begin() + n);
        items.push_front(it);
        ASSERT_NE(e, nullptr) << "position " << n;
        ASSERT_EQ(e->length, it.n);
        ASSERT_EQ(e->kb, it.kb);
        ASSERT_EQ(e->width, it.w);
        ASSERT_EQ(e->height, it.h);
        ASSERT_EQ(memcmp(e->data, bytesOf(it.seed, it.n).data(), it.n), 0) << "the entry of seed " << it.seed;
    }
    void check() { ASSERT_EQ(MemCacheTotalKB(), total); }
};

TEST(MemoryRing, KeepsEvictsAndMovesAsCounted) {
    RingModel m;
    m.budget(100);
    m.clear();
    std::mt19937 rng(47);
    // Small and image-sized entries, some above what the ring carves from its chunks, under a
    // small budget (evictions by size), then enough entries to wrap the slots.
    struct Phase {
        unsigned budget;
        int ops;
        size_t maxSmall;
    } phases[] = {{2, 3000, 40000}, {100, 6000, 3000}, {1, 2000, 60000}};
    for (const Phase &ph : phases) {
        m.budget(ph.budget);
        for (int op = 0; op < ph.ops && !HasFatalFailure(); op++) {
            unsigned r = rng() % 100;
            if (r < 70) {
                size_t n = r < 5 ? 270000 + rng() % 40000 : 1 + rng() % ph.maxSmall;
                m.put(n, 64 + (int)(rng() % 512), 1 + (int)(rng() % 512));
            } else {
                unsigned span = (unsigned)m.items.size() + 2;
                m.get(r < 90 ? rng() % std::min(span, 8u) : rng() % span);
            }
            m.check();
        }
    }
    m.clear();
    m.check();
    m.budget(100);
}

TEST(MemoryRing, StorageBoundedAfterBurstsAndScatteredKeeps) {
    const size_t chunk = (size_t)2 << 20;
    RingModel m;
    m.budget(100);
    m.clear();
    // A burst of images, then the ring emptied: at most two spare chunks stay.
    for (int i = 0; i < 2000; i++) m.put(20000, 100, 50);
    EXPECT_GE(MemCacheArenaBytes(), 19 * chunk);
    m.clear();
    EXPECT_LE(MemCacheArenaBytes(), 2 * chunk);
    // Small entries kept alive (moved to the front before each large put) while large ones
    // of growing sizes pass through under a 1 MiB budget: each small one would hold a chunk
    // of its own.
    m.budget(1);
    int kept = 0;
    for (int round = 0; round < 40 && !HasFatalFailure(); round++) {
        m.put(500, 20, 20);
        kept++;
        for (int big = 0; big < 10 && !HasFatalFailure(); big++) {
            for (int k = 0; k < kept && !HasFatalFailure(); k++) {
                unsigned deepest = 0;  // the small entry furthest back, not yet moved in this pass
                for (unsigned i = 0; i < m.items.size(); i++)
                    if (m.items[i].n == 500) deepest = i;
                m.get(deepest);
            }
            m.put(100000 + (size_t)(round * 10 + big) * 300, 250, 200);  // growing: no block reused
            m.check();
            ASSERT_LE(MemCacheArenaBytes(), 2 * (size_t)(1 << 20) + 4 * chunk);
        }
    }
    for (int k = 0; k < kept && !HasFatalFailure(); k++) m.get((unsigned)k);
    m.clear();
    m.budget(100);
}

#if defined(__SANITIZE_ADDRESS__)
// A block carved from a chunk is bounded as a heap block is: a write past its data, or to
// it once the ring dropped it, is reported.
TEST(MemoryRing, ChunkBlocksAreBoundedUnderTheSanitizer) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    MemCacheSetBudget(100);
    MemCacheClear();
    put(7, 100);
    put(8, 100);
    MemCacheEntry *e = MemCacheGet(1);
    ASSERT_TRUE(e && e->arena);
    e->data[99] = 9;  // its own last byte
    // The first byte past what the block holds (its head's padding included).
    EXPECT_DEATH(e->data[100 + sizeof(MemCacheEntry) - offsetof(MemCacheEntry, data)] = 1, "use-after-poison");
    MemCacheClear();
    EXPECT_DEATH(e->data[0] = 1, "use-after-poison");
}
#endif

Bytes key(int n) { return {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, (uint8_t)n}; }

TEST(CacheIndex, TrimAndReplace) {
    ImageCache_SetMaxCacheSize(100);  // L = 102400 KiB
    ImageCache_Empty();
    EXPECT_EQ(ImageCache_GetMaxCacheSize(), 102059u);
    for (int i = 0; i < 10; i++) ImageCache_Add(10000, key(i).data());  // 100000 KiB
    ImageCache_Add(2741, key(10).data());  // 102741: not above L + L/300
    EXPECT_EQ(ImageCache_Count(), 11);
    ImageCache_Add(1, key(11).data());  // above: trims to 102059 or less
    EXPECT_EQ(ImageCache_Count(), 11);
    EXPECT_LE(ImageCache_TotalKB(), 102059u);
    EXPECT_FALSE(ImageCache_Exist(key(0).data()));  // least recently used went first
    // The same key twice: one entry, its old size no longer counted.
    unsigned total = ImageCache_TotalKB();
    ImageCache_Add(5, key(11).data());
    EXPECT_EQ(ImageCache_Count(), 11);
    EXPECT_EQ(ImageCache_TotalKB(), total - 1 + 5);
    // Find moves to the front; a miss leaves the order alone.
    const uint8_t *tail = ImageCache_KeyAt(-1);
    Bytes tailKey(tail, tail + 8);
    EXPECT_EQ(ImageCache_Find(key(99).data()), 0);
    EXPECT_EQ(Bytes(ImageCache_KeyAt(-1), ImageCache_KeyAt(-1) + 8), tailKey);
    EXPECT_EQ(ImageCache_Find(tailKey.data()), 1);
    EXPECT_EQ(Bytes(ImageCache_KeyAt(0), ImageCache_KeyAt(0) + 8), tailKey);
    ImageCache_Empty();

    uint8_t k[8];
    EXPECT_EQ(ImageCache_String2Magic("0123456789abcdEF.hcache", k), 1);
    EXPECT_STREQ(ImageCache_Magic2String(k), "0123456789ABCDEF");
    EXPECT_EQ(ImageCache_String2Magic("0123456789abcdE.hcache", k), 0);
    EXPECT_EQ(ImageCache_String2Magic("0123456789abcdEG", k), 0);
    EXPECT_STREQ(ImageCache_Magic2String(NULL), "(Nil)");
}

std::string cacheDir(const harness::TempHome &home) { return home.path() + "/.cache-image"; }

// A child process opens the cache and reports its working directory.
struct Child {
    pid_t pid;
    int toChild;
    std::string dir;
};

Child spawn(const std::string &home) {
    int up[2], down[2];
    EXPECT_EQ(pipe(up), 0);
    EXPECT_EQ(pipe(down), 0);
    Child c;
    c.pid = fork();
    if (c.pid == 0) {
        // Other children's pipe ends would keep them from seeing their end.
        for (int fd = 3; fd < 256; fd++)
            if (fd != up[1] && fd != down[0]) close(fd);
        free(qrnCacheInit(home.c_str(), 0));
        const char *d = qrnCacheWorkDir();
        std::string text = d ? d : "none";
        (void)!write(up[1], text.c_str(), text.size());
        close(up[1]);
        char b;
        (void)!read(down[0], &b, 1);  // hold the lock until told
        _exit(0);
    }
    close(up[1]);
    close(down[0]);
    char buf[2048];
    ssize_t n = read(up[0], buf, sizeof buf);
    close(up[0]);
    c.dir.assign(buf, n > 0 ? (size_t)n : 0);
    c.toChild = down[1];
    return c;
}

void finish(Child &c) {
    close(c.toChild);
    int st;
    waitpid(c.pid, &st, 0);
}

TEST(PixmapCache, ProcessesShareUnderLocks) {
    harness::TempDir home;
    std::string base = home.path() + "/.cache-image";
    Child a = spawn(home.path()), b = spawn(home.path()), c = spawn(home.path());
    EXPECT_EQ(a.dir, base);
    EXPECT_EQ(b.dir, base + "/session-2");
    EXPECT_EQ(c.dir, base + "/session-3");
    finish(b);
    // The second has gone: its directory and lock file are found and deleted.
    pid_t p = fork();
    if (p == 0) _exit(qrnCleanupAllCachedFiles(home.path().c_str()) == 1 ? 0 : 1);
    int st;
    waitpid(p, &st, 0);
    EXPECT_EQ(WEXITSTATUS(st), 0);
    EXPECT_EQ(access((base + "/session-2").c_str(), F_OK), -1);
    EXPECT_EQ(access((base + "/CacheControl-2").c_str(), F_OK), -1);
    EXPECT_EQ(access((base + "/session-3").c_str(), F_OK), 0);  // still held
    finish(a);
    finish(c);
}

TEST(PixmapCache, PrivateCacheReopensAfterCleanup) {
    harness::TempDir home;
    Child holder = spawn(home.path());  // takes the shared cache
    pid_t p = fork();
    if (p == 0) {
        int ok = 1;
        for (int session = 0; session < 2 && ok; session++) {
            qrnCacheCleanup();
            uint8_t *index = qrnCacheInit(home.path().c_str(), 1);
            ok = index != NULL && strstr(qrnCacheWorkDir(), "/session-2") != NULL;
            free(index);
            Bytes d(5000, 3);
            uint8_t *got = NULL;
            ok = ok && qrnCachePut(key(session).data(), 0, d.size(), d.data()) == 1 &&
                 qrnCacheGet(key(session).data(), NULL, &got) == d.size();
            free(got);
        }
        qrnCacheCleanup();
        ok = ok && access((home.path() + "/.cache-image/session-2").c_str(), F_OK) != 0;
        _exit(ok ? 0 : 1);
    }
    int st;
    waitpid(p, &st, 0);
    EXPECT_EQ(WEXITSTATUS(st), 0);
    finish(holder);
}

// Last: it leaves this process's cache open.
TEST(PixmapCache, FilesIndexAndCleanup) {
    harness::TempHome home;
    ImageCache_SetMaxCacheSize(100);
    uint8_t *index = qrnCacheInit((home.path() + "/").c_str(), 1);
    ASSERT_NE(index, nullptr);
    EXPECT_EQ(qrnCacheIndexLength(index), 10u);  // the zero record alone
    free(index);
    EXPECT_EQ(qrnCacheInit(home.path().c_str(), 1), nullptr);  // already open
    EXPECT_EQ(std::string(qrnCacheWorkDir()), cacheDir(home));

    Bytes data(3000, 0xAB);
    ASSERT_EQ(qrnCachePut(key(1).data(), 77, data.size(), data.data()), 1);
    std::string file = cacheDir(home) + "/123456789ABCDE01.hcache";
    std::string head;
    harness::run_command({"xxd", "-p", "-l", "40", file}, &head);
    // "Quillbrooke\0", version 5, 28, the caller value 77, three zeros, 3000.
    EXPECT_EQ(head, "5175696c6c62726f6f6b6500050000001c0000004d000000000000000000\n000000000000b80b0000\n");
    uint32_t value = 0;
    uint8_t *got = NULL;
    EXPECT_EQ(qrnCacheGet(key(1).data(), &value, &got), 3000u);
    EXPECT_EQ(value, 77u);
    EXPECT_EQ(Bytes(got, got + 3000), data);
    free(got);
    // Put twice, then get: still there and counted once.
    ASSERT_EQ(qrnCachePut(key(1).data(), 0, 10, data.data()), 1);
    EXPECT_EQ(ImageCache_Count(), 1);
    EXPECT_EQ(ImageCache_TotalKB(), 1u);
    EXPECT_EQ(qrnCacheGet(key(1).data(), NULL, &got), 10u);
    free(got);
    EXPECT_EQ(qrnCacheGet(key(2).data(), NULL, &got), 0u);
    EXPECT_EQ(got, nullptr);
    EXPECT_EQ(qrnCachePut(key(3).data(), 0, 0, data.data()), 0);  // nothing to store

    // Corrupt files: a bad signature, and a length beyond the file.
    qrnCachePut(key(4).data(), 0, 100, data.data());
    qrnCachePut(key(5).data(), 0, 100, data.data());
    std::string f4 = cacheDir(home) + "/123456789ABCDE04.hcache", f5 = cacheDir(home) + "/123456789ABCDE05.hcache";
    std::string c4 = harness::read_file(f4), c5 = harness::read_file(f5);
    c4[0] = 'X';
    c5[36] = (char)0xFF, c5[37] = (char)0xFF;
    harness::write_file(f4, c4);
    harness::write_file(f5, c5);
    EXPECT_EQ(qrnCacheGet(key(4).data(), NULL, &got), 0u);
    EXPECT_EQ(qrnCacheGet(key(5).data(), NULL, &got), 0u);
    EXPECT_EQ(access(f4.c_str(), F_OK), -1);  // deleted with their keys
    EXPECT_EQ(access(f5.c_str(), F_OK), -1);
    EXPECT_FALSE(ImageCache_Exist(key(4).data()));
    EXPECT_NE(qrn_str_debug_get(NULL), nullptr);

    // Trim to 1 MiB: above 1027 KiB the index evicts down to 1021 KiB or less.
    qrnSetMaxCacheSize(1);
    for (int i = 10; i < 30; i++) qrnCachePut(key(i).data(), 0, 100 * 1024, Bytes(100 * 1024, (uint8_t)i).data());
    EXPECT_LE(ImageCache_TotalKB(), 1021u);
    int files = 0;
    for (int i : {1, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29}) {
        std::string f = cacheDir(home) + "/" + ImageCache_Magic2String(key(i).data()) + ".hcache";
        files += access(f.c_str(), F_OK) == 0;
    }
    EXPECT_EQ(files, ImageCache_Count());  // evicted keys lost their files
    ImageCache_SetMaxCacheSize(100);

    EXPECT_EQ(qrnCleanupCachedFiles(NULL, 0), 1);  // shared: left alone without force
    EXPECT_GT(ImageCache_Count(), 0);
    EXPECT_EQ(qrnCleanupCachedFiles(NULL, 1), 1);  // forced: files and index go
    EXPECT_EQ(ImageCache_Count(), 0);
}

}  // namespace
