// The demo of scripts/run: the simulated servers' demo mode and the real program against them
// show the demo session, named as the demo names it, paint again what a local window covered
// and what a larger window uncovers, and every way the demo's texts give to end it (the
// session window's close, Ctrl+C, the main window's close, the program's end) ends the
// servers with success and leaves no process.
#include "faultrun.h"

#include "harness/pixels.h"
#include "wholeprogram.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <sstream>

namespace {

const int kPhotoW = 320, kPhotoH = 200;

// The photo's pixel as the demo codes it.
uint32_t photoPixel(int x, int y)
{
    return (uint32_t)(x * 255 / kPhotoW) << 16 | (uint32_t)(y * 255 / kPhotoH) << 8 |
           (uint32_t)(255 - (x + y) * 255 / (kPhotoW + kPhotoH));
}

// Pixels of the photo shown otherwise than coded (its first pixel found on the screen);
// -1 when it is not shown at all.
int photoWrong(const faultrun::Worker &w)
{
    harness::Pixels px;
    if (!harness::read_pixels(0, 0, 0, 1024, 768, &px, w.x.display_name()))
        return -1;
    for (int y = 0; y + kPhotoH <= px.height; y++)
        for (int x = 0; x + kPhotoW <= px.width; x++) {
            if ((px.at(x, y) & 0xFFFFFF) != photoPixel(0, 0) || (px.at(x + 1, y) & 0xFFFFFF) != photoPixel(1, 0))
                continue;
            int wrong = 0;
            for (int j = 0; j < kPhotoH; j++)
                for (int i = 0; i < kPhotoW; i++)
                    wrong += (px.at(x + i, y + j) & 0xFFFFFF) != photoPixel(i, j);
            return wrong;
        }
    return -1;
}

bool waitPhoto(const faultrun::Worker &w, int seconds = 20)
{
    for (int i = 0; i < seconds * 5; i++) {
        if (photoWrong(w) == 0)
            return true;
        usleep(200 * 1000);
    }
    return false;
}

std::string output(const faultrun::Worker &w, std::vector<std::string> argv)
{
    std::string out;
    argv.insert(argv.begin(), {"timeout", "10", "env", "DISPLAY=" + w.x.display_name()});
    harness::run_command(argv, &out);
    return out;
}

// The window manager's largest client that is not one of the program's GTK windows: the
// session window.
unsigned long sessionWindow(const faultrun::Worker &w)
{
    std::string list = output(w, {"xprop", "-root", "_NET_CLIENT_LIST"});
    harness::HookSnapshot gtk = w.hook->read();
    unsigned long best = 0;
    long bestArea = 0;
    for (size_t at = list.find("0x"); at != std::string::npos; at = list.find("0x", at + 2)) {
        unsigned long id = strtoul(list.c_str() + at, NULL, 16);
        if (std::any_of(gtk.windows.begin(), gtk.windows.end(), [&](const harness::HookWindow &h) { return h.id == id; }))
            continue;
        std::string g = output(w, {"xdotool", "getwindowgeometry", std::to_string(id)});
        size_t p = g.find("Geometry: ");
        int gw = 0, gh = 0;
        if (p == std::string::npos || sscanf(g.c_str() + p, "Geometry: %dx%d", &gw, &gh) != 2)
            continue;
        if ((long)gw * gh > bestArea)
            best = id, bestArea = (long)gw * gh;
    }
    return best;
}

enum End { END_TERM, END_SESSION_CLOSE, END_CTRL_C, END_MAIN_CLOSE };

struct Row {
    const char *name;
    End end;
};

}  // namespace

TEST(Demo, ShowsItsSessionUntilTheProgramEnds)
{
    auto workers = faultrun::startWorkers(1);
    ASSERT_FALSE(workers.empty());
    faultrun::Worker &w = *workers[0];
    const Row rows[] = {{"the program's end", END_TERM},
                        {"the session window closed", END_SESSION_CLOSE},
                        {"Ctrl+C", END_CTRL_C},
                        {"the main window closed", END_MAIN_CLOSE}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        faultrun::Case c;
        ASSERT_TRUE(c.trust(w));
        const std::string &certs = harness::test_cert_dir();
        std::string cmd = "exec " + harness::peer_python() + " " TVMXC_SOURCE_DIR "/tests/peer/run.py demo --cert " + certs +
                          "/c.pem --key " + certs + "/k.pem --host " + w.cmHost() + " 2>" + c.peers.file("demo.err");
        FILE *demo = popen(cmd.c_str(), "r");
        ASSERT_NE(demo, nullptr);
        char cm[64] = "";
        ASSERT_EQ(fscanf(demo, "CM %63s", cm), 1);
        bool shown = false, covered = false, repainted = false, resized = false, ended = false;
        std::string title;
        faultrun::Options opts;
        opts.timeout = 40;
        if (row.end == END_MAIN_CLOSE)
            opts.boxKeys = "alt+o";  // OK to the question whether to end the session
        faultrun::Result r = faultrun::run(
            w, c, {"-h", cm, "-u", "demo", "-p", "demo", "-c", "Demo desktop"}, opts, [&](pid_t pid) {
                shown = waitPhoto(w);
                unsigned long session = shown ? sessionWindow(w) : 0;
                if (shown && row.end == END_TERM) {
                    // A local window covers the whole screen and goes: what it covered must be
                    // painted again by the session.
                    covered =
                        harness::run_command({"xrefresh", "-display", w.x.display_name(), "-black"}) == 0;
                    repainted = covered && waitPhoto(w);
                }
                if (shown && row.end == END_SESSION_CLOSE && session) {
                    title = output(w, {"xprop", "-id", std::to_string(session), "WM_NAME", "_NET_WM_NAME"});
                    // Smaller, then larger by the window manager: the uncovered parts are the
                    // session's to paint again.
                    resized = w.xdo({"windowsize", "--sync", std::to_string(session), "600", "300"}) == 0;
                    usleep(500 * 1000);
                    resized = resized && w.xdo({"windowsize", "--sync", std::to_string(session), "1000", "740"}) == 0;
                    repainted = resized && waitPhoto(w);
                }
                if (shown) {
                    switch (row.end) {
                    case END_TERM: kill(pid, SIGTERM); break;
                    case END_SESSION_CLOSE: ended = session && w.keyIn(session, "alt+F4"); break;
                    case END_CTRL_C: ended = kill(pid, SIGINT) == 0; break;
                    case END_MAIN_CLOSE: {
                        harness::HookSnapshot s = w.hook->read();
                        ended = !s.windows.empty() && w.keyIn(s.windows[0].id, "alt+F4");
                        break;
                    }
                    }
                }
                // Nothing else ends it: the run's own time limit would.
            });
        int st = pclose(demo);
        std::string peers = harness::read_file(c.peers.file("demo.err"));
        EXPECT_TRUE(shown) << r.err << peers;
        if (row.end == END_TERM) {
            EXPECT_TRUE(covered);
            EXPECT_TRUE(repainted) << r.err << peers;
        } else {
            EXPECT_TRUE(ended);
            EXPECT_EQ(r.status, row.end == END_CTRL_C ? r.status : 0) << r.err << "boxes: " << r.boxes;
        }
        if (row.end == END_SESSION_CLOSE) {
            EXPECT_TRUE(resized);
            EXPECT_TRUE(repainted) << "photo pixels wrong after the resize: " << photoWrong(w);
            // Both names, each line "NAME(TYPE) = "tvmxc demo session"".
            std::istringstream lines(title);
            int named = 0;
            for (std::string l; std::getline(lines, l);)
                named += (l.rfind("WM_NAME(", 0) == 0 || l.rfind("_NET_WM_NAME(", 0) == 0) &&
                         l.size() > 23 && l.find(" = \"tvmxc demo session\"") == l.size() - 23;
            EXPECT_EQ(2, named) << title;
        }
        EXPECT_LT(r.seconds, 35) << "the run ended by its time limit";
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << peers;
        EXPECT_TRUE(faultrun::processesWithHome(c.home.path()).empty());
        std::string left = output(w, {"find", c.tmp.path(), "-mindepth", "1", "!", "-name", "stdout", "!", "-name", "stderr"});
        EXPECT_EQ(left, "") << "temporary files left";
    }
}

namespace {

// A menu item of the main window reached from the keyboard: its menu's mnemonic, then the
// keys inside the menu (a submenu's letter first).
struct MenuItem {
    const char *name;
    const char *menu;
    std::vector<std::string> keys;
    const char *submenu;  // the item of the menu that opens it, or NULL
    bool browser;         // it opens a page in the browser, not a window
};

// Every item of the main window's menus that opens something; the session's end (Exit,
// Suspend) and the check items (which open nothing) are left out.
const MenuItem kMenuItems[] = {
    {"itmClientLog", "alt+f", {"l", "c"}, "mniLog", true},
    {"itmProxyLog", "alt+f", {"l", "p"}, "mniLog", false},
    {"itmProxyFiles", "alt+f", {"p"}, NULL, false},
    {"itmServerFiles", "alt+f", {"s"}, NULL, false},
    {"itmShareEdit", "alt+i", {"h", "l"}, "mniShare", false},
    {"itmXdeskset", "alt+t", {"x"}, NULL, false},
    {"itmXrunspec", "alt+t", {"m"}, NULL, false},
    {"itmNewXApp", "alt+t", {"n"}, NULL, false},
    {"itmTraceComment", "alt+t", {"c"}, NULL, false},
    {"itmXReset", "alt+t", {"r"}, NULL, false},
    {"itmAbout", "alt+h", {"a"}, NULL, false},
};

std::set<unsigned long> windowIds(const harness::HookSnapshot &s)
{
    std::set<unsigned long> ids;
    for (const harness::HookWindow &h : s.windows)
        ids.insert(h.id);
    return ids;
}

}  // namespace

// The demo answers what its menus offer: every sensitive item opens its window within 5 s from
// the keyboard, the window answers its close within 2 s, and the managers keep their link
// (the demo's servers end with success and no lost-connection box shows).
TEST(Demo, EveryMenuItemOpensAndCloses)
{
    auto workers = faultrun::startWorkers(1);
    ASSERT_FALSE(workers.empty());
    faultrun::Worker &w = *workers[0];
    faultrun::Case c;
    ASSERT_TRUE(c.trust(w));
    const std::string &certs = harness::test_cert_dir();
    std::string cmd = "exec " + harness::peer_python() + " " TVMXC_SOURCE_DIR "/tests/peer/run.py demo --cert " + certs +
                      "/c.pem --key " + certs + "/k.pem --host " + w.cmHost() + " 2>" + c.peers.file("demo.err");
    FILE *demo = popen(cmd.c_str(), "r");
    ASSERT_NE(demo, nullptr);
    char cm[64] = "";
    ASSERT_EQ(fscanf(demo, "CM %63s", cm), 1);
    std::vector<std::string> faults, opened;
    faultrun::Options opts;
    opts.timeout = 120;
    opts.boxKeys = "Escape";
    // The logs go to a browser that only logs their pages.
    harness::TempDir bin;
    std::string pages = bin.file("pages");
    harness::write_file(bin.file("firefox"), "#!/bin/sh\necho \"$@\" >>" + pages + "\n");
    chmod(bin.file("firefox").c_str(), 0755);
    const char *path = getenv("PATH");
    opts.env.push_back("PATH=" + bin.path() + ":" + (path ? path : "/usr/bin:/bin"));
    faultrun::Result r = faultrun::run(
        w, c, {"-h", cm, "-u", "demo", "-p", "demo", "-c", "Demo desktop"}, opts, [&](pid_t pid) {
            double t0 = e2e::monotonic_now();
            if (!waitPhoto(w)) {
                faults.push_back("the demo session never showed");
                kill(pid, SIGTERM);
                return;
            }
            harness::HookWidget mainWnd;
            if (!w.hook->wait_widget("mnbMain", &mainWnd, "", 5000)) {
                faults.push_back("no main window");
                kill(pid, SIGTERM);
                return;
            }
            const unsigned long main = mainWnd.window;
            // TVMXC_MENU_ITEM names one item to try alone (when looking into it).
            const char *only = getenv("TVMXC_MENU_ITEM");
            for (const MenuItem &it : kMenuItems) {
                if (only && *only && std::string(only) != it.name)
                    continue;
                std::set<unsigned long> before = windowIds(w.hook->read());
                harness::HookWidget item;
                double t1 = e2e::monotonic_now();
                w.keyIn(main, it.menu);
                if (it.submenu) {
                    harness::HookWidget sub;
                    if (!w.hook->wait_widget(it.submenu, &sub, "", 2000)) {
                        faults.push_back(std::string(it.name) + ": its menu did not open within 2 s");
                        w.xdo({"key", "Escape"});
                        continue;
                    }
                    if (!sub.sensitive) {
                        w.xdo({"key", "Escape"});
                        w.hook->wait_for([&](const harness::HookSnapshot &s) {
                            const harness::HookWidget *x = s.widget(it.submenu);
                            return !x || !x->visible;
                        }, nullptr, 2000);
                        continue;
                    }
                }
                for (size_t k = 0; k + 1 < it.keys.size(); k++)
                    w.xdo({"key", it.keys[k]});
                if (!w.hook->wait_widget(it.name, &item, "", 2000)) {
                    faults.push_back(std::string(it.name) + ": its menu did not open within 2 s");
                    w.xdo({"key", "Escape", "Escape"});
                    continue;
                }
                if (!item.sensitive) {
                    w.xdo({"key", "Escape", "Escape"});
                    w.hook->wait_for([&](const harness::HookSnapshot &s) {
                        const harness::HookWidget *x = s.widget(it.name);
                        return !x || !x->visible;
                    }, nullptr, 2000);
                    continue;
                }
                // The open menus are windows too (without a title): they are not what opens.
                before = windowIds(w.hook->read());
                std::string paged = harness::read_file(pages);
                w.xdo({"key", it.keys.back()});
                if (it.browser) {
                    bool shownPage = false;
                    for (int i = 0; i < 50 && !shownPage; i++) {
                        shownPage = harness::read_file(pages).size() > paged.size();
                        if (!shownPage)
                            usleep(100 * 1000);
                    }
                    if (!shownPage) {
                        faults.push_back(std::string(it.name) + ": no page in the browser within 5 s");
                        kill(pid, SIGTERM);
                        return;
                    }
                    opened.push_back(it.name);
                    printf("%s: a page\n", it.name);
                    continue;
                }
                unsigned long shown = 0;
                std::string title;
                w.hook->wait_for([&](const harness::HookSnapshot &s) {
                    for (const harness::HookWindow &h : s.windows)
                        if (!before.count(h.id) && !h.title.empty())
                            shown = h.id, title = h.title;
                    return shown != 0;
                }, nullptr, 5000);
                if (!shown) {
                    faults.push_back(std::string(it.name) + ": no window within 5 s (the GUI froze)");
                    kill(pid, SIGTERM);
                    return;
                }
                opened.push_back(it.name);
                std::string names;
                for (const harness::HookWidget &x : w.hook->read().widgets)
                    if (x.window == shown && x.visible && names.size() < 120)
                        names += " " + x.name + (x.text.empty() ? "" : "=\"" + x.text.substr(0, 40) + "\"");
                printf("%s: \"%s\" in %.2f s:%s\n", it.name, title.c_str(), e2e::monotonic_now() - t1, names.c_str());
                fflush(stdout);
                // Closed by the window manager, as a user would; each window that opens from it
                // (a question) is closed the same way.
                for (int round = 0; round < 4; round++) {
                    std::set<unsigned long> extra;
                    for (const harness::HookWindow &h : w.hook->read().windows)
                        if (!before.count(h.id) && !h.title.empty())
                            extra.insert(h.id);
                    if (extra.empty())
                        break;
                    unsigned long top = *extra.rbegin();
                    w.keyIn(top, "alt+F4");
                    if (!w.hook->wait_for([&](const harness::HookSnapshot &s) { return !windowIds(s).count(top); },
                                          nullptr, 2000)) {
                        faults.push_back(std::string(it.name) + ": its window did not answer its close within 2 s");
                        kill(pid, SIGTERM);
                        return;
                    }
                }
            }
            printf("menus done at %.1f s\n", e2e::monotonic_now() - t0);
            kill(pid, SIGTERM);
        });
    printf("program ended after %.1f s\n", r.seconds);
    std::string said;
    for (int ch; (ch = fgetc(demo)) != EOF;)
        said += (char)ch;
    int st = pclose(demo);
    std::string peers = said + harness::read_file(c.peers.file("demo.err"));
    std::string all;
    for (const std::string &f : faults)
        all += f + "\n";
    EXPECT_EQ(all, "") << r.shown << peers;
    EXPECT_EQ(r.boxes.find("lost"), std::string::npos) << r.boxes;
    printf("opened: %zu items\n", opened.size());
    if (!getenv("TVMXC_MENU_ITEM") || !*getenv("TVMXC_MENU_ITEM")) {
        EXPECT_GE(opened.size(), 6u);
    }
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << peers;
    EXPECT_TRUE(faultrun::processesWithHome(c.home.path()).empty());
}
