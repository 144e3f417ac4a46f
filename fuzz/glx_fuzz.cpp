// The GLX relay's decoders of peer bytes: GlxRequest in either byte order (lengths,
// commands, pieces and counts), the render command conversions and the reply conversions,
// over the local X connection sink with the upstream messages discarded. Byte 0 picks the
// path: 0 GlxRequest, 1 a render command (opcode in bytes 1-2), 2 a reply conversion
// (function in byte 1). Each input leaves no state, resource or reply context behind.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "dix/display.h"
#include "dix/leanx/gc.h"
#include "dix/resource.h"
#include "extensions/glx.h"
#include "extensions/glxres.h"
#include "fuzz/xprivacy.h"
#include "fuzz/xsink.h"
#include "link/pio.h"

static int discard(PioRec *, const void *, int n) { return n; }

static void open_once(void)
{
    static int done = 0;
    if (done)
        return;
    done = 1;
    xio = xsinkOpen(NULL);
    if (!xio)
        abort();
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
        // The requests of one input, each prefixed by a 16-bit length; the cache stays out.
        size_t at = 1;
        while (at + 2 <= size) {
            size_t n = (size_t)copy[at] | (size_t)copy[at + 1] << 8;
            at += 2;
            if (n > size - at)
                n = size - at;
            if (n >= 2)
                copy[at + 1] &= (uint8_t)~0x0C;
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
    return 0;
}
