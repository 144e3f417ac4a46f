// The one screen and its 32 window procedures: the full clip-and-exposure set or
// the light set that keeps only positions, sizes and stacking.
#ifndef TVMXC_DIX_SCREEN_H
#define TVMXC_DIX_SCREEN_H

#include <stdint.h>

#include "mi/region.h"

struct WindowRec;
struct DrawableRec;
typedef WindowRec *WindowPtr;

// The second clip set of a window, attached by slot 0.
struct WindowPrivateRec {
    // Both regions are initialised in createWindow and must be uninitialised before the record is
    // freed, as destroyWindow does.
    RegionRec exposeClipList;
    RegionRec exposeBorderClip;
    uint8_t flags;  // low two bits: stacking visibility (3 not viewable)
};

// Filled by qrnCreateScreen from one of two sets, so code that calls through these slots need not
// know which mode is active. The record starts zeroed, and a slot outside the chosen set may be
// null.
struct ScreenRec {
    int (*CreateWindow)(WindowPtr w);
    int (*DestroyWindow)(WindowPtr w);
    int (*PositionWindow)(WindowPtr w, int x, int y);
    int (*ChangeWindowAttributes)(WindowPtr w, uint32_t mask);
    int (*RealizeWindow)(WindowPtr w);
    int (*UnrealizeWindow)(WindowPtr w);
    // The light set returns 1 here without computing any clips.
    int (*ValidateTree)(WindowPtr parent, WindowPtr child, int kind);
    void (*PostValidateTree)(WindowPtr parent, WindowPtr child, int kind);
    void (*WindowExposures)(WindowPtr w, RegionPtr region, RegionPtr other);
    void (*PaintWindowBackground)(WindowPtr w, RegionPtr region, int what);
    void (*PaintWindowBorder)(WindowPtr w, RegionPtr region, int what);
    void (*CopyWindow)(WindowPtr w, uint32_t oldOrigin, RegionPtr region);
    void (*ClipNotify)(WindowPtr w, int dx, int dy);
    void (*RestackWindow)(WindowPtr w, WindowPtr oldNext);
    void (*SaveDoomedAreas)(WindowPtr w, RegionPtr region, int dx, int dy);
    RegionPtr (*RestoreAreas)(WindowPtr w, RegionPtr region);
    void (*ExposeCopy)(WindowPtr src, DrawableRec *dst, void *gc, RegionPtr region, int x, int y, uint32_t plane);
    RegionPtr (*TranslateBackingStore)(WindowPtr w, int dx, int dy, RegionPtr oldClip, int oldx, int oldy);
    RegionPtr (*ClearBackingStore)(WindowPtr w, int x, int y, int width, int height, int exposures);
    // CreateScreens releases this with free, so it must be null or come from the malloc family.
    uintptr_t *privates;
    void (*MarkWindow)(WindowPtr w);
    // Returns 0 in the light set, where layer is still set to w if the caller passes it.
    int (*MarkOverlappedWindows)(WindowPtr w, WindowPtr first, WindowPtr *layer);
    // Nonzero tells the caller that a window lost its save-under state and that
    // PostChangeSaveUnder has work to do.
    int (*ChangeSaveUnder)(WindowPtr w, WindowPtr first);
    void (*PostChangeSaveUnder)(WindowPtr w, WindowPtr first);
    void (*MoveWindow)(WindowPtr w, int x, int y, WindowPtr next, int kind);
    void (*ResizeWindow)(WindowPtr w, int x, int y, unsigned width, unsigned height, WindowPtr next);
    WindowPtr (*GetLayerWindow)(WindowPtr w);
    void (*HandleExposures)(WindowPtr w);
    void (*ReparentWindow)(WindowPtr w, WindowPtr oldParent);
    void (*SetShape)(WindowPtr w);
    void (*ChangeBorderWidth)(WindowPtr w, unsigned width);
    void (*MarkUnrealizedWindow)(WindowPtr w, WindowPtr start, int fromConfigure);
};
typedef ScreenRec *ScreenPtr;

struct ScreenInfo {
    // 0 or 1 when screens are made through CreateScreens, which resets it first.
    int numScreens;
    ScreenPtr screens[1];
};

extern ScreenInfo screenInfo;
extern int bEarlyExpose;
// Taken from PixmapAllocationLimit each time a screen is created.
extern long dPixAllocLimit;
extern int deltaSaveUndersViewable;
extern int numSaveUndersViewable;

// Replaces the current screen, so pointers to the old ScreenRec are invalid afterwards. Returns
// null when memory runs out.
ScreenPtr CreateScreens(void);
ScreenPtr qrnCreateScreen(void);

int miChangeSaveUnder(WindowPtr w, WindowPtr first);
void miPostChangeSaveUnder(WindowPtr w, WindowPtr first);
WindowPtr miGetLayerWindow(WindowPtr w);

#endif
