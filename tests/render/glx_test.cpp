// The GLX relay over the local X connection sink: what is forwarded byte for byte, what is
// dropped with which code (hostile lengths and counts included: nothing sent, no overrun),
// client states and their reset, the cache, large commands, reply relay and edits, the
// byte-order conversions and the visual matching. Upstream messages are caught in memory.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "dix/display.h"
#include "dix/leanx/gc.h"
#include "dix/resource.h"
#include "dix/screen.h"
#include "dix/window.h"
#include "extensions/glx.h"
#include "extensions/glxres.h"
#include "foundation/pack.h"
#include "fuzz/xsink.h"
#include "harness/tmphome.h"
#include "dix/leanx/dispatch.h"
#include "link/bundle.h"
#include "link/imagecache.h"
#include "link/pio.h"
#include "link/zjpeg.h"

namespace {

using Bytes = std::vector<uint8_t>;
const uint8_t kMajor = 150, kError = 158;

std::string g_up;
int upSink(PioRec *, const void *b, int n)
{
    g_up.append((const char *)b, (size_t)n);
    return n;
}

// A GLX request in either order: opcode, words after the head.
Bytes glxReq(int opcode, const std::vector<uint32_t> &words, bool big = false)
{
    Bytes r(4 + 4 * words.size());
    r[0] = 0;
    r[1] = (uint8_t)opcode;
    size_t units = r.size() / 4;
    if (big)
        putOrder16(&r[2], (uint32_t)units, 1);
    else
        putCARD16(&r[2], (uint32_t)units);
    for (size_t i = 0; i < words.size(); i++)
        if (big)
            putOrder32(&r[4 + 4 * i], words[i], 1);
        else
            putCARD32(&r[4 + 4 * i], words[i]);
    return r;
}

// One render command (native order unless big): length, opcode, parameters.
Bytes command(int op, const Bytes &params, bool big = false)
{
    Bytes c(4);
    putOrder16(&c[0], (uint32_t)(4 + params.size()), big);
    putOrder16(&c[2], (uint32_t)op, big);
    c.insert(c.end(), params.begin(), params.end());
    return c;
}

Bytes render(const std::vector<Bytes> &cmds, bool big = false)
{
    Bytes r = glxReq(1, {0x11}, big);
    for (const Bytes &c : cmds)
        r.insert(r.end(), c.begin(), c.end());
    putOrder16(&r[2], (uint32_t)(r.size() / 4), big);
    return r;
}

Bytes words32(const std::vector<uint32_t> &w, bool big = false)
{
    Bytes b(4 * w.size());
    for (size_t i = 0; i < w.size(); i++)
        putOrder32(&b[4 * i], w[i], big);
    return b;
}

class Glx : public ::testing::Test {
protected:
    XSink *sink_ = nullptr;
    void SetUp() override
    {
        setPackSwap(0);
        setUnpackSwap(0);
        xio = xsinkOpen(&sink_);
        ASSERT_NE(xio, nullptr);
        xio->ext = (XioExtension *)calloc(1, sizeof *xio->ext);
        xio->ext[0].major = kMajor;
        xio->ext[0].first_error = kError;
        xio->ext[0].name = strdup("GLX");
        xio->n_ext = 1;
        memset(&xdt, 0, sizeof xdt);
        xdt.extensions = XDT_EXT_GLX;
        RESOURCE_ID_MASK = 0x1FFFFF;
        CLIENTOFFSET = 21;
        set_xid_range(xio->info->resource_id_mask, xio->info->resource_id_base);
        init_mapper();
        lxRegisterDrawTypes();
        glxRegisterResourceTypes();
        pio = (PioRec *)calloc(1, sizeof *pio);
        pio->send = upSink;
        __glxRegister(xio, kMajor, 95, kError);
        g_up.clear();
        xsinkKeep(xio, sink_);
    }
    void TearDown() override
    {
        FreeAllResources();
        glxResetAll(1);
        sioClose(&xio->sio);
        xio = nullptr;
        free(pio);
        pio = nullptr;
        xdtFree();
    }
    Bytes sent()
    {
        const uint8_t *b;
        size_t n = xsinkKept(xio, sink_, &b);
        Bytes r(b, b + n);
        xsinkKeep(xio, sink_);
        return r;
    }
    // Runs one GlxRequest: head (index, flags, sequence), then the body.
    int run(const Bytes &body, int flags = 0, int index = 0, int seq = 7)
    {
        Bytes p = {(uint8_t)index, (uint8_t)flags, (uint8_t)seq, (uint8_t)(seq >> 8)};
        p.insert(p.end(), body.begin(), body.end());
        return lxGlxRequest(p.data(), (int)p.size());
    }
    int pendingReplies()
    {
        int n = 0;
        for (XioReply *r = xio->priv->pending_head; r; r = r->next)
            n++;
        return n;
    }
    // The GlxReply messages caught: each one's head and data (inflated when flagged).
    struct Up {
        int index, flags;
        Bytes head, data;
    };
    std::vector<Up> replies()
    {
        std::vector<Up> out;
        const uint8_t *b = (const uint8_t *)g_up.data();
        for (size_t at = 0; at + 4 <= g_up.size();) {
            size_t units = getCARD16(b + at + 2), hl = 4;
            if (!units)
                units = getCARD32(b + at + 4) - 0, hl = 8;
            size_t total = units * 4;
            if (b[at + 1] == 51) {
                const uint8_t *m = b + at + hl;
                Up u;
                u.index = m[0];
                u.flags = m[1];
                u.head.assign(m + 4, m + 36);
                size_t dl = total - hl - 36;
                if (u.flags & 8) {
                    dl -= u.flags & 3;
                    DynaBuf *z = qrnUnzip(m + 36, dl, 4 * dl);
                    if (z)
                        u.data.assign(z->data, z->data + z->length), qrnZipDone(z);
                } else {
                    u.data.assign(m + 36, m + 36 + dl);
                }
                out.push_back(u);
            }
            at += total;
        }
        g_up.clear();
        return out;
    }
};

TEST_F(Glx, DispatchTablesChooseWhatGoesOut)
{
    struct Row {
        const char *what;
        Bytes request;
        int code;
    } rows[] = {
        {"GLX opcode 33", glxReq(33, {1}), 1},
        {"GLX opcode 100", glxReq(100, {1}), 1},
        {"GLX opcode 0", glxReq(0, {1}), 1},
        {"GLX opcode 200", glxReq(200, {1}), 1},
        {"render 140", render({command(140, words32({1}))}), 0},
        {"render 214", render({command(214, words32({1}))}), 0},
        {"render 4098", render({command(4098, words32({1}))}), 0},
        {"render 4135", render({command(4135, words32({1}))}), 0},
        {"render 4219", render({command(4219, words32({1}))}), 0},
        {"render 231", render({command(8, words32({1, 2, 3})), command(231, words32({1}))}), 1},
        {"render 2052", render({command(2052, words32({1}))}), 1},
        {"Flush", glxReq(142, {0x11}), 0},
        {"QueryServerString 0x20F6", glxReq(19, {0, 0x20F6}), 8},
        {"CreateContextAttribsARB", glxReq(34, {1, 2, 3, 4, 0}), 1},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(run(r.request), r.code);
        Bytes out = sent();
        if (r.code == 0) {
            Bytes want = r.request;
            want[0] = kMajor;
            EXPECT_EQ(out, want);  // byte-identical but the major opcode
        } else {
            EXPECT_TRUE(out.empty());
        }
        EXPECT_EQ(pendingReplies(), 0);
    }
    // The dropped QueryServerString expects a reply: a local-form error comes back at once.
    std::vector<Up> up = replies();
    ASSERT_EQ(up.size(), 1u);
    EXPECT_EQ(up[0].head[0], 0);
    EXPECT_EQ(up[0].head[1], (uint8_t)(8 - kError));
    EXPECT_EQ(getCARD16(up[0].head.data() + 2), 7u);
    EXPECT_EQ(getCARD16(up[0].head.data() + 8), 19u);
    EXPECT_EQ(up[0].head[10], kMajor);
    // Finish registers its reply right before its send.
    EXPECT_EQ(run(glxReq(108, {0x11})), 0);
    EXPECT_EQ(pendingReplies(), 1);
}

TEST_F(Glx, HostileInputIsDroppedWithNothingSent)
{
    Bytes zeroCmd = render({command(8, words32({1, 2, 3}))});
    putCARD16(&zeroCmd[8], 0);  // a command of length 0 would never move on
    Bytes pastEnd = render({command(8, words32({1, 2, 3}))});
    putCARD16(&pastEnd[8], 64);
    Bytes shortCmd = render({command(8, words32({1, 2, 3}))});
    putCARD16(&shortCmd[8], 2);
    Bytes badLength = glxReq(7, {1, 3});
    putCARD16(&badLength[2], 9);
    Bytes largeData = glxReq(2, {0x11, 1 | (1 << 16), 400000, 8, 8});
    // Swapped conversions whose counts reach past their command.
    Bytes callLists = render({command(2, words32({0x40000000, 0x1404, 1, 2}, true), true)}, true);
    Bytes pixelMap = render({command(168, words32({1, 0xFFFFFFFF, 1}, true), true)}, true);
    Bytes prioritize = render({command(4118, words32({0x80000001, 1, 2}, true), true)}, true);
    Bytes deleteFb = render({command(4320, words32({5, 1, 2}, true), true)}, true);
    Bytes map2f = render({command(146, words32({0x0DB0, 0, 0, 0x10000, 0, 0, 0x10000}, true), true)}, true);
    Bytes drawArrays = render({command(193, words32({0x7FFFFFFF, 1, 4, 0x1406, 3, 0}, true), true)}, true);
    Bytes drawType = render({command(193, words32({1, 1, 4, 0x1234, 3, 0, 0, 0, 0}, true), true)}, true);
    Bytes deleteTex = glxReq(144, {0x11, 0xFFFFFFF0, 1}, true);
    Bytes vendor11 = glxReq(17, {11, 0x11, 0x40000000, 5}, true);
    Bytes attribs = glxReq(31, {0, 1, 2, 3, 0x7FFFFFFF, 1, 2}, true);
    // A swapped RenderLarge whose command length wraps when 16 is added, and one whose
    // second piece exceeds the command.
    Bytes wrap = glxReq(2, {0x11, (1u << 16) | 2, 8, 0xFFFFFFF8, 2}, true);
    wrap[8] = 0; wrap[9] = 1; wrap[10] = 0; wrap[11] = 2;  // number 1, total 2 (16-bit fields)
    Bytes first = glxReq(2, {0x11, 0, 16, 16, 2, 0, 0}, true);
    first[8] = 0; first[9] = 1; first[10] = 0; first[11] = 2;
    Bytes second = glxReq(2, {0x11, 0, 12, 1, 2, 3}, true);
    second[8] = 0; second[9] = 2; second[10] = 0; second[11] = 2;
    struct Row {
        const char *what;
        Bytes body;
        int flags, code;
    } rows[] = {
        {"zero-length command", zeroCmd, 0, 16},
        {"command past the request", pastEnd, 0, 16},
        {"command shorter than its head", shortCmd, 0, 16},
        {"length field differs", badLength, 0, 16},
        {"request of 4 bytes", Bytes{0, 7, 1, 0}, 0, 16},
        {"RenderLarge data past the request", largeData, 0, 16},
        {"CallLists n", callLists, 1, 16},
        {"PixelMapfv size", pixelMap, 1, 16},
        {"PrioritizeTextures n", prioritize, 1, 16},
        {"DeleteFramebuffersEXT n", deleteFb, 1, 16},
        {"Map2f orders", map2f, 1, 16},
        {"DrawArrays vertices", drawArrays, 1, 16},
        {"DrawArrays unknown type", drawType, 1, 2},
        {"DeleteTextures n", deleteTex, 1, 16},
        {"vendor code 11 n", vendor11, 1, 16},
        {"CreateWindow attributes", attribs, 1, 16},
        {"RenderLarge wrapping length", wrap, 1, 16},
        {"store without its key", Bytes{1, 2, 3, 4, 5}, 0x14, 16},
        {"take without its key", Bytes{1, 2, 3, 4, 5, 6, 7, 8}, 0x08, 16},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(run(r.body, r.flags, 3), r.code);
        EXPECT_TRUE(sent().empty());
    }
    // A swapped piece 2 after a native piece 1 has nothing collected to continue.
    Bytes native1 = glxReq(2, {0x11, 1 | (2 << 16), 8, 8, 2});
    EXPECT_EQ(run(native1, 0, 5), 0);
    sent();
    Bytes swapped2 = glxReq(2, {0x11, 0, 0}, true);
    swapped2[8] = 0; swapped2[9] = 2; swapped2[10] = 0; swapped2[11] = 2;
    EXPECT_EQ(run(swapped2, 1, 5), 1);
    EXPECT_TRUE(sent().empty());
    // Pieces beyond the command: the first is held, the second refused.
    EXPECT_EQ(run(first, 1, 4), 0);
    EXPECT_EQ(run(second, 1, 4), 1);
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(__glXClients[4]->piecesSoFar, 0);
    // Swapped first pieces declaring 64 MiB: the collection grows with the pieces, the
    // declared length only checked; a command in pieces is still whole at the end.
    Bytes declared = glxReq(2, {0x11, 0, 8, 64u << 20, 8}, true);
    declared[8] = 0; declared[9] = 1; declared[10] = 0; declared[11] = 2;
    for (int client = 0; client < 4; client++) {
        EXPECT_EQ(run(declared, 1, client), 0);
        EXPECT_LE(__glXClients[client]->bufferSize, 65536u);
    }
    Bytes piece1 = glxReq(2, {0x11, 0, 12, 20, 8, 1}, true);
    piece1[8] = 0; piece1[9] = 1; piece1[10] = 0; piece1[11] = 2;
    Bytes piece2 = glxReq(2, {0x11, 0, 8, 2, 3}, true);
    piece2[8] = 0; piece2[9] = 2; piece2[10] = 0; piece2[11] = 2;
    EXPECT_EQ(run(piece1, 1, 6), 0);
    EXPECT_EQ(run(piece2, 1, 6), 0);
    Bytes whole = sent();
    ASSERT_GE(whole.size(), 12u);
    // The last piece written: its byte count, then words 2 and 3 in the local order.
    EXPECT_EQ(Bytes(whole.end() - 12, whole.end()), words32({8, 2, 3}));
    // A zlib body that inflates past the request maximum.
    Bytes big(4 * 0x100000 + 64, 0);
    DynaBuf *z = qrnZip(big.data(), big.size());
    ASSERT_NE(z, nullptr);
    Bytes bomb(z->data, z->data + z->length);
    qrnZipDone(z);
    EXPECT_EQ(run(bomb, 0x02), 16);
    // No GLX on the local display.
    xdt.extensions = 0;
    EXPECT_EQ(run(glxReq(142, {0x11})), 17);
    EXPECT_TRUE(sent().empty());
}

TEST_F(Glx, ClientTableGrowsAndResetClearsEveryState)
{
    for (int i = 0; i <= 2; i++)
        EXPECT_EQ(run(glxReq(142, {0x11}), 0, i), 0);
    EXPECT_EQ(num__glXClients, 3);
    EXPECT_EQ(run(glxReq(142, {0x11}), 0, 7), 0);
    EXPECT_EQ(num__glXClients, 8);
    for (int i = 3; i <= 6; i++)
        EXPECT_EQ(__glXClients[i], nullptr);
    ASSERT_NE(__glXClients[7], nullptr);
    EXPECT_TRUE(__glXClients[7]->inUse);
    // Client 0 starts a large command; its other requests are refused until a reset.
    Bytes piece1 = glxReq(2, {0x11, 1 | (2 << 16), 8, 8, 2});
    EXPECT_EQ(run(piece1, 0, 0), 0);
    EXPECT_EQ(run(glxReq(142, {0x11}), 0, 0), 1);
    FreeAllResources();  // what ResetAll does
    EXPECT_FALSE(__glXClients[0]->inUse);
    sent();
    EXPECT_EQ(run(glxReq(142, {0x11}), 0, 0), 0);
    EXPECT_FALSE(sent().empty());
}

TEST_F(Glx, CacheStoreAndTakeWithTheWord)
{
    harness::TempDir dir;
    qrnCacheCleanup();
    free(qrnCacheInit(dir.path().c_str(), 1));
    Bytes req = glxReq(108, {0xAAAAAAAA});
    Bytes key = {1, 2, 3, 4, 5, 6, 7, 8};
    Bytes store = {0x44, 0x33, 0x22, 0x11};
    store.insert(store.end(), key.begin(), key.end());
    store.insert(store.end(), req.begin(), req.end());
    EXPECT_EQ(run(store, 0x14), 0);
    Bytes out = sent();
    ASSERT_EQ(out.size(), 8u);
    EXPECT_EQ(getCARD32(&out[4]), 0x11223344u);  // W forwarded in word 1
    // Taken with a new W; the stored data is the request as carried.
    Bytes take = {0x88, 0x77, 0x66, 0x55};
    take.insert(take.end(), key.begin(), key.end());
    EXPECT_EQ(run(take, 0x08), 0);
    out = sent();
    ASSERT_EQ(out.size(), 8u);
    EXPECT_EQ(out[0], kMajor);
    EXPECT_EQ(getCARD32(&out[4]), 0x55667788u);
    EXPECT_EQ(pendingReplies(), 2);
    // A key the cache does not hold: 2, nothing sent, and no request to answer for.
    g_up.clear();
    take[4] = 9;
    EXPECT_EQ(run(take, 0x08), 2);
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(g_up.empty());
    // A compressed request stored compressed, W written after inflating it.
    Bytes big = glxReq(142, std::vector<uint32_t>(100, 0));
    DynaBuf *z = qrnZip(big.data(), big.size());
    ASSERT_NE(z, nullptr);
    Bytes zs = {0x01, 0x02, 0x03, 0x04, 7, 7, 7, 7, 7, 7, 7, 7};
    zs.insert(zs.end(), z->data, z->data + z->length);
    qrnZipDone(z);
    EXPECT_EQ(run(zs, 0x16), 0);
    out = sent();
    ASSERT_EQ(out.size(), 404u);
    EXPECT_EQ(out[1], 142);
    EXPECT_EQ(getCARD32(&out[4]), 0x04030201u);
    qrnCacheCleanup();
}

TEST_F(Glx, LargeCommands)
{
    // Native, total 1: forwarded, nothing in progress afterwards.
    EXPECT_EQ(run(glxReq(2, {0x11, 1 | (1 << 16), 8, 8, 2}), 0, 1), 0);
    EXPECT_EQ(__glXClients[1]->piecesSoFar, 0);
    EXPECT_EQ(run(render({command(8, words32({1, 2, 3}))}), 0, 1), 0);
    // Out of order: piece 3 after piece 1 abandons it, piece 2 is refused too.
    EXPECT_EQ(run(glxReq(2, {0x11, 1 | (3 << 16), 8, 8, 2}), 0, 1), 0);
    EXPECT_EQ(run(glxReq(2, {0x11, 3 | (3 << 16), 4, 0}), 0, 1), 1);
    EXPECT_EQ(run(glxReq(2, {0x11, 2 | (3 << 16), 4, 0}), 0, 1), 1);
    sent();
    // Swapped, three pieces of CallLists with GL_INT entries: held, then converted and
    // re-split for the local maximum (the sink's 0xFFFF units).
    const uint32_t n = 150000;
    Bytes cmd = words32({8 + 8 + 4 * n, 2, n, 0x1404}, true);
    for (uint32_t i = 0; i < n; i++) {
        Bytes e = words32({i}, true);
        cmd.insert(cmd.end(), e.begin(), e.end());
    }
    size_t sizes[3] = {200000, 200000, cmd.size() - 400000};
    size_t at = 0;
    for (int k = 1; k <= 3; k++) {
        Bytes piece = glxReq(2, {0x11, 0, (uint32_t)sizes[k - 1]}, true);
        piece[8] = 0; piece[9] = (uint8_t)k; piece[10] = 0; piece[11] = 3;
        piece.insert(piece.end(), cmd.begin() + (long)at, cmd.begin() + (long)(at + sizes[k - 1]));
        putOrder16(&piece[2], (uint32_t)(piece.size() / 4), 1);
        at += sizes[k - 1];
        EXPECT_EQ(run(piece, 1, 2), 0);
        if (k < 3) {
            EXPECT_EQ(xsinkBytes(xio, sink_), sink_->written);
        }
    }
    uint64_t P = 4 * 0xFFFF - 16;
    uint64_t T = 1 + (cmd.size() - 200000 + P - 1) / P;
    // The sink keeps only the first bytes: the first piece's head and command head.
    const uint8_t *b;
    xsinkKept(xio, sink_, &b);
    EXPECT_EQ(b[0], kMajor);
    EXPECT_EQ(b[1], 2);
    EXPECT_EQ(getCARD16(b + 2), (200000u + 16) / 4);
    EXPECT_EQ(getCARD32(b + 4), 0x11u);
    EXPECT_EQ(getCARD16(b + 8), 1u);
    EXPECT_EQ(getCARD16(b + 10), T);
    EXPECT_EQ(getCARD32(b + 12), 200000u);
    EXPECT_EQ(getCARD32(b + 16), 8 + 8 + 4 * n);
    EXPECT_EQ(getCARD32(b + 20), 2u);
    EXPECT_EQ(getCARD32(b + 24), n);
    EXPECT_EQ(getCARD32(b + 28), 0x1404u);
    EXPECT_EQ(getCARD32(b + 36), 1u);  // entries in the local order
    EXPECT_EQ(__glXClients[2]->piecesTotal, 0);
}

TEST_F(Glx, CommonNames)
{
    struct Row {
        const char *first, *second, *want;
    } rows[] = {
        {"GLX_ARB_multisample GLX_EXT_visual_info GLX_EXT_visual_rating",
         "GLX_EXT_visual_info GLX_EXT_visual_rating GLX_EXT_import_context ",
         "GLX_EXT_visual_info GLX_EXT_visual_rating "},
        {"b a", "a b", "b a "},  // equal lengths: the first gives the order
        {"  a   b ", "b x a y z", "a b "},
        {"GL_EXT_abgr GL_EXT_abgr GL_EXT_bgra GL_X_1 GL_X_2", "GL_EXT_abgr GL_EXT_bgra", "GL_EXT_abgr GL_EXT_bgra "},
        {"a  b", "a b", "a b "},
        {NULL, "a b", ""},
        {"a b", NULL, ""},
        {"", "", ""},
    };
    for (const Row &r : rows) {
        char *c = __glXcombine_strings(r.first, r.second);
        ASSERT_NE(c, nullptr);
        EXPECT_STREQ(c, r.want) << (r.first ? r.first : "NULL");
        free(c);
    }
}

GLXReplyRec *context(int index, int seq, bool swapped, GlxReplySwapFn fn = nullptr)
{
    GLXReplyRec *c = (GLXReplyRec *)calloc(1, sizeof *c);
    c->index = index;
    c->sequence = (uint16_t)seq;
    c->swapped = swapped;
    c->swap = fn;
    return c;
}

Bytes reply(size_t data, uint32_t fill)
{
    Bytes r(32 + data);
    r[0] = 1;
    putCARD32(&r[4], (uint32_t)(data / 4));
    for (size_t i = 0; i + 4 <= data; i += 4)
        putCARD32(&r[32 + i], fill == 0xFFFFFFFF ? (uint32_t)(i * 2654435761u) : fill);
    return r;
}

TEST_F(Glx, ReplyRelayCompressesAndFrames)
{
    struct Row {
        size_t data;
        int slow;
        bool zipped;
    } rows[] = {{1464, 0, true}, {1460, 0, false}, {1000, 0, false}, {1000, 1, true}, {200, 1, false}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.data);
        xdt.slow_link = r.slow;
        Bytes rep = reply(r.data, 0x01020304);
        cb__glXRegisterReply(rep.data(), (int)rep.size(), context(5, 0x1234, false));
        std::vector<Up> up = replies();
        ASSERT_EQ(up.size(), 1u);
        EXPECT_EQ(up[0].index, 5);
        EXPECT_EQ(bool(up[0].flags & 8), r.zipped);
        EXPECT_EQ(getCARD16(up[0].head.data() + 2), 0x1234u);
        EXPECT_EQ(up[0].data, Bytes(rep.begin() + 32, rep.end()));
    }
    xdt.slow_link = 0;
    // Too large for the short form and not compressible: the long form.
    Bytes rep = reply(270000, 0xFFFFFFFF);
    std::mt19937 rng(7);
    for (size_t i = 32; i < rep.size(); i++)
        rep[i] = (uint8_t)rng();
    cb__glXRegisterReply(rep.data(), (int)rep.size(), context(1, 2, false));
    ASSERT_GE(g_up.size(), 8u);
    EXPECT_EQ(getCARD16((const uint8_t *)g_up.data() + 2), 0u);
    EXPECT_EQ(getCARD32((const uint8_t *)g_up.data() + 4), (32 + 270000 + 8 + 3) / 4 + 1u);
    std::vector<Up> up = replies();
    ASSERT_EQ(up.size(), 1u);
    EXPECT_EQ(up[0].data.size(), 270000u);
    // An error: its code reduced by the GLX error base, converted for a swapped client.
    Bytes e(32, 0);
    e[1] = kError;  // GLXBadContext
    putCARD32(&e[4], 0x01020304);
    putCARD16(&e[8], 5);
    e[10] = kMajor;
    cb__glXRegisterReply(e.data(), 32, context(2, 0x0102, true));
    up = replies();
    ASSERT_EQ(up.size(), 1u);
    EXPECT_EQ(up[0].head[1], 0);
    EXPECT_EQ(getOrder32(up[0].head.data() + 4, 1), 0x01020304u);
    EXPECT_EQ(up[0].head[2], 0x01);
    EXPECT_EQ(up[0].head[3], 0x02);
    EXPECT_TRUE(up[0].data.empty());
}

// Freeing a LeanX client's resources resets the GLX state of that client alone. A reply
// the local server still owes is relayed when its client lives on and dropped when the
// client was freed; in both cases it arrives through the X connection's own reading.
TEST_F(Glx, FreeingAClientResetsItsStateWhileItsReplyIsOwed)
{
    struct Row {
        uint32_t freed;  // LeanX client whose resources go
        bool relayed;    // client 3's reply still reaches the proxy
    } rows[] = {{0, true}, {3, false}, {4, true}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.freed);
        ASSERT_EQ(run(glxReq(7, {1, 4}), 0, 3, 0x0203), 0);  // QueryVersion, answered later
        int serial = xsinkPendingSerial(xio);
        ASSERT_GE(serial, 0);
        // A large command begun: until it ends, client 3's other requests are refused.
        ASSERT_EQ(run(glxReq(2, {0x11, 1 | (2 << 16), 8, 8, 2}), 0, 3), 0);
        ASSERT_EQ(run(glxReq(142, {0x11}), 0, 3), 1);
        FreeClientResources(r.freed);
        EXPECT_EQ(__glXClients[3]->inUse != 0, r.relayed);
        Bytes rep = reply(0, 0);
        putCARD16(&rep[2], (uint32_t)serial);
        putCARD32(&rep[8], 1);
        putCARD32(&rep[12], 4);
        replies();
        xsinkDeliver(xio, rep.data(), rep.size());
        EXPECT_EQ(pendingReplies(), 0);
        std::vector<Up> up = replies();
        ASSERT_EQ(up.size(), r.relayed ? 1u : 0u);
        if (r.relayed) {
            EXPECT_EQ(up[0].index, 3);
            EXPECT_EQ(getCARD16(up[0].head.data() + 2), 0x0203u);
        }
        // A freed client starts again clean; a living one still waits for its last piece.
        EXPECT_EQ(run(glxReq(142, {0x11}), 0, 3), r.relayed ? 1 : 0);
        FreeAllResources();
    }
}

TEST_F(Glx, ReplyEdits)
{
    // QueryVersion 1.4 -> 1.3; 2.0 -> 1.3 (each capped on its own).
    Bytes v = reply(0, 0);
    putCARD32(&v[8], 1);
    putCARD32(&v[12], 4);
    cb__glXQueryVersion(v.data(), 32, context(0, 1, false));
    std::vector<Up> up = replies();
    ASSERT_EQ(up.size(), 1u);
    EXPECT_EQ(getCARD32(up[0].head.data() + 8), 1u);
    EXPECT_EQ(getCARD32(up[0].head.data() + 12), 3u);
    auto text = [&](const char *s) {
        size_t n = strlen(s) + 1, d = (n + 3) & ~(size_t)3;
        Bytes r = reply(d, 0);
        putCARD32(&r[12], (uint32_t)n);
        memcpy(&r[32], s, n - 1);
        return r;
    };
    auto stringOf = [](const Up &u) { return std::string((const char *)u.data.data()); };
    struct Row {
        GlxReplyFn fn;
        const char *local, *want;
    } rows[] = {
        {cb__glXServerVersion, "1.4 Mesa 7.0", "1.3"},
        {cb__glXServerVersion, "1.2", "1.2"},
        {cb__glXGLVersion, "2.1.2 NVIDIA 169.12", "1.2"},
        {cb__glXGLVersion, "1.1 Mesa 6.5", "1.1 Mesa 6.5"},
        // A full stop is the decimal point in every locale; a comma ends the number.
        {cb__glXGLVersion, "1.25", "1.2"},
        {cb__glXServerVersion, "1,4", "1,4"},
        {cb__glXServerVersion, "Mesa 1.4", "Mesa 1.4"},
        {cb__glXServerVendor, "SGI", "Brenlock (SGI)"},
        {cb__glXExtensionsString, "GLX_ARB_multisample GLX_EXT_visual_info GLX_EXT_visual_rating",
         "GLX_EXT_visual_info GLX_EXT_visual_rating "},
        {cb__glXGLExtensions, "", ""},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.local);
        Bytes rep = text(r.local);
        cb__glXRegisterReply(nullptr, 0, nullptr);
        r.fn(rep.data(), (int)rep.size(), context(0, 1, false));
        up = replies();
        ASSERT_EQ(up.size(), 1u);
        EXPECT_EQ(stringOf(up[0]), r.want);
        EXPECT_EQ(getCARD32(up[0].head.data() + 12), strlen(r.want) + 1);
        EXPECT_EQ(getCARD32(up[0].head.data() + 4) * 4, up[0].data.size());
    }
    // Visual ids: mapped ones become LeanX ids, unmapped ones 0; bounded by the data.
    init_visual_mapper();
    add_visual_map(0x501, 0x21);
    Bytes vc = reply(2 * 3 * 4, 0);
    putCARD32(&vc[8], 1000);  // more visuals than the data holds
    putCARD32(&vc[12], 3);
    putCARD32(&vc[32], 0x21);
    putCARD32(&vc[44], 0x22);
    cb__glXVisualConfigs(vc.data(), (int)vc.size(), context(0, 1, false));
    up = replies();
    ASSERT_EQ(up.size(), 1u);
    EXPECT_EQ(getCARD32(&up[0].data[0]), 0x501u);
    EXPECT_EQ(getCARD32(&up[0].data[12]), 0u);
    Bytes fb = reply(4 * 8, 0);
    putCARD32(&fb[8], 2);
    putCARD32(&fb[12], 200);
    putCARD32(&fb[32 + 8], 0x800B);
    putCARD32(&fb[32 + 12], 0x21);
    cb__glXFBConfigs(fb.data(), (int)fb.size(), context(0, 1, false));
    up = replies();
    ASSERT_EQ(up.size(), 1u);
    EXPECT_EQ(getCARD32(&up[0].data[12]), 0x501u);
}

// One row per conversion class: what reaches the local server from a most-significant-
// byte-first client.
TEST_F(Glx, SwappedRenderCommands)
{
    auto swapped = [&](int op, const Bytes &params) {
        Bytes p = params;
        EXPECT_EQ(glxSwapRenderCommand((uint32_t)op, p.data(), p.size()), 0);
        return p;
    };
    auto be = [](std::initializer_list<uint32_t> w) { return words32(std::vector<uint32_t>(w), true); };
    auto le = [](std::initializer_list<uint32_t> w) { return words32(std::vector<uint32_t>(w), false); };
    EXPECT_EQ(swapped(8, be({1, 2, 3})), le({1, 2, 3}));                      // Color3fv
    EXPECT_EQ(swapped(11, Bytes{1, 2, 3, 0}), (Bytes{1, 2, 3, 0}));           // Color3ubv
    EXPECT_EQ(swapped(87, be({0x4000, 0x1203, 1, 2, 3, 4})), le({0x4000, 0x1203, 1, 2, 3, 4}));
    Bytes spot = le({0x4000, 0x1204, 1, 2, 3}), four = be({4});
    spot.insert(spot.end(), four.begin(), four.end());
    EXPECT_EQ(swapped(87, be({0x4000, 0x1204, 1, 2, 3, 4})), spot);
    Bytes unknown = be({0x4000, 0x9999, 1});
    Bytes u = swapped(87, unknown);
    EXPECT_EQ(Bytes(u.begin() + 8, u.end()), Bytes(unknown.begin() + 8, unknown.end()));
    // Map2d: GL_MAP2_COLOR_4, orders 2 x 2: 16 doubles after the fixed fields.
    Bytes m;
    for (int i = 0; i < 4; i++) m.insert(m.end(), {0x3F, 0xF0, 0, 0, 0, 0, 0, (uint8_t)i});
    Bytes fixed = be({0x0DB0, 2, 2});
    m.insert(m.end(), fixed.begin(), fixed.end());
    for (int i = 0; i < 16; i++) m.insert(m.end(), {0x40, 0, 0, 0, 0, 0, 0, (uint8_t)i});
    m.insert(m.end(), {9, 9, 9, 9});
    Bytes mm = swapped(145, m);
    EXPECT_EQ(mm[0], 0);
    EXPECT_EQ(mm[7], 0x3F);
    EXPECT_EQ(getCARD32(&mm[32]), 0x0DB0u);
    for (int i = 0; i < 16; i++) {
        EXPECT_EQ(mm[44 + 8 * i], i);
        EXPECT_EQ(mm[44 + 8 * i + 7], 0x40);
    }
    EXPECT_EQ(mm[44 + 128], 9);
    // CallLists with GL_2_BYTES keeps its entries.
    Bytes cl = be({2, 0x1407});
    cl.insert(cl.end(), {1, 2, 3, 4});
    Bytes clw = le({2, 0x1407});
    clw.insert(clw.end(), {1, 2, 3, 4});
    EXPECT_EQ(swapped(2, cl), clw);
    // TexImage2D: twelve header words after the flag bytes, the pixels untouched.
    Bytes ti = {1, 0, 1, 0};
    Bytes tw = be({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
    ti.insert(ti.end(), tw.begin(), tw.end());
    ti.insert(ti.end(), {0xAA, 0xBB, 0xCC, 0xDD});
    Bytes tiw = {1, 0, 1, 0};
    Bytes tww = le({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
    tiw.insert(tiw.end(), tww.begin(), tww.end());
    tiw.insert(tiw.end(), {0xAA, 0xBB, 0xCC, 0xDD});
    EXPECT_EQ(swapped(110, ti), tiw);
    EXPECT_EQ(swapped(4129, be({1, 2, 3})), le({1, 2, 3}));
    EXPECT_EQ(swapped(4134, be({1, 2, 3, 4})), le({1, 2, 3, 4}));
    EXPECT_EQ(swapped(4316, be({1, 2})), le({1, 2}));
    EXPECT_EQ(swapped(27, Bytes{0, 1, 2, 3}), (Bytes{1, 0, 2, 3}));  // 1 x 16
    // DrawArrays: 10 vertices of 3 floats and 4 unsigned bytes, stride 16.
    Bytes da = be({10, 2, 4, 0x1406, 3, 0x8074, 0x1401, 4, 0x8076});
    for (int v = 0; v < 10; v++) {
        Bytes f = be({(uint32_t)v, (uint32_t)v + 100, (uint32_t)v + 200});
        da.insert(da.end(), f.begin(), f.end());
        da.insert(da.end(), {1, 2, 3, 4});
    }
    Bytes d = swapped(193, da);
    EXPECT_EQ(Bytes(d.begin(), d.begin() + 36), le({10, 2, 4, 0x1406, 3, 0x8074, 0x1401, 4, 0x8076}));
    for (int v = 0; v < 10; v++) {
        const uint8_t *at = d.data() + 36 + 16 * v;
        EXPECT_EQ(getCARD32(at + 4), (uint32_t)v + 100);
        EXPECT_EQ(Bytes(at + 12, at + 16), (Bytes{1, 2, 3, 4}));
    }
    // Arrays without components: nothing to reverse however many vertices (this took one
    // pass per vertex, minutes for 2^32 - 1).
    EXPECT_EQ(swapped(193, be({0xFFFFFFFF, 1, 4, 0x1406, 0, 0x8074})), le({0xFFFFFFFF, 1, 4, 0x1406, 0, 0x8074}));
}

TEST_F(Glx, SwappedRequestsAndReplies)
{
    // QueryVersion from a swapped client: converted, and its reply converted back.
    EXPECT_EQ(run(glxReq(7, {1, 4}, true), 1, 0, 0x0203), 0);
    EXPECT_EQ(sent(), ([] { Bytes b = glxReq(7, {1, 4}); b[0] = kMajor; return b; })());
    // Swapped CopyContext converts its tag (word 4), CreatePixmap its count and attributes.
    EXPECT_EQ(run(glxReq(10, {0, 0, 0xFF, 0x11}, true), 1), 0);
    Bytes cc = sent();
    EXPECT_EQ(getCARD32(&cc[16]), 0x11u);
    EXPECT_EQ(run(glxReq(22, {0, 0x77, 0, 0x200001, 1, 0x8010, 5}, true), 1), 0);
    Bytes cp = sent();
    EXPECT_EQ(getCARD32(&cp[20]), 1u);
    EXPECT_EQ(getCARD32(&cp[24]), 0x8010u);
    EXPECT_EQ(getCARD32(&cp[28]), 5u);
    // Vendor code 1 (GetConvolutionFilterEXT): tag at word 2, fields from word 3.
    EXPECT_EQ(run(glxReq(17, {1, 0x11, 0x8010, 0x1908, 0x1401, 1}, true), 1), 0);
    Bytes vp = sent();
    for (uint32_t i = 0; i < 5; i++)
        EXPECT_EQ(getCARD32(&vp[4 + 4 * i]), (std::vector<uint32_t>{1, 0x11, 0x8010, 0x1908, 0x1401})[i]);
    EXPECT_EQ(getOrder32(&vp[24], 1), 1u);  // past GetConvolutionFilter's fields
    // GetIntegerv replies: one value in the head at 16, several in the data.
    Bytes one = reply(0, 0);
    putCARD32(&one[12], 1);
    putCARD32(&one[16], 0x01020304);
    __glXSwapGLXSingleReply_32(one.data(), one.data() + 32, 0);
    EXPECT_EQ(getOrder32(&one[16], 1), 0x01020304u);
    EXPECT_EQ(getOrder32(&one[12], 1), 1u);
    Bytes many = reply(8, 0x01020304);
    putCARD32(&many[12], 1000);  // more than the data holds
    __glXSwapGLXSingleReply_32(many.data(), many.data() + 32, 8);
    EXPECT_EQ(getOrder32(&many[32], 1), 0x01020304u);
    EXPECT_EQ(getOrder32(&many[36], 1), 0x01020304u);
    EXPECT_EQ(getOrder32(&many[4], 1), 2u);
}

TEST_F(Glx, MatchVisualsRulesAThenC)
{
    auto record = [](uint32_t id, int klass, int entries, int depth) {
        Bytes r(48, 0);
        putCARD32(&r[0], id);
        putCARD16(&r[4], (uint32_t)klass);
        putCARD16(&r[8], (uint32_t)entries);
        putCARD16(&r[10], (uint32_t)depth);
        return r;
    };
    Bytes p = record(0x101, 4, 256, 24);
    Bytes q = record(0x102, 4, 256, 24);
    Bytes u = record(0x103, 4, 256, 12);
    p.insert(p.end(), q.begin(), q.end());
    p.insert(p.end(), u.begin(), u.end());
    p.push_back(0);  // a remainder is ignored
    EXPECT_EQ(lxGlxMatchVisuals(p.data(), (int)p.size()), 0);
    EXPECT_EQ(XVid(0x101), 0x21u);
    EXPECT_EQ(XVid(0x102), 0x21u);
    EXPECT_EQ(LxVid(0x21), 0x101u);
    EXPECT_EQ(XVid(0x103), 0u);
    EXPECT_TRUE(g_up.empty());
    // With overlay support and the root's property: message 55.
    xdt.settings |= XDT_OVERLAY;
    uint8_t prop[16];
    putCARD32(putCARD32(putCARD32(putCARD32(prop, 0x21), 1), 0x55), 1);
    xdt.overlay_visuals = bufSet(NULL, prop, 16);
    EXPECT_EQ(lxGlxMatchVisuals(p.data(), 48), 0);
    ASSERT_EQ(g_up.size(), 20u);
    const uint8_t *m = (const uint8_t *)g_up.data();
    EXPECT_EQ(m[1], 55);
    EXPECT_EQ(getCARD32(m + 4), 1u);
    EXPECT_EQ(getCARD32(m + 8), 0x101u);
    EXPECT_EQ(m[12], 1);
    EXPECT_EQ(getCARD32(m + 13), 0x55u);
    EXPECT_EQ(m[17], 1);
}

// Creation takes a local id; destruction forgets the record without a second destroy later.
TEST_F(Glx, CreateAndDestroyRewriteIds)
{
    const uint32_t ctx = 0x200005;
    init_visual_mapper();
    add_visual_map(0x444, 0x21);
    EXPECT_EQ(run(glxReq(3, {ctx, 0x444, 0, 0x999, 0})), 0);
    Bytes out = sent();
    ASSERT_EQ(out.size(), 24u);
    uint32_t local = getCARD32(&out[4]);
    EXPECT_EQ(local, lx2x(RT_GLX_CONTEXT, ctx));
    EXPECT_NE(local, 0u);
    EXPECT_EQ(getCARD32(&out[8]), 0x21u);   // visual
    EXPECT_EQ(getCARD32(&out[16]), 0u);     // unknown share list
    EXPECT_EQ(run(glxReq(4, {ctx})), 0);
    out = sent();
    EXPECT_EQ(getCARD32(&out[4]), local);
    EXPECT_EQ(lx2x(RT_GLX_CONTEXT, ctx), 0u);
    EXPECT_EQ(x2lx(local), 0u);
    EXPECT_EQ(run(glxReq(6, {ctx})), 0);  // IsDirect of the gone context names 0
    out = sent();
    EXPECT_EQ(getCARD32(&out[4]), 0u);
    // A context made current on a drawable the client does not know (none locally, which
    // makes the local server drop the connection) is refused; releasing (context 0) is not.
    EXPECT_EQ(run(glxReq(3, {ctx + 1, 0x444, 0, 0, 0})), 0);
    sent();
    struct {
        const char *what;
        Bytes body;
        int code;
    } current[] = {
        {"MakeCurrent unknown drawable", glxReq(5, {0x200077, ctx + 1, 0}), 9},
        {"MakeCurrent drawable 0", glxReq(5, {0, ctx + 1, 0}), 9},
        {"MakeContextCurrent unknown read drawable", glxReq(26, {0, 0x200077, 0x200077, ctx + 1}), 9},
        {"MakeCurrent releasing", glxReq(5, {0, 0, 0}), 0},
    };
    for (const auto &c : current) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(run(c.body), c.code);
        EXPECT_EQ(sent().empty(), c.code != 0);
    }
    EXPECT_EQ(run(glxReq(4, {ctx + 1})), 0);
    sent();
    FreeAllResources();
    EXPECT_TRUE(sent().empty());  // no second destroy
    // A new object under LeanX id 0 could not be registered: refused, nothing kept.
    EXPECT_EQ(run(glxReq(31, {0, 1, 0x200001, 0, 0})), 11);
    EXPECT_TRUE(sent().empty());
}

// Outside display mode 2 the session root's local id is the desktop's root: every GLX drawable
// word that names the session root carries the root's own local window instead, in every mode.
TEST_F(Glx, SessionRootIsNeverTheDesktopsRoot)
{
    ASSERT_NE(CreateScreens(), nullptr);
    RegisterWindowResourceType();  // the root goes with the other resources
    const uint32_t root = 1, ctx = 0x200005;
    WindowRec *w = CreateWindow(root, 0, 0, 0, 64, 48, 0, 24, 1);
    ASSERT_NE(w, nullptr);
    const uint32_t own = w->drawable.local, desktop = xioRoot(xio, 0);
    ASSERT_NE(own, desktop);
    ASSERT_EQ(run(glxReq(3, {ctx, 0, 0, 0, 0})), 0);
    sent();
    struct {
        const char *what;
        Bytes body;
        std::vector<int> words;
    } rows[] = {
        {"MakeCurrent", glxReq(5, {root, ctx, 0}), {1}},
        {"MakeContextCurrent", glxReq(26, {0, root, root, ctx}), {2, 3}},
        {"SwapBuffers", glxReq(11, {0, root}), {2}},
        {"GetDrawableAttributes", glxReq(29, {root}), {1}},
        {"ChangeDrawableAttributes", glxReq(30, {root, 0}), {1}},
        {"CreateWindow", glxReq(31, {0, 0, root, 0x200009, 0}), {3}},
        {"MakeCurrentReadSGI", glxReq(17, {65537, 0, root, root, ctx}), {3, 4}},
        {"GetDrawableAttributesSGIX", glxReq(17, {65546, 0, root}), {3}},
    };
    for (int mode : {0, 1, 3, 2}) {
        xdt.display_mode = mode;
        for (const auto &r : rows) {
            SCOPED_TRACE(std::string(r.what) + " in mode " + std::to_string(mode));
            EXPECT_EQ(run(r.body), 0);
            Bytes out = sent();
            ASSERT_EQ(out.size(), r.body.size());
            for (int n : r.words)
                EXPECT_EQ(getCARD32(&out[4 * n]), own);
            if (LookupIDByType(0x200009, RT_GLX_WINDOW)) {
                FreeResource(0x200009, 0);  // the GLX window, made again in the next mode
                sent();
            }
        }
    }
    xdt.display_mode = 0;
}

// A GlxRequest and a GlxMatchVisuals inside an sdc Bundle reach the relay as if sent plainly.
TEST_F(Glx, InsideABundle)
{
    std::string bits;
    auto lsb = [&](uint32_t v, int n) { for (int i = 0; i < n; i++) bits += (v >> i) & 1 ? '1' : '0'; };
    auto miss = [&](uint32_t v, int n) { bits += "0001"; lsb(v, n); };
    miss(100, 8);
    miss(0x00070000, 32);      // index 0, flags 0, sequence 7
    miss(0x00038E00, 32);      // Flush, 3 units
    miss(0x11, 32);            // context tag
    miss(4, 32);
    for (int i = 0; i < 4; i++) miss(0, 8);
    miss(101, 8);
    miss(0, 8);
    miss(48, 32);
    Bytes rec(48, 0);
    putCARD32(&rec[0], 0x333);
    putCARD16(&rec[4], 4);
    putCARD16(&rec[8], 256);
    putCARD16(&rec[10], 24);
    for (uint8_t b : rec) miss(b, 8);
    Bytes payload = {0x20};
    for (size_t i = 0; i < bits.size(); i++) {
        if (i % 8 == 0) payload.push_back(0);
        if (bits[i] == '1') payload.back() |= (uint8_t)(0x80 >> (i % 8));
    }
    BundleState *st = newBundle();
    DynaBuf *out = Unbundle(st, payload.data(), payload.size());
    ASSERT_NE(out, nullptr);
    std::vector<int> ops;
    for (int at = 0; at + 2 <= out->length;) {
        const uint8_t *f = out->data + at;
        int n = f[1] == 255 ? 6 + (int)getCARD32(f + 2) : 2 + f[1];
        ops.push_back(f[0]);
        lxDispatch(&pio->sio, f, n);
        at += n;
    }
    freeBundle(st);
    EXPECT_EQ(ops, (std::vector<int>{100, 101}));
    Bytes flush = glxReq(142, {0x11, 0});
    flush[0] = kMajor;
    EXPECT_EQ(sent(), flush);
    EXPECT_EQ(XVid(0x333), 0x21u);
}

}  // namespace
