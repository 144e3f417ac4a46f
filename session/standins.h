// What the windows and editors that are not built yet say when a mode needs them.
#pragma once

// "tvmxc: <what> is not available in this build." on standard error; every window and
// editor stand-in that a mode needs says it through here.
void notBuilt(const char *what);
// How many times a stand-in said so in this process: a run that reached one has failed.
int notBuiltCount(void);

typedef struct _GtkWidget GtkWidget;

// Stand-ins of the windows not built yet (weak, so that tests may replace them).
// The Xdeskset and Xrunspec file managers: the modeless manager window, or NULL.
GtkWidget *RunXdesksetManager(GtkWidget *parent, char **name, int *global, int canEdit);
GtkWidget *RunXrunspecManager(GtkWidget *parent, char **name, int *global, int canEdit, int session);
