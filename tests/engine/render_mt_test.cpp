// The RENDER bridge and the small extensions end to end: the engine started over a connection
// to the simulated session proxy and a private Xvfb. The proxy logs the device description
// (its video-mode block) and the monitor layout after the acceptance, sends Render
// sub-requests onto a pixmap and reads it back with GetImage; a refused sub-request leaves
// the stream in step.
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
#include "harness/tmphome.h"
#include "harness/xserver.h"
#include "src/lxpmxclientprotocol.h"

namespace {

struct Peer {
    FILE *out = nullptr;
    int port = 0;
    std::string log;

    bool start(const std::string &dir, const std::string &script)
    {
        std::string path = dir + "/script.json";
        log = dir + "/log.jsonl";
        std::ofstream(path) << script;
        std::string cmd = harness::peer_python() + " " TVMXC_SOURCE_DIR "/tests/peer/run.py session-proxy --script " + path +
                          " --log " + log;
        out = popen(cmd.c_str(), "r");
        return out && fscanf(out, "PORT %d", &port) == 1;
    }
    bool finish()
    {
        if (!out)
            return false;
        int status = pclose(out);
        out = nullptr;
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    std::string logText() const
    {
        std::ifstream f(log);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
};


class Session : public ::testing::Test {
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
        while (EngineSignal *s = engine2gui_signal()) free(s);
    }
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

TEST_F(Session, RenderDrawsAndMonitorsAreReported)
{
    const uint32_t C = 1u << 21;
    std::string pix = std::to_string(C | 5), pic = std::to_string(C | 6);
    // one head of the shared 1280x1024 Xvfb: 0x80, 64, length 3, then 0, 0, 1280, 1024
    ASSERT_EQ(start(R"({"op": "setup", "key": "K1"},
        {"op": "negotiate", "first": "continue", "second": "accept"},
        {"op": "expect", "code": 64, "hex": "804003000000000000050004"},
        {"op": "request", "name": "CreateDrawable", "fields": {"id": )" + pix + R"(, "kind": 1, "width": 4, "height": 2}},
        {"op": "request", "requests": [
          {"name": "Render.CreatePicture", "picture": )" + pic + R"(, "drawable": )" + pix + R"(, "format": 402786440},
          {"name": "Render.Rects", "op": 1, "dst": )" + pic + R"(, "color": 4279246896, "rects": [[0, 0, 4, 2]]},
          {"name": "Render.Raw", "sub": 23},
          {"name": "Render.Rects", "op": 1, "dst": )" + pic + R"(, "color": 4288721088, "rects": [[2, 0, 2, 2]], "cut": 8},
          {"name": "Render.Rects", "op": 1, "dst": )" + pic + R"(, "color": 4288721088, "rects": [[2, 0, 2, 2]]}]},
        {"op": "get_image", "drawable": )" + pix + R"(, "width": 4, "height": 2},
        {"op": "expect_image", "width": 4, "height": 2, "depth": 24,
         "pixels_hex": "302010302010c0b0a0c0b0a0302010302010c0b0a0c0b0a0"},
        {"op": "send", "opcode": 39},
        {"op": "expect", "code": 6})"),
              1);
    EXPECT_TRUE(peer.finish()) << peer.logText();
    std::string log = peer.logText();
    // no VidMode on Xvfb: the synthetic mode of the desktop size
    EXPECT_NE(log.find("\"video_modes\""), std::string::npos);
    EXPECT_NE(log.find("\"vendor\": \"Unknown\""), std::string::npos) << log.substr(0, 4000);
}

}  // namespace
