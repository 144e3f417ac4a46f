// The window, device and property requests with in-memory sinks in place of the proxy and
// the local display: each row gives the LeanX request and the X11 requests (or upstream
// bytes) it must produce; hostile rows must produce nothing, change nothing, and leave the
// link answering.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <string>
#include <vector>

#include "dix/atoms.h"
#include "dix/display.h"
#include "dix/leanx/devices.h"
#include "dix/leanx/dispatch.h"
#include "dix/leanx/gc.h"
#include "dix/property.h"
#include "dix/resource.h"
#include "dix/screen.h"
#include "dix/sessionconfig.h"
#include "dix/window.h"
#include "engine/engine_queue.h"
#include "engine/testprocs.h"
#include "link/pio.h"
#include "link/xio.h"
#include "foundation/pack.h"
#include "foundation/trace.h"
#include "harness/tmphome.h"
#include "harness/xserver.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Bytes the display core sent to the proxy (g_up) and to the X server (g_local), in order and
// without separators. Both grow until a test clears them, so a test clears them before the request
// it wants to look at.
std::string g_up;
std::string g_local;
// Number that the next InternAtom answer hands out; SetUp sets it to 1000, well clear of the LeanX
// atom numbers the tests use (up to 130).
uint32_t g_nextAtom;

// Returning n tells the sender that the whole message was taken, so no partial write has to be
// handled.
int upSink(PioRec *, const void *b, int n) { g_up.append((const char *)b, (size_t)n); return n; }
int xSink(SioRec *, const void *b, int n) { g_local.append((const char *)b, (size_t)n); return n; }
int xFlush(SioRec *) { return 0; }

// Answers InternAtom with fresh atoms; nothing else gets a reply.
const unsigned char *fakeReply(XioRec *, const void *req, int)
{
    // Static because the caller gets a bare pointer that must outlive the call; the next answer
    // overwrites the previous one.
    static unsigned char rep[32];
    // The first byte of an X11 request is its opcode, and 16 is InternAtom. A null result stands
    // for no reply.
    if (((const uint8_t *)req)[0] != 16)
        return nullptr;
    memset(rep, 0, sizeof rep);
    // An X11 reply starts with 1, and InternAtom's reply carries the atom at offset 8.
    rep[0] = 1;
    putCARD32(rep + 8, g_nextAtom++);
    return rep;
}

// Little-endian field writer for LeanX payloads.
struct W {
    // The writers append and return the object, so a request reads as one chain ending in .b. c16
    // and c32 put the low part first and let the cast drop higher bits: c16(0x1234) appends 34 12,
    // and c16(0xFFF6) is how a row writes -10.
    Bytes b;
    W &c8(uint32_t v) { b.push_back((uint8_t)v); return *this; }
    W &c16(uint32_t v) { c8(v); return c8(v >> 8); }
    W &c32(uint32_t v) { c16(v); return c16(v >> 16); }
    W &raw(const Bytes &x) { b.insert(b.end(), x.begin(), x.end()); return *this; }
    W &text(const std::string &s) { b.insert(b.end(), s.begin(), s.end()); return *this; }
};

// One X11 request split from the stream. data is the second header byte, whose meaning depends on
// the opcode. words and bytes are two views of the same body and start after the 4-byte head, so
// words[0] is at request offset 4 and bytes[12] at offset 16.
struct XRequest {
    int opcode, data;
    std::vector<uint32_t> words;
    Bytes bytes;  // after the head
};

// Splits g_local into requests without consuming it, so two calls in a row give the same list and
// a test must clear g_local to forget earlier requests.
std::vector<XRequest> sent()
{
    std::vector<XRequest> out;
    const uint8_t *p = (const uint8_t *)g_local.data(), *end = p + g_local.size();
    while (end - p >= 4) {
        // The head's length field counts 4-byte units and includes the head itself.
        size_t n = 4u * getCARD16(p + 2);
        // A length of 0 would never advance p and a length past the end would read outside the
        // sink, so both fail the test and stop the walk; the requests found so far are still
        // returned.
        if (n < 4 || n > (size_t)(end - p)) {
            ADD_FAILURE() << "malformed request stream";
            break;
        }
        XRequest r{p[0], p[1], {}, Bytes(p + 4, p + n)};
        for (size_t i = 4; i + 4 <= n; i += 4) r.words.push_back(getCARD32(p + i));
        out.push_back(r);
        p += n;
    }
    return out;
}

// Frames a body as a LeanX request and hands it to lxDispatch as if it had come from the proxy:
// opcode, length, body.
void dispatch(int op, const Bytes &body)
{
    Bytes f = {(uint8_t)op};
    // The length byte holds up to 254; 255 is the mark that a 32-bit little-endian length follows.
    // The 1509-byte body of the long WM_NAME row therefore starts with FF E5 05 00 00 after the
    // opcode.
    if (body.size() < 255) {
        f.push_back((uint8_t)body.size());
    } else {
        f.push_back(255);
        for (int i = 0; i < 4; i++) f.push_back((uint8_t)(body.size() >> (8 * i)));
    }
    f.insert(f.end(), body.begin(), body.end());
    // A vector may keep spare capacity after its last byte, where a read past the end could go
    // unnoticed; a heap block of exactly this size makes such a read detectable.
    uint8_t *copy = (uint8_t *)malloc(f.size());  // its exact size, for ASan
    memcpy(copy, f.data(), f.size());
    lxDispatch(&pio->sio, copy, (int)f.size());
    free(copy);
}

// The bits from 21 up name the client that owns an id, matching CLIENTOFFSET and RESOURCE_ID_MASK
// in SetUp; the low 21 bits number its resources.
const uint32_t C = 1u << 21;  // client 1
// ROOT lies below the client bits, so it belongs to client 0, while TOP is 0x200002 and belongs to
// client 1. PIX and CURSOR are bare id records rather than real drawables.
const uint32_t ROOT = 1, TOP = C | 2, TOP2 = C | 3, INNER = C | 4, PIX = C | 9, CURSOR = C | 10, INONLY = C | 11;

// A resource that is nothing but its pair of LeanX and local ids, enough for requests that only
// translate an id.
struct Obj {
    IdPairRec head;
};
// Registers such a record under the LeanX id and returns the local id that AddResource gave it. It
// sends no X11 request, so the server side of the id does not exist.
uint32_t addObj(uint32_t id, uint32_t type)
{
    Obj *o = (Obj *)calloc(1, sizeof *o);
    o->head.id = id;
    o->head.local = AddResource(id, type, o);
    return o->head.local;
}

// Gives each test a small window tree: an 800 x 600 root holding TOP and TOP2, with INNER and the
// input-only INONLY inside TOP, plus a pixmap id and a cursor id. Requests go in through
// dispatch() and their effects are read from g_local, g_up, the window records and the trace.
class Requests : public ::testing::Test {
protected:
    void SetUp() override
    {
        testprocs::install();
        engine_queues_init();
        setPackSwap(0);
        setUnpackSwap(0);
        pio = (PioRec *)calloc(1, sizeof *pio);
        pio->send = upSink;
        pio->sio.trace_channel = TRX_CHANNEL_LEANX;
        xio = xioOpen("hostx", nullptr, nullptr);
        ASSERT_NE(xio, nullptr);
        ASSERT_EQ(_xioInit(xio), 1);
        // From here on what the display core writes to X lands in g_local, and fakeReply takes the
        // place of waiting for a server. These hooks have to be set before the set-up below sends
        // or interns anything.
        xio->sio.send = xSink;
        xio->sio.flush = xFlush;
        xio->roundtrip = fakeReply;
        // There is no socket behind this connection; with the closed mark removed it accepts
        // requests and passes them to xSink.
        xio->sio.flags &= (uint8_t)~SIO_CLOSED;
        // Each entry says which byte of the pixel a colour byte goes to. The bytes 11 22 33 44
        // become 0x112233: the first goes to byte 2, the second to byte 1, the third to byte 0,
        // and the fourth does not show in the pixel.
        const uint8_t offsets[8] = {2, 1, 0, 3, 2, 1, 0, 3};  // 0x00RRGGBB
        memcpy(xio->offsets, offsets, 8);
        memset(&xdt, 0, sizeof xdt);
        xdt.display_mode = 2;
        XDESKSETget()->FullScreen = 0;
        LeanXHostDepth = 24;
        // Restarted before atoms are interned, so the numbers in one test do not depend on the
        // tests run before it.
        g_nextAtom = 1000;
        initAtoms();
        RESOURCE_ID_MASK = 0x1FFFFF;
        CLIENTOFFSET = 21;
        set_xid_range(0x1FFFFF, 0x400000);
        init_mapper();
        // The window type has to be registered before the first window resource is made.
        RegisterWindowResourceType();
        ASSERT_NE(CreateScreens(), nullptr);
        // Request 1 with kind 0 creates the root, and the same request with kind 1 creates a
        // pixmap. The root must exist before the windows below can name it as their parent.
        dispatch(1, W().c32(ROOT).c8(0).c16(0).c16(0).c16(800).c16(600).c8(24).b);
        ASSERT_NE(_rootWindow, nullptr);
        dispatch(72, W().c32(TOP).c32(ROOT).c8(24).c16(10).c16(20).c16(300).c16(200).c16(1).c32(0).b);
        dispatch(72, W().c32(TOP2).c32(ROOT).c8(24).c16(50).c16(60).c16(30).c16(20).c16(0).c32(0).b);
        dispatch(72, W().c32(INNER).c32(TOP).c8(24).c16(1).c16(2).c16(3).c16(4).c16(0).c32(0).b);
        ASSERT_NE(window(INNER), nullptr);
        // Request 77 makes an input-only window; it has no depth or border field, and here the
        // attribute mask is left out altogether.
        dispatch(77, W().c32(INONLY).c32(TOP).c16(0).c16(0).c16(5).c16(5).b);
        ASSERT_NE(window(INONLY), nullptr);
        pixLocal = addObj(PIX, RT_PIXMAP);
        cursorLocal = addObj(CURSOR, RT_CURSOR);
        // The set-up itself sent requests; dropping them lets a test compare the sinks with only
        // what it caused.
        g_local.clear();
        g_up.clear();
        tracePath_ = dir_.file("trace");
        // The trace goes to a file of this test's own, at error level, so that the result of a
        // refused request can be looked up by its text.
        _debugSink(tracePath_.c_str());
        __trace__ = TRACE_ERROR;
    }
    void TearDown() override
    {
        _debugSink(nullptr);
        __trace__ = 0;
        // Resources go first, while pio and xio are still there for the delete functions to use.
        FreeAllResources();
        xdt.display_mode = 0;
        free(pio);
        pio = nullptr;
        // Never had a socket: its close does not release these.
        for (int i = 0; i < xio->n_atoms; i++) free(xio->atoms[i].name);
        free(xio->atoms);
        xio->atoms = nullptr;
        // Two reply lists are freed by one loop: l steps over an array holding the two heads, and
        // next is read before its node is freed.
        for (XioReply *lists[2] = {xio->priv->pending_head, xio->priv->free_list}, **l = lists; l < lists + 2; l++)
            for (XioReply *r = *l, *next; r; r = next) {
                next = r->next;
                free(r);
            }
        free(xio->priv);
        // Cleared so that sioClose below does not meet a pointer to freed memory.
        xio->priv = nullptr;
        sioClose(&xio->sio);
        xio = nullptr;
    }
    // Null when the id names no window, which tests use to check that nothing was created.
    static WindowRec *window(uint32_t id) { return (WindowRec *)LookupIDByType(id, RT_WINDOW); }
    // Dereferences the lookup unchecked, so the id must name an existing window.
    static uint32_t local(uint32_t id) { return window(id)->drawable.local; }
    // The trace's texts since the last clearTrace.
    std::string traceText()
    {
        std::string all = traceAll();
        // The clamp matters because substr throws when its start lies past the end, as it would if
        // the trace came back shorter than it was at the last clearTrace.
        return all.substr(std::min(all.size(), seen_));
    }
    // Forgets what the trace holds so far.
    void clearTrace() { seen_ = traceAll().size(); }
    // Joins the text records of the trace file and skips records of other types. After 4 leading
    // bytes, a record is a 6-byte head, with the type at byte 0 and a 32-bit length at byte 2,
    // then that many bytes of data.
    std::string traceAll()
    {
        std::string f = harness::read_file(tracePath_), out;
        size_t i = 4;
        // Stops when less than a head is left. A last record cut in its data still yields what is
        // there, because substr clips to the end of the string.
        while (i + 6 <= f.size()) {
            uint32_t n = getCARD32((const uint8_t *)f.data() + i + 2);
            if (f[i] == TRX_TEXT) out += f.substr(i + 6, n);
            i += 6 + n;
        }
        return out;
    }
    uint32_t pixLocal = 0, cursorLocal = 0;
    harness::TempDir dir_;
    std::string tracePath_;
    // Length of the joined text at the last clearTrace, not an offset into the trace file.
    size_t seen_ = 0;
};

TEST_F(Requests, RootAndWindowsAreCreatedOnce)
{
    WindowRec *top = window(TOP);
    EXPECT_EQ(top->parent, _rootWindow);
    EXPECT_EQ(top->drawable.depth, 24);
    // a second root and an existing window: nothing
    dispatch(1, W().c32(ROOT + 5).c8(0).c16(0).c16(0).c16(10).c16(10).c8(24).b);
    dispatch(72, W().c32(TOP).c32(ROOT).c8(24).c16(0).c16(0).c16(5).c16(5).c16(0).c32(0).b);
    dispatch(77, W().c32(TOP).c32(ROOT).c16(0).c16(0).c16(5).c16(5).b);
    EXPECT_TRUE(sent().empty());
    // an input window: class InputOnly, depth 0, visual CopyFromParent, then QRN_LXID
    dispatch(77, W().c32(C | 20).c32(TOP).c16(5).c16(6).c16(7).c16(8).c32(0x800).c32(0x4).b);
    std::vector<XRequest> s = sent();
    // CreateWindow has to be followed by at least the property that records the LeanX id, and the
    // checks below index both.
    ASSERT_GE(s.size(), 2u);
    EXPECT_EQ(s[0].opcode, 1);
    EXPECT_EQ(s[0].data, 0);
    EXPECT_EQ(s[0].words[1], local(TOP));
    // CreateWindow's word 4 holds the border width in its low half and the class in its high half;
    // 2 is InputOnly.
    EXPECT_EQ(s[0].words[4] >> 16, 2u);  // class
    EXPECT_EQ(s[0].words[5], 0u);           // visual
    // The value mask is at word 6 and its values follow, here the event mask alone (bit 0x800).
    EXPECT_EQ(std::vector<uint32_t>(s[0].words.begin() + 6, s[0].words.end()), (std::vector<uint32_t>{0x800, 0x4}));
    EXPECT_EQ(s[1].opcode, 18);
    // The last word of the ChangeProperty is the property's value, the LeanX id, which ties the
    // local window back to it.
    EXPECT_EQ(s[1].words.back(), C | 20u);
}

// The attribute list: LeanX widths in, X11 mask and values out, the window state kept.
TEST_F(Requests, AttributeListBecomesX11Values)
{
    WindowRec *w = window(TOP);
    // The mask bits are those of X11, and values come in bit order. 0x4437 has bits 0, 1, 2, 4, 5,
    // 10 and 14: background pixmap and pixel, border pixmap, the two gravities, save-under and
    // cursor. Gravities and save-under take one byte in LeanX but a whole word in X11, and
    // resource ids change to their local ones.
    struct Case {
        const char *name;
        Bytes list;
        std::vector<uint32_t> x11;  // mask, values
    } cases[] = {
        {"pixmaps, pixel, gravities, save-under",
         W().c32(0x4437).c32(PIX).raw({0x11, 0x22, 0x33, 0x44}).c32(0).c8(3).c8(7).c8(1).c32(CURSOR).b,
         {0x4437, pixLocal, 0x112233, 0, 3, 7, 1, cursorLocal}},
        {"skipped values only", W().c32(0x1180).c32(1).c32(2).c8(3).b, {0}},
        // with the display core's own mask for an adaptor top-level
        {"event mask", W().c32(0x800).c32(0x8001).b, {0x800, 0x8001 | TVM_ADAPTOR_TOPLEVEL_MASK}},
        {"the same event mask again", W().c32(0x800).c32(0x8001).b, {0}},
        {"override redirect", W().c32(0x200).c8(1).b, {0x200, 1}},
        {"a list cut in a value", W().c32(0x0A).raw({1, 2, 3, 4}).raw({1, 2}).b, {0x2, 0x010203}},
        {"bits above the list", W().c32(0xFFFF8000).b, {0}},
    };
    // The rows share one window and depend on their order: repeating the event mask gives mask 0
    // only because the row before has set it. The request is still sent when no value is left,
    // hence exactly one each time. In the cut row, 0x0A asks for bits 1 and 3, but only two of the
    // second value's four bytes are there, so just bit 1 goes out.
    for (const Case &k : cases) {
        g_local.clear();
        dispatch(57, W().c32(TOP).raw(k.list).b);
        std::vector<XRequest> s = sent();
        ASSERT_EQ(s.size(), 1u) << k.name;
        EXPECT_EQ(s[0].opcode, 2) << k.name;
        EXPECT_EQ(s[0].words[0], w->drawable.local) << k.name;
        EXPECT_EQ(std::vector<uint32_t>(s[0].words.begin() + 1, s[0].words.end()), k.x11) << k.name;
    }
    // The state left after all rows: a pixel given later replaces the background pixmap of the
    // first row.
    EXPECT_EQ(winFlag(w, WF_BACKGROUND_STATE), (uint32_t)BackgroundPixel);
    EXPECT_EQ(w->background, 0x010203u);  // the last pixel given
    EXPECT_EQ(winFlag(w, WF_WIN_GRAVITY), 7u);
    EXPECT_EQ(winFlag(w, WF_SAVE_UNDER), 1u);
    EXPECT_EQ(winFlag(w, WF_OVERRIDE_REDIRECT), 1u);
    // The record keeps the mask the client asked for, without the bits that the display core added
    // for the X server.
    EXPECT_EQ(w->eventMask, 0x8001u);
}

TEST_F(Requests, ConfigureMapAndReparent)
{
    // values for bits 0-6, x and y sign-extended; the sibling becomes its frame
    window(TOP2)->wm = (WMRec *)calloc(1, sizeof(WMRec));
    // Gives TOP2 a frame window, so that stacking relative to TOP2 must name the frame instead of
    // TOP2's own local id.
    window(TOP2)->wm->frame = 0x777;
    dispatch(58, W().c32(TOP).c32(0x7F).c16(0xFFF6).c16(5).c16(30).c16(40).c16(2).c32(TOP2).c8(1).b);
    std::vector<XRequest> s = sent();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].opcode, 12);
    // 0xFFF6 is -10 and arrives as 0xFFFFFFF6, while width, height and border width are plain
    // unsigned values. The mask 0x7F promises seven values, and they follow it in bit order.
    EXPECT_EQ(s[0].words, (std::vector<uint32_t>{local(TOP), 0x7F, 0xFFFFFFF6u, 5, 30, 40, 2, 0x777, 1}));
    // only the bounding-shape bit: no ConfigureWindow
    g_local.clear();
    dispatch(58, W().c32(TOP).c32(0x40000000).c32(0).b);
    EXPECT_TRUE(sent().empty());

    // mode 1: MapWindow then UnmapWindow before the map notification sends only the map
    xdt.display_mode = 1;
    // The map notification never arrives here, so TOP2 stays in the pending state that the next
    // steps rely on.
    WindowRec *t = window(TOP2);
    g_local.clear();
    dispatch(59, W().c32(TOP2).b);
    // With the map still pending the unmap is only noted in WF_UNMAP_REQUESTED; the map that
    // follows takes the note back instead of sending a second MapWindow.
    dispatch(60, W().c32(TOP2).b);
    s = sent();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].opcode, 8);
    EXPECT_EQ(winFlag(t, WF_MAP_PENDING), 1u);
    EXPECT_EQ(winFlag(t, WF_UNMAP_REQUESTED), 1u);
    g_local.clear();
    dispatch(59, W().c32(TOP2).b);  // the flag set: cleared, nothing sent
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(winFlag(t, WF_UNMAP_REQUESTED), 0u);
    // an inner window is mapped through the tree and locally
    dispatch(59, W().c32(INNER).b);
    s = sent();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].words[0], local(INNER));

    // reparenting to the LeanX root outside mode 2 goes under the local root (0 here); the
    // tree first makes the window a top-level (WM_PROTOCOLS, its attributes)
    g_local.clear();
    dispatch(73, W().c32(INNER).c32(ROOT).c16(7).c16(0xFFFF).b);
    s = sent();
    // The order shows that the window tree is changed before ReparentWindow is sent: the property
    // and attributes of a top-level come first.
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s[0].opcode, 18);
    EXPECT_EQ(s[1].opcode, 2);
    EXPECT_EQ(s[2].opcode, 7);
    // The position is one word, x in the low half and y in the high half: 7 and -1 give
    // 0xFFFF0007.
    EXPECT_EQ(s[2].words, (std::vector<uint32_t>{local(INNER), 0, 0xFFFF0007u}));
}

// A save-under change on a viewable window is reported for that window, with or without
// children, and its next sibling.
TEST_F(Requests, SaveUnderChangeNamesTheWindow)
{
    // Static because the hook is a plain function pointer, so its lambda cannot capture a local
    // variable. It is emptied first in case the test runs more than once in a process.
    static std::vector<std::pair<WindowRec *, WindowRec *>> calls;
    calls.clear();
    ScreenRec *screen = _rootWindow->drawable.pScreen;
    ASSERT_NE(screen, nullptr);
    auto *keep = screen->ChangeSaveUnder;
    screen->ChangeSaveUnder = [](WindowRec *w, WindowRec *first) {
        calls.push_back({w, first});
        return 0;
    };
    int early = bEarlyExpose;
    // No server sends map notifications here; with this set, the windows become viewable as the
    // map requests are handled, which the loop asserts before it relies on it.
    bEarlyExpose = 1;
    // TOP is mapped before INNER, since a window is viewable only when its ancestors are.
    dispatch(59, W().c32(TOP).b);
    dispatch(59, W().c32(INNER).b);
    dispatch(59, W().c32(TOP2).b);
    for (uint32_t id : {TOP, INNER, TOP2}) {
        ASSERT_TRUE(winFlag(window(id), WF_VIEWABLE)) << id;
        // Mapping may have reported changes of its own, so the list is emptied right before the
        // request under test.
        calls.clear();
        // Mask 0x400 is save-under. The value goes from 0 to 1 for each of the three windows, so
        // it is a real change every time.
        dispatch(57, W().c32(id).c32(0x400).c8(1).b);
        ASSERT_EQ(calls.size(), 1u) << id;
        EXPECT_EQ(calls[0].first, window(id)) << id;
        EXPECT_EQ(calls[0].second, window(id)->nextSib) << id;
    }
    // bEarlyExpose is global and would otherwise carry over into later tests.
    bEarlyExpose = early;
    screen->ChangeSaveUnder = keep;
}

TEST_F(Requests, ManipulatePointerAndBell)
{
    // opcodes is the full list of X11 requests expected, so an extra request fails a row just as a
    // missing one does; an empty list means the request is accepted or ignored without output in
    // that mode.
    struct Case {
        const char *name;
        int mode, op;
        Bytes body;
        std::vector<int> opcodes;
    } cases[] = {
        {"map subwindows", 2, 74, W().c8(0).c32(TOP).b, {9}},
        {"unmap subwindows", 2, 74, W().c8(1).c32(TOP).b, {11}},
        {"iconify", 2, 74, W().c8(2).c32(TOP).b, {18}},
        {"grab in mode 2", 2, 74, W().c8(3).c32(TOP).b, {}},
        {"grab", 1, 74, W().c8(3).c32(TOP).c32(CURSOR).b, {26}},
        {"ungrab, any window", 2, 74, W().c8(4).c32(0).b, {27}},
        {"sub-code 5", 1, 74, W().c8(5).c32(TOP).b, {}},
        {"warp, pointer inside", 2, 30, W().c32(TOP).c16(3).c16(4).b, {41}},
        {"bell", 2, 31, W().c16(1).c16(2).c16(0xCE00).b, {104}},
        {"active grab in mode 2", 2, 98, W().c32(CURSOR).c16(0).b, {}},
        {"active grab", 1, 98, W().c32(CURSOR).c16(0).b, {30}},
    };
    for (const Case &k : cases) {
        xdt.display_mode = k.mode;
        // Set again for each row: a warp is sent at once only while the pointer counts as inside.
        xdtSetFlags(XDT_POINTER_IN | XDT_WARP_ALLOWED);
        g_local.clear();
        dispatch(k.op, k.body);
        std::vector<int> ops;
        std::vector<XRequest> s = sent();
        for (const XRequest &r : s) ops.push_back(r.opcode);
        EXPECT_EQ(ops, k.opcodes) << k.name;
        if (k.opcodes == std::vector<int>{26}) {
            EXPECT_EQ(s[0].data, 1);
            // The second word of GrabPointer packs the event mask 0x7FFC with pointer and keyboard
            // mode 1, asynchronous. The zeros are no confining window and the current time.
            EXPECT_EQ(s[0].words, (std::vector<uint32_t>{local(TOP), 0x01017FFC, 0, cursorLocal, 0}));
        }
        if (k.opcodes == std::vector<int>{104}) {
            EXPECT_EQ(s[0].data, 0xCE);  // the signed high byte: -50
        }
        if (k.opcodes == std::vector<int>{18}) {
            // The property data starts at word 5 and has the nine words of WM_HINTS: flags 2 says
            // that only the initial state is valid, and state 3 is iconic.
            EXPECT_EQ(std::vector<uint32_t>(s[0].words.begin() + 5, s[0].words.end()),
                      (std::vector<uint32_t>{2, 0, 3, 0, 0, 0, 0, 0, 0}));
        }
        if (k.opcodes == std::vector<int>{41}) {
            // WarpPointer with no source window; the last word packs the target as y 4 in the high
            // half and x 3 in the low half.
            EXPECT_EQ(s[0].words, (std::vector<uint32_t>{0, local(TOP), 0, 0, 0x40003}));
        }
    }
    // the pointer outside: the warp waits, with the LeanX window
    xdtClearFlags(XDT_POINTER_IN);
    g_local.clear();
    dispatch(30, W().c32(TOP).c16(11).c16(12).b);
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(xdtFlags() & XDT_WARP_PENDING);
    EXPECT_EQ(xdt.warp_x, 11);
    EXPECT_EQ(xdt.warp_y, 12);
    EXPECT_EQ(xdt.warp_window, TOP);
}

TEST_F(Requests, DeviceRequestsCarryWhatWasCounted)
{
    // The count that leads a LeanX body moves to the second header byte of the X11 request,
    // checked as data. The rest is padded to whole words: five buttons take eight bytes, with
    // three zeros at the end.
    struct Case {
        const char *name;
        int op;
        Bytes body;
        int data;
        Bytes x11;  // after the head
    } cases[] = {
        {"keyboard mapping", 92, W().c8(2).c8(10).c8(1).c32(0x61).c32(0x62).b, 2,
         W().c8(10).c8(1).c16(0).c32(0x61).c32(0x62).b},
        {"modifier mapping", 93, W().c8(1).raw({50, 62, 66, 37, 64, 77, 0, 0}).b, 1, {50, 62, 66, 37, 64, 77, 0, 0}},
        {"pointer mapping, 4 buttons", 94, W().raw({4, 3, 2, 1, 4}).b, 4, {3, 2, 1, 4}},
        {"pointer mapping, 5 buttons", 94, W().raw({5, 1, 2, 3, 4, 5}).b, 5, {1, 2, 3, 4, 5, 0, 0, 0}},
        {"pointer control", 95, W().c16(3).c16(2).c16(4).c8(1).c8(0).b, 0, W().c16(3).c16(2).c16(4).c8(1).c8(0).b},
    };
    for (const Case &k : cases) {
        g_local.clear();
        dispatch(k.op, k.body);
        std::vector<XRequest> s = sent();
        ASSERT_EQ(s.size(), 1u) << k.name;
        EXPECT_EQ(s[0].data, k.data) << k.name;
        EXPECT_EQ(s[0].bytes, k.x11) << k.name;
    }
    g_local.clear();
    // Neither request 96 nor request 97 has an X11 counterpart that is sent.
    dispatch(96, {});
    dispatch(97, {1, 2});
    EXPECT_TRUE(sent().empty());
}

// Hostile requests: refused, nothing sent, no state changed, the link still answers.
TEST_F(Requests, HostileRequestsAreRefused)
{
    // The codes are X11 error numbers: 2 BadValue, 3 BadWindow, 8 BadMatch, 11 BadAlloc, 16
    // BadLength. wholeOnly marks a body that turns valid when shortened: with one keysym counted
    // and two given, cutting the last four bytes leaves a correct request.
    struct Case {
        const char *name;
        int op;
        Bytes body;
        int code;                // traced for the whole body
        bool wholeOnly = false;  // a shorter body would be a valid request
    } cases[] = {
        {"pixmap depth 0", 1, W().c32(C | 30).c8(1).c16(0).c16(0).c16(8).c16(8).c8(0).b, 2},
        {"pixmap depth 33", 1, W().c32(C | 30).c8(1).c16(0).c16(0).c16(8).c16(8).c8(33).b, 2},
        {"pixmap depth 200", 1, W().c32(C | 30).c8(1).c16(0).c16(0).c16(8).c16(8).c8(200).b, 2},
        {"drawable kind 2", 1, W().c32(C | 30).c8(2).c16(0).c16(0).c16(8).c16(8).c8(24).b, 2},
        {"pixmap id 0", 1, W().c32(0).c8(1).c16(0).c16(0).c16(8).c16(8).c8(24).b, 11},
        {"pixmap of 16 GiB", 1, W().c32(C | 30).c8(1).c16(0).c16(0).c16(65535).c16(65535).c8(24).b, 11},
        {"subwindow id 0", 72, W().c32(0).c32(TOP).c8(24).c16(0).c16(0).c16(5).c16(5).c16(0).c32(0).b, 11},
        {"input window id 0", 77, W().c32(0).c32(TOP).c16(0).c16(0).c16(5).c16(5).b, 11},
        {"subwindow depth 33", 72, W().c32(C | 30).c32(TOP).c8(33).c16(0).c16(0).c16(5).c16(5).c16(0).c32(0).b, 2},
        {"subwindow depth 0", 72, W().c32(C | 30).c32(TOP).c8(0).c16(0).c16(0).c16(5).c16(5).c16(0).c32(0).b, 2},
        {"subwindow of a pixmap", 72, W().c32(C | 30).c32(PIX).c8(24).c16(0).c16(0).c16(5).c16(5).c16(0).c32(0).b, 3},
        {"subwindow of nothing", 72, W().c32(C | 30).c32(C | 99).c8(24).c16(0).c16(0).c16(5).c16(5).c16(0).c32(0).b, 3},
        {"zero-sized subwindow", 72, W().c32(C | 30).c32(TOP).c8(24).c16(0).c16(0).c16(0).c16(5).c16(0).c32(0).b, 2},
        {"short subwindow", 72, W().c32(C | 30).c32(TOP).c8(24).c16(0).c16(0).c16(5).c16(5).c16(0).c16(0).b, 16},
        {"short input window", 77, W().c32(C | 30).c32(TOP).c16(0).c16(0).c16(5).c8(5).b, 16},
        {"input window of a cursor", 77, W().c32(C | 30).c32(CURSOR).c16(0).c16(0).c16(5).c16(5).b, 3},
        {"attributes of a pixmap", 57, W().c32(PIX).c32(0x800).c32(1).b, 3},
        {"configure cut in a value", 58, W().c32(TOP).c32(0x3).c16(1).b, 16},
        {"configure to zero width", 58, W().c32(TOP).c32(0x4).c16(0).b, 2},
        {"configure above a pixmap", 58, W().c32(TOP).c32(0x60).c32(PIX).c8(0).b, 3},
        {"map a cursor", 59, W().c32(CURSOR).b, 3},
        {"unmap nothing", 60, W().c32(C | 99).b, 3},
        {"reparent into a descendant", 73, W().c32(TOP).c32(INNER).c16(0).c16(0).b, 8},
        {"reparent into itself", 73, W().c32(TOP).c32(TOP).c16(0).c16(0).b, 8},
        {"reparent the root", 73, W().c32(ROOT).c32(TOP).c16(0).c16(0).b, 8},
        {"subwindow of an input-only window", 72,
         W().c32(C | 30).c32(INONLY).c8(24).c16(0).c16(0).c16(5).c16(5).c16(0).c32(0).b, 8},
        {"reparent under an input-only window", 73, W().c32(TOP2).c32(INONLY).c16(0).c16(0).b, 8},
        {"short reparent", 73, W().c32(TOP).c32(ROOT).c16(0).c8(0).b, 16},
        {"manipulate sub-code 7", 74, W().c8(7).c32(TOP).b, 2},
        {"manipulate a pixmap", 74, W().c8(0).c32(PIX).b, 3},
        {"property of a pixmap", 64, W().c8(0).c32(PIX).c32(39).text("x").b, 3},
        {"short property", 64, W().c8(0).c32(TOP).c16(39).b, 16},
        {"warp in nothing", 30, W().c32(C | 99).c16(0).c16(0).b, 3},
        {"keysyms fewer than counted", 92, W().c8(2).c8(10).c8(2).c32(1).c32(2).c32(3).b, 16},
        {"keysyms more than counted", 92, W().c8(1).c8(10).c8(1).c32(1).c32(2).b, 16, true},
        {"modifiers not 8 m", 93, W().c8(2).raw({1, 2, 3, 4, 5, 6, 7, 8}).b, 16},
        {"buttons fewer than counted", 94, W().raw({5, 1, 2, 3}).b, 16},
    };
    // Counts and flags taken before the rows, so that a resource or a state bit left behind by a
    // refused request shows up afterwards.
    ClientResourceTable *t = lxClientTable(1);
    int elements = t ? t->elements : 0;
    uint32_t flags[3] = {window(TOP)->flags, window(INNER)->flags, window(TOP2)->flags};
    WindowRec *innerParent = window(INNER)->parent;
    for (const Case &k : cases) {
        // Sends each prefix of the body, from empty to whole, so a length check is tried at each
        // byte. The 14-byte body of the first row makes 15 requests.
        for (size_t cut = k.wholeOnly ? k.body.size() : 0; cut <= k.body.size(); cut++) {
            g_local.clear();
            g_up.clear();
            // Shorter prefixes may be refused with a different code, so only the trace of the
            // whole body is compared with the row's code.
            if (cut == k.body.size())
                clearTrace();
            dispatch(k.op, Bytes(k.body.begin(), k.body.begin() + cut));
            EXPECT_TRUE(g_local.empty()) << k.name << " cut at " << cut;
            EXPECT_TRUE(g_up.empty()) << k.name << " cut at " << cut;
        }
        // A refusal is traced as the opcode in parentheses and the error's name, for example
        // (72)=BadValue.
        std::string traced = "(" + std::to_string(k.op) + ")=" + strResult(k.code) + "\n";
        EXPECT_NE(traceText().find(traced), std::string::npos) << k.name << ": " << traceText();
        dispatch(39, {});  // Ping: the link still answers
        // g_up was found empty just before, so its first two bytes belong to the answer to Ping.
        // The explicit length takes exactly two bytes of the literal.
        EXPECT_EQ(g_up.substr(0, 2), std::string("\x80\x06", 2)) << k.name;
    }
    EXPECT_EQ(lxClientTable(1)->elements, elements);
    EXPECT_EQ(window(TOP)->flags, flags[0]);
    EXPECT_EQ(window(INNER)->flags, flags[1]);
    EXPECT_EQ(window(TOP2)->flags, flags[2]);
    EXPECT_EQ(window(INNER)->parent, innerParent);

    // a zero-sized root, or one of a depth out of range: nothing created
    FreeAllResources();
    ASSERT_EQ(_rootWindow, nullptr);
    g_local.clear();
    clearTrace();
    dispatch(1, W().c32(ROOT).c8(0).c16(0).c16(0).c16(0).c16(600).c8(24).b);
    dispatch(1, W().c32(ROOT).c8(0).c16(0).c16(0).c16(800).c16(0).c8(24).b);
    dispatch(1, W().c32(ROOT).c8(0).c16(0).c16(0).c16(800).c16(600).c8(200).b);
    dispatch(1, W().c32(0).c8(0).c16(0).c16(0).c16(800).c16(600).c8(24).b);  // id 0 registers nothing
    EXPECT_EQ(_rootWindow, nullptr);
    EXPECT_TRUE(g_local.empty());
    std::string text = traceText();
    size_t n = 0;
    for (size_t at = text.find("(1)=BadValue"); at != std::string::npos; at = text.find("(1)=BadValue", at + 1)) n++;
    // Zero width, zero height and depth 200 are each traced as BadValue. The request with id 0
    // fails in another way and must not be counted here.
    EXPECT_EQ(n, 3u);
}

// The pixels of the live pixmaps are bounded together: a pixmap that would take them past
// 1 GiB is refused until others are destroyed.
TEST_F(Requests, PixmapPixelsAreBounded)
{
    auto freeFn = DeleteFuncs[RT_PIXMAP & RC_TYPEMASK];
    // Destroying a pixmap has to give its pixels back to the total, which the installed delete
    // function does.
    DeleteFuncs[RT_PIXMAP & RC_TYPEMASK] = FreePixmap;  // as the engine installs it
    g_local.clear();
    dispatch(1, W().c32(C | 40).c8(1).c16(0).c16(0).c16(16384).c16(8192).c8(24).b);  // 512 MiB
    dispatch(1, W().c32(C | 41).c8(1).c16(0).c16(0).c16(16384).c16(8192).c8(24).b);  // 512 MiB
    // Two pixmaps of 16384 x 8192 at 4 bytes a pixel reach exactly 1 GiB, and that is still
    // accepted.
    ASSERT_EQ(sent().size(), 2u);
    g_local.clear();
    clearTrace();
    // 64 x 64 pixels add only 16 KiB, but any amount past the full total is refused.
    dispatch(1, W().c32(C | 42).c8(1).c16(0).c16(0).c16(64).c16(64).c8(24).b);
    EXPECT_TRUE(sent().empty());
    EXPECT_NE(traceText().find(std::string("(1)=") + strResult(11)), std::string::npos) << traceText();
    EXPECT_EQ(LookupIDByType(C | 42, RT_PIXMAP), nullptr);
    // Gives back 512 MiB, so the request that has just been refused succeeds with the same id.
    dispatch(2, W().c32(C | 40).b);  // DestroyDrawable
    dispatch(1, W().c32(C | 42).c8(1).c16(0).c16(0).c16(64).c16(64).c8(24).b);
    EXPECT_NE(LookupIDByType(C | 42, RT_PIXMAP), nullptr);
    // The real pixmaps must be destroyed while FreePixmap is installed. The earlier function is
    // then put back for TearDown, because PIX is a bare Obj and not a pixmap that FreePixmap could
    // take apart.
    dispatch(2, W().c32(C | 41).b);
    dispatch(2, W().c32(C | 42).b);
    DeleteFuncs[RT_PIXMAP & RC_TYPEMASK] = freeFn;
}

// The property bridge's rows: type, format and translated value, or nothing.
TEST_F(Requests, PropertyRows)
{
    uint32_t topLocal = local(TOP);
    std::string utf8;  // 999 ASCII bytes, then a 3-byte character across the limit
    // The text is 1002 bytes; a cut at 1000 would keep one byte of the last character, so the
    // whole character goes and 999 bytes remain.
    utf8.assign(999, 'a');
    utf8 += "\xE2\x82\xAC";
    // Rows with opcode 0 must send nothing at all. The icon row has 262144 bytes of data, while
    // the 16-bit length of an X11 request reaches only 65535 words, or 262140 bytes.
    struct Case {
        const char *name;
        uint32_t atom;
        Bytes data;
        int opcode;        // 0: nothing sent
        uint32_t type;     // 0: not checked
        int format;
        std::vector<uint32_t> items;  // format 32 values (empty: not checked)
        size_t textBytes;
    } cases[] = {
        {"WM_NAME cut to 1000", 39, W().text(std::string(1500, 'n')).b, 18, 0, 8, {}, 1000},
        {"_NET_WM_NAME cut on a character", 108, W().text(utf8).b, 18, 0, 8, {}, 999},
        {"WM_HINTS, 32 bytes", 35, Bytes(32, 0), 0, 0, 0, {}, 0},
        {"WM_HINTS", 35, W().c32(0x27).c32(1).c32(1).c32(PIX).c32(TOP).c32(5).c32(6).c32(PIX).c32(TOP).b, 18, 35, 32,
         {0x27, 1, 1, pixLocal, topLocal, 5, 6, pixLocal, topLocal}, 0},
        // the window group is a LeanX id like the others: one naming nothing local is 0
        {"WM_HINTS, unknown group", 35, W().c32(0x40).c32(1).c32(1).c32(0).c32(0).c32(5).c32(6).c32(0).c32(77).b, 18, 35, 32,
         {0x40, 1, 1, 0, 0, 5, 6, 0, 0}, 0},
        {"WM_ICON_SIZE", 38, W().c32(16).c32(16).c32(64).c32(64).c32(8).c32(8).b, 18, 38, 32, {16, 16, 64, 64, 8, 8}, 0},
        {"WM_ICON_SIZE, 20 bytes", 38, Bytes(20, 0), 0, 0, 0, {}, 0},
        {"WM_TRANSIENT_FOR", 68, W().c32(TOP2).b, 18, 33, 32, {local(TOP2)}, 0},
        {"WM_PROTOCOLS", 74, W().c32(75).c32(76).b, 18, 4, 32, {xAtom(75), xAtom(76)}, 0},
        {"_NET_WM_STATE", 95, W().c32(105).c32(104).b, 18, 4, 32, {xAtom(105), xAtom(104)}, 0},
        {"WM_STATE", 73, W().c32(1).c32(TOP).b, 18, xAtom(73), 32, {1, topLocal}, 0},
        {"WM_NORMAL_HINTS short", 40, Bytes(56, 0), 0, 0, 0, {}, 0},
        {"WM_NORMAL_HINTS beyond the buffer", 40, Bytes(4076, 0), 0, 0, 0, {}, 0},
        {"Motif hints not words", 69, Bytes(6, 0), 0, 0, 0, {}, 0},
        {"Motif hints beyond the buffer", 69, Bytes(4096, 0), 0, 0, 0, {}, 0},
        {"WM_PROTOCOLS beyond the buffer", 74, Bytes(4080, 0), 0, 0, 0, {}, 0},
        {"_NET_WM_PING", 130, W().c32(1).b, 0, 0, 0, {}, 0},
        // beyond the local request limit (no BIG-REQUESTS here): refused, nothing sent
        {"an icon beyond the request limit", 85, Bytes(262144, 0), 0, 0, 0, {}, 0},
        {"empty data deletes", 39, {}, 19, 0, 0, {}, 0},
        {"_NET_WM_DESKTOP", 113, W().c32(3).b, 25, 0, 0, {}, 0},
    };
    for (const Case &k : cases) {
        g_local.clear();
        // The body is a mode byte, the window, the LeanX atom number and then the data, which has
        // no count of its own: its size follows from the request's length.
        dispatch(64, W().c8(0).c32(TOP).c32(k.atom).raw(k.data).b);
        std::vector<XRequest> s = sent();
        if (!k.opcode) {
            EXPECT_TRUE(s.empty()) << k.name;
            continue;
        }
        ASSERT_EQ(s.size(), 1u) << k.name;
        EXPECT_EQ(s[0].opcode, k.opcode) << k.name;
        // Only ChangeProperty has the layout read below; the delete and the client message are
        // checked by opcode alone.
        if (k.opcode != 18)
            continue;
        EXPECT_EQ(s[0].words[1], xAtom(k.atom)) << k.name;
        if (k.type) {
            EXPECT_EQ(s[0].words[2], k.type) << k.name;
        }
        // ChangeProperty has its format at request offset 16, which is byte 12 after the head; the
        // item count is word 4 and the data starts at word 5.
        EXPECT_EQ((int)s[0].bytes[12], k.format) << k.name;
        if (!k.items.empty()) {
            EXPECT_EQ(std::vector<uint32_t>(s[0].words.begin() + 5, s[0].words.end()), k.items) << k.name;
        }
        if (k.textBytes) {
            // With format 8 an item is a byte, so the item count is the length of the text.
            EXPECT_EQ(s[0].words[4], (uint32_t)k.textBytes) << k.name;
        }
    }
    // the client-reset flag clears the state hint
    xdt.settings |= XDT_CLIENT_RESET;
    g_local.clear();
    dispatch(64, W().c8(0).c32(TOP).c32(35).c32(0x27).raw(Bytes(32, 0)).b);
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(sent()[0].words[5], 0x25u);
    xdt.settings = 0;
    // a 64 x 64 icon goes in one request
    g_local.clear();
    W icon;
    // An icon is its width and height followed by one word per pixel, so 64 x 64 gives 2 + 4096 =
    // 4098 items, and the last pixel is numbered 4095, or 0xFFF.
    icon.c32(64).c32(64);
    for (int i = 0; i < 64 * 64; i++) icon.c32(0xFF000000u | (uint32_t)i);
    dispatch(64, W().c8(0).c32(TOP).c32(85).raw(icon.b).b);
    std::vector<XRequest> s = sent();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].words[4], 4098u);
    EXPECT_EQ(s[0].words.back(), 0xFF000FFFu);
}

// What the simulated proxy's own decoder makes of the upstream bytes: "code items format".
std::string peerDecodes(const std::string &bytes)
{
    harness::TempDir dir;
    std::string path = dir.file("up");
    // The stream is a temporary and closes at the end of the statement, so the file is complete
    // before the script opens it.
    std::ofstream(path, std::ios::binary) << bytes;
    std::string out;
    harness::run_command({harness::python3(), "-c",
                          "import sys; sys.path.insert(0, '" TVMXC_SOURCE_DIR "/tests/peer')\n"
                          "from tvmpeer import leanx, window\n"
                          "o = leanx.Order(b'l')\n"
                          "for code, body, _ in leanx.UpstreamParser(o).feed(open(sys.argv[1], 'rb').read()):\n"
                          "    f = window.decode(o, code, body)\n"
                          "    print(code, f['items'], f['format'], f['window'], f['property'])\n",
                          path},
                         &out);
    return out;
}

// Message 65, in both frame forms, as the proxy decodes it.
TEST_F(Requests, PropertyReportGoesUp)
{
    const uint16_t shorts[2] = {0x1234, 0x5678};
    // In order: window, property, type, bits per item, item count and data. The ids and atoms are
    // LeanX numbers, since the message goes to the proxy.
    LxPropertyRecord r = {TOP, 39, 31, 16, 2, shorts};
    ASSERT_EQ(lxReqChangeProperty(&r), 1);
    // The length of 7 words is 28 bytes: a 4-byte head, 20 bytes of fields and two 16-bit items.
    EXPECT_EQ(Bytes(g_up.begin(), g_up.end()),
              W().c8(0x80).c8(65).c16(7).c32(TOP).c32(39).c32(31).c8(16).c8(0).c16(0).c32(2).c16(0x1234).c16(0x5678).b);
    EXPECT_EQ(peerDecodes(g_up), "65 2 16 " + std::to_string(TOP) + " 39\n");
    g_up.clear();
    // 70000 words do not fit the 16-bit length, which forces the longer frame.
    std::vector<uint32_t> icon(70000, 0xAABBCCDD);
    r = {TOP, 85, 6, 32, (uint32_t)icon.size(), icon.data()};
    ASSERT_EQ(lxReqChangeProperty(&r), 1);
    ASSERT_EQ(g_up.size(), 8u + 20u + 4u * 70000u);
    const uint8_t *u = (const uint8_t *)g_up.data();
    // A 16-bit length of 0 says that the real length is the 32-bit one after it, making the head 8
    // bytes. The total of 280028 bytes is 70007 words.
    EXPECT_EQ(getCARD16(u + 2), 0u);
    EXPECT_EQ(getCARD32(u + 4), 5u + 70000u + 2u);  // words, head included
    // The item count follows 16 bytes of fields, so the longer head moves it from offset 20 to 24.
    EXPECT_EQ(getCARD32(u + 24), 70000u);
    EXPECT_EQ(peerDecodes(g_up), "65 70000 32 " + std::to_string(TOP) + " 85\n");
    // X11 properties have items of 8, 16 or 32 bits; another width is refused with 0.
    r.format = 12;
    EXPECT_EQ(lxReqChangeProperty(&r), 0);
}

}  // namespace
