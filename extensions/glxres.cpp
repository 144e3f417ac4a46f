#include "extensions/glxres.h"

#include <stdlib.h>

#include "dix/display.h"
#include "dix/qrnreq.h"
#include "extensions/glx.h"
#include "link/xio.h"
#include "foundation/trace.h"

namespace {

IdPairRec *create(uint32_t id, uint32_t type)
{
    if (!id)
        return NULL;  // LeanX id 0 would register nothing: the record would be lost
    IdPairRec *r = (IdPairRec *)calloc(1, sizeof *r);
    if (!r)
        return NULL;
    r->id = id;
    uint32_t local = AddResource(id, type, r);
    if (!local)
        return NULL;  // released by the registration
    r->local = local;
    return r;
}

// The 8-byte GLX request that destroys a local object.
uint32_t release(void *value, uint32_t id, const char *name, int minor)
{
    IdPairRec *r = (IdPairRec *)value;
    uint32_t local = r ? r->local : 0;
    if (__trace__ & TRACE_RESOURCE)
        _debug("%s: (0x%x, 0x%x)\n", name, id, local);
    const XioExtension *glx = local && qrnConnected() ? xioGetExtension(xio, "GLX") : NULL;
    if (glx && glx->major) {
        XReq q;
        xreqBegin(&q, glx->major, minor, 8);
        xreqCARD32(&q, local);
        xreqSend(&q);
    }
    free(r);
    return local;
}

// A client state's record: the id pair, then the GLX client index.
struct GlxClientRec {
    IdPairRec pair;
    int index;
};

// The last id of client index's range; where the mask gives the index no range (a mask of
// more than 24 bits leaves fewer than 256 clients), the index itself, an id of client 0's;
// 0 when neither exists.
uint32_t clientRecordId(uint32_t index)
{
    int off = CLIENTOFFSET;
    if (off < 1 || off > 31)
        return 0;
    if (index >> (32 - off))
        return index >> off ? 0 : index;
    return index << off | ((1u << off) - 1);
}

}  // namespace

IdPairRec *CreateGLXContext(uint32_t id) { return create(id, RT_GLX_CONTEXT); }
IdPairRec *CreateGLXPixmap(uint32_t id) { return create(id, RT_GLX_PIXMAP); }
IdPairRec *CreateGLXWindow(uint32_t id) { return create(id, RT_GLX_WINDOW); }
IdPairRec *CreateGLXPbuffer(uint32_t id) { return create(id, RT_GLX_PBUFFER); }
IdPairRec *CreateGLXClient(uint32_t index)
{
    uint32_t id = clientRecordId(index);
    if (!id)
        return NULL;  // the index names no LeanX client
    GlxClientRec *r = (GlxClientRec *)calloc(1, sizeof *r);
    if (!r)
        return NULL;
    r->pair.id = id;
    r->index = (int)index;
    uint32_t local = AddResource(id, RT_GLX_CLIENT, r);
    if (!local)
        return NULL;  // released by the registration
    r->pair.local = local;
    return &r->pair;
}

uint32_t FreeGLXContext(void *r, uint32_t id) { return release(r, id, "FreeGLXContext", 4); }
uint32_t FreeGLXPixmap(void *r, uint32_t id) { return release(r, id, "FreeGLXPixmap", 15); }
uint32_t FreeGLXWindow(void *r, uint32_t id) { return release(r, id, "FreeGLXWindow", 32); }
uint32_t FreeGLXPbuffer(void *r, uint32_t id) { return release(r, id, "FreeGLXPbuffer", 28); }

uint32_t FreeGLXClient(void *value, uint32_t id)
{
    GlxClientRec *r = (GlxClientRec *)value;
    uint32_t local = r ? r->pair.local : 0;
    if (__trace__ & TRACE_RESOURCE)
        _debug("FreeGLXClient: (0x%x, 0x%x)\n", id, local);
    if (r)
        __glXResetClientState(r->index);
    free(r);
    return local;
}

void glxRegisterResourceTypes(void)
{
    DeleteFuncs[RT_GLX_CONTEXT & RC_TYPEMASK] = FreeGLXContext;
    DeleteFuncs[RT_GLX_PIXMAP & RC_TYPEMASK] = FreeGLXPixmap;
    DeleteFuncs[RT_GLX_WINDOW & RC_TYPEMASK] = FreeGLXWindow;
    DeleteFuncs[RT_GLX_PBUFFER & RC_TYPEMASK] = FreeGLXPbuffer;
    DeleteFuncs[RT_GLX_CLIENT & RC_TYPEMASK] = FreeGLXClient;
}
