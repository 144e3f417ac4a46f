// GUI tests: openbox as the window manager of the private X server, the GUI's test hook
// (TVMXC_GUI_HOOK: windows and registered widgets as the program shows them), and xdotool.
#pragma once

#include "harness/xserver.h"

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace harness {

// openbox on the server's display, ready once the root carries _NET_SUPPORTING_WM_CHECK and
// it has framed a window of ours; stopped by its pid.
class WindowManager {
public:
    WindowManager() = default;
    ~WindowManager() { stop(); }
    WindowManager(const WindowManager &) = delete;
    WindowManager &operator=(const WindowManager &) = delete;
    bool start(const XServer &x, int timeout_ms = 30000);  // generous: a loaded machine starts it slowly
    void stop();
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

struct HookWindow {
    unsigned long id = 0;
    std::string title;
};

struct HookWidget {
    unsigned long window = 0;
    std::string name;
    int x = 0, y = 0, w = 0, h = 0;
    bool visible = false, sensitive = false, active = false, focused = false, is_default = false;
    std::string stock, text;
};

struct HookSnapshot {
    std::vector<HookWindow> windows;
    std::vector<HookWidget> widgets;
    // The screen-fit violations the GUI has seen since it started, each naming the window,
    // its rectangle and the screen.
    std::vector<std::string> violations;
    // The first match; window 0 means any window.
    const HookWidget *widget(const std::string &name, unsigned long window = 0) const;
    const HookWindow *window(const std::string &title) const;
};

// A stretch the GUI thread spent outside its main loop (the watchdog's, utils/testwatch.h): its
// start (monotonic seconds), length, the part of it spent in network waits and what it waited on.
struct HookStretch {
    double start = 0;
    int ms = 0, network_ms = 0, waits = 0;
    bool ongoing = false;  // still going on when read
    std::string what;
};

// Sets TVMXC_GUI_HOOK to a fresh file for the GUI started after it (in this process or a child).
// Every read fails the running test once for each screen-fit violation it sees first, and for
// each stretch that waited on the network longer than its bound, 500 ms unless fail_network_waits
// says (ended ones at once; one still going on when the hook goes, then).
class GuiHook {
public:
    GuiHook();
    ~GuiHook();
    GuiHook(const GuiHook &) = delete;
    GuiHook &operator=(const GuiHook &) = delete;
    const std::string &path() const { return path_; }
    HookSnapshot read() const;
    // Polls the hook until pred holds (true) or the time runs out (false).
    bool wait_for(const std::function<bool(const HookSnapshot &)> &pred, HookSnapshot *out = nullptr,
                  int timeout_ms = 10000) const;
    // A visible widget of that name; in a window whose title is given, when it is.
    bool wait_widget(const std::string &name, HookWidget *out = nullptr, const std::string &title = "",
                     int timeout_ms = 10000) const;
    // The same, in the window of that X id.
    bool wait_placed(unsigned long window, const std::string &name, HookWidget *out = nullptr,
                     int timeout_ms = 10000) const;
    // Clicks the widget until its window is gone (a loaded machine may lose a click; a slow
    // close is not taken for one, lest the next window get the click).
    bool press(const std::string &name, int tries = 3) const;
    // No shown window carries the widget any more.
    bool wait_gone(const std::string &name, int timeout_ms = 10000) const;
    // The stretches of 250 ms or more so far, in order.
    std::vector<HookStretch> stretches() const;
    // From now on a stretch with more than bound_ms of network waits fails the running test (0: none).
    void fail_network_waits(int bound_ms) { network_bound_ms_ = bound_ms; }
    // The stretches as lines "ms (network ms in n waits) what", for a test's message.
    std::string stretch_text() const;

private:
    void checkStretches(bool atEnd) const;
    std::string dir_, path_;
    int network_bound_ms_ = 0;
    struct Reported;
    Reported *reported_;
};

// Walks a notebook's tabs in the window with Ctrl+Page Down until the page of the widget
// ("page/name") shows, each key once the page before it has changed; the widget as it shows.
bool show_page(const GuiHook &hook, unsigned long window, const std::string &name, HookWidget *out);
// xdotool with the arguments; its exit status (-1 when it ran 30 s and was killed).
int xdo(const std::vector<std::string> &args);
// Moves the pointer to x, y and waits until it is there. xdotool's own wait (--sync) waits for a
// move away from where the pointer was, 15 s when it is already there: from there it goes one
// pixel aside first, so that the window under it sees the pointer arrive.
bool move_pointer(int x, int y);
// Activates the widget's window, then clicks the middle of the widget.
bool click_widget(const HookWidget &w);
// Activates the window, then types the keys (xdotool key syntax, e.g. "alt+F4", "Return").
bool key_in(unsigned long window, const std::string &keys);
// Activates the window, then types the text.
bool type_in(unsigned long window, const std::string &text);
// xprop's line for one property of a window ("" when it fails).
std::string xprop(unsigned long window, const std::string &property);

}  // namespace harness
