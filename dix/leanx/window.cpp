/*
 * Applies the LeanX window requests to two sides: the tree of window records and the matching
 * windows on the local X display. Handlers unpack the payload, find the records by LeanX id,
 * refuse bad input with an error code, then update the tree and send the local request with local
 * ids. lxWindowAttributes decodes the attribute lists for both the create and the change handlers.
 * The display mode decides how the sides differ: outside mode 2 the session root's children sit
 * under the desktop's root, and in modes 1 and 3 a managed top-level is mapped locally while its
 * record is only marked pending.
 */
#include "dix/leanx/window.h"

#include <stdio.h>

#include "dix/atoms.h"
#include "dix/display.h"
#include "dix/hostevents.h"
#include "dix/leanx/cmap.h"
#include "dix/leanx/dispatch.h"
#include "dix/leanx/gc.h"
#include "dix/leanx/session.h"
#include "dix/mapconfig.h"
#include "dix/property.h"
#include "dix/qrnreq.h"
#include "dix/resource.h"
#include "dix/screen.h"
#include "dix/sessionconfig.h"
#include "dix/adaptor.h"
#include "dix/upcalls.h"
#include "dix/window.h"
#include "link/xio.h"
#include "foundation/pack.h"
#include "foundation/trace.h"

namespace {

enum { BAD_VALUE = 2, BAD_WINDOW = 3, BAD_MATCH = 8, BAD_ALLOC = 11, BAD_LENGTH = 16 };
enum { INPUT_OUTPUT = 1, INPUT_ONLY = 2, MODE_SINGLE = 2 };
enum : uint32_t { GRAB_EVENTS = 0x7FFC, LOCAL_ATTRIBUTES = 0x7FFF };

int mode() { return xdt.display_mode; }

WindowRec *window(uint32_t id) { return (WindowRec *)LookupIDByType(id, RT_WINDOW); }

// A window the local display knows.
WindowRec *localWindow(uint32_t id)
{
    WindowRec *w = window(id);
    return w && w->drawable.local ? w : NULL;
}

// True for top-levels left to the local window manager, in modes 1 and 3. For these, mapWindow
// marks the map as pending instead of recording it at once.
int managedToplevel(const WindowRec *w)
{
    return (mode() == 1 || mode() == 3) && isToplevel(w) && !winFlag(w, WF_OVERRIDE_REDIRECT);
}

// The window the save-under change is reported for, as the screen's procedures expect it.
void saveUnderChanged(WindowRec *w, int on)
{
    ScreenRec *s = w->drawable.pScreen;
    if (!s || !bEarlyExpose || !winFlag(w, WF_VIEWABLE))
        return;
    // Only viewable windows reach this count, so a save-under change on a hidden window must be
    // accounted for when it becomes viewable.
    deltaSaveUndersViewable += on ? 1 : -1;
    // With children, the layer window is the first child, whose parent is the window itself.
    if (s->ChangeSaveUnder && s->ChangeSaveUnder(w, w->nextSib) && s->PostChangeSaveUnder)
        s->PostChangeSaveUnder(w, w->nextSib);
}

int sendCreate(WindowRec *w, uint32_t parentLocal, uint32_t lxid, int depth, int x, int y, int width,
               int height, int border, int klass, uint32_t visual, uint32_t mask, const uint32_t *values)
{
    return qrnCreateWindow(w->drawable.local, parentLocal, lxid, depth, x, y, width, height, border, klass,
                           visual, mask, values) != 0;
}

// A window counts as its own ancestor, so lxReparentWindow also refuses to put a window inside
// itself.
int isAncestorOrSelf(const WindowRec *a, const WindowRec *w)
{
    for (const WindowRec *p = w; p; p = p->parent)
        if (p == a)
            return 1;
    return 0;
}

}  // namespace

// ---- Pixels and attributes -------------------------------------------------------

// The colormap of the local 32-bit visual for windows made on it, one per connection.
static uint32_t argbColormap(uint32_t visual)
{
    static const void *s_for, *s_info;
    static uint32_t s_cmap, s_visual;
    // The colormap is reused while the connection, its info and the visual all match, and a change
    // in one of them makes a new one. xio must be set here.
    if (s_for != xio || s_info != xio->info || s_visual != visual) {
        s_for = xio;
        s_info = xio->info;
        s_visual = visual;
        // With no id to be had, nothing is sent and 0 is returned, which lxCreateSubwindow takes
        // as having no usable 32-bit visual.
        s_cmap = tvmFakeID();
        if (s_cmap) {
            XReq r;
            xreqBegin(&r, 78, 0, 16);  // CreateColormap, alloc None
            xreqCARD32(&r, s_cmap);
            xreqCARD32(&r, xioRoot(xio, 0));
            xreqCARD32(&r, visual);
            xreqSend(&r);
        }
    }
    return s_cmap;
}

// The local colormap of a window on a visual of its own: the LeanX colormap's when that is
// made on the same visual, else the visual's own (a colormap the local server never got, or
// one of another visual, would refuse the window).
static uint32_t ownColormap(uint32_t visual, uint32_t lxColormap)
{
    const ColormapRec *c = lxColormap ? (const ColormapRec *)LookupIDByType(lxColormap, RT_COLORMAP) : NULL;
    if (c && c->head.local && XVid(c->visual) == visual)
        return c->head.local;
    return argbColormap(visual);
}


// Reads a mask and its values, records them in the window and fills the list for the local server.
// The result is the number of values written, and *mask tells which attributes they belong to.
// Values come in ascending bit order: mask 0x12 is followed by a 4-byte pixel and a 1-byte
// gravity. The window's depth and visual must be set beforehand, since pixels and colormaps are
// converted by them.
int lxWindowAttributes(WindowRec *w, PackReader *r, uint32_t *mask, uint32_t *values)
{
    uint32_t lxMask = unpackCARD32(r), out = 0;
    int n = 0;
    for (uint32_t bit = 1; bit <= 0x4000 && !r->failed; bit <<= 1) {
        if (!(lxMask & bit))
            continue;
        // The LeanX width of each value: one byte for the small ones.
        int one = bit == 0x10 || bit == 0x20 || bit == 0x40 || bit == 0x200 || bit == 0x400 || bit == 0x1000;
        // A list cut short ends the loop without an error. The attributes read so far stay in
        // force and are still reported.
        if (prLeft(r) < (size_t)(one ? 1 : 4))
            break;
        // This value is stepped over so that the following ones are read from the right place, and
        // it is not passed on.
        if (one && bit == 0x1000) {
            prSkip(r, 1);
            continue;
        }
        uint32_t v;
        // Pixels are converted from the LeanX form for the window's own depth.
        if (bit == 0x2 || bit == 0x8) {
            v = lxConvertPixel(w->drawable.depth, prBytes(r, 4));
        } else {
            v = one ? unpackCARD8(r) : unpackCARD32(r);
        }
        switch (bit) {
        case 0x1:
            if (v == 0) {
                winSetFlag(w, WF_BACKGROUND_STATE, BackgroundNone);
            } else if (v == 1) {
                winSetFlag(w, WF_BACKGROUND_STATE, BackgroundParentRelative);
            } else {
                winSetFlag(w, WF_BACKGROUND_STATE, BackgroundPixmap);
                // The record keeps the LeanX id, while the list for the local server gets the
                // local pixmap.
                w->background = v;
                v = lx2x(RT_PIXMAP, v);
            }
            break;
        case 0x2:
            winSetFlag(w, WF_BACKGROUND_STATE, BackgroundPixel);
            w->background = v;
            break;
        case 0x4:
            if (v == 0) {
                // Zero copies the parent's border, so the flag is inherited too. A window without
                // a parent counts as having a pixel border.
                winSetFlag(w, WF_BORDER_IS_PIXEL, w->parent ? winFlag(w->parent, WF_BORDER_IS_PIXEL) : 1);
            } else {
                winSetFlag(w, WF_BORDER_IS_PIXEL, 0);
                v = lx2x(RT_PIXMAP, v);
            }
            break;
        case 0x8:
            winSetFlag(w, WF_BORDER_IS_PIXEL, 1);
            break;
        case 0x10:
            winSetFlag(w, WF_BIT_GRAVITY, v);
            break;
        case 0x20:
            winSetFlag(w, WF_WIN_GRAVITY, v);
            break;
        case 0x40:
            winSetFlag(w, WF_BACKING_STORE, v);
            break;
        case 0x80:
        case 0x100:
            // The value has already been read, so the reader stays in step. This continue belongs
            // to the loop and leaves the bit out of the mask.
            continue;  // not sent
        case 0x200:
            // The record keeps what the client asked for, while bit 0 of the wm flags can still
            // force override-redirect on the local window.
            winSetFlag(w, WF_OVERRIDE_REDIRECT, v != 0);
            if (w->wm)
                v |= w->wm->flags & 1;
            break;
        case 0x400: {
            uint32_t was = winFlag(w, WF_SAVE_UNDER);
            winSetFlag(w, WF_SAVE_UNDER, v & 1);
            // The screen is told only of a real change, because saveUnderChanged moves a running
            // count by one each time.
            if (was != (v & 1))
                saveUnderChanged(w, (int)(v & 1));
            break;
        }
        case 0x800:
            if (v == w->eventMask)
                continue;  // unchanged: not sent again
            // The record holds the client's mask alone, and the events this program needs are
            // added only to the value sent. A client mask of 0x4 with an own mask of 0x8000 goes
            // out as 0x8004.
            w->eventMask = v;
            v |= w->ownEventMask;
            break;
        case 0x2000:
            // A window on a visual of its own needs a colormap made on that same visual, or the X
            // server would refuse it.
            v = w->visual ? ownColormap(w->visual, v) : lx2x(RT_COLORMAP, v);
            break;
        case 0x4000:
            v = lx2x(RT_CURSOR, v);
            break;
        default:
            break;
        }
        // The bit and its value are added together, so the values always match the set bits in
        // ascending order.
        out |= bit;
        values[n++] = v;
    }
    ScreenRec *s = w->drawable.pScreen;
    // Called once the record's flags are set, with only the attributes that were kept.
    if (s && s->ChangeWindowAttributes)
        s->ChangeWindowAttributes(w, out);
    *mask = out;
    return n;
}

// ---- Handlers ----------------------------------------------------------------------

static int createRoot(uint32_t id, int width, int height, int depth)
{
    // A root that already exists makes a repeated request succeed without any change.
    if (_rootWindow)
        return 0;
    if (!width || !height || !xio)
        return BAD_VALUE;
    WindowRec *root = CreateWindow(id, 0, 0, 0, (unsigned)width, (unsigned)height, 0, depth, INPUT_OUTPUT);
    if (!root)
        return BAD_ALLOC;
    // The record is mapped before its local window is created. Outside mode 2, mapWindow and
    // unmapWindow then leave the root alone.
    MapWindow(root);
    uint32_t mask = 0, values[4];
    uint32_t visual = 0;
    if (depth != xioDefaultDepth(xio, 0)) {
        visual = xioVisual(xio, depth, -1);
        int n = 0;
        // A window whose depth differs from its parent's cannot inherit border or colormap, so
        // both are given. 0x200A is background pixel (0x2), border pixel (0x8) and colormap
        // (0x2000), and full screen adds override-redirect (0x200). The values must follow bit
        // order, so override-redirect goes before the colormap.
        mask = XDESKSETget()->FullScreen ? 0x220A : 0x200A;
        values[n++] = 0;  // background pixel
        values[n++] = 0;  // border pixel
        if (mask & 0x200)
            values[n++] = 1;  // override redirect
        values[n++] = lx2x(RT_COLORMAP, _defaultColormap[depth]);
    }
    sendCreate(root, xioRoot(xio, 0), 0, depth, 0, 0, width, height, 0, 0, visual, mask, values);
    tvmAdjust(root);
    xSelectEvents(xioRoot(xio, 0), lxRootEventMask(mode()));
    // Outside mode 2, a root whose size differs from the one in xdt is reported as a desktop
    // change.
    if (mode() != MODE_SINGLE && (width != xdt.width || height != xdt.height))
        notify_desktop_changes();
    xdtSetFlags(XDT_POINTER_IN);
    qrnShellMap();
    return 0;
}

int lxCreateDrawable(const uint8_t *p, int n)
{
    PackReader r;
    prInit(&r, p, (size_t)n, 0);
    uint32_t id = unpackCARD32(&r);
    int kind = unpackCARD8(&r);
    // The position is read only to reach the size behind it.
    unpackINT16(&r);
    unpackINT16(&r);
    int width = unpackCARD16(&r), height = unpackCARD16(&r);
    int depth = lxLocalDepth(unpackCARD8(&r));
    if (r.failed)
        return BAD_LENGTH;
    if (kind != 0 && kind != 1)
        return BAD_VALUE;
    if (!depth)
        return BAD_VALUE;
    // Kind 0 is the session root and kind 1 a pixmap. A pixmap id already in use as a drawable is
    // answered as success and the old drawable stays.
    if (kind == 0)
        return createRoot(id, width, height, depth);
    if (LookupIDByClass(id, RC_DRAWABLE))
        return 0;
    if (!width || !height)
        return BAD_VALUE;
    return CreatePixmap(id, width, height, depth) ? 0 : BAD_ALLOC;
}

int lxSetCursorPos(const uint8_t *p, int n)
{
    PackReader r;
    prInit(&r, p, (size_t)n, 0);
    uint32_t id = unpackCARD32(&r);
    int x = unpackINT16(&r), y = unpackINT16(&r);
    if (r.failed)
        return BAD_LENGTH;
    if (id == 0) {
        // The remote pointer of a shared or joined session, shown in the adaptor.
        int shared = __atomic_load_n(&bAreSharing, __ATOMIC_RELAXED) || (xdtFlags() & XDT_JOINED);
        if (effectiveSingleWindowMode() && shared)
            scMove(x, y);
        return 0;
    }
    // Looked up before the flags are tested, so an unknown window is refused even when the warp
    // would only be stored.
    uint32_t local = lx2x(RT_WINDOW, id);
    if (!local) {
        printf("lxSetCursorPos: 0x%x (%d,%d) window not found\n", id, x, y);
        return BAD_WINDOW;
    }
    // The pointer is warped at once only if it is inside and warping is allowed. Otherwise the
    // request is stored below for later.
    if ((xdtFlags() & (XDT_POINTER_IN | XDT_WARP_ALLOWED)) == (XDT_POINTER_IN | XDT_WARP_ALLOWED)) {
        XReq q;
        // WarpPointer with no source window, so the source rectangle stays zero and the move does
        // not depend on where the pointer is now.
        xreqBegin(&q, 41, 0, 24);
        xreqCARD32(&q, 0);
        xreqCARD32(&q, local);
        xreqINT16(&q, 0);
        xreqINT16(&q, 0);
        xreqCARD16(&q, 0);
        xreqCARD16(&q, 0);
        xreqINT16(&q, x);
        xreqINT16(&q, y);
        return xreqSend(&q) < 0 ? BAD_ALLOC : 0;
    }
    // There is one slot, so a later request replaces an earlier one. It holds the LeanX id rather
    // than the local one.
    xdt.warp_x = x;
    xdt.warp_y = y;
    xdt.warp_window = id;
    xdtSetFlags(XDT_WARP_PENDING);
    return 0;
}

int lxBell(const uint8_t *p, int n)
{
    PackReader r;
    prInit(&r, p, (size_t)n, 0);
    unpackCARD16(&r);
    unpackCARD16(&r);
    uint32_t third = unpackCARD16(&r);
    if (r.failed)
        return BAD_LENGTH;
    // When XKB is absent or its ring returns 0, the core Bell request below is used instead.
    if ((xdt.extensions & XDT_EXT_XKB) && dixEngine()->xkbRing(third))
        return 0;
    XReq q;
    // The percentage is the high byte taken as signed: 0x3200 rings at 50 and 0xCE00 at -50.
    xreqBegin(&q, 104, (uint32_t)(int8_t)(third >> 8), 4);
    return xreqSend(&q) < 0 ? BAD_ALLOC : 0;
}

int lxChangeWindowAttribute(const uint8_t *p, int n)
{
    PackReader r;
    prInit(&r, p, (size_t)n, 0);
    WindowRec *w = localWindow(unpackCARD32(&r));
    if (r.failed)
        return BAD_LENGTH;
    if (!w)
        return BAD_WINDOW;
    uint32_t mask, values[LX_WINDOW_ATTRIBUTES];
    int count = lxWindowAttributes(w, &r, &mask, values);
    if (w == _rootWindow && xio && w->drawable.depth != xioDefaultDepth(xio, 0)) {
        // A None pixmap or colormap would not match the root's depth.
        uint32_t kept = 0;
        // The list is compacted in place, which works because k never passes i. Mask 0x2001 with
        // values 0 and 7 loses its first entry, leaving mask 0x2000, value 7 and count 1.
        int k = 0, i = 0;
        for (uint32_t bit = 1; bit <= 0x4000; bit <<= 1) {
            if (!(mask & bit))
                continue;
            uint32_t v = values[i++];
            if ((bit == 0x1 || bit == 0x4 || bit == 0x2000) && v == 0)
                continue;
            kept |= bit;
            values[k++] = v;
        }
        mask = kept;
        count = k;
    }
    return xChangeWindowAttributes(w->drawable.local, mask & LOCAL_ATTRIBUTES, values, count) < 0 ? BAD_ALLOC : 0;
}

int lxConfigureWindow(const uint8_t *p, int n)
{
    PackReader r;
    prInit(&r, p, (size_t)n, 0);
    uint32_t id = unpackCARD32(&r);
    uint32_t mask = unpackCARD32(&r);
    int32_t x = 0, y = 0;
    uint32_t width = 0, height = 0, border = 0, sibling = 0, stack = 0;
    // A field is present only if its bit is set, in this order. All of them are read before
    // anything is applied, so a short payload changes nothing.
    if (mask & 0x01) x = unpackINT16(&r);
    if (mask & 0x02) y = unpackINT16(&r);
    if (mask & 0x04) width = unpackCARD16(&r);
    if (mask & 0x08) height = unpackCARD16(&r);
    if (mask & 0x10) border = unpackCARD16(&r);
    if (mask & 0x20) sibling = unpackCARD32(&r);
    if (mask & 0x40) stack = unpackCARD8(&r);
    if (r.failed)
        return BAD_LENGTH;
    WindowRec *w = localWindow(id);
    if (!w)
        return BAD_WINDOW;
    uint32_t low = mask & 0x7F;
    // X does not allow a zero width or height, so these are refused before the tree or the local
    // window is touched.
    if (((low & 0x04) && !width) || ((low & 0x08) && !height))
        return BAD_VALUE;
    uint32_t localSibling = 0;
    if (low & 0x20) {
        WindowRec *s = localWindow(sibling);
        if (!s)
            return BAD_WINDOW;
        // A framed sibling is represented by its frame, because that is the window standing beside
        // others in the local stacking order.
        localSibling = s->wm && s->wm->frame ? s->wm->frame : s->drawable.local;
    }
    if (mask & 0xC0000000u) {
        // The rest of the payload is the shape, clip kind first.
        const uint8_t *tail = r.p;
        int left = (int)prLeft(&r);
        // Both shape kinds can be set in one request, and each then gets the same bytes.
        if (mask & 0x80000000u)
            dixEngine()->shapeSet(w, 0x80000000u, tail, left);
        if (mask & 0x40000000u)
            dixEngine()->shapeSet(w, 0x40000000u, tail, left);
    }
    // A request that only sets a shape ends here.
    if (!low)
        return 0;
    // Outside mode 2, a top-level without override-redirect has only its local window configured
    // here. Its record is left as it is.
    if (mode() == MODE_SINGLE || winFlag(w, WF_OVERRIDE_REDIRECT) || !isToplevel(w))
        ConfigureWindow(id, low, x, y, width, height, border, sibling, (int)stack);
    uint32_t values[7];
    int k = 0;
    // The entries stand in the order of their mask bits, as the local request expects. A low mask
    // of 0x44 packs just the width and the stacking mode.
    const uint32_t given[7] = {(uint32_t)x, (uint32_t)y, width, height, border, localSibling, stack};
    for (int i = 0; i < 7; i++)
        if (low & (1u << i))
            values[k++] = given[i];
    return qrnConfigureWindow(w->drawable.local, low, values) < 0 ? BAD_ALLOC : 0;
}

// Outside display mode 2 the session root stands for the desktop: its own local window is never
// shown, and the root of the tree stays mapped as the desktop's root does.
static int desktopStandIn(const WindowRec *w) { return w == _rootWindow && mode() != MODE_SINGLE; }

static int mapWindow(WindowRec *w)
{
    if (desktopStandIn(w))
        return 0;
    if (managedToplevel(w)) {
        // A window already mapped needs nothing. If an unmap was noted while the first map was
        // still pending, mapping again just withdraws it, since the local map request has already
        // gone out.
        if (winFlag(w, WF_MAPPED))
            return 0;
        if (winFlag(w, WF_UNMAP_REQUESTED)) {
            winSetFlag(w, WF_UNMAP_REQUESTED, 0);
            return 0;
        }
        winSetFlag(w, WF_MAP_PENDING, 1);
        qrnMapWindow(w->drawable.local);
        return 0;
    }
    int result = MapWindow(w);
    qrnMapWindow(w->drawable.local);
    return result;
}

static int unmapWindow(WindowRec *w)
{
    if (desktopStandIn(w))
        return 0;
    // The map is still in flight, so the unmap is only noted in a flag, and mapWindow can cancel
    // it by clearing that flag.
    if (winFlag(w, WF_MAP_PENDING) && !winFlag(w, WF_MAPPED)) {
        winSetFlag(w, WF_UNMAP_REQUESTED, 1);
        return 0;
    }
    int result = UnmapWindow(w, 0);
    qrnUnmapWindow(w->drawable.local);
    return result;
}

// A request whose payload is one window: the action on that window's record.
static int onWindow(const uint8_t *p, int n, int (*act)(WindowRec *))
{
    PackReader r;
    prInit(&r, p, (size_t)n, 0);
    WindowRec *w = localWindow(unpackCARD32(&r));
    // Tested before the record, so that a payload too short for an id gives a length error rather
    // than a bad window.
    if (r.failed)
        return BAD_LENGTH;
    if (!w)
        return BAD_WINDOW;
    return act(w);
}

int lxMapWindow(const uint8_t *p, int n) { return onWindow(p, n, mapWindow); }
int lxUnmapWindow(const uint8_t *p, int n) { return onWindow(p, n, unmapWindow); }

int lxSetProperty(const uint8_t *p, int n)
{
    PackReader r;
    prInit(&r, p, (size_t)n, 0);
    unpackCARD8(&r);
    uint32_t id = unpackCARD32(&r);
    uint32_t property = unpackCARD32(&r);
    if (r.failed)
        return BAD_LENGTH;
    uint32_t local = lx2x(RT_WINDOW, id);
    if (!local)
        return BAD_WINDOW;
    // The session root's properties stay on its own local window, off the desktop's root.
    if (tvmDesktopRoot(local))
        local = _rootWindow->drawable.local;
    // The type byte and the two ids take 1 + 4 + 4 = 9 bytes, and the property data follows. The
    // length check above ensures that n - 9 is not negative.
    return setProperty(local, property, p + 9, n - 9);
}

// A value of an attribute list (in mask order) unless the list has one.
static void defaultValue(uint32_t *mask, uint32_t *values, uint32_t bit, uint32_t value)
{
    if (*mask & bit)
        return;
    // The new value's place is the number of set bits below its own. Adding 0x8 to mask 0x2002
    // gives place 1: the colormap value moves from slot 1 to slot 2 and the mask becomes 0x200A.
    // The array must have room for one more value.
    int at = __builtin_popcount(*mask & (bit - 1)), count = __builtin_popcount(*mask);
    for (int i = count; i > at; i--)
        values[i] = values[i - 1];
    values[at] = value;
    *mask |= bit;
}

int lxCreateSubwindow(const uint8_t *p, int n)
{
    PackReader r;
    prInit(&r, p, (size_t)n, 0);
    uint32_t id = unpackCARD32(&r), parentId = unpackCARD32(&r);
    int peerDepth = unpackCARD8(&r);
    int x = unpackINT16(&r), y = unpackINT16(&r);
    int width = unpackCARD16(&r), height = unpackCARD16(&r), border = unpackCARD16(&r);
    uint32_t lxVisual = unpackCARD32(&r);
    if (r.failed)
        return BAD_LENGTH;
    // A repeated create for a known id succeeds and leaves the existing window alone.
    if (window(id))
        return 0;
    WindowRec *parent = localWindow(parentId);
    if (!parent)
        return BAD_WINDOW;
    if (parent->drawable.klass == INPUT_ONLY)
        return BAD_MATCH;  // an input-only window has no drawing children
    int depth = lxLocalDepth(peerDepth);
    if (!depth)
        return BAD_VALUE;
    if (!width || !height)
        return BAD_VALUE;
    uint32_t visual = XVid(lxVisual), argb = 0;
    // A depth-32 window of no mapped visual: on the local 32-bit visual when there is one
    // (the session's depth-32 GCs draw on it), else at the host depth.
    if (depth == 32 && !visual && xio && (argb = xioVisual(xio, 32, 4)) != 0 && argbColormap(argb))
        visual = argb;
    if (depth == 32 && !visual) {
        // A 32-bit visual may have been found without a colormap for it. Clearing argb keeps the
        // defaults below from being added to a window made at the host depth.
        argb = 0;
        depth = lxLocalDepth(LeanXHostDepth);
        if (!depth)
            return BAD_VALUE;
        visual = xio && xio->info && xio->info->n_screens ? xio->info->screens[0].root_visual : 0;
    }
    WindowRec *w = CreateWindow(id, parentId, x, y, (unsigned)width, (unsigned)height, (unsigned)border, depth,
                                INPUT_OUTPUT);
    if (!w)
        return BAD_ALLOC;
    // Must come before the attributes are decoded, since the colormap attribute is chosen by this
    // visual.
    if (depth == 32)
        w->visual = visual;
    uint32_t mask, values[LX_WINDOW_ATTRIBUTES];
    // Decoding writes flags into the record, so it has to follow CreateWindow.
    lxWindowAttributes(w, &r, &mask, values);
    if (argb) {  // a depth other than the parent's: its own border and colormap
        defaultValue(&mask, values, 0x8, 0);
        defaultValue(&mask, values, 0x2000, argbColormap(argb));
    }
    sendCreate(w, parent->drawable.local, id, depth, x, y, width, height, border, INPUT_OUTPUT, visual, mask,
               values);
    tvmAdjust(w);
    // The local window is created under the root's own local window and then moved to the
    // desktop's root, at the same position.
    if (mode() != MODE_SINGLE && parent == _rootWindow && xio)
        qrnReparentWindow(w->drawable.local, xioRoot(xio, 0), x, y);
    return 0;
}

int lxReparentWindow(const uint8_t *p, int n)
{
    PackReader r;
    prInit(&r, p, (size_t)n, 0);
    WindowRec *w = localWindow(unpackCARD32(&r));
    WindowRec *parent = localWindow(unpackCARD32(&r));
    int x = unpackINT16(&r), y = unpackINT16(&r);
    if (r.failed)
        return BAD_LENGTH;
    if (!w || !parent)
        return BAD_WINDOW;
    // The tree stays a tree: no root to move, no parent inside the window's own subtree.
    if (!w->parent || isAncestorOrSelf(w, parent))
        return BAD_MATCH;
    // X allows only input-only windows inside an input-only parent.
    if (parent->drawable.klass == INPUT_ONLY && w->drawable.klass == INPUT_OUTPUT)
        return BAD_MATCH;
    // The tree moves first, and if it refuses, the local window stays where it is.
    int result = ReparentWindow(w, parent, x, y);
    if (result)
        return result;
    // The session root as parent means the desktop's root on the local side, except in mode 2,
    // where its own local window is used.
    uint32_t localParent = parent == _rootWindow && mode() != MODE_SINGLE && xio ? xioRoot(xio, 0)
                                                                                 : parent->drawable.local;
    qrnReparentWindow(w->drawable.local, localParent, x, y);
    return 0;
}

static int ungrabPointer(void)
{
    XReq q;
    xreqBegin(&q, 27, 0, 8);
    // Time 0 is CurrentTime, so the grab is released whenever it began.
    xreqCARD32(&q, 0);
    return xreqSend(&q) < 0 ? BAD_ALLOC : 0;
}

int lxManipulateWindow(const uint8_t *p, int n)
{
    PackReader r;
    prInit(&r, p, (size_t)n, 0);
    int code = unpackCARD8(&r);
    uint32_t id = unpackCARD32(&r);
    // The cursor is optional. The code and window id take 5 bytes, so a payload that also has it
    // is at least 9 long.
    uint32_t cursor = n > 8 ? unpackCARD32(&r) : 0;
    if (r.failed)
        return BAD_LENGTH;
    // Releasing the pointer needs no window, so this comes before the lookup and ignores the id.
    if (code == 4)
        return ungrabPointer();
    if (code > 6 || code == 5)
        return BAD_VALUE;
    WindowRec *w = localWindow(id);
    if (!w)
        return BAD_WINDOW;
    uint32_t local = lx2x(RC_DRAWABLE, id);
    if (tvmDesktopRoot(local) && code <= 3) {
        // The root's children are the session's top-levels, each under the desktop's root
        // among the local applications' windows: they are mapped one by one, and the
        // desktop's root itself is never iconified or grabbed.
        if (code > 1)
            return BAD_MATCH;
        // The next sibling is fetched before acting on the current one. Going through mapWindow
        // and unmapWindow keeps the pending flags right, and windows whose map is still pending
        // are unmapped too.
        for (WindowRec *c = w->firstChild, *next; c; c = next) {
            next = c->nextSib;
            if (code == 0 && !winFlag(c, WF_MAPPED))
                mapWindow(c);
            else if (code == 1 && (winFlag(c, WF_MAPPED) || winFlag(c, WF_MAP_PENDING)))
                unmapWindow(c);
        }
        return 0;
    }
    switch (code) {
    case 0:
        MapSubwindows(w);
        qrnMapSubwindows(local);
        return 0;
    case 1:
        UnmapSubwindows(w);
        qrnUnmapSubwindows(local);
        return 0;
    case 2: {
        const uint32_t hints[9] = {2, 0, 3, 0, 0, 0, 0, 0, 0};  // state hint: iconic
        // Atom 35 is WM_HINTS, used as both property and type. The data is nine 32-bit fields, 36
        // bytes, and replaces the earlier hints.
        return qrnChangeProperty(local, 0, 35, 35, 32, hints, sizeof hints) ? 0 : BAD_ALLOC;
    }
    case 3: {
        if (mode() == MODE_SINGLE || !xio)
            return 0;
        // GrabPointer draws a reply, so a place for it is registered before the request goes out.
        xioRegisterReply(xio, NULL, NULL);  // the reply is discarded
        XReq q;
        xreqBegin(&q, 26, 1, 24);
        xreqCARD32(&q, local);
        // Both grab modes are 1, asynchronous, so events keep flowing during the grab. No window
        // confines the pointer, and time 0 is CurrentTime.
        xreqCARD16(&q, GRAB_EVENTS);
        xreqCARD8(&q, 1);
        xreqCARD8(&q, 1);
        xreqCARD32(&q, 0);
        xreqCARD32(&q, lx2x(RT_CURSOR, cursor));
        xreqCARD32(&q, 0);
        return xreqSend(&q) < 0 ? BAD_ALLOC : 0;
    }
    default: {  // 6: the focus to the window's top-level
        if (mode() == MODE_SINGLE || w == _rootWindow)
            return 0;  // the root's own local window never takes the focus outside mode 2
        WindowRec *top = w;
        // Climbs until the parent is the root, the one window without a parent. The focus goes to
        // that top-level, while lastSetFocusRequest remembers the window actually asked for.
        while (top->parent && top->parent->parent)
            top = top->parent;
        _setInputFocus(top->drawable.local);
        lastSetFocusRequest = w->drawable.local;
        return 0;
    }
    }
}

int lxCreateInputWindow(const uint8_t *p, int n)
{
    PackReader r;
    prInit(&r, p, (size_t)n, 0);
    uint32_t id = unpackCARD32(&r), parentId = unpackCARD32(&r);
    int x = unpackINT16(&r), y = unpackINT16(&r);
    int width = unpackCARD16(&r), height = unpackCARD16(&r);
    if (r.failed)
        return BAD_LENGTH;
    if (window(id))
        return 0;
    WindowRec *parent = localWindow(parentId);
    if (!parent)
        return BAD_WINDOW;
    if (!width || !height)
        return BAD_VALUE;
    // An input-only window has no border and a depth of 0, as X requires, so neither is read from
    // the payload.
    WindowRec *w = CreateWindow(id, parentId, x, y, (unsigned)width, (unsigned)height, 0, 0, INPUT_ONLY);
    if (!w)
        return BAD_ALLOC;
    uint32_t mask, values[LX_WINDOW_ATTRIBUTES];
    lxWindowAttributes(w, &r, &mask, values);
    uint32_t localParent = parent->drawable.local;
    // Unlike lxCreateSubwindow, this picks the desktop's root before creating, so no later
    // reparenting is needed.
    if (mode() != MODE_SINGLE && parent == _rootWindow && xio)
        localParent = xioRoot(xio, 0);
    sendCreate(w, localParent, id, 0, x, y, width, height, 0, INPUT_ONLY, 0, mask, values);
    tvmAdjust(w);
    return 0;
}
