// The GLX relay's decoders of peer bytes: GlxRequest in either byte order (lengths,
// commands, pieces and counts, cached and packed forms), the render command conversions and
// the reply conversions, over the local X connection sink with the upstream messages
// discarded, under the amplification oracle. Byte 0 picks the path: 0 GlxRequest, 1 a render
// command (opcode in bytes 1-2), 2 a reply conversion (function in byte 1). In path 0 a
// record length of 0xF000 or more is the local server's answer to the oldest request that
// waits for one: a form byte (bit 0 an error, bit 1 data that does not compress) and
// (length & 0xFFF) x 4 words of data. Each input leaves no state, resource or reply context
// behind.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "dix/display.h"
#include "dix/leanx/gc.h"
#include "dix/resource.h"
#include "extensions/glx.h"
#include "extensions/glxres.h"
#include "fuzz/amplify.h"
#include "fuzz/xprivacy.h"
#include "fuzz/xsink.h"
#include "link/pio.h"

// Upstream messages go nowhere, read by the privacy oracle's upstream tap.
static int discard(PioRec *, const void *m, int n)
{
    if (n > 0)
        xprivacy::checkRelayed((const uint8_t *)m, (size_t)n);
    return n;
}

static XSink *s_glxSink;

// The local server's reply (or error) to the oldest request waiting for one.
static void answer(uint8_t form, size_t words)
{
    int serial = xsinkPendingSerial(xio);
    if (serial < 0)
        return;
    size_t n = 32 + (form & 1 ? 0 : 4 * words);
    uint8_t *m = (uint8_t *)calloc(1, n);
    if (!m)
        return;
    m[0] = form & 1 ? 0 : 1;
    m[1] = form & 1 ? (uint8_t)(158 + (form >> 2) % 14) : (uint8_t)(form >> 2);
    m[2] = (uint8_t)serial;
    m[3] = (uint8_t)(serial >> 8);
    if (form & 1) {
        m[10] = 150;
    } else {
        putCARD32(m + 4, (uint32_t)words);
        for (size_t i = 32; i < n; i++)
            m[i] = (uint8_t)(form & 2 ? (i * 2654435761u) >> 13 : i / 64);
    }
    // What the local server leaves in the bytes it does not use: never relayed. The request
    // answered is written out first, so that the oracle has read it.
    xio->sio.flush(&xio->sio);
    xprivacy::garble(serial, m);
    xprivacy::answering(serial);
    xsinkDeliver(xio, m, n);
    xprivacy::answering(-1);
    free(m);
}

static void open_once(void)
{
    static int done = 0;
    if (done)
        return;
    done = 1;
    xio = xsinkOpen(&s_glxSink);
    if (!xio)
        abort();
    s_glxSink->watch = ampWritten;
    s_glxSink->tap = ampXWritten;
    xprivacy::watch(xio, -1, 150);
    xio->ext = (XioExtension *)calloc(1, sizeof *xio->ext);
    xio->ext[0].major = 150;
    xio->ext[0].first_error = 158;
    xio->ext[0].name = strdup("GLX");
    xio->n_ext = 1;
    xdt.extensions = XDT_EXT_GLX;
    RESOURCE_ID_MASK = 0x1FFFFF;
    CLIENTOFFSET = 21;
    set_xid_range(xio->info->resource_id_mask, xio->info->resource_id_base);
    init_mapper();
    lxRegisterDrawTypes();
    glxRegisterResourceTypes();
    static PioRec p;
    p.send = discard;
    pio = &p;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3 || size > (1u << 20))
        return 0;
    open_once();
    ampBegin("glx_fuzz");
    ampPeer(size);
    s_glxSink->written = 0;
    __glxRegister(xio, 150, 95, 158);
    uint8_t *copy = (uint8_t *)malloc(size);
    memcpy(copy, data, size);
    static const GlxReplySwapFn replies[] = {
        __glXSwapGLXSingleReply_8, __glXSwapGLXSingleReply_16, __glXSwapGLXSingleReply_32,
        __glXSwapGLXSingleReply_64, __glXSwapRenderModeReply, __glXSwapGetTexImageReply,
        __glXSwapGetSeparableFilterReply, __glXSwapGetHistogramReply, __glXSwapMakeCurrentReply,
        __glXSwapQueryVersionReply, __glXSwapGetVisualConfigsReply, __glXSwapGetFBConfigsReply,
        __glXSwapQueryContextInfoEXTReply,
    };
    switch (copy[0] % 3) {
    case 0: {
        // The requests of one input, each prefixed by a 16-bit length, and the answers.
        size_t at = 1;
        while (at + 2 <= size) {
            size_t n = (size_t)copy[at] | (size_t)copy[at + 1] << 8;
            at += 2;
            if (n >= 0xF000) {
                if (at < size)
                    answer(copy[at++], (n & 0xFFF) * 4);
                continue;
            }
            if (n > size - at)
                n = size - at;
            lxGlxRequest(copy + at, (int)n);
            at += n;
        }
        break;
    }
    case 1:
        glxSwapRenderCommand((uint32_t)copy[1] | (uint32_t)copy[2] << 8, copy + 3, size - 3);
        break;
    default: {
        if (size < 34)
            break;
        GlxReplySwapFn fn = replies[copy[1] % (sizeof replies / sizeof replies[0])];
        fn(copy + 2, copy + 34, size - 34);
        break;
    }
    }
    free(copy);
    FreeAllResources();
    glxResetAll(1);
    xio->sio.flush(&xio->sio);
    // The sink never answers: the replies this input waits for go with it.
    XioPrivate *p = xio->priv;
    while (XioReply *n = p->pending_head) {
        p->pending_head = n->next;
        free(n);
    }
    p->pending_tail = NULL;
    xprivacy::forgetAsked();
    ampEnd();
    return 0;
}
