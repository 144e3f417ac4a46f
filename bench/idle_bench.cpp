// An idle session: the real tvmxc against the simulated cluster manager, proxy manager and
// session proxy, which shows one window with a known colour and then sends nothing more until
// the end. Once the colour reads back from the X server and a second has passed, each
// repetition reads the process's CPU time (every thread's /proc/<pid>/task/<tid>/schedstat)
// over a window and reports it per second of idleness: the whole process, its main (GUI)
// thread and the others (the engine thread), and the threads' voluntary context switches per
// second (how often they wake). The anchor, measured over the same windows: a process that
// only wakes every 100 ms (the GUI's queue timer, which the client keeps) and sleeps again, the
// least such a timer costs on this machine; floor_ms_per_s is its CPU per second and ratio
// the session's over it. The second anchor, gtk_anchor, is the toolkit's main loop
// with one window and that timer: gtk_ms_per_s, and ratio_gtk the session's over it.
#include "bench/firstfill.h"
#include "bench/paired.h"
#include "bench/xvfb.h"
#include "harness/pixels.h"
#include "e2e/wholeprogram.h"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <stdio.h>
#include <string.h>
#include <xcb/xcb.h>

#include <memory>
#include <string>

namespace {

using firstfill::kWindow;
const uint32_t kColour = 0x2060C0;

struct Usage {
    double mainNs = 0, otherNs = 0, wakes = 0;
};

// Every thread of the process: CPU time on its own line and voluntary switches.
bool usage(pid_t pid, Usage *u)
{
    *u = Usage();
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(dir.c_str());
    if (!d)
        return false;
    int threads = 0;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::string t = dir + "/" + e->d_name;
        unsigned long long onCpu = 0;
        if (FILE *f = fopen((t + "/schedstat").c_str(), "r")) {
            if (fscanf(f, "%llu", &onCpu) != 1)
                onCpu = 0;
            fclose(f);
        }
        (atoi(e->d_name) == (int)pid ? u->mainNs : u->otherNs) += (double)onCpu;
        if (FILE *f = fopen((t + "/status").c_str(), "r")) {
            char line[256];
            unsigned long long n;
            while (fgets(line, sizeof line, f))
                if (sscanf(line, "voluntary_ctxt_switches: %llu", &n) == 1)
                    u->wakes += (double)n;
            fclose(f);
        }
        threads++;
    }
    closedir(d);
    return threads > 0;
}

// The window filled, then nothing until the go file exists, then the Quit.
std::string proxyIdle(const std::string &go) { return firstfill::proxyScript(kColour, "idle", go, 600); }

// One session kept idle across the repetitions, ended at exit (within the 15 s before the
// keep-alive ping to the cluster manager, which its script does not answer).
struct Session {
    e2e::Program prog;
    harness::TempDir dir;
    std::string go;
    std::unique_ptr<harness::LxpmPeer> proxy, pm, cm;
    xcb_connection_t *x = nullptr;
    pid_t pid = -1;
    bool shown = false;

    Session()
    {
        if (!benchx::startServer("1024x768x24") || !prog.install("127.0.0.12,127.0.0.13"))
            return;
        x = xcb_connect(benchx::display(), nullptr);
        if (!x || xcb_connection_has_error(x))
            return;
        go = dir.file("go");
        // each peer's wait for the client counts from the answer naming it
        proxy.reset(new harness::LxpmPeer(dir, "proxy", proxyIdle(go), "127.0.0.13", 0, "session-proxy", true));
        pm.reset(new harness::LxpmPeer(dir, "pm",
                                       e2e::pm_launch(proxy->port(), "PK", "[\"SessionKey\",\"SK\"]", proxy->told()),
                                       "127.0.0.13", 0, "conn-server", true));
        cm.reset(new harness::LxpmPeer(dir, "cm",
                                       e2e::cm_launch(pm->address(), e2e::login(), pm->told()) +
                                           ",{\"op\":\"expect_close\",\"timeout\":600}",
                                       "127.0.0.12"));
        pid = prog.spawn(benchx::display(), {"-h", cm->address(), "-u", "alice", "-p", "pw", "-c", "desk.cfg"});
        double t0 = paired::nowNs(paired::kWall);
        uint32_t w = 0;
        while (pid > 0 && paired::nowNs(paired::kWall) - t0 < 30e9) {
            if (!w)
                w = harness::find_leanx_window(x, kWindow);
            if (w && firstfill::showsColour(x, w, kColour)) {
                shown = true;
                break;
            }
            usleep(2000);
        }
        // The fills go on for a second after the first one shows; then the session is idle.
        usleep(shown ? 1500 * 1000 : 0);
    }

    ~Session()
    {
        if (pid > 0) {
            harness::write_file(go, "go");
            e2e::Result r = prog.reap(pid, 30);
            bool ok = proxy->finish() & pm->finish() & cm->finish() && r.status == 0;
            if (!ok)
                fprintf(stderr, "idle session: status %d\n%s%s%s%s\n", r.status, proxy->error().c_str(),
                        pm->error().c_str(), cm->error().c_str(), r.err.c_str());
        }
        if (x)
            xcb_disconnect(x);
    }
};

// The anchor: a child that wakes every 100 ms and does nothing else.
struct Floor {
    pid_t pid = fork();
    Floor()
    {
        if (pid == 0)
            for (;;)
                poll(nullptr, 0, 100);
    }
    ~Floor()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

// The toolkit anchor on the bench's server.
struct GtkAnchor {
    pid_t pid = -1;
    harness::TempDir dir;
    GtkAnchor()
    {
        harness::SpawnOptions o;
        o.env = {std::string("DISPLAY=") + benchx::display()};
        o.out = dir.file("out");
        o.err = "/dev/null";
        pid = harness::spawn_process({GTK_ANCHOR}, o);
        // Its window shown, its start over (it says so); at most 30 s.
        for (int i = 0; i < 3000 && pid > 0 && harness::read_file(o.out).find("shown") == std::string::npos; i++)
            usleep(10 * 1000);
    }
    ~GtkAnchor()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

void BM_IdleSession(benchmark::State &state)
{
    static Session s;
    static Floor floor;
    static GtkAnchor gtk;
    if (!s.shown) {
        state.SkipWithError("the idle session was not shown");
        return;
    }
    const double windowS = benchq::quick() ? 0.2 : 1.5;
    Usage a, b, fa, fb, ga, gb;
    double seconds = 0, mainNs = 0, otherNs = 0, wakes = 0, floorNs = 0, gtkNs = 0;
    for (auto _ : state) {
        double t0 = paired::nowNs(paired::kWall);
        if (!usage(floor.pid, &fa) || !usage(gtk.pid, &ga) || !usage(s.pid, &a)) {
            state.SkipWithError("the program or an anchor ended");
            return;
        }
        usleep((useconds_t)(windowS * 1e6));
        double t1 = paired::nowNs(paired::kWall);
        if (!usage(s.pid, &b) || !usage(gtk.pid, &gb) || !usage(floor.pid, &fb)) {
            state.SkipWithError("the program or an anchor ended");
            return;
        }
        seconds += (t1 - t0) / 1e9;
        mainNs += b.mainNs - a.mainNs;
        otherNs += b.otherNs - a.otherNs;
        wakes += b.wakes - a.wakes;
        floorNs += fb.mainNs - fa.mainNs;
        gtkNs += gb.mainNs + gb.otherNs - ga.mainNs - ga.otherNs;
        state.SetIterationTime((t1 - t0) / 1e9);
    }
    state.counters["ms_per_s"] = (mainNs + otherNs) / 1e6 / seconds;
    state.counters["gui_ms_per_s"] = mainNs / 1e6 / seconds;
    state.counters["engine_ms_per_s"] = otherNs / 1e6 / seconds;
    state.counters["wakes_per_s"] = wakes / seconds;
    state.counters["floor_ms_per_s"] = floorNs / 1e6 / seconds;
    state.counters["ratio"] = floorNs > 0 ? (mainNs + otherNs) / floorNs : 0;
    state.counters["gtk_ms_per_s"] = gtkNs / 1e6 / seconds;
    state.counters["ratio_gtk"] = gtkNs > 0 ? (mainNs + otherNs) / gtkNs : 0;
}

}  // namespace

PAIRED_BENCHMARK(BM_IdleSession)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
