/*
 * Tracks which top-level GTK windows besides the main one are on screen, and publishes whether
 * there are any in a flag that the engine thread reads. Emission hooks on GtkWidget signals watch
 * the whole process, so a dialog needs no code of its own to be counted. Map events add to a table
 * and post a request to the engine, while unmapping or destruction takes the window out again.
 * HOLDstart installs the hooks; HOLDstop removes them and clears the flag.
 */
#include "dialogs/sessionhold.h"

#include <string.h>

#include "dix/enginemsg.h"
#include "dix/leanx/session.h"
#include "engine/engine_queue.h"

static GtkWidget *s_main;
static GHashTable *s_held;
static gulong s_mapHook, s_unmapHook, s_unmapEventHook;

static void holdUpdate(void)
{
    // Read by the engine thread.
    __atomic_store_n(&bSessionHeldBack, HOLDcount() ? 1 : 0, __ATOMIC_RELAXED);
}

static void holdTell(int mainWindow)
{
    EngineRequest r;
    memset(&r, 0, sizeof r);
    r.type = REQ_DIALOG_SHOWN;
    r.argument = mainWindow;
    engine_notify(&r);
}

static void holdRelease(GtkWidget *w, gpointer)
{
    // Unmap, unmap-event and destroy can all report one window; only the first finds it in the
    // table, so the later ones change nothing.
    if (s_held && g_hash_table_remove(s_held, w)) {
        g_signal_handlers_disconnect_by_func(w, (gpointer)holdRelease, NULL);
        holdUpdate();
    }
}

static gboolean onMapped(GSignalInvocationHint *, guint n, const GValue *values, gpointer)
{
    GObject *o = n ? (GObject *)g_value_get_object(&values[0]) : NULL;
    // Returning TRUE keeps an emission hook installed; FALSE would remove it.
    if (!s_main || !o || !GTK_IS_WINDOW(o))
        return TRUE;
    GtkWidget *w = GTK_WIDGET(o);
    if (w == s_main) {
        holdTell(1);
        return TRUE;
    }
    // menus, tooltips and drop-down lists are popups of a window already counted
    if (gtk_window_get_window_type(GTK_WINDOW(w)) != GTK_WINDOW_TOPLEVEL)
        return TRUE;
    // A window mapped again while held must not gain a second destroy handler.
    if (!g_hash_table_lookup(s_held, w)) {
        g_hash_table_insert(s_held, w, w);
        g_signal_connect(w, "destroy", G_CALLBACK(holdRelease), NULL);
        holdUpdate();
    }
    holdTell(0);
    return TRUE;
}

static gboolean onUnmapped(GSignalInvocationHint *, guint n, const GValue *values, gpointer)
{
    GObject *o = n ? (GObject *)g_value_get_object(&values[0]) : NULL;
    if (o && GTK_IS_WINDOW(o))
        holdRelease(GTK_WIDGET(o), NULL);
    return TRUE;
}

void HOLDstart(GtkWidget *mainWindow)
{
    // A repeated start would otherwise install the hooks twice.
    HOLDstop();
    s_main = mainWindow;
    s_held = g_hash_table_new(g_direct_hash, g_direct_equal);
    s_mapHook = g_signal_add_emission_hook(g_signal_lookup("map-event", GTK_TYPE_WIDGET), 0, onMapped, NULL, NULL);
    s_unmapHook = g_signal_add_emission_hook(g_signal_lookup("unmap", GTK_TYPE_WIDGET), 0, onUnmapped, NULL, NULL);
    s_unmapEventHook =
        g_signal_add_emission_hook(g_signal_lookup("unmap-event", GTK_TYPE_WIDGET), 0, onUnmapped, NULL, NULL);
}

void HOLDstop(void)
{
    if (!s_held)
        return;
    g_signal_remove_emission_hook(g_signal_lookup("map-event", GTK_TYPE_WIDGET), s_mapHook);
    g_signal_remove_emission_hook(g_signal_lookup("unmap", GTK_TYPE_WIDGET), s_unmapHook);
    g_signal_remove_emission_hook(g_signal_lookup("unmap-event", GTK_TYPE_WIDGET), s_unmapEventHook);
    GHashTableIter it;
    gpointer key;
    g_hash_table_iter_init(&it, s_held);
    while (g_hash_table_iter_next(&it, &key, NULL))
        g_signal_handlers_disconnect_by_func(key, (gpointer)holdRelease, NULL);
    g_hash_table_destroy(s_held);
    s_held = NULL;
    s_main = NULL;
    holdUpdate();
}

int HOLDcount(void)
{
    return s_held ? (int)g_hash_table_size(s_held) : 0;
}
