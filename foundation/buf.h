// Growable byte buffers, the scratch pool of large buffers, plain LIFO lists
// and the process-wide debug text buffer.
#pragma once
#include <stddef.h>
#include <stdint.h>

// One heap block: two head words, then the data room. The whole block is a
// multiple of 1024 bytes, so the smallest capacity is 1016. Every operation
// returns the (possibly moved) buffer; release one with free().
struct DynaBuf {
    int32_t capacity;  // bytes of data room
    int32_t length;    // bytes in use
    uint8_t data[];
};

// Capacity exactly size, rounded as above; contents kept when length > 0.
// Ends the process (status 1) when memory runs out; never returns NULL.
DynaBuf *bufAlloc(DynaBuf *buf, size_t size);
// Room for extra bytes beyond the length.
DynaBuf *bufReserve(DynaBuf *buf, size_t extra);
// Replaces the contents; NULL data or count 0 frees the buffer and returns NULL.
DynaBuf *bufSet(DynaBuf *buf, const void *data, size_t count);
// bufSet with the source's contents; a NULL source frees the destination.
DynaBuf *bufCopy(DynaBuf *dst, const DynaBuf *src);
// Appends count bytes, keeping at least 16 KiB of room ahead.
DynaBuf *bufAppend(DynaBuf *buf, const void *data, size_t count);
DynaBuf *bufAdd(DynaBuf *buf, const DynaBuf *other);
DynaBuf *bufClear(DynaBuf *buf);

// Allocator used by the buffers (realloc semantics; old NULL allocates).
// NULL restores realloc. Tests use it to run out of memory on purpose.
typedef void *(*BufReallocFn)(void *old, size_t size);
void bufSetReallocHook(BufReallocFn fn);

// Scratch pool of 256 KiB buffers, no lock (engine thread only).
DynaBuf *getScratchDynaBuf(void);
void doneWithScratchDynaBuf(DynaBuf *buf);

// LIFO lists: the head is one pointer, an entry is any record whose first
// word links to the next entry. Not atomic despite the names.
void *InterlockedPushEntrySList(void **head, void *entry);  // old first entry
void *InterlockedPopEntrySList(void **head);

// Process-wide debug text (capacity 65536 on the first append), mutex-guarded.
int qrn_str_debug_append(const char *format, ...) __attribute__((format(printf, 1, 2)));
int qrn_str_debug_alloc(int count);
const char *qrn_str_debug_get(int *flag);  // borrowed; NULL when empty
int qrn_str_debug_get_flag(void);
void qrn_str_debug_set_flag(int bits);
void qrn_str_debug_reset(void);
