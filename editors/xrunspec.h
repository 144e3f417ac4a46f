// The Xrunspec editor window, its file-name dialog and its settings pages. GTK main thread
// only; one editor, one file-name dialog and one sheet at a time.
#pragma once

#include <gtk/gtk.h>

#include "editors/propsheet.h"
#include "src/config.h"

// The editor on *nameSlot's file (a new placeholder without a name). With a parent: the
// window, or NULL (one already open, or the load failed). Without a parent it runs until
// the window goes and returns NULL. The parent gets "notify_dlg_destroyed" (window, 2/4/5).
// *nameSlot is a text "name" or "name@group" (a group's file) of the user's settings.
GtkWidget *RunXrunspec(GtkWidget *parent, char **nameSlot, int global, int canEdit, int session);
// The same for a file named by its identity: *nameSlot its own name (never split), group NULL
// for none.
GtkWidget *RunXrunspecOf(GtkWidget *parent, char **nameSlot, const char *group, int global, int canEdit, int session);
// The editor's window, or NULL.
GtkWidget *xrunspecEditorWindow(void);
void setTitle(void);

void startMethodToWidgetVal(char *value, CfgFile **file);
void startMethodFromWidgetVal(char *value, CfgFile **file);

// The content of a new Xrunspec file and its length (no terminator is sent).
extern const char szNewXrunspecData[];
extern const int szNewXrunspecDataLength;

// 1 chosen (*name and *global replaced), -7 Close, -4 closed by the window manager, 0 when
// a dialog is already open.
// *name is shown as "name@group" for a group's file.
int RunXrunspecFilename(GtkWidget *parent, char **name, int saveMode, int titleFlag, int *global);
// The same by identity: *name the own name and *group the group (NULL for none), both in
// and out.
int RunXrunspecFilenameOf(GtkWidget *parent, char **name, char **group, int saveMode, int titleFlag, int *global);
// The running file-name dialog, or NULL.
GtkWidget *xrunspecFilenameDialog(void);

// The settings pages, in notebook order (page index = slot index).
extern const PageBuilder kXrunspecPages[];
extern const int kXrunspecPageCount;
GtkWidget *create_StartupPage(GtkWidget *notebook, PropertyDlgState *state);
GtkWidget *create_SecureShellPage(GtkWidget *notebook, PropertyDlgState *state);
GtkWidget *create_NetworkPage(GtkWidget *notebook, PropertyDlgState *state);
GtkWidget *create_Xrunspec_OpenGLPage(GtkWidget *notebook, PropertyDlgState *state);
GtkWidget *create_RDPPage(GtkWidget *notebook, PropertyDlgState *state);
// The prompt list view, added to the scrolled window and shown.
GtkWidget *createPromptList(GtkWidget *scrolled);
// The binding table of a settings page (0..4), or NULL.
const struct PageKeyBinding *xrunspecPageTable(int page);

void reuseToWidgetVal(char *value, CfgFile **file);
void reuseFromWidgetVal(char *value, CfgFile **file);
void sshAuthOnlyFromWidgetVal(char *value, CfgFile **file);
void screenSizeToWidgetVal(char *value, CfgFile **file);
void screenSizeFromWidgetVal(char *value, CfgFile **file);
