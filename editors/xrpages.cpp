// The Xrunspec settings pages Startup, Secure Shell, Network, OpenGL and Windows RDP as
// constant data: per page its widgets, its binding table, its checks and its sensitivity.
// Every page reads and writes the editor's one CfgFile (section "Xrunspec").
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "editors/binding.h"
#include "editors/xrunspec.h"
#include "foundation/strutil.h"
#include "session/messages.h"
#include "src/lxpmxclientprotocol.h"
#include "utils/gtkutils.h"
#include "utils/msgbox.h"

namespace {

// buildPage switches on these to decide which widget to create. The -1 that ends a row list lies
// outside the enum, so a kind added here must stay at 0 or above.
enum Kind { K_FRAME, K_HBOX, K_VBOX, K_TABLE, K_LABEL, K_CHECK, K_RADIO, K_BUTTON, K_ENTRY, K_TEXT, K_OPTION, K_SIZES, K_LIST };
// What a widget's signal does.
enum Sig { S_NONE, S_REPORT, S_NETSENS, S_GLSENS, S_RDPSENS, S_ADD, S_EDIT, S_DELETE };

// One widget of a page. Order matters: buildPage looks the parent and the radio leader up by name
// while it walks the rows, so both must stand above the rows that name them. A label's mnemonic
// target may come later, because those are linked in a second pass.
struct WidgetRow {
    int kind;
    const char *name;
    const char *label;   // text, frame title, or option items "name=label|..."
    const char *parent;  // box, frame box or table of the page; NULL for the page's column
    const char *extra;   // frame: its box; label: mnemonic target; radio: group leader;
                         // table: "rows cols"; text view: where a Tab goes
    int sig;
    // For an option menu this is the requested width in pixels, and 0 leaves the natural width. An
    // entry of 6 or less is also drawn narrow and does not expand.
    int width;           // entry: most characters
};

// A number field and the limits updatePage checks before it stores anything from the page. A NULL
// widget ends a list.
struct FieldCheck {
    const char *widget;
    int lo, hi;
};

// Greys or enables a page's widgets from the sheet state and from the ticks currently on the page.
// It therefore has to run after the values are loaded, and again when a tick it reads changes.
typedef void (*SensRule)(PropertyDlgState *st, GtkWidget *page);

// Everything createSlot and updatePage need for one page. A new page mostly means new constant
// data here plus a sensitivity rule, not new building code.
struct PageDesc {
    // Must equal the row's position in kPages: creation and saving pick the descriptor by
    // position, while buildPage files the finished page in st->pages under this number.
    int index;
    const char *tab;
    const char *tabBox;    // box around the tab label, or NULL
    const char *tabName;
    int alignment;         // top widget: 1 alignment, 0 vertical box
    const WidgetRow *rows;
    const PageKeyBinding *table;
    const FieldCheck *checks;
    SensRule sens;
};

const char kSection[] = "Xrunspec";
// The binding fields are section, key, default, NULL-terminated widget names, kind, and the two
// converters (file to widget, widget to file). These shorthands cover one widget without a
// converter; rows that need more are written out in full.
#define T(key, def, w) {kSection, key, def, {w, NULL}, BIND_TOGGLE, NULL, NULL}
#define E(key, def, w) {kSection, key, def, {w, NULL}, BIND_ENTRY, NULL, NULL}
#define O(key, def, w) {kSection, key, def, {w, NULL}, BIND_OPTION_INDEX, NULL, NULL}
#define END {NULL, NULL, NULL, {NULL}, 0, NULL, NULL}
// buildPage stops at the first negative kind, so a row list without this end mark would run past
// its array.
#define ROWS_END {-1, NULL, NULL, NULL, NULL, 0, 0}

// The order must match the items of cmbColors: position 2 holds "16", and the third menu item is
// the 16 bit one. Reordering one without the other would store the wrong depth.
const char *const kColours[] = {"0", "24", "16", "15", "8", NULL};
void colourTo(char *v, CfgFile **) { keyToWidgetVal(v, kColours, 0); }
void colourFrom(char *v, CfgFile **) { keyFromWidgetVal(v, kColours, 0); }

// N_ marks the text for translation and MSGtr translates it where it is used. The size menu and
// both screen size converters must go through the same translation, since the way back to the file
// is a string comparison.
const char kAutoSelect[] = N_("Auto Select");

// ---- Startup (0) ----
const PageKeyBinding kStartupTable[] = {
    {kSection, "ReuseProxy", "auto", {"cmbReuse", NULL}, BIND_OPTION_INDEX, reuseToWidgetVal, reuseFromWidgetVal},
    T("Strip Windows UID Domain", "0", "chkExcludeWD"),
    T("Run Command In Shell", "1", "chkRunInShell"),
    O("Local Prompt UID", "0", "optLPUserID"),
    O("Local Prompt Password", "0", "optLPPassword"),
    O("Local Prompt Host", "0", "optLPHost"),
    O("Local Prompt Command", "0", "optLPCommand"),
    E("UserId Prompt", "login:|Username:", "edtRPUserID"),
    E("Password Prompt", "password:", "edtRPPassword"),
    E("Shell Prompt", "$|%|>|#|}", "edtRPShell"),
    END,
};
// Children of a table fill its cells from left to right in row order, so moving a row here moves
// it on screen. tblLocalPrompts has 4 columns: the host and command pairs take the first line,
// user ID and password the second.
const WidgetRow kStartupRows[] = {
    {K_FRAME, "frmGeneral", N_("General"), NULL, "vbxGeneral", S_NONE, 0},
    {K_HBOX, "hbxGeneral", NULL, "vbxGeneral", NULL, S_NONE, 0},
    {K_HBOX, "hbxReuse", NULL, "hbxGeneral", NULL, S_NONE, 0},
    {K_LABEL, "lblReuse", N_("Re_use Sessions:"), "hbxReuse", "cmbReuse", S_NONE, 0},
    {K_OPTION, "cmbReuse", N_ITEMS("itmAuto=Auto|itmAskUser=Ask User|itmNever=Never"), "hbxReuse", "mnuReuse", S_REPORT, 99},
    {K_VBOX, "vbxReuse", NULL, "hbxGeneral", NULL, S_NONE, 0},
    {K_CHECK, "chkExcludeWD", N_("E_xclude Windows Domain Name"), "vbxReuse", NULL, S_REPORT, 0},
    {K_CHECK, "chkRunInShell", N_("Run Co_mmand In Shell"), "vbxReuse", NULL, S_REPORT, 0},
    {K_FRAME, "frmLocalPrompts", N_("Local Prompts"), NULL, "vbxLocalPrompts", S_NONE, 0},
    {K_TABLE, "tblLocalPrompts", NULL, "vbxLocalPrompts", "2 4", S_NONE, 0},
    {K_LABEL, "lblLPHost", N_("_Host:"), "tblLocalPrompts", "optLPHost", S_NONE, 0},
    {K_OPTION, "optLPHost", N_ITEMS("itmLPHHide=Hide|itmLPHostShowOnly=Show Only|itmLPHAskUser=Ask User"), "tblLocalPrompts",
     "mnuLPHost", S_REPORT, 99},
    {K_LABEL, "lblLPCommand", N_("Comma_nd:"), "tblLocalPrompts", "optLPCommand", S_NONE, 0},
    {K_OPTION, "optLPCommand", N_ITEMS("itmLPCHide=Hide|itmLPCShowOnly=Show Only|itmLPCAskUser=Ask User"), "tblLocalPrompts",
     "mnuLPCommand", S_REPORT, 99},
    {K_LABEL, "lblLPUserID", N_("User _ID:"), "tblLocalPrompts", "optLPUserID", S_NONE, 0},
    {K_OPTION, "optLPUserID", N_ITEMS("itmLPUHide=Hide|itmLPUShowOnly=Show Only|itmLPUAskUser=Ask User"), "tblLocalPrompts",
     "mnuLPUserID", S_REPORT, 99},
    {K_LABEL, "lblLPPassword", N_("Pass_word:"), "tblLocalPrompts", "optLPPassword", S_NONE, 0},
    {K_OPTION, "optLPPassword", N_ITEMS("itmLPPHide=Hide|itmLPPShowOnly=Show Only|itmLPPAskUser=Ask User"), "tblLocalPrompts",
     "mnuLPPassword", S_REPORT, 99},
    {K_FRAME, "frmRemotePrompts", N_("Remote Prompts"), NULL, "vbxRemotePrompts", S_NONE, 0},
    {K_HBOX, "hbxCredentials", NULL, "vbxRemotePrompts", NULL, S_NONE, 0},
    {K_LABEL, "lblRPUserID", N_("User I_D:"), "hbxCredentials", "edtRPUserID", S_NONE, 0},
    {K_ENTRY, "edtRPUserID", NULL, "hbxCredentials", NULL, S_REPORT, 255},
    {K_LABEL, "lblRPPassword", N_("Passwo_rd:"), "hbxCredentials", "edtRPPassword", S_NONE, 0},
    {K_ENTRY, "edtRPPassword", NULL, "hbxCredentials", NULL, S_REPORT, 255},
    {K_HBOX, "hbxShell", NULL, "vbxRemotePrompts", NULL, S_NONE, 0},
    {K_LABEL, "lblRPShell", N_("_Shell: "), "hbxShell", "edtRPShell", S_NONE, 0},
    {K_ENTRY, "edtRPShell", NULL, "hbxShell", NULL, S_REPORT, 255},
    {K_FRAME, "frmOptional", N_("O_ptional"), "vbxRemotePrompts", "vbxOptional", S_NONE, 0},
    {K_LIST, "lstPrompt", NULL, "vbxOptional", "scrPrompt", S_NONE, 0},
    {K_HBOX, "hbxButton", NULL, "vbxOptional", NULL, S_NONE, 0},
    {K_BUTTON, "btnAdd", N_("_Add"), "hbxButton", NULL, S_ADD, 0},
    {K_BUTTON, "btnEdit", N_("_Edit"), "hbxButton", NULL, S_EDIT, 0},
    {K_BUTTON, "btnDelete", N_("Dele_te"), "hbxButton", NULL, S_DELETE, 0},
    ROWS_END,
};

// ---- Secure Shell (1) ----
const PageKeyBinding kSecureShellTable[] = {
    {kSection, "SSH Use For Auth Only", "0", {"chkSSAuthOnly", NULL}, BIND_TOGGLE, NULL, sshAuthOnlyFromWidgetVal},
    E("Extra SSH Options", "", "edtSSOptions"),
    END,
};
const WidgetRow kSecureShellRows[] = {
    {K_FRAME, "frmSecureShell", N_("Secure Shell"), NULL, "vbxSecureShell", S_NONE, 0},
    {K_CHECK, "chkSSAuthOnly", N_("Use For _Authentication Only"), "vbxSecureShell", NULL, S_REPORT, 0},
    {K_HBOX, "hbxOptions", NULL, "vbxSecureShell", NULL, S_NONE, 0},
    {K_LABEL, "lblSSOptions", N_("Option_s:"), "hbxOptions", "edtSSOptions", S_NONE, 0},
    {K_ENTRY, "edtSSOptions", NULL, "hbxOptions", NULL, S_REPORT, 255},
    ROWS_END,
};

// ---- Network (2) ----
const PageKeyBinding kNetworkTable[] = {
    E("Connect Timeout (sec)", "60", "edtConnect"), E("Close Timeout", "10", "edtClose"),
    E("Response Timeout", "4", "edtResponse"),       E("Prompt Timeout", "2", "edtPrompt"),
    T("Create Log", "1", "chkEnableLog"),            T("Debug Log", "0", "chkLogExtended"),
    T("Log Reply", "0", "chkShowHostReply"),         END,
};
// These limits are applied when the settings are saved, not while typing. The connect timeout has
// a floor of 30; the other three accept values down to -1.
const FieldCheck kNetworkChecks[] = {
    {"edtConnect", 30, 600}, {"edtClose", -1, 999}, {"edtResponse", -1, 999}, {"edtPrompt", -1, 999}, {NULL, 0, 0},
};
// Both timeout tables have three columns, so label, entry and "sec." must stay together as a
// triple; dropping one would shift the cells after it. The "hbx" prefix of hbxTimeouts makes
// buildPage put the two tables side by side.
const WidgetRow kNetworkRows[] = {
    {K_VBOX, "vbxNetwork", NULL, NULL, NULL, S_NONE, 0},
    {K_FRAME, "frmTimeouts", N_("Timeouts"), "vbxNetwork", "hbxTimeouts", S_NONE, 0},
    {K_TABLE, "tblLeft", NULL, "hbxTimeouts", "2 3", S_NONE, 0},
    {K_LABEL, "lblConnect", N_("Connec_t:"), "tblLeft", "edtConnect", S_NONE, 0},
    {K_ENTRY, "edtConnect", NULL, "tblLeft", NULL, S_REPORT, 6},
    {K_LABEL, "lblConnectSec", N_("sec."), "tblLeft", NULL, S_NONE, 0},
    {K_LABEL, "lblClose", N_("Clo_se:"), "tblLeft", "edtClose", S_NONE, 0},
    {K_ENTRY, "edtClose", NULL, "tblLeft", NULL, S_REPORT, 6},
    {K_LABEL, "lblCloseSec", N_("sec."), "tblLeft", NULL, S_NONE, 0},
    {K_TABLE, "tblRight", NULL, "hbxTimeouts", "2 3", S_NONE, 0},
    {K_LABEL, "lblResponse", N_("_Response:"), "tblRight", "edtResponse", S_NONE, 0},
    {K_ENTRY, "edtResponse", NULL, "tblRight", NULL, S_REPORT, 6},
    {K_LABEL, "lblResponseSec", N_("sec."), "tblRight", NULL, S_NONE, 0},
    {K_LABEL, "lblPrompt", N_("_Prompt:"), "tblRight", "edtPrompt", S_NONE, 0},
    {K_ENTRY, "edtPrompt", NULL, "tblRight", NULL, S_REPORT, 6},
    {K_LABEL, "lblPromptSec", N_("sec."), "tblRight", NULL, S_NONE, 0},
    {K_FRAME, "frmTroubleshoooting", N_("Troubleshooting"), "vbxNetwork", "vbxTroubleshooting", S_NONE, 0},
    {K_TABLE, "tblTroubleshooting", NULL, "vbxTroubleshooting", "2 2", S_NONE, 0},
    {K_CHECK, "chkEnableLog", N_("_Enable Log"), "tblTroubleshooting", NULL, S_NETSENS, 0},
    {K_CHECK, "chkLogExtended", N_("Log Extended Informatio_n"), "tblTroubleshooting", NULL, S_REPORT, 0},
    {K_CHECK, "chkShowHostReply", N_("Show _Host Reply"), "tblTroubleshooting", NULL, S_REPORT, 0},
    ROWS_END,
};

// ---- OpenGL (3) ----
const PageKeyBinding kOpenGLTable[] = {
    T("Use OpenGL Direct SSR", "0", "chkRendering"),
    E("OpenGL Direct SSR Options", "", "edtOptions"),
    END,
};
// lblOptions is also a name on the RDP page. That works because widgets are registered on and
// looked up from their own page, so names have to be unique within one page.
const WidgetRow kOpenGLRows[] = {
    {K_FRAME, "frmServerHostApp", N_("Server Host Application"), NULL, "vbxServerHostApp", S_NONE, 0},
    {K_CHECK, "chkRendering", N_("Use _Direct Server-Side Rendering"), "vbxServerHostApp", NULL, S_GLSENS, 0},
    {K_HBOX, "hbxOptions", NULL, "vbxServerHostApp", NULL, S_NONE, 0},
    {K_LABEL, "lblOptions", N_("O_ptions:"), "hbxOptions", "edtOptions", S_NONE, 0},
    {K_ENTRY, "edtOptions", NULL, "hbxOptions", NULL, S_REPORT, 255},
    ROWS_END,
};

// ---- Windows RDP (4) ----
const PageKeyBinding kRDPTable[] = {
    {kSection, "Launch Remote Application", "0", {"rdbDesktop", "rdbApp", NULL}, BIND_RADIO_GROUP, NULL, NULL},
    {kSection, "Remote Application", "", {"txtApp", NULL}, BIND_TEXTVIEW, NULL, NULL},
    {kSection, "Remote Screen Size", "", {"cmbSize", NULL}, BIND_FILE_MENU, screenSizeToWidgetVal,
     screenSizeFromWidgetVal},
    {kSection, "Remote Screen Color", "0", {"cmbColors", NULL}, BIND_OPTION_INDEX, colourTo, colourFrom},
    {kSection, "RDP Options", "", {"txtOptions", NULL}, BIND_TEXTVIEW, NULL, NULL},
    END,
};
// rdbDesktop stands before rdbApp because the second radio joins the group of the first. For the
// two text views the extra column names the widget that gets the focus when a Tab is typed: txtApp
// leads to cmbSize, txtOptions to the sheet's OK button.
const WidgetRow kRDPRows[] = {
    {K_VBOX, "vbxRDP", NULL, NULL, NULL, S_NONE, 0},
    {K_FRAME, "frmLaunch", N_("Launch"), "vbxRDP", "vbxLaunch", S_NONE, 0},
    {K_RADIO, "rdbDesktop", N_("R_emote Desktop"), "vbxLaunch", NULL, S_RDPSENS, 0},
    {K_RADIO, "rdbApp", N_("Re_mote Application"), "vbxLaunch", "rdbDesktop", S_RDPSENS, 0},
    {K_TEXT, "txtApp", NULL, "vbxLaunch", "cmbSize", S_NONE, 0},
    {K_CHECK, "chkSeamless", N_("_SeamlessRDP Mode"), "vbxLaunch", NULL, S_NONE, 0},
    {K_FRAME, "frmScreen", N_("Remote Screen Properties"), "vbxRDP", "vbxScreen", S_NONE, 0},
    {K_TABLE, "tblScreen", NULL, "vbxScreen", "2 2", S_NONE, 0},
    {K_LABEL, "lblSize", N_("S_ize:"), "tblScreen", "cmbSize", S_NONE, 0},
    {K_SIZES, "cmbSize", NULL, "tblScreen", "mnuSize", S_REPORT, 0},
    {K_LABEL, "lblColors", N_("C_olors:"), "tblScreen", "cmbColors", S_NONE, 0},
    {K_OPTION, "cmbColors",
     N_ITEMS("iColorAuto=Auto Select|iColor24=True Color (24 bit)|iColor16=High Color (16 bit)|iColor15=High Color (15 "
     "bit)|iColor8=256 Colors"),
     "tblScreen", "mnuColors", S_REPORT, 0},
    {K_LABEL, "lblOptions", N_("A_dditional Options:"), "vbxRDP", "txtOptions", S_NONE, 0},
    {K_TEXT, "txtOptions", NULL, "vbxRDP", "btnOK", S_NONE, 0},
    ROWS_END,
};
// Shown untranslated and also used as the item's value, so the text here is what identifies the
// size. The NULL ends the loop in sizeMenu.
const char *const kSizes[] = {"1680x1050", "1600x1200", "1360x1024", "1360x768", "1280x1024", "1280x960",
                              "1280x768",  "1280x720",  "1152x864",  "1024x768", "800x600",   NULL};

// Declared ahead because kPages stores the addresses of these rules, while their bodies need the
// helpers further down.
void startupSens(PropertyDlgState *st, GtkWidget *page);
void secureShellSens(PropertyDlgState *st, GtkWidget *page);
void networkSens(PropertyDlgState *st, GtkWidget *page);
void openglSens(PropertyDlgState *st, GtkWidget *page);
void rdpSens(PropertyDlgState *st, GtkWidget *page);

// Indexed by page number in createSlot, updatePage and xrunspecPageTable. The order must also
// match kXrunspecPages.
const PageDesc kPages[] = {
    {0, N_("Startup"), "hbxStartup", "lbStartup", 0, kStartupRows, kStartupTable, NULL, startupSens},
    {1, N_("Secure Shell"), "hbxSecureShell", "lblSecShell", 1, kSecureShellRows, kSecureShellTable, NULL,
     secureShellSens},
    {2, N_("Network"), NULL, "lblNetwork", 1, kNetworkRows, kNetworkTable, kNetworkChecks, networkSens},
    {3, N_("OpenGL"), NULL, "lblOpenGL", 1, kOpenGLRows, kOpenGLTable, NULL, openglSens},
    {4, N_("Windows RDP"), NULL, "lblRDP", 1, kRDPRows, kRDPTable, NULL, rdpSens},
};

// ---- helpers ----

GtkWidget *W(GtkWidget *page, const char *name)
{
    return bindWidget(page, name);
}
// A name that is not on the page is skipped, so a rule may list a widget that was not built.
void S(GtkWidget *page, const char *name, int on)
{
    GtkWidget *w = W(page, name);
    if (w)
        gtk_widget_set_sensitive(w, on != 0);
}
// The names must end with NULL.
void SL(GtkWidget *page, const char *const *names, int on)
{
    for (; *names; names++)
        S(page, *names, on);
}
// A missing widget counts as not ticked.
int A(GtkWidget *page, const char *name)
{
    GtkWidget *w = W(page, name);
    return w && gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(w));
}
// Signal handlers find their page through the "xr-page" link that reg sets. A widget that was not
// passed to reg yields NULL here.
GtkWidget *pageOf(GtkWidget *w)
{
    return w ? (GtkWidget *)g_object_get_data(G_OBJECT(w), "xr-page") : NULL;
}
// Returns -1 without a page, so that the Startup page's 0 stays distinct from no page.
int indexOf(GtkWidget *page)
{
    return page ? GPOINTER_TO_INT(g_object_get_data(G_OBJECT(page), "page-slot")) : -1;
}

// The method item's meaning, by the SSH-only flag.
int isSSH(const PropertyDlgState *st) { return st->startMethod == 0; }
// startMethod is a position in the method menu, and that menu is shorter when isSHHonly() is true.
// Position 2, for example, means RDP in the short menu, while in the long one RDP is position 6
// and 2 matches none of these tests.
int isSHA(const PropertyDlgState *st) { return st->startMethod == (isSHHonly() ? 1 : 5); }
int isRDP(const PropertyDlgState *st) { return st->startMethod == (isSHHonly() ? 2 : 6); }
// True for position 0 in both menus and for positions 3 and 4 of the long one. These are the
// methods for which the remote prompt fields and the response and prompt timeouts can be edited.
int hasPromptLogin(const PropertyDlgState *st)
{
    return isSSH(st) || (!isSHHonly() && (st->startMethod == 3 || st->startMethod == 4));
}
// True when the sheet is neither for global settings nor for a named group. A NULL group and an
// empty one count the same.
int noGroup(const PropertyDlgState *st)
{
    return !st->global && !(st->group && *st->group);
}

GtkTreeView *promptView(GtkWidget *page)
{
    GtkWidget *w = W(page, "lstPrompt");
    return w ? GTK_TREE_VIEW(w) : NULL;
}
// gtk_tree_view_get_cursor hands out a path the caller owns, so it is freed after the test.
// Without a view the path stays NULL and the answer is 0.
int hasCursor(GtkWidget *page)
{
    GtkTreeView *v = promptView(page);
    GtkTreePath *p = NULL;
    if (v)
        gtk_tree_view_get_cursor(v, &p, NULL);
    int has = p != NULL;
    if (p)
        gtk_tree_path_free(p);
    return has;
}

// ---- sensitivity ----

void startupSens(PropertyDlgState *st, GtkWidget *page)
{
    int e = st->canEdit;
    static const char *const general[] = {"lblReuse", "cmbReuse", "chkExcludeWD", "lblLPUserID", "optLPUserID",
                                          "lblLPPassword", "optLPPassword", "lblLPHost", "optLPHost",
                                          "lblLPCommand", "optLPCommand", NULL};
    SL(page, general, e);
    // Running the command in a shell applies to one method, while the remote prompts apply to the
    // login methods. The two conditions are kept apart because the prompt list below serves both.
    int shell = e && isSHA(st);
    S(page, "chkRunInShell", shell);
    int remote = e && hasPromptLogin(st);
    static const char *const remotes[] = {"lblRPUserID", "edtRPUserID", "lblRPPassword", "edtRPPassword",
                                          "lblRPShell", "edtRPShell", NULL};
    SL(page, remotes, remote);
    // The list can be used if either condition holds, even when the remote prompt entries above it
    // are greyed.
    int list = shell || remote;
    S(page, "lstPrompt", list);
    S(page, "btnAdd", list);
    // Edit and Delete act on the cursor row, so they need one. This is why the rule is run again
    // after adding, deleting or moving the cursor.
    S(page, "btnEdit", list && hasCursor(page));
    S(page, "btnDelete", list && hasCursor(page));
}

void secureShellSens(PropertyDlgState *st, GtkWidget *page)
{
    static const char *const names[] = {"chkSSAuthOnly", "lblSSOptions", "edtSSOptions", NULL};
    SL(page, names, st->canEdit && isSSH(st));
}

void networkSens(PropertyDlgState *st, GtkWidget *page)
{
    int e = st->canEdit;
    static const char *const always[] = {"lblConnect", "edtConnect", "lblConnectSec", "lblClose", "edtClose",
                                         "lblCloseSec", "chkShowHostReply", "chkEnableLog", NULL};
    SL(page, always, e);
    static const char *const prompts[] = {"lblResponse", "edtResponse", "lblResponseSec", "lblPrompt", "edtPrompt",
                                          "lblPromptSec", NULL};
    SL(page, prompts, e && hasPromptLogin(st));
    // Reads the live tick, so chkEnableLog carries S_NETSENS and a click on it runs this rule
    // again.
    S(page, "chkLogExtended", e && A(page, "chkEnableLog"));
}

void openglSens(PropertyDlgState *st, GtkWidget *page)
{
    // Needs edit rights, a sheet without a group, and the matching start method. The options field
    // additionally follows the tick of chkRendering.
    int on = st->canEdit && noGroup(st) && isSHA(st);
    S(page, "chkRendering", on);
    S(page, "lblOptions", on && A(page, "chkRendering"));
    S(page, "edtOptions", on && A(page, "chkRendering"));
}

void rdpSens(PropertyDlgState *st, GtkWidget *page)
{
    int r = st->canEdit && noGroup(st) && isRDP(st);
    static const char *const names[] = {"rdbDesktop", "rdbApp", "lblSize", "cmbSize", "lblColors", "cmbColors",
                                        "lblOptions", "txtOptions", NULL};
    SL(page, names, r);
    // The application text is open only while rdbApp is the chosen radio; both radios carry
    // S_RDPSENS so that switching updates it.
    S(page, "txtApp", r && A(page, "rdbApp"));
    S(page, "chkSeamless", 0);
}

// ---- prompt list ----

// The hidden columns keep a listed row's texts as the file holds them and the row they came
// from: a text the user did not touch goes back byte for byte.
enum { COL_PROMPT, COL_REPLY, COL_STATE, COL_RAW_PROMPT, COL_RAW_REPLY, COL_FROM, COL_COUNT };
// A new row starts as ADDED, becomes WAITING once its prompt is entered, and DONE once its reply
// is entered. An existing row opened for editing goes from DONE to WAITING and back. The values
// start at 1, leaving 0 for "no state read". MAX_PROMPTS is the Optional pair plus Extra pairs 1
// to 8.
enum { ROW_DONE = 1, ROW_ADDED = 2, ROW_WAITING = 3, MAX_PROMPTS = 9 };

// The cell renderers' "edited" handlers receive a renderer, which carries no page link, so they
// reach the page through this pointer. onPageDestroyed clears it.
GtkWidget *s_startup;  // the Startup page while the sheet is open

// The changed handler gets the page number packed into its user data pointer.
void report(GtkWidget *w, GtkWidget *page)
{
    on_property_changed(w, GINT_TO_POINTER(indexOf(page)));
}

// Maps a list position to its pair of file keys: row 0 gives "Optional Prompt1" and "Optional
// Reply1", row 3 gives "Extra Prompt3" and "Extra Reply3". Both buffers must hold at least size
// bytes.
void promptKeys(int row, char *prompt, char *reply, size_t size)
{
    if (row == 0) {
        snprintf(prompt, size, "Optional Prompt1");
        snprintf(reply, size, "Optional Reply1");
    } else {
        snprintf(prompt, size, "Extra Prompt%d", row);
        snprintf(reply, size, "Extra Reply%d", row);
    }
}

void loadPrompts(PropertyDlgState *st, GtkListStore *store)
{
    // The value buffers are BIND_VALUE_SIZE bytes and live on the heap. If either allocation
    // fails, the other is freed and the list stays empty; free accepts NULL.
    char *p = (char *)malloc(BIND_VALUE_SIZE), *r = (char *)malloc(BIND_VALUE_SIZE);
    if (!p || !r) {
        free(p);
        free(r);
        return;
    }
    CfgFile **file = &st->wholeFile;
    // With the flag set, pairs 0 to 8 are read; otherwise just pair 0, whatever the Extra keys
    // hold.
    int last = getIntSectionKey(file, kSection, "Enable Extra Prompts", 0) == 1 ? 8 : 0;
    for (int i = 0; i <= last; i++) {
        char kp[32], kr[32];
        promptKeys(i, kp, kr, sizeof kp);
        getSectionKey(file, kSection, kp, "", p);
        getSectionKey(file, kSection, kr, "", r);
        // A pair without a prompt gets no row, so list positions and file numbers can differ. With
        // prompts at 0 and 2, the second row sits at position 1 but keeps 2 in COL_FROM, and
        // saving then moves it to Extra Prompt1.
        if (!*p)
            continue;
        gchar *sp = GTKsafeText(p, BIND_VALUE_SIZE - 1), *sr = GTKsafeText(r, BIND_VALUE_SIZE - 1);
        GtkTreeIter it;
        gtk_list_store_append(store, &it);
        // Stores the converted text for display next to the raw text and the file number.
        // writePrompts needs all three to tell whether the row can be left alone.
        gtk_list_store_set(store, &it, COL_PROMPT, sp, COL_REPLY, sr, COL_STATE, ROW_DONE, COL_RAW_PROMPT, p,
                           COL_RAW_REPLY, r, COL_FROM, i, -1);
        g_free(sp);
        g_free(sr);
    }
    free(p);
    free(r);
}

// 1 when a shown text is still the one made from the file's text at loading.
int untouched(const gchar *shown, const gchar *raw)
{
    // Rows made by onAdd have no raw text, so they count as touched.
    if (!raw || !shown)
        return 0;
    // Repeats the conversion from loadPrompts with the same size limit. The limits must stay
    // equal, or a long text would look edited although nobody changed it.
    gchar *made = GTKsafeText(raw, BIND_VALUE_SIZE - 1);
    int same = made && strcmp(made, shown) == 0;
    g_free(made);
    return same;
}

// Moves the cursor to a cell and, when start is TRUE, opens it for typing. The view's columns are
// numbered like COL_PROMPT and COL_REPLY, which holds because createPromptList appends them in
// that order.
void editCell(GtkTreeView *view, GtkTreePath *path, int column, int start)
{
    gtk_tree_view_set_cursor(view, path, gtk_tree_view_get_column(view, column), start);
}

// 1 when every row has both texts (and they are written), else 0 with the empty cell open.
int writePrompts(PropertyDlgState *st, GtkWidget *page)
{
    GtkTreeView *view = promptView(page);
    GtkTreeModel *model = gtk_tree_view_get_model(view);
    // Without the section there is nothing to write into, and that is not reported as a failed
    // save.
    CfgBlock *b = CFG_getSection(st->wholeFile, kSection);
    if (!b)
        return 1;
    GtkTreeIter it;
    gboolean ok = gtk_tree_model_get_iter_first(model, &it);
    // An empty list clears the first pair and turns the extras off. The Extra keys can keep their
    // old values, since loadPrompts does not read them while the flag is 0.
    if (!ok) {
        CFG_setKey(b, "Enable Extra Prompts", "0");
        CFG_setKey(b, "Optional Prompt1", "");
        CFG_setKey(b, "Optional Reply1", "");
        return 1;
    }
    // Counts the rows handled so far and doubles as the number of the key pair the current row
    // goes to.
    int written = 0;
    for (; ok && written < MAX_PROMPTS; ok = gtk_tree_model_iter_next(model, &it)) {
        gchar *p = NULL, *r = NULL, *rawP = NULL, *rawR = NULL;
        int state = 0, from = -1;
        gtk_tree_model_get(model, &it, COL_PROMPT, &p, COL_REPLY, &r, COL_STATE, &state, COL_RAW_PROMPT, &rawP,
                           COL_RAW_REPLY, &rawR, COL_FROM, &from, -1);
        // An unchanged text is swapped back for its raw form. If either text was changed, from
        // becomes -1, which matches no position, so the whole pair is written.
        if (untouched(p, rawP)) {
            g_free(p);
            p = g_strdup(rawP);
        } else
            from = -1;
        if (untouched(r, rawR)) {
            g_free(r);
            r = g_strdup(rawR);
        } else
            from = -1;
        g_free(rawP);
        g_free(rawR);
        // Both texts are required. The prompt is looked at first, so a row with two empty cells
        // opens at its prompt.
        if (!p || !*p || !r || !*r) {
            int column = !p || !*p ? COL_PROMPT : COL_REPLY;
            g_free(p);
            g_free(r);
            ShowMessage(st->window, 0, 2, MSGtr(MESGWarnEmptyPrompt));
            // The sheet is checked again after the message and before its window and widgets are
            // used.
            if (!st->window)
                return 0;
            gtk_window_present(GTK_WINDOW(st->window));
            GtkWidget *nb = (GtkWidget *)g_object_get_data(G_OBJECT(page), "notebook");
            if (nb && gtk_notebook_get_current_page(GTK_NOTEBOOK(nb)) != 0) {
                int saved = st->currentPage;
                // currentPage is -1 while the notebook switches to the Startup page. Afterwards it
                // names page 0, unless it was -1 before, in which case that value is kept because
                // updatePage takes it to mean that the checks run whichever page is in front.
                st->currentPage = -1;
                gtk_notebook_set_current_page(GTK_NOTEBOOK(nb), 0);
                st->currentPage = saved == -1 ? -1 : 0;
            }
            gtk_widget_grab_focus(GTK_WIDGET(view));
            // A finished row goes back to WAITING because it is open again. A row still ADDED
            // keeps its state, so entering its prompt still leads on to the reply.
            if (state == ROW_DONE)
                gtk_list_store_set(GTK_LIST_STORE(model), &it, COL_STATE, ROW_WAITING, -1);
            GtkTreePath *path = gtk_tree_model_get_path(model, &it);
            editCell(view, path, column, TRUE);
            gtk_tree_path_free(path);
            return 0;
        }
        char kp[32], kr[32];
        promptKeys(written, kp, kr, sizeof kp);
        // A row left as it was, where it was, writes nothing (its keys may hold more than a
        // value can carry).
        char *value = from == written ? NULL : (char *)malloc(BIND_VALUE_SIZE);
        if (value) {
            // The row's text can be longer than a value may be, so it is cut to fit the buffer.
            // One buffer serves prompt and reply in turn.
            bindCopyBounded(value, p, BIND_VALUE_SIZE - 1);
            CFG_setKey(b, kp, value);
            bindCopyBounded(value, r, BIND_VALUE_SIZE - 1);
            CFG_setKey(b, kr, value);
            free(value);
        }
        g_free(p);
        g_free(r);
        written++;
    }
    // Two or more rows need the Extra keys. The pairs behind the last row are blanked so that
    // deleted rows do not come back on the next load: with 3 rows pairs 3 to 8 are cleared, with 9
    // rows the loop does not run.
    if (written >= 2) {
        CFG_setKey(b, "Enable Extra Prompts", "1");
        for (int n = written; n <= 8; n++) {
            char kp[32], kr[32];
            promptKeys(n, kp, kr, sizeof kp);
            CFG_setKey(b, kp, "");
            CFG_setKey(b, kr, "");
        }
    } else
        CFG_setKey(b, "Enable Extra Prompts", "0");
    return 1;
}

// A NULL iterator asks for the number of top-level rows, which is the whole list here.
int rowCount(GtkTreeModel *model)
{
    return gtk_tree_model_iter_n_children(model, NULL);
}

void onAdd(GtkWidget *button, gpointer)
{
    PropertyDlgState *st = propertySheetState();
    GtkWidget *page = pageOf(button);
    GtkTreeView *view = promptView(page);
    GtkTreeModel *model = gtk_tree_view_get_model(view);
    // There are key pairs for nine rows, and writePrompts would stop after the ninth.
    if (rowCount(model) >= MAX_PROMPTS) {
        ShowMessage(st->parent, 0, 2, MSGtr(MESGWarnMaxPrompts));
        return;
    }
    GtkTreeIter it;
    gtk_list_store_append(GTK_LIST_STORE(model), &it);
    // The dots are placeholders for the user to overwrite. The raw columns stay NULL, so saving
    // treats the row as changed even though its unset COL_FROM reads as 0.
    gtk_list_store_set(GTK_LIST_STORE(model), &it, COL_PROMPT, "...", COL_REPLY, "...", COL_STATE, ROW_ADDED, -1);
    report(GTK_WIDGET(view), page);
    // The path is taken after the texts are set, because a list sorted by a column header may move
    // the row at that moment.
    GtkTreePath *path = gtk_tree_model_get_path(model, &it);
    gtk_tree_view_scroll_to_cell(view, path, NULL, FALSE, 0, 0);
    editCell(view, path, COL_PROMPT, TRUE);
    gtk_tree_path_free(path);
    // Called directly because onCursorChanged ignores rows that are not DONE. The new row now has
    // the cursor, so Edit and Delete can be enabled.
    startupSens(st, page);
}

// Opens the cursor row for editing. Besides the Edit button, onPress calls it with the list view
// itself, which works because both widgets are registered on the page.
void onEdit(GtkWidget *button, gpointer)
{
    GtkWidget *page = pageOf(button);
    GtkTreeView *view = promptView(page);
    GtkTreePath *path = NULL;
    GtkTreeViewColumn *col = NULL;
    gtk_tree_view_get_cursor(view, &path, &col);
    if (!path)
        return;
    gtk_widget_grab_focus(GTK_WIDGET(view));
    GtkTreeModel *model = gtk_tree_view_get_model(view);
    GtkTreeIter it;
    if (gtk_tree_model_get_iter(model, &it, path)) {
        int state = 0;
        gtk_tree_model_get(model, &it, COL_STATE, &state, -1);
        // Set before the cursor call, since that can fire "cursor-changed" and onCursorChanged
        // leaves WAITING rows alone.
        if (state == ROW_DONE)
            gtk_list_store_set(GTK_LIST_STORE(model), &it, COL_STATE, ROW_WAITING, -1);
    }
    // The cursor may have no column; editing then starts in the first one.
    gtk_tree_view_set_cursor(view, path, col ? col : gtk_tree_view_get_column(view, 0), TRUE);
    gtk_tree_path_free(path);
}

void onDelete(GtkWidget *button, gpointer)
{
    PropertyDlgState *st = propertySheetState();
    GtkWidget *page = pageOf(button);
    int a = GuiMessageBox(st->window, 1, MSGtr(MESGWarnDeletePrompt), GUI_MSG_WARNING, MSGtr("_Yes"), MSGtr("_No"),
                          NULL);
    // Anything but the first button cancels. The window is tested too, as the sheet may be gone
    // once the question is answered.
    if (a != GUI_BTN_FIRST || !st->window)
        return;
    GtkTreeView *view = promptView(page);
    GtkTreePath *path = NULL;
    gtk_tree_view_get_cursor(view, &path, NULL);
    if (!path)
        return;
    GtkTreeModel *model = gtk_tree_view_get_model(view);
    GtkTreeIter it;
    if (gtk_tree_model_get_iter(model, &it, path)) {
        // Read before the removal, while the path still points at the row.
        int index = gtk_tree_path_get_indices(path)[0];
        gtk_list_store_remove(GTK_LIST_STORE(model), &it);
        gtk_widget_grab_focus(GTK_WIDGET(view));
        int n = rowCount(model);
        if (n > 0) {
            // The cursor goes to the row that moved up into the gap, or to the new last row.
            // Deleting index 2 of three leaves n = 2 and selects row 1; deleting index 0 selects
            // row 0 again.
            GtkTreePath *at = gtk_tree_path_new_from_indices(index < n ? index : n - 1, -1);
            editCell(view, at, COL_PROMPT, FALSE);
            gtk_tree_path_free(at);
        }
        report(GTK_WIDGET(view), page);
        // Runs after the cursor was placed, so Edit and Delete are greyed when the last row has
        // gone.
        startupSens(st, page);
    }
    gtk_tree_path_free(path);
}

void onPromptEdited(GtkCellRendererText *, gchar *pathText, gchar *text, gpointer)
{
    GtkWidget *page = s_startup;
    GtkTreeView *view = promptView(page);
    if (!view)
        return;
    GtkTreeModel *model = gtk_tree_view_get_model(view);
    GtkTreeIter it;
    // The path arrives as text and may no longer name a row, in which case the edit is dropped.
    if (!gtk_tree_model_get_iter_from_string(model, &it, pathText))
        return;
    int state = 0;
    gtk_tree_model_get(model, &it, COL_STATE, &state, -1);
    // One step per entered prompt: ADDED becomes WAITING, and WAITING becomes DONE. The test below
    // therefore sends the user on to the reply for a new row, but not after correcting the prompt
    // of an existing one.
    state = state == ROW_ADDED ? ROW_WAITING : state == ROW_WAITING ? ROW_DONE : state;
    gtk_list_store_set(GTK_LIST_STORE(model), &it, COL_PROMPT, text, COL_STATE, state, -1);
    report(GTK_WIDGET(view), page);
    if (state == ROW_WAITING) {
        GtkTreePath *path = gtk_tree_model_get_path(model, &it);
        editCell(view, path, COL_REPLY, TRUE);
        gtk_tree_path_free(path);
        gtk_widget_grab_focus(GTK_WIDGET(view));
    }
}

void onReplyEdited(GtkCellRendererText *, gchar *pathText, gchar *text, gpointer)
{
    GtkWidget *page = s_startup;
    GtkTreeView *view = promptView(page);
    if (!view)
        return;
    GtkTreeModel *model = gtk_tree_view_get_model(view);
    GtkTreeIter it;
    if (!gtk_tree_model_get_iter_from_string(model, &it, pathText))
        return;
    // Entering the reply finishes the row from any state.
    gtk_list_store_set(GTK_LIST_STORE(model), &it, COL_REPLY, text, COL_STATE, ROW_DONE, -1);
    report(GTK_WIDGET(view), page);
}

void onCursorChanged(GtkTreeView *view, gpointer)
{
    GtkTreePath *path = NULL;
    gtk_tree_view_get_cursor(view, &path, NULL);
    if (!path)
        return;
    GtkTreeModel *model = gtk_tree_view_get_model(view);
    GtkTreeIter it;
    int state = 0;
    if (gtk_tree_model_get_iter(model, &it, path))
        gtk_tree_model_get(model, &it, COL_STATE, &state, -1);
    gtk_tree_path_free(path);
    // Rows that are still being filled in are skipped, so the sensitivity update does not run in
    // the middle of an edit. A state of 0, when no row was read, is skipped as well.
    if (state == ROW_DONE && s_startup)
        startupSens(propertySheetState(), s_startup);
}

// Makes a single left click enough to edit. A click on the cursor row opens it, a click without
// any cursor just selects the row, and a click on another row is left to GTK by returning FALSE.
gboolean onPress(GtkWidget *w, GdkEventButton *event, gpointer)
{
    if (event->type != GDK_BUTTON_PRESS || event->button != 1)
        return FALSE;
    GtkTreeView *view = GTK_TREE_VIEW(w);
    GtkTreePath *at = NULL;
    if (!gtk_tree_view_get_path_at_pos(view, (gint)event->x, (gint)event->y, &at, NULL, NULL, NULL))
        return FALSE;
    GtkTreePath *cursor = NULL;
    gtk_tree_view_get_cursor(view, &cursor, NULL);
    gboolean consumed = FALSE;
    if (cursor && gtk_tree_path_compare(cursor, at) == 0) {
        // Puts the cursor on the prompt column first, since onEdit opens whatever column the
        // cursor is in. Clicking the reply of the current row thus starts at the prompt as well.
        editCell(view, at, COL_PROMPT, FALSE);
        onEdit(w, NULL);
        consumed = TRUE;
    } else if (!cursor) {
        editCell(view, at, COL_PROMPT, FALSE);
        consumed = TRUE;
    }
    if (cursor)
        gtk_tree_path_free(cursor);
    gtk_tree_path_free(at);
    return consumed;
}

}  // namespace

// Builds the two-column view over the seldom seen wider store and puts it into the given scrolled
// window. The view must also be registered on its page, which buildPage does, before its handlers
// can find that page.
GtkWidget *createPromptList(GtkWidget *scrolled)
{
    GtkListStore *store = gtk_list_store_new(COL_COUNT, G_TYPE_STRING, G_TYPE_STRING, G_TYPE_INT, G_TYPE_STRING,
                                             G_TYPE_STRING, G_TYPE_INT);
    GtkWidget *view = gtk_tree_view_new_with_model(GTK_TREE_MODEL(store));
    // The view holds its own reference, so the store now lives exactly as long as something uses
    // it.
    g_object_unref(store);
    gtk_tree_view_set_reorderable(GTK_TREE_VIEW(view), TRUE);
    const char *titles[] = {N_("Prompt"), N_("Reply")};
    GCallback edited[] = {G_CALLBACK(onPromptEdited), G_CALLBACK(onReplyEdited)};
    // c serves as model column, view column and index into both arrays. Prompt must therefore stay
    // 0 and reply 1.
    for (int c = 0; c < 2; c++) {
        GtkCellRenderer *r = gtk_cell_renderer_text_new();
        g_object_set(r, "editable", TRUE, NULL);
        g_signal_connect(r, "edited", edited[c], NULL);
        GtkTreeViewColumn *col = gtk_tree_view_column_new_with_attributes(MSGtr(titles[c]), r, "text", c, NULL);
        // A click on the header sorts the store itself. writePrompts numbers the keys in store
        // order, so sorting also decides which pair a row is saved to.
        gtk_tree_view_column_set_sort_column_id(col, c);
        gtk_tree_view_column_set_resizable(col, TRUE);
        if (c == 0)
            gtk_tree_view_column_set_min_width(col, 200);
        gtk_tree_view_append_column(GTK_TREE_VIEW(view), col);
    }
    g_signal_connect(view, "button_press_event", G_CALLBACK(onPress), NULL);
    g_signal_connect(view, "cursor-changed", G_CALLBACK(onCursorChanged), NULL);
    gtk_container_add(GTK_CONTAINER(scrolled), view);
    gtk_widget_show(view);
    return view;
}

namespace {

// ---- signals ----

void onChange(GtkWidget *w, gpointer rowp)
{
    const WidgetRow *row = (const WidgetRow *)rowp;
    PropertyDlgState *st = propertySheetState();
    GtkWidget *page = pageOf(w);
    // Changes are ignored while the sheet has no window, and for widgets without a page link.
    if (!st->window || !page)
        return;
    if (row->sig == S_NETSENS)
        networkSens(st, page);
    else if (row->sig == S_GLSENS)
        openglSens(st, page);
    else if (row->sig == S_RDPSENS)
        rdpSens(st, page);
    report(w, page);
}

// Removing a character changes the buffer and would call onText again from within its own loop;
// while this is set, the nested call returns at once.
int s_textGuard;  // shared by both text views of the RDP page

// Every CR, LF and TAB goes; a TAB moves the focus on; the edit counts as a change
// whenever the text differs from the text before it.
void onText(GtkTextBuffer *buffer, gpointer viewp)
{
    if (s_textGuard)
        return;
    GtkWidget *view = GTK_WIDGET(viewp);
    s_textGuard = 1;
    int tab = 0;
    char c;
    // Repeats until no listed character is left, remembering whether a Tab was among them.
    while ((c = GtkTextBufferRemoveToken(buffer, "\r\n\t")) != 0)
        if (c == '\t')
            tab = 1;
    s_textGuard = 0;
    GtkTextIter s, e;
    gtk_text_buffer_get_bounds(buffer, &s, &e);
    gchar *now = gtk_text_buffer_get_text(buffer, &s, &e, TRUE);
    const char *before = (const char *)g_object_get_data(G_OBJECT(view), "text-before");
    int differs = !before || strcmp(before, now) != 0;
    // The view takes ownership of now and frees the previous text, which is what before points to.
    // The comparison has to be finished by this point.
    g_object_set_data_full(G_OBJECT(view), "text-before", now, g_free);
    PropertyDlgState *st = propertySheetState();
    const WidgetRow *row = (const WidgetRow *)g_object_get_data(G_OBJECT(view), "text-row");
    if (tab && st->window && row) {
        // The OK button belongs to the sheet's window and not to the page, so it needs a different
        // lookup from the other focus targets.
        if (strcmp(row->extra, "btnOK") == 0) {
            gtk_window_set_focus(GTK_WINDOW(st->window), NULL);
            gtk_widget_grab_focus(lookup_widget(st->window, "btnOK"));
        } else if (W(pageOf(view), row->extra))
            gtk_widget_grab_focus(W(pageOf(view), row->extra));
    }
    // Text put in while the page is being filled is not a user change. The remembered text was
    // still updated above, so later edits are compared with the loaded value.
    if (differs && !bindPopulating())
        report(view, pageOf(view));
}

// Makes a widget findable by name on its page and links it back to that page. Handlers depend on
// the link, so this must come before a signal can arrive.
void reg(GtkWidget *page, GtkWidget *w, const char *name)
{
    GTKhookupObject(page, w, name);
    g_object_set_data(G_OBJECT(w), "xr-page", page);
}

// Builds a menu from "name=label" items split at the bars. Item order is significant, because
// index bindings store the position: in "itmAuto=Auto|itmAskUser=Ask User|itmNever=Never" the last
// one is 2.
GtkWidget *optionMenu(GtkWidget *page, const char *items, const char *menuName)
{
    GtkWidget *om = gtk_option_menu_new();
    GtkWidget *menu = gtk_menu_new();
    gchar **parts = g_strsplit(items, "|", 0);
    for (gchar **p = parts; *p; p++) {
        char *eq = strchr(*p, '=');
        GtkWidget *item = gtk_menu_item_new_with_label(MSGtr(eq ? eq + 1 : *p));
        gtk_widget_show(item);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
        // Cutting the string at the equals sign leaves the item name in *p. An item without one is
        // shown but not registered.
        if (eq) {
            *eq = 0;
            reg(page, item, *p);
        }
    }
    g_strfreev(parts);
    gtk_option_menu_set_menu(GTK_OPTION_MENU(om), menu);
    reg(page, menu, menuName);
    return om;
}

// Each item carries its value in "file-name"; the first is the translated automatic choice, the
// rest come from kSizes. The copies are freed together with their items.
GtkWidget *sizeMenu(GtkWidget *page, const char *menuName)
{
    GtkWidget *om = gtk_option_menu_new();
    GtkWidget *menu = gtk_menu_new();
    GtkWidget *item = gtk_menu_item_new_with_label(MSGtr(kAutoSelect));
    g_object_set_data_full(G_OBJECT(item), "file-name", g_strdup(MSGtr(kAutoSelect)), g_free);
    gtk_widget_show(item);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    reg(page, item, "iSizeAuto");
    for (int i = 0; kSizes[i]; i++) {
        item = gtk_menu_item_new_with_label(kSizes[i]);
        g_object_set_data_full(G_OBJECT(item), "file-name", g_strdup(kSizes[i]), g_free);
        gtk_widget_show(item);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    }
    gtk_option_menu_set_menu(GTK_OPTION_MENU(om), menu);
    reg(page, menu, menuName);
    return om;
}

void place(GtkWidget *parent, GtkWidget *child, int expand)
{
    if (GTK_IS_TABLE(parent)) {
        // Number of cells already used; it reads as 0 before the first child. In a table with 3
        // columns the fourth child has n = 3, which gives column 0 of row 1.
        int n = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(parent), "cells"));
        guint rows = 0, cols = 0;
        g_object_get(parent, "n-rows", &rows, "n-columns", &cols, NULL);
        guint c = (guint)n % cols, r = (guint)n / cols;
        gtk_table_attach(GTK_TABLE(parent), child, c, c + 1, r, r + 1, (GtkAttachOptions)(GTK_EXPAND | GTK_FILL),
                         GTK_FILL, 2, 2);
        g_object_set_data(G_OBJECT(parent), "cells", GINT_TO_POINTER(n + 1));
    } else
        gtk_box_pack_start(GTK_BOX(parent), child, expand, expand, 0);
}

GtkWidget *buildPage(GtkWidget *notebook, PropertyDlgState *st, const PageDesc *d)
{
    GtkWidget *page = d->alignment ? gtk_alignment_new(0.5, 0.5, 1, 1) : gtk_vbox_new(FALSE, 7);
    gtk_container_set_border_width(GTK_CONTAINER(page), 7);
    GtkWidget *column = page;
    if (d->alignment) {
        column = gtk_vbox_new(FALSE, 7);
        gtk_container_add(GTK_CONTAINER(page), column);
    }
    // Set before any widget exists, because report reads the page number from here.
    g_object_set_data(G_OBJECT(page), "page-slot", GINT_TO_POINTER(d->index));
    g_object_set_data(G_OBJECT(page), "notebook", notebook);
    GTKhookupObject(page, notebook, "notebook");
    for (const WidgetRow *r = d->rows; r->kind >= 0; r++) {
        // A row without a parent, or with one that is not found, goes into the page's main column.
        GtkWidget *parent = r->parent ? W(page, r->parent) : column;
        if (!parent)
            parent = column;
        GtkWidget *w = NULL, *pack = NULL;
        int expand = 0;
        switch (r->kind) {
        case K_FRAME: {
            w = gtk_frame_new(NULL);
            GtkWidget *l = gtk_label_new_with_mnemonic(MSGtr(r->label));
            gtk_frame_set_label_widget(GTK_FRAME(w), l);
            char labelName[64];
            // Swaps the three-letter prefix, so frmOptional gets a label called lblOptional. Frame
            // names need such a prefix, and the label name is used again further down for the
            // mnemonic.
            snprintf(labelName, sizeof labelName, "lbl%s", r->name + 3);
            reg(page, l, labelName);
            int across = strncmp(r->extra, "hbx", 3) == 0;
            GtkWidget *box = across ? gtk_hbox_new(TRUE, 7) : gtk_vbox_new(FALSE, 4);
            gtk_container_set_border_width(GTK_CONTAINER(box), 7);
            gtk_container_add(GTK_CONTAINER(w), box);
            // The inner box is registered under the extra name, which is how later rows place
            // themselves inside the frame.
            reg(page, box, r->extra);
            expand = strcmp(r->name, "frmRemotePrompts") == 0 || strcmp(r->name, "frmOptional") == 0 ||
                     strcmp(r->name, "frmScreen") == 0;
            break;
        }
        case K_HBOX:
            w = gtk_hbox_new(strcmp(r->name, "hbxGeneral") == 0, 7);
            break;
        case K_VBOX:
            w = gtk_vbox_new(FALSE, 4);
            expand = 1;
            break;
        case K_TABLE: {
            int rows = 1, cols = 1;
            // The sizes start at 1, so place does not divide by zero columns if the text cannot be
            // read.
            sscanf(r->extra, "%d %d", &rows, &cols);
            w = gtk_table_new((guint)rows, (guint)cols, strcmp(r->name, "tblLocalPrompts") == 0);
            break;
        }
        case K_LABEL:
            w = gtk_label_new_with_mnemonic(MSGtr(r->label));
            gtk_misc_set_alignment(GTK_MISC(w), 0, 0.5);
            break;
        case K_CHECK:
            w = gtk_check_button_new_with_mnemonic(MSGtr(r->label));
            break;
        case K_RADIO: {
            GtkWidget *leader = r->extra ? W(page, r->extra) : NULL;
            w = leader ? gtk_radio_button_new_with_mnemonic_from_widget(GTK_RADIO_BUTTON(leader), MSGtr(r->label))
                       : gtk_radio_button_new_with_mnemonic(NULL, MSGtr(r->label));
            break;
        }
        case K_BUTTON:
            w = gtk_button_new_with_mnemonic(MSGtr(r->label));
            break;
        case K_ENTRY:
            w = gtk_entry_new();
            gtk_entry_set_max_length(GTK_ENTRY(w), r->width);
            if (r->width <= 6)
                gtk_entry_set_width_chars(GTK_ENTRY(w), 3);
            // On the first two pages, Enter in a text field triggers the dialog's default button.
            if (d->index <= 1)
                gtk_entry_set_activates_default(GTK_ENTRY(w), TRUE);
            expand = r->width > 6;
            break;
        case K_TEXT: {
            w = gtk_text_view_new();
            gtk_text_view_set_left_margin(GTK_TEXT_VIEW(w), 4);
            gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(w), GTK_WRAP_WORD);
            // The scrolled window is what gets packed, while the text view inside it is registered
            // under the row's name. Bindings and sensitivity rules thus reach the view directly.
            pack = gtk_scrolled_window_new(NULL, NULL);
            gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(pack), GTK_POLICY_AUTOMATIC, GTK_POLICY_AUTOMATIC);
            gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(pack), GTK_SHADOW_IN);
            gtk_container_add(GTK_CONTAINER(pack), w);
            char scrName[64];
            snprintf(scrName, sizeof scrName, "scr%s", r->name + 3);
            reg(page, pack, scrName);
            g_signal_connect(w, "size-request", G_CALLBACK(on_width_request), NULL);
            // The pointer stays valid because the row tables are constant data with static
            // lifetime.
            g_object_set_data(G_OBJECT(w), "text-row", (gpointer)r);
            g_object_set_data_full(G_OBJECT(w), "text-before", g_strdup(""), g_free);
            g_signal_connect(gtk_text_view_get_buffer(GTK_TEXT_VIEW(w)), "changed", G_CALLBACK(onText), w);
            expand = 1;
            break;
        }
        case K_OPTION:
            w = optionMenu(page, r->label, r->extra);
            if (r->width)
                gtk_widget_set_size_request(w, r->width, -1);
            break;
        case K_SIZES:
            w = sizeMenu(page, r->extra);
            break;
        case K_LIST: {
            pack = gtk_scrolled_window_new(NULL, NULL);
            gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(pack), GTK_POLICY_AUTOMATIC, GTK_POLICY_AUTOMATIC);
            gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(pack), GTK_SHADOW_IN);
            reg(page, pack, r->extra);
            w = createPromptList(pack);
            expand = 1;
            break;
        }
        }
        if (!w)
            continue;
        reg(page, w, r->name);
        // Signals are connected after registration, so a handler can find its page from the first
        // call on. Rows with S_NONE get no change handler here.
        switch (r->kind) {
        case K_CHECK:
        case K_RADIO:
            if (r->sig != S_NONE)
                g_signal_connect(w, "clicked", G_CALLBACK(onChange), (gpointer)r);
            break;
        case K_BUTTON:
            g_signal_connect(w, "clicked",
                             r->sig == S_ADD ? G_CALLBACK(onAdd) : r->sig == S_EDIT ? G_CALLBACK(onEdit)
                                                                                   : G_CALLBACK(onDelete),
                             NULL);
            break;
        case K_ENTRY:
        case K_OPTION:
        case K_SIZES:
            if (r->sig != S_NONE)
                g_signal_connect(w, "changed", G_CALLBACK(onChange), (gpointer)r);
            break;
        default:
            break;
        }
        // Buttons are packed from the end of their box and skip place.
        if (r->kind == K_BUTTON) {
            gtk_box_pack_end(GTK_BOX(parent), w, FALSE, FALSE, 0);
            continue;
        }
        place(parent, pack ? pack : w, expand);
    }
    // The buttons were packed from the end: put them back in reading order.
    GtkWidget *buttons = W(page, "hbxButton");
    if (buttons) {
        gtk_box_reorder_child(GTK_BOX(buttons), W(page, "btnAdd"), 0);
        gtk_box_reorder_child(GTK_BOX(buttons), W(page, "btnEdit"), 1);
    }
    // A second pass, since a label usually stands above the widget it names: lblReuse comes one
    // row before cmbReuse.
    for (const WidgetRow *r = d->rows; r->kind >= 0; r++)
        if (r->kind == K_LABEL && r->extra && W(page, r->extra))
            gtk_label_set_mnemonic_widget(GTK_LABEL(W(page, r->name)), W(page, r->extra));
    // This label was made along with its frame and has no row of its own, so the loop above does
    // not link it to the list.
    if (W(page, "frmOptional"))
        gtk_label_set_mnemonic_widget(GTK_LABEL(W(page, "lblOptional")), W(page, "lstPrompt"));

    GtkWidget *tabLabel = gtk_label_new_with_mnemonic(MSGtr(d->tab));
    GtkWidget *tab = tabLabel;
    if (d->tabBox) {
        tab = gtk_hbox_new(FALSE, 0);
        gtk_box_pack_start(GTK_BOX(tab), tabLabel, FALSE, FALSE, 0);
        reg(page, tab, d->tabBox);
    }
    // The tab is not a child of the page, so it has to be shown separately.
    gtk_widget_show_all(tab);
    reg(page, tabLabel, d->tabName);
    gtk_notebook_append_page(GTK_NOTEBOOK(notebook), page, tab);
    setPopupMenuItem(NULL, d->tab, notebook, page);
    st->pages[d->index] = page;
    return page;
}

int updatePage(PropertyDlgState *st, int index)
{
    const PageDesc *d = &kPages[index];
    GtkWidget *page = st->pages[index];
    // A page that was not built has nothing to store and counts as saved.
    if (!page)
        return 1;
    // The limits are checked for the page in front, or for whichever page is being saved when
    // currentPage is -1. All checks come before the first write, so a bad number leaves this
    // page's settings as they were.
    if (d->checks && (st->currentPage == index || st->currentPage == -1)) {
        for (const FieldCheck *c = d->checks; c->widget; c++)
            if (!GTKentryVerifyNumberRange(st->window, 1, W(page, c->widget), c->lo, c->hi)) {
                showPropertyPageItem(st, page, index, c->widget);
                return 0;
            }
    }
    updateSettingsFromPage(&st->wholeFile, d->table, page);
    // The prompt list has no binding row and is written by its own function, which can still
    // refuse the save with 0.
    if (index == 0)
        return writePrompts(st, page);
    return 1;
}

// Turns a page number into a plain function that fits the slot's update pointer.
template <int I> int updateSlot(PropertyDlgState *st)
{
    return updatePage(st, I);
}

// Compares first, so that destroying an old page does not clear the pointer to a newer one.
void onPageDestroyed(GtkWidget *page, gpointer)
{
    if (page == s_startup)
        s_startup = NULL;
}

// Builds a page, fills it from the file and then applies the sensitivity rule. The order is needed
// because filling looks widgets up by name and the rules read the loaded ticks.
template <int I> GtkWidget *createSlot(GtkWidget *notebook, PropertyDlgState *st)
{
    const PageDesc *d = &kPages[I];
    GtkWidget *page = buildPage(notebook, st, d);
    st->slots[I].update = updateSlot<I>;
    populatePageFromSettings(&st->wholeFile, d->table, page);
    if (I == 0) {
        s_startup = page;
        g_signal_connect(page, "destroy", G_CALLBACK(onPageDestroyed), NULL);
        loadPrompts(st, GTK_LIST_STORE(gtk_tree_view_get_model(promptView(page))));
    }
    if (I == 4)
        bindFileMenuFollowsSelection(W(page, "cmbSize"));  // the size list is fixed, not a server list
    d->sens(st, page);
    // Comes last, so a change noted while the page was being filled does not leave it marked as
    // modified.
    st->slots[I].changed = 0;
    return page;
}

}  // namespace

// Positions follow the items of cmbReuse: "user" becomes 1 and "none" becomes 2, in any letter
// case. Everything else, "auto" and an empty value included, becomes 0.
void reuseToWidgetVal(char *value, CfgFile **)
{
    const char *index = stricmp(value, "user") == 0 ? "1" : stricmp(value, "none") == 0 ? "2" : "0";
    strcpy(value, index);
}

void reuseFromWidgetVal(char *value, CfgFile **)
{
    // Text that is not a number gives 0 and so ends up as "auto".
    int i = (int)strtol(value, NULL, 10);
    strcpy(value, i == 1 ? "user" : i == 2 ? "none" : "auto");
}

// Leaves value alone and works by side effect: the tick also picks between start methods 7 and 8
// in the file. With method 7 and a value of "1" the method becomes 8, and "0" brings it back to 7.
// Other methods are not touched.
void sshAuthOnlyFromWidgetVal(char *value, CfgFile **file)
{
    CfgBlock *b = file && *file ? CFG_getSection(*file, kSection) : NULL;
    if (!b)
        return;
    int method = CFG_getIntKey(b, "Start Method", 0);
    if (method == 7 || method == 8)
        CFG_setKey(b, "Start Method", strcmp(value, "0") != 0 ? "8" : "7");
}

// An empty value or one starting with 0 selects the automatic item. A size such as "1024x768"
// passes through unchanged.
void screenSizeToWidgetVal(char *value, CfgFile **)
{
    if (!*value || value[0] == '0')
        bindCopyBounded(value, MSGtr(kAutoSelect), BIND_VALUE_SIZE - 1);
}

// The reverse step writes "0" for the automatic item, so a key that was empty is stored as "0"
// after saving.
void screenSizeFromWidgetVal(char *value, CfgFile **)
{
    if (strcmp(value, MSGtr(kAutoSelect)) == 0)
        strcpy(value, "0");
}

GtkWidget *create_StartupPage(GtkWidget *notebook, PropertyDlgState *state)
{
    return createSlot<0>(notebook, state);
}
GtkWidget *create_SecureShellPage(GtkWidget *notebook, PropertyDlgState *state)
{
    return createSlot<1>(notebook, state);
}
GtkWidget *create_NetworkPage(GtkWidget *notebook, PropertyDlgState *state)
{
    return createSlot<2>(notebook, state);
}
GtkWidget *create_Xrunspec_OpenGLPage(GtkWidget *notebook, PropertyDlgState *state)
{
    return createSlot<3>(notebook, state);
}
GtkWidget *create_RDPPage(GtkWidget *notebook, PropertyDlgState *state)
{
    return createSlot<4>(notebook, state);
}

// Listed in page number order, matching kPages.
const PageBuilder kXrunspecPages[] = {create_StartupPage, create_SecureShellPage, create_NetworkPage,
                                      create_Xrunspec_OpenGLPage, create_RDPPage};
// Also the bound for looking into kPages, so it has to grow together with both arrays.
const int kXrunspecPageCount = 5;

// Gives other code a page's binding table without building the page; a number out of range gives
// NULL.
const PageKeyBinding *xrunspecPageTable(int page)
{
    return page >= 0 && page < kXrunspecPageCount ? kPages[page].table : NULL;
}
