/*
 * Keeps images in memory, addressed by how recently they were put or fetched, and image data on
 * disk, addressed by a key. The memory half is a ring of slots under a size budget, with blocks
 * carved from aligned chunks. The disk half pairs a hash table of keys and sizes with one .hcache
 * file per key: qrnCacheInit picks and locks a directory and loads the table, qrnCachePut and
 * qrnCacheGet update table and files together, and qrnCacheCleanup trims or removes files. The
 * state is static and has no thread locking, so callers must serialise their calls.
 */
#include "link/imagecache.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "foundation/buf.h"
#include "foundation/pack.h"
#include "foundation/qrnhash.h"

// Under the address sanitizer the chunks' free space is poisoned, so that a block's overrun
// is still caught as it is for a heap block.
#if defined(__SANITIZE_ADDRESS__)
#define RING_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The test is nested because a preprocessor without __has_feature could not parse the call, even
// behind an &&.
#define RING_ASAN 1
#endif
#endif
#ifdef RING_ASAN
#include <sanitizer/asan_interface.h>
#define RING_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define RING_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define RING_POISON(p, n) ((void)(p), (void)(n))
#define RING_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

// ---- Memory ring ---------------------------------------------------------------

static MemCacheEntry *ring[MEMCACHE_SLOTS];
// A position that holds no image (a refused decode, a failed allocation): it moves and
// ages as any other, and PutMemImage of it fails. A NULL slot was never a position.
static MemCacheEntry ringVoid;
// Slot numbers of position 0 and of the far end. Both start at slot 0, which stays NULL until the
// ring wraps, as the first image goes to slot 1.
static unsigned ringNewest, ringOldest;
// The sum of kb over the entries in the ring. Whatever takes an entry out must subtract its kb
// before the block is freed.
static unsigned ringTotalKB;
static unsigned ringBudgetMiB = 100;

// The mask works as a modulo only while MEMCACHE_SLOTS is a power of two. It also wraps an
// unsigned difference that went below 0.
static inline unsigned slot(unsigned s) { return s & (MEMCACHE_SLOTS - 1); }

// ---- Ring blocks ----------------------------------------------------------------
// Blocks are carved one after another from 2 MiB chunks of their own (huge pages where
// the system gives them on request), not from the heap: the ring's growth then neither
// moves the heap's top under the short-lived buffers of each request nor faults in a page
// at a time. A chunk is reused from its start once its last block goes; at most
// ARENA_IDLE_KEPT empty chunks are kept, the others go back to the system. Blocks over
// ARENA_BIG, and every block while the chunks hold more than twice the budget (blocks
// kept alive scattered over many chunks), come from the heap.

enum : size_t { ARENA_CHUNK = (size_t)2 << 20, ARENA_HEAD = 64, ARENA_BIG = ARENA_CHUNK / 8, ARENA_IDLE_KEPT = 2 };

// Lives in the first ARENA_HEAD bytes of the chunk it describes; blocks follow from there.
struct ArenaChunk {
    ArenaChunk *next;  // idle list
    size_t used;       // bytes carved, the head included
    unsigned live;     // blocks in use
};

// The current chunk is the one being carved and is not on the idle list. arenaChunks counts every
// mapped chunk: current, idle and those only waiting for their blocks to be freed.
static ArenaChunk *arenaCurrent, *arenaIdle;
static unsigned arenaIdleCount, arenaChunks;

// Clears the low 21 address bits: a block at 0x40212340 belongs to the chunk at 0x40200000. Valid
// only for entries with arena set, as a heap block has no chunk head there.
static ArenaChunk *chunkOf(const MemCacheEntry *e) {
    return (ArenaChunk *)((uintptr_t)e & ~(uintptr_t)(ARENA_CHUNK - 1));
}

// A chunk aligned to its size, so that a block finds its chunk by its address.
static ArenaChunk *chunkMap(void) {
    // Twice the size holds an aligned chunk wherever the mapping starts. A mapping at 0x40100000
    // gives the chunk at 0x40200000; the 1 MiB before it and the 1 MiB after it are unmapped
    // again.
    size_t span = 2 * ARENA_CHUNK;
    void *m = mmap(NULL, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return NULL;
    uintptr_t at = ((uintptr_t)m + ARENA_CHUNK - 1) & ~(uintptr_t)(ARENA_CHUNK - 1);
    if (at > (uintptr_t)m) munmap(m, at - (uintptr_t)m);
    uintptr_t end = (uintptr_t)m + span;
    if (end > at + ARENA_CHUNK) munmap((void *)(at + ARENA_CHUNK), end - (at + ARENA_CHUNK));
#ifdef MADV_HUGEPAGE
    // The result is ignored, since the chunk works with ordinary pages too.
    madvise((void *)at, ARENA_CHUNK, MADV_HUGEPAGE);
#endif
    // The head stays accessible. Anonymous memory starts zeroed, so live is 0 and blockAlloc sets
    // used on the first carve.
    RING_POISON((uint8_t *)at + ARENA_HEAD, ARENA_CHUNK - ARENA_HEAD);
    arenaChunks++;
    return (ArenaChunk *)at;
}

// Takes a chunk without live blocks. It may be unmapped here, so the caller must not touch it
// afterwards and must drop arenaCurrent if that pointed to it.
static void chunkIdle(ArenaChunk *c) {
    if (arenaIdleCount >= ARENA_IDLE_KEPT) {
        munmap(c, ARENA_CHUNK);
        arenaChunks--;
        return;
    }
    c->next = arenaIdle;
    arenaIdle = c;
    arenaIdleCount++;
}

static MemCacheEntry *blockAlloc(size_t n) {
    // Head plus data, rounded up to 16 so that the next block stays aligned: a sum of 100 becomes
    // 112. An oversized n is replaced by ARENA_BIG + 1 before the addition, which therefore cannot
    // overflow.
    size_t need = n <= ARENA_BIG ? (sizeof(MemCacheEntry) + n + 15) & ~(size_t)15 : ARENA_BIG + 1;
    // At the default 100 MiB this is 204 MiB, so new chunks are mapped while fewer than 102 are in
    // use. The two extra chunks leave room to carve under a very small budget.
    uint64_t cap = 2 * (uint64_t)ringBudgetMiB * (1 << 20) + 2 * ARENA_CHUNK;
    MemCacheEntry *e = NULL;
    if (need <= ARENA_BIG) {
        if (arenaCurrent && arenaCurrent->used + need > ARENA_CHUNK) {
            ArenaChunk *full = arenaCurrent;
            // A full chunk is left to its blocks; the last one freed finds it through chunkOf and
            // makes it idle.
            arenaCurrent = NULL;
            if (!full->live) chunkIdle(full);
        }
        if (!arenaCurrent && arenaIdle) {
            arenaCurrent = arenaIdle;
            arenaIdle = arenaIdle->next;
            arenaIdleCount--;
        } else if (!arenaCurrent && (uint64_t)(arenaChunks - arenaIdleCount) * ARENA_CHUNK < cap) {
            arenaCurrent = chunkMap();
        }
        if (arenaCurrent) {
            // No live blocks means a fresh chunk or one from the idle list, whose used is 0 or
            // stale, so carving starts behind the head.
            if (!arenaCurrent->live) arenaCurrent->used = ARENA_HEAD;
            e = (MemCacheEntry *)((uint8_t *)arenaCurrent + arenaCurrent->used);
            arenaCurrent->used += need;
            arenaCurrent->live++;
            // Only the requested bytes open up; the rounding behind them stays poisoned and
            // catches an overrun.
            RING_UNPOISON(e, sizeof(MemCacheEntry) + n);
            e->arena = 1;
            return e;
        }
    }
    // The entry records its length and capacity in 32 bits, hence the upper bound on n.
    if (n > UINT32_MAX || !(e = (MemCacheEntry *)malloc(sizeof(MemCacheEntry) + n))) return NULL;
    e->arena = 0;
    return e;
}

static void blockFree(MemCacheEntry *e) {
    if (!e) return;
    if (!e->arena) {
        free(e);
        return;
    }
    ArenaChunk *c = chunkOf(e);
    // Uses capacity, not length: a reused block may hold a shorter image than it was carved for.
    RING_POISON(e, sizeof(MemCacheEntry) + e->capacity);
    // The chunk can be recycled only when its last block goes; space freed in the middle is not
    // carved again before that.
    if (--c->live) return;
    if (c == arenaCurrent) c->used = ARENA_HEAD;  // carved again from the start
    else chunkIdle(c);
}

// Counts idle chunks as well, but not the blocks that came from the heap.
size_t MemCacheArenaBytes(void) { return (size_t)arenaChunks * ARENA_CHUNK; }

// Evicts nothing by itself; the next put applies the new budget. With 0, puts are ignored and
// existing entries stay.
void MemCacheSetBudget(unsigned mib) { ringBudgetMiB = mib; }
unsigned MemCacheTotalKB(void) { return ringTotalKB; }

static void dropSlot(unsigned s) {
    // The void marker is a static object with no charge, so it is only unlinked, never freed.
    if (ring[s] == &ringVoid) ring[s] = NULL;
    if (ring[s]) {
        ringTotalKB -= ring[s]->kb;
        blockFree(ring[s]);
        ring[s] = NULL;
    }
}

void MemCacheClear(void) {
    for (unsigned s = 0; s < MEMCACHE_SLOTS; s++) dropSlot(s);
    ringNewest = ringOldest = 0;
    ringTotalKB = 0;
    // With every slot dropped the current chunk may be empty; as an idle chunk it falls under the
    // ARENA_IDLE_KEPT limit.
    if (arenaCurrent && !arenaCurrent->live) {
        chunkIdle(arenaCurrent);
        arenaCurrent = NULL;
    }
}

// The smaller of the data size and the pixel size, each rounded up to whole KiB. A 100x50 image of
// depth 24 is 20000 bytes, or 20 KiB; with 3000 bytes of data it is charged 3.
static uint32_t charge(int w, int h, int depth, size_t n) {
    uint64_t byData = ((uint64_t)n + 1023) / 1024;
    uint64_t bpp = depth <= 8 ? 1 : 4;
    uint64_t bySize = ((uint64_t)(w > 0 ? w : 0) * (uint64_t)(h > 0 ? h : 0) * bpp + 1023) / 1024;
    uint64_t kb = byData < bySize ? byData : bySize;
    return kb > UINT32_MAX ? UINT32_MAX : (uint32_t)kb;
}

// Takes slot s out of the ring; its block is kept in *spare when it can hold
// n bytes without much waste (the next image is usually the same size), else freed.
static void evictSlot(unsigned s, size_t n, MemCacheEntry **spare) {
    MemCacheEntry *e = ring[s];
    if (e == &ringVoid) ring[s] = NULL;
    if (!e || e == &ringVoid) return;
    ringTotalKB -= e->kb;
    ring[s] = NULL;
    // Accepts up to an eighth of waste: for n of 8000, a capacity of 8000 to 9000. Only one spare
    // is held, and ringPut takes it over.
    if (!*spare && e->capacity >= n && e->capacity - n <= n / 8)
        *spare = e;
    else
        blockFree(e);
}

// Takes the next position as the newest (the slot empty), evicting as the budget asks
// for an entry of kb kilobytes; its slot number.
static unsigned ringStep(uint32_t kb, size_t n, MemCacheEntry **spare) {
    uint64_t budget = (uint64_t)ringBudgetMiB * 1024;
    unsigned s = slot(ringNewest + 1);
    // The ring is full, so the oldest position gives up its slot whatever the budget says.
    if (s == ringOldest) {
        evictSlot(s, n, spare);
        ringOldest = slot(ringOldest + 1);
    }
    // Advancing first gives the eviction loop its stop: it never passes the new slot, and an image
    // larger than the whole budget ends up alone in the ring.
    ringNewest = s;
    // Older entries go before the copy is made, so that a block of the same
    // size is reused rather than freed and faulted in again.
    while (ringTotalKB + (uint64_t)kb > budget && ringOldest != ringNewest) {
        evictSlot(ringOldest, n, spare);
        ringOldest = slot(ringOldest + 1);
    }
    // Marks the position as taken before allocation. If ringPut then gets no block, the marker
    // remains and the other positions still count correctly.
    ring[s] = &ringVoid;
    return s;
}

// Stores n bytes but charges for the length given in charged, which differs for empty and solid
// entries. A NULL data makes an entry that holds a position but no image.
static void ringPut(int w, int h, int depth, const void *data, size_t n, size_t charged, int solid) {
    if (ringBudgetMiB == 0) return;
    uint32_t kb = charge(w, h, depth, charged);
    MemCacheEntry *spare = NULL;
    unsigned s = ringStep(kb, n, &spare);
    // A failed allocation still takes the position: the proxy counts it.
    MemCacheEntry *e = spare;
    if (!e) e = blockAlloc(n);
    if (!e) return;
    e->length = (uint32_t)n;
    // A reused block keeps its real capacity, which later decides its reuse and how much of it is
    // poisoned.
    if (e != spare) e->capacity = (uint32_t)n;
    e->kb = kb;
    e->width = (uint16_t)w;
    e->height = (uint16_t)h;
    e->depth = (uint8_t)depth;
    e->empty = !data;
    e->solid = (uint8_t)solid;
    // Skipped for n of 0, where data may be NULL.
    if (n) memcpy(e->data, data, n);
    ring[s] = e;
    ringTotalKB += e->kb;
}

void MemCachePut(int w, int h, int depth, const void *data, size_t n) {
    static const uint8_t none = 0;
    ringPut(w, h, depth, n ? data : &none, n, n, 0);
}

// Takes a position and is charged by length like a real image, so eviction proceeds as if the data
// were there.
void MemCachePutEmpty(int w, int h, int depth, size_t length) { ringPut(w, h, depth, NULL, 0, length, 0); }

// Charged by rawLength although only the n bytes of entry are stored; the solid flag tells a
// reader which form it got.
void MemCachePutSolid(int w, int h, int depth, const void *entry, size_t n, size_t rawLength) {
    ringPut(w, h, depth, entry, n, rawLength, 1);
}

// Returns the image n positions back and makes it the newest. The block still belongs to the ring,
// so the pointer holds only until a later put or clear removes it.
MemCacheEntry *MemCacheGet(unsigned n) {
    // The furthest valid step back; the mask keeps it right when the newest slot has wrapped below
    // the oldest.
    unsigned c = slot(ringNewest - ringOldest);
    if (n >= MEMCACHE_SLOTS || n > c) return NULL;
    unsigned at = slot(ringNewest - n);
    MemCacheEntry *e = ring[at];
    if (!e) return NULL;
    // Closes the gap by moving newer entries one slot back. With newest 5 and n 2, slot 3 gets
    // slot 4, slot 4 gets slot 5, and slot 5 gets the found entry.
    for (unsigned i = at; i != ringNewest; i = slot(i + 1)) ring[i] = ring[slot(i + 1)];
    ring[ringNewest] = e;
    // The move has already happened here, so a position without an image ages like the others even
    // though the caller gets NULL.
    return e == &ringVoid || e->empty ? NULL : e;
}

// ---- Index ---------------------------------------------------------------------

static QrnHashTable *index_;
static uint64_t indexTotalKB;
static unsigned limitKB = 102400;

// Keys are raw bytes of fixed length and may contain zeros, hence memcmp rather than a string
// compare.
static int keyCompare(const void *stored, const void *key) { return memcmp(stored, key, MAGIC_SIZE); }
static void *keyDup(const void *key) {
    void *k = malloc(MAGIC_SIZE);
    if (k) memcpy(k, key, MAGIC_SIZE);
    return k;
}
static void keyFree(void *key) { free(key); }
static size_t keyHash(const void *key) {
    const uint8_t *k = (const uint8_t *)key;
    // Takes 11 bits, giving 0 to 2047: bytes 0x0B and 0x21 give 3 * 256 + 33 = 801.
    return (size_t)((k[0] & 7) << 8 | k[1]);
}

static QrnHashTable *table(void) {
    if (!index_) {
        QrnHashConfig cfg = {keyCompare, keyDup, keyFree, keyHash, 0, 0, 0};
        index_ = qrnHashCreate(&cfg);
    }
    return index_;
}

void ImageCache_SetMaxCacheSize(unsigned mib) { limitKB = (mib & 0xFFFFFF) * 1024; }
// Also the mark that trim works down to: 102400 - 341 = 102059 KiB by default.
unsigned ImageCache_GetMaxCacheSize(void) { return limitKB - limitKB / 300; }
unsigned ImageCache_GetMaxCacheFilesAllowed(void) { return 2990; }

enum { TRIM_FILES_ABOVE = 3010, TRIM_FILES_TO = 2990 };

// Works between two marks so that not every add at the limit evicts. By default it starts above
// 3010 entries or 102741 KiB and goes on until at most 2990 entries and 102059 KiB remain.
static void trim(ImageCachePermitFn permit, ImageCacheDeleteFn del) {
    QrnHashTable *t = index_;
    if ((unsigned)qrnHashCount(t) <= TRIM_FILES_ABOVE && indexTotalKB <= (uint64_t)limitKB + limitKB / 300)
        return;
    // Asked once per trim. Without permission, or without both callbacks, entries leave the index
    // but their files stay.
    int allowed = permit && del ? permit() : 0;
    for (;;) {
        int count = qrnHashCount(t);
        // The last entry is kept even if it alone exceeds the limit.
        if (((unsigned)count <= TRIM_FILES_TO && indexTotalKB <= (uint64_t)limitKB - limitKB / 300) ||
            count < 2)
            break;
        // The size in KiB is itself the stored pointer value, nothing is allocated. A size of 0
        // would look like a missing entry, which is why ImageCache_AddEx refuses it.
        uintptr_t kb = (uintptr_t)qrnHashLast(t);
        uint8_t key[MAGIC_SIZE];
        // Copied out so that the removal does not compare against key storage that it is about to
        // release.
        memcpy(key, qrnHashGetKey(t), MAGIC_SIZE);
        indexTotalKB -= kb;
        if (allowed) del(key);
        qrnHashRemove(t, key);
    }
}

// A key already present is replaced: its old size no longer counts.
static int enter(unsigned kb, const uint8_t *key) {
    QrnHashTable *t = table();
    if (!t) return 0;
    // The removal returns the old size, which must leave the total before the new one is added.
    if (qrnHashGet(t, key)) indexTotalKB -= (uintptr_t)qrnHashRemove(t, key);
    if (!qrnHashPut(t, 1, key, (void *)(uintptr_t)kb)) return 0;
    indexTotalKB += kb;
    return 1;
}

void ImageCache_AddEx(unsigned kb, const uint8_t *key, ImageCachePermitFn permit, ImageCacheDeleteFn del) {
    if (kb == 0 || !key) return;
    if (enter(kb, key)) trim(permit, del);
}

void ImageCache_Add(unsigned kb, const uint8_t *key) { ImageCache_AddEx(kb, key, NULL, NULL); }

// Rebuilds the index from 10-byte records, a 16-bit size in KiB followed by the key. No callbacks
// are passed, so trimming here never deletes files.
void ImageCache_Init(int count, const uint8_t *records) {
    QrnHashTable *t = table();
    qrnHashClean(t);
    indexTotalKB = 0;
    // Runs backwards because each add goes in front: the first record is added last and ends up as
    // the most recent.
    for (int i = count - 1; i >= 0; i--) {
        const uint8_t *r = records + (size_t)i * 10;
        ImageCache_AddEx(getCARD16(r), r + 2, NULL, NULL);
    }
}

int ImageCache_Find(const uint8_t *key) {
    if (!key || !qrnHashGet(index_, key)) return 0;
    // A hit counts as a use and refreshes the entry; ImageCache_Exist asks without changing the
    // order.
    qrnHashTouch(index_, INT_MAX);
    return 1;
}

int ImageCache_Exist(const uint8_t *key) { return key && qrnHashGet(index_, key) != NULL; }

// Takes count keys packed back to back and returns how many were present. Only the index changes;
// deleting files is up to the caller.
int ImageCache_Remove(int count, const uint8_t *keys) {
    int found = 0;
    for (int i = 0; keys && i < count; i++) {
        const uint8_t *k = keys + (size_t)i * MAGIC_SIZE;
        if (!qrnHashGet(index_, k)) continue;
        indexTotalKB -= (uintptr_t)qrnHashRemove(index_, k);
        found++;
    }
    return found;
}

void ImageCache_Empty(void) {
    qrnHashClean(index_);
    indexTotalKB = 0;
}

int ImageCache_Count(void) { return qrnHashCount(index_); }
unsigned ImageCache_TotalKB(void) { return (unsigned)indexTotalKB; }
const uint8_t *ImageCache_KeyAt(int position) {
    if (!qrnHashGetByIndex(index_, position)) return NULL;
    return (const uint8_t *)qrnHashGetKey(index_);
}

int HexCharToByteValue(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The text lives in one static buffer that the next call overwrites, so use or copy it before
// converting another key.
const char *ImageCache_Magic2String(const uint8_t *key) {
    static char text[2 * MAGIC_SIZE + 1];
    if (!key) return "(Nil)";
    // Size 3 leaves room for two digits and the terminator, which the next pair overwrites.
    for (int i = 0; i < MAGIC_SIZE; i++) snprintf(text + 2 * i, 3, "%02X", key[i]);
    return text;
}

// Reads the part before the first dot, so a bare key and a cache file name both work. On a bad
// digit it returns 0, but key may already hold the bytes before it.
int ImageCache_String2Magic(const char *name, uint8_t *key) {
    if (!name) return 0;
    const char *dot = strchr(name, '.');
    size_t len = dot ? (size_t)(dot - name) : strlen(name);
    if (len != 2 * MAGIC_SIZE) return 0;
    for (int i = 0; i < MAGIC_SIZE; i++) {
        int hi = HexCharToByteValue(name[2 * i]), lo = HexCharToByteValue(name[2 * i + 1]);
        if (hi < 0 || lo < 0) return 0;
        key[i] = (uint8_t)(hi << 4 | lo);
    }
    return 1;
}

// ---- Pixmap cache state -------------------------------------------------------

enum { USER_DIR_MAX = 1024, CACHE_PATH_MAX = 1024, HEADER_SIZE = 40, CACHE_VERSION = 5 };
// The terminating zero is the twelfth byte and belongs to what is written and compared.
static const char signature[12] = "Quillbrooke";

static char userDir[USER_DIR_MAX + 1];
static char baseDir[CACHE_PATH_MAX];
static char workDir[CACHE_PATH_MAX];
// -1 without a directory, 0 in the shared directory, 2 to 255 for a private session.
static int privateNo = -1;
// The lock lasts as long as this descriptor, so it stays open while the directory is in use.
static int lockFd = -1;
static int isShared;
static int isOpen;

const char *qrnCacheWorkDir(void) { return workDir[0] ? workDir : NULL; }

// Returns 0 when the path would be cut off, so that a shortened path is never opened or deleted.
static int joinPath(char *out, size_t size, const char *dir, const char *name) {
    int n = snprintf(out, size, "%s/%s", dir, name);
    return n > 0 && (size_t)n < size;
}

static int makeDir(const char *path) {
    if (mkdir(path, 0700) == 0) return 1;
    struct stat st;
    // An existing directory is fine. lstat does not follow links, so a symbolic link in its place
    // is refused.
    return errno == EEXIST && lstat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// An exclusive record lock over the whole file, taken without waiting.
static int tryLock(const char *path) {
    int fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    struct flock fl;
    // Zero start and length make the record lock cover the whole file, however long it grows.
    memset(&fl, 0, sizeof fl);
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    // Such locks belong to the process: a second attempt from this process succeeds, and closing
    // any descriptor of the file drops the lock.
    if (fcntl(fd, F_SETLK, &fl) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The length limit matches CacheFile, whose name holds 40 characters and the terminator.
static int isCacheFileName(const char *name) { return strstr(name, ".hcache") && strlen(name) <= 40; }

// Deletes the cache files (or, with all set, every plain file) of a directory.
static void deleteFiles(const char *dir, int all) {
    DIR *d = opendir(dir);
    if (!d) return;
    int dfd = dirfd(d);
    struct dirent *de;
    while ((de = readdir(d)) != NULL) {
        if (!strcmp(de->d_name, ".") || !strcmp(de->d_name, "..")) continue;
        if (!all && !isCacheFileName(de->d_name)) continue;
        struct stat st;
        // Links are not followed: a link is removed itself and its target is left alone.
        // Directories are skipped.
        if (fstatat(dfd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) continue;
        unlinkat(dfd, de->d_name, 0);
    }
    closedir(d);
}

static void releaseLock(const char *lockName) {
    if (lockFd >= 0) close(lockFd);
    lockFd = -1;
    char path[CACHE_PATH_MAX];
    if (lockName && joinPath(path, sizeof path, baseDir, lockName)) unlink(path);
}

// Does not close lockFd; callers that hold a lock release it separately. An empty userDir is what
// lets a later qrnCacheInit choose a directory again.
static void forgetDirs(void) {
    userDir[0] = baseDir[0] = workDir[0] = 0;
    privateNo = -1;
    isShared = 0;
}

static int setUserDir(const char *dir) {
    size_t len = strlen(dir);
    while (len > 1 && dir[len - 1] == '/') len--;
    // Trailing slashes are gone by now, "/home/u//" being measured as "/home/u", while "/" keeps
    // its one character.
    if (len == 0 || len > USER_DIR_MAX) return 0;
    memcpy(userDir, dir, len);
    userDir[len] = 0;
    if (!joinPath(baseDir, sizeof baseDir, userDir, ".cache-image")) return 0;
    return 1;
}

// The first process to lock CacheControl works in the base directory itself. Others get the first
// free number from 2 to 255 and a session directory of their own. On success lockFd stays open; on
// failure the directory names are cleared.
static int chooseWorkDir(const char *dir) {
    if (!dir || !setUserDir(dir) || !makeDir(baseDir)) {
        forgetDirs();
        return 0;
    }
    char path[CACHE_PATH_MAX];
    if (joinPath(path, sizeof path, baseDir, "CacheControl") && (lockFd = tryLock(path)) >= 0) {
        strcpy(workDir, baseDir);
        isShared = 1;
        privateNo = 0;
        return 1;
    }
    for (int n = 2; n <= 255; n++) {
        char name[32];
        snprintf(name, sizeof name, "CacheControl-%d", n);
        if (!joinPath(path, sizeof path, baseDir, name) || (lockFd = tryLock(path)) < 0) continue;
        char session[32];
        snprintf(session, sizeof session, "session-%d", n);
        if (!joinPath(workDir, sizeof workDir, baseDir, session)) {
            releaseLock(name);
            break;
        }
        // Getting this lock means no other process holds the session, so whatever lies in its
        // directory is left over and is removed first.
        deleteFiles(workDir, 1);
        rmdir(workDir);
        if (!makeDir(workDir)) {
            releaseLock(name);
            break;
        }
        isShared = 0;
        privateNo = n;
        return 1;
    }
    forgetDirs();
    return 0;
}

// ---- Cache files --------------------------------------------------------------

static int keyPath(char *out, size_t size, const char *dir, const uint8_t *key) {
    char name[32];
    snprintf(name, sizeof name, "%s.hcache", ImageCache_Magic2String(key));
    return joinPath(out, size, dir, name);
}

static int validHeader(const uint8_t *head, size_t n) {
    PackReader r;
    prInit(&r, head, n, 0);
    const uint8_t *sig = prBytes(&r, sizeof signature);
    uint32_t version = prCARD32(&r);
    // The failure flag is tested first, so the signature is compared only when all 16 bytes could
    // be read.
    return !r.failed && memcmp(sig, signature, sizeof signature) == 0 && version == CACHE_VERSION;
}

static int fileHasValidHeader(int dfd, const char *name) {
    int fd = openat(dfd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return 0;
    uint8_t head[16];
    ssize_t got = read(fd, head, sizeof head);
    close(fd);
    return got == (ssize_t)sizeof head && validHeader(head, sizeof head);
}

struct CacheFile {
    time_t atime;  // first: newest-first order
    unsigned kb;
    char name[41];
};

// Size of the data without the header, rounded up: a file of 1064 bytes counts as 1 KiB, one of
// 1065 as 2, and a bare header as 0.
static unsigned dataKB(off_t size) {
    if (size <= HEADER_SIZE) return 0;
    uint64_t kb = ((uint64_t)size - HEADER_SIZE + 1023) / 1024;
    return kb > UINT_MAX ? UINT_MAX : (unsigned)kb;
}

// The cache files of the working directory, most recently accessed first.
static CacheFile *scanFiles(int validate, size_t *count) {
    *count = 0;
    DIR *d = opendir(workDir);
    if (!d) return NULL;
    int dfd = dirfd(d);
    CacheFile *files = NULL;
    size_t n = 0, cap = 0;
    struct dirent *de;
    while ((de = readdir(d)) != NULL) {
        if (!isCacheFileName(de->d_name)) continue;
        struct stat st;
        if (fstatat(dfd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        // A file with a foreign or outdated header is deleted during the scan, so it never reaches
        // the index.
        if (validate && !fileHasValidHeader(dfd, de->d_name)) {
            unlinkat(dfd, de->d_name, 0);
            continue;
        }
        if (n == cap) {
            cap = cap ? cap * 2 : 64;
            CacheFile *grown = (CacheFile *)realloc(files, cap * sizeof(CacheFile));
            // If memory runs out, the files gathered so far are still sorted and returned.
            if (!grown) break;
            files = grown;
        }
        files[n].atime = st.st_atime;
        files[n].kb = dataKB(st.st_size);
        memcpy(files[n].name, de->d_name, strlen(de->d_name) + 1);  // at most 40 characters
        n++;
    }
    closedir(d);
    std::stable_sort(files, files + n, [](const CacheFile &a, const CacheFile &b) { return a.atime > b.atime; });
    *count = n;
    return files;
}

// Opens the cache and returns its index as a malloc block that passes to the caller: 10-byte
// records, most recently accessed first, closed by a record of zeros. Bit 0 of flags also checks
// each file's header. Returns NULL when already open or when no directory can be had.
uint8_t *qrnCacheInit(const char *dir, int flags) {
    if (isOpen) return NULL;
    // dir matters only if no directory has been chosen yet.
    if (!userDir[0] && !chooseWorkDir(dir)) return NULL;
    isOpen = 1;
    size_t n;
    CacheFile *files = scanFiles(flags & 1, &n);
    uint8_t *index = (uint8_t *)malloc(n * 10 + 10);
    if (!index) {
        free(files);
        return NULL;
    }
    int records = 0;
    for (size_t i = 0; i < n; i++) {
        uint8_t *r = index + (size_t)records * 10;
        // A 0 KiB record would end the list early; the field must not wrap to 0.
        if (files[i].kb == 0 || !ImageCache_String2Magic(files[i].name, r + 2)) continue;
        // The field has 16 bits, so larger files are listed as 65535 KiB.
        putCARD16(r, files[i].kb > 65535 ? 65535 : files[i].kb);
        records++;
    }
    memset(index + (size_t)records * 10, 0, 10);
    if (records) ImageCache_Init(records, index);
    free(files);
    return index;
}

// Includes the closing record: three entries give 40 bytes.
size_t qrnCacheIndexLength(const uint8_t *index) {
    if (!index) return 0;
    size_t n = 0;
    while (getCARD16(index + n) != 0) n += 10;
    return n + 10;
}

static void errText(const char *format, const char *path) {
    // Saved first, so that the number and the text in the message come from the same error.
    int e = errno;
    qrn_str_debug_append(format, e, strerror(e), path);
}

// Returns the data length and a malloc block that the caller frees, or 0 with *data NULL. The
// index decides: a key it lacks is a miss without a look at the disk. If loading fails after that,
// entry and file are both removed, so the next request is a plain miss.
size_t qrnCacheGet(const uint8_t *key, uint32_t *value, uint8_t **data) {
    if (value) *value = 0;
    if (data) *data = NULL;
    if (!isOpen) {
        qrn_str_debug_append("GetCachedPixmap: cache is not initialized\n");
        return 0;
    }
    if (!key || !data) return 0;
    if (!ImageCache_Find(key)) {
        qrn_str_debug_append("Requested cache does not exist: %s\n", ImageCache_Magic2String(key));
        return 0;
    }
    char path[CACHE_PATH_MAX];
    uint8_t *buf = NULL;
    size_t length = 0;
    uint32_t caller = 0;
    int ok = 0;
    if (keyPath(path, sizeof path, workDir, key)) {
        int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            errText("Fail to open/read cache: (%d.%s) %s\n", path);
        } else {
            uint8_t head[HEADER_SIZE];
            struct stat st;
            ssize_t got = read(fd, head, 16);
            if (got != 16 || !validHeader(head, 16)) {
                qrn_str_debug_append("bad cache signature:%s\n", path);
            } else if (read(fd, head + 16, 24) != 24) {
                errText("Fail to read cache info: (%d.%s) %s\n", path);
            } else {
                PackReader r;
                prInit(&r, head + 16, 24, 0);
                // The 24 bytes are six 32-bit words as qrnCachePut writes them: one skipped, the
                // caller's value, three skipped, and the data length.
                prCARD32(&r);
                caller = prCARD32(&r);
                prSkip(&r, 12);
                uint32_t n = prCARD32(&r);
                // The header's length is believed only as far as the file goes.
                off_t avail = fstat(fd, &st) == 0 ? st.st_size - HEADER_SIZE : 0;
                if (n == 0 || (off_t)n > avail || !(buf = (uint8_t *)malloc(n))) {
                    qrn_str_debug_append("bad malloc: %s (%dx%dx%d size=%ld)\n", ImageCache_Magic2String(key), 0,
                                         0, (int)caller, (long)n);
                } else {
                    size_t done = 0;
                    // read may deliver less than asked, so it is repeated until n bytes are there
                    // or it reports end or error.
                    while (done < n) {
                        ssize_t r2 = read(fd, buf + done, n - done);
                        if (r2 <= 0) break;
                        done += (size_t)r2;
                    }
                    if (done != n) errText("Fail to read cache: (%d.%s) %s\n", path);
                    else {
                        length = n;
                        ok = 1;
                    }
                }
            }
            if (close(fd) != 0 && ok) {
                errText("Fail to close cache file (for reading): (%d.%s) %s\n", path);
                ok = 0;
            }
        }
    }
    if (!ok) {
        free(buf);
        ImageCache_Remove(1, key);
        char name[32];
        snprintf(name, sizeof name, "%s.hcache", ImageCache_Magic2String(key));
        qrn_str_debug_append("GetCachedPixmap: fail to load cache, delete it if exists %s\n", name);
        unlink(path);
        return 0;
    }
    if (value) *value = caller;
    *data = buf;
    return length;
}

// Lets trim delete the files of evicted entries, for puts made through qrnCachePut.
static int permitDelete(void) { return 1; }

static void deleteEvicted(const uint8_t *key) {
    char path[CACHE_PATH_MAX];
    if (keyPath(path, sizeof path, workDir, key)) unlink(path);
}

// Writes the file first and enters the key afterwards, so an entry appears only once its file was
// written and closed without error. The add may then evict older entries together with their
// files.
int qrnCachePut(const uint8_t *key, uint32_t value, size_t n, const void *data) {
    if (!isOpen) {
        qrn_str_debug_append("CachePixmap: cache is not initialized\n");
        return 0;
    }
    if (!key) return 0;
    char path[CACHE_PATH_MAX];
    if (!keyPath(path, sizeof path, workDir, key)) return 0;
    int ok = 0;
    // A file without data could never be read back.
    if (n > 0 && n <= UINT32_MAX && data) {
        int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
        FILE *f = fd >= 0 ? fdopen(fd, "wb") : NULL;
        if (!f) {
            errText("Fail to open/write cache:(%d.%s) %s\n", path);
            // fdopen takes over the descriptor only on success; otherwise it is still ours to
            // close.
            if (fd >= 0) close(fd);
        } else {
            uint8_t head[HEADER_SIZE];
            memcpy(head, signature, sizeof signature);
            // Header layout: 12 bytes of signature, then seven 32-bit words with the version
            // first, the caller's value third and the data length last, 40 bytes in all.
            uint8_t *p = putCARD32(head + 12, CACHE_VERSION);
            p = putCARD32(p, 28);
            p = putCARD32(p, value);
            p = putCARD32(p, 0);
            p = putCARD32(p, 0);
            p = putCARD32(p, 0);
            putCARD32(p, (uint32_t)n);
            // Buffered writes can fail late, on a full disk for example, so the flush and the
            // close below are checked as well.
            if (fwrite(head, 1, sizeof head, f) != sizeof head || fwrite(data, 1, n, f) != n) {
                errText("Fail to write cache: (%d.%s) %s\n", path);
                fclose(f);
            } else if (fflush(f) != 0) {
                errText("Fail to flush cache file (for writing): (%d.%s) %s\n", path);
                fclose(f);
            } else if (fclose(f) != 0) {
                errText("Fail to close cache file (for writing): (%d.%s) %s\n", path);
            } else {
                ok = 1;
            }
        }
    }
    if (!ok) {
        // Opening has already truncated any earlier file of this key, so its old entry must go
        // too.
        ImageCache_Remove(1, key);
        qrn_str_debug_append("CachePixmap: failed and delete file if exists %s\n", path);
        unlink(path);
        return 0;
    }
    // Rounded up as in dataKB, so the size matches what a later scan of the directory computes.
    uint64_t kb = ((uint64_t)n + 1023) / 1024;
    ImageCache_AddEx((unsigned)kb, key, permitDelete, deleteEvicted);
    return 1;
}

// A private session disappears completely: files, directory, lock file and index. The shared
// directory stays, and only files beyond the limits are deleted, the least recently accessed
// first.
void qrnCacheCleanup(void) {
    if (privateNo >= 2) {
        deleteFiles(workDir, 1);
        rmdir(workDir);
        char name[32];
        snprintf(name, sizeof name, "CacheControl-%d", privateNo);
        releaseLock(name);
        // The cache closes with its directory, so a later start opens a new one.
        isOpen = 0;
        forgetDirs();
        ImageCache_Empty();
        return;
    }
    if (!isShared || !isOpen) return;
    size_t n;
    CacheFile *files = scanFiles(0, &n);
    uint64_t keep = ImageCache_GetMaxCacheSize(), sum = 0;
    char path[CACHE_PATH_MAX];
    for (size_t i = 0; i < n; i++) {
        sum += files[i].kb;
        // The sum only grows over the newest-first list, so once one file exceeds the limit all
        // older ones go as well.
        if ((i >= TRIM_FILES_TO || sum > keep) && joinPath(path, sizeof path, workDir, files[i].name)) unlink(path);
    }
    free(files);
}

// In the shared directory it deletes only with force set; without it the call returns 1 and
// changes nothing.
int qrnCleanupCachedFiles(const char *dir, int force) {
    if (dir && !userDir[0] && !chooseWorkDir(dir)) return 0;
    if (!workDir[0]) return 0;
    if (isShared && !force) return 1;
    // Only names with .hcache go, so the lock files in the shared directory survive.
    deleteFiles(workDir, 0);
    if (!isShared) rmdir(workDir);
    // The index must not list files that are gone.
    ImageCache_Empty();
    return 1;
}

// Clears the shared directory and every session directory whose lock is free. Refused while this
// process has the cache open or holds a lock.
int qrnCleanupAllCachedFiles(const char *dir) {
    // Taking and dropping a lock that this process holds would release it.
    if (isOpen || lockFd >= 0 || !dir || !setUserDir(dir) || !makeDir(baseDir)) return 0;
    char path[CACHE_PATH_MAX];
    if (joinPath(path, sizeof path, baseDir, "CacheControl") && (lockFd = tryLock(path)) >= 0) {
        // Takes the role of the shared owner for a moment, because qrnCleanupCachedFiles works on
        // workDir.
        strcpy(workDir, baseDir);
        isShared = 1;
        qrnCleanupCachedFiles(NULL, 1);
        close(lockFd);
        lockFd = -1;
    }
    char base[CACHE_PATH_MAX];
    // Saved because forgetDirs clears baseDir, which the loop still needs.
    strcpy(base, baseDir);
    forgetDirs();
    for (int n = 2; n <= 255; n++) {
        char name[32], session[32], dirPath[CACHE_PATH_MAX];
        snprintf(name, sizeof name, "CacheControl-%d", n);
        snprintf(session, sizeof session, "session-%d", n);
        // The check comes first because tryLock would create a lock file for every unused number.
        if (!joinPath(path, sizeof path, base, name) || access(path, F_OK) != 0) continue;
        int fd = tryLock(path);
        // A lock held elsewhere means the session is in use, so its files are left alone.
        if (fd < 0) continue;
        if (joinPath(dirPath, sizeof dirPath, base, session)) {
            deleteFiles(dirPath, 1);
            rmdir(dirPath);
        }
        unlink(path);
        close(fd);
    }
    return 1;
}

void qrnSetMaxCacheSize(unsigned mib) { ImageCache_SetMaxCacheSize(mib); }

// Checks signature and version of the key's file in the base directory, also when this process
// works in a private session. A file that fails is deleted; the index is not touched.
int qrnCacheValidate(const uint8_t *key) {
    char path[CACHE_PATH_MAX];
    if (!key || !baseDir[0] || !keyPath(path, sizeof path, baseDir, key)) return 0;
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    uint8_t head[16];
    int ok = fd >= 0 && read(fd, head, sizeof head) == (ssize_t)sizeof head && validHeader(head, sizeof head);
    if (fd >= 0) close(fd);
    if (!ok) unlink(path);
    return ok;
}
