// The one-request builders against a private Xvfb: every builder runs without an X error
// and its effect is read back through xcb, a client of its own.
#include "dix/atoms.h"
#include "dix/qrnreq.h"
#include "dix/resource.h"
#include "engine/engine.h"
#include "engine/testprocs.h"
#include "link/xio.h"
#include "foundation/pack.h"
#include "harness/bytes.h"
#include "harness/xserver.h"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

// Checks the request builders in two ways. The Builders tests send through the global connection
// xio to a running server and read the effect back over a second, plain xcb connection, while X
// errors arriving on xio are collected here. The BuilderWire test swaps xio for a connection whose
// writer stores the bytes, and compares them with the protocol's layout. Requests are queued, so a
// round trip or a flush has to come before a result is read from the other side.
std::vector<int> g_errorMajors;

// Byte 10 of an X error packet is the major opcode of the request that failed.
int countError(SioRec *, const unsigned char *bytes, int)
{
    g_errorMajors.push_back(bytes[10]);
    return 0;
}

// Asks the server for its larger limit and stores it in the connection's setup info, where it
// stays for the tests that run later. A failed assertion returns from this function alone, leaving
// the old limit in place while the caller carries on.
void enableBigRequests()
{
    const XioExtension *e = xioGetExtension(xio, "BIG-REQUESTS");
    ASSERT_NE(e, nullptr);
    uint8_t req[4];
    // Each put returns the next free position: opcode at 0, minor opcode 0 at 1, and at 2 the
    // length, 1 word for the 4 bytes.
    putCARD16(putCARD8(putCARD8(req, (uint32_t)e->major), 0), 1);
    const unsigned char *rep = xioRoundTrip(xio, req, 4);
    ASSERT_TRUE(rep && rep[0] == 1);
    xio->info->max_request_length = getCARD32(rep + 8);
}

// One pair of connections serves the whole suite. Between tests just the error list is cleared, so
// windows, used ids and a raised request limit carry over.
class Builders : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        testprocs::install();
        harness::XServer &xs = harness::shared_xserver();
        ASSERT_TRUE(xs.running());
        xio = xioOpen("hostx", xs.display_name().c_str(), nullptr);
        ASSERT_NE(xio, nullptr);
        // Hooked up before the requests that follow, so their errors are recorded as well.
        xio->sio.on_error_data = countError;
        xioLoadExtentions(xio);
        // Fake ids have to lie in the range the server granted this connection, so the range is
        // set before the counter is reset.
        set_xid_range(xio->info->resource_id_mask, xio->info->resource_id_base);
        reset_fake_id();
        initAtoms();
        c_ = xcb_connect(xs.display_name().c_str(), nullptr);
        ASSERT_FALSE(xcb_connection_has_error(c_));
        root_ = xioRoot(xio, 0);
    }
    static void TearDownTestSuite()
    {
        xcb_disconnect(c_);
        sioClose(&xio->sio);
        // Cleared so that nothing later reaches the closed record through the global.
        xio = nullptr;
    }
    void SetUp() override { g_errorMajors.clear(); }
    // Everything sent so far has been seen by the server, errors included.
    void sync() { qrnGetInputFocus(); }
    void expectNoErrors()
    {
        // The server handles one client's requests in order, so by the time the reply is here,
        // errors from earlier requests are too. The first element is read for the message just
        // when the check fails, that is when the list has one.
        sync();
        EXPECT_TRUE(g_errorMajors.empty()) << "first failing request " << g_errorMajors[0];
    }
    // Makes a 100 by 50 window at 10,20 with border 1. A parent of 0 means the root, the first
    // argument of 0 takes the next fake id, and an lxid of 0 leaves the window unmarked.
    uint32_t window(uint32_t parent = 0, uint32_t lxid = 0)
    {
        uint32_t bg = 0;
        return qrnCreateWindow(0, parent, lxid, 0, 10, 20, 100, 50, 1, 1, 0, 0x2, &bg);
    }
    // Synchronises first, because the read goes over another connection and the server promises no
    // order between clients. An absent property and an empty one both come back as an empty
    // string; without a reply, format is left as it was.
    std::string property(uint32_t w, uint32_t atom, uint8_t *format = nullptr)
    {
        sync();
        xcb_get_property_reply_t *r = xcb_get_property_reply(
            c_, xcb_get_property(c_, 0, w, atom, XCB_GET_PROPERTY_TYPE_ANY, 0, 0x100000), nullptr);
        std::string v;
        if (r) {
            v.assign((const char *)xcb_get_property_value(r),
                     (size_t)xcb_get_property_value_length(r));
            if (format)
                *format = r->format;
        }
        free(r);
        return v;
    }
    static xcb_connection_t *c_;
    static uint32_t root_;
};
xcb_connection_t *Builders::c_;
uint32_t Builders::root_;

TEST_F(Builders, CreateWindowTakesFakeIdsAndMarksLeanXWindows)
{
    // The first id after a reset is the base with 1 in the low bits.
    uint32_t expected = xio->info->resource_id_base | 1;
    reset_fake_id();
    uint32_t plain = window();
    EXPECT_EQ(plain, expected);
    uint32_t marked = window(0, 0x200007);
    uint32_t *tree = qrnQueryTree(plain);
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(tree[1], root_);
    free(tree);
    EXPECT_EQ(property(plain, AtomLxid), "");
    std::string v = property(marked, AtomLxid);
    ASSERT_EQ(v.size(), 4u);
    EXPECT_EQ(getCARD32((const uint8_t *)v.data()), 0x200007u);
    expectNoErrors();
}

TEST_F(Builders, ConfigureKeepsSevenMaskBits)
{
    uint32_t sibling = window();
    uint32_t w = window();
    // x, y, width, height, border, sibling, stack mode, then two values that must not go.
    uint32_t values[9] = {5, 6, 70, 30, 2, sibling, 0, 0xDEAD, 0xBEEF};
    // Mask 0x1FF has nine bits set, while the protocol defines seven, 0x7F. One value belongs to
    // each bit, so the last two must be dropped along with their bits.
    EXPECT_GT(qrnConfigureWindow(w, 0x1FF, values), 0);
    int x = 0, y = 0, width = 0, height = 0, border = 0;
    ASSERT_EQ(qrnGetGeometry(w, &x, &y, &width, &height, &border), 1);
    EXPECT_EQ(x, 5);
    EXPECT_EQ(y, 6);
    EXPECT_EQ(width, 70);
    EXPECT_EQ(height, 30);
    EXPECT_EQ(border, 2);
    qrnMoveWindow(w, 40, 41);
    qrnResizeWindow(w, 12, 13);
    ASSERT_EQ(qrnGetGeometry(w, &x, &y, &width, &height, nullptr), 1);
    // Packs two numbers into one check: 40 * 1000 + 41 is 40041.
    EXPECT_EQ(x * 1000 + y, 40041);
    EXPECT_EQ(width * 1000 + height, 12013);
    EXPECT_EQ(qrnGetGeometry(w, nullptr, nullptr, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(qrnGetGeometry(0x1FFFFF | xio->info->resource_id_base, nullptr, nullptr, nullptr,
                             nullptr, nullptr),
              0);
    // The id asked for just above was never created, so an error from that lookup is expected and
    // dropped here.
    g_errorMajors.clear();
    expectNoErrors();
}

TEST_F(Builders, PropertiesInBothLengthForms)
{
    uint32_t w = window();
    uint32_t atom = xAtom(85);
    uint16_t shorts[8] = {1, 2, 3, 4, 5, 6, 7, 0xFFFF};
    // The size is given in bytes, not items: 16 bytes make eight items of format 16.
    EXPECT_EQ(qrnChangeProperty(w, 0, atom, 6, 16, shorts, sizeof shorts), 1);
    uint8_t format = 0;
    std::string v = property(w, atom, &format);
    EXPECT_EQ(format, 16);
    ASSERT_EQ(v.size(), 16u);
    EXPECT_EQ(memcmp(v.data(), shorts, 16), 0);

    // 262,120 bytes need 65,536 words: refused until BIG-REQUESTS is enabled.
    std::string big(262120, '\0');
    for (size_t i = 0; i < big.size(); i++)
        big[i] = (char)(i * 7 + 3);
    // The 24 bytes of header bring the request to 262,144 bytes, or 65,536 words, one more than
    // the 16-bit length field can hold.
    EXPECT_EQ(qrnChangeProperty(w, 0, atom, 31, 8, big.data(), big.size()), 0);
    expectNoErrors();  // the link still works
    EXPECT_EQ(property(w, atom).size(), 16u);
    enableBigRequests();
    EXPECT_EQ(qrnChangeProperty(w, 0, atom, 31, 8, big.data(), big.size()), 1);
    EXPECT_EQ(property(w, atom), big);
    // Refused before anything is sent, as the check for errors that follows would otherwise catch
    // the server's complaint.
    EXPECT_EQ(qrnChangeProperty(w, 0, atom, 31, 12, big.data(), 4), 0);  // bad format
    expectNoErrors();
}

// Requests written in the output queue and in a buffer of their own (above the queue's size)
// arrive alike; a put past the announced size sends nothing, and the next request goes out.
TEST_F(Builders, InPlaceAndOwnBufferAlike)
{
    uint32_t w = window();
    uint32_t atom = xAtom(85);
    // With 24 bytes of header and padding to a multiple of four, 16,356 bytes make a request of
    // 16,380 and the sizes from 16,357 to 16,360 make 16,384, so the rows lie close to the change
    // from one path to the other.
    struct Case {
        size_t bytes;
        int format;
    } cases[] = {{1, 8},      {16357, 8},  {16358, 8},  {40000, 8},
                 {16356, 32}, {16360, 32}, {16356, 16}, {16358, 16}};
    for (const Case &c : cases) {
        std::string data(c.bytes, '\0');
        // The pattern depends on the size, so bytes left over from a row of another size would not
        // match. The two rows of 16,356 are told apart by their format.
        for (size_t i = 0; i < data.size(); i++)
            data[i] = (char)(i * 13 + c.bytes);
        EXPECT_EQ(qrnChangeProperty(w, 0, atom, 6, c.format, data.data(), data.size()), 1) << c.bytes;
        uint8_t format = 0;
        EXPECT_TRUE(property(w, atom, &format) == data) << c.bytes;
        EXPECT_EQ(format, c.format) << c.bytes;
    }

    int serial = xio->next_serial;
    XReq r;
    xreqBegin(&r, 8, 0, 8);  // MapWindow
    xreqCARD32(&r, w);
    // The announced 8 bytes are already used up by the 4-byte header and the window, so these two
    // more spoil the request.
    xreqCARD16(&r, 0);
    EXPECT_EQ(xreqSend(&r), -1);
    // The serial has to keep step with the server's own count of requests, so a request that was
    // not sent must not use one up.
    EXPECT_EQ(xio->next_serial, serial);
    EXPECT_EQ(qrnIsMapped(w), 0);
    xreqBegin(&r, 8, 0, 8);
    xreqCARD32(&r, w);
    EXPECT_EQ(xreqSend(&r), 8);
    EXPECT_NE(qrnIsMapped(w), 0);
    expectNoErrors();
}

// The bytes that reach the connection's writer, through the real output queue.
std::string g_wire;

// Returning n reports everything as written, so the queue keeps nothing back. One flush may arrive
// in several pieces, hence the append.
int catchWrite(void *, const void *bytes, int n)
{
    g_wire.append((const char *)bytes, (size_t)n);
    return n;
}

// A connection of its own in place of the engine's, with the largest request given.
struct Capture {
    // Filled in before the constructor's body runs, so the destructor can restore it even after an
    // early return.
    XioRec *saved = xio;
    XioRec *x = nullptr;
    XioSetupInfo info{};
    explicit Capture(uint32_t max)
    {
        x = xioOpen("capture", nullptr, nullptr);
        if (!x || _xioInit(x) != 1)
            return;
        x->sio.t_write = catchWrite;
        // The record was never connected, so the closed flag is taken off by hand for the queue to
        // treat it as open.
        x->sio.flags &= (uint8_t)~SIO_CLOSED;
        info.max_request_length = max;
        // Points into this object, so the destructor must detach it before the record is closed.
        x->info = &info;
        xio = x;
        g_wire.clear();
    }
    std::string take()
    {
        // The builders leave their bytes in the queue; without the flush the result could be
        // empty. The swap then leaves g_wire clear for the next call.
        x->sio.flush(&x->sio);
        std::string w;
        w.swap(g_wire);
        return w;
    }
    ~Capture()
    {
        xio = saved;
        if (x) {
            x->info = nullptr;
            free(x->priv);  // the record was never connected: its close leaves the queue
            x->priv = nullptr;
            sioClose(&x->sio);
        }
    }
};

// ChangeProperty (Replace, STRING, format 8) of data on window 0x400001, property 0x55, as
// the protocol writes it: the plain length, or 0 and the long length with its own word.
std::string propertyWire(const std::string &data, bool longForm)
{
    // Length in words with the data rounded up: 5 bytes count as 8, and (24 + 8) / 4 is 8.
    uint32_t units = (uint32_t)(24 + ((data.size() + 3) & ~(size_t)3)) / 4;
    std::string w;
    auto put = [&](uint32_t v, int n) {
        for (int i = 0; i < n; i++)
            w += (char)(v >> (8 * i));
    };
    put(18, 1);
    put(0, 1);
    if (longForm) {
        put(0, 2);
        // The long length counts its own extra word, so 262,120 bytes of data give 65,536 + 1.
        put(units + 1, 4);
    } else {
        put(units, 2);
    }
    put(0x400001, 4);
    put(0x55, 4);
    put(31, 4);
    // The format byte and its three unused bytes, written as one little-endian word.
    put(8, 4);
    put((uint32_t)data.size(), 4);
    w += data;
    // The outer remainder keeps data that already fills its last word from gaining four more
    // bytes: 5 bytes get 3, 8 bytes get 0.
    w.append((4 - data.size() % 4) % 4, '\0');
    return w;
}

std::string pattern(size_t n, int seed)
{
    std::string d(n, '\0');
    for (size_t i = 0; i < n; i++)
        d[i] = (char)(i * 31 + (size_t)seed);
    return d;
}

// Each kind of request the builder writes, byte for byte: in the queue, in the buffer beyond
// it (larger after smaller, smaller after larger), in the long form, and those refused.
TEST(BuilderWire, EachKindByteForByte)
{
    struct Case {
        const char *what;
        int (*build)(void);
        // What the builder returns differs by kind: the byte count for MapWindow and for xreqSend,
        // 1 for the others, and -1 for a spoilt request. Just its sign is used for the serial.
        int result;
        const char *wire;
    } cases[] = {
        {"MapWindow", [] { return qrnMapWindow(0x400005); }, 8, "0800020005004000"},
        {"PolyFillRectangle", [] { return qrnFillRect(0x400001, 0x400002, 1, 2, 3, 4); }, 1,
         "4600050001004000020040000100020003000400"},
        {"CopyArea", [] { return qrnCopyArea(0x400001, 0x400003, 0x400002, 5, 6, 7, 8, 9, 10); }, 1,
         "3e000700010040000300400002004000050006000700080009000a00"},
        {"CreateWindow with two values",
         [] {
             // Mask 0x802 has two bits set, so two values follow in the order of the bits, making
             // 8 + 2 = 10 words (0a00). The x of -3 is written as fdff.
             static const uint32_t v[2] = {0x11, 0x22};
             return (int)(qrnCreateWindow(0x400009, 0x400001, 0, 24, -3, 4, 100, 50, 1, 1, 0x21, 0x802, v) ==
                          0x400009);
         },
         1, "01180a000900400001004000fdff0400640032000100010021000000020800001100000022000000"},
        {"ChangeProperty padded",
         [] { return qrnChangeProperty(0x400001, 0, 0x55, 31, 8, "abcde", 5); }, 1,
         "1200080001004000550000001f00000008000000050000006162636465000000"},
        {"announced beyond the maximum, put within it",
         [] {
             XReq r;
             // Announces 65,536 words, over the limit of 65,535, but puts just 8 bytes. The
             // request still goes out, with the length taken from what was written: 2 words.
             xreqBegin(&r, 8, 0, 4 * (size_t)0x10000);
             xreqCARD32(&r, 0x400005);
             return xreqSend(&r);
         },
         8, "0800020005004000"},
        {"a put past the announced size",
         [] {
             XReq r;
             xreqBegin(&r, 8, 0, 8);
             xreqCARD32(&r, 0x400005);
             xreqCARD16(&r, 0);
             return xreqSend(&r);
         },
         -1, ""},
    };
    for (const Case &c : cases) {
        Capture cap(0xFFFF);  // no BIG-REQUESTS
        // Stops here if the capture could not be set up, since the builder would otherwise write
        // to the connection that was there before.
        ASSERT_EQ(xio, cap.x);
        int serial = xio->next_serial;
        EXPECT_EQ(c.build(), c.result) << c.what;
        std::string wire = cap.take();
        EXPECT_EQ(harness::Bytes(wire.begin(), wire.end()), harness::hex(c.wire)) << c.what;
        EXPECT_EQ(xio->next_serial, serial + (c.result > 0 ? 1 : 0)) << c.what;
    }

    // Beyond the queue: the kept buffer grows, is reused with older bytes in it, and one
    // grown past a megabyte is given back at the first smaller request after it.
    struct Big {
        size_t bytes;
        uint32_t max;
        int sent;  // 1, or 0 when too long for the connection
        // Goes by the request's own length, not by the limit: 20,000 bytes use the plain form even
        // when the connection allows 0x100000 words.
        bool longForm;
    } bigs[] = {
        {20000, 0xFFFF, 1, false},     {40000, 0xFFFF, 1, false},  {16400, 0xFFFF, 1, false},
        {30000, 0xFFFF, 1, false},     {262120, 0xFFFF, 0, false}, {262120, 0x100000, 1, true},
        {1500000, 0x100000, 1, true},  {20000, 0x100000, 1, false},
    };
    int seed = 0;
    // The order of the rows matters, because the kept buffer outlives each Capture: 16,400 has to
    // follow 40,000 to meet older bytes, and 20,000 has to follow 1,500,000 to see the large
    // buffer given back.
    for (const Big &b : bigs) {
        Capture cap(b.max);
        // A new seed for each row makes bytes left from an earlier one show up as a difference.
        std::string data = pattern(b.bytes, ++seed);
        int serial = xio->next_serial;
        EXPECT_EQ(qrnChangeProperty(0x400001, 0, 0x55, 31, 8, data.data(), data.size()), b.sent) << b.bytes;
        std::string wire = cap.take();
        EXPECT_TRUE(wire == (b.sent ? propertyWire(data, b.longForm) : std::string())) << b.bytes;
        EXPECT_EQ(xio->next_serial, serial + b.sent) << b.bytes;
        if (b.bytes > (1u << 20))
            EXPECT_GT(qrnKeptBytes(), (size_t)1 << 20);
        else
            EXPECT_LE(qrnKeptBytes(), (size_t)1 << 20) << b.bytes;
    }
}

TEST_F(Builders, LengthWriterRoundTrips)
{
    uint32_t rows[] = {1, 2, 0xFFFF, 0x10000, 0x3FFFFF};
    for (uint32_t units : rows) {
        // Room for either form: 2 bytes, or a zero in 2 bytes followed by 4 more.
        uint8_t buf[8];
        uint8_t *end = putReqlen(buf, units);
        const uint8_t *p = buf;
        uint32_t back = getxlen(&p);
        EXPECT_EQ(p, end);
        // 0xFFFF still fits the short form and reads back unchanged; 0x10000 takes the long form
        // and reads back as 0x10001, its extra word included.
        EXPECT_EQ(back, units > 0xFFFF ? units + 1 : units) << units;
    }
}

TEST_F(Builders, PixmapsAndGraphicsContexts)
{
    int depth = xioDefaultDepth(xio, 0);
    uint32_t pix = tvmFakeID(), pix2 = tvmFakeID(), gc = tvmFakeID(), gc2 = tvmFakeID();
    EXPECT_EQ(qrnCreatePixmap(pix, 8, 8, depth), 1);
    EXPECT_EQ(qrnCreatePixmap(pix2, 8, 8, depth), 1);
    uint32_t fg = 0x00123456;
    EXPECT_EQ(qrnCreateGC(gc, pix, 0x4, &fg), 1);  // foreground
    EXPECT_EQ(qrnCreateGC(gc2, pix, 0, nullptr), 1);
    EXPECT_EQ(qrnFillRect(pix, gc, 0, 0, 8, 8), 1);
    uint32_t other = 0x00ABCDEF;
    EXPECT_EQ(qrnChangeGC(gc2, 0x4, &other), 1);
    // Gives gc the second colour by way of gc2, so the fill of pix2 shows that both ChangeGC and
    // CopyGC worked. Its corner is then copied to (4, 4) of pix, where the first colour was.
    EXPECT_EQ(qrnCopyGC(gc2, gc, 0xFFFFFFFF), 1);
    EXPECT_EQ(qrnFillRect(pix2, gc, 0, 0, 8, 8), 1);
    EXPECT_EQ(qrnCopyArea(pix2, pix, gc, 0, 0, 4, 4, 4, 4), 1);
    sync();
    xcb_get_image_reply_t *img = xcb_get_image_reply(
        c_, xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, pix, 0, 0, 8, 8, 0xFFFFFFFF), nullptr);
    ASSERT_NE(img, nullptr);
    const uint8_t *px = xcb_get_image_data(img);
    EXPECT_EQ(getCARD32(px) & 0xFFFFFF, fg);                 // (0, 0): the first fill
    // Four bytes a pixel and eight pixels a row put (5, 5) at byte 180. The mask drops the top
    // byte, which holds no colour.
    EXPECT_EQ(getCARD32(px + 4 * (5 * 8 + 5)) & 0xFFFFFF, other);  // (5, 5): copied
    free(img);
    EXPECT_EQ(qrnFreeGC(gc), 1);
    EXPECT_EQ(qrnFreeGC(gc2), 1);
    EXPECT_EQ(qrnFreePixmap(pix), 1);
    EXPECT_EQ(qrnFreePixmap(pix2), 1);
    expectNoErrors();
}

TEST_F(Builders, TreeMappingAndRoundTrips)
{
    uint32_t top = window(), mid = window(0), leaf = 0;
    // Starts as a child of the root and is then moved under top, which gives the chain top, mid,
    // leaf.
    EXPECT_GT(qrnReparentWindow(mid, top, 3, 4), 0);
    leaf = window(mid);
    EXPECT_EQ(qrnIsMapped(top), 0);
    qrnMapWindow(top);
    qrnMapSubwindows(top);
    qrnMapSubwindows(mid);
    EXPECT_NE(qrnIsMapped(top), 0);
    EXPECT_NE(qrnIsMapped(leaf), 0);
    uint32_t *tree = qrnQueryTree(top);
    ASSERT_NE(tree, nullptr);
    // The list holds the root, the parent, then the children, and ends with 0; the caller frees
    // it.
    EXPECT_EQ(tree[0], root_);
    EXPECT_EQ(tree[1], root_);
    EXPECT_EQ(tree[2], mid);
    EXPECT_EQ(tree[3], 0u);
    free(tree);
    struct {
        // The ancestor directly below the root, which for top is itself; the root has none and
        // gives 0.
        uint32_t window, want;
    } tops[] = {{top, top}, {mid, top}, {leaf, top}, {root_, 0}};
    for (const auto &t : tops)
        EXPECT_EQ(qrnToplevel(t.window), t.want) << t.window;
    qrnUnmapSubwindows(mid);
    EXPECT_EQ(qrnIsMapped(leaf), 0);
    qrnUnmapWindow(top);
    EXPECT_EQ(qrnIsMapped(top), 0);

    EXPECT_GT(xSelectEvents(top, 0x400000), 0);
    sync();
    xcb_get_window_attributes_reply_t *a =
        xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, top), nullptr);
    ASSERT_NE(a, nullptr);
    // This field joins the selections of all clients, so the xcb connection can see what the
    // engine's connection selected.
    EXPECT_EQ(a->all_event_masks & 0x400000u, 0x400000u);
    free(a);

    xcb_set_input_focus(c_, XCB_INPUT_FOCUS_PARENT, root_, XCB_CURRENT_TIME);
    // Waits on the xcb connection, so the focus is set before the engine's connection asks for it.
    free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
    EXPECT_EQ(qrnGetInputFocus(), root_);
    EXPECT_GT(qrnDestroyWindow(top), 0);
    EXPECT_EQ(qrnQueryTree(top), nullptr);
    // Asking for the tree of the destroyed window was meant to fail, so its error is not counted.
    g_errorMajors.clear();
    expectNoErrors();
}

TEST_F(Builders, IconOfTheMainWindow)
{
    uint32_t target = window();
    // Without a main window there is nothing to copy, and the target must stay without the
    // property.
    xidMainWnd = 0;
    set_NET_WM_ICON_property(target);
    EXPECT_EQ(property(target, xAtom(85)), "");
    uint32_t main = xcb_generate_id(c_);
    xcb_create_window(c_, 0, main, root_, 0, 0, 10, 10, 0, 1, 0, 0, nullptr);
    uint32_t icon[6] = {2, 1, 0xFF112233, 0xFF445566, 7, 8};
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, main, xAtom(85), 6, 32, 6, icon);
    uint32_t hints[9] = {1, 1, 0, 0, 0, 0, 0, 0, 0};
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, main, 35, 35, 32, 9, hints);
    // The properties were written over the xcb connection; this round trip makes sure they exist
    // before the engine's connection reads them.
    free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
    xidMainWnd = main;
    set_NET_WM_ICON_property(target);
    // All six values must arrive, including the two after the 2 by 1 image, so the property is
    // copied whole.
    EXPECT_EQ(property(target, xAtom(85)), std::string((const char *)icon, sizeof icon));
    EXPECT_EQ(property(target, 35), std::string((const char *)hints, sizeof hints));
    EXPECT_EQ(property(target, xAtom(69)), "");  // absent on the main window
    // A global, set back so that it does not name this test's window afterwards.
    xidMainWnd = 0;
    expectNoErrors();
}

}  // namespace
