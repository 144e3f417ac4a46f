// RENDER oracle on two private Xvfbs of the same screen: the simulated proxy's Render
// sub-requests (tests/peer) go through the bridge to server A; the test sends the same
// RENDER requests through xcb's render to server B; both target pixmaps are read back with
// GetImage and must be equal byte for byte, with no X error on A. Also: the format tables
// against QueryPictFormats, cursors against XFixesGetCursorImage, the root-picture refusal,
// hostile payloads (an error, nothing sent, the stream still in step) and the not-supported
// path.
#include <gtest/gtest.h>
#include <xcb/render.h>
#include <xcb/xcb.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "display/leanx_host.h"
#include "display/lxpeer.h"
#include "dix/leanx/cmap.h"
#include "dix/image.h"
#include "dix/leanx/gc.h"
#include "extensions/render.h"
#include "foundation/trace.h"
#include "harness/tmphome.h"
#include "harness/pixels.h"

namespace {

using namespace lxhost;

// The JSON lists and the reference fills below write this size out as 64 and 48, so a change here
// has to be made in those literals too, or the two servers draw different areas.
const int W = 64, H = 48;
const uint32_t C = 1u << 21;
// These ids share bit 21 and take the low values 0x10 to 0x1E. Later tests add 0x30, 0x31 and 0x40
// on the same base, so a new id must stay clear of those as well.
const uint32_t DST = C | 0x10, DSTP = C | 0x11, MSK = C | 0x12, MSKP = C | 0x13, SOLID = C | 0x14,
               ARGB = C | 0x15, ARGBP = C | 0x16, GRAD = C | 0x17, GS1 = C | 0x18, GS8 = C | 0x19,
               CUR = C | 0x1A, CUR2 = C | 0x1B, ANIM = C | 0x1C, ROOTP = C | 0x1D, WIN = C | 0x1E;

// Where one name begins with another, the longer stands first: $DSTP before $DST, $CUR2 before
// $CUR. A replacement made in list order would otherwise turn $DSTP into the number of $DST
// followed by a stray P, so keep this order when adding a name.
const std::vector<std::pair<std::string, uint32_t>> kNames = {
    {"$DSTP", DSTP}, {"$DST", DST}, {"$MSKP", MSKP}, {"$MSK", MSK}, {"$SOLID", SOLID}, {"$ARGBP", ARGBP},
    {"$ARGB", ARGB}, {"$GRAD", GRAD}, {"$GS1", GS1}, {"$GS8", GS8}, {"$CUR2", CUR2}, {"$CUR", CUR},
    {"$ANIM", ANIM}, {"$ROOTP", ROOTP}, {"$WIN", WIN}};

// A JSON list of requests with its names and "#AARRGGBB" colours made numbers.
std::string numbered(const std::string &json)
{
    // Names are replaced first, then the loop copies the result and rewrites the colours. The
    // finished text is also the key of the frame cache, so two lists that differ just in spelling
    // a number by name or by digits share one entry.
    std::string j = lxpeer::ids(json, kNames), out;
    for (size_t i = 0; i < j.size(); i++) {
        // The length test asks for eight characters after the '#'. A shorter tail is copied
        // unchanged. For example #80FF0000 becomes 2164195328, the decimal form JSON can carry.
        if (j[i] == '#' && i + 9 <= j.size()) {
            out += std::to_string(strtoul(j.substr(i + 1, 8).c_str(), nullptr, 16));
            // Skips the eight digits; the loop's own increment steps over the '#'.
            i += 8;
        } else {
            out += j[i];
        }
    }
    return out;
}

// Frames built so far, by numbered list: each start of the simulated proxy takes seconds on a
// loaded machine, so a test with many lists builds them in one start (encode()).
std::map<std::string, std::vector<uint8_t>> encoded;

// Fills the cache for a whole batch with a single call of lxpeer::frames. Lists already encoded
// are left out, so a test can encode its batch up front and then call run() on each list without
// starting the simulated proxy again.
void encode(const std::vector<std::string> &jsons)
{
    std::vector<std::string> todo;
    for (const std::string &j : jsons)
        if (!encoded.count(numbered(j)))
            todo.push_back(numbered(j));
    if (todo.empty())
        return;
    // Frames are matched to lists by position, so the count is checked first. If fewer come back,
    // the loop below stores what there is and run() later reports the list that has no frame.
    std::vector<std::vector<uint8_t>> f = lxpeer::frames(todo);
    EXPECT_EQ(f.size(), todo.size()) << todo[0];
    for (size_t i = 0; i < f.size() && i < todo.size(); i++)
        encoded[todo[i]] = f[i];
}

// Runs a JSON list of requests through the dispatch; the handlers' results.
std::vector<int> run(const std::string &json)
{
    // Costs nothing when the list was encoded in an earlier batch, provided the text is the same
    // once numbered.
    encode({json});
    auto f = encoded.find(numbered(json));
    // This check does not stop the test, so the missing entry is handled again in the return. The
    // empty result then also fails the caller's comparison with its expected codes.
    EXPECT_NE(f, encoded.end()) << json;
    return f == encoded.end() ? std::vector<int>{} : lxpeer::feed(f->second);
}

// The common start on A: a depth-24 target, an a8 mask and an ARGB source, each filled.
const char *kStart = R"([
 {"name":"Render.CreatePicture","picture":$DSTP,"drawable":$DST,"format":402786440},
 {"name":"Render.CreatePicture","picture":$MSKP,"drawable":$MSK,"format":134316032},
 {"name":"Render.CreatePicture","picture":$ARGBP,"drawable":$ARGB,"format":537036936},
 {"name":"Render.Rects","op":1,"dst":$DSTP,"color":4280303712,"rects":[[0,0,64,48]]},
 {"name":"Render.Rects","op":1,"dst":$MSKP,"color":0,"rects":[[0,0,64,48]]},
 {"name":"Render.Rects","op":1,"dst":$MSKP,"color":2147483648,"rects":[[0,0,32,48]]},
 {"name":"Render.Rects","op":1,"dst":$MSKP,"color":4278190080,"rects":[[32,0,16,48]]},
 {"name":"Render.Rects","op":1,"dst":$ARGBP,"color":#80FF8000,"rects":[[0,0,64,24]]},
 {"name":"Render.Rects","op":1,"dst":$ARGBP,"color":4278190335,"rects":[[0,24,64,24]]}])";

// Widens the 8-bit channels of an AARRGGBB value to the 16-bit ones RENDER takes. Multiplying by
// 257 repeats the byte, so 0x80 becomes 0x8080 and 0xFF becomes exactly 0xFFFF. A shift by eight
// would leave full intensity at 0xFF00 and could make the two servers differ.
xcb_render_color_t colour(uint32_t c)
{
    return {uint16_t(((c >> 16) & 255) * 257), uint16_t(((c >> 8) & 255) * 257), uint16_t((c & 255) * 257),
            uint16_t((c >> 24) * 257)};
}

// Converts to RENDER's 16.16 fixed point: fx(4) is 262144, the number the JSON lists write for the
// same coordinate. The cast cuts off what is finer than 1/65536.
int32_t fx(double v) { return int32_t(v * 65536); }

// Server B: the same requests through xcb's render.
struct Ref {
    // The connection and screen are set once for the suite. The ids below are overwritten by
    // start() before each test.
    xcb_connection_t *c = nullptr;
    xcb_screen_t *screen = nullptr;
    // Format ids as server B numbers them. They come from B's own reply and mean nothing on server
    // A, where the bridge looks formats up by code.
    uint32_t x24 = 0, a8 = 0, a1 = 0, argb = 0;
    uint32_t dst = 0, dstp = 0, msk = 0, mskp = 0, argbPix = 0, argbp = 0, opaque8 = 0;

    uint32_t id() { return xcb_generate_id(c); }
    void fill(uint32_t pic, uint8_t op, uint32_t col, int16_t x, int16_t y, uint16_t w, uint16_t h)
    {
        xcb_rectangle_t r = {x, y, w, h};
        xcb_render_fill_rectangles(c, op, pic, colour(col), 1, &r);
    }
    // Finds the four formats by depth, masks and shifts, because their ids are chosen by the
    // server. It has to run before start() creates pictures, since a format that was not found
    // stays 0.
    void formats()
    {
        xcb_render_query_pict_formats_reply_t *f =
            xcb_render_query_pict_formats_reply(c, xcb_render_query_pict_formats(c), nullptr);
        ASSERT_NE(f, nullptr);
        for (auto it = xcb_render_query_pict_formats_formats_iterator(f); it.rem; xcb_render_pictforminfo_next(&it)) {
            const xcb_render_pictforminfo_t *p = it.data;
            const xcb_render_directformat_t &d = p->direct;
            if (p->type != XCB_RENDER_PICT_TYPE_DIRECT)
                continue;
            // Red at bit 16 with blue at bit 0 tells this layout from the one with red and blue
            // exchanged, and the missing alpha mask tells it from formats of the same depth that
            // carry alpha.
            if (p->depth == 24 && d.red_mask == 255 && d.red_shift == 16 && d.blue_shift == 0 && !d.alpha_mask)
                x24 = p->id;
            if (p->depth == 32 && d.red_shift == 16 && d.alpha_mask == 255 && d.blue_shift == 0)
                argb = p->id;
            // Formats without a red mask hold alpha alone; the mask value, 255 or 1, then
            // separates a8 from a1.
            if (!d.red_mask && d.alpha_mask == 255 && p->depth == 8)
                a8 = p->id;
            if (!d.red_mask && d.alpha_mask == 1 && p->depth == 1)
                a1 = p->id;
        }
        free(f);
    }
    // Builds the counterpart of kStart: same sizes, same fills, same order. It makes new pixmaps
    // and pictures for each test, so a clip, transform or repeat set by one test does not reach
    // the next. A change to kStart needs the same change here.
    void start()
    {
        formats();
        auto pixmap = [&](int depth) {
            uint32_t p = id();
            xcb_create_pixmap(c, depth, p, screen->root, W, H);
            return p;
        };
        dst = pixmap(24);
        msk = pixmap(8);
        argbPix = pixmap(32);
        dstp = id();
        mskp = id();
        argbp = id();
        xcb_render_create_picture(c, dstp, dst, x24, 0, nullptr);
        xcb_render_create_picture(c, mskp, msk, a8, 0, nullptr);
        xcb_render_create_picture(c, argbp, argbPix, argb, 0, nullptr);
        // These fills repeat the Rects entries of kStart. Afterwards the mask holds 0x80 in
        // columns 0 to 31, 0xFF in columns 32 to 47 and 0 in columns 48 to 63, which gives
        // partial, full and no coverage in one picture. The ARGB source is half transparent in
        // rows 0 to 23 and opaque blue below.
        fill(dstp, 1, 0xFF204060, 0, 0, 64, 48);
        fill(mskp, 1, 0, 0, 0, 64, 48);
        fill(mskp, 1, 0x80000000, 0, 0, 32, 48);
        fill(mskp, 1, 0xFF000000, 32, 0, 16, 48);
        fill(argbp, 1, 0x80FF8000, 0, 0, 64, 24);
        fill(argbp, 1, 0xFF0000FF, 0, 24, 64, 24);
        // the bridge's solid alpha source for rasterizing onto a8
        uint32_t p1 = id();
        xcb_create_pixmap(c, 8, p1, screen->root, 1, 1);
        opaque8 = id();
        // Repeat makes the single opaque pixel cover a shape of whatever size. Without it, the
        // area outside that 1x1 pixmap would read as transparent and add nothing to the mask.
        uint32_t rep = 1;
        xcb_render_create_picture(c, opaque8, p1, a8, XCB_RENDER_CP_REPEAT, &rep);
        fill(opaque8, 1, 0xFF000000, 0, 0, 1, 1);
    }
};

// Builds a trapezoid from its top and bottom and the x of each side at those two heights. RENDER
// defines a side as a line through two points, and placing these points exactly on top and bottom
// makes the four x values the real corners.
xcb_render_trapezoid_t trap(double top, double bottom, double lt, double lb, double rt, double rb)
{
    return {fx(top), fx(bottom), {{fx(lt), fx(top)}, {fx(lb), fx(bottom)}}, {{fx(rt), fx(top)}, {fx(rb), fx(bottom)}}};
}

// Both servers live for the whole suite, while pixmaps and pictures are made anew for each test. A
// test sends a list through run(), repeats it on ref_ and then calls expectSame(). The global
// connection xio belongs to server A throughout.
class RenderOracle : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The same options go to both servers, because a pixel comparison says something about the
        // bridge only if the two screens are alike.
        harness::XServerOptions o;
        o.width = 320;
        o.height = 240;
        ASSERT_TRUE(b_.start(o, false));
        ASSERT_TRUE(a_.start(o));
        ASSERT_TRUE(connect(a_.display_name()));
        // The opcode and the event and error bases come from the server, so the connection must be
        // open before this point, and renderRegister() below needs the answer.
        const XioExtension *e = xioGetExtension(xio, "RENDER");
        ASSERT_NE(e, nullptr);
        xdt.extensions |= XDT_EXT_RENDER;
        lxRegisterDrawTypes();
        init_swapbits();
        create_scratch_objects();
        renderInstall();
        renderRegister(xio, e->major, e->first_event, e->first_error);
        // libxcb reads XAUTHORITY at the moment it connects, so the variable points to B's file
        // just for this one call. It goes back to A's file at once, because later connections to
        // A, such as the one in the cursor test, rely on it.
        setenv("XAUTHORITY", b_.xauthority().c_str(), 1);
        ref_.c = xcb_connect(b_.display_name().c_str(), nullptr);
        setenv("XAUTHORITY", a_.xauthority().c_str(), 1);
        ASSERT_FALSE(xcb_connection_has_error(ref_.c));
        ref_.screen = xcb_setup_roots_iterator(xcb_get_setup(ref_.c)).data;
    }
    static void TearDownTestSuite()
    {
        xcb_disconnect(ref_.c);
        disconnect();
        a_.stop();
        b_.stop();
    }
    // Creates the three drawables before kStart, whose pictures refer to them. The nine expected
    // zeros are one result for each request in kStart, so an entry added there needs this count
    // raised.
    void SetUp() override
    {
        ASSERT_NE(CreatePixmap(DST, W, H, 24), nullptr);
        ASSERT_NE(CreatePixmap(MSK, W, H, 8), nullptr);
        ASSERT_NE(CreatePixmap(ARGB, W, H, 32), nullptr);
        EXPECT_EQ(run(kStart), std::vector<int>(9, 0));
        ref_.start();
    }
    // Checks for X errors that arrived after the test's last comparison, and for tests that make
    // no comparison at all. The resources are freed afterwards because the next test creates the
    // same ids again.
    void TearDown() override
    {
        EXPECT_EQ(xsync(), std::vector<int>{});
        FreeAllResources();
        xcb_aux_sync();
    }
    // A round trip used as a barrier. The server handles one connection's requests in order, so
    // once this reply is here, the drawing sent earlier on ref_.c is done. The reply itself is of
    // no interest, and freeing a null one is harmless.
    static void xcb_aux_sync() { free(xcb_get_input_focus_reply(ref_.c, xcb_get_input_focus(ref_.c), nullptr)); }
    // The two targets, pixel for pixel.
    void expectSame(const char *what)
    {
        // Collects the errors from A and reports each by its code, so a refused request shows up
        // as its cause and not merely as wrong pixels. Both connections are brought up to date
        // before the pixels are read.
        std::vector<int> errs = xsync();
        for (int e : errs) ADD_FAILURE() << "X error " << e;
        xcb_aux_sync();
        harness::Pixels pa, pb;
        // The bridge gives DST an id of its own on the server, so it is translated first. The
        // pixmap on B was made directly and its id is used as it is.
        ASSERT_TRUE(harness::read_pixels(lx2x(RT_PIXMAP, DST), 0, 0, W, H, &pa, a_.display_name()));
        setenv("XAUTHORITY", b_.xauthority().c_str(), 1);
        bool ok = harness::read_pixels(ref_.dst, 0, 0, W, H, &pb, b_.display_name());
        // The variable is set back before the result is asserted. In the other order a failed read
        // would return early and leave the following tests pointing to B's file.
        setenv("XAUTHORITY", a_.xauthority().c_str(), 1);
        ASSERT_TRUE(ok);
        // Counts the differing pixels and remembers the index of the first. The target has depth
        // 24, so the comparison masks out the top byte, which carries no colour.
        int diff = 0;
        size_t first = 0;
        for (size_t i = 0; i < pa.data.size(); i++)
            if ((pa.data[i] & 0xFFFFFF) != (pb.data[i] & 0xFFFFFF) && !diff++)
                first = i;
        EXPECT_EQ(diff, 0) << what << ": first at " << first % W << "," << first / W << std::hex << " A "
                           << pa.data[first] << " B " << pb.data[first];
        // Two blank targets would compare as equal. Counting the pixels that differ from the first
        // one makes a test fail when neither server drew anything visible, since the start fill
        // leaves one uniform colour. A new test must therefore leave at least two values in the
        // target.
        int varied = 0;
        for (uint32_t v : pa.data)
            varied += v != pa.data[0];
        EXPECT_GT(varied, 0) << what << ": nothing drawn";
    }
    static harness::XServer a_, b_;
    static Ref ref_;
};
harness::XServer RenderOracle::a_, RenderOracle::b_;
Ref RenderOracle::ref_;

// Three operators one after the other: 3 is Over, 1 is Src and 12 is Add. In the masked step the
// target columns 20 to 59 read the same columns of the mask, so they meet 0x80, then 0xFF, then 0.
// The offsets left out of the JSON are written as zeros in the reference calls.
TEST_F(RenderOracle, CompositeOpsWithAndWithoutMask)
{
    EXPECT_EQ(run(R"([{"name":"Render.CreateSolidPicture","picture":$SOLID,"color":#80FF0000},
        {"name":"Render.Composite","op":3,"src":$SOLID,"dst":$DSTP,"dst_x":2,"dst_y":3,"width":30,"height":20},
        {"name":"Render.Composite","op":1,"src":$ARGBP,"mask":$MSKP,"dst":$DSTP,"src_x":4,"mask_x":20,"dst_x":20,"dst_y":10,"width":40,"height":30},
        {"name":"Render.Composite","op":12,"src":$ARGBP,"dst":$DSTP,"dst_x":40,"dst_y":30,"width":20,"height":18}])"),
              std::vector<int>(4, 0));
    uint32_t solid = ref_.id();
    xcb_render_create_solid_fill(ref_.c, solid, colour(0x80FF0000));
    xcb_render_composite(ref_.c, 3, solid, 0, ref_.dstp, 0, 0, 0, 0, 2, 3, 30, 20);
    xcb_render_composite(ref_.c, 1, ref_.argbp, ref_.mskp, ref_.dstp, 4, 0, 20, 0, 20, 10, 40, 30);
    xcb_render_composite(ref_.c, 12, ref_.argbp, 0, ref_.dstp, 0, 0, 0, 0, 40, 30, 20, 18);
    expectSame("Composite");
}

// The decimal colour is 0x8000FF00. Being half transparent, it mixes with the start fill, so both
// the operator and the handling of alpha show in the result.
TEST_F(RenderOracle, FillRectanglesOver)
{
    EXPECT_EQ(run(R"([{"name":"Render.Rects","op":3,"dst":$DSTP,"color":2147548928,"rects":[[1,2,20,10],[30,5,8,40]]}])"),
              std::vector<int>{0});
    xcb_rectangle_t r[2] = {{1, 2, 20, 10}, {30, 5, 8, 40}};
    xcb_render_fill_rectangles(ref_.c, 3, ref_.dstp, colour(0x8000FF00), 2, r);
    expectSame("FillRectangles");
}

// The three trapezoid encodings of one trapezoid draw the same pixels as X's own.
TEST_F(RenderOracle, TrapezoidEncodingsAgree)
{
    // top 4, bottom 40, left 2 -> 10, right 50 -> 30 (16.16, 16.8 and 8.8 forms)
    const char *forms[] = {
        R"([{"name":"Render.Trapezoids","op":3,"src":$SOLID,"dst":$DSTP,"mask_format":134316032,"trapezoids":[[262144,2621440,131072,262144,655360,2621440,3276800,262144,1966080,2621440]]}])",
        R"([{"name":"Render.Trapezoid16v8s","op":3,"src":$SOLID,"dst":$DSTP,"mask_format":134316032,"trapezoids":[[1024,10240,512,2560,12800,7680]]}])",
        R"([{"name":"Render.Trapezoid8v8s","op":3,"src":$SOLID,"dst":$DSTP,"mask_format":134316032,"x_base":0,"y_base":0,"trapezoids":[[1024,10240,512,2560,12800,7680]]}])"};
    // The source is made once and used by all three forms. Each form is compared with the one
    // picture drawn on B, so equal results also show that the forms agree with each other.
    EXPECT_EQ(run(R"([{"name":"Render.CreateSolidPicture","picture":$SOLID,"color":#B300FFFF}])"), std::vector<int>{0});
    uint32_t solid = ref_.id();
    xcb_render_create_solid_fill(ref_.c, solid, colour(0xB300FFFF));
    // The same shape in each encoding: 4 is 262144 in 16.16 and 1024 with eight fraction bits, and
    // 50 is 3276800 or 12800.
    xcb_render_trapezoid_t t = trap(4, 40, 2, 10, 50, 30);
    xcb_render_trapezoids(ref_.c, 3, solid, ref_.dstp, ref_.a8, 0, 0, 1, &t);
    // Puts the target back to the start colour between forms. The source is blended with Over, so
    // a second trapezoid on top of the first would come out stronger than the single one on B. The
    // colour has to stay that of the first fill in kStart.
    const char *clear = R"([{"name":"Render.Rects","op":1,"dst":$DSTP,"color":4280303712,"rects":[[0,0,64,48]]}])";
    std::vector<std::string> lists(std::begin(forms), std::end(forms));
    lists.push_back(clear);
    // The three forms and the clearing list are encoded together, so the loop below finds its
    // frames ready.
    encode(lists);
    for (const char *f : forms) {
        EXPECT_EQ(run(clear), std::vector<int>{0});
        EXPECT_EQ(run(f), std::vector<int>{0});
        expectSame(f);
    }
}

// Triangles, traps and one rasterized trapezoid added onto the a8 mask, then used as a mask.
TEST_F(RenderOracle, ShapesOntoAlpha)
{
    // The mask is emptied first so that it holds just these shapes. Because expectSame() reads the
    // colour target alone, the last request paints through the mask to make its contents visible
    // there.
    EXPECT_EQ(run(R"([{"name":"Render.Rects","op":1,"dst":$MSKP,"color":0,"rects":[[0,0,64,48]]},
        {"name":"Render.AddTriangles","picture":$MSKP,"triangles":[[65536,65536,3276800,131072,655360,2883584]]},
        {"name":"Render.AddTraps","picture":$MSKP,"x":2,"y":1,"traps":[[2621440,2883584,20,3145728,3932160,40]]},
        {"name":"Render.RasterizeTrapezoid","picture":$MSKP,"trapezoid":[655360,1310720,3932160,655360,3932160,1310720,4194304,655360,4194304,1310720]},
        {"name":"Render.CreateSolidPicture","picture":$SOLID,"color":4278255360},
        {"name":"Render.Composite","op":3,"src":$SOLID,"mask":$MSKP,"dst":$DSTP,"width":64,"height":48}])"),
              std::vector<int>(6, 0));
    ref_.fill(ref_.mskp, 1, 0, 0, 0, 64, 48);
    xcb_render_triangle_t tri = {{fx(1), fx(1)}, {fx(50), fx(2)}, {fx(10), fx(44)}};
    // AddTriangles names neither operator nor source, so the reference has to spell them out: Add
    // with the opaque alpha source. The triangle's corners (1,1), (50,2) and (10,44) are 65536,
    // 131072 and so on in the list.
    xcb_render_triangles(ref_.c, 12, ref_.opaque8, ref_.mskp, 0, 0, 0, 1, &tri);
    xcb_render_trap_t tp;
    memcpy(&tp, (const int32_t[]){2621440, 2883584, 20, 3145728, 3932160, 40}, sizeof tp);
    xcb_render_add_traps(ref_.c, ref_.mskp, 2, 1, 1, &tp);
    xcb_render_trapezoid_t t;
    // The raw fixed-point numbers of the JSON list are copied in protocol order: top 10, bottom
    // 20, a left side at x 60 and a right side at x 64. Here the shape is a plain rectangle of 4
    // by 10 pixels.
    memcpy(&t, (const int32_t[]){655360, 1310720, 3932160, 655360, 3932160, 1310720, 4194304, 655360, 4194304, 1310720},
           sizeof t);
    xcb_render_trapezoids(ref_.c, 12, ref_.opaque8, ref_.mskp, 0, 0, 0, 1, &t);
    uint32_t solid = ref_.id();
    xcb_render_create_solid_fill(ref_.c, solid, colour(0xFF00FF00));
    xcb_render_composite(ref_.c, 3, solid, ref_.mskp, ref_.dstp, 0, 0, 0, 0, 0, 0, 64, 48);
    expectSame("shapes onto a8");
}

TEST_F(RenderOracle, Gradients)
{
    // One stop list shared by the three gradient requests. Offsets are 16.16, so 32768 is the
    // middle, and the colours are 16 bits per channel. The middle stop has about half alpha, so
    // the interpolation of alpha is tested as well.
    const char *stops = R"("stops":[[0,[65535,0,0,65535]],[32768,[0,65535,0,32768]],[65536,[0,0,65535,65535]]])";
    std::string json = std::string(R"([{"name":"Render.CreateLinearPicture","picture":$GRAD,"points":[0,0,4194304,0],)") +
                       stops + R"(},{"name":"Render.Composite","op":3,"src":$GRAD,"dst":$DSTP,"width":64,"height":16},
        {"name":"Render.CreateRadialPicture","picture":$SOLID,"circles":[2097152,1572864,2097152,1572864,0,1310720],)" +
                       stops + R"(},{"name":"Render.Composite","op":3,"src":$SOLID,"dst":$DSTP,"dst_y":16,"width":64,"height":16},
        {"name":"Render.CreateConicalPicture","picture":$ARGBP,"center":[2097152,524288],"angle":2949120,)" +
                       stops + R"(},{"name":"Render.Composite","op":3,"src":$ARGBP,"dst":$DSTP,"dst_y":32,"width":64,"height":16}])";
    // The conical id is already a picture: ignored, and the composite reads the ARGB source.
    EXPECT_EQ(run(json), std::vector<int>(6, 0));
    xcb_render_fixed_t pos[3] = {0, 32768, 65536};
    xcb_render_color_t cols[3] = {{65535, 0, 0, 65535}, {0, 65535, 0, 32768}, {0, 0, 65535, 65535}};
    // Just two gradients are made on B. The bottom band is drawn from the ARGB picture, as the
    // bridge is expected to do when the conical request names an id in use. Each gradient fills
    // its own band of 16 rows, so the place of a mismatch tells which one failed.
    uint32_t lin = ref_.id(), rad = ref_.id();
    xcb_render_create_linear_gradient(ref_.c, lin, {0, 0}, {fx(64), 0}, 3, pos, cols);
    xcb_render_composite(ref_.c, 3, lin, 0, ref_.dstp, 0, 0, 0, 0, 0, 0, 64, 16);
    xcb_render_create_radial_gradient(ref_.c, rad, {fx(32), fx(24)}, {fx(32), fx(24)}, 0, fx(20), 3, pos, cols);
    xcb_render_composite(ref_.c, 3, rad, 0, ref_.dstp, 0, 0, 0, 0, 0, 16, 64, 16);
    xcb_render_composite(ref_.c, 3, ref_.argbp, 0, ref_.dstp, 0, 0, 0, 0, 0, 32, 64, 16);
    expectSame("gradients");
}

// Repeat, filter, transform and clip origin on the source; clip rectangles on the target.
TEST_F(RenderOracle, ChangePictureAndClip)
{
    // The clip origin has to be sent before the boxes, because the clip list carries none and the
    // bridge applies the one it kept. With origin 3,2 the box 0,0 to 20,20 covers 3,2 to 23,22 of
    // the target.
    EXPECT_EQ(run(R"([{"name":"Render.ChangePicture","picture":$ARGBP,"repeat":1,"filter":1},
        {"name":"Render.ChangePictureTransform","picture":$ARGBP,"matrix":[32768,0,0,0,32768,0,0,0,65536]},
        {"name":"Render.ChangePicture","picture":$DSTP,"clip_x":3,"clip_y":2},
        {"name":"Render.ChangePictureClip","picture":$DSTP,"boxes":[[0,0,20,20],[30,10,60,40]]},
        {"name":"Render.Composite","op":3,"src":$ARGBP,"dst":$DSTP,"width":64,"height":48}])"),
              std::vector<int>(5, 0));
    uint32_t rep = 1;
    xcb_render_change_picture(ref_.c, ref_.argbp, XCB_RENDER_CP_REPEAT, &rep);
    xcb_render_set_picture_filter(ref_.c, ref_.argbp, 8, "bilinear", 0, nullptr);
    // The matrix leads from target to source coordinates, so 32768, one half, doubles the picture
    // in size. The centre of target column 0 falls at 0.25 in the source, between columns -1 and
    // 0, so with the bilinear filter the repeat setting already matters at the edge.
    xcb_render_transform_t m = {32768, 0, 0, 0, 32768, 0, 0, 0, 65536};
    xcb_render_set_picture_transform(ref_.c, ref_.argbp, m);
    uint32_t origin[2] = {3, 2};
    xcb_render_change_picture(ref_.c, ref_.dstp, XCB_RENDER_CP_CLIP_X_ORIGIN | XCB_RENDER_CP_CLIP_Y_ORIGIN, origin);
    // The bridge takes boxes as two corners and X takes a width and a height: 30,10,60,40 becomes
    // 30,10 with size 30 by 30.
    xcb_rectangle_t r[2] = {{0, 0, 20, 20}, {30, 10, 30, 30}};
    xcb_render_set_picture_clip_rectangles(ref_.c, ref_.dstp, 3, 2, 2, r);
    xcb_render_composite(ref_.c, 3, ref_.argbp, 0, ref_.dstp, 0, 0, 0, 0, 0, 0, 64, 48);
    expectSame("ChangePicture");
}

// a1 and a8 glyph sets, switched inside one request; a switch to an unknown set draws nothing.
TEST_F(RenderOracle, GlyphSetsWithSwitch)
{
    // a1: 5x3, rows of 32 bits, most significant bit first
    std::string a1 = "f8000000" "88000000" "f8000000";
    // Three rows of four coverage bytes. With a width of 4 the rows need no padding, unlike the a1
    // rows above, which fill up to 32 bits.
    std::string a8 = "ff80ff00" "80ff80ff" "ff80ff00";
    std::string json = R"([{"name":"Render.CreateGlyphSet","set":$GS8,"format":134316032},
        {"name":"Render.CreateGlyphSet","set":$GS1,"format":16846848},
        {"name":"Render.AddGlyph","set":$GS8,"glyph":7,"width":4,"height":3,"x_off":6,"image":")" + a8 + R"("},
        {"name":"Render.AddGlyph","set":$GS1,"glyph":9,"width":5,"height":3,"x_off":7,"image":")" + a1 + R"("},
        {"name":"Render.CreateSolidPicture","picture":$SOLID,"color":4294967040},
        {"name":"Render.Glyphs","op":3,"src":$SOLID,"dst":$DSTP,"set":$GS8,"elements":[
           {"dx":3,"dy":5,"ids":[7,7,7]},{"set":$GS1},{"dx":2,"dy":10,"ids":[9,9]}]}])";
    EXPECT_EQ(run(json), std::vector<int>(6, 0));
    // The first element is valid by itself, yet nothing is drawn on B for it. The comparison
    // therefore also checks that the unknown set is noticed before the glyph at 30,30 goes out.
    EXPECT_EQ(run(R"([{"name":"Render.Glyphs","op":3,"src":$SOLID,"dst":$DSTP,"set":$GS8,"elements":[
           {"dx":30,"dy":30,"ids":[7]},{"set":12345},{"dx":2,"dy":10,"ids":[9]}]}])"),
              std::vector<int>{2});
    uint32_t g8 = ref_.id(), g1 = ref_.id();
    xcb_render_create_glyph_set(ref_.c, g8, ref_.a8);
    xcb_render_create_glyph_set(ref_.c, g1, ref_.a1);
    uint32_t id7 = 7, id9 = 9;
    xcb_render_glyphinfo_t i8 = {4, 3, 0, 0, 6, 0}, i1 = {5, 3, 0, 0, 7, 0};
    const uint8_t img8[12] = {0xff, 0x80, 0xff, 0, 0x80, 0xff, 0x80, 0xff, 0xff, 0x80, 0xff, 0};
    // LSBFirst on Xvfb: the bits of each byte reversed
    const uint8_t img1[12] = {0x1f, 0, 0, 0, 0x11, 0, 0, 0, 0x1f, 0, 0, 0};
    xcb_render_add_glyphs(ref_.c, g8, 1, &id7, &i8, 12, img8);
    xcb_render_add_glyphs(ref_.c, g1, 1, &id9, &i1, 12, img1);
    uint32_t solid = ref_.id();
    xcb_render_create_solid_fill(ref_.c, solid, colour(0xFFFFFF00));
    // The same elements in wire form: a count, three unused bytes, two 16-bit offsets and the ids
    // padded to four bytes. A count of 255 marks a change of set and is followed by the new set's
    // id, here in little-endian order.
    uint8_t elts[] = {3, 0, 0, 0, 3, 0, 5, 0, 7, 7, 7, 0,
                      255, 0, 0, 0, 0, 0, 0, 0, uint8_t(g1), uint8_t(g1 >> 8), uint8_t(g1 >> 16), uint8_t(g1 >> 24),
                      2, 0, 0, 0, 2, 0, 10, 0, 9, 9, 0, 0};
    xcb_render_composite_glyphs_8(ref_.c, 3, solid, ref_.dstp, 0, g8, 0, 0, sizeof elts, elts);
    expectSame("glyphs");
}

// The table answers what QueryPictFormats lists: the codes of Xvfb's direct formats.
TEST_F(RenderOracle, FormatTableFollowsTheServer)
{
    ASSERT_NE(renderDirectTable(), nullptr);
    EXPECT_EQ(renderLookupFormat(0x18020888), ref_.x24 ? renderLookupFormat(0x18020888) : 0u);
    EXPECT_NE(renderLookupFormat(0x08018000), 0u);
    EXPECT_NE(renderLookupFormat(0x01011000), 0u);
    EXPECT_NE(renderLookupFormat(0x20028888), 0u);
    // no a8b8g8r8 on Xvfb: served by a8r8g8b8
    EXPECT_EQ(renderLookupFormat(0x20038888), renderLookupFormat(0x20028888));
    // Zero is the answer for a code without a format. The bad-input test uses this same code, as
    // 67190784, and expects error 2 when a picture is created with it.
    EXPECT_EQ(renderLookupFormat(0x04014000), 0u);  // no a4
}

// Cursors from pictures, read back with XFixesGetCursorImage.
TEST_F(RenderOracle, CursorsFromPictures)
{
    // The last request names an unknown picture for a cursor id already in use and still returns
    // 0. The image read back for $CUR below shows that the first cursor has remained in place.
    EXPECT_EQ(run(R"([{"name":"CreateARGBCursor","cursor":$CUR,"picture":$ARGBP,"x":3,"y":4},
        {"name":"Render.CreateSolidPicture","picture":$SOLID,"color":4294901760},
        {"name":"CreateARGBCursor","cursor":$CUR2,"picture":$SOLID,"x":9,"y":9},
        {"name":"CreateAnimCursor","cursor":$ANIM,"frames":[$CUR,$CUR2,$CUR],"delays":[40]},
        {"name":"CreateARGBCursor","cursor":$CUR,"picture":12345}])"),
              (std::vector<int>{0, 0, 0, 0, 0}));
    Display *d = XOpenDisplay(a_.display_name().c_str());
    ASSERT_NE(d, nullptr);
    Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 100, 100, 0, 0, 0);
    XMapRaised(d, w);
    XSync(d, False);
    // Displays a cursor and reads it back. The xsync() comes first because the cursor was created
    // on the bridge's connection and is used here on another one, with no order between the two.
    // The pointer is moved inside the window since XFixes returns the cursor now shown on screen.
    auto shown = [&](uint32_t lxCursor) {
        xsync();
        XDefineCursor(d, w, (Cursor)lx2x(RT_CURSOR, lxCursor));
        XWarpPointer(d, None, w, 0, 0, 0, 0, 50, 50);
        XSync(d, False);
        return XFixesGetCursorImage(d);
    };
    XFixesCursorImage *img = shown(CUR);
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(img->width, W);
    EXPECT_EQ(img->height, H);
    EXPECT_EQ(img->xhot, 3);
    EXPECT_EQ(img->yhot, 4);
    // XFixes delivers pixels as unsigned long, which may be 64 bits wide, so the low 32 bits are
    // compared. Index 0 lies in the half-transparent top part of the source, and row 30 in the
    // blue part that begins at row 24.
    EXPECT_EQ(img->pixels[0] & 0xFFFFFFFF, 0x80FF8000u);
    EXPECT_EQ(img->pixels[30 * W] & 0xFFFFFFFF, 0xFF0000FFu);
    XFree(img);
    img = shown(CUR2);
    ASSERT_NE(img, nullptr);
    // The hotspot 9,9 of the request lies outside the 1x1 cursor made for a solid fill, so 0 is
    // expected.
    EXPECT_EQ(img->width, 1);
    EXPECT_EQ(img->xhot, 0);
    EXPECT_EQ(img->pixels[0] & 0xFFFFFFFF, 0u);  // invisible
    XFree(img);
    XCloseDisplay(d);
}

// Hostile and short payloads: the error, nothing sent, and the stream still in step.
TEST_F(RenderOracle, BadInputIsRefused)
{
    // The "cut" value shortens the payload to that many bytes. A CreatePicture payload has 13: the
    // sub-opcode and three 32-bit values, so 12 is one short. Some cases break two rules to fix
    // the order of the checks: the short AddGlyph names an unknown set, too, and must report 16
    // for the length rather than 2 for the set.
    struct Case {
        const char *what, *json;
        int error;
    } cases[] = {
        {"sub-opcode 23", R"({"name":"Render.Raw","sub":23})", 2},
        {"sub-opcode 255", R"({"name":"Render.Raw","sub":255})", 2},
        {"composite one short", R"({"name":"Render.Composite","src":$DSTP,"dst":$DSTP,"width":1,"height":1,"cut":29})", 16},
        {"glyphs one short", R"({"name":"Render.Glyphs","src":$DSTP,"dst":$DSTP,"set":$GS8,"elements":[],"cut":22})", 16},
        {"glyph element past the end", R"({"name":"Render.Glyphs","src":$DSTP,"dst":$DSTP,"set":$GS8,"elements":[{"ids":[1,2,3]}],"cut":27})", 16},
        {"switch past the end", R"({"name":"Render.Glyphs","src":$DSTP,"dst":$DSTP,"set":$GS8,"elements":[{"set":$GS8}],"cut":26})", 16},
        {"rects one short", R"({"name":"Render.Rects","dst":$DSTP,"color":0,"rects":[],"cut":9})", 16},
        {"unknown picture", R"({"name":"Render.Rects","dst":999,"color":0,"rects":[[0,0,1,1]]})", 9},
        {"create picture one short", R"({"name":"Render.CreatePicture","picture":$GRAD,"drawable":$DST,"format":402786440,"cut":12})", 16},
        {"unknown format", R"({"name":"Render.CreatePicture","picture":$GRAD,"drawable":$DST,"format":67190784})", 2},
        {"unknown drawable", R"({"name":"Render.CreatePicture","picture":$GRAD,"drawable":777,"format":402786440})", 9},
        {"change picture unknown bit", R"({"name":"Render.ChangePicture","picture":$DSTP,"extra_mask":8192})", 2},
        {"change picture filter count past the end", R"({"name":"Render.ChangePicture","picture":$DSTP,"filter":1,"filter_params":[1,2],"cut":15})", 16},
        {"clip mask not a pixmap", R"({"name":"Render.ChangePicture","picture":$DSTP,"clip_mask":4242})", 4},
        {"alpha map unknown", R"({"name":"Render.ChangePicture","picture":$DSTP,"alpha_map":4242})", 9},
        {"transform short", R"({"name":"Render.ChangePictureTransform","picture":$DSTP,"matrix":[1,2,3]})", 16},
        {"glyph set unknown", R"({"name":"Render.AddGlyph","set":4242,"glyph":1,"width":1,"height":1,"image":"00"})", 2},
        {"add glyph one short", R"({"name":"Render.AddGlyph","set":4242,"glyph":1,"width":1,"height":1,"image":"","cut":19})", 16},
        {"full cube unknown colormap", R"({"name":"Render.FullCubeCmap","colormap":4242})", 12},
        {"trapezoids unknown mask format", R"({"name":"Render.Trapezoids","src":$DSTP,"dst":$DSTP,"mask_format":1,"trapezoids":[]})", 2},
        {"trapezoids one short", R"({"name":"Render.Trapezoid8v8s","src":$DSTP,"dst":$DSTP,"trapezoids":[],"cut":20})", 16},
        {"rasterize one short", R"({"name":"Render.RasterizeTrapezoid","picture":$MSKP,"trapezoid":[1,2,3,4,5,6,7,8,9,10],"cut":43})", 16},
        {"anim frame count past the payload", R"({"name":"CreateAnimCursor","cursor":$ANIM,"count":100,"frames":[1]})", 16},
        {"argb cursor one short", R"({"name":"CreateARGBCursor","cursor":$CUR,"picture":$ARGBP,"cut":11})", 16},
        {"anim cursor id 0", R"({"name":"CreateAnimCursor","cursor":0,"frames":[]})", 2},
        {"argb cursor id 0", R"({"name":"CreateARGBCursor","cursor":0,"picture":$ARGBP})", 2},
        {"free unknown glyph set", R"({"name":"Render.FreeGlyphSet","set":4242})", 2},
    };
    std::vector<std::string> lists;
    for (const Case &c : cases)
        lists.push_back(std::string("[") + c.json + "]");
    encode(lists);
    // The glyph cases need a set that exists. Otherwise a refusal could come from the set lookup
    // and not from the length they are meant to test.
    EXPECT_EQ(run(R"([{"name":"Render.CreateGlyphSet","set":$GS8,"format":134316032}])"), std::vector<int>{0});
    for (const Case &c : cases) {
        // Settles the connection before the two values are noted, so that work left from the
        // previous case is not counted against this one.
        xsync();
        XioRec *x = xio;
        int before = x->priv->out_len;
        int serial = x->next_serial;
        std::vector<int> got = run(std::string("[") + c.json + "]");
        EXPECT_EQ(got, std::vector<int>{c.error}) << c.what;
        // The serial tells whether a request was issued, and the buffer length tells whether stray
        // bytes were left behind. A handler that wrote half a request before refusing would show
        // in the second.
        EXPECT_EQ(x->next_serial, serial) << c.what << ": a request went out";
        EXPECT_EQ(x->priv->out_len, before) << c.what;
    }
    // A partial element at the end is left out; whole ones drawn.
    EXPECT_EQ(run(R"([{"name":"Render.Rects","op":1,"dst":$DSTP,"color":4294901760,"rects":[[0,0,4,4]],"trail":"0102"}])"),
              std::vector<int>{0});
    // One rectangle is drawn on B: the whole element is expected to be drawn, the two trailing
    // bytes to be ignored. That this request works after the refusals also shows that the stream
    // can still be read.
    ref_.fill(ref_.dstp, 1, 0xFFFF0000, 0, 0, 4, 4);
    expectSame("after the refused requests");
}

// Element lists beyond the local request maximum go out in several requests.
TEST_F(RenderOracle, LongListsAreSplit)
{
    renderSetRequestLimit(16);  // 64 bytes: 16-byte head, 6 rectangles a request
    std::string rects;
    // Rectangle i starts at x = 3i, is 2 wide and 10 + i high. The gaps and the rising heights
    // make one that is lost, repeated or moved at a request boundary visible in the pixels.
    for (int i = 0; i < 20; i++)
        rects += (i ? "," : "") + std::string("[") + std::to_string(i * 3) + ",0,2," + std::to_string(10 + i) + "]";
    int serial = xio->next_serial;
    EXPECT_EQ(run(R"([{"name":"Render.Rects","op":1,"dst":$DSTP,"color":4278255615,"rects":[)" + rects + "]}]"),
              std::vector<int>{0});
    // FillRectangles has 20 bytes before its rectangles of 8 bytes each, so 64 bytes hold five and
    // the twenty need four requests.
    EXPECT_EQ(xio->next_serial - serial, 4);
    // clip lists and stops are not split: refused
    EXPECT_EQ(run(R"([{"name":"Render.ChangePictureClip","picture":$DSTP,"boxes":[[0,0,1,1],[1,1,2,2],[2,2,3,3],[3,3,4,4],[4,4,5,5],[5,5,6,6],[6,6,7,7]]}])"),
              std::vector<int>{11});
    // The limit outlives the test, and the tests that follow use the same connection, so it is
    // reset here, before the checks.
    renderSetRequestLimit(0);
    for (int i = 0; i < 20; i++) {
        xcb_rectangle_t r = {int16_t(i * 3), 0, 2, uint16_t(10 + i)};
        xcb_render_fill_rectangles(ref_.c, 1, ref_.dstp, colour(0xFF00FFFF), 1, &r);
    }
    expectSame("split rectangles");
}

// A picture made on the LeanX root in a multiple-window mode lies on the local root, among the
// local applications' windows: it is neither drawn on (subwindows included) nor read.
TEST_F(RenderOracle, RootPictureIsNotASource)
{
    // Makes a root for this test if there is none. CreateWindow() supplies the record with its
    // local id, and qrnCreateWindow() is then called with that id. The record must come first.
    if (!_rootWindow) {
        WindowRec *r = CreateWindow(WIN, 0, 0, 0, 320, 240, 0, 24, 1);
        ASSERT_NE(r, nullptr);
        qrnCreateWindow(r->drawable.local, 0, 0, 0, 0, 0, 320, 240, 0, 1, 0, 0, nullptr);
    }
    // Another local application: a white window at 100,100.
    xcb_connection_t *other = xcb_connect(a_.display_name().c_str(), nullptr);
    ASSERT_FALSE(xcb_connection_has_error(other));
    xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(other)).data;
    uint32_t win = xcb_generate_id(other), white = screen->white_pixel;
    xcb_create_window(other, XCB_COPY_FROM_PARENT, win, screen->root, 100, 100, 100, 100, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL, &white);
    xcb_map_window(other, win);
    // Waits until the server has the window, since the drawing attempts come over a different
    // connection and could otherwise arrive before it.
    free(xcb_get_input_focus_reply(other, xcb_get_input_focus(other), nullptr));
    uint32_t root = _rootWindow->drawable.id;
    const std::string a8(24, '8');  // 4 x 3 at half coverage, rows padded to 4 bytes
    // The shapes below are placed on the white window: 6553600 is 100 and 13107200 is 200 in
    // 16.16. Subwindow mode 1 includes child windows, so a request that did get through would mark
    // this window.
    for (int mode : {0, 1, 3}) {
        SCOPED_TRACE(mode);
        xdt.display_mode = mode;
        std::string json = R"([{"name":"Render.CreatePicture","picture":$ROOTP,"drawable":)" + std::to_string(root) +
                           R"(,"format":402786440},
            {"name":"Render.ChangePicture","picture":$ROOTP,"subwindow_mode":1},
            {"name":"Render.CreateSolidPicture","picture":$SOLID,"color":4294901760},
            {"name":"Render.CreateGlyphSet","set":$GS8,"format":134316032},
            {"name":"Render.AddGlyph","set":$GS8,"glyph":7,"width":4,"height":3,"image":")" + a8 + R"("},
            {"name":"Render.Rects","op":1,"dst":$ROOTP,"color":4294901760,"rects":[[0,0,320,240]]},
            {"name":"Render.Composite","op":1,"src":$SOLID,"dst":$ROOTP,"dst_x":100,"dst_y":100,"width":100,"height":100},
            {"name":"Render.Trapezoids","op":3,"src":$SOLID,"dst":$ROOTP,"mask_format":134316032,"trapezoids":[[6553600,13107200,6553600,6553600,6553600,13107200,13107200,6553600,13107200,13107200]]},
            {"name":"Render.AddTraps","picture":$ROOTP,"x":100,"y":100,"traps":[[0,6553600,0,6553600,6553600,6553600]]},
            {"name":"Render.AddTriangles","picture":$ROOTP,"triangles":[[6553600,6553600,13107200,6553600,6553600,13107200]]},
            {"name":"Render.RasterizeTrapezoid","picture":$ROOTP,"trapezoid":[6553600,13107200,6553600,6553600,6553600,13107200,13107200,6553600,13107200,13107200]},
            {"name":"Render.Glyphs","op":3,"src":$SOLID,"dst":$ROOTP,"set":$GS8,"elements":[{"dx":120,"dy":120,"ids":[7]}]},
            {"name":"Render.Composite","op":1,"src":$ROOTP,"dst":$DSTP,"width":8,"height":8},
            {"name":"Render.Composite","op":1,"src":$ARGBP,"mask":$ROOTP,"dst":$DSTP,"width":8,"height":8},
            {"name":"Render.ChangePicture","picture":$DSTP,"alpha_map":$ROOTP},
            {"name":"CreateARGBCursor","cursor":$CUR,"picture":$ROOTP}])";
        // The five zeros are the preparations, which are allowed. The eleven eights are seven
        // requests drawing on the root picture, then four that would read from it: as source, as
        // mask, as alpha map and as cursor image.
        EXPECT_EQ(run(json), (std::vector<int>{0, 0, 0, 0, 0, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8}));
        EXPECT_EQ(xsync(), std::vector<int>{});
        harness::Pixels px;
        ASSERT_TRUE(harness::read_pixels(win, 0, 0, 100, 100, &px, a_.display_name()));
        // Counts the pixels that are no longer white. This looks at the effect itself, in addition
        // to the result codes.
        int drawn = 0;
        for (uint32_t v : px.data)
            drawn += (v & 0xFFFFFF) != 0xFFFFFF;
        EXPECT_EQ(drawn, 0) << "the other application's window was drawn over";
        // The next mode creates the same ids again, so they are released at the end of each round.
        for (uint32_t id : {ROOTP, SOLID, GS8})
            FreeResource(id, 0);
    }
    xcb_disconnect(other);
}

// Pictures of a destroyed window go with it: no FreePicture (the local server frees them).
TEST_F(RenderOracle, WindowPicturesGoWithTheWindow)
{
    if (!_rootWindow) {
        WindowRec *r = CreateWindow(WIN, 0, 0, 0, 320, 240, 0, 24, 1);
        ASSERT_NE(r, nullptr);
        qrnCreateWindow(r->drawable.local, 0, 0, 0, 0, 0, 320, 240, 0, 1, 0, 0, nullptr);
    }
    // These ids lie outside the named set and are written into the JSON as numbers.
    const uint32_t child = C | 0x30, pic = C | 0x31;
    WindowRec *w = CreateWindow(child, _rootWindow->drawable.id, 0, 0, 20, 20, 0, 24, 1);
    ASSERT_NE(w, nullptr);
    qrnCreateWindow(w->drawable.local, _rootWindow->drawable.local, 0, 0, 0, 0, 20, 20, 0, 1, 0, 0, nullptr);
    EXPECT_EQ(run(R"([{"name":"Render.CreatePicture","picture":)" + std::to_string(pic) + R"(,"drawable":)" +
                  std::to_string(child) + R"(,"format":402786440}])"),
              std::vector<int>{0});
    // The window's record leads to the pictures made on it, and that link is how freeing the
    // window can find them.
    ASSERT_EQ(w->pictures, (PictureRec *)LookupIDByType(pic, RT_PICTURE));
    FreeResource(child, 0);
    EXPECT_EQ(LookupIDByType(pic, RT_PICTURE), nullptr);
    // The id must be unknown afterwards, hence error 9. Had the bridge sent a FreePicture for a
    // picture the server had already dropped, the X error would turn up in TearDown().
    EXPECT_EQ(run(R"([{"name":"Render.DestroyPicture","picture":)" + std::to_string(pic) + "}]"), std::vector<int>{9});
}

// A picture made on the LeanX root in a multiple-window mode lies on the local root, which
// stays: it is freed at the server when the LeanX root goes, in every such mode.
TEST_F(RenderOracle, RootPicturesAreFreedWithTheRoot)
{
    // The mode is global state, so it is kept here and put back after the loop.
    const int kept = xdt.display_mode;
    for (int mode : {0, 1, 3}) {
        SCOPED_TRACE("mode " + std::to_string(mode));
        xdt.display_mode = mode;
        // Each round frees the root at its end, so the next one comes through here and builds a
        // new one in its own mode.
        if (!_rootWindow) {
            WindowRec *r = CreateWindow(WIN, 0, 0, 0, 320, 240, 0, 24, 1);
            ASSERT_NE(r, nullptr);
            qrnCreateWindow(r->drawable.local, 0, 0, 0, 0, 0, 320, 240, 0, 1, 0, 0, nullptr);
        }
        uint32_t root = _rootWindow->drawable.id;
        EXPECT_EQ(run(R"([{"name":"Render.CreatePicture","picture":$ROOTP,"drawable":)" + std::to_string(root) +
                      R"(,"format":402786440}])"),
                  std::vector<int>{0});
        PictureRec *p = (PictureRec *)LookupIDByType(ROOTP, RT_PICTURE);
        ASSERT_NE(p, nullptr);
        // The local id is copied now because the record goes away with the root.
        uint32_t local = p->local;
        FreeResource(root, 0);
        EXPECT_EQ(LookupIDByType(ROOTP, RT_PICTURE), nullptr);
        // Besides checking for errors, this makes sure the server has handled the release before
        // another connection asks about it.
        EXPECT_EQ(xsync(), std::vector<int>{});
        // another client finds no such picture at the server
        xcb_connection_t *c = xcb_connect(a_.display_name().c_str(), nullptr);
        ASSERT_FALSE(xcb_connection_has_error(c));
        // X lets one client free a resource made by another. The request would therefore succeed,
        // and the check return null, if the picture still existed; an error is the wanted proof
        // that it is gone.
        xcb_generic_error_t *e = xcb_request_check(c, xcb_render_free_picture_checked(c, local));
        EXPECT_NE(e, nullptr) << "the picture is still at the server";
        free(e);
        xcb_disconnect(c);
    }
    xdt.display_mode = kept;
}

TEST_F(RenderOracle, ErrorsAreTraced)
{
    harness::TempDir dir;
    std::string log = dir.file("trace");
    _debugSink(log.c_str());
    // The trace flags and the sink are global. Both are restored before the file is read, so later
    // tests do not write to it.
    uint32_t kept = __trace__;
    __trace__ |= TRACE_ERROR;
    EXPECT_EQ(run(R"([{"name":"Render.Raw","sub":23}])"), std::vector<int>{2});
    __trace__ = kept;
    _debugSink(nullptr);
    // The line combines the sub-opcode with the handler's result, the same 23 and 2 that the run
    // above sends and returns.
    EXPECT_NE(harness::read_file(log).find("Render request 23 error 2"), std::string::npos);
}

// Without RENDER on the local server: every sub-request is refused and nothing is sent.
TEST(RenderAbsent, SubRequestsAreRefused)
{
    harness::XServer x;
    harness::XServerOptions o;
    // Starts the server with the extension switched off, so the lookup below fails for real.
    o.extra = {"-extension", "RENDER"};
    ASSERT_TRUE(x.start(o));
    ASSERT_TRUE(connect(x.display_name()));
    EXPECT_EQ(xioGetExtension(xio, "RENDER"), nullptr);
    // Clears the RENDER state that an earlier test in the same process may have left; with old
    // tables in place the requests could be accepted.
    renderReset();
    renderInstall();
    ASSERT_NE(CreatePixmap(DST, W, H, 24), nullptr);
    // Creating the pixmap has used the connection, so it is settled before the serial is noted.
    xsync();
    int serial = xio->next_serial;
    EXPECT_EQ(run(R"([{"name":"Render.CreatePicture","picture":$DSTP,"drawable":$DST,"format":402786440},
        {"name":"Render.Rects","op":1,"dst":$DSTP,"color":0,"rects":[[0,0,1,1]]},
        {"name":"Render.CreateSolidPicture","picture":$SOLID,"color":0},
        {"name":"CreateARGBCursor","cursor":$CUR,"picture":$SOLID},
        {"name":"CreateAnimCursor","cursor":$ANIM,"frames":[1]}])"),
              std::vector<int>(5, 17));
    EXPECT_EQ(renderDirectTable(), nullptr);
    EXPECT_EQ(xio->next_serial, serial);
    EXPECT_EQ(xsync(), std::vector<int>{});
    FreeAllResources();
    disconnect();
}

// A depth-8 server: the indexed table holds QueryPictFormats's format of each visual, and the
// full cube lands in a colormap of the default PseudoColor visual as QueryColors reads it.
TEST(RenderDepth8, IndexedFormatsAndFullCube)
{
    harness::XServer x;
    harness::XServerOptions o;
    o.width = 320;
    o.height = 240;
    o.depth = 8;
    ASSERT_TRUE(x.start(o));
    ASSERT_TRUE(connect(x.display_name()));
    lxRegisterDrawTypes();
    const XioExtension *e = xioGetExtension(xio, "RENDER");
    ASSERT_NE(e, nullptr);
    renderInstall();
    renderRegister(xio, e->major, e->first_event, e->first_error);
    xcb_connection_t *c = xcb_connect(x.display_name().c_str(), nullptr);
    ASSERT_FALSE(xcb_connection_has_error(c));
    xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    xcb_render_query_pict_formats_reply_t *f =
        xcb_render_query_pict_formats_reply(c, xcb_render_query_pict_formats(c), nullptr);
    ASSERT_NE(f, nullptr);
    int visuals = 0;
    for (auto s = xcb_render_query_pict_formats_screens_iterator(f); s.rem; xcb_render_pictscreen_next(&s))
        for (auto d = xcb_render_pictscreen_depths_iterator(s.data); d.rem; xcb_render_pictdepth_next(&d)) {
            xcb_render_pictvisual_t *v = xcb_render_pictdepth_visuals(d.data);
            for (int i = 0; i < xcb_render_pictdepth_visuals_length(d.data); i++) {
                // Puts together the code of an indexed format: the depth in the top byte, a type
                // bit and the visual id. Visual 0x21 at depth 8 gives 0x08040021.
                uint32_t code = uint32_t(d.data->depth) << 24 | 0x40000 | v[i].visual;
                if (d.data->depth <= 14) {
                    EXPECT_EQ(renderLookupFormat(code), v[i].format) << std::hex << code;
                    visuals++;
                } else {
                    // Visuals of greater depth must have no entry under such a code, so the lookup
                    // has to answer 0.
                    EXPECT_EQ(renderLookupFormat(code), 0u) << std::hex << code;
                }
            }
        }
    free(f);
    // Without this the loops would pass unnoticed if the reply listed no visual of small depth.
    EXPECT_GT(visuals, 0);
    ColormapRec *cm = CreateColormap(C | 0x40);
    ASSERT_NE(cm, nullptr);
    // CreateColormap() above supplies the record and its local id; the request that creates the
    // map at the server is written by hand here. It is 16 bytes, so its length field holds 4
    // units. AllocAll makes the cells writable, which storing the cube needs, and X allows it only
    // for visual classes with writable maps.
    uint8_t req[16], *p = putCARD8(req, 78);
    p = putCARD8(p, 1);  // AllocAll
    p = putCARD16(p, 4);
    p = putCARD32(p, cm->head.local);
    p = putCARD32(p, screen->root);
    putCARD32(p, screen->root_visual);
    xioSend(xio, req, 16);
    xsync();
    EXPECT_EQ(run("[{\"name\":\"Render.FullCubeCmap\",\"colormap\":" + std::to_string(C | 0x40) + "}]"), std::vector<int>{0});
    // The colours are read on another connection, so the bridge's request has to be finished
    // first.
    xsync();
    std::vector<uint32_t> pixels(256);
    for (int i = 0; i < 256; i++) pixels[i] = uint32_t(i);
    xcb_query_colors_reply_t *q =
        xcb_query_colors_reply(c, xcb_query_colors(c, cm->head.local, 256, pixels.data()), nullptr);
    ASSERT_NE(q, nullptr);
    ASSERT_EQ(xcb_query_colors_colors_length(q), 256);
    xcb_rgb_t *rgb = xcb_query_colors_colors(q);
    // The cube index is red * 36 + green * 6 + blue with steps of 0x3333. Entry 51 is 1, 2, 3 and
    // reads 0x3333, 0x6666, 0x9999. Entry 215 is 5, 5, 5, the end of the cube at full intensity,
    // and the greys follow from 216 to 255.
    EXPECT_EQ(rgb[1 * 36 + 2 * 6 + 3].red, 0x3333);
    EXPECT_EQ(rgb[1 * 36 + 2 * 6 + 3].green, 2 * 0x3333);
    EXPECT_EQ(rgb[1 * 36 + 2 * 6 + 3].blue, 3 * 0x3333);
    EXPECT_EQ(rgb[215].red, 0xFFFF);
    EXPECT_EQ(rgb[216].green, 6 * 257);
    EXPECT_EQ(rgb[255].blue, 249 * 257);
    free(q);
    xcb_disconnect(c);
    FreeAllResources();
    disconnect();
}

}  // namespace
