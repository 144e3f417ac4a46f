// Image caches: the memory ring of recent decoded images (positions are
// shared with the proxy), the on-disk pixmap cache under 8-byte keys that
// the proxy chooses, and the index of that cache in most-recently-used order.
#pragma once
#include <stddef.h>
#include <stdint.h>

// ---- Memory ring ---------------------------------------------------------------

enum { MEMCACHE_SLOTS = 4096 };

struct MemCacheEntry {
    uint32_t length;    // data bytes
    uint32_t capacity;  // data bytes the block holds
    uint32_t kb;        // kilobytes charged
    uint16_t width;
    uint16_t height;
    uint8_t depth;
    uint8_t arena;  // carved from the ring's chunks, not the heap
    uint8_t empty;  // a position without an image
    uint8_t solid;  // a one-colour image: data is its palette entry
    uint8_t data[];
};

// Keeps a copy as the newest entry; nothing when the budget is 0.
void MemCachePut(int width, int height, int depth, const void *data, size_t length);
// Takes the next position without an image (a refused one), charged as an image of that
// size and data length: it moves, ages and leaves as any other; MemCacheGet of it is NULL.
void MemCachePutEmpty(int width, int height, int depth, size_t length);
// A one-colour image kept as its palette entry (entryLength bytes), charged as the image of
// rawLength bytes it stands for.
void MemCachePutSolid(int width, int height, int depth, const void *entry, size_t entryLength, size_t rawLength);
// n places back from the newest (0 = newest), made the newest; owned by the ring. NULL
// beyond the positions, or for a position without an image (which is still made the newest).
MemCacheEntry *MemCacheGet(unsigned n);
// The budget, "MemoryImageCacheSize" in MiB (100 at start; 0 turns the ring off).
void MemCacheSetBudget(unsigned mib);
// Frees every entry and empties the ring (positions restart at 0).
void MemCacheClear(void);
unsigned MemCacheTotalKB(void);
// Bytes the ring's chunks hold from the system, idle ones included (tests look at the bound).
size_t MemCacheArenaBytes(void);

// ---- Pixmap cache --------------------------------------------------------------

enum { MAGIC_SIZE = 8 };

// Index data: per file 2 bytes of KiB (little-endian) and the key, most
// recently used first, then ten zero bytes. NULL when already open or no
// directory could be had. Flag bit 0 validates every file.
uint8_t *qrnCacheInit(const char *userCacheDir, int flags);
// Bytes of index data, the closing zero record included.
size_t qrnCacheIndexLength(const uint8_t *index);
// Data length (data a malloc block for the caller), or 0 with data NULL.
size_t qrnCacheGet(const uint8_t *key, uint32_t *value, uint8_t **data);
int qrnCachePut(const uint8_t *key, uint32_t value, size_t length, const void *data);
void qrnCacheCleanup(void);
int qrnCleanupCachedFiles(const char *userCacheDir, int force);
int qrnCleanupAllCachedFiles(const char *userCacheDir);
void qrnSetMaxCacheSize(unsigned mib);
int qrnCacheValidate(const uint8_t *key);
// The working directory in use, or NULL (tests look at the choice).
const char *qrnCacheWorkDir(void);

// ---- Index ---------------------------------------------------------------------

typedef int (*ImageCachePermitFn)(void);
typedef void (*ImageCacheDeleteFn)(const uint8_t *key);

void ImageCache_Init(int count, const uint8_t *records);
void ImageCache_AddEx(unsigned kb, const uint8_t *key, ImageCachePermitFn permit, ImageCacheDeleteFn del);
void ImageCache_Add(unsigned kb, const uint8_t *key);
int ImageCache_Find(const uint8_t *key);
int ImageCache_Exist(const uint8_t *key);
int ImageCache_Remove(int count, const uint8_t *keys);
void ImageCache_Empty(void);
void ImageCache_SetMaxCacheSize(unsigned mib);
unsigned ImageCache_GetMaxCacheSize(void);
unsigned ImageCache_GetMaxCacheFilesAllowed(void);
int HexCharToByteValue(int c);
const char *ImageCache_Magic2String(const uint8_t *key);
int ImageCache_String2Magic(const char *name, uint8_t *key);
// For tests: entries, total KiB and the key at an MRU position.
int ImageCache_Count(void);
unsigned ImageCache_TotalKB(void);
const uint8_t *ImageCache_KeyAt(int position);
