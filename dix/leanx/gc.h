// Graphics contexts and pixmaps of the session: their records in the resource database,
// the LeanX GC value list and pixel conversion, and the uniform destroy requests of every
// resource kind. Engine thread only.
#ifndef TVMXC_DIX_LEANX_GC_H
#define TVMXC_DIX_LEANX_GC_H

#include <stdint.h>

struct DrawableRec;

// Registered as RT_GC; the core GC state as the proxy set it.
struct GCRec {
    uint32_t id;     // LeanX id
    uint32_t local;  // local X id
    uint32_t mask;   // LeanX value mask of the last creation or change
    uint8_t depth;   // as given at creation (24 stands for the host depth)
    uint8_t function;
    uint16_t lineWidth;
    uint16_t dashOffset;
    uint16_t numDashes, dashCapacity;
    uint8_t *dash;
    uint8_t styles;  // line style bits 0-1, cap 2-3, join 4-5, fill style 6-7
    uint8_t flags;   // GC_FILL_RULE, GC_ARC_MODE, GC_SUBWINDOW_MODE, GC_EXPOSURES
    uint32_t planeMask, fgPixel, bgPixel;  // converted pixels
    uint32_t tile, stipple, font;  // LeanX ids
    int32_t tsOriginX, tsOriginY, clipOriginX, clipOriginY;
    uint32_t clipMask;  // LeanX id
};

// Error results of the display handlers beyond those of the dispatch.
enum { LXR_BAD_WINDOW = 3, LXR_BAD_PIXMAP = 4, LXR_BAD_CURSOR = 6, LXR_BAD_FONT = 7,
       LXR_BAD_MATCH = 8, LXR_BAD_DRAWABLE = 9, LXR_BAD_COLOR = 12, LXR_BAD_GC = 13 };

enum { GC_FILL_RULE = 0x1, GC_ARC_MODE = 0x2, GC_SUBWINDOW_MODE = 0x4, GC_EXPOSURES = 0x8,
       GC_CLIP_RECTS = 0x10 };  // clip rectangles are set

// LeanX value-mask bits with a meaning beyond one value.
enum : uint32_t {
    LXGC_DASH_OFFSET = 0x100000u,
    LXGC_DASH_LIST = 0x200000u,
    LXGC_CORE = 0x7FFFFFu,  // bits 0-22: the X11 GC components
    LXGC_CLIP_RECTS = 0x80000000u,
};

// The local depth that LeanX depth 24 stands for: LeanXHostDepth once negotiated, else the
// depth the colour offsets were prepared for, else the local default depth.
int lxHostDepth(void);
// LeanX depth -> local depth: 24 becomes the host depth; anything outside 1-32 gives 0.
int lxLocalDepth(int depth);
// A 4-byte LeanX pixel (red, green, blue, spare) -> local pixel for a local depth.
uint32_t lxConvertPixel(int depth, const uint8_t *pixel);

// Records and their delete functions (installed by lxRegisterDrawTypes).
GCRec *CreateGC(uint32_t id);
uint32_t FreeGC(void *gc, uint32_t id);
// id 0 gives an internal id and no resource node. NULL when the registration fails, or when
// the live pixmaps would hold more than LX_PIXMAP_BUDGET bytes of pixels in the local server.
DrawableRec *CreatePixmap(uint32_t id, int width, int height, int depth);
#define LX_PIXMAP_BUDGET ((uint64_t)1 << 30)
uint32_t FreePixmap(void *pixmap, uint32_t id);
// The delete functions of pixmaps, GCs, cursors, colormaps and colormap entries.
void lxRegisterDrawTypes(void);

int lxCreateGC(const uint8_t *p, int n);
int lxChangeGC(const uint8_t *p, int n);
int lxDestroyDrawable(const uint8_t *p, int n);
int lxDestroyGC(const uint8_t *p, int n);
int lxFreeCursor(const uint8_t *p, int n);
int lxDestroyColormap(const uint8_t *p, int n);
int lxDestroyFont(const uint8_t *p, int n);

#endif
