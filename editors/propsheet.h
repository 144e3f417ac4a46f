// The property sheet "PropertyDlg": one notebook window shared by the Xdeskset sheet and the
// Xrunspec settings sheet, its page slots and the helpers every page uses. Only one sheet
// exists at a time. GTK main thread only.
#pragma once

#include <gtk/gtk.h>

#include "foundation/plist.h"
#include "src/config.h"

struct PageKeyBinding;
struct UserFile;

enum { PROP_SLOTS = 14, PROP_XDESKSET_PAGES = 13 };

struct PropertyDlgState;

struct PropertyPageSlot {
    int (*update)(PropertyDlgState *state);
    void (*populate)(PropertyDlgState *state);
    int changed;
    CfgFile *file;
};

struct PropertyDlgState {
    GtkWidget *parent;
    char *fileName;
    int global;
    int canEdit;
    int mode;
    int result;
    const char *titlePrefix;
    int dirty;
    int currentPage;
    CfgFile *wholeFile;
    int fileType;
    PropertyPageSlot slots[PROP_SLOTS];
    GtkWidget *window;
    GtkWidget *shareListEditor;
    char *shareListFile;
    int startMethod;
    char *group;
    GtkWidget *pages[PROP_SLOTS];  // the page widget of each notebook page
    GMainLoop *loop;               // the nested loop of a parentless sheet
    int saveFailed;                // the last apply met a refused save
    int loadingAlone;              // a parentless sheet loads its first page (no loop of its own yet)
    int opening;                   // the first page loads, inside no handler of the sheet's own
    int failurePending;            // a failed fetch is told (and the sheet closed) once idle
    char *ownName;                 // the file's own name (fileName is as shown, with "@group")
    CfgFile *editorFile;           // the Xrunspec editor's file; wholeFile is the sheet's copy of it
};

// The one state record (its window is NULL while no sheet is open).
PropertyDlgState *propertySheetState(void);

// fileName is a text "name" or "name@group" (a group's file) of the user's settings.
GtkWidget *RunXdeskset(GtkWidget *parent, const char *fileName, int global, int canEdit, int mode);
// The same for a file named by its identity: its own name (never split) and group (NULL: none).
GtkWidget *RunXdesksetOf(GtkWidget *parent, const char *name, const char *group, int global, int canEdit, int mode);
GtkWidget *RunXrunspecSettings(GtkWidget *parent, const char *name, const char *group, int global, int canEdit,
                               int startMethod, CfgFile *wholeFile);
// The identity of the sheet's file for the section requests (free with ufFree).
struct UserFile *propertySheetFile(const PropertyDlgState *state);

void on_property_changed(GtkWidget *widget, gpointer pageIndex);
void showPropertyPageItem(PropertyDlgState *state, GtkWidget *page, int pageIndex, const char *widgetName);
void setPopupMenuItem(const char *image, const char *label, GtkWidget *notebook, GtkWidget *page);
void populateCombo(GtkWidget *optionMenu, PLIST files);
void selectFileRow(GtkWidget *optionMenu, const char *text);
char *getSelectedFile(GtkWidget *optionMenu, char **text);
// Applies all pages (validate, then save every changed section): 1 when every page was
// valid and every save went through.
int propertySheetApply(PropertyDlgState *state);

// The Xdeskset pages, in notebook order; each builds its page, appends it to the notebook
// and fills its slot.
typedef GtkWidget *(*PageBuilder)(GtkWidget *notebook, PropertyDlgState *state);
extern const PageBuilder kXdesksetPages[];
extern const int kXdesksetPageCount;
// Section of each slot; help topic of each Xdeskset page.
extern const char *const kXdesksetSections[PROP_SLOTS];
// The binding table of an Xdeskset slot, or NULL (slots without a page).
const PageKeyBinding *xdesksetPageTable(int slot);
