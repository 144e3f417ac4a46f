/*
 * Manages growable byte buffers, a pool of large reusable ones, and a shared debug text. Buffer
 * operations that need room go through bufAlloc, which may move or free the block, so callers must
 * go on with the returned pointer and drop the old one. The pool moves its nodes between an idle
 * and a spare list without a lock. The debug text has its own mutex; appending cuts what does not
 * fit, and qrn_str_debug_alloc is the way to grow it.
 */
#include "foundation/buf.h"

#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

// Blocks from the hook are released with free() here, so it must return memory that free()
// accepts.
BufReallocFn g_realloc = nullptr;

void *bufRealloc(void *old, size_t size) {
    return g_realloc ? g_realloc(old, size) : realloc(old, size);
}

// Sizes are computed in 64 bits; anything whose block would not fit the
// signed 32-bit capacity word counts as out of memory.
const uint64_t kMaxData = (uint64_t)INT32_MAX - 1032;
const int kHead = 8;

// Size 1016 fits one 1024-byte block with its head; 1017 needs 2048 and yields a capacity of 2040.
uint64_t roundedBlock(uint64_t size) {
    if (size > kMaxData) return size;  // only reported, never allocated
    uint64_t total = size + kHead;
    return (total + 1023) & ~(uint64_t)1023;
}

[[noreturn]] void outOfMemory(uint64_t block) {
    fprintf(stderr, "Fatal: insufficient memory (require %llu)\n", (unsigned long long)block);
    exit(1);
}

}  // namespace

void bufSetReallocHook(BufReallocFn fn) { g_realloc = fn; }

DynaBuf *bufAlloc(DynaBuf *buf, size_t size) {
    uint64_t block = roundedBlock(size);
    if ((uint64_t)size > kMaxData) outOfMemory(block);
    // Only an equal block size is left alone; a smaller request shrinks the block, and the length
    // is cut to fit further down.
    if (buf && (uint64_t)buf->capacity + kHead == block) return buf;
    int32_t length = buf ? buf->length : 0;
    DynaBuf *nb;
    if (buf && length > 0) {
        nb = (DynaBuf *)bufRealloc(buf, (size_t)block);
        if (!nb) outOfMemory(block);
    } else {
        // With no contents to keep, freeing first spares a copy and avoids holding both blocks at
        // once.
        free(buf);
        nb = (DynaBuf *)bufRealloc(nullptr, (size_t)block);
        if (!nb) outOfMemory(block);
        length = 0;
    }
    nb->capacity = (int32_t)(block - kHead);
    nb->length = length > nb->capacity ? nb->capacity : length;
    return nb;
}

DynaBuf *bufReserve(DynaBuf *buf, size_t extra) {
    if (!buf) return bufAlloc(nullptr, extra);
    uint64_t need = (uint64_t)(uint32_t)buf->length + extra;
    if ((uint64_t)(uint32_t)buf->capacity < need) {
        if (need > kMaxData) outOfMemory(roundedBlock(need));
        return bufAlloc(buf, (size_t)need);
    }
    return buf;
}

static bool inside(const DynaBuf *buf, const void *data) {
    if (!buf) return false;
    const uint8_t *p = (const uint8_t *)data;
    return p >= buf->data && p < buf->data + buf->capacity;
}

DynaBuf *bufSet(DynaBuf *buf, const void *data, size_t count) {
    if (!data || count == 0) {
        free(buf);
        return nullptr;
    }
    if (inside(buf, data)) {
        // Source within the buffer itself: move in place, then size the room.
        size_t off = (const uint8_t *)data - buf->data;
        if (off + count > (size_t)buf->capacity) count = (size_t)buf->capacity - off;
        memmove(buf->data, buf->data + off, count);
        buf->length = (int32_t)count;
        // The length is already set, so a resize here keeps the moved bytes.
        size_t room = count > 16384 ? count : 16384;
        if ((size_t)buf->capacity < room) buf = bufAlloc(buf, room);
        return buf;
    }
    // Zero length makes bufReserve count from the start and lets bufAlloc drop the old bytes
    // instead of copying them.
    if (buf) buf->length = 0;
    buf = bufReserve(buf, count > 16384 ? count : 16384);
    memcpy(buf->data, data, count);
    buf->length = (int32_t)count;
    return buf;
}

DynaBuf *bufCopy(DynaBuf *dst, const DynaBuf *src) {
    if (!src) {
        free(dst);
        return nullptr;
    }
    if (src == dst) return dst;
    // A source of length 0 also frees dst and gives NULL, through bufSet.
    return bufSet(dst, src->data, (size_t)src->length);
}

DynaBuf *bufAppend(DynaBuf *buf, const void *data, size_t count) {
    if (!data || count == 0) return buf;
    // Data inside the buffer survives the resize at the same offset.
    bool alias = inside(buf, data) && buf->length > 0;
    size_t off = alias ? (const uint8_t *)data - buf->data : 0;
    buf = bufReserve(buf, count > 16384 ? count : 16384);
    // bufReserve may have moved the block, so an inner source is found again from its offset.
    const void *src = alias ? buf->data + off : data;
    memmove(buf->data + buf->length, src, count);
    buf->length += (int32_t)count;
    return buf;
}

DynaBuf *bufAdd(DynaBuf *buf, const DynaBuf *other) {
    if (!other) return buf;
    return bufAppend(buf, other->data, (size_t)other->length);
}

DynaBuf *bufClear(DynaBuf *buf) {
    if (buf) buf->length = 0;
    return buf;
}

// ---- LIFO lists -------------------------------------------------------------

void *InterlockedPushEntrySList(void **head, void *entry) {
    void *old = *head;
    *(void **)entry = old;
    *head = entry;
    return old;
}

void *InterlockedPopEntrySList(void **head) {
    void *first = *head;
    if (first) *head = *(void **)first;
    return first;
}

// ---- Scratch pool -------------------------------------------------------------

namespace {

// A node is on at most one list: g_idle while it carries a buffer, g_spare once the buffer is lent
// out. Reusing nodes saves a malloc on release.
struct PoolNode {
    PoolNode *next;  // first word: the LIFO link
    DynaBuf *buf;
};

void *g_idle = nullptr;   // PoolNodes holding idle buffers
void *g_spare = nullptr;  // PoolNodes without a buffer

}  // namespace

DynaBuf *getScratchDynaBuf(void) {
    PoolNode *n = (PoolNode *)InterlockedPopEntrySList(&g_idle);
    if (!n) return bufAlloc(nullptr, 262144);
    DynaBuf *buf = n->buf;
    n->buf = nullptr;
    InterlockedPushEntrySList(&g_spare, n);
    return buf;
}

void doneWithScratchDynaBuf(DynaBuf *buf) {
    if (!buf) return;
    PoolNode *n = (PoolNode *)InterlockedPopEntrySList(&g_spare);
    if (!n) n = (PoolNode *)malloc(sizeof(PoolNode));
    if (!n) {
        free(buf);
        return;
    }
    buf->length = 0;
    // The length was zeroed first, so trimming copies nothing. The trimmed capacity is 1049592,
    // still above the limit, but the next release then asks for the same block size and gets the
    // buffer back unchanged.
    if ((uint32_t)buf->capacity > 1048576u) buf = bufAlloc(buf, 1048576);
    n->buf = buf;
    InterlockedPushEntrySList(&g_idle, n);
}

// ---- Debug text buffer ----------------------------------------------------------

namespace {

pthread_mutex_t g_dbgLock = PTHREAD_MUTEX_INITIALIZER;
char *g_dbgText = nullptr;
size_t g_dbgCap = 0;
size_t g_dbgLen = 0;
int g_dbgFlag = 0;
const size_t kDbgInitial = 65536;

}  // namespace

int qrn_str_debug_append(const char *format, ...) {
    pthread_mutex_lock(&g_dbgLock);
    if (!g_dbgText) {
        g_dbgText = (char *)malloc(kDbgInitial);
        if (!g_dbgText) {
            pthread_mutex_unlock(&g_dbgLock);
            return 0;
        }
        g_dbgText[0] = '\0';
        g_dbgCap = kDbgInitial;
        g_dbgLen = 0;
    }
    pthread_mutex_unlock(&g_dbgLock);

    pthread_mutex_lock(&g_dbgLock);
    size_t room = g_dbgCap - g_dbgLen;
    // One byte is kept for the NUL. With 6 bytes of room a 10-character text stores 5 and leaves
    // room 1, after which appends are skipped until the text is grown or reset.
    if (room > 1) {
        va_list ap;
        va_start(ap, format);
        int n = vsnprintf(g_dbgText + g_dbgLen, room, format, ap);
        va_end(ap);
        if (n > 0) g_dbgLen += (size_t)n < room ? (size_t)n : room - 1;
    }
    int len = (int)g_dbgLen;
    pthread_mutex_unlock(&g_dbgLock);
    return len;
}

// Makes room for count more characters and the NUL by doubling: length 65000 and count 1000 need
// 66001, so 65536 becomes 131072. On failure it returns 0 and the old text stays.
int qrn_str_debug_alloc(int count) {
    if (count < 0) return 0;
    pthread_mutex_lock(&g_dbgLock);
    size_t need = g_dbgLen + (size_t)count + 1;
    size_t cap = g_dbgCap ? g_dbgCap : kDbgInitial;
    while (cap < need) cap *= 2;
    int ok = 1;
    if (cap != g_dbgCap || !g_dbgText) {
        char *t = (char *)realloc(g_dbgText, cap);
        if (!t) {
            ok = 0;
        } else {
            if (!g_dbgText) {
                t[0] = '\0';
                g_dbgLen = 0;
            }
            g_dbgText = t;
            g_dbgCap = cap;
        }
    }
    pthread_mutex_unlock(&g_dbgLock);
    return ok;
}

// The pointer outlives the lock: later appends change the text behind it, and growing or resetting
// may move or free it.
const char *qrn_str_debug_get(int *flag) {
    pthread_mutex_lock(&g_dbgLock);
    if (flag) *flag = g_dbgFlag;
    const char *t = (g_dbgText && g_dbgLen > 0) ? g_dbgText : nullptr;
    pthread_mutex_unlock(&g_dbgLock);
    return t;
}

int qrn_str_debug_get_flag(void) {
    pthread_mutex_lock(&g_dbgLock);
    int f = g_dbgFlag;
    pthread_mutex_unlock(&g_dbgLock);
    return f;
}

// Bits accumulate until qrn_str_debug_reset clears them.
void qrn_str_debug_set_flag(int bits) {
    pthread_mutex_lock(&g_dbgLock);
    g_dbgFlag |= bits;
    pthread_mutex_unlock(&g_dbgLock);
}

void qrn_str_debug_reset(void) {
    pthread_mutex_lock(&g_dbgLock);
    g_dbgFlag = 0;
    // A block of the initial size is kept for reuse; a grown one is given back, and the next
    // append allocates afresh.
    if (g_dbgText && g_dbgCap <= kDbgInitial) {
        g_dbgText[0] = '\0';
    } else {
        free(g_dbgText);
        g_dbgText = nullptr;
        g_dbgCap = 0;
    }
    g_dbgLen = 0;
    pthread_mutex_unlock(&g_dbgLock);
}
