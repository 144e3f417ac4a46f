// Hostile LeanX display requests (built by the simulated proxy in tests/peer) against the
// real handlers over a local X connection sink: each gets its error code, writes nothing to
// the local server and changes no resource; every request cut at every byte is refused or
// handled without a byte beyond what it may send.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "dix/display.h"
#include "dix/leanx/cmap.h"
#include "dix/leanx/dispatch.h"
#include "dix/leanx/gc.h"
#include "dix/resource.h"
#include "dix/screen.h"
#include "dix/window.h"
#include "foundation/pack.h"
#include "fuzz/xsink.h"
#include "harness/tmphome.h"
#include "harness/xserver.h"

namespace {

// The low 21 bits number a resource within its client, and kClient sets the first bit above them.
// The fixture's ids therefore all belong to client 1, the table elements() reads.
const uint32_t kMask = 0x1FFFFF, kClient = 1u << 21;
// SetUp registers every id here except NEW. NEW stays free, so a request that should be refused
// can be checked for having created nothing under it.
const uint32_t P = kClient | 0x10, P1 = kClient | 0x11, G = kClient | 0x20, C = kClient | 0x30,
               CM = kClient | 0x40, ROOT = kClient | 0x50, WIN = kClient | 0x51, NEW = kClient | 0x99,
               GLXP = kClient | 0x60;

// Turns the placeholders of a script into decimal ids, working on its own copy: "$P1" becomes
// 2097169, which is 0x200011.
std::string ids(std::string s)
{
    // A name that begins with another one must stand before it. If $P came before $P1, the text
    // "$P1" would turn into 20971681, the id of P followed by a stray 1.
    static const std::pair<const char *, uint32_t> names[] = {
        {"$GLXP", GLXP}, {"$P1", P1}, {"$P", P}, {"$G", G}, {"$CM", CM}, {"$C", C}, {"$ROOT", ROOT}, {"$WIN", WIN}, {"$NEW", NEW}};
    // Each search restarts at the beginning of the string. It still ends, because the digits put
    // in contain no '$' that could match again.
    for (auto &n : names)
        for (size_t at; (at = s.find(n.first)) != std::string::npos;)
            s.replace(at, strlen(n.first), std::to_string(n.second));
    return s;
}

// Has the simulated proxy encode all groups in one run and returns one frame per group, in order.
// A failed run gives an empty vector, so callers must compare the size with their own list before
// indexing.
std::vector<std::vector<uint8_t>> buildFrames(const std::vector<std::string> &groups)
{
    harness::TempDir dir;
    // Each group is already a JSON array, so the script is an array of arrays.
    std::string path = dir.file("r.json"), all = "[";
    for (size_t i = 0; i < groups.size(); i++)
        all += (i ? "," : "") + ids(groups[i]);
    harness::write_file(path, all + "]");
    std::string out;
    std::vector<std::vector<uint8_t>> frames;
    if (harness::run_command(harness::peer_run({"frames", "--script", path}), &out) != 0)
        return frames;
    // The output holds one frame per line in hex: "0a1f" gives the bytes 0x0a and 0x1f. Text after
    // the last newline and an odd final digit are dropped.
    for (size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1) {
        std::vector<uint8_t> b;
        for (size_t i = at; i + 1 < nl; i += 2)
            b.push_back(uint8_t(strtol(out.substr(i, 2).c_str(), nullptr, 16)));
        frames.push_back(b);
    }
    return frames;
}

// The payload is borrowed from the byte vector, which must stay alive and unresized while the
// Frame is in use.
struct Frame {
    int opcode;
    const uint8_t *payload;
    int length;
};

// Needs at least two bytes. A second byte of 255 marks the long form with a six-byte head, so 300
// bytes leave a payload of 294. The length comes from the vector's size, not from the length
// written in the head.
Frame split(const std::vector<uint8_t> &b)
{
    int head = b[1] == 255 ? 6 : 2;
    return {b[0], b.data() + head, int(b.size()) - head};
}

XSink *g_sink;

// The connection, the resource types and the visual map are set up once for the suite, while the
// resources are made anew for each test. A test may therefore change or free them without
// affecting the next one.
class HostileDraw : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        xio = xsinkOpen(&g_sink);
        ASSERT_NE(xio, nullptr);
        RESOURCE_ID_MASK = kMask;
        // The mask is an unbroken run of low ones, so its bit count is also the shift to the
        // client number: 21, the same shift as in kClient.
        CLIENTOFFSET = __builtin_popcount(kMask);
        set_xid_range(xio->info->resource_id_mask, xio->info->resource_id_base);
        xioPrecalcOffsets(xio, 24);
        create_scratch_objects();
        RegisterWindowResourceType();
        lxRegisterDrawTypes();
        init_visual_mapper();
        // Visual 4 is the one the valid CreateColormap script names. The case with visual 99
        // expects to be refused with code 2.
        add_visual_map(4, 0x24);
    }
    static void TearDownTestSuite() {
        // Resources go first, while xio still points to an open connection.
        FreeAllResources();
        sioClose(&xio->sio);
        xio = nullptr;
    }
    void SetUp() override {
        ASSERT_NE(CreateScreens(), nullptr);
        ASSERT_NE(CreatePixmap(P, 16, 16, 24), nullptr);
        // The depth 1 pixmap serves as source for CopyPlane and as source and mask for the glyph
        // cursors.
        ASSERT_NE(CreatePixmap(P1, 16, 16, 1), nullptr);
        ASSERT_NE(CreateGC(G), nullptr);
        ASSERT_NE(createCursor(C), nullptr);
        ColormapRec *cm = CreateColormap(CM);
        ASSERT_NE(cm, nullptr);
        ASSERT_NE(CreateWindow(ROOT, 0, 0, 0, 100, 100, 0, 24, 1), nullptr);
        // ROOT must exist by now, since it is named as the parent.
        ASSERT_NE(CreateWindow(WIN, ROOT, 0, 0, 10, 10, 0, 24, 1), nullptr);
        // a GLX pixmap: a drawable whose record is a bare id pair, without a drawable head
        IdPairRec *glx = (IdPairRec *)calloc(1, sizeof *glx);
        glx->id = GLXP;
        glx->local = AddResource(GLXP, RT_GLX_PIXMAP, glx);
        ASSERT_NE(glx->local, 0u);
    }
    void TearDown() override { FreeAllResources(); }

    // Flushes before reading the count. Otherwise a request still waiting in the output buffer
    // would be missed by the before and after comparisons.
    static uint64_t sent() {
        xio->sio.flush(&xio->sio);
        return xsinkBytes(xio, g_sink);
    }
    // Shows whether a request added or removed an entry for client 1. A client without a table
    // counts as 0.
    static int elements() {
        ClientResourceTable *t = lxClientTable(1);
        return t ? t->elements : 0;
    }
    // The code the dispatch would trace for this payload length.
    static int run(const Frame &f, int length) {
        const LxSlot *s = lxDispatchSlot(f.opcode);
        if (!s || !s->handler)
            return LX_BAD_REQUEST;
        // A payload below the minimum never reaches the handler. With a minimum of 8, lengths 0 to
        // 7 are answered here and the handler first runs at 8.
        if (length < s->minimum)
            return LX_BAD_LENGTH;
        return s->handler(f.payload, length);
    }
};

TEST_F(HostileDraw, FixedPartsAreTheDispatchMinimums)
{
    // Maps each opcode to the payload bytes its handler may rely on. A change to the fixed part of
    // a request has to be made here as well.
    const std::map<int, int> want = {{2, 4},   {3, 9},   {4, 8},   {5, 4},   {9, 4},   {10, 8},  {11, 8},
                                     {12, 8},  {13, 8},  {14, 8},  {15, 8},  {16, 8},  {17, 9},  {22, 24},
                                     {23, 28}, {26, 24}, {27, 4},  {28, 8},  {29, 12}, {61, 8},  {62, 5},
                                     {63, 4},  {75, 12}, {85, 4}};
    for (auto &kv : want) {
        const LxSlot *s = lxDispatchSlot(kv.first);
        ASSERT_TRUE(s && s->handler) << kv.first;
        EXPECT_EQ(s->minimum, kv.second) << "opcode " << kv.first;
    }
}

// Each case runs twice: through the handler directly, to see the exact code, and then as a whole
// frame through lxDispatch, which must return 1 and also send nothing.
TEST_F(HostileDraw, EachVariantGetsItsCodeAndSendsNothing)
{
    struct Case {
        const char *json;
        int code;
    };
    // The case table keeps c_str() pointers into these strings, so they must be complete before it
    // is built and unchanged while it is used.
    static std::string manyPoints, manyBoxes;
    manyPoints = R"([{"name":"PolyPoint","drawable":$P,"gc":$G,"points":[)";
    // At 4 bytes a point in the X protocol this makes 280,000 bytes, more than the 262,140 that
    // the 16-bit length of a core request can express.
    for (int i = 0; i < 70000; i++)
        manyPoints += i ? ",[1,2]" : "[1,2]";
    manyPoints += "]}]";
    manyBoxes = R"([{"name":"ChangeGC","id":$G,"foreground":[1,2,3,0],"clip":[)";
    // The same limit for clip rectangles: 40,000 of 8 bytes each are 320,000 bytes.
    for (int i = 0; i < 40000; i++)
        manyBoxes += i ? ",[0,0,4,4]" : "[0,0,4,4]";
    manyBoxes += "]}]";
    // Many cases pass a live id of the wrong type, and the code depends on the role it was given
    // in: the GC $G is refused with 9 as a drawable and with 6 as a cursor. Others put a good
    // field before a bad one, such as a foreground followed by a wrong tile, so that a partly
    // applied change would show in the GC record.
    const std::vector<Case> cases = {
        {R"([{"name":"CreateGC","id":$NEW,"depth":0}])", 2},
        {R"([{"name":"CreateGC","id":0,"depth":24}])", 11},  // id 0 registers nothing
        {R"([{"name":"CreateGC","id":$NEW,"depth":33}])", 2},
        {R"([{"name":"CreateGC","id":$NEW,"depth":200,"foreground":[1,2,3,4]}])", 2},
        {R"([{"name":"CreateGC","id":$NEW,"dashes":[4,4],"dash_n":3}])", 16},
        {R"([{"name":"ChangeGC","id":$G,"line_width":9,"dashes":[4,4,1],"dash_n":200}])", 16},
        {R"([{"name":"ChangeGC","id":$G,"dashes":[]}])", 2},
        {R"([{"name":"ChangeGC","id":$G,"dashes":[3,0]}])", 2},
        {R"([{"name":"ChangeGC","id":$P,"foreground":[1,2,3,0]}])", 13},
        {R"([{"name":"ChangeGC","id":$G,"foreground":[1,2,3,0],"tile":$G}])", 4},
        {R"([{"name":"ChangeGC","id":$G,"stipple":$WIN}])", 4},
        {R"([{"name":"ChangeGC","id":$G,"clip_mask":$C}])", 4},
        {R"([{"name":"ChangeGC","id":$G,"font":$P}])", 7},
        {R"([{"name":"PolyLine","drawable":$G,"gc":$G,"points":[[1,1],[2,2]]}])", 9},
        {R"([{"name":"PolyFillRect","drawable":$P,"gc":$P,"rects":[[1,1,2,2]]}])", 13},
        {R"([{"name":"PolyFillPolygon","drawable":$C,"gc":$G,"points":[[1,1],[2,2],[0,3]]}])", 9},
        {R"([{"name":"CopyArea","src":$G,"dst":$P,"gc":$G,"sx":0,"sy":0,"dx":0,"dy":0,"width":1,"height":1}])", 9},
        {R"([{"name":"CopyArea","src":$P,"dst":$P,"gc":0,"sx":0,"sy":0,"dx":0,"dy":0,"width":1,"height":1}])", 13},
        {R"([{"name":"CopyPlane","src":$P1,"dst":$CM,"gc":$G,"sx":0,"sy":0,"dx":0,"dy":0,"width":1,"height":1}])", 9},
        {R"([{"name":"CopyPlane","src":$GLXP,"dst":$P,"gc":$G,"sx":0,"sy":0,"dx":0,"dy":0,"width":1,"height":1}])", 9},
        {R"([{"name":"ClearArea","window":$P,"x":0,"y":0,"width":1,"height":1}])", 3},
        {R"([{"name":"CreateGlyphCursor","id":$NEW,"source":$P1,"mask":0,"fg":0,"bg":0}])", 4},
        {R"([{"name":"CreateGlyphCursor","id":$NEW,"source":$G,"mask":$P1,"fg":0,"bg":0}])", 4},
        {R"([{"name":"DisplayCursor","cursor":$P,"window":$WIN}])", 6},
        {R"([{"name":"DisplayCursor","cursor":$C,"window":$P}])", 3},
        {R"([{"name":"RecolorCursor","cursor":$G,"fg":1,"bg":2}])", 6},
        {R"([{"name":"CreateColormap","id":$NEW,"visual":99}])", 2},
        {R"([{"name":"CreateColormap","id":0,"visual":4}])", 11},
        {R"([{"name":"CreateGlyphCursor","id":0,"source":$P1,"mask":$P1,"fg":0,"bg":0}])", 11},
        {R"([{"name":"ChangeColormap","id":$G,"first":1,"colours":[[1,2,3]]}])", 12},
        {R"([{"name":"ChangeColormap_Pseudo","id":$P}])", 12},
        {manyPoints.c_str(), 16},
        {manyBoxes.c_str(), 16},
    };
    std::vector<std::string> groups;
    for (const Case &c : cases)
        groups.push_back(c.json);
    std::vector<std::vector<uint8_t>> frames = buildFrames(groups);
    ASSERT_EQ(frames.size(), cases.size());
    // A shallow copy, so the later memcmp covers the record's own bytes but not memory its fields
    // point to.
    const GCRec before = *(GCRec *)LookupIDByType(G, RT_GC);
    for (size_t i = 0; i < cases.size(); i++) {
        // Shortened because the two generated scripts run to hundreds of thousands of characters.
        SCOPED_TRACE(std::string(cases[i].json).substr(0, 120));
        Frame f = split(frames[i]);
        uint64_t bytes = sent();
        int count = elements();
        EXPECT_EQ(run(f, f.length), cases[i].code);
        EXPECT_EQ(sent(), bytes) << "sent to the local server";
        EXPECT_EQ(elements(), count);
        EXPECT_EQ(lxDispatch(NULL, frames[i].data(), int(frames[i].size())), 1);  // the link stays
        EXPECT_EQ(sent(), bytes);
    }
    const GCRec *after = (GCRec *)LookupIDByType(G, RT_GC);
    EXPECT_EQ(memcmp(&before, after, sizeof before), 0) << "the GC record changed";
    // These are the three types under which the cases try to create NEW.
    EXPECT_EQ(LookupIDByType(NEW, RT_GC), nullptr);
    EXPECT_EQ(LookupIDByType(NEW, RT_CURSOR), nullptr);
    EXPECT_EQ(LookupIDByType(NEW, RT_COLORMAP), nullptr);
}

// Feeds every proper prefix of each valid request to its handler, then the whole request. A prefix
// may be accepted when it happens to form a complete shorter request, so only refused ones must
// send nothing.
TEST_F(HostileDraw, EveryRequestCutAtEveryByteIsRefusedOrHandled)
{
    // The requests that destroy or free $NEW find nothing under that id, and are still expected to
    // return 0.
    const std::vector<std::string> valid = {
        R"([{"name":"CreateGC","id":$NEW,"depth":24,"foreground":[1,2,3,0],"tile":$P,"ts_x":-1,"dash_offset":2,"dashes":[3,1],"clip":[[0,0,4,4]]}])",
        R"([{"name":"ChangeGC","id":$G,"function":6,"plane_mask":[9,9,9,9],"line_width":3,"dashes":[2,2],"clip":"none"}])",
        R"([{"name":"PolyPoint","drawable":$P,"gc":$G,"points":[[1,2],[3,4]]}])",
        R"([{"name":"PolyLine","drawable":$P,"gc":$G,"points":[[1,2],[3,4]]}])",
        R"([{"name":"PolySegment","drawable":$P,"gc":$G,"segments":[[1,2,3,4]]}])",
        R"([{"name":"PolyRectangle","drawable":$P,"gc":$G,"rects":[[1,2,3,4]]}])",
        R"([{"name":"PolyFillRect","drawable":$P,"gc":$G,"rects":[[1,2,3,4]]}])",
        R"([{"name":"PolyArc","drawable":$P,"gc":$G,"arcs":[[1,2,3,4,5,6]]}])",
        R"([{"name":"PolyFillArc","drawable":$P,"gc":$G,"arcs":[[1,2,3,4,5,6]]}])",
        R"([{"name":"PolyFillPolygon","drawable":$P,"gc":$G,"shape":2,"points":[[1,2],[3,4],[0,5]]}])",
        R"([{"name":"CopyArea","src":$P,"dst":$P,"gc":$G,"sx":0,"sy":0,"dx":1,"dy":1,"width":2,"height":2}])",
        R"([{"name":"CopyPlane","src":$P1,"dst":$P,"gc":$G,"sx":0,"sy":0,"dx":1,"dy":1,"width":2,"height":2,"plane":1}])",
        R"([{"name":"ClearArea","window":$WIN,"x":0,"y":0,"width":2,"height":2}])",
        R"([{"name":"CreateGlyphCursor","id":$NEW,"source":$P1,"mask":$P1,"fg":255,"bg":0,"x":1,"y":1}])",
        R"([{"name":"DisplayCursor","cursor":$C,"window":$WIN}])",
        R"([{"name":"RecolorCursor","cursor":$C,"fg":1,"bg":2}])",
        R"([{"name":"CreateColormap","id":$NEW,"visual":4}])",
        R"([{"name":"ChangeColormap","id":$CM,"first":10,"colours":[[1,2,3],[4,5,6]]}])",
        R"([{"name":"ChangeColormap_Pseudo","id":$CM}])",
        R"([{"name":"DestroyDrawable","id":$NEW}])",
        R"([{"name":"DestroyGC","id":$NEW}])",
        R"([{"name":"FreeCursor","id":$NEW}])",
        R"([{"name":"DestroyColormap","id":$NEW}])",
        R"([{"name":"DestroyFont","id":$NEW}])",
    };
    std::vector<std::vector<uint8_t>> frames = buildFrames(valid);
    ASSERT_EQ(frames.size(), valid.size());
    for (size_t i = 0; i < frames.size(); i++) {
        Frame f = split(frames[i]);
        SCOPED_TRACE("opcode " + std::to_string(f.opcode));
        for (int k = 0; k < f.length; k++) {
            std::vector<uint8_t> cut(f.payload, f.payload + k);  // exactly k bytes, for ASan
            Frame c = {f.opcode, cut.data(), k};
            uint64_t bytes = sent();
            // At k = 0 the data pointer may be null. It is not read, because the minimum check in
            // run() refuses the length first.
            int result = run(c, k);
            if (result) {
                EXPECT_EQ(sent(), bytes) << "cut at " << k << " gave " << result << " and sent";
            }
            if (k < lxDispatchSlot(f.opcode)->minimum) {
                EXPECT_EQ(result, LX_BAD_LENGTH) << "cut at " << k;
            }
        }
        // A long enough cut may have been accepted and have created NEW. It is removed here so
        // that the whole request starts with a free id.
        FreeResourceByType(NEW, RT_GC, 0);
        FreeResourceByType(NEW, RT_CURSOR, 0);
        FreeResourceByType(NEW, RT_COLORMAP, 0);
        // Read again after the cleanup, so that anything sent by the cuts or by freeing NEW is not
        // credited to the whole request.
        uint64_t bytes = sent();
        EXPECT_EQ(run(f, f.length), 0);
        // For these six opcodes only the return value is checked, since success need not put
        // anything on the wire.
        if (f.opcode != 9 && f.opcode != 2 && f.opcode != 5 && f.opcode != 27 && f.opcode != 63 && f.opcode != 85) {
            EXPECT_GT(sent(), bytes) << "the whole request sent nothing";
        }
        // Leaves NEW free for the next request in the list.
        FreeResourceByType(NEW, RT_GC, 0);
        FreeResourceByType(NEW, RT_CURSOR, 0);
        FreeResourceByType(NEW, RT_COLORMAP, 0);
    }
}

}  // namespace
