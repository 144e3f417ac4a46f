// Cache files read from disk: the input is one key's file, validated by the
// directory scan and then fetched. The cache lives in a scratch directory that
// goes when the run ends; each input leaves the index and the directory empty.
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
    ampEnd();
    return 0;
}
