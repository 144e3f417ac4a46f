// Backing-store bookkeeping of the full procedure set: per window, which part is
// held in store and in what state, as regions only (the local server keeps the
// pixels). Also the screen private registry. Engine thread only.
#ifndef TVMXC_DIX_BACKINGSTORE_H
#define TVMXC_DIX_BACKINGSTORE_H

#include "dix/screen.h"

struct BackingStoreRec {
    RegionRec saved;  // window coordinates
    uint8_t accepted;
    uint8_t viewable;
    uint8_t status;  // BsNone .. BsContents
    uint8_t backgroundState;
    uint32_t background;
};
enum { BsNone = 1, BsVirtual = 2, BsVirtualDrawn = 3, BsRefused = 4, BsContents = 5 };

extern int screenPrivateCount;
int AllocateScreenPrivateIndex(void);
void ResetScreenPrivates(void);
// The backing store's private index (-1 before it is installed).
int miBackingStoreIndex(void);

// Fills slots 14-18 and wraps slots 1 and 3; leaves the screen without backing
// store when its private index or record cannot be had.
void miInitializeBackingStore(ScreenPtr s);
// Releases the screen's wrapper record (the screen is being freed).
void miFreeBackingStore(ScreenPtr s);
void miBSAllocate(WindowPtr w);
void miBSFree(WindowPtr w);
RegionPtr miBSGetSavedRegion(WindowPtr w);
void miBSClearBackingRegion(WindowPtr w, RegionPtr region);

// The slot procedures and the wrappers of slots 1 and 3.
void miBSSaveDoomedAreas(WindowPtr w, RegionPtr region, int dx, int dy);
RegionPtr miBSRestoreAreas(WindowPtr w, RegionPtr region);
void miBSExposeCopy(WindowPtr w, DrawableRec *dst, void *gc, RegionPtr region, int x, int y, uint32_t plane);
RegionPtr miBSTranslateBackingStore(WindowPtr w, int dx, int dy, RegionPtr oldClip, int oldx, int oldy);
RegionPtr miBSClearBackingStore(WindowPtr w, int x, int y, int width, int height, int exposures);
int miBSDestroyWindow(WindowPtr w);
int miBSChangeWindowAttributes(WindowPtr w, uint32_t mask);

#endif
