/*
 * Carries out the session's cursor and colormap messages on the local X server. Each handler
 * unpacks its message, translates session ids to local ones, writes core requests and returns 0 or
 * an error code. The create handlers first register a record through createCursor or
 * CreateColormap, because the local id used in the request comes from that registration;
 * FreeCursor and FreeColormap send the matching free request and release the record. A colormap's
 * cells are filled later by lxChangeColormap, and lxChangeColormapPseudo attaches it to the root
 * window. Whether _rootWindow exists yet changes how the colormap handlers behave.
 */
#include "dix/leanx/cmap.h"

#include <stdlib.h>

#include "dix/display.h"
#include "dix/leanx/dispatch.h"
#include "dix/leanx/gc.h"
#include "dix/qrnreq.h"
#include "dix/window.h"
#include "link/xio.h"
#include "foundation/pack.h"
#include "foundation/trace.h"

// Indexed by depth, 1 to 32. The values are session ids, not local ones; lxCreateColormap fills
// them.
uint32_t _defaultColormap[33];

enum { X_PSEUDO_COLOR = 3, MODE_SINGLE = 2 };

// ---- Records ---------------------------------------------------------------------------

IdPairRec *createCursor(uint32_t id)
{
    if (!id)
        return NULL;  // id 0 would register nothing: the record would be lost
    IdPairRec *c = (IdPairRec *)calloc(1, sizeof *c);
    if (!c)
        return NULL;
    c->id = id;
    uint32_t local = AddResource(id, RT_CURSOR, c);
    if (!local)
        return NULL;
    c->local = local;
    return c;
}

ColormapRec *CreateColormap(uint32_t id)
{
    if (!id)
        return NULL;  // id 0 would register nothing: the record would be lost
    ColormapRec *c = (ColormapRec *)calloc(1, sizeof *c);
    if (!c)
        return NULL;
    c->head.id = id;
    uint32_t local = AddResource(id, RT_COLORMAP, c);
    if (!local)
        return NULL;
    c->head.local = local;
    return c;
}

uint32_t FreeCursor(void *value, uint32_t id)
{
    IdPairRec *c = (IdPairRec *)value;
    uint32_t local = c ? c->local : 0;
    if (__trace__ & TRACE_RESOURCE)
        _debug("FreeCursor: (0x%x, 0x%x)\n", id, local);
    // A lost connection skips the request but still releases the record. A NULL value gives local
    // 0, which skips it too.
    if (local && qrnConnected())
        qrnSimple(95, local);
    free(c);
    return local;
}

uint32_t FreeColormap(void *value, uint32_t id)
{
    ColormapRec *c = (ColormapRec *)value;
    uint32_t local = c ? c->head.local : 0;
    if (__trace__ & TRACE_RESOURCE)
        _debug("FreeColormap: (0x%x, 0x%x)\n", id, local);
    if (local && qrnConnected())
        qrnSimple(79, local);
    free(c);
    return local;
}

uint32_t FreeClientPixels(void *value, uint32_t id)
{
    IdPairRec *e = (IdPairRec *)value;
    uint32_t local = e ? e->local : 0;
    if (__trace__ & TRACE_RESOURCE)
        _debug("FreeClientPixels: (0x%x, 0x%x)\n", id, local);
    free(e);
    return local;
}

void lxColorComponents(uint32_t color, uint32_t rgb[3])
{
    // Each 8-bit channel becomes the high byte of a 16-bit one: 0x102030 gives 0x1000, 0x2000,
    // 0x3000, and 0xFF gives 0xFF00.
    rgb[0] = ((color >> 16) & 0xFF) << 8;
    rgb[1] = ((color >> 8) & 0xFF) << 8;
    rgb[2] = (color & 0xFF) << 8;
}

static void putColor(XReq *r, uint32_t color)
{
    uint32_t rgb[3];
    lxColorComponents(color, rgb);
    for (int i = 0; i < 3; i++)
        xreqCARD16(r, rgb[i]);
}

// ---- Cursors ---------------------------------------------------------------------------

int lxCreateGlyphCursor(const uint8_t *p, int n)
{
    PackReader r;
    prInit(&r, p, (size_t)n, 0);
    uint32_t id = unpackCARD32(&r);
    uint32_t source = unpackCARD32(&r), mask = unpackCARD32(&r);
    uint32_t fg = unpackCARD32(&r), bg = unpackCARD32(&r);
    int x = unpackINT16(&r), y = unpackINT16(&r);
    if (r.failed)
        return LX_BAD_LENGTH;
    // A repeated create succeeds and keeps the first cursor.
    if (LookupIDByType(id, RT_CURSOR))
        return 0;
    // Both pixmaps are resolved before the record is made, so a bad one leaves no registered
    // cursor that the server never got.
    uint32_t src = lx2x(RT_PIXMAP, source), msk = lx2x(RT_PIXMAP, mask);
    if (!src || !msk)
        return LXR_BAD_PIXMAP;
    IdPairRec *c = createCursor(id);
    if (!c)
        return LX_BAD_ALLOC;
    XReq q;
    // 32 bytes: 4 of header, 12 of ids, two colours of 6 and a hot spot of 4.
    xreqBegin(&q, 93, 0, 32);
    xreqCARD32(&q, c->local);
    xreqCARD32(&q, src);
    xreqCARD32(&q, msk);
    putColor(&q, fg);
    putColor(&q, bg);
    xreqCARD16(&q, (uint32_t)x);
    xreqCARD16(&q, (uint32_t)y);
    xreqSend(&q);
    return 0;
}

int lxDisplayCursor(const uint8_t *p, int n)
{
    PackReader r;
    prInit(&r, p, (size_t)n, 0);
    uint32_t cursor = unpackCARD32(&r), window = unpackCARD32(&r);
    if (r.failed)
        return LX_BAD_LENGTH;
    uint32_t c = lx2x(RT_CURSOR, cursor);
    if (!c)
        return LXR_BAD_CURSOR;
    uint32_t w = lx2x(RT_WINDOW, window);
    if (!w)
        return LXR_BAD_WINDOW;
    if (tvmDesktopRoot(w))
        return LXR_BAD_MATCH;  // the desktop's cursor is not the session's
    xChangeWindowAttributes(w, 0x4000, &c, 1);
    return 0;
}

int lxRecolorCursor(const uint8_t *p, int n)
{
    PackReader r;
    prInit(&r, p, (size_t)n, 0);
    uint32_t cursor = unpackCARD32(&r), fg = unpackCARD32(&r), bg = unpackCARD32(&r);
    if (r.failed)
        return LX_BAD_LENGTH;
    uint32_t c = lx2x(RT_CURSOR, cursor);
    if (!c)
        return LXR_BAD_CURSOR;
    XReq q;
    xreqBegin(&q, 96, 0, 20);
    xreqCARD32(&q, c);
    putColor(&q, fg);
    putColor(&q, bg);
    xreqSend(&q);
    return 0;
}

// ---- Colormaps -------------------------------------------------------------------------

static const XioVisual *localVisual(uint32_t visual)
{
    for (int i = 0; xio && i < xio->n_visuals; i++)
        if (xio->visuals[i].visual_id == visual)
            return &xio->visuals[i];
    return NULL;
}

// Whether the visual is the first of its depth in the setup's order.
static int firstOfDepth(const XioVisual *v)
{
    for (int i = 0; i < xio->n_visuals; i++)
        if (xio->visuals[i].depth == v->depth)
            return &xio->visuals[i] == v;
    return 0;
}

int lxCreateColormap(const uint8_t *p, int n)
{
    PackReader r;
    prInit(&r, p, (size_t)n, 0);
    uint32_t id = unpackCARD32(&r), lxVisual = unpackCARD32(&r);
    if (r.failed)
        return LX_BAD_LENGTH;
    if (LookupIDByType(id, RT_COLORMAP))
        return 0;
    uint32_t visual = XVid(lxVisual);
    const XioVisual *v = visual ? localVisual(visual) : NULL;
    if (!v)
        return LX_BAD_VALUE;
    ColormapRec *c = CreateColormap(id);
    if (!c)
        return LX_BAD_ALLOC;
    c->visual = lxVisual;
    // Only a colormap made before the root window exists can become a default, and only on the
    // first visual of its depth; a later one of that kind replaces it. The depth test keeps the
    // index inside the table.
    if (!_rootWindow && v->depth >= 1 && v->depth <= 32 && firstOfDepth(v))
        _defaultColormap[v->depth] = id;
    XReq q;
    // PseudoColor colormaps are created with all cells allocated, and so writable, which the store
    // request in lxChangeColormap depends on. Other classes start with none allocated.
    xreqBegin(&q, 78, v->klass == X_PSEUDO_COLOR ? 1 : 0, 16);
    xreqCARD32(&q, c->head.local);
    xreqCARD32(&q, xioRoot(xio, 0));
    xreqCARD32(&q, visual);
    xreqSend(&q);
    xreqBegin(&q, 81, 0, 8);
    xreqCARD32(&q, c->head.local);
    xreqSend(&q);
    return 0;
}

int lxChangeColormap(const uint8_t *p, int n)
{
    PackReader r;
    prInit(&r, p, (size_t)n, 0);
    uint32_t id = unpackCARD32(&r);
    uint32_t first = unpackCARD8(&r);
    if (r.failed)
        return LX_BAD_LENGTH;
    uint32_t local = lx2x(RT_COLORMAP, id);
    // Before the root window exists an unknown colormap is ignored, not refused.
    if (!local)
        return _rootWindow ? LXR_BAD_COLOR : 0;
    // Entries are 3 bytes and a leftover of 1 or 2 is ignored: 10 bytes give 3 entries and a
    // request of 8 + 36 = 44 bytes, 11 units.
    size_t count = prLeft(&r) / 3;
    size_t size = 8 + 12 * count;
    if (!qrnRequestFits((size + 3) / 4))
        return LX_BAD_LENGTH;
    XReq q;
    xreqBegin(&q, 89, 0, size);
    xreqCARD32(&q, local);
    for (size_t i = 0; i < count; i++) {
        const uint8_t *rgb = prBytes(&r, 3);
        xreqCARD32(&q, first + (uint32_t)i);
        xreqCARD16(&q, (uint32_t)rgb[0] << 8);
        xreqCARD16(&q, (uint32_t)rgb[1] << 8);
        xreqCARD16(&q, (uint32_t)rgb[2] << 8);
        xreqCARD8(&q, 7);
        xreqCARD8(&q, 0);
    }
    int failed = q.failed;
    xreqSend(&q);
    return failed ? LX_BAD_ALLOC : 0;
}

int lxChangeColormapPseudo(const uint8_t *p, int n)
{
    PackReader r;
    prInit(&r, p, (size_t)n, 0);
    uint32_t id = unpackCARD32(&r);
    if (r.failed)
        return LX_BAD_LENGTH;
    if (!_rootWindow)
        return 0;
    uint32_t local = lx2x(RT_COLORMAP, id);
    if (!local)
        return LXR_BAD_COLOR;
    // Outside single-window mode, or with no shell window or local root, the colormap is only
    // checked to exist and the answer is still 0. 0x2000 selects the window's colormap attribute.
    if (xdt.shell_window && xdt.display_mode == MODE_SINGLE && _rootWindow->drawable.local)
        xChangeWindowAttributes(_rootWindow->drawable.local, 0x2000, &local, 1);
    return 0;
}
