// LeanX dispatch driven by operations instead of raw bytes: the input is a list of
// operations over a small space of ids (four per LeanX client 0-3, and the last id of each
// client's range), each built into a valid LeanX frame and fed to the proxy connection, so
// that resources are created, used and freed in every order: drawables, GCs, fonts sent
// glyph by glyph or opened from the index, text and copies on every kind of drawable,
// RENDER pictures, glyph sets and cursors, GLX requests whose replies and errors arrive
// later through the local connection, FreeClientResource and ResetAll between them, and
// local ids running out under the registrations. Payload tails come from the input, so
// declared sizes may exceed the bytes sent. Each input starts from a new session in the
// same state as the first input's and leaves nothing behind.
//
// Operation: a kind byte, then the kind's bytes (ids are one byte each); a tail is a length
// byte and that many bytes. Kind 255 is one large frame arriving through the socket in
// pieces. Everything runs under the amplification oracle.
#include <algorithm>
#include <vector>

#include "extensions/font.h"
#include "extensions/glx.h"
#include "extensions/render.h"
#include "foundation/qrnhash.h"
#include "fuzz/fuzz_scratch.h"
#include "fuzz/lxsession.h"
#include "fuzz/pictformats.h"

namespace {

using Bytes = std::vector<uint8_t>;

enum { GLX_MAJOR = 150, GLX_EVENT = 95, GLX_ERROR = 158, RENDER_MAJOR = 140 };

struct Input {
    const uint8_t *p;
    size_t left;
    uint8_t u8()
    {
        if (!left)
            return 0;
        left--;
        return *p++;
    }
    Bytes tail()
    {
        size_t n = u8();
        if (n > left)
            n = left;
        Bytes b(p, p + n);
        p += n;
        left -= n;
        return b;
    }
};

// 0-15: ids 0x10-0x13 of clients 0-3; 16-19: the last id of clients 0-3; 255: id 0.
uint32_t idOf(uint8_t b)
{
    if (b == 255)
        return 0;
    unsigned j = b % 20;
    if (j < 16)
        return (j >> 2) << 21 | (0x10 + (j & 3));
    return (j - 16) << 21 | 0x1FFFFF;
}

void put8(Bytes &b, uint32_t v) { b.push_back((uint8_t)v); }
void put16(Bytes &b, uint32_t v)
{
    b.push_back((uint8_t)v);
    b.push_back((uint8_t)(v >> 8));
}
void put32(Bytes &b, uint32_t v)
{
    put16(b, v & 0xFFFF);
    put16(b, v >> 16);
}
void putId(Bytes &b, Input &in) { put32(b, idOf(in.u8())); }
void append(Bytes &b, const Bytes &more) { b.insert(b.end(), more.begin(), more.end()); }

// One LeanX frame: opcode, the short or the long length, the payload.
void frame(int opcode, const Bytes &payload)
{
    Bytes f;
    put8(f, (uint32_t)opcode);
    if (payload.size() < 255) {
        put8(f, (uint32_t)payload.size());
    } else {
        put8(f, 255);
        put32(f, (uint32_t)payload.size());
    }
    append(f, payload);
    lx_session_feed(f.data(), f.size());
}

uint32_t depthOf(uint8_t b)
{
    static const uint8_t depths[] = {1, 8, 16, 24, 32, 0};
    return depths[b % sizeof depths];
}

// Whether a GLX request with that flags byte is in the other byte order than this machine's.
bool glxSwapped(uint8_t flags)
{
    const uint16_t one = 1;
    return (flags & 0x01) != (*(const uint8_t *)&one == 0);
}

// A GLX request of one of the opcodes the relay rewrites or forwards, its words ids or
// small numbers, the length field right for the words carried, in the request's byte order.
Bytes glxBody(Input &in, bool swapped)
{
    static const uint8_t opcodes[] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                      17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32,
                                      101, 102, 112, 115, 119, 129, 137, 142, 146, 150};
    Bytes b;
    put8(b, 0);
    put8(b, opcodes[in.u8() % sizeof opcodes]);
    put16(b, 0);
    int words = in.u8() % 10;
    for (int i = 0; i < words; i++) {
        uint8_t s = in.u8();
        if (s < 128)
            put32(b, idOf(s));
        else if (s < 192)
            put32(b, (uint32_t)(s - 128));
        else
            put32(b, (uint32_t)in.u8() << 16 | (uint32_t)in.u8());  // render command heads
        if (swapped)
            std::reverse(b.end() - 4, b.end());
    }
    Bytes more = in.tail();
    more.resize(more.size() & ~(size_t)3);
    append(b, more);
    size_t units = b.size() / 4;
    b[swapped ? 3 : 2] = (uint8_t)units;
    b[swapped ? 2 : 3] = (uint8_t)(units >> 8);
    return b;
}

void glxRequest(Input &in)
{
    Bytes p;
    put8(p, in.u8() % 4);  // GLX client index
    uint8_t flags = in.u8();
    flags = flags & 0x80 ? flags : flags & 0x01;  // mostly plain, sometimes cached or packed
    put8(p, flags);
    put16(p, in.u8());
    append(p, glxBody(in, glxSwapped(flags)));
    frame(100, p);
}

// The local server's answer to the oldest request that waits for one.
void deliver(Input &in)
{
    int serial = xio ? xsinkPendingSerial(xio) : -1;
    uint8_t how = in.u8();
    Bytes m(32, 0);
    Bytes fields = in.tail();
    for (size_t i = 0; i < fields.size() && 4 + i < 32; i++)
        m[4 + i] = fields[i];
    if (how & 1) {
        m[0] = 0;
        m[1] = (uint8_t)(how & 2 ? GLX_ERROR + (how >> 2) % 14 : (how >> 2) % 18);
        m[10] = GLX_MAJOR;
    } else {
        // Small replies, and from 2 KiB up to 64 KiB (compressed or not, the long message
        // form): the words' pattern repeats or not.
        m[0] = 1;
        size_t words = (how >> 1) % 24;
        if (how & 0x40)
            words = 512 + 64 * (size_t)in.u8();
        m.resize(32 + 4 * words);
        for (size_t i = 32; i < m.size(); i++)
            m[i] = (uint8_t)(how & 0x80 ? i * 7 + how : (i * 2654435761u) >> 13);
        m[4] = (uint8_t)words;
        m[5] = (uint8_t)(words >> 8);
        m[6] = m[7] = 0;
    }
    m[2] = (uint8_t)(serial < 0 ? in.u8() : serial);
    m[3] = (uint8_t)(serial < 0 ? 0 : serial >> 8);
    // The head bytes the local server leaves unused hold a marker the upstream tap looks for;
    // the request answered is written out first, so that the oracle has read it.
    if (xio) {
        xio->sio.flush(&xio->sio);
        xprivacy::mark(serial, m.data());
        xsinkDeliver(xio, m.data(), m.size());
    }
}

// One frame of a declared length of 2^10 to 2^26 bytes (up to 64 MiB), the opcode and the
// payload's fill from the input, arriving through the socket in pieces of 2^8 to 2^16 bytes.
void largeFrame(Input &in)
{
    int opcode = in.u8();
    size_t size = (size_t)1 << (10 + in.u8() % 17);
    size_t piece = (size_t)1 << (8 + in.u8() % 9);
    static uint8_t fill[65536];
    memset(fill, in.u8(), sizeof fill);
    uint8_t head[6] = {(uint8_t)opcode, 255, (uint8_t)size, (uint8_t)(size >> 8), (uint8_t)(size >> 16),
                       (uint8_t)(size >> 24)};
    lx_input_copied = lx_input_received = 0;
    if (!lx_session_feed_piece(head, sizeof head))
        return;
    for (size_t at = 0; at < size; at += piece)
        if (!lx_session_feed_piece(fill, size - at < piece ? size - at : piece))
            return;
}

void operation(Input &in)
{
    Bytes p;
    int kind = in.u8();
    if (kind == 255) {
        largeFrame(in);
        return;
    }
    kind %= 22;
    switch (kind) {
    case 0:  // CreateDrawable: the root or a pixmap
        putId(p, in);
        put8(p, in.u8() & 1);
        put16(p, 0);
        put16(p, 0);
        put16(p, 1 + in.u8() % 64);
        put16(p, 1 + in.u8() % 64);
        put8(p, depthOf(in.u8()));
        frame(1, p);
        break;
    case 1:  // CreateSubwindow
        putId(p, in);
        putId(p, in);
        put8(p, depthOf(in.u8()));
        put16(p, in.u8());
        put16(p, in.u8());
        put16(p, 1 + in.u8() % 64);
        put16(p, 1 + in.u8() % 64);
        put16(p, in.u8() % 3);
        put32(p, in.u8() % 6);
        append(p, in.tail());
        frame(72, p);
        break;
    case 2: {  // the destroy requests
        static const uint8_t ops[] = {2, 5, 85, 27, 63, 59, 60};
        int op = ops[in.u8() % sizeof ops];
        putId(p, in);
        frame(op, p);
        break;
    }
    case 3:  // CreateGC, no values
        putId(p, in);
        put8(p, depthOf(in.u8()));
        put32(p, 0);
        frame(3, p);
        break;
    case 4:  // ChangeGC: the font, or values from the input
        putId(p, in);
        if (in.u8() & 1) {
            put32(p, 1u << 14);
            putId(p, in);
        } else {
            uint32_t mask = (uint32_t)in.u8() | (uint32_t)in.u8() << 8 | (uint32_t)in.u8() << 16;
            put32(p, mask);
            append(p, in.tail());
        }
        frame(4, p);
        break;
    case 5: {  // CreateFont under one of a few names
        static const char *names[] = {"f0", "f1", "h0", "h1"};
        putId(p, in);
        put8(p, in.u8() % 2);
        put8(p, in.u8() % 2);
        put8(p, in.u8());
        const char *name = names[in.u8() % 4];
        p.insert(p.end(), name, name + strlen(name));
        frame(80, p);
        break;
    }
    case 6:  // AddFontInfo
    case 7:  // AddCharsInfo
        putId(p, in);
        append(p, in.tail());
        if (p.size() < 36 && (in.u8() & 1))
            p.resize(36);
        frame(kind == 6 ? 81 : 82, p);
        break;
    case 8:  // OpenFont by index position
        putId(p, in);
        put8(p, in.u8() % 2);
        put8(p, in.u8() % 2);
        put16(p, in.u8() % 6);
        frame(83, p);
        break;
    case 9: {  // DrawText
        putId(p, in);
        putId(p, in);
        put8(p, in.u8());
        put16(p, (uint32_t)(int16_t)(int8_t)in.u8());
        put16(p, (uint32_t)(int16_t)(int8_t)in.u8());
        append(p, in.tail());
        frame(84, p);
        break;
    }
    case 10: {  // CopyArea or CopyPlane
        int plane = in.u8() & 1;
        putId(p, in);
        putId(p, in);
        putId(p, in);
        for (int i = 0; i < 6; i++)
            put16(p, in.u8());
        if (plane)
            put32(p, 1u << (in.u8() % 32));
        frame(plane ? 23 : 22, p);
        break;
    }
    case 11:  // PolyFillRectangle
        putId(p, in);
        putId(p, in);
        append(p, in.tail());
        frame(14, p);
        break;
    case 12:  // FreeClientResource
        put8(p, in.u8() % 5);
        frame(91, p);
        break;
    case 13:  // ResetAll
        frame(18, p);
        break;
    case 14:
    case 15:
        glxRequest(in);
        break;
    case 16:
        deliver(in);
        break;
    case 17: {  // RENDER: a minor opcode, two ids, the rest from the input
        put8(p, in.u8() % 40);
        putId(p, in);
        putId(p, in);
        uint8_t fmt = in.u8();
        put32(p, fmt & 1 ? 0x18020888u : fmt & 2 ? 0x08018000u : (uint32_t)fmt << 8);
        append(p, in.tail());
        frame(120, p);
        break;
    }
    case 18:  // CreateGlyphCursor from two pixmaps
        putId(p, in);
        putId(p, in);
        putId(p, in);
        put32(p, 0xFFFFFF);
        put32(p, 0);
        put16(p, in.u8() % 16);
        put16(p, in.u8() % 16);
        frame(26, p);
        break;
    case 19:  // local ids run out, or come back
        if (xio && (in.u8() & 1))
            set_xid_range(0, xio->info->resource_id_base);
        else if (xio)
            set_xid_range(xio->info->resource_id_mask, xio->info->resource_id_base);
        break;
    case 20: {  // any request, its payload from the input
        int op = 1 + in.u8() % 127;
        frame(op, in.tail());
        break;
    }
    case 21:  // CreateARGBCursor or CreateAnimCursor
        putId(p, in);
        putId(p, in);
        append(p, in.tail());
        frame(in.u8() & 1 ? 78 : 76, p);
        break;
    }
}

void startSession(void)
{
    open_sink();
    if (xio) {
        // The sink lists no extensions: GLX and RENDER as a local server would give them.
        xio->ext = (XioExtension *)calloc(2, sizeof *xio->ext);
        if (xio->ext) {
            xio->ext[0].major = GLX_MAJOR;
            xio->ext[0].first_event = GLX_EVENT;
            xio->ext[0].first_error = GLX_ERROR;
            xio->ext[0].name = strdup("GLX");
            xio->ext[1].major = RENDER_MAJOR;
            xio->ext[1].name = strdup("RENDER");
            xio->n_ext = 2;
        }
        xdt.extensions |= XDT_EXT_GLX | XDT_EXT_RENDER;
        __glxRegister(xio, GLX_MAJOR, GLX_EVENT, GLX_ERROR);
        renderInstall();
        std::vector<uint8_t> rep = pictformats::reply();
        renderUseFormats(RENDER_MAJOR, rep.data(), rep.size());
    }
    fontInitFTLibrary();  // an abort of the last input ended it
    const char *dir = fuzz_scratch_dir("leanx-ops");
    if (dir && fontInitCache(dir))
        for (const char *host : {"h0", "h1"})
            qrnHashPut(fontIndex(), 0, host, (void *)(uintptr_t)FONT_HOST);
    pio = open_connection();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static int started;
    if (!started) {
        lx_session_init();
        setUnpackSwap(0);
        setPackSwap(0);
        started = 1;
    }
    ampBegin("leanx_ops_fuzz");
    startSession();
    Input in = {data, size};
    for (int i = 0; i < 4096 && in.left && pio; i++)
        operation(in);
    lx_session_flush();
    ampEnd();
    end_session();
    renderReset();
    if (fontIndex())
        qrnHashClean(fontIndex());
    fuzz_scratch_empty();
    return 0;
}
