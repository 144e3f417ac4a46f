// tight decoding of arbitrary images: 4 bytes of width/height, one of depth,
// one of flags, then the coded data; at the product's own raw-size ceiling, one-colour blocks
// taken as the drawing code takes them.
#include <stddef.h>
#include <stdint.h>

#include "fuzz/amplify.h"
#include "link/tight.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 6) return 0;
    ampBegin("tight_fuzz");
    ampPeer(size);
    TightImage im = {};
    im.width = data[0] | data[1] << 8;
    im.height = data[2] | data[3] << 8;
    im.depth = data[4];
    im.flags = data[5];
    im.coded = (uint8_t *)data + 6;
    im.coded_length = size - 6;
    // A one-colour block is drawn as a fill of its entry, never expanded (dix/leanx/image.cpp):
    // so here, which keeps its size from sizing an allocation.
    uint8_t entry[4];
    if (tightSolidEntry(&im, entry)) {
        ampEnd();
        return 0;
    }
    if (untightImage(&im)) {
        volatile uint8_t sink = 0;
        for (size_t i = 0; i < im.raw_length; i += 4096) sink ^= im.raw[i];
        (void)sink;
    }
    tightReset(&im);
    ampEnd();
    return 0;
}
