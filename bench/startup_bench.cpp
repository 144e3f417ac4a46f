// From starting tvmxc to its first frame: the real binary against the simulated cluster
// manager, proxy manager and session proxy, timed from its exec until the session's known
// colour reads back from the X server; against the anchor (startup_bench_anchor, a process of
// its own exec'd the same way) that makes the same TLS logins to fresh servers of the same
// scripts, the session proxy's handshake and LeanX setup, an X connection, a window and the
// first fill, found and read back by the same loop. The servers are started before each timing;
// the proxy manager and the session proxy count their wait for the client from the answer that
// names them, not from their start.
//
// The anchor draws without a toolkit; the program shows its main window with the toolkit.
// What the toolkit alone takes for that, gtk_anchor --shown from its exec to its end once its
// window with a menu bar is mapped, is timed in each iteration too ("toolkit_ns").
//
// "ratio" is ours, everything it does before the first frame included, over the toolkit and
// the anchor together ("own_ns", "ref_ns"; goal at most 1.5). The TLS loader's seeding (50
// rounds 10 ms apart) is part of ours and none of the anchor's: it is timed alone in each
// iteration, just before ours ("seed_ns"); beside the goal, ours over the anchor alone
// ("ratio_seeded", "own_seeded_ns") and, as before, with the seeding's time taken out of
// ours ("ratio_unseeded"; it only means something while the start waits for the seeding).
#include "bench/firstfill.h"
#include "bench/paired.h"
#include "harness/pixels.h"
#include "bench/xvfb.h"
#include "e2e/wholeprogram.h"
#include "foundation/tlsload.h"

#include <xcb/xcb.h>

#include <string>
#include <vector>

namespace {

using firstfill::kWindow;
const uint32_t kColour = 0xC03010;

// ---- the program ----


std::string proxyDrawing(const std::string &go) { return firstfill::proxyScript(kColour, "drawn", go, 60); }

struct Bench {
    e2e::Program prog;
    harness::TempDir dir;
    xcb_connection_t *x = nullptr;
    bool ready = false;
    int round = 0;

    Bench()
    {
        if (!benchx::startServer("1024x768x24")) {
            fprintf(stderr, "startup_bench: no Xvfb\n");
            return;
        }
        if (!prog.install("127.0.0.10,127.0.0.11")) {
            fprintf(stderr, "startup_bench: the program's installation failed\n");
            return;
        }
        x = xcb_connect(benchx::display(), nullptr);
        ready = x && !xcb_connection_has_error(x);
        if (!ready)
            fprintf(stderr, "startup_bench: no connection to %s\n", benchx::display());
    }

    // Nanoseconds from t0 until the session window shows the colour, or -1 after 30 s.
    double untilColour(double t0)
    {
        uint32_t w = 0;
        while (paired::nowNs(paired::kWall) - t0 < 30e9) {
            if (!w)
                w = harness::find_leanx_window(x, kWindow);
            if (w && firstfill::showsColour(x, w, kColour))
                return paired::nowNs(paired::kWall) - t0;
            usleep(1000);
        }
        return -1;
    }

    // Ours: nanoseconds from the start to the colour, or -1.
    double program()
    {
        std::string go = dir.file("go" + std::to_string(++round));
        harness::LxpmPeer proxy(dir, "proxy", proxyDrawing(go), "127.0.0.11", 0, "session-proxy", true);
        harness::LxpmPeer pm(dir, "pm", e2e::pm_launch(proxy.port(), "PK", "[\"SessionKey\",\"SK\"]", proxy.told()),
                             "127.0.0.11", 0, "conn-server", true);
        harness::LxpmPeer cm(dir, "cm",
                             e2e::cm_launch(pm.address(), e2e::login(), pm.told()) +
                                 ",{\"op\":\"expect_close\",\"timeout\":60}",
                             "127.0.0.10");
        double t0 = paired::nowNs(paired::kWall);
        pid_t pid = prog.spawn(benchx::display(), {"-h", cm.address(), "-u", "alice", "-p", "pw", "-c", "desk.cfg"});
        double spent = untilColour(t0);
        harness::write_file(go, "go");
        e2e::Result r = prog.reap(pid, 30);
        bool ok = proxy.finish() & pm.finish() & cm.finish() && r.status == 0;
        if (!ok || spent < 0)
            fprintf(stderr, "tvmxc run: status %d, colour %s\n%s%s%s%s\n", r.status, spent < 0 ? "not seen" : "seen",
                    proxy.error().c_str(), pm.error().c_str(), cm.error().c_str(), r.err.c_str());
        return ok ? spent : -1;
    }

    // The anchor: nanoseconds from its start to the colour, or -1.
    double anchor()
    {
        std::string go = dir.file("ago" + std::to_string(++round));
        harness::LxpmPeer proxy(dir, "aproxy",
                                "{\"op\":\"front_end\",\"key\":\"PK\"},{\"op\":\"setup\",\"key\":\"SK\"},"
                                "{\"op\":\"expect_close\",\"timeout\":60}",
                                "127.0.0.11", 0, "session-proxy", true);
        harness::LxpmPeer pm(dir, "apm", e2e::pm_launch(proxy.port(), "PK", "[\"SessionKey\",\"SK\"]", proxy.told()),
                             "127.0.0.11", 0, "conn-server", true);
        harness::LxpmPeer cm(dir, "acm",
                             e2e::login(harness::tell(e2e::auth_reply(1), pm.told())) +
                                 ",{\"op\":\"expect_close\",\"timeout\":20}",
                             "127.0.0.10");
        e2e::Launch l{{STARTUP_ANCHOR, benchx::display(), harness::test_cert_dir() + "/c.pem", cm.host(),
                       std::to_string(cm.port()), pm.host(), std::to_string(pm.port()), std::to_string(kWindow),
                       std::to_string(kColour), go},
                      prog.home().path(), prog.tmp().path(), dir.file("anchor.err"), dir.file("anchor.err"), {}};
        double t0 = paired::nowNs(paired::kWall);
        pid_t pid = e2e::spawn(l);
        double spent = untilColour(t0);
        harness::write_file(go, "go");
        int st = 0;
        bool ended = e2e::reapWithin(pid, 30, &st);
        bool ok = (proxy.finish() & pm.finish() & cm.finish()) && ended && e2e::exitStatus(st) == 0;
        if (!ok || spent < 0)
            fprintf(stderr, "anchor run: status %d, colour %s\n%s%s%s%s\n", e2e::exitStatus(st),
                    spent < 0 ? "not seen" : "seen", proxy.error().c_str(), pm.error().c_str(), cm.error().c_str(),
                    harness::read_file(dir.file("anchor.err")).c_str());
        return ok ? spent : -1;
    }

    // The toolkit's start to a shown window with a menu bar: nanoseconds, or -1.
    double toolkit()
    {
        e2e::Launch l{{GTK_ANCHOR, "--shown", "--display", benchx::display()},
                      prog.home().path(),
                      prog.tmp().path(),
                      dir.file("gtk.err"),
                      dir.file("gtk.err"),
                      {}};
        double t0 = paired::nowNs(paired::kWall);
        pid_t pid = e2e::spawn(l);
        int st = 0;
        bool ended = e2e::reapWithin(pid, 30, &st);
        double spent = paired::nowNs(paired::kWall) - t0;
        if (!ended || e2e::exitStatus(st) != 0) {
            fprintf(stderr, "toolkit run: status %d\n%s\n", e2e::exitStatus(st),
                    harness::read_file(dir.file("gtk.err")).c_str());
            return -1;
        }
        return spent;
    }

    // The TLS loader's seeding alone, as the program runs it: nanoseconds.
    static double seeding()
    {
        double t0 = paired::nowNs(paired::kWall);
        seedPRNG();
        return paired::nowNs(paired::kWall) - t0;
    }
};

void BM_StartToFirstFrame(benchmark::State &state)
{
    static Bench b;
    if (!b.ready) {
        state.SkipWithError("no X server or installation");
        return;
    }
    double own = 0, ref = 0, seed = 0, kit = 0;
    bool ownFirst = true;
    for (auto _ : state) {
        double o = 0, r = 0, s = 0, k = b.toolkit();
        if (ownFirst) {
            s = Bench::seeding();
            o = b.program();
            r = b.anchor();
        } else {
            r = b.anchor();
            s = Bench::seeding();
            o = b.program();
        }
        ownFirst = !ownFirst;
        if (o < 0 || r < 0 || k < 0) {
            state.SkipWithError(o < 0 ? "the program's run failed" : r < 0 ? "the anchor's run failed"
                                                                           : "the toolkit's run failed");
            return;
        }
        own += o;
        ref += r;
        seed += s;
        kit += k;
        state.SetIterationTime(o / 1e9);
    }
    double n = (double)state.iterations();
    paired::report(state, own, kit + ref, n);
    state.counters["ratio_unseeded"] = ref > 0 ? (own - seed) / ref : 0;
    state.counters["seed_ns"] = seed / n;
    state.counters["own_seeded_ns"] = own / n;
    state.counters["ratio_seeded"] = ref > 0 ? own / ref : 0;
    state.counters["toolkit_ns"] = kit / n;
}

}  // namespace

PAIRED_BENCHMARK(BM_StartToFirstFrame)->Iterations(benchq::iters(3))->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
