// Sequences of window operations from the peer (create, map, unmap, configure,
// reparent, shape, destroy, attributes) over a small tree, without a server; after
// each step the tree and its regions must hold every invariant.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "dix/backingstore.h"
#include "dix/display.h"
#include "dix/expose.h"
#include "dix/mapconfig.h"
#include "dix/resource.h"
#include "dix/screen.h"
#include "dix/sessionconfig.h"
#include "dix/window.h"
#include "foundation/pack.h"
#include "fuzz/amplify.h"
#include "fuzz/xprivacy.h"
#include "fuzz/wintree_check.h"
#include "link/xio.h"

// Drives the window code with operations decoded from the input, against a local connection that
// has no server behind it. The first byte picks the session settings; then each step reads an
// operation and a window id, reads any operands, applies the operation and runs
// wintree_check::check(), aborting on a fault. Bytes the handlers write go through sinkSend() to
// the privacy and amplification oracles. Much of the state is global, so it is set up anew for
// each input and torn down at the end.
static uint64_t sent;  // bytes the handlers wrote to the local connection in this input
// Reports all n bytes as sent, so callers never see a short write. ampWritten() gets the running
// total, not this call's share.
static int sinkSend(SioRec *, const void *bytes, int n) {
    if (n > 0) xprivacy::feed(xprivacy::oracle(), (const uint8_t *)bytes, (size_t)n);
    sent += (uint64_t)n;
    ampWritten(sent);
    return n;
}
static int sinkFlush(SioRec *) { return 0; }
// A request that wants an answer gets null at once instead of waiting for a server.
static const unsigned char *noReply(XioRec *, const void *, int) { return nullptr; }

static WindowRec *win(uint32_t id) { return (WindowRec *)LookupIDByType(id, RT_WINDOW); }

static void fail(const std::string &what, int step, int op) {
    fprintf(stderr, "step %d, op %d: %s\n", step, op, what.c_str());
    abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    PackReader pr;
    prInit(&pr, data, size, 0);
    int flags = prCARD8(&pr);
    if (pr.failed) return 0;
    ampBegin("wintree_fuzz");
    ampPeer(size);
    sent = 0;
    xio = xioOpen("hostx", nullptr, nullptr);
    if (!xio || _xioInit(xio) != 1) abort();
    xio->sio.send = sinkSend;
    xio->sio.flush = sinkFlush;
    xio->roundtrip = noReply;
    xio->sio.flags &= (uint8_t)~SIO_CLOSED;
    // The record has no setup: the oracle is told the client's id range and the root.
    xprivacy::watch(nullptr);
    // Set after watch(), which rebuilds the oracle with a zero range. The range must agree with
    // set_xid_range() below, or the client's own ids would count as foreign: base and mask here
    // make 0x400000 to 0x5FFFFF its own.
    xprivacy::oracle().base = 0x400000;
    xprivacy::oracle().mask = 0x1FFFFF;
    memset(&xdt, 0, sizeof xdt);
    // Bits 1 and 2 give modes 0 to 3. Flags 0x0C give mode 2 with ReduceWinExposure on, the
    // pairing for which checkSet() leaves its shortcut off.
    xdt.display_mode = (flags >> 1) & 3;
    XDESKSETget()->EarlyExpose = !(flags & 1);
    XDESKSETget()->ReduceWinExposure = (flags >> 3) & 1;
    XDESKSETget()->PixmapAllocationLimit = (flags & 0x10) ? 4096 : 536870911;
    RESOURCE_ID_MASK = 0x1FFFFF;
    // The mask above is 21 one bits, so it and this shift have to change together.
    CLIENTOFFSET = 21;
    set_xid_range(0x1FFFFF, 0x400000);
    init_mapper();
    RegisterWindowResourceType();
    bNoFutureExpose = (flags >> 5) & 1;
    deltaSaveUndersViewable = numSaveUndersViewable = 0;
    CreateScreens();
    WindowRec *root = CreateWindow(1, 0, 0, 0, 640, 480, 0, 24, 1);
    // The root has to be mapped, or no window below it could become realized.
    MapWindow(root);
    // With bEarlyExpose off, only links, flags and region validity are checked, not the clips.
    bool full = bEarlyExpose != 0;
    for (int step = 0; step < 200 && prLeft(&pr) >= 2 && !pr.failed; step++) {
        int op = prCARD8(&pr) % 13;
        // Ids run from 2 to 11, so w is never the root; few ids make operations meet the same
        // windows often.
        uint32_t id = 2 + prCARD8(&pr) % 10;
        WindowRec *w = win(id);
        switch (op) {
        case 0: {  // create under an existing window
            uint32_t parent = 1 + prCARD8(&pr) % 11;
            int x = prINT16(&pr), y = prINT16(&pr);
            unsigned width = prCARD16(&pr), height = prCARD16(&pr), bw = prCARD8(&pr) % 8;
            int klass = 1 + (prCARD8(&pr) & 1);
            // The operands are read before this test, so a refused create consumes as many bytes
            // as an accepted one. A parent equal to id fails here too, since that window does not
            // exist yet.
            if (pr.failed || w || !win(parent) || !width || !height) break;
            if (win(parent)->drawable.klass == 2) klass = 2;  // as the server allows
            WindowRec *c = CreateWindow(id, parent, x, y, width, height, bw, 0, klass);
            if (c) c->eventMask = 0x8000;
            break;
        }
        case 1:
            if (w) MapWindow(w);
            break;
        case 2:
            if (w) UnmapWindow(w, 0);
            break;
        case 3:
            MapSubwindows(w ? w : root);
            break;
        case 4:
            UnmapSubwindows(w ? w : root);
            break;
        case 5: {  // configure, any mask and values
            uint32_t mask = prCARD8(&pr);
            int x = prINT16(&pr), y = prINT16(&pr);
            unsigned width = prCARD16(&pr), height = prCARD16(&pr), bw = prCARD8(&pr) % 8;
            // The range 0 to 11 includes 0, an id no window here has, and the window itself.
            uint32_t sibling = prCARD8(&pr) % 12;
            int mode = prCARD8(&pr) % 6;
            if (!pr.failed) ConfigureWindow(w ? id : 1, mask, x, y, width, height, bw, sibling, mode);
            break;
        }
        case 6: {  // reparent, cycles included
            // The new parent may be w itself or one of its descendants.
            WindowRec *p = win(1 + prCARD8(&pr) % 11);
            int x = prINT16(&pr), y = prINT16(&pr);
            // an InputOutput window under an InputOnly one is refused by the server
            if (!pr.failed && w && p && !(w->drawable.klass == 1 && p->drawable.klass == 2)) ReparentWindow(w, p, x, y);
            break;
        }
        case 7: {  // a bounding shape of one box, or none
            BoxRec b;
            b.x1 = (int16_t)(prCARD8(&pr) - 64);
            b.y1 = (int16_t)(prCARD8(&pr) - 64);
            b.x2 = (int16_t)(b.x1 + prCARD8(&pr));
            b.y2 = (int16_t)(b.y1 + prCARD8(&pr));
            if (pr.failed || !w || !MakeWindowOptional(w)) break;
            // The window owns its shape region, so the old one is freed before the pointer is
            // replaced.
            if (w->optional->boundingShape) miRegionDestroy(w->optional->boundingShape);
            // Zero width or height removes the shape: bytes 64, 64, 0, 10 give x from 0 to 0,
            // hence null.
            w->optional->boundingShape = b.x1 < b.x2 && b.y1 < b.y2 ? miRegionCreate(&b, 0) : nullptr;
            w->drawable.pScreen->SetShape(w);
            break;
        }
        case 8:
            if (w) FreeResource(id, 0);
            break;
        case 9: {
            // One byte yields two values from 0 to 10: 0xA3 is 163, giving bit gravity 9 and
            // window gravity 10.
            int g = prCARD8(&pr);
            if (w && !pr.failed) {
                winSetFlag(w, WF_BIT_GRAVITY, g % 11);
                winSetFlag(w, WF_WIN_GRAVITY, (g >> 4) % 11);
            }
            break;
        }
        case 10: {  // backing-store hint and save-under
            int v = prCARD8(&pr);
            if (!w || pr.failed) break;
            winSetFlag(w, WF_BACKING_STORE, v % 3);
            winSetFlag(w, WF_GL_WINDOW, (v >> 2) & 1);
            winSetFlag(w, WF_BACKGROUND_STATE, (v >> 3) & 3);
            // Called after the flags are set, as it receives only the window and a mask, not the
            // new values.
            w->drawable.pScreen->ChangeWindowAttributes(w, 0x40);
            break;
        }
        case 11: {  // an Expose series from the local server
            uint32_t seq = prCARD16(&pr);
            if (!w || pr.failed) break;
            xio->last_event_seq = (int)seq;
            BoxRec b = {0, 0, (int16_t)w->drawable.width, (int16_t)w->drawable.height};
            RegionRec r;
            miRegionInit(&r, &b, 1);
            subtractAlreadyExposedRegion(w, &r, seq);
            // The subtraction edits r in place, and the result must still be a well-formed region.
            if (!miRegionValid(&r)) fail("subtracted region", step, op);
            miRegionUninit(&r);
            break;
        }
        case 12:
            if (w) w->eventMask ^= 0x8000;
            break;
        }
        // Checking after each step, even one that did nothing, ties a fault to the operation that
        // caused it.
        std::string fault = wintree_check::check(root, full);
        if (!fault.empty()) fail(fault, step, op);
    }
    // Windows are freed while xio is still set, since their teardown may write to the connection.
    FreeAllResources();
    free(xio->priv);
    xio->priv = nullptr;
    sioClose(&xio->sio);
    // Cleared so that nothing reaches the closed record through the global.
    xio = nullptr;
    ampEnd();
    return 0;
}
