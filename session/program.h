// The program's run: the restart loop, one complete client run (tvmxc_main), the
// "-encrypt" tool mode, the toolkit start, the stand-alone editor modes, the count of the
// user's running clients, and the display name and GUI-thread timers the engine uses.
#pragma once

#include "session/connection.h"

#include <gtk/gtk.h>

extern const char *const szTvMFileVersion;
extern const char *const szTvMBuildDate;
enum { TVM_REVISION = 50477 };

// The process-wide connection record of the current run.
extern TvmConnection tvmConnection;

// What main does: one run with the real command line, then further runs with the rebuilt
// line while the auto-reconnect state asks for them; the status of the last run.
int tvmxc_run(int argc, char **argv);
int tvmxc_main(int argc, char **argv);
void rebuild_argv(void);
// The 13 words of the last rebuild (NULL before the first); for tests.
char **tvmxc_rebuiltArgv(void);

char *args2str(int argc, char **argv);
char *timearg(int minutes);
// The tool mode's text for the words after the first (ciphered and substituted), new text.
char *tvmxc_encryptTool(int argc, char **argv);

int UIinit(int *argc, char ***argv);
const char *gtkDisplayName(void);
const char *TVMCgetDisplay(void);

typedef int (*TvmTimeoutFn)(void *data);
// Timers of the GUI thread's main loop; both calls may come from the engine thread. A removal
// from there takes effect on the GUI thread before the loop runs any other timer.
unsigned int tvmTimeoutAdd(unsigned int intervalMs, TvmTimeoutFn callback, void *data);
void tvmTimeoutRemove(unsigned int id);

int RunXdesksetStandalone(TvmConnection *record);
int RunXrunspecStandalone(TvmConnection *record);
int checkForAnotherInstance(GtkWidget *parent, int ask);

// A message box of the given kind, or standard error while no display is open.
void TVMCshowMessage(int kind, const char *text);

// The deployment settings file of the installation (password cipher keys); new text.
char *TVMCdeploymentFile(const char *installDir);
// Why the password cipher method cannot run: its key, the section and the deployment file of
// the installation named (untranslated); new text.
char *TVMCcipherKeyMissingText(const char *installDir, int method);
// Tells the user that a password was not stored because the cipher key is missing.
void TVMCwarnPasswordNotStored(void);
// Tells the user that a file could not be saved ("Could not save file: " and the path).
void TVMCwarnFileNotSaved(const char *path);
