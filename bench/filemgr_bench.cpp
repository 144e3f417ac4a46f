// Listing 10,000 server files in the file manager's list as the manager does (icons by
// owner, formatted and bounded names, the model's columns, the case-insensitive sort by
// name, shown in a view) against a bare GtkListStore fill of the same rows, on a private
// Xvfb. ratio = ours / bare (goal 1.5).
#include "bench/gtkxvfb.h"
#include "bench/paired.h"
#include "editors/filemgr.h"
#include "src/userfiles.h"

#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

namespace {

// Own, shared and group files in a mixed order, as a server lists them.
struct Files {
    PLIST list = nullptr;
    std::vector<std::string> shown;
    Files(int n)
    {
        for (int i = 0; i < n; i++) {
            char name[64];
            // 7919 shares no factor with 10,000, so at that size every number occurs once, out of
            // order: i = 1 gives 07919, i = 2 gives 05838.
            snprintf(name, sizeof name, "%s desk %05d.cfg", i % 2 ? "Team" : "home", (i * 7919) % n);
            // Multiples of 5 get "-", other multiples of 7 "staff", the rest an empty owner. The
            // type below is 'e' for exactly the "staff" rows, so i = 7 is shown as "Team desk
            // 05433.cfg@staff".
            const char *owner = i % 5 == 0 ? "-" : i % 7 == 0 ? "staff" : "";
            int type = i % 7 == 0 && i % 5 ? 'e' : 'p';
            UserFileListEntry *e = (UserFileListEntry *)calloc(1, sizeof *e);
            e->file = ufFromComponents(owner, type, name, "");
            PLIST_AddToEnd(&list, e);
            // Made ahead of timing, so the bare fill pays for no name formatting.
            shown.push_back(type == 'e' ? std::string(name) + "@" + owner : name);
        }
    }
    ~Files() { freeUserFileList(list); }
};

void BM_ManagerListFill(benchmark::State &state)
{
    if (!benchx::startGtk()) {
        state.SkipWithError("no Xvfb or no display");
        return;
    }
    Files files((int)state.range(0));
    GtkWidget *owner = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    MGRinitIcons(owner);
    // Borrowed: g_object_get_data adds no reference, so the owner window has to live until both
    // sides have finished running.
    GdkPixbuf *icon = (GdkPixbuf *)g_object_get_data(G_OBJECT(owner), "iconEditable");
    auto ours = [&] {
        GtkListStore *store = MGRnewStore();
        GtkWidget *view = gtk_tree_view_new();
        GtkTreeViewColumn *col = gtk_tree_view_column_new();
        GtkCellRenderer *pix = gtk_cell_renderer_pixbuf_new();
        gtk_tree_view_column_pack_start(col, pix, FALSE);
        gtk_tree_view_column_add_attribute(col, pix, "pixbuf", MGR_COL_ICON);
        GtkCellRenderer *txt = gtk_cell_renderer_text_new();
        gtk_tree_view_column_pack_start(col, txt, TRUE);
        gtk_tree_view_column_add_attribute(col, txt, "text", MGR_COL_NAME);
        gtk_tree_view_append_column(GTK_TREE_VIEW(view), col);
        // Filled before the view gets the model, so the view does not have to follow each
        // insertion and the sort.
        MGRfillStore(store, files.list, owner, 1, 1);
        gtk_tree_view_set_model(GTK_TREE_VIEW(view), GTK_TREE_MODEL(store));
        // The view holds its own reference to the model, so the store now goes away with the view.
        g_object_unref(store);
        // A new widget has a floating reference; sinking it gives this code one to drop after the
        // destroy. The view is never put in a window, so no drawing is timed, but building and
        // freeing it are.
        gtk_widget_destroy(g_object_ref_sink(view));
        g_object_unref(view);
    };
    auto bare = [&] {
        // The types must stand in the order of the MGR_COL_ indices used below.
        GtkListStore *store = gtk_list_store_new(MGR_COLUMNS, GDK_TYPE_PIXBUF, G_TYPE_STRING, G_TYPE_STRING,
                                                 G_TYPE_INT, G_TYPE_INT, G_TYPE_STRING, G_TYPE_STRING,
                                                 G_TYPE_STRING);
        GtkTreeIter it;
        // Position -1 appends and the values go in with the row, so each row is announced once,
        // already complete; the last -1 ends the column list.
        for (const std::string &n : files.shown)
            gtk_list_store_insert_with_values(store, &it, -1, MGR_COL_ICON, icon, MGR_COL_NAME, n.c_str(),
                                              MGR_COL_SOURCE, "", MGR_COL_SOURCE_GLOBAL, 0, MGR_COL_STATE, 1,
                                              MGR_COL_EXACT, n.c_str(), MGR_COL_GROUP, "", MGR_COL_SOURCE_GROUP, "",
                                              -1);
        g_object_unref(store);
    };
    paired::run(state, ours, bare, 1);
    gtk_widget_destroy(owner);
}

}  // namespace

// The argument is the number of files, read through state.range(0).
PAIRED_BENCHMARK(BM_ManagerListFill)->Arg(10000)->Iterations(benchq::iters(10))->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
