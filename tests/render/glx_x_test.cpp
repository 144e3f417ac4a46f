// The GLX relay against Xvfb +iglx: GlxRequests go to the real GLX extension and its
// replies come back as GlxReply messages with the edits (version 1.3, the vendor, the
// client's three GLX extension names, LeanX visual ids); a most-significant-byte-first
// client gets the same answers converted; a context and drawable flow with a Render and a
// RenderLarge re-split is accepted, and Finish answers after it.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "display/leanx_host.h"
#include "extensions/glx.h"
#include "extensions/glxres.h"
#include "foundation/trace.h"
#include "link/zjpeg.h"
#include "harness/tmphome.h"

namespace {

using lxhost::Bytes;

Bytes glxReq(int opcode, const std::vector<uint32_t> &words, bool big = false)
{
    Bytes r(4 + 4 * words.size());
    r[1] = (uint8_t)opcode;
    putOrder16(&r[2], (uint32_t)(r.size() / 4), big);
    for (size_t i = 0; i < words.size(); i++)
        putOrder32(&r[4 + 4 * i], words[i], big);
    return r;
}

struct Up {
    int index, flags;
    Bytes head, data;
};

std::vector<Up> replies()
{
    std::vector<Up> out;
    std::string &u = lxhost::up();
    const uint8_t *b = (const uint8_t *)u.data();
    for (size_t at = 0; at + 4 <= u.size();) {
        size_t units = getCARD16(b + at + 2), hl = 4;
        if (!units)
            units = getCARD32(b + at + 4), hl = 8;
        if (b[at + 1] == 51) {
            const uint8_t *m = b + at + hl;
            Up r{m[0], m[1], Bytes(m + 4, m + 36), {}};
            size_t dl = units * 4 - hl - 36;
            if (r.flags & 8) {
                DynaBuf *z = qrnUnzip(m + 36, dl - (r.flags & 3), 8 * dl);
                if (z)
                    r.data.assign(z->data, z->data + z->length), qrnZipDone(z);
            } else {
                r.data.assign(m + 36, m + 36 + dl);
            }
            out.push_back(r);
        }
        at += units * 4;
    }
    u.clear();
    return out;
}

class GlxX : public ::testing::Test {
protected:
    static harness::XServer &server()
    {
        harness::XServerOptions o;
        o.iglx = true;
        o.noreset = true;  // no server reset between the tests' connections
        return harness::shared_xserver(o);
    }
    const XioExtension *glx_ = nullptr;
    void SetUp() override
    {
        ASSERT_TRUE(server().running());
        ASSERT_TRUE(lxhost::connect(server().display_name())) << (xio ? "no screen" : "no connection");
        glx_ = xioGetExtension(xio, "GLX");
        if (!glx_)
            GTEST_SKIP() << "no GLX";
        xdt.extensions |= XDT_EXT_GLX;
        glxRegisterResourceTypes();
        __glxRegister(xio, glx_->major, glx_->first_event, glx_->first_error);
        lxhost::up().clear();
    }
    void TearDown() override
    {
        glxResetAll(1);
        lxhost::disconnect();
    }
    // Through the dispatch table, as the proxy sends it; the handler's result.
    int send(const Bytes &request, int flags = 0, int seq = 1, int index = 0)
    {
        lxhost::W w;
        w.c8((uint32_t)index).c8((uint32_t)flags).c16((uint32_t)seq).raw(request);
        lxhost::dispatch(100, w.b);
        Bytes again = w.b;
        (void)again;
        return last_;
    }
    int last_ = 0;
    std::vector<Up> answers()
    {
        lxhost::xsync();
        return replies();
    }
    public:
    static std::string text(const Up &u) { return u.data.empty() ? "" : std::string((const char *)u.data.data()); }
};

TEST_F(GlxX, RepliesCarryTheEdits)
{
    send(glxReq(7, {1, 4}), 0, 11);             // QueryVersion
    send(glxReq(19, {0, 1}), 0, 12);            // vendor
    send(glxReq(19, {0, 2}), 0, 13);            // version
    send(glxReq(19, {0, 3}), 0, 14);            // extensions
    send(glxReq(18, {0}), 0, 15);               // QueryExtensionsString
    std::vector<Up> up = answers();
    ASSERT_EQ(up.size(), 5u);
    for (size_t i = 0; i < up.size(); i++) {
        EXPECT_EQ(up[i].head[0], 1);
        EXPECT_EQ(getCARD16(up[i].head.data() + 2), 11 + i);
    }
    EXPECT_EQ(getCARD32(up[0].head.data() + 8), 1u);
    EXPECT_LE(getCARD32(up[0].head.data() + 12), 3u);
    EXPECT_EQ(text(up[1]).rfind("Brenlock (", 0), 0u) << text(up[1]);
    EXPECT_EQ(text(up[2]), "1.3");
    EXPECT_EQ(text(up[3]), "GLX_EXT_visual_info GLX_EXT_visual_rating GLX_EXT_import_context ");
    EXPECT_EQ(text(up[4]), text(up[3]));
    // A name the relay refuses expects a reply: an error, never silence.
    send(glxReq(19, {0, 0x20F6}), 0, 16);
    up = answers();
    ASSERT_EQ(up.size(), 1u);
    EXPECT_EQ(up[0].head[0], 0);
    EXPECT_EQ(getCARD16(up[0].head.data() + 2), 16u);
}

TEST_F(GlxX, VisualIdsAndTheOtherByteOrder)
{
    // The local default visual's record, as the proxy describes it.
    uint32_t def = xioDefaultVisual(xio, 0);
    const XioVisual *v = nullptr;
    for (int i = 0; i < xio->n_visuals; i++)
        if (xio->visuals[i].visual_id == def)
            v = &xio->visuals[i];
    ASSERT_NE(v, nullptr);
    lxhost::W m;
    m.c32(0x777).c16((uint32_t)v->klass).c16(0).c16((uint32_t)v->colormap_entries).c16((uint32_t)v->depth);
    m.b.resize(48, 0);
    lxhost::dispatch(101, m.b);
    EXPECT_EQ(XVid(0x777), def);
    send(glxReq(14, {0}), 0, 3);  // GetVisualConfigs
    send(glxReq(14, {0}, true), 1, 4);
    send(glxReq(7, {1, 4}, true), 1, 5);
    std::vector<Up> up = answers();
    ASSERT_EQ(up.size(), 3u);
    const Up &n = up[0], &s = up[1];
    uint32_t count = getCARD32(n.head.data() + 8), props = getCARD32(n.head.data() + 12);
    ASSERT_GT(count, 0u);
    ASSERT_EQ(n.data.size(), 4u * count * props);
    int mapped = 0;
    for (uint32_t i = 0; i < count; i++) {
        uint32_t id = getCARD32(&n.data[4 * i * props]);
        EXPECT_TRUE(id == 0 || id == 0x777) << id;
        mapped += id == 0x777;
    }
    EXPECT_GT(mapped, 0);
    // The swapped answer is the native one, every 32-bit value reversed.
    EXPECT_EQ(s.head[2], 0);
    EXPECT_EQ(s.head[3], 4);
    EXPECT_EQ(getOrder32(s.head.data() + 8, 1), count);
    ASSERT_EQ(s.data.size(), n.data.size());
    for (size_t i = 0; i < n.data.size(); i += 4)
        ASSERT_EQ(getOrder32(&s.data[i], 1), getCARD32(&n.data[i])) << i;
    EXPECT_EQ(getOrder32(up[2].head.data() + 8, 1), 1u);
    EXPECT_EQ(getOrder32(up[2].head.data() + 12, 1), 3u);
    lxhost::xsync();
    EXPECT_FALSE(xio->sio.flags & SIO_CLOSED);
}

// A most-significant-byte-first connection of the test's own, straight to the server: the
// reference for what a swapped GLX client must get.
struct BigConnection {
    int fd = -1;
    ~BigConnection() { if (fd >= 0) close(fd); }
    bool open(const harness::XServer &xs)
    {
        fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof a.sun_path, "/tmp/.X11-unix/X%d", xs.display());
        if (connect(fd, (sockaddr *)&a, sizeof a) != 0)
            return false;
        Bytes setup = {'B', 0, 0, 11, 0, 0, 0, 18, 0, 16, 0, 0};
        const char *name = "MIT-MAGIC-COOKIE-1";
        setup.insert(setup.end(), name, name + 18);
        setup.insert(setup.end(), {0, 0});
        for (size_t i = 0; i + 1 < xs.cookie_hex().size(); i += 2)
            setup.push_back((uint8_t)strtol(xs.cookie_hex().substr(i, 2).c_str(), nullptr, 16));
        if (write(fd, setup.data(), setup.size()) != (ssize_t)setup.size())
            return false;
        Bytes head = read(8);
        if (head.size() < 8 || head[0] != 1)
            return false;
        return read(4 * (size_t)(head[6] << 8 | head[7])).size() > 0;
    }
    Bytes read(size_t n)
    {
        Bytes b(n);
        size_t got = 0;
        while (got < n) {
            ssize_t k = ::read(fd, b.data() + got, n - got);
            if (k <= 0)
                return Bytes();
            got += (size_t)k;
        }
        return b;
    }
    // One request and its reply or error (events skipped).
    Bytes ask(const Bytes &request)
    {
        if (write(fd, request.data(), request.size()) != (ssize_t)request.size())
            return Bytes();
        for (;;) {
            Bytes m = read(32);
            if (m.empty() || m[0] == 0)
                return m;
            if (m[0] == 1) {
                Bytes rest = read(4 * (size_t)getOrder32(&m[4], 1));
                m.insert(m.end(), rest.begin(), rest.end());
                return m;
            }
        }
    }
};

TEST_F(GlxX, SwappedAnswersEqualTheServersOwnFields)
{
    BigConnection big;
    ASSERT_TRUE(big.open(server()));
    // Every local visual maps to itself: the ids in the answers stay as the server gave them.
    lxhost::W m;
    for (int k = 0; k < xio->n_visuals; k++) {
        size_t at = m.b.size();
        m.c32(xio->visuals[k].visual_id).c16((uint32_t)xio->visuals[k].klass).c16(0)
            .c16((uint32_t)xio->visuals[k].colormap_entries).c16((uint32_t)xio->visuals[k].depth);
        m.b.resize(at + 48, 0);
    }
    lxhost::dispatch(101, m.b);
    struct Row {
        int opcode;
        std::vector<uint32_t> words;
    } rows[] = {{14, {0}}, {21, {0}}, {7, {1, 2}}};
    int seq = 0x0102;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.opcode);
        Bytes q = glxReq(r.opcode, r.words, true);
        send(q, 1, seq);
        std::vector<Up> up = answers();
        q[0] = (uint8_t)glx_->major;
        Bytes ref = big.ask(q);
        ASSERT_EQ(up.size(), 1u);
        ASSERT_GE(ref.size(), 32u);
        if (r.opcode == 7)  // but for the version cap
            putOrder32(&ref[12], std::min(getOrder32(&ref[12], 1), 3u), 1);
        EXPECT_EQ(up[0].head[2], seq >> 8);
        EXPECT_EQ(up[0].head[3], seq & 0xFF);
        // The fields of the three layouts end at byte 15; what the server left after them
        // (its own memory) stays local.
        Bytes fields(ref.begin() + 4, ref.begin() + 32);
        std::fill(fields.begin() + 12, fields.end(), 0);
        EXPECT_EQ(Bytes(up[0].head.begin() + 4, up[0].head.end()), fields);
        EXPECT_EQ(up[0].data, Bytes(ref.begin() + 32, ref.end()));
        seq++;
    }
}

// Frames built by the simulated proxy (tests/peer, written from the protocol): GlxMatchVisuals
// and QueryVersion from a program of each byte order, framed and through the dispatch table.
TEST_F(GlxX, PeerFrames)
{
    std::string out;
    std::string code = "import sys; sys.path.insert(0, '" TVMXC_SOURCE_DIR "/tests/peer')\n"
                       "from tvmpeer import glx, leanx\n"
                       "o = leanx.Order(b'l')\n"
                       "print(glx.match_visuals_frame(o, [glx.visual_record(o, 0x31, 4, 256, 24)]).hex())\n"
                       "print(glx.request_frame(o, 1, 40, glx.glx(7, [1, 4])).hex())\n"
                       "print(glx.request_frame(o, 2, 41, glx.glx(7, [1, 4], big=True), flags=glx.F_BIG).hex())\n";
    ASSERT_EQ(harness::run_command({harness::python3(), "-c", code}, &out), 0);
    for (size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1) {
        Bytes f;
        for (size_t i = at; i + 1 < nl; i += 2)
            f.push_back((uint8_t)strtol(out.substr(i, 2).c_str(), nullptr, 16));
        lxDispatch(&pio->sio, f.data(), (int)f.size());
    }
    EXPECT_NE(XVid(0x31), 0u);
    std::vector<Up> up = answers();
    ASSERT_EQ(up.size(), 2u);
    EXPECT_EQ(up[0].index, 1);
    EXPECT_EQ(getCARD16(up[0].head.data() + 2), 40u);
    EXPECT_EQ(getCARD32(up[0].head.data() + 8), 1u);
    EXPECT_EQ(getCARD32(up[0].head.data() + 12), 3u);
    EXPECT_EQ(up[1].index, 2);
    EXPECT_EQ(up[1].head[3], 41);
    EXPECT_EQ(getOrder32(up[1].head.data() + 12, 1), 3u);
}

// The recording of LIBGL_ALWAYS_INDIRECT=1 glxinfo against Xvfb +iglx (tests/peer/glx_record.py):
// its GLX requests and the answers to them, by sequence number.
struct Recorded {
    int seq;
    Bytes request, answer;
};

Bytes unbase64(const std::string &t)
{
    Bytes out;
    uint32_t acc = 0;
    int bits = 0;
    for (char c : t) {
        const char *tab = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        const char *at = strchr(tab, c);
        if (!at || !c)
            continue;
        acc = acc << 6 | (uint32_t)(at - tab);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back((uint8_t)(acc >> bits));
        }
    }
    return out;
}

std::vector<Recorded> recording(const char *name)
{
    std::vector<Recorded> out;
    FILE *f = fopen((std::string(TVMXC_SOURCE_DIR "/tests/render/fixtures/") + name).c_str(), "r");
    if (!f)
        return out;
    char line[1 << 16];
    while (fgets(line, sizeof line, f)) {
        std::string l = line;
        int seq = atoi(l.c_str() + l.find(':') + 1);
        auto value = [&](const char *key) {
            size_t at = l.find(key);
            if (at == std::string::npos)
                return std::string();
            at = l.find('"', at + strlen(key) + 1) + 1;
            return l.substr(at, l.find('"', at) - at);
        };
        std::string req = value("\"req\""), ans = value("\"answer\"");
        if (!req.empty()) {
            Recorded r{seq, {}, {}};
            for (size_t i = 0; i + 1 < req.size(); i += 2)
                r.request.push_back((uint8_t)strtol(req.substr(i, 2).c_str(), nullptr, 16));
            out.push_back(r);
        } else if (!ans.empty() && !out.empty() && out.back().seq == seq) {
            Bytes z = unbase64(ans);
            DynaBuf *b = qrnUnzip(z.data(), z.size(), 16 * z.size() + 64);
            if (b)
                out.back().answer.assign(b->data, b->data + b->length), qrnZipDone(b);
        }
    }
    fclose(f);
    return out;
}

SioSendFn g_realSend;
Bytes g_wire;  // what the relay wrote to the server
int recordSend(SioRec *s, const void *bytes, int n)
{
    g_wire.insert(g_wire.end(), (const uint8_t *)bytes, (const uint8_t *)bytes + n);
    return g_realSend(s, bytes, n);
}

// Replays a recording: each GLX request as a GlxRequest with its recorded sequence; every
// recorded answer comes back under the relay's edits; Render requests reach the server
// byte for byte but the major opcode. The number of answers compared.
size_t replay(const char *name, uint8_t major, uint8_t firstError)
{
    std::vector<Recorded> rec = recording(name);
    EXPECT_FALSE(rec.empty());
    // GlxMatchVisuals: one record per recorded visual, its LeanX id the recorded id.
    lxhost::W m;
    for (const Recorded &r : rec)
        if (r.request[1] == 14 && r.answer.size() > 32) {
            uint32_t n = getCARD32(&r.answer[8]), props = getCARD32(&r.answer[12]);
            for (uint32_t i = 0; i < n && 32 + 4 * (i * props + 1) <= r.answer.size(); i++) {
                uint32_t id = getCARD32(&r.answer[32 + 4 * i * props]);
                for (int k = 0; k < xio->n_visuals; k++)
                    if (xio->visuals[k].visual_id == id) {
                        size_t at = m.b.size();
                        m.c32(id).c16((uint32_t)xio->visuals[k].klass).c16(0)
                            .c16((uint32_t)xio->visuals[k].colormap_entries).c16((uint32_t)xio->visuals[k].depth);
                        m.b.resize(at + 48, 0);
                    }
            }
        }
    lxhost::dispatch(101, m.b);
    // glxinfo's window, as a drawable of the session.
    std::vector<IdPairRec *> pairs;
    for (const Recorded &r : rec)
        if (r.request[1] == 5 && r.request.size() >= 8 && getCARD32(&r.request[4])) {
            uint32_t win = getCARD32(&r.request[4]);
            if (LookupIDByClass(win, RC_DRAWABLE))
                continue;
            IdPairRec *pair = (IdPairRec *)calloc(1, sizeof *pair);
            pair->id = win;
            pair->local = AddResource(win, RT_PIXMAP, pair);
            uint8_t cw[32];
            uint8_t *q = putCARD16(putCARD8(putCARD8(cw, 1), 0), 8);
            q = putCARD32(putCARD32(q, pair->local), xdtLocalRoot());
            q = putCARD16(putCARD16(putCARD16(putCARD16(q, 0), 0), 64), 64);
            putCARD32(putCARD32(putCARD16(putCARD16(q, 0), 1), 0), 0);
            xioSend(xio, cw, 32);
            pairs.push_back(pair);
        }
    std::vector<int> replied;
    g_realSend = xio->sio.send;
    xio->sio.send = recordSend;
    for (const Recorded &r : rec) {
        lxhost::W w;
        w.c8(0).c8(0).c16((uint32_t)r.seq).raw(r.request);
        g_wire.clear();
        lxhost::dispatch(100, w.b);
        xio->sio.flush(&xio->sio);
        if (r.request[1] == 1) {
            Bytes want = r.request;
            want[0] = major;
            EXPECT_NE(std::search(g_wire.begin(), g_wire.end(), want.begin(), want.end()), g_wire.end())
                << "Render of " << r.seq << " not sent as it came";
        }
        lxhost::xsync();
        std::vector<Up> up = replies();
        int op = r.request[1];
        uint32_t name = r.request.size() >= 12 ? getCARD32(&r.request[8]) : 0;
        SCOPED_TRACE(std::to_string(r.seq) + " op " + std::to_string(op));
        if (op == 34 || op == 35) {
            EXPECT_TRUE(up.empty());  // dropped by design, nothing to wait for
            continue;
        }
        if (op == 19 && (name < 1 || name > 3)) {
            EXPECT_EQ(up.size(), 1u);  // refused: an error, not silence
            if (!up.empty()) {
                EXPECT_EQ(up[0].head[0], 0);
            }
            continue;
        }
        if (r.answer.empty()) {
            EXPECT_TRUE(up.empty());
            continue;
        }
        if (up.size() != 1u) {
            ADD_FAILURE() << up.size() << " replies";
            continue;
        }
        replied.push_back(r.seq);
        EXPECT_EQ(getCARD16(up[0].head.data() + 2), (uint32_t)r.seq);
        const Bytes want(r.answer.begin() + 32, r.answer.end());
        if (r.answer[0] == 0) {
            EXPECT_EQ(up[0].head[1], (uint8_t)(r.answer[1] - firstError));
        } else if (op == 7) {
            EXPECT_EQ(getCARD32(up[0].head.data() + 8), 1u);
            EXPECT_EQ(getCARD32(up[0].head.data() + 12), std::min(getCARD32(&r.answer[12]), 3u));
        } else if (op == 19) {
            std::string local((const char *)want.data());
            std::string expect = name == 1   ? "Brenlock (" + local + ")"
                                 : name == 2 ? (atof(local.c_str()) > 1.3 ? "1.3" : local)
                                             : "GLX_EXT_visual_info GLX_EXT_visual_rating GLX_EXT_import_context ";
            EXPECT_EQ(GlxX::text(up[0]), expect);
        } else if (op == 129 && name == 0x1F03) {
            EXPECT_EQ(GlxX::text(up[0]), "");
            EXPECT_EQ(getCARD32(up[0].head.data() + 12), 1u);
        } else if (op == 29) {
            // Attributes of this test's own window, not of the recorded one.
        } else {
            // Visual ids map to themselves here; everything else as the server answered.
            EXPECT_EQ(Bytes(up[0].head.begin() + 4, up[0].head.end()), Bytes(r.answer.begin() + 4, r.answer.begin() + 32));
            EXPECT_EQ(up[0].data, want);
        }
    }
    xio->sio.send = g_realSend;
    for (IdPairRec *p : pairs) {
        FreeResourceByType(p->id, RT_PIXMAP, 1);
        free(p);
    }
    return replied.size();
}

TEST_F(GlxX, ReplayOfGlxinfo) { EXPECT_GE(replay("glxinfo_indirect.jsonl", glx_->major, glx_->first_error), 20u); }

// glxgears' start: context, display lists of Render requests, SwapBuffers.
TEST_F(GlxX, ReplayOfGlxgears)
{
    EXPECT_GE(replay("glxgears_indirect.jsonl", glx_->major, glx_->first_error), 10u);
    EXPECT_TRUE(lxhost::xsync().empty());  // the server accepted every forwarded request
}

// A context on a LeanX window, made current; Render and a swapped 600 KB RenderLarge of
// CallLists re-split for the local maximum; Finish then answers.
TEST_F(GlxX, ContextRenderAndLargeCommands)
{
    send(glxReq(14, {0}), 0, 1);
    std::vector<Up> up = answers();
    ASSERT_EQ(up.size(), 1u);
    uint32_t props = getCARD32(up[0].head.data() + 12);
    ASSERT_GE(up[0].data.size(), 4u);
    // The LeanX visual id of the first config (0 when unmapped: map it first).
    uint32_t local = 0;
    (void)props;
    for (int i = 0; i < xio->n_visuals && !local; i++)
        if (xio->visuals[i].visual_id == xioDefaultVisual(xio, 0))
            local = xio->visuals[i].visual_id;
    init_visual_mapper();
    add_visual_map(0x900, local);
    for (int swapped = 0; swapped <= 1; swapped++) {
        SCOPED_TRACE(swapped);
        bool big = swapped;
        uint32_t ctx = 0x200010 + (uint32_t)swapped;
        uint32_t win = 0x200100 + (uint32_t)swapped;
        IdPairRec *pair = (IdPairRec *)calloc(1, sizeof *pair);
        pair->id = win;
        uint32_t xwin = pair->local = AddResource(win, RT_PIXMAP, pair);  // a drawable the relay can name
        uint8_t cw[32];
        uint8_t *q = putCARD16(putCARD8(putCARD8(cw, 1), 0), 8);
        q = putCARD32(putCARD32(q, xwin), xdtLocalRoot());
        q = putCARD16(putCARD16(putCARD16(putCARD16(q, 0), 0), 64), 64);
        putCARD32(putCARD32(putCARD16(putCARD16(q, 0), 1), 0), 0);
        xioSend(xio, cw, 32);

        Bytes cc = glxReq(3, {ctx, 0x900, 0, 0, 0}, big);
        Bytes p = {0, (uint8_t)swapped, 20, 0};
        p.insert(p.end(), cc.begin(), cc.end());
        EXPECT_EQ(lxGlxRequest(p.data(), (int)p.size()), 0);
        Bytes mcr = glxReq(5, {win, ctx, 0}, big);
        p = {0, (uint8_t)swapped, 21, 0};
        p.insert(p.end(), mcr.begin(), mcr.end());
        EXPECT_EQ(lxGlxRequest(p.data(), (int)p.size()), 0);
        EXPECT_TRUE(lxhost::xsync().empty());
        std::vector<Up> mc = replies();
        ASSERT_EQ(mc.size(), 1u);
        ASSERT_EQ(mc[0].head[0], 1) << "error " << (int)mc[0].head[1];
        uint32_t tag = big ? getOrder32(mc[0].head.data() + 8, 1) : getCARD32(mc[0].head.data() + 8);
        ASSERT_NE(tag, 0u);
        // Render: Color3fv.
        Bytes r = glxReq(1, {tag, 0, 0, 0, 0}, big);
        putOrder16(&r[8], 16, big);
        putOrder16(&r[10], 8, big);
        send(r, swapped, 22);
        // RenderLarge: CallLists of 150,000 GL_INT lists in three pieces.
        const uint32_t n = 150000;
        Bytes cmd(16 + 4 * n, 0);
        putOrder32(&cmd[0], (uint32_t)cmd.size(), big);
        putOrder32(&cmd[4], 2, big);
        putOrder32(&cmd[8], n, big);
        putOrder32(&cmd[12], 0x1404, big);
        size_t sizes[3] = {200000, 200000, cmd.size() - 400000};
        size_t at = 0;
        for (int k = 1; k <= 3; k++) {
            Bytes piece = glxReq(2, {tag, 0, (uint32_t)sizes[k - 1]}, big);
            putOrder16(&piece[8], (uint32_t)k, big);
            putOrder16(&piece[10], 3, big);
            piece.insert(piece.end(), cmd.begin() + (long)at, cmd.begin() + (long)(at + sizes[k - 1]));
            putOrder16(&piece[2], (uint32_t)(piece.size() / 4), big);
            at += sizes[k - 1];
            send(piece, swapped, 23 + k);
        }
        send(glxReq(108, {tag}, big), swapped, 30);  // Finish
        std::vector<Up> fin = answers();
        ASSERT_EQ(fin.size(), 1u);
        EXPECT_EQ(fin[0].head[0], 1) << "error " << (int)fin[0].head[1] << " minor " << getCARD16(fin[0].head.data() + 8);
        EXPECT_EQ(big ? (uint32_t)(fin[0].head[2] << 8 | fin[0].head[3]) : getCARD16(fin[0].head.data() + 2), 30u);
        EXPECT_TRUE(lxhost::xsync().empty());
        send(glxReq(5, {0, 0, tag}, big), swapped, 31);  // release
        answers();
        FreeResourceByType(win, RT_PIXMAP, 1);
        free(pair);
    }
    // Freeing the session's resources destroys the contexts on the server.
    FreeAllResources();
    EXPECT_TRUE(lxhost::xsync().empty());
}

}  // namespace
