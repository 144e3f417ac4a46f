// LeanX dispatch and the session-control requests, with in-memory sinks in place of the
// proxy and the local display: each row gives the request bytes, the upstream bytes it must
// produce, the engine signals it must raise and the state it must leave.
#include "dix/leanx/dispatch.h"
#include "dix/leanx/draw.h"
#include "dix/leanx/session.h"
#include "dix/resource.h"
#include "link/bundle.h"
#include "engine/engine.h"
#include "engine/engine_queue.h"
#include "link/pio.h"
#include "dix/sessionconfig.h"
#include "engine/testprocs.h"
#include "link/xio.h"
#include "foundation/pack.h"
#include "foundation/trace.h"
#include "harness/tmphome.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// Feeds hand-made request bytes to lxDispatch and compares what leaves on the proxy link, what
// leaves on the X11 connection, the signals queued for the GUI and the global state. The fixture
// builds pio and xio without sockets and points their send functions at sinks that append to g_up
// and g_local. A test clears these strings before a dispatch whose output it compares, while
// signals stay queued until drainSignals takes them. Because the state is global, SetUp resets it
// for each test, but requests within one test build on each other.
std::string g_up;     // upstream bytes
std::string g_local;  // X11 requests

// Returning n reports the whole block as sent, so the caller has nothing left to retry.
int upSink(PioRec *, const void *bytes, int n)
{
    g_up.append((const char *)bytes, (size_t)n);
    return n;
}

int xSink(SioRec *, const void *bytes, int n)
{
    g_local.append((const char *)bytes, (size_t)n);
    return n;
}

// xSink stores the bytes at the moment they are sent, so a flush has nothing to move.
int xFlush(SioRec *)
{
    return 0;
}

// Stands for a round trip that fails; handlers that ask the server something must get by with a
// null reply.
const unsigned char *noReply(XioRec *, const void *, int)
{
    return nullptr;
}

// Two digits a byte with single spaces between, the form the rows are written in: bytes 0x80 and
// 0x06 give "80 06". The loop variable is unsigned, as a negative char would print as more than
// two digits and be cut.
std::string hex(const std::string &s)
{
    std::string out;
    char b[4];
    for (unsigned char c : s) {
        snprintf(b, sizeof b, "%02X ", c);
        out += b;
    }
    if (!out.empty())
        out.pop_back();
    return out;
}

// Empties the queue and returns the types in the order they were raised. With keep, the signals
// pass to the caller, who must free them; without it they are freed here.
std::vector<int> drainSignals(std::vector<EngineSignal *> *keep = nullptr)
{
    std::vector<int> types;
    while (EngineSignal *s = engine2gui_signal()) {
        types.push_back(s->type);
        if (keep)
            keep->push_back(s);
        else
            free(s);
    }
    return types;
}

// The request in a heap block of its exact size, so ASan sees any read past it.
void dispatch(const std::vector<uint8_t> &req)
{
    // malloc(0) may return null, so an empty request still gets one byte.
    uint8_t *copy = (uint8_t *)malloc(req.size() ? req.size() : 1);
    memcpy(copy, req.data(), req.size());
    lxDispatch(&pio->sio, copy, (int)req.size());
    free(copy);
}

// Builds the short form: opcode, length byte, body. frame(39, {1, 2, 3}) is 39 3 1 2 3. The body
// must stay below 255 bytes, because a length byte of 255 announces the long form with a 32-bit
// length.
std::vector<uint8_t> frame(int op, std::vector<uint8_t> body)
{
    std::vector<uint8_t> f;
    f.reserve(body.size() + 2);
    f.push_back((uint8_t)op);
    f.push_back((uint8_t)body.size());
    f.insert(f.end(), body.begin(), body.end());
    return f;
}

// The id pair is the first member, so a pointer to the object is also a pointer to its pair.
struct Obj {
    IdPairRec head;
};

// Enters a bare object in the resource table under a LeanX id and returns the local id that
// AddResource chose, which lx2x should give back for the same id and type.
uint32_t addObj(uint32_t id, uint32_t type)
{
    Obj *o = (Obj *)calloc(1, sizeof *o);
    o->head.id = id;
    o->head.local = AddResource(id, type, o);
    return o->head.local;
}

class Dispatch : public ::testing::Test {
protected:
    void SetUp() override
    {
        testprocs::install();
        VER_initVersion(XDESKSETserverVersion(), 13, 8, 9, 0);
        engine_queues_init();
        // Drops anything an earlier test left queued, as the tests compare the full list of
        // signals.
        drainSignals();
        setPackSwap(0);
        setUnpackSwap(0);
        pio = (PioRec *)calloc(1, sizeof *pio);
        pio->send = upSink;
        pio->sio.trace_channel = TRX_CHANNEL_LEANX;
        pio->sio.channel = 'p';
        xio = xioOpen("hostx", nullptr, nullptr);
        ASSERT_NE(xio, nullptr);
        ASSERT_EQ(_xioInit(xio), 1);
        xio->sio.send = xSink;
        xio->sio.flush = xFlush;
        xio->roundtrip = noReply;
        xio->sio.flags &= (uint8_t)~SIO_CLOSED;  // no socket: the sink is the peer
        memset(&xdt, 0, sizeof xdt);
        // 21 low bits are the object and the rest is the client: 0x200001 belongs to client 1 and
        // 0x400001 to client 2.
        RESOURCE_ID_MASK = 0x1FFFFF;
        CLIENTOFFSET = 21;
        set_xid_range(0x1FFFFF, 0x400000);
        init_mapper();
        g_up.clear();
        g_local.clear();
        // Refused requests show up nowhere but in the trace, so it goes to a file that traceText
        // can read.
        trace_ = dir_.file("trace");
        _debugSink(trace_.c_str());
        __trace__ = TRACE_ERROR;
    }
    void TearDown() override
    {
        // The trace is turned off before the rest is taken down, since its file lies in this
        // fixture's temporary directory.
        _debugSink(nullptr);
        __trace__ = 0;
        FreeAllResources();
        drainSignals();
        if (pio->priv && pio->priv_free)
            pio->priv_free(pio->priv);
        free(pio);
        pio = nullptr;
        // A record that never had a socket is torn down already: its close does not run.
        free(xio->priv);
        xio->priv = nullptr;
        sioClose(&xio->sio);
        xio = nullptr;
    }
    // Joins the text records of the trace file. After 4 bytes at the start, each record is a type
    // byte, another byte, a 32-bit length and the data, so 10 bytes of data take 16 in all.
    // Records of other types are skipped by their length.
    std::string traceText()
    {
        std::string f = harness::read_file(trace_), out;
        size_t i = 4;
        while (i + 6 <= f.size()) {
            uint32_t n = getCARD32((const uint8_t *)f.data() + i + 2);
            if (f[i] == TRX_TEXT)
                out += f.substr(i + 6, n);
            i += 6 + n;
        }
        return out;
    }
    harness::TempDir dir_;
    std::string trace_;
};

// One request and everything it may cause. The upstream bytes and the signals must match exactly,
// so an empty value means that nothing was sent or raised; check looks at the state and may be
// null.
struct Row {
    const char *name;
    std::vector<uint8_t> request;
    const char *upstream;  // hex
    std::vector<int> signals;
    std::function<void()> check;
};

TEST_F(Dispatch, SessionRequests)
{
    // The order of the rows matters, since xdt is not reset between them. "ChangeSetting 8" sets
    // the width to 0x0320 = 800; the short one after it carries 0x0321 = 801 but no height, and
    // must leave 800 in place. CalibrationEnd likewise follows the start that set _calibrating to
    // 1.
    const Row rows[] = {
        {"Ping", frame(39, {}), "80 06 01 00", {}, nullptr},
        {"Ping with a body", frame(39, {1, 2, 3}), "80 06 01 00", {}, nullptr},
        {"Quit", frame(50, {}), "", {SIG_QUIT},
         [] {
             EXPECT_TRUE(pio->sio.flags & SIO_CLOSED);
             EXPECT_TRUE(xio->sio.flags & SIO_CLOSED);
         }},
        {"Abort", frame(67, {9}), "", {SIG_QUIT}, [] { EXPECT_TRUE(pio->sio.flags & SIO_CLOSED); }},
        {"ReadyToSuspend", frame(56, {}), "80 26 02 00 02 00 00 00", {},
         [] {
             EXPECT_EQ(xdt.abort_reason, ABORT_SUSPENDED);
             EXPECT_TRUE(xdtFlags() & XDT_ABORTED);
         }},
        {"ChangeSetting 7/0", frame(55, {7, 0, 0}), "80 26 02 00 03 00 00 00", {},
         [] { EXPECT_FALSE(xdt.settings & XDT_CLIENT_RESET); }},
        {"ChangeSetting 20", frame(55, {20, 0x34, 0x12}), "80 26 02 00 14 00 34 12", {}, nullptr},
        {"ChangeSetting 1", frame(55, {1, 0x00, 0x04}), "", {}, [] { EXPECT_EQ(xdt.width, 1024); }},
        {"ChangeSetting 2", frame(55, {2, 0x00, 0x03}), "", {}, [] { EXPECT_EQ(xdt.height, 768); }},
        {"ChangeSetting 8", frame(55, {8, 0x20, 0x03, 0x58, 0x02}), "", {},
         [] { EXPECT_EQ(xdt.width * 10000 + xdt.height, 8000600); }},
        {"ChangeSetting 8 short", frame(55, {8, 0x21, 0x03}), "", {},
         [] { EXPECT_EQ(xdt.width, 800); }},
        {"ChangeSetting 10", frame(55, {10, 1, 0}), "", {}, [] { EXPECT_EQ(XDESKSETget()->RANDR, 1); }},
        {"ChangeSetting 3", frame(55, {3, 5, 0}), "", {}, [] { EXPECT_EQ(g_local, ""); }},
        {"ChangeSetting unknown", frame(55, {99, 5, 0}), "", {}, [] { EXPECT_EQ(g_local, ""); }},
        {"PrintFilesReady", frame(66, {}), "", {SIG_SERVER_FILES}, nullptr},
        {"AddXdmcpHost", frame(19, {'h', 'o', 's', 't'}), "", {SIG_XDMCP_HOSTS}, nullptr},
        {"AddXdmcpHost empty", frame(19, {}), "", {}, nullptr},
        {"CalibrationStart", frame(38, {}), "", {}, [] { EXPECT_EQ(_calibrating, 1); }},
        {"CalibrationEnd", frame(41, {}), "", {}, [] { EXPECT_EQ(_calibrating, 0); }},
        {"CalibrationSet", frame(40, {0, 0, 0, 0, 1}), "", {},
         [] {
             EXPECT_EQ(xdt.slow_link, 1);
             EXPECT_EQ(is_proxy_ready_to_auto_reconnect, 1);
         }},
        {"ErrorMessage code 1", frame(47, {0, 1, 'x'}), "", {}, nullptr},
        {"TokenNotify 2", frame(68, {2}), "", {SIG_TOKEN},
         [] { EXPECT_FALSE(xdtFlags() & XDT_INPUT); }},
        {"TokenNotify 0", frame(68, {0}), "", {SIG_TOKEN},
         [] { EXPECT_EQ(xdtFlags() & (XDT_INPUT | XDT_WARP_ALLOWED), XDT_INPUT | XDT_WARP_ALLOWED); }},
        {"NoOp", frame(69, {1, 2}), "", {}, nullptr},
        {"CopyRect", frame(71, {1, 2}), "", {}, nullptr},
        {"StartupPrompt", frame(54, {1, 1, 0, 0, 0, 0, 2, 0, 'o', 'k'}), "", {SIG_STARTUP_PROMPT}, nullptr},
        {"StartupPrompt field too long", frame(54, {1, 1, 0, 0, 0, 0, 9, 0, 'o', 'k'}), "", {}, nullptr},
        {"ConfirmJoin", frame(110, {2, 0, 'a', 'b', 'c'}), "", {SIG_JOIN_CONFIRM}, nullptr},
        {"ConfirmJoin count past the end", frame(110, {9, 0, 'a', 'b'}), "", {}, nullptr},
        {"XSelectionData", frame(70, {1, 0, 1, 'd'}), "", {}, nullptr},
        {"Bundle of the flag byte alone", frame(90, {0}), "", {}, nullptr},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        g_up.clear();
        g_local.clear();
        // Quit and Abort close the link and ReadyToSuspend marks the session aborted. Undoing that
        // here gives the next row an open link.
        pio->sio.flags = 0;
        xio->sio.flags &= (uint8_t)~SIO_CLOSED;
        xdtClearFlags(XDT_ABORTED);
        dispatch(r.request);
        EXPECT_EQ(hex(g_up), r.upstream);
        EXPECT_EQ(drainSignals(), r.signals);
        if (r.check)
            r.check();
    }
}

TEST_F(Dispatch, SignalContents)
{
    // The kept signals are in the order of the six requests, so s[i] belongs to the i-th dispatch.
    std::vector<EngineSignal *> s;
    dispatch(frame(67, {7}));
    dispatch(frame(47, {1, 2, 'n', 'o'}));
    dispatch(frame(47, {0, 248, 'b', 'y', 'e'}));
    dispatch(frame(47, {4, 0, 'h', 'i'}));
    dispatch(frame(68, {9}));
    dispatch(frame(110, {1, 0, 'u', 'h', 'o', 's', 't'}));
    ASSERT_EQ(drainSignals(&s), (std::vector<int>{SIG_QUIT, SIG_MESSAGE, SIG_MESSAGE, SIG_MESSAGE,
                                                  SIG_TOKEN, SIG_JOIN_CONFIRM}));
    EXPECT_EQ(s[0]->word[0], (uintptr_t)ABORT_LOCAL);  // whatever the proxy's reason
    // Code 2: no text, level 5 (bit 0 of the flags).
    EXPECT_EQ(s[1]->word[0], 2u);
    EXPECT_EQ(s[1]->word[1], 5u);
    EXPECT_EQ(s[1]->word[2], 0u);
    // Code 248 passes its text, level 3, and marks the session ended by the server.
    EXPECT_EQ(s[2]->word[1], 3u);
    EXPECT_STREQ((const char *)s[2]->word[2], "bye");
    EXPECT_EQ(connection_terminated(), 1);
    // Flags 4 and code 0: the text is passed on at level 2.
    EXPECT_EQ(s[3]->word[1], 2u);
    EXPECT_STREQ((const char *)s[3]->word[2], "hi");
    // An unknown token state changes nothing but still reaches the GUI.
    EXPECT_EQ(s[4]->word[0], 9u);
    // The body starts with a 16-bit count of 1, which splits "uhost" after one character into "u"
    // and "host".
    EXPECT_STREQ((const char *)s[5]->word[0], "u");
    EXPECT_STREQ((const char *)s[5]->word[1], "host");
    // Freed at the end because the strings compared above are reached through the signals.
    for (EngineSignal *e : s)
        free(e);
}

// A startup prompt's password (enciphered, its third field): the trace of the request holds
// stars in its place; the other fields stay as sent.
TEST_F(Dispatch, StartupPromptPasswordIsStarredInTheTrace)
{
    // The fixture traces errors alone; requests are written to the trace only with TRACE_LEANX
    // added.
    unsigned int saved = __trace__;
    __trace__ |= TRACE_LEANX;
    const std::string secret = "ENCPW-SECRET-55";
    std::vector<uint8_t> body = {0, 1, 1, 1, 1};
    // The body's layout depends on the server version: where this holds, one more byte precedes
    // the string fields.
    if (XDESKSETserverSupportsWinVar())
        body.push_back(0);  // no environment field
    // Each string is a 16-bit length, low byte first, and its characters: 4 0 for "host", 15 0 for
    // the password.
    body.insert(body.end(), {4, 0, 'h', 'o', 's', 't', 5, 0, 'a', 'l', 'i', 'c', 'e', (uint8_t)secret.size(), 0});
    body.insert(body.end(), secret.begin(), secret.end());
    body.insert(body.end(), {2, 0, 'l', 's'});
    dispatch(frame(54, body));
    __trace__ = saved;
    EXPECT_EQ(drainSignals(), (std::vector<int>{SIG_STARTUP_PROMPT}));
    // Searches the raw file and not traceText, which would leave out records that are not text.
    std::string f = harness::read_file(trace_);
    EXPECT_EQ(f.find(secret), std::string::npos);
    // A run of 15 stars, as long as the password. Finding "alice" as well proves that the request
    // was traced at all, without which the missing password would mean nothing.
    EXPECT_NE(f.find(std::string(secret.size(), '*')), std::string::npos);
    EXPECT_NE(f.find("alice"), std::string::npos);
}

TEST_F(Dispatch, DisplayModeAndRootEvents)
{
    // Value -> mode, then the one ChangeWindowAttributes on the local root with the union mask.
    struct {
        // The value in the request is one less than the mode it selects.
        uint8_t value;
        int mode;
        uint32_t mask;
    } rows[] = {{0, 1, 0x200000}, {1, 2, 0}, {2, 3, 0x200000}};
    for (const auto &r : rows) {
        g_local.clear();
        dispatch(frame(55, {6, r.value, 0}));
        EXPECT_EQ(xdt.display_mode, r.mode);
        // 16 bytes are exactly one ChangeWindowAttributes with one value: a 4-byte head with
        // opcode 2, the window, the value mask at 8 and the value at 12. 0x800 is the bit for the
        // event mask.
        ASSERT_EQ(g_local.size(), 16u);
        const uint8_t *q = (const uint8_t *)g_local.data();
        EXPECT_EQ(q[0], 2);
        EXPECT_EQ(getCARD32(q + 8), 0x800u);
        EXPECT_EQ(getCARD32(q + 12), r.mask);
    }
    g_local.clear();
    dispatch(frame(55, {6, 3, 0}));  // no such mode: nothing changes
    // The 3 is the mode that the last row left, not the refused value.
    EXPECT_EQ(xdt.display_mode, 3);
    EXPECT_EQ(g_local, "");
    EXPECT_NE(traceText().find("ChangeSetting(55)=BadValue"), std::string::npos);
    EXPECT_EQ(lxRootEventMask(0), 0x4Cu);
    // SIG_SINGLE_WINDOW only while the client reset runs.
    xdt.settings |= XDT_CLIENT_RESET;
    dispatch(frame(55, {6, 1, 0}));
    std::vector<EngineSignal *> s;
    // A list with just one signal also shows that the mode changes above, made without the client
    // reset, raised none.
    ASSERT_EQ(drainSignals(&s), std::vector<int>{SIG_SINGLE_WINDOW});
    EXPECT_EQ(s[0]->word[0], 1u);
    free(s[0]);
}

TEST_F(Dispatch, ResourceRequests)
{
    // Two objects of client 0, then one of client 1 and one of client 2, so that each request
    // below can be seen to free some and spare others.
    uint32_t rootLocal = addObj(0x000001, RT_WINDOW);
    addObj(0x000002, RT_GC);
    addObj(0x200001, RT_PIXMAP);
    addObj(0x400001, RT_PIXMAP);
    dispatch(frame(91, {2}));  // FreeClientResource
    EXPECT_EQ(lx2x(RT_PIXMAP, 0x400001), 0u);
    EXPECT_NE(lx2x(RT_PIXMAP, 0x200001), 0u);
    // Cleared so that XDT_CLIENT_RESET, checked below, can come only from this request.
    xdt.settings = 0;
    dispatch(frame(55, {7, 1, 0}));  // every client but 0, and every GC
    EXPECT_EQ(lx2x(RT_PIXMAP, 0x200001), 0u);
    EXPECT_EQ(lx2x(RT_GC, 0x000002), 0u);
    EXPECT_EQ(lx2x(RT_WINDOW, 0x000001), rootLocal);
    EXPECT_TRUE(xdt.settings & XDT_CLIENT_RESET);
    int generation = xio->generation;
    // The flags are put in the opposite of the state ResetAll must leave, so a handler that does
    // not touch them fails the test.
    xdtClearFlags(XDT_INPUT | XDT_WARP_ALLOWED);
    xdtSetFlags(XDT_WARP_PENDING);
    dispatch(frame(18, {}));  // ResetAll
    EXPECT_EQ(drainSignals(), std::vector<int>{SIG_RESET_ALL});
    EXPECT_EQ(lx2x(RT_WINDOW, 0x000001), 0u);
    EXPECT_EQ(xio->generation, generation + 1);
    EXPECT_EQ(xdtFlags() & (XDT_INPUT | XDT_WARP_ALLOWED | XDT_WARP_PENDING),
              XDT_INPUT | XDT_WARP_ALLOWED);
}

// Drawing requests from a proxy of either byte order become the same X11 requests: ids
// translated, 16-bit fields in the client's order, FillPolygon's shape in its own byte.
TEST_F(Dispatch, DrawingInBothByteOrders)
{
    uint32_t pix = addObj(0x200001, RT_PIXMAP), src = addObj(0x200003, RT_PIXMAP);
    uint32_t gc = addObj(0x200002, RT_GC);
    // Packs the low bytes of each value, least significant first. le({70, 0}, 1) + le({5}, 2) is
    // an X11 request head: opcode, a zero byte and the length in 4-byte units, here 12 bytes plus
    // four 16-bit fields, 20 / 4 = 5.
    auto le = [](std::initializer_list<uint32_t> words, int bytes) {
        std::string b;
        for (uint32_t w : words)
            for (int i = 0; i < bytes; i++)
                b += (char)(w >> (8 * i));
        return b;
    };
    struct Case {
        const char *what;
        int op;
        std::vector<uint32_t> ids, shorts;  // the LeanX body: ids, then an optional byte, then 16-bit fields
        // Sent as one byte between the ids and the 16-bit fields. In the X11 request the 4-byte
        // value 2 gives that shape byte followed by three zeros.
        int shape;                          // -1: none
        std::string x11;
    } cases[] = {
        {"PolyFillRectangle", 14, {0x200001, 0x200002}, {1, 2, 3, 4}, -1,
         le({70, 0}, 1) + le({5}, 2) + le({pix, gc}, 4) + le({1, 2, 3, 4}, 2)},
        {"PolyLine", 11, {0x200001, 0x200002}, {0, 0, 5, 0xFFFB}, -1,
         le({65, 0}, 1) + le({5}, 2) + le({pix, gc}, 4) + le({0, 0, 5, 0xFFFB}, 2)},
        {"FillPoly", 17, {0x200001, 0x200002}, {1, 2, 3, 4, 0, 5}, 2,
         le({69, 0}, 1) + le({7}, 2) + le({pix, gc, 2}, 4) + le({1, 2, 3, 4, 0, 5}, 2)},
        {"CopyArea", 22, {0x200003, 0x200001, 0x200002}, {0, 1, 10, 20, 32, 0x102}, -1,
         le({62, 0}, 1) + le({7}, 2) + le({src, pix, gc}, 4) + le({0, 1, 10, 20, 32, 0x102}, 2)},
    };
    // The second pass writes the same fields with the most significant byte first, so 0x200001
    // becomes 00 20 00 01. The expected X11 bytes stay the same, as the order used towards the
    // server does not follow the proxy's.
    for (int swap = 0; swap < 2; swap++) {
        setUnpackSwap(swap);
        for (const Case &c : cases) {
            std::vector<uint8_t> body;
            for (uint32_t id : c.ids)
                for (int i = 0; i < 4; i++)
                    body.push_back((uint8_t)(id >> (swap ? 24 - 8 * i : 8 * i)));
            if (c.shape >= 0)
                body.push_back((uint8_t)c.shape);
            for (uint32_t v : c.shorts)
                for (int i = 0; i < 2; i++)
                    body.push_back((uint8_t)(v >> (swap ? 8 - 8 * i : 8 * i)));
            g_local.clear();
            dispatch(frame(c.op, body));
            xio->sio.flush(&xio->sio);
            EXPECT_EQ(hex(g_local), hex(c.x11)) << c.what << (swap ? ", most significant byte first" : "");
        }
    }
    setUnpackSwap(0);

    // Rectangles past the largest plain request (no BIG-REQUESTS here): refused, nothing sent.
    for (size_t rects : {(size_t)32766, (size_t)32767}) {
        std::vector<uint8_t> body(8 + 8 * rects, 0);
        putCARD32(putCARD32(body.data(), 0x200001), 0x200002);
        g_local.clear();
        int serial = xio->next_serial;
        // The length field of a plain request has 16 bits and counts 4-byte units, 262140 bytes at
        // most. 32766 rectangles take 12 + 8 * 32766 = 262140 and just fit; one more makes 262148.
        int fits = 12 + 8 * rects <= 4 * 0xFFFF;
        // Called directly, since a body this large does not fit the one-byte length that frame
        // writes.
        EXPECT_EQ(lxPolyFillRect(body.data(), (int)body.size()), fits ? 0 : LX_BAD_LENGTH) << rects;
        xio->sio.flush(&xio->sio);
        EXPECT_EQ(g_local.size(), fits ? 12 + 8 * rects : 0) << rects;
        // fits is 1 or 0 and so also the number of requests sent: a refused one must not use up a
        // serial, or later serials would no longer match the server's count.
        EXPECT_EQ(xio->next_serial, serial + fits) << rects;
    }
}

TEST_F(Dispatch, FramesAndRefusals)
{
    // Long form: the handler gets the payload from byte 6.
    dispatch({55, 255, 3, 0, 0, 0, 20, 7, 0});
    EXPECT_EQ(hex(g_up), "80 26 02 00 14 00 07 00");
    // Every handled opcode one byte short of its fixed part: refused, traced, never run.
    int refused = 0;
    for (int op = 1; op < LX_OPCODES; op++) {
        const LxSlot *s = lxDispatchSlot(op);
        // A handler without a fixed part accepts an empty body, so there is no shorter one to
        // refuse.
        if (!s->handler || s->minimum == 0)
            continue;
        g_up.clear();
        // All zeros and one byte too short, so the length is the reason for the refusal.
        std::vector<uint8_t> body((size_t)s->minimum - 1, 0);
        dispatch(frame(op, body));
        EXPECT_EQ(g_up, "") << op;
        EXPECT_EQ(drainSignals(), std::vector<int>{}) << op;
        refused++;
    }
    // An exact count: it has to be changed along with the table whenever a handler with a fixed
    // part is added or removed.
    EXPECT_EQ(refused, 55);  // every row with a fixed part so far
    // The long form needs 6 bytes before the payload: opcode, 255 and a 32-bit length. Here the
    // length breaks off after two bytes, which must be seen before it is read.
    dispatch({39, 255, 0, 0});  // a long-form head cut short
    std::string t = traceText();
    EXPECT_NE(t.find("_CalibrationSet(40)=BadLength"), std::string::npos);
    EXPECT_NE(t.find("_unknown(110)=BadLength"), std::string::npos);  // ConfirmJoin has no name
    EXPECT_NE(t.find("_Ping(39)=BadLength"), std::string::npos);
    // Opcodes without a handler: BadRequest, the link goes on.
    for (int op : {0, 24, 52, 127, 128, 200})
        dispatch(frame(op, {1}));
    // Read again, because the trace has grown since the first copy.
    t = traceText();
    EXPECT_NE(t.find("_PolyBitblt(24)=BadRequest"), std::string::npos);
    EXPECT_NE(t.find("_ResetColormap(52)=BadRequest"), std::string::npos);
    EXPECT_NE(t.find("_unknown(127)=BadRequest"), std::string::npos);
    EXPECT_NE(t.find("_unknown(200)=BadRequest"), std::string::npos);
    dispatch(frame(71, {1, 2}));
    EXPECT_NE(traceText().find("_CopyRect(71)=BadImplementation"), std::string::npos);
    // With a size of 0 the pointer is null, so the size must be looked at before the opcode byte.
    EXPECT_EQ(lxDispatch(&pio->sio, nullptr, 0), 1);
}

// A request that a Bundle may carry reaches its handler whenever there is one: a Part that
// adds a handler turns the request's Bundle row on with it.
TEST_F(Dispatch, BundledRequestsWithAHandlerAreHandedOn)
{
    int handled = 0;
    for (int op = 1; op < LX_OPCODES; op++) {
        const BundleRow *row = bundleRow(op);
        // Skips opcodes that have no bundle row or no handler; a held row is accepted as long as
        // nothing could handle its request.
        if (!row || !lxDispatchSlot(op)->handler)
            continue;
        EXPECT_NE((int)row->handOn, (int)BUNDLE_HELD) << row->name << " (" << op << ")";
        handled++;
    }
    // A lower bound, so new handlers pass without an edit, while a loop that skipped nearly
    // everything would still fail.
    EXPECT_GE(handled, 18);
}

}  // namespace
