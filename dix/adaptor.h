// The adaptor: the host top-level window that holds the session's root in single-window
// mode, its own scroll bars (host child windows 16 pixels thick) and corner square, the
// shell window (unmapped, owner of the selections) and the sharing indicator. Engine thread.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct WindowRec;

enum { SB_HORIZONTAL = 0, SB_VERTICAL = 1 };

struct SbPiece {
    uint32_t window, pixmap;
};

struct ScrollBarRec {
    int32_t orientation;  // 1 vertical, 0 horizontal
    SbPiece trough;
    int32_t minPos, maxPos;
    int32_t track, travel;
    int32_t adaptorDim, sessionDim;
    int32_t dragging, anchor;
    int32_t tx, ty, tw, th;  // trough, relative to the adaptor
    SbPiece thumb;
    int32_t thumbLen, appliedCapLen;
    int32_t pos, lastPos;
    int32_t hx, hy, hw, hh;  // thumb, relative to the trough
    SbPiece cap[2], arrow[2];
    int32_t shown;  // the trough is mapped: the session does not fit along this bar
};

extern ScrollBarRec sbVert, sbHorz;
extern int32_t ConfinedWidth, ConfinedHeight;
extern int sbDepth;

// Shell window: 100x100 at 0,0 of the host root, unmapped; starts the clipboard bridge.
uint32_t qrnShell(int depth);
// The session root exists: its WM_NAME, the adaptor set-up and SIG_ADAPTOR_CONFIGURE.
void qrnShellMap(void);
void qrnShellUnmap(void);
void qrnShellDelete(void);
// The window manager's frame around a top-level window (the shell window, mapped then
// unmapped); 0 x 0 without a shell window.
void measure_shell_frame(int *width, int *height);

int qrnRootAdaptor(void);
uint32_t sbCreateAdaptor(WindowRec *root);
void sbInit(int dontMap);
void sbCleanup(void);
void SetMinSize(int confine);
// While the window manager shows the adaptor full screen its size hints carry no maximum
// (lift 1); lift 0 gives the session's size back as the maximum.
void sbLiftMaxSize(int lift);
uint32_t sbGetAdaptor(void);
uint32_t GetAdaptor(void);
int sbIsAdaptor(uint32_t window);
void sbDestroyNotify(uint32_t window);

// Host events (32-byte X events), 1 when consumed by the bars.
int sbButtonPress(const uint8_t *event);
int sbButtonRelease(const uint8_t *event);
int sbMotionNotify(const uint8_t *event);
// Host ConfigureNotify: 1 when it concerned the adaptor.
int sbResize(const uint8_t *event);
// The session root took a new size (the screen's or the work area's): its host window, the
// adaptor's hints and bars and, in full screen, what covers the screen follow.
void sbRootResized(void);

int sbRatios(int length, ScrollBarRec *bar);
void sbAdjust(int apply);
void sbScrollBy(ScrollBarRec *bar, int delta);
void sbPage(ScrollBarRec *bar, int coordinate);
void sbScroll(ScrollBarRec *bar, int coordinate);
void sbScrollStart(ScrollBarRec *bar, int anchor);
void sbScrollEnd(ScrollBarRec *bar);
int sbProcessWheelButton(const uint8_t *event);
// The root's offset inside the adaptor for the bar's position.
int sbRootOffset(const ScrollBarRec *bar);
// Either bar is shown beside the root (each shows only for a dimension that does not fit).
int sbBarsShown(void);
// Where the root's host window lies inside the adaptor (the bars move it).
void sbRootPlace(int *x, int *y);
void sbSetRootPlace(int x, int y);

// malloc'd copy of the window's WM_NAME when it is format 8 and not empty, else NULL.
char *xioGetWindowName(uint32_t window);
// Host PolySegment: segments as x1, y1, x2, y2 each.
int qrnPolySegment(uint32_t drawable, const int16_t *segments, int count, uint32_t gc);
// Host PutImage of data already in host layout.
int qrnLocalPutimage(uint32_t drawable, int format, uint32_t gc, int depth, int x, int y, int width,
                     int height, const void *data, size_t length);
// Host PutImage of LeanX-layout rows (24-bit: red, green, blue), converted to the host's
// format; -1 and nothing sent when length holds fewer bytes than the image.
int qrnPutimage(uint32_t drawable, int format, uint32_t gc, int depth, int x, int y, int width, int height,
                const void *data, size_t length);
// A built-in image of 0xRRGGBB values put at 0,0 of a depth-24 drawable through qrnPutimage.
int qrnPutPixels(uint32_t drawable, uint32_t gc, int width, int height, const uint32_t *pixels);
// A colour 0xRRGGBB as a pixel of the host's root visual: through its masks, or the screen's
// black or white pixel for a visual without them.
uint32_t sbHostPixel(uint32_t rgb);

// Sharing indicator.
void scCreate(void);
void scShow(void);
void scHide(void);
void scMove(int x, int y);
void scReset(void);
void adjustSCpos(int x, int y);
uint32_t scWindow(void);
