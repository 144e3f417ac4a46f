// The GUI's start: installs its tables of the calls that the display core, the engine and
// session control make into it. The program's entry calls it before the first run. And the
// GUI's small windows: certificate questions, the authentication prompt, the file-name
// dialog and the about box.
#pragma once

#include <stdint.h>

typedef struct _GtkWidget GtkWidget;
struct VxwCert;

struct EngineSignal;
struct TvmConnection;

// The main window's X id and its parent's, set when it is shown and cleared when it is
// destroyed; 0 while none exists. The engine thread reads xidMainWnd through getMainWndXID.
extern uint32_t xidMainWnd;
extern uint32_t xidMainWndParent;
uint32_t getMainWndXID(void);

void guiInstall(void);

// Certificate accept dialog: 1 when the user accepted (0 also while one is open).
int RunCertificateAcceptDlg(VxwCert *cert, const char *peer);
// Certificate viewer, modal; nothing while one is open.
void RunCertificateViewDlg(GtkWidget *parent, VxwCert *cert, const char *peer);
GtkWidget *create_CertificateAcceptDlg(VxwCert *cert);
GtkWidget *create_CertificateViewDlg(void);

// Authentication prompt: 1 OK (*answer a new text), 2 Cancel (last error emptied), else the
// window was closed.
int RunAuthPromptDlg(GtkWidget *parent, const char *prompt, int secret, char **answer);

// File-name dialog: 4 accepted (*name replaced), 2 Cancel, -4 closed, 0 while one is open.
int RunFileName(GtkWidget *parent, char **name, const char *extension);
// About box, returns at once; position is a GtkWindowPosition.
void RunAboutDlg(GtkWidget *parent, int position);
// The product page the about box's logo opens.
extern const char *const kProductPageUrl;

// ---- main window and engine monitor ----

// Runs the session's main window until it is gone: 3 after a normal end, 6 when the engine
// stopped because the negotiation was refused or failed, 0 otherwise.
int RunMain(TvmConnection *record);
// The main window while its loop runs, else NULL.
GtkWidget *GUIgetMainWindow(void);
void initialUpdate(void);
GtkWidget *warnConnectionToPMLost(void);
void tvm_close_session(void);
// The 100 ms timer callback that drains the engine's signals; 1 keeps the timer.
int engine_monitor(void);
// For tests: the running main window's pending kind (0 without a window) and dialog.
int GUImainPendingKind(GtkWidget **dialog);

// ---- text window, startup monitor, auto-reconnect notice ----

// 0 when it cannot open; else 2 closed, 4 saved, 5 saved under a new name (*name replaced).
int RunFileEditor(GtkWidget *parent, char **name, int editable, int global);
// The same for a file named by its identity: *name its own name (never split at "@"), group
// NULL for none.
int RunFileEditorOf(GtkWidget *parent, char **name, const char *group, int editable, int global);
int RunLocalFileEditor(GtkWidget *parent, const char *path);
void SetStartupMonitor(GtkWidget *parent, int on);
int StartupMonitorIsOn(void);
// A progress line for the startup monitor; NULL closes it.
void StartupMonitor_add_string(const char *text);

void AutoReconnectDlgCreate(void);
int AutoReconnectDlgClosed(void);
int AutoReconnectDlgYield(int seconds);
void AutoReconnectDlgSetButtonClose(const char *text);
void AutoReconnectDlgWaitClose(void);
void AutoReconnectDlgDestory(void);

// ---- session prompts ----

void RunStartupPrompt(GtkWidget *mainWindow, const EngineSignal *prompt);
// Engine thread: answers a prompt that asks only for environment variables, without a window.
int SendStartupPromptWithEnvOnly(const EngineSignal *prompt);
void RunPromptReplyDlg(GtkWidget *parent, const char *heading, const char *hostPrompt, const char *command);
GtkWidget *RunPromptDlg(GtkWidget *parent, const char *title, const char *prompt);
// host as a line of the recent-hosts file path unless a line holds it: 1 when the file has it,
// 0 when it could not be opened or written whole (a failed line is cut back and told on stderr).
int recentHostsAdd(const char *path, const char *host);

// ---- session lists and suspend description ----

// 0 Resume (*session, *xdeskset new texts), 1 New, 3 closed, -1 nothing to show or failure.
int RunSuspendedSessionsDlg(GtkWidget *parent, char **session, char **xdeskset);
// 0 Select (*session a new text), 1 New, 3 closed, -1 failure.
int RunActiveSessionsDlg(GtkWidget *parent, char **session);
// 0 Join (*session a new text), 3 closed, -1 nothing to show or failure.
int RunSharableSessionsDlg(GtkWidget *parent, char **session);
GtkWidget *AskSuspendDescription(GtkWidget *parent, int ask);
void SetSuspendDescription(const char *text);
const char *GetSuspendDescription(void);

// ---- connection window ----

typedef struct _GList GList;
// Runs the connection window until it closes: 1 when a session was launched, resumed or
// joined, else 0. A window closed for a language change opens again on the same record.
int RunConnectionDlg(TvmConnection *record, int flag);
// Appends the record's full server name to *list (a new text); the new head, or NULL when
// the record has no server or port.
GList *addHostToHostCombo(const TvmConnection *record, GList **list);
// The window decoration measured when the connection window last closed (10 and 20 before).
void GuiGetWinDecorationSize(int *width, int *height);
