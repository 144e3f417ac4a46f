/*
 * Carries out the LeanX requests that act on the session as a whole. The handlers take a payload
 * pointer and its length, and between them they change the shared xdt state, raise signals on the
 * engine, answer the proxy through pio or push out local requests through xio. lxResetAll brings
 * most of that state back to a start: resources, a half-gathered selection, pending replies, input
 * flags and devices. Selection text builds up in file statics over several calls, so its chunks
 * depend on arriving in order. A new display mode goes through changeDisplayMode, which also
 * reselects the root's events and remaps the top-levels.
 */
#include "dix/leanx/session.h"

#include <stdlib.h>
#include <unistd.h>

#include "dix/adaptor.h"
#include "dix/leanx/devices.h"
#include "dix/leanx/dispatch.h"
#include "dix/hostevents.h"
#include "dix/leanx/image.h"
#include "dix/qrnreq.h"
#include "dix/resource.h"
#include "dix/window.h"
#include "dix/display.h"
#include "dix/enginemsg.h"
#include "dix/selection.h"
#include "dix/sessionconfig.h"
#include "dix/upcalls.h"
#include "link/bundle.h"
#include "link/pio.h"
#include "link/xio.h"
#include "foundation/buf.h"
#include "foundation/pack.h"
#include "foundation/trace.h"

int _calibrating;                       // set by CalibrationStart, read by the proxy ping
int is_proxy_ready_to_auto_reconnect;  // set by the session-control handlers
int bForceSingleWindowMode;
int bDisableToggleFullScreen;
int bSessionHeldBack;

enum { UP_PING_REPLY = 6, UP_NOTIFICATION = 38 };
enum { MODE_SESSION_WM = 0, MODE_LOCAL_WM = 1, MODE_SINGLE = 2, MODE_PROXY_WM = 3 };
enum : uint32_t { EV_POINTER = 0x4C, EV_FOCUS = 0x200000, EV_PROPERTY = 0x400000 };

// Clipboard data gathered across XSelectionData chunks.
static DynaBuf *s_selection;
// A selection text longer than SELECTION_TEXT_MAX is dropped whole, up to its last chunk.
static int s_selectionDropped;

// Single-window mode holds when it is forced, when there is no configuration record, or when the
// record has MultipleWindowMode at zero. The forced flag is tested first, so it wins over the
// record.
int effectiveSingleWindowMode(void)
{
    const XdesksetRecord *x = XDESKSETget();
    return __atomic_load_n(&bForceSingleWindowMode, __ATOMIC_RELAXED) || !x || !x->MultipleWindowMode;
}

// With a root, mode 1 gives 0x400000 | 0x200000 = 0x600000. Mode 0 before the root exists gives
// 0x4C alone, and mode 2 then gives 0.
uint32_t lxRootEventMask(int mode)
{
    uint32_t mask = _rootWindow ? (uint32_t)EV_PROPERTY : 0u;
    if (mode == MODE_LOCAL_WM || mode == MODE_PROXY_WM)
        mask |= EV_FOCUS;
    if (mode == MODE_SESSION_WM)
        mask |= EV_POINTER;
    return mask;
}

static void flushLocal(void)
{
    if (xio && xio->sio.flush)
        xio->sio.flush(&xio->sio);
}

// Only marks the streams as closed. Nothing is flushed here, so a caller that wants its local
// requests sent must flush first, as lxQuit does.
static void closeBoth(void)
{
    if (xio)
        xio->sio.flags |= SIO_CLOSED;
    if (pio)
        pio->sio.flags |= SIO_CLOSED;
}

// Kind and value each take two bytes of the body. Without a proxy connection the notification is
// dropped.
static void notify(int kind, int value)
{
    if (!pio)
        return;
    uint8_t body[4];
    packCARD16(packCARD16(body, (uint32_t)kind), (uint32_t)value);
    pioSendMessage(pio, UP_NOTIFICATION, body, 4);
}

int lxResetAll(const uint8_t *, int)
{
    FreeAllResources();
    qrnShellUnmap();
    // A selection text cut off by the reset is dropped.
    free(s_selection);
    s_selection = NULL;
    // Cleared together with the text. Left set, it would make the next selection be ignored up to
    // its last chunk.
    s_selectionDropped = 0;
    flushLocal();
    dixEngine()->raiseSignal(SIG_RESET_ALL, 0, 0, 0, 0, 0, 0);
    reloadProfile();
    xdtSetFlags(XDT_INPUT | XDT_WARP_ALLOWED);
    xdtClearFlags(XDT_WARP_PENDING);
    // Replies registered before the reset are dropped.
    if (xio)
        xio->generation++;
    lxImageDropPending();
    initProxyDevices();
    _setInputFocus(1);  // PointerRoot
    probe_metrics();
    return 0;
}

int lxAddXdmcpHost(const uint8_t *p, int n)
{
    if (n > 0)
        dixEngine()->raiseSignal(SIG_XDMCP_HOSTS, (uintptr_t)p, (uintptr_t)n, 0, 0, 0, 0);
    return 0;
}

int lxCalibrationStart(const uint8_t *, int)
{
    __atomic_store_n(&_calibrating, 1, __ATOMIC_RELAXED);
    return 0;
}

int lxCalibrationEnd(const uint8_t *, int)
{
    __atomic_store_n(&_calibrating, 0, __ATOMIC_RELAXED);
    return 0;
}

int lxPing(const uint8_t *, int)
{
    if (pio) {
        // Flushed at once, so that the reply does not wait for other upstream traffic.
        pioSendMessage(pio, UP_PING_REPLY, NULL, 0);
        pioFlush(pio);
    }
    return 0;
}

int lxCalibrationSet(const uint8_t *p, int n)
{
    PackReader r;
    prInit(&r, p, (size_t)n, 0);
    // The first four bytes are read only to step over them. The byte after them decides slow_link,
    // where any non-zero value means slow.
    unpackCARD32(&r);
    int slow = unpackCARD8(&r);
    __atomic_store_n(&is_proxy_ready_to_auto_reconnect, 1, __ATOMIC_RELAXED);
    xdt.slow_link = slow != 0;
    return 0;
}

static int messageCarriesText(int code)
{
    return code == 0 || code == 14 || code == 15 || code == 248 || code == 254 || code == 255;
}

int lxErrorMessage(const uint8_t *p, int n)
{
    // The payload must hold at least the flags and code bytes.
    int flags = p[0], code = p[1];
    flushLocal();
    if (code == 1)
        return 0;
    // Bit 0 outweighs the other flags: 3 gives level 5, 0 gives level 3 and 2 gives level 2.
    int level = (flags & 1) ? 5 : flags == 0 ? 3 : 2;
    // A 10-byte payload with code 14 carries 8 bytes of text from p + 2. For a code without text,
    // the signal gets a null pointer and length 0.
    int textLength = messageCarriesText(code) ? n - 2 : 0;
    dixEngine()->raiseSignal(SIG_MESSAGE, (uintptr_t)code, (uintptr_t)level,
                 textLength ? (uintptr_t)(p + 2) : 0, (uintptr_t)textLength, 0, 0);
    return 0;
}

int lxQuit(const uint8_t *, int)
{
    flushLocal();
    closeBoth();
    dixEngine()->guiQuit(ABORT_LOCAL);
    return 0;
}

int lxDoStartupPrompt(const uint8_t *p, int n)
{
    // The queue's reader checks every flagged field's length against these bytes.
    dixEngine()->raiseSignal(SIG_STARTUP_PROMPT, (uintptr_t)p, (uintptr_t)n, 0, 0, 0, 0);
    return 0;
}

static void remapTopLevels(void)
{
    // The root must exist, which changeDisplayMode checks before calling. The 200 ms sleep below
    // holds up the calling thread.
    WindowRec *root = _rootWindow;
    for (WindowRec *w = root->lastChild; w; w = w->prevSib)
        if (winFlag(w, WF_VIEWABLE))
            qrnUnmapWindow(w->drawable.local);
    qrnGetInputFocus();
    usleep(200 * 1000);
    // Unmapped, the windows take the new mode's attributes before the window manager sees them.
    for (WindowRec *w = root->lastChild; w; w = w->prevSib)
        tvmAdjust(w);
    for (WindowRec *w = root->lastChild; w; w = w->prevSib)
        if (winFlag(w, WF_VIEWABLE))
            qrnMapWindow(w->drawable.local);
}

static int changeDisplayMode(uint32_t value)
{
    // The display state knows modes 0-3; the proxy sets 1-3 this way.
    if (value > 2)
        return LX_BAD_VALUE;
    // The mode is one above the value sent: 0 becomes mode 1 and 2 becomes mode 3. The old mode is
    // kept to tell whether anything changed.
    int old = xdt.display_mode;
    int mode = (int)value + 1;
    xdt.display_mode = mode;
    if (xdt.settings & XDT_CLIENT_RESET)
        dixEngine()->raiseSignal(SIG_SINGLE_WINDOW, mode == MODE_SINGLE ? 1 : 0, 0, 0, 0, 0, 0);
    if (xio)
        xSelectEvents(xioRoot(xio, 0), lxRootEventMask(mode));
    // Asking for the current mode again still refreshes the event mask, but does not make the
    // windows flicker through an unmap and map.
    if (mode != old && _rootWindow)
        remapTopLevels();
    return 0;
}

int lxChangeSetting(const uint8_t *p, int n)
{
    PackReader r;
    prInit(&r, p, (size_t)n, 0);
    int code = unpackCARD8(&r);
    // The settings share this 16-bit value, and only case 8 reads a second one. Unknown codes are
    // accepted without effect.
    uint32_t value = unpackCARD16(&r);
    switch (code) {
    case 1:
        xdt.width = (int32_t)value;
        break;
    case 2:
        xdt.height = (int32_t)value;
        break;
    case 6:
        return changeDisplayMode(value);
    case 7:
        // The two values bracket a client reset: 1 frees the resources and sets the flag, 0 clears
        // the flag and reports the reset as done.
        if (value == 0) {
            xdt.settings &= (uint8_t)~XDT_CLIENT_RESET;
            notify(LX_NOTIFY_RESET_DONE, 0);
        } else if (value == 1) {
            FreeClientResourcesFrom(1);  // client 0 keeps the root window
            FreeAllGCs();
            xdt.settings |= XDT_CLIENT_RESET;
        }
        break;
    case 8: {
        uint32_t height = unpackCARD16(&r);
        // Checked before either field is stored, so a payload without the height leaves the old
        // size whole.
        if (r.failed)
            return LX_BAD_LENGTH;
        xdt.width = (int32_t)value;
        xdt.height = (int32_t)height;
        break;
    }
    case 10: {
        XdesksetRecord *x = XDESKSETget();
        if (x)
            x->RANDR = (int)value;
        break;
    }
    case 20:
        notify(LX_NOTIFY_SETTING_ECHO, (int)value);
        break;
    default:
        break;
    }
    return 0;
}

int lxReadyToSuspend(const uint8_t *, int)
{
    QrnUtilLogWrite("Session has been suspended.\n");
    // Sent before the abort is raised, while the session is still in place.
    notify(LX_NOTIFY_SUSPEND, 0);
    dixEngine()->abort(ABORT_SUSPENDED);
    return 0;
}

int lxPrintFilesReady(const uint8_t *, int)
{
    dixEngine()->raiseSignal(SIG_SERVER_FILES, 0, 0, 0, 0, 0, 0);
    return 0;
}

int lxAbort(const uint8_t *p, int)
{
    QrnUtilLogWrite("Session aborts: reason=%d\n", p[0]);
    closeBoth();
    dixEngine()->guiQuit(ABORT_LOCAL);
    return 0;
}

int lxTokenNotify(const uint8_t *p, int)
{
    // State 2 takes input away, while 0, 1 and 3 give it and all four allow warping. A higher
    // state changes no flags, but is still passed on by the signal.
    int state = p[0];
    flushLocal();
    if (state == 2)
        xdtClearFlags(XDT_INPUT);
    else if (state <= 3)
        xdtSetFlags(XDT_INPUT);
    if (state <= 3)
        xdtSetFlags(XDT_WARP_ALLOWED);
    dixEngine()->raiseSignal(SIG_TOKEN, (uintptr_t)state, 0, 0, 0, 0, 0);
    return 0;
}

int lxNoOp(const uint8_t *, int)
{
    return 0;
}

int lxXSelectionData(const uint8_t *p, int n)
{
    int type = p[0], kind = p[1], last = p[2];
    // Kinds 4 to 6 are notices without text, and leave a selection being gathered untouched.
    if (kind >= 4 && kind <= 6) {
        lxselNotify(kind);
        return 0;
    }
    size_t held = s_selection ? (size_t)s_selection->length : 0;
    if (n > 3 && !s_selectionDropped) {
        // Comparing with the room left avoids adding two sizes that could overflow. The
        // subtraction cannot wrap, as only chunks that fit are appended.
        if ((size_t)(n - 3) > SELECTION_TEXT_MAX - held) {
            free(s_selection);
            s_selection = NULL;
            s_selectionDropped = 1;
        } else {
            s_selection = bufAppend(s_selection, p + 3, (size_t)(n - 3));
        }
    }
    if (last == 1) {
        // A selection that ends without any text passes NULL. The statics are reset whether or not
        // the text was dropped, so the next selection starts clear.
        if (!s_selectionDropped)
            setSelection(s_selection, type);
        free(s_selection);
        s_selection = NULL;
        s_selectionDropped = 0;
    }
    return 0;
}

int lxCopyRect(const uint8_t *, int)
{
    return LX_BAD_IMPLEMENTATION;
}

// The connection frees its private slot through a plain void * function.
static void free_bundle_slot(void *state)
{
    freeBundle((BundleState *)state);
}

int lxBundle(const uint8_t *p, int n)
{
    if (!pio)
        return 0;
    // The bundle state is made on first use and kept on the connection, which later frees it
    // through priv_free.
    if (!pio->priv) {
        pio->priv = newBundle();
        if (!pio->priv)
            return LX_BAD_ALLOC;
        pio->priv_free = free_bundle_slot;
    }
    BundleState *st = (BundleState *)pio->priv;
    st->promptFields = XDESKSETserverSupportsWinVar() ? 5 : 4;
    bundleFeed(st, pio, p, (size_t)n);
    return 0;
}

int lxFreeClientResource(const uint8_t *p, int)
{
    FreeClientResources(p[0]);
    return 0;
}

int lxConfirmJoin(const uint8_t *p, int n)
{
    PackReader r;
    prInit(&r, p, (size_t)n, 0);
    // The first text has a 16-bit length before it, and the second is whatever remains. In a
    // 9-byte payload with length 3, the texts have 3 and 4 bytes. An empty second text goes out as
    // NULL with length 0.
    uint32_t first = unpackCARD16(&r);
    const uint8_t *text1 = prBytes(&r, first);
    if (r.failed)
        return LX_BAD_LENGTH;
    size_t second = prLeft(&r);
    const uint8_t *text2 = second ? prBytes(&r, second) : NULL;
    dixEngine()->raiseSignal(SIG_JOIN_CONFIRM, (uintptr_t)text1, first, (uintptr_t)text2, second, 0, 0);
    return 0;
}
