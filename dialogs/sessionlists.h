// The session lists' rows, shared with the benchmark and the tests.
#pragma once

#include <gtk/gtk.h>

#include "foundation/plist.h"

enum {
    SUSP_COL_ICON = 0,
    SUSP_COL_DISPLAY,
    SUSP_COL_XDESKSET,
    SUSP_COL_TIME,
    SUSP_COL_FROM,
    SUSP_COL_DESCRIPTION,
    SUSP_COL_STATE,  // hidden: 1 resumable, 0 not
    // hidden: the "Display ID", the Xdeskset and the description as the server gave them,
    // for the requests that follow
    SUSP_COL_EXACT_DISPLAY,
    SUSP_COL_EXACT_XDESKSET,
    SUSP_COL_EXACT_DESCRIPTION,
    SUSP_COLUMNS
};

// The store of the suspended list (icon, five texts, the state, the three exact texts).
GtkListStore *SESSLISTnewSuspendedStore(void);
// Adds one row per SuspendedProxy of the list, in list order; icons from the widget's
// "iconResume" and "iconUnresumable" data. cmHost names an empty node.
void SESSLISTfillSuspended(GtkWidget *iconOwner, GtkListStore *store, PLIST list, const char *cmHost);
// Attaches the lists' icons by name to the widget.
void SESSLISTinitIcons(GtkWidget *widget);
