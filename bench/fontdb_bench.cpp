// Filling the font database list as the editor does when it opens, from 5,000 server
// directories and a "FONT" section naming 1,000 of them (every fifth, from the end, half of
// them enabled), against a bare GtkListStore fill of the same 5,000 rows, on a private Xvfb.
// ratio = ours / bare (goal 2: a search of the whole list per entry shows at once).
#include "bench/gtkxvfb.h"
#include "bench/paired.h"
#include "editors/fontdb.h"
#include "src/query.h"

#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

namespace {

void BM_FontListFill(benchmark::State &state)
{
    if (!benchx::startGtk()) {
        state.SkipWithError("no Xvfb or no display");
        return;
    }
    const int n = (int)state.range(0), named = n / 5;
    PLIST fonts = nullptr;
    std::vector<std::string> dirs;
    for (int i = 0; i < n; i++) {
        char text[96];
        snprintf(text, sizeof text, "/usr/share/fonts/X11/set%04d/misc", i);
        dirs.push_back(text);
        PLIST_AddToEnd(&fonts, genericNewElement(0, 0, text, (uint32_t)dirs.back().size()));
    }
    CfgFile *file = CFG_newFile();
    CFG_addEmptySectionToFile(file, "FONT");
    CfgBlock *b = CFG_getSection(file, "FONT");
    int enabled = 0, disabled = 0;
    for (int k = 0; k < named; k++) {
        const std::string &dir = dirs[(size_t)(n - 1 - 5 * k)];
        char key[32];
        snprintf(key, sizeof key, k % 2 ? "DPath%d" : "Path%d", k % 2 ? ++disabled : ++enabled);
        CFG_setKey(b, key, dir.c_str());
    }
    CFG_setKey(b, "Count", std::to_string(enabled).c_str());
    CFG_setKey(b, "DCount", std::to_string(disabled).c_str());
    GdkPixbuf *icon = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 16, 16);
    auto ours = [&] {
        GHashTable *rows = nullptr;
        GtkListStore *store = fontNewList(&rows);
        fontFillList(store, rows, fonts, file, icon, icon);
        g_hash_table_destroy(rows);
        g_object_unref(store);
    };
    auto bare = [&] {
        GHashTable *rows = nullptr;
        GtkListStore *store = fontNewList(&rows);
        GtkTreeIter it;
        for (const std::string &d : dirs)
            gtk_list_store_insert_with_values(store, &it, -1, 0, FALSE, 1, icon, 2, d.c_str(), 3, 0, -1);
        g_hash_table_destroy(rows);
        g_object_unref(store);
    };
    paired::run(state, ours, bare, 4);
    g_object_unref(icon);
    CFG_freeFile(file);
    LXPMFreeGenericList(fonts);
}

}  // namespace

PAIRED_BENCHMARK(BM_FontListFill)->Arg(5000)->Iterations(benchq::iters(10))->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
