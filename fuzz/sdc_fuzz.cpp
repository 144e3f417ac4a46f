// sdc decoding of arbitrary bits, in two runs so the caches carry over.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "fuzz/amplify.h"
#include "link/sdc.h"

namespace {
// The unread part of the current half of the input. The stream pulls from it through input(),
// which hands over at most what is left and returns 0 once it is used up.
struct Src {
    const uint8_t *p;
    size_t left;
};
int input(void *owner, uint8_t *bytes, int count) {
    Src *s = (Src *)owner;
    size_t take = s->left < (size_t)count ? s->left : (size_t)count;
    if (take) memcpy(bytes, s->p, take);
    s->p += take;
    s->left -= take;
    return (int)take;
}
int output(void *, uint8_t *, int) { return 1; }
}  // namespace

static int runInput(const uint8_t *data, size_t size) {
    // The first run gets the smaller half: 5 bytes split into 2 and 3.
    Src src = {data, size / 2};
    SdcStream *s = sdcStreamNew(0, input, output, &src);
    if (!s) return 0;
    for (int run = 0; run < 2; run++) {
        for (int n = 0; n < 100000 && sdcLX(s); n++) {
        }
        sdcFlush(s);
        sdcStreamRewind(s);
        // Refilled in place, because the stream was given the address of src as its owner.
        src = {data + size / 2, size - size / 2};
    }
    sdcStreamDelete(s);
    return 0;
}

// Under the amplification oracle.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    ampBegin("sdc_fuzz");
    ampPeer(size);
    runInput(data, size);
    ampEnd();
    return 0;
}
