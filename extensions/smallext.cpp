/*
 * Talks to the local X server about XINERAMA, RANDR, XFree86-Misc, VidMode, XKEYBOARD and SHAPE,
 * and turns what it learns into records here and messages on pio. The register functions store an
 * extension's codes, and later calls test the stored major opcode, so registration must come
 * first. Queries are built by hand, answered in one round trip, and handed as raw bytes with a
 * length to parse functions that bound their reads by that length. Event handlers installed at
 * registration repeat the monitor and keyboard queries when the server reports a change.
 * smallextReset returns the stored codes to the unregistered state.
 */
#include "extensions/smallext.h"

#include <stdlib.h>
#include <string.h>

#include "dix/adaptor.h"
#include "dix/display.h"
#include "dix/expose.h"
#include "dix/hostevents.h"
#include "dix/leanx/devices.h"
#include "dix/mapconfig.h"
#include "dix/qrnreq.h"
#include "dix/resource.h"
#include "dix/screen.h"
#include "dix/window.h"
#include "link/pio.h"
#include "link/xio.h"
#include "foundation/buf.h"
#include "foundation/pack.h"
#include "foundation/trace.h"

KbdRec kbd;
MseRec mse;
// Filled either from the server by xf86vidmodeGetParams or with a made-up mode by
// QRNGetVidModeParams. It owns its mode list, clocks, ramp and monitor texts; vidmodeFree releases
// them.
VidModeRec scrn;

namespace {

// A major of 0 stands for an extension that is not registered; the functions that send requests
// later test for it.
struct Ext {
    int major, firstEvent, firstError;
};
Ext s_xinerama, s_randr, s_misc, s_vidmode, s_xkb, s_shape;

void keep(Ext *e, int major, int firstEvent, int firstError)
{
    e->major = major;
    e->firstEvent = firstEvent;
    e->firstError = firstError;
}

// A reply's whole length: 32 bytes plus its length word, bounded by what arrived (unknown
// here: round-trip answers are whole).
size_t replyLength(const uint8_t *rep) { return 32 + 4 * (size_t)getCARD32(rep + 4); }

// Without a connection the answer is NULL, which isReply and the parse functions take as no reply.
const uint8_t *roundTrip(const uint8_t *req, int size)
{
    return xio ? xioRoundTrip(xio, req, size) : NULL;
}

// A request of an extension: the head and the CARD32 words given.
const uint8_t *extRoundTrip(int major, int minor, const uint32_t *words, int n)
{
    // Room for the 4-byte head and nine words; n must not exceed 9. The longest request built
    // here, the gamma query, has seven.
    uint8_t req[40];
    uint8_t *p = putCARD8(req, (uint32_t)major);
    p = putCARD8(p, (uint32_t)minor);
    // The length field counts 4-byte units with the head included: seven words give 8 units, which
    // is 32 bytes.
    p = putCARD16(p, (uint32_t)(1 + n));
    for (int i = 0; i < n; i++)
        p = putCARD32(p, words[i]);
    return roundTrip(req, 4 + 4 * n);
}

// A first byte of 1 marks a reply; an error packet begins with 0 and is refused like NULL.
int isReply(const uint8_t *rep) { return rep && rep[0] == 1; }

// ---- VidMode helpers ----
void freeModes(VidModeRec *s)
{
    for (ModeLine *m = s->modes, *next; m; m = next) {
        // The link is read before the node is freed, as it lies inside the node.
        next = m->next;
        free(m);
    }
    s->modes = NULL;
    s->nmodes = 0;
}

void freeMonitor(MonitorRec *m)
{
    free(m->vendor);
    free(m->model);
    // Clearing the pointers lets the record be freed again or refilled without touching the old
    // texts.
    memset(m, 0, sizeof *m);
}

// One mode line in the layout of the server's major version; long: GetAllModeLines.
int readModeLine(PackReader *r, int major, int isLong, ModeLine *m)
{
    // The whole record is cleared first, so hskew is 0 under a version 1 server and next is NULL.
    memset(m, 0, sizeof *m);
    m->dotclock = prCARD32(r);
    m->hdisplay = prCARD16(r);
    m->hsyncstart = prCARD16(r);
    m->hsyncend = prCARD16(r);
    m->htotal = prCARD16(r);
    if (major > 1)
        m->hskew = isLong ? prCARD32(r) : prCARD16(r);
    m->vdisplay = prCARD16(r);
    m->vsyncstart = prCARD16(r);
    m->vsyncend = prCARD16(r);
    m->vtotal = prCARD16(r);
    // Padding that balances hskew: 4 bytes in the long form, 2 in the short one. Skipping the
    // wrong amount would shift flags and every later entry of the list.
    if (major >= 2)
        prSkip(r, isLong ? 4 : 2);
    m->flags = prCARD32(r);
    if (major >= 2)
        prSkip(r, 12);
    uint32_t privsize = prCARD32(r);
    // Private words are stepped over only in the long form, where another mode line may follow; in
    // the short form nothing is read after them.
    if (isLong)
        prSkip(r, 4 * (size_t)privsize);
    return !r->failed;
}

// Refresh rate in steps of 5 Hz, so that nearly equal rates compare equal. A clock of 65000 with
// totals 1344 and 806 gives 48, then 59 Hz, then step 12; 58 to 62 Hz all fall there. Both totals
// must be nonzero, which CompareModeLines checks first.
uint32_t refreshStep(const ModeLine *m)
{
    uint32_t rate = (uint32_t)((uint64_t)m->dotclock / m->htotal * 1000 / m->vtotal);
    return (rate + 2) / 5;
}

}  // namespace

// ---- XINERAMA ---------------------------------------------------------------------------

void xineramaRegister(XioRec *, int major, int firstEvent, int firstError)
{
    keep(&s_xinerama, major, firstEvent, firstError);
}

// Returns the number of monitors stored, 0 for no usable reply, or -1 when the reply's length word
// and its count disagree.
int xineramaParseScreens(const uint8_t *rep, size_t len, MonitorRect *out, int max)
{
    if (!rep || len < 32 || rep[0] != 1)
        return 0;
    uint32_t count = getCARD32(rep + 8);
    // An entry takes 8 bytes, two length units, so two screens need a length word of 4.
    if (getCARD32(rep + 4) / 2 != count)
        return -1;
    int n = 0;
    // Stops at the count, at the room in out, or at the last entry that arrived whole, whichever
    // comes first.
    for (uint32_t i = 0; i < count && n < max && 32 + 8 * (size_t)(i + 1) <= len; i++) {
        const uint8_t *e = rep + 32 + 8 * i;
        out[n++] = MonitorRect{getINT16(e), getINT16(e + 2), getCARD16(e + 4), getCARD16(e + 6)};
    }
    return n;
}

// Reads the older reply form, whose 28-byte entries begin at byte 24, inside the fixed 32-byte
// part. It carries no count, so the number of entries comes from the size: 80 bytes give (80 - 24)
// / 28 = 2.
int xineramaParseOld(const uint8_t *rep, size_t len, MonitorRect *out, int max)
{
    if (!rep || len < 32 || rep[0] != 1)
        return 0;
    size_t whole = replyLength(rep) < len ? replyLength(rep) : len;
    size_t entries = (whole - 24) / 28;
    int n = 0;
    for (size_t i = 0; i < entries && n < max; i++) {
        const uint8_t *e = rep + 24 + 28 * i;
        int32_t x = getINT32(e), y = getINT32(e + 4), w = getINT32(e + 8), h = getINT32(e + 12);
        // An entry whose width or height is zero in its low 16 bits ends the list. Those are the
        // bits kept below, so no stored monitor is empty.
        if (!(w & 0xFFFF) || !(h & 0xFFFF))
            break;
        out[n++] = MonitorRect{(int16_t)x, (int16_t)y, (uint16_t)w, (uint16_t)h};
    }
    return n;
}

// Sends the monitor rectangles as message 64, then notes which monitor reaches furthest to each
// side. With n = 0 the message has an empty body and m_index keeps its values.
void xineramaReport(const MonitorRect *m, int n, int screenWidth, int screenHeight)
{
    if (pio) {
        uint8_t body[8 * XINERAMA_MAX_MONITORS] = {0}, *p = body;
        for (int i = 0; i < n && i < XINERAMA_MAX_MONITORS; i++) {
            p = packINT16(p, m[i].x);
            p = packINT16(p, m[i].y);
            p = packCARD16(p, m[i].width);
            p = packCARD16(p, m[i].height);
        }
        pioSendMessage(pio, 64, body, (int)(p - body));
    }
    // m_index holds the monitor at the top, bottom, right and left edge, in that order. The
    // comparisons are strict, so of several monitors sharing an edge the first one wins.
    int minX = screenWidth, minY = screenHeight, maxX = 0, maxY = 0;
    for (int i = 0; i < n; i++) {
        if (m[i].x < minX) {
            minX = m[i].x;
            m_index[3] = i;
        }
        if (m[i].y < minY) {
            minY = m[i].y;
            m_index[0] = i;
        }
        if (m[i].x + m[i].width > maxX) {
            maxX = m[i].x + m[i].width;
            m_index[2] = i;
        }
        if (m[i].y + m[i].height > maxY) {
            maxY = m[i].y + m[i].height;
            m_index[1] = i;
        }
    }
}

// Asks whether XINERAMA is active and then for its screens. When the extension is absent, switched
// off or inactive, an empty list is still reported.
void xineramaProbeMetrics(void)
{
    MonitorRect mon[XINERAMA_MAX_MONITORS];
    int n = 0;
    int sw = xio && xio->info && xio->info->n_screens ? xio->info->screens[0].width : 0;
    int sh = xio && xio->info && xio->info->n_screens ? xio->info->screens[0].height : 0;
    if ((xdt.extensions & XDT_EXT_XINERAMA) && s_xinerama.major && xio) {
        const uint8_t *rep = extRoundTrip(s_xinerama.major, 4, NULL, 0);
        if (isReply(rep) && getCARD32(rep + 8)) {
            rep = extRoundTrip(s_xinerama.major, 5, NULL, 0);
            n = isReply(rep) ? xineramaParseScreens(rep, replyLength(rep), mon, XINERAMA_MAX_MONITORS) : 0;
            // Only the -1 of xineramaParseScreens comes here; a count of 0 goes on to the report.
            if (n < 0)
                return;  // a reply that contradicts itself: nothing is sent
        } else if (rep && rep[0] == 0 && rep[1] == 16) {
            // Error 16 is BadLength: this server's request 4 wants an argument. It is repeated
            // with the root window, and the answer is then the older monitor list.
            uint32_t root = xioRoot(xio, 0);
            rep = extRoundTrip(s_xinerama.major, 4, &root, 1);
            n = isReply(rep) ? xineramaParseOld(rep, replyLength(rep), mon, XINERAMA_MAX_MONITORS) : 0;
        }
    }
    xineramaReport(mon, n, sw, sh);
}

// ---- RANDR ------------------------------------------------------------------------------

void randrScreenChange(XioRec *, const unsigned char *e)
{
    // Nothing is done when RANDR is disabled, or in display mode 2 while a net work area exists.
    if (!isRANDREnable() || (xdt.display_mode == 2 && g_net_workarea_exist))
        return;
    uint32_t root = getCARD32(e + 12);
    int width = getCARD16(e + 24), height = getCARD16(e + 26);
    uint32_t wmm = getCARD16(e + 28), hmm = getCARD16(e + 30);
    if (pio && tvmRootWindow()) {
        uint8_t body[28] = {0}, *p = body;
        p = packCARD32(p, tvmRootWindow());
        p = packCARD32(p, 1);
        p = packINT16(p, 0);
        p = packINT16(p, 0);
        p = packCARD16(p, (uint32_t)width);
        p = packCARD16(p, (uint32_t)height);
        p = packINT16(p, 0);
        p = packINT16(p, 0);
        p = packCARD16(p, wmm);
        p = packCARD16(p, hmm);
        packCARD32(p, 0x80000000u);
        pioSendMessage(pio, 40, body, (int)sizeof body);
    }
    // The flag is raised only while the root is resized. The earlier value is put back rather than
    // 0, since it may have been set already.
    int kept = bNoFutureExpose;
    bNoFutureExpose = 1;
    setRootSize(root, width, height);
    bNoFutureExpose = kept;
    if (xdt.display_mode == 2)
        sbRootResized();
    // The monitor layout may have changed with the screen, so it is read and reported again.
    xineramaProbeMetrics();
}

void randrRegister(XioRec *x, int major, int firstEvent, int firstError)
{
    // When RANDR is disabled even the opcode is not kept, and no handler is installed.
    if (!isRANDREnable())
        return;
    keep(&s_randr, major, firstEvent, firstError);
    xioRegisterEvent(x, firstEvent, randrScreenChange, 0);
    // Asks for protocol version 1.0. No reply, or a major version of 0 in it, ends the
    // registration before events are selected.
    uint8_t req[12], *p = putCARD8(req, (uint32_t)major);
    p = putCARD8(p, 0);
    p = putCARD16(p, 3);
    p = putCARD32(p, 1);
    putCARD32(p, 0);
    const uint8_t *rep = xioRoundTrip(x, req, 12);
    if (!isReply(rep) || getCARD32(rep + 8) == 0)
        return;
    // SelectInput on the shell window with mask 1, the screen change event that randrScreenChange
    // handles.
    p = putCARD8(req, (uint32_t)major);
    p = putCARD8(p, 4);
    p = putCARD16(p, 3);
    p = putCARD32(p, xdt.shell_window);
    p = putCARD16(p, 1);
    putCARD16(p, 0);
    xioSend(x, req, 12);
}

// ---- XFree86-Misc -----------------------------------------------------------------------

int xf86miscParseKbd(const uint8_t *rep, size_t len, KbdRec *k)
{
    // The record is written only after this check, so a failed query leaves the earlier settings
    // in place.
    if (!isReply(rep) || len < 32)
        return 0;
    k->type = getCARD32(rep + 8);
    k->rate = getCARD32(rep + 12);
    k->delay = getCARD32(rep + 16);
    k->servnumlock = rep[20];
    return 1;
}

// Copies the mouse settings and the device name that follows them at byte 44. The name is
// allocated before the record is touched, so on failure m stays as it was.
int xf86miscParseMouse(const uint8_t *rep, size_t len, MseRec *m)
{
    if (!isReply(rep) || len < 44)
        return 0;
    uint32_t nameLen = getCARD32(rep + 40);
    // The name is cut to what arrived: a stated length of 10 in a 48-byte reply becomes 4.
    if (nameLen > len - 44)
        nameLen = (uint32_t)(len - 44);
    char *name = (char *)malloc((size_t)nameLen + 1);
    if (!name)
        return 0;
    memcpy(name, rep + 44, nameLen);
    name[nameLen] = 0;
    m->type = getCARD32(rep + 8);
    m->baudrate = getCARD32(rep + 12);
    m->samplerate = getCARD32(rep + 16);
    m->resolution = getCARD32(rep + 20);
    m->buttons = getCARD32(rep + 24);
    m->emulate3buttons = rep[28];
    m->chordmiddle = rep[29];
    m->emulate3timeout = getCARD32(rep + 32);
    m->flags = getCARD32(rep + 36);
    m->devnamelen = nameLen;
    // The record owns its name, so the previous one is released just before it is replaced.
    free(m->devname);
    m->devname = name;
    return 1;
}

void xf86miscRegister(XioRec *, int major, int firstEvent, int firstError)
{
    keep(&s_misc, major, firstEvent, firstError);
    if (!(xdt.extensions & XDT_EXT_XF86MISC))
        return;
    // Request 4 answers with the keyboard settings and request 3 with those of the mouse. Each
    // reply is parsed before the next round trip.
    const uint8_t *rep = extRoundTrip(major, 4, NULL, 0);
    if (rep)
        xf86miscParseKbd(rep, replyLength(rep), &kbd);
    rep = extRoundTrip(major, 3, NULL, 0);
    if (rep)
        xf86miscParseMouse(rep, replyLength(rep), &mse);
}

// ---- XFree86-VidModeExtension -----------------------------------------------------------

int vidmodeParseGamma(VidModeRec *s, const uint8_t *rep, size_t len)
{
    if (!isReply(rep) || len < 32)
        return 0;
    // The words are converted but not scaled: 10000 is stored as 10000.0, the same scale as the
    // default in QRNGetVidModeParams.
    for (int i = 0; i < 3; i++)
        s->gamma[i] = (float)getCARD32(rep + 8 + 4 * i);
    return 1;
}

int vidmodeParseRamp(VidModeRec *s, const uint8_t *rep, size_t len)
{
    if (!isReply(rep) || len < 32)
        return 0;
    // The reply's own size, as far as its arrays lie within it.
    size_t size = getCARD16(rep + 8);
    // Three arrays of 2-byte values need 6 bytes per step, so a size of 256 needs 1536 bytes after
    // the head.
    if (size > (len - 32) / 6)
        size = (len - 32) / 6;
    // At least one element is requested, so that an empty ramp is not mistaken for a failed
    // allocation.
    uint16_t *ramp = (uint16_t *)calloc(size ? 3 * size : 1, sizeof *ramp);
    if (!ramp)
        return 0;
    for (size_t i = 0; i < 3 * size; i++)
        ramp[i] = getCARD16(rep + 32 + 2 * i);
    // The old ramp goes only once the new one is filled; a failure above leaves the old ramp and
    // its size together.
    free(s->ramp);
    s->ramp = ramp;
    s->rampSize = (int)size;
    return 1;
}

int vidmodeParseDotClocks(VidModeRec *s, const uint8_t *rep, size_t len)
{
    if (!isReply(rep) || len < 32)
        return 0;
    s->dotclockFlags = getCARD32(rep + 8);
    uint32_t count = getCARD32(rep + 12);
    free(s->clocks);
    s->clocks = NULL;
    s->nclocks = 0;
    // Nonzero flags mean there is no list of clocks; the count is then ignored and clocks stays
    // NULL.
    if (s->dotclockFlags == 0) {
        if (count > (len - 32) / 4)
            count = (uint32_t)((len - 32) / 4);
        s->clocks = (uint32_t *)calloc(count ? count : 1, sizeof *s->clocks);
        if (!s->clocks)
            return 0;
        for (uint32_t i = 0; i < count; i++)
            s->clocks[i] = getCARD32(rep + 32 + 4 * i);
        s->nclocks = (int)count;
    }
    return 1;
}

// Builds a complete new monitor record before the old one is dropped, so a short reply or failed
// allocation leaves s unchanged.
int vidmodeParseMonitor(VidModeRec *s, const uint8_t *rep, size_t len)
{
    if (!isReply(rep) || len < 32)
        return 0;
    size_t vlen = rep[8], mlen = rep[9], nh = rep[10], nv = rep[11];
    PackReader r;
    prInit(&r, rep + 32, len - 32, 0);
    MonitorRec m;
    memset(&m, 0, sizeof m);
    for (size_t i = 0; i < nh + nv; i++) {
        // Horizontal ranges come first, then vertical. Each word holds the low bound in its lower
        // half and the high bound in its upper half.
        uint32_t v = prCARD32(&r);
        int h = i < nh;
        int k = (int)(h ? i : i - nh);
        // Ranges past the eighth are read but not stored, because the reader has to pass them to
        // reach the texts.
        if (k >= 8 || r.failed)
            continue;
        (h ? m.hlo : m.vlo)[k] = (float)(v & 0xFFFF);
        (h ? m.hhi : m.vhi)[k] = (float)(v >> 16);
    }
    m.nhsync = (int)(nh < 8 ? nh : 8);
    m.nvsync = (int)(nv < 8 ? nv : 8);
    if (r.failed)
        return 0;
    // The vendor text is padded to 4 bytes before the model.
    const uint8_t *vendor = prBytes(&r, vlen);
    // The padding after the vendor text: 7 bytes need 1 more, 8 need none.
    prSkip(&r, (size_t)(-vlen & 3));
    const uint8_t *model = prBytes(&r, mlen);
    if (r.failed)
        return 0;
    // One zeroed byte more than the text serves as its terminator.
    m.vendor = (char *)calloc(vlen + 1, 1);
    m.model = (char *)calloc(mlen + 1, 1);
    if (!m.vendor || !m.model) {
        freeMonitor(&m);
        return 0;
    }
    memcpy(m.vendor, vendor, vlen);
    memcpy(m.model, model, mlen);
    freeMonitor(&s->monitor);
    // The two texts now belong to s, so the local record must not be freed after this.
    s->monitor = m;
    return 1;
}

int vidmodeParseAllModeLines(VidModeRec *s, const uint8_t *rep, size_t len)
{
    if (!isReply(rep) || len < 32)
        return 0;
    uint32_t count = getCARD32(rep + 8);
    PackReader r;
    prInit(&r, rep + 32, len - 32, 0);
    // The old list is dropped before reading. An entry cut off by the end of the reply stops the
    // loop, and the whole ones before it are kept.
    freeModes(s);
    for (uint32_t i = 0; i < count; i++) {
        ModeLine m;
        // The layout depends on s->major, so the server's version must be stored before this is
        // called.
        if (!readModeLine(&r, s->major, 1, &m))
            break;
        AppendModeLine(s, &m);
    }
    return 1;
}

int vidmodeParseModeLine(VidModeRec *s, const uint8_t *rep, size_t len)
{
    if (!isReply(rep) || len < 8)
        return 0;
    PackReader r;
    // This mode line starts right after the 8-byte reply head, not after the first 32 bytes as in
    // the full list.
    prInit(&r, rep + 8, len - 8, 0);
    ModeLine m;
    if (!readModeLine(&r, s->major, 0, &m))
        return 0;
    s->current = m;
    return 1;
}

// Adds a copy of the line at the end, keeping the server's order, on which the index from
// GetCurrentModeIndex depends. If memory runs out the line is dropped and nmodes stays the same.
void AppendModeLine(VidModeRec *s, const ModeLine *line)
{
    ModeLine *m = (ModeLine *)malloc(sizeof *m);
    if (!m)
        return;
    *m = *line;
    m->next = NULL;
    // Walking the address of the link makes an empty list the same case as a filled one.
    ModeLine **tail = &s->modes;
    while (*tail)
        tail = &(*tail)->next;
    *tail = m;
    s->nmodes++;
}

// Returns 1 for equal modes and 0 otherwise, the reverse of strcmp. The dot clock is compared only
// through the refresh rate, and hskew only when scrn.major is above 1.
int CompareModeLines(const ModeLine *a, const ModeLine *b)
{
    if (a->hdisplay != b->hdisplay || a->hsyncstart != b->hsyncstart || a->hsyncend != b->hsyncend ||
        a->htotal != b->htotal || (scrn.major > 1 && a->hskew != b->hskew) || a->vdisplay != b->vdisplay ||
        a->vsyncstart != b->vsyncstart || a->vsyncend != b->vsyncend || a->vtotal != b->vtotal ||
        a->flags != b->flags)
        return 0;
    // Modes with a zero total skip the rate test, which would divide by zero.
    if (a->htotal && a->vtotal && b->htotal && b->vtotal && refreshStep(a) != refreshStep(b))
        return 0;
    return 1;
}

int GetCurrentModeIndex(int)
{
    int i = 0;
    for (const ModeLine *m = scrn.modes; m; m = m->next, i++)
        if (CompareModeLines(m, &scrn.current))
            return i;
    // No match also yields 0, so a caller cannot tell it from a match with the first mode.
    return 0;
}

void vidmodeFree(VidModeRec *s)
{
    freeModes(s);
    freeMonitor(&s->monitor);
    free(s->clocks);
    free(s->ramp);
    // Clears the version, gamma and viewport too, not just the pointers.
    memset(s, 0, sizeof *s);
}

// Makes up one 60 Hz mode from the configured size without asking the server, after freeing
// whatever scrn held.
void QRNGetVidModeParams(void)
{
    vidmodeFree(&scrn);
    uint32_t w = (uint32_t)xdt.width, h = (uint32_t)xdt.height;
    for (int i = 0; i < 3; i++)
        scrn.gamma[i] = 10000.0f;
    scrn.dotclockFlags = 1;
    ModeLine m;
    memset(&m, 0, sizeof m);
    m.hdisplay = w;
    m.hsyncstart = w + 10;
    m.hsyncend = w + 20;
    m.htotal = w + 30;
    m.vdisplay = h;
    m.vsyncstart = h + 10;
    m.vsyncend = h + 20;
    m.vtotal = h + 30;
    m.flags = 5;
    // The clock in kHz for 60 frames a second: 60 * (h + 30) lines, each w + 30 dots long. For
    // 1024 by 768 that is 47.88 * 1054, stored as 50465.
    m.dotclock = (uint32_t)((60.0 * h + 1800.0) / 1000.0 * (w + 30));
    AppendModeLine(&scrn, &m);
    scrn.current = m;
    // The texts are heap copies because freeMonitor passes them to free.
    scrn.monitor.vendor = strdup("Unknown");
    scrn.monitor.model = strdup("");
    scrn.monitor.nhsync = 1;
    scrn.monitor.hlo[0] = scrn.monitor.hhi[0] = (float)(uint16_t)(6000000u / (h + 30));
    scrn.monitor.nvsync = 1;
    scrn.monitor.vlo[0] = scrn.monitor.vhi[0] = 6000.0f;
    scrn.rampSize = 256;
    scrn.ramp = (uint16_t *)malloc(3 * 256 * sizeof *scrn.ramp);
    // Three linear ramps one after another, each rising from 0 to 255 << 8 = 65280. Without memory
    // the size drops to 0 to agree with the NULL pointer.
    if (scrn.ramp)
        for (int c = 0; c < 3; c++)
            for (int i = 0; i < 256; i++)
                scrn.ramp[c * 256 + i] = (uint16_t)(i << 8);
    else
        scrn.rampSize = 0;
}

void xf86vidmodeGetParams(void)
{
    if (!(xdt.extensions & XDT_EXT_VIDMODE) || !s_vidmode.major)
        return;
    int major = s_vidmode.major;
    // The version is asked first because scrn.major selects the layout in which the mode lines
    // below are read.
    const uint8_t *rep = extRoundTrip(major, 0, NULL, 0);
    if (isReply(rep)) {
        scrn.major = getCARD16(rep + 8);
        scrn.minor = getCARD16(rep + 10);
    }
    scrn.screen = 0;
    const uint32_t screen = 0;
    const uint32_t gamma[7] = {0, 0, 0, 0, 0, 0, 0};
    if ((rep = extRoundTrip(major, 16, gamma, 7)))
        vidmodeParseGamma(&scrn, rep, replyLength(rep));
    rep = extRoundTrip(major, 19, &screen, 1);
    // The ramp request has to name the size, so it is fetched beforehand; without a reply 0 is
    // used.
    uint32_t rampSize = isReply(rep) ? getCARD16(rep + 8) : 0;
    // Screen number in the low half, ramp size in the high half: 256 gives 0x01000000.
    const uint32_t rampReq = screen | rampSize << 16;
    rep = extRoundTrip(major, 17, &rampReq, 1);
    if (!rep || !vidmodeParseRamp(&scrn, rep, replyLength(rep))) {
        // Unlike the other queries, where a missing reply leaves the old values, a failed ramp
        // query empties the ramp.
        free(scrn.ramp);
        scrn.ramp = NULL;
        scrn.rampSize = 0;
    }
    if (isReply(rep = extRoundTrip(major, 11, &screen, 1))) {
        scrn.viewport[0] = getINT32(rep + 8);
        scrn.viewport[1] = getINT32(rep + 12);
    }
    if ((rep = extRoundTrip(major, 13, &screen, 1)))
        vidmodeParseDotClocks(&scrn, rep, replyLength(rep));
    if ((rep = extRoundTrip(major, 4, &screen, 1)))
        vidmodeParseMonitor(&scrn, rep, replyLength(rep));
    if ((rep = extRoundTrip(major, 6, &screen, 1)))
        vidmodeParseAllModeLines(&scrn, rep, replyLength(rep));
    if ((rep = extRoundTrip(major, 1, &screen, 1)))
        vidmodeParseModeLine(&scrn, rep, replyLength(rep));
}

void xf86vidmodeRegister(XioRec *x, int major, int firstEvent, int firstError)
{
    keep(&s_vidmode, major, firstEvent, firstError);
    // SetClientVersion with 2.2, sent ahead of the queries because the server shapes its mode line
    // replies by the version the client declares.
    uint8_t req[8], *p = putCARD8(req, (uint32_t)major);
    p = putCARD8(p, 14);
    p = putCARD16(p, 2);
    p = putCARD16(p, 2);
    putCARD16(p, 2);
    xioSend(x, req, 8);
    xf86vidmodeGetParams();
}

// ---- XKEYBOARD --------------------------------------------------------------------------

namespace {

enum { XKB_USE_CORE_KBD = 0x100 };
enum { XKB_NEW_KEYBOARD = 0, XKB_MAP = 1, XKB_COMPAT_MAP = 7 };
enum { XKB_KEY_TYPES = 0x1, XKB_KEY_SYMS = 0x2, XKB_MODIFIER_MAP = 0x4 };

// Set once UseExtension succeeded: the connection is an XKB client from then on.
int s_xkbUsed;

// The group compatibility map: the modifiers each group stands for in core states.
void xkbReadGroupCompat(void)
{
    uint8_t req[12], *p = putCARD8(req, (uint32_t)s_xkb.major);
    p = putCARD8(p, 10);  // GetCompatMap
    p = putCARD16(p, 3);
    p = putCARD16(p, XKB_USE_CORE_KBD);
    p = putCARD8(p, 0xF);  // the four groups
    p = putCARD8(p, 0);    // no symbol interpretations
    p = putCARD16(p, 0);
    putCARD16(p, 0);
    const uint8_t *rep = roundTrip(req, 12);
    if (!isReply(rep))
        return;
    // The group entries follow the symbol interpretations, 16 bytes each. None were asked for, but
    // the reply's own count is honoured.
    size_t at = 32 + 16 * (size_t)getCARD16(rep + 12), end = replyLength(rep);
    uint8_t mods[4] = {0, 0, 0, 0};
    // Only groups whose bit is set have an entry, so the offset moves on for those alone: bits
    // 0101 put group 0 at the first entry and group 2 at the second.
    for (int g = 0; g < 4; g++)
        if (rep[8] & (1 << g)) {
            // A reply that ends too early changes nothing; the masks are handed over only when
            // complete.
            if (at + 4 > end)
                return;
            mods[g] = rep[at];  // the effective mask of the group's modifiers
            at += 4;
        }
    hostSetGroupCompat(mods);
}

// A new keyboard or a changed map, reported upstream as the core MappingNotify is.
void xkbEvent(XioRec *, const unsigned char *ev)
{
    // XKB events share one event code; the second byte tells which kind this is.
    switch (ev[1]) {
    case XKB_NEW_KEYBOARD:
        xkbReadGroupCompat();
        requestGetKeyboardMapping(ev[10], ev[11]);
        requestGetModifierMapping();
        break;
    case XKB_MAP: {
        uint32_t changed = getCARD16(ev + 10);
        // Changed key types can affect any key, so the event's whole key range is fetched again.
        // Otherwise only the keys with new symbols are: first key 24 and count 3 give 24 to 26. A
        // count of 0 would give a range ending before its start and is skipped.
        if (changed & XKB_KEY_TYPES)
            requestGetKeyboardMapping(ev[12], ev[13]);
        else if ((changed & XKB_KEY_SYMS) && ev[17])
            requestGetKeyboardMapping(ev[16], ev[16] + ev[17] - 1);
        if (changed & XKB_MODIFIER_MAP)
            requestGetModifierMapping();
        break;
    }
    case XKB_COMPAT_MAP:
        xkbReadGroupCompat();
        break;
    default:
        break;
    }
}

// The keyboard events: every new keyboard and compatibility map, and the map's key types,
// key symbols and modifier map.
void xkbSelectEvents(XioRec *x)
{
    uint8_t req[16], *p = putCARD8(req, (uint32_t)s_xkb.major);
    p = putCARD8(p, 1);  // SelectEvents
    p = putCARD16(p, 4);
    p = putCARD16(p, XKB_USE_CORE_KBD);
    p = putCARD16(p, 1u << XKB_NEW_KEYBOARD | 1u << XKB_MAP | 1u << XKB_COMPAT_MAP);  // affect
    p = putCARD16(p, 0);                                                          // clear
    // Map events are missing here because their parts are chosen by the two map masks that follow.
    p = putCARD16(p, 1u << XKB_NEW_KEYBOARD | 1u << XKB_COMPAT_MAP);                // select all
    p = putCARD16(p, XKB_KEY_TYPES | XKB_KEY_SYMS | XKB_MODIFIER_MAP);              // affect map
    putCARD16(p, XKB_KEY_TYPES | XKB_KEY_SYMS | XKB_MODIFIER_MAP);
    xioSend(x, req, 16);
}

}  // namespace

// The connection becomes an XKB client here, once: the server then sends it XKB's events
// instead of core keyboard MappingNotify and states with the group bits, so the keyboard is
// followed through those events and states are given upstream in the core form.
void xkbRegister(XioRec *x, int major, int firstEvent, int firstError)
{
    keep(&s_xkb, major, firstEvent, firstError);
    // Without a connection, or when the server declines, the core keyboard handling stays in
    // force.
    s_xkbUsed = x && xkbUseExtension(x);
    if (!s_xkbUsed)
        return;
    // The handler is installed before the events are selected, so the first one already finds it.
    xioRegisterEvent(x, firstEvent, xkbEvent, 0);
    xkbSelectEvents(x);
    hostKeyboardByXkb(1);
    xkbReadGroupCompat();
}

// Sends UseExtension for version 1.0 and returns 1 if the reply names a server major version above
// 0. xkbRegister must have stored the opcode.
int xkbUseExtension(XioRec *x)
{
    if (!s_xkb.major)
        return 0;
    uint8_t req[8], *p = putCARD8(req, (uint32_t)s_xkb.major);
    p = putCARD8(p, 0);
    p = putCARD16(p, 2);
    p = putCARD16(p, 1);
    putCARD16(p, 0);
    const uint8_t *rep = xioRoundTrip(x, req, 8);
    return isReply(rep) && getINT16(rep + 8) > 0;
}

void xkbBell(XioRec *x, int, int, uint32_t volume)
{
    uint8_t req[28], *p = putCARD8(req, (uint32_t)s_xkb.major);
    p = putCARD8(p, 3);
    p = putCARD16(p, 7);
    p = putCARD16(p, 0x100);  // the core keyboard
    p = putCARD16(p, 0);      // bell class
    p = putCARD16(p, 0);      // bell id
    // Only the low byte of the volume goes out, read as signed: 206 becomes -50.
    p = putINT8(p, (int8_t)(volume & 0xFF));
    p = putCARD8(p, 0);  // force sound
    p = putCARD8(p, 0);  // event only
    p = putCARD8(p, 0);
    p = putINT16(p, 0);  // pitch
    p = putINT16(p, 0);  // duration
    p = putCARD16(p, 0);
    p = putCARD32(p, 0);  // name
    putCARD32(p, 0);      // window
    xioSend(x, req, 28);
}

// Returns 1 when a bell request was sent and 0 when XKB is not in use, so the caller can tell that
// nothing rang.
int xkbRing(uint32_t volume)
{
    if (!xio || !s_xkb.major || !s_xkbUsed)
        return 0;
    xkbBell(xio, 0, 0, volume);
    return 1;
}

// ---- SHAPE ------------------------------------------------------------------------------

namespace {
// SHAPE events are accepted and dropped.
void shapeEvent(XioRec *, const unsigned char *) {}
}  // namespace

void shapeRegister(XioRec *x, int major, int firstEvent, int firstError)
{
    keep(&s_shape, major, firstEvent, firstError);
    if (firstEvent)
        xioRegisterEvent(x, firstEvent, shapeEvent, 0);
}

int shapeQueryVersion(void) { return 0; }

// Sets or removes a window's clip or bounding shape, both in its record and on the server. Returns
// 0 or an X error code: 2 (BadValue) when kind names neither shape, 11 (BadAlloc) for the other
// failures.
int shapeSet(WindowRec *w, uint32_t kind, const uint8_t *data, int length)
{
    int clip;
    // The top bit selects the clip shape and wins if both bits are set.
    if (kind & 0x80000000u)
        clip = 1;
    else if (kind & 0x40000000u)
        clip = 0;
    else
        return 2;
    // The shapes live in the window's optional part, which must exist before its fields are
    // addressed.
    if (!w || length < 0 || !MakeWindowOptional(w))
        return 11;
    RegionPtr *kept = clip ? &w->optional->clipShape : &w->optional->boundingShape;
    // A length of 1 means no shape at all: the kept region goes, and the server gets a Mask
    // request with source None. This differs from an empty rectangle list, which sets an empty
    // shape.
    if (length == 1) {
        if (*kept) {
            miRegionDestroy(*kept);
            *kept = NULL;
        }
        // Without the extension the change stays in the window record and counts as success.
        if (!s_shape.major)
            return 0;
        XReq q;
        xreqBegin(&q, s_shape.major, 2, 20);
        xreqCARD8(&q, 0);  // Set
        xreqCARD8(&q, (uint32_t)clip);
        xreqCARD16(&q, 0);
        xreqCARD32(&q, w->drawable.local);
        xreqINT16(&q, 0);
        xreqINT16(&q, 0);
        xreqCARD32(&q, 0);
        return xreqSend(&q) < 0 ? 11 : 0;
    }
    DynaBuf *rects = packLxRectangles(NULL, data, (size_t)length);
    size_t bytes = rects ? (size_t)rects->length : 0;
    int n = (int)(bytes / 8);
    // Only a window with a parent keeps a region and tells its screen; for a root a kept region is
    // dropped.
    if (w->parent) {
        RegionPtr region = miRectsToRegion(n, rects ? (const xRectangle *)(const void *)rects->data : NULL, 3);
        if (*kept)
            miRegionDestroy(*kept);
        *kept = region;
        ScreenRec *s = w->drawable.pScreen;
        if (s && s->SetShape)
            s->SetShape(w);
    } else if (*kept) {
        miRegionDestroy(*kept);
        *kept = NULL;
    }
    int result = 0;
    if (s_shape.major) {
        XReq q;
        // Sixteen bytes of head plus 8 for each rectangle: three rectangles make 40.
        xreqBegin(&q, s_shape.major, 1, 16 + bytes);
        xreqCARD8(&q, 0);
        xreqCARD8(&q, (uint32_t)clip);
        xreqCARD8(&q, 3);  // YXBanded
        xreqCARD8(&q, 0);
        xreqCARD32(&q, w->drawable.local);
        xreqINT16(&q, 0);
        xreqINT16(&q, 0);
        if (bytes)
            xreqBytes(&q, rects->data, bytes);
        result = xreqSend(&q) < 0 ? 11 : 0;
    }
    free(rects);
    return result;
}

// Zeroed majors make the request paths above do nothing until the extensions are registered again.
// The kbd, mse and scrn records keep their contents.
void smallextReset(void)
{
    memset(&s_xinerama, 0, sizeof s_xinerama);
    memset(&s_randr, 0, sizeof s_randr);
    memset(&s_misc, 0, sizeof s_misc);
    memset(&s_vidmode, 0, sizeof s_vidmode);
    memset(&s_xkb, 0, sizeof s_xkb);
    s_xkbUsed = 0;
    memset(&s_shape, 0, sizeof s_shape);
}
