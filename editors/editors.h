// The editors' start: installs their table of the calls that session control makes into
// them. The program's entry calls it before the first run.
#pragma once

typedef struct _GtkWidget GtkWidget;

void editorsInstall(void);

// Share-list editor: the window, or NULL (also while one is open). *name is the list's own
// name on the server (never split at "@"); Save As replaces it.
GtkWidget *RunShareListEditor(GtkWidget *parent, char **name, int global, int mode);
