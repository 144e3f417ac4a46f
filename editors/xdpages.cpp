// The Xdeskset pages as constant data: per page its widgets, its binding
// table, its validations and its sensitivity rule.
#include <stdlib.h>
#include <string.h>

#include "dialogs/gui.h"
#include "editors/binding.h"
#include "editors/editors.h"
#include "editors/fontdb.h"
#include "editors/propsheet.h"
#include "editors/sharelist.h"
#include "engine/engine_queue.h"
#include "session/messages.h"
#include "session/connmgr.h"
#include "session/launcher.h"
#include "session/utils.h"
#include "src/userfiles.h"
#include "utils/gtkutils.h"
#include "utils/msgbox.h"

// Indexed by slot number, so the order is fixed. Slots 4 and 5, the Screen and Video pages, both
// keep their keys in SCREEN. Entry 13, FONT, belongs to no notebook page: onFont fetches and saves
// it separately.
const char *const kXdesksetSections[PROP_SLOTS] = {
    "INPUT", "STARTUP", "SECURITY", "PROTOCOL", "SCREEN", "SCREEN", "PERFORMANCE",
    "FONT_DEFAULTS", "DEBUG", "SYSADMIN", "TWEB", "PRINT", "OPENGL", "FONT",
};

namespace {

// buildPage turns each kind into a GTK widget, and connectRow picks the signal by it. K_SECRET is
// an entry whose text is not shown, K_FILEMENU an option menu that stays empty until the page is
// populated. A negative kind ends a row table.
enum Kind { K_FRAME, K_HBOX, K_VBOX, K_LABEL, K_CHECK, K_RADIO, K_BUTTON, K_ENTRY, K_SECRET, K_TEXT, K_OPTION, K_FILEMENU, K_SCALE, K_COMBO };
// What a widget's change signal does.
enum Sig { S_NONE, S_REPORT, S_RECOMPUTE, S_BASE, S_EDIT, S_SHARE, S_MOUSEIDLE, S_SNAP, S_FILTER, S_FONT };

// One widget of a page. The rows are built top to bottom, so a parent box and a radio group's
// leader must come before the rows that name them. The row's address is handed to signal handlers
// and kept on text views, so the tables must live as long as the widgets do.
struct WidgetRow {
    int kind;
    // The name that W() looks up. It ties a row to the binding table, the field checks and the
    // sensitivity rules, so a rename has to be made in all of them; a name that no longer matches
    // is passed over silently by S() and A().
    const char *name;
    const char *label;   // text, frame title, or option items separated by '|'
    const char *parent;  // a box or frame box of the page; NULL for the page's column
    const char *extra;   // frame: its box; label: mnemonic target; radio: group leader;
                         // combo: its entry; edit button: its file menu; filter: focus target
    int sig;
    // 0 sets no limit. A width from 1 to 5 also narrows the entry to 6 characters on screen; 255
    // only limits the text.
    int width;           // entry: most characters
};

// CHECK_RANGE tests against both lo and hi. CHECK_AT_LEAST passes only lo to the test, so hi is
// written as 0 in those rows and means nothing.
enum { CHECK_RANGE, CHECK_AT_LEAST };
// A number test on one entry, run by runChecks in table order. The first entry that fails stops
// the run and gets shown to the user, so the order decides which error is seen first.
struct FieldCheck {
    const char *widget;
    int kind;
    int lo, hi;
};

// Sets which widgets of a page can be used. e is nonzero when the settings may be edited. With
// full zero, a rule that reads it sets only its base state; with full set it also applies what
// depends on the current check boxes, radio buttons and menus. Several rules ignore full and do
// both each time.
typedef void (*SensRule)(PropertyDlgState *st, GtkWidget *page, int e, int full);
// Fills list with the server files of a group. 1 means success; after any other result the list
// may still hold something, and fillFileMenu frees it in both cases.
typedef int (*FileListFn)(PLIST *list, const char *group);

// Everything that the shared code needs to build, fill, check and store one page. A new page needs
// its entry in kPages and also a createSlot instance in kXdesksetPages.
struct PageDesc {
    // Index into the sheet's slots and pages, and the key that descOfSlot searches for.
    int slot;
    const char *tab;       // tab label and popup entry
    const char *tabName;   // tab label widget
    const WidgetRow *rows;
    // Links the settings keys to widget names for loading and storing. protocolSens and debugSens
    // also walk their tables to find the widgets to switch.
    const PageKeyBinding *table;
    const FieldCheck *checks;  // ended by a NULL widget
    int checkAlways;           // validated also when unchanged
    SensRule sens;
    const char *fileMenu;      // the page's server file menu, or NULL
    // Called only when fileMenu is set, so it is NULL on the pages without a file menu.
    FileListFn listFiles;
    // The widget that takes the focus once the page has been populated.
    const char *focus;
};

// ---- converters ----

const char *const kAccessCtr[] = {"file", "enabled", "disabled", NULL};
// Same order as the items of cmbStartup, since the menu index stands for the value. commSens
// relies on it too: index 1 is query, 2 broadcast and 3 indirect.
const char *const kMode[] = {"passive", "query", "broadcast", "indirect", NULL};
// Same order as the items of cmbServer: Auto Select, PseudoColor, TrueColor.
const char *const kVisual[] = {"auto", "pseudo", "true", NULL};
// Same order as the items of cmbManager. screenSens tests for index 1, the X window manager, so
// moving an entry changes that rule as well.
const char *const kManager[] = {"Native", "X", "DefaultToNative", NULL};
// Same order as the radio buttons in the binding, rdbMM and then rdbDPI.
const char *const kScreenSize[] = {"mm", "dpi", NULL};
// Same order as the items of cmbStore: None, When Mapped, Always.
const char *const kBackStore[] = {"none", "whenmapped", "always", NULL};
// Same order as the items of cmbSpeed. perfSens takes index 2, slow, as the case in which the
// compression choice is turned off.
const char *const kSpeed[] = {"auto", "fast", "slow", NULL};
// Same order as the items of cmbCompression: All Data, Large Data Only, None.
const char *const kCompression[] = {"all", "large_only", "none", NULL};
// The stored numbers run against the menu order: the first item, Print Automatically, stands for
// "2", Ask User for "1" and Do Not Ask User for "0". Without this list the plain index would swap
// the first and last choice.
const char *const kPrompt[] = {"2", "1", "0", NULL};

// Defines the two converters that a binding row needs for one value list: nameTo turns the stored
// word into the widget's value, nameFrom turns it back. Both get the same list and fallback index,
// so the two directions cannot drift apart.
#define ENUM_PAIR(name, list, fallback)                                                 \
    void name##To(char *v, CfgFile **) { keyToWidgetVal(v, list, fallback); }           \
    void name##From(char *v, CfgFile **) { keyFromWidgetVal(v, list, fallback); }
// The radio buttons follow this list: "file" is rdbACL, "enabled" is rdbNoHost and "disabled" is
// rdbAnyHost. The words tell whether access control is on, so "disabled" is the setting that lets
// any host in. The fallback index 2 is "disabled", the same as the key's default.
ENUM_PAIR(access, kAccessCtr, 2)
ENUM_PAIR(mode, kMode, 0)
ENUM_PAIR(visual, kVisual, 0)
ENUM_PAIR(manager, kManager, 2)
ENUM_PAIR(screenSize, kScreenSize, 0)
ENUM_PAIR(backStore, kBackStore, 1)
ENUM_PAIR(speed, kSpeed, 0)
ENUM_PAIR(compression, kCompression, 1)
ENUM_PAIR(prompt, kPrompt, 0)

const char kAutoSelect[] = "Auto Select";
// An empty KeyboardFile has no row of its own in the file menu, so it is replaced by the label of
// the row that fillFileMenu puts on top. The value is rewritten in place: the buffer needs room
// for 12 bytes, 11 letters and the ending zero.
void autoSelectTo(char *v, CfgFile **)
{
    if (!*v)
        strcpy(v, kAutoSelect);
}
// The way back: the label becomes the empty string again, so the display text never reaches the
// settings file. The label is compared byte for byte and is not translated, here or in
// fillFileMenu; translating it in one place only would break the match.
void autoSelectFrom(char *v, CfgFile **)
{
    if (strcmp(v, kAutoSelect) == 0)
        *v = 0;
}

// A check box bound to a key, with no converters.
#define T(sec, key, def, w) {sec, key, def, {w, NULL}, BIND_TOGGLE, NULL, NULL}
// A text entry bound to a key, with no converters. The default is text as well, also for numbers.
#define E(sec, key, def, w) {sec, key, def, {w, NULL}, BIND_ENTRY, NULL, NULL}
// Ends a binding table. The loops over a table stop at the NULL key.
#define END {NULL, NULL, NULL, {NULL}, 0, NULL, NULL}

// ---- Input (0) ----
const PageKeyBinding kInputTable[] = {
    {"INPUT", "KeyboardFile", "", {"cmbMappingFile", NULL}, BIND_FILE_MENU, autoSelectTo, autoSelectFrom},
    T("INPUT", "AllowKbdMod", "0", "chkModifyKbdMapping"),
    T("INPUT", "AltGrWorkaround", "0", "chkAltSimulation"),
    T("INPUT", "MidBtnEmul", "0", "chkMiddleBtn"),
    E("INPUT", "MidBtnInt", "100", "edtClick"),
    T("INPUT", "MouseWheelHandling", "1", "chkWheel"),
    END,
};
// edtClick is the only number on this page. The Middle Button check box recomputes the rule
// because the click interval can be used only while that box is on.
const WidgetRow kInputRows[] = {
    {K_FRAME, "frmKeyboard", N_("Keyboard Input"), NULL, "vbxKeyboard", S_NONE, 0},
    {K_HBOX, "hbxMappingFile", NULL, "vbxKeyboard", NULL, S_NONE, 0},
    {K_LABEL, "lblMappingFile", N_("_Keyboard Mapping File:"), "hbxMappingFile", "cmbMappingFile", S_NONE, 0},
    {K_FILEMENU, "cmbMappingFile", NULL, "hbxMappingFile", NULL, S_REPORT, 0},
    {K_CHECK, "chkModifyKbdMapping", N_("Allow _X Clients to Modify Keyboard Mapping"), "vbxKeyboard", NULL, S_REPORT, 0},
    {K_CHECK, "chkAltSimulation", N_("Enable Alt_Gr Simulation"), "vbxKeyboard", NULL, S_REPORT, 0},
    {K_FRAME, "frmMouse", N_("Mouse Input"), NULL, "vbxMouse", S_NONE, 0},
    {K_CHECK, "chkMiddleBtn", N_("_Middle Button Emulation"), "vbxMouse", NULL, S_RECOMPUTE, 0},
    {K_HBOX, "hbxClick", NULL, "vbxMouse", NULL, S_NONE, 0},
    {K_LABEL, "lblClick", N_("Click _Interval:"), "hbxClick", "edtClick", S_NONE, 0},
    {K_ENTRY, "edtClick", NULL, "hbxClick", NULL, S_REPORT, 255},
    {K_LABEL, "lblInterval", N_("msec."), "hbxClick", NULL, S_NONE, 0},
    {K_CHECK, "chkWheel", N_("_Wheel Movement Sends Mouse Button Event (Button 4/5)"), "vbxMouse", NULL, S_REPORT, 0},
    {-1, NULL, NULL, NULL, NULL, 0, 0},
};
// The interval is in milliseconds: the default of 100 passes, 40 or 2500 does not.
const FieldCheck kInputChecks[] = {{"edtClick", CHECK_RANGE, 50, 2000}, {NULL, 0, 0, 0}};

// ---- Communication (1) ----
const PageKeyBinding kCommTable[] = {
    {"STARTUP", "Mode", "passive", {"cmbStartup", NULL}, BIND_OPTION_INDEX, modeTo, modeFrom},
    E("STARTUP", "XdmQueryHost", "", "edtQueryHost"),
    E("STARTUP", "XdmIndirectHost", "", "edtIndirectHost"),
    T("STARTUP", "XdmHostFileEnable", "0", "chkHostList"),
    {"STARTUP", "XdmHostFile", "", {"cmbHostList", NULL}, BIND_FILE_MENU, NULL, NULL},
    T("STARTUP", "XdmAddrEnable", "1", "chkBroadcast"),
    E("STARTUP", "XdmBroadcastAddr", "255.255.255.255", "edtBroadcast"),
    T("STARTUP", "KeepAlives", "0", "chkKeepAlive"),
    T("STARTUP", "XdmBroadcastSelectFirst", "0", "chkFirstDM"),
    E("STARTUP", "XdmDspClass", "QRNLeanXserver", "edtDispClass"),
    T("STARTUP", "XdmAuthentication", "0", "chkXDM"),
    E("STARTUP", "XdmDspKey", "", "edtXDM"),
    END,
};
// chkBroadcast names the frame frmEnableBroadcast itself as its parent, not the box
// vbxBroadcastAddress inside it, and so becomes the frame's title. Box names such as
// hbxQueryIndrect are only keys, but their spelling must be the same in the frame row and in the
// children.
const WidgetRow kCommRows[] = {
    {K_HBOX, "hbxStartup", NULL, NULL, NULL, S_NONE, 0},
    {K_LABEL, "lblStartup", N_("Startup Mo_de:"), "hbxStartup", "cmbStartup", S_NONE, 0},
    {K_OPTION, "cmbStartup", N_ITEMS("Passive|XDMCP Query|XDMCP Broadcast|XDMCP Indirect"), "hbxStartup", NULL, S_RECOMPUTE, 0},
    {K_HBOX, "hbxQueryIndrect", NULL, NULL, NULL, S_NONE, 0},
    {K_FRAME, "frmQuery", N_("XDMCP Query"), "hbxQueryIndrect", "hbxQueryAddress", S_NONE, 0},
    {K_LABEL, "lblQueryHost", N_("Ho_st:"), "hbxQueryAddress", "edtQueryHost", S_NONE, 0},
    {K_ENTRY, "edtQueryHost", NULL, "hbxQueryAddress", NULL, S_REPORT, 255},
    {K_FRAME, "frmIndirect", N_("XDMCP Indirect"), "hbxQueryIndrect", "hbxIndrectAddress", S_NONE, 0},
    {K_LABEL, "lblIndirectHost", N_("Hos_t:"), "hbxIndrectAddress", "edtIndirectHost", S_NONE, 0},
    {K_ENTRY, "edtIndirectHost", NULL, "hbxIndrectAddress", NULL, S_REPORT, 255},
    {K_FRAME, "frmBroadcast", N_("XDMCP Broadcast"), NULL, "vbxHostListFile", S_NONE, 0},
    {K_CHECK, "chkHostList", N_("Use Host _List File:"), "vbxHostListFile", NULL, S_RECOMPUTE, 0},
    {K_HBOX, "hbxFileList", NULL, "vbxHostListFile", NULL, S_NONE, 0},
    {K_FILEMENU, "cmbHostList", NULL, "hbxFileList", NULL, S_BASE, 0},
    {K_BUTTON, "btnXDMCP", N_("_Edit..."), "hbxFileList", "cmbHostList", S_EDIT, 0},
    {K_CHECK, "chkFirstDM", N_("Select First Display _Manager"), "vbxHostListFile", NULL, S_REPORT, 0},
    {K_FRAME, "frmEnableBroadcast", NULL, "vbxHostListFile", "vbxBroadcastAddress", S_NONE, 0},
    {K_CHECK, "chkBroadcast", N_("Enable _Broadcast/Multicast"), "frmEnableBroadcast", NULL, S_RECOMPUTE, 0},
    {K_LABEL, "lblBroadcastAddress", N_("Add_ress:"), "vbxBroadcastAddress", "edtBroadcast", S_NONE, 0},
    {K_ENTRY, "edtBroadcast", NULL, "vbxBroadcastAddress", NULL, S_REPORT, 255},
    {K_CHECK, "chkKeepAlive", N_("_Keep Alive"), "vbxBroadcastAddress", NULL, S_RECOMPUTE, 0},
    {K_FRAME, "frmCommMisc", N_("Miscellaneous"), NULL, "vbxCommMisc", S_NONE, 0},
    {K_HBOX, "hbxDispClass", NULL, "vbxCommMisc", NULL, S_NONE, 0},
    {K_LABEL, "lblDispClass", N_("Dis_play Class:"), "hbxDispClass", "edtDispClass", S_NONE, 0},
    {K_ENTRY, "edtDispClass", NULL, "hbxDispClass", NULL, S_REPORT, 255},
    {K_CHECK, "chkXDM", N_("Enable XDM A_uthentication"), "vbxCommMisc", NULL, S_RECOMPUTE, 0},
    {K_HBOX, "hbxXDM", NULL, "vbxCommMisc", NULL, S_NONE, 0},
    {K_LABEL, "lblXDM", N_("_XDM Authentication Key:"), "hbxXDM", "edtXDM", S_NONE, 0},
    {K_SECRET, "edtXDM", NULL, "hbxXDM", NULL, S_REPORT, 255},
    {-1, NULL, NULL, NULL, NULL, 0, 0},
};

// ---- Security (2) ----
const PageKeyBinding kSecurityTable[] = {
    {"SECURITY", "AccessCtr", "disabled", {"rdbACL", "rdbNoHost", "rdbAnyHost", NULL}, BIND_RADIO_GROUP, accessTo, accessFrom},
    {"SECURITY", "AccessFile", "", {"cmbACL", NULL}, BIND_FILE_MENU, NULL, NULL},
    T("SECURITY", "AllowAccessMod", "0", "chkModifyACL"),
    T("SECURITY", "UseXauth", "0", "chkUserACL"),
    E("SECURITY", "XauthFile", ".Xauthority", "edtUserACL"),
    END,
};
// rdbACL comes first because the other two radio buttons name it as their group leader, and a
// leader must exist by the time they are built. The menu and the Edit button stand between them on
// screen without touching the group.
const WidgetRow kSecurityRows[] = {
    {K_FRAME, "frmACL", N_("Host Access Control List"), NULL, "vbxACL", S_NONE, 0},
    {K_RADIO, "rdbACL", N_("Use Host ACL _File:"), "vbxACL", NULL, S_RECOMPUTE, 0},
    {K_HBOX, "hbxACL", NULL, "vbxACL", NULL, S_NONE, 0},
    {K_FILEMENU, "cmbACL", NULL, "hbxACL", NULL, S_BASE, 0},
    {K_BUTTON, "btnACL", N_("_Edit..."), "hbxACL", "cmbACL", S_EDIT, 0},
    {K_RADIO, "rdbNoHost", N_("_No Host Access"), "vbxACL", "rdbACL", S_RECOMPUTE, 0},
    {K_RADIO, "rdbAnyHost", N_("Any Ho_st Access"), "vbxACL", "rdbACL", S_RECOMPUTE, 0},
    {K_CHECK, "chkModifyACL", N_("Allow _X Clients to Modify Host ACL"), "vbxACL", NULL, S_REPORT, 0},
    {K_FRAME, "frmUserACL", N_("User Access Control List"), NULL, "vbxUserACL", S_NONE, 0},
    {K_CHECK, "chkUserACL", N_("_Use User ACL File:"), "vbxUserACL", NULL, S_RECOMPUTE, 0},
    {K_ENTRY, "edtUserACL", NULL, "vbxUserACL", NULL, S_REPORT, 255},
    {-1, NULL, NULL, NULL, NULL, 0, 0},
};

// ---- Protocol (3) ----
const PageKeyBinding kProtocolTable[] = {
    T("PROTOCOL", "DECWindows", "0", "chkDEC"),
    T("PROTOCOL", "VendorStrEnable", "0", "chkVendor"),
    E("PROTOCOL", "VendorStr", "", "edtVendor"),
    T("PROTOCOL", "Big-Requests", "1", "chkBigRequest"),
    T("PROTOCOL", "MITSHM", "0", "chkMIT"),
    T("PROTOCOL", "RANDR", "1", "chkRandr"),
    T("PROTOCOL", "Record", "1", "chkRecord"),
    T("PROTOCOL", "Render", "1", "chkRender"),
    T("PROTOCOL", "DisablePseudoColorSupport", "1", "chkPseudoColor"),
    T("PROTOCOL", "Shape", "1", "chkShape"),
    T("PROTOCOL", "Sync", "0", "chkSync"),
    T("PROTOCOL", "Xinput", "1", "chkXInput"),
    T("PROTOCOL", "X-Resource", "1", "chkXResource"),
    T("PROTOCOL", "Xtest", "1", "chkXtest"),
    T("PROTOCOL", "Composite", "0", "chkComposite"),
    T("PROTOCOL", "DAMAGE", "1", "chkDamage"),
    T("PROTOCOL", "Dbe", "1", "chkDBuffer"),
    T("PROTOCOL", "XFIXES", "1", "chkXfixes"),
    T("PROTOCOL", "XF86Misc", "0", "chkMisc"),
    T("PROTOCOL", "XF86VidMode", "0", "chkVidMode"),
    T("PROTOCOL", "XF86BigFont", "1", "chkBigFont"),
    T("PROTOCOL", "Xinerama", "1", "chkXinerama"),
    END,
};
// The box name alnVendor does not begin with "hbx", so that frame lays out its content vertically;
// hbxXServer and hbxExt run across. chkVendor and chkRender are the titles of their frames and
// control what is inside.
const WidgetRow kProtocolRows[] = {
    {K_FRAME, "frmXServer", N_("X Server Protocol"), NULL, "hbxXServer", S_NONE, 0},
    {K_CHECK, "chkDEC", N_("DEC_windows Compatibility"), "hbxXServer", NULL, S_REPORT, 0},
    {K_FRAME, "frmVendor", NULL, "hbxXServer", "alnVendor", S_NONE, 0},
    {K_CHECK, "chkVendor", N_("Custom _Vendor String"), "frmVendor", NULL, S_RECOMPUTE, 0},
    {K_ENTRY, "edtVendor", NULL, "alnVendor", NULL, S_REPORT, 255},
    {K_FRAME, "frmExt", N_("Extensions"), NULL, "hbxExt", S_NONE, 0},
    {K_VBOX, "vbxExtLeft", NULL, "hbxExt", NULL, S_NONE, 0},
    {K_CHECK, "chkBigRequest", N_("BIG-RE_QUESTS"), "vbxExtLeft", NULL, S_REPORT, 0},
    {K_CHECK, "chkComposite", N_("Compo_site"), "vbxExtLeft", NULL, S_REPORT, 0},
    {K_CHECK, "chkDamage", N_("_DAMAGE"), "vbxExtLeft", NULL, S_REPORT, 0},
    {K_CHECK, "chkDBuffer", N_("DOUBLE-_BUFFER"), "vbxExtLeft", NULL, S_REPORT, 0},
    {K_CHECK, "chkMIT", N_("_MIT-SHM"), "vbxExtLeft", NULL, S_REPORT, 0},
    {K_CHECK, "chkRandr", N_("_RANDR"), "vbxExtLeft", NULL, S_REPORT, 0},
    {K_CHECK, "chkRecord", N_("R_ECORD"), "vbxExtLeft", NULL, S_REPORT, 0},
    {K_FRAME, "frmRender", NULL, "vbxExtLeft", "vbxRender", S_NONE, 0},
    {K_CHECK, "chkRender", N_("RE_NDER"), "frmRender", NULL, S_RECOMPUTE, 0},
    {K_CHECK, "chkPseudoColor", N_("Disab_le When Using PseudoColor"), "vbxRender", NULL, S_REPORT, 0},
    {K_VBOX, "vbxExtRight", NULL, "hbxExt", NULL, S_NONE, 0},
    {K_CHECK, "chkShape", N_("SHA_PE"), "vbxExtRight", NULL, S_REPORT, 0},
    {K_CHECK, "chkSync", N_("S_YNC"), "vbxExtRight", NULL, S_REPORT, 0},
    {K_CHECK, "chkXfixes", N_("X_FIXES"), "vbxExtRight", NULL, S_REPORT, 0},
    {K_CHECK, "chkBigFont", N_("XFree86-Bi_gfont"), "vbxExtRight", NULL, S_REPORT, 0},
    {K_CHECK, "chkMisc", N_("XFree_86-Misc"), "vbxExtRight", NULL, S_REPORT, 0},
    {K_CHECK, "chkVidMode", N_("XFree8_6-VidMode"), "vbxExtRight", NULL, S_REPORT, 0},
    {K_CHECK, "chkXinerama", N_("X_INERAMA"), "vbxExtRight", NULL, S_REPORT, 0},
    {K_CHECK, "chkXInput", N_("_XInputExtension"), "vbxExtRight", NULL, S_REPORT, 0},
    {K_CHECK, "chkXResource", N_("X-Reso_urce"), "vbxExtRight", NULL, S_REPORT, 0},
    {K_CHECK, "chkXtest", N_("X_TEST"), "vbxExtRight", NULL, S_REPORT, 0},
    {-1, NULL, NULL, NULL, NULL, 0, 0},
};

// ---- Screen (4) ----
const PageKeyBinding kScreenTable[] = {
    {"SCREEN", "Visual", "auto", {"cmbServer", NULL}, BIND_OPTION_INDEX, visualTo, visualFrom},
    T("SCREEN", "Panning", "0", "chkPanning"),
    T("SCREEN", "SunCompatible", "0", "chkSunColormap"),
    T("SCREEN", "MultipleDepths", "1", "chkMultiColorDepth"),
    T("SCREEN", "EnableReset", "1", "chkResetX"),
    T("SCREEN", "ExitOnReset", "0", "chkExit"),
    T("SCREEN", "CloseWarn", "1", "chkClose"),
    T("SCREEN", "SuspendOnExit", "0", "chkSuspendOnExit"),
    {"SCREEN", "MultipleWindowMode", "0", {"rdbSingle", "rdbMultiple", NULL}, BIND_RADIO_GROUP, NULL, NULL},
    {"SCREEN", "MultipleWindowModeWManager", "DefaultToNative", {"cmbManager", NULL}, BIND_OPTION_INDEX, managerTo, managerFrom},
    T("SCREEN", "FitWindowToDisplay", "0", "chkFit"),
    T("SCREEN", "CascadeWindows", "1", "chkCascade"),
    E("SCREEN", "Width", "0", "edtWidth"),
    E("SCREEN", "Height", "0", "edtHeight"),
    T("SCREEN", "SaveGeometry", "0", "chkSaveGeometry"),
    T("SCREEN", "FullScreen", "0", "chkFullScreen"),
    END,
};
// rdbMultiple leads the radio group since it is built first, while the binding lists rdbSingle
// first. The stored value follows the binding: 0 is single and 1 is multiple. The layout can thus
// change without changing the meaning of stored files.
const WidgetRow kScreenRows[] = {
    {K_FRAME, "frmScreen", N_("General"), NULL, "tblScreen", S_NONE, 0},
    {K_HBOX, "hbxServer", NULL, "tblScreen", NULL, S_NONE, 0},
    {K_LABEL, "lblServer", N_("Server _Visual:"), "hbxServer", "cmbServer", S_NONE, 0},
    {K_OPTION, "cmbServer", N_ITEMS("Auto Select|PseudoColor|TrueColor"), "hbxServer", NULL, S_REPORT, 0},
    {K_CHECK, "chkPanning", N_("_Panning"), "tblScreen", NULL, S_REPORT, 0},
    {K_CHECK, "chkSunColormap", N_("Sun Micros_ystems Compatible Colormap"), "tblScreen", NULL, S_REPORT, 0},
    {K_CHECK, "chkMultiColorDepth", N_("Mu_ltiple Color Depths Support"), "tblScreen", NULL, S_REPORT, 0},
    {K_CHECK, "chkResetX", N_("R_eset X Server When Last X Client Exits"), "tblScreen", NULL, S_RECOMPUTE, 0},
    {K_CHECK, "chkExit", N_("E_xit on X Server Reset"), "tblScreen", NULL, S_REPORT, 0},
    {K_CHECK, "chkClose", N_("Close Wa_rning on Exit"), "tblScreen", NULL, S_REPORT, 0},
    {K_CHECK, "chkSuspendOnExit", N_("Suspend on Exit"), "tblScreen", NULL, S_REPORT, 0},
    {K_FRAME, "frmWindow", N_("Window Mode"), NULL, "hbxWindow", S_NONE, 0},
    {K_FRAME, "frmMultiple", NULL, "hbxWindow", "vbxMultiple", S_NONE, 0},
    {K_RADIO, "rdbMultiple", N_("_Multiple"), "frmMultiple", NULL, S_RECOMPUTE, 0},
    {K_LABEL, "lblManager", N_("Win_dow Manager:"), "vbxMultiple", "cmbManager", S_NONE, 0},
    {K_OPTION, "cmbManager", N_ITEMS("Native|X|Default to Native"), "vbxMultiple", NULL, S_RECOMPUTE, 0},
    {K_CHECK, "chkFit", N_("_Fit Window to Display"), "vbxMultiple", NULL, S_REPORT, 0},
    {K_CHECK, "chkCascade", N_("Cascade Wi_ndows"), "vbxMultiple", NULL, S_REPORT, 0},
    {K_FRAME, "frmSingle", NULL, "hbxWindow", "vbxSingle", S_NONE, 0},
    {K_RADIO, "rdbSingle", N_("_Single"), "frmSingle", "rdbMultiple", S_RECOMPUTE, 0},
    {K_FRAME, "frmRoot", N_("Root Size"), "vbxSingle", "tblRoot", S_NONE, 0},
    {K_HBOX, "hbxRootW", NULL, "tblRoot", NULL, S_NONE, 0},
    {K_LABEL, "lblWidth", N_("_Width:"), "hbxRootW", "edtWidth", S_NONE, 0},
    {K_ENTRY, "edtWidth", NULL, "hbxRootW", NULL, S_REPORT, 5},
    {K_LABEL, "lblWpix", N_("pixels"), "hbxRootW", NULL, S_NONE, 0},
    {K_HBOX, "hbxRootH", NULL, "tblRoot", NULL, S_NONE, 0},
    {K_LABEL, "lblHeight", N_("He_ight:"), "hbxRootH", "edtHeight", S_NONE, 0},
    {K_ENTRY, "edtHeight", NULL, "hbxRootH", NULL, S_REPORT, 5},
    {K_LABEL, "lblHpix", N_("pixels"), "hbxRootH", NULL, S_NONE, 0},
    {K_CHECK, "chkSaveGeometry", N_("Save _Geometry On Exit"), "vbxSingle", NULL, S_REPORT, 0},
    {K_CHECK, "chkFullScreen", N_("F_ull Screen"), "vbxSingle", NULL, S_RECOMPUTE, 0},
    {-1, NULL, NULL, NULL, NULL, 0, 0},
};
// Both sizes may be 0, which is also their default. The two entries accept at most 5 characters,
// enough for the limit of 8192.
const FieldCheck kScreenChecks[] = {{"edtWidth", CHECK_RANGE, 0, 8192}, {"edtHeight", CHECK_RANGE, 0, 8192}, {NULL, 0, 0, 0}};

// ---- Video (5) ----
const PageKeyBinding kVideoTable[] = {
    {"SCREEN", "ScreenSize", "dpi", {"rdbMM", "rdbDPI", NULL}, BIND_RADIO_GROUP, screenSizeTo, screenSizeFrom},
    E("SCREEN", "WidthInMM", "0", "edtWidth"),
    E("SCREEN", "HeightInMM", "0", "edtHeight"),
    E("SCREEN", "DotsPerInch", "100", "edtDPI"),
    {"SCREEN", "RGBFile", "", {"cmbRGB", NULL}, BIND_FILE_MENU, NULL, NULL},
    END,
};
// edtWidth and edtHeight exist on the Screen page too. They do not clash, because names are looked
// up within one page. The DPI row makes two named widgets: the combo cmbDPI, used for sensitivity,
// and its inner entry edtDPI, used for the binding and the check.
const WidgetRow kVideoRows[] = {
    {K_FRAME, "frmScreen", N_("Screen Size"), NULL, "vbxScreen", S_NONE, 0},
    {K_RADIO, "rdbMM", N_("_Specify in mm"), "vbxScreen", NULL, S_RECOMPUTE, 0},
    {K_HBOX, "hbxSizeW", NULL, "vbxScreen", NULL, S_NONE, 0},
    {K_LABEL, "lblWidth", N_("_Width:"), "hbxSizeW", "edtWidth", S_NONE, 0},
    {K_ENTRY, "edtWidth", NULL, "hbxSizeW", NULL, S_REPORT, 5},
    {K_LABEL, "lblWidthMM", N_("mm"), "hbxSizeW", NULL, S_NONE, 0},
    {K_HBOX, "hbxSizeH", NULL, "vbxScreen", NULL, S_NONE, 0},
    {K_LABEL, "lblHeight", N_("He_ight:"), "hbxSizeH", "edtHeight", S_NONE, 0},
    {K_ENTRY, "edtHeight", NULL, "hbxSizeH", NULL, S_REPORT, 5},
    {K_LABEL, "lblHeightMM", N_("mm"), "hbxSizeH", NULL, S_NONE, 0},
    {K_RADIO, "rdbDPI", N_("Compute _Based on Monitor DPI"), "vbxScreen", "rdbMM", S_RECOMPUTE, 0},
    {K_HBOX, "hbxDPI", NULL, "vbxScreen", NULL, S_NONE, 0},
    {K_LABEL, "lblDPI", N_("_DPI:"), "hbxDPI", "edtDPI", S_NONE, 0},
    {K_COMBO, "cmbDPI", "75|100", "hbxDPI", "edtDPI", S_REPORT, 0},
    {K_FRAME, "frmRGB", N_("_RGB Database"), NULL, "hbxRGB", S_NONE, 0},
    {K_FILEMENU, "cmbRGB", NULL, "hbxRGB", NULL, S_BASE, 0},
    {K_BUTTON, "btnRGB", N_("_Edit..."), "hbxRGB", "cmbRGB", S_EDIT, 0},
    {-1, NULL, NULL, NULL, NULL, 0, 0},
};
// The millimetre sizes may be 0. The DPI can be typed freely besides the offered 75 and 100, which
// is why it has a range of its own.
const FieldCheck kVideoChecks[] = {{"edtWidth", CHECK_RANGE, 0, 999},
                                   {"edtHeight", CHECK_RANGE, 0, 999},
                                   {"edtDPI", CHECK_RANGE, 50, 300},
                                   {NULL, 0, 0, 0}};

// ---- Performance (6) ----
const PageKeyBinding kPerfTable[] = {
    T("PERFORMANCE", "Exact0WidthLines", "0", "chkZeroWidth"),
    T("PERFORMANCE", "DraftMode", "1", "chkDraft"),
    T("PERFORMANCE", "PeekReq", "1", "chkBatch"),
    T("PERFORMANCE", "ReduceWinExposure", "1", "chkExposure"),
    {"PERFORMANCE", "MaxBackStore", "always", {"cmbStore", NULL}, BIND_OPTION_INDEX, backStoreTo, backStoreFrom},
    T("PERFORMANCE", "SaveUnders", "1", "chkUnders"),
    T("PERFORMANCE", "EnableImageCaching", "1", "chkImages"),
    E("PERFORMANCE", "ImageCacheSize", "2", "edtLarge"),
    E("PERFORMANCE", "MaxImageCacheSize", "100", "edtLimit"),
    T("PERFORMANCE", "EnableFontCaching", "1", "chkFonts"),
    E("PERFORMANCE", "MaxFontCache", "100", "edtFonts"),
    T("PERFORMANCE", "ClearCache", "0", "chkClearCache"),
    {"PERFORMANCE", "JpegQuality", "0", {"hscCompress", NULL}, BIND_SLIDER, NULL, NULL},
    {"PERFORMANCE", "ConnectSpeed", "auto", {"cmbSpeed", NULL}, BIND_OPTION_INDEX, speedTo, speedFrom},
    {"PERFORMANCE", "FastConnCompression", "large_only", {"cmbCompression", NULL}, BIND_OPTION_INDEX, compressionTo, compressionFrom},
    T("PERFORMANCE", "EnableShadowWindow", "0", "chkShadow"),
    {"PERFORMANCE", "ShadowWindow", "", {"txtWinName", NULL}, BIND_TEXTVIEW, NULL, NULL},
    END,
};
// In the row of txtWinName the extra field is the focus target for the TAB key. "btnOK" is a
// special value: that button belongs to the dialog, not to this page, and onFilter looks it up
// there. The four quality labels stand in one row under the slider, from Low to Highest.
const WidgetRow kPerfRows[] = {
    {K_HBOX, "hbxPerform", NULL, NULL, NULL, S_NONE, 0},
    {K_VBOX, "vbxLeft", NULL, "hbxPerform", NULL, S_NONE, 0},
    {K_FRAME, "frmDrawing", N_("Drawing"), "vbxLeft", "vbxDrawing", S_NONE, 0},
    {K_CHECK, "chkZeroWidth", N_("Exact _Zero-Width Lines"), "vbxDrawing", NULL, S_REPORT, 0},
    {K_CHECK, "chkDraft", N_("_Draft Mode"), "vbxDrawing", NULL, S_REPORT, 0},
    {K_CHECK, "chkBatch", N_("_Batch Requests"), "vbxDrawing", NULL, S_REPORT, 0},
    {K_CHECK, "chkExposure", N_("Limit Window Exposu_res"), "vbxDrawing", NULL, S_RECOMPUTE, 0},
    {K_HBOX, "hbxStore", NULL, "vbxDrawing", NULL, S_NONE, 0},
    {K_LABEL, "lblStore", N_("Bac_king Store:"), "hbxStore", "cmbStore", S_NONE, 0},
    {K_OPTION, "cmbStore", N_ITEMS("None|When Mapped|Always"), "hbxStore", NULL, S_RECOMPUTE, 0},
    {K_CHECK, "chkUnders", N_("Save _Unders"), "vbxDrawing", NULL, S_REPORT, 0},
    {K_FRAME, "frmCaching", N_("Caching"), "vbxLeft", "vbxCaching", S_NONE, 0},
    {K_FRAME, "frmImages", NULL, "vbxCaching", "tblImages", S_NONE, 0},
    {K_CHECK, "chkImages", N_("Ima_ges"), "frmImages", NULL, S_RECOMPUTE, 0},
    {K_HBOX, "hbxLarge", NULL, "tblImages", NULL, S_NONE, 0},
    {K_LABEL, "lblLarge", N_("_Larger Than:"), "hbxLarge", "edtLarge", S_NONE, 0},
    {K_ENTRY, "edtLarge", NULL, "hbxLarge", NULL, S_REPORT, 5},
    {K_LABEL, "lblKB", N_("KB"), "hbxLarge", NULL, S_NONE, 0},
    {K_HBOX, "hbxLimit", NULL, "tblImages", NULL, S_NONE, 0},
    {K_LABEL, "lblLimit", N_("Disk Space Limi_t:"), "hbxLimit", "edtLimit", S_NONE, 0},
    {K_ENTRY, "edtLimit", NULL, "hbxLimit", NULL, S_REPORT, 5},
    {K_LABEL, "lblMB", N_("MB"), "hbxLimit", NULL, S_NONE, 0},
    {K_FRAME, "frmFonts", NULL, "vbxCaching", "hbxFonts", S_NONE, 0},
    {K_CHECK, "chkFonts", N_("_Fonts"), "frmFonts", NULL, S_RECOMPUTE, 0},
    {K_LABEL, "lblFonts", N_("Number of Font_s:"), "hbxFonts", "edtFonts", S_NONE, 0},
    {K_ENTRY, "edtFonts", NULL, "hbxFonts", NULL, S_REPORT, 5},
    {K_CHECK, "chkClearCache", N_("Clear Cache when Clie_nt Exits"), "vbxCaching", NULL, S_REPORT, 0},
    {K_VBOX, "vbxRight", NULL, "hbxPerform", NULL, S_NONE, 0},
    {K_FRAME, "frmConnection", N_("Connection"), "vbxRight", "tblConnection", S_NONE, 0},
    {K_HBOX, "hbxSpeed", NULL, "tblConnection", NULL, S_NONE, 0},
    {K_LABEL, "lblSpeed", N_("Sp_eed:"), "hbxSpeed", "cmbSpeed", S_NONE, 0},
    {K_OPTION, "cmbSpeed", N_ITEMS("Auto Detect|Fast|Slow"), "hbxSpeed", NULL, S_RECOMPUTE, 0},
    {K_HBOX, "hbxCompression", NULL, "tblConnection", NULL, S_NONE, 0},
    {K_LABEL, "lblCompression", N_("Com_pression:"), "hbxCompression", "cmbCompression", S_NONE, 0},
    {K_OPTION, "cmbCompression", N_ITEMS("All Data|Large Data Only|None"), "hbxCompression", NULL, S_REPORT, 0},
    {K_FRAME, "frmCompress", NULL, "vbxRight", "vbxCompress", S_NONE, 0},
    {K_LABEL, "lblCompress", N_("I_mage Quality"), "vbxCompress", "hscCompress", S_NONE, 0},
    {K_SCALE, "hscCompress", NULL, "vbxCompress", NULL, S_SNAP, 0},
    {K_HBOX, "hbxCompress", NULL, "vbxCompress", NULL, S_NONE, 0},
    {K_LABEL, "lblLow", N_("Low"), "hbxCompress", NULL, S_NONE, 0},
    {K_LABEL, "lblMedium", N_("Medium"), "hbxCompress", NULL, S_NONE, 0},
    {K_LABEL, "lblHigh", N_("High"), "hbxCompress", NULL, S_NONE, 0},
    {K_LABEL, "lblLossless", N_("Highest"), "hbxCompress", NULL, S_NONE, 0},
    {K_FRAME, "frmShadow", NULL, "vbxRight", "vbxShadow", S_NONE, 0},
    {K_CHECK, "chkShadow", N_("Shadow W_indow"), "frmShadow", NULL, S_RECOMPUTE, 0},
    {K_LABEL, "lblWinName", N_("_Window Name:"), "vbxShadow", "txtWinName", S_NONE, 0},
    {K_TEXT, "txtWinName", NULL, "vbxShadow", "btnOK", S_FILTER, 0},
    {-1, NULL, NULL, NULL, NULL, 0, 0},
};
// The smallest image to cache must be at least 1 KB, while the disk space limit and the number of
// fonts may be 0.
const FieldCheck kPerfChecks[] = {{"edtLarge", CHECK_AT_LEAST, 1, 0},
                                  {"edtLimit", CHECK_AT_LEAST, 0, 0},
                                  {"edtFonts", CHECK_RANGE, 0, 9999},
                                  {NULL, 0, 0, 0}};

// ---- Debug (8) ----
const PageKeyBinding kDebugTable[] = {
    T("DEBUG", "EnableLog", "1", "chkEnable"),     T("DEBUG", "LogFont", "0", "chkFontOpen"),
    T("DEBUG", "LogWndCmd", "0", "chkWinName"),    T("DEBUG", "LogGLXInfo", "0", "chkGLX"),
    T("DEBUG", "LogSSL", "0", "chkSSL"),           T("DEBUG", "TraceInitOn", "0", "chkTrace"),
    T("DEBUG", "TraceSlow", "0", "chkSlowTrace"),  END,
};
// chkEnable switches the four log boxes below it, so it recomputes the rule. The two trace boxes
// do not depend on it.
const WidgetRow kDebugRows[] = {
    {K_FRAME, "frmProxy", N_("Log"), NULL, "vbxProxy", S_NONE, 0},
    {K_CHECK, "chkEnable", N_("Pro_xy Information"), "vbxProxy", NULL, S_RECOMPUTE, 0},
    {K_CHECK, "chkFontOpen", N_("_Font Opens"), "vbxProxy", NULL, S_REPORT, 0},
    {K_CHECK, "chkWinName", N_("_Window and Command Names"), "vbxProxy", NULL, S_REPORT, 0},
    {K_CHECK, "chkGLX", N_("_GLX Information"), "vbxProxy", NULL, S_REPORT, 0},
    {K_CHECK, "chkSSL", N_("SS_L Information"), "vbxProxy", NULL, S_REPORT, 0},
    {K_FRAME, "frmTrace", N_("Trace"), NULL, "hbxTrace", S_NONE, 0},
    {K_CHECK, "chkTrace", N_("_Trace Initially On"), "hbxTrace", NULL, S_REPORT, 0},
    {K_CHECK, "chkSlowTrace", N_("_Slow Trace"), "hbxTrace", NULL, S_REPORT, 0},
    {-1, NULL, NULL, NULL, NULL, 0, 0},
};

// ---- Sysadmin (9) ----
const PageKeyBinding kSysadminTable[] = {
    T("SYSADMIN", "Trace", "1", "chkTrace"), T("SYSADMIN", "ServerReset", "1", "chkReset"), END,
};
// This page has a chkTrace as well, bound to SYSADMIN Trace and separate from the one on the
// Troubleshooting page, which is bound to DEBUG TraceInitOn.
const WidgetRow kSysadminRows[] = {
    {K_FRAME, "frmSysadmin", N_("System Administration"), NULL, "vbxSysadmin", S_NONE, 0},
    {K_CHECK, "chkTrace", N_("Allow _Trace"), "vbxSysadmin", NULL, S_REPORT, 0},
    {K_CHECK, "chkReset", N_("Allow X Server _Reset"), "vbxSysadmin", NULL, S_REPORT, 0},
    {-1, NULL, NULL, NULL, NULL, 0, 0},
};

// ---- Font (7) ----
const PageKeyBinding kFontTable[] = {
    T("FONT_DEFAULTS", "AutoFontSubstitution", "1", "chkAutoFontSub"),
    E("FONT_DEFAULTS", "DefaultTextFont", "fixed", "edtText"),
    E("FONT_DEFAULTS", "DefaultCursorFont", "cursor", "edtCursor"),
    END,
};
// btnFont edits a section of its own through onFont and has no row in the binding table. The other
// controls are stored in FONT_DEFAULTS with the rest of the sheet.
const WidgetRow kFontRows[] = {
    {K_FRAME, "frmGeneral", N_("General"), NULL, "vbxGeneral", S_NONE, 0},
    {K_HBOX, "hbxFontDatabase", NULL, "vbxGeneral", NULL, S_NONE, 0},
    {K_LABEL, "lblFontDatabase", N_("Font Database"), "hbxFontDatabase", NULL, S_NONE, 0},
    {K_BUTTON, "btnFont", N_("_Edit..."), "hbxFontDatabase", NULL, S_FONT, 0},
    {K_CHECK, "chkAutoFontSub", N_("A_utomatic Font Substitution"), "vbxGeneral", NULL, S_REPORT, 0},
    {K_FRAME, "frmFont", N_("Font Defaults"), NULL, "tblFont", S_NONE, 0},
    {K_HBOX, "hbxText", NULL, "tblFont", NULL, S_NONE, 0},
    {K_LABEL, "lblText", N_("_Text:"), "hbxText", "edtText", S_NONE, 0},
    {K_ENTRY, "edtText", NULL, "hbxText", NULL, S_REPORT, 255},
    {K_HBOX, "hbxCursor", NULL, "tblFont", NULL, S_NONE, 0},
    {K_LABEL, "lblCursor", N_("Cu_rsor:"), "hbxCursor", "edtCursor", S_NONE, 0},
    {K_ENTRY, "edtCursor", NULL, "hbxCursor", NULL, S_REPORT, 255},
    {-1, NULL, NULL, NULL, NULL, 0, 0},
};

// ---- Other (10) ----
const PageKeyBinding kOtherTable[] = {
    E("TWEB", "MaxIdleTime", "0", "edtIdle"),
    T("TWEB", "ExitOnCDEdtsessionExit", "0", "chkCloseDesktop"),
    {"TWEB", "CustomTitle", "", {"txtTitle", NULL}, BIND_TEXTVIEW, NULL, NULL},
    T("TWEB", "EnableSharing", "0", "chkSharing"),
    {"TWEB", "SharingACL", "", {"cmbSharing", NULL}, BIND_FILE_MENU, NULL, NULL},
    T("TWEB", "AutoReconnect", "1", "chkReconnect"),
    E("TWEB", "AutoSuspendTimeout", "0", "edtMouseIdle"),
    T("TWEB", "AutoSuspMonitorOutput", "0", "chkDesktopContent"),
    T("TWEB", "AutoSuspMonitorXScrSaver", "0", "chkScreenSaver"),
    END,
};
// chkMouseIdle has no key in the binding table. Its state is derived from edtMouseIdle: a time
// other than 0 means checked. populatePage sets it on loading and onMouseIdle writes the entry
// when the user clicks. In txtTitle the extra field sends the focus to chkSharing on TAB.
const WidgetRow kOtherRows[] = {
    {K_FRAME, "frmOther", N_("General"), NULL, "vbxGeneral", S_NONE, 0},
    {K_HBOX, "hbxIdle", NULL, "vbxGeneral", NULL, S_NONE, 0},
    {K_LABEL, "lblIdle", N_("Ter_minate After Idle for:"), "hbxIdle", "edtIdle", S_NONE, 0},
    {K_ENTRY, "edtIdle", NULL, "hbxIdle", NULL, S_REPORT, 5},
    {K_LABEL, "lblIdleMin", N_("min(s)."), "hbxIdle", NULL, S_NONE, 0},
    {K_CHECK, "chkCloseDesktop", N_("Close Session on X Desktop E_xit"), "vbxGeneral", NULL, S_REPORT, 0},
    {K_LABEL, "lblTitle", N_("Custom _Title:"), "vbxGeneral", "txtTitle", S_NONE, 0},
    {K_TEXT, "txtTitle", NULL, "vbxGeneral", "chkSharing", S_FILTER, 0},
    {K_FRAME, "frmSharing", N_("Sharing"), NULL, "vbxSharing", S_NONE, 0},
    {K_CHECK, "chkSharing", N_("Enab_le Sharing"), "vbxSharing", NULL, S_RECOMPUTE, 0},
    {K_HBOX, "hbxSharing", NULL, "vbxSharing", NULL, S_NONE, 0},
    {K_LABEL, "lblShare", N_("Sha_re List:"), "hbxSharing", "cmbSharing", S_NONE, 0},
    {K_FILEMENU, "cmbSharing", NULL, "hbxSharing", NULL, S_BASE, 0},
    {K_BUTTON, "btnSharing", N_("_Edit..."), "hbxSharing", "cmbSharing", S_SHARE, 0},
    {K_FRAME, "frmSuspend", N_("Auto Suspend"), NULL, "vbxSuspend", S_NONE, 0},
    {K_CHECK, "chkReconnect", N_("_Reconnect Automatically When Connection is Broken"), "vbxSuspend", NULL, S_REPORT, 0},
    {K_HBOX, "hbxMouseIdle", NULL, "vbxSuspend", NULL, S_NONE, 0},
    {K_CHECK, "chkMouseIdle", N_("When Mouse and _Keyboard Idle for:"), "hbxMouseIdle", NULL, S_MOUSEIDLE, 0},
    {K_ENTRY, "edtMouseIdle", NULL, "hbxMouseIdle", NULL, S_REPORT, 5},
    {K_LABEL, "lblMouseMin", N_("min(s)."), "hbxMouseIdle", NULL, S_NONE, 0},
    {K_HBOX, "hbxDesktop", NULL, "vbxSuspend", NULL, S_NONE, 0},
    {K_CHECK, "chkDesktopContent", N_("_Desktop Contents Do Not Change"), "hbxDesktop", NULL, S_REPORT, 0},
    {K_CHECK, "chkScreenSaver", N_("When X Scree_nsaver Activated"), "vbxSuspend", NULL, S_REPORT, 0},
    {-1, NULL, NULL, NULL, NULL, 0, 0},
};
// Both times are in minutes, and 0 has to stay valid: for the mouse idle time it is the value
// written when chkMouseIdle is off.
const FieldCheck kOtherChecks[] = {{"edtIdle", CHECK_RANGE, 0, 9999}, {"edtMouseIdle", CHECK_RANGE, 0, 1440}, {NULL, 0, 0, 0}};

// ---- Print (11) ----
const PageKeyBinding kPrintTable[] = {
    T("PRINT", "AllowPrinting", "1", "chkPrint"),
    T("PRINT", "ShowPrintingProgress", "1", "chkProgress"),
    T("PRINT", "WarnNonPSPrinter", "1", "chkPostScript"),
    T("PRINT", "KeepAfterSend", "0", "chkKeepFile"),
    T("PRINT", "UseDefaultPrinter", "1", "chkDefault"),
    E("PRINT", "MaxPrintJob", "0", "edtJobSize"),
    {"PRINT", "PromptWhenDone", "2", {"cmbPrint", NULL}, BIND_OPTION_INDEX, promptTo, promptFrom},
    END,
};
// frmPrint has no label because chkPrint becomes its title. chkDefault shows the stored value but
// is switched off once, at the end of buildPage.
const WidgetRow kPrintRows[] = {
    {K_FRAME, "frmPrint", NULL, NULL, "vbxPrint", S_NONE, 0},
    {K_CHECK, "chkPrint", N_("_Enable Printing"), "frmPrint", NULL, S_RECOMPUTE, 0},
    {K_CHECK, "chkProgress", N_("_Show Progress"), "vbxPrint", NULL, S_REPORT, 0},
    {K_CHECK, "chkPostScript", N_("_Warn Apparent Non-PostScript Printer"), "vbxPrint", NULL, S_REPORT, 0},
    {K_CHECK, "chkKeepFile", N_("_Keep Temporary File After Printing"), "vbxPrint", NULL, S_REPORT, 0},
    {K_CHECK, "chkDefault", N_("Always _Use Default Printer"), "vbxPrint", NULL, S_REPORT, 0},
    {K_HBOX, "hbxJobSize", NULL, "vbxPrint", NULL, S_NONE, 0},
    {K_LABEL, "lblJobSize", N_("_Maximum Print Job Size:"), "hbxJobSize", "edtJobSize", S_NONE, 0},
    {K_ENTRY, "edtJobSize", NULL, "hbxJobSize", NULL, S_REPORT, 5},
    {K_LABEL, "lblSize", N_("KB"), "hbxJobSize", NULL, S_NONE, 0},
    {K_HBOX, "hbxPrinting", NULL, "vbxPrint", NULL, S_NONE, 0},
    {K_LABEL, "lblPrinting", N_("When _Print Job(s) Available:"), "hbxPrinting", "cmbPrint", S_NONE, 0},
    {K_OPTION, "cmbPrint", N_ITEMS("Print Automatically|Ask User|Do Not Ask User"), "hbxPrinting", NULL, S_REPORT, 0},
    {-1, NULL, NULL, NULL, NULL, 0, 0},
};
// No upper limit besides the 5 characters that the entry takes. This page is also checked when
// nothing on it was changed.
const FieldCheck kPrintChecks[] = {{"edtJobSize", CHECK_AT_LEAST, 0, 0}, {NULL, 0, 0, 0}};

// ---- OpenGL (12) ----
const PageKeyBinding kOpenGLTable[] = {
    T("OPENGL", "EnableOpenGL", "0", "chkGLXExt"),
    T("OPENGL", "HardwareAccel", "1", "chkAccelerate"),
    T("OPENGL", "OverlaySupport", "0", "chkOverlay"),
    T("OPENGL", "GLX13Support", "0", "chkGLX"),
    T("OPENGL", "GLXEnableAttributeCache", "1", "chkCacheGLAttr"),
    T("OPENGL", "GLXInstantReplies", "0", "chkFastStatusReply"),
    T("OPENGL", "EnableOpenGLServerSideRendering", "0", "chkServerSideRendering"),
    END,
};
// chkServerSideRendering is built and bound like the others but also goes on the page's
// "never-shown" list. Its stored value still counts in openglSens.
const WidgetRow kOpenGLRows[] = {
    {K_FRAME, "frmOpenGL", NULL, NULL, "vbxGLXOptions", S_NONE, 0},
    {K_CHECK, "chkGLXExt", N_("_Enable GLX Extension"), "frmOpenGL", NULL, S_RECOMPUTE, 0},
    {K_CHECK, "chkServerSideRendering", N_("_Server-Side Rendering"), "vbxGLXOptions", NULL, S_RECOMPUTE, 0},
    {K_CHECK, "chkAccelerate", N_("Ha_rdware Acceleration"), "vbxGLXOptions", NULL, S_REPORT, 0},
    {K_CHECK, "chkOverlay", N_("O_verlay Support"), "vbxGLXOptions", NULL, S_REPORT, 0},
    {K_CHECK, "chkGLX", N_("_GLX 1.3 Support"), "vbxGLXOptions", NULL, S_REPORT, 0},
    {K_CHECK, "chkCacheGLAttr", N_("Cache A_ttributes"), "vbxGLXOptions", NULL, S_REPORT, 0},
    {K_CHECK, "chkFastStatusReply", N_("_Fast Replies"), "vbxGLXOptions", NULL, S_REPORT, 0},
    {-1, NULL, NULL, NULL, NULL, 0, 0},
};

// ---- sensitivity ----

GtkWidget *W(GtkWidget *page, const char *name)
{
    // Finds a widget by the name that reg() gave it on this page. The helpers below accept NULL
    // from here, so that a rule may name a widget that was not built.
    return bindWidget(page, name);
}
// A name without a widget is skipped. Any nonzero value of on counts as on, so callers can pass
// the result of a test directly.
void S(GtkWidget *page, const char *name, int on)
{
    GtkWidget *w = W(page, name);
    if (w)
        gtk_widget_set_sensitive(w, on != 0);
}
// names must end with NULL.
void SL(GtkWidget *page, const char *const *names, int on)
{
    for (; *names; names++)
        S(page, *names, on);
}
// 1 when the check box or radio button is on, 0 when it is off or not on the page. The name must
// belong to a toggle button.
int A(GtkWidget *page, const char *name)
{
    GtkWidget *w = W(page, name);
    return w && gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(w));
}
// The chosen index of an option menu, or -1 without a widget. The rules compare it with fixed
// indexes from 0 up, so -1 matches none of them.
int H(GtkWidget *page, const char *name)
{
    GtkWidget *w = W(page, name);
    return w ? gtk_option_menu_get_history(GTK_OPTION_MENU(w)) : -1;
}
// 1 when the file menu shows an item.
int shows(GtkWidget *page, const char *menu)
{
    // Tolerates a missing option menu and one without a menu attached. The empty menu that
    // fillFileMenu leaves after a failure has no active item, so the result is then 0.
    GtkWidget *w = W(page, menu);
    GtkWidget *m = w ? gtk_option_menu_get_menu(GTK_OPTION_MENU(w)) : NULL;
    return m && gtk_menu_get_active(GTK_MENU(m)) != NULL;
}
// For the button next to a file menu. When the settings cannot be edited the button still works,
// but reads View. It depends only on whether a file is shown, since a file can be looked at
// without the right to change it.
void editButton(GtkWidget *page, const char *button, const char *menu, int e)
{
    GtkWidget *b = W(page, button);
    if (!b)
        return;
    if (!e) {
        // buildPage stores the label under this key, because the button was made empty and got its
        // own label. The text is only ever changed to View here; a later call with e set does not
        // put Edit back.
        GtkWidget *l = (GtkWidget *)g_object_get_data(G_OBJECT(b), "button-label");
        if (l)
            gtk_label_set_text_with_mnemonic(GTK_LABEL(l), MSGtr("_View..."));
    }
    gtk_widget_set_sensitive(b, shows(page, menu));
}

// The keyboard mapping menu and its label stay off whatever e is, though their value is still
// loaded and stored.
void inputSens(PropertyDlgState *, GtkWidget *p, int e, int)
{
    S(p, "cmbMappingFile", 0);
    S(p, "lblMappingFile", 0);
    static const char *const follow[] = {"chkModifyKbdMapping", "chkAltSimulation", "chkMiddleBtn", "chkWheel",
                                         "edtClick", "lblClick", "lblInterval", NULL};
    SL(p, follow, e);
    if (e) {
        // A second pass over widgets that are also in the list above: the interval ends up off
        // when middle button emulation is off, even though the page can be edited.
        static const char *const click[] = {"lblClick", "edtClick", "lblInterval", NULL};
        SL(p, click, A(p, "chkMiddleBtn"));
    }
}

// First gives each listed widget the value of e, then narrows it down by the startup mode. When
// nothing may be edited it stops after the first part, and the View button keeps the state that
// editButton gave it.
void commSens(PropertyDlgState *, GtkWidget *p, int e, int full)
{
    static const char *const base[] = {"cmbStartup", "lblStartup", "edtQueryHost", "lblQueryHost", "edtIndirectHost",
                                       "lblIndirectHost", "chkHostList", "cmbHostList", "chkBroadcast", "edtBroadcast",
                                       "lblBroadcastAddress", "chkKeepAlive", "chkFirstDM", "edtDispClass",
                                       "lblDispClass", "chkXDM", "edtXDM", "lblXDM", NULL};
    SL(p, base, e);
    editButton(p, "btnXDMCP", "cmbHostList", e);
    if (!full || !e)
        return;
    // The index in kMode. In mode 2, broadcast, with the host list box off, the later lines leave
    // chkHostList usable but turn cmbHostList and btnXDMCP off.
    int m = H(p, "cmbStartup");
    // True for query, broadcast and indirect. Passive is 0, so the display class and the
    // authentication key are off for it.
    int xdmcp = m >= 1 && m <= 3;
    S(p, "lblQueryHost", m == 1);
    S(p, "edtQueryHost", m == 1);
    S(p, "lblIndirectHost", m == 3);
    S(p, "edtIndirectHost", m == 3);
    S(p, "chkHostList", m == 2);
    S(p, "chkFirstDM", m == 2);
    S(p, "chkBroadcast", m == 2);
    S(p, "cmbHostList", m == 2 && A(p, "chkHostList"));
    S(p, "btnXDMCP", m == 2 && A(p, "chkHostList"));
    S(p, "lblBroadcastAddress", m == 2 && A(p, "chkBroadcast"));
    S(p, "edtBroadcast", m == 2 && A(p, "chkBroadcast"));
    S(p, "chkKeepAlive", m == 2 && A(p, "chkBroadcast"));
    S(p, "lblDispClass", xdmcp);
    S(p, "edtDispClass", xdmcp);
    S(p, "chkXDM", xdmcp);
    S(p, "lblXDM", xdmcp && A(p, "chkXDM"));
    S(p, "edtXDM", xdmcp && A(p, "chkXDM"));
}

// The host list and the user list are independent: the radio buttons decide about cmbACL and its
// button, chkUserACL decides about edtUserACL.
void securitySens(PropertyDlgState *, GtkWidget *p, int e, int full)
{
    static const char *const file[] = {"rdbACL", "cmbACL", "rdbNoHost", "rdbAnyHost", "chkModifyACL", "chkUserACL",
                                       "edtUserACL", NULL};
    SL(p, file, e);
    editButton(p, "btnACL", "cmbACL", e);
    if (!full || !e)
        return;
    // This only ever turns things off. With rdbACL on, the state from the base pass stays, so the
    // button remains off when editButton found no file in the menu.
    if (!A(p, "rdbACL")) {
        S(p, "cmbACL", 0);
        S(p, "btnACL", 0);
    }
    S(p, "edtUserACL", A(p, "chkUserACL"));
}

void protocolSens(PropertyDlgState *, GtkWidget *p, int e, int)
{
    // The binding table doubles as the list of widgets. Its rows here are made with T or E and so
    // name one widget each, the first. A key added to the table is switched without a change in
    // this function.
    for (const PageKeyBinding *r = kProtocolTable; r->key; r++)
        S(p, r->widgetNames[0], e);
    if (!e)
        return;
    // The dependent widgets come after the loop, which would otherwise turn them on again. A
    // custom vendor string and DECwindows compatibility exclude each other: chkDEC is off while
    // chkVendor is on.
    S(p, "chkPseudoColor", A(p, "chkRender"));
    S(p, "edtVendor", A(p, "chkVendor"));
    S(p, "chkDEC", !A(p, "chkVendor"));
}

void screenSens(PropertyDlgState *, GtkWidget *p, int e, int)
{
    // These four stay off whether or not the page can be edited. Their stored values are still
    // shown, and the choice in cmbManager is still read below.
    static const char *const never[] = {"chkFit", "chkCascade", "lblManager", "cmbManager", NULL};
    SL(p, never, 0);
    static const char *const follow[] = {"chkResetX", "chkExit", "chkClose", "chkSuspendOnExit", "chkSunColormap",
                                         "chkPanning", "chkMultiColorDepth", "lblServer", "cmbServer", "rdbMultiple",
                                         "rdbSingle", "lblWidth", "edtWidth", "lblWpix", "lblHeight", "edtHeight",
                                         "lblHpix", "chkSaveGeometry", "chkFullScreen", NULL};
    SL(p, follow, e);
    if (!e)
        return;
    static const char *const root[] = {"lblWidth", "edtWidth", "lblWpix", "lblHeight", "edtHeight", "lblHpix",
                                       "chkSaveGeometry", NULL};
    // Single and multiple window mode use different controls. The root size, the geometry box and
    // full screen apply to single mode only, and full screen in turn switches the root size off.
    int multiple = A(p, "rdbMultiple");
    if (multiple) {
        // In multiple mode panning is off only when the manager is index 1, X. With Native (0) or
        // Default to Native (2) it stays on.
        S(p, "chkPanning", H(p, "cmbManager") != 1);
        SL(p, root, 0);
    } else {
        S(p, "chkPanning", 1);
        SL(p, root, !A(p, "chkFullScreen"));
    }
    S(p, "chkFullScreen", !multiple);
    // Exit on reset depends on the reset box, which is why chkResetX recomputes the rule on each
    // click.
    S(p, "chkExit", A(p, "chkResetX"));
}

void videoSens(PropertyDlgState *, GtkWidget *p, int e, int full)
{
    static const char *const file[] = {"rdbMM", "rdbDPI", "edtWidth", "edtHeight", "cmbDPI", "cmbRGB", "lblWidth",
                                       "lblWidthMM", "lblHeight", "lblHeightMM", "lblDPI", NULL};
    SL(p, file, e);
    editButton(p, "btnRGB", "cmbRGB", e);
    if (!full || !e)
        return;
    static const char *const mm[] = {"lblWidth", "edtWidth", "lblWidthMM", "lblHeight", "edtHeight", "lblHeightMM", NULL};
    // The two ways to give the screen size exclude each other. Switching off cmbDPI also stops
    // input in its inner entry edtDPI, because GTK makes the children of an insensitive widget
    // insensitive.
    int useMM = A(p, "rdbMM");
    SL(p, mm, useMM);
    S(p, "lblDPI", !useMM);
    S(p, "cmbDPI", !useMM);
}

// full is ignored, so each call works out the complete state.
void perfSens(PropertyDlgState *, GtkWidget *p, int e, int)
{
    static const char *const follow[] = {
        "chkZeroWidth", "chkDraft", "chkBatch", "cmbStore", "lblStore", "chkUnders", "chkImages", "edtLarge",
        "lblLarge", "lblKB", "edtLimit", "lblLimit", "lblMB", "chkFonts", "edtFonts", "lblFonts", "chkClearCache",
        "cmbSpeed", "lblSpeed", "cmbCompression", "lblCompression", "hscCompress", "lblLow", "lblMedium", "lblHigh",
        "lblLossless", "chkShadow", "txtWinName", "lblWinName", NULL};
    SL(p, follow, e);
    // Off even when the page can be edited; the list above leaves it out on purpose of this line.
    S(p, "chkExposure", 0);
    if (!e)
        return;
    // Index 2 is "slow" in kSpeed. For auto and fast the compression menu keeps the state from the
    // list above.
    if (H(p, "cmbSpeed") == 2) {
        S(p, "cmbCompression", 0);
        S(p, "lblCompression", 0);
    }
    S(p, "lblWinName", A(p, "chkShadow"));
    S(p, "txtWinName", A(p, "chkShadow"));
    static const char *const images[] = {"lblLarge", "edtLarge", "lblKB", "lblLimit", "edtLimit", "lblMB", NULL};
    SL(p, images, A(p, "chkImages"));
    S(p, "lblFonts", A(p, "chkFonts"));
    S(p, "edtFonts", A(p, "chkFonts"));
}

// Like protocolSens, takes the widgets from the binding table. Afterwards the four log details
// follow chkEnable, while the trace boxes keep the value of e.
void debugSens(PropertyDlgState *, GtkWidget *p, int e, int)
{
    for (const PageKeyBinding *r = kDebugTable; r->key; r++)
        S(p, r->widgetNames[0], e);
    if (!e)
        return;
    static const char *const detail[] = {"chkFontOpen", "chkWinName", "chkGLX", "chkSSL", NULL};
    SL(p, detail, A(p, "chkEnable"));
}

void sysadminSens(PropertyDlgState *, GtkWidget *p, int e, int)
{
    S(p, "chkTrace", e);
    S(p, "chkReset", e);
}

// Reads the number at the start of a text: "30" gives 30, "15 min" gives 15, and NULL, an empty
// text or one without a leading number gives 0. It lets the idle time be read before the entry has
// passed its check.
int leadingInt(const char *text)
{
    return text ? (int)strtol(text, NULL, 10) : 0;
}

void otherSens(PropertyDlgState *, GtkWidget *p, int e, int full)
{
    static const char *const base[] = {"edtIdle", "lblIdle", "lblIdleMin", "chkCloseDesktop", "txtTitle", "lblTitle",
                                       "chkSharing", "cmbSharing", "lblShare", "chkReconnect", "chkMouseIdle",
                                       "edtMouseIdle", "lblMouseMin", "chkDesktopContent", "chkScreenSaver", NULL};
    SL(p, base, e);
    editButton(p, "btnSharing", "cmbSharing", e);
    if (!full || !e)
        return;
    // Replaces what the base pass and editButton set, so with sharing off neither the list nor its
    // button can be used.
    int sharing = A(p, "chkSharing");
    S(p, "lblShare", sharing);
    S(p, "cmbSharing", sharing);
    S(p, "btnSharing", sharing);
    GtkWidget *idle = W(p, "edtMouseIdle");
    // The text of the entry decides here, not chkMouseIdle. Whoever changes the box must therefore
    // write the entry before calling this rule. With "0" the entry, its unit and chkDesktopContent
    // are off, and the check box itself is the way to turn them on.
    int v = idle ? leadingInt(gtk_entry_get_text(GTK_ENTRY(idle))) : 0;
    S(p, "edtMouseIdle", v != 0);
    S(p, "lblMouseMin", v != 0);
    S(p, "chkDesktopContent", v != 0);
    S(p, "chkReconnect", 1);
}

void printSens(PropertyDlgState *, GtkWidget *p, int e, int)
{
    // chkDefault is left out of this list, or the rule would undo the switching off done in
    // buildPage.
    static const char *const all[] = {"chkProgress", "chkPostScript", "chkKeepFile", "edtJobSize", "cmbPrint",
                                      "lblJobSize", "lblSize", "lblPrinting", NULL};
    S(p, "chkPrint", e);
    SL(p, all, e);
    if (e)
        SL(p, all, A(p, "chkPrint"));
}

// Hardware acceleration and GLX 1.3 stay off in every case. The other options need the GLX
// extension to be on and server-side rendering to be off.
void openglSens(PropertyDlgState *, GtkWidget *p, int e, int)
{
    static const char *const follow[] = {"chkGLXExt", "chkOverlay", "chkCacheGLAttr", "chkFastStatusReply",
                                         "chkServerSideRendering", NULL};
    SL(p, follow, e);
    S(p, "chkAccelerate", 0);
    S(p, "chkGLX", 0);
    if (!e)
        return;
    int ext = A(p, "chkGLXExt");
    S(p, "chkServerSideRendering", ext);
    static const char *const opts[] = {"chkOverlay", "chkCacheGLAttr", "chkFastStatusReply", NULL};
    SL(p, opts, ext && !A(p, "chkServerSideRendering"));
}

// Unlike the file buttons, btnFont is never made insensitive here, because the font database can
// always be looked at. Its label is set in both directions, Edit or View.
void fontSens(PropertyDlgState *, GtkWidget *p, int e, int)
{
    static const char *const follow[] = {"chkAutoFontSub", "edtText", "edtCursor", "lblText", "lblCursor", NULL};
    SL(p, follow, e);
    GtkWidget *b = W(p, "btnFont");
    GtkWidget *l = b ? (GtkWidget *)g_object_get_data(G_OBJECT(b), "button-label") : NULL;
    if (l)
        gtk_label_set_text_with_mnemonic(GTK_LABEL(l), MSGtr(e ? "_Edit..." : "_View..."));
}

// This and the next two functions give the server calls the common FileListFn form, so that the
// page table can name them. The caller frees the list with freeUserFileList.
int shareList(PLIST *list, const char *group)
{
    return CONNmngrGetShareFileList(list, group);
}
int textList(PLIST *list, const char *group)
{
    return CONNmngrGetTextFileList(list, group);
}
int mappingList(PLIST *list, const char *group)
{
    return CONNmngrGetMappingFileList(list, group);
}

// Pages by slot (slot 7, Font, joins with its own page).
const PageDesc kPages[] = {
    {0, N_("Input"), "lblInput", kInputRows, kInputTable, kInputChecks, 0, inputSens, "cmbMappingFile", mappingList, "cmbMappingFile"},
    {1, N_("Communication"), "lblComm", kCommRows, kCommTable, NULL, 0, commSens, "cmbHostList", textList, "cmbStartup"},
    {2, N_("Security"), "lblSecurity", kSecurityRows, kSecurityTable, NULL, 0, securitySens, "cmbACL", textList, "rdbACL"},
    {3, N_("Protocol"), "lblProtocol", kProtocolRows, kProtocolTable, NULL, 0, protocolSens, NULL, NULL, "chkDEC"},
    {4, N_("Screen"), "lblScreen", kScreenRows, kScreenTable, kScreenChecks, 0, screenSens, NULL, NULL, "cmbServer"},
    {5, N_("Video"), "lblVideo", kVideoRows, kVideoTable, kVideoChecks, 0, videoSens, "cmbRGB", textList, "rdbMM"},
    {6, N_("Performance"), "lblPerf", kPerfRows, kPerfTable, kPerfChecks, 0, perfSens, NULL, NULL, "chkZeroWidth"},
    {7, N_("Font"), "lblFont", kFontRows, kFontTable, NULL, 0, fontSens, NULL, NULL, "btnFont"},
    {8, N_("Troubleshooting"), "lblDebug", kDebugRows, kDebugTable, NULL, 0, debugSens, NULL, NULL, "chkEnable"},
    {9, N_("System Administration"), "lblSysadmin", kSysadminRows, kSysadminTable, NULL, 0, sysadminSens, NULL, NULL, "chkTrace"},
    {10, N_("Other"), "lblOther", kOtherRows, kOtherTable, kOtherChecks, 0, otherSens, "cmbSharing", shareList, "edtIdle"},
    {11, N_("Printing"), "lblPrint", kPrintRows, kPrintTable, kPrintChecks, 1, printSens, NULL, NULL, "chkPrint"},
    {12, N_("OpenGL"), "lblOpenGL", kOpenGLRows, kOpenGLTable, NULL, 0, openglSens, NULL, NULL, "chkGLXExt"},
};
const int kPageDescCount = (int)(sizeof kPages / sizeof kPages[0]);

// Compares the slot field and does not use the position in the table, so the order of kPages is
// free. A slot without a page, such as 13, gives NULL, and the callers that take a slot from
// outside test for that.
const PageDesc *descOfSlot(int slot)
{
    for (int i = 0; i < kPageDescCount; i++)
        if (kPages[i].slot == slot)
            return &kPages[i];
    return NULL;
}

// A global file counts as read-only here even when canEdit is set.
int editable(PropertyDlgState *st)
{
    return st->canEdit && !st->global;
}

// Works for widgets that went through reg(), which stores the page on them. Handlers use it to get
// from the widget to its page.
GtkWidget *pageOf(GtkWidget *w)
{
    return (GtkWidget *)g_object_get_data(G_OBJECT(w), "bind-page");
}
// The slot is kept as a pointer value on the page. Slot 0 is stored as NULL, so a page without
// this data would look the same as the Input page; buildPage sets it before it makes the first
// widget.
const PageDesc *descOf(GtkWidget *page)
{
    return page ? descOfSlot(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(page), "page-slot"))) : NULL;
}

// ---- file menus ----

void fillFileMenu(PropertyDlgState *st, GtkWidget *page, const PageDesc *d)
{
    GtkWidget *menu = W(page, d->fileMenu);
    PLIST list = NULL;
    // Asks the server, so it can fail and can take time. 1 means the list is good, and only then
    // is the menu filled from it.
    int r = d->listFiles(&list, st->group);
    if (r == 1) {
        populateCombo(menu, list);
        freeUserFileList(list);
        // Only the Input page has the extra row. autoSelectTo turns an empty setting into this
        // label, so the row must exist before the settings are loaded into the page.
        if (d->slot == 0) {
            GtkWidget *m = gtk_option_menu_get_menu(GTK_OPTION_MENU(menu));
            GtkWidget *item = gtk_menu_item_new_with_label(kAutoSelect);
            gtk_widget_show(item);
            gtk_menu_shell_prepend(GTK_MENU_SHELL(m), item);
            // Putting a row in front moves the others down by one, so the choice is set anew to
            // the first row.
            gtk_option_menu_set_history(GTK_OPTION_MENU(menu), 0);
        }
        return;
    }
    // A failed call may have filled part of the list.
    if (list)
        freeUserFileList(list);
    // The menu stays empty.
    gtk_option_menu_remove_menu(GTK_OPTION_MENU(menu));
    // A new empty menu replaces the old one, because shows() and the Edit button rely on the menu
    // having no active item after a failure.
    gtk_option_menu_set_menu(GTK_OPTION_MENU(menu), gtk_menu_new());
    // A nonzero result ends the function without a message. The callers must not assume that the
    // sheet is still open after this; populatePage tests the window again.
    if (connection_reconnect())
        return;
    const char *text = UTILSgetLastErrorMsg();
    if (text && *text)
        ShowMessage(NULL, r == 128, 0, text);
}

// ---- signals ----

void onChange(GtkWidget *w, gpointer rowp)
{
    // rowp points into one of the static row tables, or at the local copy made by onMouseIdle; it
    // is not kept after the call.
    const WidgetRow *row = (const WidgetRow *)rowp;
    PropertyDlgState *st = propertySheetState();
    GtkWidget *page = pageOf(w);
    const PageDesc *d = descOf(page);
    // Signals can also come while the page is being taken down or when no sheet is open; they are
    // dropped.
    if (!d || !st->window)
        return;
    // The rule runs before the change is reported. S_RECOMPUTE asks for the full rule and S_BASE
    // for its base part only. The other signals that arrive here, S_REPORT and S_SNAP, just
    // report.
    if (row->sig == S_RECOMPUTE)
        d->sens(st, page, st->canEdit, 1);
    else if (row->sig == S_BASE)
        d->sens(st, page, d->slot == 10 ? editable(st) : st->canEdit, 0);
    on_property_changed(w, GINT_TO_POINTER(d->slot));
}

// The check box is only a shortcut for the number: on writes "30" into the entry, off writes "0".
// The entry is written first because otherSens reads it; the other way round, a fresh tick would
// leave the entry switched off.
void onMouseIdle(GtkWidget *w, gpointer rowp)
{
    GtkWidget *page = pageOf(w);
    GtkWidget *e = W(page, "edtMouseIdle");
    if (e)
        gtk_entry_set_text(GTK_ENTRY(e), gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(w)) ? "30" : "0");
    // A copy of the row with another signal, since onChange would run no rule for S_MOUSEIDLE. It
    // lives on the stack, which is enough because onChange uses it only during this call.
    WidgetRow full = *(const WidgetRow *)rowp;
    full.sig = S_RECOMPUTE;
    onChange(w, &full);
}

void onSnap(GtkRange *range, gpointer rowp)
{
    double v = gtk_range_get_value(range);
    // Rounds to the nearest whole step: 2.4 becomes 2 and 2.5 becomes 3. Adding 0.5 and cutting
    // off is right only for values from 0 up, and the slider runs from 0 to 3.
    double whole = (double)(int)(v + 0.5);
    // Setting the value emits value_changed again and enters this function a second time. There
    // the value is whole already and the test ends the recursion; without it the calls would never
    // stop.
    if (whole != v)
        gtk_range_set_value(range, whole);
    onChange(GTK_WIDGET(range), rowp);
}

// One-line text views: every CR, LF and TAB goes; a TAB moves the focus on; any other
// difference from the text before counts as a change.
void onFilter(GtkTextBuffer *buffer, gpointer viewp)
{
    GtkWidget *view = GTK_WIDGET(viewp);
    // Removing characters changes the buffer and emits "changed" again. The nested calls return
    // here, so the focus move and the change report happen once, for the final text.
    if (g_object_get_data(G_OBJECT(view), "filter-guard"))
        return;
    g_object_set_data(G_OBJECT(view), "filter-guard", GINT_TO_POINTER(1));
    int tab = 0;
    char c;
    // Takes out one character per turn until none of the three is left, so pasted text with
    // several lines is joined into one.
    while ((c = GtkTextBufferRemoveToken(buffer, "\r\n\t")) != 0)
        if (c == '\t')
            tab = 1;
    g_object_set_data(G_OBJECT(view), "filter-guard", NULL);
    GtkTextIter s, e;
    gtk_text_buffer_get_bounds(buffer, &s, &e);
    gchar *now = gtk_text_buffer_get_text(buffer, &s, &e, TRUE);
    const char *before = (const char *)g_object_get_data(G_OBJECT(view), "filter-before");
    // Compared before the new text is stored below, because storing it frees the old one. Pressing
    // Enter after "abc" gives "abc" again once the line feed is gone, so no change is reported.
    int differs = !before || strcmp(before, now) != 0;
    // The view takes over the text and frees it with g_free when it is replaced or when the view
    // goes away; it must not be freed here.
    g_object_set_data_full(G_OBJECT(view), "filter-before", now, g_free);
    PropertyDlgState *st = propertySheetState();
    const WidgetRow *row = (const WidgetRow *)g_object_get_data(G_OBJECT(view), "filter-row");
    if (tab && st->window) {
        // The OK button belongs to the dialog and is looked up from the window. Every other target
        // is a widget on the same page.
        GtkWidget *target = row && strcmp(row->extra, "btnOK") == 0 ? lookup_widget(st->window, "btnOK")
                                                                    : W(pageOf(view), row ? row->extra : NULL);
        gtk_window_set_focus(GTK_WINDOW(st->window), NULL);
        if (target)
            gtk_widget_grab_focus(target);
    }
    // The focus move and the report are independent: a single TAB typed into the field moves the
    // focus but leaves the text, and so the settings, unchanged.
    if (differs) {
        const PageDesc *d = descOf(pageOf(view));
        if (d)
            on_property_changed(view, GINT_TO_POINTER(d->slot));
    }
}

void onEdit(GtkWidget *button, gpointer rowp)
{
    const WidgetRow *row = (const WidgetRow *)rowp;
    PropertyDlgState *st = propertySheetState();
    GtkWidget *page = pageOf(button);
    const PageDesc *d = descOf(page);
    GtkWidget *menu = W(page, row->extra);
    if (!d || !menu)
        return;
    // The label is ours to free. With nothing selected an empty name goes to the editor, so that
    // it always gets an allocated string which it can replace through the pointer.
    char *label = NULL;
    getSelectedFile(menu, &label);
    char *name = label ? label : strdup("");
    // Remembered because the editor runs while the sheet stays open behind it. If the sheet was
    // closed or opened anew in the meantime, page and menu belong to the old one and must not be
    // touched.
    GtkWidget *window = st->window;
    int r = RunFileEditorOf(window, &name, st->group, st->canEdit, st->global);
    if (st->window == window) {
        // On 5 the set of files may have changed, so the menu is read from the server again before
        // the name is selected. On 4 the selection stays the same, and only the Video page counts
        // it as a change of its settings.
        if (r == 5) {
            fillFileMenu(st, page, d);
            selectFileRow(menu, name);  // the own name it was saved under
        } else if (r == 4 && d->slot == 5)
            on_property_changed(button, GINT_TO_POINTER(5));
        gtk_window_present(GTK_WINDOW(st->window));
    }
    // Freed in every case, also when the window is gone; it may be a different string from the one
    // passed in.
    free(name);
}

// Unlike onEdit, this does not wait for an answer. The editor and the file name are kept in the
// sheet's state, and onShareClosed finishes the work when the dialog ends.
void onShare(GtkWidget *button, gpointer)
{
    PropertyDlgState *st = propertySheetState();
    GtkWidget *page = pageOf(button);
    // The name left from an earlier editor; it is replaced right below.
    free(st->shareListFile);
    char *label = NULL;
    getSelectedFile(W(page, "cmbSharing"), &label);
    // The file's own name and its group: a name may hold "@" of its own.
    st->shareListFile = label;
    // The values of ShareListMode: 2 is SHARELIST_EDIT_FILE and 0 is SHARELIST_VIEW_FILE.
    int mode = editable(st) ? 2 : 0;
    // The address of the name inside the state is passed, not that of a local variable, because
    // the editor outlives this function and the name is read again when it closes.
    st->shareListEditor = RunShareListEditorOf(st->window, &st->shareListFile, st->group, st->global, mode);
}

// The font database: slot 13 holds the section "FONT", fetched on the first click; the
// editor's OK saves it at once. A failed fetch opens no editor and keeps nothing, so that
// an empty section never overwrites the stored one and the next click fetches again.
void onFont(GtkWidget *, gpointer)
{
    PropertyDlgState *st = propertySheetState();
    GtkWidget *window = st->window;
    if (!window)
        return;
    // A slot without a page, used only to keep the fetched section between clicks.
    PropertyPageSlot *s = &st->slots[13];
    if (!s->file) {
        s->file = CFG_newFile();
        if (!s->file)
            return;
        // The empty section tells the request which section to read; the answer is filled into the
        // same file object.
        CFG_addEmptySectionToFile(s->file, kXdesksetSections[13]);
        UserFile *file = propertySheetFile(st);
        int r = CONNmngrRequestGetUserFileIniSectionsOf(file, s->file);
        ufFree(file);
        // Dropping the file object puts the slot back into its first state, which is what makes
        // the next click ask the server again.
        if (r != 1) {
            CFG_freeFile(s->file);
            s->file = NULL;
            const char *text = UTILSgetLastErrorMsg();
            if (!connection_reconnect() && text && *text)
                ShowMessage(NULL, r == 128, 0, text);
            if (st->window == window)
                gtk_window_present(GTK_WINDOW(window));
            return;
        }
    }
    // The address is passed, so the editor may put another file object in the slot. After the call
    // s->file has to be read again and tested for NULL.
    int r = RunFontEditor(window, editable(st), &s->file);
    // The sheet was closed while the font editor was open, so the slot must not be used any more.
    if (st->window != window)
        return;
    if (r == 1 && s->file) {
        UserFile *file = propertySheetFile(st);
        int sr = CONNmngrRequestSaveUserFileIniSectionsOf(file, s->file);
        ufFree(file);
        // When saving fails the edited section stays in the slot. The next click then shows the
        // user's changes and does not fetch the stored version.
        if (sr != 1) {
            const char *text = UTILSgetLastErrorMsg();
            if (!connection_reconnect() && text && *text)
                ShowMessage(NULL, sr == 128, 0, text);
        }
    }
    if (st->window == window)
        gtk_window_present(GTK_WINDOW(window));
}

void onShareClosed(GtkWidget *, gpointer dialog, gint answer, gpointer pagep)
{
    PropertyDlgState *st = propertySheetState();
    // Only the dialog that onShare opened is handled. The test for NULL matters because
    // shareListEditor is NULL when no editor is open, and the two would otherwise match.
    if (!dialog || dialog != st->shareListEditor)
        return;
    GtkWidget *page = GTK_WIDGET(pagep);
    // 5 is the answer after which the list of files is read again, as in onEdit. The name must be
    // selected before it is freed below.
    if (answer == 5) {
        fillFileMenu(st, page, descOfSlot(10));
        selectFileRow(W(page, "cmbSharing"), st->shareListFile);  // its own name
    }
    // Cleared so that a second notice for the same dialog is ignored, and so that no pointer to a
    // destroyed widget or freed name remains in the state.
    st->shareListEditor = NULL;
    free(st->shareListFile);
    st->shareListFile = NULL;
    if (st->window)
        gtk_window_present(GTK_WINDOW(st->window));
}

// ---- building ----

void reg(GtkWidget *page, GtkWidget *w, const char *name)
{
    // Makes the widget known under its name on this page, which is what W() relies on.
    GTKhookupObject(page, w, name);
    // The way back from a widget to its page, read by pageOf in each handler.
    g_object_set_data(G_OBJECT(w), "bind-page", page);
}

// Builds an option menu from items separated by "|". The position of an item is the index that the
// converters and rules use, so "None|When Mapped|Always" gives 0, 1 and 2. NULL makes an empty
// menu for the file menus.
GtkWidget *optionMenu(const char *items)
{
    GtkWidget *om = gtk_option_menu_new();
    GtkWidget *menu = gtk_menu_new();
    if (items) {
        gchar **parts = g_strsplit(items, "|", 0);
        for (gchar **p = parts; *p; p++) {
            // Split first and translated item by item, so the message catalogue holds the single
            // words and not the joined text.
            GtkWidget *item = gtk_menu_item_new_with_mnemonic(MSGtr(*p));
            gtk_widget_show(item);
            gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
        }
        g_strfreev(parts);
    }
    gtk_option_menu_set_menu(GTK_OPTION_MENU(om), menu);
    return om;
}

// Chooses the handler by the row's sig and the signal by its kind. Text views and combos are not
// connected here: buildPage connects their buffer and inner entry instead.
void connectRow(GtkWidget *w, const WidgetRow *row)
{
    if (row->sig == S_NONE)
        return;
    GCallback cb = G_CALLBACK(onChange);
    if (row->sig == S_EDIT)
        cb = G_CALLBACK(onEdit);
    else if (row->sig == S_SHARE)
        cb = G_CALLBACK(onShare);
    else if (row->sig == S_FONT)
        cb = G_CALLBACK(onFont);
    else if (row->sig == S_MOUSEIDLE)
        cb = G_CALLBACK(onMouseIdle);
    switch (row->kind) {
    case K_CHECK:
    case K_RADIO:
    case K_BUTTON:
        // GTK also emits "clicked" when the program changes the state of a toggle button, not only
        // for the user's clicks. populatePage has to take this into account for chkMouseIdle.
        g_signal_connect(w, "clicked", cb, (gpointer)row);
        break;
    case K_ENTRY:
    case K_SECRET:
    case K_OPTION:
    case K_FILEMENU:
        g_signal_connect(w, "changed", cb, (gpointer)row);
        break;
    case K_SCALE:
        // The slider always goes through onSnap, which calls onChange itself once the value is
        // whole.
        g_signal_connect(w, "value_changed", G_CALLBACK(onSnap), (gpointer)row);
        break;
    default:
        break;
    }
}

// Makes the page in two passes: first each widget in table order, then the links from labels to
// their controls, as a label often stands before its control. The page gets its values later, in
// populatePage.
GtkWidget *buildPage(GtkWidget *notebook, PropertyDlgState *st, const PageDesc *d)
{
    GtkWidget *page = gtk_alignment_new(0.5, 0.5, 1, 1);
    gtk_container_set_border_width(GTK_CONTAINER(page), d->slot == 9 ? 0 : 7);
    GtkWidget *column = gtk_vbox_new(FALSE, 7);
    gtk_container_add(GTK_CONTAINER(page), column);
    // Set before the rows are built, since descOf reads it for any signal that a new widget may
    // send.
    g_object_set_data(G_OBJECT(page), "page-slot", GINT_TO_POINTER(d->slot));
    g_object_set_data(G_OBJECT(page), "notebook", notebook);
    GList *hidden = NULL;
    for (const WidgetRow *r = d->rows; r->kind >= 0; r++) {
        // A parent that is not found, because it is misspelt or comes later in the table, puts the
        // widget straight into the page's column.
        GtkWidget *parent = r->parent ? W(page, r->parent) : column;
        if (!parent)
            parent = column;
        // pack is set when the widget to be placed is not the one with the name: a text view sits
        // inside a scrolled window.
        GtkWidget *w = NULL, *pack = NULL;
        switch (r->kind) {
        case K_FRAME: {
            w = gtk_frame_new(NULL);
            if (r->label) {
                GtkWidget *l = gtk_label_new_with_mnemonic(MSGtr(r->label));
                gtk_frame_set_label_widget(GTK_FRAME(w), l);
            }
            // The prefix of the box name picks the direction: "hbxRGB" lays its children out side
            // by side, while "vbxACL" and also "tblRoot" stack them.
            int across = r->extra && strncmp(r->extra, "hbx", 3) == 0;
            GtkWidget *box = across ? gtk_hbox_new(FALSE, 7) : gtk_vbox_new(FALSE, 2);
            gtk_container_set_border_width(GTK_CONTAINER(box), 7);
            gtk_container_add(GTK_CONTAINER(w), box);
            // A frame row registers two widgets, the inner box here and the frame itself after the
            // switch. Children that name the box go inside; a child that names the frame becomes
            // its title.
            reg(page, box, r->extra);
            break;
        }
        case K_HBOX:
            w = gtk_hbox_new(FALSE, 7);
            break;
        case K_VBOX:
            w = gtk_vbox_new(FALSE, 2);
            break;
        case K_LABEL:
            w = gtk_label_new_with_mnemonic(MSGtr(r->label));
            gtk_misc_set_alignment(GTK_MISC(w), 0, 0.5);
            break;
        case K_CHECK:
            w = gtk_check_button_new_with_mnemonic(MSGtr(r->label));
            break;
        case K_RADIO: {
            // With no leader found, the button starts a group of its own.
            GtkWidget *leader = r->extra ? W(page, r->extra) : NULL;
            w = leader ? gtk_radio_button_new_with_mnemonic_from_widget(GTK_RADIO_BUTTON(leader), MSGtr(r->label))
                       : gtk_radio_button_new_with_mnemonic(NULL, MSGtr(r->label));
            break;
        }
        case K_BUTTON: {
            w = gtk_button_new();
            GtkWidget *l = gtk_label_new_with_mnemonic(MSGtr(r->label));
            gtk_container_add(GTK_CONTAINER(w), l);
            // Kept so that editButton and fontSens can change the text between Edit and View.
            g_object_set_data(G_OBJECT(w), "button-label", l);
            gtk_widget_set_size_request(w, 85, 26);
            break;
        }
        case K_ENTRY:
        case K_SECRET:
            w = gtk_entry_new();
            if (r->width)
                gtk_entry_set_max_length(GTK_ENTRY(w), r->width);
            // With a limit of 5 the entry shows 6 characters, so the longest number fits; entries
            // with a limit of 255 keep GTK's usual width.
            if (r->width && r->width <= 5)
                gtk_entry_set_width_chars(GTK_ENTRY(w), 6);
            if (r->kind == K_SECRET)
                gtk_entry_set_visibility(GTK_ENTRY(w), FALSE);
            break;
        case K_TEXT: {
            w = gtk_text_view_new();
            gtk_text_view_set_left_margin(GTK_TEXT_VIEW(w), 4);
            gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(w), GTK_WRAP_WORD);
            pack = gtk_scrolled_window_new(NULL, NULL);
            gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(pack), GTK_POLICY_AUTOMATIC, GTK_POLICY_AUTOMATIC);
            gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(pack), GTK_SHADOW_IN);
            gtk_widget_set_size_request(pack, 100, 40);
            gtk_container_add(GTK_CONTAINER(pack), w);
            g_object_set_data(G_OBJECT(w), "filter-row", (gpointer)r);
            // The starting text for the comparison in onFilter. It is empty like the new buffer,
            // and it is owned by the view.
            g_object_set_data_full(G_OBJECT(w), "filter-before", g_strdup(""), g_free);
            // The signal comes from the buffer, not from the view, so the view is passed along as
            // data.
            g_signal_connect(gtk_text_view_get_buffer(GTK_TEXT_VIEW(w)), "changed", G_CALLBACK(onFilter), w);
            break;
        }
        case K_OPTION:
            w = optionMenu(r->label);
            break;
        case K_FILEMENU:
            w = optionMenu(NULL);
            g_signal_connect(w, "size-request", G_CALLBACK(on_width_request), NULL);
            g_signal_connect(w, "button-press-event", G_CALLBACK(on_option_menu_pressed), NULL);
            g_signal_connect(w, "key-press-event", G_CALLBACK(on_option_menu_pressed), NULL);
            break;
        case K_SCALE: {
            // Four whole positions, 0 to 3. The page size is 0, since GTK keeps the value below
            // upper minus page size and 3 could not be reached otherwise.
            GtkObject *adj = gtk_adjustment_new(0, 0, 3, 1, 1, 0);
            w = gtk_hscale_new(GTK_ADJUSTMENT(adj));
            gtk_scale_set_draw_value(GTK_SCALE(w), FALSE);
            gtk_scale_set_digits(GTK_SCALE(w), 0);
            // The value is reported when the user lets go of the slider, not at each step of the
            // drag.
            gtk_range_set_update_policy(GTK_RANGE(w), GTK_UPDATE_DISCONTINUOUS);
            // Inverted, so that 0 is at the right end, above the label Highest, and 3 at the left
            // end, above Low. A smaller stored JpegQuality thus means a better picture.
            gtk_range_set_inverted(GTK_RANGE(w), TRUE);
            break;
        }
        case K_COMBO: {
            w = gtk_combo_new();
            GList *items = NULL;
            gchar **parts = g_strsplit(r->label, "|", 0);
            // The list only borrows the strings. They are freed after the combo has made its own
            // items from them, so the order of the next calls matters.
            for (gchar **p = parts; *p; p++)
                items = g_list_append(items, *p);
            gtk_combo_set_popdown_strings(GTK_COMBO(w), items);
            g_list_free(items);
            g_strfreev(parts);
            gtk_widget_set_size_request(w, 70, -1);
            GtkWidget *entry = GTK_COMBO(w)->entry;
            // The inner entry gets the name from the extra field, and bindings and checks use that
            // name. It is connected after the strings are in place, so that filling the list is
            // not reported as a change.
            reg(page, entry, r->extra);
            g_signal_connect(entry, "changed", G_CALLBACK(onChange), (gpointer)r);
            break;
        }
        }
        // A kind without a case above makes no widget.
        if (!w)
            continue;
        reg(page, w, r->name);
        connectRow(w, r);
        if (GTK_IS_FRAME(parent)) {  // a check or radio button as the frame's title
            gtk_frame_set_label_widget(GTK_FRAME(parent), w);
            // The title is already placed by the frame and must not be packed into a box as well.
            continue;
        }
        // File menus, text views, frames and vertical boxes take the spare space; the other kinds
        // keep their natural size.
        int expand = r->kind == K_FILEMENU || r->kind == K_TEXT || r->kind == K_FRAME || r->kind == K_VBOX;
        if (r->sig == S_FONT) {  // at the row's end
            gtk_widget_set_size_request(w, 80, 26);
            gtk_box_pack_end(GTK_BOX(parent), w, FALSE, FALSE, 0);
            continue;
        }
        // On the Font page the entries fill the width too.
        if (r->kind == K_ENTRY && d->slot == 7)
            expand = 1;
        gtk_box_pack_start(GTK_BOX(parent), pack ? pack : w, expand, expand, 0);
        if (d->slot == 12 && strcmp(r->name, "chkServerSideRendering") == 0)
            hidden = g_list_append(hidden, w);
    }
    // Mnemonic labels point at their controls.
    for (const WidgetRow *r = d->rows; r->kind >= 0; r++)
        if (r->kind == K_LABEL && r->extra && W(page, r->extra))
            gtk_label_set_mnemonic_widget(GTK_LABEL(W(page, r->name)), W(page, r->extra));
    // The page owns the list and frees it when it is destroyed; the widgets in it belong to their
    // containers.
    if (hidden)
        g_object_set_data_full(G_OBJECT(page), "never-shown", hidden, (GDestroyNotify)g_list_free);
    if (d->slot == 11)
        S(page, "chkDefault", 0);  // never changed on this page
    // The notice is sent by the sheet's window, so st->window must exist when this page is built.
    // The page goes along as data, because the handler has to refill a menu on it.
    if (d->slot == 10)
        g_signal_connect(st->window, "notify_dlg_destroyed", G_CALLBACK(onShareClosed), page);

    GtkWidget *tab = gtk_hbox_new(FALSE, 0);
    GtkWidget *tabLabel = gtk_label_new_with_mnemonic(MSGtr(d->tab));
    gtk_box_pack_start(GTK_BOX(tab), tabLabel, FALSE, FALSE, 0);
    // The tab is a separate widget beside the page, so showing the page would not show it.
    gtk_widget_show_all(tab);
    reg(page, tabLabel, d->tabName);
    gtk_notebook_append_page(GTK_NOTEBOOK(notebook), page, tab);
    setPopupMenuItem(NULL, d->tab, notebook, page);
    return page;
}

// 1 when each check passes or the page has none. At the first failure the field is brought into
// view and 0 is returned, with the later fields left unchecked.
int runChecks(PropertyDlgState *st, GtkWidget *page, const PageDesc *d)
{
    for (const FieldCheck *c = d->checks; c && c->widget; c++) {
        GtkWidget *w = W(page, c->widget);
        int ok = c->kind == CHECK_RANGE ? GTKentryVerifyNumberRange(st->window, 1, w, c->lo, c->hi)
                                        : GTKentryVerifyNumberAtLeast(st->window, 1, w, c->lo);
        if (!ok) {
            showPropertyPageItem(st, page, d->slot, c->widget);
            return 0;
        }
    }
    return 1;
}

// 1 lets the sheet go on, also when there was nothing to do; 0 means a field was refused and
// nothing of this page was stored.
int updatePage(PropertyDlgState *st, int slot)
{
    const PageDesc *d = descOfSlot(slot);
    PropertyPageSlot *s = &st->slots[slot];
    GtkWidget *page = st->pages[slot];
    if (!d || !page)
        return 1;
    // An unchanged page is normally skipped. checkAlways, set for the Print page, still lets it
    // through to the checks.
    if (!s->changed && !d->checkAlways)
        return 1;
    // Checks run only for the page in front, or when currentPage is -1. The changes of another
    // page are stored without being checked again here.
    if ((st->currentPage == slot || st->currentPage == -1) && !runChecks(st, page, d))
        return 0;
    // The Print page may come this far unchanged, only to be checked; its settings are then left
    // alone.
    if (s->changed)
        updateSettingsFromPage(&s->file, d->table, page);
    return 1;
}

void populatePage(PropertyDlgState *st, int slot)
{
    const PageDesc *d = descOfSlot(slot);
    GtkWidget *page = st->pages[slot];
    if (!d || !page)
        return;
    // The file menu has to be filled before the settings are loaded, as a stored file name can
    // only be selected among rows that exist.
    if (d->fileMenu)
        fillFileMenu(st, page, d);
    // Filling the menu can fail and try to reconnect, after which the sheet may be gone.
    if (!st->window)
        return;
    populatePageFromSettings(&st->slots[slot].file, d->table, page);
    if (slot == 10) {
        GtkWidget *idle = W(page, "edtMouseIdle");
        // Read before the check box is touched. Turning the box on emits "clicked", and
        // onMouseIdle then writes "30" into the entry. A stored 45 would be lost without this
        // copy.
        int v = leadingInt(gtk_entry_get_text(GTK_ENTRY(idle)));
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(W(page, "chkMouseIdle")), v != 0);
        // Run after the check box is set. The text at this point may be the 30 from the handler,
        // but it differs from 0 exactly when v does, and that is all the rule looks at.
        d->sens(st, page, editable(st), 1);
        char text[16];
        snprintf(text, sizeof text, "%d", v);
        // Puts the real value back: 45 stays 45 and not 30. It also tidies the text, so that an
        // empty setting is shown as "0". The buffer of 16 bytes holds any 32-bit int, which needs
        // at most 11 characters and the ending zero.
        gtk_entry_set_text(GTK_ENTRY(idle), text);
    } else
        d->sens(st, page, editable(st), 1);
    if (W(page, d->focus))
        gtk_widget_grab_focus(W(page, d->focus));
}

// The slot's callbacks receive only the sheet's state and not the page number, so the number is
// made part of the function. Each instance just passes it on to updatePage.
template <int SLOT> int updateSlot(PropertyDlgState *st)
{
    return updatePage(st, SLOT);
}
// The same for loading a page.
template <int SLOT> void populateSlot(PropertyDlgState *st)
{
    populatePage(st, SLOT);
}
// Builds a page and hooks up its two callbacks. st->pages is not set here, and updatePage and
// populatePage do nothing for a slot until its entry there is filled.
template <int SLOT> GtkWidget *createSlot(GtkWidget *notebook, PropertyDlgState *st)
{
    GtkWidget *page = buildPage(notebook, st, descOfSlot(SLOT));
    st->slots[SLOT].update = updateSlot<SLOT>;
    st->slots[SLOT].populate = populateSlot<SLOT>;
    return page;
}

}  // namespace

// Notebook order: Input, Communication, Security, Protocol, Screen, Video, Performance,
// Font, Debug, Sysadmin, Other, Print, OpenGL.
const PageBuilder kXdesksetPages[] = {
    createSlot<0>, createSlot<1>, createSlot<2>,  createSlot<3>,  createSlot<4>,  createSlot<5>,  createSlot<6>,
    createSlot<7>, createSlot<8>, createSlot<9>, createSlot<10>, createSlot<11>, createSlot<12>,
};
// Counted from the array, so a page added there is included without a change here.
const int kXdesksetPageCount = (int)(sizeof kXdesksetPages / sizeof kXdesksetPages[0]);

// For the tests: the binding table and checks of a slot.
const PageKeyBinding *xdesksetPageTable(int slot)
{
    // NULL for a slot without a page, for instance 13.
    const PageDesc *d = descOfSlot(slot);
    return d ? d->table : NULL;
}
