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

// A shown, sensitive Cancel of a window that `before` did not hold: the wait's own box.
bool newCancel(const harness::HookSnapshot &before, const harness::HookSnapshot &now, harness::HookWidget *cancel)
{
    for (const harness::HookWidget &b : now.widgets)
        if (b.name == "btnCancel" && b.visible && b.sensitive) {
            bool old = false;
            for (const harness::HookWindow &win : before.windows)
                old = old || win.id == b.window;
            if (!old) {
                *cancel = b;
                return true;
            }
        }
    return false;
}

// The routes of a session, in the order they are made.
enum { kProxyRoute = 1, kPmRoute = 2, kCmRoute = 3 };

// What a row's session runs: the session proxy's steps after the negotiation, the proxy
// manager's configuration pairs and its steps after the launch, the environment of the run.
struct Session {
    std::string proxySteps, pairs = "[\"SessionKey\",\"SK\"]", pmSteps, cmSteps;
    std::vector<std::string> env;
    std::string settings;  // the user's ".settings", when given
    bool resume = false;   // the command line resumes a suspended session instead of launching one
};

// The resume's answers: the connection server names the proxy manager and a token, the proxy
// manager the session's key, configuration and proxy.
std::string cmResume(const std::string &pm, const std::string &told)
{
    return faultrun::login() + "," + harness::step_expect(24, 2, "[\"byte\",\"u16\",\"string\"]") + "," +
           harness::tell(
               harness::step_reply(24, 2, 1, "[[\"byte\",0],[\"string\",\"" + pm + "\"],[\"string\",\"tok\"]]"),
               told);
}

std::string pmResume(int proxyPort, const std::string &pairs, const std::string &told)
{
    return harness::step_handshake() + "," +
           harness::step_expect(20, 19, "[\"byte\",\"u16\",\"string\",\"sockaddr\",\"version\"]",
                                "[null,null,\"tok\",null,null]") +
           "," +
           harness::tell(harness::step_reply(20, 19, 1,
                                             "[[\"byte\",0],[\"string\",\"SK\"],[\"block\",\"TWEB\",[" + pairs +
                                                 "]],[\"u16\"," + std::to_string(proxyPort) +
                                                 "],[\"string\",\"PK\"],[\"version\",[13,9,0,0]]]"),
                         told);
}

// One row's run: the peers behind the relay and the program on a worker.
struct Run {
    const Worker &w;
    faultrun::Case c;
    harness::Relay relay{c.peers};
    std::unique_ptr<LxpmPeer> proxy, pm, cm;
    std::string go;       // touched to let the proxy end the session (its Quit)
    std::string cmAddress;
    bool told = false;    // the drive saw the user told of the wait (its Cancel pressed)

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
        pm.reset(new LxpmPeer(c.peers, "pm",
                              (s.resume ? pmResume(proxyFront, s.pairs, proxy->told())
                                        : faultrun::pmLaunch(proxyFront, "PK", s.pairs, proxy->told())) +
                                  s.pmSteps,
                              w.pmHost(), 0, "conn-server", true));
        int pmFront = relay.front(w.pmHost(), pm->port());
        std::string pmAddress = w.pmHost() + ":" + std::to_string(pmFront);
        cm.reset(new LxpmPeer(c.peers, "cm",
                              (s.resume ? cmResume(pmAddress, pm->told())
                                        : faultrun::cmLaunch(pmAddress, "tok", pm->told())) +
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
    int linkRoute = 0;  // the route link is set on before the run (0: every route)
    // A hop that stalls: the user must be told (a box, or a wait with a Cancel that works)
    bool mustTell = false;
    // The session outlasts the step (the proxy quits when the drive has ended), and no box
    // says the link was lost: a slow link is no lost one.
    bool keeps = false;
    const char *boxText = "";  // a text one of the run's boxes must hold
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
    run.relay.set(row.linkRoute, row.link);
    faultrun::Options opt;
    opt.timeout = row.timeout;
    opt.env = s.env;
    double phase = 0;
    faultrun::Result r =
        faultrun::run(w, run.c,
                      {"-h", run.cmAddress, "-u", "alice", "-p", "pw", s.resume ? "--resume" : "-c",
                       s.resume ? w.pmHost() + ":10" : std::string("desk.cfg")},
                      opt,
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
    if (row.mustTell && !run.told && r.boxes.empty())
        o.faults += "the user was told nothing of the stalled step; ";
    o.status = r.status;
    o.err = r.err;
    o.seconds = r.seconds;
    run.cm->finish();
    run.pm->finish();
    if (!run.proxy->finish() && row.keeps)
        o.faults += "the session did not outlast the step: " + run.proxy->error() + "; ";
    if (*row.boxText && r.boxes.find(row.boxText) == std::string::npos)
        o.faults += std::string("no box said \"") + row.boxText + "\"; ";
    if (row.keeps && r.boxes.find("has been lost") != std::string::npos)
        o.faults += "the link was taken for lost; ";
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

// The same session taken up by a resume.
Session resumeSession(Run &r)
{
    Session s = launchSession(r);
    s.resume = true;
    return s;
}

void launchDrive(Run &r, std::string *fault, double *phase)
{
    *phase = 0;
    if (!r.proxySaw("\"op\": \"negotiate\", \"event\": \"step_done\"", 60))
        *fault += "the session did not start; ";
}

// The hop's route stalled from the start (the row's link): the client reaches it and gets no answer. What the
// run shows within 10 s is printed; the row's bound counts from the start.
std::function<void(Run &, std::string *, double *)> stalledAt(int route)
{
    return [route](Run &r, std::string *, double *phase) {
        *phase = 0;
        for (int i = 0; i < 200 && r.relay.conns(route).empty(); i++)
            usleep(50 * 1000);
        harness::HookSnapshot s;
        bool shown = r.w.hook->wait_for([](const harness::HookSnapshot &snap) { return !snap.windows.empty(); }, &s,
                                        10000);
        std::string titles;
        for (const harness::HookWindow &win : s.windows)
            titles += " \"" + win.title + "\"";
        printf("  route %d stalled: %s%s\n", route, shown ? "shown" : "nothing shown", titles.c_str());
        usleep(3000 * 1000);
    };
}

// The keep-alive: the managers pinged every second (ConnectionTimeout 2) for a few seconds
// once the session is up, the link made slow or a manager's hop stalled from then on.
Session keepAliveSession(Run &r)
{
    Session s;
    s.pairs = "[\"SessionKey\",\"SK\"],[\"ConnectionTimeout\",\"2\"],[\"EnableSuspendResume\",\"1\"],"
              "[\"SuspendResumeAllowed\",\"1\"]";
    std::string pings;
    for (int i = 0; i < 20; i++)
        pings += "," + harness::step_expect(16, 1) + "," + harness::step_reply(16, 1, 1);
    s.pmSteps = pings;
    s.cmSteps = pings;
    s.proxySteps = busyFor(16) +
                   "{\"op\":\"send\",\"opcode\":50},{\"op\":\"expect_close\",\"timeout\":30}";
    (void)r;
    return s;
}

// The user is told of a lost manager by the main window: the item that needs the link turns
// insensitive within a tick (1 s) and the ping's reply time (5 s), counted from the stall, with
// a second's slack for the hook's report.
const int kToldMs = 1000 + 5000 + 1000;

std::function<void(Run &, std::string *, double *)> keepAliveDrive(int route, LinkSettings then,
                                                                   std::string lostItem = "")
{
    return [route, then, lostItem](Run &r, std::string *fault, double *phase) {
        if (!r.proxySaw("\"op\": \"negotiate\", \"event\": \"step_done\"", 60)) {
            *fault += "the session did not start; ";
            return;
        }
        // the first ping of each manager answered on the quick link
        for (int i = 0; i < 100 && (r.pm->lines("\"cat\": 16").empty() || r.cm->lines("\"cat\": 16").empty()); i++)
            usleep(50 * 1000);
        auto itemIs = [&](bool sensitive) {
            return [&, sensitive](const harness::HookSnapshot &snap) {
                const harness::HookWidget *it = snap.widget(lostItem);
                return it && it->sensitive == sensitive;
            };
        };
        if (!lostItem.empty() && !r.w.hook->wait_for(itemIs(true), nullptr, 20000)) {
            *fault += "no sensitive " + lostItem + " before the stall; ";
            return;
        }
        *phase = e2e::monotonic_now();
        r.relay.set(route, then);
        if (lostItem.empty())
            return;
        bool told = r.w.hook->wait_for(itemIs(false), nullptr, kToldMs + 3000);
        double ms = (e2e::monotonic_now() - *phase) * 1000;
        printf("  %s insensitive %s after %.0f ms\n", lostItem.c_str(), told ? "" : "not yet", ms);
        if (!told || ms > kToldMs)
            *fault += lostItem + " not insensitive within " + std::to_string(kToldMs) + " ms of the stall; ";
        r.told = told;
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
                "\"files\":{\",p,desk.cfg\":\"[Desktop]\\nTitle=desk\\n\",\",r,x.xrs\":\"[Run]\\n\","
                "\",s,app.xr\":\"[Xrunspec]\\nCommand=xterm\\n\"}}}";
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
                                                                std::function<void(Run &)> during = nullptr,
                                                                int wait_ms = 6000, std::string title = "")
{
    return [path, route, then, during, wait_ms, title](Run &r, std::string *fault, double *phase) {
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
        if (then.mode == "stall") {
            // a wait the user sees: its Cancel ends it, the window goes
            harness::HookWidget cancel;
            if (r.w.hook->wait_for(
                    [&](const harness::HookSnapshot &snap) { return newCancel(before, snap, &cancel); },
                    nullptr, 8000)) {
                r.told = true;
                bool gone = false;
                for (int i = 0; i < 3 && !gone; i++) {
                    r.w.click(cancel);
                    gone = r.w.hook->wait_for(
                        [&](const harness::HookSnapshot &snap) {
                            for (const harness::HookWindow &win : snap.windows)
                                if (win.id == cancel.window)
                                    return false;
                            return true;
                        },
                        nullptr, 3000);
                }
                printf("  %s: a wait with Cancel shown, %s\n", path.back().c_str(),
                       gone ? "its Cancel ended it" : "its Cancel did not end it");
                if (!gone)
                    *fault += "the Cancel of the wait did not end it; ";
            }
        }
        // what it opens, for the log: a window not there before
        harness::HookSnapshot now;
        bool shown = r.w.hook->wait_for(
            [&](const harness::HookSnapshot &snap) {
                if (title.empty())
                    return snap.windows.size() > before.windows.size();
                for (const harness::HookWindow &win : snap.windows)
                    if (win.title.find(title) != std::string::npos)
                        return true;
                return false;
            },
            &now, wait_ms);
        if (!title.empty() && !shown)
            *fault += "no window \"" + title + "\" within " + std::to_string(wait_ms / 1000) + " s; ";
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

// The Xdeskset editor opened on the session's file over the quick link, a check box of its
// shown page changed; then the link of the route set and OK pressed, which saves the file. The
// row's bound counts from the click. On a slow link the editor goes once the server took the
// file; on a stalled one the wait shows its Cancel, which ends it.
std::function<void(Run &, std::string *, double *)> saveDrive(std::vector<std::string> path, int route,
                                                                LinkSettings then)
{
    return [path, route, then](Run &r, std::string *fault, double *phase) {
        if (!r.proxySaw("\"mark\": \"up\"", 60) || !r.w.hook->wait_widget("MainWnd", nullptr, "", 30000)) {
            *fault += "the session did not start; ";
            return;
        }
        harness::HookWidget ok;
        if (!openMenu(r.w, path) || !r.w.hook->wait_widget("btnOK", &ok, "", 30000)) {
            *fault += "no editor; ";
            return;
        }
        // a check box of the page shown: the editor then holds a change
        harness::HookSnapshot snap = r.w.hook->read();
        const harness::HookWidget *box = nullptr;
        for (const harness::HookWidget &wd : snap.widgets)
            if (wd.window == ok.window && wd.visible && wd.sensitive && wd.w > 0 &&
                wd.name.find("/chk") != std::string::npos) {
                box = &wd;
                break;
            }
        if (!box || !r.w.click(*box) ||
            !r.w.hook->wait_for(
                [&](const harness::HookSnapshot &now) {
                    const harness::HookWidget *a = now.widget("btnApply", ok.window);
                    return a && a->sensitive;
                },
                nullptr, 10000)) {
            *fault += "no change made in the editor; ";
            return;
        }
        harness::HookSnapshot before = r.w.hook->read();
        r.relay.set(route, then);
        *phase = e2e::monotonic_now();
        r.w.click(ok);
        auto editorGone = [&](const harness::HookSnapshot &now) {
            for (const harness::HookWindow &win : now.windows)
                if (win.id == ok.window)
                    return false;
            return true;
        };
        if (then.mode != "stall") {
            if (!r.w.hook->wait_for(editorGone, nullptr, 30000))
                *fault += "the editor stayed after its save; ";
            else if (r.cm->lines("\"cat\": 25, \"code\": 6").empty())
                *fault += "no save reached the server; ";
            printf("  saved after %.1f s\n", e2e::monotonic_now() - *phase);
            return;
        }
        harness::HookWidget cancel;
        if (!r.w.hook->wait_for(
                [&](const harness::HookSnapshot &now) { return newCancel(before, now, &cancel); },
                nullptr, 8000))
            return;  // a box, if any, is the runner's
        r.told = true;
        bool gone = false;
        for (int i = 0; i < 3 && !gone; i++) {
            r.w.click(cancel);
            gone = r.w.hook->wait_for(
                [&](const harness::HookSnapshot &now) {
                    for (const harness::HookWindow &win : now.windows)
                        if (win.id == cancel.window)
                            return false;
                    return true;
                },
                nullptr, 3000);
        }
        printf("  the save's wait shown, %s\n", gone ? "its Cancel ended it" : "its Cancel did not end it");
        if (!gone)
            *fault += "the Cancel of the save's wait did not end it; ";
        r.w.keyIn(ok.window, "Escape");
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
        // a hop that stalls as the client reaches it: the wait is the program's to bound or show
        {"login, the connection server stalled", LinkSettings::of("stall"), launchSession,
         stalledAt(kCmRoute), 500, 30, kCmRoute, true},
        {"launch, the proxy manager stalled", LinkSettings::of("stall"), launchSession,
         stalledAt(kPmRoute), 500, 30, kPmRoute, true},
        {"launch, the session proxy stalled", LinkSettings::of("stall"), launchSession,
         stalledAt(kProxyRoute), 500, 30, kProxyRoute, true},
        {"keep-alive, 600 ms", none, keepAliveSession, keepAliveDrive(0, LinkSettings::rtt(600))},
        // the main window shows the lost manager: its items go insensitive, and a lost proxy
        // manager is said in a box at the next tick
        {"keep-alive, the connection server stalled", none, keepAliveSession,
         keepAliveDrive(kCmRoute, LinkSettings::of("stall"), "itmXdeskset"), 500, 40},
        {"keep-alive, the proxy manager half-open", none, keepAliveSession,
         keepAliveDrive(kPmRoute, LinkSettings::of("drop"), "itmServerFiles"), 500, 40, 0, false, false,
         "Connection to the server has been lost. Please save your work and start a new Tolvar Vimora session."},
        {"resume, 600 ms", LinkSettings::rtt(600), resumeSession, launchDrive},
        {"resume, the proxy manager stalled", LinkSettings::of("stall"), resumeSession, stalledAt(kPmRoute), 500, 30,
         kPmRoute, true},
    };
    runRows(rows);
}

// The window the proxy log opens in once downloaded.
const char kLogTitle[] = "twebhost.log";

// Each user action over a 600 ms link, and with its connection stalled at that step.
TEST(OverALink, EveryActionAnswersWhileItWaits)
{
    LinkSettings none, slow = LinkSettings::rtt(600), stall = LinkSettings::of("stall");
    const std::vector<std::string> serverFiles = {"mniFile", "itmServerFiles"},
                                   proxyFiles = {"mniFile", "itmProxyFiles"},
                                   proxyLog = {"mniFile", "mniLog", "itmProxyLog"},
                                   suspend = {"mniSession", "itmSuspend"},
                                   shareList = {"mniSession", "mniShare", "itmShareEdit"},
                                   xdeskset = {"mniTools", "itmXdeskset"},
                                   xrunspecs = {"mniTools", "itmXrunspec"}, quit = {"mniFile", "itmQuit"};
    std::vector<Row> rows = {
        {"Server Files, 600 ms", none, servedSession, menuDrive(serverFiles, 0, slow), 500, 90, 0, false, true},
        {"Server Files, the proxy manager stalled", none, servedSession,
         menuDrive(serverFiles, kPmRoute, stall), 500, 30, 0, true},
        {"Proxy Files, 600 ms", none, servedSession, menuDrive(proxyFiles, 0, slow), 500, 90, 0, false, true},
        {"Proxy Files, the proxy manager stalled", none, servedSession,
         menuDrive(proxyFiles, kPmRoute, stall), 500, 30, 0, true},
        {"proxy log download, 600 ms", none, servedSession,
         menuDrive(proxyLog, 0, slow, nullptr, 20000, kLogTitle), 500, 90, 0, false, true},
        {"proxy log download, 256 kbit/s", none, servedSession,
         menuDrive(proxyLog, 0, LinkSettings::rate(256000), nullptr, 20000, kLogTitle), 500, 90, 0, false, true},
        {"proxy log download, the proxy manager stalled", none, servedSession,
         menuDrive(proxyLog, kPmRoute, stall), 500, 30, 0, true},
        {"proxy log download, 256 kbit/s, its stream stalled 3 s", none, servedSession,
         menuDrive(proxyLog, 0, LinkSettings::rate(256000), stallStream, 20000, kLogTitle), 500, 90, 0, false, true},
        {"suspend, 600 ms", none, servedSession, menuDrive(suspend, 0, slow)},
        {"suspend, the proxy manager stalled", none, servedSession, menuDrive(suspend, kPmRoute, stall), 500, 30},
        {"share list, 600 ms", none, servedSession, menuDrive(shareList, 0, slow), 500, 90, 0, false, true},
        {"share list, the connection server stalled", none, servedSession,
         menuDrive(shareList, kCmRoute, stall), 500, 30, 0, true},
        {"end (Exit), 600 ms", none, servedSession, menuDrive(quit, 0, slow)},
        {"end (Exit), the proxy manager stalled", none, servedSession, menuDrive(quit, kPmRoute, stall), 500, 30},
        {"Xdeskset load, 600 ms", none, servedSession, menuDrive(xdeskset, 0, slow), 500, 90, 0, false, true},
        {"Xdeskset load, the connection server stalled", none, servedSession,
         menuDrive(xdeskset, kCmRoute, stall), 500, 30, 0, true},
        {"Xdeskset save, 600 ms", none, servedSession, saveDrive(xdeskset, 0, slow), 500, 90, 0, false, true},
        {"Xdeskset save, the connection server stalled", none, servedSession, saveDrive(xdeskset, kCmRoute, stall),
         500, 30, 0, true},
        {"Xrunspec Manager load, 600 ms", none, servedSession, menuDrive(xrunspecs, 0, slow), 500, 90, 0, false,
         true},
        {"Xrunspec Manager load, the connection server stalled", none, servedSession,
         menuDrive(xrunspecs, kCmRoute, stall), 500, 30, 0, true},
    };
    runRows(rows);
}
