// The resource records of GLX objects and colormaps: each delete function sends its one
// request (the 8-byte GLX destroy requests with the major opcode of the extension table),
// nothing for a local id of 0 or once the local connection is gone; GLX client records are
// registered in their own LeanX client's id range (client 0's too), so that freeing that
// client releases its record alone. Over the
// local X connection sink, and against Xvfb +iglx, where a released context is gone.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <vector>

#include "dix/display.h"
#include "dix/leanx/cmap.h"
#include "dix/leanx/gc.h"
#include "dix/qrnreq.h"
#include "dix/resource.h"
#include "dix/screen.h"
#include "dix/window.h"
#include "extensions/glxres.h"
#include "foundation/pack.h"
#include "fuzz/xsink.h"
#include "harness/xserver.h"

namespace {

const uint32_t kMask = 0x1FFFFF, kClient = 1u << 21;

class GlxRecords : public ::testing::Test {
protected:
    XSink *sink_ = nullptr;
    void SetUp() override {
        xio = xsinkOpen(&sink_);
        ASSERT_NE(xio, nullptr);
        // The sink lists no extensions: give it GLX at major 150.
        xio->ext = (XioExtension *)calloc(1, sizeof *xio->ext);
        xio->ext[0].major = 150;
        xio->ext[0].name = strdup("GLX");
        xio->n_ext = 1;
        RESOURCE_ID_MASK = kMask;
        CLIENTOFFSET = __builtin_popcount(kMask);
        set_xid_range(xio->info->resource_id_mask, xio->info->resource_id_base);
        lxRegisterDrawTypes();
        glxRegisterResourceTypes();
    }
    void TearDown() override {
        FreeAllResources();
        sioClose(&xio->sio);
        xio = nullptr;
    }
    std::vector<uint8_t> kept() {
        const uint8_t *b;
        size_t n = xsinkKept(xio, sink_, &b);
        return std::vector<uint8_t>(b, b + n);
    }
    static std::vector<uint8_t> request(int major, int minor, uint32_t id) {
        std::vector<uint8_t> r(8);
        putCARD32(putCARD16(putCARD8(putCARD8(r.data(), major), minor), 2), id);
        return r;
    }
};

TEST_F(GlxRecords, ReleaseSendsTheEightByteDestroyRequests)
{
    struct Kind {
        IdPairRec *(*create)(uint32_t);
        int minor;
    } kinds[] = {{CreateGLXContext, 4}, {CreateGLXPixmap, 15}, {CreateGLXWindow, 32}, {CreateGLXPbuffer, 28}};
    uint32_t id = kClient | 1;
    for (const Kind &k : kinds) {
        SCOPED_TRACE(k.minor);
        IdPairRec *r = k.create(id);
        ASSERT_NE(r, nullptr);
        uint32_t local = r->local;
        ASSERT_NE(local, 0u);
        EXPECT_EQ(x2lx(local), id);
        xsinkKeep(xio, sink_);
        FreeResource(id, 0);
        EXPECT_EQ(kept(), request(150, k.minor, local));
        EXPECT_EQ(x2lx(local), 0u);
        id++;
    }
}

TEST_F(GlxRecords, ReleaseClientFreesItsContextAndPixmapOnly)
{
    uint32_t ctx = CreateGLXContext(kClient | 1)->local;
    uint32_t pix = CreateGLXPixmap(kClient | 2)->local;
    ASSERT_NE(CreateGLXContext(2u << 21 | 1), nullptr);  // another client's
    xsinkKeep(xio, sink_);
    FreeClientResources(1);
    std::vector<uint8_t> got = kept(), a = request(150, 4, ctx), b = request(150, 15, pix);
    std::vector<uint8_t> ab = a, ba = b;
    ab.insert(ab.end(), b.begin(), b.end());
    ba.insert(ba.end(), a.begin(), a.end());
    EXPECT_TRUE(got == ab || got == ba) << got.size() << " bytes";
    EXPECT_NE(LookupIDByType(2u << 21 | 1, RT_GLX_CONTEXT), nullptr);
}

TEST_F(GlxRecords, NothingIsSentWithoutALocalIdOrConnection)
{
    // A record whose registration never stored its local id.
    IdPairRec *bare = (IdPairRec *)calloc(1, sizeof *bare);
    bare->id = kClient | 9;
    xsinkKeep(xio, sink_);
    EXPECT_EQ(FreeGLXContext(bare, bare->id), 0u);
    EXPECT_TRUE(kept().empty());

    // A colormap and a context released after the local connection closed.
    ASSERT_NE(CreateColormap(kClient | 3), nullptr);
    ASSERT_NE(CreateGLXContext(kClient | 4), nullptr);
    xsinkKeep(xio, sink_);
    xio->sio.flags |= SIO_CLOSED;
    FreeResource(kClient | 3, 0);
    FreeResource(kClient | 4, 0);
    xio->sio.flags &= ~SIO_CLOSED;
    EXPECT_TRUE(kept().empty());
    EXPECT_EQ(LookupIDByType(kClient | 3, RT_COLORMAP), nullptr);

    // A colormap entry sends nothing either.
    IdPairRec *entry = (IdPairRec *)calloc(1, sizeof *entry);
    ASSERT_NE(AddResource(kClient | 5, RT_CMAPENTRY, entry), 0u);
    FreeResource(kClient | 5, 0);
    EXPECT_TRUE(kept().empty());
}

TEST_F(GlxRecords, ClientRecordsLiveInTheirClientsRange)
{
    const uint32_t id0 = kMask, id7 = 7u << 21 | kMask;
    IdPairRec *c0 = CreateGLXClient(0);
    ASSERT_NE(c0, nullptr);
    EXPECT_EQ(c0->id, id0);
    EXPECT_EQ(LookupIDByType(id0, RT_GLX_CLIENT), c0);
    ASSERT_NE(CreateGLXClient(7), nullptr);
    ASSERT_NE(CreateGLXClient(8), nullptr);
    xsinkKeep(xio, sink_);
    FreeClientResources(7);  // client 7's record alone
    EXPECT_EQ(LookupIDByType(id7, RT_GLX_CLIENT), nullptr);
    EXPECT_NE(LookupIDByType(id0, RT_GLX_CLIENT), nullptr);
    EXPECT_NE(LookupIDByType(8u << 21 | kMask, RT_GLX_CLIENT), nullptr);
    FreeAllResources();  // as ResetAll and the shut-down do
    EXPECT_EQ(LookupIDByType(id0, RT_GLX_CLIENT), nullptr);
    EXPECT_EQ(LookupIDByType(8u << 21 | kMask, RT_GLX_CLIENT), nullptr);
    EXPECT_TRUE(kept().empty());
    // An index past the mask's client range lives in client 0's, as its own id; a mask
    // without bits gives no range at all.
    struct {
        int offset;
        uint32_t index, id;
    } wide[] = {{25, 127, 127u << 25 | 0x1FFFFFF}, {25, 128, 128}, {25, 255, 255}, {31, 1, 0xFFFFFFFF},
                {31, 2, 2}, {24, 255, 255u << 24 | 0xFFFFFF}};
    for (const auto &w : wide) {
        SCOPED_TRACE(std::to_string(w.offset) + " bits, index " + std::to_string(w.index));
        CLIENTOFFSET = w.offset;
        RESOURCE_ID_MASK = (uint32_t)((1ull << w.offset) - 1);
        IdPairRec *c = CreateGLXClient(w.index);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->id, w.id);
        EXPECT_EQ(LookupIDByType(w.id, RT_GLX_CLIENT), c);
        FreeAllResources();
    }
    CLIENTOFFSET = 0;
    EXPECT_EQ(CreateGLXClient(0), nullptr);
    EXPECT_EQ(CreateGLXClient(2), nullptr);
    CLIENTOFFSET = __builtin_popcount(kMask);
    RESOURCE_ID_MASK = kMask;
}

// A client record shares its id with whatever the proxy names so (an index past a wide
// mask's range is client 0's id of that number): a window of that id destroyed with its
// parent takes every resource of the id with it but the client record.
TEST_F(GlxRecords, ClientRecordOutlivesAWindowOfItsId)
{
    ASSERT_NE(CreateScreens(), nullptr);
    RegisterWindowResourceType();
    struct {
        int offset;
        uint32_t index, id;
    } cases[] = {{21, 7, 7u << 21 | kMask}, {31, 5, 5}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.offset);
        CLIENTOFFSET = c.offset;
        RESOURCE_ID_MASK = (uint32_t)((1ull << c.offset) - 1);
        const uint32_t parent = c.id - 1;
        ASSERT_NE(CreateWindow(c.id - 2, 0, 0, 0, 100, 100, 0, 24, 1), nullptr);
        ASSERT_NE(CreateWindow(parent, c.id - 2, 0, 0, 50, 50, 0, 24, 1), nullptr);
        ASSERT_NE(CreateWindow(c.id, parent, 0, 0, 10, 10, 0, 24, 1), nullptr);
        IdPairRec *record = CreateGLXClient(c.index);
        ASSERT_NE(record, nullptr);
        ASSERT_EQ(record->id, c.id);
        FreeResource(parent, 0);
        EXPECT_EQ(LookupIDByType(c.id, RT_WINDOW), nullptr);
        EXPECT_EQ(LookupIDByType(c.id, RT_GLX_CLIENT), record) << "the GLX client's state was reset";
        FreeAllResources();
    }
    CLIENTOFFSET = __builtin_popcount(kMask);
    RESOURCE_ID_MASK = kMask;
}

// Against the real extension: a context made on the local server under the record's local
// id is gone once its LeanX client is released.
TEST(GlxRecordsOnXvfb, ReleasedContextIsGone)
{
    harness::XServerOptions o;
    o.iglx = true;
    harness::XServer &xs = harness::shared_xserver(o);
    ASSERT_TRUE(xs.running());
    xio = xioOpen("hostx", xs.display_name().c_str(), nullptr);
    ASSERT_NE(xio, nullptr);
    const XioExtension *glx = xioGetExtension(xio, "GLX");
    ASSERT_NE(glx, nullptr) << "the harness's server runs with +iglx";
    RESOURCE_ID_MASK = kMask;
    CLIENTOFFSET = __builtin_popcount(kMask);
    set_xid_range(xio->info->resource_id_mask, xio->info->resource_id_base);
    glxRegisterResourceTypes();
    IdPairRec *ctx = CreateGLXContext(kClient | 1);
    ASSERT_NE(ctx, nullptr);
    // A visual of GLX's (GetVisualConfigs: the first property of each config is its visual).
    uint8_t configs[8];
    putCARD32(putCARD16(putCARD8(putCARD8(configs, glx->major), 14), 2), 0);
    const unsigned char *rep = xioRoundTrip(xio, configs, 8);
    ASSERT_TRUE(rep && rep[0] == 1 && getCARD32(rep + 8) > 0);
    uint32_t visual = getCARD32(rep + 32);
    // GLX CreateContext: context, visual, screen, share list, indirect.
    uint8_t create[24];
    uint8_t *p = putCARD16(putCARD8(putCARD8(create, glx->major), 3), 6);
    p = putCARD32(putCARD32(putCARD32(putCARD32(p, ctx->local), visual), 0), 0);
    putCARD32(p, 0);
    xioSend(xio, create, sizeof create);
    // IsDirect answers for a live context and fails for a freed one.
    uint8_t isDirect[8];
    putCARD32(putCARD16(putCARD8(putCARD8(isDirect, glx->major), 6), 2), ctx->local);
    auto answer = [&]() {
        const unsigned char *r = xioRoundTrip(xio, isDirect, 8);
        return r ? r[0] : -1;  // 1 reply, 0 error
    };
    EXPECT_EQ(answer(), 1);
    FreeClientResources(1);
    EXPECT_EQ(answer(), 0);
    FreeAllResources();
    sioClose(&xio->sio);
    xio = nullptr;
}

}  // namespace
