// The GUI thread's waits on the network (foundation/net.h's wait procedure). While a request
// of the GUI thread waits, the windows repaint, and only the windows marked as answering (the
// startup monitor, the reconnect notice, a download's progress, the wait box) take input; no
// timer, idle or other handler runs inside the wait, and every other event is held and handed
// back, in order, once the main loop runs again, so that an action waits its turn. A wait of
// more than a second with no answering window shown opens a wait box whose Cancel ends
// it (as does closing an answering window): the request then fails and its connection ends.
// GTK main thread only.
#pragma once

#include <gtk/gtk.h>

void GTKnetWaitInstall(void);  // on the GUI thread
// Events of the window go on during a wait; when cancels is set, its destruction during a
// wait cancels that wait.
void GTKnetWaitAnswers(GtkWidget *window, int cancels);
// Ends the current action's waits (the running one and those after it until the main loop runs
// again) with -1.
void GTKnetWaitCancel(void);
