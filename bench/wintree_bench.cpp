// The window tree's time per move, resize and restack (the lowest window circulated to
// the top) with the full procedure set and exposure recording, on N top-levels of M
// children each; the anchor is x11perf's -move, -resize and -circulate against a
// private Xvfb started by this program, read for the same N. Reported: model / x11perf.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>
#include <utility>

#include "bench/paired.h"
#include "dix/display.h"
#include "dix/expose.h"
#include "dix/mapconfig.h"
#include "dix/resource.h"
#include "dix/screen.h"
#include "dix/sessionconfig.h"
#include "dix/window.h"
#include "harness/xserver.h"
#include "link/xio.h"

namespace {

// Times ConfigureWindow moves, resizes and restacks on a synthetic window tree and reports wall
// nanoseconds per call beside x11perf's figure. main fills g_anchor before the benchmarks run, and
// BM_Tree looks it up by flag and N; in quick mode, or if the server does not start, the map stays
// empty and the reference is 0. build makes a fresh tree for each run but opens the connection
// only once, with these stubs as its transport, so output is discarded and round trips yield null.
int sinkSend(SioRec *, const void *, int n) { return n; }
int sinkFlush(SioRec *) { return 0; }
const unsigned char *noReply(XioRec *, const void *, int) { return nullptr; }

// x11perf's microseconds per operation, by test and kid count.
std::map<std::string, std::map<int, double>> g_anchor;

void readAnchor() {
    harness::XServer xs;
    if (!xs.start(harness::XServerOptions())) return;  // DISPLAY and XAUTHORITY for x11perf
    const char *tests[][2] = {{"-move", "Move window"}, {"-resize", "Resize window"}, {"-circulate", "Circulate window"}};
    for (auto &t : tests) {
        std::string out;
        harness::run_command({"x11perf", "-display", xs.display_name(), "-repeat", "1", "-time", "1", t[0]}, &out);
        size_t at = 0;
        while ((at = out.find(" reps @ ", at)) != std::string::npos) {
            size_t line = out.rfind('\n', at);
            line = line == std::string::npos ? 0 : line + 1;
            size_t end = out.find('\n', at);
            std::string l = out.substr(line, end - line);
            double ms = 0;
            int kids = 0;
            // A line such as "800 reps @ 0.5 msec (2000.0/sec): Move window (4 kids)" has two
            // opening brackets, so the search runs backwards from " kids)" to reach the one before
            // the count.
            size_t kidsAt = l.find(" kids)"), open = kidsAt == std::string::npos ? kidsAt : l.rfind('(', kidsAt);
            const char *k = open == std::string::npos ? nullptr : l.c_str() + open;
            // The 8 is the length of " reps @ ", which puts the scan on the milliseconds; 0.5
            // there is stored as 500 microseconds.
            if (sscanf(l.c_str() + (at - line) + 8, "%lf", &ms) == 1 && k && sscanf(k, "(%d kids)", &kids) == 1 &&
                strstr(l.c_str(), t[1]))
                g_anchor[t[0]][kids] = ms * 1000.0;
            at = end == std::string::npos ? out.size() : end;
        }
    }
}

struct Tree {
    WindowRec *root;
    int n;
};

Tree build(int n, int m) {
    if (!xio) {
        xio = xioOpen("hostx", nullptr, nullptr);
        _xioInit(xio);
        xio->sio.send = sinkSend;
        xio->sio.flush = sinkFlush;
        xio->roundtrip = noReply;
        xio->sio.flags &= (uint8_t)~SIO_CLOSED;
    }
    FreeAllResources();
    memset(&xdt, 0, sizeof xdt);
    xdt.display_mode = 2;
    XDESKSETget()->EarlyExpose = 1;
    XDESKSETget()->ReduceWinExposure = 0;
    // The mask covers the 21 bits below CLIENTOFFSET. Ids run from 1 for the root to 2201 for 200
    // top-levels of 10 children, well inside it.
    RESOURCE_ID_MASK = 0x1FFFFF;
    CLIENTOFFSET = 21;
    set_xid_range(0x1FFFFF, 0x400000);
    init_mapper();
    RegisterWindowResourceType();
    CreateScreens();
    WindowRec *root = CreateWindow(1, 0, 0, 0, 1280, 1024, 0, 24, 1);
    MapWindow(root);
    uint32_t id = 2;
    for (int i = 0; i < n; i++) {
        uint32_t top = id++;
        // Top-levels are 100 wide but only 60 apart, in rows of 20, so neighbours overlap and a
        // change to one affects what others show. Window 25 lands at 300, 60.
        WindowRec *w = CreateWindow(top, 1, (i % 20) * 60, (i / 20) * 60, 100, 100, 1, 0, 1);
        w->eventMask = 0x8000;
        for (int j = 0; j < m; j++) {
            WindowRec *c = CreateWindow(id++, top, (j % 5) * 20, (j / 5) * 20, 15, 15, 1, 0, 1);
            c->eventMask = 0x8000;
        }
        MapSubwindows(w);
        MapWindow(w);
    }
    // every record falls out of the in-flight range at the next one: lists stay short
    xio->last_event_seq = (xio->next_serial + 1) & 0xFFFF;
    return {root, n};
}

// The values index kFlag and arrive as plain integers from cases, so all three must keep the same
// order.
enum Op { kMove, kResize, kCirculate };
const char *kFlag[] = {"-move", "-resize", "-circulate"};

void BM_Tree(benchmark::State &state) {
    Op op = (Op)state.range(0);
    int n = (int)state.range(1), m = (int)state.range(2);
    Tree t = build(n, m);
    long ops = 0;
    int step = 0;
    double t0 = paired::nowNs(paired::kWall);
    for (auto _ : state) {
        for (int k = 0; k < 64; k++, step++) {
            switch (op) {
            case kMove: {
                WindowRec *w = t.root->firstChild;
                // The walk to the chosen window is inside the timed loop and averages about 100
                // links at N = 200.
                for (int i = step % n; i > 0; i--) w = w->nextSib;
                // The direction flips after each full pass: with N = 4, steps 0 to 3 add 3 and
                // steps 4 to 7 take it back, so windows never drift away. The 1 subtracted is the
                // border width.
                int d = (step / n) % 2 ? -3 : 3;
                ConfigureWindow(w->drawable.id, CWX | CWY, w->drawable.x - 1 + d, w->drawable.y - 1 + d, 0, 0, 0, 0,
                                0);
                break;
            }
            case kResize: {
                WindowRec *w = t.root->firstChild;
                for (int i = step % n; i > 0; i--) w = w->nextSib;
                // The first pass uses 90 because the windows are built at 100; starting with 100
                // would change nothing.
                unsigned s = (step / n) % 2 ? 100 : 90;
                ConfigureWindow(w->drawable.id, CWWidth | CWHeight, 0, 0, s, s, 0, 0, 0);
                break;
            }
            case kCirculate:
                // Raising the lowest window makes another one lowest, so each call does real
                // restacking and N calls restore the order.
                ConfigureWindow(t.root->lastChild->drawable.id, CWStackMode, 0, 0, 0, 0, 0, 0, StackAbove);
                break;
            }
            ops++;
        }
    }
    double ownNs = (paired::nowNs(paired::kWall) - t0) / (double)ops;
    auto &anchor = g_anchor[kFlag[op]];
    auto it = anchor.find(n);
    double refNs = it == anchor.end() ? 0 : it->second * 1000.0;
    paired::report(state, ownNs, refNs);
    // the M = 10 cases also against the same operation and N without children
    static std::map<std::pair<int, int>, double> withoutKids;
    // The static map outlives a run, so this relies on cases listing M = 0 before M = 10; if a
    // filter leaves M = 0 out, the ratio is omitted.
    if (m == 0) withoutKids[{op, n}] = ownNs;
    else if (withoutKids.count({op, n})) state.counters["vs_M0"] = ownNs / withoutKids[{op, n}];
    FreeAllResources();
}

void cases(benchmark::internal::Benchmark *b) {
    for (int op = 0; op < 3; op++)
        for (int n : {4, 25, 100, 200})
            for (int m : {0, 10}) b->Args({op, n, m});
}
BENCHMARK(BM_Tree)->Apply(cases)->ArgNames({"op", "N", "M"})->Repetitions(benchq::iters(5))->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char **argv) {
    if (!benchq::quick())  // x11perf's runs take a minute
        readAnchor();
    for (auto &t : g_anchor)
        for (auto &k : t.second) fprintf(stderr, "x11perf %s %d kids: %.2f us\n", t.first.c_str(), k.first, k.second);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
