// Bundle payloads: the input is split at 0xFF 0xFF 0xFF into successive
// Bundles of one connection; every result must be whole frames.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "fuzz/amplify.h"
#include "link/bundle.h"
#include "foundation/buf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    ampBegin("bundle_fuzz");
    ampPeer(size);
    BundleState *st = newBundle();
    size_t start = 0;
    for (size_t i = 0; i <= size; i++) {
        if (i < size && !(i + 2 < size && data[i] == 0xFF && data[i + 1] == 0xFF && data[i + 2] == 0xFF)) continue;
        DynaBuf *out = Unbundle(st, data + start, i - start);
        if (out) {
            size_t p = 0, n = (size_t)out->length;
            while (p < n) {  // whole frames only
                if (p + 2 > n) abort();
                size_t body = out->data[p + 1];
                size_t head = 2;
                if (body == 255) {
                    if (p + 6 > n) abort();
                    body = out->data[p + 2] | out->data[p + 3] << 8 | out->data[p + 4] << 16 |
                           (size_t)out->data[p + 5] << 24;
                    head = 6;
                }
                if (p + head + body > n) abort();
                p += head + body;
            }
        }
        start = i + 3;
        i += 2;
    }
    freeBundle(st);
    ampEnd();
    return 0;
}
