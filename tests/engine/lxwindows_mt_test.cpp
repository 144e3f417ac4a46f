// The window, device and property requests end to end: the engine started over a
// connection to the simulated session proxy and a private Xvfb of this program alone (the
// device mappings persist in the server). The proxy reads the device reports and sends
// windows plainly, bent and in a Bundle; the server is read back with xcb and xprop.
#include <gtest/gtest.h>
#include <xcb/xcb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/engine_queue.h"
#include "engine/testprocs.h"
#include "link/pio.h"
#include "harness/sessionpeer.h"
#include "harness/pixels.h"
#include "harness/tmphome.h"
#include "harness/xserver.h"
#include "src/lxpmxclientprotocol.h"

namespace {

using Peer = harness::ProxyPeer;

// Packs '0' and '1' characters into bytes, the first character in the top bit, and prints them in
// hex. A last byte that is not full is padded with zero bits: "0001" gives "10".
std::string bitsHex(const std::string &bits)
{
    std::vector<uint8_t> b((bits.size() + 7) / 8, 0);
    for (size_t i = 0; i < bits.size(); i++)
        if (bits[i] == '1') b[i / 8] |= (uint8_t)(0x80 >> (i % 8));
    std::string out;
    char h[3];
    for (uint8_t v : b) {
        snprintf(h, sizeof h, "%02x", v);
        out += h;
    }
    return out;
}
// Writes the low n bits of v, lowest first: lsb(72, 8) gives "00010010". n may be at most 32,
// since a longer shift of a 32-bit value is undefined.
std::string lsb(uint32_t v, int n)
{
    std::string s;
    for (int i = 0; i < n; i++) s += (v >> i) & 1 ? '1' : '0';
    return s;
}
// A value sent in full because the cache does not hold it: the prefix 0001, then the value's bits,
// so an 8-bit field costs 12 bits.
std::string miss(uint32_t v, int n) { return "0001" + lsb(v, n); }


std::string run(const std::vector<std::string> &argv)
{
    std::string out;
    harness::run_command(argv, &out);
    return out;
}

class Session : public ::testing::Test {
protected:
    harness::TempDir dir;
    Peer peer;
    xcb_connection_t *c = nullptr;
    void SetUp() override
    {
        testprocs::install();
        ASSERT_TRUE(harness::shared_xserver().running());
        SetProxyPingFunc(nullptr, 30000);
        c = xcb_connect(harness::shared_xserver().display_name().c_str(), nullptr);
        ASSERT_FALSE(xcb_connection_has_error(c));
    }
    void TearDown() override
    {
        // The signal queue is emptied last, so that what the engine posts while shutting down is
        // freed too and does not reach the next test.
        engine_shutdown();
        peer.finish();
        xcb_disconnect(c);
        while (EngineSignal *s = engine2gui_signal()) free(s);
    }
    // The steps are JSON objects without the enclosing brackets. Returns -1 when the proxy does
    // not start or the connection fails, otherwise what engine_start returns; the tests expect 1.
    int start(const std::string &steps)
    {
        if (!peer.start(dir.path(), "[" + steps + "]"))
            return -1;
        while (EngineSignal *s = engine2gui_signal()) free(s);
        int error = 0;
        LXPMConnection *conn = LXPMConnectToHost("127.0.0.1", peer.port, LXPM_NONE, 0, nullptr, &error);
        return conn ? engine_start(conn, "K1", nullptr) : -1;
    }
};

// The key must equal the one start() hands to engine_start. The text ends without a comma, so a
// test puts one before its own steps.
const char kStart[] = R"({"op": "setup", "key": "K1"},
    {"op": "negotiate", "first": "continue", "second": "accept"})";

// The reports after the acceptance and after ResetAll, as xset and xmodmap see the server.
TEST_F(Session, DevicesAreReported)
{
    // The expected values are read from the server before the engine starts, so the test does not
    // rely on the server's defaults.
    std::string q = run({"xset", "q"});
    unsigned num = 0, den = 0, threshold = 0;
    size_t at = q.find("acceleration:");
    ASSERT_NE(at, std::string::npos);
    ASSERT_EQ(sscanf(q.c_str() + at, "acceleration: %u/%u threshold: %u", &num, &den, &threshold), 3);
    std::string pp = run({"xmodmap", "-pp"});
    int buttons = 0;
    ASSERT_EQ(sscanf(pp.c_str(), "There are %d pointer buttons", &buttons), 1);
    std::string control = "{\"op\": \"expect_decoded\", \"code\": 62, \"fields\": {\"numerator\": " +
                          std::to_string(num) + ", \"denominator\": " + std::to_string(den) +
                          ", \"threshold\": " + std::to_string(threshold) + "}}";
    std::string map = "{\"op\": \"expect_decoded\", \"code\": 61, \"fields\": {\"count\": " +
                      std::to_string(buttons) + "}}";
    std::string keys = R"({"op": "expect_decoded", "code": 59, "fields": {"first": 8}},
        {"op": "expect_decoded", "code": 60})";
    // The reports are expected in the order 59, 60, 61, 62, once after the acceptance and again
    // after opcode 18. The closing Ping (39) and its answer (6) show that the stream was still
    // read after the pointer change.
    ASSERT_EQ(start(std::string(kStart) + "," + keys + "," + map + "," + control + R"(,
        {"op": "send", "opcode": 18},)" + keys + "," + map + "," + control + R"(,
        {"op": "request", "name": "ChangePointerControl", "fields": {"numerator": 5, "denominator": 2, "threshold": 3}},
        {"op": "send", "opcode": 39},
        {"op": "expect", "code": 6})"),
              1);
    EXPECT_TRUE(peer.finish()) << peer.logText();
    EXPECT_NE(run({"xset", "q"}).find("acceleration:  5/2    threshold:  3"), std::string::npos);
}

// Windows sent plainly and in a Bundle; bent requests refused with the link kept.
TEST_F(Session, WindowsReachTheDisplay)
{
    // Client index 1 above 21 resource bits, so C | 2 is 0x200002.
    const uint32_t C = 1u << 21;
    // Left open, without the last brace, so that each use can close it plainly or add a "hostile"
    // member first.
    std::string subwindow = "{\"op\": \"request\", \"name\": \"CreateSubwindow\", \"fields\": {\"window\": " +
                            std::to_string(C | 2) + ", \"parent\": 1, \"width\": 120, \"height\": 80, "
                            "\"attributes\": {\"0x2\": \"10203000\"}}";
    // a Bundle: a CreateSubwindow, a ChangeWindowAttribute and a Ping, coded with sdc
    std::string sdc = miss(72, 8) + miss(C | 3, 32) + miss(1, 32) + miss(24, 8) + miss(5, 16) + miss(6, 16) +
                      miss(40, 16) + miss(30, 16) + miss(0, 16) +
                      miss(57, 8) + "1" /* the window just coded: cache position 0 */ + miss(0x800, 32) + lsb(0, 16) +
                      miss(0x20000, 32) + miss(39, 8) + lsb(0, 24);
    // The bent requests follow a good one, and the Ping behind them gets its answer if the parser
    // is still in step. Property 39 is the X atom WM_NAME, unrelated to opcode 39.
    ASSERT_EQ(start(std::string(kStart) + R"(,
        {"op": "request", "name": "CreateDrawable", "fields": {"id": 1, "width": 640, "height": 480}},)" +
                    subwindow + R"(},)" + subwindow + R"(, "hostile": {"depth": 33}},)" + subwindow +
                    R"(, "hostile": {"cut": 12}},)" + subwindow + R"(, "hostile": {"id": 1}},
        {"op": "request", "name": "CreateDrawable", "fields": {"id": 5, "kind": 0, "width": 640, "height": 480},
         "hostile": {"size": [0, 480]}},
        {"op": "request", "name": "SetProperty", "fields": {"window": )" + std::to_string(C | 2) +
                    R"(, "property": 39, "text": "hello"}},
        {"op": "send", "opcode": 39},
        {"op": "expect", "code": 6},
        {"op": "send", "opcode": 90, "body_hex": "20)" + bitsHex(sdc) + R"("},
        {"op": "expect", "code": 6})"),
              1);
    EXPECT_TRUE(peer.finish()) << peer.logText();
    uint32_t top = harness::find_leanx_window(c, C | 2), bundled = harness::find_leanx_window(c, C | 3);
    ASSERT_NE(top, 0u);
    ASSERT_NE(bundled, 0u);
    xcb_get_geometry_reply_t *g = xcb_get_geometry_reply(c, xcb_get_geometry(c, top), nullptr);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->width, 120);
    free(g);
    g = xcb_get_geometry_reply(c, xcb_get_geometry(c, bundled), nullptr);
    ASSERT_NE(g, nullptr);
    // The size comes from inside the Bundle, so it also shows that the fields ahead of it were
    // decoded at their right widths.
    EXPECT_EQ(g->width, 40);
    EXPECT_EQ(g->height, 30);
    free(g);
    char id[16];
    snprintf(id, sizeof id, "0x%x", top);
    EXPECT_NE(run({"xprop", "-id", id, "WM_NAME"}).find("\"hello\""), std::string::npos);
}

}  // namespace
