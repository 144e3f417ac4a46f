// The keyboard as users have it, through the real program and the simulated session proxy
// (which records what goes upstream), on the harness's Xvfb under openbox: layouts set before
// the session and changed during it with setxkbmap, each before and after the session rings
// the bell; the state of a group-2 key on both sides of the bell; keys held while the focus
// leaves the session (Alt+Tab to another client, another client activated) and comes back,
// and a modifier held while the focus moves between two session windows.
#include "e2e/wholeprogram.h"
#include "harness/gui.h"
#include "harness/lxpmpeer.h"
#include "harness/pixels.h"
#include "harness/tmphome.h"
#include "harness/xserver.h"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

const uint32_t C = 1u << 21;
const uint32_t A = C | 2, B = C | 3;

std::string num(long v) { return std::to_string(v); }

std::string msg(int code, const std::string &fields = "")
{
    return "{\"code\": " + num(code) + (fields.empty() ? "" : ", \"fields\": {" + fields + "}") + "}";
}
std::string expect(const std::vector<std::string> &messages, const std::string &options)
{
    std::string s = "{\"op\": \"expect_events\", \"messages\": [";
    for (size_t i = 0; i < messages.size(); i++)
        s += (i ? ", " : "") + messages[i];
    return s + "], " + options + "}";
}
std::string request(const std::string &name, const std::string &fields)
{
    return "{\"op\": \"request\", \"name\": \"" + name + "\", \"fields\": {" + fields + "}}";
}

// A layout: setxkbmap's words, a keycode, a column of the core map, the keysym the layout
// puts there and xdotool's name of a key it types.
struct Layout {
    const char *name;
    std::vector<std::string> words;
    int keycode, column;
    long keysym;
    const char *typed;
    int typedKeycode;
};
const Layout kLayouts[] = {
    {"us", {"us"}, 24, 0, 0x71, "q", 24},
    {"de", {"de"}, 29, 0, 0x7a, "z", 29},
    {"fr", {"fr"}, 24, 0, 0x61, "a", 24},
    {"intl", {"us", "-variant", "intl"}, 48, 0, 0xfe51, "dead_acute", 48},
    {"jp", {"jp"}, 49, 0, 0xff2a, "Zenkaku_Hankaku", 49},
    {"usde", {"us,de"}, 29, 2, 0x7a, "adiaeresis", 48},  // the second group's z; ä is in group 2
};

// A row: proxy steps before its mark, what the test does after it, the proxy's check.
struct Row {
    std::string name, before;
    std::function<void()> act;
    std::string check;
};

// Messages of other kinds the rows let pass.
const std::string kQuiet = "\"ignore_codes\": [6, 9, 10, 38, 40, 65]";
const std::string kKeys = "\"within_ms\": 10000, \"ordered\": true, \"only\": true, \"settle_ms\": 300, "
                          "\"ignore_codes\": [6, 9, 10, 38, 40, 50, 59, 60, 65]";

class Keyboard : public e2e::DisplaySuite<1024, 768> {
protected:
    harness::TempDir peers_, io_;
    std::string display;
    xcb_connection_t *c = nullptr;
    e2e::Driver *driver_ = nullptr;  // while a session runs

    void SetUp() override
    {
        ASSERT_TRUE(x_.running());
        ASSERT_GT(wm_.pid(), 0) << "openbox did not start";
        display = x_.display_name();
        c = xcb_connect(display.c_str(), nullptr);
        ASSERT_FALSE(xcb_connection_has_error(c));
    }
    void TearDown() override
    {
        if (c)
            xcb_disconnect(c);
        setLayout({"us"});
    }
    void setLayout(const std::vector<std::string> &words)
    {
        std::vector<std::string> argv = {"setxkbmap", "-display", display};
        argv.insert(argv.end(), words.begin(), words.end());
        EXPECT_EQ(harness::run_command(argv), 0);
    }
    void xdo(const std::vector<std::string> &args)
    {
        std::vector<std::string> argv = {"xdotool"};
        argv.insert(argv.end(), args.begin(), args.end());
        harness::run_command(argv);
    }
    uint32_t focused()
    {
        xcb_get_input_focus_reply_t *f = xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr);
        uint32_t v = f ? f->focus : 0;
        free(f);
        return v;
    }
    // Gives the window the focus through the window manager, asking again while it does not
    // have it (a loaded machine may take a while to manage it; xdotool's --sync would wait for
    // a window the manager does not know yet for ever).
    bool activate(uint32_t w)
    {
        for (int i = 0; i < 60; i++) {
            xdo({"windowactivate", hex(w)});
            if (focusIs(w, false, 20))
                return true;
        }
        return false;
    }
    // Waits until the focus is (or, with away, is no longer) on the window.
    bool focusIs(uint32_t w, bool away = false, int tries = 200)
    {
        for (int i = 0; i < tries; i++) {
            if ((focused() == w) != away)
                return true;
            usleep(25 * 1000);
        }
        return false;
    }
    static std::string hex(uint32_t w)
    {
        char b[16];
        snprintf(b, sizeof b, "0x%x", w);
        return b;
    }

    // The session (a root and two top-levels, input granted) after the steps at its start,
    // then the rows; the proxy's log.
    std::string runSession(const std::vector<Row> &rows, uint32_t *localA, uint32_t *localB,
                           const std::string &atStart = "")
    {
        std::string script =
            "{\"op\":\"front_end\",\"key\":\"PK\"},{\"op\":\"setup\",\"key\":\"SK\"},"
            "{\"op\":\"negotiate\",\"first\":\"continue\",\"second\":\"accept\"},\n" +
            (atStart.empty() ? "" : atStart + ",\n") +
            request("CreateDrawable", "\"id\": 1, \"width\": 1024, \"height\": 768") + ",\n";
        for (uint32_t w : {A, B})
            script += request("CreateSubwindow", "\"window\": " + num(w) + ", \"parent\": 1, \"x\": " +
                                                     num(w == A ? 100 : 600) +
                                                     ", \"y\": 100, \"width\": 200, \"height\": 150") +
                      ",\n" + request("MapWindow", "\"window\": " + num(w)) + ",\n";
        script += "{\"op\": \"send\", \"opcode\": 68, \"body_hex\": \"00\"},\n"
                  "{\"op\": \"mark\", \"name\": \"ready\"}, {\"op\": \"wait_file\", \"path\": \"" +
                  io_.file("ready") + "\", \"timeout\": 60}";
        for (const Row &r : rows) {
            script += ",\n" + (r.before.empty() ? "" : r.before + ",\n");
            script += "{\"op\": \"drain\", \"ms\": 100}, {\"op\": \"mark\", \"name\": \"" + r.name + "\"}";
            if (!r.check.empty())
                script += ",\n" + r.check;
            script += ",\n{\"op\": \"wait_file\", \"path\": \"" + io_.file(r.name + ".done") + "\", \"timeout\": 60}";
        }
        script += ",\n{\"op\": \"send\", \"opcode\": 50}, {\"op\": \"expect_close\", \"timeout\": 20}";
        harness::LxpmPeer proxy(peers_, "proxy", script, "127.0.0.3", 0, "session-proxy", true);
        // The proxy sends nothing between its rows: the link's idle limit outlasts a slow run.
        harness::LxpmPeer pm(peers_, "pm", e2e::pm_launch(proxy.port(), "PK", "[\"SessionKey\",\"SK\"],[\"ConnectionTimeout\",\"600\"]",
                                                            proxy.told()),
                             "127.0.0.3", 0, "conn-server", true);
        harness::LxpmPeer cm(peers_, "cm", e2e::cm_launch(pm.address(), e2e::login(), pm.told()), "127.0.0.2");
        e2e::Program program;
        EXPECT_TRUE(program.install("127.0.0.1,127.0.0.2,127.0.0.3"));
        e2e::Driver driver;
        driver_ = &driver;
        pid_t pid = program.spawn(display, {"-h", cm.address(), "-u", "alice", "-p", "pw", "-c", "desk.cfg"});
        auto marked = [&](const std::string &name) {
            for (int i = 0; i < 1200; i++) {
                if (!proxy.lines("{\"name\": \"" + name + "\", \"event\": \"mark\"").empty())
                    return true;
                if (!proxy.lines("\"event\": \"done\"").empty())
                    return false;
                usleep(25 * 1000);
            }
            return false;
        };
        bool up = marked("ready");
        for (int i = 0; up && i < 200 && !(*localA && *localB); i++) {
            *localA = harness::find_leanx_window(c, A);
            *localB = harness::find_leanx_window(c, B);
            usleep(50 * 1000);
        }
        EXPECT_TRUE(up && *localA && *localB) << proxy.log() << proxy.error();
        if (up) {
            EXPECT_TRUE(activate(*localA));
        }
        harness::write_file(io_.file("ready"), "1");
        for (const Row &r : rows) {
            if (!up || !marked(r.name)) {
                ADD_FAILURE() << "the proxy stopped before row " << r.name;
                break;
            }
            if (r.act)
                r.act();
            harness::write_file(io_.file(r.name + ".done"), "1");
        }
        e2e::Result res = program.reap(pid, 60);
        driver.stop();
        driver_ = nullptr;
        EXPECT_EQ(res.status, 0) << res.err;
        // what the proxy saw, for a failed step
        std::string seen;
        for (const std::string &l : proxy.lines("\"event\": \""))
            if (l.find("\"event\": \"upstream\"") == std::string::npos && l.find("\"event\": \"step_done\"") == std::string::npos)
                seen += l.substr(0, 200) + "\n";
        EXPECT_EQ(proxy.finish(), 1) << proxy.error() << seen;
        pm.finish();
        cm.finish();
        return proxy.log();
    }
};

// The "seen" lines of a code in the row of that mark.
std::vector<std::string> seenIn(const std::string &log, const std::string &row, int code)
{
    std::vector<std::string> out;
    bool in = false;
    size_t p = 0;
    while (p < log.size()) {
        size_t e = log.find('\n', p);
        std::string l = log.substr(p, e == std::string::npos ? std::string::npos : e - p);
        p = e == std::string::npos ? log.size() : e + 1;
        if (l.find("\"event\": \"mark\"") != std::string::npos)
            in = l.find("{\"name\": \"" + row + "\"") != std::string::npos;
        else if (in && l.find("\"event\": \"seen\"") != std::string::npos &&
                 l.find("\"code\": " + num(code) + ",") != std::string::npos)
            out.push_back(l);
    }
    return out;
}

long field(const std::string &line, const std::string &name)
{
    size_t at = line.find("\"" + name + "\": ");
    return at == std::string::npos ? -1 : strtol(line.c_str() + at + name.size() + 4, nullptr, 10);
}

// Every layout, changed during the session before and after its bell, is relayed (59 with
// the layout's keysym, 60) and its key reaches the session; the layout set before the session
// is the one it starts with.
TEST_F(Keyboard, LayoutsAcrossTheBell)
{
    setLayout({"fr"});
    std::vector<Row> rows;
    for (const char *side : {"before", "after"}) {
        if (std::string(side) == "after")
            rows.push_back({"bell", request("Bell", "\"percent\": 50"), nullptr, ""});
        for (const Layout &l : kLayouts) {
            std::string name = std::string(l.name) + "-" + side;
            // the new map is relayed before the key typed on it
            rows.push_back({name, "",
                            [this, &l] {
                                setLayout(l.words);
                                xdo({"key", l.typed});
                            },
                            expect({msg(59, "\"keysym@" + num(l.keycode) + "." + num(l.column) + "\": " + num(l.keysym)),
                                    msg(60), msg(57, "\"keycode\": " + num(l.typedKeycode)),
                                    msg(58, "\"keycode\": " + num(l.typedKeycode))},
                                   "\"within_ms\": 10000, \"ordered\": true, \"only\": false")});
        }
    }
    uint32_t localA = 0, localB = 0;
    runSession(rows, &localA, &localB,
               expect({msg(59, "\"keysym@24\": 97"), msg(60)},
                      "\"within_ms\": 10000, \"ordered\": false, \"only\": false"));
}

// A key of the second group (ä of us,de, set before the session) keeps one state on both sides
// of the bell: the core protocol's, the group as its modifier.
TEST_F(Keyboard, GroupTwoKeyStateAcrossTheBell)
{
    setLayout({"us,de"});
    auto key = [this] { xdo({"key", "adiaeresis"}); };
    std::string check = expect({msg(57, "\"keycode\": 48"), msg(58, "\"keycode\": 48")}, kKeys);
    std::vector<Row> rows = {
        {"before", "", key, check},
        {"after", request("Bell", "\"percent\": 50"), key, check},
    };
    uint32_t localA = 0, localB = 0;
    std::string log = runSession(rows, &localA, &localB);
    std::vector<std::string> before = seenIn(log, "before", 57), after = seenIn(log, "after", 57);
    ASSERT_EQ(before.size(), 1u) << log;
    ASSERT_EQ(after.size(), 1u) << log;
    long stateBefore = field(before[0], "state"), stateAfter = field(after[0], "state");
    EXPECT_EQ(stateAfter, stateBefore) << "the key state changed its form at the bell";
    EXPECT_EQ(stateBefore & 0x6000, 0) << "the core protocol's form: " << before[0];
    EXPECT_NE(stateBefore & 0xFF, 0) << "the group's modifier: " << before[0];
}

// Keys held while the focus leaves the session are released upstream and the focus loss is
// noticed; a modifier held while the focus moves to another session window stays down.
TEST_F(Keyboard, KeysHeldAcrossFocusChanges)
{
    setLayout({"us"});
    // a key held through a slow focus change would repeat
    ASSERT_EQ(harness::run_command({"xset", "-display", display, "r", "off"}), 0);
    pid_t other = -1;
    uint32_t otherWindow = 0, localA = 0, localB = 0;
    auto back = [&](const char *key) {
        activate(localA);
        xdo({"key", key});
    };
    auto focusMsg = [](int k, uint32_t w) { return msg(50, "\"kind\": " + num(k) + ", \"window\": " + num(w)); };
    std::string keys = "\"within_ms\": 10000, \"ordered\": true, \"only\": true, \"settle_ms\": 300, " + kQuiet +
                       ", \"ignore_38_10\": true";
    std::vector<Row> rows = {
        {"other", "",
         [&] {
             harness::SpawnOptions o;
             o.env = {"DISPLAY=" + display};
             other = harness::spawn_process({"xlogo", "-name", "kbother"}, o);
             std::string ids;
             for (int i = 0; i < 200 && ids.empty(); i++) {
                 harness::run_command({"xdotool", "search", "--classname", "kbother"}, &ids);
                 if (ids.empty())
                     usleep(25 * 1000);
             }
             otherWindow = ids.empty() ? 0 : (uint32_t)strtoul(ids.c_str(), nullptr, 10);
             back("a");
         },
         ""},
        // Alt+Tab: openbox holds the keyboard from Tab on; Alt is released there.
        {"alttab", "",
         [&] {
             xdo({"keydown", "alt"});
             xdo({"key", "Tab"});
             xdo({"keyup", "alt"});
             focusIs(localA, true);
         },
         // (openbox gives the focus to the root while it cycles: the session hears of it)
         expect({msg(57, "\"keycode\": 64"), msg(58, "\"keycode\": 64"), focusMsg(2, A)},
                "\"within_ms\": 10000, \"ordered\": true, \"only\": false, \"settle_ms\": 300")},
        {"alttab-back", "", [&] { back("b"); },
         expect({focusMsg(1, A), msg(57, "\"keycode\": 56, \"state\": 0"), msg(58, "\"keycode\": 56")}, keys)},
        // Another client activated while Shift and 'c' are held.
        {"activate", "",
         [&] {
             xdo({"keydown", "shift"});
             xdo({"keydown", "c"});
             activate(otherWindow);
             xdo({"keyup", "c"});
             xdo({"keyup", "shift"});
         },
         expect({msg(57, "\"keycode\": 50"), msg(57, "\"keycode\": 54"), msg(58, "\"keycode\": 50"),
                 msg(58, "\"keycode\": 54"), focusMsg(2, A)},
                "\"within_ms\": 10000, \"ordered\": false, \"only\": true, \"settle_ms\": 300, " + kQuiet +
                    ", \"ignore_38_10\": true")},
        {"activate-back", "", [&] { back("d"); },
         expect({focusMsg(1, A), msg(57, "\"keycode\": 40, \"state\": 0"), msg(58, "\"keycode\": 40")}, keys)},
        // A box of the program's own (the proxy's notice) takes the focus while 'x' is held (not a
        // modifier: the driver's answer lifts and presses again the modifiers it finds down).
        {"box-key", "", [&] { xdo({"keydown", "x"}); }, expect({msg(57, "\"keycode\": 53")}, keys)},
        {"box", "",
         [&] {
             focusIs(localA, true);
             xdo({"keyup", "x"});
         },
         "{\"op\": \"send\", \"opcode\": 47, \"body_hex\": \"0000" + e2e::hex("Keyboard notice") + "\"},\n" +
         expect({msg(58, "\"keycode\": 53"), focusMsg(2, A)},
                "\"within_ms\": 10000, \"ordered\": true, \"only\": false, \"settle_ms\": 300")},
        {"box-back", "",
         [&] {
             // once the driver has answered the box and it is gone
             for (int i = 0; i < 400; i++) {
                 if (driver_->seen().find("Keyboard notice|") != std::string::npos &&
                     !driver_->shown().widget("lblMessage"))
                     break;
                 usleep(25 * 1000);
             }
             back("e");
         },
         expect({focusMsg(1, A), msg(57, "\"keycode\": 26, \"state\": 0"), msg(58, "\"keycode\": 26")},
                "\"within_ms\": 10000, \"ordered\": true, \"only\": false, \"settle_ms\": 300")},
        // Shift held while the focus goes to the session's other window: it stays down upstream
        // until its own release.
        {"to-b", "",
         [&] {
             xdo({"keydown", "shift"});
             activate(localB);
         },
         expect({msg(57, "\"keycode\": 50"), focusMsg(1, B)}, keys) + ",\n" +
             "{\"op\": \"expect_no_events\", \"codes\": [58], \"ms\": 500}"},
        {"to-b-up", "", [&] { xdo({"keyup", "shift"}); },
         expect({msg(58, "\"keycode\": 50, \"state\": 1")}, keys)},
    };
    std::string log = runSession(rows, &localA, &localB);
    if (other > 0) {
        kill(other, SIGTERM);
        waitpid(other, nullptr, 0);
    }
    EXPECT_NE(otherWindow, 0u);
    harness::run_command({"xset", "-display", display, "r", "on"});
}

}  // namespace
