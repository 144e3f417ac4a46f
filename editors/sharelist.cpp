// The share-list editor and the select users dialog.
#include "editors/sharelist.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <gdk/gdkkeysyms.h>

#include <string>
#include <vector>

#include "dialogs/gui.h"
#include "editors/editors.h"
#include "foundation/strutil.h"
#include "foundation/files.h"
#include "session/messages.h"
#include "session/connmgr.h"
#include "session/launcher.h"
#include "session/settings.h"
#include "session/utils.h"
#include "src/proxy.h"
#include "src/query.h"
#include "src/userfiles.h"
#include "utils/gtkutils.h"
#include "utils/msgbox.h"

// ---- share-list text ----

namespace {

// Separates the fields of an import line. Line ends are left out because shareReadImportText has
// already cut the text at them.
int isBlank(char c)
{
    return c == ' ' || c == '\t';
}
// Trims the server's lines. The comparison is by byte with a fixed set, so the locale has no
// influence and the bytes of a UTF-8 name are not taken for spaces.
int isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// The text with CR LF pairs turned into LF.
std::string unixText(const char *text, size_t length)
{
    // A CR is dropped only when an LF follows it, so "a\r\nb\rc" becomes "a\nb\rc". What a lone CR
    // means is left to the reader: the import reader ends a line there, while the server reader
    // keeps it inside the line.
    std::string out;
    out.reserve(length);
    for (size_t i = 0; i < length; i++) {
        if (text[i] == '\r' && i + 1 < length && text[i + 1] == '\n')
            continue;
        out.push_back(text[i]);
    }
    return out;
}

}  // namespace

// Reads the server's text; the lines that give no user and hold more than blanks go to
// unread (each with its line feed) when it is given.
static void readServerText(const char *text, size_t length, ShareReadFn fn, void *ctx, std::string *unread)
{
    // Works on a normalised copy, so the name pointers given to fn point into this string and are
    // valid during the callback only. A NULL text counts as empty whatever length says.
    std::string t = unixText(text ? text : "", text ? length : 0);
    size_t start = 0;
    while (start < t.size()) {
        size_t end = t.find('\n', start);
        if (end == std::string::npos)
            end = t.size();
        size_t len = end - start;
        const char *line = t.data() + start;
        // Moved on before the line is examined, so the continue below cannot loop on the same
        // line. After a last line without LF, start ends up past the size, which ends the loop.
        start = end + 1;
        // The permission is the last byte of the line and the name is all that stands before it,
        // less trailing white space. "John Smith\tv" gives the name "John Smith" and SHARE_VIEW,
        // so names with blanks inside survive. A line holding a NUL byte gets flag 0 and is
        // treated as one without a user.
        char flag = len >= 2 && !memchr(line, 0, len) ? line[len - 1] : 0;
        size_t n = len ? len - 1 : 0;
        while (n > 0 && isSpace(line[n - 1]))
            n--;
        // Blank lines are dropped here, while other lines without a user are handed back whole. An
        // LF is added even when the text ended without one, so that lines appended later cannot
        // run together.
        if ((flag != 'p' && flag != 'v') || n == 0) {
            size_t k = 0;
            while (k < len && isSpace(line[k]))
                k++;
            if (unread && k < len)
                unread->append(line, len).push_back('\n');
            continue;
        }
        if (fn)
            fn(ctx, line, n, flag == 'p' ? SHARE_PARTICIPATE : SHARE_VIEW);
    }
}

// The public reader of users. Lines that give none are skipped silently, so a caller that means to
// write the text back also needs shareServerTextUnread on the same bytes.
void shareReadServerText(const char *text, size_t length, ShareReadFn fn, void *ctx)
{
    readServerText(text, length, fn, ctx, NULL);
}

// Runs the same parser without a callback, so both functions agree on which lines name a user. The
// result is allocated with malloc and is the caller's to free. It is NULL, with a length of 0,
// when memory runs out, and an empty string when every line was understood or blank.
char *shareServerTextUnread(const char *text, size_t length, size_t *unreadLength)
{
    std::string unread;
    readServerText(text, length, NULL, NULL, &unread);
    char *out = (char *)malloc(unread.size() + 1);
    if (out)
        memcpy(out, unread.c_str(), unread.size() + 1);
    if (unreadLength)
        *unreadLength = out ? unread.size() : 0;
    return out;
}

// Reads the looser import format: a name without blanks, then blanks, then a word of which the
// first letter alone counts. "  alice  view" gives alice with SHARE_VIEW, while "John Smith p" is
// skipped because the second word starts with S. The callback is called unchecked, so it must not
// be NULL.
void shareReadImportText(const char *text, size_t length, ShareReadFn fn, void *ctx)
{
    std::string t = unixText(text ? text : "", text ? length : 0);
    size_t i = 0;
    while (i < t.size()) {
        size_t end = i;
        // A lone CR ends a line here too. CR LF pairs are already single LFs, and an empty line
        // would do no harm, as it has no name and is skipped.
        while (end < t.size() && t[end] != '\n' && t[end] != '\r')
            end++;
        const char *line = t.data() + i;
        size_t len = end - i;
        i = end + 1;
        // A NUL inside a line would cut the name short once it is used as a C string, so the whole
        // line is ignored.
        if (memchr(line, 0, len))
            continue;
        size_t p = 0;
        while (p < len && isBlank(line[p]))
            p++;
        size_t name = p;
        while (p < len && !isBlank(line[p]))
            p++;
        size_t nameLen = p - name;
        while (p < len && isBlank(line[p]))
            p++;
        // Skips lines without a name, without a second word, or with a second word that starts
        // with neither p nor v. Nothing is reported to the caller about them.
        if (!nameLen || p >= len || (line[p] != 'p' && line[p] != 'v'))
            continue;
        fn(ctx, line + name, nameLen, line[p] == 'p' ? SHARE_PARTICIPATE : SHARE_VIEW);
    }
}

// Writes the form that shareReadServerText takes: name, tab, permission letter, LF. Each
// permission other than SHARE_VIEW becomes p, so an owner row is written as a participant. No rows
// give an empty string, which leaves NULL to mean that memory ran out. The caller frees the text.
char *shareListText(const ShareListRow *rows, int count, size_t *length)
{
    std::string out;
    for (int i = 0; i < count; i++) {
        out += rows[i].name ? rows[i].name : "";
        out += rows[i].permission == SHARE_VIEW ? "\tv\n" : "\tp\n";
    }
    if (length)
        *length = out.size();
    char *text = (char *)malloc(out.size() + 1);
    if (text)
        memcpy(text, out.c_str(), out.size() + 1);
    return text;
}

int shareListExport(const char *path, const ShareListRow *rows, int count)
{
    size_t length = 0;
    char *text = shareListText(rows, count, &length);
    // Saved whole or not at all: a failed export keeps the file as it was.
    struct Text {
        const char *bytes;
        size_t length;
    } out = {text, length};
    // The callback reports success only if every byte was written, and fileSave learns from that
    // whether the file may be kept. When shareListText gave NULL, fileSave is not called at all
    // and the old file is not touched.
    int ok = text && fileSave(path, FILE_MODE_KEEP_UMASK,
                              [](FILE *f, void *user) {
                                  const Text *t = (const Text *)user;
                                  return t->length == 0 || fwrite(t->bytes, 1, t->length, f) == t->length ? 1 : 0;
                              },
                              &out);
    free(text);
    return ok;
}

namespace {

// The column numbers double as sort column ids and are stored in the settings as plain numbers, so
// changing their order changes the meaning of a stored sort column.
enum { COL_USER, COL_PERMISSION, COL_SHARING, COL_COUNT };
enum { SHOWN_MAX = 1024 };

// Plain, valid, bounded text for a cell.
gchar *shownText(const char *raw)
{
    gchar *text = GTKsafeText(raw ? raw : "", SHOWN_MAX);
    // Control characters, line feeds and tabs among them, become spaces so that a name stays on
    // one line. The comparison is unsigned, because bytes of 0x80 and above belong to UTF-8
    // characters and must stay. The caller releases the text with g_free.
    for (char *c = text; *c; c++)
        if ((unsigned char)*c < 0x20 || *c == 0x7f)
            *c = ' ';
    return text;
}

// Cleans the name for display only. The model keeps the raw text, and that is what gets compared,
// saved and sent. The column number travels in the user data, so both the users dialog and the
// editor can use this function.
void textCell(GtkTreeViewColumn *, GtkCellRenderer *cell, GtkTreeModel *model, GtkTreeIter *iter, gpointer column)
{
    gchar *raw = NULL;
    // gtk_tree_model_get hands out a copy of a string column, which is why raw is freed below.
    gtk_tree_model_get(model, iter, GPOINTER_TO_INT(column), &raw, -1);
    gchar *text = shownText(raw);
    g_object_set(cell, "text", text, NULL);
    g_free(text);
    g_free(raw);
}

// Builds an icon button and registers its parts under names made from the suffix: "Cancel" gives
// btnCancel, alnCancel, hbxCancel, lblCancel and imgCancel. Other code finds the widgets by these
// names; load, for instance, changes the text of lblCancel.
GtkWidget *stockButton(GtkWidget *window, const char *suffix, const char *stock, const char *label)
{
    GtkWidget *b = GTKcreateButtonWithIcon(MSGtr(label), gtk_image_new_from_stock(stock, GTK_ICON_SIZE_BUTTON), 1);
    std::string name = std::string("btn") + suffix;
    GTKhookupObject(window, b, name.c_str());
    // The label of the button, as "lbl" + suffix.
    GtkWidget *align = gtk_bin_get_child(GTK_BIN(b));
    // Follows the nesting of alignment and box inside the button. If the button is built in
    // another way the walk stops here, and the button itself is still registered.
    GtkWidget *row = align ? gtk_bin_get_child(GTK_BIN(align)) : NULL;
    if (row) {
        GTKhookupObject(window, align, (std::string("aln") + suffix).c_str());
        GTKhookupObject(window, row, (std::string("hbx") + suffix).c_str());
        GList *kids = gtk_container_get_children(GTK_CONTAINER(row));
        for (GList *k = kids; k; k = k->next) {
            if (GTK_IS_LABEL(k->data))
                GTKhookupObject(window, GTK_WIDGET(k->data), (std::string("lbl") + suffix).c_str());
            else if (GTK_IS_IMAGE(k->data))
                GTKhookupObject(window, GTK_WIDGET(k->data), (std::string("img") + suffix).c_str());
        }
        // Frees the list alone; the widgets in it still belong to their container.
        g_list_free(kids);
    }
    return b;
}

// ---- the select users dialog ----

struct SelectUsers {
    // NULL while no dialog is open. The handlers and RunSelectUsers test it, and suDestroyed
    // clears it.
    GtkWidget *dialog;
    // Borrowed: suBuild drops its own reference, so the store lives as long as the view that shows
    // it.
    GtkListStore *store;
    GtkTreeView *view;
};
SelectUsers su;

// Columns of the dialog's store. SU_USER is also the largest sort column that may be stored in the
// settings.
enum { SU_CHECKED, SU_USER };

void suToggle(GtkTreeIter *it)
{
    gboolean on = FALSE;
    gtk_tree_model_get(GTK_TREE_MODEL(su.store), it, SU_CHECKED, &on, -1);
    gtk_list_store_set(su.store, it, SU_CHECKED, on ? FALSE : TRUE, -1);
}

// Adds the typed name as a ticked row. It serves the Add button and is also called with NULLs when
// the dialog is answered with OK, so a name that was typed but not added still counts. Blanks
// around the name are removed, and a name of blanks alone is ignored.
void suAdd(GtkWidget *, gpointer)
{
    if (!su.dialog)
        return;
    GtkWidget *entry = lookup_widget(su.dialog, "edtAdd");
    gchar *name = g_strstrip(g_strdup(gtk_entry_get_text(GTK_ENTRY(entry))));
    if (*name) {
        GtkTreeIter it;
        int found = 0;
        for (gboolean more = gtk_tree_model_get_iter_first(GTK_TREE_MODEL(su.store), &it); more && !found;
             more = gtk_tree_model_iter_next(GTK_TREE_MODEL(su.store), &it)) {
            gchar *user = NULL;
            gtk_tree_model_get(GTK_TREE_MODEL(su.store), &it, SU_USER, &user, -1);
            // Case is ignored here, so typing "BOB" ticks an existing "bob" and adds no second
            // row. For the same reason, pressing OK after Add with the text still in the entry
            // creates no duplicate.
            if (user && stricmp(user, name) == 0) {
                gtk_list_store_set(su.store, &it, SU_CHECKED, TRUE, -1);
                found = 1;
            }
            g_free(user);
        }
        if (!found) {
            gtk_list_store_insert_with_values(su.store, &it, -1, SU_CHECKED, TRUE, SU_USER, name, -1);
            gtk_widget_set_sensitive(lookup_widget(su.dialog, "btnAdd"), FALSE);
        }
    }
    g_free(name);
}

// Switches the Add button on again after suAdd has switched it off for a name just added. Blanks
// alone also enable it; suAdd then does nothing with them.
void suEntryChanged(GtkEditable *e, gpointer)
{
    if (su.dialog)
        gtk_widget_set_sensitive(lookup_widget(su.dialog, "btnAdd"), *gtk_entry_get_text(GTK_ENTRY(e)) != 0);
}

// Space toggles the row under the cursor and Enter answers the dialog like its OK button, with
// response 1. Returning TRUE keeps the tree view from acting on these keys itself; other keys pass
// through.
gboolean suKey(GtkWidget *, GdkEventKey *event, gpointer)
{
    if (event->keyval == GDK_space || event->keyval == GDK_KP_Space) {
        GtkTreePath *path = NULL;
        gtk_tree_view_get_cursor(su.view, &path, NULL);
        GtkTreeIter it;
        if (path && gtk_tree_model_get_iter(GTK_TREE_MODEL(su.store), &it, path))
            suToggle(&it);
        if (path)
            gtk_tree_path_free(path);
        return TRUE;
    }
    if (event->keyval == GDK_Return || event->keyval == GDK_KP_Enter) {
        gtk_dialog_response(GTK_DIALOG(su.dialog), 1);
        return TRUE;
    }
    return FALSE;
}

// Toggles a row on a single left click on its check box. All other clicks return FALSE, so the
// tree view still selects rows and handles its headers.
gboolean suPress(GtkWidget *, GdkEventButton *event, gpointer)
{
    if (event->type != GDK_BUTTON_PRESS || event->button != 1)
        return FALSE;
    GtkTreePath *path = NULL;
    GtkTreeViewColumn *column = NULL;
    gint cx = 0;
    if (!gtk_tree_view_get_path_at_pos(su.view, (gint)event->x, (gint)event->y, &path, &column, &cx, NULL))
        return FALSE;
    GdkRectangle cell;
    gtk_tree_view_get_cell_area(su.view, path, column, &cell);
    gboolean done = FALSE;
    GtkTreeIter it;
    // The check box is packed first in the column and is taken to be as wide as the row is high.
    // With a row height of 20, a click at 12 toggles the row and a click at 35 only selects it.
    if (cx < cell.height && gtk_tree_model_get_iter(GTK_TREE_MODEL(su.store), &it, path)) {
        suToggle(&it);
        done = TRUE;
    }
    gtk_tree_path_free(path);
    return done;
}

// Stores the list's sort column and order into the settings (column at most max).
void storeSort(GtkTreeView *view, int max, int *column, int *descending)
{
    gint c = 0;
    GtkSortType order = GTK_SORT_ASCENDING;
    GtkTreeModel *m = view ? gtk_tree_view_get_model(view) : NULL;
    // GTK answers FALSE when the model is not sorted by a real column. The settings then keep what
    // they had.
    if (!m || !gtk_tree_sortable_get_sort_column_id(GTK_TREE_SORTABLE(m), &c, &order))
        return;
    *column = c >= 0 && c <= max ? c : 0;
    *descending = order == GTK_SORT_DESCENDING;
}

// Runs on "destroy", while the view still has its model, so the sort order can be read. Clearing
// su.dialog afterwards is how RunSelectUsers learns that the dialog vanished while it was waiting,
// and it allows the next dialog to open.
void suDestroyed(GtkWidget *, gpointer)
{
    ClientSettings *s = SETTINGSgetSettings();
    if (s)
        storeSort(su.view, SU_USER, &s->usersSortColumn, &s->usersSortDescending);
    su.dialog = NULL;
    su.view = NULL;
}

// Builds the dialog and fills su, but neither loads users nor shows the window itself.
// RunSelectUsers fills the store and gtk_dialog_run shows the window.
GtkWidget *suBuild(GtkWidget *parent)
{
    GtkWidget *d = gtk_dialog_new();
    su.dialog = d;
    GTKhookupObject(d, d, "SelectUsersDlg");
    GTKhookupObject(d, GTK_DIALOG(d)->vbox, "vbxDialog");
    GTKhookupObject(d, GTK_DIALOG(d)->action_area, "hbxButton");
    gtk_window_set_title(GTK_WINDOW(d), MSGtr("Tolvar Connection Server Users"));
    gtk_container_set_border_width(GTK_CONTAINER(d), 7);
    gtk_window_set_modal(GTK_WINDOW(d), TRUE);
    gtk_window_set_default_size(GTK_WINDOW(d), 300, 300);
    GdkGeometry hints;
    hints.max_width = 400;
    hints.max_height = 1000;
    gtk_window_set_geometry_hints(GTK_WINDOW(d), NULL, &hints, GDK_HINT_MAX_SIZE);
    // The dialog can therefore disappear together with its parent while gtk_dialog_run waits;
    // RunSelectUsers checks for this.
    gtk_window_set_destroy_with_parent(GTK_WINDOW(d), TRUE);
    GtkWidget *top = parent ? gtk_widget_get_toplevel(parent) : NULL;
    if (top && GTK_IS_WINDOW(top)) {
        gtk_window_set_transient_for(GTK_WINDOW(d), GTK_WINDOW(top));
        gtk_window_set_position(GTK_WINDOW(d), GTK_WIN_POS_CENTER_ON_PARENT);
        GdkPixbuf *icon = gtk_window_get_icon(GTK_WINDOW(top));
        gtk_window_set_icon(GTK_WINDOW(d), icon ? icon : GTKprogramIcon());
    } else {
        gtk_window_set_position(GTK_WINDOW(d), GTK_WIN_POS_CENTER);
        gtk_window_set_icon(GTK_WINDOW(d), GTKprogramIcon());
    }
    GtkWidget *scr = gtk_scrolled_window_new(NULL, NULL);
    GTKhookupObject(d, scr, "scrUsers");
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scr), GTK_POLICY_AUTOMATIC, GTK_POLICY_AUTOMATIC);
    gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(scr), GTK_SHADOW_IN);
    gtk_box_pack_start(GTK_BOX(GTK_DIALOG(d)->vbox), scr, TRUE, TRUE, 0);
    su.store = gtk_list_store_new(2, G_TYPE_BOOLEAN, G_TYPE_STRING);
    GtkWidget *view = gtk_tree_view_new_with_model(GTK_TREE_MODEL(su.store));
    // The view holds its own reference by now. Dropping this one makes the store go away with the
    // view.
    g_object_unref(su.store);
    su.view = GTK_TREE_VIEW(view);
    GTKhookupObject(d, view, "lstUsers");
    gtk_tree_view_set_enable_search(su.view, FALSE);
    gtk_tree_view_set_reorderable(su.view, TRUE);
    gtk_container_add(GTK_CONTAINER(scr), view);
    GtkTreeViewColumn *col = gtk_tree_view_column_new();
    gtk_tree_view_column_set_title(col, MSGtr("User"));
    GtkCellRenderer *check = gtk_cell_renderer_toggle_new();
    gtk_tree_view_column_pack_start(col, check, FALSE);
    gtk_tree_view_column_add_attribute(col, check, "active", SU_CHECKED);
    GtkCellRenderer *text = gtk_cell_renderer_text_new();
    gtk_tree_view_column_pack_start(col, text, TRUE);
    gtk_tree_view_column_set_cell_data_func(col, text, textCell, GINT_TO_POINTER(SU_USER), NULL);
    gtk_tree_view_column_set_sort_column_id(col, SU_USER);
    gtk_tree_view_append_column(su.view, col);
    g_signal_connect(view, "key-press-event", G_CALLBACK(suKey), NULL);
    g_signal_connect(view, "button-press-event", G_CALLBACK(suPress), NULL);

    GtkWidget *hbx = gtk_hbox_new(FALSE, 7);
    GTKhookupObject(d, hbx, "hbxAdd");
    gtk_box_pack_start(GTK_BOX(GTK_DIALOG(d)->vbox), hbx, FALSE, FALSE, 0);
    GtkWidget *entry = gtk_entry_new();
    GTKhookupObject(d, entry, "edtAdd");
    gtk_entry_set_max_length(GTK_ENTRY(entry), 255);
    // Enter in the entry presses the default button, OK, and the OK path then adds the typed name
    // through suAdd.
    gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
    gtk_box_pack_start(GTK_BOX(hbx), entry, TRUE, TRUE, 0);
    GtkWidget *add = stockButton(d, "Add", "gtk-add", N_("_Add"));
    GTKhookupObject(d, gtk_bin_get_child(GTK_BIN(add)), "alnAdd");
    gtk_container_set_border_width(GTK_CONTAINER(add), 5);
    gtk_widget_set_sensitive(add, FALSE);
    gtk_box_pack_start(GTK_BOX(hbx), add, FALSE, FALSE, 0);
    g_signal_connect(add, "clicked", G_CALLBACK(suAdd), NULL);
    g_signal_connect(entry, "changed", G_CALLBACK(suEntryChanged), NULL);

    GtkWidget *help = stockButton(d, "Help", "gtk-help", N_("_Help"));
    gtk_box_pack_start(GTK_BOX(GTK_DIALOG(d)->action_area), help, FALSE, FALSE, 0);
    g_signal_connect(help, "clicked", G_CALLBACK(on_Help), (gpointer) "sharelisteditdb");
    GtkWidget *ok = stockButton(d, "OK", "gtk-ok", N_("_OK"));
    GtkWidget *cancel = stockButton(d, "Cancel", "gtk-cancel", N_("_Cancel"));
    // The response numbers are passed on by RunSelectUsers: 1 for OK and 2 for Cancel. suKey sends
    // the same 1 for Enter in the list.
    gtk_dialog_add_action_widget(GTK_DIALOG(d), ok, 1);
    gtk_dialog_add_action_widget(GTK_DIALOG(d), cancel, 2);
    GTK_WIDGET_SET_FLAGS(ok, GTK_CAN_DEFAULT);
    gtk_widget_grab_default(ok);
    GtkAccelGroup *accel = gtk_accel_group_new();
    gtk_window_add_accel_group(GTK_WINDOW(d), accel);
    gtk_widget_add_accelerator(cancel, "clicked", accel, GDK_Escape, (GdkModifierType)0, (GtkAccelFlags)0);
    gtk_widget_add_accelerator(help, "clicked", accel, GDK_F1, (GdkModifierType)0, (GtkAccelFlags)0);
    g_signal_connect(d, "destroy", G_CALLBACK(suDestroyed), NULL);
    gtk_widget_show_all(GTK_DIALOG(d)->vbox);
    gtk_widget_show_all(GTK_DIALOG(d)->action_area);
    return d;
}

}  // namespace

// Lets the user pick from the server's users and blocks until the dialog is answered. It returns 1
// for OK, 0 if a dialog is already open, -1 if the users could not be fetched or the dialog was
// destroyed, and otherwise the dialog's own response, such as 2 for Cancel. The list at *users is
// replaced on 1 and untouched in the other cases; the caller owns it either way.
int RunSelectUsers(GtkWidget *parent, PLIST *users)
{
    if (su.dialog)
        return 0;
    PLIST all = NULL;
    int r = CONNmngrGetUsersList(&all);
    if (r != 1) {
        if (all)
            freeUsersList(all);
        const char *text = UTILSgetLastErrorMsg();
        if (text && *text)
            ShowMessage(parent, r == 128, 0, text);
        return -1;
    }
    GtkWidget *d = suBuild(parent);
    // The stored sort column is at most 1 (a larger one becomes 1).
    ClientSettings *s = SETTINGSgetSettings();
    int column = SU_USER, descending = 0;
    if (s) {
        // The corrected number is written back to the settings too, because the column is handed
        // to GTK as a sort column id and must be one the store has.
        if (s->usersSortColumn < 0 || s->usersSortColumn > SU_USER)
            s->usersSortColumn = SU_USER;
        column = s->usersSortColumn;
        descending = s->usersSortDescending;
    }
    // Set before the rows go in, so the sorted store puts each row in its place, including names
    // that suAdd appends later.
    gtk_tree_sortable_set_sort_column_id(GTK_TREE_SORTABLE(su.store), column,
                                         descending ? GTK_SORT_DESCENDING : GTK_SORT_ASCENDING);
    GtkTreeIter it;
    for (PLIST n = all; n; n = n->next) {
        const UsersListEntry *e = (const UsersListEntry *)n->data;
        // Users who are already in the caller's list are not offered again.
        if (!e || !e->name || isUserInUsersList(*users, e->name))
            continue;
        gtk_list_store_insert_with_values(su.store, &it, -1, SU_CHECKED, FALSE, SU_USER, e->name, -1);
    }
    // The store has made its own copies of the names, so the fetched list can go before the dialog
    // runs.
    freeUsersList(all);
    if (gtk_tree_model_get_iter_first(GTK_TREE_MODEL(su.store), &it)) {
        GtkTreePath *path = gtk_tree_model_get_path(GTK_TREE_MODEL(su.store), &it);
        gtk_tree_view_set_cursor(su.view, path, NULL, FALSE);
        gtk_tree_path_free(path);
    }
    gtk_widget_grab_focus(GTK_WIDGET(su.view));
    int answer = gtk_dialog_run(GTK_DIALOG(d));
    // The dialog was destroyed while the nested loop ran, so d and the store are gone. This must
    // be tested before either is used again.
    if (!su.dialog)
        return -1;
    if (answer == 1) {
        suAdd(NULL, NULL);
        // The new list holds the rows of the dialog only, each with 1 for ticked or 0 for
        // unticked. It is not a merge with the old list, whose users were left out above.
        freeUsersList(*users);
        *users = NULL;
        for (gboolean more = gtk_tree_model_get_iter_first(GTK_TREE_MODEL(su.store), &it); more;
             more = gtk_tree_model_iter_next(GTK_TREE_MODEL(su.store), &it)) {
            gboolean on = FALSE;
            gchar *user = NULL;
            gtk_tree_model_get(GTK_TREE_MODEL(su.store), &it, SU_CHECKED, &on, SU_USER, &user, -1);
            addUserToUsersList(users, user, on ? 1 : 0);
            g_free(user);
        }
    }
    gtk_widget_destroy(d);
    // A response of 0 is turned into -1, because 0 already means that another dialog is open.
    return answer == 1 ? 1 : answer == 0 ? -1 : answer;
}

// ---- the editor ----

namespace {

// The state of the one editor window. RunShareListEditorOf resets it whole, so nothing is carried
// over from one editor to the next.
struct ShareEditor {
    // NULL while no editor is open. Code that has run a nested dialog compares it with a saved
    // copy to find out whether the editor survived.
    GtkWidget *window;
    // Holds a reference, taken in RunShareListEditorOf and released in onDestroy after the parent
    // has been notified.
    GtkWidget *parent;
    int mode;
    int global;
    // Points at the caller's own pointer, which must stay valid while the editor is open. onSaveAs
    // frees the string there and puts a new one in its place, so it has to come from malloc.
    char **name;  // the file's own name: never split at "@"
    char *group;  // the group whose file it is, or none
    std::string unread;  // the file's lines that give no user: written back as they were
    // Sent to the parent when the window goes: 1 after the session list was stored, 4 after a
    // save, 5 after a save under a chosen name, and 0 when nothing was stored.
    int result;
    // Unsaved edits. In a live session updateControls stores them as soon as it sees this flag;
    // otherwise onCancel uses it to ask about saving.
    int changed;
    // Set by load when the session's list contains an owner entry. A live list is stored after
    // each change, not on OK.
    int live;
    int read;  // the list shown is what the last load read; while clear nothing is stored
    // Set while onSelection moves the radio buttons and menu items to match the row, so that their
    // handlers do not take this for an edit by the user.
    int guard;
    int canManage;
    // Borrowed from the view, which holds the remaining reference.
    GtkListStore *store;
    GtkTreeView *view;
    GtkWidget *menu;
    GtkWidget *chooser;
    // Set only for an editor without a parent, which runs its own nested loop; onDestroy ends that
    // loop.
    GMainLoop *loop;
};
ShareEditor se;

// Finds a widget by its registered name, or gives NULL once the window is gone. sens and showIf
// tolerate that NULL, so they can be called with controls that do not exist.
GtkWidget *W(const char *name)
{
    return se.window ? lookup_widget(se.window, name) : NULL;
}
void sens(const char *name, int on)
{
    GtkWidget *w = W(name);
    if (w)
        gtk_widget_set_sensitive(w, on != 0);
}
void showIf(const char *name, int on)
{
    GtkWidget *w = W(name);
    if (w) {
        if (on)
            gtk_widget_show(w);
        else
            gtk_widget_hide(w);
    }
}

int selected(GtkTreeIter *it)
{
    GtkTreeSelection *sel = gtk_tree_view_get_selection(se.view);
    return sel && gtk_tree_selection_get_selected(sel, NULL, it);
}
int rowInt(GtkTreeIter *it, int column)
{
    gint v = 0;
    gtk_tree_model_get(GTK_TREE_MODEL(se.store), it, column, &v, -1);
    return v;
}
std::string rowName(GtkTreeIter *it)
{
    gchar *n = NULL;
    gtk_tree_model_get(GTK_TREE_MODEL(se.store), it, COL_USER, &n, -1);
    std::string s = n ? n : "";
    g_free(n);
    return s;
}
// Compares names exactly, with case, unlike suAdd and sharingIdOf. On success the iterator stands
// on the row found; on failure it must not be used.
int findRow(const std::string &name, GtkTreeIter *it)
{
    for (gboolean more = gtk_tree_model_get_iter_first(GTK_TREE_MODEL(se.store), it); more;
         more = gtk_tree_model_iter_next(GTK_TREE_MODEL(se.store), it))
        if (rowName(it) == name)
            return 1;
    return 0;
}
// Moving the cursor raises "cursor-changed", which runs onSelection and through it updateControls.
// In a live session a pending change may therefore be sent to the server from within this call.
void selectIter(GtkTreeIter *it)
{
    GtkTreePath *path = gtk_tree_model_get_path(GTK_TREE_MODEL(se.store), it);
    gtk_tree_view_set_cursor(se.view, path, NULL, FALSE);
    gtk_tree_path_free(path);
}
// The remembered row by name, else the first one.
void selectByName(const std::string &name)
{
    GtkTreeIter it;
    if ((!name.empty() && findRow(name, &it)) || gtk_tree_model_get_iter_first(GTK_TREE_MODEL(se.store), &it))
        selectIter(&it);
}
std::string selectedName(void)
{
    GtkTreeIter it;
    return selected(&it) ? rowName(&it) : std::string();
}

// The rows returned point into names, so the caller must keep names alive and unchanged while
// using them. It must also be empty on entry, because names and perms are matched by index.
std::vector<ShareListRow> rowsOf(std::vector<std::string> &names)
{
    std::vector<ShareListRow> rows;
    std::vector<int> perms;
    GtkTreeIter it;
    for (gboolean more = gtk_tree_model_get_iter_first(GTK_TREE_MODEL(se.store), &it); more;
         more = gtk_tree_model_iter_next(GTK_TREE_MODEL(se.store), &it)) {
        names.push_back(rowName(&it));
        perms.push_back(rowInt(&it, COL_PERMISSION));
    }
    // The pointers are taken in a second pass, once names has stopped growing. Taken earlier, they
    // could be left dangling when the vector moves its strings.
    for (size_t i = 0; i < names.size(); i++)
        rows.push_back({names[i].c_str(), perms[i]});
    return rows;
}

// Shows the last error text and stays silent when there is none. With box set it uses
// GuiMessageBox, where code 128 is shown as an error and other codes as a warning.
void showFailure(int r, int depth, int box)
{
    const char *text = UTILSgetLastErrorMsg();
    if (!text || !*text)
        return;
    if (box)
        GuiMessageBox(se.window, depth, MSGtr(text), r == 128 ? GUI_MSG_ERROR : GUI_MSG_WARNING, MSGtr("_OK"), NULL,
                      NULL);
    else
        ShowMessage(se.window, r == 128, depth, text);
}

void appendRow(const char *name, int permission, int sharing)
{
    GtkTreeIter it;
    gtk_list_store_insert_with_values(se.store, &it, -1, COL_USER, name, COL_PERMISSION, permission, COL_SHARING,
                                      sharing, -1);
}

// Callback for shareReadServerText. The name comes with a length and no terminator, so it is
// copied before it is used as a C string.
void addRead(void *, const char *name, size_t length, int permission)
{
    std::string n(name, length);
    appendRow(n.c_str(), permission, 0);
}

// The sharing id of the last joined element of that name (any case), 0 when none.
int sharingIdOf(PLIST joined, const char *name)
{
    unsigned int id = 0;
    for (PLIST n = joined; n; n = n->next) {
        const GenericListElement *e = (const GenericListElement *)n->data;
        if (e && e->s && stricmp(e->s, name) == 0)
            id = e->u;
    }
    return (int)id;
}

void updateControls(void);

// Outside the view mode, and only over a list that was read.
int editable(void)
{
    return se.mode != SHARELIST_VIEW_FILE && se.read;
}

// Reads the list again from the session or from the user file. Both flags are cleared first, so
// after a failed read the list is empty and se.read stays 0, which keeps an empty list from being
// stored over the real one. Unsaved edits are lost.
void load(void)
{
    se.live = 0;
    se.read = 0;
    // Kept as a name because clearing the store invalidates the iterators; the row is looked up
    // again by name at the end.
    std::string remembered = selectedName();
    gtk_list_store_clear(se.store);
    if (se.mode == SHARELIST_SESSION) {
        char *node = NULL;
        int display = 0;
        int r = LAUNCHERgetProxyNodeAndDisplay(&node, &display);
        PeACL *acl = LXPMNewPeACL();
        PLIST joined = NULL;
        if (r == 1 && acl)
            r = CONNmngrGetSharingACL(node, display, acl);
        if (r == 1) {
            for (uint32_t i = 0; i < acl->count; i++)
                if (acl->entries[i].flag == 'o')
                    se.live = 1;
            // Changes to a live list are stored at once, so OK has nothing left to do and Cancel
            // turns into Close. Without an owner entry there are no joined users to follow, and
            // Refresh is hidden instead.
            if (se.live) {
                r = CONNmngrGetJoinedList(node, display, &joined);
                showIf("btnOK", 0);
                GtkWidget *l = W("lblCancel");
                if (l)
                    gtk_label_set_text_with_mnemonic(GTK_LABEL(l), MSGtr("_Close"));
            } else
                showIf("btnRefresh", 0);
        }
        free(node);
        if (r == 1) {
            for (uint32_t i = 0; i < acl->count; i++) {
                const PeACLEntry *e = &acl->entries[i];
                // A flag other than p and v makes an owner row, which the editor neither changes
                // nor removes and which storeACL writes back as o.
                int perm = e->flag == 'p' ? SHARE_PARTICIPATE : e->flag == 'v' ? SHARE_VIEW : SHARE_OWNER;
                appendRow(e->user ? e->user : "", perm, se.live ? sharingIdOf(joined, e->user ? e->user : "") : 0);
            }
            se.read = 1;
        } else
            showFailure(r, 0, 1);
        if (joined)
            LXPMFreeGenericList(joined);
        if (acl)
            LXPMFreePeACL(acl);
    } else if (se.name && *se.name && **se.name) {
        uint32_t length = 0;
        uint8_t *fetched = NULL;
        UserFile *file = CONNmngrBuildUserFile(*se.name, NULL, se.group, se.global, 'c');
        int r = CONNmngrGetUserFileOf(file, &length, &fetched);
        ufFree(file);
        char *bytes = (char *)fetched;
        if (r == 1) {
            // The bytes are read twice: first for the rows, then for the lines that name no user.
            // saveFile appends the latter to the rows, so they outlast an edit.
            shareReadServerText(bytes, (size_t)length, addRead, NULL);
            size_t n = 0;
            char *unread = shareServerTextUnread(bytes, (size_t)length, &n);
            se.unread.assign(unread ? unread : "", n);
            free(unread);
            se.read = 1;
        } else
            showFailure(r, 0, 0);
        free(bytes);
    } else
        se.read = 1;  // a new list: nothing to read
    selectByName(remembered);
}

// Sends the whole list, owner rows included, to the session; it is not a difference to the
// previous list. It returns 1 on success and refuses while no list has been read.
int storeACL(void)
{
    if (!se.read)
        return 0;
    PeACL *acl = LXPMNewPeACL();
    if (!acl)
        return 0;
    GtkTreeIter it;
    for (gboolean more = gtk_tree_model_get_iter_first(GTK_TREE_MODEL(se.store), &it); more;
         more = gtk_tree_model_iter_next(GTK_TREE_MODEL(se.store), &it)) {
        int p = rowInt(&it, COL_PERMISSION);
        LXPMAddPeACLElement(acl, rowName(&it).c_str(), p == SHARE_OWNER ? 'o' : p == SHARE_PARTICIPATE ? 'p' : 'v');
    }
    char *node = NULL;
    int display = 0;
    int r = LAUNCHERgetProxyNodeAndDisplay(&node, &display);
    if (r == 1)
        r = CONNmngrSaveSharingACL(node, display, acl);
    free(node);
    LXPMFreePeACL(acl);
    if (r == 1)
        se.result = 1;
    else
        showFailure(r, 2, 0);
    return r == 1;
}

// Brings the controls in line with the selection, mode and rights, and also stores a live list
// that has changed. Each handler that edits the list ends here, so this is where an edit in a live
// session reaches the server.
void updateControls(void)
{
    if (!se.window)
        return;
    GtkTreeIter it;
    int have = selected(&it);
    int owner = have && rowInt(&it, COL_PERMISSION) == SHARE_OWNER;
    int edit = editable();
    sens("btnAdd", edit);
    // The remove and permission controls need a selected row that is not the owner's, in a list
    // that may be edited.
    int R = have && edit && !owner;
    static const char *const rowControls[] = {"btnRemove", "itmRemove", "rdbView", "itmView", "rdbParticipate",
                                              "itmParticipate", NULL};
    for (const char *const *n = rowControls; *n; n++)
        sens(*n, R);
    static const char *const store[] = {"btnOK", "btnSave", "btnSaveAs", "btnImportList", "btnExportList", NULL};
    for (const char *const *n = store; *n; n++)
        sens(*n, edit);
    sens("btnRefresh", se.mode != SHARELIST_VIEW_FILE);  // a failed read may be tried again
    if (se.mode == SHARELIST_SESSION) {
        showIf("btnSave", 0);
        showIf("btnSaveAs", 0);
        // A user can be dismissed only from a live session and only while joined, which a sharing
        // id other than 0 shows.
        int dismiss = se.live && have && rowInt(&it, COL_SHARING) != 0;
        sens("btnDismiss", dismiss);
        sens("itmDismiss", dismiss);
    } else {
        static const char *const hide[] = {"btnDismiss", "itmDismiss", "btnRefresh", "btnOK", NULL};
        for (const char *const *n = hide; *n; n++)
            showIf(*n, 0);
    }
    if (se.live && se.changed) {
        storeACL();
        se.changed = 0;  // a failed automatic store is not retried
    }
    // Must stay after the lines above, because it switches off controls that they may just have
    // enabled.
    if (!se.canManage) {
        static const char *const off[] = {"btnAdd", "btnRemove", "btnImportList", "btnExportList", "rdbView",
                                          "rdbParticipate", NULL};
        for (const char *const *n = off; *n; n++)
            sens(*n, 0);
    }
}

void present(void)
{
    if (se.window)
        gtk_window_present(GTK_WINDOW(se.window));
}

// From an idle callback: the list's own key and press handlers may still run.
void closeEditor(void)
{
    GTKdestroyLater(se.window);
}

// A window waiting for its delayed destruction counts as closed, although se.window is not yet
// NULL at that time.
int editorClosed(void)
{
    return !se.window || GTKdestroyPending(se.window);
}

// ---- actions ----

void onSelection(GtkTreeView *, gpointer)
{
    GtkTreeIter it;
    if (!selected(&it))
        return;
    // Activating the buttons emits "toggled". With the guard set, onRadio writes the same
    // permission back without marking a change, and onPermissionItem returns at once.
    se.guard = 1;
    // Anything but SHARE_VIEW shows as Participate, the owner too. onRadio leaves owner rows
    // alone, so this display never reaches the row.
    int view = rowInt(&it, COL_PERMISSION) == SHARE_VIEW;
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(W(view ? "rdbView" : "rdbParticipate")), TRUE);
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(W(view ? "itmView" : "itmParticipate")), TRUE);
    se.guard = 0;
    updateControls();
}

// The one place where a permission is edited; the context menu gets here through the radio
// buttons. Switching between two radio buttons emits "toggled" for both, and the one being
// released is ignored.
void onRadio(GtkToggleButton *button, gpointer value)
{
    if (!gtk_toggle_button_get_active(button))
        return;
    GtkTreeIter it;
    if (editable() && selected(&it) && rowInt(&it, COL_PERMISSION) != SHARE_OWNER) {
        int v = GPOINTER_TO_INT(value);
        int before = rowInt(&it, COL_PERMISSION);
        gtk_list_store_set(se.store, &it, COL_PERMISSION, v, -1);
        // Choosing the value a row already has is no change, so it triggers neither a store nor a
        // question on closing.
        if (!se.guard && before != v)
            se.changed = 1;
    }
    if (!se.guard)
        updateControls();
}

// Passes the choice on to the radio button named in the user data, and onRadio does the rest.
void onPermissionItem(GtkCheckMenuItem *item, gpointer radio)
{
    if (se.guard || !gtk_check_menu_item_get_active(item))
        return;
    GtkWidget *r = W((const char *)radio);
    if (r && !gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(r)))
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(r), TRUE);
}

void refresh(void)
{
    load();
    // Cleared after the load, because what is shown now is what the server holds.
    se.changed = 0;
    updateControls();
}

// 1 when the user was dismissed (the list is then reloaded).
int dismissSelected(void)
{
    GtkTreeIter it;
    if (!se.live || !selected(&it))
        return 0;
    // An id of 0 means that the user has not joined, so there is no session to end.
    unsigned int id = (unsigned int)rowInt(&it, COL_SHARING);
    if (!id)
        return 0;
    int r = CONNmngrDismissJoinedSession(id);
    if (r == 1) {
        refresh();
        return 1;
    }
    showFailure(r, 0, 1);
    return 0;
}
void onDismiss(GtkWidget *, gpointer)
{
    dismissSelected();
}
void onRefresh(GtkWidget *, gpointer)
{
    refresh();
}

// Removes the row of that name. A user who has joined the live session is dismissed first, and if
// that fails the row stays, so the list does not hide someone who is still connected.
void removeNamed(const std::string &name)
{
    GtkTreeIter it;
    if (!findRow(name, &it))
        return;
    if (se.live && rowInt(&it, COL_SHARING)) {
        selectIter(&it);
        if (!dismissSelected())  // told: the user stays
            return;
        if (!findRow(name, &it))  // rows are found again after a reload
            return;
    }
    se.changed = 1;
    // gtk_list_store_remove moves the iterator to the following row and returns FALSE after the
    // last one. Removing b from a, b, c selects c; removing c selects nothing here.
    GtkTreeIter next = it;
    if (gtk_list_store_remove(se.store, &next))
        selectIter(&next);
}

void onRemove(GtkWidget *, gpointer)
{
    GtkTreeIter it;
    if (!selected(&it) || rowInt(&it, COL_PERMISSION) == SHARE_OWNER || !editable())
        return;
    // Copied before the question is shown, so that the row is found again by name and not through
    // an iterator kept across a nested loop.
    std::string name = rowName(&it);
    // Session lists are changed without asking; the question is for file lists.
    if (se.mode != SHARELIST_SESSION &&
        GuiMessageBox(se.window, 2, MSGtr("Are you sure you want to remove this user?"), GUI_MSG_QUESTION,
                      MSGtr("_Yes"), MSGtr("_No"), NULL) != GUI_BTN_FIRST) {
        updateControls();
        present();
        return;
    }
    removeNamed(name);
    gtk_widget_grab_focus(GTK_WIDGET(se.view));
    updateControls();
    present();
}

// Passes the present users to the select users dialog and merges its answer into the list. New
// users start with SHARE_VIEW, the lesser permission.
void onAdd(GtkWidget *, gpointer)
{
    if (!editable() || !se.canManage)
        return;
    PLIST users = NULL;
    GtkTreeIter it;
    for (gboolean more = gtk_tree_model_get_iter_first(GTK_TREE_MODEL(se.store), &it); more;
         more = gtk_tree_model_iter_next(GTK_TREE_MODEL(se.store), &it))
        addUserToUsersList(&users, rowName(&it).c_str(), (uint32_t)rowInt(&it, COL_PERMISSION));
    GtkWidget *window = se.window;
    int r = RunSelectUsers(se.window, &users);
    // The editor may have been closed while the dialog ran. Everything in se is then out of use,
    // so only the local list is freed.
    if (se.window != window) {
        freeUsersList(users);
        return;
    }
    PLIST joined = NULL;
    // In a live session the new rows need the sharing ids of users who have already joined, so the
    // joined list is fetched before any row is touched.
    if (r == 1 && se.live) {
        // A joined list that cannot be read leaves the live list as it is: told once.
        char *node = NULL;
        int display = 0;
        int j = LAUNCHERgetProxyNodeAndDisplay(&node, &display);
        if (j == 1)
            j = CONNmngrGetJoinedList(node, display, &joined);
        free(node);
        if (j != 1) {
            showFailure(j, 0, 1);
            r = 0;
        }
    }
    if (r == 1) {
        se.changed = 1;
        std::string remembered = selectedName();
        for (PLIST n = users; n; n = n->next) {
            const UsersListEntry *u = (const UsersListEntry *)n->data;
            if (!u || !u->name)
                continue;
            // A listed user who comes back ticked keeps the row and its permission. One who comes
            // back unticked is removed, unless it is the owner.
            if (findRow(u->name, &it)) {
                if (!u->value && rowInt(&it, COL_PERMISSION) != SHARE_OWNER)
                    removeNamed(u->name);
            } else if (u->value)
                appendRow(u->name, SHARE_VIEW, sharingIdOf(joined, u->name));
        }
        selectByName(remembered);
    }
    if (joined)
        LXPMFreeGenericList(joined);
    freeUsersList(users);
    present();
    updateControls();
}

// 1 when saved.
int saveFile(const char *name, int overwrite)
{
    if (!editable())
        return 0;
    std::vector<std::string> names;
    // names is declared separately because the rows point into its strings; it has to live until
    // shareListText is done.
    std::vector<ShareListRow> rows = rowsOf(names);
    size_t length = 0;
    char *rowsText = shareListText(rows.data(), (int)rows.size(), &length);
    if (!rowsText)
        return 0;
    // Lines that name no user are kept: another program's users must not lose their share.
    std::string all = std::string(rowsText, length) + se.unread;
    free(rowsText);
    char *text = (char *)malloc(all.size() + 1);
    if (!text)
        return 0;
    memcpy(text, all.data(), all.size() + 1);
    // The length is counted from the joined text, so it covers the kept lines too. A NUL byte in
    // one of them does not cut the text short.
    length = all.size();
    // Always the user's own file, under its own name.
    UserFile *own = CONNmngrBuildUserFile(name, NULL, NULL, 0, 'c');
    int r = CONNmngrSaveUserFileOf(own, overwrite, (uint32_t)length, text);
    // Without the overwrite flag, answer 162 leads to the overwrite question, and a yes repeats
    // the same save with the flag set. A no returns 0 without an error message, and the editor
    // stays open with its edits.
    if (!overwrite && r == 162) {
        if (GuiIsOverwrite(se.window, name, 2))
            r = CONNmngrSaveUserFileOf(own, 1, (uint32_t)length, text);
        else {
            ufFree(own);
            free(text);
            return 0;
        }
    }
    ufFree(own);
    free(text);
    if (r != 1)
        showFailure(r, 2, 0);
    return r == 1;
}

// Asks for a name and saves under it without silent overwriting. If the save fails or is refused,
// the caller's name stays as it was and the editor stays open.
void onSaveAs(GtkWidget *, gpointer)
{
    if (!editable())
        return;
    char *copy = strdup(se.name && *se.name ? *se.name : "");
    GtkWidget *window = se.window;
    int r = RunFileName(se.window, &copy, ".cfg");
    // The window is compared first, because the name dialog runs a nested loop in which the editor
    // may have gone.
    if (se.window == window && r == 4 && copy && saveFile(copy, 0)) {
        if (se.name) {
            free(*se.name);
            *se.name = copy;
            // The string now belongs to the caller through se.name, so the free below must not
            // release it.
            copy = NULL;
        }
        se.result = 5;
        free(copy);
        closeEditor();
        return;
    }
    free(copy);
}

// 1 when the editor closed.
int doSave(void)
{
    if (!se.name || !*se.name || !**se.name) {
        onSaveAs(NULL, NULL);
        return editorClosed();
    }
    if (saveFile(*se.name, 1)) {
        se.result = 4;
        closeEditor();
        return 1;
    }
    return 0;
}
void onSave(GtkWidget *, gpointer)
{
    if (editable())
        doSave();
}

// Stores a session list and closes. If the store fails the user is told and the window still
// closes; se.result becomes 1 only on success, so the parent can tell the difference.
void onOK(GtkWidget *, gpointer)
{
    storeACL();
    closeEditor();
}

// Also serves the close button of the window and Enter in the list. With unsaved edits it asks
// first: 7 saves, 8 closes without saving, and any other answer keeps the editor open.
void onCancel(GtkWidget *, gpointer)
{
    if (se.changed && editable()) {
        int r = GuiIsSaveChanges(se.window, 2);
        if (r == 7) {
            if (se.mode == SHARELIST_SESSION)
                onOK(NULL, NULL);
            else
                doSave();
            // doSave and onOK close the window themselves. Returning here leaves the editor open
            // after a failed save, so the edits are not lost.
            return;
        }
        if (r != 8)
            return;
    }
    closeEditor();
}

// TRUE stops GTK from destroying the window at once. onCancel decides, and the user may still keep
// the editor open.
gboolean onDelete(GtkWidget *, GdkEvent *, gpointer)
{
    onCancel(NULL, NULL);
    return TRUE;
}

// Writes the rows shown, including unsaved edits. The kept lines without a user are not exported,
// as they have no row.
void exportTo(GtkWidget *chooser, gpointer)
{
    // Copied, because the returned text belongs to GTK and not to this function.
    std::string path = gtk_file_selection_get_filename(GTK_FILE_SELECTION(chooser));
    gtk_widget_hide(chooser);  // destroyed by the chooser after this call
    std::vector<std::string> names;
    std::vector<ShareListRow> rows = rowsOf(names);
    int ok = shareListExport(path.c_str(), rows.data(), (int)rows.size());
    if (!ok)
        ShowMessage(se.window, 1, 1, MSGtr("Error writing File."));
    present();
}

// Adds the users of a chosen file to the list; it replaces nothing. If alice is listed as
// Participate and the file holds "alice v" and "bob p", alice stays as she is and bob is added
// with Participate.
void importFrom(GtkWidget *chooser, gpointer)
{
    std::string path = gtk_file_selection_get_filename(GTK_FILE_SELECTION(chooser));
    gtk_widget_hide(chooser);
    gchar *bytes = NULL;
    gsize length = 0;
    GError *error = NULL;
    if (!g_file_get_contents(path.c_str(), &bytes, &length, &error)) {
        GtkWidget *box = gtk_message_dialog_new(GTK_WINDOW(se.window), GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                                GTK_BUTTONS_OK, "%s", error ? error->message : "");
        gtk_window_set_title(GTK_WINDOW(box), MSGtr("Read Error"));
        gtk_dialog_run(GTK_DIALOG(box));
        gtk_widget_destroy(box);
        if (error)
            g_error_free(error);
        present();
        return;
    }
    std::string remembered = selectedName();
    struct Read {
        std::vector<std::pair<std::string, int>> users;
    } read;
    shareReadImportText(
        bytes, length,
        [](void *ctx, const char *name, size_t len, int permission) {
            ((Read *)ctx)->users.push_back({std::string(name, len), permission});
        },
        &read);
    g_free(bytes);
    GtkTreeIter it;
    // Rows added in this loop are found as well, so when the file names a user twice the first
    // line wins.
    for (auto &u : read.users)
        if (!findRow(u.first, &it))
            appendRow(u.first.c_str(), u.second, 0);
    selectByName(remembered);
    // Raised after the rows are complete and the cursor is set, so that the updateControls call
    // below sends a live list with all the new users in it.
    se.changed = 1;
    updateControls();
    present();
}

void chooserGone(GtkWidget *, gpointer)
{
    se.chooser = NULL;
}

// One chooser at a time serves both import and export. chooserGone clears the pointer when it is
// destroyed, which allows the next one.
void openChooser(const char *title, GCallback ok)
{
    if (se.chooser)
        return;
    se.chooser = GTKcreateFileSelection(se.window, title, ok, NULL, NULL, NULL);
    if (se.chooser)
        g_signal_connect(se.chooser, "destroy", G_CALLBACK(chooserGone), NULL);
}
void onExport(GtkWidget *, gpointer)
{
    if (editable())
        openChooser(N_("Share List Export"), G_CALLBACK(exportTo));
}
void onImport(GtkWidget *, gpointer)
{
    if (editable())
        openChooser(N_("Share List Import"), G_CALLBACK(importFrom));
}

// Moves the cursor to the row under the pointer before the menu opens, so that the menu acts on
// that row. Clicks beside the rows and double clicks are left to the tree view.
gboolean onPress(GtkWidget *, GdkEventButton *event, gpointer)
{
    if (event->type != GDK_BUTTON_PRESS)
        return FALSE;
    GtkTreePath *path = NULL;
    if (!gtk_tree_view_get_path_at_pos(se.view, (gint)event->x, (gint)event->y, &path, NULL, NULL, NULL))
        return FALSE;
    gtk_tree_view_set_cursor(se.view, path, NULL, FALSE);
    gtk_tree_path_free(path);
    updateControls();
    if (event->button == 3 && editable() && se.canManage)
        gtk_menu_popup(GTK_MENU(se.menu), NULL, NULL, NULL, NULL, event->button, event->time);
    return TRUE;
}

// Enter acts like Cancel, the default button of the window. Other keys go to the context menu
// helper, after the menu items have been brought up to date.
gboolean onKey(GtkWidget *, GdkEventKey *event, gpointer)
{
    if (event->keyval == GDK_Return || event->keyval == GDK_KP_Enter) {
        onCancel(NULL, NULL);
        return TRUE;
    }
    if (event->keyval == GDK_Delete) {
        // The button's state already combines mode, rights and owner, so the key follows the same
        // rules as the button.
        if (GTK_WIDGET_IS_SENSITIVE(W("btnRemove")))
            onRemove(NULL, NULL);
        return TRUE;
    }
    if (!editable())
        return FALSE;
    updateControls();
    return se.canManage && GTKkeyContextMenuTreeView(se.view, GTK_MENU(se.menu), event);
}

// Last step of every close. It saves the sort order while the view still exists, then tells the
// parent the result, and finally ends the nested loop of an editor without a parent.
void onDestroy(GtkWidget *w, gpointer)
{
    if (se.chooser) {
        GtkWidget *c = se.chooser;
        // Cleared before the destroy call, so nothing can reach the chooser through se while it is
        // being taken down.
        se.chooser = NULL;
        gtk_widget_destroy(c);
    }
    ClientSettings *s = SETTINGSgetSettings();
    if (s)
        storeSort(se.view, COL_SHARING, &s->shareListSortColumn, &s->shareListSortDescending);
    GtkWidget *parent = se.parent;
    int result = se.result;
    GMainLoop *loop = se.loop;
    // Copies were taken above and the window is cleared before the signal goes out, because a
    // handler of the parent may open a new editor, which resets se. Nothing below may read se.
    se.window = NULL;
    if (parent) {
        GUIregisterNotifySignal();
        g_signal_emit_by_name(parent, "notify_dlg_destroyed", w, result);
        g_object_unref(parent);
    }
    if (loop && g_main_loop_is_running(loop))
        g_main_loop_quit(loop);
}

void permissionCell(GtkTreeViewColumn *, GtkCellRenderer *cell, GtkTreeModel *model, GtkTreeIter *iter, gpointer)
{
    gint p = 0;
    gtk_tree_model_get(model, iter, COL_PERMISSION, &p, -1);
    g_object_set(cell, "text", MSGtr(p == SHARE_VIEW ? "View Only" : p == SHARE_PARTICIPATE ? "Participate" : "Owner"),
                 NULL);
}
void joinedCell(GtkTreeViewColumn *, GtkCellRenderer *cell, GtkTreeModel *model, GtkTreeIter *iter, gpointer)
{
    gint id = 0;
    gtk_tree_model_get(model, iter, COL_SHARING, &id, -1);
    // The icons hang on the window, where build put them. Outside a live session the cell stays
    // empty, since no sharing ids are known.
    GdkPixbuf *pb = se.live ? (GdkPixbuf *)g_object_get_data(G_OBJECT(se.window), id ? "iconCheck" : "iconEmpty") : NULL;
    g_object_set(cell, "pixbuf", pb, NULL);
}

// The name is what matters here: sens, showIf and W reach the button through it, so it must match
// the names used in updateControls.
GtkWidget *button(GtkWidget *box, const char *name, const char *label, GCallback cb)
{
    GtkWidget *b = gtk_button_new_with_mnemonic(MSGtr(label));
    GTKhookupObject(se.window, b, name);
    gtk_box_pack_start(GTK_BOX(box), b, FALSE, FALSE, 0);
    g_signal_connect(b, "clicked", cb, NULL);
    return b;
}

// cb may be NULL, as for the entry that merely opens the permission submenu.
GtkWidget *item(GtkWidget *menu, const char *name, const char *label, GCallback cb)
{
    GtkWidget *i = gtk_menu_item_new_with_mnemonic(MSGtr(label));
    GTKhookupObject(se.window, i, name);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), i);
    if (cb)
        g_signal_connect(i, "activate", cb, NULL);
    return i;
}

// Creates all widgets for every mode and hides what the mode does not need; load and
// updateControls hide more. The window itself is not shown here, so the user first sees it with
// its list.
void build(void)
{
    GtkWidget *w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    // Set before anything else is built, because button, item and W all go through se.window.
    se.window = w;
    GTKhookupObject(w, w, "ShareListDlg");
    gtk_container_set_border_width(GTK_CONTAINER(w), 7);
    gtk_window_set_modal(GTK_WINDOW(w), TRUE);
    gtk_window_set_default_size(GTK_WINDOW(w), 600, 300);
    GdkGeometry hints;
    hints.max_width = 1024;
    hints.max_height = 1000;
    gtk_window_set_geometry_hints(GTK_WINDOW(w), NULL, &hints, GDK_HINT_MAX_SIZE);
    gtk_window_set_destroy_with_parent(GTK_WINDOW(w), TRUE);
    gtk_window_set_type_hint(GTK_WINDOW(w), GDK_WINDOW_TYPE_HINT_DIALOG);
    GtkWidget *top = se.parent ? gtk_widget_get_toplevel(se.parent) : NULL;
    GdkPixbuf *icon = top && GTK_IS_WINDOW(top) ? gtk_window_get_icon(GTK_WINDOW(top)) : NULL;
    gtk_window_set_icon(GTK_WINDOW(w), icon ? icon : GTKprogramIcon());
    gtk_window_set_position(GTK_WINDOW(w), se.parent && GTK_WIDGET_VISIBLE(se.parent) && se.mode != SHARELIST_SESSION
                                               ? GTK_WIN_POS_CENTER_ON_PARENT
                                               : GTK_WIN_POS_CENTER);
    if (se.mode == SHARELIST_SESSION)
        gtk_window_set_title(GTK_WINDOW(w), MSGtr("Share List Manager"));
    else {
        const char *n = se.name && *se.name && **se.name ? *se.name : MSGtr("Untitled");
        // A group's file is titled with its group, using the name that CONNmngrMakeFilename makes.
        // That string must live until the title is built, so it is freed last.
        char *named = se.group && n != MSGtr("Untitled") ? CONNmngrMakeFilename(se.group, n) : NULL;
        if (named)
            n = named;
        gchar *shown = GTKsafeText(n, 255);
        gchar *title = g_strdup_printf("%s - %s", MSGtr(se.mode ? "Share List Editor" : "Share List Viewer"), shown);
        gtk_window_set_title(GTK_WINDOW(w), title);
        g_free(title);
        g_free(shown);
        free(named);
    }
    // The window owns the icons: each is released by g_object_unref when the window's data is
    // cleared.
    g_object_set_data_full(G_OBJECT(w), "iconView", GTKsquareIcon(16, 0x8fa8c8ff), g_object_unref);
    g_object_set_data_full(G_OBJECT(w), "iconParticipate", GTKsquareIcon(16, 0x4f9a4fff), g_object_unref);
    g_object_set_data_full(G_OBJECT(w), "iconEmpty", GTKsquareIcon(16, 0x00000000), g_object_unref);
    g_object_set_data_full(G_OBJECT(w), "iconCheck", GTKsquareIcon(16, 0x2e8b57ff), g_object_unref);
    GtkAccelGroup *accel = gtk_accel_group_new();
    gtk_window_add_accel_group(GTK_WINDOW(w), accel);

    GtkWidget *vbx = gtk_vbox_new(FALSE, 7);
    GTKhookupObject(w, vbx, "vbxDialog");
    gtk_container_add(GTK_CONTAINER(w), vbx);
    GtkWidget *frame = gtk_frame_new(NULL);
    GTKhookupObject(w, frame, "frmUsers");
    GtkWidget *lbl = gtk_label_new_with_mnemonic(MSGtr("_Users"));
    GTKhookupObject(w, lbl, "lblUsers");
    gtk_frame_set_label_widget(GTK_FRAME(frame), lbl);
    gtk_box_pack_start(GTK_BOX(vbx), frame, TRUE, TRUE, 0);
    GtkWidget *hbx = gtk_hbox_new(FALSE, 7);
    GTKhookupObject(w, hbx, "hbxUsers");
    gtk_container_set_border_width(GTK_CONTAINER(hbx), 7);
    gtk_container_add(GTK_CONTAINER(frame), hbx);
    GtkWidget *scr = gtk_scrolled_window_new(NULL, NULL);
    GTKhookupObject(w, scr, "scrUsers");
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scr), GTK_POLICY_AUTOMATIC, GTK_POLICY_AUTOMATIC);
    gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(scr), GTK_SHADOW_IN);
    gtk_box_pack_start(GTK_BOX(hbx), scr, TRUE, TRUE, 0);
    // The types follow the order of COL_USER, COL_PERMISSION and COL_SHARING; the two must be
    // changed together.
    se.store = gtk_list_store_new(COL_COUNT, G_TYPE_STRING, G_TYPE_INT, G_TYPE_INT);
    GtkWidget *view = gtk_tree_view_new_with_model(GTK_TREE_MODEL(se.store));
    g_object_unref(se.store);
    se.view = GTK_TREE_VIEW(view);
    GTKhookupObject(w, view, "lstUsers");
    gtk_label_set_mnemonic_widget(GTK_LABEL(lbl), view);
    gtk_tree_view_set_enable_search(se.view, FALSE);
    gtk_tree_view_set_reorderable(se.view, TRUE);
    gtk_container_add(GTK_CONTAINER(scr), view);
    if (se.mode == SHARELIST_SESSION) {
        GtkTreeViewColumn *c = gtk_tree_view_column_new();
        gtk_tree_view_column_set_title(c, MSGtr("Joined"));
        GtkCellRenderer *r = gtk_cell_renderer_pixbuf_new();
        gtk_tree_view_column_pack_start(c, r, FALSE);
        gtk_tree_view_column_set_cell_data_func(c, r, joinedCell, NULL, NULL);
        gtk_tree_view_column_set_sort_column_id(c, COL_SHARING);
        gtk_tree_view_append_column(se.view, c);
    }
    GtkTreeViewColumn *uc = gtk_tree_view_column_new();
    gtk_tree_view_column_set_title(uc, MSGtr("User"));
    GtkCellRenderer *ur = gtk_cell_renderer_text_new();
    gtk_tree_view_column_pack_start(uc, ur, TRUE);
    gtk_tree_view_column_set_cell_data_func(uc, ur, textCell, GINT_TO_POINTER(COL_USER), NULL);
    gtk_tree_view_column_set_sort_column_id(uc, COL_USER);
    gtk_tree_view_column_set_expand(uc, TRUE);
    gtk_tree_view_append_column(se.view, uc);
    GtkTreeViewColumn *pc = gtk_tree_view_column_new();
    gtk_tree_view_column_set_title(pc, MSGtr("Permission"));
    GtkCellRenderer *pr = gtk_cell_renderer_text_new();
    gtk_tree_view_column_pack_start(pc, pr, TRUE);
    gtk_tree_view_column_set_cell_data_func(pc, pr, permissionCell, NULL, NULL);
    gtk_tree_view_column_set_sort_column_id(pc, COL_PERMISSION);
    gtk_tree_view_append_column(se.view, pc);
    // Keyboard moves, clicks and selectIter all arrive through "cursor-changed", so onSelection
    // keeps the controls right for each of them.
    g_signal_connect(view, "cursor-changed", G_CALLBACK(onSelection), NULL);
    g_signal_connect(view, "button-press-event", G_CALLBACK(onPress), NULL);
    g_signal_connect(view, "key-press-event", G_CALLBACK(onKey), NULL);

    GtkWidget *right = gtk_vbox_new(FALSE, 7);
    GTKhookupObject(w, right, "vbxRight");
    gtk_box_pack_start(GTK_BOX(hbx), right, FALSE, FALSE, 0);
    button(right, "btnImportList", N_("Impor_t List ..."), G_CALLBACK(onImport));
    button(right, "btnExportList", N_("E_xport List ..."), G_CALLBACK(onExport));
    button(right, "btnAdd", N_("_Add..."), G_CALLBACK(onAdd));
    button(right, "btnRemove", N_("Re_move"), G_CALLBACK(onRemove));
    button(right, "btnDismiss", N_("_Dismiss"), G_CALLBACK(onDismiss));
    GtkWidget *pframe = gtk_frame_new(NULL);
    GTKhookupObject(w, pframe, "frmPermission");
    GtkWidget *plbl = gtk_label_new(MSGtr("Permission"));
    GTKhookupObject(w, plbl, "lblPermission");
    gtk_frame_set_label_widget(GTK_FRAME(pframe), plbl);
    gtk_box_pack_end(GTK_BOX(right), pframe, FALSE, FALSE, 0);
    GtkWidget *pbox = gtk_vbox_new(FALSE, 2);
    GTKhookupObject(w, pbox, "vbxPermission");
    gtk_container_set_border_width(GTK_CONTAINER(pbox), 5);
    gtk_container_add(GTK_CONTAINER(pframe), pbox);
    GtkWidget *rv = gtk_radio_button_new_with_mnemonic(NULL, MSGtr("_View Only"));
    GTKhookupObject(w, rv, "rdbView");
    GtkWidget *rp = gtk_radio_button_new_with_mnemonic_from_widget(GTK_RADIO_BUTTON(rv), MSGtr("_Participate"));
    GTKhookupObject(w, rp, "rdbParticipate");
    gtk_box_pack_start(GTK_BOX(pbox), rv, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(pbox), rp, FALSE, FALSE, 0);
    g_signal_connect(rv, "toggled", G_CALLBACK(onRadio), GINT_TO_POINTER(SHARE_VIEW));
    g_signal_connect(rp, "toggled", G_CALLBACK(onRadio), GINT_TO_POINTER(SHARE_PARTICIPATE));

    GtkWidget *buttons = gtk_hbutton_box_new();
    GTKhookupObject(w, buttons, "hbxButton");
    gtk_button_box_set_layout(GTK_BUTTON_BOX(buttons), GTK_BUTTONBOX_END);
    gtk_box_set_spacing(GTK_BOX(buttons), 7);
    gtk_box_pack_start(GTK_BOX(vbx), buttons, FALSE, FALSE, 0);
    // The suffix gives the widget names, so "Refresh" makes the btnRefresh that load and
    // updateControls hide or show. The help button alone needs user data, its topic.
    struct {
        const char *suffix, *stock, *label;
        GCallback cb;
    } bs[] = {
        {"Refresh", "gtk-refresh", N_("_Refresh"), G_CALLBACK(onRefresh)}, {"OK", "gtk-ok", N_("_OK"), G_CALLBACK(onOK)},
        {"Save", "gtk-save", N_("_Save"), G_CALLBACK(onSave)},          {"SaveAs", "gtk-save-as", N_("Sav_e As..."), G_CALLBACK(onSaveAs)},
        {"Cancel", "gtk-cancel", N_("_Cancel"), G_CALLBACK(onCancel)},  {"Help", "gtk-help", N_("_Help"), G_CALLBACK(on_Help)},
    };
    for (auto &b : bs) {
        GtkWidget *btn = stockButton(w, b.suffix, b.stock, b.label);
        gtk_container_add(GTK_CONTAINER(buttons), btn);
        g_signal_connect(btn, "clicked", b.cb, strcmp(b.suffix, "Help") == 0 ? (gpointer) "sharelisteditdb" : NULL);
    }
    GtkWidget *cancel = W("btnCancel");
    GTK_WIDGET_SET_FLAGS(cancel, GTK_CAN_DEFAULT);
    gtk_widget_grab_default(cancel);
    gtk_widget_add_accelerator(cancel, "clicked", accel, GDK_Escape, (GdkModifierType)0, (GtkAccelFlags)0);
    gtk_widget_add_accelerator(W("btnHelp"), "clicked", accel, GDK_F1, (GdkModifierType)0, (GtkAccelFlags)0);

    GtkWidget *menu = gtk_menu_new();
    se.menu = menu;
    GTKhookupObject(w, menu, "menu");
    GTKhookupObject(menu, menu, "mnuShareList");
    // Made by hand and not through item, because it carries an icon.
    GtkWidget *rm = gtk_image_menu_item_new_with_mnemonic(MSGtr("Re_move"));
    GtkWidget *img = gtk_image_new_from_stock("gtk-remove", GTK_ICON_SIZE_MENU);
    gtk_image_menu_item_set_image(GTK_IMAGE_MENU_ITEM(rm), img);
    GTKhookupObject(w, rm, "itmRemove");
    GTKhookupObject(w, img, "imgRemove");
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), rm);
    g_signal_connect(rm, "activate", G_CALLBACK(onRemove), NULL);
    item(menu, "itmDismiss", N_("_Dismiss"), G_CALLBACK(onDismiss));
    GtkWidget *perm = item(menu, "itmPermission", N_("_Permission"), NULL);
    GtkWidget *sub = gtk_menu_new();
    GTKhookupObject(w, sub, "menuPermission");
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(perm), sub);
    GtkWidget *iv = gtk_radio_menu_item_new_with_mnemonic(NULL, MSGtr("_View Only"));
    GtkWidget *ip = gtk_radio_menu_item_new_with_mnemonic_from_widget(GTK_RADIO_MENU_ITEM(iv), MSGtr("_Participate"));
    GTKhookupObject(w, iv, "itmView");
    GTKhookupObject(w, ip, "itmParticipate");
    gtk_menu_shell_append(GTK_MENU_SHELL(sub), iv);
    gtk_menu_shell_append(GTK_MENU_SHELL(sub), ip);
    g_signal_connect(iv, "toggled", G_CALLBACK(onPermissionItem), (gpointer) "rdbView");
    g_signal_connect(ip, "toggled", G_CALLBACK(onPermissionItem), (gpointer) "rdbParticipate");
    gtk_widget_show_all(menu);
    // Attached to the view, so the menu does not need to be destroyed separately.
    gtk_menu_attach_to_widget(GTK_MENU(menu), view, NULL);

    g_signal_connect(w, "delete-event", G_CALLBACK(onDelete), NULL);
    g_signal_connect(w, "destroy", G_CALLBACK(onDestroy), NULL);
    gtk_widget_show_all(vbx);
    // Must follow gtk_widget_show_all, which would show these buttons again. Import and export are
    // offered for a session list only.
    if (se.mode != SHARELIST_SESSION) {
        showIf("btnImportList", 0);
        showIf("btnExportList", 0);
    }
}

}  // namespace

GtkWidget *RunShareListEditor(GtkWidget *parent, char **name, int global, int mode)
{
    return RunShareListEditorOf(parent, name, NULL, global, mode);
}

// Opens the editor. With a parent it returns the window at once, and the result comes later by the
// signal "notify_dlg_destroyed". Without one it blocks until the window has gone and returns NULL.
// It also returns NULL when an editor is already open.
GtkWidget *RunShareListEditorOf(GtkWidget *parent, char **name, const char *group, int global, int mode)
{
    if (se.window)
        return NULL;
    GUIregisterNotifySignal();
    // Freed here because the reset on the next line would otherwise lose the pointer left by the
    // previous editor.
    free(se.group);
    se = ShareEditor();
    se.parent = parent ? GTK_WIDGET(g_object_ref(parent)) : NULL;
    se.mode = mode;
    se.global = global;
    se.name = name;
    se.group = group && *group ? strdup(group) : NULL;
    se.canManage = CONNmngrUserCanManageShareList();
    build();
    // A session list keeps a stored Joined column only; a file list starts sorted by user.
    ClientSettings *s = SETTINGSgetSettings();
    int column = COL_USER, descending = 0;
    if (s) {
        // A stored 2 (COL_SHARING) stays 2 for a session and becomes 0 for a file, which has no
        // Joined column. A stored 1 becomes 0 in both. The direction is kept in each case.
        if (s->shareListSortColumn != COL_SHARING || mode != SHARELIST_SESSION)
            s->shareListSortColumn = COL_USER;
        column = s->shareListSortColumn;
        descending = s->shareListSortDescending;
    }
    gtk_tree_sortable_set_sort_column_id(GTK_TREE_SORTABLE(se.store), column,
                                         descending ? GTK_SORT_DESCENDING : GTK_SORT_ASCENDING);
    // While se.read is still 0 this switches off the editing and storing controls, so they are
    // already off if load has to show an error.
    updateControls();
    load();
    // Filling the list is not an edit, so the editor starts without unsaved changes.
    se.changed = 0;
    updateControls();
    GtkTreeIter it;
    if (gtk_tree_model_get_iter_first(GTK_TREE_MODEL(se.store), &it))
        gtk_widget_grab_focus(GTK_WIDGET(se.view));
    else
        gtk_widget_grab_focus(W("btnCancel"));
    GtkWidget *window = se.window;
    if (parent) {
        GtkWidget *top = gtk_widget_get_toplevel(parent);
        if (GTK_IS_WINDOW(top))
            gtk_window_set_transient_for(GTK_WINDOW(window), GTK_WINDOW(top));
        gtk_widget_show(window);
        if (mode == SHARELIST_SESSION)
            GTKwindowMoveToCenter(window);
        return window;
    }
    gtk_widget_show(window);
    se.loop = g_main_loop_new(NULL, FALSE);
    // Kept in a local variable, because se may already belong to a new editor when the loop
    // returns.
    GMainLoop *loop = se.loop;
    g_main_loop_run(loop);
    g_main_loop_unref(loop);
    return NULL;
}
