// Page binding engine: constant tables bind INI keys of a page's CfgFile to the page's
// widgets, found by name on the page widget. One value buffer serves every record.
// GTK main thread only; not re-entrant (a converter never populates or updates).
#pragma once

#include <gtk/gtk.h>

#include "src/config.h"

enum BindingWidgetType {
    BIND_TOGGLE = 0,
    BIND_ENTRY = 1,
    BIND_TEXTVIEW = 2,
    BIND_OPTION_INDEX = 3,
    BIND_RADIO_GROUP = 4,
    BIND_FILE_MENU = 5,
    BIND_SLIDER = 6,
};

enum { BIND_VALUE_SIZE = CFG_VALUE_SIZE, BIND_MAX_NAMES = 8 };

typedef void (*BindingConverter)(char *value, CfgFile **file);

struct PageKeyBinding {
    const char *section;
    const char *key;
    const char *defaultValue;
    const char *widgetNames[BIND_MAX_NAMES];  // ended by NULL unless all are used; a radio group uses all, in order
    int widgetType;
    BindingConverter toWidget;
    BindingConverter fromWidget;
};

void populatePageFromSettings(CfgFile **file, const PageKeyBinding *table, GtkWidget *page);
void updateSettingsFromPage(CfgFile **file, const PageKeyBinding *table, GtkWidget *page);

void keyToWidgetVal(char *value, const char *const *list, int fallback);
void keyFromWidgetVal(char *value, const char *const *list, int fallback);

void getSectionKey(CfgFile **file, const char *section, const char *key, const char *def, char *dest);
int getIntSectionKey(CfgFile **file, const char *section, const char *key, int def);
int keyIsIntValue(CfgFile **file, const char *section, const char *key, int def, int wanted);
int keyIsValue(CfgFile **file, const char *section, const char *key, const char *def, const char *wanted);

void passwordToWidgetVal(char *value, CfgFile **file);
void passwordFromWidgetVal(char *value, CfgFile **file);

// The named widget of the page (registered on the page widget), or NULL.
GtkWidget *bindWidget(GtkWidget *page, const char *name);
// Copies at most maxBytes bytes of src into dest (maxBytes + 1 bytes), cut at the last
// whole UTF-8 character; invalid input is cut at its last byte that fits.
void bindCopyBounded(char *dest, const char *src, size_t maxBytes);
// 1 while populatePageFromSettings runs (file menus then do not count as user choices).
int bindPopulating(void);
// A file menu whose items are fixed: its selection is always what an update writes.
void bindFileMenuFollowsSelection(GtkWidget *fileMenu);
