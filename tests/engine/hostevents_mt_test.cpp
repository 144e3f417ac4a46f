// Local input, focus, exposures and the window manager end to end: the engine started over
// a connection to the simulated session proxy and a private Xvfb, driven by xdotool (XTEST),
// openbox, wmctrl, xprop, xmodmap and xrefresh. The proxy builds the root and two
// top-levels, then checks the upstream messages row by row; the rows wait for each other
// through the proxy's marks. Coordinates and geometry are compared with what the server
// reports, read back from the proxy's log.
#include <gtest/gtest.h>
#include <xcb/xcb.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dix/sessionconfig.h"
#include "engine/engine.h"
#include "engine/engine_queue.h"
#include "engine/testprocs.h"
#include "dix/enginemsg.h"
#include "harness/gui.h"
#include "harness/pixels.h"
#include "harness/tmphome.h"
#include "harness/xserver.h"
#include "link/pio.h"
#include "src/lxpmxclientprotocol.h"

namespace {

const uint32_t C = 1u << 21;
// With C at 2097152, A is 2097154, B is 2097155 and SUB is 2097156; these decimal values are what
// the script and the log contain. They are session ids, and the local windows that stand for them
// have other ids.
const uint32_t ROOT = 1, A = C | 2, B = C | 3, SUB = C | 4;

std::string num(long v) { return std::to_string(v); }

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The tool's exit status is dropped. If one fails, the row shows it by the message that does not
// arrive.
std::string run(const std::vector<std::string> &argv)
{
    std::string out;
    harness::run_command(argv, &out);
    return out;
}

struct Peer {
    // The pipe from the proxy's standard output, which carries the PORT line and then the MARK
    // lines. It is null before the start and after finish.
    FILE *out = nullptr;
    int port = 0;
    std::string log;

    bool start(const std::string &dir, const std::string &script)
    {
        std::string path = dir + "/script.json";
        log = dir + "/log.jsonl";
        // The temporary stream is closed at the end of this statement, so the script is completely
        // on disk before the proxy is started to read it.
        std::ofstream(path) << script;
        std::string cmd = harness::peer_python() + " " TVMXC_SOURCE_DIR "/tests/peer/run.py session-proxy --script " + path +
                          " --log " + log;
        out = popen(cmd.c_str(), "r");
        char line[64];
        // Blocks until the proxy prints its port, which it does as its first line. If the proxy
        // dies before that, fgets fails and the start is reported as failed.
        return out && fgets(line, sizeof line, out) && sscanf(line, "PORT %d", &port) == 1;
    }
    // Waits for "MARK name" (false when the proxy ended first).
    bool mark(const std::string &name)
    {
        char line[256];
        while (out && fgets(line, sizeof line, out))
            if (std::string(line) == "MARK " + name + "\n")
                return true;
        return false;
    }
    // Waits for the proxy to end, so the script must be able to finish by then. It returns true
    // only for a normal exit with status 0. A second call finds no pipe and returns false at once,
    // which lets TearDown call it after a test has done so.
    bool finish()
    {
        if (!out)
            return false;
        int status = pclose(out);
        out = nullptr;
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    std::string text() const
    {
        std::ifstream f(log);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    // The messages of one code the steps saw (within the row of that mark when named).
    std::vector<std::map<std::string, long>> seen(int code, const std::string &row = "") const
    {
        std::vector<std::map<std::string, long>> all;
        std::istringstream in(text());
        std::string line;
        // Without a row name every line counts. With one, each mark line switches the flag: the
        // named mark turns it on and the next mark turns it off.
        bool inRow = row.empty();
        while (std::getline(in, line)) {
            if (!row.empty() && line.find("\"event\": \"mark\"") != std::string::npos)
                inRow = line.find("\"name\": \"" + row + "\"") != std::string::npos;
            // The comma after the number is part of the search, so that code 4 does not match 40.
            if (!inRow || line.find("\"event\": \"seen\"") == std::string::npos ||
                line.find("\"code\": " + num(code) + ",") == std::string::npos)
                continue;
            std::map<std::string, long> m;
            // Fields missing from a line stay out of the map. Reading one with [] then gives 0,
            // while at() throws, so use at() where a missing field must not pass for a zero.
            for (const char *k : {"window", "kind", "value", "x", "y", "width", "height", "fx", "fy", "fw", "fh",
                                  "reason", "mapped", "sibling", "keycode", "state", "property", "first"}) {
                // The quotes around the key keep "x" from matching inside "fx".
                std::string key = std::string("\"") + k + "\": ";
                size_t at = line.find(key);
                if (at != std::string::npos)
                    m[k] = strtol(line.c_str() + at + key.size(), nullptr, 10);
            }
            all.push_back(m);
        }
        return all;
    }
};

// The fields are the inside of a JSON object, without braces, and are pasted in as they are; the
// caller has to supply valid members.
std::string msg(int code, const std::string &fields = "", bool repeats = false)
{
    std::string s = "{\"code\": " + num(code);
    if (!fields.empty())
        s += ", \"fields\": {" + fields + "}";
    if (repeats)
        s += ", \"repeats\": true";
    return s + "}";
}
// The options are pasted in after a comma that is written in any case, so they must not be empty.
// The same holds for none().
std::string expect(const std::vector<std::string> &messages, const std::string &options)
{
    std::string s = "{\"op\": \"expect_events\", \"messages\": [";
    for (size_t i = 0; i < messages.size(); i++)
        s += (i ? ", " : "") + messages[i];
    return s + "], " + options + "}";
}
std::string none(const std::string &options) { return "{\"op\": \"expect_no_events\", " + options + "}"; }
std::string sendOp(int opcode, const std::string &hex = "")
{
    return "{\"op\": \"send\", \"opcode\": " + num(opcode) + ", \"body_hex\": \"" + hex + "\"}";
}
std::string request(const std::string &name, const std::string &fields)
{
    return "{\"op\": \"request\", \"name\": \"" + name + "\", \"fields\": {" + fields + "}}";
}

const char kStart[] = R"({"op": "setup", "key": "K1"},
    {"op": "negotiate", "first": "continue", "second": "accept"})";

// The session: the root, two top-levels (A with a subwindow), mapped; input granted.
std::string sessionSteps(int mode, const std::string &dir)
{
    std::string s = std::string(kStart) + ",\n";
    // In modes 0 and 1 the root is as large as the local screen, so both share their coordinates.
    // In mode 2 it is a smaller window somewhere on that screen.
    int rw = mode == 2 ? 900 : 1920, rh = mode == 2 ? 700 : 1080;
    s += request("CreateDrawable", "\"id\": 1, \"width\": " + num(rw) + ", \"height\": " + num(rh)) + ",\n";
    // A and B are created with this attribute and SUB is not; the expose row expects messages of A
    // and B and of no other window.
    std::string mask = "\"attributes\": {\"0x800\": 32768}";
    s += request("CreateSubwindow", "\"window\": " + num(A) + ", \"parent\": 1, \"x\": 100, \"y\": 100, "
                 "\"width\": 200, \"height\": 150, " + mask) + ",\n";
    s += request("CreateSubwindow", "\"window\": " + num(B) + ", \"parent\": 1, \"x\": 500, \"y\": 300, "
                 "\"width\": 200, \"height\": 150, " + mask) + ",\n";
    // SUB covers 100 to 149 by 100 to 129 inside A. The points 30,20 and 5,5 that the tests use in
    // A are therefore outside it.
    s += request("CreateSubwindow", "\"window\": " + num(SUB) + ", \"parent\": " + num(A) +
                 ", \"x\": 100, \"y\": 100, \"width\": 50, \"height\": 30") + ",\n";
    // Mapped while its parent is still unmapped, so it comes into view together with A.
    s += request("MapWindow", "\"window\": " + num(SUB)) + ",\n";
    if (mode == 2)
        s += request("MapWindow", "\"window\": 1") + ",\n";
    s += request("MapWindow", "\"window\": " + num(A)) + ",\n";
    s += request("MapWindow", "\"window\": " + num(B)) + ",\n";
    s += sendOp(68, "00") + ",\n";
    // The proxy stops here until the test has found the local windows; no row can start before
    // their ids are known.
    s += "{\"op\": \"mark\", \"name\": \"ready\"}, {\"op\": \"wait_file\", \"path\": \"" + dir + "/ready\"}";
    return s;
}

// Mode 2 is a single root window. Modes 0 and 1 use multiple windows, managed by the session's own
// manager in mode 0 and by the local one in mode 1. The record is global to the process, so it is
// set before the engine starts, and tests put it back to mode 2 at the end.
void setMode(int mode)
{
    XdesksetRecord *x = XDESKSETget();
    x->MultipleWindowMode = mode != 2;
    snprintf(x->Mode, sizeof x->Mode, "%s", mode == 2 ? "" : "passive");
    snprintf(x->MultipleWindowModeWManager, sizeof x->MultipleWindowModeWManager, "%s", mode == 0 ? "X" : "Native");
}

// One row: proxy steps before its mark, what the test does after it, the proxy's check.
struct Row {
    // Serves as the mark's name and, with .done added, as a file name, so it must be unique within
    // a table and contain nothing a file name or JSON string cannot hold.
    std::string name;
    std::string before;
    // Runs on the test's thread between the row's mark and its .done file. It may be empty.
    std::function<void()> act;
    std::string check;
};

harness::XServer &server()
{
    harness::XServerOptions o;
    o.width = 1920;
    o.height = 1080;
    return harness::shared_xserver(o);
}

class HostEvents : public ::testing::Test {
protected:
    harness::TempDir dir;
    Peer peer;
    harness::WindowManager wm;
    // The test's own connection to the X server, apart from the engine's, so it can select events
    // and ask questions without disturbing the engine.
    xcb_connection_t *c = nullptr;
    xcb_window_t hostRoot = 0;
    // The local ids of the windows that stand for A, B, SUB and ROOT; 0 means not found.
    // runSession fills them in, so acts have to capture them by reference and read them when they
    // run.
    uint32_t localA = 0, localB = 0, localSub = 0, localRoot = 0;
    std::string display;

    void SetUp() override
    {
        testprocs::install();
        ASSERT_TRUE(server().running());
        display = server().display_name();
        SetProxyPingFunc(nullptr, 30000);
        c = xcb_connect(display.c_str(), nullptr);
        ASSERT_FALSE(xcb_connection_has_error(c));
        hostRoot = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    }
    void TearDown() override
    {
        // The engine goes first: finish waits for the proxy to exit, and a proxy left waiting on
        // the link needs to see it close.
        engine_shutdown();
        peer.finish();
        wm.stop();
        xcb_disconnect(c);
        while (EngineSignal *s = engine2gui_signal()) free(s);
        setMode(2);
    }

    uint32_t atom(const char *name)
    {
        xcb_intern_atom_reply_t *a = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, (uint16_t)strlen(name), name), nullptr);
        uint32_t v = a ? a->atom : 0;
        free(a);
        return v;
    }
    // The local window carrying QRN_LXID = id.
    uint32_t findLeanX(uint32_t id) { return harness::find_leanx_window(c, id); }
    // Viewable means that the window and all its ancestors are mapped, so under a window manager
    // the frame has to be up as well.
    bool viewable(uint32_t w)
    {
        xcb_get_window_attributes_reply_t *a =
            xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w), nullptr);
        bool v = a && a->map_state == XCB_MAP_STATE_VIEWABLE;
        free(a);
        return v;
    }
    // Absolute position of a window's inside, and its size.
    bool geometry(uint32_t w, int *x, int *y, int *width = nullptr, int *height = nullptr)
    {
        xcb_get_geometry_reply_t *g = xcb_get_geometry_reply(c, xcb_get_geometry(c, w), nullptr);
        // Translating the point 0,0 to the root gives the true place even when a window manager
        // has put the window into a frame. The x and y of the geometry reply would then be
        // relative to that frame.
        xcb_translate_coordinates_reply_t *t =
            xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, w, hostRoot, 0, 0), nullptr);
        bool ok = g && t;
        // When either reply is missing the results are left untouched, so callers set their
        // variables beforehand.
        if (ok) {
            *x = t->dst_x;
            *y = t->dst_y;
            if (width) *width = g->width;
            if (height) *height = g->height;
        }
        free(g);
        free(t);
        return ok;
    }
    std::vector<long> extents(uint32_t w)
    {
        xcb_get_property_reply_t *p = xcb_get_property_reply(
            c, xcb_get_property(c, 0, w, atom("_NET_FRAME_EXTENTS"), XCB_ATOM_CARDINAL, 0, 4), nullptr);
        // Left, right, top and bottom, in that order. They stay zero when the property is missing
        // or is not four 32-bit values, which makes the frame equal to the window.
        std::vector<long> v(4, 0);
        if (p && xcb_get_property_value_length(p) == 16)
            for (int i = 0; i < 4; i++) v[i] = ((uint32_t *)xcb_get_property_value(p))[i];
        free(p);
        return v;
    }
    // The server stacks A (or its frame) above B; the rows' messages 40 say the same of the tree.
    bool stackedAsServer()
    {
        xcb_query_tree_reply_t *t = xcb_query_tree_reply(c, xcb_query_tree(c, hostRoot), nullptr);
        if (!t)
            return false;
        // The tree lists children from bottom to top, so a higher index is nearer to the viewer.
        // Each child of the root is also searched one level down, because a framed window is a
        // child of its frame.
        int posA = -1, posB = -1;
        xcb_window_t *k = xcb_query_tree_children(t);
        for (int i = 0; i < xcb_query_tree_children_length(t); i++) {
            xcb_query_tree_reply_t *in = xcb_query_tree_reply(c, xcb_query_tree(c, k[i]), nullptr);
            bool hasA = k[i] == localA, hasB = k[i] == localB;
            if (in) {
                xcb_window_t *kk = xcb_query_tree_children(in);
                for (int j = 0; j < xcb_query_tree_children_length(in); j++) {
                    hasA |= kk[j] == localA;
                    hasB |= kk[j] == localB;
                }
            }
            free(in);
            if (hasA) posA = i;
            if (hasB) posB = i;
        }
        free(t);
        // posB at 0 or above together with posA > posB means that both were found; a missing
        // window never counts as a match.
        return posA > posB && posB >= 0;
    }
    void pointer(int *x, int *y)
    {
        xcb_query_pointer_reply_t *p = xcb_query_pointer_reply(c, xcb_query_pointer(c, hostRoot), nullptr);
        *x = p ? p->root_x : -1;
        *y = p ? p->root_y : -1;
        free(p);
    }
    void xdo(const std::vector<std::string> &args)
    {
        std::vector<std::string> argv = {"xdotool"};
        argv.insert(argv.end(), args.begin(), args.end());
        harness::run_command(argv);
    }
    static std::string hex(uint32_t w) { char b[16]; snprintf(b, sizeof b, "0x%x", w); return b; }

    // Runs a session in the mode with the rows; false when the set-up failed.
    bool runSession(int mode, const std::vector<Row> &rows, bool withWm)
    {
        // The mode and the window manager are in place before the engine connects, so the windows
        // are created under the conditions being tested.
        setMode(mode);
        if (withWm && !wm.start(server()))
            return false;
        std::string script = "[" + sessionSteps(mode, dir.path());
        for (const Row &r : rows) {
            script += ",\n" + (r.before.empty() ? "" : r.before + ",\n");
            // The drain stands before the mark, so late messages from the previous row and answers
            // to this row's own preparation are not charged to the row's check.
            script += "{\"op\": \"drain\", \"ms\": 250}, {\"op\": \"mark\", \"name\": \"" + r.name + "\"}";
            // The check's time counts from the end of the row's act (what came meanwhile waits read).
            script += ",\n{\"op\": \"wait_file\", \"path\": \"" + dir.path() + "/" + r.name + ".done\", \"timeout\": 120}";
            // A row without a check serves to set the scene; its messages go to the next row's
            // drain.
            if (!r.check.empty())
                script += ",\n" + r.check;
        }
        // The proxy holds the session open until end() writes the file, which leaves the windows
        // alive for the test to measure after the last row.
        script += ",\n{\"op\": \"mark\", \"name\": \"end\"}, {\"op\": \"wait_file\", \"path\": \"" + dir.path() +
                  "/end\"}, " + sendOp(39) + ", {\"op\": \"expect\", \"code\": 6}]";
        if (!peer.start(dir.path(), script))
            return false;
        while (EngineSignal *s = engine2gui_signal()) free(s);
        int error = 0;
        LXPMConnection *conn = LXPMConnectToHost("127.0.0.1", peer.port, LXPM_NONE, 0, nullptr, &error);
        if (!conn || engine_start(conn, "K1", nullptr) != 1)
            return false;
        if (!peer.mark("ready"))
            return false;
        // Looks up to 100 times, 50 ms apart, so about five seconds. The ids are looked up afresh
        // on each turn, since a window may not exist yet on the first ones.
        for (int i = 0; i < 100 && !(localA && localB && viewable(localA) && viewable(localB)); i++) {
            localA = findLeanX(A);
            localB = findLeanX(B);
            sleepMs(50);
        }
        localSub = findLeanX(SUB);
        localRoot = findLeanX(ROOT);
        if (mode == 2) {
            // The root's host window carries no id of its own: it is A's parent.
            xcb_query_tree_reply_t *t = xcb_query_tree_reply(c, xcb_query_tree(c, localA), nullptr);
            localRoot = t ? t->parent : 0;
            free(t);
        }
        if (!localA || !localB || !viewable(localA))
            return false;
        sleepMs(300);
        std::ofstream(dir.path() + "/ready") << "1";
        for (const Row &r : rows) {
            // Returns true although the run failed: the failure is already recorded with its row
            // and the log, and false is kept for a set-up that did not work.
            if (!peer.mark(r.name)) {
                ADD_FAILURE() << "the proxy stopped before row " << r.name << "\n" << peer.text();
                return true;
            }
            if (r.act)
                r.act();
            // Written after the act has returned, so the proxy's time limit is not used up by slow
            // tools.
            std::ofstream(dir.path() + "/" + r.name + ".done") << "1";
        }
        peer.mark("end");
        return true;
    }
    void end() { std::ofstream(dir.path() + "/end") << "1"; }
};

// Shared by the input rows. Because nothing but the listed messages may come, each row adds the
// codes that can turn up for unrelated reasons to an ignore list.
const std::string kOrdered = "\"within_ms\": 3000, \"ordered\": true, \"only\": true, \"settle_ms\": 300";

// The input table, in the modes with and without the local window manager's frames.
class InputTable : public HostEvents, public ::testing::WithParamInterface<int> {};

TEST_P(InputTable, MessagesInOrder)
{
    int mode = GetParam();
    int px = 0, py = 0;  // the pointer inside A, root coordinates
    auto into = [&] {
        int ax, ay;
        // Inside a lambda a failed ASSERT leaves the lambda and not the test. The rows go on, and
        // the failure is recorded.
        ASSERT_TRUE(geometry(localA, &ax, &ay));
        px = ax + 30;
        py = ay + 20;
        xdo({"mousemove", "--sync", num(px), num(py)});
    };
    // Window-manager messages (40, 50, 65 is not among them) and the mapping messages 59 to 62 can
    // arrive on their own, and would break an exact list of input messages.
    std::string noWm = "\"ignore_codes\": [40, 50, 59, 60, 61, 62]";
    // Buttons 1 and 4 go up as 19 and 24 and as 22 and 27, that is 18 and 23 plus the button.
    // Button 6 borrows button 4's pair, with a 38 of kind 11 before each half. Buttons 8 to 10
    // send nothing.
    std::vector<Row> rows = {
        {"in", "", into, ""},
        {"key", "", [&] { xdo({"key", "a"}); },
         expect({msg(57, "\"keycode\": 38"), msg(58, "\"keycode\": 38")}, kOrdered + ", " + noWm)},
        {"click1", "", [&] { xdo({"click", "1"}); },
         expect({msg(38, "\"kind\": 10, \"value\": 0"), msg(19), msg(24)}, kOrdered + ", " + noWm)},
        {"click4", "", [&] { xdo({"click", "4"}); },
         expect({msg(38, "\"kind\": 10"), msg(22), msg(27)}, kOrdered + ", " + noWm)},
        {"click6", "", [&] { xdo({"click", "6"}); },
         expect({msg(38, "\"kind\": 10"), msg(38, "\"kind\": 11, \"value\": 1"), msg(22),
                 msg(38, "\"kind\": 11, \"value\": 1"), msg(27)},
                kOrdered + ", " + noWm)},
        {"click8", "", [&] { xdo({"click", "8"}); xdo({"click", "9"}); xdo({"click", "10"}); },
         none("\"ms\": 800, " + noWm)},
        {"shiftmove", "",
         [&] {
             // The click first settles the reported state at value 0, so the change that shift
             // makes shows up as a fresh 38 with value 1. That message comes with the next pointer
             // movement, after the key's own 57.
             xdo({"click", "1"});
             xdo({"keydown", "shift"});
             xdo({"mousemove", "--sync", num(px + 5), num(py + 5)});
             xdo({"keyup", "shift"});
         },
         expect({msg(38, "\"kind\": 10, \"value\": 0"), msg(19), msg(24), msg(57, "\"keycode\": 50"),
                 msg(38, "\"kind\": 10, \"value\": 1"), msg(9, "", true), msg(58, "\"keycode\": 50")},
                kOrdered + ", " + noWm)},
        {"token2", sendOp(68, "02"), [&] { xdo({"click", "1"}); xdo({"key", "b"}); },
         expect({msg(38, "\"kind\": 10, \"value\": 0")}, kOrdered + ", " + noWm)},
        {"token0", sendOp(68, "00"), [&] { xdo({"click", "1"}); },
         expect({msg(38, "\"kind\": 10"), msg(19), msg(24)}, kOrdered + ", " + noWm)},
    };
    // A window manager runs in mode 1 alone; mode 2 has one top-level, the root, and the case
    // checks it without frames.
    ASSERT_TRUE(runSession(mode, rows, mode == 1)) << peer.text();
    // Coordinates: the root's in mode 1 (root origin 0), the root host window's own in mode 2.
    int ox = 0, oy = 0;
    if (mode == 2) {
        ASSERT_TRUE(geometry(localRoot, &ox, &oy));
    }
    // Called after the root's place has been read, because the session and its windows end once
    // the proxy goes on.
    end();
    EXPECT_TRUE(peer.finish()) << peer.text();
    auto presses = peer.seen(19);
    ASSERT_FALSE(presses.empty());
    // The first press comes from click1, made where the row "in" left the pointer. If the root's
    // window were at 40,30 and the pointer at 170,150, the message would have to say 130,120.
    EXPECT_EQ(presses[0]["x"], px - ox);
    EXPECT_EQ(presses[0]["y"], py - oy);
    auto keys = peer.seen(57);
    ASSERT_FALSE(keys.empty());
    EXPECT_EQ(keys[0]["x"], px - ox);
    EXPECT_EQ(keys[0]["y"], py - oy);
    auto motion = peer.seen(9);
    ASSERT_FALSE(motion.empty());
    // The last motion is the one made with shift held, five pixels further each way; the clicks in
    // the later rows do not move the pointer.
    EXPECT_EQ(motion.back()["x"], px + 5 - ox);
    EXPECT_EQ(motion.back()["y"], py + 5 - oy);
}

// Mode 0 is left to SessionWindowManagerMode, where a click also moves the focus and so sends
// other messages.
INSTANTIATE_TEST_SUITE_P(Modes, InputTable, ::testing::Values(1, 2));

// Focus, delete requests, exposures, mappings, the deferred warp and the root's mask, in
// mode 1 under openbox.
TEST_F(HostEvents, FocusExposureDeleteAndMappings)
{
    std::string tolerant = "\"within_ms\": 3000, \"ordered\": false, \"only\": false";
    // Filled in by the acts while the session runs and compared after the proxy has ended. The
    // pointer starts at -1, so a warp that never came cannot match.
    int sx = 0, sy = 0, wx = -1, wy = -1;
    std::string serverBoxes;
    // The order matters: B gets the focus first so that activating A is a real change, and A is
    // activated twice to show that the second time adds no message. The focus goes to the bare
    // root last, since the other rows want it on a window.
    std::vector<Row> rows = {
        {"focusB", "", [&] { xdo({"windowactivate", "--sync", hex(localB)}); }, ""},
        {"focusA", "", [&] { xdo({"windowactivate", "--sync", hex(localA)}); xdo({"windowactivate", "--sync", hex(localA)}); },
         expect({msg(50, "\"kind\": 1, \"window\": " + num(A))},
                "\"within_ms\": 3000, \"only\": true, \"settle_ms\": 500, \"ignore_codes\": [40, 38, 9]")},
        {"expose", "",
         [&] {
             // A second client sees the server's Expose series of A.
             uint32_t mask = XCB_EVENT_MASK_EXPOSURE;
             // Event masks belong to each client, so selecting exposures here leaves the engine's
             // own selection as it is.
             xcb_change_window_attributes(c, localA, XCB_CW_EVENT_MASK, &mask);
             xcb_flush(c);
             // Gives older exposures time to arrive; they are then thrown away, so that the boxes
             // collected below come from xrefresh alone.
             sleepMs(100);
             while (xcb_generic_event_t *e = xcb_poll_for_event(c)) free(e);
             run({"xrefresh", "-display", display});
             for (int i = 0; i < 200; i++) {
                 xcb_generic_event_t *e = xcb_poll_for_event(c);
                 if (!e) {
                     sleepMs(10);
                     continue;
                 }
                 bool last = false;
                 // The top bit marks events sent by another client and is masked off before the
                 // type is compared.
                 if ((e->response_type & 0x7F) == XCB_EXPOSE) {
                     auto *x = (xcb_expose_event_t *)e;
                     if (x->window == localA) {
                         // Builds the list in the form the log uses, so one Expose of the whole
                         // window would read [[0, 0, 200, 150]]. The closing bracket is added
                         // after the loop.
                         serverBoxes += std::string(serverBoxes.empty() ? "[[" : ", [") + num(x->x) + ", " + num(x->y) +
                                        ", " + num(x->width) + ", " + num(x->height) + "]";
                         // The server numbers a series downwards, so a count of 0 marks its last
                         // rectangle.
                         last = x->count == 0;
                     }
                 }
                 free(e);
                 if (last) break;
             }
             serverBoxes += "]";
         },
         expect({msg(10, "\"window\": " + num(A)), msg(10, "\"window\": " + num(B))},
                "\"within_ms\": 3000, \"ordered\": false, \"only\": true, \"settle_ms\": 400, "
                "\"ignore_codes\": [40, 50, 38, 9, 65]")},
        {"warp_out", "",
         [&] {
             int ax = 0, ay = 0;
             geometry(localA, &ax, &ay);
             xdo({"mousemove", "--sync", num(ax + 20), num(ay + 20)});
             xdo({"mousemove", "--sync", "1900", "1060"});
         },
         ""},
        {"warp", request("SetCursorPos", "\"window\": " + num(SUB) + ", \"x\": 10, \"y\": 10"),
         [&] {
             // The proxy asked for the warp before this row's mark, while the pointer was still
             // off the windows. The act then moves it to 5,5 in A, away from the target, and waits
             // up to two seconds for it to jump to 10,10 in SUB.
             geometry(localSub, &sx, &sy);
             int ax = 0, ay = 0;
             geometry(localA, &ax, &ay);
             xdo({"mousemove", "--sync", num(ax + 5), num(ay + 5)});
             for (int i = 0; i < 40; i++) {
                 pointer(&wx, &wy);
                 if (wx == sx + 10 && wy == sy + 10) break;
                 sleepMs(50);
             }
         },
         ""},
        {"keymap", "", [&] { run({"xmodmap", "-display", display, "-e", "keycode 95 = F11"}); },
         expect({msg(59, "\"first\": 95")}, tolerant)},
        {"pointermap", "", [&] { run({"xmodmap", "-display", display, "-e", "pointer = 3 2 1"}); },
         expect({msg(61), msg(62)}, "\"within_ms\": 3000, \"ordered\": true, \"only\": false")},
        {"pointerback", "", [&] { run({"xmodmap", "-display", display, "-e", "pointer = default"}); },
         expect({msg(61), msg(62)}, "\"within_ms\": 3000, \"ordered\": true, \"only\": false")},
        {"modmap", "", [&] { run({"xmodmap", "-display", display, "-e", "clear lock"}); },
         expect({msg(60)}, tolerant)},
        {"modmapback", "", [&] { run({"xmodmap", "-display", display, "-e", "add lock = Caps_Lock"}); },
         expect({msg(60)}, tolerant)},
        {"delete", "", [&] { run({"wmctrl", "-i", "-c", hex(localA)}); },
         expect({msg(45, "\"window\": " + num(A))}, tolerant)},
        {"workspace", sendOp(55, "060000"),
         [&] { run({"xprop", "-display", display, "-root", "-f", "_WIN_WORKSPACE", "32c", "-set", "_WIN_WORKSPACE", "1"}); },
         expect({msg(65, "\"window\": 1, \"property\": 83")}, tolerant)},
        {"rootfocus", "", [&] { xdo({"windowfocus", hex(hostRoot)}); },
         expect({msg(50, "\"kind\": 1, \"window\": 1")}, tolerant)},
    };
    ASSERT_TRUE(runSession(1, rows, true)) << peer.text();
    end();
    EXPECT_TRUE(peer.finish()) << peer.text();
    EXPECT_EQ(wx, sx + 10);
    EXPECT_EQ(wy, sy + 10);
    // A's boxes are the server's Expose rectangles: nothing was recorded as already reported.
    ASSERT_GT(serverBoxes.size(), 4u);
    // The text searched for runs on to "count", so the logged list must end where the server's
    // does; a longer list would not match.
    EXPECT_NE(peer.text().find("\"window\": " + num(A) + ", \"boxes\": " + serverBoxes + ", \"count\""),
              std::string::npos)
        << serverBoxes << "\n" << peer.text();
}

// The window manager's changes under openbox, mode 1: message 40 with the reasons and the
// frame openbox reports, message 50 kinds, de-duplication and the relayed names.
TEST_F(HostEvents, WindowManagerTable)
{
    std::string tolerant = "\"within_ms\": 3000, \"ordered\": false, \"only\": false";
    std::string settled = tolerant + ", \"settle_ms\": 1200";
    // What the X server and openbox say about A after each recorded row: the window's place and
    // size, then the frame's, in the order in which the message's fields are read below.
    std::map<std::string, std::vector<long>> frames;
    bool stackingMatches = false;
    // The frame's extents as the window manager would write them (the same value each time).
    auto setExtents = [&] {
        std::vector<long> e = extents(localA);
        run({"xprop", "-display", display, "-id", hex(localA), "-f", "_NET_FRAME_EXTENTS", "32c", "-set",
             "_NET_FRAME_EXTENTS", num(e[0]) + "," + num(e[1]) + "," + num(e[2]) + "," + num(e[3])});
    };
    // A row's place of A is read as the next row starts: once the proxy's check of the row
    // (its settle time included) has ended, openbox's answers to the row are in.
    std::string recorded;
    auto record = [&](const std::string &row) { recorded = row; };
    // Runs at the start of the next row's act, so a row that records must be followed by another
    // one; as the last row it would leave no entry.
    auto takeRecorded = [&] {
        if (recorded.empty())
            return;
        int x = 0, y = 0, w = 0, h = 0;
        geometry(localA, &x, &y, &w, &h);
        std::vector<long> e = extents(localA);
        // The frame starts left and top extents before the window and is larger by both sides. A
        // 200 by 150 window at 300,200 with extents 1, 1, 20 and 5 has its frame at 299,180, sized
        // 202 by 175.
        frames[recorded] = {x, y, w, h, x - e[0], y - e[2], w + e[0] + e[1], h + e[2] + e[3]};
        recorded.clear();
    };
    std::vector<Row> rows = {
        {"move", "", [&] { xdo({"windowmove", "--sync", hex(localA), "300", "200"}); record("move"); },
         expect({msg(40, "\"window\": " + num(A) + ", \"reason\": 0", true)}, settled)},
        {"size", "", [&] { xdo({"windowsize", "--sync", hex(localA), "260", "180"}); record("size"); },
         expect({msg(40, "\"window\": " + num(A) + ", \"reason\": 268435456", true)}, settled)},
        // openbox answers a move with two 40s of A, reasons 0 and 0x10000000 (it may take moves
        // that queue up as one); the check reads on from the end of the moves.
        {"quick", "",
         [&] {
             // The last of the twenty moves has i = 19, which gives 320 + 133 = 453 and 220 + 57 =
             // 277, the place the check waits for.
             for (int i = 0; i < 20; i++)
                 xdo({"windowmove", hex(localA), num(320 + 7 * i), num(220 + 3 * i)});
             std::ofstream(dir.path() + "/quick.moved") << "1";
             record("quick");
         },
         "{\"op\": \"wait_file\", \"path\": \"" + dir.path() + "/quick.moved\", \"timeout\": 60},\n" +
             expect({msg(40, "\"window\": " + num(A) + ", \"fx\": 453, \"fy\": 277, \"reason\": 0"),
                     msg(40, "\"window\": " + num(A) + ", \"fx\": 453, \"fy\": 277, \"reason\": 268435456")},
                    "\"within_ms\": 3000, \"ordered\": true, \"only\": false, \"settle_ms\": 1200")},
        {"minimise", "", [&] { xdo({"windowminimize", "--sync", hex(localA)}); },
         expect({msg(50, "\"kind\": 6, \"window\": " + num(A)), msg(50, "\"kind\": 3, \"window\": " + num(A))},
                tolerant)},
        {"iconic", "", [&] { xdo({"windowmove", hex(localA), "10", "10"}); },
         none("\"codes\": [40], \"ms\": 600")},
        {"restore", "", [&] { xdo({"windowmap", "--sync", hex(localA)}); record("restore"); },
         expect({msg(50, "\"kind\": 5, \"window\": " + num(A)), msg(40, "\"window\": " + num(A), true)}, settled)},
        {"raiseB", "", [&] { xdo({"windowraise", hex(localB)}); },
         expect({msg(40, "\"window\": " + num(B) + ", \"sibling\": 4294967295", true)}, tolerant)},
        {"raiseA", "",
         [&] {
             xdo({"windowraise", hex(localA)});
             // Looks again every 50 ms for up to ten seconds and stops at the first match; the
             // outcome is kept for the test to check after the session.
             for (int i = 0; i < 200 && !(stackingMatches = stackedAsServer()); i++)
                 sleepMs(50);  // openbox restacks the frames
         },
         expect({msg(40, "\"window\": " + num(A) + ", \"sibling\": 4294967295", true)}, tolerant)},
        {"extents", "", [&] { setExtents(); },
         expect({msg(40, "\"window\": " + num(A) + ", \"reason\": 2147483646"),
                 msg(65, "\"window\": " + num(A) + ", \"property\": 81")},
                tolerant)},
        {"extents_again", "", [&] { setExtents(); },
         expect({msg(65, "\"window\": " + num(A) + ", \"property\": 81")},
                "\"within_ms\": 3000, \"only\": true, \"settle_ms\": 500")},
        {"name", "", [&] { run({"xprop", "-display", display, "-id", hex(localA), "-f", "_NET_WM_NAME", "8u",
                                "-set", "_NET_WM_NAME", "renamed"}); },
         expect({msg(65, "\"window\": " + num(A))}, tolerant)},
        {"icon", "", [&] { run({"xprop", "-display", display, "-id", hex(localA), "-f", "_NET_WM_ICON", "32c",
                                "-set", "_NET_WM_ICON", "1,1,255"}); },
         none("\"codes\": [65], \"ms\": 600")},
    };
    for (Row &r : rows) {
        // The old act is copied out and captured by value, because r.act is replaced on the next
        // line. Captured by reference, the wrapper would end up calling itself.
        std::function<void()> act = r.act;
        r.act = [&, act] {
            takeRecorded();
            if (act)
                act();
        };
    }
    ASSERT_TRUE(runSession(1, rows, true)) << peer.text();
    end();
    EXPECT_TRUE(peer.finish()) << peer.text();
    // The last 40 of A in each recorded row equals what the server and openbox report.
    ASSERT_EQ(frames.size(), 4u);
    for (auto &f : frames) {
        std::vector<std::map<std::string, long>> ofA;
        for (auto &m : peer.seen(40, f.first))
            if (m["window"] == (long)A) ofA.push_back(m);
        ASSERT_FALSE(ofA.empty()) << f.first;
        const std::vector<long> &want = f.second;
        // Earlier messages of a row may report places on the way; the last one has to agree with
        // where A came to rest.
        const auto &m = ofA.back();
        std::vector<long> got = {m.at("x"), m.at("y"), m.at("width"), m.at("height"),
                                 m.at("fx"), m.at("fy"), m.at("fw"), m.at("fh")};
        EXPECT_EQ(got, want) << f.first;
        EXPECT_GT(want[6], want[2]) << "openbox frames the window";
    }
    EXPECT_TRUE(stackingMatches);
    // The quick moves: 40s of A in the order of the moves, each at one move's place (the second
    // of a pair reports where A is by then), reasons 0 and 0x10000000 in turn.
    std::vector<std::map<std::string, long>> quick;
    for (auto &m : peer.seen(40, "quick"))
        if (m["window"] == (long)A) quick.push_back(m);
    ASSERT_GE(quick.size(), 2u);
    EXPECT_LE(quick.size(), 40u);
    long lastX = 0;
    for (size_t i = 0; i < quick.size(); i++) {
        auto &m = quick[i];
        EXPECT_EQ(m["reason"], i % 2 ? 268435456L : 0L) << i;
        // Recovers which move a message belongs to: fx = 341 is 21 past 320, so i = 3 and fy must
        // be 220 + 9 = 229. A place that mixes two moves fails one of these checks.
        EXPECT_EQ((m["fx"] - 320) % 7, 0) << i;
        EXPECT_EQ(m["fy"] - 220, (m["fx"] - 320) / 7 * 3) << i;
        EXPECT_GE(m["fx"], lastX) << i;
        lastX = m["fx"];
    }
    EXPECT_EQ(lastX, 453);
}

// Without a window manager (mode 1) the frame is the window itself; in mode 0 (the
// session's own manager) no message 40 or 50 of a change goes up, and a click gives the
// focus to the top-level under the pointer.
TEST_F(HostEvents, NoLocalWindowManager)
{
    // With no manager in between, the server carries out the move directly, so the frame fields
    // must repeat the window's own 300,200 and 200 by 150.
    std::vector<Row> rows = {
        {"move", "", [&] { xdo({"windowmove", "--sync", hex(localA), "300", "200"}); },
         expect({msg(40, "\"window\": " + num(A) + ", \"x\": 300, \"y\": 200, \"fx\": 300, \"fy\": 200, "
                     "\"fw\": 200, \"fh\": 150", true)},
                "\"within_ms\": 3000, \"ordered\": false, \"only\": false")},
    };
    ASSERT_TRUE(runSession(1, rows, false)) << peer.text();
    end();
    EXPECT_TRUE(peer.finish()) << peer.text();
}

TEST_F(HostEvents, SessionWindowManagerMode)
{
    uint32_t focus = 0, rootFocus = 0;
    auto focused = [&] {
        xcb_get_input_focus_reply_t *f = xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr);
        uint32_t v = f ? f->focus : 0;
        free(f);
        return v;
    };
    std::string quiet = "\"ignore_codes\": [59, 60, 61, 62], \"ignore_38_10\": true";
    std::vector<Row> rows = {
        {"to_b", "",
         [&] {
             int ax = 0, ay = 0;
             geometry(localB, &ax, &ay);
             xdo({"mousemove", "--sync", num(ax + 20), num(ay + 20)});
         },
         ""},
        {"click", "",
         [&] {
             xdo({"click", "1"});
             // The assignment in the condition keeps the last focus seen, which is compared after
             // the session. It waits at most 40 * 25 ms, one second.
             for (int i = 0; i < 40 && (focus = focused()) != localB; i++) sleepMs(25);
         },
         expect({msg(50, "\"kind\": 1, \"window\": " + num(B)), msg(19), msg(24)},
                "\"within_ms\": 3000, \"ordered\": false, \"only\": true, \"settle_ms\": 300, " + quiet)},
        {"moves", "", [&] { xdo({"windowmove", "--sync", hex(localA), "400", "300"}); xdo({"windowunmap", "--sync", hex(localB)}); },
         none("\"codes\": [40, 50], \"ms\": 700")},
        {"bareroot", "",
         [&] {
             // Far from A and outside B, which the row before has unmapped, so the click lands on
             // the bare root.
             xdo({"mousemove", "--sync", "1900", "1070"});
             xdo({"click", "1"});
             for (int i = 0; i < 40 && (rootFocus = focused()) != hostRoot; i++) sleepMs(25);
         },
         ""},
    };
    ASSERT_TRUE(runSession(0, rows, false)) << peer.text();
    end();
    EXPECT_TRUE(peer.finish()) << peer.text();
    EXPECT_EQ(focus, localB);
    EXPECT_EQ(rootFocus, hostRoot);
}

// The local X server killed in the middle of a session: the engine aborts with reason 0
// and shuts down cleanly; the proxy sees the link close.
TEST(HostEventsServerGone, AbortsWithReasonZero)
{
    testprocs::install();
    // This test has a server of its own, because it kills it; the shared one is needed by the
    // other tests.
    harness::XServer xs;
    harness::XServerOptions o;
    ASSERT_TRUE(xs.start(o));
    harness::TempDir dir;
    Peer peer;
    setMode(1);
    std::string script = "[" + std::string(kStart) + ",\n" +
                         request("CreateDrawable", "\"id\": 1, \"width\": 800, \"height\": 600") + ",\n" +
                         request("CreateSubwindow", "\"window\": " + num(A) +
                                 ", \"parent\": 1, \"width\": 200, \"height\": 150") + ",\n" +
                         request("MapWindow", "\"window\": " + num(A)) + ",\n" + sendOp(39) +
                         ", {\"op\": \"expect\", \"code\": 6}, {\"op\": \"mark\", \"name\": \"up\"},"
                         " {\"op\": \"expect_close\", \"timeout\": 10}]";
    ASSERT_TRUE(peer.start(dir.path(), script));
    while (EngineSignal *s = engine2gui_signal()) free(s);
    int error = 0;
    LXPMConnection *conn = LXPMConnectToHost("127.0.0.1", peer.port, LXPM_NONE, 0, nullptr, &error);
    ASSERT_NE(conn, nullptr);
    ASSERT_EQ(engine_start(conn, "K1", nullptr), 1);
    // The mark follows the engine's answer to opcode 39, so the session is known to be running
    // before the server is killed.
    ASSERT_TRUE(peer.mark("up"));
    kill(xs.pid(), SIGKILL);
    // Starts at -1 because 0 is the expected reason; a quit signal that never comes is then told
    // apart from one with reason 0. The loop waits about five seconds.
    int reason = -1;
    for (int i = 0; i < 200 && reason < 0; i++) {
        while (EngineSignal *s = engine2gui_signal()) {
            if (s->type == SIG_QUIT)
                reason = (int)s->word[0];
            free(s);
        }
        sleepMs(25);
    }
    EXPECT_EQ(reason, 0);
    // Shut down before finish, since the proxy's last step waits for the link to close and finish
    // waits for the proxy.
    engine_shutdown();
    EXPECT_TRUE(peer.finish()) << peer.text();
    // There is no fixture here to restore the global mode, so the test does it.
    setMode(2);
    xs.stop();
}

}  // namespace
