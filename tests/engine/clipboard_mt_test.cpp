// The clipboard end to end: the engine started over a connection to the simulated session
// proxy and a private Xvfb, in single-window mode. The proxy gives the session the selection;
// xclip lists the targets without the proxy being asked, then reads the text that the proxy
// sends once asked (message 49).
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
        std::string cmd = "python3 " TVMXC_SOURCE_DIR "/tests/peer/run.py session-proxy --script " + path +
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
        engine_shutdown();
        peer.finish();
        xcb_disconnect(c);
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

const char kStart[] = R"({"op": "setup", "key": "K1"},
    {"op": "negotiate", "first": "continue", "second": "accept"})";

int count(const std::string &log, const std::string &what)
{
    int n = 0;
    for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1))
        n++;
    return n;
}

TEST_F(Session, SessionSelectionReadByALocalClient)
{
    ASSERT_EQ(start(std::string(kStart) + R"(,
        {"op": "request", "name": "CreateDrawable", "fields": {"id": 1, "kind": 0, "width": 1024, "height": 768}},
        {"op": "selection_own"},
        {"op": "answer_wanted", "text": "h\u00e9llo \u20ac", "chunk": 3, "timeout": 20},
        {"op": "expect_none", "code": 49, "seconds": 1})"),
              1);
    std::string targets;
    for (int i = 0; i < 200 && targets.find("UTF8_STRING") == std::string::npos; i++) {
        targets = run({"timeout", "5", "xclip", "-o", "-selection", "primary", "-t", "TARGETS"});
        usleep(50 * 1000);
    }
    EXPECT_NE(targets.find("TIMESTAMP"), std::string::npos) << targets;
    EXPECT_NE(targets.find("UTF-8"), std::string::npos) << targets;
    EXPECT_EQ(run({"timeout", "10", "xclip", "-o", "-selection", "primary"}), "h\xC3\xA9llo \xE2\x82\xAC");
    EXPECT_TRUE(peer.finish()) << peer.logText();
    std::string log = peer.logText();
    EXPECT_EQ(count(log, "\"code\": 49,"), 1) << log;
}

}  // namespace
