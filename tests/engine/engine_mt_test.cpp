// The engine started over a connection to the simulated session proxy and a private Xvfb:
// the setup, the negotiation flows, session requests and the abort paths, with this thread
// playing the GUI (signals taken, requests queued, engine_shutdown joining the engine).
#include <gtest/gtest.h>
#include <xcb/xcb.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/testprocs.h"
#include "engine/engine_queue.h"
#include "engine/negotiate.h"
#include "link/imagecache.h"
#include "link/pio.h"
#include "dix/display.h"
#include "dix/resource.h"
#include "dix/sessionconfig.h"
#include "dix/upcalls.h"
#include "harness/liveheap.h"
#include "harness/sessionpeer.h"
#include "harness/tmphome.h"
#include "harness/xserver.h"
#include "src/lxpmxclientprotocol.h"

namespace {

using Peer = harness::ProxyPeer;

// Waits for a signal of the type, freeing the others; its words, or type -1 on time-out.
struct Seen {
    int type = -1;
    uintptr_t word[6] = {0, 0, 0, 0, 0, 0};
    std::string text;
    std::vector<std::string> fields;
};

Seen waitSignal(int type, int ms = 10000)
{
    Seen s;
    for (int waited = 0; waited < ms; waited += 10) {
        while (EngineSignal *sig = engine2gui_signal()) {
            if (sig->type == type) {
                s.type = type;
                memcpy(s.word, sig->word, sizeof s.word);
                if (type == SIG_SESSION_CONFIRM && sig->word[1])
                    s.text = (const char *)sig->word[1];
                if (type == SIG_MESSAGE && sig->word[2])
                    s.text.assign((const char *)sig->word[2], sig->word[3]);
                for (int i = 1; type == SIG_STARTUP_PROMPT && i < 6 && sig->word[i]; i++) {
                    const char *f = (const char *)sig->word[i];  // flag byte, text, zero
                    s.fields.push_back(std::string(1, f[0]) + (f + 1));
                }
                free(sig);
                return s;
            }
            free(sig);
        }
        usleep(10000);
    }
    return s;
}

// Signals of a session that already ended.
void dropSignals()
{
    while (EngineSignal *sig = engine2gui_signal())
        free(sig);
}

LXPMConnection *connectTo(int port)
{
    dropSignals();
    int error = 0;
    return LXPMConnectToHost("127.0.0.1", port, LXPM_NONE, 0, nullptr, &error);
}

class Engine : public ::testing::Test {
protected:
    harness::TempDir dir;
    Peer peer;
    void SetUp() override
    {
        testprocs::install();
        ASSERT_TRUE(harness::shared_xserver().running());
        SetProxyPingFunc(nullptr, 30000);
    }
    void TearDown() override
    {
        engine_shutdown();
        peer.finish();
    }
    // Starts the peer with the script and the engine over a connection to it.
    int startEngine(const std::string &steps, const char *share = nullptr, const char *key = "K1")
    {
        if (!peer.start(dir.path(), "[" + steps + "]"))
            return -1;
        LXPMConnection *c = connectTo(peer.port);
        if (!c)
            return -1;
        return engine_start(c, key, share);
    }
};

const char kSetup[] = R"({"op": "setup", "key": "K1"})";
const char kAccept[] = R"({"op": "negotiate", "first": "continue", "second": "accept"})";

TEST_F(Engine, AcceptPingAndQuit)
{
    ASSERT_EQ(startEngine(std::string(kSetup) + "," + kAccept + R"(,
        {"op": "send", "opcode": 39, "split": [1]},
        {"op": "expect", "code": 6, "hex": "80060100"},
        {"op": "send", "opcode": 50},
        {"op": "expect_close"})"),
              1);
    Seen q = waitSignal(SIG_QUIT);
    EXPECT_EQ(q.type, SIG_QUIT);
    EXPECT_EQ(q.word[0], (uintptr_t)ABORT_LOCAL);
    engine_shutdown();
    EXPECT_TRUE(peer.finish()) << peer.logText();
    std::string log = peer.logText();
    EXPECT_NE(log.find("\"width\": 1280"), std::string::npos);
    EXPECT_NE(log.find("\"version\": [13, 8, 9, 991]"), std::string::npos);
    EXPECT_NE(log.find("TVM desktop extended info"), std::string::npos);
    std::string un;
    ASSERT_EQ(harness::run_command({"uname", "-a"}, &un), 0);
    while (!un.empty() && un.back() == '\n')
        un.pop_back();
    EXPECT_NE(log.find(un), std::string::npos) << "the extended text carries the output of \"uname -a\"";
    EXPECT_NE(log.find("BIG-REQUESTS"), std::string::npos);
}

// Negotiation flows: the proxy's answers, the user's answer and the abort reason.
TEST_F(Engine, NegotiationFlows)
{
    struct Row {
        const char *name;
        std::string steps;
        int confirm;  // -1: no question expected
        int reason;   // -1: the session keeps running
        const char *share;
    } rows[] = {
        {"first answer refuses", R"({"op": "negotiate", "first": "refuse"}, {"op": "expect_close"})", -1, 3,
         nullptr},
        {"ask, then yes",
         R"({"op": "negotiate", "second": "ask", "text": "Take over?"},
            {"op": "expect", "code": 3, "hex": "80030100"}, {"op": "expect", "code": 12},
            {"op": "send", "opcode": 39}, {"op": "expect", "code": 6})",
         0, -1, nullptr},
        {"ask, then no", R"({"op": "negotiate", "second": "ask", "text": "Take over?"}, {"op": "expect_close"})",
         1, 3, nullptr},
        {"notice", R"({"op": "negotiate", "second": "notice", "text": "No."}, {"op": "expect_close"})", 1, 3,
         nullptr},
        {"joined", R"({"op": "negotiate", "joined": true}, {"op": "send", "opcode": 39}, {"op": "expect", "code": 6})",
         -1, -1, "share1"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_EQ(startEngine(std::string(kSetup) + "," + r.steps, r.share), 1);
        if (r.confirm >= 0) {
            Seen c = waitSignal(SIG_SESSION_CONFIRM);
            ASSERT_EQ(c.type, SIG_SESSION_CONFIRM);
            EXPECT_FALSE(c.text.empty());
            EngineRequest answer = {REQ_SESSION_CONFIRM, r.confirm, {0, 0, 0, 0, 0}};
            EXPECT_TRUE(engine_notify(&answer));
        }
        if (r.reason >= 0) {
            Seen q = waitSignal(SIG_QUIT);
            EXPECT_EQ(q.type, SIG_QUIT);
            EXPECT_EQ(q.word[0], (uintptr_t)r.reason);
            engine_shutdown();
        }
        EXPECT_TRUE(peer.finish()) << peer.logText();
        engine_shutdown();
    }
}

// Ways the session ends from the proxy's side, each with the reason of the quit signal.
TEST_F(Engine, AbortPaths)
{
    struct Row {
        const char *name;
        std::string steps;
        uint32_t idle_ms;
        int reason;
    } rows[] = {
        {"bad opcode", R"({"op": "send_raw", "hex": "8000"}, {"op": "expect_close"})", 30000, 0},
        {"broken link", R"({"op": "close"})", 30000, 1},
        {"idle cut-off", R"({"op": "expect_close", "timeout": 10})", 1500, 1},
        {"ready to suspend",
         R"({"op": "send", "opcode": 56}, {"op": "expect", "code": 38, "hex": "8026020002000000"}, {"op": "expect_close"})",
         30000, 4},
        {"abort", R"({"op": "send", "opcode": 67, "body_hex": "05"}, {"op": "expect_close"})", 30000, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        SetProxyPingFunc(nullptr, r.idle_ms);
        ASSERT_EQ(startEngine(std::string(kSetup) + "," + kAccept + "," + r.steps), 1);
        Seen q = waitSignal(SIG_QUIT);
        EXPECT_EQ(q.type, SIG_QUIT);
        EXPECT_EQ(q.word[0], (uintptr_t)r.reason);
        engine_shutdown();
        EXPECT_TRUE(peer.finish()) << peer.logText();
    }
}

// A session's start and end, as at every reconnection, keep no memory: the live heap over 20
// sessions (after a few that fill the caches) stays within 1 KB a session.
TEST_F(Engine, SessionsKeepNoMemory)
{
    auto cycle = [&] {
        ASSERT_EQ(startEngine(std::string(kSetup) + "," + kAccept + R"(,
            {"op": "send", "opcode": 39}, {"op": "expect", "code": 6}, {"op": "close"})"),
                  1);
        EXPECT_EQ(waitSignal(SIG_QUIT).type, SIG_QUIT);
        engine_shutdown();
        EXPECT_TRUE(peer.finish()) << peer.logText();
        dropSignals();
    };
    long grown = harness::heap_growth(cycle);
    EXPECT_LT(grown, 20 * 1024) << "live heap grew by " << grown << " bytes over 20 sessions";
}

// The cache files of an ended session go only where the engine thread cannot reach the cache
// (a ready-to-suspend session still reads its link): once engine_shutdown has joined it.
TEST_F(Engine, EndedSessionsCacheFilesGoOnceTheThreadIsJoined)
{
    const char *was = testprocs::versionDir();
    testprocs::versionDir() = dir.path().c_str();
    ASSERT_EQ(startEngine(std::string(kSetup) + "," + kAccept + R"(,
        {"op": "pause", "mark": "go", "file": ")" + dir.file("go") + R"("})"),
              1);
    for (int i = 0; i < 1000 && peer.logText().find("\"event\": \"pause\"") == std::string::npos; i++)
        usleep(10000);  // negotiated: the engine thread serves the link
    const char *work = qrnCacheWorkDir();
    ASSERT_NE(work, nullptr);
    const std::string cached = std::string(work) + "/00112233aabbccdd.hcache";
    ASSERT_TRUE(harness::write_file(cached, "cached"));
    engine_cleanup_cached_files(dir.path().c_str(), 1);
    EXPECT_EQ(access(cached.c_str(), F_OK), 0) << "deleted while the engine thread runs";
    engine_shutdown();  // the peer, still pausing, sees its link closed
    EXPECT_NE(access(cached.c_str(), F_OK), 0) << "left after the shut-down";
    peer.finish();
    // Without an engine the files go at once.
    ASSERT_TRUE(harness::write_file(cached, "cached"));
    engine_cleanup_cached_files(dir.path().c_str(), 1);
    EXPECT_NE(access(cached.c_str(), F_OK), 0);
    testprocs::versionDir() = was;
}

// The idle cut-off counts from the setup while the user is asked: an answer within the
// time-out goes through, a later one finds the link cut.
TEST_F(Engine, ConfirmationAfterTheTimeoutLosesTheLink)
{
    SetProxyPingFunc(nullptr, 1500);
    ASSERT_EQ(startEngine(std::string(kSetup) + "," +
                          R"({"op": "negotiate", "second": "ask", "text": "?"}, {"op": "expect_close", "timeout": 10})"),
              1);
    ASSERT_EQ(waitSignal(SIG_SESSION_CONFIRM).type, SIG_SESSION_CONFIRM);
    Seen q = waitSignal(SIG_QUIT);
    EXPECT_EQ(q.word[0], (uintptr_t)ABORT_LINK);
    EngineRequest late = {REQ_SESSION_CONFIRM, 0, {0, 0, 0, 0, 0}};
    engine_notify(&late);
    engine_shutdown();
    EXPECT_TRUE(peer.finish()) << peer.logText();
}

TEST_F(Engine, RefusedSetupFailsTheStart)
{
    EXPECT_EQ(startEngine(R"({"op": "setup", "key": "K1", "refuse": true})"), 0);
    EXPECT_EQ(pio, nullptr);
    EXPECT_TRUE(peer.finish());
}

// The memory ring takes its size from the session configuration at engine start: the proxy
// counts ring positions with the same budget, so entries must leave exactly when its do.
TEST_F(Engine, MemoryRingTakesTheSessionsBudget)
{
    XdesksetRecord *cfg = XDESKSETget();
    int saved = cfg->MemoryImageCacheSize;
    struct Row {
        int mib;
        bool second, third;  // still held after three images of 400 KiB
    } rows[] = {{0, false, false}, {1, true, false}, {100, true, true}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.mib);
        cfg->MemoryImageCacheSize = r.mib;
        ASSERT_EQ(startEngine(std::string(kSetup) + "," + kAccept + R"(, {"op": "send", "opcode": 50},
            {"op": "expect_close"})"), 1);
        waitSignal(SIG_QUIT);
        engine_shutdown();
        EXPECT_TRUE(peer.finish()) << peer.logText();
        std::vector<uint8_t> image(400 * 1024);
        for (uint8_t tag = 1; tag <= 3; tag++) {
            image[0] = tag;
            MemCachePut(640, 160, 32, image.data(), image.size());
        }
        MemCacheEntry *newest = MemCacheGet(0);
        EXPECT_EQ(newest ? newest->data[0] : 0, r.mib ? 3 : 0);
        // Get moves what it finds to the front: look at the older places from the back.
        MemCacheEntry *oldest = MemCacheGet(2);
        EXPECT_EQ(oldest != nullptr, r.third);
        MemCacheClear();
        MemCachePut(640, 160, 32, image.data(), image.size());
        MemCachePut(640, 160, 32, image.data(), image.size());
        EXPECT_EQ(MemCacheGet(1) != nullptr, r.second);
        MemCacheClear();
    }
    cfg->MemoryImageCacheSize = saved;
}

// A local client's SERVER_OVERLAY_VISUALS on the root is read up to its first 1000 bytes,
// as relayed properties are: it goes up to the proxy with every visual match.
TEST_F(Engine, OverlayVisualsAreReadCut)
{
    xcb_connection_t *c = xcb_connect(harness::shared_xserver().display_name().c_str(), nullptr);
    ASSERT_FALSE(xcb_connection_has_error(c));
    const char name[] = "SERVER_OVERLAY_VISUALS";
    xcb_intern_atom_reply_t *a = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, sizeof name - 1, name), nullptr);
    ASSERT_NE(a, nullptr);
    xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    std::vector<uint32_t> items(25000, 0x21);  // 100 kB: 6,250 visuals
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, root, a->atom, a->atom, 32, (uint32_t)items.size(), items.data());
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    int started = startEngine(std::string(kSetup) + "," + kAccept + R"(, {"op": "send", "opcode": 50},
        {"op": "expect_close"})");
    size_t held = xdt.overlay_visuals ? (size_t)xdt.overlay_visuals->length : 0;
    xcb_delete_property(c, root, a->atom);
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    free(a);
    xcb_disconnect(c);
    ASSERT_EQ(started, 1);
    EXPECT_EQ(held, 1000u);
    waitSignal(SIG_QUIT);
}

// Without a display name, or with a display that refuses, the start fails cleanly.
TEST_F(Engine, StartWithoutAUsableDisplayFails)
{
    std::string saved = getenv("DISPLAY") ? getenv("DISPLAY") : "";
    for (const char *display : {(const char *)nullptr, ":987"}) {
        SCOPED_TRACE(display ? display : "unset");
        if (display)
            setenv("DISPLAY", display, 1);
        else
            unsetenv("DISPLAY");
        harness::TempDir d;
        Peer p;
        ASSERT_TRUE(p.start(d.path(), "[" + std::string(kSetup) + "]"));
        LXPMConnection *c = connectTo(p.port);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(engine_start(c, "K1", nullptr), 0);
        EXPECT_EQ(xio, nullptr);
        EXPECT_EQ(xdtFlags() & XDT_RUNNING, 0);
        p.finish();
    }
    setenv("DISPLAY", saved.c_str(), 1);
}

// A startup answer of more than 0xFFFF units goes in the long form; the proxy reads it by its
// 32-bit total and then finds the ping answer queued behind it as a message of its own.
TEST_F(Engine, LongUpstreamMessageThenPing)
{
    std::string text(1 + 65532, 'a');
    text[0] = 'A';
    // Four texts of 65532 bytes (and "NA" as the fifth when the server takes one).
    int body = 4 + 4 * (2 + 65532) + (XDESKSETserverSupportsWinVar() ? 4 : 0);
    uint32_t units = (uint32_t)(8 + body) / 4;
    char head[17];
    snprintf(head, sizeof head, "80250000%02x%02x%02x%02x", units & 0xFF, (units >> 8) & 0xFF, (units >> 16) & 0xFF,
             units >> 24);
    ASSERT_EQ(startEngine(std::string(kSetup) + "," + kAccept + R"(,
        {"op": "expect", "code": 37, "head_hex": ")" + head + R"(", "len": )" + std::to_string(8 + body) + R"(},
        {"op": "expect", "code": 6, "hex": "80060100"})"),
              1);
    const char *t = text.c_str();
    EngineRequest answer = {REQ_STARTUP_ANSWER, 0, {(uintptr_t)t, (uintptr_t)t, (uintptr_t)t, (uintptr_t)t, 0}};
    EngineRequest ping = {REQ_PING, 0, {0, 0, 0, 0, 0}};
    EXPECT_TRUE(engine_notify(&answer));
    EXPECT_TRUE(engine_notify(&ping));
    EXPECT_TRUE(peer.finish()) << peer.logText().substr(0, 4000);
    engine_shutdown();
}

// sdc bits: '0'/'1' text, most significant bit first.
std::string sdcHex(const std::string &bits)
{
    std::vector<uint8_t> b((bits.size() + 7) / 8, 0);
    for (size_t i = 0; i < bits.size(); i++)
        if (bits[i] == '1')
            b[i / 8] |= (uint8_t)(0x80 >> (i % 8));
    std::string out;
    char h[3];
    for (uint8_t v : b) {
        snprintf(h, sizeof h, "%02x", v);
        out += h;
    }
    return out;
}
std::string lsb(uint32_t v, int n)
{
    std::string s;
    for (int i = 0; i < n; i++)
        s += (v >> i) & 1 ? '1' : '0';
    return s;
}
std::string miss(uint32_t v, int n)
{
    return "0001" + lsb(v, n);
}

// An sdc Bundle of a message, a startup prompt and a ping: the first two reach their
// handlers in the payload form they read, the ping is answered after them.
TEST_F(Engine, BundledSessionRequestsReachTheirHandlers)
{
    std::string sdc = miss(47, 8) + lsb(1, 8) + lsb(2, 16) + miss('h', 8) + miss('i', 8) +  // ErrorMessage
                      miss(54, 8) + lsb(1, 1) + lsb(1, 2) + lsb(0, 2) + lsb(2, 2) + lsb(0, 2) +  // StartupPrompt
                      miss(39, 8) + lsb(0, 24);                                                  // Ping
    ASSERT_EQ(startEngine(std::string(kSetup) + "," + kAccept + R"(,
        {"op": "send", "opcode": 90, "body_hex": "20)" + sdcHex(sdc) + R"("},
        {"op": "expect", "code": 6, "hex": "80060100"})"),
              1);
    Seen m = waitSignal(SIG_MESSAGE);
    ASSERT_EQ(m.type, SIG_MESSAGE);
    EXPECT_EQ(m.word[0], 0u);  // message code
    EXPECT_EQ(m.word[1], 5u);  // level: bit 0 of the flags
    EXPECT_EQ(m.text, "hi");
    Seen p = waitSignal(SIG_STARTUP_PROMPT);
    ASSERT_EQ(p.type, SIG_STARTUP_PROMPT);
    EXPECT_EQ(p.word[0], 1u);
    std::vector<std::string> fields = {std::string("\1"), std::string(1, '\0'), std::string("\2"),
                                       std::string(1, '\0')};
    if (XDESKSETserverSupportsWinVar())
        fields.push_back(std::string(1, '\0'));
    EXPECT_EQ(p.fields, fields);
    EXPECT_TRUE(peer.finish()) << peer.logText();
    engine_shutdown();
}

// The GUI thread floods requests while a fast ping timer queues more from the engine thread.
uint32_t fastPing(int, uint32_t, void *)
{
    EngineRequest ping = {REQ_PING, 0, {0, 0, 0, 0, 0}};
    engine_notify(&ping);
    return 5;
}

TEST_F(Engine, NotifyFromBothThreads)
{
    SetProxyPingFunc(fastPing, 30000);
    ASSERT_EQ(startEngine(std::string(kSetup) + "," + kAccept + R"(,
        {"op": "sleep", "seconds": 1.5}, {"op": "expect", "code": 6}, {"op": "expect", "code": 38})"),
              1);
    EngineRequest grab = {REQ_GRAB_INPUT, 1, {0, 0, 0, 0, 0}};
    for (int i = 0; i < 2000; i++) {
        engine_notify(&grab);
        if (i % 100 == 0)
            usleep(5000);
    }
    EXPECT_TRUE(peer.finish()) << peer.logText();
    engine_shutdown();
}

// The peer's "description" event as one JSON line, or "" when none was logged.
std::string descriptionLine(const std::string &log)
{
    size_t at = log.find("\"event\": \"description\"");
    if (at == std::string::npos)
        return "";
    size_t begin = log.rfind('\n', at);
    begin = begin == std::string::npos ? 0 : begin + 1;
    return log.substr(begin, log.find('\n', at) - begin);
}

// The integer after "key": in a JSON line, or -1.
long jsonInt(const std::string &line, const char *key)
{
    std::string k = std::string("\"") + key + "\": ";
    size_t at = line.find(k);
    return at == std::string::npos ? -1 : strtol(line.c_str() + at + k.size(), nullptr, 10);
}

// The depth pairs of the visuals block, as printed: "[24, 4], [32, 4], ...".
std::string jsonVisuals(const std::string &line)
{
    size_t at = line.find("\"visuals\": [");
    if (at == std::string::npos)
        return "";
    at += strlen("\"visuals\": [");
    return line.substr(at, line.find("]]", at) + 1 - at);
}

// What xdpyinfo says of the fixed part's fields.
struct Dpy {
    int width = -1, height = -1, width_mm = -1, height_mm = -1;
    int cursor_width = -1, cursor_height = -1;
    int backing_store = -1;  // the backing-store word: WhenMapped 1, Always 2, + 4 for save-unders
};

Dpy xdpyinfo(const harness::XServer &x)
{
    Dpy d;
    std::string out;
    if (harness::run_command({"xdpyinfo", "-display", x.display_name()}, &out) != 0)
        return d;
    const char *p = strstr(out.c_str(), "dimensions:");
    if (p)
        sscanf(p, "dimensions: %dx%d pixels (%dx%d millimeters)", &d.width, &d.height, &d.width_mm, &d.height_mm);
    p = strstr(out.c_str(), "largest cursor:");
    if (p)
        sscanf(p, "largest cursor: %dx%d", &d.cursor_width, &d.cursor_height);
    p = strstr(out.c_str(), "backing-store ");
    if (p) {
        p += strlen("backing-store ");
        d.backing_store = !strncmp(p, "WHEN MAPPED", 11) ? 1 : !strncmp(p, "YES", 3) ? 2 : 0;
        if (strstr(p, "save-unders YES"))
            d.backing_store += 4;
    }
    return d;
}

// The description's fixed part against xdpyinfo of the same server, across servers whose
// extensions, resolution and depth differ.
TEST(EngineDescription, FixedPartMatchesTheServer)
{
    testprocs::install();
    struct Row {
        const char *name;
        int depth;
        std::vector<std::string> extra;
        long base;
        int host_depth;
        const char *workarea;  // full-desktop mode on a root with this _NET_WORKAREA
        int width, height, width_mm, height_mm;  // -1: what xdpyinfo says
    } rows[] = {
        {"depth 24", 24, {}, 0x3E7, 24, nullptr, -1, -1, -1, -1},
        {"without RENDER", 24, {"-extension", "RENDER"}, 0x3A7, 24, nullptr, -1, -1, -1, -1},
        {"0x0 millimetres", 24, {"-dpi", "100000"}, 0x3E7, 24, nullptr, -1, -1, -1, -1},
        {"depth 16 only", 16, {}, 0x3E7, 16, nullptr, -1, -1, -1, -1},
        // The work area's millimetres come from the integer pixels-per-millimetre (1024 / 260 = 3).
        {"work area", 24, {}, 0x3E7, 24, "0,0,1000,700", 1000, 700, 333, 233},
        {"work area, 0x0 millimetres", 24, {"-dpi", "100000"}, 0x3E7, 24, "0,0,1000,700", 1000, 700, 0, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        harness::XServer x;
        harness::XServerOptions opt;
        opt.width = 1024;
        opt.height = 768;
        opt.depth = r.depth;
        opt.extra = r.extra;
        opt.noreset = true;  // keeps the root properties set below
        ASSERT_TRUE(x.start(opt));
        Dpy want = xdpyinfo(x);
        ASSERT_EQ(want.width, 1024);
        if (r.workarea) {
            const char *props[][2] = {{"_NET_CURRENT_DESKTOP", "0"}, {"_NET_WORKAREA", r.workarea}};
            for (auto &p : props)
                ASSERT_EQ(harness::run_command({"xprop", "-display", x.display_name(), "-root", "-f", p[0], "32c",
                                                "-set", p[0], p[1]}),
                          0);
        }
        XdesksetRecord *cfg = XDESKSETget();
        int window_mode = cfg->MultipleWindowMode;
        if (r.workarea)
            cfg->MultipleWindowMode = 0;
        harness::TempDir dir;
        Peer peer;
        SetProxyPingFunc(nullptr, 30000);
        ASSERT_TRUE(peer.start(dir.path(), std::string("[") + kSetup + "," + kAccept +
                                               R"(, {"op": "send", "opcode": 50}, {"op": "expect_close"}])"));
        LXPMConnection *c = connectTo(peer.port);
        int started = c ? engine_start(c, "K1", nullptr) : 0;
        Seen q = waitSignal(SIG_QUIT);
        engine_shutdown();
        cfg->MultipleWindowMode = window_mode;
        ASSERT_EQ(started, 1);
        EXPECT_EQ(q.word[0], (uintptr_t)ABORT_LOCAL);
        EXPECT_TRUE(peer.finish()) << peer.logText();
        EXPECT_EQ(LeanXHostDepth, r.host_depth);
        x.stop();

        std::string d = descriptionLine(peer.logText());
        ASSERT_FALSE(d.empty()) << peer.logText();
        EXPECT_EQ(jsonInt(d, "flags") & 0xFFFF, r.base);
        EXPECT_EQ(jsonInt(d, "flags") & 0x20000000, 0x20000000);
        EXPECT_EQ(d.find("\"render\": [0, 10]") != std::string::npos, r.base == 0x3E7) << d;
        EXPECT_EQ(jsonInt(d, "width"), r.width < 0 ? want.width : r.width);
        EXPECT_EQ(jsonInt(d, "height"), r.height < 0 ? want.height : r.height);
        EXPECT_EQ(jsonInt(d, "width_mm"), r.width_mm < 0 ? want.width_mm : r.width_mm);
        EXPECT_EQ(jsonInt(d, "height_mm"), r.height_mm < 0 ? want.height_mm : r.height_mm);
        EXPECT_EQ(jsonInt(d, "cursor_width"), want.cursor_width);
        EXPECT_EQ(jsonInt(d, "cursor_height"), want.cursor_height);
        EXPECT_EQ(jsonInt(d, "backing_store"), want.backing_store);
        EXPECT_EQ(jsonInt(d, "depth_class"), 24);
        // 15/16 go as 24; the 32-bit ARGB visuals as they are.
        std::string v = jsonVisuals(d);
        EXPECT_NE(v.find("[24, 4]"), std::string::npos) << v;
        EXPECT_NE(v.find("[32, 4]"), std::string::npos) << v;
        EXPECT_EQ(v.find("[16, "), std::string::npos) << v;
        EXPECT_EQ(v.find(", 5]"), std::string::npos) << v;
    }
}

// The event log's information rows, kept (read once the engine thread is joined).
std::vector<std::string> &logRows()
{
    static std::vector<std::string> rows;
    return rows;
}

void keepLogRows()
{
    static DixGuiProcs procs;
    procs = *dixGui();
    procs.logInfo = [](const char *text) { logRows().push_back(text); };
    ASSERT_TRUE(dixInstallGuiProcs(&procs));
    logRows().clear();
}

// A local X server that goes away ends the session with reason 0, said in the event log.
TEST(EngineLocalX, ServerKilled)
{
    testprocs::install();
    keepLogRows();
    harness::XServer x;
    harness::XServerOptions opt;
    opt.width = 800;
    opt.height = 600;
    ASSERT_TRUE(x.start(opt));
    harness::TempDir dir;
    Peer peer;
    SetProxyPingFunc(nullptr, 30000);
    ASSERT_TRUE(peer.start(dir.path(), std::string("[") + kSetup + "," + kAccept + R"(, {"op": "expect_close"}])"));
    LXPMConnection *c = connectTo(peer.port);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(engine_start(c, "K1", nullptr), 1);
    for (int i = 0; i < 1000 && peer.logText().find("\"event\": \"ready\"") == std::string::npos; i++)
        usleep(10000);  // negotiated: the engine thread serves the display
    kill(x.pid(), SIGKILL);
    Seen q = waitSignal(SIG_QUIT);
    EXPECT_EQ(q.type, SIG_QUIT);
    EXPECT_EQ(q.word[0], (uintptr_t)ABORT_LOCAL);
    engine_shutdown();
    EXPECT_TRUE(peer.finish()) << peer.logText();
    x.stop();
    EXPECT_EQ(std::count(logRows().begin(), logRows().end(), "Connection to the local display lost"), 1);
    guiInstall();
}

// A display whose visuals are all deeper than 24 bits is refused before anything is drawn,
// with a text that names its depth (session control shows it), also in the event log.
TEST(EngineLocalX, DisplayOfThirtyBitsRefusedNamingItsDepth)
{
    testprocs::install();
    keepLogRows();
    harness::XServer x;
    harness::XServerOptions opt;
    opt.width = 800;
    opt.height = 600;
    opt.depth = 30;
    ASSERT_TRUE(x.start(opt));
    EXPECT_EQ(engine_start(nullptr, "K1", nullptr), 0);
    const char *why = engine_start_refusal();
    ASSERT_NE(why, nullptr);
    EXPECT_NE(std::string(why).find("depth of 30 bits"), std::string::npos) << why;
    EXPECT_EQ(std::count(logRows().begin(), logRows().end(), std::string(why)), 1);
    engine_shutdown();
    x.stop();
    guiInstall();
}

}  // namespace
