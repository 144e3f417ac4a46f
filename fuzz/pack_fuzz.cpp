// Drives the bounded reader and the LeanX unpack routines over arbitrary
// bytes: the first byte picks the orders, then each control byte picks the
// next read. Nothing may read outside the input.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "foundation/buf.h"
#include "foundation/pack.h"
#include "fuzz/amplify.h"

static int runInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    // An exact heap copy, so a sanitizer sees any byte past the end.
    uint8_t *copy = (uint8_t *)malloc(size);
    memcpy(copy, data, size);
    int flags = copy[0];
    setUnpackSwap(flags & 1);
    setPackSwap(flags & 2);

    PackReader r;
    prInit(&r, copy + 1, size - 1, flags & 4);
    uint64_t sink = 0;
    while (!r.failed && prLeft(&r) > 0) {
        uint8_t op = prCARD8(&r);
        switch (op % 12) {
        case 0: sink += prCARD16(&r); break;
        case 1: sink += (uint32_t)prINT32(&r); break;
        case 2: sink += prCARDN(&r); break;
        case 3: sink += unpackCARD16(&r); break;
        case 4: sink += (uint16_t)unpackINT16(&r); break;
        case 5: sink += unpackCARD32(&r); break;
        case 6: sink += unpackCARDN(&r); break;
        case 7: {
            const uint8_t *b = prBytes(&r, op >> 4);
            if (b) sink += op >> 4 ? b[0] : 0;
            break;
        }
        case 8: prSkip(&r, op >> 3); break;
        case 9: {
            // A length-prefixed run of LeanX boxes.
            size_t n = unpackCARDN(&r);
            if (n > prLeft(&r)) n = prLeft(&r);
            const uint8_t *boxes = prBytes(&r, n);
            DynaBuf *out = packLxRectangles(nullptr, boxes, n);
            if (out) {
                if ((size_t)out->length != (n & ~(size_t)7)) abort();
                sink += out->length;
            }
            free(out);
            break;
        }
        case 10: {
            size_t left = prLeft(&r);
            char **list = LISTofASCIZ_from_LISTofSTR(r.p, left, op >> 4);
            if (list)
                for (char **s = list; *s; s++) sink += strlen(*s);
            free(list);
            prSkip(&r, left / 2);
            break;
        }
        default: {
            // Round trip of the variable-length coding.
            uint32_t v = unpackCARD32(&r);
            uint8_t buf[8];
            size_t len = (size_t)(packCARDN(buf, v) - buf);
            PackReader back;
            prInit(&back, buf, len, 0);
            if (!r.failed && (unpackCARDN(&back) != v || back.failed || prLeft(&back))) abort();
            break;
        }
        }
    }
    (void)sink;
    setUnpackSwap(0);
    setPackSwap(0);
    free(copy);
    return 0;
}

// Under the amplification oracle.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    ampBegin("pack_fuzz");
    ampPeer(size);
    runInput(data, size);
    ampEnd();
    return 0;
}
