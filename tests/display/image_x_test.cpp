// The image requests against private Xvfb servers of depth 24, 16 (565) and 8 (PseudoColor):
// every image the handlers draw is compared byte for byte with the same pixels put by xcb
// on a second pixmap of the same server (JPEG decoded by tjDecompress2 first); the requests
// they write are read off the connection's transport; GetImage answers are decoded as the
// proxy would; hostile payloads get their error code and draw nothing.
#include <gtest/gtest.h>
#include <turbojpeg.h>
#include <xcb/xcb.h>
#include <zlib.h>

#include <stdlib.h>
#include <string.h>

#include <map>
#include <memory>
#include <algorithm>
#include <string>
#include <vector>

#include "dix/display.h"
#include "dix/image.h"
#include "dix/leanx/dispatch.h"
#include "dix/leanx/gc.h"
#include "dix/leanx/image.h"
#include "dix/leanx/session.h"
#include "dix/qrnreq.h"
#include "dix/resource.h"
#include "dix/window.h"
#include "engine/testprocs.h"
#include "foundation/buf.h"
#include "link/imagecache.h"
#include "link/pio.h"
#include "link/tight.h"
#include "link/xio.h"
#include "foundation/pack.h"
#include "foundation/trace.h"
#include "engine/engine_queue.h"
#include "harness/tmphome.h"
#include "harness/xserver.h"

namespace {

typedef std::vector<uint8_t> Bytes;

// Ids with client number 1 above 21 bits of resource number, matching the mask and offset that
// SetUp installs.
const uint32_t kClient = 1u << 21;
const uint32_t kTarget = kClient | 0x10, kOracle = kClient | 0x11, kSecond = kClient | 0x12;

std::string g_up;      // upstream bytes
std::string g_sent;    // local requests as written
SioSendFn g_realSend;  // the transport's own send
// Codes of the X errors the local server sent, in order of arrival. Tests that expect none check
// at the end that it is empty.
std::vector<int> g_errors;

// Takes the place of the link to the proxy and accepts everything at once, so answers can be read
// back as soon as they are sent.
int upSink(PioRec *, const void *bytes, int n)
{
    g_up.append((const char *)bytes, (size_t)n);
    return n;
}

// Records and then passes on, so the server really carries out what the tests inspect.
int recordSend(SioRec *s, const void *bytes, int n)
{
    g_sent.append((const char *)bytes, (size_t)n);
    return g_realSend(s, bytes, n);
}

// Byte 1 of an X error is its code.
int countError(SioRec *, const unsigned char *bytes, int)
{
    g_errors.push_back(bytes[1]);
    return 0;
}

// The size is in bytes and counts the header, so adding up the sizes gives the offset of a later
// request in g_sent.
struct Sent {
    int opcode;
    uint64_t bytes;
};

// The requests in the recorded bytes: opcode and size (long form included).
std::vector<Sent> requests()
{
    // Walks the stream by each request's own length. The bytes must therefore start at a request
    // boundary, which is why tests clear g_sent between requests and not within one.
    std::vector<Sent> out;
    const uint8_t *p = (const uint8_t *)g_sent.data();
    size_t i = 0;
    while (i + 4 <= g_sent.size()) {
        // The length is in units of 4 bytes. A 0 marks the BIG-REQUESTS form, whose 32-bit length
        // follows at offset 4.
        uint64_t units = getCARD16(p + i + 2);
        if (units == 0 && i + 8 <= g_sent.size())
            units = getCARD32(p + i + 4);
        // A length of 0 in both places would keep the loop on one spot, so it ends here.
        if (units == 0)
            break;
        out.push_back({p[i], 4 * units});
        i += 4 * units;
    }
    return out;
}

std::vector<int> opcodes()
{
    std::vector<int> v;
    for (const Sent &s : requests())
        v.push_back(s.opcode);
    return v;
}

// Upstream messages 14 in g_up.
struct Answer {
    // -1 cannot come from a byte on the wire, so a field that was never filled in stands out.
    int format = -1, flags = -1;
    uint32_t extra = 0, padBits = 0;
    Bytes data;
    Bytes whole;
};

// Splits g_up into messages and keeps those of type UP_GET_IMAGE; others, such as ping answers,
// are stepped over by their length. Call sync() first, or the answers that wait for the local
// server are not there yet.
std::vector<Answer> answers()
{
    std::vector<Answer> out;
    const uint8_t *p = (const uint8_t *)g_up.data();
    size_t i = 0;
    while (i + 4 <= g_up.size()) {
        uint64_t units = getCARD16(p + i + 2);
        size_t head = 4;
        // As with X requests, a 16-bit length of 0 means that a 32-bit one follows and the header
        // is 8 bytes long.
        if (!units) {
            units = getCARD32(p + i + 4);
            head = 8;
        }
        if (p[i + 1] == UP_GET_IMAGE) {
            const uint8_t *b = p + i + head;
            Answer a;
            a.format = b[0];
            a.flags = b[1];
            a.extra = getCARD16(b + 2);
            a.padBits = getCARD32(b + 4);
            // The data length is in bytes and leaves out the padding, while the message length is
            // in units. With 5 data bytes the message is 4 + 12 + 5 = 21 bytes, padded to 24, or 6
            // units.
            uint32_t n = getCARD32(b + 8);
            a.data.assign(b + 12, b + 12 + n);
            a.whole.assign(p + i, p + i + 4 * units);
            out.push_back(a);
        }
        i += 4 * units;
    }
    return out;
}

// ---- Test-side tight coding (raw, palette, zlib) -------------------------------------

Bytes zlibbed(const Bytes &b)
{
    // compressBound is zlib's worst case, so the output always fits; the vector is then cut to the
    // length compress wrote.
    uLongf n = compressBound(b.size());
    Bytes out(n);
    compress(out.data(), &n, b.data(), b.size());
    out.resize(n);
    return out;
}

// A palette block of an image of es-byte pixels.
Bytes paletteBlock(const Bytes &raw, int es)
{
    // Entries are listed in order of first appearance. The size of raw must be a multiple of es,
    // and the image may have no more than 256 colours, as the count is a single byte.
    std::vector<Bytes> entries;
    std::vector<int> idx;
    for (size_t i = 0; i < raw.size(); i += (size_t)es) {
        Bytes px(raw.begin() + (long)i, raw.begin() + (long)i + es);
        size_t k = 0;
        while (k < entries.size() && entries[k] != px)
            k++;
        if (k == entries.size())
            entries.push_back(px);
        idx.push_back((int)k);
    }
    int n = (int)entries.size();
    // 256 does not fit in the count byte and is written as 0.
    Bytes out = {(uint8_t)(n == 256 ? 0 : n)};
    for (const Bytes &e : entries)
        out.insert(out.end(), e.begin(), e.end());
    // One colour needs no indices at all. Two take a bit each, the first pixel in the top bit; 3
    // to 16 take a nibble, the high one first; more take a byte. The indices run on through the
    // whole image, with no padding at the end of a row.
    if (n == 2) {
        Bytes bits((idx.size() + 7) / 8);
        for (size_t i = 0; i < idx.size(); i++)
            if (idx[i])
                bits[i / 8] |= (uint8_t)(0x80 >> (i % 8));
        out.insert(out.end(), bits.begin(), bits.end());
    } else if (n > 2 && n <= 16) {
        Bytes nib((idx.size() + 1) / 2);
        for (size_t i = 0; i < idx.size(); i++)
            nib[i / 2] |= (uint8_t)(i % 2 ? idx[i] : idx[i] << 4);
        out.insert(out.end(), nib.begin(), nib.end());
    } else if (n > 16) {
        for (int v : idx)
            out.push_back((uint8_t)v);
    }
    return out;
}

enum Coding { RAW, ZLIB, PALETTE, PALETTE_ZLIB, JPEG };

// The first byte names the coding: 0 raw, 0x20 zlib, 0x01 palette, 0x21 a palette block inside
// zlib. JPEG gives an empty result here, because jpegOf builds that form with its own first byte.
Bytes tightCoded(const Bytes &raw, int es, Coding c)
{
    Bytes out;
    switch (c) {
    case RAW: out = {0}; out.insert(out.end(), raw.begin(), raw.end()); break;
    case ZLIB: {
        out = {0x20};
        Bytes z = zlibbed(raw);
        out.insert(out.end(), z.begin(), z.end());
        break;
    }
    case PALETTE: {
        out = {0x01};
        Bytes p = paletteBlock(raw, es);
        out.insert(out.end(), p.begin(), p.end());
        break;
    }
    case PALETTE_ZLIB: {
        out = {0x21};
        Bytes z = zlibbed(paletteBlock(raw, es));
        out.insert(out.end(), z.begin(), z.end());
        break;
    }
    case JPEG: break;
    }
    return out;
}

// RGB test images: a few colours in blocks, or a smooth gradient.
Bytes rgbImage(int w, int h, int colours)
{
    // Three bytes a pixel, red first, with rows unpadded. With 5 colours the y term drops out of
    // the modulus, which leaves vertical stripes 3 pixels wide.
    Bytes b;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            if (colours <= 0) {
                // The products wrap at 256, so the red ramp starts over at x = 37.
                b.push_back((uint8_t)(x * 7));
                b.push_back((uint8_t)(y * 5));
                b.push_back((uint8_t)(x + y));
                continue;
            }
            int k = (x / 3 + y * 5) % colours;
            b.push_back((uint8_t)(k * 37 + 11));
            b.push_back((uint8_t)(k * 91));
            b.push_back((uint8_t)(255 - k * 13));
        }
    return b;
}

Bytes putImageBody(uint32_t drawable, uint32_t gc, int x, int y, int w, int h, int flags,
                   const uint8_t *key, const Bytes &data)
{
    // The fixed part is 4 + 4 + 2 + 2 + 2 + 2 + 1 = 17 bytes. The optional cache key follows the
    // flags, and the coded image comes last.
    Bytes b(17);
    uint8_t *p = b.data();
    p = packCARD32(p, drawable);
    p = packCARD32(p, gc);
    p = packINT16(p, x);
    p = packINT16(p, y);
    p = packCARD16(p, (uint32_t)w);
    p = packCARD16(p, (uint32_t)h);
    // The low bits hold the image's depth. 0x40 stores the image under the key, 0x80 fetches it,
    // and both together also only fetch.
    packCARD8(p, (uint32_t)flags);
    if (key)
        b.insert(b.end(), key, key + MAGIC_SIZE);
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

Bytes getImageBody(uint32_t drawable, int format, int x, int y, int w, int h, int extra = -1)
{
    // The short form is 4 + 1 + 4 * 2 = 13 bytes; the 16-bit value to be echoed makes it 15. A
    // negative extra selects the short form.
    Bytes b(extra >= 0 ? 15 : 13);
    uint8_t *p = packCARD32(b.data(), drawable);
    p = packCARD8(p, (uint32_t)format);
    p = packINT16(p, x);
    p = packINT16(p, y);
    p = packCARD16(p, (uint32_t)w);
    p = packCARD16(p, (uint32_t)h);
    if (extra >= 0)
        packCARD16(p, (uint32_t)extra);
    return b;
}

Bytes memImageBody(uint32_t drawable, uint32_t gc, int x, int y, uint32_t index)
{
    // Ids and index have variable length, at most 5 bytes each for 32 bits, so the longest body is
    // 19 bytes. What is returned is only the part written.
    uint8_t b[32];
    uint8_t *p = packCARDN(b, drawable);
    p = packCARDN(p, gc);
    p = packINT16(p, x);
    p = packINT16(p, y);
    p = packCARDN(p, index);
    return Bytes(b, p);
}

// Unlike a trailing-space format this puts spaces only between bytes, so results compare directly
// with literals such as "80 06 01 00".
std::string hexs(const uint8_t *p, size_t n)
{
    std::string s;
    char b[4];
    for (size_t i = 0; i < n; i++) {
        snprintf(b, sizeof b, i ? " %02X" : "%02X", p[i]);
        s += b;
    }
    return s;
}
std::string hexs(const Bytes &b) { return hexs(b.data(), b.size()); }
std::string hexs(const std::string &b) { return hexs((const uint8_t *)b.data(), b.size()); }

// The handler of an opcode on a heap copy of the exact size, with the dispatch's minimum.
int call(int opcode, const Bytes &body)
{
    const LxSlot *s = lxDispatchSlot(opcode);
    // The handlers are called directly, so the length check the dispatcher would make has to be
    // repeated here.
    if ((int)body.size() < s->minimum)
        return LX_BAD_LENGTH;
    // Exactly as large as the body, so a memory checker catches a handler that reads too far; an
    // empty body gets one byte because malloc(0) may return null.
    uint8_t *copy = (uint8_t *)malloc(body.size() ? body.size() : 1);
    memcpy(copy, body.data(), body.size());
    int rc = s->handler(copy, (int)body.size());
    // Freed as soon as the handler returns: anything it wants to keep, such as an image for the
    // ring, has to be its own copy.
    free(copy);
    return rc;
}

struct ServerSlot {
    std::unique_ptr<harness::XServer> xs;
};

// One server for each depth, started on first use and kept until the process ends, so tests of the
// same depth share it along with whatever they leave on it.
harness::XServer &server(int depth)
{
    static std::map<int, ServerSlot> servers;
    ServerSlot &s = servers[depth];
    if (!s.xs) {
        s.xs.reset(new harness::XServer);
        harness::XServerOptions o;
        o.width = 1280;
        o.height = 1024;
        o.depth = depth;
        o.noreset = true;  // the tests of one process connect one after another
        s.xs->start(o, false);
    }
    return *s.xs;
}

// Two connections reach the same server: xio, which the handlers under test use, and c, which the
// tests use to prepare and inspect pixmaps. Requests on one are not ordered against the other, so
// each switch between them needs a round trip first.
class ImageX : public ::testing::TestWithParam<int> {
protected:
    int depth = 0;   // the server's
    int lxDepth = 0;  // what the proxy sends for it: 24 above 8
    xcb_connection_t *c = nullptr;
    xcb_visualtype_t visual{};
    harness::TempDir dir;

    void SetUp() override
    {
        depth = GetParam();
        // The proxy sends depth-24 pixels to a 565 server as well, so depth 16 tests the
        // conversion while its wire images look like those of depth 24.
        lxDepth = depth > 8 ? 24 : depth;
        harness::XServer &xs = server(depth);
        ASSERT_TRUE(xs.running());
        // Set before either connection is opened, since both take their authorization from it.
        setenv("XAUTHORITY", xs.xauthority().c_str(), 1);
        testprocs::install();
        setPackSwap(0);
        setUnpackSwap(0);
        init_swapbits();
        xio = xioOpen("hostx", xs.display_name().c_str(), nullptr);
        ASSERT_NE(xio, nullptr);
        // Errors are collected and do not end the test, so a test can ask the server for something
        // that fails.
        xio->sio.on_error_data = countError;
        enableBigRequests();
        c = xcb_connect(xs.display_name().c_str(), nullptr);
        ASSERT_FALSE(xcb_connection_has_error(c));
        // Finds the root's visual among all the allowed depths; its masks are what localPixel uses
        // as an independent view of the pixel layout.
        const xcb_screen_t *scr = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        for (xcb_depth_iterator_t d = xcb_screen_allowed_depths_iterator(scr); d.rem; xcb_depth_next(&d))
            for (xcb_visualtype_iterator_t v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v))
                if (v.data->visual_id == scr->root_visual)
                    visual = *v.data;
        // The offsets depend on the host depth, so the two lines keep this order.
        LeanXHostDepth = depth;
        xioPrecalcOffsets(xio, LeanXHostDepth);
        // 21 low bits for the resource and the client number above them, the split that kClient is
        // built on.
        RESOURCE_ID_MASK = 0x1FFFFF;
        CLIENTOFFSET = 21;
        set_xid_range(xio->info->resource_id_mask, xio->info->resource_id_base);
        init_mapper();
        memset(&xdt, 0, sizeof xdt);
        create_scratch_objects();
        // Zeroed, with only the send function and the trace channel set; what the handlers send
        // upstream goes to g_up.
        pio = (PioRec *)calloc(1, sizeof *pio);
        pio->send = upSink;
        pio->sio.trace_channel = TRX_CHANNEL_LEANX;
        MemCacheClear();
        g_up.clear();
        g_errors.clear();
        // The recorder goes in last, so the requests of the setup itself are not recorded.
        g_realSend = xio->sio.send;
        xio->sio.send = recordSend;
        imageSetRequestLimit(0);
    }
    void TearDown() override
    {
        // Resources, waiting answers and caches are dropped while the connection is still open.
        // The real send is put back before the close, so closing no longer goes through the
        // recorder.
        imageSetRequestLimit(0);
        FreeAllResources();
        lxImageDropPending();
        MemCacheClear();
        qrnCacheCleanup();
        free(pio);
        pio = nullptr;
        if (xio) {
            xio->sio.send = g_realSend;
            sioClose(&xio->sio);
            xio = nullptr;
        }
        // Session settings such as the display mode and the slow link are global, and a test that
        // changed them must not affect the next one.
        memset(&xdt, 0, sizeof xdt);
        if (c)
            xcb_disconnect(c);
    }
    void enableBigRequests()
    {
        // Until the extension is enabled the server accepts no long-form requests. The reply's new
        // limit, in 4-byte units, is stored where the image writer looks for it.
        const XioExtension *e = xioGetExtension(xio, "BIG-REQUESTS");
        ASSERT_NE(e, nullptr);
        uint8_t req[4];
        // Major opcode, minor opcode 0 and a length of 1 unit, nested because each put returns the
        // next position.
        putCARD16(putCARD8(putCARD8(req, (uint32_t)e->major), 0), 1);
        const unsigned char *rep = xioRoundTrip(xio, req, 4);
        ASSERT_TRUE(rep && rep[0] == 1);
        xio->info->max_request_length = getCARD32(rep + 8);
    }
    // A full round trip on the handlers' connection: afterwards the server has carried out the
    // earlier requests, and their replies and errors have been handled. It adds a GetInputFocus,
    // opcode 43, to the recording.
    void sync() { qrnGetInputFocus(); }
    // Frees the local pixmaps of the LeanX pixmaps, then the records, so that ids are reused.
    void releaseLocal()
    {
        // X lets one client free another's pixmap, so this can go through the test's own
        // connection. An id that was never made, or is gone already, maps to 0 and is skipped.
        for (uint32_t id : {kTarget, kOracle, kSecond})
            if (uint32_t local = lx2x(RC_DRAWABLE, id))
                xcb_free_pixmap(c, local);
        // Waits until the frees are done before the records go and the ids can be made again.
        xcb_aux_sync();
        FreeAllResources();
    }

    // A LeanX pixmap as the pixmap requests leave it: the record and its local pixmap.
    uint32_t pixmap(uint32_t id, int w, int h, int lxd = 0)
    {
        // From AddResource on the record is reached through the resource table, and the tests look
        // it up by its LeanX id.
        DrawableRec *d = (DrawableRec *)calloc(1, sizeof *d);
        d->id = id;
        d->type = 1;
        d->depth = (uint8_t)(lxd ? lxd : lxDepth);
        d->width = (uint16_t)w;
        d->height = (uint16_t)h;
        d->local = AddResource(id, RT_PIXMAP, d);
        // LeanX depth 24 stands for the session's own depth, so on a 565 server the local pixmap
        // has 16 planes. Other depths are taken as they are.
        int ld = d->depth == 24 ? LeanXHostDepth : d->depth;
        qrnCreatePixmap(d->local, w, h, ld);
        // The fill goes through the other connection, and the server must know the pixmap by then.
        sync();
        // A pattern that is not zero, except at depth 1, so that an area wrongly cleared differs
        // from one left alone.
        fill(d->local, ld, w, h, 0x5A5A5A5A);
        return d->local;
    }
    void fill(uint32_t drawable, int ld, int w, int h, uint32_t pixel)
    {
        xcb_gcontext_t gc = xcb_generate_id(c);
        // Only the bits of the drawable's depth are kept: 0x5A5A5A5A becomes 0x5A5A at 16 and 0 at
        // 1. Depth 32 is a case apart because shifting a 32-bit value by 32 is undefined.
        uint32_t v = pixel & (ld == 32 ? 0xFFFFFFFFu : (1u << ld) - 1);
        xcb_create_gc(c, gc, drawable, XCB_GC_FOREGROUND, &v);
        xcb_rectangle_t r = {0, 0, (uint16_t)w, (uint16_t)h};
        xcb_poly_fill_rectangle(c, drawable, gc, 1, &r);
        xcb_free_gc(c, gc);
        // Makes sure the fill is complete before a handler draws to the same pixmap through the
        // other connection.
        xcb_aux_sync();
    }
    // Asking for the reply forces the round trip; the answer itself is of no interest, and free
    // accepts the null of a failed one.
    void xcb_aux_sync() { free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); }

    Bytes read(uint32_t drawable, int x, int y, int w, int h)
    {
        // Flushes the handlers' connection, so what they drew is in place when the other
        // connection reads it.
        sync();
        xcb_get_image_reply_t *r = xcb_get_image_reply(
            c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, (int16_t)x, (int16_t)y, (uint16_t)w, (uint16_t)h, ~0u),
            nullptr);
        Bytes out;
        // A failed read returns no bytes, so it shows up as a mismatch with the expected image.
        if (r) {
            out.assign(xcb_get_image_data(r), xcb_get_image_data(r) + xcb_get_image_data_length(r));
            free(r);
        }
        return out;
    }
    // The local pixel of an RGB colour by the server's own visual.
    uint32_t localPixel(const uint8_t *rgb) const
    {
        // Takes the top bits of the channel and moves them to the mask: 0x80 under 0x07E0 keeps 6
        // bits, 0x20, and lands at 0x400. It uses only the visual, not the offsets the converters
        // work with.
        auto ch = [](uint8_t v, uint32_t mask) {
            int shift = __builtin_ctz(mask), bits = __builtin_popcount(mask);
            return ((uint32_t)v >> (8 - bits)) << shift;
        };
        return ch(rgb[0], visual.red_mask) | ch(rgb[1], visual.green_mask) | ch(rgb[2], visual.blue_mask);
    }
    // The oracle: the same image put by xcb on the oracle pixmap; returns its pixels.
    Bytes oracle(const Bytes &raw, int imageDepth, int w, int h)
    {
        // The oracle pixmap is made on first use and then reused, so later images in the same test
        // must not be larger unless releaseLocal has run in between.
        uint32_t o = lx2x(RC_DRAWABLE, kOracle);
        if (!o)
            o = pixmap(kOracle, w, h);
        int bpp = depth == 24 ? 4 : depth == 16 ? 2 : 1;
        // Rows are padded to 4 bytes, as the server wants: 37 pixels of 2 bytes are 74, rounded up
        // to 76.
        int row = (w * bpp + 3) & ~3;
        Bytes local((size_t)row * h);
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                // Depth-8 samples are pixel values already; others are RGB triples and go through
                // the visual.
                uint32_t v = imageDepth == 8 ? raw[(size_t)y * w + x] : localPixel(&raw[3 * ((size_t)y * w + x)]);
                // Low byte first, which is the image byte order these servers use.
                for (int k = 0; k < bpp; k++)
                    local[(size_t)y * row + x * bpp + k] = (uint8_t)(v >> 8 * k);
            }
        xcb_gcontext_t gc = xcb_generate_id(c);
        xcb_create_gc(c, gc, o, 0, nullptr);
        xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, o, gc, (uint16_t)w, (uint16_t)h, 0, 0, 0, (uint8_t)depth,
                      (uint32_t)local.size(), local.data());
        xcb_free_gc(c, gc);
        // Reads the result back and does not return the buffer, so both sides of a comparison went
        // through the same GetImage.
        return read(o, 0, 0, w, h);
    }
    Bytes jpegOf(const Bytes &rgb, int w, int h)
    {
        tjhandle t = tjInitCompress();
        unsigned char *out = nullptr;
        unsigned long n = 0;
        // A pitch of 0 means rows without padding. The memory comes from TurboJPEG and is given
        // back with tjFree.
        tjCompress2(t, rgb.data(), w, 0, h, TJPF_RGB, &out, &n, TJSAMP_444, 90, 0);
        // 0x10 is the coding byte that marks JPEG data.
        Bytes b = {0x10};
        b.insert(b.end(), out, out + n);
        tjFree(out);
        tjDestroy(t);
        return b;
    }
    // JPEG loses detail, so the expected pixels are what the library decodes from these bytes and
    // not the image that was compressed.
    Bytes unjpeg(const Bytes &coded, int w, int h)
    {
        tjhandle t = tjInitDecompress();
        Bytes rgb((size_t)w * h * 3);
        tjDecompress2(t, coded.data() + 1, coded.size() - 1, rgb.data(), w, 0, h, TJPF_RGB, 0);
        tjDestroy(t);
        return rgb;
    }
};

// Runs each coding through the same steps: put the image, compare with the oracle, blank the
// target, then redraw from the ring and compare again. The second half shows that the ring keeps
// decoded pixels whatever the coding was.
TEST_P(ImageX, PutImageMatchesTheOracle)
{
    const int w = 37, h = 11;
    uint32_t target = pixmap(kTarget, w, h);
    struct Case {
        const char *name;
        Coding coding;
        int colours;
    } cases[] = {
        {"raw", RAW, 0},          {"zlib", ZLIB, 0},
        {"palette 2", PALETTE, 2}, {"palette 16", PALETTE, 16},
        {"palette 256", PALETTE, 256}, {"palette and zlib", PALETTE_ZLIB, 9},
        {"JPEG", JPEG, 0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        if (k.coding == JPEG && lxDepth != 24)
            continue;
        int es = lxDepth == 24 ? 3 : 1;
        // At depth 8 the largest palette has 200 entries; more than 16 is enough to select byte
        // indices.
        int colours = lxDepth == 8 && k.colours == 256 ? 200 : k.colours;
        Bytes raw;
        for (int i = 0; i < w * h; i++) {
            // Many colours cycle from pixel to pixel, few come in runs of three. 37 x 11 is 407
            // pixels, enough for i % 256 to reach every value.
            int v = colours == 0 ? i : colours >= 200 ? i % colours : (i / 3) % colours;
            if (lxDepth == 24) {
                // 37 is odd, so v * 37 + 11 takes a different value modulo 256 for each of the 256
                // colours, and the palette is exactly full.
                raw.push_back((uint8_t)(colours ? v * 37 + 11 : i % 37 * 7));
                raw.push_back((uint8_t)(colours ? 255 - v : i / 37 * 23));
                raw.push_back((uint8_t)(colours ? v * 3 : i));
            } else {
                raw.push_back((uint8_t)v);
            }
        }
        Bytes coded = k.coding == JPEG ? jpegOf(raw, w, h) : tightCoded(raw, es, k.coding);
        if (k.coding == JPEG)
            raw = unjpeg(coded, w, h);
        if (k.colours == 256 && lxDepth == 24) {
            // Makes sure the image really has 256 colours, as the count byte is 0 only then.
            ASSERT_EQ(coded[1], 0);  // 256 entries
        }
        ASSERT_EQ(call(20, putImageBody(kTarget, 0, 0, 0, w, h, lxDepth, nullptr, coded)), 0);
        EXPECT_EQ(hexs(read(target, 0, 0, w, h)), hexs(oracle(raw, lxDepth, w, h)));
        // The ring holds the decoded image: PutMemImage 0 redraws it.
        fill(target, depth, w, h, 0);
        // Opcode 25 draws from the ring, and index 0 is the newest image. Because the target was
        // blanked, a redraw that does nothing would be noticed.
        ASSERT_EQ(call(25, memImageBody(kTarget, 0, 0, 0, 0)), 0);
        EXPECT_EQ(hexs(read(target, 0, 0, w, h)), hexs(oracle(raw, lxDepth, w, h)));
    }
    // Index 8 is past the last position of the ring and is refused with code 8, BadMatch.
    EXPECT_EQ(call(25, memImageBody(kTarget, 0, 0, 0, 8)), 8);
    EXPECT_TRUE(g_errors.empty()) << g_errors[0];
}

// A one-colour palette image has to reach the server as a filled rectangle, not as pixels. The
// test checks the requests, the colour, the entry kept in the ring and the memory used, for
// ordinary and for huge images.
TEST_P(ImageX, SolidShortcut)
{
    const int w = 20, h = 9;
    uint32_t target = pixmap(kTarget, w, h);
    // Palette coding, a count of 1 and the single entry; with one colour there are no indices, so
    // this is the whole image whatever its size.
    Bytes coded = lxDepth == 24 ? Bytes{0x01, 0x01, 0x12, 0x80, 0xFE} : Bytes{0x01, 0x01, 0x37};
    g_sent.clear();
    ASSERT_EQ(call(20, putImageBody(kTarget, 0, 2, 1, w - 4, h - 2, lxDepth, nullptr, coded)), 0);
    sync();
    std::vector<int> ops = opcodes();
    // The scratch GC is reset (CopyGC), then ChangeGC, PolyFillRectangle, ChangeGC back.
    ASSERT_GE(ops.size(), 4u);
    EXPECT_EQ(std::vector<int>(ops.begin(), ops.begin() + 4), (std::vector<int>{57, 56, 70, 56}));
    std::vector<Sent> reqs = requests();
    // In a ChangeGC the values start at byte 12, after opcode and length, GC and mask. The
    // foreground is the first value of the second request, and the first request's size is the
    // offset to it.
    uint32_t pixel = getCARD32((const uint8_t *)g_sent.data() + reqs[0].bytes + 12);
    uint8_t rgb[3] = {0x12, 0x80, 0xFE};
    EXPECT_EQ(pixel, lxDepth == 24 ? localPixel(rgb) : 0x37u);
    if (depth == 16) {
        // Worked out without the helper as a second check: 2 << 11 | 32 << 5 | 31 = 0x141F.
        EXPECT_EQ(pixel, (0x12u >> 3) << 11 | (0x80u >> 2) << 5 | 0xFEu >> 3);
    }
    // The same pixels as the general path gives.
    Bytes raw;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            // The image was put at 2,1 and is 4 narrower and 2 lower than the target, so a border
            // is left on each side: two columns and one row.
            bool in = x >= 2 && x < w - 2 && y >= 1 && y < h - 1;
            if (lxDepth == 24) {
                uint8_t bg[3] = {0x5A, 0x5A, 0x5A};
                const uint8_t *c3 = in ? rgb : bg;
                raw.insert(raw.end(), c3, c3 + 3);
            } else {
                raw.push_back(in ? 0x37 : 0x5A);
            }
        }
    // The 0x5A5A5A fill is the RGB colour 5A 5A 5A only at depth 24.
    if (depth == 24) {
        EXPECT_EQ(hexs(read(target, 0, 0, w, h)), hexs(oracle(raw, lxDepth, w, h)));
    }
    // The ring advanced: entry 0 is the one-colour image.
    MemCacheEntry *e = MemCacheGet(0);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->width, w - 4);
    EXPECT_EQ(e->height, h - 2);
    // The ring keeps the LeanX colour, not the local pixel, so a later redraw goes through the
    // same conversion.
    EXPECT_EQ(e->data[0], lxDepth == 24 ? 0x12 : 0x37);

    // One of 8000 x 8000 is kept as its colour, charged as its size: nothing that size is
    // allocated, and PutMemImage draws it as a fill again.
    MemCacheSetBudget(100);
    fill(target, depth, w, h, 0);
    ASSERT_EQ(call(20, putImageBody(kTarget, 0, 0, 0, 8000, 8000, lxDepth, nullptr, coded)), 0);
    e = MemCacheGet(0);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->length, lxDepth == 24 ? 3u : 1u);
    // At 3 bytes a pixel 8000 x 8000 is 192,000,000 bytes, or 187,500 KB; at 1 byte it is 62,500
    // KB.
    EXPECT_NEAR(MemCacheTotalKB(), 8000.0 * 8000 * (lxDepth == 24 ? 3 : 1) / 1024, 1);  // the newest stays
    Bytes drawn = read(target, 0, 0, w, h);
    fill(target, depth, w, h, 0);
    ASSERT_EQ(call(25, memImageBody(kTarget, 0, 0, 0, 0)), 0);
    // The first drawing is the reference: the huge fill and its redraw from the ring must leave
    // the same pixels.
    EXPECT_EQ(hexs(read(target, 0, 0, w, h)), hexs(drawn));
    uint32_t second = pixmap(kSecond, w, h, 1);  // depth 1 on a depth-1 pixmap: a fill too
    Bytes zeros = read(second, 0, 0, w, h);
    ASSERT_EQ(call(20, putImageBody(kSecond, 0, 0, 0, 8000, 8000, 1, nullptr, {0x01, 0x01, 0x80})), 0);
    EXPECT_EQ(MemCacheGet(0)->length, 1u);
    // The pixmap starts as zeros, since the fill pattern has a 0 in its lowest bit. One set bit in
    // the entry has to turn it into ones.
    EXPECT_NE(hexs(read(second, 0, 0, w, h)), hexs(zeros));

    // Through zlib, and at depths 4, 16 and 32 on pixmaps of their own depth, a one-colour
    // image is a fill too, put and drawn again: no buffer over 1 MiB.
    // At depth 1 on a deeper pixmap, the scratch GC's foreground (0) or background (1).
    struct Row {
        const char *name;
        int depth;  // the image's and the pixmap's (0: the session's)
        Bytes coded;
        uint32_t pixel;  // the fill's, ~0: not checked
        int pixmapDepth;  // 0: the image's
    } rows[] = {
        {"zlib", 0, tightCoded(Bytes(coded.begin() + 2, coded.end()), (int)coded.size() - 2, PALETTE_ZLIB), ~0u, 0},
        {"depth 32", 32, {0x01, 0x01, 0x11, 0x22, 0x33, 0x44}, ~0u, 0},
        {"depth 32 through zlib", 32, tightCoded({0x11, 0x22, 0x33, 0x44}, 4, PALETTE_ZLIB), ~0u, 0},
        {"depth 16", 16, {0x01, 0x01, 0x34, 0x12}, 0x1234, 0},
        {"depth 4", 4, {0x01, 0x01, 0x07}, 0x07, 0},
        {"depth 1 set, on the session's depth", 1, {0x01, 0x01, 0x80}, 0, lxDepth},
        {"depth 1 clear, on the session's depth", 1, {0x21}, 1, lxDepth},
    };
    // An entry of 0 sent through zlib, so all pixels are clear bits and take the GC's background,
    // which is 1.
    rows[6].coded = tightCoded({0x00}, 1, PALETTE_ZLIB);
    // Static, because the hook is a plain function pointer and the lambda can capture nothing.
    static size_t largest;
    // Notes the largest size asked for and otherwise behaves as realloc, so the handlers run as
    // usual.
    bufSetReallocHook([](void *old, size_t size) {
        largest = size > largest ? size : largest;
        return realloc(old, size);
    });
    for (const Row &k : rows) {
        SCOPED_TRACE(k.name);
        if (k.depth > 1 && depth != 24)
            continue;  // pixmaps of those depths on the depth-24 server
        // The target is made again in each row with another depth, which needs its id and its
        // local pixmap to be free.
        releaseLocal();
        int d = k.depth ? k.depth : lxDepth;
        pixmap(kTarget, w, h, k.pixmapDepth ? k.pixmapDepth : d);
        // The first pass puts the image, the second draws it from the ring, and both have to meet
        // the same limits.
        for (int call_ = 0; call_ < 2; call_++) {
            largest = 0;
            g_sent.clear();
            if (!call_)
                ASSERT_EQ(call(20, putImageBody(kTarget, 0, 0, 0, 8000, 8000, d, nullptr, k.coded)), 0);
            else
                ASSERT_EQ(call(25, memImageBody(kTarget, 0, 0, 0, 0)), 0);
            sync();
            // Even at 1 bit a pixel the expanded image would take 1000 x 8000 = 8,000,000 bytes,
            // so the limit catches any attempt to build it.
            EXPECT_LE(largest, (size_t)1 << 20);
            std::vector<int> ops = opcodes();
            // 70 is PolyFillRectangle and 72 is PutImage. Both are checked, since a fill followed
            // by an image would still be the slow way.
            EXPECT_NE(std::find(ops.begin(), ops.end(), 70), ops.end()) << "a fill";
            EXPECT_EQ(std::find(ops.begin(), ops.end(), 72), ops.end()) << "no PutImage";
            if (k.pixel != ~0u) {
                std::vector<Sent> reqs = requests();
                EXPECT_EQ(getCARD32((const uint8_t *)g_sent.data() + reqs[0].bytes + 12), k.pixel);
            }
        }
    }
    // The hook is global and would go on counting in later tests.
    bufSetReallocHook(nullptr);
}

// With the proxy's GC the one-colour image is a fill too: the GC changed only where a solid
// fill in the image's colour needs it, then put back as the proxy left it.
TEST_P(ImageX, SolidShortcutWithTheProxysGC)
{
    const int w = 20, h = 9;
    uint32_t target = pixmap(kTarget, w, h), second = pixmap(kSecond, w, h);
    Bytes coded = lxDepth == 24 ? Bytes{0x01, 0x01, 0x12, 0x80, 0xFE} : Bytes{0x01, 0x01, 0x37};
    // The foreground travels as four bytes, here the RGB colour in the same order as the palette
    // entry, so the two name the same pixel.
    Bytes same = lxDepth == 24 ? Bytes{0x12, 0x80, 0xFE, 0} : Bytes{0x37, 0, 0, 0};
    Bytes other = {0x05, 0x06, 0x07, 0};
    struct Row {
        const char *name;
        Bytes foreground;
        int fillStyle;  // -1: not set (solid)
        // 0x4 is the foreground bit of the GC mask and 0x100 the fill style bit. Only what differs
        // from a solid fill in the image's colour may be in it.
        uint32_t changed;  // the mask of the ChangeGC pair, 0: none
    } rows[] = {
        {"its colour, solid", same, -1, 0},
        {"another colour", other, -1, 0x4},
        {"its colour, tiled", same, 1, 0x100},
        {"another colour, stippled", other, 2, 0x104},
    };
    uint32_t id = kClient | 0x30;
    for (const Row &k : rows) {
        SCOPED_TRACE(k.name);
        // The CreateGC body starts with id, depth and mask, 4 + 1 + 4 = 9 bytes, followed by the
        // values: four bytes of foreground and, if present, one of fill style. Each row takes a
        // new id.
        Bytes gc(9);
        packCARD32(packCARD8(packCARD32(gc.data(), ++id), (uint32_t)lxDepth), k.fillStyle < 0 ? 0x4 : 0x104);
        gc.insert(gc.end(), k.foreground.begin(), k.foreground.end());
        if (k.fillStyle >= 0) gc.push_back((uint8_t)k.fillStyle);
        ASSERT_EQ(call(3, gc), 0);
        // A copy of the whole record, to show afterwards that the temporary change was made on the
        // server only.
        const GCRec before = *(GCRec *)LookupIDByType(id, RT_GC);
        fill(target, depth, w, h, 0);
        fill(second, depth, w, h, 0);
        g_sent.clear();
        ASSERT_EQ(call(20, putImageBody(kTarget, id, 2, 1, w - 4, h - 2, lxDepth, nullptr, coded)), 0);
        sync();
        std::vector<Sent> reqs = requests();
        // A GC that fits already causes no ChangeGC at all; otherwise one comes before the fill
        // and one after it.
        std::vector<int> want = k.changed ? std::vector<int>{56, 70, 56} : std::vector<int>{70};
        want.push_back(43);  // the sync's GetInputFocus
        ASSERT_EQ(opcodes(), want);
        if (k.changed) {
            // The second ChangeGC lies behind the first and the fill, so its offset is the sum of
            // their sizes.
            const uint8_t *to = (const uint8_t *)g_sent.data(), *back = to + reqs[0].bytes + reqs[1].bytes;
            EXPECT_EQ(getCARD32(to + 8), k.changed);
            EXPECT_EQ(getCARD32(back + 8), k.changed);
            std::vector<uint32_t> restored, expected;
            // Values follow the mask in the order of its bits, foreground before fill style, and
            // the request ends with the last one.
            for (uint64_t i = 12; i < reqs[2].bytes; i += 4) restored.push_back(getCARD32(back + i));
            if (k.changed & 0x4) expected.push_back(before.fgPixel);
            if (k.changed & 0x100) expected.push_back((uint32_t)k.fillStyle);
            EXPECT_EQ(restored, expected);
        }
        EXPECT_EQ(memcmp(&before, LookupIDByType(id, RT_GC), sizeof before), 0) << "the GC record changed";
        // the pixels of the general path's scratch-GC fill
        ASSERT_EQ(call(20, putImageBody(kSecond, 0, 2, 1, w - 4, h - 2, lxDepth, nullptr, coded)), 0);
        // The same image drawn with the scratch GC must leave the same pixels, whatever fill style
        // or colour the proxy's GC has.
        EXPECT_EQ(hexs(read(target, 0, 0, w, h)), hexs(read(second, 0, 0, w, h)));
    }
    EXPECT_TRUE(g_errors.empty()) << g_errors[0];
}

// Stores an image under a key while drawing it, then draws it again from the key alone, and at
// last asks for a key nobody stored.
TEST_P(ImageX, PixmapCacheStoreAndFetch)
{
    const int w = 16, h = 8;
    uint32_t target = pixmap(kTarget, w, h);
    uint32_t second = pixmap(kSecond, w, h);
    // The shared cache stays open for the process once opened: one directory for every
    // depth, each storing under a key of its own.
    static harness::TempDir cacheHome;
    static const bool opened = [] {
        uint8_t *index = qrnCacheInit(cacheHome.path().c_str(), 0);
        free(index);
        return index != nullptr;
    }();
    ASSERT_TRUE(opened);
    qrnsetlog("log", dir.path().c_str());
    enableLog(1);
    const uint8_t key[8] = {1, 2, 3, 4, 5, 6, 7, (uint8_t)lxDepth}, other[8] = {9, 9, 9, 9, 9, 9, 9, 9};
    // Five colours at depth 24 and a single one at depth 8, so the palette takes nibble indices in
    // one case and none in the other.
    Bytes raw = lxDepth == 24 ? rgbImage(w, h, 5) : Bytes((size_t)w * h, 7);
    Bytes coded = tightCoded(raw, lxDepth == 24 ? 3 : 1, PALETTE_ZLIB);
    ASSERT_EQ(call(20, putImageBody(kTarget, 0, 0, 0, w, h, lxDepth | 0x40, key, coded)), 0);
    // Nothing but the key is sent here, so the pixels can come only from the cache.
    ASSERT_EQ(call(20, putImageBody(kSecond, 0, 0, 0, w, h, lxDepth | 0x80, key, {})), 0);
    EXPECT_EQ(hexs(read(second, 0, 0, w, h)), hexs(read(target, 0, 0, w, h)));
    EXPECT_EQ(hexs(read(second, 0, 0, w, h)), hexs(oracle(raw, lxDepth, w, h)));
    // 0xC0 fetches only: an unknown key is logged, nothing is stored or drawn.
    fill(second, depth, w, h, 0);
    Bytes before = read(second, 0, 0, w, h);
    // Image data is sent along with an unknown key and must be ignored: the answer is code 8, the
    // pixmap stays as it was, and the key is still unknown afterwards.
    EXPECT_EQ(call(20, putImageBody(kSecond, 0, 0, 0, w, h, lxDepth | 0xC0, other, coded)), 8);
    EXPECT_EQ(read(second, 0, 0, w, h), before);
    uint32_t value;
    uint8_t *data = nullptr;
    EXPECT_EQ(qrnCacheGet(other, &value, &data), 0u);
    free(data);
    std::string log = harness::read_file(dir.file("log"));
    EXPECT_NE(log.find("Fail to get cache: 0909090909090909"), std::string::npos) << log;
    LogCloseAndRemove();
    qrnsetlog(nullptr, nullptr);
}

TEST_P(ImageX, DepthOneImages)
{
    // A depth-1 image on the session-depth pixmap goes as Bitmap, coloured by the GC.
    const int w = 21, h = 5;
    uint32_t target = pixmap(kTarget, w, h);
    Bytes bits;
    // 21 pixels take 3 bytes, and only the top 5 bits of the last one are used, hence 0xF8. The
    // unused bits are cleared here so that the data read back can be compared whole.
    for (int y = 0; y < h; y++)
        for (int i = 0; i < (w + 7) / 8; i++)  // the bits beyond the width are 0, as read back
            bits.push_back((uint8_t)((0xA5 ^ (y * 17 + i)) & (i == w / 8 ? 0xF8 : 0xFF)));
    ASSERT_EQ(call(20, putImageBody(kTarget, 0, 0, 0, w, h, 1, nullptr, tightCoded(bits, 1, RAW))), 0);
    uint32_t o = pixmap(kOracle, w, h);
    xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, o, 0, nullptr);  // foreground 0, background 1, as the scratch GC
    Bytes padded;
    // Builds the server's form of the bitmap by hand: rows of 4 bytes, with the bits of each byte
    // mirrored.
    for (int y = 0; y < h; y++) {
        for (int i = 0; i < 4; i++) {
            uint8_t b = i < (w + 7) / 8 ? bits[(size_t)y * ((w + 7) / 8) + i] : 0;
            uint8_t r = 0;
            for (int k = 0; k < 8; k++)
                if (b & (1 << k))
                    r |= (uint8_t)(0x80 >> k);
            padded.push_back(r);  // this server is LSB first
        }
    }
    // An XY bitmap has depth 1 whatever the drawable's depth; set bits take the GC's foreground
    // and clear bits its background.
    xcb_put_image(c, XCB_IMAGE_FORMAT_XY_BITMAP, o, gc, w, h, 0, 0, 0, 1, (uint32_t)padded.size(), padded.data());
    xcb_free_gc(c, gc);
    EXPECT_EQ(hexs(read(target, 0, 0, w, h)), hexs(read(o, 0, 0, w, h)));
    // Depth 1 on a depth-1 pixmap, read back through GetImage with a pad-bit count.
    uint32_t bitmap = pixmap(kSecond, w, h, 1);
    ASSERT_EQ(call(20, putImageBody(kSecond, 0, 0, 0, w, h, 1, nullptr, tightCoded(bits, 1, RAW))), 0);
    g_up.clear();
    // A small answer comes back raw and in LeanX form again, unpadded and with the leftmost pixel
    // in the top bit, so it equals what was put.
    ASSERT_EQ(call(21, getImageBody(kSecond, 2, 0, 0, w, h)), 0);
    sync();
    std::vector<Answer> a = answers();
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].flags, 0);
    EXPECT_EQ(hexs(a[0].data), hexs(bits));
    (void)bitmap;
    g_up.clear();
    ASSERT_EQ(call(21, getImageBody(kSecond, 2, 5, 0, 8, 1)), 0);
    sync();
    a = answers();
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].padBits, 27u);
}

// Covers one-colour images at depth 1, where the entry is a whole byte but the pixel a single bit.
// 0x01 and 0x80 have to act like 0xFF.
TEST_P(ImageX, DepthOneOneColour)
{
    // Any non-zero entry byte makes the image all ones, drawn and kept in the ring alike.
    const int w = 12, h = 3;
    uint32_t bitmap = pixmap(kSecond, w, h, 1), ones = pixmap(kOracle, w, h, 1);
    struct Row {
        uint8_t entry;
        uint32_t bit;
    } rows[] = {{0x01, 1}, {0x80, 1}, {0xFF, 1}, {0x00, 0}};
    for (const Row &k : rows) {
        SCOPED_TRACE(k.entry);
        // The reference is a plain fill by the test itself, while the target starts as the
        // opposite bit, so a draw that does nothing fails the comparison.
        fill(ones, 1, w, h, k.bit);
        fill(bitmap, 1, w, h, !k.bit);
        MemCacheClear();
        ASSERT_EQ(call(20, putImageBody(kSecond, 0, 0, 0, w, h, 1, nullptr, Bytes{0x01, 0x01, k.entry})), 0);
        EXPECT_EQ(hexs(read(bitmap, 0, 0, w, h)), hexs(read(ones, 0, 0, w, h)));
        fill(bitmap, 1, w, h, !k.bit);
        ASSERT_EQ(call(25, memImageBody(kSecond, 0, 0, 0, 0)), 0);
        EXPECT_EQ(hexs(read(bitmap, 0, 0, w, h)), hexs(read(ones, 0, 0, w, h))) << "redrawn from the ring";
    }
}

// Asks for a small and a large area in a row. Both wait for the local server's reply and go
// upstream when it arrives, in the order they were asked for; the small one raw, the large one
// coded.
TEST_P(ImageX, GetImageAnswers)
{
    const int w = 64, h = 40;
    uint32_t target = pixmap(kTarget, w, h);
    Bytes raw = lxDepth == 24 ? rgbImage(w, h, 0) : Bytes();
    if (lxDepth == 8)
        for (int i = 0; i < w * h; i++)
            raw.push_back((uint8_t)(i * 7));
    // Pure red in the first pixel makes the order of the channels visible: it goes up as 00 00 FF.
    if (lxDepth == 24)
        raw[0] = 0xFF, raw[1] = 0, raw[2] = 0;
    ASSERT_EQ(call(20, putImageBody(kTarget, 0, 0, 0, w, h, lxDepth, nullptr, tightCoded(raw, 3, RAW))), 0);
    (void)target;
    int es = lxDepth == 24 ? 3 : 1;
    // Small: raw, with the extra value echoed; FF 00 00 comes back as 00 00 FF.
    int sw = depth == 8 ? 64 : 33;
    ASSERT_EQ(call(21, getImageBody(kTarget, 2, 0, 0, sw, 1, 0x1234)), 0);
    // Large: tight, decoded as the proxy would.
    ASSERT_EQ(call(21, getImageBody(kTarget, 2, 0, 0, w, h)), 0);
    // The handlers only send the question; the answers are still waiting until the sync takes in
    // the replies.
    EXPECT_EQ(lxImagePendingCount(), 2);
    sync();
    EXPECT_EQ(lxImagePendingCount(), 0);
    std::vector<Answer> a = answers();
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[0].flags, 0);
    EXPECT_EQ(a[0].extra, 0x1234u);
    ASSERT_EQ(a[0].data.size(), (size_t)sw * es);
    // What the server holds, in the upstream order (blue, green, red).
    Bytes expect;
    for (int i = 0; i < w * h; i++) {
        if (es == 1) {
            expect.push_back(raw[i]);
            continue;
        }
        uint8_t px[3] = {raw[3 * i], raw[3 * i + 1], raw[3 * i + 2]};
        if (depth == 16) {
            // 565 expanded upstream: c << (8 - bits), ORed with itself >> 5.
            uint8_t r5 = px[0] >> 3, g6 = px[1] >> 2, b5 = px[2] >> 3;
            uint8_t r = (uint8_t)(r5 << 3), g = (uint8_t)(g6 << 2), b = (uint8_t)(b5 << 3);
            px[0] = (uint8_t)(r | r >> 5), px[1] = (uint8_t)(g | g >> 5), px[2] = (uint8_t)(b | b >> 5);
        }
        expect.push_back(px[2]);
        expect.push_back(px[1]);
        expect.push_back(px[0]);
    }
    if (depth == 24) {
        EXPECT_EQ(hexs(Bytes(a[0].data.begin(), a[0].data.begin() + 3)), "00 00 FF");
    }
    EXPECT_EQ(hexs(a[0].data), hexs(Bytes(expect.begin(), expect.begin() + sw * es)));
    EXPECT_NE(a[1].flags, 0);
    // Only the palette bit 0x01 and the zlib bit 0x20 may be set, so the answer is never lossy.
    EXPECT_EQ(a[1].flags & ~0x21, 0);
    TightImage im{};
    im.width = w;
    im.height = h;
    im.depth = lxDepth;
    im.flags = a[1].flags;
    im.coded = a[1].data.data();
    im.coded_length = a[1].data.size();
    // Decoding allocates im.raw, which tightReset gives back.
    ASSERT_EQ(untightImage(&im), 1);
    EXPECT_EQ(hexs(Bytes(im.raw, im.raw + im.raw_length)), hexs(expect));
    tightReset(&im);
    // On a slow link 600 bytes are coded too.
    xdt.slow_link = 1;
    g_up.clear();
    // The width keeps the size at 600 bytes in either case: 20 x 10 pixels of 3 bytes, or 60 x 10
    // of one.
    ASSERT_EQ(call(21, getImageBody(kTarget, 2, 0, 0, 600 / es / 10, 10)), 0);
    sync();
    a = answers();
    ASSERT_EQ(a.size(), 1u);
    EXPECT_NE(a[0].flags, 0);
}

// A GetImage that has no pixels must still get an answer with the echoed value, since the proxy
// waits for one for each question.
TEST_P(ImageX, EmptyAnswers)
{
    // Message 14 of 6 units: format 2, flags 1, the echoed 0x1234, no pad bits, 5 bytes of data
    // and 3 of padding. It is the same at each depth.
    const char *empty = "80 0E 06 00 02 01 34 12 00 00 00 00 05 00 00 00 01 01 00 00 00 00 00 00";
    // A local X error: the pixmap is gone on the server.
    uint32_t target = pixmap(kTarget, 8, 8);
    // Freed behind the handlers' back, so their record still names a pixmap the server no longer
    // knows and the GetImage ends in an X error.
    xcb_free_pixmap(c, target);
    xcb_aux_sync();
    ASSERT_EQ(call(21, getImageBody(kTarget, 2, 0, 0, 8, 8, 0x1234)), 0);
    sync();
    std::vector<Answer> a = answers();
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(hexs(a[0].whole), empty);
    EXPECT_EQ(lxImagePendingCount(), 0);
    // The error above was provoked on purpose.
    g_errors.clear();
    // The LeanX root outside single-window mode, and in single-window mode a window wholly
    // left of the screen: answered at once, nothing asked of the local server.
    WindowRec *root = (WindowRec *)calloc(1, sizeof *root);
    root->drawable.id = kClient | 1;
    root->drawable.depth = (uint8_t)lxDepth;
    root->drawable.local = AddResource(kClient | 1, RT_WINDOW, root);
    _rootWindow = root;
    WindowRec *win = (WindowRec *)calloc(1, sizeof *win);
    win->drawable.id = kClient | 2;
    win->drawable.depth = (uint8_t)lxDepth;
    // The window spans -300 to -200. An area starting 10 pixels into it still lies left of the
    // screen's edge at 0.
    win->drawable.x = -300;
    win->drawable.width = 100;
    win->drawable.height = 10;
    win->drawable.local = AddResource(kClient | 2, RT_WINDOW, win);
    struct {
        const char *name;
        int mode;
        uint32_t id;
        int x;
    } rows[] = {{"LeanX root, mode 1", 1, kClient | 1, 0}, {"LeanX root, mode 0", 0, kClient | 1, 0},
                {"left of the screen, mode 2", 2, kClient | 2, 10}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        xdt.display_mode = r.mode;
        g_up.clear();
        g_sent.clear();
        ASSERT_EQ(call(21, getImageBody(r.id, 2, r.x, 0, 100, 10, 0x1234)), 0);
        // Checked before the sync, to show that the answer does not wait for the local server.
        EXPECT_EQ(hexs(g_up), empty);
        EXPECT_EQ(lxImagePendingCount(), 0);
        sync();
        // no GetImage: only, in mode 2, the question where the window is (the server does
        // not know this one), then the sync's GetInputFocus
        EXPECT_EQ(opcodes(), r.mode == 2 ? std::vector<int>({40, 43}) : std::vector<int>{43});
    }
    // The session's estimate puts this window left of the screen, the local server at 0,0
    // (as a manager's move or the adaptor's scrolling would): its pixels are read.
    xdt.display_mode = 2;
    WindowRec *moved = (WindowRec *)calloc(1, sizeof *moved);
    moved->drawable.id = kClient | 3;
    moved->drawable.depth = (uint8_t)lxDepth;
    // The record repeats the place left of the screen, while the window is really created at 0,0
    // below. The two must disagree for the test to mean anything.
    moved->drawable.x = -300;
    moved->drawable.width = 100;
    moved->drawable.height = 10;
    moved->drawable.local = AddResource(kClient | 3, RT_WINDOW, moved);
    qrnCreateWindow(moved->drawable.local, 0, kClient | 3, 0, 0, 0, 100, 10, 0, 1, 0, 0, nullptr);
    qrnMapWindow(moved->drawable.local);
    sync();
    g_up.clear();
    g_sent.clear();
    ASSERT_EQ(call(21, getImageBody(kClient | 3, 2, 10, 0, 20, 5, 0x1234)), 0);
    sync();
    EXPECT_NE(hexs(g_up), empty);
    EXPECT_EQ(lxImagePendingCount(), 0);
    std::vector<int> ops = opcodes();
    // 73 is GetImage: the server's own view of the position decides, not the record's.
    EXPECT_NE(std::find(ops.begin(), ops.end(), 73), ops.end());
    // The root's record belongs to this test, so the global must not keep pointing to it.
    _rootWindow = nullptr;
}

TEST_P(ImageX, PartlyOffScreenReadsZero)
{
    // Single-window mode: a mapped window whose right part lies beyond the screen.
    const int w = 200, h = 20;
    // All ones in the bits of the depth: 0xFFFFFF at 24, 0xFFFF at 16 and 0xFF at 8, so a visible
    // pixel reads as FF at each depth.
    uint32_t bg = 0xFFFFFF & ((depth == 32 ? 0xFFFFFFFFu : (1u << depth) - 1));
    WindowRec *win = (WindowRec *)calloc(1, sizeof *win);
    win->drawable.id = kClient | 3;
    win->drawable.depth = (uint8_t)lxDepth;
    // The screen is 1280 wide, so 80 of the window's 200 columns are visible.
    win->drawable.x = 1200;
    win->drawable.y = 10;
    win->drawable.width = w;
    win->drawable.height = h;
    win->drawable.local = AddResource(kClient | 3, RT_WINDOW, win);
    // In the order of the mask bits: 0x2 is the background pixel, 0x200 override-redirect.
    uint32_t values[2] = {bg, 1};
    qrnCreateWindow(win->drawable.local, 0, 0, 0, 1200, 10, w, h, 0, 1, 0, 0x2 | 0x200, values);
    qrnMapWindow(win->drawable.local);
    sync();
    xdt.display_mode = 2;
    // The window's own area, and areas beyond it: answered with the window's part, read
    // through a pixmap no larger than the window.
    struct {
        const char *name;
        int w, h;
    } areas[] = {{"the window", w, h}, {"4000x4000", 4000, 4000}, {"8000x4000", 8000, 4000}};
    for (const auto &k : areas) {
        SCOPED_TRACE(k.name);
        g_up.clear();
        g_sent.clear();
        ASSERT_EQ(call(21, getImageBody(kClient | 3, 2, 0, 0, k.w, k.h)), 0);
        sync();
        int pixmaps = 0;
        size_t at = 0;
        for (const Sent &r : requests()) {
            if (r.opcode == 53) {  // CreatePixmap: its width and height
                // In a CreatePixmap the width is at byte 12 and the height at 14. The running
                // offset finds the request in the recording.
                const uint8_t *q = (const uint8_t *)g_sent.data() + at;
                EXPECT_LE(getCARD16(q + 12), (uint32_t)w);
                EXPECT_LE(getCARD16(q + 14), (uint32_t)h);
                pixmaps++;
            }
            at += r.bytes;
        }
        EXPECT_EQ(pixmaps, 1);
        std::vector<Answer> a = answers();
        ASSERT_EQ(a.size(), 1u);
        TightImage im{};
        // Decoded with the window's size for the larger areas too, since the answer holds only the
        // part that lies within the window.
        im.width = w;
        im.height = h;
        im.depth = lxDepth;
        im.flags = a[0].flags;
        im.coded = a[0].data.data();
        im.coded_length = a[0].data.size();
        ASSERT_EQ(untightImage(&im), 1);
        int es = lxDepth == 24 ? 3 : 1;
        // Row 0: 80 visible pixels of the background, then pixel 0 beyond the screen.
        EXPECT_EQ(im.raw[0], 0xFF);
        // Column 79 is the last one on the screen, so this and the next check pin the border to
        // the pixel.
        EXPECT_EQ(im.raw[79 * es], 0xFF);
        EXPECT_EQ(im.raw[80 * es], 0x00);
        EXPECT_EQ(im.raw[199 * es], 0x00);
        tightReset(&im);
    }
    EXPECT_TRUE(g_errors.empty()) << g_errors[0];
}

// Resets the session while a question is still open. Its record is dropped, and the reply that
// arrives later must not produce an answer for the new session.
TEST_P(ImageX, PendingAtResetAllIsFreed)
{
    pixmap(kTarget, 8, 8);
    ASSERT_EQ(call(21, getImageBody(kTarget, 2, 0, 0, 8, 8)), 0);
    EXPECT_EQ(lxImagePendingCount(), 1);
    // The reset sends signals to the engine's queues, so these have to exist first.
    engine_queues_init();
    lxResetAll(nullptr, 0);
    EXPECT_EQ(lxImagePendingCount(), 0);
    // Whoever takes a signal from the queue owns it; draining them keeps them from leaking or
    // reaching another test.
    while (EngineSignal *sig = engine2gui_signal())
        free(sig);
    g_up.clear();
    // Brings in the reply of the GetImage sent before the reset.
    sync();
    EXPECT_TRUE(answers().empty());
}

INSTANTIATE_TEST_SUITE_P(Depths, ImageX, ::testing::Values(24, 16, 8));

// ---- Sizes and bands (depth 24) ---------------------------------------------------

class ImageSizes : public ImageX {};

// Checks how images are split into requests: one long request where that is possible, bands
// otherwise, and for images far larger than the target only the part that can be seen.
TEST_P(ImageSizes, BigRequestAndBands)
{
    struct {
        const char *name;
        int w, h;
        uint32_t limit;
        size_t requests;  // PutImage requests expected (0: more than one)
        // A long-form PutImage has 28 bytes of header, so 1000 x 1000 x 4 + 28 = 4,000,028. A band
        // keeps to the short form, whose 16-bit length allows 65535 x 4 = 262,140 bytes.
        uint64_t largest;
    } rows[] = {
        {"1000x1000: one BIG-REQUESTS PutImage", 1000, 1000, 0, 1, 4000028},
        {"1100x1000: bands", 1100, 1000, 0, 0, 262140},
        {"300,000 bytes under a 65,535-unit limit", 300, 250, 65535, 0, 262140},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        uint32_t target = pixmap(kTarget, r.w, r.h);
        imageSetRequestLimit(r.limit);
        Bytes raw = rgbImage(r.w, r.h, 0);
        // Changes every 97th byte. As 97 is no multiple of 3, the changes move through all three
        // channels and a band put at the wrong place is easier to detect.
        for (size_t i = 0; i < raw.size(); i += 97)
            raw[i] ^= 0x55;
        g_sent.clear();
        ASSERT_EQ(call(20, putImageBody(kTarget, 0, 0, 0, r.w, r.h, 24, nullptr, tightCoded(raw, 3, ZLIB))), 0);
        sync();
        std::vector<Sent> puts;
        for (const Sent &s : requests())
            if (s.opcode == 72)
                puts.push_back(s);
        if (r.requests)
            EXPECT_EQ(puts.size(), r.requests);
        else
            EXPECT_GT(puts.size(), 1u);
        uint64_t largest = 0;
        for (const Sent &s : puts)
            largest = std::max(largest, s.bytes);
        if (r.requests)
            EXPECT_EQ(largest, r.largest);
        else
            EXPECT_LE(largest, r.largest);
        // Compared as a truth value, so a failure does not print megabytes of pixels.
        EXPECT_EQ(read(target, 0, 0, r.w, r.h) == oracle(raw, 24, r.w, r.h), true);
        imageSetRequestLimit(0);
        releaseLocal();
    }
    // An image far larger than its target, put and drawn again from the ring: only the part
    // inside the target is written (a two-colour zlib block, its indices 1 bit a pixel).
    struct {
        const char *name;
        int x, y;
    } larger[] = {
        {"3000x3000 at the origin of a 10x10 pixmap", 0, 0},
        {"3000x3000 around a 10x10 pixmap", -1500, -2001},
        {"3000x3000 over the corner of a 10x10 pixmap", -2995, -2993},
    };
    const int side = 3000;
    const uint8_t colours[2][3] = {{0x10, 0x20, 0x30}, {0xC0, 0x80, 0x40}};
    // A check pattern 3 pixels wide and 5 high. Image and expectation both come from it, so a clip
    // that is off by a few pixels shifts the pattern and is seen.
    auto index = [](long px, long py) { return (int)(((px / 3) + (py / 5)) & 1); };
    Bytes block = {2, colours[0][0], colours[0][1], colours[0][2], colours[1][0], colours[1][1], colours[1][2]};
    // The header is 7 bytes, a count and two RGB entries. The indices of 9,000,000 pixels take
    // 1,125,000 bytes, all clear until the loop sets them.
    block.resize(block.size() + (size_t)side * side / 8);
    for (long i = 0; i < (long)side * side; i++)
        if (index(i % side, i / side))
            block[7 + i / 8] |= (uint8_t)(0x80 >> (i & 7));
    Bytes coded = {0x21};
    Bytes z = zlibbed(block);
    coded.insert(coded.end(), z.begin(), z.end());
    for (const auto &r : larger) {
        SCOPED_TRACE(r.name);
        uint32_t target = pixmap(kTarget, 10, 10);
        // What the target shows where the image covers it (the rest stays as filled).
        Bytes before = read(target, 0, 0, 10, 10), seen(300);
        for (int y = 0; y < 10; y++)
            for (int x = 0; x < 10; x++)
                memcpy(&seen[3 * (y * 10 + x)], colours[index(x - r.x, y - r.y)], 3);
        Bytes want = oracle(seen, 24, 10, 10);
        int bpp = depth == 24 ? 4 : depth == 16 ? 2 : 1, row = (10 * bpp + 3) & ~3;
        // Past the image's edge the old content has to survive. With the image at -2995, -2993 it
        // covers columns 0 to 4 and rows 0 to 6 of the target.
        for (int y = 0; y < 10; y++)
            for (int x = 0; x < 10; x++)
                if (x - r.x >= side || y - r.y >= side)
                    memcpy(&want[(size_t)y * row + x * bpp], &before[(size_t)y * row + x * bpp], (size_t)bpp);
        // Request 0 puts the image and the next two redraw it, so drawing a clipped image from the
        // ring must not change what the ring holds.
        for (int k = 0; k < 3; k++) {
            g_sent.clear();
            if (!k)
                ASSERT_EQ(call(20, putImageBody(kTarget, 0, r.x, r.y, side, side, 24, nullptr, coded)), 0);
            else
                ASSERT_EQ(call(25, memImageBody(kTarget, 0, r.x, r.y, 0)), 0);
            sync();
            uint64_t written = 0;
            for (const Sent &s : requests())
                written += s.bytes;
            // Sent whole, the image would be 36,000,000 bytes at 32 bits a pixel.
            EXPECT_LE(written, 65536u) << "request " << k;
            EXPECT_EQ(hexs(read(target, 0, 0, 10, 10)), hexs(want)) << "request " << k;
        }
        releaseLocal();
    }
    // A row longer than a band: an error, nothing sent.
    pixmap(kTarget, 100, 2);
    // 16 units are 64 bytes for a whole request, while one row of 100 pixels takes 400. Bands
    // consist of whole rows, so nothing can be sent and the code is 2, BadValue.
    imageSetRequestLimit(16);
    g_sent.clear();
    Bytes raw = rgbImage(100, 2, 0);
    EXPECT_EQ(call(20, putImageBody(kTarget, 0, 0, 0, 100, 2, 24, nullptr, tightCoded(raw, 3, RAW))), 2);
    sync();
    for (const Sent &s : requests())
        EXPECT_NE(s.opcode, 72);
    EXPECT_TRUE(g_errors.empty()) << g_errors[0];
}

INSTANTIATE_TEST_SUITE_P(Depth24, ImageSizes, ::testing::Values(24));

// ---- The ring in step with the proxy ----------------------------------------------

// Whatever becomes of an image request, its ring step is taken as the proxy takes it: images
// A and B are put, a request is refused (or taken), and a PutMemImage then draws what the
// proxy's ring holds at that index (nothing, with 8, for the position of a refused image).
TEST_P(ImageX, TheRingStaysInStepWhateverBecomesOfTheRequest)
{
    const int w = 6, h = 4, es = lxDepth == 24 ? 3 : 1;
    uint32_t target = pixmap(kTarget, w, h);
    // The session root outside display mode 2 maps to the desktop's root.
    const uint32_t kRootLx = kClient | 0x20, kUnknown = kClient | 0x99, kNoGC = kClient | 0x98;
    // The record under this id has a pixmap, but once it is registered as the session's root the
    // lookup leads to the server's root window.
    uint32_t rootLocal = pixmap(kRootLx, w, h);
    static WindowRec root;
    root.drawable.local = rootLocal;
    _rootWindow = &root;
    struct Restore {
        // A destructor, so the global is cleared even when a failed ASSERT leaves the test early.
        ~Restore() { _rootWindow = nullptr; }
    } restore;
    ASSERT_EQ(lx2x(RC_DRAWABLE, kRootLx), xioRoot(xio, 0));
    MemCacheSetBudget(100);
    // One colour for each image, with the channels 40 apart at 3 bytes a pixel: 0x20 gives 20 48
    // 70. A, B and C can be told apart at a glance in the hex output.
    auto colour = [&](uint8_t v) {
        Bytes raw((size_t)w * h * es);
        for (size_t i = 0; i < raw.size(); i++)
            raw[i] = (uint8_t)(v + (i % es) * 40);
        return raw;
    };
    Bytes A = colour(0x20), B = colour(0x60), C = colour(0xA0);
    auto put = [&](uint32_t d, uint32_t gc, const Bytes &raw) {
        return putImageBody(d, gc, 0, 0, w, h, lxDepth, nullptr, tightCoded(raw, es, RAW));
    };
    Bytes longer = tightCoded(C, es, RAW);
    // Four bytes too many, which is accepted. The undecodable row cuts 8 from this and so ends up
    // 4 bytes short of an image.
    longer.insert(longer.end(), {1, 2, 3, 4});
    const Bytes *none = nullptr;
    struct Row {
        const char *name;
        int opcode;
        Bytes body;
        // X error codes: 2 BadValue, 8 BadMatch, 9 BadDrawable, 13 BadGC.
        int code;
        // After A and B the ring is B, A. A refused PutMemImage of index 1 still moves A to the
        // front, so index 0 draws A. A refused PutImage that decodes puts C in front; one that
        // does not leaves an empty position there, so B is found at index 1.
        uint32_t index;  // then PutMemImage of this index on the target
        const Bytes *drawn;  // what it draws; none: refused with 8
    } rows[] = {
        {"PutMemImage on the desktop root", 25, memImageBody(kRootLx, 0, 0, 0, 1), 8, 0, &A},
        {"PutMemImage on an unknown drawable", 25, memImageBody(kUnknown, 0, 0, 0, 1), 9, 0, &A},
        {"PutMemImage with an unknown GC", 25, memImageBody(kTarget, kNoGC, 0, 0, 1), 13, 0, &A},
        {"PutImage on an unknown drawable", 20, put(kUnknown, 0, C), 9, 0, &C},
        {"PutImage with an unknown GC", 20, put(kTarget, kNoGC, C), 13, 0, &C},
        {"PutImage on the desktop root", 20, put(kRootLx, 0, C), 8, 0, &C},
        {"PutImage that does not decode", 20,
         putImageBody(kTarget, 0, 0, 0, w, h, lxDepth, nullptr, Bytes(longer.begin(), longer.end() - 8)), 2, 1, &B},
        {"PutMemImage of that refused image's position", 20,
         putImageBody(kTarget, 0, 0, 0, w, h, lxDepth, nullptr, {0x01}), 2, 0, none},
        {"PutImage whose cached key is unknown", 20,
         putImageBody(kTarget, 0, 0, 0, w, h, lxDepth | 0x80, (const uint8_t *)"\x77\x77\x77\x77\x77\x77\x77\x77", {}),
         8, 1, &B},
        {"PutImage of raw data longer than the image", 20,
         putImageBody(kTarget, 0, 0, 0, w, h, lxDepth, nullptr, longer), 0, 0, &C},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // Each row starts from the same ring, as the request before it may have left another
        // order.
        MemCacheClear();
        ASSERT_EQ(call(20, put(kTarget, 0, A)), 0);
        ASSERT_EQ(call(20, put(kTarget, 0, B)), 0);
        EXPECT_EQ(call(r.opcode, r.body), r.code);
        sync();
        fill(target, depth, w, h, 0);
        // The blanked target is what must still be there when the redraw is refused.
        Bytes blank = read(target, 0, 0, w, h);
        EXPECT_EQ(call(25, memImageBody(kTarget, 0, 0, 0, r.index)), r.drawn ? 0 : 8);
        EXPECT_EQ(hexs(read(target, 0, 0, w, h)), hexs(r.drawn ? oracle(*r.drawn, lxDepth, w, h) : blank));
    }
    EXPECT_TRUE(g_errors.empty()) << g_errors[0];
}

// ---- Hostile payloads --------------------------------------------------------------

TEST_P(ImageX, HostilePayloadsRefused)
{
    const int w = 16, h = 16;
    uint32_t target = pixmap(kTarget, w, h);
    // Compared at the very end, so one drawn pixel from any of the refused requests would fail the
    // test.
    Bytes before = read(target, 0, 0, w, h);
    Bytes good = tightCoded(lxDepth == 24 ? rgbImage(w, h, 3) : Bytes((size_t)w * h, 3), lxDepth == 24 ? 3 : 1, RAW);
    Bytes full20 = putImageBody(kTarget, 0, 0, 0, w, h, lxDepth, nullptr, good);
    Bytes keyed = putImageBody(kTarget, 0, 0, 0, w, h, lxDepth | 0x40, (const uint8_t *)"12345678", good);
    Bytes full21 = getImageBody(kTarget, 2, 0, 0, w, h, 1);
    Bytes full25 = memImageBody(kTarget, 0, 0, 0, 0);
    // Every cut of each payload up to 30 bytes: a code, no crash, nothing drawn.
    for (int op : {20, 21, 25}) {
        const Bytes &full = op == 20 ? full20 : op == 21 ? full21 : full25;
        // Starts at length 0, so both the dispatch minimum and the checks inside the handlers are
        // exercised.
        for (size_t n = 0; n <= 30 && n < full.size(); n++) {
            SCOPED_TRACE("opcode " + std::to_string(op) + " cut at " + std::to_string(n));
            int rc = call(op, Bytes(full.begin(), full.begin() + (long)n));
            // From 13 bytes on a GetImage is complete, the echoed value being optional, and with
            // 14 the lone extra byte does no harm.
            if (op == 21 && n >= 13)
                EXPECT_EQ(rc, 0);
            else if (op == 25 && n >= 7)
                EXPECT_NE(rc, 0);
            else
                EXPECT_NE(rc, 0);
        }
    }
    sync();
    // The cuts that were accepted as questions have been answered by now; this leaves nothing
    // waiting for the rows that follow.
    lxImageDropPending();
    EXPECT_EQ(MemCacheGet(0), nullptr);  // nothing decoded: the newest position holds no image
    Bytes eightJpeg;
    if (lxDepth == 24)
        eightJpeg = jpegOf(rgbImage(8, 8, 0), 8, 8);
    // Five bytes with the continuation bit and a sixth to end them. A 32-bit number needs at most
    // five, so it is refused although enough bytes follow.
    uint8_t sixBytes[6] = {0x81, 0x81, 0x81, 0x81, 0x81, 0x01};
    Bytes varint6(sixBytes, sixBytes + 6);
    varint6.insert(varint6.end(), {0, 0, 0, 0, 0, 0});
    // Each body breaks one thing only. The huge one claims 65535 x 65535 pixels, which exceeds 32
    // bits at 3 bytes each, and the depth-16 one has the right length, 16 x 16 x 2 + 1 = 513, but
    // a depth this target does not take.
    struct {
        const char *name;
        int opcode;
        Bytes body;
        int code;
    } rows[] = {
        {"flags byte only", 20, putImageBody(kTarget, 0, 0, 0, w, h, lxDepth, nullptr, {}), 2},
        {"key cut", 20, Bytes(keyed.begin(), keyed.begin() + 20), 2},
        {"key without image data", 20, putImageBody(kTarget, 0, 0, 0, w, h, lxDepth | 0x40, (const uint8_t *)"12345678", {}), 2},
        {"palette count without entries", 20, putImageBody(kTarget, 0, 0, 0, w, h, lxDepth, nullptr, {0x01, 0x04}), 2},
        {"one-colour palette without its entry", 20, putImageBody(kTarget, 0, 0, 0, w, h, lxDepth, nullptr, {0x01, 0x01}), 2},
        {"raw data one row short", 20,
         putImageBody(kTarget, 0, 0, 0, w, h, lxDepth, nullptr, Bytes(good.begin(), good.end() - w * (lxDepth == 24 ? 3 : 1))), 2},
        {"widths and heights whose product overflows", 20,
         putImageBody(kTarget, 0, 0, 0, 65535, 65535, lxDepth, nullptr, good), 2},
        {"unknown drawable", 20, putImageBody(kClient | 0x99, 0, 0, 0, w, h, lxDepth, nullptr, good), 9},
        {"unknown gc", 20, putImageBody(kTarget, kClient | 0x98, 0, 0, w, h, lxDepth, nullptr, good), 13},
        {"depth 16 data", 20, putImageBody(kTarget, 0, 0, 0, w, h, 16, nullptr, Bytes((size_t)w * h * 2 + 1, 0)), 2},
        {"6-byte varint", 25, varint6, 2},
        {"varint running off the end", 25, {0x10, 0x00, 0, 0, 0, 0, 0x80}, 2},
        {"PutMemImage index beyond the ring", 25, memImageBody(kTarget, 0, 0, 0, 8), 8},
        {"GetImage of an unknown drawable", 21, getImageBody(kClient | 0x99, 2, 0, 0, 4, 4), 9},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(call(r.opcode, r.body), r.code);
    }
    if (lxDepth == 24) {
        SCOPED_TRACE("8x8 JPEG in a 16x16 request");
        // The JPEG is valid in itself; it is refused because its own size differs from the
        // request's, as decoding it would leave part of the image undefined.
        EXPECT_EQ(call(20, putImageBody(kTarget, 0, 0, 0, w, h, 24, nullptr, eightJpeg)), 2);
    }
    EXPECT_EQ(read(target, 0, 0, w, h), before);
    // The link is kept: a ping is answered.
    g_up.clear();
    // Ping is opcode 39, and its answer is a message of type 6 and a single unit. It shows that
    // the session still works after all the refusals.
    Bytes ping = {39, 0};
    lxDispatch(&pio->sio, ping.data(), 2);
    EXPECT_EQ(hexs(g_up), "80 06 01 00");
    EXPECT_TRUE(g_errors.empty()) << g_errors[0];
}

}  // namespace
