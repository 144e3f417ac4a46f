// The window tree's links to the modules it calls.
#include "dix/winlinks.h"

#include "dix/qrnreq.h"
#include "dix/resource.h"
#include "dix/window.h"
#include "dix/display.h"
#include "dix/sessionconfig.h"

namespace {

// The resource database calls its delete functions with the id as well.
uint32_t deleteWindowResource(void *value, uint32_t) { return DeleteWindow(value); }

XioRec *hostx() { return xio; }
SioContext *engineContext() { return xdt.context; }
int engineDisplayMode() { return xdt.display_mode; }
int earlyExpose() { return XDESKSETget()->EarlyExpose; }
long pixmapAllocationLimit() { return XDESKSETget()->PixmapAllocationLimit; }
int fullScreen() { return XDESKSETget()->FullScreen; }

// values holds one word per bit of mask, in bit order.
int changeAttributes(uint32_t local, uint32_t mask, const uint32_t *values) {
    return xChangeWindowAttributes(local, mask, values, __builtin_popcount(mask));
}

}  // namespace

void dixLinkModules(void) {
    dixLinks = DixLinks();
    dixLinks.LookupIDByType = LookupIDByType;
    dixLinks.AddResource = AddResource;
    dixLinks.FreeResource = FreeResource;
    dixLinks.remove_mapper = _remove_mapper;
    dixLinks.hostx = hostx;
    dixLinks.sioContext = engineContext;
    dixLinks.displayMode = engineDisplayMode;
    dixLinks.earlyExpose = earlyExpose;
    dixLinks.pixmapAllocationLimit = pixmapAllocationLimit;
    dixLinks.fullScreen = fullScreen;
    dixLinks.qrnDestroyWindow = qrnDestroyWindow;
    dixLinks.xChangeWindowAttributes = changeAttributes;
    dixLinks.qrnToplevel = qrnToplevel;
    // setProperty, UnmapWindow and sbCleanup stay empty until their owners exist
    DeleteFuncs[RT_WINDOW & RC_TYPEMASK] = deleteWindowResource;
}
