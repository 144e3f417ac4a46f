// The font database editor and the "Font Server" dialog.
#include "editors/fontdb.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <gdk/gdkkeysyms.h>

#include "engine/engine_queue.h"
#include "foundation/net.h"
#include "session/messages.h"
#include "session/connmgr.h"
#include "session/launcher.h"
#include "session/utils.h"
#include "src/query.h"
#include "utils/gtkutils.h"
#include "utils/msgbox.h"

namespace {

// These are the model columns. COL_TEXT holds the entry exactly as the configuration or the server
// gave it, and COL_SERVER is 1 for a font server and 0 for a directory.
enum { COL_ENABLED, COL_ICON, COL_TEXT, COL_SERVER, COL_COUNT };
enum { ENTRY_MAX = 1023, SHOWN_MAX = 1024 };

// State of the one open editor, shared by all its handlers. The window being non-NULL is the sign
// that the editor is alive: onDestroy clears it, and from then on store, view and menu must not be
// used. The rows table is not tied to the window and is freed by RunFontEditor.
struct FontEditor {
    GtkWidget *window;
    GtkListStore *store;
    GtkTreeView *view;
    GtkTreeViewColumn *enableColumn;
    GtkWidget *menu;
    // It must change together with the store: a row added or removed in one and not in the other
    // breaks the duplicate check, or leaves an iterator to a row that is gone.
    GHashTable *rows;  // entry text -> its GtkTreeIter (list store iterators persist)
    int editable;
    int answer;
    GMainLoop *loop;
    // Points to the caller's pointer, so that writeSection can hand back a newly made file when
    // the caller had none.
    CfgFile **file;
};
FontEditor ed;

// Finds a child by the name it was hooked up with in build; gives NULL once the window is gone.
GtkWidget *named(const char *name)
{
    return ed.window ? lookup_widget(ed.window, name) : NULL;
}

// The pixbuf is borrowed: the window owns both icons through its object data, so callers must not
// unref it.
GdkPixbuf *iconOf(int server)
{
    return (GdkPixbuf *)g_object_get_data(G_OBJECT(ed.window), server ? "iconServer" : "iconLocal");
}

// What a row shows: valid UTF-8, bounded, control characters as blanks.
void showText(GtkTreeViewColumn *, GtkCellRenderer *cell, GtkTreeModel *model, GtkTreeIter *iter, gpointer)
{
    // The cleaning happens here, at drawing time, and not in the model, because COL_TEXT is also
    // the key in ed.rows and the value that writeSection stores.
    gchar *raw = NULL;
    gtk_tree_model_get(model, iter, COL_TEXT, &raw, -1);
    gchar *text = GTKsafeText(raw ? raw : "", SHOWN_MAX);
    // The cast keeps the bytes of multibyte characters, which are 0x80 and above, from comparing
    // as negative and being blanked.
    for (char *c = text; *c; c++)
        if ((unsigned char)*c < 0x20 || *c == 0x7f)
            *c = ' ';
    g_object_set(cell, "text", text, NULL);
    g_free(text);
    g_free(raw);
}

void forget(const char *text)
{
    g_hash_table_remove(ed.rows, text);
}
// Stores private copies of both text and iterator, so the caller's may live on the stack.
// Replacing an existing key frees the old key and iterator through the table's destroy functions.
void rememberIn(GHashTable *rows, const char *text, GtkTreeIter *iter)
{
    GtkTreeIter *copy = g_new(GtkTreeIter, 1);
    *copy = *iter;
    g_hash_table_replace(rows, g_strdup(text), copy);
}

// Inserts the row in one step with all its values and records it under its text. A position of -1
// appends, and iter is set to the new row. The caller makes sure that the text is not in the table
// yet.
void putRowIn(GtkListStore *store, GHashTable *rows, GtkTreeIter *iter, int position, int enabled, int server,
              const char *text, GdkPixbuf *icon)
{
    gtk_list_store_insert_with_values(store, iter, position, COL_ENABLED, enabled ? TRUE : FALSE, COL_ICON, icon,
                                      COL_TEXT, text, COL_SERVER, server, -1);
    rememberIn(rows, text, iter);
}

void putRow(GtkTreeIter *iter, int position, int enabled, int server, const char *text)
{
    putRowIn(ed.store, ed.rows, iter, position, enabled, server, text, iconOf(server));
}

// Finds the row that the actions work on, which is the cursor row and not the selection. Returns 0
// when there is no cursor, and then leaves iter and index unset; index may be NULL.
int cursorRow(GtkTreeIter *iter, int *index)
{
    GtkTreePath *path = NULL;
    gtk_tree_view_get_cursor(ed.view, &path, NULL);
    if (!path)
        return 0;
    int ok = gtk_tree_model_get_iter(GTK_TREE_MODEL(ed.store), iter, path);
    if (index)
        *index = gtk_tree_path_get_indices(path)[0];
    gtk_tree_path_free(path);
    return ok;
}

// Moving the cursor also emits "cursor-changed", so onCursor updates the buttons.
void setCursor(GtkTreeIter *iter)
{
    GtkTreePath *path = gtk_tree_model_get_path(GTK_TREE_MODEL(ed.store), iter);
    gtk_tree_view_set_cursor(ed.view, path, NULL, FALSE);
    gtk_tree_path_free(path);
}

// Fits only the integer-sized columns, COL_SERVER and COL_ENABLED, since a gboolean is a gint.
int rowInt(GtkTreeIter *iter, int column)
{
    gint v = 0;
    gtk_tree_model_get(GTK_TREE_MODEL(ed.store), iter, column, &v, -1);
    return v;
}

void sens(const char *name, int on)
{
    GtkWidget *w = named(name);
    if (w)
        gtk_widget_set_sensitive(w, on != 0);
}

// Derives the state of every button and menu item from the cursor row, so it has to run after each
// change of cursor, row order or row count. With three rows and the cursor on the first, Up is off
// and Down is on. In the viewer all of them are off.
void updateSensitivity(void)
{
    if (!ed.window)
        return;
    sens("btnAdd", ed.editable);
    GtkTreeIter it;
    int index = 0;
    int have = ed.editable && cursorRow(&it, &index);
    int server = have && rowInt(&it, COL_SERVER);
    int rows = gtk_tree_model_iter_n_children(GTK_TREE_MODEL(ed.store), NULL);
    // Only entries of the server kind can be changed or deleted; directories come from the
    // system's list and can just be moved and switched on or off.
    static const char *const serverOnly[] = {"btnChange", "itmChange", "btnDelete", "itmDelete", NULL};
    for (const char *const *n = serverOnly; *n; n++)
        sens(*n, server);
    sens("btnUp", have && index > 0);
    sens("itmUp", have && index > 0);
    sens("btnDown", have && index < rows - 1);
    sens("itmDown", have && index < rows - 1);
}

void focusList(void)
{
    if (ed.window) {
        gtk_widget_grab_focus(GTK_WIDGET(ed.view));
        gtk_window_present(GTK_WINDOW(ed.window));
    }
}

// ---- filling ----

}  // namespace

// The table owns its keys and iterators and frees them with g_free. The caller owns both results:
// it drops its reference to the store and destroys the table.
GtkListStore *fontNewList(GHashTable **rows)
{
    *rows = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    return gtk_list_store_new(COL_COUNT, G_TYPE_BOOLEAN, GDK_TYPE_PIXBUF, G_TYPE_STRING, G_TYPE_INT);
}

// Builds the list in two steps: first all system fonts, disabled, in the order given; then the
// configured entries are pulled to the top, enabled ones before disabled ones. With A, B, C listed
// and Path1=C, Path2=tcp/host:7100, DPath1=A, the rows become C, tcp/host:7100, A, B, of which the
// first two are enabled.
void fontFillList(GtkListStore *store, GHashTable *rows, PLIST fonts, CfgFile *file, GdkPixbuf *localIcon,
                  GdkPixbuf *serverIcon)
{
    GtkTreeIter it;
    for (PLIST n = fonts; n; n = n->next) {
        const GenericListElement *e = (const GenericListElement *)n->data;
        // Records without text are skipped, and so are repeated names, because the text is the
        // identity of a row.
        if (!e || !e->s || !*e->s || g_hash_table_lookup(rows, e->s))
            continue;
        putRowIn(store, rows, &it, -1, 0, 0, e->s, localIcon);
    }

    // Without a file or section both counts below are taken as 0, so the key reads, which need the
    // section, are not reached.
    CfgBlock *b = file ? CFG_getSection(file, "FONT") : NULL;
    static const struct {
        const char *count, *prefix;
        int enabled;
    } passes[] = {{"Count", "Path", 1}, {"DCount", "DPath", 0}};
    // The place for the next configured entry; it runs on from the enabled pass into the disabled
    // one, which keeps the two groups apart.
    int p = 0;
    for (auto &pass : passes) {
        long long n = b ? CFG_getIntKey(b, pass.count, 0) : 0;
        for (long long i = 1; i <= n; i++) {
            // Room for the longest key: "DPath" and the 19 digits of the largest long long need 25
            // bytes with the terminator.
            char key[40], value[CFG_VALUE_SIZE];
            snprintf(key, sizeof key, "%s%lld", pass.prefix, i);
            CFG_getKey(b, key, value, "");
            // The first missing or empty key ends the pass, so a Count far above the keys really
            // there does not keep the loop running.
            if (!*value)
                break;
            GtkTreeIter *found = (GtkTreeIter *)g_hash_table_lookup(rows, value);
            int server = 0;
            if (found) {
                // The row goes before its table entry, because found points into the table and is
                // freed by the removal there.
                gtk_list_store_remove(store, found);
                g_hash_table_remove(rows, value);
            } else if (fontIsServerEntry(value))
                server = 1;
            else
                continue;  // a directory the server no longer lists
            // Here p stays unchanged for a skipped directory, so no gap arises. As writeSection
            // writes just the rows, such a directory also drops out of the configuration at the
            // next OK.
            putRowIn(store, rows, &it, p, pass.enabled, server, value, server ? serverIcon : localIcon);
            p++;
        }
    }
}

namespace {

// Loads the system fonts and fills the list from them and the file. Returns 0 when the listing
// fails, and RunFontEditor then ends without having shown the window.
int fill(CfgFile *file)
{
    PLIST fonts = NULL;
    int r = CONNmngrGetSystemFonts(&fonts);
    if (r != 1) {
        if (fonts)
            LXPMFreeGenericList(fonts);
        const char *text = UTILSgetLastErrorMsg();
        // The error is shown only when connection_reconnect gives 0 and there is a text for it;
        // the result is 0 in either case.
        if (!connection_reconnect() && text && *text)
            ShowMessage(ed.window, r == 128, 0, text);
        return 0;
    }
    fontFillList(ed.store, ed.rows, fonts, file, iconOf(0), iconOf(1));
    // The list can be freed at once, since both the store and the table hold copies of the texts.
    LXPMFreeGenericList(fonts);
    GtkTreeIter it;
    // The cursor starts on the first row so that the buttons have a row to act on; an empty list
    // is left without one.
    if (gtk_tree_model_get_iter_first(GTK_TREE_MODEL(ed.store), &it))
        setCursor(&it);
    return 1;
}

// ---- actions ----

int hasRow(const char *text)
{
    return g_hash_table_lookup(ed.rows, text) != NULL;
}

// Asks for a new server and appends it, enabled, unless its text is already a row.
void onAdd(GtkWidget *, gpointer)
{
    if (!ed.editable)
        return;
    char *text = NULL;
    GtkWidget *window = ed.window;
    int r = RunFontServer(window, &text);
    // RunFontServer runs a main loop of its own, during which the editor can be destroyed. The
    // saved pointer then differs from ed.window, and only the local text may still be touched.
    if (ed.window != window) {
        free(text);
        return;
    }
    if (r == 1 && text) {
        if (hasRow(text))
            ShowWarningMessage(ed.window,
                               2, MSGtr("The font server you are trying to add is already in the list.\nDuplicates are not allowed."));
        else {
            GtkTreeIter it;
            putRow(&it, -1, 1, 1, text);
            setCursor(&it);
        }
    }
    free(text);
    updateSensitivity();
    focusList();
}

// Replaces a server entry by removing its row and inserting a new one at the same index with the
// same enabled state, so a change keeps the entry's place in the order.
void onChange(GtkWidget *, gpointer)
{
    GtkTreeIter it;
    int index = 0;
    if (!ed.editable || !cursorRow(&it, &index) || !rowInt(&it, COL_SERVER))
        return;
    gchar *old = NULL;
    gtk_tree_model_get(GTK_TREE_MODEL(ed.store), &it, COL_TEXT, &old, -1);
    // RunFontServer frees the text it is given with free() when it answers 1, so it gets a malloc
    // copy and not the GLib string from the model.
    char *text = strdup(old ? old : "");
    GtkWidget *window = ed.window;
    int r = RunFontServer(window, &text);
    if (ed.window == window && r == 1 && text) {
        // This must be tested before the old row goes, so that a refused name leaves the list as
        // it was.
        if (hasRow(text))
            ShowWarningMessage(
                ed.window, 2,
                MSGtr("A font server with the name that you've chosen is already in the list.\nDuplicates are not allowed."));
        else if (cursorRow(&it, &index)) {
            int enabled = rowInt(&it, COL_ENABLED);
            // The table entry is dropped by its old text before the new one is recorded by putRow.
            forget(old);
            gtk_list_store_remove(ed.store, &it);
            putRow(&it, index, enabled, 1, text);
            setCursor(&it);
        }
    }
    g_free(old);
    free(text);
    if (ed.window == window) {
        updateSensitivity();
        focusList();
    }
}

// Deletes the server under the cursor after a question, and then puts the cursor on a neighbouring
// row.
void onDelete(GtkWidget *, gpointer)
{
    GtkTreeIter it;
    if (!ed.editable || !cursorRow(&it, NULL) || !rowInt(&it, COL_SERVER))
        return;
    GtkWidget *window = ed.window;
    int r = GuiMessageBox(window, 2, MSGtr("Are you sure you want to delete this font server?"), GUI_MSG_QUESTION,
                          MSGtr("_Yes"), MSGtr("_No"), NULL);
    if (ed.window != window)
        return;
    if (r == GUI_BTN_FIRST && cursorRow(&it, NULL)) {
        gchar *text = NULL;
        // The text has to be read while the row still exists, as it is the key to remove from the
        // table.
        gtk_tree_model_get(GTK_TREE_MODEL(ed.store), &it, COL_TEXT, &text, -1);
        forget(text);
        g_free(text);
        GtkTreeIter next = it;
        // Removal moves the iterator on to the following row and returns FALSE if there was none.
        // After deleting the last of three rows, n is 2 and the cursor goes to child 1; after
        // deleting the only row there is nothing to set.
        if (gtk_list_store_remove(ed.store, &next))
            setCursor(&next);
        else {
            int n = gtk_tree_model_iter_n_children(GTK_TREE_MODEL(ed.store), NULL);
            if (n > 0 && gtk_tree_model_iter_nth_child(GTK_TREE_MODEL(ed.store), &next, NULL, n - 1))
                setCursor(&next);
        }
    }
    updateSensitivity();
    focusList();
}

// Swaps the cursor row with its neighbour, by being -1 for up and 1 for down. At either end of the
// list it does nothing.
void move(int by)
{
    GtkTreeIter it, other;
    int index = 0;
    if (!ed.editable || !cursorRow(&it, &index))
        return;
    if (!gtk_tree_model_iter_nth_child(GTK_TREE_MODEL(ed.store), &other, NULL, index + by) || index + by < 0)
        return;
    // The swap keeps both iterators on their own rows, so it still means the moved row, the cursor
    // follows it, and the copies in ed.rows stay valid.
    gtk_list_store_swap(ed.store, &it, &other);
    setCursor(&it);
    updateSensitivity();
    focusList();
}
void onUp(GtkWidget *, gpointer) { move(-1); }
void onDown(GtkWidget *, gpointer) { move(1); }

// Changes just the model; the file is written when OK is pressed.
void toggleRow(GtkTreeIter *it)
{
    gtk_list_store_set(ed.store, it, COL_ENABLED, rowInt(it, COL_ENABLED) ? FALSE : TRUE, -1);
}

// Writes the rows back in list order, with enabled and disabled ones numbered separately from 1.
// Rows A on, B off, C on give Path1=A, DPath1=B, Path2=C, Count=2, DCount=1, which fontFillList
// shows as A, C, B the next time.
void writeSection(void)
{
    // A caller without a file gets a new one, through the pointer it passed to RunFontEditor.
    if (!*ed.file)
        *ed.file = CFG_newFile();
    CfgBlock *b = *ed.file ? CFG_getSection(*ed.file, "FONT") : NULL;
    if (!b)
        return;
    int on = 0, off = 0;
    GtkTreeIter it;
    gboolean more = gtk_tree_model_get_iter_first(GTK_TREE_MODEL(ed.store), &it);
    for (; more; more = gtk_tree_model_iter_next(GTK_TREE_MODEL(ed.store), &it)) {
        gchar *text = NULL;
        gboolean enabled = FALSE;
        gtk_tree_model_get(GTK_TREE_MODEL(ed.store), &it, COL_ENABLED, &enabled, COL_TEXT, &text, -1);
        char key[40];
        if (enabled)
            snprintf(key, sizeof key, "Path%d", ++on);
        else
            snprintf(key, sizeof key, "DPath%d", ++off);
        CFG_setKey(b, key, text);
        g_free(text);
    }
    char v[16];
    snprintf(v, sizeof v, "%i", on);
    // The counts come last, when the numbers are known. Keys left from a longer list are not
    // removed here, but fontFillList reads no further than these counts.
    CFG_setKey(b, "Count", v);
    snprintf(v, sizeof v, "%i", off);
    CFG_setKey(b, "DCount", v);
}

// From an idle callback: the list's own key handler may still run.
void finish(int answer)
{
    // The answer is stored before the window goes, because its destruction ends the loop in
    // RunFontEditor, which then returns this value. A window closed without OK or Cancel leaves it
    // 0.
    ed.answer = answer;
    GTKdestroyLater(ed.window);
}

void onOK(GtkWidget *, gpointer)
{
    // In the viewer OK counts as Cancel, and the file is not touched.
    if (!ed.editable) {
        finish(2);
        return;
    }
    writeSection();
    finish(1);
}
void onCancel(GtkWidget *, gpointer) { finish(2); }

void onCursor(GtkTreeView *, gpointer) { updateSensitivity(); }

// Handles clicks before the tree view does: button 1 in the Enable column toggles that row without
// moving the cursor, and button 3 moves the cursor to the row and opens the menu. Other clicks
// return FALSE and get the view's normal treatment.
gboolean onPress(GtkWidget *, GdkEventButton *event, gpointer)
{
    // A double click also brings an event of another type, which must not toggle the row once
    // more.
    if (event->type != GDK_BUTTON_PRESS)
        return FALSE;
    GtkTreePath *path = NULL;
    GtkTreeViewColumn *column = NULL;
    if (!gtk_tree_view_get_path_at_pos(ed.view, (gint)event->x, (gint)event->y, &path, &column, NULL, NULL))
        return FALSE;
    gboolean done = FALSE;
    GtkTreeIter it;
    if (event->button == 1 && ed.editable && column == ed.enableColumn &&
        gtk_tree_model_get_iter(GTK_TREE_MODEL(ed.store), &it, path)) {
        toggleRow(&it);
        done = TRUE;
    } else if (event->button == 3) {
        // The menu items act on the cursor row, so the cursor must be on the clicked row before
        // the menu opens.
        gtk_tree_view_set_cursor(ed.view, path, NULL, FALSE);
        gtk_widget_grab_focus(GTK_WIDGET(ed.view));
        gtk_menu_popup(GTK_MENU(ed.menu), NULL, NULL, NULL, NULL, event->button, event->time);
        done = TRUE;
    }
    gtk_tree_path_free(path);
    return done;
}

gboolean onKey(GtkWidget *, GdkEventKey *event, gpointer)
{
    // The mask leaves out the lock keys, so Space works with Caps Lock or Num Lock on.
    guint mods = event->state & gtk_accelerator_get_default_mod_mask();
    if ((event->keyval == GDK_space || event->keyval == GDK_KP_Space) && !mods) {
        GtkTreeIter it;
        if (ed.editable && cursorRow(&it, NULL))
            toggleRow(&it);
        // Space is consumed even when nothing was toggled, which keeps the tree view's own binding
        // for it from running.
        return TRUE;
    }
    return GTKkeyContextMenuTreeView(ed.view, GTK_MENU(ed.menu), event) ? TRUE : FALSE;
}

// Runs for any way the window goes, be it a button, the window frame or the parent's destruction.
// It ends the loop and marks the editor as gone for handlers that are still waiting in a nested
// dialog.
void onDestroy(GtkWidget *, gpointer)
{
    if (ed.loop && g_main_loop_is_running(ed.loop))
        g_main_loop_quit(ed.loop);
    ed.window = NULL;
}

// Makes and names the button only; the caller packs it and connects its signal.
GtkWidget *stockButton(GtkWidget *window, const char *name, const char *stock, const char *label)
{
    GtkWidget *b = GTKcreateButtonWithIcon(MSGtr(label), gtk_image_new_from_stock(stock, GTK_ICON_SIZE_BUTTON), 1);
    GTKhookupObject(window, b, name);
    return b;
}

// Takes the label untranslated, marked with N_, and translates it here. The name must match the
// one updateSensitivity uses, as a widget that is not found is silently skipped.
GtkWidget *plainButton(GtkWidget *window, GtkWidget *box, GtkSizeGroup *group, const char *name, const char *label,
                       GCallback cb)
{
    GtkWidget *b = gtk_button_new_with_mnemonic(MSGtr(label));
    GTKhookupObject(window, b, name);
    gtk_size_group_add_widget(group, b);
    gtk_box_pack_start(GTK_BOX(box), b, FALSE, FALSE, 0);
    g_signal_connect(b, "clicked", cb, NULL);
    return b;
}

// Works like plainButton for the context menu; stock and cb may each be NULL, for an item without
// an image or without an action.
GtkWidget *menuItem(GtkWidget *window, GtkWidget *menu, const char *name, const char *label, const char *stock,
                    GCallback cb)
{
    GtkWidget *item;
    if (stock) {
        item = gtk_image_menu_item_new_with_mnemonic(MSGtr(label));
        gtk_image_menu_item_set_image(GTK_IMAGE_MENU_ITEM(item), gtk_image_new_from_stock(stock, GTK_ICON_SIZE_MENU));
    } else
        item = gtk_menu_item_new_with_mnemonic(MSGtr(label));
    GTKhookupObject(window, item, name);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    if (cb)
        g_signal_connect(item, "activate", cb, NULL);
    return item;
}

// Creates the whole window with an empty list but does not show it: RunFontEditor does that once
// fill has succeeded.
void build(GtkWidget *parent)
{
    GtkWidget *w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    // Set first, since named and iconOf look everything up through ed.window.
    ed.window = w;
    GTKhookupObject(w, w, "FontEditorDlg");
    gtk_container_set_border_width(GTK_CONTAINER(w), 7);
    gtk_window_set_title(GTK_WINDOW(w), MSGtr(ed.editable ? "Font Database Editor" : "Font Database Viewer"));
    if (parent)
        gtk_window_set_transient_for(GTK_WINDOW(w), GTK_WINDOW(gtk_widget_get_toplevel(parent)));
    gtk_window_set_position(GTK_WINDOW(w), GTK_WIN_POS_CENTER_ON_PARENT);
    gtk_window_set_modal(GTK_WINDOW(w), TRUE);
    gtk_window_set_default_size(GTK_WINDOW(w), 380, 400);
    GdkGeometry hints;
    hints.max_width = 500;
    hints.max_height = 1000;
    // The flag limits GTK to the two maximum fields, the only ones filled in above.
    gtk_window_set_geometry_hints(GTK_WINDOW(w), NULL, &hints, GDK_HINT_MAX_SIZE);
    gtk_window_set_destroy_with_parent(GTK_WINDOW(w), TRUE);
    gtk_window_set_type_hint(GTK_WINDOW(w), GDK_WINDOW_TYPE_HINT_DIALOG);
    gtk_window_set_icon(GTK_WINDOW(w), GTKprogramIcon());
    g_object_set_data_full(G_OBJECT(w), "iconLocal", GTKsquareIcon(16, 0xd9a441ff), g_object_unref);
    g_object_set_data_full(G_OBJECT(w), "iconServer", GTKsquareIcon(16, 0x3a6ea5ff), g_object_unref);
    GtkAccelGroup *accel = gtk_accel_group_new();
    gtk_window_add_accel_group(GTK_WINDOW(w), accel);

    GtkWidget *vbx = gtk_vbox_new(FALSE, 7);
    GTKhookupObject(w, vbx, "vbxDialog");
    gtk_container_add(GTK_CONTAINER(w), vbx);
    GtkWidget *frame = gtk_frame_new(NULL);
    GTKhookupObject(w, frame, "frmFont");
    GtkWidget *lbl = gtk_label_new_with_mnemonic(MSGtr("_Font Database List"));
    GTKhookupObject(w, lbl, "lblFont");
    gtk_frame_set_label_widget(GTK_FRAME(frame), lbl);
    gtk_box_pack_start(GTK_BOX(vbx), frame, TRUE, TRUE, 0);
    GtkWidget *hbx = gtk_hbox_new(FALSE, 7);
    GTKhookupObject(w, hbx, "hbxFont");
    gtk_container_set_border_width(GTK_CONTAINER(hbx), 7);
    gtk_container_add(GTK_CONTAINER(frame), hbx);

    GtkWidget *scr = gtk_scrolled_window_new(NULL, NULL);
    GTKhookupObject(w, scr, "scrFont");
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scr), GTK_POLICY_AUTOMATIC, GTK_POLICY_AUTOMATIC);
    gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(scr), GTK_SHADOW_IN);
    gtk_box_pack_start(GTK_BOX(hbx), scr, TRUE, TRUE, 0);
    ed.store = fontNewList(&ed.rows);
    GtkWidget *view = gtk_tree_view_new_with_model(GTK_TREE_MODEL(ed.store));
    // The view holds its own reference, so from here on the store lives exactly as long as the
    // view needs it.
    g_object_unref(ed.store);
    ed.view = GTK_TREE_VIEW(view);
    GTKhookupObject(w, view, "lstFont");
    // Turned off so that typing in the list does not open the built-in search box.
    gtk_tree_view_set_enable_search(ed.view, FALSE);
    gtk_label_set_mnemonic_widget(GTK_LABEL(lbl), view);
    gtk_container_add(GTK_CONTAINER(scr), view);
    GtkTreeViewColumn *col = gtk_tree_view_column_new();
    gtk_tree_view_column_set_title(col, MSGtr("Enable"));
    // The renderer only displays the state and has no "toggled" handler; onPress and onKey do the
    // switching.
    GtkCellRenderer *toggle = gtk_cell_renderer_toggle_new();
    gtk_tree_view_column_pack_start(col, toggle, FALSE);
    gtk_tree_view_column_add_attribute(col, toggle, "active", COL_ENABLED);
    GtkCellRenderer *icon = gtk_cell_renderer_pixbuf_new();
    gtk_tree_view_column_pack_start(col, icon, FALSE);
    gtk_tree_view_column_add_attribute(col, icon, "pixbuf", COL_ICON);
    gtk_tree_view_append_column(ed.view, col);
    ed.enableColumn = col;
    GtkTreeViewColumn *tcol = gtk_tree_view_column_new();
    gtk_tree_view_column_set_title(tcol, MSGtr("Font Directory / Server"));
    GtkCellRenderer *text = gtk_cell_renderer_text_new();
    gtk_tree_view_column_pack_start(tcol, text, TRUE);
    // A data function is used instead of a "text" attribute so that showText can clean the raw
    // entry before it is drawn.
    gtk_tree_view_column_set_cell_data_func(tcol, text, showText, NULL, NULL);
    gtk_tree_view_append_column(ed.view, tcol);
    g_signal_connect(view, "cursor-changed", G_CALLBACK(onCursor), NULL);
    g_signal_connect(view, "button-press-event", G_CALLBACK(onPress), NULL);
    g_signal_connect(view, "key-press-event", G_CALLBACK(onKey), NULL);

    GtkWidget *right = gtk_vbox_new(FALSE, 50);
    GTKhookupObject(w, right, "vbxRight");
    gtk_box_pack_start(GTK_BOX(hbx), right, FALSE, FALSE, 0);
    GtkSizeGroup *group = gtk_size_group_new(GTK_SIZE_GROUP_HORIZONTAL);
    GtkWidget *top = gtk_vbutton_box_new();
    GTKhookupObject(w, top, "vbxTop");
    gtk_button_box_set_layout(GTK_BUTTON_BOX(top), GTK_BUTTONBOX_START);
    gtk_box_set_spacing(GTK_BOX(top), 7);
    gtk_box_pack_start(GTK_BOX(right), top, FALSE, FALSE, 0);
    plainButton(w, top, group, "btnAdd", N_("_Add..."), G_CALLBACK(onAdd));
    plainButton(w, top, group, "btnChange", N_("Cha_nge..."), G_CALLBACK(onChange));
    GtkWidget *del = plainButton(w, top, group, "btnDelete", N_("_Delete"), G_CALLBACK(onDelete));
    // The key works only while the button is sensitive, hence not for a directory row.
    gtk_widget_add_accelerator(del, "clicked", accel, GDK_Delete, (GdkModifierType)0, (GtkAccelFlags)0);
    GtkWidget *bottom = gtk_vbutton_box_new();
    GTKhookupObject(w, bottom, "vbxBottom");
    gtk_button_box_set_layout(GTK_BUTTON_BOX(bottom), GTK_BUTTONBOX_START);
    gtk_box_set_spacing(GTK_BOX(bottom), 7);
    gtk_box_pack_start(GTK_BOX(right), bottom, FALSE, FALSE, 0);
    plainButton(w, bottom, group, "btnUp", N_("Move _Up"), G_CALLBACK(onUp));
    plainButton(w, bottom, group, "btnDown", N_("_Move Down"), G_CALLBACK(onDown));
    // The size group stays alive through the widgets added to it.
    g_object_unref(group);

    GtkWidget *buttons = gtk_hbutton_box_new();
    GTKhookupObject(w, buttons, "hbxButton");
    gtk_button_box_set_layout(GTK_BUTTON_BOX(buttons), GTK_BUTTONBOX_END);
    gtk_box_set_spacing(GTK_BOX(buttons), 7);
    gtk_box_pack_start(GTK_BOX(vbx), buttons, FALSE, FALSE, 0);
    GtkWidget *ok = stockButton(w, "btnOK", "gtk-ok", N_("_OK"));
    GtkWidget *cancel = stockButton(w, "btnCancel", "gtk-cancel", N_("_Cancel"));
    GtkWidget *help = stockButton(w, "btnHelp", "gtk-help", N_("_Help"));
    gtk_container_add(GTK_CONTAINER(buttons), ok);
    gtk_container_add(GTK_CONTAINER(buttons), cancel);
    gtk_container_add(GTK_CONTAINER(buttons), help);
    g_signal_connect(ok, "clicked", G_CALLBACK(onOK), NULL);
    g_signal_connect(cancel, "clicked", G_CALLBACK(onCancel), NULL);
    g_signal_connect(help, "clicked", G_CALLBACK(on_Help), (gpointer) "fontdatabaseviewerdb");
    gtk_widget_add_accelerator(cancel, "clicked", accel, GDK_Escape, (GdkModifierType)0, (GtkAccelFlags)0);
    gtk_widget_add_accelerator(help, "clicked", accel, GDK_F1, (GdkModifierType)0, (GtkAccelFlags)0);

    GtkWidget *menu = gtk_menu_new();
    ed.menu = menu;
    GTKhookupObject(w, menu, "menu");
    // The same menu is registered under a second name, so a lookup by either finds it.
    GTKhookupObject(w, menu, "mnuFont");
    menuItem(w, menu, "itmChange", N_("Cha_nge..."), NULL, G_CALLBACK(onChange));
    menuItem(w, menu, "itmDelete", N_("_Delete"), "gtk-delete", G_CALLBACK(onDelete));
    GtkWidget *sep = gtk_separator_menu_item_new();
    GTKhookupObject(w, sep, "itmSep");
    gtk_widget_set_sensitive(sep, FALSE);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), sep);
    menuItem(w, menu, "itmUp", N_("Move _Up"), "gtk-go-up", G_CALLBACK(onUp));
    menuItem(w, menu, "itmDown", N_("_Move Down"), "gtk-go-down", G_CALLBACK(onDown));
    gtk_widget_show_all(menu);
    // Ties the menu to the list, as it is not packed into any container of the window.
    gtk_menu_attach_to_widget(GTK_MENU(menu), view, NULL);

    g_signal_connect(w, "destroy", G_CALLBACK(onDestroy), NULL);
    // Shows the contents only; the toplevel itself stays hidden for now.
    gtk_widget_show_all(vbx);
}

// ---- the font server dialog ----

GtkWidget *s_serverDlg;

void onServerDestroy(GtkWidget *, gpointer)
{
    s_serverDlg = NULL;
}

// The test for 0 is needed because strchr also finds the terminator of its string and would accept
// it.
int validHostChar(unsigned char c)
{
    // Host names are ASCII: a byte above 127 is refused in every locale.
    return g_ascii_isalnum(c) || (c && strchr("%-.:[]_", c) != NULL);
}

// Trimmed copy of the entry's text.
gchar *trimmed(GtkWidget *entry)
{
    return g_strstrip(g_strdup(gtk_entry_get_text(GTK_ENTRY(entry))));
}

// The new entry text, or NULL after a warning.
char *serverChecked(GtkWidget *dlg)
{
    // Checks the host first and the port second, and warns about the first problem only. The
    // result is allocated with malloc, because callers release it with free().
    GtkWidget *host = lookup_widget(dlg, "edtHost"), *port = lookup_widget(dlg, "edtPort");
    gchar *h = trimmed(host);
    const char *warn = NULL;
    if (!*h)
        warn = N_("You must specify a host.");
    else if (strspn(h, ".") == strlen(h))
        warn = N_("A host name must not consist only of dots.");
    else
        for (const char *c = h; *c && !warn; c++)
            if (!validHostChar((unsigned char)*c))
                warn = N_("Invalid host name.");
    if (warn) {
        ShowWarningMessage(dlg, 3, MSGtr(warn));
        // The warning can outlast the dialog, so the entry gets the focus only if the dialog is
        // still there.
        if (s_serverDlg)
            gtk_widget_grab_focus(host);
        g_free(h);
        return NULL;
    }
    gchar *p = trimmed(port);
    long value = 0;
    // Digits only, so signs and inner blanks are refused, and at most five of them, so strtol
    // cannot overflow. 99999 passes here and fails the range test below; 00080 is accepted and
    // written as 80.
    int digits = *p && strlen(p) <= 5 && strspn(p, "0123456789") == strlen(p);
    if (digits)
        value = strtol(p, NULL, 10);
    g_free(p);
    if (!digits || value < 1 || value > 65535) {
        ShowMessagef(dlg, 0, 3, MSGtrf("The value must be an integer between %d and %d."), 1, 65535);
        if (s_serverDlg)
            gtk_widget_grab_focus(port);
        g_free(h);
        return NULL;
    }
    char *out = g_strdup_printf("tcp/%s:%ld", h, value);
    char *result = strdup(out);
    g_free(out);
    g_free(h);
    return result;
}

// Splits an existing entry into the two fields: tcp/host:7100 gives "host" and "7100". A text
// without a slash or a port separator leaves both fields empty, as for a new server.
void prefill(GtkWidget *dlg, const char *text)
{
    if (!text)
        return;
    // The work is done on a copy, since the separator is overwritten to end the host part.
    char copy[ENTRY_MAX + 1];
    snprintf(copy, sizeof copy, "%s", text);
    char *slash = strchr(copy, '/');
    if (!slash)
        return;
    char *rest = slash + 1;
    char *sep = FindPortSeperator(rest);
    if (!sep)
        return;
    *sep = 0;
    gchar *host = GTKsafeText(rest, 0), *port = GTKsafeText(sep + 1, 0);
    gtk_entry_set_text(GTK_ENTRY(lookup_widget(dlg, "edtHost")), host);
    gtk_entry_set_text(GTK_ENTRY(lookup_widget(dlg, "edtPort")), port);
    g_free(host);
    g_free(port);
}

// Builds the dialog and shows its contents, while the dialog itself appears when gtk_dialog_run is
// called on it. The entries are found later by the names given here.
GtkWidget *buildServerDialog(GtkWidget *parent)
{
    GtkWidget *dlg = gtk_dialog_new();
    GTKhookupObject(dlg, dlg, "FontServerDlg");
    gtk_window_set_title(GTK_WINDOW(dlg), MSGtr("Font Server"));
    gtk_dialog_set_has_separator(GTK_DIALOG(dlg), FALSE);
    gtk_container_set_border_width(GTK_CONTAINER(dlg), 7);
    if (parent)
        gtk_window_set_transient_for(GTK_WINDOW(dlg), GTK_WINDOW(gtk_widget_get_toplevel(parent)));
    gtk_window_set_position(GTK_WINDOW(dlg), GTK_WIN_POS_CENTER_ON_PARENT);
    gtk_window_set_modal(GTK_WINDOW(dlg), TRUE);
    gtk_window_set_default_size(GTK_WINDOW(dlg), 300, -1);
    GdkGeometry hints;
    hints.max_width = 600;
    hints.max_height = 10000;
    gtk_window_set_geometry_hints(GTK_WINDOW(dlg), NULL, &hints, GDK_HINT_MAX_SIZE);
    gtk_window_set_destroy_with_parent(GTK_WINDOW(dlg), TRUE);
    gtk_window_set_icon(GTK_WINDOW(dlg), GTKprogramIcon());
    GtkWidget *area = GTK_DIALOG(dlg)->vbox;

    GtkWidget *hbx = gtk_hbox_new(FALSE, 7);
    GTKhookupObject(dlg, hbx, "hbxHost");
    gtk_container_set_border_width(GTK_CONTAINER(hbx), 5);
    gtk_box_pack_start(GTK_BOX(area), hbx, FALSE, FALSE, 0);
    GtkWidget *lhost = gtk_label_new_with_mnemonic(MSGtr("_Host:"));
    GTKhookupObject(dlg, lhost, "lblHost");
    GtkWidget *host = gtk_entry_new();
    GTKhookupObject(dlg, host, "edtHost");
    gtk_entry_set_max_length(GTK_ENTRY(host), 255);
    gtk_entry_set_activates_default(GTK_ENTRY(host), TRUE);
    gtk_label_set_mnemonic_widget(GTK_LABEL(lhost), host);
    GtkWidget *lport = gtk_label_new_with_mnemonic(MSGtr("_Port:"));
    GTKhookupObject(dlg, lport, "lblPort");
    GtkWidget *combo = gtk_combo_new();
    GTKhookupObject(dlg, combo, "cmbPort");
    GList *items = g_list_append(NULL, (gpointer) "7000");
    items = g_list_append(items, (gpointer) "7100");
    gtk_combo_set_popdown_strings(GTK_COMBO(combo), items);
    // Only the list nodes are freed; the strings are literals.
    g_list_free(items);
    // Keeps Enter in the port field from opening the drop-down list, so that it presses OK like
    // Enter in the host field.
    gtk_combo_disable_activate(GTK_COMBO(combo));
    GtkWidget *port = GTK_COMBO(combo)->entry;
    GTKhookupObject(dlg, port, "edtPort");
    gtk_entry_set_text(GTK_ENTRY(port), "");
    gtk_entry_set_max_length(GTK_ENTRY(port), 5);
    gtk_entry_set_width_chars(GTK_ENTRY(port), 7);
    gtk_entry_set_activates_default(GTK_ENTRY(port), TRUE);
    gtk_label_set_mnemonic_widget(GTK_LABEL(lport), port);
    gtk_box_pack_start(GTK_BOX(hbx), lhost, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(hbx), host, TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(hbx), lport, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(hbx), combo, FALSE, FALSE, 0);

    GtkWidget *tbx = gtk_hbox_new(FALSE, 7);
    GTKhookupObject(dlg, tbx, "hbxTransport");
    gtk_container_set_border_width(GTK_CONTAINER(tbx), 5);
    gtk_box_pack_start(GTK_BOX(area), tbx, FALSE, FALSE, 0);
    GtkWidget *ltr = gtk_label_new_with_mnemonic(MSGtr("_Transport:"));
    GTKhookupObject(dlg, ltr, "lblTransport");
    GtkWidget *om = gtk_option_menu_new();
    GTKhookupObject(dlg, om, "cmbTransport");
    GtkWidget *menu = gtk_menu_new();
    GtkWidget *tcp = gtk_menu_item_new_with_label("tcp");
    GTKhookupObject(dlg, tcp, "itmTCP");
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), tcp);
    gtk_widget_show_all(menu);
    gtk_option_menu_set_menu(GTK_OPTION_MENU(om), menu);
    // There is just one transport to choose, so the menu is for display; serverChecked writes the
    // "tcp/" prefix itself.
    gtk_widget_set_sensitive(om, FALSE);
    gtk_label_set_mnemonic_widget(GTK_LABEL(ltr), om);
    gtk_box_pack_start(GTK_BOX(tbx), ltr, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(tbx), om, FALSE, FALSE, 0);

    GtkWidget *ok = GTKcreateButtonWithIcon(MSGtr("_OK"), gtk_image_new_from_stock("gtk-ok", GTK_ICON_SIZE_BUTTON), 1);
    GTKhookupObject(dlg, ok, "btnOK");
    GtkWidget *cancel =
        GTKcreateButtonWithIcon(MSGtr("_Cancel"), gtk_image_new_from_stock("gtk-cancel", GTK_ICON_SIZE_BUTTON), 1);
    GTKhookupObject(dlg, cancel, "btnCancel");
    // The response numbers 1 and 2 are what RunFontServer tests for.
    gtk_dialog_add_action_widget(GTK_DIALOG(dlg), ok, 1);
    gtk_dialog_add_action_widget(GTK_DIALOG(dlg), cancel, 2);
    // A widget must be flagged as able to be the default before it can grab that role.
    GTK_WIDGET_SET_FLAGS(ok, GTK_CAN_DEFAULT);
    gtk_widget_grab_default(ok);
    GtkAccelGroup *accel = gtk_accel_group_new();
    gtk_window_add_accel_group(GTK_WINDOW(dlg), accel);
    gtk_widget_add_accelerator(cancel, "clicked", accel, GDK_Escape, (GdkModifierType)0, (GtkAccelFlags)0);
    g_signal_connect(dlg, "destroy", G_CALLBACK(onServerDestroy), NULL);
    gtk_widget_show_all(area);
    gtk_widget_show_all(GTK_DIALOG(dlg)->action_area);
    gtk_widget_grab_focus(host);
    return dlg;
}

}  // namespace

// Tells a server from a directory by its form: some text, a slash, at least one character, a colon
// and something after it. So tcp/host:7100 is a server, while /usr/share/fonts is not, as its
// slash comes first, and neither is tcp/:7100. The port is not checked to be a number.
int fontIsServerEntry(const char *text)
{
    const char *slash = text ? strchr(text, '/') : NULL;
    if (!slash || slash == text)
        return 0;
    const char *colon = strchr(slash + 1, ':');
    return colon && colon > slash + 1 && colon[1] != 0;
}

// Returns 1 for OK, 2 for Cancel, -1 when the dialog was closed otherwise and 0 when one is
// already open. A *text that is not NULL must come from malloc: it prefills the fields and, only
// with 1, is freed and replaced by the new entry, which the caller then owns.
int RunFontServer(GtkWidget *parent, char **text)
{
    if (s_serverDlg)
        return 0;
    GtkWidget *dlg = buildServerDialog(parent);
    s_serverDlg = dlg;
    prefill(dlg, text ? *text : NULL);
    int answer = -1;
    char *result = NULL;
    // Repeats until the input passes serverChecked or the user leaves, so the fields keep what was
    // typed after a warning.
    while (s_serverDlg) {
        int r = gtk_dialog_run(GTK_DIALOG(dlg));
        // If the dialog was destroyed while running, dlg must not be used again and the answer
        // stays -1.
        if (!s_serverDlg)
            break;
        if (r != 1) {
            answer = r == 2 ? 2 : -1;
            break;
        }
        result = serverChecked(dlg);
        if (result) {
            answer = 1;
            break;
        }
    }
    if (s_serverDlg)
        gtk_widget_destroy(dlg);
    if (answer == 1 && text) {
        free(*text);
        *text = result;
    } else
        free(result);
    return answer;
}

// Runs the editor until its window goes and returns 1 for OK and 2 for Cancel. The answer is 0
// when an editor is already open, file is NULL, the fonts can't be listed, or the window was
// closed in some other way. *file may be NULL.
int RunFontEditor(GtkWidget *parent, int editable, CfgFile **file)
{
    if (ed.window || !file)
        return 0;
    // Clears what the last run left behind, above all the answer, which must be 0 until finish
    // sets it.
    ed = FontEditor();
    ed.editable = editable;
    ed.file = file;
    build(parent);
    int filled = fill(*file);
    // The window is tested as well, because it can be destroyed while fill is still busy.
    if (filled && ed.window) {
        updateSensitivity();
        gtk_widget_grab_focus(GTK_WIDGET(ed.view));
        gtk_widget_show(ed.window);
        ed.loop = g_main_loop_new(NULL, FALSE);
        g_main_loop_run(ed.loop);
        g_main_loop_unref(ed.loop);
        ed.loop = NULL;
    }
    // Still set only when the loop was never entered, since otherwise its destruction is what
    // ended the loop.
    if (ed.window)
        gtk_widget_destroy(ed.window);
    g_hash_table_destroy(ed.rows);
    // Read before ed is cleared on the next line.
    int answer = filled ? ed.answer : 0;
    ed = FontEditor();
    return answer;
}
