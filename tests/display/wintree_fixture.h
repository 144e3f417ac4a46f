// A window tree with the real resource database, screen and id mapper, and an
// in-memory sink in place of the local display (the tree's own attribute requests
// go there and advance the connection's serial). Windows are made through the tree.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>

#include "dix/display.h"
#include "dix/expose.h"
#include "dix/mapconfig.h"
#include "dix/resource.h"
#include "dix/screen.h"
#include "dix/sessionconfig.h"
#include "dix/validate.h"
#include "dix/window.h"
#include "dix/winutil.h"
#include "foundation/pack.h"
#include "fuzz/wintree_check.h"
#include "link/xio.h"

namespace wintree_fixture {

inline int sinkSend(SioRec *, const void *, int n) { return n; }
inline int sinkFlush(SioRec *) { return 0; }
inline const unsigned char *noReply(XioRec *, const void *, int) { return nullptr; }

struct Setting {
    int early = 1;
    int reduce = 0;
    int mode = 2;
};

// Brings the tree up with the given switches and a 1000 x 800 root, mapped.
inline WindowRec *up(const Setting &s) {
    setPackSwap(0);
    setUnpackSwap(0);
    if (!xio) {
        xio = xioOpen("hostx", nullptr, nullptr);
        if (!xio || _xioInit(xio) != 1) return nullptr;
        xio->sio.send = sinkSend;
        xio->sio.flush = sinkFlush;
        xio->roundtrip = noReply;
        xio->sio.flags &= (uint8_t)~SIO_CLOSED;
    }
    memset(&xdt, 0, sizeof xdt);
    xdt.display_mode = s.mode;
    XDESKSETget()->FullScreen = 0;
    XDESKSETget()->EarlyExpose = s.early;
    XDESKSETget()->ReduceWinExposure = s.reduce;
    XDESKSETget()->PixmapAllocationLimit = 536870911;
    RESOURCE_ID_MASK = 0x1FFFFF;
    CLIENTOFFSET = 21;
    set_xid_range(0x1FFFFF, 0x400000);
    init_mapper();
    RegisterWindowResourceType();
    bNoFutureExpose = 0;
    deltaSaveUndersViewable = numSaveUndersViewable = 0;
    if (!CreateScreens()) return nullptr;
    WindowRec *root = CreateWindow(1, 0, 0, 0, 1000, 800, 0, 24, 1);
    if (root) MapWindow(root);
    return root;
}

inline void down() {
    FreeAllResources();
    XDESKSETget()->FullScreen = 0;
    XDESKSETget()->ReduceWinExposure = 0;
    XDESKSETget()->EarlyExpose = 1;
    if (xio) {
        free(xio->priv);
        xio->priv = nullptr;
        sioClose(&xio->sio);
        xio = nullptr;
    }
}

inline WindowRec *make(uint32_t id, uint32_t parent, int x, int y, unsigned w, unsigned h, unsigned bw = 0,
                       uint32_t mask = 0x8000) {
    WindowRec *win = CreateWindow(id, parent, x, y, w, h, bw, 0, 1);
    if (win) win->eventMask = mask;
    return win;
}

inline BoxRec box(int x1, int y1, int x2, int y2) { return {(int16_t)x1, (int16_t)y1, (int16_t)x2, (int16_t)y2}; }

// The union of the window's recorded exposures, window coordinates.
inline void recorded(const WindowRec *w, RegionRec *out) {
    miRegionEmpty(out);
    for (const ExposedRec *e = w->exposed; e; e = e->next) miUnion(out, out, (RegionRec *)&e->region);
}

inline void dropRecords(WindowRec *w) {
    while (ExposedRec *e = w->exposed) {
        w->exposed = e->next;
        miRegionUninit(&e->region);
        free(e);
    }
}

inline void dropAllRecords(WindowRec *root) {
    for (WindowRec *w = root; w; w = winutil::nextInSubtree(w, root)) dropRecords(w);
}

}  // namespace wintree_fixture
