/*
 * Receives the core events of the host X server as 32-byte records and turns them into small
 * packed messages on the session link, or into X requests back to the host. tvmRegisterCoreEvents
 * installs the handlers of coreEventTable on a connection. Input handlers offer an event to the
 * scroll bars or the full screen button first, and what those take goes no further. Host window
 * ids are mapped to session ids with x2lx, and a result of 0 means the window is not the
 * session's. Pressed keys, the last focus and the running exposure series are kept between events,
 * so the order in which events arrive matters.
 */
#include "dix/hostevents.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "dix/display.h"
#include "dix/expose.h"
#include "dix/adaptor.h"
#include "dix/fullscreen.h"
#include "dix/selection.h"
#include "dix/leanx/devices.h"
#include "dix/qrnreq.h"
#include "dix/resource.h"
#include "dix/sessionconfig.h"
#include "dix/enginemsg.h"
#include "dix/upcalls.h"
#include "dix/window.h"
#include "dix/wmmirror.h"
#include "link/pio.h"
#include "link/xio.h"
#include "foundation/pack.h"
#include "foundation/trace.h"
#include "mi/region.h"

// Session id, not host id, of the window last reported with WM_FOCUS. wmNotify compares against it
// to drop repeated reports, and a WM_FOCUS_LOST for the same window sets it to 0.
uint32_t lastFocusWindow;
uint32_t lastSetFocusRequest;

namespace {

enum { MODE_SESSION_WM = 0, MODE_LOCAL_WM = 1, MODE_SINGLE = 2, MODE_PROXY_WM = 3 };
enum { NOTIFY_MODIFIERS = 10, NOTIFY_HWHEEL = 11 };
enum { NotifyInferior = 2 };
enum { X_WarpPointer = 41, X_SetInputFocus = 42, X_InstallColormap = 81 };
enum { EXPOSE_STATIC = 1024 };

// Set by a button press or release that is handled here. The next motion then sends the modifier
// state ahead of its point; a motion that returns early leaves the flag set, so the state goes out
// again with the next one.
int s_modifiersPending;
// Rectangles of the exposure series being collected, null between series. appendExpose creates it
// and sendExposed destroys it.
RegionPtr s_exposed;
// Keyboard and modifier changes come as XKEYBOARD events, not as core MappingNotify.
int s_keyboardByXkb;
// The modifiers each XKB group stands for in the core protocol's state (group 1 first).
uint8_t s_groupCompat[4];
// Keycodes sent as pressed and not released yet; the point and state of the last key message.
uint8_t s_keysDown[32];
// Releases made up by releaseKeys have no event of their own, so they reuse the point and state
// stored here.
int s_lastKeyX, s_lastKeyY;
uint32_t s_lastKeyState;
uint32_t s_wmProtocols, s_wmDelete;
// Connection the two atoms above were interned on. Atom numbers belong to one server, so another
// connection needs its own.
XioRec *s_atomsOn;

int mode() { return xdt.display_mode; }
int inputOn() { return pio && (xdtFlags() & XDT_INPUT); }

// Without a link the message is dropped silently; callers get no result to check.
void send(int code, const uint8_t *body, int n)
{
    if (pio)
        pioSendMessage(pio, code, body, n);
}

void notifyState(int kind, uint32_t value)
{
    uint8_t body[4];
    packCARD16(packCARD16(body, (uint32_t)kind), value);
    send(UP_NOTIFY_STATE, body, 4);
}

// Coordinates may be negative, left of or above the origin. They travel as the low 16 bits in
// two's complement, so -5 goes as 0xFFFB.
void sendPoint(int code, int x, int y)
{
    uint8_t body[4];
    packCARD16(packCARD16(body, (uint32_t)x), (uint32_t)y);
    send(code, body, 4);
}

// 0 until there is a root window. Callers that must not match a zero window id test the id as
// well.
uint32_t rootHost() { return _rootWindow ? _rootWindow->drawable.local : 0; }

// Input coordinates: the event's own in single-window mode, else the root's minus the origin.
void eventPoint(const uint8_t *ev, int *x, int *y)
{
    // Key, button and motion events hold the root position at bytes 20 and 22 and the position in
    // the event window at 24 and 26. With root_x 100, a pointer at root x 500 gives 400 outside
    // single-window mode.
    if (mode() == MODE_SINGLE) {
        *x = getINT16(ev + 24);
        *y = getINT16(ev + 26);
    } else {
        *x = getINT16(ev + 20) - xdt.root_x;
        *y = getINT16(ev + 22) - xdt.root_y;
    }
}

WindowRec *sessionWindow(uint32_t local)
{
    uint32_t id = local ? x2lx(local) : 0;
    return id ? (WindowRec *)LookupIDByType(id, RT_WINDOW) : nullptr;
}

// ---- Keys --------------------------------------------------------------------------

// An event's key and button state in the core protocol's form, whatever the connection is.
uint32_t eventState(const uint8_t *ev) { return hostCoreState(getCARD16(ev + 28)); }

// One bit per keycode, laid out like the QueryKeymap reply: keycode 38 is bit 6 of byte 4.
int keyDown(int keycode) { return (s_keysDown[keycode >> 3] >> (keycode & 7)) & 1; }

// The bitmap changes only when a message is really sent. A press swallowed while input is off
// therefore never leads to a made-up release later.
void keyMessage(int code, int keycode, int x, int y, uint32_t state)
{
    if (!inputOn())
        return;
    uint8_t body[8];
    uint8_t *p = packCARD8(body, (uint32_t)keycode);
    p = packCARD8(p, 0);
    p = packCARD16(p, (uint32_t)x);
    p = packCARD16(p, (uint32_t)y);
    packCARD16(p, state);
    send(code, body, 8);
    uint8_t bit = (uint8_t)(1u << (keycode & 7));
    if (code == UP_KEY_PRESS)
        s_keysDown[keycode >> 3] |= bit;
    else
        s_keysDown[keycode >> 3] &= (uint8_t)~bit;
    s_lastKeyX = x;
    s_lastKeyY = y;
    s_lastKeyState = state;
}

void sendKey(int code, const uint8_t *ev)
{
    int x, y;
    eventPoint(ev, &x, &y);
    keyMessage(code, ev[1], x, y, eventState(ev));
}

// Releases the keys sent as pressed; with keymap, only those it shows up.
void releaseKeys(const uint8_t *keymap)
{
    for (int k = 0; k < 256; k++)
        if (keyDown(k) && !(keymap && ((keymap[k >> 3] >> (k & 7)) & 1)))
            keyMessage(UP_KEY_RELEASE, k, s_lastKeyX, s_lastKeyY, s_lastKeyState);
    // keyMessage clears the bits itself, but not when input is off. Clearing the whole map here
    // keeps stale keys from being released at some later focus change.
    if (!keymap)
        memset(s_keysDown, 0, sizeof s_keysDown);
}

void onKeyPress(XioRec *, const uint8_t *ev)
{
    const XdesksetRecord *cfg = XDESKSETget();
    if (mode() == MODE_SINGLE && cfg && cfg->FullScreen && CheckFullScreenShortcut(ev[1], (int)eventState(ev)))
        return;
    sendKey(UP_KEY_PRESS, ev);
}

void onKeyRelease(XioRec *, const uint8_t *ev) { sendKey(UP_KEY_RELEASE, ev); }

// ---- Buttons and motion --------------------------------------------------------------

// Buttons above 7 have no code of their own: nothing goes upstream for them.
int pressCode(int button) { return button == 6 || button == 7 ? 16 + button : button <= 5 ? 18 + button : 0; }
// Button 6 shares its code with button 4, and 7 with 5: the releases are 21 + 6 = 23 + 4 = 27, the
// presses 16 + 6 = 18 + 4 = 22. NOTIFY_HWHEEL, sent just before, is what tells the two wheels
// apart.
int releaseCode(int button) { return button == 6 || button == 7 ? 21 + button : button <= 5 ? 23 + button : 0; }

// A click may land on a nested child, so the parents are walked up to the first top-level window,
// which gets the focus. If there is none on the way, the focus stays where it is.
void focusOnClick(uint32_t local)
{
    if (local == xdtLocalRoot()) {
        _setInputFocus(local);
        return;
    }
    for (WindowRec *w = sessionWindow(local); w; w = w->parent)
        if (winFlag(w, WF_TOPLEVEL)) {
            _setInputFocus(w->drawable.local);
            return;
        }
}

void onButtonPress(XioRec *, const uint8_t *ev)
{
    if (sbButtonPress(ev) || unFullScreenButton1Pressed(ev))
        return;
    int button = ev[1];
    if (button < 1 || button > 7)
        return;
    // The low eight bits are Shift, Lock, Control and Mod1 to Mod5; the mask cuts off the button
    // bits above them.
    notifyState(NOTIFY_MODIFIERS, eventState(ev) & 0xFF);
    if (button == 6 || button == 7)
        notifyState(NOTIFY_HWHEEL, 1);
    // Done before the press is sent, so that a focus report reaches the session ahead of the click
    // that caused it.
    if (mode() == MODE_SESSION_WM)
        focusOnClick(getCARD32(ev + 12));
    if (inputOn()) {
        int x, y;
        eventPoint(ev, &x, &y);
        sendPoint(pressCode(button), x, y);
    }
    lxselButton(button, 1);
    s_modifiersPending = 1;
}

void onButtonRelease(XioRec *, const uint8_t *ev)
{
    if (sbButtonRelease(ev))
        return;
    int button = ev[1];
    if (button < 1 || button > 7)
        return;
    if (button == 6 || button == 7)
        notifyState(NOTIFY_HWHEEL, 1);
    if (inputOn()) {
        int x, y;
        eventPoint(ev, &x, &y);
        // The release can be reported against another window than the root, and its own
        // coordinates are then relative to that window. They are worked out again from the root
        // position: root x 640 with the session root at 600 gives 40.
        if (mode() == MODE_SINGLE && _rootWindow && getCARD32(ev + 12) != rootHost()) {
            x = getINT16(ev + 20) - _rootWindow->drawable.x;
            y = getINT16(ev + 22) - _rootWindow->drawable.y;
        }
        sendPoint(releaseCode(button), x, y);
    }
    if (button == 1 || button == 2)
        lxselButton(button, 0);
    s_modifiersPending = 1;
}

void onMotion(XioRec *, const uint8_t *ev)
{
    uint32_t state = eventState(ev);
    if (sbMotionNotify(ev))
        return;
    // The result is ignored on purpose of the flow: motion over the hover zone still goes on to
    // the session.
    unFullScreenMotionNotify(ev);
    if (s_modifiersPending)
        notifyState(NOTIFY_MODIFIERS, state);
    if (mode() == MODE_SINGLE && getCARD32(ev + 12) != rootHost())
        return;
    scHide();
    if (inputOn()) {
        int x, y;
        eventPoint(ev, &x, &y);
        sendPoint(UP_MOTION, x, y);
    }
    s_modifiersPending = 0;
}

// ---- Crossing and focus ----------------------------------------------------------------

void onEnter(XioRec *, const uint8_t *ev)
{
    // The pointer came back from a child of the same window, so it had not left.
    if (ev[1] == NotifyInferior)
        return;
    xdtSetFlags(XDT_POINTER_IN);
    // A warp asked for while the pointer was outside waits for this entry. The flag is cleared
    // first, so the warp is tried once even if its window no longer exists.
    if (xdtFlags() & XDT_WARP_PENDING) {
        xdtClearFlags(XDT_WARP_PENDING);
        // Relative to the window the proxy named; dropped when it is gone.
        uint32_t local = lx2x(RT_WINDOW, xdt.warp_window);
        if (local)
            qrnWarpPointer(local, xdt.warp_x, xdt.warp_y);
    }
    lxselEnterNotify(getCARD32(ev + 4));
}

void onLeave(XioRec *, const uint8_t *ev)
{
    if (unFullScreenEnterLeaveNotify(ev))
        return;
    if (ev[1] == NotifyInferior)
        return;
    xdtClearFlags(XDT_POINTER_IN);
    lxselLeaveNotify();
}

void onFocusIn(XioRec *, const uint8_t *ev)
{
    if (mode() == MODE_SINGLE || !(xdtFlags() & XDT_INPUT))
        return;
    uint32_t local = getCARD32(ev + 4);
    if (local == xdtLocalRoot()) {
        if (_rootWindow)
            wmNotify(_rootWindow->drawable.id, WM_FOCUS);
        return;
    }
    WindowRec *w = sessionWindow(local);
    if (w)
        wmNotify(w->drawable.id, WM_FOCUS);
}

// The LeanX window of a session window that can hold the keyboard focus (0: none). The host
// root, reported as the session's root when it gets the focus, is none here: the keys then go
// to whatever window is under the pointer.
uint32_t focusWindow(uint32_t local)
{
    // The test for a nonzero id comes first: a match with rootHost() then proves that _rootWindow
    // is set and can be read.
    if (local && local == rootHost())
        return _rootWindow->drawable.id;
    WindowRec *w = sessionWindow(local);
    return w ? w->drawable.id : 0;
}

// The keys released elsewhere never come back as releases: once the focus has left the
// session, every key sent as pressed is released upstream; when it went to another session
// window (or came back already), those the server no longer holds down.
void onFocusOut(XioRec *x, const uint8_t *ev)
{
    enum { NotifyNormal = 0, NotifyWhileGrabbed = 3, NotifyVirtual = 1, NotifyNonlinearVirtual = 4 };
    int detail = ev[1], how = ev[8];
    // Changes caused by a grab starting or ending do not move the focus. The inferior and virtual
    // details mean that it went to a child or merely passed through this window.
    if ((how != NotifyNormal && how != NotifyWhileGrabbed) || detail == NotifyInferior || detail == NotifyVirtual ||
        detail == NotifyNonlinearVirtual)
        return;
    uint32_t id = focusWindow(getCARD32(ev + 4));
    if (!id)
        return;
    uint32_t now = qrnGetInputFocus();
    // 0 (None) and 1 (PointerRoot) are special focus values, not windows.
    if (now > 1 && focusWindow(now)) {
        static const uint8_t query[4] = {44, 0, 1, 0};  // QueryKeymap
        const uint8_t *rep = xioRoundTrip(x, query, 4);
        // Byte 0 is 1 for a reply, and the 32-byte key map starts at byte 8. On an error or no
        // reply nothing is released, and the keys stay marked as pressed.
        if (rep && rep[0] == 1)
            releaseKeys(rep + 8);
        return;
    }
    // Runs before the focus report below, so the session gets the releases while it still counts
    // the window as focused.
    releaseKeys(nullptr);
    // Where a local window manager moves the focus, the session hears that it left.
    if ((mode() == MODE_LOCAL_WM || mode() == MODE_PROXY_WM) && id == lastFocusWindow)
        wmNotify(id, WM_FOCUS_LOST);
}

// ---- Exposures -------------------------------------------------------------------------

void appendExpose(int x, int y, int width, int height, int count)
{
    BoxRec box = {(int16_t)x, (int16_t)y, (int16_t)(x + width), (int16_t)(y + height)};
    if (!s_exposed) {
        // count is the number of events still to follow, so the first event of a series of four
        // carries 3 and makes room for 4 rectangles.
        s_exposed = miRegionCreate(nullptr, count + 1 > 0 ? count + 1 : 1);
        if (!s_exposed)
            FatalError("_appendExpose: BadAlloc\n");
    }
    RegionRec one;
    miRegionInit(&one, &box, 0);
    miRegionAppend(s_exposed, &one);
    miRegionUninit(&one);
}

void sendExposed(uint32_t id, WindowRec *w, uint32_t sequence)
{
    int overlap = 0;
    // Appending leaves the rectangles unsorted and possibly overlapping. Validation merges them
    // and must come before the region is subtracted from, counted or read.
    miRegionValidate(s_exposed, &overlap);
    if (w)
        subtractAlreadyExposedRegion(w, s_exposed, sequence);
    // One box goes as the extents (miRegionRects gives them when the region has no data).
    int n = miRegionNotEmpty(s_exposed) ? miRegionNumRects(s_exposed) : 0;
    const BoxRec *boxes = n == 1 ? &s_exposed->extents : miRegionRects(s_exposed);
    if (n && pio) {
        // The body is 4 bytes of id plus 8 per rectangle, so 127 rectangles (1020 bytes) still fit
        // and 128 (1028) go to the heap. If that allocation fails, the exposure is not sent, but
        // the region is still dropped below.
        static uint8_t fixed[EXPOSE_STATIC];
        size_t size = 4 + 8 * (size_t)n;
        uint8_t *body = size <= EXPOSE_STATIC ? fixed : (uint8_t *)malloc(size);
        if (body) {
            uint8_t *p = packCARD32(body, id);
            for (int i = 0; i < n; i++) {
                const BoxRec &b = boxes[i];
                p = packINT16(p, b.x1);
                p = packINT16(p, b.y1);
                p = packCARD16(p, (uint32_t)(b.x2 - b.x1));
                p = packCARD16(p, (uint32_t)(b.y2 - b.y1));
            }
            send(UP_EXPOSE, body, (int)size);
            if (body != fixed)
                free(body);
        }
    }
    miRegionDestroy(s_exposed);
    s_exposed = nullptr;
}

// Collects rectangles until count reaches 0, then sends them as one message. A single region is
// enough for all windows because the X server sends the events of one series without others of its
// kind in between.
void exposeSeries(uint32_t local, int needWindow, int x, int y, int width, int height, int count, uint32_t sequence)
{
    uint32_t id = x2lx(local);
    WindowRec *w = id ? (WindowRec *)LookupIDByType(id, RT_WINDOW) : nullptr;
    if (!id || (needWindow && !w))
        return;
    appendExpose(x, y, width, height, count);
    if (count == 0)
        sendExposed(id, w, sequence);
}

void onExpose(XioRec *, const uint8_t *ev)
{
    exposeSeries(getCARD32(ev + 4), 0, getCARD16(ev + 8), getCARD16(ev + 10), getCARD16(ev + 12),
                 getCARD16(ev + 14), getCARD16(ev + 16), getCARD16(ev + 2));
}

// The drawable here can be a pixmap, hence the demand for a real window. The count sits at byte
// 18, not 16 as in Expose, because the minor opcode comes before it.
void onGraphicsExpose(XioRec *, const uint8_t *ev)
{
    exposeSeries(getCARD32(ev + 4), 1, getCARD16(ev + 8), getCARD16(ev + 10), getCARD16(ev + 12),
                 getCARD16(ev + 14), getCARD16(ev + 18), getCARD16(ev + 2));
}

// ---- Structure, colormaps, client messages, mappings ----------------------------------

void onDestroy(XioRec *, const uint8_t *ev)
{
    if (mode() != MODE_SINGLE)
        wmDestroyNotify(ev);
    sbDestroyNotify(getCARD32(ev + 8));
}

void onUnmap(XioRec *, const uint8_t *ev)
{
    if (mode() != MODE_SINGLE)
        wmUnmapNotify(ev);
}

void onMap(XioRec *, const uint8_t *ev)
{
    if (mode() != MODE_SINGLE) {
        wmMapNotify(ev);
        return;
    }
    const XdesksetRecord *cfg = XDESKSETget();
    if (cfg && cfg->FullScreen)
        checkRootWindowMapped(ev);
}

void onReparent(XioRec *, const uint8_t *ev)
{
    if (mode() != MODE_SINGLE)
        wmReparentNotify(ev);
    else
        checkAdaptorReparented(getCARD32(ev + 8), getCARD32(ev + 12));
}

void onConfigure(XioRec *, const uint8_t *ev)
{
    if (mode() != MODE_SINGLE) {
        wmConfigureNotify(ev);
        return;
    }
    // Full screen remembers the size; the scroll bars follow it in every case.
    checkAdaptorResize(ev);
    sbResize(ev);
}

void onProperty(XioRec *, const uint8_t *ev)
{
    // The selection code sees the change first; the window manager code gets what it did not take.
    if (!lxselPropertyNotify(ev))
        wmPropertyNotify(ev);
}

void onColormap(XioRec *, const uint8_t *ev)
{
    uint32_t window = getCARD32(ev + 4), colormap = getCARD32(ev + 8);
    // Goes on only when the window was given a new colormap (byte 12) that is not installed (byte
    // 13 is 0), and when both ids belong to the session.
    if (!ev[12] || ev[13] != 0 || !x2lx(window) || !x2lx(colormap))
        return;
    XReq q;
    xreqBegin(&q, X_InstallColormap, 0, 8);
    xreqCARD32(&q, colormap);
    xreqSend(&q);
}

void protocolAtoms(XioRec *x)
{
    if (s_atomsOn == x && s_wmProtocols)
        return;
    s_wmProtocols = xioInternAtom(x, "WM_PROTOCOLS", 0);
    s_wmDelete = xioInternAtom(x, "WM_DELETE_WINDOW", 0);
    s_atomsOn = x;
}

void onClientMessage(XioRec *x, const uint8_t *ev)
{
    if (ev[1] != 32)
        return;
    protocolAtoms(x);
    if (!s_wmProtocols || getCARD32(ev + 8) != s_wmProtocols || getCARD32(ev + 12) != s_wmDelete)
        return;
    uint32_t local = getCARD32(ev + 4);
    // Closing the adaptor or the root concerns the whole session, so the engine gets a signal. For
    // another session window the close request goes upstream, and the host window is not touched
    // here.
    if (sbIsAdaptor(local) || (local && local == rootHost())) {
        dixEngine()->raiseSignal(SIG_CLOSE_REQUEST, 0, 0, 0, 0, 0, 0);
        return;
    }
    if (mode() == MODE_SINGLE)
        return;
    uint32_t id = x2lx(local);
    if (!id) {
        if (__trace__ & TRACE_ERROR)
            _debug("%s: lookup window(0x%x)\n", "ClientMessage", local);
        return;
    }
    uint8_t body[4];
    packCARD32(body, id);
    send(UP_CLOSE_WINDOW, body, 4);
    forgetConfigureNotify(id);
}

void onMapping(XioRec *, const uint8_t *ev)
{
    // Byte 4 tells what changed: 0 modifiers, 1 keyboard, 2 pointer buttons. The first two are
    // skipped when XKEYBOARD events already report them; the pointer mapping is still handled
    // here.
    if (s_keyboardByXkb && (ev[4] == 0 || ev[4] == 1))
        return;
    switch (ev[4]) {
    case 0:
        requestGetModifierMapping();
        break;
    case 1: {
        int first = ev[5];
        // The event holds a first keycode and a count, the request takes first and last: 8 with a
        // count of 248 gives 255. The mask keeps the result within a keycode's range.
        requestGetKeyboardMapping(first, (first + ev[6] - 1) & 0xFF);
        break;
    }
    case 2:
        if (requestGetPointerMapping())
            requestGetPointerControl();
        break;
    default:
        break;
    }
}

void onGeneric(XioRec *x, const uint8_t *ev)
{
    if (ev[1] < 128)
        return;  // extension opcodes are 128 and up
    XioEventFn h = x->generic_handlers[ev[1] - 128];
    if (h)
        h(x, ev);
}

struct Slot {
    int type;
    XioEventFn handler;
};
// The numbers are the event codes of the core X protocol; 35 is the generic event, which onGeneric
// passes on by extension opcode.
const Slot coreEventTable[] = {
    {2, onKeyPress},         {3, onKeyRelease},   {4, onButtonPress},  {5, onButtonRelease},
    {6, onMotion},           {7, onEnter},        {8, onLeave},        {9, onFocusIn},
    {10, onFocusOut},        {12, onExpose},          {13, onGraphicsExpose}, {17, onDestroy},  {18, onUnmap},
    {19, onMap},             {21, onReparent},    {22, onConfigure},   {28, onProperty},
    {32, onColormap},        {33, onClientMessage}, {34, onMapping},   {35, onGeneric},
};

}  // namespace

// Call this for a new connection before hostKeyboardByXkb and hostSetGroupCompat, since it resets
// what both set. Keys still marked as pressed are forgotten without a release being sent. Clearing
// s_atomsOn forces new atoms even if the new record lies at the old one's address.
void tvmRegisterCoreEvents(XioRec *x)
{
    for (const Slot &s : coreEventTable)
        xioRegisterEvent(x, s.type, s.handler, 0);
    s_atomsOn = nullptr;
    s_keyboardByXkb = 0;
    memset(s_groupCompat, 0, sizeof s_groupCompat);
    memset(s_keysDown, 0, sizeof s_keysDown);
}

void hostKeyboardByXkb(int on) { s_keyboardByXkb = on; }

void hostSetGroupCompat(const uint8_t mods[4]) { memcpy(s_groupCompat, mods, sizeof s_groupCompat); }

// With XKB, bits 13 and 14 of the state hold the keyboard group, which the core form expresses as
// modifiers. State 0x2004 is group index 1 plus Control; if that group stands for 0x80, the result
// is 0x84.
uint32_t hostCoreState(uint32_t state) { return (state & 0x1FFF) | s_groupCompat[(state >> 13) & 3]; }

void hostReleaseKeys(void) { releaseKeys(nullptr); }

// Focus reports go out in any mode, except during a client reset or when the window is already the
// last one reported. Other kinds are sent only in modes 1 and 3, where a window manager outside
// the session is at work.
void wmNotify(uint32_t window, int kind)
{
    int reset = (xdt.settings & XDT_CLIENT_RESET) != 0;
    switch (kind) {
    case WM_FOCUS:
        if (reset || window == lastFocusWindow)
            return;
        lastFocusWindow = window;
        break;
    case WM_FOCUS_LOST:
        if (reset)
            return;
        if (window == lastFocusWindow)
            lastFocusWindow = 0;
        break;
    default:
        if (mode() != 1 && mode() != 3)
            return;
        if (kind == WM_ICONIC || kind == WM_NORMAL || kind == WM_UNMAPPED)
            forgetConfigureNotify(window);
        break;
    }
    uint8_t body[8];
    uint8_t *p = packCARD16(body, (uint32_t)kind);
    p = packCARD16(p, 0);
    packCARD32(p, window);
    send(UP_WM_NOTIFY, body, 8);
}

void _setInputFocus(uint32_t local)
{
    XReq q;
    // The 1 makes the focus revert to PointerRoot if the window goes away, and the 0 after the
    // window is CurrentTime.
    xreqBegin(&q, X_SetInputFocus, 1, 12);
    xreqCARD32(&q, local);
    xreqCARD32(&q, 0);
    xreqSend(&q);
    uint32_t id = x2lx(local);
    // Reported at once instead of waiting for the FocusIn event; when that arrives,
    // lastFocusWindow already matches and it is dropped.
    if (id != lastFocusWindow)
        wmNotify(id, WM_FOCUS);
}

int qrnWarpPointer(uint32_t local, int x, int y)
{
    XReq q;
    xreqBegin(&q, X_WarpPointer, 0, 24);
    // With no source window the pointer moves wherever it is now, and x and y count from the
    // corner of the target window.
    xreqCARD32(&q, 0);
    xreqCARD32(&q, local);
    xreqINT16(&q, 0);
    xreqINT16(&q, 0);
    xreqCARD16(&q, 0);
    xreqCARD16(&q, 0);
    xreqINT16(&q, x);
    xreqINT16(&q, y);
    return xreqSend(&q) >= 0;
}

// Asks the server for the real focus and reports it if it differs from the last report. A focus
// outside the session maps to 0, which is reported as well.
void updateFocusTrace(void)
{
    if (mode() == MODE_SINGLE)
        return;
    uint32_t id = x2lx(qrnGetInputFocus());
    if (id != lastFocusWindow)
        wmNotify(id, WM_FOCUS);
}

// Returns local if it is a direct child of the host's root window, else 0; a window nested deeper
// is not found. A failed query aborts the engine.
uint32_t xioFindWindow(uint32_t local)
{
    uint32_t *tree = xio ? qrnQueryTree(xioRoot(xio, 0)) : nullptr;
    if (!tree) {
        fprintf(stderr, "Fatal Error: Can't query window tree xioFindWindow\n");
        dixEngine()->abort(ABORT_LOCAL);
        return 0;
    }
    uint32_t found = 0;
    // The children start at the third word and end with a 0. The list belongs to this function,
    // which frees it.
    for (uint32_t *c = tree + 2; *c; c++)
        if (*c == local)
            found = local;
    free(tree);
    return found;
}
