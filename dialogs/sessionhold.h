// While a session is shown, every top-level window of the GUI passes here when it is shown:
// an override-redirect full screen steps back until the last one is gone, and the main window
// shown again (after a minimise) goes above the session. GTK main thread.
#pragma once

#include <gtk/gtk.h>

void HOLDstart(GtkWidget *mainWindow);
void HOLDstop(void);
// The number of windows holding the session back.
int HOLDcount(void);
