// The GUI's start: installs its tables of the calls that the display core, the engine and
// session control make into it. The program's entry calls it before the first run. And the
// GUI's small windows: certificate questions, the authentication prompt, the file-name
// dialog and the about box.
#pragma once

#include <stdint.h>

typedef struct _GtkWidget GtkWidget;
struct VxwCert;

// Set by the main window when it is shown; 0 while none exists.
extern uint32_t xidMainWnd;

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

// Text viewer on a local file; waits until it closes: 0 when it cannot open, 4 when the
// user saved the file.
int RunLocalFileEditor(GtkWidget *parent, const char *path);
