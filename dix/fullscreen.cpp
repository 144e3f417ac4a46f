#include "dix/fullscreen.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "dix/adaptor.h"
#include "dix/display.h"
#include "dix/leanx/devices.h"
#include "dix/leanx/session.h"
#include "dix/property.h"
#include "dix/qrnreq.h"
#include "dix/resource.h"
#include "dix/upcalls.h"
#include "dix/window.h"
#include "foundation/pack.h"
#include "link/sio.h"
#include "link/xio.h"

uint32_t fullscreenAdator;
int bInFullScreen;
uint32_t unfullscreenXid;
int unfullscreenXidMapped;
int lastInHitTestArea;
int waitingMainWindowMapped;
int fRestoreToFullscreen;
int fsMinimisePending;
int nFullScreenIconOrientation = 2;
int adaptorWidth = 16384, adaptorHeight = 16384;

namespace {

enum { BUTTON_W = 66, BUTTON_H = 32 };
enum { IMG_FS = 0, IMG_UNFS = 1 };

enum { PAN_STEP = 32, PAN_MS = 20 };

int s_showTimer, s_hideTimer, s_mappedTimer, s_monitorTimer, s_panTimer;
int s_buttonX, s_buttonY;
int s_adaptorX, s_adaptorY;    // the adaptor's origin on the screen
int s_pointerX, s_pointerY;    // the pointer's last place on the screen
int s_wmAsked = -1;            // the full-screen state asked of the manager until it agrees
int s_covered;                 // no manager shows full screen: the adaptor itself covers the screen
int s_windowedX, s_windowedY, s_windowedW, s_windowedH;  // and its place and size before
uint32_t s_buttonPixmap;
uint32_t s_gc, s_scratch;

int usable(void)
{
    return xio && !(xio->sio.flags & SIO_CLOSED);
}

SioContext *ctx(void)
{
    return xio ? xio->sio.ctx : nullptr;
}

uint32_t rootLocal(void)
{
    return _rootWindow ? _rootWindow->drawable.local : 0;
}

int screenW(void)
{
    return xio && xio->info && xio->info->n_screens ? xio->info->screens[0].width : 0;
}

int screenH(void)
{
    return xio && xio->info && xio->info->n_screens ? xio->info->screens[0].height : 0;
}

int disabled(void)
{
    return __atomic_load_n(&bDisableToggleFullScreen, __ATOMIC_RELAXED) != 0;
}

// A window the GUI opened during the session is shown: the session stays back.
int held(void)
{
    return disabled() || __atomic_load_n(&bSessionHeldBack, __ATOMIC_RELAXED) != 0;
}

uint32_t atom(const char *name)
{
    return xioInternAtom(xio, name, 0);
}

void killTimer(int *id)
{
    if (*id)
        sioTimerKill(ctx(), *id);
    *id = 0;
}

void unmapButton(void)
{
    if (unfullscreenXid && usable())
        qrnUnmapWindow(unfullscreenXid);
    unfullscreenXidMapped = 0;
}

// The override-redirect root over the screen is a top-level; otherwise it lies inside the
// adaptor, below the scroll bars.
int rootOnTop(void)
{
    return bInFullScreen && fsUseOverrideRedirect();
}

// The root's local window covers the screen and the whole session.
int rootWidth(void)
{
    int w = _rootWindow ? _rootWindow->drawable.width : 0;
    return w > screenW() ? w : screenW();
}

int rootHeight(void)
{
    int h = _rootWindow ? _rootWindow->drawable.height : 0;
    return h > screenH() ? h : screenH();
}

// The rectangle that shows the session, on the screen: the override-redirect root covers the
// screen; otherwise the adaptor (in full screen, the head the manager gave it), less the
// scroll bars shown at its right and bottom.
void area(int *x, int *y, int *w, int *h)
{
    if (rootOnTop()) {
        *x = *y = 0;
        *w = screenW();
        *h = screenH();
        return;
    }
    *x = s_adaptorX;
    *y = s_adaptorY;
    *w = adaptorWidth;
    *h = adaptorHeight;
    if (sbBarsShown()) {
        *w -= sbVert.shown ? 16 : 0;
        *h -= sbHorz.shown ? 16 : 0;
    }
}

// The event's point in that rectangle: its root coordinates less the rectangle's origin.
void areaPoint(const uint8_t *e, int *x, int *y, int *w, int *h)
{
    int ox, oy;
    area(&ox, &oy, w, h);
    *x = (int16_t)getCARD16(e + 20) - ox;
    *y = (int16_t)getCARD16(e + 22) - oy;
}

// The button's 66x32 picture: the full-screen (or leave) sign, a gap, the minimise sign.
void buttonImage(uint32_t *img, int which)
{
    for (int y = 0; y < BUTTON_H; y++) {
        for (int x = 0; x < BUTTON_W; x++) {
            uint32_t p = 0x3C3C3C;
            if (x >= 32 && x < 34) {
                p = 0x202020;  // gap filler
            } else if (x < 32) {
                int edge = x < 2 || x > 29 || y < 2 || y > 29;
                int inner = which == IMG_FS ? (x >= 7 && x <= 24 && y >= 7 && y <= 24 &&
                                               (x <= 8 || x >= 23 || y <= 8 || y >= 23))
                                            : (x >= 11 && x <= 20 && y >= 11 && y <= 20);
                p = edge ? 0x808080 : inner ? 0xF0F0F0 : p;
            } else {
                int mx = x - 34;
                int edge = mx < 2 || mx > 29 || y < 2 || y > 29;
                int bar = mx >= 8 && mx <= 23 && y >= 21 && y <= 24;
                p = edge ? 0x808080 : bar ? 0xF0F0F0 : p;
            }
            img[y * BUTTON_W + x] = p;
        }
    }
}

void setButtonImage(int which)
{
    if (!unfullscreenXid || !usable() || !_rootWindow)
        return;
    if (_rootWindow->drawable.depth != 24) {
        // The image's own colour in the host's pixels (pixels 0 and 1 are black on 15 and 16 bits).
        uint32_t v = sbHostPixel(0x3C3C3C);
        xChangeWindowAttributes(unfullscreenXid, 0x2, &v, 1);
        return;
    }
    if (!s_buttonPixmap)
        s_buttonPixmap = getScratchID();
    if (!s_gc)
        s_gc = tvmFakeID();
    uint32_t gc = s_gc;
    if (!s_buttonPixmap || !gc)
        return;
    uint32_t *img = (uint32_t *)malloc(BUTTON_W * BUTTON_H * 4);
    if (!img)
        return;
    buttonImage(img, which);
    qrnCreatePixmap(s_buttonPixmap, BUTTON_W, BUTTON_H, 24);
    qrnCreateGC(gc, s_buttonPixmap, 0, NULL);
    qrnPutPixels(s_buttonPixmap, gc, BUTTON_W, BUTTON_H, img);
    qrnFreeGC(gc);
    free(img);
    xChangeWindowAttributes(unfullscreenXid, 0x1, &s_buttonPixmap, 1);
    qrnFreePixmap(s_buttonPixmap);
    XReq r;  // ClearArea of the whole window, no exposures
    xreqBegin(&r, 61, 0, 16);
    xreqCARD32(&r, unfullscreenXid);
    xreqCARD32(&r, 0);
    xreqCARD32(&r, 0);
    xreqSend(&r);
}

void setWMHints(uint32_t window, int state)
{
    uint32_t hints[9] = {2, 0, (uint32_t)state, 0, 0, 0, 0, 0, 0};  // StateHint, input, initial state
    qrnChangeProperty(window, 0, 35, 35, 32, hints, sizeof hints);  // WM_HINTS
}

void stackAbove(uint32_t window)
{
    uint32_t v = 0;
    qrnConfigureWindow(window, 0x40, &v);
}

// The override-redirect root over every window but the main window, which stays reachable
// above it.
void stackRoot(uint32_t root)
{
    stackAbove(root);
    uint32_t main = dixGui()->mainWindow();
    uint32_t top = main ? qrnToplevel(main) : 0;
    if (top && top != root) {
        uint32_t v[2] = {top, 1};  // sibling, Below
        qrnConfigureWindow(root, 0x60, v);
    }
}

// The first 32-bit item of a property of a local window, 0 when none.
uint32_t firstWord(uint32_t window, uint32_t property)
{
    XioPropertyQuery q;
    memset(&q, 0, sizeof q);
    q.window = window;
    q.property = property;
    q.long_length = 1;
    uint32_t v = 0;
    if (xioGetProperty(xio, &q) && q.format == 32 && q.n_items >= 1 && q.value)
        v = getCARD32(q.value);
    free(q.value);
    return v;
}

// A window manager runs that shows windows full screen: its check window names itself and it
// lists the full-screen state among those it supports.
int managerShowsFullScreen(void)
{
    uint32_t check = xioInternAtom(xio, "_NET_SUPPORTING_WM_CHECK", 1);
    uint32_t supported = xioInternAtom(xio, "_NET_SUPPORTED", 1);
    uint32_t w = check ? firstWord(xioRoot(xio, 0), check) : 0;
    if (!w || !supported || firstWord(w, check) != w)
        return 0;
    XioPropertyQuery q;
    memset(&q, 0, sizeof q);
    q.window = xioRoot(xio, 0);
    q.property = supported;
    q.long_length = 4096;
    int found = 0;
    if (xioGetProperty(xio, &q) && q.format == 32 && q.value) {
        uint32_t full = atom("_NET_WM_STATE_FULLSCREEN");
        for (uint32_t i = 0; i < q.n_items && !found; i++)
            found = getCARD32(q.value + 4 * i) == full;
    }
    free(q.value);
    return found;
}

// Without such a manager (none, or one that may not answer the full-screen state) the adaptor
// is put over the whole screen, above the other windows; the root's window inside covers
// screen and session.
void coverScreen(uint32_t adaptor)
{
    uint32_t v[5] = {0, 0, (uint32_t)screenW(), (uint32_t)screenH(), 0};  // x, y, width, height, Above
    qrnConfigureWindow(adaptor, 0x4F, v);
    if (_rootWindow)
        qrnResizeWindow(rootLocal(), rootWidth(), rootHeight());
}

// One step of panning along a dimension: towards the edge the pointer rests on.
int panPlace(int pointer, int screen, int place, int session)
{
    if (session <= screen)
        return 0;
    if (pointer <= 0)
        place += PAN_STEP;
    else if (pointer >= screen - 1)
        place -= PAN_STEP;
    if (place > 0)
        place = 0;
    if (place < screen - session)
        place = screen - session;
    return place;
}

uint32_t panTimer(int, uint32_t, void *)
{
    if (!rootOnTop() || !_rootWindow || !usable()) {
        s_panTimer = 0;
        return 0;
    }
    int x, y;
    sbRootPlace(&x, &y);
    int nx = panPlace(s_pointerX, screenW(), x, _rootWindow->drawable.width);
    int ny = panPlace(s_pointerY, screenH(), y, _rootWindow->drawable.height);
    if (nx == x && ny == y) {
        s_panTimer = 0;
        return 0;
    }
    sbSetRootPlace(nx, ny);
    qrnMoveWindow(rootLocal(), nx, ny);
    if (unfullscreenXidMapped) {  // a child of the root: kept in its corner of the screen
        uint32_t v[2] = {(uint32_t)(s_buttonX - nx), (uint32_t)(s_buttonY - ny)};
        qrnConfigureWindow(unfullscreenXid, 0x3, v);
    }
    if (xio->sio.flush)
        xio->sio.flush(&xio->sio);
    return PAN_MS;
}

// Override-redirect full screen of a session larger than the screen: the pointer resting on
// an edge of the screen pans the root towards it.
void panAtEdges(const uint8_t *e)
{
    if (!rootOnTop() || !_rootWindow)
        return;
    s_pointerX = (int16_t)getCARD16(e + 20);
    s_pointerY = (int16_t)getCARD16(e + 22);
    int x, y;
    sbRootPlace(&x, &y);
    int moves = panPlace(s_pointerX, screenW(), x, _rootWindow->drawable.width) != x ||
                panPlace(s_pointerY, screenH(), y, _rootWindow->drawable.height) != y;
    if (moves && !s_panTimer)
        s_panTimer = sioTimerAdd(ctx(), PAN_MS, panTimer, nullptr);
}

uint32_t hideTimer(int, uint32_t, void *)
{
    s_hideTimer = 0;
    unmapButton();
    lastInHitTestArea = 0;
    return 0;
}

void restartHide(int ms)
{
    killTimer(&s_hideTimer);
    if (ms > 0)
        s_hideTimer = sioTimerAdd(ctx(), (uint32_t)ms, hideTimer, nullptr);
}

int buttonMs(void)
{
    int corner = -1, ms = 2000, o = 0;
    dixGui()->fullScreenSettings(&corner, &ms, &o);
    return ms;
}

uint32_t showTimer(int, uint32_t, void *)
{
    s_showTimer = 0;
    if (unfullscreenXid && usable()) {
        int ox, oy, w, h;
        area(&ox, &oy, &w, &h);
        fsButtonPosition(nFullScreenIconOrientation, w, h, &s_buttonX, &s_buttonY);
        // a child of the root, which the bars or the panning may have moved
        int rx, ry;
        sbRootPlace(&rx, &ry);
        uint32_t v[3] = {(uint32_t)(s_buttonX - rx), (uint32_t)(s_buttonY - ry), 0};
        qrnConfigureWindow(unfullscreenXid, 0x43, v);
        qrnMapWindow(unfullscreenXid);
        unfullscreenXidMapped = 1;
        lastInHitTestArea = 1;
        restartHide(buttonMs());
        if (xio->sio.flush)
            xio->sio.flush(&xio->sio);
    }
    return 0;
}

uint32_t rootMappedTimer(int, uint32_t, void *)
{
    if (held())
        return 50;
    s_mappedTimer = 0;
    if (fsUseOverrideRedirect())
        tvm_set_focus();
    return 0;
}

uint32_t monitorTimer(int, uint32_t, void *)
{
    if (held())
        return 500;
    s_monitorTimer = 0;
    if (!usable())
        return 0;
    waitingMainWindowMapped = 1;
    if (!fsUseOverrideRedirect()) {
        if (fullscreenAdator)
            stackAbove(fullscreenAdator);
        uint32_t main = dixGui()->mainWindow();
        if (main) {  // focus None would drop the keyboard
            XReq r;
            xreqBegin(&r, 42, 2, 12);
            xreqCARD32(&r, main);
            xreqCARD32(&r, 0);
            xreqSend(&r);
        }
    } else if (_rootWindow && rootOnTop()) {
        qrnMapWindow(rootLocal());
        stackRoot(rootLocal());
    }
    if (xio->sio.flush)
        xio->sio.flush(&xio->sio);
    return 0;
}

}  // namespace

int fsUseOverrideRedirect(void)
{
    int corner = -1, ms = 2000, o = 0;
    dixGui()->fullScreenSettings(&corner, &ms, &o);
    return o != 0;
}

int fsInHoverZone(int corner, int x, int y, int w, int h)
{
    switch (corner) {
    case 1: return x < 66 && y < 32;
    case 2: return x >= w - 65 && y < 32;
    case 3: return x >= w - 65 && y >= h - 31;
    case 4: return x < 66 && y >= h - 31;
    default: return 0;
    }
}

void fsButtonPosition(int corner, int w, int h, int *x, int *y)
{
    *x = corner == 2 || corner == 3 ? w - BUTTON_W : 0;
    *y = corner == 3 || corner == 4 ? h - BUTTON_H : 0;
}

void ToggleFullScreen(int state)
{
    int o = fsUseOverrideRedirect();
    if (o && disabled())
        return;
    waitingMainWindowMapped = 1;
    uint32_t a = fullscreenAdator, root = rootLocal();
    if (a && usable()) {
        if (!bInFullScreen) {
            if (!o) {
                sbLiftMaxSize(1);  // the session's size would keep the window from the screen's
                s_covered = !managerShowsFullScreen();
                if (s_covered) {
                    int x = 0, y = 0, w = 0, h = 0;
                    if (!qrnGetGeometry(a, NULL, NULL, &w, &h, NULL) || !xTranslateCoords(a, xioRoot(xio, 0), &x, &y))
                        x = y = w = h = 0;
                    s_windowedX = x, s_windowedY = y, s_windowedW = w, s_windowedH = h;
                }
                s_wmAsked = 1;
                xReqSendClientMessage(a, atom("_NET_WM_STATE"), 1, atom("_NET_WM_STATE_FULLSCREEN"), 0);
                FullScreenClientMessage(a, atom("_NET_WM_FULLSCREEN_MONITORS"), m_index);
                if (s_covered)
                    coverScreen(a);
            } else if (root) {
                qrnUnmapWindow(a);
                uint32_t one = 1;
                xChangeWindowAttributes(root, 0x200, &one, 1);
                qrnReparentWindow(root, xioRoot(xio, 0), 0, 0);
                qrnMapWindow(root);
                uint32_t v[4] = {0, 0, (uint32_t)rootWidth(), (uint32_t)rootHeight()};
                qrnConfigureWindow(root, 0xF, v);
                sbSetRootPlace(0, 0);
                stackRoot(root);
                if (fRestoreToFullscreen) {
                    qrnGetInputFocus();
                    usleep(200000);
                    tvm_set_focus();
                }
            }
            setButtonImage(IMG_UNFS);
        } else {
            setWMHints(a, state);
            if (!o) {
                sbLiftMaxSize(0);
                s_wmAsked = 0;
                xReqSendClientMessage(a, atom("_NET_WM_STATE"), 0, atom("_NET_WM_STATE_FULLSCREEN"), 0);
                if (s_covered) {  // back where it was, no larger than the session
                    s_covered = 0;
                    int sw = _rootWindow ? _rootWindow->drawable.width : 0;
                    int sh = _rootWindow ? _rootWindow->drawable.height : 0;
                    int w = s_windowedW > 0 && s_windowedW < sw ? s_windowedW : sw;
                    int h = s_windowedH > 0 && s_windowedH < sh ? s_windowedH : sh;
                    if (w > 0 && h > 0) {
                        uint32_t v[4] = {(uint32_t)s_windowedX, (uint32_t)s_windowedY, (uint32_t)w, (uint32_t)h};
                        qrnConfigureWindow(a, 0xF, v);
                    }
                }
            } else if (root) {
                killTimer(&s_panTimer);
                qrnUnmapWindow(a);
                uint32_t zero = 0;
                xChangeWindowAttributes(a, 0x200, &zero, 1);
                qrnReparentWindow(root, a, 0, 0);
                sbSetRootPlace(0, 0);
                setWMHints(a, state);
                qrnMapWindow(a);
            }
            setButtonImage(IMG_FS);
        }
    }
    unmapButton();
    bInFullScreen = !bInFullScreen;
    if (usable() && xio->sio.flush)
        xio->sio.flush(&xio->sio);
}

void fsFitScreen(void)
{
    uint32_t a = fullscreenAdator, root = rootLocal();
    if (!bInFullScreen || !a || !root || !usable())
        return;
    if (rootOnTop()) {
        killTimer(&s_panTimer);
        uint32_t v[4] = {0, 0, (uint32_t)rootWidth(), (uint32_t)rootHeight()};
        qrnConfigureWindow(root, 0xF, v);
        sbSetRootPlace(0, 0);
    } else if (s_covered) {
        coverScreen(a);
    } else {
        qrnResizeWindow(root, rootWidth(), rootHeight());
    }
    if (xio->sio.flush)
        xio->sio.flush(&xio->sio);
}

void fsMinimise(void)
{
    if (!bInFullScreen) {
        fRestoreToFullscreen = 0;
        return;
    }
    ToggleFullScreen(3);
    fRestoreToFullscreen = 1;
    fsMinimisePending = 1;
    if (fullscreenAdator && usable())
        xReqSendClientMessage(fullscreenAdator, atom("WM_CHANGE_STATE"), 3, 0, 0);
}

int CheckFullScreenShortcut(int keycode, int state)
{
    if (keycode != FULLSCREEN_SHORTCUT_KEY)
        return 0;
    if (!(state & 0x4)) {
        ToggleFullScreen(1);
        return 1;
    }
    fsMinimise();
    return 0;
}

int unFullScreenMotionNotify(const uint8_t *e)
{
    if (fsUseOverrideRedirect() && disabled())
        return 0;
    panAtEdges(e);
    int corner = nFullScreenIconOrientation;
    if (corner < 1 || corner > 4)
        return 0;
    int w, h, x, y;
    areaPoint(e, &x, &y, &w, &h);
    if (fsInHoverZone(corner, x, y, w, h)) {
        if (!s_showTimer)
            s_showTimer = sioTimerAdd(ctx(), 500, showTimer, nullptr);
        if (s_hideTimer)
            restartHide(2000);
    } else {
        killTimer(&s_showTimer);
        if (unfullscreenXidMapped)
            unmapButton();
        lastInHitTestArea = 0;
    }
    return 0;
}

int unFullScreenEnterLeaveNotify(const uint8_t *e)
{
    if (lastInHitTestArea || (e[0] & 0x7F) != 8 || !unfullscreenXid || getCARD32(e + 12) != unfullscreenXid)
        return 0;
    unmapButton();
    killTimer(&s_showTimer);
    killTimer(&s_hideTimer);
    return 1;
}

int unFullScreenButton1Pressed(const uint8_t *e)
{
    if ((e[0] & 0x7F) != 4)
        return 0;
    uint32_t window = getCARD32(e + 12);
    int bx = -1;
    if (e[1] == 1 && unfullscreenXid && window == unfullscreenXid) {
        bx = (int16_t)getCARD16(e + 24);
    } else if (e[1] == 1 && window && window == rootLocal() && unfullscreenXidMapped) {
        int w, h, x, y;
        areaPoint(e, &x, &y, &w, &h);
        if (fsInHoverZone(nFullScreenIconOrientation, x, y, w, h))
            bx = x - s_buttonX;
    }
    if (bx >= 0) {
        if (bx < 33)
            ToggleFullScreen(1);
        else
            fsMinimise();
        return 1;
    }
    if (bInFullScreen && window && window == rootLocal() && usable()) {
        if (rootOnTop())  // inside the adaptor it stays below its scroll bars
            stackRoot(window);
        tvm_set_focus();
    }
    return 0;
}

int checkAdaptorResize(const uint8_t *e)
{
    uint32_t window = getCARD32(e + 8);
    if (!fullscreenAdator || window != fullscreenAdator)
        return 0;
    int w = getCARD16(e + 20), h = getCARD16(e + 22);
    // A manager's own notice carries the place on the screen; the server's, inside the frame.
    int x = (int16_t)getCARD16(e + 16), y = (int16_t)getCARD16(e + 18);
    if (!(e[0] & 0x80)) {
        x = y = 0;
        if (!usable() || !xTranslateCoords(window, xioRoot(xio, 0), &x, &y))
            x = s_adaptorX, y = s_adaptorY;
    }
    s_adaptorX = x;
    s_adaptorY = y;
    if (w != adaptorWidth || h != adaptorHeight) {
        adaptorWidth = w;
        adaptorHeight = h;
        unmapButton();
        killTimer(&s_showTimer);
        killTimer(&s_hideTimer);
    }
    return 1;
}

int checkAdaptorReparented(uint32_t window, uint32_t parent)
{
    if (!fullscreenAdator || window != fullscreenAdator || !usable())
        return 0;
    uint32_t top = parent && parent != xioRoot(xio, 0) ? qrnToplevel(parent) : 0;
    uint32_t root = rootLocal();
    // Only a top-level root (the override-redirect form) is the frame's sibling.
    uint32_t *tree = root ? qrnQueryTree(root) : NULL;
    int sibling = tree && tree[1] == xioRoot(xio, 0);
    free(tree);
    if (top && root && sibling) {
        uint32_t v[2] = {root, 1};  // sibling, Below
        qrnConfigureWindow(top, 0x60, v);
    }
    return 1;
}

int checkRootWindowMapped(const uint8_t *e)
{
    if (!waitingMainWindowMapped || !_rootWindow || getCARD32(e + 8) != rootLocal())
        return 0;
    if (!s_mappedTimer)
        s_mappedTimer = sioTimerAdd(ctx(), 50, rootMappedTimer, nullptr);
    waitingMainWindowMapped = 0;
    return 1;
}

int MainWindowState(const XioPropertyQuery *q)
{
    if (!q || !sbGetAdaptor() || q->window != sbGetAdaptor())
        return 0;
    if (q->format == 32 && q->n_items >= 1 && q->value) {
        uint32_t state = getCARD32(q->value);
        if (state == 1 && !fsMinimisePending && fRestoreToFullscreen) {
            ToggleFullScreen(1);
            fRestoreToFullscreen = 0;
        } else if (state == 3) {
            fsMinimisePending = 0;
        }
    }
    return 1;
}

int MainWindowNetState(const XioPropertyQuery *q)
{
    if (!q || !sbGetAdaptor() || q->window != sbGetAdaptor())
        return 0;
    int fullScreen = 0;
    if (q->format == 32 && q->value) {
        uint32_t hidden = atom("_NET_WM_STATE_HIDDEN"), full = atom("_NET_WM_STATE_FULLSCREEN");
        for (uint32_t i = 0; i < q->n_items; i++) {
            uint32_t v = getCARD32(q->value + 4 * i);
            if (v == hidden)
                fsMinimisePending = 0;
            fullScreen |= v == full;
        }
    }
    // The manager's own exit from (or entry to) full screen is followed once what was asked
    // of it has been done.
    if (fullscreenAdator && q->window == fullscreenAdator && !fsUseOverrideRedirect()) {
        if (s_wmAsked >= 0) {
            if (fullScreen == s_wmAsked)
                s_wmAsked = -1;
        } else if (fullScreen != (bInFullScreen != 0)) {
            sbLiftMaxSize(fullScreen);
            setButtonImage(fullScreen ? IMG_UNFS : IMG_FS);
            unmapButton();
            killTimer(&s_showTimer);
            bInFullScreen = fullScreen;
            if (usable() && xio->sio.flush)
                xio->sio.flush(&xio->sio);
        }
    }
    return 1;
}

uint32_t CreateUnFullscreenWindow(void)
{
    int corner = -1, ms = 2000, o = 0;
    dixGui()->fullScreenSettings(&corner, &ms, &o);
    if (corner >= 0 && corner <= 4)
        nFullScreenIconOrientation = corner;
    if (nFullScreenIconOrientation == 0 || !_rootWindow || !usable())
        return 0;
    adaptorWidth = screenW();
    if (!unfullscreenXid)
        unfullscreenXid = tvmFakeID();
    if (!unfullscreenXid)
        return 0;
    uint32_t values[3] = {1, 1, 0x34};  // border pixel, override-redirect, events
    qrnCreateWindow(unfullscreenXid, rootLocal(), 0, 0, 0, 0, BUTTON_W, BUTTON_H, 1, 1, 0, 0x8 | 0x200 | 0x800,
                    values);
    unfullscreenXidMapped = 0;
    setButtonImage(IMG_UNFS);
    return unfullscreenXid;
}

int FullScreenClientMessage(uint32_t window, uint32_t type, const uint32_t *m)
{
    if (!usable())
        return 0;
    XReq r;
    xreqBegin(&r, 25, 0, 44);
    xreqCARD32(&r, xioRoot(xio, 0));
    xreqCARD32(&r, 0x180000);
    xreqCARD8(&r, 33);
    xreqCARD8(&r, 32);
    xreqCARD16(&r, 0);
    xreqCARD32(&r, window);
    xreqCARD32(&r, type);
    xreqCARD32(&r, m[0]);  // top
    xreqCARD32(&r, m[1]);  // bottom
    xreqCARD32(&r, m[3]);  // left
    xreqCARD32(&r, m[2]);  // right
    xreqCARD32(&r, 1);
    return xreqSend(&r) >= 0;
}

void monitor_xdmcp_window(void)
{
    if (!s_monitorTimer && ctx())
        s_monitorTimer = sioTimerAdd(ctx(), 500, monitorTimer, nullptr);
}

void fsHoldForDialog(int mainWindow)
{
    // Over the screen the override-redirect root would cover the dialog and keep it from
    // view; it comes back, as at the start, once the dialogs are gone. The main window shown
    // again only goes above it.
    if (!fullscreenAdator || !rootOnTop() || !_rootWindow || !usable())
        return;
    if (mainWindow) {
        stackRoot(rootLocal());
        if (xio->sio.flush)
            xio->sio.flush(&xio->sio);
        return;
    }
    qrnUnmapWindow(rootLocal());
    monitor_xdmcp_window();
    if (xio->sio.flush)
        xio->sio.flush(&xio->sio);
}

uint32_t getScratchID(void)
{
    if (!s_scratch)
        s_scratch = tvmFakeID();
    return s_scratch;
}

void fsForgetConnection(void)
{
    s_showTimer = s_hideTimer = s_mappedTimer = s_monitorTimer = s_panTimer = 0;
    s_adaptorX = s_adaptorY = 0;
    s_wmAsked = -1;
    s_covered = 0;
    s_buttonPixmap = s_gc = s_scratch = 0;
    unfullscreenXid = 0;
    unfullscreenXidMapped = lastInHitTestArea = waitingMainWindowMapped = 0;
    fullscreenAdator = 0;
    bInFullScreen = fRestoreToFullscreen = fsMinimisePending = 0;
    adaptorWidth = adaptorHeight = 16384;
}

int qrnGrabButton(int button, int modifiers, uint32_t grabWindow, int ownerEvents, uint32_t eventMask,
                  int keyboardMode, int pointerMode, uint32_t confineTo, uint32_t cursor)
{
    XReq r;
    xreqBegin(&r, 28, ownerEvents ? 1 : 0, 24);
    xreqCARD32(&r, grabWindow);
    xreqCARD16(&r, eventMask);
    xreqCARD8(&r, (uint32_t)pointerMode);
    xreqCARD8(&r, (uint32_t)keyboardMode);
    xreqCARD32(&r, confineTo);
    xreqCARD32(&r, cursor);
    xreqCARD8(&r, (uint32_t)button);
    xreqCARD8(&r, 0);
    xreqCARD16(&r, (uint32_t)modifiers);
    return xreqSend(&r);
}
