#include "utils/testhook.h"

#include "engine/engine_queue.h"
#include "utils/gtkutils.h"
#include "utils/testwatch.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static char *hookPath;
static GString *lastShown;
static GPtrArray *violations;  // every distinct one seen, in order
static guint violationsTaken;
static guint fitTimer;
// Findings of the last measure and of this one, each with the time it was first seen.
static GHashTable *heldBefore, *heldNow;

static void putEscaped(GString *out, const char *text)
{
    for (const char *p = text ? text : ""; *p; p++) {
        switch (*p) {
        case '\t':
            g_string_append(out, "\\t");
            break;
        case '\n':
            g_string_append(out, "\\n");
            break;
        case '\r':
            g_string_append(out, "\\r");
            break;
        case '\\':
            g_string_append(out, "\\\\");
            break;
        default:
            g_string_append_c(out, *p);
        }
    }
}

// A list's row count and cursor row, with that row's top and height in the widget (below
// the column titles): "rows=N cursor=R y=Y h=H", cursor -1 without one.
static gchar *treeCursor(GtkTreeView *v)
{
    GtkTreeModel *m = gtk_tree_view_get_model(v);
    int rows = m ? gtk_tree_model_iter_n_children(m, NULL) : 0;
    GtkTreePath *path = NULL;
    gtk_tree_view_get_cursor(v, &path, NULL);
    if (!path || !GTK_WIDGET_REALIZED(GTK_WIDGET(v))) {
        gtk_tree_path_free(path);
        return g_strdup_printf("rows=%d cursor=-1", rows);
    }
    GdkRectangle r;
    gtk_tree_view_get_background_area(v, path, NULL, &r);
    int wx = 0, wy = 0;
    gtk_tree_view_convert_bin_window_to_widget_coords(v, r.x, r.y, &wx, &wy);
    gchar *out = g_strdup_printf("rows=%d cursor=%d y=%d h=%d", rows, gtk_tree_path_get_indices(path)[0], wy, r.height);
    gtk_tree_path_free(path);
    return out;
}

static gchar *shownText(GtkWidget *w)
{
    if (GTK_IS_LABEL(w))
        return g_strdup(gtk_label_get_text(GTK_LABEL(w)));
    if (GTK_IS_ENTRY(w))  // hidden characters are never reported
        return g_strdup(gtk_entry_get_visibility(GTK_ENTRY(w)) ? gtk_entry_get_text(GTK_ENTRY(w)) : "");
    if (GTK_IS_TEXT_VIEW(w)) {
        GtkTextBuffer *b = gtk_text_view_get_buffer(GTK_TEXT_VIEW(w));
        GtkTextIter s, e;
        gtk_text_buffer_get_bounds(b, &s, &e);
        return gtk_text_buffer_get_text(b, &s, &e, TRUE);
    }
    if (GTK_IS_WINDOW(w))
        return g_strdup(gtk_window_get_title(GTK_WINDOW(w)));
    if (GTK_IS_TREE_VIEW(w))
        return treeCursor(GTK_TREE_VIEW(w));
    if (GTK_IS_BUTTON(w) && gtk_button_get_label(GTK_BUTTON(w)))
        return g_strdup(gtk_button_get_label(GTK_BUTTON(w)));
    return g_strdup("");
}

static const char *stockOf(GtkWidget *w)
{
    if (!GTK_IS_IMAGE(w) || gtk_image_get_storage_type(GTK_IMAGE(w)) != GTK_IMAGE_STOCK)
        return "";
    gchar *id = NULL;
    gtk_image_get_stock(GTK_IMAGE(w), &id, NULL);
    return id ? id : "";
}

static int activeOf(GtkWidget *w)
{
    if (GTK_IS_TOGGLE_BUTTON(w))
        return gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(w));
    if (GTK_IS_CHECK_MENU_ITEM(w))
        return gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(w));
    return 0;
}

static void describe(GString *out, GtkWidget *top, const char *name, GtkWidget *w)
{
    int ox = 0, oy = 0, x = 0, y = 0;
    // A widget shown in a window of its own (a menu's items) is placed by that window.
    GtkWidget *own = gtk_widget_get_toplevel(w);
    GtkWidget *base = own && own != top && GTK_WIDGET_MAPPED(own) && own->window ? own : top;
    if (base->window)
        gdk_window_get_origin(base->window, &ox, &oy);
    if (w != base && !gtk_widget_translate_coordinates(w, base, 0, 0, &x, &y))
        x = y = 0;
    // A closed menu's items keep their mapped flag: they show only while their window does.
    int shown = GTK_WIDGET_MAPPED(w) && (!own || own == top || GTK_WIDGET_MAPPED(own));
    gchar *text = shownText(w);
    g_string_append_printf(out, "widget\t%lu\t%s\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t%s\t",
                           (unsigned long)GDK_WINDOW_XID(top->window), name, ox + x, oy + y, w->allocation.width,
                           w->allocation.height, shown, GTK_WIDGET_IS_SENSITIVE(w) ? 1 : 0,
                           activeOf(w), gtk_widget_is_focus(w) ? 1 : 0, GTK_WIDGET_HAS_DEFAULT(w) ? 1 : 0,
                           stockOf(w));
    putEscaped(out, text);
    g_string_append_c(out, '\n');
    g_free(text);
}

// A list view's rows as "name#n": each row's rectangle, whether it is selected, and its text
// cells apart by tabs.
static void describeRows(GString *out, GtkWidget *top, const char *name, GtkWidget *w)
{
    GtkTreeView *view = GTK_TREE_VIEW(w);
    GtkTreeModel *m = gtk_tree_view_get_model(view);
    GtkTreeSelection *sel = gtk_tree_view_get_selection(view);
    int ox = 0, oy = 0, vx = 0, vy = 0;
    if (!m || !top->window || !gtk_widget_translate_coordinates(w, top, 0, 0, &vx, &vy))
        return;
    gdk_window_get_origin(top->window, &ox, &oy);
    GtkTreeIter it;
    int n = 0;
    for (gboolean ok = gtk_tree_model_get_iter_first(m, &it); ok; ok = gtk_tree_model_iter_next(m, &it), n++) {
        GtkTreePath *path = gtk_tree_model_get_path(m, &it);
        GdkRectangle r = {0, 0, 0, 0};
        int x = 0, y = 0;
        gtk_tree_view_get_background_area(view, path, NULL, &r);
        gtk_tree_view_convert_bin_window_to_widget_coords(view, r.x, r.y, &x, &y);
        int shown = GTK_WIDGET_MAPPED(w) && y >= 0 && y + r.height <= w->allocation.height;
        g_string_append_printf(out, "widget\t%lu\t%s#%d\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t0\t0\t\t",
                               (unsigned long)GDK_WINDOW_XID(top->window), name, n, ox + vx + x, oy + vy + y,
                               w->allocation.width, r.height, shown, GTK_WIDGET_IS_SENSITIVE(w) ? 1 : 0,
                               gtk_tree_selection_path_is_selected(sel, path) ? 1 : 0);
        gtk_tree_path_free(path);
        GString *cells = g_string_new(NULL);
        int first = 1;
        for (int c = 0; c < gtk_tree_model_get_n_columns(m); c++) {
            if (gtk_tree_model_get_column_type(m, c) != G_TYPE_STRING)
                continue;
            gchar *cell = NULL;
            gtk_tree_model_get(m, &it, c, &cell, -1);
            if (!first)
                g_string_append_c(cells, '\t');
            first = 0;
            g_string_append(cells, cell ? cell : "");
            g_free(cell);
        }
        putEscaped(out, cells->str);
        g_string_free(cells, TRUE);
        g_string_append_c(out, '\n');
    }
}

static void noteViolation(gchar *text)
{
    if (!violations)
        violations = g_ptr_array_new();
    for (guint i = 0; i < violations->len; i++)
        if (!strcmp((const char *)g_ptr_array_index(violations, i), text)) {
            g_free(text);
            return;
        }
    g_ptr_array_add(violations, text);
}

// A window as a violation names it: its title, or for a pop-up menu the window it belongs to.
static gchar *windowName(GtkWidget *top)
{
    const char *title = gtk_window_get_title(GTK_WINDOW(top));
    if (title && *title)
        return g_strdup_printf("window \"%s\"", title);
    GtkWidget *child = GTK_BIN(top)->child;
    if (child && GTK_IS_MENU(child)) {
        GtkWidget *attach = gtk_menu_get_attach_widget(GTK_MENU(child));
        GtkWidget *owner = attach ? gtk_widget_get_toplevel(attach) : NULL;
        const char *ot = owner && GTK_IS_WINDOW(owner) ? gtk_window_get_title(GTK_WINDOW(owner)) : NULL;
        return g_strdup_printf("pop-up menu of \"%s\"", ot ? ot : "");
    }
    return g_strdup_printf("untitled %s", G_OBJECT_TYPE_NAME(top));
}

struct FitWalk {
    const char *window;
    int sw, sh;
};

static void fitLabels(GtkWidget *w, gpointer data)
{
    const FitWalk *f = (const FitWalk *)data;
    // What a scrolled view holds may ask for more: it scrolls.
    if (!GTK_WIDGET_MAPPED(w) || GTK_IS_VIEWPORT(w) || GTK_IS_LAYOUT(w))
        return;
    if (GTK_IS_LABEL(w) && (w->requisition.width > f->sw || w->requisition.height > f->sh)) {
        gchar *text = g_strndup(gtk_label_get_text(GTK_LABEL(w)), 60);
        GString *shown = g_string_new(NULL);
        putEscaped(shown, g_utf8_validate(text, -1, NULL) ? text : "");
        noteViolation(g_strdup_printf("label \"%s\" in %s asks %dx%d, screen %dx%d", shown->str, f->window,
                                      w->requisition.width, w->requisition.height, f->sw, f->sh));
        g_string_free(shown, TRUE);
        g_free(text);
    }
    if (GTK_IS_CONTAINER(w))
        gtk_container_forall(GTK_CONTAINER(w), fitLabels, data);
}

// A finding that needs a settled window: taken once it has stayed the same for a fifth of a second
// of measures (the window manager frames a new window where it asked to be before it moves it
// where it goes, and sizes it after; on a loaded machine that can take several measures).
static void noteHeld(gchar *text)
{
    gint64 now = g_get_monotonic_time();
    gpointer since = heldBefore ? g_hash_table_lookup(heldBefore, text) : NULL;
    gint64 first = since ? *(gint64 *)since : now;
    if (!g_hash_table_lookup(heldNow, text)) {
        gint64 *t = g_new(gint64, 1);
        *t = first;
        g_hash_table_insert(heldNow, g_strdup(text), t);
    }
    if (now - first >= 200000)
        noteViolation(text);
    else
        g_free(text);
}

static void firstLabel(GtkWidget *w, gpointer data)
{
    const char **text = (const char **)data;
    if (*text)
        return;
    if (GTK_IS_LABEL(w))
        *text = gtk_label_get_text(GTK_LABEL(w));
    else if (GTK_IS_CONTAINER(w))
        gtk_container_forall(GTK_CONTAINER(w), firstLabel, data);
}

struct ButtonWalk {
    GtkWidget *top;
    const char *window;
    int sw, sh;
};

// Every mapped button of a button box lies inside its window and the screen, at the size
// it asks for.
static void fitButtons(GtkWidget *w, gpointer data)
{
    const ButtonWalk *f = (const ButtonWalk *)data;
    if (!GTK_WIDGET_MAPPED(w))
        return;
    if (GTK_IS_BUTTON(w) && w->parent && GTK_IS_BUTTON_BOX(w->parent)) {
        int ox = 0, oy = 0, x = 0, y = 0;
        gdk_window_get_origin(f->top->window, &ox, &oy);
        if (!gtk_widget_translate_coordinates(w, f->top, 0, 0, &x, &y))
            return;
        x += ox;
        y += oy;
        int bw = w->allocation.width, bh = w->allocation.height;
        int ww = f->top->allocation.width, wh = f->top->allocation.height;
        GtkRequisition asks;
        gtk_widget_get_child_requisition(w, &asks);
        if (bw < asks.width || bh < asks.height || x < ox || y < oy || x + bw > ox + ww || y + bh > oy + wh || x < 0 ||
            y < 0 || x + bw > f->sw || y + bh > f->sh) {
            const char *label = NULL;
            firstLabel(w, &label);
            GString *shown = g_string_new(NULL);
            putEscaped(shown, label && g_utf8_validate(label, -1, NULL) ? label : "");
            noteHeld(g_strdup_printf("button \"%s\" of %s: %dx%d at %d,%d asks %dx%d, window %dx%d at %d,%d, screen %dx%d",
                                     shown->str, f->window, bw, bh, x, y, asks.width, asks.height, ww, wh, ox, oy,
                                     f->sw, f->sh));
            g_string_free(shown, TRUE);
        }
        return;
    }
    if (GTK_IS_CONTAINER(w))
        gtk_container_forall(GTK_CONTAINER(w), fitButtons, data);
}

// A top-level is measured once the window manager has answered for the size it now has: a
// configure of that size seen since it was mapped (the window shows first at the size it
// asked, with children not yet placed for it). Without a window manager no answer comes.
static const char kAnswered[] = "tvmxc-hook-answered";

static gboolean onConfigureEmitted(GSignalInvocationHint *, guint n, const GValue *values, gpointer)
{
    GObject *o = n >= 2 ? (GObject *)g_value_get_object(&values[0]) : NULL;
    GdkEventConfigure *e = n >= 2 ? (GdkEventConfigure *)g_value_get_boxed(&values[1]) : NULL;
    if (o && e && GTK_IS_WINDOW(o))
        g_object_set_data(o, kAnswered, GINT_TO_POINTER((e->width & 0xFFFF) << 16 | (e->height & 0xFFFF) | 1 << 31));
    return TRUE;
}

static gboolean onUnmapEmitted(GSignalInvocationHint *, guint n, const GValue *values, gpointer)
{
    GObject *o = n >= 1 ? (GObject *)g_value_get_object(&values[0]) : NULL;
    if (o && GTK_IS_WINDOW(o))
        g_object_set_data(o, kAnswered, NULL);
    return TRUE;
}

static void watchConfigures(void)
{
    static int watching;
    if (watching)
        return;
    watching = 1;
    gpointer klass = g_type_class_ref(GTK_TYPE_WINDOW);  // the signals exist once the class does
    g_signal_add_emission_hook(g_signal_lookup("configure-event", GTK_TYPE_WIDGET), 0, onConfigureEmitted, NULL, NULL);
    g_signal_add_emission_hook(g_signal_lookup("unmap", GTK_TYPE_WIDGET), 0, onUnmapEmitted, NULL, NULL);
    g_type_class_unref(klass);
}

static int answered(GtkWidget *top, int width, int height)
{
    GdkScreen *screen = gtk_widget_get_screen(top);
    if (!strcmp(gdk_x11_screen_get_window_manager_name(screen), "unknown"))
        return 1;
    guint v = GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(top), kAnswered));
    return (v >> 31) && (int)(v >> 16 & 0x7FFF) == (width & 0x7FFF) && (int)(v & 0xFFFF) == (height & 0xFFFF);
}

// Every mapped top-level's frame (pop-up menus included) within the screen, every button of
// its button boxes within it, and no shown label asking for more than the screen.
static void measureFit(void)
{
    GdkScreen *screen = gdk_display_get_default() ? gdk_screen_get_default() : NULL;
    if (!screen)
        return;
    int sw = gdk_screen_get_width(screen), sh = gdk_screen_get_height(screen);
    if (heldBefore)
        g_hash_table_destroy(heldBefore);
    heldBefore = heldNow;
    heldNow = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    GList *tops = gtk_window_list_toplevels();
    for (GList *t = tops; t; t = t->next) {
        GtkWidget *top = GTK_WIDGET(t->data);
        if (!GTK_WIDGET_MAPPED(top) || !top->window)
            continue;
        // A window that asked the manager for a new size and has not yet been told it holds
        // children placed for the size it asked and its old allocation: measured once settled.
        if (GTK_WINDOW(top)->configure_request_count)
            continue;
        // Nor one whose allocation is not yet its window's size (the toolkit lays it out on
        // the next turn of the loop).
        gint gw = 0, gh = 0;
        gdk_drawable_get_size(top->window, &gw, &gh);
        if (gw != top->allocation.width || gh != top->allocation.height)
            continue;
        if (!answered(top, gw, gh))
            continue;
        GdkRectangle r;
        gdk_window_get_frame_extents(top->window, &r);
        gchar *name = windowName(top);
        if (r.x < 0 || r.y < 0 || r.x + r.width > sw || r.y + r.height > sh)
            noteHeld(g_strdup_printf("%s: %dx%d at %d,%d, screen %dx%d", name, r.width, r.height, r.x, r.y, sw, sh));
        FitWalk f = {name, sw, sh};
        fitLabels(top, &f);
        ButtonWalk b = {top, name, sw, sh};
        fitButtons(top, &b);
        g_free(name);
    }
    g_list_free(tops);
}

static gboolean fitTick(gpointer)
{
    measureFit();
    return TRUE;
}

static gboolean report(gpointer)
{
    if (!gdk_display_get_default())
        return TRUE;
    measureFit();
    GString *out = g_string_new(NULL);
    GList *tops = gtk_window_list_toplevels();
    for (GList *t = tops; t; t = t->next) {
        GtkWidget *top = GTK_WIDGET(t->data);
        if (!GTK_WIDGET_MAPPED(top) || !top->window)
            continue;
        g_string_append_printf(out, "window\t%lu\t", (unsigned long)GDK_WINDOW_XID(top->window));
        putEscaped(out, gtk_window_get_title(GTK_WINDOW(top)));
        g_string_append_c(out, '\n');
        for (const GSList *n = GTKregisteredNames(top); n; n = n->next) {
            GtkWidget *w = (GtkWidget *)g_object_get_data(G_OBJECT(top), (const char *)n->data);
            if (!w || !GTK_IS_WIDGET(w))
                continue;
            describe(out, top, (const char *)n->data, w);
            if (GTK_IS_TREE_VIEW(w))
                describeRows(out, top, (const char *)n->data, w);
            // A page carries its own names (they repeat across pages): "page/name".
            for (const GSList *m = GTKregisteredNames(w); m && w != top; m = m->next) {
                GtkWidget *child = (GtkWidget *)g_object_get_data(G_OBJECT(w), (const char *)m->data);
                if (!child || !GTK_IS_WIDGET(child))
                    continue;
                gchar *name = g_strconcat((const char *)n->data, "/", (const char *)m->data, NULL);
                describe(out, top, name, child);
                g_free(name);
            }
        }
    }
    g_list_free(tops);
    // The engine's signals waiting for the GUI: now, and the most since the start.
    size_t bytes = 0, peakBytes = 0;
    int peak = 0, count = engine_signals_pending(&bytes, &peak, &peakBytes);
    g_string_append_printf(out, "signals\t%d\t%zu\t%d\t%zu\n", count, bytes, peak, peakBytes);
    GUIwatchReport(out);
    for (guint i = 0; violations && i < violations->len; i++) {
        g_string_append(out, "violation\t");
        putEscaped(out, (const char *)g_ptr_array_index(violations, i));
        g_string_append_c(out, '\n');
    }
    if (!lastShown || strcmp(lastShown->str, out->str)) {
        gchar *tmp = g_strconcat(hookPath, ".tmp", NULL);
        if (g_file_set_contents(tmp, out->str, out->len, NULL))
            rename(tmp, hookPath);
        g_free(tmp);
        if (lastShown)
            g_string_free(lastShown, TRUE);
        lastShown = out;
    } else {
        g_string_free(out, TRUE);
    }
    return TRUE;
}

void GUItestHookStart(void)
{
    const char *path = getenv("TVMXC_GUI_HOOK");
    if (!path || !*path || hookPath)
        return;
    hookPath = g_strdup(path);
    GUIwatchStart(hookPath);
    watchConfigures();
    if (fitTimer)
        g_source_remove(fitTimer);
    fitTimer = 0;
    g_timeout_add(50, report, NULL);
}

void GUItestHookReport(void)
{
    static gint64 last;
    gint64 now = g_get_monotonic_time();
    if (hookPath && now - last >= 50000) {
        last = now;
        report(NULL);
    }
}

void GUItestFitStart(void)
{
    watchConfigures();
    if (!hookPath && !fitTimer)
        fitTimer = g_timeout_add(50, fitTick, NULL);
}

gchar *GUItestFitCheck(void)
{
    if (hookPath)
        report(NULL);
    else
        measureFit();
    if (!violations || violationsTaken == violations->len)
        return NULL;
    GString *out = g_string_new(NULL);
    for (; violationsTaken < violations->len; violationsTaken++) {
        if (out->len)
            g_string_append_c(out, '\n');
        g_string_append(out, (const char *)g_ptr_array_index(violations, violationsTaken));
    }
    return g_string_free(out, FALSE);
}
