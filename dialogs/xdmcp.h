// The XDMCP chooser "xdmcpChooserDlg" (the hosts that answered the session's query) and the
// XDMCP query dialog "XDMCPQueryDlg" (the host to query, with a history). Every choice goes
// to the proxy as REQ_XDMCP. GTK main thread only.
#pragma once

typedef struct _GtkWidget GtkWidget;

// The main window's handler of one reported host: creates the chooser when there is none
// and adds the host text ("name  (address)  (status)") as a row. Returns the chooser.
GtkWidget *show_xdmcp_hostlist(GtkWidget *mainWindow, const char *host);
GtkWidget *getXdmcpDlg(void);
// Closes the chooser when there is one and clears its state.
void destroy_xdmcp_hostlist(void);
// The query dialog (the open one when there is one); host: the text to offer, or NULL.
GtkWidget *RunXDMCPQueryDlg(GtkWidget *parent, int indirect, const char *host);

// A host row text split into its three cells (new texts, freed with g_free).
void XDMCPsplitHostText(const char *text, char **name, char **address, char **status);

