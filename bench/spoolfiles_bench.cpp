// A 64 MB download through the server files dialog (Open, into the temporary directory) on a
// private Xvfb against the simulated proxy manager of a real launch, through the real
// connection manager and its download connection; the bytes are not text, so the real viewer
// refuses them at once with its box, answered at once. With the progress dialog shown against
// the same download with "ShowPrintingProgress" off, runs interleaved; ratio is the time with
// progress over the time without.
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "bench/paired.h"
#include "bench/xvfb.h"
#include "dialogs/gui.h"
#include "dialogs/spoolfiles.h"
#include "dix/sessionconfig.h"
#include "harness/connserver.h"
#include "harness/lxpmpeer.h"
#include "session/config.h"
#include "session/connmgr.h"
#include "session/launcher.h"
#include "session/utils.h"
#include "src/lxpmxclientprotocol.h"
#include "src/spool.h"
#include "utils/gtkutils.h"

namespace {

const unsigned kSize = benchq::size(64, 1) * (1u << 20);

int engineStart(LXPMConnection *proxy, const char *, const char *)
{
    if (proxy)
        LXPMFree(proxy);
    return 1;
}

int boxes;  // the viewer's boxes answered

// Presses OK on the viewer's box as soon as it shows.
gboolean answerBox(gpointer)
{
    GList *tops = gtk_window_list_toplevels();
    for (GList *t = tops; t; t = t->next)
        if (GTK_WIDGET_VISIBLE(t->data) && g_object_get_data(G_OBJECT(t->data), "lblMessage")) {
            GtkWidget *ok = (GtkWidget *)g_object_get_data(G_OBJECT(t->data), "btnOK");
            if (ok) {
                boxes++;
                gtk_button_clicked(GTK_BUTTON(ok));
            }
        }
    g_list_free(tops);
    return TRUE;
}

bool setUp()
{
    static int done = -1;
    if (done >= 0)
        return done;
    done = 0;
    if (!benchx::startServer("1024x768x24"))
        return false;
    setenv("DISPLAY", benchx::display(), 1);
    static harness::TempDir *scratch = new harness::TempDir();
    setenv("HOME", scratch->path().c_str(), 1);
    CONFIGtempRoot = strdup(scratch->path().c_str());
    if (!gtk_init_check(NULL, NULL) || CONFIGinit("/opt/tvmxc/bin/tvmxc") != 1)
        return false;
    guiInstall();
    // A real launch; the proxy manager then serves the listing, the sends and their downloads.
    static harness::LxpmPeer *proxy = new harness::LxpmPeer(
        *scratch, "proxy",
        harness::step_handshake_plain(0) + ",{\"op\":\"read_preface\",\"length\":2},{\"op\":\"expect_close\",\"timeout\":600}");
    static harness::ConnServer *pm = new harness::ConnServer(
        *scratch,
        "{\"proxy\":{\"port\":" + std::to_string(proxy->port()) +
            ",\"key\":\"PK\",\"display\":6012},\"stream\":true,\"spool\":{\"big.ps\":{\"kind\":\"p\",\"size\":" +
            std::to_string(kSize) + ",\"fill\":\"\\u00ff\"}}}",
        harness::ConnServer::kProxyManager, "[13,9,0,0]", "127.0.0.1", "pm");
    static harness::ConnServer *cm =
        new harness::ConnServer(*scratch, "{\"pm\":\"" + pm->address() + "\",\"files\":{\",p,desk.cfg\":\"[XDESKSET]\\n\"}}");
    if (harness::login_to(*cm) != 1)
        return false;
    LAUNCHERsetEngineStart(engineStart);
    int launched = LAUNCHERlaunchProxy(NULL, "desk.cfg", "alice", NULL, 0, "run.xr", "", NULL, 0, 1);
    LAUNCHERsetEngineStart(nullptr);
    g_timeout_add(5, answerBox, NULL);
    done = launched == 1;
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
    static int opened;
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
    if (boxes != ++opened)
        fprintf(stderr, "the viewer did not refuse the download\n");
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
PAIRED_BENCHMARK(BM_Download64MB)->Iterations(benchq::iters(2))->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
