// The share-list editor's user list as its tests read and drive it: rows as
// "name/permission/sharing id", a row put under the cursor.
#pragma once

#include <gtk/gtk.h>

#include <string>
#include <vector>

namespace sharelistview {

inline GtkTreeView *users(GtkWidget *editor)
{
    return GTK_TREE_VIEW(g_object_get_data(G_OBJECT(editor), "lstUsers"));
}

inline std::vector<std::string> rows(GtkWidget *editor)
{
    std::vector<std::string> out;
    GtkTreeModel *m = gtk_tree_view_get_model(users(editor));
    GtkTreeIter it;
    for (gboolean more = gtk_tree_model_get_iter_first(m, &it); more; more = gtk_tree_model_iter_next(m, &it)) {
        gchar *n = NULL;
        gint p = 0, id = 0;
        gtk_tree_model_get(m, &it, 0, &n, 1, &p, 2, &id, -1);
        out.push_back(std::string(n) + "/" + std::to_string(p) + "/" + std::to_string(id));
        g_free(n);
    }
    return out;
}

inline void select(GtkWidget *editor, int row)
{
    GtkTreePath *path = gtk_tree_path_new_from_indices(row, -1);
    gtk_tree_view_set_cursor(users(editor), path, NULL, FALSE);
    gtk_tree_path_free(path);
}

}  // namespace sharelistview
