// Calls of the window tree and the screen into other modules: the resource database,
// the display state, the session configuration, the host request builders, the property
// bridge, window mapping and the adaptor. dixLinkModules fills the slots whose owners
// exist; an empty slot is skipped (a lookup finds nothing, a setting reads as its
// default). Tests may fill the table with their own calls instead.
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
    void (*FreeResource)(uint32_t id, uint32_t skipType);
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

// Fills dixLinks with the real modules and registers the window type's delete function
// with the resource database. Called when the engine sets up the display core, before
// the screen is created (the screen reads the settings through the table).
void dixLinkModules(void);

#endif
