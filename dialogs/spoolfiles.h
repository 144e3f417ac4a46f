// The server files (print jobs) and proxy files dialog "SpoolFilesDlg": list, open, save,
// print and delete, one download at a time with an optional progress dialog; and the
// automatic printing when the engine reports print jobs. GTK main thread only.
#pragma once

#include <stdint.h>

typedef struct _GtkWidget GtkWidget;
struct TransferredFile;

// States of the one dialog and transfer.
enum {
    SPOOLDLG_NONE = 0,
    SPOOLDLG_IDLE = 1,
    SPOOLDLG_CHOOSING = 2,
    SPOOLDLG_SAVING = 3,
    SPOOLDLG_OPENING = 4,
    SPOOLDLG_PRINTING = 5,
};

// Transfer formats of the radio group (the download's line-end mode).
enum { SPOOL_FORMAT_BINARY = 0, SPOOL_FORMAT_ASCII = 1, SPOOL_FORMAT_AUTO = 2 };

// Modal dialog on the session's print jobs / proxy temporary files; none while a dialog or
// a transfer exists or when the first listing fails. Emits "notify_dlg_destroyed"
// (dialog, 0) on the parent when it goes.
GtkWidget *RunServerFilesDialog(GtkWidget *parent);
GtkWidget *RunProxyFilesDialog(GtkWidget *parent);
// The main window's handler of the print-jobs-ready signal ("PromptWhenDone" 0, 1, 2).
void notify_server_files_available(GtkWidget *mainWindow);

// Gives the download layer this session's connection manager, timers and boxes; every
// download started here (the dialog's, the proxy log's) runs after it.
void SPOOLDLGinstallHost(void);

// The current state and the open dialog (none: NULL).
int SPOOLDLGgetState(void);
GtkWidget *SPOOLDLGgetDialog(void);

// The print command's argument vector: the words before the first "%files%", the paths,
// the words after it (no "%files%": the words, then the paths). NULL-terminated, each
// element and the array freed with SPOOLDLGfreeArgv; NULL when there is no word at all.
char **SPOOLDLGbuildPrintArgv(const char *command, const char *const *paths, int count);
void SPOOLDLGfreeArgv(char **argv);
// Tells the user on parent which files of a download have no local copy because it could
// not be made; the number of such files.
int SPOOLDLGwarnNotWritten(GtkWidget *parent, const TransferredFile *files, int count);
// 1 when path names an entry directly inside dir (not dir itself, no "..").
int SPOOLDLGisDirectlyInside(const char *path, const char *dir);
// The progress texts for received of total bytes: "%u of %u bytes" and the percentage.
int SPOOLDLGpercent(uint64_t received, uint64_t total);
