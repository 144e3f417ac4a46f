// The Xrunspec editor window: start method, host, credentials and command of one Xrunspec
// file on the server; New, Open, Save, Save As, Run and the settings sheet.
#include "editors/xrunspec.h"

#include <gdk/gdkkeysyms.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "editors/binding.h"
#include "editors/propsheet.h"
#include "engine/engine_queue.h"
#include "session/messages.h"
#include "session/settings.h"
#include "session/connmgr.h"
#include "session/launcher.h"
#include "session/utils.h"
#include "src/userfiles.h"
#include "src/lxpmxclientprotocol.h"
#include "utils/gtkutils.h"
#include "utils/msgbox.h"

// Edits one server-side settings file through a GTK window whose whole state sits in the static
// s_ed, so one editor can be open at a time. openEditor reads the file into s_ed.file, builds the
// widgets and fills them through kEditorTable; saving runs the same table backwards and sends the
// sections to the server. Widget handlers mark s_ed.dirty and call sensitivity, which enables,
// disables and sometimes empties fields. A file without a name starts as a placeholder stored on
// the server, and isNew marks it for removal until it is really saved. With a parent, the result
// returns by signal on destruction; without one, the editor runs its own main loop.
#define NL "\n"
// Full text of a new file, one key=value pair on each line. createPlaceholder stores it on the
// server as it stands and loadFile then reads it back, so a new file takes the same path as an
// existing one. Its Start Method=7 appears as the Secure Shell item.
const char szNewXrunspecData[] =
    "[Xrunspec]" NL "Kerberos V5 Support=0" NL "Destroy TGT=0" NL "Use Encryption=0" NL "Forwarding Tickets=0" NL
    "MIT Kerberos=0" NL "Load Balancing Support=0" NL "Start Method=7" NL "Program Type=0" NL "User Id=" NL
    "Password=" NL "Password Method=3" NL "Command=" NL "Local Prompt UID=0" NL "Local Prompt Password=0" NL
    "Local Prompt Host=0" NL "Local Prompt Display=0" NL "Local Prompt Command=0" NL "Working Directory=" NL
    "Run Type=1" NL "Info Prompt=0" NL "Description=" NL "Host=" NL "Host Type=" NL "Connect Timeout=1" NL
    "Connect Timeout (sec)=60" NL "Close Timeout=10" NL "Response Timeout=4" NL "Prompt Timeout=2" NL
    "Show Progress=0" NL "Log Reply=0" NL "UserId Prompt=login:|Username:" NL "Password Prompt=password:" NL
    "Shell Prompt=$|%|>|#|}" NL "Optional Prompt1=" NL "Interface Name=" NL "Interface MAC=" NL
    "Use Interface=0" NL "Optional Reply1=" NL "Enable Extra Prompts=0" NL "Extra Prompt1=" NL "Extra Prompt2=" NL
    "Extra Prompt3=" NL "Extra Prompt4=" NL "Extra Prompt5=" NL "Extra Prompt6=" NL "Extra Prompt7=" NL
    "Extra Prompt8=" NL "Extra Reply1=" NL "Extra Reply2=" NL "Extra Reply3=" NL "Extra Reply4=" NL
    "Extra Reply5=" NL "Extra Reply6=" NL "Extra Reply7=" NL "Extra Reply8=" NL "Startup Menu=0" NL
    "Override Default Port=0" NL "Override Port=" NL "Use SmartCard=0" NL "SmartCard Type=" NL "Ssh Profile=" NL
    "KerberosServiceName=" NL "KeyPassPhrase=" NL "KeyFingerprint=" NL "AuthenticationListString=0" NL
    "DefaultOrderAuthenticationListString=0 1 3 4" NL "KerberosDelegateCredentials=0" NL
    "AllowAgentForwarding=0" NL "UseKWR2MKerberosClientTypeIT=0" NL "KerberosClientType=0" NL "Use QVR=1" NL
    "Workspace=" NL "Display Number=" NL "Screen Number=" NL "Multiple Display=0" NL
    "Strip Windows UID Domain=1" NL "Connect Unknown SSH Hosts=1" NL "Use Login Credentials=1" NL
    "Use Default SSH Options=1" NL;
#undef NL
// One less than sizeof, so the terminating NUL of the literal is not stored in the file.
const int szNewXrunspecDataLength = (int)sizeof szNewXrunspecData - 1;

namespace {

// Everything the open editor knows. name and group are heap strings released with free, and file
// is released with CFG_freeFile; nameSlot points at the caller's own string pointer, which is
// replaced only when the window is destroyed after a save. openEditor zeroes the structure, so a
// new field must have a sensible meaning at zero.
struct XrunspecDlgState {
    GtkWidget *window;
    GtkWidget *parent;
    char **nameSlot;
    char *name;   // the file's own name, never split at "@"
    char *group;  // its group, NULL for none
    int global;
    int canEdit;
    int session;
    int isNew;
    int read;  // file holds what the last load of the named file read; while clear nothing is saved
    int dirty;
    int result;
    int invalidMethod;
    CfgFile *file;
    GtkWidget *sheet;
    GtkWidget *scroller;  // the frames' scrolled view
    int loop;           // the stand-alone editor's own main loop runs
    int sshOnly;        // the menu's mode, fixed at opening
    int inUpdate;
    int commandGuard;
};
// The signal handlers are connected with NULL user data and reach the editor through this
// instance; openEditor therefore refuses to start while a window is set.
XrunspecDlgState s_ed;

// Counted in bytes without the terminator, not in characters.
enum { COMMAND_MAX = 4095 };

// Ties each key to its widget and is used in both directions, by populate and by saveFile. Start
// Method and Password go through converter pairs because the stored value differs from what the
// widget holds. The row of NULLs ends the table.
const PageKeyBinding kEditorTable[] = {
    {"Xrunspec", "Start Method", "7", {"cmbMethod", NULL}, BIND_OPTION_INDEX, startMethodToWidgetVal,
     startMethodFromWidgetVal},
    {"Xrunspec", "Host", "", {"edtHost", NULL}, BIND_ENTRY, NULL, NULL},
    {"Xrunspec", "Use Login Credentials", "0", {"rdbOther", "rdbTvM", "rdbWindows", NULL}, BIND_RADIO_GROUP, NULL,
     NULL},
    {"Xrunspec", "User Id", "", {"edtUser", NULL}, BIND_ENTRY, NULL, NULL},
    {"Xrunspec", "Password", "", {"edtPassword", NULL}, BIND_ENTRY, passwordToWidgetVal, passwordFromWidgetVal},
    {"Xrunspec", "Command", "", {"txtCommand", NULL}, BIND_TEXTVIEW, NULL, NULL},
    {NULL, NULL, NULL, {NULL}, 0, NULL, NULL},
};

struct MethodItem {
    const char *widget;
    const char *label;
    int value;
};
// The position in this array is the menu position in the full menu. sensitivity tests positions 2,
// 5 and 6, and both start method converters map positions to stored numbers, so a reordering or
// insertion here must be repeated in all of them.
const MethodItem kMethods[] = {
    {"iSSH", N_("Secure Shell"), 7},  {"iREXEC", N_("REXEC"), 0},   {"iRSH", N_("RSH"), 1},
    {"iRLOGIN", N_("RLOGIN"), 4},     {"iTELNET", N_("TELNET"), 6}, {"iSHA", N_("Server Host Application"), 10},
    {"iRDP", N_("Windows RDP"), 11},
};
// Indexes into kMethods for the short menu: Secure Shell, Server Host Application and Windows RDP
// take menu positions 0, 1 and 2 there, not 0, 5 and 6.
const int kSshOnlyItems[] = {0, 5, 6};

// Looks a widget up by the name given to reg. It gives NULL once the window is gone, which lets
// late callers do nothing instead of touching destroyed widgets.
GtkWidget *W(const char *name)
{
    return s_ed.window ? bindWidget(s_ed.window, name) : NULL;
}
void S(const char *name, int on)
{
    GtkWidget *w = W(name);
    if (w)
        gtk_widget_set_sensitive(w, on != 0);
}
int active(const char *name)
{
    GtkWidget *w = W(name);
    return w && gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(w));
}

// A decimal integer with optional sign and blanks around it.
int parseInt(const char *text, int *out)
{
    if (!text)
        return 0;
    char *end = NULL;
    long v = strtol(text, &end, 10);
    // strtol leaves end at the start when it finds no digits, which tells an empty or non-numeric
    // text from a real 0.
    if (end == text)
        return 0;
    while (*end == ' ' || *end == '\t')
        end++;
    if (*end)
        return 0;
    *out = (int)v;
    return 1;
}

// Writes only when the text differs, so no needless "changed" signal is raised. sensitivity relies
// on this: it calls here with its guard lowered, and the nested update must find nothing left to
// change.
void setText(const char *entry, const char *text)
{
    GtkWidget *w = W(entry);
    if (w && strcmp(gtk_entry_get_text(GTK_ENTRY(w)), text) != 0)
        gtk_entry_set_text(GTK_ENTRY(w), text);
}

// Position in the menu actually shown, so its meaning depends on s_ed.sshOnly; -1 when the widget
// does not exist.
int methodItem(void)
{
    GtkWidget *m = W("cmbMethod");
    return m ? gtk_option_menu_get_history(GTK_OPTION_MENU(m)) : -1;
}

// Recomputes the state of all controls from the edit rights, the credentials choice and the
// method. The general rules come first and later ones override them, so their order matters. It
// also empties fields that the chosen method does not use, which raises change signals and runs
// this function again.
void sensitivity(void)
{
    // The flag stops a signal raised by the update itself from starting another one, except where
    // it is lowered on purpose below.
    if (!s_ed.window || s_ed.inUpdate)
        return;
    s_ed.inUpdate = 1;
    // A shared or group file stays read-only even for a user with edit rights.
    int e = s_ed.canEdit && !s_ed.global;
    // What the rules below empty on screen is no change to a file that is only viewed.
    int wasDirty = s_ed.dirty;
    const char *editable[] = {"cmbMethod", "lblMethod", "edtHost", "lblHost", "rdbTvM", "rdbOther", "edtUser",
                              "lblUser", "edtPassword", "lblPassword", "txtCommand", "lblCommand", "mnuSave",
                              "btnSave"};
    for (const char *n : editable)
        S(n, e);
    // Off by default for every method; the RDP branch below turns it back on.
    S("rdbWindows", 0);
    S("btnRun", s_ed.session);
    S("mnuRun", s_ed.session);
    // Save As needs only the edit right, not e, because it stores a copy among the user's own
    // files and so also works on a shared or group file.
    S("mnuSaveAs", s_ed.canEdit);
    S("mnuNew", s_ed.canEdit);
    S("btnNew", s_ed.canEdit);
    S("mnuOpen", 1);
    S("btnOpen", 1);
    // User and password belong to the "other credentials" choice, so with either of the other two
    // radio buttons they are disabled even when the file is editable.
    if (!active("rdbOther")) {
        S("edtUser", 0), S("lblUser", 0), S("edtPassword", 0), S("lblPassword", 0);
    }
    int item = methodItem();
    // The same method sits at different positions in the two menus: Server Host Application is 1
    // in the short one and 5 in the full one, RDP is 2 or 6. RSH exists only in the full menu.
    int sha = s_ed.sshOnly ? item == 1 : item == 5;
    int rdp = s_ed.sshOnly ? item == 2 : item == 6;
    int rsh = !s_ed.sshOnly && item == 2;
    // Set by the RDP branch, the one method that may keep the Windows login choice; it skips the
    // fallback further down.
    int stop = 0;
    if (sha) {
        const char *off[] = {"edtHost", "lblHost", "rdbTvM", "rdbOther", "edtUser", "lblUser", "edtPassword",
                             "lblPassword"};
        for (const char *n : off)
            S(n, 0);
        s_ed.inUpdate = 0;  // the changes below run the update once more
        setText("edtUser", "");
        setText("edtPassword", "");
        setText("edtHost", "");
        // Tested first, so that the nested update, which finds the button already active, does not
        // set it again.
        if (!active("rdbTvM"))
            gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(W("rdbTvM")), TRUE);
        s_ed.inUpdate = 1;
    } else if (rdp) {
        S("rdbWindows", e);
        S("txtCommand", 0);
        S("lblCommand", 0);
        GtkTextBuffer *b = gtk_text_view_get_buffer(GTK_TEXT_VIEW(W("txtCommand")));
        // Clearing the buffer raises "changed", which leads back here through onCommandChanged.
        // The nested run finds no characters and stops, so the recursion goes one level deep.
        if (gtk_text_buffer_get_char_count(b) > 0) {
            s_ed.inUpdate = 0;
            gtk_text_buffer_set_text(b, "", 0);
            s_ed.inUpdate = 1;
        }
        stop = 1;
    } else if (rsh) {
        S("edtPassword", 0);
        S("lblPassword", 0);
    }
    // Leaving RDP while the Windows login is selected would keep a choice that is now disabled, so
    // it falls back to the connection server credentials. The nested update sees rdbWindows
    // inactive and does not repeat this.
    if (!stop && active("rdbWindows")) {
        s_ed.inUpdate = 0;
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(W("rdbTvM")), TRUE);
    }
    // The handlers run by the changes above have set dirty. Each nested call restores the value it
    // saw itself, and the outermost one puts back the value from before any of them.
    if (!e)
        s_ed.dirty = wasDirty;
    s_ed.inUpdate = 0;
}

// A shared or group file, or any file of a user who may not edit, is never written.
int viewOnly(void)
{
    return !s_ed.canEdit || s_ed.global;
}

// Stays silent when connection_reconnect reports nonzero or when there is no error text; otherwise
// it shows the last error. It changes no editor state, so the caller must undo its own work.
void showFailure(GtkWidget *parent, int r)
{
    if (connection_reconnect())
        return;
    const char *text = UTILSgetLastErrorMsg();
    if (text && *text)
        ShowMessage(parent, r == 128, 1, text);
}

// The identity of the edited file; of the user's own file of a name.
UserFile *editedFile(void)
{
    // Built anew at each call from the current name, group and global flag; the caller releases it
    // with ufFree.
    return CONNmngrBuildUserFile(s_ed.name, NULL, s_ed.group, s_ed.global, 's');
}

// Idle callback that owns its text and frees it after the box. Returning FALSE removes the source,
// so the message appears once.
gboolean tellLater(gpointer text)
{
    ShowMessage(NULL, 0, 1, (const char *)text);
    g_free(text);
    return FALSE;
}

// A refused delete is told once, naming the file left on the server (a link already lost
// was told when it was lost); from a window's destruction the box waits for an idle.
int deleteOwn(GtkWidget *parent, const char *name, int closing = 0)
{
    // The link state is taken before the request, since afterwards it could no longer tell a link
    // that was down already from one lost during the delete.
    int up = CONNmngrConnectedToCM();
    // Built with no group and not global, so this can address only the user's own files, whatever
    // file the editor currently shows.
    UserFile *file = CONNmngrBuildUserFile(name, NULL, NULL, 0, 's');
    int r = CONNmngrDeleteUserFileOf(file);
    ufFree(file);
    if (r != 1 && (up || r != 128) && !connection_reconnect()) {
        const char *why = UTILSgetLastErrorMsg();
        gchar *shown = GTKsafeText(name ? name : "", 255);
        gchar *text = g_strdup_printf(MSGtrf(MESGWarnFileNotDeleted_ss), shown, why ? MSGtr(why) : "");
        g_free(shown);
        // In the closing case the text passes to tellLater, which frees it; in the other it is
        // freed here after the box.
        if (closing)
            g_idle_add(tellLater, text);
        else {
            ShowMessage(parent, r == 128, 1, text);
            g_free(text);
        }
    }
    return r;
}

// Keeps its own copy. The old string is freed before the new one is copied, so the argument must
// not be s_ed.group itself; onNew hands in a separate duplicate for this reason.
void setGroup(const char *group)
{
    free(s_ed.group);
    s_ed.group = group ? strdup(group) : NULL;
}

// Stores the template under the first free name and makes it the edited file. Returns 0, with
// name, group and flags untouched, when the user may not edit or the server refuses; only the
// second case shows a message.
int createPlaceholder(void)
{
    if (!s_ed.canEdit)
        return 0;
    char name[64];
    snprintf(name, sizeof name, "New Xrunspec File.xr");
    int r = CONNmngrSaveUserFile('s', 0, name, 0, szNewXrunspecDataLength, szNewXrunspecData);
    // Result 162 means the name is taken, so the next number is tried: "New Xrunspec File.xr",
    // then "New Xrunspec File 1.xr", "New Xrunspec File 2.xr" and so on up to 99999. Any other
    // result ends the search at once.
    for (int n = 1; r == 162 && n < 100000; n++) {
        snprintf(name, sizeof name, "New Xrunspec File %d.xr", n);
        r = CONNmngrSaveUserFile('s', 0, name, 0, szNewXrunspecDataLength, szNewXrunspecData);
    }
    if (r != 1) {
        const char *text = UTILSgetLastErrorMsg();
        ShowWarningMessage(s_ed.window, 1, MSGtr(text ? text : ""));
        return 0;
    }
    free(s_ed.name);
    s_ed.name = strdup(name);
    setGroup(NULL);
    s_ed.global = 0;
    // From here on the file exists on the server only on trial: saving clears the flag, while
    // closing under a parent with it set deletes the file.
    s_ed.isNew = 1;
    return 1;
}

// The named file's values replace the editor's only once they are read: a failed read
// leaves the previous file's values, and read clear.
int loadFile(void)
{
    // Cleared before anything can fail, so each early return leaves saveFile blocked. A caller
    // that returns to the previous file must set it again itself, as onNew and onOpen do.
    s_ed.read = 0;
    if (!s_ed.name && !createPlaceholder())
        return 0;
    // Reading goes into a separate object, because s_ed.file must survive a failed request.
    CfgFile *next = CFG_newFile();
    if (!next)
        return 0;
    // The section is created before the request, which is handed this object to fill.
    CFG_addEmptySectionToFile(next, "Xrunspec");
    UserFile *file = CONNmngrSectionFile(s_ed.global, 's', s_ed.name, s_ed.group);
    int r = CONNmngrRequestGetUserFileIniSectionsOf(file, next);
    ufFree(file);
    if (r != 1) {
        CFG_freeFile(next);
        showFailure(NULL, r);
        return 0;
    }
    // The old values are dropped only now that the new ones are complete; on the first load there
    // are none.
    if (s_ed.file)
        CFG_freeFile(s_ed.file);
    s_ed.file = next;
    s_ed.read = 1;
    return 1;
}

// Runs from an idle, by which time the window may have been closed, hence the test.
gboolean invalidWarning(gpointer)
{
    if (s_ed.window)
        GuiMessageBox(s_ed.window, 1, MSGtr(MESGWarnXrunspecInvalidMethod), GUI_MSG_WARNING, MSGtr("_OK"), NULL,
                      NULL);
    return FALSE;
}

// Fills the widgets from s_ed.file. The dirty flag is cleared afterwards, so showing a file, even
// with a substitute for an unknown start method, does not count as an edit.
void populate(void)
{
    populatePageFromSettings(&s_ed.file, kEditorTable, s_ed.window);
    s_ed.dirty = 0;
    // startMethodToWidgetVal set this while the page was filled. The warning waits for an idle
    // because openEditor calls populate before the window is shown.
    if (s_ed.invalidMethod)
        g_idle_add(invalidWarning, NULL);
}

// Returns the whole text of the command box as a new string, which the caller frees with g_free.
gchar *commandText(void)
{
    GtkTextBuffer *b = gtk_text_view_get_buffer(GTK_TEXT_VIEW(W("txtCommand")));
    GtkTextIter s, e;
    gtk_text_buffer_get_bounds(b, &s, &e);
    return gtk_text_buffer_get_text(b, &s, &e, TRUE);
}

// The command fits the stored value (4095 bytes) or is refused with a message.
int commandCheck(void)
{
    GtkWidget *t = W("txtCommand");
    // A disabled command box is not checked: its text cannot be corrected by the user in that
    // state.
    if (!t || !GTK_WIDGET_IS_SENSITIVE(t))
        return 1;
    gchar *text = commandText();
    // strlen counts UTF-8 bytes, so 1500 characters of three bytes each make 4500 and are refused,
    // although there are fewer than 4095 characters.
    size_t n = strlen(text);
    g_free(text);
    if (n <= COMMAND_MAX)
        return 1;
    char msg[128];
    snprintf(msg, sizeof msg, MSGtrf(MSGErrCommandLineTooLong_d), COMMAND_MAX);
    ShowMessage(s_ed.window, 0, 1, msg);
    // Tested again after the message, because t belongs to the window and must not be used if that
    // has gone meanwhile.
    if (s_ed.window)
        gtk_widget_grab_focus(t);
    return 0;
}

// Copies the widgets into s_ed.file and sends its sections to the edited file's place on the
// server. It leaves dirty and isNew alone; the callers clear them after a success, so a failed
// write keeps the edits pending.
int saveFile(void)
{
    // Without a completed read, s_ed.file may hold another file's values, and writing them would
    // overwrite the named file with those.
    if (!s_ed.read)
        return 0;
    updateSettingsFromPage(&s_ed.file, kEditorTable, s_ed.window);
    UserFile *file = CONNmngrSectionFile(s_ed.global, 's', s_ed.name, s_ed.group);
    int r = CONNmngrRequestSaveUserFileIniSectionsOf(file, s_ed.file);
    ufFree(file);
    if (r != 1) {
        showFailure(NULL, r);
        return 0;
    }
    return 1;
}

int saveAs(int titleFlag);

// 1 when the file is saved (or nothing needed saving).
int save(int fromSaveAs)
{
    // Counts as success, so that answering Yes on exit still closes a window that was only
    // viewing.
    if (viewOnly())
        return 1;
    // A placeholder needs a real name first. saveAs asks for it and comes back with fromSaveAs
    // set, which keeps the two functions from calling each other forever.
    if (s_ed.isNew && !fromSaveAs)
        return saveAs(0);
    int ok = 1;
    if (s_ed.dirty) {
        if (!commandCheck())
            return 0;
        ok = saveFile();
        if (ok) {
            s_ed.dirty = 0;
            s_ed.isNew = 0;
        }
    }
    // Also reached when nothing was dirty. Result 4 makes onDestroyWithParent hand the file's name
    // to the caller.
    if (ok)
        s_ed.result = 4;
    sensitivity();
    return ok;
}

// Asks for a name, makes a file of that name on the server, turns the editor over to it and then
// writes the current values into it through save(1). Until the server step has succeeded, each
// return leaves the editor on its old file.
int saveAs(int titleFlag)
{
    if (!s_ed.canEdit)
        return 0;
    // A copy, because the dialog receives its address and may replace it; s_ed.name has to stay
    // valid for the comparison and the server copy below.
    char *chosen = strdup(s_ed.name ? s_ed.name : "");
    int global = s_ed.global;
    // The window is checked too, since the editor can be destroyed while the dialog is open.
    if (RunXrunspecFilenameOf(s_ed.window, &chosen, NULL, 1, titleFlag, &global) != 1 || !s_ed.window) {
        free(chosen);
        return 0;
    }
    int differs = strcmp(chosen, s_ed.name) != 0;
    // A server copy is needed for another name, and also for the same name when the source is
    // shared, because the target is then a different file among the user's own. An own file kept
    // under its name needs only the write below.
    if (s_ed.global || differs) {
        UserFile *from = editedFile(), *to = CONNmngrBuildUserFile(chosen, NULL, NULL, 0, 's');
        int r = CONNmngrCopyRenameUserFileOf(0, from, to);
        // 162 again means the target exists, and the user must agree before it is replaced.
        // Refusing ends the whole operation with nothing changed.
        if (r == 162) {
            if (!GuiIsOverwrite(s_ed.window, chosen, 1)) {
                ufFree(from);
                ufFree(to);
                free(chosen);
                return 0;
            }
            // Replaced in one step: the old file stays until the new bytes are stored.
            uint32_t length = 0;
            uint8_t *bytes = NULL;
            r = CONNmngrGetUserFileOf(from, &length, &bytes);
            if (r == 1)
                r = CONNmngrSaveUserFileOf(to, 1, length, bytes);
            // bytes starts as NULL, so this also holds when the read gave nothing.
            free(bytes);
        }
        ufFree(from);
        ufFree(to);
        if (r != 1) {
            showFailure(s_ed.window, r);
            free(chosen);
            return 0;
        }
    }
    // The placeholder is removed only after the new file exists. If the user kept its suggested
    // name, it is itself the saved file and must stay.
    if (s_ed.isNew && differs)
        deleteOwn(s_ed.window, s_ed.name);
    free(s_ed.name);
    s_ed.name = chosen;
    // The new file is the user's own, without a group. This has to be set before save(1), which
    // would otherwise treat it as view-only and write nothing.
    setGroup(NULL);
    s_ed.global = 0;
    s_ed.isNew = 0;
    // Forces save to write even if nothing was edited, so the values on screen reach the new file.
    s_ed.dirty = 1;
    int ok = save(1);
    setTitle();
    if (ok)
        s_ed.dirty = 0;  // a refused save keeps the edits to be saved again
    // Replaces the 4 set by save, and is set even when the write failed, because the editor now
    // stands on the chosen name and the caller must learn it.
    s_ed.result = 5;
    sensitivity();
    return ok;
}

// Yes 9, No 10, Cancel 11, closed 0.
int askApply(void)
{
    // Two allocators meet here: the joined name is released with free, the GLib strings with
    // g_free.
    char *named = CONNmngrMakeFilename(s_ed.group, s_ed.name);
    gchar *shown = GTKsafeText(named ? named : "", 255);
    free(named);
    gchar *text = g_strdup_printf(MSGtrf(MESGWarnFileApplyChanges_s), shown);
    int a = GuiMessageBox(s_ed.window, 1, text, GUI_MSG_QUESTION, MSGtr("_Yes"), MSGtr("_No"), MSGtr("_Cancel"));
    g_free(text);
    g_free(shown);
    return a;
}

// Settles the current file with the user, then creates a placeholder and loads it. The previous
// name, group and flags are kept aside until the load succeeds, so that a failure can return to
// them.
void onNew(GtkWidget *, gpointer)
{
    // An unsaved placeholder prompts the question even without edits.
    if (s_ed.dirty || s_ed.isNew) {
        int a = askApply();
        if (a == GUI_BTN_FIRST) {
            // Calls saveFile directly, because save would send a placeholder on to Save As. Here
            // it is written under its current name and becomes an ordinary file.
            if (!viewOnly() && (!commandCheck() || !saveFile()))
                return;
            s_ed.dirty = 0;
            s_ed.isNew = 0;
        } else if (a != GUI_BTN_SECOND)
            return;
    }
    if (!s_ed.window)
        return;
    // The name is moved out and the member set to NULL, so createPlaceholder cannot free it. The
    // group is duplicated instead, because createPlaceholder releases s_ed.group through setGroup.
    char *previous = s_ed.name, *previousGroup = s_ed.group ? strdup(s_ed.group) : NULL;
    int previousGlobal = s_ed.global, wasNew = s_ed.isNew;
    s_ed.name = NULL;
    // The name is put back before the window closes, as the destroy handler still uses it.
    if (!createPlaceholder()) {
        s_ed.name = previous;
        free(previousGroup);
        GTKdestroyLater(s_ed.window);
        return;
    }
    if (!loadFile()) {
        // Back to the previous file and its values, as Open does; the placeholder goes.
        deleteOwn(s_ed.window, s_ed.name);
        free(s_ed.name);
        s_ed.name = previous;
        setGroup(previousGroup);
        free(previousGroup);
        s_ed.global = previousGlobal;
        s_ed.isNew = wasNew;
        // loadFile cleared the flag, but s_ed.file still holds the previous file's values, which
        // match the restored name again.
        s_ed.read = 1;
        sensitivity();
        return;
    }
    free(previous);
    free(previousGroup);
    populate();
    setTitle();
    s_ed.dirty = 0;
    sensitivity();
}

// Switches the editor to a chosen file. The new identity is installed first because loadFile reads
// it from s_ed, and the old one is kept in locals until the load has succeeded.
void onOpen(GtkWidget *, gpointer)
{
    char *name = strdup(s_ed.name ? s_ed.name : "");
    char *group = s_ed.group ? strdup(s_ed.group) : NULL;
    int global = s_ed.global;
    if (RunXrunspecFilenameOf(s_ed.window, &name, &group, 0, 0, &global) != 1 || !s_ed.window) {
        free(name);
        free(group);
        sensitivity();
        return;
    }
    // Worked out while s_ed.name is still the old one. A placeholder is always an own file without
    // a group, so choosing its name with neither a global flag nor a group means the same file,
    // which must not be deleted.
    int leaves = s_ed.isNew && (strcmp(name, s_ed.name) != 0 || global || group);
    char *previous = s_ed.name, *previousGroup = s_ed.group;
    int previousGlobal = s_ed.global;
    s_ed.name = name;
    s_ed.group = group;
    // A file in a group counts as shared from here on, which makes it view-only.
    s_ed.global = global || (group && *group);
    if (!loadFile()) {
        // Back to the previous file and the values read from it, so that a later Save
        // never writes them into the chosen one; a placeholder stays the edited file.
        free(s_ed.name);
        free(s_ed.group);
        s_ed.name = previous;
        s_ed.group = previousGroup;
        s_ed.global = previousGlobal;
        s_ed.read = 1;
        sensitivity();
        return;
    }
    // The placeholder goes once the chosen file is loaded.
    if (leaves)
        deleteOwn(s_ed.window, previous);
    free(previous);
    free(previousGroup);
    s_ed.isNew = 0;
    setTitle();
    populate();
    // Forgets an earlier save: unless the newly opened file is saved too, closing reports 2 and
    // leaves the caller's name as it is.
    s_ed.result = 0;
    sensitivity();
}

void onSave(GtkWidget *, gpointer)
{
    save(0);
}

void onSaveAs(GtkWidget *, gpointer)
{
    saveAs(1);
}

// Closes at once if nothing is dirty; an untouched placeholder is then cleaned up by the destroy
// handler when there is a parent. Otherwise Yes closes only after a successful save, No closes
// without one, and Cancel or closing the box keeps the editor open.
void exitEditor(void)
{
    if (s_ed.dirty) {
        int a = askApply();
        if (a == GUI_BTN_FIRST) {
            if (save(0))
                GTKdestroyLater(s_ed.window);
        } else if (a == GUI_BTN_SECOND) {
            GTKdestroyLater(s_ed.window);
        }
        return;
    }
    GTKdestroyLater(s_ed.window);
}

void onExit(GtkWidget *, gpointer)
{
    exitEditor();
}

gboolean onDelete(GtkWidget *, GdkEvent *, gpointer)
{
    exitEditor();
    // Stops GTK from destroying the window by itself; whether it closes is up to exitEditor.
    return TRUE;
}

// Starts the file as the server holds it, so pending edits are written first.
void onRun(GtkWidget *, gpointer)
{
    int wasNew = s_ed.isNew, wasDirty = s_ed.dirty;
    // With isNew cleared, save writes a placeholder in place instead of opening Save As. Both
    // flags are restored afterwards, so running a file does not count as the user's decision to
    // keep it: closing still asks about the edits, and a placeholder is still removed.
    s_ed.isNew = 0;
    save(0);
    s_ed.isNew = wasNew;
    s_ed.dirty = wasDirty;
    UserFile *file = editedFile();
    int r = file ? CONNmngrStartXrunspec(file, 0, NULL) : 128;
    ufFree(file);
    if (r != 1)
        showFailure(s_ed.window, r);
}

// One settings sheet at a time; onSheetClosed clears the pointer. The sheet gets s_ed.file itself
// rather than a copy, along with the method position currently shown.
void onSettings(GtkWidget *, gpointer)
{
    if (s_ed.sheet)
        return;
    int e = s_ed.canEdit && !s_ed.global;
    s_ed.sheet = RunXrunspecSettings(s_ed.window, s_ed.name, s_ed.group, s_ed.global, e, methodItem(), s_ed.file);
}

void setRunIcon(int large)
{
    GtkWidget *btn = W("btnRun");
    GtkWidget *tb = W("toolbar");
    if (!btn || !tb)
        return;
    GtkIconSize size = large ? GTK_ICON_SIZE_LARGE_TOOLBAR : GTK_ICON_SIZE_SMALL_TOOLBAR;
    gtk_tool_button_set_icon_widget(GTK_TOOL_BUTTON(btn), gtk_image_new_from_stock(GTK_STOCK_EXECUTE, size));
    gtk_widget_show_all(btn);
    gtk_toolbar_set_icon_size(GTK_TOOLBAR(tb), size);
}

void onLargeIcons(GtkCheckMenuItem *item, gpointer)
{
    int large = gtk_check_menu_item_get_active(item);
    ClientSettings *cs = SETTINGSgetSettings();
    // The stored setting has the opposite sense of the menu item: a ticked item gives SmallIcons
    // 0.
    if (cs)
        cs->SmallIcons = !large;
    setRunIcon(large);
}

void onHelp(GtkWidget *w, gpointer)
{
    on_Help(w, (gpointer) "xrunspecviewfile");
}

void onChanged(GtkWidget *, gpointer)
{
    // Filling the page raises the same signals as typing, and must neither mark the file as edited
    // nor run the rules on a half-filled page.
    if (bindPopulating())
        return;
    s_ed.dirty = 1;
    sensitivity();
}

void onToggled(GtkToggleButton *b, gpointer)
{
    if (bindPopulating())
        return;
    s_ed.dirty = 1;
    sensitivity();
    // Choosing a radio button raises "toggled" twice, for the one released and the one pressed;
    // only the pressed one takes the focus. Sensitivity is tested after the update, which may have
    // just disabled it.
    if (gtk_toggle_button_get_active(b) && GTK_WIDGET_IS_SENSITIVE(b))
        gtk_widget_grab_focus(GTK_WIDGET(b));
}

// Every CR, LF and TAB goes; a TAB moves the focus to the method; the edit counts as a
// change whenever the text differs from the text before it.
void onCommandChanged(GtkTextBuffer *buffer, gpointer)
{
    // Removing a character raises "changed" again; the guard keeps those inner signals out of the
    // loop below.
    if (s_ed.commandGuard)
        return;
    s_ed.commandGuard = 1;
    int tab = 0;
    char c;
    // Each pass removes one character and returns it, with 0 when none is left. A pasted "ls",
    // TAB, "-l", LF becomes "ls-l" and sets tab.
    while ((c = GtkTextBufferRemoveToken(buffer, "\r\n\t")) != 0)
        if (c == '\t')
            tab = 1;
    s_ed.commandGuard = 0;
    GtkTextIter s, e;
    gtk_text_buffer_get_bounds(buffer, &s, &e);
    gchar *now = gtk_text_buffer_get_text(buffer, &s, &e, TRUE);
    GObject *o = G_OBJECT(buffer);
    const char *before = (const char *)g_object_get_data(o, "command-before");
    // Compared before the new text is attached to the buffer, since attaching it frees the old
    // one. A lone TAB leaves the text equal to the previous one and is therefore no edit.
    int differs = !before || strcmp(before, now) != 0;
    g_object_set_data_full(o, "command-before", now, g_free);
    if (tab && W("cmbMethod"))
        gtk_widget_grab_focus(W("cmbMethod"));
    // While the page is being filled, the text is still remembered above, so the first real
    // keystroke is compared with the loaded command.
    if (differs && !bindPopulating()) {
        s_ed.dirty = 1;
        sensitivity();
    }
}

// The signal reports a closed child window; one that is not the current settings sheet is ignored.
void onSheetClosed(GtkWidget *, gpointer window, gint, gpointer)
{
    if (window && window == s_ed.sheet) {
        s_ed.sheet = NULL;
        if (s_ed.window)
            gtk_window_present(GTK_WINDOW(s_ed.window));
    }
}

// Releases what the editor owns and clears the pointers, so a second call does no harm. It does
// not destroy the window: it runs after destruction, or before a window was built.
void freeEditor(void)
{
    s_ed.window = NULL;
    s_ed.sheet = NULL;
    if (s_ed.file)
        CFG_freeFile(s_ed.file);
    s_ed.file = NULL;
    free(s_ed.name);
    s_ed.name = NULL;
    setGroup(NULL);
}

// Reports the outcome to the parent: 2 when nothing was kept, 4 after Save, 5 after Save As. The
// caller's name string is replaced only for 4 and 5, and must be heap memory because it is
// released with free.
void onDestroyWithParent(GtkWidget *window, gpointer)
{
    if (s_ed.result == 0)
        s_ed.result = 2;
    // Comes before the check for 4 and 5, because onRun can leave result 4 on a placeholder that
    // was never really saved.
    if (s_ed.isNew) {
        // The placeholder goes: the caller keeps its own name.
        deleteOwn(NULL, s_ed.name, 1);
        s_ed.result = 2;
    } else if (s_ed.nameSlot && (s_ed.result == 4 || s_ed.result == 5)) {
        free(*s_ed.nameSlot);
        *s_ed.nameSlot = strdup(s_ed.name ? s_ed.name : "");
    }
    // Taken out before the state is released. The signal goes last, when s_ed.window is already
    // NULL, so its receiver may open the editor again.
    GtkWidget *parent = s_ed.parent;
    int result = s_ed.result;
    freeEditor();
    if (parent)
        g_signal_emit_by_name(parent, "notify_dlg_destroyed", window, result);
}

// Only ends the loop; openEditor releases the file and strings once gtk_main has returned.
void onDestroyAlone(GtkWidget *, gpointer)
{
    s_ed.window = NULL;
    if (s_ed.loop)
        gtk_main_quit();
}

// Stores the widget under its name on the window, which is what W and the binding table look for.
// A name changed in buildWindow must change there too.
void reg(GtkWidget *w, const char *name)
{
    GTKhookupObject(s_ed.window, w, name);
}

// Adds an item with an optional icon and shortcut. A key of 0 means no shortcut, F1 works without
// a modifier, and other keys are combined with Ctrl. The image name is used only if a stock icon
// is given.
GtkWidget *menuItem(GtkWidget *menu, GtkAccelGroup *accel, const char *name, const char *label, const char *stock,
                    const char *image, guint key, GCallback cb)
{
    GtkWidget *item;
    if (stock) {
        item = gtk_image_menu_item_new_with_mnemonic(MSGtr(label));
        GtkWidget *img = gtk_image_new_from_stock(stock, GTK_ICON_SIZE_MENU);
        gtk_image_menu_item_set_image(GTK_IMAGE_MENU_ITEM(item), img);
        reg(img, image);
    } else
        item = gtk_menu_item_new_with_mnemonic(MSGtr(label));
    if (key)
        gtk_widget_add_accelerator(item, "activate", accel, key, key == GDK_F1 ? (GdkModifierType)0 : GDK_CONTROL_MASK,
                                   GTK_ACCEL_VISIBLE);
    if (cb)
        g_signal_connect(item, "activate", cb, NULL);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    reg(item, name);
    return item;
}

// name goes to the entry in the menu bar and itemName to the drop-down menu, which is returned for
// adding items.
GtkWidget *topMenu(GtkWidget *bar, const char *name, const char *itemName, const char *label)
{
    GtkWidget *item = gtk_menu_item_new_with_mnemonic(MSGtr(label));
    GtkWidget *menu = gtk_menu_new();
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), menu);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), item);
    reg(item, name);
    reg(menu, itemName);
    return menu;
}

void separator(GtkWidget *menu, const char *name)
{
    GtkWidget *sep = gtk_separator_menu_item_new();
    gtk_widget_set_sensitive(sep, FALSE);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), sep);
    reg(sep, name);
}

GtkWidget *toolButton(GtkWidget *tb, const char *name, const char *stock, const char *label, const char *tip,
                      GCallback cb, GtkTooltips *tips)
{
    GtkToolItem *b = gtk_tool_button_new(gtk_image_new_from_stock(stock, GTK_ICON_SIZE_LARGE_TOOLBAR), MSGtr(label));
    gtk_tool_button_set_use_underline(GTK_TOOL_BUTTON(b), TRUE);
    gtk_tool_item_set_tooltip(b, tips, MSGtr(tip), NULL);
    gtk_toolbar_insert(GTK_TOOLBAR(tb), b, -1);
    g_signal_connect(b, "clicked", cb, NULL);
    reg(GTK_WIDGET(b), name);
    return GTK_WIDGET(b);
}

// Labels sharing a size group get the same width, which lines up the fields next to them even
// across separate boxes.
GtkWidget *label(const char *name, const char *text, GtkSizeGroup *group)
{
    GtkWidget *l = gtk_label_new_with_mnemonic(MSGtr(text));
    gtk_misc_set_alignment(GTK_MISC(l), 0, 0.5);
    if (group)
        gtk_size_group_add_widget(group, l);
    reg(l, name);
    return l;
}

GtkWidget *entry(const char *name, int max, int hidden)
{
    GtkWidget *e = gtk_entry_new();
    gtk_entry_set_max_length(GTK_ENTRY(e), max);
    // Enter in the field activates the window's default widget, which buildWindow makes the Run
    // button.
    gtk_entry_set_activates_default(GTK_ENTRY(e), TRUE);
    if (hidden)
        gtk_entry_set_visibility(GTK_ENTRY(e), FALSE);
    g_signal_connect(e, "changed", G_CALLBACK(onChanged), NULL);
    reg(e, name);
    return e;
}

GtkWidget *frame(const char *name, const char *labelName, const char *text)
{
    GtkWidget *f = gtk_frame_new(NULL);
    GtkWidget *l = gtk_label_new(MSGtr(text));
    gtk_frame_set_label_widget(GTK_FRAME(f), l);
    reg(f, name);
    reg(l, labelName);
    return f;
}

// At least 370x400, as large as its fields ask, within 700x500 and the screen.
void fitEditor(GtkWidget *w)
{
    // The contents are shown before measuring, as hidden widgets ask for no space; the window
    // itself appears only once its size is set.
    gtk_widget_show_all(gtk_bin_get_child(GTK_BIN(w)));
    GList *scrollers = g_list_prepend(NULL, s_ed.scroller);
    GTKfitWindow(w, scrollers, 700, 500, 0);
    g_list_free(scrollers);
    int dw = 0, dh = 0, bw = 700, bh = 500;
    gtk_window_get_default_size(GTK_WINDOW(w), &dw, &dh);
    GTKwindowBounds(w, &bw, &bh);
    // The upper bound is applied last and wins. With a bound of 640, a wanted width of 300 becomes
    // 370 and one of 900 becomes 640.
    gtk_window_set_default_size(GTK_WINDOW(w), MIN(MAX(dw, 370), bw), MIN(MAX(dh, 400), bh));
    gtk_widget_show(w);
}

// Builds the window without loading any values. s_ed.sshOnly, session and nameSlot must be set
// beforehand, because the method menu and the window position depend on them.
void buildWindow(void)
{
    GUIregisterNotifySignal();
    GtkWidget *w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    s_ed.window = w;
    reg(w, "XrunspecDlg");
    gtk_window_set_type_hint(GTK_WINDOW(w), GDK_WINDOW_TYPE_HINT_DIALOG);
    gtk_window_set_modal(GTK_WINDOW(w), TRUE);
    gtk_window_set_destroy_with_parent(GTK_WINDOW(w), TRUE);
    if (s_ed.session && !s_ed.nameSlot)
        gtk_window_set_position(GTK_WINDOW(w), GTK_WIN_POS_CENTER);
    else
        gtk_window_set_position(GTK_WINDOW(w), GTK_WIN_POS_CENTER_ON_PARENT);
    if (GTKprogramIcon())
        gtk_window_set_icon(GTK_WINDOW(w), GTKprogramIcon());
    GtkAccelGroup *accel = gtk_accel_group_new();
    gtk_window_add_accel_group(GTK_WINDOW(w), accel);
    // The window holds its own reference to the accelerator group, so the local one is dropped.
    g_object_unref(accel);

    GtkWidget *vbx = gtk_vbox_new(FALSE, 0);
    gtk_container_add(GTK_CONTAINER(w), vbx);
    reg(vbx, "vbxDialog");
    GtkWidget *bar = gtk_menu_bar_new();
    gtk_box_pack_start(GTK_BOX(vbx), bar, FALSE, FALSE, 0);
    reg(bar, "menu");
    GtkWidget *m = topMenu(bar, "menuFile", "mnuFile", N_("_File"));
    menuItem(m, accel, "mnuNew", N_("_New"), GTK_STOCK_NEW, "imgNew", GDK_n, G_CALLBACK(onNew));
    menuItem(m, accel, "mnuOpen", N_("_Open..."), GTK_STOCK_OPEN, "imgOpen", GDK_o, G_CALLBACK(onOpen));
    separator(m, "sepOpen");
    menuItem(m, accel, "mnuSave", N_("_Save"), GTK_STOCK_SAVE, "imgSave", GDK_s, G_CALLBACK(onSave));
    menuItem(m, accel, "mnuSaveAs", N_("Save _As..."), GTK_STOCK_SAVE_AS, "imgSaveAs", 0, G_CALLBACK(onSaveAs));
    separator(m, "sepExit");
    menuItem(m, accel, "mnuExit", N_("_Exit"), GTK_STOCK_QUIT, "imgExit", 0, G_CALLBACK(onExit));
    m = topMenu(bar, "menuView", "mnuView", N_("_View"));
    GtkWidget *large = gtk_check_menu_item_new_with_mnemonic(MSGtr("_Large Icons"));
    gtk_menu_shell_append(GTK_MENU_SHELL(m), large);
    reg(large, "mnuLargeIcons");
    m = topMenu(bar, "menuAction", "mnuAction", N_("_Action"));
    menuItem(m, accel, "mnuRun", N_("_Run"), GTK_STOCK_EXECUTE, "imgRun", GDK_r, G_CALLBACK(onRun));
    m = topMenu(bar, "menuHelp", "mnuHelp", N_("H_elp"));
    menuItem(m, accel, "mnuContents", N_("_Contents"), GTK_STOCK_HELP, "imgContents", GDK_F1, G_CALLBACK(onHelp));

    GtkWidget *tb = gtk_toolbar_new();
    gtk_toolbar_set_style(GTK_TOOLBAR(tb), GTK_TOOLBAR_ICONS);
    gtk_box_pack_start(GTK_BOX(vbx), tb, FALSE, FALSE, 0);
    reg(tb, "toolbar");
    GtkTooltips *tips = gtk_tooltips_new();
    toolButton(tb, "btnNew", GTK_STOCK_NEW, N_("_New"), N_("New"), G_CALLBACK(onNew), tips);
    toolButton(tb, "btnOpen", GTK_STOCK_OPEN, N_("_Open"), N_("Open"), G_CALLBACK(onOpen), tips);
    toolButton(tb, "btnSave", GTK_STOCK_SAVE, N_("_Save"), N_("Save"), G_CALLBACK(onSave), tips);
    GtkToolItem *space = gtk_separator_tool_item_new();
    gtk_separator_tool_item_set_draw(GTK_SEPARATOR_TOOL_ITEM(space), FALSE);
    gtk_toolbar_insert(GTK_TOOLBAR(tb), space, -1);
    GtkWidget *run = toolButton(tb, "btnRun", GTK_STOCK_EXECUTE, N_("_Run"), N_("Run"), G_CALLBACK(onRun), tips);
    // GTK accepts a widget as default only with this flag, so it must be set before
    // gtk_widget_grab_default at the end.
    GTK_WIDGET_SET_FLAGS(run, GTK_CAN_DEFAULT);

    GtkSizeGroup *g1 = gtk_size_group_new(GTK_SIZE_GROUP_HORIZONTAL);
    GtkSizeGroup *g2 = gtk_size_group_new(GTK_SIZE_GROUP_HORIZONTAL);
    // The frames scroll when a large theme font makes them outgrow the screen.
    GtkWidget *body = gtk_vbox_new(FALSE, 0);
    GtkWidget *scroller = GTKscrolledView(body);
    gtk_box_pack_start(GTK_BOX(vbx), scroller, TRUE, TRUE, 0);
    s_ed.scroller = scroller;
    GtkWidget *frm = frame("frmStartup", "lblStartup", N_("Startup"));
    gtk_container_set_border_width(GTK_CONTAINER(frm), 5);
    gtk_box_pack_start(GTK_BOX(body), frm, FALSE, FALSE, 0);
    GtkWidget *vs = gtk_vbox_new(FALSE, 5);
    gtk_container_set_border_width(GTK_CONTAINER(vs), 5);
    gtk_container_add(GTK_CONTAINER(frm), vs);
    reg(vs, "vbxStartup");
    GtkWidget *hs = gtk_hbox_new(FALSE, 5);
    gtk_box_pack_start(GTK_BOX(vs), hs, FALSE, FALSE, 0);
    reg(hs, "hbxStartup");
    GtkWidget *lm = label("lblMethod", N_("_Method:"), g1);
    gtk_box_pack_start(GTK_BOX(hs), lm, FALSE, FALSE, 0);
    GtkWidget *om = gtk_option_menu_new();
    GtkWidget *menu = gtk_menu_new();
    // Must match the entries of kSshOnlyItems and kMethods, which the loop indexes.
    int count = s_ed.sshOnly ? 3 : 7;
    for (int i = 0; i < count; i++) {
        const MethodItem &it = kMethods[s_ed.sshOnly ? kSshOnlyItems[i] : i];
        GtkWidget *item = gtk_menu_item_new_with_label(MSGtr(it.label));
        gtk_widget_show(item);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
        reg(item, it.widget);
    }
    gtk_option_menu_set_menu(GTK_OPTION_MENU(om), menu);
    gtk_box_pack_start(GTK_BOX(hs), om, TRUE, TRUE, 0);
    gtk_label_set_mnemonic_widget(GTK_LABEL(lm), om);
    reg(om, "cmbMethod");
    reg(menu, "mnuMethod");
    // Connected after the menu is attached, so building it does not look like a user's change.
    g_signal_connect(om, "changed", G_CALLBACK(onChanged), NULL);
    GtkWidget *settings = gtk_button_new_with_mnemonic(MSGtr("_Settings..."));
    gtk_widget_set_size_request(settings, 85, -1);
    gtk_box_pack_start(GTK_BOX(hs), settings, FALSE, FALSE, 0);
    g_signal_connect(settings, "clicked", G_CALLBACK(onSettings), NULL);
    reg(settings, "btnSettings");

    frm = frame("frmConnection", "lblConnection", N_("Connection"));
    gtk_container_set_border_width(GTK_CONTAINER(frm), 5);
    gtk_box_pack_start(GTK_BOX(body), frm, TRUE, TRUE, 0);
    GtkWidget *aln = gtk_alignment_new(0.5, 0.5, 1, 1);
    gtk_container_add(GTK_CONTAINER(frm), aln);
    reg(aln, "alnConnection");
    GtkWidget *vc = gtk_vbox_new(FALSE, 5);
    gtk_container_set_border_width(GTK_CONTAINER(vc), 5);
    gtk_container_add(GTK_CONTAINER(aln), vc);
    reg(vc, "vbxConnection");
    GtkWidget *hh = gtk_hbox_new(FALSE, 5);
    gtk_box_pack_start(GTK_BOX(vc), hh, FALSE, FALSE, 0);
    reg(hh, "hbxHost");
    GtkWidget *lh = label("lblHost", N_("_Host:"), g1);
    gtk_box_pack_start(GTK_BOX(hh), lh, FALSE, FALSE, 0);
    GtkWidget *eh = entry("edtHost", 255, 0);
    gtk_box_pack_start(GTK_BOX(hh), eh, TRUE, TRUE, 0);
    gtk_label_set_mnemonic_widget(GTK_LABEL(lh), eh);

    GtkWidget *fa = frame("frmAuthentication", "lblAuthentication", N_("Authentication"));
    gtk_box_pack_start(GTK_BOX(vc), fa, FALSE, FALSE, 0);
    GtkWidget *va = gtk_vbox_new(FALSE, 2);
    gtk_container_set_border_width(GTK_CONTAINER(va), 5);
    gtk_container_add(GTK_CONTAINER(fa), va);
    reg(va, "vbxAuthentication");
    // The first button of a radio group starts active, so connection server credentials are
    // selected until the page is filled.
    GtkWidget *tvm = gtk_radio_button_new_with_mnemonic(NULL, MSGtr("Use T_olvar Connection Server Credentials"));
    GtkWidget *win = gtk_radio_button_new_with_mnemonic_from_widget(GTK_RADIO_BUTTON(tvm),
                                                                    MSGtr("Use _Windows Login Screen"));
    GtkWidget *oth = gtk_radio_button_new_with_mnemonic_from_widget(GTK_RADIO_BUTTON(tvm),
                                                                    MSGtr("Use _Other Credentials"));
    GtkWidget *radios[] = {tvm, win, oth};
    const char *radioNames[] = {"rdbTvM", "rdbWindows", "rdbOther"};
    for (int i = 0; i < 3; i++) {
        gtk_box_pack_start(GTK_BOX(va), radios[i], FALSE, FALSE, 0);
        g_signal_connect(radios[i], "toggled", G_CALLBACK(onToggled), NULL);
        reg(radios[i], radioNames[i]);
    }
    GtkWidget *tbl = gtk_table_new(2, 2, FALSE);
    gtk_table_set_row_spacings(GTK_TABLE(tbl), 3);
    gtk_table_set_col_spacings(GTK_TABLE(tbl), 5);
    gtk_box_pack_start(GTK_BOX(va), tbl, FALSE, FALSE, 0);
    reg(tbl, "tblCredentials");
    GtkWidget *lu = label("lblUser", N_("_User ID:"), g2);
    GtkWidget *eu = entry("edtUser", 255, 0);
    GtkWidget *lp = label("lblPassword", N_("_Password:"), g2);
    GtkWidget *ep = entry("edtPassword", 127, 1);
    gtk_label_set_mnemonic_widget(GTK_LABEL(lu), eu);
    gtk_label_set_mnemonic_widget(GTK_LABEL(lp), ep);
    gtk_table_attach(GTK_TABLE(tbl), lu, 0, 1, 0, 1, GTK_FILL, GTK_FILL, 0, 0);
    gtk_table_attach(GTK_TABLE(tbl), eu, 1, 2, 0, 1, (GtkAttachOptions)(GTK_EXPAND | GTK_FILL), GTK_FILL, 0, 0);
    gtk_table_attach(GTK_TABLE(tbl), lp, 0, 1, 1, 2, GTK_FILL, GTK_FILL, 0, 0);
    gtk_table_attach(GTK_TABLE(tbl), ep, 1, 2, 1, 2, (GtkAttachOptions)(GTK_EXPAND | GTK_FILL), GTK_FILL, 0, 0);

    GtkWidget *hc = gtk_hbox_new(FALSE, 5);
    gtk_box_pack_start(GTK_BOX(vc), hc, TRUE, TRUE, 0);
    reg(hc, "hbxCommand");
    GtkWidget *lc = label("lblCommand", N_("_Command:"), g2);
    gtk_misc_set_alignment(GTK_MISC(lc), 0, 0);
    gtk_box_pack_start(GTK_BOX(hc), lc, FALSE, FALSE, 0);
    GtkWidget *scr = gtk_scrolled_window_new(NULL, NULL);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scr), GTK_POLICY_AUTOMATIC, GTK_POLICY_AUTOMATIC);
    gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(scr), GTK_SHADOW_IN);
    gtk_box_pack_start(GTK_BOX(hc), scr, TRUE, TRUE, 0);
    reg(scr, "scrCommand");
    GtkWidget *tc = gtk_text_view_new();
    gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(tc), GTK_WRAP_WORD);
    gtk_container_add(GTK_CONTAINER(scr), tc);
    gtk_label_set_mnemonic_widget(GTK_LABEL(lc), tc);
    reg(tc, "txtCommand");
    g_signal_connect(gtk_text_view_get_buffer(GTK_TEXT_VIEW(tc)), "changed", G_CALLBACK(onCommandChanged), NULL);
    // The labels keep their size groups alive; only the creator's references are given up.
    g_object_unref(g1);
    g_object_unref(g2);

    ClientSettings *cs = SETTINGSgetSettings();
    // Without settings the icons are large, the same rule openEditor uses for the menu tick.
    int largeIcons = !cs || cs->SmallIcons == 0;
    setRunIcon(largeIcons);
    g_signal_connect(large, "activate", G_CALLBACK(onLargeIcons), NULL);
    g_signal_connect(w, "delete_event", G_CALLBACK(onDelete), NULL);
    gtk_widget_grab_default(run);
}

}  // namespace

// NULL when no editor is open.
GtkWidget *xrunspecEditorWindow(void)
{
    return s_ed.window;
}

void setTitle(void)
{
    if (!s_ed.window)
        return;
    char *named = CONNmngrMakeFilename(s_ed.group, s_ed.name);
    gchar *title = g_strconcat(MSGtr("Xrunspec - "), named ? named : "", NULL);
    free(named);
    gchar *safe = GTKsafeText(title, 1024);
    gtk_window_set_title(GTK_WINDOW(s_ed.window), safe);
    g_free(safe);
    g_free(title);
}

// Replaces the stored number in value by a menu position, in place. In the full menu "11" becomes
// "6" and "7" or "8" becomes "0"; in the short menu "11" becomes "2". Text that is no number, or a
// number without an item, selects REXEC in the full menu or Secure Shell in the short one and sets
// invalidMethod for populate's warning.
void startMethodToWidgetVal(char *value, CfgFile **)
{
    s_ed.invalidMethod = 0;
    int v = -1;
    int number = parseInt(value, &v);
    int item;
    if (isSHHonly()) {
        item = v == 7 || v == 8 ? 0 : v == 10 ? 1 : v == 11 ? 2 : -1;
        if (!number || item < 0) {
            item = 0;
            s_ed.invalidMethod = 1;
        }
    } else {
        switch (v) {
        case 0: item = 1; break;
        case 1: item = 2; break;
        case 4: item = 3; break;
        case 6: item = 4; break;
        case 7: case 8: item = 0; break;
        case 10: item = 5; break;
        case 11: item = 6; break;
        default: item = -1; break;
        }
        if (!number || item < 0) {
            item = 1;
            s_ed.invalidMethod = 1;
        }
    }
    snprintf(value, BIND_VALUE_SIZE, "%d", item);
}

// Reverses startMethodToWidgetVal. Position 5 in the full menu gives 10, as does position 1 in the
// short one. A position outside the menu gives 0 or, in the short menu, 7.
void startMethodFromWidgetVal(char *value, CfgFile **file)
{
    int index = (int)strtol(value, NULL, 10);
    int v;
    // Stored methods 7 and 8 share the first menu item, so the position alone cannot tell them
    // apart; a separate key of the file decides which one is written back.
    if (index == 0)
        v = getIntSectionKey(file, "Xrunspec", "SSH Use For Auth Only", 0) != 0 ? 8 : 7;
    else if (isSHHonly())
        v = index == 1 ? 10 : index == 2 ? 11 : 7;
    else {
        static const int kValues[] = {7, 0, 1, 4, 6, 10, 11};
        v = index > 0 && index < 7 ? kValues[index] : 0;
    }
    snprintf(value, BIND_VALUE_SIZE, "%d", v);
}

// The editor on the file of that own name (none: a new placeholder) and group (NULL for none);
// *nameSlot gets the saved file's name.
static GtkWidget *openEditor(GtkWidget *parent, char **nameSlot, const char *name, const char *group, int global,
                             int canEdit, int session)
{
    if (s_ed.window)
        return NULL;
    // Frees nothing, so the previous editor must have gone through freeEditor, as each path that
    // ends one does.
    memset(&s_ed, 0, sizeof s_ed);
    s_ed.parent = parent;
    s_ed.nameSlot = nameSlot;
    s_ed.global = global != 0;
    // Without a name the group is ignored too, and loadFile finds name NULL and creates a
    // placeholder.
    if (name && *name) {
        s_ed.name = strdup(name);
        setGroup(group);
        if (group && *group)
            s_ed.global = 1;
    }
    s_ed.canEdit = canEdit;
    s_ed.session = session;
    // A file that cannot be read: the message, no editor, and nothing else ends.
    if (!loadFile()) {
        if (s_ed.isNew)  // the placeholder made for it
            deleteOwn(parent, s_ed.name);
        freeEditor();
        return NULL;
    }
    // Must come before buildWindow, which chooses the menu by it.
    s_ed.sshOnly = isSHHonly();
    buildWindow();
    GtkWidget *w = s_ed.window;
    setTitle();
    g_signal_connect(w, "notify_dlg_destroyed", G_CALLBACK(onSheetClosed), NULL);
    if (parent) {
        g_signal_connect(w, "destroy", G_CALLBACK(onDestroyWithParent), NULL);
        GtkWidget *top = gtk_widget_get_toplevel(parent);
        if (top && GTK_IS_WINDOW(top))
            gtk_window_set_transient_for(GTK_WINDOW(w), GTK_WINDOW(top));
    } else
        g_signal_connect(w, "destroy", G_CALLBACK(onDestroyAlone), NULL);
    populate();
    ClientSettings *cs = SETTINGSgetSettings();
    // The handler is already connected, so this tick runs onLargeIcons, which writes back the
    // value the settings already have.
    if (!cs || cs->SmallIcons == 0)
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(W("mnuLargeIcons")), TRUE);
    fitEditor(w);
    sensitivity();
    // With a parent the caller's main loop serves the window, and onDestroyWithParent does the
    // cleanup later.
    if (parent)
        return w;
    s_ed.loop = 1;
    // Blocks until onDestroyAlone quits the loop. The stand-alone editor therefore returns NULL
    // after a normal run as well as after a failed start.
    gtk_main();
    s_ed.loop = 0;
    freeEditor();
    return NULL;
}

// For callers whose slot holds name and group joined in one string. The split works on a copy, so
// the caller's string stays whole.
GtkWidget *RunXrunspec(GtkWidget *parent, char **nameSlot, int global, int canEdit, int session)
{
    char *own = nameSlot && *nameSlot ? strdup(*nameSlot) : NULL;
    char *group = own ? CONNmngrSplitFilename(own) : NULL;
    GtkWidget *w = openEditor(parent, nameSlot, own, group, global, canEdit, session);
    free(group);
    free(own);
    return w;
}

// For callers that keep the group apart: the name is passed on unsplit, so a name that merely
// looks joined still means that very file.
GtkWidget *RunXrunspecOf(GtkWidget *parent, char **nameSlot, const char *group, int global, int canEdit, int session)
{
    return openEditor(parent, nameSlot, nameSlot ? *nameSlot : NULL, group, global, canEdit, session);
}
