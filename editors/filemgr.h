// The Xdeskset and Xrunspec file managers "ManagerDlg": list the user's own and the shared
// files of one kind on the server; select or run, open in the editor, create, import,
// export, copy, rename and delete them. GTK main thread only; one manager at a time.
#pragma once

#include <gtk/gtk.h>

#include "foundation/plist.h"

// With a parent: the modal window, returned at once; the parent gets "notify_dlg_destroyed"
// (window, 0 a file was selected / 3 otherwise). Without one: runs until the window goes
// and returns NULL. NULL also when the first listing fails or a manager is open. *name and
// *global are read at opening and written only when a file is selected or run.
GtkWidget *MGRrunXdesksetManager(GtkWidget *parent, char **name, int *global, char **group, int canEdit);
GtkWidget *MGRrunXrunspecManager(GtkWidget *parent, char **name, int *global, char **group, int canEdit,
                                 int sessionFlag);

// The open manager window, or NULL.
GtkWidget *MGRwindow(void);

// The model columns of "lstXfiles".
enum {
    MGR_COL_ICON,
    MGR_COL_NAME,         // as shown: valid UTF-8, bounded
    MGR_COL_SOURCE,       // the file a copy is made from, or the old name under rename
    MGR_COL_SOURCE_GLOBAL,
    MGR_COL_STATE,        // 1 listed, 2 a copy being named, 3 under rename
    MGR_COL_EXACT,        // the name exactly as the server listed it
    MGR_COL_GROUP,        // the group of a group's file, else none: with the name, its identity
    MGR_COL_SOURCE_GROUP, // the group of the file a copy is made from, else none
    MGR_COLUMNS
};

// The list's model (the columns above); the row icons attached to a window; one row per
// listed file (UserFileListEntry records) with the owner's icon and the formatted, bounded
// name; the rows sorted by name without regard to case (what a click on the header does).
GtkListStore *MGRnewStore(void);
void MGRinitIcons(GtkWidget *owner);
// sort: 0 the server's order, 1 ascending, 2 descending.
void MGRfillStore(GtkListStore *store, PLIST files, GtkWidget *iconOwner, int canEdit, int sort);
void MGRsortStore(GtkListStore *store, int descending);
