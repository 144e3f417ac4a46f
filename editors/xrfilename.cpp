// The Xrunspec file-name dialog: lists the server's Xrunspec files and returns the one
// picked (open mode) or the name typed (save mode).
#include <stdlib.h>
#include <string.h>

#include "editors/xrunspec.h"
#include "engine/engine_queue.h"
#include "session/messages.h"
#include "session/connmgr.h"
#include "session/launcher.h"
#include "session/utils.h"
#include "src/userfiles.h"
#include "utils/gtkutils.h"
#include "utils/msgbox.h"

namespace {

// One static instance, s_dlg, carries a run from start to end. RunXrunspecFilenameOf fills it,
// build and fill read it, and the button and list handlers write the result back before ending the
// modal loop. The dialog pointer doubles as the "is open" flag: onDestroy sets it to NULL.
struct XrunspecFilenameDlgState {
    GtkWidget *dialog;
    GtkWidget *parent;
    // Both strings are heap copies released with free. They start as the caller's name and group,
    // used to preselect a row, and are replaced by the result when the user accepts.
    char *chosen;       // the file's own name
    char *chosenGroup;  // its group, NULL for none
    int saveMode;
    // Set by doOpen from the icon of the picked row; doSave leaves it as it was.
    int global;
};
XrunspecFilenameDlgState s_dlg;

// Hidden: COL_EXACT the file's own name as the server listed it, COL_GROUP its group (none for
// a file of no group): with the name, its identity.
enum { COL_ICON, COL_NAME, COL_EXACT, COL_GROUP };
// Accepting answers 1. With this or another answer the caller's name, group and flag stay
// unchanged.
const int kCloseResponse = GTK_RESPONSE_CLOSE;  // -7

// Returns a borrowed pointer to an icon that build attached to the dialog, or NULL once the dialog
// is gone. Callers must not unref it.
GdkPixbuf *icon(const char *name)
{
    return s_dlg.dialog ? (GdkPixbuf *)g_object_get_data(G_OBJECT(s_dlg.dialog), name) : NULL;
}

void onDestroy(GtkWidget *, gpointer)
{
    // The strings stay, because RunXrunspecFilenameOf still has to hand them over or free them
    // after the widget is destroyed.
    s_dlg.dialog = NULL;
}

GtkWidget *iconButton(GtkWidget *d, const char *text, const char *stock, const char *suffix)
{
    GtkWidget *b = GTKimageButton(d, text, stock, suffix);
    // Without this flag the button could not become the default one, which build needs for Enter
    // in the name field.
    GTK_WIDGET_SET_FLAGS(b, GTK_CAN_DEFAULT);
    return b;
}

// Takes the row under the cursor and ends the dialog with 1. With no cursor row nothing happens
// and the dialog stays open.
void doOpen(void)
{
    GtkTreeView *view = GTK_TREE_VIEW(lookup_widget(s_dlg.dialog, "lstXfiles"));
    GtkTreePath *path = NULL;
    gtk_tree_view_get_cursor(view, &path, NULL);
    if (!path)
        return;
    GtkTreeModel *model = gtk_tree_view_get_model(view);
    GtkTreeIter it;
    if (gtk_tree_model_get_iter(model, &it, path)) {
        gchar *name = NULL, *group = NULL;
        GdkPixbuf *pb = NULL;
        gtk_tree_model_get(model, &it, COL_ICON, &pb, COL_EXACT, &name, COL_GROUP, &group, -1);
        free(s_dlg.chosen);
        // Copied with strdup because s_dlg strings are released with free, while the ones from the
        // model belong to g_free.
        s_dlg.chosen = strdup(name ? name : "");
        free(s_dlg.chosenGroup);
        s_dlg.chosenGroup = group ? strdup(group) : NULL;
        g_free(group);
        // Compares pointers, not pixels: fill stored the very object that icon returns, so
        // equality means the row was listed as global.
        s_dlg.global = pb && pb == icon("iconGlobal");
        if (pb)
            g_object_unref(pb);
        g_free(name);
        gtk_dialog_response(GTK_DIALOG(s_dlg.dialog), 1);
    }
    gtk_tree_path_free(path);
}

// Accepts the typed name if GuiCheckFilename passes it; otherwise shows the last error and keeps
// the dialog open for another try.
void doSave(void)
{
    GtkWidget *edt = lookup_widget(s_dlg.dialog, "edtFilename");
    char *text = strdup(gtk_entry_get_text(GTK_ENTRY(edt)));
    // The check gets the address of text and may change the pointer, so whatever it holds
    // afterwards is what gets kept or freed.
    if (text && GuiCheckFilename(&text, ".xr", 0)) {
        free(s_dlg.chosen);
        s_dlg.chosen = text;
        free(s_dlg.chosenGroup);
        // A typed name is returned whole, so a group left from the starting file must not be
        // paired with it.
        s_dlg.chosenGroup = NULL;
        gtk_dialog_response(GTK_DIALOG(s_dlg.dialog), 1);
        return;
    }
    free(text);
    ShowWarningMessage(s_dlg.dialog, 1, UTILSgetLastErrorMsg());
    // The dialog may have been destroyed while the warning was up, so the pointer is tested again.
    if (s_dlg.dialog)
        gtk_widget_grab_focus(lookup_widget(s_dlg.dialog, "edtFilename"));
}

void onOpen(GtkButton *, gpointer) { doOpen(); }
void onSave(GtkButton *, gpointer) { doSave(); }
void onActivated(GtkTreeView *, GtkTreePath *, GtkTreeViewColumn *, gpointer)
{
    // In save mode a double-click saves under the text in the name field, which onCursor has
    // already filled from that row.
    if (s_dlg.saveMode)
        doSave();
    else
        doOpen();
}

// Copies the display name of the cursor row into the name field. This also runs when fill sets the
// cursor itself, not just on user moves.
void onCursor(GtkTreeView *view, gpointer)
{
    GtkTreePath *path = NULL;
    gtk_tree_view_get_cursor(view, &path, NULL);
    if (!path)
        return;
    GtkTreeModel *model = gtk_tree_view_get_model(view);
    GtkTreeIter it;
    if (gtk_tree_model_get_iter(model, &it, path)) {
        gchar *name = NULL;
        gtk_tree_model_get(model, &it, COL_NAME, &name, -1);
        gtk_entry_set_text(GTK_ENTRY(lookup_widget(s_dlg.dialog, "edtFilename")), name ? name : "");
        g_free(name);
    }
    gtk_tree_path_free(path);
}

GtkWidget *build(int titleFlag)
{
    GtkWidget *d = gtk_dialog_new();
    // Set before anything else is built, since icon and the signal handlers reach the dialog
    // through s_dlg.
    s_dlg.dialog = d;
    // The names given to GTKhookupObject are the keys for lookup_widget; "lstXfiles" and
    // "edtFilename" must match the strings used in the handlers and in fill.
    GTKhookupObject(d, d, "XrunspecFilenameDlg");
    gtk_dialog_set_has_separator(GTK_DIALOG(d), FALSE);
    gtk_container_set_border_width(GTK_CONTAINER(d), 2);
    gtk_window_set_modal(GTK_WINDOW(d), TRUE);
    gtk_window_set_position(GTK_WINDOW(d), GTK_WIN_POS_CENTER);
    gtk_window_set_default_size(GTK_WINDOW(d), 300, 350);
    GdkGeometry g;
    memset(&g, 0, sizeof g);
    g.max_width = 600;
    g.max_height = 800;
    gtk_window_set_geometry_hints(GTK_WINDOW(d), NULL, &g, GDK_HINT_MAX_SIZE);
    gtk_window_set_destroy_with_parent(GTK_WINDOW(d), TRUE);
    GtkWidget *top = s_dlg.parent ? gtk_widget_get_toplevel(s_dlg.parent) : NULL;
    // gtk_widget_get_toplevel returns the topmost ancestor even if it is no window, hence the type
    // check.
    if (top && GTK_IS_WINDOW(top))
        gtk_window_set_transient_for(GTK_WINDOW(d), GTK_WINDOW(top));
    if (GTKprogramIcon())
        gtk_window_set_icon(GTK_WINDOW(d), GTKprogramIcon());
    // A zero saveMode gives "Open" whatever titleFlag is; in save mode a nonzero titleFlag gives
    // "Save As". The text is translated in the next call.
    const char *title = !s_dlg.saveMode ? N_("Open") : titleFlag ? N_("Save As") : N_("Save");
    gtk_window_set_title(GTK_WINDOW(d), MSGtr(title));
    // The dialog owns both icons and drops its references when it is finalized.
    g_object_set_data_full(G_OBJECT(d), "iconGlobal", GTKborderedSquareIcon(16, 0x3070d0), g_object_unref);
    g_object_set_data_full(G_OBJECT(d), "iconEditable", GTKborderedSquareIcon(16, 0x40b040), g_object_unref);

    GtkWidget *vbx = GTK_DIALOG(d)->vbox;
    GTKhookupObject(d, vbx, "vbxDialog");
    GtkWidget *frm = gtk_frame_new(NULL);
    GtkWidget *lblX = gtk_label_new_with_mnemonic(MSGtr("Xrunspec Fi_les"));
    gtk_frame_set_label_widget(GTK_FRAME(frm), lblX);
    gtk_container_set_border_width(GTK_CONTAINER(frm), 5);
    gtk_box_pack_start(GTK_BOX(vbx), frm, TRUE, TRUE, 0);
    GTKhookupObject(d, frm, "frmXfiles");
    GTKhookupObject(d, lblX, "lblXfiles");
    GtkWidget *vbxTop = gtk_vbox_new(FALSE, 5);
    gtk_container_set_border_width(GTK_CONTAINER(vbxTop), 5);
    gtk_container_add(GTK_CONTAINER(frm), vbxTop);
    GTKhookupObject(d, vbxTop, "vbxTop");
    GtkWidget *scr = gtk_scrolled_window_new(NULL, NULL);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scr), GTK_POLICY_AUTOMATIC, GTK_POLICY_AUTOMATIC);
    gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(scr), GTK_SHADOW_IN);
    gtk_box_pack_start(GTK_BOX(vbxTop), scr, TRUE, TRUE, 0);
    GTKhookupObject(d, scr, "scrListview");
    // The column types must follow the order of the COL_ values.
    GtkListStore *store = gtk_list_store_new(4, GDK_TYPE_PIXBUF, G_TYPE_STRING, G_TYPE_STRING, G_TYPE_STRING);
    GtkWidget *lst = gtk_tree_view_new_with_model(GTK_TREE_MODEL(store));
    // The view holds its own reference, so the store now lives as long as the view.
    g_object_unref(store);
    gtk_tree_view_set_enable_search(GTK_TREE_VIEW(lst), FALSE);
    gtk_tree_view_set_reorderable(GTK_TREE_VIEW(lst), TRUE);
    GtkTreeViewColumn *col = gtk_tree_view_column_new();
    gtk_tree_view_column_set_title(col, MSGtr("Xrunspec File"));
    GtkCellRenderer *pix = gtk_cell_renderer_pixbuf_new();
    gtk_tree_view_column_pack_start(col, pix, FALSE);
    gtk_tree_view_column_add_attribute(col, pix, "pixbuf", COL_ICON);
    GtkCellRenderer *txt = gtk_cell_renderer_text_new();
    gtk_tree_view_column_pack_start(col, txt, TRUE);
    gtk_tree_view_column_add_attribute(col, txt, "text", COL_NAME);
    gtk_tree_view_column_set_sort_column_id(col, COL_NAME);
    gtk_tree_view_append_column(GTK_TREE_VIEW(lst), col);
    gtk_container_add(GTK_CONTAINER(scr), lst);
    gtk_label_set_mnemonic_widget(GTK_LABEL(lblX), lst);
    GTKhookupObject(d, lst, "lstXfiles");
    GtkWidget *hbx = gtk_hbox_new(FALSE, 5);
    gtk_box_pack_start(GTK_BOX(vbxTop), hbx, FALSE, FALSE, 0);
    GTKhookupObject(d, hbx, "hbxMiddle");
    GtkWidget *lbl = gtk_label_new_with_mnemonic(MSGtr("File _Name:"));
    gtk_box_pack_start(GTK_BOX(hbx), lbl, FALSE, FALSE, 0);
    GTKhookupObject(d, lbl, "lblFilename");
    GtkWidget *edt = gtk_entry_new();
    gtk_entry_set_max_length(GTK_ENTRY(edt), 255);
    gtk_entry_set_activates_default(GTK_ENTRY(edt), TRUE);
    // In open mode the field just displays the picked name; the result comes from the row.
    gtk_widget_set_sensitive(edt, s_dlg.saveMode != 0);
    gtk_label_set_mnemonic_widget(GTK_LABEL(lbl), edt);
    gtk_box_pack_start(GTK_BOX(hbx), edt, TRUE, TRUE, 0);
    GTKhookupObject(d, edt, "edtFilename");

    GtkWidget *area = GTK_DIALOG(d)->action_area;
    gtk_button_box_set_layout(GTK_BUTTON_BOX(area), GTK_BUTTONBOX_END);
    GTKhookupObject(d, area, "hbxButton");
    GtkWidget *open = iconButton(d, N_("_Open"), GTK_STOCK_OPEN, "Open");
    GtkWidget *save = iconButton(d, N_("_Save"), GTK_STOCK_SAVE, "Save");
    GtkWidget *close = iconButton(d, N_("_Close"), GTK_STOCK_CLOSE, "Close");
    // Open and Save are packed without a response id, so a click runs doOpen or doSave, which
    // answer 1 only on success. Close is an action widget and ends the dialog directly.
    gtk_box_pack_start(GTK_BOX(area), open, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(area), save, FALSE, FALSE, 0);
    gtk_dialog_add_action_widget(GTK_DIALOG(d), close, kCloseResponse);
    g_signal_connect(open, "clicked", G_CALLBACK(onOpen), NULL);
    g_signal_connect(save, "clicked", G_CALLBACK(onSave), NULL);
    g_signal_connect(lst, "cursor-changed", G_CALLBACK(onCursor), NULL);
    g_signal_connect(lst, "row-activated", G_CALLBACK(onActivated), NULL);
    g_signal_connect(d, "destroy", G_CALLBACK(onDestroy), NULL);
    gtk_widget_show_all(d);
    // Must follow gtk_widget_show_all, which would make both buttons visible again.
    gtk_widget_hide(s_dlg.saveMode ? open : save);
    gtk_widget_grab_focus(edt);
    gtk_widget_grab_default(s_dlg.saveMode ? save : open);
    return d;
}

// Loads the server's list into the store, puts the cursor on the starting file if it is listed,
// and sets the name field. It may return with the dialog gone, so the caller checks s_dlg.dialog.
void fill(void)
{
    GtkTreeView *view = GTK_TREE_VIEW(lookup_widget(s_dlg.dialog, "lstXfiles"));
    GtkListStore *store = GTK_LIST_STORE(gtk_tree_view_get_model(view));
    gtk_list_store_clear(store);
    PLIST list = NULL;
    int r = CONNmngrGetXrunspecFileList(&list);
    if (r != 1) {
        // The list stays empty: entries that came with a refusal are not shown.
        freeUserFileList(list);
        list = NULL;
        if (!connection_reconnect())
            ShowMessage(s_dlg.dialog, 0, 1, MSGtr(MSGErrLostProxy));
        // The widget lookups further down need a live dialog. If it survived, the loop runs over
        // an empty list and the name field still gets its start text.
        if (!s_dlg.dialog)
            return;
    }
    for (PLIST n = list; n; n = n->next) {
        UserFileListEntry *e = (UserFileListEntry *)n->data;
        if (!e || !e->file)
            continue;
        // Either an owner of "-" or type 'f' makes a file global. Such files get the other icon
        // and are left out in save mode.
        int global = (e->file->owner && strcmp(e->file->owner, "-") == 0) || e->file->type == 'f';
        if (s_dlg.saveMode && global)
            continue;
        char *name = CONNmngrFormatFilename(e->file);
        if (!name)
            continue;
        // Server names shown as plain, valid text of a bounded length.
        gchar *shown = GTKsafeText(name, 255);
        GtkTreeIter it;
        gtk_list_store_append(store, &it);
        int t = e->file->type;
        // Types d, e, f and g have a group, possibly an empty one: type 'd' without an owner
        // stores "", while a type outside these four stores NULL. The two count as different in
        // the search below.
        const char *group = t == 'd' || t == 'e' || t == 'f' || t == 'g' ? (e->file->owner ? e->file->owner : "") : NULL;
        // The store copies the strings and takes its own reference on the icon, so shown, name and
        // later the whole list can be freed.
        gtk_list_store_set(store, &it, COL_ICON, icon(global ? "iconGlobal" : "iconEditable"), COL_NAME, shown, COL_EXACT,
                           e->file->name ? e->file->name : "", COL_GROUP, group, -1);
        g_free(shown);
        free(name);
    }
    freeUserFileList(list);
    if (s_dlg.chosen) {
        GtkTreeIter it;
        GtkTreeModel *model = GTK_TREE_MODEL(store);
        for (gboolean ok = gtk_tree_model_get_iter_first(model, &it); ok; ok = gtk_tree_model_iter_next(model, &it)) {
            gchar *name = NULL, *group = NULL;
            gtk_tree_model_get(model, &it, COL_EXACT, &name, COL_GROUP, &group, -1);
            // Name and group must both match. Comparing the negations first ensures that strcmp
            // runs only when both groups are non-NULL.
            int same = name && strcmp(name, s_dlg.chosen) == 0 && !group == !s_dlg.chosenGroup &&
                       (!group || strcmp(group, s_dlg.chosenGroup) == 0);
            g_free(name);
            g_free(group);
            if (same) {
                GtkTreePath *p = gtk_tree_model_get_path(model, &it);
                gtk_tree_view_set_cursor(view, p, gtk_tree_view_get_column(view, 0), FALSE);
                gtk_tree_path_free(p);
                gtk_widget_grab_focus(GTK_WIDGET(view));
                break;
            }
        }
    }
    // The field shows group and name joined, replacing what onCursor wrote when the cursor was set
    // above.
    char *named = s_dlg.chosen ? CONNmngrMakeFilename(s_dlg.chosenGroup, s_dlg.chosen) : NULL;
    gchar *start = GTKsafeText(named ? named : "", 255);
    free(named);
    GtkWidget *edt = lookup_widget(s_dlg.dialog, "edtFilename");
    gtk_entry_set_text(GTK_ENTRY(edt), start);
    g_free(start);
    gtk_widget_grab_focus(edt);
}

}  // namespace

GtkWidget *xrunspecFilenameDialog(void)
{
    return s_dlg.dialog;
}

// Runs the dialog modally. On answer 1 the strings behind name and group are freed and replaced,
// so they must come from malloc or be NULL, and the caller owns the new ones. Returns 0 without
// touching anything if a dialog is already open.
int RunXrunspecFilenameOf(GtkWidget *parent, char **name, char **group, int saveMode, int titleFlag, int *global)
{
    if (s_dlg.dialog)
        return 0;
    s_dlg.parent = parent;
    s_dlg.chosen = name && *name ? strdup(*name) : NULL;
    // A group counts only together with a name.
    s_dlg.chosenGroup = s_dlg.chosen && group && *group ? strdup(*group) : NULL;
    s_dlg.global = global ? *global : 0;
    s_dlg.saveMode = saveMode != 0;
    GtkWidget *d = build(titleFlag);
    fill();
    // This stays the answer when the dialog was destroyed during fill and never ran.
    int answer = GTK_RESPONSE_DELETE_EVENT;
    if (s_dlg.dialog)
        answer = gtk_dialog_run(GTK_DIALOG(d));
    // If the dialog was destroyed while running, onDestroy has cleared the pointer and d must not
    // be used.
    if (s_dlg.dialog)
        gtk_widget_destroy(d);
    if (answer == 1 && name && s_dlg.chosen) {
        free(*name);
        *name = s_dlg.chosen;
        // Ownership has passed to the caller; clearing the field keeps the free below from
        // releasing the string.
        s_dlg.chosen = NULL;
        if (group) {
            free(*group);
            *group = s_dlg.chosenGroup;
            s_dlg.chosenGroup = NULL;
        }
        // Save mode leaves the caller's flag alone, as doSave determines no new value.
        if (global && !s_dlg.saveMode)
            *global = s_dlg.global;
    }
    free(s_dlg.chosen);
    free(s_dlg.chosenGroup);
    s_dlg.chosen = s_dlg.chosenGroup = NULL;
    return answer;
}

// Variant for callers that hold group and name in one string. It splits a private copy, runs the
// dialog on the parts and joins the result, so the caller's string changes only on answer 1.
int RunXrunspecFilename(GtkWidget *parent, char **name, int saveMode, int titleFlag, int *global)
{
    char *own = name && *name ? strdup(*name) : NULL;
    char *group = own ? CONNmngrSplitFilename(own) : NULL;
    int answer = RunXrunspecFilenameOf(parent, &own, &group, saveMode, titleFlag, global);
    if (answer == 1 && name) {
        free(*name);
        *name = CONNmngrMakeFilename(group, own);
    }
    free(own);
    free(group);
    return answer;
}
