// The clipboard end to end: the engine started over a connection to the simulated session
// proxy and a private Xvfb, in single-window mode. The proxy gives the session the selection;
// xclip lists the targets without the proxy being asked, then reads the text that the proxy
// sends once asked (message 49); a click inside the session makes the next read ask again.
// The other way, the pointer entering the session (xdotool, through the engine's own host
// event dispatch) brings a local owner's text to the proxy (messages 34).
#include <gtest/gtest.h>
#include <xcb/xcb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <thread>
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

bool waitFor(const std::function<bool()> &cond, int ms = 10000)
{
    for (int i = 0; i < ms / 50; i++) {
        if (cond())
            return true;
        usleep(50 * 1000);
    }
    return cond();
}

void xdo(const std::vector<std::string> &args)
{
    std::vector<std::string> a = {"timeout", "10", "xdotool"};
    a.insert(a.end(), args.begin(), args.end());
    run(a);
}

// A local client that pastes PRIMARY on a middle click into its window.
struct MiddlePaster {
    xcb_connection_t *c = nullptr;
    xcb_window_t w = 0;
    xcb_atom_t atom(const char *name)
    {
        xcb_intern_atom_reply_t *r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, strlen(name), name), nullptr);
        xcb_atom_t a = r ? r->atom : 0;
        free(r);
        return a;
    }
    bool open(int x, int y)
    {
        c = xcb_connect(harness::shared_xserver().display_name().c_str(), nullptr);
        if (xcb_connection_has_error(c))
            return false;
        xcb_screen_t *s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        w = xcb_generate_id(c);
        uint32_t v[3] = {s->white_pixel, 1, XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_PROPERTY_CHANGE};
        xcb_create_window(c, XCB_COPY_FROM_PARENT, w, s->root, (int16_t)x, (int16_t)y, 100, 100, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, s->root_visual,
                          XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, v);
        xcb_map_window(c, w);
        free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        return true;
    }
    ~MiddlePaster()
    {
        if (c)
            xcb_disconnect(c);
    }
    // Waits for a middle click, then asks for PRIMARY as UTF8_STRING; the text it got.
    std::string pasteOnClick(int ms = 10000)
    {
        xcb_atom_t primary = 1, utf8 = atom("UTF8_STRING"), into = atom("PASTED");
        for (int i = 0; i < ms / 10; i++) {
            xcb_generic_event_t *e = xcb_poll_for_event(c);
            if (!e) {
                usleep(10 * 1000);
                continue;
            }
            int type = e->response_type & 0x7F;
            if (type == XCB_BUTTON_PRESS && ((xcb_button_press_event_t *)e)->detail == 2)
                xcb_convert_selection(c, w, primary, utf8, into, ((xcb_button_press_event_t *)e)->time);
            xcb_flush(c);
            if (type == XCB_SELECTION_NOTIFY) {
                bool ok = ((xcb_selection_notify_event_t *)e)->property == into;
                free(e);
                if (!ok)
                    return "(refused)";
                xcb_get_property_reply_t *r =
                    xcb_get_property_reply(c, xcb_get_property(c, 1, w, into, XCB_ATOM_ANY, 0, 1 << 20), nullptr);
                std::string text = r ? std::string((const char *)xcb_get_property_value(r),
                                                   (size_t)xcb_get_property_value_length(r))
                                     : "";
                free(r);
                return text;
            }
            free(e);
        }
        return "(no paste)";
    }
};

// The session's selection read by local clients: the text the proxy gave is kept for later
// reads, until a click inside the session (where a new selection is made) asks the proxy again.
TEST_F(Session, ClickInTheSessionAsksForTheSelectionAgain)
{
    ASSERT_EQ(start(std::string(kStart) + R"(,
        {"op": "request", "name": "CreateDrawable", "fields": {"id": 1, "kind": 0, "width": 1024, "height": 768}},
        {"op": "selection_own"},
        {"op": "answer_wanted", "text": "one", "timeout": 20},
        {"op": "answer_wanted", "text": "two", "timeout": 30},
        {"op": "expect_none", "code": 49, "seconds": 1})"),
              1);
    ASSERT_TRUE(waitFor([] {
        // the session's list (a local owner's has no "UTF-8")
        return run({"timeout", "5", "xclip", "-o", "-selection", "primary", "-t", "TARGETS"}).find("UTF-8") !=
               std::string::npos;
    }));
    EXPECT_EQ(run({"timeout", "10", "xclip", "-o", "-selection", "primary"}), "one");
    // a middle click in a local window pastes the kept text, the proxy not asked again
    MiddlePaster paster;
    ASSERT_TRUE(paster.open(1150, 50));
    std::thread clicker([] { xdo({"mousemove", "--sync", "1200", "100", "click", "2"}); });
    EXPECT_EQ(paster.pasteOnClick(), "one");
    clicker.join();
    // button 1 inside the session: the next read asks the proxy
    xdo({"mousemove", "--sync", "500", "400", "click", "1"});
    EXPECT_TRUE(waitFor([] { return run({"timeout", "10", "xclip", "-o", "-selection", "primary"}) == "two"; }));
    EXPECT_TRUE(peer.finish()) << peer.logText();
    EXPECT_EQ(count(peer.logText(), "\"wanted\""), 2) << peer.logText();
}

// A local owner's text reaches the proxy when the pointer enters the session; entering again
// sends nothing; a leave followed by a re-entry within the leave timer fetches nothing; a new
// text after a longer absence is sent; a local owner taking PRIMARY from the session gives 56.
TEST_F(Session, LocalSelectionPastedOnPointerEntry)
{
    std::string go = dir.file("go");
    ASSERT_EQ(start(std::string(kStart) + R"(,
        {"op": "request", "name": "CreateDrawable", "fields": {"id": 1, "kind": 0, "width": 1024, "height": 768}},
        {"op": "expect_paste", "text": "h\u00e9llo\u0000", "timeout": 20},
        {"op": "pause", "mark": "quiet", "file": ")" + go + R"(", "timeout": 60},
        {"op": "expect_none", "code": 34, "seconds": 0.2},
        {"op": "expect_paste", "text": "hallo\u0000", "timeout": 20},
        {"op": "selection_own"},
        {"op": "expect_lost", "timeout": 20})"),
              1);
    auto owns = [&](const std::string &text) {
        std::string file = dir.file("sel.txt");
        harness::write_file(file, text);
        ASSERT_EQ(run({"sh", "-c", "timeout 5 xsel -p -i < " + file}), "");
        ASSERT_TRUE(waitFor([&] { return run({"timeout", "2", "xsel", "-o", "-p"}) == text; }));
    };
    auto pasted = [&] { return count(peer.logText(), "\"paste\""); };
    owns("h\xC3\xA9llo");
    // out of the session, and in once the leave timer has run
    ASSERT_TRUE(waitFor([&] {
        xdo({"mousemove", "--sync", "1200", "1000"});
        usleep(300 * 1000);
        xdo({"mousemove", "--sync", "500", "400"});
        usleep(200 * 1000);
        return pasted() == 1;
    }, 20000)) << peer.logText();
    // the same text again: nothing
    xdo({"mousemove", "--sync", "1200", "1000"});
    usleep(300 * 1000);
    xdo({"mousemove", "--sync", "500", "400"});
    // a new text, but the pointer back within the leave timer: nothing fetched
    owns("hallo");
    xdo({"mousemove", "1200", "1000", "mousemove", "500", "400"});
    usleep(500 * 1000);
    harness::write_file(go, "");
    // a longer absence: the new text goes
    EXPECT_TRUE(waitFor([&] {
        xdo({"mousemove", "--sync", "1200", "1000"});
        usleep(300 * 1000);
        xdo({"mousemove", "--sync", "500", "400"});
        usleep(200 * 1000);
        return pasted() == 2;
    }, 20000)) << peer.logText();
    // the session owns the selection, then a local owner takes it
    ASSERT_TRUE(waitFor([] {
        // the session's list (a local owner's has no "UTF-8")
        return run({"timeout", "5", "xclip", "-o", "-selection", "primary", "-t", "TARGETS"}).find("UTF-8") !=
               std::string::npos;
    }));
    owns("mine");
    EXPECT_TRUE(peer.finish()) << peer.logText();
}

}  // namespace
