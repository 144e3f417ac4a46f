// Fonts end to end: the engine started over a connection to the simulated session proxy
// and a private Xvfb. A font sent framed and one sent inside an sdc Bundle are cached as
// files that FreeType reads back like the source; a do-not-keep font leaves nothing; the
// next session's device description lists the local server's fonts and then the cached
// ones, in the FontIndex order the proxy counts positions in.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/engine_queue.h"
#include "engine/testprocs.h"
#include "foundation/files.h"
#include "harness/sessionpeer.h"
#include "harness/tmphome.h"
#include "harness/xserver.h"
#include "render/fontcheck.h"
#include "src/lxpmxclientprotocol.h"

namespace {

const char kFixed[] = "/usr/share/fonts/X11/misc/6x13-ISO8859-2.pcf.gz";
const char kClearlyU[] = "/usr/share/fonts/X11/misc/cu12.pcf.gz";

using Peer = harness::ProxyPeer;

int waitQuit() {
    for (int waited = 0; waited < 15000; waited += 10) {
        while (EngineSignal *sig = engine2gui_signal()) {
            int type = sig->type;
            free(sig);
            if (type == SIG_QUIT) return 1;
        }
        usleep(10000);
    }
    return 0;
}

// The logged font list: its count and its last two names.
std::string loggedFonts(const std::string &log) {
    size_t at = log.find("\"event\": \"fonts\"");
    if (at == std::string::npos) return "";
    size_t start = log.rfind('\n', at);
    start = start == std::string::npos ? 0 : start + 1;
    return log.substr(start, log.find('\n', at) - start);
}

class Fonts : public ::testing::Test {
protected:
    harness::TempDir dir, scripts;
    Peer peer;
    FT_Library lib = nullptr;
    void SetUp() override {
        testprocs::install();
        testprocs::versionDir() = dir.path().c_str();
        ASSERT_TRUE(harness::shared_xserver().running());
        FT_Init_FreeType(&lib);
    }
    void TearDown() override {
        engine_shutdown();
        peer.finish();
        FT_Done_FreeType(lib);
        testprocs::versionDir() = "/tmp";
    }
    // One session: the script after the setup and the acceptance, then quit.
    bool session(const std::string &steps) {
        std::string script = R"([{"op": "setup", "key": "K1"}, {"op": "negotiate", "first": "continue", "second": "accept"}, )" +
                             steps + R"(, {"op": "send", "opcode": 39}, {"op": "expect", "code": 6},
                             {"op": "send", "opcode": 50}, {"op": "expect_close"}])";
        if (!peer.start(scripts.path(), script)) return false;
        while (EngineSignal *sig = engine2gui_signal()) free(sig);
        int error = 0;
        LXPMConnection *c = LXPMConnectToHost("127.0.0.1", peer.port, LXPM_NONE, 0, nullptr, &error);
        if (!c || engine_start(c, "K1", nullptr) != 1) return false;
        bool quit = waitQuit();
        engine_shutdown();
        return quit && peer.finish();
    }
};

TEST_F(Fonts, CachedInOneSessionListedInTheNext) {
    fontkit::Source framed, bundled, gone;
    ASSERT_TRUE(fontkit::readPcf(lib, kFixed, "-tvm-fixed-medium-r-semicondensed--13-120-75-75-c-60-iso8859-2", 0, 0, &framed));
    ASSERT_TRUE(fontkit::readPcf(lib, kClearlyU, "clearlyu-bundled", 0, 1, &bundled));
    ASSERT_TRUE(fontkit::readPcf(lib, kFixed, "gone-at-the-end", 0, 0, &gone));
    std::string steps =
        R"({"op": "send_font", "form": {"metrics": 8, "zlib": true, "chunk": 60}, "font": )" + fontkit::json(0x200101, framed) +
        R"(}, {"op": "send_font", "bundle": true, "form": {"metrics": 16, "zlib": true}, "font": )" + fontkit::json(0x200102, bundled) +
        R"(}, {"op": "send_font", "form": {"metrics": 0, "dont_keep": true}, "font": )" + fontkit::json(0x200103, gone) + "}";
    ASSERT_TRUE(session(steps)) << peer.logText();
    std::string cache = dir.path() + "/.cache-font/";
    fontkit::expectSameFont(lib, cache + framed.name + ".pcf", framed, -1);
    fontkit::expectSameFont(lib, cache + bundled.name + ".pcf", bundled, -1);
    EXPECT_FALSE(fileExists((cache + gone.name + ".pcf").c_str()));  // do-not-keep

    // The next session announces both after the local server's names.
    ASSERT_TRUE(session(R"({"op": "sleep", "seconds": 0})")) << peer.logText();
    std::string fonts = loggedFonts(peer.logText());
    std::string out;
    ASSERT_EQ(harness::run_command({"xlsfonts"}, &out), 0);
    size_t hostCount = size_t(std::count(out.begin(), out.end(), '\n'));
    EXPECT_NE(fonts.find("\"count\": " + std::to_string(hostCount + 2) + ","), std::string::npos) << fonts;
    size_t tail = fonts.find("\"tail\"");
    ASSERT_NE(tail, std::string::npos) << fonts;
    EXPECT_NE(fonts.find(framed.name, tail), std::string::npos) << fonts;
    EXPECT_NE(fonts.find(bundled.name, tail), std::string::npos) << fonts;
}

}  // namespace

namespace {

// A font sent glyph by glyph, named in a GC by CreateGC or by ChangeGC and drawn through it
// as image text: its one glyph, a full 8x13 block, turns the black pixmap white.
TEST_F(Fonts, CachedFontDrawsThroughTheGCsThatNameIt) {
    const uint32_t C = 1u << 21;
    const std::string font = R"({"id": 2097665, "name": "tvm-block-8x13", "rows": [0, 0], "cols": [65, 65],
        "default": 65, "ascent": 10, "descent": 3, "min": [0, 8, 8, 10, 3], "max": [0, 8, 8, 10, 3],
        "glyphs": [[65, 0, 8, 8, 10, 3, "ffffffffffffffffffffffffff"]]})";
    auto hex32 = [](uint32_t v) {
        char b[9];
        snprintf(b, sizeof b, "%02x%02x%02x%02x", v & 0xFF, v >> 8 & 0xFF, v >> 16 & 0xFF, v >> 24);
        return std::string(b);
    };
    const std::string colours = R"(, "depth": 24, "foreground": [255, 255, 255, 0], "background": [0, 0, 0, 0])";
    struct Row {
        uint32_t pixmap;
        std::string gc;  // the GC's requests; %G is its id
    } rows[] = {
        {C | 0x20, R"({"name": "CreateGC", "id": %G)" + colours + R"(, "font": 2097665})"},
        {C | 0x30, R"({"name": "CreateGC", "id": %G)" + colours + R"(}, {"name": "ChangeGC", "id": %G, "font": 2097665})"},
    };
    std::string steps = R"({"op": "send_font", "form": {"metrics": 16}, "font": )" + font + "}";
    for (Row &row : rows) {
        std::string pixmap = std::to_string(row.pixmap), gc = std::to_string(row.pixmap + 1),
                    black = std::to_string(row.pixmap + 2);
        for (size_t at; (at = row.gc.find("%G")) != std::string::npos;)
            row.gc.replace(at, 2, gc);
        steps += R"(, {"op": "request", "name": "CreateDrawable", "fields": {"id": )" + pixmap +
                 R"(, "kind": 1, "width": 8, "height": 13}},
            {"op": "request", "requests": [{"name": "CreateGC", "id": )" + black +
                 R"(, "depth": 24, "foreground": [0, 0, 0, 0]},
              {"name": "PolyFillRect", "drawable": )" + pixmap + R"(, "gc": )" + black + R"(, "rects": [[0, 0, 8, 13]]}, )" +
                 row.gc + R"(]},
            {"op": "send", "opcode": 84, "body_hex": ")" + hex32(row.pixmap) + hex32(row.pixmap + 1) + "05" "0000" "0a00" "41" +
                 R"("}, {"op": "get_image", "drawable": )" + pixmap + R"(, "width": 8, "height": 13},
            {"op": "expect_image", "width": 8, "height": 13, "depth": 24, "pixels_hex": ")" +
                 std::string(8 * 13 * 6, 'f') + "\"}";
    }
    ASSERT_TRUE(session(steps)) << peer.logText();
}

}  // namespace
