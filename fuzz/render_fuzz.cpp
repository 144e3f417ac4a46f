// The RENDER bridge's decoders: lxRender and the two picture-cursor requests over a local
// X connection sink, with the format tables of a canned QueryPictFormats reply, a LeanX
// pixmap, a picture on it and a glyph set. Input: records of a selector byte (0 Render,
// 1 CreateARGBCursor, 2 CreateAnimCursor), a CARD16 length and that many payload bytes.
// Each input starts from the same objects and state as the first one (the sink answers
// round trips) and frees everything it made.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "dix/display.h"
#include "dix/leanx/gc.h"
#include "dix/resource.h"
#include "dix/screen.h"
#include "dix/window.h"
#include "extensions/render.h"
#include "fuzz/amplify.h"
#include "fuzz/pictformats.h"
#include "fuzz/xprivacy.h"
#include "fuzz/xsink.h"
#include "foundation/pack.h"
#include "link/sio.h"

namespace {

const uint32_t kClient = 1u << 21;
XSink *s_renderSink;

void start(void)
{
    xio = xsinkOpen(&s_renderSink);
    xprivacy::watch(xio, 140);
    if (!xio)
        return;
    xsinkAnswerRoundTrips(s_renderSink);
    set_xid_range(xio->info->resource_id_mask, xio->info->resource_id_base);
    xioPrecalcOffsets(xio, 24);
    create_scratch_objects();
    std::vector<uint8_t> rep = pictformats::reply();
    renderUseFormats(140, rep.data(), rep.size());
    CreatePixmap(kClient | 1, 16, 16, 24);
    CreatePixmap(kClient | 2, 16, 16, 8);
    uint8_t p[13], *q = p;
    q = packCARD8(q, 6);
    q = packCARD32(q, kClient | 3);
    q = packCARD32(q, kClient | 1);
    packCARD32(q, 0x18020888);
    lxRender(p, 13);
    q = packCARD8(p, 11);
    q = packCARD32(q, kClient | 4);
    packCARD32(q, 0x08018000);
    lxRender(p, 9);
}

}  // namespace

// The local requests the last input wrote, by major opcode (for tests).
static uint32_t render_local_requests[256];

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static int started;
    if (!started) {
        RESOURCE_ID_MASK = 0x1FFFFF;
        CLIENTOFFSET = 21;
        init_mapper();
        lxRegisterDrawTypes();
        renderInstall();
        setUnpackSwap(0);
        setPackSwap(0);
        started = 1;
    }
    ampBegin("render_fuzz");
    ampPeer(size);
    start();
    if (s_renderSink) {
        s_renderSink->watch = ampWritten;
        s_renderSink->tap = ampXWritten;
    }
    PackReader r;
    prInit(&r, data, size, 0);
    while (prLeft(&r) >= 3) {
        int which = prCARD8(&r) % 3;
        size_t n = prCARD16(&r);
        if (n > prLeft(&r))
            n = prLeft(&r);
        std::vector<uint8_t> payload(r.p, r.p + n);  // exactly n bytes, for ASan
        prSkip(&r, n);
        const uint8_t *p = payload.empty() ? NULL : payload.data();
        if (which == 0)
            lxRender(p, (int)n);
        else if (which == 1)
            renderCreateCursor(p, (int)n);
        else
            renderCreateAnimCursor(p, (int)n);
    }
    FreeAllResources();
    renderReset();
    if (xio)
        xio->sio.flush(&xio->sio);  // seen by the oracle
    ampEnd();
    if (xio) {
        memcpy(render_local_requests, s_renderSink->requests.count, sizeof render_local_requests);
        sioClose(&xio->sio);
        xio = NULL;
    }
    xdtFree();  // the scratch objects and the screen bitmap
    reset_fake_id();
    return 0;
}
