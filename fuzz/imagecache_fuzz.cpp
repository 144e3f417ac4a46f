// Cache files read from disk: the input is one key's file, validated by the
// directory scan and then fetched; then several files of it trimmed by the cleanup, and the
// bytes stored and read back. The cache lives in a scratch directory that goes when the run
// ends; each input leaves the index and the directory empty.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "fuzz/amplify.h"
#include "fuzz/fuzz_scratch.h"
#include "link/imagecache.h"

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
    ampEnd();
    return 0;
}
