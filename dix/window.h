// The session's window tree: one WindowRec per LeanX window, with geometry,
// stacking, state flags, clip regions, shapes and the window-manager records of
// top-level windows. Engine thread only.
#ifndef TVMXC_DIX_WINDOW_H
#define TVMXC_DIX_WINDOW_H

#include <stdint.h>

#include "dix/display.h"
#include "dix/screen.h"
#include "link/xio.h"
#include "mi/region.h"

struct QHashTable;
struct WindowRec;

struct DrawableRec {
    uint32_t id;     // LeanX id
    uint32_t local;  // local X id
    ScreenRec *pScreen;
    uint8_t type;  // 0 window, 1 pixmap
    uint8_t klass;  // 1 InputOutput, 2 InputOnly
    uint8_t depth;
    uint8_t bitsPerPixel;
    int16_t x, y;  // absolute position of the inside
    uint16_t width, height;
};

struct WindowOptRec {
    uint32_t otherEventMasks;
    RegionPtr boundingShape;  // window-relative
    RegionPtr clipShape;
    RegionPtr inputShape;
};

struct ValidateRec {
    union {
        struct {
            int16_t oldAbsCornerX, oldAbsCornerY;
            RegionPtr borderVisible;
            int resized;
        } before;
        struct {
            RegionRec exposed;
            RegionRec borderExposed;
        } after;
    };
};

struct ExposedRec {
    uint32_t serial;
    RegionRec region;  // window coordinates
    ExposedRec *next;
};

struct WMRec {
    uint32_t frame;
    uint32_t frameExtents[4];  // left, right, top, bottom
    int32_t clientX, clientY;
    uint32_t moveTimer;
    uint32_t aboveSibling;  // the sibling just below, last reported (X11's above-sibling sense)
    uint8_t flags;          // bit 0: override-redirect for the session's own manager; bit 1: extents known
};

// A RENDER picture of the session; the RENDER bridge makes them, the window code drops the
// ones made on a window when it goes (the local server frees them with the window).
// What a picture made on a window was set to, so that a read of the window goes through a
// copy of what it shows with the same attributes.
struct PictureAttrs {
    uint32_t mask;        // ChangePicture bits set (local values below, by bit)
    uint32_t values[13];
    int32_t transform[9];
    uint8_t transformed;
    uint8_t filtered, filterIndex;
    uint8_t *filter;      // the filter's parameters as the proxy sent them
    size_t filterLen;
    uint8_t *clip;        // the clip boxes as the proxy sent them
    size_t clipLen;
};

struct PictureRec {
    uint32_t id;     // LeanX id
    uint32_t local;  // local picture
    uint32_t format;  // local PICTFORMAT, 0 for solid fills and gradients
    WindowRec *window;
    int16_t clipX, clipY;  // the last clip origin ChangePicture set
    uint8_t onLocalRoot;  // made on the local root in place of the LeanX root
    uint8_t depth;        // of its format
    PictureAttrs *attrs;  // pictures of windows only
    PictureRec *next;  // on the same window
};

// Frees a picture record and what it keeps.
void pictureFree(PictureRec *p);

struct WindowRec {
    DrawableRec drawable;
    WindowRec *parent;
    WindowRec *nextSib;  // just below
    WindowRec *prevSib;  // just above
    WindowRec *firstChild;  // top-most
    WindowRec *lastChild;
    uint16_t borderWidth;
    int16_t originX, originY;
    uint32_t eventMask;
    uint32_t ownEventMask;
    WindowOptRec *optional;
    uint32_t background;
    uint32_t flags;
    uint32_t localWmState;
    uint32_t visual;  // the local visual of a depth-32 window, 0 for the parent's
    WMRec *wm;
    PictureRec *pictures;
    ValidateRec *valdata;
    RegionRec borderClip;
    RegionRec clipList;
    RegionRec winSize;
    RegionRec borderSize;
    void *backStorage;
    ExposedRec *exposed;
    WindowPrivateRec *priv;
};

// State flags: shift and width of each field.
enum WindowFlagField {
    WF_OVERRIDE_REDIRECT,
    WF_MAPPED,
    WF_REALIZED,
    WF_VISIBILITY,
    WF_VIEWABLE,
    WF_BACKING_STORE,
    WF_SAVE_UNDER,
    WF_SAVE_UNDER_IN_EFFECT,
    WF_BACKGROUND_STATE,
    WF_BORDER_IS_PIXEL,
    WF_BIT_GRAVITY,
    WF_WIN_GRAVITY,
    WF_GL_WINDOW,
    WF_TOPLEVEL,
    WF_MAP_PENDING,
    WF_UNMAP_REQUESTED,
    WF_CONFIGURED_MAPPED,
    WF_FIELD_COUNT
};
struct WindowFlagSpec {
    uint8_t shift, width;
};
inline constexpr WindowFlagSpec kWindowFlags[WF_FIELD_COUNT] = {
    {0, 1}, {1, 1}, {2, 1}, {3, 2}, {5, 1}, {6, 2},  // byte 0
    {8, 1}, {9, 1}, {10, 2}, {12, 1}, {13, 4},       // byte 1 (bit gravity runs into byte 2)
    {17, 4}, {21, 1}, {22, 1}, {23, 1},              // byte 2
    {24, 1}, {25, 1},                                // byte 3
};
inline uint32_t winFlag(const WindowRec *w, WindowFlagField f)
{
    return (w->flags >> kWindowFlags[f].shift) & ((1u << kWindowFlags[f].width) - 1);
}
inline void winSetFlag(WindowRec *w, WindowFlagField f, uint32_t value)
{
    uint32_t mask = ((1u << kWindowFlags[f].width) - 1) << kWindowFlags[f].shift;
    w->flags = (w->flags & ~mask) | ((value << kWindowFlags[f].shift) & mask);
}

enum { VisibilityNotViewable = 3 };
enum { BackgroundNone, BackgroundParentRelative, BackgroundPixel, BackgroundPixmap };
enum { ValidateOther, ValidateRestack, ValidateMove, ValidateUnmap, ValidateMap, ValidateRebuild };

extern WindowRec *_rootWindow;
extern QHashTable *_wmWin;

WindowRec *CreateWindow(uint32_t id, uint32_t parentId, int x, int y, unsigned width, unsigned height,
                        unsigned borderWidth, int depth, int klass);
uint32_t DeleteWindow(void *window);
// Makes DeleteWindow the resource database's delete function of RT_WINDOW, so that
// FreeResource and FreeAllResources reach it. The engine calls it at start.
void RegisterWindowResourceType(void);

WindowRec *MoveWindowInStack(WindowRec *w, WindowRec *newNext);
void GravityTranslate(int x, int y, int oldx, int oldy, int dw, int dh, unsigned gravity, int *newx, int *newy);

void ClippedRegionFromBox(WindowRec *parent, RegionPtr region, int x, int y, int w, int h);
void SetWinSize(WindowRec *w);
void SetBorderSize(WindowRec *w);
void ResizeChildrenWinSize(WindowRec *w, int dx, int dy, int dw, int dh);

int MakeWindowOptional(WindowRec *w);
void DisposeWindowOptional(WindowRec *w);
void CheckWindowOptionalNeed(WindowRec *w);
WindowRec *FindWindowWithOptional(WindowRec *w);

enum { WT_STOPWALKING = 0, WT_WALKCHILDREN = 1, WT_DONTWALKCHILDREN = 2, WT_NOMATCH = 3 };
int TraverseTree(WindowRec *w, int (*visit)(WindowRec *, void *), void *data);
int WalkTree(ScreenRec *screen, int (*visit)(WindowRec *, void *), void *data);
void RegisterRealChildHeadProc(WindowRec *(*proc)(WindowRec *));
WindowRec *RealChildHead(WindowRec *w);

void tvmAdjust(WindowRec *w);
int putWMWindow(uint32_t frame, WindowRec *w);
WindowRec *getWMWindow(uint32_t frame);
WindowRec *delWMWindow(uint32_t frame);
void cleanWM(void);

WindowRec *tvmRoot(void);
// The record of a LeanX window or pixmap, NULL for any other id: the drawable class also
// holds the GLX drawables, whose records are bare id pairs without a drawable head.
DrawableRec *lxDrawableRecord(uint32_t id);
uint32_t tvmFakeRoot(void);
// 1 for the local screen's root: outside display mode 2 the LeanX root's local id, and the parent of
// every local application's windows, so the session never draws, grabs or sets anything on it.
// Inline: every drawing request asks it.
static inline int tvmDesktopRoot(uint32_t local) { return local && xio && local == xioRoot(xio, 0); }
int isToplevel(const WindowRec *w);
int isXToplevel(const WindowRec *w);
uint32_t TopWindowID(const WindowRec *w);
uint32_t ClientWinIDFromTopID(uint32_t local);
WindowRec *ClientWinFromTopID(uint32_t local);
int xTranslateCoords(uint32_t src, uint32_t dst, int *x, int *y);
uint32_t xToplevel(WindowRec *w);
int xGeometry(WindowRec *w, int *x, int *y, int *width, int *height, int *border);

void CheckCursorConfinement(void);
void WindowsRestructured(void);

// Window-manager attribute constants the tree sends.
enum : uint32_t {
    TVM_TOPLEVEL_MASK = 0x62007F,
    TVM_ADAPTOR_TOPLEVEL_MASK = 0x20000,
    TVM_ROOT_MASK = 0xE2007F,
};
enum : uint32_t { LX_ATOM_WM_PROTOCOLS = 74, LX_ATOM_WM_DELETE_WINDOW = 75 };

#endif
