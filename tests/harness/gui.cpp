/*
 * Starts openbox on a private X server and drives a GUI program there: the program's state comes
 * from tab-separated report files, and input goes out through xdotool. GuiHook::read() parses the
 * main report afresh on each call, wait_for() polls it, and the widget waits, press() and
 * show_page() build on that loop. Reading has a side effect: new violations and overlong network
 * stretches become gtest failures, and the shared Reported record keeps each from being raised
 * twice. Widget coordinates go from a snapshot to xdotool unchanged, so they have to be screen
 * coordinates. Input helpers activate the target window first.
 */
#include "harness/gui.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

namespace harness {

namespace {

// The parent of a window, or 0.
uint32_t parentOf(xcb_connection_t *c, uint32_t w)
{
    // The reply is null when the window is gone or the connection broke, which gives 0. The caller
    // owns the reply, and free() accepts null.
    xcb_query_tree_reply_t *t = xcb_query_tree_reply(c, xcb_query_tree(c, w), nullptr);
    uint32_t parent = t ? t->parent : 0;
    free(t);
    return parent;
}

// The manager takes maps only once its start is over: true once it has framed a window of
// ours (mapped, then destroyed again).
bool framesAWindow(const XServer &x, int timeout_ms)
{
    // xcb_connect() returns an object even when it fails, so the error path has to disconnect too.
    xcb_connection_t *c = xcb_connect(x.display_name().c_str(), nullptr);
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return false;
    }
    uint32_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    uint32_t probe = xcb_generate_id(c);
    xcb_create_window(c, 0, probe, root, 0, 0, 10, 10, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, 0, 0, nullptr);
    xcb_map_window(c, probe);
    xcb_flush(c);
    bool framed = false;
    // Only the sleeps are counted, not the round trips, so the real wait can run somewhat past
    // timeout_ms.
    for (int waited = 0; waited < timeout_ms && !framed; waited += 25) {
        uint32_t parent = parentOf(c, probe);
        // Framing puts the probe inside a window of the manager, so its parent stops being the
        // root. A parent of 0 is a failed query and proves nothing.
        framed = parent && parent != root;
        if (framed)
            break;
        // a map that came while it was still starting is not taken: map again
        if (waited % 500 == 475) {
            // Reached at 475, 975, 1475 ms and so on, about twice a second. The unmap has to come
            // first, as mapping a window that is already mapped does nothing and the manager would
            // get no new request.
            xcb_unmap_window(c, probe);
            xcb_map_window(c, probe);
            xcb_flush(c);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    xcb_destroy_window(c, probe);
    xcb_flush(c);
    xcb_disconnect(c);
    return framed;
}

}  // namespace

// Only a manager that exits early is started again, up to three times in all; one that stays alive
// without getting ready within timeout_ms ends the attempts. When the property appears but the
// probe is not framed, the result is false with pid_ still set, and the next stop() ends that
// process.
bool WindowManager::start(const XServer &x, int timeout_ms)
{
    // A loaded machine can make openbox give up on the display at once: start it again then.
    for (int attempt = 0; attempt < 3; attempt++) {
        // Ends the manager of an earlier start() call, so that one object never runs two. After an
        // early exit pid_ is already -1 and this does nothing.
        stop();
        SpawnOptions o;
        o.env = {"DISPLAY=" + x.display_name(), "XAUTHORITY=" + x.xauthority()};
        // not the test's output: a test that dies would leave openbox holding ctest's pipe, and
        // ctest would wait for it until the test's time-out
        o.out = o.err = "/dev/null";
        pid_t pid = spawn_process({"openbox", "--sm-disable"}, o);
        if (pid < 0)
            return false;
        pid_ = pid;
        bool exited = false;
        for (int waited = 0; waited < timeout_ms && !exited; waited += 50) {
            std::string out;
            // xprop also exits with 0 when the property is not set, so the printed text has to be
            // checked as well.
            if (run_command({"xprop", "-display", x.display_name(), "-root", "_NET_SUPPORTING_WM_CHECK"}, &out) ==
                    0 &&
                out.find("window id") != std::string::npos)
                return framesAWindow(x, timeout_ms);  // its own wait, from here
            int status;
            // This call reaps the ended child, after which its pid may be given to another
            // process. Hence pid_ is reset at once, or stop() could signal a stranger.
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                exited = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (!exited)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    stop();
    return false;
}

void WindowManager::stop()
{
    // Makes repeated calls harmless, and keeps kill() from getting 0 or -1, which would address
    // whole groups of processes.
    if (pid_ <= 0)
        return;
    kill(pid_, SIGTERM);
    int status;
    // Gives the process up to 100 x 20 ms, about 2 s, to end on SIGTERM.
    for (int i = 0; i < 100 && waitpid(pid_, &status, WNOHANG) == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // 0 means still running. If the loop has already reaped the child, waitpid() gives -1 here, so
    // no SIGKILL goes to a pid that is no longer ours.
    if (waitpid(pid_, &status, WNOHANG) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
    }
    pid_ = -1;
}

// The pointer leads into this snapshot's own vector, so it is valid only while the snapshot lives
// and its widgets are unchanged.
const HookWidget *HookSnapshot::widget(const std::string &name, unsigned long window) const
{
    for (const HookWidget &w : widgets)
        if (w.name == name && (!window || w.window == window))
            return &w;
    return nullptr;
}

const HookWindow *HookSnapshot::window(const std::string &title) const
{
    for (const HookWindow &w : windows)
        if (w.title == title)
            return &w;
    return nullptr;
}

// Kept behind a pointer so that the const read() can still record what it has reported. A stretch
// is known by its start, parsed from the same text each time, so comparing the doubles exactly
// works.
struct GuiHook::Reported {
    std::mutex lock;
    std::set<std::string> seen;
    std::set<double> stretches;  // the starts of the stretches failed for
};

// A GUI thread blocked on a peer this long in one stretch fails the test, unless it sets its own
// bound (fail_network_waits): only network time counts, so the bound holds on a loaded machine.
enum { kNetworkBoundMs = 500 };

GuiHook::GuiHook() : network_bound_ms_(kNetworkBoundMs), reported_(new Reported)
{
    char tmpl[] = "/tmp/tvmxc-hook-XXXXXX";
    if (mkdtemp(tmpl))
        dir_ = tmpl;
    // Only the name is settled here. Until the file exists, read() returns an empty snapshot.
    path_ = dir_ + "/hook";
    setenv("TVMXC_GUI_HOOK", path_.c_str(), 1);
}

GuiHook::~GuiHook()
{
    read();  // the last violations the GUI wrote
    // Now the stretches still going on count too; ended ones were handled by the read() above and
    // are not reported again. Both calls need reported_ and the files, so they precede the
    // clean-up.
    checkStretches(true);
    delete reported_;
    unsetenv("TVMXC_GUI_HOOK");
    unlink(path_.c_str());
    unlink((path_ + ".tmp").c_str());
    unlink((path_ + ".stretches").c_str());
    unlink((path_ + ".stretches.tmp").c_str());
    // rmdir() removes only an empty directory, so the files have to go first.
    rmdir(dir_.c_str());
}

// Undoes the escaping that keeps tabs and line ends inside a value from splitting the report. A
// backslash before n, t or r gives the control character, before any other character just that
// character, so a doubled one gives a single backslash. A lone backslash at the end stays.
static std::string unescape(const std::string &s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '\\' && i + 1 < s.size()) {
            char c = s[++i];
            out += c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c;
        } else {
            out += s[i];
        }
    }
    return out;
}

HookSnapshot GuiHook::read() const
{
    HookSnapshot snap;
    std::ifstream in(path_);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::stringstream ss(line);
        std::string field;
        while (std::getline(ss, field, '\t'))
            f.push_back(field);
        // getline() yields no last field when the line ends in a tab: "window", tab, "5", tab
        // gives two fields, and this adds the empty third.
        if (!line.empty() && line.back() == '\t')
            f.push_back("");
        // Lines of an unknown kind or with too few fields are skipped. The numeric fields must
        // hold numbers, since stoul() and stoi() throw otherwise.
        if (f.size() >= 2 && f[0] == "window") {
            HookWindow w;
            w.id = std::stoul(f[1]);
            w.title = f.size() > 2 ? unescape(f[2]) : "";
            snap.windows.push_back(w);
        } else if (f.size() >= 13 && f[0] == "widget") {
            HookWidget w;
            w.window = std::stoul(f[1]);
            w.name = f[2];
            w.x = std::stoi(f[3]);
            w.y = std::stoi(f[4]);
            w.w = std::stoi(f[5]);
            w.h = std::stoi(f[6]);
            w.visible = f[7] == "1";
            w.sensitive = f[8] == "1";
            w.active = f[9] == "1";
            w.focused = f[10] == "1";
            w.is_default = f[11] == "1";
            w.stock = f[12];
            w.text = f.size() > 13 ? unescape(f[13]) : "";
            snap.widgets.push_back(w);
        } else if (f.size() >= 2 && f[0] == "violation") {
            snap.violations.push_back(unescape(f[1]));
        }
    }
    {
        // The inner block releases the lock before checkStretches() takes the same mutex, which is
        // not recursive; holding it across that call would deadlock.
        std::lock_guard<std::mutex> g(reported_->lock);
        for (const std::string &v : snap.violations)
            if (reported_->seen.insert(v).second)
                ADD_FAILURE() << "Off the screen: " << v;
    }
    checkStretches(false);
    return snap;
}

std::vector<HookStretch> GuiHook::stretches() const
{
    std::vector<HookStretch> out;
    std::ifstream in(path_ + ".stretches");
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::stringstream ss(line);
        std::string field;
        while (std::getline(ss, field, '\t'))
            f.push_back(field);
        // The sixth field is the last one required; the description after it may be absent and is
        // then "".
        if (f.size() < 6 || f[0] != "stretch")
            continue;
        HookStretch s;
        s.start = atof(f[1].c_str());
        s.ms = atoi(f[2].c_str());
        s.network_ms = atoi(f[3].c_str());
        s.waits = atoi(f[4].c_str());
        s.ongoing = f[5] == "1";
        s.what = f.size() > 6 ? f[6] : "";
        out.push_back(s);
    }
    return out;
}

// A line reads, for example, "620 ms (network 540 ms in 3 waits, going on) " followed by what it
// waited on.
std::string GuiHook::stretch_text() const
{
    std::string out;
    for (const HookStretch &s : stretches())
        out += std::to_string(s.ms) + " ms (network " + std::to_string(s.network_ms) + " ms in " +
               std::to_string(s.waits) + " waits" + (s.ongoing ? ", going on" : "") + ") " + s.what + "\n";
    return out;
}

void GuiHook::checkStretches(bool atEnd) const
{
    if (network_bound_ms_ <= 0)
        return;
    for (const HookStretch &s : stretches()) {
        // The bound itself still passes: with 500, a stretch of 500 ms is fine and 501 fails. One
        // still going on is left for later, since its figures can grow and its start is reported
        // only once.
        if (s.network_ms <= network_bound_ms_ || (s.ongoing && !atEnd))
            continue;
        std::lock_guard<std::mutex> g(reported_->lock);
        if (reported_->stretches.insert(s.start).second)
            ADD_FAILURE() << "The GUI thread waited on the network " << s.network_ms << " ms (over "
                          << network_bound_ms_ << " ms) in a stretch of " << s.ms << " ms"
                          << (s.ongoing ? " still going on" : "") << ": " << s.what;
    }
}

// The predicate is tried at least once, even with a timeout of 0, and the clock is checked only
// after a read. On a time-out *out stays untouched.
bool GuiHook::wait_for(const std::function<bool(const HookSnapshot &)> &pred, HookSnapshot *out,
                       int timeout_ms) const
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        HookSnapshot s = read();
        if (pred(s)) {
            if (out)
                *out = s;
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
}

// The first visible widget of that name in a window the test accepts, once its place holds
// still across two reports: the window manager places a new window after it is shown.
static bool waitPlaced(const GuiHook &hook, const std::string &name, const std::function<bool(const HookWindow &)> &in,
                       HookWidget *out, int timeout_ms)
{
    HookSnapshot s;
    // The result points into the snapshot passed in, so it must be used before that snapshot
    // changes. A widget with no width yet counts as not found.
    auto found = [&](const HookSnapshot &snap) -> const HookWidget * {
        for (const HookWindow &win : snap.windows) {
            if (!in(win))
                continue;
            const HookWidget *w = snap.widget(name, win.id);
            if (w && w->visible && w->w > 0)
                return w;
        }
        return nullptr;
    };
    HookWidget last;
    bool have = false;
    // Counts only the pauses between reports; each wait_for() inside may use up to timeout_ms of
    // its own.
    for (int waited = 0; waited <= timeout_ms; waited += 100) {
        if (!hook.wait_for([&](const HookSnapshot &snap) { return found(snap) != nullptr; }, &s, timeout_ms))
            return false;
        HookWidget now = *found(s);
        // With x at 0, then 412, then 412 again, the third report ends the wait. The window is
        // compared too, so a widget of the same name in another window starts the comparison over.
        if (have && now.window == last.window && now.x == last.x && now.y == last.y && now.w == last.w &&
            now.h == last.h) {
            if (out)
                *out = now;
            return true;
        }
        last = now;
        have = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

bool GuiHook::wait_widget(const std::string &name, HookWidget *out, const std::string &title, int timeout_ms) const
{
    return waitPlaced(
        *this, name, [&](const HookWindow &win) { return title.empty() || win.title == title; }, out, timeout_ms);
}

bool GuiHook::wait_placed(unsigned long window, const std::string &name, HookWidget *out, int timeout_ms) const
{
    return waitPlaced(*this, name, [&](const HookWindow &win) { return win.id == window; }, out, timeout_ms);
}

bool GuiHook::press(const std::string &name, int tries) const
{
    for (int i = 0; i < tries; i++) {
        HookWidget w;
        if (!wait_widget(name, &w))
            return false;
        // The click's own result is not needed: a click that failed shows as a widget that stays,
        // and the next round tries again.
        click_widget(w);
        if (wait_gone(name, 15000))
            return true;
    }
    return false;
}

bool GuiHook::wait_gone(const std::string &name, int timeout_ms) const
{
    // Visibility is not looked at: a hidden widget that is still reported counts as present.
    return wait_for([&](const HookSnapshot &s) { return s.widget(name) == nullptr; }, nullptr, timeout_ms);
}

// The page of the sheet that shows ("alnFont" of "alnFont/btnFont"): the shown widget that
// carries names of its own (the tabs' labels show for every page); "" when none does.
static std::string shownPage(const HookSnapshot &s, unsigned long sheet)
{
    for (const HookWidget &w : s.widgets)
        if (w.window == sheet && w.visible && w.name.find('/') == std::string::npos)
            for (const HookWidget &c : s.widgets)
                if (c.window == sheet && c.name.compare(0, w.name.size() + 1, w.name + "/") == 0)
                    return w.name;
    return "";
}

bool show_page(const GuiHook &hook, unsigned long sheet, const std::string &name, HookWidget *out)
{
    // "alnFont/btnFont" gives "alnFont"; a name without a slash is taken whole.
    const std::string page = name.substr(0, name.find('/'));
    // Bounds the walk at 16 looks, so a page the sheet does not have ends in false instead of
    // circling through the tabs.
    for (int i = 0; i < 16; i++) {
        const std::string now = shownPage(hook.read(), sheet);
        // Generous: a page is fetched from the server as it is shown.
        if (now == page)
            return hook.wait_widget(name, out, "", 30000);
        // Without waiting for the change, the next round would still see the old page and send a
        // key too many, going past the wanted one.
        if (!harness::key_in(sheet, "ctrl+Next") ||
            !hook.wait_for([&](const HookSnapshot &s) { return shownPage(s, sheet) != now; }, nullptr, 30000))
            return false;
    }
    return false;
}

// xdotool's waits (--sync) have no end of their own.
const int kXdoBoundMs = 30000;

int xdo(const std::vector<std::string> &args)
{
    std::vector<std::string> argv = {"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_command(argv, nullptr, kXdoBoundMs);
}

static bool activate(unsigned long window)
{
    // Callers need the focus settled before they send input, as xdotool's keys go to whichever
    // window has it.
    return xdo({"windowactivate", "--sync", std::to_string(window)}) == 0;
}

bool move_pointer(int x, int y)
{
    std::string at;
    // The line end in the search keeps X=10 from matching X=100. The step aside goes left, or
    // right when x is 0, to stay on the screen. If the position cannot be read, the pointer moves
    // directly.
    if (run_command({"xdotool", "getmouselocation", "--shell"}, &at, kXdoBoundMs) == 0 &&
        at.find("X=" + std::to_string(x) + "\n") != std::string::npos &&
        at.find("Y=" + std::to_string(y) + "\n") != std::string::npos &&
        xdo({"mousemove", "--sync", std::to_string(x > 0 ? x - 1 : x + 1), std::to_string(y)}) != 0)
        return false;
    return xdo({"mousemove", "--sync", std::to_string(x), std::to_string(y)}) == 0;
}

bool click_widget(const HookWidget &w)
{
    // Integer halves are close enough: x 100 and width 81 give 140.
    if (!activate(w.window) || !move_pointer(w.x + w.w / 2, w.y + w.h / 2))
        return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));  // the pointer's crossing events first
    return xdo({"click", "1"}) == 0;
}

bool key_in(unsigned long window, const std::string &keys)
{
    // Modifiers still held down are released for the key, so that "Return" does not arrive as
    // "ctrl+Return".
    return activate(window) && xdo({"key", "--clearmodifiers", keys}) == 0;
}

bool type_in(unsigned long window, const std::string &text)
{
    // The delay is in milliseconds per character, so 1,000 characters take about 5 s of the time
    // xdo() allows.
    return activate(window) && xdo({"type", "--delay", "5", text}) == 0;
}

std::string xprop(unsigned long window, const std::string &property)
{
    std::string out;
    // "" stands for a failed run only. For a property that is not set, xprop succeeds and its "not
    // found" text is returned.
    if (run_command({"xprop", "-id", std::to_string(window), property}, &out, kXdoBoundMs) != 0)
        return "";
    return out;
}

}  // namespace harness
