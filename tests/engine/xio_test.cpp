// The engine's X11 client against a private Xvfb, with xcb as the independent reference.
#include "link/xio.h"
#include "foundation/pack.h"
#include "foundation/trace.h"
#include "harness/tmphome.h"
#include "harness/xserver.h"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace {

// One client stays connected so that the server never resets between tests.
harness::XServer &server24()
{
    // The first call connects the kept client and later calls reuse it. It is never disconnected,
    // so the shared server has a client from then on.
    harness::XServer &xs = harness::shared_xserver();
    static xcb_connection_t *keep = xcb_connect(xs.display_name().c_str(), nullptr);
    (void)keep;
    return xs;
}

// Text records of a trace file, joined.
std::string trace_texts(const std::string &path)
{
    // Records begin after the first 4 bytes of the file. Each has a 6-byte head, with the type at
    // offset 0 and the payload length as a CARD32 at offset 2, and then the payload itself.
    std::string f = harness::read_file(path), out;
    size_t i = 4;
    while (i + 6 <= f.size()) {
        int type = (unsigned char)f[i];
        uint32_t n = getCARD32((const uint8_t *)f.data() + i + 2);
        // A record whose payload would run past the end of the file stops the walk, so a cut tail
        // is ignored and not read out of bounds.
        if (i + 6 + n > f.size())
            break;
        if (type == TRX_TEXT)
            out += f.substr(i + 6, n);
        i += 6 + n;
    }
    return out;
}

// Sizes of the sent-request records of a trace file whose first byte is opcode.
std::vector<uint32_t> trace_sent(const std::string &path, int opcode)
{
    std::string f = harness::read_file(path);
    std::vector<uint32_t> out;
    size_t i = 4;
    while (i + 6 <= f.size()) {
        int type = (unsigned char)f[i];
        uint32_t n = getCARD32((const uint8_t *)f.data() + i + 2);
        if (i + 6 + n > f.size())
            break;
        // The opcode is the first payload byte, so n is tested first: an empty record has none to
        // look at.
        if (type == TRX_SENT && n > 0 && (unsigned char)f[i + 6] == opcode)
            out.push_back(n);
        i += 6 + n;
    }
    return out;
}

// The characters of dumpbin lines, joined (the dump shows them after the hex columns).
std::string dump_chars(const std::string &texts)
{
    // The text before the first newline is skipped, and so is a last line that no newline ends.
    // Each newline found closes one line and opens the next, which is why pos moves to end and not
    // past it.
    std::string out;
    size_t pos = 0;
    while ((pos = texts.find('\n', pos)) != std::string::npos) {
        size_t start = pos + 1;
        size_t end = texts.find('\n', start);
        if (end == std::string::npos)
            break;
        std::string line = texts.substr(start, end - start);
        // Characters start at column 60, eight of them up to column 67. Column 68 is the gap
        // before the second eight and is left out, so a phrase that crosses the gap or a line end
        // still comes out unbroken and can be searched for.
        if (line.size() > 6 + 54)
            for (size_t k = 6 + 54; k < line.size(); k++)
                if (k != 6 + 62)
                    out += line[k];
        pos = end;
    }
    return out;
}

// Builds one entry of an Xauthority file: the family, then address, display number, protocol name
// and data, each preceded by its length. Entries can be joined with + to make a file of several.
std::string auth_record(int family, const std::string &addr, const std::string &num, const std::string &name,
                        const std::string &data)
{
    std::string r;
    // These 16-bit values go high byte first, whatever byte order the X connection uses. Family
    // 256 with address "h" therefore starts 01 00, 00 01, 68.
    auto u16 = [&](size_t v) {
        r += (char)(v >> 8);
        r += (char)(v & 0xFF);
    };
    u16((size_t)family);
    for (const std::string *f : {&addr, &num, &name, &data}) {
        u16(f->size());
        r += *f;
    }
    return r;
}

// Turns pairs of hex digits into bytes. An odd digit at the end is dropped: "4a6" gives the single
// byte 0x4A.
std::string unhex(const std::string &hex)
{
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += (char)strtol(hex.substr(i, 2).c_str(), nullptr, 16);
    return out;
}

// Sets an environment variable for the length of a scope. The destructor puts the old value back,
// or unsets the variable if there was none, which is why had is kept apart from old: an empty
// value and a missing one must be restored differently.
struct EnvGuard {
    std::string name, old;
    bool had;
    EnvGuard(const char *n, const std::string &v) : name(n)
    {
        const char *o = getenv(n);
        had = o != nullptr;
        old = o ? o : "";
        setenv(n, v.c_str(), 1);
    }
    ~EnvGuard()
    {
        if (had)
            setenv(name.c_str(), old.c_str(), 1);
        else
            unsetenv(name.c_str());
    }
};

// GetInputFocus is opcode 43 and one unit long. The server handles the requests of one client in
// order, so once this is answered all requests sent earlier on the connection have been processed
// too. Many tests use it for that effect and not for the focus.
const unsigned char *round_trip_input_focus(XioRec *x)
{
    unsigned char req[4];
    putCARD16(putCARD8(putCARD8(req, 43), 0), 1);
    return xioRoundTrip(x, req, 4);
}

// Handles input until done() is true or 100 turns have passed. It does not report which of the two
// happened, so callers must check the recorded state afterwards. It only reads: queued requests
// have to be flushed before the call.
void pump_until(XioRec *x, bool (*done)(void))
{
    for (int i = 0; i < 100 && !done(); i++) {
        // Waits only if nothing is readable and the buffer holds less than the next message needs.
        // Waiting with a whole message already buffered could block, since the server may have
        // nothing more to send.
        if (!(x->sio.flags & SIO_READABLE) && x->sio.ilen < x->sio.needed)
            _sioWait(&x->sio);
        // One read can bring several messages, so the handlers are run until either of them
        // returns 0.
        while (x->sio.more_data(&x->sio) && x->sio.on_data(&x->sio)) {
        }
    }
}

}  // namespace

// For a TCP name the port is 6000 plus the display number, so host:2 becomes host:6002. An empty
// host or localhost leads to the local socket, a path is used as it is with its number taken from
// the end, and an empty name or a number that is no number is refused.
TEST(XioDisplay, NamesLeadToSockets)
{
    struct Case {
        const char *name;
        int ok;
        const char *address;
        int number, local;
    } cases[] = {
        {":0", 1, "/tmp/.X11-unix/X0", 0, 1},
        {":0.0", 1, "/tmp/.X11-unix/X0", 0, 1},
        {"localhost:1", 1, "/tmp/.X11-unix/X1", 1, 1},
        {"host:2", 1, "host:6002", 2, 0},
        {"host", 1, "host:6000", 0, 0},
        {"/tmp/sock/X7", 1, "/tmp/sock/X7", 7, 1},
        {"", 0, "", 0, 0},
        {"host:x", 0, "", 0, 0},
    };
    for (const Case &c : cases) {
        char addr[512];
        // Both start at -1, which no good case expects, so a result left unset shows up as a
        // mismatch.
        int number = -1, local = -1;
        int ok = _xioDisplayAddress(c.name, addr, sizeof addr, &number, &local);
        EXPECT_EQ(ok, c.ok) << c.name;
        if (!ok)
            continue;
        EXPECT_STREQ(addr, c.address) << c.name;
        EXPECT_EQ(number, c.number) << c.name;
        EXPECT_EQ(local, c.local) << c.name;
    }
}

// Setup and extensions equal what xcb reports, at three root depths.
TEST(XioSetup, MatchesXcbAtEachDepth)
{
    // Each depth gets a server of its own, which goes away with xs at the end of the turn. Both
    // connections to it are closed before that.
    for (int depth : {24, 16, 8}) {
        harness::XServer xs;
        harness::XServerOptions opt;
        opt.depth = depth;
        ASSERT_TRUE(xs.start(opt));
        XioRec *x = xioOpen("hostx", xs.display_name().c_str(), nullptr);
        ASSERT_NE(x, nullptr) << depth;
        xcb_connection_t *c = xcb_connect(xs.display_name().c_str(), nullptr);
        ASSERT_FALSE(xcb_connection_has_error(c));
        const xcb_setup_t *s = xcb_get_setup(c);
        const XioSetupInfo *i = x->info;
        EXPECT_EQ(std::string(i->vendor), std::string(xcb_setup_vendor(s), xcb_setup_vendor_length(s)));
        EXPECT_EQ(i->release, s->release_number);
        EXPECT_EQ(i->resource_id_mask, s->resource_id_mask);
        // The base is not compared with the one xcb got, because the server gives each client a
        // different range of ids. What must hold is that the base has no bits inside the mask.
        EXPECT_EQ(i->resource_id_base & ~i->resource_id_mask, i->resource_id_base);
        EXPECT_EQ(i->max_request_length, s->maximum_request_length);
        EXPECT_EQ(i->image_byte_order, s->image_byte_order);
        EXPECT_EQ(i->bitmap_scanline_pad, s->bitmap_format_scanline_pad);
        EXPECT_EQ(i->min_keycode, s->min_keycode);
        EXPECT_EQ(i->max_keycode, s->max_keycode);
        ASSERT_EQ(i->n_formats, xcb_setup_pixmap_formats_length(s));
        for (int k = 0; k < i->n_formats; k++) {
            const xcb_format_t *f = xcb_setup_pixmap_formats(s) + k;
            EXPECT_EQ(i->formats[k].depth, f->depth);
            EXPECT_EQ(i->formats[k].bits_per_pixel, f->bits_per_pixel);
            EXPECT_EQ(i->formats[k].scanline_pad, f->scanline_pad);
        }
        ASSERT_EQ(i->n_screens, xcb_setup_roots_length(s));
        const xcb_screen_t *scr = xcb_setup_roots_iterator(s).data;
        EXPECT_EQ(i->screens[0].root, scr->root);
        EXPECT_EQ(i->screens[0].root_depth, scr->root_depth);
        EXPECT_EQ(i->screens[0].root_depth, depth);
        EXPECT_EQ(i->screens[0].root_visual, scr->root_visual);
        EXPECT_EQ(i->screens[0].width, scr->width_in_pixels);
        EXPECT_EQ(i->screens[0].default_colormap, scr->default_colormap);
        // The client keeps its visuals in one flat table while xcb nests them under depths, so nv
        // runs on across the depths and d counts the depths themselves.
        int nv = 0, d = 0;
        for (xcb_depth_iterator_t di = xcb_screen_allowed_depths_iterator(scr); di.rem; xcb_depth_next(&di), d++) {
            ASSERT_LT(d, i->screens[0].n_depths);
            EXPECT_EQ(i->screens[0].depths[d].depth, di.data->depth);
            ASSERT_EQ(i->screens[0].depths[d].n_visuals, di.data->visuals_len);
            for (int k = 0; k < di.data->visuals_len; k++, nv++) {
                const xcb_visualtype_t *v = xcb_depth_visuals(di.data) + k;
                const XioVisual &fv = x->visuals[nv];
                EXPECT_EQ(fv.visual_id, v->visual_id);
                EXPECT_EQ(fv.klass, v->_class);
                EXPECT_EQ(fv.red_mask, v->red_mask);
                EXPECT_EQ(fv.green_mask, v->green_mask);
                EXPECT_EQ(fv.blue_mask, v->blue_mask);
                EXPECT_EQ(fv.depth, di.data->depth);
            }
        }
        EXPECT_EQ(d, i->screens[0].n_depths);
        // The checks in the loop only cover entries xcb has. Equal totals show that the client's
        // table holds no extra ones, such as duplicates or the visuals of another screen.
        EXPECT_EQ(nv, x->n_visuals);

        xioLoadExtentions(x);
        xcb_list_extensions_reply_t *le = xcb_list_extensions_reply(c, xcb_list_extensions(c), nullptr);
        ASSERT_NE(le, nullptr);
        int listed = 0;
        // Walks the server's own list, so each extension it names must be known to the client with
        // the same numbers, and its major opcode must lead back to its name.
        for (xcb_str_iterator_t si = xcb_list_extensions_names_iterator(le); si.rem; xcb_str_next(&si)) {
            std::string name(xcb_str_name(si.data), xcb_str_name_length(si.data));
            xcb_query_extension_reply_t *q = xcb_query_extension_reply(
                c, xcb_query_extension(c, (uint16_t)name.size(), name.c_str()), nullptr);
            const XioExtension *e = xioGetExtension(x, name.c_str());
            ASSERT_NE(e, nullptr) << name;
            EXPECT_EQ(e->major, q->major_opcode) << name;
            EXPECT_EQ(e->first_event, q->first_event) << name;
            EXPECT_EQ(e->first_error, q->first_error) << name;
            EXPECT_STREQ(xioReq(x, e->major), name.c_str());
            free(q);
            listed++;
        }
        // With every listed name found above, equal counts rule out entries the server never
        // listed.
        EXPECT_EQ(listed, x->n_ext);
        for (const char *must : {"BIG-REQUESTS", "SHAPE", "RENDER", "RANDR", "XKEYBOARD"})
            EXPECT_NE(xioGetExtension(x, must), nullptr) << must;
        EXPECT_EQ(xioGetExtension(x, "XFree86-VidModeExtension"), nullptr);
        free(le);

        // Colour offsets of the root depth.
        xioPrecalcOffsets(x, depth);
        if (depth == 24) {
            // With masks 0xFF0000, 0xFF00 and 0xFF in a little-endian 32-bit pixel, red is byte 2,
            // green byte 1 and blue byte 0. Byte 3 is the one no colour uses.
            const unsigned char want[4] = {2, 1, 0, 3};
            EXPECT_EQ(memcmp(x->offsets, want, 4), 0);
        } else if (depth == 16) {
            // Depth 16 has 5, 6 and 5 bits. The shift entries give the place in the pixel, and the
            // plain ones the low bits an 8-bit value loses. Red 255 becomes 255 >> 3 = 31, and 31
            // << 11 = 0xF800, the whole red mask.
            EXPECT_EQ(x->offsets[XIO_OFF_SHIFT + XIO_OFF_RED], 11);
            EXPECT_EQ(x->offsets[XIO_OFF_SHIFT + XIO_OFF_GREEN], 5);
            EXPECT_EQ(x->offsets[XIO_OFF_SHIFT + XIO_OFF_BLUE], 0);
            EXPECT_EQ(x->offsets[XIO_OFF_RED], 3);
            EXPECT_EQ(x->offsets[XIO_OFF_GREEN], 2);
            EXPECT_EQ(x->offsets[XIO_OFF_BLUE], 3);
        }
        xcb_disconnect(c);
        sioClose(&x->sio);
    }
}

// Each case writes an authority file, opens a connection under it, and for a refusal looks up the
// server's reason in the trace. Together the cases fix how an entry is chosen: the first usable
// one for the display decides, even if a later one would have worked.
TEST(XioAuth, CookieCases)
{
    harness::XServer &xs = server24();
    harness::TempDir dir;
    std::string n = std::to_string(xs.display());
    // The wrong cookie has the usual 16 bytes, so it is refused for its value and not for its
    // length.
    std::string good = unhex(xs.cookie_hex()), bad(16, 'x');
    const std::string mit = "MIT-MAGIC-COOKIE-1";
    // The wild case has two entries, one with an address and one without. An empty address alone
    // is reason to skip an entry, so the second is needed to show that family 0xFFFF is passed
    // over as well. The other display is n with a 9 added, which a comparison of the prefix alone
    // would accept.
    struct Case {
        const char *what;
        std::string file;
        bool ok;
        const char *reason;
    } cases[] = {
        {"right cookie", auth_record(256, "h", n, mit, good), true, nullptr},
        {"wrong cookie", auth_record(256, "h", n, mit, bad), false, "Invalid MIT-MAGIC-COOKIE-1"},
        {"wild only", auth_record(0xFFFF, "", n, mit, good) + auth_record(0xFFFF, "h", n, mit, good), false,
         "Authorization required"},
        {"other display", auth_record(256, "h", n + "9", mit, good), false, "Authorization required"},
        {"first of two wins", auth_record(256, "h", n, mit, good) + auth_record(256, "h", n, mit, bad), true, nullptr},
        {"first of two loses", auth_record(256, "h", n, mit, bad) + auth_record(256, "h", n, mit, good), false,
         "Invalid"},
        {"empty field skipped", auth_record(256, "", n, mit, bad) + auth_record(256, "h", n, mit, good), true, nullptr},
        {"no file", "", false, "Authorization required"},
    };
    for (const Case &c : cases) {
        // An empty file text stands for no entries at all. Pointing at /dev/null keeps the client
        // from using whatever authority file the environment named before.
        std::string path = c.file.empty() ? std::string("/dev/null") : dir.file("auth");
        if (!c.file.empty()) {
            ASSERT_TRUE(harness::write_file(path, c.file));
        }
        EnvGuard g("XAUTHORITY", path);
        std::string trace = dir.file("trace");
        // The trace name is the same for each case, so the old file is removed. Otherwise the
        // refusal text of an earlier case could satisfy this one.
        unlink(trace.c_str());
        _debugSink(trace.c_str());
        XioRec *x = xioOpen("hostx", xs.display_name().c_str(), nullptr);
        _debugSink(nullptr);
        EXPECT_EQ(x != nullptr, c.ok) << c.what;
        if (x)
            sioClose(&x->sio);
        if (c.reason) {
            // The heading is plain trace text, but the reason sent by the server appears only in
            // the hex dump below it, so it has to be put together by dump_chars before the search.
            std::string texts = trace_texts(trace);
            EXPECT_NE(texts.find("Xconnection failed"), std::string::npos) << c.what;
            EXPECT_NE(dump_chars(texts).find(c.reason), std::string::npos) << c.what << "\n" << texts;
        }
    }
    // The trace flags are global to the process and would carry over into later tests.
    __trace__ = 0;
}

// The server has no Unix socket here. The bare display name would normally lead to that socket and
// must end up on TCP instead, while the second name asks for TCP outright. Both must reach the
// same port.
TEST(XioOpen, LocalDisplayFallsBackToTcp)
{
    harness::XServer xs;
    harness::XServerOptions opt;
    opt.listen_tcp = true;
    opt.noreset = true;  // the second name connects right after the first client leaves
    opt.extra = {"-nolisten", "unix"};
    ASSERT_TRUE(xs.start(opt));
    for (std::string name : {xs.display_name(), "127.0.0.1" + xs.display_name()}) {
        XioRec *x = xioOpen("hostx", name.c_str(), nullptr);
        ASSERT_NE(x, nullptr) << name;
        EXPECT_GE(x->sio.peer_port, 1);
        // The port is held in network byte order, hence ntohs before comparing it with 6000 plus
        // the display number.
        EXPECT_EQ(ntohs(x->sio.peer_port), 6000 + xs.display());
        EXPECT_NE(round_trip_input_focus(x), nullptr);
        sioClose(&x->sio);
    }
}

namespace {

// Sequence numbers of the replies note_reply was given, with -1 for a packet that is not a reply.
// The tests pass no context pointer to their callbacks, so results are kept in globals, and each
// test must clear the ones it uses.
std::vector<int> g_seq;
void note_reply(const unsigned char *b, int len, void *)
{
    EXPECT_GE(len, 32);
    g_seq.push_back(b[0] == 1 ? getCARD16(b + 2) : -1);
}

// Number of X errors handed to count_error_data since a test last set it to 0. Tests that expect
// none check it after a round trip, when errors for all earlier requests have arrived.
int g_error_data;
int count_error_data(SioRec *, const unsigned char *, int len)
{
    EXPECT_EQ(len, 32);
    g_error_data++;
    return 1;
}

// The order in which note_async and note_property ran, which is all the deferral test compares.
std::vector<std::string> g_order;
void note_async(const unsigned char *, int, void *)
{
    g_order.push_back("reply");
}
void note_property(XioRec *, const unsigned char *ev)
{
    // The top bit of the event code marks an event made by SendEvent and is masked off. 28 is
    // PropertyNotify.
    EXPECT_EQ(ev[0] & 0x7F, 28);
    g_order.push_back("event");
}
bool order_done()
{
    return g_order.size() >= 2;
}

}  // namespace

// Follows a reply from registration to callback, then the two ways it can go otherwise: the
// generation has moved on, or the server answers with an error.
TEST(XioReplies, MatchingGenerationsAndErrors)
{
    XioRec *x = xioOpen("hostx", server24().display_name().c_str(), nullptr);
    ASSERT_NE(x, nullptr);
    x->sio.on_error_data = count_error_data;
    unsigned char req[4];
    putCARD16(putCARD8(putCARD8(req, 43), 0), 1);

    // Two requests, only the first registered: the callback sees the first reply only.
    g_seq.clear();
    // next_serial is the sequence number the next request will get. A registration ties the
    // callback to that number, so it must come directly before the send it is meant for.
    int first = x->next_serial;
    xioRegisterReply(x, note_reply, nullptr);
    xioSend(x, req, 4);
    xioSend(x, req, 4);
    ASSERT_NE(round_trip_input_focus(x), nullptr);
    EXPECT_EQ(g_seq, std::vector<int>{first});

    // A reply registered before a generation bump is dropped.
    g_seq.clear();
    xioRegisterReply(x, note_reply, nullptr);
    xioSend(x, req, 4);
    // The request is already on its way but its reply has not been handled, so the bump falls
    // between the two.
    x->generation++;
    ASSERT_NE(round_trip_input_focus(x), nullptr);
    EXPECT_TRUE(g_seq.empty());

    // An error answers the round trip and reaches the error slot once.
    g_error_data = 0;
    XioGeometryQuery gq = {};
    gq.drawable = 0x1fffffe;
    // No such drawable exists. The query function turns the error into a plain 0, while the raw
    // round trip below hands back the error packet itself.
    EXPECT_EQ(xioGetGeometry(x, &gq), 0);
    EXPECT_EQ(g_error_data, 1);
    unsigned char geo[8];
    putCARD32(putCARD16(putCARD8(putCARD8(geo, 14), 0), 2), 0x1fffffe);
    const unsigned char *e = xioRoundTrip(x, geo, 8);
    ASSERT_NE(e, nullptr);
    // The first byte of a server packet is 0 for an error, 1 for a reply, and the event code
    // otherwise. The second byte of an error is its code.
    EXPECT_EQ(e[0], 0);
    EXPECT_EQ(e[1], 9);  // BadDrawable
    EXPECT_EQ(g_error_data, 2);
    sioClose(&x->sio);
}

// A property change and a request with a reply are sent together, so the event comes first on the
// wire. A handler registered as not immediate must still run after the pending reply; an immediate
// one runs at once.
TEST(XioEvents, DeferredBehindPendingReplyUnlessImmediate)
{
    for (int immediate : {0, 1}) {
        XioRec *x = xioOpen("hostx", server24().display_name().c_str(), nullptr);
        ASSERT_NE(x, nullptr);
        uint32_t root = xioRoot(x, 0);
        // The atom is fetched here because doing it later would add a round trip of its own
        // between the two messages under test.
        uint32_t atom = xioInternAtom(x, "TVMXC_TEST_DEFER", 0);
        xioRegisterEvent(x, 28, note_property, immediate);
        // ChangeWindowAttributes, 4 units: the root, the mask bit 0x800 that says an event mask
        // follows, and the mask itself.
        unsigned char cwa[16];
        unsigned char *p = putCARD8(cwa, 2);
        p = putCARD16(putCARD8(p, 0), 4);
        p = putCARD32(putCARD32(putCARD32(p, root), 0x800), 0x400000);  // PropertyChange
        xioSend(x, cwa, 16);
        // Makes sure the event selection is in force and older input has been dealt with before
        // g_order is cleared.
        ASSERT_NE(round_trip_input_focus(x), nullptr);

        g_order.clear();
        // ChangeProperty in replace mode, 7 units: 24 bytes of fixed part and 4 of text. The
        // format byte is filled up to four bytes, which puts the item count at offset 20 and the
        // text at offset 24.
        unsigned char cp[28];
        p = putCARD8(cp, 18);
        p = putCARD16(putCARD8(p, 0), 7);
        p = putCARD32(putCARD32(putCARD32(p, root), atom), 31);  // type STRING
        p = putCARD8(p, 8);
        p = putPad(p, 1);
        p = putCARD32(p, 4);
        memcpy(p, "abcd", 4);
        xioSend(x, cp, 28);  // the server answers with a PropertyNotify first
        // Registered after the property change went out, so the callback belongs to the
        // GetInputFocus below. ChangeProperty has no reply, and a callback tied to it would have
        // nothing to wait for.
        xioRegisterReply(x, note_async, nullptr);
        unsigned char gif[4];
        putCARD16(putCARD8(putCARD8(gif, 43), 0), 1);
        xioSend(x, gif, 4);
        // pump_until only reads, so without the flush both requests could stay in the output queue
        // and nothing would come back.
        x->sio.flush(&x->sio);
        pump_until(x, order_done);
        std::vector<std::string> want = immediate ? std::vector<std::string>{"event", "reply"}
                                                  : std::vector<std::string>{"reply", "event"};
        EXPECT_EQ(g_order, want) << immediate;
        // The first event with a time (PropertyNotify, at offset 12) fixed the offset.
        EXPECT_TRUE(x->time_known);
        sioClose(&x->sio);
    }
}

namespace {
// Counts MapNotify events. note_map also looks at time_known while the event is being handled,
// before anything later could change it.
int g_maps;
void note_map(XioRec *x, const unsigned char *)
{
    g_maps++;
    EXPECT_FALSE(x->time_known);  // MapNotify carries no time
}
bool map_done()
{
    return g_maps > 0;
}
}  // namespace

// Byte 12 of a MapNotify is the override-redirect flag and not a time. Taking the server time from
// the same offset as in a PropertyNotify would give a meaningless clock offset, so time_known must
// stay false.
TEST(XioEvents, ServerTimeNotTakenFromMapNotify)
{
    XioRec *x = xioOpen("hostx", server24().display_name().c_str(), nullptr);
    ASSERT_NE(x, nullptr);
    uint32_t root = xioRoot(x, 0);
    // A client makes its own ids out of the base and bits inside the mask.
    uint32_t wid = x->info->resource_id_base | 1;
    // CreateWindow, 9 units or 36 bytes: 32 of fixed part and one value, the event mask. Depth 0
    // and visual 0 are copied from the parent, and class 1 is a window that can show output. The
    // buffer is larger than the request, so the length sent is taken from p.
    unsigned char cw[40];
    unsigned char *p = putCARD8(cw, 1);
    p = putCARD16(putCARD8(p, 0), 9);
    p = putCARD32(putCARD32(p, wid), root);
    p = putINT16(putINT16(p, 0), 0);
    p = putCARD16(putCARD16(putCARD16(p, 10), 10), 0);
    p = putCARD16(p, 1);
    p = putCARD32(putCARD32(p, 0), 0x800);
    p = putCARD32(p, 0x20000);  // StructureNotify
    xioSend(x, cw, (int)(p - cw));
    xioRegisterEvent(x, 19, note_map, 0);
    unsigned char mw[8];
    putCARD32(putCARD16(putCARD8(putCARD8(mw, 8), 0), 2), wid);
    xioSend(x, mw, 8);
    x->sio.flush(&x->sio);
    // Must be 0 before pumping, because map_done would otherwise be true at once and no input
    // would be read.
    g_maps = 0;
    pump_until(x, map_done);
    EXPECT_EQ(g_maps, 1);
    EXPECT_FALSE(x->time_known);
    sioClose(&x->sio);
}

// Covers two limits of 16 bits: the sequence number, which returns to its start after 65536
// requests, and the length field, which a request of more than 65535 units cannot use.
TEST(XioRequests, SerialWrapsAndBigRequests)
{
    harness::TempDir dir;
    XioRec *x = xioOpen("hostx", server24().display_name().c_str(), nullptr);
    ASSERT_NE(x, nullptr);
    int start = x->next_serial;
    unsigned char noop[4];
    putCARD16(putCARD8(putCARD8(noop, 127), 0), 1);
    // Sends exactly 65536 requests. When the serial stands at 65535, that request is sent inside
    // the if to see the next serial become 0, and i is raised for it. Starting from 5 this happens
    // at i = 65530. The inner break keeps the total right should that request be the last.
    for (int i = 0; i < 65536; i++) {
        if (x->next_serial == 65535) {
            xioSend(x, noop, 4);
            EXPECT_EQ(x->next_serial, 0);
            i++;
            if (i >= 65536)
                break;
        }
        xioSend(x, noop, 4);
    }
    EXPECT_EQ(x->next_serial, start);
    // Shows that replies are still matched after the wrap, when the same serials are in use for a
    // second time.
    const unsigned char *r = round_trip_input_focus(x);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r[0], 1);

    const XioExtension *big = xioGetExtension(x, "BIG-REQUESTS");
    ASSERT_NE(big, nullptr);
    // Minor opcode 0 of BIG-REQUESTS switches the long form on for this connection. Its reply
    // carries the new limit in units at offset 8, which the test itself puts in place of the one
    // from the setup.
    unsigned char be[4];
    putCARD16(putCARD8(putCARD8(be, (uint32_t)big->major), 0), 1);
    r = xioRoundTrip(x, be, 4);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(r[0], 1);
    x->info->max_request_length = getCARD32(r + 8);
    EXPECT_EQ(xioMaxRequestLength(x), 0x100000u);

    // A GC on the root, then a 70,000-unit PutImage in the long form.
    uint32_t gc = x->info->resource_id_base | 2;
    unsigned char cg[16];
    putCARD32(putCARD32(putCARD32(putCARD16(putCARD8(putCARD8(cg, 55), 0), 4), gc), xioRoot(x, 0)), 0);
    xioSend(x, cg, 16);
    // 23331 by 3 pixels of 4 bytes are 279972 bytes. With a head of 28 that makes 280000, or 70000
    // units. The head is 24 bytes in the normal form; the long form sets the 16-bit length to 0
    // and adds a 32-bit length after it.
    std::vector<unsigned char> img(70000 * 4, 0x55);
    unsigned char *p = putCARD8(img.data(), 72);
    p = putCARD16(putCARD8(p, 2), 0);
    p = putCARD32(p, 70000);
    p = putCARD32(putCARD32(p, xioRoot(x, 0)), gc);
    p = putCARD16(putCARD16(p, 23331), 3);
    p = putINT16(putINT16(p, 0), 0);
    p = putCARD8(putCARD8(p, 0), 24);
    putCARD16(p, 0);
    std::string trace = dir.file("trace");
    _debugSink(trace.c_str());
    __trace__ |= TRACE_X;
    g_error_data = 0;
    x->sio.on_error_data = count_error_data;
    EXPECT_EQ(xioSend(x, img.data(), (int)img.size()), (int)img.size());
    EXPECT_NE(round_trip_input_focus(x), nullptr);
    _debugSink(nullptr);
    __trace__ = 0;
    // A wrong length would make the server answer BadLength or misread the bytes that follow, so
    // the absence of errors after a round trip shows that it took the request as one.
    EXPECT_EQ(g_error_data, 0);
    // One record for the whole request, 279996 bytes long. That is 4 less than was sent, the size
    // of the extra length word.
    EXPECT_EQ(trace_sent(trace, 72), std::vector<uint32_t>{70000 * 4 - 4});
    sioClose(&x->sio);
}

namespace {

// ChangeProperty (Append, STRING, format 8) of the bytes, in place when in_place, else copied.
int append_property(XioRec *x, uint32_t window, uint32_t atom, const std::string &bytes, bool in_place)
{
    // 24 bytes of fixed part and the text rounded up to four: 7 bytes of text give 24 + 8 = 32.
    int size = 24 + (int)((bytes.size() + 3) & ~(size_t)3);
    std::vector<unsigned char> copy;
    // A null answer means the queue has no room to give, as for a request larger than the queue,
    // and the request is then built in a copy instead.
    unsigned char *req = in_place ? xioReserve(x, size) : nullptr;
    if (!req) {
        copy.resize((size_t)size);
        req = copy.data();
    }
    // Reserved room may hold old bytes. Clearing it zeroes the padding after the format and after
    // the text, which nothing below writes.
    memset(req, 0, (size_t)size);
    unsigned char *p = putCARD16(putCARD8(putCARD8(req, 18), 2), (uint32_t)size / 4);
    p = putCARD32(putCARD32(putCARD32(p, window), atom), 31);
    p = putCARD32(putCARD8(p, 8) + 3, (uint32_t)bytes.size());
    memcpy(p, bytes.data(), bytes.size());
    // copy stays empty only if the room was granted. Room from xioReserve must go through
    // xioCommit, and a copy through xioSend.
    return in_place && copy.empty() ? xioCommit(x, req, size) : xioSend(x, req, size);
}

}  // namespace

// Requests written in place and copied in, of sizes around and beyond the output queue,
// reach the server whole and in order, and a reply registration takes the right serial.
TEST(XioRequests, QueueKeepsOrderAcrossWrites)
{
    XioRec *x = xioOpen("hostx", server24().display_name().c_str(), nullptr);
    ASSERT_NE(x, nullptr);
    g_error_data = 0;
    x->sio.on_error_data = count_error_data;
    uint32_t root = xioRoot(x, 0);
    uint32_t atom = xioInternAtom(x, "TVMXC_QUEUE_ORDER", 0);
    // DeleteProperty, so that the appends start from nothing and the final value can be compared
    // as a whole.
    unsigned char del[12];
    putCARD32(putCARD32(putCARD16(putCARD8(putCARD8(del, 19), 0), 3), root), atom);
    xioSend(x, del, 12);
    std::string want;
    // 16360 bytes of text and the 24 of the fixed part make 16384. 16359 is padded to the same
    // size, and the neighbours lie on either side of it, so requests meet a queue that is empty,
    // partly filled or too small.
    const int sizes[] = {1, 7, 100, 3000, 16000, 16360, 20000, 5, 16359, 40000, 2};
    g_seq.clear();
    int registered = -1;
    for (int round = 0; round < 3; round++) {
        for (size_t i = 0; i < sizeof sizes / sizeof sizes[0]; i++) {
            std::string part((size_t)sizes[i], '\0');
            // The letters are shifted by the index and the round, so parts swapped, lost or sent
            // twice change the joined text.
            for (size_t k = 0; k < part.size(); k++)
                part[k] = (char)('a' + (k + i + (size_t)round) % 26);
            int size = 24 + ((sizes[i] + 3) & ~3);
            // The way of writing alternates along the list and flips from one round to the next,
            // so each size is sent both in place and as a copy.
            EXPECT_EQ(append_property(x, root, atom, part, (i + (size_t)round) % 2 == 0), size) << sizes[i];
            want += part;
            if (round == 1 && i == 4) {
                // A reply registered for a request written in place.
                registered = x->next_serial;
                // The registration comes before the reservation. Neither of the two counts a
                // serial, so the number noted above is still the one the committed request gets.
                xioRegisterReply(x, note_reply, nullptr);
                unsigned char *gif = xioReserve(x, 4);
                ASSERT_NE(gif, nullptr);
                putCARD16(putCARD8(putCARD8(gif, 43), 0), 1);
                EXPECT_EQ(xioCommit(x, gif, 4), 4);
            }
        }
    }
    // The server has now handled all of the appends. That matters because the value is read over
    // another connection, and there is no order between the requests of two clients.
    ASSERT_NE(round_trip_input_focus(x), nullptr);
    EXPECT_EQ(g_seq, std::vector<int>{registered});
    EXPECT_EQ(g_error_data, 0);
    xcb_connection_t *c = xcb_connect(server24().display_name().c_str(), nullptr);
    // The length asked for counts 4-byte units, so passing the number of bytes is more than enough
    // and the value comes back in one piece.
    xcb_get_property_reply_t *r =
        xcb_get_property_reply(c, xcb_get_property(c, 0, root, atom, 31, 0, (uint32_t)want.size()), nullptr);
    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(std::string((const char *)xcb_get_property_value(r), (size_t)xcb_get_property_value_length(r)) ==
                want);
    free(r);
    xcb_disconnect(c);
    sioClose(&x->sio);
}

// Room in the queue is refused where a request could not be written there, and a commit that
// does not end the room it was given sends nothing and counts no serial.
TEST(XioRequests, ReservationsRefused)
{
    XioRec *x = xioOpen("hostx", server24().display_name().c_str(), nullptr);
    ASSERT_NE(x, nullptr);
    g_error_data = 0;
    x->sio.on_error_data = count_error_data;
    EXPECT_EQ(xioReserve(x, XIO_QUEUE_SIZE + 4), nullptr);
    EXPECT_EQ(xioReserve(x, 0), nullptr);
    EXPECT_EQ(xioReserve(nullptr, 4), nullptr);
    // While locked_use is set the queue gives out no room. The flag is put back at once, since the
    // cases below need reservations to work.
    x->sio.locked_use = 1;
    EXPECT_EQ(xioReserve(x, 4), nullptr);
    x->sio.locked_use = 0;
    SioSendFn send = x->sio.send;
    // Room is given only while the connection's own send function is in place. With another one
    // the bytes in the queue would not go out through it. The saved pointer must be restored
    // before anything else is sent.
    x->sio.send = _sioSend;
    EXPECT_EQ(xioReserve(x, 4), nullptr);
    x->sio.send = send;

    unsigned char noop[8];
    putCARD16(putCARD8(putCARD8(noop, 127), 0), 1);
    // Each case breaks one condition of a commit: the size must not exceed the room, the length
    // field must agree with the size (8 bytes are 2 units, not 1), and the room must still be at
    // the end of the queue.
    struct Case {
        const char *what;
        int room, size, units;
        bool send_between;
    } cases[] = {
        {"bigger than the room", 4, 8, 2, false},
        {"length field disagrees", 8, 8, 1, false},
        {"another request between", 4, 4, 1, true},
    };
    for (const Case &k : cases) {
        unsigned char *q = xioReserve(x, k.room);
        ASSERT_NE(q, nullptr) << k.what;
        memset(q, 0, (size_t)k.room);
        putCARD16(putCARD8(putCARD8(q, 127), 0), (uint32_t)k.units);
        if (k.send_between)
            xioSend(x, noop, 4);
        // Read after the request in between, which counts a serial of its own. Only the refused
        // commit must leave the number alone.
        int serial = x->next_serial;
        EXPECT_EQ(xioCommit(x, q, k.size), -1) << k.what;
        EXPECT_EQ(x->next_serial, serial) << k.what;
    }
    EXPECT_EQ(xioCommit(x, nullptr, 4), -1);
    const unsigned char *r = round_trip_input_focus(x);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r[0], 1);
    // The server counts the requests it receives, so its number equals next_serial - 1 only if
    // nothing from the refused commits was sent. Adding 0xFFFF and masking is that subtraction
    // modulo 65536: a next serial of 0 gives 65535.
    EXPECT_EQ(getCARD16(r + 2), (x->next_serial + 0xFFFF) & 0xFFFF);
    EXPECT_EQ(g_error_data, 0);
    sioClose(&x->sio);
}

TEST(XioQueries, AtomsPropertiesGeometryPads)
{
    harness::XServer &xs = server24();
    XioRec *x = xioOpen("hostx", xs.display_name().c_str(), nullptr);
    ASSERT_NE(x, nullptr);
    int serial = x->next_serial;
    uint32_t a = xioInternAtom(x, "TVMXC_ATOM_ONCE", 0);
    EXPECT_NE(a, 0u);
    EXPECT_EQ(xioInternAtom(x, "TVMXC_ATOM_ONCE", 0), a);
    EXPECT_STREQ(xioAtomName(x, a), "TVMXC_ATOM_ONCE");
    // Three calls above cost one request: the repeated lookup and the way back from atom to name
    // are answered from the cache.
    EXPECT_EQ(x->next_serial, serial + 1);
    EXPECT_EQ(xioInternAtom(x, "TVMXC_NEVER_MADE_ATOM", 1), 0u);
    EXPECT_STREQ(xioAtomName(x, 1), "PRIMARY");

    // A batch answers as the same calls one by one would: the cached name and a repeat cost
    // no request, an empty name and a missing one with only-if-exists give 0.
    xcb_connection_t *ref = xcb_connect(xs.display_name().c_str(), nullptr);
    ASSERT_FALSE(xcb_connection_has_error(ref));
    const char *names[] = {"TVMXC_BATCH_A", "TVMXC_ATOM_ONCE", "", "TVMXC_BATCH_B", "TVMXC_BATCH_A", "WM_NAME"};
    uint32_t got[6];
    serial = x->next_serial;
    xioInternAtoms(x, names, 6, 0, got);
    // Of the six names only TVMXC_BATCH_A, TVMXC_BATCH_B and WM_NAME are asked for. One is cached,
    // one is empty, and the last is a repeat within the batch that shares the first answer.
    EXPECT_EQ(x->next_serial, serial + 3);
    EXPECT_EQ(got[1], a);
    EXPECT_EQ(got[2], 0u);
    EXPECT_EQ(got[4], got[0]);
    // WM_NAME is one of the predefined atoms, and its number is always 39.
    EXPECT_EQ(got[5], 39u);
    // The reference asks with only-if-exists, so it cannot create the atoms itself. Finding them
    // shows that the batch did.
    for (int i : {0, 3}) {
        xcb_intern_atom_reply_t *r =
            xcb_intern_atom_reply(ref, xcb_intern_atom(ref, 1, (uint16_t)strlen(names[i]), names[i]), nullptr);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(got[i], r->atom) << names[i];
        EXPECT_STREQ(xioAtomName(x, got[i]), names[i]);
        free(r);
    }
    xcb_disconnect(ref);
    const char *missing[] = {"TVMXC_NEVER_MADE_ATOM", "TVMXC_ATOM_ONCE"};
    xioInternAtoms(x, missing, 2, 1, got);
    EXPECT_EQ(got[0], 0u);
    EXPECT_EQ(got[1], a);

    ASSERT_EQ(harness::run_command({"xprop", "-root", "-f", "TVMXC_EMPTY", "8s", "-set", "TVMXC_EMPTY", ""}), 0);
    ASSERT_EQ(harness::run_command({"xprop", "-root", "-f", "TVMXC_THREE", "32c", "-set", "TVMXC_THREE", "1,2,3"}), 0);
    // The result and the type have to be read together. A missing property gives 1 with type 0,
    // one that exists but is empty gives 0 with its type set, and one with a value gives 1 with
    // the type, format and count filled in.
    struct Case {
        const char *name;
        int result;
        bool has_type;
        int format;
        uint32_t items;
    } cases[] = {
        {"TVMXC_MISSING_PROP", 1, false, 0, 0},
        {"TVMXC_EMPTY", 0, true, 8, 0},
        {"TVMXC_THREE", 1, true, 32, 3},
    };
    for (const Case &c : cases) {
        XioPropertyQuery q = {};
        q.window = xioRoot(x, 0);
        q.property = xioInternAtom(x, c.name, 0);
        EXPECT_EQ(xioGetProperty(x, &q), c.result) << c.name;
        EXPECT_EQ(q.type != 0, c.has_type) << c.name;
        if (c.result && c.has_type) {
            EXPECT_EQ(q.format, c.format);
            EXPECT_EQ(q.n_items, c.items);
            ASSERT_NE(q.value, nullptr);
            // The third 32-bit item starts at byte 8 of the value.
            EXPECT_EQ(getCARD32(q.value + 8), 3u);
        }
        // The value belongs to the caller. It may be null if there was none, which free accepts.
        free(q.value);
    }

    std::string out;
    ASSERT_EQ(harness::run_command({"xwininfo", "-root"}, &out), 0);
    XioGeometryQuery g = {};
    g.drawable = xioRoot(x, 0);
    ASSERT_EQ(xioGetGeometry(x, &g), 1);
    EXPECT_NE(out.find("Width: " + std::to_string(g.width)), std::string::npos) << out;
    EXPECT_NE(out.find("Height: " + std::to_string(g.height)), std::string::npos) << out;
    EXPECT_NE(out.find("Depth: " + std::to_string(g.depth)), std::string::npos) << out;
    EXPECT_EQ(g.root, g.drawable);

    XioTranslateQuery t = {};
    // With the same window as source and target the point must come back unchanged. The negative x
    // would come back as 65531 if the reply were read as unsigned.
    t.src = t.dst = xioRoot(x, 0);
    t.x = -5;
    t.y = 7;
    ASSERT_EQ(xioTranslateCoordinates(x, &t), 1);
    EXPECT_EQ(t.x, -5);
    EXPECT_EQ(t.y, 7);
    EXPECT_EQ(t.same_screen, 1);

    // Rows are rounded up to 32 bits. 33 pixels of depth 1 need 64 bits or 8 bytes, and 10 of
    // depth 8 need 80, rounded to 96 or 12 bytes. Depth 24 is stored in 32 bits per pixel, hence
    // 40. Depth 7 has no format and gives 0.
    struct Pad {
        int width, depth, bytes;
    } pads[] = {{10, 24, 40}, {10, 32, 40}, {10, 1, 4}, {33, 1, 8}, {10, 8, 12}, {10, 16, 20}, {10, 7, 0}};
    for (const Pad &p : pads)
        EXPECT_EQ(xioPixmapBytePad(x, p.width, p.depth), p.bytes) << p.width << "x" << p.depth;
    EXPECT_EQ(xioBitmapBytePad(x, 33), 8);
    EXPECT_EQ(xioDefaultDepth(x, 0), 24);
    // The server has one screen, so screen 1 gives 0 for depth and root alike and does not read
    // past the table.
    EXPECT_EQ(xioDefaultDepth(x, 1), 0);
    EXPECT_EQ(xioRoot(x, 1), 0u);
    EXPECT_TRUE(xioDepthAllowed(x, 0, 32));
    EXPECT_FALSE(xioDepthAllowed(x, 0, 7));
    // Visual class 4 is TrueColor. An unknown visual gives -1 below, because 0 is a class of its
    // own.
    uint32_t tc = xioVisual(x, 24, 4);
    EXPECT_NE(tc, 0u);
    EXPECT_EQ(xioVisualClass(x, tc), 4);
    EXPECT_EQ(xioVisualClass(x, 0xdead), -1);
    sioClose(&x->sio);
}

// ---- A server that misbehaves ------------------------------------------------

namespace {

// What fake_server does after reading the client's greeting. The first two spoil the setup, so no
// connection comes about. The other two send a good setup and then spoil the first reply.
enum Misbehave { TRUNCATED_SETUP, REFUSED, HUGE_REPLY, LONG_REPLY_THEN_CLOSE };

// A whole setup answer of 124 bytes: 8 of prefix, 32 of fixed part, 4 of vendor name, 8 for the
// format, 40 for the screen, 8 for the depth and 24 for the visual. The buffer starts zeroed, so
// padding is simply stepped over.
std::string minimal_setup()
{
    // One screen, one depth, one visual, one format.
    std::vector<uint8_t> d(8 + 32 + 4 + 8 + 40 + 8 + 24, 0);
    uint8_t *p = d.data();
    p = putCARD8(p, 1);
    p = putCARD8(p, 0);
    p = putCARD16(putCARD16(p, 11), 0);
    // The length field leaves out the 8-byte prefix and counts units: (124 - 8) / 4 = 29. If a
    // section is added, the vector's size and the counts further down must change with it.
    p = putCARD16(p, (uint32_t)(d.size() - 8) / 4);
    p = putCARD32(putCARD32(putCARD32(putCARD32(p, 1), 0x200000), 0x1FFFFF), 0);
    // The vendor name is 4 bytes long and needs no padding. A longer one would have to be padded
    // to a multiple of four.
    p = putCARD16(putCARD16(p, 4), 0xFFFF);
    p = putCARD8(putCARD8(p, 1), 1);
    // Both byte orders are 0, least significant first, followed by 32 bits of scanline unit and
    // pad.
    p = putCARD8(putCARD8(putCARD8(putCARD8(p, 0), 0), 32), 32);
    p = putCARD8(putCARD8(p, 8), 255);
    p += 4;
    memcpy(p, "fake", 4);
    p += 4;
    p = putCARD8(putCARD8(putCARD8(p, 24), 32), 32);
    p += 5;
    p = putCARD32(putCARD32(putCARD32(putCARD32(putCARD32(p, 0x100), 0x20), 0xFFFFFF), 0), 0);
    p = putCARD16(putCARD16(putCARD16(putCARD16(p, 64), 64), 10), 10);
    p = putCARD16(putCARD16(p, 1), 1);
    // The root visual has the same id as the only entry in the visual list at the end, as the
    // setup must be consistent in itself.
    p = putCARD32(p, 0x21);
    p = putCARD8(putCARD8(putCARD8(putCARD8(p, 0), 0), 24), 1);
    p = putCARD8(putCARD8(p, 24), 0);
    p = putCARD16(p, 1);
    p += 4;
    p = putCARD32(p, 0x21);
    p = putCARD8(putCARD8(p, 4), 8);
    p = putCARD16(p, 256);
    p = putCARD32(putCARD32(putCARD32(p, 0xFF0000), 0xFF00), 0xFF);
    return std::string((const char *)d.data(), d.size());
}

// Serves one client on the listening socket and returns, so the test can join the thread.
void fake_server(int ls, Misbehave how)
{
    int c = accept(ls, nullptr, nullptr);
    if (c < 0)
        return;
    char buf[256];
    // 12 bytes are the whole greeting of a client without authorization data, which is why the
    // tests point XAUTHORITY at /dev/null. With a cookie the greeting would be longer and its rest
    // would be taken for the first request.
    if (recv(c, buf, 12, MSG_WAITALL) != 12) {
        close(c);
        return;
    }
    std::string setup = minimal_setup();
    switch (how) {
    case TRUNCATED_SETUP:
        // The prefix announces 116 further bytes, but only 32 follow before the close.
        // MSG_NOSIGNAL makes a send to a client already gone fail with an error where SIGPIPE
        // would end the test process.
        send(c, setup.data(), 40, MSG_NOSIGNAL);
        break;
    case REFUSED: {
        // The text contains zero bytes, so its size is given. It holds status 0, reason length 7,
        // version 11.0, 2 units of data, and the reason padded to 8 bytes.
        std::string r("\0\x07\x0b\0\0\0\x02\0go away\0", 16);
        send(c, r.data(), r.size(), MSG_NOSIGNAL);
        break;
    }
    case HUGE_REPLY:
    case LONG_REPLY_THEN_CLOSE: {
        send(c, setup.data(), setup.size(), MSG_NOSIGNAL);
        recv(c, buf, 4, MSG_WAITALL);
        unsigned char rep[32] = {1};
        putCARD16(rep + 2, 1);
        // The lengths are in units. 0xFFFFFFF0 units overflow 32 bits when turned into bytes, and
        // 1 << 22 units are 16 MiB. Only 1000 bytes follow in either case.
        putCARD32(rep + 4, how == HUGE_REPLY ? 0xFFFFFFF0u : 1u << 22);
        send(c, rep, 32, MSG_NOSIGNAL);
        send(c, std::string(1000, 'z').data(), 1000, MSG_NOSIGNAL);
        break;
    }
    }
    usleep(20000);
    close(c);
}

// A client accepted, given the minimal setup, and read for its first `requests` bytes: its
// socket, or -1 (closed) when any step failed.
int accept_with_setup(int ls, size_t requests)
{
    int c = accept(ls, nullptr, nullptr);
    if (c < 0)
        return -1;
    // The requests are read into this buffer, so the count asked for must not exceed 256. The
    // callers pass 24 and 48.
    char buf[256];
    std::string setup = minimal_setup();
    if (recv(c, buf, 12, MSG_WAITALL) == 12 && send(c, setup.data(), setup.size(), MSG_NOSIGNAL) > 0 &&
        recv(c, buf, requests, MSG_WAITALL) == (ssize_t)requests)
        return c;
    close(c);
    return -1;
}

// Answers one GetProperty with the given format, item count and value words.
void property_server(int ls, int format, uint32_t items, uint32_t words)
{
    // A GetProperty request is 24 bytes long.
    int c = accept_with_setup(ls, 24);
    if (c >= 0) {
        char buf[1];
        // The value is filled with 0x41 and the 32-byte head cleared after that. words is the true
        // length of the value; items is only what the reply claims.
        std::vector<uint8_t> rep(32 + 4 * (size_t)words, 0x41);
        memset(rep.data(), 0, 32);
        rep[0] = 1;
        rep[1] = (uint8_t)format;
        putCARD16(rep.data() + 2, 1);
        putCARD32(rep.data() + 4, words);
        putCARD32(rep.data() + 8, 31);
        putCARD32(rep.data() + 16, items);
        send(c, rep.data(), rep.size(), MSG_NOSIGNAL);
        recv(c, buf, 1, 0);  // until the client closes
        close(c);
    }
}

// Reads the three InternAtom requests of a batch, answers the first (atom 300) and closes.
void cut_batch_server(int ls)
{
    // Three InternAtom requests, each 8 bytes and a name padded to 8 (A_ONE, B_TWO and C_THREE all
    // fit), make 48. Other names in the test would need another count here.
    int c = accept_with_setup(ls, 48);
    if (c < 0)
        return;
    unsigned char rep[32] = {1};
    putCARD16(rep + 2, 1);
    putCARD32(rep + 8, 300);
    send(c, rep, 32, MSG_NOSIGNAL);
    usleep(20000);
    close(c);
}

// How often the connection's error callback ran. The test expects exactly one call for a broken
// connection.
int g_broken;
void note_broken(SioRec *)
{
    g_broken++;
}

}  // namespace


// A listening local socket at path for a fake server; -1 when it cannot be made.
static int listenAt(const std::string &path)
{
    int ls = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un sun = {};
    sun.sun_family = AF_UNIX;
    snprintf(sun.sun_path, sizeof sun.sun_path, "%s", path.c_str());
    if (ls < 0 || bind(ls, (struct sockaddr *)&sun, sizeof sun) != 0 || listen(ls, 1) != 0) {
        if (ls >= 0)
            close(ls);
        return -1;
    }
    return ls;
}

TEST(XioBadPeer, CleanFailures)
{
    harness::TempDir dir;
    // opens says whether the setup is good enough for xioOpen to succeed. dump is text that must
    // appear in the traced refusal, null where there is none to look for.
    struct Case {
        Misbehave how;
        bool opens;
        const char *dump;
    } cases[] = {
        {TRUNCATED_SETUP, false, nullptr},
        {REFUSED, false, "go away"},
        {HUGE_REPLY, true, nullptr},
        {LONG_REPLY_THEN_CLOSE, true, nullptr},
    };
    int k = 0;
    for (const Case &c : cases) {
        std::string path = dir.file("X" + std::to_string(k++));
        int ls = listenAt(path);
        ASSERT_GE(ls, 0);
        // The socket is already listening, so the client can connect even if the thread has not
        // yet reached accept.
        std::thread peer(fake_server, ls, c.how);
        EnvGuard g("XAUTHORITY", "/dev/null");
        std::string trace = dir.file("trace");
        unlink(trace.c_str());
        _debugSink(trace.c_str());
        XioRec *x = xioOpen("hostx", path.c_str(), nullptr);
        EXPECT_EQ(x != nullptr, c.opens) << c.how;
        if (x) {
            EXPECT_STREQ(x->info->vendor, "fake");
            g_broken = 0;
            x->sio.on_error = note_broken;
            EXPECT_EQ(round_trip_input_focus(x), nullptr);
            EXPECT_TRUE(x->sio.flags & SIO_CLOSED);
            EXPECT_EQ(g_broken, 1);
            // The reply claims at least 16 MiB, so a buffer made from the length field would fail
            // this bound of 8 MiB.
            EXPECT_LT(x->sio.icap, 8 << 20);  // grown with the data, not the claim
            sioClose(&x->sio);
        }
        _debugSink(nullptr);
        if (c.dump) {
            EXPECT_NE(dump_chars(trace_texts(trace)).find(c.dump), std::string::npos);
        }
        // The thread uses ls in accept, so it is joined before the socket is closed.
        peer.join();
        close(ls);
    }
    __trace__ = 0;
}

// The item count of a property reply never exceeds what its value bytes hold.
TEST(XioBadPeer, PropertyCountBoundedByTheReply)
{
    harness::TempDir dir;
    // kept is the smaller of the claimed count and what the value can hold. Two words are 8 bytes:
    // 4 items of format 16, or 8 of format 8, while a claim of 5 stays 5. 0x40000000 items of 4
    // bytes come to 0 in 32-bit arithmetic, which a check by multiplication would let through.
    // Format 24 is not valid and keeps none.
    struct Case {
        int format;
        uint32_t items, words, kept;
    } cases[] = {
        {32, 3, 3, 3}, {32, 0x40000000, 2, 2}, {16, 1000, 2, 4}, {8, 0xFFFFFFFF, 2, 8}, {8, 5, 2, 5}, {24, 4, 2, 0},
    };
    int k = 0;
    for (const Case &c : cases) {
        std::string path = dir.file("P" + std::to_string(k++));
        int ls = listenAt(path);
        ASSERT_GE(ls, 0);
        std::thread peer(property_server, ls, c.format, c.items, c.words);
        EnvGuard g("XAUTHORITY", "/dev/null");
        XioRec *x = xioOpen("hostx", path.c_str(), nullptr);
        EXPECT_NE(x, nullptr);
        if (x) {
            XioPropertyQuery q = {};
            q.window = 0x100;
            q.property = 39;
            EXPECT_EQ(xioGetProperty(x, &q), 1) << c.format << " " << c.items;
            EXPECT_EQ(q.format, c.format);
            EXPECT_EQ(q.n_items, c.kept) << c.format << " " << c.items;
            ASSERT_NE(q.value, nullptr);
            // The last byte of the value is there even if the count was cut or is 0, so the bytes
            // kept follow the reply's length and not the item count.
            EXPECT_EQ(q.value[4 * c.words - 1], 0x41);
            free(q.value);
            sioClose(&x->sio);
        }
        peer.join();
        close(ls);
    }
}

// A batch whose connection breaks after its first reply: that one answered, the rest 0, and
// nothing of the batch left registered (later traffic finds no stale slot).
TEST(XioBadPeer, BatchCutAfterItsFirstReply)
{
    harness::TempDir dir;
    std::string path = dir.file("B");
    int ls = listenAt(path);
    ASSERT_GE(ls, 0);
    std::thread peer(cut_batch_server, ls);
    EnvGuard g("XAUTHORITY", "/dev/null");
    XioRec *x = xioOpen("hostx", path.c_str(), nullptr);
    // A fatal assertion would return with the thread still joinable, and destroying it in that
    // state ends the process, so a failure is only recorded here.
    EXPECT_NE(x, nullptr);
    if (x) {
        const char *names[] = {"A_ONE", "B_TWO", "C_THREE"};
        // Filled with 1 so that the zeros expected below must have been written by the batch.
        uint32_t got[3] = {1, 1, 1};
        xioInternAtoms(x, names, 3, 0, got);
        EXPECT_EQ(got[0], 300u);
        EXPECT_EQ(got[1], 0u);
        EXPECT_EQ(got[2], 0u);
        EXPECT_TRUE(x->sio.flags & SIO_CLOSED);
        // The name went unanswered and must not have been cached as 0 or left waiting. The call
        // returns 0 on the closed connection without hanging.
        EXPECT_EQ(xioInternAtom(x, "B_TWO", 0), 0u);
        EXPECT_EQ(xioInternAtom(x, "A_ONE", 0), 300u);  // cached
        sioClose(&x->sio);
    }
    peer.join();
    close(ls);
}
