#include "engine/engine.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include "dix/atoms.h"
#include "dix/leanx/gc.h"
#include "dix/qrnreq.h"
#include "dix/resource.h"
#include "dix/screen.h"
#include "dix/sessionconfig.h"
#include "dix/adaptor.h"
#include "dix/selection.h"
#include "dix/hostevents.h"
#include "dix/image.h"
#include "dix/leanx/image.h"
#include "dix/upcalls.h"
#include "dix/window.h"
#include "engine/engine_queue.h"
#include "engine/negotiate.h"
#include "engine/upcalls.h"
#include "extensions/font.h"
#include "extensions/glx.h"
#include "extensions/glxres.h"
#include "extensions/render.h"
#include "extensions/smallext.h"
#include "foundation/buf.h"
#include "foundation/pack.h"
#include "foundation/trace.h"
#include "link/imagecache.h"
#include "link/pio.h"
#include "link/xio.h"
#include "src/lxpmxclientprotocol.h"

static XioAuth *_x_auth;

enum {
    X_GetWindowAttributes = 3,
    X_UngrabPointer = 27,
    X_UngrabKeyboard = 32,
    X_SetInputFocus = 42,
    X_GetImage = 73,
    X_QueryBestSize = 97
};

// ---- Aborts ---------------------------------------------------------------------

// Whatever grab the session holds on the local display ends with it: a box shown after it
// must take the pointer, and other clients with it. A connection marked closed (Quit, Abort)
// has nothing queued, so the two requests go straight to its socket. Keys sent as pressed are
// released upstream while the link still takes them (a suspended session keeps none down).
void engine_release_input(void)
{
    hostReleaseKeys();
    if (!xio || (xio->sio.flags & SIO_TORN) || xio->sio.fd < 0)
        return;
    if (!(xio->sio.flags & SIO_CLOSED)) {
        XReq q;
        xreqBegin(&q, X_UngrabPointer, 0, 8);
        xreqCARD32(&q, 0);
        xreqSend(&q);
        xreqBegin(&q, X_UngrabKeyboard, 0, 8);
        xreqCARD32(&q, 0);
        xreqSend(&q);
        xio->sio.flush(&xio->sio);
        return;
    }
    uint8_t req[16] = {X_UngrabPointer, 0, 2, 0, 0, 0, 0, 0, X_UngrabKeyboard, 0, 2, 0, 0, 0, 0, 0};
    ssize_t r;
    do
        r = send(xio->sio.fd, req, sizeof req, MSG_NOSIGNAL | MSG_DONTWAIT);
    while (r < 0 && errno == EINTR);
}

void ddxGiveUp(int reason)
{
    engineSession()->shutdownSockets();
    if (xdtFlags() & XDT_RUNNING)
        gui_quit(reason);
}

void AbortDDX(int reason)
{
    engine_release_input();
    if (xio)
        xio->sio.flush(&xio->sio);
    if (pio)
        pioFlush(pio);
    if (xdtFlags() & XDT_ABORTED)
        return;
    if (reason != ABORT_NEGOTIATION)
        xdtSetFlags(XDT_ABORTED);
    xdt.abort_reason = reason;
    qrnCacheCleanup();
    fontDoneFTLibrary();
    fontFlushCache(1);
    xdt.abort_state |= 0x2;
    ddxGiveUp(reason);
}

// ---- Connection callbacks --------------------------------------------------------

static void on_broken(SioRec *s)
{
    if (__trace__ & TRACE_CONNECTION)
        _debug("connection is broken: %s\n", s->name ? s->name : "");
    if (xdt.abort_state & 0x3)
        return;
    if (s->channel != 'p') {
        // The session ends with the display it was shown on: said in the event log and on
        // standard error, since no window of the session is left to say it.
        fprintf(stderr, "Connection to the local display lost.\n");
        if (dixGui())
            dixGui()->logInfo("Connection to the local display lost");
    }
    AbortDDX(s->channel == 'p' ? ABORT_LINK : ABORT_LOCAL);
}

static int xio_after_loop(SioRec *s)
{
    (void)s;
    xioFlushEvents(xio);
    xio->sio.flush(&xio->sio);
    if (pio)
        pioFlush(pio);
    return 1;
}

static int pio_after_loop(SioRec *s)
{
    (void)s;
    if (pio)
        pioFlush(pio);
    if (xio)
        xio->sio.flush(&xio->sio);
    return 1;
}

static int xio_error_data(SioRec *s, const unsigned char *bytes, int len)
{
    (void)s;
    if (blockReportingXError || !bytes || len < 32)
        return 0;
    if (bytes[10] == X_SetInputFocus || (bytes[10] == X_GetImage && bytes[1] == 8))
        return 0;
    dumpbin("XError:", bytes, 32);
    return 0;
}

static int pio_error_data(SioRec *s, const unsigned char *bytes, int len)
{
    (void)bytes;
    (void)len;
    int n = s->ilen < 256 ? s->ilen : 256;
    dumpbin("PIO error: bad request (req=%d, buf length=%d)\n", s->iptr, n,
            s->ilen ? (int)(signed char)s->iptr[0] : 0, s->ilen);
    AbortDDX(ABORT_LOCAL);
    return 1;
}

// ---- Start ---------------------------------------------------------------------------

static void load_extension_names(void)
{
    size_t bytes = sizeof(char *) * (size_t)(xio->n_ext + 1);
    for (int i = 0; i < xio->n_ext; i++)
        bytes += strlen(xio->ext[i].name) + 1;
    char **names = (char **)malloc(bytes);
    if (!names)
        return;
    char *text = (char *)(names + xio->n_ext + 1);
    for (int i = 0; i < xio->n_ext; i++) {
        size_t n = strlen(xio->ext[i].name) + 1;
        memcpy(text, xio->ext[i].name, n);
        names[i] = text;
        text += n;
    }
    names[xio->n_ext] = NULL;
    xdt.extension_names = names;
}

static void query_best_cursor(void)
{
    uint8_t req[12];
    uint8_t *p = putCARD8(req, X_QueryBestSize);
    p = putCARD8(p, 0);
    p = putCARD16(p, 3);
    p = putCARD32(p, xdtLocalRoot());
    p = putCARD16(p, 65535);
    putCARD16(p, 65535);
    const unsigned char *rep = xioRoundTrip(xio, req, 12);
    xdt.cursor_width = rep && rep[0] == 1 ? getCARD16(rep + 8) : 0;
    xdt.cursor_height = rep && rep[0] == 1 ? getCARD16(rep + 10) : 0;
}

static void enable_big_requests(void)
{
    const XioExtension *e = xioGetExtension(xio, "BIG-REQUESTS");
    if (!e)
        return;
    uint8_t req[4];
    uint8_t *p = putCARD8(req, (uint32_t)e->major);
    p = putCARD8(p, 0);
    putCARD16(p, 1);
    const unsigned char *rep = xioRoundTrip(xio, req, 4);
    if (rep && rep[0] == 1)
        xio->info->max_request_length = getCARD32(rep + 8);
}

// The root's overlay visuals, up to their first 1000 bytes (62 visuals): any local client may
// set the property, and it goes up with every visual match.
static void read_overlay_visuals(void)
{
    uint32_t atom = xioInternAtom(xio, "SERVER_OVERLAY_VISUALS", 1);
    if (!atom)
        return;
    XioPropertyQuery q;
    memset(&q, 0, sizeof q);
    q.window = xdtLocalRoot();
    q.property = atom;
    q.long_length = 250;
    if (xioGetProperty(xio, &q) && q.type && q.value)
        xdt.overlay_visuals = bufSet(NULL, q.value, (size_t)q.n_items * (size_t)q.format / 8);
    free(q.value);
}

typedef void (*ExtensionRegisterFn)(XioRec *x, int major, int first_event, int first_error);
struct ExtensionRow {
    const char *name;
    uint8_t bit;
    ExtensionRegisterFn reg;
};

static void register_extensions(void)
{
    static const ExtensionRow rows[] = {
        {"SHAPE", XDT_EXT_SHAPE, shapeRegister},
        {"GLX", XDT_EXT_GLX, __glxRegister},
        {"RENDER", XDT_EXT_RENDER, renderRegister},
        {"RANDR", XDT_EXT_RANDR, randrRegister},
        {"XINERAMA", XDT_EXT_XINERAMA, xineramaRegister},
        {"XFree86-Misc", XDT_EXT_XF86MISC, xf86miscRegister},
        {"XFree86-VidModeExtension", XDT_EXT_VIDMODE, xf86vidmodeRegister},
        {"XKEYBOARD", XDT_EXT_XKB, xkbRegister},
    };
    for (const ExtensionRow &r : rows) {
        const XioExtension *e = xioGetExtension(xio, r.name);
        if (!e) {
            QrnUtilLogWrite("%s is not supported.\n", r.name);
            continue;
        }
        xdt.extensions |= r.bit;
        r.reg(xio, e->major, e->first_event, e->first_error);
        if (r.bit == XDT_EXT_RENDER) {
            uint8_t req[12];
            uint8_t *p = putCARD8(req, (uint32_t)e->major);
            p = putCARD8(p, 0);
            p = putCARD16(p, 3);
            p = putCARD32(p, 0);
            putCARD32(p, 10);
            const unsigned char *rep = xioRoundTrip(xio, req, 12);
            if (rep && rep[0] == 1) {
                uint32_t major = getCARD32(rep + 8), minor = getCARD32(rep + 12);
                xdt.render_major = (uint8_t)(major > 255 ? 255 : major);
                xdt.render_minor = (uint8_t)(minor > 255 ? 255 : minor);
            }
        }
    }
}

static int lxpm_read(void *c, void *buf, int n) { return LXPMRecv((LXPMConnection *)c, buf, n); }
static int lxpm_write(void *c, const void *b, int n) { return LXPMWrite((LXPMConnection *)c, b, n); }
static void lxpm_free(void *c) { LXPMFree((LXPMConnection *)c); }
static void lxpm_wait(void *c) { LXPMWait((LXPMConnection *)c); }
static int lxpm_socket(void *c) { return LXPMGetSocket((LXPMConnection *)c); }

static char *desktop_title(void)
{
    return engineSession()->desktopTitle();
}

static const DixEngineProcs s_dix_engine = {AbortDDX,  raise_signal, gui_quit,           fontIsCachedFontbyID,
                                            shapeSet,  xkbRing,      xineramaProbeMetrics, desktop_title};

void engineInstallDixProcs(void)
{
    dixInstallEngineProcs(&s_dix_engine);
}

static char s_refusal[160];

const char *engine_start_refusal(void)
{
    return s_refusal[0] ? s_refusal : NULL;
}

int engine_start(LXPMConnection *proxy, const char *key, const char *share)
{
    s_refusal[0] = 0;
    engineInstallDixProcs();
    if (!engineUpcallsReady() || !dixUpcallsReady()) {
        ErrorF("The engine cannot start: the calls of session control and the GUI are not installed.\n");
        if (proxy)
            LXPMFree(proxy);
        return 0;
    }
    engine_shutdown();
    tvmStartUname();  // for the device description, meanwhile
    engine_queues_init();
    xdt.context = sioContext_init();
    init_swapbits();
    init_mapper();
    RegisterWindowResourceType();
    lxRegisterDrawTypes();
    glxRegisterResourceTypes();
    glxInstallHandlers();
    renderReset();
    smallextReset();
    renderInstall();
    xdt.current_desktop = -1;
    xdt.version_dir = engineSession()->versionDir();
    xdt.display_name = engineSession()->displayName();
    xdt.desktop_title = engineSession()->desktopTitle();
    xdtSetFlags(XDT_INPUT | XDT_WARP_ALLOWED);
    xdtClearFlags(XDT_WARP_PENDING);
    if (share && *share)
        xdtSetFlags(XDT_JOINED);
    reloadProfile();
    qrnCacheCleanup();
    fontInitCache(engineSession()->cacheDir());
    fontInitFTLibrary();
    xdt.host_fonts = bufReserve(NULL, 0x100000);
    xdt.image_cache_index = qrnCacheInit(engineSession()->cacheDir(), 1);
    if (!XDESKSETget()->EnableImageCaching) {
        free(xdt.image_cache_index);
        xdt.image_cache_index = NULL;
    }

    SioRec *wrapped = NULL;
    if (proxy) {
        LXPMSetIOTimeout(proxy, 30000);
        wrapped = sioClone("proxy", proxy, lxpm_socket, lxpm_read, lxpm_write, lxpm_free, lxpm_wait);
        if (wrapped)
            _sioRegister(xdt.context, wrapped);
        else
            LXPMFree(proxy);
    }

    int failed = 0;
    xio = xioOpen("hostx", xdt.display_name, _x_auth);
    if (!xio || !xio->info) {
        // Without a display name the record is unconnected and has no setup.
        ErrorF("Cannot open the local display %s.\n", xdt.display_name ? xdt.display_name : "(none)");
        if (xio)
            sioClose(&xio->sio);  // not registered yet: the context would not free it
        xio = NULL;
        failed = 1;
    } else if (!tvmHostDepth(xio)) {
        // No visual of 24 bits or fewer (a display of 30 bits): the session's pixels and
        // images would have no local form.
        snprintf(s_refusal, sizeof s_refusal,
                 "The local display's depth of %d bits is not supported: start the session on a display "
                 "of 24 bits or fewer.",
                 xioDefaultDepth(xio, 0));
        ErrorF("%s\n", s_refusal);
        if (dixGui())
            dixGui()->logInfo(s_refusal);
        sioClose(&xio->sio);
        xio = NULL;
        failed = 1;
    } else {
        SioRec *xs = &xio->sio;
        xs->trace_channel = 1;
        _sioRegister(xdt.context, xs);
        xs->priority += 10;
        xs->send_threshold = 8192;
        xs->on_error = on_broken;
        xs->after_loop = xio_after_loop;
        xs->on_error_data = xio_error_data;
        const XioScreen *sc = xio->info->n_screens ? &xio->info->screens[0] : NULL;
        xdt.backing_store = sc ? (sc->backing_stores & 3) + (sc->save_unders ? 4 : 0) : 0;
        set_xid_range(xio->info->resource_id_mask, xio->info->resource_id_base);
        tvmRegisterCoreEvents(xio);
        setPackSwap(0);
        setUnpackSwap(0);
        initAtoms();
        xioLoadExtentions(xio);
        load_extension_names();
        query_best_cursor();
        create_scratch_objects();
        xdt.host_fonts = fontListHostFonts(xdt.host_fonts);
        enable_big_requests();
        read_overlay_visuals();
        xdt.shell_window = qrnShell(0);
        register_extensions();
        if (!(xs->flags & SIO_CLOSED))
            probe_metrics();

        if (wrapped) {
            const char *k = key && *key ? key : XDESKSETget()->SessionKey;
            pio = pioOpen(wrapped, 0, k);
            wrapped = NULL;
            if (pio && !CreateScreens()) {
                // Without a screen no window can be kept: fail the start, do not crash later.
                ErrorF("Cannot create the screen.\n");
                failed = 1;
            } else if (pio) {
                pio->priv = share ? strdup(share) : NULL;
                pio->sio.trace_channel = 2;
                pio->sio.on_error = on_broken;
                pio->sio.on_error_data = pio_error_data;
                pio->sio.after_loop = pio_after_loop;
                engine_queue_reset();
                engine_queue_set_negotiating(1);
                sioTaskAddWoken(xdt.context, task_async_pio, NULL);
                tvmNegotiator(pio);
                if (xdt.display_mode == 0)
                    xSelectEvents(xdtLocalRoot(), 0x4C);
            } else {
                ErrorF("Fail to connect to the TvM proxy.\n");
                AbortDDX(ABORT_NEGOTIATION);
                failed = 1;
            }
        }
    }
    if (xio && !failed)
        xio->sio.flush(&xio->sio);
    if (xio && !(xio->sio.flags & SIO_CLOSED) && !failed) {
        // Set before the thread exists: its first abort must already reach the GUI.
        xdtSetFlags(XDT_RUNNING);
        if (sioStartFramework(xdt.context))
            return 1;
        xdtClearFlags(XDT_RUNNING);
    }
    if (wrapped)
        sioClose(wrapped);
    engine_shutdown();
    return 0;
}

// ---- Shut-down ---------------------------------------------------------------------

// Runs once the engine thread has been joined (which marked its connections closed before it
// ended); the flags are set here too for an engine whose thread never ran. They keep the delete
// functions from sending anything, as the connections are about to close.
static void free_resources_callback(void *value)
{
    (void)value;
    if (xio)
        xio->sio.flags |= SIO_CLOSED;
    if (pio)
        pio->sio.flags |= SIO_CLOSED;
    FreeAllResources();
    reset_fake_id();
}

// A cleanup asked for while the engine thread may still run (GUI thread only, as is
// engine_shutdown, which runs it).
static struct {
    int pending, force;
    char *dir;
} cacheCleanup;

static void run_cache_cleanup(void)
{
    if (!cacheCleanup.pending)
        return;
    qrnCleanupCachedFiles(cacheCleanup.dir, cacheCleanup.force);
    free(cacheCleanup.dir);
    memset(&cacheCleanup, 0, sizeof cacheCleanup);
}

void engine_cleanup_cached_files(const char *dir, int force)
{
    free(cacheCleanup.dir);
    cacheCleanup.dir = dir ? strdup(dir) : NULL;
    cacheCleanup.force = force;
    cacheCleanup.pending = 1;
    if (!xdt.context)
        run_cache_cleanup();
}

int engine_shutdown(void)
{
    // Nothing here touches the engine thread's state before the join.
    if (xdt.context) {
        sioContext_destroy(xdt.context, free_resources_callback, NULL);
        xdt.context = NULL;
    } else {
        // No context (none could be made, or the display core ran on a connection of its
        // own): the same clean-up, so that the next session has its resources and fake ids.
        free_resources_callback(NULL);
        if (xio)
            sioClose(&xio->sio);
        if (pio)
            sioClose(&pio->sio);
    }
    __atomic_store_n(&pio, (PioRec *)NULL, __ATOMIC_RELEASE);
    xio = NULL;
    hostx_desktop_change_cancel();  // the context freed the timer: its id is only forgotten
    run_cache_cleanup();  // the engine thread is gone
    glxResetAll(1);
    engine_queue_reset();
    xdtFree();
    // The memory ring lives for the process: a later session's proxy may name its positions.
    lxImageDropPending();
    lxselShutdown();
    tvmDropUname();
    return 0;
}
