// A 64 MB download through the server files dialog (Open, into the temporary directory, the
// viewer a stand-in that only closes) on a private Xvfb against the simulated proxy manager,
// with the progress dialog shown against the same download with "ShowPrintingProgress" off,
// runs interleaved; ratio is the time with progress over the time without.
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "bench/paired.h"
#include "bench/xvfb.h"
#include "dialogs/spoolfiles.h"
#include "dix/sessionconfig.h"
#include "session/config.h"
#include "session/utils.h"
#include "src/lxpmxclientprotocol.h"
#include "src/proxy.h"
#include "src/spool.h"
#include "utils/gtkutils.h"

namespace {

const unsigned kSize = 64u << 20;
LXPMConnection *pm;
int streamPort;
std::string scratch;

struct Peer {
    FILE *out = nullptr;
    int port = 0;
    explicit Peer(const std::string &steps)
    {
        static int n;
        std::string script = scratch + "/s" + std::to_string(++n) + ".json";
        FILE *f = fopen(script.c_str(), "w");
        if (f) {
            fputs(steps.c_str(), f);
            fclose(f);
        }
        std::string cmd = std::string("python3 ") + TVMXC_SOURCE_DIR + "/tests/peer/run.py conn-server --script " +
                          script + " 2>/dev/null";
        out = popen(cmd.c_str(), "r");
        if (out && fscanf(out, "PORT %d", &port) != 1)
            port = 0;
    }
    ~Peer()
    {
        if (out)
            pclose(out);
    }
};

int lost()
{
    return 128;
}

}  // namespace

int CONNmngrGetServerFileList(PLIST_NODE **list)
{
    int st = 128;
    return pm && LXPMGetSpoolFileList(pm, &st, list) ? st : lost();
}
int CONNmngrGetSpoolFiles(uint32_t count, const char *const *names, uint8_t *comp, char **auth)
{
    int st = 128;
    return pm && LXPMGetSpoolFiles(pm, 0, count, names, &st, comp, auth) ? st : lost();
}
LXPMConnection *CONNmngrMakeSpoolSocket(const char *auth)
{
    int error = 0;
    LXPMConnection *c = LXPMConnectToHost("127.0.0.1", streamPort, LXPM_NONE, 0, nullptr, &error);
    if (c && !LXPMSubSocketGetFiles(c, auth)) {
        LXPMFree(c);
        return nullptr;
    }
    return c;
}
int RunLocalFileEditor(GtkWidget *, const char *)
{
    return 0;
}

namespace {

bool setUp()
{
    static int done = -1;
    if (done >= 0)
        return done;
    done = 0;
    if (!benchx::startServer("1024x768x24"))
        return false;
    setenv("DISPLAY", benchx::display(), 1);
    char tmpl[] = "/tmp/tvmxc-spoolbench-XXXXXX";
    if (!mkdtemp(tmpl))
        return false;
    scratch = tmpl;
    setenv("HOME", scratch.c_str(), 1);
    CONFIGtempRoot = strdup(scratch.c_str());
    if (!gtk_init_check(NULL, NULL) || CONFIGinit("/opt/tvmxc/bin/tvmxc") != 1)
        return false;
    static Peer *manager = new Peer("[{\"op\":\"accept\"},{\"op\":\"serve\",\"count\":100000,\"timeout\":600,"
                                    "\"state\":{\"spool\":{\"big.ps\":{\"kind\":\"p\",\"size\":" +
                                    std::to_string(kSize) + "}}}}]");
    int error = 0;
    pm = LXPMConnectToHost("127.0.0.1", manager->port, LXPM_NONE, 0, nullptr, &error);
    done = pm != nullptr;
    return done;
}

double nowNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec * 1e9 + (double)ts.tv_nsec;
}

// One download with or without the progress dialog; its wall time.
double download(int progress)
{
    Peer stream("[{\"op\":\"accept\",\"timeout\":30},{\"op\":\"serve_stream\",\"auth\":\"AUTH\",\"files\":"
                "[[\"p\",\"big.ps\",{\"size\":" + std::to_string(kSize) + "}]]}]");
    streamPort = stream.port;
    XDESKSETget()->ShowPrintingProgress = progress;
    GtkWidget *dlg = RunServerFilesDialog(NULL);
    if (!dlg)
        return 0;
    GtkTreeView *v = GTK_TREE_VIEW(lookup_widget(dlg, "lstFiles"));
    gtk_tree_selection_select_all(gtk_tree_view_get_selection(v));
    double t0 = nowNs();
    gtk_button_clicked(GTK_BUTTON(lookup_widget(dlg, "btnOpen")));
    while (SPOOLIsRunning() || SPOOLDLGgetState() > SPOOLDLG_IDLE)
        gtk_main_iteration_do(TRUE);
    double spent = nowNs() - t0;
    gtk_widget_destroy(dlg);
    while (gtk_events_pending())
        gtk_main_iteration_do(FALSE);
    return spent;
}

void BM_Download64MB(benchmark::State &state)
{
    if (!setUp()) {
        state.SkipWithError("no Xvfb, display or simulated server");
        return;
    }
    double own = 0, ref = 0;
    bool ownFirst = true;
    for (auto _ : state) {
        for (int side = 0; side < 2; side++) {
            bool doOwn = (side == 0) == ownFirst;
            (doOwn ? own : ref) += download(doOwn ? 1 : 0);
        }
        ownFirst = !ownFirst;
    }
    paired::report(state, own, ref, (double)state.iterations());
}
PAIRED_BENCHMARK(BM_Download64MB)->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
