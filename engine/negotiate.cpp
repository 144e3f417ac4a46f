/*
 * Describes the local display to the proxy and walks the connection from setup to LeanX requests.
 * The steps are chained through the connection's on_message handler: tvmNegotiator installs
 * first_answer, which sends the description and installs second_answer. That one accepts at once
 * or raises a signal for the user's confirmation, and tvmNegotiate_accept_device then finishes and
 * hands the stream to lxDispatch. The description is one growing buffer filled from the display
 * state, the X connection and the output of a uname child started earlier, so the order of the
 * writes is the message format.
 */
#include "engine/negotiate.h"

#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "dix/leanx/devices.h"
#include "dix/leanx/dispatch.h"
#include "engine/engine.h"
#include "engine/engine_queue.h"
#include "extensions/smallext.h"
#include "link/imagecache.h"
#include "link/pio.h"
#include "link/xio.h"
#include "link/zjpeg.h"
#include "foundation/buf.h"
#include "foundation/pack.h"
#include "foundation/trace.h"


// Bits of the description's first word, telling the reader which blocks follow. The two bases
// differ by 0x40, which goes with the two RENDER version bytes. A bit and its block must be added
// or removed together, and the blocks must stay in their written order.
enum {
    DESC_BASE = 0x3A7,
    DESC_BASE_RENDER = 0x3E7,
    DESC_FONTS = 0x10000,
    DESC_CACHE_INDEX = 0x20000,
    DESC_VISUALS = 0x40000,
    DESC_EXTENSIONS = 0x80000,
    DESC_VERSION = 0x100000,
    DESC_KEYBOARD = 0x200000,
    DESC_MOUSE = 0x400000,
    DESC_VIDEO_MODES = 0x800000,
    DESC_EXTENDED_TEXT = 0x8000000,
    DESC_MARK = 0x20000000,
    VISUAL_DIRECT_COLOR = 5,
    CACHE_RECORD = 2 + MAGIC_SIZE,
};

// ---- Writer in the announced order -------------------------------------------------

struct Wr {
    // Replaced after each append, because growing the buffer can move it; keep no pointer into its
    // data across a write.
    DynaBuf *b;
    // Nonzero puts the most significant byte first; taken from the proxy connection's endian
    // field.
    int big;
};

// A zero length returns before p is used, so absent strings may be passed as NULL with length 0.
static void w_bytes(Wr *w, const void *p, size_t n)
{
    if (n)
        w->b = bufAppend(w->b, p, n);
}

static void w8(Wr *w, uint32_t v)
{
    uint8_t c = (uint8_t)v;
    w_bytes(w, &c, 1);
}

// For 0x1234 the bytes are 12 34 when big is set and 34 12 otherwise.
static void w16(Wr *w, uint32_t v)
{
    uint8_t t[2] = {(uint8_t)(w->big ? v >> 8 : v), (uint8_t)(w->big ? v : v >> 8)};
    w_bytes(w, t, 2);
}

static void w32(Wr *w, uint32_t v)
{
    uint8_t t[4];
    for (int i = 0; i < 4; i++)
        t[i] = (uint8_t)(v >> (w->big ? 24 - 8 * i : 8 * i));
    w_bytes(w, t, 4);
}

// Overwrites four bytes that must already have been written; it never extends the buffer.
static void w32_at(Wr *w, int at, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        w->b->data[at + i] = (uint8_t)(v >> (w->big ? 24 - 8 * i : 8 * i));
}

// ---- Pieces of the description ----------------------------------------------------------

int tvmHostDepth(XioRec *x)
{
    int best = 0;
    // With no connection or no usable visual, both this and the returned value stay 0.
    LeanXHostDepth = 0;
    for (int i = 0; x && i < x->n_visuals; i++) {
        const XioVisual *v = &x->visuals[i];
        if (v->klass == VISUAL_DIRECT_COLOR || v->depth > 24)
            continue;
        // Visuals of depth 16 and then 24 both count as 24. The first sets LeanXHostDepth to 16
        // and best to 24; the second no longer beats best, so the branch below raises
        // LeanXHostDepth to 24. With the 16 alone, the result is 24 while LeanXHostDepth stays 16.
        int counted = (v->depth == 15 || v->depth == 16) ? 24 : v->depth;
        if (counted > best) {
            LeanXHostDepth = v->depth;
            best = counted;
        } else if (v->depth > LeanXHostDepth) {
            LeanXHostDepth = v->depth;
        }
    }
    return best;
}

// "uname -a", run without a shell. Spawned rather than forked: copying the whole client's
// page tables for a child that only execs cost more than the command itself. Started at
// engine start (tvmStartUname), so that it runs while the connection is set up, and read
// when the description is built; the pid is -1 when none runs.
static pid_t s_uname_pid = -1;
// Read end of the child's output pipe, set and cleared together with the pid.
static int s_uname_fd = -1;

// Sets the pid and descriptor only when the child really started; after a failure both keep their
// values and the description simply has no uname text.
static void uname_spawn(void)
{
    int fds[2];
    // Close-on-exec keeps both ends out of other programs started meanwhile; the copy made on
    // descriptor 1 below does not carry the flag and survives the exec.
    if (pipe2(fds, O_CLOEXEC) != 0)
        return;
    posix_spawn_file_actions_t fa;
    pid_t pid = -1;
    static char *const argv[] = {(char *)"uname", (char *)"-a", NULL};
    if (posix_spawn_file_actions_init(&fa) == 0) {
        if (posix_spawn_file_actions_adddup2(&fa, fds[1], 1) != 0 ||
            posix_spawn_file_actions_addclosefrom_np(&fa, 3) != 0 ||
            posix_spawnp(&pid, "uname", &fa, NULL, argv, environ) != 0)
            pid = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    // The parent must give up its write end, or the read loop in uname_output would never see end
    // of file.
    close(fds[1]);
    if (pid <= 0) {
        close(fds[0]);
        return;
    }
    s_uname_pid = pid;
    s_uname_fd = fds[0];
}

// Closing the read end before waiting matters: a child still writing then fails on the broken pipe
// instead of blocking, so the wait can end. Does nothing when no child runs, so repeated calls are
// harmless.
void tvmDropUname(void)
{
    if (s_uname_fd >= 0)
        close(s_uname_fd);
    int status;
    if (s_uname_pid > 0)
        waitpid(s_uname_pid, &status, 0);
    s_uname_fd = -1;
    s_uname_pid = -1;
}

void tvmStartUname(void)
{
    // Reaps an earlier child first, since its pid and descriptor are about to be overwritten.
    tvmDropUname();
    uname_spawn();
}

// The command's output, at most size bytes; started here when it was not started before.
static int uname_output(char *out, int size)
{
    if (s_uname_pid <= 0)
        uname_spawn();
    int n = 0;
    // Reads up to end of file, an error or a full buffer. The result has no terminating zero, so
    // callers must use the returned length.
    while (s_uname_fd >= 0 && n < size) {
        ssize_t r = read(s_uname_fd, out + n, (size_t)(size - n));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        n += (int)r;
    }
    tvmDropUname();
    return n;
}

// The video-modes block from the VidMode state (synthetic without the extension).
static void write_video_modes(Wr *w)
{
    if (!(xdt.extensions & XDT_EXT_VIDMODE))
        QRNGetVidModeParams();
    const VidModeRec *s = &scrn;
    w8(w, 1);
    w8(w, (uint32_t)s->screen);
    for (int i = 0; i < 3; i++)
        w32(w, (uint32_t)s->gamma[i]);
    w32(w, (uint32_t)s->viewport[0]);
    w32(w, (uint32_t)s->viewport[1]);
    w32(w, 0);
    w32(w, 0);
    int m = 0;
    // The count travels in one byte, hence the stop at 255; the loop below uses the same limit, so
    // the records match the count. Each record takes 49 bytes: one zero byte and twelve 32-bit
    // words.
    for (const ModeLine *l = s->modes; l && m < 255; l = l->next)
        m++;
    w8(w, (uint32_t)m);
    w8(w, (uint32_t)GetCurrentModeIndex(0));
    int k = 0;
    for (const ModeLine *l = s->modes; l && k < m; l = l->next, k++) {
        const uint32_t v[12] = {0, l->dotclock, l->hdisplay, l->hsyncstart, l->hsyncend, l->htotal, l->hskew,
                                l->vdisplay, l->vsyncstart, l->vsyncend, l->vtotal, l->flags};
        w8(w, 0);
        for (uint32_t x : v)
            w32(w, x);
    }
    const MonitorRec *mon = &s->monitor;
    if (mon->vendor || mon->model) {
        size_t vl = mon->vendor ? strlen(mon->vendor) : 0, ml = mon->model ? strlen(mon->model) : 0;
        vl = vl > 255 ? 255 : vl;
        ml = ml > 255 ? 255 : ml;
        w8(w, (uint32_t)vl);
        w_bytes(w, mon->vendor, vl);
        w8(w, (uint32_t)ml);
        w_bytes(w, mon->model, ml);
        w8(w, (uint32_t)mon->nhsync);
        for (int i = 0; i < mon->nhsync; i++) {
            w32(w, (uint32_t)mon->hlo[i]);
            w32(w, (uint32_t)mon->hhi[i]);
        }
        w8(w, (uint32_t)mon->nvsync);
        for (int i = 0; i < mon->nvsync; i++) {
            w32(w, (uint32_t)mon->vlo[i]);
            w32(w, (uint32_t)mon->vhi[i]);
        }
    } else {
        // Four zero bytes, the same as an empty vendor, an empty model and no sync ranges in the
        // branch above.
        w32(w, 0);
    }
    int c = s->nclocks > 255 ? 255 : s->nclocks;
    w8(w, s->dotclockFlags);
    w8(w, (uint32_t)c);
    for (int i = 0; i < c; i++)
        w32(w, s->clocks[i]);
    // The ramp holds three tables of rampSize entries one after another, sent interleaved. The
    // stride stays rampSize even when the count is cut: with 256 entries, step i takes elements i,
    // 256+i and 512+i.
    int r = s->ramp ? (s->rampSize > 0xFFFF ? 0xFFFF : s->rampSize) : 0;
    w16(w, (uint32_t)r);
    for (int i = 0; i < r; i++) {
        w16(w, s->ramp[i]);
        w16(w, s->ramp[s->rampSize + i]);
        w16(w, s->ramp[2 * s->rampSize + i]);
    }
}

// Builds the blocks in sequence while collecting their bits in flags. The caller owns the buffer
// and releases it with free.
DynaBuf *tvmBuildDeviceDescription(void)
{
    Wr w = {bufReserve(NULL, 128), pio ? pio->endian : 0};
    int render = (xdt.extensions & XDT_EXT_RENDER) != 0;
    uint32_t flags = (render ? DESC_BASE_RENDER : DESC_BASE) | DESC_MARK;
    // Holds the place of the flags word, which is complete only after the last block.
    w32(&w, 0);
    // Must come before xioPrecalcOffsets, which takes the LeanXHostDepth set here.
    int depth_class = tvmHostDepth(xio);
    xioPrecalcOffsets(xio, LeanXHostDepth);  // for image and pixel conversion
    w16(&w, (uint32_t)xdt.width);
    w16(&w, (uint32_t)xdt.height);
    w16(&w, (uint32_t)xdt.width_mm);
    w16(&w, (uint32_t)xdt.height_mm);
    w16(&w, (uint32_t)xdt.cursor_width);
    w16(&w, (uint32_t)xdt.cursor_height);
    w8(&w, (uint32_t)depth_class);
    w32(&w, (uint32_t)xdt.backing_store);
    if (render) {
        w8(&w, xdt.render_major);
        w8(&w, xdt.render_minor);
    }

    // Host font list: deflated when that is smaller (qrnZip declines below 256 bytes).
    flags |= DESC_FONTS;
    {
        // Deflated or plain, the list goes out under the same flag with just its length in front;
        // an empty list is a zero length.
        const uint8_t *fonts = xdt.host_fonts ? xdt.host_fonts->data : NULL;
        size_t n = xdt.host_fonts ? (size_t)xdt.host_fonts->length : 0;
        DynaBuf *z = n ? qrnZip(fonts, n) : NULL;
        if (z) {
            w32(&w, (uint32_t)z->length);
            w_bytes(&w, z->data, (size_t)z->length);
            qrnZipDone(z);
        } else {
            w32(&w, (uint32_t)n);
            w_bytes(&w, fonts, n);
        }
    }

    if (xdt.image_cache_index) {
        flags |= DESC_CACHE_INDEX;
        const uint8_t *idx = xdt.image_cache_index;
        size_t n = 0;
        // The index is a run of CACHE_RECORD-sized records ended by a 16-bit zero. The length
        // counts whole records, and the ending zero is not sent.
        while (getCARD16(idx + n) != 0)
            n += CACHE_RECORD;
        w32(&w, (uint32_t)n);
        w_bytes(&w, idx, n);
    }

    flags |= DESC_VISUALS;
    {
        int count = 0;
        for (int i = 0; xio && i < xio->n_visuals; i++)
            count += xio->visuals[i].klass != VISUAL_DIRECT_COLOR;
        // A length in bytes, two per visual, so three visuals give 6. The filter here must match
        // the one in the writing loop. Unlike tvmHostDepth, depths above 24 are kept.
        w32(&w, (uint32_t)(2 * count));
        for (int i = 0; xio && i < xio->n_visuals; i++) {
            const XioVisual *v = &xio->visuals[i];
            if (v->klass == VISUAL_DIRECT_COLOR)
                continue;
            w8(&w, (uint32_t)((v->depth == 15 || v->depth == 16) ? 24 : v->depth));
            w8(&w, (uint32_t)v->klass);
        }
    }

    flags |= DESC_EXTENSIONS;
    {
        // Starts at 1 for the zero byte that closes the list: names "AB" and "C" give 1 + 3 + 2 =
        // 6.
        size_t n = 1;
        for (char **e = xdt.extension_names; e && *e; e++)
            n += strlen(*e) + 1;
        w32(&w, (uint32_t)n);
        for (char **e = xdt.extension_names; e && *e; e++)
            w_bytes(&w, *e, strlen(*e) + 1);
        w8(&w, 0);
    }

    flags |= DESC_VERSION;
    w8(&w, nTvMFileVersionMajor);
    w8(&w, nTvMFileVersionMinor);
    w8(&w, nTvMFileVersionBeta);
    w16(&w, nTvMFileVersionUpdate);

    if (xdt.extensions & XDT_EXT_XF86MISC) {
        flags |= DESC_KEYBOARD;
        w32(&w, kbd.type);
        w32(&w, kbd.rate);
        w32(&w, kbd.delay);
        w8(&w, kbd.servnumlock);
        flags |= DESC_MOUSE;
        // Without a name the length is sent as 0, whatever devnamelen holds. The two button bytes
        // stand between this length and the name itself.
        uint32_t n = mse.devname ? mse.devnamelen : 0;
        w32(&w, mse.type);
        w32(&w, mse.baudrate);
        w32(&w, mse.samplerate);
        w32(&w, mse.resolution);
        w32(&w, mse.buttons);
        w32(&w, mse.emulate3timeout);
        w32(&w, mse.flags);
        w32(&w, n);
        w8(&w, mse.emulate3buttons);
        w8(&w, mse.chordmiddle);
        w_bytes(&w, mse.devname, n);
    }

    flags |= DESC_VIDEO_MODES;
    write_video_modes(&w);

    flags |= DESC_EXTENDED_TEXT;
    {
        static const char head[] = "TVM desktop extended info\n";
        char un[255];
        int un_len = uname_output(un, (int)sizeof un);
        char tail[128];
        int tail_len = snprintf(tail, sizeof tail, "tvmxc version: %d.%d.%d.%d (%dbits)\n",
                                nTvMFileVersionMajor, nTvMFileVersionMinor, nTvMFileVersionBeta,
                                nTvMFileVersionUpdate, 32);
        w32(&w, (uint32_t)(sizeof head - 1 + (size_t)un_len + (size_t)tail_len));
        w_bytes(&w, head, sizeof head - 1);
        w_bytes(&w, un, (size_t)un_len);
        w_bytes(&w, tail, (size_t)tail_len);
    }
    w8(&w, 4);
    // Without RENDER, XF86MISC and a cache index the word comes to 0x289D03A7.
    w32_at(&w, 0, flags);
    return w.b;
}

// ---- Answers -----------------------------------------------------------------------------

static int second_answer(SioRec *s, const unsigned char *msg, int len);

// Needs a full 32-byte reply whose second byte is nonzero; otherwise the negotiation is aborted.
// The handler moves on to second_answer only once the description was sent.
static int first_answer(SioRec *s, const unsigned char *msg, int len)
{
    PioRec *p = (PioRec *)s;
    if (len < 32 || msg[1] == 0) {
        AbortDDX(ABORT_NEGOTIATION);
        return 0;
    }
    DynaBuf *d = tvmBuildDeviceDescription();
    int ok = d && pioSendMessage(p, UP_DEVICE_DESCRIPTION, d->data, d->length) > 0;
    free(d);
    if (!ok) {
        AbortDDX(ABORT_NEGOTIATION);
        return 0;
    }
    pioFlush(p);
    s->on_message = second_answer;
    return 1;
}

// A second byte of 1 accepts without asking. Any other reply goes to the GUI as a question, and
// the handshake rests until tvmNegotiate_accept_device is called with the answer.
static int second_answer(SioRec *s, const unsigned char *msg, int len)
{
    PioRec *p = (PioRec *)s;
    if (len >= 2 && msg[1] == 1) {
        tvmNegotiate_accept_device(p, 0);
        return 1;
    }
    PackReader r;
    prInit(&r, msg, (size_t)len, p->endian);
    prSkip(&r, 8);
    uint32_t flag = prCARD32(&r) & 1;
    uint32_t text_len = prCARD32(&r);
    // The text begins at offset 32 and cannot reach past the message.
    size_t room = len > 32 ? (size_t)len - 32 : 0;
    // The announced length comes from the peer and is cut to what arrived: a 40-byte message
    // leaves room for 8, so a claim of 500 becomes 8.
    if (text_len > room)
        text_len = (uint32_t)room;
    // The text is passed with its length, not zero-terminated. For a message without text the
    // pointer is msg itself and the length 0.
    raise_signal(SIG_SESSION_CONFIRM, flag, (uintptr_t)(len > 32 ? msg + 32 : msg), text_len, 0, 0, 0);
    return 1;
}

void tvmNegotiator(PioRec *p)
{
    if (!p)
        return;
    p->state = PIO_STATE_SETUP;
    // Matches the 32 bytes first_answer insists on; the handler is in place before the start
    // message can bring a reply.
    p->sio.needed = 32;
    p->sio.on_message = first_answer;
    pioSendMessage(p, UP_NEGOTIATION_START, NULL, 0);
    pioFlush(p);
}


// Answer 0 accepts with an empty message, 1 declines and aborts, and other values accept with the
// answer as a four-byte body.
int tvmNegotiate_accept_device(PioRec *p, int answer)
{
    if (!p)
        return 0;
    // The description has already carried the index, so it is released on every answer and cleared
    // against later use.
    free(xdt.image_cache_index);
    xdt.image_cache_index = NULL;
    // Takes the string over from the connection, so each path below has to free it exactly once.
    char *share = (char *)p->priv;
    p->priv = NULL;
    if (answer == 1) {
        free(share);
        AbortDDX(ABORT_NEGOTIATION);
        return 0;
    }
    uint32_t word = (uint32_t)answer;
    int sent = answer == 0 ? pioSendMessage(p, UP_ACCEPT, NULL, 0) : pioSendMessage(p, UP_ACCEPT, &word, 4);
    if (sent <= 0) {
        free(share);
        AbortDDX(ABORT_NEGOTIATION);
        return 0;
    }
    if (share && *share) {
        size_t n = strlen(share);
        // The length prefix has 16 bits; a longer string gets no body and ends in the abort below,
        // as a failed allocation does. A length of 300 is sent as 01 2C or 2C 01, by the
        // connection's byte order.
        uint8_t *body = n <= 0xFFFF ? (uint8_t *)malloc(2 + n) : NULL;
        int ok = 0;
        if (body) {
            body[0] = (uint8_t)(p->endian ? n >> 8 : n);
            body[1] = (uint8_t)(p->endian ? n : n >> 8);
            memcpy(body + 2, share, n);
            ok = pioSendMessage(p, UP_SHARE_STRING, body, (int)(2 + n)) > 0;
            free(body);
        }
        if (!ok) {
            free(share);
            AbortDDX(ABORT_NEGOTIATION);
            return 0;
        }
    }
    free(share);
    initProxyDevices();
    if (xio)
        xio->sio.flush(&xio->sio);
    pioFlush(p);
    // Lets the requests held back during the negotiation run again.
    engine_queue_set_negotiating(0);
    if (pioSendMessage(p, UP_READY, NULL, 0) <= 0 || pioFlush(p) < 0)
        return 0;
    // The switch comes after the ready message was sent and flushed; if that fails, the old
    // handler and state stay. From here lxDispatch gets the incoming data, beginning with two
    // bytes at an opcode.
    p->sio.on_message = lxDispatch;
    p->sio.needed = 2;
    p->state = PIO_STATE_OPCODE;
    p->sio.send_threshold = 8192;
    if (xio)
        xio->sio.flush(&xio->sio);
    pioFlush(p);
    return 1;
}
