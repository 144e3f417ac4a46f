/*
 * Builds the host window that frames the session (the adaptor), puts the root's host window in it,
 * and draws two scroll bars, a corner and a small indicator with plain X requests. Setup runs from
 * qrnRootAdaptor through sbCreateAdaptor to sbInit, which needs the adaptor and the session size
 * recorded first. Resize events then reach fitBars, which decides on the bars and has sbRatios
 * compute their lengths; button and motion events change a bar's position. Both paths end in
 * sbAdjust, which moves the bar windows and shifts the root. The two ScrollBarRec globals and the
 * s_ variables hold the state, and window ids outlive an adaptor so that the next one reuses them.
 */
#include "dix/adaptor.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "dix/display.h"
#include "dix/enginemsg.h"
#include "dix/fullscreen.h"
#include "dix/image.h"
#include "dix/qrnreq.h"
#include "dix/resource.h"
#include "dix/selection.h"
#include "dix/sessionconfig.h"
#include "dix/upcalls.h"
#include "dix/window.h"
#include "foundation/pack.h"
#include "foundation/trace.h"
#include "link/xio.h"

ScrollBarRec sbVert, sbHorz;
// Work area less the window manager's frame, refreshed by SetMinSize: the largest session that can
// be shown whole in a framed window.
int32_t ConfinedWidth, ConfinedHeight;
// Read again from the connection in sbCreateAdaptor; 24 selects drawn images, any other depth
// plain fills in host pixels.
int sbDepth = 24;

namespace {

enum : uint32_t {
    XA_ATOM = 4,
    XA_STRING = 31,
    XA_WM_NAME = 39,
    XA_WM_NORMAL_HINTS = 40,
    XA_WM_SIZE_HINTS = 41,
    // Button press, button release and pointer motion in X's event mask bits. Owner-grab is not
    // among them, so during a drag X keeps reporting to the piece that was pressed, even with the
    // pointer outside it.
    BAR_EVENTS = 0x4C,
    // Structure and property changes; the structure bit brings the ConfigureNotify and
    // DestroyNotify events that sbResize and sbDestroyNotify read.
    TOP_EVENTS = 0x420000,
    CW_BACK_PIXMAP = 0x1,
    CW_BACK_PIXEL = 0x2,
    CW_BORDER_PIXEL = 0x8,
    CW_EVENT_MASK = 0x800,
};

uint32_t s_adaptor;
// Owned here and released with free(). sbCleanup compares it with the name found on the host to
// decide whether to destroy the adaptor.
char *s_title;
// The shown flags start at 1 because sbInit maps all the adaptor's children in one request; hiding
// what is not needed comes afterwards and acts only on a flag that says shown.
int s_barsShown = 1;
int s_cornerShown = 1;
int s_rootX, s_rootY;  // where the root's host window was last put inside the adaptor
int s_confine;         // the last SetMinSize argument
int s_maxLifted;       // no maximum size while the window manager shows the adaptor full screen
int s_adaptorW, s_adaptorH;  // the adaptor's size the bars were laid out for
int s_barsMade;     // the bar windows exist inside the current adaptor
int s_pixmapsMade;  // the pattern pixmaps exist on the host
int s_idsTaken;     // pixmap ids taken
int s_windowIdsTaken;
uint32_t s_corner;
uint32_t s_shell;
uint32_t s_sc;
int s_scShown = 1;
int s_scOffsetX, s_scOffsetY;
uint32_t s_gc;

void logInfo(const char *format, ...) __attribute__((format(printf, 1, 2)));
void logInfo(const char *format, ...)
{
    char text[512];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    dixGui()->logInfo(text);
}

// Gate for the entry points that send requests: false with no connection and also once the link is
// marked closed, while the xio pointer may still be set.
int usable(void)
{
    return xio && !(xio->sio.flags & SIO_CLOSED);
}

uint32_t rootLocal(void)
{
    return _rootWindow ? _rootWindow->drawable.local : 0;
}

int screenWidth(void)
{
    return xio && xio->info && xio->info->n_screens ? xio->info->screens[0].width : 0;
}

int screenHeight(void)
{
    return xio && xio->info && xio->info->n_screens ? xio->info->screens[0].height : 0;
}

// ---- Built-in images (24-bit host pixels, 4 bytes a pixel) ---------------------------

enum : uint32_t { TROUGH = 0xC9C9C9, TROUGH_EDGE = 0xA8A8A8, THUMB = 0x8E8E8E, THUMB_EDGE = 0x6A6A6A,
                  CAP = 0x5A5A5A, ARROW_BG = 0xB7B7B7, ARROW_FG = 0x303030 };

// Arrow segments: up, down, left, right, two each as x1, y1, x2, y2.
const int16_t kArrowSegments[4][8] = {
    {5, 10, 8, 7, 9, 7, 12, 10},
    {5, 6, 8, 9, 9, 9, 12, 6},
    {9, 5, 6, 8, 6, 9, 9, 12},
    {7, 5, 10, 8, 10, 9, 7, 12},
};

// One strip of 16 values serves both bars: sbInit uploads it as a 16x1 row for the vertical bar
// and as a 1x16 column for the horizontal one, and X tiles the background along the bar. That is
// why the orientation changes nothing here.
void pattern(uint32_t *img, int vertical, uint32_t fill, uint32_t edge)
{
    // 16 pixels across the bar; darker on both edges.
    for (int i = 0; i < 16; i++)
        img[i] = (i == 0 || i == 15) ? edge : fill;
    (void)vertical;
}

// Fills a 16x16 image and walks the two strokes pixel by pixel. For which = 0 the first stroke
// steps (5,10), (6,9), (7,8), (8,7) and the second comes down from (9,7) to (12,10), giving a peak
// that points up.
void arrowImage(uint32_t *img, int which)
{
    for (int i = 0; i < 256; i++)
        img[i] = ARROW_BG;
    const int16_t *s = kArrowSegments[which];
    for (int k = 0; k < 2; k++, s += 4) {
        int x = s[0], y = s[1], x2 = s[2], y2 = s[3];
        int dx = x2 > x ? 1 : x2 < x ? -1 : 0, dy = y2 > y ? 1 : y2 < y ? -1 : 0;
        // The loop ends only on meeting the end point exactly, so a segment must be horizontal,
        // vertical or a true diagonal; with any other slope it would step past the end and never
        // stop.
        for (;;) {
            for (int t = 0; t < 2; t++) {  // two pixels thick along the bar's axis
                int px = which >= 2 ? x + t : x, py = which < 2 ? y + t : y;
                if (px >= 0 && px < 16 && py >= 0 && py < 16)
                    img[py * 16 + px] = ARROW_FG;
            }
            if (x == x2 && y == y2)
                break;
            x += dx;
            y += dy;
        }
    }
}

// The pixmap of one piece: its image on 24-bit hosts, else filled with the piece's colour
// in the host's pixels (arrows: two segments in the arrow colour).
void makePixmap(uint32_t pixmap, int width, int height, const uint32_t *image, int arrow, uint32_t fill)
{
    if (!s_gc)
        s_gc = tvmFakeID();  // one id, the GC made and freed around each pixmap
    uint32_t gc = s_gc;
    qrnCreatePixmap(pixmap, width, height, sbDepth);
    // The pixmap is requested before this test, so its id can still be named as a window
    // background when no GC id was available; it is just left undrawn.
    if (!gc)
        return;
    // The mask 0x4 used with these values is the GC foreground. On 24-bit hosts it does not
    // matter, since the uploaded image covers the whole pixmap.
    uint32_t v[2] = {sbDepth == 24 ? 0 : sbHostPixel(fill), 0};
    qrnCreateGC(gc, pixmap, 0x4, v);
    if (sbDepth == 24) {
        qrnPutPixels(pixmap, gc, width, height, image);
    } else {
        qrnFillRect(pixmap, gc, 0, 0, width, height);
        if (arrow >= 0) {
            v[0] = sbHostPixel(ARROW_FG);
            qrnChangeGC(gc, 0x4, v);
            qrnPolySegment(pixmap, kArrowSegments[arrow], 2, gc);
        }
    }
    qrnFreeGC(gc);
}

// A window with its pattern pixmap as background on 24-bit hosts, else the colour's host pixel;
// pixel ~0: the pixmap on every host (the arrows).
uint32_t newWindow(uint32_t *id, uint32_t parent, int x, int y, int width, int height, uint32_t pixmap,
                   uint32_t color)
{
    // An id is taken once and then kept in the bar record. Any earlier window under that id must
    // therefore be destroyed before this is called again, which sbCleanup sees to.
    if (!*id)
        *id = tvmFakeID();
    uint32_t values[3];
    uint32_t mask;
    int n = 0;
    // X reads the values in the order of the mask bits, so the background, pixmap or pixel, has to
    // precede the event mask.
    if (pixmap && (sbDepth == 24 || color == ~0u)) {
        mask = CW_BACK_PIXMAP | CW_EVENT_MASK;
        values[n++] = pixmap;
    } else {
        mask = CW_BACK_PIXEL | CW_EVENT_MASK;
        values[n++] = sbHostPixel(color);
    }
    values[n++] = BAR_EVENTS;
    // X refuses a window with a zero width or height, and a bar in a tiny adaptor can compute to
    // 0, hence the floor of 1.
    qrnCreateWindow(*id, parent, 0, 0, x, y, width < 1 ? 1 : width, height < 1 ? 1 : height, 0, 1, 0, mask,
                    values);
    return *id;
}

// Finds the bar that owns a host window and sets piece to its index, which matches the P_
// constants below. When nothing matches, piece is left unset, so callers must test the result
// first.
ScrollBarRec *barOf(uint32_t window, int *piece)
{
    // Pieces not yet created have id 0, so without this test a zero window would match one of
    // them.
    if (!window)
        return NULL;
    ScrollBarRec *bars[2] = {&sbVert, &sbHorz};
    for (ScrollBarRec *b : bars) {
        const uint32_t ids[7] = {b->trough.window, b->thumb.window, b->cap[0].window, b->cap[1].window,
                                 b->arrow[0].window, b->arrow[1].window, 0};
        for (int i = 0; i < 6; i++) {
            if (ids[i] == window) {
                *piece = i;
                return b;
            }
        }
    }
    return NULL;
}

enum { P_TROUGH = 0, P_THUMB = 1, P_CAP0 = 2, P_CAP1 = 3, P_ARROW0 = 4, P_ARROW1 = 5 };

// The upper bound is applied last and so wins when sbRatios has set maxPos to -15, below minPos:
// any request then gives -15.
int limit(const ScrollBarRec *b, int pos)
{
    if (pos < b->minPos)
        pos = b->minPos;
    if (pos > b->maxPos)
        pos = b->maxPos;
    return pos;
}

// Common end of the step and page moves. lastPos is recorded even when the limit leaves the bar
// where it was, and only a real change costs requests to the host.
void moveTo(ScrollBarRec *b, int pos)
{
    b->lastPos = b->pos;
    pos = limit(b, pos);
    if (pos != b->lastPos) {
        b->pos = pos;
        sbAdjust(1);
    }
}

// Mask 0xF sends x, y, width and height together. Window 0 is skipped, and sizes are raised to 1
// for the same X rule as at creation.
void configure(uint32_t window, int x, int y, int width, int height)
{
    if (!window)
        return;
    uint32_t v[4] = {(uint32_t)x, (uint32_t)y, (uint32_t)(width < 1 ? 1 : width),
                     (uint32_t)(height < 1 ? 1 : height)};
    qrnConfigureWindow(window, 0xF, v);
}

void setName(uint32_t window, const char *name)
{
    qrnChangeProperty(window, 0, XA_WM_NAME, XA_STRING, 8, name ? name : "", name ? strlen(name) : 0);
}

// Releases the host pixmaps but keeps their ids for the next sbInit. The flag makes a second call
// harmless and must be cleared here, or ids no longer in use on the host would be freed again.
void freePixmaps(void)
{
    if (!s_pixmapsMade)
        return;
    ScrollBarRec *bars[2] = {&sbVert, &sbHorz};
    for (ScrollBarRec *b : bars) {
        qrnFreePixmap(b->trough.pixmap);
        qrnFreePixmap(b->thumb.pixmap);
        for (int i = 0; i < 2; i++) {
            qrnFreePixmap(b->cap[i].pixmap);
            qrnFreePixmap(b->arrow[i].pixmap);
        }
    }
    s_pixmapsMade = 0;
}

// Signed, because during a drag the pointer can lie above or left of the piece and its coordinate
// is then negative.
int16_t ev16(const uint8_t *e, int at)
{
    return (int16_t)getCARD16(e + at);
}

// ---- Shell window -------------------------------------------------------------------------

// A new X connection (an engine start clears the display state): the ids of the old one
// mean nothing there.
void forgetConnection(void)
{
    // qrnShell stores the shell id in xdt as well, so the two agree for as long as the display
    // state has not been cleared since; only then are the ids kept.
    if (s_shell && xdt.shell_window == s_shell)
        return;
    s_adaptor = s_shell = s_corner = s_sc = s_gc = 0;
    s_barsMade = s_pixmapsMade = s_idsTaken = s_windowIdsTaken = 0;
    s_barsShown = s_cornerShown = s_scShown = 1;
    s_rootX = s_rootY = s_maxLifted = 0;
    s_adaptorW = s_adaptorH = 0;
    // Zeroing the records drops their window and pixmap ids too, so newWindow and sbInit take
    // fresh ones on the new connection.
    memset(&sbVert, 0, sizeof sbVert);
    memset(&sbHorz, 0, sizeof sbHorz);
    sbVert.shown = sbHorz.shown = 1;
    fsForgetConnection();
}

}  // namespace

// Makes the unmapped 100x100 shell window again, under its old id when the connection is the same,
// and returns that id. The result is 0 when the link is unusable or no id could be had.
uint32_t qrnShell(int depth)
{
    if (!usable())
        return 0;
    forgetConnection();
    if (s_shell)
        qrnDestroyWindow(s_shell);
    else
        s_shell = tvmFakeID();
    if (!s_shell)
        return 0;
    uint32_t mask = TOP_EVENTS;
    qrnCreateWindow(s_shell, xioRoot(xio, 0), 0, depth, 0, 0, 100, 100, 0, 1, 0, CW_EVENT_MASK, &mask);
    xdt.shell_window = s_shell;
    initLxSelection("PRIMARY");
    return s_shell;
}

// Entry point that brings the session up on the host: it names the root's window, builds the
// adaptor around it and then signals the session's size to the engine.
void qrnShellMap(void)
{
    if (!s_shell || !_rootWindow || !usable())
        return;
    setName(rootLocal(), xdt.desktop_title);
    qrnRootAdaptor();
    dixEngine()->raiseSignal(SIG_ADAPTOR_CONFIGURE, _rootWindow->drawable.width, _rootWindow->drawable.height,
                             0, 0, 0, 0);
}

void qrnShellUnmap(void)
{
    if (s_shell && usable())
        qrnUnmapWindow(s_shell);
}

void qrnShellDelete(void) {}

// Maps the shell briefly and takes the frame as the difference between its size and its top-level
// ancestor's: a 100x100 shell inside a 110x130 frame gives 10 and 30. Both results stay 0 when the
// geometry cannot be read or the ancestor is smaller.
void measure_shell_frame(int *width, int *height)
{
    *width = *height = 0;
    if (!s_shell || !usable())
        return;
    qrnMapWindow(s_shell);
    // A window manager maps it once it has framed it; bounded so that one that never does
    // cannot hold the engine.
    for (int i = 0; i < 500 && usable() && !qrnIsMapped(s_shell); i++)
        usleep(10000);
    int w = 0, h = 0, tw = 0, th = 0;
    uint32_t top = qrnToplevel(s_shell);
    if (top && qrnGetGeometry(s_shell, NULL, NULL, &w, &h, NULL) &&
        qrnGetGeometry(top, NULL, NULL, &tw, &th, NULL) && tw >= w && th >= h) {
        *width = tw - w;
        *height = th - h;
    }
    qrnUnmapWindow(s_shell);
}

// ---- Adaptor ------------------------------------------------------------------------------

int qrnRootAdaptor(void)
{
    if (!_rootWindow)
        return 0;
    // A new root starts outside full screen; only the single-window presentation enters it.
    bInFullScreen = 0;
    if (xdt.display_mode != 2 || !usable())
        return 1;
    int fullScreen = XDESKSETget()->FullScreen != 0;
    int overrideRedirect = fsUseOverrideRedirect();
    uint32_t root = rootLocal();
    // In full screen the root's host window covers the screen and the whole session.
    int rootW = _rootWindow->drawable.width > screenWidth() ? _rootWindow->drawable.width : screenWidth();
    int rootH = _rootWindow->drawable.height > screenHeight() ? _rootWindow->drawable.height : screenHeight();
    // Beyond the session the root's window holds no session window: its own background
    // paints that part on exposure, not what was there before.
    int beyond = fullScreen && (rootW > _rootWindow->drawable.width || rootH > _rootWindow->drawable.height);
    uint32_t adaptor = sbCreateAdaptor(_rootWindow);
    if (adaptor && beyond) {
        uint32_t black = xio->info && xio->info->n_screens ? xio->info->screens[0].black_pixel : 0;
        xChangeWindowAttributes(root, 0x2, &black, 1);
    }
    if (adaptor) {
        set_NET_WM_ICON_property(adaptor);
        if (!overrideRedirect) {
            // The root must move in before sbInit creates the bars: X stacks a new or reparented
            // window above its siblings, so the later bars lie over the root and stay visible.
            qrnReparentWindow(root, adaptor, 0, 0);
            if (fullScreen) {
                fullscreenAdator = adaptor;
                qrnResizeWindow(root, rootW, rootH);
                CreateUnFullscreenWindow();
            }
        } else if (!fullScreen) {
            qrnReparentWindow(root, adaptor, 0, 0);
        } else {
            fullscreenAdator = adaptor;
            qrnUnmapWindow(adaptor);
            qrnResizeWindow(root, rootW, rootH);
            bInFullScreen = 1;
            CreateUnFullscreenWindow();
        }
        // Matches the 0, 0 used in the reparenting, so that scMove starts from the right offset.
        s_rootX = s_rootY = 0;
        sbInit(overrideRedirect && fullScreen);
    }
    if (!fullScreen) {
        qrnMapWindow(root);
        tvm_set_focus();
    } else {
        monitor_xdmcp_window();
        if (!overrideRedirect)
            ToggleFullScreen(1);
    }
    if (xio->sio.flush)
        xio->sio.flush(&xio->sio);
    return 1;
}

// Replaces any earlier adaptor with a new unmapped window of the session's size and returns its
// id, or 0 on failure. The old one is cleaned up first in either case, since its bars hold the ids
// to be reused. The bars themselves are made later by sbInit.
uint32_t sbCreateAdaptor(WindowRec *root)
{
    sbCleanup();
    if (!root || !usable())
        return 0;
    sbVert.sessionDim = root->drawable.height;
    sbHorz.sessionDim = root->drawable.width;
    sbDepth = xioDefaultDepth(xio, 0);
    free(s_title);
    s_title = dixEngine()->desktopTitle();
    uint32_t id = tvmFakeID();
    if (!id)
        return 0;
    int x = 0, y = 0;
    // Starts at the first work area's corner, so that panels along the screen's edges do not cover
    // it.
    if (xdt.workarea_count > 0) {
        x = xdt.workareas[0].x;
        y = xdt.workareas[0].y;
    }
    uint32_t mask = TOP_EVENTS;
    qrnCreateWindow(id, xioRoot(xio, 0), 0, 0, x, y, root->drawable.width, root->drawable.height, 0, 1, 0,
                    CW_EVENT_MASK, &mask);
    s_adaptor = id;
    logInfo("Create Adaptor %x\n", id);
    setName(id, s_title);
    s_maxLifted = 0;
    // Has to follow the assignments of s_adaptor and of both session sizes, because the hints are
    // built from them.
    SetMinSize(1);
    // With this protocol announced, the window manager sends a message when the user closes the
    // window instead of cutting the connection.
    uint32_t protocols[1] = {xioInternAtom(xio, "WM_DELETE_WINDOW", 0)};
    qrnChangeProperty(id, 0, xioInternAtom(xio, "WM_PROTOCOLS", 0), XA_ATOM, 32, protocols, 4);
    scReset();
    return id;
}

// Publishes the size hints. The maximum is the session; the minimum equals it too when the session
// fits and confine is set, so the window keeps one size. With a 1920x1040 work area and a 10x30
// frame the limit is 1910x1010: a 1280x1024 session is too tall, so its minimum drops to 120x120
// and the bars come into play.
void SetMinSize(int confine)
{
    s_confine = confine;
    if (!s_adaptor || !usable())
        return;
    int aw = xdt.workarea_count > 0 ? xdt.workareas[0].width : screenWidth();
    int ah = xdt.workarea_count > 0 ? xdt.workareas[0].height : screenHeight();
    ConfinedWidth = aw - g_frame_width;
    ConfinedHeight = ah - g_frame_height;
    int sw = sbHorz.sessionDim, sh = sbVert.sessionDim;
    uint32_t h[18] = {0};
    // The two flag words differ only in the maximum-size bit. With it cleared, a window manager
    // disregards the maximum in h[7] and h[8], though both are still filled in.
    h[0] = s_maxLifted ? 0x1C : 0x3C;
    if (confine && sw <= ConfinedWidth && sh <= ConfinedHeight) {
        h[5] = (uint32_t)sw;
        h[6] = (uint32_t)sh;
    } else {
        h[5] = h[6] = 120;
    }
    h[7] = (uint32_t)sw;
    h[8] = (uint32_t)sh;
    h[15] = (uint32_t)sw;
    h[16] = (uint32_t)sh;
    qrnChangeProperty(s_adaptor, 0, XA_WM_NORMAL_HINTS, XA_WM_SIZE_HINTS, 32, h, sizeof h);
}

// Rewrites the hints with the last confine argument, so callers can lift or restore the maximum
// without knowing the minimum in force.
void sbLiftMaxSize(int lift)
{
    s_maxLifted = lift != 0;
    SetMinSize(s_confine);
}

static void fitBars(int width, int height);

// Builds the bars, corner and indicator inside the current adaptor. With dontMap the adaptor stays
// unmapped, although its children are mapped and ready. It expects sbCleanup to have run since the
// last adaptor, because the window ids are used again.
void sbInit(int dontMap)
{
    if (!s_adaptor || !usable())
        return;
    scCreate();
    freePixmaps();  // left by an adaptor destroyed elsewhere
    ScrollBarRec *bars[2] = {&sbVert, &sbHorz};
    if (!s_idsTaken) {
        for (ScrollBarRec *b : bars) {
            b->trough.pixmap = tvmFakeID();
            b->thumb.pixmap = tvmFakeID();
            for (int i = 0; i < 2; i++) {
                b->cap[i].pixmap = tvmFakeID();
                b->arrow[i].pixmap = tvmFakeID();
            }
        }
        s_idsTaken = 1;
    }
    for (int v = 0; v < 2; v++) {
        ScrollBarRec *b = bars[v];
        b->orientation = v == 0 ? SB_VERTICAL : SB_HORIZONTAL;
        b->pos = b->lastPos = 15;
        b->minPos = 15;
        b->dragging = 0;
        b->appliedCapLen = 0;
        b->adaptorDim = 0;
        b->shown = 1;
    }
    sbRatios(sbVert.sessionDim, &sbVert);
    sbRatios(sbHorz.sessionDim, &sbHorz);
    // Only computes the rectangles; there are no windows to move yet, and the creation calls below
    // read the results.
    sbAdjust(0);
    uint32_t img[256];
    for (ScrollBarRec *b : bars) {
        int vert = b->orientation == SB_VERTICAL;
        // trough
        pattern(img, vert, TROUGH, TROUGH_EDGE);
        makePixmap(b->trough.pixmap, vert ? 16 : 1, vert ? 1 : 16, img, -1, TROUGH);
        newWindow(&b->trough.window, s_adaptor, b->tx, b->ty, b->tw, b->th, b->trough.pixmap, TROUGH);
        // thumb and its end caps
        pattern(img, vert, THUMB, THUMB_EDGE);
        makePixmap(b->thumb.pixmap, vert ? 16 : 1, vert ? 1 : 16, img, -1, THUMB);
        newWindow(&b->thumb.window, b->trough.window, b->hx, b->hy, b->hw, b->hh, b->thumb.pixmap, THUMB);
        for (int i = 0; i < 32; i++)
            img[i] = CAP;
        for (int c = 0; c < 2; c++) {
            int off = c ? b->thumbLen - 2 : 0;
            makePixmap(b->cap[c].pixmap, vert ? 16 : 2, vert ? 2 : 16, img, -1, CAP);
            newWindow(&b->cap[c].window, b->thumb.window, vert ? 0 : off, vert ? off : 0, vert ? 16 : 2,
                      vert ? 2 : 16, b->cap[c].pixmap, CAP);
        }
        // The caps were just created at this length, so sbAdjust needs to move the far cap only
        // after the thumb changes again.
        b->appliedCapLen = b->thumbLen;
        // arrows: up/down for the vertical bar, left/right for the horizontal one
        for (int a = 0; a < 2; a++) {
            int which = vert ? a : 2 + a;
            int off = a ? b->track - 16 : 0;
            arrowImage(img, which);
            makePixmap(b->arrow[a].pixmap, 16, 16, img, which, ARROW_BG);
            newWindow(&b->arrow[a].window, b->trough.window, vert ? 0 : off, vert ? off : 0, 16, 16,
                      b->arrow[a].pixmap, ~0u);
        }
        qrnMapSubwindows(b->thumb.window);
        qrnMapSubwindows(b->trough.window);
    }
    s_pixmapsMade = 1;
    if (!s_corner)
        s_corner = tvmFakeID();
    uint32_t values[2] = {sbHostPixel(ARROW_BG), BAR_EVENTS};
    qrnCreateWindow(s_corner, s_adaptor, 0, 0, sbVert.tx, sbHorz.ty, 16, 16, 0, 1, 0, CW_BACK_PIXEL | CW_EVENT_MASK,
                    values);
    s_windowIdsTaken = 1;
    s_barsMade = 1;
    s_barsShown = s_cornerShown = 1;
    // Maps the indicator as well, which is why scHide comes at the end.
    qrnMapSubwindows(s_adaptor);
    // Made the session's size: no bar until the adaptor is smaller (a manager may never resize it).
    fitBars(sbHorz.sessionDim, sbVert.sessionDim);
    if (!dontMap)
        qrnMapWindow(s_adaptor);
    scHide();
}

// Ends the current adaptor on the host and resets the state tied to it. The corner, bar window and
// pixmap ids are kept for the next sbInit, while the indicator gets a new id each time.
void sbCleanup(void)
{
    if (!s_adaptor)
        return;
    if (usable()) {
        char *name = xioGetWindowName(s_adaptor);
        // The adaptor is the client's own window: without a remembered title, or with an empty
        // name, it is destroyed too, or its bars would keep the ids the next bars reuse.
        if (!s_title || !*s_title || !name || strcmp(name, s_title) == 0) {
            // X destroys subwindows along with their parent, so the bars, corner and indicator go
            // too, as does the root's window if it is still inside.
            qrnDestroyWindow(s_adaptor);
        } else {
            logInfo("Destroy NOT %x %s\n", s_adaptor, name);
            ScrollBarRec *bars[2] = {&sbVert, &sbHorz};
            // The adaptor itself is left alone here, so its pieces are removed one by one;
            // destroying a trough also takes the thumb, caps and arrows nested in it.
            for (ScrollBarRec *b : bars)
                if (s_barsMade && b->trough.window)
                    qrnDestroyWindow(b->trough.window);
            if (s_barsMade && s_corner)
                qrnDestroyWindow(s_corner);
            if (s_sc)
                qrnDestroyWindow(s_sc);
        }
        free(name);
        freePixmaps();
    }
    s_pixmapsMade = 0;
    s_barsMade = 0;
    s_adaptor = 0;
    s_sc = 0;
    s_barsShown = 1;
    if (fullscreenAdator)
        fullscreenAdator = 0;
}

uint32_t sbGetAdaptor(void)
{
    return s_adaptor;
}

uint32_t GetAdaptor(void)
{
    return s_adaptor;
}

// The first test keeps a zero window from matching while there is no adaptor.
int sbIsAdaptor(uint32_t window)
{
    return s_adaptor && window == s_adaptor;
}

// The host has already destroyed the window, so only the state is cleared and nothing is sent. The
// adaptor's destruction by sbCleanup passes through here without effect, as s_adaptor has changed
// by then.
void sbDestroyNotify(uint32_t window)
{
    if (!sbIsAdaptor(window))
        return;
    logInfo("sbDestroyNotify %x \n", window);
    // Its children went with it: the pixmaps stay until the next cleanup frees them.
    s_adaptor = 0;
    s_barsMade = 0;
    s_sc = 0;
    s_barsShown = 1;
    if (fullscreenAdator == window)
        fullscreenAdator = 0;
}

// ---- Geometry -----------------------------------------------------------------------------

static ScrollBarRec *otherBar(const ScrollBarRec *b)
{
    return b == &sbVert ? &sbHorz : &sbVert;
}

// Computes track, thumb and position range for a length in pixels; 1 means they were recomputed.
// Length 800, session 1000 and the other bar shown give a track of 784, a thumb of 784*784/1000 -
// 30 = 584, a travel of 170 and positions 15 to 185.
int sbRatios(int length, ScrollBarRec *b)
{
    // An unchanged length skips the work, so when the session size or the other bar changes,
    // callers set adaptorDim to 0 first to force it.
    if (length == b->adaptorDim)
        return 0;
    b->adaptorDim = length;
    // The other bar, when shown, takes 16 pixels of this one's length (the corner).
    b->track = length - (otherBar(b)->shown ? 16 : 0);
    if (b->track < 0)
        b->track = 0;
    // A session dimension below 1 counts as 1: no division by zero from a peer's size.
    long long session = b->sessionDim < 1 ? 1 : b->sessionDim;
    // The 30 is the room for the two arrow ends, 15 each, also taken from the travel. The mask
    // rounds down to an even length, and 64-bit arithmetic keeps the square from overflowing.
    long long thumb = (((long long)b->track * b->track) / session - 30) & ~1LL;
    if (thumb < 14)
        thumb = 14;
    if (thumb > b->track)  // never longer than its track
        thumb = b->track;
    b->thumbLen = (int32_t)thumb;
    b->travel = b->track - 30 - b->thumbLen;
    if (b->travel < 1)
        b->travel = 1;
    b->maxPos = b->track - 15 - b->thumbLen;
    // No room to move. With a track of 20 and a thumb of 14 the result is -9, so it becomes -15,
    // and the thumb then covers -15 to -2, wholly outside the trough.
    if (b->maxPos < 1)
        b->maxPos = -15;
    if (b->pos > b->maxPos)
        b->pos = b->maxPos;
    return 1;
}

int sbBarsShown(void)
{
    return s_adaptor && s_barsShown && s_barsMade;
}

void sbRootPlace(int *x, int *y)
{
    *x = s_rootX;
    *y = s_rootY;
}

// Code that moves the root's window by other means records the place here, since scMove adds it to
// session coordinates.
void sbSetRootPlace(int x, int y)
{
    s_rootX = x;
    s_rootY = y;
}

// Turns the thumb's position into the root's offset, from 0 down to track minus session. With
// track 784, session 1000 and travel 170, position 15 gives 0, position 100 gives 85 * -216 / 170
// = -108, and position 185 gives -216.
int sbRootOffset(const ScrollBarRec *b)
{
    long long offset = (long long)(b->pos - 15) * (b->track - b->sessionDim) / (b->travel < 1 ? 1 : b->travel);
    // The session's far edge never comes inside the view (the track's length); a session that
    // fits starts at 0: the upper bound last.
    if (b->sessionDim + offset < b->track)
        offset = b->track - b->sessionDim;
    // This also covers the position -15 of a bar without room, where the division yields a large
    // positive offset for a session longer than the track.
    if (offset > 0)
        offset = 0;
    return (int)offset;
}

// Derives both bars' rectangles from their lengths and positions, then with apply set sends them
// to the host and moves the root to match. Troughs are placed in the adaptor, thumbs and arrows in
// their trough, caps in their thumb.
void sbAdjust(int apply)
{
    int aw = sbHorz.adaptorDim, ah = sbVert.adaptorDim;
    ScrollBarRec *bars[2] = {&sbVert, &sbHorz};
    for (ScrollBarRec *b : bars) {
        int vert = b->orientation == SB_VERTICAL;
        if (vert) {
            b->hx = 0, b->hy = b->pos, b->hw = 16, b->hh = b->thumbLen;
            b->tx = aw - 16, b->ty = 0, b->tw = 16, b->th = b->track;
        } else {
            b->hx = b->pos, b->hy = 0, b->hw = b->thumbLen, b->hh = 16;
            b->tx = 0, b->ty = ah - 16, b->tw = b->track, b->th = 16;
        }
        // The far cap sits in the thumb's last two pixels, so it moves only when the thumb's
        // length changes, not when the thumb slides.
        if (b->thumbLen != b->appliedCapLen) {
            if (s_barsMade)
                configure(b->cap[1].window, vert ? 0 : b->thumbLen - 2, vert ? b->thumbLen - 2 : 0, vert ? 16 : 2,
                          vert ? 2 : 16);
            b->appliedCapLen = b->thumbLen;
        }
    }
    if (!apply || !s_barsMade || !usable())
        return;
    for (ScrollBarRec *b : bars) {
        int vert = b->orientation == SB_VERTICAL;
        configure(b->arrow[1].window, vert ? 0 : b->track - 16, vert ? b->track - 16 : 0, 16, 16);
        configure(b->trough.window, b->tx, b->ty, b->tw, b->th);
        configure(b->thumb.window, b->hx, b->hy, b->hw, b->hh);
    }
    if (_rootWindow) {
        s_rootX = sbRootOffset(&sbHorz);
        s_rootY = sbRootOffset(&sbVert);
        qrnMoveWindow(rootLocal(), s_rootX, s_rootY);
    }
    if (s_corner)
        qrnMoveWindow(s_corner, aw - 16, ah - 16);
}

void sbScrollBy(ScrollBarRec *b, int delta)
{
    moveTo(b, b->pos + delta);
}

// Moves one thumb length towards the click, which is measured in the trough like pos. With thumb
// 584 and range 15 to 185, a click at 700 from position 15 asks for 599 and ends at 185.
void sbPage(ScrollBarRec *b, int coordinate)
{
    moveTo(b, coordinate < b->pos ? b->pos - b->thumbLen : b->pos + b->thumbLen);
}

// The coordinate is relative to the thumb, which itself moves, so pos + coordinate is the
// pointer's place in the trough. From position 100 with anchor 20, a pointer at 35 gives 115; the
// thumb then lies under the pointer at 20 again and rests.
void sbScroll(ScrollBarRec *b, int coordinate)
{
    if (!b->dragging)
        return;
    int from = b->pos;
    int pos = limit(b, b->pos - b->anchor + coordinate);
    b->lastPos = from;
    if (pos != from) {
        b->pos = pos;
        sbAdjust(1);
    }
}

// The anchor is the grabbed point measured from the thumb's start; callers must convert a cap's
// own coordinate first.
void sbScrollStart(ScrollBarRec *b, int anchor)
{
    b->dragging = 1;
    b->anchor = anchor;
}

void sbScrollEnd(ScrollBarRec *b)
{
    b->dragging = 0;
}

// Buttons 4 and 5 move the vertical bar, others the horizontal one, and any modifier or held
// button swaps them. Even numbers go back 10 and odd ones forward 10, so plain 4 scrolls up and
// Shift with 5 scrolls right.
int sbProcessWheelButton(const uint8_t *e)
{
    int button = e[1];
    int state = getCARD16(e + 28) & 0x1FFF;
    int vertical = button == 4 || button == 5;
    if (state)
        vertical = !vertical;
    sbScrollBy(vertical ? &sbVert : &sbHorz, button % 2 == 0 ? -10 : 10);
    return 1;
}

// ---- Host events --------------------------------------------------------------------------

int sbButtonPress(const uint8_t *e)
{
    uint32_t window = getCARD32(e + 12);
    if (sbIsAdaptor(window))
        return 1;
    int piece;
    ScrollBarRec *b = barOf(window, &piece);
    if (!b)
        return 0;
    int button = e[1];
    int vert = b->orientation == SB_VERTICAL;
    int coordinate = vert ? ev16(e, 26) : ev16(e, 24);
    if (button >= 4 && button <= 7) {
        if (piece == P_ARROW0 || piece == P_ARROW1)
            return 0;
        return sbProcessWheelButton(e);
    }
    switch (piece) {
    case P_TROUGH:
        sbPage(b, coordinate);
        return 1;
    case P_ARROW0:
        sbScrollBy(b, -10);
        return 1;
    case P_ARROW1:
        sbScrollBy(b, 10);
        return 1;
    case P_THUMB:
    case P_CAP0:
        sbScrollStart(b, coordinate);
        return 1;
    case P_CAP1:
        // The far cap is its own window starting at thumbLen - 2, so this offset makes the anchor
        // relative to the thumb; the near cap starts at 0 and needs none.
        sbScrollStart(b, b->thumbLen - 2 + coordinate);
        return 1;
    default:
        return 0;
    }
}

int sbMotionNotify(const uint8_t *e)
{
    int piece;
    ScrollBarRec *b = barOf(getCARD32(e + 12), &piece);
    if (!b || (piece != P_THUMB && piece != P_CAP0 && piece != P_CAP1))
        return 0;
    int vert = b->orientation == SB_VERTICAL;
    int coordinate = vert ? ev16(e, 26) : ev16(e, 24);
    // Motion is also reported with no button down; sbScroll ignores it unless a drag has begun.
    sbScroll(b, (piece == P_CAP1 ? b->thumbLen - 2 : 0) + coordinate);
    return 1;
}

int sbButtonRelease(const uint8_t *e)
{
    int piece;
    ScrollBarRec *b = barOf(getCARD32(e + 12), &piece);
    if (!b || (piece != P_THUMB && piece != P_CAP0 && piece != P_CAP1))
        return 0;
    sbScrollEnd(b);
    return 1;
}

// Maps or unmaps the bar's trough; 1 when that changed.
static int showBar(ScrollBarRec *b, int show)
{
    show = show != 0;
    if (b->shown == show)
        return 0;
    b->shown = show;
    if (s_barsMade) {
        if (show)
            qrnMapWindow(b->trough.window);
        else
            qrnUnmapWindow(b->trough.window);
    }
    if (!show)
        b->pos = b->minPos;
    return 1;
}

// The bars for an adaptor of width x height: one only for a dimension that does not fit.
static void fitBars(int width, int height)
{
    s_adaptorW = width;
    s_adaptorH = height;
    int sw = sbHorz.sessionDim, sh = sbVert.sessionDim;
    // A bar only for a dimension that does not fit, counting the other bar's 16 pixels.
    int needH = width < sw, needV = height < sh;
    // One bar can make the other necessary. For a 1000x700 adaptor and a 1000x800 session only the
    // height is short at first, but the vertical bar leaves 984 pixels of width, so the horizontal
    // bar is needed as well.
    needV = needV || (needH && height - 16 < sh);
    needH = needH || (needV && width - 16 < sw);
    int changed = showBar(&sbVert, needV);
    changed |= showBar(&sbHorz, needH);
    int corner = needV && needH;
    if (s_barsMade && s_corner && corner != s_cornerShown) {
        if (corner)
            qrnMapWindow(s_corner);
        else
            qrnUnmapWindow(s_corner);
    }
    s_cornerShown = corner;
    s_barsShown = needV || needH;
    if (changed)  // the tracks change with the other bar
        sbVert.adaptorDim = sbHorz.adaptorDim = 0;
    changed |= sbRatios(height, &sbVert);
    changed |= sbRatios(width, &sbHorz);
    if (changed)
        sbAdjust(1);
}

// Handles the adaptor's ConfigureNotify, with the window at byte 8 and the new width and height at
// 20 and 22. The result is 0 for any other window.
int sbResize(const uint8_t *e)
{
    uint32_t window = getCARD32(e + 8);
    if (!sbIsAdaptor(window))
        return 0;
    fitBars(getCARD16(e + 20), getCARD16(e + 22));
    return 1;
}

// Call after the root's drawable has its new size. The session sizes are copied first because the
// hints and the bar layout below both read them.
void sbRootResized(void)
{
    if (!_rootWindow || !usable())
        return;
    sbHorz.sessionDim = _rootWindow->drawable.width;
    sbVert.sessionDim = _rootWindow->drawable.height;
    if (bInFullScreen && fullscreenAdator)
        fsFitScreen();
    else
        qrnResizeWindow(rootLocal(), _rootWindow->drawable.width, _rootWindow->drawable.height);
    if (!s_adaptor)
        return;
    SetMinSize(s_confine);
    // No larger than the session: a manager keeps to the hints' maximum, without one nothing
    // would (the default full screen's adaptor covers the screen instead).
    int w = _rootWindow->drawable.width, h = _rootWindow->drawable.height;
    int covering = bInFullScreen && fullscreenAdator && !fsUseOverrideRedirect();
    // An adaptor of 1200x700 with a session cut to 1000x800 is asked to become 1000x700. The
    // recorded size is not changed here; it follows when the resize comes back through sbResize.
    if (!covering && s_adaptorW > 0 && s_adaptorH > 0 && (s_adaptorW > w || s_adaptorH > h))
        qrnResizeWindow(s_adaptor, s_adaptorW < w ? s_adaptorW : w, s_adaptorH < h ? s_adaptorH : h);
    if (s_barsMade) {
        sbVert.adaptorDim = sbHorz.adaptorDim = 0;  // the thumbs follow the new session size
        fitBars(s_adaptorW, s_adaptorH);
    }
}

// ---- Host helpers -------------------------------------------------------------------------

char *xioGetWindowName(uint32_t window)
{
    XioPropertyQuery q;
    memset(&q, 0, sizeof q);
    q.window = window;
    q.property = XA_WM_NAME;
    q.long_length = 0x10000;
    if (!xioGetProperty(xio, &q))
        return NULL;
    char *name = NULL;
    if (q.format == 8 && q.n_items > 0 && q.value) {
        name = (char *)malloc(q.n_items + 1);
        if (name) {
            memcpy(name, q.value, q.n_items);
            name[q.n_items] = 0;
        }
    }
    free(q.value);
    return name;
}

int qrnPolySegment(uint32_t drawable, const int16_t *segments, int count, uint32_t gc)
{
    if (count < 0)
        return -1;
    XReq r;
    // The length counts the 4-byte request header, the two ids and 8 bytes a segment, so an
    // arrow's two segments make 28.
    xreqBegin(&r, 66, 0, 12 + 8 * (size_t)count);
    xreqCARD32(&r, drawable);
    xreqCARD32(&r, gc);
    for (int i = 0; i < 4 * count; i++)
        xreqINT16(&r, segments[i]);
    return xreqSend(&r);
}

int qrnLocalPutimage(uint32_t drawable, int format, uint32_t gc, int depth, int x, int y, int width, int height,
                     const void *data, size_t length)
{
    XReq r;
    // The data is counted rounded up to 4 bytes, as X measures requests in such units: 5 bytes
    // count as 8.
    xreqBegin(&r, 72, format, 24 + ((length + 3) & ~(size_t)3));
    xreqCARD32(&r, drawable);
    xreqCARD32(&r, gc);
    xreqCARD16(&r, (uint32_t)width);
    xreqCARD16(&r, (uint32_t)height);
    xreqINT16(&r, x);
    xreqINT16(&r, y);
    xreqCARD8(&r, 0);
    xreqCARD8(&r, (uint32_t)depth);
    xreqCARD16(&r, 0);
    xreqBytes(&r, data, length);
    return xreqSend(&r);
}

// Checks that data holds a full image for this size and depth, converts it to the host's row
// layout and sends it. The result is -1 when the input is short or the conversion yields nothing.
int qrnPutimage(uint32_t drawable, int format, uint32_t gc, int depth, int x, int y, int width, int height,
                const void *data, size_t length)
{
    size_t need = imageLeanXSize(width, height, depth);
    if (!data || !need || length < need)
        return -1;
    uint8_t *rows = (uint8_t *)data;
    // The conversion takes the caller's buffer through rows and must replace it with a newly
    // allocated one or null, because rows is freed below while data still belongs to the caller.
    int bytes = convertLeanXImageToX(0, width, height, depth, &rows);
    if (!rows)
        return -1;
    int sent = qrnLocalPutimage(drawable, format, gc, depth, x, y, width, height, rows, (size_t)bytes);
    free(rows);
    return sent;
}

// Converts 0xRRGGBB to a pixel of the root visual by its colour masks. On a 5-6-5 visual 0xC9C9C9
// becomes 25, 50 and 25 in the three fields, which is 0xCE59.
uint32_t sbHostPixel(uint32_t rgb)
{
    const XioVisual *v = NULL;
    const XioScreen *sc = xio && xio->info && xio->info->n_screens ? &xio->info->screens[0] : NULL;
    for (int i = 0; sc && i < xio->n_visuals && !v; i++)
        if (xio->visuals[i].visual_id == sc->root_visual)
            v = &xio->visuals[i];
    // Classes 4 and 5 are TrueColor and DirectColor, the ones with usable masks. Otherwise the
    // weighted average decides at 160: the trough's 201 turns white and the thumb's 142 black, so
    // the two stay distinct.
    if (!v || (v->klass != 4 && v->klass != 5)) {
        // No colour masks (a colormap of its own): the screen's black or white, by lightness.
        int light = ((rgb >> 16 & 0xFF) * 3 + (rgb >> 8 & 0xFF) * 6 + (rgb & 0xFF)) >= 10 * 0xA0;
        return sc ? (light ? sc->white_pixel : sc->black_pixel) : (light ? 0xFFFFFF : 0);
    }
    const uint32_t masks[3] = {v->red_mask, v->green_mask, v->blue_mask};
    uint32_t pixel = 0;
    for (int k = 0; k < 3; k++) {
        uint32_t m = masks[k], c = rgb >> (16 - 8 * k) & 0xFF;
        if (!m)
            continue;
        // Shift and width describe the channel fully only if its mask is one unbroken run of bits.
        // A 10-bit channel turns 201 into 804 | 3 = 807, so that 255 reaches the full 1023.
        int shift = __builtin_ctz(m), bits = __builtin_popcount(m);
        // The top bits of the component, or the component repeated to fill a wider channel.
        uint32_t value = bits <= 8 ? c >> (8 - bits) : (c << (bits - 8)) | (c >> (16 - bits > 0 ? 16 - bits : 0));
        pixel |= (value << shift) & m;
    }
    return pixel;
}

int qrnPutPixels(uint32_t drawable, uint32_t gc, int width, int height, const uint32_t *pixels)
{
    size_t n = (size_t)width * (size_t)height;
    // At least one byte is requested, so a null result means a failed allocation and not an empty
    // image.
    uint8_t *rgb = (uint8_t *)malloc(n ? 3 * n : 1);
    if (!rgb)
        return -1;
    for (size_t i = 0; i < n; i++) {
        rgb[3 * i] = (uint8_t)(pixels[i] >> 16);
        rgb[3 * i + 1] = (uint8_t)(pixels[i] >> 8);
        rgb[3 * i + 2] = (uint8_t)pixels[i];
    }
    int sent = qrnPutimage(drawable, 2, gc, 24, 0, 0, width, height, rgb, 3 * n);
    free(rgb);
    return sent;
}

// ---- Sharing indicator --------------------------------------------------------------------

void scCreate(void)
{
    if (s_sc || !s_adaptor || !usable())
        return;
    s_sc = tvmFakeID();
    if (!s_sc)
        return;
    uint32_t white = xio->info && xio->info->n_screens ? xio->info->screens[0].white_pixel : 0xFFFFFF;
    uint32_t values[2] = {white, BAR_EVENTS};
    qrnCreateWindow(s_sc, s_adaptor, 0, 0, 0, 0, 6, 6, 2, 1, 0, CW_BACK_PIXEL | CW_EVENT_MASK, values);
}

void scShow(void)
{
    if (s_sc && !s_scShown) {
        qrnMapWindow(s_sc);
        s_scShown = 1;
    }
}

// Stays visible while XDT_JOINED is set, whoever asks for it to be hidden.
void scHide(void)
{
    if (s_sc && s_scShown && !(xdtFlags() & XDT_JOINED)) {
        qrnUnmapWindow(s_sc);
        s_scShown = 0;
    }
}

// Shows the indicator and places it at a session point. X positions a window by the outer corner
// of its border, so subtracting the 2-pixel border puts the inside at x, y.
void scMove(int x, int y)
{
    if (!s_sc)
        return;
    scShow();
    // session coordinates: the bars may have moved the root inside the adaptor
    qrnMoveWindow(s_sc, x - 2 + s_rootX, y - 2 + s_rootY);
}

// Forgets the window without destroying it, which is right only once its adaptor is gone. The flag
// returns to 1 to match the mapping sbInit will do.
void scReset(void)
{
    s_sc = 0;
    s_scShown = 1;
}

// Moves the indicator by the change since the last call, not to a fixed place: going from offset 0
// to -216 shifts it 216 pixels left. The offsets are stored even with no window, so that a later
// call does not apply an old difference.
void adjustSCpos(int x, int y)
{
    int dx = x - s_scOffsetX, dy = y - s_scOffsetY;
    s_scOffsetX = x;
    s_scOffsetY = y;
    if (s_sc && (dx || dy)) {
        int gx = 0, gy = 0;
        if (qrnGetGeometry(s_sc, &gx, &gy, NULL, NULL, NULL))
            qrnMoveWindow(s_sc, gx + dx, gy + dy);
    }
}

uint32_t scWindow(void)
{
    return s_sc;
}
