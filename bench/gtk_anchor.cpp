// The toolkit anchor of the start-up and idle benches, a program of its own.
//   gtk_anchor          the toolkit's main loop with one shown window and a timer every 100 ms
//                       that does nothing, as the GUI of an idle session keeps; prints "shown"
//                       once the window is mapped and the loop has gone idle; runs until killed
//   gtk_anchor --shown  a window with a menu bar of four menus, ended once the window is mapped
//                       and the loop has gone idle: the toolkit's own start to a shown window
#include <gtk/gtk.h>
#include <stdio.h>
#include <string.h>

#include <initializer_list>

static gboolean tick(gpointer) { return TRUE; }

static gboolean quitWhenIdle(gpointer)
{
    gtk_main_quit();
    return FALSE;
}

static gboolean mapped(GtkWidget *, GdkEvent *, gpointer)
{
    g_idle_add_full(G_PRIORITY_LOW, quitWhenIdle, nullptr, nullptr);
    return FALSE;
}

static gboolean sayShown(gpointer)
{
    fputs("shown\n", stdout);
    fflush(stdout);
    return FALSE;
}

static gboolean idleMapped(GtkWidget *, GdkEvent *, gpointer)
{
    g_idle_add_full(G_PRIORITY_LOW, sayShown, nullptr, nullptr);
    return FALSE;
}

int main(int argc, char **argv)
{
    if (!gtk_init_check(&argc, &argv))
        return 1;
    bool shown = argc > 1 && strcmp(argv[1], "--shown") == 0;
    GtkWidget *w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(w), 200, 40);
    if (shown) {
        GtkWidget *bar = gtk_menu_bar_new();
        for (const char *name : {"_File", "_Session", "_Tools", "_Help"})
            gtk_menu_shell_append(GTK_MENU_SHELL(bar), gtk_menu_item_new_with_mnemonic(name));
        gtk_container_add(GTK_CONTAINER(w), bar);
        g_signal_connect(w, "map-event", G_CALLBACK(mapped), nullptr);
    } else {
        g_timeout_add(100, tick, nullptr);
        g_signal_connect(w, "map-event", G_CALLBACK(idleMapped), nullptr);
    }
    gtk_widget_show_all(w);
    gtk_main();
    return 0;
}
