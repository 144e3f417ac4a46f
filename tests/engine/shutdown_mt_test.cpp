// engine_shutdown while an engine timer is armed: nothing the GUI thread does before the join
// touches the engine thread's timers (ThreadSanitizer and AddressSanitizer see any such touch).
#include <gtest/gtest.h>
#include <xcb/xcb.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <ostream>
#include <string>
#include <thread>

#include "engine/engine.h"
#include "engine/engine_queue.h"
#include "engine/testprocs.h"
#include "harness/sessionpeer.h"
#include "harness/tmphome.h"
#include "harness/xserver.h"
#include "link/sio.h"
#include "src/lxpmxclientprotocol.h"

namespace {

void dropSignals()
{
    while (EngineSignal *sig = engine2gui_signal())
        free(sig);
}

// Changes the root's work area over a connection of its own until stopped: each change arms the
// engine's 500 ms desktop-change timer again once the last one ran.
struct WorkAreaChanger {
    std::atomic<bool> stop{false};
    std::thread t;
    void start()
    {
        t = std::thread([this] {
            xcb_connection_t *c = xcb_connect(NULL, NULL);
            if (xcb_connection_has_error(c)) {
                xcb_disconnect(c);
                return;
            }
            xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
            xcb_intern_atom_reply_t *a =
                xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, strlen("_NET_WORKAREA"), "_NET_WORKAREA"), NULL);
            uint32_t n = 0;
            while (a && !stop) {
                uint32_t area[4] = {0, 0, 1000 + (n++ & 7), 700};
                xcb_change_property(c, XCB_PROP_MODE_REPLACE, root, a->atom, XCB_ATOM_CARDINAL, 32, 4, area);
                free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), NULL));
                usleep(2000);
            }
            free(a);
            xcb_disconnect(c);
        });
    }
    ~WorkAreaChanger()
    {
        stop = true;
        if (t.joinable())
            t.join();
    }
};

uint32_t noPing(int, uint32_t, void *)
{
    return 5000;
}

// A row per kind of engine timer that can be armed when the session ends.
struct Row {
    const char *kind;
    bool workArea;  // the desktop-change timer, armed by work-area changes
    bool ping;      // the proxy ping timer (5000 ms), armed at the start
};

void PrintTo(const Row &r, std::ostream *os)
{
    *os << r.kind;
}

class ShutdownRace : public ::testing::TestWithParam<Row> {
protected:
    void SetUp() override
    {
        testprocs::install();
        ASSERT_TRUE(harness::shared_xserver().running());
    }
    void TearDown() override
    {
        SetProxyPingFunc(nullptr, 30000);
    }
};

TEST_P(ShutdownRace, ManyRoundsWithTheTimerArmed)
{
    const Row &r = GetParam();
    SetProxyPingFunc(r.ping ? noPing : nullptr, 30000);
    WorkAreaChanger changer;
    if (r.workArea)
        changer.start();
    for (int round = 0; round < 4; round++) {
        SCOPED_TRACE(round);
        harness::TempDir dir;
        harness::ProxyPeer peer;
        ASSERT_TRUE(peer.start(dir.path(), R"([{"op": "setup", "key": "K1"},
            {"op": "negotiate", "first": "continue", "second": "accept"},
            {"op": "request", "name": "CreateDrawable", "fields": {"id": 1, "kind": 0, "width": 1024, "height": 768}},
            {"op": "expect_close", "timeout": 30}])"));
        dropSignals();
        int error = 0;
        LXPMConnection *c = LXPMConnectToHost("127.0.0.1", peer.port, LXPM_NONE, 0, nullptr, &error);
        ASSERT_NE(c, nullptr);
        ASSERT_EQ(engine_start(c, "K1", nullptr), 1);
        // the session runs a while, its timers armed and run on the engine thread, then ends:
        // the work area's timer is armed from the first change after the root is made
        usleep(600000 + (round % 4) * 100000);
        EXPECT_EQ(engine_shutdown(), 0);
        dropSignals();
        peer.finish();
    }
}

INSTANTIATE_TEST_SUITE_P(Timers, ShutdownRace,
                         ::testing::Values(Row{"desktop_change", true, false}, Row{"proxy_ping", false, true}),
                         [](const ::testing::TestParamInfo<Row> &i) { return std::string(i.param.kind); });

}  // namespace
