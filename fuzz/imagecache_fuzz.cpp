// Cache files read from disk: the input is one key's file, validated by the
// directory scan and then fetched; then several files of it trimmed by the cleanup, and the
// bytes stored and read back. The cache lives in a scratch directory that goes when the run
// ends; each input leaves the index and the directory empty. Then the input, four bytes an
// operation, drives the memory ring as the proxy's messages do: images, refused and
// one-colour positions stored under a budget it picks, positions taken back; the newest
// reads back as stored and the ring never holds more than its budget and one entry.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <string>

#include "fuzz/amplify.h"
#include "fuzz/fuzz_scratch.h"
#include "link/imagecache.h"

// The memory ring: byte 0 of each four picks the operation, the others its size or position.
static void ringOps(const uint8_t *data, size_t size) {
    static uint8_t fill[512 << 10];
    unsigned budget = size ? data[0] % 4 : 0;  // MiB; 0 turns the ring off
    MemCacheSetBudget(budget);
    size_t lastCharged = 0;
    for (size_t at = 0; at + 4 <= size; at += 4) {
        const uint8_t *op = data + at;
        int w = op[1] ? op[1] : 1, h = op[2] ? op[2] : 1, depth = (op[3] & 1) ? 8 : 24;
        size_t n = ((size_t)op[1] << 8 | op[2]) * (op[3] == 0xFF ? 8 : 1);  // past the ring's chunks only when asked
        if (n > sizeof fill) n = sizeof fill;
        // the bytes stored are the input's where it has them
        size_t have = size - at < n ? size - at : n;
        memcpy(fill, op, have);
        memset(fill + have, op[3], n - have);
        size_t charged = n;
        switch (op[0] % 5) {
        case 0:
        case 1:
            MemCachePut(w * 4, h * 4, depth, fill, n);
            if (budget) {
                MemCacheEntry *e = MemCacheGet(0);
                if (e && (e->length != n || e->width != (uint16_t)(w * 4) || e->height != (uint16_t)(h * 4) ||
                          e->depth != depth || (n && memcmp(e->data, fill, n)))) {
                    fprintf(stderr, "imagecache_fuzz: the newest ring entry changed (%u of %zu bytes)\n", e->length, n);
                    abort();
                }
            }
            break;
        case 2:
            MemCachePutEmpty(w, h, depth, n);
            if (budget && MemCacheGet(0)) {
                fprintf(stderr, "imagecache_fuzz: a position without an image read back as one\n");
                abort();
            }
            break;
        case 3:
            charged = (size_t)w * h * 4;
            MemCachePutSolid(w, h, depth, fill, 4, charged);
            break;
        default:
            MemCacheGet((unsigned)op[1] << 8 | op[2]);
            charged = lastCharged;
            break;
        }
        lastCharged = charged;
        if (MemCacheTotalKB() > budget * 1024u + (charged + 1023) / 1024) {
            fprintf(stderr, "imagecache_fuzz: the ring holds %u KB over its budget of %u MiB\n", MemCacheTotalKB(), budget);
            abort();
        }
    }
    MemCacheClear();
    if (MemCacheTotalKB()) {
        fprintf(stderr, "imagecache_fuzz: the ring holds %u KB after it was emptied\n", MemCacheTotalKB());
        abort();
    }
}

// The index the proxy's messages fill and thin: records of a 16-bit size and a key, a
// budget of 0 to 2 MiB; then every key looked up, named and read back from its name, and
// the input's bytes taken as keys to remove.
static void indexOps(const uint8_t *data, size_t size) {
    unsigned mib = size ? data[size - 1] % 3 : 0;
    ImageCache_SetMaxCacheSize(mib);
    int count = (int)(size / 10);
    ImageCache_Init(count, data);
    unsigned limit = mib * 1024;
    if (ImageCache_Count() >= 2 && ImageCache_TotalKB() > limit + limit / 300) {
        fprintf(stderr, "imagecache_fuzz: the index holds %u KB over its limit of %u KB\n", ImageCache_TotalKB(), limit);
        abort();
    }
    for (int i = 0; i < ImageCache_Count(); i++) {
        const uint8_t *key = ImageCache_KeyAt(i);
        uint8_t back[8];
        if (!key || !ImageCache_String2Magic(ImageCache_Magic2String(key), back) || memcmp(back, key, 8) ||
            !ImageCache_Exist(key)) {
            fprintf(stderr, "imagecache_fuzz: index position %d does not name its key\n", i);
            abort();
        }
    }
    for (int i = 0; i < count && i < 64; i++) ImageCache_Find(data + (size_t)i * 10 + 2);
    std::string name((const char *)data, size < 40 ? size : 40);
    uint8_t parsed[8];
    if (ImageCache_String2Magic(name.c_str(), parsed) && strcasecmp(ImageCache_Magic2String(parsed), name.substr(0, 16).c_str())) {
        fprintf(stderr, "imagecache_fuzz: the name %s reads as another key\n", name.c_str());
        abort();
    }
    int before = ImageCache_Count();
    int found = ImageCache_Remove((int)(size / 8), data);
    if (ImageCache_Count() != before - found) {
        fprintf(stderr, "imagecache_fuzz: %d keys removed from %d left %d\n", found, before, ImageCache_Count());
        abort();
    }
    ImageCache_Empty();
    ImageCache_SetMaxCacheSize(100);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const uint8_t key[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    static int opened;
    if (!opened) {
        const char *home = fuzz_scratch_dir("imagecache-fuzz");
        if (!home) return 0;
        free(qrnCacheInit(home, 1));
        opened = 1;
    }
    if (!qrnCacheWorkDir()) return 0;
    ampBegin("imagecache_fuzz");
    ampPeer(size);
    std::string path = std::string(qrnCacheWorkDir()) + "/0102030405060708.hcache";
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) {
        ampEnd();
        return 0;
    }
    fwrite(data, 1, size, f);
    fclose(f);
    // Enter the key as a scan would, then read the file through the cache.
    uint8_t record[10] = {1, 0};
    memcpy(record + 2, key, 8);
    ImageCache_Init(1, record);
    uint8_t *out = NULL;
    uint32_t value;
    size_t n = qrnCacheGet(key, &value, &out);
    if (n && !out) abort();
    free(out);
    qrnCacheValidate(key);
    unlink(path.c_str());
    ImageCache_Empty();

    // The same bytes as the files a directory scan meets (an older client's, another
    // session's, names of every kind), trimmed to a budget the input picks; then stored
    // under a key of their own, which must read back as stored.
    static const char *const names[] = {"0102030405060708.hcache", "FFFFFFFFFFFFFFFF.hcache", "bad.hcache",
                                        "0000000000000000.hcache.tmp", "0a0b0c0d0e0f1011.hcache"};
    std::string dir = qrnCacheWorkDir();
    for (const char *name : names) {
        FILE *g = fopen((dir + "/" + name).c_str(), "wb");
        if (g) {
            if (size)
                fwrite(data, 1, size, g);
            fclose(g);
        }
    }
    qrnSetMaxCacheSize(size ? data[0] % 3 : 0);
    qrnCacheCleanup();
    static const uint8_t own[8] = {9, 9, 9, 9, 9, 9, 9, 9};
    uint32_t stored = size >= 4 ? (uint32_t)data[0] | (uint32_t)data[1] << 8 | (uint32_t)data[2] << 16 | (uint32_t)data[3] << 24 : 7;
    qrnSetMaxCacheSize(64);
    if (size && qrnCachePut(own, stored, size, data)) {
        uint8_t *back = NULL;
        uint32_t v = 0;
        size_t got = qrnCacheGet(own, &v, &back);
        if (got && (got != size || v != stored || memcmp(back, data, size))) {
            fprintf(stderr, "imagecache_fuzz: a stored entry read back changed (%zu of %zu bytes)\n", got, size);
            abort();
        }
        free(back);
    }
    for (const char *name : names)
        unlink((dir + "/" + name).c_str());
    unlink((dir + "/0909090909090909.hcache").c_str());
    ImageCache_Empty();
    ringOps(data, size);
    indexOps(data, size);
    ampEnd();
    return 0;
}
