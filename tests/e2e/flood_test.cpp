// The real tvmxc against a session proxy that floods one kind of message that the GUI is told of
// (a row per kind), once with no dialog open and once behind a waiting box. Every 100 ms the
// signals waiting for the GUI (the GUI hook's "signals" line), the growth of resident memory and
// the top-level windows are held to their bounds; afterwards a File-menu click must open its
// menu and the proxy's Quit must end the program.
#include "faultrun.h"
#include "wholeprogram.h"

#include "harness/lxpmpeer.h"
#include "harness/tmphome.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

using faultrun::Case;
using faultrun::Result;
using faultrun::Worker;
using harness::LxpmPeer;

namespace {

// The bounds and why:
// - signals: the client holds 256 signals or 4 MiB (engine_queue.h), and past that at most one
//   more of each kind; 1,000 and 16 MiB leave room for that and catch an unbounded backlog at
//   once (a flood puts thousands a second there);
// - memory: the sanitizer build's own overhead and its small quarantine stay well under 512 MB;
//   the backlog of a flood grows by gigabytes;
// - windows: the main window, one shared message box, the prompt, the chooser, a listing's
//   failure and the box of the row: 20 is far above them and far below a box per message;
// - the File menu's pop-up within 5 s (0.2-0.3 s while flooding on a quiet machine, over 2 s on a
//   loaded one), the end within 10 s of Quit; on fewer than four cores (those this run may
//   use, counted when it runs), with the other builds beside at the lowest priority, 10 s and
//   20 s (a GUI held by a flood or a box answers neither, however long it is given).
int runCores()
{
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    return sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
}
const long kMaxSignals = 1000, kMaxSignalBytes = 16L << 20, kMaxGrowthKb = 512L * 1024;
const size_t kMaxWindows = 20;
const bool kFewCores = runCores() < 4;
const int kPopupMs = kFewCores ? 10000 : 5000, kEndSeconds = kFewCores ? 20 : 10, kFloodSeconds = 4;

std::string hexOf(const std::string &b)
{
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (unsigned char c : b) {
        s += d[c >> 4];
        s += d[c & 15];
    }
    return s;
}

std::string le16(unsigned v)
{
    return std::string(1, (char)(v & 255)) + std::string(1, (char)(v >> 8));
}

struct Kind {
    const char *name;
    int opcode;
    std::string body;
    bool boxEnds;  // closing the row's box ends the session (so the File menu is not tried)
};

// ErrorMessage (47): flags (1: level 5, 0: level 3, else level 2), code, text.
std::string message(int flags, const std::string &text)
{
    return std::string(1, (char)flags) + std::string(1, 0) + text;
}

std::vector<Kind> kinds()
{
    std::string big(16000, 'm');
    // A startup prompt: kind, five flags (the server takes environment variables), one field.
    std::string prompt = std::string("\x01\x01\x00\x00\x00\x00", 6) + le16(5) + "Name:";
    std::string join = le16(3) + "bob" + "request";
    return {
        {"info level 2", 47, message(2, big), false},
        {"info level 3", 47, message(0, big), false},
        {"info level 5", 47, message(1, big), true},
        {"print files ready", 66, "", false},
        {"XDMCP hosts", 19, std::string("10.1.2.3 hostA\n", 15), false},
        {"prompts", 54, prompt, false},
        {"join confirmations", 110, join, false},
        {"token notices", 68, std::string(1, 4), false},
        {"resets", 18, "", false},
    };
}

std::string frontEnd()
{
    return "{\"op\":\"front_end\",\"key\":\"PK\"},";
}

long rssKb(pid_t pid)
{
    std::string st = harness::read_file("/proc/" + std::to_string(pid) + "/status");
    size_t p = st.find("VmRSS:");
    return p == std::string::npos ? 0L : atol(st.c_str() + p + 6);
}

// The hook's "signals" line: count, bytes, and the most of each since the start.
bool readSignals(const std::string &hook, long v[4])
{
    std::istringstream in(harness::read_file(hook));
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("signals\t", 0) == 0)
            return sscanf(line.c_str() + 8, "%ld\t%ld\t%ld\t%ld", &v[0], &v[1], &v[2], &v[3]) == 4;
    return false;
}

// One row: the first violation, or "".
std::string floodRow(Worker &w, const Kind &k, bool behindBox)
{
    Case c;
    c.trust(w);
    std::string quit = c.peers.file("quit");
    // A small message goes with a NoOp (69) of 4 kB: the socket's buffers then hold a few
    // thousand of them, not millions, and the row ends in seconds.
    std::string pad = k.body.size() < 4000 ? ",{\"opcode\":69,\"long\":true,\"body_hex\":\"" + hexOf(std::string(4000, 0)) + "\"}" : "";
    std::string hold = behindBox ? "{\"op\":\"send\",\"opcode\":47,\"body_hex\":\"" + hexOf(message(0, "hold")) + "\"}," : "";
    LxpmPeer proxy(c.peers, "proxy",
                   frontEnd() + "{\"op\":\"setup\",\"key\":\"SK\"},{\"op\":\"negotiate\",\"first\":\"continue\",\"second\":\"accept\"}," +
                       hold + "{\"op\":\"sleep\",\"seconds\":1},{\"op\":\"flood\",\"bytes\":4294967296,\"seconds\":" +
                       std::to_string(kFloodSeconds) + ",\"ping_every\":262144,\"answers_within\":30,\"frames\":[{\"opcode\":" +
                       std::to_string(k.opcode) + ",\"body_hex\":\"" + hexOf(k.body) + "\"}" + pad +
                       "]},{\"op\":\"pause\",\"file\":\"" + quit + "\",\"timeout\":60},{\"op\":\"send\",\"opcode\":50},"
                       "{\"op\":\"expect_close\",\"timeout\":30}",
                   w.pmHost(), 0, "session-proxy", true);
    LxpmPeer pm(c.peers, "pm",
                faultrun::pmLaunch(proxy.port(), "PK", "[\"SessionKey\",\"SK\"],[\"CustomTitle\",\"Flooded @u\"]", proxy.told()),
                w.pmHost(), 0, "conn-server", true);
    // A join confirmation's box, once closed, answers the connection server (20,39): it answers.
    std::string share = k.opcode == 110 ? "," + harness::step_expect(20, 39, "[\"string\",\"byte\"]") + "," +
                                              harness::step_reply(20, 39, 1)
                                        : "";
    LxpmPeer cm(c.peers, "cm", faultrun::cmLaunch(pm.address(), "tok", pm.told()) + share, w.cmHost());
    faultrun::Options o;
    o.timeout = 120;
    o.boxKeys = "shift";  // the boxes stay open: the row looks at them
    const char *asan = getenv("ASAN_OPTIONS");
    o.env.push_back(std::string("ASAN_OPTIONS=") + (asan && *asan ? std::string(asan) + ":" : "") +
                    "quarantine_size_mb=8:thread_local_quarantine_size_kb=256");
    std::string violation;
    std::mutex m;
    auto fail = [&](const std::string &measure, long value, long bound, double second) {
        std::lock_guard<std::mutex> l(m);
        if (violation.empty()) {
            char t[256];
            snprintf(t, sizeof t, "%s%s: %s %ld over its bound %ld at second %.1f", k.name,
                     behindBox ? " (behind a box)" : "", measure.c_str(), value, bound, second);
            violation = t;
        }
    };
    double popupSeconds = -1, endSeconds = -1;
    Result r = faultrun::run(w, c, {"-h", cm.address(), "-u", "alice", "-p", "pw", "-c", "desk.cfg"}, o, [&](pid_t pid) {
        auto flooding = [&] { return proxy.lines("\"event\": \"flood\"").empty() && kill(pid, 0) == 0; };
        for (int i = 0; i < 1500 && proxy.lines("flood_start").empty() && kill(pid, 0) == 0; i++)
            usleep(20 * 1000);
        long base = rssKb(pid);
        double start = e2e::monotonic_now();
        // Sampled until the flood has ended and the backlog it left has been taken (or for 5 s
        // more: what is left then is the answers' to show).
        double floodEnd = -1;
        for (int i = 0; i < 600 && kill(pid, 0) == 0; i++) {
            double at = e2e::monotonic_now() - start;
            long v[4] = {0, 0, 0, 0};
            bool have = readSignals(w.hook->path(), v);
            if (have && v[2] > kMaxSignals)
                fail("pending signals", v[2], kMaxSignals, at);
            if (have && v[3] > kMaxSignalBytes)
                fail("pending signal bytes", v[3], kMaxSignalBytes, at);
            long grown = rssKb(pid) - base;
            if (grown > kMaxGrowthKb)
                fail("resident growth (kB)", grown, kMaxGrowthKb, at);
            size_t windows = w.hook->read().windows.size();
            if (windows > kMaxWindows)
                fail("top-level windows", (long)windows, (long)kMaxWindows, at);
            {
                std::lock_guard<std::mutex> l(m);
                if (!violation.empty()) {
                    kill(pid, SIGKILL);
                    break;
                }
            }
            if (floodEnd < 0 && !flooding())
                floodEnd = at;
            if (floodEnd >= 0 && ((have && v[0] == 0) || at - floodEnd > 5))
                break;
            usleep(100 * 1000);
        }
        {
            std::lock_guard<std::mutex> l(m);
            if (!violation.empty())
                return;
        }
        // The row's windows go first, closed by the window manager as a user would (a box
        // keeps the input to itself); then the File menu. A box whose close ends the session
        // stays, and the menu is not tried behind it.
        unsigned long mainId = 0;
        {
            harness::HookWidget bar;
            if (w.hook->wait_widget("mnbMain", &bar, "", 3000))
                mainId = bar.window;
        }
        // A window that stays after its close (a modal one above it takes the input) is tried
        // again only once the others have been.
        std::set<unsigned long> stayed;
        for (int i = 0; i < 12 && mainId && !k.boxEnds; i++) {
            unsigned long other = 0, any = 0;
            for (const harness::HookWindow &hw : w.hook->read().windows)
                if (hw.id != mainId) {
                    any = hw.id;
                    if (!stayed.count(hw.id))
                        other = hw.id;
                }
            if (!any)
                break;
            if (!other) {
                stayed.clear();
                other = any;
            }
            // The window manager's close of that window (_NET_CLOSE_WINDOW), not a key: a key
            // goes where the focus is, and the session takes the focus back when the chooser
            // closes (a close of the session's window asks whether to end the session). The
            // chooser's close is its Passive, which leaves the session as it is.
            char id[32];
            snprintf(id, sizeof id, "0x%lx", other);
            harness::run_command({"timeout", "10", "env", "DISPLAY=" + w.x.display_name(), "wmctrl", "-i", "-c", id});
            if (!w.hook->wait_for([&](const harness::HookSnapshot &n) {
                    for (const harness::HookWindow &hw : n.windows)
                        if (hw.id == other)
                            return false;
                    return true;
                }, nullptr, 2000))
                stayed.insert(other);
        }
        harness::HookWidget file;
        if (k.boxEnds) {
            popupSeconds = 0;
        } else if (w.hook->wait_widget("mniFile", &file, "", 3000)) {
            double clicked = e2e::monotonic_now();
            w.click(file);
            if (w.hook->wait_for([](const harness::HookSnapshot &s) {
                    const harness::HookWidget *q = s.widget("itmQuit");
                    return q && q->visible;
                }, nullptr, kPopupMs))
                popupSeconds = e2e::monotonic_now() - clicked;
            w.xdo({"key", "Escape"});
        }
        if (popupSeconds < 0) {
            kill(pid, SIGKILL);  // the row has failed: its time limit is not waited out
            return;
        }
        double told = e2e::monotonic_now();
        harness::write_file(quit, "");
        auto ended = [&] {
            siginfo_t si;
            si.si_pid = 0;
            return waitid(P_PID, pid, &si, WEXITED | WNOHANG | WNOWAIT) == 0 && si.si_pid == pid;
        };
        for (int i = 0; i < kEndSeconds * 50 && !ended(); i++)
            usleep(20 * 1000);
        if (ended())
            endSeconds = e2e::monotonic_now() - told;
        else
            kill(pid, SIGKILL);
    });
    cm.finish();
    pm.finish();
    proxy.finish();
    if (!violation.empty())
        return violation;
    std::string row = std::string(k.name) + (behindBox ? " (behind a box)" : "");
    if (popupSeconds < 0)
        return row + ": the File menu's pop-up did not map within " + std::to_string(kPopupMs) + " ms\n" + r.shown;
    if (endSeconds < 0)
        return row + ": Quit did not end the program within " + std::to_string(kEndSeconds) + " s\n" + r.shown;
    if (r.status != 0)
        return row + ": exit status " + std::to_string(r.status) + "\n" + r.err;
    std::string san = faultrun::sanitizerReport(r.err);
    if (!san.empty())
        return row + ": " + san;
    printf("%s: pop-up %.2f s, end %.2f s\n", row.c_str(), popupSeconds, endSeconds);
    fflush(stdout);
    return "";
}

void floodTable(bool behindBox)
{
    auto workers = faultrun::startWorkers(2);
    ASSERT_FALSE(workers.empty());
    std::vector<Kind> table = kinds();
    std::vector<std::string> found(table.size());
    std::atomic<size_t> next{0};
    std::vector<std::thread> threads;
    for (auto &w : workers)
        threads.emplace_back([&, wp = w.get()] {
            // TVMXC_FLOOD_ROW names one row to run alone (when looking into it).
            const char *only = getenv("TVMXC_FLOOD_ROW");
            for (size_t i; (i = next++) < table.size();)
                if (!only || !*only || table[i].name == std::string(only)) {
                    double t0 = e2e::monotonic_now();
                    found[i] = floodRow(*wp, table[i], behindBox);
                    printf("row \"%s\"%s: %.1f s\n", table[i].name, behindBox ? " behind a box" : "",
                           e2e::monotonic_now() - t0);
                    fflush(stdout);
                }
        });
    for (auto &t : threads)
        t.join();
    for (const std::string &f : found)
        EXPECT_EQ(f, "");
}

TEST(Flood, EveryKindWithNoDialogOpen)
{
    floodTable(false);
}

TEST(Flood, EveryKindBehindAWaitingBox)
{
    floodTable(true);
}

}  // namespace
