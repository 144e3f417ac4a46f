// Calls of the window tree and the screen into modules that are not part of this
// library yet: the resource database, the display state, the session configuration,
// the host request builders, the property bridge, window mapping and the adaptor.
// Each owner fills its slots when it joins; an empty slot is skipped (a lookup
// finds nothing, a setting reads as its default).
#ifndef TVMXC_DIX_WINLINKS_H
#define TVMXC_DIX_WINLINKS_H

#include <stdint.h>

#include "dix/resource.h"  // type codes

struct WindowRec;
struct XioRec;
struct SioContext;

struct DixLinks {
    // resource database
    void *(*LookupIDByType)(uint32_t id, uint32_t type);
    uint32_t (*AddResource)(uint32_t id, uint32_t type, void *object);  // 0: refused, object released
    int (*FreeResource)(uint32_t id, uint32_t skipType);
    uint32_t (*remove_mapper)(uint32_t localId);
    // display state and engine
    XioRec *(*hostx)(void);
    SioContext *(*sioContext)(void);
    int (*displayMode)(void);
    // session configuration (Xdeskset values)
    int (*earlyExpose)(void);            // "EarlyExpose", default 1
    long (*pixmapAllocationLimit)(void);  // "PixmapAllocationLimit", default 536870911
    int (*fullScreen)(void);             // "FullScreen", default 0
    // host requests for a local window
    int (*qrnDestroyWindow)(uint32_t local);
    int (*xChangeWindowAttributes)(uint32_t local, uint32_t mask, const uint32_t *values);
    uint32_t (*qrnToplevel)(uint32_t local);
    // property bridge: a LeanX property and its data for a local window
    int (*setProperty)(uint32_t local, uint32_t property, const void *data, int length);
    // window mapping and the adaptor
    int (*UnmapWindow)(WindowRec *w, int fromConfigure);
    void (*sbCleanup)(void);
};

extern DixLinks dixLinks;

#endif
