// The font requests and DrawText over an in-memory X connection that discards what it is
// sent: CreateFont, AddFontInfo, AddCharsInfo, OpenFont and DrawText from arbitrary proxy
// bytes, with fonts completed into a temporary cache directory and drawn through FreeType.
// The input is a run of frames, each a 2-byte little-endian length and that many bytes
// (opcode first, folded onto 80..84). Each input leaves no font, resource or file behind.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "dix/display.h"
#include "dix/leanx/dispatch.h"
#include "dix/resource.h"
#include "dix/window.h"
#include "extensions/font.h"
#include "extensions/text.h"
#include "foundation/pack.h"
#include "fuzz/amplify.h"
#include "fuzz/fuzz_scratch.h"
#include "fuzz/xprivacy.h"
#include "link/xio.h"

static const uint32_t kDrawable = 0x200001, kGC = 0x200002, kFont = 0x200010;

static uint64_t s_written;  // bytes written in this input

static int sink(XioRec *, const void *bytes, int size)
{
    if (size > 0)
        xprivacy::feed(xprivacy::oracle(), (const uint8_t *)bytes, (size_t)size);
    s_written += (uint64_t)size;
    ampWritten(s_written);
    return size;
}

static const unsigned char *noReply(XioRec *, const void *, int)
{
    return NULL;
}

static int lookupGC(uint32_t id, TextGC *out)
{
    if (id != kGC)
        return 0;
    // Fill style and clip from the id's low bits would be constant; vary by the font id.
    *out = TextGC{id, 0x400001, kFont, 0, 3, 0, 1, 0};
    return 1;
}

static XioRec *memoryConnection(void)
{
    static XioScreen screen;
    static XioDepth depths[2];
    static XioSetupInfo info;
    static XioRec x;
    depths[0].depth = 1;
    depths[1].depth = 24;
    screen.width = 256;
    screen.height = 64;
    screen.root_depth = 24;
    screen.n_depths = 2;
    screen.depths = depths;
    info.resource_id_base = 0x400000;
    info.resource_id_mask = 0x1FFFFF;
    info.max_request_length = 65535;
    info.bitmap_scanline_unit = 32;
    info.bitmap_scanline_pad = 32;
    info.n_screens = 1;
    info.screens = &screen;
    x.info = &info;
    x.send = sink;
    x.roundtrip = noReply;
    return &x;
}

static void start(void)
{
    xio = memoryConnection();
    xprivacy::watch(xio);  // reads what sink is given
    RESOURCE_ID_MASK = 0x1FFFFF;
    CLIENTOFFSET = 21;
    set_xid_range(0x1FFFFF, 0x400000);
    setUnpackSwap(0);
    create_scratch_objects();
    fontInitFTLibrary();
    textLookupGC = lookupGC;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static int started;
    if (!started) {
        start();
        started = 1;
    }
    ampBegin("font_fuzz");
    ampPeer(size);
    s_written = 0;
    const char *dir = fuzz_scratch_dir("font");
    if (!dir || !fontInitCache(dir)) {
        ampEnd();
        return 0;
    }
    DrawableRec *d = (DrawableRec *)calloc(1, sizeof *d);
    d->id = kDrawable;
    d->type = 1;
    d->depth = size && (data[0] & 1) ? 1 : 24;
    d->width = 300;
    d->height = 80;
    d->local = AddResource(kDrawable, RT_PIXMAP, d);
    PackReader r;
    prInit(&r, data, size, 0);
    while (prLeft(&r) >= 2) {
        size_t n = prCARD16(&r);
        if (n > prLeft(&r))
            n = prLeft(&r);
        const uint8_t *frame = prBytes(&r, n);
        if (!frame || n < 1)
            continue;
        uint8_t *copy = (uint8_t *)malloc(n + 2);
        copy[0] = (uint8_t)(80 + frame[0] % 5);
        copy[1] = 0;
        memcpy(copy + 2, frame + 1, n - 1);
        lxDispatch(NULL, copy, (int)n + 1);
        free(copy);
    }
    FreeAllResources();
    ampEnd();
    fuzz_scratch_empty();
    return 0;
}
