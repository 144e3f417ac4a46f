// Cache files read from disk: the input is one key's file, validated by the
// directory scan and then fetched.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "link/imagecache.h"

static std::string home;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const uint8_t key[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    if (home.empty()) {
        char tmpl[] = "/tmp/tvmxc-fuzz-XXXXXX";
        if (!mkdtemp(tmpl)) return 0;
        home = tmpl;
        free(qrnCacheInit(home.c_str(), 1));
    }
    std::string path = std::string(qrnCacheWorkDir() ? qrnCacheWorkDir() : "/nonexistent") + "/0102030405060708.hcache";
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) return 0;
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
    return 0;
}
