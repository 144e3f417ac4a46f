// The Xdeskset and Xrunspec file managers.
#include "editors/filemgr.h"

#include <gdk/gdkkeysyms.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "editors/propsheet.h"
#include "editors/xrunspec.h"
#include "engine/engine_queue.h"
#include "foundation/files.h"
#include "session/config.h"
#include "session/connmgr.h"
#include "session/messages.h"
#include "session/utils.h"
#include "src/spool.h"
#include "src/userfiles.h"
#include "utils/gtkutils.h"
#include "utils/msgbox.h"

namespace {

// The values index kKinds, so the order of that table and these numbers must change together.
enum { KIND_XRUNSPEC = 0, KIND_XDESKSET = 1 };
// ROW_LISTED is a file the server reported. ROW_NEW_COPY exists in the list alone until onEdited
// has it created. ROW_RENAMING keeps its old name in the source columns, so a failed attempt can
// be tried again from the same file.
enum { ROW_LISTED = 1, ROW_NEW_COPY = 2, ROW_RENAMING = 3 };
const size_t kShownMax = 255;  // bytes of a name as shown

// What differs between the two managers: the letter used in server requests, the extension for
// name checks, the listing call and the texts. The N_ texts are passed through MSGtr at the point
// of use.
struct KindInfo {
    int letter;
    const char *extension;
    int (*list)(PLIST *list);
    const char *titlePrefix, *frameLabel, *columnTitle, *helpTopic;
    guint32 windowColour;
};

const KindInfo kKinds[2] = {
    {'s', ".xr", CONNmngrGetXrunspecFileList, N_("Xrunspec Manager - "), N_("Xrunspec Fi_les"), N_("Xrunspec File"),
     "xrunspecmandialog", 0xd08030},
    {'p', ".cfg", CONNmngrGetXdskFileList, N_("Xdeskset Manager - "), N_("Xdeskset Fi_les"), N_("Xdeskset File"), "xdskmandb",
     0x3070d0},
};

// State of the one manager that can be open. A NULL window means none is open, and callbacks test
// it after calls during which the window may have gone. onDestroy clears the pointers and
// runManager sets the fields anew.
struct ManagerDlgState {
    GtkWidget *window;
    GtkWidget *parent;
    int kind;
    int canEdit;
    int sessionFlag;
    char **nameVar;
    int *globalVar;
    char **groupVar;  // the selected file's group, NULL for none
    const char *extension;
    // The open editor or the naming error box. While it is set, doNew and the click's naming do
    // nothing and doModify raises it; onChildClosed clears it.
    GtkWidget *child;
    GtkWidget *chooser;
    char *folder;
    // The code sent to the parent with notify_dlg_destroyed: 0 after Select, 3 after Close or a
    // failed refill.
    int result;
    // Set while the child is the error box of a failed naming, so that closing the box starts the
    // naming again.
    int renamePending;
    // Set from startNaming until onEdited or cancelNaming. It outlasts the entry widget when
    // editing is merely cancelled, which lets the release of Escape still be recognised.
    int naming;
    // A drag began in the name entry; the next "edited" signal is then dropped instead of being
    // taken as a new name.
    int dragged;
    // The manager's current file (the editor's name slot, Export, the naming recovery);
    // the caller's name and flag change only on Select / Run.
    char *current;
    // Goes with current: a shared file and an own file can have the same name, so selectNamed
    // needs both.
    int currentGlobal;
    // Set only while runManager waits in its own loop because there is no parent to notify.
    GMainLoop *loop;
    // Belongs to the column. Its "editable" property is on just for the moment in which
    // startNaming opens the entry.
    GtkCellRenderer *nameCell;
    // Source id of the pending single click, 0 for none.
    guint clickTimer;
    GtkTreeRowReference *clicked;  // the row of the pending click's naming
    int sortOrder;  // 0 the server's order, 1 ascending, 2 descending
};
ManagerDlgState s_mgr;

const KindInfo &kind()
{
    return kKinds[s_mgr.kind ? 1 : 0];
}

GtkWidget *W(const char *name)
{
    return s_mgr.window ? lookup_widget(s_mgr.window, name) : NULL;
}

GtkTreeView *view()
{
    return GTK_TREE_VIEW(W("lstXfiles"));
}

// The store is reached through the view, so this gives NULL while fillList has the model detached;
// code running in that stretch must use its own pointer.
GtkListStore *store()
{
    return GTK_LIST_STORE(gtk_tree_view_get_model(view()));
}

// A borrowed pointer: the window's object data holds the reference. readRow compares these
// pointers to tell what sort of file a row is.
GdkPixbuf *icon(const char *name)
{
    return s_mgr.window ? (GdkPixbuf *)g_object_get_data(G_OBJECT(s_mgr.window), name) : NULL;
}

// ---- rows ----

struct Row {
    // exact is the full server name used in requests; shown may be shortened or made displayable
    // and is never sent. source and its companions name the file that a copy or rename starts
    // from.
    std::string exact, shown, source;
    int sourceGlobal = 0, state = 0, global = 0, editable = 0;
    std::string group, sourceGroup;  // "" for none: no group is empty
    bool hasGroup = false, hasSourceGroup = false;
    GtkTreePath *path = NULL;
};

// Reads a row into a value of its own. The caller must free r.path. A plain copy of a Row shares
// that pointer, so code keeping a copy beyond freeRows sets its path to NULL.
Row readRow(GtkTreeModel *m, GtkTreeIter *it)
{
    Row r;
    GdkPixbuf *pb = NULL;
    gchar *shown = NULL, *source = NULL, *exact = NULL, *group = NULL, *sourceGroup = NULL;
    // The model hands out new strings and a new pixbuf reference, all released below. A NULL group
    // is kept apart from an empty one by the has flags.
    gtk_tree_model_get(m, it, MGR_COL_ICON, &pb, MGR_COL_NAME, &shown, MGR_COL_SOURCE, &source,
                       MGR_COL_SOURCE_GLOBAL, &r.sourceGlobal, MGR_COL_STATE, &r.state, MGR_COL_EXACT, &exact,
                       MGR_COL_GROUP, &group, MGR_COL_SOURCE_GROUP, &sourceGroup, -1);
    r.hasGroup = group != NULL;
    r.group = group ? group : "";
    r.hasSourceGroup = sourceGroup != NULL;
    r.sourceGroup = sourceGroup ? sourceGroup : "";
    g_free(group);
    g_free(sourceGroup);
    // The icon is the record of ownership: global for a shared file, editable for an own file that
    // may be changed. A row with the user icon gets 0 in both.
    r.global = pb && pb == icon("iconGlobal");
    r.editable = pb && pb == icon("iconEditable");
    r.shown = shown ? shown : "";
    r.source = source ? source : "";
    r.exact = exact ? exact : "";
    if (pb)
        g_object_unref(pb);
    g_free(shown);
    g_free(source);
    g_free(exact);
    r.path = gtk_tree_model_get_path(m, it);
    return r;
}

void freeRows(std::vector<Row> &rows)
{
    for (Row &r : rows)
        gtk_tree_path_free(r.path);
    rows.clear();
}

// The selected rows, in list order.
std::vector<Row> selectedRows()
{
    // Every row returned carries its own path, so the result must go through freeRows. Without a
    // window the result is empty.
    std::vector<Row> rows;
    if (!s_mgr.window)
        return rows;
    GtkTreeModel *m = NULL;
    // These paths belong to the GList and are freed separately from the ones readRow makes.
    GList *paths = gtk_tree_selection_get_selected_rows(gtk_tree_view_get_selection(view()), &m);
    for (GList *p = paths; p; p = p->next) {
        GtkTreeIter it;
        if (gtk_tree_model_get_iter(m, &it, (GtkTreePath *)p->data))
            rows.push_back(readRow(m, &it));
    }
    for (GList *p = paths; p; p = p->next)
        gtk_tree_path_free((GtkTreePath *)p->data);
    g_list_free(paths);
    return rows;
}

// Returns 1 with row filled, and the caller then frees row->path. On 0 the row is left as it was
// and there is nothing to free.
int cursorRow(Row *row)
{
    GtkTreePath *path = NULL;
    gtk_tree_view_get_cursor(view(), &path, NULL);
    if (!path)
        return 0;
    GtkTreeIter it;
    GtkTreeModel *m = GTK_TREE_MODEL(store());
    int ok = gtk_tree_model_get_iter(m, &it, path);
    if (ok)
        *row = readRow(m, &it);
    gtk_tree_path_free(path);
    return ok;
}

int selectedCount()
{
    return s_mgr.window ? gtk_tree_selection_count_selected_rows(gtk_tree_view_get_selection(view())) : 0;
}

// Setting the cursor also selects that row and drops the other selected ones, so it must not be
// used to add to a selection.
void putCursor(GtkTreePath *path)
{
    gtk_tree_view_set_cursor(view(), path, NULL, FALSE);
}

// Selects the first row with the name and global state; 1 when one was found.
int selectNamed(const char *name, int global, int cursor)
{
    // With cursor set, the match becomes the sole selection. Without it, the row is added to the
    // selection, which is how fillList and onImportOk select several files in turn. A NULL name is
    // compared as an empty one.
    GtkTreeModel *m = GTK_TREE_MODEL(store());
    GtkTreeIter it;
    for (gboolean ok = gtk_tree_model_get_iter_first(m, &it); ok; ok = gtk_tree_model_iter_next(m, &it)) {
        Row r = readRow(m, &it);
        int same = r.exact == (name ? name : "") && r.global == (global != 0);
        if (same) {
            if (cursor)
                putCursor(r.path);
            else
                gtk_tree_selection_select_path(gtk_tree_view_get_selection(view()), r.path);
        }
        gtk_tree_path_free(r.path);
        if (same)
            return 1;
    }
    return 0;
}

// Looks at own and shared files alike and compares exact names with regard to case, so a proposed
// copy name differs from every name in the list.
int nameListed(const std::string &name)
{
    GtkTreeModel *m = GTK_TREE_MODEL(store());
    GtkTreeIter it;
    for (gboolean ok = gtk_tree_model_get_iter_first(m, &it); ok; ok = gtk_tree_model_iter_next(m, &it)) {
        gchar *exact = NULL;
        gtk_tree_model_get(m, &it, MGR_COL_EXACT, &exact, -1);
        int same = exact && name == exact;
        g_free(exact);
        if (same)
            return 1;
    }
    return 0;
}

// Cuts at the first "@": "run1@team" gives "run1", "a@b@c" gives "a", and a name without "@" comes
// back whole.
std::string baseName(const std::string &name)
{
    size_t at = name.find('@');
    return at == std::string::npos ? name : name.substr(0, at);
}

// The local name a server name is exported under: its base name's last path element, or
// "" when nothing safe is left ("", ".", "..", control characters).
std::string localName(const std::string &name)
{
    char *safe = SPOOLSafeName(baseName(name).c_str());
    std::string r = safe ? safe : "";
    free(safe);
    return r;
}

// A named row is the user's own file of that name.
void setRowName(GtkTreeIter *it, const char *name)
{
    // Puts the displayable form in one column and the exact name in another, and clears the group.
    // State and source columns are not touched, so doCopy can call this after filling them in. The
    // store copies the strings.
    gchar *shown = GTKsafeText(name, kShownMax);
    gtk_list_store_set(store(), it, MGR_COL_NAME, shown, MGR_COL_EXACT, name, MGR_COL_GROUP, NULL, -1);
    g_free(shown);
}

// The identity of a file (its own name, its group, shared) for the server's requests: never
// the shown text split at "@", since a shared or an own name may hold "@" of its own.
std::string ownName(const std::string &exact, bool hasGroup, const std::string &group)
{
    // For "job@team" and group "team", 8 > 4 holds and the text from position 3 is "@team", so
    // "job" is left. "job@other" with the same group stays whole. The size test comes first so
    // that the subtraction cannot wrap below zero.
    std::string own = exact;
    if (hasGroup && own.size() > group.size() &&
        own.compare(own.size() - group.size() - 1, std::string::npos, "@" + group) == 0)
        own.resize(own.size() - group.size() - 1);
    return own;
}

UserFile *fileOf(const std::string &exact, bool hasGroup, const std::string &group, int global)
{
    // The caller releases the result with ufFree. A missing group is passed as NULL and not as an
    // empty string, since an empty owner is a group value of its own in this list.
    std::string own = ownName(exact, hasGroup, group);
    return CONNmngrBuildUserFile(own.c_str(), NULL, hasGroup ? group.c_str() : NULL, global, kind().letter);
}

// ---- sensitivity ----

void sensitive(const char *name, int on)
{
    // A name that is not found is skipped.
    GtkWidget *w = W(name);
    if (w)
        gtk_widget_set_sensitive(w, on != 0);
}

void setModifyLabel(const char *name, int editable)
{
    // Works for the button and the menu item alike, since both are bins whose child is the label.
    // The text follows whether the selected file may be changed.
    GtkWidget *w = W(name);
    GtkWidget *label = w ? gtk_bin_get_child(GTK_BIN(w)) : NULL;
    if (label && GTK_IS_LABEL(label))
        gtk_label_set_text_with_mnemonic(GTK_LABEL(label), MSGtr(editable ? "_Modify..." : "_View..."));
}

// Sets all command widgets from the present selection. It is also what ends the state in which
// startNaming has switched every button off, so each way out of naming must reach it.
void updateSensitivity()
{
    if (!s_mgr.window)
        return;
    std::vector<Row> rows = selectedRows();
    // No selection counts as not editable. Delete needs all selected rows to be editable, while
    // Rename needs exactly one. canEdit is not asked again for these two, because rows get the
    // editable icon only when it is set.
    int n = (int)rows.size(), allEditable = n > 0;
    for (const Row &r : rows)
        allEditable = allEditable && r.editable;
    int firstEditable = n > 0 && rows[0].editable;
    int ce = s_mgr.canEdit != 0;
    sensitive("btnRefresh", 1);
    sensitive("btnClose", 1);
    sensitive("btnHelp", 1);
    sensitive("btnNew", ce);
    sensitive("btnImport", ce);
    sensitive("btnExport", ce && n > 0);
    sensitive("mnuExport", ce && n > 0);
    sensitive("btnCopy", ce && n == 1);
    sensitive("mnuCopy", ce && n == 1);
    sensitive("btnModify", n == 1);
    sensitive("btnSelect", n == 1);
    sensitive("btnDelete", allEditable);
    sensitive("mnuDelete", allEditable);
    sensitive("btnRename", n == 1 && firstEditable);
    sensitive("mnuRename", n == 1 && firstEditable);
    setModifyLabel("btnModify", firstEditable);
    setModifyLabel("mnuModify", firstEditable);
    freeRows(rows);
}

// Runs on both selection and cursor changes. During naming it leaves the buttons off, and a row
// that is a new copy or being renamed does not switch them on either.
void onSelectionChanged()
{
    if (!s_mgr.window || s_mgr.naming)
        return;
    std::vector<Row> rows = selectedRows();
    int listed = !rows.empty() && rows[0].state == ROW_LISTED;
    freeRows(rows);
    if (listed)
        updateSensitivity();
}

// ---- filling ----

int fillList()
{
    // Selection is remembered by name and flag because clearing the store makes paths and
    // iterators useless. Files that have gone from the server are simply not found again.
    struct Kept {
        std::string name;
        int global;
    };
    std::vector<Kept> kept;
    std::vector<Row> rows = selectedRows();
    for (const Row &r : rows)
        kept.push_back({r.exact, r.global});
    freeRows(rows);

    GtkTreeView *v = view();
    GtkListStore *st = store();
    // The view drops its reference when the model is detached, so this one keeps the store alive.
    // While detached, the view does no work for each inserted row.
    g_object_ref(st);
    gtk_tree_view_set_model(v, NULL);
    gtk_list_store_clear(st);
    PLIST list = NULL;
    int r = kind().list(&list);
    // The store was already cleared, so a failed listing leaves an empty list. The view gets its
    // model back if the window still exists, and the message appears only when reconnecting fails
    // too.
    if (r != 1) {
        freeUserFileList(list);
        if (s_mgr.window)
            gtk_tree_view_set_model(v, GTK_TREE_MODEL(st));
        g_object_unref(st);
        if (!connection_reconnect())
            ShowMessage(s_mgr.window, 1, 0, MSGtr(MSGErrLostProxy));
        return 0;
    }
    // The current sort order goes along, so a refill keeps the order chosen by the header.
    MGRfillStore(st, list, s_mgr.window, s_mgr.canEdit, s_mgr.sortOrder);
    freeUserFileList(list);
    gtk_tree_view_set_model(v, GTK_TREE_MODEL(st));
    g_object_unref(st);
    for (const Kept &k : kept)
        selectNamed(k.name.c_str(), k.global, 0);
    GtkTreeIter first;
    // When none of the earlier selection came back, the first row takes the cursor and the view
    // takes the focus. An empty list is left without either.
    if (selectedCount() == 0 && gtk_tree_model_get_iter_first(GTK_TREE_MODEL(st), &first)) {
        GtkTreePath *p = gtk_tree_model_get_path(GTK_TREE_MODEL(st), &first);
        putCursor(p);
        gtk_tree_path_free(p);
        gtk_widget_grab_focus(GTK_WIDGET(v));
    }
    return 1;
}

// From an idle callback: the list's own press, key and editing handlers may still run.
void closeWith(int result)
{
    // Stored before the destruction is scheduled, since onDestroy reads it then.
    s_mgr.result = result;
    GTKdestroyLater(s_mgr.window);
}

// Fills the list again; a failure closes the manager with 3.
int refresh()
{
    // Returns 0 once closing is under way; callers must then stop working on the list.
    if (!fillList()) {
        closeWith(3);
        return 0;
    }
    updateSensitivity();
    return 1;
}

void showError(int result)
{
    ShowLastError(s_mgr.window, result);
}

void present()
{
    if (s_mgr.window)
        gtk_window_present(GTK_WINDOW(s_mgr.window));
}

// An own file whose name holds "@" would reach the server as a group's file (the text after
// the "@" taken for the group): the commands refuse it rather than act on another file.
int refused(const std::vector<Row> &rows)
{
    // One such row refuses the whole command, so nothing is done for part of a selection. New
    // copies are exempt because they are not on the server yet. An own file "a@b" is refused,
    // while a shared one of that name passes.
    for (const Row &r : rows)
        if (!r.global && r.state != ROW_NEW_COPY && r.exact.find('@') != std::string::npos) {
            ShowMessage(s_mgr.window, 0, 1, MSGtr(MESGWarnFilenameInvalid));
            present();
            return 1;
        }
    return 0;
}

// ---- naming in place ----

const char *const kAllButtons[] = {"btnNew",     "btnImport",  "btnExport", "btnModify",
                                   "btnCopy",    "btnDelete",  "btnRename", "btnRefresh",
                                   "btnSelect",  "btnClose",   "btnHelp"};

// Works on the cursor row, not on the selection, so callers first move the cursor to the row they
// mean.
void startNaming()
{
    Row row;
    if (!s_mgr.window || !cursorRow(&row))
        return;
    gtk_widget_grab_focus(GTK_WIDGET(view()));
    if (!row.editable || (row.state == ROW_LISTED && refused({row}))) {
        gtk_tree_path_free(row.path);
        return;
    }
    // An insensitive button does not answer its accelerator either. This keeps Escape, Delete and
    // F2 from closing, deleting or renaming while a name is typed.
    for (const char *b : kAllButtons)
        sensitive(b, 0);
    // The present name is saved as the source before it can change. A row already marked as a copy
    // or a rename skips this and keeps its first source, which a second try depends on.
    if (row.state == ROW_LISTED) {
        GtkTreeIter it;
        if (gtk_tree_model_get_iter(GTK_TREE_MODEL(store()), &it, row.path))
            gtk_list_store_set(store(), &it, MGR_COL_STATE, ROW_RENAMING, MGR_COL_SOURCE, row.exact.c_str(),
                               MGR_COL_SOURCE_GLOBAL, 0, MGR_COL_SOURCE_GROUP, NULL, -1);
    }
    // Set before the cursor is moved, because that emits signals that reach onSelectionChanged,
    // which would otherwise switch the buttons on again.
    s_mgr.naming = 1;
    // The cell is editable just long enough to open the entry. Otherwise the tree view could start
    // editing by itself on a click, past the checks above.
    g_object_set(s_mgr.nameCell, "editable", TRUE, NULL);
    gtk_tree_view_set_cursor_on_cell(view(), row.path, gtk_tree_view_get_column(view(), 0), s_mgr.nameCell, TRUE);
    g_object_set(s_mgr.nameCell, "editable", FALSE, NULL);
    gtk_tree_path_free(row.path);
}

// Escape while naming: a new copy's row goes (nothing was created, so nothing is asked of
// the server); a renamed row keeps its old name. Then the list is refilled.
void cancelNaming()
{
    // The row is read while the naming cursor is still on it, and naming is cleared before the
    // refill so that selection changes count again.
    Row row;
    int have = s_mgr.window && cursorRow(&row);
    s_mgr.naming = 0;
    std::string name;
    int global = 0;
    if (have) {
        GtkTreeIter it;
        if (gtk_tree_model_get_iter(GTK_TREE_MODEL(store()), &it, row.path)) {
            // The name of a removed copy stays empty, so nothing is remembered to go back to. For
            // a renamed row the old name is still in the exact column, as setRowName runs only
            // after success.
            if (row.state == ROW_NEW_COPY) {
                gtk_list_store_remove(store(), &it);
            } else {
                gtk_list_store_set(store(), &it, MGR_COL_STATE, ROW_LISTED, -1);
                name = row.exact;
                global = row.global;
            }
        }
        gtk_tree_path_free(row.path);
    }
    if (!refresh())
        return;
    gtk_tree_selection_unselect_all(gtk_tree_view_get_selection(view()));
    // Falls back to the first row when the remembered name is not in the new list.
    if (!selectNamed(name.c_str(), global, 1)) {
        GtkTreeIter first;
        if (gtk_tree_model_get_iter_first(GTK_TREE_MODEL(store()), &first)) {
            GtkTreePath *p = gtk_tree_model_get_path(GTK_TREE_MODEL(store()), &first);
            putCursor(p);
            gtk_tree_path_free(p);
        }
    }
    updateSensitivity();
}

// Remembers the row in current and opens the error box as the child. The row keeps its state and
// source, so onChildClosed can find it by name and start the naming once more.
void namingFailed(const Row &row, int checkFailed, int result)
{
    const char *text = UTILSgetLastErrorMsg();
    int kindOf = checkFailed || result == 128 ? GUI_MSG_ERROR : GUI_MSG_WARNING;
    free(s_mgr.current);
    s_mgr.current = strdup(row.exact.c_str());
    s_mgr.currentGlobal = row.global;
    s_mgr.renamePending = 1;
    s_mgr.child = GuiMessage(s_mgr.window, 1, text ? text : "", kindOf, MSGtr("_OK"), NULL, NULL);
    // Without a box no closing signal will come, so the pending flag is taken back and the buttons
    // are switched on here.
    if (!s_mgr.child) {
        s_mgr.renamePending = 0;
        updateSensitivity();
    }
}

// Takes the text from the entry: checks it, asks the server for the copy or rename, and changes
// the row only after that succeeded. On failure the row stays as it was and namingFailed takes
// over.
void onEdited(GtkCellRendererText *, gchar *pathText, gchar *text, gpointer)
{
    if (!s_mgr.window)
        return;
    s_mgr.naming = 0;
    // The row keeps its state here and no request is sent.
    if (s_mgr.dragged) {
        s_mgr.dragged = 0;
        return;
    }
    GtkTreeIter it;
    if (!gtk_tree_model_get_iter_from_string(GTK_TREE_MODEL(store()), &it, pathText))
        return;
    Row row = readRow(GTK_TREE_MODEL(store()), &it);
    gchar *name = g_strdup(text ? text : "");
    // The check gets the address of name and can replace the string, so the lines below use name
    // and not text.
    int result = 1, checked = GuiCheckFilename(&name, s_mgr.extension, 0);
    if (checked && (row.state == ROW_NEW_COPY || row.state == ROW_RENAMING)) {
        // Renaming "old" to "new" builds from "old" and to "new" with the first argument 1.
        // Copying passes 0, and the source may then be a shared or a group's file. The target is
        // an own file without a group in both cases.
        UserFile *from = fileOf(row.source, row.hasSourceGroup, row.sourceGroup, row.sourceGlobal);
        UserFile *to = CONNmngrBuildUserFile(name, NULL, NULL, 0, kind().letter);
        result = CONNmngrCopyRenameUserFileOf(row.state == ROW_RENAMING, from, to);
        ufFree(from);
        ufFree(to);
    }
    // Window and row are looked up again after the request, as either may have gone meanwhile. The
    // state returns to ROW_LISTED before the buttons are updated.
    if (s_mgr.window && checked && result == 1 &&
        gtk_tree_model_get_iter(GTK_TREE_MODEL(store()), &it, row.path)) {
        setRowName(&it, name);
        gtk_list_store_set(store(), &it, MGR_COL_STATE, ROW_LISTED, -1);
        updateSensitivity();
    } else if (s_mgr.window && (!checked || result != 1)) {
        namingFailed(row, !checked, result);
    }
    g_free(name);
    gtk_tree_path_free(row.path);
}

// The entry went without a new text (Escape pressed, or the focus left it). Naming stays
// on: the release of Escape cancels it, a click on the row starts it again.
void onEditingCanceled(GtkCellRenderer *, gpointer)
{
    // The drag flag is cleared so that it cannot swallow the text of the next edit.
    s_mgr.dragged = 0;
}

void onEntryDrag(GtkWidget *, GdkDragContext *, gpointer)
{
    s_mgr.dragged = 1;
}

gboolean onEntryKeyRelease(GtkWidget *, GdkEventKey *event, gpointer)
{
    // Does the same as onListKeyRelease, for the case where the entry still has the keyboard.
    // cancelNaming clears the flag, so the cancelling happens once whichever widget sees the
    // release first.
    if (event->keyval == GDK_Escape && s_mgr.naming) {
        cancelNaming();
        return TRUE;
    }
    return FALSE;
}

// The focus leaving the entry inside the window ends the editing as the toolkit does; the
// window losing the focus (another window raised, a box closing) does not.
gboolean onEntryFocusOut(GtkWidget *entry, GdkEventFocus *, gpointer)
{
    GtkWidget *top = gtk_widget_get_toplevel(entry);
    if (GTK_IS_WINDOW(top) && !gtk_window_has_toplevel_focus(GTK_WINDOW(top)))
        return FALSE;
    // With this flag the text renderer treats the end of editing as a cancel and does not emit
    // "edited". The entry is removed after it has been told that editing is done.
    GTK_ENTRY(entry)->editing_canceled = TRUE;
    gtk_cell_editable_editing_done(GTK_CELL_EDITABLE(entry));
    gtk_cell_editable_remove_widget(GTK_CELL_EDITABLE(entry));
    return FALSE;
}

void onEditingStarted(GtkCellRenderer *renderer, GtkCellEditable *editable, gchar *, gpointer)
{
    if (!GTK_IS_ENTRY(editable))
        return;
    // The renderer connects its own focus-out handler with itself as the data, which is how it is
    // found here. It is blocked because it would end the editing even when the whole window loses
    // the focus.
    g_signal_handlers_block_matched(editable, (GSignalMatchType)(G_SIGNAL_MATCH_ID | G_SIGNAL_MATCH_DATA),
                                    g_signal_lookup("focus-out-event", GTK_TYPE_WIDGET), 0, NULL, NULL, renderer);
    g_signal_connect(editable, "focus-out-event", G_CALLBACK(onEntryFocusOut), NULL);
    g_signal_connect(editable, "drag-begin", G_CALLBACK(onEntryDrag), NULL);
    g_signal_connect(editable, "key-release-event", G_CALLBACK(onEntryKeyRelease), NULL);
}

// ---- the commands ----

void doSelect()
{
    // Only the first selected row counts. The caller's variables are written before the run or the
    // closing, so they already hold the choice when the parent is notified.
    std::vector<Row> rows = selectedRows();
    if (rows.empty() || refused(rows)) {
        freeRows(rows);
        return;
    }
    Row first = rows[0];
    // freeRows is about to free the path that this copy shares.
    first.path = NULL;
    freeRows(rows);
    // The old string is released with free and replaced by one from strdup, so the caller's
    // variable must hold heap memory or NULL. The group below follows the same rule and is NULL
    // when there is none.
    if (s_mgr.nameVar) {
        free(*s_mgr.nameVar);
        *s_mgr.nameVar = strdup(first.exact.c_str());
    }
    if (s_mgr.globalVar)
        *s_mgr.globalVar = first.global;
    if (s_mgr.groupVar) {
        free(*s_mgr.groupVar);
        *s_mgr.groupVar = first.hasGroup ? strdup(first.group.c_str()) : NULL;
    }
    // In session mode the file is started and the manager stays open. A file that could not be
    // built is reported with result 128, like a failed start.
    if (s_mgr.sessionFlag) {
        UserFile *file = fileOf(first.exact, first.hasGroup, first.group, first.global);
        int r = file ? CONNmngrStartXrunspec(file, 0, NULL) : 128;
        ufFree(file);
        if (r != 1)
            showError(r);
        return;
    }
    closeWith(0);
}

// A second call while an editor or message is open raises that window instead of opening another.
void doModify()
{
    if (s_mgr.child) {
        gtk_window_present(GTK_WINDOW(s_mgr.child));
        return;
    }
    std::vector<Row> rows = selectedRows();
    if (rows.empty() || refused(rows)) {
        freeRows(rows);
        return;
    }
    Row first = rows[0];
    first.path = NULL;
    freeRows(rows);
    // The Xdeskset editor gets the name by value and the row's own editable flag. The Xrunspec
    // editor gets the address of current, so a name it puts there is the one onChildClosed selects
    // afterwards.
    if (s_mgr.kind == KIND_XDESKSET) {
        std::string own = ownName(first.exact, first.hasGroup, first.group);
        s_mgr.child = RunXdesksetOf(s_mgr.window, own.c_str(), first.hasGroup ? first.group.c_str() : NULL,
                                    first.global, first.editable, 4);
    } else {
        // The group part is removed from the name because the group is passed as an argument of
        // its own.
        free(s_mgr.current);
        s_mgr.current = strdup(ownName(first.exact, first.hasGroup, first.group).c_str());
        s_mgr.currentGlobal = first.global;
        s_mgr.child = RunXrunspecOf(s_mgr.window, &s_mgr.current, first.hasGroup ? first.group.c_str() : NULL,
                                    first.global, s_mgr.canEdit, s_mgr.sessionFlag);
    }
}

void doNew()
{
    // The kind is tested here although the button is hidden for the other kind. current is then
    // set to NULL, so the editor starts without a name and has a slot to put one in.
    if (s_mgr.kind != KIND_XRUNSPEC || !s_mgr.canEdit || s_mgr.child)
        return;
    free(s_mgr.current);
    s_mgr.current = NULL;
    s_mgr.currentGlobal = 0;
    s_mgr.child = RunXrunspecOf(s_mgr.window, &s_mgr.current, NULL, 0, s_mgr.canEdit, s_mgr.sessionFlag);
}

// Deletes the selected rows one by one. A failure is reported and the rest still go on, and the
// refill at the end shows what the server really has.
void doDelete()
{
    std::vector<Row> rows = selectedRows();
    if (!s_mgr.canEdit || rows.empty() || !rows[0].editable || refused(rows)) {
        freeRows(rows);
        return;
    }
    // No question is asked when the first row is a copy that was never created. Otherwise the
    // second argument tells the box whether more than one file is meant.
    if (rows[0].state != ROW_NEW_COPY && !GuiIsDeleteFile(s_mgr.window, rows.size() > 1, 1)) {
        freeRows(rows);
        return;
    }
    for (const Row &r : rows) {
        // A new copy does not exist on the server yet.
        if (!s_mgr.window || !r.editable || r.state == ROW_NEW_COPY)
            continue;
        // A file that is already missing counts as deleted and gives no message.
        int result = CONNmngrDeleteUserFile(kind().letter, 0, r.exact.c_str());
        if (result != 1 && result != LXPM_UF_NO_SUCH)
            showError(result);
    }
    freeRows(rows);
    if (s_mgr.window)
        refresh();
}

// Adds a row for the copy and starts naming it. The server is asked for nothing until onEdited has
// the final name, so a cancelled copy needs no clean-up there.
void doCopy()
{
    std::vector<Row> rows = selectedRows();
    if (!s_mgr.canEdit || rows.empty() || refused(rows)) {
        freeRows(rows);
        return;
    }
    Row src = rows[0];
    src.path = NULL;
    freeRows(rows);
    // From "run@team" the untranslated proposals are "Copy of run", then "Copy 2 of run", "Copy 3
    // of run" and so on until one is not listed.
    std::string base = baseName(src.exact);
    std::string proposed = std::string(MSGtr("Copy of ")) + base;
    for (int n = 2; nameListed(proposed); n++) {
        gchar *t = g_strdup_printf(MSGtrf("Copy %d of %s"), n, base.c_str());
        proposed = t;
        g_free(t);
    }
    GtkTreeIter it;
    // Appended at the end with the source's identity in the source columns. With canEdit set, a
    // row that is not editable is a shared one, hence the 1 for its global flag.
    gtk_list_store_insert_with_values(store(), &it, -1, MGR_COL_ICON, icon("iconEditable"), MGR_COL_SOURCE,
                                      src.exact.c_str(), MGR_COL_SOURCE_GLOBAL, src.editable ? 0 : 1,
                                      MGR_COL_SOURCE_GROUP, src.hasGroup ? src.group.c_str() : NULL, MGR_COL_STATE,
                                      ROW_NEW_COPY, -1);
    setRowName(&it, proposed.c_str());
    GtkTreePath *p = gtk_tree_model_get_path(GTK_TREE_MODEL(store()), &it);
    // startNaming reads the cursor row, so the cursor has to be on the new row first.
    putCursor(p);
    gtk_tree_path_free(p);
    gtk_widget_grab_focus(GTK_WIDGET(view()));
    startNaming();
}

void doRename()
{
    startNaming();
}

void doRefresh()
{
    refresh();
}

void doClose()
{
    closeWith(3);
}

// ---- export and import ----

void setFolder(char *dir)
{
    // Takes over dir, which must come from the GLib allocator, and keeps a copy made with strdup
    // because folder is released with free. NULL leaves the folder unchanged.
    if (!dir)
        return;
    free(s_mgr.folder);
    s_mgr.folder = strdup(dir);
    g_free(dir);
}

// Joins with exactly one added slash when needed: "/tmp" and "a" give "/tmp/a", and an empty name
// gives "/tmp/". Without a folder the name comes back alone.
std::string folderPath(const std::string &name)
{
    std::string f = s_mgr.folder ? s_mgr.folder : "";
    if (!f.empty() && f.back() != '/')
        f += '/';
    return f + name;
}

void onChooserGone(GtkWidget *w, gpointer)
{
    // Compared first, so the late end of an earlier chooser does not forget a newer one.
    if (s_mgr.chooser == w)
        s_mgr.chooser = NULL;
}

struct ExportBytes {
    const uint8_t *bytes;
    int length;
};

// Returns nonzero on success. An empty file counts as written, and a short write counts as a
// failure.
int writeBytes(FILE *f, void *user)
{
    ExportBytes *e = (ExportBytes *)user;
    return e->length <= 0 || fwrite(e->bytes, 1, (size_t)e->length, f) == (size_t)e->length;
}

// The result is that of fileSave, which calls writeBytes with the struct on this stack frame.
int writeAll(const char *path, const uint8_t *bytes, int length)
{
    ExportBytes e = {bytes, length};
    return fileSave(path, FILE_MODE_KEEP_UMASK, writeBytes, &e);
}

// The file that the one-file Export chooser is for, and the path it proposed.
Row s_exported;
std::string s_exportProposal;

// proposed: the path is the program's (its proposal left as it was, or a chosen folder and
// the server's name): only split, not held to the rules for typed names.
int exportOne(const char *path, const Row &row, int proposed)
{
    // Returns 1 once the file is written. On 0 the user has been told about a server or write
    // error here, and onExportOneOk opens the chooser again.
    char *dir = NULL, *full = NULL, *base = NULL;
    int ok = proposed ? GuiProgramFilename(s_mgr.window, path, 0, &dir, &full, &base)
                      : GuiValidFilename(s_mgr.window, path, 0, s_mgr.extension, &dir, &full, &base);
    // Done even when the name was refused, so that the next chooser opens in the folder the user
    // went to.
    setFolder(dir);
    g_free(base);
    if (!ok || !s_mgr.window) {
        g_free(full);
        return 0;
    }
    // The name is settled before the file is fetched, so a refused path costs no request. The
    // bytes are freed on failure too, as the call may have set them.
    uint32_t length = 0;
    uint8_t *bytes = NULL;
    UserFile *file = fileOf(row.exact, row.hasGroup, row.group, row.global);
    int r = CONNmngrGetUserFileOf(file, &length, &bytes);
    ufFree(file);
    if (r != 1) {
        free(bytes);
        g_free(full);
        showError(r);
        return 0;
    }
    // The conversion works in place and can change the length through n, so n and not length is
    // what gets written.
    int n = (int)length;
    if (bytes)
        UTILSdoCRLFConvert((char *)bytes, &n);
    ok = writeAll(full, bytes, n);
    free(bytes);
    g_free(full);
    if (!ok) {
        ShowMessage(s_mgr.window, 1, 1, MSGtr(MSGErrFileWriting));
        present();
        return 0;
    }
    return 1;
}

void openExportOne();

void onExportOneOk(GtkWidget *fs, gpointer)
{
    // Copied at once, since GTK returns a buffer that is not to be kept and the chooser is
    // destroyed on the next line.
    std::string path = gtk_file_selection_get_filename(GTK_FILE_SELECTION(fs));
    gtk_widget_destroy(fs);
    // An untouched proposal counts as the program's own name; any change makes it a typed one,
    // held to the stricter check. A failure opens the chooser again unless the manager has gone.
    if (!exportOne(path.c_str(), s_exported, path == s_exportProposal)) {
        if (s_mgr.window)
            openExportOne();
        return;
    }
    present();
}

void openExportOne()
{
    // With folder "/tmp" and current "runA@team" the proposal is normally "/tmp/runA": the group
    // is cut off and only the last path element is used.
    std::string proposed = folderPath(localName(s_mgr.current ? s_mgr.current : ""));
    s_mgr.chooser = GTKcreateFileSelection(s_mgr.window, N_("Export"), G_CALLBACK(onExportOneOk), NULL,
                                           G_CALLBACK(onChooserGone), proposed.c_str());
    // as the chooser gives it back
    s_exportProposal = s_mgr.chooser ? gtk_file_selection_get_filename(GTK_FILE_SELECTION(s_mgr.chooser)) : "";
}

void onExportManyOk(GtkWidget *fs, gpointer)
{
    std::string dir = gtk_file_selection_get_filename(GTK_FILE_SELECTION(fs));
    gtk_widget_destroy(fs);
    if (!dir.empty() && dir.back() != '/')
        dir += '/';
    // The selection is read now, when the folder is confirmed, and not when the chooser was
    // opened.
    std::vector<Row> rows = selectedRows();
    for (const Row &r : rows) {
        if (!s_mgr.window)
            break;
        // A name with nothing usable left is reported and skipped, and the remaining files are
        // still exported. The result of exportOne is not looked at for the same reason.
        std::string local = localName(r.exact);
        if (local.empty())
            ShowMessage(s_mgr.window, 0, 1, MSGtr(MESGWarnFilenameInvalid));
        else
            exportOne((dir + local).c_str(), r, 1);
    }
    freeRows(rows);
    present();
}

void onDirChooserGone(GtkWidget *w, gpointer)
{
    onChooserGone(w, NULL);
}

// One file gets a chooser with a proposed name, several get a folder chooser and keep their server
// names. A chooser that is already open blocks both.
void doExport()
{
    std::vector<Row> rows = selectedRows();
    if (!s_mgr.canEdit || rows.empty() || s_mgr.chooser || refused(rows)) {
        freeRows(rows);
        return;
    }
    if (rows.size() == 1) {
        free(s_mgr.current);
        s_mgr.current = strdup(rows[0].exact.c_str());
        s_mgr.currentGlobal = rows[0].global;
        // Kept outside this call because the chooser answers later, when these rows are long
        // freed; so the path is dropped from the copy.
        s_exported = rows[0];
        s_exported.path = NULL;
        freeRows(rows);
        openExportOne();
        return;
    }
    freeRows(rows);
    std::string dir = folderPath("");
    s_mgr.chooser = create_directory_selection(s_mgr.window, N_("Export"), G_CALLBACK(onExportManyOk), NULL,
                                               G_CALLBACK(onDirChooserGone), dir.c_str());
}

// The bytes of a local file (CR LF as LF), or 0 when it is empty or cannot be read.
int readLocal(const char *path, std::string *bytes)
{
    // The "e" in the mode closes the descriptor in programs started from this one.
    FILE *fp = fopen(path, "rbe");
    if (!fp)
        return 0;
    struct stat sb;
    // Asked of the open file and not of the path, so the answer is about the file that is read
    // below. Folders, devices and empty files are turned away.
    if (fstat(fileno(fp), &sb) != 0 || !S_ISREG(sb.st_mode) || sb.st_size <= 0) {
        fclose(fp);
        return 0;
    }
    std::string all;
    char buf[65536];
    size_t n;
    // Reads up to the end of the file; the size from fstat is not relied on for the amount.
    while ((n = fread(buf, 1, sizeof buf, fp)) > 0)
        all.append(buf, n);
    int err = ferror(fp);
    fclose(fp);
    if (err || all.empty())
        return 0;
    int length = (int)all.size();
    // all is not empty at this point, so its first byte exists. The conversion changes the buffer
    // in place and the string is then cut to the new length.
    UTILSdoCRLFConvert(&all[0], &length);
    all.resize((size_t)length);
    *bytes = all;
    return 1;
}

void openImport();

// The server name of a chosen local file: its last component, checked, with the kind's
// extension. The bytes are read from the chosen file itself.
int importName(const char *path, gchar **base)
{
    // A chosen folder is not an import; it becomes the current folder, and the 0 lets onImportOk
    // open the chooser again there.
    if (!path || g_file_test(path, G_FILE_TEST_IS_DIR)) {
        if (path)
            setFolder(g_strdup(path));
        return 0;
    }
    const char *slash = strrchr(path, '/');
    if (!slash)
        return 0;
    // For "/tmp/a.cfg" the slash is at 4, so 5 bytes, "/tmp/", become the folder and "a.cfg"
    // becomes the name. The caller frees *base after a 1; after a refused name it is NULL.
    setFolder(g_strndup(path, (gsize)(slash - path + 1)));
    *base = g_strdup(slash + 1);
    if (!GuiCheckFilename(base, s_mgr.extension, 1)) {
        ShowMessage(s_mgr.window, 0, 1, UTILSgetLastErrorMsg());
        g_free(*base);
        *base = NULL;
        return 0;
    }
    return 1;
}

// Stores the chosen files one after another. An unreadable file or a server error stops the run
// with the chooser left open; a refused name or a declined overwrite only skips that file.
void onImportOk(GtkWidget *fs, gpointer)
{
    gchar **paths = gtk_file_selection_get_selections(GTK_FILE_SELECTION(fs));
    int count = paths ? (int)g_strv_length(paths) : 0;
    int refused = 0;
    std::vector<std::string> stored;
    for (int i = 0; i < count && s_mgr.window; i++) {
        gchar *base = NULL;
        if (!importName(paths[i], &base)) {
            refused++;
            continue;
        }
        std::string bytes;
        if (!readLocal(paths[i], &bytes)) {
            g_free(base);
            g_strfreev(paths);
            ShowMessage(s_mgr.window, 1, 1, MSGtr(MSGErrFileReading));
            present();
            return;
        }
        // The first save does not allow overwriting. The server's answer that the file exists
        // leads to the question, and only a yes sends the same bytes again with the flag 1.
        int r = CONNmngrSaveUserFile(kind().letter, 0, base, 0, (uint32_t)bytes.size(), bytes.data());
        if (r == LXPM_UF_FILE_EXISTS) {
            if (!GuiIsOverwrite(s_mgr.window, base, 1)) {
                g_free(base);
                continue;
            }
            r = CONNmngrSaveUserFile(kind().letter, 0, base, 1, (uint32_t)bytes.size(), bytes.data());
        }
        if (r != 1) {
            g_free(base);
            g_strfreev(paths);
            showError(r);
            present();
            return;
        }
        stored.push_back(base);
        g_free(base);
    }
    g_strfreev(paths);
    // Its destroy handler clears s_mgr.chooser, which must happen before openImport stores a new
    // one.
    if (s_mgr.chooser)
        gtk_widget_destroy(s_mgr.chooser);
    if (!s_mgr.window)
        return;
    // A single choice that was refused, such as a folder, brings the chooser back in the folder
    // just recorded. Among several choices a refusal does not.
    if (count == 1 && refused == 1) {
        openImport();
        return;
    }
    present();
    if (!refresh())
        return;
    // The refill may have restored the old selection, so it is cleared and the imported files are
    // selected together.
    gtk_tree_selection_unselect_all(gtk_tree_view_get_selection(view()));
    for (const std::string &name : stored)
        selectNamed(name.c_str(), 0, 0);
    updateSensitivity();
}

void openImport()
{
    std::string dir = folderPath("");
    s_mgr.chooser = GTKcreateFileSelection(s_mgr.window, N_("Import"), G_CALLBACK(onImportOk), NULL,
                                           G_CALLBACK(onChooserGone), dir.c_str());
    if (s_mgr.chooser)
        gtk_file_selection_set_select_multiple(GTK_FILE_SELECTION(s_mgr.chooser), TRUE);
}

void doImport()
{
    if (s_mgr.canEdit && !s_mgr.chooser)
        openImport();
}

// ---- signals ----

typedef void (*Command)();

// Calls the function given as user data, so buttons, menu items and selection changes share one
// handler. It fits only signals without extra arguments, since otherwise the data would arrive in
// a later position.
void onCommand(GtkWidget *, gpointer command)
{
    ((Command)command)();
}

void onChildClosed(GtkWidget *, gpointer dialog, gint answer, gpointer)
{
    // Closings of windows other than the current child are ignored.
    if (!s_mgr.window || !dialog || dialog != s_mgr.child)
        return;
    s_mgr.child = NULL;
    present();
    // The cursor goes back to the failed row first, because startNaming takes its row from there.
    // The answer of the box plays no part.
    if (s_mgr.renamePending) {
        s_mgr.renamePending = 0;
        gtk_tree_selection_unselect_all(gtk_tree_view_get_selection(view()));
        selectNamed(s_mgr.current, s_mgr.currentGlobal, 1);
        startNaming();
        return;
    }
    // These answers refill the list, and the row named by current is then looked for among the own
    // files. After other answers the list stays as it is.
    if (answer == 4 || answer == 5) {
        if (!refresh())
            return;
        gtk_tree_selection_unselect_all(gtk_tree_view_get_selection(view()));
        selectNamed(s_mgr.current, 0, 1);
        updateSensitivity();
    }
}

void forgetClicked()
{
    if (s_mgr.clicked)
        gtk_tree_row_reference_free(s_mgr.clicked);
    s_mgr.clicked = NULL;
}

// The click's naming, once no double click came: only while the cursor and the selection
// are still on the clicked row alone (a key may have moved them meanwhile).
gboolean onClickTimer(gpointer)
{
    // Cleared first: returning FALSE removes the source, so cancelClickTimer must not try to
    // remove it as well.
    s_mgr.clickTimer = 0;
    // The reference follows its row when the list changes and gives NULL if the row has been
    // removed, in which case no naming starts.
    GtkTreePath *clicked = s_mgr.clicked ? gtk_tree_row_reference_get_path(s_mgr.clicked) : NULL;
    forgetClicked();
    if (!clicked || !s_mgr.window)
        return FALSE;
    GtkTreePath *cursor = NULL;
    gtk_tree_view_get_cursor(view(), &cursor, NULL);
    int still = cursor && gtk_tree_path_compare(cursor, clicked) == 0 && selectedCount() == 1 &&
                gtk_tree_selection_path_is_selected(gtk_tree_view_get_selection(view()), clicked);
    if (cursor)
        gtk_tree_path_free(cursor);
    gtk_tree_path_free(clicked);
    if (still && !s_mgr.naming && !s_mgr.child)
        doRename();
    return FALSE;
}

void cancelClickTimer()
{
    // Called by a double click and by onDestroy, so that no timer outlives the window or turns a
    // double click into a rename.
    if (s_mgr.clickTimer)
        g_source_remove(s_mgr.clickTimer);
    s_mgr.clickTimer = 0;
    forgetClicked();
}

gboolean onListButton(GtkWidget *w, GdkEventButton *event, gpointer)
{
    GtkTreeView *v = GTK_TREE_VIEW(w);
    // Presses on the header come from another window of the view and are left to the toolkit, as
    // are presses below the last row.
    if (event->window != gtk_tree_view_get_bin_window(v))
        return FALSE;
    GtkTreePath *path = NULL;
    if (!gtk_tree_view_get_path_at_pos(v, (gint)event->x, (gint)event->y, &path, NULL, NULL, NULL))
        return FALSE;
    gboolean handled = FALSE;
    GtkTreeSelection *sel = gtk_tree_view_get_selection(v);
    guint mods = event->state & (GDK_SHIFT_MASK | GDK_CONTROL_MASK);
    // GTK delivers the plain press before this event, so a naming timer may already be running and
    // has to be stopped first.
    if (event->button == 1 && event->type == GDK_2BUTTON_PRESS) {
        cancelClickTimer();
        if (selectedCount() <= 1 && !s_mgr.naming)
            doModify();
        handled = TRUE;
    } else if (event->button == 1 && event->type == GDK_BUTTON_PRESS) {
        int n = selectedCount();
        // With several rows selected, a plain press during naming is swallowed, and otherwise
        // reduces the selection to the clicked row. Presses with Shift or Control go on to the
        // tree view, except during naming with several rows.
        if (s_mgr.naming && n > 1) {
            handled = TRUE;
        } else if (n > 1 && !mods) {
            gtk_tree_selection_unselect_all(sel);
            putCursor(path);
            handled = TRUE;
        } else if (n <= 1 && !mods) {
            GtkTreePath *cursor = NULL;
            gtk_tree_view_get_cursor(v, &cursor, NULL);
            if (cursor && gtk_tree_path_compare(cursor, path) == 0 &&
                gtk_tree_selection_path_is_selected(sel, path)) {
                // Wait out a double click before naming starts.
                Row row;
                if (cursorRow(&row)) {
                    // A timer that is already running is kept. The wait is the desktop's double
                    // click time, with 400 ms as the starting value.
                    if (row.editable && !s_mgr.clickTimer) {
                        gint ms = 400;
                        g_object_get(gtk_widget_get_settings(w), "gtk-double-click-time", &ms, NULL);
                        s_mgr.clicked = gtk_tree_row_reference_new(GTK_TREE_MODEL(store()), path);
                        s_mgr.clickTimer = g_timeout_add((guint)ms, onClickTimer, NULL);
                    }
                    gtk_tree_path_free(row.path);
                }
                handled = TRUE;
            }
            if (cursor)
                gtk_tree_path_free(cursor);
        }
    } else if (event->button == 3 && event->type == GDK_BUTTON_PRESS) {
        // The menu's items act on this row: the selection and the cursor (Rename's row) go to
        // it, unless they are on it already (a name being edited there stays open).
        GtkTreePath *cursor = NULL;
        gtk_tree_view_get_cursor(v, &cursor, NULL);
        int there = cursor && gtk_tree_path_compare(cursor, path) == 0;
        if (cursor)
            gtk_tree_path_free(cursor);
        if (!there || !gtk_tree_selection_path_is_selected(sel, path) || selectedCount() > 1) {
            gtk_tree_selection_unselect_all(sel);
            putCursor(path);
        }
        gtk_widget_grab_focus(w);
        GtkWidget *menu = s_mgr.window ? (GtkWidget *)g_object_get_data(G_OBJECT(s_mgr.window), "menu") : NULL;
        if (menu)
            gtk_menu_popup(GTK_MENU(menu), NULL, NULL, NULL, NULL, event->button, event->time);
        handled = TRUE;
    }
    // Returning FALSE here lets the tree view do its normal selecting, for example on the first
    // press on another row.
    gtk_tree_path_free(path);
    return handled;
}

gboolean onListKeyPress(GtkWidget *w, GdkEventKey *event, gpointer)
{
    // During naming the keys belong to the entry, so Return must not select the file.
    if (s_mgr.naming)
        return FALSE;
    switch (event->keyval) {
    case GDK_Return:
    case GDK_KP_Enter:
    case GDK_ISO_Enter:
        doSelect();
        return TRUE;
    // Swallowed, because the tree view's own binding for space would act on the cursor row.
    case GDK_space:
        return TRUE;
    default:
        break;
    }
    GtkWidget *menu = s_mgr.window ? (GtkWidget *)g_object_get_data(G_OBJECT(s_mgr.window), "menu") : NULL;
    return menu && GTKkeyContextMenuTreeView(GTK_TREE_VIEW(w), GTK_MENU(menu), event);
}

gboolean onListKeyRelease(GtkWidget *, GdkEventKey *event, gpointer)
{
    // Needed as well as the entry's handler: the press of Escape can remove the entry, and the
    // release then arrives at the list.
    if (event->keyval == GDK_Escape && s_mgr.naming) {
        cancelNaming();
        return TRUE;
    }
    return FALSE;
}

gboolean onDeleteEvent(GtkWidget *, GdkEvent *, gpointer)
{
    // TRUE stops the toolkit from destroying the window at once; closeWith does it later with
    // result 3.
    closeWith(3);
    return TRUE;
}

void onDestroy(GtkWidget *window, gpointer)
{
    // Clears the state, then tells the parent. The order matters: a handler of the parent's signal
    // may open a manager again, and runManager refuses while window is set.
    if (s_mgr.window != window)
        return;
    cancelClickTimer();
    // Copied out because the fields are cleared before the signal is sent.
    GtkWidget *parent = s_mgr.parent;
    int result = s_mgr.result;
    s_mgr.window = NULL;
    s_mgr.child = NULL;
    s_mgr.chooser = NULL;
    s_mgr.naming = s_mgr.renamePending = s_mgr.dragged = 0;
    free(s_mgr.folder);
    free(s_mgr.current);
    s_mgr.folder = s_mgr.current = NULL;
    s_mgr.parent = NULL;
    if (s_mgr.loop)
        g_main_loop_quit(s_mgr.loop);
    // A NULL parent means either the waiting loop or a failed first listing. Otherwise the
    // reference taken in runManager is given back after the signal.
    if (parent) {
        g_signal_emit_by_name(parent, "notify_dlg_destroyed", window, result);
        g_object_unref(parent);
    }
}

// ---- building ----

GtkWidget *columnButton(GtkWidget *box, GtkSizeGroup *group, const char *name, const char *label, Command command)
{
    GtkWidget *b = gtk_button_new_with_mnemonic(MSGtr(label));
    gtk_box_pack_start(GTK_BOX(box), b, FALSE, FALSE, 0);
    // The size group gives the buttons in all three boxes the same width. The hooked name is what
    // W and updateSensitivity find the button by.
    gtk_size_group_add_widget(group, b);
    GTKhookupObject(s_mgr.window, b, name);
    g_signal_connect(b, "clicked", G_CALLBACK(onCommand), (gpointer)command);
    return b;
}

GtkWidget *iconButton(const char *suffix, const char *label, const char *stock, const char *imageName)
{
    return GTKimageButton(s_mgr.window, label, stock, suffix, NULL, imageName);
}

GtkWidget *menuItem(GtkWidget *menu, const char *name, const char *label, const char *stock, const char *imageName,
                    Command command)
{
    GtkWidget *item;
    // Without a stock icon a plain item is made and imageName is not used, so callers pass NULL
    // for both.
    if (stock) {
        item = gtk_image_menu_item_new_with_mnemonic(MSGtr(label));
        GtkWidget *img = gtk_image_new_from_stock(stock, GTK_ICON_SIZE_MENU);
        gtk_image_menu_item_set_image(GTK_IMAGE_MENU_ITEM(item), img);
        GTKhookupObject(s_mgr.window, img, imageName);
    } else {
        item = gtk_menu_item_new_with_mnemonic(MSGtr(label));
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    GTKhookupObject(s_mgr.window, item, name);
    g_signal_connect(item, "activate", G_CALLBACK(onCommand), (gpointer)command);
    return item;
}

void separator(GtkWidget *menu, const char *name)
{
    GtkWidget *sep = gtk_separator_menu_item_new();
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), sep);
    GTKhookupObject(s_mgr.window, sep, name);
}

void dropMenu(gpointer menu)
{
    // Destroys the menu first and then gives up the reference buildMenu took.
    gtk_widget_destroy(GTK_WIDGET(menu));
    g_object_unref(menu);
}

void buildMenu()
{
    GtkWidget *w = s_mgr.window;
    GtkWidget *menu = gtk_menu_new();
    // The menu is packed into no container, so the window's data holds this reference and dropMenu
    // releases it with the window.
    g_object_ref_sink(menu);
    g_object_set_data_full(G_OBJECT(w), "menu", menu, dropMenu);
    GTKhookupObject(w, menu, "menuManager");
    int run = s_mgr.sessionFlag != 0;
    menuItem(menu, "mnuSelect", run ? N_("R_un") : N_("_Select"), run ? GTK_STOCK_EXECUTE : GTK_STOCK_APPLY, "imgSelect",
             doSelect);
    separator(menu, "sepSelect");
    menuItem(menu, "mnuExport", N_("E_xport..."), NULL, NULL, doExport);
    separator(menu, "sepExport");
    menuItem(menu, "mnuModify", N_("_Modify..."), NULL, NULL, doModify);
    menuItem(menu, "mnuCopy", N_("_Copy"), GTK_STOCK_COPY, "imgCopy", doCopy);
    menuItem(menu, "mnuDelete", N_("_Delete"), GTK_STOCK_DELETE, "imgDelete", doDelete);
    menuItem(menu, "mnuRename", N_("_Rename"), NULL, NULL, doRename);
    gtk_widget_show_all(menu);
}

// The header sorts by name, ascending first, then the other way at each click.
void onHeaderClicked(GtkTreeViewColumn *col, gpointer)
{
    // Goes from 0 to 1, then between 2 and 1. Rows are reordered in the store at once, and
    // fillList passes the same value on later.
    s_mgr.sortOrder = s_mgr.sortOrder == 1 ? 2 : 1;
    gtk_tree_view_column_set_sort_indicator(col, TRUE);
    gtk_tree_view_column_set_sort_order(col, s_mgr.sortOrder == 1 ? GTK_SORT_ASCENDING : GTK_SORT_DESCENDING);
    MGRsortStore(store(), s_mgr.sortOrder == 2);
}

// Creates the window and all its widgets without showing the window itself, so runManager can
// still give up after a failed listing without anything having appeared.
void buildWindow()
{
    const KindInfo &k = kind();
    GtkWidget *w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    // Set this early because the helpers below hook their widgets to s_mgr.window.
    s_mgr.window = w;
    GTKhookupObject(w, w, "ManagerDlg");
    gtk_container_set_border_width(GTK_CONTAINER(w), 7);
    gtk_window_set_modal(GTK_WINDOW(w), TRUE);
    gtk_window_set_default_size(GTK_WINDOW(w), 460, 400);
    gtk_window_set_destroy_with_parent(GTK_WINDOW(w), TRUE);
    gtk_window_set_type_hint(GTK_WINDOW(w), GDK_WINDOW_TYPE_HINT_DIALOG);
    GtkWidget *top = s_mgr.parent ? gtk_widget_get_toplevel(s_mgr.parent) : NULL;
    if (top && GTK_IS_WINDOW(top))
        gtk_window_set_transient_for(GTK_WINDOW(w), GTK_WINDOW(top));
    // Centred on the parent only when that is visible and this is not a session; otherwise centred
    // on the screen.
    int onParent = top && GTK_WIDGET_VISIBLE(top) && !s_mgr.sessionFlag;
    gtk_window_set_position(GTK_WINDOW(w), onParent ? GTK_WIN_POS_CENTER_ON_PARENT : GTK_WIN_POS_CENTER);
    GdkPixbuf *windowIcon = GTKborderedSquareIcon(32, k.windowColour);
    if (windowIcon) {
        gtk_window_set_icon(GTK_WINDOW(w), windowIcon);
        g_object_unref(windowIcon);
    }
    std::string title = std::string(MSGtr(k.titlePrefix)) + CONNmngrGetServerName();
    gchar *safeTitle = GTKsafeText(title.c_str(), 512);
    gtk_window_set_title(GTK_WINDOW(w), safeTitle);
    g_free(safeTitle);
    // The icons must be in place before the first fill, which puts these very objects into the
    // rows.
    MGRinitIcons(w);

    GtkWidget *vbx = gtk_vbox_new(FALSE, 7);
    gtk_container_add(GTK_CONTAINER(w), vbx);
    GTKhookupObject(w, vbx, "vbxDialog");
    GtkWidget *frm = gtk_frame_new(NULL);
    GtkWidget *lblX = gtk_label_new_with_mnemonic(MSGtr(k.frameLabel));
    gtk_frame_set_label_widget(GTK_FRAME(frm), lblX);
    gtk_box_pack_start(GTK_BOX(vbx), frm, TRUE, TRUE, 0);
    GTKhookupObject(w, frm, "frmXfiles");
    GTKhookupObject(w, lblX, "lblXfiles");
    GtkWidget *aln = gtk_alignment_new(0.5, 0.5, 1, 1);
    gtk_container_add(GTK_CONTAINER(frm), aln);
    GTKhookupObject(w, aln, "alnXfiles");
    GtkWidget *hbxTop = gtk_hbox_new(FALSE, 7);
    gtk_container_set_border_width(GTK_CONTAINER(hbxTop), 7);
    gtk_container_add(GTK_CONTAINER(aln), hbxTop);
    GTKhookupObject(w, hbxTop, "hbxTop");
    GtkWidget *scr = gtk_scrolled_window_new(NULL, NULL);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scr), GTK_POLICY_AUTOMATIC, GTK_POLICY_AUTOMATIC);
    gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(scr), GTK_SHADOW_IN);
    gtk_box_pack_start(GTK_BOX(hbxTop), scr, TRUE, TRUE, 0);
    GTKhookupObject(w, scr, "scrListview");

    GtkListStore *st = MGRnewStore();
    GtkWidget *lst = gtk_tree_view_new_with_model(GTK_TREE_MODEL(st));
    // The view holds its own reference, so the store now lives as long as it is the view's model,
    // apart from the moment in fillList.
    g_object_unref(st);
    gtk_tree_view_set_enable_search(GTK_TREE_VIEW(lst), FALSE);
    gtk_tree_view_set_reorderable(GTK_TREE_VIEW(lst), TRUE);
    gtk_tree_selection_set_mode(gtk_tree_view_get_selection(GTK_TREE_VIEW(lst)), GTK_SELECTION_MULTIPLE);
    GtkTreeViewColumn *col = gtk_tree_view_column_new();
    gtk_tree_view_column_set_title(col, MSGtr(k.columnTitle));
    GtkCellRenderer *pix = gtk_cell_renderer_pixbuf_new();
    gtk_tree_view_column_pack_start(col, pix, FALSE);
    gtk_tree_view_column_add_attribute(col, pix, "pixbuf", MGR_COL_ICON);
    GtkCellRenderer *txt = gtk_cell_renderer_text_new();
    s_mgr.nameCell = txt;
    gtk_tree_view_column_pack_start(col, txt, TRUE);
    gtk_tree_view_column_add_attribute(col, txt, "text", MGR_COL_NAME);
    gtk_tree_view_column_set_clickable(col, TRUE);
    g_signal_connect(col, "clicked", G_CALLBACK(onHeaderClicked), NULL);
    gtk_tree_view_append_column(GTK_TREE_VIEW(lst), col);
    g_signal_connect(txt, "edited", G_CALLBACK(onEdited), NULL);
    g_signal_connect(txt, "editing-canceled", G_CALLBACK(onEditingCanceled), NULL);
    g_signal_connect(txt, "editing-started", G_CALLBACK(onEditingStarted), NULL);
    gtk_container_add(GTK_CONTAINER(scr), lst);
    gtk_label_set_mnemonic_widget(GTK_LABEL(lblX), lst);
    GTKhookupObject(w, lst, "lstXfiles");

    GtkWidget *pane = gtk_vbox_new(FALSE, 16);
    gtk_box_pack_start(GTK_BOX(hbxTop), pane, FALSE, FALSE, 0);
    GTKhookupObject(w, pane, "vbxLeftPane");
    GtkWidget *boxes[3];
    const char *boxNames[3] = {"vbxButtonTop", "vbxButtonMiddle", "vbxButtonBottom"};
    for (int i = 0; i < 3; i++) {
        boxes[i] = gtk_vbutton_box_new();
        gtk_button_box_set_layout(GTK_BUTTON_BOX(boxes[i]), i == 2 ? GTK_BUTTONBOX_END : GTK_BUTTONBOX_START);
        gtk_box_set_spacing(GTK_BOX(boxes[i]), 2);
        // The middle box takes the spare height, which keeps the first box at the top and the
        // Refresh box at the bottom.
        if (i == 2)
            gtk_box_pack_end(GTK_BOX(pane), boxes[i], FALSE, FALSE, 0);
        else
            gtk_box_pack_start(GTK_BOX(pane), boxes[i], i == 1, i == 1, 0);
        GTKhookupObject(w, boxes[i], boxNames[i]);
    }
    GtkSizeGroup *group = gtk_size_group_new(GTK_SIZE_GROUP_HORIZONTAL);
    GtkWidget *btnNew = columnButton(boxes[0], group, "btnNew", N_("_New..."), doNew);
    columnButton(boxes[0], group, "btnImport", N_("_Import..."), doImport);
    columnButton(boxes[0], group, "btnExport", N_("E_xport..."), doExport);
    columnButton(boxes[1], group, "btnModify", N_("_Modify..."), doModify);
    columnButton(boxes[1], group, "btnCopy", N_("_Copy"), doCopy);
    GtkWidget *btnDelete = columnButton(boxes[1], group, "btnDelete", N_("_Delete"), doDelete);
    GtkWidget *btnRename = columnButton(boxes[1], group, "btnRename", N_("_Rename"), doRename);
    columnButton(boxes[2], group, "btnRefresh", N_("Re_fresh"), doRefresh);
    g_object_unref(group);

    GtkWidget *hbxButton = gtk_hbutton_box_new();
    gtk_button_box_set_layout(GTK_BUTTON_BOX(hbxButton), GTK_BUTTONBOX_END);
    gtk_box_set_spacing(GTK_BOX(hbxButton), 10);
    gtk_box_pack_end(GTK_BOX(vbx), hbxButton, FALSE, FALSE, 0);
    GTKhookupObject(w, hbxButton, "hbxButton");
    int run = s_mgr.sessionFlag != 0;
    GtkWidget *btnSelect = iconButton("Select", run ? N_("R_un") : N_("_Select"), run ? GTK_STOCK_EXECUTE : GTK_STOCK_APPLY,
                                      "imgSelectBtn");
    GtkWidget *btnClose = iconButton("Close", N_("Clos_e"), GTK_STOCK_CLOSE, "imgClose");
    GtkWidget *btnHelp = iconButton("Help", N_("_Help"), GTK_STOCK_HELP, "imgHelp");
    gtk_box_pack_start(GTK_BOX(hbxButton), btnSelect, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(hbxButton), btnClose, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(hbxButton), btnHelp, FALSE, FALSE, 0);
    g_signal_connect(btnSelect, "clicked", G_CALLBACK(onCommand), (gpointer)doSelect);
    g_signal_connect(btnClose, "clicked", G_CALLBACK(onCommand), (gpointer)doClose);
    g_signal_connect(btnHelp, "clicked", G_CALLBACK(on_Help), (gpointer)k.helpTopic);
    // Needed before gtk_widget_grab_default at the end, which accepts only widgets with this flag.
    GTK_WIDGET_SET_FLAGS(btnSelect, GTK_CAN_DEFAULT);

    GtkAccelGroup *accel = gtk_accel_group_new();
    gtk_window_add_accel_group(GTK_WINDOW(w), accel);
    // These keys work on the buttons, so they do nothing while a button is insensitive. Naming in
    // place relies on that for Escape in particular.
    gtk_widget_add_accelerator(btnDelete, "clicked", accel, GDK_Delete, (GdkModifierType)0, (GtkAccelFlags)0);
    gtk_widget_add_accelerator(btnRename, "clicked", accel, GDK_F2, (GdkModifierType)0, (GtkAccelFlags)0);
    gtk_widget_add_accelerator(btnClose, "clicked", accel, GDK_Escape, (GdkModifierType)0, (GtkAccelFlags)0);
    gtk_widget_add_accelerator(btnHelp, "clicked", accel, GDK_F1, (GdkModifierType)0, (GtkAccelFlags)0);
    g_object_unref(accel);

    buildMenu();
    GtkTreeSelection *sel = gtk_tree_view_get_selection(GTK_TREE_VIEW(lst));
    // Both signals are connected because the cursor can move without a change in the selection.
    g_signal_connect(sel, "changed", G_CALLBACK(onCommand), (gpointer)onSelectionChanged);
    g_signal_connect(lst, "cursor-changed", G_CALLBACK(onCommand), (gpointer)onSelectionChanged);
    g_signal_connect(lst, "button-press-event", G_CALLBACK(onListButton), NULL);
    g_signal_connect(lst, "key-press-event", G_CALLBACK(onListKeyPress), NULL);
    g_signal_connect(lst, "key-release-event", G_CALLBACK(onListKeyRelease), NULL);
    g_signal_connect(w, "delete-event", G_CALLBACK(onDeleteEvent), NULL);
    g_signal_connect(w, "destroy", G_CALLBACK(onDestroy), NULL);
    g_signal_connect(w, "notify_dlg_destroyed", G_CALLBACK(onChildClosed), NULL);
    // Shows the content but not the window. The New button is hidden after this, since showing
    // everything would bring it back.
    gtk_widget_show_all(vbx);
    if (s_mgr.kind != KIND_XRUNSPEC)
        gtk_widget_hide(btnNew);
    gtk_widget_grab_default(btnSelect);
}

// Opens a manager. With a parent it returns the window at once and the result comes by signal;
// without one it waits until the window is gone and returns NULL.
GtkWidget *runManager(int kindOf, GtkWidget *parent, char **name, int *global, char **group, int canEdit,
                      int sessionFlag)
{
    // There is one state for both kinds, so an open manager of either kind is raised and NULL is
    // returned.
    if (s_mgr.window) {
        gtk_window_present(GTK_WINDOW(s_mgr.window));
        return NULL;
    }
    // Must come before buildWindow, which connects to this signal by name.
    GUIregisterNotifySignal();
    s_mgr.kind = kindOf;
    s_mgr.extension = kKinds[kindOf].extension;
    s_mgr.parent = parent;
    s_mgr.nameVar = name;
    s_mgr.globalVar = global;
    s_mgr.groupVar = group;
    s_mgr.canEdit = canEdit != 0;
    s_mgr.sessionFlag = sessionFlag != 0;
    const char *docs = CONFIGgetUserDocsDir();
    s_mgr.folder = strdup(docs ? docs : "");
    // A private copy: the caller's name is not changed while the manager is merely used for
    // editing or export.
    s_mgr.current = name && *name ? strdup(*name) : NULL;
    s_mgr.currentGlobal = global ? *global : 0;
    s_mgr.renamePending = s_mgr.dragged = s_mgr.naming = s_mgr.result = s_mgr.sortOrder = 0;
    s_mgr.child = s_mgr.chooser = NULL;
    s_mgr.loop = NULL;
    buildWindow();
    // A failed first listing: the message, no manager, and nothing else ends.
    if (!fillList()) {
        // With the parent cleared, onDestroy sends no signal and gives back no reference, which
        // matches the fact that none has been taken yet.
        s_mgr.parent = NULL;
        gtk_widget_destroy(s_mgr.window);
        return NULL;
    }
    GtkWidget *w = s_mgr.window;
    // Keeps the parent alive until onDestroy has notified it.
    if (parent)
        g_object_ref(parent);
    gtk_widget_show(w);
    GtkTreeSelection *sel = gtk_tree_view_get_selection(view());
    // fillList has already chosen the first row, so that is undone before looking for the caller's
    // file.
    gtk_tree_selection_unselect_all(sel);
    if (!(name && *name && selectNamed(*name, global ? *global : 0, 1))) {
        GtkTreeIter first;
        if (gtk_tree_model_get_iter_first(GTK_TREE_MODEL(store()), &first)) {
            GtkTreePath *p = gtk_tree_model_get_path(GTK_TREE_MODEL(store()), &first);
            putCursor(p);
            gtk_tree_path_free(p);
        }
    }
    updateSensitivity();
    GtkTreeIter any;
    if (!gtk_tree_model_get_iter_first(GTK_TREE_MODEL(store()), &any))
        gtk_widget_grab_focus(W("btnClose"));
    else
        gtk_widget_grab_focus(GTK_WIDGET(view()));
    if (parent)
        return w;
    // onDestroy quits this loop, so the caller's variables are final when the function returns.
    s_mgr.loop = g_main_loop_new(NULL, FALSE);
    GTKrunLoop(s_mgr.loop);
    g_main_loop_unref(s_mgr.loop);
    s_mgr.loop = NULL;
    return NULL;
}

}  // namespace

// Without regard to case; empty names first, so that the order stays a strict one.
static bool lessByName(const char *x, const char *y)
{
    // True only when x is empty and y is not. Two empty names give false both ways, as a sort
    // requires of equal items.
    if (!*x || !*y)
        return !*x && *y;
    return g_ascii_strcasecmp(x, y) < 0;
}

void MGRsortStore(GtkListStore *store, int descending)
{
    GtkTreeModel *m = GTK_TREE_MODEL(store);
    std::vector<std::string> names;
    GtkTreeIter it;
    for (gboolean ok = gtk_tree_model_get_iter_first(m, &it); ok; ok = gtk_tree_model_iter_next(m, &it)) {
        gchar *n = NULL;
        gtk_tree_model_get(m, &it, MGR_COL_NAME, &n, -1);
        names.push_back(n ? n : "");
        g_free(n);
    }
    // Nothing to reorder for an empty list or a single row.
    if (names.size() < 2)
        return;
    std::vector<gint> order(names.size());
    for (size_t i = 0; i < order.size(); i++)
        order[i] = (gint)i;
    // Holds old positions in their new order, as the reorder call expects: "b", "a", "C" ascending
    // gives 1, 0, 2. Descending swaps the operands instead of reversing the result, so equal names
    // keep their relative order.
    std::stable_sort(order.begin(), order.end(), [&](gint a, gint b) {
        return lessByName(names[(size_t)(descending ? b : a)].c_str(), names[(size_t)(descending ? a : b)].c_str());
    });
    gtk_list_store_reorder(store, order.data());
}

// Adds rows to the store without clearing it first. sort is 0 for the order of files, 1 for
// ascending and 2 for descending.
void MGRfillStore(GtkListStore *store, PLIST files, GtkWidget *iconOwner, int canEdit, int sort)
{
    GdkPixbuf *global = (GdkPixbuf *)g_object_get_data(G_OBJECT(iconOwner), "iconGlobal");
    GdkPixbuf *editable = (GdkPixbuf *)g_object_get_data(G_OBJECT(iconOwner), "iconEditable");
    GdkPixbuf *user = (GdkPixbuf *)g_object_get_data(G_OBJECT(iconOwner), "iconUser");
    // name is released with free and shown with g_free; a NULL shown means that name can be
    // displayed as it is. group points into the entry of files, so that list must outlive this
    // call.
    struct Listed {
        char *name;
        gchar *shown;
        GdkPixbuf *icon;
        const char *group;  // a group's file: its owner
        std::string key;  // the shown name folded to lower case, for the sort
    };
    std::vector<Listed> rows;
    for (PLIST n = files; n; n = n->next) {
        UserFileListEntry *e = (UserFileListEntry *)n->data;
        if (!e || !e->file)
            continue;
        char *name = CONNmngrFormatFilename(e->file);
        if (!name)
            continue;
        // An owner of "-" or one of these two types makes a file shared. Own files get the
        // editable or the user icon depending on canEdit.
        int shared = (e->file->owner && strcmp(e->file->owner, "-") == 0) || e->file->type == 'e' ||
                     e->file->type == 'f';
        // Most names are shown as they are: valid UTF-8 and short.
        size_t length = strlen(name);
        gchar *shown = length <= kShownMax && g_utf8_validate(name, (gssize)length, NULL)
                           ? NULL
                           : GTKsafeText(name, kShownMax);
        int t = e->file->type;
        // For these four types the owner is the group, and a missing owner becomes an empty group
        // rather than NULL. Other types have none, so fileOf will send NULL for them.
        const char *group = t == 'd' || t == 'e' || t == 'f' || t == 'g' ? (e->file->owner ? e->file->owner : "") : NULL;
        rows.push_back({name, shown, shared ? global : canEdit ? editable : user, group, std::string()});
        if (sort) {
            std::string &k = rows.back().key;
            k = shown ? shown : name;
            for (char &c : k)
                c = g_ascii_tolower(c);
        }
    }
    // The same order as lessByName, on keys folded once.
    if (sort)
        std::stable_sort(rows.begin(), rows.end(), [sort](const Listed &a, const Listed &b) {
            // Descending order exchanges the two keys, so ties stay in server order either way.
            // For "B" and "a" the keys are "b" and "a", and ascending puts "a" first.
            const std::string &x = sort == 2 ? b.key : a.key, &y = sort == 2 ? a.key : b.key;
            if (x.empty() || y.empty())
                return x.empty() && !y.empty();
            return x < y;
        });
    for (const Listed &r : rows) {
        // The store copies the strings and takes its own reference to the icon, so both names can
        // be freed straight after.
        gtk_list_store_insert_with_values(store, NULL, -1, MGR_COL_ICON, r.icon, MGR_COL_NAME,
                                          r.shown ? r.shown : r.name,
                                          MGR_COL_SOURCE, "", MGR_COL_SOURCE_GLOBAL, 0, MGR_COL_STATE, ROW_LISTED,
                                          MGR_COL_EXACT, r.name, MGR_COL_GROUP, r.group, MGR_COL_SOURCE_GROUP, NULL, -1);
        g_free(r.shown);
        free(r.name);
    }
}

GtkListStore *MGRnewStore(void)
{
    // The types stand in column order and must agree with the variables readRow passes for each
    // column.
    return gtk_list_store_new(MGR_COLUMNS, GDK_TYPE_PIXBUF, G_TYPE_STRING, G_TYPE_STRING, G_TYPE_INT, G_TYPE_INT,
                              G_TYPE_STRING, G_TYPE_STRING, G_TYPE_STRING);
}

void MGRinitIcons(GtkWidget *owner)
{
    // One object of each icon is kept with the owner and released with it. Replacing them while
    // rows exist would break the pointer comparison in readRow.
    g_object_set_data_full(G_OBJECT(owner), "iconGlobal", GTKborderedSquareIcon(16, 0x3070d0), g_object_unref);
    g_object_set_data_full(G_OBJECT(owner), "iconEditable", GTKborderedSquareIcon(16, 0x40b040), g_object_unref);
    g_object_set_data_full(G_OBJECT(owner), "iconUser", GTKborderedSquareIcon(16, 0xa0a0a0), g_object_unref);
}

GtkWidget *MGRrunXdesksetManager(GtkWidget *parent, char **name, int *global, char **group, int canEdit)
{
    // No session flag for this kind, so its first button selects and closes rather than runs.
    return runManager(KIND_XDESKSET, parent, name, global, group, canEdit, 0);
}

GtkWidget *MGRrunXrunspecManager(GtkWidget *parent, char **name, int *global, char **group, int canEdit,
                                 int sessionFlag)
{
    return runManager(KIND_XRUNSPEC, parent, name, global, group, canEdit, sessionFlag);
}

GtkWidget *MGRwindow(void)
{
    // NULL when no manager is open; the window may be of either kind.
    return s_mgr.window;
}
