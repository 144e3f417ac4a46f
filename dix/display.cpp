/*
 * Holds the state of the local display in xdt: session settings, scratch drawables and GCs, and
 * the metrics of the screen and its work areas. reloadProfile sets the display mode that the
 * metrics, focus and desktop-change code depend on, so it has to run before them. When the desktop
 * changes, hostx_desktop_change starts a timer; when it fires, the work areas are read again, the
 * new geometry is sent over pio and the session root is resized.
 */
#include "dix/display.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "dix/expose.h"
#include "dix/mapconfig.h"
#include "foundation/strutil.h"
#include "dix/qrnreq.h"
#include "dix/resource.h"
#include "dix/sessionconfig.h"
#include "dix/adaptor.h"
#include "foundation/pack.h"
#include "link/imagecache.h"
#include "link/pio.h"
#include "link/sio.h"
#include "link/xio.h"

DisplayState xdt;
uint32_t m_index[4];
XioRec *xio;
int g_frame_width, g_frame_height;
int g_net_workarea_exist;
int blockReportingXError;
int LeanXHostDepth;
// Id of the pending desktop-change timer, 0 when there is none.
static int s_desktop_timer;

enum { X_SetInputFocus = 42 };

// ---- Small helpers ---------------------------------------------------------------

void *Xalloc(unsigned long size) { return malloc(size); }
void *Xcalloc(unsigned long size) { return calloc(size, 1); }
void *Xrealloc(void *block, unsigned long size) { return realloc(block, size); }
void Xfree(void *block) { free(block); }

// The flags are read and changed atomically, so setting some bits cannot undo a change that
// another thread makes to others at the same moment.
uint8_t xdtFlags(void) { return __atomic_load_n(&xdt.flags, __ATOMIC_ACQUIRE); }
void xdtSetFlags(uint8_t bits) { __atomic_or_fetch(&xdt.flags, bits, __ATOMIC_ACQ_REL); }
void xdtClearFlags(uint8_t bits) { __atomic_and_fetch(&xdt.flags, (uint8_t)~bits, __ATOMIC_ACQ_REL); }

const char *wm2str(int type)
{
    static const char *const names[] = {"WM_X", "WM_NATIVE", "WM_NONE", "WM_DEFAULT"};
    return type >= 0 && type < 4 ? names[type] : "unknown";
}

uint32_t xdtLocalRoot(void)
{
    return xio ? xioRoot(xio, 0) : 0;
}

// ---- Profile -----------------------------------------------------------------------

static void free_features(void)
{
    free(xdt.desktop_features);
    xdt.desktop_features = NULL;
}

// Clearing the whole struct makes a second call harmless, since free accepts null. The scratch ids
// are forgotten too, without any request to the server, so create_scratch_objects would make new
// ones.
void xdtFree(void)
{
    free(xdt.extension_names);
    free(xdt.overlay_visuals);
    free(xdt.image_cache_index);
    free(xdt.host_fonts);
    free(xdt.desktop_title);
    free_features();
    memset(&xdt, 0, sizeof xdt);
}

// Can be run again: settings are rebuilt and the old feature list is replaced, so strings obtained
// earlier from getFeature become invalid.
int reloadProfile(void)
{
    const XdesksetRecord *x = XDESKSETget();
    if (x->EnableImageCaching)
        qrnSetMaxCacheSize((unsigned)x->MaxImageCacheSize);
    // The proxy keeps the same ring: its size is the session's, 0 (or less) turns it off.
    MemCacheSetBudget(x->MemoryImageCacheSize > 0 ? (unsigned)x->MemoryImageCacheSize : 0);
    // Modes 0 and 1 need both multiple-window mode and the passive setting; everything else is
    // mode 2, which leaves wm_type as it was.
    if (x->MultipleWindowMode && stricmp(x->Mode, "passive") == 0) {
        if (strcmp(x->MultipleWindowModeWManager, "X") == 0) {
            xdt.display_mode = 0;
            xdt.wm_type = WM_X;
        } else if (strcmp(x->MultipleWindowModeWManager, "Native") == 0) {
            xdt.display_mode = 1;
            xdt.wm_type = WM_NATIVE;
        } else {
            xdt.display_mode = 1;
            xdt.wm_type = WM_DEFAULT;
        }
    } else {
        xdt.display_mode = 2;
    }
    // The client-reset bit is the one setting that does not come from the profile, so it is
    // carried over.
    uint8_t s = xdt.settings & XDT_CLIENT_RESET;
    if (x->OverlaySupport)
        s |= XDT_OVERLAY;
    if (x->EnableOpenGL)
        s |= XDT_OPENGL;
    if (x->HardwareAccel)
        s |= XDT_HWACCEL;
    xdt.settings = s;

    // One block: the pointer array, then the copied items.
    free_features();
    const char *text = x->DesktopFeatures;
    size_t len = strlen(text);
    int items = 0;
    // An item ends at a comma or at the end of the text, if the character before is not a comma.
    // "a=1,,b=2" counts 2, and an empty text counts 0 and leaves the list null.
    for (size_t i = 0; i <= len; i++)
        if ((i == len || text[i] == ',') && i > 0 && text[i - 1] != ',')
            items++;
    if (items) {
        // Room for the pointers, a closing null and the text copy. Because the strings lie in the
        // same block, a single free releases them all.
        char **list = (char **)malloc(sizeof(char *) * (size_t)(items + 1) + len + 1);
        if (list) {
            char *copy = (char *)(list + items + 1);
            memcpy(copy, text, len + 1);
            int n = 0;
            for (char *p = copy; p;) {  // strtok's static state is shared by every thread
                char *comma = strchr(p, ',');
                if (comma)
                    *comma = 0;
                if (*p && n < items)
                    list[n++] = p;
                p = comma ? comma + 1 : NULL;
            }
            list[n] = NULL;
            xdt.desktop_features = list;
        }
    }
    return 1;
}

// Returns the text after "name=" for the first match. It points into the feature block and must
// not be freed. The '=' has to follow the name directly, so "default-text" does not find
// "default-text-type=...".
const char *getFeature(const char *name)
{
    if (!name || !xdt.desktop_features)
        return NULL;
    size_t n = strlen(name);
    for (char **f = xdt.desktop_features; *f; f++)
        if (strncmp(*f, name, n) == 0 && (*f)[n] == '=')
            return *f + n + 1;
    return NULL;
}

int isRANDREnable(void)
{
    const XdesksetRecord *x = XDESKSETget();
    return !x || x->RANDR;
}

// ---- Scratch objects -----------------------------------------------------------

static int send_create_pixmap(uint32_t id, int depth, int width, int height)
{
    // An X CreatePixmap request; its length field counts 4-byte units, so 4 stands for these 16
    // bytes.
    uint8_t req[16];
    uint8_t *p = putCARD8(req, 53);
    p = putCARD8(p, (uint32_t)depth);
    p = putCARD16(p, 4);
    p = putCARD32(p, id);
    p = putCARD32(p, xdtLocalRoot());
    p = putCARD16(p, (uint32_t)width);
    putCARD16(p, (uint32_t)height);
    return xioSend(xio, req, 16);
}

static uint32_t create_gc_on(uint32_t drawable)
{
    uint32_t id = tvmFakeID();
    if (!id)
        return 0;
    uint8_t req[16];
    uint8_t *p = putCARD8(req, 55);
    p = putCARD8(p, 0);
    p = putCARD16(p, 4);
    p = putCARD32(p, id);
    p = putCARD32(p, drawable);
    // An empty value mask: the GC starts with the server's defaults, which the pristine GCs rely
    // on.
    putCARD32(p, 0);
    xioSend(xio, req, 16);
    return id;
}

static uint32_t create_scratch_pixmap(int depth, int width, int height)
{
    uint32_t id = tvmFakeID();
    if (id)
        send_create_pixmap(id, depth, width, height);
    return id;
}

// Makes a 1 x 1 pixmap and two GCs for depth 1 and for each depth the screen allows. Depths that
// already have a pixmap are skipped, so a repeated call only fills gaps.
void create_scratch_objects(void)
{
    for (int d = 1; d <= 32; d++) {
        if (xdt.scratch_pixmap[d])
            continue;
        if (d == 1 || xioDepthAllowed(xio, 0, d)) {
            xdt.scratch_pixmap[d] = create_scratch_pixmap(d, 1, 1);
            // Not altered by the code here: getScratchGC copies from it to reset the working GC.
            xdt.pristine_gc[d] = create_gc_on(xdt.scratch_pixmap[d]);
            xdt.scratch_gc[d] = create_gc_on(xdt.scratch_pixmap[d]);
        } else {
            xdt.scratch_pixmap[d] = 0;
            xdt.scratch_gc[d] = 0;
        }
    }
    if (!xdt.screen_bitmap && xio->info && xio->info->n_screens > 0) {
        const XioScreen *sc = &xio->info->screens[0];
        xdt.screen_bitmap = create_scratch_pixmap(1, sc->width, sc->height);
        xdt.screen_bitmap_gc = create_gc_on(xdt.screen_bitmap);
    }
}

// Returns the depth's single scratch GC, reset to defaults, or 0 when there is none. Each call
// wipes the settings of the previous user at that depth, so it must not be held across other code
// that asks for the same depth.
uint32_t getScratchGC(int depth)
{
    if (depth < 1 || depth > 32 || !xio || !xdt.scratch_gc[depth])
        return 0;
    if (depth != 1 && !xioDepthAllowed(xio, 0, depth))
        return 0;
    uint8_t req[16];
    uint8_t *p = putCARD8(req, 57);
    p = putCARD8(p, 0);
    p = putCARD16(p, 4);
    p = putCARD32(p, xdt.pristine_gc[depth]);
    p = putCARD32(p, xdt.scratch_gc[depth]);
    // Bits 0 to 22, which together cover all the GC components of the X protocol. A shorter mask
    // would let settings leak from one user to the next.
    putCARD32(p, 0x7FFFFF);
    xioSend(xio, req, 16);
    return xdt.scratch_gc[depth];
}

void tvm_set_focus(void)
{
    if (xdt.display_mode != 2 || !qrnConnected())
        return;
    uint32_t root = tvmRootWindowXID();
    if (!root)
        return;
    uint8_t req[12];
    uint8_t *p = putCARD8(req, X_SetInputFocus);
    // Revert-to Parent: if the root window stops being viewable, focus goes to its closest
    // viewable ancestor.
    p = putCARD8(p, 2);
    p = putCARD16(p, 3);
    p = putCARD32(p, root);
    putCARD32(p, 0);
    xioSend(xio, req, 12);
}

// ---- Host desktops and metrics ---------------------------------------------------

static int read_cardinals(const char *name, uint32_t **items, uint32_t *count)
{
    // The last argument asks only for an existing atom; if the name was never interned, no window
    // can have the property.
    uint32_t atom = xioInternAtom(xio, name, 1);
    if (!atom)
        return 0;
    XioPropertyQuery q;
    memset(&q, 0, sizeof q);
    q.window = xdtLocalRoot();
    q.property = atom;
    // In 32-bit units: 32 work areas of 4 values each, the same limit at which loadHostDesktops
    // stops.
    q.long_length = 4 * 32;
    if (!xioGetProperty(xio, &q) || q.type == 0 || q.format != 32) {
        free(q.value);
        return 0;
    }
    *items = (uint32_t *)q.value;
    *count = q.n_items;
    return 1;
}

// Returns 1 only when the current desktop has a work area in the table. The desktop number is
// queried only while it is -1; once known, it is not read again here.
int loadHostDesktops(void)
{
    xdt.workarea_count = 0;
    memset(xdt.workareas, 0, sizeof xdt.workareas);
    if (!qrnConnected())
        return 0;
    if (xdt.current_desktop == -1) {
        uint32_t *v = NULL, n = 0;
        if (read_cardinals("_NET_CURRENT_DESKTOP", &v, &n) && n > 0)
            xdt.current_desktop = (int32_t)getCARD32((const uint8_t *)v);
        free(v);
        if (xdt.current_desktop == -1)
            return 0;
    }
    uint32_t *v = NULL, n = 0;
    if (read_cardinals("_NET_WORKAREA", &v, &n)) {
        const uint8_t *b = (const uint8_t *)v;
        // Takes complete groups of four only: 6 values give one work area, and the last two are
        // ignored.
        for (uint32_t i = 0; i + 4 <= n && xdt.workarea_count < 32; i += 4) {
            WorkArea *w = &xdt.workareas[xdt.workarea_count++];
            w->x = (int32_t)getCARD32(b + 4 * i);
            w->y = (int32_t)getCARD32(b + 4 * i + 4);
            w->width = (int32_t)getCARD32(b + 4 * i + 8);
            w->height = (int32_t)getCARD32(b + 4 * i + 12);
        }
        g_net_workarea_exist = 1;
    }
    free(v);
    return xdt.workarea_count > 0 && xdt.current_desktop >= 0 && xdt.current_desktop < xdt.workarea_count;
}

void probe_metrics(void)
{
    loadHostDesktops();
    xdt.root_x = xdt.root_y = 0;
    xdt.frame_width = xdt.frame_height = 0;
    if (!xio || !xio->info || xio->info->n_screens < 1)
        return;
    const XioScreen *sc = &xio->info->screens[0];
    xdt.width = sc->width;
    xdt.height = sc->height;
    xdt.width_mm = sc->width_mm;
    xdt.height_mm = sc->height_mm;
    // A server that reports 0 mm gives no quotient: the server's millimetres stay.
    xdt.ppmm_x = sc->width_mm ? (double)(sc->width / sc->width_mm) : 0;
    xdt.ppmm_y = sc->height_mm ? (double)(sc->height / sc->height_mm) : 0;
    // Only in mode 2 with a known desktop does the work area replace the full screen. The
    // millimetres are scaled along with it, unless there is no pixel ratio to scale by.
    if (xdt.display_mode == 2 && xdt.current_desktop >= 0 && xdt.current_desktop < xdt.workarea_count) {
        const WorkArea *w = &xdt.workareas[xdt.current_desktop];
        xdt.root_x = w->x;
        xdt.root_y = w->y;
        if (w->width != sc->width) {
            xdt.width = w->width;
            if (xdt.ppmm_x != 0)
                xdt.width_mm = (int32_t)(w->width / xdt.ppmm_x);
        }
        if (w->height != sc->height) {
            xdt.height = w->height;
            if (xdt.ppmm_y != 0)
                xdt.height_mm = (int32_t)(w->height / xdt.ppmm_y);
        }
    }
    int frame_w = 0, frame_h = 0;
    measure_shell_frame(&frame_w, &frame_h);
    // Full screen returns to the whole screen's pixel size and skips the frame subtraction,
    // leaving the frame in xdt at 0.
    if (XDESKSETget()->FullScreen) {
        xdt.width = sc->width;
        xdt.height = sc->height;
        return;
    }
    g_frame_width = xdt.frame_width = frame_w;
    g_frame_height = xdt.frame_height = frame_h;
    // What remains is the room for the session inside the frame: a 1920 x 1040 work area with a 10
    // x 30 frame gives 1910 x 1010.
    xdt.width -= frame_w;
    xdt.height -= frame_h;
}

void adjust_tvm_device(void)
{
    probe_metrics();
}

void notify_desktop_changes(void)
{
    uint32_t root = tvmRootWindow();
    if (!root || !pio)
        return;
    // The body is written in the byte order of the link: 0x1234 goes out as 12 34 when endian is
    // set, otherwise as 34 12.
    int big = pio->endian;
    uint8_t body[28];
    uint8_t *p = body;
    auto w16 = [&](uint32_t v) {
        p[0] = (uint8_t)(big ? v >> 8 : v);
        p[1] = (uint8_t)(big ? v : v >> 8);
        p += 2;
    };
    auto w32 = [&](uint32_t v) {
        for (int i = 0; i < 4; i++)
            p[i] = (uint8_t)(v >> (big ? 24 - 8 * i : 8 * i));
        p += 4;
    };
    w32(root);
    w32(1);
    w16((uint32_t)xdt.root_x);
    w16((uint32_t)xdt.root_y);
    w16((uint32_t)(xdt.width - g_frame_width));
    w16((uint32_t)(xdt.height - g_frame_height));
    w16((uint32_t)xdt.root_x);
    w16((uint32_t)xdt.root_y);
    w16((uint32_t)xdt.width_mm);
    w16((uint32_t)xdt.height_mm);
    w32(0x80000000u);
    pioSendMessage(pio, 40, body, (int)sizeof body);
}

static uint32_t desktop_change_timer(int, uint32_t, void *)
{
    // The id is cleared only after the work is done, so a request made meanwhile gets the old id
    // back and starts no second timer.
    hostx_apply_desktop_change();
    s_desktop_timer = 0;
    return 0;
}

void hostx_apply_desktop_change(void)
{
    loadHostDesktops();
    if (isRANDREnable() && xdt.display_mode == 2 && xdt.current_desktop >= 0 &&
        xdt.current_desktop < xdt.workarea_count && g_net_workarea_exist) {
        const WorkArea *w = &xdt.workareas[xdt.current_desktop];
        if (w->width != xdt.width || w->height != xdt.height) {
            // Here xdt takes the full work area size, unlike in probe_metrics, so the frame is
            // subtracted where the size is used: in the message and in the root size below.
            xdt.width = w->width;
            xdt.height = w->height;
            if (xdt.ppmm_x != 0)
                xdt.width_mm = (int32_t)(w->width / xdt.ppmm_x);
            if (xdt.ppmm_y != 0)
                xdt.height_mm = (int32_t)(w->height / xdt.ppmm_y);
            notify_desktop_changes();
            int w = xdt.width - xdt.frame_width, h = xdt.height - xdt.frame_height;
            // Future exposures are held off only while the root is resized. The earlier value is
            // restored, not 0, in case a caller had already set it.
            int kept = bNoFutureExpose;
            bNoFutureExpose = 1;
            setRootSize(xioRoot(xio, 0), w, h);
            bNoFutureExpose = kept;
            // Has to follow setRootSize, because the adaptor and its bars adjust to the root's new
            // size.
            sbRootResized();
        }
    }
}

void hostx_desktop_change_cancel(void)
{
    if (s_desktop_timer && xio && xio->sio.ctx)
        sioTimerKill(xio->sio.ctx, s_desktop_timer);
    // Cleared even when the connection is gone and there is nothing left to kill, so that a later
    // change can start a new timer.
    s_desktop_timer = 0;
}

// Gathers a burst of changes into one: while a timer is pending, further calls just return its id.
// Without a connection the result is 0.
int hostx_desktop_change(void)
{
    if (s_desktop_timer)
        return s_desktop_timer;
    if (xio)
        s_desktop_timer = sioTimerAdd(xio->sio.ctx, 500, desktop_change_timer, NULL);
    return s_desktop_timer;
}

