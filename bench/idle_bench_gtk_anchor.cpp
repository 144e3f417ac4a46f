// The idle bench's second anchor: the toolkit's main loop with one shown window and a timer
// every 100 ms that does nothing, as the GUI of an idle session keeps; runs until killed.
#include <gtk/gtk.h>

static gboolean tick(gpointer) { return TRUE; }

int main(int argc, char **argv)
{
    if (!gtk_init_check(&argc, &argv))
        return 1;
    GtkWidget *w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(w), 200, 40);
    gtk_widget_show_all(w);
    g_timeout_add(100, tick, nullptr);
    gtk_main();
    return 0;
}
