// The bytes the RENDER bridge writes, on a local X connection sink with the tables of a
// canned QueryPictFormats reply: the filter request before ChangePicture, the identity
// transform, the clip origin kept for clip rectangles, animated-cursor delays, the invisible
// cursor of a solid fill, the full-cube colormap, the long-length form of a request
// beyond 262,140 bytes, and glyph images bounded by the bytes that came.
#include <gtest/gtest.h>

#include <string.h>

#include <set>
#include <vector>

#include "dix/display.h"
#include "dix/leanx/cmap.h"
#include "dix/leanx/gc.h"
#include "dix/resource.h"
#include "extensions/render.h"
#include "fuzz/pictformats.h"
#include "fuzz/xsink.h"
#include "foundation/pack.h"

namespace {

using Bytes = std::vector<uint8_t>;
const uint32_t C = 1u << 21, PIX = C | 1, PIC = C | 2, SOLID = C | 3, CUR = C | 4, ANIM = C | 5;
const int MAJOR = 140;

struct W {
    Bytes b;
    W &c8(uint32_t v) { b.push_back((uint8_t)v); return *this; }
    W &c16(uint32_t v) { c8(v); return c8(v >> 8); }
    W &c32(uint32_t v) { c16(v); return c16(v >> 16); }
    W &n(uint32_t v) { uint8_t t[5]; uint8_t *e = packCARDN(t, v); b.insert(b.end(), t, e); return *this; }
};

struct Req {
    int major, minor;
    Bytes body;  // after the 4-byte head (or 8 in the long form)
    bool big;
};

class RenderSink : public ::testing::Test {
protected:
    XSink *sink_ = nullptr;
    void SetUp() override
    {
        xio = xsinkOpen(&sink_);
        ASSERT_NE(xio, nullptr);
        RESOURCE_ID_MASK = 0x1FFFFF;
        CLIENTOFFSET = 21;
        set_xid_range(xio->info->resource_id_mask, xio->info->resource_id_base);
        reset_fake_id();
        init_mapper();
        xioPrecalcOffsets(xio, 24);
        create_scratch_objects();
        lxRegisterDrawTypes();
        renderInstall();
        setUnpackSwap(0);
        Bytes rep = pictformats::reply();
        ASSERT_TRUE(renderUseFormats(MAJOR, rep.data(), rep.size()));
        ASSERT_NE(CreatePixmap(PIX, 16, 16, 32), nullptr);
        EXPECT_EQ(render(W().c8(6).c32(PIC).c32(PIX).c32(0x20028888).b), 0);
        EXPECT_EQ(render(W().c8(16).c32(SOLID).c32(0x80FF0000).b), 0);
    }
    void TearDown() override
    {
        FreeAllResources();
        renderReset();
        sioClose(&xio->sio);
        xio = nullptr;
        memset(xdt.scratch_pixmap, 0, sizeof xdt.scratch_pixmap);
        memset(xdt.scratch_gc, 0, sizeof xdt.scratch_gc);
        memset(xdt.pristine_gc, 0, sizeof xdt.pristine_gc);
    }
    int render(const Bytes &b) { return lxRender(b.data(), (int)b.size()); }
    // The requests written since the last call.
    std::vector<Req> sent()
    {
        const uint8_t *b;
        size_t n = xsinkKept(xio, sink_, &b);
        std::vector<Req> out;
        for (size_t at = 0; at + 4 <= n;) {
            size_t len = 4 * (size_t)getCARD16(b + at + 2), head = 4;
            bool big = len == 0;
            if (big) {
                len = 4 * (size_t)getCARD32(b + at + 4);
                head = 8;
            }
            if (len < head || at + len > n)
                break;
            out.push_back({b[at], b[at + 1], Bytes(b + at + head, b + at + len), big});
            at += len;
        }
        xsinkKeep(xio, sink_);
        return out;
    }
    void keep() { xsinkKeep(xio, sink_); }
};

TEST_F(RenderSink, FilterThenChangePicture)
{
    keep();
    // the filter bit alone, index 9 (6 and above: nearest), two parameters
    EXPECT_EQ(render(W().c8(8).c32(PIC).c32(0x1000000).c8(9).n(2).c32(0x10000).c32(0x20000).b), 0);
    std::vector<Req> r = sent();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].minor, 30);
    EXPECT_EQ(getCARD16(&r[0].body[4]), 7u);
    EXPECT_EQ(std::string(r[0].body.begin() + 8, r[0].body.begin() + 15), "nearest");
    EXPECT_EQ(r[0].body.size(), 8u + 8 + 8);
    EXPECT_EQ(getCARD32(&r[0].body[20]), 0x20000u);
    EXPECT_EQ(r[1].minor, 5);
    EXPECT_EQ(r[1].body.size(), 8u);
    EXPECT_EQ(getCARD32(&r[1].body[4]), 0u);  // an empty mask
    // a later unknown bit: the filter stays sent, ChangePicture is not
    EXPECT_EQ(render(W().c8(8).c32(PIC).c32(0x3000000).c8(1).n(0).b), 2);
    r = sent();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].minor, 30);
    // the packed byte widened, origins sign-extended, in bit order
    EXPECT_EQ(render(W().c8(8).c32(PIC).c32(0x1 | 0x10 | 0x20 | 0x1000).c8(0x41).c16(0xFFFE).c16(7).b), 0);
    r = sent();
    ASSERT_EQ(r.size(), 1u);
    ASSERT_EQ(r[0].body.size(), 8u + 16);
    EXPECT_EQ(getCARD32(&r[0].body[8]), 2u);            // repeat: bits 7-5
    EXPECT_EQ(getCARD32(&r[0].body[12]), 0xFFFFFFFEu);  // clip x -2
    EXPECT_EQ(getCARD32(&r[0].body[16]), 7u);
    EXPECT_EQ(getCARD32(&r[0].body[20]), 1u);           // component alpha: bit 0
    // the clip rectangles take that clip origin
    EXPECT_EQ(render(W().c8(9).c32(PIC).c16(1).c16(2).c16(5).c16(9).b), 0);
    r = sent();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].minor, 6);
    EXPECT_EQ(getINT16(&r[0].body[4]), -2);
    EXPECT_EQ(getINT16(&r[0].body[6]), 7);
    EXPECT_EQ(getCARD16(&r[0].body[12]), 4u);  // width x2 - x1
    EXPECT_EQ(getCARD16(&r[0].body[14]), 7u);
    // a transform with nothing after the id: the identity
    EXPECT_EQ(render(W().c8(10).c32(PIC).b), 0);
    r = sent();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].minor, 28);
    for (int i = 0; i < 9; i++)
        EXPECT_EQ(getCARD32(&r[0].body[4 + 4 * i]), i % 4 == 0 ? 0x10000u : 0u) << i;
}

TEST_F(RenderSink, CursorsFromPictures)
{
    ASSERT_NE(createCursor(C | 10), nullptr);
    ASSERT_NE(createCursor(C | 11), nullptr);
    uint32_t l10 = lx2x(RT_CURSOR, C | 10), l11 = lx2x(RT_CURSOR, C | 11);
    keep();
    // three frames, one delay: the later ones repeat it; an unknown frame is 0
    Bytes a = W().n(ANIM).n(3).n(C | 10).n(C | 11).n(C | 99).n(40).b;
    EXPECT_EQ(renderCreateAnimCursor(a.data(), (int)a.size()), 0);
    std::vector<Req> r = sent();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].minor, 31);
    ASSERT_EQ(r[0].body.size(), 4u + 24);
    EXPECT_EQ(getCARD32(&r[0].body[4]), l10);
    EXPECT_EQ(getCARD32(&r[0].body[8]), 40u);
    EXPECT_EQ(getCARD32(&r[0].body[12]), l11);
    EXPECT_EQ(getCARD32(&r[0].body[16]), 40u);
    EXPECT_EQ(getCARD32(&r[0].body[20]), 0u);
    EXPECT_EQ(getCARD32(&r[0].body[24]), 40u);
    // no delays at all: 60 each
    Bytes b = W().n(ANIM + 1).n(2).n(C | 10).n(C | 11).b;
    EXPECT_EQ(renderCreateAnimCursor(b.data(), (int)b.size()), 0);
    r = sent();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(getCARD32(&r[0].body[8]), 60u);
    EXPECT_EQ(getCARD32(&r[0].body[16]), 60u);
    // a solid fill: an invisible cursor on a 1x1 a8 picture, hotspot 0,0, helpers freed
    b = W().c32(CUR).c32(SOLID).c16(5).c16(6).b;
    EXPECT_EQ(renderCreateCursor(b.data(), (int)b.size()), 0);
    r = sent();
    int cursors = 0;
    for (const Req &q : r)
        if (q.major == MAJOR && q.minor == 27) {
            cursors++;
            EXPECT_EQ(getCARD32(&q.body[8]), 0u);  // x 0, y 0
        }
    EXPECT_EQ(cursors, 1);
    ASSERT_GE(r.size(), 5u);
    EXPECT_EQ(r.back().major, 54);  // FreePixmap last
    // a picture with a format: its own hotspot
    b = W().c32(CUR + 100).c32(PIC).c16(5).c16(6).b;
    EXPECT_EQ(renderCreateCursor(b.data(), (int)b.size()), 0);
    r = sent();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(getCARD16(&r[0].body[8]), 5u);
    EXPECT_EQ(getCARD16(&r[0].body[10]), 6u);
}

// Invisible cursors share one internal pixmap and picture: many of them leave the internal ids
// for the objects made later, and the cursors are all made on those two ids.
TEST_F(RenderSink, InvisibleCursorsKeepTheInternalIds)
{
    keep();
    std::set<uint32_t> pixmaps, pictures;
    for (int i = 0; i < 600; i++) {
        Bytes b = W().c32(CUR + 200 + (uint32_t)i).c32(SOLID).c16(0).c16(0).b;
        ASSERT_EQ(renderCreateCursor(b.data(), (int)b.size()), 0) << i;
        for (const Req &q : sent()) {
            if (q.major == 53)
                pixmaps.insert(getCARD32(&q.body[0]));
            if (q.major == MAJOR && q.minor == 4)
                pictures.insert(getCARD32(&q.body[0]));
        }
    }
    EXPECT_EQ(pixmaps.size(), 1u);
    EXPECT_EQ(pictures.size(), 1u);
    EXPECT_EQ(pixmaps.count(0), 0u);
    EXPECT_EQ(pictures.count(0), 0u);
    EXPECT_NE(tvmFakeID(), 0u);
}

// With no internal id left, an invisible cursor is refused and nothing is sent.
TEST_F(RenderSink, InvisibleCursorWithoutIdsIsRefused)
{
    while (tvmFakeID())
        ;
    keep();
    Bytes b = W().c32(CUR + 900).c32(SOLID).c16(0).c16(0).b;
    EXPECT_EQ(renderCreateCursor(b.data(), (int)b.size()), 11);
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(LookupIDByType(CUR + 900, RT_CURSOR), nullptr);
    reset_fake_id();
}

// A glyph image is what the payload holds: a depth-1 glyph whose declared size exceeds its
// bytes is refused before anything is sized by it; one beyond the request limit is refused
// before it is built.
TEST_F(RenderSink, AddGlyphImageIsBoundedByThePayload)
{
    EXPECT_EQ(render(W().c8(11).c32(C | 40).c32(0x01011000).b), 0);  // a1
    EXPECT_EQ(render(W().c8(11).c32(C | 41).c32(0x08018000).b), 0);               // a8
    struct Case {
        const char *name;
        uint32_t set, w, h;
        size_t bytes;
        int result;
        size_t sentImage;  // image bytes of the AddGlyphs sent, 0 = nothing sent
    } cases[] = {
        {"a1 exact", C | 40, 20, 3, 12, 0, 12},
        {"a1 one byte more", C | 40, 20, 3, 13, 0, 12},
        {"a1 one row short", C | 40, 20, 3, 8, 16, 0},
        {"a1 one byte short", C | 40, 20, 3, 11, 16, 0},
        {"a1 huge, no image", C | 40, 65535, 65535, 0, 16, 0},
        {"a1 beyond the limit", C | 40, 4096, 600, 4096 / 8 * 600, 11, 0},
        {"a8 as given", C | 41, 3, 2, 6, 0, 8},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        W g;
        g.c8(12).c32(c.set).c32(7).c16(c.w).c16(c.h).c16(0).c16(0).c16(0).c16(0);
        for (size_t i = 0; i < c.bytes; i++)
            g.c8(0xA5);
        keep();
        EXPECT_EQ(render(g.b), c.result);
        std::vector<Req> r = sent();
        if (!c.sentImage) {
            EXPECT_TRUE(r.empty());
            continue;
        }
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].minor, 20);
        EXPECT_EQ(r[0].body.size(), 24 + c.sentImage);
    }
}

TEST_F(RenderSink, FullCubeColormap)
{
    ColormapRec *c = CreateColormap(C | 20);
    ASSERT_NE(c, nullptr);
    keep();
    EXPECT_EQ(render(W().c8(15).c32(0).c32(C | 20).b), 0);
    std::vector<Req> r = sent();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].major, 89);
    ASSERT_EQ(r[0].body.size(), 4u + 256 * 12);
    auto item = [&](int i) { return &r[0].body[4 + 12 * (size_t)i]; };
    // pixel r*36 + g*6 + b
    const uint8_t *p = item(2 * 36 + 3 * 6 + 5);
    EXPECT_EQ(getCARD32(p), 2u * 36 + 3 * 6 + 5);
    EXPECT_EQ(getCARD16(p + 4), 2u * 0x3333);
    EXPECT_EQ(getCARD16(p + 6), 3u * 0x3333);
    EXPECT_EQ(getCARD16(p + 8), 5u * 0x3333);
    EXPECT_EQ(p[10], 7);
    const int greys[] = {6, 11, 17, 23, 28, 34, 40, 45, 57};
    for (int i = 0; i < 9; i++)
        EXPECT_EQ(getCARD16(item(216 + i) + 4), greys[i] * 257u) << i;
    EXPECT_EQ(getCARD16(item(254) + 4), 244 * 257u);
    EXPECT_EQ(getCARD16(item(255) + 4), 249 * 257u);
    EXPECT_EQ(render(W().c8(15).c32(0).c32(C | 21).b), 12);
}

// A glyph request beyond 262,140 bytes goes in the long-length form once the connection has
// BIG-REQUESTS enabled; without it, it is refused and nothing is sent.
TEST_F(RenderSink, LongGlyphRequest)
{
    EXPECT_EQ(render(W().c8(11).c32(C | 30).c32(0x08018000).b), 0);
    W g;
    g.c8(1).c8(3).c8(0).c32(SOLID).c32(PIC).c32(0).c32(C | 30).c16(0).c16(0);
    for (int i = 0; i < 1100; i++) {
        g.c8(254).c16(0).c16(0);
        for (int k = 0; k < 254; k++) g.c8(k);
    }
    keep();
    EXPECT_EQ(render(g.b), 11);
    EXPECT_TRUE(sent().empty());
    xio->info->max_request_length = 4194303;
    keep();
    uint64_t before = xsinkBytes(xio, sink_);
    EXPECT_EQ(render(g.b), 0);
    const uint8_t *b;
    ASSERT_GE(xsinkKept(xio, sink_, &b), 8u);
    size_t bytes = 8 + 24 + 1100 * (8 + 256);
    EXPECT_EQ(xsinkBytes(xio, sink_) - before, bytes);
    EXPECT_EQ(b[0], MAJOR);
    EXPECT_EQ(b[1], 23);
    EXPECT_EQ(getCARD16(b + 2), 0u);  // the long form
    EXPECT_EQ(getCARD32(b + 4), bytes / 4);
    xio->info->max_request_length = 0xFFFF;
}

}  // namespace
