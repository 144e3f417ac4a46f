// The real tvmxc over a real link: the link relay (tests/harness/relay.h) in front of every hop
// the client is told of (the connection server, the proxy manager and its download stream, the
// session proxy), at a round trip of 0, 200 and 600 ms, at 256 kbit/s, and with the hop of a
// step stalled while the step runs. The GUI's watchdog (utils/testwatch.h) fails a row whose GUI
// thread waited on the network longer than the row's bound in one stretch away from its main
// loop; every longer stretch is printed with what it waited on. Rows run side by side on the
// workers of tests/e2e/faultrun.h.
#include "e2e/faultrun.h"
#include "e2e/wholeprogram.h"
#include "harness/gui.h"
#include "harness/lxpmpeer.h"
#include "harness/relay.h"
#include "harness/tmphome.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using faultrun::Worker;
using harness::LinkSettings;
using harness::LxpmPeer;

namespace {

// The routes of a session, in the order they are made.
enum { kProxyRoute = 1, kPmRoute = 2, kCmRoute = 3 };

// What a row's session runs: the session proxy's steps after the negotiation, the proxy
// manager's configuration pairs and its steps after the launch, the environment of the run.
struct Session {
    std::string proxySteps, pairs = "[\"SessionKey\",\"SK\"]", pmSteps, cmSteps;
    std::vector<std::string> env;
    std::string settings;  // the user's ".settings", when given
};

// One row's run: the peers behind the relay and the program on a worker.
struct Run {
    const Worker &w;
    faultrun::Case c;
    harness::Relay relay{c.peers};
    std::unique_ptr<LxpmPeer> proxy, pm, cm;
    std::string go;       // touched to let the proxy end the session (its Quit)
    std::string cmAddress;

    explicit Run(const Worker &worker) : w(worker) { go = c.tmp.file("go"); }

    // The three peers with a route in front of each, the client told only the routes' ports.
    bool start(const Session &s)
    {
        if (!c.trust(w) || !relay.running())
            return false;
        proxy.reset(new LxpmPeer(c.peers, "proxy",
                                 "{\"op\":\"front_end\",\"key\":\"PK\"},{\"op\":\"setup\",\"key\":\"SK\"},"
                                 "{\"op\":\"negotiate\",\"first\":\"continue\",\"second\":\"accept\"}," +
                                     s.proxySteps,
                                 w.pmHost(), 0, "session-proxy", true));
        int proxyFront = relay.front(w.pmHost(), proxy->port());
        pm.reset(new LxpmPeer(c.peers, "pm", faultrun::pmLaunch(proxyFront, "PK", s.pairs, proxy->told()) + s.pmSteps,
                              w.pmHost(), 0, "conn-server", true));
        int pmFront = relay.front(w.pmHost(), pm->port());
        cm.reset(new LxpmPeer(c.peers, "cm",
                              faultrun::cmLaunch(w.pmHost() + ":" + std::to_string(pmFront), "tok", pm->told()) +
                                  s.cmSteps,
                              w.cmHost()));
        int cmFront = relay.front(w.cmHost(), cm->port());
        cmAddress = w.cmHost() + ":" + std::to_string(cmFront);
        return proxyFront && pmFront && cmFront;
    }
    // Waits for the proxy's log line holding the text (false after seconds).
    bool proxySaw(const std::string &text, int seconds)
    {
        for (int i = 0; i < seconds * 20; i++) {
            if (!proxy->lines(text).empty())
                return true;
            usleep(50 * 1000);
        }
        return false;
    }
};

// The stretches that started at or after from (monotonic seconds) and waited on the network
// longer than bound_ms, one a line ("" when none).
std::string networkStretches(const std::vector<harness::HookStretch> &all, double from, int bound_ms)
{
    std::string out;
    for (const harness::HookStretch &s : all)
        if (s.start + s.ms / 1000.0 >= from && s.network_ms > bound_ms)
            out += std::to_string(s.ms) + " ms, " + std::to_string(s.network_ms) + " ms on the network in " +
                   std::to_string(s.waits) + " waits" + (s.ongoing ? " (going on)" : "") + ": " + s.what + "\n";
    return out;
}

std::string allStretches(const std::vector<harness::HookStretch> &all)
{
    std::string out;
    for (const harness::HookStretch &s : all)
        out += "  " + std::to_string(s.ms) + " ms (network " + std::to_string(s.network_ms) + ")" +
               (s.ongoing ? " going on" : "") + ": " + s.what + "\n";
    return out;
}

// The proxy keeps the session busy for seconds (a CalibrationEnd each second, which asks no
// answer), so that a short ConnectionTimeout finds it active.
std::string busyFor(int seconds)
{
    std::string s;
    for (int i = 0; i < seconds; i++)
        s += "{\"op\":\"send\",\"opcode\":41},{\"op\":\"sleep\",\"seconds\":1},";
    return s;
}


struct Row {
    const char *name;
    LinkSettings link;  // set on every route before the run
    // The row's session and its drive while the program runs; what the drive found wrong
    // goes to *fault. phase: from when the row's bound counts (monotonic seconds).
    std::function<Session(Run &)> session;
    std::function<void(Run &, std::string *fault, double *phase)> drive;
    int bound_ms = 500;
    int timeout = 90;
};

struct Outcome {
    std::string faults, stretches, over, boxes, err;
    int status = -1;
    double seconds = 0;
};

Outcome runRow(const Worker &w, const Row &row)
{
    Run run(w);
    Outcome o;
    Session s = row.session(run);
    if (!run.start(s)) {
        o.faults = "the peers or the relay did not start";
        return o;
    }
    if (!s.settings.empty() && (harness::run_command({"mkdir", "-p", e2e::versionDir(run.c.home.path())}) != 0 ||
                                !harness::write_file(e2e::versionDir(run.c.home.path()) + "/.settings", s.settings))) {
        o.faults = "no settings file";
        return o;
    }
    run.relay.set(0, row.link);
    faultrun::Options opt;
    opt.timeout = row.timeout;
    opt.env = s.env;
    double phase = 0;
    faultrun::Result r =
        faultrun::run(w, run.c, {"-h", run.cmAddress, "-u", "alice", "-p", "pw", "-c", "desk.cfg"}, opt,
                      [&](pid_t) {
                          row.drive(run, &o.faults, &phase);
                          harness::write_file(run.go, "go");
                      });
    harness::write_file(run.go, "go");
    // every end closed at once: a stalled or half-open hop holds no peer past its row
    run.relay.set(0, LinkSettings::of("cut"));
    std::vector<harness::HookStretch> st = w.hook->stretches();
    o.stretches = allStretches(st);
    o.over = networkStretches(st, phase, row.bound_ms);
    o.boxes = r.boxes;
    o.status = r.status;
    o.err = r.err;
    o.seconds = r.seconds;
    run.cm->finish();
    run.pm->finish();
    run.proxy->finish();
    return o;
}

int workerCount()
{
    const char *e = getenv("TVMXC_E2E_WORKERS");
    cpu_set_t cpus;
    int cores = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 4;
    int n = e ? atoi(e) : std::min(4, cores);
    return n < 1 ? 1 : n;
}

// Runs the rows on the workers, as many at once as there are workers (TVMXC_WAN_ROWS: only
// the rows whose names hold that text).
void runRows(std::vector<Row> rows)
{
    if (const char *only = getenv("TVMXC_WAN_ROWS"))
        for (size_t i = rows.size(); i-- > 0;)
            if (std::string(rows[i].name).find(only) == std::string::npos)
                rows.erase(rows.begin() + i);
    auto workers = faultrun::startWorkers(workerCount());
    ASSERT_FALSE(workers.empty());
    std::vector<Outcome> out(rows.size());
    std::atomic<size_t> next{0};
    std::vector<std::thread> threads;
    for (auto &w : workers)
        threads.emplace_back([&, wp = w.get()] {
            for (size_t i; (i = next++) < rows.size();)
                out[i] = runRow(*wp, rows[i]);
        });
    for (auto &t : threads)
        t.join();
    for (size_t i = 0; i < rows.size(); i++) {
        SCOPED_TRACE(rows[i].name);
        const Outcome &o = out[i];
        printf("[%s] %.1f s, status %d, boxes \"%s\"\n%s", rows[i].name, o.seconds, o.status, o.boxes.c_str(),
               o.stretches.c_str());
        EXPECT_EQ(o.faults, "") << o.err;
        EXPECT_EQ(o.over, "") << "the GUI thread waited on the network over " << rows[i].bound_ms
                              << " ms in one stretch";
        EXPECT_EQ(faultrun::sanitizerReport(o.err), "");
    }
}

// ---- the sessions and drives of the rows ----

// Login and launch; the session quits at once.
Session launchSession(Run &r)
{
    Session s;
    s.proxySteps = "{\"op\":\"send\",\"opcode\":50},{\"op\":\"expect_close\",\"timeout\":30}";
    (void)r;
    return s;
}

void launchDrive(Run &r, std::string *fault, double *phase)
{
    *phase = 0;
    if (!r.proxySaw("\"op\": \"negotiate\", \"event\": \"step_done\"", 60))
        *fault += "the session did not start; ";
}

// The keep-alive: the managers pinged every second (ConnectionTimeout 2) for a few seconds
// once the session is up, the link made slow or a manager's hop stalled from then on.
Session keepAliveSession(Run &r)
{
    Session s;
    s.pairs = "[\"SessionKey\",\"SK\"],[\"ConnectionTimeout\",\"2\"]";
    std::string pings;
    for (int i = 0; i < 40; i++)
        pings += "," + harness::step_expect(16, 1) + "," + harness::step_reply(16, 1, 1);
    s.pmSteps = pings;
    s.cmSteps = pings;
    s.proxySteps = busyFor(10) +
                   "{\"op\":\"send\",\"opcode\":50},{\"op\":\"expect_close\",\"timeout\":30}";
    (void)r;
    return s;
}

std::function<void(Run &, std::string *, double *)> keepAliveDrive(int route, LinkSettings then)
{
    return [route, then](Run &r, std::string *fault, double *phase) {
        if (!r.proxySaw("\"op\": \"negotiate\", \"event\": \"step_done\"", 60)) {
            *fault += "the session did not start; ";
            return;
        }
        // the first ping of each manager answered on the quick link
        for (int i = 0; i < 100 && (r.pm->lines("\"cat\": 16").empty() || r.cm->lines("\"cat\": 16").empty()); i++)
            usleep(50 * 1000);
        *phase = e2e::monotonic_now();
        r.relay.set(route, then);
    };
}

// A session that stays until the test touches go, its managers answering from their state
// (the user files, the proxy's files with their download stream, the spool), the keep-alive
// and the idle cut put beyond the row (ConnectionTimeout 120).
Session servedSession(Run &r)
{
    Session s;
    s.pairs = "[\"SessionKey\",\"SK\"],[\"ConnectionTimeout\",\"120\"],[\"EnableSuspendResume\",\"1\"],"
              "[\"SuspendResumeAllowed\",\"1\"],[\"SharingAllowed\",\"1\"],[\"PromptWhenDone\",\"0\"],"
              "[\"ShowPrintingProgress\",\"0\"]";
    // the suspend goes without its description question
    s.settings = "[SUSPENDDLG]\nDoNotShowSessionDescriptionDlg=1\n";
    s.proxySteps = "{\"op\":\"pause\",\"mark\":\"up\",\"file\":\"" + r.go +
                   "\",\"timeout\":120},{\"op\":\"send\",\"opcode\":50},{\"op\":\"expect_close\",\"timeout\":30}";
    s.pmSteps = ",{\"op\":\"serve\",\"until_close\":true,\"timeout\":150,\"state\":{\"login\":\"alice\","
                "\"stream\":true,\"proxy_files\":{\"twebhost.log\":{\"kind\":\"l\",\"size\":200000,\"fill\":\"x\"},"
                "\"core.1\":{\"kind\":\"p\",\"body\":\"c\"}}}}";
    s.cmSteps = ",{\"op\":\"serve\",\"until_close\":true,\"timeout\":150,\"state\":{\"login\":\"alice\","
                "\"files\":{\"alice,p,desk.cfg\":\"[Desktop]\\nTitle=desk\\n\",\"alice,r,x.xrs\":\"[Run]\\n\"}}}";
    return s;
}

// Walks the menu path (a bar item, submenu items, the item) with the pointer and clicks its
// last item; false when a step did not show.
bool openMenu(const Worker &w, const std::vector<std::string> &path)
{
    for (int attempt = 0; attempt < 3; attempt++) {
        harness::HookWidget bar;
        if (!w.hook->wait_widget(path[0], &bar, "", 10000) || !w.click(bar))
            continue;
        size_t i = 1;
        for (; i < path.size(); i++) {
            harness::HookWidget it;
            if (!w.hook->wait_widget(path[i], &it, "", 4000) || !it.sensitive ||
                w.xdo({"mousemove", "--sync", std::to_string(it.x + it.w / 2), std::to_string(it.y + it.h / 2)}) != 0)
                break;
            usleep(300 * 1000);
            if (i + 1 == path.size()) {
                w.xdo({"mousedown", "1"});
                usleep(100 * 1000);
                w.xdo({"mouseup", "1"});
                return true;
            }
        }
        w.xdo({"key", "Escape"});
        w.xdo({"key", "Escape"});
        w.xdo({"key", "Escape"});
    }
    return false;
}

// The download stream (the proxy manager's route's second connection) stalled for 3 s once
// 40 KB of it have come.
void stallStream(Run &r)
{
    for (int i = 0; i < 400; i++) {
        std::vector<harness::RelayConn> c = r.relay.conns(kPmRoute);
        if (c.size() >= 2 && c[1].down >= 40000) {
            r.relay.set(kPmRoute, LinkSettings::of("stall"), 2);
            usleep(3000 * 1000);
            r.relay.set(kPmRoute, LinkSettings::of("pass"), 2);
            return;
        }
        usleep(50 * 1000);
    }
}

// Once the session is up: the link of the route set (0: every route), then the menu path
// taken; the row's bound counts from the click. The window it opens (or a box) is waited for,
// then closed with the window manager, and the session ends.
std::function<void(Run &, std::string *, double *)> menuDrive(std::vector<std::string> path, int route,
                                                                LinkSettings then,
                                                                std::function<void(Run &)> during = nullptr)
{
    return [path, route, then, during](Run &r, std::string *fault, double *phase) {
        if (!r.proxySaw("\"mark\": \"up\"", 60)) {
            *fault += "the session did not start; ";
            return;
        }
        harness::HookSnapshot before;
        if (!r.w.hook->wait_widget("MainWnd", nullptr, "", 30000)) {
            *fault += "no main window; ";
            return;
        }
        before = r.w.hook->read();
        r.relay.set(route, then);
        *phase = e2e::monotonic_now();
        if (!openMenu(r.w, path)) {
            *fault += "the menu item " + path.back() + " did not open; ";
            return;
        }
        if (during)
            during(r);
        // what it opens, for the log: a window not there before (at most 6 s on a stalled
        // hop, else 20 s: a download at 256 kbit/s)
        harness::HookSnapshot now;
        r.w.hook->wait_for([&](const harness::HookSnapshot &s) { return s.windows.size() > before.windows.size(); }, &now,
                           then.mode == "stall" ? 6000 : 20000);
        for (const harness::HookWindow &win : now.windows) {
            bool old = false;
            for (const harness::HookWindow &b : before.windows)
                old = old || b.id == win.id;
            if (!old) {
                printf("  %s opened \"%s\"\n", path.back().c_str(), win.title.c_str());
                r.w.keyIn(win.id, "alt+F4");
            }
        }
    };
}

}  // namespace

TEST(OverALink, EveryStepAnswersWhileItWaits)
{
    LinkSettings none;
    std::vector<Row> rows = {
        {"login and launch, 0 ms", LinkSettings::rtt(0), launchSession, launchDrive},
        {"login and launch, 200 ms", LinkSettings::rtt(200), launchSession, launchDrive},
        {"login and launch, 600 ms", LinkSettings::rtt(600), launchSession, launchDrive},
        {"login and launch, 256 kbit/s", LinkSettings::rate(256000).with_rtt(100), launchSession, launchDrive},
        {"keep-alive, 600 ms", none, keepAliveSession, keepAliveDrive(0, LinkSettings::rtt(600))},
        {"keep-alive, the connection server stalled", none, keepAliveSession,
         keepAliveDrive(kCmRoute, LinkSettings::of("stall")), 500, 40},
        {"keep-alive, the proxy manager half-open", none, keepAliveSession,
         keepAliveDrive(kPmRoute, LinkSettings::of("drop")), 500, 40},
    };
    runRows(rows);
}

// Each user action over a 600 ms link, and with its connection stalled at that step.
TEST(OverALink, EveryActionAnswersWhileItWaits)
{
    LinkSettings none, slow = LinkSettings::rtt(600), stall = LinkSettings::of("stall");
    const std::vector<std::string> serverFiles = {"mniFile", "itmServerFiles"},
                                   proxyFiles = {"mniFile", "itmProxyFiles"},
                                   proxyLog = {"mniFile", "mniLog", "itmProxyLog"},
                                   suspend = {"mniSession", "itmSuspend"},
                                   shareList = {"mniSession", "mniShare", "itmShareEdit"},
                                   xdeskset = {"mniTools", "itmXdeskset"};
    std::vector<Row> rows = {
        {"Server Files, 600 ms", none, servedSession, menuDrive(serverFiles, 0, slow)},
        {"Server Files, the proxy manager stalled", none, servedSession, menuDrive(serverFiles, kPmRoute, stall), 500, 45},
        {"Proxy Files, 600 ms", none, servedSession, menuDrive(proxyFiles, 0, slow)},
        {"Proxy Files, the proxy manager stalled", none, servedSession, menuDrive(proxyFiles, kPmRoute, stall), 500, 45},
        {"proxy log download, 600 ms", none, servedSession, menuDrive(proxyLog, 0, slow)},
        {"proxy log download, 256 kbit/s", none, servedSession, menuDrive(proxyLog, 0, LinkSettings::rate(256000))},
        {"proxy log download, the proxy manager stalled", none, servedSession, menuDrive(proxyLog, kPmRoute, stall), 500, 45},
        {"proxy log download, 256 kbit/s, its stream stalled 3 s", none, servedSession,
         menuDrive(proxyLog, 0, LinkSettings::rate(256000), stallStream)},
        {"suspend, 600 ms", none, servedSession, menuDrive(suspend, 0, slow)},
        {"suspend, the proxy manager stalled", none, servedSession, menuDrive(suspend, kPmRoute, stall), 500, 45},
        {"share list, 600 ms", none, servedSession, menuDrive(shareList, 0, slow)},
        {"share list, the connection server stalled", none, servedSession, menuDrive(shareList, kCmRoute, stall), 500, 45},
        {"Xdeskset load, 600 ms", none, servedSession, menuDrive(xdeskset, 0, slow)},
        {"Xdeskset load, the connection server stalled", none, servedSession, menuDrive(xdeskset, kCmRoute, stall), 500, 45},
    };
    runRows(rows);
}
