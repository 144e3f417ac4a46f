// Filling the suspended-sessions list with 10,000 records as the dialog does (icons, the
// "Display ID", the time text, the hidden state, then shown in a view with sortable columns) against a
// bare GtkListStore fill of the same rows, on a private Xvfb. ratio = ours / bare (goal 1.5).
#include "bench/gtkxvfb.h"
#include "bench/paired.h"
#include "dialogs/sessionlists.h"
#include "src/query.h"

#include <gtk/gtk.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// Fills a session list store from one set of made-up records in two ways and compares the times.
// Rows builds the records once per benchmark run and keeps them twice: as the linked list that
// SESSLISTfillSuspended takes, and as a vector of the same pointers for the bare loop. The list is
// what the destructor frees; the vector owns nothing, so its pointers are good only while Rows
// lives. Both timed lambdas create a fresh store and drop it again, so teardown counts on each
// side.
struct Rows {
    PLIST list = nullptr;
    std::vector<SuspendedProxy *> records;
    Rows(int n)
    {
        for (int i = 0; i < n; i++) {
            // calloc leaves the fields that are not set below null or zero.
            SuspendedProxy *p = (SuspendedProxy *)calloc(1, sizeof *p);
            char text[64];
            // Node and user names repeat while the desk number does not: record 100 gets node3 and
            // user9;desk100.cfg.
            snprintf(text, sizeof text, "node%d", i % 97);
            p->node = strdup(text);
            snprintf(text, sizeof text, "user%d;desk%d.cfg", i % 13, i);
            p->xdeskset = strdup(text);
            p->suspendedFrom = strdup("workstation-12");
            snprintf(text, sizeof text, "session number %d", i);
            p->description = strdup(text);
            p->display = i;
            p->time = 1700000000 + i * 61;
            p->running = i % 3 != 0;
            PLIST_AddToEnd(&list, p);
            records.push_back(p);
        }
    }
    ~Rows() { freeSuspendedProxyList(list); }
};

void BM_SuspendedListFill(benchmark::State &state)
{
    if (!benchx::startGtk()) {
        state.SkipWithError("no Xvfb or no display");
        return;
    }
    Rows rows((int)state.range(0));
    GtkWidget *owner = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    // Done once, outside the timed lambdas, so setting up the icons does not count towards the
    // fill.
    SESSLISTinitIcons(owner);
    auto ours = [&] {
        GtkListStore *store = SESSLISTnewSuspendedStore();
        GtkWidget *view = gtk_tree_view_new();
        // The column number serves as both the text source and the sort id. The loop stops before
        // SUSP_COL_STATE, so the state is stored but gets no column in the view.
        for (int c = SUSP_COL_DISPLAY; c < SUSP_COL_STATE; c++) {
            GtkTreeViewColumn *col =
                gtk_tree_view_column_new_with_attributes("c", gtk_cell_renderer_text_new(), "text", c, NULL);
            gtk_tree_view_column_set_sort_column_id(col, c);
            gtk_tree_view_append_column(GTK_TREE_VIEW(view), col);
        }
        SESSLISTfillSuspended(owner, store, rows.list, "cm.example");
        // The view gets the store only after it is filled, so it does not have to follow each row
        // as it is inserted.
        gtk_tree_view_set_model(GTK_TREE_VIEW(view), GTK_TREE_MODEL(store));
        // The view took its own reference with the model, so dropping this one leaves the view
        // keeping the store alive.
        g_object_unref(store);
        // A new widget has only a floating reference. Sinking it gives this code one of its own,
        // so view is still valid after the destroy and the unref below releases it.
        gtk_widget_destroy(g_object_ref_sink(view));
        g_object_unref(view);
    };
    // Position -1 appends each row, and the last -1 ends the column list. The time goes in as an
    // empty text and no icons are set, so the cost of preparing them shows up only on our side.
    auto bare = [&] {
        GtkListStore *store = SESSLISTnewSuspendedStore();
        GtkTreeIter it;
        for (const SuspendedProxy *p : rows.records)
            gtk_list_store_insert_with_values(store, &it, -1, SUSP_COL_DISPLAY, p->node, SUSP_COL_XDESKSET,
                                              p->xdeskset, SUSP_COL_TIME, "", SUSP_COL_FROM, p->suspendedFrom,
                                              SUSP_COL_DESCRIPTION, p->description, SUSP_COL_STATE, (int)p->running,
                                              -1);
        g_object_unref(store);
    };
    paired::run(state, ours, bare, 1);
    gtk_widget_destroy(owner);
}

}  // namespace

PAIRED_BENCHMARK(BM_SuspendedListFill)->Arg(10000)->Iterations(benchq::iters(10))->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
